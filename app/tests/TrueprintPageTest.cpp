// The rip verification's result panel and options without a window: the
// verdict lines and status images of the album rows, the category menu and
// the modes it switches, the search, exclusion, the tag menu, the corrupted
// files' deletion state, the report, the six settings, and sorting and
// searching among many albums.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/trueprint/TrueprintPage.h"
#include "app/trueprint/TrueprintSettings.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"

namespace {

using Image = CZTrueprintPage::StatusImage;

// Stands in for the windowed page: the two reload hooks record their calls instead of redrawing,
// so a test can check which rows a change asked to have shown again.
class TestPage : public CZTrueprintPage {
public:
    static std::shared_ptr<TestPage> create() { return std::shared_ptr<TestPage>(new TestPage); }
    int reloads = 0;
    std::vector<int64_t> reloadedEntries;

protected:
    void reloadAll() override { ++reloads; }
    void reloadEntry(int64_t entry) override { reloadedEntries.push_back(entry); }
};

// Builds an album whose tracks are numbered from 1. The length of Tracks is where verdict lines
// such as "3 Tracks" get their number; the accurate and inaccurate counts are left for the caller
// to set.
STTPAlbum Album(const char* artist, const char* title, uint32_t tracks = 1)
{
    STTPAlbum a;
    a.AlbumArtist = XStr(artist);
    a.Album = XStr(title);
    // The key is artist and title joined, as in "Blue Nile-Hats". Two albums built with the same
    // pair would share a key, so the lists here use distinct pairs.
    a.AlbumKey = XStr((std::string(artist) + "-" + title).c_str());
    for (uint32_t t = 1; t <= tracks; ++t) {
        STTPTrack track;
        track.TrackNumber = t;
        track.FileNameIndex = 9999;  // no file
        a.Tracks.push_back(track);
    }
    return a;
}

// Adds one file as a pair of records, the path in FileNames and its entry in FileIndex, tied by
// the same FileKey.
void AddFile(clTrueprintCommon& e, const std::string& path)
{
    FileNameEntry* n = e.FileNames.AddNew();
    // The count is read after the entry is added, so each further file gets a key of its own.
    n->FileKey = uint32_t(100 + e.FileNames.Count());
    n->Path = XStr(path.c_str());
    FileIndexRecord* r = e.FileIndex.AddNew();
    r->FileKey = n->FileKey;
}

// Two accurate albums, one with errors, one that cannot be checked, and two
// corrupted files when asked for.
std::shared_ptr<clTrueprintCommon_Mac> Engine(bool corrupted)
{
    auto e = std::make_shared<clTrueprintCommon_Mac>();
    e->Albums.push_back(Album("Miles Davis", "Kind of Blue", 5));
    e->Albums.back().AccurateCount = 5;
    e->Albums.push_back(Album("Nina Simone", "Pastel Blues", 9));
    e->Albums.back().AccurateCount = 9;
    e->Albums.push_back(Album("Blue Nile", "Hats", 7));
    e->Albums.back().AccurateCount = 5;
    e->Albums.back().InaccurateCount = 2;
    e->Albums.back().InaccurateTracks = {2, 3};
    e->Albums.push_back(Album("Solo", "Tape", 2));
    e->Albums.back().Verdict = XStr("Cannot Check: Incomplete Album");
    // The category lists hold positions in Albums, not copies: 2 in Errors is "Hats", the third
    // album pushed. Reordering the pushes above means renumbering these lists.
    e->Accurate = {0, 1};
    e->Errors = {2};
    e->CannotCheck = {3};
    e->AllAlbums = {0, 1, 2, 3};
    if (corrupted) {
        AddFile(*e, "/nowhere/a.flac");
        // A path below HOME, which the row is expected to shorten to "~". HOME is read at this
        // call and must still be the same when the page builds the row.
        AddFile(*e, std::string(getenv("HOME")) + "/Music/b.flac");
        // These are positions in the order the files were added, not file keys.
        e->Corrupted = {0, 1};
    }
    return e;
}

// The titles in the order the page shows them. Only for the album categories: among the corrupted
// files albumRow gives null, which this would dereference.
std::vector<std::string> Items(const std::shared_ptr<TestPage>& page)
{
    std::vector<std::string> titles;
    for (int64_t i = 0; i < page->numEntries(); ++i)
        titles.push_back(page->albumRow(i)->title);
    return titles;
}

TEST(TrueprintPage, VerdictLinesAndImages)
{
    struct Case {
        const char* name;
        // The engine's category number, which is not a menu position: 0 accurate, 1 errors, 2 not
        // present, 3 cannot check, 4 all albums. ExportReport takes the same numbers, with 5 for
        // the corrupted files.
        uint32_t category;
        uint32_t accurate;
        std::vector<uint64_t> inaccurate;
        std::vector<uint64_t> unverifiable;
        const char* status;
        uint32_t tracks;
        std::vector<std::string> lines;
        Image image;
    };
    // Three or more tracks in a row are joined, so 3, 4, 5, 7 reads "3-5, 7", while the pair 1, 2
    // stays "1, 2". Verbs and nouns follow the count. Unverifiable tracks take the Accurate image
    // away even in the accurate category, and the list of all albums gives only the track count
    // but keeps the image.
    const Case cases[] = {
        {"errors on a run and a lone track", 1, 12, {3, 4, 5, 7}, {}, "", 16,
         {"12 Tracks Accurate  Tracks 3-5, 7 Have Errors"}, Image::Inaccurate},
        {"one error", 1, 0, {2}, {}, "", 2, {"Track 2 Has Errors"}, Image::Inaccurate},
        {"one accurate track", 0, 1, {}, {}, "", 1, {"1 Track Accurate"}, Image::Accurate},
        {"two unverifiable beside accurate", 0, 3, {}, {1, 2}, "", 5, {"3 Tracks Accurate  Tracks 1, 2 Unverifiable"},
         Image::NoMatch},
        {"cannot check", 3, 0, {}, {}, "Cannot Check: Not Lossless CD Quality", 3,
         {"Cannot Check: Not Lossless CD Quality", "3 Tracks"}, Image::NoMatch},
        {"not present, one track", 2, 0, {}, {}, "", 1, {"1 Track"}, Image::None},
        {"total list of an accurate album", 4, 4, {}, {}, "", 4, {"4 Tracks"}, Image::Accurate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STTPAlbum a = Album("a", "b", c.tracks);
        a.AccurateCount = c.accurate;
        // The counts are taken from the track lists so that the two agree within a case.
        a.InaccurateCount = uint32_t(c.inaccurate.size());
        a.InaccurateTracks = c.inaccurate;
        a.NotEnoughCount = uint32_t(c.unverifiable.size());
        a.NotEnoughTracks = c.unverifiable;
        a.Verdict = XStr(c.status);
        // Set anew for each case, so that no image is carried over from the case before.
        Image image = Image::None;
        EXPECT_EQ(TrueprintVerdictLines(a, c.category, image), c.lines);
        EXPECT_EQ(image, c.image);
    }
}

TEST(TrueprintPage, MenusModesAndSearch)
{
    // Declared first, so it is destroyed last and outlives the page and its engine.
    cztest::IsolatedEnv env;
    auto page = TestPage::create();
    page->setData(Engine(false));
    // Without corrupted files the panel opens on the albums with errors.
    EXPECT_EQ(page->mainModeItems(),
              (std::vector<std::string>{"1 Album With Ripping Errors", "2 Albums Accurately Ripped",
                                        "1 Album Cannot Check", "4 Total Albums"}));
    EXPECT_EQ(page->sortByModeItems(),
              (std::vector<std::string>{"Sort by Artist - Album", "Sort by Album", "Sort by Newest Albums"}));
    // mainMode gives the category, while mainModeChanged takes a position in the menu. Here
    // position 0 is category 1, because the menu begins with the errors.
    EXPECT_EQ(page->mainMode(), 1u);
    EXPECT_EQ(page->headerText(), "1 Album With Ripping Errors");
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Hats"}));
    EXPECT_TRUE(page->canWriteTags());

    // Position 3 of this menu is the list of all albums, which mixes verified and unverified
    // results, so writing tags is not offered.
    page->mainModeChanged(3);
    EXPECT_FALSE(page->canWriteTags());
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Hats", "Kind of Blue", "Pastel Blues", "Tape"}));
    // By artist the order is Blue Nile, Miles Davis, Nina Simone, Solo, and their titles happen to
    // sort the same way, so both sort modes give one list. The engine's own order would begin with
    // "Kind of Blue".
    page->sortModeChanged(1);
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Hats", "Kind of Blue", "Pastel Blues", "Tape"}));
    // Both words in the title, or both in the artist; the second only after
    // a space.
    page->onSearch("kind blue");
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Kind of Blue"}));
    page->onSearch("blue nile");
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Hats"}));
    page->onSearch("blue kind");  // "Kind" starts the title: no space before it
    EXPECT_TRUE(Items(page).empty());
    // "blue" is found in "Pastel Blues", but "ues" stands only inside a word, with no space before
    // it.
    page->onSearch("blue ues");
    EXPECT_TRUE(Items(page).empty());
    // Case is ignored. "Hats" is found through its artist, Blue Nile, the other two through their
    // titles.
    page->onSearch("BLUE");
    EXPECT_EQ(Items(page), (std::vector<std::string>{"Hats", "Kind of Blue", "Pastel Blues"}));
    // Another category clears the search.
    page->mainModeChanged(1);
    EXPECT_EQ(page->searchText(), "");
    page->mainModeChanged(99);  // out of range: accurate
    EXPECT_EQ(page->mainMode(), 0u);
}

TEST(TrueprintPage, CorruptedModeDeletionAndReport)
{
    cztest::IsolatedEnv env;
    auto engine = Engine(true);
    auto page = TestPage::create();
    page->setData(engine);
    ASSERT_EQ(page->mainModeItems().front(), "2 Tracks Corrupted");
    EXPECT_TRUE(page->showingCorrupted());
    EXPECT_FALSE(page->searchEnabled());
    EXPECT_FALSE(page->albumRow(0));
    // A search is dropped in this mode, not kept for the next category.
    page->onSearch("x");
    EXPECT_EQ(page->searchText(), "");
    ASSERT_EQ(page->numEntries(), 2);
    EXPECT_EQ(page->corruptedRow(0)->display, "/nowhere/a.flac");
    EXPECT_EQ(page->corruptedRow(1)->display, "~/Music/b.flac");
    EXPECT_EQ(page->corruptedRow(1)->deleteTitle, "Delete");
    EXPECT_FALSE(page->corruptedRow(2));

    // The user ticked "do not ask again": stored; the row reads "Deleted".
    page->corruptedDeleted(1, true, false);
    // The setting is stored as the opposite of "confirm": 1 means the question is no longer asked.
    EXPECT_EQ(XRegistry::GetDWORD(L"TP-NoConfirmFileDelete"), 1u);
    EXPECT_EQ(page->reloadedEntries, std::vector<int64_t>{1});
    EXPECT_EQ(page->corruptedRow(1)->deleteTitle, "Deleted");
    EXPECT_FALSE(page->corruptedRow(1)->enabled);
    EXPECT_TRUE(page->corruptedRow(0)->enabled);
    // The deleted file keeps its place in the list, so the positions of the other rows still hold.
    EXPECT_EQ(engine->Corrupted.size(), 2u);

    XStr expected;
    engine->ExportReport(expected, 5, {});
    EXPECT_EQ(page->reportText(), expected.UTF8());

    page->mainModeChanged(2);
    ASSERT_EQ(page->mainMode(), 0u);
    // The category's albums are passed in the order shown. The string is reused without clearing,
    // so the comparison relies on ExportReport replacing its content.
    engine->ExportReport(expected, 0, {0, 1});
    EXPECT_EQ(page->reportText(), expected.UTF8());
}

TEST(TrueprintPage, ExcludingTurnsTheButtonIntoRestore)
{
    cztest::IsolatedEnv env;
    std::filesystem::create_directories(env.dir.path + "/appdata/Cadenzio");
    auto page = TestPage::create();
    page->setData(Engine(false));
    EXPECT_EQ(page->albumRow(0)->excludeTitle, "Exclude This Album");
    // Row 0 is "Hats", since the page opens on the errors. The same call excludes an album and,
    // made again, restores it.
    page->onDoNotCheck(0);
    EXPECT_EQ(page->albumRow(0)->excludeTitle, "Restore");
    EXPECT_EQ(page->reloadedEntries, std::vector<int64_t>{0});
    // The list lives in its file: a new run (a new engine) knows it.
    auto again = TestPage::create();
    auto engine = Engine(false);
    // The engine built here starts without exclusions, so the saved list is handed over before
    // setData. The album is known again because both engines build it with the same key.
    engine->Ignored = LoadIgnoredAlbums();
    again->setData(engine);
    EXPECT_EQ(again->albumRow(0)->excludeTitle, "Restore");
    page->onDoNotCheck(0);
    EXPECT_EQ(page->albumRow(0)->excludeTitle, "Exclude This Album");
    EXPECT_EQ(LoadIgnoredAlbums().Count(), 0);
}

TEST(TrueprintPage, SettingsMapToTheirValues)
{
    cztest::IsolatedEnv env;
    // An empty store: everything on except the two stricter checks.
    const CZTrueprintSettings defaults;
    EXPECT_EQ(CZTrueprintSettings::Load(), defaults);

    struct Case {
        // A pointer to the member lets one loop flip each setting in turn.
        bool CZTrueprintSettings::*field;
        const wchar_t* name;
        uint32_t storedWhenFlipped;
    };
    // The first four names state the opposite of their field, which is on by default; the last two
    // agree with theirs, which is off. So flipping any field from its default stores 1, and 0
    // stands for the default throughout. The names must match the stored ones letter for letter,
    // "TP-NoRecyle" included.
    const Case cases[] = {
        {&CZTrueprintSettings::albumMatchByFolder, L"TP-NoGroupAlbums", 1},
        {&CZTrueprintSettings::useTrueprintTag, L"TP-NoQuickLookupBasedOnCRCInTag", 1},
        {&CZTrueprintSettings::deleteToRecycleBin, L"TP-NoRecyle", 1},
        {&CZTrueprintSettings::confirmDeletion, L"TP-NoConfirmFileDelete", 1},
        {&CZTrueprintSettings::skipReportingLossy, L"TP-SkipNonCDQualityReport", 1},
        {&CZTrueprintSettings::requireConfidence2, L"TP-ReqTwoOrMore", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.name).UTF8());
        CZTrueprintSettings s;
        s.*c.field = !(s.*c.field);
        ASSERT_TRUE(s.Commit());
        EXPECT_EQ(XRegistry::GetDWORD(c.name), c.storedWhenFlipped);
        // Comparing the whole structure also shows that flipping one setting left the other five
        // alone.
        EXPECT_EQ(CZTrueprintSettings::Load(), s);
        // Back to the defaults, so that the next case again differs in one setting only.
        ASSERT_TRUE(defaults.Commit());
        EXPECT_EQ(XRegistry::GetDWORD(c.name), 0u);
    }
}

// The result list of a large library sorts and searches in a moment.
TEST(TrueprintPage, ManyAlbumsSortAndSearch)
{
    cztest::IsolatedEnv env;
    auto e = std::make_shared<clTrueprintCommon_Mac>();
    for (int i = 0; i < 2000; ++i) {
        // 7919 and 2000 share no factor, so each artist number from 0 to 1999 comes up once, in
        // scattered order: album 1 gets 1919, album 2 gets 1838. The sort by artist therefore has
        // real work to do.
        const std::string artist = "Artist " + std::to_string((i * 7919) % 2000);
        const std::string title = "Album " + std::to_string(i);
        e->Albums.push_back(Album(artist.c_str(), title.c_str(), 10));
        e->Albums.back().AccurateCount = 10;
        e->Accurate.push_back(uint32_t(i));
        e->AllAlbums.push_back(uint32_t(i));
    }
    auto page = TestPage::create();
    // The clock starts once the albums are built, so only the page's own work is timed.
    const auto start = std::chrono::steady_clock::now();
    page->setData(e);
    ASSERT_EQ(page->numEntries(), 2000);
    page->sortModeChanged(1);
    // "19" has to follow a space, so "Album 119" is not found: 1 + 10 + 100 titles remain.
    page->onSearch("album 19");
    EXPECT_EQ(page->numEntries(), 111);  // 19, 190-199, 1900-1999
    EXPECT_EQ(page->albumRow(0)->title, "Album 19");
    page->onSearch("");
    page->sortModeChanged(0);
    // Only album 0 yields artist number 0, so the first row is certain.
    EXPECT_EQ(page->albumRow(0)->artist, "Artist 0");
    // A wide limit against sorting or searching that grows out of hand, not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
