/*
 * Exercises a list of strings that carry a user value each: editing by index, copying, sorting,
 * joining and splitting, and the multi-string and command-line forms. A typical test changes a
 * list, flattens it with Texts and compares the result with an expected vector, so one check
 * covers order, count and content. User values, capacity and raw bytes are checked apart, since
 * the flattened form drops them. The round-trip tests write one list out and read the result into
 * a second one.
 */
#include "base/text/XList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prints a null slot as <null>, so that it can be told apart from an item with empty text.
std::vector<std::wstring> Texts(const XStrList& l)
{
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < l._Count; ++i)
        out.push_back(l.GetAt(i) ? l.GetAt(i)->p : L"<null>");
    return out;
}

using W = std::vector<std::wstring>;

} // namespace

TEST(XStrList, AddInsertFindRemoveKeepUserValues)
{
    XStrList l{L"one", L"two"};
    l.Add(L"Three", 7);
    l.Add(XStr(L"four"), 8);
    // The count of 4 keeps just "five" of "fivefold".
    l.AddN(L"fivefold", 4, 9);
    l.AddN(L"ab", 10, 0); // n past the end takes the whole text
    l.Insert(0, L"zero");
    // Position -1 appends, and so does a position past the end, such as 99 below.
    l.Insert(-1, L"last");
    l.Insert(99, nullptr); // a null text is an empty item
    EXPECT_EQ(Texts(l), (W{L"zero", L"one", L"two", L"Three", L"four", L"five", L"ab", L"last", L""}));
    // User values move with their items: "Three" was added at index 2 and sits at 3 after the
    // insert at the front.
    EXPECT_EQ(l[3].UserData, 7u);
    EXPECT_EQ(l[4].UserData, 8u);
    EXPECT_EQ(l[5].UserData, 9u);
    EXPECT_EQ(l[0].UserData, 0u);

    int64_t at = -1;
    EXPECT_FALSE(l.Find(L"three"));
    EXPECT_TRUE(l.Find(L"three", true, &at));
    EXPECT_EQ(at, 3);
    EXPECT_FALSE(l.Find(L"thre", true)); // whole strings, not prefixes
    EXPECT_FALSE(l.Find(nullptr));

    l.Add(L"TWO");
    // Drops each match, not just the first: with case ignored, both "two" at index 2 and the "TWO"
    // just added at the end go.
    l.Remove(L"two", true);
    EXPECT_EQ(Texts(l), (W{L"zero", L"one", L"Three", L"four", L"five", L"ab", L"last", L""}));

    // FreeAt empties a slot but does not shift the later items, so index 2 below still means
    // "Three". RemoveNullSlots then closes both gaps in one go.
    l.FreeAt(1);
    EXPECT_EQ(l.GetAt(1), nullptr);
    EXPECT_FALSE(l.Find(L"one"));
    l.FreeAt(2);
    l.RemoveNullSlots();
    EXPECT_EQ(Texts(l), (W{L"zero", L"four", L"five", L"ab", L"last", L""}));
    // Six items are left, so valid indexes run from 0 to 5. Both -1 and 6 are ignored here,
    // although Insert takes -1 as the end; just the call with 0 removes something.
    l.RemoveAt(-1);
    l.RemoveAt(6);
    l.RemoveAt(0);
    EXPECT_EQ(Texts(l), (W{L"four", L"five", L"ab", L"last", L""}));
}

