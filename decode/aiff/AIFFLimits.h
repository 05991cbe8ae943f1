// The size limits of AIFF and AIFF-C files, for the reader and the writer
// alike.
#pragma once

#include <cstdint>

// The FORM and chunk size fields are 32 bits wide: no edit lets the file
// grow past them.
inline constexpr uint64_t kAIFFMaxSize = 0xFFFFFFFFull;
// A "COMM" chunk's body: at least the 18 bytes of AIFF's, at most what an
// AIFF-C one with its compression name needs.
inline constexpr uint64_t kAIFFMinCommonBody = 18;
inline constexpr uint64_t kAIFFMaxCommonBody = 128000;
// Chunks other than "COMM" and "SSND" in front of the audio of a stream are
// read past up to this size; a larger one is refused.
inline constexpr uint64_t kAIFFStreamMaxSkippedChunk = 16u << 20;
