// Tags of raw AAC files: which of APEv2, ID3v2 and ID3v1 a write goes into
// (the kinds the file has, else the "aacTagDefault" kind, or none), what
// mutagen and ffprobe read back, the ID3v2 version option, deletions, the
// audio left as it was, a file holding no AAC refused, and a full disk
// reported with the file unchanged.
#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/m4a/DecoderAAC.h"
#include "codecs/m4a/tests/M4aTestSupport.h"

using namespace m4atest;
using containertest::CapturedReport;

namespace {

uint32_t WriteTags(const std::string& file, const NTag& tags, const STNStdReport* report = nullptr)
{
    XMem raw;
    EXPECT_TRUE(tags.ToRaw(raw));
    STNStdReport none{0, 0, 0};
    clDecoder_AAC dec(report ? report : &none);
    const XStr path(file.c_str(), true);
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    return dec.Set(L"IDTags", &q);
}

uint32_t DeleteTags(const std::string& file, const std::vector<std::wstring>& names)
{
    STNStdReport none{0, 0, 0};
    clDecoder_AAC dec(&none);
    const XStr path(file.c_str(), true);
    std::wstring multi;
    for (const auto& n : names)
        multi += n + L'\0';
    multi += L'\0';
    return dec.DeleteATag(path.p, names.empty() ? nullptr : multi.c_str());
}

// The tag kinds mutagen finds, with the title each holds; the ID3v1 block
// at the end or just before an APEv2 tag at the end.
std::string MutagenKinds(const std::string& file)
{
    std::string out = tagtest::Shell(
        std::string(tagtest::Python()) + " -c " +
        Q("import sys, struct\nfrom mutagen.id3 import ID3\nfrom mutagen.apev2 import APEv2\nf = sys.argv[1]\n"
          "out = []\ntry:\n    t = ID3(f)\n    if t.version[0] == 2:\n"
          "        out.append('ID3v2.%d:%s' % (t.version[1], t.get('TIT2')))\nexcept Exception:\n    pass\n"
          "try:\n    a = APEv2(f)\n    out.append('APE:%s' % a.get('Title'))\nexcept Exception:\n    pass\n"
          "d = open(f, 'rb').read()\nend = len(d)\nif d[-32:-24] == b'APETAGEX':\n"
          "    size, count, flags = struct.unpack('<III', d[-20:-8])\n"
          "    end -= size + (32 if flags & 0x80000000 else 0)\n"
          "if end >= 128 and d[end - 128:end - 125] == b'TAG':\n"
          "    out.append('ID3v1:' + d[end - 125:end - 95].rstrip(b'\\0 ').decode('latin-1'))\n"
          "print(' '.join(out))\n") +
        " " + Q(file));
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string AudioMd5(const std::string& file)
{
    return containertest::FfmpegMd5(file, "s16le");
}

class AACTags : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite() { AACDir(); }
    cztest::IsolatedEnv env;
    std::string Copy(const std::string& fixture, const std::string& name)
    {
        const std::string path = env.dir.path + "/" + name;
        WriteFile(path, ReadFile(AAC(fixture)));
        return path;
    }
};

TEST_F(AACTags, WritesGoWhereTheSettingsSay)
{
    NTag t;
    t.Add(L"Title", L"New title");
    struct Case {
        const char* fixture;
        uint32_t tagDefault;
        uint32_t id3Version;
        std::string expected;   // mutagen's view
        bool checkAudio;        // also ffprobe's view and the audio's MD5
    } cases[] = {
        {"st44k.aac", 0, 0, "APE:New title", false},
        {"st44k.aac", 1, 0, "ID3v1:New title", false},
        {"st44k.aac", 2, 0, "ID3v2.3:New title", true},
        {"st44k.aac", 2, 1, "ID3v2.3:New title", false},
        {"st44k.aac", 3, 0, "", false},
        // A file with tags gets the kinds it has, whatever the setting. Its
        // ID3v1 block stands before the APEv2 tag, not at the end, and is
        // not taken for the file's ID3v1 tag (as for MP3 files).
        {"tagged.aac", 3, 0, "ID3v2.4:New title APE:New title ID3v1:Front title", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.tagDefault));
        codectest::SetTaggingOption(kAacTagDefault, c.tagDefault);
        codectest::SetTaggingOption(kAacID3v2Version, c.id3Version);
        const std::string path = Copy(c.fixture, "w.aac");
        const std::string before = c.checkAudio ? AudioMd5(path) : "";
        CapturedReport log(env.dir.path + "/w.log");
        ASSERT_EQ(WriteTags(path, t, &log.report), 1u) << log.Text();
        EXPECT_EQ(MutagenKinds(path), c.expected);
        if (c.checkAudio) {
            EXPECT_EQ(AudioMd5(path), before) << "the audio as it was";
            const std::string probe =
                tagtest::Shell("ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 " + Q(path));
            EXPECT_EQ(probe, "New title\n") << "a second reader";
        }
        // Our own reader, through the decoder.
        STNStdReport none{0, 0, 0};
        clDecoder_AAC dec(&none);
        const XStr wpath(path.c_str(), true);
        STDecoderOpen open{};
        open.Path = wpath.p;
        open.Flags = kOpenTags;
        ASSERT_EQ(dec.Open(&open), 1u);
        NTag back;
        if (open.TagData)
            back.FromRaw(open.TagData, open.TagSize);
        EXPECT_EQ(codectest::Value(back, L"Title"), c.expected.empty() ? "" : "New title");
    }
    codectest::SetTaggingOption(kAacTagDefault, 0);
    codectest::SetTaggingOption(kAacID3v2Version, 0);
}

