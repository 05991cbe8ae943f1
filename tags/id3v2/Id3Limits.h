// The size limits of ID3v2 tags. The parser and the writer both take them
// from here, so that a tag we write is never one we would refuse to read.
#pragma once

#include "tags/id3v2/Id3Stream.h"

namespace id3parser {

// A frame whose size field reaches this (64 MiB) is refused: no real frame
// comes near it, and a lying size must not make us allocate that much. The
// writer refuses to write such a frame.
inline constexpr u64 kMaxFrameSize = u64(1) << 26;

// Sync-safe numbers (version 2.4 frame sizes, every tag size) stay below this.
inline constexpr u64 kSyncSafeLimit = u64(1) << 28;

// A text frame with more string terminators than this is refused; the writer
// refuses a field with more values than one frame can hold.
inline constexpr u64 kMaxStringsInFrame = 1024;

}  // namespace id3parser
