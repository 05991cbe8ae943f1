// The ID3v2 tag kept in a chunk ("id3 " in Wave files, "ID3 " in AIFF
// files): how the modules set up their tag objects, how the tag is read
// from the chunk, and how a new chunk body is built away from the audio
// file: the chunk's present body is copied into a temporary file, the tag is
// rewritten there, and the result replaces the chunk as a whole. Growing or
// shrinking the tag thus never moves the bytes of the chunks that follow it
// inside the tag writer; the chunk handler moves them, by the change of the
// chunk's size.
#pragma once

#include <cstdint>
#include <functional>

#include "base/text/XMem.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "tags/id3v2/TagID3v2.h"
#include "tags/model/NTag.h"

// Bodies larger than this are not copied out of the file.
inline constexpr uint64_t kID3v2ChunkMaxBody = 256ull << 20;

// Every tag object in a chunk is set up alike: the module's field-name
// overrides, an even size (the chunk's pad byte belongs to the tag's room),
// UTF-16 text, and the module's own option word when it has one.
void ConfigureID3v2ChunkTag(TagID3v2& tag, const ID3v2OptionOverrides* overrides, const wchar_t* option = nullptr);

// Reads the tag at the start of a chunk body (offset and size as the chunk
// list gives them) of an open descriptor into out (emptied first). A tag
// whose header claims more than the chunk holds is not read: false then.
bool ReadID3v2ChunkTag(int descriptor, uint64_t offset, uint64_t size,
                       const std::function<void(TagID3v2&)>& configure, NTag& out);

// body/size: the chunk's present body (none for a new chunk). flags: as
// TagID3v2::Write (bit 0: remove the named fields). configure sets the
// options of the tag object before it writes. out: the new body, the tag
// first; tagSize: the new tag's size (0 when no tag is left). False when the
// present tag does not parse, or the temporary file cannot be used.
bool BuildID3v2ChunkBody(const uint8_t* body, uint64_t size, NTag& fields, int flags,
                         const std::function<void(TagID3v2&)>& configure, XMem& out, uint32_t& tagSize);

// Whether the tag at the start of a built body holds no frame (its header
// alone, or followed by zero padding only).
bool ID3v2ChunkTagIsEmpty(const XMem& body, uint32_t tagSize);
