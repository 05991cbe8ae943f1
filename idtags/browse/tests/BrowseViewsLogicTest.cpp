// The logic of the ID tags panel's value views without a window: the
// metadata browse levels over a library written as the scan leaves it, the
// recommended spellings and what applying one writes, the sort values and
// their writes, and the previously edited files with their undo.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/files/XPath.h"
#include "base/process/XEvent.h"
#include "idtags/browse/CZLibraryTags.h"
#include "idtags/browse/CZMetadataBrowse.h"
#include "idtags/browse/CZPreviouslyEdited.h"
#include "idtags/browse/CZRecommendations.h"
#include "idtags/browse/CZSortTags.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/tests/IDTagsTestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "library/tagwrite/FixTags.h"

namespace {

using cztest::Q;
using idtest::Shell;

// Mutagen's view of the name and sort fields of MP3, FLAC and M4A files,
// several values joined by '|'.
const char* kSortDump = R"PY(
import sys, mutagen
f = mutagen.File(sys.argv[1])
t = f.tags or {}
name = type(f).__name__
keys = {'MP3': (('artist', 'TPE1'), ('artistsort', 'TSOP'), ('albumsort', 'TSOA')),
        'MP4': (('artist', '\xa9ART'), ('artistsort', 'soar'), ('albumsort', 'soal'))}
if name in keys:
    for k, fid in keys[name]:
        if fid in t:
            v = t[fid].text if name == 'MP3' else t[fid]
            print(k + '=' + '|'.join(str(x) for x in v))
else:
    for k, names in (('artist', ('artist',)), ('artistsort', ('artistsort', 'artist sort')),
                     ('albumsort', ('albumsort', 'album sort'))):
        for n in names:
            if n in t: print(k + '=' + '|'.join(t[n]))
)PY";

// An isolated profile with a music folder and the dump script.
class BrowseViews : public ::testing::Test {
protected:
    // Each test gets a profile of its own with a music folder and a 0.3 second stereo tone, from
    // which Make derives its files. sox must be installed; if the command fails, the ASSERT ends
    // SetUp and the test body is not run.
    void SetUp() override
    {
        music = profile.dir.path + "/music";
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(profile.Folder()) + " " + Q(music) + " && cd " + Q(music) +
                                 " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440"));
        cztest::WriteFile(profile.dir.path + "/dump.py", kSortDump);
        // Done before and after each test, since the profile and its undo files change while the
        // process may go on to the next test.
        UndoFileIndexForget();
    }
    void TearDown() override { UndoFileIndexForget(); }

    // A file of that format made from the tone, tagged through the writer.
    std::string Make(const std::string& name, const std::vector<std::pair<const wchar_t*, const wchar_t*>>& tags)
    {
        const std::string path = music + "/" + name;
        const std::string ext = name.substr(name.rfind('.') + 1);
        // MP3 and M4A name their encoder; for FLAC the empty string leaves the choice to ffmpeg,
        // which goes by the extension. The MP3 also starts out with a title tag.
        const std::string codec = ext == "mp3" ? " -c:a libmp3lame -b:a 64k -metadata title=T"
                                  : ext == "m4a" ? " -c:a aac -b:a 64k"
                                                 : "";
        EXPECT_TRUE(libtest::Run("cd " + Q(music) + " && ffmpeg -v error -y -i tone.wav" + codec + " " + Q(path)));
        FixTagsItem item;
        item.path = XStr(path.c_str());
        for (const auto& [k, v] : tags)
            item.changes.Add(k, v);
        // The item is written directly and its result checked here, so the tags are in the file
        // when Make returns. A failure is reported but the path still comes back, since EXPECT
        // does not end the test.
        clFixTags queue;
        EXPECT_TRUE(queue.WriteItem(item)) << name;
        return path;
    }
    // The script prints no line for a field the file lacks, so a test can ask with count whether a
    // field is really gone.
    std::map<std::string, std::string> Read(const std::string& path)
    {
        return idtest::Mutagen(profile.dir.path + "/dump.py", path);
    }

    libtest::Profile profile;
    std::string music;
};

using Values = std::array<std::wstring, CZRecommendations::kFieldCount>;

// Artist, album artist, composer, conductor, genre, style, mood.
Values V(const wchar_t* artist, const wchar_t* composer = L"", const wchar_t* genre = L"")
{
    // The places are those of FieldNames, so the artist is field 0, the composer field 2 and the
    // genre field 4, the numbers the tests pass to BuildRows and Apply.
    return Values{artist, L"", composer, L"", genre, L"", L""};
}

// The map is keyed by value, so the order of the rows is lost and two rows of one value would
// become one. Tests that care about either look at BuildRows itself.
std::map<std::wstring, std::wstring> Recommended(const CZRecommendations& r, int field, bool only = false,
                                                 const std::string& search = "")
{
    std::map<std::wstring, std::wstring> out;
    for (const auto& row : r.BuildRows(field, only, search))
        out[row.value] = row.recommended;
    return out;
}

// The four Beatles spellings share the key "beatles" and score 3, 2, 1 and 0, which is what lets
// the richest be picked. A capital earns a point, as "Beatles" against "beatles" shows, and an
// accent or punctuation another, as in "AC/DC" with 2.
TEST(CombineKeys, SpellingsOfOneNameShareAKeyAndScoreByRichness)
{
    // The joining word stays in the match key: "A feat. B" gives "afeatb" and "A ft. B" gives
    // "aftb", so the two are not one name although both are displayed as "A; B". "[Unknown]" keeps
    // its brackets in the key, while the slash of "AC/DC" is dropped.
    struct Case {
        const wchar_t* value;
        const wchar_t* key;
        const wchar_t* display;
        int score;
    } cases[] = {
        {L"The Beatles", L"beatles", L"The Beatles", 3},
        {L"Beatles, The", L"beatles", L"Beatles, The", 2},
        {L"Beatles", L"beatles", L"Beatles", 1},
        {L"beatles", L"beatles", L"beatles", 0},
        {L"Beyonc\u00e9", L"beyonce", L"Beyonc\u00e9", 2},
        {L"AC/DC", L"acdc", L"AC/DC", 2},
        {L"Artist A/Artist B", L"artistaartistb", L"Artist A; Artist B", 2},
        {L"A feat. B", L"afeatb", L"A; B", 2},
        {L"A ft. B", L"aftb", L"A; B", 2},
        {L"A Featuring B", L"afeaturingb", L"A; B", 1},
        {L"  Beatles ", L"beatles", L"Beatles", 1},
        {L"[Unknown]", L"[unknown]", L"[Unknown]", 1},
    };
    for (const Case& c : cases) {
        const CombineKeys k = MakeCombineKeys(c.value);
        EXPECT_EQ(k.matchKey, c.key) << Utf8(c.value);
        EXPECT_EQ(k.display, c.display) << Utf8(c.value);
        EXPECT_EQ(k.score, c.score) << Utf8(c.value);
    }
}

