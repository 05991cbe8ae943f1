// 8192-point single-precision complex FFT (the fingerprint's block size)
// against FFTW's in the same run; prints the ratio ours / FFTW. Each
// iteration refills the buffer, as the fingerprint does, so that repeated
// transforms do not grow the values without bound.
//
// Double precision, 16384 to 262144 points: one convolution as the
// sample-rate converter runs it (forward transform, product with a filter
// spectrum, inverse transform), through the permuted halves, through the
// natural transform, and through FFTW. The spectrum has magnitude 1 / n, so
// the data keeps its size however often it is convolved.
#include "bench/BenchCompare.h"
#include "decode/dsp/FFT.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <cstring>
#include <random>
#include <string>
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

constexpr int kDoubleSizes[] = {16384, 32768, 65536, 131072, 262144};

struct DoubleCase
{
    std::vector<double> input;     // n complex values
    std::vector<double> spectrum;  // e^(i theta_k) / n
};

const DoubleCase& DoubleInput(int n)
{
    static std::map<int, DoubleCase> cases;
    auto it = cases.find(n);
    if (it != cases.end())
        return it->second;
    DoubleCase c;
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    c.input.resize(2 * size_t(n));
    for (double& v : c.input)
        v = u(rng);
    c.spectrum.resize(2 * size_t(n));
    for (size_t k = 0; k < size_t(n); ++k) {
        const std::complex<double> h = std::polar(1.0 / n, 6.283185307179586 * u(rng));
        c.spectrum[2 * k] = h.real();
        c.spectrum[2 * k + 1] = h.imag();
    }
    return cases.emplace(n, std::move(c)).first->second;
}

// data := data x spectrum, stored as (Im, Re) when swap is set: the swap
// before the inverse that our forward transform takes (the converter
// fuses it with the product the same way; it reads the result swapped).
void Product(double* data, const double* h, size_t n, bool swap)
{
    for (size_t k = 0; k < n; ++k) {
        const double zr = data[2 * k], zi = data[2 * k + 1], hr = h[2 * k], hi = h[2 * k + 1];
        const double re = zr * hr - zi * hi, im = zr * hi + zi * hr;
        data[2 * k] = swap ? im : re;
        data[2 * k + 1] = swap ? re : im;
    }
}

void ConvolveOurs(benchmark::State& state, int n, bool permuted, bool narrow)
{
    const DoubleCase& c = DoubleInput(n);
    const bool before = FFTLimitTo128BitVectors(narrow);
    FFTPlanDouble* plan = FFTPlanCreateDouble(n);
    // The filter's spectrum lies in the order the forward half leaves.
    std::vector<double> h(c.spectrum.size());
    for (size_t k = 0; k < size_t(n); ++k) {
        const size_t at = permuted ? FFTPermutedIndex(plan, k) : k;
        h[2 * at] = c.spectrum[2 * k];
        h[2 * at + 1] = c.spectrum[2 * k + 1];
    }
    std::memcpy(plan->work, c.input.data(), c.input.size() * sizeof(double));
    for (auto _ : state) {
        if (permuted) {
            FFTTransformDoubleToPermuted(plan, plan->work);
            Product(plan->work, h.data(), size_t(n), true);
            FFTTransformDoubleFromPermuted(plan, plan->work);
        } else {
            FFTTransformDouble(plan, plan->work);
            Product(plan->work, h.data(), size_t(n), true);
            FFTTransformDouble(plan, plan->work);
        }
        // The result lies swapped, as the converter reads it; the next round
        // convolves it as it is.
        benchmark::DoNotOptimize(plan->work);
        benchmark::ClobberMemory();
    }
    FFTPlanFreeDouble(plan);
    FFTLimitTo128BitVectors(before);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.input.size() * sizeof(double)));
}

