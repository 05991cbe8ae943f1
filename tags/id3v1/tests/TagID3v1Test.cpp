// ID3v1: reading tags written by id3v2, eyeD3 and mutagen (mid3v2), writing
// tags that mutagen and eyeD3 read back, the audio before the tag untouched,
// and the writer's behaviour on crafted blocks, refused writes and a full disk.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files/tests/SyscallSteps.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/tests/TagsTestSupport.h"

namespace {

using tagtest::Q;
using tagtest::ReadFile;
using tagtest::Shell;
using tagtest::WriteFile;

std::string U8(const XStr& s)
{
    return s.UTF8();
}

// "name=value" of every element, joined by "|"; CR shown as "\r".
std::string Fields(const NTag& tag)
{
    std::string out;
    for (int64_t i = 0; i < tag.Count(); ++i) {
        if (i)
            out += "|";
        out += U8(tag.GetAt(i)->Name) + "=" + U8(tag.GetAt(i)->Value);
    }
    std::string shown;
    for (char c : out)
        shown += c == '\r' ? std::string("\\r") : std::string(1, c);
    return shown;
}

NTag ReadWithUs(const std::string& path)
{
    TagID3v1 tag(XStr(path).p, false);
    NTag out;
    EXPECT_TRUE(tag.Read(out, 1)) << path;
    return out;
}

bool WriteWithUs(const std::string& path, NTag& fields, int flags, bool write10 = false)
{
    TagID3v1 tag(XStr(path).p, true);
    if (write10)
        tag.SetOption(L"ID3v1Write10");
    return tag.Write(fields, flags);
}

// A 128-byte ID3v1 block.
std::string Block(const std::string& title, uint8_t b125, uint8_t b126, uint8_t genre)
{
    std::string b(128, '\0');
    b.replace(0, 3, "TAG");
    b.replace(3, title.size(), title);
    b[125] = char(b125);
    b[126] = char(b126);
    b[127] = char(genre);
    return b;
}

class TagID3v1Tools : public tagtest::ToolFixture {
protected:
    static std::string dir;
    static std::string audio;   // the MP3 without any tag

    static void SetUpTestSuite()
    {
        dir = tagtest::FixtureDir("id3v1");
        std::string mp3 = dir + "/base.mp3";
        Shell("ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame -b:a 64k "
              "-id3v2_version 0 -write_id3v1 0 -y " + Q(mp3));
        audio = ReadFile(mp3);
    }
    static void TearDownTestSuite() { tagtest::RemoveDir(dir); }

    // A fresh untagged copy of the audio for one test.
    std::string Copy(const std::string& name)
    {
        std::string path = dir + "/" + name;
        WriteFile(path, audio);
        return path;
    }

    // reader:field -> value as mutagen and eyeD3 read the file's ID3v1 tag.
    static std::map<std::string, std::string> ReadWithTools(const std::string& path)
    {
        std::string out = Shell("PYTHONIOENCODING=utf-8 /usr/bin/python3 " +
                                Q(std::string(CZ_TEST_SOURCE_DIR) + "/../id3v1/tests/id3v1_readers.py") + " " +
                                Q(path));
        std::map<std::string, std::string> fields;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t eq = line.find('=');
            if ((line.rfind("mutagen:", 0) == 0 || line.rfind("eyed3:", 0) == 0) && eq != std::string::npos)
                fields[line.substr(0, eq)] = line.substr(eq + 1);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return fields;
    }

    // Both readers agree on every expected field and know no other.
    static void ExpectBothRead(const std::string& path, const std::map<std::string, std::string>& want)
    {
        std::map<std::string, std::string> got = ReadWithTools(path);
        got.erase("eyed3:version");
        std::map<std::string, std::string> expected;
        for (const auto& [field, value] : want) {
            expected["mutagen:" + field] = value;
            expected["eyed3:" + field] = value;
        }
        EXPECT_EQ(got, expected) << path;
    }

