// File times in FILETIME units: 100-nanosecond ticks since 1601-01-01 UTC.
#pragma once

#include <cstdint>

namespace KZ {

// Ticks from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t fileTimeUnixEpoch = 116444736000000000ull;
inline constexpr std::uint64_t fileTimeTicksPerSecond = 10000000ull;

std::uint64_t secondsToFileTime(std::uint64_t seconds);
// Fractional seconds, rounded to the nearest tick.
std::uint64_t secondsToFileTimeRounded(double seconds);
// Rounded to the nearest second; only for times from 1970 on (earlier ones wrap).
std::uint64_t fileTimeToSeconds(std::uint64_t ticks);

} // namespace KZ
