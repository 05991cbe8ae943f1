// The Musepack module through the decoder host: an SV8 stream made by
// mpcenc and the shared SV7 files decode to mpcdec's own samples; a decode
// range and a seek deliver their samples; the ReplayGain values of an SV7
// header are written and removed in bytes 8 to 19 alone and read back as
// tags; APEv2 tags are written for mutagen to read; malformed streams are
// refused without hanging.
#include "codecs/frame/APETagFile.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/musepack/DecoderMusepack.h"
#include "decode/host/AudioProperties.h"

#include <gtest/gtest.h>

using namespace codectest;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string S(const std::string& name) { return FixtureFile(name); }
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

struct Stream {
    const char* file;    // under tests/fixtures, or made here (no folder)
    const char* ref;     // mpcdec's samples
    const char* version;
    uint16_t channels;
};

const Stream kStreams[] = {
    {"t8.mpc", "t8.raw", "(SV8)", 2},
    {"taglib/click.mpc", "click.raw", "(SV7)", 2},
    {"beets/full.mpc", "full.raw", "(SV7)", 2},
    {"beets/empty.mpc", "empty.raw", "(SV7)", 2},
};

std::string In(const Stream& s)
{
    return std::string(s.file).find('/') == std::string::npos ? P(s.file) : S(s.file);
}

class Musepack : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        std::string command =
            "sox -n -r 44100 -c 2 -b 16 t.wav synth 1.5 sine 440 sine 660 vol 0.5 && "
            "mpcenc --silent --overwrite t.wav t8.mpc && mpcdec t8.mpc r.wav 2>/dev/null && "
            "sox r.wav -t raw t8.raw && "
            // Long enough for several audio packets (of 73728 samples each).
            "sox -n -r 44100 -c 2 -b 16 long.wav synth 6 sine 440 sine 660 vol 0.5 && "
            "mpcenc --silent --overwrite long.wav long8.mpc && mpcdec long8.mpc r.wav 2>/dev/null && "
            "sox r.wav -t raw long8.raw && "
            // Longer than the library reads ahead.
            "sox -n -r 44100 -c 2 -b 16 longer.wav synth 20 sine 440 sine 660 vol 0.5 && "
            "mpcenc --silent --overwrite longer.wav longer8.mpc && mpcdec longer8.mpc r.wav 2>/dev/null && "
            "sox r.wav -t raw longer8.raw";
        for (const char* f : {"taglib/click.mpc", "beets/full.mpc", "beets/empty.mpc"}) {
            std::string name = std::string(f).substr(std::string(f).find('/') + 1);
            name = name.substr(0, name.size() - 4);
            command += " && mpcdec " + Q(S(f)) + " r.wav 2>/dev/null && sox r.wav -t raw " + name + ".raw";
        }
        gDir = tagtest::SharedFixtureDir("musepack", command);
    }

    void SetUp() override
    {
        tagtest::ToolFixture::SetUp();
        SetCodecOption(kMusepackDecodeTo, 0);
    }

    cztest::IsolatedEnv env;
};

// The largest difference between two runs of 16-bit samples (a differing
// length counts as a large one).
int MaxDiff(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        int16_t x, y;
        std::memcpy(&x, a.data() + i, 2);
        std::memcpy(&y, b.data() + i, 2);
        worst = std::max(worst, std::abs(int(x) - int(y)));
    }
    return worst;
}

