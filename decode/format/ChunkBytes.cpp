#include "decode/format/ChunkBytes.h"

#include <algorithm>

namespace {

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

bool FourCCMatches(uint32_t code, const char* name, bool anyCase)
{
    if (!name)
        return false;
    if (!anyCase)
        return code == MakeFourCC(name);
    char upper[4], lower[4];
    for (int i = 0; i < 4; ++i) {
        upper[i] = AsciiUpper(name[i]);
        lower[i] = AsciiLower(name[i]);
    }
    return code == MakeFourCC(upper) || code == MakeFourCC(lower);
}

XStr FourCCToXStr(uint32_t code)
{
    char text[5];
    for (int i = 0; i < 4; ++i)
        text[i] = char((code >> (8 * i)) & 0xFF);
    text[4] = 0;
    return XStr(text, false);
}

int32_t ReadBigEndian16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

uint32_t ReadBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t ReadBigEndian64(const uint8_t* p)
{
    return uint64_t(ReadBigEndian32(p)) << 32 | ReadBigEndian32(p + 4);
}

void WriteBigEndian16(uint16_t value, uint8_t* out)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void WriteBigEndian32(uint32_t value, uint8_t* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (24 - 8 * i));
}

void WriteBigEndian64(uint64_t value, uint8_t* out)
{
    WriteBigEndian32(uint32_t(value >> 32), out);
    WriteBigEndian32(uint32_t(value), out + 4);
}

void SwapSampleByteOrder(void* bytes, uint64_t byteCount, int bitsPerSample)
{
    if (!bytes || bitsPerSample % 8 != 0)
        return;
    const int width = bitsPerSample / 8;
    if (width != 2 && width != 3 && width != 4 && width != 8)
        return;
    uint8_t* p = static_cast<uint8_t*>(bytes);
    const uint64_t samples = byteCount / uint64_t(width);
    for (uint64_t i = 0; i < samples; ++i, p += width)
        std::reverse(p, p + width);
}

void SwapSampleByteOrder(XMem& buffer, int bitsPerSample)
{
    SwapSampleByteOrder(buffer.ptr, std::min(buffer.dataLength, buffer.size), bitsPerSample);
}
