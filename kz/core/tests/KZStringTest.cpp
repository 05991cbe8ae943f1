/*
 * Runs the string helpers on literal inputs and compares exact results, covering search, number
 * formatting and parsing, URL and HTML encoding, text clean-up and pattern matching. The cases
 * cluster at edges such as empty text, embedded NULs, values one past a limit and malformed input.
 * The strict parsers throw, with overflow kept apart from invalid input, while searches return
 * npos or the end position. The tests share no state.
 */
#include "kz/core/KZString.h"

#include "kz/core/KZExceptions.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using KZ::npos;

TEST(KZString, Searches)
{
    const char* abc = "abc";
    // The OrEnd forms report a missing needle as the text length, here 3, where the plain forms
    // give npos.
    EXPECT_EQ(3u, KZ::strFindOrEnd(abc, "x", 0));
    EXPECT_EQ(1u, KZ::strFindOrEnd(abc, "", 1));
    EXPECT_EQ(3u, KZ::strFindOrEnd(abc, "c", 3)); // pos at the NUL gives pos
    EXPECT_EQ(1u, KZ::strFind(abc, "", 1));
    EXPECT_EQ(npos, KZ::strFind(abc, "", 4));
    EXPECT_EQ(4u, KZ::strRFind("abcabc", "bc", npos));
    // The position bounds where a match may start: the one at 4 starts after 3, so the one at 1
    // wins.
    EXPECT_EQ(1u, KZ::strRFind("abcabc", "bc", 3));
    EXPECT_EQ(npos, KZ::strRFind("ab", "abc", npos));
    EXPECT_EQ(3u, KZ::strFind("abcabc", "abc", 1));
    // Bounded forms: each length is cut at its NUL and at its limit.
    EXPECT_EQ(npos, KZ::strFind("abcabc", 5, "abc", npos, 1));
    // The needle is cut to 3 bytes, "abc", which is found at 3; the limit of 5 above left only
    // "abcab" to search.
    EXPECT_EQ(3u, KZ::strFind("abcabc", 6, "abcd", 3, 1));
    EXPECT_EQ(npos, KZ::strFindChar("ab\0c", 4, 'c', 0)); // stops at the NUL
    EXPECT_EQ(npos, KZ::strFindChar(abc, 3, 'a', 3));
    EXPECT_EQ(npos, KZ::strFindChar(abc, '\0', 0));
    EXPECT_EQ(2u, KZ::strFindChar(abc, 'c', 1));
    EXPECT_EQ(3u, KZ::strFindCharOrEnd(abc, 'z', 0));
    EXPECT_EQ(3u, KZ::strRFindChar("abca", 'a', npos));
    EXPECT_EQ(0u, KZ::strRFindChar("abca", 'a', 2));
    EXPECT_EQ(0u, KZ::strRFindChar("abca", 2, 'a', npos));
    EXPECT_EQ(npos, KZ::strRFindChar("", 'a', npos));
    // Raw buffers go past NULs.
    const char raw[] = {'x', 0, 'a', 'b', 0, 'a', 'b'};
    EXPECT_EQ(2u, KZ::memFind(raw, sizeof raw, "ab", 2, 0));
    EXPECT_EQ(5u, KZ::memFind(raw, sizeof raw, "ab", 2, 3));
    EXPECT_EQ(5u, KZ::memRFind(raw, sizeof raw, "ab", 2, npos));
    EXPECT_EQ(2u, KZ::memRFind(raw, sizeof raw, "ab", 2, 4));
    EXPECT_EQ(4u, KZ::memFindChar(raw, sizeof raw, '\0', 2));
    EXPECT_EQ(npos, KZ::memFind(raw, 1, "ab", 2, 0));
}

TEST(KZString, NumberText)
{
    // The second argument is a minimum width filled with zeros; a width of 0 still gives one
    // digit.
    EXPECT_EQ("007", KZ::toDecimal(7, 3));
    EXPECT_EQ("0", KZ::toDecimal(0, 0));
    EXPECT_EQ("18446744073709551615", KZ::toDecimal(UINT64_MAX));
    EXPECT_EQ(std::string(70, '0') + "5", KZ::toDecimal(5, 71)); // beyond the 64-byte scratch
    EXPECT_EQ("ff", KZ::toHex(255, 1, false));
    EXPECT_EQ("000A", KZ::toHex(10, 4, true));
    // The lowest value has no positive counterpart in 64 signed bits, so negating it as a signed
    // number would overflow.
    EXPECT_EQ("-9223372036854775808", KZ::toDecimalSigned(INT64_MIN));
    EXPECT_EQ("-12", KZ::toDecimalSigned(-12));
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ("00ab7f", KZ::bytesToHex(bytes, 3));
    EXPECT_EQ("00:AB:7F", KZ::bytesToHex(bytes, 3, ":", true));
    EXPECT_EQ("", KZ::bytesToHex(bytes, 0, ":"));
}

