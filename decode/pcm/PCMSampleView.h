// Reads and writes single samples of any supported layout as numbers, so that
// conversion code is written once for every layout.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/format/WaveFormat.h"

class PCMBuffer;

// How one channel of a 16- or 24-bit view with an option text is written.
struct ChannelFormat
{
    uint32_t bits = 16;  // 16 or 24
    uint32_t dither = 0; // the option "dither"; carried, not applied

    // A 32-bit intermediate value at this channel's width (arithmetic shift,
    // toward minus infinity).
    int32_t ScaleFrom32(int32_t value) const { return value >> (bits == 16 ? 16 : 8); }
};

class PCMSampleView
{
public:
    // Sample codes.
    enum : int32_t {
        kInt16 = 0,         // signed 16-bit
        kInt24 = 1,         // signed 24-bit in 3 bytes, little-endian
        kUInt8 = 2,         // unsigned 8-bit, 128 = zero
        kInt32 = 3,         // signed 32-bit
        kFloat32 = 4,
        kFloat64 = 5,
        kInt16Channel = 6,  // signed 16-bit through the channel's ChannelFormat
        kInt24Channel = 7,  // signed 24-bit through the channel's ChannelFormat
        kUnsupported = 8,   // reads give 0, writes do nothing
    };

    uint8_t* data = nullptr;   // first sample of the viewed audio
    int32_t channels = 0;      // samples per frame
    int32_t code = kUnsupported;
    std::vector<ChannelFormat> channelFormats;  // one per channel, codes 6 and 7 only
    const ChannelFormat* current = nullptr;     // the entry of the last access

    PCMSampleView() = default;
    // options: a command-line style text of -name=value options; only
    // "dither" is read. A null or empty text never selects codes 6 or 7.
    PCMSampleView(void* data, const WaveFormatDesc& format, const wchar_t* options = nullptr);
    PCMSampleView(PCMBuffer& buffer, int64_t sampleOffset, const wchar_t* options = nullptr);
    PCMSampleView(void* data, uint16_t effectiveTag, uint32_t bits, int32_t channels,
                  const wchar_t* options = nullptr);
    // current points into channelFormats: a copy would point into the original.
    PCMSampleView(const PCMSampleView&) = delete;
    PCMSampleView& operator=(const PCMSampleView&) = delete;
    PCMSampleView(PCMSampleView&&) = default;
    PCMSampleView& operator=(PCMSampleView&&) = default;

    void Reset(void* data, const WaveFormatDesc& format, const wchar_t* options = nullptr);
    void ResetBuffer(PCMBuffer& buffer, int64_t sampleOffset, const wchar_t* options = nullptr);
    void ResetRaw(void* data, uint16_t effectiveTag, uint32_t bits, int32_t channels,
                  const wchar_t* options = nullptr);

    // Re-targets the view, keeping its code.
    void SetData(void* p) { data = static_cast<uint8_t*>(p); }
    // data := the buffer's data + sample samples; returns the buffer's
    // capacity cut down to whole frames.
    uint32_t Seek(PCMBuffer& buffer, int64_t sample);
    uint32_t SeekFrames(PCMBuffer& buffer, int64_t frame);

    // The sample as a 32-bit intermediate value (full scale at the 32-bit
    // range; floats are scaled, truncated toward zero and clamped).
    int32_t ReadInt32(int64_t index) const;
    // The sample as a double, full scale at +-1.0.
    double ReadDouble(int64_t index) const;
    // Stores value (full scale at +-1.0), rounded half away from zero and
    // clamped to the layout's range; index counts samples (frame x channels +
    // channel).
    void PutSample(int64_t index, double value);
    // ReadDouble of count samples from first on into out, and PutSample of
    // count values from first on: the same values, with the layout looked
    // at once per run rather than once per sample.
    void ReadDoubles(int64_t first, int64_t count, double* out) const;
    void PutSamples(int64_t first, int64_t count, const double* values);
    // Stores a 32-bit intermediate value (full scale at the 32-bit range):
    // narrower layouts take its top bits (an arithmetic shift, toward minus
    // infinity), floats value / 2^31, the channel formats ScaleFrom32.
    void PutSample32(int64_t index, int32_t value);

    // Bytes of one sample for the code (0 for code 8).
    static uint32_t SampleBytes(int32_t code);

private:
    const ChannelFormat& ChannelOf(int64_t index);
};
