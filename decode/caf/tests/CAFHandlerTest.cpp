/*
 * Checks the CAF handler on small files built from byte strings: what a scan accepts and reports,
 * how the format, packet table and info entries are read, and how chunk edits change the file. The
 * fixture writes the bytes to a temporary file, opens it and lets one handler scan the descriptor;
 * the tests then compare the handler's chunk list, its tags and log, or the raw file. Edits go
 * through that same handler, and a new scan is needed before the list can be taken as proof of
 * what the file holds. Expected positions are computed from an 8-byte file header and 12 bytes in
 * front of each chunk's payload.
 */
#include "decode/caf/CAFHandler.h"
#include "decode/caf/tests/CAFTestSupport.h"
#include "decode/format/ChunkBytes.h"
#include "base/tests/FsTestDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>

using namespace caftest;
using cztest::ReadFile;
using cztest::WriteFile;

namespace {

class CAFHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir / "t.caf";
        log = std::make_unique<CapturedReport>(dir / "log.txt");
    }
    // The handler lets go of the descriptor before it is closed. The test closes it itself, and fd
    // stays -1 when no scan was made.
    void TearDown() override
    {
        h.Close();
        if (fd >= 0)
            close(fd);
    }

    // Writes the bytes and scans them.
    bool Scan(const std::string& bytes, bool readInfo = true)
    {
        WriteFile(path, bytes);
        return Rescan(readInfo);
    }
    // Opens the file again and scans it from nothing, so that what follows describes the bytes on
    // disk and not the list the handler kept during an edit. The log is reset as well, which
    // limits text checks to this scan.
    bool Rescan(bool readInfo = true)
    {
        h.Close();
        if (fd >= 0)
            close(fd);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        log->Reset();
        return h.Initialize(&log->report, fd, readInfo);
    }
    // "type:size@position" per chunk.
    std::string Layout()
    {
        std::string s;
        for (int64_t i = 0; i < h.chunks.Count(); ++i) {
            const STCAFChunk* c = h.chunks.GetAt(i);
            s += std::string(FourCCToXStr(c->type).UTF8()) + ":" + std::to_string(c->size) + "@" +
                 std::to_string(c->position) + " ";
        }
        return s;
    }
    std::string Tags()
    {
        std::string s;
        for (int64_t i = 0; i < h.infoTags.Count(); ++i)
            s += std::string(h.infoTags.GetAt(i)->Name.UTF8()) + "=" + h.infoTags.GetAt(i)->Value.UTF8() + ";";
        return s;
    }
    static XMem Mem(const std::string& s)
    {
        XMem m;
        m.Set(s.data(), s.size());
        return m;
    }
    // The audio bytes of the "data" chunk as the file holds them now.
    std::string Audio()
    {
        int64_t offset = 0, size = 0;
        if (h.GetDataChunkRange(offset, size) < 0)
            return "<no data>";
        return ReadFile(path).substr(size_t(offset), size_t(size));
    }

    fstest::TempDir dir;
    std::string path;
    std::unique_ptr<CapturedReport> log;
    clCAFHandler h;
    int fd = -1;
};

// The first four bytes are the edit count that opens a "data" payload and the other 32 are audio.
// The chunk size is therefore 36, while the audio range is 32 bytes long.
const std::string kAudio = std::string("\0\0\0\0", 4) + "0123456789abcdef0123456789ABCDEF";

