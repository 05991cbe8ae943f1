// Internet-radio (ICY) metadata: servers asked with "Icy-MetaData:1" put a
// metadata block after every "icy-metaint" audio bytes of the body: one
// length byte L, then 16 x L bytes of text such as
// "StreamTitle='Artist - Song';StreamUrl='';" padded with NULs. The
// demultiplexer here removes the blocks from the byte stream, keeps the last
// one for a poll that reports title changes with the audio position they
// took effect at, and keeps the station description of the "icy-" headers.
#pragma once

#include "kz/core/KZStream.h"
#include "kz/http/KZHttpFraming.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace KZ {

struct icyOptions {
    // Ask for metadata only on direct connections (not through a forward
    // proxy, which may not pass the interleaved body on unchanged).
    bool directHeader = false;
};

class icyState {
public:
    // The request header line that asks for metadata.
    static constexpr const char* requestHeader = "Icy-MetaData:1";

    explicit icyState(const icyOptions& o) : options(o) {}

    // Looks a response header up (ASCII case ignored); false when absent.
    using headerLookup = std::function<bool(const char* name, std::string& value)>;

    // Resets the state for a new response body and takes the station
    // description from its headers; true when it announces a metadata
    // interval, so that its body must be read through read().
    bool start(const headerLookup& header);
    // Up to count audio bytes of source (the response body), the metadata
    // blocks taken out. Fewer only at the end of the body; a body that ends
    // inside a block ends the read quietly and the partial block is dropped.
    std::uint64_t read(streamIn& source, void* buffer, std::uint64_t count);
    // False (out untouched) when no station description is known; otherwise
    // adds its entries ("title", "genre", "url", "bitrate", "samplerate",
    // "server") to out.
    bool getInfo(httpHeaders& out) const;
    // False when no block arrived since the last poll, or when the new block
    // says what the last reported one said (out then empty). Otherwise out
    // holds "TITLE", "ARTIST" and "URL" as far as given, position the count
    // of audio bytes before the block; true.
    bool poll(httpHeaders& out, std::uint64_t& position);

    icyOptions options;
    std::uint64_t metaInterval = 0;
    std::uint64_t audioSinceBlock = 0;
    std::vector<std::uint8_t> block; // the last block and a NUL
    bool newBlock = false;
    std::uint64_t blockPosition = 0;
    std::uint64_t audioTotal = 0;
    std::map<std::string, std::string> info;
    std::string lastTitle;
    std::string lastUrl;
};

// The block's text as UTF-8: taken as it is when it is valid UTF-8, else read
// as Windows-1252 (its five unassigned bytes become '?').
std::string icyBlockText(const std::uint8_t* block);

} // namespace KZ
