/*
 * Recognises, decodes, converts, scales and encodes pictures kept as packed 8-bit samples with 1,
 * 3 or 4 channels. Decode has a codec fill a Raster, checks it and only then moves its pixels into
 * the object, while Create takes over pixels that are ready. Conversion, scaling and encoding all
 * work on that one buffer and need a valid picture first. The helpers in detail give bounded
 * reading, size limits, allocation and flattening over white. Failure is a false return, in many
 * cases with a text in error_.
 */
#include "platform/image/Image.h"
#include "platform/image/ImageCodecs.h"

#include <cstring>
#include <new>

namespace czplatform::image {

using detail::Raster;

// Each signature is compared only after its length is checked, so a short input is not read past
// its end; it simply matches nothing.
Format DetectFormat(const void* bytes, size_t size)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (!b)
        return FormatUnknown;
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return FormatJPEG;
    if (size >= 8 && memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0)
        return FormatPNG;
    if (size >= 6 && (memcmp(b, "GIF87a", 6) == 0 || memcmp(b, "GIF89a", 6) == 0))
        return FormatGIF;
    // RIFF is a container for other kinds of data too, so the tag at byte 8 must match as well;
    // the four bytes between hold a length.
    if (size >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0)
        return FormatWebP;
    if (size >= 2 && b[0] == 'B' && b[1] == 'M')
        return FormatBMP;
    return FormatUnknown;
}

void Image::Clear()
{
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The error text is left alone.
    std::vector<uint8_t>().swap(pixels_);
    width_ = height_ = channels_ = 0;
    sourceFormat_ = FormatUnknown;
    xdpi_ = ydpi_ = kDefaultDPI;
}

void Image::SetError(std::string text)
{
    error_ = std::move(text);
}

bool Image::Decode(const void* bytes, size_t size, uint32_t format, const DecodeLimits& limits)
{
    // The old picture goes first, so a failed Decode leaves an empty image and not the earlier
    // one.
    Clear();
    error_.clear();
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (!data || size == 0) {
        SetError("no picture bytes");
        return false;
    }
    // A format named by the caller is used without a look at the bytes; only an unknown one is
    // detected.
    if (format == FormatUnknown)
        format = DetectFormat(data, size);

    Raster r;
    std::string err;
    bool ok = false;
    switch (format) {
    case FormatJPEG: ok = detail::DecodeJpeg(data, size, limits, r, err); break;
    case FormatPNG: ok = detail::DecodePng(data, size, limits, r, err); break;
    case FormatGIF: ok = detail::DecodeGif(data, size, limits, r, err); break;
    case FormatWebP: ok = detail::DecodeWebp(data, size, limits, r, err); break;
    case FormatBMP: ok = detail::DecodeBmp(data, size, limits, r, err); break;
    default: err = "unknown picture format"; break;
    }
    // A codec's success is not enough: the buffer must fit the size exactly, since later code
    // indexes by it. A 2 x 3 picture with 3 channels needs 18 bytes. The cast makes the product 64
    // bits wide.
    if (!ok || r.width == 0 || r.height == 0 ||
        r.pixels.size() != uint64_t(r.width) * r.height * r.channels) {
        SetError(err.empty() ? "picture could not be decoded" : err);
        return false;
    }
    pixels_ = std::move(r.pixels);
    width_ = r.width;
    height_ = r.height;
    channels_ = r.channels;
    sourceFormat_ = format;
    // A resolution of 0 stands for none given, and each axis falls back by itself.
    xdpi_ = r.xdpi ? r.xdpi : kDefaultDPI;
    ydpi_ = r.ydpi ? r.ydpi : kDefaultDPI;
    return true;
}

bool Image::Create(uint32_t width, uint32_t height, uint32_t channels, std::vector<uint8_t> pixels)
{
    // Checked before Clear, so unlike in Decode a refusal keeps the picture that was there.
    if (width == 0 || height == 0 || (channels != 1 && channels != 3 && channels != 4) ||
        pixels.size() != uint64_t(width) * height * channels) {
        SetError("pixel buffer does not match the picture size");
        return false;
    }
    Clear();
    error_.clear();
    pixels_ = std::move(pixels);
    width_ = width;
    height_ = height;
    channels_ = channels;
    return true;
}

