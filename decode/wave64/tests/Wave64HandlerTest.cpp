// The Wave64 chunk handler: GUIDs, the scan of crafted and tool-made files,
// chunk edits with JUNK and PAD room checked with ffmpeg, the SUMMARYLIST
// codec, new files, and edits under a full disk.
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/wave64/Wave64Handler.h"

#include <cstring>
#include <utility>
#include <vector>

using namespace containertest;
using namespace tagtest;

namespace {

// Set once by SetUpTestSuite before the fixture's tests run; P builds every path from it, so P is
// of use only in Wave64HandlerTest tests. The plain TEST suites keep clear of it.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

std::string GuidBytes(uint32_t code)
{
    // Copies the GUID as it lies in memory, so the first three members come out in the host's byte
    // order. The byte strings expected in the Table test hold on a little-endian host.
    GUID g = Wave64ChunkGUID(code);
    return std::string(reinterpret_cast<const char*>(&g), 16);
}

std::string G(const char* code) { return GuidBytes(MakeFourCC(code)); }

// A chunk with its alignment; stated replaces the size field.
std::string Chunk(const std::string& guid, const std::string& data, int64_t stated = -1)
{
    // The size field counts the 24 header bytes (16 of GUID, 8 of size) and the data, but not the
    // alignment: 13 data bytes state 37 and take up 40. A negative stated asks for this true size.
    std::string s = guid + LE(stated < 0 ? data.size() + 24 : uint64_t(stated), 8) + data;
    // Zero bytes up to the next multiple of 8, since the following chunk has to start on one.
    while (s.size() % 8)
        s += '\0';
    return s;
}

std::string File(const std::string& chunks, int64_t stated = -1)
{
    // The total counts the file header too: RIFF GUID 16, size 8, WAVE GUID 16. This is why the
    // first chunk of every crafted layout stands at 40.
    return G("RIFF") + LE(stated < 0 ? chunks.size() + 40 : uint64_t(stated), 8) + G("WAVE") + chunks;
}

std::string Fmt16()
{
    // PCM, stereo, 44100 Hz, 16 bits: 4 bytes a frame and 176400 a second. The 16-byte body gives
    // a chunk of 40 bytes, so whatever follows it starts at 80.
    return Chunk(G("fmt "), LE(1, 2) + LE(2, 2) + LE(44100, 4) + LE(176400, 4) + LE(4, 2) + LE(16, 2));
}

// Scans the file from disk with a handler of its own and puts the result in one string,
// "name:dataSize@chunkPosition " for each chunk. A "!" at the end means the handler found that its
// layout does not match the file. The tests compare whole strings, so a moved, lost or extra chunk
// shows up at once.
std::string Layout(const std::string& path, const STNStdReport* report = nullptr, bool* scanned = nullptr)
{
    Fd f(path, false);
    clWave64Handler h;
    const bool ok = h.Initialize(f.fd, report);
    if (scanned)
        *scanned = ok;
    std::string s;
    for (int64_t i = 0; i < h.chunks.Count(); ++i) {
        const STWave64Chunk* c = h.chunks.GetAt(i);
        // The SUMMARYLIST GUID does not begin with four letters as the others do, so it gets a
        // readable name here.
        std::string name = c->id == Wave64ChunkGUID(kWave64SummaryListCode) ? "SUMMARY"
                                                                             : Wave64GUIDText(c->id).Ansi();
        s += name + ":" + std::to_string(c->dataSize) + "@" + std::to_string(c->chunkPosition) + " ";
    }
    return h.layoutMatchesFile ? s : s + "!";
}

// A whole SUMMARYLIST chunk of a data size (12 or more, even): one comment
// entry of that many bytes.
std::string SummaryChunk(size_t dataSize, char letter = 'a')
{
    // The body is 12 bytes of count, code and length, then the text in 2-byte units with the last
    // one the terminator. For 176: 164 text bytes, 82 units, so 81 letters and the zero; with its
    // header the chunk has 200 bytes.
    std::string text;
    for (size_t i = 0; i + 1 < (dataSize - 12) / 2; ++i)
        text += std::string{letter, '\0'};
    text += std::string(2, '\0');
    const std::string body = LE(1, 4) + "ICMT" + LE(text.size(), 4) + text;
    // No alignment bytes are added, unlike in Chunk: a body of 14 gives 38 bytes, and the handler
    // has to bring the room taken to 40.
    return GuidBytes(kWave64SummaryListCode) + LE(body.size() + 24, 8) + body;
}

// For the tests that need files on disk or tool-made input. They share one directory, so each test
// writes its edits to a file name of its own and leaves ff.w64 as it was made.
class Wave64HandlerTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("w64handler");
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.2 -ac 2 s.wav"
                   " && ffmpeg -v error -i s.wav -fflags +bitexact ff.w64"
                   " && sox s.wav sx.w64");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

