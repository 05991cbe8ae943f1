// APEv2 tags of the WavPack and Monkey's Audio modules through the decoder
// host: tags written by wavpack and mutagen read; what we write and delete
// reads back alike with mutagen and with a second reader (ffprobe for
// WavPack, exiftool for Monkey's Audio), the audio unchanged and an ID3v1
// block behind the tag kept; a full disk, a kill at any moment and a tag
// that does not parse leave the old file byte for byte.
#include "base/files/tests/KillHarness.h"
#include "codecs/frame/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

using namespace codectest;
using containertest::HostDeleteTags;
using containertest::HostWriteTags;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::Shell;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// The formats: a file without a tag, one tagged by the format's own tool or
// a fixture, and the second reader's listing of a file's tags.
struct Format {
    const char* name;
    const char* plain;
    const char* tagged;
    std::string (*second)(const std::string& path);
};

// "key=value" lines of ffprobe's listing of the container's tags.
std::string Ffprobe(const std::string& path)
{
    return Shell("ffprobe -v error -show_entries format_tags -of default=noprint_wrappers=1 " + Q(path));
}

std::string Exiftool(const std::string& path)
{
    return Shell("exiftool -s -s -APE:all " + Q(path));
}

const Format kFormats[] = {
    {"WavPack", "plain.wv", "wavpack-tagged.wv", &Ffprobe},
    {"Monkey's Audio", "plain.ape", "mac-399-tagged.ape", &Exiftool},
};

// APEv2 items as mutagen reads them, sorted, one per line; binary items by
// their MD5.
std::string Mutagen(const std::string& path)
{
    return Shell(std::string(tagtest::Python()) + " -c " +
                 Q("import sys, hashlib\nfrom mutagen.apev2 import APEv2, APEBinaryValue\n"
                   "try:\n  t = APEv2(sys.argv[1])\nexcept Exception as e:\n  print('none', type(e).__name__)\n"
                   "  sys.exit(0)\n"
                   "for k in sorted(t.keys(), key=str.lower):\n  v = t[k]\n"
                   "  print(k, '=', hashlib.md5(v.value).hexdigest() if isinstance(v, APEBinaryValue) else "
                   "'|'.join(v))\n") +
                 " " + Q(path));
}

// The last 128 bytes when they are an ID3v1 block (not the end of an APE
// tag's footer).
std::string Id3v1(const std::string& bytes)
{
    const size_t n = bytes.size();
    return n >= 131 && bytes.compare(n - 128, 3, "TAG") == 0 && bytes.compare(n - 131, 3, "APE") != 0
               ? bytes.substr(n - 128)
               : std::string();
}

