// ID3v2 tags on files: reading and writing at an offset, the writing options,
// pictures and the CD table of contents, MP3 files of mutagen, eyeD3 and
// ffmpeg read, files we write read by mutagen, eyeD3 and exiftool with the
// audio unchanged, and the writer's behaviour on lying headers, damaged tags,
// locks, a full disk and failing writes.
#include "tags/id3v2/TagID3v2.h"

#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "tags/id3v2/Id3Text.h"
#include "tags/id3v2/tests/Id3TestSupport.h"
#include "tags/tests/TagsTestSupport.h"

using namespace tagtest;
using namespace id3parser;

// Write failures on demand: the n-th writing call from now (pwrite or an
// in-kernel copy) fails with EIO (0 = never); every one is counted.  Every
// such call of this test program passes through here.
static std::atomic<int> gFailPwriteIn{0};
static std::atomic<int> gWritingCalls{0};

static bool FailThisCall()
{
    gWritingCalls.fetch_add(1);
    if (gFailPwriteIn.load() > 0 && gFailPwriteIn.fetch_sub(1) == 1) {
        errno = EIO;
        return true;
    }
    return false;
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    using Fn = ssize_t (*)(int, const void*, size_t, off_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite64"));
    if (FailThisCall())
        return -1;
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t copy_file_range(int in, off64_t* inOff, int out, off64_t* outOff, size_t count,
                                   unsigned flags)
{
    using Fn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "copy_file_range"));
    if (FailThisCall())
        return -1;
    return real(in, inOff, out, outOff, count, flags);
}

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& path) { return XStr(path.c_str(), true); }

// Stands for audio: no "ID3" in it, every byte value present.
std::string Audio(size_t n = 6000)
{
    std::string a;
    for (size_t i = 0; i < n; ++i)
        a += char((i * 7 + i / 256) & 0xFF);
    return "AUD" + a;
}

std::string TagBytes(const tag& t, u64 existing = 0, u32 maxPadding = 0, u32 alignment = 1)
{
    streamOutBuffer out;
    write(t, out, existing, maxPadding, alignment);
    return std::string(out.buffer.begin(), out.buffer.end());
}

frame Text(const char (&id)[5], const char* utf8, u8 encoding = 0)
{
    frame f;
    f.id = fid(id);
    setText(f, utf8, encoding);
    return f;
}

frame Comment(const char* description, const char* text)
{
    frame f = id3test::Raw("COMM", id3test::S(std::string("\0eng", 4) + description + '\0' + text));
    return f;
}

frame Picture(u8 type, const std::string& image, const char* description = "")
{
    frame f;
    makePicture(f, type, "image/png", description, reinterpret_cast<const u8*>(image.data()), image.size());
    return f;
}

tag MakeTag(u32 version, std::vector<frame> frames)
{
    tag t;
    t.version = version;
    t.frames = std::move(frames);
    return t;
}

// The tag at the offset of a file, parsed by the library directly.
tag FileTag(const std::string& path, size_t offset = 0)
{
    const std::string bytes = ReadFile(path);
    tag t;
    parseCallback all;
    parseMemory(t, bytes.data() + offset, bytes.size() - offset, all);
    return t;
}

u32 HeaderSize(const std::string& bytes, size_t offset = 0)
{
    u32 size = 0;
    for (size_t i = offset + 6; i < offset + 10; ++i)
        size = size << 7 | u8(bytes[i]);
    return size + 10;
}

NTag ReadTag(const std::string& path, u64 offset = 0)
{
    TagID3v2 t(W(path).p, false, offset);
    NTag out;
    EXPECT_TRUE(t.Read(out, 1));
    return out;
}

// "name=value;" per element; data elements show their size.
std::string Dump(const NTag& t)
{
    std::string r;
    for (int64_t i = 0; i < t.Count(); ++i) {
        const STInternalTag* e = t.GetAt(i);
        std::string value = e->Data.size ? "#" + std::to_string(e->Data.size) : std::string(e->Value.UTF8());
        for (char& c : value)
            if (c == '\r')
                c = '|';
        r += std::string(e->Name.UTF8()) + "=" + value + ";";
    }
    return r;
}

NTag Fields(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> list)
{
    NTag t;
    for (const auto& [name, value] : list)
        t.Add(name, value);
    return t;
}

bool WriteFields(const std::string& path, NTag fields, int flags = 0, u64 offset = 0,
                 const std::vector<const wchar_t*>& options = {}, u32 maxPadding = 0, u32 alignment = 1)
{
    TagID3v2 t(W(path).p, true, offset);
    for (const wchar_t* o : options)
        t.SetOption(o);
    t.MaxPadding = maxPadding;
    t.SizeAlignment = alignment;
    return t.Write(fields, flags);
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

class TagID3v2Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gDir = FixtureDir("tagid3v2"); }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

TEST_F(TagID3v2Test, NewTagsPaddingAndVersions)
{
    const std::string audio = Audio();
    // No tag: nothing read, a new version 2.3 tag goes in front of the audio.
    WriteFile(P("new.mp3"), audio);
    {
        TagID3v2 t(W(P("new.mp3")).p, false, 0);
        NTag out;
        out.Add(L"stale", L"x");
        EXPECT_TRUE(t.Read(out, 1));
        EXPECT_EQ(out.Count(), 0);
        EXPECT_FALSE(t.HasTag());
        EXPECT_EQ(std::string(t.GetName().UTF8()), std::string("ID3v2"));
    }
    ASSERT_TRUE(WriteFields(P("new.mp3"), Fields({{L"Title", L"x"}})));
    std::string now = ReadFile(P("new.mp3"));
    EXPECT_EQ(now.substr(0, 5), std::string("ID3\x03\x00", 5));
    EXPECT_EQ(HeaderSize(now), 10u + 10 + 3);   // no padding with MaxPadding 0
    EXPECT_TRUE(now.substr(HeaderSize(now)) == audio);
    EXPECT_EQ(Dump(ReadTag(P("new.mp3"))), "TagVersion=ID3v2.3;Title=x;");

    // With MaxPadding 1024 a new tag carries 1024 bytes of padding; a rewrite
    // that fits the room within the allowance keeps the file's length.
    WriteFile(P("pad.mp3"), audio);
    ASSERT_TRUE(WriteFields(P("pad.mp3"), Fields({{L"Title", L"x"}}), 0, 0, {}, 1024));
    now = ReadFile(P("pad.mp3"));
    EXPECT_EQ(HeaderSize(now), 10u + 13 + 1024);
    ASSERT_TRUE(WriteFields(P("pad.mp3"), Fields({{L"Album", L"Some album"}, {L"Title", L""}}), 0, 0, {}, 1024));
    EXPECT_EQ(ReadFile(P("pad.mp3")).size(), now.size());
    EXPECT_EQ(Dump(ReadTag(P("pad.mp3"))), "TagVersion=ID3v2.3;Album=Some album;");
    EXPECT_TRUE(ReadFile(P("pad.mp3")).substr(now.size() - audio.size()) == audio);

    // The version: a new tag is 2.4 only with "ID3v2WriteV24"; an existing
    // 2.4 tag stays 2.4 and a 2.2 tag becomes 2.3, whatever the option.
    const std::string v22 = ReadFile(std::string(CZ_SOURCE_DIR) + "/tags/id3v2/tests/data/v22.id3");
    const struct {
        std::string before;
        std::vector<const wchar_t*> options;
        u32 version;
    } cases[] = {
        {"", {L"ID3v2WriteV24"}, 4},
        {"", {L"ID3v2WriteV22"}, 3},
        {"", {L"ID3v2WriteV221"}, 3},
        {TagBytes(MakeTag(4, {Text("TIT2", "old")})), {}, 4},
        {TagBytes(MakeTag(3, {Text("TIT2", "old")})), {L"ID3v2WriteV24"}, 3},
        {v22, {L"ID3v2WriteV22"}, 3},
    };
    for (const auto& c : cases) {
        WriteFile(P("v.mp3"), c.before + audio);
        ASSERT_TRUE(WriteFields(P("v.mp3"), Fields({{L"Album", L"A"}}), 0, 0, c.options));
        const std::string bytes = ReadFile(P("v.mp3"));
        EXPECT_EQ(FileTag(P("v.mp3")).version, c.version) << c.before.size();
        EXPECT_TRUE(bytes.substr(HeaderSize(bytes)) == audio);
    }
    // What the 2.2 tag held is still there, pictures included (a date
    // without a year reads with the year 0000).
    EXPECT_EQ(Dump(ReadTag(P("v.mp3"))),
              "TagVersion=ID3v2.3;Album=A;Artist=Ann/Bob;Comment desc=c22;Genre=Rock;Title=Title22;"
              "Year=0000-02-01;_albumart_1_Front Album Cover<subdesc>front=#20;_albumart_2_Back Album Cover=#20;");
}

