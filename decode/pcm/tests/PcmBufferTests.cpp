// PCM buffers (owned and attached), the FIFO that cuts blocks into pieces,
// the most-recent-audio window and the sample views of every layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "decode/pcm/PCMBuffer.h"
#include "decode/pcm/PCMSampleView.h"

namespace {

using Bytes = std::vector<uint8_t>;

WaveFormatDesc Fmt(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t rate = 44100)
{
    tWAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return WaveFormatDesc(&f);
}

Bytes Ramp(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

Bytes Contents(const PCMBuffer& b)
{
    return b.data ? Bytes(b.data, b.data + b.used) : Bytes();
}

const WaveFormatDesc kStereo16 = Fmt(kWaveFormatPCM, 2, 16);  // 4-byte frames

} // namespace

TEST(PCMBuffer, SilenceByteFollowsTheSampleWidth)
{
    for (uint16_t bits : {8, 16, 24, 32}) {
        PCMBuffer b(10, Fmt(kWaveFormatPCM, 2, bits), true);
        ASSERT_EQ(b.capacity, 10u * 2 * (bits / 8)) << bits;
        EXPECT_EQ(b.used, 0u);
        EXPECT_FALSE(b.attached);
        const uint8_t want = bits == 8 ? 0x80 : 0x00;
        for (uint32_t i = 0; i < b.capacity; ++i)
            ASSERT_EQ(b.data[i], want) << bits << " at " << i;
    }
}

TEST(PCMBuffer, AttachedMemoryIsUsedInPlaceUntilItIsTooSmall)
{
    Bytes outside = Ramp(1000);
    PCMBuffer b(outside.data(), 1000, kStereo16, true);
    EXPECT_TRUE(b.attached);
    EXPECT_EQ(b.data, outside.data());
    EXPECT_EQ(b.capacity, 1000u);
    EXPECT_EQ(b.used, 1000u);

    // Appending is for owned buffers only.
    const Bytes frame = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_FALSE(b.AppendFrames(frame.data(), 1));
    EXPECT_EQ(b.data, outside.data());
    EXPECT_EQ(b.used, 1000u);

    // A write that fits goes into the outside memory.
    ASSERT_TRUE(b.WriteFrames(frame.data(), 1, 0, 2));
    EXPECT_EQ(b.data, outside.data());
    EXPECT_EQ(outside[8], 0xA1);

    // Past the end: the buffer becomes owned with the old content kept.
    const Bytes before = outside;
    ASSERT_TRUE(b.WriteFrames(frame.data(), 1, 0, 250));
    EXPECT_FALSE(b.attached);
    EXPECT_NE(b.data, outside.data());
    EXPECT_EQ(b.capacity, 1004u);
    EXPECT_EQ(b.used, 1004u);
    EXPECT_EQ(Bytes(b.data, b.data + 1000), before);
    EXPECT_EQ(Bytes(b.data + 1000, b.data + 1004), frame);
    EXPECT_EQ(outside, before);  // the outside memory is left alone from now on
}

TEST(PCMBuffer, OwnedWritesGrowAndNeverCutWhatIsHeld)
{
    PCMBuffer b;
    b.SetFormatAndResize(0, kStereo16, false, false);
    const Bytes a = Ramp(40), c = Ramp(8, 200);
    ASSERT_TRUE(b.AppendFrames(a.data(), 10));
    ASSERT_TRUE(b.WriteFrames(a.data(), 2, 8, b.UsedFrames()));  // frames 8 and 9 of a
    EXPECT_EQ(b.used, 48u);
    EXPECT_EQ(Bytes(b.data + 40, b.data + 48), Bytes(a.begin() + 32, a.end()));

    // Overwriting the start keeps the rest (the room is never shrunk).
    ASSERT_TRUE(b.WriteFrames(c.data(), 2, 0, 0));
    EXPECT_EQ(b.used, 48u);
    EXPECT_GE(b.capacity, 48u);
    EXPECT_EQ(Bytes(b.data, b.data + 8), c);
    EXPECT_EQ(Bytes(b.data + 8, b.data + 40), Bytes(a.begin() + 8, a.end()));

    // The source may be the buffer itself, also when it has to grow.
    ASSERT_TRUE(b.WriteFrames(b.data, 12, 0, 12));
    EXPECT_EQ(b.used, 96u);
    EXPECT_EQ(Bytes(b.data + 48, b.data + 96), Bytes(b.data, b.data + 48));

    // Out-of-range offsets and null pointers change nothing.
    const Bytes held = Contents(b);
    EXPECT_FALSE(b.WriteFrames(c.data(), 1, 0, b.CapacityFrames() + 1));
    EXPECT_FALSE(b.WriteFrames(nullptr, 1, 0, 0));
    EXPECT_EQ(Contents(b), held);

    Bytes out(16, 0xEE);
    EXPECT_FALSE(b.ReadFrames(out.data(), 2, 0, b.CapacityFrames() - 1));
    EXPECT_EQ(out, Bytes(16, 0xEE));
    ASSERT_TRUE(b.ReadFrames(out.data(), 2, 1, 3));
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 12), Bytes(b.data + 12, b.data + 20));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 0xEE));
}