TEST_F(Musepack, StreamsDecodeToMpcdecsSamples)
{
    for (const Stream& s : kStreams) {
        SCOPED_TRACE(s.file);
        CapturedReport log(P("log." + std::to_string(getpid())));
        const DecodeRun r = HostDecode(In(s), {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed) << log.Text();
        const std::string ref = ReadFile(P(s.ref));
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(r.pcm.size(), ref.size());
        EXPECT_LE(MaxDiff(r.pcm, ref), 1);
        EXPECT_EQ(r.format.nChannels, s.channels);
        EXPECT_EQ(r.format.wBitsPerSample, 16);
        const uint64_t frames = ref.size() / 4;
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(frames).UTF8()));
        EXPECT_NE(Value(r.props, L"Encoder Settings").find(s.version), std::string::npos) << Fields(r.props);
        EXPECT_EQ(Value(r.props, L"Encoder").find("Musepack "), 0u);
        EXPECT_NE(Value(r.props, L"Audio Quality").find("(Lossy)"), std::string::npos);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), frames * 1000 / 44100);
        EXPECT_EQ(r.info.FileSize, int64_t(ReadFile(In(s)).size()));
    }
    // The tagged file's APEv2 tag is read.
    const DecodeRun full = HostDecode(S("beets/full.mpc"));
    EXPECT_NE(Value(full.props, L"ID Tag").find("APEv2"), std::string::npos) << Fields(full.props);
    EXPECT_GT(full.tags.Count(), 0);
    // The other output formats carry the same audio.
    SetCodecOption(kMusepackDecodeTo, 3);
    const DecodeRun f = HostDecode(P("t8.mpc"));
    ASSERT_EQ(f.opened, 1u);
    EXPECT_EQ(f.format.wFormatTag, kWaveFormatIEEEFloat);
    EXPECT_EQ(f.pcm.size(), ReadFile(P("t8.raw")).size() * 2);
}

// A range ends at the first frame at or after its end, that frame whole; a
// seek lands on the sample asked for.
TEST_F(Musepack, RangesAndSeeksDeliverTheirSamples)
{
    const std::string whole = ReadFile(P("t8.raw"));
    Request range;
    range.first = 10000;
    range.last = 30000;
    const DecodeRun r = HostDecode(P("t8.mpc"), range);
    ASSERT_EQ(r.opened, 1u);
    EXPECT_TRUE(r.ended);
    const uint64_t frames = r.pcm.size() / 4;
    EXPECT_GE(frames, 20000u);
    EXPECT_LT(frames, 20000u + 1152u);
    EXPECT_LE(MaxDiff(r.pcm, whole.substr(10000 * 4, r.pcm.size())), 1);
    EXPECT_EQ(r.positions.front(), 0u);
    for (uint64_t target : {uint64_t(1), uint64_t(1152), uint64_t(40000)}) {
        SCOPED_TRACE(target);
        Request seek;
        seek.seek = target;
        const DecodeRun s = HostDecode(P("t8.mpc"), seek);
        ASSERT_FALSE(s.failed);
        EXPECT_LE(MaxDiff(s.pcm, whole.substr(target * 4)), 1);
    }
}

// Back to the start after decoding part of the stream: the same samples as
// the first time (the library's own seek keeps the synthesis history).
TEST_F(Musepack, ASeekBackGivesTheSameSamplesAgain)
{
    STNStdReport none{0, 0, 0};
    clDecoder_Musepack module(&none);
    const XStr path(P("t8.mpc").c_str(), true);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenDecode;
    ASSERT_EQ(module.Open(&open), 1u);
    auto some = [&] {
        std::string out;
        for (int i = 0; i < 3; ++i) {
            STDecodeBlock b{};
            if (!module.DecodeBlock(&b))
                break;
            out.append(reinterpret_cast<const char*>(b.Data), b.Size);
        }
        return out;
    };
    const std::string first = some();
    ASSERT_FALSE(first.empty());
    for (uint64_t target : {uint64_t(0), uint64_t(5000)}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(module.SetPosition(target), 1u);
        const std::string again = some();
        EXPECT_EQ(again.substr(0, first.size() - target * 4), first.substr(target * 4));
    }
    module.Close(nullptr);
}

