// The Wave module through the decoder host, over files made by ffmpeg and
// sox, checked against ffmpeg's decode and ffprobe's and exiftool's reading
// of what we write.
#include "decode/wave/WaveModule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/text/Md5.h"
#include "decode/host/SnDecoder.h"
#include "decode/riff/tests/RIFFTestSupport.h"
#include "kz/tests/WebPeers.h"

using namespace rifftest;
using tagtest::Q;

namespace {

std::string U8(const XStr& s)
{
    return s.UTF8();
}

XStr W(const std::string& s)
{
    return XStr(s.c_str(), true);
}

std::map<std::string, std::string> Elements(const uint8_t* raw, uint32_t size)
{
    std::map<std::string, std::string> out;
    NTag t;
    if (raw && t.FromRaw(raw, size))
        for (int64_t i = 0; i < t.Count(); ++i)
            out[t.GetAt(i)->Name.UTF8()] = t.GetAt(i)->Data.size && t.GetAt(i)->Value.IsEmpty()
                                                ? std::string(reinterpret_cast<char*>(t.GetAt(i)->Data.ptr),
                                                              t.GetAt(i)->Data.size)
                                                : std::string(t.GetAt(i)->Value.UTF8());
    return out;
}

class WaveModule : public tagtest::ToolFixture {
protected:
    static std::string dir;

    static std::string F(const std::string& name) { return dir + "/" + name; }

    static void SetUpTestSuite()
    {
        dir = tagtest::FixtureDir("wave");
        const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 ";
        tagtest::SetupShell(sine + "-ac 2 -metadata title=ListTitle -metadata artist=ListArtist -c:a pcm_s16le " +
                            Q(F("pcm16.wav")));
        tagtest::SetupShell(sine + "-af aformat=channel_layouts=5.1 -c:a pcm_s24le " + Q(F("ext24.wav")));
        tagtest::SetupShell(sine + "-ac 1 -ar 48000 -c:a pcm_f32le " + Q(F("float.wav")));
        tagtest::SetupShell(sine + "-ac 2 -ar 48000 -c:a pcm_s16le -rf64 always " + Q(F("rf64.wav")));
        tagtest::SetupShell(sine + "-ac 2 -write_bext 1 -metadata description=BextDescription -metadata "
                                   "originator=Cadenzio -metadata time_reference=4800 -c:a pcm_s16le " +
                            Q(F("bwf.wav")));
        tagtest::SetupShell(sine + "-ac 1 -ar 8000 -c:a pcm_alaw " + Q(F("alaw.wav")));
        tagtest::SetupShell(sine + "-ac 2 -b:a 128k -c:a libmp3lame " + Q(F("mp3.wav")));
        tagtest::SetupShell("sox -n -r 44100 -b 16 -c 2 " + Q(F("sox.wav")) + " synth 1 sine 440");
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;

    // A copy to write to.
    std::string Copy(const std::string& name)
    {
        std::string to = scratch / name;
        cztest::WriteFile(to, cztest::ReadFile(F(name)));
        return to;
    }

    static void Setting(const wchar_t* name, uint32_t value)
    {
        XStr key;
        SettingsFamilyKey(key, L"\\Tagging");
        ASSERT_TRUE(XRegistry::SetDWORD(value, name, SettingsRootHKCU(), key.p));
    }
};

std::string WaveModule::dir;

// A host with the Wave module loaded for a path, reporting into a file.
struct Host {
    CapturedReport log;
    clSnDecoder dec;
    explicit Host(const std::string& logPath) : log(logPath)
    {
        EXPECT_TRUE(dec.LoadFor(L"x.wav", &log.report));
        EXPECT_STREQ(XStr(dec.GetName()).UTF8(), "Wave");
    }
    uint32_t Open(const std::string& path, uint32_t flags, STDecoderOpen& request)
    {
        request = STDecoderOpen{};
        pathText = W(path);
        request.Path = pathText.p;
        request.Flags = flags;
        return dec.Open(&request);
    }
    // Every decoded byte; the block formats must all be `format`.
    std::string DecodeAll()
    {
        std::string out;
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock b{};
            if (!dec.DecodeBlock(&b))
                return out + "<failed>";
            if (b.Data && b.Size)
                out.append(reinterpret_cast<char*>(b.Data), b.Size);
            if (b.EndOfStream)
                break;
        }
        return out;
    }
    bool WriteTags(const std::string& path, const NTag& tags)
    {
        XMem raw;
        tags.ToRaw(raw);
        STDecoderQuery q{};
        XStr p = W(path);
        q.Text1 = p.p;
        q.Data = raw.ptr;
        q.Number = uint32_t(raw.size);
        return dec.Set(L"IDTags", &q) == 1;
    }
    XStr pathText;
};

std::string Md5(const std::string& bytes)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, bytes.data(), bytes.size());
    unsigned char d[16];
    Md5Final(d, &ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

std::string FfmpegRaw(const std::string& file, const std::string& format)
{
    return tagtest::Shell("ffmpeg -v error -i " + Q(file) + " -map 0:a -f " + format + " - | md5sum").substr(0, 32);
}

} // namespace

