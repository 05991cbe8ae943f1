#include "decode/resample/ResamplerCore.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <tuple>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif


namespace {

constexpr int64_t kMax31 = std::numeric_limits<int32_t>::max();

// Zero-stuffing factor for the reduced factor r of the ratio on the output
// side; 0 when the design cannot split it.
int32_t OversamplingFor(int64_t r)
{
    if (r == 1)
        return 1;
    if (r % 2 == 0)
        return 2;
    if (r % 3 == 0)
        return 3;
    return 0;
}

// The length kFFTLengthBase x 2^k - 1 of the smallest k whose transition
// width at rate stays below kMaxFFTTransition; transition gets that width.
int32_t FFTFilterLength(double rate, double& transition)
{
    int64_t length = ResamplerCore::kFFTLengthBase - 1;
    for (;;) {
        transition = rate * ResamplerCore::kLengthFactor / double(length - 1);
        if (transition < ResamplerCore::kMaxFFTTransition || length > (kMax31 >> 3))
            return int32_t(length);
        length = (length + 1) * 2 - 1;
    }
}

// Twice the smallest power of two >= length.
int32_t FFTSizeFor(int32_t length)
{
    int32_t n = 1;
    while (n < length)
        n *= 2;
    return 2 * n;
}

int32_t MakeOdd(int64_t n)
{
    return int32_t(n % 2 == 0 ? n + 1 : n);
}

// The polyphase phase i (0 <= i < phases) whose row serves an output at
// position `at` of a stage that steps `step` per output: i x step = at
// (modulo phases); step and phases are coprime.
int32_t PhaseFor(int64_t at, int64_t step, int64_t phases)
{
    for (int64_t i = 0; i < phases; ++i)
        if ((i * step - at) % phases == 0)
            return int32_t(i);
    return 0;
}

// The designs of this process, by (input rate, output rate, split transforms,
// transform scale).
struct DesignCache
{
    std::mutex lock;
    std::map<std::tuple<int32_t, int32_t, bool, int32_t>, std::shared_ptr<const ResamplerCore::Tables>> designs;
    uint64_t made = 0;
};

DesignCache& Designs()
{
    static DesignCache* cache = new DesignCache;  // never destroyed: converters may outlive static teardown
    return *cache;
}

constexpr size_t kPage = 4096;

// The offset within a 4 KiB page, in whole 64-byte lines, farthest from the
// offsets of every address given (in either direction).
size_t FarthestPageOffset(std::initializer_list<uintptr_t> taken)
{
    size_t best = 0, bestDistance = 0;
    for (size_t o = 0; o < kPage; o += 64) {
        size_t d = kPage;
        for (const uintptr_t t : taken) {
            const size_t x = (o + kPage - t % kPage) % kPage;
            d = std::min({d, x, kPage - x});
        }
        if (d > bestDistance)
            best = o, bestDistance = d;
    }
    return best;
}

// Zeroed buffers of n numbers, one per channel, each written once (a fresh
// buffer's pages are costly to touch: no copies from a template).
void PerChannel(std::vector<std::vector<double>>& buffers, int32_t channels, size_t n)
{
    buffers.resize(size_t(channels));
    for (std::vector<double>& b : buffers)
        b.assign(n, 0.0);
}

// Rate pairs kept at most; beyond that, designs no converter uses go first.
constexpr size_t kMaxDesigns = 8;

} // namespace

uint64_t ResamplerCore::DesignsMade()
{
    DesignCache& c = Designs();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.made;
}

double ResamplerCore::BesselI0(double x) const
{
    // Term k is ((x / 2)^k / k!)^2, each from the one before (the design
    // evaluates this for every tap of filters of tens of thousands).
    double sum = 1.0, t = 1.0;
    for (int k = 1; k <= kBesselTerms; ++k) {
        t *= x / 2.0 / double(k);
        sum += t * t;
    }
    return sum;
}

double ResamplerCore::Window(double i, int32_t length) const
{
    if (length <= 1)
        return 1.0;
    const double r = 4.0 * i * i / (double(length - 1) * double(length - 1));
    return BesselI0(kAlpha * std::sqrt(std::max(0.0, 1.0 - r))) / i0alpha_;
}

double ResamplerCore::LowPass(double i, double cutoff, double rate)
{
    const double x = 2.0 * M_PI * cutoff * i / rate;
    return 2.0 * cutoff / rate * (x == 0.0 ? 1.0 : std::sin(x) / x);
}

ResamplerCore::~ResamplerCore()
{
    Reset();
}

void ResamplerCore::Reset()
{
    fft_.Free();
    FFTPlanFreeDouble(pairPlan_);
    pairPlan_ = nullptr;
    pairs_ = false;
    pairSpectra_ = nullptr;
    pairWork_.Free();
    pairWorkAt_ = nullptr;
    std::vector<double>().swap(pairIn_);
    pairStride_ = 0;
    std::vector<const double*>().swap(upPhaseRows_);
    std::vector<int32_t>().swap(upStepSums_);
    std::vector<double>().swap(upDoubledRows_);
    std::vector<int64_t>().swap(upStepNumbers_);
    tables_.reset();
    for (auto* v : {&inbuf_, &outbuf_})
        std::vector<double>().swap(*v);
    std::vector<std::vector<double>>().swap(buf1_);
    std::vector<std::vector<double>>().swap(buf2_);
    std::vector<int64_t>().swap(downPositions_);
    std::vector<const double*>().swap(downRows_);
    for (auto* v : {&upRows_, &upInputs_, &chanInputs_})
        std::vector<const double*>().swap(*v);
    channels = inRate = outRate = 0;
    upsampling = false;
    gcd = osf = 0;
    fs1 = fs2 = 0;
    len1 = taps1 = phases1 = fft1 = block1 = 0;
    len2 = taps2 = phases2 = fft2 = block2 = 0;
    rowStride2_ = 0;
    transformPhases = transformSize = 0;
    transformScale = 1;
    std::vector<double>().swap(work_);
    std::vector<double>().swap(decimated_);
    span1_ = span2_ = keptResidue_ = pairTail_ = 0;
    split_ = true;
    delay = 0;
    init_ = ending_ = finished_ = false;
    rp_ = rp2_ = 0;
    s1p_ = osc_ = rps_ = s2p_ = inbufLen_ = 0;
    sumRead_ = sumWrite_ = 0;
    flushFrames_ = kFlushFrames;
}

bool ResamplerCore::Setup(int32_t inputRate, int32_t outputRate, int32_t channelCount, bool splitTransforms,
                          int32_t scale)
{
    Reset();
    split_ = splitTransforms;
    if (channelCount <= 0 || inputRate <= 0 || outputRate <= 0)
        return false;
    channels = channelCount;
    inRate = inputRate;
    outRate = outputRate;
    if (inRate == outRate)
        return true;
    i0alpha_ = BesselI0(kAlpha);
    gcd = std::gcd(inRate, outRate);
    upsampling = outRate > inRate;
    DesignCache& cache = Designs();
    if (scale <= 0)
        scale = DefaultTransformScale(inRate, outRate);
    transformScale = split_ ? int32_t(std::bit_floor(uint32_t(std::min(scale, 64)))) : 1;
    const std::tuple<int32_t, int32_t, bool, int32_t> key{inRate, outRate, split_, transformScale};
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.designs.find(key);
        if (it != cache.designs.end())
            tables_ = it->second;
    }
    // Two channels at a time go through one complex transform: channels
    // (0, 1), (2, 3), ..., an odd last one with a silent partner.
    pairs_ = channels >= 2 && split_;
    bool ok = false;
    try {
        std::shared_ptr<Tables> fresh;
        if (!tables_)
            fresh = std::make_shared<Tables>();
        ok = upsampling ? SetupUp(fresh.get()) : SetupDown(fresh.get());
        if (ok && fresh) {
            tables_ = fresh;
            std::lock_guard<std::mutex> guard(cache.lock);
            ++cache.made;
            for (auto it = cache.designs.begin(); cache.designs.size() >= kMaxDesigns && it != cache.designs.end();)
                it = it->second.use_count() == 1 ? cache.designs.erase(it) : std::next(it);
            cache.designs.emplace(key, tables_);
        }
        if (ok && pairs_)
            SetupPairs(*tables_);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        Reset();
        return false;
    }
    // Enough silence to carry the last input frame through both filters
    // (their delay in input frames and one more chunk), never less than
    // the usual flush.
    const double delayIn = double(delay + 16) * double(inRate) / double(outRate);
    const double need = std::ceil(delayIn) + double(NominalChunk());
    flushFrames_ = int32_t(std::min<double>(kMax31 / 4, std::max<double>(kFlushFrames, need)));
    return true;
}

int32_t ResamplerCore::DefaultTransformScale(int32_t, int32_t)
{
    // Twice the smallest size measured fastest for every pair tried (44.1 to
    // 48 kHz and back, 88.2, 96, 192 and 352.8 kHz down): four times spends
    // more on the larger transforms than the longer blocks save.
    return 2;
}

int32_t ResamplerCore::PlanTransforms(int32_t length, int32_t split)
{
    transformPhases = split;
    const int32_t partLength = (length + split - 1) / split;
    transformSize = FFTSizeFor(partLength);
    // A longer transform than the part needs takes more new samples per
    // block for the same overlap: fewer transforms per output frame.
    if (split_)
        while (transformScale > 1 && int64_t(transformSize) * transformScale > kMaxScaledTransform)
            transformScale /= 2;
    else
        transformScale = 1;
    transformSize *= transformScale;
    return transformSize - partLength + 1;
}

template <class Tap>
void ResamplerCore::DesignFFTFilter(std::vector<double>& spectra, int32_t length, Tap tap)
{
    const size_t n = size_t(transformSize), parts = size_t(transformPhases);
    spectra.assign(parts * n, 0.0);
    // The inverse transform gives n / 2 times the convolution.
    const double scale = 2.0 / double(transformSize);
    for (int32_t k = 0; k < length; ++k)
        spectra[size_t(k) % parts * n + size_t(k) / parts] = tap(double(k - length / 2)) * scale;
    for (size_t p = 0; p < parts; ++p)
        fft_.Forward(spectra.data() + p * n);
}

