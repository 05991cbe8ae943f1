// The size limits of CAF files, for the reader and the writer alike.
#pragma once

#include <cstdint>

// What the scan reads into memory at most: a larger "info" chunk is skipped
// (and never rewritten, nor is an info payload built past it), a larger
// packet table is not built.
inline constexpr uint64_t kCAFMaxInfoSize = 16u << 20;
inline constexpr uint64_t kCAFMaxPacketTableSize = 8u << 20;
inline constexpr uint64_t kCAFMaxPackets = 8u << 20;
