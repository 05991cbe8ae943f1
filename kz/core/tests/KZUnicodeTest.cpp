/*
 * Checks KZ's text conversions against fixed byte and code unit tables: single code points in
 * UTF-8, UTF-16 and cp1252 first, then whole strings and buffers that open with a byte order mark.
 * Each test calls the KZ functions directly and shares no state with the others; encode() only
 * wraps the UTF-8 encoder so that its result compares as a vector. The codec calls report how many
 * bytes or units they used, and 0 stands for both the end of the text and a sequence that is
 * refused. The tables therefore sit on the edges where a length changes or a sequence becomes
 * invalid.
 */
#include "kz/core/KZUnicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns exactly the bytes the encoder reports as written, so a refused code point would give an
// empty vector. The buffer of 8 leaves room beyond the longest form, which has 6 bytes.
Bytes encode(uint32_t cp)
{
    uint8_t buf[8] = {};
    const uint64_t n = KZ::utf8Encode(cp, buf);
    return Bytes(buf, buf + n);
}

TEST(KZUnicode, Utf8EncodeLengthsAndBytes)
{
    // The cases sit on both sides of the length limits. U+20AC shows the split: 0x20AC >> 12 is 2,
    // giving 0xE2; the middle six bits are 0x02, giving 0x82; the low six are 0x2C, giving 0xAC.
    // Values above 0x10FFFF are encoded too, in up to six bytes.
    struct Case {
        uint32_t cp;
        Bytes bytes;
    } cases[] = {
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.cp), c.bytes) << std::hex << c.cp;
        // A null buffer asks for the length alone.
        EXPECT_EQ(KZ::utf8Encode(c.cp, nullptr), c.bytes.size());
        // Every encoded form decodes back to the same code point.
        Bytes z = c.bytes;
        // This decode call takes no length, so the text needs a terminating NUL.
        z.push_back(0);
        // No case has code point 1, so a decoder that left cp alone would be noticed.
        uint32_t cp = 1;
        EXPECT_EQ(KZ::utf8Decode(z.data(), cp), c.bytes.size());
        EXPECT_EQ(cp, c.cp);
    }
    uint8_t untouched[2] = {0x55, 0x55};
    // Six bytes carry 1 + 5 * 6 = 31 bits, so the first value that needs a 32nd bit yields 0 and
    // must leave the buffer as it was.
    EXPECT_EQ(KZ::utf8Encode(0x80000000u, untouched), 0u);
    EXPECT_EQ(untouched[0], 0x55);
}

TEST(KZUnicode, Utf8DecodeRejectsInvalidSequences)
{
    // A refused sequence uses 0 bytes. Overlong forms are found by value: F8 87 BF BF BF holds 7
    // << 18 | 0x3FFFF = 0x1FFFFF, which fits four bytes. Likewise FC 83 followed by four BF is
    // 0x3FFFFFF, the largest five-byte value, and the next one, 0x4000000, is the first that may
    // take six.
    struct Case {
        Bytes s;
        uint64_t used;
        uint32_t cp;
    } cases[] = {
        {{0xC0, 0x80, 0}, 0, 0},       // overlong NUL
        {{0xC1, 0xBF, 0}, 0, 0},       // overlong two-byte
        {{0xE0, 0x80, 0x80, 0}, 0, 0}, // overlong three-byte
        {{0xE0, 0x9F, 0xBF, 0}, 0, 0},             // U+07FF in three bytes: overlong
        {{0xE0, 0x80, 0xAF, 0}, 0, 0},             // '/' in three bytes
        {{0xE0, 0xA0, 0x80, 0}, 3, 0x800},         // the smallest three-byte value
        {{0xF0, 0x8F, 0xBF, 0xBF, 0}, 0, 0},       // U+FFFF in four bytes
        {{0xF0, 0x90, 0x80, 0x80, 0}, 4, 0x10000},
        {{0xF8, 0x87, 0xBF, 0xBF, 0xBF, 0}, 0, 0}, // five bytes for a four-byte value
        {{0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0}, 0, 0},
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, 0}, 6, 0x4000000},
        {{0xED, 0xA0, 0x80, 0}, 3, 0xD800}, // surrogates pass
        {{0x80, 0}, 0, 0},                  // continuation as lead
        {{0xFE, 0x80, 0}, 0, 0},
        {{0xFF, 0}, 0, 0},
        {{0xC3, 0x28, 0}, 0, 0}, // bad continuation
        {{0xE2, 0x82, 0}, 0, 0}, // cut by the NUL
        {{0}, 0, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, which proves that a refusal also sets cp to 0.
        uint32_t cp = 99;
        EXPECT_EQ(KZ::utf8Decode(c.s.data(), cp), c.used) << int(c.s[0]);
        EXPECT_EQ(cp, c.cp) << int(c.s[0]);
    }
}

