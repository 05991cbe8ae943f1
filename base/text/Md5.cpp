/*
 * Computes MD5 digests of data fed in pieces of any size. A caller runs Md5Init, then Md5Update as
 * often as needed, then Md5Final, with all progress held in the Md5Context. Md5Update hashes whole
 * 64-byte blocks through Md5Transform and keeps the remainder in the context's buffer. Md5Final
 * feeds the padding and the message length through the same Md5Update, which completes the last
 * block, and then writes the state out in little-endian order.
 */
#include "base/text/Md5.h"

#include <cstring>

namespace {

// Padding: 0x80 followed by zeros; never written, so threads can share it.
const unsigned char kPadding[64] = {0x80};

// MD5 reads words in little-endian order. memcpy is used because p may sit at any alignment, and
// the swap keeps the result the same on big-endian machines.
inline uint32_t Load32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Shifts fix the byte order whatever the machine's own is: 0x67452301 is written as 01 23 45 67.
inline void Store32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// n must stay within 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

// Picks the bits of y where x is 1 and the bits of z where x is 0.
#define CZ_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define CZ_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define CZ_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define CZ_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements, so it cannot be the unbraced body of an if or loop. The additions are
// meant to wrap at 32 bits.
#define CZ_MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (uint32_t)(t); \
    (a) = Rotl((a), (s)) + (b);

void Md5Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32(block + 4 * i);

    // The steps overwrite a to d, and the old state must still be there to be added at the end, so
    // they work on copies.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Instead of moving values between variables, the steps name them in rotated order: a, d, c, b
    // are updated in turn.
    CZ_MD5_STEP(CZ_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    CZ_MD5_STEP(CZ_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    CZ_MD5_STEP(CZ_MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    CZ_MD5_STEP(CZ_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    CZ_MD5_STEP(CZ_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    CZ_MD5_STEP(CZ_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    CZ_MD5_STEP(CZ_MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    CZ_MD5_STEP(CZ_MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    CZ_MD5_STEP(CZ_MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    CZ_MD5_STEP(CZ_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    CZ_MD5_STEP(CZ_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    CZ_MD5_STEP(CZ_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    CZ_MD5_STEP(CZ_MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    CZ_MD5_STEP(CZ_MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    CZ_MD5_STEP(CZ_MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    CZ_MD5_STEP(CZ_MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    CZ_MD5_STEP(CZ_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    CZ_MD5_STEP(CZ_MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    CZ_MD5_STEP(CZ_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    CZ_MD5_STEP(CZ_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    CZ_MD5_STEP(CZ_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    CZ_MD5_STEP(CZ_MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    CZ_MD5_STEP(CZ_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    CZ_MD5_STEP(CZ_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    CZ_MD5_STEP(CZ_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    CZ_MD5_STEP(CZ_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    CZ_MD5_STEP(CZ_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    CZ_MD5_STEP(CZ_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    CZ_MD5_STEP(CZ_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    CZ_MD5_STEP(CZ_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    CZ_MD5_STEP(CZ_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    CZ_MD5_STEP(CZ_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    CZ_MD5_STEP(CZ_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    CZ_MD5_STEP(CZ_MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    CZ_MD5_STEP(CZ_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    CZ_MD5_STEP(CZ_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    CZ_MD5_STEP(CZ_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    CZ_MD5_STEP(CZ_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    CZ_MD5_STEP(CZ_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    CZ_MD5_STEP(CZ_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    CZ_MD5_STEP(CZ_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    CZ_MD5_STEP(CZ_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    CZ_MD5_STEP(CZ_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    CZ_MD5_STEP(CZ_MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    CZ_MD5_STEP(CZ_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    CZ_MD5_STEP(CZ_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    CZ_MD5_STEP(CZ_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    CZ_MD5_STEP(CZ_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    CZ_MD5_STEP(CZ_MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    CZ_MD5_STEP(CZ_MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    CZ_MD5_STEP(CZ_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    CZ_MD5_STEP(CZ_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    CZ_MD5_STEP(CZ_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    CZ_MD5_STEP(CZ_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    CZ_MD5_STEP(CZ_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    CZ_MD5_STEP(CZ_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    CZ_MD5_STEP(CZ_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    CZ_MD5_STEP(CZ_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    CZ_MD5_STEP(CZ_MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    CZ_MD5_STEP(CZ_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    CZ_MD5_STEP(CZ_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    CZ_MD5_STEP(CZ_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    CZ_MD5_STEP(CZ_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    CZ_MD5_STEP(CZ_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef CZ_MD5_F
#undef CZ_MD5_G
#undef CZ_MD5_H
#undef CZ_MD5_I
#undef CZ_MD5_STEP

void Md5Init(Md5Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void Md5Update(Md5Context* ctx, const void* bytes, size_t length)
{
    if (length == 0)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(bytes);

    // Bytes waiting in the buffer, taken from the length before this call: after 100 bytes the
    // count is 800 bits, and 100 & 63 gives 36.
    size_t used = (ctx->count[0] >> 3) & 0x3F;
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
    bits += static_cast<uint64_t>(length) << 3;
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        size_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx->buffer + used, in, length);
            return;
        }
        std::memcpy(ctx->buffer + used, in, room);
        Md5Transform(ctx->state, ctx->buffer);
        in += room;
        length -= room;
    }
    while (length >= 64) {
        Md5Transform(ctx->state, in);
        in += 64;
        length -= 64;
    }
    // Fewer than 64 bytes are left and the buffer holds nothing pending here, so they go to its
    // start.
    if (length != 0)
        std::memcpy(ctx->buffer, in, length);
}

void Md5Final(unsigned char digest[16], Md5Context* ctx)
{
    // The length has to be saved before padding, because Md5Update counts the padding bytes too.
    unsigned char bits[8];
    Store32(bits, ctx->count[0]);
    Store32(bits + 4, ctx->count[1]);

    size_t used = (ctx->count[0] >> 3) & 0x3F;
    // Pads to 8 bytes short of a full block and adds at least the 0x80 byte: used 3 gives 53, used
    // 56 gives 64, used 60 gives 60. The result never exceeds the size of kPadding.
    size_t padLen = (used < 56) ? (56 - used) : (120 - used);
    Md5Update(ctx, kPadding, padLen);
    // These 8 bytes complete a block, so Md5Update transforms it and the state is final.
    Md5Update(ctx, bits, 8);

    for (int i = 0; i < 4; ++i)
        Store32(digest + 4 * i, ctx->state[i]);

    std::memset(ctx, 0, sizeof(*ctx));
}
