// Shrinking a 3000 x 3000 JPEG cover to 500 x 500 pixels and re-encoding it
// at quality 85, memory to memory in this process, one thread each: our art
// function (full decode, cubic B-spline, encode) against MagickWand (the
// same steps with its Cubic filter, which is the B-spline) and libvips (full
// decode, its cubic kernel with no box pre-shrink, encode). For reference
// also libvips's thumbnail call, which decodes at a quarter of the size
// (JPEG shrink-on-load) and so does less work. Prints the ratios.
#include "bench/BenchCompare.h"
#include "platform/image/Image.h"
#include "tags/picture/ArtImage.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>
#include <wand/MagickWand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSide = 3000;
constexpr int kTarget = 500;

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

// Size of the last JPEG each side made, to show that all made one.
std::map<std::string, size_t> gOutBytes;

void Resize_Ours(benchmark::State& state)
{
    const std::vector<uint8_t>& in = Cover();
    size_t made = 0;
    for (auto _ : state) {
        XMem out;
        if (!ArtResizeToFit(in.data(), in.size(), out, kTarget, 0)) {
            state.SkipWithError("resize failed");
            return;
        }
        made = out.size;
        benchmark::DoNotOptimize(out.ptr);
    }
    gOutBytes["Ours"] = made;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Resize_Magick(benchmark::State& state)
{
    const std::vector<uint8_t>& in = Cover();
    size_t made = 0;
    for (auto _ : state) {
        MagickWand* w = NewMagickWand();
        bool ok = MagickReadImageBlob(w, in.data(), in.size()) == MagickTrue &&
                  MagickResizeImage(w, kTarget, kTarget, CubicFilter, 1.0) == MagickTrue &&
                  MagickSetImageFormat(w, "JPEG") == MagickTrue &&
                  MagickSetImageCompressionQuality(w, 85) == MagickTrue;
        size_t length = 0;
        unsigned char* blob = ok ? MagickGetImageBlob(w, &length) : nullptr;
        if (blob)
            MagickRelinquishMemory(blob);
        DestroyMagickWand(w);
        if (!blob || length == 0) {
            state.SkipWithError("MagickWand failed");
            return;
        }
        made = length;
    }
    gOutBytes["Magick"] = made;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// libvips: the same steps as ours (thumbnail false) or its thumbnail call.
void Vips(benchmark::State& state, bool thumbnail)
{
    const std::vector<uint8_t>& in = Cover();
    size_t made = 0;
    for (auto _ : state) {
        VipsImage* image = nullptr;
        VipsImage* small = nullptr;
        void* buf = nullptr;
        size_t length = 0;
        bool ok;
        if (thumbnail) {
            ok = vips_thumbnail_buffer(const_cast<uint8_t*>(in.data()), in.size(), &small, kTarget, nullptr) == 0;
        } else {
            ok = (image = vips_image_new_from_buffer(in.data(), in.size(), "", "access",
                                                     VIPS_ACCESS_SEQUENTIAL, nullptr)) != nullptr &&
                 vips_resize(image, &small, double(kTarget) / kSide, "kernel", VIPS_KERNEL_CUBIC, "gap", 0.0,
                             nullptr) == 0;
        }
        ok = ok && vips_jpegsave_buffer(small, &buf, &length, "Q", 85, nullptr) == 0;
        if (small && (vips_image_get_width(small) != kTarget || vips_image_get_height(small) != kTarget))
            ok = false;
        g_free(buf);
        if (small)
            g_object_unref(small);
        if (image)
            g_object_unref(image);
        if (!ok || length == 0) {
            state.SkipWithError(vips_error_buffer());
            vips_error_clear();
            return;
        }
        made = length;
    }
    gOutBytes[thumbnail ? "VipsThumbnail" : "Vips"] = made;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Resize_Vips(benchmark::State& state) { Vips(state, false); }
void Resize_VipsThumbnail(benchmark::State& state) { Vips(state, true); }

// CPU time of the whole process: the work waits on nothing (all in memory),
// a loaded machine's wall clock would mostly measure the other processes,
// and libvips works on a thread of its own.
BENCHMARK(Resize_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3.0);
BENCHMARK(Resize_Magick)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3.0);
BENCHMARK(Resize_Vips)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3.0);
BENCHMARK(Resize_VipsThumbnail)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3.0);

// CPU milliseconds per picture of the run whose name starts with `name`
// (the reporter keeps times in the benchmarks' unit); 0 when it did not run.
double MsPerPicture(const bench::RatioReporter& r, const std::string& name)
{
    for (const auto& [run, ms] : r.cpuPerIteration)
        if (run.rfind(name + "/", 0) == 0 || run == name)
            return ms;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // One thread each: ours runs on the calling thread.
    MagickWandGenesis();
    MagickSetResourceLimit(ThreadResource, 1);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    vips_concurrency_set(1);
    vips_cache_set_max(0);

    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\n3000 x 3000 JPEG to 500 x 500 at quality 85 in memory, one thread: ratio = peer CPU time / "
                "our CPU time (aim: >= 1)\n");
    const double ours = MsPerPicture(reporter, "Resize_Ours");
    for (const char* peer : {"Magick", "Vips", "VipsThumbnail"}) {
        const double theirs = MsPerPicture(reporter, std::string("Resize_") + peer);
        if (ours > 0 && theirs > 0)
            std::printf("vs %-14s ours %7.1f ms (%zu bytes out), peer %7.1f ms (%zu bytes out), ratio %6.2f\n",
                        peer, ours, gOutBytes["Ours"], theirs, gOutBytes[peer], theirs / ours);
    }
    bench::PrintDifference("libvips has no B-spline, so it runs its Catmull-Rom cubic; the thumbnail row decodes "
                "at 750 x 750 (shrink-on-load) and is not the same work; each encoder keeps its own JPEG "
                "defaults at quality 85");
    vips_shutdown();
    MagickWandTerminus();
    return 0;
}
