/*
 * Checks Base64 encoding and decoding against fixed vectors, exact buffer limits and OpenSSL's
 * output. The first group of tests works on raw pointers, where the length argument carries the
 * room in and the produced or needed length out. The second group goes through the XStr and XMem
 * wrappers, including the text modes and the variant that replaces the slash. Output buffers are
 * often filled with '#', so a byte that was not written can be told from one that was.
 */
#include "base/text/Base64.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Encodes with the room Base64EncodedSize asks for (plus one for the NUL).
std::string Encode(const std::string& in, int flags)
{
    size_t room = Base64EncodedSize(in.size(), flags) + 1;
    // With '#' as filler, the NUL checked at out[len] must have come from the encoder.
    std::vector<char> out(room, '#');
    size_t len = room;
    EXPECT_TRUE(Base64Encode(in.data(), in.size(), out.data(), &len, flags, true));
    // Besides checking the bound, this keeps the next read inside the buffer.
    EXPECT_LT(len, room);
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}

// Decodes with the given room and hands back both text and success. After a failure len may hold
// the size needed, which exceeds room, so the copy is cut to room and may contain filler.
bool Decode(const std::string& text, std::string* result, size_t room = 1000)
{
    // The extra byte keeps data() non-null even when room is 0.
    std::vector<char> out(room + 1, '#');
    size_t len = room;
    bool ok = Base64Decode(text.data(), static_cast<int64_t>(text.size()), out.data(), &len);
    *result = std::string(out.data(), std::min(len, room));
    return ok;
}

} // namespace

TEST(Base64, CharValues)
{
    EXPECT_EQ(Base64CharValue('A'), 0);
    EXPECT_EQ(Base64CharValue('Z'), 25);
    EXPECT_EQ(Base64CharValue('a'), 26);
    EXPECT_EQ(Base64CharValue('z'), 51);
    EXPECT_EQ(Base64CharValue('0'), 52);
    EXPECT_EQ(Base64CharValue('9'), 61);
    EXPECT_EQ(Base64CharValue('+'), 62);
    EXPECT_EQ(Base64CharValue('/'), 63);
    // The lookup takes an int, so values outside a byte are tried too. '-' and '_' of the URL
    // alphabet are refused like other foreign characters.
    for (int c : {int('='), int('-'), int('_'), int(' '), int('\r'), int('\n'), 0, 0x80, 0xFF, -1, 256})
        EXPECT_EQ(Base64CharValue(c), -1) << c;
}

// For "f" (0x66) the bits split into 011001 and 100000, values 25 and 32, which gives "Zg";
// padding fills the group to four. The decoder has to accept both forms.
TEST(Base64, Rfc4648VectorsBothWays)
{
    struct Case { const char* plain; const char* padded; const char* bare; };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.plain, 0), c.padded);
        EXPECT_EQ(Encode(c.plain, Base64NoPadding), c.bare);
        std::string back;
        EXPECT_TRUE(Decode(c.padded, &back));
        EXPECT_EQ(back, c.plain);
        EXPECT_TRUE(Decode(c.bare, &back));
        EXPECT_EQ(back, c.plain);
    }
}

TEST(Base64, LinesOf76CharactersSeparatedByCrLf)
{
    // 57 bytes are 19 groups of three, which make 19 * 4 = 76 characters, one full line. No break
    // may follow it, as nothing comes after.
    std::string in57(57, 'x');
    std::string one = Encode(in57, 0);
    EXPECT_EQ(one.size(), 76u);
    EXPECT_EQ(one.find('\r'), std::string::npos);

    std::string two = Encode(in57 + "y", 0);
    // One more byte adds CR LF and a padded group: 'y' (0x79) splits into 30 and 16, which is
    // "eQ==".
    ASSERT_EQ(two.size(), 76u + 2 + 4);
    EXPECT_EQ(two.substr(0, 76), one);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(two.substr(78), "eQ==");

    // A partial group after a short line continues that line.
    std::string in59(59, 'x');
    EXPECT_EQ(Encode(in59, 0).find('\r'), 76u);
    // 55 + 2 bytes make 57 again, so the text ends exactly with the first line.
    EXPECT_EQ(Encode(std::string(58 - 3, 'x') + "yz", 0).find('\r'), std::string::npos);

    // Three full lines: exactly two breaks, none at the end.
    std::string three = Encode(std::string(171, 'q'), 0);
    EXPECT_EQ(three.size(), 3 * 76u + 4);
    EXPECT_EQ(three.substr(76, 2), "\r\n");
    // The second break starts after one line, one break and another line: 76 + 2 + 76 = 154.
    EXPECT_EQ(three.substr(154, 2), "\r\n");
    EXPECT_NE(three.back(), '\n');

    EXPECT_EQ(Encode(std::string(171, 'q'), Base64NoLineBreaks).size(), 228u);
}

