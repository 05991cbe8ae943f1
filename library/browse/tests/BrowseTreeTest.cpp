/*
 * Checks the browse tree from file bytes to nodes. Parsing turns UTF-16 text into lines with a
 * path and three flags, the path functions take such paths apart, and MediaLibBrowser offers the
 * tree's next segments as child nodes. The helpers build the file bytes and flatten parsed lines
 * or nodes into one string, so a single comparison covers content and order. A browser deals with
 * the tree file while it is constructed, so a test that supplies its own file writes it first.
 */
#include "library/browse/BrowseTree.h"

#include "base/files/XPath.h"
#include "library/browse/MediaLibBrowser.h"
#include "library/database/DatabaseFiles.h"
#include "library/tests/LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes each code unit low byte first, so 'A' (0x0041) becomes 41 00. A surrogate pair simply
// stays two units.
std::string U16LE(const std::u16string& text)
{
    std::string s;
    for (char16_t c : text) {
        s += char(c & 0xFF);
        s += char(c >> 8);
    }
    return s;
}

// The file's bytes of some lines: the mark, then each line with CR LF.
std::string TreeFile(const std::vector<std::u16string>& lines, bool mark = true)
{
    std::string s = mark ? std::string("\xFF\xFE", 2) : std::string();
    // The last line gets its CR LF too, and an empty entry becomes a bare line end, which is how
    // the tests below make blank lines.
    for (const auto& line : lines)
        s += U16LE(line + u"\r\n");
    return s;
}

// Each line becomes its path, a space and the digits NoTrackList, NoList and AToZ, so "0\\Genre
// 100;" forbids only the track list. Parsing puts the lines "0" and "0\\" ahead of those from the
// file; the default start of 2 skips them.
std::string Describe(const BrowseTreeLines& lines, int64_t from = 2)
{
    std::string out;
    for (int64_t i = from; i < lines.Count(); ++i) {
        const STBrowseTreeLine* l = lines.GetAt(i);
        out += std::string(l->Text.UTF8()) + " " + std::to_string(l->NoTrackList) + std::to_string(l->NoList) +
               std::to_string(l->AToZ) + ";";
    }
    return out;
}

TEST(BrowseTree, AMissingFileIsWrittenWithTheBuiltInTree)
{
    libtest::Profile profile;
    MediaLibBrowser browser;
    // Line order matters, as the root lists its levels in this order. The eight lines with
    // {_no_track_list_} each yield a second parsed line, the same path with a closing backslash.
    const std::string expected =
        TreeFile({u"Artist / Album{_a_to_z_}{_no_track_list_}", u"Artist / Album\\Album", u"Album{_a_to_z_}",
                  u"Title{_a_to_z_}", u"Composer{_a_to_z_}{_no_track_list_}", u"Composer\\Album",
                  u"Genre{_no_track_list_}", u"Genre\\Artist / Album{_no_track_list_}",
                  u"Genre\\Artist / Album\\Album", u"Style{_no_track_list_}",
                  u"Style\\Artist / Album{_no_track_list_}", u"Style\\Artist / Album\\Album",
                  u"Album Artist / Album{_a_to_z_}{_no_track_list_}", u"Album Artist / Album\\Album",
                  u"Year{_no_track_list_}", u"Year\\Album"});
    // Nothing but the constructor has run on the browser here, so the constructor itself must have
    // written the file.
    EXPECT_EQ(cztest::ReadFile(profile / "IDTagBrowseTree.txt"), expected);
    // Re-read: the same lines as parsing the bytes gives.
    BrowseTreeLines parsed;
    ParseBrowseTree(expected.data(), expected.size(), parsed);
    // Starting from 0 compares the two leading lines as well.
    EXPECT_EQ(Describe(browser.TreeLines(), 0), Describe(parsed, 0));
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with". In
    // the expected text, the added line "0\\Artist / Album\\" takes over the track list flag but
    // not the A to Z flag: 101 becomes 100.
    EXPECT_EQ(Describe(parsed, 0).rfind("0 110;0\\ 110;0\\Artist / Album 101;0\\Artist / Album\\ 100;"
                                        "0\\Artist / Album\\Album 000;0\\Album 001;",
                                        0),
              0u)
        << Describe(parsed, 0);
    // Sixteen lines, eight of which also describe their level's values.
    EXPECT_EQ(browser.TreeLines().Count(), 2 + 16 + 8);

    STBrowseResults root;
    ASSERT_TRUE(browser.Browse(root, 0, false));
    std::string names;
    for (int64_t i = 0; i < root.Containers.Count(); ++i)
        names += std::string(root.Containers.lstObjNames[i].UTF8()) + "|";
    // Only first segments show at the root: "Artist / Album\\Album" adds no entry of its own, so
    // sixteen lines give eight names.
    EXPECT_EQ(names, "Artist / Album|Album|Title|Composer|Genre|Style|Album Artist / Album|Year|");
    EXPECT_EQ(root.Items.Count(), 0);
}