// A seek past the audio a stream still holds answers in bounded time, where
// the library's own seek walked on past the end of the file for ever:
// refused past the last whole packet of a cut file; in a file of tiny
// packets whose seek table points past its end, at its end; a seek into the
// audio that is there still lands on its samples.
TEST_F(Musepack, SeeksPastTheAudioAStreamHoldsAreRefused)
{
    const std::string whole = ReadFile(P("long8.mpc"));
    const std::string samples = ReadFile(P("long8.raw"));
    ASSERT_GT(samples.size(), 200000u * 4);
    // Cut in the second audio packet: the first one alone is whole.
    WriteFile(P("cut8.mpc"), whole.substr(0, whole.size() / 2));
    // Found by fuzzing: a header packet whose size is shorter than its key
    // and size field (the library takes it as the size of what follows
    // them, and reads on), then the pointer to a seek table of no entries,
    // which the library indexes at -1.
    const std::string emptyTable(
        "\x4d\x50\x43\x4b\x53\x48\x0e\xef\x2a\x29\x81\x08\x84\x83\x5e\x00"
        "\x05\x19\x52\x47\x00\x53\x4f\x08\x44\x00\x00\x00\x00\x41\x50\x04"
        "\x1c\x41\x54\x04\x1c\x41\x50\x04\x1c\x41\x50\x04\x04\x1c\x41\x50"
        "\x04\x1c\x41\x49\x04\x1c\x41\x55\x55\xeb\x3f\xe9\xb3\xf8\x7e\xb2"
        "\xaa\xaa\xaa\x72\x00\x2a\x0d\x22\x0e\xef\x2a\x29\x81\x08\x84\x83"
        "\x62\x62\x62\x62\x62\x62\x62\x62\x10\x53\x54\x03",
        92);
    WriteFile(P("empty-table.mpc"), emptyTable);
    enum Outcome { kRefused = 0, kLands = 1, kAtTheEnd = 4 };
    struct Case {
        std::string file;
        uint64_t target;
        Outcome outcome;
        bool ofLong8;   // long8.mpc or a cut of it: where it lands, its samples
    };
    const Case cases[] = {
        {S("taglib/sv8_header.mpc"), 100000, kAtTheEnd, false},
        {P("empty-table.mpc"), 100, kLands, false},
        {P("empty-table.mpc"), 5000, kLands, false},
        {P("cut8.mpc"), 250000, kRefused, true},
        {P("cut8.mpc"), 200000, kRefused, true},
        {P("long8.mpc"), 250000, kLands, true},
        {P("cut8.mpc"), 1000, kLands, true},
        {P("cut8.mpc"), 50000, kLands, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.target));
        const int status = cztest::InChildWithin(30, [&] {
            STNStdReport none{0, 0, 0};
            clDecoder_Musepack module(&none);
            const XStr path(c.file.c_str(), true);
            STDecoderOpen open{};
            open.Path = path.p;
            open.Flags = kOpenDecode;
            if (module.Open(&open) != 1)
                return 3;
            if (module.SetPosition(c.target) != 1)
                return int(kRefused);
            STDecodeBlock b{};
            if (!module.DecodeBlock(&b))
                return 6;
            if (b.Size == 0)
                return b.EndOfStream ? int(kAtTheEnd) : 7;
            const std::string got(reinterpret_cast<const char*>(b.Data), b.Size);
            if (!c.ofLong8)
                return int(kLands);
            return MaxDiff(got, samples.substr(c.target * 4, got.size())) <= 1 ? int(kLands) : 5;
        });
        EXPECT_EQ(status, int(c.outcome));
    }
    // A refused seek leaves decoding where it stood (the library reads on
    // from where the input is).
    const std::string longer = ReadFile(P("longer8.mpc"));
    WriteFile(P("cut-longer8.mpc"), longer.substr(0, longer.size() * 3 / 4));
    STNStdReport none{0, 0, 0};
    clDecoder_Musepack module(&none);
    const XStr path(P("cut-longer8.mpc").c_str(), true);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenDecode;
    ASSERT_EQ(module.Open(&open), 1u);
    std::string pcm;
    for (int i = 0; i < 24; ++i) {
        STDecodeBlock b{};
        ASSERT_EQ(module.DecodeBlock(&b), 1u);
        pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (i == 0) {
            EXPECT_EQ(module.SetPosition(19 * 44100), 0u);
        }
    }
    EXPECT_GT(pcm.size(), 10u * 44100 * 4);
    EXPECT_LE(MaxDiff(pcm, ReadFile(P("longer8.raw")).substr(0, pcm.size())), 1);
    module.Close(nullptr);
}

