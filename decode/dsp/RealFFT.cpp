// The n real inputs are taken as n / 2 complex values z[j] = a[2j] + i a[2j+1]
// and transformed by the complex FFT; the spectra of the even and the odd
// samples are separated from it and combined with the twiddles e^(-2 pi i k / n).
// The inverse runs the same steps backwards, using the forward complex
// transform on the conjugate.
#include "decode/dsp/RealFFT.h"

#include <cmath>
#include <new>

RealFFT::~RealFFT()
{
    Free();
}

void RealFFT::Free()
{
    FFTPlanFreeDouble(plan_);
    plan_ = nullptr;
    n_ = 0;
    roots_.clear();
    roots_.shrink_to_fit();
}

bool RealFFT::Setup(int32_t n)
{
    Free();
    if (n < 4 || (n & (n - 1)) != 0)
        return false;
    plan_ = FFTPlanCreateDouble(n / 2);
    if (!plan_)
        return false;
    try {
        roots_.resize(2 * size_t(n / 4 + 1));
    } catch (const std::bad_alloc&) {
        Free();
        return false;
    }
    for (int32_t k = 0; k <= n / 4; ++k) {
        const double x = 2.0 * M_PI * double(k) / double(n);
        roots_[2 * size_t(k)] = std::cos(x);
        roots_[2 * size_t(k) + 1] = std::sin(x);
    }
    n_ = n;
    return true;
}

void RealFFT::Forward(double* a) const
{
    const size_t m = size_t(n_) / 2;
    FFTTransformDouble(plan_, a);
    const double z0r = a[0], z0i = a[1];
    a[0] = z0r + z0i;
    a[1] = z0r - z0i;
    for (size_t k = 1; k <= m / 2; ++k) {
        double* p = a + 2 * k;
        double* q = a + 2 * (m - k);
        const double ar = p[0], ai = p[1], br = q[0], bi = q[1];
        // Even and odd spectra at k: E = (Z[k] + conj Z[m-k]) / 2, O = (Z[k] - conj Z[m-k]) / 2i.
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
        const double orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);
        const double c = roots_[2 * k], s = roots_[2 * k + 1];
        // T = e^(-2 pi i k / n) O.
        const double tr = c * orr + s * oi, ti = c * oi - s * orr;
        // X[k] = E + T and X[m-k] = conj(E - T), stored as (Re, -Im).
        p[0] = er + tr;
        p[1] = -(ei + ti);
        q[0] = er - tr;
        q[1] = ei - ti;
    }
}

void RealFFT::Inverse(double* a) const
{
    const size_t m = size_t(n_) / 2;
    const double x0 = a[0], xm = a[1];
    a[0] = 0.5 * (x0 + xm);
    a[1] = -0.5 * (x0 - xm);
    for (size_t k = 1; k <= m / 2; ++k) {
        double* p = a + 2 * k;
        double* q = a + 2 * (m - k);
        const double xr = p[0], xi = -p[1], yr = q[0], yi = -q[1];
        const double er = 0.5 * (xr + yr), ei = 0.5 * (xi - yi);
        const double dr = xr - yr, di = xi + yi;
        const double c = roots_[2 * k], s = roots_[2 * k + 1];
        const double orr = 0.5 * (dr * c - di * s), oi = 0.5 * (dr * s + di * c);
        // conj(Z[k]) and conj(Z[m-k]) with Z = E + iO.
        p[0] = er - oi;
        p[1] = -(ei + orr);
        q[0] = er + oi;
        q[1] = ei - orr;
    }
    FFTTransformDouble(plan_, a);
    for (size_t j = 1; j < size_t(n_); j += 2)
        a[j] = -a[j];
}
