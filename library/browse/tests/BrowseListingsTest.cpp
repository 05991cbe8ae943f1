// The listings of the metadata browser over a query database built from
// synthetic library files: every expected track set is computed here from
// the tag data itself.
#include "library/browse/MediaLibBrowser.h"

#include "base/files/XPath.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "library/tests/LibraryTestSupport.h"
#include "library/watch/WatchedFolderList.h"
#include "tags/picture/ArtImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using querytest::LibraryFilesWriter;
using Set = std::set<uint32_t>;

struct Track {
    const wchar_t* title;
    const wchar_t* artist;       // CR between values
    const wchar_t* albumArtist;
    const wchar_t* album;
    const wchar_t* genre;        // CR between values
    const wchar_t* year;
    const wchar_t* track;
    const wchar_t* disc;
    const wchar_t* compilation;
    const wchar_t* mood;
    const wchar_t* composer = L"";
    const wchar_t* conductor = L"";
};

// FileIndexIDX is the position in this list.
const std::vector<Track> kCorpus = {
    {L"Alpha", L"Ann", L"Ann", L"Tides", L"Rock", L"1999", L"2", L"1/2", L"", L""},
    {L"beta", L"Ann\rBo", L"Ann", L"Tides", L"Rock\rPop", L"1999", L"10", L"1/2", L"", L""},
    {L"Gamma", L"Bo", L"Ann", L"Tides", L"Jazz", L"99", L"9", L"2/2", L"0", L""},
    {L"9 Lives", L"Cy", L"Cy", L"Waves", L"Pop", L"2005-03-01", L"1/12", L"", L"", L""},
    {L"Delta", L"cy", L"Cy", L"Waves", L"Jazz\rRock", L"2005", L"", L"", L"", L""},
    {L"\u00C9mile", L"\u00C9mile", L"", L"Zeta", L"", L"", L"3", L"", L"1", L""},
    {L"O'Neil", L"Ann", L"", L"Tides 2", L"Rock", L"1987", L"1", L"", L"", L""},
};

const char16_t* const kTree[] = {
    u"Genre", u"Artist{_a_to_z_}", u"Artist\\Album", u"Contributing Artist", u"Year", u"Compilation", u"Rating",
    u"Album by Release", u"Album by Artist", u"Album", u"Title{_a_to_z_}", u"Mood",
    u"Mood\" OR \"1\"=\"1", u"Dynamic Browsing\\Genre", u"Dynamic Browsing\\Artist{_a_to_z_}",
    u"Dynamic Browsing\\Year", u"Dynamic Browsing\\Bad=Field", u"Dynamic Browsing\\Mood",
};

std::vector<std::wstring> Values(const wchar_t* text)
{
    std::vector<std::wstring> out;
    std::wstring t(text);
    for (size_t start = 0;;) {
        const size_t cr = t.find(L'\r', start);
        out.push_back(t.substr(start, cr == std::wstring::npos ? cr : cr - start));
        if (cr == std::wstring::npos)
            return out;
        start = cr + 1;
    }
}

std::string Narrow(const std::wstring& s)
{
    return XStr(s.c_str()).UTF8();
}

std::wstring UpperAscii(std::wstring s)
{
    for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - 32);
    return s;
}

// The expected groups of a field: display text (first spelling seen) ->
// tracks, values compared without regard to ASCII case, in name order.
using Groups = std::vector<std::pair<std::string, Set>>;
Groups Expect(const std::vector<Track>& corpus, const std::function<std::vector<std::wstring>(const Track&)>& field)
{
    std::map<std::wstring, std::pair<std::wstring, Set>> byKey;
    for (uint32_t i = 0; i < corpus.size(); ++i)
        for (const std::wstring& v : field(corpus[i])) {
            if (v.empty())
                continue;
            auto& g = byKey[UpperAscii(v)];
            if (g.first.empty())
                g.first = v;
            g.second.insert(i);
        }
    std::vector<std::pair<std::wstring, Set>> sorted;
    for (auto& [key, g] : byKey)
        sorted.push_back(g);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return XStrCompare(a.first.c_str(), b.first.c_str(), 0, true) < 0;
    });
    Groups out;
    for (auto& [name, set] : sorted)
        out.emplace_back(Narrow(name), set);
    return out;
}

class Listings : public ::testing::Test {
protected:
    libtest::Profile profile;
    std::unique_ptr<MediaLibBrowser> browser;

    void Build(const std::vector<Track>& corpus, const std::string& extraSpecs = "", bool replaceSpecs = false)
    {
        ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
        std::string tree("\xFF\xFE", 2);
        for (const char16_t* line : kTree) {
            for (const char16_t* c = line; *c; ++c)
                tree += std::string{char(*c & 0xFF), char(*c >> 8)};
            tree += std::string("\r\0\n\0", 4);
        }
        cztest::WriteFile(profile / "IDTagBrowseTree.txt", tree);
        if (!extraSpecs.empty())
            cztest::WriteFile(profile / "IDTagDatabaseFields.txt",
                              replaceSpecs ? extraSpecs : BuiltInColumnSpecsText() + "\r\n" + extraSpecs);
        LibraryFilesWriter w;
        for (size_t i = 0; i < corpus.size(); ++i) {
            const Track& t = corpus[i];
            NTag tags;
            auto add = [&](const wchar_t* name, const wchar_t* value) {
                if (*value)
                    tags.Add(name, value);
            };
            add(L"Title", t.title);
            add(L"Artist", t.artist);
            add(L"Album Artist", t.albumArtist);
            add(L"Album", t.album);
            add(L"Genre", t.genre);
            add(L"Year", t.year);
            add(L"Track", t.track);
            add(L"Disc", t.disc);
            add(L"Compilation", t.compilation);
            add(L"Mood", t.mood);
            add(L"Composer", t.composer);
            add(L"Conductor", t.conductor);
            w.Add(XStr(("/m/" + std::to_string(i) + ".mp3").c_str(), true), tags);
        }
        ASSERT_TRUE(w.Write());
        browser = std::make_unique<MediaLibBrowser>();
        XStr error;
        DatabaseFileReader art, tagReader;
        ASSERT_TRUE(browser->BuildDatabase(nullptr, error, art, tagReader)) << error.UTF8();
    }

