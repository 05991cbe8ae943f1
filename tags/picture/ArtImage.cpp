/*
 * Scales, re-encodes and greys pictures held as encoded bytes. Each operation decodes the bytes
 * into an Image, changes that and encodes it again through EncodeTo, so bytes that cannot be
 * decoded stay as they were. A byte limit is met in two ways: ResizeArtImage lowers the JPEG
 * quality step by step, while EncodeJPEGToFitSize halves the quality range. For whole tags,
 * ResizeTagArtwork passes each picture to ResizeArtData, which edits it in place.
 */
#include "tags/picture/ArtImage.h"

#include "tags/model/NTag.h"
#include "tags/picture/ImageInfo.h"

#include <algorithm>
#include <vector>

using czplatform::image::Filter;
using czplatform::image::Image;

namespace {

bool Decode(Image& img, const void* bytes, uint64_t size, uint32_t format = kArtFormatDetect)
{
    return size != 0 && img.Decode(bytes, size_t(size), format);
}

// Encodes into a new buffer; false (out untouched) when nothing came out.
bool EncodeTo(XMem& out, const Image& img, uint32_t format)
{
    std::vector<uint8_t> encoded;
    if (!img.Encode(encoded, format) || encoded.empty())
        return false;
    out.Set(encoded.data(), encoded.size());
    return true;
}

// The JPEG of the picture at the quality, its colours made 24-bit first
// unless it is gray.
bool EncodeJPEG(XMem& out, Image& img, int quality)
{
    // JPEG stores gray or full colour but no palette. The widening changes the caller's picture,
    // so repeated calls on it during a quality search find it already converted.
    if (!img.IsGrayScale())
        img.IncreaseBpp(24);
    img.SetJpegQuality(uint32_t(quality) & 0xFF);
    return EncodeTo(out, img, kArtFormatJPEG);
}

// The new size for a scale factor: each side cut to an integer, at least 1.
uint32_t Scaled(double scale, uint32_t side)
{
    // Without the lower bound a thin picture would lose a side: 1000x3 at scale 0.1 gives 100 and
    // 0.3, and the 0.3 becomes 1.
    const double v = scale * side;
    return v < 1 ? 1 : uint32_t(v);
}

} // namespace

// widthOut and heightOut receive the size before scaling. With force a smaller picture is also
// enlarged: 200x100 with maxPixels 400 becomes 400x200.
void ResizeArtImage(int quality, XMem& bytes, uint32_t maxPixels, bool force, bool asJPEG, int* widthOut,
                    int* heightOut, uint32_t maxKB)
{
    if (bytes.size == 0) {
        if (widthOut)
            *widthOut = 0;
        if (heightOut)
            *heightOut = 0;
        return;
    }
    Image img;
    Decode(img, bytes.ptr, bytes.size);
    const uint32_t width = img.Width(), height = img.Height();
    if (widthOut)
        *widthOut = int(width);
    if (heightOut)
        *heightOut = int(height);

    // A pixel limit of 0 is no limit: scaling to it would leave one pixel.
    if (img.IsValid() && maxPixels != 0 && (force || width > maxPixels || height > maxPixels)) {
        const uint32_t longer = std::max(width, height);
        // The longer side lands on the limit and the other follows: 1600x1200 with 500 gives
        // 0.3125, so 500x375. At scale 1 nothing is encoded and the bytes keep their quality.
        const double scale = longer ? double(maxPixels) / longer : 1.0;
        if (scale != 1.0 && img.Resample(Scaled(scale, width), Scaled(scale, height), Filter::Bicubic)) {
            if (asJPEG)
                img.SetJpegQuality(uint32_t(quality));
            EncodeTo(bytes, img, asJPEG ? kArtFormatJPEG : kArtFormatBMP);
        }
    }

    // Widened before multiplying, since 4194304 KB times 1024 no longer fits 32 bits.
    const uint64_t limit = uint64_t(maxKB) * 1024;
    if (maxKB != 0 && asJPEG && bytes.size > limit) {
        // Each step re-encodes the same picture, so it is decoded once.
        Image current;
        if (Decode(current, bytes.ptr, bytes.size)) {
            if (!current.IsGrayScale())
                current.IncreaseBpp(24);
            // Up to 47 encodings from 98 down to 6, regardless of the quality argument. If none
            // fits, bytes keeps the last one that could be encoded.
            for (int q = 98; q >= 6; q -= 2) {
                current.SetJpegQuality(uint32_t(q));
                if (EncodeTo(bytes, current, kArtFormatJPEG) && bytes.size <= limit)
                    break;
            }
        }
    }
    bytes.dataLength = bytes.size;
}

void GetArtImageSize(const XMem& bytes, int* width, int* height)
{
    const XBitmapInfo info = bytes.size ? GetImageInfo(bytes.ptr, bytes.size) : XBitmapInfo();
    if (width)
        *width = info.Width;
    if (height)
        *height = info.Height;
}

void EncodeArtImage(XMem& bytes, int quality, uint32_t formatIn, uint32_t formatOut)
{
    Image img;
    if (!Decode(img, bytes.ptr, bytes.size, formatIn))
        return;
    if (!img.IsGrayScale())
        img.IncreaseBpp(24);
    img.SetJpegQuality(uint32_t(quality));
    EncodeTo(bytes, img, formatOut);
}

void ConvertArtToJPEG(XMem& bytes, uint32_t formatIn, int quality)
{
    EncodeArtImage(bytes, quality, formatIn, kArtFormatJPEG);
}

