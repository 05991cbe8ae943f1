// The AIFF chunk handler: sample-rate conversions, the AIFC type table, the
// scan of crafted and tool-made files, chunk edits checked with ffmpeg and
// sox, new files, and edits under a full disk.
#include "decode/aiff/AIFFHandler.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"

#include <cmath>

using namespace containertest;
using namespace tagtest;

namespace {

// SetUpTestSuite fills this in, so P() gives usable paths only in tests of the AIFFHandlerTest
// fixture. The AIFFExtended tests run without the fixture and touch no files.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// With a negative `stated` the header carries the real data length. The pad byte follows the real
// length and is not counted in the size field: "xyz" gives size 3 but takes 8 + 3 + 1 = 12 bytes.
std::string Chunk(const std::string& code, const std::string& data, int64_t stated = -1)
{
    std::string s = code + BE(stated < 0 ? data.size() : uint64_t(stated), 4) + data;
    if (data.size() & 1)
        s += '\0';
    return s;
}

// The size field counts the type and the chunks but not the 8 bytes of "FORM" and the size itself,
// so an empty form states 4. A `stated` value lets a test write a size that disagrees with the
// bytes.
std::string Form(const std::string& type, const std::string& chunks, int64_t stated = -1)
{
    return "FORM" + BE(stated < 0 ? chunks.size() + 4 : uint64_t(stated), 4) + type + chunks;
}

// The data is 2 + 4 + 2 + 10 = 18 bytes, so the chunk takes 26 with its header. That is the 26 in
// the form sizes worked out below, and it puts a chunk after a leading COMM at 12 + 26 = 38.
std::string Comm16(uint32_t frames)
{
    uint8_t rate[10];
    ExtendedFromDouble(rate, 44100);
    // The rate is added with an explicit length of 10 because its bytes include zeros, which would
    // end a C string early.
    return Chunk("COMM", BE(2, 2) + BE(frames, 4) + BE(16, 2) + std::string(reinterpret_cast<char*>(rate), 10));
}

std::string Hex(const uint8_t* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// "code:size@position " per chunk as the scan sees the file, "!" when the
// layout does not match it.
std::string Layout(const std::string& path, const STNStdReport* report = nullptr, bool* scanned = nullptr)
{
    Fd f(path, false);
    clAIFFHandler h;
    const bool ok = h.Initialize(f.fd, report);
    // Kept apart from the layout because a scan can succeed on a file whose headers do not add up:
    // the odd form size below gives true together with "!".
    if (scanned)
        *scanned = ok;
    std::string s;
    for (int64_t i = 0; i < h.chunks.Count(); ++i) {
        const STAIFFChunk* c = h.chunks.GetAt(i);
        s += std::string(FourCCToXStr(c->code).Ansi()) + ":" + std::to_string(c->dataSize) + "@" +
             std::to_string(c->chunkPosition) + " ";
    }
    return h.layoutMatchesFile ? s : s + "!";
}

class AIFFHandlerTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("aiffhandler");
        // ScansToolFiles expects exactly COMM and SSND in ff.aiff, so ffmpeg is told to copy no
        // metadata and to leave out its own version stamp.
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.2 -ac 2 s.wav"
                   " && ffmpeg -v error -i s.wav -map_metadata -1 -fflags +bitexact ff.aiff"
                   " && ffmpeg -v error -i s.wav -c:a pcm_f32be ff32.aifc"
                   " && sox s.wav sx.aiff");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

TEST(AIFFExtended, RatesAndTheirBytes)
{
    // `back` is what reading the ten bytes gives as an integer. The fraction is cut off, not
    // rounded: 22254.545 comes back as 22254.
    struct Case {
        double rate;
        const char* bytes;
        int64_t back;
    };
    // The format is a sign bit, a 15-bit exponent with bias 16383 and a 64-bit mantissa whose
    // leading 1 is stored. For 44100 the highest power of two is 2^15, so the exponent is 16383 +
    // 15 = 0x400E and the mantissa starts with 0xAC44. The sign turns 400E into C00E.
    const Case cases[] = {
        {44100, "400EAC44000000000000", 44100},
        {48000, "400EBB80000000000000", 48000},
        {8000, "400BFA00000000000000", 8000},
        {192000, "4010BB80000000000000", 192000},
        {1, "3FFF8000000000000000", 1},
        {22254.545454545454, "400DADDD1745D1745800", 22254},
        {0, "00000000000000000000", 0},
        {-44100, "C00EAC44000000000000", -44100},
        {INFINITY, "7FFF0000000000000000", INT64_MAX},
        {-INFINITY, "FFFF0000000000000000", INT64_MIN},
    };
    for (const Case& c : cases) {
        uint8_t out[10];
        ExtendedFromDouble(out, c.rate);
        EXPECT_EQ(Hex(out, 10), c.bytes) << c.rate;
        EXPECT_EQ(ExtendedToRate(out), c.back) << c.rate;
    }
    // An exponent far beyond 64 bits saturates instead of overflowing.
    const uint8_t huge[10] = {0x40, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // 0x407F less the bias of 16383 is 128, so these bytes stand for 2^128.
    EXPECT_EQ(ExtendedToRate(huge), INT64_MAX);
}

TEST(AIFFExtended, CompressionTypes)
{
    struct Case {
        const char* type;
        uint16_t tag;
    };
    // A type matches when it is wholly lower or wholly upper case; "Sowt" and "None" get 65535
    // just like the unlisted "ima4". Both float types share tag 3, so the tag alone does not tell
    // 32 from 64 bits.
    const Case cases[] = {{"NONE", 1}, {"none", 1}, {"sowt", 12288}, {"SOWT", 12288}, {"fl32", 3},
                          {"FL32", 3}, {"fl64", 3}, {"FL64", 3},      {"alaw", 6},      {"ALAW", 6},
                          {"ulaw", 7}, {"ULAW", 7}, {"Sowt", 65535},  {"None", 65535},  {"ima4", 65535}};
    for (const Case& c : cases)
        EXPECT_EQ(AIFCFormatTag(MakeFourCC(c.type)), c.tag) << c.type;
}

TEST(AIFFExtended, SwapAndCompact)
{
    WaveFormatDesc f(1, 44100, 16);
    const uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05};
    PCMBuffer b(bytes, sizeof bytes, f, false);
    // The first two bytes, AA 01, are to be skipped. The four used bytes 02 03 04 05 are swapped
    // in pairs and moved to the front, which gives 03 02 05 04 at offset 0.
    b.tail = 2;
    b.used = 4;
    SwapAndCompactSamples(b);
    EXPECT_EQ(Hex(b.data, 4), "03020504");
    // Nothing for 8-bit samples or less than one sample.
    PCMBuffer eight(bytes, 1, WaveFormatDesc(1, 44100, 8), false);
    SwapAndCompactSamples(eight);
    EXPECT_EQ(eight.data[0], 0xAA);
}

TEST_F(AIFFHandlerTest, ScansCraftedFiles)
{
    // `ok` is the result of Initialize and `layout` the string from Layout(), where a closing "!"
    // marks headers that do not fit the file.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::string layout;
        const char* line;   // expected in the report, or null
    };
    const std::string comm = Comm16(0);
    // Sizes in the layouts are what the scan keeps, not what the header claims. The form of 4 + 8
    // + 10 leaves ABCD 10 of its 20 bytes, and a chunk that claims 100 bytes with 3 present is
    // kept as 3. Running past the end of the file is reported as Info for "ID3 " but as Error for
    // SSND.
    const Case cases[] = {
        {"empty", "", true, "", nullptr},
        {"header only", Form("AIFF", ""), true, "", nullptr},
        {"short", "FORM\0\0", false, "!", "Error: File too small for AIFF."},
        {"lower-case form", "form" + BE(4, 4) + "AIFF", true, "", nullptr},
        {"not a form", "RIFF" + BE(4, 4) + "WAVE", false, "!", "Error first chunk unknown: RIFF"},
        {"any form type", Form("XXXX", comm), true, "COMM:18@12 ", nullptr},
        {"odd chunk with pad", Form("AIFF", Chunk("ABCD", "xyz") + comm), true, "ABCD:3@12 COMM:18@24 ", nullptr},
        {"odd form size", Form("AIFF", comm + "x", 4 + 26 + 1), true, "COMM:18@12 !",
         "Warning: AIFF chunk has uneven databytes"},
        {"chunk past the form", Form("AIFF", Chunk("ABCD", std::string(20, 'a')), 4 + 8 + 10), true, "ABCD:10@12 !",
         "Warning Chunk is out of AIFF area (but still inside file)."},
        {"ID3 chunk past the file", Form("AIFF", comm + "ID3 " + BE(100, 4) + "ID3", 4 + 26 + 108), true,
         "COMM:18@12 ID3 :3@38 !", "Info Chunk is out of file."},
        {"other chunk past the file", Form("AIFF", comm + "SSND" + BE(100, 4) + "abc", 4 + 26 + 108), true,
         "COMM:18@12 SSND:3@38 !", "Error Chunk is out of file."},
        {"extra bytes after the form", Form("AIFF", comm) + "tail", true, "COMM:18@12 !",
         "Warning 'RiffSizeLeft != FileSizeLeft'"},
    };
    for (const Case& c : cases) {
        WriteFile(P("crafted.aiff"), c.bytes);
        CapturedReport r(P("report.txt"));
        bool ok = false;
        EXPECT_EQ(Layout(P("crafted.aiff"), &r.report, &ok), c.layout) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
        // Cases without an expected line do not look at the report, so they make no claim that it
        // is empty.
        if (c.line) {
            EXPECT_TRUE(r.Has(c.line)) << c.what << "\n" << r.Text();
        }
    }
    // The odd form size is reported once, not again by the recomputed size.
    WriteFile(P("crafted.aiff"), Form("AIFF", comm + "x", 31));
    CapturedReport r(P("report.txt"));
    Layout(P("crafted.aiff"), &r.report);
    EXPECT_FALSE(r.Has("Error calculated total AIFF chunk size differs from file.")) << r.Text();
}

