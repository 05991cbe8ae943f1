// Single-precision in-place complex FFT for power-of-two sizes (the audio
// fingerprint runs it on blocks of 8192 points), and two small numeric
// helpers that go with it.
#pragma once

#include <cstdint>

// Number of significant bits of x: 0 for 0, else floor(log2 x) + 1.
int BitLength(uint32_t x);

// The nearest integer, halves away from zero. Values beyond the 32-bit range
// give its nearest end, NaN gives 0.
int32_t RoundToInt(float x);

// A transform plan for one size. The caller fills `work` (n complex values as
// interleaved real, imaginary floats) and transforms it in place; the other
// fields belong to the transform. One thread at a time uses a plan.
struct FFTPlan
{
    int32_t n = 0;
    float* twiddles = nullptr;  // the twiddle factors of every pass
    float* scratch = nullptr;   // 2 * n floats the passes alternate with
    float* work = nullptr;      // 2 * n floats
};

// A plan for n points; null when n is not a power of two (1 .. 2^28) or the
// tables cannot be allocated.
FFTPlan* FFTPlanCreate(int32_t n);

// X[k] = sum over j of x[j] e^(-2 pi i j k / n), in place, unscaled, in
// natural order. `data` holds plan->n interleaved complex floats (usually
// plan->work).
void FFTTransform(const FFTPlan* plan, float* data);

void FFTPlanFree(FFTPlan* plan);

// With true, transforms use 128-bit vectors even where the processor has
// AVX2 (both give the same result within float rounding); returns the
// previous setting. For comparing the two code paths.
bool FFTLimitTo128BitVectors(bool limit);
