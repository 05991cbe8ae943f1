// Files of any content through the stream decoder, as the MP3 module reads
// a local file: the first bytes choose the output format, the error
// handling, a decode range and a place to seek to; the rest is the file.
// Decoding ends (a bad stream never spins), hands out whole sample frames,
// never more than the range holds nor, when a header counts the frames,
// than the length that count gives (a length from the bytes and the bit
// rate is an estimate the decoding may pass), with positions that only
// grow; a seek lands where it was asked to and gives the samples decoding
// from the start gave there, damage, resyncs and frames of other versions,
// layers or channel counts included.
//
// What a seek cannot know without decoding all that comes before it is
// where mpg123 could not decode a frame (it says "broken frame" and fills
// the rest of the frame with silence). Two things follow for such a
// stream. Its synthesis skipped the steps of the granules left out, and
// every later sample of the decode from the start is summed in another
// order than a decode started after that frame sums it: the samples agree
// to within that rounding, one step of a 16-bit sample, otherwise 2^-20 of
// full scale (of the value, in float output beyond full scale). And a frame
// left out also leaves what mpg123 carries from frame to frame (a channel's
// overlap and synthesis history, the bytes of its bit reservoir) as the
// frames before it left it, frames a seek's decoding may not have started
// early enough for: the frame after the seek that reads such state first
// is decoded otherwise. There is one of each per channel plus the
// reservoir, so beyond the rounding the samples of at most four frames
// (4 x 1152 sample frames) may differ. Streams mpg123 decodes whole keep
// the exact comparison.
#include <sys/mman.h>
#include <unistd.h>

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Whether mpg123, decoding the audio as the decoder feeds it (from its first
// frame, the free-format length given), fills a frame it could not decode
// with silence. Only its messages tell: they are caught in memory while it
// decodes.
bool Mpg123FillsBrokenFrames(const uint8_t* audio, size_t size, long freeFormatSize)
{
    int error = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    if (!h)
        return false;
    mpg123_param(h, MPG123_FLAGS, MPG123_SEEKBUFFER | MPG123_FUZZY | MPG123_SKIP_ID3V2, 0);
    mpg123_param(h, MPG123_VERBOSE, 2, 0);
    mpg123_param(h, MPG123_FREEFORMAT_SIZE, freeFormatSize, 0);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    mpg123_format_none(h);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    char* text = nullptr;
    size_t length = 0;
    FILE* notes = open_memstream(&text, &length);
    if (!notes || mpg123_open_feed(h) != MPG123_OK) {
        if (notes)
            fclose(notes);
        free(text);
        mpg123_delete(h);
        return false;
    }
    FILE* const saved = stderr;
    stderr = notes;
    if (size)
        mpg123_feed(h, audio, size);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass)
            mpg123_param(h, MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0);
        for (int calls = 0; calls < 1000000; ++calls) {
            off_t number = 0;
            unsigned char* samples = nullptr;
            size_t bytes = 0;
            const int result = mpg123_decode_frame(h, &number, &samples, &bytes);
            if (result == MPG123_NEED_MORE || result == MPG123_DONE ||
                (result == MPG123_ERR && mpg123_errcode(h) != MPG123_RESYNC_FAIL))
                break;
        }
    }
    stderr = saved;
    fclose(notes);
    const bool broken = text && std::strstr(text, "broken frame") != nullptr;
    free(text);
    mpg123_delete(h);
    return broken;
}

// The sample frames (of `align` bytes) in which the output samples a and b
// (of `bits` bits, float or integer) differ by more than the rounding of
// mpg123's synthesis.
size_t FramesBeyondRounding(const std::string& a, const std::string& b, uint32_t align, uint32_t bits, bool isFloat)
{
    const size_t width = bits / 8;
    if (width == 0 || align == 0)
        return a.size();
    size_t frames = 0;
    for (size_t at = 0; at + align <= std::min(a.size(), b.size()); at += align) {
        bool beyond = false;
        for (size_t i = at; i + width <= at + align && !beyond; i += width) {
            double x = 0, y = 0, step = 0;
            if (isFloat) {
                float fx = 0, fy = 0;
                std::memcpy(&fx, a.data() + i, 4);
                std::memcpy(&fy, b.data() + i, 4);
                if (std::isnan(fx) || std::isnan(fy)) {
                    beyond = std::isnan(fx) != std::isnan(fy);
                    continue;
                }
                x = fx;
                y = fy;
                step = std::ldexp(std::max({1.0, std::fabs(x), std::fabs(y)}), -20);
            } else {
                int64_t vx = 0, vy = 0;
                for (size_t k = 0; k < width; ++k) {
                    vx |= int64_t(uint8_t(a[i + k])) << (8 * k);
                    vy |= int64_t(uint8_t(b[i + k])) << (8 * k);
                }
                const int shift = int(64 - bits);
                x = double(int64_t(uint64_t(vx) << shift) >> shift);
                y = double(int64_t(uint64_t(vy) << shift) >> shift);
                step = bits == 16 ? 1.0 : std::ldexp(1.0, int(bits) - 1 - 20);
            }
            beyond = std::fabs(x - y) > step;
        }
        frames += beyond ? 1 : 0;
    }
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
                if (rest.compare(0, common, after, 0, common) != 0) {
                    const uint32_t padding = d.firstFrame.paddingBit ? d.firstFrame.paddingSize : 0;
                    const long freeFormat = d.firstFrame.freeFormat ? long(d.firstFrame.frameLength - padding) - 4 : -1;
                    Check(Mpg123FillsBrokenFrames(data + d.audioStart, size_t(d.audioEnd) - d.audioStart, freeFormat));
                    Check(FramesBeyondRounding(rest.substr(0, common), after.substr(0, common), align,
                                               d.Format()->wBitsPerSample,
                                               d.EffectiveFormatTag() == kWaveFormatIEEEFloat) <= 4 * 1152);
                }
            }
        }
    }
    close(fd);
    return 0;
}
