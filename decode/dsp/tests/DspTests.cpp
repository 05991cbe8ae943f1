/*
 * Checks the numeric helpers, the complex and real transforms and the DSD decimator against slower
 * computations written out here, closed-form signals or a second run of the same code. The
 * transform tests draw a seeded random signal, transform it and compare with the plain sum, or
 * with the natural-order transform where a permuted one is tested. The vector-width limit is a
 * setting shared by the whole process, so tests that change it put it back to false at their end.
 * The decimator tests feed bytes through a state that each call advances, so the order of calls on
 * one state is part of what they check.
 */
#include "decode/dsp/DSDDecimator.h"
#include "decode/dsp/FFT.h"
#include "decode/dsp/RealFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Cd = std::complex<double>;

// Reference transform straight from the definition, with n * n products. The roots are computed
// once for one turn, and the exponent is reduced modulo n as an integer, so large j * k cost no
// accuracy: for n = 8, j = 3, k = 5 the product 15 picks w[7], the same root as e^(-2 pi i 15 /
// 8).
std::vector<Cd> NaiveDft(const std::vector<Cd>& x)
{
    const size_t n = x.size();
    std::vector<Cd> w(n), out(n);
    for (size_t m = 0; m < n; ++m)
        w[m] = std::polar(1.0, -2.0 * M_PI * double(m) / double(n));
    for (size_t k = 0; k < n; ++k) {
        Cd sum = 0;
        for (size_t j = 0; j < n; ++j)
            sum += x[j] * w[(j * k) % n];
        out[k] = sum;
    }
    return out;
}

struct PlanFree { void operator()(FFTPlan* p) const { FFTPlanFree(p); } };
using PlanPtr = std::unique_ptr<FFTPlan, PlanFree>;

struct StateFree { void operator()(DSDDecimatorState* s) const { DSDDecimatorFree(s); } };
using StatePtr = std::unique_ptr<DSDDecimatorState, StateFree>;

// Gives one double per input byte, from densely packed bytes. The state is left where the bytes
// end, so a second call on the same state continues the stream instead of starting a new one.
std::vector<double> Decimate(DSDDecimatorState* s, const std::vector<uint8_t>& bytes, bool lsbFirst = false)
{
    std::vector<double> out(bytes.size());
    DSDDecimatorTranslate(s, bytes.size(), bytes.data(), 1, lsbFirst, out.data(), 1);
    return out;
}

// The standard fixes the output sequence of mt19937 for a given seed, so a failure repeats with
// the same bytes. The low eight bits of each draw are kept.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and applying it twice gives the byte back.
uint8_t Reverse8(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((b >> i) & 1) << (7 - i);
    return r;
}

} // namespace

