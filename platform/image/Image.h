// Image kit: pictures decoded from memory (JPEG, PNG, GIF, BMP, WebP), scaled
// with one of two cubic filters, converted in colour depth, and encoded to
// memory as JPEG, PNG or BMP. The album-art functions build on it.
//
// Decoding refuses pictures that would cost more than the limits allow: the
// size is read from the header first and a picture above the pixel cap is not
// decoded at all; the libraries' own memory limits are set as well, and a
// progressive JPEG with an absurd number of scans is refused.
//
// Pixels are held as 8-bit samples, 1 (gray), 3 (RGB) or 4 (RGBA, not
// premultiplied) channels per pixel, rows top-down without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace czplatform::image {

// Format numbers; 0 asks the decoder to detect the format from the bytes.
enum Format : uint32_t {
    FormatUnknown = 0,
    FormatBMP = 1,
    FormatGIF = 2,
    FormatJPEG = 3,
    FormatPNG = 4,
    FormatWebP = 5,
};

// The format the bytes start like; FormatUnknown for anything else.
Format DetectFormat(const void* bytes, size_t size);

struct DecodeLimits
{
    // Width x height above this, or a side above maxSide, is refused before
    // any pixel is decoded.
    uint64_t maxPixels = 100'000'000;
    uint32_t maxSide = 65535;  // the JPEG format's own limit
    // Memory a decoding library may take for its own work (JPEG coefficient
    // buffers, PNG chunks), beside the picture itself.
    uint64_t maxLibraryMemory = 512u << 20;
};

// The two resampling filters. Both repeat the edge pixels beyond the border
// and widen with the scale when shrinking, so that a reduction averages every
// source pixel instead of skipping some.
enum class Filter {
    BicubicSpline,  // cubic B-spline: smooth, no ringing
    Bicubic,        // cubic convolution (a = -0.5): sharper
};

class Image
{
public:
    Image() = default;

    // Decodes a picture held in memory (format 0 detects it). On failure the
    // picture is empty and Error() tells why.
    bool Decode(const void* bytes, size_t size, uint32_t format = FormatUnknown,
                const DecodeLimits& limits = DecodeLimits());
    bool IsValid() const { return width_ != 0; }
    const std::string& Error() const { return error_; }

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint32_t Channels() const { return channels_; }
    uint32_t BitsPerPixel() const { return channels_ * 8; }
    // The format the picture was decoded from (FormatUnknown when made empty).
    uint32_t SourceFormat() const { return sourceFormat_; }
    const std::vector<uint8_t>& Pixels() const { return pixels_; }

    // Takes pixels of the given layout (1, 3 or 4 channels); false when the
    // buffer does not hold width x height x channels bytes.
    bool Create(uint32_t width, uint32_t height, uint32_t channels, std::vector<uint8_t> pixels);

    // One gray channel.
    bool IsGrayScale() const { return channels_ == 1; }
    // Makes the picture 24-bit RGB: gray is spread to three channels, alpha is
    // flattened over white (a JPEG holds no alpha, and the colours hidden under
    // transparent pixels are arbitrary). Only 24 is accepted.
    bool IncreaseBpp(uint32_t bits);
    // One gray channel from the luma of the colours (ITU-R BT.601 weights),
    // alpha flattened over white.
    bool GrayScale();

    // Scales to the new size with the filter; false for a zero size, a size
    // above the caps of the default limits, or an empty picture.
    bool Resample(uint32_t newWidth, uint32_t newHeight, Filter filter);

    // Resolution in dots per inch, written into the encoded file (JFIF
    // density, BMP pixels per metre); read from the source when it has one.
    uint32_t XDPI() const { return xdpi_; }
    uint32_t YDPI() const { return ydpi_; }
    void SetXDPI(uint32_t dpi) { xdpi_ = dpi; }
    void SetYDPI(uint32_t dpi) { ydpi_ = dpi; }

    // JPEG quality 1..100 used by Encode (0 counts as 1, above 100 as 100).
    uint32_t JpegQuality() const { return quality_; }
    void SetJpegQuality(uint32_t quality) { quality_ = quality; }

    // Encodes as FormatJPEG, FormatPNG or FormatBMP into out (replaced).
    // PNG keeps the channels as they are (gray, RGB or RGBA). False, with out
    // empty, for another format, an empty picture or an encoder failure.
    bool Encode(std::vector<uint8_t>& out, uint32_t format) const;

    static constexpr uint32_t kDefaultDPI = 96;

private:
    void Clear();
    void SetError(std::string text);

    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t channels_ = 0;
    uint32_t sourceFormat_ = FormatUnknown;
    uint32_t xdpi_ = kDefaultDPI;
    uint32_t ydpi_ = kDefaultDPI;
    uint32_t quality_ = 75;
    mutable std::string error_;  // Encode reports through it too
};

} // namespace czplatform::image
