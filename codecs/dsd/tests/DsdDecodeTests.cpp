// The DSD module through the decoder host: the shared DSF and DSDIFF files
// (DSD64 and DSD128, mono and stereo, one with an ID3v2 tag, one DST
// compressed) and sigma-delta tones of DSD64 to DSD512 made here. DoP
// carries the DSD bytes under alternating markers; PCM matches ffmpeg's own
// DSD decoding in level and frequency; a decode range and a seek deliver
// their frames; damaged files are refused with their reason.
#include "codecs/dsd/DecoderDSD.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "decode/host/AudioProperties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <unistd.h>

using namespace codectest;
using dsdtest::LE;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string S(const std::string& name) { return FixtureFile(name); }
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

struct Tone {
    const char* name;
    uint32_t rate;
    int channels;
    bool dsf;
};

// 1 kHz (and 1.5 kHz on a second channel) at half scale.
const Tone kTones[] = {
    {"t64.dsf", 2822400, 2, true},    {"t64m.dff", 2822400, 1, false}, {"t128.dff", 5644800, 2, false},
    {"t128.dsf", 5644800, 2, true},   {"t256.dsf", 11289600, 1, true}, {"t512.dsf", 22579200, 1, true},
};
constexpr double kSeconds = 0.15;
constexpr double kAmp = 0.5;

std::vector<std::vector<uint8_t>> ToneChannels(const Tone& t)
{
    std::vector<std::vector<uint8_t>> ch;
    for (int c = 0; c < t.channels; ++c)
        ch.push_back(dsdtest::SigmaDelta(c == 0 ? 1000 : 1500, kAmp, t.rate, kSeconds));
    return ch;
}

class DsdDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        gDir = tagtest::FixtureDir("dsddecode");
        for (const Tone& t : kTones) {
            const auto ch = ToneChannels(t);
            WriteFile(P(t.name), t.dsf ? dsdtest::Dsf(ch, t.rate) : dsdtest::Dff(ch, t.rate));
        }
    }
    static void TearDownTestSuite() { tagtest::RemoveDir(gDir); }

    void SetUp() override
    {
        tagtest::ToolFixture::SetUp();
        SetCodecOption(kDSDProcessing, 0);
        SetCodecOption(kDSDDownSample, 0);
        SetCodecOption(kDSDDecodeTo, 0);
    }

    cztest::IsolatedEnv env;
};

std::vector<float> Floats(const std::string& bytes)
{
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Level (dB) and frequency (from zero crossings) of one channel, away
// from both ends.
struct Measure {
    double db = -999;
    double hz = 0;
};
Measure Measured(const std::vector<float>& s, int channels, int channel, uint32_t rate)
{
    Measure m;
    const size_t frames = s.size() / size_t(channels);
    const size_t from = frames / 5, to = frames - frames / 5;
    double sum = 0;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t f = from; f < to; ++f) {
        const double v = s[f * size_t(channels) + size_t(channel)];
        sum += v * v;
        const double prev = s[(f - 1) * size_t(channels) + size_t(channel)];
        if (prev < 0 && v >= 0) {
            if (!crossings)
                first = f;
            last = f;
            ++crossings;
        }
    }
    m.db = 10 * std::log10(sum / double(to - from) + 1e-30);
    if (crossings > 1)
        m.hz = double(crossings - 1) * rate / double(last - first);
    return m;
}

