// Pictures as the panels handle them: a point size (what the picture
// measures on screen) and at most one bitmap representation (its pixels,
// held by the image kit).  The helpers turn pasted, dropped or scanned
// pictures into JPEG, PNG or BMP bytes and back, rescale them, dim them and
// repair pictures whose point size is unusable.  Nothing here draws on a
// screen: ui/qt turns a picture into a pixmap for display.
//
// Nothing reports errors: an operation that cannot be done answers null (or
// nothing, false, a zero size), and callers treat that as "no usable
// picture".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/Image.h"
#include "platform/ui/UiTypes.h"

class KZImage;
using KZImageRef = std::shared_ptr<const KZImage>;
using KZBitmapRef = std::shared_ptr<const czplatform::image::Image>;
using KZBytes = std::vector<uint8_t>;

// Encoding properties: the JPEG compression factor 0 (smallest) to 1 (best).
struct KZExportProps {
    std::optional<double> compressionFactor;
};

class KZImage : public std::enable_shared_from_this<KZImage> {
public:
    static constexpr double kDefaultJpegQuality = 0.8;

    // A picture of that point size holding the bitmap (none: null).
    static KZImageRef withBitmap(KZBitmapRef bitmap, czui::UiSize pointSize);
    // A picture whose point size is its pixel size.
    static KZImageRef withBitmap(KZBitmapRef bitmap);

    czui::UiSize size() const { return mSize; }
    const KZBitmapRef& bitmap() const { return mBitmap; }

    // The bitmap's alpha channel (false without a bitmap).
    bool hasAlpha() const;
    // The bitmap's pixels (0 x 0 without one).
    czui::UiSize sizeInPixels() const;
    // A new bitmap of the size (truncated) holding the whole picture scaled
    // into it; null for a size that holds no pixel or exceeds the kit's caps.
    KZBitmapRef exportBitmapRep(czui::UiSize size) const;
    // A new picture of that size holding exportBitmapRep's bitmap.
    KZImageRef resizeImageTo(czui::UiSize size) const;
    // Encoded bytes of the bitmap (FormatJPEG, FormatPNG or FormatBMP); a
    // picture without a bitmap is drawn into a blank one of its point size
    // first.  Nothing for another format or when encoding fails.
    std::optional<KZBytes> exportType(czplatform::image::Format type, const KZExportProps& props) const;
    std::optional<KZBytes> exportBMP() const;
    std::optional<KZBytes> exportPNG() const;
    std::optional<KZBytes> exportJPEGWithQuality(double quality) const;
    std::optional<KZBytes> exportJPEG() const { return exportJPEGWithQuality(kDefaultJpegQuality); }
    // The same picture drawn at that opacity (0 to 1) over nothing: the
    // point size and pixels stay, the alpha is scaled.
    KZImageRef makeDimmed(double fraction) const;
    // The picture itself when its point size is usable (both sides finite
    // and above 0), else a copy sized by its pixels, else null.
    KZImageRef sanitizeSize() const;

    // A blank bitmap (8-bit RGBA, all transparent) of the size truncated to
    // whole pixels; null when it holds no pixel or exceeds the kit's caps.
    static std::shared_ptr<czplatform::image::Image> newRepWithSize(czui::UiSize size);
    static KZImageRef imageWithSizeInPixels(czui::UiSize size);

    // At least 12 bytes, "RIFF" at 0 and "WEBP" at 8.
    static bool isDataWebP(const void* bytes, size_t size);
    // WebP bytes decoded (3 samples per pixel without alpha, 4 with);
    // null when they are no WebP picture the kit can decode.
    static KZImageRef imageWithWebP(const void* bytes, size_t size);
    // Any picture format the kit reads (WebP included), decoded under the
    // kit's pixel cap (or the limits given).
    static KZImageRef imageWithWebPAuto(const void* bytes, size_t size,
                                        const czplatform::image::DecodeLimits& limits = {});
    // Picture files larger than this are refused.
    static constexpr size_t kMaxPictureFileBytes = size_t(256) << 20;
    // The bytes of a picture file, read once; nothing when it is no regular
    // file, cannot be read, or holds more than kMaxPictureFileBytes (then
    // nothing of it is read).
    static std::optional<std::string> readPictureFile(const std::string& path);
    // The file's contents as WebP; null when it cannot be read.
    static KZImageRef imageWithWebPURL(const std::string& path);
    // The file's contents in any format the kit reads.
    static KZImageRef imageWithWebPURLAuto(const std::string& path);

    KZImage(KZBitmapRef bitmap, czui::UiSize size) : mBitmap(std::move(bitmap)), mSize(size) {}

private:
    KZBitmapRef mBitmap;
    czui::UiSize mSize;
};
