/*
 * Checks the path from raw samples to a finished fingerprint record. Each test that needs a record
 * creates a state, feeds it in one or more calls and then finishes it. A feed answers 1 while the
 * store can take more, 0 once it is full and -1 for input it refuses; a finish answers 0, or -1
 * when there is no record to give. The audio tests share one set of sox files made once for the
 * suite, while the others build their samples in memory. The last tests check the band table, the
 * correlation, the peak index and the byte layout on their own.
 */
#include "library/fingerprint/FingerPrint.h"

#include "library/tests/LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Ties the state to scope, so an ASSERT that returns early from a test still destroys it.
// unique_ptr does not call the deleter for a null state, so a failed create needs no special care.
struct StateDeleter {
    void operator()(FingerPrintState* s) const { FingerPrintDestroy(s); }
};
using State = std::unique_ptr<FingerPrintState, StateDeleter>;

// The record of mono samples fed in one call; -1 status as the worker marks failures.
int Compute(const std::vector<float>& samples, int32_t rate, int32_t duration, FingerPrint4InOne& out)
{
    // -2 and -3 keep a failed create or feed apart from the -1 of a finish without a record, so a
    // case expecting -1 cannot pass for the wrong reason.
    State s(FingerPrintCreate(rate, 1));
    if (!s)
        return -2;
    const int fed = FingerPrintFeed(s.get(), samples.data(), int32_t(samples.size()));
    // Only a negative answer is a failure: 0 means the store became full, which long test audio
    // does on purpose.
    if (fed < 0)
        return -3;
    return FingerPrintFinish(s.get(), duration, &out);
}

// Fraction of the 87 x 16 band codes that differ between two records.
double CodeDifference(const FingerPrint4InOne& a, const FingerPrint4InOne& b)
{
    int differ = 0;
    // Each byte packs four two-bit codes, so four bytes make the 16 bands of a frame. Codes are
    // compared one by one, not as bytes: 0xFF against 0xFC differs in one code of 1392, about
    // 0.0007.
    for (int i = 0; i < kFingerPrintFrames * 4; ++i)
        for (int shift = 0; shift < 8; shift += 2)
            differ += ((a.BandCodes[i] >> shift) & 3) != ((b.BandCodes[i] >> shift) & 3);
    return double(differ) / (kFingerPrintFrames * kFingerPrintBands);
}

// Music-like test audio from sox: a rising tone over pink noise, both
// swelling and fading, made at 96 kHz and converted to the rates under test, so each rate
// holds the same sound.
class FingerPrintAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new cztest::ScratchDir();
        const std::string master = *dir / "master.wav";
        const std::string noise = *dir / "noise.wav", tone = *dir / "tone.wav";
        // The && chain stops at the first command that fails and leaves ok false. -R makes sox
        // repeat the same noise on every run, so the limits in the tests meet the same audio each
        // time.
        ok = libtest::Run("sox -q -R -n -r 96000 -c 1 -b 24 '" + noise + "' synth 95 pinknoise gain -10") &&
             libtest::Run("sox -q -R -n -r 96000 -c 1 -b 24 '" + tone + "' synth 95 sine 150-900 gain -12") &&
             libtest::Run("sox -q -R -m '" + noise + "' '" + tone + "' '" + master + "' tremolo 0.3 70") &&
             libtest::Run("sox -q -R '" + master + "' -r 44100 '" + (*dir / "a44.wav") + "'") &&
             libtest::Run("sox -q -R '" + master + "' -r 48000 '" + (*dir / "a48.wav") + "'");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // Valid only between the suite's set up and tear down, as dir is null outside them.
    static std::vector<float> Samples(const char* name) { return libtest::ReadFloats("'" + (*dir / name) + "'"); }

    static cztest::ScratchDir* dir;
    static bool ok;
};

cztest::ScratchDir* FingerPrintAudio::dir = nullptr;
bool FingerPrintAudio::ok = false;