// Sets rich but rare spellings against plain but frequent ones, and checks which fields lend each
// other spellings, the row order, the filter for recommendations and the search.
TEST(Recommendations, RecommendTheRichestSpellingWithinAFieldOrThePeopleFields)
{
    CZRecommendations r;
    std::vector<Values> files;
    // Repeats one file's values to give a spelling its frequency: five files hold "Beatles" and
    // only two "The Beatles", yet the latter has to win.
    auto add = [&](int times, Values v) { files.insert(files.end(), size_t(times), v); };
    add(2, V(L"The Beatles"));
    add(5, V(L"Beatles"));
    add(1, V(L"beatles"));
    add(1, V(L"Beyonc\u00e9"));
    add(3, V(L"Beyonce"));
    add(1, V(L"AC/DC"));
    add(1, V(L"ACDC"));
    add(1, V(L"Artist A feat. Artist B"));
    add(1, V(L"Solo ", L"", L"rock"));
    add(1, V(L"Solo", L"", L"Rock"));
    add(1, V(L"The Beat Lessons", L"The Kinks"));
    add(1, V(L"Kinks"));
    // All files may share one path, because this test looks only at values and recommendations.
    r.LoadValues(files, std::vector<std::string>(files.size(), "/x"));

    // An empty recommendation marks a spelling that is already the best of its group or stands
    // alone. "Artist A feat. Artist B" has no rival spelling and is still recommended its own
    // display form with the names split.
    EXPECT_EQ(Recommended(r, 0), (std::map<std::wstring, std::wstring>{
                                     {L"AC/DC", L""},
                                     {L"ACDC", L"AC/DC"},
                                     {L"Artist A feat. Artist B", L"Artist A; Artist B"},
                                     {L"Beatles", L"The Beatles"},  // score 3 beats more files
                                     {L"beatles", L"The Beatles"},
                                     {L"Beyonc\u00e9", L""},
                                     {L"Beyonce", L"Beyonc\u00e9"},
                                     {L"Kinks", L"The Kinks"},  // the composer's spelling counts
                                     {L"Solo", L""},
                                     {L"Solo ", L"Solo"},
                                     {L"The Beat Lessons", L""},
                                     {L"The Beatles", L""},
                                 }));
    // Sorted by value, ASCII case ignored, then exactly.
    std::vector<std::wstring> order;
    for (const auto& row : r.BuildRows(0, false, ""))
        order.push_back(row.value);
    // "Beatles" and "beatles" tie without case, so the exact comparison puts the capital first.
    // "Beyonce" comes before the accented form because e has the lower code, and "Solo" before
    // "Solo " because it is a prefix of it.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"AC/DC", L"ACDC", L"Artist A feat. Artist B", L"Beatles", L"beatles",
                                                L"Beyonce", L"Beyonc\u00e9", L"Kinks", L"Solo", L"Solo ",
                                                L"The Beat Lessons", L"The Beatles"}));
    // The seven are "ACDC", "Artist A feat. Artist B", "Beatles", "beatles", "Beyonce", "Kinks"
    // and "Solo " with its trailing space.
    EXPECT_EQ(Recommended(r, 0, true).size(), 7u) << "only the rows with a recommendation";
    // Artists spelled like this would be grouped as "Beatles" and "beatles" are; in field 4 both
    // spellings stay without a recommendation.
    EXPECT_EQ(Recommended(r, 4), (std::map<std::wstring, std::wstring>{{L"rock", L""}, {L"Rock", L""}}))
        << "genres are never grouped";
    EXPECT_TRUE(Recommended(r, 4, true).empty());
    // Later words match only after a space.
    EXPECT_EQ(Recommended(r, 0, false, "beat les"), (std::map<std::wstring, std::wstring>{{L"The Beat Lessons", L""}}));
    // The search ignores case and a single word may match inside a value: "Beatles", "beatles",
    // "The Beatles" and "The Beat Lessons".
    EXPECT_EQ(Recommended(r, 0, false, "BEAT").size(), 4u);
}

// The user empties a value's cell: the next build of the rows lists it
// empty and recommends as before for the rest.
TEST(Recommendations, AClearedValueIsListedEmpty)
{
    CZRecommendations r;
    r.LoadValues({V(L"Beatles"), V(L"The Beatles"), V(L"Solo")}, {"/a", "/b", "/c"});
    auto rows = r.BuildRows(0, false, "");
    ASSERT_EQ(rows.size(), 3u);
    // The rows are sorted, so "Solo" stands between "Beatles" and "The Beatles" although its file
    // was given last.
    ASSERT_EQ(rows[1].value, L"Solo");
    const auto changes = r.Apply(0, rows[1], L"", true);
    ASSERT_EQ(changes.size(), 1u);
    // The change names the old value to take out, so that other values in the same field of the
    // file would stay.
    EXPECT_STREQ(changes[0].replaceOld.p, L"Solo");
    // The emptied item remains a row of its own and joins no group, so "Beatles" still gets its
    // recommendation from "The Beatles".
    EXPECT_EQ(Recommended(r, 0), (std::map<std::wstring, std::wstring>{
                                     {L"", L""}, {L"Beatles", L"The Beatles"}, {L"The Beatles", L""}}));
    EXPECT_EQ(Recommended(r, 0, true), (std::map<std::wstring, std::wstring>{{L"Beatles", L"The Beatles"}}));
}

