// Resampling speed of the sample-rate converter (44.1 to 48 kHz, 48 to 44.1
// kHz and 96 to 44.1 kHz, stereo and 5.1, 32-bit float) against `sox rate -v`
// (single-threaded, the same raw input from a file, output discarded) and
// libsamplerate's best sinc converter, in the same run. Prints the ratios of
// throughput and, beside them, the stop band each of the three reaches on a
// tone beyond the output's band (down-sampling) or on the image of a tone
// near the top of the band (up-sampling), measured here in double where the
// converter allows it.
#include "bench/BenchCompare.h"
#include "decode/resample/SampleRateConverter.h"
#include "kz/tests/PeerProcess.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kSeconds = 20.0;

struct Pair
{
    const char* name;
    int32_t in, out;
    double tone;   // stop-band tone (down) or near-top tone whose image is measured (up)
};

const Pair kPairs[] = {
    {"Up44to48", 44100, 48000, 21000},
    {"Down48to44", 48000, 44100, 23000},
    {"Down96to44", 96000, 44100, 30000},
};

TempDir& Dir()
{
    static TempDir dir;
    return dir;
}

// Noise at -6 dBFS, interleaved float32; also written raw for sox.
const std::vector<float>& Input(int32_t rate, int channels, std::string* path = nullptr)
{
    static std::vector<float> cache[3][2];
    static std::string paths[3][2];
    const int r = rate == 44100 ? 0 : rate == 48000 ? 1 : 2;
    const int c = channels == 2 ? 0 : 1;
    if (cache[r][c].empty()) {
        std::mt19937 rng(unsigned(rate + channels));
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        cache[r][c].resize(size_t(kSeconds * rate) * size_t(channels));
        for (float& f : cache[r][c])
            f = u(rng);
        paths[r][c] = Dir().Path() + "/in-" + std::to_string(rate) + "-" + std::to_string(channels) + ".f32";
        std::ofstream(paths[r][c], std::ios::binary)
            .write(reinterpret_cast<const char*>(cache[r][c].data()), std::streamsize(cache[r][c].size() * 4));
    }
    if (path)
        *path = paths[r][c];
    return cache[r][c];
}

WaveFormatDesc FloatFormat(int channels, int32_t rate, uint16_t bits)
{
    WaveFormatDesc f(uint16_t(channels), uint32_t(rate), bits);
    f.SetSampleKind(kWaveFormatIEEEFloat);
    f.RecalcBlockAlign();
    return f;
}

// Ours over the whole input in blocks of 4096 frames; returns the frames out.
template <class T>
size_t RunOurs(const T* data, size_t frames, int channels, int32_t in, int32_t out, std::vector<T>* keep = nullptr)
{
    const WaveFormatDesc f = FloatFormat(channels, in, sizeof(T) * 8);
    SampleRateConverter src;
    if (!src.Setup(f, out))
        return 0;
    size_t produced = 0;
    const size_t block = 4096;
    for (size_t pos = 0;;) {
        const size_t n = std::min(block, frames - pos);
        const bool end = pos + n == frames;
        PCMBuffer b(data + pos * size_t(channels), uint32_t(n * size_t(channels) * sizeof(T)), f, true);
        if (!src.Process(b, true, end))
            return 0;
        produced += src.output.used / (sizeof(T) * size_t(channels));
        if (keep)
            keep->insert(keep->end(), reinterpret_cast<const T*>(src.output.data),
                         reinterpret_cast<const T*>(src.output.data + src.output.used));
        pos += n;
        if (end)
            break;
    }
    return produced;
}

size_t RunLibsamplerate(const float* data, size_t frames, int channels, int32_t in, int32_t out,
                        std::vector<float>* keep = nullptr)
{
    int error = 0;
    SRC_STATE* state = src_new(SRC_SINC_BEST_QUALITY, channels, &error);
    if (!state)
        return 0;
    const double ratio = double(out) / in;
    std::vector<float> buf(size_t(4096 * ratio + 64) * size_t(channels));
    size_t produced = 0, pos = 0;
    for (;;) {
        SRC_DATA d{};
        const size_t n = std::min<size_t>(4096, frames - pos);
        const bool end = pos + n == frames;
        d.data_in = data + pos * size_t(channels);
        d.input_frames = long(n);
        d.data_out = buf.data();
        d.output_frames = long(buf.size() / size_t(channels));
        d.end_of_input = end ? 1 : 0;
        d.src_ratio = ratio;
        if (src_process(state, &d) != 0)
            break;
        pos += size_t(d.input_frames_used);
        produced += size_t(d.output_frames_gen);
        if (keep)
            keep->insert(keep->end(), buf.begin(), buf.begin() + d.output_frames_gen * channels);
        if (end && d.input_frames_used == long(n) && d.output_frames_gen == 0)
            break;
    }
    src_delete(state);
    return produced;
}

std::string SoxCommand(const std::string& input, const char* type, int channels, int32_t in, int32_t out,
                       const std::string& output)
{
    return std::string("sox --single-threaded -t ") + type + " -r " + std::to_string(in) + " -c " +
           std::to_string(channels) + " '" + input + "' -t " + type + " '" + output + "' rate -v " + std::to_string(out);
}