TEST_F(WaveModule, OpensWithInformationPropertiesAndTags)
{
    struct Case {
        const char* file;
        int channels, rate, bits;
        int64_t bps;
        int64_t lengthMs;
        std::map<std::string, std::string> props;
    };
    const Case cases[] = {
        {"pcm16.wav", 2, 44100, 16, 44100 * 4 * 8, 1000,
         {{"Audio Quality", "CD  (Lossless)"},
          {"Encoder Settings", "PCM"},
          {"Wave Header", "Wave Format PCM"},
          {"Channel Mapping", "Left, Right"},
          {"Sample Count", "44,100"},
          {"Gapless", "Yes"},
          {"ID Tag", "LIST"},
          {"Contains", "ID Tag [LIST]"}}},
        {"ext24.wav", 6, 44100, 24, 44100 * 18 * 8, 1000,
         {{"Audio Quality", "Perfect  (Lossless)"},
          {"Wave Header", "Wave Format Extensible"},
          {"Channel Mapping", "Left,  Right,  Center,  Sub-woofer,  Back Left,  Back Right"}}},
        {"float.wav", 1, 48000, 32, 48000 * 4 * 8, 1000,
         {{"Encoder Settings", "IEEE Float"}, {"Channel Mapping", "Center"}, {"Audio Quality", "DVD  (Lossless)"}}},
        {"rf64.wav", 2, 48000, 16, 48000 * 4 * 8, 1000, {{"Audio Quality", "DAT  (Lossless)"}, {"Sample Count", "48,000"}}},
        {"bwf.wav", 2, 44100, 16, 44100 * 4 * 8, 1000, {{"ID Tag", "LIST & BEXT v1"}, {"Contains", "ID Tag [LIST & BEXT v1]"}}},
        {"alaw.wav", 1, 8000, 8, 8000 * 8, 1000,
         {{"Encoder Settings", "Unknown ACM ID: 6"}, {"Audio Quality", "Low  (Lossy)"}, {"Gapless", "No"}}},
        {"mp3.wav", 2, 44100, 16, 128000, 1000, {{"Encoder Settings", "MPEG-1 Layer 3"}, {"Audio Quality", "Medium  (Lossy)"}}},
        {"sox.wav", 2, 44100, 16, 44100 * 4 * 8, 1000, {{"Audio Quality", "CD  (Lossless)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(F(c.file), kOpenInfo | kOpenTags | kOpenProperties, r), 1u) << h.log.Text();
        EXPECT_EQ(r.Info.WFXEx.Format.nChannels, c.channels);
        EXPECT_EQ(int(r.Info.WFXEx.Format.nSamplesPerSec), c.rate);
        EXPECT_EQ(r.Info.WFXEx.Format.wBitsPerSample, c.bits);
        EXPECT_EQ(r.Info.bps, c.bps);
        EXPECT_NEAR(double(r.Info.Lengthmsec), double(c.lengthMs), 30);
        auto props = Elements(r.PropData, r.PropSize);
        for (const auto& [name, value] : c.props)
            EXPECT_EQ(props[name], value) << name;
        auto tags = Elements(r.TagData, r.TagSize);
        EXPECT_EQ(tags["_riff_1"], "fmt ");
        h.dec.Close(nullptr);
    }
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(F("pcm16.wav"), kOpenTags, r), 1u);
    auto tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["Title"], "ListTitle");
    EXPECT_EQ(tags["Artist"], "ListArtist");
    EXPECT_EQ(tags["_riff_2"], "data");
    ASSERT_EQ(h.Open(F("bwf.wav"), kOpenTags, r), 1u);
    tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["Description"], "BextDescription");
    EXPECT_EQ(tags["Originator"], "Cadenzio");
    EXPECT_EQ(tags["TimeReference"], "4800");
}