// A version 2.2 frame: three characters and a 24-bit size.
std::string Frame22(const char* id, const std::string& body)
{
    const size_t n = body.size();
    return std::string(id, 3) + char(n >> 16) + char(n >> 8 & 0xFF) + char(n & 0xFF) + body;
}

std::string Tag22(const std::string& frames)
{
    const size_t n = frames.size();
    return std::string("ID3\x02\x00\x00", 6) + char(n >> 21 & 0x7F) + char(n >> 14 & 0x7F) + char(n >> 7 & 0x7F) +
           char(n & 0x7F) + frames;
}

// The frames mutagen sees, as "ID=value" lines, version 2.2 identifiers
// named by their version 2.3 equivalents; without the title.
std::string MutagenFrames(const std::string& path)
{
    return Shell(std::string(Python()) + " -c " +
                 Q("import sys\nfrom mutagen.id3 import ID3\n"
                   "t = ID3(sys.argv[1], translate=False)\n"
                   "for f in sorted(t.values(), key=lambda f: type(f).__name__):\n"
                   "    name = type(f).__name__\n"
                   "    if len(name) == 3: name = type(f).__mro__[1].__name__\n"
                   "    if name != 'TIT2': print(name + '=' + f._pprint())\n") +
                 " " + Q(path));
}

TEST_F(TagID3v2Test, Version22FramesSurviveAWrite)
{
    using namespace std::string_literals;
    const std::string frames =
        Frame22("TT2", "\0Old title"s) + Frame22("ULT", "\0eng\0Line one\nLine two"s) +
        Frame22("POP", "a@b\0\x80\0\0\0\x05"s) + Frame22("TOT", "\0Orig album"s) +
        Frame22("TOL", "\0Orig lyricist"s) + Frame22("TOF", "\0orig.mp3"s) + Frame22("TOR", "\0" "1999"s) +
        Frame22("TYE", "\0" "2004"s) + Frame22("TDA", "\0" "0506"s) + Frame22("TIM", "\0" "1230"s) +
        Frame22("TRD", "\0June 4-5"s) + Frame22("TKE", "\0Am"s) + Frame22("TLE", "\0" "123000"s) +
        Frame22("TMT", "\0CD"s) + Frame22("UFI", "http://owner\0\x01\x02\x03"s) +
        Frame22("MCI", "\0\x12\x01\x02"s) + Frame22("CNT", "\0\0\0\x07"s) + Frame22("TCP", "\0" "1"s) +
        Frame22("TST", "\0Title sort"s) + Frame22("GEO", "\0application/x-y\0f.bin\0desc\0\x01\x02"s);
    const std::string audio = Audio();
    WriteFile(P("v22.mp3"), Tag22(frames) + audio);
    const std::string before = MutagenFrames(P("v22.mp3"));
    EXPECT_NE(before.find("TOLY=Orig lyricist"), std::string::npos) << before;

    NTag read = ReadTag(P("v22.mp3"));
    EXPECT_EQ(std::string(read.GetValue(L"Lyrics").UTF8()), "Line one\nLine two");
    EXPECT_EQ(std::string(read.GetValue(L"Original album/movie/show title").UTF8()), "Orig album");
    EXPECT_EQ(std::string(read.GetValue(L"Year").UTF8()), "2004-06-05");
    EXPECT_EQ(std::string(read.GetValue(L"Rating").UTF8()), "6");
    EXPECT_NE(read.Find(L"_cdtoc"), nullptr);

    ASSERT_TRUE(WriteFields(P("v22.mp3"), Fields({{L"Title", L"New title"}})));
    EXPECT_EQ(FileTag(P("v22.mp3")).version, 3u);
    const std::string now = ReadFile(P("v22.mp3"));
    EXPECT_TRUE(now.substr(HeaderSize(now)) == audio);
    // Every frame mutagen saw before is there, the same, and so eyeD3 sees them.
    EXPECT_EQ(MutagenFrames(P("v22.mp3")), before);
    EXPECT_EQ(Shell(std::string(Python()) + " -c " +
                    Q("import sys, logging, eyed3\nlogging.getLogger('eyed3').setLevel(logging.ERROR)\n"
                      "t = eyed3.load(sys.argv[1]).tag\n"
                      "print(t.title, t.version, ' '.join(sorted(k.decode() for k in t.frame_set)))\n") +
                    " " + Q(P("v22.mp3"))),
              "New title (2, 3, 0) GEOB MCDI PCNT POPM TCMP TDAT TIME TIT2 TKEY TLEN TMED TOAL TOFN TOLY TORY TRDA "
              "TSOT TYER UFID USLT\n");
}

TEST_F(TagID3v2Test, Version22CommentsInEveryEncodingReadAsOneComment)
{
    using namespace std::string_literals;
    // Version 2.2 names two encodings; the other two are read as in later
    // versions. Each comment is one field, before and after a write.
    const struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"Windows-1252", "\0eng" "d\0" "Hi"s},
        {"UTF-16 with BOM", "\1eng" "\xFF\xFE" "d\0\0\0" "\xFF\xFE" "H\0i\0"s},
        {"UTF-16BE", "\2eng" "\0d\0\0" "\0H\0i"s},
        {"UTF-16BE, terminated", "\2eng" "\0d\0\0" "\0H\0i\0\0"s},
        {"UTF-8", "\3eng" "d\0" "Hi"s},
    };
    const std::string audio = Audio(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(P("com.mp3"), Tag22(Frame22("TT2", "\0T"s) + Frame22("COM", c.body)) + audio);
        EXPECT_EQ(Dump(ReadTag(P("com.mp3"))), "TagVersion=ID3v2.2;Comment d=Hi;Title=T;");
        ASSERT_TRUE(WriteFields(P("com.mp3"), Fields({{L"Title", L"U"}})));
        EXPECT_EQ(Dump(ReadTag(P("com.mp3"))), "TagVersion=ID3v2.3;Comment d=Hi;Title=U;");
        size_t comments = 0;
        for (const frame& f : FileTag(P("com.mp3")).frames)
            comments += f.id == fid("COMM");
        EXPECT_EQ(comments, 1u);
    }
}

TEST_F(TagID3v2Test, WritingBackWhatWasReadChangesNothing)
{
    // CR separates the values of a field: one inside a frame's text reads
    // as a separator (empty values left out), except in text with lines.
    const std::string audio = Audio();
    frame mood;
    mood.id = fid("TXXX");
    setText(mood, "Mood", 0);
    appendText(mood, "a\r\rb\r");
    WriteFile(P("cr.mp3"), TagBytes(MakeTag(4, {Text("TIT2", "t\r"), mood, Comment("", "line\r\nline")})) + audio);
    const NTag read = ReadTag(P("cr.mp3"));
    EXPECT_EQ(Dump(read), "TagVersion=ID3v2.4;Comment=line|\nline;Mood=a|b;Title=t|;");
    NTag fields;
    for (int64_t i = 0; i < read.Count(); ++i)
        if (!XStrEqualNoCase(read.GetAt(i)->Name.p, L"TagVersion"))
            fields.Append(*read.GetAt(i));
    ASSERT_TRUE(WriteFields(P("cr.mp3"), fields));
    EXPECT_EQ(Dump(ReadTag(P("cr.mp3"))), Dump(read));
}