TEST(PCMBuffer, CopiesResizesAndSizesTooLargeForThirtyTwoBits)
{
    const Bytes src = Ramp(64);
    PCMBuffer a(src.data(), 64, kStereo16, false);
    EXPECT_NE(a.data, src.data());
    EXPECT_EQ(Contents(a), src);
    EXPECT_EQ(a->nChannels, 2);

    // Copying a buffer onto itself reads from the block it replaces.
    ASSERT_TRUE(a.CopyFrom(a));
    EXPECT_EQ(Contents(a), src);

    PCMBuffer view(a, true);
    EXPECT_TRUE(view.attached);
    EXPECT_EQ(view.data, a.data);
    // Keeping content while leaving attachment copies the used bytes.
    ASSERT_TRUE(view.Resize(100, false, true));
    EXPECT_FALSE(view.attached);
    EXPECT_NE(view.data, a.data);
    EXPECT_EQ(view.used, 64u);
    EXPECT_EQ(Contents(view), src);
    // Shrinking with keep never leaves used beyond the room.
    ASSERT_TRUE(view.Resize(10, false, true));
    EXPECT_EQ(view.capacity, 10u);
    EXPECT_EQ(view.used, 10u);
    ASSERT_TRUE(view.Resize(20, true, false));
    EXPECT_EQ(view.used, 0u);
    EXPECT_EQ(Bytes(view.data, view.data + 20), Bytes(20, 0));

    // The tail never exceeds what is used.
    a.tail = 100;
    ASSERT_TRUE(a.SetData(src.data(), 16, kStereo16, false, true));
    EXPECT_EQ(a.tail, 16u);

    // Frames whose bytes exceed 32 bits are refused like a failed allocation.
    PCMBuffer huge(0, Fmt(kWaveFormatPCM, 8, 32), false);
    EXPECT_FALSE(huge.ResizeFrames(0x40000000u, false, false));
    EXPECT_EQ(huge.data, nullptr);
    EXPECT_EQ(huge.capacity, 0u);
    PCMBuffer big(0, Fmt(kWaveFormatPCM, 8, 32), false);
    EXPECT_FALSE(big.WriteFrames(src.data(), 0x08000000u, 0, 0));
    EXPECT_EQ(big.used, 0u);

    a.Clear();
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a->nChannels, 0);
    EXPECT_EQ(a->nBlockAlign, 1);
}

