/*
 * Exercises the containers that keep several lists in parallel: texts with their hashes, names
 * with values, objects with names, and elements with their sorted order. After an edit the tests
 * compare all the sides, because a lookup through one list is only right while the others line up
 * with it. Small helpers copy a container into standard vectors so that one expectation covers its
 * whole contents. Ownership is checked with counters that constructors raise and destructors
 * lower, and that must be back at zero once the container is gone.
 */
#include "base/text/XList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// A freed slot appears as "<null>", which keeps it distinct from a slot that holds an empty text.
std::vector<std::wstring> Texts(const XStrList& l)
{
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < l._Count; ++i)
        out.push_back(l.GetAt(i) ? l.GetAt(i)->p : L"<null>");
    return out;
}

using W = std::vector<std::wstring>;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Relies on GetAt returning false past the last pair to end the loop, so it tests that return
// value as well as the contents.
Pairs PairsOf(const XListElementValue& v)
{
    Pairs out;
    XStr n, val;
    for (int64_t i = 0; v.GetAt(i, n, val); ++i)
        out.emplace_back(n.p, val.p);
    return out;
}

// The hashes must stay one per item and match the items.
void ExpectInStep(const XStrListHashed& h)
{
    // An assertion and not an expectation, because the loop below would read past the hashes if
    // there were fewer of them. It also reads the text of each slot, so call this helper only when
    // no slot is freed, as after RemoveNullSlots.
    ASSERT_EQ(h.lstHashes._Count, h._Count);
    for (int64_t i = 0; i < h._Count; ++i)
        EXPECT_EQ(h.lstHashes.Items[i], XStrListHashed::Hash(h.GetAt(i)->p)) << i;
}

} // namespace

TEST(XStrFindChar, FindsFirstUnit)
{
    // The letter b occurs twice, so the result t + 1 shows that the search stops at the first one.
    const wchar_t* t = L"abcb";
    EXPECT_EQ(XStrFindChar(t, L'b'), t + 1);
    EXPECT_EQ(XStrFindChar(t, L'z'), nullptr);
    EXPECT_EQ(XStrFindChar(L"", L'a'), nullptr);
    EXPECT_EQ(XStrFindChar(nullptr, L'a'), nullptr);
    // Searching for the terminator finds nothing, unlike wcschr, which would return a pointer to
    // it.
    EXPECT_EQ(XStrFindChar(t, 0), nullptr);
}

TEST(XStrListHashed, HashIsZlibCrcOfUpperCasedUnits)
{
    // The CRC-32 of no bytes is 0, so an empty text has a hash of 0 and that value cannot mean "no
    // hash".
    EXPECT_EQ(XStrListHashed::Hash(L""), 0u);
    EXPECT_EQ(XStrListHashed::Hash(L"README"), 0x901e6779u);
    EXPECT_EQ(XStrListHashed::Hash(L"readme"), 0x901e6779u);
    EXPECT_EQ(XStrListHashed::Hash(L"a"), 0x02ece044u);
    EXPECT_EQ(XStrListHashed::Hash(L"Hello World"), 0xb106f58au);
    // Only ASCII letters fold.
    EXPECT_EQ(XStrListHashed::Hash(L"\u00e9t\u00e9"), 0xd4f20c98u);
}

TEST(XStrListHashed, FindWithAndWithoutCase)
{
    XStrListHashed h(XStrList{L"alpha", L"README", L"beta"});
    ExpectInStep(h);
    // Starts at an index that no hit can return, so a Find that forgets to report the position is
    // noticed.
    int64_t at = -1;
    EXPECT_TRUE(h.Find(L"readme", true, &at));
    EXPECT_EQ(at, 1);
    // Both spellings share the hash 0x901e6779 because hashing folds case. An exact search
    // therefore has to compare the texts after the hashes match.
    EXPECT_FALSE(h.Find(L"readme", false));
    h.Add(L"readme", 5);
    // Two entries now have the same hash. The exact search has to pass over "README" at index 1
    // and go on to index 3.
    EXPECT_TRUE(h.Find(L"readme", false, &at));
    EXPECT_EQ(at, 3);
    EXPECT_EQ(h[3].UserData, 5u);
    EXPECT_FALSE(h.Find(L"read", true));
    EXPECT_FALSE(h.Find(nullptr));

    // A list whose hashes fell out of step refuses to answer.
    h.lstHashes.RemoveAt(0);
    // Three hashes now face four texts, so a hit at a hash index could name the wrong text. "beta"
    // is still in the list and is found again once Rehash has rebuilt the hashes.
    EXPECT_FALSE(h.Find(L"beta"));
    h.Rehash();
    EXPECT_TRUE(h.Find(L"beta"));
    ExpectInStep(h);
}