// A "/" is part of a value in every version, never a separator: what is read
// is written back whole, and several values (several strings of a frame)
// stay several, into the tag the file has or a new one of either version.
TEST_F(TagID3v2Test, ValuesWithSlashesComeBackAsTheyWereRead)
{
    using namespace std::string_literals;
    const std::string audio = Audio(100);
    // The artist's 0xE9 is refused by strict reading, so a write builds its
    // frame anew from the values.
    frame artist;
    artist.id = fid("TPE1");
    setText(artist, "Ann/Bob", 0);
    appendText(artist, "Caf\xC3\xA9");
    frame soloist;
    soloist.id = fid("TXXX");
    setText(soloist, "Soloist", 0);
    appendText(soloist, "Ann/Bob");
    const std::vector<frame> frames = {artist, Text("TCOM", "AC/DC"), soloist};
    const struct Case {
        const char* name;
        std::string tag;
    } cases[] = {
        {"2.2", Tag22(Frame22("TP1", "\0Ann/Bob\0Caf\xE9"s) + Frame22("TCM", "\0AC/DC"s) +
                      Frame22("TXX", "\0Soloist\0Ann/Bob"s))},
        {"2.3", TagBytes(MakeTag(3, frames))},
        {"2.4", TagBytes(MakeTag(4, frames))},
    };
    auto values = [](const NTag& t) {
        NTag v;
        for (int64_t i = 0; i < t.Count(); ++i)
            if (!XStrEqualNoCase(t.GetAt(i)->Name.p, L"TagVersion"))
                v.Append(*t.GetAt(i));
        return v;
    };
    const std::string want = "Artist=Ann/Bob|Caf\xC3\xA9;Composer=AC/DC;Soloist=Ann/Bob;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<const wchar_t*>& options :
             {std::vector<const wchar_t*>{}, std::vector<const wchar_t*>{L"ID3v2WriteV24"}}) {
            WriteFile(P("slash.mp3"), c.tag + audio);
            const NTag read = values(ReadTag(P("slash.mp3")));
            EXPECT_EQ(Dump(read), want);
            ASSERT_TRUE(WriteFields(P("slash.mp3"), read, 0, 0, options));
            EXPECT_EQ(Dump(values(ReadTag(P("slash.mp3")))), want);
            WriteFile(P("new.mp3"), audio);
            ASSERT_TRUE(WriteFields(P("new.mp3"), read, 0, 0, options));
            EXPECT_EQ(Dump(values(ReadTag(P("new.mp3")))), want) << options.size();
        }
    }
}

TEST_F(TagID3v2Test, FramesTheReaderWouldRefuseAreNotWritten)
{
    // A picture of 64 MiB makes a frame the reader refuses: no write, into
    // a 2.3 tag or a new 2.4 one.
    const std::string audio = Audio();
    const std::string tagged = TagBytes(MakeTag(3, {Text("TIT2", "old")})) + audio;
    const std::string image(64u << 20, 'i');
    for (const std::string& old : {tagged, audio}) {
        WriteFile(P("huge.mp3"), old);
        NTag fields = Fields({{L"Title", L"new"}});
        fields.AddBytes(L"_albumart_1_Front Album Cover", image.data(), int64_t(image.size()));
        EXPECT_FALSE(WriteFields(P("huge.mp3"), fields, 0, 0, {L"ID3v2WriteV24"}));
        EXPECT_TRUE(ReadFile(P("huge.mp3")) == old);
    }
}

TEST_F(TagID3v2Test, OffsetsAlignmentAndRemoval)
{
    const std::string audio = Audio();
    const std::string head = "RIFF-like head ";   // 15 bytes before the tag
    // An odd tag at an offset with alignment 2: the pad byte after it is part
    // of its room, and the new tag has an even size.
    std::string old = TagBytes(MakeTag(3, {Text("TIT2", "odd")}));
    ASSERT_EQ(old.size() % 2, 1u);
    WriteFile(P("chunk.bin"), head + old + '\0' + audio);
    {
        TagID3v2 t(W(P("chunk.bin")).p, false, head.size());
        EXPECT_EQ(t.ID3v2TagSize(), old.size());
    }
    EXPECT_EQ(Dump(ReadTag(P("chunk.bin"), head.size())), "TagVersion=ID3v2.3;Title=odd;");
    ASSERT_TRUE(WriteFields(P("chunk.bin"), Fields({{L"Title", L"even"}}), 0, head.size(), {}, 0, 2));
    std::string now = ReadFile(P("chunk.bin"));
    EXPECT_EQ(now.substr(0, head.size()), head);
    const u32 size = HeaderSize(now, head.size());
    EXPECT_EQ(size % 2, 0u);
    EXPECT_TRUE(now.substr(head.size() + size) == audio);
    EXPECT_EQ(Dump(ReadTag(P("chunk.bin"), head.size())), "TagVersion=ID3v2.3;Title=even;");

    // A footer flag counts 10 more bytes; invalid headers count as no tag.
    const struct {
        std::string header;
        u32 size;
    } sizes[] = {
        {std::string("ID3\x04\x00\x10\x00\x00\x01\x00", 10), 128 + 20},
        {std::string("ID3\x03\x00\x00\x00\x00\x00\x05", 10), 15},
        {std::string("ID3\x03\x00\x01\x00\x00\x00\x05", 10), 0},    // low flag bits
        {std::string("ID3\x03\x00\x00\x00\x00\x80\x05", 10), 0},    // size byte > 127
        {std::string("ID2\x03\x00\x00\x00\x00\x00\x05", 10), 0},
        {std::string("ID3\x03\x00\x00\x00", 7), 0},                  // cut short
    };
    for (const auto& s : sizes) {
        WriteFile(P("size.bin"), s.header);
        TagID3v2 t(W(P("size.bin")).p, false, 0);
        EXPECT_EQ(t.ID3v2TagSize(), s.size) << s.size;
        EXPECT_EQ(t.HasTag(), s.size != 0);
    }

    // Removing: the tag (with its pad byte) goes, the rest moves up; nothing
    // to remove is a failure.
    WriteFile(P("rm.bin"), head + old + '\0' + audio);
    {
        TagID3v2 t(W(P("rm.bin")).p, true, head.size());
        t.SizeAlignment = 2;
        EXPECT_TRUE(t.RemoveTag());
        EXPECT_FALSE(t.RemoveTag());
    }
    EXPECT_TRUE(ReadFile(P("rm.bin")) == head + audio);
    TagID3v2 missing(W(P("no such file")).p, false, 0);
    NTag out;
    EXPECT_TRUE(missing.Read(out, 1));
    EXPECT_EQ(out.Count(), 0);
    EXPECT_FALSE(missing.RemoveTag());
}

