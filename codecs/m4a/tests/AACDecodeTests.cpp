// The AAC decoders over FAAD2: AAC-LC made by ffmpeg (8 to 48 kHz, mono to
// 5.1) in MP4 and ADTS decodes to faad's own samples (the decoder's first,
// withheld frame handed out as silence) and in the WAVE channel order;
// streams of 24 kHz or less at their own rate; gapless trimming and seeks
// exact to the frame; raw AAC behind an ID3v2 tag and before APEv2 and
// ID3v1 tags; the length estimate of ADTS and ADIF; damaged input reported
// as an error, or passed over with errors ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "base/tests/TestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/m4a/DecoderAAC.h"
#include "codecs/m4a/tests/M4aTestSupport.h"

using namespace m4atest;
using containertest::CapturedReport;

namespace {

constexpr uint32_t kPrimingFrames = 1024;

std::string Silence(uint64_t frames, uint32_t channels)
{
    return std::string(size_t(frames * channels * 2), '\0');
}

// faad's decode of a file at the channel count we deliver: faad turns mono
// into two equal channels.
std::string FaadPCM(const std::string& file, uint32_t channels)
{
    const std::string pcm = WaveData(AAC(file + ".faad.wav"));
    return channels == 1 ? LeftOf(pcm) : pcm;
}

// For each channel of ours, the channel of the reference it is closest to
// (the decoders differ in rounding and in the noise they substitute, never
// by a whole tone).
std::vector<uint32_t> ClosestChannels(const std::string& ours, const std::string& reference, uint32_t channels)
{
    const size_t frames = std::min(ours.size(), reference.size()) / (2 * channels);
    std::vector<uint32_t> best(channels, 0);
    for (uint32_t c = 0; c < channels; ++c) {
        double bestError = -1;
        for (uint32_t r = 0; r < channels; ++r) {
            double error = 0;
            for (size_t f = 2048; f < frames; ++f) {
                int16_t x, y;
                std::memcpy(&x, &ours[(f * channels + c) * 2], 2);
                std::memcpy(&y, &reference[(f * channels + r) * 2], 2);
                error += double(x - y) * double(x - y);
            }
            if (bestError < 0 || error < bestError) {
                bestError = error;
                best[c] = r;
            }
        }
    }
    return best;
}

std::vector<uint32_t> InOrder(uint32_t channels)
{
    std::vector<uint32_t> v(channels);
    for (uint32_t c = 0; c < channels; ++c)
        v[c] = c;
    return v;
}

struct RawRun {
    uint32_t opened = 0;
    bool failed = false, ended = false;
    STSnAudioInfo info{};
    NTag tags, props;
    std::string pcm;
    std::vector<uint64_t> positions;
};

RawRun DecodeRaw(const std::string& path, const STNStdReport* report = nullptr, int64_t seek = -1,
                 clDecoder_AAC** keep = nullptr)
{
    RawRun r;
    STNStdReport none{0, 0, 0};
    clDecoder_AAC dec(report ? report : &none);
    const XStr wpath(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wpath.p;
    open.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    r.opened = dec.Open(&open);
    r.info = open.Info;
    if (open.TagData)
        r.tags.FromRaw(open.TagData, open.TagSize);
    if (open.PropData)
        r.props.FromRaw(open.PropData, open.PropSize);
    if (!r.opened)
        return r;
    if (seek >= 0)
        dec.SetPosition(uint64_t(seek));
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock b{};
        if (!dec.DecodeBlock(&b)) {
            r.failed = true;
            break;
        }
        r.pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        r.positions.push_back(b.PositionMsec);
        if (b.EndOfStream) {
            r.ended = true;
            break;
        }
    }
    dec.ReportAndClose(nullptr);
    (void)keep;
    return r;
}

class AACDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite() { AACDir(); }
    cztest::IsolatedEnv env;
    std::string Scratch(const std::string& name) const { return env.dir.path + "/" + name; }
};

