#include "decode/format/ChunkBytes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

bool FourCCMatches(uint32_t code, const char* name, bool anyCase)
{
    if (!name)
        return false;
    if (!anyCase)
        return code == MakeFourCC(name);
    char upper[4], lower[4];
    for (int i = 0; i < 4; ++i) {
        upper[i] = AsciiUpper(name[i]);
        lower[i] = AsciiLower(name[i]);
    }
    return code == MakeFourCC(upper) || code == MakeFourCC(lower);
}

XStr FourCCToXStr(uint32_t code)
{
    char text[5];
    for (int i = 0; i < 4; ++i)
        text[i] = char((code >> (8 * i)) & 0xFF);
    text[4] = 0;
    return XStr(text, false);
}

int32_t ReadBigEndian16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

uint32_t ReadBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t ReadBigEndian64(const uint8_t* p)
{
    return uint64_t(ReadBigEndian32(p)) << 32 | ReadBigEndian32(p + 4);
}

void WriteBigEndian16(uint16_t value, uint8_t* out)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void WriteBigEndian32(uint32_t value, uint8_t* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (24 - 8 * i));
}

void WriteBigEndian64(uint64_t value, uint8_t* out)
{
    WriteBigEndian32(uint32_t(value >> 32), out);
    WriteBigEndian32(uint32_t(value), out + 4);
}

