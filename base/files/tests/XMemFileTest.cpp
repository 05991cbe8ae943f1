/*
 * Exercises a growable in-memory file: writing, reading, seeking, resizing, shifting its contents,
 * splitting into lines, and loading from or saving to disk. The calls share one position, which a
 * read or write moves on, so the expected values in a test depend on the calls before them. The
 * last argument of Read, Write and Seek picks the origin: 0 is the start, 1 the end, 2 the current
 * position. Shifting is checked against XFile, which has to give the same bytes for the same
 * arguments.
 */
#include "base/files/XFile.h"
#include "base/files/XMemFile.h"
#include "base/tests/FsTestDir.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using fstest::ReadBytes;
using fstest::TempDir;
using fstest::WriteBytes;

namespace {

std::string Data(const XMemFile& m)
{
    // An empty file may have no buffer, so ptr is not touched when the length is zero.
    return m.dataLength ? std::string(reinterpret_cast<const char*>(m.ptr), m.dataLength) : std::string();
}

}  // namespace

TEST(MemFile, WriteReadSeek)
{
    // Starts as true so that the constructor has to clear it.
    bool failed = true;
    std::string hundred(100, 'h');
    XMemFile m(hundred.data(), hundred.size(), &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(m.position, 0u);
    EXPECT_EQ(m.dataLength, 100u);

    // Writing inside the data overwrites without shortening: the length stays 100 while the
    // position moves to 10.
    EXPECT_TRUE(m.Write("0123456789", 10, 0));
    EXPECT_EQ(m.dataLength, 100u);
    EXPECT_EQ(m.position, 10u);
    EXPECT_EQ(Data(m).substr(0, 12), "0123456789hh");

    EXPECT_TRUE(m.Write("END", 3, 1));
    EXPECT_EQ(m.dataLength, 103u);
    // size is the room allocated and dataLength the bytes in use, so size may be larger.
    EXPECT_GE(m.size, 103u);

    char buf[8] = {};
    EXPECT_EQ(m.Read(buf, 4, 0), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Reads on from position 4, where the previous read stopped: six digits are left, then two of
    // the original 'h' bytes.
    EXPECT_EQ(m.Read(buf, 8, 2), 8u);
    EXPECT_EQ(std::string(buf, 8), "456789hh");
    EXPECT_EQ(m.Read(buf, 8, 1), 0u);
    // Three back from the end is 103 - 3 = 100, so a read of 8 comes up short with 3 bytes.
    EXPECT_TRUE(m.Seek(-3, 1));
    EXPECT_EQ(m.Read(buf, 8, 2), 3u);
    EXPECT_EQ(std::string(buf, 3), "END");
    // A seek to before the start succeeds and stops at 0.
    EXPECT_TRUE(m.Seek(-1000, 2));
    EXPECT_EQ(m.position, 0u);

    // A source inside the buffer itself survives the buffer growing.
    XMemFile self;
    EXPECT_TRUE(self.Write("abc", 3, 0));
    // The source is the file's own buffer, which may move when it grows; the length goes 3, 6, 12.
    EXPECT_TRUE(self.Write(self.ptr, 3, 1));
    EXPECT_TRUE(self.Write(self.ptr, 6, 1));
    EXPECT_EQ(Data(self), "abcabcabcabc");
}

TEST(MemFile, SeekAndSetSizeGrowWithZeros)
{
    XMemFile m;
    // Seeking past the end extends the data at once, without waiting for a write.
    EXPECT_TRUE(m.Seek(50, 0));
    EXPECT_EQ(m.dataLength, 50u);
    EXPECT_EQ(Data(m), std::string(50, '\0'));
    char c;
    EXPECT_EQ(m.Read(&c, 1, 1), 0u);

    EXPECT_TRUE(m.Write("xy", 2, 0));
    // Shrinking drops bytes from the end but leaves a position that is still inside, here 2,
    // alone.
    EXPECT_TRUE(m.SetSize(10, false));
    EXPECT_EQ(m.dataLength, 10u);
    EXPECT_EQ(m.position, 2u);
    EXPECT_TRUE(m.SetSize(20, true));
    EXPECT_EQ(Data(m), std::string("xy") + std::string(18, '\0'));
    EXPECT_GE(m.size, 20u);
    // A negative size counts as zero.
    EXPECT_TRUE(m.SetSize(-5, false));
    EXPECT_EQ(m.dataLength, 0u);

    // Offsets whose sums overflow are refused, and nothing changes.
    XMemFile h;
    ASSERT_TRUE(h.Write("abcdef", 6, 0));
    // The position is 6 after the write, so adding INT64_MAX overflows from the current position
    // and from the end alike.
    EXPECT_FALSE(h.Seek(INT64_MAX, 2));
    EXPECT_FALSE(h.Seek(INT64_MAX, 1));
    EXPECT_FALSE(h.ShiftContents(INT64_MAX - 2, 5, false));
    EXPECT_FALSE(h.ShiftContents(2, INT64_MAX, true));
    EXPECT_EQ(Data(h), "abcdef");
    EXPECT_EQ(h.position, 6u);

    // A write at a position left beyond the data by SetSize fills the gap with zeros.
    XMemFile g;
    EXPECT_TRUE(g.Write("abcdef", 6, 0));
    // The length becomes 2 while the position stays at 6, so bytes 2 to 5 are the gap and the
    // result is 7 bytes long.
    EXPECT_TRUE(g.SetSize(2, false));
    EXPECT_TRUE(g.Write("Z", 1, 2));
    EXPECT_EQ(Data(g), std::string("ab\0\0\0\0Z", 7));
}

// A write the buffer cannot grow for fails and leaves the contents as they were.
TEST(MemFile, GrowthWithoutMemoryKeepsTheContents)
{
    XMemFile m;
    ASSERT_TRUE(m.Write("abcdef", 6, 0));
    // So far out that no block can hold it (the size with its headroom wraps).
    m.position = 0xE000000000000000ull;
    EXPECT_FALSE(m.Write("x", 1, 2));
    EXPECT_EQ(Data(m), "abcdef");
    // Puts the position back by hand, as the failed write is not expected to; the next write shows
    // the buffer still works.
    m.position = 6;
    EXPECT_TRUE(m.Write("g", 1, 2));
    EXPECT_EQ(Data(m), "abcdefg");
}

TEST(MemFile, Lines)
{
    struct Case {
        std::string bytes;
        bool utf16;
        bool utf8;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"a\r\nb", false, false, {L"a", L"b"}},
        {"a\rb\n\n", false, true, {L"a", L"b", L""}},
        {"\xEF\xBB\xBFx", false, true, {L"\uFEFFx"}},  // kept in memory files
        {std::string("\xFF\xFEh\0i\0\r\0\n\0j\0", 12), true, false, {L"hi", L"j"}},
    };
    for (const Case& c : cases) {
        XMemFile m(c.bytes.data(), c.bytes.size(), nullptr);
        std::vector<std::wstring> got;
        XStr line;
        // The cap of 10 ends the loop if ReadLine should keep returning true at the end of the
        // data.
        while (m.ReadLine(line, c.utf16, c.utf8) && got.size() < 10)
            got.push_back(line.p);
        EXPECT_EQ(got, c.lines);
    }
    XMemFile w;
    EXPECT_TRUE(w.WriteString("ab", true));
    EXPECT_TRUE(w.WriteStringUCS2(L"c", true));
    // The first line takes 4 bytes and the second 6, as its line end is written in 16-bit units
    // too.
    EXPECT_EQ(Data(w), std::string("ab\r\nc\0\r\0\n\0", 10));
}

TEST(MemFile, ShiftContentsMatchesFile)
{
    // The rows cover growing, shrinking, an offset exactly at the end, one beyond the end, and
    // moves larger than 64 KiB.
    struct Case {
        size_t size;
        int64_t offset;
        int64_t delta;
        bool zeroFill;
    } cases[] = {
        {100, 10, 5, false}, {100, 10, -5, false}, {100, 10, 5, true}, {100, 100, 3, true},
        {200000, 70000, -65537, false}, {200000, 3, 140000, true}, {10, 20, 5, false},
    };
    TempDir d;
    ASSERT_TRUE(d.ok());
    for (const Case& c : cases) {
        std::string before;
        // The pattern repeats after 23 bytes and no delta here is a multiple of 23, so data left
        // unmoved does not look right by chance.
        for (size_t i = 0; i < c.size; ++i)
            before.push_back(char('a' + i % 23));
        XMemFile m(before.data(), before.size(), nullptr);
        ASSERT_TRUE(m.ShiftContents(c.offset, c.delta, c.zeroFill));
        ASSERT_TRUE(WriteBytes(d / "f", before));
        XFile f;
        ASSERT_TRUE(f.OpenUpdate(d.W("f").p));
        ASSERT_TRUE(f.ShiftContents(c.offset, c.delta, c.zeroFill));
        ASSERT_TRUE(f.Commit());
        f.Close();
        EXPECT_EQ(Data(m), ReadBytes(d / "f")) << c.size << " " << c.offset << " " << c.delta;
    }
    XMemFile m("abc", 3, nullptr);
    // Moving the data at offset 1 back by 2 would put it before the start, so the call is refused.
    EXPECT_FALSE(m.ShiftContents(1, -2, false));
    EXPECT_EQ(Data(m), "abc");
    EXPECT_TRUE(m.ShiftContents(1, 0, false));
}

TEST(MemFile, LoadAndSave)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    // Starts with contents so that loading a missing file has to clear them as well as succeed.
    XMemFile m("stale", 5, nullptr);
    EXPECT_TRUE(m.LoadFromFile(d.W("missing").p));
    EXPECT_EQ(m.dataLength, 0u);

    ASSERT_TRUE(WriteBytes(d / "f", "file bytes"));
    EXPECT_TRUE(m.LoadFromFile(d.W("f").p));
    EXPECT_EQ(Data(m), "file bytes");
    EXPECT_EQ(m.position, 0u);
    EXPECT_TRUE(m.LoadWholeFile(d.W("f").p));
    EXPECT_EQ(Data(m), "file bytes");
    EXPECT_TRUE(m.LoadWholeFile(d.W("missing").p));
    EXPECT_EQ(m.dataLength, 0u);
    // A file that cannot be reached (here a link loop) is no missing file.
    ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
    EXPECT_FALSE(m.LoadFromFile(d.W("loop").p));
    EXPECT_FALSE(m.LoadWholeFile(d.W("loop").p));

    // Moves the descriptor to offset 4 first, so a load that used the descriptor's own offset
    // would give " bytes" only.
    int fd = open((d / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    lseek(fd, 4, SEEK_SET);
    EXPECT_TRUE(m.LoadFromHandle(fd));  // always from offset 0
    EXPECT_EQ(Data(m), "file bytes");
    close(fd);
    EXPECT_FALSE(m.LoadFromHandle(-1));

    ASSERT_TRUE(WriteBytes(d / "empty", ""));
    EXPECT_TRUE(m.LoadFromFile(d.W("empty").p));
    EXPECT_EQ(m.dataLength, 0u);

    XMemFile out("saved", 5, nullptr);
    EXPECT_TRUE(out.SaveToFile(d.W("out").p));
    EXPECT_EQ(ReadBytes(d / "out"), "saved");
    // Opened for appending, so the saved bytes land after those already there. The test closes the
    // descriptor itself after the save.
    int wfd = open((d / "out").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(wfd, 0);
    EXPECT_TRUE(out.SaveToHandle(wfd));
    close(wfd);
    EXPECT_EQ(ReadBytes(d / "out"), "savedsaved");
    EXPECT_FALSE(out.SaveToHandle(-1));
    EXPECT_FALSE(out.SaveToFile(d.W("no/folder/x").p));
}
