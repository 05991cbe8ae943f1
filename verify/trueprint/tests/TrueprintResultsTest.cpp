// What the result panel reads after a run: summary lines, sorting, the
// search filter, the report (against a golden file), the excluded state and
// the result tags of an album's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

using tptest::S;
using tptest::Texts;

STTPAlbum Album(const wchar_t* artist, const wchar_t* title, const wchar_t* key)
{
    STTPAlbum a;
    a.AlbumArtist = artist;
    a.Album = title;
    a.AlbumKey = key;
    return a;
}

// Albums hold pictures, which are moved, not copied.
template <class... A>
void Put(clTrueprintCommon& e, A&&... albums)
{
    (e.Albums.push_back(std::move(albums)), ...);
}

STTPTrack Track(uint32_t file, uint32_t number)
{
    STTPTrack t;
    t.FileNameIndex = file;
    t.TrackNumber = number;
    return t;
}

void AddFile(clTrueprintCommon& e, const char* path, uint64_t modified, uint64_t created)
{
    FileNameEntry* n = e.FileNames.AddNew();
    n->FileKey = uint32_t(100 + e.FileNames.Count() - 1);
    n->FileModTime = modified;
    n->FileCreateTime = created;
    n->Path = XStr(path);
}

TEST(TrueprintResults, SummaryLinesAndCategories)
{
    clTrueprintCommon e;
    e.Albums.resize(3);
    e.AllAlbums = {0, 1, 2};
    e.Accurate = {2};
    e.Errors = {0, 1};
    XStrList lines;
    std::vector<uint32_t> codes;
    e.GetSummaryLines(lines, codes);
    EXPECT_EQ(Texts(lines), (std::vector<std::string>{"2 Albums With Ripping Errors", "1 Album Accurately Ripped",
                                                      "3 Total Albums"}));
    EXPECT_EQ(codes, (std::vector<uint32_t>{1, 0, 4}));

    e.Albums.resize(7);
    e.AllAlbums = {0, 1, 2, 3, 4, 5, 6};
    e.NotPresent = {3};
    e.CannotCheck = {4, 5};
    e.Excluded = {6};
    e.Corrupted = {0};
    e.GetSummaryLines(lines, codes);
    EXPECT_EQ(Texts(lines),
              (std::vector<std::string>{"1 Track Corrupted", "2 Albums With Ripping Errors", "1 Album Accurately Ripped",
                                        "1 Album Not Present in Trueprint", "2 Albums Cannot Check",
                                        "1 Album User Excluded", "7 Total Albums"}));
    EXPECT_EQ(codes, (std::vector<uint32_t>{5, 1, 0, 2, 3, 6, 4}));

    EXPECT_EQ(e.GetCategoryList(0), &e.Accurate);
    EXPECT_EQ(e.GetCategoryList(3), &e.CannotCheck);
    EXPECT_EQ(e.GetCategoryList(6), &e.Excluded);
    EXPECT_EQ(e.GetCategoryList(5), nullptr);
    EXPECT_EQ(e.GetCategoryList(4), &e.AllAlbums);
    EXPECT_EQ(e.GetCategoryList(77), &e.AllAlbums);

    // An empty run still has its total line.
    clTrueprintCommon empty;
    empty.GetSummaryLines(lines, codes);
    EXPECT_EQ(Texts(lines), (std::vector<std::string>{"0 Total Albums"}));
}

TEST(TrueprintResults, SortModes)
{
    clTrueprintCommon e;
    AddFile(e, "/m/a", 50, 40);   // 40
    AddFile(e, "/m/b", 10, 90);   // 10
    AddFile(e, "/m/c", 70, 80);   // 70
    Put(e, Album(L"Zed", L"b side", L"zed-b side"), Album(L"", L"Anthology", L"anthology"),
                Album(L"Abba", L"Gold", L"Abba-gold"), Album(L"", L"x", L"x-none"));
    e.Albums[0].Tracks = {Track(0, 1)};
    e.Albums[1].Tracks = {Track(1, 1)};
    e.Albums[2].Tracks = {Track(2, 1)};
    // Album 3 has no track: nothing to compare by age.
    struct Case
    {
        uint32_t mode;
        std::vector<uint32_t> order;
    } cases[] = {
        // "anthology" has no "-": it sorts as "va-anthology", after "abba-"
        // and before "x-" and "zed-".
        {0, {2, 1, 3, 0}},
        {1, {1, 0, 2, 3}},
        {2, {2, 0, 1, 3}},
        {9, {3, 1, 2, 0}},  // no such mode: the order stays
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> list = {3, 1, 2, 0};
        e.SortAlbums(list, c.mode);
        EXPECT_EQ(list, c.order) << c.mode;
        EXPECT_EQ(e.SortMode, c.mode);
    }
    // An index beyond the albums goes last and never compares.
    std::vector<uint32_t> list = {9, 0, 2};
    e.SortAlbums(list, 1);
    EXPECT_EQ(list, (std::vector<uint32_t>{0, 2, 9}));
    EXPECT_FALSE(e.CompareAlbums(9, 0));
    EXPECT_FALSE(e.CompareAlbums(0, 9));
}

