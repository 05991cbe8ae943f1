// The channel-layout table, the 64 mixing presets and the mixer, and the
// reorder, split and merge utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "decode/pcm/ChannelMixer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The square root of one half. The weights are written out as numbers here, so a changed weight in
// the mixer's presets shows up as a failing test.
constexpr double h = 0.7071067811865476;
constexpr double g = 0.44 * 1.4142135623730951;  // left or right into mono

WaveFormatDesc Fmt(uint16_t tag, uint16_t channels, uint16_t bits)
{
    // Value-initialised, so nBlockAlign, nAvgBytesPerSec and cbSize stay 0; frame sizes that the
    // tests expect, such as 12 bytes for 16-bit 5.1, do not come from this function.
    tWAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = 48000;
    f.wBitsPerSample = bits;
    return WaveFormatDesc(&f);
}

// Cuts each wide character to a char, which is enough for the plain ASCII names compared here. The
// loop dereferences s.p at once, so a lookup of an unknown name has to give an empty string, not a
// null pointer.
std::string Narrow(const XStr& s)
{
    std::string out;
    for (const wchar_t* p = s.p; *p; ++p)
        out += char(*p);
    return out;
}

// Copies the used bytes, not the capacity, as 16-bit samples. Because it is a copy, a result stays
// valid after the next Mix call has replaced m.output.
std::vector<int16_t> Samples16(const PCMBuffer& b)
{
    std::vector<int16_t> v(b.used / 2);
    std::memcpy(v.data(), b.data, v.size() * 2);
    return v;
}

// One input's share in an output channel. source is a 1-based input channel number, which leaves 0
// free as the end mark in the mixer's own lists.
struct Term { uint32_t source; double weight; };

// Lists the terms of one output channel of the selected preset; channel is 1-based, so 0 would
// index before the array. Reading stops at the first term with source 0, so anything stored behind
// a gap would not be seen.
std::vector<Term> TermsOf(const ChannelMixer& m, uint32_t channel)
{
    std::vector<Term> terms;
    for (const MixerTerm& t : m.current.terms[channel - 1]) {
        if (!t.source)
            break;
        terms.push_back({t.source, t.weight});
    }
    return terms;
}

} // namespace

