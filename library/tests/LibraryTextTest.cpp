/*
 * Feeds the library's text functions fixed inputs and compares the answers as UTF-8, with W making
 * the wide strings and U turning results back. The key, name and path functions run from tables of
 * cases, while the raw tag form is written to bytes and read back. The path and genre tests set up
 * an isolated environment first, because their answers depend on the home and profile folders. The
 * genre list is kept for the whole process, so its test has to be the first caller of
 * GetGenreList.
 */
#include "library/text/LibraryText.h"

#include "base/process/CommandLine.h"
#include "base/process/Startup.h"
#include "base/tests/TestSupport.h"
#include "library/tests/LibraryTestSupport.h"
#include "platform/image/Image.h"
#include "tags/fields/FieldLists.h"
#include "tags/model/NTag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

namespace {

std::string U(const XStr& s)
{
    return s.UTF8();
}

XStr W(const char* utf8)
{
    return XStr(utf8, true);
}

TEST(LibraryText, ExamplesOfTheKeysAndNames)
{
    struct Case {
        const char* what;
        XStr got;
        const char* want;
    };
    // Both expected heads fit the sum of the lengths plus 32768 times the sum of their squares,
    // modulo 2^32. For 1 and 2 that is 3 + 5 * 32768 = 0x00028003. In the wrapping case the plain
    // sum 4294967295 + 70000 becomes 69999. The lengths themselves follow in decimal, unwrapped.
    XList oneTwo;
    oneTwo.Add(1);
    oneTwo.Add(2);
    XList none;
    XList big;  // sums wrap in 32 bits
    big.Add(0xFFFFFFFFu);
    big.Add(70000);
    // Brackets are cut from an opening one to the first closing one of its kind, so "a (b (c) d)
    // e" loses "(b (c)" and keeps " d) e" with both spaces. The plain album key drops bracketed
    // text and spaces; the disc key keeps them, adds no disc part for disc 0, leaves the extras'
    // case alone and is empty without an album. The artist form moves the last word to the front:
    // "Mary Ann Cole" gives "Cole, Mary Ann".
    const Case cases[] = {
        {"codec .ape", CodecDisplayName(W(".ape")), "Monkeys Audio"},
        {"codec .flac", CodecDisplayName(W(".flac")), "FLAC"},
        {"codec .wv", CodecDisplayName(W(".wv")), "Wavpack"},
        {"codec .Ogg", CodecDisplayName(W(".Ogg")), "Ogg Vorbis"},
        {"codec .m4a", CodecDisplayName(W(".m4a")), "M4A"},
        {"strip nested", StripBracketedText(W("a (b (c) d) e")), "a  d) e"},
        {"strip unmatched", StripBracketedText(W("x) [y {z")), "x) [y {z"},
        {"strip all kinds", StripBracketedText(W("A [Live] {x} (2003)")), "A   "},
        {"album key", NormaliseAlbumKey(W("The Lanterns"), W("Blue Harbour (Remastered)")), "lanterns-blueharbour"},
        {"album key various", NormaliseAlbumKey(W("Various Artists"), W("Hits 48")), "hits48"},
        {"album key no artist", NormaliseAlbumKey(W(""), W("Best Of - Live")), "bestof-live"},
        {"album key VA", NormaliseAlbumKey(W("VA"), W("Hits")), "hits"},
        {"album key no album", NormaliseAlbumKey(W("Duo"), W("")), "duo"},
        {"album key folds letters", NormaliseAlbumKey(W("Björk"), W("Début, tHe")), "bjork-debut"},
        {"album key trailing the", NormaliseAlbumKey(W("Lanterns"), W("Tides, The")), "lanterns-tides"},
        {"disc key", NormaliseAlbumKeyWithDisc(W("The Lanterns"), W("Tides"), 2, nullptr, nullptr),
         "lanterns-tides-disc2"},
        {"disc key extras", NormaliseAlbumKeyWithDisc(W("Duo"), W("Live (Mono)"), 0, L"x1", L"Y2"),
         "duo-live (mono)-x1-Y2"},
        {"disc key compilation", NormaliseAlbumKeyWithDisc(W("Compilation"), W("Hits"), 1, nullptr, nullptr),
         "hits-disc1"},
        {"disc key without album", NormaliseAlbumKeyWithDisc(W("Duo"), W(""), 3, nullptr, nullptr), ""},
        {"lengths 1 2", AlbumLengthsKey(oneTwo), "00028003;1;2"},
        {"lengths none", AlbumLengthsKey(none), "00000000"},
        {"lengths wrap", AlbumLengthsKey(big), "0881916F;4294967295;70000"},
        {"artist the", NormaliseArtistForMatch(W("The Lanterns")), "Lanterns, the"},
        {"artist feat", NormaliseArtistForMatch(W("Ann Lee feat. Bo Ray")), "Lee, Ann"},
        {"artist trailing the", NormaliseArtistForMatch(W("Quiet Hours, The")), "Hours, Quiet the"},
        {"artist solo", NormaliseArtistForMatch(W("Solo")), "Solo"},
        {"artist one word the", NormaliseArtistForMatch(W("Lanterns, The")), "Lanterns, the"},
        {"artist ampersand", NormaliseArtistForMatch(W("  Mary  Ann Cole & Band ")), "Cole, Mary Ann"},
        {"artist bracket", NormaliseArtistForMatch(W("Joe Bloggs [UK]")), "Bloggs, Joe"},
        {"fold lower", FoldLatinLower(W("ÀÉÎÕÜ ß Ŋ ǂ")), "aeiou b n _"},
    };
    // The functions already ran while the table was being built; this loop only compares.
    for (const Case& c : cases)
        EXPECT_EQ(U(c.got), c.want) << c.what;
}

TEST(LibraryText, LosslessQualityLooksAtAudioQualityOnly)
{
    struct Case {
        const char* name;
        const char* value;
        bool lossless;
    } cases[] = {
        {nullptr, nullptr, false},
        {"Audio Quality", "Perfect (Lossless)", true},
        {"audio quality", "LOSSLESS", true},
        {"Audio Quality", "Lossy 320k", false},
        {"Encoder", "lossless", false},
    };
    for (const Case& c : cases) {
        NTag props;
        // The row of nulls stands for a tag with no fields, so no string is built from a null
        // pointer.
        if (c.name)
            props.Add(XStr(c.name, true).p, XStr(c.value, true).p);
        EXPECT_EQ(IsLosslessQuality(props), c.lossless) << (c.value ? c.value : "(none)");
    }
}

// The placeholder covers are found where the program (here the test
// program, in the build tree) keeps its files: a disc on a transparent
// background, light for dark themes and dark for light ones.
TEST(LibraryText, PlaceholderCoversLieWithTheProgram)
{
    EXPECT_EQ(U(CDDiscBlackImagePath()), U(BundleResourcePath(L"cddisc-black.png")));
    EXPECT_EQ(U(CDDiscWhiteImagePath()), U(BundleResourcePath(L"cddisc-white.png")));
    EXPECT_NE(U(CDDiscBlackImagePath()), U(CDDiscWhiteImagePath()));
    struct Case {
        XStr path;
        bool light;
    } cases[] = {{CDDiscWhiteImagePath(), true}, {CDDiscBlackImagePath(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.path));
        const std::string bytes = cztest::ReadFile(U(c.path));
        czplatform::image::Image picture;
        ASSERT_TRUE(picture.Decode(bytes.data(), bytes.size())) << picture.Error();
        EXPECT_EQ(picture.SourceFormat(), czplatform::image::FormatPNG);
        // The pixel arithmetic below steps four bytes a pixel, so any other channel count has to
        // end the test here.
        ASSERT_EQ(picture.Channels(), 4u);
        const uint32_t w = picture.Width(), h = picture.Height();
        ASSERT_GT(w, 64u);
        // Rows follow each other without padding. Widening y before the multiplication keeps the
        // offset from wrapping in 32 bits.
        const auto pixel = [&](uint32_t x, uint32_t y) { return picture.Pixels().data() + (size_t(y) * w + x) * 4; };
        EXPECT_EQ(pixel(0, 0)[3], 0) << "a corner shows the background";
        EXPECT_EQ(pixel(w / 2, h / 2)[3], 0) << "the hole shows the background";
        // Centred across and an eighth of the way down, this point lies on the disc itself,
        // between the hole and the top edge.
        const uint8_t* disc = pixel(w / 2, h / 8);
        EXPECT_EQ(disc[3], 255);
        EXPECT_EQ(disc[0] > 128, c.light);
    }
}

TEST(LibraryText, Utf8RawFormRoundTripsAndRefusesCutInput)
{
    NTag tags;
    tags.Add(L"TITLE", W("Ünïcode 🎵").p);
    tags.Add(L"ARTIST", L"");
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0x00, 0x01};
    STInternalTag* art = tags.AddBytes(L"_albumart_1_Front", jpeg, sizeof jpeg);
    // An element that holds bytes is written without its text, so this value must be gone after
    // reading back.
    art->Value = XStr(L"dropped");
    XMem raw;
    ASSERT_TRUE(TagsToRawUTF8(tags, raw));
    EXPECT_EQ(raw.size, TagsRawUTF8Size(tags));
    // Golden layout of the first element: length, name, NUL, value, NUL.
    const std::string bytes(reinterpret_cast<const char*>(raw.ptr), size_t(raw.size));
    const std::string title = "TITLE";
    const std::string value = W("Ünïcode 🎵").UTF8();
    // The length counts its own four bytes but not the four before it. Here the value takes 14
    // bytes, which gives 4 + 5 + 1 + 14 + 1 = 25.
    const uint32_t length = uint32_t(4 + title.size() + 1 + value.size() + 1);
    // The explicit size is needed because the literal contains NULs; without it the string would
    // end after the first byte.
    std::string head("\x03\0\0\0", 4);
    head += std::string(reinterpret_cast<const char*>(&length), 4) + title + '\0' + value + '\0';
    EXPECT_EQ(bytes.substr(0, head.size()), head);