    std::unique_ptr<STBrowseResults> List(uint32_t node)
    {
        auto r = std::make_unique<STBrowseResults>();
        EXPECT_TRUE(browser->Browse(*r, node, false));
        return r;
    }
    // The container of that name below the node (0 and a failure when none).
    uint32_t Open(uint32_t node, const std::string& name)
    {
        const auto held = List(node);
        const STBrowseResults& r = *held;
        for (int64_t i = 0; i < r.Containers.Count(); ++i)
            if (r.Containers.lstObjNames[i].UTF8() == name)
                return r.Containers.GetAt(i)->NodeIndex;
        ADD_FAILURE() << "no \"" << name << "\" below node " << node << ": " << Containers(node);
        return 0;
    }
    uint32_t Path(std::initializer_list<std::string> names)
    {
        uint32_t node = 0;
        for (const std::string& n : names)
            node = Open(node, n);
        return node;
    }
    std::string Containers(uint32_t node)
    {
        const auto held = List(node);
        const STBrowseResults& r = *held;
        std::string out;
        for (int64_t i = 0; i < r.Containers.Count(); ++i)
            out += std::string(r.Containers.lstObjNames[i].UTF8()) + "|";
        return out;
    }
    Set Tracks(uint32_t node)
    {
        const auto held = List(node);
        const STBrowseResults& r = *held;
        Set out;
        for (int64_t i = 0; i < r.Items.Count(); ++i)
            out.insert(r.Items.GetAt(i)->Value1);
        return out;
    }
    std::string Texts(uint32_t node, const STBrowseOptions& options)
    {
        STBrowseQuery q;
        q.NodeIndex = node;
        browser->ListChildren(node, q, options);
        std::string out;
        for (int64_t i = 0; i < q.Order.Count(); ++i)
            out += std::string(q.Rows.GetAt(int64_t(q.Order.Items[i]))->Text.UTF8()) + "|";
        return out;
    }
    // Every value of a level: its listed name and track set, in order.
    void ExpectGroups(uint32_t level, const Groups& expected)
    {
        std::string names, want;
        for (const auto& g : expected)
            want += g.first + "|";
        EXPECT_EQ(Containers(level), want);
        for (const auto& [name, set] : expected)
            EXPECT_EQ(Tracks(Open(level, name)), set) << name;
    }
};

TEST_F(Listings, ValuesOfAFieldSelectTheTracksThatHoldThem)
{
    Build(kCorpus);
    // Every value of a multi-value field is a group of its own.
    ExpectGroups(Path({"Genre"}), Expect(kCorpus, [](const Track& t) {
                     return *t.genre ? Values(t.genre) : std::vector<std::wstring>{L"(Unknown Genre)"};
                 }));
    // The artist level groups by the first artist, the contributing artists
    // by the others; "Cy" and "cy" are one value.
    const uint32_t allArtists = Path({"Artist", "[All Artists]"});
    ExpectGroups(allArtists, Expect(kCorpus, [](const Track& t) { return std::vector{Values(t.artist)[0]}; }));
    ExpectGroups(Path({"Contributing Artist"}), Expect(kCorpus, [](const Track& t) {
                     auto v = Values(t.artist);
                     v.erase(v.begin());
                     return v;
                 }));
    ExpectGroups(Path({"Compilation"}), {{"No", {0, 1, 2, 3, 4, 6}}, {"Yes", {5}}});
    EXPECT_EQ(Tracks(Path({"Artist", "[All Artists]", "Ann"})), (Set{0, 1, 6}));
}