TEST(XStrList, CopiesAndAddListCarryUserValues)
{
    XStrList src;
    src.Add(L"a", 1);
    src.Add(L"B", 2);
    XStrList copy(src);
    EXPECT_EQ(Texts(copy), (W{L"a", L"B"}));
    EXPECT_EQ(copy[1].UserData, 2u);

    XStrList dst{L"x", L"y", L"z"};
    // Assignment replaces the three old items instead of appending to them.
    dst = src;
    EXPECT_EQ(Texts(dst), (W{L"a", L"B"}));
    EXPECT_EQ(dst[0].UserData, 1u);
    // This names dst itself, so the next line is a self-assignment. Releasing the old items before
    // copying would lose them.
    const auto& same = dst;
    dst = same;
    EXPECT_EQ(Texts(dst), (W{L"a", L"B"}));

    XStrList more{L"b", L"c"};
    // With false, false the item "b" is added although "B" is there. With false, true below, "C"
    // is left out because "c" is there, and "d" alone is added.
    dst.AddList(more, false, false);
    EXPECT_EQ(Texts(dst), (W{L"a", L"B", L"b", L"c"}));
    dst.AddList(XStrList{L"C", L"d"}, false, true);
    EXPECT_EQ(Texts(dst), (W{L"a", L"B", L"b", L"c", L"d"}));
    // Five items become ten, duplicates included. The source grows while it is being read, so a
    // loop that tested the live count would not end.
    dst.AddList(dst); // appending a list to itself doubles it once
    EXPECT_EQ(dst._Count, 10);

    // The bytes C3 A9 decode to the single unit U+00E9, and the empty string still makes an item.
    XStrList fromUtf8(std::vector<std::string>{"caf\xC3\xA9", ""});
    EXPECT_EQ(Texts(fromUtf8), (W{L"caf\u00e9", L""}));
}

TEST(XStrList, ClearResetsAndNextAddAllocates32)
{
    XStrList l{L"a", L"b"};
    l.Clear();
    EXPECT_EQ(l.Items, nullptr);
    EXPECT_EQ(l._Count, 0);
    // Clear gave the array back, so this Add has to allocate a new one.
    l.Add(L"c");
    EXPECT_EQ(l.NumAlloced, 32);
    EXPECT_EQ(Texts(l), W{L"c"});
}

TEST(XStrList, SortIsByCodeUnitsWithOptionalAsciiFolding)
{
    XStrList l{L"b", L"B", L"a", L"\u00e9", L"A", L"ab", L""};
    // Plain unit order puts capitals (from 0x41) before small letters (from 0x61) and U+00E9 last;
    // a prefix such as "a" comes before "ab".
    l.Sort(false);
    EXPECT_EQ(Texts(l), (W{L"", L"A", L"B", L"a", L"ab", L"b", L"\u00e9"}));
    l.Sort(true);
    // With case folded, "a" and "A" compare equal and may come out in either order. So the test
    // pins the two ends and checks that no neighbours are out of order, rather than expecting one
    // exact list.
    auto t = Texts(l);
    EXPECT_EQ(t.front(), L"");
    EXPECT_EQ(t.back(), L"\u00e9");
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_LE(XStrCompare(t[i - 1].c_str(), t[i].c_str(), 0, true), 0);
}

TEST(XStrList, JoinSplitAndLines)
{
    XStrList l{L"a", L"", L"b"};
    // Three items take two separators, and the empty item keeps its place between them.
    EXPECT_STREQ(l.Join(L", ").p, L"a, , b");
    EXPECT_STREQ(l.Join(L"").p, L"ab");
    // A null separator gives an empty text, while an empty separator joins the items directly.
    EXPECT_STREQ(l.Join(nullptr).p, L"");
    EXPECT_STREQ(XStrList().Join(L",").p, L"");

    // Each separator found adds one item, so the three commas in "a,,b," give four items, the last
    // one empty. Empty text gives no items at all, and neither does an empty or null separator.
    struct SplitCase { const wchar_t* text; const wchar_t* sep; W items; };
    const SplitCase splits[] = {
        {L"a,,b,", L",", {L"a", L"", L"b", L""}},
        {L"", L",", {}},
        {L",", L",", {L"", L""}},
        {L"abc", L",", {L"abc"}},
        {L"a::b::", L"::", {L"a", L"b", L""}},
        {L"a:b", L"::", {L"a:b"}},
        {L"aXbxc", L"x", {L"aXb", L"c"}}, // case-sensitive
        {L"abc", L"", {}},
        {nullptr, L",", {}},
        {L"abc", nullptr, {}},
    };
    for (const SplitCase& c : splits) {
        // The old item shows that Split replaces the contents, even when the result is no items.
        XStrList s{L"old"};
        s.Split(c.text, c.sep);
        EXPECT_EQ(Texts(s), c.items) << (c.text ? c.text : L"(null)");
    }

    // Unlike Split, empty text gives one empty line here. A final line break likewise leaves an
    // empty last item.
    struct LineCase { const wchar_t* text; W items; };
    const LineCase lines[] = {
        {L"one\r\ntwo\nthree", {L"one", L"two", L"three"}},
        {L"one\n", {L"one", L""}},
        {L"", {L""}},
        {L"solo", {L"solo"}},
        {L"\r\n\r\n", {L"", L"", L""}},
        {L"a\rb\n", {L"a\rb", L""}}, // only a CR before the LF is dropped
    };
    for (const LineCase& c : lines) {
        XStrList s;
        s.FromLines(c.text);
        EXPECT_EQ(Texts(s), c.items) << c.text;
    }
}