TEST(CAFBytes, FourCCAndBigEndianAndSampleOrder)
{
    const uint32_t data = MakeFourCC("data");
    EXPECT_TRUE(FourCCMatches(data, "data", false));
    EXPECT_TRUE(FourCCMatches(MakeFourCC("DATA"), "data", true));
    EXPECT_TRUE(FourCCMatches(data, "DATA", true));
    // The last argument admits the all-upper-case spelling besides the exact one; mixed case
    // matches neither, so "Data" is refused even with the flag set.
    EXPECT_FALSE(FourCCMatches(MakeFourCC("Data"), "data", true));
    EXPECT_FALSE(FourCCMatches(MakeFourCC("DATA"), "data", false));
    EXPECT_STREQ(FourCCToXStr(MakeFourCC("pakt")).UTF8(), "pakt");
    EXPECT_EQ(MakeBigEndianFourCC("lpcm"), kCAFFormatLPCM);

    const uint8_t be[8] = {0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The 16-bit reader answers a signed value: 0xFFFE is 65534 - 65536 = -2. The wider two are
    // compared as unsigned.
    EXPECT_EQ(ReadBigEndian16(be), -2);
    EXPECT_EQ(ReadBigEndian32(be), 0xFFFE0102u);
    EXPECT_EQ(ReadBigEndian64(be), 0xFFFE010203040506ull);
    uint8_t out[8];
    WriteBigEndian64(0x0102030405060708ull, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");

    // Each whole sample is reversed in place. With 16 bits, "abcdE" holds two samples and one
    // stray byte, which must stay where it is; 8 bits have nothing to swap, and a depth of 12
    // leaves the bytes untouched.
    struct Case {
        int bits;
        std::string in, out;
    } cases[] = {
        {16, "abcdE", "badcE"},                  // a trailing part of a sample stays
        {24, "abcdef", "cbafed"},
        {32, "abcdefgh", "dcbahgfe"},
        {64, "abcdefgh12345678", "hgfedcba87654321"},   // 64-bit samples swap too
        {8, "abcd", "abcd"},
        {12, "abcd", "abcd"},
    };
    for (const Case& c : cases) {
        XMem m;
        m.Set(c.in.data(), c.in.size());
        SwapSampleByteOrder(m, c.bits);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.ptr), m.size), c.out) << c.bits;
    }
}

TEST_F(CAFHandlerTest, ScanFindsChunksAndRefusesWhatIsNotCAF)
{
    const std::string desc = Lpcm16Stereo();
    // A chunk whose stated size is -1 or too large ends with the file. The "data" cases are 8 + 44
    // + 12 + 36 = 100 bytes long and the payload starts at 64, so 36 bytes remain whether the
    // header says -1 or 1000. Another negative size fails the scan, and a tail of 11 bytes is
    // ignored because it cannot hold a 12-byte chunk header.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::string layout;
        std::string logHas;
    } cases[] = {
        {"empty file", "", true, "", ""},
        {"header only", Header(), true, "", ""},
        {"upper-case file type", "CAFF" + BE(1, 4) + desc, true, "desc:32@8 ", ""},
        {"mixed-case file type", "Caff" + BE(1, 4) + desc, false, "", "Error first chunk unknown: Caff"},
        {"too small", "caf", false, "", "Error: File too small for CAF."},
        {"data to the end", Header() + desc + Chunk("data", kAudio, -1), true, "desc:32@8 data:36@52 ", ""},
        {"chunk past the end", Header() + desc + Chunk("data", kAudio, 1000), true, "desc:32@8 data:36@52 ",
         "Error Chunk is out of file."},
        {"negative size", Header() + Chunk("data", kAudio, -5), false, "", "Error Chunk has minus size."},
        {"short tail", Header() + desc + std::string(11, 'x'), true, "desc:32@8 ", ""},
        // The scan goes on where each chunk ends, also when a known chunk
        // holds more or less than the reader takes from it.
        {"long desc", Header() + Chunk("desc", desc.substr(12) + "12345678") + Chunk("data", kAudio), true,
         "desc:40@8 data:36@60 ", ""},
        {"short pakt", Header() + desc + Chunk("pakt", "123") + Chunk("data", kAudio), true,
         "desc:32@8 pakt:3@52 data:36@67 ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scan(c.bytes), c.ok) << c.what;
        EXPECT_EQ(Layout(), c.layout) << c.what;
        // An empty logHas is a check too: the scan must then have logged no error.
        if (!c.logHas.empty())
            EXPECT_NE(log->Text().find(c.logHas), std::string::npos) << c.what << "\n" << log->Text();
        else
            EXPECT_EQ(log->Text().find("*** Error"), std::string::npos) << c.what << "\n" << log->Text();
    }
    // The clamped chunk logs what it was cut to.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("data", kAudio, 1000) ));
    EXPECT_NE(log->Text().find("Clamped chunk to: 36"), std::string::npos);
    // Positions found by the scan are those CalcAllChunks gives.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("free", std::string(7, '\0')) + Chunk("data", kAudio)));
    const std::string found = Layout();
    h.CalcAllChunks();
    EXPECT_EQ(Layout(), found);
    int64_t offset = 0, size = 0;
    // The header takes 8 bytes, "desc" 44 and "free" 12 + 7 = 19; the "data" header and edit count
    // add 12 + 4, so audio starts at 87. The size is 36 - 4 = 32.
    EXPECT_EQ(h.GetDataChunkRange(offset, size), 2);
    EXPECT_EQ(offset, 8 + 44 + 19 + 16);
    EXPECT_EQ(size, 32);
    // A "data" chunk too short for its edit count has no audio.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("data", "ab")));
    // The chunk is still found at index 1, with a size of 0, so callers must not take a valid
    // index as a sign that there is audio.
    EXPECT_EQ(h.GetDataChunkRange(offset, size), 1);
    EXPECT_EQ(size, 0);
}