TEST_F(TagID3v2Test, YearsSlashNamesCommentsAndOverrides)
{
    const std::string audio = Audio(500);
    // "Year" keeps its leading number unless an option asks for the text.
    const struct {
        const wchar_t* value;
        std::vector<const wchar_t*> options;
        const char* frames;   // version 2.3 frames written
    } years[] = {
        {L"2004-05-06", {}, "TYER=2004;"},
        {L"abc", {}, "TYER=0;"},
        {L"2004-05-06", {L"WriteFullDateInYearTag"}, "TYER=2004-05-06;"},
        {L"2004-06-05", {L"WriteStrictYearDate"}, "TYER=2004;TDAT=0506;"},
        {L"2004-05-06", {L"ID3v2WriteV24", L"WriteFullDateInYearTag"}, "TDRC=2004-05-06;"},
    };
    for (const auto& y : years) {
        WriteFile(P("year.mp3"), audio);
        ASSERT_TRUE(WriteFields(P("year.mp3"), Fields({{L"Year", y.value}}), 0, 0, y.options));
        std::string frames;
        for (const frame& f : FileTag(P("year.mp3")).frames) {
            std::string text;
            getString(f, false, text, 0);
            frames += std::string{char(f.id >> 24), char(f.id >> 16), char(f.id >> 8), char(f.id)} + "=" + text + ";";
        }
        EXPECT_EQ(frames, y.frames);
    }

    // A "/" in a version 2.3 frame is text, a built-in name with one or not.
    WriteFile(P("slash.mp3"), TagBytes(MakeTag(3, {Text("TPE1", "AC/DC"), Text("TPE2", "Au / Ra"),
                                                   Text("TCOM", "Ann/Bob")})) + audio);
    EXPECT_EQ(Dump(ReadTag(P("slash.mp3"))), "TagVersion=ID3v2.3;Album Artist=Au / Ra;Artist=AC/DC;Composer=Ann/Bob;");
    XStr direct(L"m\ra\rr\rr\rs");
    SlashArtistNames(direct);
    EXPECT_EQ(std::string(direct.UTF8()), std::string("m/a/r/r/s"));

    // RemoveField("Comment") takes the comments without description only;
    // "Comments" add to the comment and "ITUNNORM" names the iTunNORM comment.
    WriteFile(P("comm.mp3"), TagBytes(MakeTag(3, {Comment("", "plain"), Comment("Note", "kept"),
                                                  Text("TIT2", "T")})) + audio);
    {
        TagID3v2 t(W(P("comm.mp3")).p, true, 0);
        t.RemoveField(L"Comment");
    }
    EXPECT_EQ(Dump(ReadTag(P("comm.mp3"))), "TagVersion=ID3v2.3;Comment Note=kept;Title=T;");
    ASSERT_TRUE(WriteFields(P("comm.mp3"), Fields({{L"Comment", L"one"}, {L"Comments", L"two"},
                                                   {L"ITUNNORM", L" 0000044E 00000061"}})));
    EXPECT_EQ(Dump(ReadTag(P("comm.mp3"))),
              "TagVersion=ID3v2.3;Comment=one|two;Comment iTunNORM= 0000044E 00000061;Comment Note=kept;Title=T;");
    // Flag bit 0 removes what the fields name, the others stay.
    ASSERT_TRUE(WriteFields(P("comm.mp3"), Fields({{L"Comment", L"whatever"}, {L"Comment Note", L""}}), 1));
    EXPECT_EQ(Dump(ReadTag(P("comm.mp3"))), "TagVersion=ID3v2.3;Comment iTunNORM= 0000044E 00000061;Title=T;");

    // "TPE2Orchestra": the frame TPE2 is the field "Orchestra", and an
    // "Album Artist" then needs a user-text frame; "TIT1Style" likewise, and
    // "content group description" is written as "style".
    WriteFile(P("over.mp3"), audio);
    ASSERT_TRUE(WriteFields(P("over.mp3"),
                            Fields({{L"Orchestra", L"LSO"}, {L"Album Artist", L"AA"},
                                    {L"content group description", L"Baroque"}}),
                            0, 0, {L"TPE2Orchestra", L"TIT1Style", L"ID3v2WriteV24", L"unknown word"}));
    std::string ids;
    for (const frame& f : FileTag(P("over.mp3")).frames) {
        std::string text;
        getString(f, false, text, isUserText(f) ? 1 : 0);
        ids += std::string{char(f.id >> 24), char(f.id >> 16), char(f.id >> 8), char(f.id)} + "=" + text + ";";
    }
    EXPECT_EQ(ids, "TIT1=Baroque;TPE2=LSO;TXXX=AA;");
    {
        TagID3v2 t(W(P("over.mp3")).p, false, 0);
        t.SetFieldOverride(L"TPE2", L"Orchestra");
        t.SetOption(L"TIT1Style");
        NTag out;
        ASSERT_TRUE(t.Read(out, 0));
        EXPECT_EQ(Dump(out), "Album Artist=AA;Orchestra=LSO;Style=Baroque;");
    }
    EXPECT_EQ(Dump(ReadTag(P("over.mp3"))), "TagVersion=ID3v2.4;Album Artist=LSO|AA;Content Group=Baroque;");
}

TEST_F(TagID3v2Test, PicturesAndTheCdTableOfContents)
{
    const std::string audio = Audio(500);
    const std::string front(30, 'f'), back(20, 'b'), other(5, 'o');   // too short for a MIME type
    auto start = [&] {
        WriteFile(P("pic.mp3"), TagBytes(MakeTag(3, {Picture(3, front, "old front"), Picture(4, back, "back"),
                                                     Picture(3, front), Text("TIT2", "T"),
                                                     id3test::Raw("MCDI", id3test::S("toc1"))})) +
                                    audio);
    };
    start();
    NTag read = ReadTag(P("pic.mp3"));
    EXPECT_EQ(Dump(read), "TagVersion=ID3v2.3;Title=T;_albumart_1_Front Album Cover<subdesc>old front=#30;"
                          "_albumart_2_Back Album Cover<subdesc>back=#20;_albumart_3_Front Album Cover=#30;_cdtoc=#4;");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.Find(L"_cdtoc")->Data.ptr), 4), "toc1");

    // A front cover with data replaces every front cover and leaves the back
    // cover; new pictures go after the others, front covers first.
    NTag set;
    set.AddBytes(L"_albumart_1_Front Album Cover<subdesc>caf\u00e9", kPng.data(), int64_t(kPng.size()));
    set.AddBytes(L"_albumart_2_Undefined", other.data(), int64_t(other.size()));
    set.AddBytes(L"_cdtoc", "toc2!", 5);
    ASSERT_TRUE(WriteFields(P("pic.mp3"), set));
    tag t = FileTag(P("pic.mp3"));
    std::string layout;
    for (const frame& f : t.frames)
        layout += isPicture(f) ? std::to_string(pictureType(f)) + ":" + pictureMimeType(f) + ";"
                               : std::string{char(f.id >> 24), char(f.id >> 16), char(f.id >> 8), char(f.id)} + ";";
    EXPECT_EQ(layout, "TIT2;MCDI;3:image/png;4:image/png;0:;");
    EXPECT_EQ(Dump(ReadTag(P("pic.mp3"))),
              "TagVersion=ID3v2.3;Title=T;_albumart_1_Front Album Cover<subdesc>caf\u00e9=#48;"
              "_albumart_2_Back Album Cover<subdesc>back=#20;_albumart_3_Undefined=#5;_cdtoc=#5;");
    // The description goes out in Windows-1252 (encoding 0).
    std::string description;
    getPictureDescription(t.frames[2], description);
    EXPECT_EQ(description, "caf\xc3\xa9");
    EXPECT_EQ(t.frames[2].data[pictureDescriptionOffset(t.frames[2]) + 3], 0xE9);

    // Without data, or with flag bit 0, the named type only goes; an empty
    // "_cdtoc" removes the table of contents.
    const struct {
        bool withData;
        int flags;
    } removals[] = {{false, 0}, {true, 1}};
    for (const auto& r : removals) {
        start();
        NTag drop;
        drop.AddBytes(L"_albumart_1_Front Album Cover", kPng.data(), r.withData ? int64_t(kPng.size()) : 0);
        drop.Add(L"_cdtoc", L"");
        ASSERT_TRUE(WriteFields(P("pic.mp3"), drop, r.flags));
        EXPECT_EQ(Dump(ReadTag(P("pic.mp3"))), "TagVersion=ID3v2.3;Title=T;_albumart_1_Back Album Cover<subdesc>back=#20;");
    }
}

// Unsynchronisation as a writer applies it: a 0 after every FF that is
// followed by 0 or E0 and more, and after a final FF.
std::string Unsync(const std::string& b)
{
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        out += b[i];
        if (u8(b[i]) == 0xFF && (i + 1 == b.size() || u8(b[i + 1]) == 0 || u8(b[i + 1]) >= 0xE0))
            out += '\0';
    }
    return out;
}

