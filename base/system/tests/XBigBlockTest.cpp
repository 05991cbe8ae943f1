#include "base/system/XBigBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// Blocks on either side of the size from which they are mapped: aligned,
// usable to their last byte, and taken back by the branch that made them
// (a mismatch would show as a crash or, under the sanitizers, a
// mismatched free or a leak).
TEST(XBigBlock, BlocksOfEverySizeAreAlignedUsableAndTakenBack)
{
    const size_t sizes[] = {0, 1, 4095, (size_t(1) << 20) - 1, size_t(1) << 20, (size_t(2) << 20) + 1,
                            (size_t(3) << 20) + 12345};
    for (const size_t size : sizes) {
        void* block = AllocBigBlock(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << size;
        if (size) {
            auto* bytes = static_cast<unsigned char*>(block);
            std::memset(bytes, 0xA5, size);
            EXPECT_EQ(bytes[0], 0xA5);
            EXPECT_EQ(bytes[size - 1], 0xA5);
        }
        FreeBigBlock(block, size);
    }
    FreeBigBlock(nullptr, size_t(5) << 20);
}

TEST(XBigBlock, ArrayReplacesItsBlock)
{
    XBigArray<double> a;
    EXPECT_EQ(a.data(), nullptr);
    for (const size_t n : {size_t(10), size_t(300000), size_t(7)}) {
        a.Allocate(n);
        ASSERT_NE(a.data(), nullptr);
        EXPECT_EQ(a.size(), n);
        a.data()[0] = 1.0;
        a.data()[n - 1] = 2.0;
    }
    a.Free();
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_THROW(a.Allocate(size_t(-1) / 4), std::bad_alloc);
}