TEST_F(CAFHandlerTest, DescriptionSetsFormat)
{
    // For "lpcm", flag 1 means float samples and flag 2 little-endian ones, so 3 gives both. The
    // sample rate is a floating-point field cut to a whole number: 48000.9 becomes 48000, and a
    // value that is not a number, negative or beyond the integer range becomes 0. With 0 bytes per
    // packet the block size is 1, not 0.
    struct Case {
        std::string desc;
        uint16_t tag, channels, bits, blockAlign;
        uint32_t rate;
        bool little;
    } cases[] = {
        {Desc(44100, "lpcm", 0, 4, 1, 2, 16), kWaveFormatPCM, 2, 16, 4, 44100, false},
        {Desc(48000.9, "lpcm", 2, 6, 1, 2, 24), kWaveFormatPCM, 2, 24, 6, 48000, true},
        {Desc(96000, "lpcm", 3, 8, 1, 1, 64), kWaveFormatIEEEFloat, 1, 64, 8, 96000, true},
        // Apple Lossless keeps its source depth in the flags: neither float nor little-endian.
        {Desc(44100, "alac", 3, 0, 4096, 2, 0), kWaveFormatPCM, 2, 0, 1, 44100, false},
        {Desc(NAN, "lpcm", 0, 2, 1, 1, 16), kWaveFormatPCM, 1, 16, 2, 0, false},
        {Desc(-5, "lpcm", 0, 2, 1, 1, 16), kWaveFormatPCM, 1, 16, 2, 0, false},
        {Desc(1e300, "lpcm", 0, 2, 1, 1, 16), kWaveFormatPCM, 1, 16, 2, 0, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Scan(Header() + c.desc + Chunk("data", kAudio)));
        EXPECT_EQ(h.format->wFormatTag, c.tag);
        EXPECT_EQ(h.format->nChannels, c.channels);
        EXPECT_EQ(h.format->wBitsPerSample, c.bits);
        EXPECT_EQ(h.format->nBlockAlign, c.blockAlign);
        EXPECT_EQ(h.format->nSamplesPerSec, c.rate);
        EXPECT_EQ(h.littleEndian, c.little);
    }
    EXPECT_EQ(h.formatID, kCAFFormatLPCM);
    // No "desc" (or one too short to read): no format ID.
    ASSERT_TRUE(Scan(Header() + Chunk("desc", "short") + Chunk("data", kAudio)));
    // The previous scan left the "lpcm" ID, so a 0 here also shows that nothing of an earlier file
    // is carried over.
    EXPECT_EQ(h.formatID, 0u);
}

TEST_F(CAFHandlerTest, VariableLengthIntegers)
{
    // Each byte adds seven bits, and a set high bit announces another byte: 0x81 0x00 is 1 * 128 +
    // 0 = 128. Four bytes carry at most 28 bits, hence 0x0FFFFFFF. A value cut off by the end
    // gives 0, yet its bytes count as consumed, so a loop over the table still moves forward.
    struct Case {
        std::string bytes;
        uint32_t value;
        uint64_t end;
    } cases[] = {
        {"\x7F", 127, 1},
        {std::string("\x81\x00", 2), 128, 2},
        {"\x81", 0, 1},                          // cut off by the end of the buffer
        {"\xFF\xFF\xFF\xFF\x05", 0x0FFFFFFF, 4},  // the fourth byte ends it; the fifth is not taken
    };
    for (const Case& c : cases) {
        uint64_t pos = 0;
        EXPECT_EQ(ReadCAFVarInt(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), pos), c.value);
        EXPECT_EQ(pos, c.end);
    }
}

