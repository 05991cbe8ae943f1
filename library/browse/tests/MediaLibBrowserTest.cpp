/*
 * Drives MediaLibBrowser through whole listings and checks its node table, object classes, covers,
 * file paths and column look-up, then the result lists by themselves. Browse on node 0 lists the
 * root; each container carries a node index, which Find hands to the next Browse, so tests walk
 * down one level at a time. ScriptedBrowser replaces level expansion and track listing with maps
 * filled by the test. Files that a test supplies are written before its browser is constructed.
 */
#include "library/browse/MediaLibBrowser.h"

#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "library/tests/LibraryTestSupport.h"
#include "library/text/LibraryText.h"
#include "platform/image/Image.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using querytest::LibraryFilesWriter;
using querytest::Tags;

// Containers appear as "name|" and items as "#text=Value1/Value2|", so a track with file index 4
// and art 0 reads "#one=4/0|". The two lists are separate, and containers are always written first
// here.
std::string Names(const STBrowseResults& r)
{
    std::string out;
    for (int64_t i = 0; i < r.Containers.Count(); ++i)
        out += std::string(r.Containers.lstObjNames[i].UTF8()) + "|";
    for (int64_t i = 0; i < r.Items.Count(); ++i)
        out += "#" + std::string(r.Items.lstObjNames[i].UTF8()) + "=" + std::to_string(r.Items.GetAt(i)->Value1) +
               "/" + std::to_string(r.Items.GetAt(i)->Value2) + "|";
    return out;
}

// Compared between two listings of the same node to show that its children were found again and
// not added anew.
std::vector<uint32_t> NodeIndexes(const STBrowseResults& r)
{
    std::vector<uint32_t> out;
    for (int64_t i = 0; i < r.Containers.Count(); ++i)
        out.push_back(r.Containers.GetAt(i)->NodeIndex);
    return out;
}

// The container of that name, or -1.
int64_t Find(const STBrowseResults& r, const char* name)
{
    for (int64_t i = 0; i < r.Containers.Count(); ++i)
        if (std::string(r.Containers.lstObjNames[i].UTF8()) == name)
            return r.Containers.GetAt(i)->NodeIndex;
    // The result is 64 bits wide so that -1 cannot equal a node index. Browse refuses -1, so a
    // missing name fails the caller's ASSERT_TRUE.
    return -1;
}

// Stands in for the group and track listings, so that the engine's node
// table and tree handling are tested apart from SQL: a level node lists the values it is given, each a value node
// ("<level path>\") with its own condition; a value node lists the tracks
// it is given, in the display order given.
class ScriptedBrowser : public MediaLibBrowser {
public:
    // Keys are level paths without a closing backslash, such as "0\\Genre".
    std::map<std::string, std::vector<std::string>> values;  // level path -> values
    struct Track {
        std::string text;
        uint32_t fileIndex, art;
    };
    // The key is the bare value name, so equal names under different levels would share their
    // tracks.
    std::map<std::string, std::vector<Track>> tracks;  // value name -> tracks, listed in reverse
    // Counts calls to ExpandLevel, including those that return false, so a test can tell how many
    // nodes one Browse went through.
    int expansions = 0;

protected:
    // Returns false for a value node, leaving the query untouched, and true for a level node even
    // when it has no values. That second case lets a test build a level that lists nothing.
    bool ExpandLevel(uint32_t n, STBrowseQuery& q, const STBrowseOptions&, bool&, bool) override
    {
        ++expansions;
        const STBrowseNode* node = Node(n);
        const std::string path = node->Path.UTF8();
        if (path.back() == '\\')
            return false;
        // Path and condition are copied before the loop, because AddNode extends the node table
        // and the loop should not depend on a pointer obtained before that.
        const XStr nodePath = node->Path, nodeWhere = node->Where;
        // operator[] creates an empty list for an unknown path, so such a level simply adds no
        // children.
        for (const std::string& v : values[path]) {
            // The value's condition is appended to the inherited one: "(Ann)" followed by Tides
            // gives "(Ann)(Tides)".
            XStr where = XStr(nodeWhere.p, XStr(("(" + v + ")").c_str(), true).p);
            // The added backslash makes the child a value node. The last argument, false, lets
            // AddNode return an existing node, which keeps indexes equal when a level is listed
            // again.
            const uint32_t child = AddNode(0, n, XStr(v.c_str(), true), XStr(), XStr(nodePath.p, L"\\"), where, 0,
                                           XStr(), XStr(), 0, false);
            q.Children.Add(child);
        }
        return true;
    }
    void ListTracks(uint32_t n, STBrowseQuery& q, const STBrowseOptions&, int32_t) override
    {
        const auto it = tracks.find(Node(n)->Name.UTF8());
        // A value without tracks leaves the query empty, so the browser can go on to its
        // sub-levels.
        if (it == tracks.end())
            return;
        for (const Track& t : it->second) {
            STBrowseRow* row = q.Rows.New(true);
            row->Text = XStr(t.text.c_str(), true);
            row->FileIndexIDX = t.fileIndex;
            row->ArtIndex = t.art;
            // Rows keep the given order while each new row index goes to the front of Order. Two
            // tracks give rows 0, 1 and Order 1, 0, so a listing that ignored Order would show up
            // as reversed.
            q.Order.Insert(0, uint64_t(q.Rows.Count() - 1));
        }
    }
};

