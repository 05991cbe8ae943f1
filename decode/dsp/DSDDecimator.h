// Turns 1-bit DSD (8 bits per input byte) into one double-precision PCM
// sample per input byte with a 96-tap linear-phase low-pass FIR, at 1/8 of
// the DSD bit rate. One state per channel; strides let interleaved channels
// be read and written in place.
#pragma once

#include <cstddef>
#include <cstdint>

struct DSDDecimatorState
{
    uint8_t fifo[16];   // the last DSD bytes; the older half bit-reversed
    uint32_t position;  // where the next byte goes (0..15)
};

// A state in the idle state (every FIFO byte 0x69, position 0); builds the
// shared tables on the first call from any thread. Null when out of memory.
DSDDecimatorState* DSDDecimatorInit();

void DSDDecimatorReset(DSDDecimatorState* state);

// A new state with the same FIFO and position; null when out of memory.
DSDDecimatorState* DSDDecimatorClone(const DSDDecimatorState* state);

void DSDDecimatorFree(DSDDecimatorState* state);

// count samples from count DSD bytes, reading every sourceStride-th byte and
// writing every targetStride-th double. lsbFirst: the first bit in time is
// the lowest bit of each byte.
void DSDDecimatorTranslate(DSDDecimatorState* state, size_t count, const uint8_t* source,
                           ptrdiff_t sourceStride, bool lsbFirst, double* target,
                           ptrdiff_t targetStride);

// The same, one byte at a time through the FIFO as the filter is defined:
// the reference the block form of DSDDecimatorTranslate is checked against.
void DSDDecimatorTranslateReference(DSDDecimatorState* state, size_t count, const uint8_t* source,
                                    ptrdiff_t sourceStride, bool lsbFirst, double* target,
                                    ptrdiff_t targetStride);

// Whether the block form may use the processor's 512-bit vectors (the
// default); off, it runs its portable form. For tests that hold both forms
// to the reference on one machine.
void DSDDecimatorAllowVectors(bool allowed);