bool ResamplerCore::SetupDown(Tables* fresh)
{
    osf = OversamplingFor(outRate / gcd);
    if (osf == 0)
        return false;
    // First stage: an FFT low-pass at fs1 (the input stuffed with zeros).
    fs1 = int64_t(osf) * inRate;
    if (fs1 > kMax31)
        return false;
    double df = 0;
    len1 = FFTFilterLength(double(fs1), df);
    const double lpf = (outRate - df) / 2.0;
    fft1 = FFTSizeFor(len1);
    // Overlap-add in blocks as long as the transforms filter without their
    // circular wrap. Zero-stuffed input is filtered as osf interleaved
    // polyphase outputs of the compact input; without stuffing, the second
    // stage only keeps every (inRate / outRate)-th output, computed alone
    // by the polyphase parts (the block then a multiple of that factor, so
    // that the kept outputs sit at the same block positions every time).
    const int32_t factor = osf > 1 ? osf : inRate / outRate;
    const int32_t partBlock = PlanTransforms(len1, split_ ? factor : 1);
    if (osf > 1)
        block1 = split_ ? osf * (partBlock - 1) + 1 : partBlock;
    else
        block1 = split_ ? factor * (partBlock - 1) : partBlock / factor * factor;
    if (block1 < std::max(factor, 2))
        return false;
    span1_ = block1 + len1 - 1;
    // The real transform designs the filter and serves every channel but
    // those of a pair.
    if ((fresh || !pairs_) && !fft_.Setup(transformSize))
        return false;
    if (fresh)
        DesignFFTFilter(fresh->stage1Spectrum, len1, [&](double i) {
            return Window(i, len1) * LowPass(i, lpf, double(fs1)) * double(fs1 / inRate);
        });

    // Second stage: a polyphase FIR from fs1 to the output rate.
    if (osf == 1) {
        fs2 = int64_t(outRate) * (inRate / gcd);
        len2 = phases2 = taps2 = 1;
        rowStride2_ = kRowAlign;
        if (fresh) {
            fresh->f2order.assign(1, 0);
            fresh->f2inc.assign(1, inRate / outRate);
            fresh->stage2Rows.assign(size_t(rowStride2_), 0.0);
            fresh->stage2Rows[0] = 1.0;
        }
    } else {
        fs2 = int64_t(inRate / gcd) * outRate;
        if (fs2 > kMax31)
            return false;
        const int64_t df2 = fs1 / 2 - inRate / 2;
        len2 = MakeOdd(int64_t(std::floor(double(fs2) / double(df2) * kLengthFactor + 1.0)));
        const int64_t lpf2 = inRate / 2 + df2 / 2;
        phases2 = int32_t(fs2 / fs1);
        taps2 = len2 / phases2 + 1;
        const int64_t perPhase = fs2 / fs1, perOut = fs2 / outRate;
        rowStride2_ = (taps2 + kRowAlign - 1) / kRowAlign * kRowAlign;
        if (fresh) {
            std::vector<int32_t>& order = fresh->f2order;
            std::vector<int32_t>& inc = fresh->f2inc;
            order.resize(size_t(phases2));
            inc.resize(size_t(phases2));
            for (int32_t i = 0; i < phases2; ++i)
                order[size_t(i)] = int32_t((perPhase - (int64_t(i) * perOut) % perPhase) % perPhase);
            for (int32_t i = 0; i < phases2; ++i) {
                const int32_t next = order[size_t((i + 1) % phases2)];
                inc[size_t(i)] = int32_t((perOut - order[size_t(i)]) / perPhase) + (next != 0 ? 1 : 0);
            }
            std::vector<double>& rows = fresh->stage2Rows;
            rows.assign(size_t(phases2) * size_t(rowStride2_), 0.0);
            for (int32_t i = -(len2 / 2); i <= len2 / 2; ++i) {
                const int32_t j = i + len2 / 2;
                rows[size_t(j % phases2) * size_t(rowStride2_) + size_t(j / phases2)] =
                    Window(i, len2) * LowPass(i, double(lpf2), double(fs2)) * double(fs2) / double(fs1);
            }
        }
    }

    // A pair's filter output goes straight onto buf2: buf1 holds only its
    // tail (beyond the block).
    PerChannel(buf1_, BufferChannels(), size_t(pairs_ ? span1_ - block1 : span1_));
    if (!pairs_)
        work_.assign(2 * size_t(transformSize), 0.0);
    // The rows' zero padding reads up to kRowAlign numbers beyond the taps;
    // the filter's tail waits there too.
    PerChannel(buf2_, BufferChannels(), size_t(taps2 + std::max(block1, len1) + 1 + kRowAlign));
    inbuf_.assign(size_t(channels) * size_t(osf + block1 / osf + 1), 0.0);
    // At most one output per fs1 sample of a block, one more, and the
    // scratch outputs that fill the last group of four.
    outbuf_.assign(size_t(channels) * size_t(int64_t(block1) * outRate / fs1 + 2 + 4), 0.0);
    // Alignment. Output p of the polyphase stage stands for the fs2 time
    // rp2 + p x M + (len2 - 1) / 2 (M = fs2 / outRate), counted from buf2[0];
    // the first input frame reaches buf2 at taps2 + 1 + (len1 - 1) / 2, time
    // A below. Starting rp2 at A mod M (with the polyphase phase that
    // belongs to it) and skipping A / M outputs makes output 0 stand
    // exactly for input frame 0.
    const int64_t L = fs2 / fs1, M = fs2 / outRate;
    const int64_t A = L * (int64_t(taps2) + 1 + (len1 - 1) / 2) - (len2 - 1) / 2;
    rps_ = 0;
    rp2_ = A % M;
    s2p_ = PhaseFor(rp2_, M, L);
    delay = int32_t(A / M);
    // Without stuffing (L = 1) the second stage keeps buf2 positions rp2,
    // rp2 + M, ..., block position k landing at taps2 + 1 + k; blocks move
    // on by a multiple of M.
    if (osf == 1)
        keptResidue_ = int32_t(((rp2_ - taps2 - 1) % M + M) % M);
    init_ = true;
    return true;
}

bool ResamplerCore::SetupUp(Tables* fresh)
{
    // First stage: a polyphase FIR from the input rate to fs2 = osf x the
    // output rate, through the common rate fs1.
    fs1 = int64_t(inRate / gcd) * outRate;
    if (fs1 > kMax31)
        return false;
    osf = OversamplingFor(fs1 / outRate);
    if (osf == 0)
        return false;
    const int64_t df = int64_t(osf) * outRate / 2 - inRate / 2;
    len1 = MakeOdd(int64_t(std::floor(double(fs1) / double(df) * kLengthFactor + 1.0)));
    const int64_t lpf = inRate / 2 + df / 2;
    phases1 = int32_t(fs1 / inRate);
    taps1 = len1 / phases1 + 1;
    const int64_t step = fs1 / (int64_t(outRate) * osf);
    const int32_t orders = phases1 * osf;
    if (fresh) {
        std::vector<int32_t>& order = fresh->f1order;
        std::vector<int32_t>& inc = fresh->f1inc;
        order.resize(size_t(orders));
        inc.resize(size_t(orders));
        for (int32_t i = 0; i < orders; ++i) {
            order[size_t(i)] = int32_t((phases1 - (int64_t(i) * step) % phases1) % phases1);
            inc[size_t(i)] = order[size_t(i)] < step ? 1 : 0;
        }
        std::vector<double>& rows = fresh->stage1Rows;
        rows.assign(size_t(phases1) * size_t(taps1), 0.0);
        for (int32_t i = -(len1 / 2); i <= len1 / 2; ++i) {
            const int32_t j = i + len1 / 2;
            rows[size_t(j % phases1) * size_t(taps1) + size_t(j / phases1)] =
                Window(i, len1) * LowPass(i, double(lpf), double(fs1)) * double(fs1) / double(inRate);
        }
    }

    // Second stage: an FFT low-pass at fs2, then decimation by osf.
    fs2 = int64_t(osf) * outRate;
    if (fs2 > kMax31)
        return false;
    double df2 = 0;
    len2 = FFTFilterLength(double(fs2), df2);
    const int64_t lpf2 = inRate / 2;
    fft2 = FFTSizeFor(len2);
    // Overlap-add: each block of the FFT stage takes in as many new samples
    // as the transforms can filter without their circular wrap. Only every
    // osf-th output is kept, and those alone are computed, by the osf
    // polyphase parts of the filter at the output rate.
    const int32_t partBlock = PlanTransforms(len2, split_ ? osf : 1);
    block2 = split_ ? osf * (partBlock - 1) : partBlock;
    span2_ = block2 + len2 - 1;
    if ((fresh || !pairs_) && !fft_.Setup(transformSize))
        return false;
    if (fresh)
        DesignFFTFilter(fresh->stage2Spectrum, len2, [&](double i) {
            return Window(i, len2) * LowPass(i, double(lpf2), double(fs2));
        });

    PerChannel(buf1_, BufferChannels(), size_t(std::max(block2, len2) / osf + 2));
    // The scratch outputs of the polyphase stage's last group of four land
    // beyond block2.
    // A pair's polyphase outputs go straight to the transforms.
    if (!pairs_) {
        PerChannel(buf2_, channels, size_t(block2 + 4));
        work_.assign(2 * size_t(transformSize), 0.0);
        decimated_.assign(size_t(transformSize), 0.0);
    }
    inbuf_.assign(size_t(channels) * size_t(taps1 + block2 + 2), 0.0);
    outbuf_.assign(size_t(channels) * size_t(block2 / osf + 1), 0.0);
    // Alignment. The first input frame follows inbufLen zero frames, E fs1
    // ticks after the centre of the polyphase window at the start; output j
    // of the FFT stage, taken at osc + j x osf, stands for input time
    // (osc + j x osf - (len2 - 1) / 2) x s + rp - E in fs1 ticks (s = fs1 /
    // fs2). With A = (len2 - 1) / 2 x s + E, starting rp at A mod s (with
    // its phase), osc at the whole fs2 samples of A mod (osf x s) and
    // skipping A / (osf x s) outputs makes output 0 stand exactly for input
    // frame 0.
    inbufLen_ = int32_t(len1 / 2 / (fs1 / inRate) + 1);
    const int64_t E = int64_t(phases1) * inbufLen_ - (len1 - 1) / 2;
    const int64_t A = int64_t(len2 - 1) / 2 * step + E;
    rp_ = A % step;
    s1p_ = PhaseFor(rp_, step, phases1);
    osc_ = int32_t(A % (osf * step) / step);
    delay = int32_t(A / (osf * step));
    init_ = true;
    return true;
}

