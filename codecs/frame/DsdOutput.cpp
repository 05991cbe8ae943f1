#include "codecs/frame/DsdOutput.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "decode/host/DecoderModule.h"

namespace {
// Off in tests that hold the narrower forms to the same values on a machine
// with the widest.
std::atomic<bool> g_quantizeWide{true};
} // namespace

void QuantizeAllowWideVectors(bool allowed)
{
    g_quantizeWide.store(allowed, std::memory_order_relaxed);
}

bool TakeDsdModeKey(const wchar_t* key, uint32_t& mode, const STNStdReport* report)
{
    if (!key)
        return false;
    const bool dop = XStrEqualExact(key, L"ForceDOP");
    if (!dop && !XStrEqualExact(key, L"ForceNoneDOP"))
        return false;
    LogLine(key, report, "Set");
    mode = dop ? kDsdModeDoP : kDsdModePCM;
    return true;
}

uint8_t* PackDoP(const uint8_t* dsd, size_t pairs, uint32_t channels, uint8_t* out)
{
    for (size_t f = 0; f < pairs; ++f) {
        const uint8_t marker = (f & 1) ? 0xFA : 0x05;
        const uint8_t* first = dsd + 2 * f * channels;
        const uint8_t* second = first + channels;
        for (uint32_t c = 0; c < channels; ++c) {
            *out++ = second[c];
            *out++ = first[c];
            *out++ = marker;
        }
    }
    return out;
}

bool DsdDecimators::Make(size_t n)
{
    while (states.size() < n) {
        DSDDecimatorState* s = DSDDecimatorInit();
        if (!s)
            return false;
        states.push_back(s);
    }
    return true;
}

void DsdDecimators::Free()
{
    for (DSDDecimatorState* s : states)
        DSDDecimatorFree(s);
    states.clear();
}

void DsdDecimators::Reset()
{
    for (DSDDecimatorState* s : states)
        DSDDecimatorReset(s);
}

void DsdDecimators::Translate(const uint8_t* dsd, size_t frames, uint32_t channels, bool lsbFirst, double* out)
{
    for (uint32_t c = 0; c < channels && c < states.size(); ++c)
        DSDDecimatorTranslate(states[c], frames, dsd + c, ptrdiff_t(channels), lsbFirst, out + c, ptrdiff_t(channels));
}

namespace {

// v x full, halves away from zero, clamped to the type's range; inline
// arithmetic, since it runs once per decimated sample.
inline int64_t ScaledInt(double v, double full)
{
    const double x = std::clamp(v * full, -full, full - 1);
    return x >= 0 ? int64_t(x + 0.5) : -int64_t(-x + 0.5);
}

} // namespace

uint8_t* StoreDecimated(const double* in, size_t count, uint16_t bits, bool isFloat, uint8_t* out)
{
    if (isFloat) {
        for (size_t i = 0; i < count; ++i) {
            if (bits == 64) {
                std::memcpy(out, &in[i], 8);
                out += 8;
            } else {
                const float f = float(in[i]);
                std::memcpy(out, &f, 4);
                out += 4;
            }
        }
        return out;
    }
    const uint32_t bytes = bits / 8;
    const double full = std::ldexp(1.0, bits - 1);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(ScaledInt(in[i], full));
        for (uint32_t k = 0; k < bytes; ++k)
            *out++ = uint8_t(v >> (8 * k));
    }
    return out;
}

void DsdDecimators::TranslatePlanar(const uint8_t* dsd, size_t frames, size_t channelStride, uint32_t channels,
                                    bool lsbFirst, double* out)
{
    for (uint32_t c = 0; c < channels && c < states.size(); ++c)
        DSDDecimatorTranslate(states[c], frames, dsd + c * channelStride, 1, lsbFirst, out + c, ptrdiff_t(channels));
}

namespace {

// v x full rounded as ScaledInt rounds it (halves away from zero, clamped),
// over full again; full and inverse are powers of two, so the values are
// exact. + 0.0 makes the zero of a small negative sample +0.0, as the
// integer read back gives.
inline double QuantizeOne(double v, double full, double inverse)
{
    const double x = std::clamp(v * full, -full, full - 1);
    return std::copysign(std::trunc(std::fabs(x) + 0.5), x) * inverse + 0.0;
}

#if defined(__x86_64__) || defined(__i386__)
// Four at a time, the same operations; returns where the rest starts.
__attribute__((target("avx2"))) size_t QuantizeAvx2(double* samples, size_t count, double full, double inverse)
{
    const __m256d scale = _mm256_set1_pd(full), lo = _mm256_set1_pd(-full), hi = _mm256_set1_pd(full - 1);
    const __m256d back = _mm256_set1_pd(inverse), half = _mm256_set1_pd(0.5), sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m256d x = _mm256_mul_pd(_mm256_loadu_pd(samples + i), scale);
        x = _mm256_min_pd(_mm256_max_pd(x, lo), hi);
        const __m256d magnitude = _mm256_round_pd(_mm256_add_pd(_mm256_andnot_pd(sign, x), half),
                                                  _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d r = _mm256_or_pd(magnitude, _mm256_and_pd(sign, x));
        _mm256_storeu_pd(samples + i, _mm256_add_pd(_mm256_mul_pd(r, back), zero));
    }
    return i;
}

// Eight at a time, the same operations (the zero-masked forms with every
// lane kept: GCC 12 warns about the plain ones' undefined pass-through
// operand). Twice the AVX2 form's width where the processor has it.
__attribute__((target("avx512f"))) size_t QuantizeAvx512(double* samples, size_t count, double full, double inverse)
{
    constexpr __mmask8 all = 0xFF;
    const __m512d scale = _mm512_set1_pd(full), lo = _mm512_set1_pd(-full), hi = _mm512_set1_pd(full - 1);
    const __m512d back = _mm512_set1_pd(inverse), half = _mm512_set1_pd(0.5);
    const __m512i sign = _mm512_set1_epi64(INT64_MIN);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512d x =
            _mm512_maskz_min_pd(all, _mm512_maskz_max_pd(all, _mm512_mul_pd(_mm512_loadu_pd(samples + i), scale), lo), hi);
        const __m512i bits = _mm512_castpd_si512(x);
        const __m512d magnitude = _mm512_maskz_roundscale_pd(
            all, _mm512_add_pd(_mm512_castsi512_pd(_mm512_maskz_andnot_epi64(all, sign, bits)), half),
            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d r =
            _mm512_castsi512_pd(_mm512_or_si512(_mm512_castpd_si512(magnitude), _mm512_and_si512(sign, bits)));
        _mm512_storeu_pd(samples + i, _mm512_add_pd(_mm512_mul_pd(r, back), _mm512_setzero_pd()));
    }
    return i;
}
#endif

} // namespace

void QuantizeDecimated(double* samples, size_t count, uint16_t bits, bool isFloat)
{
    if (isFloat) {
        if (bits != 64)
            for (size_t i = 0; i < count; ++i)
                samples[i] = double(float(samples[i]));
        return;
    }
    const double full = std::ldexp(1.0, bits - 1), inverse = std::ldexp(1.0, 1 - bits);
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx512 = __builtin_cpu_supports("avx512f"), avx2 = __builtin_cpu_supports("avx2");
    if (avx512 && g_quantizeWide.load(std::memory_order_relaxed))
        i = QuantizeAvx512(samples, count, full, inverse);
    if (avx2)
        i += QuantizeAvx2(samples + i, count - i, full, inverse);
#endif
    for (; i < count; ++i)
        samples[i] = QuantizeOne(samples[i], full, inverse);
}
