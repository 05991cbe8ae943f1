// Which ID3v2 frame holds which tag field: reading the frames of a tag into
// a field map, and rebuilding a tag's frames from a changed field map while
// keeping every frame whose values did not change byte for byte. Pictures and
// the CD table of contents are not fields; they are left to the caller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tags/id3v2/Id3Tag.h"

namespace id3parser {

// Field names ordered and compared with the ASCII letters folded (other
// bytes as signed 8-bit values), so "ALBUM" and "Album" are one key.
struct fieldNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Field name to its values (UTF-8). A key keeps the spelling it was first
// inserted with.
using fieldMap = std::map<std::string, std::vector<std::string>, fieldNameLess>;

// What a frame is read with: the tag's field-name overrides, its version,
// and whether text that is not valid for its encoding (and frames the
// version does not allow) throw parseError instead of being repaired.
struct mappingContext {
    const std::map<u32, std::string>* fieldNames = nullptr;
    u32 version = 0;
    bool strict = false;
};

// The override of `fieldNames` for the identifier, else `defaultName`.
std::string fieldNameFor(const mappingContext& context, u32 id, const char* defaultName);

// Adds the frame's values to `out`; throws parseError for malformed frames
// and, when strict, for the conditions strict reading refuses.
void frameToFields(const frame& f, const mappingContext& context, fieldMap& out);

// Every frame in order, not strict; a frame that throws parseError adds
// nothing further and the next one is read.
void framesToFields(const tag& t, fieldMap& out);

struct writeOptions {
    u8 encoding = 0;      // text encoding of new frames: 0, 1 or 3
    u8 yearAsGiven = 0;   // 1: a version 2.3 "Year" goes whole into "TYER"
};

// Rebuilds the tag's frames from the field map: frames whose values are
// unchanged are kept as they are (after the new ones), changed fields get new
// frames in the form the version calls for, and what no frame can hold goes
// into user-text frames. A version 2.2 tag becomes version 2.3. Throws what
// the text layer throws (writeError for an encoding that cannot be written).
void fieldsToFrames(tag& t, const fieldMap& fields, const writeOptions& options);
void fieldsToFramesUtf8(tag& t, const fieldMap& fields);

}  // namespace id3parser
