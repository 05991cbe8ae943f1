#include "decode/dsp/DSDDecimator.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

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
    // table 5 holds the centre taps, table 0 the outermost.
    double lookup[6][256];
    // byTap[j][e]: what byte e, j bytes before the newest, adds to a sample:
    // lookup[j] for j < 6, the mirrored half lookup[11 - j] of the reversed
    // byte beyond. Lets a block run over the plain byte sequence instead of
    // the FIFO with its in-place reversals.
    double byTap[12][256];
    // The same indexed by the byte as stored earliest bit lowest.
    double byTapLsb[12][256];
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
    for (int j = 0; j < 12; ++j)
        for (int v = 0; v < 256; ++v)
            g_tables.byTap[j][v] = j < 6 ? g_tables.lookup[j][v] : g_tables.lookup[11 - j][g_tables.reversed[v]];
    for (int j = 0; j < 12; ++j)
        for (int v = 0; v < 256; ++v)
            g_tables.byTapLsb[j][v] = g_tables.byTap[j][g_tables.reversed[v]];
}

// Bytes of one call handled through the FIFO before (and instead of) the
// block path: too few to pay for setting it up.
constexpr size_t kBlockMin = 32;
// Bytes per pass of the block path (plus the 11 of history before them).
constexpr size_t kBlockBytes = 2048;
constexpr size_t kHistory = 11;

// samples for count bytes y[0..count-1], y[-11..-1] holding the history,
// none reversed, through byTap or byTapLsb as the bytes are stored. The
// additions are those of the FIFO form in the same order, so both give the
// same doubles.
void BlockSamples(const double (*tap)[256], const uint8_t* y, size_t count, double* target,
                  ptrdiff_t targetStride)
{
    for (size_t n = 0; n < count; ++n, target += targetStride) {
        const uint8_t* p = y + n;
        double sample = 0.0;
        sample += tap[0][p[0]] + tap[11][p[-11]];
        sample += tap[1][p[-1]] + tap[10][p[-10]];
        sample += tap[2][p[-2]] + tap[9][p[-9]];
        sample += tap[3][p[-3]] + tap[8][p[-8]];
        sample += tap[4][p[-4]] + tap[7][p[-7]];
        sample += tap[5][p[-5]] + tap[6][p[-6]];
        *target = sample;
    }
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
    // The byte sequence: the 11 before this call from the FIFO (held
    // earliest bit highest, those more than six back reversed), then the new
    // bytes, all as the source stores them.
    uint8_t y[kHistory + kBlockBytes];
    for (unsigned k = 1; k <= kHistory; ++k) {
        uint8_t b = fifo[(pos - k) & 15];
        if (k >= 7)
            b = t.reversed[b];
        y[kHistory - k] = lsbFirst ? t.reversed[b] : b;
    }
    const double(*tap)[256] = lsbFirst ? t.byTapLsb : t.byTap;
    if (sourceStride == 1) {
        // Contiguous bytes are read where they lie: the first 11 samples
        // from the history and the source's start, the rest from the source.
        std::memcpy(y + kHistory, source, kHistory);
        BlockSamples(tap, y + kHistory, kHistory, target, targetStride);
        BlockSamples(tap, source + kHistory, count - kHistory, target + ptrdiff_t(kHistory) * targetStride,
                     targetStride);
        std::memcpy(y, source + count - kHistory, kHistory);
    } else {
        size_t done = 0;
        while (done < count) {
            const size_t n = std::min(kBlockBytes, count - done);
            const uint8_t* s = source + ptrdiff_t(done) * sourceStride;
            for (size_t i = 0; i < n; ++i)
                y[kHistory + i] = s[ptrdiff_t(i) * sourceStride];
            BlockSamples(tap, y + kHistory, n, target + ptrdiff_t(done) * targetStride, targetStride);
            std::memmove(y, y + n, kHistory);
            done += n;
        }
    }
    // The FIFO as the byte-at-a-time form leaves it: the last 16 bytes
    // earliest bit highest, each more than six back reversed. y[0..10] holds
    // the last 11, and at least 21 more came in this call, the five before
    // them still at the source.
    const unsigned end = unsigned(pos + count) & 15;
    for (unsigned k = 1; k <= 16; ++k) {
        uint8_t b = k <= kHistory ? y[kHistory - k] : source[ptrdiff_t(count - k) * sourceStride];
        if (lsbFirst)
            b = t.reversed[b];
        fifo[(end - k) & 15] = k >= 7 ? t.reversed[b] : b;
    }
    state->position = end;
}
