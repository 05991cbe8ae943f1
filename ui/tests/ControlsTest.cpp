// The decisions of the small controls: rating clicks and drawing, text
// placement, combo-box completion, suggestions, file-URL relations, link
// text and key events.
#include <gtest/gtest.h>

#include <sys/stat.h>

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/files/XFile.h"
#include "base/process/CommandLine.h"
#include "base/text/Base64.h"
#include "base/text/XMem.h"
#include "platform/tests/TestDir.h"
#include "ui/controls/ControlText.h"
#include "ui/controls/FileURL.h"
#include "ui/controls/RatingStars.h"
#include "ui/controls/SNCAutoComplete.h"

using czui::UiRect;

TEST(RatingStars, ClickGivesAWholeRating) {
    // The width is split into ten steps and the click rounds to the nearest: 34 of 100 is 3.4 and
    // gives 3, 5 of 100 is 0.5 and gives 1, and 17 of 80 is 2.125 and gives 2. Clicks outside the
    // control are held to 0 and 10, and a width of 0 gives 0 instead of a division by zero.
    const struct {
        double x, width;
        int rating;
    } clicks[] = {
        {34, 100, 3}, {96, 100, 10}, {2, 100, 0}, {5, 100, 1}, {4.9, 100, 0}, {50, 100, 5},
        {100, 100, 10}, {-3, 100, 0}, {130, 100, 10}, {40, 0, 0}, {17, 80, 2},
    };
    for (const auto& c : clicks)
        EXPECT_EQ(czrating::RatingFromClick(c.x, c.width), c.rating) << c.x << " of " << c.width;
}