TEST(Wave64GUID, Table)
{
    // The code is given in upper case, but the GUID on disk starts with the lower-case letters
    // "riff".
    EXPECT_EQ(GuidBytes(MakeFourCC("RIFF")),
              std::string("\x72\x69\x66\x66\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16));
    EXPECT_EQ(GuidBytes(kWave64SummaryListCode),
              std::string("\xBC\x94\x5F\x92\x5A\x52\xD2\x11\x86\xDC\x00\xC0\x4F\x8E\xDB\x8A", 16));
    // d1 holds the lower-case letters read as a little-endian number: "LIST" gives 6C 69 73 74,
    // hence 0x7473696C.
    struct Case {
        const char* code;
        uint32_t d1;
        uint16_t d2, d3;
    };
    // LIST has a tail of its own in either case, while "riff" in lower case gets the common tail
    // ACF3-11D3, not the one of the RIFF header checked above. Letters behind a zero do not count:
    // "a\0bc" gives 0x00000061.
    const Case cases[] = {
        {"LIST", 0x7473696C, 0x912F, 0x11CF}, {"list", 0x7473696C, 0x912F, 0x11CF},
        {"WAVE", 0x65766177, 0xACF3, 0x11D3}, {"FMT ", 0x20746D66, 0xACF3, 0x11D3},
        {"fmt ", 0x20746D66, 0xACF3, 0x11D3}, {"DATA", 0x61746164, 0xACF3, 0x11D3},
        {"JUNK", 0x6B6E756A, 0xACF3, 0x11D3}, {"PAD ", 0x20646170, 0xACF3, 0x11D3},
        {"bext", 0x74786562, 0xACF3, 0x11D3}, {"ds64", 0x34367364, 0xACF3, 0x11D3},
        {"riff", 0x66666972, 0xACF3, 0x11D3}, {"wave", 0x65766177, 0xACF3, 0x11D3},
        {"a\0bc", 0x00000061, 0xACF3, 0x11D3},
    };
    for (const Case& c : cases) {
        const GUID g = Wave64ChunkGUID(MakeFourCC(c.code));
        EXPECT_EQ(g.Data1, c.d1) << c.code;
        EXPECT_EQ(g.Data2, c.d2) << c.code;
        EXPECT_EQ(g.Data3, c.d3) << c.code;
    }
    // The text comes from the GUID's bytes, so the upper case of the code asked for is gone.
    EXPECT_STREQ(Wave64GUIDText(Wave64ChunkGUID(MakeFourCC("JUNK"))).UTF8(), "junk");
}

TEST_F(Wave64HandlerTest, ScansCraftedFiles)
{
    // ok is what Initialize answers, which is not the same as a matching layout: a damaged file
    // can open with true and still end in "!". line is a report text to look for, or null when
    // none is checked.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::string layout;
        const char* line;
    };
    const std::string fmt = Fmt16();   // 24 + 16 bytes
    const std::string data = Chunk(G("data"), std::string(13, 'd'));   // 37, 40 with alignment
    // Sizes are cut to what is there. With a total of 120, the data chunk at 80 has its body at
    // 104 and keeps 16 of its 40 bytes; with a total of 5000 and a chunk size of 1000, the end of
    // the file limits it to 40. A chunk stating 8 bytes, less than its header, ends the scan, so
    // the good data chunk after it is not listed. An empty file opens with no chunks and a
    // matching layout, which NewFiles builds on.
    const Case cases[] = {
        {"empty", "", true, "", nullptr},
        {"short", File("").substr(0, 30), false, "!", "Error: File too small for RIFF."},
        {"not wave64", std::string(40, 'x'), false, "!", "Error RIFF chunk unknown"},
        {"plain", File(fmt + data), true, "fmt :16@40 data:13@80 ", nullptr},
        {"size not a multiple of 8", File(fmt + data, 117), true, "fmt :16@40 data:13@80 ",
         "Warning: RIFF chunk has uneven databytes"},
        {"chunk past the total", File(fmt + Chunk(G("data"), std::string(40, 'd')), 120), true,
         "fmt :16@40 data:16@80 !", "Error Chunk is out of file."},
        {"total past the file", File(fmt + Chunk(G("data"), std::string(40, 'd'), 1000), 5000), true,
         "fmt :16@40 data:40@80 !", "Error Chunk is out of file."},
        {"chunk smaller than its header", File(fmt + Chunk(G("abcd"), "", 8) + data), true, "fmt :16@40 !",
         "Error Chunk is smaller than its header."},
        {"header 23 bytes before the end", File(fmt + std::string(23, '\0'), 40 + 40 + 23), true, "fmt :16@40 !",
         nullptr},
        {"empty chunk at the very end", File(fmt + Chunk(G("data"), "")), true, "fmt :16@40 data:0@80 ", nullptr},
        {"extra bytes after the total", File(fmt + data) + "tail", true, "fmt :16@40 data:13@80 !",
         "Warning: 'RiffSize != FileSize'"},
    };
    for (const Case& c : cases) {
        WriteFile(P("crafted.w64"), c.bytes);
        CapturedReport r(P("report.txt"));
        bool ok = false;
        // The report goes into the failure message, as the layout string alone does not tell why a
        // scan stopped.
        EXPECT_EQ(Layout(P("crafted.w64"), &r.report, &ok), c.layout) << c.what << "\n" << r.Text();
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.line) {
            EXPECT_TRUE(r.Has(c.line)) << c.what << "\n" << r.Text();
        }
    }
    // The last chunk may end without its alignment bytes.
    WriteFile(P("crafted.w64"), File(fmt + data).substr(0, 40 + 40 + 37));
    // The header states 120 bytes and the file has 117. The missing "!" is the point: such a file
    // still counts as matching, so it stays open to edits.
    EXPECT_EQ(Layout(P("crafted.w64")), "fmt :16@40 data:13@80 ");
}

