// ID3v1 and ID3v1.1: the 128-byte tag at the end of a file.
#pragma once

#include <cstdint>

#include "tags/model/BaseTag.h"

// 128 genre names: the built-in genres at 0..125, "Undefined" at 126 and
// "[No Genre]" at 127; null outside.
const char* ID3v1GenreName(int index);

class TagID3v1 : public BaseTag {
public:
    static constexpr int kTagSize = 128;
    // The tag test reads three bytes more, to tell an APE tag header
    // ("APETAGEX") from an ID3v1 "TAG".
    static constexpr int kProbeSize = 131;

    // Set by the option "ID3v1Write10": version 1.0, 30-byte comment, no track.
    bool Write10 = false;

    // Over a descriptor of the caller (not owned).
    explicit TagID3v1(int descriptor);
    // Opens the file itself; writable creates a missing file. A failed open
    // leaves the object without a file: every operation then fails.
    TagID3v1(const wchar_t* path, bool writable);

    void SetOption(const wchar_t* word) override;
    XStr GetName() override;
    bool Read(NTag& out, int addVersion) override;
    bool HasTag() override;
    // Flag bit 0 merges the fields into the present tag; clear, only the
    // given fields are written. A tag without any field is not written (an
    // existing one is removed). The present tag is replaced in place, a new
    // one appended; a failed write leaves the file as it was where the
    // system lets it (an append that fails is cut back off).
    bool Write(NTag& fields, int flags) override;
    bool RemoveTag() override;
    void RemoveField(const wchar_t* name) override;

    // For artist, genre, composer, style and album artist: "; " in the file
    // stands for CR between values.
    static void MapMultiValues(const wchar_t* name, XStr& value, bool forWriting);
    // The fields of a 128-byte block that starts with "TAG".
    static void ParseBlock(const uint8_t* block, NTag& out, int addVersion);
    // The 128-byte block for the fields; false when no field was written.
    bool BuildBlock(NTag& fields, uint8_t* block) const;

private:
    // The file size and whether an ID3v1 tag ends it (its 128 bytes in
    // block); false when the file cannot be read.
    bool Probe(int64_t& size, bool& hasTag, uint8_t* block);
    // Cuts the tag that ends a file of that size, and commits.
    bool CutTag(int64_t size);
};