TEST(KZUnicode, BoundedDecodeAndNext)
{
    const uint8_t euro[] = {0xE2, 0x82, 0xAC};
    uint32_t cp = 7;
    // With only two of the three bytes in reach the decoder must give up, and it clears the 7 left
    // in cp.
    EXPECT_EQ(KZ::utf8Decode(euro, cp, 2), 0u);
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(KZ::utf8Decode(euro, cp, 0), 0u);
    EXPECT_EQ(KZ::utf8Decode(euro, cp, 3), 3u);
    EXPECT_EQ(cp, 0x20ACu);

    // Not NUL-terminated: stepping must stop at the length.
    const uint8_t text[] = {'a', 0xC3, 0xA9, 0xE2, 0x82};
    uint64_t pos = 0;
    EXPECT_EQ(KZ::utf8Next(text, pos, sizeof text), uint32_t('a'));
    EXPECT_EQ(KZ::utf8Next(text, pos, sizeof text), 0xE9u);
    EXPECT_EQ(pos, 3u);
    // A failed step returns 0 and leaves pos in place, so a loop over the text has to stop on 0 or
    // it would repeat the same position.
    EXPECT_EQ(KZ::utf8Next(text, pos, sizeof text), 0u); // cut sequence
    EXPECT_EQ(pos, 3u);
    pos = 5;
    EXPECT_EQ(KZ::utf8Next(text, pos, sizeof text), 0u);
}

TEST(KZUnicode, Utf16EncodeDecode)
{
    uint16_t u[2] = {};
    // 0x10FFFF - 0x10000 is 0xFFFFF; its upper and lower ten bits are both 0x3FF, giving 0xD800 +
    // 0x3FF = 56319 and 0xDC00 + 0x3FF = 57343.
    EXPECT_EQ(KZ::utf16Encode(0x10FFFF, u), 2u);
    EXPECT_EQ(u[0], 56319);
    EXPECT_EQ(u[1], 57343);
    // One past the last code point UTF-16 can express becomes a single question mark.
    EXPECT_EQ(KZ::utf16Encode(0x110000, u), 1u);
    EXPECT_EQ(u[0], '?');
    EXPECT_EQ(KZ::utf16Encode(0x1F600, u), 2u);
    uint32_t cp = 0;
    EXPECT_EQ(KZ::utf16Decode(u, cp, 2), 2u);
    EXPECT_EQ(cp, 0x1F600u);

    const uint16_t lone[] = {0xD800, 0x0041};
    // A high surrogate without its partner, whether the text ends or another character follows, is
    // passed on as its own value and uses one unit, so the 0x41 is not swallowed.
    EXPECT_EQ(KZ::utf16Decode(lone, cp, 1), 1u);
    EXPECT_EQ(cp, 0xD800u);
    EXPECT_EQ(KZ::utf16Decode(lone, cp, 2), 1u);
    EXPECT_EQ(cp, 0xD800u);
    const uint16_t zero[] = {0, 0x41};
    EXPECT_EQ(KZ::utf16Decode(zero, cp, 2), 0u);
    EXPECT_EQ(KZ::utf16Decode(zero, cp, 0), 0u);

    const uint16_t s[] = {'x', 0xD83D, 0xDE00, 'y'};
    // Positions count 16-bit units, so the pair moves pos from 1 to 3.
    uint64_t pos = 0;
    EXPECT_EQ(KZ::utf16Next(s, pos, 4), uint32_t('x'));
    EXPECT_EQ(KZ::utf16Next(s, pos, 4), 0x1F600u);
    EXPECT_EQ(KZ::utf16Next(s, pos, 4), uint32_t('y'));
    EXPECT_EQ(KZ::utf16Next(s, pos, 4), 0u);
}

