/*
 * Turns a range counted in sample frames into byte offsets within a file's audio data. Fixed-size
 * blocks are multiplied out, while MPEG audio is first estimated from the average byte rate and
 * can then be moved to a real frame header found by reading the bytes. SnapToMPEGFrames stores
 * those header positions, and StartOffset and EndOffset return them from then on; until it has run
 * they give the plain estimate. Lengths and inner positions are derived from these two offsets.
 */
#include "decode/chunk/AudioByteRange.h"

#include <algorithm>

bool IsMPEGPayload(const WaveFormatDesc& f)
{
    return f->wFormatTag == kWaveFormatMPEGLayer3 || f->wFormatTag == kWaveFormatMPEG;
}

// Never returns 0, so the result can be used as a divisor even when nBlockAlign is 0.
uint64_t PayloadByteAlign(const WaveFormatDesc& f)
{
    return IsMPEGPayload(f) || f->nBlockAlign == 0 ? 1 : f->nBlockAlign;
}

uint64_t MPEGFrameOffset(const WaveFormatDesc& f, uint64_t frame, uint64_t limit)
{
    const uint64_t rate = f->nSamplesPerSec ? f->nSamplesPerSec : 1;
    const uint64_t perSecond = f->nAvgBytesPerSec;
    const uint64_t seconds = frame / rate;
    // Dividing the limit instead of multiplying the seconds keeps a huge frame number from
    // overflowing the product below.
    if (perSecond && seconds > limit / perSecond)
        return limit;
    // Whole seconds and the remainder are scaled separately to keep the products small. At 44100
    // Hz and 16000 bytes per second, frame 66150 gives 16000 + 22050 * 16000 / 44100 = 24000.
    return std::min(limit, seconds * perSecond + frame % rate * perSecond / rate);
}

namespace {

// Bytes of an MPEG audio frame from its 4-byte header; 0 when the header is
// not one (reserved version, layer, rate or bit rate; free format, whose
// length the header does not give).
uint32_t MPEGFrameBytes(const uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3;  // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
    const int layer = (h[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
    const int rateIndex = h[2] >> 4, sampleIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || sampleIndex == 3)
        return 0;
    static const uint16_t kRates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2, 2.5 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2, 2.5 Layers II, III
    };
    static const uint32_t kSampleRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const uint32_t kbps = kRates[mpeg1 ? 3 - layer : layer == 3 ? 3 : 4][rateIndex];
    const uint32_t rate = kSampleRates[sampleIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    if (layer == 3)
        return (12 * kbps * 1000 / rate + uint32_t(padding)) * 4;
    const uint32_t factor = layer == 1 && !mpeg1 ? 72 : 144;
    // Layer III of MPEG 1 at 128 kbps and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes, or 418
    // with padding.
    return factor * kbps * 1000 / rate + uint32_t(padding);
}

// Two headers of one stream: the same version, layer and sample rate.
bool SameMPEGStream(const uint8_t* a, const uint8_t* b)
{
    // The masks leave out the protection bit, the bit rate and the padding, which may change from
    // frame to frame, so variable bit rate streams still match.
    return a[0] == b[0] && (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C);
}

} // namespace

// Returns from unchanged when the read fails or no header is confirmed within the window, so the
// caller keeps its estimate.
uint64_t NextMPEGFrameStart(const AudioByteReader& read, uint64_t from, uint64_t end)
{
    // Two of the longest frames (2,881 bytes) and some more: a header found
    // in the first half has its successor inside.
    constexpr uint64_t kReach = 8192;
    if (from >= end)
        return from;
    const uint32_t n = uint32_t(std::min(end - from, kReach));
    uint8_t bytes[kReach];
    if (!read(from, bytes, n))
        return from;
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        const uint32_t length = MPEGFrameBytes(bytes + i);
        if (length == 0)
            continue;
        const uint64_t next = uint64_t(i) + length;
        // The last frame has no successor to confirm it; ending exactly at the end of the data is
        // accepted instead.
        if (from + next == end)
            return from + i;
        if (next + 4 <= n && SameMPEGStream(bytes + i, bytes + next) && MPEGFrameBytes(bytes + next))
            return from + i;
    }
    return from;
}

