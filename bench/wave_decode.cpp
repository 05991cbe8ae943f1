// Decoding a large 24-bit WAVE file to nothing, as the verification and
// fingerprint passes do, through the Wave module against ffmpeg (-f null)
// and sox (raw to /dev/null) in the same run.  Prints the ratios of the
// audio bytes per second.
#include "base/process/ChildProcess.h"
#include "bench/BenchCompare.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

struct Fixture {
    std::string path;
    uint64_t bytes = 0;
    bool ok = false;

    // Ten minutes of 24-bit stereo at 96 kHz (about 350 MB), made once and
    // kept beside the benchmark program.
    Fixture()
    {
        std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/wave-bench-fixtures";
        std::filesystem::create_directories(dir);
        path = dir + "/large24.wav";
        if (!std::filesystem::exists(path)) {
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=330:duration=600:sample_rate=96000", "-ac", "2", "-c:a", "pcm_s24le",
                       path + ".tmp.wav"}))
                return;
            std::filesystem::rename(path + ".tmp.wav", path);
        }
        bytes = std::filesystem::file_size(path);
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
    STNStdReport none{0, 0, 0};
    clSnDecoder dec;
    if (!dec.LoadFor(L"x.wav", &none))
        return 0;
    XStr p(path.c_str(), true);
    STDecoderOpen r{};
    r.Path = p.p;
    r.Flags = kOpenDecode;
    if (!dec.Open(&r))
        return 0;
    uint64_t total = 0;
    for (;;) {
        STDecodeBlock b{};
        if (!dec.DecodeBlock(&b))
            return 0;
        total += b.Size;
        if (b.EndOfStream)
            break;
    }
    dec.Close(nullptr);
    // A decode that stopped early would look fast: only the whole audio counts.
    return total == uint64_t(r.Info.FileSize) ? total : 0;
}

uint64_t DecodeFfmpeg(const std::string& path)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "null", "-"}) ? 1 : 0;
}

uint64_t DecodeSox(const std::string& path)
{
    return RunTool({"sox", path, "-t", "raw", "/dev/null"}) ? 1 : 0;
}

template <uint64_t (*Decode)(const std::string&)>
void Large24(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the ffmpeg fixture could not be made");
        return;
    }
    for (auto _ : state) {
        const uint64_t done = Decode(f.path);
        benchmark::DoNotOptimize(done);
        if (!done) {
            state.SkipWithError("decoding failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

BENCHMARK(Large24<DecodeOurs>)->Name("Large24_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Large24<DecodeFfmpeg>)->Name("Large24_Ffmpeg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Large24<DecodeSox>)->Name("Large24_Sox")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding a 24-bit WAVE file to nothing, ratio ours / peer in bytes per second (aim: ffmpeg >= 1)\n");
    // Fixed iteration counts are added to the names: look the runs up by prefix.
    for (const char* peer : {"Ffmpeg", "Sox"}) {
        double ours, other;
        if (reporter.ThroughputByPrefix("Large24_Ours", ours) &&
            reporter.ThroughputByPrefix(std::string("Large24_") + peer, other))
            std::printf("Large24 vs %-6s ratio %8.2f   ours %.0f MB/s, %s %.0f MB/s\n", peer, ours / other, ours / 1e6,
                        peer, other / 1e6);
    }
    return 0;
}