// Every shared fixture opens with its layout and decodes to its end in both
// modes; the DST file is refused with the reason.
TEST_F(DsdDecode, SharedFixturesOpenWithTheirLayout)
{
    struct Case {
        const char* file;
        uint16_t channels;
        const char* type;
        const char* chunksStart;
    };
    const Case cases[] = {
        {"taglib/empty10ms.dsf", 2, "DSD64   2.8224 MHz", "'DSD ' "},
        {"taglib/empty10ms.dff", 2, "DSD64   2.8224 MHz", "'FRM8' "},
        {"mutagen/2822400-1ch-0s-silence.dsf", 1, "DSD64   2.8224 MHz", "'DSD ' "},
        {"mutagen/2822400-1ch-0s-silence.dff", 1, "DSD64   2.8224 MHz", "'FRM8' "},
        {"mutagen/5644800-2ch-s01-silence.dsf", 2, "DSD128   5.6448 MHz", "'DSD ' "},
        {"mutagen/5644800-2ch-s01-silence.dff", 2, "DSD128   5.6448 MHz", "'FRM8' "},
        {"beets/full.dsf", 2, "DSD128   5.6448 MHz", "'DSD ' "},
    };
    for (const Case& c : cases) {
        for (const wchar_t* mode : {L"ForceDOP", L"ForceNoneDOP"}) {
            SCOPED_TRACE(std::string(c.file) + (mode[5] == 'D' ? " DoP" : " PCM"));
            CapturedReport log(P("log"));
            Request rq;
            rq.sets = {mode};
            const DecodeRun r = HostDecode(S(c.file), rq, &log.report);
            ASSERT_EQ(r.opened, 1u) << log.Text();
            EXPECT_TRUE(r.ended);
            EXPECT_FALSE(r.failed) << log.Text();
            EXPECT_EQ(r.info.WFXEx.Format.nChannels, c.channels);
            EXPECT_EQ(Value(r.props, L"DSD Type"), c.type);
            EXPECT_EQ(Value(r.props, L"Riff Chunks").find(c.chunksStart), 0u) << Fields(r.props);
            EXPECT_EQ(Value(r.props, L"Audio Quality"), "Perfect  (Lossless)");
            EXPECT_EQ(Value(r.props, L"DSD Passthrough"), mode[5] == 'D' ? "Yes" : "No");
            EXPECT_EQ(r.pcm.size() % r.info.WFXEx.Format.nBlockAlign, 0u);
            EXPECT_EQ(r.info.FileSize, int64_t(ReadFile(S(c.file)).size()));
        }
    }
    // The tagged file hands its ID3v2 tag out and names it among the chunks.
    const DecodeRun full = HostDecode(S("beets/full.dsf"));
    EXPECT_NE(Value(full.props, L"Riff Chunks").find("'ID3 ' "), std::string::npos) << Fields(full.props);
    EXPECT_NE(Value(full.props, L"ID Tag").find("ID3v2"), std::string::npos) << Fields(full.props);
    EXPECT_GT(full.tags.Count(), 0);
    const std::string title = tagtest::Shell(std::string(tagtest::Python()) +
                                             " -c \"import mutagen,sys; print(mutagen.File(sys.argv[1])['TIT2'])\" " +
                                             Q(S("beets/full.dsf")));
    EXPECT_EQ(Value(full.tags, L"Title") + "\n", title) << Fields(full.tags);

    CapturedReport log(P("dst.log"));
    const DecodeRun dst = HostDecode(S("mutagen/5644800-2ch-s01-silence-dst.dff"), {}, &log.report);
    EXPECT_EQ(dst.opened, 0u);
    EXPECT_TRUE(log.Has("DSD is not uncompressed, cannot decode")) << log.Text();
}

// DoP of DSD64 and DSD128: 24-bit frames at 176.4 and 352.8 kHz whose top
// byte alternates 0x05 / 0xFA without a break across blocks and whose lower
// bytes are the DSD bytes in time order; DSD256 is refused.
TEST_F(DsdDecode, DoPCarriesTheBytesUnderAlternatingMarkers)
{
    for (const Tone& t : kTones) {
        SCOPED_TRACE(t.name);
        CapturedReport log(P("log"));
        Request rq;
        rq.sets = {L"ForceDOP"};
        const DecodeRun r = HostDecode(P(t.name), rq, &log.report);
        if (t.rate > 5688899) {
            EXPECT_EQ(r.opened, 0u);
            EXPECT_TRUE(log.Has("DSD256 is not supported for DoP embed")) << log.Text();
            continue;
        }
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_EQ(r.format.wBitsPerSample, 24);
        EXPECT_EQ(r.format.nSamplesPerSec, t.rate == 2822400 ? 176400u : 352800u);
        const auto ch = ToneChannels(t);
        const size_t frames = r.pcm.size() / 3 / size_t(t.channels);
        // DSF pads its last block; those frames carry the padding.
        EXPECT_GE(frames, ch[0].size() / 2);
        bool markersOk = true, bytesOk = true;
        for (size_t f = 0; f < frames; ++f)
            for (int c = 0; c < t.channels; ++c) {
                const uint8_t* s = reinterpret_cast<const uint8_t*>(r.pcm.data()) + (f * size_t(t.channels) + size_t(c)) * 3;
                markersOk &= s[2] == ((f & 1) ? 0xFA : 0x05);
                if (2 * f + 1 < ch[size_t(c)].size())
                    bytesOk &= s[1] == ch[size_t(c)][2 * f] && s[0] == ch[size_t(c)][2 * f + 1];
            }
        EXPECT_TRUE(markersOk);
        EXPECT_TRUE(bytesOk);
    }
}

