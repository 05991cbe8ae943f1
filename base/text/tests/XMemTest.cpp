#include "base/text/XMem.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(XMem, NewBufferIsAllZero)
{
    XMem m;
    EXPECT_EQ(m.ptr, nullptr);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.capacity, 0u);
    EXPECT_EQ(m.dataLength, 0u);
    EXPECT_EQ(m.mark, 0u);
}

TEST(XMem, CapacitySequence)
{
    struct Step {
        uint64_t size;
        bool exact;
        uint64_t extra;
        uint64_t wantSize, wantCapacity;
        bool newBlock;
    };
    // Each step runs on the buffer left by the previous one.
    const Step steps[] = {
        {0, false, 0, 0, 1, true},       // empty to 0: a 1-byte block
        {10, false, 5, 15, 15, true},    // grows with slack: size includes the extra
        {12, false, 5, 12, 15, false},   // fits: block kept, only size moves
        {100, false, 0, 100, 100, true},
        {10, false, 0, 10, 100, false},  // shrinking keeps the block
        {10, true, 0, 10, 10, true},     // exact: only an exactly fitting block is reused
        {10, true, 0, 10, 10, false},
    };
    XMem m;
    for (const Step& s : steps) {
        uint8_t* before = m.ptr;
        ASSERT_TRUE(m.SetSize(s.size, false, false, s.extra, s.exact));
        EXPECT_EQ(m.size, s.wantSize) << s.size;
        EXPECT_EQ(m.capacity, s.wantCapacity) << s.size;
        if (!s.newBlock) {
            EXPECT_EQ(m.ptr, before) << s.size;
        }
    }
}

TEST(XMem, ShrinkClampsDataLengthAndMark)
{
    XMem m;
    ASSERT_TRUE(m.SetSize(100));
    m.dataLength = 50;
    m.mark = 70;
    ASSERT_TRUE(m.SetSize(10));
    EXPECT_EQ(m.capacity, 100u);
    EXPECT_EQ(m.size, 10u);
    EXPECT_EQ(m.dataLength, 10u);
    EXPECT_EQ(m.mark, 10u);
}

TEST(XMem, KeepAndZeroFill)
{
    XMem m;
    ASSERT_TRUE(m.Set("0123456789", 10));
    EXPECT_EQ(m.dataLength, 10u);
    ASSERT_TRUE(m.SetSize(20, true));
    EXPECT_EQ(0, memcmp(m.ptr, "0123456789", 10));
    EXPECT_EQ(m.dataLength, 10u);
    ASSERT_TRUE(m.SetSize(30, false, true));
    for (uint64_t i = 0; i < 30; ++i)
        ASSERT_EQ(m.ptr[i], 0) << i;
}

TEST(XMem, SetWithZeroedExtra)
{
    XMem m;
    ASSERT_TRUE(m.Set("abc", 3, 4, true));
    EXPECT_EQ(m.size, 7u);
    EXPECT_EQ(m.dataLength, 3u);
    EXPECT_EQ(0, memcmp(m.ptr, "abc\0\0\0\0", 7));
}

TEST(XMem, WriteAtAppendsAndOverwrites)
{
    XMem m;
    ASSERT_TRUE(m.WriteAt(-1, "abc", 3));
    ASSERT_TRUE(m.WriteAt(-1, "def", 3));
    EXPECT_EQ(m.size, 6u);
    EXPECT_EQ(0, memcmp(m.ptr, "abcdef", 6));
    EXPECT_EQ(m.dataLength, 0u);  // WriteAt leaves the fill level alone
    ASSERT_TRUE(m.WriteAt(1, "XY", 2));
    EXPECT_EQ(0, memcmp(m.ptr, "aXYdef", 6));
    EXPECT_EQ(m.size, 6u);  // a write inside the buffer keeps its tail
}

TEST(XMem, WriteAtFromOwnBlockSurvivesGrowth)
{
    XMem m;
    ASSERT_TRUE(m.Set("hello", 5));
    // The source lives in the block that the growth replaces.
    ASSERT_TRUE(m.WriteAt(-1, m.ptr, 5, 0));
    EXPECT_EQ(m.size, 10u);
    EXPECT_EQ(0, memcmp(m.ptr, "hellohello", 10));
}

TEST(XMem, SetFromOwnBlock)
{
    XMem m;
    ASSERT_TRUE(m.Set("0123456789", 10));
    ASSERT_TRUE(m.Set(m.ptr + 4, 3));  // reused block, overlapping copy
    EXPECT_EQ(0, memcmp(m.ptr, "456", 3));
    ASSERT_TRUE(m.Set(m.ptr, 3, 100));  // a new block replaces the source's
    EXPECT_EQ(0, memcmp(m.ptr, "456", 3));
    EXPECT_EQ(m.size, 103u);
}

TEST(XMem, EqualityIgnoresDataLength)
{
    XMem a, b, e1, e2;
    a.Set("xyz", 3);
    b.Set("xyz", 3);
    b.dataLength = 1;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(e1 == e2);
    b.ptr[2] = 'q';
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == e1);
}

TEST(XMem, MoveAndAssign)
{
    XMem a;
    a.Set("data", 4);
    XMem b;
    b.Assign(a);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.ptr, b.ptr);
    XMem c;
    c.Set("old", 3);
    c = std::move(a);
    EXPECT_EQ(a.ptr, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_TRUE(c == b);
}

// A request no block can serve: one that keeps the contents leaves the
// buffer as it was, one that does not leaves it empty.
TEST(XMem, HugeRequestFailsCleanly)
{
    XMem m;
    m.Set("abc", 3);
    EXPECT_FALSE(m.SetSize(UINT64_MAX - 2, true, false, 10));
    ASSERT_NE(m.ptr, nullptr);
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(m.dataLength, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.ptr), 3), "abc");
    EXPECT_FALSE(m.WriteAt(UINT64_MAX / 2 + 100, "x", 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.ptr), m.dataLength), "abc");

    EXPECT_FALSE(m.SetSize(UINT64_MAX - 2, false, false, 10));
    EXPECT_EQ(m.ptr, nullptr);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.dataLength, 0u);
}

TEST(XMem, ByteStringBridge)
{
    std::string bytes("a\0b", 3);
    XMem m = XMemFromNSData(bytes);
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(m.dataLength, 3u);
    EXPECT_EQ(NSDataFromXMem(m), bytes);
    EXPECT_EQ(NSDataFromXMem(XMem()), "");
}

TEST(XAlignedMem, AlignsAndReuses)
{
    for (uint64_t align : {1u, 8u, 64u, 4096u, 24u}) {
        XAlignedMem a;
        ASSERT_TRUE(a.SetSize(100, align, true));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % align, 0u) << align;
        EXPECT_EQ(a.size, 100u);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(a.data[i], 0);
        uint8_t* d = a.data;
        ASSERT_TRUE(a.SetSize(50, align));
        EXPECT_EQ(a.data, d);
        EXPECT_EQ(a.size, 50u);
    }
}