TEST_F(Wave64HandlerTest, ScansToolFiles)
{
    for (const char* name : {"ff.w64", "sx.w64"}) {
        const std::string layout = Layout(P(name));
        // Only parts of the layout are checked, because each tool may add chunks of its own and
        // place the data elsewhere.
        EXPECT_NE(layout.find("fmt :"), std::string::npos) << name << layout;
        // 0.2 seconds at 44100 Hz are 8820 frames; at 4 bytes each that makes 35280.
        EXPECT_NE(layout.find("data:35280@"), std::string::npos) << name << layout;
        // Each chunk's text ends in a space, so a last character other than "!" shows that the
        // layout matches.
        EXPECT_EQ(layout.back(), ' ') << name << layout;
    }
}

// A file of fmt, JUNK of 2000 bytes, data, then edits with their room.
TEST_F(Wave64HandlerTest, EditsUseJunkRoom)
{
    const std::string base = P("junk.w64");
    {
        const std::string ff = ReadFile(P("ff.w64"));
        Fd fd(P("ff.w64"), false);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        const STWave64Chunk* fmt = h.GetChunk("fmt ");
        const STWave64Chunk* data = h.GetChunk("data");
        // Takes the two chunks whole, with header and alignment, and lets File compute a new
        // total. The JUNK chunk takes 2024 bytes from 80 on, which puts data at 2104. fmt and data
        // point into the handler's list, so this has to happen while h is alive.
        WriteFile(base, File(ff.substr(size_t(fmt->chunkPosition), size_t(clWave64Handler::Footprint(fmt->dataSize))) +
                             Chunk(G("junk"), std::string(2000, '\0')) +
                             ff.substr(size_t(data->chunkPosition), size_t(clWave64Handler::Footprint(data->dataSize)))));
    }
    // The reference for the edits that move the audio; where it stays put, the bytes from 2104 on
    // are compared directly instead.
    const std::string audio = AudioMd5(base);
    ASSERT_EQ(Layout(base), "fmt :16@40 junk:2000@80 data:35280@2104 ");
    const std::string f = P("edit.w64");

    // A chunk of 200 bytes in front of the JUNK chunk: nothing moves.
    WriteFile(f, ReadFile(base));
    const std::string tag = SummaryChunk(176, 's');
    {
        // The block closes the descriptor before the file is read again, here and in the steps
        // below.
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        // Index 1 is the place of the JUNK chunk, so the new chunk goes in front of it and can use
        // its room.
        ASSERT_TRUE(h.AddNewChunkToFile(1, reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), 0, 0));
    }
    // The 200 bytes come off the JUNK chunk: 2000 - 200 = 1800, now at 80 + 200 = 280.
    EXPECT_EQ(Layout(f), "fmt :16@40 SUMMARY:176@80 junk:1800@280 data:35280@2104 ");
    EXPECT_TRUE(ReadFile(f).substr(2104) == ReadFile(base).substr(2104));

    // Growing it by 1000 bytes takes them from the JUNK chunk; shrinking it
    // gives them back.
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        const std::string bigger = SummaryChunk(1176, 'b');
        ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, reinterpret_cast<const uint8_t*>(bigger.data()), bigger.size(), 0, 0));
        // Read from the handler that made the edit: its list has to be up to date without a new
        // scan, as the next resize works from it.
        EXPECT_EQ(h.chunks.GetAt(2)->dataSize, 800);
        // Its 38 bytes take up 40, so the JUNK chunk starts at 120. Up to the data at 2104 that
        // leaves 1984 bytes, 1960 without the header.
        const std::string smaller = SummaryChunk(14, 'c');
        ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, reinterpret_cast<const uint8_t*>(smaller.data()), smaller.size(), 0, 0));
    }
    EXPECT_EQ(Layout(f), "fmt :16@40 SUMMARY:14@80 junk:1960@120 data:35280@2104 ");
    EXPECT_TRUE(ReadFile(f).substr(2104) == ReadFile(base).substr(2104));

    // Removing it: the JUNK chunk takes its room, the length stays.
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        // Padding type 2 cuts a chunk out where no JUNK chunk is next to it, as further down. Here
        // the neighbour takes the 40 bytes, 1960 + 40 = 2000, and nothing moves.
        ASSERT_TRUE(h.RemoveChunkFromFile(1, 2));
    }
    EXPECT_EQ(ReadFile(f).size(), ReadFile(base).size());
    EXPECT_EQ(Layout(f), "fmt :16@40 junk:2000@80 data:35280@2104 ");

    // A chunk larger than the JUNK chunk replaces it, with 2048 bytes of
    // new padding after it; the audio moves by the difference.
    const std::string large = SummaryChunk(3000, 'L');
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        ASSERT_TRUE(h.AddNewChunkToFile(1, reinterpret_cast<const uint8_t*>(large.data()), large.size(), 1, 0));
    }
    // The new chunk takes 3024 bytes and the padding 2048, header included, which leaves a pad
    // body of 2024. Less the 2024 bytes of the old JUNK chunk, the audio moves by 3048, from 2104
    // to 5152.
    EXPECT_EQ(Layout(f), "fmt :16@40 SUMMARY:3000@80 pad :2024@3104 data:35280@5152 ");
    EXPECT_EQ(AudioMd5(f), audio);

    // Without padding: growth moves the audio by exactly the growth;
    // removal with padding type 0 turns the chunk into JUNK in place.
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        ASSERT_TRUE(h.RemoveChunkFromFile(2, 2));   // the pad chunk: cut out
        const std::string huge = SummaryChunk(3800, 'H');
        // With the pad chunk gone, data stands at 3104. The chunk grows from 3024 to 3824 bytes,
        // and type 2 adds no padding, so data lands at 80 + 3824 = 3904.
        ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), 2, 0));
    }
    EXPECT_EQ(Layout(f), "fmt :16@40 SUMMARY:3800@80 data:35280@3904 ");
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        ASSERT_TRUE(h.RemoveChunkFromFile(1, 0));
    }
    EXPECT_EQ(Layout(f), "fmt :16@40 junk:3800@80 data:35280@3904 ");
    EXPECT_EQ(AudioMd5(f), audio);

    // Appending after the audio, then removing the last chunk.
    {
        Fd fd(f);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        // Index -1 stands for the end of the file.
        ASSERT_TRUE(h.AddNewChunkToFile(-1, reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), 0, 1000));
        // fmt, junk, data and the new chunk: the padding size of 1000 adds no padding chunk behind
        // a last chunk.
        EXPECT_EQ(h.chunks.Count(), 4);
        // Type 0 turned a chunk into JUNK above; the last chunk is cut off instead, and the length
        // check below would catch a leftover.
        ASSERT_TRUE(h.RemoveChunkFromFile(3, 0));
    }
    EXPECT_EQ(Layout(f), "fmt :16@40 junk:3800@80 data:35280@3904 ");
    EXPECT_EQ(ReadFile(f).size(), size_t(3904 + 24 + 35280));
    Shell("ffprobe -v error " + Q(f));
}