TEST(Numeric, BitLengthAndRoundToInt)
{
    // The pairs 3 and 4, 8191 and 8192, and 0x7FFFFFFF and 0x80000000 sit on both sides of a power
    // of two, where the length steps up by one. The last also needs the top bit treated as
    // unsigned.
    const struct { uint32_t x; int bits; } lengths[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {8191, 13}, {8192, 14}, {0x7FFFFFFF, 31}, {0x80000000u, 32}};
    for (const auto& c : lengths)
        EXPECT_EQ(BitLength(c.x), c.bits) << c.x;

    // 2.5 must give 3, where rounding halves to even would give 2, and -2.5 must mirror it. 1e9 is
    // exact in a float, so it must come through unchanged. -2147483648 is still in range, while
    // 3e9, -3e9 and infinity must stop at the nearest end.
    const struct { float x; int32_t r; } rounds[] = {
        {0.0f, 0}, {0.49f, 0}, {0.5f, 1}, {-0.5f, -1}, {1.5f, 2}, {2.5f, 3}, {-2.5f, -3},
        {-2.49f, -2}, {1e9f, 1000000000}, {3e9f, std::numeric_limits<int32_t>::max()},
        {-3e9f, std::numeric_limits<int32_t>::min()}, {-2147483648.0f, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : rounds)
        EXPECT_EQ(RoundToInt(c.x), c.r) << c.x;
}

TEST(FFT, MatchesNaiveDftForEverySizeAndVectorWidth)
{
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 8192}) {
        PlanPtr plan(FFTPlanCreate(n));
        ASSERT_NE(plan, nullptr) << n;
        ASSERT_EQ(plan->n, n);
        std::vector<float> input(2 * n);
        std::vector<Cd> x(n);
        double norm = 0;
        for (int j = 0; j < n; ++j) {
            input[2 * j] = u(rng);
            input[2 * j + 1] = u(rng);
            x[j] = Cd(input[2 * j], input[2 * j + 1]);
            norm += std::norm(x[j]);
        }
        // The length of the input vector. The squared bins add up to n times the squared inputs,
        // so this is also the root mean square size of a bin, which makes the tolerance relative
        // to a typical bin at any n.
        norm = std::sqrt(norm);
        const std::vector<Cd> want = NaiveDft(x);
        for (bool narrow : {false, true}) {
            // The width changes after the plan was made, so the tables of one plan have to serve
            // both widths.
            FFTLimitTo128BitVectors(narrow);
            // The transform overwrites its buffer, so each width needs a fresh copy of the input.
            std::memcpy(plan->work, input.data(), input.size() * sizeof(float));
            FFTTransform(plan.get(), plan->work);
            // Float rounding grows with log2 n; a misplaced point or a wrong
            // twiddle is off by the order of the whole signal. Sizes 4^k and
            // 2 * 4^k end their passes differently.
            double worst = 0;
            for (int k = 0; k < n; ++k)
                worst = std::max(worst, std::abs(Cd(plan->work[2 * k], plan->work[2 * k + 1]) - want[k]));
            EXPECT_LT(worst, 2e-6 * norm) << "n=" << n << " narrow=" << narrow;
        }
    }
    // The loop ends with the limit on; without this call, later tests in the same process would
    // run with narrow vectors only.
    FFTLimitTo128BitVectors(false);
}

TEST(FFT, DoublePrecisionMatchesNaiveDftToDoubleRounding)
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {1, 2, 8, 16, 32, 64, 512, 2048, 4096}) {
        std::unique_ptr<FFTPlanDouble, void (*)(FFTPlanDouble*)> plan(FFTPlanCreateDouble(n), FFTPlanFreeDouble);
        ASSERT_NE(plan, nullptr) << n;
        std::vector<double> input(2 * n);
        std::vector<Cd> x(n);
        double norm = 0;
        for (int j = 0; j < n; ++j) {
            // The language leaves open which of the two draws happens first, but each value lands
            // in the input and in x alike, so the transform and its reference see the same signal.
            x[j] = Cd(input[2 * j] = u(rng), input[2 * j + 1] = u(rng));
            norm += std::norm(x[j]);
        }
        norm = std::sqrt(norm);
        const std::vector<Cd> want = NaiveDft(x);
        for (bool narrow : {false, true}) {
            FFTLimitTo128BitVectors(narrow);
            // This transform runs on a buffer of the caller, not on the plan's work area; the plan
            // must accept either.
            std::vector<double> data = input;
            FFTTransformDouble(plan.get(), data.data());
            double worst = 0;
            for (int k = 0; k < n; ++k)
                worst = std::max(worst, std::abs(Cd(data[2 * k], data[2 * k + 1]) - want[k]));
            // Far below float rounding: the converter's filters rely on it.
            EXPECT_LT(worst, 1e-13 * norm) << "n=" << n << " narrow=" << narrow;
        }
    }
    FFTLimitTo128BitVectors(false);
    EXPECT_EQ(FFTPlanCreateDouble(12), nullptr);
    // A null plan must make the transform return before it touches the data, and freeing null must
    // do nothing; the check is that both calls come back.
    FFTTransformDouble(nullptr, nullptr);
    FFTPlanFreeDouble(nullptr);
}

