// The decode range of an uncompressed container module over the audio bytes
// [dataStart, dataEnd) of its file: the range's frames turned into byte
// offsets (never outside the audio), and the reading position.
#pragma once

#include <cstdint>
#include <functional>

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

// Reads n bytes at a file offset; false when it cannot.
using AudioByteReader = std::function<bool(uint64_t offset, uint8_t* out, uint32_t n)>;

// The first MPEG audio frame header at or after `from` (before `end`, the
// end of the audio) that the header after it confirms, or that ends exactly
// at `end`: where the MP3 sub-decoder starts decoding when its input starts
// at `from`. `from` itself when none is found within the reach of a frame.
uint64_t NextMPEGFrameStart(const AudioByteReader& read, uint64_t from, uint64_t end);

// The byte offset a decode range starting or ending at `frame` has in MPEG
// audio [dataStart, dataEnd): on the frame header the byte rate's guess
// falls before, so that a range ending at a frame and one starting there
// take every MPEG frame once: the one across the join is the earlier
// range's last, decoded whole. Frame 0 is the audio's start, ~0 its end.
uint64_t MPEGRangeBoundary(const WaveFormatDesc& f, uint64_t frame, uint64_t dataStart, uint64_t dataEnd,
                           const AudioByteReader& read);

struct STAudioByteRange {
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
    int64_t dataStart = 0;
    int64_t dataEnd = 0;
    int64_t current = 0;
    int64_t remaining = 0;
    // MPEG: the range's ends on frame headers, once SnapToMPEGFrames found
    // them (-1 before).
    int64_t frameStart = -1;
    int64_t frameEnd = -1;

    // MPEG payloads: finds the range's ends on the frame headers (see
    // MPEGRangeBoundary); other payloads keep their block-aligned ends.
    void SnapToMPEGFrames(const WaveFormatDesc& f, const AudioByteReader& read);

    int64_t StartOffset(const WaveFormatDesc& f) const;
    int64_t EndOffset(WaveFormatDesc& f) const;
    int64_t Bytes(WaveFormatDesc& f) const;
    // The offset of a frame inside the range (its end at most).
    int64_t FrameOffset(WaveFormatDesc& f, uint64_t frame) const;
};
