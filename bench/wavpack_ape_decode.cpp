// Decoding to nothing, as the verification and fingerprint passes do: a
// large 16-bit WavPack file through the WavPack module against libwavpack
// driven as wvunpack drives it and against libavcodec (what ffmpeg -f null
// runs), and a minute of Monkey's Audio (the longest fixture's frames
// repeated) through its module against libavcodec, with and without the
// frame CRC checks the module always makes. Every side delivers interleaved
// 16-bit samples into a buffer nothing writes out. Prints the ratios of the
// audio bytes per second.
#include "bench/BenchCompare.h"
#include "bench/DecodeBench.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <wavpack/wavpack.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::DecodeOurs;
using bench::Fixture;
using bench::Run;
using bench::RunTool;

// Five minutes of 16-bit stereo at 44.1 kHz (tones under noise), made once
// and kept beside the benchmark program.
Fixture& WavPackFile()
{
    static Fixture f = [] {
        Fixture x;
        const std::string dir = bench::FixtureFolder("wavpack-bench-fixtures");
        x.path = dir + "/large16.wv";
        if (!std::filesystem::exists(x.path)) {
            const std::string wav = dir + "/large16.tmp.wav";
            if (!bench::MakeNoisyTones(wav, 44100, 300, "pcm_s16le") ||
                !RunTool({"wavpack", "-q", "-y", wav, "-o", x.path + ".tmp.wv"}))
                return x;
            std::filesystem::remove(wav);
            std::filesystem::rename(x.path + ".tmp.wv", x.path);
        }
        x.pcmBytes = uint64_t(300) * 44100 * 2 * 2;
        x.ok = true;
        return x;
    }();
    return f;
}

// ---- a Monkey's Audio file long enough that opening it does not dominate ----

uint32_t GetLE32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

void PutLE32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

