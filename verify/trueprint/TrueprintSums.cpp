#include "verify/trueprint/TrueprintSums.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CZ_TP_SUMS_X86 1
#endif

namespace {

uint32_t sampleAt(const uint8_t* data, size_t i)
{
    uint32_t s;
    std::memcpy(&s, data + i * 4, 4);
    return s;
}

// One run at a time, sample by sample: the form every machine runs.
STTPRunTotals sumRunPlain(const uint8_t* data, const STTPSumRun& run)
{
    uint64_t products = 0, lows = 0;
    uint32_t m = run.First;
    for (size_t i = run.Begin; i < run.End; ++i, ++m) {
        const uint64_t p = uint64_t(m) * sampleAt(data, i);
        products += p;
        lows += uint32_t(p);
    }
    return STTPRunTotals{products, lows};
}

// Runs summed together at most.
constexpr size_t kBatch = 16;

#if defined(CZ_TP_SUMS_X86)
// The wide forms split the sums. The products are linear in the multiplier:
// with sample i multiplied by i + s, their sum over [begin, end) is
// s x (sum of x_i) + (sum of i x_i), modulo 2^64, so two sums over the samples
// serve every run that covers them. Only the low halves need a pass per run,
// and those are what a 32-bit lane multiply gives; the lanes add them modulo
// 2^32 and count their carries, which restores the exact sum.
//
// lowsOf: for k runs (k <= kBatch), lows[j] += the sum over [begin, end) of
// low32((i + shifts[j]) x_i), the multiplier taken modulo 2^32.
// linearOf: the sum of x_i and of (i - begin) x_i over [begin, end), modulo
// 2^64.
using LowsFunction = void (*)(const uint8_t* data, size_t begin, size_t end, const uint32_t* shifts, size_t k,
                              uint64_t* lows);
using LinearFunction = void (*)(const uint8_t* data, size_t begin, size_t end, uint64_t& plain, uint64_t& weighted);

// Carry counters grow by at most one a step; folding them into the 64-bit
// totals this often keeps them far from 2^32, at a cost too small to see.
constexpr size_t kFoldSteps = size_t(1) << 12;

void lowsTail(const uint8_t* data, size_t begin, size_t end, const uint32_t* shifts, size_t k, uint64_t* lows)
{
    for (size_t i = begin; i < end; ++i) {
        const uint32_t x = sampleAt(data, i);
        for (size_t j = 0; j < k; ++j)
            lows[j] += uint32_t((uint32_t(i) + shifts[j]) * x);
    }
}

void linearTail(const uint8_t* data, size_t begin, size_t from, size_t end, uint64_t& plain, uint64_t& weighted)
{
    for (size_t i = from; i < end; ++i) {
        const uint64_t x = sampleAt(data, i);
        plain += x;
        weighted += uint64_t(i - begin) * x;
    }
}

// Sixteen samples a step, G runs at once so that each sample is loaded once
// for all of them.
template <size_t G>
__attribute__((target("avx512f"))) void lowsGroup512(const uint8_t* data, size_t begin, size_t end,
                                                     const uint32_t* shifts, uint64_t* lows)
{
    const __m512i step = _mm512_set1_epi32(16), one = _mm512_set1_epi32(1);
    __m512i shift[G];
    for (size_t g = 0; g < G; ++g)
        shift[g] = _mm512_set1_epi32(int(shifts[g]));
    size_t i = begin;
    while (end - i >= 16) {
        const size_t steps = std::min((end - i) / 16, kFoldSteps);
        __m512i acc[G], carries[G];
        for (size_t g = 0; g < G; ++g)
            acc[g] = carries[g] = _mm512_setzero_si512();
        __m512i index = _mm512_add_epi32(_mm512_set1_epi32(int(uint32_t(i))),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        for (size_t s = 0; s < steps; ++s, i += 16) {
            const __m512i x = _mm512_loadu_si512(data + i * 4);
#pragma GCC unroll 8
            for (size_t g = 0; g < G; ++g) {
                const __m512i p = _mm512_mullo_epi32(_mm512_add_epi32(index, shift[g]), x);
                acc[g] = _mm512_add_epi32(acc[g], p);
                carries[g] = _mm512_mask_add_epi32(carries[g], _mm512_cmplt_epu32_mask(acc[g], p), carries[g], one);
            }
            index = _mm512_add_epi32(index, step);
        }
        for (size_t g = 0; g < G; ++g) {
            alignas(64) uint32_t a[16], c[16];
            _mm512_store_si512(a, acc[g]);
            _mm512_store_si512(c, carries[g]);
            uint64_t sum = 0, carried = 0;
            for (size_t l = 0; l < 16; ++l) {
                sum += a[l];
                carried += c[l];
            }
            lows[g] += sum + (carried << 32);
        }
    }
    lowsTail(data, i, end, shifts, G, lows);
}

__attribute__((target("avx512f"))) void lowsAvx512(const uint8_t* data, size_t begin, size_t end,
                                                   const uint32_t* shifts, size_t k, uint64_t* lows)
{
    size_t j = 0;
    for (; k - j >= 8; j += 8)
        lowsGroup512<8>(data, begin, end, shifts + j, lows + j);
    if (k - j >= 4) {
        lowsGroup512<4>(data, begin, end, shifts + j, lows + j);
        j += 4;
    }
    if (k - j >= 2) {
        lowsGroup512<2>(data, begin, end, shifts + j, lows + j);
        j += 2;
    }
    if (k - j >= 1)
        lowsGroup512<1>(data, begin, end, shifts + j, lows + j);
}

__attribute__((target("avx512f"))) void linearAvx512(const uint8_t* data, size_t begin, size_t end, uint64_t& plain,
                                                     uint64_t& weighted)
{
    // Eight samples a step in 64-bit lanes; the offsets from begin stay below
    // 2^32, so the 32 x 32-bit multiply gives whole products. (The zero-masked
    // forms with every lane on: GCC 12 warns about the unmasked ones' undefined
    // pass-through operand.)
    constexpr __mmask8 all = 0xFF;
    __m512i sums = _mm512_setzero_si512(), products = _mm512_setzero_si512();
    __m512i index = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i eight = _mm512_set1_epi64(8);
    size_t i = begin;
    for (; end - i >= 8; i += 8) {
        const __m512i x =
            _mm512_maskz_cvtepu32_epi64(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i * 4)));
        sums = _mm512_add_epi64(sums, x);
        products = _mm512_add_epi64(products, _mm512_maskz_mul_epu32(all, index, x));
        index = _mm512_add_epi64(index, eight);
    }
    alignas(64) uint64_t s[8], p[8];
    _mm512_store_si512(s, sums);
    _mm512_store_si512(p, products);
    plain = weighted = 0;
    for (size_t l = 0; l < 8; ++l) {
        plain += s[l];
        weighted += p[l];
    }
    linearTail(data, begin, i, end, plain, weighted);
}