TEST_F(WaveModule, DecodesLikeFfmpegAndSeeksToTheFrame)
{
    const struct {
        const char* file;
        const char* ffmpegFormat;
        uint32_t blockAlign;
    } cases[] = {
        {"pcm16.wav", "s16le", 4}, {"ext24.wav", "s24le", 18}, {"float.wav", "f32le", 4},
        {"rf64.wav", "s16le", 4},  {"sox.wav", "s16le", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(F(c.file), kOpenDecode, r), 1u) << h.log.Text();
        const std::string all = h.DecodeAll();
        EXPECT_EQ(Md5(all), FfmpegRaw(F(c.file), c.ffmpegFormat));
        // A seek lands on the frame's bytes.
        const uint64_t frame = 12345;
        ASSERT_EQ(h.dec.SetPosition(frame), 1u);
        STDecodeBlock b{};
        ASSERT_EQ(h.dec.DecodeBlock(&b), 1u);
        ASSERT_GE(b.Size, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data), 64), all.substr(frame * c.blockAlign, 64));
        EXPECT_NEAR(double(b.PositionMsec), 12345.0 * 1000 / r.Info.WFXEx.Format.nSamplesPerSec, 1);
        // A decode range: the frames from 1000 to 3000.
        STDecoderQuery q{};
        q.RangeStart = 1000;
        q.RangeEnd = 3000;
        ASSERT_EQ(h.dec.Set(L"Set Decode Range", &q), 1u);
        ASSERT_EQ(h.Open(F(c.file), kOpenDecode, r), 1u);
        EXPECT_EQ(r.Info.FileSize, int64_t(2000 * c.blockAlign));
        EXPECT_EQ(h.DecodeAll(), all.substr(1000 * c.blockAlign, 2000 * c.blockAlign));
    }
}

TEST_F(WaveModule, CompressedPayloads)
{
    // A-law: information and tags, but no decoder.
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(F("alaw.wav"), kOpenInfo | kOpenTags | kOpenProperties, r), 1u);
    EXPECT_EQ(h.Open(F("alaw.wav"), kOpenDecode, r), 0u);
    EXPECT_NE(h.log.Text().find("*** Error: Error Cannot Create Wave Decoder (Unknown ACM ID: 6)?"), std::string::npos);

    // MPEG: the length comes from the fact chunk, the audio from the MP3 module.
    Host m(scratch / "log2");
    ASSERT_EQ(m.Open(F("mp3.wav"), kOpenInfo, r), 1u);
    EXPECT_EQ(r.Info.WFXEx.Format.wFormatTag, kWaveFormatPCM);
    EXPECT_EQ(r.Info.WFXEx.Format.wBitsPerSample, 16);
    const std::string probe = tagtest::Shell("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + Q(F("mp3.wav")));
    EXPECT_NEAR(double(r.Info.Lengthmsec), std::stod(probe) * 1000, 30);
    const uint32_t opened = m.Open(F("mp3.wav"), kOpenDecode, r);
    bool mp3Module = false;
    for (int i = 0; i < DecoderModuleCount(); ++i)
        if (XStrEqualExact(DecoderModuleRow(i)->Name, L"MP3-mpeg123"))
            mp3Module = DecoderModuleAvailable(i);
    if (mp3Module) {
        ASSERT_EQ(opened, 1u) << m.log.Text();
        STDecodeBlock b{};
        ASSERT_EQ(m.dec.DecodeBlock(&b), 1u);
        EXPECT_GT(b.Size, 0u);   // the first block already holds audio
    } else {
        EXPECT_EQ(opened, 0u);
        EXPECT_NE(m.log.Text().find("*** Error: Error loading MP3 Sub-Decoder"), std::string::npos) << m.log.Text();
    }
}