// A damaged audio packet stops decoding at the frame the library finds
// damaged: the frames before it come out whatever block they fall in, so
// that a seek followed by decoding gives what decoding from the start gave
// from there. Before, a block that met the damage was dropped whole, and
// where blocks began decided what came out.
TEST_F(Musepack, FramesBeforeDamageComeOutWhereverABlockBegins)
{
    std::string bytes = ReadFile(P("long8.mpc"));
    // The audio packets: a two-letter key and the packet's size in 7-bit groups.
    std::vector<size_t> packets;
    for (size_t at = 4; at + 3 <= bytes.size();) {
        uint64_t size = 0;
        size_t i = at + 2;
        for (; i < bytes.size() && i < at + 11; ++i) {
            size = size << 7 | (uint8_t(bytes[i]) & 0x7F);
            if (!(uint8_t(bytes[i]) & 0x80))
                break;
        }
        if (size < 3 || bytes.compare(at, 2, "SE") == 0)
            break;
        if (bytes.compare(at, 2, "AP") == 0)
            packets.push_back(at);
        at += size;
    }
    ASSERT_GE(packets.size(), 3u);
    for (size_t at = packets[2] + 200; at < packets[2] + 2200; at += 7)
        bytes[at] = char(~bytes[at]);
    const std::string path = P("damaged8.mpc");
    WriteFile(path, bytes);
    const DecodeRun whole = HostDecode(path);
    ASSERT_EQ(whole.opened, 1u);
    EXPECT_TRUE(whole.failed);
    EXPECT_GE(whole.pcm.size(), 2u * 73728 * 4);
    for (const uint64_t target : {uint64_t(1000), uint64_t(100000), uint64_t(150000)}) {
        SCOPED_TRACE(target);
        Request rq;
        rq.seek = target;
        const DecodeRun sought = HostDecode(path, rq);
        EXPECT_TRUE(sought.failed);
        EXPECT_EQ(sought.pcm.size(), whole.pcm.size() - target * 4);
        EXPECT_TRUE(sought.pcm == whole.pcm.substr(target * 4));
    }
}

bool SetTags(const std::string& path, const NTag& tags)
{
    RegisterCodecModules();
    clSnDecoder host;
    const XStr wide(path.c_str(), true);
    if (!host.LoadFor(wide.p, nullptr))
        return false;
    XMem raw;
    tags.ToRaw(raw);
    STDecoderQuery q{};
    q.Text1 = wide.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    return host.Set(L"IDTags", &q) == 1;
}

bool DeleteNames(const std::string& path, const std::wstring& names)
{
    clSnDecoder host;
    const XStr wide(path.c_str(), true);
    return host.LoadFor(wide.p, nullptr) && host.DeleteATag(wide.p, names.c_str()) == 1;
}

// ReplayGain into an SV7 header: only bytes 8 to 19 change, the values read
// back as tags and no ReplayGain item goes into the APEv2 tag; a removal
// zeroes its field and drops the item from the tags.
TEST_F(Musepack, ReplayGainGoesIntoTheSv7Header)
{
    const std::string before = ReadFile(S("beets/full.mpc"));
    const std::string path = P("rg.mpc");
    WriteFile(path, before);
    NTag t;
    t.Add(L"replaygain_track_gain", L"-6.5 dB");
    t.Add(L"replaygain_track_peak", L"0.5");
    t.Add(L"replaygain_album_gain", L"+1.25 dB");
    t.Add(L"replaygain_album_peak", L"0.75");
    ASSERT_TRUE(SetTags(path, t));
    const std::string after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    std::string expect = before;
    auto put = [&](size_t at, uint16_t v) {
        expect[at] = char(v & 0xFF);
        expect[at + 1] = char(v >> 8);
    };
    put(8, 13885);            // 0.5 x 32768 / 1.18
    put(12, 16384);           // 0.5 x 32768
    put(14, uint16_t(-650));  // -6.5 dB
    put(16, 24576);           // 0.75 x 32768
    put(18, 125);             // 1.25 dB
    EXPECT_EQ(after, expect);
    EXPECT_EQ(tagtest::Shell(std::string(tagtest::Python()) +
                             " -c \"import mutagen,sys\nt=mutagen.File(sys.argv[1]).tags\n"
                             "print(sorted(k.lower() for k in t.keys() if 'replaygain' in k.lower()))\" " +
                             Q(path)),
              "[]\n");
    const DecodeRun r = HostDecode(path, {});
    EXPECT_EQ(Value(r.tags, L"replaygain_track_gain"), "-6.5 dB");
    EXPECT_EQ(Value(r.tags, L"replaygain_album_gain"), "1.25 dB");
    EXPECT_NEAR(std::stod(Value(r.tags, L"replaygain_track_peak")), 0.5, 0.01);
    EXPECT_NEAR(std::stod(Value(r.tags, L"replaygain_album_peak")), 0.75, 0.01);

    ASSERT_TRUE(DeleteNames(path, std::wstring(L"replaygain_album_peak") + L'\0' + L'\0'));
    std::string removed = expect;
    removed[16] = removed[17] = 0;
    const std::string now = ReadFile(path);
    EXPECT_EQ(now.substr(0, 20), removed.substr(0, 20));
    EXPECT_EQ(Value(HostDecode(path, {}).tags, L"replaygain_album_peak"), "");

    // An SV8 file keeps its header; its header's peak of 0 means no
    // ReplayGain, whatever an APEv2 tag holds.
    const std::string sv8 = P("rg8.mpc");
    WriteFile(sv8, ReadFile(P("t8.mpc")));
    ASSERT_TRUE(SetTags(sv8, t));
    EXPECT_EQ(ReadFile(sv8), ReadFile(P("t8.mpc")));
    NTag inTag;
    inTag.Add(L"replaygain_track_gain", L"-3 dB");
    inTag.Add(L"Title", L"x");
    ASSERT_TRUE(WriteAPEv2TagFile(XStr(sv8.c_str(), true).p, inTag, nullptr, "test"));
    const DecodeRun eight = HostDecode(sv8, {});
    EXPECT_EQ(Value(eight.tags, L"Title"), "x");
    EXPECT_EQ(Value(eight.tags, L"replaygain_track_gain"), "");
}