TEST(XStrListHashed, EveryEditKeepsTheHashesInStep)
{
    XStrListHashed h;
    h.Add(L"one");
    h.Add(XStr(L"two"));
    h.Insert(0, L"zero");
    // An index past the end appends.
    h.Insert(99, L"three");
    ExpectInStep(h);
    EXPECT_EQ(Texts(h), (W{L"zero", L"one", L"two", L"three"}));

    // FreeAt empties the slot without closing the gap. The indexes 1 and 3 therefore both refer to
    // the original order, "one" and "three", and the count stays 4 until RemoveNullSlots packs the
    // list.
    h.FreeAt(1);
    h.FreeAt(3);
    EXPECT_EQ(h.lstHashes._Count, 4);
    h.RemoveNullSlots();
    EXPECT_EQ(Texts(h), (W{L"zero", L"two"}));
    ExpectInStep(h);

    // With these flags a text already present in another case is skipped: "ZERO" is dropped
    // because of "zero", while "x" and "y" are added.
    h.AddList(XStrList{L"x", L"ZERO", L"y"}, false, true);
    EXPECT_EQ(Texts(h), (W{L"zero", L"two", L"x", L"y"}));
    ExpectInStep(h);
    // Sorting moves the texts, so each hash has to move with its text or be computed again. The
    // Find below would miss or hit the wrong slot otherwise.
    h.Sort();
    EXPECT_EQ(Texts(h), (W{L"two", L"x", L"y", L"zero"}));
    ExpectInStep(h);
    EXPECT_TRUE(h.Find(L"x"));

    h.Add(L"X");
    // Removal that ignores case takes out each match and not just the first, so both "x" and the
    // "X" added above go.
    h.Remove(L"x", true);
    EXPECT_EQ(Texts(h), (W{L"two", L"y", L"zero"}));
    ExpectInStep(h);

    h.RemoveAt(0);
    // Only two items are left, so this index is out of range and has no effect.
    h.RemoveAt(7);
    EXPECT_EQ(Texts(h), (W{L"y", L"zero"}));
    ExpectInStep(h);

    // Split replaces the earlier contents, and the two adjacent commas produce an empty item,
    // which Find can locate like another text.
    h.Split(L"p,q,,r", L",");
    EXPECT_EQ(Texts(h), (W{L"p", L"q", L"", L"r"}));
    ExpectInStep(h);
    EXPECT_TRUE(h.Find(L""));

    const wchar_t multi[] = L"m\0\0n\0";
    // The size is given in bytes, not in units. Two zero units in a row end the list, so the "n"
    // behind them is not read even though it lies within the size.
    h.FromMultiString(multi, sizeof multi);
    EXPECT_EQ(Texts(h), (W{L"m"}));
    ExpectInStep(h);

    XStrListHashed copy(h);
    ExpectInStep(copy);
    // A plain list brings no hashes along, so this assignment has to compute them, whereas the
    // copies from h start from a list that already has them.
    copy = XStrList{L"a", L"b"};
    ExpectInStep(copy);
    EXPECT_TRUE(copy.Find(L"B", true));
    copy = h;
    EXPECT_EQ(Texts(copy), (W{L"m"}));
    ExpectInStep(copy);

    h.Clear();
    EXPECT_EQ(h._Count, 0);
    EXPECT_EQ(h.lstHashes._Count, 0);
    EXPECT_FALSE(h.Find(L"m"));
}

TEST(XStrListHashed, RemovingNullSlotsCopesWithHashesThatLookLikeMarkers)
{
    // Empty texts hash to 0, the first marker candidate.
    XStrListHashed h(XStrList{L"", L"a", L"", L"b"});
    // Only "a" is freed. Both empty texts have a hash of 0, so dropping slots by that value alone
    // would lose them too; the result must keep three items.
    h.FreeAt(1);
    h.RemoveNullSlots();
    EXPECT_EQ(Texts(h), (W{L"", L"", L"b"}));
    ExpectInStep(h);
}

