/*
 * Compares formats and converts blocks between integer and float samples of different depths.
 * ConvertSampleFormat first looks for a block that needs no work, then checks the formats,
 * prepares the output memory and finally moves the samples one by one through two views.
 * ConvertSampleFormatTo only takes the depth and kind from a format and calls it.
 */
#include "decode/convert/SampleFormat.h"

#include <algorithm>

#include "decode/pcm/PCMSampleView.h"

namespace {

bool IsFloat(const WaveFormatDesc& f)
{
    return f.EffectiveFormatTag() == kWaveFormatIEEEFloat;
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
    // This comes before the depth check, so a block already in the asked form is accepted whatever
    // its depth.
    if (input->wBitsPerSample == bits && isFloat == toFloat)
        return true;
    return IsValidBitDepth(input->wBitsPerSample, isFloat) && IsValidBitDepth(bits, toFloat);
}

bool ConvertSampleFormat(PCMBuffer& output, const PCMBuffer& input, uint32_t bits, bool attach,
                         const wchar_t* options, bool toFloat)
{
    if (input->wBitsPerSample == bits && input.EffectiveFormatTag() == (toFloat ? kWaveFormatIEEEFloat : kWaveFormatPCM))
        return output.AssignFrom(attach, input);
    // Has to precede the frame arithmetic below, which divides by the frame size.
    if (!CanConvertSampleFormat(input, bits, toFloat) || input->nChannels == 0)
        return false;
    const uint32_t frames = input.UsedFrames();
    // Rate and channel count are taken over from the input; only depth and kind change.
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
    // The cap keeps the used size within the memory, and the sample count is derived from it, so
    // the loop is bounded as well.
    output.used = std::min(frames * output.FrameBytes(), output.capacity);
    PCMSampleView source(input.data, input, nullptr);
    PCMSampleView target(output.data, output, options);
    // Samples of all channels are counted: 100 stereo frames make 200.
    const int64_t samples = int64_t(output.used / output.FrameBytes()) * input->nChannels;
    // The upward order matters in place. From 32 to 16 bits, sample 10 is read at byte 40 and
    // written at byte 20, over sample 5, which has been read already; going downward would destroy
    // samples not yet read.
    for (int64_t i = 0; i < samples; ++i)
        target.PutSample32(i, source.ReadInt32(i));
    return true;
}

bool ConvertSampleFormatTo(PCMBuffer& output, const PCMBuffer& input, const WaveFormatDesc& target, bool attach,
                           const wchar_t* options)
{
    return ConvertSampleFormat(output, input, target->wBitsPerSample, attach, options, IsFloat(target));
}