// Follows two applied values from the list into real files: a single name goes out as a
// replacement of the old one, a "; " list as the whole field. Mutagen then reads back what was
// written.
TEST_F(BrowseViews, ApplyingARecommendationReplacesTheOldValueThroughTheQueueFlag)
{
    // One FLAC file holds the spelling among other artists, another holds
    // the joined names.
    const std::string multi = Make("multi.flac", {{L"Artist", L"Other\rBeatles"}});
    const std::string joined = Make("joined.flac", {{L"Artist", L"Artist A feat. Artist B"}});
    CZRecommendations r;
    // Three files' values but only two paths: the third supplies the spelling "The Beatles" to
    // recommend, without a file that could be written.
    r.LoadValues({V(L"Other\rBeatles"), V(L"Artist A feat. Artist B"), V(L"The Beatles")}, {multi, joined});
    auto rows = r.BuildRows(0, false, "");
    // Returns a reference into rows, so that Apply changes the row the test looks at afterwards. A
    // missing row throws, which fails the test, since there is no sensible row to hand back.
    auto row = [&](const wchar_t* value) -> CZRecommendations::Row& {
        for (auto& x : rows)
            if (x.value == value)
                return x;
        throw std::runtime_error("no row");
    };

    auto& beatles = row(L"Beatles");
    // Copied first, so that the new value passed to Apply does not refer to a member of the row
    // being changed.
    const std::wstring recommended = beatles.recommended;
    auto changes = r.Apply(0, beatles, recommended, true);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].replace);
    EXPECT_STREQ(changes[0].replaceOld.p, L"Beatles");
    EXPECT_STREQ(changes[0].changes.GetValue(L"Artist").p, L"The Beatles") << "the value is only the value";
    EXPECT_TRUE(changes[0].saveUndo);
    EXPECT_EQ(beatles.value, L"The Beatles");
    EXPECT_EQ(beatles.recommended, L"The Beatles") << "the row keeps its recommendation";
    // The row took "The Beatles" in the first call, so the same value now counts as its own and no
    // file is touched.
    EXPECT_TRUE(r.Apply(0, beatles, L"The Beatles", true).empty()) << "the row's own value changes nothing";

    auto more = r.Apply(0, row(L"Artist A feat. Artist B"), L"Artist A; Artist B", true);
    ASSERT_EQ(more.size(), 1u);
    // With several names there is no single old value to swap: the change carries the whole field,
    // and each "; " has become the CR that separates values in a tag.
    EXPECT_FALSE(more[0].replace);
    EXPECT_STREQ(more[0].changes.GetValue(L"Artist").p, L"Artist A\rArtist B");

    clFixTags queue;
    for (const auto& c : {changes[0], more[0]})
        EXPECT_TRUE(queue.WriteItem(c));
    // "Other" was not part of the change at all; it is still there, and still first, because the
    // writer replaced just the old value inside the field.
    EXPECT_EQ(Read(multi)["artist"], "Other|The Beatles");
    EXPECT_EQ(Read(joined)["artist"], "Artist A|Artist B");
    // Two rows now read "The Beatles". The edited one still has its recommendation, so the one
    // without is the third file's, whose position 2 lies past the two paths.
    for (const auto& x : rows) {
        if (x.value == L"The Beatles" && x.recommended.empty())
            EXPECT_EQ(r.FilesOfRow(0, x), std::vector<std::string>{}) << "a file outside the list is left out";
    }
}

// A file read again with these values of the seven fields.
LibraryFileTags ReadAgain(uint32_t position, const Values& values)
{
    LibraryFileTags file{position, true, {}};
    // Empty values are left out, so the file looks like one that lacks the field, not one that
    // holds it empty.
    for (int f = 0; f < CZRecommendations::kFieldCount; ++f)
        if (!values[size_t(f)].empty())
            file.tags.Add(Wide(CZRecommendations::FieldNames()[size_t(f)]).c_str(), values[size_t(f)].c_str());
    return file;
}

// Every field's rows: value, recommendation and files.
std::vector<std::string> Listed(const CZRecommendations& r)
{
    // One line of text per row lets two whole lists be compared at once, including the order of
    // the rows, and a mismatch prints both sides in readable form.
    std::vector<std::string> out;
    for (int f = 0; f < CZRecommendations::kFieldCount; ++f)
        for (const auto& row : r.BuildRows(f, false, "")) {
            std::string line = std::to_string(f) + " " + Utf8(row.value) + " > " + Utf8(row.recommended) + " :";
            for (const std::string& path : r.FilesOfRow(f, row))
                line += " " + path;
            out.push_back(line);
        }
    return out;
}

// Writes to some files failed: read again, they leave the values applied
// to them and join those they hold; a file not read leaves every value;
// the rest keep what was applied. The lists are then those a load of what
// the files hold makes, one row per value.
TEST(Recommendations, FilesReadAgainAreListedAsTheyHoldTheirValues)
{
    const std::vector<std::string> paths = {"/0", "/1", "/2", "/3", "/4", "/5"};
    CZRecommendations r;
    // The values at index i belong to paths[i]. Files 1 and 3 hold the same name as artist and
    // composer, to show that an edit of the artist leaves the other field alone.
    r.LoadValues({V(L"Beatles"), V(L"Beatles", L"Beatles"), V(L"The Beatles"), V(L"Solo", L"Solo"),
                  V(L"Other\rBeatles"), V(L"Kinks")},
                 paths);
    // Builds the rows afresh on each call, so the second edit starts from what the first one left.
    // The return value is the number of files to change.
    auto apply = [&](const wchar_t* value, const wchar_t* to) {
        auto rows = r.BuildRows(0, false, "");
        for (auto& row : rows)
            if (row.value == value)
                return r.Apply(0, row, to, false).size();
        ADD_FAILURE() << "no row " << Utf8(value);
        return size_t(0);
    };
    // Files 0, 1 and 4 hold "Beatles" as an artist, file 4 beside "Other". File 1's composer is
    // another field and is not counted.
    ASSERT_EQ(apply(L"Beatles", L"The Beatles"), 3u);
    ASSERT_EQ(apply(L"Kinks", L"The Kinks"), 1u);
    // 0, 4 and 5 could not be written; 3 is gone.
    r.ReplaceFiles({ReadAgain(0, V(L"Beatles")), ReadAgain(4, V(L"Other\rBeatles")), ReadAgain(5, V(L"Kinks")),
                    LibraryFileTags{3, false, {}}});

    CZRecommendations loaded;
    // File 1 has the applied artist because its write is taken to have worked, files 0, 4 and 5
    // have their old values, and the empty V stands for file 3, which holds nothing any more.
    loaded.LoadValues({V(L"Beatles"), V(L"The Beatles", L"Beatles"), V(L"The Beatles"), V(L""), V(L"Other\rBeatles"),
                       V(L"Kinks")},
                      paths);
    EXPECT_EQ(Listed(r), Listed(loaded));
    // "Kinks" has no recommendation again, because no file holds "The Kinks" now. File 1's
    // composer "Beatles" gets its recommendation from the artist field.
    EXPECT_EQ(Listed(r), (std::vector<std::string>{"0 Beatles > The Beatles : /0 /4", "0 Kinks >  : /5",
                                                   "0 Other >  : /4", "0 The Beatles >  : /1 /2",
                                                   "2 Beatles > The Beatles : /1"}));
}