class APETags : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string py = tagtest::Python();
        gDir = tagtest::SharedFixtureDir(
            "apetags",
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2' "
            "-c:a pcm_s16le tone.wav && wavpack -q tone.wav -o plain.wv && "
            "wavpack -q -w 'Title=Packed Title' -w 'Artist=Packer' -w 'Track=4/9' -w 'Year=1998' tone.wav "
            "-o wavpack-tagged.wv && ffmpeg -v error -f lavfi -i color=red:s=32x24 -frames:v 1 cover.jpg && "
            "cp plain.wv mutagen.wv && " + py + " -c " +
                Q("import sys\nfrom mutagen.apev2 import APEv2, APEValue, BINARY\nt = APEv2()\n"
                  "t['Title'] = 'Mutagen Title'\nt['Artist'] = ['One', 'Two']\nt['Genre'] = 'Soul'\n"
                  "t['Cover Art (Front)'] = APEValue(b'front.jpg\\0' + open('cover.jpg', 'rb').read(), BINARY)\n"
                  "t.save(sys.argv[1])\n") +
                " mutagen.wv && cp " + Q(FixtureFile("beets/empty.ape")) + " plain.ape && cp " +
                Q(FixtureFile("taglib/mac-399-tagged.ape")) + " mac-399-tagged.ape && cp " +
                Q(FixtureFile("beets/full.ape")) + " full.ape && cp " + Q(FixtureFile("taglib/mac-399.ape")) +
                " mac-399.ape");
    }

    std::string Copy(const std::string& fixture, const std::string& name = "")
    {
        const std::string path = scratch / (name.empty() ? fixture : name);
        WriteFile(path, ReadFile(P(fixture)));
        return path;
    }

    static NTag ReadTags(const std::string& path)
    {
        Request rq;
        rq.flags = kOpenTags | kOpenProperties;
        return HostDecode(path, rq).tags;
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

TEST_F(APETags, TagsOfOtherWritersRead)
{
    const struct {
        const char* file;
        std::vector<std::pair<const wchar_t*, const char*>> fields;
    } cases[] = {
        {"wavpack-tagged.wv", {{L"Title", "Packed Title"}, {L"Artist", "Packer"}, {L"Track", "4/9"}, {L"Year", "1998"}}},
        {"mutagen.wv", {{L"Title", "Mutagen Title"}, {L"Artist", "One\rTwo"}, {L"Genre", "Soul"}}},
        {"full.ape", {{L"Title", "full"}, {L"Artist", "the artist"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const NTag t = ReadTags(P(c.file));
        for (const auto& [name, value] : c.fields)
            EXPECT_EQ(Value(t, name), value) << Fields(t);
    }
    // mutagen's cover is a picture of the file.
    const NTag m = ReadTags(P("mutagen.wv"));
    const int64_t cover = m.IndexOf(L"_albumart_1_Front Album Cover");
    ASSERT_GE(cover, 0) << Fields(m);
    const std::string jpeg = ReadFile(P("cover.jpg"));
    const XMem& data = m.GetAt(cover)->Data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.ptr), size_t(data.size)).find(jpeg), 0u)
        << data.size << " " << jpeg.size();
}

// Writes merge into the tag (fields not named stay), read back alike with
// mutagen and the second reader, leave the audio and an ID3v1 block as they
// were, and writing back what was read changes nothing.
TEST_F(APETags, WritesReadBackWithTwoReaders)
{
    for (const Format& f : kFormats) {
        for (const char* fixture : {f.plain, f.tagged}) {
            SCOPED_TRACE(std::string(f.name) + " " + fixture);
            const std::string path = Copy(fixture);
            const std::string before = ReadFile(path);
            const std::string audio = tagtest::AudioMd5(path);
            const std::string old = Mutagen(path);
            NTag t;
            t.Add(L"Title", L"Our Title \u00e9\u4e2d");
            t.Add(L"Artist", L"First\rSecond");
            t.Add(L"Album", L"Our Album");
            t.Add(L"Genre", L"");  // removes the field, where there is one
            ASSERT_EQ(HostWriteTags(path, t), 1u);
            const std::string m = Mutagen(path);
            EXPECT_NE(m.find("Title = Our Title \u00e9\u4e2d\n"), std::string::npos) << m;
            EXPECT_NE(m.find("Artist = First|Second\n"), std::string::npos) << m;
            EXPECT_NE(m.find("Album = Our Album\n"), std::string::npos) << m;
            EXPECT_EQ(m.find("Genre"), std::string::npos) << m;
            if (old.find("Year = 1998") != std::string::npos) {
                EXPECT_NE(m.find("Year = 1998"), std::string::npos) << m;
            }
            const std::string second = f.second(path);
            EXPECT_NE(second.find("Our Title \u00e9\u4e2d"), std::string::npos) << second;
            EXPECT_NE(second.find("Our Album"), std::string::npos) << second;
            EXPECT_EQ(tagtest::AudioMd5(path), audio);
            const std::string after = ReadFile(path);
            EXPECT_EQ(Id3v1(after), Id3v1(before));
            EXPECT_TRUE(after.substr(0, 1000) == before.substr(0, 1000));

            // Our own reading of it, written back, changes nothing.
            NTag back = ReadTags(path);
            EXPECT_EQ(Value(back, L"Title"), "Our Title \u00e9\u4e2d");
            NTag again;
            for (int64_t i = 0; i < back.Count(); ++i)
                if (back.GetAt(i)->Name.Find(L"_", 0, true) != 0)
                    again.Add(back.GetAt(i)->Name.p, back.GetAt(i)->Value.p);
            ASSERT_EQ(HostWriteTags(path, again), 1u);
            EXPECT_TRUE(ReadFile(path) == after) << Mutagen(path);
        }
    }
}

// Deleting named fields or the whole tag; the ID3v1 block behind stays, a
// file without a tag is no failure.
TEST_F(APETags, DeleteRemovesNamedFieldsOrTheTag)
{
    const struct {
        const char* fixture;
        std::vector<std::wstring> names;
        std::vector<const char*> gone, kept;
        bool noTag;
    } cases[] = {
        {"mutagen.wv", {L"Genre", L"Title"}, {"Genre", "Title"}, {"Artist", "Cover Art"}, false},
        {"mutagen.wv", {L"_albumart_1_Front Album Cover"}, {"Cover Art"}, {"Title"}, false},
        {"mutagen.wv", {}, {}, {}, true},
        {"mac-399-tagged.ape", {}, {}, {}, true},
        {"mac-399-tagged.ape", {L"Album"}, {"Album"}, {"Title", "Artist"}, false},
        {"plain.wv", {}, {}, {}, true},
        {"plain.ape", {L"Title"}, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.names.size()));
        const std::string path = Copy(c.fixture, std::string("delete") + (std::string(c.fixture).ends_with(".wv") ? ".wv" : ".ape"));
        const std::string before = ReadFile(path);
        const std::string audio = tagtest::AudioMd5(path);
        ASSERT_EQ(HostDeleteTags(path, c.names), 1u);
        const std::string m = Mutagen(path);
        for (const char* g : c.gone)
            EXPECT_EQ(m.find(g), std::string::npos) << m;
        for (const char* k : c.kept)
            EXPECT_NE(m.find(k), std::string::npos) << m;
        if (c.noTag) {
            EXPECT_EQ(m.rfind("none", 0), 0u) << m;
        }
        const std::string after = ReadFile(path);
        EXPECT_EQ(Id3v1(after), Id3v1(before));
        EXPECT_EQ(tagtest::AudioMd5(path), audio);
        if (std::string(c.fixture).rfind("plain", 0) == 0) {
            EXPECT_TRUE(after == before);
        }
    }
}

