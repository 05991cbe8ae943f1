// Sample kind (integer PCM or IEEE float) and bit depth conversion of PCM
// blocks, and the two format predicates the conversion stages share.
#pragma once

#include <cstdint>

#include "decode/format/WaveFormat.h"
#include "decode/pcm/PCMBuffer.h"

// The same effective format tag, bits, rate and channel count.
bool FormatsEqual(const WaveFormatDesc& a, const WaveFormatDesc& b);
// The effective format tags or the sample rates differ (channels and bits
// are not compared).
bool FormatsDiffer(const WaveFormatDesc& a, const WaveFormatDesc& b);

// The input is integer PCM or float, and either it already has bits bits of
// the asked kind or both depths are valid for their kinds.
bool CanConvertSampleFormat(const WaveFormatDesc& input, uint32_t bits, bool toFloat);

// output := input at bits bits, float when toFloat, integer otherwise. Every
// sample goes through its 32-bit intermediate value (narrowing is an
// arithmetic shift; float input is clamped to the 32-bit range). With attach
// a conversion to no more bits runs in the input's own memory and output
// refers to it; a block already in the asked form is handed on (attached
// with attach, else copied). options reach the output's sample view (16- and
// 24-bit channel formats). False for a conversion the formats do not allow
// or an allocation failure.
bool ConvertSampleFormat(PCMBuffer& output, const PCMBuffer& input, uint32_t bits, bool attach,
                         const wchar_t* options, bool toFloat);
// The same with bits and kind (float for effective tag 3) from a format.
bool ConvertSampleFormatTo(PCMBuffer& output, const PCMBuffer& input, const WaveFormatDesc& target, bool attach,
                           const wchar_t* options);
