/*
 * Checks the chunk scan and chunk edits on small WAVE files, mostly put together byte by byte,
 * then the conversion of LIST-INFO and "bext" bodies to and from tags. A file test writes its
 * bytes to a scratch directory, opens them through a helper that scans at once, runs one or more
 * edits, commits where the edit should succeed, and only then reads the file back from disk.
 * Expected chunk lists are written as code:size@position strings, so that a wrong offset shows up
 * as plainly as a wrong size. Two tests also let ffmpeg tools judge the result. The tag tests need
 * no files and compare whole bodies byte for byte.
 */
#include "decode/riff/RIFFHandler.h"
#include "decode/riff/RIFFTags.h"
#include "decode/riff/tests/RIFFTestSupport.h"
#include "tags/model/CDToc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

using namespace rifftest;
using tagtest::Q;
using tagtest::Shell;

namespace {

// googletest makes a new fixture object for each test, so the scratch directory is not shared
// between tests and they can use the same file names.
class RIFFFiles : public ::testing::Test {
protected:
    cztest::ScratchDir dir;
    // Returns the full path for the opening calls. Loops pass one name again and again, so each
    // case replaces the file of the case before it; the previous handler has to be out of scope by
    // then.
    std::string Put(const std::string& name, const std::string& bytes)
    {
        std::string p = dir / name;
        cztest::WriteFile(p, bytes);
        return p;
    }
};

// A handler over a file opened for update, the way the tag writers use it.
struct Opened {
    // Declared before the handler, which works on it: members are destroyed in reverse order, so
    // the file outlives the handler.
    XFile file;
    clRIFFHandler handler;
    CapturedReport log;
    // Stays false both when the file can't be opened and when the scan rejects it, so tests assert
    // it before they try an edit.
    bool scanned = false;
    // The log is set up in the initializer list because the scan in the body already reports to
    // it. Tests put the object in an inner block so that the file is closed before its bytes are
    // compared.
    Opened(const std::string& path, const std::string& logPath) : log(logPath)
    {
        XStr p(path.c_str(), true);
        if (file.OpenUpdateMedia(p.p))
            scanned = handler.Initialize(file, &log.report);
    }
};

// The first n bytes of a (possibly huge, sparse) file.
std::string ReadHead(const std::string& path, size_t n)
{
    // Reads no more than n bytes, which keeps the checks on files over 4 GiB cheap. A shorter file
    // gives a shorter string, and a failed open or read gives an empty one, so a comparison fails
    // instead of seeing filler zeros.
    std::string s(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, s.data(), n, 0) : -1;
    if (fd >= 0)
        close(fd);
    s.resize(got > 0 ? size_t(got) : 0);
    return s;
}

// A LIST-INFO value as written: the text, a 0 byte, and another when the
// length is then odd.
std::string Z(const std::string& text)
{
    // "Title" becomes 6 bytes and needs nothing more; "ab" becomes 3 and gets a second 0, making
    // 4. The second 0 is part of the value and counts in the sub-chunk size, unlike a chunk's pad
    // byte, which does not.
    std::string s = text + '\0';
    if (s.size() & 1)
        s += '\0';
    return s;
}

// Repeatable sample bytes: 3, 10, 17 and so on. As 7 and 256 have no common factor, the pattern
// repeats only after 256 bytes, so audio that ends up a few bytes off does not compare equal.
std::string Audio(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + 3) & 0xFF);
    return s;
}

} // namespace