TEST(RatingStars, DrawPlanPerRating) {
    const UiRect bounds{0, 0, 100, 20};
    // Picture 80 x 32: filled row at y 0, empty row at y 16.
    using czrating::Piece;
    // A piece pairs the target rectangle with the part of the picture drawn into it. A missing
    // text means that nothing is written, which differs from an empty string.
    struct Case {
        double rating;
        bool summary;
        std::vector<Piece> pieces;
        std::optional<std::string> text;
        czrating::TextColour colour;
    };
    // Rating 5 fills half: the left 50 of 100 points take the left 40 of 80 pixels from the filled
    // row, the rest comes from the empty row at y 16. Ratings above 10 draw as 10, and 0 or less
    // shows text without stars. A summary shows the whole empty row under its text, whatever the
    // rating.
    const Case cases[] = {
        {10, false, {{bounds, {0, 0, 80, 16}}}, std::nullopt, czrating::TextColour::Normal},
        {12, false, {{bounds, {0, 0, 80, 16}}}, std::nullopt, czrating::TextColour::Normal},
        {5, false, {{{0, 0, 50, 20}, {0, 0, 40, 16}}, {{50, 0, 50, 20}, {40, 16, 40, 16}}}, std::nullopt,
         czrating::TextColour::Normal},
        {0, false, {}, std::string("Not Rated"), czrating::TextColour::Disabled},
        {-1, false, {}, std::string("Not Rated"), czrating::TextColour::Disabled},
        {7, true, {{bounds, {0, 16, 80, 16}}}, std::string("Rate All"), czrating::TextColour::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rating " << c.rating << (c.summary ? " summary" : ""));
        // The last two arguments are the picture's width and the height of one row, half of the
        // picture's 32.
        const czrating::DrawPlan plan = czrating::PlanRating(c.rating, c.summary, bounds, 80, 16);
        EXPECT_EQ(plan.pieces, c.pieces);
        EXPECT_EQ(plan.text, c.text);
        // The colour is compared only where there is text to draw with it.
        if (c.text) {
            EXPECT_EQ(plan.colour, c.colour);
        }
    }
}

TEST(RatingStars, TextIsCentredOnWholePointsWhenItFits) {
    // The spare width is 101 - 40 = 61, so the exact left edge would be 10 + 30.5. It goes down to
    // the whole point 40.
    EXPECT_EQ(czrating::TextRect(UiRect{10, 0, 101, 20}, 40), (UiRect{40, 0, 40, 20}));
    // Text wider than the bounds keeps the bounds, so it starts at the left edge and not at a
    // negative offset.
    EXPECT_EQ(czrating::TextRect(UiRect{0, 0, 30, 20}, 40), (UiRect{0, 0, 30, 20}));
    EXPECT_EQ(czrating::TextRect(UiRect{0, 0, 40, 20}, 40), (UiRect{0, 0, 40, 20}));
}

TEST(ComboCompletion, FirstLongerValueMatchingWithoutCase) {
    // The order decides: "ab" fits the first two values and takes "Abba" because it stands first.
    const std::vector<std::string> values = {"Abba", "ABBEY road", "Beatles", "Björk", "björk guðmundsdóttir",
                                             "Élan"};
    // The own column is the completion the toolkit already found; when present it wins over the
    // list. The space typed after "björk" rules out "Björk" and leads to the longer name.
    const struct {
        const char* typed;
        std::optional<std::string> own, expected;
    } cases[] = {
        {"ab", std::nullopt, "Abba"},
        {"abbe", std::nullopt, "ABBEY road"},
        {"abba", std::nullopt, std::nullopt},           // equal length is no completion
        {"BJÖ", std::nullopt, "Björk"},                  // case folding beyond ASCII
        {"björk ", std::nullopt, "björk guðmundsdóttir"},
        {"él", std::nullopt, "Élan"},
        {"x", std::nullopt, std::nullopt},
        {"ab", std::string("Abbot"), std::string("Abbot")},  // the toolkit's own completion first
    };
    for (const auto& c : cases)
        EXPECT_EQ(czcontrols::CompletedString(c.typed, c.own, values), c.expected) << c.typed;
}

TEST(AutoComplete, CancelBeforeOrDuringARequestAnswersNothing) {
    // Shared by the callbacks below, so the total shows which requests were really made.
    int fetches = 0;
    // The callback gets and gives wide text while readSuggestions takes and returns narrow
    // strings. The ö checks the conversion in both directions.
    SNCAutoComplete ok([&](const wchar_t* field, const wchar_t* text, XStrList& out, XEvent*) {
        ++fetches;
        EXPECT_EQ(std::wstring(field), L"artist");
        EXPECT_EQ(std::wstring(text), L"Bj\u00f6");
        out.Add(L"Bj\u00f6rk");
        out.Add(L"Bj\u00f6rn");
    });
    EXPECT_EQ(ok.readSuggestions("artist", "Bj\u00f6"), (std::vector<std::string>{"Bj\u00f6rk", "Bj\u00f6rn"}));

    SNCAutoComplete early([&](const wchar_t*, const wchar_t*, XStrList&, XEvent*) { ++fetches; });
    // A cancel that comes before the request is not lost: the next read answers nothing and leaves
    // the counter alone.
    early.cancel();
    EXPECT_EQ(early.readSuggestions("artist", "x"), std::nullopt);

    // A suggestion is already in the list when the event is set. It has to be dropped, or an
    // outdated answer would appear under newer text.
    SNCAutoComplete during([&](const wchar_t*, const wchar_t*, XStrList& out, XEvent* cancel) {
        ++fetches;
        out.Add(L"late");
        cancel->Set();  // the user typed on while the server answered
    });
    EXPECT_EQ(during.readSuggestions("album", "l"), std::nullopt);
    // One fetch from the first object and one from the request cancelled midway; the early one
    // would have made it three.
    EXPECT_EQ(fetches, 2) << "a request cancelled before it starts never reaches the server";

    SNCAutoComplete none([](const wchar_t*, const wchar_t*, XStrList&, XEvent*) {});
    // An empty list says that the request finished and found nothing, while nullopt says that it
    // was cancelled.
    EXPECT_EQ(none.readSuggestions("genre", "r"), std::vector<std::string>{});
}

TEST(FileURLs, ParentAndChild) {
    // "/a/bc" starts with the text "/a/b" but is no child, so the match has to end at a path
    // separator. Any depth below counts, a trailing slash makes no difference, letter case does,
    // and a path is not its own parent.
    const struct {
        const char* parent;
        const char* child;
        bool isParent;
    } cases[] = {
        {"/a/b", "/a/b", false},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a/b/c", true},
        {"/a/b/", "/a/b/c/d", true},
        {"/", "/a", true},
        {"/A/b", "/a/b/c", false},
        {"/a/b/c", "/a/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " / " + c.child);
        const XURL p = NSURLFromXStr(XStr(std::string(c.parent)));
        const XURL ch = NSURLFromXStr(XStr(std::string(c.child)));
        // Both functions are asked about the same pair with the arguments swapped, so they must
        // agree in every case.
        EXPECT_EQ(czurl::IsParentOf(p, ch), c.isParent);
        EXPECT_EQ(czurl::IsChildOf(ch, p), c.isParent);
    }
    // The paths alone would fit, but the relation holds for file URLs only. An empty URL is
    // nobody's parent either.
    EXPECT_FALSE(czurl::IsParentOf(XURL{"https://example.org/a"}, XURL{"https://example.org/a/b"}));
    EXPECT_FALSE(czurl::IsParentOf(XURL{}, NSURLFromXStr(XStr(L"/a"))));
}

TEST(FileURLs, FileSystemFacts) {
    TestDir dir;
    // The content is 1234 letters and no audio, so the audio type expected further down has to
    // come from the file name.
    const std::string file = dir.Write("song.flac", std::string(1234, 'x'));
    dir.Write(".hidden", "h");
    const XURL f = NSURLFromXStr(XStr(file));
    const XURL d = NSURLFromXStr(XStr(dir.path()));
    const XURL missing = NSURLFromXStr(XStr(dir / "missing"));
    EXPECT_FALSE(czurl::IsDirectory(f));
    EXPECT_TRUE(czurl::IsDirectory(d));
    EXPECT_TRUE(czurl::IsReadable(f));
    EXPECT_EQ(czurl::FileSizeBytes(f), 1234u);
    // Folders and missing files both report 0 bytes, so a size of 0 does not prove that a file
    // exists. LastModified tells the two apart with an empty result.
    EXPECT_EQ(czurl::FileSizeBytes(d), 0u);
    EXPECT_EQ(czurl::FileSizeBytes(missing), 0u);
    EXPECT_EQ(czurl::Name(f), "song.flac");
    EXPECT_TRUE(czurl::IsHidden(NSURLFromXStr(XStr(dir / ".hidden"))));
    EXPECT_FALSE(czurl::IsHidden(f));
    EXPECT_TRUE(czurl::LastModified(f).has_value());
    EXPECT_FALSE(czurl::LastModified(missing).has_value());
    EXPECT_EQ(czurl::TypeID(d), "inode/directory");
    EXPECT_TRUE(czurl::ConformsToType(f, "audio/*"));
    EXPECT_TRUE(czurl::ConformsToType(f, czurl::TypeID(f)));
    EXPECT_FALSE(czurl::ConformsToType(f, "image/*"));
    // The root is a mount point. The test's folder lies inside a volume, and being a folder does
    // not make it one.
    EXPECT_TRUE(czurl::IsVolume(NSURLFromXStr(XStr(L"/"))));
    EXPECT_FALSE(czurl::IsVolume(d));
    EXPECT_FALSE(czurl::IsVolume(f));
    EXPECT_FALSE(czurl::IsPackage(d));
}

TEST(ControlText, LinksAreEscapedRichText) {
    // Both the address and the text are escaped. An unescaped quote in the address would end the
    // href attribute early, and "<live>" would be read as a tag.
    EXPECT_EQ(czcontrols::HyperlinkHtml("Tom & Jerry <live>", "https://x.org/?a=1&b=\"2\""),
              "<a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\" style=\"color: blue; text-decoration: "
              "underline\">Tom &amp; Jerry &lt;live&gt;</a>");
}

namespace {

// The picture the program ships as "cddisc-black" (256 x 256 PNG).
std::string ShippedDisc() {
    XMem bytes;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The caller stops
    // on an empty result.
    EXPECT_TRUE(LoadFileToMem(BundleResourcePath(L"cddisc-black.png").p, bytes, false));
    // The length is dataLength where that is set and the buffer's size otherwise.
    return std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(bytes.dataLength ? bytes.dataLength : bytes.size));
}

// The bytes of an image element's data address.
std::string PictureOf(const std::string& html) {
    // When the marker is missing, start is npos and the search for the quote from there also
    // fails, so both can be tested together afterwards.
    const size_t start = html.find(";base64,"), end = html.find('"', start);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    XMem bytes;
    // The 8 skips ";base64," itself, and the length leaves out the closing quote. The temporary
    // string lives until the call has returned.
    if (!Base64DecodeToXMem(html.substr(start + 8, end - start - 8).c_str(), bytes))
        return {};
    return std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(bytes.dataLength));
}

}  // namespace

