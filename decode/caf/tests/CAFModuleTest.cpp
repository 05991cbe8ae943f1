// The CAF module through the decoder host, on files made by ffmpeg and
// libsndfile: decoded samples against ffmpeg's, audio information and
// properties, decode ranges, refusals and tags.
#include "decode/caf/CAFModule.h"
#include "decode/caf/tests/CAFTestSupport.h"
#include "decode/host/AudioProperties.h"
#include "decode/host/SnDecoder.h"

#include <cmath>
#include <cstring>

using namespace caftest;
using namespace tagtest;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& path) { return XStr(path.c_str(), true); }

// What one open gives.
struct Opened {
    bool ok = false;
    STSnAudioInfo info{};
    NTag tags, props;
    std::string pcm;          // every decoded block
    uint32_t blocks = 0, largest = 0;
    tWAVEFORMATEX format{};
    std::string log;
};

Opened OpenFile(const std::string& path, uint32_t flags, uint64_t rangeStart = 0, uint64_t rangeEnd = UINT64_MAX)
{
    Opened o;
    CapturedReport log(path + ".log");
    clSnDecoder host;
    if (!host.LoadFor(W(path).p, &log.report)) {
        o.log = log.Text();
        return o;
    }
    EXPECT_STREQ(host.GetName(), L"CAF");
    STDecoderQuery range{};
    range.RangeStart = rangeStart;
    range.RangeEnd = rangeEnd;
    EXPECT_EQ(host.Set(L"Set Decode Range", &range), 1u);
    STDecoderOpen request{};
    const XStr wide = W(path);
    request.Path = wide.p;
    request.Flags = flags;
    o.ok = host.Open(&request) == 1;
    o.info = request.Info;
    if (o.ok && request.TagSize) {
        EXPECT_TRUE(o.tags.FromRaw(request.TagData, request.TagSize));
    }
    if (o.ok && request.PropSize) {
        EXPECT_TRUE(o.props.FromRaw(request.PropData, request.PropSize));
    }
    if (o.ok && (flags & kOpenDecode)) {
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock b{};
            if (host.DecodeBlock(&b) != 1) {
                ADD_FAILURE() << "DecodeBlock failed";
                break;
            }
            o.pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
            o.largest = std::max(o.largest, b.Size);
            if (b.Size) {
                ++o.blocks;
                o.format = b.WFXEx.Format;
            }
            if (b.EndOfStream)
                break;
        }
    }
    host.Close(nullptr);
    o.log = log.Text();
    return o;
}

// The decoded samples as 32-bit signed little-endian values, converted as
// ffmpeg converts to s32 (8-bit wave samples are unsigned).
std::string ToS32(const std::string& pcm, const tWAVEFORMATEX& f)
{
    std::string out;
    const size_t width = f.wBitsPerSample / 8;
    for (size_t at = 0; width && at + width <= pcm.size(); at += width) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data() + at);
        int64_t v = 0;
        if (f.wFormatTag == kWaveFormatIEEEFloat) {
            double d;
            if (width == 4) {
                float x;
                std::memcpy(&x, p, 4);
                d = x;
            } else {
                std::memcpy(&d, p, 8);
            }
            v = std::llrint(d * 2147483648.0);
            v = std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX);
        } else if (width == 1) {
            v = int64_t(int(p[0]) - 128) << 24;
        } else {
            uint32_t u = 0;
            for (size_t i = 0; i < width && i < 4; ++i)
                u |= uint32_t(p[width - 1 - i]) << (24 - 8 * i);
            v = int32_t(u);
        }
        const uint32_t s = uint32_t(int32_t(v));
        for (int i = 0; i < 4; ++i)
            out += char((s >> (8 * i)) & 0xFF);
    }
    return out;
}

// ffmpeg's decode of a fixture, made with the fixtures.
std::string FfmpegS32(const std::string& file)
{
    return ReadFile(file + ".s32");
}

std::string Prop(Opened& o, const wchar_t* name)
{
    STInternalTag* e = o.props.Find(name);
    return e ? std::string(e->Value.UTF8()) : "<none>";
}