std::string SyncSafe(size_t n)
{
    return {char(n >> 21 & 0x7F), char(n >> 14 & 0x7F), char(n >> 7 & 0x7F), char(n & 0x7F)};
}

// A tag of one version whose frames are given as they are stored.
std::string RawTag(char version, char flags, const std::string& frames)
{
    return std::string("ID3") + version + '\0' + flags + SyncSafe(frames.size()) + frames;
}

std::string Frame23(const char* id, const std::string& body)
{
    const size_t n = body.size();
    return std::string(id, 4) + char(n >> 24) + char(n >> 16 & 0xFF) + char(n >> 8 & 0xFF) + char(n & 0xFF) +
           std::string(2, '\0') + body;
}

std::string Frame24(const char* id, const std::string& stored, char format)
{
    return std::string(id, 4) + SyncSafe(stored.size()) + '\0' + format + stored;
}

TEST_F(TagID3v2Test, PictureImagesReadAsStoredInEveryLayout)
{
    using namespace std::string_literals;
    // Image bytes with every pair unsynchronisation cares about: FF D8 FF E0
    // at the start, FF 00 inside, a final FF.
    std::string image = "\xFF\xD8\xFF\xE0\x00\x10JFIF"s;
    for (int i = 0; i < 3000; ++i)
        image += char(i * 37 % 251) + (i % 50 == 0 ? "\xFF\x00"s : ""s);
    image += "\xFF"s;
    const std::string utf16Cafe = "\xFF\xFE" "c\0a\0f\0\xE9\0\0\0"s;   // BOM FF FE: unsynchronised in 2.4
    const std::string longDescription(1000, 'd');
    const std::string title = Frame24("TIT2", "\0T"s, 0);
    const std::string audio = Audio(100);
    const struct Case {
        const char* name;
        std::string tag;
        std::string art;
    } cases[] = {
        {"2.3", TagBytes(MakeTag(3, {Picture(3, image, "front"), Text("TIT2", "T")})),
         "_albumart_1_Front Album Cover<subdesc>front"},
        {"2.3 UTF-16 description",
         RawTag(3, 0, Frame23("APIC", "\x01image/jpeg\0\x04"s + utf16Cafe + image) + Frame23("TIT2", "\0T"s)),
         "_albumart_1_Back Album Cover<subdesc>caf\u00e9"},
        {"2.3 unsynchronised tag",
         RawTag(3, '\x80', Unsync(Frame23("APIC", "\0image/jpeg\0\x03\0"s + image) + Frame23("TIT2", "\0T"s))),
         "_albumart_1_Front Album Cover"},
        {"2.4 written by us", TagBytes(MakeTag(4, {Picture(3, image, "front"), Text("TIT2", "T")})),
         "_albumart_1_Front Album Cover<subdesc>front"},
        {"2.4 unsynchronised frame, FF FE in the description",
         RawTag(4, 0, Frame24("APIC", Unsync("\x01image/jpeg\0\x04"s + utf16Cafe + image), 2) + title),
         "_albumart_1_Back Album Cover<subdesc>caf\u00e9"},
        {"2.4 unsynchronised frame, head ending in FF",
         RawTag(4, 0, Frame24("APIC", Unsync("\0image/jpeg\0\x03\xFF\0"s + image), 2) + title),
         "_albumart_1_Front Album Cover<subdesc>\u00ff"},
        {"2.4 flagged unsynchronised but not",
         RawTag(4, 0, Frame24("APIC", "\0image/jpeg\0\x03\0"s + image, 2) + title), "_albumart_1_Front Album Cover"},
        {"2.4 data length indicator",
         RawTag(4, 0, Frame24("APIC", SyncSafe(image.size() + 14) + "\0image/jpeg\0\x03\0"s + image, 1) + title),
         "_albumart_1_Front Album Cover"},
        {"2.4 long description",
         RawTag(4, 0, Frame24("APIC", "\0image/jpeg\0\x03"s + longDescription + '\0' + image, 0) + title),
         "_albumart_1_Front Album Cover<subdesc>" + longDescription},
        {"2.2", Tag22(Frame22("PIC", "\0JPG\x03\0"s + image) + Frame22("TT2", "\0T"s)), "_albumart_1_Front Album Cover"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(P("art.mp3"), c.tag + audio);
        NTag read = ReadTag(P("art.mp3"));
        EXPECT_EQ(std::string(read.GetValue(L"Title").UTF8()), "T");
        const STInternalTag* art = read.GetAt(read.Count() - 1);
        EXPECT_EQ(std::string(art->Name.UTF8()), c.art);
        ASSERT_EQ(art->Data.size, image.size());
        EXPECT_TRUE(std::memcmp(art->Data.ptr, image.data(), image.size()) == 0);
    }

    // Layouts whose image cannot be found are no picture; the frames around
    // them are read.
    const std::string broken[] = {
        RawTag(3, 0, Frame23("APIC", "\0image/jpeg\0\x03xy"s) + Frame23("TIT2", "\0T"s)),   // no end of description
        RawTag(4, 0, Frame24("APIC", "\x05image/jpeg\0\x03\0"s + image, 0) + title),  // no such encoding
        RawTag(4, 0, Frame24("APIC", "\0image/jpeg\0\x03\0"s, 0) + title),            // no image bytes
    };
    for (const std::string& b : broken) {
        WriteFile(P("art.mp3"), b + audio);
        EXPECT_EQ(Dump(ReadTag(P("art.mp3"))), "TagVersion=" + std::string(b[3] == 3 ? "ID3v2.3" : "ID3v2.4") + ";Title=T;");
    }
}

TEST_F(TagID3v2Test, ReadingIntoTheSameTagSetReusesItsPictureBlock)
{
    const std::string audio = Audio(100);
    WriteFile(P("big.mp3"), TagBytes(MakeTag(3, {Picture(3, std::string(150000, 'b'))})) + audio);
    WriteFile(P("small.mp3"), TagBytes(MakeTag(3, {Picture(3, std::string(100000, 's'))})) + audio);
    NTag set;
    TagID3v2 big(W(P("big.mp3")).p, false, 0);
    ASSERT_TRUE(big.Read(set, 0));
    ASSERT_EQ(set.Count(), 1);
    const uint8_t* block = set.GetAt(0)->Data.ptr;
    TagID3v2 small(W(P("small.mp3")).p, false, 0);
    ASSERT_TRUE(small.Read(set, 0));
    ASSERT_EQ(set.Count(), 1);
    EXPECT_EQ(set.GetAt(0)->Data.ptr, block);
    EXPECT_EQ(set.GetAt(0)->Data.size, 100000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.GetAt(0)->Data.ptr), 100000), std::string(100000, 's'));
    // A copy of the set holds the picture's bytes only.
    const NTag copy(set);
    EXPECT_EQ(copy.GetAt(0)->Data.size, 100000u);
}

