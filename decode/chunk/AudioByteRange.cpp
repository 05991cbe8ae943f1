#include "decode/chunk/AudioByteRange.h"

#include <algorithm>

int64_t STAudioByteRange::StartOffset(const WaveFormatDesc& f) const
{
    const uint64_t align = f->nBlockAlign;
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    const uint64_t offset = align && rangeStart > span / align ? span : rangeStart * align;
    return std::clamp<int64_t>(dataStart + int64_t(std::min(offset, span)), dataStart, std::max(dataStart, dataEnd));
}

int64_t STAudioByteRange::EndOffset(WaveFormatDesc& f) const
{
    const uint64_t span = uint64_t(std::max<int64_t>(dataEnd - dataStart, 0));
    int64_t end;
    if (rangeEnd != UINT64_MAX) {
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
    const uint64_t align = f->nBlockAlign;
    if (end <= start || (align && frame > uint64_t(end - start) / align))
        return std::max(start, end);
    return std::min<int64_t>(end, start + int64_t(frame * align));
}
