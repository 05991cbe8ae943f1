// The size limits of Wave64 files, for the reader and the writer alike.
#pragma once

#include <cstdint>

// A SUMMARYLIST chunk (and any other chunk read into memory) larger than
// this is not read; the writer refuses to replace one it could not read.
inline constexpr int64_t kWave64MaxSummaryListSize = 16ll << 20;
// A "fmt " chunk's body: at least the 14 bytes of the old header, at most
// what any format with its extra bytes needs.
inline constexpr int64_t kWave64MinFormatBody = 14;
inline constexpr int64_t kWave64MaxFormatBody = 128000;