TEST_F(CAFHandlerTest, PacketTableIsBoundedByItsPayload)
{
    // The payload is 24 bytes of fixed fields followed by the table of variable-length integers.
    // The packet count is stated separately from the table, which lets the cases below make the
    // two disagree.
    auto pakt = [](int64_t packets, int64_t valid, int32_t priming, int32_t remainder, const std::string& table) {
        return Chunk("pakt", BE(uint64_t(packets), 8) + BE(uint64_t(valid), 8) + BE(uint32_t(priming), 4) +
                                 BE(uint32_t(remainder), 4) + table);
    };
    const std::string aacDesc = Desc(44100, "aac ", 0, 0, 1024, 2, 0);
    // Variable byte sizes, fixed frames: one integer per packet.
    ASSERT_TRUE(Scan(Header() + aacDesc + pakt(3, 3000, 2112, 960, std::string("\x05\x81\x00\x7F", 4)) +
                     Chunk("data", kAudio)));
    EXPECT_EQ(h.totalFrames, 3000 + 2112 + 960);
    // The table bytes decode to packet sizes 5, 128 (two bytes) and 127. Offsets are running sums
    // of the sizes before them, so packet 1 starts at 5 and packet 2 at 133; the 1024 frames come
    // from "desc".
    ASSERT_EQ(h.PacketCount(), 3);
    EXPECT_EQ(h.Packet(1)->offset, 5u);
    EXPECT_EQ(h.Packet(2)->offset, 5u + 128);
    EXPECT_EQ(h.Packet(2)->frames, 1024u);

    // Before "desc" both values are read per packet.
    ASSERT_TRUE(Scan(Header() + pakt(2, 10, 0, 0, "\x10\x20\x30\x40") + aacDesc + Chunk("data", kAudio)));
    // The scan has not met "desc" yet and knows no fixed size, so the integers pair up as size and
    // frames: 0x10 with 0x20, then 0x30 with 0x40.
    ASSERT_EQ(h.PacketCount(), 2);
    EXPECT_EQ(h.Packet(1)->offset, 0x10u);
    EXPECT_EQ(h.Packet(1)->frames, 0x40u);

    // A count far beyond the entries present stops at the end of the payload.
    ASSERT_TRUE(Scan(Header() + aacDesc + pakt(INT64_MAX, 1, 0, 0, "\x01\x02") + Chunk("data", kAudio)));
    EXPECT_EQ(h.PacketCount(), 2);
    // Fixed-size packets cannot outnumber the bytes of the file.
    const std::string file = Header() + Desc(44100, "ima4", 0, 34, 64, 1, 0) +
                             pakt(INT64_MAX, INT64_MAX, INT32_MAX, INT32_MAX, std::string(1, '\0')) + Chunk("data", kAudio);
    ASSERT_TRUE(Scan(file));
    // The file is 8 + 44 + 37 + 48 = 137 bytes long, and 137 / 34 gives 4 packets in place of the
    // stated INT64_MAX. The limit uses the whole file, not just the audio bytes.
    EXPECT_EQ(uint64_t(h.PacketCount()), file.size() / 34);
    EXPECT_EQ(h.totalFrames, INT64_MAX);   // the sum saturates
    ASSERT_TRUE(Scan(Header() + aacDesc + pakt(1, -100, 0, 0, "\x01") + Chunk("data", kAudio)));
    // A sum below zero is reported as 0, so users of the frame count do not see a negative length.
    EXPECT_EQ(h.totalFrames, 0);
    // Without readInfo the packet table is left alone.
    ASSERT_TRUE(Scan(Header() + aacDesc + pakt(1, 5, 0, 0, "\x01") + Chunk("data", kAudio), false));
    EXPECT_EQ(h.PacketCount(), 0);
    EXPECT_EQ(h.totalFrames, 0);
}