// The fixture is built anew for each test before its body runs, so the profile exists before any
// browser declared there and outlives it.
class Browser : public ::testing::Test {
protected:
    libtest::Profile profile;
};

TEST_F(Browser, TheRootListsItsLevelsAndNodesKeepTheirIndexes)
{
    MediaLibBrowser browser;
    STBrowseResults first, second;
    ASSERT_TRUE(browser.Browse(first, 0, false));
    EXPECT_EQ(first.Containers.Count(), 8);
    // Node 0 is the root, so its eight levels take the indexes 1 to 8 in tree order.
    EXPECT_EQ(NodeIndexes(first), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const int64_t nodes = browser.NodeCount();
    ASSERT_TRUE(browser.Browse(second, 0, true));
    EXPECT_EQ(NodeIndexes(second), NodeIndexes(first));
    // The second listing finds the nodes of the first, so the table does not grow.
    EXPECT_EQ(browser.NodeCount(), nodes);
    std::string classes;
    for (int64_t i = 0; i < first.Containers.Count(); ++i)
        classes += std::string(first.Containers.GetAt(i)->ObjClass.UTF8()) + "|";
    // Letter levels are plain lists until a letter is chosen.
    EXPECT_EQ(classes, "object.container|object.container|object.container|object.container|"
                       "object.container.genre|object.container|object.container|object.container|");

    // Indexes that name no node leave the results as they were.
    for (int64_t bad : {int64_t(-1), browser.NodeCount(), int64_t(1) << 40}) {
        // The bad indexes lie below the first, one past the last, and at 2^40. The low 32 bits of
        // 2^40 are zero, so cutting it to 32 bits before the range check would list the root
        // instead.
        EXPECT_FALSE(browser.Browse(second, bad, false));
        EXPECT_EQ(second.Containers.Count(), 8);
        EXPECT_EQ(second.Items.Count(), 0);
    }
}

TEST_F(Browser, ARebuildStartsTheNodeTableAgain)
{
    ScriptedBrowser browser;
    browser.values["0\\Genre"] = {"Rock", "Jazz"};
    STBrowseResults root, genres;
    ASSERT_TRUE(browser.Browse(root, 0, false));
    ASSERT_TRUE(browser.Browse(genres, Find(root, "Genre"), false));
    EXPECT_EQ(Names(genres), "Rock|Jazz|");
    const int64_t before = browser.NodeCount();
    // The root and its eight levels make nine nodes; Rock and Jazz come on top.
    EXPECT_GT(before, 9);

    // The conditions of these nodes hold value indexes of the build they
    // were made from; a new build makes them unreachable.
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser.BuildDatabase(nullptr, error, art, tags)) << error.UTF8();
    // Only the root survives a build.
    EXPECT_EQ(browser.NodeCount(), 1);
    STBrowseResults stale;
    // before - 1 was the last node of the old table and is now out of range. Low indexes are
    // handed out again, as the comparison at the end shows.
    EXPECT_FALSE(browser.Browse(stale, before - 1, false));
    STBrowseResults again;
    ASSERT_TRUE(browser.Browse(again, 0, false));
    EXPECT_EQ(Names(again), Names(root));
    EXPECT_EQ(NodeIndexes(again), NodeIndexes(root));
}