void ConvolveFFTW(benchmark::State& state, int n)
{
    const DoubleCase& c = DoubleInput(n);
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * size_t(n)));
    fftw_plan forward = fftw_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan backward = fftw_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
    double* data = reinterpret_cast<double*>(buf);
    std::memcpy(data, c.input.data(), c.input.size() * sizeof(double));
    for (auto _ : state) {
        fftw_execute(forward);
        Product(data, c.spectrum.data(), size_t(n), false);
        fftw_execute(backward);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(buf);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.input.size() * sizeof(double)));
}

std::string ConvolutionName(int n, const char* variant, const char* side)
{
    return "Convolve" + std::to_string(n) + variant + "_" + side;
}

void RegisterDouble()
{
    for (int n : kDoubleSizes) {
        auto add = [](const std::string& name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(), fn)->Repetitions(5)->Unit(benchmark::kMicrosecond);
        };
        add(ConvolutionName(n, "", "Ours"), [n](benchmark::State& s) { ConvolveOurs(s, n, true, false); });
        add(ConvolutionName(n, "Natural", "Ours"), [n](benchmark::State& s) { ConvolveOurs(s, n, false, false); });
        add(ConvolutionName(n, "Narrow", "Ours"), [n](benchmark::State& s) { ConvolveOurs(s, n, true, true); });
        add(ConvolutionName(n, "NaturalNarrow", "Ours"),
            [n](benchmark::State& s) { ConvolveOurs(s, n, false, true); });
        add(ConvolutionName(n, "", "FFTW"), [n](benchmark::State& s) { ConvolveFFTW(s, n); });
    }
}

BENCHMARK(FFT8192_Ours);
BENCHMARK(FFT8192Narrow_Ours);
BENCHMARK(FFT8192_FFTW);

} // namespace

int main(int argc, char** argv)
{
    RegisterDouble();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter, true);
    double ours, peer;
    if (reporter.Throughputs("FFT8192", "FFTW", ours, peer)) {
        std::printf("\nratio ours / FFTW (aim >= 0.5)\n");
        std::printf("FFT8192          %6.2f\n", ours / peer);
        auto narrow = reporter.bytesPerSecond.find("FFT8192Narrow_Ours");
        if (narrow != reporter.bytesPerSecond.end())
            std::printf("FFT8192 128-bit  %6.2f\n", narrow->second / peer);
    }
    // One convolution is two transforms; the costs are per transform, per
    // point and per log2 n (the product included, the same on every side).
    std::printf("\ndouble precision, one convolution half: ns per point per log2 n (median of the repetitions)\n");
    std::printf("%8s %9s %9s %9s %9s %9s   %s %s %s %s\n", "points", "permuted", "natural", "perm128", "nat128",
                "FFTW", "perm/nat", "perm/FFTW", "nat/FFTW", "perm128/nat128");
    for (int n : kDoubleSizes) {
        double t[5];
        const char* variants[5][2] = {{"", "Ours"}, {"Natural", "Ours"}, {"Narrow", "Ours"},
                                      {"NaturalNarrow", "Ours"}, {"", "FFTW"}};
        bool all = true;
        for (int i = 0; i < 5; ++i)
            all = reporter.MedianTime(ConvolutionName(n, variants[i][0], variants[i][1]), t[i]) && all;
        if (!all)
            continue;
        // Microseconds per convolution -> ns per point per log2 n per half.
        const double scale = 1e3 / 2 / (double(n) * std::log2(double(n)));
        std::printf("%8d %9.3f %9.3f %9.3f %9.3f %9.3f   %8.2f %9.2f %8.2f %14.2f\n", n, t[0] * scale, t[1] * scale,
                    t[2] * scale, t[3] * scale, t[4] * scale, t[1] / t[0], t[4] / t[0], t[4] / t[1], t[3] / t[2]);
    }
    std::printf("ratios above 1: the first named is faster\n");
    bench::PrintDifference("nothing in the work: in-place complex float transforms of the same 8192 points, "
                           "each refilled before the call; FFTW's plan is measured before the timing. Double: "
                           "the same convolution on every side; ours takes its inverse by swapping real and "
                           "imaginary parts (fused with the product; the result is read swapped), FFTW by its "
                           "own backward plan");
    return 0;
}