TEST_F(CAFHandlerTest, InfoEntriesReadAndWritten)
{
    // The payload is a 4-byte entry count followed by NUL-terminated key and value pairs; reading
    // stops at the count or at the end, whichever comes first. A value cut off by the end is kept,
    // a cut-off key is dropped. In names the first letter is raised and a "-sort" ending becomes "
    // Sort" whatever its case, which leaves "ALBUM" as it was.
    struct Case {
        const char* what;
        std::string payload;
        std::string tags;
    } cases[] = {
        {"names", InfoPayload({{"artist", "A"}, {"artist-sort", "B"}, {"ALBUM-SORT", "C"}, {"9x", "D"}}),
         "Artist=A;Artist Sort=B;ALBUM Sort=C;9x=D;"},
        {"utf-8 and CR", InfoPayload({{"title", "\xC3\xA9t\xC3\xA9\rsecond"}}), "Title=\xC3\xA9t\xC3\xA9\rsecond;"},
        {"empty key skipped", InfoPayload({{"", "x"}, {"a", ""}}), "A=;"},
        {"key of no UTF-8 skipped", InfoPayload({{"\xFF\xFE", "x"}, {"a", "y"}}), "A=y;"},
        {"count beyond the entries", BE(50, 4) + std::string("a\0b\0", 4), "A=b;"},
        {"key without its NUL", BE(2, 4) + std::string("a\0b\0cc", 6), "A=b;"},
        {"value without its NUL", BE(2, 4) + std::string("a\0bb", 4), "A=bb;"},
        {"count 0", BE(0, 4) + std::string("a\0b\0", 4), ""},
        {"too short", BE(1, 4), ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Scan(Header() + Lpcm16Stereo() + Chunk("info", c.payload) + Chunk("data", kAudio))) << c.what;
        EXPECT_EQ(Tags(), c.tags) << c.what;
        // Damaged entries still count as read. This matters to the tag writer, which refuses to
        // merge into an "info" chunk marked unread.
        EXPECT_FALSE(h.infoUnread);
    }
    // Not read without readInfo.
    ASSERT_TRUE(Scan(Header() + Chunk("info", InfoPayload({{"a", "b"}})), false));
    EXPECT_EQ(Tags(), "");

    NTag tags;
    tags.Add(L"Artist Sort", L"Sorted");
    tags.Add(L"Title", L"Line1\rLine2");
    // The picture is left out without failing the call, so three entries are expected for four
    // tags. A caller that must not lose a picture has to check for it beforehand, as the tag
    // writer does.
    tags.AddBytes(L"_albumart_1_Front Album Cover", "\x89PNG", 4);
    tags.Add(L"\u00e9t\u00e9", L"x");
    XMem out;
    ASSERT_TRUE(TagsToCAFInfo(tags, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.ptr), out.size),
              InfoPayload({{"artist-sort", "Sorted"}, {"title", "Line1\rLine2"}, {"\xC3\xA9t\xC3\xA9", "x"}}));
    // Written and read back, the names are what they were.
    ASSERT_TRUE(Scan(Header() + Chunk("info", std::string(reinterpret_cast<char*>(out.ptr), out.size))));
    EXPECT_EQ(Tags(), "Artist Sort=Sorted;Title=Line1\rLine2;\xC3\xA9t\xC3\xA9=x;");

    // What the reader would refuse is not written.
    NTag huge;
    // The value alone reaches the limit; the count, the key and the terminators push the payload
    // over it.
    std::wstring big(kCAFMaxInfoSize, L'v');
    huge.Add(L"Comment", big.c_str());
    EXPECT_FALSE(TagsToCAFInfo(huge, out));
    // The buffer still held the earlier payload, so a failed call must empty it, or stale entries
    // could be written.
    EXPECT_EQ(out.size, 0u);
}

TEST_F(CAFHandlerTest, OversizedInfoIsMarkedUnread)
{
    // The payload exceeds the limit by 11 bytes: 4 for the count, 6 for "title" with its NUL and 1
    // for the value's NUL. The scan still succeeds and goes on to "data"; the entries alone are
    // given up.
    std::string payload = InfoPayload({{"title", std::string(kCAFMaxInfoSize, 't')}});
    ASSERT_TRUE(Scan(Header() + Lpcm16Stereo() + Chunk("info", payload) + Chunk("data", kAudio)));
    EXPECT_TRUE(h.infoUnread);
    EXPECT_EQ(h.infoTags.Count(), 0);
    EXPECT_EQ(Layout(), "desc:32@8 info:" + std::to_string(payload.size()) + "@52 data:36@" +
                            std::to_string(64 + payload.size()) + " ");
}