// PCM of DSD64 to DSD512 (DSD512 through the 192 kHz stage) at the default
// 96 kHz: the level and frequency of each channel match what ffmpeg's DSD
// decoder makes of the same file.
TEST_F(DsdDecode, PcmMatchesFfmpegInLevelAndFrequency)
{
    SetCodecOption(kDSDDecodeTo, 3);
    std::string refs = "true";
    for (const Tone& t : kTones)
        refs += " && ffmpeg -v error -y -i " + Q(P(t.name)) + " -ar 96000 -f f32le " + Q(P(std::string(t.name) + ".f32"));
    tagtest::Shell(refs);
    for (const Tone& t : kTones) {
        SCOPED_TRACE(t.name);
        CapturedReport log(P("log"));
        const DecodeRun r = HostDecode(P(t.name), {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        ASSERT_FALSE(r.failed) << log.Text();
        EXPECT_EQ(r.format.nSamplesPerSec, 96000u);
        EXPECT_EQ(r.format.wFormatTag, kWaveFormatIEEEFloat);
        const std::string ref = P(std::string(t.name) + ".f32");
        const auto ours = Floats(r.pcm);
        const auto theirs = Floats(ReadFile(ref));
        // Within 10 ms of ffmpeg's length.
        EXPECT_NEAR(double(ours.size()), double(theirs.size()), 960.0 * t.channels);
        for (int c = 0; c < t.channels; ++c) {
            const Measure a = Measured(ours, t.channels, c, 96000);
            const Measure b = Measured(theirs, t.channels, c, 96000);
            EXPECT_NEAR(a.db, b.db, 0.5) << "channel " << c;
            EXPECT_NEAR(a.hz, c == 0 ? 1000.0 : 1500.0, 5.0) << "channel " << c;
            EXPECT_NEAR(a.hz, b.hz, 5.0) << "channel " << c;
        }
    }
}

// The sample types and rates of the options, and the frame count of a
// range or a seek: a range delivers exactly its frames; a seek starts at
// the frame asked for or just before it (at the start of a read unit).
TEST_F(DsdDecode, OptionsRangesAndSeeks)
{
    struct Option {
        uint32_t rateOption, typeOption;
        uint32_t rate;
        uint16_t bits, tag;
    };
    for (const Option& o : {Option{1, 1, 44100, 16, kWaveFormatPCM}, Option{2, 2, 48000, 32, kWaveFormatPCM},
                            Option{4, 4, 176400, 64, kWaveFormatIEEEFloat}, Option{6, 0, 352800, 24, kWaveFormatPCM}}) {
        SCOPED_TRACE(o.rate);
        SetCodecOption(kDSDDownSample, o.rateOption);
        SetCodecOption(kDSDDecodeTo, o.typeOption);
        const DecodeRun r = HostDecode(P("t64.dsf"));
        ASSERT_EQ(r.opened, 1u);
        EXPECT_EQ(r.format.nSamplesPerSec, o.rate);
        EXPECT_EQ(r.format.wBitsPerSample, o.bits);
        EXPECT_EQ(r.format.wFormatTag, o.tag);
        // The length counts the padded last block: whole milliseconds, then frames.
        const uint64_t perChannel = (uint64_t(2822400 * kSeconds / 8) + 4095) / 4096 * 4096;
        const uint64_t total = perChannel * 8000 / 2822400 * o.rate / 1000;
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(total).UTF8()));
        const uint64_t frames = r.pcm.size() / r.format.nBlockAlign;
        EXPECT_LE(frames, total);
        EXPECT_GE(frames + o.rate / 100, total);
    }
    SetCodecOption(kDSDDownSample, 0);
    SetCodecOption(kDSDDecodeTo, 0);
    for (const char* file : {"t64.dsf", "t128.dff"}) {
        for (const wchar_t* mode : {L"ForceDOP", L"ForceNoneDOP"}) {
            SCOPED_TRACE(std::string(file) + (mode[5] == 'D' ? " DoP" : " PCM"));
            Request range;
            range.sets = {mode};
            range.first = 1000;
            range.last = 9000;
            const DecodeRun r = HostDecode(P(file), range);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.pcm.size() / r.format.nBlockAlign, 8000u);
            EXPECT_EQ(r.positions.front(), 0u);
            Request seek;
            seek.sets = {mode};
            seek.seek = 12000;
            Request plain;
            plain.sets = {mode};
            const DecodeRun whole = HostDecode(P(file), plain);
            const DecodeRun s = HostDecode(P(file), seek);
            ASSERT_FALSE(s.failed);
            const uint64_t wholeFrames = whole.pcm.size() / whole.format.nBlockAlign;
            const uint64_t seekFrames = s.pcm.size() / s.format.nBlockAlign;
            EXPECT_LE(seekFrames, wholeFrames - 12000 + 16384);
            EXPECT_GE(seekFrames + 64, wholeFrames - 12000);
        }
    }
}