// An argument's name starts after its first dash, and a second dash directly behind it is dropped
// too: "---triple" gives "-triple" and "pre-fix" gives "fix". The first '=' ends the name, so
// "-k=a=b" yields k with the value "a=b". Without '=' the next argument becomes the value unless
// it opens a new pair, as in "-a", "-b". An argument without a dash where a name is due ends the
// parsing.
TEST(XListElementValue, ParseArgsTable)
{
    struct Case { W args; Pairs pairs; };
    const Case cases[] = {
        {{L"--EventQuit=ab"}, {{L"EventQuit", L"ab"}}},
        {{L"-x", L"5"}, {{L"x", L"5"}}},
        {{L"-a", L"-b"}, {{L"a", L""}, {L"b", L""}}},
        {{L"-a", L""}, {{L"a", L""}}},
        {{L"-a", L"", L"-b", L"v w"}, {{L"a", L""}, {L"b", L"v w"}}},
        {{L"file.txt", L"-x"}, {}},
        {{L"-x", L"1", L"stop", L"-y", L"2"}, {{L"x", L"1"}}},
        {{L"-x", L"1", L"2", L"-y"}, {}},
        {{L"---triple=3"}, {{L"-triple", L"3"}}},
        {{L"-k=a=b"}, {{L"k", L"a=b"}}},
        {{L"-=v"}, {{L"", L"v"}}},
        {{L"pre-fix"}, {{L"fix", L""}}},
        {{L"-p", L"--q=\u00e9"}, {{L"p", L""}, {L"q", L"\u00e9"}}},
    };
    for (const Case& c : cases) {
        XStrList args;
        for (const auto& a : c.args)
            args.Add(a.c_str());
        // Begins with an unrelated pair, so each row also shows that ParseArgs replaces old
        // contents and does not append to them.
        XListElementValue v(L"-stale=1", 1);
        v.ParseArgs(args);
        if (c.args == W{L"-x", L"1", L"2", L"-y"}) {
            // "2" has no dash, so parsing stops there.
            EXPECT_EQ(PairsOf(v), (Pairs{{L"x", L"1"}}));
            continue;
        }
        EXPECT_EQ(PairsOf(v), c.pairs) << args.Join(L" ").p;
    }
}

TEST(XListElementValue, ParseCommandLineAndArgv)
{
    // The start position counts from 1: "prog " takes five characters, so 6 is the first dash. The
    // quotes hold the value together across its spaces and are not part of it.
    XListElementValue v(L"prog --EventQuit=\"name with space\" -x 5 -flag", 6);
    EXPECT_EQ(PairsOf(v), (Pairs{{L"EventQuit", L"name with space"}, {L"x", L"5"}, {L"flag", L""}}));

    v.ParseCommandLine(L"-a 1", 0); // below 1 means 1
    EXPECT_EQ(PairsOf(v), (Pairs{{L"a", L"1"}}));
    // A start position past the end of the text leaves no pairs, and the pair from the previous
    // call is gone too.
    v.ParseCommandLine(L"-a 1", 50);
    EXPECT_EQ(v.Count(), 0);
    v.ParseCommandLine(nullptr, 1);
    EXPECT_EQ(v.Count(), 0);

    const char* argv[] = {"/app", "--czworker", "Type", "--File=/tmp/caf\xC3\xA9.txt", "-n", "3"};
    v.ParseArgv(6, argv, 3);
    EXPECT_EQ(PairsOf(v), (Pairs{{L"File", L"/tmp/caf\u00e9.txt"}, {L"n", L"3"}}));
    // Starting at the count itself leaves nothing to parse and gives an empty list.
    v.ParseArgv(3, argv, 3);
    EXPECT_EQ(v.Count(), 0);
}