TEST_F(CAFHandlerTest, EditsKeepTheAudioAndTheLayout)
{
    const std::string desc = Lpcm16Stereo();
    const std::string info = InfoPayload({{"title", "Some title"}});
    // The payloads are 8 and 2011 bytes, against 21 for info. With padding the chunk will hold 21
    // + 1024 = 1045 bytes, so the first fits into it and the second does not.
    const XMem shortInfo = Mem(InfoPayload({{"a", "b"}}));
    const XMem longInfo = Mem(InfoPayload({{"title", std::string(2000, 'x')}}));

    // Out-of-range indexes.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("data", kAudio)));
    // With two chunks the valid indexes are 0 and 1, so 2 tests the first one past the end.
    EXPECT_FALSE(h.RemoveChunkFromFile(2));
    EXPECT_FALSE(h.ResizeExistingChunkOnFile(2, shortInfo, 0));
    EXPECT_FALSE(h.RemoveChunkFromFile(-1));
    // Empty data adds nothing.
    EXPECT_TRUE(h.AddNewChunkToFile(1, "info", XMem(), 1024));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("data", kAudio));
    // An empty file scans, but takes no chunk: it has no header to stand behind.
    ASSERT_TRUE(Scan(""));
    EXPECT_FALSE(h.AddNewChunkToFile(-1, "info", Mem(info), 0));
    EXPECT_EQ(ReadFile(path), "");
    ASSERT_TRUE(Scan(Header() + desc + Chunk("data", kAudio)));

    // Inserted before "data" with padding 1024: the audio moves by payload + 1036.
    ASSERT_TRUE(h.AddNewChunkToFile(1, "info", Mem(info), 1024));
    ASSERT_TRUE(Rescan());
    EXPECT_EQ(Layout(), "desc:32@8 info:" + std::to_string(info.size() + 1024) + "@52 data:36@" +
                            std::to_string(64 + info.size() + 1024) + " ");
    EXPECT_EQ(Audio(), kAudio.substr(4));
    EXPECT_EQ(Tags(), "Title=Some title;");

    // Shrinking "info" keeps its size, padded with zeros.
    const std::string before = Layout();
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, shortInfo, 1024));
    ASSERT_TRUE(Rescan());
    EXPECT_EQ(Layout(), before);
    EXPECT_EQ(Tags(), "A=b;");
    // The old payload was 21 bytes and the new one is 8, so 13 bytes of the old title would show
    // through here if the rest were not cleared.
    EXPECT_EQ(ReadFile(path).substr(64 + shortInfo.size, 20), std::string(20, '\0'));

    // Growing past its size adds the padding again and moves the audio.
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, longInfo, 2048));
    ASSERT_TRUE(Rescan());
    // 2011 bytes do not fit into 1045 and no free chunk follows, so the chunk is rebuilt with 2011
    // + 2048 = 4059 bytes.
    EXPECT_EQ(h.chunks.GetAt(1)->size, longInfo.size + 2048);
    EXPECT_EQ(Audio(), kAudio.substr(4));

    // Removing it moves the audio back.
    ASSERT_TRUE(h.RemoveChunkFromFile(1));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("data", kAudio));

    // Appending adds no padding; shrinking another chunk moves what follows back.
    ASSERT_TRUE(h.AddNewChunkToFile(-1, "info", Mem(info), 1024));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("data", kAudio) + Chunk("info", info));
    ASSERT_TRUE(Scan(Header() + desc + Chunk("chan", std::string(12, 'c')) + Chunk("data", kAudio)));
    // Unlike "info", a "chan" chunk is cut to its exact new size and gets no padding: "data" moves
    // back by 10 bytes although 1024 was passed.
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, Mem("cc"), 1024));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("chan", "cc") + Chunk("data", kAudio));
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, XMem(), 0));   // empty data removes
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("data", kAudio));
}

TEST_F(CAFHandlerTest, AppendingAfterOpenOrClampedDataWritesItsSizeFirst)
{
    const std::string desc = Lpcm16Stereo();
    const std::string info = InfoPayload({{"title", "T"}});
    // An open or too large size would make "data" swallow whatever is appended behind it. Its
    // header must therefore state the real 36 bytes before "info" is added, or the next scan would
    // take the tags for audio.
    for (int64_t stated : {int64_t(-1), int64_t(5000)}) {
        ASSERT_TRUE(Scan(Header() + desc + Chunk("data", kAudio, stated)));
        ASSERT_TRUE(h.AddNewChunkToFile(-1, "info", Mem(info), 0));
        EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("data", kAudio) + Chunk("info", info)) << stated;
        ASSERT_TRUE(Rescan());
        EXPECT_EQ(Audio(), kAudio.substr(4));
        EXPECT_EQ(Tags(), "Title=T;");
    }
    // Inserting before it leaves the open size: "data" still runs to the end.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("data", kAudio, -1)));
    ASSERT_TRUE(h.AddNewChunkToFile(1, "info", Mem(info), 0));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("info", info) + Chunk("data", kAudio, -1));
}