// Eight samples a step. AVX2 has no unsigned compare: a lane did not carry
// when its new sum is at least what was added, max(sum, p) == sum; the lanes
// count those steps, and the carries are the other steps.
template <size_t G>
__attribute__((target("avx2"))) void lowsGroup256(const uint8_t* data, size_t begin, size_t end,
                                                  const uint32_t* shifts, uint64_t* lows)
{
    const __m256i step = _mm256_set1_epi32(8);
    __m256i shift[G];
    for (size_t g = 0; g < G; ++g)
        shift[g] = _mm256_set1_epi32(int(shifts[g]));
    size_t i = begin;
    while (end - i >= 8) {
        const size_t steps = std::min((end - i) / 8, kFoldSteps);
        __m256i acc[G], kept[G];
        for (size_t g = 0; g < G; ++g)
            acc[g] = kept[g] = _mm256_setzero_si256();
        __m256i index = _mm256_add_epi32(_mm256_set1_epi32(int(uint32_t(i))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        for (size_t s = 0; s < steps; ++s, i += 8) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i * 4));
#pragma GCC unroll 4
            for (size_t g = 0; g < G; ++g) {
                const __m256i p = _mm256_mullo_epi32(_mm256_add_epi32(index, shift[g]), x);
                acc[g] = _mm256_add_epi32(acc[g], p);
                // Subtracting all ones counts one.
                kept[g] = _mm256_sub_epi32(kept[g], _mm256_cmpeq_epi32(_mm256_max_epu32(acc[g], p), acc[g]));
            }
            index = _mm256_add_epi32(index, step);
        }
        for (size_t g = 0; g < G; ++g) {
            alignas(32) uint32_t a[8], c[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(a), acc[g]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(c), kept[g]);
            uint64_t sum = 0, carried = 8 * uint64_t(steps);
            for (size_t l = 0; l < 8; ++l) {
                sum += a[l];
                carried -= c[l];
            }
            lows[g] += sum + (carried << 32);
        }
    }
    lowsTail(data, i, end, shifts, G, lows);
}