TEST_F(Wave64HandlerTest, FullDiskLeavesTheFile)
{
    const std::string f = P("full.w64");
    WriteFile(f, ReadFile(P("ff.w64")));
    const std::string before = ReadFile(f);
    const std::string tag = SummaryChunk(5000, 's');
    // The limit leaves 1000 bytes to grow while the chunk needs 5024, so the insertion in front of
    // the audio cannot succeed. It has to fail without having changed a byte, not merely report
    // the failure.
    const int status = RunWithFileSizeLimit(before.size() + 1000, [&] {
        Fd fd(f);
        clWave64Handler h;
        return h.Initialize(fd.fd, nullptr) &&
               h.AddNewChunkToFile(h.FindDataChunk(), reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), 0, 0);
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(f) == before);
}

std::string Entry(const char* code, const std::u16string& text, int64_t stated = -1)
{
    // The length counts the terminator, so "T" states 4 bytes. stated replaces only the length
    // field, which lets a case claim 400 bytes that are not there. Entries follow each other
    // without alignment.
    std::string s = code;
    std::string units;
    for (char16_t c : text)
        units += LE(c, 2);
    units += LE(0, 2);
    return s + LE(stated < 0 ? units.size() : uint64_t(stated), 4) + units;
}

// Keeps the order and repeated names, so a comparison also catches fields that were swapped or
// merged.
std::string Fields(const NTag& t)
{
    std::string s;
    for (int64_t i = 0; i < t.Count(); ++i)
        s += std::string(t.GetAt(i)->Name.UTF8()) + "=" + t.GetAt(i)->Value.UTF8() + ";";
    return s;
}

