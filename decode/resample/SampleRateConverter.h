// Streaming sample-rate conversion of interleaved PCM between integer rates:
// blocks of any size go in, the converter gives out what its filters allow,
// keeps their history between calls and, at the end of the stream, flushes
// them and trims the output to exactly floor(input frames x out rate / in
// rate) frames. Samples are read and written through a PCMSampleView, so the
// output keeps the input's sample layout; all filtering is in double.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/format/WaveFormat.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/pcm/PCMSampleView.h"
#include "decode/resample/ResamplerCore.h"

class SampleRateConverter
{
public:
    PCMBuffer output;     // the converted audio of the last Process
    PCMSampleView view;   // reads the input's layout (with the option text)
    ResamplerCore core;   // filters and their history

    int32_t channels = 0, inRate = 0, bytesPerSample = 0, outRate = 0, outBytesPerSample = 0;
    int32_t targetRate = 0;
    uint64_t totalInBytes = 0;   // given to Process since the last reset
    uint64_t totalOutBytes = 0;  // delivered by Process since the last reset

    SampleRateConverter() = default;
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Designs the filters for input's format and the target rate. Equal
    // rates: true, and blocks then pass through. False for a sample width
    // below 8 bits, a layout the sample view cannot read, no channels, or a
    // ratio the design refuses (for example 48000 to 40000 Hz or 48000 to
    // 42000 Hz).
    bool Setup(const WaveFormatDesc& input, int32_t rate, const wchar_t* options = nullptr);
    // Converts one block into output; endOfStream on the last block flushes
    // the filters (the block may be empty). With attach, blocks already at
    // the target rate are handed on without a copy. False when the output
    // cannot be allocated, when the converter is not set up for the rate
    // change (or its stream has ended), or for a block of another layout
    // than the one set up.
    bool Process(const PCMBuffer& block, bool attach, bool endOfStream);
    // The same conversion for a stream handed over as doubles, count frames
    // interleaved: the values the sample view reads from blocks of the
    // layout set up (so the output equals Process of those blocks), given
    // without the round trip through that layout. A stream goes through one
    // of Process and ProcessDoubles only. False as Process, and when the
    // rates are equal (no filters are set up).
    bool ProcessDoubles(const double* frames, uint32_t count, bool endOfStream);
    // ProcessDoubles without the copy: InputRoom tells where the next frames
    // go (straight into the filters' input, interleaved) and how many fit
    // there, null when the converter takes no doubles; CommitInput hands
    // over the first `frames` written there, as ProcessDoubles of them.
    double* InputRoom(uint32_t& frames);
    bool CommitInput(uint32_t frames, bool endOfStream);
    // Frees every table and buffer and drops input not yet consumed.
    void Reset();

private:
    bool Deliver(const double* frames, int32_t count);
    // Hands count frames to the core's chunks, copy(first, n, to) writing
    // frames first .. first + n - 1 of them as doubles at to; runs every
    // chunk that fills (at the end the flush and the last, short, chunk)
    // and delivers the output.
    template <class Copy>
    bool Feed(uint64_t count, bool endOfStream, Copy copy);
    // At the end of the stream: cuts the output to exactly the length of the
    // input at the new rate and marks the converter finished.
    void FinishStream(uint32_t frameBytes);

    WaveFormatDesc inFormat_;   // the format given to Setup
    WaveFormatDesc outFormat_;  // the same at the target rate
    PCMSampleView outView_;     // writes the output (same layout, same options)
    bool finished_ = false;     // the end of the stream went out
    int32_t chunkFill_ = 0;     // frames already in the core's chunk input
    std::vector<uint8_t> partial_;  // Process: the start of a frame the last block cut
};