TEST(KZString, FixedAndShortestText)
{
    // minInt pads the integer part with zeros and frac caps the decimals, with trailing zeros
    // dropped: 3.0 with 2 and 4 gives "03". The halves 2.5 and 0.125 round up, a tiny negative
    // keeps its sign as "-0", and 1e30 is held at the largest unsigned 64-bit value.
    struct {
        double v;
        unsigned minInt, frac;
        const char* expected;
    } fixed[] = {
        {2.5, 1, 0, "3"},           {-0.0000001, 1, 2, "-0"}, {1.10, 1, 3, "1.1"},
        {3.0, 2, 4, "03"},          {0.125, 1, 2, "0.13"},     {1e30, 1, 0, "18446744073709551615"},
    };
    for (const auto& c : fixed)
        EXPECT_EQ(c.expected, KZ::toFixed(c.v, c.minInt, c.frac)) << c.v;

    // 1e9 is still written out in full while 1e10 switches to an exponent, as "10e+9". Small
    // values switch somewhere between 1.5e-8 and 5e-10. Negative zero loses its sign here.
    struct {
        double v;
        const char* expected;
    } text[] = {
        {1e10, "10e+9"}, {5e-10, "5e-10"}, {1e9, "1000000000"}, {-2.5, "-2.5"},
        {0.5, "0.5"},    {1.5e-8, "0.000000015"}, {-0.0, "0"}, {0, "0"},
    };
    for (const auto& c : text)
        EXPECT_EQ(c.expected, KZ::toText(c.v)) << c.v;
    // Non-finite values end (the scaling loop must not run forever).
    EXPECT_EQ("inf", KZ::toText(std::numeric_limits<double>::infinity()));
    EXPECT_EQ("nan", KZ::toText(std::nan("")));
    EXPECT_FALSE(KZ::toText(std::numeric_limits<double>::denorm_min()).empty());
}

TEST(KZString, StrictParsers)
{
    EXPECT_EQ(2147483647, KZ::parseDecimal32("2147483647", 10));
    EXPECT_THROW(KZ::parseDecimal32("2147483648", 10), KZ::overflow);
    // These 23 digits exceed even 64 bits, so a range check on the finished sum alone could miss a
    // wrapped value.
    EXPECT_THROW(KZ::parseDecimal32("99999999999999999999999", 23), KZ::overflow);
    EXPECT_THROW(KZ::parseDecimal32("12a", 3), KZ::invalid_input);
    EXPECT_EQ(0, KZ::parseDecimal32("", 0));
    EXPECT_EQ(12, KZ::parseDecimal32("12345", 2)); // exactly len bytes
    EXPECT_EQ(-12, KZ::parseInt32("-12", 3));
    EXPECT_EQ(12, KZ::parseInt32("+12", 3));
    EXPECT_THROW(KZ::parseInt32("--1", 3), KZ::invalid_input);

    EXPECT_EQ(1, KZ::parseHex("1", 1));
    EXPECT_EQ(255, KZ::parseHex("fF", 2));
    EXPECT_EQ(15, KZ::parseHex("00F", 3));
    EXPECT_EQ(0, KZ::parseHex("zz", 0));
    // The result must fit one byte: 0x100 is 256 and overflows, while the leading zeros of "00F"
    // do no harm.
    EXPECT_THROW(KZ::parseHex("100", 3), KZ::overflow);
    EXPECT_THROW(KZ::parseHex("g", 1), KZ::invalid_input);
    EXPECT_THROW(KZ::decimalDigitValue('/'), KZ::invalid_input);
    EXPECT_EQ(11u, KZ::hexDigitValue('B'));
    // Both digit functions reduce their argument first: 17 gives 17 mod 10, and 0x1c keeps its low
    // four bits, 12.
    EXPECT_EQ('7', KZ::decimalDigitChar(17));
    EXPECT_EQ('c', KZ::hexDigitChar(0x1c, false));
}

