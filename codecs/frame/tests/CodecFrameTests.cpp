// What the compressed-format modules share, through the decoder host: the
// answers to the Get keys and their option rows, the Set keys, the size of
// the decode buffer, the frame of a tag write and the reading of tags with
// a module's tag readers.
#include "codecs/frame/CodecModule.h"
#include "codecs/frame/CodecModules.h"

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/host/SnDecoder.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"

namespace {

using containertest::CapturedReport;

// One query or setting and what it must answer; a null first text means no
// answer (0).
struct KeyCase {
    const wchar_t* module;  // key path the host loads the module for
    bool set;               // Set instead of Get
    const wchar_t* key;
    uint32_t index, number;
    const wchar_t *text1, *text2, *text3;
    uint32_t result;        // Set: the answer
};

TEST(CodecFrame, GetAndSetKeysAnswerByTheirTables)
{
    RegisterCodecModules();
    cztest::IsolatedEnv env;
    const KeyCase cases[] = {
        // "Decodes" and "StreamingDecodes" rows, and past their ends.
        {L"a.flac", false, L"Decodes", 0, 0, L".flac", L"FLAC", nullptr, 0},
        {L"a.flac", false, L"Decodes", 1, 0, L".fla", L"FLAC", nullptr, 0},
        {L"a.flac", false, L"Decodes", 2, 0, nullptr, nullptr, nullptr, 0},
        {L"a.flac", false, L"decodes", 0, 0, nullptr, nullptr, nullptr, 0},
        {L"a.flac", false, L"StreamingDecodes", 3, 0, L"application/x-flac", nullptr, nullptr, 0},
        {L"a.flac", false, L"StreamingDecodes", 4, 0, nullptr, nullptr, nullptr, 0},
        {L"a.mp3", false, L"StreamingDecodes", 13, 0, L"application/mpg", nullptr, nullptr, 0},
        {L"a.mp3", false, L"StreamingDecodes", 14, 0, nullptr, nullptr, nullptr, 0},
        // One-text keys.
        {L"a.flac", false, L"Decoder Description", 0, 0, L"FLAC Decoder", nullptr, nullptr, 0},
        {L"a.flac", false, L"Property Elements", 0, 0,
         L"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains", nullptr, nullptr, 0},
        {L"a.flac", false, L"Default Property Elements", 0, 0, L"Audio Quality\rEncoder\rEncoder Settings\rContains",
         nullptr, nullptr, 0},
        {L"a.mp3", false, L"Decoder Description", 0, 0, L"mp3 Decoder", nullptr, nullptr, 0},
        // Option rows: label, key, value text; past the last value or row: 0.
        {L"a.flac", false, L"ID Tag Options", 0, 1, L"Vorbis Comment Mapping #1", L"Tagging\\FLACVCMap_Label1",
         L"Label to Organization", 0},
        {L"a.flac", false, L"ID Tag Options", 6, 2, L"Vorbis Comment Mapping #7", L"Tagging\\FLACVCMap_AlbumArtist",
         L"Album Artist to Ensemble", 0},
        {L"a.flac", false, L"ID Tag Options", 6, 3, nullptr, nullptr, nullptr, 0},
        {L"a.flac", false, L"ID Tag Options", 7, 2, L"Rating Range", L"Tagging\\FLACRating", L"0 to 100", 0},
        {L"a.flac", false, L"ID Tag Options", 8, 0, nullptr, nullptr, nullptr, 0},
        {L"a.flac", false, L"Options", 0, 1, L"Corrupt FLAC File", L"CodecOptions\\FLACIgnoreErrors",
         L"Continue Decoding (show error as information)", 0},
        {L"a.flac", false, L"Options", 1, 0, L"Associate with .fla Files", L"CodecOptions\\FlacDoFLA", L"No", 0},
        {L"a.flac", false, L"Options", 2, 0, nullptr, nullptr, nullptr, 0},
        {L"a.mp3", false, L"Options", 0, 5, L"Output", L"CodecOptions\\Mp3DecodeTo", L"24 bit (dithered)", 0},
        {L"a.mp3", false, L"Options", 0, 6, nullptr, nullptr, nullptr, 0},
        // FLAC alone can stream over HTTP (an answer without text).
        {L"a.flac", false, L"CanStreamHTTP", 0, 0, nullptr, nullptr, nullptr, 1},
        {L"a.mp3", false, L"CanStreamHTTP", 0, 0, nullptr, nullptr, nullptr, 0},
        // Set keys.
        {L"a.flac", true, L"Set Decode Range", 0, 0, nullptr, nullptr, nullptr, 1},
        {L"a.flac", true, L"Decode As", 0, 0, L"Highest Quality", nullptr, nullptr, 0},
        {L"a.mp3", true, L"Decode As", 0, 0, L"Highest Quality", nullptr, nullptr, 0},
        {L"a.flac", true, L"TPE2OptionOverride", 0, 1, nullptr, nullptr, nullptr, 0},
        {L"a.flac", true, L"IDTags", 0, 0, nullptr, nullptr, nullptr, 0},
        {L"a.flac", true, L"Something Else", 0, 0, nullptr, nullptr, nullptr, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::wstring(c.module) + L" " + c.key + L" " + std::to_wstring(c.index) + L"/" +
                     std::to_wstring(c.number));
        clSnDecoder host;
        ASSERT_TRUE(host.LoadFor(c.module, nullptr));
        STDecoderQuery q{};
        q.Index = c.index;
        q.Number = c.number;
        if (c.set) {
            q.Text1 = c.text1;
            EXPECT_EQ(host.Set(c.key, &q), c.result);
            continue;
        }
        const uint32_t answered = host.Get(c.key, &q);
        EXPECT_EQ(answered, c.text1 ? 1u : c.result);
        const wchar_t* expected[3] = {c.text1, c.text2, c.text3};
        const wchar_t* got[3] = {q.Text1, q.Text2, q.Text3};
        for (int i = 0; i < 3; ++i) {
            if (expected[i]) {
                EXPECT_STREQ(got[i], expected[i]) << i;
            } else {
                EXPECT_EQ(got[i], nullptr) << i;
            }
        }
    }

    // The key and the setting go to the trace as the module's entry lines.
    CapturedReport log(env.dir / "trace.log");
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"a.flac", &log.report));
    STDecoderQuery q{};
    host.Get(L"Decodes", &q);
    host.Set(L"Set Decode Range", &q);
    EXPECT_NE(log.Text().find("Decodes  [Get]\r\n"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Set Decode Range  [Set]\r\n"), std::string::npos) << log.Text();
}

TEST(CodecFrame, DecodeBufferHoldsHalfASecondWithItsFloor)
{
    const struct {
        uint16_t channels, bits;
        uint32_t rate, floor, bytes;
    } cases[] = {
        {2, 16, 44100, 32768, 88200},    // half a second
        {1, 8, 8000, 32768, 32768},      // below the floor: the floor
        {3, 24, 4000, 32768, 32760},     // the floor cut to whole frames of 9 bytes
        {1, 16, 8000, 36864, 36864},     // a module's higher floor
        {1, 16, 8000, 0, 8000},          // no floor
        {8, 32, 192000, 32768, 3072000},
        {0, 0, 0, 32768, 0},             // no format: nothing to size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + "x" + std::to_string(c.bits) + "@" + std::to_string(c.rate));
        WaveFormatDesc f;
        f.SetPCM(c.channels, c.rate, c.bits);
        if (c.rate == 0)
            f = WaveFormatDesc();
        EXPECT_EQ(CodecDecodeBufferBytes(f, c.floor), c.bytes);
    }
    EXPECT_STREQ(CodecChannelMappingText(6), L"Left, Right, Center, Sub-woofer, Back Left, Back Right");
    EXPECT_STREQ(CodecChannelMappingText(9), L"");
}

// A module that reads its tags with the frame's readers (APEv2 first, then
// ID3v1, as an MPEG module does) and writes nothing.
class clReaderModule : public clCodecModule
{
public:
    explicit clReaderModule(const STNStdReport* report) : clCodecModule(report) {}
    bool wrote = false;

protected:
    void ReadIDTags(XStr& versionText) override
    {
        TagAPEv2 ape(input.fd);
        TagID3v1 id3(input.fd);
        BaseTag* readers[] = {&ape, &id3};
        ReadTagsWith(readers, 2, versionText);
    }
    void FillAudioProps(const XStr& versionText) override
    {
        properties.Clear();
        AddProperty(L"ID Tag", versionText);
    }
    bool WriteTagSet(const wchar_t*, NTag&) override
    {
        wrote = true;
        return true;
    }
};

TEST(CodecFrame, TagReadersMergeAndTheWriteFrameFiltersItsSet)
{
    cztest::IsolatedEnv env;
    const std::string file = env.dir / "tagged.mp3";
    // An APEv2 and an ID3v1 tag that share the title: APEv2 is read first.
    tagtest::Shell("ffmpeg -v error -f lavfi -i sine=d=0.2 -c:a libmp3lame -id3v2_version 0 " + tagtest::Q(file) +
                   " && " + tagtest::Python() + " -c " +
                   tagtest::Q("import sys\nfrom mutagen.apev2 import APEv2\nt = APEv2()\nt['Title'] = 'Ape Title'\n"
                              "t['Artist'] = 'Ape Artist'\nt.save(sys.argv[1])") +
                   " " + tagtest::Q(file) + " && id3v2 -1 -t 'Id3 Title' -c 'Id3 Comment' " + tagtest::Q(file));
    CapturedReport log(env.dir / "read.log");
    clReaderModule module(&log.report);
    const XStr path(file.c_str(), true);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenTags | kOpenProperties;
    ASSERT_EQ(module.Open(&open), 1u) << log.Text();
    NTag tags;
    ASSERT_TRUE(tags.FromRaw(open.TagData, open.TagSize));
    EXPECT_EQ(containertest::Value(tags, L"Title"), "Ape Title");
    EXPECT_EQ(containertest::Value(tags, L"Artist"), "Ape Artist");
    EXPECT_EQ(containertest::Value(tags, L"Comment"), "Id3 Comment");
    EXPECT_EQ(tags.IndexOf(kTagVersion), -1);
    NTag props;
    ASSERT_TRUE(props.FromRaw(open.PropData, open.PropSize));
    const std::string version = containertest::Value(props, L"ID Tag");
    EXPECT_NE(version.find(" & "), std::string::npos) << version;
    EXPECT_NE(log.Text().find("Reading Tag: "), std::string::npos);
    EXPECT_NE(log.Text().find(" contained 2 tags:"), std::string::npos) << log.Text();
    EXPECT_EQ(module.input.Position(), 0);

    // The write frame: missing parts or a damaged set answer 0, a set of
    // internal entries the module cannot hold answers 1 without a write.
    auto write = [&](const NTag& t, const wchar_t* to) {
        XMem raw;
        t.ToRaw(raw);
        STDecoderQuery q{};
        q.Text1 = to;
        q.Data = raw.ptr;
        q.Number = uint32_t(raw.size);
        module.wrote = false;
        return module.Set(L"IDTags", &q);
    };
    NTag riffOnly;
    riffOnly.Add(L"_riff_1", L"");
    EXPECT_EQ(write(riffOnly, path.p), 1u);
    EXPECT_FALSE(module.wrote);
    NTag title;
    title.Add(L"Title", L"T");
    EXPECT_EQ(write(title, nullptr), 0u);
    EXPECT_EQ(write(NTag(), path.p), 1u) << "an empty set: nothing to write";
    EXPECT_FALSE(module.wrote);
    EXPECT_EQ(write(title, path.p), 1u);
    EXPECT_TRUE(module.wrote);
    STDecoderQuery damaged{};
    const uint8_t junk[] = {9, 0, 0, 0, 1};
    damaged.Text1 = path.p;
    damaged.Data = junk;
    damaged.Number = sizeof junk;
    EXPECT_EQ(module.Set(L"IDTags", &damaged), 0u);
    damaged.Number = 0;
    EXPECT_EQ(module.Set(L"IDTags", &damaged), 0u);
}

} // namespace