TEST_F(WaveModule, TagWritesFollowTheSettingsAndReadBack)
{
    const std::string md5 = tagtest::AudioMd5(F("sox.wav"));
    auto probe = [](const std::string& file) {
        return tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(file));
    };
    {
        // Default settings on a file without tags: LIST at the end.
        std::string f = Copy("sox.wav");
        Host h(scratch / "log");
        NTag t;
        t.Add(L"Title", L"New Title");
        t.Add(L"Album", L"The Album");
        t.Add(L"Track", L"4");
        ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
        const std::string bytes = cztest::ReadFile(f);
        auto walked = Walk(bytes);
        ASSERT_GE(walked.size(), 3u);
        EXPECT_EQ(walked.back().code, "LIST") << Layout(bytes);
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
        const std::string p = probe(f);
        EXPECT_NE(p.find("TAG:title=New Title"), std::string::npos) << p;
        EXPECT_NE(p.find("TAG:album=The Album"), std::string::npos) << p;
        EXPECT_NE(p.find("TAG:track=4"), std::string::npos) << p;
        const std::string x = tagtest::Shell("exiftool -s -RIFF:Title -RIFF:Product " + Q(f));
        EXPECT_NE(x.find("New Title"), std::string::npos) << x;
        EXPECT_NE(x.find("The Album"), std::string::npos) << x;

        // "Description" makes a bext chunk first in the file, not a LIST entry.
        NTag d;
        d.Add(L"Description", L"Broadcast words");
        d.Add(L"Title", L"Second");
        ASSERT_TRUE(h.WriteTags(f, d)) << h.log.Text();
        const std::string after = cztest::ReadFile(f);
        EXPECT_EQ(Walk(after).front().code, "bext") << Layout(after);
        EXPECT_EQ(BodyOf(after, "LIST").find("Broadcast"), std::string::npos);
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
        const std::string p2 = probe(f);
        EXPECT_NE(p2.find("TAG:comment=Broadcast words"), std::string::npos) << p2;
        EXPECT_NE(p2.find("TAG:title=Second"), std::string::npos) << p2;
        EXPECT_NE(p2.find("TAG:album=The Album"), std::string::npos) << p2;
        const std::string x2 = tagtest::Shell("exiftool -s -Description " + Q(f));
        EXPECT_NE(x2.find("Broadcast words"), std::string::npos) << x2;

        // Deleting one name takes it out of every chunk; no names, all of them.
        ASSERT_EQ(h.dec.DeleteATag(W(f).p, L"Title\0"), 1u) << h.log.Text();
        const std::string p3 = probe(f);
        EXPECT_EQ(p3.find("TAG:title="), std::string::npos) << p3;
        EXPECT_NE(p3.find("TAG:album=The Album"), std::string::npos) << p3;
        EXPECT_NE(p3.find("TAG:comment=Broadcast words"), std::string::npos) << p3;
        ASSERT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 1u) << h.log.Text();
        const std::string gone = cztest::ReadFile(f);
        EXPECT_EQ(BodyOf(gone, "LIST"), "");
        EXPECT_EQ(BodyOf(gone, "bext"), "");
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
    }
    {
        // LIST before the audio into a JUNK chunk: the data does not move.
        Setting(kWaveLISTPos, 1);
        Setting(kWaveLISTTrack, 1);
        Setting(kWaveLISTAlbum, 1);
        const std::string audio(4000, '\x11');
        std::string f = scratch / "junk.wav";
        cztest::WriteFile(f, Wave(Chunk("fmt ", Fmt16()) + Junk(3000) + Chunk("data", audio)));
        const size_t dataAt = Walk(cztest::ReadFile(f)).back().at;
        Host h(scratch / "log");
        NTag t;
        t.Add(L"Track", L"9");
        t.Add(L"Album", L"In ISRC");
        ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
        const std::string bytes = cztest::ReadFile(f);
        EXPECT_EQ(Layout(bytes), "fmt :16@12 LIST:30@36 JUNK:2962@74 data:4000@" + std::to_string(dataAt) + " ");
        EXPECT_EQ(BodyOf(bytes, "LIST"), "INFO" + Chunk("TRCK", std::string("9\0", 2)) + Chunk("ISRC", std::string("In ISRC\0", 8)));
        EXPECT_EQ(BodyOf(bytes, "data"), audio);
        // "(none)" writes nothing to an untagged file.
        Setting(kWaveTagDefault, 2);
        std::string g = Copy("sox.wav");
        const std::string before = cztest::ReadFile(g);
        ASSERT_TRUE(h.WriteTags(g, t));
        EXPECT_EQ(cztest::ReadFile(g), before);
    }
}

