/*
 * Exercises the picture kit through its Image class: decoding, size and memory limits, resampling,
 * colour conversion and encoding. Suite set-up lets command-line tools write variants of one 16 x
 * 12 pattern of four coloured quadrants into a folder shared between test processes. Most tests
 * load these files by name and compare pixels at the quadrant centres with the known colours;
 * others patch header bytes or build pixels by hand. What the kit encodes is judged twice, by
 * ImageMagick's identify and by decoding it again. If set-up fails, the reason is kept and fails
 * each test before its body runs.
 */
#include "platform/image/Image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace czplatform::image;

namespace {

std::string gDir;   // the shared pictures
std::string gWork;  // this process's own files
// Stays empty when the pictures are ready; otherwise holds the reason that SetUp reports.
std::string gSetupError;

// Runs a command line and returns what it printed. The exit code goes to status, or -1 when the
// shell could not be started or did not exit normally.
std::string RunShell(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to the end before pclose: a child that still had output to write could otherwise be
    // cut off by a closed pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives a wait status, not an exit code, so it has to be unpacked with the macros.
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Reads a shared picture whole. A missing file yields an empty string rather than an error, and
// shows up later as a failed decode or search.
std::string Read(const std::string& name)
{
    std::ifstream in(gDir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, destroyed at the end of the statement. The file is therefore flushed
// and closed before another program is started on it.
void Write(const std::string& name, const void* bytes, size_t n)
{
    std::ofstream(gWork + "/" + name, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(bytes), std::streamsize(n));
}

// What ImageMagick's identify says of bytes we produced.
std::string Identify(const std::vector<uint8_t>& bytes, const std::string& format)
{
    // Each call overwrites the same file. That works because gWork belongs to this process alone
    // and its tests run one after another.
    Write("identify.in", bytes.data(), bytes.size());
    int status = 0;
    std::string out = RunShell("identify -format '" + format + "' '" + gWork + "/identify.in'", &status);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Quadrants of 8 x 6 pixels: red, green / blue, white.
const char* kQuad = "\\( -size 8x6 xc:red -size 8x6 xc:lime +append \\) "
                    "\\( -size 8x6 xc:blue -size 8x6 xc:white +append \\) -append";

class ImageKit : public ::testing::Test
{
protected:
    // Runs once per process, before the first test. Failures are stored in gSetupError instead of
    // being asserted here, so that every test reports them.
    static void SetUpTestSuite()
    {
        // One ImageMagick run writes every variant (each start costs time).
        const char* cmds[] = {
            "convert -respect-parentheses %Q -quality 95 -write PNG24:quad.png -write quad.jpg -write GIF:quad.gif "
            "-write BMP2:core.bmp "
            "\\( +clone -type TrueColor -write BMP3:quad24.bmp +delete \\) "
            "\\( +clone -interlace Plane -write prog.jpg +delete \\) "
            "\\( +clone -colorspace CMYK -write cmyk.jpg +delete \\) "
            "\\( +clone -depth 16 -write PNG48:deep.png +delete \\) "
            "\\( +clone -interlace PNG -write PNG8:palette.png +delete \\) "
            "\\( +clone -interlace GIF -write GIF:inter.gif +delete \\) "
            "\\( +clone -transparent lime -write GIF:trans.gif +delete \\) "
            "\\( +clone -type Palette -compress RLE -write BMP3:rle8.bmp +delete \\) "
            "\\( +clone -type TrueColor -define bmp:subtype=RGB565 -write BMP:rgb565.bmp +delete \\) "
            "\\( -size 8x12 xc:red -size 8x12 xc:none +append -write PNG32:alpha.png +delete \\) "
            "\\( -size 8x12 xc:red -size 8x12 'xc:rgba(0,0,255,0.5)' +append -write BMP:rgba32.bmp +delete \\) "
            "\\( -size 1000x1000 gradient:red-blue -write big.jpg -interlace Plane -write bigprog.jpg +delete \\) "
            "-colorspace Gray -write gray.jpg -write PNG8:graypal.png -depth 8 PNG:gray.png",
            "gifsicle --loopcount=0 quad.gif trans.gif > anim.gif",
            "cwebp -quiet -q 95 quad.png -o lossy.webp",
            "cwebp -quiet -lossless alpha.png -o lossless.webp",
            "img2webp -loop 0 -lossless quad.png -d 100 alpha.png -o anim.webp",
        };
        std::string script;
        for (const char* c : cmds) {
            // Works on a copy, because the marker for the quadrant pattern is replaced in place;
            // commands without the marker pass unchanged.
            std::string cmd = c;
            const size_t at = cmd.find("%Q");
            if (at != std::string::npos)
                cmd.replace(at, 2, kQuad);
            script += cmd + " && ";
        }
        // The marker file comes last in a chain joined by &&, so it exists only if every command
        // succeeded. A run broken off halfway leaves no marker, and the next process makes the
        // pictures again.
        script += "touch .done";
        // ctest runs every test in a process of its own: the pictures are made
        // once per build (under a lock, in a folder named after the commands)
        // and shared by the processes, which only read them.
        gDir = std::string(CZ_BINARY_DIR) + "/fixtures/imagekit-" + std::to_string(std::hash<std::string>()(script));
        std::filesystem::create_directories(gDir);
        // The kernel drops the lock when the descriptor is closed, even if the process dies.
        // O_CLOEXEC matters: a child started by RunShell would otherwise inherit the descriptor
        // and could keep the lock held after this process closes it.
        const int lock = open((gDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            gSetupError = "cannot lock the fixture folder";
            return;
        }
        // Tested only while holding the lock. A process that waited for another one finds the
        // marker here and skips the work.
        if (!std::filesystem::exists(gDir + "/.done")) {
            int status = 0;
            std::string out = RunShell("cd '" + gDir + "' && " + script, &status);
            if (status != 0)
                gSetupError = out;
        }
        close(lock);
        // The process id keeps the identify.in files of tests running in parallel apart.
        gWork = gDir + "/work." + std::to_string(getpid());
        std::filesystem::create_directories(gWork);
    }
    static void TearDownTestSuite()
    {
        // The error code overload reports a failed removal without throwing. Only the work folder
        // goes; the shared pictures stay for later processes.
        std::error_code ec;
        std::filesystem::remove_all(gWork, ec);
    }
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on pictures that
    // were not made.
    void SetUp() override { ASSERT_TRUE(gSetupError.empty()) << gSetupError; }

    // A failed decode is recorded but the Image is still returned. Callers that read pixels should
    // first make sure it is valid, as PixelAt does not check.
    static Image Load(const std::string& name, const DecodeLimits& limits = DecodeLimits())
    {
        const std::string bytes = Read(name);
        Image img;
        EXPECT_TRUE(img.Decode(bytes.data(), bytes.size(), FormatUnknown, limits)) << name << ": " << img.Error();
        return img;
    }
};

// Plain ints, so that Near can subtract two channels and get a negative difference.
struct Rgba
{
    int r, g, b, a;
};

// Brings any channel count to RGBA: gray is repeated three times and a missing alpha reads as 255.
// The position must lie inside the picture. In a 16 pixel wide RGB picture, 3,2 starts at byte (2
// x 16 + 3) x 3 = 105.
Rgba PixelAt(const Image& img, uint32_t x, uint32_t y)
{
    const uint8_t* p = &img.Pixels()[(size_t(y) * img.Width() + x) * img.Channels()];
    switch (img.Channels()) {
    case 1: return {p[0], p[0], p[0], 255};
    case 3: return {p[0], p[1], p[2], 255};
    default: return {p[0], p[1], p[2], p[3]};
    }
}

::testing::AssertionResult Near(const Rgba& got, const Rgba& want, int tolerance)
{
    // The tolerance is inclusive and applies to each channel by itself: with 40, a wanted 255
    // accepts 215 but not 214.
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << "," << got.a
                                         << ") want (" << want.r << "," << want.g << "," << want.b << ","
                                         << want.a << ")";
}

// The centres of the four quadrants.
void ExpectQuadrants(const Image& img, bool gray, int tolerance, const std::string& what)
{
    // For 16 x 12 the samples are at x 4 and 12, y 3 and 9. They lie well away from the quadrant
    // borders, where lossy coding and resampling mix colours.
    const uint32_t w = img.Width(), h = img.Height();
    const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
    // ImageMagick makes gray with the Rec. 709 weights.
    auto g = [](const Rgba& c) {
        // Red becomes 54, green 182 and blue 18. White stays 255, which is why the bottom right
        // check needs no gray variant.
        const int l = int(0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b + 0.5);
        return Rgba{l, l, l, 255};
    };
    EXPECT_TRUE(Near(PixelAt(img, w / 4, h / 4), gray ? g(red) : red, tolerance)) << what << " top left";
    EXPECT_TRUE(Near(PixelAt(img, 3 * w / 4, h / 4), gray ? g(green) : green, tolerance)) << what << " top right";
    EXPECT_TRUE(Near(PixelAt(img, w / 4, 3 * h / 4), gray ? g(blue) : blue, tolerance)) << what << " bottom left";
    EXPECT_TRUE(Near(PixelAt(img, 3 * w / 4, 3 * h / 4), white, tolerance)) << what << " bottom right";
}

// The four corners differ, so a picture that is flipped, mirrored or has red and blue swapped
// fails at one of them. The format is also checked twice, from the bytes alone and from the
// decoded Image.
TEST_F(ImageKit, DecodesEveryFormatWithItsOrientationAndColours)
{
    struct Case
    {
        const char* file;
        uint32_t format, channels;
        // Says which colours to expect, not how many channels: graypal.png shows gray but has
        // three channels, since DecodePng expands palettes to RGB.
        bool gray;
        // Zero where the file holds the colours exactly; larger for lossy coding and for the
        // reduced bits of RGB565.
        int tolerance;
    } cases[] = {
        {"quad.png", FormatPNG, 3, false, 0},
        {"deep.png", FormatPNG, 3, false, 1},
        {"palette.png", FormatPNG, 3, false, 0},
        {"gray.png", FormatPNG, 1, true, 2},
        {"graypal.png", FormatPNG, 3, true, 2},
        {"quad.jpg", FormatJPEG, 3, false, 40},
        {"prog.jpg", FormatJPEG, 3, false, 40},
        {"gray.jpg", FormatJPEG, 1, true, 12},
        {"cmyk.jpg", FormatJPEG, 3, false, 40},
        {"quad.gif", FormatGIF, 3, false, 0},
        {"inter.gif", FormatGIF, 3, false, 0},
        {"quad24.bmp", FormatBMP, 3, false, 0},
        {"rle8.bmp", FormatBMP, 3, false, 0},
        {"core.bmp", FormatBMP, 3, false, 0},
        {"rgb565.bmp", FormatBMP, 3, false, 8},
        {"lossy.webp", FormatWebP, 3, false, 40},
    };
    for (const Case& c : cases) {
        const std::string bytes = Read(c.file);
        EXPECT_EQ(DetectFormat(bytes.data(), bytes.size()), c.format) << c.file;
        Image img = Load(c.file);
        // Fatal, because the pixel checks below would index an empty buffer.
        ASSERT_TRUE(img.IsValid()) << c.file;
        EXPECT_EQ(img.Width(), 16u) << c.file;
        EXPECT_EQ(img.Height(), 12u) << c.file;
        EXPECT_EQ(img.Channels(), c.channels) << c.file;
        EXPECT_EQ(img.SourceFormat(), c.format) << c.file;
        ExpectQuadrants(img, c.gray, c.tolerance, c.file);
    }
}

// ImageMagick writes no 4-bit run-length bitmaps: 4 x 2 pixels, palette red
// and blue; the bottom row runs 0,1,0,1, the top row is three literal 1s and
// a pixel the data never sets (index 0).
TEST_F(ImageKit, DecodesRunLengthFourBitBitmap)
{
    // In the run data, 4,0x01 makes four pixels from alternating nibbles 0 and 1, and 0,0 ends the
    // row. Then 0,3 announces three literal pixels, the nibbles 1,1,1 of 0x11 0x10, whose last
    // nibble is padding; 0,1 ends the bitmap. The sizes add up to the 0x4A of the header: 14 + 40
    // + 8 + 12 = 74.
    const uint8_t bmp[] = {
        'B', 'M', 0x4A, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0, 0, 0,                      // file header
        40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 4, 0, 2, 0, 0, 0, 12, 0, 0, 0,  // info header
        0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,               //
        0, 0, 255, 0, 255, 0, 0, 0,                                              // palette (BGRx)
        4, 0x01, 0, 0, 0, 3, 0x11, 0x10, 0, 0, 0, 1};                            // runs
    Image img;
    ASSERT_TRUE(img.Decode(bmp, sizeof bmp)) << img.Error();
    ASSERT_EQ(img.Width(), 4u);
    ASSERT_EQ(img.Height(), 2u);
    const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    // Listed from the top, while the bitmap stores its bottom row first.
    const Rgba want[2][4] = {{blue, blue, blue, red}, {red, blue, red, blue}};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_TRUE(Near(PixelAt(img, x, y), want[y][x], 0)) << x << "," << y;
    // The header holds 0x0B13 = 2835 pixels per metre, and 2835 x 0.0254 is 72.009.
    EXPECT_EQ(img.XDPI(), 72u);
}

TEST_F(ImageKit, KeepsTransparencyAndDrawsTheFirstFrameOfAnimations)
{
    // alpha.png: left half opaque, right half transparent.
    for (const char* f : {"alpha.png", "lossless.webp"}) {
        Image img = Load(f);
        ASSERT_EQ(img.Channels(), 4u) << f;
        EXPECT_TRUE(Near(PixelAt(img, 4, 3), {255, 0, 0, 255}, 0)) << f;
        // Only alpha is compared in the transparent half, as an encoder may store any colour
        // beneath it.
        EXPECT_EQ(PixelAt(img, 12, 3).a, 0) << f;
        EXPECT_EQ(PixelAt(img, 12, 9).a, 0) << f;
    }
    Image trans = Load("trans.gif");
    ASSERT_EQ(trans.Channels(), 4u);
    // Lime was made transparent, so just the top right quadrant is clear and the blue one at the
    // bottom left stays opaque.
    EXPECT_EQ(PixelAt(trans, 12, 3).a, 0);
    EXPECT_TRUE(Near(PixelAt(trans, 4, 9), {0, 0, 255, 255}, 0));
    // 32-bit bitmap with alpha 255 left, 128 right.
    Image bmp = Load("rgba32.bmp");
    ASSERT_EQ(bmp.Channels(), 4u);
    EXPECT_TRUE(Near(PixelAt(bmp, 4, 3), {255, 0, 0, 255}, 0));
    // Half of 255 is 127.5, which may be written as 127 or 128.
    EXPECT_NEAR(PixelAt(bmp, 12, 9).a, 128, 1);

    Image gif = Load("anim.gif");
    EXPECT_EQ(gif.Width(), 16u);
    ExpectQuadrants(gif, false, 0, "anim.gif");
    Image webp = Load("anim.webp");
    EXPECT_EQ(webp.Width(), 16u);
    // The second frame, made from alpha.png, is red at the bottom left where the first is blue, so
    // showing that frame instead fails here.
    ExpectQuadrants(webp, false, 0, "anim.webp");
}

TEST_F(ImageKit, RefusesDamagedAndUnknownBytes)
{
    // The damaged samples are cut from good files, so each gets past format detection to a
    // different depth before the data runs out.
    const std::string jpg = Read("quad.jpg"), png = Read("quad.png"), gif = Read("quad.gif"),
                      bmp = Read("quad24.bmp"), webp = Read("lossy.webp");
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "hello, not a picture"},
        {"JPEG header only", jpg.substr(0, 20)},
        {"PNG cut in its data", png.substr(0, png.find("IDAT") + 12)},
        {"GIF cut in its header", gif.substr(0, 12)},
        {"BMP without its rows", bmp.substr(0, 60)},
        {"WebP cut short", webp.substr(0, 40)},
        {"PNG signature alone", png.substr(0, 8)},
    };
    // Whatever went wrong, a refused decode must leave the same state: invalid, without pixels and
    // with an error text.
    for (const Case& c : cases) {
        Image img;
        EXPECT_FALSE(img.Decode(c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_FALSE(img.IsValid()) << c.what;
        EXPECT_FALSE(img.Error().empty()) << c.what;
        EXPECT_TRUE(img.Pixels().empty()) << c.what;
    }
    // A picture that decoded before is dropped by a failed decode.
    Image img = Load("quad.png");
    EXPECT_FALSE(img.Decode("xx", 2));
    EXPECT_FALSE(img.IsValid());
    // A format named by the caller is held to.
    EXPECT_FALSE(img.Decode(png.data(), png.size(), FormatJPEG));
}

// The pixel cap is checked from the header of every format before decoding.
TEST_F(ImageKit, PixelCapRefusesPicturesBeforeDecoding)
{
    DecodeLimits small;
    // One less than the 192 pixels of the pictures. The loop then raises the cap to exactly 192,
    // which must pass, so the limit is inclusive, and lowers it again for the next file.
    small.maxPixels = 16 * 12 - 1;
    for (const char* f : {"quad.png", "quad.jpg", "prog.jpg", "quad.gif", "quad24.bmp", "lossy.webp", "anim.webp"}) {
        const std::string bytes = Read(f);
        Image img;
        EXPECT_FALSE(img.Decode(bytes.data(), bytes.size(), FormatUnknown, small)) << f;
        EXPECT_NE(img.Error().find("larger than allowed"), std::string::npos) << f << ": " << img.Error();
        small.maxPixels = 16 * 12;
        EXPECT_TRUE(img.Decode(bytes.data(), bytes.size(), FormatUnknown, small)) << f << ": " << img.Error();
        small.maxPixels = 16 * 12 - 1;
    }

    // Headers that claim an enormous picture under the default cap of 100
    // megapixels: 60000 x 60000 in the JPEG frame header, the PNG header,
    // the GIF screen and the bitmap header.
    std::string jpg = Read("quad.jpg");
    // After the two marker bytes come two of length and one of precision, then height at +5 and
    // width at +7, high byte first: 0xEA60 is 60000.
    const size_t sof = jpg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpg[sof + 5] = jpg[sof + 7] = char(0xEA);
    jpg[sof + 6] = jpg[sof + 8] = char(0x60);

    std::string gif = Read("quad.gif");
    // The GIF screen size follows the six signature bytes, width then height, low byte first.
    gif[6] = gif[8] = char(0x60);
    gif[7] = gif[9] = char(0xEA);

    std::string bmp = Read("quad24.bmp");
    const uint32_t huge = 60000;
    // Width is at offset 18 and height at 22, four bytes each. BMP stores them low byte first,
    // which memcpy matches on a little-endian machine.
    memcpy(&bmp[18], &huge, 4);
    memcpy(&bmp[22], &huge, 4);

    // IHDR with a correct CRC (bitwise CRC-32 of type and data).
    std::string png = Read("quad.png");
    // Eight signature bytes, a length and the chunk type come before the width at 16 and the
    // height at 20, both high byte first.
    png[16] = png[20] = 0;
    png[17] = png[21] = 0;
    png[18] = png[22] = char(0xEA);
    png[19] = png[23] = char(0x60);
    uint32_t crc = 0xFFFFFFFF;
    // The checksum covers the 4 type bytes and 13 data bytes, offsets 12 to 28, and is stored at
    // 29. With a stale one libpng would stop at the damaged chunk and the size would never be
    // judged.
    for (size_t i = 12; i < 12 + 17; ++i) {
        crc ^= uint8_t(png[i]);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    crc = ~crc;
    for (int k = 0; k < 4; ++k)
        png[29 + k] = char(crc >> (24 - 8 * k));

    for (const std::string* bytes : {&jpg, &gif, &bmp, &png}) {
        Image img;
        EXPECT_FALSE(img.Decode(bytes->data(), bytes->size()));
        // Looking for the size in the message shows that the size check refused the picture, not
        // some later decoding error.
        EXPECT_NE(img.Error().find("60000 x 60000"), std::string::npos) << img.Error();
    }
    // A side beyond 65535 is refused however few pixels it makes.
    const uint32_t wide = 70000, one = 1;
    // Reuses the patched bitmap; both sides are overwritten. This makes only 70000 pixels, far
    // below the pixel cap.
    memcpy(&bmp[18], &wide, 4);
    memcpy(&bmp[22], &one, 4);
    Image img;
    EXPECT_FALSE(img.Decode(bmp.data(), bmp.size()));
    EXPECT_NE(img.Error().find("70000 x 1"), std::string::npos) << img.Error();
}

// A progressive JPEG needs coefficient buffers of the whole picture inside
// libjpeg; its memory limit is the caller's.
TEST_F(ImageKit, LibraryMemoryLimitBoundsProgressiveJpeg)
{
    DecodeLimits tight;
    // Coefficients take two bytes each. For 1000 x 1000 pixels brightness alone needs about
    // 2,000,000 bytes, and the colour channels push the total past the 2,097,152 allowed. The
    // baseline file is decoded a few rows at a time and fits.
    tight.maxLibraryMemory = 2u << 20;
    const std::string prog = Read("bigprog.jpg"), base = Read("big.jpg");
    Image img;
    EXPECT_FALSE(img.Decode(prog.data(), prog.size(), FormatUnknown, tight));
    EXPECT_TRUE(img.Decode(base.data(), base.size(), FormatUnknown, tight)) << img.Error();
    // The same file passes under the default limits, so the refusal above came from the memory
    // limit and not from the file.
    EXPECT_TRUE(img.Decode(prog.data(), prog.size())) << img.Error();
    EXPECT_EQ(img.Width(), 1000u);
}

// Scans repeated without end would each pass over the whole picture.
TEST_F(ImageKit, RefusesJpegWithAbsurdNumberOfScans)
{
    const std::string prog = Read("prog.jpg");
    // The first scan: from its SOS marker to the next marker.
    const size_t sos = prog.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    size_t end = sos + 2;
    // Inside scan data 0xFF 0x00 is an escaped data byte and 0xFFD0 to 0xFFD7 are restart markers;
    // neither ends the scan. Any other byte after 0xFF does.
    while (end + 1 < prog.size() && !(uint8_t(prog[end]) == 0xFF && uint8_t(prog[end + 1]) != 0 &&
                                      !(uint8_t(prog[end + 1]) >= 0xD0 && uint8_t(prog[end + 1]) <= 0xD7)))
        ++end;
    const std::string scan = prog.substr(sos, end - sos);
    // Puts the copies right behind the original first scan and keeps the rest of the file, so n
    // copies mean n + 1 passes of that scan.
    auto withCopies = [&](int n) {
        std::string s = prog.substr(0, end);
        for (int i = 0; i < n; ++i)
            s += scan;
        return s + prog.substr(end);
    };
    Image img;
    // The two counts bracket the limit without fixing its value: some repetition must still
    // decode.
    const std::string few = withCopies(20), many = withCopies(600);
    EXPECT_TRUE(img.Decode(few.data(), few.size())) << img.Error();
    EXPECT_FALSE(img.Decode(many.data(), many.size()));
    EXPECT_NE(img.Error().find("scans"), std::string::npos) << img.Error();
}

TEST_F(ImageKit, ResamplesWithBothFiltersKeepingColoursAndEdges)
{
    for (Filter f : {Filter::BicubicSpline, Filter::Bicubic}) {
        // Covers halving, enlarging, uneven ratios, and one case where the height stays at 12
        // while the width grows tenfold.
        for (auto [w, h] : {std::pair{8u, 6u}, {80u, 60u}, {5u, 3u}, {160u, 12u}}) {
            // Loaded afresh each time, because Resample changes the Image itself.
            Image img = Load("quad.png");
            ASSERT_TRUE(img.Resample(w, h, f));
            EXPECT_EQ(img.Width(), w);
            EXPECT_EQ(img.Height(), h);
            EXPECT_EQ(img.Pixels().size(), size_t(w) * h * 3);
            // At 5 x 3 the quadrants are too small for clean centres. Even at 8 x 6, output column
            // 2 is centred on source 4.5 and draws on columns 1 to 8, one of them across the
            // border, hence the wider tolerance there.
            if (w >= 8 && h >= 6)
                ExpectQuadrants(img, false, w == 8 ? 60 : 10, "resampled");
        }
    }
    // A flat picture stays flat at any scale (the weights sum to one).
    Image flat;
    // Small odd sizes put many filter windows over the border, where BuildWeights adds the outside
    // weight to the edge pixel. The results must be exactly 200, so rounding is tested too.
    ASSERT_TRUE(flat.Create(7, 5, 3, std::vector<uint8_t>(7 * 5 * 3, 200)));
    ASSERT_TRUE(flat.Resample(3, 2, Filter::Bicubic));
    for (uint8_t v : flat.Pixels())
        EXPECT_EQ(v, 200);
    ASSERT_TRUE(flat.Resample(50, 33, Filter::BicubicSpline));
    for (uint8_t v : flat.Pixels())
        EXPECT_EQ(v, 200);

    // A zero side and a 400 megapixel result are both refused, and the picture must come through
    // untouched, in size and in pixels.
    Image bad = Load("quad.png");
    EXPECT_FALSE(bad.Resample(0, 5, Filter::Bicubic));
    EXPECT_FALSE(bad.Resample(20000, 20000, Filter::Bicubic));
    EXPECT_EQ(bad.Width(), 16u);
    ExpectQuadrants(bad, false, 0, "after refused resample");
}

// Transparent pixels' hidden colour must not bleed into opaque neighbours.
TEST_F(ImageKit, ResamplingWeighsColoursByAlpha)
{
    std::vector<uint8_t> px(16 * 4 * 4);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint8_t* p = &px[(y * 16 + x) * 4];
            if (x < 8) {
                p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;  // opaque red
            } else {
                p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;  // transparent "green"
            }
        }
    Image img;
    ASSERT_TRUE(img.Create(16, 4, 4, px));
    // Five columns from sixteen: column 2 is centred on source 7.5, right on the border between
    // the halves. It comes out about half transparent, yet its colour must still be pure red.
    ASSERT_TRUE(img.Resample(5, 2, Filter::Bicubic));
    for (uint32_t x = 0; x < 5; ++x) {
        const Rgba p = PixelAt(img, x, 0);
        // Columns with next to no alpha are left out. The window of column 4 starts at source 8
        // and holds no red at all, so StoreRow gives it colour 0.
        if (p.a > 8) {
            EXPECT_TRUE(Near(p, {255, 0, 0, p.a}, 2)) << "column " << x;
        }
    }
}

TEST_F(ImageKit, ColourDepthAndGrayScale)
{
    Image img;
    // A fully transparent red pixel next to an opaque blue one.
    ASSERT_TRUE(img.Create(2, 1, 4, {255, 0, 0, 0, 0, 0, 255, 255}));
    EXPECT_FALSE(img.IsGrayScale());
    // This picture already has 32 bits, and asking for 32 is refused; asking for 24 is accepted
    // and drops the alpha.
    EXPECT_FALSE(img.IncreaseBpp(32));
    ASSERT_TRUE(img.IncreaseBpp(24));
    EXPECT_EQ(img.Channels(), 3u);
    EXPECT_TRUE(Near(PixelAt(img, 0, 0), {255, 255, 255, 255}, 0));  // transparent over white
    EXPECT_TRUE(Near(PixelAt(img, 1, 0), {0, 0, 255, 255}, 0));
    ASSERT_TRUE(img.GrayScale());
    EXPECT_TRUE(img.IsGrayScale());
    EXPECT_EQ(img.BitsPerPixel(), 8u);
    EXPECT_EQ(PixelAt(img, 0, 0).r, 255);
    EXPECT_EQ(PixelAt(img, 1, 0).r, 29);  // 0.114 x 255
    ASSERT_TRUE(img.IncreaseBpp(24));
    EXPECT_TRUE(Near(PixelAt(img, 1, 0), {29, 29, 29, 255}, 0));
    Image red;
    ASSERT_TRUE(red.Create(1, 1, 3, {255, 0, 0}));
    ASSERT_TRUE(red.GrayScale());
    // 0.299 x 255 is 76.2. With the 29 for blue this fits the Rec. 601 weights, unlike the Rec.
    // 709 ones ExpectQuadrants uses for ImageMagick's files.
    EXPECT_EQ(PixelAt(red, 0, 0).r, 76);
}

TEST_F(ImageKit, EncodesJpegWithQualityAndDensity)
{
    Image img = Load("quad.png");
    std::vector<uint8_t> out;
    img.SetJpegQuality(85);
    ASSERT_TRUE(img.Encode(out, FormatJPEG)) << img.Error();
    // No density was set before this encode, and 96 is expected on both axes.
    EXPECT_EQ(Identify(out, "%m %w %h %[colorspace] %Q %x %y %U"), "JPEG 16 12 sRGB 85 96 96 PixelsPerInch");
    Image back;
    ASSERT_TRUE(back.Decode(out.data(), out.size()));
    ExpectQuadrants(back, false, 40, "re-encoded");
    EXPECT_EQ(back.XDPI(), 96u);

    // Two different values, so that swapped axes would be noticed.
    img.SetXDPI(300);
    img.SetYDPI(72);
    img.SetJpegQuality(40);
    ASSERT_TRUE(img.Encode(out, FormatJPEG));
    EXPECT_EQ(Identify(out, "%Q %x %y"), "40 300 72");

    Image gray = Load("gray.png");
    gray.SetJpegQuality(90);
    ASSERT_TRUE(gray.Encode(out, FormatJPEG));
    EXPECT_EQ(Identify(out, "%[colorspace] %[channels]"), "Gray gray");

    // RGBA is flattened over white on the way.
    Image alpha = Load("alpha.png");
    ASSERT_TRUE(alpha.Encode(out, FormatJPEG));
    ASSERT_TRUE(back.Decode(out.data(), out.size()));
    EXPECT_TRUE(Near(PixelAt(back, 12, 3), {255, 255, 255, 255}, 12));

    EXPECT_FALSE(img.Encode(out, FormatGIF));
    // The vector still held the JPEG from the encode above; a refused format must empty it rather
    // than leave old bytes behind.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Image().Encode(out, FormatJPEG));
}

TEST_F(ImageKit, EncodesPngThatReadsBackExactly)
{
    const struct {
        const char* file;
        const char* identify;
    } cases[] = {
        {"quad.png", "PNG 16 12 srgb 300"},
        {"gray.png", "PNG 16 12 gray 300"},
        {"alpha.png", "PNG 16 12 srgba 300"},
    };
    for (const auto& c : cases) {
        Image img = Load(c.file);
        // Only the horizontal value is set. Write stores a density just when both are non-zero, so
        // this also relies on the loaded picture having a vertical one.
        img.SetXDPI(300);
        std::vector<uint8_t> out;
        ASSERT_TRUE(img.Encode(out, FormatPNG)) << c.file << img.Error();
        // PNG keeps whole pixels per metre: 300 dpi is stored as 11811, read by identify as 118.11
        // per centimetre, and times 2.54 that rounds to 300 again.
        EXPECT_EQ(Identify(out, "%m %w %h %[channels] %[fx:round(resolution.x*2.54)]"), c.identify) << c.file;
        Image back;
        ASSERT_TRUE(back.Decode(out.data(), out.size())) << c.file << back.Error();
        EXPECT_EQ(back.Channels(), img.Channels()) << c.file;
        // PNG loses nothing, so the pixels must match byte for byte with one, three and four
        // channels alike.
        EXPECT_EQ(back.Pixels(), img.Pixels()) << c.file;
        EXPECT_EQ(back.XDPI(), 300u) << c.file;
    }
}

TEST_F(ImageKit, EncodesBitmapsThatReadBackExactly)
{
    for (const char* f : {"quad.png", "gray.png", "alpha.png"}) {
        Image img = Load(f);
        std::vector<uint8_t> out;
        ASSERT_TRUE(img.Encode(out, FormatBMP)) << f;
        const uint32_t depth = img.Channels() * 8;
        // The type names ImageMagick's view of the content, where four colours count as a palette,
        // and not the layout of the file. The depth is therefore checked separately.
        EXPECT_EQ(Identify(out, "%w %h %[type]"),
                  std::string("16 12 ") + (img.Channels() == 1 ? "Grayscale" : img.Channels() == 3 ? "Palette" : "PaletteAlpha"))
            << f;
        // Offset 28 is the low byte of the bits per pixel field, enough for 8, 24 and 32.
        EXPECT_EQ(out[28], depth) << f;
        Image back;
        ASSERT_TRUE(back.Decode(out.data(), out.size())) << f << back.Error();
        EXPECT_EQ(back.Channels(), img.Channels()) << f;
        EXPECT_EQ(back.Pixels(), img.Pixels()) << f;
        EXPECT_EQ(back.XDPI(), 96u) << f;
    }
}

} // namespace