// A scan reads files in whatever order the folders give: the blocks of the
// pictures are kept across files without a picture, and every read gives
// what a read into a fresh tag set gives, whatever came before.
TEST_F(TagID3v2Test, PictureBlocksOutliveFilesWithoutPicturesInAnyOrder)
{
    const std::string audio = Audio(100);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"cover.mp3", TagBytes(MakeTag(3, {Text("TIT2", "with cover"), Picture(3, std::string(150000, 'c'))}))},
        {"plain.mp3", TagBytes(MakeTag(4, {Text("TIT2", "no picture"), Text("TALB", "album")}))},
        {"small.mp3", TagBytes(MakeTag(3, {Picture(3, std::string(90000, 's'), "small")}))},
        {"two.mp3", TagBytes(MakeTag(4, {Picture(4, std::string(70000, 'b'), "back"),
                                          Text("TIT2", "two pictures"), Picture(3, std::string(200000, 'f'))}))},
        {"tiny.mp3", TagBytes(MakeTag(3, {Picture(3, "png!"), Text("TPE1", "tiny picture")}))},
    };
    // Dump plus every data element's bytes.
    auto full = [](const NTag& t) {
        std::string r = Dump(t);
        for (int64_t i = 0; i < t.Count(); ++i)
            r.append(reinterpret_cast<const char*>(t.GetAt(i)->Data.ptr), t.GetAt(i)->Data.size);
        return r;
    };
    std::map<std::string, std::string> fresh;
    for (const auto& [name, bytes] : files) {
        WriteFile(P(name), bytes + audio);
        fresh[name] = full(ReadTag(P(name)));
    }

    // The cover's block, through a file without a picture, is where the
    // next cover is read into.
    {
        NTag set;
        TagID3v2 cover(W(P("cover.mp3")).p, false, 0);
        ASSERT_TRUE(cover.Read(set, 1));
        const uint8_t* block = set.GetAt(set.Count() - 1)->Data.ptr;
        TagID3v2 plain(W(P("plain.mp3")).p, false, 0);
        ASSERT_TRUE(plain.Read(set, 1));
        EXPECT_EQ(full(set), fresh["plain.mp3"]);
        // What the allocator would give now is not that block.
        std::vector<char> elsewhere(200000, 'x');
        TagID3v2 small(W(P("small.mp3")).p, false, 0);
        ASSERT_TRUE(small.Read(set, 1));
        EXPECT_EQ(set.GetAt(set.Count() - 1)->Data.ptr, block);
        EXPECT_EQ(full(set), fresh["small.mp3"]);
    }

    // Every order of the files, each twice in a row at one point, read into
    // one tag set on one thread: each read as fresh.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    NTag set;
    do {
        std::vector<size_t> run = order;
        run.push_back(order[0]);
        for (size_t i : run) {
            TagID3v2 t(W(P(files[i].first)).p, false, 0);
            ASSERT_TRUE(t.Read(set, 1));
            ASSERT_EQ(full(set), fresh[files[i].first]) << files[i].first;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(TagID3v2Test, LyingDamagedAndLockedFilesAreNotSpoilt)
{
    const std::string audio = Audio();
    // A header claiming more than the file holds: the room is what is there,
    // so the write neither cuts bytes it does not own nor reads past the end.
    std::string lying = TagBytes(MakeTag(3, {Text("TIT2", "liar")}));
    lying[7] = 0x7F;   // claims about 2 MB
    for (u32 maxPadding : {0u, 4096u}) {
        WriteFile(P("lying.mp3"), lying + std::string(100, '\0'));
        ASSERT_TRUE(WriteFields(P("lying.mp3"), Fields({{L"Album", L"A"}}), 0, 0, {}, maxPadding));
        const std::string now = ReadFile(P("lying.mp3"));
        EXPECT_EQ(HeaderSize(now), now.size());
        EXPECT_EQ(now.size(), maxPadding ? lying.size() + 100 : 39u);
    }
    EXPECT_EQ(Dump(ReadTag(P("lying.mp3"))), "TagVersion=ID3v2.3;Album=A;Title=liar;");
    // Removing it would have no trustworthy end: refused.
    WriteFile(P("lying.mp3"), lying + audio);
    {
        TagID3v2 t(W(P("lying.mp3")).p, true, 0);
        EXPECT_FALSE(t.RemoveTag());
    }
    EXPECT_TRUE(ReadFile(P("lying.mp3")) == lying + audio);

    // A tag inside a chunk whose header claims more than the chunk holds:
    // the bytes after the chunk stay.
    const std::string small = TagBytes(MakeTag(3, {Text("TIT2", "in chunk")}));
    std::string inChunk = small;
    inChunk[9] = char(u8(inChunk[9]) + 100);
    WriteFile(P("chunk.bin"), inChunk + "NEXT" + audio);
    {
        TagID3v2 t(W(P("chunk.bin")).p, true, 0);
        t.RoomLimit = small.size();
        NTag out;
        ASSERT_TRUE(t.Read(out, 0));
        EXPECT_EQ(Dump(out), "Title=in chunk;");
        NTag longer = Fields({{L"Title", L"longer title in chunk"}});
        ASSERT_TRUE(t.Write(longer, 0));
    }
    const std::string now = ReadFile(P("chunk.bin"));
    EXPECT_TRUE(now.substr(HeaderSize(now)) == "NEXT" + audio);

    // Damaged tags that are there are not replaced by new ones.
    const std::string good = TagBytes(MakeTag(3, {Text("TIT2", "keep me"), Text("TALB", "and me")}));
    std::string frameTooLong = good;
    frameTooLong[17] = 0x40;   // the first frame claims more than the tag holds
    std::string badVersion = good;
    badVersion[3] = 7;
    for (const std::string& damaged : {frameTooLong, badVersion}) {
        WriteFile(P("damaged.mp3"), damaged + audio);
        EXPECT_EQ(Dump(ReadTag(P("damaged.mp3"))), "");
        EXPECT_FALSE(WriteFields(P("damaged.mp3"), Fields({{L"Title", L"new"}})));
        EXPECT_TRUE(ReadFile(P("damaged.mp3")) == damaged + audio);
    }

    // Someone else holds a lock: no write, no removal.
    WriteFile(P("locked.mp3"), good + audio);
    int fd = open(P("locked.mp3").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    {
        NTag fields = Fields({{L"Title", L"new"}});
        TagID3v2 byPath(W(P("locked.mp3")).p, true, 0);
        EXPECT_FALSE(byPath.Write(fields, 0));
        int other = open(P("locked.mp3").c_str(), O_RDWR | O_CLOEXEC);
        TagID3v2 byDescriptor(other, 0);
        EXPECT_FALSE(byDescriptor.Write(fields, 0));
        EXPECT_FALSE(byDescriptor.RemoveTag());
        close(other);
    }
    close(fd);
    EXPECT_TRUE(ReadFile(P("locked.mp3")) == good + audio);
}

TEST_F(TagID3v2Test, FullDiskAndFailingWritesAreReported)
{
    const std::string audio = Audio(200000);
    const std::string old = TagBytes(MakeTag(3, {Text("TIT2", "old")})) + audio;
    NTag big;
    const std::string image(100000, 'i');
    big.AddBytes(L"_albumart_1_Front Album Cover", image.data(), int64_t(image.size()));

    // A file-size limit stands for a full disk: the growing write fails
    // before any byte moved.
    WriteFile(P("full.mp3"), old);
    EXPECT_EQ(cztest::InChildOnFullDisk(old.size() + 5000, [&] { return WriteFields(P("full.mp3"), big) ? 0 : 3; }),
              3);
    EXPECT_TRUE(ReadFile(P("full.mp3")) == old);

    // Whichever writing call fails (while the audio moves, or the tag's own
    // write after it), the write is reported as failed and the file is the
    // old one byte for byte: never success after a partial edit.
    WriteFile(P("fail.mp3"), old);
    gWritingCalls = 0;
    ASSERT_TRUE(WriteFields(P("fail.mp3"), big));
    const int calls = gWritingCalls.load();
    ASSERT_GE(calls, 2);
    for (int failAt = 1; failAt <= calls; ++failAt) {
        WriteFile(P("fail.mp3"), old);
        gFailPwriteIn = failAt;
        EXPECT_FALSE(WriteFields(P("fail.mp3"), big)) << failAt;
        gFailPwriteIn = 0;
        EXPECT_TRUE(ReadFile(P("fail.mp3")) == old) << failAt;
    }
    // Shrinking likewise.
    const std::string withPicture = TagBytes(MakeTag(3, {Picture(3, image)})) + audio;
    WriteFile(P("fail.mp3"), withPicture);
    gFailPwriteIn = 1;
    EXPECT_FALSE(WriteFields(P("fail.mp3"), big, 1));
    gFailPwriteIn = 0;
    EXPECT_TRUE(ReadFile(P("fail.mp3")) == withPicture);
    // And the same write without an injected failure succeeds.
    WriteFile(P("fail.mp3"), old);
    ASSERT_TRUE(WriteFields(P("fail.mp3"), big));
    const std::string written = ReadFile(P("fail.mp3"));
    EXPECT_TRUE(written.substr(HeaderSize(written)) == audio);
}

// MP3 files made by ffmpeg and tagged by mutagen, eyeD3 and ffmpeg.
const std::string kPeer = std::string(Python()) + " " + CZ_SOURCE_DIR + "/tags/id3v2/tests/id3peer.py ";

class TagID3v2Tools : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        gToolDir = FixtureDir("tagid3v2tools");
        SetupShell("cd " + Q(gToolDir) +
                   " && ffmpeg -v error -y -f lavfi -i sine=f=330:d=1 -c:a libmp3lame -b:a 64k -id3v2_version 0 "
                   "-write_xing 0 base.mp3 && cp base.mp3 mutagen3.mp3 && cp base.mp3 mutagen4.mp3 && "
                   "cp base.mp3 eyed3.mp3 && ffmpeg -v error -y -i base.mp3 -c copy -id3v2_version 4 "
                   "-metadata title=FfTitle -metadata artist=FfArtist -metadata album=FfAlbum -metadata track=7/9 "
                   "ffmpeg.mp3");
        SetupShell(kPeer + "mutagen-write " + Q(gToolDir + "/mutagen3.mp3") + " 3 " + Q(gToolDir + "/mutagen4.mp3") + " 4");
        SetupShell("cd " + Q(gToolDir) + " && eyeD3 --no-config --to-v2.3 -a AC/DC -t 'Eye Title' -A 'Eye Album' "
                   "-n 3 -N 12 -c 'Eye comment' eyed3.mp3");
    }
    static void TearDownTestSuite() { RemoveDir(gToolDir); }
    static std::string T(const std::string& name) { return gToolDir + "/" + name; }
    static inline std::string gToolDir;
};

// Bytes of the file after its ID3v2 tag.
std::string AfterTag(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    return bytes.compare(0, 3, "ID3") == 0 ? bytes.substr(HeaderSize(bytes)) : bytes;
}

// Frames our reader cannot read (a compressed comment, an encrypted user
// text) go back with their flags and bytes when the tag is rewritten, and a
// picture description goes into an encoding that holds it: ISO-8859-1 when
// it can, else UTF-16 in version 2.3 and UTF-8 in 2.4. mutagen, eyeD3 and
// exiftool read the comment and the descriptions; the audio is unchanged.
TEST_F(TagID3v2Tools, UnreadFramesAndPictureDescriptionsSurviveAWrite)
{
    Shell(std::string(Python()) + " " + CZ_SOURCE_DIR + "/tags/id3v2/tests/id3craft.py " + Q(T("base.mp3")) + " " +
          Q(T("packed3.mp3")) + " " + Q(T("packed4.mp3")));
    const std::string decoded = AudioMd5(T("base.mp3"));
    const struct {
        const char* from;
        const char* description;
        u8 encoding;   // of the picture frame written
    } cases[] = {
        {"packed3.mp3", "Überschrift ✓ 封面", 1},
        {"packed4.mp3", "Überschrift ✓ 封面", 3},
        {"packed3.mp3", "Café", 0},
    };
    std::string outs;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.description);
        const std::string out = T("packed-out" + std::to_string(++n) + ".mp3");
        WriteFile(out, ReadFile(T(c.from)));
        NTag fields = Fields({{L"Title", L"New"}});
        XStr name(L"_albumart_1_Front Album Cover<subdesc>");
        name.Append(XStr(c.description, true).p);
        fields.AddBytes(name.p, kPng.data(), int64_t(kPng.size()));
        ASSERT_TRUE(WriteFields(out, fields));
        EXPECT_EQ(AudioMd5(out), decoded);
        const tag before = FileTag(T(c.from)), after = FileTag(out);
        ASSERT_EQ(after.unread.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(after.unread[i].id, before.unread[i].id);
            EXPECT_EQ(after.unread[i].format, before.unread[i].format);
            EXPECT_TRUE(after.unread[i].data == before.unread[i].data);
        }
        bool picture = false;
        for (const frame& f : after.frames)
            if (isPicture(f)) {
                picture = true;
                EXPECT_EQ(f.data[0], c.encoding);
            }
        EXPECT_TRUE(picture);
        outs += " " + Q(out);
    }
    const std::string peers = Shell(kPeer + "read" + outs);
    for (int i = 1; i <= n; ++i) {
        for (const char* reader : {"mutagen", "eyed3"}) {
            const size_t at = peers.find(std::string("== ") + reader + " " + T("packed-out" + std::to_string(i) + ".mp3"));
            ASSERT_NE(at, std::string::npos) << peers;
            const std::string section = peers.substr(at, peers.find("== ", at + 3) - at);
            EXPECT_NE(section.find("\nCOMM:=Packed comment\n"), std::string::npos) << reader << "\n" << section;
            EXPECT_NE(section.find("\nTIT2=New\n"), std::string::npos) << reader << "\n" << section;
            EXPECT_NE(section.find(std::string("APIC:3=image/png|") + cases[i - 1].description + "|"),
                      std::string::npos)
                << reader << "\n" << section;
        }
    }
    // eyeD3 reads the encrypted frame's bytes as they are: it is there.
    EXPECT_NE(peers.find("TXXX:ecret bytes="), std::string::npos) << peers;
    const std::string exif = Shell("exiftool -q -T -ID3:Title -ID3:Comment" + outs);
    EXPECT_EQ(exif, "New\tPacked comment\nNew\tPacked comment\nNew\tPacked comment\n");
}