// A file's tags from name and value pairs.
NTag tags(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> pairs)
{
    NTag t;
    for (const auto& [name, value] : pairs)
        t.Add(name, value);
    return t;
}

// The files whose writes failed, named by the bytes of their paths, are
// found among the library's paths, which hold a name that is not UTF-8 in
// its text form: their rows are read again too.
TEST(LibraryTags, FilesOfFailedWritesAreFoundAmongTheLibrarysPaths)
{
    // The byte e9 alone is not valid UTF-8, so the library list holds the name in the form
    // PathFromBytes gives it, while the failed write is named by the raw bytes.
    const std::string latin1 = "/m/caf\xe9.flac";
    const std::vector<std::string> library = {"/m/a.flac", "", PathFromBytes(latin1.c_str()).UTF8(), "/m/b.flac"};
    // The positions come back ascending although b.flac was asked for first, and the path that is
    // not in the library adds none.
    EXPECT_EQ(PositionsOfPaths({"/m/b.flac", latin1, "/m/gone.flac"}, library), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(PositionsOfPaths({"/m/caf\xc3\xa9.flac"}, library), std::vector<uint32_t>{})
        << "the same name in UTF-8 is another file";
    EXPECT_EQ(PositionsOfPaths({""}, library), std::vector<uint32_t>{}) << "a position without a file";
}

TEST(SortTags, DistinctValuesWithTheirSortValuesAndWhereTheyDisagree)
{
    // The two Queens have sort values that differ only in case and so agree. The two Beatles
    // spellings make one value, of which only the first has a sort value, and the last file's
    // empty sort field counts as having none.
    std::vector<NTag> files = {
        tags({{L"Artist", L"Queen"}, {L"Artist Sort", L"Queen"}}),
        tags({{L"ARTIST", L"Queen"}, {L"artist sort", L"queen"}}),
        tags({{L"Artist", L"The Beatles"}, {L"Artist Sort", L"Beatles, The"}}),
        tags({{L"Artist", L"the beatles"}}),
        tags({{L"Artist", L"A\rB"}, {L"Artist Sort", L"A sort"}}),
        tags({{L"Artist", L"Ludwig van Beethoven"}, {L"Artist Sort", L"Beethoven, Ludwig van"}}),
        tags({{L"Artist", L"Vanbeethoven"}, {L"Artist Sort", L""}}),
    };
    CZSortTags s;
    s.LoadTags(files, std::vector<std::string>{"/1", "/2", "/3", "/4", "/5", "/6", "/7"});
    auto shown = [&](bool only, const std::string& search) {
        std::vector<std::string> out;
        for (const auto& row : s.BuildRows(0, only, search))
            out.push_back(row.separator ? "--" : Utf8(row.value + L"=" + row.shownSort));
        return out;
    };
    // Values with a sort value come first, then the separator, then those without, both parts
    // ordered ignoring case. A and B share one file whose sort field has a single value: it
    // belongs to A, so B is left without.
    EXPECT_EQ(shown(false, ""), (std::vector<std::string>{"A=A sort", "Ludwig van Beethoven=Beethoven, Ludwig van",
                                                          "Queen=Queen", "The Beatles=<inconsistent values>", "--",
                                                          "B=", "Vanbeethoven="}));
    EXPECT_EQ(shown(true, ""), (std::vector<std::string>{"The Beatles=<inconsistent values>"}));
    // "Vanbeethoven" contains both words but has no space before the second, so it is left out.
    // With no row lacking a sort value there is no separator either.
    EXPECT_EQ(shown(false, "van beethoven"), (std::vector<std::string>{"Ludwig van Beethoven=Beethoven, Ludwig van"}));
    auto rows = s.BuildRows(0, false, "");
    // The brace has a higher code than the letters, so "{no sort tag}" is sorted behind "Beatles,
    // The".
    EXPECT_EQ(rows[3].choices, (std::vector<std::wstring>{L"Beatles, The", L"{no sort tag}"}));
    // The row has index 3 among the shown rows but position 4 in the records, where B comes before
    // it. Records must therefore be looked up by position, not by the place in the shown list.
    EXPECT_EQ(s.Records(0)[size_t(rows[3].position)].files, (std::vector<uint32_t>{2, 3}));

    // Choosing "{no sort tag}" removes the field from every file of the row.
    auto changes = s.Edit(0, rows[3], kNoSortTag, false);
    // One change for each of the two files, though the second never had the field: the record was
    // inconsistent, so the edit goes to all its files.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].removals.Count(), 1);
    EXPECT_EQ(changes[0].changes.Count(), 0);
    EXPECT_EQ(rows[3].shownSort, L"");
    EXPECT_TRUE(rows[3].choices.empty());
    // Empty text and kNoSortTag mean the same to Edit, and after the first edit the record holds
    // nothing but kNoSortTag.
    EXPECT_TRUE(s.Edit(0, rows[3], L"", false).empty()) << "already without a sort value";
    // A separator row has the default position 0, so without its flag being checked this edit
    // would reach the first record, A.
    EXPECT_TRUE(s.Edit(0, rows[4], L"x", false).empty()) << "the separator row";
}

// A file with several values of a field keeps the sort values of the
// others when one of them gets a new one or loses it.
TEST(SortTags, AnEditOfOneValueOfAFileKeepsTheOthersSortValues)
{
    std::vector<NTag> files = {
        tags({{L"Artist", L"A\rB"}, {L"Artist Sort", L"SA\rSB"}}),
        tags({{L"Artist", L"C\rD"}}),
    };
    CZSortTags s;
    s.LoadTags(files, std::vector<std::string>{"/1", "/2"});
    auto rows = s.BuildRows(0, false, "");
    // Gives a reference so that Edit updates the row kept in rows. After reporting a missing value
    // it falls back to the first row, because a reference has to be returned.
    auto row = [&](const wchar_t* value) -> CZSortTags::Row& {
        for (auto& r : rows)
            if (!r.separator && r.value == value)
                return r;
        ADD_FAILURE() << "no row " << Utf8(value);
        return rows.front();
    };
    // What each edit writes into the file: the sort field, or its removal.
    auto written = [](std::vector<FixTagsItem> changes) -> std::string {
        // A wrong number of changes is turned into text, so that it shows up in the comparison
        // instead of ending in an access past the vector.
        if (changes.size() != 1)
            return "changes: " + std::to_string(changes.size());
        if (changes[0].removals.Count() == 1 && changes[0].changes.Count() == 0)
            return "removed";
        return Utf8(changes[0].changes.GetValue(L"Artist Sort").p);
    };
    // The five edits build on each other, since the places kept for the first file are updated
    // every time: SA SB, then SX SB, SX and nothing, SX SY, nothing and SY, and at last nothing at
    // all.
    EXPECT_EQ(written(s.Edit(0, row(L"A"), L"SX", false)), "SX\rSB");
    EXPECT_EQ(written(s.Edit(0, row(L"B"), kNoSortTag, false)), "SX");
    EXPECT_EQ(written(s.Edit(0, row(L"B"), L"SY", false)), "SX\rSY");
    // A's empty place has to be written as a leading CR; without it SY would be read as the sort
    // value of A.
    EXPECT_EQ(written(s.Edit(0, row(L"A"), kNoSortTag, false)), "\rSY");
    // Both places are empty now, so the field itself is removed instead of a lone CR being
    // written.
    EXPECT_EQ(written(s.Edit(0, row(L"B"), kNoSortTag, false)), "removed");
    // The second file never had a sort field, yet its kept places were padded to two empty ones on
    // loading, so D's value still lands second.
    EXPECT_EQ(written(s.Edit(0, row(L"D"), L"SD", false)), "\rSD");
}

// Every kind's rows and records as listed: value, shown sort value and
// choices; each record's sort values and files with their value indexes.
std::vector<std::string> Listed(const CZSortTags& s)
{
    std::vector<std::string> out;
    for (int k = 0; k < CZSortTags::kKindCount; ++k) {
        for (const auto& row : s.BuildRows(k, false, "")) {
            std::string line = std::to_string(k) + " " + Utf8(row.value) + " = " + Utf8(row.shownSort);
            for (const std::wstring& c : row.choices)
                line += " | " + Utf8(c);
            out.push_back(row.separator ? "--" : line);
        }
        // The records are listed beside the rows because rows hide details: an occurrence reads
        // "/2.1" for the second value of file 2, so wrong value indexes or a wrong order of files
        // would show here.
        for (const STSortTags& r : s.Records(k)) {
            std::string line = std::to_string(k) + " [" + Utf8(r.value) + "]";
            for (const std::wstring& v : r.sortValues)
                line += " " + Utf8(v);
            for (size_t j = 0; j < r.files.size(); ++j)
                line += " /" + std::to_string(r.files[j]) + "." + std::to_string(r.valueIndexes[j]);
            out.push_back(line);
        }
    }
    return out;
}

// Sort values written to some files failed: read again, those files show
// the sort values they hold beside the ones written to the others; a file
// not read leaves its values; a file holding a new value adds it. The
// lists are then those a load of what the files hold makes, and a later
// edit of a file with several values keeps the sort values it holds.
TEST(SortTags, FilesReadAgainAreListedAsTheyHoldTheirSortValues)
{
    // With false, the tags at first loading; with true, what the files hold when read again. File
    // 1 then has the new sort value, files 0 and 2 are unchanged, 3 is empty and 4 has another
    // artist. The albums "X" and "x" share one record throughout.
    auto files = [](bool edited) {
        return std::vector<NTag>{
            tags({{L"Artist", L"Queen"}, {L"Artist Sort", L"Queen"}}),
            tags({{L"Artist", L"Queen"}, {L"Artist Sort", edited ? L"Queen, S" : L""}}),
            tags({{L"Artist", L"A\rB"}, {L"Artist Sort", L"SA\rSB"}, {L"Album", L"X"}}),
            edited ? tags({}) : tags({{L"Artist", L"Gone"}}),
            tags({{L"Artist", edited ? L"New Name" : L"Old Name"}, {L"Album", L"x"}}),
        };
    };
    const std::vector<std::string> paths = {"/0", "/1", "/2", "/3", "/4"};
    std::vector<NTag> before = files(false);
    CZSortTags s;
    s.LoadTags(before, paths);
    // Takes the list to edit as a parameter and builds its rows anew, so it works both before and
    // after ReplaceFiles, which may move records to other positions.
    auto edit = [](CZSortTags& on, const wchar_t* value, const wchar_t* sort) {
        auto rows = on.BuildRows(0, false, "");
        for (auto& row : rows)
            if (!row.separator && row.value == value)
                return on.Edit(0, row, sort, false);
        ADD_FAILURE() << "no row " << Utf8(value);
        return std::vector<FixTagsItem>{};
    };
    // "Queen" is held by files 0 and 1, hence two changes; A is held by file 2 alone.
    ASSERT_EQ(edit(s, L"Queen", L"Queen, S").size(), 2u);
    ASSERT_EQ(edit(s, L"A", L"SX").size(), 1u);
    // 0 and 2 could not be written; 3 is gone; 4 was changed elsewhere.
    std::vector<NTag> now = files(true);
    // File 1 is not passed: its write is taken to have worked, so the applied "Queen, S" in the
    // records is already what it holds.
    s.ReplaceFiles({LibraryFileTags{0, true, now[0]}, LibraryFileTags{2, true, now[2]}, LibraryFileTags{3, false, {}},
                    LibraryFileTags{4, true, now[4]}});

    CZSortTags loaded;
    loaded.LoadTags(now, paths);
    EXPECT_EQ(Listed(s), Listed(loaded));
    // File 0 is back to "Queen" while file 1 keeps "Queen, S", so this one artist has two sort
    // values.
    EXPECT_EQ(s.BuildRows(0, true, "").size(), 1u) << "Queen's sort values disagree";
    // The file with two values still holds SA for A.
    auto written = edit(s, L"B", L"SY");
    ASSERT_EQ(written.size(), 1u);
    // The kept places had SX for A after the earlier edit. ReplaceFiles has to renew them too, or
    // this edit of B would write "SX\rSY" and change A as well.
    EXPECT_STREQ(written[0].changes.GetValue(L"Artist Sort").p, L"SA\rSY");
}

TEST(SortTags, ProposedSortForms)
{
    // The last name moves to the front and "van" stays with the first names. A leading article
    // goes to the end in lower case, and what follows "&" or "feat." is dropped, as is a bracketed
    // "(Live)".
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"John Lennon", L"Lennon, John"},
        {L"The Rolling Stones", L"Rolling Stones, the"},
        {L"Simon & Garfunkel", L"Simon"},
        {L"Prince", L"Prince"},
        {L"Ludwig van Beethoven", L"Beethoven, Ludwig van"},
        {L"Ann Lee feat. Bo Ray", L"Lee, Ann"},
        {L"Beatles, The", L"Beatles, the"},
        {L"Nina Simone (Live)", L"Simone, Nina"},
    };
    for (const auto& [value, sort] : cases)
        EXPECT_EQ(CZSortTags::ProposedSortValue(value), sort) << Utf8(value);
}