TEST(ChannelLayout, TableNamesAndSpeakers)
{
    // channel is indexed by speaker number minus 1 and holds the layout's 1-based channel for that
    // speaker, or 0 if the layout lacks it. In "2.1" the fourth entry is 3: the sub-woofer
    // (speaker 4) is the third channel.
    struct Row { int n; const char* name; uint32_t channel[8]; };
    const Row table[] = {
        {1, "Mono", {0, 0, 1, 0, 0, 0, 0, 0}},
        {2, "Stereo", {1, 2, 0, 0, 0, 0, 0, 0}},
        {3, "2.1", {1, 2, 0, 3, 0, 0, 0, 0}},
        {4, "Quadraphonic", {1, 2, 0, 0, 3, 4, 0, 0}},
        {5, "Surround", {1, 2, 3, 0, 4, 5, 0, 0}},
        {6, "5.1 Surround", {1, 2, 3, 4, 5, 6, 0, 0}},
        {7, "7 Channel", {1, 2, 3, 4, 5, 6, 7, 0}},
        {8, "7.1 Theater", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Row& r : table) {
        EXPECT_EQ(Narrow(ChannelLayoutName(r.n)), r.name);
        for (int s = 1; s <= 8; ++s) {
            EXPECT_EQ(LayoutChannel(r.n, s), r.channel[s - 1]) << r.n << "/" << s;
            EXPECT_EQ(LayoutHasSpeaker(r.n, s), r.channel[s - 1] != 0) << r.n << "/" << s;
        }
    }
    const char* speakers[] = {"Left", "Right", "Center", "Sub-woofer", "Back Left", "Back Right", "Side Left", "Side Right"};
    for (int s = 1; s <= 8; ++s)
        EXPECT_EQ(Narrow(SpeakerName(s)), speakers[s - 1]);
    // Both neighbours of the valid range 1 to 8 and a negative number. LayoutHasSpeaker is tried
    // with the bad value as the layout and then as the speaker.
    for (int bad : {0, 9, -1}) {
        EXPECT_EQ(Narrow(ChannelLayoutName(bad)), "");
        EXPECT_EQ(Narrow(SpeakerName(bad)), "");
        EXPECT_FALSE(LayoutHasSpeaker(bad, 1));
        EXPECT_FALSE(LayoutHasSpeaker(2, bad));
    }
}

TEST(ChannelMixer, PresetsGiveTheMatrixTable)
{
    // channels holds one term list per output channel. The lists are compared entry by entry, so
    // the order of the terms counts as well as their weights.
    struct Pair { uint32_t in, out; std::vector<std::vector<Term>> channels; };
    const Pair table[] = {
        {1, 2, {{{1, 1.0}}, {{1, 1.0}}}},
        {2, 1, {{{1, g}, {2, g}}}},
        {2, 3, {{{1, 1.0}}, {{2, 1.0}}, {{1, 0.5}, {2, 0.5}}}},
        {2, 6, {{{1, 1.0}}, {{2, 1.0}}, {{1, 0.5}, {2, 0.5}}, {{1, 0.5}, {2, 0.5}}, {{1, h}}, {{2, h}}}},
        // 5.0: three inputs per output, so the back channels come in positive.
        {5, 2, {{{1, h}, {3, 0.44}, {4, 0.44}}, {{2, h}, {3, 0.44}, {5, 0.44}}}},
        // 5.1: four, so they stay negative.
        {6, 2, {{{1, h}, {3, 0.44}, {4, 0.44}, {5, -0.44}}, {{2, h}, {3, 0.44}, {4, 0.44}, {6, -0.44}}}},
        {6, 1, {{{1, g}, {2, g}, {3, 0.44}, {4, 0.44}, {5, -0.44}, {6, -0.44}}}},
        {8, 6, {{{1, h}, {7, 0.44}}, {{2, h}, {8, 0.44}}, {{3, 1.0}}, {{4, 1.0}}, {{5, h}, {7, 0.44}}, {{6, h}, {8, 0.44}}}},
        {6, 8, {{{1, 1.0}}, {{2, 1.0}}, {{3, 1.0}}, {{4, 1.0}}, {{5, 1.0}}, {{6, 1.0}}, {{1, h}}, {{2, h}}}},
    };
    // One mixer serves every pair, so terms left over from an earlier, longer preset would show up
    // as a wrong list size.
    ChannelMixer m;
    for (const Pair& p : table) {
        m.SelectPreset(p.in, p.out);
        ASSERT_EQ(m.current.inputCount, p.in);
        ASSERT_EQ(m.current.outputCount, p.out);
        for (uint32_t j = 1; j <= p.out; ++j) {
            std::vector<Term> got = TermsOf(m, j);
            const std::vector<Term>& want = p.channels[j - 1];
            // Has to stop the test on a mismatch, because the loop below indexes got by the size
            // of want.
            ASSERT_EQ(got.size(), want.size()) << p.in << "->" << p.out << " channel " << j;
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].source, want[i].source) << p.in << "->" << p.out << " channel " << j;
                EXPECT_DOUBLE_EQ(got[i].weight, want[i].weight) << p.in << "->" << p.out << " channel " << j;
            }
        }
    }

    // Every pair: each preset sits at its index, and every output channel of
    // a differing pair is fed (a mono input fully) from channels that exist.
    for (uint32_t in = 1; in <= 8; ++in) {
        for (uint32_t out = 1; out <= 8; ++out) {
            // Presets lie row by row, eight outputs to each input count: 6 to 2 is at 5 * 8 + 1 =
            // 41.
            const MixerPreset& p = m.presets[(in - 1) * 8 + (out - 1)];
            EXPECT_EQ(p.inputCount, in);
            EXPECT_EQ(p.outputCount, out);
            if (in == out)
                continue;
            m.SelectPreset(in, out);
            for (uint32_t j = 1; j <= out; ++j) {
                std::vector<Term> terms = TermsOf(m, j);
                ASSERT_FALSE(terms.empty()) << in << "->" << out << " channel " << j;
                for (const Term& t : terms) {
                    EXPECT_GE(t.source, 1u);
                    EXPECT_LE(t.source, in);
                }
                // With the range check above, the single term must be input 1, and at exactly 1.0:
                // mono is copied to every output without loss of level.
                if (in == 1) {
                    ASSERT_EQ(terms.size(), 1u);
                    EXPECT_EQ(terms[0].weight, 1.0);
                }
            }
        }
    }
    // The loop ended with 8 to 7 selected. Counts of 0 show that a pair out of range clears the
    // selection instead of keeping the old one.
    m.SelectPreset(9, 2);
    EXPECT_EQ(m.current.inputCount, 0u);
    EXPECT_EQ(m.current.outputCount, 0u);
}

