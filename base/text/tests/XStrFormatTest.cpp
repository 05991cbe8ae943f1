/*
 * Pins down the exact output of a wide string's own printf-style formatter and of its number
 * conversions in both directions. Several results differ from the C library, such as ignored
 * widths, rounding that sends halves down, and parsing that drops a broken fraction, so the tables
 * serve as the definition. The parsers report no error: they return what they read up to the point
 * where they stop, or 0.
 */
#include "base/text/XStr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {
// NumChars includes the terminator, hence the minus 1. Building from the count and not from the
// terminator also exposes a wrong stored length.
std::wstring W(const XStr& s)
{
    return std::wstring(s.p, s.NumChars - 1);
}
}  // namespace

TEST(XStrFormat, IntegerDirectives)
{
    // The sign counts towards the width and goes before the zeros, so -42 at width 5 becomes
    // -0042. With spaces the padding goes before the sign.
    EXPECT_EQ(W(XStrFormat(L"%05d", -42)), L"-0042");
    EXPECT_EQ(W(XStrFormat(L"%5d", -42)), L"  -42");
    EXPECT_EQ(W(XStrFormat(L"%+d", 0)), L"+0");
    EXPECT_EQ(W(XStrFormat(L"%+5d|%+05d", 7, 7)), L"   +7|+0007");
    // This value has no positive counterpart in 32 bits, so negating it as an int to get its
    // digits would overflow.
    EXPECT_EQ(W(XStrFormat(L"%d", INT32_MIN)), L"-2147483648");
    EXPECT_EQ(W(XStrFormat(L"%i|%d", 0, 123)), L"0|123");
    EXPECT_EQ(W(XStrFormat(L"%3d", 12345)), L"12345");
    EXPECT_EQ(W(XStrFormat(L"%04X", 0xAB)), L"00AB");
    EXPECT_EQ(W(XStrFormat(L"%x", 0)), L"0");
    EXPECT_EQ(W(XStrFormat(L"%x|%X", 0xdeadbeefu, 0xdeadbeefu)), L"deadbeef|DEADBEEF");
    EXPECT_EQ(W(XStrFormat(L"%02u", 7)), L"07");
    EXPECT_EQ(W(XStrFormat(L"%u", 4294967295u)), L"4294967295");
    EXPECT_EQ(W(XStrFormat(L"%8u|", 5u)), L"       5|");
    // Length letters: the argument is read at its size, the low 32 bits printed.
    EXPECT_EQ(W(XStrFormat(L"%ld", static_cast<long>(0x1FFFFFFFFLL))), L"-1");
    // Only the low half of 0x100000005 is printed, which is 5. The 9 behind it comes out right
    // only if the first argument was consumed at its full 64 bits.
    EXPECT_EQ(W(XStrFormat(L"%lld|%d", 0x100000005LL, 9)), L"5|9");
    EXPECT_EQ(W(XStrFormat(L"%zu|%hd", static_cast<size_t>(12), 3)), L"12|3");
}

TEST(XStrFormat, TextAndCharDirectives)
{
    // Flags and width have no effect on text, so neither padding nor alignment appears.
    EXPECT_EQ(W(XStrFormat(L"%-5s|", L"ab")), L"ab|");
    EXPECT_EQ(W(XStrFormat(L"[%s]", static_cast<const wchar_t*>(nullptr))), L"[]");
    // The second code lies above 16 bits and has to arrive as one whole character, whatever the
    // width of wchar_t.
    EXPECT_EQ(W(XStrFormat(L"%c%c", L'\u00E9', 0x1F3B5)), L"\u00E9\U0001F3B5");
    EXPECT_EQ(W(XStrFormat(L"100%%")), L"100%");
    EXPECT_EQ(W(XStrFormat(L"%zabc d", L'!')), L"! d");  // swallowed up to the 'c'
    EXPECT_EQ(W(XStrFormat(L"plain text")), L"plain text");
}

TEST(XStrFormat, FloatDirective)
{
    EXPECT_EQ(W(XStrFormat(L"%.4f", 2.8224)), L"2.8224");
    EXPECT_EQ(W(XStrFormat(L"%f", 1.5)), L"1.500000");
    // A float zero gets no plus sign, unlike the integer zero, which prints as +0.
    EXPECT_EQ(W(XStrFormat(L"%+.1f|%+.1f", 2.0, 0.0)), L"+2.0|0.0");
    EXPECT_EQ(W(XStrFormat(L"%8.2f", -1.25)), L"-1.25");  // width is ignored
    EXPECT_EQ(W(XStrFormat(L"%.2Lf", static_cast<long double>(3.5))), L"3.50");
}