// The permuted halves against the natural transform, on both vector widths,
// for sizes below the split (where the order is natural) and across it: the
// forward half with every bin where FFTPermutedIndex says, the reverse half
// on an arbitrary permuted spectrum, and the convolution's round trip.
TEST(FFT, PermutedHalvesAgreeWithTheNaturalTransform)
{
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {16384, 32768, 65536, 131072, 262144}) {
        std::unique_ptr<FFTPlanDouble, void (*)(FFTPlanDouble*)> plan(FFTPlanCreateDouble(n), FFTPlanFreeDouble);
        ASSERT_NE(plan, nullptr) << n;
        const size_t N = size_t(n);
        // Marks the places already taken. N indices that are each below N and never repeat form a
        // permutation, so no bin is lost or stored twice. The range is asserted first because the
        // index is then used on this array.
        std::vector<char> seen(N, 0);
        for (size_t k = 0; k < N; ++k) {
            const size_t at = FFTPermutedIndex(plan.get(), k);
            ASSERT_LT(at, N) << "n=" << n << " k=" << k;
            ASSERT_FALSE(seen[at]) << "n=" << n << " k=" << k;
            seen[at] = 1;
        }
        std::vector<double> x(2 * N), z(2 * N);
        for (double& v : x)
            v = u(rng);
        for (double& v : z)
            v = u(rng);
        for (bool narrow : {false, true}) {
            FFTLimitTo128BitVectors(narrow);
            const std::string where = "n=" + std::to_string(n) + " narrow=" + std::to_string(narrow);
            // Largest distance between bin k of `want` and place at(k) of `got`, relative to the
            // largest bin of `want`. Only `got` goes through the mapping, so `want` must be in
            // natural order.
            auto worstOf = [N](const std::vector<double>& got, const std::vector<double>& want, auto at) {
                double worst = 0, largest = 0;
                for (size_t k = 0; k < N; ++k) {
                    const size_t g = at(k);
                    largest = std::max(largest, std::abs(Cd(want[2 * k], want[2 * k + 1])));
                    worst = std::max(worst, std::abs(Cd(got[2 * g] - want[2 * k], got[2 * g + 1] - want[2 * k + 1])));
                }
                return worst / largest;
            };

            std::vector<double> natural = x;
            FFTTransformDouble(plan.get(), natural.data());
            // The converter transforms in the plan's work area.
            std::memcpy(plan->work, x.data(), 2 * N * sizeof(double));
            FFTTransformDoubleToPermuted(plan.get(), plan->work);
            std::vector<double> permuted(plan->work, plan->work + 2 * N);
            EXPECT_LT(worstOf(permuted, natural, [&](size_t k) { return FFTPermutedIndex(plan.get(), k); }), 1e-14)
                << where;

            // Swapped in and out, the reverse half is the inverse: n x. It
            // runs on the other vector width: the order is the plan's, not
            // the width's.
            for (size_t k = 0; k < N; ++k)
                std::swap(permuted[2 * k], permuted[2 * k + 1]);
            FFTLimitTo128BitVectors(!narrow);
            FFTTransformDoubleFromPermuted(plan.get(), permuted.data());
            FFTLimitTo128BitVectors(narrow);
            // Swapping real and imaginary parts on both sides of a forward transform gives the
            // unscaled inverse. Here the output is not swapped back; the expected values are
            // swapped instead, so slot 2j holds n times the imaginary part of x[j].
            std::vector<double> scaled(2 * N);
            for (size_t j = 0; j < N; ++j) {
                scaled[2 * j] = double(n) * x[2 * j + 1];
                scaled[2 * j + 1] = double(n) * x[2 * j];
            }
            EXPECT_LT(worstOf(permuted, scaled, [](size_t k) { return k; }), 1e-14) << where;

            // The reverse half is the natural transform of the sequence its
            // input holds in the permuted order.
            std::vector<double> sequence(2 * N), shuffled = z;
            // Undoes the permutation on z, which gives the natural-order input that z stands for.
            // Since z does not come from the forward half, an error that both halves share and
            // that cancels in the round trip still shows here.
            for (size_t k = 0; k < N; ++k) {
                const size_t at = FFTPermutedIndex(plan.get(), k);
                sequence[2 * k] = z[2 * at];
                sequence[2 * k + 1] = z[2 * at + 1];
            }
            FFTTransformDouble(plan.get(), sequence.data());
            FFTTransformDoubleFromPermuted(plan.get(), shuffled.data());
            EXPECT_LT(worstOf(shuffled, sequence, [](size_t k) { return k; }), 1e-14) << where;
        }
    }
    FFTLimitTo128BitVectors(false);
    FFTTransformDoubleToPermuted(nullptr, nullptr);
    FFTTransformDoubleFromPermuted(nullptr, nullptr);
}