__attribute__((target("avx2"))) void lowsAvx2(const uint8_t* data, size_t begin, size_t end, const uint32_t* shifts,
                                              size_t k, uint64_t* lows)
{
    size_t j = 0;
    for (; k - j >= 4; j += 4)
        lowsGroup256<4>(data, begin, end, shifts + j, lows + j);
    if (k - j >= 2) {
        lowsGroup256<2>(data, begin, end, shifts + j, lows + j);
        j += 2;
    }
    if (k - j >= 1)
        lowsGroup256<1>(data, begin, end, shifts + j, lows + j);
}

__attribute__((target("avx2"))) void linearAvx2(const uint8_t* data, size_t begin, size_t end, uint64_t& plain,
                                                uint64_t& weighted)
{
    __m256i sums = _mm256_setzero_si256(), products = _mm256_setzero_si256();
    __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i four = _mm256_set1_epi64x(4);
    size_t i = begin;
    for (; end - i >= 4; i += 4) {
        const __m256i x = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i * 4)));
        sums = _mm256_add_epi64(sums, x);
        products = _mm256_add_epi64(products, _mm256_mul_epu32(index, x));
        index = _mm256_add_epi64(index, four);
    }
    alignas(32) uint64_t s[4], p[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), products);
    plain = s[0] + s[1] + s[2] + s[3];
    weighted = p[0] + p[1] + p[2] + p[3];
    linearTail(data, begin, i, end, plain, weighted);
}

// Sums the given runs (indexes into runs) over [begin, end), which each of
// them covers.
void sumPiece(LowsFunction lowsOf, LinearFunction linearOf, const uint8_t* data, size_t begin, size_t end,
              const STTPSumRun* runs, const size_t* which, size_t k, STTPRunTotals* totals)
{
    if (begin >= end || k == 0)
        return;
    uint32_t shifts[kBatch] = {};
    uint64_t lows[kBatch] = {};
    for (size_t j = 0; j < k; ++j)
        shifts[j] = runs[which[j]].First - uint32_t(runs[which[j]].Begin);
    lowsOf(data, begin, end, shifts, k, lows);
    uint64_t plain = 0, weighted = 0;
    linearOf(data, begin, end, plain, weighted);
    weighted += uint64_t(begin) * plain;  // now the sum of i x_i
    for (size_t j = 0; j < k; ++j) {
        const STTPSumRun& r = runs[which[j]];
        // s = First - Begin as a whole number, taken modulo 2^64.
        const uint64_t s = uint64_t(r.First) - uint64_t(r.Begin);
        totals[which[j]].Products += s * plain + weighted;
        totals[which[j]].Lows += lows[j];
    }
}

// Up to kBatch runs. The stretch every run covers is summed once for all;
// within a track that is the whole block. What lies outside it (near a
// window's edges) is summed run by run.
void sumBatch(LowsFunction lowsOf, LinearFunction linearOf, const uint8_t* data, const STTPSumRun* runs, size_t count,
              STTPRunTotals* totals)
{
    size_t which[kBatch], k = 0;
    size_t from = 0, to = SIZE_MAX;
    for (size_t j = 0; j < count; ++j) {
        totals[j] = STTPRunTotals{};
        if (runs[j].Begin < runs[j].End) {
            which[k++] = j;
            from = std::max(from, runs[j].Begin);
            to = std::min(to, runs[j].End);
        }
    }
    const bool shared = from < to;
    if (shared)
        sumPiece(lowsOf, linearOf, data, from, to, runs, which, k, totals);
    for (size_t j = 0; j < k; ++j) {
        const STTPSumRun& r = runs[which[j]];
        if (shared) {
            sumPiece(lowsOf, linearOf, data, r.Begin, from, runs, which + j, 1, totals);
            sumPiece(lowsOf, linearOf, data, to, r.End, runs, which + j, 1, totals);
        } else {
            sumPiece(lowsOf, linearOf, data, r.Begin, r.End, runs, which + j, 1, totals);
        }
    }
}
#endif

} // namespace