// A successful scan and permission to edit are two separate results: several damaged files below
// still give a usable chunk list for reading while edits are refused.
TEST_F(RIFFFiles, ScanReadsChunksAndFlagsWhatItCannotTrust)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::string layout;     // code:size@position of the scanned list
        bool refused;           // edits refused afterwards
        const char* logText;    // expected in the report ("" for none)
    };
    const std::string data = Audio(10);
    // The positions are those of chunk headers. The RIFF header takes 12 bytes and "fmt " 8 + 16,
    // so the next chunk starts at 36; ten data bytes then end at 54. A size that runs past the
    // file is cut to what is there: the 100 'x' bytes at 54 read as a header of 8 and a body of
    // 92, and a data size of 1000 is listed as 10. The RIFF size leaves out the first 8 bytes, so
    // 4 + 24 + 8 + 4 ends the RIFF area at 48, inside the data chunk.
    const Case cases[] = {
        {"header only", Wave(""), true, "", false, ""},
        {"odd chunk and its pad byte", Wave(Chunk("fmt ", Fmt16()) + Chunk("abcd", "xyz") + Chunk("data", data)), true,
         "fmt :16@12 abcd:3@36 data:10@48 ", false, ""},
        {"trailing bytes", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data)) + "TAIL", true,
         "fmt :16@12 data:10@36 ", false, "must be extra data on end of file"},
        {"chunk past the RIFF area", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data), 4 + 24 + 8 + 4), true,
         "fmt :16@12 data:10@36 ", true, "Warning Chunk is out of RIFF area"},
        // Only RF64 takes its sizes from "ds64".
        {"ds64 in a plain RIFF file",
         Wave(Chunk("fmt ", Fmt16()) + Chunk("ds64", LE(20, 8) + LE(4, 8) + LE(1, 8) + LE(0, 4)) + Chunk("data", data)), true,
         "fmt :16@12 ds64:28@36 data:10@72 ", false, ""},
        {"RIFF size 0", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data), 0), true, "fmt :16@12 data:10@36 ", true,
         ""},
        {"RIFF size 3", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data), 3), true, "fmt :16@12 data:10@36 ", true,
         ""},
        {"chunk past the file", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data, 1000), 4 + 24 + 8 + 1000), true,
         "fmt :16@12 data:10@36 ", true, "Error Chunk is out of file."},
        {"RIFF size larger than the chunks", Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data), 4000) + std::string(100, 'x'),
         true, "fmt :16@12 data:10@36 xxxx:92@54 ", true, ""},
        {"odd data without its pad byte",
         Wave(Chunk("fmt ", Fmt16()), 4 + 24 + 8 + 9) + "data" + LE(9, 4) + Audio(9), true, "fmt :16@12 data:9@36 ",
         false, "uneven databytes"},
        {"not RIFF", "RIFX" + LE(4, 4) + "WAVE", false, "", false, "Error RIFF chunk unknown 'RIFX'"},
        {"not WAVE", "RIFF" + LE(4, 4) + "AVI ", false, "", false, "Error RIFF form chunk unknown 'AVI '"},
        {"short file", "RIFF", true, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Put("scan.wav", c.bytes);
        Opened o(path, dir / "log");
        EXPECT_EQ(o.scanned, c.ok);
        std::string layout;
        for (int i = 0; i < o.handler.Count(); ++i) {
            const STRIFFChunk* k = o.handler.At(i);
            layout += std::string(FourCCToXStr(k->code).UTF8()) + ":" + std::to_string(k->size) + "@" +
                      std::to_string(k->chunkPosition) + " ";
        }
        EXPECT_EQ(layout, c.layout);
        // The refusal is compared only for files the scan accepted; for the others the empty
        // layout is what counts.
        if (c.ok) {
            EXPECT_EQ(!o.handler.editRefusal.IsEmpty(), c.refused);
        }
        // The expected text is looked for as a part of the report. An empty one skips the check
        // and does not demand an empty report.
        if (*c.logText) {
            EXPECT_NE(o.log.Text().find(c.logText), std::string::npos) << o.log.Text();
        }
    }
}

// All of these files pass the scan, so it is the edit calls themselves that must say no, for each
// kind of edit and for both appending (-1) and inserting at an index.
TEST_F(RIFFFiles, EditsOfADamagedChunkListAreRefusedAndChangeNothing)
{
    const std::string data = Audio(64);
    const std::string damaged[] = {
        // Four stray bytes between two chunks: every later header lies elsewhere.
        Wave(Chunk("fmt ", Fmt16()) + std::string(4, '\0') + Chunk("data", data)),
        Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data, 1000)),
        Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data), 9000),
        // RF64 without ds64: the real sizes are unknown.
        Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data, 0xFFFFFFFF), 0xFFFFFFFF, "RF64"),
    };
    XMem list;
    NTag tags;
    tags.Add(L"Title", L"x");
    ASSERT_TRUE(TagsToLIST(list, tags, nullptr, false, 0));
    XMem chunk;
    // The edit calls take a complete chunk with its header, while TagsToLIST gives only the body,
    // so the body is wrapped here first.
    ASSERT_TRUE(BuildChunk(chunk, "LIST", list.ptr, uint32_t(list.dataLength), true));
    for (const std::string& bytes : damaged) {
        std::string path = Put("damaged.wav", bytes);
        {
            Opened o(path, dir / "log");
            ASSERT_TRUE(o.scanned);
            EXPECT_FALSE(o.handler.AddNewChunkToFile(-1, chunk.ptr, uint32_t(chunk.dataLength), 0, 0));
            EXPECT_FALSE(o.handler.AddNewChunkToFile(1, chunk.ptr, uint32_t(chunk.dataLength), 0, 0));
            EXPECT_FALSE(o.handler.RemoveChunkFromFile(0, 2));
            EXPECT_FALSE(o.handler.ResizeExistingChunkOnFile(0, chunk.ptr, uint32_t(chunk.dataLength), 2, 0));
            EXPECT_NE(o.log.Text().find("*** Error: Error file not written"), std::string::npos);
        }
        // Read after the block has closed handler and file, so it also shows that nothing is
        // written on the way out.
        EXPECT_EQ(cztest::ReadFile(path), bytes);
    }
}

