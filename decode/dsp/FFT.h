// In-place complex FFT for power-of-two sizes, in single precision (the audio
// fingerprint runs it on blocks of 8192 points) and in double precision, and
// two small numeric helpers that go with it.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of significant bits of x: 0 for 0, else floor(log2 x) + 1.
int BitLength(uint32_t x);

// The nearest integer, halves away from zero. Values beyond the 32-bit range
// give its nearest end, NaN gives 0.
int32_t RoundToInt(float x);

// How the permuted transforms of large sizes split them (FFT.cpp's own).
struct FFTSplit;

// A transform plan for one size. The caller fills `work` (n complex values as
// interleaved real, imaginary numbers) and transforms it in place; the other
// fields belong to the transform. One thread at a time uses a plan.
template <class T>
struct FFTPlanOf
{
    int32_t n = 0;
    T* twiddles = nullptr;  // the twiddle factors of every pass
    T* scratch = nullptr;   // 2 * n numbers the passes alternate with
    T* work = nullptr;      // 2 * n numbers
    FFTSplit* split = nullptr;  // double precision, large sizes
};

// Single precision: the fingerprint's transform.
using FFTPlan = FFTPlanOf<float>;
// Double precision, the same algorithm: the long filters of the sample-rate
// converter, whose stop band lies far below float rounding.
using FFTPlanDouble = FFTPlanOf<double>;

// A plan for n points; null when n is not a power of two (1 .. 2^28) or the
// tables cannot be allocated.
FFTPlan* FFTPlanCreate(int32_t n);
FFTPlanDouble* FFTPlanCreateDouble(int32_t n);

// X[k] = sum over j of x[j] e^(-2 pi i j k / n), in place, unscaled, in
// natural order. `data` holds plan->n interleaved complex numbers (usually
// plan->work).
void FFTTransform(const FFTPlan* plan, float* data);
void FFTTransformDouble(const FFTPlanDouble* plan, double* data);

// The two halves of a convolution by transforms, in double precision, for
// callers that only multiply the spectrum pointwise and transform back: the
// bins may then lie in an order of the plan's choosing (the "permuted"
// order), which lets large transforms skip reordering passes. Both compute
// the same forward transform as FFTTransformDouble (the inverse is taken,
// as with it, by swapping real and imaginary parts before and after):
//   ToPermuted: natural order in, bins out in the permuted order;
//   FromPermuted: input in the permuted order, natural order out.
// FFTPermutedIndex gives where natural bin k lies in the permuted order.
void FFTTransformDoubleToPermuted(const FFTPlanDouble* plan, double* data);
void FFTTransformDoubleFromPermuted(const FFTPlanDouble* plan, double* data);
size_t FFTPermutedIndex(const FFTPlanDouble* plan, size_t k);

void FFTPlanFree(FFTPlan* plan);
void FFTPlanFreeDouble(FFTPlanDouble* plan);

// With true, transforms (and the sample-rate converter's inner products)
// use 128-bit vectors even where the processor has AVX2 and FMA (both give
// the same result within rounding); returns the previous setting. For
// comparing the two code paths.
bool FFTLimitTo128BitVectors(bool limit);
// Whether 256-bit vectors with FMA are in use now: the processor has them
// and no limit is set.
bool FFTUses256BitVectors();
// With true, the sample-rate converter's inner products use at most 256-bit
// vectors where the processor has AVX-512 (the transforms never use more:
// they wait on the caches, not on the arithmetic); returns the previous
// setting. For comparing the code paths.
bool FFTLimitTo256BitVectors(bool limit);
// Whether 512-bit vectors are in use now: the processor has AVX-512F and
// neither limit is set.
bool FFTUses512BitVectors();
