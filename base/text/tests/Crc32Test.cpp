#include "base/text/Crc32.h"

#include <gtest/gtest.h>

TEST(Crc32, KnownValuesAndContinuation)
{
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);
    EXPECT_EQ(Crc32("", 0), 0u);
    // Split anywhere, the continued value is the value of the whole.
    for (size_t split = 0; split <= 9; ++split)
        EXPECT_EQ(Crc32(&"123456789"[split], 9 - split, Crc32("123456789", split)), 0xCBF43926u)
            << split;
    // Nothing to add leaves a running value alone.
    EXPECT_EQ(Crc32(nullptr, 5, 0x12345678u), 0x12345678u);
    EXPECT_EQ(Crc32("x", 0, 0x12345678u), 0x12345678u);
}
