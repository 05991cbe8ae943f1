// A single conversion stage between a decoder and its caller: integer PCM
// and float pass through, integer PCM can be turned into float for a float
// target, and any other encoding is refused.
#pragma once

#include "decode/format/WaveFormat.h"
#include "decode/pcm/PCMBuffer.h"

class clACMDecoder
{
public:
    WaveFormatDesc source;
    WaveFormatDesc target;
    PCMBuffer output;
    bool prepared = false;
    bool active = false;  // the stage converts; otherwise it passes blocks through
    PCMBuffer work;

    clACMDecoder() = default;
    clACMDecoder(const clACMDecoder&) = delete;
    clACMDecoder& operator=(const clACMDecoder&) = delete;

    // Formats that do not differ (FormatsDiffer): inactive, true. Otherwise
    // active only for an integer source, a float target and equal rates.
    bool PrepareToFloat(const WaveFormatDesc& from, const WaveFormatDesc& to);
    // output := input when it does not differ from target; else integer PCM
    // to float of the target's width (32 or 64 bits; 32 for any other).
    bool ToFloat(const PCMBuffer& input, const WaveFormatDesc& to, bool attach);
    // Integer PCM, and float while allowFloat, need no conversion
    // (inactive, true). A float source otherwise becomes 32-bit integer PCM
    // (target: its plain form); any other encoding: false.
    bool CreateNewConverter(const WaveFormatDesc& format, bool allowFloat);
    // Passes integer PCM (and float while allowFloat) through; converts a
    // float source as prepared; refuses the rest.
    bool Convert(const PCMBuffer& input, bool attach, bool allowFloat);
    void Reset() { active = false; }
    void Clear() { active = false; }
};
