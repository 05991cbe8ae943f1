// Code-point conversions between UTF-8, UTF-16 and the Windows-1252 code page.
//
// The single-sequence UTF-8 coder accepts the wide form of up to 6 bytes and
// code points up to 0x7FFFFFFF and does not refuse surrogate values; it does
// refuse overlong forms. The whole-string producers (utf16ToUtf8) emit
// well-formed UTF-8 only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KZ {

// Sequence length 1..6 for cp (0 when cp >= 0x80000000); writes the bytes
// when out is not null.
uint64_t utf8Encode(uint32_t cp, uint8_t* out);

// One sequence of a NUL-terminated text: bytes consumed; 0 (and cp = 0) at the
// NUL or for an invalid sequence.
uint64_t utf8Decode(const uint8_t* s, uint32_t& cp);
// The same, never looking beyond `available` bytes.
uint64_t utf8Decode(const uint8_t* s, uint32_t& cp, uint64_t available);
// Decodes at s + position, advances position; 0 at the end or when invalid.
uint32_t utf8Next(const uint8_t* s, uint64_t& position, uint64_t length);

// 1 or 2 units; code points above 0x10FFFF become one '?'.
uint64_t utf16Encode(uint32_t cp, uint16_t out[2]);
uint64_t utf16Decode(const uint16_t* s, uint32_t& cp, uint64_t available);
uint32_t utf16Next(const uint16_t* s, uint64_t& position, uint64_t length);

bool cp1252ToCodePoint(uint32_t& cp, uint8_t byte);
bool codePointToCp1252(uint8_t& byte, uint32_t cp);

// UTF-8 of the units up to the first 0 unit or count. Unpaired surrogates
// become U+FFFD so that the result is always well-formed UTF-8.
std::string utf16ToUtf8(const uint16_t* s, uint64_t count);
// One byte per code point up to the first NUL or invalid sequence; code
// points the code page lacks become '?'.
std::string utf8ToCp1252(const uint8_t* s, uint64_t length);
// True when every sequence up to the NUL decodes.
bool isValidUtf8(const uint8_t* s);
// Turns UTF-16 (either byte order, with its mark) or marked UTF-8 into plain
// UTF-8; false when the data carries no byte-order mark.
bool convertBomToUtf8(std::vector<uint8_t>& data);

} // namespace KZ
