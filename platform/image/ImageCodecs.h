// What the image kit's format readers and writers share; not for callers.
#pragma once

#include "platform/image/Image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace czplatform::image::detail {

// A decoded picture: rows top-down, no padding, 1, 3 or 4 channels.
struct Raster
{
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t xdpi = 0;  // 0: the file gives no resolution
    uint32_t ydpi = 0;
};

// The pixel view an encoder reads.
struct RasterView
{
    const uint8_t* pixels;
    uint32_t width;
    uint32_t height;
    uint32_t channels;
    uint32_t xdpi;
    uint32_t ydpi;
};

// Bytes in memory read front to back by a library's read callback.
struct MemorySource
{
    const uint8_t* data;
    size_t size;
    size_t pos;

    // Copies up to n bytes to out; the count copied (fewer at the end).
    size_t Take(uint8_t* out, size_t n);
};

// False, with the reason in error, when a picture of that size may not be
// decoded under the limits (or is empty).
bool CheckSize(uint64_t width, uint64_t height, const DecodeLimits& limits, std::string& error);
// Sizes the raster's buffer for width x height x channels; false (error set)
// when the memory cannot be had.
bool AllocRaster(Raster& r, uint32_t width, uint32_t height, uint32_t channels, std::string& error);

bool DecodeJpeg(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error);
bool DecodePng(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error);
bool DecodeGif(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error);
bool DecodeWebp(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error);
bool DecodeBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error);

// RGBA rows become RGB over white; gray or RGB rows are copied. dst holds
// width x 3 bytes (or width for gray).
void FlattenRow(const uint8_t* src, uint32_t width, uint32_t channels, uint8_t* dst);

bool EncodeJpeg(const RasterView& view, uint32_t quality, std::vector<uint8_t>& out, std::string& error);
bool EncodeBmp(const RasterView& view, std::vector<uint8_t>& out, std::string& error);
bool EncodePng(const RasterView& view, std::vector<uint8_t>& out, std::string& error);

// Scales src into dst (dst's size given by its width and height, channels
// taken from src).
bool ResampleRaster(const Raster& src, Raster& dst, Filter filter, std::string& error);

} // namespace czplatform::image::detail
