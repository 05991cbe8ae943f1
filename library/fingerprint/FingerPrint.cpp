#include "library/fingerprint/FingerPrint.h"

#include "decode/dsp/FFT.h"

#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kRate = 8000;
constexpr int32_t kChunk = 2048;
constexpr double kSilence = 3.0517578124e-05;  // just below 2^-15
constexpr int32_t kLeastDuration = 1000;
constexpr int32_t kLeastSamples = 80000;
constexpr int32_t kFrame = 8192;
// The store holds what the frames analyse (89 s at 8 kHz) and no more: the
// resampler is the costliest step of collecting, and what it would make past
// the last frame is never looked at.
constexpr int32_t kStoreSamples = kFingerPrintFrames * kFrame;
constexpr int32_t kHalf = kFrame / 2;
constexpr float kZeroPower = 1e-15f;
constexpr int kPackedPeakBytes = 66;         // 88 six-bit slots, four in three bytes

const float kThresholds[kFingerPrintBands + 1][3] = {
    {0, 0, 0},
    {0.4273f, 0.5300f, 0.6216f}, {0.4233f, 0.5267f, 0.6220f}, {0.3827f, 0.4800f, 0.5754f},
    {0.3783f, 0.4765f, 0.5736f}, {0.3848f, 0.4853f, 0.5838f}, {0.3726f, 0.4711f, 0.5699f},
    {0.3669f, 0.4635f, 0.5595f}, {0.3500f, 0.4430f, 0.5374f}, {0.3440f, 0.4356f, 0.5281f},
    {0.3281f, 0.4147f, 0.5032f}, {0.3256f, 0.4117f, 0.4983f}, {0.3148f, 0.3993f, 0.4850f},
    {0.3091f, 0.3892f, 0.4674f}, {0.3031f, 0.3825f, 0.4612f}, {0.3340f, 0.4151f, 0.4929f},
    {0.5660f, 0.6249f, 0.6746f},
};

const float kPeakHz[63] = {
    15.63f,  40.04f,  44.92f,  48.83f,  50.78f,  52.73f,  54.69f,  57.62f,  59.57f,  62.50f,  64.45f,
    66.41f,  69.34f,  71.29f,  73.24f,  74.22f,  77.15f,  79.10f,  82.03f,  83.01f,  83.98f,  86.91f,
    87.89f,  91.80f,  93.75f,  97.66f,  98.63f,  99.61f,  103.52f, 105.47f, 109.38f, 110.35f, 111.33f,
    116.21f, 119.14f, 123.05f, 125.00f, 130.86f, 134.77f, 140.63f, 146.48f, 151.37f, 159.18f, 165.04f,
    171.88f, 182.62f, 195.31f, 201.17f, 218.75f, 228.52f, 247.07f, 262.70f, 291.02f, 310.61f, 333.98f,
    372.07f, 414.06f, 461.91f, 523.44f, 592.77f, 699.22f, 868.16f, 1176.76f,
};

} // namespace

struct FingerPrintState {
    float Window[kHalf];
    int32_t BinBand[kHalf];
    int32_t BandStart[17];
    int32_t BandBins[17];
    int32_t NumBands;
    int32_t Channels;
    int32_t SampleRate;
    float* Samples;
    float* Chunk;
    int32_t Started;
    float Factor;
    void* Resampler;
    int32_t NumSamples;
    // The result.
    uint16_t Status;
    int32_t Duration;
    int16_t MeanBandCode;
    int16_t MeanPeakBand;
    uint8_t BandCodes[kFingerPrintFrames * 4];
    uint8_t PackedPeaks[kPackedPeakBytes];
    // The analysis windows the samples in place, so it runs once.
    bool Analysed;
};