// Every source in both containers: the rate and channels of the source,
// faad's samples after the withheld first frame (mono as mono), and the
// channel order of ffmpeg's decoder (WAVE order) within rounding.
TEST_F(AACDecode, EverySourceMatchesFaadAndFfmpeg)
{
    for (const AACSource& s : AACSources()) {
        const std::string n = s.name;
        SCOPED_TRACE(n);
        const uint32_t channels = uint32_t(s.channels);
        const std::string ffmpeg = ReadFile(AAC(n + ".aac.ff.raw"));
        const bool faadComparable = s.rate > 24000 && channels <= 2;

        const RawRun raw = DecodeRaw(AAC(n + ".aac"));
        ASSERT_EQ(raw.opened, 1u);
        EXPECT_TRUE(raw.ended);
        EXPECT_FALSE(raw.failed);
        EXPECT_EQ(raw.info.WFXEx.Format.nSamplesPerSec, uint32_t(s.rate)) << "no implicit upsampling";
        EXPECT_EQ(raw.info.WFXEx.Format.nChannels, channels);
        EXPECT_EQ(raw.pcm.size(), ffmpeg.size()) << "the same frames as ffmpeg, priming included";
        EXPECT_EQ(ClosestChannels(raw.pcm, ffmpeg, channels), InOrder(channels)) << "channels in the WAVE order";
        if (faadComparable) {
            EXPECT_TRUE(raw.pcm == Silence(kPrimingFrames, channels) + FaadPCM(n + ".aac", channels));
        }

        const TrackRun mp4 = DecodeAACTrack(AAC(n + ".m4a"));
        ASSERT_TRUE(mp4.opened);
        EXPECT_FALSE(mp4.failed);
        EXPECT_EQ(mp4.rate, uint32_t(s.rate));
        EXPECT_EQ(mp4.channels, channels);
        // The same access units in MP4 as in ADTS, up to the track's length
        // (the last frame's padding beyond it is not delivered).
        const size_t length = size_t(mp4.total) * channels * 2;
        EXPECT_EQ(mp4.pcm.size(), length);
        EXPECT_LT(mp4.pcm.size(), raw.pcm.size());
        EXPECT_TRUE(mp4.pcm == raw.pcm.substr(0, length));
        if (faadComparable) {
            EXPECT_TRUE(mp4.pcm == (Silence(kPrimingFrames, channels) + FaadPCM(n + ".m4a", channels)).substr(0, length));
        }
    }
}

// The gapless item cuts the encoder's 1024 frames of delay and the end
// padding exactly; a seek lands on the frame asked for, also inside an
// access unit; 24- and 32-bit output carry the 16-bit samples.
TEST_F(AACDecode, GaplessTrimSeekAndWidths)
{
    const uint64_t length = 0xCEB8;  // 1.2 s at 44100 Hz
    const std::string faad = FaadPCM("nopns.m4a", 2);
    ASSERT_GE(faad.size(), length * 4);
    const TrackRun all = DecodeAACTrack(AAC("gapless.m4a"));
    ASSERT_TRUE(all.opened);
    EXPECT_EQ(all.total, length);
    EXPECT_TRUE(all.pcm == faad.substr(0, length * 4)) << all.pcm.size();

    for (uint64_t target : {uint64_t(10000), uint64_t(1024 * 20), uint64_t(length - 5), length + 100}) {
        SCOPED_TRACE(target);
        const TrackRun from = DecodeAACTrack(AAC("gapless.m4a"), 16, int64_t(target));
        const uint64_t start = std::min(target, length);
        EXPECT_TRUE(from.pcm == faad.substr(start * 4, (length - start) * 4)) << from.pcm.size();
        ASSERT_FALSE(from.positions.empty());
        EXPECT_EQ(from.positions.front(), start * 1000 / 44100);
    }

    const TrackRun wide = DecodeAACTrack(AAC("gapless.m4a"), 24);
    const TrackRun widest = DecodeAACTrack(AAC("gapless.m4a"), 32);
    ASSERT_EQ(wide.pcm.size(), all.pcm.size() / 2 * 3);
    ASSERT_EQ(widest.pcm.size(), all.pcm.size() * 2);
    bool same = true;
    for (size_t i = 0; i < all.pcm.size() / 2 && same; ++i) {
        same = wide.pcm[i * 3] == 0 && wide.pcm[i * 3 + 1] == all.pcm[i * 2] &&
               wide.pcm[i * 3 + 2] == all.pcm[i * 2 + 1] && widest.pcm[i * 4] == 0 && widest.pcm[i * 4 + 1] == 0 &&
               widest.pcm[i * 4 + 2] == all.pcm[i * 2] && widest.pcm[i * 4 + 3] == all.pcm[i * 2 + 1];
    }
    EXPECT_TRUE(same);
}

