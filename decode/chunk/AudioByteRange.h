// The decode range of an uncompressed container module over the audio bytes
// [dataStart, dataEnd) of its file: the range's frames turned into byte
// offsets (never outside the audio), and the reading position.
#pragma once

#include <cstdint>

#include "decode/format/WaveFormat.h"

struct STAudioByteRange {
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
    int64_t dataStart = 0;
    int64_t dataEnd = 0;
    int64_t current = 0;
    int64_t remaining = 0;

    int64_t StartOffset(const WaveFormatDesc& f) const;
    int64_t EndOffset(WaveFormatDesc& f) const;
    int64_t Bytes(WaveFormatDesc& f) const;
    // The offset of a frame inside the range (its end at most).
    int64_t FrameOffset(WaveFormatDesc& f, uint64_t frame) const;
};
