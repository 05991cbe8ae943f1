// Converts decoded PCM block by block from one wave format to another in one
// pipeline: sample kind and bit depth, channel count, sample rate, and last
// integer to float. Stages whose formats already agree hand their input on
// (attached when allowed) and cost no copy; the state that must survive
// between blocks (mixing matrix, resampler history) lives in the stages.
#pragma once

#include <cstdint>

#include "decode/convert/ACMDecoder.h"
#include "decode/format/WaveFormat.h"
#include "decode/pcm/ChannelMixer.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/resample/SampleRateConverter.h"

class WaveFormatConverter
{
public:
    // Convert flags: the option text may go to the resampler whatever the
    // target format.
    static constexpr uint32_t kOptionsToResampler = 1;

    PCMBuffer output;               // the block of the last Convert (owned)
    PCMBuffer sampleStage;          // stage 1: sample kind and bit depth
    ChannelMixer mixer;             // stage 2
    SampleRateConverter resampler;  // stage 3
    clACMDecoder floatStage;        // stage 4: integer PCM to float
    bool mixerNeedsInit = true;
    bool resamplerNeedsInit = true;

    WaveFormatConverter() = default;
    WaveFormatConverter(const WaveFormatConverter&) = delete;
    WaveFormatConverter& operator=(const WaveFormatConverter&) = delete;

    // Prepares every stage for blocks of from. False when either format has
    // an invalid bit depth, the source is neither integer PCM nor float, a
    // channel count lies outside 1 to 8 or the resampler refuses the rates.
    bool Setup(const WaveFormatDesc& from, const WaveFormatDesc& to, const wchar_t* options = nullptr,
               uint32_t flags = 0);
    // Converts one block to the target format into output; endOfStream on
    // the last block flushes the resampler. With attach the stages may refer
    // to, and for narrowing and down-mixing overwrite, the input's memory.
    // The option text (dither) goes to one stage only (see ChooseOptionStage).
    bool Convert(const PCMBuffer& input, const WaveFormatDesc& to, bool attach, bool endOfStream,
                 const wchar_t* options = nullptr, uint32_t flags = 0);
    // Every stage back to unprepared.
    void ResetStages();
    // Rebuilds the mixing presets.
    void ResetMixer();

    enum class OptionStage { None, SampleFormat, Mixer, Resampler };
    // The one stage that receives a non-empty option text, for an input of
    // more than 8 bits: the resampler when the rates differ and the target is
    // demanding (flags, above 48000 Hz, above 16 bits, above 2 channels or
    // float); else the mixer when the channel counts differ; else the sample
    // stage when the depths differ.
    static OptionStage ChooseOptionStage(const WaveFormatDesc& input, const WaveFormatDesc& to,
                                         const wchar_t* options, uint32_t flags);

private:
    // The sample stage's format: input's with the target's bits and kind.
    static WaveFormatDesc Intermediate(const WaveFormatDesc& input, const WaveFormatDesc& to);
};