class CAFModuleTest : public ToolFixture {
protected:
    // The tool-made files and ffmpeg's decode of each are made once for
    // every test process (a few dozen tool runs are slow on a loaded
    // machine) and copied into this process's folder, where tests write.
    static void SetUpTestSuite()
    {
        std::string cmd = "ffmpeg -v error -f lavfi -i sine=f=440:d=0.25:sample_rate=44100 -af volume=0.5 -ac 2 -c:a "
                          "pcm_s32le src.wav"
                          " && ffmpeg -v error -f lavfi -i sine=f=300:d=0.25:sample_rate=48000 -c:a pcm_s24le src48.wav"
                          " && ffmpeg -v error -i src.wav";
        for (const char* c : {"pcm_s8", "pcm_s16be", "pcm_s16le", "pcm_s24be", "pcm_s24le", "pcm_s32be", "pcm_s32le",
                              "pcm_f32be", "pcm_f32le", "pcm_f64be", "pcm_f64le"})
            cmd += std::string(" -c:a ") + c + " ff_" + c + ".caf";
        for (const char* e : {"pcms8", "pcm16", "pcm24", "pcm32", "float32", "float64"})
            for (const char* endian : {"big", "little"})
                cmd += std::string(" && sndfile-convert -endian=") + endian + " -" + e + " src.wav sf_" + e + "_" +
                       endian + ".caf";
        cmd += " && ffmpeg -v error -i src.wav -c:a pcm_s16le -f caf - > pipe.caf"
               " && ffmpeg -v error -i src48.wav -c:a pcm_s16be ff48_16.caf -c:a pcm_s24be ff48_24.caf"
               " && ffmpeg -v error -i src.wav -c:a alac -metadata title=Alac ff_alac.caf"
               " && sndfile-convert -alac16 src.wav sf_alac16.caf"
               " && sndfile-convert -ulaw src.wav sf_ulaw.caf"
               // ffmpeg's decode of every uncompressed file, in one run.
               " && set -- ff_pcm_*.caf sf_pcm*.caf sf_float*.caf pipe.caf && inputs= && outputs= && n=0"
               " && for f; do inputs=\"$inputs -i $f\"; outputs=\"$outputs -map $n:a -f s32le $f.s32\"; n=$((n+1)); done"
               " && ffmpeg -v error $inputs $outputs";
        const std::string shared = SharedFixtureDir("cafmodule", cmd);
        gDir = FixtureDir("cafmodule");
        std::error_code ec;
        std::filesystem::copy(shared, gDir,
                              std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
        if (ec)
            SetupError() += "cannot copy the fixtures of " + shared + "\n";
        // An AAC description over real packet-table bytes: ffmpeg does not
        // write AAC into CAF, so the Apple Lossless file is relabelled.
        std::string alac = ReadFile(P("ff_alac.caf"));
        const size_t id = alac.find("alac");
        if (id != std::string::npos) {
            alac.replace(id, 4, "aac ");
            WriteFile(P("aac.caf"), alac);
        }
    }
    static void TearDownTestSuite()
    {
        if (!getenv("KEEP"))
            RemoveDir(gDir);
    }
};

TEST_F(CAFModuleTest, LpcmSamplesEqualFfmpegs)
{
    std::vector<std::string> files = {"pipe.caf"};
    for (const char* c : {"pcm_s8", "pcm_s16be", "pcm_s16le", "pcm_s24be", "pcm_s24le", "pcm_s32be", "pcm_s32le",
                          "pcm_f32be", "pcm_f32le", "pcm_f64be", "pcm_f64le"})
        files.push_back(std::string("ff_") + c + ".caf");
    for (const char* e : {"pcms8", "pcm16", "pcm24", "pcm32", "float32", "float64"})
        for (const char* endian : {"big", "little"})
            files.push_back(std::string("sf_") + e + "_" + endian + ".caf");
    for (const std::string& name : files) {
        Opened o = OpenFile(P(name), kOpenDecode | kOpenInfo);
        ASSERT_TRUE(o.ok) << name << "\n" << o.log;
        const std::string ours = ToS32(o.pcm, o.format);
        const std::string theirs = FfmpegS32(P(name));
        EXPECT_EQ(ours.size(), theirs.size()) << name;
        EXPECT_TRUE(ours == theirs) << name;
        EXPECT_EQ(o.info.WFXEx.Format.nSamplesPerSec, 44100u) << name;
        EXPECT_EQ(o.info.WFXEx.Format.nChannels, 2u) << name;
        EXPECT_EQ(o.info.Lengthmsec, 250) << name;
        EXPECT_EQ(uint64_t(o.info.FileSize), o.pcm.size()) << name;
        // Blocks are at most 65536 bytes, whole frames.
        EXPECT_LE(o.largest, 65536u - 65536u % o.format.nBlockAlign) << name;
        EXPECT_EQ(o.largest % o.format.nBlockAlign, 0u) << name;
    }
}

TEST_F(CAFModuleTest, InformationAndProperties)
{
    struct Case {
        const char* file;
        const char* quality;
        const char* encoder;
        const char* gapless;
        uint64_t samples;
        int64_t ms;
        uint16_t bits;
        uint16_t tag;
    } cases[] = {
        {"ff_pcm_s16be.caf", "CD  (Lossless)", "Uncompressed (lpcm)", "Yes", 11025, 250, 16, 1},
        {"ff48_16.caf", "DAT  (Lossless)", "Uncompressed (lpcm)", "Yes", 12000, 250, 16, 1},
        {"ff48_24.caf", "DVD  (Lossless)", "Uncompressed (lpcm)", "Yes", 12000, 250, 24, 1},
        {"sf_pcm24_big.caf", "Perfect  (Lossless)", "Uncompressed (lpcm)", "Yes", 11025, 250, 24, 1},
        {"ff_pcm_f64le.caf", "Perfect  (Lossless)", "Uncompressed (lpcm)", "Yes", 11025, 250, 64, 3},
        {"pipe.caf", "CD  (Lossless)", "Uncompressed (lpcm)", "Yes", 11025, 250, 16, 1},
        // Compressed: the frames of the packet table are valid + priming +
        // remainder frames, three packets of 4096 (libsndfile states 11025
        // valid and 1263 remainder frames, ffmpeg 12288 valid ones).
        {"ff_alac.caf", "Perfect  (Lossless)", "Apple Lossless", "Yes", 12288, 278, 0, 1},
        {"sf_alac16.caf", "Perfect  (Lossless)", "Apple Lossless", "Yes", 12288, 278, 0, 1},
        {"aac.caf", "<none>", "aac", "No", 12288, 278, 0, 1},
        // Fixed-size packets without a packet table: frames from the bytes.
        {"sf_ulaw.caf", "<none>", "ulaw", "No", 11025, 250, 8, 1},
    };
    for (const Case& c : cases) {
        Opened o = OpenFile(P(c.file), kOpenInfo | kOpenTags | kOpenProperties);
        ASSERT_TRUE(o.ok) << c.file << "\n" << o.log;
        EXPECT_EQ(Prop(o, kPropAudioQuality), c.quality) << c.file;
        EXPECT_EQ(Prop(o, kPropEncoderSettings), c.encoder) << c.file;
        EXPECT_EQ(Prop(o, kPropGapless), c.gapless) << c.file;
        EXPECT_EQ(Prop(o, kPropSampleCount), c.samples ? SampleCountText(c.samples).UTF8() : "<none>") << c.file;
        EXPECT_EQ(o.info.WFXEx.Format.wBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(o.info.WFXEx.Format.wFormatTag, c.tag) << c.file;
        EXPECT_NE(Prop(o, kPropRiffChunks).find("'desc' 32 bytes,  "), std::string::npos) << c.file;
        EXPECT_EQ(Prop(o, kPropIDTag), "<none>");
        EXPECT_EQ(o.info.Lengthmsec, c.ms) << c.file;
        EXPECT_GT(o.info.bps, 0) << c.file;
    }
    // The audio information of an uncompressed file.
    Opened cd = OpenFile(P("ff_pcm_s16be.caf"), kOpenInfo);
    EXPECT_EQ(cd.info.bps, 1411200);
    EXPECT_EQ(cd.info.FileSize, 44100);
    Opened cdProps = OpenFile(P("ff_pcm_s16be.caf"), kOpenProperties);
    EXPECT_NE(cdProps.log.find("\tSample Count: 11025\r\n"), std::string::npos) << cdProps.log;
    // A compressed file: length from its packet table, its bit rate from the data size.
    Opened alac = OpenFile(P("ff_alac.caf"), kOpenInfo | kOpenTags);
    {
        // Its bit rate: the audio bytes over that length.
        const int fd = open(P("ff_alac.caf").c_str(), O_RDONLY | O_CLOEXEC);
        clCAFHandler h;
        STNStdReport none{0, 0, 0};
        ASSERT_TRUE(h.Initialize(&none, fd, true));
        int64_t offset = 0, bytes = 0;
        ASSERT_GE(h.GetDataChunkRange(offset, bytes), 0);
        EXPECT_EQ(alac.info.bps, bytes * 8000 / 278);
        h.Close();
        close(fd);
    }
    EXPECT_EQ(std::string(alac.tags.GetValue(L"Title").UTF8()), std::string(XStr(L"Alac").UTF8()));
    // libsndfile's info entry comes through as a tag.
    Opened sf = OpenFile(P("sf_pcm16_big.caf"), kOpenTags);
    EXPECT_NE(std::string(sf.tags.GetValue(L"Software").UTF8()).find("libsndfile"), std::string::npos);
}

TEST_F(CAFModuleTest, CompressedAudioIsDescribedNotDecoded)
{
    for (const char* name : {"ff_alac.caf", "aac.caf", "sf_ulaw.caf"}) {
        Opened o = OpenFile(P(name), kOpenDecode | kOpenInfo);
        EXPECT_FALSE(o.ok) << name;
        EXPECT_NE(o.log.find("Only uncompressed CAF files are supported."), std::string::npos) << name << o.log;
    }
}

TEST_F(CAFModuleTest, DecodeRangesAndPositions)
{
    const std::string file = P("ff_pcm_s24be.caf");
    Opened all = OpenFile(file, kOpenDecode);
    ASSERT_TRUE(all.ok);
    // 24-bit stereo: blocks of 65532 bytes.
    EXPECT_EQ(all.largest, 65532u);
    EXPECT_EQ(all.pcm.size(), 11025u * 6);
    Opened part = OpenFile(file, kOpenDecode | kOpenInfo, 100, 1100);
    ASSERT_TRUE(part.ok);
    EXPECT_EQ(part.pcm, all.pcm.substr(600, 6000));
    EXPECT_EQ(part.info.FileSize, 6000);
    // Ranges past the audio are clamped to it.
    Opened past = OpenFile(file, kOpenDecode, 11000, 1u << 30);
    EXPECT_EQ(past.pcm, all.pcm.substr(11000 * 6));
    Opened empty = OpenFile(file, kOpenDecode, 1u << 30, UINT64_MAX);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.pcm.size(), 0u);

    // Seeking: frame 5000 of the range, then on to its end.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(W(file).p, nullptr));
    STDecoderOpen request{};
    const XStr wide = W(file);
    request.Path = wide.p;
    request.Flags = kOpenDecode;
    ASSERT_EQ(host.Open(&request), 1u);
    ASSERT_EQ(host.SetPosition(5000), 1u);
    std::string rest;
    for (int i = 0; i < 100; ++i) {
        STDecodeBlock b{};
        ASSERT_EQ(host.DecodeBlock(&b), 1u);
        if (i == 0) {
            EXPECT_EQ(b.PositionMsec, 5000u * 1000 / 44100);
        }
        rest.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (b.EndOfStream)
            break;
    }
    EXPECT_EQ(rest, all.pcm.substr(5000 * 6));
    ASSERT_EQ(host.SetPosition(UINT64_MAX / 2), 1u);   // far past the end: at the end
    STDecodeBlock b{};
    ASSERT_EQ(host.DecodeBlock(&b), 1u);
    EXPECT_EQ(b.Size, 0u);
    EXPECT_EQ(b.EndOfStream, 1u);
    host.Close(nullptr);
}

TEST_F(CAFModuleTest, OpenRefusals)
{
    const std::string desc = Lpcm16Stereo();
    const std::string audio = std::string(4, '\0') + std::string(400, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t flags;
        const char* error;
    } cases[] = {
        {"nodesc.caf", Header() + Chunk("data", audio), kOpenInfo, "Invalid CAF File."},
        {"nodata.caf", Header() + desc + Chunk("free", "x"), kOpenInfo, "No Data Chunk Found."},
        {"notcaf.caf", "RIFF....WAVEfmt ", kOpenInfo, "Error first chunk unknown: RIFF"},
        // Packets of more bytes than a frame holds are not cut as if they were frames.
        {"layout.caf", Header() + Desc(44100, "lpcm", 0, 8, 1, 2, 24) + Chunk("data", audio), kOpenDecode,
         "Unsupported sample layout in CAF file."},
        {"external.caf", Header() + desc + Chunk("data", audio), kOpenExternalPackets,
         "Error cannot decode external-packet data."},
    };
    for (const Case& c : cases) {
        WriteFile(P(c.name), c.bytes);
        Opened o = OpenFile(P(c.name), c.flags);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_NE(o.log.find(std::string("*** Error: ") + c.error), std::string::npos) << c.name << "\n" << o.log;
    }
    Opened missing = OpenFile(P("missing.caf"), kOpenInfo);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.log.find("Error opening file '"), std::string::npos) << missing.log;
    // An address is refused before anything is sent to it.
    CapturedReport log(P("url.log"));
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"a.caf", &log.report));
    STDecoderOpen request{};
    request.Path = L"http://127.0.0.1:9/a.caf";
    request.Flags = kOpenInfo;
    EXPECT_EQ(host.Open(&request), 0u);
    EXPECT_NE(log.Text().find("Error cannot decode internet data."), std::string::npos);
    // A "desc" flagged little-endian is delivered unchanged; 8-bit samples
    // become unsigned.
    WriteFile(P("le.caf"), Header() + Desc(8000, "lpcm", 2, 2, 1, 1, 16) + Chunk("data", std::string(4, '\0') + "\x01\x02\x03\x04"));
    EXPECT_EQ(OpenFile(P("le.caf"), kOpenDecode).pcm, "\x01\x02\x03\x04");
    WriteFile(P("be.caf"), Header() + Desc(8000, "lpcm", 0, 2, 1, 1, 16) + Chunk("data", std::string(4, '\0') + "\x01\x02\x03\x04"));
    EXPECT_EQ(OpenFile(P("be.caf"), kOpenDecode).pcm, "\x02\x01\x04\x03");
    WriteFile(P("s8.caf"), Header() + Desc(8000, "lpcm", 0, 1, 1, 1, 8) + Chunk("data", std::string(4, '\0') + std::string("\x00\x7F\x80\xFF", 4)));
    Opened s8 = OpenFile(P("s8.caf"), kOpenDecode);
    EXPECT_EQ(s8.pcm, std::string("\x80\xFF\x00\x7F", 4)) << s8.log;
    // Audio that ends inside a frame gives whole frames only, whatever the
    // range asks for.
    WriteFile(P("cut.caf"), Header() + Lpcm16Stereo() + Chunk("data", std::string(4, '\0') + "ABCDEFGHIJ"));
    EXPECT_EQ(OpenFile(P("cut.caf"), kOpenDecode).pcm, "BADCFEHG");
    EXPECT_EQ(OpenFile(P("cut.caf"), kOpenDecode, 1, 100).pcm, "FEHG");
    WriteFile(P("f64.caf"), Header() + Desc(8000, "lpcm", 1, 8, 1, 1, 64) + Chunk("data", std::string(4, '\0') + "12345678"));
    EXPECT_EQ(OpenFile(P("f64.caf"), kOpenDecode).pcm, "87654321");
}