TEST(XListElementValue, LookUpsCopiesAndText)
{
    XListElementValue v(L"", 1);
    v.Add(L"a", L"", 0);
    v.Add(L"b", L"1", 4);
    v.Add(L"B", L"2", 0);
    // A pair with an empty value is written as the bare name, and the others have their value in
    // quotes. The names b and B stay separate pairs.
    EXPECT_STREQ(v.ToString().p, L"-a -b=\"1\" -B=\"2\"");
    // The number passed to Add is stored on both sides, with the name and with the value.
    EXPECT_EQ(v.Value[1].UserData, 4u);
    EXPECT_EQ(v.Element[1].UserData, 4u);

    EXPECT_EQ(v.IndexOf(L"B"), 2);
    // Ignoring case, the lower index wins: "b" at 1 comes before the exact "B" at 2.
    EXPECT_EQ(v.IndexOf(L"B", true), 1);
    EXPECT_EQ(v.IndexOf(L"c"), -1);
    EXPECT_TRUE(v.Contains(L"a"));
    EXPECT_FALSE(v.Contains(L"A"));

    // The old text shows that a failed lookup empties the output, so a caller cannot mistake an
    // earlier value for a result.
    XStr value(L"old");
    EXPECT_TRUE(v.GetValue(L"b", value));
    EXPECT_STREQ(value.p, L"1");
    EXPECT_FALSE(v.GetValue(L"zz", value));
    EXPECT_STREQ(value.p, L"");

    XStr n(L"x"), val(L"y");
    EXPECT_FALSE(v.GetAt(3, n, val));
    EXPECT_STREQ(n.p, L"");
    EXPECT_STREQ(val.p, L"");
    EXPECT_FALSE(v.GetAt(-1, n, val));

    XListElementValue copy(v);
    XListElementValue assigned(L"-z=9", 1);
    assigned = v;
    // Removing from v after both copies were made shows that they own their pairs. Index 10 is out
    // of range and changes nothing.
    v.RemoveAt(0);
    v.RemoveAt(10);
    EXPECT_EQ(PairsOf(v), (Pairs{{L"b", L"1"}, {L"B", L"2"}}));
    EXPECT_EQ(PairsOf(copy), (Pairs{{L"a", L""}, {L"b", L"1"}, {L"B", L"2"}}));
    EXPECT_EQ(PairsOf(assigned), PairsOf(copy));

    // Text written by ToString parses back to the same pairs.
    XListElementValue again(copy.ToString().p, 1);
    EXPECT_EQ(PairsOf(again), PairsOf(copy));
}

namespace {

int g_live = 0;

// Does the counting as a member, so Tracked needs no constructor of its own and its plain int
// stays unset unless New zeroes it.
struct Counter
{
    Counter() { ++g_live; }
    ~Counter() { --g_live; }
};

struct Tracked
{
    int value;   // no constructor sets it: zero only when asked
    Counter counter;
    XStr name;
};

} // namespace

// Arguments of New are the name, whether to zero the element, and optionally the index. The names
// list has to follow each insertion and deletion, because an object and its name are matched by
// index alone.
TEST(XObj, OwnsElementsKeepsNamesParallelAndTracksTheActiveOne)
{
    g_live = 0;
    {
        XObj<Tracked> objs;
        Tracked* a = objs.New(L"a", true);
        EXPECT_EQ(a->value, 0);
        // Zeroing must not undo the members' own construction.
        EXPECT_EQ(a->name.p, XStr::SharedEmpty());
        a->name = L"usable";
        EXPECT_EQ(objs.ActiveObj, a);
        Tracked* c = objs.New(nullptr, true);
        // Index 1 puts b in front of c, while 99 on the next line lies past the end and appends. A
        // null name is stored as an empty text, so the names list still has one entry per object.
        Tracked* b = objs.New(L"b", true, 1);
        Tracked* z = objs.New(L"z", false, 99);
        EXPECT_EQ(g_live, 4);
        EXPECT_EQ(objs.GetAt(0), a);
        EXPECT_EQ(objs.GetAt(1), b);
        EXPECT_EQ(objs.GetAt(2), c);
        EXPECT_EQ(objs.GetAt(3), z);
        EXPECT_EQ(Texts(objs.lstObjNames), (W{L"a", L"b", L"", L"z"}));
        b->name = L"held";

        // New makes its object the active one, and z was created last. Deleting the active object
        // resets the pointer to null so that it does not dangle.
        EXPECT_EQ(objs.ActiveObj, z);
        objs.DeleteAt(3);
        EXPECT_EQ(objs.ActiveObj, nullptr);
        // Deleting some other object keeps the active one. The indexes 7 and -1 are out of range
        // and must not lower the live count, which goes from 3 to 2 through b alone.
        objs.ActiveObj = a;
        objs.DeleteAt(1);
        objs.DeleteAt(7);
        objs.DeleteAt(-1);
        EXPECT_EQ(objs.ActiveObj, a);
        EXPECT_EQ(g_live, 2);
        EXPECT_EQ(Texts(objs.lstObjNames), (W{L"a", L""}));

        objs.Clear();
        EXPECT_EQ(g_live, 0);
        EXPECT_EQ(objs.Count(), 0);
        EXPECT_EQ(objs.lstObjNames._Count, 0);
        EXPECT_EQ(objs.ActiveObj, nullptr);
        // Leaves one object in the list on purpose, so that the destructor has something to free
        // before the count is checked.
        objs.New(L"again", true);
    }
    EXPECT_EQ(g_live, 0); // the destructor freed the last one

    {
        XObjNoName<Tracked> plain;
        Tracked* first = plain.New(true);
        // Without names the index is the second argument. Inserting at 0 shifts the first object
        // to 1, and its address stays the same.
        Tracked* front = plain.New(true, 0);
        EXPECT_EQ(plain.GetAt(0), front);
        EXPECT_EQ(plain.GetAt(1), first);
        EXPECT_EQ(plain.ActiveObj, front);
        plain.DeleteAt(0);
        EXPECT_EQ(plain.ActiveObj, nullptr);
        EXPECT_EQ(g_live, 1);
    }
    EXPECT_EQ(g_live, 0);
}

