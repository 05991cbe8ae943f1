#include "decode/dsp/DSDDecimator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// One half of the symmetric 96-tap low-pass, from the centre outwards.
constexpr double kHalfTaps[48] = {
    0.09950731974056658,     0.09562845727714668,     0.08819647126516944,
    0.07782552527068175,     0.06534876523171299,     0.05172629311427257,
    0.0379429484910187,      0.02490921351762261,     0.0133774746265897,
    0.003883043418804416,    -0.003284703416210726,   -0.008080250212687497,
    -0.01067241812471033,    -0.01139427235000863,    -0.0106813877974587,
    -0.00900790507876605,    -0.006828859761015335,   -0.004535184322001496,
    -0.002425035959059578,   -0.0006922187080790708,  0.0005700762133516592,
    0.001353838005269448,    0.001713709169690937,    0.001742046839472948,
    0.001545601648013235,    0.001226696225277855,    0.0008704322683580222,
    0.000538163620053565,    0.000266446345425276,    7.002968738383528e-05,
    -5.279407053811266e-05,  -0.0001140625650874684,  -0.0001304796361231895,
    -0.0001189970287491285,  -9.396247155265073e-05,  -6.577634378272832e-05,
    -4.07492895872535e-05,   -2.17407957554587e-05,   -9.163058931391722e-06,
    -2.017460145032201e-06,  1.249721855219005e-06,   2.166655190537392e-06,
    1.930520892991082e-06,   1.319400334374195e-06,   7.410039764949091e-07,
    3.423230509967409e-07,   1.244182214744588e-07,   3.130441005359396e-08,
};

constexpr uint8_t kIdleByte = 0x69;  // its energy lies far above the audio band

struct Tables
{
    uint8_t reversed[256];
    // lookup[i][e]: byte e (first bit in time = bit 7) through eight taps;
    // table 5 holds the centre taps, table 0 the outermost. Byte j places
    // before the newest (j < 6) goes through lookup[j]; the mirrored half
    // reads the byte 11 - j places back, bit-reversed, through the same
    // table, so six tables (12 KiB) serve all twelve lookups of the portable
    // form and stay in L1 beside the resampler's working set.
    double lookup[6][256];
    // For the vector form, which turns rows around into one vector per
    // table: all twelve values one byte e as stored can give, lookup[j][e]
    // and lookup[j][reversed[e]], so that one set of rows serves both halves
    // of the filter: lookup[0..5][e] and the reversed byte's lookup[0..1] in
    // rowA[e] (one 64-byte line), the reversed byte's lookup[2..5] in rowB[e].
    alignas(64) double rowA[256][8];
    alignas(32) double rowB[256][4];
};

Tables g_tables;
std::once_flag g_tablesOnce;

void BuildTables()
{
    // e follows t in bit-reversed order: after each step, toggle the bits of
    // e from the top down until one becomes 1.
    unsigned e = 0;
    for (int t = 0; t < 256; ++t) {
        g_tables.reversed[t] = static_cast<uint8_t>(e);
        for (unsigned bit = 128; bit != 0; bit >>= 1) {
            e ^= bit;
            if (e & bit)
                break;
        }
    }
    for (int t = 0; t < 6; ++t) {
        for (int v = 0; v < 256; ++v) {
            double sum = 0.0;
            for (int m = 0; m < 8; ++m)
                sum += ((v >> (7 - m)) & 1 ? 1.0 : -1.0) * kHalfTaps[8 * t + m];
            g_tables.lookup[5 - t][v] = sum;
        }
    }
    for (int v = 0; v < 256; ++v) {
        for (int j = 0; j < 6; ++j)
            g_tables.rowA[v][j] = g_tables.lookup[j][v];
        for (int j = 0; j < 6; ++j)
            (j < 2 ? g_tables.rowA[v][6 + j] : g_tables.rowB[v][j - 2]) = g_tables.lookup[j][g_tables.reversed[v]];
    }
}

// Off in tests that hold the portable block form to the reference on a
// machine that has the vector one.
std::atomic<bool> g_vectorAllowed{true};

// Bytes of one call handled through the FIFO before (and instead of) the
// block path: too few to pay for setting it up.
constexpr size_t kBlockMin = 32;
// Bytes per pass of the block path (plus the 11 of history before them):
// both copies of a pass and its doubles stay in L1 beside the tables.
constexpr size_t kBlockBytes = 1024;
// Bytes before a pass kept from the one before: the filter reaches 11
// back, the vector form reads whole groups of eight, two groups back.
constexpr size_t kHistory = 16;

