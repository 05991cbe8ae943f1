#include "decode/convert/SampleFormat.h"

#include <cstring>

#include "decode/pcm/PCMSampleView.h"

namespace {

bool IsFloat(const WaveFormatDesc& f)
{
    return f.EffectiveFormatTag() == kWaveFormatIEEEFloat;
}

// Stores a 32-bit intermediate value at sample i of the view's layout.
void Put32(PCMSampleView& view, int64_t i, int32_t x)
{
    uint8_t* p = view.data + i * PCMSampleView::SampleBytes(view.code);
    switch (view.code) {
    case PCMSampleView::kInt16: {
        const int16_t v = int16_t(x >> 16);
        std::memcpy(p, &v, 2);
        break;
    }
    case PCMSampleView::kInt24:
        p[0] = uint8_t(x >> 8);
        p[1] = uint8_t(x >> 16);
        p[2] = uint8_t(x >> 24);
        break;
    case PCMSampleView::kUInt8:
        p[0] = uint8_t((x >> 24) + 128);
        break;
    case PCMSampleView::kInt32:
        std::memcpy(p, &x, 4);
        break;
    case PCMSampleView::kFloat32: {
        const float v = float(double(x) / 2147483648.0);
        std::memcpy(p, &v, 4);
        break;
    }
    case PCMSampleView::kFloat64: {
        const double v = double(x) / 2147483648.0;
        std::memcpy(p, &v, 8);
        break;
    }
    case PCMSampleView::kInt16Channel:
    case PCMSampleView::kInt24Channel: {
        const ChannelFormat& cf = view.channelFormats[size_t(i % view.channels)];
        const int32_t v = cf.ScaleFrom32(x);
        if (view.code == PCMSampleView::kInt16Channel) {
            const int16_t s = int16_t(v);
            std::memcpy(p, &s, 2);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

bool FormatsEqual(const WaveFormatDesc& a, const WaveFormatDesc& b)
{
    return a.EffectiveFormatTag() == b.EffectiveFormatTag() && a->wBitsPerSample == b->wBitsPerSample &&
           a->nSamplesPerSec == b->nSamplesPerSec && a->nChannels == b->nChannels;
}

bool FormatsDiffer(const WaveFormatDesc& a, const WaveFormatDesc& b)
{
    return a.EffectiveFormatTag() != b.EffectiveFormatTag() || a->nSamplesPerSec != b->nSamplesPerSec;
}

bool CanConvertSampleFormat(const WaveFormatDesc& input, uint32_t bits, bool toFloat)
{
    const uint16_t tag = input.EffectiveFormatTag();
    if (tag != kWaveFormatPCM && tag != kWaveFormatIEEEFloat)
        return false;
    const bool isFloat = tag == kWaveFormatIEEEFloat;
    if (input->wBitsPerSample == bits && isFloat == toFloat)
        return true;
    return IsValidBitDepth(input->wBitsPerSample, isFloat) && IsValidBitDepth(bits, toFloat);
}

bool ConvertSampleFormat(PCMBuffer& output, const PCMBuffer& input, uint32_t bits, bool attach,
                         const wchar_t* options, bool toFloat)
{
    if (input->wBitsPerSample == bits && input.EffectiveFormatTag() == (toFloat ? kWaveFormatIEEEFloat : kWaveFormatPCM))
        return output.AssignFrom(attach, input);
    if (!CanConvertSampleFormat(input, bits, toFloat) || input->nChannels == 0)
        return false;
    const uint32_t frames = input.UsedFrames();
    WaveFormatDesc format(input);
    format.SetBitsPerSample(uint16_t(bits), true);
    format.SetSampleKind(toFloat ? kWaveFormatIEEEFloat : kWaveFormatPCM);
    // Narrowing (or equal width) in place: sample i is read before it is
    // written, and never lies before its target.
    const bool inPlace = attach && input->wBitsPerSample >= bits;
    if (inPlace) {
        if (!output.SetData(input.data, input.capacity, format, false, true))
            return false;
    } else if (!output.SetFormatAndResize(frames, format, false, false)) {
        return false;
    }
    output.used = std::min(frames * output.FrameBytes(), output.capacity);
    PCMSampleView source(input.data, input, nullptr);
    PCMSampleView target(output.data, output, options);
    const int64_t samples = int64_t(output.used / output.FrameBytes()) * input->nChannels;
    for (int64_t i = 0; i < samples; ++i)
        Put32(target, i, source.ReadInt32(i));
    return true;
}

bool ConvertSampleFormatTo(PCMBuffer& output, const PCMBuffer& input, const WaveFormatDesc& target, bool attach,
                           const wchar_t* options)
{
    return ConvertSampleFormat(output, input, target->wBitsPerSample, attach, options, IsFloat(target));
}
