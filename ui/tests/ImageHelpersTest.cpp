// The image helpers: pixel and point sizes, the repair of unusable point
// sizes, new and rescaled bitmaps, BMP, PNG and JPEG bytes as ImageMagick's
// identify reads them, dimmed copies, and WebP pictures made by cwebp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sys/wait.h>

#include "base/tests/TestSupport.h"
#include "ui/image/KZImage.h"

namespace {

using czplatform::image::Image;

// Error output is dropped, so a tool's warnings cannot mix with the text that is compared.
std::string Shell(const std::string& command) {
    return cztest::Output(command + " 2>/dev/null");
}

// A picture of the size, every pixel (r, g, b, a); 3 channels when a is 255.
KZBitmapRef Bitmap(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    auto image = std::make_shared<Image>();
    const uint32_t channels = a == 255 ? 3 : 4;
    // Widened before multiplying, so that the product is not worked out in 32 bits.
    std::vector<uint8_t> px(size_t(w) * h * channels);
    const uint8_t pixel[4] = {r, g, b, a};
    // Repeats the pixel byte by byte. With 3 channels the index runs 0, 1, 2 and the alpha entry
    // is not read.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = pixel[i % channels];
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_TRUE(image->Create(w, h, channels, px));
    return image;
}

class ImageHelpers : public ::testing::Test {
protected:
    // Each call overwrites the same scratch file. Its name gives no picture format, so identify
    // has to recognise the bytes themselves. The format is put between single quotes and must not
    // contain one.
    std::string Identify(const KZBytes& bytes, const std::string& format) {
        const std::string path = dir / "identify.in";
        cztest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return Shell("identify -format '" + format + "' '" + path + "'");
    }
    cztest::ScratchDir dir;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST_F(ImageHelpers, SizesAndTheirRepair) {
    // A point size is usable when both sides are finite and positive; the same image object then
    // comes back, even if its pixel size differs, as with 72 x 72 points over 1200 x 1200 pixels.
    // Otherwise the pixel size takes its place, and with no bitmap to take it from the result is
    // null.
    const struct {
        const char* what;
        czui::UiSize points;
        uint32_t w, h;  // 0: no bitmap
        bool itself;
        czui::UiSize repaired;  // 0 x 0: null
    } cases[] = {
        {"usable", {72, 72}, 1200, 1200, true, {72, 72}},
        {"zero", {0, 0}, 500, 400, false, {500, 400}},
        {"infinite", {kInf, 10}, 500, 400, false, {500, 400}},
        {"not a number", {10, kNaN}, 500, 400, false, {500, 400}},
        {"negative", {-3, 10}, 20, 30, false, {20, 30}},
        {"no bitmap, unusable", {0, 0}, 0, 0, false, {0, 0}},
        {"no bitmap, usable", {16, 9}, 0, 0, true, {16, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A width of 0 in the table makes an image with a null bitmap, whose pixel size is then
        // expected to be 0 x 0.
        const auto image = std::make_shared<KZImage>(c.w ? Bitmap(c.w, c.h, 9, 9, 9) : nullptr, c.points);
        EXPECT_EQ(image->sizeInPixels(), (czui::UiSize{double(c.w), double(c.h)}));
        const KZImageRef repaired = image->sanitizeSize();
        if (c.repaired.w == 0) {
            EXPECT_EQ(repaired, nullptr);
            continue;
        }
        ASSERT_NE(repaired, nullptr);
        // Compares the pointers: a usable image must not be copied.
        EXPECT_EQ(repaired.get() == image.get(), c.itself);
        EXPECT_EQ(repaired->size(), c.repaired);
        // Left out for images returned as they are, since their point and pixel sizes may differ.
        if (!c.itself)
            EXPECT_EQ(repaired->sizeInPixels(), c.repaired);
    }
}

TEST_F(ImageHelpers, NewBitmapsAndRescaling) {
    // Fractions of a pixel are cut off, so 10.7 x 5.2 gives 10 x 5.
    const auto blank = KZImage::newRepWithSize({10.7, 5.2});
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->Width(), 10u);
    EXPECT_EQ(blank->Height(), 5u);
    EXPECT_EQ(blank->Channels(), 4u);
    // All 200 bytes are zero, so a new bitmap starts out fully transparent.
    EXPECT_EQ(std::count(blank->Pixels().begin(), blank->Pixels().end(), 0), 10 * 5 * 4);
    // 0.5 leaves no whole pixel, and NaN is no size. 70000 x 10 is refused although it is just
    // 700,000 pixels, so one side alone can be too long; 20000 x 20000 would be 400 million
    // pixels.
    for (const czui::UiSize bad : {czui::UiSize{0.5, 10}, czui::UiSize{10, kNaN}, czui::UiSize{70000, 10},
                                   czui::UiSize{20000, 20000}})
        EXPECT_EQ(KZImage::newRepWithSize(bad), nullptr) << bad.w << " x " << bad.h;
    const KZImageRef made = KZImage::imageWithSizeInPixels({3, 2});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->size(), (czui::UiSize{3, 2}));

    // The whole picture scaled into the new size, alpha kept.
    const KZImageRef red = KZImage::withBitmap(Bitmap(64, 32, 200, 0, 0, 128));
    // The picture has one colour throughout, so scaling must not change it and looking at the
    // first pixel is enough.
    const KZImageRef small = red->resizeImageTo({16, 8});
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->sizeInPixels(), (czui::UiSize{16, 8}));
    EXPECT_TRUE(small->hasAlpha());
    // Points into the bitmap that small holds, so small has to outlive it.
    const uint8_t* px = small->bitmap()->Pixels().data();
    // The red value is still 200 beside an alpha of 128; multiplied by the alpha it would be about
    // 100.
    EXPECT_EQ(px[0], 200);
    EXPECT_EQ(px[3], 128);
    EXPECT_EQ(red->resizeImageTo({0, 8}), nullptr);
}

TEST_F(ImageHelpers, EncodedBytesAsIdentifyReadsThem) {
    // The point size is half the pixel size on purpose: an export that went by points would be
    // reported as 250x200.
    const KZImageRef opaque = KZImage::withBitmap(Bitmap(500, 400, 0, 128, 255), {250, 200});
    const KZImageRef clear = KZImage::withBitmap(Bitmap(40, 30, 255, 0, 0, 100));
    // The exports run while the table is built. The expected texts also fix the default JPEG
    // quality, 80, and that a quality of 0.35 reaches the encoder as 35.
    const struct {
        const char* what;
        std::optional<KZBytes> bytes;
        const char* identify;
    } cases[] = {
        // The bitmap as it is, at its own pixel size, never redrawn.
        {"BMP", opaque->exportBMP(), "BMP3 500x400"},
        {"PNG", opaque->exportPNG(), "PNG 500x400 srgb"},
        {"PNG with alpha", clear->exportPNG(), "PNG 40x30 srgba"},
        {"JPEG at 0.8", opaque->exportJPEG(), "JPEG 500x400 srgb 80"},
        {"JPEG at 0.35", opaque->exportJPEGWithQuality(0.35), "JPEG 500x400 srgb 35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.bytes.has_value());
        // The format grows with the kind of picture: the channels are left out for BMP, and the
        // quality is asked for JPEG. The rfind call with position 0 tests for a prefix, so it
        // matches both JPEG rows.
        std::string format = "%m %wx%h";
        if (std::string(c.what) != "BMP")
            format += " %[channels]";
        if (std::string(c.what).rfind("JPEG", 0) == 0)
            format += " %Q";
        EXPECT_EQ(Identify(*c.bytes, format), c.identify);
    }
    // There is no GIF export; the caller gets an empty optional instead of bytes.
    EXPECT_EQ(opaque->exportType(czplatform::image::FormatGIF, {}), std::nullopt);
    // A picture without a bitmap is drawn into one of its point size.
    const auto empty = std::make_shared<KZImage>(nullptr, czui::UiSize{12, 7});
    ASSERT_TRUE(empty->exportPNG().has_value());
    EXPECT_EQ(Identify(*empty->exportPNG(), "%m %wx%h"), "PNG 12x7");
    // With no bitmap and a zero width there is nothing to draw into, so the export fails.
    EXPECT_EQ(std::make_shared<KZImage>(nullptr, czui::UiSize{0, 7})->exportJPEG(), std::nullopt);
}

TEST_F(ImageHelpers, DimmedCopyKeepsSizeAndScalesAlpha) {
    // Three channels go in, so the dimmed copy has to gain an alpha channel.
    const KZImageRef image = KZImage::withBitmap(Bitmap(8, 6, 10, 20, 30), {4, 3});
    const KZImageRef dim = image->makeDimmed(0.5);
    ASSERT_NE(dim, nullptr);
    EXPECT_EQ(dim->size(), (czui::UiSize{4, 3}));
    EXPECT_EQ(dim->sizeInPixels(), (czui::UiSize{8, 6}));
    EXPECT_TRUE(dim->hasAlpha());
    const std::vector<uint8_t>& px = dim->bitmap()->Pixels();
    // Colours stay as they were and the alpha is scaled: 255 * 0.5 = 127.5, rounded to 128.
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 128}));
    // A factor that is not a number counts as 0 and gives a fully transparent copy. Byte 3 is the
    // alpha of the first pixel.
    EXPECT_EQ(image->makeDimmed(kNaN)->bitmap()->Pixels()[3], 0);
}

