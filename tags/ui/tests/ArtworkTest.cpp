/*
 * Checks how pictures are resized, re-encoded and described, and how a tag lists its pictures and
 * stores them back. The Artwork fixture has ImageMagick write a small set of pictures into gDir
 * once. Pic reads them, the code under test changes the bytes in memory, and Identify writes the
 * result to disk and lets ImageMagick judge it, so those checks do not rest on the codecs being
 * tested. The ArtworkElems tests need neither the pictures nor the shell: they use short strings
 * as picture bytes and look at names, order and equality.
 */
#include "base/text/DisplayText.h"
#include "tags/picture/ArtImage.h"
#include "tags/tests/TagsTestSupport.h"
#include "tags/ui/SNArtworkElem.h"

using namespace tagtest;

namespace {

// Empty until SetUpTestSuite runs, so Pic and Identify may only be used from tests of the Artwork
// fixture.
std::string gDir;

std::string Pic(const std::string& name) { return ReadFile(gDir + "/" + name); }

// ImageMagick's view of bytes we produced: "%m %w %h" and more.
std::string Identify(const std::string& bytes, const std::string& format = "%m %w %h")
{
    // Each call overwrites the same check.bin, so the result has to be read before the next call,
    // and two checks must not run at once in one directory.
    WriteFile(gDir + "/check.bin", bytes);
    return Shell("identify -format " + Q(format) + " " + Q(gDir + "/check.bin"));
}

std::string Identify(const XMem& bytes, const std::string& format = "%m %w %h")
{
    return Identify(NSDataFromXMem(bytes), format);
}

// Callers pass temporaries, as in Mem(Pic(...)), so the XMem must hold its own bytes by the time
// this returns.
XMem Mem(const std::string& bytes)
{
    XMem m;
    m.Set(bytes.data(), bytes.size());
    return m;
}

// The pictures are made once and shared by the tests of this suite. A test must work on bytes in
// memory and leave the files alone, or the tests after it see changed input.
class Artwork : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("artwork");
        // With -respect-parentheses the settings made inside a group end with it, so the density
        // of 300 applies to wide.jpg only. Each +delete drops the picture just written, which
        // leaves the noise as the only one for the last output name. Random noise compresses
        // badly, and the tests with a size limit depend on that.
        SetupShell("cd " + Q(gDir) + " && convert -respect-parentheses "
              "\\( -size 1000x500 gradient:red-blue -density 300 -units PixelsPerInch -quality 92 -write wide.jpg +delete \\) "
              "\\( -size 400x300 gradient:green-yellow -quality 92 -write small.jpg +delete \\) "
              "\\( -size 50x40 gradient:white-black -write PNG24:tiny.png -write GIF:tiny.gif +delete \\) "
              "-size 600x600 xc:gray +noise Random -quality 95 noise.jpg");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

// The arguments are optional because an absent text and an empty one are different cases: an
// element without a description does not even equal another one without.
SNArtworkElemRef Art(std::optional<std::string> description, std::optional<std::string> sub,
                     std::optional<std::string> content)
{
    auto a = std::make_shared<SNArtworkElem>();
    a->setArtDescription(std::move(description));
    a->setSubDescription(std::move(sub));
    a->setContent(std::move(content));
    return a;
}

TEST_F(Artwork, ResizesToFitPixelsAsJpegAtQuality85With96Dpi)
{
    auto wide = Art("Front Album Cover", "", Pic("wide.jpg"));
    // The longer side goes from 1000 to 500 and the other follows from 500 to 250. The source was
    // written with 300 DPI, so the 96 below shows that its density is not carried over. The second
    // argument is the size limit, and 0 sets none.
    EXPECT_TRUE(wide->resizeToFitInPixels(500, 0));
    EXPECT_EQ(Identify(*wide->content(), "%m %w %h %Q %x %y"), "JPEG 500 250 85 96 96");

    const std::string small = Pic("small.jpg");
    auto a = Art("x", "", small);
    // 400x300 is already within 500. The result is false and the bytes stay identical, so the
    // picture loses no quality to a needless second encoding.
    EXPECT_FALSE(a->resizeToFitInPixels(500, 0));
    EXPECT_EQ(*a->content(), small);
    // Without a limit, or without content, there is nothing to do, and that is reported as false
    // as well.
    EXPECT_FALSE(a->resizeToFitIn(0));
    EXPECT_FALSE(a->resizeToFitInPixels(0, 0));
    EXPECT_FALSE(Art("x", "", std::nullopt)->resizeToFitIn(100));

    // With a size limit a picture within the pixel limit is re-encoded all
    // the same: at quality 98 when that fits.
    auto png = Art("x", "", Pic("tiny.png"));
    EXPECT_TRUE(png->resizeToFitInPixels(100, 100));
    EXPECT_EQ(Identify(*png->content(), "%m %w %h %Q"), "JPEG 50 40 98");
    // ... but nothing is done for a picture within the limit without a pixel limit.
    XMem out;
    const std::string tiny = Pic("tiny.png");
    EXPECT_FALSE(ArtResizeToFit(tiny.data(), tiny.size(), out, 0, tiny.size()));
    // 13 is the length of the text without its terminating null. Bytes that cannot be decoded give
    // false.
    EXPECT_FALSE(ArtResizeToFit("not a picture", 13, out, 100, 0));
}

TEST_F(Artwork, ResizeArtImageForThumbnailsAndCovers)
{
    // Thumbnails: forced, so a small picture is enlarged to the limit.
    XMem bmp = Mem(Pic("tiny.png"));
    int w = -1, h = -1;
    // w and h receive the size the picture had on entry, not that of the result: 50x40 here, while
    // the bytes become 80x64 (40 * 80 / 50 = 64). They start at -1 so that the checks prove they
    // were written.
    ResizeArtImage(75, bmp, 80, true, false, &w, &h, 0);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(Identify(bmp, "%w %h"), "80 64");
    // BMP data starts with the letter B: false as the fifth argument selects BMP output, true
    // selects JPEG.
    EXPECT_EQ(bmp.ptr[0], 'B');
    // XMem carries two lengths, and replacing its bytes has to leave them in step.
    EXPECT_EQ(bmp.dataLength, bmp.size);

    XMem jpg = Mem(Pic("tiny.gif"));
    // Both size pointers may be null when the caller has no use for the old size.
    ResizeArtImage(95, jpg, 80, true, true, nullptr, nullptr, 0);
    EXPECT_EQ(Identify(jpg, "%m %w %h %Q"), "JPEG 80 64 95");

    // Covers in the editor: larger pictures come down to 250 at quality 90.
    XMem cover = Mem(Pic("wide.jpg"));
    // The fourth argument is the forcing flag. With false a picture is only ever reduced: 1000x500
    // becomes 250x125.
    ResizeArtImage(90, cover, 250, false, true, &w, &h, 0);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(Identify(cover, "%m %w %h %Q"), "JPEG 250 125 90");

    // Within the limit and not forced: untouched.
    const std::string small = Pic("small.jpg");
    XMem same = Mem(small);
    ResizeArtImage(90, same, 500, false, true, &w, &h, 0);
    EXPECT_EQ(NSDataFromXMem(same), small);

    // A pixel limit of 0 sets no limit (it would otherwise leave one pixel).
    ResizeArtImage(90, same, 0, false, true, &w, &h, 0);
    EXPECT_EQ(NSDataFromXMem(same), small);
    // Forcing would enlarge a picture to the limit, but with a limit of 0 there is no target size,
    // so even this call leaves the bytes alone.
    ResizeArtImage(90, same, 0, true, true, &w, &h, 0);
    EXPECT_EQ(NSDataFromXMem(same), small);

    // Undecodable and empty bytes: sizes 0, bytes kept.
    XMem junk = Mem("junk");
    ResizeArtImage(90, junk, 80, true, true, &w, &h, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(NSDataFromXMem(junk), "junk");
    XMem empty;
    ResizeArtImage(90, empty, 80, true, true, &w, &h, 0);
    EXPECT_EQ(h, 0);
}

TEST_F(Artwork, QualityStepsDownUntilTheSizeLimitFits)
{
    XMem noise = Mem(Pic("noise.jpg"));
    // The last argument is the size limit in units of 1024 bytes. Noise of 300x300 pixels at
    // quality 95 is larger than 20 of them, so the quality has to come down.
    ResizeArtImage(95, noise, 300, false, true, nullptr, nullptr, 20);
    ASSERT_LE(noise.size, 20u * 1024);
    const std::string id = Identify(noise, "%w %h %Q");
    EXPECT_EQ(id.substr(0, 8), "300 300 ");
    // "300 300 " takes up eight characters, so the quality starts at index 8. The steps land on
    // even values although the start, 95, is odd.
    const int q = std::stoi(id.substr(8));
    EXPECT_EQ(q % 2, 0);
    EXPECT_LT(q, 95);
    // The previous step, quality + 2 of the same resized picture, did not fit.
    XMem resized = Mem(Pic("noise.jpg"));
    // The same call without a size limit gives the resized picture at the starting quality, from
    // which the step before the chosen one can be rebuilt.
    ResizeArtImage(95, resized, 300, false, true, nullptr, nullptr, 0);
    czplatform::image::Image img;
    ASSERT_TRUE(img.Decode(resized.ptr, resized.size));
    XMem bigger;
    ASSERT_TRUE(EncodeImageAsJPEG(bigger, img, q + 2));
    EXPECT_GT(bigger.size, 20u * 1024);
}

TEST_F(Artwork, EncodeJpegToFitSizeFindsTheBestQuality)
{
    czplatform::image::Image img;
    const std::string noise = Pic("noise.jpg");
    ASSERT_TRUE(img.Decode(noise.data(), noise.size()));
    // The encodings at 6 and 98 mark the two ends of the quality range, and the limits below are
    // chosen around their sizes.
    XMem q6, q98;
    ASSERT_TRUE(EncodeImageAsJPEG(q6, img, 6));
    ASSERT_TRUE(EncodeImageAsJPEG(q98, img, 98));

    // Even quality 6 is too big: that encoding is the answer.
    XMem out;
    // The limit is in bytes here, not in units of 1024. The call succeeds although the result is
    // over the limit, so a caller that needs a hard limit must compare the size itself.
    ASSERT_TRUE(EncodeJPEGToFitSize(out, img, 1000));
    EXPECT_EQ(NSDataFromXMem(out), NSDataFromXMem(q6));
    // Quality 98 fits.
    out = XMem();
    ASSERT_TRUE(EncodeJPEGToFitSize(out, img, q98.size));
    EXPECT_EQ(Identify(out, "%Q"), "98");
    // In between: the highest quality that fits (the next one up does not).
    const uint64_t limit = (q6.size + q98.size) / 3;
    out = XMem();
    ASSERT_TRUE(EncodeJPEGToFitSize(out, img, limit));
    EXPECT_LE(out.size, limit);
    const int q = std::stoi(Identify(out, "%Q"));
    XMem next;
    // The next quality up is q + 1, not q + 2 as in the test before: this search considers odd
    // qualities too.
    ASSERT_TRUE(EncodeImageAsJPEG(next, img, q + 1));
    EXPECT_GT(next.size, limit) << "quality " << q;
    // Bytes already in the output that fit are kept.
    XMem kept = Mem("tiny");
    // Only the length counts for this: four bytes are within 100, although they are no picture at
    // all.
    ASSERT_TRUE(EncodeJPEGToFitSize(kept, img, 100));
    EXPECT_EQ(NSDataFromXMem(kept), "tiny");
}

TEST_F(Artwork, JpegConversionGrayAndPictureData)
{
    const std::string wide = Pic("wide.jpg"), png = Pic("tiny.png");
    // Bytes that are JPEG already come back unchanged, not encoded again.
    EXPECT_EQ(SNArtworkElem::artMakeJPEG(wide), wide);
    EXPECT_FALSE(SNArtworkElem::artMakeJPEG(std::string("no picture")));
    EXPECT_FALSE(SNArtworkElem::artMakeJPEG(std::nullopt));
    EXPECT_EQ(Identify(*Art("", "", png)->contentAsJPEG(), "%m %w %h %Q"), "JPEG 50 40 85");

    XMem out;
    EXPECT_FALSE(MakeJPEGFromBytes(out, "", 0, 85));
    ASSERT_TRUE(MakeJPEGFromBytes(out, png.data(), png.size(), 70));
    EXPECT_EQ(Identify(out, "%m %Q"), "JPEG 70");

    XMem gray = Mem(Pic("small.jpg"));
    // The source has quality 92 and the gray picture 75, so the quality of the source is not
    // carried over either.
    MakeArtGrayScale(gray, true);
    EXPECT_EQ(Identify(gray, "%m %[colorspace] %Q"), "JPEG Gray 75");
    XMem bmp = Mem(png);
    // With kArtFormatDetect the source format is found from the bytes, which are PNG at this point
    // despite the variable's name.
    ConvertArtToJPEG(bmp, kArtFormatDetect, 60);
    EXPECT_EQ(Identify(bmp, "%m %Q"), "JPEG 60");
    // The source format comes before the target format. The bytes are JPEG from the call above, so
    // the named source is right here, unlike in the next call.
    EncodeArtImage(bmp, 0, kArtFormatJPEG, kArtFormatBMP);
    EXPECT_EQ(Identify(bmp, "%m %w %h"), "BMP3 50 40");
    EncodeArtImage(bmp, 50, kArtFormatJPEG, kArtFormatJPEG);  // wrong format named: kept
    EXPECT_EQ(bmp.ptr[0], 'B');

    int w = 0, h = 0;
    GetArtImageSize(Mem(wide), &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 500);
    // w still holds 1000, so the 0 below shows that an empty picture resets the size.
    GetArtImageSize(XMem(), &w, &h);
    EXPECT_EQ(w, 0);
}

TEST_F(Artwork, ResizesEveryPictureOfATag)
{
    NTag tag;
    tag.Add(L"Artist", L"A");
    const std::string wide = Pic("wide.jpg"), png = Pic("tiny.png"), gif = Pic("tiny.gif");
    tag.AddBytes(L"_albumart_1_Front Album Cover", wide.data(), int64_t(wide.size()));
    tag.AddBytes(L"_albumart_2_Back Album Cover", png.data(), int64_t(png.size()));
    tag.AddBytes(L"_albumart_3_Media", gif.data(), int64_t(gif.size()));
    // Artist takes index 0, so picture n is at index n. Only the first is over 100 pixels and
    // shrinks, from 1000x500 to 100x50. The others are within the limit and are not enlarged.
    ResizeTagArtwork(tag, 100, 0);
    EXPECT_EQ(Identify(tag.GetAt(1)->Data, "%m %w %h %Q"), "JPEG 100 50 85");
    EXPECT_EQ(NSDataFromXMem(tag.GetAt(2)->Data), png);  // PNG within the limit stays
    EXPECT_EQ(Identify(tag.GetAt(3)->Data, "%m %w %h"), "JPEG 50 40");  // GIF becomes JPEG

    XMem data = Mem(wide);
    // Without a pixel limit only the quality may give way, so the picture must keep its 1000x500
    // pixels while its bytes shrink to 12 * 1024 or less.
    EXPECT_TRUE(ResizeArtData(data, 0, 12));  // a size limit below the picture: re-encoded
    EXPECT_LE(data.size, 12u * 1024);
    EXPECT_EQ(Identify(data, "%m %w %h"), "JPEG 1000 500");
    XMem junk = Mem("junk");
    EXPECT_FALSE(ResizeArtData(junk, 100, 0));
}

TEST_F(Artwork, DescribesPictures)
{
    const std::string wide = Pic("wide.jpg");
    auto a = Art("Front Album Cover", "", wide);
    EXPECT_EQ(a->format().value_or(""), "JPEG");
    EXPECT_EQ(a->formatExtension().value_or(""), "jpg");
    const SNSize size = a->imageSize();
    EXPECT_EQ(size.width, 1000);
    EXPECT_EQ(size.height, 500);
    // The length of the file depends on the encoder that wrote it, so the expected text is built
    // from the actual length.
    const std::string sizeText = SNStringTools::formatFileSize(wide.size());
    EXPECT_EQ(a->artworkInfoLines(), (std::vector<std::string>{"1000 x 500", sizeText + "  (JPEG)"}));
    EXPECT_EQ(a->artworkInfo(), "1000 x 500, " + sizeText + ", (JPEG)");
    EXPECT_EQ(Art("", "", Pic("tiny.png"))->formatExtension().value_or(""), "png");

    // Without a recognised format the size in pixels is replaced by "Unknown format" and the part
    // in parentheses is left out.
    auto unknown = Art("x", "", std::string("abc"));
    EXPECT_FALSE(unknown->format());
    EXPECT_FALSE(unknown->formatExtension());
    const std::string three = SNStringTools::formatFileSize(3);
    EXPECT_EQ(unknown->artworkInfoLines(), (std::vector<std::string>{"Unknown format", three}));
    EXPECT_EQ(unknown->artworkInfo(), "Unknown format, " + three);
    EXPECT_EQ(SNArtworkElem::queryImageSizeOfImage(std::string()).width, 0);
    EXPECT_EQ(SNArtworkElem::queryImageSizeOfImage(nullptr, 0).height, 0);
    EXPECT_FALSE(SNArtworkElem::formatFromBI(nullptr));
}

TEST(ArtworkElems, NamesPicturesAndStoresThemBack)
{
    // The order matters, as the checks go by index: 0 is Artist, 1 is P1, 2 is _cdtoc and 3 is P2.
    // The picture at 3 has its prefix in capitals, which must still make it a picture.
    auto t = std::make_shared<SNMutableTag>();
    t->addTag("Artist", "A");
    t->addTagData("_albumart_1_Front Album Cover", "P1");
    t->addTag("_cdtoc", "1+150");
    t->addTagData("_ALBUMART_2_Front Album Cover", "P2");
    t->addTagData("_albumart_3", "P3");
    t->addTagData("_albumart_4_Back Album Cover<subdesc>scan", "P4");
    t->addTag("_riff_ICMT", "c");
    t->addTag("_crc", "1");
    t->addTag("_other", "x");

    EXPECT_TRUE(t->isTagArtwork(3));
    EXPECT_FALSE(t->isTagArtwork(2));
    const std::vector<SNArtworkElemRef> arts = t->artWorkElems();
    ASSERT_EQ(arts.size(), 4u);
    EXPECT_EQ(arts[0]->artDescription().value_or(""), "Front Album Cover");
    // A repeated description gets a number that counts the repeats, so the second one is #1. A
    // picture without any is shown as "Artwork 1", although its stored number is 3.
    EXPECT_EQ(arts[1]->artDescription().value_or(""), "Front Album Cover (#1)");
    EXPECT_EQ(arts[2]->artDescription().value_or(""), "Artwork 1");
    EXPECT_EQ(arts[2]->subDescription().value_or("(none)"), "");
    EXPECT_EQ(arts[3]->artDescription().value_or(""), "Back Album Cover");
    EXPECT_EQ(arts[3]->subDescription().value_or(""), "scan");
    EXPECT_EQ(arts[1]->content().value_or(""), "P2");
    std::set<std::string> used;
    EXPECT_FALSE(t->artworkElemForTag(0, used));

    // Stored back: descriptions without their display numbers, pictures
    // after the kept internal elements, renumbered from 1.
    t->setArtworks({arts[2], arts[0], arts[1], arts[3]});
    std::vector<std::string> names;
    for (int64_t i = 0; i < t->tagCount(); ++i)
        names.push_back(t->tagNameAt(i));
    EXPECT_EQ(names, (std::vector<std::string>{"Artist", "_cdtoc", "_riff_ICMT", "_crc", "_albumart_1",
                                               "_albumart_2_Front Album Cover", "_albumart_3_Front Album Cover",
                                               "_albumart_4_Back Album Cover<subdesc>scan"}));
    EXPECT_EQ(t->tagDataAt(4), "P3");

    // The placeholder is not stored as a picture, but the earlier pictures are still removed,
    // which leaves the four other elements.
    t->setArtworks({SNArtworkElem::differentArtworksElemV2()});
    EXPECT_EQ(t->tagCount(), 4);
    // A single picture is stored under the number passed in, 7, even though no other picture
    // exists. An empty description still leaves its place before the <subdesc> mark.
    t->setArtwork(*Art("", "only sub", std::string("S")), 7);
    EXPECT_EQ(t->tagNameAt(4), "_albumart_7_<subdesc>only sub");
    t->setArtworks({});
    EXPECT_EQ(t->tagCount(), 4);

    // "Artwork " followed by digits alone is a made-up name and is stored as empty. A display
    // number is a space, "(#", digits and ")" at the end, and just one is removed: "A (#1) (#3)"
    // keeps its "(#1)".
    struct Case
    {
        const char* shown;
        const char* stored;
    } imports[] = {
        {"Artwork 12", ""},     {"Artwork", "Artwork"},       {"Artwork 1a", "Artwork 1a"},
        {"Front (#2)", "Front"}, {"Front(#2)", "Front(#2)"},   {"Front (#)", "Front (#)"},
        {"A (#1) (#3)", "A (#1)"}, {"", ""},
    };
    for (const Case& c : imports)
        EXPECT_EQ(SNMutableTag::importArtDescription(c.shown), c.stored) << c.shown;
}

TEST(ArtworkElems, ComparesAndMergesTheListsOfSeveralFiles)
{
    auto a1 = Art("Front", "", std::string("AAA")), a2 = Art("Back", "s", std::string("BBB"));
    auto b1 = a1->copy(), b2 = a2->copy();
    EXPECT_TRUE(b1->isEqualToElem(*a1));
    EXPECT_TRUE(a1->isEqual(a1.get()));
    EXPECT_FALSE(a1->isEqual(nullptr));
    // Two elements without a description are unequal even when the rest matches.
    EXPECT_FALSE(Art(std::nullopt, "", std::string("AAA"))->isEqualToElem(*Art(std::nullopt, "", std::string("AAA"))));
    EXPECT_FALSE(Art("Front", "", std::string("AAB"))->isEqualToElem(*a1));

    using Lists = std::vector<std::vector<SNArtworkElemRef>>;
    // No files give no list at all, which differs from a list without pictures.
    EXPECT_FALSE(SNArtworkElem::mergeMultiFileArtList(Lists{}));
    EXPECT_TRUE(SNArtworkElem::allFilesHaveSameArtwork(Lists{{a1}}));
    auto same = SNArtworkElem::mergeMultiFileArtList(Lists{{a1, a2}, {b1, b2}});
    ASSERT_TRUE(same);
    ASSERT_EQ(same->size(), 2u);
    // The merged list holds the first file's own objects, not copies, so changing one changes that
    // file's element too.
    EXPECT_EQ((*same)[0], a1);

    // The lists differ in length, in order only, and in the third file only. Each case must give a
    // single placeholder without content.
    for (const Lists& differ : {Lists{{a1, a2}, {b1}}, Lists{{a1, a2}, {b2, b1}}, Lists{{a1}, {a1}, {a2}}}) {
        auto merged = SNArtworkElem::mergeMultiFileArtList(differ);
        ASSERT_TRUE(merged);
        ASSERT_EQ(merged->size(), 1u);
        const SNArtworkElem& p = *(*merged)[0];
        EXPECT_TRUE(p.isDifferentArtworks());
        EXPECT_EQ(p.artDescription().value_or(""), "Files Contain Different Artworks");
        EXPECT_EQ(p.subDescription().value_or(""), "Deleting This Clears All File Artworks");
        EXPECT_FALSE(p.content());
    }
}

} // namespace