TEST(TrueprintResults, SearchFilter)
{
    clTrueprintCommon e;
    Put(e, Album(L"Crooner", L"Love Songs", L"1"), Album(L"Song Birds", L"Love", L"2"),
                Album(L"LOVE SONGBOOK", L"", L"3"), Album(L"x", L"Lovesong", L"4"), Album(L"y", L"Glove song", L"5"));
    struct Case
    {
        const wchar_t* text;
        std::vector<uint32_t> kept;
    } cases[] = {
        // Both words in one text; words are not mixed between title and
        // artist; a later word starts after a blank.
        {L"love song", {0, 2, 4}},
        {L"love", {0, 1, 2, 3, 4}},
        {L"songs love", {}},
        {L"SONG", {0, 1, 2, 3, 4}},
        {L"birds", {1}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> result = {77};
        e.FilterAlbums(result, {0, 1, 2, 3, 4, 99}, XStr(c.text));
        EXPECT_EQ(result, c.kept) << S(XStr(c.text));
    }
}

// The report of every kind of album record, against a golden file.
TEST(TrueprintResults, ReportMatchesGoldenFile)
{
    cztest::IsolatedEnv env;
    clTrueprintCommon e;
    AddFile(e, "/m/Tides/01.flac", 1, 1);
    AddFile(e, "/m/Tides/02.flac", 1, 1);
    AddFile(e, "/m/Mix/a.flac", 1, 1);
    AddFile(e, "/m/Loose/x.flac", 1, 1);
    AddFile(e, "/m/Loose/y.flac", 1, 1);
    AddFile(e, "/m/bad.flac", 1, 1);
    Put(e, Album(L"The Band", L"Tides", L"k0"), Album(L"", L"Mix", L"k1"), Album(L"Loose", L"Ends", L"k2"),
                Album(L"", L"", L"k3"));
    STTPAlbum& tides = e.Albums[0];
    tides.DiscID = L"002-00000fa0-00002af9-08002802#002-00000fa1-00002afa-08002803";
    tides.ResultLines.Add({L"Track 1: Trueprint Verified Confidence 5, Pressing Offset +0 [TPv2 CRC 0A1B2C3D]",
                           L"Track 2: Track InAccurate", L""});
    tides.TrackPaths.Add({L"/m/Tides/01.flac", L"/m/Tides/02.flac", L""});
    tides.Verdict = L"Cannot Check: Incomplete Album";
    e.Albums[1].TrackPaths.Add(L"/m/Mix/a.flac");
    e.Albums[1].Verdict = L"Cannot Check: Not Lossless CD Quality";
    e.Albums[2].Tracks = {Track(4, 2), Track(3, 0), Track(99, 1)};
    e.Albums[3].Verdict = L"Cannot Check: Not In Trueprint";
    FileIndexRecord* r = e.FileIndex.AddNew();
    r->FileKey = 105;
    r = e.FileIndex.AddNew();
    r->FileKey = 999;  // no file-name entry
    e.Corrupted = {0, 1};

    const std::vector<uint32_t> albums = {0, 1, 2, 3, 42};
    XStr errors, cannot, corrupted;
    e.ExportReport(errors, 1, albums);
    e.ExportReport(cannot, 3, albums);
    e.ExportReport(corrupted, 5, albums);
    const std::string text = S(errors) + "\r\n====\r\n" + S(cannot) + "\r\n====\r\n" + S(corrupted);
    const std::string golden = cztest::ReadFile(CZ_SOURCE_DIR "/verify/trueprint/tests/data/report.txt");
    EXPECT_EQ(text, golden);

    // The file form: UTF-16 with byte-order mark, every line ended.
    const std::string path = env.dir.path + "/report.txt";
    ASSERT_TRUE(e.SaveReportFile(5, albums, XStr(path)));
    std::string want = "\xFF\xFE";
    for (const char* line : {"Corrupted Tracks", "", "", "/m/bad.flac"}) {
        for (const char* c = line; *c; ++c)
            want += std::string{*c, '\0'};
        want += std::string("\r\0\n\0", 4);
    }
    EXPECT_EQ(cztest::ReadFile(path), want);
    // A name byte that is not UTF-8 is written as U+FFFD: the file stays
    // valid UTF-16 for the program that opens it.
    e.FileNames.GetAt(5)->Path = PathFromBytes("/m/b\xE4" "d.flac");
    ASSERT_TRUE(e.SaveReportFile(5, albums, XStr(path)));
    const std::string name = std::string("/\0m\0/\0b\0\xFD\xFF" "d\0.\0f\0l\0a\0c\0", 22);
    EXPECT_EQ(cztest::ReadFile(path), want.substr(0, want.size() - 26) + name + std::string("\r\0\n\0", 4));
    e.FileNames.GetAt(5)->Path = XStr("/m/bad.flac");
    EXPECT_EQ(S(e.GetRowFilePath(0)), "/m/bad.flac");
    EXPECT_EQ(S(e.GetRowFilePath(1)), "");
    EXPECT_EQ(S(e.GetRowFilePath(2)), "");
}

TEST(TrueprintResults, ExcludingAnAlbumToggles)
{
    cztest::IsolatedEnv env;
    std::filesystem::create_directories(env.dir.path + "/appdata/Cadenzio");
    clTrueprintCommon e;
    Put(e, Album(L"a", L"b", L"a-b"), Album(L"c", L"d", L"c-d"));
    e.Ignored.Add({L"c-d", L"c-d", L"x-y"});
    EXPECT_FALSE(e.IsAlbumIgnored(0));
    EXPECT_TRUE(e.IsAlbumIgnored(1));
    EXPECT_FALSE(e.IsAlbumIgnored(7));
    e.IgnoreAlbum(0);
    e.IgnoreAlbum(1);  // every copy of the key goes
    EXPECT_TRUE(e.IsAlbumIgnored(0));
    EXPECT_FALSE(e.IsAlbumIgnored(1));
    EXPECT_EQ(Texts(LoadIgnoredAlbums()), (std::vector<std::string>{"x-y", "a-b"}));
    e.IgnoreAlbum(0);
    EXPECT_EQ(Texts(LoadIgnoredAlbums()), (std::vector<std::string>{"x-y"}));
}

// A list of excluded albums that is there but could not be read (held by
// another when the options were read) is not saved over with the albums
// excluded since: while it still cannot be read an exclusion is refused
// and changes nothing; once it can, it is read then and the exclusion
// joins the user's list, with no need to read the options again.
TEST(TrueprintResults, AnUnreadListOfExcludedAlbumsIsNotSavedOver)
{
    cztest::IsolatedEnv env;
    std::filesystem::create_directories(env.dir.path + "/appdata/Cadenzio");
    ASSERT_TRUE(SaveIgnoredAlbums(XStrList{L"x-y", L"c-d"}));
    const std::string path = S(TPIgnoredAlbumsPath()), before = cztest::ReadFile(path);
    clTrueprintCommon e;
    Put(e, Album(L"a", L"b", L"a-b"), Album(L"c", L"d", L"c-d"));
    {
        const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        e.ReadOptions();
        EXPECT_FALSE(e.SetAlbumIgnored(0, true));
        EXPECT_FALSE(e.IgnoreAlbum(0));
        EXPECT_FALSE(e.IsAlbumIgnored(0)) << "refused: the album stays as it was";
        close(holder);
    }
    EXPECT_TRUE(cztest::ReadFile(path) == before);
    EXPECT_TRUE(e.SetAlbumIgnored(0, true));
    EXPECT_TRUE(e.IsAlbumIgnored(0));
    EXPECT_TRUE(e.IsAlbumIgnored(1)) << "the user's list was read";
    EXPECT_EQ(Texts(LoadIgnoredAlbums()), (std::vector<std::string>{"x-y", "c-d", "a-b"}));
}

// A list that cannot be saved (here a folder stands where it goes) leaves
// the album's state as the saved list gives it.
TEST(TrueprintResults, AnExclusionNotSavedIsTakenBack)
{
    cztest::IsolatedEnv env;
    std::filesystem::create_directories(env.dir.path + "/appdata/Cadenzio");
    ASSERT_TRUE(SaveIgnoredAlbums(XStrList{L"c-d"}));
    clTrueprintCommon e;
    Put(e, Album(L"a", L"b", L"a-b"), Album(L"c", L"d", L"c-d"));
    e.ReadOptions();
    const std::string path = S(TPIgnoredAlbumsPath());
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/in-the-way");
    for (uint32_t album : {0u, 1u}) {
        SCOPED_TRACE(album);
        const bool was = e.IsAlbumIgnored(album);
        EXPECT_FALSE(e.IgnoreAlbum(album));
        EXPECT_EQ(e.IsAlbumIgnored(album), was);
    }
    EXPECT_EQ(Texts(e.Ignored), (std::vector<std::string>{"c-d"}));
}

// Setting the state explicitly changes the list only when the state
// differs, and saves it either way.
TEST(TrueprintResults, ExcludingAnAlbumExplicitly)
{
    cztest::IsolatedEnv env;
    std::filesystem::create_directories(env.dir.path + "/appdata/Cadenzio");
    clTrueprintCommon e;
    Put(e, Album(L"a", L"b", L"a-b"), Album(L"c", L"d", L"c-d"));
    e.Ignored.Add({L"c-d", L"x-y", L"c-d"});
    const struct {
        uint32_t album;
        bool excluded;
        bool saved;
        std::vector<std::string> list;
    } steps[] = {
        {0, false, true, {"c-d", "x-y", "c-d"}},  // as it was: saved unchanged
        {0, true, true, {"c-d", "x-y", "c-d", "a-b"}},
        {0, true, true, {"c-d", "x-y", "c-d", "a-b"}},  // not added twice
        {1, true, true, {"c-d", "x-y", "c-d", "a-b"}},
        {1, false, true, {"x-y", "a-b"}},  // every copy goes
        {2, true, false, {"x-y", "a-b"}},  // no such album: nothing saved
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.album) + (s.excluded ? " excluded" : " included"));
        std::filesystem::remove(S(TPIgnoredAlbumsPath()));
        EXPECT_EQ(e.SetAlbumIgnored(s.album, s.excluded), s.saved);
        EXPECT_EQ(Texts(e.Ignored), s.list);
        if (s.saved) {
            EXPECT_EQ(e.IsAlbumIgnored(s.album), s.excluded);
            EXPECT_EQ(Texts(LoadIgnoredAlbums()), s.list);
        } else {
            EXPECT_FALSE(cztest::Exists(S(TPIgnoredAlbumsPath())));
        }
    }
}

