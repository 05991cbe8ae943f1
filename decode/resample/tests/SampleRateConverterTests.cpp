#include "decode/resample/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kz/tests/PeerProcess.h"

namespace {

WaveFormatDesc Format(uint16_t channels, uint32_t rate, uint16_t bits, bool isFloat = false)
{
    WaveFormatDesc f(channels, rate, bits);
    if (isFloat)
        f.SetSampleKind(kWaveFormatIEEEFloat);
    return f;
}

// Random full-scale bytes (any sample value is valid for integer layouts;
// float input is made of real numbers in -1 .. 1).
std::vector<uint8_t> Noise(const WaveFormatDesc& f, uint32_t frames, unsigned seed)
{
    std::mt19937 rng(seed);
    const uint32_t bytes = frames * f->nBlockAlign;
    std::vector<uint8_t> out(bytes);
    if (f.EffectiveFormatTag() == kWaveFormatIEEEFloat) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (uint32_t i = 0; i < bytes; i += f->wBitsPerSample / 8) {
            if (f->wBitsPerSample == 64) {
                const double v = u(rng);
                std::memcpy(&out[i], &v, 8);
            } else {
                const float v = float(u(rng));
                std::memcpy(&out[i], &v, 4);
            }
        }
    } else {
        for (auto& b : out)
            b = uint8_t(rng());
    }
    return out;
}

// Converts bytes given in blocks of the listed sizes (in frames; the rest in
// one more block), the last call with end of stream; returns the output.
std::vector<uint8_t> Convert(SampleRateConverter& src, const WaveFormatDesc& f, const std::vector<uint8_t>& in,
                             const std::vector<uint32_t>& blocks, bool* ok = nullptr)
{
    std::vector<uint8_t> out;
    const uint32_t frameBytes = f->nBlockAlign;
    size_t pos = 0;
    bool good = true;
    auto run = [&](size_t bytes, bool end) {
        PCMBuffer b(in.data() + pos, uint32_t(bytes), f, true);
        good = src.Process(b, true, end) && good;
        out.insert(out.end(), src.output.data, src.output.data + src.output.used);
        pos += bytes;
    };
    for (uint32_t frames : blocks) {
        const size_t bytes = std::min<size_t>(size_t(frames) * frameBytes, in.size() - pos);
        run(bytes, false);
    }
    run(in.size() - pos, true);
    if (ok)
        *ok = good;
    return out;
}