// Damaged layouts are refused with their reason and never read through a
// buffer of a claimed size; a tag offset past the end opens without tags; a
// last block of zeros ends in the idle pattern, not a click.
TEST_F(DsdDecode, DamagedFilesAreRefusedWithTheirReason)
{
    const std::vector<std::vector<uint8_t>> one{dsdtest::SigmaDelta(1000, kAmp, 2822400, 0.05)};
    const std::string good = dsdtest::Dsf(one, 2822400);
    auto patched = [&](size_t at, uint64_t v, int n) {
        std::string s = good;
        s.replace(at, size_t(n), LE(v, n));
        return s;
    };
    // Offsets in the DSF: "DSD " 0, "fmt " 28 (payload at 40), "data" 80.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;   // null: opens
    };
    std::string dataFirst = good;
    dataFirst.replace(28, 4, "xxxx");
    const Case cases[] = {
        {"block size 0", patched(40 + 32, 0, 4), "Error DSF format chunk invalid"},
        {"huge block size", patched(40 + 32, 0x7FFFFFFF, 4), "Error DSF format chunk invalid"},
        {"no channels", patched(40 + 12, 0, 4), "Error DSF format chunk invalid"},
        {"40 channels", patched(40 + 12, 40, 4), "Error DSF format chunk invalid"},
        {"format id 1", patched(40 + 4, 1, 4), "Error Only format id: 0 (raw) supported"},
        {"8 bits", patched(40 + 20, 8, 4), "Error Only 1 bits per sample supported"},
        {"data before fmt", dataFirst, "Error DSF format chunk missing"},
        {"huge fmt chunk", patched(28 + 4, 0x7FFFFFFFFFFFull, 8), "Cannot find DSD data chunk"},
        {"truncated", good.substr(0, 60), "Cannot find DSD data chunk"},
        {"huge data chunk", patched(80 + 4, 0x7FFFFFFFFFFFull, 8), nullptr},
        {"tag offset past the end", patched(20, good.size() + 1000, 8), nullptr},
        {"DSDIFF cut", dsdtest::Dff(one, 2822400).substr(0, 40), "Cannot find DSD data chunk"},
        {"DSDIFF not DSD", "FRM8" + dsdtest::BE(100, 8) + "AIFF" + std::string(100, '\0'), "Error Format Chunk Invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("damaged") + (c.name[0] == 'D' ? ".dff" : ".dsf"));
        WriteFile(path, c.bytes);
        CapturedReport log(P("log"));
        const DecodeRun r = HostDecode(path, {}, &log.report);
        if (c.error) {
            EXPECT_EQ(r.opened, 0u);
            EXPECT_TRUE(log.Has(c.error)) << log.Text();
        } else {
            ASSERT_EQ(r.opened, 1u) << log.Text();
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.tags.Count(), 0);
            // The audio is what the file holds.
            EXPECT_LE(r.info.Lengthmsec, 60);
        }
    }
    // Zero padding of the last block decodes as the idle pattern: the end of
    // the track stays quiet.
    SetCodecOption(kDSDDecodeTo, 3);
    std::vector<std::vector<uint8_t>> silence{std::vector<uint8_t>(4096 + 100, 0x69)};
    WriteFile(P("pad.dsf"), dsdtest::Dsf(silence, 2822400));
    const DecodeRun pad = HostDecode(P("pad.dsf"));
    ASSERT_EQ(pad.opened, 1u);
    const auto s = Floats(pad.pcm);
    float peak = 0;
    for (size_t i = s.size() / 4; i < s.size(); ++i)
        peak = std::max(peak, std::fabs(s[i]));
    EXPECT_LT(peak, 0.1f);
}

