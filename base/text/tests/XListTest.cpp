/*
 * Tests a list of 64-bit values that starts in an array inside the object and moves to the heap as
 * it grows. Capacity, growth step and storage address are checked along with the contents, because
 * callers can see all of them as fields. Clear does not restore the starting state: it leaves a
 * null pointer and no capacity, and the next Add allocates. The sorting tests use std::sort as the
 * reference and pass a call counter through the comparison's user pointer.
 */
#include "base/text/XList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// Copies the used part and not the capacity. A cleared list has a null pointer and a count of 0,
// which gives an empty vector.
std::vector<uint64_t> ItemsOf(const XList& l)
{
    return std::vector<uint64_t>(l.Items, l.Items + l._Count);
}

} // namespace

TEST(XList, InlineFirstThenGrowthStepsDoubleUpToTheCap)
{
    XList l;
    EXPECT_EQ(l.Items, l.FirstArray);
    EXPECT_EQ(l.NumAlloced, 16);
    EXPECT_EQ(l.XListAllocAmount, 32);
    for (uint64_t i = 0; i < 16; ++i)
        l.Add(i);
    EXPECT_EQ(l.Items, l.FirstArray);
    EXPECT_EQ(l.NumAlloced, 16);

    // Record every growth: capacities 48, 112, 240, ... and the step after each.
    std::vector<int64_t> caps, steps;
    int64_t seen = l.NumAlloced;
    // Runs until the step 500000 has been recorded twice, which shows that it stays at the cap.
    // Each growth adds the current step and then doubles it: 16 + 32 = 48, 48 + 64 = 112, 112 +
    // 128 = 240. Doubling 262144 would give 524288, so the cap takes over there.
    for (uint64_t i = 16; steps.size() < 2 || steps[steps.size() - 2] != 500000; ++i) {
        l.Add(i);
        if (l.NumAlloced != seen) {
            seen = l.NumAlloced;
            caps.push_back(l.NumAlloced);
            steps.push_back(l.XListAllocAmount);
        }
    }
    ASSERT_GE(caps.size(), 5u);
    EXPECT_EQ(std::vector<int64_t>(caps.begin(), caps.begin() + 5),
              (std::vector<int64_t>{48, 112, 240, 496, 1008}));
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(std::vector<int64_t>(steps.end() - 5, steps.end()),
              (std::vector<int64_t>{65536, 131072, 262144, 500000, 500000}));
    for (int64_t i = 0; i < l._Count; i += 9973)
        ASSERT_EQ(l.Items[i], static_cast<uint64_t>(i));
}

TEST(XList, ClearGoesToTheResetStateAndRegrowsOnTheHeap)
{
    XList l;
    l.Add(1);
    l.Clear();
    EXPECT_EQ(l.Items, nullptr);
    EXPECT_EQ(l._Count, 0);
    EXPECT_EQ(l.NumAlloced, 0);
    EXPECT_EQ(l.XListAllocAmount, 32);
    // The inline array is not used again after Clear. The first growth adds the step of 32 to a
    // capacity of 0, where a new list would have had 16 places.
    l.Add(7);
    EXPECT_NE(l.Items, l.FirstArray);
    EXPECT_EQ(l.NumAlloced, 32);
    EXPECT_EQ(l.XListAllocAmount, 64);
    EXPECT_EQ(ItemsOf(l), std::vector<uint64_t>{7});
}

TEST(XList, ReserveGrowsExactlyAndIgnoresCountsBelowOne)
{
    XList l;
    l.Reserve(100);
    EXPECT_EQ(l.NumAlloced, 100);
    EXPECT_EQ(l.XListAllocAmount, 168); // the step was 84, then doubled
    // The capacity already suffices, so nothing is allocated, but the step for the next growth
    // still becomes 50.
    l.Reserve(50);
    EXPECT_EQ(l.NumAlloced, 100);
    EXPECT_EQ(l.XListAllocAmount, 50);

    // A step of 0 or less would make the next growth add no room.
    for (int64_t n : {int64_t(0), int64_t(-1), int64_t(INT64_MIN)}) {
        XList r;
        r.Reserve(n);
        EXPECT_EQ(r.NumAlloced, 16);
        EXPECT_EQ(r.XListAllocAmount, 32);
        for (uint64_t i = 0; i < 40; ++i)
            r.Add(i);
        EXPECT_EQ(r._Count, 40);
        EXPECT_EQ(r.Items[39], 39u);
    }
    XList cleared;
    cleared.Clear();
    cleared.Reserve(0);
    cleared.Add(5);
    EXPECT_EQ(cleared.NumAlloced, 32);
}