TEST_F(RIFFFiles, ChunkEditsUsePaddingAndKeepTheAudio)
{
    const std::string data = Audio(4000);
    const std::string fmt = Chunk("fmt ", Fmt16());
    auto listChunk = [](size_t total) {
        // A LIST chunk of exactly total bytes (header included).
        std::string body = "INFO" + Chunk("INAM", std::string(total - 8 - 4 - 8 - 1, 'T') + '\0');
        // For a total of 200, 179 letters and a 0 byte make an INAM body of 180; its header brings
        // that to 188 and "INFO" to 192, which is the "LIST:192" in the layouts. The cut to total
        // - 8 drops the pad byte that an odd total would bring.
        return Chunk("LIST", body.substr(0, total - 8));
    };
    using Op = std::function<bool(clRIFFHandler&, const std::string&)>;
    struct Case {
        const char* name;
        std::string before;
        std::string chunk;   // handed to the operation
        Op op;
        std::string layout;
    };
    // The type selects the padding: 0 writes JUNK, 1 writes PAD and 2 none. With the last argument
    // at 0 the handler picks the amount, which in the inserts below is 2048 bytes with the header,
    // hence "JUNK:2040".
    auto add = [](int index, uint32_t type) {
        return Op([=](clRIFFHandler& h, const std::string& c) {
            return h.AddNewChunkToFile(index, c.data(), uint32_t(c.size()), type, 0);
        });
    };
    // padSize counts the padding chunk's header too: 512 gives "JUNK:504" below.
    auto resize = [](int index, uint32_t type, uint32_t padSize = 0) {
        return Op([=](clRIFFHandler& h, const std::string& c) {
            return h.ResizeExistingChunkOnFile(index, c.data(), uint32_t(c.size()), type, padSize);
        });
    };
    auto remove = [](int index, uint32_t type) {
        return Op([=](clRIFFHandler& h, const std::string&) { return h.RemoveChunkFromFile(index, type); });
    };
    // Room in a JUNK chunk right behind the edit is used first, so that the audio can stay in
    // place. Inserting 200 bytes before a JUNK of 2000 leaves 1800, and data stays at 36 + 8 +
    // 2000 = 2044. A JUNK of 100 is too small for that: it is dropped, new padding is written and
    // data moves to 236 + 2048 = 2284. Growing a LIST from 200 to 600 takes 400 from a JUNK of
    // 1000, and shrinking it gives 400 back.
    const Case cases[] = {
        {"insert before a large JUNK takes its room", Wave(fmt + Junk(2000) + Chunk("data", data)), listChunk(200),
         add(1, 0), "fmt :16@12 LIST:192@36 JUNK:1800@236 data:4000@2044 "},
        {"insert before a small JUNK reclaims it and leaves new padding",
         Wave(fmt + Junk(100) + Chunk("data", data)), listChunk(200), add(1, 0),
         "fmt :16@12 LIST:192@36 JUNK:2040@236 data:4000@2284 "},
        {"insert before a small PAD without padding keeps it", Wave(fmt + Chunk("PAD ", std::string(100, '\0')) + Chunk("data", data)),
         listChunk(200), add(1, 2), "fmt :16@12 LIST:192@36 PAD :100@236 data:4000@344 "},
        {"insert before data with PAD padding", Wave(fmt + Chunk("data", data)), listChunk(200), add(1, 1),
         "fmt :16@12 LIST:192@36 PAD :2040@236 data:4000@2284 "},
        {"append at the end", Wave(fmt + Chunk("data", data)), listChunk(200), add(-1, 0),
         "fmt :16@12 data:4000@36 LIST:192@4044 "},
        {"a trailing JUNK is dropped before appending", Wave(fmt + Chunk("data", data) + Junk(50)), listChunk(200),
         add(2, 0), "fmt :16@12 data:4000@36 LIST:192@4044 "},
        {"grow into the following JUNK", Wave(fmt + listChunk(200) + Junk(1000) + Chunk("data", data)),
         listChunk(600), resize(1, 0), "fmt :16@12 LIST:592@36 JUNK:600@636 data:4000@1244 "},
        {"shrink gives the room to the following JUNK", Wave(fmt + listChunk(600) + Junk(100) + Chunk("data", data)),
         listChunk(200), resize(1, 0), "fmt :16@12 LIST:192@36 JUNK:500@236 data:4000@744 "},
        {"grow past a small JUNK reclaims it and plans padding",
         Wave(fmt + listChunk(200) + Junk(10) + Chunk("data", data)), listChunk(600), resize(1, 0, 512),
         "fmt :16@12 LIST:592@36 JUNK:504@636 data:4000@1148 "},
        {"grow without padding moves the audio", Wave(fmt + listChunk(200) + Chunk("data", data)), listChunk(600),
         resize(1, 2), "fmt :16@12 LIST:592@36 data:4000@636 "},
        {"resize of the last chunk cuts and rewrites it", Wave(fmt + Chunk("data", data) + listChunk(600)),
         listChunk(200), resize(2, 0), "fmt :16@12 data:4000@36 LIST:192@4044 "},
        {"remove merges into the following JUNK", Wave(fmt + listChunk(200) + Junk(500) + Chunk("data", data)), "",
         remove(1, 2), "fmt :16@12 JUNK:700@36 data:4000@744 "},
        {"remove turns the chunk into JUNK", Wave(fmt + listChunk(200) + Chunk("data", data)), "", remove(1, 0),
         "fmt :16@12 JUNK:192@36 data:4000@236 "},
        {"remove turns the chunk into PAD", Wave(fmt + listChunk(200) + Chunk("data", data)), "", remove(1, 1),
         "fmt :16@12 PAD :192@36 data:4000@236 "},
        {"remove without padding moves the audio back", Wave(fmt + listChunk(200) + Chunk("data", data)), "",
         remove(1, 2), "fmt :16@12 data:4000@36 "},
        {"remove of the last chunk cuts the file", Wave(fmt + Chunk("data", data) + listChunk(200)), "", remove(2, 0),
         "fmt :16@12 data:4000@36 "},
        {"resize to nothing removes", Wave(fmt + listChunk(200) + Chunk("data", data)), "", resize(1, 2),
         "fmt :16@12 data:4000@36 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Put("edit.wav", c.before);
        {
            Opened o(path, dir / "log");
            ASSERT_TRUE(o.scanned);
            ASSERT_TRUE(o.handler.editRefusal.IsEmpty());
            EXPECT_TRUE(c.op(o.handler, c.chunk)) << o.log.Text();
            // The file is read back only after the commit and the end of this block.
            ASSERT_TRUE(o.file.Commit());
        }
        const std::string after = cztest::ReadFile(path);
        EXPECT_EQ(Layout(after), c.layout);
        // The 32-bit size at offset 4 leaves out the 8 bytes of the RIFF code and the size itself.
        // None of the cases has bytes behind the last chunk, so it must match the file length
        // exactly.
        EXPECT_EQ(GetLE32(after, 4), after.size() - 8);
        EXPECT_EQ(BodyOf(after, "data"), data);
        // The removing cases pass an empty chunk and have no LIST left to compare. Elsewhere the
        // first 8 bytes, the header, are skipped because BodyOf gives the body alone.
        if (!c.chunk.empty()) {
            EXPECT_EQ(BodyOf(after, "LIST"), c.chunk.substr(8));
        }
        // Our own scan agrees with the file.
        Opened again(path, dir / "log2");
        EXPECT_TRUE(again.handler.editRefusal.IsEmpty()) << again.log.Text();
    }
}

TEST_F(RIFFFiles, SizesPastFourGiBAreRefusedOrBecomeRF64)
{
    // A sparse file whose data chunk leaves less room than a new chunk needs.
    const uint64_t dataSize = 0xFFFFFFFEull - 4 - 24 - 8 - 100;
    // The RIFF size comes to 0xFFFFFFFE - 100, which leaves about 100 bytes below the 32-bit
    // limit. The chunk to be added takes 8 + 4 + 8 + 300 = 320 bytes, so it can't fit even without
    // padding.
    std::string head = Wave(Chunk("fmt ", Fmt16()), int64_t(4 + 24 + 8 + dataSize)) + "data" + LE(dataSize, 4);
    std::string path = Put("big.wav", head);
    // Extending the file leaves a hole that reads as zeros, so on file systems with sparse files
    // the 4 GiB take up hardly any disk space.
    ASSERT_EQ(truncate(path.c_str(), off_t(head.size() + dataSize)), 0);
    const std::string chunk = Chunk("LIST", "INFO" + Chunk("INAM", std::string(300, 'a')));
    {
        Opened o(path, dir / "log");
        ASSERT_TRUE(o.scanned);
        ASSERT_TRUE(o.handler.editRefusal.IsEmpty());
        EXPECT_FALSE(o.handler.AddNewChunkToFile(-1, chunk.data(), uint32_t(chunk.size()), 2, 0));
        EXPECT_FALSE(o.handler.AddNewChunkToFile(1, chunk.data(), uint32_t(chunk.size()), 0, 0));
        EXPECT_NE(o.log.Text().find("4GB wave limit exceeded."), std::string::npos);
    }
    // Only the headers and the total length are compared, since reading 4 GiB of zeros back would
    // be slow. A header rewritten before the refusal would show here.
    EXPECT_EQ(ReadHead(path, head.size()), head);
    EXPECT_EQ(XFile::GetSizeOf(XStr(path.c_str(), true).p), int64_t(head.size() + dataSize));

    // A new file that may become RF64: its JUNK becomes ds64 once the audio
    // passes 4 GiB.
    std::string rf = dir / "new.wav";
    int fd = open(rf.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // PCM with 2 channels of 32 bits: 8 bytes per frame and 48000 * 8 bytes per second. The frame
    // count expected below depends on these 8 bytes.
    tWAVEFORMATEX wf{1, 2, 48000, 48000 * 8, 8, 32, 0};
    XObj<STNewChunk> newChunks;
    // "fmt " and "data" are listed without a body: the format comes from wf, and the audio size is
    // set on the chunk record later. "bext" brings its own bytes and ends up in front of the audio
    // although it is listed after "data".
    AddNewChunkEntry(newChunks, MakeFourCC("fmt "), nullptr, 0, false);
    AddNewChunkEntry(newChunks, MakeFourCC("data"), nullptr, 0, false);
    const std::string bext(602, 'b');
    AddNewChunkEntry(newChunks, MakeFourCC("bext"), bext.data(), uint32_t(bext.size()), true);
    {
        CapturedReport log(dir / "log3");
        clRIFFHandler h;
        ASSERT_TRUE(h.InitializeNewWAV(fd, &wf, true, &log.report, newChunks, true)) << log.Text();
        const uint64_t audio = 0x100000000ull + 8 * 1000;
        STRIFFChunk* d = h.GetChunk("data", false);
        ASSERT_NE(d, nullptr);
        // Makes the file as long as if the audio had been written. This comes before
        // WriteChunkHeaders because the RIFF size in "ds64" is checked against the real file
        // length.
        ASSERT_EQ(ftruncate(fd, off_t(d->dataPosition + audio)), 0);
        // Stands in for a writer that has just finished its audio: the new size goes into the
        // handler's own chunk record, which is marked as changed, and writing the headers then has
        // to turn the file into RF64.
        d->size = audio;
        d->changed = 1;
        ASSERT_TRUE(h.WriteChunkHeaders(false)) << log.Text();
        EXPECT_TRUE(h.isRF64);
    }
    close(fd);
    // The room of the JUNK chunk is gathered at the front: ds64 first, the
    // format chunk moved behind it.
    std::string file = ReadHead(rf, 700);
    EXPECT_EQ(file.substr(0, 4), "RF64");
    // In RF64 this 32-bit field holds only 0xFFFFFFFF; the real size is in the 64-bit fields of
    // "ds64".
    EXPECT_EQ(GetLE32(file, 4), 0xFFFFFFFFu);
    EXPECT_EQ(file.substr(12, 8), "ds64" + LE(28, 4));
    // The "ds64" body starts at 20 with three 64-bit values: RIFF size, data size and frame count,
    // here 4294975296 / 8 = 536871912. A 32-bit table length at 44 completes its 28 bytes, so the
    // next chunk starts at 48.
    EXPECT_EQ(file.substr(20, 8), LE(uint64_t(XFile::GetSizeOf(XStr(rf.c_str(), true).p) - 8), 8));
    EXPECT_EQ(file.substr(28, 8), LE(0x100000000ull + 8000, 8));
    EXPECT_EQ(file.substr(36, 8), LE((0x100000000ull + 8000) / 8, 8));
    EXPECT_EQ(file.substr(48, 8), "fmt " + LE(16, 4));
    EXPECT_EQ(file.substr(72, 8), "bext" + LE(602, 4));
    EXPECT_EQ(file.substr(80, 602), bext);
    // An independent reader agrees on the length (frames / rate).
    std::string probe = Shell("ffprobe -v error -show_entries stream=duration_ts,codec_name -of csv=p=0 " + Q(rf));
    // ffprobe gives this stream's duration in frames, so it must arrive at the same 536871912 from
    // the file alone.
    EXPECT_NE(probe.find("pcm_s32le," + std::to_string((0x100000000ull + 8000) / 8)), std::string::npos) << probe;
    // And our own scan takes the sizes from ds64.
    Opened o(rf, dir / "log4");
    ASSERT_TRUE(o.scanned);
    EXPECT_TRUE(o.handler.isRF64);
    EXPECT_EQ(o.handler.GetDataSize(), 0x100000000ull + 8000);
    EXPECT_TRUE(o.handler.editRefusal.IsEmpty()) << o.log.Text();
}

TEST_F(RIFFFiles, AFullDiskFailsTheEditAndLeavesTheFile)
{
    const std::string data = Audio(200000);
    const std::string before = Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data));
    const std::string chunk = Chunk("LIST", "INFO" + Chunk("INAM", std::string(3000, 'a')));
    std::string path = Put("full.wav", before);
    // The new chunk takes 3020 bytes, and padding comes on top, but the file may grow by just
    // 1000. Whether the edit or the commit is the first to fail doesn't matter: the lambda gives
    // false either way, and the old bytes must still be there.
    const int r = WithFileSizeLimit(before.size() + 1000, [&] {
        Opened o(path, dir / "log");
        return o.scanned && o.handler.AddNewChunkToFile(1, chunk.data(), uint32_t(chunk.size()), 0, 0) &&
               o.file.Commit();
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cztest::ReadFile(path), before);
}

TEST_F(RIFFFiles, ATagChunkAddedToAnFfmpegFileReadsBackWithTheAudioUnchanged)
{
    std::string path = dir / "tone.wav";
    // With bitexact ffmpeg leaves out its own encoder tag, so the LIST chunk added below is the
    // only source of tags.
    Shell("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -fflags +bitexact -c:a pcm_s16le " + Q(path));
    const std::string md5 = tagtest::AudioMd5(path);
    NTag tags;
    tags.Add(L"Title", L"Sine tone");
    tags.Add(L"Artist", L"Generator");
    XMem body, chunk;
    ASSERT_TRUE(TagsToLIST(body, tags, nullptr, false, 0));
    ASSERT_TRUE(BuildChunk(chunk, "LIST", body.ptr, uint32_t(body.dataLength), true));
    {
        Opened o(path, dir / "log");
        ASSERT_TRUE(o.scanned);
        ASSERT_TRUE(o.handler.editRefusal.IsEmpty()) << o.log.Text();
        // The index of the data chunk is the insert position, so the tags land in front of the
        // audio and the audio moves. That is why the checksum covers the audio and not the whole
        // file.
        ASSERT_TRUE(o.handler.AddNewChunkToFile(o.handler.FindDataChunk(), chunk.ptr, uint32_t(chunk.dataLength), 0, 0));
        ASSERT_TRUE(o.file.Commit());
    }
    EXPECT_EQ(tagtest::AudioMd5(path), md5);
    std::string probe = Shell("ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 " + Q(path));
    EXPECT_NE(probe.find("TAG:title=Sine tone"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:artist=Generator"), std::string::npos) << probe;
}

TEST(RIFFTags, ListInfoReadsAndWritesItsSubChunks)
{
    // One INAM of five letters and a 0 byte: the element, and the same bytes back.
    const std::string body = "INFO" + Chunk("INAM", std::string("Title", 5) + '\0');
    NTag tags;
    ASSERT_TRUE(RIFFInfoToTags(body.data(), uint32_t(body.size()), tags, nullptr, false));
    ASSERT_EQ(tags.Count(), 1);
    EXPECT_STREQ(tags.GetAt(0)->Name.UTF8(), "Title");
    EXPECT_STREQ(tags.GetAt(0)->Value.UTF8(), "Title");
    XMem out;
    ASSERT_TRUE(TagsToLIST(out, tags, nullptr, false, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.ptr), out.dataLength), body);

    struct Case {
        const char* name;
        std::string body;
        bool albumInISRC;
        bool ok;
        std::string elements;   // name=value, joined by "|"
    };
    // A false result does not mean that no elements were read: with the oversized IART, the title
    // before it is already in the list, and it is up to the caller to drop it. The rows also show
    // that "info" in lower case is accepted, that a value may lack its 0 byte ("Prod"), and that
    // one stray byte at the end is tolerated.
    const Case cases[] = {
        {"album and ISRC", "INFO" + Chunk("IPRD", Z("Alb")) + Chunk("ISRC", Z("CC")), false, true, "Album=Alb|ISRC=CC"},
        {"album in ISRC", "INFO" + Chunk("IPRD", "Prod") + Chunk("ISRC", Z("Alb")), true, true, "Product=Prod|Album=Alb"},
        {"track codes", "info" + Chunk("ITRK", Z("1")) + Chunk("itrk", Z("2")) + Chunk("TRCK", Z("3")), false, true,
         "Track=1|Track=2|Track=3"},
        {"unknown code kept by name", "INFO" + Chunk("IXYZ", Z("v")) + Chunk("IQQQ", std::string("\0\0", 2)), false,
         true, "WAVELIST-IXYZ=v"},
        {"mapped code with empty value", "INFO" + Chunk("ICMT", std::string("\0\0", 2)), false, true, ""},
        {"Windows-1252 text", "INFO" + Chunk("IART", Z("Caf\xe9")), false, true, "Artist=Caf\xc3\xa9"},
        {"sub-chunk larger than the rest", "INFO" + Chunk("INAM", Z("ab")) + "IART" + LE(100, 4) + "xx", false, false,
         "Title=ab"},
        {"empty sub-chunk passed over", "INFO" + Chunk("INAM", Z("ab")) + "IART" + LE(0, 4) + Chunk("ICMT", Z("c")),
         false, true, "Title=ab|Comment=c"},
        {"one stray byte at the end", "INFO" + Chunk("INAM", Z("ab")) + "x", false, true, "Title=ab"},
        {"not INFO", "adtl" + Chunk("INAM", Z("ab")), false, false, ""},
        {"too short", "INF", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NTag t;
        EXPECT_EQ(RIFFInfoToTags(c.body.data(), uint32_t(c.body.size()), t, nullptr, c.albumInISRC), c.ok);
        std::string got;
        for (int64_t i = 0; i < t.Count(); ++i)
            got += std::string(i ? "|" : "") + t.GetAt(i)->Name.UTF8() + "=" + t.GetAt(i)->Value.UTF8();
        EXPECT_EQ(got, c.elements);
    }

    // Writing: track code by setting, album by setting, CD TOC as text,
    // WAVELIST- names as their codes, empty values and unknown names left out;
    // "Product" (what IPRD reads as with the album in ISRC) goes back as IPRD
    // with that setting and has no sub-chunk without it.
    NTag w;
    w.Add(L"Track", L"7");
    w.Add(L"Album", L"A");
    w.Add(L"Product", L"P");
    // The prefix is matched without regard to case, while the four letters behind it are used as
    // they stand for the sub-chunk code.
    w.Add(L"wavelist-ABCD", L"x");
    w.Add(L"Comment", L"");
    w.Add(L"Unmapped", L"y");
    CDTocRecord toc;
    CDTocFromText(L"2+96+28A+41A", toc);
    XMem tocBytes;
    toc.ToElement(tocBytes);
    // The table of contents is held as binary data in the element but written as text in ITOC.
    // Comparing the data after reading back therefore tests both conversions.
    w.AddData(kTagCDToc, tocBytes);
    // Sub-chunks come out in the order of the elements, so the expected bodies also fix that
    // order. The value 5 stands for any track code other than 0 and 1.
    const struct {
        uint32_t trackCode;
        bool albumInISRC;
        std::string expected;
    } writes[] = {
        {0, false, "INFO" + Chunk("ITRK", Z("7")) + Chunk("IPRD", Z("A")) + Chunk("ABCD", Z("x")) + Chunk("ITOC", Z("2+96+28A+41A"))},
        {1, true, "INFO" + Chunk("TRCK", Z("7")) + Chunk("ISRC", Z("A")) + Chunk("IPRD", Z("P")) + Chunk("ABCD", Z("x")) + Chunk("ITOC", Z("2+96+28A+41A"))},
        {5, false, "INFO" + Chunk("itrk", Z("7")) + Chunk("IPRD", Z("A")) + Chunk("ABCD", Z("x")) + Chunk("ITOC", Z("2+96+28A+41A"))},
    };
    for (const auto& c : writes) {
        XMem o;
        ASSERT_TRUE(TagsToLIST(o, w, nullptr, c.albumInISRC, c.trackCode));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o.ptr), o.dataLength), c.expected);
        NTag back;
        ASSERT_TRUE(RIFFInfoToTags(o.ptr, uint32_t(o.dataLength), back, nullptr, c.albumInISRC));
        STInternalTag* t = back.Find(kTagCDToc);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Data, tocBytes);
    }
    XMem none;
    NTag empty;
    empty.Add(L"Unmapped", L"y");
    // Having nothing to write counts as success with an empty body, so a caller has to look at the
    // length to learn whether there is a LIST chunk to store.
    EXPECT_TRUE(TagsToLIST(none, empty, nullptr, false, 0));
    EXPECT_EQ(none.dataLength, 0u);
}