// A full disk while the tag grows, and a file replaced by the write keeps
// its mode and extended attributes.
TEST_F(APETags, AFullDiskLeavesTheOldFileAndReplacementsKeepAttributes)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::string path = Copy(f.tagged, std::string("song") + (std::string(f.plain).ends_with(".wv") ? ".wv" : ".ape"));
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_EQ(setxattr(path.c_str(), "user.cadenzio", "kept", 4, 0), 0);
        NTag t;
        t.Add(L"Comment", XStr(std::string(30000, 'k').c_str(), true).p);
        const std::string old = ReadFile(path);
        CapturedReport log(scratch / "full.log");
        const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
            return HostWriteTags(path, t, &log.report) == 1;
        });
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(ReadFile(path) == old);
        EXPECT_NE(log.Text().find("*** Error: "), std::string::npos) << log.Text();

        ASSERT_EQ(HostWriteTags(path, t), 1u);
        EXPECT_EQ(cztest::ModeOf(path) & 0777, 0640u);
        char value[16] = {};
        EXPECT_EQ(getxattr(path.c_str(), "user.cadenzio", value, sizeof value), 4);
        EXPECT_NE(Mutagen(path).find("Comment = kkkk"), std::string::npos);
        std::remove(path.c_str());
        std::remove((scratch / "full.log").c_str());
    }
}

// Tags that do not parse (an item claiming more than the tag holds, a tag
// size beyond the file) are not replaced:
// writes and deletes fail with the file untouched, and reading does no harm.
TEST_F(APETags, TagsThatDoNotParseAreNotReplaced)
{
    std::vector<std::pair<std::string, std::string>> files;
    {
        // The footer claims a tag larger than the file.
        std::string f = ReadFile(P("mutagen.wv"));
        const size_t footer = f.size() - 32;
        ASSERT_EQ(f.compare(footer, 8, "APETAGEX"), 0);
        f[footer + 12] = char(0xF0);
        f[footer + 13] = char(0xFF);
        f[footer + 14] = char(0xFF);
        f[footer + 15] = char(0x0F);
        files.emplace_back("size beyond the file", f);
    }
    {
        // The first item's value runs past the tag.
        std::string f = ReadFile(P("mutagen.wv"));
        const size_t header = f.rfind("APETAGEX", f.size() - 33);
        ASSERT_NE(header, std::string::npos);
        f[header + 32 + 0] = char(0xFF);
        f[header + 32 + 1] = char(0xFF);
        files.emplace_back("item past the tag", f);
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = scratch / "broken.wv";
        WriteFile(path, bytes);
        ReadTags(path);
        NTag t;
        t.Add(L"Title", L"Never");
        CapturedReport log(scratch / "broken.log");
        EXPECT_EQ(HostWriteTags(path, t, &log.report), 0u);
        EXPECT_NE(log.Text().find("*** Error: "), std::string::npos) << log.Text();
        EXPECT_TRUE(ReadFile(path) == bytes);
        EXPECT_EQ(HostDeleteTags(path, {L"Title"}), 0u);
        EXPECT_TRUE(ReadFile(path) == bytes);
    }
}

// A kill at any moment of a write leaves the old or the new file.
struct KillCase {
    const char* name;
    const char* fixture;
    int length;  // of a comment of 'k's
    bool deleteAll;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class APETagKill : public APETags, public testing::WithParamInterface<KillCase>
{
};

TEST_P(APETagKill, LeavesTheOldOrTheNewFile)
{
    const KillCase& c = GetParam();
    const std::string path = scratch / (std::string("kill") + (std::string(c.fixture).ends_with(".wv") ? ".wv" : ".ape"));
    WriteFile(path, ReadFile(P(c.fixture)));
    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    const std::string error = killtest::CheckKilledWrites(
        path,
        [&c](const std::string& p) {
            if (c.deleteAll)
                return HostDeleteTags(p, {}) == 1;
            NTag t;
            t.Add(L"Comment", XStr(std::string(size_t(c.length), 'k').c_str(), true).p);
            return HostWriteTags(p, t) == 1;
        },
        o);
    EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(Writes, APETagKill,
                         testing::Values(KillCase{"WavPackGrows", "mutagen.wv", 20000, false},
                                         KillCase{"WavPackNewTag", "plain.wv", 10, false},
                                         KillCase{"ApeGrowsBeforeID3v1", "mac-399-tagged.ape", 5000, false},
                                         KillCase{"ApeDeleteEverything", "mac-399-tagged.ape", 0, true}),
                         [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

} // namespace