namespace {

// The byte swap of big-endian audio (AIFF, CAF) runs on every decoded block
// and would otherwise cost as much as reading the block, so whole runs of
// samples go through byte shuffles of vectors: 16-byte vectors, one shuffle
// each for 16, 32 and 64-bit samples and eight for three of 24-bit ones,
// whose samples straddle the vectors; or 64-byte vectors where the processor
// has them. The rest, and processors without a byte shuffle, take one sample
// at a time.
#define CZ_SWAP_INLINE inline __attribute__((always_inline))

typedef uint8_t B16 __attribute__((vector_size(16)));

CZ_SWAP_INLINE B16 Load16(const uint8_t* p)
{
    B16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

CZ_SWAP_INLINE void Store16(uint8_t* p, B16 v)
{
    std::memcpy(p, &v, sizeof v);
}

// Reverses each w-byte sample (w = 2, 4 or 8) of a vector.
template <int W>
CZ_SWAP_INLINE B16 Reverse(B16 v)
{
    if constexpr (W == 2)
        return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    else if constexpr (W == 4)
        return __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    else
        return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// Whole 48-byte runs (a multiple of every sample width) of n bytes at p;
// returns the bytes done.
template <int W>
CZ_SWAP_INLINE uint64_t SwapRunsOf(uint8_t* p, uint64_t n)
{
    const uint64_t runs = n / 48;
    for (uint64_t r = 0; r < runs; ++r, p += 48) {
        const B16 a = Load16(p), b = Load16(p + 16), c = Load16(p + 32);
        if constexpr (W == 3) {
            // Sixteen samples; those at bytes 15..17 and 30..32 straddle
            // the vectors (indices from 16 on pick from the shuffle's second
            // vector).
            const B16 t = __builtin_shufflevector(b, a, 0, 31, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, 14, 15);
            Store16(p, __builtin_shufflevector(a, b, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 17));
            Store16(p + 16, __builtin_shufflevector(t, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 15));
            Store16(p + 32, __builtin_shufflevector(c, b, 30, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13));
        } else {
            Store16(p, Reverse<W>(a));
            Store16(p + 16, Reverse<W>(b));
            Store16(p + 32, Reverse<W>(c));
        }
    }
    return runs * 48;
}

CZ_SWAP_INLINE uint64_t SwapRuns(uint8_t* p, uint64_t n, int width)
{
    switch (width) {
    case 2:
        return SwapRunsOf<2>(p, n);
    case 3:
        return SwapRunsOf<3>(p, n);
    case 4:
        return SwapRunsOf<4>(p, n);
    default:
        return SwapRunsOf<8>(p, n);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The byte shuffle (pshufb) came with SSSE3; without it the vector code
// above would be taken apart byte by byte.
__attribute__((target("ssse3"))) uint64_t SwapRunsSsse3(uint8_t* p, uint64_t n, int width)
{
    return SwapRuns(p, n, width);
}

// With AVX-512 (VBMI) a byte permutation spans a whole 64-byte vector and
// picks from two: three vectors (192 bytes) take three permutations for 16,
// 32 and 64-bit samples and four for 24-bit ones.
struct Permutations {
    // out[k] = permute(first[k], second[k]) with idx[k]; out[1] of 24-bit
    // samples needs a second permutation (idx[3]) that brings in one byte of
    // the first vector.
    alignas(64) uint8_t idx[4][64];
};

// The index of the byte that output byte j (of a 192-byte run) takes:
// the mirror of its place in its sample of w bytes.
constexpr int SourceOf(int j, int w)
{
    return j / w * w + (w - 1 - j % w);
}

// Vector k of the run is permuted from vector `from` (index bit 6 clear)
// and vector `other` (bit 6 set).
constexpr Permutations MakePermutations(int w)
{
    Permutations p{};
    const int first[3] = {0, 1, 2}, second[3] = {1, 2, 1};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 64; ++i) {
            const int src = SourceOf(64 * k + i, w);
            const int v = src / 64, at = src % 64;
            // Bytes of vector 0 in output vector 1 come in by the second
            // permutation; the first leaves their place as it is.
            p.idx[k][i] = uint8_t(v == first[k] ? at : v == second[k] ? 64 + at : i);
            if (k == 1)
                p.idx[3][i] = uint8_t(v == 0 ? 64 + at : i);
        }
    return p;
}

constexpr Permutations kPermutations[4] = {MakePermutations(2), MakePermutations(3), MakePermutations(4),
                                           MakePermutations(8)};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint64_t SwapRunsAvx512(uint8_t* p, uint64_t n, int width)
{
    const Permutations& perm = kPermutations[width == 8 ? 3 : width - 2];
    const __m512i i0 = _mm512_load_si512(perm.idx[0]), i1 = _mm512_load_si512(perm.idx[1]);
    const __m512i i2 = _mm512_load_si512(perm.idx[2]), i3 = _mm512_load_si512(perm.idx[3]);
    const uint64_t runs = n / 192;
    for (uint64_t r = 0; r < runs; ++r, p += 192) {
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64), c = _mm512_loadu_si512(p + 128);
        __m512i y = _mm512_permutex2var_epi8(b, i1, c);
        if (width == 3)
            y = _mm512_permutex2var_epi8(y, i3, a);
        _mm512_storeu_si512(p, _mm512_permutex2var_epi8(a, i0, b));
        _mm512_storeu_si512(p + 64, y);
        _mm512_storeu_si512(p + 128, _mm512_permutex2var_epi8(c, i2, b));
    }
    return runs * 192;
}

enum class SwapLevel { Scalar, Ssse3, Avx512 };

SwapLevel Level()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return SwapLevel::Avx512;
    return __builtin_cpu_supports("ssse3") ? SwapLevel::Ssse3 : SwapLevel::Scalar;
}

uint64_t SwapVectorRuns(uint8_t* p, uint64_t n, int width)
{
    static const SwapLevel level = Level();
    if (level == SwapLevel::Scalar)
        return 0;
    const uint64_t done = level == SwapLevel::Avx512 ? SwapRunsAvx512(p, n, width) : 0;
    return done + SwapRunsSsse3(p + done, n - done, width);
}
#else
uint64_t SwapVectorRuns(uint8_t* p, uint64_t n, int width)
{
    return SwapRuns(p, n, width);
}
#endif

} // namespace

void SwapSampleByteOrder(void* bytes, uint64_t byteCount, int bitsPerSample)
{
    if (!bytes || bitsPerSample % 8 != 0)
        return;
    const int width = bitsPerSample / 8;
    if (width != 2 && width != 3 && width != 4 && width != 8)
        return;
    uint8_t* p = static_cast<uint8_t*>(bytes);
    const uint64_t done = SwapVectorRuns(p, byteCount, width);
    p += done;
    const uint64_t samples = (byteCount - done) / uint64_t(width);
    for (uint64_t i = 0; i < samples; ++i, p += width)
        std::reverse(p, p + width);
}

void SwapSampleByteOrder(XMem& buffer, int bitsPerSample)
{
    SwapSampleByteOrder(buffer.ptr, std::min(buffer.dataLength, buffer.size), bitsPerSample);
}
