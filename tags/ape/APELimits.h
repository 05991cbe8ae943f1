// The size limits of APE tags. The reader and the writer both take them from
// here, so that a tag we write is never one we would refuse to read.
#pragma once

#include <cstdint>

// An item value above this (16 MiB) is not read, and the writer refuses to
// write one: no real item comes near it.
inline constexpr uint32_t kAPEMaxItemValue = 0x1000000;

// A tag (items and footer) above this is refused rather than read into
// memory: a lying size must not make us allocate gigabytes. The writer
// refuses to write a larger one.
inline constexpr uint64_t kAPEMaxTagSize = 128ull << 20;