TEST_F(AIFFHandlerTest, ScansToolFiles)
{
    // 0.2 s at 44100 Hz are 8820 frames. At 4 bytes each that is 35280, and the offset and block
    // size fields at the start of the SSND data add 8. The float file has 8 bytes a frame: 70560 +
    // 8.
    EXPECT_EQ(Layout(P("ff.aiff")), "COMM:18@12 SSND:35288@38 ");
    EXPECT_EQ(Layout(P("ff32.aifc")), "FVER:4@12 COMM:24@24 SSND:70568@56 ");
    const std::string sox = Layout(P("sx.aiff"));
    // Only the first chunk of the sox file is pinned down. The closing space in the next check
    // shows that no "!" was added.
    EXPECT_EQ(sox.substr(0, 8), "COMT:26@") << sox;
    EXPECT_EQ(sox.back(), ' ') << sox;
}

// Appending, resizing, replacing and removing chunks: the audio stays what
// ffmpeg decoded before, the headers agree with the file.
TEST_F(AIFFHandlerTest, EditsKeepTheAudio)
{
    const std::string f = P("edit.aiff");
    // Edits work on a copy, since the files made in SetUpTestSuite are shared by the tests and
    // ff.aiff is the reference at the end.
    WriteFile(f, ReadFile(P("ff.aiff")));
    const std::string audio = AudioMd5(f);
    const int64_t size = int64_t(ReadFile(f).size());
    {
        Fd fd(f);
        clAIFFHandler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        ASSERT_TRUE(h.layoutMatchesFile);
        // Append: even size, the FORM grows by the footprint.
        ASSERT_TRUE(h.AddNewChunkToFile("ID3 ", 10));
        // The growth of 18 is the 8-byte chunk header plus the 10 data bytes.
        EXPECT_EQ(h.formSize + 8, size + 18);
        // 11 bytes are recorded as 12.
        ASSERT_TRUE(h.ResizeExistingChunkOnFile(2, 11));
        EXPECT_EQ(h.chunks.GetAt(2)->dataSize, 12u);
        // A new odd-sized chunk in front of the audio, then the tag grows.
        ASSERT_TRUE(h.AddNewChunkToFile("ABCD", 0));
        ASSERT_TRUE(h.ReplaceChunkDataOnFile(0, "12345", 5));   // COMM -> 5 bytes, SSND moves back
    }
    // This scan uses a new handler, so it sees the headers on disk and not the first handler's
    // memory. COMM takes 8 + 5 + 1 pad = 14 bytes, which puts SSND at 26; ID3 follows at 26 + 8 +
    // 35288 = 35322.
    EXPECT_EQ(Layout(f), "COMM:5@12 SSND:35288@26 ID3 :12@35322 ABCD:0@35342 ");
    {
        Fd fd(f);
        clAIFFHandler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        // substr(8) drops the chunk header, as ReplaceChunkDataOnFile takes only the data. 8820 is
        // the frame count of ff.aiff, so this restores its COMM exactly, which the byte comparison
        // at the end depends on.
        std::string comm = Comm16(8820).substr(8);
        ASSERT_TRUE(h.ReplaceChunkDataOnFile(0, comm.data(), comm.size()));
        ASSERT_TRUE(h.RemoveChunkFromFile(3));
        const std::string big(3001, 'z');
        ASSERT_TRUE(h.ReplaceChunkDataOnFile(2, big.data(), big.size()));
    }
    EXPECT_EQ(Layout(f), "COMM:18@12 SSND:35288@38 ID3 :3001@35334 ");
    EXPECT_EQ(AudioMd5(f), audio);
    // Unlike the resize to 11 above, a replacement keeps the odd size of 3001 in the header, and
    // the pad byte makes it 3002 on disk.
    EXPECT_EQ(ReadFile(f).size(), size_t(35334 + 8 + 3002));
    // Removing the odd chunk takes its pad byte too.
    {
        Fd fd(f);
        clAIFFHandler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        ASSERT_TRUE(h.RemoveChunkFromFile(2));
    }
    EXPECT_TRUE(ReadFile(f) == ReadFile(P("ff.aiff")));
    Shell("sox " + Q(f) + " -n stat");
}

