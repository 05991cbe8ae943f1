#include "decode/format/ChunkBytes.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// whose samples straddle the vectors; or 32 and 64-byte vectors where the
// processor has them (chosen when the program starts). The rest, and
// processors without a byte shuffle, take one sample at a time.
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

// Reverses each w-byte sample within every 16-byte lane (w = 2, 4 or 8):
// the index vector of an in-lane byte shuffle, repeated for `lanes` lanes.
template <int W>
constexpr std::array<uint8_t, 64> InLaneReversal()
{
    std::array<uint8_t, 64> idx{};
    for (int i = 0; i < 64; ++i)
        idx[size_t(i)] = uint8_t(i % 16 / W * W + (W - 1 - i % W));
    return idx;
}

alignas(64) constexpr std::array<uint8_t, 64> kReverse2 = InLaneReversal<2>();
alignas(64) constexpr std::array<uint8_t, 64> kReverse4 = InLaneReversal<4>();
alignas(64) constexpr std::array<uint8_t, 64> kReverse8 = InLaneReversal<8>();

const uint8_t* InLaneIndex(int width)
{
    return width == 2 ? kReverse2.data() : width == 4 ? kReverse4.data() : kReverse8.data();
}

// 32-byte shuffles for 16, 32 and 64-bit samples; 24-bit ones straddle the
// 16-byte lanes and stay with the 16-byte code.
__attribute__((target("avx2"))) uint64_t SwapRunsAvx2(uint8_t* p, uint64_t n, int width)
{
    if (width == 3)
        return SwapRunsSsse3(p, n, width);
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(InLaneIndex(width)));
    const uint64_t runs = n / 32;
    for (uint64_t r = 0; r < runs; ++r, p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(v, idx));
    }
    return runs * 32;
}

// The mirror of each 3-byte sample in the first 63 bytes of a 64-byte
// vector; byte 63 stays where it is.
constexpr std::array<uint8_t, 64> TripleReversal()
{
    std::array<uint8_t, 64> idx{};
    for (int i = 0; i < 63; ++i)
        idx[size_t(i)] = uint8_t(i / 3 * 3 + (2 - i % 3));
    idx[63] = 63;
    return idx;
}

alignas(64) constexpr std::array<uint8_t, 64> kReverse3 = TripleReversal();

// 64-byte shuffles. 16, 32 and 64-bit samples never straddle a 16-byte
// lane: one in-lane shuffle per vector. 24-bit samples take a full-width
// byte permutation (VBMI) of 21 samples (63 bytes) at a time; the vectors
// overlap by one byte, which the permutation keeps as it is, and each is
// loaded before the one before it is stored, so that byte is still the
// file's when its own vector takes it.
__attribute__((target("avx512f,avx512bw"))) uint64_t SwapRunsAvx512(uint8_t* p, uint64_t n, int width)
{
    const __m512i idx = _mm512_loadu_si512(InLaneIndex(width));
    const uint64_t runs = n / 64;
    for (uint64_t r = 0; r < runs; ++r, p += 64)
        _mm512_storeu_si512(p, _mm512_shuffle_epi8(_mm512_loadu_si512(p), idx));
    return runs * 64;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint64_t Swap24Avx512(uint8_t* p, uint64_t n)
{
    if (n < 64)
        return 0;
    const __m512i idx = _mm512_loadu_si512(kReverse3.data());
    // The masked form with every lane on: the plain one leaves GCC 12
    // warning about its undefined source.
    const __mmask64 all = ~__mmask64(0);
    // Vector k covers bytes 63k .. 63k + 63 and must lie within n.
    const uint64_t vectors = (n - 64) / 63 + 1;
    __m512i v = _mm512_loadu_si512(p);
    for (uint64_t k = 1; k < vectors; ++k) {
        const __m512i next = _mm512_loadu_si512(p + 63 * k);
        _mm512_storeu_si512(p + 63 * (k - 1), _mm512_maskz_permutexvar_epi8(all, idx, v));
        v = next;
    }
    _mm512_storeu_si512(p + 63 * (vectors - 1), _mm512_maskz_permutexvar_epi8(all, idx, v));
    return vectors * 63;
}

int DetectVectorBits()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return 512;
    if (__builtin_cpu_supports("avx2"))
        return 256;
    return __builtin_cpu_supports("ssse3") ? 128 : 0;
}

const int kVectorBits = DetectVectorBits();
std::atomic<int> gVectorLimit{512};

int VectorBits()
{
    return std::min(kVectorBits, gVectorLimit.load(std::memory_order_relaxed));
}

uint64_t SwapVectorRuns(uint8_t* p, uint64_t n, int width)
{
    switch (VectorBits()) {
    case 512: {
        const uint64_t done = width == 3 ? Swap24Avx512(p, n) : SwapRunsAvx512(p, n, width);
        return done + SwapRunsAvx2(p + done, n - done, width);
    }
    case 256:
        return SwapRunsAvx2(p, n, width);
    case 128:
        return SwapRunsSsse3(p, n, width);
    default:
        return 0;
    }
}
#else
std::atomic<int> gVectorLimit{512};

int VectorBits()
{
    return gVectorLimit.load(std::memory_order_relaxed) >= 128 ? 128 : 0;
}

uint64_t SwapVectorRuns(uint8_t* p, uint64_t n, int width)
{
    return VectorBits() ? SwapRuns(p, n, width) : 0;
}
#endif

} // namespace

int LimitSampleSwapVectors(int bits)
{
    gVectorLimit.store(bits, std::memory_order_relaxed);
    return VectorBits();
}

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