// The stream is a run of 32-bit words stored little-endian whose bits are
// read from the top down: swapping each word's bytes turns it into the byte
// order the frames are coded in, and back.
std::string SwapWords(std::string b)
{
    b.resize((b.size() + 3) & ~size_t(3), '\0');
    for (size_t i = 0; i < b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

// No Debian tool writes Monkey's Audio, and the longest fixture lasts 3.5 s.
// Its frames are coded independently (each starts the predictors afresh and
// carries its own CRC), so a longer file is the fixture's full frames
// repeated `copies` times, then its short last frame: a new frame count and
// seek table in the same header (3.98+ layout), the frames laid end to end
// in coding order. The result decodes to the fixture's audio repeated, which
// the benchmark checks through the decoded length and every frame's CRC.
bool MakeLongApe(const std::string& from, const std::string& to, uint32_t copies, uint64_t& blocks)
{
    std::string d;
    {
        std::FILE* f = std::fopen(from.c_str(), "rb");
        if (!f)
            return false;
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            d.append(buffer, n);
        std::fclose(f);
    }
    if (d.size() < 76 || d.compare(0, 4, "MAC ") != 0 || (uint8_t(d[4]) | uint8_t(d[5]) << 8) < 3980)
        return false;
    const uint32_t descriptorBytes = GetLE32(d, 8), headerBytes = GetLE32(d, 12), seekBytes = GetLE32(d, 16),
                   wavBytes = GetLE32(d, 20), audioBytes = GetLE32(d, 24);
    const size_t header = descriptorBytes, table = size_t(descriptorBytes) + headerBytes;
    const size_t first = table + seekBytes + wavBytes;
    if (header + 24 > d.size() || first + audioBytes > d.size() || GetLE32(d, 28) != 0)
        return false;
    const uint32_t perFrame = GetLE32(d, header + 4), lastBlocks = GetLE32(d, header + 8),
                   frames = GetLE32(d, header + 12);
    const uint32_t newFrames = (frames - 1) * copies + 1;
    if (frames < 2 || size_t(newFrames) * 4 > seekBytes)
        return false;
    const std::string coded = SwapWords(d.substr(first, audioBytes));
    std::vector<size_t> starts;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t at = GetLE32(d, table + size_t(i) * 4);
        if (at < first || at - first > audioBytes || (i && at - first < starts.back()))
            return false;
        starts.push_back(at - first);
    }
    starts.push_back(audioBytes);
    std::string stream;
    std::string out = d.substr(0, first);
    for (uint32_t i = 0; i < newFrames; ++i) {
        const uint32_t k = i + 1 == newFrames ? frames - 1 : i % (frames - 1);
        PutLE32(out, table + size_t(i) * 4, uint32_t(first + stream.size()));
        stream.append(coded, starts[k], starts[k + 1] - starts[k]);
    }
    PutLE32(out, 24, uint32_t(stream.size()));
    PutLE32(out, header + 12, newFrames);
    out += SwapWords(stream);
    blocks = uint64_t(newFrames - 1) * perFrame + lastBlocks;
    std::FILE* f = std::fopen(to.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

// About a minute of the high-compression fixture (3.99, 16-bit stereo).
Fixture& ApeFile()
{
    static Fixture f = [] {
        Fixture x;
        x.path = bench::FixtureFolder("wavpack-bench-fixtures") + "/long-mac-399.ape";
        uint64_t blocks = 0;
        if (!MakeLongApe(std::string(CZ_SOURCE_DIR) + "/tests/fixtures/taglib/mac-399.ape", x.path + ".tmp", 18, blocks))
            return x;
        std::filesystem::rename(x.path + ".tmp", x.path);
        x.pcmBytes = blocks * 2 * 2;
        x.ok = true;
        return x;
    }();
    return f;
}

// ---- libwavpack, as wvunpack drives it (CRCs checked, samples packed) ----

uint64_t DecodeLibWavPack(const std::string& path)
{
    char error[80];
    WavpackContext* wpc = WavpackOpenFileInput(path.c_str(), error, OPEN_WVC | OPEN_NORMALIZE, 0);
    if (!wpc)
        return 0;
    const int channels = WavpackGetNumChannels(wpc);
    std::vector<int32_t> samples(size_t(4096) * size_t(channels));
    std::vector<uint8_t> out(samples.size() * 2);
    uint64_t total = 0;
    for (;;) {
        const uint32_t got = WavpackUnpackSamples(wpc, samples.data(), 4096);
        if (!got)
            break;
        uint8_t* o = out.data();
        for (size_t i = 0; i < size_t(got) * size_t(channels); ++i) {
            *o++ = uint8_t(samples[i]);
            *o++ = uint8_t(samples[i] >> 8);
        }
        total += uint64_t(o - out.data());
    }
    const bool ok = WavpackGetNumErrors(wpc) == 0;
    WavpackCloseFile(wpc);
    return ok ? total : 0;
}

// ---- libavcodec, as ffmpeg -f null drives it ----

uint64_t DecodeLibavWith(const std::string& path, bool checkCRC)
{
    return bench::DecodeWithLibav(
        path,
        [](const AVFrame* frame, std::vector<uint8_t>& out) {
            // 16-bit planar samples, interleaved as the others deliver them.
            const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
            const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
            out.resize(size_t(n) * size_t(count) * 2);
            uint8_t* o = out.data();
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < n; ++c) {
                    const int16_t* src = reinterpret_cast<const int16_t*>(frame->extended_data[planar ? c : 0]);
                    const uint16_t v = uint16_t(planar ? src[i] : src[i * n + c]);
                    o[0] = uint8_t(v);
                    o[1] = uint8_t(v >> 8);
                    o += 2;
                }
        },
        checkCRC ? AV_EF_CRCCHECK : 0);
}

// What ffmpeg -f null does; with the CRCs checked, what ffmpeg -err_detect
// crccheck does.
uint64_t DecodeLibav(const std::string& path) { return DecodeLibavWith(path, false); }
uint64_t DecodeLibavCRC(const std::string& path) { return DecodeLibavWith(path, true); }

// Each side three times, in a random order with the others; the medians
// are compared.
#define CZ_DECODE_BENCH(file, decode, name) \
    BENCHMARK(Run<file, decode>)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)

CZ_DECODE_BENCH(WavPackFile, DecodeOurs, "WavPack_Ours");
CZ_DECODE_BENCH(WavPackFile, DecodeLibWavPack, "WavPack_LibWavPack");
CZ_DECODE_BENCH(WavPackFile, DecodeLibav, "WavPack_Libavcodec");
CZ_DECODE_BENCH(ApeFile, DecodeOurs, "Ape_Ours");
CZ_DECODE_BENCH(ApeFile, DecodeLibav, "Ape_Libavcodec");
CZ_DECODE_BENCH(ApeFile, DecodeLibavCRC, "Ape_LibavcodecCRC");

} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nDecoding to nothing, ratio ours / peer in runs per second, medians of 3, by wall time and "
                "by CPU time (the CPU time holds better on a loaded machine; aims: libwavpack >= 0.9, "
                "libavcodec >= 1)\n");
    const struct {
        const char* ours;
        const char* peer;
        const char* differs;
    } rows[] = {
        {"WavPack_Ours", "WavPack_LibWavPack",
         "the module fills its block records; both check every block's CRC"},
        {"WavPack_Ours", "WavPack_Libavcodec", "ours checks every block's CRC, libavcodec checks none"},
        {"Ape_Ours", "Ape_Libavcodec", "ours checks every frame's CRC, libavcodec (as ffmpeg -f null) checks none"},
        {"Ape_Ours", "Ape_LibavcodecCRC",
         "nothing in the audio work (both check every frame's CRC); ours also reads the tags and "
         "properties at open and fills its block records"},
    };
    for (const auto& r : rows) {
        double wall, cpu, a, b, ca, cb;
        if (reporter.MedianRatio(r.ours, r.peer, wall) && reporter.MedianRatio(r.ours, r.peer, cpu, true) &&
            reporter.MedianTime(r.ours, a) && reporter.MedianTime(r.peer, b) &&
            reporter.MedianTime(r.ours, ca, true) && reporter.MedianTime(r.peer, cb, true))
            std::printf("%-13s vs %-19s ratio %5.2f wall (ours %.0f ms, peer %.0f ms), %5.2f CPU (ours %.0f ms, "
                        "peer %.0f ms)\n",
                        r.ours, r.peer, wall, a, b, cpu, ca, cb);
        else
            std::printf("%-13s vs %-19s no ratio: one side did not run or failed\n", r.ours, r.peer);
        std::printf("    differs: %s\n", r.differs);
    }
    return 0;
}