// Without the gapless item a track ends where its duration says, to the
// frame: ffmpeg's files (which carry no such item) of several lengths, one
// three access units long and one of five frames, decode to the encoder's 1024 frames of
// priming and the whole source, as many frames as ffprobe counts in the
// track with its edit list set aside. Seeks at the end of the three access
// units deliver the last frame, then nothing.
TEST_F(AACDecode, WithoutTheGaplessItemTheTrackEndsAtItsDuration)
{
    const struct {
        const char* name;
        uint32_t rate, channels;
        uint64_t source;  // frames given to the encoder
    } cases[] = {
        {"three", 44100, 2, 1100},  {"whole", 44100, 2, 2048},  {"second", 44100, 2, 44100},
        {"st48k", 48000, 2, 3000},  {"mono8k", 8000, 1, 12345}, {"mono22k", 22050, 1, 30001},
        {"tiny8k", 8000, 1, 5},  // within the millisecond after the priming
    };
    std::string cmd = "set -e; ";
    for (const auto& c : cases) {
        const std::string n = c.name;
        cmd += "ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + Tones(int(c.channels)) + ":s=" + std::to_string(c.rate) +
               "' -af atrim=end_sample=" + std::to_string(c.source) + " -c:a aac -aac_pns 0 " + n + ".m4a; " +
               "ffprobe -v error -ignore_editlist 1 -show_entries stream=duration_ts -of csv=p=0 " + n + ".m4a > " +
               n + ".frames; ";
    }
    const std::string dir = tagtest::SharedFixtureDir("aaclengths", cmd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".m4a";
        const uint64_t ffprobe = std::stoull("0" + ReadFile(dir + "/" + c.name + ".frames"));
        EXPECT_EQ(ffprobe, kPrimingFrames + c.source);
        const TrackRun r = DecodeAACTrack(path);
        ASSERT_TRUE(r.opened);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.total, ffprobe);
        EXPECT_EQ(r.pcm.size(), ffprobe * c.channels * 2);
        EXPECT_NE(r.pcm.substr(kPrimingFrames * c.channels * 2), Silence(c.source, c.channels)) << "the music";
    }

    const std::string three = dir + "/three.m4a";
    const TrackRun all = DecodeAACTrack(three);
    const uint64_t frames = all.pcm.size() / 4;
    ASSERT_EQ(frames, kPrimingFrames + 1100);
    for (const uint64_t target : {frames - 1, frames, frames + 1000}) {
        SCOPED_TRACE(target);
        const TrackRun from = DecodeAACTrack(three, 16, int64_t(target));
        EXPECT_FALSE(from.failed);
        EXPECT_TRUE(from.pcm == all.pcm.substr(std::min(target, frames) * 4)) << from.pcm.size();
    }
}

// The property texts of an AAC track, from a decoder of their own over the
// same input (the gapless length is the sample count).
TEST_F(AACDecode, TrackProperties)
{
    MP4InputFile in;
    ASSERT_TRUE(in.Open(XStr(AAC("gapless.m4a").c_str(), true).p, nullptr, false));
    NTag tags = TagsOf(in);
    NTag props;
    clDecoder_AACInMP4::FillAudioProps(XStr(L"Apple iTunes"), props, tags, &in);
    EXPECT_EQ(codectest::Fields(props),
              codectest::Fields([] {
                  NTag t;
                  t.Add(L"Audio Quality", L"Low  (Lossy)");
                  t.Add(L"Encoder", L"AAC (LC)");
                  t.Add(L"Sample Count", L"52,920");
                  t.Add(L"ID Tag", L"Apple iTunes");
                  t.Add(L"Contains", L"ID Tag [Apple iTunes]");
                  t.Add(L"Gapless", L"Yes");
                  return t;
              }()));
    // The track is read again from its start by the module's own decoder.
    const TrackRun after = DecodeAACTrack(AAC("gapless.m4a"));
    EXPECT_EQ(after.total, 52920u);
}

TEST(AACGapless, ItemWordsAndRescaling)
{
    struct Case {
        const wchar_t* value;
        uint64_t delay, length;
    } cases[] = {
        {L" 00000000 00000840 000001CA 00000000003F31F6 00000000 00000000", 0x840, 0x3F31F6},
        {L"00000000  00000400   00000000 000000000000CEB8", 0x400, 0xCEB8},
        {L" 00000000 00000840 000001CA 0000000000000000", 0, ~uint64_t(0)},   // no length: nothing trimmed
        {L" 00000000 00000840", 0, ~uint64_t(0)},
        {L" 0 0x10 0 zz20", 0x10, 0x20},                                     // other characters count as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.value).UTF8());
        NTag tags;
        tags.Add(L"iTunSMPB", c.value);
        clDecoder_AACInMP4 aac;
        aac.ReadITunSMPB(nullptr, tags, nullptr);
        EXPECT_EQ(aac.gaplessDelay, c.delay);
        EXPECT_EQ(aac.gaplessLength, c.length);
    }
    NTag none;
    clDecoder_AACInMP4 aac;
    aac.ReadITunSMPB(nullptr, none, nullptr);
    EXPECT_EQ(aac.gaplessDelay, 0u);
    EXPECT_EQ(aac.gaplessLength, ~uint64_t(0));
}

