// Wave format records, the format descriptor's assignment rules and
// conversions, and the stored bytes of the audio information.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decode/format/WaveFormat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, lowest byte first, as RIFF data stores integers: Put(b, 0xFFFE, 2)
// pushes 0xFE, then 0xFF.
void Put(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A "fmt " chunk: tag, channels, rate, byte rate, block align, then what follows.
Bytes Chunk(uint16_t tag, uint16_t ch, uint32_t rate, uint32_t avg, uint16_t align)
{
    Bytes b;
    Put(b, tag, 2);
    Put(b, ch, 2);
    Put(b, rate, 4);
    Put(b, avg, 4);
    Put(b, align, 2);
    return b;
}

// Builds 40 bytes: the 14 of Chunk, 4 for depth and cbSize, then the 22 extensible bytes. cbSize
// is only written, not acted on, so a test that passes 24 must append the two further bytes
// itself. Byte rate and block align are 0 and left to the descriptor.
Bytes Extensible(uint16_t bits, uint16_t channels, uint32_t mask, uint16_t kind, uint16_t cbSize = 22)
{
    Bytes b = Chunk(0xFFFE, channels, 48000, 0, 0);
    Put(b, bits, 2);
    Put(b, cbSize, 2);
    Put(b, bits, 2);
    Put(b, mask, 4);
    // Only Data1 differs between these sub-formats, so replacing it in a known GUID also yields
    // kinds that KnownSubFormatKind does not recognise, such as 0x11.
    GUID g = KnownSubFormat(1);
    g.Data1 = kind;
    Put(b, g.Data1, 4);
    Put(b, g.Data2, 2);
    Put(b, g.Data3, 2);
    b.insert(b.end(), g.Data4, g.Data4 + 8);
    return b;
}

TEST(WaveFormat, AudioInfoStoredBytesArePinned)
{
    STSnAudioInfo info{};
    info.WFXEx.Format.wFormatTag = 0xFFFE;
    info.WFXEx.Format.nChannels = 6;
    info.WFXEx.Format.nSamplesPerSec = 96000;
    info.WFXEx.Format.nAvgBytesPerSec = 0x01020304;
    info.WFXEx.Format.nBlockAlign = 18;
    info.WFXEx.Format.wBitsPerSample = 24;
    info.WFXEx.Format.cbSize = 22;
    info.WFXEx.Samples.wValidBitsPerSample = 20;
    info.WFXEx.dwChannelMask = 0x3F;
    info.WFXEx.SubFormat = KnownSubFormat(3);
    // A negative value pins the sign handling as well: -2 is stored as FE FF FF FF.
    info.bps = -2;
    info.Lengthmsec = 0x0102030405060708;
    info.FileSize = 0x1122334455667788;
    info.Blank0 = 0;
    info.Blank1 = 7;

    // 68 bytes: 40 of wave format, 4 of bps, 8 each for length and file size, 4 for each blank.
    // Lengthmsec starts at offset 44 directly after bps, so the stored form has no alignment
    // padding.
    const Bytes want = {
        0xFE, 0xFF, 0x06, 0x00, 0x00, 0x77, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01, 0x12, 0x00, 0x18, 0x00,  //
        0x16, 0x00, 0x14, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,  //
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05,  //
        0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00,  //
        0x07, 0x00, 0x00, 0x00,
    };
    uint8_t got[STSnAudioInfo::kStoredSize];
    info.ToBytes(got);
    EXPECT_EQ(Bytes(got, got + sizeof got), want);

    // Comparing the bytes written back covers every stored field at once, so a field that
    // FromBytes drops shows up here.
    STSnAudioInfo back;
    ASSERT_TRUE(back.FromBytes(want.data(), want.size()));
    uint8_t again[STSnAudioInfo::kStoredSize];
    back.ToBytes(again);
    EXPECT_EQ(Bytes(again, again + sizeof again), want);
    EXPECT_EQ(back.Lengthmsec, info.Lengthmsec);
    EXPECT_EQ(back.WFXEx.Format.nSamplesPerSec, 96000u);
    // One byte short of 68 is refused, and the failed read also clears what the earlier one had
    // filled in.
    EXPECT_FALSE(back.FromBytes(want.data(), 67));
    EXPECT_EQ(back.Lengthmsec, 0);
}

TEST(WaveFormat, AssignmentRules)
{
    WaveFormatDesc def;
    EXPECT_EQ(def->wFormatTag, 0);
    // Block align and byte rate start at 1, not 0, so conversions on an empty descriptor have a
    // usable divisor: 5 bytes at 1 byte per second are 5000 ms.
    EXPECT_EQ(def->nBlockAlign, 1);
    EXPECT_EQ(def->nAvgBytesPerSec, 1u);
    EXPECT_EQ(def.BytesToMs(5), 5000);

    // Integer PCM: block align and byte rate follow from the format.
    Bytes c16 = Chunk(1, 2, 44100, 12345, 7);
    Put(c16, 16, 2);
    WaveFormatDesc pcm(c16.data(), uint32_t(c16.size()));
    // The chunk's own 7 and 12345 are replaced: 2 channels of 2 bytes make 4, and 44100 * 4 makes
    // 176400.
    EXPECT_EQ(pcm->nBlockAlign, 4);
    EXPECT_EQ(pcm->nAvgBytesPerSec, 176400u);
    EXPECT_EQ(pcm->wBitsPerSample, 16);

    // A 14-byte header has no depth field, so the depth comes from block align and channels: 4 * 8
    // / 2 = 16 and 3 * 8 / 1 = 24. Zero channels must not lead to a division by zero; 16 is
    // expected there.
    struct OldHeader {
        uint16_t channels, align, bits;
    } olds[] = {{2, 4, 16}, {0, 4, 16}, {1, 3, 24}};
    for (const OldHeader& o : olds) {
        Bytes c14 = Chunk(0x55, o.channels, 44100, 16000, o.align);
        WaveFormatDesc d(c14.data(), 14);
        EXPECT_EQ(d->wBitsPerSample, o.bits);
        EXPECT_EQ(d->nBlockAlign, o.align) << "compressed formats keep their block align";
        // This constructor gets no length, yet must derive the same depth as the one given 14
        // bytes.
        WaveFormatDesc w(reinterpret_cast<const WAVEFORMAT*>(c14.data()));
        EXPECT_EQ(w->wBitsPerSample, o.bits);
    }
    Bytes c15 = Chunk(1, 1, 8000, 0, 0);
    // The fifteenth byte is only half of a depth field, so it must not be read as 8 bits.
    c15.push_back(8);
    EXPECT_EQ(WaveFormatDesc(c15.data(), 15)->wBitsPerSample, 0);
    EXPECT_EQ(WaveFormatDesc(c15.data(), 13)->wFormatTag, 0) << "too short for a header";

    // An 18-byte chunk claiming 22 extra bytes is read without them.
    Bytes lying = Chunk(0xFFFE, 2, 48000, 0, 0);
    Put(lying, 16, 2);
    Put(lying, 22, 2);
    WaveFormatDesc l(lying.data(), uint32_t(lying.size()));
    // cbSize has to match the bytes really held; a 0xFFFE tag without the 22 bytes behind it does
    // not count as extensible.
    EXPECT_EQ(l->cbSize, 0);
    EXPECT_FALSE(l.IsExtensible());

    // A copy holds its own extra bytes.
    Bytes ext = Extensible(24, 2, 3, 1);
    WaveFormatDesc x(ext.data(), uint32_t(ext.size()));
    WaveFormatDesc copy(x);
    // The copy is made before this change, so shared extra bytes would show the new mask in both
    // descriptors.
    x.SetChannels(6, true);
    EXPECT_EQ(copy->nChannels, 2);
    EXPECT_EQ(copy.Extensible()->dwChannelMask, 3u);
    EXPECT_EQ(x.Extensible()->dwChannelMask, 0u) << "a new channel count drops the mask";
    // Self-assignment: an operator that released its old extra bytes before copying would lose all
    // 22 here.
    const auto& same = copy;
    copy = same;
    EXPECT_EQ(copy->cbSize, 22);
    EXPECT_EQ(copy->nBlockAlign, 6);
}

TEST(WaveFormat, ExtensibleSubFormats)
{
    // A known kind replaces the container tag; the unknown 0x11 falls back to 0xFFFE.
    struct Case {
        uint16_t kind, effective;
    } cases[] = {{1, 1}, {3, 3}, {6, 6}, {7, 7}, {2, 2}, {0x50, 0x50}, {0x11, 0xFFFE}};
    for (const Case& c : cases) {
        Bytes b = Extensible(32, 2, 3, c.kind);
        WaveFormatDesc d(b.data(), uint32_t(b.size()));
        EXPECT_TRUE(d.IsExtensible());
        EXPECT_EQ(d.EffectiveFormatTag(), c.effective) << c.kind;
    }
    EXPECT_EQ(KnownSubFormatKind(KnownSubFormat(0x11)), 0);

    // Extra bytes after the extensible part survive the way to a plain format.
    Bytes b = Extensible(24, 2, 3, 3, 24);
    b.push_back(0xAA);
    b.push_back(0xBB);
    WaveFormatDesc f(b.data(), uint32_t(b.size()));
    EXPECT_TRUE(f.IsSubFormat(KnownSubFormat(3)));
    // Kind 3 is floating point, which is refused at 24 bits and accepted at 32.
    EXPECT_FALSE(f.HasValidBitDepth());
    f.SetBitsPerSample(32, true);
    EXPECT_EQ(f.Extensible()->Samples.wValidBitsPerSample, 32);
    EXPECT_TRUE(f.HasValidBitDepth());
    EXPECT_TRUE(f.ToPlainFormat());
    EXPECT_EQ(f->wFormatTag, 3);
    // Of the 24 extra bytes the 22 extensible ones go, and the two appended above move to the
    // front. A second call returns false because the format is already plain.
    EXPECT_EQ(f->cbSize, 2);
    EXPECT_EQ(f.ExtraBytes()[0], 0xAA);
    EXPECT_EQ(f.ExtraBytes()[1], 0xBB);
    EXPECT_FALSE(f.ToPlainFormat());

    WaveFormatDesc p(2, 44100, 16);
    EXPECT_EQ(p.ExtraBytes(), nullptr);
    EXPECT_TRUE(p.ToExtensible());
    EXPECT_EQ(p->cbSize, 22);
    EXPECT_EQ(p.Extensible()->dwChannelMask, 0x80000000u);
    EXPECT_EQ(p.EffectiveFormatTag(), 1);
    p.SetSampleKind(7);
    EXPECT_EQ(p.EffectiveFormatTag(), 7);
    // A refused kind leaves the previous one in place.
    p.SetSampleKind(0x50);
    EXPECT_EQ(p.EffectiveFormatTag(), 7) << "MPEG is no sample kind";
    // The extensible part survives the reset, since the 0xFFFE tag needs those 22 bytes.
    p.ResetExtraSize();
    EXPECT_EQ(p->cbSize, 22);
    EXPECT_TRUE(p.ToExtensible());
    // The chunk is a temporary that is gone after this statement, so the descriptor must have
    // copied what it needs.
    WaveFormatDesc mp3(Chunk(0x55, 2, 44100, 16000, 1).data(), 14);
    EXPECT_FALSE(mp3.ToExtensible());
    // The dump shows the container tag, 65534 being 0xFFFE, and gives the sub-format separately.
    EXPECT_EQ(std::string(p.Dump().UTF8()),
              "Format Tag: 65534  Channels: 2  Bits per Sample: 16  Samples Per Second: 44100  Bytes Per Second: "
              "176400  Block Align: 4  CB Size: 22  Extensible Sub-Format: 7");
}

TEST(WaveFormat, Conversions)
{
    // Two channels of 3 bytes make a frame of 6 bytes, the unit behind the numbers below.
    WaveFormatDesc d(2, 44100, 24);
    EXPECT_EQ(d.MsToBytes(1000), 44100 * 6);
    EXPECT_EQ(d.MsToBytes(20), 882 * 6);
    // 1 ms is 44.1 frames; 44 whole frames of 6 bytes are 264.
    EXPECT_EQ(d.MsToBytes(1), 264) << "rounded down to whole frames";
    EXPECT_EQ(d.BytesToMs(44100 * 6), 1000);
    EXPECT_EQ(d.AlignToBlock(13), 12);
    EXPECT_EQ(d.AlignToChannels(5), 4);
    // A sample here belongs to one channel: 10 samples take 30 bytes, and 31 bytes hold 10 whole
    // samples.
    EXPECT_EQ(d.SamplesToBytes(10), 30);
    EXPECT_EQ(d.BytesToSamples(31), 10);
    WaveFormatDesc four(1, 8000, 4);
    EXPECT_EQ(four.SamplesToBytes(10), 10) << "at least one byte per sample";

    EXPECT_FALSE(IsValidBitDepth(12, false));
    EXPECT_TRUE(IsValidBitDepth(24, false));
    // The second argument selects floating point, where 24 bits is not a valid depth although it
    // is for integers.
    EXPECT_FALSE(IsValidBitDepth(24, true));
    EXPECT_TRUE(IsValidBitDepth(64, true));
}

} // namespace