// A write makes the LIST chunk anew from the elements read from it: the
// table of contents comes back as the bytes it was, whether its text gives a
// table (in its own spelling) or none (kept as text, never dropped).
TEST(RIFFTags, TableOfContentsTextsWriteBackAsTheyWere)
{
    for (const char* text : {"2+96+28a+41a", "5+96+28A+41A", "5", "1+96", "0+96+96", "0+2D2B+X96", "garbage \xe9"}) {
        SCOPED_TRACE(text);
        const std::string body = "INFO" + Chunk("INAM", Z("Old")) + Chunk("ITOC", Z(text));
        NTag tags;
        ASSERT_TRUE(RIFFInfoToTags(body.data(), uint32_t(body.size()), tags, nullptr, false));
        // Changed in place, so the element keeps its position and the sub-chunks come out in their
        // old order.
        tags.Find(L"Title")->Value = L"New";
        XMem out;
        // With the old body given, ITOC still reads as the same value and keeps its bytes, such as
        // a lower-case "28a" or the lone 0xE9, which isn't valid UTF-8. "New" matches no old value
        // and is encoded afresh.
        ASSERT_TRUE(TagsToLIST(out, tags, nullptr, false, 0, body.data(), uint32_t(body.size())));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.ptr), out.dataLength),
                  "INFO" + Chunk("INAM", Z("New")) + Chunk("ITOC", Z(text)));
    }
}