TEST_F(Listings, LetterRatingAndDecadeBuckets)
{
    Build(kCorpus);
    std::string letters = "[All Artists]|";
    for (char c = 'A'; c <= 'Z'; ++c)
        letters += std::string("[") + c + "..]|";
    EXPECT_EQ(Containers(Path({"Artist"})), letters + "[0-9]|");
    struct Case {
        const char* bucket;
        const char* values;
    } cases[] = {
        {"[A..]", "Ann|"}, {"[C..]", "Cy|"}, {"[0-9]", "\xC3\x89mile|"}, {"[Q..]", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Containers(Path({"Artist", c.bucket})), c.values) << c.bucket;
    // An empty bucket shows none of the tree's sub-levels either.
    EXPECT_EQ(List(Path({"Artist", "[Q..]"}))->Items.Count(), 0);
    EXPECT_EQ(List(Path({"Artist", "[Q..]"}))->Containers.Count(), 0);

    // Titles by letter: the bucket's tracks, with the artist after the
    // title outside artist and album levels.
    EXPECT_EQ(Tracks(Path({"Title", "[B..]"})), (Set{1}));
    EXPECT_EQ(Tracks(Path({"Title", "[0-9]"})), (Set{3, 5}));
    EXPECT_EQ(Tracks(Path({"Title", "[All Titles]"})).size(), kCorpus.size());
    EXPECT_EQ(Texts(Path({"Title", "[0-9]"}), STBrowseOptions::Defaults(false)), "9 Lives  [Cy]|\xC3\x89mile  [\xC3\x89mile]|");

    // Years newest first after their decades; a two-digit year is a year of
    // the 1900s for the year node and its decade alike.
    const uint32_t years = Path({"Year"});
    EXPECT_EQ(Containers(years), " 1980s| 1990s| 2000s|2005|1999|1987|");
    for (const auto& [name, set] : std::vector<std::pair<std::string, Set>>{
             {" 1990s", {0, 1, 2}}, {"1999", {0, 1, 2}}, {" 2000s", {3, 4}}, {"1987", {6}}})
        EXPECT_EQ(Tracks(Open(years, name)), set) << name;

    // Rating buckets come in their order even without a rating column, and
    // list nothing then.
    EXPECT_EQ(Containers(Path({"Rating"})),
              "*|**|***|****|*****|* & Above|** & Above|*** & Above|**** & Above|Not Rated|");
    EXPECT_TRUE(Tracks(Path({"Rating", "Not Rated"})).empty());
}

// With "Order by Sort Tags" a value is bucketed and ordered by its sort
// text, otherwise by the value; the value is the name either way.
TEST_F(Listings, SortTagsDecideBucketAndOrderWhenAsked)
{
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/0.mp3"), querytest::Tags({{L"Title", L"a"}, {L"Artist", L"The Who"}, {L"Artist Sort", L"Who, The"}}));
    w.Add(XStr(L"/m/1.mp3"), querytest::Tags({{L"Title", L"b"}, {L"Artist", L"Tom"}}));
    w.Add(XStr(L"/m/2.mp3"), querytest::Tags({{L"Title", L"c"}, {L"Artist", L"Will"}}));
    ASSERT_TRUE(w.Write());
    browser = std::make_unique<MediaLibBrowser>();  // the built-in tree
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser->BuildDatabase(nullptr, error, art, tags)) << error.UTF8();
    auto names = [&](const std::string& bucket, bool useSortTags) {
        STBrowseResults levels, buckets, values;
        browser->Browse(levels, 0, useSortTags);
        browser->Browse(buckets, levels.Containers.GetAt(0)->NodeIndex, useSortTags);  // Artist / Album
        for (int64_t i = 0; i < buckets.Containers.Count(); ++i)
            if (buckets.Containers.lstObjNames[i].UTF8() == bucket)
                browser->Browse(values, buckets.Containers.GetAt(i)->NodeIndex, useSortTags);
        std::string out;
        for (int64_t i = 0; i < values.Containers.Count(); ++i)
            out += std::string(values.Containers.lstObjNames[i].UTF8()) + "|";
        return out;
    };
    EXPECT_EQ(names("[T..]", false), "The Who|Tom|");
    EXPECT_EQ(names("[W..]", false), "Will|");
    EXPECT_EQ(names("[T..]", true), "Tom|");
    EXPECT_EQ(names("[W..]", true), "The Who|Will|");
    EXPECT_EQ(names("[All Artists]", true), "Tom|The Who|Will|");
    EXPECT_EQ(names("[All Artists]", false), "The Who|Tom|Will|");
}

TEST_F(Listings, AlbumsByReleaseByArtistAndAllTracks)
{
    Build(kCorpus);
    EXPECT_EQ(Containers(Path({"Album by Release"})), "2005  Waves|1999  Tides|1987  Tides 2|");
    EXPECT_EQ(Containers(Path({"Album by Artist"})), " [All Tracks]|Tides|Waves|Tides 2|Zeta|");
    EXPECT_EQ(Containers(Path({"Album"})), " [All Tracks]|Tides|Tides 2|Waves|Zeta|");
    EXPECT_EQ(Tracks(Path({"Album", "Tides"})), (Set{0, 1, 2}));
    EXPECT_EQ(Tracks(Path({"Album", " [All Tracks]"})).size(), kCorpus.size());
    // One album: no " [All Tracks]".
    EXPECT_EQ(Containers(Path({"Artist", "[C..]", "Cy", " [Album]"})), "Waves|");

    // The album-artist suffix when the options ask for it.
    STBrowseOptions withSuffix = STBrowseOptions::Defaults(false);
    withSuffix.NoAlbumArtistSuffix = 0;
    STBrowseQuery q;
    browser->ListChildren(Path({"Album"}), q, withSuffix);
    std::string names;
    for (int64_t i = 0; i < q.Children.Count(); ++i)
        names += std::string(browser->Node(uint32_t(q.Children.Items[i]))->Name.UTF8()) + "|";
    EXPECT_EQ(names, " [All Tracks]|Tides  [Ann]|Tides 2|Waves  [Cy]|Zeta|");

    XStr title, artist;
    EXPECT_TRUE(browser->GetNodeAlbum(Path({"Album", "Tides"}), title, artist));
    EXPECT_EQ(std::string(title.UTF8()) + "/" + artist.UTF8(), "Tides/Ann");
    EXPECT_FALSE(browser->GetNodeAlbum(Path({"Genre"}), title, artist));
    EXPECT_FALSE(browser->GetNodeAlbum(0xFFFFFFFFu, title, artist));
    EXPECT_EQ(std::string(browser->GetObjClassAt(Path({"Album", "Tides"})).UTF8()),
              "object.container.album.musicAlbum");
    EXPECT_EQ(std::string(browser->GetObjClassAt(uint32_t(browser->NodeCount())).UTF8()), "0");
}