int32_t ResamplerCore::NominalChunk() const
{
    if (!IsSetUp())
        return 0;
    if (!upsampling)
        return (block1 - rps_ - 1) / osf + 1;
    const double perBlock = std::ceil(double(block2) * inRate / (double(osf) * outRate));
    return int32_t(std::floor(perBlock + 1 + taps1 - inbufLen_));
}

double* ResamplerCore::ChunkInput()
{
    if (!IsSetUp())
        return nullptr;
    return upsampling ? inbuf_.data() + size_t(inbufLen_) * size_t(channels) : inbuf_.data();
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Two complex numbers of the packed layout per vector, from index 2 on:
// s x b = sr x b -/+ si x swap(b) in one multiply and one fused
// multiply-subtract/add. Returns the index where the scalar tail starts.
__attribute__((target("avx2,fma"))) int32_t MultiplySpectrum256(double* out, const double* spectrum, int32_t n)
{
    int32_t k = 2;
    for (; k + 4 <= n; k += 4) {
        const __m256d b = _mm256_loadu_pd(out + k), s = _mm256_loadu_pd(spectrum + k);
        const __m256d sr = _mm256_movedup_pd(s), si = _mm256_permute_pd(s, 0xF);
        const __m256d swapped = _mm256_permute_pd(b, 0x5);
        _mm256_storeu_pd(out + k, _mm256_fmaddsub_pd(sr, b, _mm256_mul_pd(si, swapped)));
    }
    return k;
}

__attribute__((target("avx2,fma"))) int32_t MultiplyAddSpectrum256(double* acc, const double* in,
                                                                    const double* spectrum, int32_t n)
{
    int32_t k = 2;
    for (; k + 4 <= n; k += 4) {
        const __m256d b = _mm256_loadu_pd(in + k), s = _mm256_loadu_pd(spectrum + k);
        const __m256d sr = _mm256_movedup_pd(s), si = _mm256_permute_pd(s, 0xF);
        const __m256d swapped = _mm256_permute_pd(b, 0x5);
        const __m256d product = _mm256_fmaddsub_pd(sr, b, _mm256_mul_pd(si, swapped));
        _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k), product));
    }
    return k;
}

} // namespace
#endif

void ResamplerCore::MultiplyAddSpectrum(double* acc, const double* in, const double* spectrum, int32_t n)
{
    int32_t from = 2;
#if defined(__x86_64__) || defined(__i386__)
    if (FFTUses256BitVectors())
        from = MultiplyAddSpectrum256(acc, in, spectrum, n);
#endif
    acc[0] += in[0] * spectrum[0];
    acc[1] += in[1] * spectrum[1];
    for (int32_t k = from; k < n; k += 2) {
        const double br = in[k], bi = in[k + 1];
        const double sr = spectrum[k], si = spectrum[k + 1];
        acc[k] += sr * br - si * bi;
        acc[k + 1] += si * br + sr * bi;
    }
}

void ResamplerCore::StuffedConvolve(const double* spectra, const double* in, size_t inStride, int32_t count,
                                    int32_t start, int32_t factor, double* y, int32_t span)
{
    const size_t n = size_t(transformSize);
    double* a = work_.data();
    if (transformPhases == 1) {
        // One transform at the high rate over the stuffed samples.
        std::fill(a, a + n, 0.0);
        for (int32_t j = 0; j < count; ++j)
            a[size_t(start) + size_t(j) * size_t(factor)] = in[size_t(j) * inStride];
        fft_.Forward(a);
        MultiplySpectrum(a, spectra, transformSize);
        fft_.Inverse(a);
        const size_t kept = std::min<size_t>(n, size_t(span));
        std::copy(a, a + kept, y);
        std::fill(y + kept, y + span, 0.0);
        return;
    }
    // Output start + factor x m + q is part q's convolution at m.
    for (int32_t j = 0; j < count; ++j)
        a[j] = in[size_t(j) * inStride];
    std::fill(a + count, a + n, 0.0);
    fft_.Forward(a);
    double* b = a + n;
    std::fill(y, y + std::min(start, span), 0.0);
    for (int32_t q = 0; q < factor; ++q) {
        std::copy(a, a + n, b);
        MultiplySpectrum(b, spectra + size_t(q) * n, transformSize);
        fft_.Inverse(b);
        size_t m = 0;
        for (int64_t at = int64_t(start) + q; at < span; at += factor, ++m)
            y[at] = m < n ? b[m] : 0.0;
    }
}

int32_t ResamplerCore::DecimatedConvolve(const double* spectra, const double* x, size_t xStride, int32_t count,
                                         int32_t first, int32_t factor, int32_t span, double* z, size_t zStride)
{
    const size_t n = size_t(transformSize);
    const int32_t parts = transformPhases;
    double* acc = work_.data();
    double* s = acc + n;
    // Split, acc[m] is the output at first + factor x m; whole, at m.
    const int32_t origin = parts == 1 ? 0 : first;
    // Part p weighs the samples origin - p, origin - p + parts, ...
    for (int32_t p = 0; p < parts; ++p) {
        double* dst = p == 0 ? acc : s;
        int32_t j = p > origin ? (p - origin + parts - 1) / parts : 0;
        std::fill(dst, dst + j, 0.0);
        for (int64_t at = int64_t(origin) - p + int64_t(j) * parts; at < count; at += parts, ++j)
            dst[j] = x[size_t(at) * xStride];
        std::fill(dst + j, dst + n, 0.0);
        fft_.Forward(dst);
        if (p == 0)
            MultiplySpectrum(acc, spectra, transformSize);
        else
            MultiplyAddSpectrum(acc, s, spectra + size_t(p) * n, transformSize);
    }
    fft_.Inverse(acc);
    const int32_t step = factor / parts;
    int32_t written = 0;
    for (int64_t m = first - origin, at = first; at < span && m < int64_t(n); m += step, at += factor, ++written)
        z[size_t(written) * zStride] = acc[m];
    return written;
}

void ResamplerCore::SetupPairs(const Tables& t)
{
    const size_t n = size_t(transformSize), parts = size_t(transformPhases);
    const std::vector<double>& spectra = upsampling ? t.stage2Spectrum : t.stage1Spectrum;
    pairPlan_ = FFTPlanCreateDouble(transformSize);
    if (!pairPlan_)
        throw std::bad_alloc();
    // Made once per design, by the first converter of two channels or
    // more. The spectra only ever multiply transforms bin by bin, so they
    // are stored in the plan's permuted order, as the transforms give and
    // take them.
    std::call_once(t.pairOnce, [&] {
        // The real transform's packing holds X[0], X[n / 2] and (Re, -Im)
        // of X[k], 0 < k < n / 2, scaled by 2 / n; the complex inverse
        // wants X / n at every k, X[n - k] being the conjugate of X[k].
        std::vector<double> full(parts * 2 * n);
        const FFTPlanDouble* plan = pairPlan_;
        for (size_t p = 0; p < parts; ++p) {
            const double* s = spectra.data() + p * n;
            double* h = full.data() + p * 2 * n;
            auto bin = [&](size_t k, double re, double im) {
                const size_t at = 2 * FFTPermutedIndex(plan, k);
                h[at] = re;
                h[at + 1] = im;
            };
            bin(0, 0.5 * s[0], 0.0);
            bin(n / 2, 0.5 * s[1], 0.0);
            for (size_t k = 1; k < n / 2; ++k) {
                bin(k, 0.5 * s[2 * k], -0.5 * s[2 * k + 1]);
                bin(n - k, 0.5 * s[2 * k], 0.5 * s[2 * k + 1]);
            }
        }
        t.pairSpectrum = std::move(full);
    });
    pairSpectra_ = t.pairSpectrum.data();
    // The plan's own work area is the other one; stuffed input keeps every
    // part's convolution at once. The parts are transformed with the
    // plan's scratch, and the products write them while they read the work
    // area and the spectra. When a buffer written and one read lie nearly
    // a multiple of 4 KiB apart, the processor takes every load for one
    // that might need the store just made (it compares the low 12 address
    // bits first), and buffers of a power-of-two size land there easily:
    // the parts start as far from all three as a page allows.
    // Megabytes, written before they are read: not zeroed, in huge pages
    // where the system has them (a converter per track would fault them in
    // page by page each time).
    pairWork_.Allocate(2 * n * size_t(!upsampling && osf > 1 ? osf : 1) + kPage / sizeof(double));
    const size_t want = FarthestPageOffset(
        {uintptr_t(pairPlan_->scratch), uintptr_t(pairPlan_->work), uintptr_t(pairSpectra_)});
    const uintptr_t at = uintptr_t(pairWork_.data());
    pairWorkAt_ = pairWork_.data() + ((want + kPage - at % kPage) % kPage) / sizeof(double);
    if (upsampling) {
        if (parts > size_t(kMaxParts))
            throw std::bad_alloc();
        // The polyphase stage's row and the running sum of the input steps
        // before each phase of one period (and the whole period's).
        const int32_t orders = phases1 * osf;
        upPhaseRows_.resize(size_t(orders));
        upStepSums_.resize(size_t(orders) + 1);
        upStepSums_[0] = 0;
        // The walked AVX2 stage reads its rows with every tap twice.
        const bool doubled = FFTUses256BitVectors();
        if (doubled) {
            upDoubledRows_.resize(2 * t.stage1Rows.size());
            for (size_t i = 0; i < t.stage1Rows.size(); ++i)
                upDoubledRows_[2 * i] = upDoubledRows_[2 * i + 1] = t.stage1Rows[i];
        }
        for (int32_t i = 0; i < orders; ++i) {
            const size_t row = size_t(t.f1order[size_t(i)]) * size_t(taps1);
            upPhaseRows_[size_t(i)] = doubled ? upDoubledRows_.data() + 2 * row : t.stage1Rows.data() + row;
            upStepSums_[size_t(i) + 1] = upStepSums_[size_t(i)] + t.f1inc[size_t(i)];
        }
        // One part's next output is `parts` phases on: the input numbers
        // the phases between step over.
        upStepNumbers_.resize(size_t(orders));
        for (int32_t i = 0; i < orders; ++i) {
            const int32_t to = i + int32_t(parts);
            const int64_t wrapped = to >= orders ? upStepSums_[size_t(to - orders)] + upStepSums_[size_t(orders)]
                                                 : upStepSums_[size_t(to)];
            upStepNumbers_[size_t(i)] = (wrapped - upStepSums_[size_t(i)]) * 2;
        }
        upRows_.resize(size_t(kListGroup) + 4);
        upInputs_.resize(size_t(kListGroup) + 4);
    }
    // The transforms take a pair's frames as (left, right): stereo's input
    // as it is, more channels regrouped by pairs.
    if (channels > 2) {
        pairStride_ = inbuf_.size() / size_t(channels) * 2;
        pairIn_.assign(size_t(BufferChannels() / 2) * pairStride_, 0.0);
    }
}