// A chunk edit that would pass the 32-bit size fields is refused before the
// file changes (a sparse file of almost 4 GiB).
TEST_F(AIFFHandlerTest, RefusesToPass4GiB)
{
    const std::string f = P("huge.aiff");
    // The form size becomes 0xFFFFFF00 + 38 = 0xFFFFFF26, only 217 below the 32-bit limit, so each
    // of the 1024-byte edits below would pass it.
    const uint64_t ssnd = 0xFFFFFF00ull;
    // Only the 46 bytes of headers are written here; truncate then extends the file to the stated
    // size without writing any sound data.
    WriteFile(f, Form("AIFF", Comm16(0) + "SSND" + BE(ssnd, 4), 4 + 26 + 8 + ssnd));
    ASSERT_EQ(truncate(f.c_str(), off_t(12 + 26 + 8 + ssnd)), 0);
    Fd fd(f);
    clAIFFHandler h;
    ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
    ASSERT_TRUE(h.layoutMatchesFile);
    EXPECT_FALSE(h.AddNewChunkToFile("ID3 ", 1024));
    EXPECT_FALSE(h.ResizeExistingChunkOnFile(0, 1024));
    const std::string more(1024, 'c');
    EXPECT_FALSE(h.ReplaceChunkDataOnFile(0, more.data(), more.size()));
    struct stat st{};
    fstat(fd.fd, &st);
    EXPECT_EQ(uint64_t(st.st_size), 12 + 26 + 8 + ssnd);
    char head[12];
    ASSERT_EQ(pread(fd.fd, head, 12, 0), 12);
    // Form() with no chunks gives just the 12-byte header, here with the size that was first
    // written.
    EXPECT_EQ(std::string(head, 12), Form("AIFF", "", 4 + 26 + 8 + ssnd));
}

