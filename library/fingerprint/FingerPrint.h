// The audio fingerprint: the first 89 seconds of a track, collected mono at
// 8 kHz, cut into 87 frames of 8192 samples, each described by sixteen 2-bit
// band codes (how steadily the energy rises or falls across a band) and the
// band of its strongest frequency. The record stays nearly the same when the
// same recording is decoded from other formats, bit rates or sample rates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr int kFingerPrintFrames = 87;
inline constexpr int kFingerPrintBands = 16;

#pragma pack(push, 1)
// One file's fingerprint as stored in "FingerPrints.bin", in the worker's
// result file and in every duplicate entry: 449 bytes, little-endian.
struct FingerPrint4InOne {
    int16_t Status;         // 0 computed; -1 none could be computed
    int32_t Duration;       // track length in 1/100 s
    int32_t MeanBandCode;   // mean band code x 1000 (0 to 3000)
    int32_t MeanPeakBand;   // mean peak index x 100 (0 to 6300)
    uint8_t BandCodes[kFingerPrintFrames * 4];  // band 1 in bits 7-6 of byte 0 ... band 16 in bits 1-0 of byte 3
    uint8_t PeakBands[kFingerPrintFrames];      // 0 to 63 per frame
};
#pragma pack(pop)
static_assert(sizeof(FingerPrint4InOne) == 449, "FingerPrint4InOne is stored as 449 bytes");
static_assert(std::endian::native == std::endian::little, "the stored records are little-endian");

// The calculator's working state (opaque to callers).
struct FingerPrintState;

// A state for mono audio at sampleRate; null when memory runs out, the rate
// is not positive or the resampler cannot be opened.
FingerPrintState* FingerPrintCreate(int32_t sampleRate, int32_t channels);
// Feeds count samples in -1..1. -1: the state is not mono, or count is
// negative (nothing taken); 0: the sample store is full (from now on every
// feed answers 0); 1: everything taken, or dropped as leading silence.
int32_t FingerPrintFeed(FingerPrintState* state, const float* samples, int32_t count);
// The same for 16-bit samples (each divided by 32767); 0 when the temporary
// buffer cannot be had.
int32_t FingerPrintFeedInt16(FingerPrintState* state, const int16_t* samples, int32_t count);
// -1 (out untouched) when duration < 1000, nothing above the silence
// threshold was fed, fewer than 80000 samples (10 s at 8 kHz) were
// collected or the transform cannot be set up; else 0 with the whole record
// written. A second call writes the same record again.
int32_t FingerPrintFinish(FingerPrintState* state, int32_t duration, FingerPrint4InOne* out);
void FingerPrintDestroy(FingerPrintState* state);

// The pieces of the analysis, for checking them on their own.
// sqrt(|Pearson r|) of the values against their positions; 1 for constant values.
float IndexCorrelation(const float* values, int32_t n);
// Peak index 0..63 of a frequency in Hz.
int32_t PeakIndexForFrequency(float hz);
// First bin and bin count of band 0..16 of the 4096 spectrum bins.
void FingerPrintBandTable(int32_t start[17], int32_t bins[17]);