TEST_F(CAFModuleTest, QueriesAndTagEntryPoints)
{
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"x.CAF", nullptr));
    struct Case {
        const wchar_t* key;
        uint32_t index, number;
        const char* text1;
        const char* text2;
        const char* text3;
    } cases[] = {
        {L"Decodes", 0, 0, ".caf", "Core Audio Format", nullptr},
        {L"Decodes", 1, 0, nullptr, nullptr, nullptr},
        {L"StreamingDecodes", 0, 0, nullptr, nullptr, nullptr},
        {L"Decoder Description", 3, 0, "Core Audio Format Decoder", nullptr, nullptr},
        {L"Property Elements", 0, 0,
         "Audio Quality\rChannel Mapping\rEncoder Settings\rWave Header\rRiff Chunks\rSample Count\rGapless\rID Tag\rContains",
         nullptr, nullptr},
        {L"Default Property Elements", 0, 0, "Audio Quality\rEncoder Settings\rContains", nullptr, nullptr},
        {L"ID Tag Options", 0, 1, "Info Chunk Position", "Tagging\\CAFInfoPos", "[info]  [optional padding]  [data]"},
        {L"ID Tag Options", 1, 5, "Info Padding Size", "Tagging\\CAFInfoPaddingSize", "16 KB"},
        {L"ID Tag Options", 1, 6, nullptr, nullptr, nullptr},
        {L"ID Tag Options", 2, 0, nullptr, nullptr, nullptr},
        {L"decodes", 0, 0, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        STDecoderQuery q{};
        q.Index = c.index;
        q.Number = c.number;
        const uint32_t r = host.Get(c.key, &q);
        EXPECT_EQ(r, c.text1 ? 1u : 0u) << XStr(c.key).UTF8();
        if (!c.text1)
            continue;
        EXPECT_STREQ(XStr(q.Text1).UTF8(), c.text1);
        if (c.text2) {
            EXPECT_STREQ(XStr(q.Text2).UTF8(), c.text2);
        }
        if (c.text3) {
            EXPECT_STREQ(XStr(q.Text3).UTF8(), c.text3);
        }
    }

    // "IDTags" and DeleteATag write the file given, open or not.
    const std::string f = P("entry.caf");
    WriteFile(f, ReadFile(P("ff_pcm_s16le.caf")));
    NTag t;
    t.Add(L"Artist Sort", L"Band, The");
    t.Add(L"Title", L"Song");
    XMem raw;
    ASSERT_TRUE(t.ToRaw(raw));
    STDecoderQuery q{};
    const XStr wide = W(f);
    q.Text1 = wide.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    EXPECT_EQ(host.Set(L"IDTags", &q), 1u);
    Opened o = OpenFile(f, kOpenTags);
    EXPECT_EQ(std::string(o.tags.GetValue(L"Artist Sort").UTF8()), std::string(XStr(L"Band, The").UTF8()));
    EXPECT_EQ(std::string(o.tags.GetValue(L"Title").UTF8()), std::string(XStr(L"Song").UTF8()));
    EXPECT_EQ(host.DeleteATag(wide.p, L"Title\0"), 1u);
    o = OpenFile(f, kOpenTags);
    EXPECT_FALSE(o.tags.Find(L"Title"));
    EXPECT_TRUE(o.tags.Find(L"Artist Sort"));
    EXPECT_EQ(host.DeleteATag(wide.p, nullptr), 1u);
    EXPECT_EQ(OpenFile(f, kOpenTags).tags.Count(), 0);
    EXPECT_EQ(Shell("ffprobe -v error -show_entries format_tags -of compact=p=0 " + Q(f)), "\n");
    // A null tag buffer is refused.
    q.Data = nullptr;
    EXPECT_EQ(host.Set(L"IDTags", &q), 0u);
}

}  // namespace