#if defined(__x86_64__) || defined(__i386__)
// Every byte's bits in the opposite order: one affine transform per 64
// bytes (the matrix's rows are the unit vectors in reverse).
__attribute__((target("gfni,avx512f,avx512bw"))) size_t ReverseGfni(const uint8_t* in, uint8_t* out, size_t n)
{
    const __m512i flip = _mm512_set1_epi64(int64_t(0x8040201008040201ULL));
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
        _mm512_storeu_si512(out + i, _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + i), flip, 0));
    return i;
}
#endif

void ReverseBytes(const uint8_t* in, uint8_t* out, size_t n)
{
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const bool gfni = __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512bw");
    if (gfni)
        i = ReverseGfni(in, out, n);
#endif
    for (; i < n; ++i)
        out[i] = g_tables.reversed[in[i]];
}

// One sample from p (the byte order the tables read, p[0] the newest) and
// q (the same bytes bit-reversed): the additions of the FIFO form in its
// order, so both give the same doubles.
inline double OneSample(const double (*lookup)[256], const uint8_t* p, const uint8_t* q)
{
    double sample = 0.0;
    sample += lookup[0][p[0]] + lookup[0][q[-11]];
    sample += lookup[1][p[-1]] + lookup[1][q[-10]];
    sample += lookup[2][p[-2]] + lookup[2][q[-9]];
    sample += lookup[3][p[-3]] + lookup[3][q[-8]];
    sample += lookup[4][p[-4]] + lookup[4][q[-7]];
    sample += lookup[5][p[-5]] + lookup[5][q[-6]];
    return sample;
}

// count samples; p[-11..-1] and q[-11..-1] hold the history. Eight samples
// per step, each its own chain of additions, so that the table loads of one
// overlap the additions of the others.
void BlockSamples(const double (*lookup)[256], const uint8_t* p, const uint8_t* q, size_t count, double* target,
                  ptrdiff_t targetStride)
{
    constexpr size_t kStep = 8;
    size_t n = 0;
    for (; n + kStep <= count; n += kStep, p += kStep, q += kStep) {
        double s[kStep];
        for (size_t i = 0; i < kStep; ++i)
            s[i] = 0.0;
#pragma GCC unroll 6
        for (int j = 0; j < 6; ++j)
#pragma GCC unroll 8
            for (int i = 0; i < int(kStep); ++i)
                s[i] += lookup[j][p[i - j]] + lookup[j][q[i + j - 11]];
        for (size_t i = 0; i < kStep; ++i, target += targetStride)
            *target = s[i];
    }
    for (; n < count; ++n, ++p, ++q, target += targetStride)
        *target = OneSample(lookup, p, q);
}

#if defined(__x86_64__) || defined(__i386__)
#define CZ_DSD_VECTOR 1
#define CZ_AVX512 __attribute__((target("avx512f"))) inline

// rowB of b[i] in the low half, of b[i + 4] in the high one.
CZ_AVX512 __m512d RowPair(const Tables& t, const uint8_t* b, int i)
{
    return _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(_mm256_load_pd(t.rowB[b[i]])),
                                    _mm256_load_pd(t.rowB[b[i + 4]]), 1);
}