TEST_F(AACTags, DeletionsRefusalsAndFullDisk)
{
    // Named fields, then everything.
    const std::string path = Copy("tagged.aac", "d.aac");
    const std::string audio = AudioMd5(path);
    EXPECT_EQ(DeleteTags(path, {L"Artist"}), 1u);
    EXPECT_EQ(MutagenKinds(path), "ID3v2.4:Front title ID3v1:Front title") << "the APEv2 tag had only the artist";
    EXPECT_EQ(DeleteTags(path, {L"Title"}), 1u);
    EXPECT_EQ(MutagenKinds(path), "ID3v2.4:None") << "an ID3v1 tag without fields goes";
    EXPECT_EQ(DeleteTags(path, {}), 1u);
    EXPECT_EQ(MutagenKinds(path), "");
    EXPECT_EQ(AudioMd5(path), audio);

    // What the decoder refuses, the writer refuses.
    NTag t;
    t.Add(L"Title", L"x");
    const std::string noise = env.dir.path + "/noise.aac";
    WriteFile(noise, std::string(3000, 'x'));
    CapturedReport log(env.dir.path + "/r.log");
    EXPECT_EQ(WriteTags(noise, t, &log.report), 0u);
    EXPECT_TRUE(log.Has("holds no AAC audio")) << log.Text();
    EXPECT_EQ(ReadFile(noise), std::string(3000, 'x'));
    EXPECT_EQ(DeleteTags(noise, {}), 0u);

    // A full disk: the failure reported, the file byte for byte as it was.
    codectest::SetTaggingOption(kAacTagDefault, 2);
    NTag big;
    big.Add(L"Comment", XStr(std::string(20000, 'k').c_str(), true).p);
    for (const char* fixture : {"st44k.aac", "tagged.aac"}) {
        SCOPED_TRACE(fixture);
        const std::string file = Copy(fixture, "full.aac");
        const std::string old = ReadFile(file);
        CapturedReport full(env.dir.path + "/full.log");
        const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
            return WriteTags(file, big, &full.report) == 1;
        });
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(ReadFile(file) == old);
        EXPECT_TRUE(full.Has("disk full?")) << full.Text();
    }
    codectest::SetTaggingOption(kAacTagDefault, 0);
}

} // namespace