TEST(Wave64Summary, Reads)
{
    struct Case {
        const char* what;
        std::string body;
        bool albumInISRC;
        bool ok;
        const char* fields;
    };
    // Each body is a count followed by entries. Damage ends the reading but keeps the fields found
    // before it, and the answer stays true; without any field it is false. An odd length gives
    // only whole units: 3 bytes are one character, "a".
    const Case cases[] = {
        {"plain", LE(3, 4) + Entry("INAM", u"Title \u00e9") + Entry("IPRD", u"Album") + Entry("ISRC", u"XX123"), false,
         true, "Title=Title \xC3\xA9;Album=Album;ISRC=XX123;"},
        {"album option", LE(2, 4) + Entry("IPRD", u"Prod") + Entry("ISRC", u"Alb"), true, true, "Product=Prod;Album=Alb;"},
        {"repeated and both track codes", LE(3, 4) + Entry("IART", u"A") + Entry("IART", u"B") + Entry("itrk", u"3"),
         false, true, "Artist=A;Artist=B;Track=3;"},
        {"unknown code passed over", LE(2, 4) + Entry("ZZZZ", u"x") + Entry("TRCK", u"4"), false, true, "Track=4;"},
        {"count smaller than the entries", LE(1, 4) + Entry("INAM", u"T") + Entry("IART", u"A"), false, true, "Title=T;"},
        {"length past the body", LE(2, 4) + Entry("INAM", u"T") + Entry("IART", u"A", 400), false, true, "Title=T;"},
        {"missing terminator", LE(1, 4) + std::string("INAM") + LE(4, 4) + std::string("a\0b\0", 4), false, true,
         "Title=ab;"},
        {"odd length", LE(1, 4) + std::string("INAM") + LE(3, 4) + std::string("a\0b", 3), false, true, "Title=a;"},
        {"a character beyond 16 bits", LE(1, 4) + Entry("IART", u"\U0001F600!"), false, true,
         "Artist=\xF0\x9F\x98\x80!;"},
        {"empty", LE(0, 4), false, false, ""},
        {"too short", "ab", false, false, ""},
    };
    for (const Case& c : cases) {
        NTag t;
        // The process id in the name keeps test processes running side by side from writing to the
        // same report.
        CapturedReport r(std::string(CZ_BINARY_DIR) + "/w64summary." + std::to_string(getpid()) + ".txt");
        EXPECT_EQ(clWave64Handler::InitFrom(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), t,
                                            &r.report, c.albumInISRC),
                  c.ok)
            << c.what;
        EXPECT_EQ(Fields(t), c.fields) << c.what;
        // The case is picked by its text, here and below: changing that text in the table would
        // drop the report check without a failure.
        if (std::string(c.what) == "length past the body") {
            EXPECT_TRUE(r.Has("Error LIST sub chunk is corrupted")) << r.Text();
        }
        if (std::string(c.what) == "unknown code passed over") {
            EXPECT_TRUE(r.Has("Unknown LIST sub chunk 'ZZZZ' kept as it is.")) << r.Text();
        }
    }
}