const double* ResamplerCore::PairInput(size_t c) const
{
    return channels == 2 ? inbuf_.data() : pairIn_.data() + c / 2 * pairStride_;
}

void ResamplerCore::GatherPairs(int32_t frames)
{
    if (channels <= 2)
        return;
    // One pass over the interleaved input, writing every pair's frames
    // (pair by pair, each would read all of it).
    const size_t nch = size_t(channels), whole = nch / 2;
    const double* from = inbuf_.data();
    double* const to = pairIn_.data();
    for (size_t i = 0; i < size_t(frames); ++i, from += nch) {
        double* at = to + 2 * i;
        for (size_t p = 0; p < whole; ++p, at += pairStride_)
            std::memcpy(at, from + 2 * p, 2 * sizeof(double));
        if (nch % 2 != 0)
            at[0] = from[nch - 1], at[1] = 0.0;
    }
}

namespace {

// (re, im) := h x z for one complex number each.
inline void Product(const double* h, const double* z, double& re, double& im)
{
    re = h[0] * z[0] - h[1] * z[1];
    im = h[0] * z[1] + h[1] * z[0];
}

#if defined(__x86_64__) || defined(__i386__)
// h x z for two complex numbers each.
__attribute__((target("avx2,fma"))) inline __m256d Product256(const double* h, const double* z)
{
    const __m256d b = _mm256_loadu_pd(z), s = _mm256_loadu_pd(h);
    const __m256d sr = _mm256_movedup_pd(s), si = _mm256_permute_pd(s, 0xF);
    return _mm256_fmaddsub_pd(sr, b, _mm256_mul_pd(si, _mm256_permute_pd(b, 0x5)));
}
#endif

// acc := h x z (add: acc += h x z) over n complex numbers; with swap the
// result is stored as (Im, Re). Swapping before and after a forward
// transform gives the inverse one.
template <bool Add, bool Swap>
void PairProductsPlain(double* acc, const double* z, const double* h, size_t from, size_t n)
{
    for (size_t k = from; k < n; ++k) {
        double re, im;
        Product(h + 2 * k, z + 2 * k, re, im);
        if constexpr (Add) {
            // Before the swap the accumulator holds (Re, Im).
            re += acc[2 * k];
            im += acc[2 * k + 1];
        }
        acc[2 * k] = Swap ? im : re;
        acc[2 * k + 1] = Swap ? re : im;
    }
}

#if defined(__x86_64__) || defined(__i386__)
template <bool Add, bool Swap>
__attribute__((target("avx2,fma"))) size_t PairProducts256(double* acc, const double* z, const double* h, size_t n)
{
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        __m256d v = Product256(h + 2 * k, z + 2 * k);
        if constexpr (Add)
            v = _mm256_add_pd(_mm256_loadu_pd(acc + 2 * k), v);
        if constexpr (Swap)
            v = _mm256_permute_pd(v, 0x5);
        _mm256_storeu_pd(acc + 2 * k, v);
    }
    return k;
}
#endif

// acc := h0 x z0 + h1 x z1 (swapped as above): the first two parts of a
// decimated pair in one pass over the accumulator instead of two, with the
// same operations as PairProducts of the first followed by the adding one.
template <bool Swap>
void PairProducts2Plain(double* acc, const double* z0, const double* h0, const double* z1, const double* h1,
                        size_t from, size_t n)
{
    for (size_t k = from; k < n; ++k) {
        double re0, im0, re, im;
        Product(h0 + 2 * k, z0 + 2 * k, re0, im0);
        Product(h1 + 2 * k, z1 + 2 * k, re, im);
        re += re0;
        im += im0;
        acc[2 * k] = Swap ? im : re;
        acc[2 * k + 1] = Swap ? re : im;
    }
}

#if defined(__x86_64__) || defined(__i386__)
template <bool Swap>
__attribute__((target("avx2,fma"))) size_t PairProducts2x256(double* acc, const double* z0, const double* h0,
                                                             const double* z1, const double* h1, size_t n)
{
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        __m256d v = _mm256_add_pd(Product256(h0 + 2 * k, z0 + 2 * k), Product256(h1 + 2 * k, z1 + 2 * k));
        if constexpr (Swap)
            v = _mm256_permute_pd(v, 0x5);
        _mm256_storeu_pd(acc + 2 * k, v);
    }
    return k;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Four complex numbers per vector where the processor has AVX-512: the
// same operations on every number as the 256-bit forms.
__attribute__((target("avx512f,avx2,fma"))) inline __m512d Product512(const double* h, const double* z)
{
    const __m512d b = _mm512_loadu_pd(z), s = _mm512_loadu_pd(h);
    const __m512d sr = _mm512_shuffle_pd(s, s, 0x00), si = _mm512_shuffle_pd(s, s, 0xFF);
    return _mm512_fmaddsub_pd(sr, b, _mm512_mul_pd(si, _mm512_shuffle_pd(b, b, 0x55)));
}

template <bool Add, bool Swap>
__attribute__((target("avx512f,avx2,fma"))) size_t PairProducts512(double* acc, const double* z, const double* h,
                                                                   size_t n)
{
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m512d v = Product512(h + 2 * k, z + 2 * k);
        if constexpr (Add)
            v = _mm512_add_pd(_mm512_loadu_pd(acc + 2 * k), v);
        if constexpr (Swap)
            v = _mm512_shuffle_pd(v, v, 0x55);
        _mm512_storeu_pd(acc + 2 * k, v);
    }
    return k;
}

template <bool Swap>
__attribute__((target("avx512f,avx2,fma"))) size_t PairProducts2x512(double* acc, const double* z0,
                                                                     const double* h0, const double* z1,
                                                                     const double* h1, size_t n)
{
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m512d v = _mm512_add_pd(Product512(h0 + 2 * k, z0 + 2 * k), Product512(h1 + 2 * k, z1 + 2 * k));
        if constexpr (Swap)
            v = _mm512_shuffle_pd(v, v, 0x55);
        _mm512_storeu_pd(acc + 2 * k, v);
    }
    return k;
}
#endif

// acc := h0 x z0 (add: acc += h0 x z0), or with a second part given
// acc := h0 x z0 + h1 x z1 (add unused), swapped as above; the widest
// vectors the processor has.
template <bool Add, bool Swap>
void PairProducts(double* acc, const double* z0, const double* h0, size_t n, const double* z1 = nullptr,
                  const double* h1 = nullptr)
{
    size_t from = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (FFTUses512BitVectors())
        from = z1 ? PairProducts2x512<Swap>(acc, z0, h0, z1, h1, n) : PairProducts512<Add, Swap>(acc, z0, h0, n);
    else if (FFTUses256BitVectors())
        from = z1 ? PairProducts2x256<Swap>(acc, z0, h0, z1, h1, n) : PairProducts256<Add, Swap>(acc, z0, h0, n);
#endif
    if (z1)
        PairProducts2Plain<Swap>(acc, z0, h0, z1, h1, from, n);
    else
        PairProductsPlain<Add, Swap>(acc, z0, h0, from, n);
}

} // namespace

namespace {

// op(at + F x g + q, left, right) of part q's output at m + g, for g below
// groups: whole groups of F places in output order.
template <int F, class Op>
void MergeParts(const double* const* parts, size_t m, int64_t at, int64_t groups, Op op)
{
    for (int64_t g = 0; g < groups; ++g, ++m, at += F)
        for (int q = 0; q < F; ++q)
            op(at + q, parts[q][2 * m + 1], parts[q][2 * m]);
}

} // namespace

