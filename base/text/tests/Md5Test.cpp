/*
 * Checks an incremental MD5 routine against fixed digests, against OpenSSL on the same bytes, and
 * against itself when the input arrives in pieces. A digest takes one Md5Init, some number of
 * Md5Update calls and one Md5Final, after which the context needs Md5Init again. Digests are
 * compared as lower-case hex text, so a failure prints both values readably.
 */
#include "base/text/Md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0x0c becomes "0c" and 16
// bytes give 32 digits.
std::string Hex(const unsigned char* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string Md5Hex(const void* data, size_t n)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, data, n);
    unsigned char d[16];
    Md5Final(d, &ctx);
    return Hex(d, 16);
}

std::string OpenSslMd5Hex(const void* data, size_t n)
{
    unsigned char d[16];
    // Starts at 0 so that a failed call which leaves it alone yields empty text, which cannot
    // equal a 32-digit digest.
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data, n, d, &len, EVP_md5(), nullptr), 1);
    return Hex(d, len);
}

} // namespace

TEST(Md5, Rfc1321TestSuite)
{
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Md5Hex(c.text, std::strlen(c.text)), c.digest) << '"' << c.text << '"';
}

TEST(Md5, PaddingBoundariesAndRandomBuffersMatchOpenSsl)
{
    // The fixed seed repeats the same sizes and bytes on each run, so a failing size can be
    // reproduced.
    std::mt19937 rng(1234);
    // 55 fits the length in the same block, 56 and 64 need a second one.
    std::vector<size_t> sizes = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100003};
    for (int i = 0; i < 20; ++i)
        sizes.push_back(rng() % 5000);
    for (size_t n : sizes) {
        std::vector<unsigned char> buf(n);
        for (auto& b : buf)
            b = static_cast<unsigned char>(rng());
        EXPECT_EQ(Md5Hex(buf.data(), n), OpenSslMd5Hex(buf.data(), n)) << n << " bytes";
    }
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest)
{
    std::vector<unsigned char> msg(1000);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string whole = Md5Hex(msg.data(), msg.size());

    // With pieces of 63, the second call fills the 64-byte block with one byte and carries 62
    // over. A piece of 200 spans three whole blocks and leaves 8.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(200)}) {
        Md5Context ctx;
        Md5Init(&ctx);
        // The last piece may be short: 15 pieces of 63 cover 945 bytes and leave 55.
        for (size_t off = 0; off < msg.size(); off += piece)
            Md5Update(&ctx, msg.data() + off, std::min(piece, msg.size() - off));
        unsigned char d[16];
        Md5Final(d, &ctx);
        EXPECT_EQ(Hex(d, 16), whole) << "pieces of " << piece;
    }
}

TEST(Md5, FinalWipesTheContextAndInitRestartsIt)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, "secret", 6);
    unsigned char d[16];
    Md5Final(d, &ctx);

    Md5Context zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);

    Md5Init(&ctx);
    Md5Update(&ctx, "abc", 3);
    Md5Final(d, &ctx);
    EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}