TEST(Base64, EncodedSizeIsAnUpperBoundForEveryFlagAndLength)
{
    for (int flags = 0; flags < 4; ++flags) {
        for (size_t n = 0; n < 400; ++n) {
            std::string in(n, '\xA5');
            size_t room = Base64EncodedSize(n, flags);
            std::vector<char> out(room + 1); // never empty, so never null
            // No terminator is requested here, so the advertised size alone must be enough.
            size_t len = room;
            ASSERT_TRUE(Base64Encode(in.data(), n, out.data(), &len, flags, false)) << n << " " << flags;
            ASSERT_LE(len, room);
        }
    }
    EXPECT_EQ(Base64EncodedSize(3, Base64NoLineBreaks), 4u);
    // The size is a bound and not the exact length: 57 bytes encode to 76 characters but 80 are
    // asked for, and in the next line one unpadded byte encodes to 2 where 4 are asked for.
    EXPECT_EQ(Base64EncodedSize(57, 0), 76u + 2 + 2);
    EXPECT_EQ(Base64EncodedSize(1, Base64NoLineBreaks | Base64NoPadding), 4u);
}

TEST(Base64, EncodeRefusesTooLittleRoomWithoutWriting)
{
    const char in[] = "abcdef";
    for (int flags = 0; flags < 4; ++flags) {
        size_t need = Base64EncodedSize(6, flags);
        // The buffer is larger than the room reported to the encoder, so a stray write would still
        // land in memory the test owns.
        std::vector<char> out(need + 8, '#');
        size_t len = need - 1;
        EXPECT_FALSE(Base64Encode(in, 6, out.data(), &len, flags, false));
        EXPECT_EQ(out[0], '#');
    }
    size_t len = 100;
    char out[100];
    // A null input with a nonzero length, a null output and a null length pointer must each be
    // refused.
    EXPECT_FALSE(Base64Encode(nullptr, 3, out, &len, 0, false));
    EXPECT_FALSE(Base64Encode(in, 3, nullptr, &len, 0, false));
    EXPECT_FALSE(Base64Encode(in, 3, out, nullptr, 0, false));
}

TEST(Base64, TerminatorNeverLandsPastTheGivenRoom)
{
    // Without line breaks a padded encoding fills the advertised size
    // exactly, so a NUL needs one byte more.
    const char in[] = "abcdef";
    size_t need = Base64EncodedSize(6, Base64NoLineBreaks);
    ASSERT_EQ(need, 8u);
    std::vector<char> out(need + 1, '#');
    // The encoder is told of 8 bytes while the ninth exists as a guard. With a terminator
    // requested it must fail rather than put the NUL into out[8].
    size_t len = need;
    EXPECT_FALSE(Base64Encode(in, 6, out.data(), &len, Base64NoLineBreaks, true));
    EXPECT_EQ(out[need], '#');

    len = need;
    EXPECT_TRUE(Base64Encode(in, 6, out.data(), &len, Base64NoLineBreaks, false));
    EXPECT_EQ(std::string(out.data(), len), "YWJjZGVm");
    EXPECT_EQ(out[need], '#');

    len = need + 1;
    EXPECT_TRUE(Base64Encode(in, 6, out.data(), &len, Base64NoLineBreaks, true));
    // The reported length does not count the NUL.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(out[8], '\0');
}