    // The file is the untouched audio followed by exactly one 128-byte tag.
    static void ExpectAudioThenTag(const std::string& path)
    {
        std::string bytes = ReadFile(path);
        ASSERT_EQ(bytes.size(), audio.size() + 128) << path;
        EXPECT_TRUE(bytes.compare(0, audio.size(), audio) == 0) << "audio bytes changed in " << path;
        EXPECT_EQ(bytes.substr(audio.size(), 3), "TAG");
    }
};

std::string TagID3v1Tools::dir;
std::string TagID3v1Tools::audio;

TEST_F(TagID3v1Tools, ReadsTagsWrittenByTheTools)
{
    std::string a = Copy("id3v2.mp3");
    Shell("id3v2 -1 -t 'Title One' -a 'Art A; Art B' -A Album -y 1999 -c 'A comment' -T 7 -g 17 " + Q(a));
    EXPECT_EQ(Fields(ReadWithUs(a)), "Title=Title One|Artist=Art A\\rArt B|Album=Album|Year=1999|Comment=A comment|"
                                     "Genre=Rock|Track=7|TagVersion=ID3v1.1");

    std::string e = Copy("eyed3.mp3");
    Shell("eyeD3 --v1 -t 'Eye Title' -a 'Eye Artist' -A 'Eye Album' -Y 2001 -n 3 -G Jazz -c 'eye note' " + Q(e));
    EXPECT_EQ(Fields(ReadWithUs(e)),
              "Title=Eye Title|Artist=Eye Artist|Album=Eye Album|Year=2001|Comment=eye note|Genre=Jazz|Track=3|"
              "TagVersion=ID3v1.1");

    // mid3v2 writes ID3v2.4 at the start and updates the ID3v1 tag at the end.
    std::string m = Copy("mutagen.mp3");
    Shell("id3v2 -1 -t x " + Q(m));
    Shell("mid3v2 -t 'Mut Title' -a 'Mut Artist' -A 'Mut Album' -y 2005 -T 12 -g Blues " + Q(m));
    EXPECT_EQ(ReadFile(m).substr(0, 3), "ID3");
    EXPECT_EQ(Fields(ReadWithUs(m)), "Title=Mut Title|Artist=Mut Artist|Album=Mut Album|Year=2005|Genre=Blues|"
                                     "Track=12|TagVersion=ID3v1.1");

    NTag none = ReadWithUs(Copy("untagged.mp3"));
    EXPECT_EQ(none.Count(), 0);
}

TEST_F(TagID3v1Tools, WritesWhatTheToolsReadBack)
{
    std::string f = Copy("ours.mp3");
    NTag fields;
    fields.Add(L"TITLE", L"Caf\u00e9 \u2603 A title that is longer than thirty");
    fields.Add(L"Artist", L"First\rSecond");
    fields.Add(L"album", L"Our Album");
    fields.Add(L"Year", L"1987");
    fields.Add(L"Comment", L"Twenty-eight chars exactly!!and more");
    fields.Add(L"Track", L"5/12");
    fields.Add(L"Genre", L"rock\rPop");
    fields.Add(L"Composer", L"not in ID3v1");
    ASSERT_TRUE(WriteWithUs(f, fields, 0));
    ExpectAudioThenTag(f);
    std::map<std::string, std::string> expected = {{"title", "Caf\u00e9 _ A title that is longer"},
                                                   {"artist", "First; Second"},
                                                   {"album", "Our Album"},
                                                   {"year", "1987"},
                                                   {"comment", "Twenty-eight chars exactly!!"},
                                                   {"track", "5"},
                                                   {"genre", "Rock"}};
    ExpectBothRead(f, expected);
    EXPECT_EQ(Fields(ReadWithUs(f)), "Title=Caf\u00e9 _ A title that is longer|Artist=First\\rSecond|Album=Our Album|"
                                     "Year=1987|Comment=Twenty-eight chars exactly!!|Genre=Rock|Track=5|"
                                     "TagVersion=ID3v1.1");

    // Merging changes one field and replaces the block in place.
    NTag change;
    change.Add(L"Title", L"Second title");
    ASSERT_TRUE(WriteWithUs(f, change, 1));
    ExpectAudioThenTag(f);
    expected["title"] = "Second title";
    ExpectBothRead(f, expected);

    // Version 1.0: the track is ignored and the comment takes more than 28
    // bytes (29 here: mutagen reads byte 126 as a track even in 1.0 tags).
    NTag v10;
    v10.Add(L"Comment", L"Twenty-nine chars of comment!");
    v10.Add(L"Track", L"9");
    ASSERT_TRUE(WriteWithUs(f, v10, 0, true));
    ExpectAudioThenTag(f);
    ExpectBothRead(f, {{"comment", "Twenty-nine chars of comment!"}});
    EXPECT_EQ(Fields(ReadWithUs(f)), "Comment=Twenty-nine chars of comment!|TagVersion=ID3v1.0");

    // Nothing left to store removes the tag.
    NTag empty;
    empty.Add(L"Title", L"");
    empty.Add(L"Genre", L"[No Genre]");
    ASSERT_TRUE(WriteWithUs(f, empty, 0));
    EXPECT_EQ(ReadFile(f), audio);
    ASSERT_TRUE(WriteWithUs(f, empty, 0));
    EXPECT_EQ(ReadFile(f), audio);
}

// ---------------------------------------------------------------------------
// Crafted blocks

class TagID3v1Blocks : public ::testing::Test {
protected:
    std::string dir = tagtest::FixtureDir("id3v1-blocks");
    std::string path = dir + "/f.bin";
    std::string front = std::string(300, '\x55');
    ~TagID3v1Blocks() override { tagtest::RemoveDir(dir); }
};

TEST_F(TagID3v1Blocks, VersionsGenresAndTheApeGuard)
{
    struct Case {
        const char* what;
        std::string block;
        const char* fields;
    } cases[] = {
        {"1.1 with track", Block("T", 0, 7, 17), "Title=T|Genre=Rock|Track=7|TagVersion=ID3v1.1"},
        {"1.0: byte 126 zero", Block("T", 0, 0, 126), "Title=T|Genre=Undefined|TagVersion=ID3v1.0"},
        {"1.0: byte 125 set", Block("T", 'x', 7, 255), "Title=T|TagVersion=ID3v1.0"},
        {"genre 127", Block("", 0, 0, 127), ""},
        {"spaces and multi-values", Block("  a  ", 0, 0, 255), "Title=a|TagVersion=ID3v1.0"},
    };
    for (const Case& c : cases) {
        WriteFile(path, front + c.block);
        EXPECT_EQ(Fields(ReadWithUs(path)), c.fields) << c.what;
    }

    std::string multi = Block("", 0, 0, 255);
    multi.replace(33, 6, "a; b; ");
    multi.replace(63, 4, "x; y");   // the album keeps its "; "
    WriteFile(path, front + multi);
    EXPECT_EQ(Fields(ReadWithUs(path)), "Artist=a\\rb\\r|Album=x; y|TagVersion=ID3v1.0");

    // "TAG" inside an APE tag header that starts 131 bytes before the end.
    std::string ape = front + "APETAGEX" + std::string(120, '\x01') + "xyz";
    ASSERT_EQ(ape.substr(ape.size() - 128, 3), "TAG");
    WriteFile(path, ape);
    {
        TagID3v1 t(XStr(path).p, true);
        EXPECT_FALSE(t.HasTag());
        NTag title;
        title.Add(L"Title", L"new");
        ASSERT_TRUE(t.Write(title, 1));
    }
    EXPECT_EQ(ReadFile(path).substr(0, ape.size()), ape) << "the APE tag stays, the new tag follows it";
    EXPECT_EQ(ReadFile(path).size(), ape.size() + 128);

    // A file shorter than 131 bytes has no tag; reading it is no failure.
    WriteFile(path, Block("short", 0, 0, 0));
    TagID3v1 small(XStr(path).p, false);
    NTag out;
    EXPECT_TRUE(small.Read(out, 1));
    EXPECT_EQ(out.Count(), 0);
    EXPECT_FALSE(small.HasTag());
}

TEST_F(TagID3v1Blocks, WriteRemoveAndGenres)
{
    struct GenreCase {
        const wchar_t* genre;
        int byte;   // -1: no tag is written at all
    } genres[] = {{L"rock", 17}, {L"ROCK\rJazz", 17}, {L"Undefined", 126}, {L"[no genre]", -1}, {L"Polka Dub", -1},
                  {L"Dance Hall", 125}};
    for (const GenreCase& g : genres) {
        WriteFile(path, front);
        NTag f;
        f.Add(L"Genre", g.genre);
        ASSERT_TRUE(WriteWithUs(path, f, 0));
        std::string bytes = ReadFile(path);
        if (g.byte < 0) {
            EXPECT_EQ(bytes, front) << XStr(g.genre).UTF8();
        } else {
            ASSERT_EQ(bytes.size(), front.size() + 128);
            EXPECT_EQ(uint8_t(bytes.back()), g.byte) << XStr(g.genre).UTF8();
        }
    }

    // A block with only empty fields is replaced, not followed by a second one.
    WriteFile(path, front + Block("", 0, 0, 255));
    NTag t;
    t.Add(L"Title", L"x");
    ASSERT_TRUE(WriteWithUs(path, t, 1));
    EXPECT_EQ(ReadFile(path), front + Block("x", 0, 0, 255));

    // Flag 0 writes only the given fields; flag 1 keeps the others.
    WriteFile(path, front + Block("old", 0, 3, 17));
    NTag album;
    album.Add(L"Album", L"A");
    ASSERT_TRUE(WriteWithUs(path, album, 1));
    EXPECT_EQ(Fields(ReadWithUs(path)), "Title=old|Album=A|Genre=Rock|Track=3|TagVersion=ID3v1.1");
    ASSERT_TRUE(WriteWithUs(path, album, 0));
    EXPECT_EQ(Fields(ReadWithUs(path)), "Album=A|TagVersion=ID3v1.0");

    {
        TagID3v1 tag(XStr(path).p, true);
        EXPECT_EQ(U8(tag.GetName()), "ID3v1");
        tag.RemoveField(L"ALBUM");
        EXPECT_FALSE(tag.HasTag()) << "removing the last field removes the tag";
        EXPECT_FALSE(tag.RemoveTag());
    }
    EXPECT_EQ(ReadFile(path), front);
    WriteFile(path, front + Block("keep", 0, 0, 17));
    {
        TagID3v1 tag(XStr(path).p, true);
        tag.RemoveField(L"Genre");
        NTag left;
        ASSERT_TRUE(tag.Read(left, 1));
        EXPECT_EQ(Fields(left), "Title=keep|TagVersion=ID3v1.0");
        EXPECT_TRUE(tag.RemoveTag());
    }
    EXPECT_EQ(ReadFile(path), front);
}

TEST_F(TagID3v1Blocks, RefusedWritesLeaveTheFileAsItWas)
{
    NTag fields;
    fields.Add(L"Title", L"never written");

    // Opened read-only: every write fails and says so.
    WriteFile(path, front + Block("old", 0, 0, 17));
    {
        TagID3v1 ro(XStr(path).p, false);
        EXPECT_FALSE(ro.Write(fields, 1));
        EXPECT_FALSE(ro.RemoveTag());
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        TagID3v1 over(fd);
        EXPECT_FALSE(over.Write(fields, 0));
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
    close(fd);
    EXPECT_EQ(ReadFile(path), front + Block("old", 0, 0, 17));

    // The file is locked while one writer has it; a second open fails.
    {
        TagID3v1 first(XStr(path).p, true);
        TagID3v1 second(XStr(path).p, true);
        EXPECT_FALSE(second.Write(fields, 0));
        NTag out;
        EXPECT_FALSE(second.Read(out, 0));
    }
    TagID3v1 missing(XStr(dir + "/missing.mp3").p, false);
    NTag out;
    EXPECT_FALSE(missing.Read(out, 0));
    EXPECT_FALSE(missing.HasTag());

    // A full disk halfway through the appended tag: the write fails and the
    // file keeps its old length and bytes.
    WriteFile(path, front);
    EXPECT_EQ(cztest::InChildOnFullDisk(front.size() + 50,
                                        [&] {
                                            TagID3v1 t(XStr(path).p, true);
                                            return t.Write(fields, 0) ? 0 : 3;
                                        }),
              3)
        << "the failed write is reported";
    EXPECT_EQ(ReadFile(path), front);
}

// Adding and removing the tag change the file's length: through a move, so
// that every step of it made to fail (no room, a flush that fails) leaves a
// reported failure with the file byte for byte, or the new file; a cut in
// place would have changed the file before its flush failed.
TEST_F(TagID3v1Blocks, AFailedStepOfAnAddOrARemovalLeavesTheFile)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    NTag fields;
    fields.Add(L"Title", L"New");
    const struct {
        const char* what;
        std::string before;
        std::function<bool()> edit;
    } cases[] = {
        {"remove", front + Block("old", 0, 0, 17), [&] { return TagID3v1(XStr(path).p, true).RemoveTag(); }},
        {"add", front, [&] { return TagID3v1(XStr(path).p, true).Write(fields, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.before);
        const steptest::Outcome plain = steptest::Run(dir, c.edit);
        ASSERT_TRUE(plain.started) << plain.trouble;
        ASSERT_EQ(plain.exitCode, 0);
        const std::string fresh = ReadFile(path);
        ASSERT_NE(fresh, c.before);
        for (size_t k = 0; k < plain.steps.size(); ++k) {
            WriteFile(path, c.before);
            const steptest::Outcome r = steptest::Run(dir, c.edit, {int(k), steptest::Act::Fail, EIO});
            const std::string at = "step " + std::to_string(k + 1) + " (" + plain.steps[k].call + ")";
            ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << at << ": " << r.trouble;
            EXPECT_TRUE(ReadFile(path) == (r.exitCode == 0 ? fresh : c.before))
                << at << (r.exitCode == 0 ? ": reported success, but the file is not the new one"
                                          : ": reported failure, but the file changed");
        }
    }
}

} // namespace