namespace {

struct Entry
{
    int key;
    // Tells elements with equal keys apart, which is how the test sees the order among them.
    int serial;
};

// Supplies the ordering for the sorted list. Compare returns a negative, zero or positive value
// for the stored element relative to the probe, and the probe has to point to an Entry because it
// is cast back from void.
class EntryList : public XBinarySortList<Entry>
{
public:
    int Compare(const Entry* element, const void* other) override
    {
        int k = static_cast<const Entry*>(other)->key;
        return element->key < k ? -1 : (element->key > k ? 1 : 0);
    }

    int64_t Insert(int key, int serial)
    {
        // AddNew appends a zeroed element that the list owns. The key must be filled in before
        // Place, which uses it to find the sorted position that is returned.
        Entry* e = AddNew(true);
        e->key = key;
        e->serial = serial;
        return Place();
    }
};

} // namespace

TEST(XBinarySortList, PlacesAfterEqualsAndFindsByBinarySearch)
{
    EntryList l;
    Entry probe{5, 0};
    EXPECT_EQ(l.Find(&probe), -1);

    EXPECT_EQ(l.Insert(5, 1), 0);
    EXPECT_EQ(l.Insert(3, 2), 0);
    EXPECT_EQ(l.Insert(5, 3), 2);  // after the equal one
    EXPECT_EQ(l.Insert(9, 4), 3);
    // The order is 3, 5, 5, 9 at this point, so a third 5 goes behind its equals to position 3 and
    // pushes 9 to 4.
    EXPECT_EQ(l.Insert(5, 5), 3);
    std::vector<int> serials;
    for (int64_t i = 0; i < l.Count(); ++i)
        serials.push_back(l.GetSorted(i)->serial);
    EXPECT_EQ(serials, (std::vector<int>{2, 1, 3, 5, 4}));
    // Elements themselves stay in insertion order.
    EXPECT_EQ(l.lstItems.GetAt(0)->serial, 1);
    EXPECT_EQ(l.lstItems.GetAt(4)->serial, 5);

    // The keys equal to 5 occupy positions 1 to 3 and a binary search may stop at any of them, so
    // the test accepts the range. A hit also makes the found element active.
    int64_t pos = l.Find(&probe);
    ASSERT_GE(pos, 1);
    ASSERT_LE(pos, 3);
    EXPECT_EQ(l.GetSorted(pos)->key, 5);
    EXPECT_EQ(l.lstItems.ActiveObj, l.GetSorted(pos));
    Entry missing{4, 0};
    EXPECT_EQ(l.Find(&missing), -1);

    std::mt19937 rng(11);
    EntryList big;
    std::vector<int> keys;
    for (int i = 0; i < 300; ++i) {
        // Drawing 300 keys from 100 values guarantees duplicates.
        int k = static_cast<int>(rng() % 100);
        keys.push_back(k);
        big.Insert(k, i);
    }
    std::sort(keys.begin(), keys.end());
    for (int64_t i = 0; i < big.Count(); ++i)
        ASSERT_EQ(big.GetSorted(i)->key, keys[static_cast<size_t>(i)]);
    // Probes each possible key, present or not, with the standard library's answer on the sorted
    // copy as the reference.
    for (int k = 0; k < 100; ++k) {
        Entry e{k, 0};
        bool present = std::binary_search(keys.begin(), keys.end(), k);
        int64_t at = big.Find(&e);
        EXPECT_EQ(at >= 0, present) << k;
        if (at >= 0) {
            EXPECT_EQ(big.GetSorted(at)->key, k);
        }
    }
}