TEST(Base64, DecodeSkipsNoiseAndAcceptsMissingPadding)
{
    // A single leftover character carries 6 bits, too few for a byte, so "Y" decodes to nothing
    // and still succeeds. "YQ" carries 12 bits: 8 give 'a' and the last 4 are dropped.
    struct Case { const char* text; const char* plain; };
    const Case cases[] = {
        {"YWJj", "abc"},
        {" Y W\r\nJ j ", "abc"},
        {"YW\r\nJj\r\n", "abc"},
        {"YWI", "ab"},
        {"YWI=", "ab"},
        {"YQ", "a"},
        {"Y", ""},
        {"====", ""},
    };
    for (const Case& c : cases) {
        std::string back;
        EXPECT_TRUE(Decode(c.text, &back)) << c.text;
        EXPECT_EQ(back, c.plain) << c.text;
    }
    // A NUL ends the text even when the caller's length reaches beyond it.
    const char withNul[] = "YWJj\0ZGVm";
    char out[16];
    size_t len = sizeof out;
    EXPECT_TRUE(Base64Decode(withNul, 9, out, &len));
    EXPECT_EQ(len, 3u);
    // The NUL cuts the group after "YW", which is then finished like an unpadded ending and gives
    // one byte. The characters behind it must not complete the group.
    const char midGroup[] = "YW\0JjZGVm";
    len = sizeof out;
    EXPECT_TRUE(Base64Decode(midGroup, 9, out, &len));
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out[0], 'a');
}