// Eight bytes' rows turned into columns: lane i of plain[j] is
// lookup[j][b[i]], of mirrored[j] lookup[j][reversed[b[i]]]. The usual
// three-stage 8x8 transpose for rowA, a 4x4 one in each half for rowB.
CZ_AVX512 void Columns(const Tables& t, const uint8_t* b, __m512d* plain, __m512d* mirrored)
{
    const __m512d r0 = _mm512_load_pd(t.rowA[b[0]]), r1 = _mm512_load_pd(t.rowA[b[1]]);
    const __m512d r2 = _mm512_load_pd(t.rowA[b[2]]), r3 = _mm512_load_pd(t.rowA[b[3]]);
    const __m512d r4 = _mm512_load_pd(t.rowA[b[4]]), r5 = _mm512_load_pd(t.rowA[b[5]]);
    const __m512d r6 = _mm512_load_pd(t.rowA[b[6]]), r7 = _mm512_load_pd(t.rowA[b[7]]);
    // Pairs of rows: the even lanes of rows 0 and 1 in t0, the odd in t1.
    // Here and below the zero-masked forms with every lane kept: GCC 12
    // warns about the plain ones' undefined pass-through operand.
    constexpr __mmask8 all = 0xFF;
    const __m512d t0 = _mm512_maskz_unpacklo_pd(all, r0, r1), t1 = _mm512_maskz_unpackhi_pd(all, r0, r1);
    const __m512d t2 = _mm512_maskz_unpacklo_pd(all, r2, r3), t3 = _mm512_maskz_unpackhi_pd(all, r2, r3);
    const __m512d t4 = _mm512_maskz_unpacklo_pd(all, r4, r5), t5 = _mm512_maskz_unpackhi_pd(all, r4, r5);
    const __m512d t6 = _mm512_maskz_unpacklo_pd(all, r6, r7), t7 = _mm512_maskz_unpackhi_pd(all, r6, r7);
    // Four rows: lanes 0 and 4 (or 1 and 5, 2 and 6, 3 and 7) of rows 0..3.
    const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512d u0 = _mm512_permutex2var_pd(t0, low, t2), u1 = _mm512_permutex2var_pd(t0, high, t2);
    const __m512d u2 = _mm512_permutex2var_pd(t1, low, t3), u3 = _mm512_permutex2var_pd(t1, high, t3);
    const __m512d u4 = _mm512_permutex2var_pd(t4, low, t6), u5 = _mm512_permutex2var_pd(t4, high, t6);
    const __m512d u6 = _mm512_permutex2var_pd(t5, low, t7), u7 = _mm512_permutex2var_pd(t5, high, t7);
    plain[0] = _mm512_maskz_shuffle_f64x2(all, u0, u4, 0x44);
    plain[4] = _mm512_maskz_shuffle_f64x2(all, u0, u4, 0xEE);
    plain[2] = _mm512_maskz_shuffle_f64x2(all, u1, u5, 0x44);
    mirrored[0] = _mm512_maskz_shuffle_f64x2(all, u1, u5, 0xEE);
    plain[1] = _mm512_maskz_shuffle_f64x2(all, u2, u6, 0x44);
    plain[5] = _mm512_maskz_shuffle_f64x2(all, u2, u6, 0xEE);
    plain[3] = _mm512_maskz_shuffle_f64x2(all, u3, u7, 0x44);
    mirrored[1] = _mm512_maskz_shuffle_f64x2(all, u3, u7, 0xEE);
    // rowB: rows i and i + 4 side by side, then each half transposed; the
    // 128-bit blocks of rows 0..3 then 4..7 of one lane make a column.
    const __m512d z0 = RowPair(t, b, 0), z1 = RowPair(t, b, 1), z2 = RowPair(t, b, 2), z3 = RowPair(t, b, 3);
    const __m512d v0 = _mm512_maskz_unpacklo_pd(all, z0, z1), v1 = _mm512_maskz_unpackhi_pd(all, z0, z1);
    const __m512d v2 = _mm512_maskz_unpacklo_pd(all, z2, z3), v3 = _mm512_maskz_unpackhi_pd(all, z2, z3);
    mirrored[2] = _mm512_permutex2var_pd(v0, low, v2);
    mirrored[4] = _mm512_permutex2var_pd(v0, high, v2);
    mirrored[3] = _mm512_permutex2var_pd(v1, low, v3);
    mirrored[5] = _mm512_permutex2var_pd(v1, high, v3);
}

// Lanes 8 - k.. of older then lanes ..7 - k of newer: the column of the
// group that starts k bytes before newer's.
template <int k>
CZ_AVX512 __m512d Back(__m512d newer, __m512d older)
{
    if constexpr (k == 0)
        return newer;
    else if constexpr (k == 8)
        return older;
    else
        return _mm512_castsi512_pd(
            _mm512_maskz_alignr_epi64(0xFF, _mm512_castpd_si512(newer), _mm512_castpd_si512(older), 8 - k));
}

// The pair of table j for eight samples: lookup[j] of the bytes j back from
// each plus lookup[j] of the reversed bytes 11 - j back.
template <int j>
CZ_AVX512 __m512d Pair(const __m512d* p, const __m512d* pBefore, const __m512d* q, const __m512d* qBefore,
                       const __m512d* qTwoBefore)
{
    constexpr int k = 11 - j;
    __m512d mirrored;
    if constexpr (k <= 8)
        mirrored = Back<k>(q[j], qBefore[j]);
    else
        mirrored = Back<k - 8>(qBefore[j], qTwoBefore[j]);
    return _mm512_add_pd(Back<j>(p[j], pBefore[j]), mirrored);
}