    NTag back;
    ASSERT_TRUE(TagsFromRawUTF8(back, raw.ptr, int64_t(raw.size)));
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(U(back.GetAt(0)->Value), value);
    EXPECT_EQ(back.GetAt(2)->Data.size, sizeof jpeg);
    EXPECT_TRUE(back.GetAt(2)->Value.IsEmpty());

    // The cuts fall one byte before the end, just after the first element's two four-byte numbers,
    // and inside its very first number.
    for (int64_t cut : {int64_t(raw.size) - 1, int64_t(9), int64_t(3)}) {
        NTag partial;
        // A field present beforehand shows that a refused read empties the tag, rather than
        // keeping old fields or the elements read before the cut.
        partial.Add(L"OLD", L"x");
        EXPECT_FALSE(TagsFromRawUTF8(partial, raw.ptr, cut)) << cut;
        EXPECT_EQ(partial.Count(), 0) << cut;
    }
}

// Folders shown short: the home folder as "~", its standard folders by
// their own names (only whole, case-sensitive names), every trailing "/"
// gone; nothing else of the path is touched.
TEST(LibraryText, ShortenDisplayPath)
{
    // This has to come before HOME is read, so that the cases are built on the same home folder
    // the function sees.
    cztest::IsolatedEnv env;
    const std::string home = std::getenv("HOME");
    // The home prefix counts only when it ends at a slash or at the end of the path, so home +
    // "x/Music" stays whole. A leading "~" is treated as home too, and "/" alone loses its only
    // slash and becomes empty.
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {home + "/Music/Rock", "Music/Rock"},
        {home + "/Music/Rock///", "Music/Rock"},
        {home + "/Music", "Music"},
        {home + "/Documents/a/../b", "Documents/a/../b"},
        {home + "/Downloads/x", "Downloads/x"},
        {home + "/Desktop/x", "Desktop/x"},
        {home + "/Movies/x", "Movies/x"},
        {home + "/Public/x", "Public/x"},
        {home + "/Pictures/Music/x", "Pictures/Music/x"},
        {home, "~"},
        {home + "/", "~"},
        {home + "/music/x", "~/music/x"},
        {home + "/Musical/x", "~/Musical/x"},
        {home + "/Other/Music/x", "~/Other/Music/x"},
        {home + "x/Music", home + "x/Music"},
        {"/srv/Music//", "/srv/Music"},
        {"~/Music/x", "Music/x"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U(ShortenDisplayPath(XStr(c.path.c_str(), true))), c.shown) << c.path;
}