TEST(XStrList, MultiStringRoundTripsWithTheEmptyMarker)
{
    XStrList l{L"a", L"", L"b"};
    // Two NULs in a row end a multi-string, so an empty item cannot be written as it is; it goes
    // out as the marker [Empty]. The result here is 13 units: 2 for "a", 8 for the marker, 2 for
    // "b" and the final NUL, each text counted with its own NUL.
    XMem buf;
    ASSERT_TRUE(l.ToMultiString(buf, 1));
    const wchar_t expected[] = L"a\0[Empty]\0b\0"; // plus the implicit final NUL
    ASSERT_EQ(buf.size, sizeof expected);
    EXPECT_EQ(std::memcmp(buf.ptr, expected, sizeof expected), 0);

    XStrList back{L"junk"};
    back.FromMultiString(buf.ptr, buf.size, 1);
    EXPECT_EQ(Texts(back), (W{L"a", L"", L"b"}));

    // An empty list is two NULs; reading it gives no items.
    XStrList empty;
    // Mode 0 writes wide units here, as the size of two wchar_t shows.
    ASSERT_TRUE(empty.ToMultiString(buf, 0));
    ASSERT_EQ(buf.size, 2 * sizeof(wchar_t));
    EXPECT_EQ(reinterpret_cast<wchar_t*>(buf.ptr)[0], 0);
    EXPECT_EQ(reinterpret_cast<wchar_t*>(buf.ptr)[1], 0);
    back.FromMultiString(buf.ptr, buf.size, 0);
    EXPECT_EQ(back._Count, 0);

    // Byte mode writes Windows-1252.
    XStrList narrow{L"caf\u00e9", L"", L"\u20ac\u0100"};
    ASSERT_TRUE(narrow.ToMultiString(buf, 2));
    const char bytes[] = "caf\xE9\0[Empty]\0\x80_\0";
    ASSERT_EQ(buf.size, sizeof bytes);
    EXPECT_EQ(std::memcmp(buf.ptr, bytes, sizeof bytes), 0);
    back.FromMultiString(buf.ptr, buf.size, 2);
    EXPECT_EQ(Texts(back), (W{L"caf\u00e9", L"", L"\u20ac_"}));
}

TEST(XStrList, MultiStringReadingStopsAtTheSizeAndHonoursSeparators)
{
    // Callers pass a huge size and rely on the double NUL.
    const wchar_t two[] = L"x\0y\0\0garbage";
    XStrList l;
    l.FromMultiString(two, 2000000000, 1);
    EXPECT_EQ(Texts(l), (W{L"x", L"y"}));

    // skipEmpty passes over runs of NULs up to the size.
    const wchar_t gaps[] = L"x\0\0\0y\0\0";
    l.FromMultiString(gaps, sizeof gaps, 1, 0, true);
    EXPECT_EQ(Texts(l), (W{L"x", L"y"}));
    // Without skipEmpty the second NUL after "x" ends the list, and "y" is not reached.
    l.FromMultiString(gaps, sizeof gaps, 1, 0, false);
    EXPECT_EQ(Texts(l), (W{L"x"}));

    // A buffer without a terminator within the size is never read past it.
    const char unterminated[4] = {'a', 'b', 0, 'c'};
    // The size cuts off the last item before any NUL, yet "c" still counts as an item.
    l.FromMultiString(unterminated, 4, 2);
    EXPECT_EQ(Texts(l), (W{L"ab", L"c"}));
    std::vector<wchar_t> heap = {L'p', L'q'};
    // The size is in bytes, not units.
    l.FromMultiString(heap.data(), heap.size() * sizeof(wchar_t), 1);
    EXPECT_EQ(Texts(l), (W{L"pq"}));

    // A separator unit splits items before the first NUL only.
    const wchar_t sep[] = L"a|b||c\0d|e\0";
    // The empty piece between the two bars ends the reading, just as a double NUL would. With
    // skipEmpty below, reading goes on to "c", and after the first NUL the bar is an ordinary
    // character, hence "d|e".
    l.FromMultiString(sep, sizeof sep, 1, L'|', false);
    EXPECT_EQ(Texts(l), (W{L"a", L"b"}));
    l.FromMultiString(sep, sizeof sep, 1, L'|', true);
    EXPECT_EQ(Texts(l), (W{L"a", L"b", L"c", L"d|e"}));
    const char sepBytes[] = "a;b\0";
    // The size of 3 stops right after "b", before the NUL.
    l.FromMultiString(sepBytes, 3, 2, L';', false);
    EXPECT_EQ(Texts(l), (W{L"a", L"b"}));

    // Only the exact marker stands for an empty item.
    const wchar_t marker[] = L"[empty]\0[Empty]\0";
    l.FromMultiString(marker, sizeof marker, 1);
    EXPECT_EQ(Texts(l), (W{L"[empty]", L""}));
    // A null buffer clears the list, whatever size is given.
    l.FromMultiString(nullptr, 100, 1);
    EXPECT_EQ(l._Count, 0);
}

