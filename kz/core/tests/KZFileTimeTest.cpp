/*
 * Checks the conversions between seconds and file time ticks in both directions, including how
 * halves round.
 */
#include "kz/core/KZFileTime.h"

#include <gtest/gtest.h>

namespace {

// E is second 0 in ticks; each second adds 10,000,000.
constexpr std::uint64_t E = 116444736000000000ull;

TEST(KZFileTime, Conversions)
{
    EXPECT_EQ(E, KZ::secondsToFileTime(0));
    EXPECT_EQ(0u, KZ::fileTimeToSeconds(E));
    EXPECT_EQ(E + 17000000000000000ull, KZ::secondsToFileTime(1700000000));
    EXPECT_EQ(1700000000u, KZ::fileTimeToSeconds(KZ::secondsToFileTime(1700000000)));
    // Rounded to the nearest second.
    EXPECT_EQ(1u, KZ::fileTimeToSeconds(E - 1 + 15000000));
    // 4,999,999 ticks is just under half a second and rounds down; exactly 5,000,000 rounds up.
    EXPECT_EQ(0u, KZ::fileTimeToSeconds(E - 1 + 5000000));
    EXPECT_EQ(1u, KZ::fileTimeToSeconds(E + 5000000));
    // Fractional seconds rounded to the nearest tick.
    EXPECT_EQ(E + 25000000, KZ::secondsToFileTimeRounded(2.5));
    EXPECT_EQ(E + 1, KZ::secondsToFileTimeRounded(0.00000006));
    EXPECT_EQ(E, KZ::secondsToFileTimeRounded(0.00000004));
}

} // namespace