TEST_F(ImageHelpers, WebPFromCwebp) {
    // The length is given apart from the bytes because they contain zeros, at which a string
    // length would stop after 4. A WebP header needs RIFF, four size bytes and WEBP, so 11 bytes
    // are too few whatever they hold.
    const struct {
        const char* bytes;
        size_t size;
        bool webp;
    } headers[] = {
        {"RIFF\0\0\0\0WEB", 11, false},
        {"RIFF\0\0\0\0WAVE", 12, false},
        {"RIFF\0\0\0\0WEBP", 12, true},
        {"RIFX\0\0\0\0WEBP", 12, false},
    };
    for (const auto& h : headers)
        EXPECT_EQ(KZImage::isDataWebP(h.bytes, h.size), h.webp) << h.size;

    const std::string opaquePng = dir / "opaque.png", alphaPng = dir / "alpha.png";
    const std::string opaque = dir / "opaque.webp", alpha = dir / "alpha.webp";
    // Needs ImageMagick's convert and cwebp on the path. The four commands are joined by &&, so
    // the status is 0 when all of them worked; the test stops otherwise, as the rest reads their
    // files.
    ASSERT_EQ(std::system(("convert -size 33x21 xc:orange '" + opaquePng + "' && convert -size 20x10 xc:'rgba(0,0,255,0.5)' '" +
                           alphaPng + "' && cwebp -quiet '" + opaquePng + "' -o '" + opaque + "' && cwebp -quiet -lossless '" +
                           alphaPng + "' -o '" + alpha + "'")
                              .c_str()),
              0);
    // The opaque picture decodes to 3 channels, the half transparent one to 4.
    const struct {
        std::string file;
        uint32_t w, h, channels;
    } pictures[] = {{opaque, 33, 21, 3}, {alpha, 20, 10, 4}};
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.file);
        const std::string bytes = cztest::ReadFile(p.file);
        const KZImageRef image = KZImage::imageWithWebP(bytes.data(), bytes.size());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->bitmap()->Channels(), p.channels);
        EXPECT_EQ(image->size(), (czui::UiSize{double(p.w), double(p.h)}));
        const KZImageRef fromFile = KZImage::imageWithWebPURL(p.file);
        ASSERT_NE(fromFile, nullptr);
        // Reading from memory and from the file must decode to the same pixels.
        EXPECT_EQ(fromFile->bitmap()->Pixels(), image->bitmap()->Pixels());
        ASSERT_NE(KZImage::imageWithWebPURLAuto(p.file), nullptr);
    }
    // The automatic readers take other formats too; the WebP reader does not.
    const std::string png = cztest::ReadFile(opaquePng);
    EXPECT_EQ(KZImage::imageWithWebP(png.data(), png.size()), nullptr);
    ASSERT_NE(KZImage::imageWithWebPAuto(png.data(), png.size()), nullptr);
    EXPECT_EQ(KZImage::imageWithWebPURL(opaquePng), nullptr);
    EXPECT_NE(KZImage::imageWithWebPURLAuto(opaquePng), nullptr);
    // A file that does not exist gives null, as an unsuitable format does.
    EXPECT_EQ(KZImage::imageWithWebPURL(dir / "missing.webp"), nullptr);
    // A picture above the pixel cap is not decoded.
    czplatform::image::DecodeLimits tight;
    // The PNG has 33 * 21 = 693 pixels, well over this cap; the same bytes were decoded above with
    // the default limits.
    tight.maxPixels = 100;
    EXPECT_EQ(KZImage::imageWithWebPAuto(png.data(), png.size(), tight), nullptr);
}