TEST_F(CAFHandlerTest, FreeChunksTakeNewAndGrowingChunks)
{
    const std::string desc = Lpcm16Stereo();
    const std::string info = InfoPayload({{"title", "T"}});   // 12 bytes
    ASSERT_EQ(info.size(), 12u);
    const std::string file = Header() + desc + Chunk("free", std::string(100, '\0')) + Chunk("data", kAudio);
    // Where the audio payload starts: 8 + 44 + 112 + 12 = 176. Edits that fit into the free chunk
    // must leave it there.
    const size_t audioAt = file.size() - kAudio.size();

    // Split: the new chunk and its padding, then a smaller free chunk.
    ASSERT_TRUE(Scan(file));
    // The free chunk covers 12 + 100 = 112 bytes. The new one takes 12 + 12 + 16 = 40, and the
    // remaining 72 become a 12-byte header with 60 free bytes.
    ASSERT_TRUE(h.AddNewChunkToFile(1, "info", Mem(info), 16));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("info", info + std::string(16, '\0')) +
                                  Chunk("free", std::string(100 - 12 - 28, '\0')) + Chunk("data", kAudio));
    // Growth into the free chunk that follows.
    ASSERT_TRUE(Rescan());
    const XMem longer = Mem(InfoPayload({{"title", std::string(40, 'y')}}));
    // The payload grows from 28 to 51 bytes. The free chunk gives up the 23 bytes and shrinks from
    // 60 to 37, so the 1024 bytes of padding are not added and the audio stays put.
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, longer, 1024));
    ASSERT_TRUE(Rescan());
    EXPECT_EQ(Layout(), "desc:32@8 info:" + std::to_string(longer.size) + "@52 free:" +
                            std::to_string(100 - 12 - longer.size) + "@" + std::to_string(64 + longer.size) +
                            " data:36@" + std::to_string(audioAt - 12) + " ");
    EXPECT_EQ(ReadFile(path).substr(audioAt), kAudio);
    // Growth by more than the free chunk leaves room for: "info" takes all of it.
    const uint64_t freeSize = h.chunks.GetAt(2)->size;
    // The new payload is 93 bytes. "info" and the free chunk together offer 51 + 12 + 37 = 100,
    // and the 7 left over cannot hold a chunk header, so they stay in "info" as padding.
    const XMem bigger = Mem(InfoPayload({{"title", std::string(40 + freeSize + 5, 'z')}}));
    ASSERT_TRUE(h.ResizeExistingChunkOnFile(1, bigger, 1024));
    ASSERT_TRUE(Rescan());
    EXPECT_EQ(Layout(), "desc:32@8 info:" + std::to_string(longer.size + freeSize + 12) + "@52 data:36@" +
                            std::to_string(audioAt - 12) + " ");
    EXPECT_EQ(Tags(), "Title=" + std::string(40 + freeSize + 5, 'z') + ";");

    // A free chunk just big enough for "info" becomes it, the rest as padding.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("free", std::string(20, '\0')) + Chunk("data", kAudio)));
    // After 12 of the 20 bytes are used, 8 remain, too few for another free chunk. They become
    // padding, and the requested 1024 is ignored because nothing has to move.
    ASSERT_TRUE(h.AddNewChunkToFile(1, "info", Mem(info), 1024));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("info", info + std::string(8, '\0')) + Chunk("data", kAudio));
    // Too small a free chunk is left alone and the audio moves.
    ASSERT_TRUE(Scan(Header() + desc + Chunk("free", std::string(4, '\0')) + Chunk("data", kAudio)));
    ASSERT_TRUE(h.AddNewChunkToFile(1, "info", Mem(info), 0));
    EXPECT_EQ(ReadFile(path), Header() + desc + Chunk("info", info) + Chunk("free", std::string(4, '\0')) +
                                  Chunk("data", kAudio));
}

}  // namespace