TEST(XStrFormat, FailuresEmptyTheTarget)
{
    // The formats fail in different ways: one ends right after the percent sign, one has a second
    // dot, and one lacks its conversion letter. Text before the bad directive, like "abc", is
    // dropped too.
    for (const wchar_t* bad : {L"abc%", L"%1.2.3f", L"x%5"}) {
        XStr s(L"old");
        s.UserData = 9;
        s.Format(bad, 1.0);
        EXPECT_EQ(s.NumChars, 1) << testing::PrintToString(std::wstring(bad));
        // A failed format keeps UserData, while the successful one below resets it to 0.
        EXPECT_EQ(s.UserData, 9u);
    }
    XStr s(L"old");
    s.UserData = 9;
    s.Format(L"%d", 5);
    EXPECT_EQ(W(s), L"5");
    EXPECT_EQ(s.UserData, 0u);
    s.Format(nullptr);
    EXPECT_EQ(s.NumChars, 1);
}

TEST(XStrFormat, TargetMayBeAnArgument)
{
    XStr s(L"abc");
    // Both arguments point into the text that is being replaced, so the result has to be complete
    // before the old text is released.
    s.Format(L"<%s|%s>", s.p, s.p);
    EXPECT_EQ(W(s), L"<abc|abc>");
}

TEST(XStrFormat, HugeWidthDoesNotOverflow)
{
    // The twenty digits exceed 64 bits, so the width has to be limited while it is read. The
    // result is 4095 units of padding and the digit.
    XStr s = XStrFormat(L"%99999999999999999999d", 1);
    EXPECT_EQ(s.Length(), 4096);  // clamped width
    EXPECT_EQ(s.p[s.Length() - 1], L'1');
}

TEST(XStrNumber, FromDouble)
{
    struct Case {
        int decimals;
        bool keep;
        double value;
        const wchar_t* want;
    };
    const Case cases[] = {
        {2, false, 0.25, L"0.25"},   {2, false, 0.125, L"0.12"},  // adds 0.49, truncates
        {2, false, 10, L"10"},       {2, true, 10, L"10.00"},
        {2, false, -0.001, L"0"},    {2, true, -0.001, L"0.00"},   // never "-0"
        {2, false, -0.0, L"0"},      {2, false, -1.5, L"-1.5"},
        {2, true, 0.999, L"1.00"},   {0, false, 2.5, L"2"},
        {0, false, 2.51, L"3"},      {0, true, 7, L"7"},
        {3, false, 1.0005, L"1"},    {1, false, 99.96, L"100"},
        {7, false, 0.1, L"0.1"},     {2, false, 123456789.125, L"123456789.12"},
        {-3, false, 4.4, L"4"},
        {0, false, 9223372036854775808.0, L"9223372036854775808"},
        {2, false, 1e20, L"100000000000000000000"},
        {0, false, -1e300, nullptr},
        {2, false, std::numeric_limits<double>::quiet_NaN(), L"nan"},
        {2, false, std::numeric_limits<double>::infinity(), L"inf"},
        {2, false, -std::numeric_limits<double>::infinity(), L"-inf"},
    };
    for (const Case& c : cases) {
        XStr s = XStr::FromDouble(c.decimals, c.keep, c.value);
        // A null expectation marks the value whose text is too long to spell out, so only its
        // length is checked.
        if (c.want)
            EXPECT_EQ(W(s), c.want) << c.decimals << " " << c.keep << " " << c.value;
        else
            EXPECT_EQ(s.Length(), 302) << c.value;  // '-' and 301 digits
    }
    // This overload takes the value first, then the decimals and the flag.
    EXPECT_EQ(W(XStr::FromDouble(0.5, 1, true)), L"0.5");
}

TEST(XStrNumber, IntegersAndHexToText)
{
    EXPECT_EQ(W(XStr(0)), L"0");
    EXPECT_EQ(W(XStr(-17)), L"-17");
    EXPECT_EQ(W(XStr(static_cast<long long>(INT64_MIN))), L"-9223372036854775808");
    EXPECT_EQ(W(XStr::FromInt64(INT64_MAX)), L"9223372036854775807");
    EXPECT_EQ(W(XStr::FromUInt64(UINT64_MAX)), L"18446744073709551615");
    EXPECT_EQ(W(XStr::FromUInt64(0)), L"0");
    EXPECT_EQ(W(XStr::FromUInt32(4000000000u)), L"4000000000");
    EXPECT_EQ(W(XStr::FromHex32(0xAB)), L"000000AB");
    EXPECT_EQ(W(XStr::FromHex(255, 4)), L"00FF");
    // The second argument is the exact number of digits. Extra high digits are cut off, so 0x12345
    // at 2 leaves 45, and missing ones are filled with zeros even beyond the 16 that a 64-bit
    // value can have.
    EXPECT_EQ(W(XStr::FromHex(0x12345, 2)), L"45");
    EXPECT_EQ(W(XStr::FromHex(0xFF, 18)), L"0000000000000000FF");
    EXPECT_EQ(XStr::FromHex(1, 0).NumChars, 1);
    EXPECT_EQ(W(XStr::HexString(0)), L"0");
    EXPECT_EQ(W(XStr::HexString(255)), L"FF");
    EXPECT_EQ(W(XStr::HexString(UINT64_MAX)), L"FFFFFFFFFFFFFFFF");
    const uint8_t bytes[] = {0x00, 0x0A, 0xFF};
    EXPECT_EQ(W(XStr::FromBytesHex(bytes, 3)), L"000AFF");
    EXPECT_EQ(XStr::FromBytesHex(bytes, 0).NumChars, 1);
}