TEST(KZString, ParseDouble)
{
    // Digits may be missing on either side of the point, after the e, or altogether, and the
    // result is still a number.
    struct {
        const char* text;
        double expected;
    } ok[] = {
        {"1.", 1}, {".5", 0.5}, {"2e", 2}, {"-2.25", -2.25}, {"+3", 3}, {"1.5e3", 1500},
        {"25E-1", 2.5}, {"", 0}, {"1e+2", 100}, {"0.001", 0.001},
    };
    for (const auto& c : ok)
        EXPECT_DOUBLE_EQ(c.expected, KZ::parseDouble(c.text, std::strlen(c.text))) << c.text;
    EXPECT_THROW(KZ::parseDouble("1x", 2), KZ::invalid_input);
    EXPECT_THROW(KZ::parseDouble("1.2.3", 5), KZ::invalid_input);
    EXPECT_THROW(KZ::parseDouble("1e1.5", 5), KZ::invalid_input);
    // Twenty nines exceed the unsigned 64-bit range, so this throws although a double could hold
    // the magnitude.
    EXPECT_THROW(KZ::parseDouble("99999999999999999999", 20), KZ::overflow);
}

TEST(KZString, UrlEncodings)
{
    std::string out = "old";
    KZ::formEncode(out, "a b&c");
    EXPECT_EQ("a+b%26c", out);
    KZ::appendFormEncoded(out, "~._-\xC3\xA9");
    EXPECT_EQ("a+b%26c~._-%C3%A9", out);
    const char withNul[] = {'a', 0, 'b'};
    std::string bin;
    KZ::appendFormEncoded(bin, withNul, 3);
    EXPECT_EQ("a%00b", bin);
    EXPECT_EQ("a%20b%26c", KZ::uriComponentEncode("a b&c"));
    EXPECT_EQ("_-!.~'()*%2F", KZ::uriComponentEncode("_-!.~'()*/"));
    EXPECT_EQ("a%2Db+c", KZ::formEncodeAlnum("a-b c"));
    EXPECT_EQ("a/b c%zz%", KZ::percentDecode("a%2Fb+c%zz%"));
    // Neither escape is decoded: %00 stays as text, so no NUL enters the result, and %4 lacks its
    // second digit.
    EXPECT_EQ("%00%4", KZ::percentDecode("%00%4"));
    EXPECT_EQ("\xff", KZ::percentDecode("%fF"));
}

TEST(KZString, HtmlEscaping)
{
    EXPECT_EQ("&lt;a href=&apos;x&apos;&gt;", KZ::htmlEscape("<a href='x'>"));
    // The attribute form leaves apostrophes alone, so its result belongs inside double quotes, as
    // htmlLink does with its href.
    EXPECT_EQ("&lt;a href='x'&gt;", KZ::htmlEscapeAttribute("<a href='x'>"));
    EXPECT_EQ("&quot;&amp;&quot;", KZ::htmlEscape("\"&\""));
    EXPECT_EQ("<a href=\"?a=1&amp;b='2'\">Tom &amp; Jerry&apos;s</a>",
              KZ::htmlLink("?a=1&b='2'", "Tom & Jerry's"));
}

TEST(KZString, TextTools)
{
    EXPECT_EQ("x y", KZ::trim("\t x y\r\n"));
    EXPECT_EQ("", KZ::trim("   "));
    EXPECT_EQ("\xC3\xA9", KZ::trim(" \xC3\xA9 ")); // high bytes are not white space

    std::string s;
    KZ::ensureTrailingChar(s, '/');
    EXPECT_EQ("/", s);
    KZ::ensureTrailingChar(s, '/');
    EXPECT_EQ("/", s);
    EXPECT_EQ("a/", KZ::ensureTrailingChar("a", '/'));
    EXPECT_EQ("a", KZ::stripTrailingChar("a///", '/'));
    EXPECT_EQ("", KZ::stripTrailingChar("//", '/'));

    EXPECT_EQ("ABC\xC3\xA9-1", KZ::toUpperAscii("aBc\xC3\xA9-1"));
    EXPECT_EQ("abc\xC3\xA9-1", KZ::toLowerAscii("aBC\xC3\xA9-1"));
    EXPECT_EQ(L"ABC\u00e9", KZ::toUpperAscii(L"abc\u00e9"));
    EXPECT_EQ(L"abc\u00c9", KZ::toLowerAscii(L"ABC\u00c9"));

    EXPECT_EQ((std::list<std::string>{"a", "b"}), KZ::splitPath("/a//b/"));
    EXPECT_TRUE(KZ::splitPath("///").empty());
    EXPECT_EQ((std::list<std::string>{"x", "y z"}), KZ::splitNonEmpty("x,,y z,", ','));

    // The comma at index 3 sits between quotes and is passed over, so the search stops at index 6.
    const char* q = "a\"b,c\",d";
    EXPECT_EQ(q + 6, KZ::findUnquoted(q, ','));
    EXPECT_EQ(nullptr, KZ::findUnquoted("", ','));
    EXPECT_EQ(nullptr, KZ::findUnquoted("\"a,b\"", ','));
    EXPECT_EQ("ab", KZ::removeQuotes("\"a\"b\""));

    EXPECT_EQ(3u, KZ::utf8BomLength("\xEF\xBB\xBFx", 4));
    EXPECT_EQ(0u, KZ::utf8BomLength("\xEF\xBB", 2));
    char secret[4] = {'a', 'b', 'c', 'd'};
    KZ::zeroMemory(secret, 3);
    EXPECT_EQ(0, std::memcmp(secret, "\0\0\0d", 4));
}