TEST(Wave64Summary, WritesAndReadsBack)
{
    NTag t;
    // Comes back as "Title": the name is matched whatever its case, and reading gives the field's
    // own spelling.
    t.Add(L"title", L"T\u00e9");
    t.Add(L"Album", L"Alb");
    t.Add(L"Product", L"Prod");
    t.Add(L"Track", L"7");
    t.Add(L"Comment", L"");
    t.Add(L"Custom", L"not mapped");
    t.Add(L"Artist", L"\U0001F600");   // two UTF-16 units
    // With the album in ISRC, "Product" is what an IPRD entry read as, so
    // it goes back there; without, it has no entry.
    struct Case {
        bool albumInISRC, trackAsTRCK;
        const char* codes;
        uint32_t count;
        const char* fields;
    };
    // The entries follow the order of the tags. The empty Comment and the unmapped Custom get none
    // and are not counted, so seven tags give four entries, or five when Product has a place to
    // go.
    const Case cases[] = {
        {false, false, "INAM IPRD itrk IART ", 4, "Title=T\xC3\xA9;Album=Alb;Track=7;Artist=\xF0\x9F\x98\x80;"},
        {true, true, "INAM ISRC IPRD TRCK IART ", 5,
         "Title=T\xC3\xA9;Album=Alb;Product=Prod;Track=7;Artist=\xF0\x9F\x98\x80;"}};
    for (const Case& c : cases) {
        XMem body;
        ASSERT_TRUE(clWave64Handler::TagsToLIST(body, t, nullptr, c.albumInISRC, c.trackAsTRCK));
        std::string codes;
        const uint8_t* p = body.ptr;
        uint32_t count;
        std::memcpy(&count, p, 4);
        EXPECT_EQ(count, c.count);
        uint64_t pos = 4;
        // An entry is 4 bytes of code, 4 of length, then the text, with no filler in between.
        // Starting behind the count, the walk has to end exactly on the body's last byte, which is
        // checked after the loop.
        while (pos + 8 <= body.size) {
            uint32_t length;
            std::memcpy(&length, p + pos + 4, 4);
            codes += std::string(reinterpret_cast<const char*>(p + pos), 4) + " ";
            pos += 8 + length;
        }
        EXPECT_EQ(pos, body.size);
        EXPECT_EQ(codes, c.codes);
        const std::string bytes(reinterpret_cast<const char*>(p), size_t(body.size));
        // 8 bytes of code and length, two units for the one character and a terminator: 8 + 4 + 2
        // = 14.
        EXPECT_EQ(bytes.substr(bytes.size() - 14), Entry("IART", u"\U0001F600"));
        NTag back;
        // Reading needs the same album setting as writing, otherwise the ISRC and IPRD entries
        // would come back under other names.
        ASSERT_TRUE(clWave64Handler::InitFrom(body.ptr, body.size, back, nullptr, c.albumInISRC));
        EXPECT_EQ(Fields(back), c.fields);
    }
    // Nothing mappable: an empty body.
    NTag none;
    none.Add(L"Custom", L"x");
    none.Add(L"Title", L"");
    XMem body;
    ASSERT_TRUE(clWave64Handler::TagsToLIST(body, none, nullptr, false, false));
    // Not even the count is written. WriteSummaryList relies on the zero length to leave a file
    // without a SUMMARYLIST chunk as it is.
    EXPECT_EQ(body.size, 0u);
}