// A grouped frame whose three-character identifier has no four-character
// name keeps its identifier through two Title edits: written back as 0 it
// read as padding, which lost the frame in a version 2.3 tag and, in a 2.4
// tag, made the reader take the sizes for plain numbers, so that the long
// comment swallowed the year, track and genre after it (and the second edit
// wrote them out of the file).
TEST_F(TagID3v2Tools, GroupedFrameWithoutAFourCharacterNameSurvivesEdits)
{
    Shell(std::string(Python()) + " " + CZ_SOURCE_DIR + "/tags/id3v2/tests/id3craft.py --unnamed " + Q(T("base.mp3")) +
          " " + Q(T("unnamed3.mp3")) + " " + Q(T("unnamed4.mp3")));
    const std::string decoded = AudioMd5(T("base.mp3"));
    const u32 unnamed = u32('X') << 24 | u32('Y') << 16 | u32('Z') << 8;
    std::string outs;
    for (const char* version : {"3", "4"}) {
        SCOPED_TRACE(version);
        const std::string from = T(std::string("unnamed") + version + ".mp3");
        const std::string out = T(std::string("unnamed-out") + version + ".mp3");
        WriteFile(out, ReadFile(from));
        for (const wchar_t* title : {L"First", L"Second"})
            ASSERT_TRUE(WriteFields(out, Fields({{L"Title", title}}), 0, 0, {}, 1024));
        EXPECT_EQ(AudioMd5(out), decoded);
        NTag read = ReadTag(out);
        EXPECT_EQ(std::string(read.GetValue(L"Title").UTF8()), "Second") << Dump(read);
        EXPECT_EQ(std::string(read.GetValue(L"Year").UTF8()), "2004") << Dump(read);
        EXPECT_EQ(std::string(read.GetValue(L"Track").UTF8()), "3/12") << Dump(read);
        EXPECT_EQ(std::string(read.GetValue(L"Genre").UTF8()), "Rock") << Dump(read);
        const tag before = FileTag(from), after = FileTag(out);
        ASSERT_EQ(before.unread.size(), 1u);
        EXPECT_EQ(after.unread.size(), 1u);
        if (after.unread.size() == 1) {
            EXPECT_EQ(after.unread[0].id, unnamed);
            EXPECT_EQ(after.unread[0].format, before.unread[0].format);
            EXPECT_TRUE(after.unread[0].data == before.unread[0].data);
        }
        outs += " " + Q(out);
    }
    const std::string peers = Shell(kPeer + "read" + outs);
    for (const char* version : {"3", "4"}) {
        const size_t at = peers.find("== mutagen " + T(std::string("unnamed-out") + version + ".mp3"));
        ASSERT_NE(at, std::string::npos) << peers;
        const std::string section = peers.substr(at, peers.find("== ", at + 3) - at);
        for (const char* line : {"TIT2=Second", "TDRC=2004", "TRCK=3/12", "TCON=Rock"})
            EXPECT_NE(section.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << section;
        std::string comment = "\nCOMM:=";
        for (int i = 0; i < 12; ++i)
            comment += "Long comment ";
        EXPECT_NE(section.find(comment + "\n"), std::string::npos) << section;
    }
}

TEST_F(TagID3v2Tools, ReadsTagsOfTheTools)
{
    for (const char* name : {"mutagen3.mp3", "mutagen4.mp3"}) {
        NTag t = ReadTag(T(name));
        const bool v3 = name[7] == '3';
        EXPECT_EQ(std::string(t.GetValue(L"TagVersion").UTF8()), v3 ? "ID3v2.3" : "ID3v2.4") << name;
        EXPECT_EQ(std::string(t.GetValue(L"Title").UTF8()), std::string("Caf\u00e9 \u20ac")) << name;
        // mutagen joins the values of a version 2.3 frame with "/" into one text.
        EXPECT_EQ(std::string(t.GetValue(L"Artist").UTF8()), std::string(v3 ? "One/Two" : "One\rTwo")) << name;
        EXPECT_EQ(std::string(t.GetValue(L"Year").UTF8()), "2004-05-06") << name;
        EXPECT_EQ(std::string(t.GetValue(L"Rating").UTF8()), std::string("8")) << name;
        EXPECT_EQ(std::string(t.GetValue(L"Comment iTunNORM").UTF8()), std::string(" 0000044E 00000061")) << name;
        // mutagen stores its frames ordered by key: the back cover first.
        const STInternalTag* front = t.Find(L"_albumart_2_Front Album Cover<subdesc>Front");
        ASSERT_NE(front, nullptr) << Dump(t);
        EXPECT_EQ(front->Data.size, 2048);
        EXPECT_EQ(front->Data.ptr[300], 300 % 256);
        EXPECT_NE(t.Find(L"_albumart_1_Back Album Cover<subdesc>Back"), nullptr) << Dump(t);
        const STInternalTag* toc = t.Find(L"_cdtoc");
        ASSERT_NE(toc, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(toc->Data.ptr), size_t(toc->Data.size)),
                  std::string("\x00\x12\x01\x02", 4));
    }
    // eyeD3 writes "AC/DC" into a version 2.3 artist frame: one name.
    EXPECT_EQ(Dump(ReadTag(T("eyed3.mp3"))),
              "TagVersion=ID3v2.3;Album=Eye Album;Artist=AC/DC;Comment=Eye comment;Title=Eye Title;Track=03/12;");
    NTag ff = ReadTag(T("ffmpeg.mp3"));
    EXPECT_EQ(std::string(ff.GetValue(L"TagVersion").UTF8()), std::string("ID3v2.4"));
    EXPECT_EQ(std::string(ff.GetValue(L"Title").UTF8()), std::string("FfTitle"));
    EXPECT_EQ(std::string(ff.GetValue(L"Artist").UTF8()), std::string("FfArtist"));
    EXPECT_EQ(std::string(ff.GetValue(L"Track").UTF8()), std::string("7/9"));
}

