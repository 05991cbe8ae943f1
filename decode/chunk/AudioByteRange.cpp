#include "decode/chunk/AudioByteRange.h"

#include <algorithm>

bool IsMPEGPayload(const WaveFormatDesc& f)
{
    return f->wFormatTag == kWaveFormatMPEGLayer3 || f->wFormatTag == kWaveFormatMPEG;
}

uint64_t PayloadByteAlign(const WaveFormatDesc& f)
{
    return IsMPEGPayload(f) || f->nBlockAlign == 0 ? 1 : f->nBlockAlign;
}

uint64_t MPEGFrameOffset(const WaveFormatDesc& f, uint64_t frame, uint64_t limit)
{
    const uint64_t rate = f->nSamplesPerSec ? f->nSamplesPerSec : 1;
    const uint64_t perSecond = f->nAvgBytesPerSec;
    const uint64_t seconds = frame / rate;
    if (perSecond && seconds > limit / perSecond)
        return limit;
    return std::min(limit, seconds * perSecond + frame % rate * perSecond / rate);
}

int64_t STAudioByteRange::StartOffset(const WaveFormatDesc& f) const
{
    const uint64_t align = f->nBlockAlign;
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    const uint64_t offset = IsMPEGPayload(f)                   ? MPEGFrameOffset(f, rangeStart, span)
                            : align && rangeStart > span / align ? span
                                                                 : rangeStart * align;
    return std::clamp<int64_t>(dataStart + int64_t(std::min(offset, span)), dataStart, std::max(dataStart, dataEnd));
}

int64_t STAudioByteRange::EndOffset(WaveFormatDesc& f) const
{
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    int64_t end;
    if (IsMPEGPayload(f)) {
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