void MakeArtGrayScale(XMem& bytes, bool asJPEG)
{
    Image img;
    if (!Decode(img, bytes.ptr, bytes.size) || !img.GrayScale())
        return;
    img.SetJpegQuality(75);
    EncodeTo(bytes, img, asJPEG ? kArtFormatJPEG : kArtFormatBMP);
}

// True only when the picture was really resampled; false covers both a picture that already fits
// and a failed resample. maxPixels must not be 0, which would shrink everything to 1x1, so the
// callers here test it first.
bool ShrinkImageToFit(Image& picture, uint32_t maxPixels)
{
    const uint32_t width = picture.Width(), height = picture.Height();
    if (width <= maxPixels && height <= maxPixels)
        return false;
    const double scale = double(maxPixels) / std::max(width, height);
    if (scale >= 1.0)
        return false;
    if (!picture.Resample(Scaled(scale, width), Scaled(scale, height), Filter::BicubicSpline))
        return false;
    picture.SetXDPI(96);
    picture.SetYDPI(96);
    return true;
}

bool EncodeImageAsJPEG(XMem& out, Image& picture, int quality)
{
    // Emptied first, so a failure leaves out empty and not holding an older picture.
    out = XMem();
    return EncodeJPEG(out, picture, quality);
}

bool EncodeJPEGToFitSize(XMem& out, Image& picture, uint64_t limit)
{
    // A filled out that already fits is accepted as the result without encoding; callers must
    // empty it when its content does not belong to this picture.
    if (out.size != 0 && out.size <= limit)
        return true;
    XMem best;
    if (!EncodeJPEG(best, picture, 98))
        return false;
    if (best.size <= limit) {
        out = std::move(best);
        return true;
    }
    if (!EncodeJPEG(best, picture, 6))
        return false;
    if (best.size > limit) {  // even the lowest quality is too big: it is the best there is
        out = std::move(best);
        return true;
    }
    // Relies on size growing with quality. The first try is 52; if it fits, the next is 75, else
    // 29. At most 7 tries close the range, and best holds the highest quality found to fit, at
    // first that of 6.
    int low = 6, high = 98;  // low fits, high does not
    while (low + 1 < high) {
        const int mid = (low + high) / 2;
        XMem trial;
        if (!EncodeJPEG(trial, picture, mid))
            return false;
        if (trial.size <= limit) {
            // A result exactly at the limit cannot be improved on, so the search ends early.
            const bool exact = trial.size == limit;
            best = std::move(trial);
            if (exact)
                break;
            low = mid;
        } else {
            high = mid;
        }
    }
    out = std::move(best);
    return true;
}

bool ArtResizeToFit(const void* bytes, uint64_t length, XMem& out, uint32_t maxPixels, uint64_t maxBytes)
{
    // False tells the caller that out holds no new picture; here the original already meets the
    // only limit set.
    if (maxPixels == 0 && maxBytes != 0 && length <= maxBytes)
        return false;
    if (length > 0xFFFFFFFFu)
        return false;
    Image img;
    if (!Decode(img, bytes, length))
        return false;
    // The shrinking happens inside the condition and stays in effect when maxBytes is set: the
    // test then fails and the smaller picture goes on to the size search below.
    if (maxPixels != 0 && ShrinkImageToFit(img, maxPixels) && maxBytes == 0)
        return EncodeImageAsJPEG(out, img, 85);
    if (maxBytes != 0) {
        // Leftover bytes in out could otherwise pass as a fitting result.
        out = XMem();
        return EncodeJPEGToFitSize(out, img, maxBytes);
    }
    return false;
}

bool MakeJPEGFromBytes(XMem& out, const void* bytes, uint64_t length, int quality)
{
    Image img;
    if (length == 0 || !Decode(img, bytes, length))
        return false;
    return EncodeImageAsJPEG(out, img, quality);
}

bool ResizeArtData(XMem& bytes, uint32_t maxPixels, uint32_t maxKB)
{
    const XBitmapInfo info = GetImageInfo(bytes.ptr, bytes.size);
    // Formats other than JPEG and PNG count as changed from the start, so they are turned into
    // JPEG even when they are within both limits.
    bool changed = info.Type != ImageTypeFromName("JPEG") && info.Type != ImageTypeFromName("PNG");
    Image img;
    if (!Decode(img, bytes.ptr, bytes.size))
        return false;
    if (maxPixels != 0 && ShrinkImageToFit(img, maxPixels))
        changed = true;
    if (maxKB != 0) {
        XMem out;
        // An untouched JPEG or PNG is offered as its own candidate: if it fits the limit it is
        // kept byte for byte, without another lossy encoding.
        if (!changed)
            out.Assign(bytes);
        if (EncodeJPEGToFitSize(out, img, uint64_t(maxKB) * 1024)) {
            bytes = std::move(out);
            changed = true;
        }
    } else if (changed) {
        XMem out;
        if (EncodeImageAsJPEG(out, img, 85))
            bytes = std::move(out);
    }
    return changed;
}

void ResizeTagArtwork(NTag& tag, uint32_t maxPixels, uint32_t maxKB)
{
    // With both limits 0, ResizeArtData would still convert pictures that are neither JPEG nor
    // PNG.
    if (maxPixels == 0 && maxKB == 0)
        return;
    XStr description, subDescription;
    // Artwork is counted from 1 and ends at the first null. The result of ResizeArtData is not
    // needed: a picture that cannot be decoded keeps its bytes and the loop goes on.
    for (int index = 1;; ++index) {
        STInternalTag* picture = tag.GetArtwork(index, description, subDescription);
        if (!picture)
            break;
        ResizeArtData(picture->Data, maxPixels, maxKB);
    }
}