TEST_F(Browser, ANodeWhoseOnlyContentIsOneSubLevelShowsItsContent)
{
    ScriptedBrowser browser;
    browser.values["0\\Artist / Album"] = {"Ann", "Bo"};
    browser.values["0\\Artist / Album\\Album"] = {"Tides", "Waves"};
    // Given in reverse, since ListTracks turns the order round: "one" is expected first.
    browser.tracks["Tides"] = {{"two", 7, 1}, {"one", 4, 0}};
    STBrowseResults root, artists, ann, annAgain, tides;
    ASSERT_TRUE(browser.Browse(root, 0, false));
    ASSERT_TRUE(browser.Browse(artists, Find(root, "Artist / Album"), false));
    EXPECT_EQ(Names(artists), "Ann|Bo|");
    // Ann's path is "0\\Artist / Album\\", whose values are album parents, hence the album class
    // and not a person class.
    EXPECT_EQ(artists.Containers.GetAt(0)->ObjClass.UTF8(), std::string("object.container.album"));

    // An artist (a value whose one sub-level is the album level) lists its
    // albums at once.
    ASSERT_TRUE(browser.Browse(ann, Find(artists, "Ann"), false));
    // Ann has no tracks and a single sub-level, Album, so that level is opened in place and its
    // values appear directly instead of a lone "Album" entry.
    EXPECT_EQ(Names(ann), "Tides|Waves|");
    const STBrowseNode* tidesNode = browser.Node(uint32_t(Find(ann, "Tides")));
    ASSERT_TRUE(tidesNode);
    EXPECT_EQ(std::string(tidesNode->Path.UTF8()), "0\\Artist / Album\\Album\\");
    // The skipped Album level passed Ann's condition on, so the album stays restricted to its
    // artist.
    EXPECT_EQ(std::string(tidesNode->Where.UTF8()), "(Ann)(Tides)");
    EXPECT_EQ(ann.Containers.GetAt(0)->ObjClass.UTF8(), std::string("object.container.album.musicAlbum"));

    // Listing it again finds the same nodes.
    const int64_t nodes = browser.NodeCount();
    ASSERT_TRUE(browser.Browse(annAgain, Find(artists, "Ann"), false));
    EXPECT_EQ(NodeIndexes(annAgain), NodeIndexes(ann));
    // The count also covers the skipped level node, which is found again and not added a second
    // time.
    EXPECT_EQ(browser.NodeCount(), nodes);

    // An album lists its tracks in their display order.
    ASSERT_TRUE(browser.Browse(tides, Find(ann, "Tides"), false));
    EXPECT_EQ(Names(tides), "#one=4/0|#two=7/1|");

    // A level node that lists nothing, with a single sub-level, shows that
    // sub-level's content in turn ("Genre" -> "Artist / Album" -> "Album").
    STBrowseResults genres;
    // The map is read at each expansion, so a value added after the root was listed still takes
    // effect.
    browser.values["0\\Genre\\Artist / Album\\Album"] = {"Deep"};
    const int expansions = browser.expansions;
    ASSERT_TRUE(browser.Browse(genres, Find(root, "Genre"), false));
    EXPECT_EQ(Names(genres), "Deep|");
    // One call each for "0\\Genre", "0\\Genre\\Artist / Album" and "0\\Genre\\Artist /
    // Album\\Album". The first two list nothing and the third supplies Deep.
    EXPECT_EQ(browser.expansions - expansions, 3);
}