// A full disk while the chunks move: the edit fails and the file is as it
// was.
TEST_F(AIFFHandlerTest, FullDiskLeavesTheFile)
{
    const std::string f = P("full.aiff");
    WriteFile(f, ReadFile(P("ff.aiff")));
    const std::string before = ReadFile(f);
    // Growing COMM from 18 to 4000 bytes needs 3982 more bytes than the file has, but the limit
    // leaves room for 100.
    const int status = RunWithFileSizeLimit(before.size() + 100, [&] {
        Fd fd(f);
        clAIFFHandler h;
        const std::string tag(4000, 't');
        return h.Initialize(fd.fd, nullptr) && h.ReplaceChunkDataOnFile(0, tag.data(), tag.size());
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(f) == before);
}

TEST_F(AIFFHandlerTest, NewFiles)
{
    struct Case {
        const char* name;
        WaveFormatDesc format;
        const char* soxEncoding;
    };
    WaveFormatDesc flt(2, 48000, 32);
    flt.SetSampleKind(kWaveFormatIEEEFloat);
    const Case cases[] = {{"new16.aiff", WaveFormatDesc(2, 44100, 16), "16-bit Signed Integer PCM"},
                          {"newfl.aifc", flt, "32-bit Floating Point PCM"}};
    for (const Case& c : cases) {
        const std::string f = P(c.name);
        WriteFile(f, "");
        Fd fd(f);
        clAIFFHandler h;
        XObj<STNewChunk> list;
        AddNewChunkEntry(list, MakeFourCC("SSND"), nullptr, 0, false, "SSND");
        AddNewChunkEntry(list, MakeFourCC("NAME"), "Tone", 4, true, "SSND");
        // SSND was added first and yet is found at index 1, so NAME went in front of it. SSND has
        // to be last because the audio is appended at the end of the file.
        ASSERT_EQ(FindNewChunkEntry(list, "ssnd", true), 1);
        ASSERT_TRUE(h.InitializeNewAIFF(fd.fd, c.format, nullptr, list));
        // The SSND offset and block size, then half a second of silence.
        ASSERT_EQ(h.WriteSTSoundData(), 8u);
        // Half a second is 4 * 44100 / 2 = 88200 bytes for the 16-bit case and 8 * 48000 / 2 =
        // 192000 for the float case.
        const uint32_t bytes = c.format->nBlockAlign * c.format->nSamplesPerSec / 2;
        const std::string silence(bytes, '\0');
        ASSERT_EQ(pwrite(fd.fd, silence.data(), silence.size(), lseek(fd.fd, 0, SEEK_END)), ssize_t(bytes));
        // The chunk size includes the 8 bytes of offset and block size, while UpdateCOMMChunk gets
        // the bytes of audio alone. Both are set before WriteChunkHeaders, as the headers written
        // earlier could not know the length.
        h.chunks.GetAt(h.FindSSNDChunk())->dataSize = bytes + 8;
        ASSERT_TRUE(h.UpdateCOMMChunk(c.format, bytes));
        h.MarkChangedFromChunk("COMM", false);
        ASSERT_TRUE(h.WriteChunkHeaders(false));
        const std::string info = Shell("sox --i " + Q(f));
        EXPECT_NE(info.find(c.soxEncoding), std::string::npos) << info;
        EXPECT_NE(info.find("Duration       : 00:00:00.50"), std::string::npos) << info;
        EXPECT_EQ(Layout(f).back(), ' ');
    }
}

} // namespace