const std::vector<TPSumForm>& TPSumForms()
{
    static const std::vector<TPSumForm> forms = [] {
        std::vector<TPSumForm> f;
#if defined(CZ_TP_SUMS_X86)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f"))
            f.push_back(TPSumForm::Avx512);
        if (__builtin_cpu_supports("avx2"))
            f.push_back(TPSumForm::Avx2);
#endif
        f.push_back(TPSumForm::Plain);
        return f;
    }();
    return forms;
}

void TPSumRuns(TPSumForm form, const uint8_t* data, const STTPSumRun* runs, size_t count, STTPRunTotals* totals)
{
#if defined(CZ_TP_SUMS_X86)
    LowsFunction lowsOf = nullptr;
    LinearFunction linearOf = nullptr;
    if (form == TPSumForm::Avx512) {
        lowsOf = lowsAvx512;
        linearOf = linearAvx512;
    } else if (form == TPSumForm::Avx2) {
        lowsOf = lowsAvx2;
        linearOf = linearAvx2;
    }
    if (lowsOf) {
        for (size_t j = 0; j < count; j += kBatch)
            sumBatch(lowsOf, linearOf, data, runs + j, std::min(kBatch, count - j), totals + j);
        return;
    }
#else
    (void)form;
#endif
    for (size_t j = 0; j < count; ++j)
        totals[j] = sumRunPlain(data, runs[j]);
}

void TPFeedEach(STTPOffsetCandidate& c, const uint8_t* data, size_t count)
{
    uint32_t crc1 = c.CRC1, crc2 = c.CRC2, multiplier = c.Multiplier, position = c.Position;
    for (size_t i = 0; i < count; ++i, ++position) {
        if (position < c.WindowStart || position >= c.WindowEnd)
            continue;
        const int32_t m = int32_t(multiplier);
        if (c.FirstMultiplier <= m && m <= c.LastMultiplier) {
            const uint64_t p = uint64_t(multiplier) * sampleAt(data, i);
            crc1 += uint32_t(p);
            crc2 += uint32_t(p) + uint32_t(p >> 32);
        }
        ++multiplier;
    }
    c.CRC1 = crc1;
    c.CRC2 = crc2;
    c.Multiplier = multiplier;
    c.Position = position;
}

// Within a block the samples a candidate sums form one run: the positions
// inside its window whose multiplier (which counts up from the window's
// start) lies between its first and last multiplier. Positions or
// multipliers that would pass 2^31 within the block take the per-sample rule.
void TPFeed(TPSumForm form, std::vector<STTPOffsetCandidate>& candidates, const uint8_t* data, size_t count)
{
    STTPSumRun runs[kBatch];
    STTPOffsetCandidate* owners[kBatch];
    size_t k = 0;
    auto sum = [&] {
        STTPRunTotals totals[kBatch];
        TPSumRuns(form, data, runs, k, totals);
        for (size_t j = 0; j < k; ++j)
            TPAddRunTotals(owners[j]->CRC1, owners[j]->CRC2, totals[j]);
        k = 0;
    };
    for (STTPOffsetCandidate& c : candidates) {
        const uint64_t first = c.Position, end = first + count;
        if (end > 0x7FFFFFFFu || uint64_t(c.Multiplier) + count > 0x7FFFFFFFu) {
            TPFeedEach(c, data, count);
            continue;
        }
        // Positions in the window: [from, to).
        const uint64_t from = std::max<uint64_t>(first, c.WindowStart), to = std::min<uint64_t>(end, c.WindowEnd);
        if (from < to) {
            // The multiplier at `from` is c.Multiplier, one more per position.
            const int64_t m0 = c.Multiplier, m1 = m0 + int64_t(to - from);  // [m0, m1)
            const int64_t lo = std::max<int64_t>(m0, c.FirstMultiplier);
            const int64_t hi = std::min<int64_t>(m1, int64_t(c.LastMultiplier) + 1);
            if (lo < hi) {
                const size_t at = size_t(from - first) + size_t(lo - m0);
                runs[k] = STTPSumRun{at, at + size_t(hi - lo), uint32_t(lo)};
                owners[k] = &c;
                if (++k == kBatch)
                    sum();
            }
            c.Multiplier = uint32_t(m1);
        }
        c.Position = uint32_t(end);
    }
    sum();
}

void TPFeed(std::vector<STTPOffsetCandidate>& candidates, const uint8_t* data, size_t count)
{
    static const TPSumForm widest = TPSumForms().front();
    TPFeed(widest, candidates, data, count);
}