TEST(ChannelMixer, EqualCountsPassTheBlockOn)
{
    Bytes audio = {1, 2, 3, 4, 5, 6, 7, 8};
    PCMBuffer in(audio.data(), 8, Fmt(kWaveFormatALaw, 2, 8), true);
    ChannelMixer m;
    EXPECT_TRUE(m.Prepare(in, 2));  // any kind of samples when nothing is mixed
    // The last argument allows the output to share the input's memory. Here it must do so, and the
    // call below with false must then give up that shared memory for a block of its own.
    ASSERT_TRUE(m.Mix(in, 2, true));
    EXPECT_EQ(m.output.data, audio.data());
    EXPECT_EQ(m.output.used, 8u);
    ASSERT_TRUE(m.Mix(in, 2, false));
    EXPECT_NE(m.output.data, audio.data());
    EXPECT_EQ(Bytes(m.output.data, m.output.data + 8), audio);
}

TEST(ChannelMixer, MixesSixteenBitAudio)
{
    ChannelMixer m;
    // Mono to 5.1: every channel at full level.
    std::vector<int16_t> mono = {1000, -2000, 32767, -32768};
    PCMBuffer in(mono.data(), 8, Fmt(kWaveFormatPCM, 1, 16), true);
    // Prepare is not a required step: the later mixes in this test call Mix directly with a new
    // pair of channel counts.
    ASSERT_TRUE(m.Prepare(in, 6));
    ASSERT_TRUE(m.Mix(in, 6, true));
    EXPECT_NE(m.output.data, in.data);  // an up-mix needs room of its own
    EXPECT_EQ(m.output->nChannels, 6);
    EXPECT_EQ(m.output->nBlockAlign, 12);
    std::vector<int16_t> six = Samples16(m.output);
    ASSERT_EQ(six.size(), 24u);
    // Each mono frame becomes six equal samples, so output sample i comes from frame i / 6. The
    // full-scale values must come through unchanged in both directions.
    for (size_t i = 0; i < six.size(); ++i)
        EXPECT_EQ(six[i], mono[i / 6]) << i;

    // Stereo to mono: 0.6223 per side, in-phase full scale clips.
    std::vector<int16_t> stereo = {10000, 0, 32767, 32767, -32768, -32768, 1000, 1000};
    PCMBuffer st(stereo.data(), 16, Fmt(kWaveFormatPCM, 2, 16), true);
    ASSERT_TRUE(m.Mix(st, 1, false));
    // Both sides add up to a weight of about 1.2445. 10000 on one side gives 6222.54, rounded to
    // 6223; 32767 on both gives about 40779, clamped to 32767; 1000 on both gives 1244.51, rounded
    // to 1245.
    EXPECT_EQ(Samples16(m.output), (std::vector<int16_t>{6223, 32767, -32768, 1245}));
    // An option text reaches the output's view: the channel-format path
    // shifts instead of rounding.
    ASSERT_TRUE(m.Mix(st, 1, false, L"-dither=1"));
    // The same 1244.51 as above, now cut down to 1244. This frame was chosen for its fraction
    // above one half, where rounding and shifting differ.
    EXPECT_EQ(Samples16(m.output)[3], 1244);
    // Back to the first pair: the matrix is selected again.
    ASSERT_TRUE(m.Mix(in, 6, false));
    EXPECT_EQ(Samples16(m.output), six);

    // An empty block gives an empty block.
    PCMBuffer empty(0, Fmt(kWaveFormatPCM, 2, 16), false);
    ASSERT_TRUE(m.Mix(empty, 1, false));
    // The mix before left 48 bytes in the output, so 0 also shows that the old length is not kept.
    EXPECT_EQ(m.output.used, 0u);
}