TEST(PCMFifo, CutsBlocksOfAnySizeIntoFixedPieces)
{
    std::mt19937 rng(120);
    Bytes all;
    Bytes taken;
    PCMFifo fifo;
    for (int round = 0; round < 200; ++round) {
        Bytes block(rng() % 50 * 4);
        for (auto& x : block)
            x = uint8_t(rng());
        PCMBuffer b(block.data(), uint32_t(block.size()), kStereo16, true);
        // The tail stays out of the queue.
        b.tail = block.empty() ? 0 : 4;
        ASSERT_TRUE(fifo.Append(b, round % 3 == 0));
        all.insert(all.end(), block.begin(), block.end() - b.tail);
        // A borrowing queue must own its bytes before the block goes away.
        ASSERT_TRUE(fifo.Compact(0));
        std::fill(block.begin(), block.end(), 0xDD);
        while (fifo.held >= 64) {
            PCMBuffer& piece = fifo.TakeFrames(16);
            ASSERT_EQ(piece.used, 64u);
            ASSERT_TRUE(piece.attached);
            EXPECT_EQ(piece->nChannels, 2);
            taken.insert(taken.end(), piece.data, piece.data + piece.used);
        }
    }
    PCMBuffer& rest = fifo.Take(0xFFFFFFFF);
    taken.insert(taken.end(), rest.data, rest.data + rest.used);
    EXPECT_EQ(fifo.held, 0u);
    EXPECT_EQ(taken, all);
}

TEST(PCMFifo, BorrowingTakingAndUnreading)
{
    Bytes caller = Ramp(40);
    PCMFifo fifo;
    {
        PCMBuffer b(caller.data(), 40, kStereo16, true);
        ASSERT_TRUE(fifo.Append(b, true));
    }
    EXPECT_TRUE(fifo.borrowed);
    EXPECT_EQ(fifo.data, caller.data());
    EXPECT_EQ(fifo.held, 40u);

    PCMBuffer& first = fifo.Take(8);
    EXPECT_EQ(first.data, caller.data());
    EXPECT_EQ(Contents(first), Bytes(caller.begin(), caller.begin() + 8));

    // Compact(0) makes the queue its own; the caller's memory can go.
    ASSERT_TRUE(fifo.Compact(0));
    EXPECT_FALSE(fifo.borrowed);
    const Bytes want(caller.begin() + 8, caller.end());
    caller.assign(caller.size(), 0xDD);
    caller.clear();
    caller.shrink_to_fit();
    EXPECT_EQ(fifo.held, 32u);

    // Whole frames only, then more than is held: exactly what is held.
    PCMFifo odd;
    Bytes ten = Ramp(10);
    PCMBuffer tb(ten.data(), 10, kStereo16, true);
    ASSERT_TRUE(odd.Append(tb, false));
    EXPECT_EQ(odd.TakeFrames(-1).used, 8u);
    EXPECT_EQ(odd.Take(1000).used, 2u);
    EXPECT_EQ(odd.held, 0u);
    EXPECT_EQ(odd.Take(1000).used, 0u);

    // Unread moves back only over what was taken.
    PCMBuffer& piece = fifo.TakeFrames(2);
    EXPECT_EQ(Contents(piece), Bytes(want.begin(), want.begin() + 8));
    EXPECT_EQ(fifo.UnreadFrames(3), 0u);
    EXPECT_EQ(fifo.held, 24u);
    EXPECT_EQ(fifo.UnreadFrames(1), 4u);
    EXPECT_EQ(fifo.held, 28u);
    EXPECT_EQ(Contents(fifo.Take(4)), Bytes(want.begin() + 4, want.begin() + 8));

    // A piece taken from the queue can go back into it.
    PCMBuffer& again = fifo.Take(8);
    const Bytes againBytes = Contents(again);
    ASSERT_TRUE(fifo.Append(again, false));
    PCMBuffer& everything = fifo.Take(0xFFFFFFFF);
    Bytes expect(want.begin() + 16, want.end());
    expect.insert(expect.end(), againBytes.begin(), againBytes.end());
    EXPECT_EQ(Contents(everything), expect);

    // A buffer without a sample width leaves the queue's format alone.
    PCMBuffer formatless;
    ASSERT_TRUE(fifo.Append(formatless, false));
    EXPECT_EQ(fifo->nChannels, 2);
    fifo.Reset();
    EXPECT_EQ(fifo.held, 0u);
}