// Leading spaces and one sign are accepted and reading stops at the first other character, so "-
// 5" is 0. The unsigned reading of a negative number is 0. A text is true if it has a nonzero
// number or is exactly "true" in any case, which "true " with its space is not. Overflow wraps:
// 18446744073709551617 is 2^64 + 1 and gives 1.
TEST(XStrNumber, TextToIntegers)
{
    struct Case {
        const wchar_t* text;
        int64_t i;
        uint64_t u;
        bool b;
    };
    const Case cases[] = {
        {L"   -12abc", -12, 0, true}, {L"- 5", 0, 0, false},   {L"+7", 7, 7, true},
        {L"42", 42, 42, true},        {L"TRUE", 0, 0, true},    {L"tRuE", 0, 0, true},
        {L"yes", 0, 0, false},        {L"2", 2, 2, true},       {L"", 0, 0, false},
        {L"true ", 0, 0, false},      {L"18446744073709551617", 1, 1, true},  // wraps
        {L"9223372036854775808", INT64_MIN, 9223372036854775808ull, true},
    };
    for (const Case& c : cases) {
        XStr s(c.text);
        EXPECT_EQ(s.ToInt64(), c.i) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(s.ToUInt64(), c.u) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(s.ToBool(), c.b) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(XStrNumber, TextToDouble)
{
    struct Case {
        const wchar_t* text;
        double want;
    };
    const Case cases[] = {
        {L"12a", 12},     {L"1.25", 1.25}, {L"1.5x", 1},     {L"+-5", -5},
        {L"abc", 0},      {L"  3.5 9", 3.5}, {L"-0.5", -0.5}, {L".5", 0.5},
        {L"7.", 7},       {L"1e3", 1},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(XStr(c.text).ToDouble(), c.want) << testing::PrintToString(std::wstring(c.text));
    const Case exp[] = {
        {L"-2.5E-3", -0.0025}, {L"1e3", 1000}, {L"2.5", 2.5}, {L"4e0.5", 4 * std::sqrt(10.0)},
        {L"1E2e1", 1},  // the first 'e' splits: "1E2" gives 1, then 10^1 ... times 10
    };
    EXPECT_DOUBLE_EQ(XStr(exp[0].text).ToDoubleExp(), exp[0].want);
    EXPECT_DOUBLE_EQ(XStr(exp[1].text).ToDoubleExp(), exp[1].want);
    EXPECT_DOUBLE_EQ(XStr(exp[2].text).ToDoubleExp(), exp[2].want);
    EXPECT_DOUBLE_EQ(XStr(exp[3].text).ToDoubleExp(), exp[3].want);
    EXPECT_DOUBLE_EQ(XStr(exp[4].text).ToDoubleExp(), 10);
}

TEST(XStrNumber, HexDigitValueAcceptsOnlyAsciiHexDigits)
{
    // The value -61 is what the byte C3 becomes when a signed char is widened. A digit table
    // indexed without a range check would be read before its start.
    const struct {
        wchar_t c;
        int want;
    } cases[] = {
        {L'0', 0}, {L'9', 9}, {L'a', 10}, {L'f', 15}, {L'A', 10}, {L'F', 15},
        // neighbours of the ranges, NUL, a fullwidth digit and a sign-extended byte
        {L'/', -1}, {L':', -1}, {L'`', -1}, {L'g', -1}, {L'@', -1}, {L'G', -1},
        {0, -1}, {L'\uFF10', -1}, {static_cast<wchar_t>(-61), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexDigitValue(c.c), c.want) << static_cast<int>(c.c);
}

TEST(XStrNumber, HexParsing)
{
    EXPECT_EQ(XStr(L"ff").HexToUInt64(), 255u);
    // No prefix is recognised: the leading 0 is read and the x ends the number.
    EXPECT_EQ(XStr(L"0x1F").HexToUInt64(), 0u);
    EXPECT_EQ(XStr(L"1Fz9").HexToUInt(), 0x1Fu);
    EXPECT_EQ(XStr(L"123456789").HexToUInt(), 0x23456789u);  // high bits shift out
    EXPECT_EQ(HexToUInt64(L"FFFFFFFFFFFFFFFF1"), 0xFFFFFFFFFFFFFFF1ull);
    EXPECT_EQ(HexToUInt64(nullptr), 0u);
    uint8_t out[3] = {1, 1, 1};
    EXPECT_TRUE(HexToBytes(L"0aFF", out, 2));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // Three bytes need six digits and the text has four, so the call fails. Longer text than
    // needed is accepted, as the next call shows.
    EXPECT_FALSE(HexToBytes(L"0aFF", out, 3));
    EXPECT_TRUE(HexToBytes(L"1g2", out, 1));  // a bad pair keeps its leading digit
    EXPECT_EQ(out[0], 1);
    // Asking for no bytes succeeds, even with empty text.
    EXPECT_TRUE(HexToBytes(L"", out, 0));
}