namespace detail {

size_t MemorySource::Take(uint8_t* out, size_t n)
{
    // Compared with what is left and not as pos + n, which could wrap. It relies on pos never
    // passing size; at the end it returns 0.
    if (n > size - pos)
        n = size - pos;
    memcpy(out, data + pos, n);
    pos += n;
    return n;
}

bool CheckSize(uint64_t width, uint64_t height, const DecodeLimits& limits, std::string& error)
{
    // A side or an area equal to its limit still passes.
    if (width == 0 || height == 0) {
        error = "picture has no pixels";
        return false;
    }
    // Each side is checked first, so that the product cannot wrap.
    if (width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels) {
        error = "picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels is larger than allowed";
        return false;
    }
    return true;
}

bool AllocRaster(Raster& r, uint32_t width, uint32_t height, uint32_t channels, std::string& error)
{
    try {
        // The size has to have passed CheckSize, as the product is not checked here. The zero fill
        // defines the pixels that a decoder never reaches, and the dimensions are set only once
        // the memory is there.
        r.pixels.assign(size_t(width) * height * channels, 0);
    } catch (const std::bad_alloc&) {
        error = "out of memory for the picture";
        return false;
    }
    r.width = width;
    r.height = height;
    r.channels = channels;
    return true;
}

// Only 4 channels are reduced, to 3; other rows are copied as they are, so gray stays at one byte
// a pixel. The room needed in dst follows from that.
void FlattenRow(const uint8_t* src, uint32_t width, uint32_t channels, uint8_t* dst)
{
    if (channels != 4) {
        memcpy(dst, src, size_t(width) * channels);
        return;
    }
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
        // Adding 127 rounds the division: black at alpha 128 gives (255 * 127 + 127) / 255 = 127.
        // Alpha 0 gives white and alpha 255 the colour unchanged.
        const uint32_t a = src[3], inv = 255 - a;
        // Over white: c * a + 255 * (1 - a), rounded.
        dst[0] = uint8_t((src[0] * a + 255 * inv + 127) / 255);
        dst[1] = uint8_t((src[1] * a + 255 * inv + 127) / 255);
        dst[2] = uint8_t((src[2] * a + 255 * inv + 127) / 255);
    }
}

} // namespace detail

bool Image::IncreaseBpp(uint32_t bits)
{
    if (!IsValid() || bits != 24)
        return false;
    if (channels_ == 3)
        return true;
    std::vector<uint8_t> rgb;
    // The new buffer is made before the old one is touched, so running out of memory leaves the
    // picture whole.
    try {
        rgb.resize(size_t(width_) * height_ * 3);
    } catch (const std::bad_alloc&) {
        SetError("out of memory for the picture");
        return false;
    }
    const size_t n = size_t(width_) * height_;
    if (channels_ == 1) {
        for (size_t i = 0; i < n; ++i)
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = pixels_[i];
    } else {
        for (uint32_t y = 0; y < height_; ++y)
            detail::FlattenRow(&pixels_[size_t(y) * width_ * 4], width_, 4, &rgb[size_t(y) * width_ * 3]);
    }
    pixels_ = std::move(rgb);
    channels_ = 3;
    return true;
}

bool Image::GrayScale()
{
    if (!IsValid())
        return false;
    if (channels_ == 1)
        return true;
    const size_t n = size_t(width_) * height_;
    std::vector<uint8_t> gray;
    try {
        gray.resize(n);
    } catch (const std::bad_alloc&) {
        SetError("out of memory for the picture");
        return false;
    }
    uint8_t rgb[3];
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &pixels_[i * channels_];
        // One pixel at a time: 3 channels are copied and 4 are laid over white, so a transparent
        // pixel turns white whatever its hidden colour. Gray has returned above, so all three
        // bytes are set. Pure red becomes (19595 * 255 + 32768) >> 16 = 76.
        detail::FlattenRow(p, 1, channels_, rgb);
        // BT.601 luma in 16-bit fixed point (weights sum to 65536).
        gray[i] = uint8_t((19595u * rgb[0] + 38470u * rgb[1] + 7471u * rgb[2] + 32768u) >> 16);
    }
    pixels_ = std::move(gray);
    channels_ = 1;
    return true;
}

bool Image::Resample(uint32_t newWidth, uint32_t newHeight, Filter filter)
{
    if (!IsValid()) {
        SetError("no picture to resample");
        return false;
    }
    std::string err;
    // The default limits apply here, whatever limits the picture was decoded with.
    if (!detail::CheckSize(newWidth, newHeight, DecodeLimits(), err)) {
        SetError(err);
        return false;
    }
    if (newWidth == width_ && newHeight == height_)
        return true;
    Raster src;
    // Moved to save a copy, so the object has no pixels until one of the two ways out below puts a
    // buffer back.
    src.pixels = std::move(pixels_);
    src.width = width_;
    src.height = height_;
    src.channels = channels_;
    Raster dst;
    dst.width = newWidth;
    dst.height = newHeight;
    const bool ok = detail::ResampleRaster(src, dst, filter, err);
    if (!ok) {
        pixels_ = std::move(src.pixels);
        SetError(err);
        return false;
    }
    pixels_ = std::move(dst.pixels);
    // channels_ is not updated, so the resampler must keep the number of channels.
    width_ = newWidth;
    height_ = newHeight;
    return true;
}

bool Image::Encode(std::vector<uint8_t>& out, uint32_t format) const
{
    out.clear();
    if (!IsValid()) {
        error_ = "no picture to encode";
        return false;
    }
    // The view borrows the pixels and is good only while they stay unchanged, here for the one
    // call.
    const detail::RasterView view{pixels_.data(), width_, height_, channels_, xdpi_, ydpi_};
    std::string err;
    bool ok = false;
    if (format == FormatJPEG)
        ok = detail::EncodeJpeg(view, quality_, out, err);
    else if (format == FormatBMP)
        ok = detail::EncodeBmp(view, out, err);
    else if (format == FormatPNG)
        ok = detail::EncodePng(view, out, err);
    else
        err = "pictures are encoded as JPEG, PNG or BMP only";
    if (!ok) {
        // Drops whatever an encoder wrote before it failed, so the caller never gets part of a
        // file.
        out.clear();
        error_ = err;
    }
    // An encoder that reports success but wrote nothing still counts as failed.
    return ok && !out.empty();
}

} // namespace czplatform::image
