/*
 * Makes new pictures and encoded files from an in-memory bitmap paired with a size in points.
 * Resizing, dimming and exporting work on copies or new bitmaps, so the source, which may be
 * shared, stays unchanged. File input goes through readPictureFile, then a decoder, then
 * withBitmap, which sets the size to one point per pixel. Failures come back as a null pointer or
 * an empty optional.
 */
#include "ui/image/KZImage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using czplatform::image::Filter;
using czplatform::image::Format;
using czplatform::image::Image;

namespace {

bool Usable(double side) {
    return std::isfinite(side) && side > 0;
}

// Whole pixels of a size; 0 when a side is not usable or beyond 32 bits.
bool PixelsOf(czui::UiSize size, uint32_t& w, uint32_t& h) {
    // The upper bound is 2 to the 32nd and is tested before the casts, since converting a larger
    // double to uint32_t is undefined. Fractions are dropped: 10.9 becomes 10, and 0.5 becomes 0,
    // which the last test refuses.
    if (!Usable(size.w) || !Usable(size.h) || size.w >= 4294967296.0 || size.h >= 4294967296.0)
        return false;
    w = uint32_t(size.w);
    h = uint32_t(size.h);
    return w > 0 && h > 0;
}

// The picture's pixels as 8-bit RGBA.
bool ToRGBA(const Image& src, std::vector<uint8_t>& out) {
    // Widened to size_t before multiplying, so the product is not cut to 32 bits.
    const size_t n = size_t(src.Width()) * src.Height();
    const std::vector<uint8_t>& p = src.Pixels();
    try {
        out.resize(n * 4);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t* d = &out[i * 4];
        // One channel is spread over red, green and blue, and three get an opaque alpha. Anything
        // else is copied as four bytes per pixel.
        switch (src.Channels()) {
            case 1:
                d[0] = d[1] = d[2] = p[i];
                d[3] = 255;
                break;
            case 3:
                std::memcpy(d, &p[i * 3], 3);
                d[3] = 255;
                break;
            default:
                std::memcpy(d, &p[i * 4], 4);
                break;
        }
    }
    return true;
}

}  // namespace

// The point size is taken unchecked; sanitizeSize deals with one that is not usable.
KZImageRef KZImage::withBitmap(KZBitmapRef bitmap, czui::UiSize pointSize) {
    if (!bitmap || !bitmap->IsValid())
        return nullptr;
    return std::make_shared<KZImage>(std::move(bitmap), pointSize);
}

KZImageRef KZImage::withBitmap(KZBitmapRef bitmap) {
    if (!bitmap || !bitmap->IsValid())
        return nullptr;
    const czui::UiSize size{double(bitmap->Width()), double(bitmap->Height())};
    return std::make_shared<KZImage>(std::move(bitmap), size);
}

bool KZImage::hasAlpha() const {
    return mBitmap && mBitmap->Channels() == 4;
}

czui::UiSize KZImage::sizeInPixels() const {
    if (!mBitmap)
        return {};
    return {double(mBitmap->Width()), double(mBitmap->Height())};
}

