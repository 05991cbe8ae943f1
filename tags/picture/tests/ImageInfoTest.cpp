/*
 * Checks the picture probe against files made by ImageMagick, gifsicle and cwebp, and against
 * damaged bytes. The suite makes its pictures once in a private folder, then derives a few more by
 * patching bytes the tools would not write that way. Tests load a picture through Probe, which
 * uses the memory variant, and the first test also compares the file variant. A failed tool
 * command is recorded by SetupShell and makes every test of the suite fail in ToolFixture's SetUp.
 */
#include "tags/picture/ImageInfo.h"
#include "tags/tests/TagsTestSupport.h"

#include <cstring>

using namespace tagtest;

namespace {

// Set by SetUpTestSuite before any test runs; Path and the teardown depend on it.
std::string gDir;

std::string Path(const std::string& name) { return gDir + "/" + name; }

class ImageInfoTest : public ToolFixture
{
protected:
    // The commands are joined with &&, so the first failing tool stops the rest. Order matters:
    // anim.gif is built from trans.gif, and the WebP files from PNGs made earlier in the chain.
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("imageinfo");
        const std::string d = gDir + "/";
        SetupShell("cd " + Q(gDir) + " && "
            "convert -size 16x16 'xc:rgba(255,0,0,0.5)' PNG32:rgba.png && "
            "convert -size 12x9 plasma:fractal PNG24:rgb.png && "
            "convert -size 40x30 plasma:fractal -quality 80 base.jpg && "
            "convert -size 41x31 plasma:fractal -interlace Plane prog.jpg && "
            "convert -size 20x10 plasma:fractal -colorspace Gray gray.jpg && "
            "convert -size 20x10 gradient:red-blue -colors 256 -transparent blue GIF:trans.gif && "
            "gifsicle --loopcount=0 trans.gif trans.gif > anim.gif && "
            "convert -size 7x5 xc:blue BMP3:bmp3.bmp && "
            "convert -size 9x4 xc:blue BMP2:bmp2.bmp && "
            "convert -size 30x20 xc:green -orient RightTop -depth 8 -compress none rot.tif && "
            "convert -size 6x3 'xc:rgba(0,0,255,0.5)' -depth 8 -compress none rgba.tif && "
            "convert -size 6x3 xc:white -depth 8 -endian MSB -compress none mm.tif && "
            "cwebp -quiet -q 80 rgb.png -o lossy.webp && "
            "cwebp -quiet -lossless rgba.png -o lossless.webp && "
            "convert -size 1x1 'xc:rgba(0,255,0,0.5)' PNG32:one.png && "
            "cwebp -quiet -q 80 -exact one.png -o one.webp");
        // A large APP1 block before the frame header is skipped by its length.
        std::string jpg = ReadFile(d + "base.jpg");
        std::string app1 = "\xFF\xE1";
        const size_t len = 60000;
        // 60000 is 0xEA60, stored high byte first as EA 60. The length includes these two bytes,
        // hence len - 2 filler bytes. The segment goes in after the two-byte start-of-image
        // marker.
        app1 += char(len >> 8);
        app1 += char(len & 0xFF);
        app1 += std::string(len - 2, 'x');
        WriteFile(d + "app1.jpg", jpg.substr(0, 2) + app1 + jpg.substr(2));
        // A tRNS chunk after IHDR marks a colour-type-2 picture transparent.
        std::string png = ReadFile(d + "rgb.png");
        // Four length bytes saying 6, the name, six data bytes and a four-byte checksum make 18.
        // The explicit count is needed because the literal contains zero bytes. The checksum is
        // left at zero, as the probe does not verify it.
        std::string trns("\0\0\0\x06tRNS\0\0\0\0\0\0\0\0\0\0", 18);
        // 33 is where the first chunk ends: 8 signature bytes, then 4 for the length, 4 for the
        // name, 13 of data and 4 of checksum.
        WriteFile(d + "trns.png", png.substr(0, 33) + trns + png.substr(33));
        // Top-down bitmap: negative height.
        std::string bmp = ReadFile(d + "bmp3.bmp");
        int32_t h = -5;
        // The height is at offset 22: 14 bytes of file header, then the info header's size and the
        // width at four bytes each. The copy uses the host's byte order, so it assumes a
        // little-endian machine.
        memcpy(&bmp[22], &h, 4);
        WriteFile(d + "topdown.bmp", bmp);
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

XBitmapInfo Probe(const std::string& name)
{
    std::string b = ReadFile(Path(name));
    return GetImageInfo(b.data(), b.size());
}

// Each row gives the expected answer for one file. rot.tif is made as 30 x 20 but expected as 20 x
// 30 because of its orientation tag, and TIFF rows have type 0 since that format has no code.
TEST_F(ImageInfoTest, PicturesMadeByRealTools)
{
    struct Case {
        const char* file;
        const char* format;
        uint32_t type;
        int w, h, bits;
        bool alpha;
    } cases[] = {
        {"rgba.png", "PNG", 2, 16, 16, 32, true},
        {"rgb.png", "PNG", 2, 12, 9, 24, false},
        {"trns.png", "PNG", 2, 12, 9, 24, true},
        {"base.jpg", "JPEG", 1, 40, 30, 24, false},
        {"app1.jpg", "JPEG", 1, 40, 30, 24, false},
        {"prog.jpg", "JPEG", 1, 41, 31, 24, false},
        {"gray.jpg", "JPEG", 1, 20, 10, 8, false},
        {"trans.gif", "GIF", 3, 20, 10, 8, true},
        {"anim.gif", "GIF", 3, 20, 10, 8, true},
        {"bmp3.bmp", "BMP", 4, 7, 5, 24, false},
        {"bmp2.bmp", "BMP", 4, 9, 4, 24, false},
        {"topdown.bmp", "BMP", 4, 7, 5, 24, false},
        {"rot.tif", "TIFF", 0, 20, 30, 24, false},
        {"rgba.tif", "TIFF", 0, 6, 3, 32, true},
        {"mm.tif", "TIFF", 0, 6, 3, 8, false},
        {"lossy.webp", "WebP", 5, 12, 9, 24, false},
        {"lossless.webp", "WebP", 5, 16, 16, 32, true},
        {"one.webp", "WebP", 5, 1, 1, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        XBitmapInfo i = Probe(c.file);
        ASSERT_NE(i.Format, nullptr);
        EXPECT_STREQ(i.Format, c.format);
        EXPECT_EQ(i.Type, c.type);
        EXPECT_EQ(i.Width, c.w);
        EXPECT_EQ(i.Height, c.h);
        EXPECT_EQ(i.BitsPerPixel, c.bits);
        EXPECT_EQ(i.HasAlpha, c.alpha);

        // The file variant reads the same header but never reports alpha.
        XStr wide(Path(c.file).c_str(), true);
        XBitmapInfo f = GetImageInfoFromFile(wide.p);
        EXPECT_STREQ(f.Format, c.format);
        EXPECT_EQ(f.Width, c.w);
        EXPECT_EQ(f.Height, c.h);
        EXPECT_FALSE(f.HasAlpha);
    }
    std::string one = ReadFile(Path("one.webp"));
    // Makes sure that one.webp really exercises the extended-header branch. Its 1 x 1 size is
    // stored there as zeros, so it also checks the added one.
    EXPECT_EQ(one.substr(12, 4), "VP8X");
}

TEST_F(ImageInfoTest, DamagedOrUnknownBytesGiveTheEmptyResult)
{
    std::string png = ReadFile(Path("rgba.png"));
    std::string jpg = ReadFile(Path("base.jpg"));
    std::string gif = ReadFile(Path("trans.gif"));
    std::string tif = ReadFile(Path("rot.tif"));
    std::string bmp = ReadFile(Path("bmp3.bmp"));
    std::string lowest = bmp;
    // The negated value, 2147483648, does not fit an int, so the probe must refuse it instead of
    // reporting a size.
    int32_t h = INT32_MIN;
    memcpy(&lowest[22], &h, 4);
    std::string zeroGif = gif;
    // Bytes 6 and 7 are the width, right after the six-byte signature.
    zeroGif[6] = zeroGif[7] = 0;
    // The cases stop at different checks. The 12-byte GIF has its size but ends inside the 13
    // bytes of signature and screen header. The RIFF case is padded to 36 bytes so that it passes
    // the 30-byte read and fails on its chunk name.
    const std::string cases[] = {
        "",
        "Hi there",
        png.substr(0, 20),           // cut inside IHDR
        jpg.substr(0, 100),          // cut before the frame header
        std::string("\xFF\xD8\xFF\xD9", 4),  // end of image before any frame
        gif.substr(0, 12),
        zeroGif,
        tif.substr(0, 6),
        std::string("II\x2A\0\x04\0\0\0", 8),  // directory offset inside the header
        std::string("RIFF\0\0\0\0WEBPVP9 ", 16) + std::string(20, '\0'),
        lowest,
    };
    for (const std::string& c : cases) {
        XBitmapInfo i = GetImageInfo(c.data(), c.size());
        // The cases have no names, so a failure prints the length to tell which one it was.
        EXPECT_EQ(i.Format, nullptr) << c.size();
        EXPECT_EQ(i.Type, 0u);
        EXPECT_EQ(i.Width, 0);
        EXPECT_EQ(i.Height, 0);
        EXPECT_EQ(i.BitsPerPixel, 0);
        EXPECT_FALSE(i.HasAlpha);
    }
    // A null pointer must win over the size passed with it, or the probe would read from address
    // zero.
    EXPECT_EQ(GetImageInfo(nullptr, 100).Format, nullptr);
    EXPECT_EQ(GetImageInfoFromFile(XStr(Path("missing.png").c_str(), true).p).Format, nullptr);

    // A PNG whose chunk list ends during the scan keeps the header's answer.
    std::string rgb = ReadFile(Path("rgb.png"));
    // 33 bytes take in the whole IHDR chunk; the 5 extra are less than the 8-byte head of the next
    // chunk. The scan for tRNS thus gets a short read, which ends it without discarding the size.
    XBitmapInfo cut = GetImageInfo(rgb.data(), 33 + 5);
    EXPECT_STREQ(cut.Format, "PNG");
    EXPECT_EQ(cut.Width, 12);
}

// Covers the name lookup with a null and a name without a code, and extensions taken from probed
// files. The TIFF row shows that type 0 does not mean an empty extension; the default XBitmapInfo,
// whose Format is null, does give one.
TEST_F(ImageInfoTest, NamesTypesAndExtensions)
{
    EXPECT_EQ(ImageTypeFromName("JPEG"), 1u);
    EXPECT_EQ(ImageTypeFromName("WebP"), 5u);
    EXPECT_EQ(ImageTypeFromName("TIFF"), 0u);
    EXPECT_EQ(ImageTypeFromName(nullptr), 0u);
    const std::pair<const char*, const char*> ext[] = {
        {"base.jpg", ".jpg"}, {"rgba.png", ".png"}, {"trans.gif", ".gif"},
        {"bmp3.bmp", ".bmp"}, {"lossy.webp", ".webp"}, {"rot.tif", ".tiff"},
    };
    for (auto& e : ext)
        EXPECT_STREQ(ImageFileExtension(Probe(e.first)).UTF8(), e.second) << e.first;
    EXPECT_TRUE(ImageFileExtension(XBitmapInfo()).IsEmpty());
    std::string jpg = ReadFile(Path("base.jpg")), png = ReadFile(Path("rgba.png"));
    EXPECT_TRUE(IsJPEGImage(jpg.data(), jpg.size()));
    EXPECT_FALSE(IsJPEGImage(png.data(), png.size()));
    EXPECT_TRUE(IsPNGImage(png.data(), png.size()));
}

}  // namespace
