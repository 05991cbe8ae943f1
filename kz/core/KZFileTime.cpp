/*
 * Converts between Unix seconds and FILETIME ticks by scaling with the tick rate and shifting by
 * the 1970 epoch.
 */
#include "kz/core/KZFileTime.h"

#include <cmath>

namespace KZ {

std::uint64_t secondsToFileTime(std::uint64_t seconds)
{
    return seconds * fileTimeTicksPerSecond + fileTimeUnixEpoch;
}

std::uint64_t secondsToFileTimeRounded(double seconds)
{
    const double ticks = std::floor(seconds * static_cast<double>(fileTimeTicksPerSecond) + 0.5);
    // Ticks before 1970 wrap like the whole-second form does.
    const std::uint64_t t = ticks >= 0 ? static_cast<std::uint64_t>(ticks)
                                       : 0 - static_cast<std::uint64_t>(-ticks);
    return t + fileTimeUnixEpoch;
}

std::uint64_t fileTimeToSeconds(std::uint64_t ticks)
{
    // Subtracting half a second too little does the rounding: 4,999,999 ticks past a second round
    // down, 5,000,000 round up.
    return (ticks - (fileTimeUnixEpoch - fileTimeTicksPerSecond / 2)) / fileTimeTicksPerSecond;
}

} // namespace KZ