TEST(BrowseTree, LinesTokensAndFlags)
{
    // Tokens are cut out wherever they stand and the rest is joined: "Gen{_no_list_}re" gives
    // "Genre". In the last case, removing the inner token completes {_no_list_} around it, which
    // then counts too, hence 011. A path that already ends in a backslash gets no second line for
    // {_no_track_list_}. "[A to Z]" gains a leading space, blank lines are dropped, and spaces
    // around a name are kept.
    struct Case {
        std::vector<std::u16string> lines;
        const char* expected;
    } cases[] = {
        {{u"Genre{_no_track_list_}"}, "0\\Genre 100;0\\Genre\\ 100;"},
        {{u"Title{_a_to_z_}"}, "0\\Title 001;"},
        {{u"Artist / Album{_a_to_z_}{_no_track_list_}"}, "0\\Artist / Album 101;0\\Artist / Album\\ 100;"},
        {{u"Mood{_no_list_}"}, "0\\Mood 010;"},
        {{u"Gen{_no_list_}re{_a_to_z_}\\Year"}, "0\\Genre\\Year 011;"},
        {{u"Year\\{_no_track_list_}"}, "0\\Year\\ 100;"},
        {{u"Artist\\[A to Z]"}, "0\\Artist\\ [A to Z] 000;"},
        {{u"", u" Spaced level ", u""}, "0\\ Spaced level  000;"},
        {{u"{_no_{_a_to_z_}list_}x"}, "0\\x 011;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string bytes = TreeFile(c.lines);
        BrowseTreeLines lines;
        ParseBrowseTree(bytes.data(), bytes.size(), lines);
        ASSERT_GE(lines.Count(), 2);
        EXPECT_EQ(Describe(lines, 0).substr(0, 13), "0 110;0\\ 110;");
        EXPECT_EQ(Describe(lines), c.expected);
    }
    // LF, CR and CR LF end lines; the mark is not needed.
    const std::string mixed = U16LE(u"A\nB\rC\r\nD");
    BrowseTreeLines lines;
    // D is ended by the size of the buffer, not by a line end, and still becomes a line.
    ParseBrowseTree(mixed.data(), mixed.size(), lines);
    EXPECT_EQ(Describe(lines), "0\\A 000;0\\B 000;0\\C 000;0\\D 000;");
}

// The functions differ in how they treat closing backslashes. For "0\\Genre\\", PathLastSegment
// passes over them and finds "Genre", whereas PathLastSegmentOf takes what follows the last
// backslash, here nothing, and PathWithoutLastSegment keeps everything up to and including it.
TEST(BrowseTree, PathFunctions)
{
    struct Case {
        const wchar_t* path;
        const char* last;        // PathLastSegment without cut
        const char* cutLast;     // with cut: the segment
        const char* cutPath;     // with cut: what stays
        const char* lastOf;      // PathLastSegmentOf
        const char* without;     // PathWithoutLastSegment
    } cases[] = {
        {L"0\\Genre\\Year", "Year", "Year", "0\\Genre\\", "Year", "0\\Genre\\"},
        {L"0\\Genre\\", "Genre", "Genre", "0\\", "", "0\\Genre\\"},
        {L"0\\Genre\\\\", "Genre", "Genre", "0\\", "", "0\\Genre\\\\"},
        {L"0\\", "", "", "0\\", "", "0\\"},
        {L"0", "", "", "0", "0", "0"},
        {L"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).UTF8());
        XStr kept(c.path);
        EXPECT_EQ(std::string(PathLastSegment(kept, false).UTF8()), c.last);
        // Without cut the argument may come back shorter, but what remains must still be the start
        // of the original path.
        EXPECT_EQ(std::string(kept.UTF8()), std::string(XStr(c.path).UTF8()).substr(0, kept.Length()));
        // Cutting changes its argument, so it gets its own copy. "0\\Genre\\Year" keeps
        // "0\\Genre\\", while a path with nothing after the leading "0" stays as it was.
        XStr cut(c.path);
        EXPECT_EQ(std::string(PathLastSegment(cut, true).UTF8()), c.cutLast);
        EXPECT_EQ(std::string(cut.UTF8()), c.cutPath);
        EXPECT_EQ(std::string(PathLastSegmentOf(XStr(c.path)).UTF8()), c.lastOf);
        EXPECT_EQ(std::string(PathWithoutLastSegment(XStr(c.path)).UTF8()), c.without);
    }
    XStr trimmed(L"0\\a\\\\\\");
    TrimTrailingBackslashes(trimmed);
    EXPECT_EQ(std::string(trimmed.UTF8()), "0\\a");

    const XStrList levels{L"Album", L"Artist"};
    // A level matches as a whole segment, at any depth and in any case, so "Albums" does not count
    // as "Album".
    EXPECT_TRUE(PathHasLevel(levels, XStr(L"0\\Genre\\aLbUm\\")));
    EXPECT_TRUE(PathHasLevel(levels, XStr(L"0\\Artist\\Year")));
    EXPECT_FALSE(PathHasLevel(levels, XStr(L"0\\Genre\\Albums")));
    // The leading "0" is the root, not a level, even when the list names it.
    EXPECT_FALSE(PathHasLevel(XStrList{L"0"}, XStr(L"0\\Genre")));
}

// An edited file is what a new engine reads, and it is left as it is.
TEST(BrowseTree, AnEditedFileIsReadAndKept)
{
    libtest::Profile profile;
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    // Behind the two leading lines these take the indexes 2 to 5. None has {_no_track_list_}, so
    // no extra lines shift them.
    const std::string file = TreeFile({u"Mood", u"Mood\\Tempo\\Key", u"Decade{_no_list_}", u"Mood\\Tempo"});
    cztest::WriteFile(profile / "IDTagBrowseTree.txt", file);
    MediaLibBrowser browser;
    EXPECT_EQ(cztest::ReadFile(profile / "IDTagBrowseTree.txt"), file);
    STBrowseResults root;
    ASSERT_TRUE(browser.Browse(root, 0, true));
    // Mood appears once although three lines start with it, and {_no_list_} does not hide Decade
    // from the root.
    ASSERT_EQ(root.Containers.Count(), 2);
    EXPECT_EQ(std::string(root.Containers.lstObjNames[0].UTF8()), "Mood");
    EXPECT_EQ(std::string(root.Containers.lstObjNames[1].UTF8()), "Decade");
    EXPECT_TRUE(browser.TreeLineHasFlag(XStr(L"0\\Decade"), kTokenNoList));
    EXPECT_FALSE(browser.TreeLineHasFlag(XStr(L"0\\Decade"), kTokenAToZ));
    EXPECT_FALSE(browser.TreeLineHasFlag(XStr(L"0\\Decade"), L"{_other_}"));
    // Tree lines are looked up with exact case, unlike the level match in PathHasLevel.
    EXPECT_FALSE(browser.TreeLineHasFlag(XStr(L"0\\decade"), kTokenNoList));
    EXPECT_EQ(browser.FindTreeLine(XStr(L"0\\Mood\\Tempo")), 5);
    EXPECT_EQ(browser.FindTreeLine(XStr(L"0\\Mood\\tempo")), -1);
}

TEST(BrowseTree, SubLevelsOfANode)
{
    libtest::Profile profile;
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    cztest::WriteFile(profile / "IDTagBrowseTree.txt",
                      TreeFile({u"Genre{_no_track_list_}", u"Genre\\A\\B\\C", u"Genre\\D\\E", u"Genre\\F",
                                u"Genre\\[A to Z]", u"Genre\\\\", u"Genre\\D", u"Genre\\G\\"}));
    MediaLibBrowser browser;
    // The level node's path has no closing backslash and the value node's below has one. This is
    // how the two kinds are told apart, and each has its own condition for its sub-levels to
    // inherit.
    const uint32_t genre = browser.AddNode(0, 0, XStr(L"Genre"), XStr(), XStr(L"0\\Genre"), XStr(L"(w)"), 0, XStr(),
                                           XStr(), 0, false);
    const uint32_t value = browser.AddNode(0, genre, XStr(L"Rock"), XStr(), XStr(L"0\\Genre\\"), XStr(L"(rock)"), 0,
                                           XStr(), XStr(), 0, false);
    // Children holds node indexes, so each is resolved through the browser and shown as
    // name=path@condition.
    auto names = [&](const STBrowseQuery& q) {
        std::string out;
        for (int64_t i = 0; i < q.Children.Count(); ++i) {
            const STBrowseNode* n = browser.Node(uint32_t(q.Children.Items[i]));
            out += std::string(n->Name.UTF8()) + "=" + n->Path.UTF8() + "@" + n->Where.UTF8() + "|";
        }
        return out;
    };
    // Extensions by one or two segments offer their first segment, once, in
    // line order; three segments, " [A to Z]" and an empty segment offer none.
    STBrowseQuery q;
    // "Genre\\D\\E" already offers D, so D comes before F and the later line "Genre\\D" adds
    // nothing. "Genre\\G\\" offers G without its backslash.
    browser.AddTreeChildren(genre, q);
    EXPECT_EQ(names(q), "D=0\\Genre\\D@(w)|F=0\\Genre\\F@(w)|G=0\\Genre\\G@(w)|");
    // Beside values already listed: only below a value node, labelled in
    // brackets and put first.
    STBrowseQuery withValue;
    withValue.Children.Add(value);
    // genre is a level node that already has a listed child, so the count stays at 1.
    browser.AddTreeChildren(genre, withValue);
    EXPECT_EQ(withValue.Children.Count(), 1);
    STBrowseQuery withRow;
    withRow.Rows.New(true);
    withRow.Children.Add(genre);
    // A value node with content takes the sub-levels in front of its existing child, still in line
    // order. They carry its condition (rock), but their paths hold no brackets.
    browser.AddTreeChildren(value, withRow);
    EXPECT_EQ(names(withRow),
              " [D]=0\\Genre\\D@(rock)| [F]=0\\Genre\\F@(rock)| [G]=0\\Genre\\G@(rock)|Genre=0\\Genre@(w)|");
}

} // namespace
