// The filter design and the signal path of the sample-rate converter, on
// interleaved doubles: a Kaiser-windowed polyphase FIR for the rational part
// of the ratio and a long low-pass applied by FFT convolution for the band
// limit, both designed for 170 dB stop-band attenuation.
//
//   down-sampling: zero-stuffing by osf to fs1, FFT low-pass at fs1, then a
//                  polyphase FIR from fs1 to the output rate;
//   up-sampling:   polyphase FIR from the input rate to fs2 = osf x output
//                  rate (through the common rate fs1), FFT low-pass at fs2,
//                  then decimation by osf.
//
// The caller feeds chunks of NominalChunk() frames (fewer only for the last
// one, zero-filled) into ChunkInput() and runs Step, which hands back the
// frames to deliver. The start of the stream is aligned: the filters' delay
// is skipped, not delivered as silence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/system/XBigBlock.h"
#include "decode/dsp/RealFFT.h"

class ResamplerCore
{
public:
    static constexpr double kAttenuation = 170.0;
    // Kaiser length factor: length = rate x d / transition width + 1.
    static constexpr double kLengthFactor = (kAttenuation - 7.95) / 14.36;
    // Kaiser window parameter (beta).
    static constexpr double kAlpha = 0.1102 * (kAttenuation - 8.7);
    // The widest transition accepted for an FFT filter, in Hz.
    static constexpr double kMaxFFTTransition = 100.0;
    // FFT filter lengths are kFFTLengthBase x 2^k - 1.
    static constexpr int32_t kFFTLengthBase = 16384;
    // Terms of the Bessel series of the window.
    static constexpr int kBesselTerms = 15;
    // Silence appended at the end of a stream, at least (frames).
    static constexpr int32_t kFlushFrames = 16384;

    // Frames handed back by Step.
    struct Delivery
    {
        const double* frames = nullptr;  // interleaved
        int32_t count = 0;
        bool finished = false;  // the stream is complete; nothing more comes
    };

    // Stream parameters.
    int32_t channels = 0, inRate = 0, outRate = 0;
    bool upsampling = false;
    // Ratio analysis and filter sizes. fft1 and fft2 are the sizes of one
    // transform over the whole FFT filter; see transformPhases for the
    // transforms actually run.
    int32_t gcd = 0, osf = 0;
    int64_t fs1 = 0, fs2 = 0;
    int32_t len1 = 0, taps1 = 0, phases1 = 0, fft1 = 0;
    // New samples per block of the down-sampling FFT stage.
    int32_t block1 = 0;
    int32_t len2 = 0, taps2 = 0, phases2 = 0, fft2 = 0;
    // New samples per block of the up-sampling FFT stage.
    int32_t block2 = 0;
    // The FFT stage's filter output is either zero-stuffed input filtered
    // (down-sampling by a factor with 2 or 3 in it) or filtered and then
    // decimated (the others). Either way most of its samples are zeros in
    // or thrown away out, so the filter is split into transformPhases
    // polyphase parts, each convolved by transforms of transformSize
    // points at the lower rate: the same result, with blocks about three
    // times as long for the same transform size. 1 phase runs one transform
    // over the whole filter at the higher rate.
    int32_t transformPhases = 0, transformSize = 0;
    // transformSize over the smallest size a part's convolution fits (1
    // for the whole transform).
    int32_t transformScale = 1;
    // The scale is lowered until transforms stay within this many points.
    static constexpr int64_t kMaxScaledTransform = 131072;
    int32_t delay = 0;  // output frames still to skip at the start

    ResamplerCore() = default;
    ~ResamplerCore();
    ResamplerCore(const ResamplerCore&) = delete;
    ResamplerCore& operator=(const ResamplerCore&) = delete;

    // Designs the filters for the pair and clears the history. Equal rates
    // need nothing (true). False for no channels, a rate that is not
    // positive, a reduced ratio the design cannot split (its factor on the
    // output side odd and not divisible by 3), a common rate beyond 31 bits
    // or tables that cannot be allocated.
    // splitTransforms false: the FFT filter runs as one transform at the
    // higher rate (slower; the reference the split form is checked against).
    // scale: the split transforms' transformScale (a power of two; 0: the
    // pair's own, DefaultTransformScale), for comparing block sizes.
    bool Setup(int32_t inputRate, int32_t outputRate, int32_t channelCount, bool splitTransforms = true,
               int32_t scale = 0);
    // The transform scale a rate pair runs with: what measured fastest.
    static int32_t DefaultTransformScale(int32_t inputRate, int32_t outputRate);
    // Frees every table.
    void Reset();
    bool IsSetUp() const { return channels > 0 && inRate != outRate; }