TEST(XList, GrowthThatCannotBeHadThrowsAndKeepsTheList)
{
    XList l;
    l.Add(1);
    l.Add(2);
    // At 8 bytes an item, both requests exceed what 64 bits can count. The exception has to come
    // before any field changes, so the items, the capacity and the step are checked afterwards.
    EXPECT_THROW(l.Reserve(INT64_MAX), std::bad_alloc);
    EXPECT_THROW(l.Reserve(INT64_MAX / 2), std::bad_alloc);
    EXPECT_EQ(ItemsOf(l), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(l.NumAlloced, 16);
    EXPECT_EQ(l.XListAllocAmount, 32);
    l.Add(3);
    EXPECT_EQ(l._Count, 3);
}

TEST(XList, InsertRemoveFind)
{
    XList l;
    l.Insert(-1, 10);
    l.Insert(1000, 30);  // past the end appends
    l.Insert(1, 20);
    l.Insert(0, 5);
    EXPECT_EQ(ItemsOf(l), (std::vector<uint64_t>{5, 10, 20, 30}));

    l.RemoveAt(-1);
    // The index equals the count and is thus one past the last item, so it is ignored like the
    // negative one.
    l.RemoveAt(4);
    EXPECT_EQ(l._Count, 4);
    l.RemoveAt(1);
    EXPECT_EQ(ItemsOf(l), (std::vector<uint64_t>{5, 20, 30}));

    int64_t at = -1;
    EXPECT_TRUE(l.Find(30, &at));
    EXPECT_EQ(at, 2);
    EXPECT_FALSE(l.Find(10));

    // The two adjacent 7s catch a removal loop that moves on after closing a gap and so skips the
    // value that slid into it.
    for (uint64_t v : {7, 5, 7, 7, 9})
        l.Add(v);
    EXPECT_EQ(l.RemoveAll(7), 3);
    EXPECT_EQ(ItemsOf(l), (std::vector<uint64_t>{5, 20, 30, 5, 9}));
    EXPECT_EQ(l.RemoveAll(42), 0);
}

TEST(XList, CopiesUseInlineStorageForShortListsAndSlackOtherwise)
{
    XList small;
    for (uint64_t i = 0; i < 16; ++i)
        small.Add(i);
    XList a(small);
    EXPECT_EQ(a.Items, a.FirstArray);
    EXPECT_EQ(a.NumAlloced, 16);
    EXPECT_EQ(ItemsOf(a), ItemsOf(small));

    XList big(small);
    big.Add(16);
    XList b(big);
    // Seventeen items no longer fit inline, so the copy allocates the count plus 32 spare places.
    EXPECT_EQ(b.NumAlloced, 17 + 32);
    EXPECT_EQ(ItemsOf(b), ItemsOf(big));

    XList c;
    c = small;
    // Assignment allocates even for 16 items, which the copy constructor would keep inline.
    EXPECT_EQ(c.NumAlloced, 16 + 32);
    EXPECT_EQ(ItemsOf(c), ItemsOf(small));
    const auto& same = c;
    // Assigning a list to itself must not free the items before they are copied.
    c = same;
    EXPECT_EQ(ItemsOf(c), ItemsOf(small));
    // Assigning an empty list gives the same state as Clear, not the inline array of a new list.
    c = XList();
    EXPECT_EQ(c.Items, nullptr);
    EXPECT_EQ(c.NumAlloced, 0);
}

namespace {

int LessU(uint64_t a, uint64_t b, void* user)
{
    // user counts calls, proving it is passed through.
    ++*static_cast<int*>(user);
    return a < b;
}

int LessByTens(uint64_t a, uint64_t b, void*) { return a / 10 < b / 10; }

} // namespace

TEST(XList, SortOrdersWholeListsAndRanges)
{
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 3, 17, 100, 1000}) {
        XList l;
        std::vector<uint64_t> ref;
        for (int i = 0; i < n; ++i) {
            uint64_t v = rng() % 50; // plenty of duplicates
            l.Add(v);
            ref.push_back(v);
        }
        int calls = 0;
        l.Sort(LessU, &calls);
        std::sort(ref.begin(), ref.end());
        EXPECT_EQ(ItemsOf(l), ref) << n;
        if (n > 1) {
            EXPECT_GT(calls, 0);
        }
    }

    // Already sorted and reversed input.
    XList rev;
    for (uint64_t i = 0; i < 500; ++i)
        rev.Add(500 - i);
    int calls = 0;
    rev.Sort(LessU, &calls);
    EXPECT_TRUE(std::is_sorted(rev.Items, rev.Items + rev._Count));

    XList part;
    for (uint64_t v : {9, 8, 7, 6, 5, 4})
        part.Add(v);
    // Both bounds are inclusive: 1 to 4 sorts 8, 7, 6, 5 and leaves the 9 and the 4 at the ends
    // alone.
    part.Sort(LessU, &calls, 1, 4);
    EXPECT_EQ(ItemsOf(part), (std::vector<uint64_t>{9, 5, 6, 7, 8, 4}));
    // An upper bound of -1 stands for the last index, so positions 2 to 5 are sorted.
    part.Sort(LessU, &calls, 2, -1);
    EXPECT_EQ(ItemsOf(part), (std::vector<uint64_t>{9, 5, 4, 6, 7, 8}));

    // Ranges that are empty or reach outside the list change nothing.
    const auto before = ItemsOf(part);
    // The last index is 5, so the pair 0 and 6 reaches just one too far and is refused as a whole,
    // not clipped. The list is out of order at this point, so a sort of the clipped range would
    // show.
    for (auto [lo, hi] : {std::pair<int64_t, int64_t>{3, 3}, {4, 2}, {0, 6}, {-2, 3}, {5, 100}}) {
        part.Sort(LessU, &calls, lo, hi);
        EXPECT_EQ(ItemsOf(part), before) << lo << ".." << hi;
    }

    // Equal keys end up together whatever their order.
    XList keys;
    for (uint64_t v : {31, 12, 35, 10, 38, 15, 33})
        keys.Add(v);
    keys.Sort(LessByTens);
    // Compares the tens only, because the order among equal keys is not promised.
    for (int64_t i = 1; i < keys._Count; ++i)
        EXPECT_LE(keys.Items[i - 1] / 10, keys.Items[i] / 10);
}
