// Resampling speed of the sample-rate converter (44.1 to 48 kHz, 48 to 44.1
// kHz, 96 to 44.1 kHz and 352.8 to 176.4 kHz, stereo and 5.1) against libsoxr and libsamplerate,
// all in this process on the same 32-bit float input, giving 32-bit float
// output, one thread each. libsoxr runs at its very-high-quality setting
// twice: with its own pass band, and with the pass band and stop-band edge
// of ours, so that one ratio compares the same filter. Beside the ratios the
// bench prints each filter's pass band and rejection, measured here with
// tones through the very same calls.
#include "bench/BenchCompare.h"
#include "decode/resample/SampleRateConverter.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kSeconds = 30.0;

struct Pair
{
    const char* name;
    int32_t in, out;
};

const Pair kPairs[] = {
    {"Up44to48", 44100, 48000},
    {"Down48to44", 48000, 44100},
    {"Down96to44", 96000, 44100},
    // The stage DSD64 takes to 176.4 kHz PCM after its decimator.
    {"Down352to176", 352800, 176400},
};

// Noise at -6 dBFS, interleaved float32.
const std::vector<float>& Input(int32_t rate, int channels)
{
    static std::map<std::pair<int32_t, int>, std::vector<float>> cache;
    std::vector<float>& x = cache[{rate, channels}];
    if (x.empty()) {
        std::mt19937 rng(unsigned(rate + channels));
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        x.resize(size_t(kSeconds * rate) * size_t(channels));
        for (float& f : x)
            f = u(rng);
    }
    return x;
}

// One converter: whole input in, whole output out (interleaved float32).
using Convert = std::function<bool(const std::vector<float>& x, int channels, const Pair& p, std::vector<float>& y)>;

WaveFormatDesc FloatFormat(int channels, int32_t rate)
{
    WaveFormatDesc f(uint16_t(channels), uint32_t(rate), 32);
    f.SetSampleKind(kWaveFormatIEEEFloat);
    f.RecalcBlockAlign();
    return f;
}

// Ours in blocks of 4096 frames, as the decoder chain feeds it.
bool RunOurs(const std::vector<float>& x, int channels, const Pair& p, std::vector<float>& y)
{
    const WaveFormatDesc f = FloatFormat(channels, p.in);
    SampleRateConverter src;
    if (!src.Setup(f, p.out))
        return false;
    const size_t frames = x.size() / size_t(channels);
    y.clear();
    for (size_t pos = 0;;) {
        const size_t n = std::min<size_t>(4096, frames - pos);
        const bool end = pos + n == frames;
        PCMBuffer b(x.data() + pos * size_t(channels), uint32_t(n * size_t(channels) * 4), f, true);
        if (!src.Process(b, true, end))
            return false;
        const float* out = reinterpret_cast<const float*>(src.output.data);
        y.insert(y.end(), out, out + src.output.used / 4);
        pos += n;
        if (end)
            return true;
    }
}

