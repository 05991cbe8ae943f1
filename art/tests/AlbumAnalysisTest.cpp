// The album list of the album art engine: albums grouped from the library
// database, their cover categories and counts, the category menu, the seven
// sort orders and the search, over databases written record by record and
// over one built by the real scan from a folder of music.
#include "art/tests/ArtTestSupport.h"

#include "art/engine/UndoArtFiles.h"

#include <set>

using namespace arttest;

namespace {

class AlbumAnalysis : public ::testing::Test {
protected:
    // The titles of the albums of the view, in order.
    std::vector<std::string> ViewTitles(dlgAlbumArt& art)
    {
        std::vector<std::string> titles;
        for (int64_t i = 0; i < art.ViewCount(); ++i) {
            ArtAlbumRow row;
            EXPECT_TRUE(art.GetAlbumRow(art.ViewAlbumAt(i), row));
            titles.push_back(row.Title.UTF8());
        }
        return titles;
    }
    std::vector<std::string> Menu(dlgAlbumArt& art, std::vector<int>* meanings = nullptr)
    {
        XStrList texts;
        XList m;
        art.GetShowAlbumsItems(texts, m);
        std::vector<std::string> out;
        for (int64_t i = 0; i < texts.Count(); ++i) {
            out.push_back(texts[i].UTF8());
            if (meanings)
                meanings->push_back(int(m.Items[i]));
        }
        return out;
    }
    void Process(dlgAlbumArt& art)
    {
        XStr complaint;
        ASSERT_TRUE(art.ProcessAlbums(nullptr, complaint)) << complaint.UTF8();
        EXPECT_TRUE(complaint.IsEmpty());
    }