TEST_F(Browser, SubLevelsOfAValueWithTracksComeFirstInBrackets)
{
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    std::string tree("\xFF\xFE", 2);
    // Writes the tree by hand, each character low byte first, up to the terminating zero.
    // "Genre\\Decade\\Year" lies two segments below Genre and so offers Decade, although Decade
    // has no line of its own.
    for (const char16_t* line : {u"Genre\r\n", u"Mood\r\n", u"Genre\\Year\r\n", u"Genre\\Decade\\Year\r\n"})
        for (const char16_t* c = line; *c; ++c)
            tree += std::string{char(*c & 0xFF), char(*c >> 8)};
    cztest::WriteFile(profile / "IDTagBrowseTree.txt", tree);
    ScriptedBrowser browser;
    browser.values["0\\Genre"] = {"Rock"};
    browser.tracks["Rock"] = {{"b", 2, 0}, {"a", 1, 0}};
    STBrowseResults root, genres, rock;
    ASSERT_TRUE(browser.Browse(root, 0, false));
    EXPECT_EQ(Names(root), "Genre|Mood|");
    ASSERT_TRUE(browser.Browse(genres, Find(root, "Genre"), false));
    ASSERT_TRUE(browser.Browse(rock, Find(genres, "Rock"), false));
    // Rock has tracks, so its sub-levels are not opened in place but offered as bracketed entries
    // in line order. The tracks come back as a, b because the script reverses them.
    EXPECT_EQ(Names(rock), " [Year]| [Decade]|#a=1/0|#b=2/0|");
}

TEST_F(Browser, ObjectClasses)
{
    MediaLibBrowser browser;
    // A closing backslash marks a value and its absence a level: "0\\Genre" is a genre list,
    // "0\\Genre\\" one music genre. A level with the A to Z flag stays a plain container until a
    // letter is given, so "0\\Artist / Album" becomes a person list only with 'a'. The same level
    // under Genre has no such flag in the built-in tree and is a person list at once. Level names
    // match in any case.
    struct Case {
        const wchar_t* path;
        uint32_t letter;
        const char* objClass;
    } cases[] = {
        {L"0\\", 0, "object.container"},
        {L"0\\Artist / Album", 0, "object.container"},  // a letter level
        {L"0\\Artist / Album", 'a', "object.container.person"},
        {L"0\\Artist / Album\\", 0, "object.container.album"},  // an album parent
        {L"0\\Artist / Album\\Album", 0, "object.container.album"},
        {L"0\\Artist / Album\\Album\\", 0, "object.container.album.musicAlbum"},
        {L"0\\Genre", 0, "object.container.genre"},
        {L"0\\Genre\\", 0, "object.container.genre.musicGenre"},
        {L"0\\Genre\\Artist / Album", 0, "object.container.person"},
        {L"0\\Genre\\Artist / Album\\", 0, "object.container.album"},
        {L"0\\Composer\\", 0, "object.container.album"},
        {L"0\\Year\\", 0, "object.container.album"},
        {L"0\\Title", 'b', "object.container"},
        {L"0\\Album\\ [All Tracks]\\", 0, "object.container"},
        {L"0\\Mood\\Artist\\", 0, "object.container.person.musicArtist"},
        {L"0\\Mood\\ARTIST BY RELEASE", 0, "object.container.person"},
        {L"0\\Album by Release\\", 0, "object.container.album.musicAlbum"},
        {L"0\\Mood\\ [List Albums]", 0, "object.container.album"},
        {L"0\\Mood\\", 0, "object.container"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).UTF8());
        // The final true adds a new node for every row without searching for an existing one, so
        // no case can pick up the class of another.
        const uint32_t n =
            browser.AddNode(0, 0, XStr(L"n"), XStr(), XStr(c.path), XStr(), 0, XStr(), XStr(), c.letter, true);
        EXPECT_EQ(std::string(browser.GetObjClass(n).UTF8()), c.objClass);
    }
    // NodeCount is one past the last node, and an index without a node yields the plain container
    // class.
    EXPECT_EQ(std::string(browser.GetObjClass(uint32_t(browser.NodeCount())).UTF8()), "object.container");
}