void ResamplerCore::PairStuffedConvolve(const double* in, int32_t count, int32_t start, int32_t factor,
                                        double* const sum[2], double* const tail[2], int32_t addUntil,
                                        int32_t assignUntil, int32_t span)
{
    const size_t n = size_t(transformSize);
    double* a = pairPlan_->work;
    std::copy(in, in + 2 * size_t(count), a);
    std::fill(a + 2 * size_t(count), a + 2 * n, 0.0);
    FFTTransformDoubleToPermuted(pairPlan_, a);
    // Every part's convolution first, each in a work area of its own, then
    // one pass in output order: each place of the sums is written once, in
    // sequence, rather than once per part a stride apart.
    const double* parts[kMaxParts];
    for (int32_t q = 0; q < factor; ++q) {
        double* b = pairWorkAt_ + size_t(q) * 2 * n;
        PairProducts<false, true>(b, a, pairSpectra_ + size_t(q) * 2 * n, n);
        FFTTransformDoubleFromPermuted(pairPlan_, b);
        parts[q] = b;
    }
    double *sumL = sum[0], *sumR = sum[1], *tailL = tail[0], *tailR = tail[1];
    // Output start + factor x m + q is part q's convolution at m, zeros
    // beyond the transform (never within a block's span); places before
    // start are left alone (the zeros there add nothing).
    auto run = [&](int64_t lo, int64_t hi, auto op) {
        int64_t at = std::max<int64_t>(lo, start);
        hi = std::min<int64_t>(hi, span);
        auto one = [&](int64_t place) {
            const int64_t m = (place - start) / factor, q = (place - start) % factor;
            if (m < int64_t(n))
                op(place, parts[q][2 * m + 1], parts[q][2 * m]);
            else
                op(place, 0.0, 0.0);
        };
        for (; at < hi && (at - start) % factor != 0; ++at)
            one(at);
        if (at < hi) {
            const int64_t m = (at - start) / factor;
            const int64_t groups = std::max<int64_t>(0, std::min<int64_t>((hi - at) / factor, int64_t(n) - m));
            if (factor == 2)
                MergeParts<2>(parts, size_t(m), at, groups, op);
            else if (factor == 3)
                MergeParts<3>(parts, size_t(m), at, groups, op);
            else
                MergeParts<1>(parts, size_t(m), at, groups, op);
            at += groups * factor;
        }
        for (; at < hi; ++at)
            one(at);
    };
    run(start, addUntil, [=](int64_t at, double l, double r) { sumL[at] += l, sumR[at] += r; });
    run(addUntil, assignUntil, [=](int64_t at, double l, double r) { sumL[at] = l, sumR[at] = r; });
    run(std::max(addUntil, assignUntil), span, [=](int64_t at, double l, double r) {
        tailL[at - assignUntil] = l, tailR[at - assignUntil] = r;
    });
}

template <class Fill, class Sink>
int32_t ResamplerCore::PairDecimatedConvolve(Fill fill, int32_t first, int32_t factor, int32_t span, Sink sink)
{
    const size_t n = size_t(transformSize);
    const int32_t parts = transformPhases;
    double* acc = pairPlan_->work;
    double* s = pairWorkAt_;
    const int32_t origin = parts == 1 ? 0 : first;
    for (int32_t p = 0; p < parts; ++p) {
        double* dst = p == 0 ? acc : s;
        const int32_t filled = fill(p, origin, dst);
        std::fill(dst + 2 * size_t(filled), dst + 2 * n, 0.0);
        FFTTransformDoubleToPermuted(pairPlan_, dst);
        const double* h = pairSpectra_ + size_t(p) * 2 * n;
        const bool last = p == parts - 1;
        // The first part's spectrum waits in acc for the second's.
        if (parts == 1)
            PairProducts<false, true>(acc, acc, h, n);
        else if (p == 1)
            last ? PairProducts<false, true>(acc, acc, pairSpectra_, n, s, h)
                 : PairProducts<false, false>(acc, acc, pairSpectra_, n, s, h);
        else if (p > 1)
            last ? PairProducts<true, true>(acc, s, h, n) : PairProducts<true, false>(acc, s, h, n);
    }
    // Swapped in, swapped out: the inverse transform.
    FFTTransformDoubleFromPermuted(pairPlan_, acc);
    const int32_t step = factor / parts;
    int32_t written = 0;
    for (int64_t m = first - origin, at = first; at < span && m < int64_t(n); m += step, at += factor, ++written)
        sink(written, acc[2 * m + 1], acc[2 * m]);
    return written;
}

void ResamplerCore::MultiplySpectrum(double* out, const double* spectrum, int32_t n)
{
    int32_t from = 2;
#if defined(__x86_64__) || defined(__i386__)
    if (FFTUses256BitVectors())
        from = MultiplySpectrum256(out, spectrum, n);
#endif
    out[0] *= spectrum[0];
    out[1] *= spectrum[1];
    for (int32_t k = from; k < n; k += 2) {
        const double br = out[k], bi = out[k + 1];
        const double sr = spectrum[k], si = spectrum[k + 1];
        out[k] = sr * br - si * bi;
        out[k + 1] = si * br + sr * bi;
    }
}

ResamplerCore::Delivery ResamplerCore::Step(int32_t frames, bool last)
{
    if (!IsSetUp() || finished_)
        return Delivery{nullptr, 0, true};
    sumRead_ += uint64_t(std::max(frames, 0));
    ending_ = last;
    int32_t produced = 0;
    if (upsampling)
        StepUp(produced);
    else
        StepDown(produced);
    return Delivery(WriteOut(produced));
}

namespace {

#define CZ_DOT_INLINE inline __attribute__((always_inline))

typedef double D2 __attribute__((vector_size(16)));

template <class V>
CZ_DOT_INLINE V LoadV(const double* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The inner products of the polyphase stages, on groups of four outputs
// (the callers pad their lists to whole groups): the four sums run side by
// side instead of each waiting for its last addition. Every output goes
// through the same operations in the same order whichever group it falls
// in, so a stream gives the same samples however its input is split.
// Madd(s, a, b) is s + a x b.

// Down-sampling: output j weighs the numbers from positions[j] on with
// rows[j], both contiguous, taps a multiple of 4 (the rows padded with
// zeros, the inputs readable that far); out[j x outStride]. With Two the
// two channels of a pair read the same places of their own buffers with the
// same rows, so each row vector is loaded once for both.
template <class V, bool Two>
CZ_DOT_INLINE void ContiguousDots(const double* const* rows, const int64_t* positions, int32_t count,
                                  int32_t taps, const double* left, const double* right, double* outLeft,
                                  double* outRight, size_t outStride)
{
    if constexpr (!Two)
        right = left;  // read nowhere else
    constexpr int W = int(sizeof(V) / sizeof(double));
    for (int32_t j = 0; j < count; j += 4) {
        const double *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
        const double *l0 = left + positions[j], *l1 = left + positions[j + 1], *l2 = left + positions[j + 2],
                     *l3 = left + positions[j + 3];
        const double *g0 = right + positions[j], *g1 = right + positions[j + 1], *g2 = right + positions[j + 2],
                     *g3 = right + positions[j + 3];
        V s0{}, s1{}, s2{}, s3{}, t0{}, t1{}, t2{}, t3{};
        for (int32_t k = 0; k < taps; k += W) {
            const V a0 = LoadV<V>(r0 + k), a1 = LoadV<V>(r1 + k), a2 = LoadV<V>(r2 + k), a3 = LoadV<V>(r3 + k);
            s0 += a0 * LoadV<V>(l0 + k);
            s1 += a1 * LoadV<V>(l1 + k);
            s2 += a2 * LoadV<V>(l2 + k);
            s3 += a3 * LoadV<V>(l3 + k);
            if constexpr (Two) {
                t0 += a0 * LoadV<V>(g0 + k);
                t1 += a1 * LoadV<V>(g1 + k);
                t2 += a2 * LoadV<V>(g2 + k);
                t3 += a3 * LoadV<V>(g3 + k);
            }
        }
        const V* sums[8] = {&s0, &s1, &s2, &s3, &t0, &t1, &t2, &t3};
        for (int q = 0; q < (Two ? 8 : 4); ++q) {
            const V& v = *sums[q];
            double total = v[0] + v[1];
            if constexpr (W == 4)
                total = (v[0] + v[2]) + (v[1] + v[3]);
            if (q < 4)
                outLeft[size_t(j + q) * outStride] = total;
            else
                outRight[size_t(j + q - 4) * outStride] = total;
        }
    }
}

// Up-sampling of a pair of channels, (left, right) frames: the taps of row
// j weigh the frames from xs[j] on, both channels in one vector; outputs to
// left[j] and right[j].
template <class Madd>
CZ_DOT_INLINE void StereoDots(const double* const* rows, const double* const* xs, int32_t count, int32_t taps,
                              double* left, double* right, size_t stride, Madd madd)
{
    for (int32_t j = 0; j < count; j += 4) {
        const double *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
        const double *x0 = xs[j], *x1 = xs[j + 1], *x2 = xs[j + 2], *x3 = xs[j + 3];
        D2 s0{}, s1{}, s2{}, s3{};
        for (int32_t k = 0; k < taps; ++k) {
            s0 = madd(s0, D2{r0[k], r0[k]}, LoadV<D2>(x0 + 2 * k));
            s1 = madd(s1, D2{r1[k], r1[k]}, LoadV<D2>(x1 + 2 * k));
            s2 = madd(s2, D2{r2[k], r2[k]}, LoadV<D2>(x2 + 2 * k));
            s3 = madd(s3, D2{r3[k], r3[k]}, LoadV<D2>(x3 + 2 * k));
        }
        const size_t at = size_t(j) * stride;
        left[at] = s0[0], left[at + stride] = s1[0], left[at + 2 * stride] = s2[0], left[at + 3 * stride] = s3[0];
        right[at] = s0[1], right[at + stride] = s1[1], right[at + 2 * stride] = s2[1], right[at + 3 * stride] = s3[1];
    }
}

// Up-sampling of one channel of interleaved frames (stride numbers apart).
template <class Madd>
CZ_DOT_INLINE void StridedDots(const double* const* rows, const double* const* xs, int32_t count, int32_t taps,
                               size_t stride, double* out, Madd madd)
{
    for (int32_t j = 0; j < count; j += 4) {
        const double *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
        const double *x0 = xs[j], *x1 = xs[j + 1], *x2 = xs[j + 2], *x3 = xs[j + 3];
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int32_t k = 0; k < taps; ++k) {
            const size_t at = size_t(k) * stride;
            s0 = madd(s0, r0[k], x0[at]);
            s1 = madd(s1, r1[k], x1[at]);
            s2 = madd(s2, r2[k], x2[at]);
            s3 = madd(s3, r3[k], x3[at]);
        }
        out[j] = s0, out[j + 1] = s1, out[j + 2] = s2, out[j + 3] = s3;
    }
}

struct PlainMadd
{
    template <class T>
    CZ_DOT_INLINE T operator()(T s, T a, T b) const
    {
        return s + a * b;
    }
};

#if defined(__x86_64__) || defined(__i386__)
typedef double D4 __attribute__((vector_size(32)));

// {r[0], r[0], r[1], r[1]}
__attribute__((target("avx2,fma"))) CZ_DOT_INLINE __m256d TapPair(const double* r)
{
    return _mm256_permute_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(r)), 0xC);
}

__attribute__((target("avx2,fma"))) CZ_DOT_INLINE __m128d AddHalves(__m256d v)
{
    return _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
}