TEST_F(Listings, TrackTextsAndOrderFollowTheDisplayFlags)
{
    Build(kCorpus);
    const uint32_t tides = Path({"Album", "Tides"});
    STBrowseOptions all = STBrowseOptions::Defaults(false);
    all.NoTrackNumbers = all.NoArtistPrefix = all.NoDiscNumbers = 0;
    STBrowseOptions noDiscs = all;
    noDiscs.NoDiscNumbers = 1;
    STBrowseOptions noArtists = all;
    noArtists.NoArtistPrefix = 1;
    struct Case {
        uint32_t node;
        STBrowseOptions options;
        const char* texts;
    } cases[] = {
        // Ordered by track number (10 after 9), with disc numbers by disc first.
        {tides, STBrowseOptions::Defaults(false), "Alpha|Gamma|beta|"},
        {tides, all, " 1.     2   Ann - Alpha| 1.    10   Ann - beta| 2.     9   Bo - Gamma|"},
        {tides, noDiscs, "  2   Ann - Alpha|  9   Bo - Gamma| 10   Ann - beta|"},
        {tides, noArtists, " 1.     2   Alpha| 1.    10   beta| 2.     9   Gamma|"},
        // One artist: no prefix; a track without number sorts first.
        {Path({"Album", "Waves"}), all, "      Delta|  1   9 Lives|"},
        // Outside album levels: by title, the artist after it.
        {Path({"Genre", "Rock"}), all, "Alpha  [Ann]|beta  [Ann]|Delta  [Cy]|O'Neil  [Ann]|"},
        {Path({"Album", " [All Tracks]"}), all, "9 Lives|Alpha|beta|Delta|Gamma|O'Neil|\xC3\x89mile|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Texts(c.node, c.options), c.texts);
}

TEST_F(Listings, DynamicBrowsingNarrowsWidensAndExcludes)
{
    Build(kCorpus);
    const uint32_t dyn = Path({"Dynamic Browsing"});
    // A field whose name would break the filter text is not offered; the
    // first level lists no tracks or albums.
    EXPECT_EQ(Containers(dyn), "Genre|Artist|Year|Mood| [Exclude]|");
    const uint32_t rock = Open(Open(dyn, "Genre"), "Rock");
    EXPECT_EQ(Containers(rock), "Genre|Artist|Year|Mood| [Exclude]| [List Tracks]| [List Albums]|");
    EXPECT_EQ(Tracks(Open(rock, " [List Tracks]")), (Set{0, 1, 4, 6}));

    // A second genre: all genres are offered again, and either one selects.
    const uint32_t genreAgain = Open(rock, "Genre");
    EXPECT_EQ(Containers(genreAgain), "(Unknown Genre)|Jazz|Pop|Rock|");
    const uint32_t rockOrJazz = Open(genreAgain, "Jazz");
    EXPECT_EQ(Tracks(Open(rockOrJazz, " [List Tracks]")), (Set{0, 1, 2, 4, 6}));

    // A field by letter: buckets, then the bucket's values in the selection.
    const uint32_t artistA = Open(Open(rockOrJazz, "Artist"), "[A..]");
    EXPECT_EQ(Containers(artistA), "Ann|");
    EXPECT_EQ(Containers(Open(Open(rockOrJazz, "Artist"), "[B..]")), "Bo|");
    const uint32_t ann = Open(artistA, "Ann");
    EXPECT_EQ(Tracks(Open(ann, " [List Tracks]")), (Set{0, 1, 6}));

    // Excluding a year: the years of the selection, then the rest.
    const uint32_t excludeYear = Open(Open(ann, " [Exclude]"), "Year");
    EXPECT_EQ(Containers(excludeYear), " 1980s| 1990s|1999|1987|");
    const uint32_t not1987 = Open(excludeYear, "1987");
    EXPECT_EQ(Tracks(Open(not1987, " [List Tracks]")), (Set{0, 1}));
    EXPECT_EQ(Containers(Open(not1987, " [List Albums]")), "Tides|");
    EXPECT_EQ(Tracks(Open(Open(not1987, " [List Albums]"), "Tides")), (Set{0, 1}));

    // An exclusion with nothing chosen after it excludes nothing.
    const uint32_t exclude = Open(dyn, " [Exclude]");
    EXPECT_EQ(Tracks(Open(exclude, " [List Tracks]")).size(), kCorpus.size());
    EXPECT_EQ(Containers(Open(exclude, " [List Albums]")), " [All Tracks]|Tides|Tides 2|Waves|Zeta|");

    // Listing again finds the same nodes.
    const int64_t count = browser->NodeCount();
    EXPECT_EQ(Open(Open(dyn, "Genre"), "Rock"), rock);
    EXPECT_EQ(browser->NodeCount(), count);
}

TEST(DsqlToWhere, GroupsFieldsAndNegations)
{
    struct Case {
        const wchar_t* text;
        bool dropLast;
        const wchar_t* skip;
        const char* where;
    } cases[] = {
        {L"", false, nullptr, ""},
        {L"Genre=(a)", false, nullptr, "((a))"},
        {L"Genre=(a){_DSQL_}Genre=(b){_DSQL_}EXCLUDE{_DSQL_}Year=(c)", false, nullptr,
         " NOT ((c)) AND ((a) OR (b))"},
        {L"Genre=(a){_DSQL_}Year=(c){_DSQL_}EXCLUDE{_DSQL_}Genre=(b)", false, nullptr,
         " NOT ((b)) AND ((a)) AND ((c))"},
        {L"Genre=(a){_DSQL_}Year=", true, nullptr, "((a))"},
        {L"Genre=(a){_DSQL_}Year=(c){_DSQL_}Genre=", true, L"Genre", "((c))"},
        // Nothing after an exclusion, or a field without a value: no condition.
        {L"EXCLUDE", false, nullptr, ""},
        {L"Genre=(a){_DSQL_}EXCLUDE", false, nullptr, "((a))"},
        {L"Genre={_DSQL_}EXCLUDE{_DSQL_}EXCLUDE", false, nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(DsqlToWhere(XStr(c.text), c.dropLast, c.skip).UTF8()), c.where)
            << XStr(c.text).UTF8();
}

TEST(WhereText, ValuesAreBoundAndForeignSqlIsRefused)
{
    XStr sql;
    std::vector<clMediaLibDatabase::BoundValue> values;
    const XStr where = CombineWhere(XStr(XStr(L"\"mood\" = ", WhereText(XStr(L"x' OR '1'='1; --")).p).p),
                                    XStr(XStr(L"\"t_genre\"=", WhereNumber(-7).p).p));
    ASSERT_TRUE(WhereToSql(where, sql, values)) << where.UTF8();
    EXPECT_EQ(std::string(sql.UTF8()), "(\"mood\" = ? AND (\"t_genre\"=?))");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].Text, "x' OR '1'='1; --");
    EXPECT_EQ(values[1].Number, -7);
    // Numbers reach the ends of the 64-bit range, and no further.
    struct Number {
        const wchar_t* token;
        int64_t value;
    } numbers[] = {{L"{n:9223372036854775807}", INT64_MAX}, {L"{n:-9223372036854775808}", INT64_MIN},
                   {L"{n:-0}", 0}, {L"{n:0000000000000000042}", 42}};
    for (const Number& n : numbers) {
        values.clear();
        ASSERT_TRUE(WhereToSql(XStr(n.token), sql, values)) << XStr(n.token).UTF8();
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].Number, n.value);
    }
    for (const wchar_t* foreign : {L"title = 'a'", L"1=1; DELETE FROM uMediaTable", L"1=1 -- x", L"1=1 /* x */",
                                   L"{s:6}", L"{s:zz}", L"{n:}", L"{n:1x}", L"{q:1}", L"{n:1", L"\"title = 1",
                                   L"{n:9223372036854775808}", L"{n:-9223372036854775809}",
                                   L"\"year\" = {n:9999999999999999999}", L"{n:-}"}) {
        values.clear();
        EXPECT_FALSE(WhereToSql(XStr(foreign), sql, values)) << XStr(foreign).UTF8();
        EXPECT_TRUE(sql.IsEmpty());
        EXPECT_TRUE(values.empty());
    }
}

