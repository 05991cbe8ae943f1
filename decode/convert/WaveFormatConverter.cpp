/*
 * Converts a block to another format in a fixed chain: sample depth and kind, channel mix, sample
 * rate, then float where still needed. Each stage reads the output of the one before it, and the
 * result is copied into output. Setup can check and prepare the chain in advance; two flags record
 * whether the mixer and resampler still need it, and Convert then catches up.
 */
#include "decode/convert/WaveFormatConverter.h"

#include "decode/convert/SampleFormat.h"

namespace {

bool IsFloat(const WaveFormatDesc& f)
{
    return f.EffectiveFormatTag() == kWaveFormatIEEEFloat;
}

// Gives the option text to the one chosen stage and null to the others, so it is applied once at
// most.
const wchar_t* For(WaveFormatConverter::OptionStage chosen, WaveFormatConverter::OptionStage stage,
                   const wchar_t* options)
{
    return chosen == stage ? options : nullptr;
}

} // namespace

WaveFormatConverter::OptionStage WaveFormatConverter::ChooseOptionStage(const WaveFormatDesc& input,
                                                                        const WaveFormatDesc& to,
                                                                        const wchar_t* options, uint32_t flags)
{
    if (!options || !*options || input->wBitsPerSample <= 8)
        return OptionStage::None;
    // A rate change alone is not enough. From 44100 stereo to 48000 mono at 16 bits without the
    // flag, the options go to the mixer; to 96000 they go to the resampler.
    if (input->nSamplesPerSec != to->nSamplesPerSec &&
        ((flags & kOptionsToResampler) || to->nSamplesPerSec > 48000 || to->wBitsPerSample > 16 ||
         to->nChannels > 2 || IsFloat(to)))
        return OptionStage::Resampler;
    if (input->nChannels != to->nChannels)
        return OptionStage::Mixer;
    if (input->wBitsPerSample != to->wBitsPerSample)
        return OptionStage::SampleFormat;
    return OptionStage::None;
}

// The format after the first stage: depth and kind of the target, rate and channels still of the
// input. For 24-bit 48000 Hz with 6 channels to 16-bit 44100 Hz stereo, that is 16-bit 48000 Hz
// with 6 channels.
WaveFormatDesc WaveFormatConverter::Intermediate(const WaveFormatDesc& input, const WaveFormatDesc& to)
{
    WaveFormatDesc m(input);
    // A target depth below 8 leaves the input's depth in place.
    if (to->wBitsPerSample >= 8)
        m.SetBitsPerSample(to->wBitsPerSample, true);
    if (IsFloat(to))
        m.SetSampleKind(kWaveFormatIEEEFloat);
    else if (IsFloat(input))
        m.SetSampleKind(kWaveFormatPCM);
    return m;
}

void WaveFormatConverter::ResetStages()
{
    // Both flags are raised along with the stages, so stale settings are not used for a new pair
    // of formats.
    mixer.ClearSelection();
    resampler.Reset();
    floatStage.Reset();
    mixerNeedsInit = true;
    resamplerNeedsInit = true;
}

void WaveFormatConverter::ResetMixer()
{
    mixer.BuildPresets();
    mixerNeedsInit = false;
}

bool WaveFormatConverter::Setup(const WaveFormatDesc& from, const WaveFormatDesc& to, const wchar_t* options,
                                uint32_t flags)
{
    ResetStages();
    if (!from.HasValidBitDepth() || !to.HasValidBitDepth())
        return false;
    // Equal formats need no stage. The flags stay raised, and Convert passes such blocks on before
    // it looks at them.
    if (FormatsEqual(from, to))
        return true;
    const OptionStage chosen = ChooseOptionStage(from, to, options, flags);
    const WaveFormatDesc m = Intermediate(from, to);
    if (!CanConvertSampleFormat(from, m->wBitsPerSample, IsFloat(m)))
        return false;
    WaveFormatDesc m2(m);
    // The formats are advanced stage by stage, as Convert will do: channels first, then the rate,
    // so each stage is prepared for what it will receive.
    m2.SetChannels(to->nChannels, true);
    if (!mixer.Prepare(m, to->nChannels))
        return false;
    if (!resampler.Setup(m2, int32_t(to->nSamplesPerSec), For(chosen, OptionStage::Resampler, options)))
        return false;
    WaveFormatDesc m3(m2);
    m3.SetSampleRate(to->nSamplesPerSec, true);
    if (!floatStage.PrepareToFloat(m3, to))
        return false;
    // Cleared only once every stage has accepted its format; after a failed Setup, Convert still
    // sees them raised.
    mixerNeedsInit = false;
    resamplerNeedsInit = false;
    return true;
}

bool WaveFormatConverter::Convert(const PCMBuffer& input, const WaveFormatDesc& to, bool attach, bool endOfStream,
                                  const wchar_t* options, uint32_t flags)
{
    if (FormatsEqual(input, to))
        return output.AssignFrom(attach, input);
    const OptionStage chosen = ChooseOptionStage(input, to, options, flags);

    const WaveFormatDesc m = Intermediate(input, to);
    if (!ConvertSampleFormatTo(sampleStage, input, m, attach, For(chosen, OptionStage::SampleFormat, options)))
        return false;

    // Presets are built only if channels really change. Otherwise the flag stays up for a later
    // block that needs them.
    if (mixerNeedsInit && input->nChannels != to->nChannels)
        ResetMixer();
    WaveFormatDesc m2(sampleStage);
    m2.SetChannels(to->nChannels, true);
    if (!mixer.Process(sampleStage, m2, attach, For(chosen, OptionStage::Mixer, options)))
        return false;

    // Set up from the mixer's actual output, so this must follow the mixing. The flag falls only
    // on success, and a failed attempt is repeated with the next block.
    if (resamplerNeedsInit) {
        if (!resampler.Setup(mixer.output, int32_t(to->nSamplesPerSec), For(chosen, OptionStage::Resampler, options)))
            return false;
        resamplerNeedsInit = false;
    }
    if (!resampler.Process(mixer.output, attach, endOfStream))
        return false;

    // The float stage only reads the resampler's block; output is always a
    // copy the converter owns until the next call.
    if (!floatStage.ToFloat(resampler.output, to, true))
        return false;
    return output.CopyFrom(floatStage.output);
}
