// The AIFF module through the decoder host: ffmpeg- and sox-made AIFF and
// AIFC files decode to ffmpeg's samples in little-endian order, an SSND
// offset is applied, compressed types open but do not decode, files and
// streams from nginx read alike, and tag writes are refused for now.
#include "decode/aiff/AIFFModule.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

#include <cstring>

using namespace containertest;
using namespace tagtest;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// A copy of an AIFF file whose SSND chunk has an offset of `offset` bytes
// of filler before the first frame.
std::string WithSSNDOffset(const std::string& file, uint32_t offset)
{
    const size_t at = file.find("SSND");
    const uint32_t size = ReadBigEndian32(reinterpret_cast<const uint8_t*>(file.data()) + at + 4);
    std::string out = file.substr(0, at) + "SSND" + BE(size + offset, 4) + BE(offset, 4) + file.substr(at + 12, 4) +
                      std::string(offset, 'F') + file.substr(at + 16);
    const uint32_t form = ReadBigEndian32(reinterpret_cast<const uint8_t*>(file.data()) + 4);
    std::memcpy(out.data() + 4, BE(form + offset, 4).data(), 4);
    return out;
}

class AIFFModuleTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("aiffmodule");
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.5:sample_rate=44100,aformat=channel_layouts=stereo"
                   " ff16.aiff -c:a pcm_s8 ff8.aiff -c:a pcm_s24be -ar 48000 ff24.aiff -c:a pcm_s32be ff32.aiff"
                   " -c:a pcm_s16le ffsowt.aifc -c:a pcm_f32be fffl32.aifc -c:a pcm_f64be fffl64.aifc"
                   " -c:a pcm_mulaw ffulaw.aifc -c:a pcm_alaw ffalaw.aifc -ac 1 mono.aiff"
                   " && sox ff16.aiff sx.aiff && sox ff16.aiff -e floating-point -b 32 sxfl.aifc");
        WriteFile(P("offset.aiff"), WithSSNDOffset(ReadFile(P("ff16.aiff")), 12));
        // A float file whose COMM claims 0 bits a sample: the type decides.
        std::string fl = ReadFile(P("fffl32.aifc"));
        fl[fl.find("COMM") + 8 + 6 + 1] = 0;
        WriteFile(P("bits0.aifc"), fl);
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

struct Case {
    const char* file;
    const char* format;   // ffmpeg's raw format of the same samples
    uint16_t bits, channels;
    uint32_t rate;
    uint16_t tag;
    const char* encoder;
    const char* header;
};