TEST_F(FingerPrintAudio, SameSoundAtTwoRatesGivesNearlyTheSameRecord)
{
    ASSERT_TRUE(ok) << "sox could not make the test audio";
    const std::vector<float> a = Samples("a44.wav"), b = Samples("a48.wav");
    // Guards against a truncated conversion: the frames need about 89 s, and 95 s were made.
    ASSERT_GT(a.size(), 44100u * 90);
    FingerPrint4InOne fa{}, fb{};
    ASSERT_EQ(Compute(a, 44100, 9500, fa), 0);
    ASSERT_EQ(Compute(b, 48000, 9500, fb), 0);
    EXPECT_EQ(int{fa.Status}, 0);
    // The braces make a copy. Duration sits at offset 2 of a packed record, and the macro takes
    // its arguments by reference, which cannot bind to such a field. The means below are copied to
    // locals for the same reason.
    EXPECT_EQ(int32_t{fa.Duration}, 9500);
    // 10% of 1392 codes lets at most 139 differ. The peaks below may differ in at most 7 of 87
    // frames.
    EXPECT_LT(CodeDifference(fa, fb), 0.10);
    int samePeaks = 0;
    for (int f = 0; f < kFingerPrintFrames; ++f)
        samePeaks += fa.PeakBands[f] == fb.PeakBands[f];
    EXPECT_GE(samePeaks, 80);
    const int32_t codeA = fa.MeanBandCode, codeB = fb.MeanBandCode;
    const int32_t peakA = fa.MeanPeakBand, peakB = fb.MeanPeakBand;
    EXPECT_NEAR(codeA, codeB, 60);
    EXPECT_NEAR(peakA, peakB, 100);
    // Not a constant record: the audio shows in it.
    EXPECT_GT(codeA, 0);
    EXPECT_LT(codeA, 3000);
    std::printf("codes differing: %.1f %%, peaks equal: %d of 87, mean codes %d / %d\n",
                100 * CodeDifference(fa, fb), samePeaks, codeA, codeB);
}

TEST_F(FingerPrintAudio, LeadingSilenceChangesNothingAndRunsRepeat)
{
    ASSERT_TRUE(ok);
    const std::vector<float> a = Samples("a44.wav");
    std::vector<float> padded(44100 * 3, 0.0f);
    padded.insert(padded.end(), a.begin(), a.end());
    FingerPrint4InOne plain{}, again{}, quiet{};
    ASSERT_EQ(Compute(a, 44100, 9500, plain), 0);
    ASSERT_EQ(Compute(a, 44100, 9500, again), 0);
    ASSERT_EQ(Compute(padded, 44100, 9500, quiet), 0);
    // Compares whole records byte for byte, so even one changed code or a mean off by one fails.
    EXPECT_EQ(std::memcmp(&plain, &again, sizeof plain), 0);
    EXPECT_EQ(std::memcmp(&plain, &quiet, sizeof plain), 0);

    // Fed in pieces of any size, the silence skipped piece by piece.
    State s(FingerPrintCreate(44100, 1));
    ASSERT_TRUE(s);
    size_t at = 0;
    int piece = 1;
    int last = 1;
    while (at < padded.size() && last == 1) {
        const size_t n = std::min(padded.size() - at, size_t(piece));
        last = FingerPrintFeed(s.get(), padded.data() + at, int32_t(n));
        at += n;
        // Pieces grow as 1, 10, 37, 118 and so on, so the cuts fall at uneven places. The first
        // nine end at sample 44253, inside the 132300 samples of silence; the tenth runs to 132823
        // and so holds both the end of the silence and the first audio.
        piece = piece * 3 + 7;
    }
    EXPECT_EQ(last, 0) << "95 s of audio fill the store, which holds the 89 s the frames analyse";
    FingerPrint4InOne pieces{};
    ASSERT_EQ(FingerPrintFinish(s.get(), 9500, &pieces), 0);
    EXPECT_EQ(std::memcmp(&plain, &pieces, sizeof plain), 0);
    // A second finish writes the same record, not one of twice-windowed samples.
    FingerPrint4InOne second{};
    ASSERT_EQ(FingerPrintFinish(s.get(), 9500, &second), 0);
    EXPECT_EQ(std::memcmp(&plain, &second, sizeof plain), 0);

    // Two states of the same rate fed by turns share nothing: each gives the
    // record of its samples alone.
    State one(FingerPrintCreate(44100, 1)), two(FingerPrintCreate(44100, 1));
    ASSERT_TRUE(one && two);
    // Half of the 95 s is 47.5 s, too little to fill the store, so both first feeds must answer 1.
    // The second state gets 3 s of silence within its first half, so the two stand at different
    // places in the audio when they alternate.
    const size_t half = a.size() / 2;
    ASSERT_EQ(FingerPrintFeed(one.get(), a.data(), int32_t(half)), 1);
    ASSERT_EQ(FingerPrintFeed(two.get(), padded.data(), int32_t(half)), 1);
    ASSERT_EQ(FingerPrintFeed(one.get(), a.data() + half, int32_t(a.size() - half)), 0);
    ASSERT_EQ(FingerPrintFeed(two.get(), padded.data() + half, int32_t(padded.size() - half)), 0);
    FingerPrint4InOne byTurnsOne{}, byTurnsTwo{};
    ASSERT_EQ(FingerPrintFinish(one.get(), 9500, &byTurnsOne), 0);
    ASSERT_EQ(FingerPrintFinish(two.get(), 9500, &byTurnsTwo), 0);
    EXPECT_EQ(std::memcmp(&plain, &byTurnsOne, sizeof plain), 0);
    EXPECT_EQ(std::memcmp(&plain, &byTurnsTwo, sizeof plain), 0);
}