TEST(ControlText, PicturesAreRichTextImagesOfTheirBytes) {
    using czcontrols::ImageHtml;
    using czcontrols::NamedImageHtml;
    const std::string disc = ShippedDisc();
    ASSERT_FALSE(disc.empty());
    const std::string prefix = "<img src=\"data:image/png;base64,";
    // Given sizes become whole numbers (32.4 gives 32), and a side of 0 takes the picture's own.
    // The cut header keeps 12 bytes: the 8-byte PNG signature survives, but the width and height
    // behind it do not. Names with a path or with nothing before ".png" give no picture.
    const struct {
        const char* what;
        std::optional<std::string> html;
        const char* size;  // the element's width and height; null: no picture
    } cases[] = {
        {"own size", ImageHtml(disc), "width=\"256\" height=\"256\">"},
        {"given size", ImageHtml(disc, {32.4, 20}), "width=\"32\" height=\"20\">"},
        {"a side of 0 keeps its own", ImageHtml(disc, {0, 48}), "width=\"256\" height=\"48\">"},
        {"named", NamedImageHtml("cddisc-black"), "width=\"256\" height=\"256\">"},
        {"named with its extension", NamedImageHtml("cddisc-black.png"), "width=\"256\" height=\"256\">"},
        {"named at a size", NamedImageHtml("cddisc-black", {64, 32}), "width=\"64\" height=\"32\">"},
        {"named square", czcontrols::NamedImageHtmlSquare("cddisc-black", 16), "width=\"16\" height=\"16\">"},
        {"no bytes", ImageHtml(""), nullptr},
        {"no picture", ImageHtml("plain text, no picture"), nullptr},
        {"a cut header", ImageHtml(disc.substr(0, 12)), nullptr},
        {"no name", NamedImageHtml(""), nullptr},
        {"no such picture", NamedImageHtml("no-such-picture"), nullptr},
        {"not a picture of the program", NamedImageHtml("../share/cadenzio/cddisc-black"), nullptr},
        {"a hidden name", NamedImageHtml(".png"), nullptr},
        {"no such picture at a size", czcontrols::NamedImageHtmlSquare("no-such-picture", 16), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a picture the result is nullopt and not an empty element, and there is nothing
        // further to compare.
        if (!c.size) {
            EXPECT_EQ(c.html, std::nullopt);
            continue;
        }
        ASSERT_TRUE(c.html);
        EXPECT_EQ(c.html->rfind(prefix, 0), 0u) << *c.html;
        // The size stands behind the long data address, so a failure prints just the last 40
        // characters of the element.
        EXPECT_NE(c.html->find(c.size), std::string::npos) << c.html->substr(c.html->size() - 40);
        // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print the bytes of both
        // pictures.
        EXPECT_TRUE(PictureOf(*c.html) == disc) << "the element carries the picture's bytes";
    }
}

TEST(ControlText, CommandAndShiftKeysAreExactModifierSets) {
    using namespace czui;
    // Control and Shift together satisfy neither test, because the whole set of modifiers must
    // match and not just contain the key. Releasing a key does not count as pressing it.
    const struct {
        UiKeyType type;
        uint32_t modifiers;
        bool cmd, shift;
    } cases[] = {
        {UiKeyType::KeyDown, kUiControl, true, false},
        {UiKeyType::KeyDown, kUiShift, false, true},
        {UiKeyType::KeyDown, kUiControl | kUiShift, false, false},
        {UiKeyType::KeyUp, kUiControl, false, false},
        {UiKeyType::KeyDown, 0, false, false},
        {UiKeyType::KeyDown, kUiControl | (1u << 20), true, false},  // bits beyond the modifiers do not count
    };
    for (const auto& c : cases) {
        // The letter plays no part in the expected answers. The fields not named here keep their
        // defaults.
        UiKeyEvent e{.type = c.type, .key = 'A', .modifiers = c.modifiers};
        EXPECT_EQ(czcontrols::IsCmdKeyDown(e), c.cmd) << c.modifiers;
        EXPECT_EQ(czcontrols::IsShiftKeyDown(e), c.shift) << c.modifiers;
    }
}