    // Frames the next Step reads.
    int32_t NominalChunk() const;
    // Where the caller writes the next chunk: NominalChunk() x channels
    // interleaved samples (those beyond the chunk's frames set to 0).
    double* ChunkInput();
    // Runs one step over the chunk written to ChunkInput (frames real
    // frames of it; last: no more input follows).
    Delivery Step(int32_t frames, bool last);
    // Silence frames to append at the end of the stream so that the filters
    // give out everything up to the last input frame.
    int32_t FlushFrames() const { return flushFrames_; }

    // The design primitives (exposed for the tests of the filters).
    double BesselI0(double x) const;
    double Window(double i, int32_t length) const;
    static double LowPass(double i, double cutoff, double rate);

    // The designed filters of one rate pair, whatever the channel count. A
    // design takes long (the FFT low-pass alone has 16383 taps or more), and
    // players open the same pair track after track, so every design is kept
    // for the process and shared, unchanged, by the converters of that pair.
    struct Tables
    {
        std::vector<int32_t> f1order, f1inc, f2order, f2inc;
        std::vector<double> stage1Rows;      // phases1 rows of taps1
        std::vector<double> stage2Rows;      // phases2 rows of rowStride2 numbers (taps2 taps)
        std::vector<double> stage1Spectrum;  // down-sampling FFT low-pass
        std::vector<double> stage2Spectrum;  // up-sampling FFT low-pass
        // The FFT low-pass's parts as full complex spectra, for converters
        // of two channels or more (made by the first of them), their bins in
        // the permuted order of the pair transform's plan.
        mutable std::once_flag pairOnce;
        mutable std::vector<double> pairSpectrum;
    };
    // The shared design of this pair (null before Setup).
    const Tables* SharedTables() const { return tables_.get(); }
    // Designs made in this process so far (the cache's misses).
    static uint64_t DesignsMade();

private:
    // fresh: the tables to fill, or null when they came from the cache.
    bool SetupDown(Tables* fresh);
    bool SetupUp(Tables* fresh);
    void StepDown(int32_t& produced);
    void StepUp(int32_t& produced);
    Delivery WriteOut(int32_t produced);
    // out := spectrum x out, both in the packed layout of RealFFT.
    static void MultiplySpectrum(double* out, const double* spectrum, int32_t n);
    // acc += spectrum x in, all in the packed layout of RealFFT.
    static void MultiplyAddSpectrum(double* acc, const double* in, const double* spectrum, int32_t n);
    // Chooses transformPhases and transformSize for a length-tap FFT filter
    // split `split` ways (1: not split) and returns the largest block of
    // new samples the transforms take without circular wrap.
    int32_t PlanTransforms(int32_t length, int32_t split);
    // Fills the packed spectra (transformPhases x transformSize numbers,
    // scaled for the unscaled inverse) of the polyphase parts of the
    // length-tap impulse response tap(i), i = -(length / 2) .. length / 2:
    // part p holds taps p, p + transformPhases, ... from the first.
    template <class Tap>
    void DesignFFTFilter(std::vector<double>& spectra, int32_t length, Tap tap);
    // y[n], n < span, of the filter over `count` samples placed at start,
    // start + factor, ... (zeros between), transformPhases = factor or 1.
    void StuffedConvolve(const double* spectra, const double* in, size_t inStride, int32_t count, int32_t start,
                         int32_t factor, double* y, int32_t span);
    // z[j x zStride] = (filter * x)[first + factor x j] for every such
    // point below span, x being `count` samples (zeros around them);
    // transformPhases = factor or 1. Returns how many points were written.
    int32_t DecimatedConvolve(const double* spectra, const double* x, size_t xStride, int32_t count, int32_t first,
                              int32_t factor, int32_t span, double* z, size_t zStride);
    // The same two for a pair of channels at once: the filter convolves
    // left + i right in one complex transform (the filter is real, so the
    // real part of the result is the left channel's and the imaginary part
    // the right's).
    // The stuffed form reads in as (left, right) pairs and delivers y[at],
    // at < span, for both channels: added to sum[ch][at] below addUntil,
    // stored there below assignUntil, and stored to tail[ch][at -
    // assignUntil] from there on.
    void PairStuffedConvolve(const double* in, int32_t count, int32_t start, int32_t factor, double* const sum[2],
                             double* const tail[2], int32_t addUntil, int32_t assignUntil, int32_t span);
    // The decimated form: fill(part, origin, dst) writes the part's samples
    // as (left, right) pairs from dst on (zeros for places before the
    // block) and returns how many it wrote; sink(k, left, right) takes
    // output first + factor x k.
    template <class Fill, class Sink>
    int32_t PairDecimatedConvolve(Fill fill, int32_t first, int32_t factor, int32_t span, Sink sink);
    // Sets up the complex transform (the design's complex spectra made
    // once); throws std::bad_alloc.
    void SetupPairs(const Tables& t);
    // Channels with buffers of their own: a pair's silent partner of an odd
    // last channel has its own, thrown away.
    int32_t BufferChannels() const { return pairs_ ? (channels + 1) / 2 * 2 : channels; }
    // Regroups the first `frames` input frames by pairs (more than two
    // channels; stereo reads its input as it is).
    void GatherPairs(int32_t frames);
    // The (left, right) input frames of the pair of channel c.
    const double* PairInput(size_t c) const;