const Case kCases[] = {
    {"ff16.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ff8.aiff", "u8", 8, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ff24.aiff", "s24le", 24, 2, 48000, 1, "NONE (no compression)", "AIFF"},
    {"ff32.aiff", "s32le", 32, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ffsowt.aifc", "s16le", 16, 2, 44100, 1, "sowt (no compression)", "AIFC"},
    {"fffl32.aifc", "f32le", 32, 2, 44100, 3, "fl32 ()", "AIFC"},
    {"fffl64.aifc", "f64le", 64, 2, 44100, 3, "fl64 ()", "AIFC"},
    {"sx.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"sxfl.aifc", "f32le", 32, 2, 44100, 3, "fl32 (32-bit floating point)", "AIFC"},
    {"offset.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"bits0.aifc", "f32le", 32, 2, 44100, 3, "fl32 ()", "AIFC"},
};

TEST_F(AIFFModuleTest, DecodesToffmpegSamples)
{
    std::vector<Md5Job> jobs;
    for (const Case& c : kCases)
        jobs.push_back({P(c.file), c.format, ""});
    const std::vector<std::string> sums = FfmpegMd5s(jobs, P("md5."));
    const std::string reference16 = sums[0];
    size_t n = 0;
    for (const Case& c : kCases) {
        const std::string& expected = sums[n++];
        Decoded d = DecodeFile(P(c.file), 1 | 4 | 8 | 16, nullptr);
        ASSERT_TRUE(d.opened) << c.file;
        EXPECT_TRUE(d.decodedToEnd) << c.file;
        // The crafted offset file against the file it was made from.
        EXPECT_EQ(d.md5, expected) << c.file;
        if (std::string(c.file) == "offset.aiff") {
            EXPECT_EQ(expected, reference16) << "the offset bytes are no audio";
        }
        EXPECT_EQ(d.info.WFXEx.Format.wBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nChannels, c.channels) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nSamplesPerSec, c.rate) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.wFormatTag, c.tag) << c.file;
        EXPECT_EQ(d.info.Lengthmsec, 500) << c.file;
        EXPECT_EQ(uint64_t(d.info.FileSize), d.bytes) << c.file;
        EXPECT_EQ(Value(d.props, L"Encoder Settings"), c.encoder) << c.file;
        EXPECT_EQ(Value(d.props, L"Wave Header"), c.header) << c.file;
        EXPECT_EQ(Value(d.props, L"Sample Count"), c.rate == 48000 ? "24,000" : "22,050") << c.file;
        EXPECT_EQ(Value(d.props, L"Gapless"), "Yes") << c.file;
        EXPECT_EQ(Value(d.props, L"Channel Mapping"), "Left, Right") << c.file;
        EXPECT_NE(Value(d.props, L"Riff Chunks").find("'SSND' "), std::string::npos) << c.file;
    }
    Decoded mono = DecodeFile(P("mono.aiff"), 16, nullptr);
    EXPECT_EQ(Value(mono.props, L"Channel Mapping"), "Center");
    EXPECT_EQ(Value(mono.props, L"Audio Quality"), "CD  (Lossless)");
}

TEST_F(AIFFModuleTest, CompressedTypesOpenButDoNotDecode)
{
    for (const char* file : {"ffulaw.aifc", "ffalaw.aifc"}) {
        Decoded info = DecodeFile(P(file), 4 | 16, nullptr);
        EXPECT_TRUE(info.opened) << file;
        // 8 bits at 44100 Hz: 352 kbit/s a channel.
        EXPECT_EQ(Value(info.props, L"Audio Quality"), "Medium  (Lossy)") << file;
        CapturedReport r(P("report.txt"));
        EXPECT_FALSE(DecodeFile(P(file), 1, &r.report).opened) << file;
        EXPECT_TRUE(r.Has("Error - file has compressed audio (not supported).")) << r.Text();
    }
}

TEST_F(AIFFModuleTest, OpenFailuresRangesAndSeeking)
{
    const std::string ff = ReadFile(P("ff16.aiff"));
    struct Bad {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::string comm17 = ff;
    comm17.replace(12, 26, "COMM" + BE(17, 4) + ff.substr(20, 17) + '\0');
    const Bad bad[] = {
        {"COMM of 17 bytes", comm17, "Error 'COMM' chunk is a bad size."},
        {"no SSND", ff.substr(0, 38), "Error cannot find 'SSND' chunk."},
        {"not AIFF", "RIFF" + ff.substr(4), "Error first chunk unknown: RIFF"},
    };
    for (const Bad& b : bad) {
        WriteFile(P("bad.aiff"), b.bytes);
        CapturedReport r(P("report.txt"));
        EXPECT_FALSE(DecodeFile(P("bad.aiff"), 4, &r.report).opened) << b.what;
        EXPECT_TRUE(r.Has(b.error)) << b.what << "\n" << r.Text();
    }

    Decoded half = DecodeFile(P("ff16.aiff"), 1 | 4, nullptr, 11025, 1000000);
    EXPECT_EQ(half.bytes, 11025u * 4);
    EXPECT_EQ(half.md5, FfmpegMd5(P("ff16.aiff"), "s16le", "-af atrim=start_sample=11025"));
    Decoded seek = DecodeFile(P("offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000);
    EXPECT_EQ(seek.bytes, 2050u * 4);
    ASSERT_FALSE(seek.positions.empty());
    EXPECT_EQ(seek.positions[0], 453u);
}

// The same files over HTTP: the stream reader reads them front to back.
TEST_F(AIFFModuleTest, StreamsFromNginx)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    for (const Case& c : kCases)
        WriteFile(nginx.Www() + "/" + c.file, ReadFile(P(c.file)));
    // An endless stream: an SSND size of 0, served without a length.
    std::string endless = ReadFile(P("ff16.aiff"));
    std::memcpy(endless.data() + endless.find("SSND") + 4, BE(0, 4).data(), 4);
    WriteFile(nginx.Www() + "/endless.aiff", endless);

    for (const Case& c : kCases) {
        Decoded d = DecodeFile(nginx.Url(std::string("/") + c.file), 1 | 4 | 8 | 16, nullptr);
        ASSERT_TRUE(d.opened) << c.file;
        EXPECT_TRUE(d.decodedToEnd) << c.file;
        Decoded local = DecodeFile(P(c.file), 1, nullptr);
        EXPECT_EQ(d.md5, local.md5) << c.file;
        EXPECT_EQ(d.info.Lengthmsec, 500) << c.file;
        EXPECT_EQ(d.tags.Count(), 0) << c.file;
        EXPECT_EQ(Value(d.props, L"Sample Count"), c.rate == 48000 ? "24,000" : "22,050") << c.file;
        EXPECT_EQ(d.props.Find(L"Contains"), nullptr) << c.file;
    }
    // Seeking opens a ranged request.
    Decoded seek = DecodeFile(nginx.Url("/offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000);
    EXPECT_EQ(seek.bytes, 2050u * 4);
    EXPECT_EQ(seek.md5, DecodeFile(P("offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000).md5);

    Decoded flowing = DecodeFile(nginx.Url("/chunked/endless.aiff"), 1 | 4, nullptr);
    ASSERT_TRUE(flowing.opened);
    EXPECT_EQ(flowing.info.Lengthmsec, 0);
    EXPECT_TRUE(flowing.decodedToEnd);
    EXPECT_EQ(flowing.bytes, 22050u * 4);
    EXPECT_EQ(flowing.md5, DecodeFile(P("ff16.aiff"), 1, nullptr).md5);
    for (uint64_t p : flowing.positions)
        EXPECT_EQ(p, 0u);
}

TEST_F(AIFFModuleTest, QueriesAndRefusedTagWrites)
{
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"audio/x-aiff", nullptr, 0, 1));
    EXPECT_STREQ(host.GetName(), L"AIFF");
    STDecoderQuery q{};
    q.Index = 2;
    ASSERT_EQ(host.Get(L"Decodes", &q), 1u);
    EXPECT_STREQ(q.Text1, L".aifc");
    EXPECT_STREQ(q.Text2, L"AIFC");
    q = STDecoderQuery{};
    q.Index = 7;
    ASSERT_EQ(host.Get(L"StreamingDecodes", &q), 1u);
    EXPECT_STREQ(q.Text1, L"application/x-aif");
    q.Index = 8;
    EXPECT_EQ(host.Get(L"StreamingDecodes", &q), 0u);
    EXPECT_EQ(host.Get(L"Property Elements", &q), 0u);
    q = STDecoderQuery{};
    q.Number = 1;
    EXPECT_EQ(host.Set(L"TPE2OptionOverride", &q), 0u);

    // Until the ID3v2 tag class is there, a write is refused and the file
    // stays as it was.
    const std::string f = P("tags.aiff");
    WriteFile(f, ReadFile(P("ff16.aiff")));
    NTag t;
    t.Add(L"Title", L"x");
    XMem raw;
    t.ToRaw(raw);
    const XStr path(f.c_str(), true);
    q = STDecoderQuery{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    ASSERT_TRUE(host.LoadFor(path.p, nullptr));
    EXPECT_EQ(host.Set(L"IDTags", &q), 0u);
    EXPECT_EQ(host.DeleteATag(path.p, nullptr), 0u);
    EXPECT_EQ(ReadFile(f), ReadFile(P("ff16.aiff")));
}

} // namespace
