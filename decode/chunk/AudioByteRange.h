// The decode range of an uncompressed container module over the audio bytes
// [dataStart, dataEnd) of its file: the range's frames turned into byte
// offsets (never outside the audio), and the reading position.
#pragma once

#include <cstdint>

#include "decode/format/WaveFormat.h"

// MPEG payloads (format tags 0x55 and 0x50) are a byte stream for the MP3
// sub-decoder, which finds its own frames: their block align (ffmpeg stores
// the samples per frame there) cuts nothing off, and frames become bytes
// through the byte rate.
bool IsMPEGPayload(const WaveFormatDesc& f);
// The unit the audio bytes are read and cut in: 1 for MPEG, else the block
// align (1 when the file gives none).
uint64_t PayloadByteAlign(const WaveFormatDesc& f);
// Byte offset of a sample frame from the start of MPEG audio, at most `limit`.
uint64_t MPEGFrameOffset(const WaveFormatDesc& f, uint64_t frame, uint64_t limit);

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