// Repeats one sort edit and one removal in three tag formats, as each stores the sort fields under
// its own names. The check reads the files with mutagen, independently of the program's own
// reader.
TEST_F(BrowseViews, SortValuesWrittenAndRemovedInMp3FlacAndM4a)
{
    std::vector<std::string> paths;
    std::vector<NTag> files;
    for (const char* name : {"a.mp3", "b.flac", "c.m4a"}) {
        // The album sort value is there from the start, so that the removal below has something to
        // remove.
        paths.push_back(Make(name, {{L"Artist", L"John Lennon"}, {L"Album", L"Imagine"}, {L"Album Sort", L"Imagine!"}}));
        NTag t;
        t.Add(L"Artist", L"John Lennon");
        t.Add(L"Album", L"Imagine");
        t.Add(L"Album Sort", L"Imagine!");
        files.push_back(t);
    }
    CZSortTags s;
    s.LoadTags(files, paths);
    auto artist = s.BuildRows(0, false, "");
    // All three files share one artist and one album, so each list has a single row and an edit of
    // it yields a change for every file.
    ASSERT_EQ(artist.size(), 1u);
    auto album = s.BuildRows(2, false, "");
    ASSERT_EQ(album.size(), 1u);
    clFixTags queue;
    for (const auto& c : s.Edit(0, artist[0], CZSortTags::ProposedSortValue(artist[0].value), false))
        EXPECT_TRUE(queue.WriteItem(c));
    for (const auto& c : s.Edit(2, album[0], L"", false))
        EXPECT_TRUE(queue.WriteItem(c));
    for (const std::string& p : paths) {
        auto read = Read(p);
        EXPECT_EQ(read["artistsort"], "Lennon, John") << p;
        // Asked with count because operator[] would create an empty entry, and a missing field
        // could not be told from an empty one.
        EXPECT_EQ(read.count("albumsort"), 0u) << p;
        EXPECT_EQ(read["artist"], "John Lennon") << p;
    }
}

