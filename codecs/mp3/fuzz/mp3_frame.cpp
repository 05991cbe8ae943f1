// The frame parser over any bytes: a frame parsed from the first n bytes
// is the frame parsed from all of them (nothing is read past the bytes
// given, and a header cut off yields nothing rather than other values);
// what it reports is within the ranges its fields allow; a frame the search
// finds parses where it was found, and one the chained search finds is
// one the plain search finds, followed by a header of its stream or ending
// where the audio is said to end; the search through a stream in windows
// (as small as it may be) finds the frame the chained search finds in all
// the bytes at once, and leaves it whole in its window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/mp3/MpegFrame.h"

namespace {

bool Same(const STMpegFrameInfo& a, const STMpegFrameInfo& b)
{
    return a.versionId == b.versionId && a.layerBits == b.layerBits && a.crcPresent == b.crcPresent &&
           a.bitRateIndex == b.bitRateIndex && a.sampleRateIndex == b.sampleRateIndex && a.paddingBit == b.paddingBit &&
           a.channelMode == b.channelMode && a.sampleRate == b.sampleRate && a.bitRate == b.bitRate &&
           a.frameLength == b.frameLength && a.xingFound == b.xingFound && a.infoFound == b.infoFound &&
           a.xingFlags == b.xingFlags && a.xingFrames == b.xingFrames && a.xingQuality == b.xingQuality &&
           a.vbriFound == b.vbriFound && a.vbriDelay == b.vbriDelay && a.vbriQuality == b.vbriQuality &&
           a.vbriFrames == b.vbriFrames && a.lameFound == b.lameFound && std::memcmp(a.lame, b.lame, sizeof a.lame) == 0 &&
           XStrEqualExact(a.encoder.p, b.encoder.p);
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    STMpegFrameInfo whole;
    const bool parsed = ParseMpegFrame(data, size, whole);
    if (parsed) {
        Check(whole.frameLength >= 4 && whole.frameLength <= size);
        const uint32_t spf = whole.SamplesPerFrame();
        Check(spf == 384 || spf == 576 || spf == 1152);
        Check(whole.sampleRate >= 8000 && whole.sampleRate <= 48000);
        Check(whole.LameDelay() < 4096 && whole.LamePadding() < 4096 && whole.LamePreset() < 2048);
        Check(whole.LameTrackGain() >= -51.2 && whole.LameTrackGain() <= 51.2);
        Check(!(whole.xingFound && whole.infoFound) && !(whole.vbriFound && (whole.xingFound || whole.infoFound)));
        Check(!whole.lameFound || whole.xingFound || whole.infoFound);
        // Every shorter cut either yields nothing or the same frame.
        for (size_t n = 0; n < size; n += 1 + n / 16) {
            STMpegFrameInfo cut;
            if (ParseMpegFrame(data, n, cut))
                Check(Same(cut, whole));
        }
        (void)MpegFrameConfirmed(data, size, 0, whole);
    }
    STMpegFrameInfo found;
    const int64_t at = FindMpegFrame(data, size, size > 0 ? data[0] % 8 : 0, found);
    if (at >= 0) {
        STMpegFrameInfo again;
        Check(size_t(at) + 64 <= size + 64 && ParseMpegFrame(data + at, size - size_t(at), again) && Same(again, found));
    }
    // The audio ends at the end of the bytes, or (by the first byte) beyond.
    const uint64_t audioEnd = size > 0 && data[0] & 1 ? size : size + 1000;
    STMpegFrameInfo chained;
    const int64_t first = FindChainedMpegFrame(data, size, 0, audioEnd, chained);
    if (first >= 0) {
        STMpegFrameInfo plain;
        Check(FindMpegFrame(data, size, size_t(first), plain) == first && Same(plain, chained));
        const uint64_t next = uint64_t(first) + chained.frameLength;
        Check(next == audioEnd || MpegFrameConfirmed(data, size, size_t(first), chained));
    }
    // The same search through windows a little larger than their overlap.
    std::vector<uint8_t> room(kMpegSearchOverlap + 1024 + (size > 1 ? data[1] : 0) * 61u);
    size_t read = 0;
    STMpegSearchWindow window;
    window.bytes = room.data();
    window.capacity = uint32_t(room.size());
    window.readOn = [&](uint8_t* to, uint32_t count) {
        const size_t n = std::min<size_t>(count, size - read);
        if (n)
            std::memcpy(to, data + read, n);
        read += n;
        return uint32_t(n);
    };
    STMpegFrameInfo windowed;
    const int64_t inWindows = FindFirstMpegFrame(window, 0, audioEnd, windowed);
    Check(inWindows == first);
    if (inWindows >= 0) {
        Check(Same(windowed, chained));
        Check(uint64_t(inWindows) >= window.start && uint64_t(inWindows) + windowed.frameLength <= window.start + window.held);
        Check(std::memcmp(window.bytes + (uint64_t(inWindows) - window.start), data + inWindows, windowed.frameLength) == 0);
    }
    if (const wchar_t* other = NonMpegFormatAt(data, size))
        Check(*other != 0 && size >= 3);
    return 0;
}