TEST(Base64, DecodeMeasuresAndReportsShortOutput)
{
    std::string back;
    EXPECT_FALSE(Decode("YWJj", &back, 2));
    size_t len = 2;
    char out[4] = {'#', '#', '#', '#'};
    // The decoder keeps counting after the room runs out, so len reports the full 6 bytes and a
    // caller can allocate and try again.
    EXPECT_FALSE(Base64Decode("YWJjZGVm", 8, out, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(out[0], '#'); // the first group did not fit, nothing written

    // Groups are written whole or not at all: the first three bytes fit into 4, the second group
    // does not, and out[3] stays untouched.
    len = 4;
    EXPECT_FALSE(Base64Decode("YWJjZGVm", 8, out, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(out[3], '#');

    // Measuring with no buffer: 8 characters give 6 bytes and the remaining two give one more. The
    // result is false although the text is valid, so the length is what the caller has to look at.
    len = 0;
    EXPECT_FALSE(Base64Decode("YWJjZGVmZw", 10, nullptr, &len));
    EXPECT_EQ(len, 7u);

    len = 55;
    EXPECT_TRUE(Base64Decode("", 0, out, &len));
    EXPECT_EQ(len, 0u);
    // The odd starting value shows that len is set to 0 even when the call fails.
    len = 55;
    EXPECT_FALSE(Base64Decode("", -1, nullptr, &len));
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(Base64Decode(nullptr, 4, out, &len));
    EXPECT_FALSE(Base64Decode("YWJj", 4, out, nullptr));
}

TEST(Base64, RandomBuffersMatchOpenSsl)
{
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(77);
    for (int round = 0; round < 200; ++round) {
        // The first 20 rounds use lengths 0 to 19, covering the empty buffer and the three
        // possible remainders of a division by 3. Later lengths are random and stay below 3000.
        size_t n = (round < 20) ? static_cast<size_t>(round) : rng() % 3000;
        std::vector<unsigned char> in(n);
        in.reserve(1); // data() must not be null for the empty buffer
        for (auto& b : in)
            b = static_cast<unsigned char>(rng());

        // EVP_EncodeBlock writes four characters for each started group of three and then a NUL: 4
        // bytes need 4 * 2 + 1 = 9.
        std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
        int refLen = EVP_EncodeBlock(ref.data(), in.data(), static_cast<int>(n));

        size_t room = Base64EncodedSize(n, Base64NoLineBreaks) + 1;
        std::vector<char> ours(room);
        size_t len = room;
        ASSERT_TRUE(Base64Encode(in.data(), n, ours.data(), &len, Base64NoLineBreaks, true));
        ASSERT_EQ(std::string(ours.data(), len),
                  std::string(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(refLen)));

        // With line breaks the text decodes back to the same bytes.
        std::string wrapped = Encode(std::string(in.begin(), in.end()), 0);
        std::string back;
        ASSERT_TRUE(Decode(wrapped, &back, n + 3));
        ASSERT_EQ(back, std::string(in.begin(), in.end()));

        // OpenSSL decodes whole groups (padding bytes come out as zeros).
        std::vector<unsigned char> refDec(refLen / 4 * 3 + 3);
        int decLen = EVP_DecodeBlock(refDec.data(), ref.data(), refLen);
        // For n = 1 OpenSSL reports 3 bytes, so the count may exceed n and only the first n bytes
        // are compared.
        ASSERT_GE(decLen, static_cast<int>(n));
        ASSERT_TRUE(std::equal(in.begin(), in.end(), refDec.begin()));
    }
}

TEST(Base64Text, EncodeAndDecodeThroughXStrAndXMem)
{
    EXPECT_STREQ(Base64EncodeText("abc", 3).p, L"YWJj");
    EXPECT_STREQ(Base64EncodeText("a", 1, Base64NoPadding).p, L"YQ");
    EXPECT_STREQ(Base64EncodeNarrow("ab").p, L"YWI=");
    EXPECT_STREQ(Base64EncodeNarrow(nullptr).p, L"");
    EXPECT_STREQ(Base64EncodeText(nullptr, 3).p, L""); // failure gives an empty text

    XMem buf;
    ASSERT_TRUE(Base64DecodeToXMem("YWJj\r\nZGVm", buf, false));
    EXPECT_EQ(buf.size, 6u);
    EXPECT_EQ(buf.dataLength, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.ptr), 6), "abcdef");

    // The last argument asks for 8 zero bytes behind the data: size is 1 + 8 while dataLength
    // stays 1. The buffer held "abcdef" before, so the loop also proves that old content is gone.
    ASSERT_TRUE(Base64DecodeToXMem("YQ", buf, true));
    EXPECT_EQ(buf.dataLength, 1u);
    ASSERT_EQ(buf.size, 9u);
    EXPECT_EQ(buf.ptr[0], 'a');
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(buf.ptr[i], 0) << i;

    ASSERT_TRUE(Base64DecodeToXMem("", buf, false));
    EXPECT_EQ(buf.size, 0u);
    EXPECT_FALSE(Base64DecodeToXMem(nullptr, buf, false));
}

// Mode 0 reads the decoded bytes as 16-bit units, 1 as ANSI and 2 as UTF-8, so each must be paired
// with the matching encoder. In the ANSI case byte 0x80 has to become the euro sign, as in
// Windows-1252.
TEST(Base64Text, DecodeTextModes)
{
    // U+00E9 and U+1F600 (a surrogate pair in 16-bit units).
    const XStr text(L"h\u00e9 \U0001F600!");
    XStr wide = Base64EncodeWide(text);
    EXPECT_STREQ(Base64DecodeText(wide.Ansi(), 0).p, text.p);

    XStr utf8 = Base64EncodeNarrow(text.UTF8());
    EXPECT_STREQ(Base64DecodeText(utf8.Ansi(), 2).p, text.p);

    XStr ansi = Base64EncodeNarrow("caf\xE9 \x80");
    EXPECT_STREQ(Base64DecodeText(ansi.Ansi(), 1).p, L"caf\u00e9 \u20ac");

    // Low byte first: "A" is 41 00.
    EXPECT_STREQ(Base64EncodeWide(XStr(L"A")).p, L"QQA=");
    EXPECT_STREQ(Base64DecodeText(nullptr, 2).p, L"");
}

// The three bytes hold the 6-bit values 62, 63, 62 and 63, so both special characters appear, and
// only '/' may change, into '-'.
TEST(Base64Text, SafeVariantSwapsOnlyTheSlash)
{
    // 0xFB 0xFF 0xBF encodes to "+/+/".
    const char bytes[] = "\xFB\xFF\xBF";
    EXPECT_STREQ(Base64EncodeNarrow(bytes).p, L"+/+/");
    XStr safe = Base64EncodeNarrowSafe(bytes);
    EXPECT_STREQ(safe.p, L"+-+-");
    EXPECT_STREQ(Base64DecodeSafeText(safe, 1).p, XStr(bytes, false).p);

    // Low byte first these are FF 3F FF 00 3F 00, whose ordinary encoding starts with "/z//". The
    // expected 0 from Find below therefore means that no slash was found.
    XStr wideSafe = Base64EncodeWideSafe(XStr(L"\u3fff\u00ff?"));
    EXPECT_EQ(wideSafe.Find(L"/"), 0);
    EXPECT_STREQ(Base64DecodeSafeText(wideSafe, 0).p, L"\u3fff\u00ff?");

    // Going back turns '-' into '/' wherever it stands, so a text that had its own '-' does not
    // return unchanged. Standard Base64 contains no '-', which is why encoded text survives the
    // round trip.
    XStr both(L"a/b-c");
    Base64ToSafe(both);
    EXPECT_STREQ(both.p, L"a-b-c");
    Base64FromSafe(both);
    EXPECT_STREQ(both.p, L"a/b/c");
}
