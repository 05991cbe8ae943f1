/*
 * Reads and writes single samples at any byte address, converting between the stored format and
 * either doubles at a nominal -1 to 1 or full-scale 32-bit integers. Resetting the view picks a
 * format code from tag, width and options, and the later accessors switch on that code. Doubles
 * are rounded and clamped on their way to integers, whereas 32-bit values are simply shifted down.
 * With options, 16- and 24-bit output takes a detour through 32 bits and a per-channel
 * ChannelFormat. The block functions give the same results as the single-sample ones, with quicker
 * loops for common formats.
 */
#include "decode/pcm/PCMSampleView.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "decode/pcm/PCMBuffer.h"

namespace {

// A tag other than float is judged by its width alone. Options matter only for 16 and 24 bits,
// where they select the per-channel codes.
int32_t ChooseCode(uint16_t effectiveTag, uint32_t bits, bool hasOptions)
{
    if (effectiveTag == kWaveFormatIEEEFloat)
        return bits == 32 ? PCMSampleView::kFloat32 : bits == 64 ? PCMSampleView::kFloat64 : PCMSampleView::kUnsupported;
    switch (bits) {
    case 8:
        return PCMSampleView::kUInt8;
    case 16:
        return hasOptions ? PCMSampleView::kInt16Channel : PCMSampleView::kInt16;
    case 24:
        return hasOptions ? PCMSampleView::kInt24Channel : PCMSampleView::kInt24;
    case 32:
        return PCMSampleView::kInt32;
    default:
        return PCMSampleView::kUnsupported;
    }
}

// A missing or negative dither value gives 0, and one above the 32-bit range is cut to its
// maximum.
uint32_t DitherOption(const wchar_t* options)
{
    XListElementValue list(options, 1);
    XStr value;
    if (!list.GetValue(L"dither", value))
        return 0;
    int64_t n = value.ToInt64();
    if (n < 0)
        return 0;
    return n > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(n);
}

// Truncation toward zero of value x scale + (value > 0 ? 0.5 : -0.5): the
// nearest step, halves away from zero; clamped to lo..hi, NaN gives 0.
int64_t Quantize(double value, double scale, int64_t lo, int64_t hi)
{
    // A scaled 2.5 becomes 3.0 and -2.5 becomes -3.0 before truncation. For 16 bits, 1.0 becomes
    // 32768.5, is cut to 32768 and then limited to 32767.
    double x = value * scale + (value > 0 ? 0.5 : -0.5);
    if (std::isnan(x))
        return 0;
    x = std::trunc(x);
    // The limits are compared as doubles before the cast, because casting a value outside the
    // integer's range is undefined; infinities end here too.
    if (x <= double(lo))
        return lo;
    if (x >= double(hi))
        return hi;
    return static_cast<int64_t>(x);
}

// Unlike Quantize this does not round. Full scale, 1.0 x 2147483648, is one above the largest
// int32_t and is limited to it.
int32_t FloatTo32(double scaled)
{
    if (std::isnan(scaled))
        return 0;
    if (scaled >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (scaled <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);  // truncates toward zero
}

// Samples may sit at any byte address: copied, never dereferenced.
template <class T>
T LoadAs(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void StoreAs(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Keeps the low 16 bits, so the value must already be in range.
void Put16(uint8_t* p, int64_t v)
{
    StoreAs(p, static_cast<int16_t>(v));
}

// Low byte first, whatever the machine's byte order; a negative value keeps its two's complement
// form, so -2 is stored as FE FF FF.
void Put24(uint8_t* p, int64_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

// b0 << 8 | b1 << 16 | b2 << 24: the 24-bit sample at the top of 32 bits.
int32_t Get24High(const uint8_t* p)
{
    // The sample's sign bit lands in bit 31, so a later shift right by 8 restores the signed
    // value: FF FF FF becomes -256 here and then -1.
    return static_cast<int32_t>(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
}

#if defined(__x86_64__) || defined(__i386__)
// 24-bit samples four at a time, rounded and clamped as Quantize does (the
// same additions, no fused multiply); each group's 16-byte store reaches
// into the next group, so the last seven samples are left to the caller.
// Returns how many were written.
__attribute__((target("avx2"))) int64_t Put24Avx2(uint8_t* p, const double* values, int64_t count)
{
    const __m256d scale = _mm256_set1_pd(8388608.0), lo = _mm256_set1_pd(-8388608.0),
                  hi = _mm256_set1_pd(8388607.0), up = _mm256_set1_pd(0.5), down = _mm256_set1_pd(-0.5),
                  zero = _mm256_setzero_pd();
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int64_t i = 0;
    // With count 10 one group is written and 4 is returned; a second group would need 12 samples.
    for (; i + 8 <= count; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        // Adds 0.5 only where the value is above 0, and -0.5 for zero, negatives and NaN, as the
        // scalar code does.
        const __m256d offset = _mm256_blendv_pd(down, up, _mm256_cmp_pd(v, zero, _CMP_GT_OQ));
        __m256d x = _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(v, scale), offset),
                                    _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));  // NaN gives 0
        x = _mm256_min_pd(_mm256_max_pd(x, lo), hi);
        // Drops the top byte of each 32-bit result. The last 4 of the 16 bytes are zeros that fall
        // on the next group, so samples must be written in ascending order.
        const __m128i n = _mm_shuffle_epi8(_mm256_cvttpd_epi32(x), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * i), n);
    }
    return i;
}

bool HasAvx2()
{
    // Asked once and remembered. Put24Avx2 must not run without this check, since its instructions
    // fault on a processor lacking AVX2.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif


} // namespace

uint32_t PCMSampleView::SampleBytes(int32_t code)
{
    // Indexed by the code, so the order must follow the code values, with kUnsupported last at
    // size 0.
    static const uint32_t bytes[] = {2, 3, 1, 4, 4, 8, 2, 3, 0};
    return code >= 0 && code <= kUnsupported ? bytes[code] : 0;
}

PCMSampleView::PCMSampleView(void* p, const WaveFormatDesc& format, const wchar_t* options)
{
    Reset(p, format, options);
}

PCMSampleView::PCMSampleView(PCMBuffer& buffer, int64_t sampleOffset, const wchar_t* options)
{
    ResetBuffer(buffer, sampleOffset, options);
}

PCMSampleView::PCMSampleView(void* p, uint16_t effectiveTag, uint32_t bits, int32_t n, const wchar_t* options)
{
    ResetRaw(p, effectiveTag, bits, n, options);
}

void PCMSampleView::Reset(void* p, const WaveFormatDesc& format, const wchar_t* options)
{
    ResetRaw(p, format.EffectiveFormatTag(), format->wBitsPerSample, format->nChannels, options);
}

void PCMSampleView::ResetBuffer(PCMBuffer& buffer, int64_t sampleOffset, const wchar_t* options)
{
    // Null data stays null instead of becoming an offset from null, so the accessors can recognise
    // it.
    uint8_t* p = buffer.data ? buffer.data + buffer.SamplesToBytes(sampleOffset) : nullptr;
    Reset(p, buffer, options);
}

void PCMSampleView::ResetRaw(void* p, uint16_t effectiveTag, uint32_t bits, int32_t n, const wchar_t* options)
{
    data = static_cast<uint8_t*>(p);
    channels = n;
    // An empty options string counts as no options.
    code = ChooseCode(effectiveTag, bits, options && *options);
    channelFormats.clear();
    // It points into channelFormats, whose entries were just dropped.
    current = nullptr;
    if (code == kInt16Channel || code == kInt24Channel) {
        const ChannelFormat format{bits, DitherOption(options)};
        // At least one entry even without channels, because ChannelOf falls back to entry 0.
        channelFormats.assign(n > 0 ? static_cast<size_t>(n) : 1, format);
    }
}

// Moves only the data pointer; code and channels stay, so the buffer should have the format the
// view was set up with. The result counts the whole buffer's complete frames in bytes, not what
// follows the sample: capacity 10 with 4-byte frames gives 8.
uint32_t PCMSampleView::Seek(PCMBuffer& buffer, int64_t sample)
{
    data = buffer.data ? buffer.data + buffer.SamplesToBytes(sample) : nullptr;
    const uint32_t frameBytes = buffer.FrameBytes();
    return buffer.capacity / frameBytes * frameBytes;
}

uint32_t PCMSampleView::SeekFrames(PCMBuffer& buffer, int64_t frame)
{
    // Uses the view's channel count, not the buffer's.
    return Seek(buffer, frame * channels);
}

// Samples are interleaved, so the remainder gives the channel: index 5 in stereo is channel 1,
// counted from 0. It needs a non-empty channelFormats, which ResetRaw provides for the two
// per-channel codes.
const ChannelFormat& PCMSampleView::ChannelOf(int64_t index)
{
    size_t channel = channels > 0 ? static_cast<size_t>(index % channels) : 0;
    if (channel >= channelFormats.size())
        channel = 0;
    current = &channelFormats[channel];
    return *current;
}

int32_t PCMSampleView::ReadInt32(int64_t index) const
{
    if (!data || index < 0)
        return 0;
    const uint8_t* p = data + index * SampleBytes(code);
    switch (code) {
    case kInt16:
    case kInt16Channel:
        // Shifted as unsigned, since shifting a negative number left was undefined before C++20.
        // The sample fills the top half: 0x4000 becomes 0x40000000.
        return static_cast<int32_t>(static_cast<uint32_t>(LoadAs<int16_t>(p)) << 16);
    case kInt24:
    case kInt24Channel:
        return Get24High(p);
    case kUInt8:
        // 8-bit audio is unsigned around 128, so byte 0 becomes the most negative value and byte
        // 128 becomes 0.
        return static_cast<int32_t>(static_cast<uint32_t>(p[0] - 128) << 24);
    case kInt32:
        return LoadAs<int32_t>(p);
    case kFloat32:
        return FloatTo32(double(LoadAs<float>(p)) * 2147483648.0);
    case kFloat64:
        return FloatTo32(LoadAs<double>(p) * 2147483648.0);
    default:
        return 0;
    }
}

double PCMSampleView::ReadDouble(int64_t index) const
{
    if (!data || index < 0)
        return 0.0;
    const uint8_t* p = data + index * SampleBytes(code);
    switch (code) {
    case kInt16:
    case kInt16Channel:
        // The factor is 1/32768: -32768 reads as -1.0 and 16384 as 0.5. The 24- and 32-bit cases
        // divide by 2^23 and 2^31 in the same way.
        return LoadAs<int16_t>(p) * 3.0517578125e-5;
    case kInt24:
    case kInt24Channel:
        return (Get24High(p) >> 8) * 1.1920928955078125e-7;
    case kUInt8:
        return (p[0] - 128) / 128.0;
    case kInt32:
        return LoadAs<int32_t>(p) * 4.656612873077393e-10;
    case kFloat32:
        // Floating-point samples pass through unlimited and may lie outside -1 to 1.
        return LoadAs<float>(p);
    case kFloat64:
        return LoadAs<double>(p);
    default:
        return 0.0;
    }
}

void PCMSampleView::PutSample(int64_t index, double value)
{
    if (!data || index < 0)
        return;
    uint8_t* p = data + index * SampleBytes(code);
    constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
    switch (code) {
    case kInt16:
        Put16(p, Quantize(value, 32768.0, -32768, 32767));
        break;
    case kInt24:
        Put24(p, Quantize(value, 8388608.0, -8388608, 8388607));
        break;
    case kUInt8:
        // Quantized around 0 and then moved up: -1.0 gives byte 0, 0.0 gives 128 and 1.0 is
        // limited to 255.
        p[0] = static_cast<uint8_t>(Quantize(value, 128.0, -128, 127) + 128);
        break;
    case kInt32:
        StoreAs(p, static_cast<int32_t>(Quantize(value, 2147483648.0, kMin32, kMax32)));
        break;
    case kFloat32:
        StoreAs(p, static_cast<float>(value));
        break;
    case kFloat64:
        StoreAs(p, value);
        break;
    case kInt16Channel:
    case kInt24Channel:
        // Rounded to 32 bits first, so that both ways of writing share the channel step in
        // PutSample32.
        PutSample32(index, static_cast<int32_t>(Quantize(value, 2147483648.0, kMin32, kMax32)));
        break;
    default:
        break;
    }
}

void PCMSampleView::ReadDoubles(int64_t first, int64_t count, double* out) const
{
    // Format, pointer and start are tested once for the whole block. Other cases go through
    // ReadDouble, which yields 0 for null data, so out is filled either way.
    if (data && first >= 0 && (code == kInt16 || code == kFloat32)) {
        const uint8_t* p = data + first * SampleBytes(code);
        if (code == kInt16) {
            for (int64_t i = 0; i < count; ++i)
                out[i] = LoadAs<int16_t>(p + 2 * i) * 3.0517578125e-5;
        } else {
            for (int64_t i = 0; i < count; ++i)
                out[i] = LoadAs<float>(p + 4 * i);
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i)
        out[i] = ReadDouble(first + i);
}

void PCMSampleView::PutSamples(int64_t first, int64_t count, const double* values)
{
    // The per-channel 16-bit code is left out on purpose of this test: its samples need the
    // channel found from their index, which PutSample32 does.
    if (data && first >= 0 && (code == kInt16 || code == kFloat32)) {
        uint8_t* p = data + first * SampleBytes(code);
        if (code == kInt16) {
            for (int64_t i = 0; i < count; ++i)
                Put16(p + 2 * i, Quantize(values[i], 32768.0, -32768, 32767));
        } else {
            for (int64_t i = 0; i < count; ++i)
                StoreAs(p + 4 * i, static_cast<float>(values[i]));
        }
        return;
    }
    if (data && first >= 0 && code == kInt24) {
        uint8_t* p = data + first * 3;
        int64_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (HasAvx2())
            i = Put24Avx2(p, values, count);
#endif
        // Continues where the vector code stopped, or from 0 when it did not run. It must come
        // afterwards, because it overwrites the zeros the last vector store left behind.
        for (; i < count; ++i)
            Put24(p + 3 * i, Quantize(values[i], 8388608.0, -8388608, 8388607));
        return;
    }
    for (int64_t i = 0; i < count; ++i)
        PutSample(first + i, values[i]);
}

void PCMSampleView::PutSample32(int64_t index, int32_t value)
{
    if (!data || index < 0)
        return;
    uint8_t* p = data + index * SampleBytes(code);
    switch (code) {
    case kInt16:
        // The shift discards the low bits without rounding: 0x12345678 is stored as 0x1234, and -1
        // stays -1.
        Put16(p, value >> 16);
        break;
    case kInt24:
        Put24(p, value >> 8);
        break;
    case kUInt8:
        // The signed top byte is moved back around 128, so the most negative value becomes 0.
        p[0] = static_cast<uint8_t>((value >> 24) + 128);
        break;
    case kInt32:
        StoreAs(p, value);
        break;
    case kFloat32:
        // Divided as a double, which is exact, and rounded once on the way to float: 2147483647
        // becomes 1.0.
        StoreAs(p, static_cast<float>(static_cast<double>(value) / 2147483648.0));
        break;
    case kFloat64:
        StoreAs(p, static_cast<double>(value) / 2147483648.0);
        break;
    case kInt16Channel:
    case kInt24Channel: {
        // The scaled value is stored by its low 16 or 24 bits with no further limit here.
        const int32_t s = ChannelOf(index).ScaleFrom32(value);
        if (code == kInt16Channel)
            Put16(p, s);
        else
            Put24(p, s);
        break;
    }
    default:
        break;
    }
}