void Ours(benchmark::State& state, const Pair& p, int channels)
{
    const std::vector<float>& x = Input(p.in, channels);
    const size_t frames = x.size() / size_t(channels);
    for (auto _ : state)
        if (RunOurs(x.data(), frames, channels, p.in, p.out) == 0)
            state.SkipWithError("conversion failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(x.size() * 4));
}

void Sox(benchmark::State& state, const Pair& p, int channels)
{
    std::string path;
    const std::vector<float>& x = Input(p.in, channels, &path);
    const std::string cmd = SoxCommand(path, "f32", channels, p.in, p.out, "/dev/null");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("sox failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(x.size() * 4));
}

void Libsamplerate(benchmark::State& state, const Pair& p, int channels)
{
    const std::vector<float>& x = Input(p.in, channels);
    const size_t frames = x.size() / size_t(channels);
    for (auto _ : state)
        if (RunLibsamplerate(x.data(), frames, channels, p.in, p.out) == 0)
            state.SkipWithError("conversion failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(x.size() * 4));
}

// Level in dB of the output beyond what should be there: the whole middle
// of the output for a stop-band tone, else the image of the tone at
// in - tone against the tone (a single-bin transform under a Kaiser window
// whose side lobes lie near -200 dB).
template <class T>
double StopbandDb(const std::vector<T>& y, const Pair& p)
{
    const size_t from = y.size() / 4, n = y.size() / 2;
    if (p.out < p.in) {
        double e = 0;
        for (size_t i = from; i < from + n; ++i)
            e += double(y[i]) * double(y[i]);
        return 10 * std::log10(e / double(n) / 0.125 + 1e-300);
    }
    auto level = [&](double f) {
        const double beta = 24, i0 = std::cyl_bessel_i(0.0, beta);
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i) {
            const double r = 2.0 * double(i) / double(n - 1) - 1.0;
            const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0;
            const double a = 2 * M_PI * f * double(from + i) / p.out;
            re += w * double(y[from + i]) * std::cos(a);
            im += w * double(y[from + i]) * std::sin(a);
        }
        return std::hypot(re, im);
    };
    return 20 * std::log10(level(p.in - p.tone) / level(p.tone) + 1e-300);
}

void PrintStopbands()
{
    std::printf("\nstop band (mono tone, dB; ours and sox in double, libsamplerate in float)\n");
    for (const Pair& p : kPairs) {
        const size_t frames = size_t(4.0 * p.in);
        std::vector<double> x(frames);
        for (size_t i = 0; i < frames; ++i)
            x[i] = 0.5 * std::sin(2 * M_PI * p.tone * double(i) / p.in);
        std::vector<double> ours;
        RunOurs(x.data(), frames, 1, p.in, p.out, &ours);
        const std::string in = Dir().Path() + "/tone.f64", out = Dir().Path() + "/tone-sox.f64";
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(frames * 8));
        std::vector<double> sox;
        if (std::system(SoxCommand(in, "f64", 1, p.in, p.out, out).c_str()) == 0) {
            std::ifstream f(out, std::ios::binary | std::ios::ate);
            sox.resize(size_t(f.tellg()) / 8);
            f.seekg(0);
            f.read(reinterpret_cast<char*>(sox.data()), std::streamsize(sox.size() * 8));
        }
        std::vector<float> xf(x.begin(), x.end()), lsr;
        RunLibsamplerate(xf.data(), frames, 1, p.in, p.out, &lsr);
        std::printf("%-11s ours %7.1f   sox %7.1f   libsamplerate %7.1f\n", p.name, StopbandDb(ours, p),
                    StopbandDb(sox, p), StopbandDb(lsr, p));
    }
}

void Register()
{
    for (const Pair& p : kPairs) {
        for (int channels : {2, 6}) {
            const std::string base = std::string(p.name) + "x" + std::to_string(channels);
            benchmark::RegisterBenchmark((base + "_Ours").c_str(), Ours, p, channels)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_Sox").c_str(), Sox, p, channels)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_SRC").c_str(), Libsamplerate, p, channels)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nratio ours / peer, 32-bit float, %g s per run (aim >= 1 against sox)\n", kSeconds);
    const std::string suffix = "/iterations:3/real_time";
    for (const Pair& p : kPairs) {
        for (int channels : {2, 6}) {
            const std::string base = std::string(p.name) + "x" + std::to_string(channels);
            auto get = [&](const char* who) {
                auto it = reporter.bytesPerSecond.find(base + "_" + who + suffix);
                return it == reporter.bytesPerSecond.end() ? 0.0 : it->second;
            };
            const double ours = get("Ours"), sox = get("Sox"), lsr = get("SRC");
            if (ours > 0 && sox > 0 && lsr > 0)
                std::printf("%-13s vs sox %5.2f   vs libsamplerate %5.2f   (ours %.1f MB/s)\n", base.c_str(),
                            ours / sox, ours / lsr, ours / 1e6);
        }
    }
    PrintStopbands();
    return 0;
}
