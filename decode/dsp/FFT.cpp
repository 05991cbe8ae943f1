// Radix-4 Stockham FFT (decimation in frequency, self-sorting). Each pass
// reads one buffer and writes the other already in natural order, so no
// bit-reversal permutation is needed and every pass streams through memory
// (the scattered swaps of a permutation cost as much as the whole transform
// at 8192 points). With n = 2 * 4^k a last radix-2 pass finishes in place.
//
// The passes work on vectors of 128 bits (every x86-64 and ARM processor) or,
// where the processor has AVX2 and FMA, of 256 bits: 2 or 4 complex floats,
// 1 or 2 complex doubles.
#include "decode/dsp/FFT.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

// Large double-precision sizes in the permuted order. n = N1 x N2 points
// are seen as N1 rows of N2 (point j1 N2 + j2). The transform is then N2
// transforms of N1 points down the columns, a twiddle w^(k1 j2) on every
// point (w = e^(-2 pi i / n)) and N1 transforms of N2 points along the rows,
// which leaves bin k1 + N1 k2 at k1 N2 + k2. Each sub-transform fits in the
// first- or second-level cache, and the whole array is read and written
// twice instead of once per radix-4 pass; the natural order would need a
// transposition on top, which costs as much as one of the stages.
struct FFTSplit
{
    size_t rows = 0;     // N1: points of the column transforms
    size_t columns = 0;  // N2: points of the row transforms
    int rowBits = 0;     // log2 N1
    FFTPlanOf<double> rowPlan;  // N2 points; its scratch lies in the main plan's
    // The radix-4 passes of the column transforms, L = N1, N1 / 4, ... 4, as
    // Pass4 reads them.
    double* columnTables = nullptr;
    // w^m = high[m >> lowBits] x low[m & (2^lowBits - 1)]: two tables of
    // about sqrt(n) roots instead of one of n, which would be as large as
    // the data it multiplies.
    double* lowRoots = nullptr;
    double* highRoots = nullptr;
    int lowBits = 0;
    // The twiddle of row j, column c0 + b of a column block is
    // blockRoots[j] x blockSteps[j][b]: w^(j c0), made again for each block,
    // and w^(j b), made once.
    double* blockSteps = nullptr;
    double* blockRoots = nullptr;     // in the main plan's scratch
    double* columnBuffers = nullptr;  // two blocks of N1 x kSplitBlock points, in scratch
    double* tableMemory = nullptr;    // owns the tables above
};

int BitLength(uint32_t x)
{
    return x ? 32 - __builtin_clz(x) : 0;
}

int32_t RoundToInt(float x)
{
    if (std::isnan(x))
        return 0;
    // 2^31 is the first float beyond the range on either side.
    if (x >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::lround(x));
}