namespace {

// Counts its live instances; its text makes a leaked element show under
// the leak checker too.
struct Counted {
    static inline int live = 0;
    XStr Text;
    // The constructor leaves this unset, so reading 0 proves that New(true) cleared the memory.
    uint64_t Number;
    char Pad[40];
    Counted() { ++live; }
    ~Counted() { --live; }
};

// Lies in the block at the alignment a heap allocation has.
constexpr size_t kStride = (sizeof(Counted) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                           alignof(std::max_align_t);

// Steps in bytes, because plain pointer arithmetic would advance by sizeof and miss the rounding.
// A 72-byte element at an alignment of 16, for instance, would start every 80 bytes.
const Counted* After(const Counted* c, size_t n)
{
    return reinterpret_cast<const Counted*>(reinterpret_cast<const char*>(c) + n * kStride);
}

#pragma pack(push, 1)
// Packing gives 1 + 4 + 56 = 61 bytes and an alignment of 1. Elements laid end to end would
// therefore put the second one at offset 61.
struct Packed {
    uint8_t Byte;
    uint32_t Word;
    uint8_t Rest[56];
};
#pragma pack(pop)

std::vector<std::wstring> TextsOf(const XObjNoName<Counted>& list)
{
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.push_back(list.GetAt(i)->Text.p);
    return out;
}

} // namespace

TEST(XObjNoName, ReservedBlockHoldsElementsThatBehaveLikeSingleOnes)
{
    // Small blocks come from the heap, large ones are mapped on their own.
    for (const int64_t reserved : {int64_t(3), int64_t(40000)}) {
        SCOPED_TRACE(reserved);
        Counted::live = 0;
        {
            XObjNoName<Counted> list;
            list.Reserve(reserved);
            const int64_t total = reserved + 2;  // two more than the block holds
            for (int64_t i = 0; i < total; ++i) {
                Counted* c = list.New(true);
                EXPECT_EQ(c->Number, 0u);
                EXPECT_EQ(list.ActiveObj, c);
                c->Text = XStr(std::to_wstring(i).c_str());
            }
            EXPECT_EQ(Counted::live, total);
            const Counted* first = list.GetAt(0);
            EXPECT_EQ(list.GetAt(1), After(first, 1));  // neighbours in the block

            // Deleting inside and beyond the block, inserting at the front.
            list.DeleteAt(1);
            list.DeleteAt(list.Count() - 1);
            list.New(false, 0)->Text = L"front";
            // Two deletions and one insertion leave total - 1. With a reserve of 3 the texts 0 to
            // 4 become front, 0, 2, 3, so the last one is total - 2.
            EXPECT_EQ(Counted::live, total - 1);
            EXPECT_EQ(std::wstring(list.GetAt(0)->Text.p), L"front");
            EXPECT_EQ(std::wstring(list.GetAt(1)->Text.p), L"0");
            EXPECT_EQ(std::wstring(list.GetAt(2)->Text.p), L"2");
            EXPECT_EQ(std::wstring(list.GetAt(list.Count() - 1)->Text.p), std::to_wstring(total - 2));

            // A larger reserve while elements live in the block changes nothing.
            list.Reserve(reserved * 4);
            // The element created first now sits behind "front", and its unchanged address shows
            // that the block was not moved under live elements.
            EXPECT_EQ(list.GetAt(1), first);

            // After Clear the block is filled again from its start.
            list.Clear();
            EXPECT_EQ(Counted::live, 0);
            EXPECT_EQ(list.ActiveObj, nullptr);
            list.New(true)->Text = L"again";
            EXPECT_EQ(list.GetAt(0), first);
            EXPECT_EQ(TextsOf(list), (std::vector<std::wstring>{L"again"}));
        }
        EXPECT_EQ(Counted::live, 0);  // the destructor destroyed what was left
    }
}

TEST(XObjNoName, ReserveAfterClearGrowsTheBlock)
{
    Counted::live = 0;
    XObjNoName<Counted> list;
    list.Reserve(2);
    list.New(true);
    // The block can only be replaced while no element lives in it, so Clear has to come before the
    // larger Reserve.
    list.Clear();
    list.Reserve(5);
    const Counted* first = list.New(true);
    // All five elements have to be neighbours. Had the block kept its room for two, the third
    // would come from elsewhere.
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(list.New(true), After(first, size_t(i)));
    list.Clear();
    EXPECT_EQ(Counted::live, 0);
}

TEST(XObjNoName, PackedElementsInTheBlockKeepTheHeapsAlignment)
{
    // Callers read members of packed records through references (a map's
    // emplace of a key field), which expect an aligned element.
    XObjNoName<Packed> list;
    list.Reserve(5);
    for (int i = 0; i < 5; ++i) {
        Packed* p = list.New(true);
        // Checking each element matters, since the first would be aligned even with a stride of 61
        // bytes.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << i;
    }
}