TEST(RIFFTags, BroadcastExtensionFieldsRoundTrip)
{
    NTag tags;
    tags.Add(L"Description", std::wstring(300, L'd').c_str());   // cut at 256
    tags.Add(L"originator", L"  Orig  ");
    tags.Add(L"OrigReference", L"REF");
    tags.Add(L"OrigDate", L"2024-01-02");
    tags.Add(L"OrigTime", L"10:11:12");
    // This is 2^32 + 5, so it survives only if all 64 bits are written: at offset 338 the bytes
    // are 5, 0, 0, 0, 1, 0, 0, 0.
    tags.Add(L"TimeReference", L"4294967301");
    tags.Add(L"CodingHistory", L"A=PCM,F=48000");
    tags.Add(L"Title", L"not bext");
    XMem body;
    ASSERT_TRUE(TagsToBEXT(body, tags, nullptr));
    // The fixed part, 13 characters of coding history and a 0 byte make 616, already a multiple of
    // 4; adding 3 and masking would round other lengths up.
    EXPECT_EQ(body.dataLength, (602u + 13 + 1 + 3) & ~3u);
    const std::string b(reinterpret_cast<char*>(body.ptr), body.dataLength);
    EXPECT_EQ(b.substr(338, 8), LE(4294967301ull, 8));
    EXPECT_EQ(b.substr(346, 2), std::string("\0\0", 2));
    NTag back;
    ASSERT_TRUE(BEXTToTags(body.ptr, uint32_t(body.dataLength), back, nullptr));
    std::string got;
    for (int64_t i = 0; i < back.Count(); ++i)
        got += std::string(back.GetAt(i)->Name.UTF8()) + "=" + back.GetAt(i)->Value.UTF8() + "|";
    // "originator" comes back in its standard spelling and without the spaces around its value,
    // the description is cut to 256 characters, and the title was not written at all.
    EXPECT_EQ(got, "Description=" + std::string(256, 'd') +
                       "|Originator=Orig|OrigReference=REF|OrigDate=2024-01-02|OrigTime=10:11:12|"
                       "TimeReference=4294967301|CodingHistory=A=PCM,F=48000|");

    NTag none;
    none.Add(L"Title", L"x");
    XMem out;
    // Unlike TagsToLIST, which succeeds with an empty body when nothing maps, this one returns
    // false, so the two results can't be handled alike.
    EXPECT_FALSE(TagsToBEXT(out, none, nullptr));
    EXPECT_EQ(out.dataLength, 0u);
    const std::string short601(601, '\0');
    // One byte short of the fixed part. The list still holds the seven elements of the earlier
    // read, so the count of 0 shows that a failed read empties it.
    EXPECT_FALSE(BEXTToTags(short601.data(), 601, back, nullptr));
    EXPECT_EQ(back.Count(), 0);
    // The lower-case "originator" must go as well, so names are matched here without regard to
    // case too.
    RemoveTagsFromList(tags, nullptr);
    ASSERT_EQ(tags.Count(), 1);
    EXPECT_STREQ(tags.GetAt(0)->Name.UTF8(), "Title");
}