// APEv2 tags are written for mutagen to read, the audio unchanged, and removed.
TEST_F(Musepack, Apev2TagsAreWrittenAndRemoved)
{
    for (const char* source : {"beets/full.mpc", "taglib/click.mpc"}) {
        SCOPED_TRACE(source);
        const std::string path = P("tag.mpc");
        WriteFile(path, ReadFile(S(source)));
        NTag t;
        t.Add(L"Title", L"Ünïcode");
        t.Add(L"Artist", L"Somebody");
        ASSERT_TRUE(SetTags(path, t));
        EXPECT_EQ(tagtest::Shell(std::string(tagtest::Python()) +
                                 " -c \"import mutagen,sys\nt=mutagen.File(sys.argv[1]).tags\n"
                                 "print(t['Title'], t['Artist'])\" " +
                                 Q(path)),
                  "Ünïcode Somebody\n");
        const DecodeRun r = HostDecode(path, {});
        EXPECT_EQ(Value(r.tags, L"Title"), "Ünïcode");
        const std::string name = std::string(source).substr(std::string(source).find('/') + 1);
        EXPECT_LE(MaxDiff(r.pcm, ReadFile(P(name.substr(0, name.size() - 4) + ".raw"))), 1);
        ASSERT_TRUE(DeleteNames(path, L""));
        // What stays is the header's ReplayGain.
        const DecodeRun gone = HostDecode(path, {});
        EXPECT_EQ(Value(gone.tags, L"Title"), "");
        EXPECT_EQ(Value(gone.props, L"ID Tag"), "") << Fields(gone.props);
    }
}

// Headers of older stream versions, and streams that crashed or hung other
// readers, are refused or decode to an end, in bounded time.
TEST_F(Musepack, MalformedStreamsAreRefusedWithoutHanging)
{
    for (const char* f : {"taglib/sv4_header.mpc", "taglib/sv5_header.mpc", "taglib/sv8_header.mpc",
                          "taglib/infloop.mpc", "taglib/segfault.mpc", "taglib/segfault2.mpc",
                          "taglib/zerodiv.mpc"}) {
        SCOPED_TRACE(f);
        const int status = cztest::InChildWithin(30, [&] {
            const DecodeRun r = HostDecode(S(f));
            if (!r.opened)
                return 0;
            return r.ended || r.failed ? 1 : 2;
        });
        EXPECT_TRUE(status == 0 || status == 1) << status;
        if (std::string(f).find("sv4") != std::string::npos || std::string(f).find("sv5") != std::string::npos) {
            EXPECT_EQ(status, 0);
        }
    }
}

} // namespace