TEST(PCMWindow, KeepsTheMostRecentAudio)
{
    PCMWindow w;
    // 10 ms of 8000 Hz 16-bit mono: 80 frames, 160 bytes.
    ASSERT_TRUE(w.SetDuration(10, Fmt(kWaveFormatPCM, 1, 16, 8000)));
    EXPECT_EQ(w.Size(), 160u);
    const Bytes a = Ramp(100), b = Ramp(100, 100), c = Ramp(250, 7);
    w.Push(a.data(), 100);
    EXPECT_EQ(Contents(w.View()), a);
    w.Push(b.data(), 100);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    PCMBuffer v = w.View();
    EXPECT_TRUE(v.attached);
    EXPECT_EQ(v->nSamplesPerSec, 8000u);
    EXPECT_EQ(Contents(v), Bytes(both.end() - 160, both.end()));
    w.Push(c.data(), 250);
    EXPECT_EQ(Contents(w.View()), Bytes(c.end() - 160, c.end()));
}

TEST(PCMSampleView, CodesFromFormatsAndOptions)
{
    struct Case { uint16_t tag; uint32_t bits; const wchar_t* options; int32_t code; };
    const Case cases[] = {
        {1, 16, nullptr, 0}, {1, 16, L"", 0}, {1, 16, L"-dither=1", 6}, {1, 24, nullptr, 1},
        {1, 24, L"-x=1", 7}, {1, 8, L"-dither=1", 2}, {1, 32, L"-dither=1", 3}, {3, 32, nullptr, 4},
        {3, 64, nullptr, 5}, {3, 24, nullptr, 8}, {3, 16, nullptr, 8}, {1, 12, nullptr, 8},
        {1, 64, nullptr, 8}, {6, 8, nullptr, 2},  // every tag but float counts as integer
    };
    for (const Case& c : cases) {
        PCMSampleView v(nullptr, c.tag, c.bits, 2, c.options);
        EXPECT_EQ(v.code, c.code) << c.tag << "/" << c.bits;
        EXPECT_EQ(v.channelFormats.size(), c.code == 6 || c.code == 7 ? 2u : 0u);
    }

    // An extensible float format counts by its sub-format.
    tWAVEFORMATEXTENSIBLE x{};
    x.Format.wFormatTag = kWaveFormatExtensible;
    x.Format.nChannels = 2;
    x.Format.nSamplesPerSec = 48000;
    x.Format.wBitsPerSample = 32;
    x.Format.cbSize = kExtensibleExtraSize;
    x.SubFormat = KnownSubFormat(kWaveFormatIEEEFloat);
    EXPECT_EQ(PCMSampleView(nullptr, WaveFormatDesc(&x.Format)).code, 4);

    PCMSampleView d(nullptr, kWaveFormatPCM, 24, 3, L"-quiet -dither=7");
    ASSERT_EQ(d.channelFormats.size(), 3u);
    EXPECT_EQ(d.channelFormats[2].bits, 24u);
    EXPECT_EQ(d.channelFormats[2].dither, 7u);

    // A view that cannot handle its layout neither reads nor writes.
    Bytes mem(12, 0x5A);
    PCMSampleView bad(mem.data(), kWaveFormatIEEEFloat, 24, 2);
    bad.PutSample(0, 0.5);
    EXPECT_EQ(mem, Bytes(12, 0x5A));
    EXPECT_EQ(bad.ReadInt32(0), 0);
    EXPECT_EQ(bad.ReadDouble(1), 0.0);
}