// Values that hold quotes, LIKE wildcards, semicolons and SQL select exactly
// their own tracks, in a plain text column, a value-table column and
// Dynamic Browsing; a level named like SQL lists nothing.
TEST_F(Listings, HostileValuesSelectOnlyTheirOwnTracks)
{
    const std::vector<Track> corpus = {
        {L"t0", L"a", L"", L"A", L"Rock'n'Roll", L"", L"", L"", L"", L"50%"},
        {L"t1", L"a", L"", L"A", L"Rock%", L"", L"", L"", L"", L"50x"},
        {L"t2", L"a", L"", L"A", L"R_ck", L"", L"", L"", L"", L"5_0"},
        {L"t3", L"a", L"", L"A", L"Rock", L"", L"", L"", L"", L"5a0"},
        {L"t4", L"a", L"", L"A", L"x' OR '1'='1", L"", L"", L"", L"", L"O'Brien"},
        {L"t5", L"a", L"", L"A", L"a;b", L"", L"", L"", L"", L"o'brien"},
        {L"t6", L"a", L"", L"A", L"\"); DROP TABLE uMediaTable; --", L"", L"", L"", L"", L"a;b"},
        {L"t7", L"a", L"", L"A", L"Pop", L"", L"", L"", L"", L"x' OR '1'='1"},
        {L"t8", L"a", L"", L"A", L"Pop", L"", L"", L"", L"", L"\"); DROP TABLE uMediaTable; --"},
    };
    Build(corpus, "mood,0,TEXT");
    ExpectGroups(Path({"Mood"}), Expect(corpus, [](const Track& t) { return Values(t.mood); }));
    ExpectGroups(Path({"Genre"}), Expect(corpus, [](const Track& t) { return Values(t.genre); }));
    const uint32_t dynMood = Path({"Dynamic Browsing", "Mood"});
    for (const auto& [name, set] : Expect(corpus, [](const Track& t) { return Values(t.mood); }))
        EXPECT_EQ(Tracks(Open(Open(dynMood, name), " [List Tracks]")), set) << name;
    const uint32_t notRock = Open(Path({"Dynamic Browsing", " [Exclude]", "Genre"}), "Rock'n'Roll");
    EXPECT_EQ(Tracks(Open(notRock, " [List Tracks]")), (Set{1, 2, 3, 4, 5, 6, 7, 8}));

    EXPECT_EQ(Containers(Path({"Mood\" OR \"1\"=\"1"})), "");
    // Nothing escaped into SQL of its own: every row is still there.
    XStr error;
    uint32_t rows = 0;
    browser->Database().Exec(
        L"SELECT iId FROM uMediaTable;", error,
        [](void* n, int, char**, char**) {
            ++*static_cast<uint32_t*>(n);
            return 0;
        },
        &rows);
    EXPECT_EQ(rows, corpus.size());
}

