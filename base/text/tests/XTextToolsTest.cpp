/*
 * Checks the text helpers against tables of inputs and expected results, and the XOR scrambler
 * against bytes in memory and files on disk. The table rows are independent, but the scrambler
 * tests run in sequence: the second pass has to undo what the first left behind.
 */
#include "base/text/XTextTools.h"

#include "platform/tests/TestDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a std::wstring from pointer and length, so EXPECT_EQ compares characters and not
// addresses.
std::wstring W(const XStr& s) { return std::wstring(s.p, static_cast<size_t>(s.Length())); }

}  // namespace

TEST(XTextTools, ConvertTagValueText) {
    struct {
        const wchar_t* field;
        const wchar_t* in;
        // 0 turns "; " into a carriage return for artist and {CR}{LF} into real characters for
        // comment; 1 goes the other way. Field names match in either case.
        int direction;
        // Needed only for direction 1 here: without it a comment keeps its raw line break, while
        // the direction 0 row decodes the marks even with false.
        bool escape;
        const wchar_t* out;
    } cases[] = {
        {L"artist", L"a; b; c", 0, false, L"a\rb\rc"},
        {L"ARTIST", L"a\rb", 1, false, L"a; b"},
        {L"genre", L"a;b", 0, false, L"a;b"},
        {L"comment", L"x{CR}{LF}y", 0, false, L"x\r\ny"},
        {L"Comment", L"x\r\ny", 1, true, L"x{CR}{LF}y"},
        {L"comment", L"x\ry", 1, false, L"x\ry"},
        {L"lyrics", L"a; b", 0, false, L"a; b"},  // free text keeps "; "
        {L"Album", L"a\rb", 1, false, L"a\rb"},
        {L"title", L"", 0, false, L""},
    };
    for (const auto& c : cases) {
        XStr v(c.in);
        ConvertTagValueText(c.field, v, c.direction, c.escape);
        EXPECT_EQ(W(v), c.out) << c.field << " " << c.direction;
    }
}

// The ends lose spaces, including converted ones, but keep tabs.
TEST(XTextTools, NormalizeSpaces) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\u00A0Song\u00A0", L"Song"},
        {L"a\u2002b\u200Ac\u202Fd\u205Fe\u3000f", L"a b c d e f"},
        {L"\tkeep\t", L"\tkeep\t"},
        {L"\u2001x", L"\u2001x"},  // em quad is not among them
        {L"  \u3000 ", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        XStr v(c.in);
        NormalizeSpaces(v);
        EXPECT_EQ(W(v), c.out);
    }
}

// A capital run splits before its last letter when a lowercase one follows. An existing space does
// not suppress the inserted one, hence two in "Hello  World".
TEST(XTextTools, SeparateWords) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"trackName2Live", L"track Name 2 Live"},
        {L"HTMLParser", L"HTML Parser"},
        {L"Hello World", L"Hello  World"},
        {L"Track12 x", L"Track 12  x"},
        {L"abc", L"abc"},
        {L"A", L"A"},
        {L"", L""},
        {L"aB", L"a B"},
        {L"1a", L"1 a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(W(SeparateWords(XStr(c.in))), c.out) << c.in;
}

TEST(XTextTools, XorScramblerRepeatsKeyAndRoundTrips) {
    XXorScrambler s;
    s.SetKey("\x01\x02\x80");  // Windows-1252 0x80 is U+20AC: its low byte is 0xAC
    // Zero bytes XORed with the key show the key itself; seven bytes end one byte into its third
    // repeat.
    unsigned char data[7] = {0, 0, 0, 0, 0, 0, 0};
    s.Apply(data, 7);
    const unsigned char expected[7] = {1, 2, 0xAC, 1, 2, 0xAC, 1};
    EXPECT_EQ(memcmp(data, expected, 7), 0);
    // Each call must restart at the first key byte: carrying on from the second would give 1 ^ 2 =
    // 3 in data[0].
    s.Apply(data, 7);
    for (unsigned char b : data)
        EXPECT_EQ(b, 0);

    XXorScrambler empty;
    unsigned char one = 0x5A;
    empty.Apply(&one, 1);
    EXPECT_EQ(one, 0x5A);
}

TEST(XTextTools, HomeRelativePaths) {
    setenv("HOME", "/home/me", 1);
    // The prefix must end at a path separator, so /home/meg is not inside /home/me.
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } toRelative[] = {
        {L"/home/me/Music/a.mp3", L"Music/a.mp3"},
        {L"/home/me", L"~"},
        {L"/home/meg/x", L"/home/meg/x"},
        {L"/other/x", L"/other/x"},
    };
    for (const auto& c : toRelative)
        EXPECT_EQ(W(HomeRelativePath(XStr(c.in))), c.out) << c.in;

    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } fromRelative[] = {
        {L"Music/a.mp3", L"/home/me/Music/a.mp3"},
        {L"~/x", L"/home/me/x"},
        {L"~", L"/home/me"},
        {L"/abs/x", L"/abs/x"},
        {L"", L"/home/me/"},
    };
    for (const auto& c : fromRelative)
        EXPECT_EQ(W(PathFromHomeRelative(XStr(c.in))), c.out) << c.in;
}

TEST(XTextTools, ScrambleAndLoadFiles) {
    TestDir dir;
    const std::string plain = "secret settings";
    const std::string path = dir.Write("data.bin", plain);
    const XStr wpath = XStr::FromUTF8(path.c_str());
    XXorScrambler s;
    s.SetKey("key");
    ASSERT_TRUE(s.ScrambleFile(wpath.p));
    const std::string scrambled = ReadAll(path);
    ASSERT_EQ(scrambled.size(), plain.size());
    EXPECT_NE(scrambled, plain);
    EXPECT_EQ(scrambled[0], static_cast<char>('s' ^ 'k'));

    XMem mem;
    // The file is still scrambled on disk; true makes the load undo it in memory.
    ASSERT_TRUE(s.LoadFile(wpath.p, mem, true));
    EXPECT_EQ(mem.dataLength, plain.size());
    // Two zero bytes follow the data without counting in dataLength: 15 bytes need a size of at
    // least 17.
    ASSERT_GE(mem.size, plain.size() + 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.ptr), plain.size()), plain);
    EXPECT_EQ(mem.ptr[plain.size()], 0);
    EXPECT_EQ(mem.ptr[plain.size() + 1], 0);

    const XStr empty = XStr::FromUTF8(dir.Write("empty", "").c_str());
    EXPECT_FALSE(s.ScrambleFile(empty.p));
    const XStr missing = XStr::FromUTF8((dir / "missing").c_str());
    EXPECT_FALSE(s.ScrambleFile(missing.p));
    EXPECT_FALSE(s.LoadFile(missing.p, mem, false));
    // POSIX lets a folder be opened for reading, so a successful open alone does not prove a
    // loadable file.
    const XStr folder = XStr::FromUTF8(dir.path().c_str());
    EXPECT_FALSE(s.ScrambleFile(folder.p));
    EXPECT_FALSE(s.LoadFile(folder.p, mem, false));
}