// PCM through the fast paths (DSF blocks decimated where they lie, the
// doubles handed to the resampler) equals the long way byte for byte: every
// sample type, with and without a rate change, through the 192 kHz stage,
// three channels, a last read cut short, and after a seek.
// Every block of the file through the module, appended to pcm; afterOpen
// runs between the open and the first block.
bool DecodeAll(const std::string& path, bool reference, uint64_t seek, std::string& pcm,
               const std::function<void()>& afterOpen = {})
{
    STNStdReport none{0, 0, 0};
    clDecoder_DSD module(&none);
    module.referencePath = reference;
    const XStr wide(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wide.p;
    open.Flags = kOpenDecode;
    if (module.Open(&open) != 1 || (seek && module.SetPosition(seek) != 1))
        return false;
    if (afterOpen)
        afterOpen();
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock b{};
        if (module.DecodeBlock(&b) != 1)
            return false;
        pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (b.EndOfStream)
            return true;
    }
    return false;
}

TEST_F(DsdDecode, FastPcmPathsMatchTheReferencePath)
{
    std::vector<std::vector<uint8_t>> three;
    for (double hz : {700.0, 1100.0, 5000.0})
        three.push_back(dsdtest::SigmaDelta(hz, 0.45, 2822400, 0.12));
    WriteFile(P("three.dsf"), dsdtest::Dsf(three, 2822400));
    // Cut inside the last group of blocks, so that the last read is short.
    const std::string full = ReadFile(P("t64.dsf"));
    WriteFile(P("cut.dsf"), full.substr(0, full.size() - 4096 - 1000));
    // A full-scale tone, so that the integer types clip.
    const std::vector<std::vector<uint8_t>> loud{dsdtest::SigmaDelta(300, 0.99, 2822400, 0.12),
                                                 std::vector<uint8_t>(size_t(2822400 * 0.12 / 8), 0xFF)};
    WriteFile(P("loud.dff"), dsdtest::Dff(loud, 2822400));

    // Every sample type and rate option on the main case, the others where
    // their own difference lies.
    struct Case {
        const char* file;
        uint32_t rate, type;
        uint64_t seek;
    };
    const Case cases[] = {
        {"t64.dsf", 0, 0, 0},    {"t64.dsf", 1, 1, 0},    {"t64.dsf", 2, 2, 0},    {"t64.dsf", 3, 3, 0},
        {"t64.dsf", 4, 4, 0},    {"t64.dsf", 6, 0, 0},    {"t64.dsf", 5, 1, 3000}, {"t64m.dff", 1, 1, 0},
        {"t128.dff", 2, 2, 0},   {"t512.dsf", 0, 0, 0},   {"t512.dsf", 3, 3, 0},   {"three.dsf", 4, 4, 0},
        {"cut.dsf", 0, 0, 0},    {"cut.dsf", 4, 4, 0},    {"loud.dff", 0, 0, 0},   {"loud.dff", 1, 1, 0},
        {"loud.dff", 2, 2, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " rate option " + std::to_string(c.rate) + " type option " +
                     std::to_string(c.type) + " seek " + std::to_string(c.seek));
        SetCodecOption(kDSDDownSample, c.rate);
        SetCodecOption(kDSDDecodeTo, c.type);
        std::string fast, reference;
        ASSERT_TRUE(DecodeAll(P(c.file), false, c.seek, fast));
        ASSERT_TRUE(DecodeAll(P(c.file), true, c.seek, reference));
        EXPECT_GT(fast.size(), 1000u);
        EXPECT_TRUE(fast == reference) << fast.size() << " against " << reference.size() << " bytes";
    }
}


