// Real discrete Fourier transform of n points (a power of two, at least 4),
// in double precision, computed by a complex transform of n / 2 points.
//
// The spectrum is packed into the n numbers of the input ("rdft" layout):
//   a[0] = sum of a[j] (DC), a[1] = sum of a[j] cos(pi j) (Nyquist),
//   a[2k] = sum of a[j] cos(2 pi j k / n), a[2k+1] = sum of a[j] sin(2 pi j k / n)
// for 0 < k < n / 2. Inverse undoes that packing without scaling: Forward
// followed by Inverse gives n / 2 times the input.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/dsp/FFT.h"

class RealFFT
{
public:
    RealFFT() = default;
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    // Prepares the tables for n points; false when n is not a power of two
    // of at least 4 or the tables cannot be allocated.
    bool Setup(int32_t n);
    void Free();
    int32_t Size() const { return n_; }

    // In place on n numbers.
    void Forward(double* a) const;
    void Inverse(double* a) const;

private:
    int32_t n_ = 0;
    FFTPlanDouble* plan_ = nullptr;  // n / 2 complex points
    std::vector<double> roots_;      // cos, sin of 2 pi k / n for k = 0 .. n / 4
};