std::shared_ptr<Image> KZImage::newRepWithSize(czui::UiSize size) {
    uint32_t w = 0, h = 0;
    if (!PixelsOf(size, w, h))
        return nullptr;
    const czplatform::image::DecodeLimits caps;
    // Checked against the decoder's default limits before allocating. The product is formed in 64
    // bits so that large sides cannot wrap to a small number.
    if (w > caps.maxSide || h > caps.maxSide || uint64_t(w) * h > caps.maxPixels)
        return nullptr;
    auto rep = std::make_shared<Image>();
    try {
        // Zero in all four channels makes the blank bitmap fully transparent.
        if (!rep->Create(w, h, 4, std::vector<uint8_t>(size_t(w) * h * 4, 0)))
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return rep;
}

KZImageRef KZImage::imageWithSizeInPixels(czui::UiSize size) {
    std::shared_ptr<Image> rep = newRepWithSize(size);
    if (!rep)
        return nullptr;
    const czui::UiSize pixels{double(rep->Width()), double(rep->Height())};
    return std::make_shared<KZImage>(std::move(rep), pixels);
}

KZBitmapRef KZImage::exportBitmapRep(czui::UiSize size) const {
    std::shared_ptr<Image> rep = newRepWithSize(size);
    if (!rep)
        return nullptr;
    if (!mBitmap)
        return rep;  // nothing to draw: the blank bitmap
    // The whole picture, scaled into the bitmap and copied over its blank
    // pixels (alpha included).
    Image scaled = *mBitmap;
    // Works on a copy, because mBitmap may be shared with other images.
    if (!scaled.Resample(rep->Width(), rep->Height(), Filter::Bicubic))
        return nullptr;
    std::vector<uint8_t> rgba;
    // Create replaces the blank pixels with the scaled ones, expanded to four channels whatever
    // the source had.
    if (!ToRGBA(scaled, rgba) || !rep->Create(rep->Width(), rep->Height(), 4, std::move(rgba)))
        return nullptr;
    return rep;
}

KZImageRef KZImage::resizeImageTo(czui::UiSize size) const {
    KZBitmapRef rep = exportBitmapRep(size);
    if (!rep)
        return nullptr;
    // The bitmap has whole pixels while the image keeps the size asked for: 10.5 by 10.5 gives 10
    // by 10 pixels and a size of 10.5.
    return std::make_shared<KZImage>(std::move(rep), size);
}

std::optional<KZBytes> KZImage::exportType(Format type, const KZExportProps& props) const {
    if (type != czplatform::image::FormatJPEG && type != czplatform::image::FormatPNG &&
        type != czplatform::image::FormatBMP)
        return std::nullopt;
    KZBitmapRef rep = mBitmap;
    // An image without a bitmap is exported as a blank one of its own size; this fails if that
    // size has no whole pixels or exceeds the limits.
    if (!rep)
        rep = exportBitmapRep(mSize);
    if (!rep)
        return std::nullopt;
    Image encoder;
    const Image* source = rep.get();
    if (type == czplatform::image::FormatJPEG && props.compressionFactor) {
        // The quality is a setting of the bitmap object, so it is put on a copy and the shared
        // bitmap keeps its own.
        encoder = *rep;
        const double q = std::isfinite(*props.compressionFactor) ? *props.compressionFactor : 0.0;
        // 0.85 becomes 85 and 1.7 is held at 100. A factor that is not finite was already turned
        // into 0, since clamp does not remove NaN.
        encoder.SetJpegQuality(uint32_t(std::lround(std::clamp(q, 0.0, 1.0) * 100)));
        source = &encoder;
    }
    KZBytes out;
    if (!source->Encode(out, type))
        return std::nullopt;
    return out;
}

std::optional<KZBytes> KZImage::exportBMP() const {
    return exportType(czplatform::image::FormatBMP, {});
}

std::optional<KZBytes> KZImage::exportPNG() const {
    return exportType(czplatform::image::FormatPNG, {});
}

std::optional<KZBytes> KZImage::exportJPEGWithQuality(double quality) const {
    KZExportProps props;
    props.compressionFactor = quality;
    return exportType(czplatform::image::FormatJPEG, props);
}

KZImageRef KZImage::makeDimmed(double fraction) const {
    if (!mBitmap)
        return nullptr;
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    std::vector<uint8_t> rgba;
    if (!ToRGBA(*mBitmap, rgba))
        return nullptr;
    // Starts at index 3 and steps by 4, so just the alpha bytes change. At a fraction of 0.5 an
    // opaque 255 becomes 128, as lround rounds halves away from zero.
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = uint8_t(std::lround(rgba[i] * f));
    auto rep = std::make_shared<Image>();
    if (!rep->Create(mBitmap->Width(), mBitmap->Height(), 4, std::move(rgba)))
        return nullptr;
    return std::make_shared<KZImage>(std::move(rep), mSize);
}

// Returns this very image when its size is usable, which requires it to be owned by a shared_ptr.
// Otherwise the pixel dimensions become the size, through a new bitmap.
KZImageRef KZImage::sanitizeSize() const {
    if (Usable(mSize.w) && Usable(mSize.h))
        return shared_from_this();
    const czui::UiSize pixels = sizeInPixels();
    if (Usable(pixels.w) && Usable(pixels.h))
        return resizeImageTo(pixels);
    return nullptr;
}

bool KZImage::isDataWebP(const void* bytes, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // A WebP file begins with a RIFF header: the tag, four bytes of length, which are not checked
    // here, then "WEBP". The length test comes first so that twelve bytes are there to compare.
    return b && size >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

KZImageRef KZImage::imageWithWebP(const void* bytes, size_t size) {
    if (!isDataWebP(bytes, size))
        return nullptr;
    auto rep = std::make_shared<Image>();
    if (!rep->Decode(bytes, size, czplatform::image::FormatWebP))
        return nullptr;
    return withBitmap(std::move(rep));
}

KZImageRef KZImage::imageWithWebPAuto(const void* bytes, size_t size,
                                      const czplatform::image::DecodeLimits& limits) {
    auto rep = std::make_shared<Image>();
    // FormatUnknown leaves the format to the decoder, so this also accepts pictures that are not
    // WebP, within the caller's limits.
    if (!rep->Decode(bytes, size, czplatform::image::FormatUnknown, limits))
        return nullptr;
    return withBitmap(std::move(rep));
}

std::optional<std::string> KZImage::readPictureFile(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a pipe without a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The regular-file test below then refuses both.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st{};
    std::string bytes;
    // A file is never trusted for its size, but one that says it is too
    // large is refused before a byte of it is read; one that grows while it
    // is read is refused at the limit all the same. The room for one byte
    // more tells a file that grew.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              uint64_t(st.st_size) <= kMaxPictureFileBytes;
    if (ok) {
        try {
            // A file of 100 bytes gets room for 101: the first read can leave one byte free, and
            // the next returns 0 for the end without the buffer having to grow.
            bytes.resize(size_t(st.st_size) + 1);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    size_t have = 0;
    while (ok) {
        if (have == bytes.size()) {
            // A full buffer means the file may go on. It grows by up to 1 MiB at a time, to one
            // byte above the limit; filling that last byte proves the file too large.
            if (have > kMaxPictureFileBytes) {
                ok = false;
                break;
            }
            try {
                bytes.resize(std::min(kMaxPictureFileBytes + 1, have + (size_t(1) << 20)));
            } catch (const std::bad_alloc&) {
                ok = false;
                break;
            }
        }
        const ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
        if (n == 0)
            break;
        if (n < 0) {
            // A read interrupted by a signal is tried again; any other error clears ok, which ends
            // the loop.
            ok = errno == EINTR;
            continue;
        }
        have += size_t(n);
    }
    close(fd);
    if (!ok || have > kMaxPictureFileBytes)
        return std::nullopt;
    // Cuts off the spare room, so the string holds exactly the bytes read.
    bytes.resize(have);
    return bytes;
}

KZImageRef KZImage::imageWithWebPURL(const std::string& path) {
    const std::optional<std::string> bytes = readPictureFile(path);
    return bytes ? imageWithWebP(bytes->data(), bytes->size()) : nullptr;
}

KZImageRef KZImage::imageWithWebPURLAuto(const std::string& path) {
    const std::optional<std::string> bytes = readPictureFile(path);
    return bytes ? imageWithWebPAuto(bytes->data(), bytes->size()) : nullptr;
}