// DSF to PCM reads several block groups at once: a seek while some of them
// wait to be decimated goes on from the new place, with none of the audio
// read ahead of the old one: as the long way, which reads one group at a
// time (both start their filters afresh at the seek).
TEST_F(DsdDecode, ASeekWhileDecodingDropsTheAudioReadAhead)
{
    // Long enough that the first block leaves some of its read waiting.
    const std::vector<std::vector<uint8_t>> two{dsdtest::SigmaDelta(700, 0.45, 2822400, 2.5),
                                                dsdtest::SigmaDelta(1100, 0.45, 2822400, 2.5)};
    WriteFile(P("long.dsf"), dsdtest::Dsf(two, 2822400));
    // The first block, a seek, then the rest.
    auto decode = [&](bool reference, uint64_t seek, std::string& pcm) {
        STNStdReport none{0, 0, 0};
        clDecoder_DSD module(&none);
        module.referencePath = reference;
        const XStr wide(P("long.dsf").c_str(), true);
        STDecoderOpen open{};
        open.Path = wide.p;
        open.Flags = kOpenDecode;
        ASSERT_EQ(module.Open(&open), 1u);
        STDecodeBlock first{};
        ASSERT_EQ(module.DecodeBlock(&first), 1u);
        ASSERT_FALSE(first.EndOfStream);
        if (!reference) {
            ASSERT_GT(module.bulkEnd, module.bulkAt) << "the first block used up its read";
        }
        ASSERT_EQ(module.SetPosition(seek), 1u);
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock b{};
            ASSERT_EQ(module.DecodeBlock(&b), 1u);
            pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
            if (b.EndOfStream)
                return;
        }
        FAIL() << "no end";
    };
    for (uint64_t seek : {0u, 3000u, 150000u}) {
        SCOPED_TRACE("seek " + std::to_string(seek));
        std::string fast, reference;
        decode(false, seek, fast);
        decode(true, seek, reference);
        EXPECT_GT(fast.size(), 1000u);
        EXPECT_TRUE(fast == reference) << fast.size() << " against " << reference.size() << " bytes";
    }
}