TEST_F(WaveModule, WritesToDamagedOrFullFilesFailAndChangeNothing)
{
    NTag t;
    t.Add(L"Title", L"x");
    t.Add(L"Description", L"y");
    const std::string data(400, '\x22');
    const std::string damaged[] = {
        Wave(Chunk("fmt ", Fmt16()) + std::string(2, '\0') + Chunk("data", data)),
        Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data, 100000)),
        "RIFF" + LE(4, 4) + "AVI ",
    };
    for (const std::string& bytes : damaged) {
        std::string f = scratch / "bad.wav";
        cztest::WriteFile(f, bytes);
        Host h(scratch / "log");
        EXPECT_FALSE(h.WriteTags(f, t));
        EXPECT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 0u);
        EXPECT_NE(h.log.Text().find("*** Error: "), std::string::npos);
        EXPECT_EQ(cztest::ReadFile(f), bytes);
    }
    // A full disk while the audio moves.
    std::string f = Copy("pcm16.wav");
    const std::string before = cztest::ReadFile(f);
    NTag big;
    big.Add(L"Description", L"moves the audio");
    const int r = WithFileSizeLimit(before.size() + 100, [&] {
        Host h(scratch / "log3");
        return h.WriteTags(f, big);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cztest::ReadFile(f), before);
}