TEST_F(Browser, NodesAreFoundByParentNamePathConditionAndLetter)
{
    MediaLibBrowser browser;
    // Only parent, name, condition, letter and the always-new switch vary here; sort key, path and
    // the other fields stay fixed.
    auto add = [&](uint32_t parent, const wchar_t* name, const wchar_t* where, uint32_t letter, bool alwaysNew = false) {
        return browser.AddNode(0, parent, XStr(name), XStr(L"sort"), XStr(L"0\\X\\"), XStr(where), 3, XStr(L"aa"),
                               XStr(L"t"), letter, alwaysNew);
    };
    const uint32_t a = add(0, L"A", L"(1)", 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(add(0, L"A", L"(1)", 0), a);
    // Sort key, the number 9 and the two empty strings differ from the first call, but they take
    // no part in the search, so node a comes back.
    EXPECT_EQ(browser.AddNode(0, 0, XStr(L"A"), XStr(L"other"), XStr(L"0\\X\\"), XStr(L"(1)"), 9, XStr(), XStr(), 0,
                              false),
              a);  // found again, fields kept
    EXPECT_EQ(std::string(browser.Node(a)->SortKey.UTF8()), "sort");
    // From here each call differs from node a in one searched field: the case of the name, the
    // condition, the letter, then the parent.
    EXPECT_NE(add(0, L"a", L"(1)", 0), a);
    EXPECT_NE(add(0, L"A", L"(2)", 0), a);
    EXPECT_NE(add(0, L"A", L"(1)", 'a'), a);
    EXPECT_NE(add(5, L"A", L"(1)", 0), a);
    // A hit further on moves the search start; the search then wraps around.
    EXPECT_EQ(add(0, L"a", L"(1)", 0), a + 1);
    // The hit before this moved the search start to node 2, so node 1 is reached only by wrapping
    // round.
    EXPECT_EQ(add(0, L"A", L"(1)", 0), a);
    // With alwaysNew the search is skipped, and an identical second node is added.
    EXPECT_NE(add(0, L"A", L"(1)", 0, true), a);
}

TEST_F(Browser, ArtBlobsAndFilePaths)
{
    // The placeholder cover comes from the program's resources.
    const std::string placeholder = cztest::ReadFile(CDDiscWhiteImagePath().UTF8());

    const std::string cover(500, 'c');
    LibraryFilesWriter w;
    LibraryFilesWriter::Options failed, unlisted;
    // Two special entries follow: one file whose reading failed and one that is not listed. They
    // show which kinds of file still yield a path.
    failed.State = kFileStateFailed;
    unlisted.Listed = false;
    // The files take the positions 0 to 3 in the order added: one, broken, gone, three. Only the
    // first has a cover.
    w.Add(XStr(L"/m/one.wav"), Tags({{L"Title", L"one"}}), cover);
    w.Add(XStr(L"/m/broken.wav"), NTag(), "", nullptr, nullptr, failed);
    w.Add(XStr(L"/m/gone.wav"), NTag(), "", nullptr, nullptr, unlisted);
    w.Add(XStr(L"/m/three.wav"), Tags({{L"Title", L"three"}}));
    ASSERT_TRUE(w.Write());
    MediaLibBrowser browser;
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser.BuildDatabase(nullptr, error, art, tags)) << error.UTF8();

    XMem blob;
    // The single cover has index 1, because index 0 is reserved for the placeholder.
    browser.GetArtBlob(blob, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.ptr), blob.size), cover);
    // Art 0, the placeholder of the tracks without a cover: a picture, not
    // an empty blob.
    browser.GetArtBlob(blob, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.ptr), blob.size), placeholder);
    czplatform::image::Image picture;
    EXPECT_TRUE(blob.size > 0 && picture.Decode(blob.ptr, size_t(blob.size))) << picture.Error();
    EXPECT_EQ(picture.SourceFormat(), czplatform::image::FormatPNG);
    // Index 2 is one past the only cover. The blob still holds the placeholder from above, so an
    // unknown index has to clear it, not just leave it alone.
    for (uint32_t none : {2u, 0xFFFFFFFFu}) {
        browser.GetArtBlob(blob, none);
        EXPECT_EQ(blob.size, 0u);
        EXPECT_EQ(blob.ptr, nullptr);
    }

    STBrowseResults results;
    XStrList paths{L"/kept.wav"};
    browser.CollectFilePaths(paths, results);
    // Empty results add nothing, and paths already in the list stay.
    EXPECT_EQ(paths.Count(), 1);
    for (uint32_t position : {3u, 99u, 2u, 1u, 0u, 0xFFFFFFFFu})
        results.AddItem(L"x")->Value1 = position;
    browser.CollectFilePaths(paths, results);
    // Paths are appended in the order of the results, not by file position. Position 2 is the
    // unlisted file and 99 and 0xFFFFFFFF name no file, so these are passed over, while the failed
    // file at position 1 keeps its path.
    EXPECT_EQ(std::string(paths.Join(L"|").UTF8()), "/kept.wav|/m/three.wav|/m/broken.wav|/m/one.wav");
}