    Profile profile;
};

Track T(const std::string& path, std::vector<std::pair<std::wstring, std::wstring>> tags,
        const std::wstring& mainArt = L"", const std::string& cover = "")
{
    Track t;
    t.Path = path;
    t.Tags = std::move(tags);
    t.MainArt = mainArt;
    t.Cover = cover;
    return t;
}

// How tracks become albums: folders, album artists, compilations, discs and
// empty album tags, with discs together and apart.
TEST_F(AlbumAnalysis, GroupsTracksIntoAlbums)
{
    const std::string m = profile.Music();
    const std::vector<Track> tracks = {
        T(m + "a/1.flac", {{L"artist", L"Ann"}, {L"album", L"Tides"}}),
        T(m + "a/2.flac", {{L"artist", L"Ann"}, {L"album", L"Tides"}}),
        // the same album in another folder is another album
        T(m + "b/1.flac", {{L"artist", L"Ann"}, {L"album", L"Tides"}}),
        // the album artist wins over the artist
        T(m + "c/1.flac", {{L"artist", L"Bo"}, {L"album artist", L"Cy"}, {L"album", L"Mix"}}),
        T(m + "c/2.flac", {{L"artist", L"Di"}, {L"album artist", L"Cy"}, {L"album", L"Mix"}}),
        // compilations without album artist
        T(m + "d/1.flac", {{L"artist", L"Bo"}, {L"compilation", L"1"}, {L"album", L"Hits\rMore Hits"}}),
        T(m + "d/2.flac", {{L"artist", L"Di"}, {L"compilation", L"1"}, {L"album", L"Hits\rMore Hits"}}),
        // two discs in one folder
        T(m + "e/1.flac", {{L"artist", L"Ed"}, {L"album", L"Double"}, {L"disc", L"1"}}),
        T(m + "e/2.flac", {{L"artist", L"Ed"}, {L"album", L"Double"}, {L"disc", L"2"}}),
        // no album tag: no album; a failed file: no album
        T(m + "f/1.flac", {{L"artist", L"Fay"}}),
        [&] {
            Track t = T(m + "g/1.flac", {{L"artist", L"Gil"}, {L"album", L"Failed"}});
            t.State = kFileStateFailed;
            return t;
        }(),
    };
    WriteDatabase(tracks);

    struct Case {
        bool separateDiscs;
        std::map<std::string, std::vector<int>> tracksOf;  // "artist / title / disc" -> track positions
    };
    const Case cases[] = {
        {false,
         {{"Ann / Tides / 0", {0, 1}},
          {"Ann / Tides / 0#2", {2}},
          {"Cy / Mix / 0", {3, 4}},
          {"Various Artists / Hits / 0", {5, 6}},
          {"Ed / Double / 0", {7, 8}}}},
        {true,
         {{"Ann / Tides / 0", {0, 1}},
          {"Ann / Tides / 0#2", {2}},
          {"Cy / Mix / 0", {3, 4}},
          {"Various Artists / Hits / 0", {5, 6}},
          {"Ed / Double / 1", {7}},
          {"Ed / Double / 2", {8}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.separateDiscs ? "discs apart" : "discs together");
        SetOption(L"Art-MultiDiscProcessSeparately", c.separateDiscs ? 1u : 0u);
        dlgAlbumArt art;
        Process(art);
        std::map<std::string, std::vector<int>> got;
        for (int64_t a = 0; a < art.AlbumCount(); ++a) {
            ArtAlbumRow row;
            ASSERT_TRUE(art.GetAlbumRow(a, row));
            std::string name =
                std::string(row.Artist.UTF8()) + " / " + row.Title.UTF8() + " / " + std::to_string(row.Disc);
            if (got.count(name))
                name += "#2";
            XStrList paths;
            art.GetAlbumFilePaths(a, paths);
            std::vector<int> positions;
            for (int64_t i = 0; i < paths.Count(); ++i)
                for (size_t t = 0; t < tracks.size(); ++t)
                    if (tracks[t].Path == paths[i].UTF8())
                        positions.push_back(int(t));
            got[name] = positions;
        }
        EXPECT_EQ(got, c.tracksOf);
    }
    SetOption(L"Art-MultiDiscProcessSeparately", 0u);
}

// Categories by the first track's cover, the menu with its counts and words,
// and the view of each category.
TEST_F(AlbumAnalysis, CategoriesAndMenu)
{
    const std::string m = profile.Music();
    const std::string small = Picture(profile.dir.path, 300, 300, "red");
    const std::string good = Picture(profile.dir.path, 600, 600, "blue");
    const std::string edge = Picture(profile.dir.path, 399, 399, "green");
    WriteDatabase({
        T(m + "a/1.flac", {{L"artist", L"Ann"}, {L"album", L"Bare"}}),
        // the first track decides: a later track's cover does not count
        T(m + "b/1.flac", {{L"artist", L"Bo"}, {L"album", L"Late"}}),
        T(m + "b/2.flac", {{L"artist", L"Bo"}, {L"album", L"Late"}}, L"600 x 600, 10KB", good),
        T(m + "c/1.flac", {{L"artist", L"Cy"}, {L"album", L"Small"}}, L"300 x 300, 5KB", small),
        T(m + "d/1.flac", {{L"artist", L"Di"}, {L"album", L"Edge"}}, L"399 x 399, 5KB", edge),
        T(m + "e/1.flac", {{L"artist", L"Ed"}, {L"album", L"Wide"}}, L"400 x 300, 5KB", good),
        T(m + "f/1.flac", {{L"artist", L"Fay"}, {L"album", L"Good"}}, L"600 x 600, 10KB", good),
    });
    dlgAlbumArt art;
    Process(art);
    std::vector<int> meanings;
    EXPECT_EQ(Menu(art, &meanings), (std::vector<std::string>{"2 Albums Without Art", "2 Low Resolution Albums",
                                                               "6 Total Albums", "0 Previously Fixed Albums"}));
    EXPECT_EQ(meanings, (std::vector<int>{0, 1, 3, 2}));

    const std::map<int, std::set<std::string>> views = {
        {kShowWithoutArt, {"Bare", "Late"}},
        {kShowLowResolution, {"Small", "Edge"}},
        {kShowFixedEarlier, {}},
        {kShowAll, {"Bare", "Late", "Small", "Edge", "Wide", "Good"}},
        {7, {"Bare", "Late", "Small", "Edge", "Wide", "Good"}},
    };
    for (const auto& [meaning, titles] : views) {
        art.FilterAlbums(meaning, 0, XStr());
        const std::vector<std::string> got = ViewTitles(art);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), titles) << "meaning " << meaning;
    }
    // The thumbnail is the cover at 80 pixels; none without a cover.
    for (int64_t a = 0; a < art.AlbumCount(); ++a) {
        ArtAlbumRow row;
        ASSERT_TRUE(art.GetAlbumRow(a, row));
        int w = 0, h = 0;
        GetArtImageSize(row.Thumbnail, &w, &h);
        EXPECT_EQ(w, row.MainArt.IsEmpty() ? 0 : 80) << row.Title.UTF8();
    }

    // Without undo the category of albums fixed earlier is not offered.
    SetOption(L"Art-NoUndo", 1u);
    Process(art);
    EXPECT_EQ(Menu(art), (std::vector<std::string>{"2 Albums Without Art", "2 Low Resolution Albums",
                                                    "6 Total Albums"}));
    SetOption(L"Art-NoUndo", 0u);
}

TEST_F(AlbumAnalysis, MenuOfSmallLibraries)
{
    const std::string m = profile.Music();
    struct Case {
        const char* name;
        std::vector<Track> tracks;
        std::vector<std::string> menu;
    } cases[] = {
        {"no album tags", {T(m + "a/1.flac", {{L"artist", L"Ann"}})}, {"0 Total Albums", "0 Previously Fixed Albums"}},
        {"one album", {T(m + "a/1.flac", {{L"album", L"One"}})},
         {"1 Album Without Art", "1 Total Album", "0 Previously Fixed Albums"}},
        {"empty", {}, {"0 Total Albums", "0 Previously Fixed Albums"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteDatabase(c.tracks);
        dlgAlbumArt art;
        Process(art);
        EXPECT_EQ(Menu(art), c.menu);
    }
}

// The seven orders over four albums whose art texts and dates put each
// order apart; compilations sort as artist "va".
TEST_F(AlbumAnalysis, SortOrders)
{
    const std::string m = profile.Music();
    std::vector<Track> tracks = {
        T(m + "a/1.flac", {{L"artist", L"Alpha"}, {L"album", L"Zeta"}}, L"1000 x 1000, 300KB"),
        T(m + "b/1.flac", {{L"artist", L"Beta"}, {L"album", L"Alpha"}}, L"500 x 2500, 100KB"),
        T(m + "c/1.flac", {{L"artist", L"Wu"}, {L"compilation", L"1"}, {L"album", L"Mid"}}, L"800 x 800, 500KB"),
        T(m + "d/1.flac", {{L"artist", L"Delta"}, {L"album", L"Beta"}}),
    };
    const uint64_t made[][2] = {{50, 40}, {30, 35}, {60, 70}, {10, 90}};
    for (size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].ModTime = made[i][0];
        tracks[i].CreateTime = made[i][1];
    }
    WriteDatabase(tracks);
    dlgAlbumArt art;
    Process(art);
    const std::vector<std::string> expected[kAlbumSortOrders] = {
        {"Zeta", "Alpha", "Beta", "Mid"},  // alpha-zeta, beta-alpha, delta-beta, va-mid
        {"Alpha", "Beta", "Mid", "Zeta"},
        {"Mid", "Zeta", "Alpha", "Beta"},  // earlier of the two dates: 60, 40, 30, 10
        {"Zeta", "Mid", "Alpha", "Beta"},  // widths
        {"Beta", "Mid", "Zeta", "Alpha"},  // areas: 0, 640000, 1000000, 1250000
        {"Mid", "Zeta", "Alpha", "Beta"},
        {"Beta", "Alpha", "Zeta", "Mid"},
    };
    for (uint32_t order = 0; order < kAlbumSortOrders; ++order) {
        art.FilterAlbums(kShowAll, order, XStr());
        EXPECT_EQ(ViewTitles(art), expected[order]) << kAlbumSortTexts[order];
    }
    EXPECT_FALSE(art.CompareAlbums(0, 99));
    EXPECT_FALSE(art.CompareAlbums(-1, 0));
}

// Newest first with albums whose first track has no file-name entry, hence
// no date, among dated ones: the dated ones newest first, the undated after
// them, and the order one std::sort may rely on (albums that are not
// ordered against each other are not ordered against the same third one).
TEST_F(AlbumAnalysis, NewestFirstWithUndatedAlbumsIsAStrictWeakOrder)
{
    const std::string m = profile.Music();
    const struct {
        const wchar_t* album;
        uint64_t stamp;  // 0: no file-name entry
    } albums[] = {{L"Ten", 10}, {L"Undated A", 0}, {L"Thirty", 30}, {L"Undated B", 0},
                  {L"Twenty", 20}, {L"Forty", 40}, {L"Also Thirty", 30}, {L"Undated C", 0}};
    std::vector<Track> tracks;
    for (const auto& a : albums) {
        Track t = T(m + XStr(a.album).UTF8() + "/1.flac", {{L"album", a.album}});
        t.ModTime = t.CreateTime = a.stamp;
        t.Listed = a.stamp != 0;
        tracks.push_back(t);
    }
    WriteDatabase(tracks);
    dlgAlbumArt art;
    Process(art);
    art.FilterAlbums(kShowAll, 2, XStr());
    const std::vector<std::string> titles = ViewTitles(art);
    ASSERT_EQ(titles.size(), std::size(albums));
    EXPECT_EQ(titles[0], "Forty");
    EXPECT_EQ(std::set<std::string>(titles.begin() + 1, titles.begin() + 3),
              (std::set<std::string>{"Thirty", "Also Thirty"}));
    EXPECT_EQ(std::vector<std::string>(titles.begin() + 3, titles.begin() + 5),
              (std::vector<std::string>{"Twenty", "Ten"}));
    EXPECT_EQ(std::set<std::string>(titles.begin() + 5, titles.end()),
              (std::set<std::string>{"Undated A", "Undated B", "Undated C"}));

    const int64_t n = art.AlbumCount();
    auto equivalent = [&](int64_t a, int64_t b) { return !art.CompareAlbums(a, b) && !art.CompareAlbums(b, a); };
    for (int64_t a = 0; a < n; ++a) {
        EXPECT_FALSE(art.CompareAlbums(a, a)) << a;
        for (int64_t b = 0; b < n; ++b)
            for (int64_t c = 0; c < n; ++c) {
                if (art.CompareAlbums(a, b) && art.CompareAlbums(b, c))
                    EXPECT_TRUE(art.CompareAlbums(a, c)) << a << " " << b << " " << c;
                if (equivalent(a, b) && equivalent(b, c))
                    EXPECT_TRUE(equivalent(a, c)) << a << " " << b << " " << c;
            }
    }
}

TEST_F(AlbumAnalysis, Search)
{
    const std::string m = profile.Music();
    WriteDatabase({
        T(m + "a/1.flac", {{L"artist", L"Alpha"}, {L"album", L"Zeta"}}),
        T(m + "b/1.flac", {{L"artist", L"Beta"}, {L"album", L"Alpha"}}),
        T(m + "c/1.flac", {{L"artist", L"Blue Harbour"}, {L"album", L"Night Tides"}}),
        T(m + "d/1.flac", {{L"artist", L"Zed"}, {L"album", L"NightTides"}}),
        T(m + "e/1.flac", {{L"compilation", L"1"}, {L"album", L"Mix"}}),
    });
    dlgAlbumArt art;
    Process(art);
    const struct {
        const wchar_t* search;
        std::vector<std::string> titles;  // in the order of titles
    } cases[] = {
        {L"alpha", {"Alpha", "Zeta"}},
        {L"night tides", {"Night Tides"}},
        {L"NIGHT TIDES", {"Night Tides"}},
        {L"tides", {"Night Tides", "NightTides"}},
        {L"blue tides", {}},               // one word in each field finds nothing
        {L"harbour", {"Night Tides"}},
        {L"artists", {"Mix"}},
        {L" search albums", {"Alpha", "Mix", "Night Tides", "NightTides", "Zeta"}},
        {L"", {"Alpha", "Mix", "Night Tides", "NightTides", "Zeta"}},
    };
    for (const auto& c : cases) {
        art.FilterAlbums(kShowAll, 1, XStr(c.search));
        EXPECT_EQ(ViewTitles(art), c.titles) << XStr(c.search).UTF8();
    }
}

// A new cover, the return from fixing and a database that cannot be read.
TEST_F(AlbumAnalysis, CoverChangesAndFailures)
{
    const std::string m = profile.Music();
    const std::string small = Picture(profile.dir.path, 300, 200, "red");
    WriteDatabase({
        T(m + "a/1.flac", {{L"album", L"Bare"}}),
        T(m + "b/1.flac", {{L"album", L"Small"}}, L"300 x 200, 5KB", small),
    });
    dlgAlbumArt art;
    Process(art);
    const XMem cover = ToMem(Picture(profile.dir.path, 640, 480, "blue"));
    art.FilterAlbums(kShowWithoutArt, 0, XStr());
    ASSERT_EQ(art.ViewCount(), 1);
    const int64_t bare = art.ViewAlbumAt(0);
    art.SetAlbumArt(bare, cover);
    ArtAlbumRow row;
    ASSERT_TRUE(art.GetAlbumRow(bare, row));
    EXPECT_EQ(std::string(row.MainArt.UTF8()), "640 x 480, " + std::to_string(cover.size / 1024) + "KB");
    int w = 0, h = 0;
    GetArtImageSize(row.Thumbnail, &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 60);

    XList changed;
    changed.Add(uint64_t(bare));
    art.ReturnFromFixing(changed, kShowWithoutArt);
    EXPECT_EQ(art.CategoryCount(kShowWithoutArt), 0);
    EXPECT_EQ(art.CategoryCount(kShowFixedEarlier), 1);
    art.ReturnFromFixing(changed, kShowWithoutArt);
    EXPECT_EQ(art.CategoryCount(kShowFixedEarlier), 1) << "an album joins the list once";
    // A low-resolution album stays one until its cover is 400 pixels wide.
    art.FilterAlbums(kShowLowResolution, 0, XStr());
    const int64_t low = art.ViewAlbumAt(0);
    art.ReturnFromFixing(XList(), kShowLowResolution);
    EXPECT_EQ(art.CategoryCount(kShowLowResolution), 1);
    art.SetAlbumArt(low, cover);
    art.ReturnFromFixing(XList(), kShowLowResolution);
    EXPECT_EQ(art.CategoryCount(kShowLowResolution), 0);
    // An empty image empties the thumbnail and the text.
    art.SetAlbumArt(low, XMem());
    ASSERT_TRUE(art.GetAlbumRow(low, row));
    EXPECT_TRUE(row.MainArt.IsEmpty());
    EXPECT_EQ(row.Thumbnail.size, 0u);

    // A missing information file: the complaint.
    ASSERT_TRUE(DeleteFile(InfPropsNTagsPath()));
    XStr complaint;
    EXPECT_FALSE(art.ProcessAlbums(nullptr, complaint));
    EXPECT_EQ(std::string(complaint.UTF8()), kAlbumArtIndexError);
    // A missing file list is no error: no paths, no folders in the keys.
    WriteDatabase({T(m + "a/1.flac", {{L"album", L"Bare"}}), T(m + "b/1.flac", {{L"album", L"Bare"}})});
    ASSERT_TRUE(DeleteFile(FileNameListPath()));
    Process(art);
    ASSERT_EQ(art.AlbumCount(), 1);
    XStrList paths;
    art.GetAlbumFilePaths(0, paths);
    EXPECT_EQ(paths.Count(), 0);
    // A cancelled run is no failure.
    XEvent cancel;
    cancel.Create();
    cancel.Set();
    complaint.Empty();
    EXPECT_TRUE(art.ProcessAlbums(&cancel, complaint));
    EXPECT_EQ(art.AlbumCount(), 0);
}

// Each new cover moves its album between the categories at once, whether it
// came from a fix, a failed write or an undo: the menu's counts follow.
TEST_F(AlbumAnalysis, CategoriesFollowEachCoverChange)
{
    const std::string m = profile.Music();
    const std::string small = Picture(profile.dir.path, 300, 300, "red");
    const std::string good = Picture(profile.dir.path, 600, 600, "blue");
    WriteDatabase({
        T(m + "a/1.flac", {{L"album", L"Bare"}}),
        T(m + "b/1.flac", {{L"album", L"Small"}}, L"300 x 300, 5KB", small),
        T(m + "c/1.flac", {{L"album", L"Good"}}, L"600 x 600, 10KB", good),
    });
    dlgAlbumArt art;
    Process(art);
    std::map<std::string, int64_t> album;
    for (int64_t a = 0; a < art.AlbumCount(); ++a) {
        ArtAlbumRow row;
        ASSERT_TRUE(art.GetAlbumRow(a, row));
        album[row.Title.UTF8()] = a;
    }
    const struct {
        const char* title;
        std::string cover;  // empty: the cover is gone
        std::vector<std::string> menu;
    } steps[] = {
        {"Bare", good, {"1 Low Resolution Album", "3 Total Albums", "0 Previously Fixed Albums"}},
        {"Good", small, {"2 Low Resolution Albums", "3 Total Albums", "0 Previously Fixed Albums"}},
        {"Small", "", {"1 Album Without Art", "1 Low Resolution Album", "3 Total Albums", "0 Previously Fixed Albums"}},
        {"Small", small, {"2 Low Resolution Albums", "3 Total Albums", "0 Previously Fixed Albums"}},
        {"Bare", "", {"1 Album Without Art", "2 Low Resolution Albums", "3 Total Albums", "0 Previously Fixed Albums"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.title) + (step.cover.empty() ? " loses its cover" : " gets a cover"));
        art.SetAlbumArt(album[step.title], ToMem(step.cover));
        EXPECT_EQ(Menu(art), step.menu);
    }
}

// Albums fixed earlier are found through the undo files' path indexes,
// their paths compared exactly: a path that differs only in case is
// another file.
TEST_F(AlbumAnalysis, FixedEarlierByExactPath)
{
    const std::string m = profile.Music();
    WriteDatabase({
        T(m + "a/1.flac", {{L"album", L"Exact"}}),
        T(m + "b/1.flac", {{L"album", L"Case"}}),
        T(m + "c/1.flac", {{L"album", L"Used"}}),
    });
    auto record = [](uint32_t marker, const std::string& path, bool used) {
        std::string r(12, '\0');
        const uint32_t fields[3] = {marker, used ? kUndoIndexNone : UndoFileIndexAdd(W(path).p), 0};
        std::memcpy(r.data(), fields, 12);
        return r;
    };
    cztest::WriteFile(profile / "Undo-Art.bin", record(kUndoArtMarker, m + "a/1.flac", false) +
                                                    record(kUndoArtMarker, m + "c/1.flac", true));
    cztest::WriteFile(profile / "Undo-ExternalArt.bin", record(kUndoExternalArtMarker, m + "B/1.flac", false));
    dlgAlbumArt art;
    Process(art);
    art.FilterAlbums(kShowFixedEarlier, 0, XStr());
    EXPECT_EQ(ViewTitles(art), std::vector<std::string>{"Exact"});
}

// The real scan over a folder of music: no art, a small cover, a good
// cover, a compilation and an album of two discs.
class ScannedLibrary : public scantest::ScanFixture {};

TEST_F(ScannedLibrary, CategoriesFromTheScan)
{
    const std::string scratch = profile.dir.path;
    ASSERT_TRUE(scantest::Picture(scratch + "/small.jpg", 300, 300, "red"));
    ASSERT_TRUE(scantest::Picture(scratch + "/good.jpg", 700, 700, "blue"));
    const std::string m = music + "/";
    ASSERT_TRUE(MakeFlac(m + "bare/1.flac", {{"ARTIST", "Ann"}, {"ALBUM", "Bare"}}));
    ASSERT_TRUE(MakeFlac(m + "bare/2.flac", {{"ARTIST", "Ann"}, {"ALBUM", "Bare"}}));
    ASSERT_TRUE(MakeFlac(m + "small/1.flac", {{"ARTIST", "Bo"}, {"ALBUM", "Small"}}, {{3, scratch + "/small.jpg"}}));
    ASSERT_TRUE(MakeFlac(m + "good/1.flac", {{"ARTIST", "Cy"}, {"ALBUM", "Good"}}, {{3, scratch + "/good.jpg"}}));
    ASSERT_TRUE(MakeFlac(m + "comp/1.flac", {{"ARTIST", "Di"}, {"ALBUM", "Hits"}, {"COMPILATION", "1"}},
                         {{3, scratch + "/good.jpg"}}));
    ASSERT_TRUE(MakeFlac(m + "comp/2.flac", {{"ARTIST", "Ed"}, {"ALBUM", "Hits"}, {"COMPILATION", "1"}},
                         {{3, scratch + "/good.jpg"}}));
    ASSERT_TRUE(MakeFlac(m + "double/1.flac", {{"ARTIST", "Fay"}, {"ALBUM", "Double"}, {"DISCNUMBER", "1"}}));
    ASSERT_TRUE(MakeFlac(m + "double/2.flac", {{"ARTIST", "Fay"}, {"ALBUM", "Double"}, {"DISCNUMBER", "2"}}));
    Scan(true);

    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "discs apart" : "discs together");
        SetOption(L"Art-MultiDiscProcessSeparately", separate ? 1u : 0u);
        dlgAlbumArt art;
        XStr complaint;
        ASSERT_TRUE(art.ProcessAlbums(nullptr, complaint)) << complaint.UTF8();
        XStrList texts;
        XList meanings;
        art.GetShowAlbumsItems(texts, meanings);
        std::vector<std::string> menu;
        for (int64_t i = 0; i < texts.Count(); ++i)
            menu.push_back(texts[i].UTF8());
        if (separate)
            EXPECT_EQ(menu, (std::vector<std::string>{"3 Albums Without Art", "1 Low Resolution Album",
                                                       "6 Total Albums", "0 Previously Fixed Albums"}));
        else
            EXPECT_EQ(menu, (std::vector<std::string>{"2 Albums Without Art", "1 Low Resolution Album",
                                                       "5 Total Albums", "0 Previously Fixed Albums"}));
        std::map<std::string, std::string> seen;  // title -> "artist, tracks, art"
        for (int64_t a = 0; a < art.AlbumCount(); ++a) {
            ArtAlbumRow row;
            ASSERT_TRUE(art.GetAlbumRow(a, row));
            seen[std::string(row.Title.UTF8()) + "/" + std::to_string(row.Disc)] =
                std::string(row.Artist.UTF8()) + ", " + std::to_string(row.TrackCount) + ", " + row.MainArt.UTF8();
        }
        const std::string goodArt = seen["Good/0"].substr(std::string("Cy, 1, ").size());
        EXPECT_EQ(goodArt.substr(0, 11), "700 x 700, ");
        if (separate) {
            EXPECT_EQ(seen.count("Double/1"), 1u);
            EXPECT_EQ(seen.count("Double/2"), 1u);
        } else {
            EXPECT_EQ(seen["Double/0"], "Fay, 2, ");
        }
        EXPECT_EQ(seen["Hits/0"], "Various Artists, 2, " + goodArt);
        EXPECT_EQ(seen["Bare/0"], "Ann, 2, ");
        EXPECT_EQ(seen["Small/0"].substr(0, 18), "Bo, 1, 300 x 300, ");
    }
    SetOption(L"Art-MultiDiscProcessSeparately", 0u);
}

}  // namespace