std::vector<double> Doubles(const std::vector<uint8_t>& bytes)
{
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

std::vector<uint8_t> Bytes(const std::vector<double>& v)
{
    std::vector<uint8_t> b(v.size() * 8);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(SampleRateConverterDesign, RatePairsAreAcceptedOrRefusedWithTheirFilterSizes)
{
    const struct {
        int32_t in, out;
        bool accepted;
        int32_t osf;
        int64_t fs1;
        int32_t len1, fft1, phases1, taps1;
    } cases[] = {
        {48000, 44100, true, 3, 144000, 16383, 32768, 0, 0},
        {96000, 44100, true, 3, 288000, 32767, 65536, 0, 0},
        {192000, 44100, true, 3, 576000, 65535, 131072, 0, 0},
        {44100, 48000, true, 3, 7056000, 1595, 0, 160, 10},
        {8000, 44100, true, 2, 3528000, 993, 0, 441, 3},
        {44100, 32000, true, 2, 88200, 16383, 32768, 0, 0},
        {88200, 44100, true, 1, 88200, 16383, 32768, 0, 0},
        {48000, 40000, false, 0, 0, 0, 0, 0, 0},  // reduced factor 5
        {40000, 48000, false, 0, 0, 0, 0, 0, 0},
        {48000, 42000, false, 0, 0, 0, 0, 0, 0},  // 7
        {44100, 0, false, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ResamplerCore core;
        EXPECT_EQ(core.Setup(c.in, c.out, 2), c.accepted) << c.in << "->" << c.out;
        if (!c.accepted) {
            EXPECT_FALSE(core.IsSetUp());
            continue;
        }
        EXPECT_EQ(core.osf, c.osf) << c.in << "->" << c.out;
        EXPECT_EQ(core.fs1, c.fs1) << c.in << "->" << c.out;
        EXPECT_EQ(core.len1, c.len1) << c.in << "->" << c.out;
        EXPECT_EQ(core.fft1, c.fft1) << c.in << "->" << c.out;
        EXPECT_EQ(core.phases1, c.phases1) << c.in << "->" << c.out;
        EXPECT_EQ(core.taps1, c.taps1) << c.in << "->" << c.out;
    }
    // Longer transforms per block than the smallest, up to a bound on their
    // size.
    ResamplerCore scaled;
    ASSERT_TRUE(scaled.Setup(352800, 176400, 2, true, 8));
    EXPECT_EQ(scaled.transformSize, ResamplerCore::kMaxScaledTransform);
    EXPECT_EQ(scaled.transformScale, 2);
    EXPECT_EQ(scaled.block1, 2 * (131072 - 32768));
    ASSERT_TRUE(scaled.Setup(352800, 176400, 2, false, 8));
    EXPECT_EQ(scaled.transformScale, 1) << "the whole transform is the reference, at its own size";

    // The design constants and the window.
    EXPECT_DOUBLE_EQ(ResamplerCore::kLengthFactor, 11.284818941504179);
    EXPECT_DOUBLE_EQ(ResamplerCore::kAlpha, 17.775260000000003);
    ResamplerCore core;
    ASSERT_TRUE(core.Setup(48000, 44100, 1));
    EXPECT_DOUBLE_EQ(core.Window(0, 101), 1.0);
    EXPECT_NEAR(core.Window(50, 101), 1.0 / core.BesselI0(ResamplerCore::kAlpha), 1e-18);
    EXPECT_DOUBLE_EQ(ResamplerCore::LowPass(0, 1000, 8000), 0.25);
    EXPECT_NEAR(ResamplerCore::LowPass(4, 1000, 8000), 0.0, 1e-17);

    // Formats the converter refuses, and equal rates that need nothing.
    SampleRateConverter src;
    EXPECT_FALSE(src.Setup(Format(2, 44100, 4), 48000));
    EXPECT_FALSE(src.Setup(Format(0, 44100, 16), 48000));
    EXPECT_FALSE(src.Setup(Format(2, 44100, 24, true), 48000)) << "24-bit float has no sample view";
    EXPECT_FALSE(src.Setup(Format(2, 48000, 16), 40000));
    EXPECT_TRUE(src.Setup(Format(2, 44100, 16), 44100));
    EXPECT_TRUE(src.Setup(Format(2, 44100, 16), 48000));
}

TEST(SampleRateConverter, EqualRatesPassBlocksThroughAttachedOrCopied)
{
    const WaveFormatDesc f = Format(2, 44100, 16);
    std::vector<uint8_t> in = Noise(f, 1000, 1);
    SampleRateConverter src;
    ASSERT_TRUE(src.Setup(f, 44100));
    PCMBuffer b(in.data(), uint32_t(in.size()), f, true);
    ASSERT_TRUE(src.Process(b, true, false));
    EXPECT_EQ(src.output.data, in.data());
    ASSERT_TRUE(src.Process(b, false, true));
    EXPECT_NE(src.output.data, in.data());
    ASSERT_EQ(src.output.used, in.size());
    EXPECT_EQ(std::memcmp(src.output.data, in.data(), in.size()), 0);
}

// The total length is floor(frames x out / in) for every split of the input,
// and the samples are the same whatever the split.
TEST(SampleRateConverter, OutputIsTheSameForAnySplitAndExactlyAsLongAsTheInput)
{
    const struct {
        int32_t in, out;
        WaveFormatDesc format;
        uint32_t frames;
    } cases[] = {
        {44100, 48000, Format(2, 44100, 16), 30011},
        {48000, 44100, Format(2, 48000, 24), 30011},
        {96000, 44100, Format(6, 96000, 32, true), 20000},
        {8000, 44100, Format(1, 8000, 8), 7001},
        {44100, 32000, Format(1, 44100, 32), 12345},
        {88200, 44100, Format(2, 88200, 64, true), 9999},
        {192000, 44100, Format(1, 192000, 16), 40000},
        // Shorter than one chunk, and nothing at all: still the exact length.
        {192000, 44100, Format(2, 192000, 16), 1000},
        {44100, 192000, Format(1, 44100, 24), 77},
        {48000, 44100, Format(2, 48000, 16), 1},
        {44100, 48000, Format(2, 44100, 16), 0},
    };
    std::mt19937 rng(2020);
    for (const auto& c : cases) {
        const WaveFormatDesc& f = c.format;
        const std::vector<uint8_t> in = Noise(f, c.frames, c.frames);
        SampleRateConverter whole;
        ASSERT_TRUE(whole.Setup(f, c.out)) << c.in << "->" << c.out;
        bool ok = false;
        const std::vector<uint8_t> expected = Convert(whole, f, in, {}, &ok);
        EXPECT_TRUE(ok);
        const uint64_t frames = uint64_t(c.frames) * uint64_t(c.out) / uint64_t(c.in);
        EXPECT_EQ(expected.size(), frames * f->nBlockAlign) << c.in << "->" << c.out << " " << c.frames;
        EXPECT_EQ(whole.totalOutBytes, expected.size());

        for (int round = 0; round < 2; ++round) {
            std::vector<uint32_t> blocks;
            for (uint32_t left = c.frames; left > 0;) {
                // Empty blocks, single frames and large ones.
                const uint32_t n = std::min<uint32_t>(left, std::vector<uint32_t>{0, 1, 7, 480, 4096, 11025}[rng() % 6]);
                blocks.push_back(n);
                left -= n;
            }
            SampleRateConverter split;
            ASSERT_TRUE(split.Setup(f, c.out));
            const std::vector<uint8_t> got = Convert(split, f, in, blocks);
            EXPECT_TRUE(got == expected) << c.in << "->" << c.out << " split into " << blocks.size();
        }
        // Blocks cut inside a frame: its first bytes wait for the rest.
        SampleRateConverter cut;
        ASSERT_TRUE(cut.Setup(f, c.out));
        std::vector<uint8_t> got;
        for (size_t pos = 0;;) {
            const size_t n = std::min<size_t>(in.size() - pos, std::vector<size_t>{0, 1, 5, 4099, 30001}[rng() % 5]);
            const bool end = pos + n == in.size();
            PCMBuffer b(in.data() + pos, uint32_t(n), f, true);
            ASSERT_TRUE(cut.Process(b, true, end));
            got.insert(got.end(), cut.output.data, cut.output.data + cut.output.used);
            pos += n;
            if (end)
                break;
        }
        EXPECT_TRUE(got == expected) << c.in << "->" << c.out << " cut inside frames";
        // The stream is over: further blocks need a new Setup.
        PCMBuffer more(in.data(), 0, f, true);
        EXPECT_FALSE(whole.Process(more, true, true));
        ASSERT_TRUE(whole.Setup(f, c.out));
        EXPECT_TRUE(Convert(whole, f, in, {}) == expected);
    }
}

// The inner products and transforms run on 256-bit vectors where the
// processor has AVX2 (the inner products on 512-bit ones where it has
// AVX-512) and on 128-bit ones elsewhere: every path this processor can run
// gives the same audio within rounding.
TEST(SampleRateConverter, NarrowAndWideVectorPathsGiveTheSameAudio)
{
    const struct {
        int32_t in, out;
        uint16_t channels;
    } cases[] = {{48000, 44100, 2}, {44100, 48000, 2}, {96000, 44100, 6}, {44100, 96000, 1},
                 {352800, 176400, 2}, {22050, 44100, 2}, {96000, 44100, 2},
                 // Channels two at a time, an odd last one with a silent partner.
                 {44100, 48000, 6}, {88200, 44100, 3}, {48000, 44100, 5}, {22050, 44100, 3}};
    struct Restore {
        ~Restore() { FFTLimitTo128BitVectors(false), FFTLimitTo256BitVectors(false); }
    } restore;
    // Widest, at most 256 bits, 128 bits.
    std::vector<int> limits = {0, 256, 128};
    bool seen512 = false;
    for (const auto& c : cases) {
        const WaveFormatDesc f = Format(c.channels, uint32_t(c.in), 64, true);
        const std::vector<uint8_t> in = Noise(f, 6000, 5);
        std::vector<double> y[3];
        for (size_t l = 0; l < limits.size(); ++l) {
            FFTLimitTo256BitVectors(limits[l] != 0);
            FFTLimitTo128BitVectors(limits[l] == 128);
            seen512 = seen512 || FFTUses512BitVectors();
            SampleRateConverter src;
            ASSERT_TRUE(src.Setup(f, c.out));
            y[l] = Doubles(Convert(src, f, in, {1000}));
        }
        for (size_t l = 1; l < limits.size(); ++l) {
            ASSERT_EQ(y[0].size(), y[l].size());
            double worst = 0;
            for (size_t i = 0; i < y[0].size(); ++i)
                worst = std::max(worst, std::fabs(y[0][i] - y[l][i]));
            EXPECT_LT(worst, 1e-12) << c.in << "->" << c.out << " x" << c.channels << " limited to " << limits[l];
        }
    }
    if (!seen512)
        std::printf("note: no AVX-512 here; the 512-bit path was not run\n");
}

// Dividing the rate by a whole factor (second stage a plain pick of every
// factor-th sample) gives the textbook result: the FFT stage's windowed-sinc
// low-pass applied directly, output frame m standing for input frame
// factor x m.
TEST(SampleRateConverter, WholeFactorDownSamplingMatchesTheDirectConvolution)
{
  for (const int32_t in : {88200, 176400}) {
    const int32_t out = 44100, factor = in / out;
    const WaveFormatDesc f = Format(2, uint32_t(in), 64, true);
    const std::vector<uint8_t> bytes = Noise(f, 40000, 9);
    const std::vector<double> x = Doubles(bytes);
    SampleRateConverter src;
    ASSERT_TRUE(src.Setup(f, out));
    const std::vector<double> y = Doubles(Convert(src, f, bytes, {4096, 1, 30000}));
    ASSERT_EQ(y.size(), x.size() / size_t(factor));

    const ResamplerCore& core = src.core;
    ASSERT_EQ(core.len2, 1);
    const int32_t len = core.len1, half = len / 2;
    const double fs = double(core.fs1);
    const double lpf = (out - fs * ResamplerCore::kLengthFactor / double(len - 1)) / 2.0;
    std::vector<double> h(static_cast<size_t>(len));
    for (int32_t i = -half; i <= half; ++i)
        h[size_t(i + half)] = core.Window(i, len) * ResamplerCore::LowPass(i, lpf, fs);
    const int64_t frames = int64_t(x.size() / 2);
    double worst = 0;
    for (int64_t m = 0; m < frames / factor; m += 13) {
        for (int ch = 0; ch < 2; ++ch) {
            double want = 0;
            for (int32_t i = -half; i <= half; ++i) {
                const int64_t at = factor * m - i;
                if (at >= 0 && at < frames)
                    want += h[size_t(i + half)] * x[size_t(at * 2 + ch)];
            }
            worst = std::max(worst, std::fabs(y[size_t(m * 2 + ch)] - want));
        }
    }
    // Full-scale noise: the FFT's rounding stays far below 24-bit audio.
    EXPECT_LT(worst, 1e-11) << in << "->" << out;
  }
}

// The FFT filter runs split into polyphase parts at the lower rate; as one
// transform over the whole filter at the higher rate it gives the same
// audio within rounding, for every way the split is made: stuffed input
// (down-sampling with osf 2 or 3), decimated output (up-sampling with osf
// 1, 2 or 3; down-sampling by a whole factor). Split, channels go through
// one complex transform two at a time, an odd last one with a silent
// partner (and on AVX2 the up-sampling polyphase stage is walked), the
// whole transform runs one real transform per channel.
TEST(SampleRateConverter, SplitTransformsGiveTheAudioOfOneWholeTransform)
{
    const struct {
        int32_t in, out;
        uint16_t channels;
        int32_t scale = 0;  // transforms this many times the smallest (0: the pair's own)
        uint32_t frames = 12000;
    } cases[] = {
        {48000, 44100, 2}, {44100, 32000, 1}, {96000, 44100, 3}, {88200, 44100, 2}, {176400, 44100, 1},
        {44100, 48000, 2}, {8000, 44100, 1},  {22050, 44100, 2}, {44100, 96000, 3}, {44100, 32000, 2},
        {8000, 44100, 2},  {352800, 176400, 2},
        // More channels than a pair: stuffed, whole-factor and up-sampling.
        {48000, 44100, 6}, {88200, 44100, 3}, {352800, 176400, 6}, {176400, 44100, 5}, {44100, 48000, 6},
        {22050, 44100, 5}, {8000, 44100, 3},
        // Other block sizes than the pairs' own, over several blocks.
        {48000, 44100, 2, 1, 60000}, {96000, 44100, 1, 4, 150000}, {352800, 176400, 2, 1, 150000},
        {352800, 176400, 2, 2, 450000}, {176400, 44100, 1, 1}, {44100, 48000, 2, 1, 90000}, {22050, 44100, 2, 4, 90000}, {8000, 44100, 1, 4},
        {96000, 44100, 3, 1, 60000}, {44100, 48000, 5, 1, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " x" << c.channels << " scale " << c.scale);
        const WaveFormatDesc f = Format(c.channels, uint32_t(c.in), 64, true);
        const std::vector<uint8_t> in = Noise(f, c.frames, 11);
        std::vector<double> y[2];
        for (int whole = 0; whole < 2; ++whole) {
            SampleRateConverter src;
            ASSERT_TRUE(src.Setup(f, c.out));
            if (!whole && c.scale) {
                ASSERT_TRUE(src.core.Setup(c.in, c.out, c.channels, true, c.scale));
                EXPECT_EQ(src.core.transformScale, c.scale);
            }
            if (whole) {
                ASSERT_TRUE(src.core.Setup(c.in, c.out, c.channels, false));
                EXPECT_EQ(src.core.transformPhases, 1);
            }
            y[whole] = Doubles(Convert(src, f, in, {5000, 3}));
        }
        ASSERT_EQ(y[0].size(), y[1].size());
        ASSERT_FALSE(y[0].empty());
        double worst = 0, peak = 0;
        for (size_t i = 0; i < y[0].size(); ++i) {
            worst = std::max(worst, std::fabs(y[0][i] - y[1][i]));
            peak = std::max(peak, std::fabs(y[1][i]));
        }
        EXPECT_GT(peak, 0.5);
        EXPECT_LT(worst, 1e-12) << c.in << "->" << c.out << " x" << c.channels;
    }
}

// A design is made once per rate pair and process: a second converter of
// the same pair takes it from the cache (and gives the same audio), other
// pairs get their own.
TEST(SampleRateConverter, ConvertersOfOneRatePairShareOneDesign)
{
    const WaveFormatDesc f = Format(2, 22050, 16);
    const std::vector<uint8_t> in = Noise(f, 20000, 4);
    SampleRateConverter first;
    const uint64_t before = ResamplerCore::DesignsMade();
    ASSERT_TRUE(first.Setup(f, 32000));
    const std::vector<uint8_t> a = Convert(first, f, in, {});
    EXPECT_EQ(ResamplerCore::DesignsMade(), before + 1) << "a pair no other test uses";
    SampleRateConverter second;
    ASSERT_TRUE(second.Setup(Format(1, 22050, 24), 32000)) << "the channel count and layout do not matter";
    ASSERT_TRUE(second.Setup(f, 32000));
    EXPECT_EQ(ResamplerCore::DesignsMade(), before + 1);
    EXPECT_EQ(second.core.SharedTables(), first.core.SharedTables());
    EXPECT_TRUE(Convert(second, f, in, {333, 5000}) == a);
    SampleRateConverter other;
    ASSERT_TRUE(other.Setup(Format(2, 32000, 16), 22050));
    EXPECT_NE(other.core.SharedTables(), first.core.SharedTables());
}

// An impulse comes out centred exactly where its time maps to, also at the
// very first frame: the filters' delay is skipped, not delivered.
TEST(SampleRateConverter, FirstOutputFrameLinesUpWithTheFirstInputFrame)
{
    const struct {
        int32_t in, out;
        uint32_t at;  // input frame of the impulse, mapping to a whole output frame
    } cases[] = {
        {48000, 44100, 0},    {48000, 44100, 1600}, {96000, 44100, 3200},  {44100, 48000, 0},
        {44100, 48000, 1470}, {8000, 44100, 160},   {44100, 32000, 1323}, {192000, 44100, 6400},
        {44100, 192000, 0},   {88200, 44100, 882},  {22050, 44100, 735},
    };
    for (const auto& c : cases) {
        const WaveFormatDesc f = Format(1, uint32_t(c.in), 64, true);
        std::vector<double> x(10000, 0.0);
        x[c.at] = 0.5;
        SampleRateConverter src;
        ASSERT_TRUE(src.Setup(f, c.out));
        const std::vector<double> y = Doubles(Convert(src, f, Bytes(x), {}));
        const size_t want = size_t(uint64_t(c.at) * uint64_t(c.out) / uint64_t(c.in));
        size_t peak = 0;
        for (size_t i = 1; i < y.size(); ++i)
            if (std::fabs(y[i]) > std::fabs(y[peak]))
                peak = i;
        EXPECT_EQ(peak, want) << c.in << "->" << c.out << " at " << c.at;
        if (want > 0 && want + 1 < y.size()) {
            EXPECT_NEAR(y[want - 1], y[want + 1], 1e-9) << "symmetric about the peak: " << c.in << "->" << c.out;
        }
    }
}

// A 16-bit input with an option text writes through the truncating channel
// formats; without one it rounds to the nearest step.
TEST(SampleRateConverter, OptionTextSelectsTheTruncatingChannelFormat)
{
    const WaveFormatDesc f = Format(2, 44100, 16);
    const std::vector<uint8_t> in = Noise(f, 5000, 3);
    SampleRateConverter plain, dithered;
    ASSERT_TRUE(plain.Setup(f, 48000));
    ASSERT_TRUE(dithered.Setup(f, 48000, L"-dither=1"));
    EXPECT_EQ(plain.view.code, PCMSampleView::kInt16);
    EXPECT_EQ(dithered.view.code, PCMSampleView::kInt16Channel);
    const std::vector<uint8_t> a = Convert(plain, f, in, {});
    const std::vector<uint8_t> b = Convert(dithered, f, in, {});
    ASSERT_EQ(a.size(), b.size());
    size_t lower = 0, higher = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        int16_t x, y;
        std::memcpy(&x, &a[i], 2);
        std::memcpy(&y, &b[i], 2);
        lower += y < x;
        higher += y > x;
    }
    EXPECT_GT(lower, a.size() / 8) << "truncation toward minus infinity lowers about half the samples";
    EXPECT_EQ(higher, 0u);
}

// Quality against sox's very-high-quality rate effect on the same input:
// tones in the pass band, tones beyond the output's band, and sweeps over
// the whole input band, analysed with numpy.
class SampleRateQuality : public ::testing::Test
{
protected:
    static TempDir* dir_;
    static void SetUpTestSuite() { dir_ = new TempDir; }
    static void TearDownTestSuite() { delete dir_; }

    static std::string Path(const std::string& name) { return dir_->Path() + "/" + name; }

    static void Write(const std::string& path, const std::vector<double>& x)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 8));
    }

    // Ours and sox's output of x as float64 files; false when either failed.
    static bool Resample(const std::vector<double>& x, int32_t in, int32_t out, const std::string& stem)
    {
        const WaveFormatDesc f = Format(1, uint32_t(in), 64, true);
        SampleRateConverter src;
        if (!src.Setup(f, out))
            return false;
        bool ok = false;
        const std::vector<uint8_t> y = Convert(src, f, Bytes(x), {4410, 100, 30000}, &ok);
        std::ofstream(Path(stem + ".ours"), std::ios::binary).write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        Write(Path(stem + ".in"), x);
        const std::string cmd = "sox -t f64 -r " + std::to_string(in) + " -c 1 '" + Path(stem + ".in") + "' -t f64 '" +
                                Path(stem + ".sox") + "' rate -v " + std::to_string(out);
        return ok && std::system(cmd.c_str()) == 0;
    }

    // The analysis script's key=value lines.
    static std::map<std::string, double> Analyse(const std::string& args)
    {
        std::map<std::string, double> values;
        const std::string cmd = "/usr/bin/python3 '" CZ_SOURCE_DIR "/decode/resample/tests/resample_quality.py' " + args;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p)
            return values;
        char line[256];
        while (std::fgets(line, sizeof line, p)) {
            const char* eq = std::strchr(line, '=');
            if (eq)
                values[std::string(static_cast<const char*>(line), eq)] = std::atof(eq + 1);
        }
        EXPECT_EQ(::pclose(p), 0) << cmd;
        return values;
    }

    // amp sin(2 pi f t), faded in and out over 50 ms.
    static std::vector<double> Tone(int32_t rate, double freq, double seconds, double amp)
    {
        const size_t n = size_t(seconds * rate), r = size_t(0.05 * rate);
        std::vector<double> x(n);
        for (size_t i = 0; i < n; ++i) {
            const double fade = i < r ? 0.5 - 0.5 * std::cos(M_PI * double(i) / double(r))
                                : i >= n - r ? 0.5 - 0.5 * std::cos(M_PI * double(n - 1 - i) / double(r)) : 1.0;
            x[i] = amp * fade * std::sin(2 * M_PI * freq * double(i) / rate);
        }
        return x;
    }

    // A linear sweep from 0 to the Nyquist frequency, faded as above.
    static std::vector<double> Sweep(int32_t rate, double seconds, double amp)
    {
        std::vector<double> x = Tone(rate, 0, seconds, 1.0);
        const size_t n = x.size(), r = size_t(0.05 * rate);
        const double top = rate / 2.0;
        for (size_t i = 0; i < n; ++i) {
            const double t = double(i) / rate;
            const double fade = i < r ? 0.5 - 0.5 * std::cos(M_PI * double(i) / double(r))
                                : i >= n - r ? 0.5 - 0.5 * std::cos(M_PI * double(n - 1 - i) / double(r)) : 1.0;
            x[i] = amp * fade * std::sin(2 * M_PI * (top / seconds) * t * t / 2);
        }
        return x;
    }
};