namespace {

#define CZ_FFT_INLINE inline __attribute__((always_inline))

typedef float F4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
typedef long long L2 __attribute__((vector_size(16)));
typedef long long L4 __attribute__((vector_size(32)));

template <class V, class T>
CZ_FFT_INLINE V Load(const T* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T, class V>
CZ_FFT_INLINE void Store(T* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// The vector types of one precision and width: T is the number type, W the
// complex values per vector.
template <class T, int Bits>
struct Vec;

// Two complex floats per vector.
template <>
struct Vec<float, 128>
{
    using T = float;
    using V = F4;
    static constexpr int W = 2;
    static CZ_FFT_INLINE V Swap(V v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }
    static CZ_FFT_INLINE V Splat(T f) { return V{f, f, f, f}; }
    static CZ_FFT_INLINE V Signs() { return V{-1.0f, 1.0f, -1.0f, 1.0f}; }
    // y0..y3 hold the outputs r = 0..3 of W consecutive p; they go to
    // o[4p + r] (counted in complex values).
    static CZ_FFT_INLINE void StoreQuads(T* o, V y0, V y1, V y2, V y3)
    {
        D2 a = (D2)y0, b = (D2)y1, c = (D2)y2, d = (D2)y3;
        Store(o, (V)__builtin_shufflevector(a, b, 0, 2));
        Store(o + 4, (V)__builtin_shufflevector(c, d, 0, 2));
        Store(o + 8, (V)__builtin_shufflevector(a, b, 1, 3));
        Store(o + 12, (V)__builtin_shufflevector(c, d, 1, 3));
    }
};

// Four complex floats per vector.
template <>
struct Vec<float, 256>
{
    using T = float;
    using V = F8;
    static constexpr int W = 4;
    static CZ_FFT_INLINE V Swap(V v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); }
    static CZ_FFT_INLINE V Splat(T f) { return V{f, f, f, f, f, f, f, f}; }
    static CZ_FFT_INLINE V Signs() { return V{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f}; }
    static CZ_FFT_INLINE void StoreQuads(T* o, V y0, V y1, V y2, V y3)
    {
        // A 4 x 4 transpose of complex values.
        D4 a = (D4)y0, b = (D4)y1, c = (D4)y2, d = (D4)y3;
        D4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
        D4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
        D4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
        D4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
        Store(o, (V)__builtin_shufflevector(t0, t2, 0, 1, 4, 5));
        Store(o + 8, (V)__builtin_shufflevector(t1, t3, 0, 1, 4, 5));
        Store(o + 16, (V)__builtin_shufflevector(t0, t2, 2, 3, 6, 7));
        Store(o + 24, (V)__builtin_shufflevector(t1, t3, 2, 3, 6, 7));
    }
};

// One complex double per vector.
template <>
struct Vec<double, 128>
{
    using T = double;
    using V = D2;
    static constexpr int W = 1;
    static CZ_FFT_INLINE V Swap(V v) { return __builtin_shufflevector(v, v, 1, 0); }
    static CZ_FFT_INLINE V Splat(T f) { return V{f, f}; }
    static CZ_FFT_INLINE V Signs() { return V{-1.0, 1.0}; }
    static CZ_FFT_INLINE V DupRe(V v) { return __builtin_shufflevector(v, v, 0, 0); }
    static CZ_FFT_INLINE V DupIm(V v) { return __builtin_shufflevector(v, v, 1, 1); }
    static CZ_FFT_INLINE void StoreQuads(T* o, V y0, V y1, V y2, V y3)
    {
        Store(o, y0);
        Store(o + 2, y1);
        Store(o + 4, y2);
        Store(o + 6, y3);
    }
};

// Two complex doubles per vector.
template <>
struct Vec<double, 256>
{
    using T = double;
    using V = D4;
    static constexpr int W = 2;
    static CZ_FFT_INLINE V Swap(V v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }
    static CZ_FFT_INLINE V Splat(T f) { return V{f, f, f, f}; }
    static CZ_FFT_INLINE V Signs() { return V{-1.0, 1.0, -1.0, 1.0}; }
    static CZ_FFT_INLINE V DupRe(V v) { return __builtin_shufflevector(v, v, 0, 0, 2, 2); }
    static CZ_FFT_INLINE V DupIm(V v) { return __builtin_shufflevector(v, v, 1, 1, 3, 3); }
    static CZ_FFT_INLINE void StoreQuads(T* o, V y0, V y1, V y2, V y3)
    {
        // Complex values move as pairs of 64-bit lanes.
        L4 a = (L4)y0, b = (L4)y1, c = (L4)y2, d = (L4)y3;
        Store(o, (V)__builtin_shufflevector(a, b, 0, 1, 4, 5));
        Store(o + 4, (V)__builtin_shufflevector(c, d, 0, 1, 4, 5));
        Store(o + 8, (V)__builtin_shufflevector(a, b, 2, 3, 6, 7));
        Store(o + 12, (V)__builtin_shufflevector(c, d, 2, 3, 6, 7));
    }
};

// v times w, given w's real part in every lane and its imaginary part as
// (-im, +im) pairs.
template <class S>
CZ_FFT_INLINE typename S::V Mul(typename S::V v, typename S::V re, typename S::V im)
{
    return v * re + S::Swap(v) * im;
}

// a times b, both as interleaved complex values.
template <class S>
CZ_FFT_INLINE typename S::V MulComplex(typename S::V a, typename S::V b)
{
    return a * S::DupRe(b) + S::Swap(a) * (S::DupIm(b) * S::Signs());
}

// The radix-4 butterfly of a, b, c, d (points p, p + L/4, p + L/2, p + 3L/4)
// before the twiddles: outputs r = 0..3.
template <class S>
CZ_FFT_INLINE void Butterfly4(typename S::V a, typename S::V b, typename S::V c, typename S::V d,
                              typename S::V& y0, typename S::V& y1, typename S::V& y2,
                              typename S::V& y3)
{
    typename S::V apc = a + c, amc = a - c, bpd = b + d;
    typename S::V jbmd = S::Swap(b - d) * S::Signs();  // i (b - d)
    y0 = apc + bpd;
    y1 = amc - jbmd;
    y2 = apc - bpd;
    y3 = amc + jbmd;
}

// Numbers of the first pass's table: for r = 1..3 a plane of the real parts
// and one of the imaginary parts of w^(rp), two numbers per p, so that W
// consecutive p load as one vector whatever W is.
size_t FirstTableSize(int n)
{
    return 3 * static_cast<size_t>(n);
}

// The first pass (stride 1, n >= 16) vectorised over p: x -> y.
template <class S>
CZ_FFT_INLINE void FirstPass(int n, const typename S::T* x, typename S::T* y, const typename S::T* tw)
{
    using V = typename S::V;
    const size_t q = static_cast<size_t>(n) / 4;  // points in a quarter
    const size_t plane = 2 * q;
    for (size_t p = 0; p < q; p += S::W) {
        V y0, y1, y2, y3;
        Butterfly4<S>(Load<V>(x + 2 * p), Load<V>(x + 2 * (p + q)), Load<V>(x + 2 * (p + 2 * q)),
                      Load<V>(x + 2 * (p + 3 * q)), y0, y1, y2, y3);
        const typename S::T* t = tw + 2 * p;
        y1 = Mul<S>(y1, Load<V>(t), Load<V>(t + plane));
        y2 = Mul<S>(y2, Load<V>(t + 2 * plane), Load<V>(t + 3 * plane));
        y3 = Mul<S>(y3, Load<V>(t + 4 * plane), Load<V>(t + 5 * plane));
        S::StoreQuads(y + 8 * p, y0, y1, y2, y3);
    }
}

// A radix-4 pass over sub-transforms of L points at stride s (s >= W),
// vectorised over the s interleaved sub-transforms: x -> y. The table holds
// w^p, w^2p, w^3p (w = e^(-2 pi i / L)) for p = 0 .. L/4 - 1.
template <class S>
CZ_FFT_INLINE void Pass4(size_t L, size_t s, const typename S::T* x, typename S::T* y,
                         const typename S::T* tw)
{
    using V = typename S::V;
    using T = typename S::T;
    const size_t q = L / 4;
    const size_t step = 2 * s;  // numbers between points p and p + 1 of one sub-transform
    const V sign = S::Signs();
    for (size_t p = 0; p < q; ++p, tw += 6) {
        V w1r = S::Splat(tw[0]), w1i = S::Splat(tw[1]) * sign;
        V w2r = S::Splat(tw[2]), w2i = S::Splat(tw[3]) * sign;
        V w3r = S::Splat(tw[4]), w3i = S::Splat(tw[5]) * sign;
        const T* xa = x + step * p;
        const T* xb = xa + step * q;
        const T* xc = xb + step * q;
        const T* xd = xc + step * q;
        T* ya = y + step * 4 * p;
        T* yb = ya + step;
        T* yc = yb + step;
        T* yd = yc + step;
        for (size_t k = 0; k < step; k += 2 * S::W) {
            V y0, y1, y2, y3;
            Butterfly4<S>(Load<V>(xa + k), Load<V>(xb + k), Load<V>(xc + k), Load<V>(xd + k), y0,
                          y1, y2, y3);
            Store(ya + k, y0);
            Store(yb + k, Mul<S>(y1, w1r, w1i));
            Store(yc + k, Mul<S>(y2, w2r, w2i));
            Store(yd + k, Mul<S>(y3, w3r, w3i));
        }
    }
}

// The last radix-2 pass (sub-transforms of 2 points at stride s): x -> y,
// which may be the same buffer.
template <class S>
CZ_FFT_INLINE void Pass2(size_t s, const typename S::T* x, typename S::T* y)
{
    using V = typename S::V;
    for (size_t k = 0; k < 2 * s; k += 2 * S::W) {
        V a = Load<V>(x + k), b = Load<V>(x + 2 * s + k);
        Store(y + k, a + b);
        Store(y + 2 * s + k, a - b);
    }
}

// n >= 16: the first pass to the scratch area, then back and forth, ending
// in data.
template <class S>
CZ_FFT_INLINE void RunPasses(const FFTPlanOf<typename S::T>* plan, typename S::T* data)
{
    using T = typename S::T;
    const size_t n = static_cast<size_t>(plan->n);
    const T* tw = plan->twiddles;
    FirstPass<S>(plan->n, data, plan->scratch, tw);
    tw += FirstTableSize(plan->n);
    const T* x = plan->scratch;
    T* y = data;
    size_t L = n / 4, s = 4;
    for (; L >= 4; L /= 4, s *= 4) {
        Pass4<S>(L, s, x, y, tw);
        tw += 6 * (L / 4);
        const T* written = y;
        y = const_cast<T*>(x);
        x = written;
    }
    if (L == 2)
        Pass2<S>(s, x, data);
    else if (x != data)
        std::memcpy(data, x, 2 * n * sizeof(T));
}

template <class T>
void Run128(const FFTPlanOf<T>* plan, T* data)
{
    RunPasses<Vec<T, 128>>(plan, data);
}

template <class T>
using RunFunction = void (*)(const FFTPlanOf<T>*, T*);

#if defined(__x86_64__) || defined(__i386__)
template <class T>
__attribute__((target("avx2,fma"))) void Run256(const FFTPlanOf<T>* plan, T* data)
{
    RunPasses<Vec<T, 256>>(plan, data);
}

bool HasAVX2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

template <class T>
RunFunction<T> WidestRun()
{
    return HasAVX2() ? Run256<T> : Run128<T>;
}
#else
template <class T>
RunFunction<T> WidestRun()
{
    return Run128<T>;
}
#endif

std::atomic<bool> g_limitTo128{false};
std::atomic<bool> g_limitTo256{false};

// Sizes below 16: the plain sum, in double, over the n roots of unity.
template <class T>
void SmallDft(int n, T* x, const T* roots)
{
    T out[32];
    for (int k = 0; k < n; ++k) {
        double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
            int m = (j * k) & (n - 1);
            double wr = roots[2 * m], wi = roots[2 * m + 1];
            re += x[2 * j] * wr - x[2 * j + 1] * wi;
            im += x[2 * j] * wi + x[2 * j + 1] * wr;
        }
        out[2 * k] = static_cast<T>(re);
        out[2 * k + 1] = static_cast<T>(im);
    }
    std::memcpy(x, out, 2 * static_cast<size_t>(n) * sizeof(T));
}

constexpr int kFirstVectorSize = 16;
// From this size on double-precision plans split for the permuted
// transforms (at 32768 points the data and the scratch fill the
// second-level cache and the split gains a little; at 16384 it lost a
// fifth). Where the processor has only 128-bit vectors the passes are bound
// by arithmetic rather than by the caches up to 262144 points, and the
// split's twiddles made it up to a tenth slower there; it gains from 524288
// on. The order is fixed when the plan is made, so that limiting the
// vectors between the two halves (FFTLimitTo128BitVectors) never changes it.
constexpr int32_t kSplitFrom = 32768;
constexpr int32_t kSplitFrom128 = 524288;

size_t TwiddleSize(int n)
{
    if (n < kFirstVectorSize)
        return 2 * static_cast<size_t>(n);
    size_t size = FirstTableSize(n);
    for (size_t L = static_cast<size_t>(n) / 4; L >= 4; L /= 4)
        size += 6 * (L / 4);
    return size;
}

template <class T>
T* Allocate(size_t count)
{
    size_t bytes = (count * sizeof(T) + 63) & ~size_t(63);
    return static_cast<T*>(std::aligned_alloc(64, bytes ? bytes : 64));
}

// e^(-2 pi i m / L), computed in double.
template <class T>
void Root(size_t m, size_t L, T& re, T& im)
{
    double x = -2.0 * M_PI * static_cast<double>(m) / static_cast<double>(L);
    re = static_cast<T>(std::cos(x));
    im = static_cast<T>(std::sin(x));
}

template <class T>
void FillTwiddles(int n, T* t)
{
    const size_t N = static_cast<size_t>(n);
    if (n < kFirstVectorSize) {
        for (size_t m = 0; m < N; ++m)
            Root(m, N, t[2 * m], t[2 * m + 1]);
        return;
    }
    const size_t plane = N / 2;
    for (size_t p = 0; p < N / 4; ++p) {
        for (size_t r = 1; r <= 3; ++r) {
            T re, im;
            Root(r * p, N, re, im);
            T* real = t + 2 * (r - 1) * plane + 2 * p;
            T* imag = real + plane;
            real[0] = real[1] = re;
            imag[0] = -im;
            imag[1] = im;
        }
    }
    t += FirstTableSize(n);
    for (size_t L = N / 4; L >= 4; L /= 4) {
        for (size_t p = 0; p < L / 4; ++p, t += 6) {
            for (size_t r = 1; r <= 3; ++r)
                Root(r * p, L, t[2 * (r - 1)], t[2 * (r - 1) + 1]);
        }
    }
}

void FreeSplit(FFTSplit* sp);
FFTSplit* MakeSplit(size_t n, double* scratch);

template <class T>
void PlanFree(FFTPlanOf<T>* plan)
{
    if (!plan)
        return;
    FreeSplit(plan->split);
    std::free(plan->twiddles);
    std::free(plan->scratch);
    std::free(plan->work);
    delete plan;
}

template <class T>
FFTPlanOf<T>* PlanCreate(int32_t n)
{
    if (n < 1 || n > (1 << 28) || (n & (n - 1)) != 0)
        return nullptr;
    auto* plan = new (std::nothrow) FFTPlanOf<T>;
    if (!plan)
        return nullptr;
    plan->n = n;
    const size_t numbers = 2 * static_cast<size_t>(n);
    plan->twiddles = Allocate<T>(TwiddleSize(n));
    plan->scratch = Allocate<T>(numbers);
    plan->work = Allocate<T>(numbers);
    if (!plan->twiddles || !plan->scratch || !plan->work) {
        PlanFree(plan);
        return nullptr;
    }
    std::memset(plan->work, 0, numbers * sizeof(T));
    FillTwiddles(n, plan->twiddles);
    if constexpr (std::is_same_v<T, double>) {
        if (n >= (WidestRun<double>() != Run128<double> ? kSplitFrom : kSplitFrom128)) {
            plan->split = MakeSplit(static_cast<size_t>(n), plan->scratch);
            if (!plan->split) {
                PlanFree(plan);
                return nullptr;
            }
        }
    }
    return plan;
}

template <class T>
void Transform(const FFTPlanOf<T>* plan, T* data)
{
    if (!plan || !data || plan->n < 2)
        return;
    if (plan->n < kFirstVectorSize) {
        SmallDft(plan->n, data, plan->twiddles);
        return;
    }
    static const RunFunction<T> widest = WidestRun<T>();
    (g_limitTo128.load(std::memory_order_relaxed) ? Run128<T> : widest)(plan, data);
}

// ---- The split transform of large sizes ----

// Columns transformed together: eight 64-byte lines of each row. The
// prefetcher follows a few lines in a row; one line per row leaves it idle
// and the passes' inner loops short.
constexpr size_t kSplitBlock = 32;

// The radix-4 tables of sub-transforms of L0, L0 / 4, ... 4 points at
// stride >= 1, as Pass4 reads them.
size_t Pass4TableSize(size_t L0)
{
    size_t size = 0;
    for (size_t L = L0; L >= 4; L /= 4)
        size += 6 * (L / 4);
    return size;
}

void FillPass4Tables(size_t L0, double* t)
{
    for (size_t L = L0; L >= 4; L /= 4) {
        for (size_t p = 0; p < L / 4; ++p, t += 6) {
            for (size_t r = 1; r <= 3; ++r)
                Root(r * p, L, t[2 * (r - 1)], t[2 * (r - 1) + 1]);
        }
    }
}

CZ_FFT_INLINE void SplitRoot(const FFTSplit& sp, size_t m, double* out)
{
    const double* h = sp.highRoots + 2 * (m >> sp.lowBits);
    const double* l = sp.lowRoots + 2 * (m & ((size_t(1) << sp.lowBits) - 1));
    out[0] = h[0] * l[0] - h[1] * l[1];
    out[1] = h[0] * l[1] + h[1] * l[0];
}

void FreeSplit(FFTSplit* sp)
{
    if (!sp)
        return;
    std::free(sp->rowPlan.twiddles);
    std::free(sp->tableMemory);
    delete sp;
}

// The split of an n-point plan whose scratch is already allocated; null
// when the tables cannot be allocated.
FFTSplit* MakeSplit(size_t n, double* scratch)
{
    auto* sp = new (std::nothrow) FFTSplit;
    if (!sp)
        return nullptr;
    const int bits = __builtin_ctzll(n);
    // Rows of 2048 points (32 KiB; with the scratch their passes alternate
    // with, in the second-level cache), with columns of 8 points or more.
    // Rows of 512 to 8192 points measured alike; 2 x 4^k points end their
    // passes in place, without the copy back that 4^k need.
    sp->rowBits = std::max(3, bits - 11);
    sp->rows = size_t(1) << sp->rowBits;
    sp->columns = n >> sp->rowBits;
    sp->lowBits = (bits + 1) / 2;
    const size_t lowCount = size_t(1) << sp->lowBits;
    const size_t highCount = n >> sp->lowBits;
    const size_t columnTableSize = Pass4TableSize(sp->rows);
    const size_t steps = 2 * sp->rows * kSplitBlock;
    sp->tableMemory = Allocate<double>(columnTableSize + 2 * lowCount + 2 * highCount + steps);
    const int32_t N2 = static_cast<int32_t>(sp->columns);
    sp->rowPlan.n = N2;
    sp->rowPlan.twiddles = Allocate<double>(TwiddleSize(N2));
    if (!sp->tableMemory || !sp->rowPlan.twiddles) {
        FreeSplit(sp);
        return nullptr;
    }
    FillTwiddles(N2, sp->rowPlan.twiddles);
    sp->columnTables = sp->tableMemory;
    FillPass4Tables(sp->rows, sp->columnTables);
    sp->lowRoots = sp->columnTables + columnTableSize;
    sp->highRoots = sp->lowRoots + 2 * lowCount;
    sp->blockSteps = sp->highRoots + 2 * highCount;
    for (size_t m = 0; m < lowCount; ++m)
        Root(m, n, sp->lowRoots[2 * m], sp->lowRoots[2 * m + 1]);
    for (size_t h = 0; h < highCount; ++h)
        Root(h << sp->lowBits, n, sp->highRoots[2 * h], sp->highRoots[2 * h + 1]);
    for (size_t j = 0; j < sp->rows; ++j) {
        for (size_t b = 0; b < kSplitBlock; ++b) {
            double* step = sp->blockSteps + 2 * (j * kSplitBlock + b);
            Root(j * b, n, step[0], step[1]);
        }
    }
    // The scratch (2n numbers) holds the two column blocks, the row
    // transform's scratch and a block's roots.
    const size_t block = 2 * sp->rows * kSplitBlock;
    sp->columnBuffers = scratch;
    sp->rowPlan.scratch = scratch + 2 * block;
    sp->blockRoots = sp->rowPlan.scratch + 2 * sp->columns;
    return sp;
}

// The twiddles of row j of a column block, w^(j (c0 + b)), are g x
// blockSteps[j][b] with g = w^(j c0); g's parts as Mul takes them. Made once
// per row and block: the stores between would make the compiler load them
// again for every vector.
template <class S>
struct BlockRow
{
    typename S::V re, im;
    const double* steps;
    CZ_FFT_INLINE BlockRow(const FFTSplit& sp, size_t j)
        : re(S::Splat(sp.blockRoots[2 * j])), im(S::Splat(sp.blockRoots[2 * j + 1]) * S::Signs()),
          steps(sp.blockSteps + 2 * j * kSplitBlock)
    {
    }
    // v (W points from column c0 + b on) times their twiddles.
    CZ_FFT_INLINE typename S::V Apply(typename S::V v, size_t b) const
    {
        return MulComplex<S>(v, Mul<S>(Load<typename S::V>(steps + 2 * b), re, im));
    }
};

// The first pass of a column block, sub-transforms of N1 points at stride
// B, read from the rows of the array; with Twiddled the points are first
// multiplied by their twiddles (the reverse half's, between its row and
// column transforms).
template <class S, bool Twiddled>
CZ_FFT_INLINE void FirstColumnPass(const FFTSplit& sp, const double* block, double* y)
{
    using V = typename S::V;
    const size_t B = kSplitBlock, q = sp.rows / 4, row = 2 * sp.columns;
    const V sign = S::Signs();
    const double* tw = sp.columnTables;
    for (size_t p = 0; p < q; ++p, tw += 6) {
        V w1r = S::Splat(tw[0]), w1i = S::Splat(tw[1]) * sign;
        V w2r = S::Splat(tw[2]), w2i = S::Splat(tw[3]) * sign;
        V w3r = S::Splat(tw[4]), w3i = S::Splat(tw[5]) * sign;
        const double* xa = block + row * p;
        const double* xb = xa + row * q;
        const double* xc = xb + row * q;
        const double* xd = xc + row * q;
        double* ya = y + 2 * B * 4 * p;
        const BlockRow<S> ta(sp, p), tb(sp, p + q), tc(sp, p + 2 * q), td(sp, p + 3 * q);
        for (size_t k = 0; k < 2 * B; k += 2 * S::W) {
            V a = Load<V>(xa + k), b = Load<V>(xb + k), c = Load<V>(xc + k), d = Load<V>(xd + k);
            if constexpr (Twiddled) {
                a = ta.Apply(a, k / 2);
                b = tb.Apply(b, k / 2);
                c = tc.Apply(c, k / 2);
                d = td.Apply(d, k / 2);
            }
            V y0, y1, y2, y3;
            Butterfly4<S>(a, b, c, d, y0, y1, y2, y3);
            Store(ya + k, y0);
            Store(ya + 2 * B + k, Mul<S>(y1, w1r, w1i));
            Store(ya + 4 * B + k, Mul<S>(y2, w2r, w2i));
            Store(ya + 6 * B + k, Mul<S>(y3, w3r, w3i));
        }
    }
}

// The last radix-4 pass of sub-transforms of 8 points and the radix-2 pass
// after it, at once, for one vector of lanes: in(j) loads point j of the 8,
// out(r, v) takes output r. w holds the pass's twiddles of p = 1 as Mul
// takes them (those of p = 0 are 1). One pass over the data instead of two.
template <class S, class In, class Out>
CZ_FFT_INLINE void Radix8(const typename S::V* w, In in, Out out)
{
    typename S::V a0, a1, a2, a3, b0, b1, b2, b3;
    Butterfly4<S>(in(0), in(2), in(4), in(6), a0, a1, a2, a3);
    Butterfly4<S>(in(1), in(3), in(5), in(7), b0, b1, b2, b3);
    b1 = Mul<S>(b1, w[0], w[1]);
    b2 = Mul<S>(b2, w[2], w[3]);
    b3 = Mul<S>(b3, w[4], w[5]);
    out(0, a0 + b0);
    out(4, a0 - b0);
    out(1, a1 + b1);
    out(5, a1 - b1);
    out(2, a2 + b2);
    out(6, a2 - b2);
    out(3, a3 + b3);
    out(7, a3 - b3);
}

// The twiddles of p = 1 of a radix-4 pass over 8 points (its table tw), as
// Radix8 takes them.
template <class S>
struct Radix8Twiddles
{
    typename S::V w[6];
    CZ_FFT_INLINE explicit Radix8Twiddles(const double* tw)
    {
        for (int i = 0; i < 3; ++i) {
            w[2 * i] = S::Splat(tw[6 + 2 * i]);
            w[2 * i + 1] = S::Splat(tw[7 + 2 * i]) * S::Signs();
        }
    }
};

// The last pass of a column block: sub-transforms of L = 2, 4 or 8 points
// (for 8 the radix-4 pass with table tw and the radix-2 pass after it),
// written straight to the block's place in the rows (point r s + m B + b of
// the pass is row r N1 / L + m, column b); with Twiddled multiplied by their
// twiddles on the way (the forward half's, between its column and row
// transforms). While at it, the next block's lines of the same rows are
// fetched.
template <class S, bool Twiddled>
CZ_FFT_INLINE void LastColumnPass(const FFTSplit& sp, size_t L, const double* x, const double* tw, double* to,
                                  const double* next)
{
    using V = typename S::V;
    const size_t B = kSplitBlock, rowsPer = sp.rows / L, row = 2 * sp.columns;
    const size_t quarter = 2 * rowsPer * B;  // numbers between the pass's inputs
    const size_t apart = row * rowsPer;      // numbers between its outputs
    const Radix8Twiddles<S> w8(tw);
    for (size_t m = 0; m < rowsPer; ++m) {
        const double* xa = x + 2 * B * m;
        double* ya = to + row * m;
        if (next) {
            for (size_t r = 0; r < L; ++r)
                for (size_t i = 0; i < 2 * B; i += 8)
                    __builtin_prefetch(next + row * m + r * apart + i, 0, 3);
        }
        // Rows beyond L stand in for nothing.
        auto rowOf = [&](size_t r) { return r < L ? m + r * rowsPer : m; };
        const BlockRow<S> t[8] = {BlockRow<S>(sp, rowOf(0)), BlockRow<S>(sp, rowOf(1)), BlockRow<S>(sp, rowOf(2)),
                                  BlockRow<S>(sp, rowOf(3)), BlockRow<S>(sp, rowOf(4)), BlockRow<S>(sp, rowOf(5)),
                                  BlockRow<S>(sp, rowOf(6)), BlockRow<S>(sp, rowOf(7))};
        auto out = [&](size_t r, size_t i, V v) {
            if constexpr (Twiddled)
                v = t[r].Apply(v, i / 2);
            Store(ya + r * apart + i, v);
        };
        if (L == 8) {
            for (size_t i = 0; i < 2 * B; i += 2 * S::W)
                Radix8<S>(
                    w8.w, [&](size_t j) { return Load<V>(xa + j * quarter + i); },
                    [&](size_t r, V v) { out(r, i, v); });
        } else if (L == 4) {
            for (size_t i = 0; i < 2 * B; i += 2 * S::W) {
                V y0, y1, y2, y3;
                Butterfly4<S>(Load<V>(xa + i), Load<V>(xa + quarter + i), Load<V>(xa + 2 * quarter + i),
                              Load<V>(xa + 3 * quarter + i), y0, y1, y2, y3);
                out(0, i, y0);
                out(1, i, y1);
                out(2, i, y2);
                out(3, i, y3);
            }
        } else {
            for (size_t i = 0; i < 2 * B; i += 2 * S::W) {
                const V a = Load<V>(xa + i), b = Load<V>(xa + quarter + i);
                out(0, i, a + b);
                out(1, i, a - b);
            }
        }
    }
}

// The column transforms in blocks of kSplitBlock adjacent columns (a few
// lines of every row). The first pass reads the block from the rows into a
// small contiguous area, where the passes treat its columns as interleaved
// sub-transforms, and the last writes it back; each column of N1 points
// comes out in natural order in place. The twiddles between the row and
// column transforms are applied here, after the columns (forward) or
// before them (reverse), on data the passes hold anyway.
template <class S, bool Forward>
CZ_FFT_INLINE void SplitColumns(const FFTSplit& sp, double* data)
{
    const size_t N1 = sp.rows, N2 = sp.columns, B = kSplitBlock;
    double* a = sp.columnBuffers;
    double* b = a + 2 * N1 * B;
    for (size_t c0 = 0; c0 < N2; c0 += B) {
        for (size_t j = 0; j < N1; ++j)
            SplitRoot(sp, j * c0, sp.blockRoots + 2 * j);
        double* block = data + 2 * c0;
        FirstColumnPass<S, !Forward>(sp, block, a);
        const double* tw = sp.columnTables + 6 * (N1 / 4);
        const double* x = a;
        double* y = b;
        size_t L = N1 / 4, s = 4 * B;
        for (; L > 8; L /= 4, s *= 4) {
            Pass4<S>(L, s, x, y, tw);
            tw += 6 * (L / 4);
            const double* written = y;
            y = const_cast<double*>(x);
            x = written;
        }
        LastColumnPass<S, Forward>(sp, L, x, tw, block, c0 + B < N2 ? block + 2 * B : nullptr);
    }
}

// One row of 2 x 4^k points (k >= 2) in place: the natural transform's
// passes, the last two of them fused.
template <class S>
CZ_FFT_INLINE void SplitRow(const FFTPlanOf<double>* plan, double* data)
{
    using V = typename S::V;
    const size_t n = static_cast<size_t>(plan->n);
    const double* tw = plan->twiddles;
    FirstPass<S>(plan->n, data, plan->scratch, tw);
    tw += FirstTableSize(plan->n);
    const double* x = plan->scratch;
    double* y = data;
    size_t L = n / 4, s = 4;
    for (; L > 8; L /= 4, s *= 4) {
        Pass4<S>(L, s, x, y, tw);
        tw += 6 * (L / 4);
        const double* written = y;
        y = const_cast<double*>(x);
        x = written;
    }
    const Radix8Twiddles<S> w(tw);
    const size_t step = 2 * s;
    for (size_t k = 0; k < step; k += 2 * S::W)
        Radix8<S>(
            w.w, [&](size_t j) { return Load<V>(x + j * step + k); },
            [&](size_t r, V v) { Store(data + r * step + k, v); });
}

template <class S>
CZ_FFT_INLINE void SplitTransform(const FFTSplit& sp, double* data, bool toPermuted)
{
    const size_t N1 = sp.rows, N2 = sp.columns;
    if (toPermuted)
        SplitColumns<S, true>(sp, data);
    // Rows of 2 x 4^k points end with a radix-4 pass over 8 points.
    const bool fused = N2 >= 32 && (__builtin_ctzll(N2) & 1);
    for (size_t k1 = 0; k1 < N1; ++k1) {
        if (fused)
            SplitRow<S>(&sp.rowPlan, data + 2 * N2 * k1);
        else
            RunPasses<S>(&sp.rowPlan, data + 2 * N2 * k1);
    }
    if (!toPermuted)
        SplitColumns<S, false>(sp, data);
}

void Split128(const FFTSplit& sp, double* data, bool toPermuted)
{
    SplitTransform<Vec<double, 128>>(sp, data, toPermuted);
}

using SplitFunction = void (*)(const FFTSplit&, double*, bool);

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void Split256(const FFTSplit& sp, double* data, bool toPermuted)
{
    SplitTransform<Vec<double, 256>>(sp, data, toPermuted);
}

SplitFunction WidestSplit()
{
    return HasAVX2() ? Split256 : Split128;
}
#else
SplitFunction WidestSplit()
{
    return Split128;
}
#endif

void PermutedTransform(const FFTPlanDouble* plan, double* data, bool toPermuted)
{
    if (!plan || !data || !plan->split) {
        Transform(plan, data);
        return;
    }
    static const SplitFunction widest = WidestSplit();
    (g_limitTo128.load(std::memory_order_relaxed) ? Split128 : widest)(*plan->split, data, toPermuted);
}

} // namespace