TEST(FingerPrint, CasesWithoutARecord)
{
    std::vector<float> tone(8000 * 100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 150.0 * double(i) / 8000.0);
    const std::vector<float> silent(8000 * 30, 0.0f);
    const std::vector<float> nineSeconds(tone.begin(), tone.begin() + 8000 * 9);
    // Below the threshold (just under 2^-15) counts as silence.
    const std::vector<float> belowThreshold(8000 * 30, 3.0e-05f);
    // Each failing case breaks one condition. Durations are in hundredths of a second, so 999 is
    // just under 10 s and is refused despite 100 s of tone, while the nine seconds of tone are
    // refused although 30 s are claimed.
    struct Case {
        const char* what;
        const std::vector<float>* samples;
        int32_t duration;
        int result;
    } cases[] = {
        {"duration 999", &tone, 999, -1},
        {"duration 1000", &tone, 1000, 0},
        {"all silent", &silent, 3000, -1},
        {"below the silence threshold", &belowThreshold, 3000, -1},
        {"nine seconds", &nineSeconds, 3000, -1},
    };
    for (const Case& c : cases) {
        FingerPrint4InOne out;
        // A fill that no finish would leave by chance shows whether the record was written; a
        // zeroed one would look like the status 0 of a good record.
        std::memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(Compute(*c.samples, 8000, c.duration, out), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(int16_t{out.Status}, int16_t(0xABAB)) << c.what << ": the record stays untouched";
        }
    }

    // Creating a two-channel state works, but feeding it is refused. For a mono state a negative
    // count is an error, while a count of zero is a harmless feed that still answers 1.
    State stereo(FingerPrintCreate(44100, 2));
    ASSERT_TRUE(stereo);
    EXPECT_EQ(FingerPrintFeed(stereo.get(), tone.data(), 1000), -1);
    State mono(FingerPrintCreate(44100, 1));
    EXPECT_EQ(FingerPrintFeed(mono.get(), tone.data(), -4), -1);
    EXPECT_EQ(FingerPrintFeed(mono.get(), tone.data(), 0), 1);
    EXPECT_EQ(FingerPrintCreate(0, 1), nullptr);
    EXPECT_EQ(FingerPrintCreate(-44100, 1), nullptr);
}

TEST(FingerPrint, ShortToneAtTheCollectingRate)
{
    // A 150 Hz tone at 8 kHz (the resampler still runs, factor 1): the
    // frames with audio peak in the band of 146.48 to 151.37 Hz; silent
    // frames, past the audio or between two stretches of it, have every code
    // 3 and peak 0. A frame is 1.024 s.
    auto tone = [](size_t seconds) {
        std::vector<int16_t> t(8000 * seconds);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = int16_t(std::lround(16000 * std::sin(2 * M_PI * 150.0 * double(i) / 8000.0)));
        return t;
    };
    std::vector<int16_t> gap = tone(8);
    // Growing to 11 s appends zeros from 8 s on, so with the 9 s added below the whole is 20 s
    // long, like the first case.
    gap.resize(8000 * 11, 0);
    const std::vector<int16_t> after = tone(9);
    gap.insert(gap.end(), after.begin(), after.end());
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        // Frames that straddle an edge are left out, as they mix tone and silence. With a gap from
        // 8 to 11 s, frame 7 (7.168 to 8.192 s) and frame 10 (10.24 to 11.264 s) are mixed; 8 and
        // 9 lie wholly in the silence and 11 starts after it.
        std::vector<std::pair<int, int>> toneFrames, silentFrames;  // first and last
    } cases[] = {
        {"20 s of tone", tone(20), {{0, 17}}, {{21, kFingerPrintFrames - 1}}},
        {"8 s of tone, 3 s of silence, 9 s of tone", gap, {{0, 6}, {11, 18}}, {{8, 9}, {21, kFingerPrintFrames - 1}}},
    };
    for (const Case& c : cases) {
        State s(FingerPrintCreate(8000, 1));
        ASSERT_TRUE(s);
        // 20 s do not fill the store, so the feed answers 1 and the finish has to work with a
        // store that is partly empty.
        ASSERT_EQ(FingerPrintFeedInt16(s.get(), c.samples.data(), int32_t(c.samples.size())), 1) << c.what;
        FingerPrint4InOne fp{};
        ASSERT_EQ(FingerPrintFinish(s.get(), 2000, &fp), 0) << c.what;
        for (const auto& [first, last] : c.toneFrames)
            for (int f = first; f <= last; ++f)
                EXPECT_EQ(fp.PeakBands[f], 41) << c.what << ", frame " << f;
        for (const auto& [first, last] : c.silentFrames)
            for (int f = first; f <= last; ++f) {
                EXPECT_EQ(fp.PeakBands[f], 0) << c.what << ", frame " << f;
                // 0xFF is four codes of 3, so the four bytes cover all 16 bands of the frame.
                for (int j = 0; j < 4; ++j)
                    EXPECT_EQ(fp.BandCodes[f * 4 + j], 0xFF) << c.what << ", frame " << f;
            }
    }
}

