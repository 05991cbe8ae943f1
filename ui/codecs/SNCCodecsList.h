// The codec list of the codec options panel: one row per installed encoder
// and decoder module with its display name, version and the extensions it
// decodes, under the headers "Installed Encoders" and "Installed Decoders";
// and the logo names of codecs (the alias table of the logo pictures).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct STDecoderItem {
    std::string name;         // the module name after its last "/"
    std::string description;  // its "Decoder Description"
    std::string version;
    std::string extensions;   // the decodable extensions joined by ", "
};

struct STEncoderItem {
    std::string title;
    std::string extension;
    std::string version;
};

struct SNCRowRange {
    size_t location = 0;
    size_t length = 0;
    bool contains(size_t row) const { return row >= location && row < location + length; }
};

class SNCCodecsList {
public:
    // Gathers the modules (any thread).  The version shown is the
    // program's: the modules are part of it.
    void prepareData(const std::string& appVersion);

    size_t numberOfRows() const { return m_totalItems; }
    const std::vector<STDecoderItem>& decoders() const { return m_lstDecoder; }
    const std::vector<STEncoderItem>& encoders() const { return m_lstEncoder; }
    const SNCRowRange& decoderRange() const { return m_rangeDecoders; }
    const SNCRowRange& encoderRange() const { return m_rangeEncoders; }
    // The header title of a row; nothing for other rows.
    std::optional<std::string> headerTitle(size_t row) const;

private:
    std::vector<STDecoderItem> m_lstDecoder;
    std::vector<STEncoderItem> m_lstEncoder;
    std::map<size_t, std::string> m_headerRows;
    SNCRowRange m_rangeDecoders, m_rangeEncoders;
    size_t m_totalItems = 0;
};

// The logo name of a module or format name ("MP3-mpeg123" gives "MP3",
// "FLAC" stays "FLAC"); exact names only.
std::string CodecLogoName(const std::string& codec);