// A seek starts the filters and the converters afresh: after the end of the
// stream (which flushed the converters) a seek decodes again, and what a
// seek gives never depends on what was decoded before it: the same bytes as
// a fresh open and the same seek, in both PCM paths and through the 192 kHz
// stage. Before, a seek after the end gave nothing, and one in the middle
// began with the history of the place it left.
TEST_F(DsdDecode, ASeekStartsTheFiltersAfresh)
{
    // Long enough that the first block is not the last.
    const std::vector<std::vector<uint8_t>> two{dsdtest::SigmaDelta(700, 0.45, 2822400, 0.7),
                                                dsdtest::SigmaDelta(1100, 0.45, 2822400, 0.7)};
    WriteFile(P("second.dsf"), dsdtest::Dsf(two, 2822400));
    WriteFile(P("second.dff"), dsdtest::Dff(two, 2822400));
    // Every block up to the end mark, appended to pcm.
    auto rest = [](clDecoder_DSD& module, std::string& pcm) {
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock b{};
            if (module.DecodeBlock(&b) != 1)
                return false;
            pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
            if (b.EndOfStream)
                return true;
        }
        return false;
    };
    // An open, `blocks` blocks (0: to the end, -1: none), the seek, then the rest.
    auto decode = [&](const std::string& file, bool reference, int blocks, uint64_t seek, std::string& pcm) {
        STNStdReport none{0, 0, 0};
        clDecoder_DSD module(&none);
        module.referencePath = reference;
        const XStr wide(P(file).c_str(), true);
        STDecoderOpen open{};
        open.Path = wide.p;
        open.Flags = kOpenDecode;
        if (module.Open(&open) != 1)
            return false;
        std::string before;
        if (blocks == 0 && !rest(module, before))
            return false;
        for (int i = 0; i < blocks; ++i) {
            STDecodeBlock b{};
            if (module.DecodeBlock(&b) != 1 || b.EndOfStream)
                return false;
        }
        return module.SetPosition(seek) == 1 && rest(module, pcm);
    };
    // blocks: how many are decoded before the seek, 0 for all of them.
    struct Case {
        const char* file;
        uint32_t rate;
        bool reference;
        int blocks;
        uint64_t seek;
    };
    const Case cases[] = {
        {"second.dsf", 0, false, 0, 0},    {"second.dsf", 0, false, 0, 3000}, {"second.dsf", 0, false, 1, 0},
        {"second.dsf", 0, false, 1, 3000}, {"second.dff", 1, false, 0, 3000}, {"second.dff", 1, false, 1, 3000},
        {"t64.dsf", 4, true, 0, 0},        {"t64.dsf", 4, true, 0, 3000},     {"t512.dsf", 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " rate option " + std::to_string(c.rate) +
                     (c.reference ? " reference path" : " fast path") +
                     (c.blocks ? " after a block" : " after the end") + " seek " + std::to_string(c.seek));
        SetCodecOption(kDSDDownSample, c.rate);
        std::string fresh, after;
        ASSERT_TRUE(decode(c.file, c.reference, -1, c.seek, fresh));
        EXPECT_TRUE(decode(c.file, c.reference, c.blocks, c.seek, after));
        EXPECT_GT(fresh.size(), 1000u);
        EXPECT_TRUE(after == fresh) << after.size() << " against " << fresh.size() << " bytes";
    }
}

// A file cut short while it plays (the data stops at a read boundary before
// the length the open found) plays what it still holds, the converters'
// last samples too; before, the audio they held back was lost.
TEST_F(DsdDecode, DataEndingBeforeItsDeclaredLengthStillFlushesTheFilters)
{
    const Tone& t = kTones[0];
    auto channels = ToneChannels(t);
    const std::string whole = dsdtest::Dsf(channels, t.rate);
    const size_t groups = 8, block = 4096, header = 92;
    const std::string path = P("shrinking.dsf");
    for (auto& c : channels)
        c.resize(groups * block);
    WriteFile(P("short-declared.dsf"), dsdtest::Dsf(channels, t.rate));
    for (uint32_t rate : {1u, 4u})
        for (bool reference : {false, true}) {
            SCOPED_TRACE("rate option " + std::to_string(rate) + (reference ? " reference path" : " fast path"));
            SetCodecOption(kDSDDownSample, rate);
            WriteFile(path, whole);
            std::string cut, declared;
            ASSERT_TRUE(DecodeAll(path, reference, 0, cut, [&] {
                ASSERT_EQ(truncate(path.c_str(), off_t(header + groups * block * channels.size())), 0);
            }));
            ASSERT_TRUE(DecodeAll(P("short-declared.dsf"), reference, 0, declared));
            // The declared file stops at its whole milliseconds; the cut one
            // has no such end, so it gives the same audio and the rest of
            // its last millisecond.
            EXPECT_GT(declared.size(), 1000u);
            ASSERT_GE(cut.size(), declared.size());
            EXPECT_LT(cut.size() - declared.size(), declared.size() / 50);
            EXPECT_TRUE(cut.compare(0, declared.size(), declared) == 0);
        }
}

} // namespace