// Compares Forward with directly computed sums, then runs Inverse on Forward's own result. The
// smallest size, 4, is a special case of the pairing loop: at k = 1 the bins k and m - k are the
// same one, so both halves of the update write to one place.
TEST(RealFFT, PacksCosineAndSineSumsAndInvertsToHalfNTimesTheInput)
{
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {4, 8, 16, 32, 128, 2048}) {
        RealFFT fft;
        ASSERT_TRUE(fft.Setup(n)) << n;
        std::vector<double> x(n);
        for (double& v : x)
            v = u(rng);
        // The packing written out: DC, Nyquist, then cosine and sine sums.
        std::vector<double> want(n);
        for (int k = 0; k <= n / 2; ++k) {
            double c = 0, s = 0;
            for (int j = 0; j < n; ++j) {
                // Reducing j * k modulo n in integers keeps the angle below one turn, so the
                // reference does not lose digits to large arguments.
                const double t = 2 * M_PI * double((int64_t(j) * k) % n) / n;
                c += x[j] * std::cos(t);
                s += x[j] * std::sin(t);
            }
            // At k = 0 and k = n / 2 the sines are zero, so just the cosine sums are stored and
            // the spectrum fits in n numbers. For n = 8, slots 0 and 1 take k = 0 and k = 4, and
            // slots 2 to 7 take k = 1 to 3.
            if (k == 0)
                want[0] = c;
            else if (k == n / 2)
                want[1] = c;
            else {
                want[2 * k] = c;
                want[2 * k + 1] = s;
            }
        }
        std::vector<double> a = x;
        fft.Forward(a.data());
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(a[i], want[i], 1e-12 * n) << "n=" << n << " i=" << i;
        // Neither direction scales, and the complex transform inside has n / 2 points, so the
        // round trip multiplies by n / 2: for n = 8 each sample comes back four times as large.
        fft.Inverse(a.data());
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(a[i], x[i] * n / 2, 1e-12 * n) << "n=" << n << " i=" << i;
    }
    // 0 and 2 would pass the test for a single set bit and are refused for being below 4; 6 and
    // 1000 are refused for not being powers of two. One object can be reused because Setup frees
    // what it held first.
    RealFFT bad;
    for (int n : {0, 2, 6, 1000})
        EXPECT_FALSE(bad.Setup(n)) << n;
}

// Two signals with known spectra, transformed in a caller's buffer. An impulse at 0 gives 1 in
// each bin; one turn of e^(+2 pi i j / n) cancels the forward kernel at k = 1 and gives n there
// and 0 elsewhere. A transform with the opposite sign would put that peak in bin 8191.
TEST(FFT, ImpulseAndComplexExponentialOnCallersBuffer)
{
    const int n = 8192;
    PlanPtr plan(FFTPlanCreate(n));
    ASSERT_NE(plan, nullptr);
    std::vector<float> data(2 * n, 0.0f);
    data[0] = 1.0f;
    FFTTransform(plan.get(), data.data());
    for (int k = 0; k < n; ++k) {
        ASSERT_NEAR(data[2 * k], 1.0f, 1e-6f) << k;
        ASSERT_NEAR(data[2 * k + 1], 0.0f, 1e-6f) << k;
    }
    for (int j = 0; j < n; ++j) {
        data[2 * j] = float(std::cos(2 * M_PI * j / n));
        data[2 * j + 1] = float(std::sin(2 * M_PI * j / n));
    }
    FFTTransform(plan.get(), data.data());
    // Bin 1 is at slots 2 and 3. Floats just above 8192 are about 0.001 apart, so 0.01 allows some
    // ten steps of rounding.
    EXPECT_NEAR(data[2], float(n), 1e-2);
    EXPECT_NEAR(data[3], 0.0f, 1e-2);
    for (int k = 0; k < n; ++k) {
        if (k != 1) {
            ASSERT_NEAR(data[2 * k], 0.0f, 1e-2f) << k;
            ASSERT_NEAR(data[2 * k + 1], 0.0f, 1e-2f) << k;
        }
    }
}

TEST(FFT, RefusesSizesThatAreNotPowersOfTwo)
{
    for (int n : {0, -8, 3, 12, 8191, std::numeric_limits<int32_t>::max()})
        EXPECT_EQ(FFTPlanCreate(n), nullptr) << n;
    FFTTransform(nullptr, nullptr);
    FFTPlanFree(nullptr);
}