    double i0alpha_ = 1.0;
    RealFFT fft_;
    std::shared_ptr<const Tables> tables_;
    // Rows of the down-sampling polyphase stage are padded with zeros to a
    // multiple of this many taps, whole vectors for its inner products.
    static constexpr int32_t kRowAlign = 4;
    int32_t rowStride2_ = 0;
    std::vector<double> inbuf_, outbuf_;
    // Transform work areas: 2 of transformSize.
    std::vector<double> work_;
    // Up-sampling: the decimated FFT filter output of one channel (two for
    // a pair).
    std::vector<double> decimated_;
    // Channels go through the complex transform of transformSize points
    // two at a time instead of one real one each. The filter parts'
    // complex spectra (transformPhases x 2 x transformSize numbers, scaled
    // for the unscaled inverse), the plan, and beside the plan's own work
    // area one of 2 x transformSize numbers per part the stuffed form keeps
    // at once (one for the decimated form).
    bool pairs_ = false;
    const double* pairSpectra_ = nullptr;  // in the shared tables
    XBigArray<double> pairWork_;
    double* pairWorkAt_ = nullptr;  // in pairWork_, placed apart from the plan's areas
    // More than two channels: the input frames regrouped by pairs, pair
    // p's as (left, right) from p x pairStride_ on, the right channel of an
    // odd last one zeros.
    std::vector<double> pairIn_;
    size_t pairStride_ = 0;
    FFTPlanDouble* pairPlan_ = nullptr;
    // Up-sampling pairs: the polyphase stage's outputs are listed this
    // many at a time (upRows_, upInputs_), with each phase's row and the
    // running sums of the input steps before each phase of a period.
    static constexpr int32_t kListGroup = 1024;
    static constexpr int32_t kMaxParts = 3;  // parts = osf <= 3
    std::vector<const double*> upPhaseRows_;
    // The rows with every tap twice (AVX2: one vector for both channels
    // of two frames), empty where the 128-bit path runs.
    std::vector<double> upDoubledRows_;
    std::vector<int32_t> upStepSums_;
    // Per phase: how many input numbers further on the same part's next
    // output (`parts` phases on) reads.
    std::vector<int64_t> upStepNumbers_;
    // Filter output samples per block (block and the filter's tail).
    int32_t span1_ = 0, span2_ = 0;
    // Up-sampling pair: the length of the tail waiting in buf1 (beyond it
    // buf1 holds zeros).
    int32_t pairTail_ = 0;
    // Down-sampling by an integer factor: the residue (modulo the factor) of
    // the filter outputs the second stage keeps, in block positions.
    int32_t keptResidue_ = 0;
    bool split_ = true;
    std::vector<std::vector<double>> buf1_, buf2_;
    // Work lists of one step, kept to spare their allocation.
    std::vector<int64_t> downPositions_;
    std::vector<const double*> downRows_;
    std::vector<const double*> upRows_, upInputs_, chanInputs_;

    bool init_ = false, ending_ = false, finished_ = false;
    int64_t rp_ = 0, rp2_ = 0;
    int32_t s1p_ = 0, osc_ = 0, rps_ = 0, s2p_ = 0;
    int32_t inbufLen_ = 0;
    uint64_t sumRead_ = 0, sumWrite_ = 0;
    int32_t flushFrames_ = kFlushFrames;
};