bool FFTLimitTo128BitVectors(bool limit)
{
    return g_limitTo128.exchange(limit);
}

bool FFTUses256BitVectors()
{
    static const bool wide = WidestRun<double>() != Run128<double>;
    return wide && !g_limitTo128.load(std::memory_order_relaxed);
}

bool FFTLimitTo256BitVectors(bool limit)
{
    return g_limitTo256.exchange(limit);
}

bool FFTUses512BitVectors()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
    }();
    return wide && FFTUses256BitVectors() && !g_limitTo256.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

FFTPlan* FFTPlanCreate(int32_t n)
{
    return PlanCreate<float>(n);
}

FFTPlanDouble* FFTPlanCreateDouble(int32_t n)
{
    return PlanCreate<double>(n);
}

void FFTTransform(const FFTPlan* plan, float* data)
{
    Transform(plan, data);
}

void FFTTransformDouble(const FFTPlanDouble* plan, double* data)
{
    Transform(plan, data);
}

void FFTTransformDoubleToPermuted(const FFTPlanDouble* plan, double* data)
{
    PermutedTransform(plan, data, true);
}

void FFTTransformDoubleFromPermuted(const FFTPlanDouble* plan, double* data)
{
    PermutedTransform(plan, data, false);
}

size_t FFTPermutedIndex(const FFTPlanDouble* plan, size_t k)
{
    if (!plan || !plan->split)
        return k;
    const FFTSplit& sp = *plan->split;
    return (k & (sp.rows - 1)) * sp.columns + (k >> sp.rowBits);
}

void FFTPlanFree(FFTPlan* plan)
{
    PlanFree(plan);
}

void FFTPlanFreeDouble(FFTPlanDouble* plan)
{
    PlanFree(plan);
}