TEST(FingerPrint, FullStoreTakesNoMore)
{
    std::vector<float> noise(8000 * 101);
    uint32_t x = 12345;
    for (float& v : noise) {
        // The unsigned product wraps modulo 2^32, which gives the same noise on every run. Read as
        // signed and divided by 2^32, the values lie between -0.5 and 0.5.
        x = x * 1664525u + 1013904223u;
        v = float(int32_t(x)) / 4294967296.0f;
    }
    State s(FingerPrintCreate(8000, 1));
    ASSERT_EQ(FingerPrintFeed(s.get(), noise.data(), int32_t(noise.size())), 0);
    FingerPrint4InOne first{};
    ASSERT_EQ(FingerPrintFinish(s.get(), 10000, &first), 0);
    // A feed after the finish must still answer 0 and leave the stored samples alone, or the
    // second record would differ from the first.
    EXPECT_EQ(FingerPrintFeed(s.get(), noise.data(), 1000), 0);
    FingerPrint4InOne after{};
    ASSERT_EQ(FingerPrintFinish(s.get(), 10000, &after), 0);
    EXPECT_EQ(std::memcmp(&first, &after, sizeof first), 0);
}

TEST(FingerPrint, AnalysisPieces)
{
    // The bands join without gap or overlap: each start plus its bins is the next start, as 107 +
    // 102 = 209, and the last ends at 3227 + 869 = 4096.
    const int32_t wantStart[17] = {0, 107, 209, 304, 408, 522, 646, 784, 937, 1107, 1298, 1514, 1761, 2045, 2375,
                                   2763, 3227};
    const int32_t wantBins[17] = {107, 102, 95, 104, 114, 124, 138, 153, 170, 191, 216, 247, 284, 330, 388, 464, 869};
    int32_t start[17] = {}, bins[17] = {};
    FingerPrintBandTable(start, bins);
    for (int b = 0; b < 17; ++b) {
        EXPECT_EQ(start[b], wantStart[b]) << "band " << b;
        EXPECT_EQ(bins[b], wantBins[b]) << "band " << b;
    }

    // Flat values have no variance, so the plain formula would divide zero by zero; the result
    // expected is 1. The falling ramp has r = -1 and also gives 1, as the sign is dropped.
    const float flat[5] = {2, 2, 2, 2, 2};
    const float ramp[5] = {1, 2, 3, 4, 5};
    const float falling[5] = {9, 7, 5, 3, 1};
    const float zigzag[6] = {0, 1, 0, 1, 0, 1};
    EXPECT_FLOAT_EQ(IndexCorrelation(flat, 5), 1.0f);
    EXPECT_NEAR(IndexCorrelation(ramp, 5), 1.0f, 1e-5);
    EXPECT_NEAR(IndexCorrelation(falling, 5), 1.0f, 1e-5);
    // r = 1.5 / sqrt(17.5 x 1.5) for the zigzag; the result is sqrt(|r|).
    EXPECT_NEAR(IndexCorrelation(zigzag, 6), std::sqrt(1.5 / std::sqrt(17.5 * 1.5)), 1e-5);

    // Pairs on either side of a step pin the edges: 15.0 and 15.63 Hz part index 0 from 1, 1176.0
    // and 1176.76 Hz part 62 from 63. Anything higher stays at 63, the last index.
    struct {
        float hz;
        int32_t index;
    } peaks[] = {{0.0f, 0}, {15.0f, 0}, {15.63f, 1}, {150.0f, 41}, {1176.0f, 62}, {1176.76f, 63}, {4000.0f, 63}};
    for (const auto& p : peaks)
        EXPECT_EQ(PeakIndexForFrequency(p.hz), p.index) << p.hz;
}

// Records are copied as raw bytes into files and upload bodies, so a moved field would break their
// readers. The layout has no padding: the four-byte Duration starts at 2, and the 87 x 4 = 348
// code bytes run from 14 to 362.
TEST(FingerPrint, RecordLayout)
{
    EXPECT_EQ(offsetof(FingerPrint4InOne, Status), 0u);
    EXPECT_EQ(offsetof(FingerPrint4InOne, Duration), 2u);
    EXPECT_EQ(offsetof(FingerPrint4InOne, MeanBandCode), 6u);
    EXPECT_EQ(offsetof(FingerPrint4InOne, MeanPeakBand), 10u);
    EXPECT_EQ(offsetof(FingerPrint4InOne, BandCodes), 14u);
    EXPECT_EQ(offsetof(FingerPrint4InOne, PeakBands), 362u);
}

} // namespace