TEST(XStrList, CommandLineSplitting)
{
    struct Case { const wchar_t* text; W items; };
    // Spaces separate items, but a tab does not. Quotes group text and vanish without ending a
    // word, so x"y z"w is one item. A backslash keeps the next character literally, and one at the
    // very end is dropped. An open quote runs to the end of the text, and an empty pair of quotes
    // makes an empty item.
    const Case cases[] = {
        {L"run \"a b\" c\\ d", {L"run", L"a b", L"c d"}},
        {L"  a   b  ", {L"a", L"b"}},
        {L"\"\"", {L""}},
        {L"a \"\" b", {L"a", L"", L"b"}},
        {L"x\"y z\"w", {L"xy zw"}},
        {L"\\\"quoted\\\"", {L"\"quoted\""}},
        {L"a\\\\b", {L"a\\b"}},
        {L"tab\there", {L"tab\there"}},
        {L"end\\", {L"end"}},
        {L"\\", {}},
        {L"\"open quote", {L"open quote"}},
        {L"", {}},
        {L"\u00e9t\u00e9 \U0001F600", {L"\u00e9t\u00e9", L"\U0001F600"}},
    };
    for (const Case& c : cases) {
        XStrList l;
        l.AddCommandLine(c.text);
        EXPECT_EQ(Texts(l), c.items) << c.text;
    }

    XStrList l{L"keep"};
    // AddCommandLine appends, while FromCommandLine below replaces the contents.
    l.AddCommandLine(L"x");
    EXPECT_EQ(Texts(l), (W{L"keep", L"x"}));
    l.FromCommandLine(L"y");
    EXPECT_EQ(Texts(l), (W{L"y"}));
    // The program is taken whole as the first item, so its space does not split it; the second
    // text alone is parsed.
    l.FromProgramAndCommandLine(L"/bin/my prog", L"-a \"b c\"");
    EXPECT_EQ(Texts(l), (W{L"/bin/my prog", L"-a", L"b c"}));
}

TEST(XStrList, CommandLineQuotingRoundTrips)
{
    // Each text tests something the splitter treats specially or must leave alone. For example, a
    // trailing backslash written without escaping would swallow the closing quote.
    const W args = {
        L"plain",
        L"with space",
        L"",
        L"say \"hi\"",
        L"C:\\path\\to\\file",
        L"trailing\\",
        L"\\\"",
        L"caf\u00e9 \u65e5\u672c \U0001F3B5",
        L"--EventQuit=ab",
        L"a b\"c",
        L"tab\tand\nnewline",
    };
    XStrList l;
    for (const auto& a : args)
        l.Add(a.c_str());
    XStr line = l.ToCommandLine();
    XStrList back;
    back.FromCommandLine(line.p);
    EXPECT_EQ(Texts(back), args) << line.p;

    // Plain words stay bare; an empty item needs its quotes, or it would vanish when the line is
    // split.
    EXPECT_STREQ(XStrList({L"a", L"b c", L""}).ToCommandLine().p, L"a \"b c\" \"\"");
}
