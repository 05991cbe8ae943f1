// Decoding a long VBR MP3 to nothing, as the verification and fingerprint
// passes do: the MP3 module through the decoder host against libmpg123 used
// directly (its own file reader, gapless, 16-bit samples: the best a caller
// of the library gets, and what `mpg123 -t` runs) and libavcodec's MP3
// decoder behind libavformat (what `ffmpeg -f null` runs; its float samples
// converted to 16 bits as ffmpeg does for the null muxer), all in this
// process, each delivering interleaved 16-bit samples into a buffer that
// nothing writes out (the programs are not run: their libraries are timed
// in process, without start-up). Prints the ratios of the audio bytes per
// second and what differs.
#include "bench/DecodeBench.h"

#include <mpg123.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

struct Fixture {
    std::string path;
    uint64_t pcmBytes = 0;  // of the decoded audio (gapless)
    bool ok = false;

    // Five minutes of stereo at 44100 Hz (tones under noise), lame -V 2,
    // made once and kept beside the benchmark program.
    Fixture()
    {
        const std::string dir = bench::FixtureFolder("mp3-bench-fixtures");
        path = dir + "/long-vbr.mp3";
        if (!std::filesystem::exists(path)) {
            const std::string wav = dir + "/long.tmp.wav";
            if (!bench::MakeNoisyTones(wav, 44100, 300, "pcm_s16le") ||
                !RunTool({"lame", "--quiet", "-V", "2", wav, path + ".tmp"}))
                return;
            std::filesystem::remove(wav);
            std::filesystem::rename(path + ".tmp", path);
        }
        pcmBytes = uint64_t(300) * 44100 * 2 * 2;
        ok = true;
    }
};

Fixture& File()
{
    static Fixture f;
    return f;
}

uint64_t DecodeOurs(const std::string& path)
{
    const bench::HostDecode d = bench::DecodeThroughHost(L"x.mp3", path);
    return d.ok ? d.bytes : 0;
}

// ---- libmpg123 with its own reader, as mpg123 -t drives it ----

uint64_t DecodeLibmpg123(const std::string& path)
{
    mpg123_init();
    int error = 0;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    if (!h)
        return 0;
    mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    uint64_t total = 0;
    if (mpg123_open(h, path.c_str()) == MPG123_OK) {
        std::vector<unsigned char> out(88200 * 2);
        for (;;) {
            size_t done = 0;
            const int r = mpg123_read(h, out.data(), out.size(), &done);
            total += done;
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
                break;
        }
        mpg123_close(h);
    }
    mpg123_delete(h);
    return total;
}

// ---- libavcodec, as ffmpeg -f null drives it ----

uint64_t DecodeLibav(const std::string& path)
{
    return bench::DecodeWithLibav(path, [](const AVFrame* frame, std::vector<uint8_t>& bytes) {
        const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
        bytes.resize(size_t(n) * size_t(count) * 2);
        int16_t* o = reinterpret_cast<int16_t*>(bytes.data());
        if (frame->format == AV_SAMPLE_FMT_FLTP) {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < n; ++c) {
                    const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                    *o++ = int16_t(std::lrintf(std::fmin(std::fmax(v * 32768.0f, -32768.0f), 32767.0f)));
                }
        } else if (frame->format == AV_SAMPLE_FMT_S16P) {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < n; ++c)
                    *o++ = reinterpret_cast<const int16_t*>(frame->extended_data[c])[i];
        }
    });
}

template <uint64_t (*Decode)(const std::string&)>
void LongVbr(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        const uint64_t done = Decode(f.path);
        benchmark::DoNotOptimize(done);
        // A decode that stopped early would look fast: only the whole audio counts.
        if (done + 4 * 1152 < f.pcmBytes) {
            state.SkipWithError("decoding failed or stopped early");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pcmBytes));
}

BENCHMARK(LongVbr<DecodeOurs>)->Name("LongVbr_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(LongVbr<DecodeLibmpg123>)->Name("LongVbr_Libmpg123")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(LongVbr<DecodeLibav>)->Name("LongVbr_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding a long VBR MP3 to nothing, ratio ours / peer in bytes per second (aims: libmpg123 >= "
                "0.9, libavcodec >= 1), every side in this process\n");
    for (const char* peer : {"Libmpg123", "Libavcodec"}) {
        double ours, other;
        if (reporter.ThroughputByPrefix("LongVbr_Ours", ours) &&
            reporter.ThroughputByPrefix(std::string("LongVbr_") + peer, other))
            std::printf("LongVbr vs %-10s ratio %8.2f   ours %.0f MB/s, %s %.0f MB/s\n", peer, ours / other, ours / 1e6,
                        peer, other / 1e6);
    }
    bench::PrintDifference("ours goes through the decoder host: the module analyses the frames itself (gapless "
                           "trim from the LAME header) and feeds them to libmpg123's feed interface for "
                           "16-bit samples; libmpg123 opens the file itself and decodes with mpg123_read; libavcodec "
                           "decodes with mp3float and the float samples are converted to 16 bits here");
    return 0;
}