TEST(AACText, QualityProfilesAndConfigRates)
{
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(256000, false, false, 2, false).UTF8()), "Very High  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(192000, false, false, 2, false).UTF8()), "High  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(128000, false, false, 2, false).UTF8()), "Medium  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(96000, false, false, 2, false).UTF8()), "Low  (Lossy)");
    // HE and SBR each count a fifth more, PS a tenth.
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(62000, true, true, 1, true).UTF8()), "High  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::QualityText(5000, false, false, 0, false).UTF8()), "Low  (Lossy)");
    // The raw decoder's "Low" ends higher.
    EXPECT_EQ(std::string(clDecoder_AAC::QualityText(120000, false, false, 2, false).UTF8()), "Low  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AAC::QualityText(130000, false, false, 2, false).UTF8()), "Medium  (Lossy)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::ProfileText(2).UTF8()), "AAC (LC)");
    EXPECT_EQ(std::string(clDecoder_AACInMP4::ProfileText(5).UTF8()), "AAC (HE)");
    EXPECT_TRUE(clDecoder_AACInMP4::ProfileText(29).IsEmpty());

    const uint8_t lc44[] = {0x12, 0x10};
    const uint8_t explicitRate[] = {0x17, 0x80, 0x56, 0x22, 0x00};  // index 15, 44100 in the next 24 bits
    const uint8_t reserved[] = {0x16, 0x10};                       // index 12
    EXPECT_EQ(clDecoder_AACInMP4::ConfigSampleRate(lc44, 2), 44100u);
    EXPECT_EQ(clDecoder_AACInMP4::ConfigSampleRate(explicitRate, 5), 44100u);
    EXPECT_EQ(clDecoder_AACInMP4::ConfigSampleRate(explicitRate, 4), 0u);
    EXPECT_EQ(clDecoder_AACInMP4::ConfigSampleRate(reserved, 2), 0u);
    EXPECT_EQ(clDecoder_AACInMP4::ConfigSampleRate(lc44, 1), 0u);
}