// The local time with its milliseconds, in the fixed-width form (which
// sorts as the times do).
TEST(LibraryText, LocalTimestampText)
{
    const auto secondText = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    // The clock is read on both sides of the calls because a second may tick over between them;
    // each text must then match one of the two readings.
    const time_t before = time(nullptr);
    const std::string first = U(LocalTimestampText());
    const std::string second = U(LocalTimestampText());
    const time_t after = time(nullptr);
    const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
    for (const std::string& text : {first, second}) {
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        // The first 19 characters are the date and time down to the second, without the point and
        // milliseconds.
        const std::string seconds = text.substr(0, 19);
        EXPECT_TRUE(seconds == secondText(before) || seconds == secondText(after)) << text;
    }
    // Equal texts are allowed, since both calls can fall within the same millisecond.
    EXPECT_LE(first, second);
}

// The genre list: the first call makes the profile folder and the file
// with the built-in genres, and answers them sorted with case ignored;
// later calls answer that same list, however the file changed since.
TEST(LibraryText, GenreListIsReadOnceAndKept)
{
    libtest::Profile profile;
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    XStr folder;
    GetProfileFolder(folder);
    // Removing the folder makes the next call create both it and the genre file.
    std::filesystem::remove_all(U(folder));

    XStrList genres;
    GetGenreList(genres);
    const std::string file = cztest::ReadFile(U(GenresFilePath()));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kBuiltInGenreCount) << "one line per built-in genre";
    std::vector<std::string> names;
    for (int64_t i = 0; i < genres.Count(); ++i)
        names.push_back(U(genres[i]));
    ASSERT_EQ(names.size(), size_t(kBuiltInGenreCount));
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("Acapella"), at("Acid"));
    // By byte values "R" sorts before "a", which would put AlternRock first; with case ignored,
    // "a" comes before "r".
    EXPECT_LT(at("Alternative"), at("AlternRock")) << "case ignored";
    EXPECT_GT(at("R&B"), at("Punk Rock"));

    // The file now holds a single genre, so a list read from disk again would differ in length
    // from the kept one.
    cztest::WriteFile(U(GenresFilePath()), "Zydeco\r\n");
    XStrList again;
    GetGenreList(again);
    ASSERT_EQ(again.Count(), genres.Count());
    for (int64_t i = 0; i < genres.Count(); ++i)
        EXPECT_EQ(U(again[i]), names[size_t(i)]);
    EXPECT_EQ(SNGlobalOptions::standardGenres(), names) << "the tag editor's list is the same kept list";
    XStrList reread;
    // This reads the file itself, past the kept list. It shows that the rewrite did reach the disk
    // and that the CR LF is not part of the name.
    LoadGenresFile(reread);
    ASSERT_EQ(reread.Count(), 1);
    EXPECT_EQ(U(reread[0]), "Zydeco");
}

} // namespace
