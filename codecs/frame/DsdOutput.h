// What the modules that carry DSD audio (WavPack DSD streams, DSF and
// DSDIFF files) share on the way out: the choice between DoP and PCM, the
// DoP packing, the per-channel decimation filters and the store of their
// samples in a PCM sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/system/StdReport.h"
#include "decode/dsp/DSDDecimator.h"

// How a module hands DSD on; chosen once per instance.
enum : uint32_t { kDsdModeUnset = 0, kDsdModeDoP = 1, kDsdModePCM = 2 };

// "ForceDOP" and "ForceNoneDOP" set the mode (with the Set trace line) and
// answer true; any other key false.
bool TakeDsdModeKey(const wchar_t* key, uint32_t& mode, const STNStdReport* report);

// DoP: pairs x channels 24-bit little-endian samples from interleaved DSD
// bytes (one byte per channel per step, the earliest bit highest): per
// channel the second byte, the first byte, then the marker, which is 0x05
// for the first pair and alternates with 0xFA. Returns the end of the output.
uint8_t* PackDoP(const uint8_t* dsd, size_t pairs, uint32_t channels, uint8_t* out);

// One decimation filter per channel, kept from file to file.
class DsdDecimators
{
public:
    DsdDecimators() = default;
    DsdDecimators(const DsdDecimators&) = delete;
    DsdDecimators& operator=(const DsdDecimators&) = delete;
    ~DsdDecimators() { Free(); }

    // At least n filters; false when one cannot be had (those made stay).
    bool Make(size_t n);
    void Free();
    void Reset();
    size_t Count() const { return states.size(); }

    // frames samples per channel, interleaved in and out (channels <= Count()).
    void Translate(const uint8_t* dsd, size_t frames, uint32_t channels, bool lsbFirst, double* out);
    // The same from one run of frames bytes per channel, channelStride
    // bytes apart; out interleaved.
    void TranslatePlanar(const uint8_t* dsd, size_t frames, size_t channelStride, uint32_t channels, bool lsbFirst,
                         double* out);

private:
    std::vector<DSDDecimatorState*> states;
};

// Decimated samples (full scale at +-1.0) as integers of bits (16, 24, 32:
// x 2^(bits-1), halves away from zero, clamped; 24-bit as three bytes) or as
// 32- or 64-bit floats (floatBits). Returns the end of the output.
uint8_t* StoreDecimated(const double* in, size_t count, uint16_t bits, bool isFloat, uint8_t* out);

// In place, each sample as StoreDecimated stores it and a PCM reader reads
// it back as a double (the integer over 2^(bits-1), the float widened): for
// a converter that takes doubles, the same values without the bytes.
void QuantizeDecimated(double* samples, size_t count, uint16_t bits, bool isFloat);

// Whether QuantizeDecimated may use 512-bit vectors where the processor has
// them (the default); off, it uses its 256-bit or portable form. For tests.
void QuantizeAllowWideVectors(bool allowed);