// Up-sampling of a pair where the processor has AVX2 and FMA: two taps per
// vector (frames k and k + 1, both channels), fused multiply-adds, the odd
// last tap on half a vector.
__attribute__((target("avx2,fma"))) void StereoDots256(const double* const* rows, const double* const* xs,
                                                       int32_t count, int32_t taps, double* left, double* right,
                                                       size_t stride)
{
    for (int32_t j = 0; j < count; j += 4) {
        const double *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
        const double *x0 = xs[j], *x1 = xs[j + 1], *x2 = xs[j + 2], *x3 = xs[j + 3];
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        int32_t k = 0;
        for (; k + 2 <= taps; k += 2) {
            s0 = _mm256_fmadd_pd(TapPair(r0 + k), _mm256_loadu_pd(x0 + 2 * k), s0);
            s1 = _mm256_fmadd_pd(TapPair(r1 + k), _mm256_loadu_pd(x1 + 2 * k), s1);
            s2 = _mm256_fmadd_pd(TapPair(r2 + k), _mm256_loadu_pd(x2 + 2 * k), s2);
            s3 = _mm256_fmadd_pd(TapPair(r3 + k), _mm256_loadu_pd(x3 + 2 * k), s3);
        }
        __m128d t0 = AddHalves(s0), t1 = AddHalves(s1), t2 = AddHalves(s2), t3 = AddHalves(s3);
        if (k < taps) {
            t0 = _mm_fmadd_pd(_mm_loaddup_pd(r0 + k), _mm_loadu_pd(x0 + 2 * k), t0);
            t1 = _mm_fmadd_pd(_mm_loaddup_pd(r1 + k), _mm_loadu_pd(x1 + 2 * k), t1);
            t2 = _mm_fmadd_pd(_mm_loaddup_pd(r2 + k), _mm_loadu_pd(x2 + 2 * k), t2);
            t3 = _mm_fmadd_pd(_mm_loaddup_pd(r3 + k), _mm_loadu_pd(x3 + 2 * k), t3);
        }
        const size_t at = size_t(j) * stride;
        _mm_storel_pd(left + at, t0), _mm_storeh_pd(right + at, t0);
        _mm_storel_pd(left + at + stride, t1), _mm_storeh_pd(right + at + stride, t1);
        _mm_storel_pd(left + at + 2 * stride, t2), _mm_storeh_pd(right + at + 2 * stride, t2);
        _mm_storel_pd(left + at + 3 * stride, t3), _mm_storeh_pd(right + at + 3 * stride, t3);
    }
}

// The outputs of one part of a pair's FFT stage, walked instead of listed:
// an output uses the row of its phase (each tap stored twice, one for
// either channel) and the input frames from x on; the part's next output
// has the phase `step` on (modulo `orders`) and reads delta[phase] numbers
// further on. The next phase is worked out, not looked up, so that the
// walk does not wait on a load per output.
struct PhaseWalk
{
    const double* const* rowFor;
    const int64_t* delta;
    int32_t step, orders;
    int32_t phase;
    const double* x;
    // The rows and inputs of outputs j .. j + 3 of count (the last one
    // repeated beyond the count).
    CZ_DOT_INLINE void Four(int32_t j, int32_t count, const double* r[4], const double* xs[4])
    {
        for (int q = 0; q < 4; ++q) {
            r[q] = rowFor[phase];
            xs[q] = x;
            if (j + q + 1 < count) {
                x += delta[phase];
                phase += step;
                if (phase >= orders)
                    phase -= orders;
            }
        }
    }
};

// Four walked outputs from tap k on, their sums so far in h0..h3: two taps
// (frames k and k + 1, both channels) per vector, the halves of each sum
// added, the odd last tap on half a vector, the (left, right) results stored
// from o on.
__attribute__((target("avx2,fma"))) CZ_DOT_INLINE void FinishWalked(const double* const* r, const double* const* xs,
                                                                   int32_t k, int32_t taps, __m256d h0, __m256d h1,
                                                                   __m256d h2, __m256d h3, double* o)
{
    for (; k + 2 <= taps; k += 2) {
        h0 = _mm256_fmadd_pd(_mm256_loadu_pd(r[0] + 2 * k), _mm256_loadu_pd(xs[0] + 2 * k), h0);
        h1 = _mm256_fmadd_pd(_mm256_loadu_pd(r[1] + 2 * k), _mm256_loadu_pd(xs[1] + 2 * k), h1);
        h2 = _mm256_fmadd_pd(_mm256_loadu_pd(r[2] + 2 * k), _mm256_loadu_pd(xs[2] + 2 * k), h2);
        h3 = _mm256_fmadd_pd(_mm256_loadu_pd(r[3] + 2 * k), _mm256_loadu_pd(xs[3] + 2 * k), h3);
    }
    __m128d t[4] = {AddHalves(h0), AddHalves(h1), AddHalves(h2), AddHalves(h3)};
    for (int q = 0; q < 4; ++q) {
        if (k < taps)
            t[q] = _mm_fmadd_pd(_mm_loadu_pd(r[q] + 2 * k), _mm_loadu_pd(xs[q] + 2 * k), t[q]);
        _mm_storeu_pd(o + 2 * q, t[q]);
    }
}

// StereoDots256 for the `count` outputs of a walk; outputs go to out as
// (left, right) pairs, the last group of four repeating the last output
// into the places after it.
__attribute__((target("avx2,fma"))) void WalkedStereoDots256(PhaseWalk walk, int32_t count, int32_t taps,
                                                             double* out)
{
    for (int32_t j = 0; j < count; j += 4) {
        const double* r[4];
        const double* xs[4];
        walk.Four(j, count, r, xs);
        const __m256d zero = _mm256_setzero_pd();
        FinishWalked(r, xs, 0, taps, zero, zero, zero, zero, out + 2 * size_t(j));
    }
}

// The sum of a vector's four numbers.
__attribute__((target("avx2,fma"))) CZ_DOT_INLINE double AddAll(__m256d v)
{
    const __m128d h = AddHalves(v);
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// The two halves of a vector added.
__attribute__((target("avx512f,avx2,fma"))) CZ_DOT_INLINE __m256d Halves512(__m512d v)
{
    const __m256d low = __builtin_shufflevector(v, v, 0, 1, 2, 3), high = __builtin_shufflevector(v, v, 4, 5, 6, 7);
    return _mm256_add_pd(low, high);
}

// WalkedStereoDots256 where the processor has AVX-512: four taps per vector
// (frames k to k + 3, both channels), then as the 256-bit form.
__attribute__((target("avx512f,avx2,fma"))) void WalkedStereoDots512(PhaseWalk walk, int32_t count, int32_t taps,
                                                                     double* out)
{
    for (int32_t j = 0; j < count; j += 4) {
        const double* r[4];
        const double* xs[4];
        walk.Four(j, count, r, xs);
        __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        int32_t k = 0;
        for (; k + 4 <= taps; k += 4) {
            s0 = _mm512_fmadd_pd(_mm512_loadu_pd(r[0] + 2 * k), _mm512_loadu_pd(xs[0] + 2 * k), s0);
            s1 = _mm512_fmadd_pd(_mm512_loadu_pd(r[1] + 2 * k), _mm512_loadu_pd(xs[1] + 2 * k), s1);
            s2 = _mm512_fmadd_pd(_mm512_loadu_pd(r[2] + 2 * k), _mm512_loadu_pd(xs[2] + 2 * k), s2);
            s3 = _mm512_fmadd_pd(_mm512_loadu_pd(r[3] + 2 * k), _mm512_loadu_pd(xs[3] + 2 * k), s3);
        }
        FinishWalked(r, xs, k, taps, Halves512(s0), Halves512(s1), Halves512(s2), Halves512(s3),
                     out + 2 * size_t(j));
    }
}

// The down-sampling inner products where the processor has AVX-512: eight
// taps per vector with fused multiply-adds, a last four on half a vector
// (the rows are padded to a multiple of four). Channels of a pair share
// each row vector (Two; otherwise one channel).
template <bool Two>
__attribute__((target("avx512f,avx2,fma"))) void ContiguousDots512(const double* const* rows,
                                                                   const int64_t* positions, int32_t count,
                                                                   int32_t taps, const double* left,
                                                                   const double* right, double* outLeft,
                                                                   double* outRight, size_t outStride)
{
    const double* const second = Two ? right : left;
    for (int32_t j = 0; j < count; j += 4) {
        const double* r[4];
        const double* l[4];
        const double* g[4];
        for (int q = 0; q < 4; ++q) {
            r[q] = rows[j + q];
            l[q] = left + positions[j + q];
            g[q] = second + positions[j + q];
        }
        __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, t0 = s0, t1 = s0, t2 = s0, t3 = s0;
        int32_t k = 0;
        for (; k + 8 <= taps; k += 8) {
            const __m512d a0 = _mm512_loadu_pd(r[0] + k), a1 = _mm512_loadu_pd(r[1] + k),
                          a2 = _mm512_loadu_pd(r[2] + k), a3 = _mm512_loadu_pd(r[3] + k);
            s0 = _mm512_fmadd_pd(a0, _mm512_loadu_pd(l[0] + k), s0);
            s1 = _mm512_fmadd_pd(a1, _mm512_loadu_pd(l[1] + k), s1);
            s2 = _mm512_fmadd_pd(a2, _mm512_loadu_pd(l[2] + k), s2);
            s3 = _mm512_fmadd_pd(a3, _mm512_loadu_pd(l[3] + k), s3);
            if constexpr (Two) {
                t0 = _mm512_fmadd_pd(a0, _mm512_loadu_pd(g[0] + k), t0);
                t1 = _mm512_fmadd_pd(a1, _mm512_loadu_pd(g[1] + k), t1);
                t2 = _mm512_fmadd_pd(a2, _mm512_loadu_pd(g[2] + k), t2);
                t3 = _mm512_fmadd_pd(a3, _mm512_loadu_pd(g[3] + k), t3);
            }
        }
        __m256d hs[4] = {Halves512(s0), Halves512(s1), Halves512(s2), Halves512(s3)};
        __m256d ht[4] = {Halves512(t0), Halves512(t1), Halves512(t2), Halves512(t3)};
        if (k < taps) {
            for (int q = 0; q < 4; ++q) {
                const __m256d a = _mm256_loadu_pd(r[q] + k);
                hs[q] = _mm256_fmadd_pd(a, _mm256_loadu_pd(l[q] + k), hs[q]);
                if constexpr (Two)
                    ht[q] = _mm256_fmadd_pd(a, _mm256_loadu_pd(g[q] + k), ht[q]);
            }
        }
        for (int q = 0; q < 4; ++q) {
            outLeft[size_t(j + q) * outStride] = AddAll(hs[q]);
            if constexpr (Two)
                outRight[size_t(j + q) * outStride] = AddAll(ht[q]);
        }
    }
}

// Four taps per vector where the processor has AVX2.
template <bool Two>
__attribute__((target("avx2"))) void ContiguousDots256(const double* const* rows, const int64_t* positions,
                                                       int32_t count, int32_t taps, const double* left,
                                                       const double* right, double* outLeft, double* outRight,
                                                       size_t outStride)
{
    ContiguousDots<D4, Two>(rows, positions, count, taps, left, right, outLeft, outRight, outStride);
}
#endif

// ContiguousDots on the widest vectors the processor has; with Two for
// both channels of a pair.
template <bool Two>
void ContiguousDotsWidest(const double* const* rows, const int64_t* positions, int32_t count, int32_t taps,
                          const double* left, const double* right, double* outLeft, double* outRight,
                          size_t outStride)
{
#if defined(__x86_64__) || defined(__i386__)
    if (FFTUses512BitVectors())
        return ContiguousDots512<Two>(rows, positions, count, taps, left, right, outLeft, outRight, outStride);
    if (FFTUses256BitVectors())
        return ContiguousDots256<Two>(rows, positions, count, taps, left, right, outLeft, outRight, outStride);
#endif
    ContiguousDots<D2, Two>(rows, positions, count, taps, left, right, outLeft, outRight, outStride);
}

// right null: one channel.
void ContiguousDotProducts(const double* const* rows, const int64_t* positions, int32_t count, int32_t taps,
                           const double* left, const double* right, double* outLeft, double* outRight,
                           size_t outStride)
{
    (right ? ContiguousDotsWidest<true> : ContiguousDotsWidest<false>)(rows, positions, count, taps, left, right,
                                                                      outLeft, outRight, outStride);
}

// Pads the lists of a stage's outputs to whole groups of four by repeating
// the last (the extra sums land in scratch places).
template <class P>
void PadToGroups(std::vector<P>& v)
{
    while (!v.empty() && v.size() % 4 != 0)
        v.push_back(v.back());
}

} // namespace