// Every file of the album gets one change set holding both result tags, so
// that the queue rewrites it once.
TEST(TrueprintResults, OneChangeSetPerFile)
{
    clTrueprintCommon e;
    AddFile(e, "/m/01.flac", 1, 1);
    AddFile(e, "/m/02.flac", 1, 1);
    AddFile(e, "/m/03.flac", 1, 1);
    AddFile(e, "/m/04.flac", 1, 1);
    e.Albums.resize(1);
    STTPAlbum& a = e.Albums[0];
    a.DiscID = L"003-0001b068-0005aa8b-1802ea03";
    a.ResultLines.Add({L"Track 1: Trueprint Verified Confidence 5, Pressing Offset +0 [TPv2 CRC 0A1B2C3D]",
                       L"Track 2: Track InAccurate", L"Not Enough Information in Trueprint to Verify",
                       L"Track 3: Cannot Check: Not CD Quality"});
    a.TrackPaths.Add({L"/m/01.flac", L"/m/02.flac", L"/m/03.flac", L""});
    a.Tracks = {Track(0, 1), Track(1, 2), Track(2, 3), Track(3, 4), Track(77, 5)};

    const auto sets = BuildTrueprintTagSets(e, 0);
    std::vector<std::string> got;
    for (const auto& [path, set] : sets) {
        std::string line = S(path);
        for (int64_t i = 0; i < set.Count(); ++i)
            line += " | " + S(set.GetAt(i)->Name) + "=" + S(set.GetAt(i)->Value);
        got.push_back(line);
    }
    const std::string id = "003-0001b068-0005aa8b-1802ea03";
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/m/01.flac | TRUEPRINTRESULT=Trueprint Verified Confidence 5, Pressing Offset +0 [TPv2 CRC "
                       "0A1B2C3D] | TRUEPRINTDISCID=" + id + "-1",
                       "/m/02.flac | TRUEPRINTRESULT=Track InAccurate | TRUEPRINTDISCID=" + id + "-2",
                       "/m/03.flac | TRUEPRINTDISCID=" + id + "-3 | TRUEPRINTRESULT=Cannot Check: Not CD Quality",
                       "/m/04.flac | TRUEPRINTDISCID=" + id + "-4",
                   }));
    EXPECT_TRUE(BuildTrueprintTagSets(e, 1).empty());
}

TEST(TrueprintResults, NumberRanges)
{
    struct Case
    {
        std::vector<uint64_t> numbers;
        const char* text;
    } cases[] = {
        {{4}, "4"}, {{4, 5}, "4, 5"}, {{4, 5, 6}, "4-6"}, {{1, 2, 3, 5, 7, 8}, "1-3, 5, 7, 8"}, {{}, ""},
        {{2, 4, 5, 6, 7, 10, 11}, "2, 4-7, 10, 11"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(FormatNumberRanges(c.numbers)), c.text);
}

} // namespace
