// Files of any content through the stream decoder, as the MP3 module reads
// a local file: the first bytes choose the output format, the error
// handling, a decode range and a place to seek to; the rest is the file.
// Decoding ends (a bad stream never spins), hands out whole sample frames,
// never more than the range holds nor, when a header counts the frames,
// than the length that count gives (a length from the bytes and the bit
// rate is an estimate the decoding may pass), with positions that only
// grow; a seek lands where it was asked to and gives the samples decoding
// from the start gave there.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/mp3/Mpg123Decoder.h"
#include "decode/input/DecoderInputFile.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Decodes to the end, appending the output to pcm; the sample frames
// delivered.
uint64_t DecodeAll(clMpg123Decoder& d, uint64_t limitFrames, std::string& pcm)
{
    std::vector<uint8_t> out(32768);
    uint64_t frames = 0;
    uint64_t last = d.OutputPosition();
    for (int calls = 0; !d.endOfStream; ++calls) {
        Check(calls < 100000);
        uint32_t produced = 0, rate = 0;
        if (!d.FillMp3Buffer(out.data(), uint32_t(out.size()), produced, rate, nullptr))
            break;
        const uint32_t align = d.Format()->nBlockAlign;
        Check(align != 0 && produced % align == 0);
        frames += produced / align;
        const uint64_t position = d.OutputPosition();
        Check(position >= last);
        last = position;
        pcm.append(reinterpret_cast<const char*>(out.data()), produced);
    }
    Check(frames <= limitFrames);
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t control = data[0];
    const uint64_t first = data[1] & 0x80 ? uint64_t(data[1] & 0x7F) * 97 : 0;
    const uint64_t length = data[2] ? uint64_t(data[2]) * 113 : clMpg123Decoder::kRangeToEnd;
    const uint64_t seek = uint64_t(data[3]) * 211;
    data += 4;
    size -= 4;
    const int fd = memfd_create("mp3", 0);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    DecoderInputFile input;
    if (input.Open(XStr(path.c_str(), true), 0)) {
        clMpg123Decoder d;
        d.formatOnly = false;
        const uint64_t last = length == clMpg123Decoder::kRangeToEnd ? length : first + length;
        if (d.Init(&input, nullptr, control & 3, (control >> 2) & 1, (control & 8) ? L"-dither=\"0\"" : nullptr, false,
                   first, last)) {
            Check(d.audioStart <= uint64_t(d.audioEnd) && d.audioEnd <= int64_t(size));
            uint64_t limit = length == clMpg123Decoder::kRangeToEnd ? ~uint64_t(0) : length;
            // The length a Xing, Info or VBRI header counts (0: none), less
            // the range's start.
            const bool counted = d.xingFound || d.infoFound ? (d.firstFrame.xingFlags & 1) != 0 : d.vbriFound;
            if (counted && d.totalSamples)
                limit = std::min(limit, d.totalSamples > first ? d.totalSamples - first : 0);
            std::string all;
            DecodeAll(d, limit, all);
            const uint32_t align = d.Format()->nBlockAlign;
            if (d.SeekToSample(seek) && align) {
                Check(d.OutputPosition() == seek * align || d.endOfStream);
                std::string after;
                DecodeAll(d, limit, after);
                // What decoding from the start gave from the sought sample on.
                const std::string rest = all.substr(std::min<size_t>(all.size(), size_t(seek) * align));
                const size_t common = std::min(rest.size(), after.size());
                Check(rest.compare(0, common, after, 0, common) == 0);
            }
        }
    }
    close(fd);
    return 0;
}