TEST(DSDDecimator, TablesAreBuiltOnceWhenManyThreadsStartTogether)
{
    // Run as its own process by ctest, so the threads race for the first
    // build of the shared tables.
    const std::vector<uint8_t> bytes = RandomBytes(512, 7);
    // Sized before the threads start and not resized later, so each thread can keep a reference to
    // its own element and write it without a lock. A thread that gets no state leaves its element
    // empty, which then fails the comparison in the main thread.
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&bytes, &r] {
            StatePtr s(DSDDecimatorInit());
            if (s)
                r = Decimate(s.get(), bytes);
        });
    }
    // Joining comes before the results are read; it also makes the threads' writes visible here.
    for (auto& t : threads)
        t.join();
    StatePtr ref(DSDDecimatorInit());
    ASSERT_NE(ref, nullptr);
    const std::vector<double> want = Decimate(ref.get(), bytes);
    for (const auto& r : results)
        EXPECT_EQ(r, want);
}

// The byte 0x69 has four ones and four zeros, so a steady stream of it averages to silence. A
// fresh state is not yet in that steady state: the first five outputs are nonzero, and the 27
// after them must be exactly zero, without a tolerance.
TEST(DSDDecimator, IdlePatternAndFullModulation)
{
    StatePtr s(DSDDecimatorInit());
    ASSERT_NE(s, nullptr);
    std::vector<double> idle = Decimate(s.get(), std::vector<uint8_t>(32, 0x69));
    EXPECT_NEAR(idle[0], -0.00475, 5e-5);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(idle[i], 0.0) << i;
    for (size_t i = 5; i < idle.size(); ++i)
        EXPECT_EQ(idle[i], 0.0) << i;

    // Twice the sum of the half-taps once the FIFO holds only 0xFF or 0x00.
    DSDDecimatorReset(s.get());
    // `low` continues on the state that `high` left, so it starts with a FIFO full of 0xFF. The
    // filter reaches over 96 bits, or 12 bytes, hence both checks begin at index 12, when no older
    // byte is left in it.
    std::vector<double> high = Decimate(s.get(), std::vector<uint8_t>(40, 0xFF));
    std::vector<double> low = Decimate(s.get(), std::vector<uint8_t>(40, 0x00));
    for (size_t i = 12; i < 40; ++i) {
        EXPECT_NEAR(high[i], 0.999996957747129, 1e-14) << i;
        EXPECT_NEAR(low[i], -0.999996957747129, 1e-14) << i;
    }
}