TEST(PCMSampleView, PutSampleRoundsAndClampsPerLayout)
{
    struct Case { int32_t code; double value; Bytes want; };
    const Case cases[] = {
        {0, 1.0, {0xFF, 0x7F}}, {0, -1.0, {0x00, 0x80}}, {0, 0.0, {0, 0}}, {0, 2.5, {0xFF, 0x7F}},
        {0, -0.5 / 32768, {0xFF, 0xFF}}, {0, NAN, {0, 0}},
        {1, 1.0, {0xFF, 0xFF, 0x7F}}, {1, -1.0, {0x00, 0x00, 0x80}}, {1, -1.0 / 8388608, {0xFF, 0xFF, 0xFF}},
        {2, 0.25, {0xA0}}, {2, 1.0, {0xFF}}, {2, -1.0, {0x00}}, {2, -3.0, {0x00}}, {2, 0.0, {0x80}},
        {3, 1.0, {0xFF, 0xFF, 0xFF, 0x7F}}, {3, -1.0, {0, 0, 0, 0x80}}, {3, 0.5, {0, 0, 0, 0x40}},
        {4, 0.5, {0, 0, 0, 0x3F}}, {5, -2.0, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
    };
    for (const Case& c : cases) {
        Bytes mem(16, 0xEE);
        PCMSampleView v(mem.data(), c.code == 4 || c.code == 5 ? kWaveFormatIEEEFloat : kWaveFormatPCM,
                        Bytes{16, 24, 8, 32, 32, 64}[c.code], 2);
        ASSERT_EQ(v.code, c.code);
        const size_t n = c.want.size();
        v.PutSample(1, c.value);  // the second sample: n bytes in
        EXPECT_EQ(Bytes(mem.begin() + n, mem.begin() + 2 * n), c.want) << c.code << " " << c.value;
        EXPECT_EQ(Bytes(mem.begin(), mem.begin() + n), Bytes(n, 0xEE)) << c.code;
        EXPECT_EQ(Bytes(mem.begin() + 2 * n, mem.end()), Bytes(16 - 2 * n, 0xEE)) << c.code;
    }

    // Just below a 16-bit step: code 6 truncates by its shift, code 0 rounds.
    const double value = (1000 - 0.25) / 32768.0;
    int16_t s0 = 0, s6 = 0;
    PCMSampleView(&s0, kWaveFormatPCM, 16, 1).PutSample(0, value);
    PCMSampleView v6(&s6, kWaveFormatPCM, 16, 1, L"-dither=1");
    v6.PutSample(0, value);
    EXPECT_EQ(s0, 1000);
    EXPECT_EQ(s6, 999);
    EXPECT_EQ(v6.current, &v6.channelFormats[0]);
    uint8_t s7[3] = {};
    PCMSampleView(s7, kWaveFormatPCM, 24, 1, L"-dither=1").PutSample(0, -0.1 / 8388608);
    EXPECT_EQ(s7[0], 0xFF);  // -1 after the shift, where code 1 gives 0
    EXPECT_EQ(s7[2], 0xFF);
}

// The run forms give what the sample-by-sample calls give, byte for byte
// and value for value, in every layout (the fast ones and the others).
TEST(PCMSampleView, RunsMatchSampleBySample)
{
    // With the halves of the 24-bit step and infinities, enough values for
    // the 24-bit vector path and its tail.
    const double values[] = {0.0, 1.0, -1.0, 2.5, -3.0, 0.5 / 32768, -0.5 / 32768, (1000 - 0.25) / 32768.0,
                             0.123456789, -0.987654321, NAN, 1e-9, 0.5 / 8388608, -0.5 / 8388608, 2.5 / 8388608,
                             -2.5 / 8388608, 8388607.5 / 8388608, INFINITY, -INFINITY};
    const int64_t n = int64_t(std::size(values));
    struct Layout { uint16_t tag; uint32_t bits; const wchar_t* options; };
    const Layout layouts[] = {
        {kWaveFormatPCM, 16, nullptr}, {kWaveFormatPCM, 24, nullptr}, {kWaveFormatPCM, 8, nullptr},
        {kWaveFormatPCM, 32, nullptr}, {kWaveFormatIEEEFloat, 32, nullptr}, {kWaveFormatIEEEFloat, 64, nullptr},
        {kWaveFormatPCM, 16, L"-dither=1"},
    };
    for (const Layout& l : layouts) {
        const size_t bytes = size_t(l.bits / 8) * size_t(n + 2);
        Bytes one(bytes, 0xEE), run(bytes, 0xEE);
        PCMSampleView a(one.data(), l.tag, l.bits, 2, l.options), b(run.data(), l.tag, l.bits, 2, l.options);
        for (int64_t i = 0; i < n; ++i)
            a.PutSample(1 + i, values[i]);
        b.PutSamples(1, n, values);
        EXPECT_EQ(one, run) << l.tag << "/" << l.bits;

        // Reading back every pattern that was written, and the untouched ends.
        std::vector<double> got(size_t(n + 2), -7.0);
        b.ReadDoubles(0, n + 2, got.data());
        for (int64_t i = 0; i < n + 2; ++i) {
            const double want = a.ReadDouble(i);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got[size_t(i)])) << l.tag << "/" << l.bits << " #" << i;
            else
                EXPECT_EQ(got[size_t(i)], want) << l.tag << "/" << l.bits << " #" << i;
        }
    }
}