namespace {

void MakeWindow(FingerPrintState* s)
{
    for (int i = 0; i < kHalf; ++i) {
        const float angle = float(i) * 6.2831855f * 0.0001220703125f;
        s->Window[i] = float(std::sqrt(0.5 - 0.5 * std::cos(double(angle))));
    }
}

int32_t BandOfBin(int k)
{
    const float f = (float(k) * 8000.0f + 4096.0f) / 8192.0f;
    float z = 26.81f * f / (1960.0f + f) - 0.53f;
    if (z < 2.0f)
        z = z + 0.15f * (2.0f - z);
    else if (z > 20.1f)
        z = z + 0.22f * (z - 20.1f);
    return std::min(int32_t(z), int32_t(16));
}

void MakeBands(FingerPrintState* s)
{
    std::memset(s->BandStart, 0, sizeof s->BandStart);
    std::memset(s->BandBins, 0, sizeof s->BandBins);
    int band = 0;
    int previous = BandOfBin(0);
    s->BandStart[0] = 0;
    for (int k = 0; k < kHalf; ++k) {
        const int32_t b = BandOfBin(k);
        s->BinBand[k] = b;
        if (b != previous && band < 16) {
            s->BandBins[band] = k - s->BandStart[band];
            ++band;
            s->BandStart[band] = k;
            previous = b;
        }
    }
    s->BandBins[band] = kHalf - s->BandStart[band];
    s->NumBands = band + 1;
}

// The window and the band tables are the same for every state: built once.
const FingerPrintState& Tables()
{
    static const FingerPrintState tables = [] {
        FingerPrintState t{};
        MakeWindow(&t);
        MakeBands(&t);
        return t;
    }();
    return tables;
}

uint8_t CodeFor(int band, float v)
{
    const float* t = kThresholds[band];
    return v < t[0] ? 0 : v < t[1] ? 1 : v < t[2] ? 2 : 3;
}

void PackPeak(uint8_t* packed, int slot, uint32_t value)
{
    uint8_t* g = packed + (slot / 4) * 3;
    uint32_t bits = (uint32_t(g[0]) << 16) | (uint32_t(g[1]) << 8) | g[2];
    const int shift = 18 - 6 * (slot % 4);
    bits = (bits & ~(0x3Fu << shift)) | ((value & 0x3F) << shift);
    g[0] = uint8_t(bits >> 16);
    g[1] = uint8_t(bits >> 8);
    g[2] = uint8_t(bits);
}

uint8_t UnpackPeak(const uint8_t* packed, int slot)
{
    const uint8_t* g = packed + (slot / 4) * 3;
    const uint32_t bits = (uint32_t(g[0]) << 16) | (uint32_t(g[1]) << 8) | g[2];
    return uint8_t((bits >> (18 - 6 * (slot % 4))) & 0x3F);
}

// Transform plans, kept for the life of the process and lent to one
// fingerprint at a time: building a plan's tables costs more than a short
// track's frames cost to transform, and the worker makes each fingerprint on
// a thread of its own, so a plan per thread would be built for every file.
class LentPlan {
public:
    LentPlan()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!Kept().empty()) {
            plan = Kept().back();
            Kept().pop_back();
        }
        if (!plan)
            plan = FFTPlanCreate(kFrame);
    }
    ~LentPlan()
    {
        if (!plan)
            return;
        std::lock_guard<std::mutex> lock(Mutex());
        try {
            Kept().push_back(plan);
        } catch (const std::bad_alloc&) {
            FFTPlanFree(plan);
        }
    }
    LentPlan(const LentPlan&) = delete;
    LentPlan& operator=(const LentPlan&) = delete;

    FFTPlan* plan = nullptr;

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // Never destroyed: a thread may still give a plan back at exit.
    static std::vector<FFTPlan*>& Kept()
    {
        static auto* kept = new std::vector<FFTPlan*>();
        return *kept;
    }
};

bool AllZero(const float* x, int n)
{
    // Or-ing the magnitudes' bits lets the loop run without a branch per
    // sample; -0.0 counts as zero, as it does in the transform.
    uint32_t bits = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, x + i, sizeof b);
        bits |= b & 0x7FFFFFFFu;
    }
    return bits == 0;
}