// The wrapper's contract as the two decoders rely on it: nothing taken for
// no bytes; an ADTS frame waits until it is whole; CopyOut at every width
// from the same 16-bit frame, nothing for an unknown width; a damaged frame
// is an error whose bytes are dropped, and the next frame decodes.
TEST_F(AACDecode, WrapperContract)
{
    const std::string adts = ReadFile(AAC("st44k.aac"));
    ASSERT_GT(adts.size(), 4000u);
    const auto frameLength = [&](size_t at) {
        return size_t(uint8_t(adts[at + 3]) & 3) << 11 | size_t(uint8_t(adts[at + 4])) << 3 |
               size_t(uint8_t(adts[at + 5])) >> 5;
    };
    clFDKAACDecoder dec;
    ASSERT_TRUE(dec.OpenADTS());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(adts.data());
    EXPECT_EQ(dec.Fill(bytes, 0), 0u);
    EXPECT_EQ(dec.Fill(nullptr, 10), 0u);
    EXPECT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kNeedInput);
    const size_t first = frameLength(0);
    EXPECT_EQ(dec.Fill(bytes, uint32_t(first - 1)), first - 1);
    EXPECT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kNeedInput);
    EXPECT_TRUE(dec.AllInputConsumed());
    EXPECT_EQ(dec.Fill(bytes + first - 1, 1), 1u);
    ASSERT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kDecoded);
    EXPECT_EQ(dec.LastFrameBytes(), first);
    EXPECT_EQ(dec.FrameSize(), 1024u);
    const size_t second = frameLength(first);
    dec.Fill(bytes + first, uint32_t(second));
    ASSERT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kDecoded);
    EXPECT_EQ(dec.SampleRate(), 44100u);
    EXPECT_EQ(dec.Channels(), 2u);
    EXPECT_EQ(dec.AudioObjectType(), 2u);
    EXPECT_FALSE(dec.HasSBR());
    EXPECT_FALSE(dec.HasPS());

    std::string s16(1024 * 4, '\x55'), s8(1024 * 2, '\x55'), s24(1024 * 6, '\x55'), s32(1024 * 8, '\x55');
    dec.CopyOut(s16.data(), 0, 1024, 16);
    dec.CopyOut(s8.data(), 0, 1024, 8);
    dec.CopyOut(s24.data(), 0, 1024, 24);
    dec.CopyOut(s32.data(), 0, 1024, 32);
    bool widths = true;
    for (size_t i = 0; i < 2048 && widths; ++i) {
        const uint8_t lo = uint8_t(s16[i * 2]), hi = uint8_t(s16[i * 2 + 1]);
        widths = uint8_t(s8[i]) == uint8_t(hi ^ 0x80) && s24[i * 3] == 0 && uint8_t(s24[i * 3 + 1]) == lo &&
                 uint8_t(s24[i * 3 + 2]) == hi && s32[i * 4] == 0 && s32[i * 4 + 1] == 0 &&
                 uint8_t(s32[i * 4 + 2]) == lo && uint8_t(s32[i * 4 + 3]) == hi;
    }
    EXPECT_TRUE(widths);
    EXPECT_NE(s16, std::string(1024 * 4, '\0')) << "a tone, not silence";
    std::string offset(4, '\x55');
    dec.CopyOut(offset.data(), 1023, 1, 16);
    EXPECT_EQ(offset, s16.substr(1023 * 4, 4));
    std::string untouched(64, '\x55');
    dec.CopyOut(untouched.data(), 0, 8, 12);
    EXPECT_EQ(untouched, std::string(64, '\x55'));

    // A frame whose payload is garbage: muted, a frame of silence as long
    // as the others, its bytes gone; the next frame decodes.
    EXPECT_FALSE(dec.LastFrameMuted());
    EXPECT_EQ(dec.MutedFrames(), 0u);
    const size_t third = first + second, thirdLength = frameLength(third);
    std::string damaged = adts.substr(third, thirdLength);
    for (size_t i = 9; i < damaged.size(); ++i)
        damaged[i] = char(0xFF);
    dec.Fill(reinterpret_cast<const uint8_t*>(damaged.data()), uint32_t(damaged.size()));
    ASSERT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kDecoded);
    EXPECT_TRUE(dec.LastFrameMuted());
    EXPECT_EQ(dec.MutedFrames(), 1u);
    EXPECT_EQ(dec.LastFrameBytes(), thirdLength);
    EXPECT_EQ(dec.FrameSize(), 1024u);
    EXPECT_EQ(dec.Channels(), 2u);
    EXPECT_TRUE(dec.AllInputConsumed());
    std::string muted(1024 * 4, '\x55');
    dec.CopyOut(muted.data(), 0, 1024, 16);
    EXPECT_EQ(muted, std::string(1024 * 4, '\0'));
    const size_t fourth = third + thirdLength;
    dec.Fill(bytes + fourth, uint32_t(frameLength(fourth)));
    EXPECT_EQ(dec.DecodeFrame(), clFDKAACDecoder::kDecoded);
    EXPECT_FALSE(dec.LastFrameMuted());
    EXPECT_EQ(dec.MutedFrames(), 1u);

    // The same frame first in a stream: no frame gives its length yet, so
    // it stays an error.
    clFDKAACDecoder fresh;
    ASSERT_TRUE(fresh.OpenADTS());
    fresh.Fill(reinterpret_cast<const uint8_t*>(damaged.data()), uint32_t(damaged.size()));
    EXPECT_EQ(fresh.DecodeFrame(), clFDKAACDecoder::kError);
    EXPECT_EQ(fresh.MutedFrames(), 0u);

    // Raw access units: a configuration the library refuses, and one it takes.
    clFDKAACDecoder raw;
    ASSERT_TRUE(raw.OpenRaw());
    const uint8_t refused[] = {0xF8, 0x00};
    EXPECT_FALSE(raw.ConfigRaw(refused, 2));
    const uint8_t lc[] = {0x12, 0x10};
    EXPECT_TRUE(raw.ConfigRaw(lc, 2));
    EXPECT_EQ(raw.FillAndDecode(nullptr, 0), 0u);
}