TEST(MetadataBrowse, ViewChosenByContainerClassAndTracks)
{
    // The class alone does not decide: a music album opens the album editor when it has tracks and
    // the table when it has none. The upper-case album class still gives the grid, so case is
    // ignored.
    const struct {
        const wchar_t* cls;
        bool items;
        CZMetadataSubView view;
    } cases[] = {
        {L"", false, CZMetadataSubView::Table},
        {L"object.container.album", true, CZMetadataSubView::Grid},
        {L"OBJECT.CONTAINER.ALBUM", false, CZMetadataSubView::Grid},
        {L"object.container.album.musicAlbum", true, CZMetadataSubView::AlbumEditor},
        {L"object.container.album.musicAlbum", false, CZMetadataSubView::Table},
        {L"object.container.person.musicArtist", true, CZMetadataSubView::FileList},
        {L"object.container.genre.musicGenre", false, CZMetadataSubView::Table},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseMetadataSubView(c.cls, c.items), c.view) << Utf8(c.cls) << " " << c.items;

    CZMetadataBrowseStack stack;
    for (const char* t : {"Browse by Metadata", "Artist", "Ann"}) {
        auto level = std::make_shared<CZMetadataLevel>();
        level->title = t;
        stack.push(level);
    }
    // A ticket stands for a level still being read. Going back to an earlier level makes it stale,
    // so a late result is not put on a stack the user has left; a click on the last segment leaves
    // it valid.
    const uint64_t pending = stack.nextTicket();
    EXPECT_FALSE(stack.backTo(2)) << "the last segment changes nothing";
    EXPECT_TRUE(stack.isCurrent(pending));
    EXPECT_TRUE(stack.backTo(0));
    EXPECT_EQ(stack.titles(), std::vector<std::string>{"Browse by Metadata"});
    EXPECT_FALSE(stack.isCurrent(pending)) << "a level on its way belongs to the stack left behind";
}

// A library as the scan leaves it: two artists, three albums, covers.
void WriteFixtureLibrary(const std::string& music, bool withCovers = true)
{
    querytest::LibraryFilesWriter writer;
    // The covers are 64 bytes of filler, not images; the browse test checks only their size.
    const std::string red(64, 'r'), blue(64, 'b');
    struct Track {
        const wchar_t *artist, *album, *title, *genre;
        const std::string* cover;
    } tracks[] = {
        {L"Ann", L"First", L"One", L"Rock", &red},
        {L"Ann", L"First", L"Two", L"Rock", &red},
        {L"Ann", L"Second", L"Three", L"Rock", &blue},
        {L"Bo", L"Third", L"Four", L"Jazz", nullptr},
    };
    for (const Track& t : tracks) {
        NTag tags = querytest::Tags({{L"Title", t.title}, {L"Artist", t.artist}, {L"Album Artist", t.artist},
                                     {L"Album", t.album}, {L"Genre", t.genre}, {L"Track", L"1"}});
        const std::string path = music + "/" + XStr(t.album).UTF8() + "-" + XStr(t.title).UTF8() + ".flac";
        // A track without a cover, or any track when withCovers is false, is added with empty
        // cover data.
        writer.Add(XStr(path.c_str()), tags, withCovers && t.cover ? *t.cover : std::string());
    }
    // A failed ASSERT returns only from this helper; the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(writer.Write());
}