// The columns of eight bytes for the newer half of the filter (p) and the
// mirrored one (q).
template <bool lsbFirst>
CZ_AVX512 void RoleColumns(const Tables& t, const uint8_t* b, __m512d* p, __m512d* q)
{
    if constexpr (lsbFirst)
        Columns(t, b, q, p);
    else
        Columns(t, b, p, q);
}

// groups x 8 samples, eight at a time, one lane each, from y as the source
// stores its bytes (16 bytes of history): the columns of eight new bytes
// per step, the older ones kept from the steps before (the newer half of
// the filter reaches one group back, the mirrored half two). The newer
// half reads the bytes earliest bit highest: plain columns for such bytes,
// the mirrored ones for bytes stored earliest bit lowest; the mirrored half
// the other way round. Each lane adds as the FIFO form does, in its order,
// so the doubles are the same.
template <bool lsbFirst>
__attribute__((target("avx512f"))) void VectorSamples(const Tables& t, const uint8_t* y, size_t groups,
                                                      double* target, ptrdiff_t targetStride)
{
    __m512d pNow[6], pBefore[6], qNow[6], qBefore[6], qTwoBefore[6], unused[6];
    RoleColumns<lsbFirst>(t, y - 16, unused, qTwoBefore);
    RoleColumns<lsbFirst>(t, y - 8, pBefore, qBefore);
    for (size_t g = 0; g < groups; ++g, y += 8) {
        RoleColumns<lsbFirst>(t, y, pNow, qNow);
        __m512d s = _mm512_setzero_pd();
        s = _mm512_add_pd(s, Pair<0>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        s = _mm512_add_pd(s, Pair<1>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        s = _mm512_add_pd(s, Pair<2>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        s = _mm512_add_pd(s, Pair<3>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        s = _mm512_add_pd(s, Pair<4>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        s = _mm512_add_pd(s, Pair<5>(pNow, pBefore, qNow, qBefore, qTwoBefore));
        if (targetStride == 1) {
            _mm512_storeu_pd(target, s);
            target += 8;
        } else if (targetStride == 2) {
            // Stereo: every other double of sixteen, two masked stores.
            const __m512i low = _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0);
            const __m512i high = _mm512_set_epi64(7, 7, 6, 6, 5, 5, 4, 4);
            _mm512_mask_storeu_pd(target, 0x55, _mm512_maskz_permutexvar_pd(0xFF, low, s));
            _mm512_mask_storeu_pd(target + 8, 0x55, _mm512_maskz_permutexvar_pd(0xFF, high, s));
            target += 16;
        } else {
            alignas(64) double lanes[8];
            _mm512_store_pd(lanes, s);
            for (int i = 0; i < 8; ++i, target += targetStride)
                *target = lanes[i];
        }
        for (int j = 0; j < 6; ++j) {
            pBefore[j] = pNow[j];
            qTwoBefore[j] = qBefore[j];
            qBefore[j] = qNow[j];
        }
    }
}
#undef CZ_AVX512
#endif

// count samples from y as the source stores its bytes, p and q as the
// tables read them (16 bytes of history each), by the vector form where the
// processor has it.
void Samples(const Tables& t, const uint8_t* y, bool lsbFirst, const uint8_t* p, const uint8_t* q, size_t count,
             double* target, ptrdiff_t targetStride)
{
    size_t done = 0;
#ifdef CZ_DSD_VECTOR
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512 && g_vectorAllowed.load(std::memory_order_relaxed)) {
        done = count / 8 * 8;
        if (lsbFirst)
            VectorSamples<true>(t, y, count / 8, target, targetStride);
        else
            VectorSamples<false>(t, y, count / 8, target, targetStride);
    }
#endif
    BlockSamples(t.lookup, p + done, q + done, count - done, target + ptrdiff_t(done) * targetStride, targetStride);
}

} // namespace

DSDDecimatorState* DSDDecimatorInit()
{
    // Decoder threads may start several DSD channels at once; the tables
    // are filled once, and every caller waits until they are complete.
    std::call_once(g_tablesOnce, BuildTables);
    auto* state = new (std::nothrow) DSDDecimatorState;
    if (state)
        DSDDecimatorReset(state);
    return state;
}

void DSDDecimatorReset(DSDDecimatorState* state)
{
    if (!state)
        return;
    std::memset(state->fifo, kIdleByte, sizeof state->fifo);
    state->position = 0;
}

DSDDecimatorState* DSDDecimatorClone(const DSDDecimatorState* state)
{
    if (!state)
        return nullptr;
    auto* copy = new (std::nothrow) DSDDecimatorState;
    if (copy)
        *copy = *state;
    return copy;
}

void DSDDecimatorFree(DSDDecimatorState* state)
{
    delete state;
}

void DSDDecimatorTranslateReference(DSDDecimatorState* state, size_t count, const uint8_t* source,
                                    ptrdiff_t sourceStride, bool lsbFirst, double* target, ptrdiff_t targetStride)
{
    if (!state || !source || !target)
        return;
    const Tables& t = g_tables;
    uint8_t* fifo = state->fifo;
    unsigned pos = state->position & 15;
    for (size_t n = 0; n < count; ++n, source += sourceStride, target += targetStride) {
        uint8_t b = *source;
        fifo[pos] = lsbFirst ? t.reversed[b] : b;
        // The byte six places back now serves the mirrored half of the filter.
        uint8_t& mirrored = fifo[(pos + 10) & 15];
        mirrored = t.reversed[mirrored];
        double sample = 0.0;
        for (unsigned i = 0; i < 6; ++i)
            sample += t.lookup[i][fifo[(pos - i) & 15]] + t.lookup[i][fifo[(pos + 5 + i) & 15]];
        *target = sample;
        pos = (pos + 1) & 15;
    }
    state->position = pos;
}

void DSDDecimatorTranslate(DSDDecimatorState* state, size_t count, const uint8_t* source,
                           ptrdiff_t sourceStride, bool lsbFirst, double* target, ptrdiff_t targetStride)
{
    if (!state || !source || !target)
        return;
    if (count < kBlockMin) {
        DSDDecimatorTranslateReference(state, count, source, sourceStride, lsbFirst, target, targetStride);
        return;
    }
    const Tables& t = g_tables;
    uint8_t* fifo = state->fifo;
    const unsigned pos = state->position & 15;
    // The byte sequence as the source stores it (y) and bit-reversed (r),
    // each the 16 bytes before this call from the FIFO (held earliest bit
    // highest, those more than six back reversed), then the new bytes.
    uint8_t y[kHistory + kBlockBytes], r[kHistory + kBlockBytes];
    for (unsigned k = 1; k <= kHistory; ++k) {
        uint8_t b = fifo[(pos - k) & 15];
        if (k >= 7)
            b = t.reversed[b];
        y[kHistory - k] = lsbFirst ? t.reversed[b] : b;
        r[kHistory - k] = t.reversed[y[kHistory - k]];
    }
    // The tables read bytes earliest bit highest: the newer half of the
    // filter reads them so, the mirrored half reversed.
    const uint8_t* p = lsbFirst ? r + kHistory : y + kHistory;
    const uint8_t* q = lsbFirst ? y + kHistory : r + kHistory;
    size_t done = 0;
    while (done < count) {
        const size_t n = std::min(kBlockBytes, count - done);
        const uint8_t* s = source + ptrdiff_t(done) * sourceStride;
        if (sourceStride == 1)
            std::memcpy(y + kHistory, s, n);
        else
            for (size_t i = 0; i < n; ++i)
                y[kHistory + i] = s[ptrdiff_t(i) * sourceStride];
        ReverseBytes(y + kHistory, r + kHistory, n);
        Samples(t, y + kHistory, lsbFirst, p, q, n, target + ptrdiff_t(done) * targetStride, targetStride);
        // A last pass shorter than the history overlaps it.
        std::memmove(y, y + n, kHistory);
        std::memmove(r, r + n, kHistory);
        done += n;
    }
    // The FIFO as the byte-at-a-time form leaves it: the last 16 bytes
    // earliest bit highest, each more than six back reversed. y[0..15]
    // holds them (at least 32 came in this call).
    const unsigned end = unsigned(pos + count) & 15;
    for (unsigned k = 1; k <= 16; ++k) {
        uint8_t b = y[kHistory - k];
        if (lsbFirst)
            b = t.reversed[b];
        fifo[(end - k) & 15] = k >= 7 ? t.reversed[b] : b;
    }
    state->position = end;
}

void DSDDecimatorAllowVectors(bool allowed)
{
    g_vectorAllowed.store(allowed, std::memory_order_relaxed);
}