// Level names come from a file the user edits; only the name of a checked
// column spec can come out of the look-up, never the level name itself.
TEST_F(Browser, LevelNamesFindOnlyCheckedColumns)
{
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    // Each line gives a column name, a number and a type. The name may carry the prefix "t_", and
    // the number is what the look-up returns as count.
    cztest::WriteFile(profile / "IDTagDatabaseFields.txt", "title,0,TEXT\r\nt_album artist,3,INTEGER\r\nmood,0,TEXT");
    MediaLibBrowser browser;
    // Preset to -1 so that the 0 below proves the look-up writes the count even when it finds
    // nothing.
    int32_t count = -1;
    EXPECT_TRUE(browser.LookupColumn(XStr(L"Title"), &count).IsEmpty()) << "no build, no columns";
    EXPECT_EQ(count, 0);
    XStr error;
    DatabaseFileReader art, tags;
    ASSERT_TRUE(browser.BuildDatabase(nullptr, error, art, tags)) << error.UTF8();
    // A level matches a column name in any case, with the prefix left out: "ALBUM ARTIST" finds
    // "t_album artist" with count 3. The result is the name as the column list spells it. Text
    // with quotes or brackets equals no column name and gives an empty string and count 0, like
    // any unknown level.
    struct Case {
        const wchar_t* level;
        const char* column;
        int32_t count;
    } cases[] = {
        {L"Title", "title", 0},
        {L"ALBUM ARTIST", "t_album artist", 3},
        {L"mood", "mood", 0},
        {L"t_album artist", "", 0},     // the prefix is not part of the level name
        {L"album_s_artist", "", 0},     // nor is the SQL form of the name
        {L"Genre", "", 0},              // no such spec
        {L"title\" FROM uMediaTable; --", "", 0},
        {L"mood) OR (1=1", "", 0},
        {L"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.level).UTF8());
        // Reset for every row, so that a count left over from the row before cannot pass for a
        // result.
        count = -1;
        EXPECT_EQ(std::string(browser.LookupColumn(XStr(c.level), &count).UTF8()), c.column);
        EXPECT_EQ(count, c.count);
    }
    // Follows a found column into SQL text: the space becomes "_s_", the number 2 is appended, and
    // the whole name is put in double quotes.
    EXPECT_EQ(std::string(SqlQuotedColumn(SqlColumnName(browser.LookupColumn(XStr(L"Album Artist")), 2)).UTF8()),
              "\"t_album_s_artist2\"");
}

TEST(BrowseResults, ListsStartAndEndEmpty)
{
    STBrowseResults r;
    EXPECT_EQ(r.Containers.Count(), 0);
    EXPECT_EQ(r.Items.Count(), 0);
    // Clearing a list that never held anything must leave it empty and without an active element.
    r.Containers.Clear();
    EXPECT_EQ(r.Containers.Count(), 0);
    EXPECT_EQ(r.Containers.ActiveObj, nullptr);
    // Equal names stay separate elements, in the order given.
    STBrowseContainer* second = r.AddContainer(L"Same");
    // Position 0 inserts ahead of the existing element, whereas leaving the position out appends.
    // The variables are named after the final places, not the order of the calls.
    STBrowseContainer* first = r.AddContainer(L"Same", 0);
    EXPECT_EQ(r.Containers.GetAt(0), first);
    EXPECT_EQ(r.Containers.GetAt(1), second);
    // The active element is the one added last, not the last in the list.
    EXPECT_EQ(r.Containers.ActiveObj, first);
    // The sum is 0 when the class is empty and both indexes are zero, the state of a new
    // container.
    EXPECT_EQ(first->ObjClass.Length() + first->NodeIndex + first->ArtIndex, 0u);
    r.AddItem(L"t")->Value1 = 5;
    r.Containers.Clear();
    r.Items.Clear();
    // Clear must empty the parallel list of names along with the elements, or names and elements
    // would no longer line up by index.
    EXPECT_EQ(r.Containers.Count() + r.Items.Count() + r.Containers.lstObjNames.Count(), 0);
}

} // namespace