TEST(KZUnicode, Cp1252Mapping)
{
    uint32_t cp = 0;
    EXPECT_TRUE(KZ::cp1252ToCodePoint(cp, 0x80));
    EXPECT_EQ(cp, 0x20ACu);
    EXPECT_TRUE(KZ::cp1252ToCodePoint(cp, 0x9F));
    EXPECT_EQ(cp, 0x178u);
    EXPECT_TRUE(KZ::cp1252ToCodePoint(cp, 0xE9));
    EXPECT_EQ(cp, 0xE9u);
    // Zero and the five bytes without a character in this code page are refused.
    for (uint8_t b : {0x00, 0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_FALSE(KZ::cp1252ToCodePoint(cp, b)) << int(b);

    uint8_t b = 0;
    EXPECT_TRUE(KZ::codePointToCp1252(b, 0x152));
    EXPECT_EQ(b, 0x8C);
    // The reverse direction refuses 0x90 as well, instead of passing it through as a byte of equal
    // value.
    EXPECT_FALSE(KZ::codePointToCp1252(b, 0x90));
    EXPECT_FALSE(KZ::codePointToCp1252(b, 0));
    EXPECT_FALSE(KZ::codePointToCp1252(b, 0x4E2D));
    // Every mapped byte survives a round trip.
    for (int v = 1; v < 256; ++v) {
        // Unmapped bytes are skipped; for the rest the assert stops the test before a stale b is
        // compared.
        if (KZ::cp1252ToCodePoint(cp, uint8_t(v))) {
            ASSERT_TRUE(KZ::codePointToCp1252(b, cp));
            EXPECT_EQ(b, v);
        }
    }
}

TEST(KZUnicode, StringConversions)
{
    const uint8_t euro[] = {0x41, 0x62, 0xE2, 0x82, 0xAC};
    EXPECT_EQ(KZ::utf8ToCp1252(euro, sizeof euro), std::string("Ab\x80"));
    const uint8_t han[] = {'a', 0xE4, 0xB8, 0xAD, 'b', 0, 'c'};
    // The three bytes of U+4E2D become one question mark, and the NUL ends the text although the
    // length reaches past it to the 'c'.
    EXPECT_EQ(KZ::utf8ToCp1252(han, sizeof han), "a?b");
    const uint8_t bad[] = {'a', 0xC3, 0x28, 'b'};
    // Unlike a character without a mapping, a malformed sequence ends the conversion, and the text
    // before it is kept.
    EXPECT_EQ(KZ::utf8ToCp1252(bad, sizeof bad), "a");
    // A length of all ones on NUL-terminated text: the NUL ends it.
    EXPECT_EQ(KZ::utf8ToCp1252(reinterpret_cast<const uint8_t*>("caf\xC3\xA9"), UINT64_MAX),
              "caf\xE9");

    const uint16_t u[] = {'h', 0xE9, 0xD83D, 0xDE00, 0, 'x'};
    EXPECT_EQ(KZ::utf16ToUtf8(u, 6), "h\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(KZ::utf16ToUtf8(u, 2), "h\xC3\xA9");
    // Unpaired surrogates never reach the output as surrogate bytes.
    const uint16_t lone[] = {'a', 0xDC00, 'b', 0xD800};
    const std::string out = KZ::utf16ToUtf8(lone, 4);
    // Each lone surrogate becomes U+FFFD. The literal is split because the b would otherwise be
    // read as another digit of the hex escape.
    EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_TRUE(KZ::isValidUtf8(reinterpret_cast<const uint8_t*>(out.c_str())));

    EXPECT_TRUE(KZ::isValidUtf8(reinterpret_cast<const uint8_t*>("")));
    EXPECT_TRUE(KZ::isValidUtf8(reinterpret_cast<const uint8_t*>("caf\xC3\xA9")));
    EXPECT_FALSE(KZ::isValidUtf8(reinterpret_cast<const uint8_t*>("\xC3\x28")));
    EXPECT_FALSE(KZ::isValidUtf8(reinterpret_cast<const uint8_t*>("ab\xE2\x82")));
}

TEST(KZUnicode, ConvertBomToUtf8)
{
    // The result tells whether a byte order mark was found. The mark itself is removed, UTF-16
    // text ends at a zero unit, and two of the three UTF-8 mark bytes do not count as a mark.
    struct Case {
        Bytes in;
        bool result;
        Bytes out;
    } cases[] = {
        {{0xFE, 0xFF, 0x00, 0x41}, true, {0x41}},
        {{0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00}, true, {0x41, 0xC3, 0xA9}},
        {{0xFF, 0xFE, 0x41, 0x00, 0x42}, true, {0x41}}, // odd last byte ignored
        {{0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, true, {0x41}},
        {{0xFF, 0xFE}, true, {}},
        {{0xEF, 0xBB, 0xBF, 0x41}, true, {0x41}},
        {{0x41, 0x42}, false, {0x41, 0x42}},
        {{0xEF, 0xBB}, false, {0xEF, 0xBB}},
        {{0x41}, false, {0x41}},
    };
    for (auto& c : cases) {
        // The conversion works in place, so it gets a copy; without a mark the bytes must come
        // back unchanged.
        Bytes d = c.in;
        EXPECT_EQ(KZ::convertBomToUtf8(d), c.result);
        EXPECT_EQ(d, c.out);
    }
}

} // namespace