// libsoxr in blocks of 4096 frames; passband and stopband as fractions of
// the lower rate's Nyquist frequency (0: its own choice at VHQ).
bool RunSoxr(const std::vector<float>& x, int channels, const Pair& p, std::vector<float>& y, double passband,
             double stopband)
{
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    if (passband > 0) {
        q.passband_end = passband;
        q.stopband_begin = stopband;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(p.in, p.out, unsigned(channels), &error, &io, &q, &rt);
    if (!s || error)
        return false;
    const size_t frames = x.size() / size_t(channels);
    std::vector<float> buf(size_t(4096.0 * p.out / p.in + 64) * size_t(channels));
    y.clear();
    bool ok = true;
    for (size_t pos = 0; ok;) {
        const size_t n = std::min<size_t>(4096, frames - pos);
        size_t used = 0, made = 0;
        // A null input after the last block flushes the filter.
        ok = soxr_process(s, n ? x.data() + pos * size_t(channels) : nullptr, n, &used, buf.data(),
                          buf.size() / size_t(channels), &made) == nullptr;
        y.insert(y.end(), buf.begin(), buf.begin() + ptrdiff_t(made * size_t(channels)));
        pos += used;
        if (n == 0 && made == 0)
            break;
    }
    soxr_delete(s);
    return ok;
}

bool RunLibsamplerate(const std::vector<float>& x, int channels, const Pair& p, std::vector<float>& y)
{
    int error = 0;
    SRC_STATE* state = src_new(SRC_SINC_BEST_QUALITY, channels, &error);
    if (!state)
        return false;
    const double ratio = double(p.out) / p.in;
    const size_t frames = x.size() / size_t(channels);
    std::vector<float> buf(size_t(4096 * ratio + 64) * size_t(channels));
    y.clear();
    bool ok = true;
    for (size_t pos = 0;;) {
        SRC_DATA d{};
        const size_t n = std::min<size_t>(4096, frames - pos);
        const bool end = pos + n == frames;
        d.data_in = x.data() + pos * size_t(channels);
        d.input_frames = long(n);
        d.data_out = buf.data();
        d.output_frames = long(buf.size() / size_t(channels));
        d.end_of_input = end ? 1 : 0;
        d.src_ratio = ratio;
        if (src_process(state, &d) != 0) {
            ok = false;
            break;
        }
        pos += size_t(d.input_frames_used);
        y.insert(y.end(), buf.begin(), buf.begin() + d.output_frames_gen * channels);
        if (end && d.input_frames_used == long(n) && d.output_frames_gen == 0)
            break;
    }
    src_delete(state);
    return ok;
}

// ---- the filters, measured

// The pass band and stop-band edge of ours, as fractions of the lower
// rate's Nyquist frequency, measured before the timed runs; libsoxr's
// matched setting takes them.
std::map<std::string, std::pair<double, double>> gMatched;
// libsoxr's narrowest transition, as a fraction of the Nyquist frequency
// (a little more than its limit of 0.2 %).
constexpr double kSoxrNarrowest = 0.00201;
// Pairs whose transition libsoxr cannot make as narrow as ours.
std::vector<std::string> gWiderForSoxr;

struct Peer
{
    const char* suffix;   // of the benchmark names
    const char* label;
    Convert convert;
};

std::vector<Peer> Peers()
{
    return {
        {"Ours", "ours", RunOurs},
        {"SoxrSame", "libsoxr VHQ, our band",
         [](const std::vector<float>& x, int c, const Pair& p, std::vector<float>& y) {
             const auto& m = gMatched[p.name];
             return RunSoxr(x, c, p, y, m.first, m.second);
         }},
        {"SoxrVHQ", "libsoxr VHQ, its band",
         [](const std::vector<float>& x, int c, const Pair& p, std::vector<float>& y) {
             return RunSoxr(x, c, p, y, 0, 0);
         }},
        {"SRC", "libsamplerate best", RunLibsamplerate},
    };
}

// Amplitude of the component at f Hz in the middle half of y (rate r), by
// one bin of a Kaiser-windowed transform (side lobes near -200 dB).
double Amplitude(const std::vector<float>& y, double f, double r)
{
    const size_t from = y.size() / 4, n = y.size() / 2;
    static std::map<size_t, std::vector<double>> windows;
    std::vector<double>& w = windows[n];
    if (w.empty()) {
        const double beta = 24, i0 = std::cyl_bessel_i(0.0, beta);
        w.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double t = 2.0 * double(i) / double(n - 1) - 1.0;
            w[i] = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - t * t))) / i0;
        }
    }
    std::complex<double> sum = 0, sumW = 0;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2 * M_PI * f * double(from + i) / r;
        sum += w[i] * double(y[from + i]) * std::complex<double>(std::cos(a), std::sin(a));
        sumW += w[i];
    }
    return 2 * std::abs(sum) / std::abs(sumW);
}

// Gain in dB of a tone at f through the converter, read at the output
// frequency g (f itself, or where its image or alias lands).
double GainDb(const Convert& c, const Pair& p, double f, double g)
{
    const size_t frames = size_t(1.5 * p.in);
    std::vector<float> x(frames), y;
    for (size_t i = 0; i < frames; ++i)
        x[i] = float(0.5 * std::sin(2 * M_PI * f * double(i) / p.in));
    if (!c(x, 1, p, y) || y.size() < 1000)
        return NAN;
    const double a = Amplitude(y, g, p.out);
    return a > 0 ? 20 * std::log10(a / 0.5) : -INFINITY;
}