TEST(PCMSampleView, ReadingRules)
{
    const int16_t i16[] = {-32768, 16384};
    const uint8_t i24[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF};
    const uint8_t u8[] = {0x00, 0xC0};
    const int32_t i32[] = {std::numeric_limits<int32_t>::min(), 0x40000000};
    const float f32[] = {2.0f, -0.25f};
    const double f64[] = {-3.0, 0.5};
    struct Case { const void* data; int32_t code; int32_t want32[2]; double wantDouble[2]; };
    const Case cases[] = {
        {i16, 0, {std::numeric_limits<int32_t>::min(), 0x40000000}, {-1.0, 0.5}},
        {i24, 1, {std::numeric_limits<int32_t>::min(), -256}, {-1.0, -1.0 / 8388608}},
        {u8, 2, {std::numeric_limits<int32_t>::min(), 0x40000000}, {-1.0, 0.5}},
        {i32, 3, {std::numeric_limits<int32_t>::min(), 0x40000000}, {-1.0, 0.5}},
        {f32, 4, {std::numeric_limits<int32_t>::max(), -0x20000000}, {2.0, -0.25}},
        {f64, 5, {std::numeric_limits<int32_t>::min(), 0x40000000}, {-3.0, 0.5}},
    };
    const uint32_t bits[] = {16, 24, 8, 32, 32, 64};
    for (const Case& c : cases) {
        PCMSampleView v(const_cast<void*>(c.data), c.code >= 4 ? kWaveFormatIEEEFloat : kWaveFormatPCM,
                        bits[c.code], 2);
        ASSERT_EQ(v.code, c.code);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(v.ReadInt32(i), c.want32[i]) << c.code << "/" << i;
            EXPECT_EQ(v.ReadDouble(i), c.wantDouble[i]) << c.code << "/" << i;
        }
    }

    // Integer layouts survive a read as double and a write back.
    std::mt19937 rng(5);
    for (int32_t code : {0, 1, 2, 3}) {
        Bytes mem(3 * 64), back(mem.size());
        for (auto& x : mem)
            x = uint8_t(rng());
        PCMSampleView in(mem.data(), kWaveFormatPCM, bits[code], 1), out(back.data(), kWaveFormatPCM, bits[code], 1);
        const int n = int(mem.size() / PCMSampleView::SampleBytes(code));
        for (int i = 0; i < n; ++i)
            out.PutSample(i, in.ReadDouble(i));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n * PCMSampleView::SampleBytes(code)),
                  Bytes(mem.begin(), mem.begin() + n * PCMSampleView::SampleBytes(code)))
            << code;
    }

    // Seek: the sample's address and the room in whole frames.
    PCMBuffer b(10, Fmt(kWaveFormatPCM, 3, 16), true);
    b.capacity -= 2;  // part of a frame at the end does not count
    PCMSampleView v(b, 0);
    EXPECT_EQ(v.SeekFrames(b, 2), 54u);
    EXPECT_EQ(v.data, b.data + 12);
}
