// The size limits of RIFF and RF64 WAVE files, for the reader and the writer
// alike.
#pragma once

#include <cstdint>

// The largest RIFF size a plain RIFF header can state; a file that would grow
// past it must be RF64.
inline constexpr uint64_t kRIFFMaxSize = 0xFFFFFFFEull;
// The largest chunk body a writer builds: its 32-bit size with the pad byte
// and the header still within the RIFF size.
inline constexpr uint64_t kRIFFMaxChunkBody = 0xFFFFFFF0ull;
// A "fmt " chunk's body: at least the 14 bytes of the old header, at most
// what any format with its extra bytes needs.
inline constexpr uint64_t kRIFFMinFormatBody = 14;
inline constexpr uint64_t kRIFFMaxFormatBody = 128000;
// Body bytes an internal "_riff_" element keeps at most; a larger chunk
// keeps its code alone (the database stores every element of every file).
inline constexpr uint64_t kWaveRiffElementLimit = 1u << 20;
// A chunk other than "fmt " in front of the audio of a stream is read past
// up to this size; a larger one is refused.
inline constexpr uint64_t kRIFFStreamMaxSkippedChunk = 10000000;