void ResamplerCore::StepDown(int32_t& produced)
{
    const Tables& t = *tables_;
    const size_t nch = size_t(channels);
    const int64_t perPhase = fs2 / fs1;
    int32_t newRps = rps_;
    // The polyphase stage's outputs of this block: where each reads buf2
    // and with which row, the same for every channel.
    int64_t t1 = rp2_ / perPhase;
    if (rp2_ % perPhase != 0)
        ++t1;
    std::vector<int64_t>& positions = downPositions_;
    std::vector<const double*>& rows = downRows_;
    positions.clear();
    rows.clear();
    int32_t phaseAfter = s2p_;
    // A single-tap second stage only picks samples t1, t1 + step, ...
    // (one phase): nothing to list.
    const bool picks = len2 == 1;
    const int32_t pickStep = picks ? t.f2inc[0] : 0;
    int32_t count = 0;
    // A pair's picks before this one come from buf2; the others straight
    // from the convolution.
    int32_t pickAhead = 0;
    if (picks && t1 <= block1)
        count = int32_t((block1 - t1) / pickStep + 1);
    if (!picks && t1 <= block1) {
        int64_t pos = t1;
        int32_t phase = s2p_;
        const int32_t* order = t.f2order.data();
        const int32_t* inc = t.f2inc.data();
        const double* stage2 = t.stage2Rows.data();
        do {
            positions.push_back(pos);
            rows.push_back(stage2 + size_t(order[phase]) * size_t(rowStride2_));
            pos += inc[phase];
            if (++phase == phases2)
                phase = 0;
        } while (pos < block1 + 1);
        phaseAfter = phase;
        count = int32_t(positions.size());
    }
    PadToGroups(positions);
    PadToGroups(rows);
    // The chunk's samples sit at rps, rps + osf, ... of the block (zeros
    // stuffed between).
    const int32_t chunk = (block1 - rps_ - 1) / osf + 1;
    if (pairs_) {
        // Channels c and c + 1 (none beyond the last: its partner's
        // buffers are scratch and nothing of it is delivered).
        GatherPairs(chunk);
        double* const out = outbuf_.data();
        if (osf > 1) {
            // The filter output goes straight onto buf2 (the previous
            // block's tail added, the rest set) and its own tail to buf1.
            for (size_t c = 0; c < nch; c += 2) {
                double* const sum[2] = {buf2_[c].data() + taps2 + 1, buf2_[c + 1].data() + taps2 + 1};
                double* const tail[2] = {buf1_[c].data(), buf1_[c + 1].data()};
                PairStuffedConvolve(PairInput(c), chunk, rps_, osf, sum, tail, span1_ - block1, block1, span1_);
            }
        } else {
            const int32_t factor = inRate / outRate;
            // The kept outputs go straight onto buf2: added to the previous
            // block's tail (which WriteOut put there), set for the rest of
            // the block; beyond the block they wait in buf1 as the next
            // block's tail.
            const int32_t tail = span1_ - block1;
            const int64_t addBelow = (int64_t(std::min(tail, block1)) - keptResidue_ + factor - 1) / factor;
            const int64_t setBelow = (int64_t(block1) - keptResidue_ + factor - 1) / factor;
            // buf1 holds the tail from block1 on.
            const size_t tailFrom = size_t(block1 - keptResidue_);
            // A single-tap second stage picks these same samples, from the
            // (pickAhead)-th pick of the step on: they are delivered here
            // as they are finished, only the picks before them read buf2.
            const int64_t ahead = int64_t(taps2) + 1 + keptResidue_ - t1;
            const bool direct = picks && pickStep == factor && ahead >= 0 && ahead % factor == 0;
            pickAhead = direct ? int32_t(std::min<int64_t>(ahead / factor, count)) : count;
            const int64_t outBelow = direct ? count - ahead / factor : 0;
            for (size_t c = 0; c < nch; c += 2) {
                const bool right = c + 1 < nch;
                const double* const x = PairInput(c);
                // Part q weighs the samples origin - q, origin - q + factor, ...
                auto fill = [&](int32_t q, int32_t origin, double* dst) {
                    int32_t j = q > origin ? (q - origin + factor - 1) / factor : 0;
                    std::fill(dst, dst + 2 * size_t(j), 0.0);
                    // A frame is one 16-byte move.
                    for (int64_t at = int64_t(origin) - q + int64_t(j) * factor; at < block1; at += factor, ++j)
                        std::memcpy(dst + 2 * size_t(j), x + 2 * size_t(at), 2 * sizeof(double));
                    return j;
                };
                double* const sumL = buf2_[c].data() + taps2 + 1 + keptResidue_;
                double* const sumR = buf2_[c + 1].data() + taps2 + 1 + keptResidue_;
                double* const tailL = buf1_[c].data();
                double* const tailR = buf1_[c + 1].data();
                PairDecimatedConvolve(fill, keptResidue_, factor, span1_, [&](int32_t k, double l, double r) {
                    const size_t at = size_t(k) * size_t(factor);
                    if (k < addBelow)
                        l = sumL[at] += l, r = sumR[at] += r;
                    else if (k < setBelow)
                        sumL[at] = l, sumR[at] = r;
                    else {
                        tailL[at - tailFrom] = l, tailR[at - tailFrom] = r;
                        return;
                    }
                    if (k < outBelow) {
                        double* frame = out + nch * size_t(k + pickAhead) + c;
                        frame[0] = l;
                        if (right)
                            frame[1] = r;
                    }
                });
            }
        }
    }
    for (size_t ch = 0; ch < nch; ++ch) {
        double* b1 = buf1_[ch].data();
        if (pairs_) {
            // Filtered above, both channels at once.
        } else if (osf > 1) {
            StuffedConvolve(t.stage1Spectrum.data(), inbuf_.data() + ch, nch, chunk, rps_, osf, b1, span1_);
        } else {
            // Only the outputs the second stage keeps; the others stay 0
            // from the start (they are never written).
            const int32_t factor = inRate / outRate;
            DecimatedConvolve(t.stage1Spectrum.data(), inbuf_.data() + ch, nch, block1, keptResidue_, factor,
                              span1_, b1 + keptResidue_, size_t(factor));
        }
        newRps = rps_ + chunk * osf - block1;

        double* b2 = buf2_[ch].data();
        if (pairs_) {
            // On buf2 already.
        } else if (osf > 1) {
            for (int32_t k = 0; k < block1; ++k)
                b2[taps2 + 1 + k] += b1[k];
        } else {
            // Only the kept outputs are ever read.
            const int32_t factor = inRate / outRate;
            for (int32_t k = keptResidue_; k < block1; k += factor)
                b2[taps2 + 1 + k] += b1[k];
        }

        if (len2 == 1) {
            // The second stage only keeps every (inRate / outRate)-th sample
            // (its single tap is 1): no products to form.
            double* out = outbuf_.data() + ch;
            const double* from = b2 + t1;
            // A pair's picks from pickAhead on were delivered by the
            // convolution.
            const int32_t picked = pairs_ ? pickAhead : count;
            for (int32_t j = 0; j < picked; ++j)
                out[size_t(j) * nch] = from[size_t(j) * size_t(pickStep)];
        } else if (pairs_ && ch % 2 == 1) {
            // Made with the channel before.
        } else {
            // Both channels of a pair at once (its buffers were filled
            // above), an odd last one or a channel of its own alone.
            const bool two = pairs_ && ch + 1 < nch;
            ContiguousDotProducts(rows.data(), positions.data(), int32_t(positions.size()), rowStride2_, b2,
                                  two ? buf2_[ch + 1].data() : nullptr, outbuf_.data() + ch,
                                  two ? outbuf_.data() + ch + 1 : nullptr, nch);
        }
        produced = count;
    }
    rps_ = newRps;
    s2p_ = phaseAfter;
    rp2_ += int64_t(produced) * (fs2 / outRate);
}