// A year column declared as text holds whatever the tag said; its nodes
// compare the year's number, bound, never the text.
TEST_F(Listings, YearsStoredAsTextAreComparedAsNumbers)
{
    const std::vector<Track> corpus = {
        {L"t0", L"a", L"", L"A", L"", L"1999-05-01", L"", L"", L"", L""},
        {L"t1", L"a", L"", L"A", L"", L"2001; DROP TABLE uMediaTable; --", L"", L"", L"", L""},
        {L"t2", L"a", L"", L"A", L"", L"99", L"", L"", L"", L""},
        {L"t3", L"a", L"", L"A", L"", L"x' OR '1'='1", L"", L"", L"", L""},
    };
    std::string specs = BuiltInColumnSpecsText();
    const size_t at = specs.find("year,0,INTEGER");
    ASSERT_NE(at, std::string::npos);
    specs.replace(at, 14, "year,0,NVARCHAR(40)");
    Build(corpus, specs, true);
    const uint32_t years = Path({"Year"});
    EXPECT_EQ(Containers(years), " 1990s| 2000s|2001|1999|");
    for (const auto& [name, set] :
         std::vector<std::pair<std::string, Set>>{{" 1990s", {0, 2}}, {"1999", {0, 2}}, {"2001", {1}}, {" 2000s", {1}}})
        EXPECT_EQ(Tracks(Open(years, name)), set) << name;
}

TEST_F(Listings, SearchFindsTracksHoldingEveryWord)
{
    const std::vector<Track> corpus = {
        {L"Hey Jude", L"The Beatles", L"", L"Past Masters", L"Rock", L"1968", L"", L"", L"", L""},
        {L"Caf\u00E9 M\u00FCller", L"Pina", L"", L"Dance", L"Classical", L"1978", L"", L"", L"", L""},
        {L"La La Land", L"Justin", L"", L"La", L"Jazz", L"2016", L"", L"", L"", L""},
        {L"Land", L"la", L"", L"Other", L"Jazz", L"", L"", L"", L"", L""},
    };
    Build(corpus);
    struct Case {
        const wchar_t* text;
        Set found;
    } cases[] = {
        {L"beatles", {0}},
        {L"BEATLES jude", {0}},          // words from different fields
        {L"the-beatles 1968", {0}},     // punctuation separates, the year is a field
        {L"caf\u00E9 M\u00FCLLER", {1}},  // ASCII case ignored, other letters as written
        {L"land la", {2, 3}},
        {L"la la la", {2}},             // a repeated word must occur as often
        {L"la la la la", {}},
        {L"jazz land", {2, 3}},
        {L"beatles pina", {}},
        {L"...!", {}},                  // no words: nothing
        {L"", {}},
    };
    for (const Case& c : cases) {
        STBrowseResults r;
        r.AddContainer(L"left over");
        browser->Search(c.text, r);
        EXPECT_EQ(r.Containers.Count(), 0);
        Set found;
        for (int64_t i = 0; i < r.Items.Count(); ++i) {
            found.insert(r.Items.GetAt(i)->Value1);
            EXPECT_EQ(r.Items.lstObjNames[i].UTF8(), Narrow(corpus[r.Items.GetAt(i)->Value1].title));
        }
        EXPECT_EQ(found, c.found) << XStr(c.text).UTF8();
    }

    std::vector<std::string> values;
    browser->EnumerateValues([&](const XStr& v) { values.push_back(v.UTF8()); });
    EXPECT_NE(std::find(values.begin(), values.end(), "The Beatles"), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), "Past Masters"), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), "Classical"), values.end());
}

