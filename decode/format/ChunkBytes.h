// Byte-level helpers shared by the chunk containers (RIFF, Wave64, AIFF,
// CAF): four-character codes, big-endian fields and the byte order of
// samples.
#pragma once

#include <cstdint>

#include "base/text/XMem.h"
#include "base/text/XStr.h"

// A four-character code as it stands in a file: the first character in the
// lowest byte.
constexpr uint32_t MakeFourCC(const char* name)
{
    return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16 |
           uint32_t(uint8_t(name[3])) << 24;
}

// The same four characters read as a big-endian number (the first character
// in the highest byte), as the format identifiers of CAF are held.
constexpr uint32_t MakeBigEndianFourCC(const char* name)
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

// Whether a code (first character lowest) is the four bytes of name; with
// anyCase it may also be name spelt all in capitals or all in small letters
// (ASCII only), never in mixed case.
bool FourCCMatches(uint32_t code, const char* name, bool anyCase);
// The four characters, lowest byte first, read as Windows-1252 text.
XStr FourCCToXStr(uint32_t code);

// Big-endian fields. The 16-bit reader sign-extends.
int32_t ReadBigEndian16(const uint8_t* p);
uint32_t ReadBigEndian32(const uint8_t* p);
uint64_t ReadBigEndian64(const uint8_t* p);
void WriteBigEndian16(uint16_t value, uint8_t* out);
void WriteBigEndian32(uint32_t value, uint8_t* out);
void WriteBigEndian64(uint64_t value, uint8_t* out);

// Reverses the byte order of every whole sample of 16, 24, 32 or 64 bits in
// place; other sample sizes (8 bits, sizes not a multiple of 8) stay as they
// are. A trailing part of a sample is left alone.
void SwapSampleByteOrder(void* bytes, uint64_t byteCount, int bitsPerSample);
// The same over the valid bytes (dataLength) of a buffer.
void SwapSampleByteOrder(XMem& buffer, int bitsPerSample);
// Caps the vectors the sample swap uses at `bits` (0: one sample at a time;
// 128, 256 or 512) and returns the width it uses from now on, lower where
// the processor lacks the wider vectors. All give the same bytes; for
// comparing the code paths.
int LimitSampleSwapVectors(int bits);
