// 8192-point single-precision complex FFT (the fingerprint's block size)
// against FFTW's in the same run; prints the ratio ours / FFTW. Each
// iteration refills the buffer, as the fingerprint does, so that repeated
// transforms do not grow the values without bound.
#include "bench/BenchCompare.h"
#include "decode/dsp/FFT.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kPoints = 8192;

const std::vector<float>& Input()
{
    static std::vector<float> data = [] {
        std::vector<float> d(2 * kPoints);
        std::mt19937 rng(8192);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float& f : d)
            f = u(rng);
        return d;
    }();
    return data;
}

void Transform(benchmark::State& state, bool narrow)
{
    const auto& in = Input();
    bool before = FFTLimitTo128BitVectors(narrow);
    FFTPlan* plan = FFTPlanCreate(kPoints);
    for (auto _ : state) {
        std::memcpy(plan->work, in.data(), in.size() * sizeof(float));
        FFTTransform(plan, plan->work);
        benchmark::DoNotOptimize(plan->work);
        benchmark::ClobberMemory();
    }
    FFTPlanFree(plan);
    FFTLimitTo128BitVectors(before);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(float)));
}

// The widest vectors the processor offers (AVX2 on most x86-64).
void FFT8192_Ours(benchmark::State& state)
{
    Transform(state, false);
}

// The 128-bit path every processor runs.
void FFT8192Narrow_Ours(benchmark::State& state)
{
    Transform(state, true);
}

void FFT8192_FFTW(benchmark::State& state)
{
    const auto& in = Input();
    auto* buf = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kPoints));
    // FFTW at its best: a measured in-place plan, made before the timing.
    fftwf_plan plan = fftwf_plan_dft_1d(kPoints, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    for (auto _ : state) {
        std::memcpy(buf, in.data(), in.size() * sizeof(float));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(float)));
}

BENCHMARK(FFT8192_Ours);
BENCHMARK(FFT8192Narrow_Ours);
BENCHMARK(FFT8192_FFTW);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    double ours, peer;
    if (reporter.Throughputs("FFT8192", "FFTW", ours, peer)) {
        std::printf("\nratio ours / FFTW (aim >= 0.5)\n");
        std::printf("FFT8192          %6.2f\n", ours / peer);
        auto narrow = reporter.bytesPerSecond.find("FFT8192Narrow_Ours");
        if (narrow != reporter.bytesPerSecond.end())
            std::printf("FFT8192 128-bit  %6.2f\n", narrow->second / peer);
    }
    bench::PrintDifference("nothing in the work: in-place complex float transforms of the same 8192 points, "
                           "each refilled before the call; FFTW's plan is measured before the timing");
    return 0;
}
