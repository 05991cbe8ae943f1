/*
 * Tests the string class from its storage up: buffer growth and sharing, conversions between
 * encodings, editing, searching, comparison and command-line quoting. Positions are 1-based and 0
 * means not found, while NumChars includes the terminator, so an empty string has a count of 1.
 * Expected conversion results come from hand-written tables or from iconv, which serves as an
 * independent reference. The helper W turns a string into a std::wstring by its stored length, so
 * the checks compare contents and length together.
 */
#include "base/text/XStr.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Reference conversions through glibc's iconv.
std::string IconvConvert(const char* to, const char* from, const std::string& in, bool* ok)
{
    // iconv_open takes the target encoding first, then the source.
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        *ok = false;
        return std::string();
    }
    // Four output bytes per input byte are enough for the widest case used here, one byte becoming
    // one UTF-32 unit.
    std::string out(in.size() * 4 + 16, '\0');
    // iconv wants a non-const pointer, although it does not change the input.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    *ok = r != (size_t)-1;
    // After the call ol holds the bytes left unused, so this keeps just what was written.
    out.resize(out.size() - ol);
    return out;
}

// Needs NumChars to be at least 1, which holds for empty strings too; a 0 would wrap round to a
// huge length.
std::wstring W(const XStr& s)
{
    return std::wstring(s.p, s.NumChars - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage and the shared empty string

TEST(XStrStorage, DefaultIsSharedEmpty)
{
    XStr s;
    EXPECT_EQ(s.p, XStr::SharedEmpty());
    EXPECT_EQ(s.NumChars, 1);
    // A size of 0 goes with the shared empty text: the string has no buffer of its own yet. Null
    // and empty input end up in the same state.
    EXPECT_EQ(s.BufferSize, 0);
    EXPECT_EQ(s.UserData, 0u);
    XStr n(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(n.p, XStr::SharedEmpty());
    XStr e(L"");
    EXPECT_EQ(e.p, XStr::SharedEmpty());
}

TEST(XStrStorage, EmptiedStringKeepsBuffer)
{
    XStr s(L"hello");
    int cap = s.BufferSize;
    wchar_t* buf = s.p;
    // Emptying a string that has a buffer writes a terminator into it and keeps it for later text.
    // So an empty string does not always point to the shared text; FreeBuffers below brings that
    // state back.
    s.Empty();
    EXPECT_EQ(s.NumChars, 1);
    EXPECT_EQ(s.p, buf);
    EXPECT_EQ(s.BufferSize, cap);
    EXPECT_EQ(s.p[0], 0);
    s = L"ab";
    EXPECT_EQ(s.p, buf);  // fits: reused
    s = L"";
    EXPECT_EQ(s.NumChars, 1);
    EXPECT_EQ(s.p, buf);
    s.FreeBuffers();
    EXPECT_EQ(s.p, XStr::SharedEmpty());
    EXPECT_EQ(s.BufferSize, 0);
}

TEST(XStrStorage, GrowthRules)
{
    // Each kind of edit reserves a different amount of slack, and these sizes pin it down. All
    // sizes are in units and include the terminator.
    XStr s(L"abcd");  // assignment: exactly the needed units
    EXPECT_EQ(s.BufferSize, 5);
    s += L"ef";  // needed 7, + 25
    EXPECT_EQ(s.BufferSize, 32);
    XStr a(L"abcd");
    // 4 + 8 + 1 gives the 13 needed; 13 / 3 rounds down to 4, hence 17.
    a.Append(L"efghijkl");  // needed 13, + 13 / 3
    EXPECT_EQ(a.BufferSize, 17);
    XStr i(L"abcd");
    i.InsertChar(1, L'x');  // needed 6, + 32
    EXPECT_EQ(i.BufferSize, 38);
    XStr l(L"ab");
    l.SetLength(10, true, L'.');
    EXPECT_EQ(l.BufferSize, 11);
    EXPECT_EQ(W(l), L"ab........");
    XStr g(L"ab");
    // The second argument is slack on top of the 10 units asked for, and the text survives the
    // move to the larger buffer.
    g.Grow(10, 5);
    EXPECT_EQ(g.BufferSize, 15);
    EXPECT_EQ(W(g), L"ab");
    XStr b;
    // Asking for 0 still gives one unit, enough for a terminator, so the string leaves the shared
    // text.
    b.AllocBuffer(0);
    EXPECT_EQ(b.BufferSize, 1);
    EXPECT_NE(b.p, XStr::SharedEmpty());
    // Buffers never shrink on smaller assignments.
    XStr big(L"0123456789");
    big = L"x";
    EXPECT_EQ(big.BufferSize, 11);
}

TEST(XStrStorage, UserDataAndCopies)
{
    XStr a(L"text");
    a.UserData = 42;
    XStr b(a);
    EXPECT_EQ(b.UserData, 42u);
    // A copy has its own buffer, so changing one string does not touch the other.
    EXPECT_NE(b.p, a.p);
    XStr c;
    c = a;
    EXPECT_EQ(c.UserData, 42u);
    // Assigning raw wide or narrow text changes the text but leaves the user value alone.
    // Assigning a std::string sets it to 0, as seen below.
    c = L"raw";
    EXPECT_EQ(c.UserData, 42u);
    c = "narrow";
    EXPECT_EQ(c.UserData, 42u);
    c = std::string("utf8");
    EXPECT_EQ(c.UserData, 0u);

    // Fills the conversion cache first, so that the checks after the move can tell whether it went
    // along.
    a.UTF8();
    XStr m(std::move(a));
    EXPECT_EQ(m.UserData, 42u);
    EXPECT_EQ(W(m), L"text");
    // Reading a after the move is intended: the class leaves it as a valid empty string with a
    // user value of 0.
    EXPECT_EQ(a.p, XStr::SharedEmpty());
    EXPECT_EQ(a.UserData, 0u);
    EXPECT_NE(a.AnsiC.m_ptr, nullptr);  // the moved-from string keeps its own cache
    EXPECT_EQ(m.AnsiC.m_ptr, nullptr);
    XStr d(L"zz");
    d = std::move(m);
    EXPECT_EQ(W(d), L"text");
    EXPECT_EQ(d.UserData, 42u);
    EXPECT_EQ(m.NumChars, 1);
}

TEST(XStrStorage, SelfReferencingEdits)
{
    XStr s(L"abc");
    // The source is the string's own buffer, which may be replaced while it grows, so the text
    // must be copied before the old buffer goes away.
    s += s.p;
    EXPECT_EQ(W(s), L"abcabc");
    s.Append(s.p + 3);
    EXPECT_EQ(W(s), L"abcabcabc");
    // Inserts before the second character: "a", then the old nine characters, then the remaining
    // "bcabcabc".
    s.Insert(2, s.p);
    EXPECT_EQ(W(s), L"aabcabcabcbcabcabc");
    XStr t(L"hello world");
    // A count of 0 means up to the terminator. Source and target overlap, because "world" moves to
    // the front of the same buffer.
    t.Assign(t.p + 6, 0);
    EXPECT_EQ(W(t), L"world");
    const auto& same = t;
    t = same;
    EXPECT_EQ(W(t), L"world");
}

TEST(XStrStorage, AssignWithCount)
{
    XStr s;
    s.Assign(L"abcdef", 4);  // n counts the terminator: a 3-unit prefix
    EXPECT_EQ(W(s), L"abc");
    // A count of 1 leaves room for the terminator alone, so the result is empty.
    s.Assign(L"abcdef", 1);
    EXPECT_EQ(s.NumChars, 1);
    // With a null source the count is ignored.
    s.Assign(nullptr, 5);
    EXPECT_EQ(s.NumChars, 1);
    XStr cat(L"foo", L"bar");
    EXPECT_EQ(W(cat), L"foobar");
}

// ---------------------------------------------------------------------------
// Conversions

TEST(XStrConvert, Utf8Decoding)
{
    struct Case {
        std::string bytes;
        std::wstring want;
    };
    // Decoding keeps the valid text before the first bad sequence and drops the rest, including
    // good bytes after it. Nothing is replaced or skipped.
    const Case cases[] = {
        {"\x41\xC3\xA9\x42", L"A\u00E9B"},
        {"\x41\xC3\x42", L"A"},                    // bad continuation: the text ends there
        {"\xC0\x80", L""},                          // overlong NUL
        {"x\xC1\xBF", L"x"},                        // overlong two-byte
        {"x\xE0\x80\x80y", L"x"},                   // overlong three-byte
        {"x\xE0\x9F\xBFy", L"x"},                   // overlong three-byte (U+07FF)
        {"x\xF0\x8F\xBF\xBFy", L"x"},               // overlong four-byte
        {"x\xED\xA0\x80y", L"x"},                   // encoded surrogate
        {"x\xF4\x90\x80\x80y", L"x"},               // beyond U+10FFFF
        {"x\xF8\x88\x80\x80\x80y", L"x"},           // five-byte form
        {"x\xFC\x84\x80\x80\x80\x80y", L"x"},       // six-byte form
        {"x\xFE", L"x"},
        {"x\xFF", L"x"},
        {"x\x80y", L"x"},                           // stray continuation
        {"x\xE2\x82", L"x"},                        // truncated at the end
        {"x\xF0\x9F\x8E", L"x"},
        {"\xE2\x82\xAC\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF", L"\u20AC\U0001F3B5\U0010FFFF"},
        {"\xEF\xBF\xBF\xEE\x80\x80", L"\uFFFF\uE000"},
        {std::string("ab\0cd", 5), L"ab"},          // NUL ends the text
    };
    // The same bytes go through each way in, terminated or with a size, and must give the same
    // text. With a null target Utf8ToWideN just counts, terminator included, hence the + 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(W(XStr(c.bytes.c_str(), true)), c.want);
        EXPECT_EQ(W(XStr(c.bytes.data(), c.bytes.size())), c.want);
        EXPECT_EQ(W(XStr::FromUTF8Bytes(c.bytes.data(), c.bytes.size())), c.want);
        EXPECT_EQ(Utf8ToWideN(c.bytes.data(), c.bytes.size(), nullptr), c.want.size() + 1);
    }
}

TEST(XStrConvert, Utf8LongTextsAcrossTheFastPath)
{
    // ASCII runs long enough for the block path, with the stop or the
    // multi-byte sequence at every offset within a block.
    for (size_t prefix = 0; prefix < 40; ++prefix) {
        // The 20 letters that follow matter as well: decoding must pick up again after a
        // multi-byte sequence, but stay stopped after a bad byte or a NUL.
        std::string ascii(prefix, 'a');
        std::string withMulti = ascii + "\xC3\xA9" + std::string(20, 'b');
        std::wstring want = std::wstring(prefix, L'a') + L"\u00E9" + std::wstring(20, L'b');
        EXPECT_EQ(W(XStr(withMulti.c_str(), true)), want) << prefix;
        std::string withBad = ascii + "\xFF" + std::string(20, 'b');
        EXPECT_EQ(W(XStr(withBad.c_str(), true)), std::wstring(prefix, L'a')) << prefix;
        std::string withNul = ascii + std::string(1, '\0') + std::string(20, 'b');
        EXPECT_EQ(W(XStr(withNul.data(), withNul.size())), std::wstring(prefix, L'a')) << prefix;

        // And back to UTF-8, including a unit beyond ASCII and an inner NUL.
        EXPECT_EQ(std::string(XStr(want.c_str()).UTF8()), withMulti) << prefix;
        std::wstring wideNul = std::wstring(prefix, L'a') + L'\0' + std::wstring(20, L'b');
        XStr inner;
        // The explicit count copies the inner NUL and the text after it into the string. The
        // std::string built below ends at the first NUL, so the check covers the part before it.
        inner.Assign(wideNul.c_str(), static_cast<int>(wideNul.size() + 1));
        EXPECT_EQ(std::string(inner.UTF8()), ascii) << prefix;
        // The low bits of this unit look like "A" (0x41), and as a signed value it is negative. A
        // test for ASCII that checked just the low bits, or just "below 0x80", would let it
        // through; it must come out as U+FFFD.
        std::wstring wideHigh = std::wstring(prefix, L'a') + static_cast<wchar_t>(0x80000041u) + L"b";
        EXPECT_EQ(std::string(XStr(wideHigh.c_str()).UTF8()), ascii + "\xEF\xBF\xBD" + "b") << prefix;
    }
}

TEST(XStrConvert, Utf8RoundTripOfEveryScalarValueAgainstIconv)
{
    // Every plane, in blocks of 4096 scalar values.
    for (uint32_t base = 0; base < 0x110000; base += 0x1000) {
        std::wstring text;
        std::string utf32;
        for (uint32_t c = base; c < base + 0x1000; ++c) {
            // A zero would end the text early, and surrogates are not scalar values, so iconv
            // would reject them.
            if (c == 0 || (c >= 0xD800 && c <= 0xDFFF))
                continue;
            text.push_back(static_cast<wchar_t>(c));
            // Copies the value's bytes as they lie in memory, which matches UTF-32LE on a
            // little-endian machine.
            utf32.append(reinterpret_cast<const char*>(&c), 4);
        }
        if (text.empty())
            continue;
        bool ok = false;
        std::string ref = IconvConvert("UTF-8", "UTF-32LE", utf32, &ok);
        ASSERT_TRUE(ok) << std::hex << base;
        XStr s(text.c_str());
        ASSERT_EQ(std::string(s.UTF8()), ref) << std::hex << base;
        // With no target the function returns the size needed, counting the terminator.
        ASSERT_EQ(WideToUtf8(text.c_str(), nullptr), ref.size() + 1);
        XStr back(ref.c_str(), true);
        ASSERT_EQ(W(back), text) << std::hex << base;
    }
}

TEST(XStrConvert, Utf8RandomBytesStopWhereIconvStops)
{
    // Random byte strings, biased towards lead and continuation bytes: our
    // decoding must equal iconv's decoding of the valid prefix it accepts.
    std::mt19937 rng(1234);
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    ASSERT_NE(cd, (iconv_t)-1);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        size_t n = 1 + rng() % 12;
        for (size_t i = 0; i < n; ++i) {
            // Of the eight outcomes two give ASCII, three a continuation byte and three a byte
            // from 0xC0 up. The ASCII part starts at 0x20, so no NUL appears and c_str() hands
            // over the whole string.
            unsigned r = rng() % 8;
            unsigned b = r < 2 ? 0x20 + rng() % 0x5F            // ASCII
                         : r < 5 ? 0x80 + rng() % 0x40          // continuation
                                 : 0xC0 + rng() % 0x40;         // lead bytes, valid or not
            bytes.push_back(static_cast<char>(b));
        }
        std::string out(bytes.size() * 4 + 4, '\0');
        char* ip = bytes.data();
        size_t il = bytes.size();
        char* op = out.data();
        size_t ol = out.size();
        // One descriptor serves all the rounds, so this resets its state before the next string.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        iconv(cd, &ip, &il, &op, &ol);  // stops at the first bad or truncated sequence
        out.resize(out.size() - ol);
        std::wstring want;
        for (size_t k = 0; k + 4 <= out.size(); k += 4) {
            uint32_t c;
            // Copying the four bytes avoids reading the char buffer through a pointer of another
            // type.
            memcpy(&c, out.data() + k, 4);
            want.push_back(static_cast<wchar_t>(c));
        }
        ASSERT_EQ(W(XStr(bytes.c_str(), true)), want) << testing::PrintToString(bytes);
    }
    iconv_close(cd);
}

TEST(XStrConvert, Utf8OutputNeverHoldsNonScalars)
{
    // The bad units are both ends of the surrogate range, the first value past U+10FFFF, the
    // largest positive 32-bit value and one that is negative when signed.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                           static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0x7FFFFFFF),
                           static_cast<wchar_t>(0x80000000u), L'z', 0};
    XStr s(bad);
    EXPECT_STREQ(s.UTF8(), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
    // Seven units and the terminator make NumChars 8, so the cache size is 12 + 6 * 8 = 60 bytes.
    // It depends on the length of the text, not on what the units encode to.
    EXPECT_EQ(s.AnsiC.m_size, 12u + 6u * s.NumChars);
}

TEST(XStrConvert, EveryWindows1252CodeAgainstIconv)
{
    // Starts at 1, because a 0 byte would be the terminator.
    for (int b = 1; b < 256; ++b) {
        char in[2] = {static_cast<char>(b), 0};
        XStr s(in, false);
        ASSERT_EQ(s.NumChars, 2) << b;
        bool ok = false;
        std::string ref = IconvConvert("UTF-32LE", "CP1252", std::string(1, in[0]), &ok);
        // The five codes are listed as well, so the test does not depend on whether iconv rejects
        // them. They skip the way back, since an underscore encodes to 0x5F and not to the
        // original byte.
        if (!ok || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
            // The five codes the code page leaves undefined.
            EXPECT_EQ(s.p[0], L'_') << b;
            continue;
        }
        ASSERT_EQ(ref.size(), 4u);
        uint32_t want;
        memcpy(&want, ref.data(), 4);
        EXPECT_EQ(static_cast<uint32_t>(s.p[0]), want) << b;
        // And back: every defined code encodes to its own byte.
        EXPECT_EQ(static_cast<unsigned char>(s.Ansi()[0]), b) << b;
    }
    EXPECT_EQ(W(XStr::FromAnsi("\x80\x81")), L"\u20AC_");
    EXPECT_STREQ(XStr(L"\u20AC\u0100\u00FF").Ansi(), "\x80_\xFF");
    char buf[8];
    // The result is written to the caller's buffer, and the returned pointer reads the same text.
    // U+0178 shows that a character above 0xFF can still have a one-byte code, here 0x9F.
    EXPECT_STREQ(XStr(L"a\u0178").CopyToAnsi(buf), "a\x9F");
    EXPECT_STREQ(buf, "a\x9F");
}

TEST(XStrConvert, AsciiAndAnsiBytes)
{
    // As ASCII, the byte 0xE9 has no meaning and becomes an underscore; the Ansi functions decode
    // the same byte as U+00E9.
    EXPECT_EQ(W(XStr::FromASCII("a\xE9z")), L"a_z");
    EXPECT_EQ(W(XStr::FromASCIIBytes("ab\0cd", 5)), L"ab");
    // The size of 2 leaves out the "x".
    EXPECT_EQ(W(XStr::FromAnsiBytes("\xE9\xE8x", 2)), L"\u00E9\u00E8");
    XMem m;
    m.Set("caf\xC3\xA9", 5);
    // The same five bytes give four characters as UTF-8 and five as Windows-1252, where C3 and A9
    // are separate letters.
    EXPECT_EQ(W(XStr::FromUTF8Bytes(m)), L"caf\u00E9");
    EXPECT_EQ(W(XStr::FromAnsiBytes(m)), L"caf\u00C3\u00A9");
    EXPECT_EQ(W(XStr::FromUTF8Bytes(XMem())), L"");
    EXPECT_EQ(XStr(static_cast<const char*>(nullptr), true).NumChars, 1);
    XStr n(L"x");
    n = static_cast<const char*>(nullptr);
    EXPECT_EQ(n.NumChars, 1);
}

TEST(XStrConvert, SixteenBitWithSurrogatePairs)
{
    XStr s(L"a\u00E9\U0001F3B5\U0010FFFFz");
    size_t units = 0;
    const unsigned short* u = s.UCS2(&units);
    const unsigned short want[] = {'a', 0xE9, 0xD83C, 0xDFB5, 0xDBFF, 0xDFFF, 'z', 0};
    // Five characters give seven units, because the two beyond U+FFFF need a pair each. For
    // U+1F3B5, subtracting 0x10000 leaves 0xF3B5; its upper bits give 0xD800 + 0x3C and its lower
    // ten bits 0xDC00 + 0x3B5. The reported count excludes the terminator, which the loop below
    // checks as the eighth unit.
    ASSERT_EQ(units, 7u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(u[i], want[i]) << i;
    // The way back joins each pair into one wide unit again.
    EXPECT_EQ(W(XStr(want)), W(s));
    // Lone surrogates are kept as single units rather than dropped.
    const unsigned short lone[] = {0xD800, 'x', 0xDC00, 0};
    XStr l(lone);
    EXPECT_EQ(l.NumChars, 4);
    EXPECT_EQ(static_cast<uint32_t>(l.p[0]), 0xD800u);
    EXPECT_EQ(static_cast<uint32_t>(l.p[2]), 0xDC00u);
}

TEST(XStrConvert, CacheReusedWhileSizeUnchanged)
{
    XStr s(L"abc");
    const char* first = s.UTF8();
    // The same pointer shows that an unchanged string keeps its converted text in the same place.
    EXPECT_EQ(s.UTF8(), first);
    EXPECT_STREQ(s.Ansi(), "abc");
    // Exactly three units and the terminator: CopyTo is not told the size of the target, so the
    // caller must provide enough room.
    wchar_t out[4];
    s.CopyTo(out);
    EXPECT_EQ(std::wstring(out), L"abc");
}

TEST(XStrConvert, StdStringAndFileURLBridges)
{
    XStr s(std::string("caf\xC3\xA9"));
    EXPECT_EQ(W(s), L"caf\u00E9");
    XURL url = NSURLFromXStr(XStr(L"/Music/A b/caf\u00E9 #1%.mp3"));
    // Both "#" and "%" must be escaped, or the path could not be read back: a "#" would start a
    // fragment and a "%" an escape. U+00E9 is escaped byte by byte as UTF-8.
    EXPECT_EQ(url.spec, "file:///Music/A%20b/caf%C3%A9%20%231%25.mp3");
    EXPECT_EQ(W(XStr(url)), L"/Music/A b/caf\u00E9 #1%.mp3");
    XStr t;
    t.UserData = 7;
    // Replaces the user value with 0, and the slash at the end of the directory is not kept.
    t = XURL{"file:///tmp/dir/"};
    EXPECT_EQ(W(t), L"/tmp/dir");
    EXPECT_EQ(t.UserData, 0u);
    // A URL that is not a file URL has no path to offer and gives an empty string, as does an
    // empty URL.
    EXPECT_EQ(XStr(XURL{"http://host/x"}).NumChars, 1);
    EXPECT_EQ(XStr(XURL{}).NumChars, 1);
    // A '%' before bytes that are not hex digits (here UTF-8 of e-acute) stays as it is.
    EXPECT_EQ(XURL{"file:///a%\xC3\xA9"}.path(), "/a%\xC3\xA9");
    XURL rel = NSURLFromXStr(XStr(L"rel"));
    // A relative path is made absolute. The full result depends on the directory the test runs in,
    // so just the start and the end are checked.
    EXPECT_EQ(rel.spec.rfind("file:///", 0), 0u);
    EXPECT_TRUE(XStr(rel).EndsWith(L"/rel"));
}

// ---------------------------------------------------------------------------
// Editing

TEST(XStrEdit, DeleteInsertAndSentinel)
{
    XStr s(L"abcdef");
    // Removes positions 3 to 100, both included, with the upper one cut back to the end of the
    // text.
    s.Delete(3, 100);
    EXPECT_EQ(W(s), L"ab");
    XStr e;
    // Nothing to delete returns 0, and the string must still point to the shared text, which must
    // not be written to.
    EXPECT_EQ(e.DeleteChar(XStr::kEnd), 0);
    EXPECT_EQ(e.p, XStr::SharedEmpty());
    XStr t(L"abc");
    // Returns the character it removed. After this call and the next just "b" is left, so position
    // 2 is past the end and returns 0.
    EXPECT_EQ(t.DeleteChar(XStr::kEnd), L'c');
    EXPECT_EQ(t.DeleteChar(1), L'a');
    EXPECT_EQ(t.DeleteChar(2), 0);
    EXPECT_EQ(t.DeleteChar(0), 0);
    EXPECT_EQ(W(t), L"b");
    // With "b" as the start this gives "bz", then "abz". Position 0 is ignored, and so is 5,
    // because the last valid position is one past the text, here 4.
    t.InsertChar(XStr::kEnd, L'z');
    t.InsertChar(1, L'a');
    t.InsertChar(0, L'!');
    t.InsertChar(5, L'!');
    EXPECT_EQ(W(t), L"abz");
    // Position 4 is just behind "abz" and appends. After the hyphen the text has seven characters,
    // so 8 would still be valid but 9 is ignored.
    t.Insert(4, L"END");
    t.Insert(2, L"-");
    t.Insert(0, L"no");
    t.Insert(9, L"no");
    EXPECT_EQ(W(t), L"a-bzEND");
    XStr empty;
    empty.InsertChar(XStr::kEnd, L'q');
    EXPECT_EQ(W(empty), L"q");
}

TEST(XStrEdit, RangeOperations)
{
    struct Case {
        const wchar_t* op;
        int a, b;
        const wchar_t* want;
    };
    // Delete takes a first and a last position, Remove a position and a count: Delete 2, 3 and
    // Remove 2, 2 both give "adef". Reversed ranges and positions below 1 change nothing, whereas
    // a range that starts inside the text and runs past its end is cut. SetLength without padding
    // can shorten a text but does not lengthen it.
    const Case cases[] = {
        {L"Delete", 2, 3, L"adef"},  {L"Delete", 0, 3, L"abcdef"}, {L"Delete", 7, 9, L"abcdef"},
        {L"Delete", 4, 3, L"abcdef"}, {L"DeleteLeft", 2, 0, L"cdef"}, {L"DeleteLeft", 0, 0, L"abcdef"},
        {L"DeleteLeft", 99, 0, L""}, {L"DeleteRight", 2, 0, L"abcd"}, {L"DeleteRight", 6, 0, L""},
        {L"DeleteRight", -1, 0, L"abcdef"}, {L"Remove", 2, 2, L"adef"}, {L"Remove", 5, 10, L"abcd"},
        {L"Remove", 0, 2, L"abcdef"}, {L"Remove", 7, 1, L"abcdef"}, {L"SetLength", 3, 0, L"abc"},
        {L"SetLength", 9, 0, L"abcdef"}, {L"SetLength", -1, 0, L"abcdef"}, {L"SetLengthPad", 8, 0, L"abcdef**"},
        {L"SetLengthPad", 2, 0, L"ab"},
        // Positions at the top of the int range must not overflow into the text.
        {L"Delete", 1, INT32_MAX, L""}, {L"Delete", INT32_MAX, INT32_MAX, L"abcdef"},
        {L"DeleteLeft", INT32_MAX, 0, L""}, {L"DeleteRight", INT32_MAX, 0, L""},
        {L"Remove", 2, INT32_MAX, L"a"}, {L"Remove", INT32_MAX, 1, L"abcdef"},
        {L"Remove", 2, -3, L"abcdef"}, {L"SetLength", INT32_MAX, 0, L"abcdef"},
    };
    for (const Case& c : cases) {
        XStr s(L"abcdef");
        std::wstring op = c.op;
        if (op == L"Delete")
            s.Delete(c.a, c.b);
        else if (op == L"DeleteLeft")
            s.DeleteLeft(c.a);
        else if (op == L"DeleteRight")
            s.DeleteRight(c.a);
        else if (op == L"Remove")
            s.Remove(c.a, c.b);
        else if (op == L"SetLength")
            s.SetLength(c.a);
        else
            s.SetLength(c.a, true, L'*');
        EXPECT_EQ(W(s), c.want) << testing::PrintToString(op) << " " << c.a << "," << c.b;
        // The terminator has to sit at the new end after each operation, also when nothing was
        // changed.
        EXPECT_EQ(s.p[s.NumChars - 1], 0);
    }
}

TEST(XStrEdit, TrimAndEnsureEndsWith)
{
    XStr s(L"  a b  ");
    s.TrimLeft();
    EXPECT_EQ(W(s), L"a b  ");
    s.TrimRight();
    EXPECT_EQ(W(s), L"a b");
    XStr t(L"\ta\t ");
    // Removes the final space and stops at the tab before it.
    t.TrimRight();
    t.TrimLeft();
    EXPECT_EQ(W(t), L"\ta\t");  // only U+0020
    XStr p(L"dir///");
    p.TrimRight(L'/');
    EXPECT_EQ(W(p), L"dir");
    p.EnsureEndsWith(L'/');
    // The second call finds the slash in place and adds nothing.
    p.EnsureEndsWith(L'/');
    EXPECT_EQ(W(p), L"dir/");
    XStr e;
    e.EnsureEndsWith(L'/');
    EXPECT_EQ(W(e), L"/");
    XStr spaces(L"   ");
    spaces.TrimLeft();
    EXPECT_EQ(spaces.NumChars, 1);
}

TEST(XStrEdit, Replace)
{
    struct Case {
        const wchar_t *text, *what, *with;
        bool noCase;
        const wchar_t* want;
    };
    // The search goes on behind the inserted text, which is not scanned again: "xxxx" becomes "xx"
    // and does not shrink further to "x". An empty search text changes nothing.
    const Case cases[] = {
        {L"aXa", L"a", L"aa", false, L"aaXaa"},  // continues after each replacement
        {L"abcabc", L"bc", L"", false, L"aa"},
        {L"abc", L"", L"x", false, L"abc"},
        {L"aBcAbC", L"bc", L"-", true, L"a-A-"},
        {L"aBcAbC", L"bc", L"-", false, L"aBcAbC"},
        {L"\u00C9t\u00E9", L"\u00E9", L"e", true, L"\u00C9te"},  // only ASCII folds
        {L"xxxx", L"xx", L"x", false, L"xx"},
    };
    for (const Case& c : cases) {
        XStr s(c.text);
        s.UserData = 5;
        s.Replace(c.what, c.with, c.noCase);
        EXPECT_EQ(W(s), c.want) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(s.UserData, 5u);
    }
}

// ---------------------------------------------------------------------------
// Substrings and search

TEST(XStrSearch, Substrings)
{
    XStr s(L"abc");
    // The arguments are the first and the last position, so Mid(3, 2) is a reversed range and
    // empty. A last position past the end is cut, but a first position of 0 is not moved up to 1;
    // it gives an empty string.
    EXPECT_EQ(W(s.Mid(2, 100)), L"bc");
    EXPECT_EQ(W(s.Mid(4, 5)), L"");
    EXPECT_EQ(W(s.Mid(0, 2)), L"");
    EXPECT_EQ(W(s.Mid(3, 2)), L"");
    EXPECT_EQ(W(s.Mid(2)), L"bc");
    EXPECT_EQ(W(s.Left(2)), L"ab");
    EXPECT_EQ(W(s.Left(0)), L"");
    EXPECT_EQ(W(s.Right(2)), L"bc");
    // Asking for more than there is gives the whole text.
    EXPECT_EQ(W(s.Right(9)), L"abc");
    EXPECT_EQ(W(s.Right(0)), L"");
    // Extreme positions clip instead of overflowing.
    EXPECT_EQ(W(s.Mid(2, INT32_MAX)), L"bc");
    EXPECT_EQ(W(s.Mid(INT32_MAX, INT32_MAX)), L"");
    EXPECT_EQ(W(s.Mid(INT32_MIN, 2)), L"");
    EXPECT_EQ(W(s.Left(-1)), L"");
    EXPECT_EQ(W(s.Right(-1)), L"");
    EXPECT_EQ(W(s.Right(INT32_MAX)), L"abc");
    XStr l, r;
    // Splits at the first match, so the second "=" stays in the right part.
    EXPECT_TRUE(XStr(L"key=value=x").SplitAt(L"=", l, r));
    EXPECT_EQ(W(l), L"key");
    EXPECT_EQ(W(r), L"value=x");
    // The search starts at position 3, inside the first "::", and so finds the next one at 5.
    EXPECT_TRUE(XStr(L"a::b::c").SplitAt(L"::", l, r, 3));
    EXPECT_EQ(W(l), L"a::b");
    EXPECT_EQ(W(r), L"c");
    EXPECT_TRUE(XStr(L"nameSEPval").SplitAt(L"sep", l, r, 1, true));
    EXPECT_EQ(W(l), L"name");
    // Without a match the outputs are still set: the left one to the whole text and the right one
    // to empty.
    EXPECT_FALSE(XStr(L"plain").SplitAt(L"=", l, r));
    EXPECT_EQ(W(l), L"plain");
    EXPECT_EQ(W(r), L"");
}

TEST(XStrSearch, Find)
{
    struct Case {
        const wchar_t *text, *sub;
        int start;
        bool noCase;
        int want;
    };
    // An empty search text is found at the start position if that lies within the text; one past
    // the end gives 0, as does a start of 0. In "aaab" the search for "aab" has to step back after
    // a partial match to find position 2.
    const Case cases[] = {
        {L"abc", L"", 2, false, 2},       {L"abc", L"", 4, false, 0},
        {L"abc", L"b", 0, false, 0},      {L"abc", L"c", 3, false, 3},
        {L"abcabc", L"bc", 3, false, 5},  {L"abcabc", L"BC", 1, false, 0},
        {L"abcabc", L"BC", 1, true, 2},   {L"abc", L"abcd", 1, false, 0},
        {L"", L"", 1, false, 0},          {L"aaab", L"aab", 1, false, 2},
        {L"\u00E9\u00C9", L"\u00C9", 1, true, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XStr(c.text).Find(c.sub, c.start, c.noCase), c.want)
            << testing::PrintToString(std::wstring(c.text)) << " / " << testing::PrintToString(std::wstring(c.sub))
            << " from " << c.start;
    XStr s(L"a.b.c");
    EXPECT_EQ(s.FindLast(L"."), 4);
    EXPECT_EQ(s.FindLast(L"x"), 0);
    EXPECT_EQ(XStr(L"aAa").FindLast(L"A", true), 3);
    // Matches may overlap: in "aaaa" the last "aa" starts at 3.
    EXPECT_EQ(XStr(L"aaaa").FindLast(L"aa"), 3);
    EXPECT_EQ(s.FindChar(L'.'), 2);
    EXPECT_EQ(s.FindChar(L'.', 3), 4);
    EXPECT_EQ(s.FindChar(L'.', 6), 0);
    // The terminator is not part of the text, so looking for 0 finds nothing.
    EXPECT_EQ(s.FindChar(0), 0);
    EXPECT_EQ(s.FindLastChar(L'.'), 4);
    // The start is the rightmost position looked at, and the search runs left from there. A start
    // past the end, such as 6 for five characters, finds nothing instead of being cut back.
    EXPECT_EQ(s.FindLastChar(L'.', 3), 2);
    EXPECT_EQ(s.FindLastChar(L'.', 6), 0);
    EXPECT_EQ(s.FindLastChar(L'a', 1), 1);
    EXPECT_EQ(XStr().FindLastChar(L'a'), 0);
    EXPECT_TRUE(s.EndsWith(L".c"));
    EXPECT_TRUE(s.EndsWith(L""));
    EXPECT_FALSE(s.EndsWith(L".C"));
    EXPECT_TRUE(s.EndsWith(L".C", true));
    // An ending longer than the text must fail without looking before its first character.
    EXPECT_FALSE(s.EndsWith(L"xa.b.c"));
}

TEST(XStrSearch, CaseMapsOnlyAsciiLetters)
{
    // The characters @, [, ` and { sit directly beside the ASCII letter ranges, so a bound that is
    // off by one would change them.
    XStr s(L"a\u00DFz\U0001F3B5[`{@");
    EXPECT_EQ(W(s.ToUpper()), L"A\u00DFZ\U0001F3B5[`{@");
    EXPECT_EQ(W(XStr(L"AbC\u00C9").ToLower()), L"abc\u00C9");
}

// ---------------------------------------------------------------------------
// Comparison

TEST(XStrCompare, Rules)
{
    struct Case {
        const wchar_t *a, *b;
        int n;
        bool noCase;
        int want;
    };
    // A count of 0 compares whole texts, a positive count at most that many units, and -1 asks
    // whether the first text starts with the second. With a count of 3, "ab" is still below "abc",
    // because it ends inside the counted part.
    const Case cases[] = {
        {L"abc", L"ab", -1, false, 0},   // prefix test
        {L"abc", L"", -1, false, 1},     // empty b: whole strings
        {L"", L"", -1, false, 0},
        {L"ab", L"abc", -1, false, -1},
        {L"ABC", L"abd", 0, true, -1},
        {L"ABC", L"abc", 0, true, 0},
        {L"ABC", L"abc", 0, false, -1},
        {L"abcX", L"abcY", 3, false, 0},
        {L"ab", L"abc", 3, false, -1},
        {L"abc", L"ab", 0, false, 1},
        {L"[", L"a", 0, true, -1},       // '[' is not folded: 0x5B < 0x61
        {L"\u00C9", L"\u00E9", 0, true, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XStrCompare(c.a, c.b, c.n, c.noCase), c.want)
            << testing::PrintToString(std::wstring(c.a)) << " vs " << testing::PrintToString(std::wstring(c.b))
            << " n=" << c.n << " noCase=" << c.noCase;
        // The equality function must agree with the comparison for the same arguments.
        EXPECT_EQ(XStrEqual(c.a, c.b, c.n, c.noCase), c.want == 0);
    }
    // A null second text ranks below "a", as an empty one would.
    EXPECT_EQ(XStrCompare(L"a", nullptr), 1);
    // Units compare as signed 32-bit values, but the end of a text is always lowest.
    const wchar_t high[] = {L'a', static_cast<wchar_t>(0x80000000u), 0};
    // As a signed value 0x80000000 is below the 0 that ends "a", so a plain signed comparison
    // would give 1 here. Two real units do compare that way: against "ab" the high unit ranks
    // below "b".
    EXPECT_EQ(XStrCompare(L"a", high), -1);
    EXPECT_EQ(XStrCompare(high, L"a"), 1);
    EXPECT_EQ(XStrCompare(high, L"ab"), -1);
    EXPECT_TRUE(XStrEqualExact(L"aB", L"aB"));
    EXPECT_FALSE(XStrEqualExact(L"aB", L"ab"));
    EXPECT_TRUE(XStrEqualNoCase(L"aB", L"Ab"));
    // By unit value "a" (0x61) is above "B" (0x42); with case ignored the order turns round.
    EXPECT_EQ(XStrCompareCase(L"a", L"B"), 1);
    EXPECT_EQ(XStrCompareNoCase(L"a", L"B"), -1);
}

TEST(XStrCommandLine, Quoting)
{
    struct Case {
        const wchar_t *text, *want;
    };
    // Letters, digits and the signs + - . / _ in the second row need no quotes, while "=" and
    // U+00E9 bring them on. An empty text becomes a pair of quotes, so that it survives as an
    // argument.
    const Case cases[] = {
        {L"a b\"c", L"\"a b\\\"c\""},
        {L"Az09+-./_", L"Az09+-./_"},
        {L"", L"\"\""},
        {L"caf\u00E9", L"\"caf\u00E9\""},
        {L"a\\b", L"\"a\\\\b\""},  // backslashes escaped too: the splitter reads them as escapes
        {L"--flag=1", L"\"--flag=1\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(XStr(c.text).ToCommandLineArg()), c.want) << testing::PrintToString(std::wstring(c.text));
}

TEST(XFileName, BehavesAsXStr)
{
    XFileName f(L"/a/b");
    f.EnsureEndsWith(L'/');
    EXPECT_EQ(W(f), L"/a/b/");
    // The two types convert both ways, and the text is kept each time.
    XStr s = f;
    XFileName g = s;
    EXPECT_EQ(W(g), L"/a/b/");
    g = L"x";
    EXPECT_EQ(W(g), L"x");
}