// The 87 frames of the collected samples into the result fields; false when
// the transform cannot be set up.
bool ComputeFrames(FingerPrintState* s)
{
    const LentPlan lent;
    FFTPlan* plan = lent.plan;
    if (!plan)
        return false;
    static thread_local float level[kHalf];
    uint32_t histogram[4] = {0, 0, 0, 0};
    int64_t peakSum = 0;
    for (int f = 0; f < kFingerPrintFrames; ++f) {
        float* x = s->Samples + int64_t(f) * kFrame;
        int best = 0;
        if (AllZero(x, kFrame)) {
            // Silence (every frame past a short track's end): the window
            // keeps it zero and its transform is zero in every bin, so every
            // level is 0 and the strongest bin stays the first.
            std::fill(level, level + kHalf, 0.0f);
        } else {
            float* work = plan->work;
            for (int n = 0; n < kFrame; ++n) {
                x[n] *= s->Window[n < kHalf ? n : kFrame - 1 - n];
                work[2 * n] = x[n];
                work[2 * n + 1] = 0.0f;
            }
            FFTTransform(plan, work);
            float bestPower = 0.0f;
            for (int k = 0; k < kHalf; ++k) {
                const float re = work[2 * k], im = work[2 * k + 1];
                const float p = re * re + im * im;
                level[k] = p <= kZeroPower ? 0.0f : float(std::log(double(p)) * 4.3429446);
                if (p > bestPower) {
                    bestPower = p;
                    best = k;
                }
            }
        }
        uint8_t codes[kFingerPrintBands + 1];
        for (int b = 1; b <= kFingerPrintBands; ++b) {
            const float v = IndexCorrelation(level + s->BandStart[b], s->BandBins[b]);
            codes[b] = CodeFor(b, v);
            ++histogram[codes[b]];
        }
        const int32_t peak = PeakIndexForFrequency(float(best) * 0.000244140625f * 4000.0f);
        peakSum += peak;
        PackPeak(s->PackedPeaks, f, uint32_t(peak));
        uint8_t* bytes = s->BandCodes + f * 4;
        for (int j = 0; j < 4; ++j)
            bytes[j] = uint8_t((codes[4 * j + 1] << 6) | (codes[4 * j + 2] << 4) | (codes[4 * j + 3] << 2) |
                               codes[4 * j + 4]);
    }
    PackPeak(s->PackedPeaks, kFingerPrintFrames, 0);
    s->MeanPeakBand = int16_t(RoundToInt(float(peakSum) / float(kFingerPrintFrames) * 100.0f));
    const float codeSum = float(histogram[1]) + 2.0f * float(histogram[2]) + 3.0f * float(histogram[3]);
    s->MeanBandCode = int16_t(RoundToInt(codeSum / float(kFingerPrintBands * kFingerPrintFrames) * 1000.0f));
    return true;
}

} // namespace

float IndexCorrelation(const float* values, int32_t n)
{
    if (!values || n <= 0)
        return 1.0f;
    float sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float y = values[i];
        sx += float(i);
        sy += y;
        sxx += float(int64_t(i) * i);
        syy += y * y;
        sxy += float(i) * y;
    }
    const float fn = float(n);
    const float my = sy / fn;
    const float vy = syy - my * (my * fn);
    if (vy <= kZeroPower)
        return 1.0f;
    const float mx = sx / fn;
    const float t = mx * fn;
    const float c = sxy - t * my;
    const float vx = sxx - mx * t;
    double divisor = double(vx * vy);
    if (divisor == 0.0)
        divisor = 1.0;
    return float(std::sqrt(std::sqrt(double(c * c) / divisor)));
}

int32_t PeakIndexForFrequency(float hz)
{
    for (int32_t i = 0; i < 63; ++i)
        if (kPeakHz[i] > hz)
            return i;
    return 63;
}

void FingerPrintBandTable(int32_t start[17], int32_t bins[17])
{
    std::memcpy(start, Tables().BandStart, sizeof Tables().BandStart);
    std::memcpy(bins, Tables().BandBins, sizeof Tables().BandBins);
}

namespace {

// Opening a resampler designs its filter, thousands of Kaiser-windowed taps,
// which for a short track costs more than resampling it. A copy of a fresh
// resampler opened earlier for the same factor is the same resampler (the
// filter and the empty state are copied) without that work. A few factors
// are kept, one per sample rate met, for the life of the process.
void* OpenResampler(float factor)
{
    static std::mutex mutex;
    // Never destroyed: the kept resamplers stay reachable until the end.
    static auto* fresh = new std::vector<std::pair<float, void*>>();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [kept, handle] : *fresh)
        if (kept == factor)
            return resample_dup(handle);
    void* handle = resample_open(0, double(factor), double(factor));
    if (!handle || fresh->size() >= 8)
        return handle;
    fresh->emplace_back(factor, handle);
    return resample_dup(handle);
}

} // namespace