// Depends only on the frame and the data bounds, so a range ending at frame N and another starting
// at N meet at the same byte.
uint64_t MPEGRangeBoundary(const WaveFormatDesc& f, uint64_t frame, uint64_t dataStart, uint64_t dataEnd,
                           const AudioByteReader& read)
{
    if (dataEnd <= dataStart || frame == UINT64_MAX)
        return std::max(dataStart, dataEnd);
    if (frame == 0)
        return dataStart;
    const uint64_t guess = dataStart + MPEGFrameOffset(f, frame, dataEnd - dataStart);
    return NextMPEGFrameStart(read, guess, dataEnd);
}

void STAudioByteRange::SnapToMPEGFrames(const WaveFormatDesc& f, const AudioByteReader& read)
{
    // Negative values mean not snapped, so an early return below also discards the results of a
    // previous call.
    frameStart = frameEnd = -1;
    if (!IsMPEGPayload(f) || dataEnd <= dataStart || dataStart < 0)
        return;
    const uint64_t start = uint64_t(dataStart), end = uint64_t(dataEnd);
    frameStart = int64_t(MPEGRangeBoundary(f, rangeStart, start, end, read));
    frameEnd = int64_t(std::max(uint64_t(frameStart), MPEGRangeBoundary(f, rangeEnd, start, end, read)));
}

int64_t STAudioByteRange::StartOffset(const WaveFormatDesc& f) const
{
    if (frameStart >= 0 && IsMPEGPayload(f))
        return frameStart;
    const uint64_t align = f->nBlockAlign;
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    // With 4-byte blocks and a span of 4000, frame 1000 gives 4000 and frame 1001 is capped there
    // before the multiplication can overflow.
    const uint64_t offset = IsMPEGPayload(f)                   ? MPEGFrameOffset(f, rangeStart, span)
                            : align && rangeStart > span / align ? span
                                                                 : rangeStart * align;
    return std::clamp<int64_t>(dataStart + int64_t(std::min(offset, span)), dataStart, std::max(dataStart, dataEnd));
}

int64_t STAudioByteRange::EndOffset(WaveFormatDesc& f) const
{
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    if (frameEnd >= 0 && IsMPEGPayload(f))
        return frameEnd;
    int64_t end;
    if (IsMPEGPayload(f)) {
        // A rangeEnd of UINT64_MAX means up to the end of the data.
        end = dataStart + int64_t(rangeEnd == UINT64_MAX ? span : MPEGFrameOffset(f, rangeEnd, span));
    } else if (rangeEnd != UINT64_MAX) {
        const uint64_t align = f->nBlockAlign;
        const uint64_t offset = align && rangeEnd > span / align ? span : rangeEnd * align;
        end = dataStart + int64_t(std::min(offset, span));
    } else {
        end = dataStart + f.AlignToBlock(int64_t(span));
    }
    return std::clamp<int64_t>(end, dataStart, std::max(dataStart, dataEnd));
}

int64_t STAudioByteRange::Bytes(WaveFormatDesc& f) const
{
    return std::max<int64_t>(EndOffset(f) - StartOffset(f), 0);
}

// The frame is counted from the start of the range, not of the data, and the result never passes
// the end of the range.
int64_t STAudioByteRange::FrameOffset(WaveFormatDesc& f, uint64_t frame) const
{
    const int64_t start = StartOffset(f), end = EndOffset(f);
    if (end <= start)
        return std::max(start, end);
    if (IsMPEGPayload(f))
        return start + int64_t(MPEGFrameOffset(f, frame, uint64_t(end - start)));
    const uint64_t align = f->nBlockAlign;
    if (align && frame > uint64_t(end - start) / align)
        return end;
    return std::min<int64_t>(end, start + int64_t(frame * align));
}