TEST_F(TagID3v2Tools, WritesWhatMutagenEyeD3AndExiftoolRead)
{
    NTag fields = Fields({{L"Title", L"New \u00c9t\u00e9"}, {L"Artist", L"First\rSecond"}, {L"Album", L"New Album"},
                          {L"Year", L"2011"}, {L"Track", L"4/10"}, {L"Genre", L"Jazz"},
                          {L"Comment", L"A comment"}, {L"Mood", L"Happy"}, {L"Rating", L"8"}});
    fields.AddBytes(L"_albumart_1_Front Album Cover<subdesc>Cover", kPng.data(), int64_t(kPng.size()));
    const struct {
        const char* from;
        std::vector<const wchar_t*> options;
        u32 maxPadding;
    } cases[] = {
        {"base.mp3", {L"ID3v2EncodeUni"}, 0},            // new 2.3 tag, the file grows
        {"base.mp3", {L"ID3v2WriteV24", L"ID3v2EncodeUTF8"}, 1024},
        {"mutagen4.mp3", {}, 0},                          // an existing 2.4 tag rewritten
        {"mutagen3.mp3", {L"ID3v2EncodeUni"}, 0},
    };
    // The tools' tags were added to copies of base.mp3: one decoded audio.
    const std::string decoded = AudioMd5(T("base.mp3"));
    std::string outs;
    std::vector<std::string> versions;
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = T("out" + std::to_string(++n) + ".mp3");
        WriteFile(out, ReadFile(T(c.from)));
        const std::string audioBefore = AfterTag(out);
        ASSERT_TRUE(WriteFields(out, fields, 0, 0, c.options, c.maxPadding)) << c.from;
        EXPECT_TRUE(AfterTag(out) == audioBefore) << c.from;
        EXPECT_EQ(AudioMd5(out), decoded) << c.from;
        outs += " " + Q(out);
        versions.push_back(FileTag(out).version == 3 ? "3" : "4");
    }
    EXPECT_EQ(versions, (std::vector<std::string>{"3", "4", "4", "3"}));

    const std::string peers = Shell(kPeer + "read" + outs);
    for (int i = 1; i <= n; ++i) {
        const std::string& v = versions[size_t(i - 1)];
        for (const char* reader : {"mutagen", "eyed3"}) {
            const size_t at = peers.find(std::string("== ") + reader + " " + T("out" + std::to_string(i) + ".mp3"));
            ASSERT_NE(at, std::string::npos) << peers;
            const std::string section = peers.substr(at, peers.find("== ", at + 3) - at);
            // Several values are several strings in either version; eyeD3
            // reads those of a version 2.3 frame as one UTF-16 text, so the
            // byte-order mark of the second string stays in it.
            const bool bomShows = v == "3" && std::string(reader) == "eyed3";
            for (const std::string& line :
                 {"version=2." + v, std::string("TIT2=New \u00c9t\u00e9"),
                  std::string("TPE1=First|") + (bomShows ? "\uFEFF" : "") + "Second", std::string("TALB=New Album"), std::string("TRCK=4/10"),
                  std::string("TCON=Jazz"), std::string("COMM:=A comment"), std::string("TXXX:Mood=Happy"),
                  std::string("POPM=196"), std::string("TDRC=2011")}) {
                EXPECT_NE(section.find("\n" + line + "\n"), std::string::npos) << reader << " " << i << ": "
                                                                               << line << "\n" << section;
            }
            EXPECT_NE(section.find("APIC:3=image/png|Cover|"), std::string::npos) << section;
        }
    }
    const std::string row = "New \u00c9t\u00e9\tNew Album\t4/10\n";
    EXPECT_EQ(Shell("exiftool -q -T -ID3:Title -ID3:Album -ID3:Track" + outs), row + row + row + row);
    // The tag read back by us is what we wrote, the tools' other frames kept.
    NTag back = ReadTag(T("out3.mp3"));
    EXPECT_EQ(std::string(back.GetValue(L"Title").UTF8()), std::string("New \u00c9t\u00e9"));
    EXPECT_EQ(std::string(back.GetValue(L"Label").UTF8()), std::string("Label A\rLabel B"));
    EXPECT_NE(back.Find(L"_albumart_2_Back Album Cover<subdesc>Back"), nullptr) << Dump(back);

    // Removing the tag leaves exactly the audio.
    {
        TagID3v2 t(W(T("out3.mp3")).p, true, 0);
        ASSERT_TRUE(t.RemoveTag());
    }
    EXPECT_TRUE(ReadFile(T("out3.mp3")) == AfterTag(T("mutagen4.mp3")));
}

}  // namespace