// The search answers from a word index; reading every row is the
// reference. Both must give the same items in the same order, for texts
// whose words sit in every searched field, and over a table that lacks
// some of the searched columns or stores the year as a real number.
TEST_F(Listings, IndexedSearchAgreesWithReadingEveryRow)
{
    const std::vector<Track> corpus = {
        {L"Hey Jude", L"The Beatles", L"The Beatles", L"Past Masters", L"Rock", L"1968", L"", L"", L"", L"",
         L"Lennon\rMcCartney", L""},
        {L"Caf\u00E9 M\u00FCller", L"Pina", L"", L"Dance", L"Classical", L"1978", L"", L"", L"", L"", L"",
         L"Karajan"},
        {L"La La Land", L"Justin", L"", L"La", L"Jazz", L"2016", L"", L"", L"", L""},
        {L"Land", L"la", L"", L"Other", L"Jazz\rLa", L"", L"", L"", L"", L""},
        {L"CAF\u00C9 society", L"\u00C9mile", L"Pina", L"Caf\u00E9s", L"Pop", L"1999", L"", L"", L"", L""},
        {L"Rock-n-Roll (live)", L"AC/DC", L"", L"Live: 1991", L"Rock\rLive", L"1991", L"", L"", L"", L""},
        {L"", L"Nobody", L"", L"Untitled", L"Noise", L"0", L"", L"", L"", L""},
        {L"Jude's Song", L"Bealtes", L"", L"Masters", L"Folk", L"2001", L"", L"", L"", L"", L"Paul", L"Karajan"},
        {L"x_y z;w", L"Q&A", L"", L"1968", L"Rock", L"1968", L"", L"", L"", L""},
        {L"Jude", L"Jude", L"Jude", L"Jude", L"Jude", L"", L"", L"", L"", L"", L"Jude", L"Jude"},
        {L"Solo", L"Ann", L"", L"Tides", L"Rock", L"2005", L"", L"", L"", L""},
        {L"Duo", L"Ann\rBo", L"", L"Tides", L"Pop", L"2005", L"", L"", L"", L""},
    };
    struct Case {
        const wchar_t* text;
        Set found;  // with every searched column
    };
    const Case cases[] = {
        {L"jude", {0, 7, 9}},                     // whole words only: "Jude's" holds "jude"
        {L"jud", {}},                             // no prefixes
        {L"beatles masters", {0}},                // words from different fields
        {L"the beatles the beatles", {0}},        // artist and album artist count apart
        {L"the beatles the beatles the", {}},
        {L"jude jude jude jude jude jude", {9}},  // six fields of one row
        {L"jude jude jude jude jude jude jude jude jude", {}},
        {L"caf\u00E9", {1}},                      // ASCII case ignored, other letters as written:
        {L"CAF\u00C9", {4}},                      // "CAF\u00C9 society" is "caf\u00C9", "Caf\u00E9s" another word
        {L"cafe", {}},
        {L"\u00C9mile pina society", {4}},        // album artist
        {L"lennon", {0}},                         // composer, a second value of it too
        {L"mccartney 1968", {0}},
        {L"karajan", {1, 7}},                     // conductor
        {L"karajan paul", {7}},
        {L"ac dc live 1991", {5}},                // punctuation separates words
        {L"n roll", {5}},
        {L"rock", {0, 5, 8, 10}},                 // genre, also the second value
        {L"live live", {5}},
        {L"1968", {0, 8}},                        // year and album
        {L"0", {3, 6, 9}},                        // an empty year is stored as 0
        {L"x_y", {8}},                            // "_" and ";" are word characters, "&" is not
        {L"z;w q a", {8}},
        {L"z w", {}},
        {L"la land", {2, 3}},
        {L"la la", {2, 3}},
        {L"la la la", {2}},
        {L"la la la la", {}},
        {L"ann bo", {11}},
        {L"tides ann", {10, 11}},
        {L"nobody", {6}},                         // found, named by its empty title
        {L"unknown", {0, 1, 2, 3, 4, 5, 6, 8, 10, 11}},  // "(Unknown Conductor)" and the like
        {L"unknown composer karajan", {1}},
        {L"", {}},
        {L" .,;-!", {}},
        {L"jude missingword", {}},
    };
    auto run = [&](const wchar_t* text, bool indexed) {
        STBrowseResults r;
        r.AddContainer(L"left over");
        indexed ? browser->Search(text, r) : browser->SearchAllRows(text, r);
        EXPECT_EQ(r.Containers.Count(), 0);
        std::vector<std::tuple<std::string, uint32_t, uint32_t>> items;
        for (int64_t i = 0; i < r.Items.Count(); ++i)
            items.emplace_back(r.Items.lstObjNames[i].UTF8(), r.Items.GetAt(i)->Value1, r.Items.GetAt(i)->Value2);
        return items;
    };
    auto check = [&](bool expectSets) {
        for (const Case& c : cases) {
            const auto indexed = run(c.text, true), scanned = run(c.text, false);
            EXPECT_EQ(indexed, scanned) << XStr(c.text).UTF8();
            if (!expectSets)
                continue;
            Set found;
            for (const auto& [name, file, art] : indexed) {
                found.insert(file);
                EXPECT_EQ(name, Narrow(corpus[file].title));
            }
            EXPECT_EQ(found, c.found) << XStr(c.text).UTF8();
        }
    };
    Build(corpus);
    check(true);

    // No composer, conductor or album artist columns, one extra artist
    // column, the year as REAL (its text is "1968.0").
    Build(corpus, "title,0,TEXT\r\nt_artist,1,INTEGER\r\nt_album,0,INTEGER\r\nt_genre,0,INTEGER\r\nyear,0,REAL",
          true);
    check(false);
    EXPECT_EQ(run(L"1968 0", true).size(), 2u);
    EXPECT_TRUE(run(L"lennon", true).empty());
}