double Nyquist(const Pair& p)
{
    return std::min(p.in, p.out) / 2.0;
}

// Where a tone at f lands after conversion when it lies beyond what the
// output can hold: its image (up-sampling), its alias (down-sampling).
double Folded(const Pair& p, double f)
{
    return p.out > p.in ? p.in - f : std::fabs(f - p.out * std::round(f / p.out));
}

// Where the stop band begins: images and aliases below the last bit of
// 24-bit audio.
constexpr double kStopDb = -144.0;

struct Quality
{
    double pass = 0;        // Hz where the gain first falls 0.1 dB
    double stop = 0;        // Hz where images and aliases first fall below kStopDb
    double rejection = 0;   // dB, the worst image or alias from 1 % beyond the lower Nyquist frequency on
};

// The gain of the filter at s Hz beyond the lower Nyquist frequency: an
// up-sampling shows it as the image of a tone at in - s, landing at s; a
// down-sampling as the alias of a tone at s.
double StopGainDb(const Convert& c, const Pair& p, double s)
{
    const double tone = p.out > p.in ? p.in - s : s;
    return GainDb(c, p, tone, Folded(p, tone));
}

Quality Measure(const Convert& c, const Pair& p, double rejectFrom)
{
    Quality q;
    const double ny = Nyquist(p);
    // The pass band: the first 0.1 dB loss, by halving between 80 % and 100 %.
    double lo = 0.8 * ny, hi = ny;
    if (GainDb(c, p, lo, lo) < -0.1)
        hi = lo, lo = 0;
    for (int i = 0; i < 14; ++i) {
        const double mid = (lo + hi) / 2;
        (GainDb(c, p, mid, mid) >= -0.1 ? lo : hi) = mid;
    }
    q.pass = lo;
    // Rejection: the worst of seven points from rejectFrom to the top of the
    // band where images (up) or the input (down) can lie.
    const double top = std::max(p.in, p.out) / 2.0 - 50;
    q.rejection = -INFINITY;
    for (int k = 0; k <= 6; ++k)
        q.rejection = std::max(q.rejection, StopGainDb(c, p, rejectFrom + (top - rejectFrom) * k / 6));
    // The stop edge, by halving between the Nyquist frequency and 2 %
    // beyond it.
    lo = ny, hi = 1.02 * ny;
    for (int i = 0; i < 14; ++i) {
        const double mid = (lo + hi) / 2;
        (StopGainDb(c, p, mid) <= kStopDb ? hi : lo) = mid;
    }
    q.stop = hi;
    return q;
}

std::string Db(double v)
{
    if (std::isnan(v))
        return "failed";
    if (std::isinf(v))
        return "silent";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f dB", v);
    return b;
}

// Measures every converter on every pair; ours first, whose edges libsoxr's
// matched setting then takes.
std::map<std::string, std::map<std::string, Quality>> MeasureAll()
{
    std::map<std::string, std::map<std::string, Quality>> all;
    for (const Pair& p : kPairs) {
        const double ny = Nyquist(p);
        // Rejection is read from 1 % beyond the lower Nyquist frequency on,
        // where every filter here has reached its stop band.
        const double from = ny * 1.01;
        const Quality ours = Measure(RunOurs, p, from);
        all[p.name]["Ours"] = ours;
        // libsoxr lets no image beyond the Nyquist frequency when it
        // up-samples: there the same transition width ends at it.
        double pass = ours.pass / ny, stop = ours.stop / ny;
        if (p.out > p.in && stop > 1)
            pass -= stop - 1, stop = 1;
        // libsoxr refuses a transition narrower than 0.2 % of the Nyquist
        // frequency: there it takes its narrowest, ending where ours does.
        if (stop - pass < kSoxrNarrowest) {
            pass = stop - kSoxrNarrowest;
            gWiderForSoxr.push_back(p.name);
        }
        gMatched[p.name] = {pass, stop};
        for (const Peer& peer : Peers())
            if (std::string(peer.suffix) != "Ours")
                all[p.name][peer.suffix] = Measure(peer.convert, p, from);
    }
    return all;
}