void ResamplerCore::StepUp(int32_t& produced)
{
    const Tables& t = *tables_;
    const size_t nch = size_t(channels);
    inbufLen_ += NominalChunk();
    const int32_t orders = phases1 * osf;
    const int64_t start = (fs1 + (rp_ - 1) * inRate) / fs1;
    // The polyphase stage: the rows and input positions of its outputs are
    // the same for every channel.
    const int32_t blockPhase = s1p_;
    if (pairs_) {
        // The pair's polyphase outputs are made part by part, as the FFT
        // stage takes them (below).
        s1p_ = int32_t((int64_t(s1p_) + block2) % orders);
    } else {
        std::vector<const double*>& rows = upRows_;
        std::vector<const double*>& xs = upInputs_;
        rows.resize(size_t(block2));
        xs.resize(size_t(block2));
        int64_t pos = start;
        int32_t phase = s1p_;
        for (int32_t p = 0; p < block2; ++p) {
            rows[size_t(p)] = t.stage1Rows.data() + size_t(t.f1order[size_t(phase)]) * size_t(taps1);
            xs[size_t(p)] = inbuf_.data() + size_t(pos) * nch;
            pos += t.f1inc[size_t(phase)];
            if (++phase == orders)
                phase = 0;
        }
        s1p_ = phase;
        PadToGroups(rows);
        PadToGroups(xs);
        const int32_t count = int32_t(rows.size());
        // The scratch outputs of the last group land beyond block2.
        if (nch == 2) {
#if defined(__x86_64__) || defined(__i386__)
            if (FFTUses256BitVectors())
                StereoDots256(rows.data(), xs.data(), count, taps1, buf2_[0].data(), buf2_[1].data(), 1);
            else
#endif
                StereoDots(rows.data(), xs.data(), count, taps1, buf2_[0].data(), buf2_[1].data(), 1, PlainMadd());
        } else {
            chanInputs_.resize(xs.size());
            for (size_t ch = 0; ch < nch; ++ch) {
                for (size_t j = 0; j < xs.size(); ++j)
                    chanInputs_[j] = xs[j] + ch;
                StridedDots(rows.data(), chanInputs_.data(), count, taps1, nch, buf2_[ch].data(), PlainMadd());
            }
        }
    }
    int32_t oscAfter = osc_;
    // The filter's outputs at osc, osc + osf, ...: decimation by osf.
    int32_t points = 0;
    if (pairs_) {
        // Part q's samples are the polyphase outputs m = origin - q (mod
        // parts), from its place 1 when its first one would lie before the
        // block. Output m uses phase (s = block's phase + m) mod orders and
        // the input frame start + (the steps of the phases before it), from
        // the running sums of the steps over one period of the phases. The
        // outputs are listed and computed a group at a time.
        const int32_t* const cum = upStepSums_.data();
        const double* const* const rowFor = upPhaseRows_.data();
        const int64_t perPeriod = cum[orders];
        // Only the frames written so far are read.
        GatherPairs(inbufLen_);
        const double* x = nullptr;  // the pair's (left, right) frames
        const int64_t firstFrame = start - cum[blockPhase];
        const int32_t parts = transformPhases;
        auto fill = [&](int32_t q, int32_t origin, double* dst) {
            const int32_t first = q > origin ? 1 : 0;
            dst[0] = dst[1] = 0.0;
            const int32_t m0 = origin - q + first * parts;
            int32_t phase = blockPhase + m0;
            int64_t base = 0;
            while (phase >= orders)
                phase -= orders, base += perPeriod;
            double* out = dst + 2 * first;
            const int32_t outputs = m0 < block2 ? (block2 - m0 + parts - 1) / parts : 0;
#if defined(__x86_64__) || defined(__i386__)
            if (!upDoubledRows_.empty()) {
                const PhaseWalk walk{rowFor, upStepNumbers_.data(), parts, orders, phase,
                                     x + (firstFrame + base + cum[phase]) * 2};
                (FFTUses512BitVectors() ? WalkedStereoDots512 : WalkedStereoDots256)(walk, outputs, taps1, out);
                return first + outputs;
            }
#endif
            const double** rows = upRows_.data();
            const double** xs = upInputs_.data();
            int32_t count = 0;
            for (int32_t m = m0; m < block2;) {
                int32_t listed = 0;
                for (; listed < kListGroup && m < block2; ++listed, m += parts) {
                    rows[listed] = rowFor[phase];
                    xs[listed] = x + (firstFrame + base + cum[phase]) * 2;
                    phase += parts;
                    if (phase >= orders)
                        phase -= orders, base += perPeriod;
                }
                // Whole groups of four, the last entry repeated; the
                // scratch outputs land beyond the count (zeroed after).
                int32_t padded = listed;
                for (; padded % 4 != 0; ++padded)
                    rows[padded] = rows[listed - 1], xs[padded] = xs[listed - 1];
                StereoDots(rows, xs, padded, taps1, out + 2 * count, out + 2 * count + 1, 2, PlainMadd());
                count += listed;
            }
            return first + count;
        };
        // Decimated output k below the block's count adds onto the last
        // block's tail; the rest is the new tail (written over places
        // already read).
        const int32_t count = (block2 - osc_ + osf - 1) / osf;
        int32_t tail = 0;
        for (size_t c = 0; c < nch; c += 2) {
            // An odd last channel's partner is silent; its outputs are not
            // delivered.
            const bool right = c + 1 < nch;
            x = PairInput(c);
            double* const tailL = buf1_[c].data();
            double* const tailR = buf1_[c + 1].data();
            double* const out = outbuf_.data() + c;
            points = PairDecimatedConvolve(fill, osc_, osf, span2_, [&](int32_t k, double l, double r) {
                if (k < count) {
                    double* frame = out + nch * size_t(k);
                    frame[0] = tailL[k] + l;
                    if (right)
                        frame[1] = tailR[k] + r;
                } else {
                    tailL[k - count] = l;
                    tailR[k - count] = r;
                }
            });
            // Beyond the new tail only what the last one wrote needs
            // clearing.
            tail = std::max(points - count, 0);
            for (double* b1 : {tailL, tailR})
                std::fill(b1 + tail, b1 + std::max(tail, pairTail_), 0.0);
        }
        pairTail_ = tail;
        produced = count;
        oscAfter = osc_ + count * osf - block2;
    }
    for (size_t ch = 0; ch < nch && !pairs_; ++ch) {
        double* z = decimated_.data();
        points = DecimatedConvolve(t.stage2Spectrum.data(), buf2_[ch].data(), 1, block2, osc_, osf, span2_, z, 1);

        // The overlap tail waits in buf1 for the next block.
        double* b1 = buf1_[ch].data();
        int32_t i = osc_, j = 0;
        for (; i < block2; i += osf, ++j)
            outbuf_[size_t(j) * nch + ch] = b1[j] + z[j];
        oscAfter = i - block2;
        // The tail is shorter than a block: the rest of buf1 adds nothing.
        int32_t k = 0;
        for (int32_t m = j; m < points; ++m, ++k)
            b1[k] = z[m];
        std::fill(b1 + k, b1 + buf1_[ch].size(), 0.0);
        produced = j;
    }
    osc_ = oscAfter;
    rp_ += int64_t(inRate / gcd / osf) * block2;
}

ResamplerCore::Delivery ResamplerCore::WriteOut(int32_t produced)
{
    Delivery d;
    const double expected = double(sumRead_) * outRate / inRate;
    // Frames allowed in total at the end: the input's length and 2 more
    // (the caller trims to the exact length).
    const int64_t limit = int64_t(std::floor(expected)) + 2 - int64_t(sumWrite_);
    int32_t first = 0, count = produced;
    if (init_) {
        if (produced < delay) {
            delay -= produced;
            count = 0;
        } else {
            first = delay;
            count = produced - delay;
            init_ = false;
        }
    }
    if (ending_ && count > 0 && !(expected + 2 > double(sumWrite_) + count)) {
        count = int32_t(std::max<int64_t>(0, std::min<int64_t>(count, limit)));
        finished_ = true;
    }
    d.frames = outbuf_.data() + size_t(first) * size_t(channels);
    d.count = count;
    d.finished = finished_;
    sumWrite_ += uint64_t(count);

    if (!finished_) {
        // Drop what the next block no longer needs.
        const size_t nch = size_t(channels);
        if (upsampling) {
            const int64_t perFrame = fs1 / inRate;
            const int64_t ds = (rp_ - 1) / perFrame;
            if (ds > 0) {
                std::memmove(inbuf_.data(), inbuf_.data() + size_t(ds) * nch,
                             sizeof(double) * size_t(inbufLen_ - ds) * nch);
                inbufLen_ -= int32_t(ds);
                rp_ -= ds * perFrame;
            }
        } else {
            const int64_t perPhase = fs2 / fs1;
            const int64_t ds = std::min<int64_t>((rp2_ - 1) / perPhase, block1);
            // (A silent partner's buffers too: they must not grow stale.)
            for (size_t ch = 0; ch < buf2_.size(); ++ch) {
                double* b2 = buf2_[ch].data();
                if (ds > 0)
                    std::memmove(b2, b2 + ds, sizeof(double) * size_t(taps2 + 1 + block1 - ds));
                // The next block adds onto the tail of this one's filter
                // output, shorter than a block.
                double* next = b2 + taps2 + 1;
                const size_t tail = size_t(span1_ - block1);
                std::memcpy(next, buf1_[ch].data() + (pairs_ ? 0 : block1), sizeof(double) * tail);
                // A pair's next block sets what lies beyond the tail.
                if (!pairs_)
                    std::fill(next + tail, next + std::max<size_t>(tail, size_t(block1)), 0.0);
            }
            rp2_ -= ds * perPhase;
        }
    }
    return d;
}