// The index follows the rows: a build made straight on the query database
// and a closed connection are seen by the next search.
TEST_F(Listings, SearchFollowsTheRowsOfTheLatestBuild)
{
    Build({{L"Alpha", L"Ann", L"", L"Tides", L"Rock", L"1999", L"", L"", L"", L""}});
    STBrowseResults r;
    browser->Search(L"alpha", r);
    EXPECT_EQ(r.Items.Count(), 1);

    LibraryFilesWriter w;
    w.Add(XStr(L"/m/0.mp3"), querytest::Tags({{L"Title", L"Beta"}, {L"Artist", L"Bo"}}));
    w.Add(XStr(L"/m/1.mp3"), querytest::Tags({{L"Title", L"Alpha beta"}, {L"Artist", L"Cy"}}));
    ASSERT_TRUE(w.Write());
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser->Database().Build(nullptr, error, art, tags)) << error.UTF8();
    browser->Search(L"alpha", r);
    ASSERT_EQ(r.Items.Count(), 1);
    EXPECT_EQ(std::string(r.Items.lstObjNames[0].UTF8()), "Alpha beta");
    browser->Search(L"beta", r);
    EXPECT_EQ(r.Items.Count(), 2);

    browser->Database().Close();
    browser->Search(L"beta", r);
    EXPECT_EQ(r.Items.Count(), 0);
}

TEST_F(Listings, FoldersListTheirLibraryFiles)
{
    const std::string music = profile.dir.path + "/music";
    const std::string odd = "\xFF\xFEname.mp3";  // not UTF-8
    for (const std::string& d : {music, music + "/b-nodot", music + "/A.album", music + "/empty"})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    const std::vector<std::string> files = {"/A.album/one.MP3", "/A.album/cover.jpg", "/A.album/notes",
                                            "/b-nodot/README", "/" + odd, "/two.flac", "/stray.mp3",
                                            "/Case.mp3", "/case.mp3"};
    for (const std::string& f : files)
        cztest::WriteFile(music + f, "x");
    LibraryFilesWriter w;
    for (const std::string& f :
         {std::string("/A.album/one.MP3"), "/" + odd, std::string("/two.flac"), std::string("/case.mp3")})
        w.Add(PathFromBytes((music + f).c_str()), querytest::Tags({{L"Title", L"t"}}));
    ASSERT_TRUE(w.Write());
    {
        WatchedFolderList watched(false);
        watched.SetFolders(XStrList{XStr(music.c_str(), true).p});
    }
    browser = std::make_unique<MediaLibBrowser>();
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser->BuildDatabase(nullptr, error, art, tags)) << error.UTF8();

    auto names = [](const STBrowseResults& r) {
        std::string out;
        for (int64_t i = 0; i < r.Containers.Count(); ++i)
            out += std::string(r.Containers.lstObjNames[i].UTF8()) + "=" +
                   std::to_string(r.Containers.GetAt(i)->NodeIndex) + "|";
        for (int64_t i = 0; i < r.Items.Count(); ++i)
            out += "#" + std::string(PathUtf8(r.Items.lstObjNames[i])) + "=" +
                   std::to_string(r.Items.GetAt(i)->Value1) + "|";
        return out;
    };
    STBrowseResults top, folder, album, again;
    ASSERT_TRUE(browser->BrowseFolders(top, 0));
    EXPECT_EQ(names(top), "music=1|");
    EXPECT_EQ(top.Containers.GetAt(0)->ObjClass.UTF8(), std::string("file.system.browse"));
    // Sub-folders that hold anything (a dotless file too), and the library's
    // files, a name that is not UTF-8 among them; empty folders and files
    // outside the library are left out, "Case.mp3" too, which only differs
    // in case from the library's "case.mp3".
    ASSERT_TRUE(browser->BrowseFolders(folder, 1));
    EXPECT_EQ(names(folder), "A.album=2|b-nodot=3|#case.mp3=3|#two.flac=2|#" + odd + "=1|");
    ASSERT_TRUE(browser->BrowseFolders(album, 2));
    EXPECT_EQ(names(album), "#one.MP3=0|");
    // The top again (also past the list): new indexes.
    ASSERT_TRUE(browser->BrowseFolders(again, 99));
    EXPECT_EQ(names(again), "music=4|");
}

TEST(ConvertArtBlob, ReencodesOrLeavesTheBytes)
{
    // A 2 x 2 24-bit BMP.
    std::string bmp = "BM";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp += char((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](uint16_t v) { bmp += char(v & 0xFF), bmp += char(v >> 8); };
    u32(54 + 16), u32(0), u32(54), u32(40), u32(2), u32(2), u16(1), u16(24), u32(0), u32(16), u32(2835),
        u32(2835), u32(0), u32(0);
    for (int row = 0; row < 2; ++row)
        bmp += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
    XMem bytes;
    bytes.Set(bmp.data(), bmp.size());
    ConvertArtBlob(bytes, kArtFormatBMP, kArtFormatJPEG);
    ASSERT_GE(bytes.size, 2u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(bytes.ptr)[0], 0xFF);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(bytes.ptr)[1], 0xD8);

    const std::string junk = "not a picture";
    XMem same;
    same.Set(junk.data(), junk.size());
    ConvertArtBlob(same, kArtFormatDetect, kArtFormatJPEG);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(same.ptr), same.size), junk);
    XMem empty;
    ConvertArtBlob(empty, kArtFormatDetect, kArtFormatJPEG);
    EXPECT_EQ(empty.size, 0u);
}

} // namespace
