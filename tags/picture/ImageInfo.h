// Picture header probe: format, pixel size, bits per pixel and transparency
// of a picture, from its header bytes alone (no pixel is decoded).
#pragma once

#include "base/text/XStr.h"

#include <cstdint>

struct XBitmapInfo
{
    const char* Format = nullptr;  // "JPEG", "PNG", "GIF", "BMP", "WebP", "TIFF"; null when unknown
    uint32_t Type = 0;             // 1 JPEG, 2 PNG, 3 GIF, 4 BMP, 5 WebP, 0 anything else
    int Width = 0;
    int Height = 0;
    int BitsPerPixel = 0;
    bool HasAlpha = false;         // alpha channel or a transparent colour
};

// Probes a picture held in memory; every field zero when it is not one the
// probe knows or its header is damaged.
XBitmapInfo GetImageInfo(const void* bytes, uint64_t size);
// Probes a file (opened read-only with a shared lock). HasAlpha is not
// reported by this variant.
XBitmapInfo GetImageInfoFromFile(const wchar_t* path);

// Type code of a format name ("JPEG" -> 1 ...), 0 for any other.
uint32_t ImageTypeFromName(const char* format);
// ".jpg" for JPEG, else "." + the format name in lower case; empty when unknown.
XStr ImageFileExtension(const XBitmapInfo& info);

bool IsJPEGImage(const void* bytes, uint64_t size);
bool IsPNGImage(const void* bytes, uint64_t size);
