// What the compressed-format modules share: their settings keys, the
// output sample format option, and the base of their instances (decode
// range, output format, decode buffer, the "Decode As" switch).
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/DecoderModule.h"
#include "decode/pcm/PCMBuffer.h"

// Settings of the modules, under the root "HKCU"; a missing value reads 0.
inline constexpr const wchar_t* kCodecOptionsKey = L"Software\\Velmora\\Sonalto\\CodecOptions";
inline constexpr const wchar_t* kCodecTaggingKey = L"Software\\Velmora\\Sonalto\\Tagging";
uint32_t CodecOption(const wchar_t* name);
uint32_t CodecTaggingOption(const wchar_t* name);

// The "Output" option values of the modules that decode to a chosen sample
// format, in index order (null-terminated).
extern const wchar_t* const kCodecOutputValues[];

// The sample format an "Output" value asks for.
struct CodecOutputFormat
{
    enum : int32_t { kInt16 = 0, kInt24 = 1, kInt32 = 2, kFloat32 = 3 };
    int32_t code = kInt16;
    XStr optionText;  // -dither="0" for the dithered values, else empty

    // 0 (and any value past the list) 16-bit, 1 24-bit, 2 32-bit, 3 32-bit
    // float, 4 and 5 16- and 24-bit with dither; Highest Quality overrides
    // all of it with float and no dither.
    static CodecOutputFormat FromOption(uint32_t value, bool highestQuality);
    uint16_t Bits() const { return code == kInt24 ? 24 : code == kInt16 ? 16 : 32; }
    uint16_t FormatTag() const { return code == kFloat32 ? kWaveFormatIEEEFloat : kWaveFormatPCM; }
};

// Base of the compressed-format module instances.
class clCodecModule : public clDecoderInstance
{
public:
    static constexpr uint64_t kRangeToEnd = ~uint64_t(0);

    // Sample frames from the start of the stream; last all ones: to the end.
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = kRangeToEnd;
    WaveFormatDesc outputFormat;
    PCMBuffer decodeBuffer;
    // "Decode As" "Highest Quality": decode to 32-bit float, no dither.
    bool highestQuality = false;

    explicit clCodecModule(const STNStdReport* report);

    // "Set Decode Range" and "Decode As"; other keys answer 0.
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;

protected:
    // The output format of the module's "Output" setting (with the Highest
    // Quality switch); writes "Using Dither: " when there is an option text.
    CodecOutputFormat ReadOutputFormat(const wchar_t* settingName);
    // Fills the record's format, data, size, BlockMsec from the decode
    // buffer's first `bytes` bytes.
    void DeliverBlock(STDecodeBlock* block, uint32_t bytes);
};