// Walks down from the root the way a user would, first by artist to the tracks and then by album
// to the covers. It then loads both value lists from the same model, which covers Load, where the
// tests above give values directly.
TEST_F(BrowseViews, BrowsingArtistAlbumTracksWithCoversAndTheValueLists)
{
    WriteFixtureLibrary(music);
    auto model = std::make_shared<IDTagsModel>();
    XStr error;
    ASSERT_TRUE(model->BuildDatabase(nullptr, error, model->artReader, model->propsReader)) << error.UTF8();

    auto root = BrowseMetadataLevel(*model, 0, L"", CZMetadataBrowseStack::kRootTitle, true);
    EXPECT_EQ(root->kind, CZMetadataSubView::Table);
    auto at = [](const CZMetadataLevel& level, const std::string& name) {
        // The index found is used for containerIds, containerClasses and covers too, as these
        // lists run beside names. A missing name is reported and gives 0, so the walk goes on with
        // the first entry.
        for (size_t i = 0; i < level.names.size(); ++i)
            if (level.names[i] == name)
                return i;
        ADD_FAILURE() << "no " << name;
        return size_t(0);
    };
    // Artist / Album, its letter bucket of all artists, the artist, the album.
    size_t i = at(*root, "Artist / Album");
    auto artists = BrowseMetadataLevel(*model, root->containerIds[i], root->containerClasses[i], "Artist / Album", true);
    ASSERT_FALSE(artists->names.empty());
    // Letter buckets may lie between the view and the artists. The first entry is followed until
    // "Ann" is listed, and an empty level ends the test instead of looping on.
    while (std::find(artists->names.begin(), artists->names.end(), "Ann") == artists->names.end()) {
        const size_t first = 0;  // "[All ...]" bucket first
        artists = BrowseMetadataLevel(*model, artists->containerIds[first], artists->containerClasses[first],
                                      artists->names[first], true);
        ASSERT_FALSE(artists->names.empty());
    }
    i = at(*artists, "Ann");
    auto albums = BrowseMetadataLevel(*model, artists->containerIds[i], artists->containerClasses[i], "Ann", true);
    // At least two, because the level may list other entries beside Ann's two albums.
    ASSERT_GE(albums->names.size(), 2u) << ::testing::PrintToString(albums->names);
    i = at(*albums, "First");
    auto tracks = BrowseMetadataLevel(*model, albums->containerIds[i], albums->containerClasses[i], "First", true);
    // Either view is accepted here; what matters is that the level lists tracks, checked by their
    // paths below.
    EXPECT_TRUE(tracks->kind == CZMetadataSubView::AlbumEditor || tracks->kind == CZMetadataSubView::FileList);
    EXPECT_EQ(tracks->filePaths, (std::vector<std::string>{music + "/First-One.flac", music + "/First-Two.flac"}));

    // The album level of the root shows covers: each album's own, none for
    // the album without one.
    i = at(*root, "Album");
    auto letters = BrowseMetadataLevel(*model, root->containerIds[i], root->containerClasses[i], "Album", true);
    i = at(*letters, "[All Albums]");
    auto grid = BrowseMetadataLevel(*model, letters->containerIds[i], letters->containerClasses[i], "All", true);
    EXPECT_EQ(grid->kind, CZMetadataSubView::Grid) << Utf8(letters->containerClasses[i]);
    ASSERT_EQ(grid->covers.size(), grid->names.size());
    std::map<std::string, size_t> coverSize;
    for (size_t k = 0; k < grid->names.size(); ++k)
        coverSize[grid->names[k]] = grid->covers[k].size;
    // Checked before the sizes are looked up: operator[] gives 0 for a name that is missing, so
    // "Third" would pass without being listed at all.
    EXPECT_EQ(coverSize.count("First") + coverSize.count("Second") + coverSize.count("Third"), 3u)
        << ::testing::PrintToString(grid->names);
    EXPECT_EQ(coverSize["First"], 64u);
    EXPECT_EQ(coverSize["Third"], 0u);

    // The value lists read the same library's cached tags.
    CZRecommendations r;
    std::string loadError;
    std::vector<int> percents;
    ASSERT_TRUE(r.Load(*model, [&](int p) { percents.push_back(p); }, loadError)) << loadError;
    EXPECT_EQ(percents.front(), 0);
    ASSERT_EQ(r.Values(0).size(), 2u);
    EXPECT_EQ(r.Values(0)[0].value, L"Ann");
    // Ann's three tracks lie on two albums, but the artist is one value with one entry for each
    // file.
    EXPECT_EQ(r.Values(0)[0].files.size(), 3u);
    // A row made by hand: "Bo" follows "Ann" in the sorted values, so its position is 1.
    EXPECT_EQ(r.FilesOfRow(0, CZRecommendations::Row{L"Bo", L"", 1}),
              std::vector<std::string>{music + "/Third-Four.flac"});
    CZSortTags s;
    // Progress may be null here; the artist list above was loaded with a callback.
    ASSERT_TRUE(s.Load(*model, nullptr, loadError)) << loadError;
    EXPECT_EQ(s.Records(2).size(), 3u) << "three albums";
}

// Three files edited through the queue with undo kept.
class PreviouslyEdited : public BrowseViews {
protected:
    void SetUp() override
    {
        // The base comes first, since Make needs the music folder and the tone it creates.
        BrowseViews::SetUp();
        for (const char* name : {"one.flac", "two.flac", "three.flac"})
            paths.push_back(Make(name, {{L"Artist", L"Old"}}));
        // The first file has a cover, which its undo record keeps beside
        // the journal.
        FixTagsItem cover;
        cover.path = XStr(paths[0].c_str());
        XMem bytes;
        // The PNG signature followed by filler, enough to be stored as a cover without being a
        // picture that can be decoded.
        const std::string png = "\x89PNG\r\n\x1a\n" + std::string(64, 'p');
        bytes.Set(png.data(), png.size());
        cover.changes.AddData(L"_albumart_1_Front Album Cover", bytes);
        ASSERT_TRUE(queue.WriteItem(cover));
        // Two rounds edit each file twice, to show that a file is still listed once and that an
        // undo goes back past both edits to "Old".
        for (int round = 0; round < 2; ++round)
            for (const std::string& p : paths) {
                NTag change;
                change.Add(L"Artist", round ? L"Newer" : L"New");
                queue.AddNew(XStr(p.c_str()).p, change, true);
                // Waiting after each edit keeps the journal in a known order: one, two, three. The
                // tests on the order of the list depend on it.
                ASSERT_TRUE(queue.WaitUntilIdle(60000));
            }
    }
    // Reads the file itself, so the tests see what an undo really restored and not what a list
    // claims.
    std::string Artist(const std::string& path)
    {
        NTag tags;
        ReadFileTags(XStr(path.c_str()).p, tags);
        return tags.GetValue(L"Artist").UTF8();
    }
    // Reads the journal anew on each call and keeps only the file names, so a test can check which
    // records are left after an undo.
    std::vector<std::string> Listed(bool alphabetic = false)
    {
        std::vector<std::string> out;
        for (const auto& f : CZPreviouslyEdited::Read(alphabetic, 3, 10).files)
            out.push_back(f.path.substr(f.path.rfind('/') + 1));
        return out;
    }
    clFixTags queue;
    std::vector<std::string> paths;
};