TEST(ChannelMixer, DownMixInPlaceMatchesACopyingMix)
{
    // 5.1 float: the down-mix with attach writes into the input's memory.
    const WaveFormatDesc f = Fmt(kWaveFormatIEEEFloat, 6, 32);
    // A fixed seed keeps the input the same from run to run.
    std::mt19937 rng(51);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> audio(6 * 100);
    for (float& x : audio)
        x = u(rng);
    // The first frame gets known values so that its two outputs can be worked out by hand below.
    audio[0] = 0.1f, audio[1] = 0.2f, audio[2] = 0.3f, audio[3] = 0.4f, audio[4] = 0.5f, audio[5] = 0.6f;
    const std::vector<float> original = audio;

    ChannelMixer copying;
    PCMBuffer in(audio.data(), uint32_t(audio.size() * 4), f, true);
    // The copying mix has to run first, because the in-place mix below overwrites the samples that
    // both start from.
    ASSERT_TRUE(copying.Mix(in, 2, false));
    EXPECT_NE(copying.output.data, in.data);
    EXPECT_EQ(audio, original);
    std::vector<float> want(200);
    std::memcpy(want.data(), copying.output.data, 800);
    // About 0.0707 + 0.132 + 0.176 - 0.22 = 0.1587; the right side gives 0.1854. The tolerance
    // covers the rounding to float.
    EXPECT_NEAR(want[0], h * 0.1 + 0.44 * 0.3 + 0.44 * 0.4 - 0.44 * 0.5, 1e-6);
    EXPECT_NEAR(want[1], h * 0.2 + 0.44 * 0.3 + 0.44 * 0.4 - 0.44 * 0.6, 1e-6);

    ChannelMixer inPlace;
    ASSERT_TRUE(inPlace.Mix(in, 2, true));
    EXPECT_EQ(inPlace.output.data, reinterpret_cast<uint8_t*>(audio.data()));
    EXPECT_EQ(inPlace.output.used, 800u);
    EXPECT_EQ(inPlace.output->nChannels, 2);
    // Compared exactly. Frame i is written to samples 2i and 2i + 1 and read from 6i to 6i + 5, so
    // a forward pass overwrites only frames already read, provided that frame 0, which overlaps
    // itself, is read before it is written.
    EXPECT_EQ(std::vector<float>(audio.begin(), audio.begin() + 200), want);
}

