/*
 * Decides whether a block can be passed through or needs its samples converted, and does the
 * conversion through ConvertSampleFormat. Two pairs of methods share the state: PrepareToFloat
 * with ToFloat, and CreateNewConverter with Convert. The converting methods prepare on demand
 * while the stage is inactive, so after Reset the next block that needs work sets it up again.
 * Converted samples go to work first and are then copied to output.
 */
#include "decode/convert/ACMDecoder.h"

#include "decode/convert/SampleFormat.h"

namespace {

// 64 stays 64 and everything else becomes 32, so a target announcing 16 bits gets 32-bit floats.
uint16_t FloatWidth(const WaveFormatDesc& f)
{
    return f->wBitsPerSample == 64 ? 64 : 32;
}

} // namespace

bool clACMDecoder::PrepareToFloat(const WaveFormatDesc& from, const WaveFormatDesc& to)
{
    prepared = true;
    source = from;
    target = to;
    active = false;
    if (!FormatsDiffer(from, to))
        return true;
    active = from.EffectiveFormatTag() == kWaveFormatPCM && to.EffectiveFormatTag() == kWaveFormatIEEEFloat &&
             from->nSamplesPerSec == to->nSamplesPerSec;
    return active;
}

bool clACMDecoder::ToFloat(const PCMBuffer& input, const WaveFormatDesc& to, bool attach)
{
    if (!FormatsDiffer(input, to))
        return output.AssignFrom(attach, input);
    // The block's own format serves as the source here, so a caller need not prepare first.
    if (!active && !PrepareToFloat(input, to))
        return false;
    if (!active)
        return false;
    // The width the target announces: a 64-bit float target is never handed
    // 32-bit samples.
    return ConvertSampleFormat(work, input, FloatWidth(to), false, nullptr, true) && output.CopyFrom(work);
}

bool clACMDecoder::CreateNewConverter(const WaveFormatDesc& format, bool allowFloat)
{
    prepared = true;
    source = format;
    target = format;
    active = false;
    const uint16_t tag = format.EffectiveFormatTag();
    if (tag == kWaveFormatPCM || (tag == kWaveFormatIEEEFloat && allowFloat))
        return true;
    target.ToPlainFormat();
    target.Format()->cbSize = 0;
    target.SetSampleKind(kWaveFormatPCM);
    // A float source comes out as 32-bit integers (what Convert produces);
    // other encodings keep their width (16 below 8 bits) and are refused.
    uint16_t bits = tag == kWaveFormatIEEEFloat ? 32 : format->wBitsPerSample;
    if (bits < 8)
        bits = 16;
    target.SetBitsPerSample(bits, false);
    target.RecalcBlockAlign();
    // The target is filled in for refused encodings too, but only a float source activates the
    // stage.
    active = tag == kWaveFormatIEEEFloat;
    return active;
}

bool clACMDecoder::Convert(const PCMBuffer& input, bool attach, bool allowFloat)
{
    const uint16_t tag = input.EffectiveFormatTag();
    if (tag == kWaveFormatPCM || (tag == kWaveFormatIEEEFloat && allowFloat))
        return output.AssignFrom(attach, input);
    if (!active && !CreateNewConverter(input, allowFloat))
        return false;
    if (!active)
        return false;
    // With attach, a 32- or 64-bit float block is converted in its own memory, so the caller's
    // samples are overwritten even though the parameter is const.
    return ConvertSampleFormat(work, input, 32, attach, nullptr, false) && output.CopyFrom(work);
}