TEST_F(PreviouslyEdited, UndoOneASelectionAndAllAndAFailureStaysListed)
{
    auto list = CZPreviouslyEdited::Read(false, 3, 10);
    EXPECT_TRUE(list.opened);
    EXPECT_EQ(list.ids.size(), 3u) << "each file once however often edited";
    EXPECT_EQ(Listed(), (std::vector<std::string>{"three.flac", "two.flac", "one.flac"})) << "newest first edit first";
    EXPECT_EQ(Listed(true), (std::vector<std::string>{"one.flac", "three.flac", "two.flac"}));
    EXPECT_EQ(CZPreviouslyEdited::HeaderText(list.ids.size()), "3 Previously Edited Files");
    EXPECT_EQ(CZPreviouslyEdited::HeaderText(1), "1 Previously Edited File");
    EXPECT_EQ(CZPreviouslyEdited::HeaderText(0), "0 Previously Edited Files");

    // One file.
    ASSERT_TRUE(queue.Undo(list.files[0].undoIndex));
    // One undo takes the file from "Newer" to "Old", not to "New" from the first round.
    EXPECT_EQ(Artist(paths[2]), "Old");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"two.flac", "one.flac"}));

    // A selection whose second file cannot be restored (its kept cover is
    // gone, found only once its record was read): the first is restored,
    // the other keeps its record and is reported.
    list = CZPreviouslyEdited::Read(false, 3, 10);
    ASSERT_EQ(list.files.size(), 2u);
    // Only one.flac was given a cover before the edits, so removing the kept covers spoils its
    // restore and leaves that of two.flac possible.
    ASSERT_TRUE(libtest::Run("rm -rf " + Q(DatabaseFilePath(L"Undo-TagArt").UTF8())));
    std::vector<int> progress;
    auto result = CZPreviouslyEdited::UndoMany({list.files[0].undoIndex, list.files[1].undoIndex}, nullptr,
                                               [&](int p) { progress.push_back(p); },
                                               [&](uint32_t i) { return queue.Undo(i); });
    // The share done is reported before each file: 0 of 2 is 0 and 1 of 2 is 50. No 100 follows
    // the last one.
    EXPECT_EQ(progress, (std::vector<int>{0, 50}));
    EXPECT_EQ(result.restored, std::set<uint32_t>{list.files[0].undoIndex});
    EXPECT_EQ(result.failed, std::vector<uint32_t>{list.files[1].undoIndex});
    EXPECT_EQ(Artist(paths[1]), "Old");
    // Takes the restored files out of the list in memory; the Listed call below checks the journal
    // separately.
    CZPreviouslyEdited::RemoveRestored(list, result.restored);
    EXPECT_EQ(list.files.size(), 1u);
    EXPECT_EQ(Listed(), std::vector<std::string>{"one.flac"}) << "the failed restore keeps its record";
    EXPECT_EQ(Artist(paths[0]), "Newer") << "left as it was";
}

TEST_F(PreviouslyEdited, UndoAllStopsWhenCancelled)
{
    const auto list = CZPreviouslyEdited::Read(false, 3, 10);
    ASSERT_EQ(list.ids.size(), 3u);
    XEvent cancel;
    cancel.Create();
    auto result = CZPreviouslyEdited::UndoMany(list.ids, &cancel, nullptr, [&](uint32_t i) {
        // Set while a file is being restored: that file is still finished and counted, and the
        // loop stops before the next one.
        cancel.Set();  // the user cancels while the first file is restored
        return queue.Undo(i);
    });
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.restored.size(), 1u);
    EXPECT_EQ(Listed().size(), 2u);
    // The first id belongs to the file edited first, although the shown files start with the
    // newest.
    EXPECT_EQ(Artist(paths[0]), "Old");
    EXPECT_EQ(Artist(paths[1]), "Newer") << "left as it was";
}

// Needs a lock held by another process, so a child runs flock and keeps it while its shell waits
// on a FIFO. Writing a line to the FIFO ends the shell and with it the lock, at a moment the test
// chooses.
TEST_F(PreviouslyEdited, AJournalLockedByAnotherProcessIsWaitedForThenReported)
{
    const std::string journal = UndoTagPath().UTF8();
    // Another process holds the journal's lock until it is told to end.
    const std::string fifo = profile.dir.path + "/release";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        execlp("flock", "flock", "-x", journal.c_str(), "sh", "-c", ("echo locked; read x < " + Q(fifo)).c_str(),
               nullptr);
        // Reached only if flock could not be started. _exit skips the exit handlers and the
        // buffered output the child inherited from the test process.
        _exit(127);
    }
    // Wait for the lock to be taken (flock prints once it holds it).
    std::string probe;
    // Tries the lock without waiting until it is refused, at most 2000 times; carrying on earlier
    // could let the read below find the journal free.
    for (int i = 0; i < 2000 && probe.find("locked") == std::string::npos; ++i)
        probe = Shell("flock -n -x " + Q(journal) + " true && echo free || echo locked");
    ASSERT_NE(probe.find("locked"), std::string::npos);

    const auto gaveUp = CZPreviouslyEdited::Read(false, 3, 10);
    EXPECT_FALSE(gaveUp.opened);
    EXPECT_TRUE(gaveUp.files.empty());

    // A reader that is still trying when the lock goes gets the list.
    CZPreviouslyEditedList late;
    // Started while the lock is held. Should the release come before its first try, the outcome is
    // the same, so the test does not hang on timing.
    std::thread reader([&] { late = CZPreviouslyEdited::Read(false, 2000, 5); });
    cztest::WriteFile(fifo, "go\n");
    int status = 0;
    waitpid(holder, &status, 0);
    // late is written by the thread, so it may be looked at only after the join.
    reader.join();
    EXPECT_TRUE(late.opened);
    EXPECT_EQ(late.files.size(), 3u);

    // A cancelled wait ends at once.  The holder is told to end as the
    // first one was: a killed flock would leave its command holding the lock
    // and the test's output open, which kept CTest waiting for it.
    XEvent cancel;
    cancel.Create();
    cancel.Set();
    const pid_t again = fork();
    if (again == 0) {
        execlp("flock", "flock", "-x", journal.c_str(), "sh", "-c", ("read x < " + Q(fifo)).c_str(), nullptr);
        _exit(127);
    }
    // The text still holds "locked" from the first holder; without clearing it the loop would end
    // at once, before the new holder has the lock.
    probe.clear();
    for (int i = 0; i < 2000 && probe.find("locked") == std::string::npos; ++i)
        probe = Shell("flock -n -x " + Q(journal) + " true && echo free || echo locked");
    // The event is set before the call, so even with this many tries allowed the read has to
    // return promptly and report the journal as not opened.
    EXPECT_FALSE(CZPreviouslyEdited::Read(false, 1000000, 1000, &cancel).opened);
    cztest::WriteFile(fifo, "go\n");
    // Waits for the child to end, so that no process still holds the journal when the profile is
    // taken down.
    waitpid(again, &status, 0);
}

}  // namespace