void Run(benchmark::State& state, const Peer& peer, const Pair& p, int channels)
{
    const std::vector<float>& x = Input(p.in, channels);
    std::vector<float> y;
    // One untimed run first: growing the output vector from nothing (page
    // faults of tens of megabytes) is no part of either converter's work
    // and, added to both sides, would pull every ratio towards 1.
    if (!peer.convert(x, channels, p, y)) {
        state.SkipWithError("conversion failed");
        return;
    }
    for (auto _ : state) {
        if (!peer.convert(x, channels, p, y)) {
            state.SkipWithError("conversion failed");
            return;
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(x.size() * 4));
}

void Register()
{
    static const std::vector<Peer> peers = Peers();
    for (const Pair& p : kPairs)
        for (int channels : {2, 6})
            for (const Peer& peer : peers)
                benchmark::RegisterBenchmark(
                    (std::string(p.name) + "x" + std::to_string(channels) + "_" + peer.suffix).c_str(),
                    [&peer, &p, channels](benchmark::State& s) { Run(s, peer, p, channels); })
                    ->Iterations(3)
                    ->MeasureProcessCPUTime()
                    ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("measuring the filters...\n");
    const auto quality = MeasureAll();
    Register();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);

    // CPU time: the work waits on nothing, and a loaded machine's wall clock
    // would mostly measure the other processes.
    std::printf("\nratio ours / peer in throughput by CPU time, %g s of noise per run, float32 in and out, one "
                "thread (aim >= 1 against libsoxr VHQ)\n", kSeconds);
    for (const Pair& p : kPairs)
        for (int channels : {2, 6}) {
            const std::string base = std::string(p.name) + "x" + std::to_string(channels);
            double ours = 0;
            if (!reporter.ThroughputByPrefix(base + "_Ours", ours))
                continue;
            std::printf("%-13s", base.c_str());
            for (const char* peer : {"SoxrSame", "SoxrVHQ", "SRC"}) {
                double other = 0;
                if (reporter.ThroughputByPrefix(base + "_" + peer + "/", other))
                    std::printf("   vs %-8s %5.2f", peer, ours / other);
            }
            std::printf("   (ours %.1f MB/s)\n", ours / 1e6);
        }
    std::printf("\nthe filters as measured here: pass band = up to the first 0.1 dB loss; stop edge = where "
                "images and aliases first fall below %.0f dB;\nrejection = worst image or alias of tones landing "
                "from 1 %% beyond the lower Nyquist frequency on (float32 output)\n", kStopDb);
    for (const Pair& p : kPairs) {
        std::printf("%s\n", p.name);
        for (const Peer& peer : Peers()) {
            const Quality& q = quality.at(p.name).at(peer.suffix);
            std::printf("  %-24s pass band %8.1f Hz   stop edge %8.1f Hz   rejection %s\n", peer.label, q.pass,
                        q.stop, Db(q.rejection).c_str());
        }
    }
    // The engine libsoxr picks at its very-high-quality setting.
    std::string engine = "?";
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    if (soxr_t s = soxr_create(44100, 48000, 2, nullptr, nullptr, &q, nullptr)) {
        engine = soxr_engine(s);
        soxr_delete(s);
    }
    std::string differs = "nothing in the work: the same input, float32 out, one thread, blocks of 4096 "
                          "frames, set-up included; the filters as printed above; ours computes in double, "
                          "libsoxr VHQ with its engine " + engine + " (double precision)";
    for (const std::string& name : gWiderForSoxr)
        differs += "; " + name + ": libsoxr's narrowest transition (0.2 % of the Nyquist frequency) is wider than ours, "
                   "so 'our band' there is its narrowest ending at our stop edge";
    bench::PrintDifference(differs.c_str());
    return 0;
}
