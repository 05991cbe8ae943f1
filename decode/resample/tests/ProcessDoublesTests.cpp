// A stream handed to the converter as doubles, copied or written in place,
// gives the audio of the same stream handed over as blocks of its layout,
// for any split of any of them.
#include "decode/pcm/PCMSampleView.h"
#include "decode/resample/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(SampleRateConverter, DoublesGiveTheAudioOfTheirBlocks)
{
    struct Case {
        uint16_t channels;
        uint32_t in, out;
        uint16_t bits;
        bool isFloat;
        uint32_t frames;
    } const cases[] = {
        {2, 352800, 176400, 24, false, 70001},  // the DSD module's usual pair
        {1, 352800, 96000, 16, false, 30000},
        {3, 44100, 48000, 32, false, 20011},    // up-sampling
        {2, 705600, 192000, 32, true, 40000},
        {1, 88200, 44100, 64, true, 999},       // shorter than a chunk
        {2, 48000, 44100, 24, false, 0},        // nothing at all
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " " << c.bits << (c.isFloat ? " float" : ""));
        WaveFormatDesc f(c.channels, c.in, c.bits);
        if (c.isFloat)
            f.SetSampleKind(kWaveFormatIEEEFloat);
        const size_t samples = size_t(c.frames) * c.channels;
        // Noise as the layout holds it, and the doubles a reader gets back.
        std::vector<uint8_t> bytes(samples * (c.bits / 8));
        PCMSampleView view(bytes.data(), f.EffectiveFormatTag(), c.bits, c.channels);
        std::uniform_real_distribution<double> u(-1.1, 1.1);
        for (size_t i = 0; i < samples; ++i)
            view.PutSample(int64_t(i), u(rng));
        std::vector<double> doubles(samples);
        view.ReadDoubles(0, int64_t(samples), doubles.data());

        const uint32_t frameBytes = f->nBlockAlign;
        auto split = [&](uint32_t frames) {
            std::vector<uint32_t> blocks;
            for (uint32_t left = frames; left > 0;) {
                const uint32_t n = std::min<uint32_t>(left, std::vector<uint32_t>{0, 1, 7, 4096, 11025}[rng() % 5]);
                blocks.push_back(n);
                left -= n;
            }
            blocks.push_back(0);  // the end comes with an empty call
            return blocks;
        };
        SampleRateConverter byBlocks, byDoubles;
        ASSERT_TRUE(byBlocks.Setup(f, int32_t(c.out)));
        ASSERT_TRUE(byDoubles.Setup(f, int32_t(c.out)));
        std::vector<uint8_t> want, got;
        size_t at = 0;
        const std::vector<uint32_t> a = split(c.frames);
        for (size_t k = 0; k < a.size(); ++k) {
            PCMBuffer block(bytes.data() + at * frameBytes, a[k] * frameBytes, f, true);
            ASSERT_TRUE(byBlocks.Process(block, true, k + 1 == a.size()));
            want.insert(want.end(), byBlocks.output.data, byBlocks.output.data + byBlocks.output.used);
            at += a[k];
        }
        at = 0;
        const std::vector<uint32_t> b = split(c.frames);
        for (size_t k = 0; k < b.size(); ++k) {
            ASSERT_TRUE(byDoubles.ProcessDoubles(doubles.data() + at * c.channels, b[k], k + 1 == b.size()));
            got.insert(got.end(), byDoubles.output.data, byDoubles.output.data + byDoubles.output.used);
            at += b[k];
        }
        EXPECT_EQ(want.size(), uint64_t(c.frames) * c.out / c.in * frameBytes);
        EXPECT_TRUE(got == want) << got.size() << " against " << want.size() << " bytes";

        // Written where InputRoom says, in pieces of its room or less.
        SampleRateConverter inPlace;
        ASSERT_TRUE(inPlace.Setup(f, int32_t(c.out)));
        std::vector<uint8_t> placed;
        at = 0;
        for (bool done = false; !done;) {
            uint32_t room = 0;
            double* to = inPlace.InputRoom(room);
            ASSERT_NE(to, nullptr);
            ASSERT_GT(room, 0u);
            const uint32_t n = std::min<uint32_t>({room, uint32_t(rng() % 5000), uint32_t(c.frames - at)});
            std::copy(doubles.begin() + ptrdiff_t(at * c.channels), doubles.begin() + ptrdiff_t((at + n) * c.channels), to);
            at += n;
            done = at == c.frames && rng() % 2;
            ASSERT_TRUE(inPlace.CommitInput(n, done));
            placed.insert(placed.end(), inPlace.output.data, inPlace.output.data + inPlace.output.used);
        }
        EXPECT_TRUE(placed == want) << placed.size() << " against " << want.size() << " bytes";
        uint32_t room = 0;
        EXPECT_EQ(inPlace.InputRoom(room), nullptr);
        EXPECT_EQ(byDoubles.totalOutBytes, byBlocks.totalOutBytes);
        // The stream is over; a new Setup starts another.
        EXPECT_FALSE(byDoubles.ProcessDoubles(doubles.data(), 1, true));
    }
    // Equal rates set up no filters: nothing to hand doubles to.
    SampleRateConverter same;
    ASSERT_TRUE(same.Setup(WaveFormatDesc(2, 44100, 16), 44100));
    const double frame[2] = {0.5, -0.5};
    EXPECT_FALSE(same.ProcessDoubles(frame, 1, false));
}

} // namespace
