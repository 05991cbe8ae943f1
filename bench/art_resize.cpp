// Shrinking a 3000 x 3000 JPEG cover to 500 pixels and re-encoding it at
// quality 85: our art function (decode, cubic B-spline, encode, all in
// memory) against ImageMagick's `convert -resize 500x500 -quality 85` and
// libvips's `vipsthumbnail -s 500` in the same run. The peers are programs:
// their times include starting the process and reading and writing files
// (in /dev/shm when it exists), which our in-memory call does not pay.
#include "bench/BenchCompare.h"
#include "platform/image/Image.h"
#include "tags/picture/ArtImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kSide = 3000;

std::string Folder()
{
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(base) + "/cz-bench-art-" + std::to_string(getpid());
    }();
    return dir;
}

// A photograph-like cover: smooth colour fields with fine detail on top, so
// that the encoder and the filters have real work.
const std::vector<uint8_t>& Cover()
{
    static const std::vector<uint8_t> jpeg = [] {
        std::vector<uint8_t> px(size_t(kSide) * kSide * 3);
        uint32_t seed = 12345;
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = int(seed >> 27) - 16;
                uint8_t* p = &px[(size_t(y) * kSide + x) * 3];
                p[0] = uint8_t(std::clamp(int(x * 255 / kSide) + noise, 0, 255));
                p[1] = uint8_t(std::clamp(int(((x / 37 + y / 53) % 7) * 36) + noise, 0, 255));
                p[2] = uint8_t(std::clamp(int(y * 255 / kSide) + noise, 0, 255));
            }
        czplatform::image::Image img;
        std::vector<uint8_t> out;
        img.Create(kSide, kSide, 3, std::move(px));
        img.SetJpegQuality(90);
        img.Encode(out, czplatform::image::FormatJPEG);
        return out;
    }();
    return jpeg;
}

const std::string& CoverFile()
{
    static const std::string path = [] {
        const std::string dir = Folder();
        std::string cmd = "mkdir -p '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            return std::string();
        std::ofstream(dir + "/cover.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(Cover().data()), std::streamsize(Cover().size()));
        return dir + "/cover.jpg";
    }();
    return path;
}

void Resize_Ours(benchmark::State& state)
{
    const std::vector<uint8_t>& in = Cover();
    for (auto _ : state) {
        XMem out;
        if (!ArtResizeToFit(in.data(), in.size(), out, 500, 0)) {
            state.SkipWithError("resize failed");
            return;
        }
        benchmark::DoNotOptimize(out.ptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void RunPeer(benchmark::State& state, const std::string& cmd)
{
    const std::string& in = CoverFile();
    if (in.empty()) {
        state.SkipWithError("cannot write the cover");
        return;
    }
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError(("peer failed: " + cmd).c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Cover().size()));
}

void Resize_ImageMagick(benchmark::State& state)
{
    RunPeer(state, "convert '" + CoverFile() + "' -resize 500x500 -quality 85 '" + Folder() + "/im.jpg'");
}

void Resize_Vips(benchmark::State& state)
{
    RunPeer(state, "vipsthumbnail '" + CoverFile() + "' -s 500 -o '" + Folder() + "/vips.jpg[Q=85]'");
}

// Wall-clock time: the peers' work happens in child processes.
BENCHMARK(Resize_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(Resize_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(Resize_Vips)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Milliseconds per picture of the run whose name starts with `name` (the
// reporter keeps times in the benchmarks' unit); 0 when it did not run.
double MsPerPicture(const bench::RatioReporter& r, const std::string& name)
{
    for (const auto& [run, ms] : r.nsPerIteration)
        if (run.rfind(name, 0) == 0)
            return ms;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\n3000 x 3000 JPEG to 500 pixels at quality 85: ratio = peer time / our time\n");
    const double ours = MsPerPicture(reporter, "Resize_Ours");
    for (const char* peer : {"ImageMagick", "Vips"}) {
        const double theirs = MsPerPicture(reporter, std::string("Resize_") + peer);
        if (ours > 0 && theirs > 0)
            std::printf("vs %-12s ours %7.1f ms, peer %7.1f ms, ratio %6.2f\n", peer, ours, theirs, theirs / ours);
    }
    const std::string cmd = "rm -rf '" + Folder() + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", Folder().c_str());
    return 0;
}