TEST(DSDDecimator, FollowsTheSignalOfASigmaDeltaStream)
{
    // A second-order sigma-delta modulator turns a 1 kHz sine at 2822400 Hz
    // into bits; the decimated output follows the sine, delayed by the
    // filter's centre (47.5 bits back from the newest bit).
    const double rate = 2822400.0, freq = 1000.0, amp = 0.5;
    const size_t bytes = 8000;
    std::vector<uint8_t> dsd(bytes, 0);
    double i1 = 0, i2 = 0, y = 0;
    for (size_t bit = 0; bit < bytes * 8; ++bit) {
        double x = amp * std::sin(2 * M_PI * freq * double(bit) / rate);
        // Two accumulators take in the difference between the input and the last output, and the
        // sign of the second is the next bit. At bit 0 everything is 0, so y becomes 1 and the bit
        // is set; at bit 1, i1 is about -1 and i2 about -2, so the bit stays clear.
        i1 += x - y;
        i2 += i1 - y;
        y = i2 >= 0 ? 1.0 : -1.0;
        // The earliest bit goes to the top of the byte, matching the default of Decimate, which
        // reads the most significant bit first.
        if (y > 0)
            dsd[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
    StatePtr s(DSDDecimatorInit());
    ASSERT_NE(s, nullptr);
    std::vector<double> pcm = Decimate(s.get(), dsd);
    double sum = 0;
    // The first 100 outputs are left out, which covers the 12 bytes the filter needs to fill and
    // the start of the modulator.
    for (size_t n = 100; n < bytes; ++n) {
        // The newest bit behind output n is bit 8n + 7, and the filter's centre lies 47.5 bits
        // before it. For n = 100 that is bit 759.5, about 269 microseconds into the sine.
        double t = (double(n) * 8 + 7 - 47.5) / rate;
        double e = pcm[n] - amp * std::sin(2 * M_PI * freq * t);
        sum += e * e;
    }
    // What is left is the modulator's noise above the audio band (about
    // 0.01 rms); a tap applied to the wrong byte or an unmirrored half gives
    // ten times that.
    EXPECT_LT(std::sqrt(sum / double(bytes - 100)), 0.02);
}

TEST(DSDDecimator, StateCarriesAcrossCallsClonesAndStrides)
{
    const std::vector<uint8_t> bytes = RandomBytes(64, 3);
    StatePtr ref(DSDDecimatorInit());
    ASSERT_NE(ref, nullptr);
    const std::vector<double> whole = Decimate(ref.get(), bytes);

    // Any split into two calls, and a count of 0 in between, changes nothing.
    for (size_t split = 0; split <= bytes.size(); split += 5) {
        StatePtr s(DSDDecimatorInit());
        std::vector<double> out(bytes.size());
        DSDDecimatorTranslate(s.get(), split, bytes.data(), 1, false, out.data(), 1);
        // A byte copy of the state, so that a call with a count of 0 can be shown to leave each
        // field as it was, not merely the next output.
        DSDDecimatorState before = *s;
        DSDDecimatorTranslate(s.get(), 0, bytes.data(), 1, false, out.data(), 1);
        EXPECT_EQ(0, std::memcmp(&before, s.get(), sizeof before));
        // The second part is written right behind the first, so the joined output can be compared
        // with the unsplit run. The comparison is exact: the carried state must lead to the same
        // doubles, not just close ones.
        DSDDecimatorTranslate(s.get(), bytes.size() - split, bytes.data() + split, 1, false,
                              out.data() + split, 1);
        EXPECT_EQ(out, whole) << split;
    }

    // A clone taken mid-stream continues exactly as the original.
    StatePtr a(DSDDecimatorInit());
    // The output is dropped; the call only moves the state 21 bytes into the stream before it is
    // cloned.
    Decimate(a.get(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 21));
    StatePtr b(DSDDecimatorClone(a.get()));
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> rest(bytes.begin() + 21, bytes.end());
    // The two runs may happen in either order because the states must be independent. If the clone
    // shared its history with the original, the second run would start 43 bytes too late and
    // differ.
    EXPECT_EQ(Decimate(a.get(), rest), Decimate(b.get(), rest));
    // Reset returns to the idle state.
    DSDDecimatorReset(a.get());
    EXPECT_EQ(Decimate(a.get(), bytes), whole);

    // Interleaved stereo: two states over one buffer with stride 2.
    const std::vector<uint8_t> other = RandomBytes(64, 4);
    std::vector<uint8_t> interleaved(128);
    for (size_t i = 0; i < 64; ++i) {
        interleaved[2 * i] = bytes[i];
        interleaved[2 * i + 1] = other[i];
    }
    std::vector<double> out(128);
    StatePtr left(DSDDecimatorInit()), right(DSDDecimatorInit());
    // The right channel starts one element later in both buffers, and with stride 2 each call
    // fills only its own slots. The channels carry different bytes, so a mix-up between them would
    // change the results.
    DSDDecimatorTranslate(left.get(), 64, interleaved.data(), 2, false, out.data(), 2);
    DSDDecimatorTranslate(right.get(), 64, interleaved.data() + 1, 2, false, out.data() + 1, 2);
    StatePtr single(DSDDecimatorInit());
    const std::vector<double> otherOut = Decimate(single.get(), other);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(out[2 * i], whole[i]) << i;
        EXPECT_EQ(out[2 * i + 1], otherOut[i]) << i;
    }
}

TEST(DSDDecimator, LsbFirstReadsBytesReversed)
{
    StatePtr a(DSDDecimatorInit()), b(DSDDecimatorInit());
    // Both states go on into the second comparison without a reset, so it also needs the first
    // pair of calls to have left equal states.
    EXPECT_EQ(Decimate(a.get(), std::vector<uint8_t>(20, 0x01), true),
              Decimate(b.get(), std::vector<uint8_t>(20, 0x80), false));
    const std::vector<uint8_t> bytes = RandomBytes(100, 11);
    std::vector<uint8_t> reversed(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        reversed[i] = Reverse8(bytes[i]);
    EXPECT_EQ(Decimate(a.get(), bytes, true), Decimate(b.get(), reversed, false));
}