// Written over the body it replaces, the body keeps that body's entries of
// codes without a field byte for byte, where they stood among the entries
// kept, and the bytes of an entry whose code and value the tags still have;
// other values get entries of their own, and a damaged previous body counts
// up to the damage.
TEST(Wave64Summary, WrittenOverThePreviousBodyKeepsWhatItDoesNotChange)
{
    const std::string toc = std::string("ITOC") + LE(5, 4) + "1+96\x01";          // odd length, no terminator
    // Entry would add a terminator and state 6 bytes. Keeping these 4 shows that the old bytes
    // were taken over and the value was not encoded again.
    const std::string plain = std::string("INAM") + LE(4, 4) + std::string("O\0l\0", 4);  // no terminator
    const std::string blob = std::string("ZZZZ") + LE(0, 4);
    const std::string previous = LE(5, 4) + toc + plain + Entry("IART", u"Art") + blob + Entry("ICMT", u"c");
    struct Case {
        const char* what;
        std::string previous;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> tags;
        std::string body;
    };
    // A new value is not put in the old entry's place: "New" comes first, in front of the kept
    // ITOC. An old entry serves one tag only, so the same title twice uses up both INAM entries,
    // each with its own bytes. The count is made anew: where ZZZZ claims 99 bytes, 3 becomes 2,
    // the new title and ITOC. With a count of 1, the entry behind ITOC is not part of the old body
    // and is lost.
    const Case cases[] = {
        {"written back as read", previous, {{L"Title", L"Ol"}, {L"Artist", L"Art"}, {L"Comment", L"c"}}, previous},
        {"a changed value", previous, {{L"Title", L"New"}, {L"Artist", L"Art"}, {L"Comment", L"c"}},
         LE(5, 4) + Entry("INAM", u"New") + toc + Entry("IART", u"Art") + blob + Entry("ICMT", u"c")},
        {"a field removed, one added", previous, {{L"Genre", L"G"}, {L"Title", L"Ol"}, {L"Comment", L"c"}},
         LE(5, 4) + Entry("IGNR", u"G") + toc + plain + blob + Entry("ICMT", u"c")},
        {"no field left", previous, {}, LE(2, 4) + toc + blob},
        {"the same value twice", LE(2, 4) + plain + Entry("INAM", u"Ol"), {{L"Title", L"Ol"}, {L"Title", L"Ol"}},
         LE(2, 4) + plain + Entry("INAM", u"Ol")},
        {"damaged after the table", LE(3, 4) + toc + std::string("ZZZZ") + LE(99, 4) + "x", {{L"Title", L"T"}},
         LE(2, 4) + Entry("INAM", u"T") + toc},
        {"count smaller than the entries", LE(1, 4) + toc + blob, {{L"Title", L"T"}},
         LE(2, 4) + Entry("INAM", u"T") + toc},
    };
    for (const Case& c : cases) {
        NTag t;
        for (const auto& [name, value] : c.tags)
            t.Add(name, value);
        XMem body;
        ASSERT_TRUE(clWave64Handler::TagsToLIST(body, t, nullptr, false, false,
                                                reinterpret_cast<const uint8_t*>(c.previous.data()), c.previous.size()))
            << c.what;
        // Compares bytes, not fields: a terminator added or an entry moved would read back as the
        // same tags.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength)), c.body) << c.what;
    }
}