// Raw AAC files: an ID3v2 tag in front is stepped over (and read), APEv2
// and ID3v1 behind end the stream without an error; the length comes from
// the frame headers (10.88 s reports 10 s); ADIF decodes to its end; a
// seek moves only the position.
TEST_F(AACDecode, RawFilesTagsLengthAndADIF)
{
    const RawRun plain = DecodeRaw(AAC("st44k.aac"));
    CapturedReport log(Scratch("raw.log"));
    const RawRun tagged = DecodeRaw(AAC("tagged.aac"), &log.report);
    ASSERT_EQ(tagged.opened, 1u) << log.Text();
    EXPECT_TRUE(tagged.ended);
    EXPECT_FALSE(tagged.failed) << log.Text();
    EXPECT_TRUE(tagged.pcm == plain.pcm);
    EXPECT_EQ(codectest::Value(tagged.tags, L"Artist"), "Back artist");
    EXPECT_EQ(codectest::Value(tagged.props, L"Encoder"), "AAC (LC)  (Header: ADTS)");
    EXPECT_EQ(codectest::Value(tagged.props, L"Gapless"), "No");

    const RawRun longer = DecodeRaw(AAC("long.aac"));
    ASSERT_EQ(longer.opened, 1u);
    EXPECT_EQ(longer.info.Lengthmsec, 10000);
    EXPECT_EQ(codectest::Value(longer.props, L"Sample Count"), "80,000");
    EXPECT_EQ(longer.pcm.size(), 85u * 1024 * 2) << "every frame decoded, whatever the estimate";

    const RawRun moved = DecodeRaw(AAC("st44k.aac"), nullptr, 44100);
    ASSERT_FALSE(moved.positions.empty());
    EXPECT_EQ(moved.positions.front(), 1000u);
    EXPECT_TRUE(moved.pcm == plain.pcm) << "the stream itself does not move";

    // An AAC-LTP stream.
    const std::string adif = codectest::FixtureFile("mutagen/adif.aac");
    log.Reset();
    const RawRun a = DecodeRaw(adif, &log.report);
    ASSERT_EQ(a.opened, 1u) << log.Text();
    EXPECT_TRUE(a.ended) << log.Text();
    EXPECT_FALSE(a.failed) << log.Text();
    EXPECT_EQ(a.info.WFXEx.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(a.info.WFXEx.Format.nChannels, 2u);
    EXPECT_EQ(codectest::Value(a.props, L"Encoder"), "AAC (LTP)  (Header: ADIF)");
    const std::string faad = tagtest::Shell("faad -q -o " + Q(Scratch("adif.wav")) + " " + Q(adif));
    EXPECT_TRUE(a.pcm == Silence(kPrimingFrames, 2) + WaveData(Scratch("adif.wav")));
    EXPECT_EQ(clDecoder_AAC::ADIFBitRate(reinterpret_cast<const uint8_t*>(ReadFile(adif).data()), 64), 128000u);
}

// Damaged input: an MP4 file cut inside its media data stops at the first
// sample it lacks with the error, or with errors ignored lists the error
// once and delivers the rest; a file of no AAC does not open.
TEST_F(AACDecode, DamagedInputIsReported)
{
    const std::string cut = Scratch("cut.m4a");
    const std::string whole = ReadFile(AAC("fast.m4a"));
    WriteFile(cut, whole.substr(0, whole.size() - 3000));
    CapturedReport log(Scratch("cut.log"));
    const TrackRun stopped = DecodeAACTrack(cut, 16, -1, &log.report);
    ASSERT_TRUE(stopped.opened) << log.Text();
    EXPECT_TRUE(stopped.failed);
    EXPECT_TRUE(log.Has("Error m4a audio file is corrupt.")) << log.Text();
    XStrList errors;
    const TrackRun ignored = DecodeAACTrack(cut, 16, -1, nullptr, true, &errors);
    EXPECT_FALSE(ignored.failed);
    EXPECT_TRUE(ignored.pcm.compare(0, stopped.pcm.size(), stopped.pcm) == 0);
    EXPECT_GT(ignored.pcm.size(), stopped.pcm.size()) << "the samples before the cut in the failing block";
    EXPECT_EQ(errors.Count(), 1);

    // A time-to-sample table claiming 2^28 samples, all but the real ones
    // outside the file, and a duration of 27 hours: with errors ignored
    // decoding still ends soon.
    std::string claims = whole;
    const size_t stts = claims.find("stts");
    ASSERT_NE(stts, std::string::npos);
    claims.replace(stts + 12, 4, std::string("\x10\0\0\0", 4));
    const size_t mdhd = claims.find("mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    ASSERT_EQ(claims[mdhd + 4], 0) << "a version 0 media header";
    claims.replace(mdhd + 20, 4, std::string("\xFF\xFF\xFF\xF0", 4));
    WriteFile(Scratch("claims.m4a"), claims);
    errors.Clear();
    const TrackRun endless = DecodeAACTrack(Scratch("claims.m4a"), 16, -1, nullptr, true, &errors);
    ASSERT_TRUE(endless.opened);
    EXPECT_FALSE(endless.failed);
    EXPECT_EQ(errors.Count(), 1);
    EXPECT_GE(endless.pcm.size(), 44100u * 4) << "the real samples first";

    WriteFile(Scratch("noise.aac"), std::string(5000, 'x'));
    log.Reset();
    EXPECT_EQ(DecodeRaw(Scratch("noise.aac"), &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("Unsupported AAC file type.")) << log.Text();
}

// Damaged frames are muted: an AAC track with three access units garbled
// and an ADTS file with twenty decode with success to the clean file's
// length; the frames before the damage and from the second after it are
// the clean file's, the damaged ones silence. The decode log, errors only
// as a scan keeps it, has a line for each muted frame, up to eight and then
// one for the rest; a clean decode leaves it empty.
TEST_F(AACDecode, DamagedFramesAreMutedAndLogged)
{
    constexpr size_t kBlock = 1024 * 4;  // one decoded stereo frame, 16-bit
    const auto blocksEqual = [](const std::string& a, const std::string& b, size_t from, size_t to) {
        return a.compare(from * kBlock, (to - from) * kBlock, b, from * kBlock, (to - from) * kBlock) == 0;
    };
    const auto silent = [](const std::string& a, size_t from, size_t to) {
        return a.compare(from * kBlock, (to - from) * kBlock, std::string((to - from) * kBlock, '\0')) == 0;
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string logPath = Scratch("errors.log");
    const int fd = open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const STNStdReport errorsOnly{fd, 0, 0};
    const auto takeLog = [&] {
        const std::string text = ReadFile(logPath);
        EXPECT_EQ(ftruncate(fd, 0), 0);
        return text;
    };

    // Without noise substitution two decodes of the same frames agree.
    const std::string clean = AAC("nopns.m4a");
    const TrackRun whole = DecodeAACTrack(clean, 16, -1, &errorsOnly);
    ASSERT_TRUE(whole.opened);
    ASSERT_FALSE(whole.failed);
    ASSERT_GT(whole.pcm.size(), 40 * kBlock);
    EXPECT_EQ(takeLog(), "");
    std::string m4a = ReadFile(clean);
    {
        MP4InputFile in;
        ASSERT_TRUE(in.Open(XStr(clean.c_str(), true).p, nullptr, false));
        XMem unit;
        for (const uint64_t n : {10, 11, 30}) {
            ASSERT_TRUE(in.ReadSample(0, n, unit));
            const std::string bytes(reinterpret_cast<const char*>(unit.ptr), size_t(unit.dataLength));
            const size_t at = m4a.find(bytes);
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(m4a.find(bytes, at + 1), std::string::npos);
            m4a.replace(at, bytes.size(), std::string(bytes.size(), '\xFF'));
        }
    }
    WriteFile(Scratch("muted.m4a"), m4a);
    const TrackRun muted = DecodeAACTrack(Scratch("muted.m4a"), 16, -1, &errorsOnly);
    const std::string m4aLog = takeLog();
    ASSERT_TRUE(muted.opened);
    EXPECT_FALSE(muted.failed);
    ASSERT_EQ(muted.pcm.size(), whole.pcm.size());
    const size_t blocks = whole.pcm.size() / kBlock;
    EXPECT_TRUE(blocksEqual(muted.pcm, whole.pcm, 0, 10));
    EXPECT_TRUE(silent(muted.pcm, 10, 12));
    EXPECT_TRUE(blocksEqual(muted.pcm, whole.pcm, 13, 30));
    EXPECT_TRUE(silent(muted.pcm, 30, 31));
    EXPECT_TRUE(blocksEqual(muted.pcm, whole.pcm, 32, blocks));
    EXPECT_EQ(count(m4aLog, "Error m4a audio file is corrupt: a damaged frame at "), 3u) << m4aLog;
    EXPECT_NE(m4aLog.find("a damaged frame at 232 ms was muted."), std::string::npos) << m4aLog;

    // The same frames in ADTS, twenty of them garbled.
    const std::string adtsPath = Scratch("nopns.aac");
    tagtest::Shell("ffmpeg -v error -y -i " + Q(clean) + " -c:a copy -f adts " + Q(adtsPath));
    const RawRun raw = DecodeRaw(adtsPath, &errorsOnly);
    ASSERT_EQ(raw.opened, 1u);
    ASSERT_FALSE(raw.failed);
    EXPECT_EQ(takeLog(), "");
    std::string adts = ReadFile(adtsPath);
    size_t at = 0;
    for (int frame = 0; frame < 30 && at + 7 <= adts.size(); ++frame) {
        const size_t length = size_t(uint8_t(adts[at + 3]) & 3) << 11 | size_t(uint8_t(adts[at + 4])) << 3 |
                              size_t(uint8_t(adts[at + 5])) >> 5;
        ASSERT_GE(length, 9u);
        if (frame >= 10)
            for (size_t i = at + 9; i < at + length; ++i)
                adts[i] = char(0xFF);
        at += length;
    }
    WriteFile(Scratch("muted.aac"), adts);
    const RawRun rawMuted = DecodeRaw(Scratch("muted.aac"), &errorsOnly);
    const std::string aacLog = takeLog();
    ASSERT_EQ(rawMuted.opened, 1u);
    EXPECT_FALSE(rawMuted.failed);
    EXPECT_TRUE(rawMuted.ended);
    ASSERT_EQ(rawMuted.pcm.size(), raw.pcm.size());
    EXPECT_TRUE(blocksEqual(rawMuted.pcm, raw.pcm, 0, 10));
    EXPECT_TRUE(silent(rawMuted.pcm, 10, 30));
    EXPECT_TRUE(blocksEqual(rawMuted.pcm, raw.pcm, 31, raw.pcm.size() / kBlock));
    EXPECT_EQ(count(aacLog, "Error aac audio file is corrupt: a damaged frame at "), 8u) << aacLog;
    EXPECT_EQ(count(aacLog, "Error aac audio file is corrupt: more damaged frames were muted, without a line each."),
              1u)
        << aacLog;
    close(fd);
}

// A damaged first frame is muted as a later one is: with the first access
// unit of the track, or the payload of the first ADTS frame, garbled, the
// file opens at the clean file's rate and channels and decodes to its
// length; the first frame is silence, and from the third on the frames are
// the clean file's (the second is the decoder's start-up frame).
TEST_F(AACDecode, ADamagedFirstFrameIsMutedToo)
{
    constexpr size_t kBlock = 1024 * 4;  // one decoded stereo frame, 16-bit
    const std::string clean = AAC("nopns.m4a");
    const std::string adtsPath = Scratch("nopns.aac");
    tagtest::Shell("ffmpeg -v error -y -i " + Q(clean) + " -c:a copy -f adts " + Q(adtsPath));

    std::string m4a = ReadFile(clean);
    {
        MP4InputFile in;
        ASSERT_TRUE(in.Open(XStr(clean.c_str(), true).p, nullptr, false));
        XMem unit;
        ASSERT_TRUE(in.ReadSample(0, 0, unit));
        const uint64_t at = in.model->sample_offset(0, 0);
        ASSERT_EQ(m4a.compare(at, size_t(unit.dataLength), reinterpret_cast<const char*>(unit.ptr),
                              size_t(unit.dataLength)),
                  0);
        m4a.replace(at, size_t(unit.dataLength), std::string(size_t(unit.dataLength), '\xFF'));
    }
    WriteFile(Scratch("first.m4a"), m4a);
    std::string adts = ReadFile(adtsPath);
    ASSERT_TRUE(adts.size() > 9 && uint8_t(adts[0]) == 0xFF);
    const size_t firstLength = size_t(uint8_t(adts[3]) & 3) << 11 | size_t(uint8_t(adts[4])) << 3 |
                               size_t(uint8_t(adts[5])) >> 5;
    ASSERT_GT(firstLength, 9u);
    adts.replace(9, firstLength - 9, std::string(firstLength - 9, '\xFF'));
    WriteFile(Scratch("first.aac"), adts);

    const struct {
        const char* what;
        std::string clean, damaged, line;
    } cases[] = {
        {"mp4", clean, Scratch("first.m4a"), "Error m4a audio file is corrupt: a damaged frame at 0 ms was muted."},
        {"adts", adtsPath, Scratch("first.aac"), "Error aac audio file is corrupt: a damaged frame at 0 ms was muted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedReport log(Scratch(std::string(c.what) + ".log"));
        std::string whole, muted;
        if (std::string(c.what) == "mp4") {
            const TrackRun a = DecodeAACTrack(c.clean);
            const TrackRun b = DecodeAACTrack(c.damaged, 16, -1, &log.report);
            ASSERT_TRUE(b.opened) << log.Text();
            EXPECT_FALSE(b.failed) << log.Text();
            EXPECT_EQ(b.rate, a.rate);
            EXPECT_EQ(b.channels, a.channels);
            EXPECT_EQ(b.total, a.total);
            whole = a.pcm;
            muted = b.pcm;
        } else {
            const RawRun a = DecodeRaw(c.clean);
            const RawRun b = DecodeRaw(c.damaged, &log.report);
            ASSERT_EQ(b.opened, 1u) << log.Text();
            EXPECT_FALSE(b.failed) << log.Text();
            EXPECT_TRUE(b.ended);
            EXPECT_EQ(b.info.WFXEx.Format.nSamplesPerSec, a.info.WFXEx.Format.nSamplesPerSec);
            EXPECT_EQ(b.info.WFXEx.Format.nChannels, a.info.WFXEx.Format.nChannels);
            whole = a.pcm;
            muted = b.pcm;
        }
        ASSERT_GT(whole.size(), 10 * kBlock);
        ASSERT_EQ(muted.size(), whole.size());
        EXPECT_EQ(muted.substr(0, kBlock), std::string(kBlock, '\0'));
        EXPECT_TRUE(muted.compare(2 * kBlock, std::string::npos, whole, 2 * kBlock, std::string::npos) == 0);
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }
}

} // namespace