FingerPrintState* FingerPrintCreate(int32_t sampleRate, int32_t channels)
{
    if (sampleRate <= 0)
        return nullptr;
    FingerPrintState* s = static_cast<FingerPrintState*>(std::calloc(1, sizeof(FingerPrintState)));
    if (!s)
        return nullptr;
    s->Channels = channels;
    s->SampleRate = sampleRate;
    const FingerPrintState& tables = Tables();
    std::memcpy(s->Window, tables.Window, sizeof s->Window);
    std::memcpy(s->BinBand, tables.BinBand, sizeof s->BinBand);
    std::memcpy(s->BandStart, tables.BandStart, sizeof s->BandStart);
    std::memcpy(s->BandBins, tables.BandBins, sizeof s->BandBins);
    s->NumBands = tables.NumBands;
    s->Samples = static_cast<float*>(std::calloc(kStoreSamples, sizeof(float)));
    s->Chunk = static_cast<float*>(std::calloc(kChunk, sizeof(float)));
    s->Factor = float(kRate) / float(sampleRate);
    if (s->Samples && s->Chunk)
        s->Resampler = OpenResampler(s->Factor);
    if (!s->Resampler) {
        FingerPrintDestroy(s);
        return nullptr;
    }
    return s;
}

int32_t FingerPrintFeed(FingerPrintState* s, const float* samples, int32_t count)
{
    if (!s || s->Channels != 1 || count < 0 || (count > 0 && !samples))
        return -1;
    if (!s->Started) {
        int32_t first = 0;
        while (first < count && std::fabs(double(samples[first])) < kSilence)
            ++first;
        if (first == count)
            return 1;
        s->Started = 1;
        samples += first;
        count -= first;
    }
    if (s->NumSamples >= kStoreSamples || s->Analysed)
        return 0;
    while (count > 0) {
        const int32_t n = std::min(count, kChunk);
        std::memcpy(s->Chunk, samples, size_t(n) * sizeof(float));
        int32_t consumed = 0;
        do {
            int used = 0;
            const int made = resample_process(s->Resampler, double(s->Factor), s->Chunk + consumed, n - consumed, 0,
                                              &used, s->Samples + s->NumSamples, kStoreSamples - s->NumSamples);
            if (made < 0)
                return -1;
            s->NumSamples += made;
            consumed += used;
            if (used == 0 && made == 0)
                break;  // the resampler takes nothing more without room for output
        } while (consumed < n && s->NumSamples < kStoreSamples);
        if (s->NumSamples >= kStoreSamples)
            return 0;
        if (consumed == 0)
            return -1;
        samples += consumed;
        count -= consumed;
    }
    return 1;
}

int32_t FingerPrintFeedInt16(FingerPrintState* s, const int16_t* samples, int32_t count)
{
    if (count <= 0)
        return FingerPrintFeed(s, nullptr, count);
    float* buffer = new (std::nothrow) float[size_t(count)];
    if (!buffer)
        return 0;
    for (int32_t i = 0; i < count; ++i)
        buffer[i] = float(samples[i]) / 32767.0f;
    const int32_t r = FingerPrintFeed(s, buffer, count);
    delete[] buffer;
    return r;
}

int32_t FingerPrintFinish(FingerPrintState* s, int32_t duration, FingerPrint4InOne* out)
{
    if (!s || !out || duration < kLeastDuration || !s->Started || s->NumSamples < kLeastSamples)
        return -1;
    if (!s->Analysed) {
        if (!ComputeFrames(s))
            return -1;
        s->Analysed = true;
    }
    s->Duration = duration;
    out->Status = int16_t(s->Status);
    out->Duration = s->Duration;
    out->MeanBandCode = s->MeanBandCode;
    out->MeanPeakBand = s->MeanPeakBand;
    std::memcpy(out->BandCodes, s->BandCodes, sizeof out->BandCodes);
    for (int f = 0; f < kFingerPrintFrames; ++f)
        out->PeakBands[f] = UnpackPeak(s->PackedPeaks, f);
    return 0;
}

void FingerPrintDestroy(FingerPrintState* s)
{
    if (!s)
        return;
    if (s->Resampler)
        resample_close(s->Resampler);
    std::free(s->Samples);
    std::free(s->Chunk);
    std::free(s);
}