TEST_F(Wave64HandlerTest, NewFiles)
{
    const std::string f = P("new.w64");
    WriteFile(f, "");
    Fd fd(f);
    clWave64Handler h;
    // The order of this list is not the order in the file: abcd, added with true, ends up in front
    // of fmt, and data comes last.
    XObj<STNewChunk> list;
    AddNewChunkEntry(list, MakeFourCC("data"), nullptr, 0, false);
    AddNewChunkEntry(list, MakeFourCC("abcd"), "12345", 5, true);
    WaveFormatDesc ext(2, 44100, 16);
    ext.ToExtensible();
    ASSERT_TRUE(h.InitializeNewWAV(fd.fd, ext, nullptr, list, 1));
    // The extensible description is stored in the plain 16-byte form.
    EXPECT_EQ(h.GetChunk("fmt ")->dataSize, 16);
    // Half a second: 22050 frames of 4 bytes, 88200 bytes.
    const std::string silence(44100 * 4 / 2, '\0');
    // Written at the descriptor's current position, so InitializeNewWAV has to leave it at the
    // start of the data body.
    ASSERT_EQ(write(fd.fd, silence.data(), silence.size()), ssize_t(silence.size()));
    h.GetChunk("data")->dataSize = int64_t(silence.size());
    // The size set in the list is not on disk yet. The chunk has to be marked after the size is
    // set and before WriteChunkHeaders, which then writes the header with 88200.
    h.MarkChangedFromChunk("data");
    ASSERT_TRUE(h.WriteChunkHeaders(false));
    // abcd takes 29 bytes, 32 with alignment, so fmt starts at 72 and data at 112. The scan reads
    // the disk anew, so the missing "!" also confirms the total in the file header.
    EXPECT_EQ(Layout(f), "abcd:5@40 fmt :16@72 data:88200@112 ");
    const std::string info = Shell("ffprobe -v error -show_entries stream=codec_name,channels,duration -of compact " + Q(f));
    EXPECT_NE(info.find("codec_name=pcm_s16le|channels=2|duration=0.500000"), std::string::npos) << info;
}

} // namespace
