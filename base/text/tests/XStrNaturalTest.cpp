/*
 * Checks how accented letters fold to ASCII and how the natural comparison uses that to order
 * texts. The folding tests cover single characters, whole strings and sort keys. The comparison
 * tests then check pairs in both directions and finally a full sort, where keys, unit values and
 * digit runs work together.
 */
#include "base/text/XStr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
// NumChars counts the terminator, so the text is one unit shorter. Taking the length from it keeps
// an inner NUL visible instead of cutting the text there.
std::wstring W(const XStr& s)
{
    return std::wstring(s.p, s.NumChars - 1);
}
}  // namespace

TEST(AccentFolding, Table)
{
    // Every character of the covered range: mapped ones give an ASCII letter,
    // the listed exclusions give the default.
    const wchar_t excluded[] = {0xC6, 0xD0, 0xD7, 0xDE, 0xDF, 0xE6, 0xF7, 0xFE, 0xFF,
                                0x124, 0x125, 0x126, 0x127, 0x132, 0x133, 0x138, 0x152, 0x153};
    int mapped = 0;
    for (wchar_t c = 0xC0; c <= 0x17E; ++c) {
        wchar_t f = FoldAccentChar(c, L'?');
        bool isExcluded = std::find(std::begin(excluded), std::end(excluded), c) != std::end(excluded);
        if (isExcluded) {
            EXPECT_EQ(f, L'?') << std::hex << static_cast<int>(c);
        } else {
            EXPECT_TRUE((f >= L'a' && f <= L'z') || (f >= L'A' && f <= L'Z')) << std::hex << static_cast<int>(c);
            ++mapped;
        }
    }
    // The range 0xC0 to 0x17E holds 191 characters; less the 18 exclusions that leaves 173.
    EXPECT_EQ(mapped, 173);
    struct Pair {
        wchar_t c, want;
    };
    // The last row steps outside the range: ASCII comes back unchanged, while the neighbours
    // U+017F and U+00BF give the default. U+00F0 does fold to "o", although its capital U+00D0 is
    // among the exclusions.
    const Pair pairs[] = {
        {L'\u00C0', L'A'}, {L'\u00E9', L'e'}, {L'\u0147', L'N'}, {L'\u017E', L'z'}, {L'\u0130', L'I'},
        {L'\u0178', L'Y'}, {L'\u0110', L'D'}, {L'\u0111', L'd'}, {L'\u013F', L'L'}, {L'\u0140', L'l'},
        {L'\u0141', L'L'}, {L'\u0142', L'l'}, {L'\u014A', L'N'}, {L'\u014B', L'n'}, {L'\u00D8', L'O'},
        {L'\u00F8', L'o'}, {L'\u0166', L'T'}, {L'\u0167', L't'}, {L'\u0131', L'i'}, {L'\u0149', L'n'},
        {L'\u00F0', L'o'}, {L'a', L'a'},      {L'\u017F', L'?'}, {L'\u00BF', L'?'}, {L'\u4E00', L'?'},
    };
    for (const Pair& p : pairs)
        EXPECT_EQ(FoldAccentChar(p.c, L'?'), p.want) << std::hex << static_cast<int>(p.c);
}

TEST(AccentFolding, FoldAccentsAndSortKeys)
{
    // A character beyond ASCII with no mapping becomes one underscore per unit, so the emoji below
    // gives a single "_".
    EXPECT_EQ(W(XStr::FoldAccents(L"\u00D8re \u00DF")), L"Ore _");
    EXPECT_EQ(W(XStr::FoldAccents(L"\u0141\u00F3d\u017A")), L"Lodz");
    EXPECT_EQ(W(XStr::FoldAccents(L"\U0001F3B5x")), L"_x");
    EXPECT_EQ(XStr::FoldAccents(nullptr).NumChars, 1);
    EXPECT_EQ(SortFoldChar(L'A'), L'a');
    EXPECT_EQ(SortFoldChar(L'['), L'[');
    // A sort key drops the accent and then the case. A character with no mapping stays itself here
    // instead of becoming an underscore, so it keeps its own place in the order.
    EXPECT_EQ(SortFoldChar(L'\u00C9'), L'e');
    EXPECT_EQ(SortFoldChar(L'\u00DF'), L'\u00DF');
}

TEST(NaturalCompare, Pairs)
{
    struct Case {
        const wchar_t *a, *b;
        int want;
    };
    // Digit runs compare by value, so "x007" equals "x7", and "track 2 b" against "track 02 a" is
    // decided by the letters after the number. Where two characters share a key but differ, their
    // unit values settle it before any later digit counts: "a1" is above "A2" because 0x61 is
    // above 0x41.
    const Case cases[] = {
        {L"file9", L"file10", -1},
        {L"file10", L"file10a", -1},
        {L"x007", L"x7", 0},
        {L"\u00C9clair", L"Echo", 1},   // same key, unit values decide at once
        {L"\u00C9clair", L"Fable", -1},
        {L"Apple", L"apple2", -1},
        {L"a1", L"A2", 1},
        {L"ab", L"abc", -1},
        {L"abc", L"abc", 0},
        {L"", L"", 0},
        {L"", L"a", -1},
        {L"track 2 b", L"track 02 a", 1},
        {L"99999999999999999999999", L"100000000000000000000000", -1},  // beyond 64 bits
        {L"a10b", L"a9c", 1},
        {L"b", L"\u00E1", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XStrNaturalCompare(c.a, c.b), c.want)
            << testing::PrintToString(std::wstring(c.a)) << " vs " << testing::PrintToString(std::wstring(c.b));
        // Swapping the texts must flip the sign; a sort relies on this.
        EXPECT_EQ(XStrNaturalCompare(c.b, c.a), -c.want);
    }
}

TEST(NaturalCompare, SortsAList)
{
    std::vector<std::wstring> v = {L"track10", L"Track2", L"track1", L"\u00E9t\u00E9", L"ete", L"f"};
    // Testing for below zero makes equal texts compare as not less, which std::sort requires.
    std::sort(v.begin(), v.end(), [](const std::wstring& a, const std::wstring& b) {
        return XStrNaturalCompare(a.c_str(), b.c_str()) < 0;
    });
    // Case decides at the first differing unit: "Track2" sorts before "track1".
    const std::vector<std::wstring> want = {L"ete", L"\u00E9t\u00E9", L"f", L"Track2", L"track1", L"track10"};
    EXPECT_EQ(v, want);
}