TempDir* SampleRateQuality::dir_ = nullptr;

TEST_F(SampleRateQuality, TonesPassFlatAndBeyondTheBandVanishAsWithSox)
{
    const struct {
        int32_t in, out;
        double freq;
    } cases[] = {
        {48000, 44100, 1000}, {48000, 44100, 19845}, {48000, 44100, 23000},
        {44100, 48000, 19845}, {96000, 44100, 24000},
    };
    for (const auto& c : cases) {
        const std::string stem = std::to_string(c.in) + "-" + std::to_string(c.out) + "-" + std::to_string(int(c.freq));
        ASSERT_TRUE(Resample(Tone(c.in, c.freq, 0.7, 0.5), c.in, c.out, stem)) << stem;
        const std::string args = "tone " + std::to_string(c.out) + " " + std::to_string(c.freq) + " 0.5 ";
        auto ours = Analyse(args + "'" + Path(stem + ".ours") + "'");
        auto sox = Analyse(args + "'" + Path(stem + ".sox") + "'");
        ASSERT_EQ(ours.count("gain_db"), 1u) << stem;
        ASSERT_EQ(sox.count("gain_db"), 1u) << stem;
        std::printf("%s Hz: ours gain %.9f dB, residual %.1f dB; sox gain %.9f dB, residual %.1f dB\n", stem.c_str(),
                    ours["gain_db"], ours["residual_db"], sox["gain_db"], sox["residual_db"]);
        if (c.freq < c.out / 2.0) {
            // In the pass band: level within a millionth of a dB, and no
            // distortion or images above the 170 dB design.
            EXPECT_NEAR(ours["gain_db"], 0.0, 1e-5) << stem;
            EXPECT_LT(std::fabs(ours["gain_db"]), std::fabs(sox["gain_db"]) + 1e-6) << stem;
            EXPECT_LT(ours["residual_db"], -170.0) << stem;
        } else {
            // Beyond the output's band: at least as deep as sox (sox's
            // multi-stage filters cancel some tones to exact silence; there
            // 200 dB down counts as deep).
            EXPECT_LT(ours["gain_db"], -190.0) << stem;
            EXPECT_LE(ours["gain_db"], std::max(sox["gain_db"], -200.0)) << stem;
        }
    }
}

