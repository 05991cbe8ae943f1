/*
 * Checks the conversion stages first singly, then joined in one pipeline. The helpers turn typed
 * samples into raw bytes, a PCMBuffer wraps those bytes together with a format, and the result is
 * unpacked again and compared with values worked out by hand. Pointer comparisons tell whether a
 * stage handed its input on or made a copy, so the byte vectors must outlive the buffers that
 * refer to them. The last test feeds one signal whole and in uneven blocks to show that the state
 * kept between blocks does not depend on the split.
 */
#include "decode/convert/WaveFormatConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "decode/convert/SampleFormat.h"

namespace {

// The block alignment is recalculated last, once channels, depth and kind are all set.
WaveFormatDesc Format(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t kind = kWaveFormatPCM)
{
    WaveFormatDesc f(channels, rate, bits);
    f.SetSampleKind(kind);
    f.RecalcBlockAlign();
    return f;
}

template <class T>
std::vector<uint8_t> Pack(const std::vector<T>& v)
{
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// A trailing partial sample is dropped by the division. Copying the bytes avoids reading the
// buffer through a pointer of another type or alignment.
template <class T>
std::vector<T> Unpack(const PCMBuffer& b)
{
    std::vector<T> v(b.used / sizeof(T));
    std::memcpy(v.data(), b.data, v.size() * sizeof(T));
    return v;
}

// Stores the low three bytes of each value, lowest first, and drops the top one: -0x180 is
// 0xFFFFFE80 and becomes 80 FE FF.
std::vector<uint8_t> Pack24(const std::vector<int32_t>& v)
{
    std::vector<uint8_t> b;
    for (int32_t x : v)
        for (int k = 0; k < 3; ++k)
            b.push_back(uint8_t(x >> (8 * k)));
    return b;
}

TEST(SampleFormat, NarrowsByShiftingAndClampsFloat)
{
    // 24-bit to 16-bit with attach: in place, -1 LSB stays -1 (toward minus
    // infinity), not 0.
    std::vector<uint8_t> bytes = Pack24({-1, 0x7FFFFF, -0x800000, 0x000180, -0x000180});
    PCMBuffer in(bytes.data(), uint32_t(bytes.size()), Format(1, 44100, 24), true);
    PCMBuffer out;
    ASSERT_TRUE(ConvertSampleFormat(out, in, 16, true, nullptr, false));
    EXPECT_EQ(out.data, bytes.data()) << "in place in the input's memory";
    EXPECT_EQ(out->wBitsPerSample, 16);
    EXPECT_EQ(out.used, 10u);
    // Each value is shifted right by 8: 0x7FFFFF gives 32767 and 0x180 gives 1. -0x180 is -1.5
    // steps of the 16-bit scale and goes down to -2, where rounding toward zero would give -1.
    EXPECT_EQ(Unpack<int16_t>(out), (std::vector<int16_t>{-1, 32767, -32768, 1, -2}));

    // Widening allocates; float 1.0 and -1.0 give the ends of the 32-bit range.
    const std::vector<int16_t> s16 = {-32768, -1, 0, 1, 32767};
    std::vector<uint8_t> b16 = Pack(s16);
    PCMBuffer in16(b16.data(), uint32_t(b16.size()), Format(1, 44100, 16), true);
    ASSERT_TRUE(ConvertSampleFormat(out, in16, 24, true, nullptr, false));
    // Five samples grow from 10 to 15 bytes, so the input's memory cannot hold the result even
    // though attach is set.
    EXPECT_NE(out.data, b16.data());
    EXPECT_EQ(out.used, 15u);
    std::vector<uint8_t> f32 = Pack(std::vector<float>{1.0f, -1.0f, 0.5f, 2.0f});
    PCMBuffer inF(f32.data(), uint32_t(f32.size()), Format(1, 44100, 32, kWaveFormatIEEEFloat), true);
    ASSERT_TRUE(ConvertSampleFormat(out, inF, 32, false, nullptr, false));
    EXPECT_EQ(out.EffectiveFormatTag(), kWaveFormatPCM);
    // 0.5 becomes half of 2^31, while 1.0 and 2.0 both end at the largest integer because 2^31
    // itself does not fit. The minimum is written as a subtraction since 2147483648 is no int
    // literal.
    EXPECT_EQ(Unpack<int32_t>(out), (std::vector<int32_t>{0x7FFFFFFF, -2147483647 - 1, 0x40000000, 0x7FFFFFFF}));
    ASSERT_TRUE(ConvertSampleFormat(out, in16, 64, false, nullptr, true));
    // The divisor is 32768 for both signs, so -32768 reaches -1.0 exactly and 32767 stays just
    // below 1.0.
    EXPECT_EQ(Unpack<double>(out), (std::vector<double>{-1.0, -1.0 / 32768, 0.0, 1.0 / 32768, 32767.0 / 32768}));
    // Without attach the narrowing must leave b16 alone, as in16 is used again below.
    ASSERT_TRUE(ConvertSampleFormat(out, in16, 8, false, nullptr, false));
    // 8-bit PCM is unsigned with silence at 128, so each value is shifted right by 8 and raised by
    // 128: -1 gives -1 + 128 = 127, and 1 gives 0 + 128 = 128.
    EXPECT_EQ(Unpack<uint8_t>(out), (std::vector<uint8_t>{0, 127, 128, 128, 255}));

    // The same form is handed on; invalid depths and other encodings are refused.
    ASSERT_TRUE(ConvertSampleFormat(out, in16, 16, true, nullptr, false));
    EXPECT_EQ(out.data, b16.data());
    EXPECT_FALSE(ConvertSampleFormat(out, in16, 12, false, nullptr, false));
    // The last argument asks for float, which exists at 64 bits above but not at 16.
    EXPECT_FALSE(ConvertSampleFormat(out, in16, 16, false, nullptr, true));
    PCMBuffer alaw(b16.data(), uint32_t(b16.size()), Format(1, 8000, 8, kWaveFormatALaw), true);
    EXPECT_FALSE(ConvertSampleFormat(out, alaw, 16, false, nullptr, false));
}

TEST(ACMDecoder, PassesPcmAndFloatAndRefusesOtherEncodings)
{
    std::vector<uint8_t> bytes(400, 0x11);
    // ok is the result expected from both calls; passes means that the output is the input's own
    // memory.
    const struct {
        uint16_t kind, bits;
        bool allowFloat, ok, passes;
    } cases[] = {
        {kWaveFormatPCM, 16, true, true, true},
        {kWaveFormatIEEEFloat, 32, true, true, true},
        {kWaveFormatIEEEFloat, 32, false, true, false},  // becomes 32-bit integers
        {kWaveFormatALaw, 8, true, false, false},
        {kWaveFormatMuLaw, 8, true, false, false},
        {kWaveFormatADPCM, 4, true, false, false},
    };
    for (const auto& c : cases) {
        clACMDecoder acm;
        PCMBuffer in(bytes.data(), uint32_t(bytes.size()), Format(2, 44100, c.bits, c.kind), true);
        EXPECT_EQ(acm.CreateNewConverter(in, c.allowFloat), c.ok) << c.kind;
        // Called even where CreateNewConverter refused, so a failed preparation must make the
        // conversion fail as well.
        EXPECT_EQ(acm.Convert(in, true, c.allowFloat), c.ok) << c.kind;
        if (c.ok && c.passes) {
            EXPECT_EQ(acm.output.data, bytes.data()) << c.kind;
        }
        if (c.ok && !c.passes) {
            EXPECT_EQ(acm.target.EffectiveFormatTag(), kWaveFormatPCM);
            EXPECT_EQ(acm.target->wBitsPerSample, 32) << "announces what it delivers";
            EXPECT_EQ(acm.output->wBitsPerSample, 32);
            // 32-bit float and 32-bit integer samples have the same size, so the byte count stays
            // at 400.
            EXPECT_EQ(acm.output.used, bytes.size());
        }
    }

    // Integer PCM to float gets the width of the float target.
    const std::vector<int16_t> s = {16384, -16384};
    std::vector<uint8_t> b16 = Pack(s);
    PCMBuffer in16(b16.data(), uint32_t(b16.size()), Format(1, 44100, 16), true);
    for (uint16_t width : {32, 64}) {
        clACMDecoder acm;
        const WaveFormatDesc to = Format(1, 44100, width, kWaveFormatIEEEFloat);
        ASSERT_TRUE(acm.PrepareToFloat(in16, to));
        EXPECT_TRUE(acm.active);
        ASSERT_TRUE(acm.ToFloat(in16, to, true));
        EXPECT_EQ(acm.output->wBitsPerSample, width);
        if (width == 64) {
            // 16384 / 32768 = 0.5, which both float widths hold exactly, so comparing for equality
            // is sound.
            EXPECT_EQ(Unpack<double>(acm.output), (std::vector<double>{0.5, -0.5}));
        } else {
            EXPECT_EQ(Unpack<float>(acm.output), (std::vector<float>{0.5f, -0.5f}));
        }
    }
    clACMDecoder acm;
    // This stage changes only the sample kind: differing rates are refused, so resampling has to
    // come before it.
    EXPECT_FALSE(acm.PrepareToFloat(Format(1, 44100, 16), Format(1, 48000, 32, kWaveFormatIEEEFloat)));
    EXPECT_FALSE(acm.PrepareToFloat(Format(1, 44100, 32, kWaveFormatIEEEFloat), Format(1, 44100, 16)));
    // An integer target leaves nothing to do. That counts as success, even with other channels and
    // depth, and active stays false to tell it from a prepared conversion.
    EXPECT_TRUE(acm.PrepareToFloat(Format(1, 44100, 16), Format(2, 44100, 24)));
    EXPECT_FALSE(acm.active);
}

TEST(WaveFormatConverter, OptionTextGoesToExactlyOneStage)
{
    using S = WaveFormatConverter::OptionStage;
    const WaveFormatDesc in24 = Format(2, 44100, 24);
    // The rows follow the order of the choice. 44100 to 48000 Hz at 16 bits is not demanding, so
    // the text goes to the sample stage, or to the mixer if the channel count changes too; 96000
    // Hz, flag 1, 24 bits, six channels or float each move it to the resampler. In the last row
    // the 24-bit target does not count, because the rates agree. An 8-bit input gets no text at
    // all.
    const struct {
        WaveFormatDesc in, to;
        const wchar_t* options;
        uint32_t flags;
        S stage;
    } cases[] = {
        {in24, Format(2, 48000, 16), L"-dither=1", 0, S::SampleFormat},
        {in24, Format(2, 96000, 16), L"-dither=1", 0, S::Resampler},
        {in24, Format(2, 48000, 16), L"-dither=1", 1, S::Resampler},
        {in24, Format(2, 48000, 24), L"-dither=1", 0, S::Resampler},
        {in24, Format(6, 48000, 16), L"-dither=1", 0, S::Resampler},
        {in24, Format(2, 48000, 32, kWaveFormatIEEEFloat), L"-dither=1", 0, S::Resampler},
        {in24, Format(1, 44100, 16), L"-dither=1", 0, S::Mixer},
        {in24, Format(1, 48000, 16), L"-dither=1", 0, S::Mixer},
        {in24, Format(2, 44100, 24), L"-dither=1", 0, S::None},
        {in24, Format(2, 48000, 16), L"", 0, S::None},
        {in24, Format(2, 48000, 16), nullptr, 1, S::None},
        {Format(2, 44100, 8), Format(2, 44100, 16), L"-dither=1", 0, S::None},
        {Format(2, 44100, 16), Format(2, 44100, 24), L"-dither=1", 0, S::SampleFormat},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(WaveFormatConverter::ChooseOptionStage(cases[i].in, cases[i].to, cases[i].options, cases[i].flags),
                  cases[i].stage)
            << "case " << i;

    // Set up with the text, the chosen stage's view writes through channel formats.
    WaveFormatConverter conv;
    ASSERT_TRUE(conv.Setup(in24, Format(2, 96000, 16), L"-dither=1"));
    EXPECT_EQ(conv.resampler.view.code, PCMSampleView::kInt16Channel);
    // The same converter is set up again. The text now belongs to the sample stage, so the
    // resampler's view must return to the plain 16-bit form instead of keeping the earlier choice.
    ASSERT_TRUE(conv.Setup(in24, Format(2, 48000, 16), L"-dither=1"));
    EXPECT_EQ(conv.resampler.view.code, PCMSampleView::kInt16);
}

TEST(WaveFormatConverter, SameFormatPassesAndSetupRefusesWhatNoStageCanDo)
{
    const WaveFormatDesc f = Format(2, 44100, 16);
    std::vector<uint8_t> bytes(4000, 0x22);
    PCMBuffer in(bytes.data(), uint32_t(bytes.size()), f, true);
    WaveFormatConverter conv;
    ASSERT_TRUE(conv.Setup(f, f));
    ASSERT_TRUE(conv.Convert(in, f, true, false));
    EXPECT_EQ(conv.output.data, bytes.data());
    // Without attach even an unchanged format must be copied, since the output may not refer to
    // the caller's memory.
    ASSERT_TRUE(conv.Convert(in, f, false, false));
    EXPECT_NE(conv.output.data, bytes.data());
    EXPECT_EQ(conv.output.used, bytes.size());

    EXPECT_FALSE(conv.Setup(Format(2, 44100, 12), f));
    EXPECT_FALSE(conv.Setup(f, Format(2, 44100, 24, kWaveFormatIEEEFloat)));
    EXPECT_FALSE(conv.Setup(Format(2, 8000, 8, kWaveFormatALaw), f));
    EXPECT_FALSE(conv.Setup(Format(9, 44100, 16), f));
    // Only the rates differ here, so the refusal comes from the resampler.
    EXPECT_FALSE(conv.Setup(Format(2, 48000, 16), Format(2, 40000, 16)));
    EXPECT_FALSE(conv.Setup(f, Format(2, 44100, 16, kWaveFormatALaw)));
}

// 5.1 at 96 kHz in 24 bits to stereo at 44.1 kHz in 16 bits and to float:
// every stage in one pipeline, the same for any split of the input.
TEST(WaveFormatConverter, OnePipelineForKindDepthChannelsAndRate)
{
    const WaveFormatDesc from = Format(6, 96000, 24);
    // Half a second at 96 kHz, which makes exactly 48000 x 44100 / 96000 = 22050 frames at the
    // target rate.
    const uint32_t frames = 48000;
    std::vector<int32_t> samples(size_t(frames) * 6, 0);
    // Only the first of the six channels carries a signal, a 1 kHz sine at a quarter of full
    // scale; the others stay zero, so anything on the right output would be leakage.
    for (uint32_t i = 0; i < frames; ++i)
        samples[size_t(i) * 6] = int32_t(std::lround(0.25 * 8388607 * std::sin(2 * M_PI * 1000.0 * i / 96000)));
    const std::vector<uint8_t> bytes = Pack24(samples);

    for (const WaveFormatDesc& to : {Format(2, 44100, 16), Format(2, 44100, 64, kWaveFormatIEEEFloat)}) {
        auto run = [&](const std::vector<uint32_t>& blocks) {
            // Each run gets its own converter, so no resampler history passes from one run to the
            // next.
            WaveFormatConverter conv;
            EXPECT_TRUE(conv.Setup(from, to));
            std::vector<uint8_t> copy = bytes;  // attach lets the stages write into it
            std::vector<uint8_t> out;
            size_t pos = 0;
            auto feed = [&](size_t n, bool end) {
                PCMBuffer b(copy.data() + pos, uint32_t(n), from, true);
                EXPECT_TRUE(conv.Convert(b, to, true, end));
                EXPECT_TRUE(FormatsEqual(conv.output, to));
                // The output holds just the latest block, so it is appended before the next
                // Convert replaces it.
                out.insert(out.end(), conv.output.data, conv.output.data + conv.output.used);
                pos += n;
            };
            // A frame is 6 x 3 = 18 bytes. The minimum keeps a block from running past the end of
            // the copy.
            for (uint32_t f : blocks)
                feed(std::min<size_t>(size_t(f) * 18, copy.size() - pos), false);
            // The rest goes in as the last block and flushes the resampler; with an empty list
            // this is the whole input in one call.
            feed(copy.size() - pos, true);
            return out;
        };
        const std::vector<uint8_t> whole = run({});
        // The sizes include a single frame and an empty block, and add up to 16781 frames, leaving
        // 31219 for the final one.
        const std::vector<uint8_t> split = run({1, 4000, 0, 777, 12000, 3});
        EXPECT_TRUE(whole == split) << to->wBitsPerSample;
        ASSERT_EQ(whole.size(), size_t(frames) * 44100 / 96000 * to->nBlockAlign);

        // Left gets h x the left input (0.25 x 0.7071 full scale), right nothing.
        const size_t n = whole.size() / to->nBlockAlign;
        double left = 0, right = 0;
        // Measures the middle half, frames 5512 to 16536, so that the resampler's start and end do
        // not disturb the level. That is 11025 frames, the n / 2 used as divisor below.
        for (size_t i = n / 4; i < 3 * n / 4; ++i) {
            double l, r;
            if (to->wBitsPerSample == 16) {
                int16_t s[2];
                std::memcpy(s, &whole[i * 4], 4);
                l = s[0] / 32768.0;
                r = s[1] / 32768.0;
            } else {
                double s[2];
                std::memcpy(s, &whole[i * 16], 16);
                l = s[0];
                r = s[1];
            }
            left += l * l;
            right += r * r;
        }
        // The RMS of a sine is its peak divided by the square root of 2: 0.25 x 0.7071 / 1.4142 =
        // 0.125. The tolerance is about three steps of the 16-bit scale.
        EXPECT_NEAR(std::sqrt(left / double(n / 2)), 0.25 * 0.7071067811865476 / std::sqrt(2.0), 1e-4);
        EXPECT_LT(std::sqrt(right / double(n / 2)), 1e-4);
    }

    // After ResetStages the converter prepares itself again on the next block.
    WaveFormatConverter conv;
    ASSERT_TRUE(conv.Setup(from, Format(2, 44100, 16)));
    conv.ResetStages();
    EXPECT_TRUE(conv.mixerNeedsInit);
    EXPECT_TRUE(conv.resamplerNeedsInit);
    std::vector<uint8_t> copy = bytes;
    PCMBuffer b(copy.data(), uint32_t(copy.size()), from, true);
    // No Setup comes between the reset and this call, so Convert has to prepare the stages from
    // the block's own format and the target.
    ASSERT_TRUE(conv.Convert(b, Format(2, 44100, 16), true, true));
    EXPECT_EQ(conv.output.used, size_t(frames) * 44100 / 96000 * 4);
}

} // namespace