TEST(KZString, MatchPattern)
{
    KZ::capture caps[5];
    ASSERT_TRUE(KZ::matchPattern("HTTP/1.1 200 OK", "HTTP/%u.%u %u %s", caps, 4, false));
    const char* expected[] = {"1", "1", "200", "OK"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], std::string(caps[i].ptr, caps[i].len)) << i;
    // The count must equal the number of conversions in the pattern, four here; one too many or
    // one too few throws.
    EXPECT_THROW(KZ::matchPattern("HTTP/1.1 200 OK", "HTTP/%u.%u %u %s", caps, 5, false),
                 KZ::invalid_input);
    EXPECT_THROW(KZ::matchPattern("HTTP/1.1 200 OK", "HTTP/%u.%u %u %s", caps, 3, false),
                 KZ::invalid_input);
    EXPECT_FALSE(KZ::matchPattern("http/1.0 404 x", "HTTP/%u.%u %u %s", caps, 4, false));
    ASSERT_TRUE(KZ::matchPatternNoCase("http/1.0 404 x", "HTTP/%u.%u %u %s", caps, 4));
    EXPECT_EQ("404", std::string(caps[2].ptr, caps[2].len));

    // %s takes as few bytes as the rest of the pattern allows.
    ASSERT_TRUE(KZ::matchPattern("a-b-c", "%s-%s", caps, 2, false));
    EXPECT_EQ("a", std::string(caps[0].ptr, caps[0].len));
    EXPECT_EQ("b-c", std::string(caps[1].ptr, caps[1].len));

    // The pattern must cover the whole text, so "12 " fails against %d. %i accepts a sign but
    // needs a digit after it, and %s needs at least one byte.
    struct {
        const char* text;
        const char* pattern;
        bool expected;
    } cases[] = {
        {"-12x", "%ix", true},   {"-x", "%ix", false},  {"Ff0", "%x", true}, {"50%", "%d%%", true},
        {"12", "%d", true},      {"12 ", "%d", false},  {"", "%s", false},   {"ab", "a%s", true},
        {"a", "a%s", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, KZ::matchPattern(c.text, c.pattern, caps, 1, false))
            << c.text << " / " << c.pattern;
    EXPECT_THROW(KZ::matchPattern("a", "%q", caps, 1, false), KZ::invalid_input);
    EXPECT_THROW(KZ::matchPattern("a", "a%", caps, 1, false), KZ::invalid_input);

    // Several %s against a long text that does not match: polynomial time,
    // not an exponential search (four of them against 800 bytes took over
    // 30 s). A child with a time limit keeps a regression from hanging.
    const std::string text(800, 'a');
    // The child returns 0 only if the text without dashes failed to match and the longer one
    // matched with "z" as its last capture, which leaves the final b to the pattern.
    EXPECT_EQ(cztest::InChildWithin(10, [&] {
                  KZ::capture c[4];
                  bool matched = KZ::matchPattern(text.c_str(), "%s-%s-%s-%sb", c, 4, false);
                  std::string ok = text + "-x-y-zb";
                  bool found = KZ::matchPattern(ok.c_str(), "%s-%s-%s-%sb", c, 4, false) &&
                               std::string(c[3].ptr, c[3].len) == "z";
                  return !matched && found ? 0 : 1;
              }),
              0);
}

} // namespace