TEST_F(SampleRateQuality, SweepsLeaveNothingBeyondTheBandAsWithSox)
{
    const struct {
        int32_t in, out;
    } cases[] = {{96000, 44100}, {44100, 32000}, {44100, 48000}, {8000, 44100}};
    for (const auto& c : cases) {
        const std::string stem = "sweep-" + std::to_string(c.in) + "-" + std::to_string(c.out);
        const double seconds = 3.0;
        ASSERT_TRUE(Resample(Sweep(c.in, seconds, 0.5), c.in, c.out, stem)) << stem;
        // Frames within 0.15 s of a band edge are left out: the ringing of the
        // sharp filters reaches that far.
        const std::string args = "sweep " + std::to_string(c.in) + " " + std::to_string(c.out) + " 3 0.5 0.05 0.15 ";
        auto ours = Analyse(args + "'" + Path(stem + ".ours") + "'");
        auto sox = Analyse(args + "'" + Path(stem + ".sox") + "'");
        ASSERT_EQ(ours.count("stopband_db"), 1u) << stem;
        std::printf("%s: ours pass band %.6f dB, stop band %.1f dB; sox pass band %.6f dB, stop band %.1f dB\n",
                    stem.c_str(), ours["passband_db"], ours["stopband_db"], sox["passband_db"], sox["stopband_db"]);
        EXPECT_LT(ours["passband_db"], 0.02) << stem;
        EXPECT_LT(ours["stopband_db"], -190.0) << stem;
        EXPECT_LE(ours["stopband_db"], sox["stopband_db"] + 3.0) << stem;
    }
}

} // namespace
