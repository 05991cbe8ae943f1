// Album-art pictures shrunk to pixel and size limits and re-encoded, over the
// image kit. Picture bytes are an XMem whose size is the byte count.
#pragma once

#include "base/text/XMem.h"
#include "platform/image/Image.h"

#include <cstdint>

class NTag;

// Picture format numbers of the kit (0 detects the format).
inline constexpr uint32_t kArtFormatDetect = czplatform::image::FormatUnknown;
inline constexpr uint32_t kArtFormatBMP = czplatform::image::FormatBMP;
inline constexpr uint32_t kArtFormatJPEG = czplatform::image::FormatJPEG;

// Scales the picture so that its longer side is maxPixels when it exceeds
// that, or always with force (a smaller picture is then enlarged), and
// re-encodes it as JPEG at the quality, or as BMP; with maxKB and JPEG the
// quality then steps down from 98 until the bytes fit. maxPixels 0 sets no
// pixel limit. The outputs (when given) receive the decoded size.
void ResizeArtImage(int quality, XMem& bytes, uint32_t maxPixels, bool force, bool asJPEG, int* widthOut,
                    int* heightOut, uint32_t maxKB);
// The probe's size; 0 x 0 for an empty buffer or an unknown picture.
void GetArtImageSize(const XMem& bytes, int* width, int* height);
// Decodes (formatIn 0 detects), makes the colours 24-bit unless gray, encodes
// as formatOut at the quality; the bytes are replaced when that gave any.
void EncodeArtImage(XMem& bytes, int quality, uint32_t formatIn, uint32_t formatOut);
void ConvertArtToJPEG(XMem& bytes, uint32_t formatIn, int quality);
// Gray, as JPEG at quality 75 or as BMP.
void MakeArtGrayScale(XMem& bytes, bool asJPEG);
// Shrinks to maxPixels and/or re-encodes as JPEG to fit maxBytes into out;
// false when there is nothing to do or the picture does not decode.
bool ArtResizeToFit(const void* bytes, uint64_t length, XMem& out, uint32_t maxPixels, uint64_t maxBytes);
bool MakeJPEGFromBytes(XMem& out, const void* bytes, uint64_t length, int quality);
// Scales down so that the longer side is maxPixels (cubic B-spline) and sets
// 96 dots per inch; false when the picture already fits.
bool ShrinkImageToFit(czplatform::image::Image& picture, uint32_t maxPixels);
bool EncodeImageAsJPEG(XMem& out, czplatform::image::Image& picture, int quality);
// The best JPEG quality whose encoding fits limit bytes (at worst quality 6).
bool EncodeJPEGToFitSize(XMem& out, czplatform::image::Image& picture, uint64_t limit);
// Shrinks and re-encodes a picture for the limits; converts pictures other
// than JPEG and PNG to JPEG. True when the bytes were changed.
bool ResizeArtData(XMem& bytes, uint32_t maxPixels, uint32_t maxKB);
// ResizeArtData on every picture of the tag.
void ResizeTagArtwork(NTag& tag, uint32_t maxPixels, uint32_t maxKB);
