// The body of a chunk that holds an ID3v2 tag ("id3 " in Wave files, "ID3 "
// in AIFF files), built away from the audio file: the chunk's present body
// is copied into a temporary file, the tag is rewritten there, and the
// result replaces the chunk as a whole. Growing or shrinking the tag thus
// never moves the bytes of the chunks that follow it inside the tag writer;
// the chunk handler moves them, by the change of the chunk's size.
#pragma once

#include <cstdint>
#include <functional>

#include "base/text/XMem.h"
#include "tags/id3v2/TagID3v2.h"
#include "tags/model/NTag.h"

// Bodies larger than this are not copied out of the file.
inline constexpr uint64_t kID3v2ChunkMaxBody = 256ull << 20;

// body/size: the chunk's present body (none for a new chunk). flags: as
// TagID3v2::Write (bit 0: remove the named fields). configure sets the
// options of the tag object before it writes. out: the new body, the tag
// first; tagSize: the new tag's size (0 when no tag is left). False when the
// present tag does not parse, or the temporary file cannot be used.
bool BuildID3v2ChunkBody(const uint8_t* body, uint64_t size, NTag& fields, int flags,
                         const std::function<void(TagID3v2&)>& configure, XMem& out, uint32_t& tagSize);