TEST(ChannelMixer, RefusesWhatItCannotMix)
{
    ChannelMixer m;
    // Room for four frames of nine 16-bit channels, 72 bytes; the other buffers here attach to its
    // first 16 bytes.
    std::vector<uint8_t> audio(9 * 2 * 4);
    PCMBuffer nine(audio.data(), uint32_t(audio.size()), Fmt(kWaveFormatPCM, 9, 16), true);
    EXPECT_FALSE(m.Prepare(nine, 2));
    EXPECT_FALSE(m.Mix(nine, 2, false));
    PCMBuffer stereo(audio.data(), 16, Fmt(kWaveFormatPCM, 2, 16), true);
    EXPECT_FALSE(m.Mix(stereo, 9, false));
    EXPECT_FALSE(m.Mix(stereo, 0, false));
    // A-law is refused only because the channel counts differ; with equal counts the same kind of
    // block is passed on.
    PCMBuffer alaw(audio.data(), 16, Fmt(kWaveFormatALaw, 2, 8), true);
    EXPECT_FALSE(m.Prepare(alaw, 1));
    EXPECT_FALSE(m.Mix(alaw, 1, false));
    PCMBuffer none(audio.data(), 16, Fmt(kWaveFormatPCM, 0, 16), true);
    EXPECT_FALSE(m.Mix(none, 2, false));
}

TEST(ChannelUtilities, ReorderSplitAndMerge)
{
    std::vector<int16_t> st = {1, 2, 3, 4, 5, 6};
    PCMBuffer in(st.data(), 12, Fmt(kWaveFormatPCM, 2, 16), true);
    PCMBuffer out;
    // The list names 1-based input channels, one entry per channel of the block.
    ASSERT_TRUE(ReorderChannels(out, {2, 1}, in, false));
    EXPECT_EQ(Samples16(out), (std::vector<int16_t>{2, 1, 4, 3, 6, 5}));
    EXPECT_EQ(st, (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
    // Must come before the in-place swap, which changes the samples in st for good.
    ASSERT_TRUE(ReorderChannels(out, {1, 2}, in, true));  // identity: the input itself
    EXPECT_EQ(out.data, in.data);
    ASSERT_TRUE(ReorderChannels(out, {2, 1}, in, true));  // in place
    EXPECT_EQ(st, (std::vector<int16_t>{2, 1, 4, 3, 6, 5}));
    // First a channel number that a stereo block does not have, then a list shorter than the
    // channel count.
    EXPECT_FALSE(ReorderChannels(out, {3, 1}, in, false));
    EXPECT_FALSE(ReorderChannels(out, {2}, in, false));
    std::vector<uint8_t> wide(9 * 2);
    PCMBuffer nine(wide.data(), 18, Fmt(kWaveFormatPCM, 9, 16), true);
    EXPECT_FALSE(ReorderChannels(out, {}, nine, false));

    // Split a 3-channel 24-bit block and merge it back.
    Bytes audio(3 * 3 * 50);
    std::mt19937 rng(3);
    for (auto& b : audio)
        b = uint8_t(rng());
    PCMBuffer three(audio.data(), uint32_t(audio.size()), Fmt(kWaveFormatPCM, 3, 24), true);
    PCMBufferList list;
    ASSERT_TRUE(SplitChannels(three, list));
    ASSERT_EQ(list.Count(), 3u);
    ASSERT_EQ(list.views.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(list[c]->nChannels, 1);
        EXPECT_EQ(list[c]->wBitsPerSample, 24);
        EXPECT_EQ(list[c].UsedFrames(), 50u);
        // Frame 7 of channel c is sample 7 * 3 + c of the interleaved block, so 22 for c = 1. The
        // second view starts at that sample and therefore reads index 0.
        EXPECT_EQ(list.views[c].ReadInt32(7), PCMSampleView(three, 7 * 3 + int64_t(c)).ReadInt32(0));
    }
    PCMBuffer merged;
    ASSERT_TRUE(MergeChannels(merged, list));
    EXPECT_EQ(merged->nChannels, 3);
    // Random bytes compared one by one: splitting and merging must move samples without converting
    // them.
    EXPECT_EQ(Bytes(merged.data, merged.data + merged.used), audio);

    // One mono 24-bit frame is 3 bytes, so this channel has 49 frames against 50 in the others,
    // and the merge must refuse unequal lengths.
    list[1].used -= 3;  // one frame short
    EXPECT_FALSE(MergeChannels(merged, list));
    PCMBufferList empty;
    EXPECT_FALSE(MergeChannels(merged, empty));
}