TEST_F(WaveModule, AnswersItsQueries)
{
    Host h(scratch / "log");
    STDecoderQuery q{};
    ASSERT_EQ(h.dec.Get(L"Decodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)) + "|" + U8(XStr(q.Text2)), ".wav|Wave");
    q.Index = 1;
    ASSERT_EQ(h.dec.Get(L"Decodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text2)), "Broadcast Wave Format");
    q.Index = 7;
    ASSERT_EQ(h.dec.Get(L"StreamingDecodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)), "application/x-wave");
    q.Index = 5;
    q.Number = 4;
    ASSERT_EQ(h.dec.Get(L"ID Tag Options", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)) + "|" + U8(XStr(q.Text2)) + "|" + U8(XStr(q.Text3)),
              "LIST Padding Size|Tagging\\WaveLISTPaddingSize|16 KB");
    q.Number = 5;
    EXPECT_EQ(h.dec.Get(L"ID Tag Options", &q), 0u);
    STDecoderOpen r{};
    r.Flags = kOpenExternalPackets;
    EXPECT_EQ(h.dec.Open(&r), 0u);
    EXPECT_NE(h.log.Text().find("Error cannot decode external-packet data."), std::string::npos);
}

TEST_F(WaveModule, BextTakesRoomFromPaddingAndLargeChunksKeepTheirCode)
{
    const std::string audio(400, '\x33');
    const std::string big(kWaveRiffElementLimit + 2, 'b');
    std::string f = scratch / "padded.wav";
    cztest::WriteFile(f, Wave(Chunk("fmt ", Fmt16()) + Junk(1000) + Chunk("data", audio) + Chunk("abcd", "xyz") +
                              Chunk("big ", big)));
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(f, kOpenTags, r), 1u) << h.log.Text();
    auto tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["_riff_1"], "fmt ");
    EXPECT_EQ(tags["_riff_2"], "data");
    EXPECT_EQ(tags["_riff_3"], "abcdxyz");
    EXPECT_EQ(tags["_riff_4"], "big ");
    h.dec.Close(nullptr);

    const size_t dataAt = Walk(cztest::ReadFile(f))[2].at;
    NTag t;
    t.Add(L"Description", L"In the padding");
    Setting(kWaveTagDefault, 2);
    ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
    const std::string bytes = cztest::ReadFile(f);
    const std::string expected = "fmt :16@12 bext:602@36 JUNK:390@646 data:400@" + std::to_string(dataAt) + " ";
    EXPECT_EQ(Layout(bytes).substr(0, expected.size()), expected);
    EXPECT_EQ(BodyOf(bytes, "data"), audio);
    EXPECT_EQ(BodyOf(bytes, "big "), big);
}

TEST_F(WaveModule, StreamsFromAnAddress)
{
    TempDir tmp;
    TestCA ca;
    ASSERT_TRUE(ca.Make(tmp.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = tmp.Path() + "/nginx";
    // sub_filter answers chunked, without a length and without ranges.
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /framed/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    cztest::WriteFile(nginx.Www() + "/a.wav", cztest::ReadFile(F("pcm16.wav")));
    const std::string local = [&] {
        Host h(scratch / "log0");
        STDecoderOpen r;
        EXPECT_EQ(h.Open(F("pcm16.wav"), kOpenDecode, r), 1u);
        return h.DecodeAll();
    }();

    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(nginx.Url("/a.wav"), kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties, r), 1u)
        << h.log.Text();
    EXPECT_TRUE(Elements(r.TagData, r.TagSize).empty());
    auto props = Elements(r.PropData, r.PropSize);
    EXPECT_EQ(props["Audio Quality"], "CD  (Lossless)");
    EXPECT_EQ(props.count("Riff Chunks"), 0u);
    EXPECT_EQ(props["Sample Count"], "44,100");
    EXPECT_EQ(r.Info.Lengthmsec, 1000);
    EXPECT_EQ(h.DecodeAll(), local);
    // Ranges: the seek is a new request.
    ASSERT_EQ(h.dec.SetPosition(1000), 1u) << h.log.Text();
    STDecodeBlock b{};
    ASSERT_EQ(h.dec.DecodeBlock(&b), 1u);
    ASSERT_GE(b.Size, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data), 64), local.substr(4000, 64));

    // Without ranges the audio plays from the start, and a seek fails.
    ASSERT_EQ(h.Open(nginx.Url("/framed/a.wav"), kOpenDecode, r), 1u) << h.log.Text();
    EXPECT_EQ(h.DecodeAll(), local);
    EXPECT_EQ(h.dec.SetPosition(10), 0u);
}

TEST_F(WaveModule, AnId3ChunkIsRemovedButNotWritten)
{
    std::string f = Copy("sox.wav");
    const std::string md5 = tagtest::AudioMd5(f);
    tagtest::Shell(std::string(tagtest::Python()) +
                   " -c \"import sys; from mutagen.wave import WAVE; from mutagen.id3 import TIT2; w = WAVE(sys.argv[1]); "
                   "w.add_tags(); w.tags.add(TIT2(encoding=3, text='Id3 Title')); w.save()\" " + Q(f));
    ASSERT_NE(BodyOf(cztest::ReadFile(f), "id3 "), "");
    const std::string before = cztest::ReadFile(f);
    Host h(scratch / "log");
    NTag t;
    t.Add(L"Title", L"Not written");
    EXPECT_FALSE(h.WriteTags(f, t));
    EXPECT_NE(h.log.Text().find("*** Error: Error ID3 tags cannot be written into Wave files"), std::string::npos);
    EXPECT_EQ(cztest::ReadFile(f), before);
    // "ID3" only on an untagged file: refused too.
    Setting(kWaveTagDefault, 3);
    std::string g = Copy("sox.wav");
    const std::string untagged = cztest::ReadFile(g);
    EXPECT_FALSE(h.WriteTags(g, t));
    EXPECT_EQ(cztest::ReadFile(g), untagged);

    ASSERT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 1u) << h.log.Text();
    EXPECT_EQ(BodyOf(cztest::ReadFile(f), "id3 "), "");
    const std::string m = tagtest::Shell(std::string(tagtest::Python()) +
                                         " -c \"import sys; from mutagen.wave import WAVE; print(WAVE(sys.argv[1]).tags)\" " + Q(f));
    EXPECT_NE(m.find("None"), std::string::npos) << m;
    EXPECT_EQ(tagtest::AudioMd5(f), md5);
}
