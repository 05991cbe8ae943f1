/*
 * Converts between Unix seconds, broken-down local time, file-time ticks and 16-bit records, and
 * formats times as text. Seconds are the common ground: arithmetic and comparison turn each tm
 * into seconds with mktime, calculate, and return through localtime_r. mktime takes its argument
 * as local time and normalises it in place, which is why many functions work on copies.
 */
#include "base/system/XTime.h"

#include <cmath>
#include <cwchar>

tm GetLocalTimeNow()
{
    return TimeFromTimeT(time(nullptr));
}

tm GetUTCTimeNow()
{
    time_t now = time(nullptr);
    tm out{};
    gmtime_r(&now, &out);
    return out;
}

uint64_t FileTimeFromUnixSeconds(int64_t seconds)
{
    // Seconds before 1970 work through unsigned wrap-around: -1 gives the epoch offset minus
    // 10000000 ticks.
    return uint64_t(seconds) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
}

uint64_t CurrentFileTime()
{
    return FileTimeFromUnixSeconds(int64_t(time(nullptr)));
}

tm TimeFromTimeT(time_t value)
{
    tm out{};
    localtime_r(&value, &out);
    return out;
}

void NormalizeTime(tm& t)
{
    // Brings fields out of range back into it, so 32 January becomes 1 February, and sets the day
    // of week and of year.
    mktime(&t);
}

tm CopyTime(tm& dst, const tm& src)
{
    dst = src;
    return dst;
}

tm AddTimes(tm a, tm b)
{
    // b counts as its distance from the Unix epoch: to add one minute it must be the local time of
    // 60 seconds after the epoch.
    return TimeFromTimeT(mktime(&a) + mktime(&b));
}

tm AddTimesInPlace(tm& a, tm b)
{
    a = AddTimes(a, b);
    return a;
}

tm SubtractTimes(tm a, tm b)
{
    // The difference comes back as a date: 90 seconds apart gives the local time of 90 seconds
    // after the epoch. SecondsBetween gives the plain number.
    return TimeFromTimeT(mktime(&a) - mktime(&b));
}

tm SubtractTimesInPlace(tm& a, tm b)
{
    a = SubtractTimes(a, b);
    return a;
}

int CompareTimes(tm a, tm b)
{
    time_t ta = mktime(&a), tb = mktime(&b);
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

void AddToTime(tm& t, long seconds, long minutes, long hours, long days)
{
    tm copy = t;
    // A day is always 86400 seconds, so noon plus one day across a one-hour spring change gives
    // 13:00.
    time_t v = mktime(&copy) + time_t(seconds) + time_t(minutes) * 60 + time_t(hours) * 3600 +
               time_t(days) * 86400;
    t = TimeFromTimeT(v);
}

long long SecondsBetween(tm a, tm b)
{
    // Positive when b is the later time.
    return (long long)(mktime(&b) - mktime(&a));
}

long long DaysBetween(tm a, tm b)
{
    // Whole days, cut toward zero: 47 hours give 1 and -47 hours give -1.
    return SecondsBetween(a, b) / 86400;
}

tm TimeFromSystemTime(const STSystemTime& st)
{
    tm t{};
    t.tm_sec = st.wSecond;
    t.tm_min = st.wMinute;
    t.tm_hour = st.wHour;
    t.tm_mday = st.wDay;
    t.tm_mon = int(st.wMonth) - 1;
    t.tm_year = int(st.wYear) - 1900;
    // A record holds wall-clock time without a daylight flag; letting mktime
    // decide keeps a summer date at the hour it was given.
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

STSystemTime SystemTimeFromTime(const tm& t)
{
    STSystemTime st{};
    st.wYear = uint16_t(t.tm_year + 1900);
    st.wMonth = uint16_t(t.tm_mon + 1);
    st.wDayOfWeek = uint16_t(t.tm_wday);
    st.wDay = uint16_t(t.tm_mday);
    st.wHour = uint16_t(t.tm_hour);
    st.wMinute = uint16_t(t.tm_min);
    st.wSecond = uint16_t(t.tm_sec);
    st.wMilliseconds = 0;
    return st;
}

tm TimeFromFileTime(uint64_t fileTime)
{
    // Rounded to the nearest second on both sides of 1970: the division
    // rounds down, never toward zero (which made earlier times a second late).
    const int64_t ticks = int64_t(fileTime - kFileTimeUnixEpoch) + 5000000;
    const int64_t perSecond = int64_t(kFileTimeTicksPerSecond);
    // For a time 0.6 s before 1970, ticks is -6000000 + 5000000 = -1000000. The quotient is 0 with
    // a negative remainder, so the result becomes -1, the nearest second.
    int64_t secs = ticks / perSecond;
    if (ticks % perSecond < 0)
        --secs;
    return TimeFromTimeT(time_t(secs));
}

uint64_t FileTimeFromTime(tm t)
{
    return FileTimeFromUnixSeconds(int64_t(mktime(&t)));
}

XStr TimeToClockText(const tm& t)
{
    wchar_t buf[64];
    swprintf(buf, 64, L"%02u:%02u:%02u", unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec));
    return XStr(buf);
}

XStr TimeToDateText(const tm& t)
{
    wchar_t buf[64];
    swprintf(buf, 64, L"%04u-%02u-%02u", unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1), unsigned(t.tm_mday));
    return XStr(buf);
}

XStr TimeToAscText(const tm& t)
{
    char buf[64] = {};
    // asctime_r returns null when it cannot format the time; the text is then empty.
    if (!asctime_r(&t, buf))
        return XStr();
    return XStr(buf, false);
}

double TimevalToSeconds(const timeval& tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1000000.0;
}

timeval SecondsToTimeval(double seconds)
{
    // Rounds to whole microseconds before splitting, so that a carry reaches the seconds:
    // 1.9999996 gives 2 s and 0 µs, not 1 s and 1000000 µs. The input must not be negative, as the
    // value is converted to an unsigned type.
    uint64_t us = uint64_t(std::floor(seconds * 1000000.0 + 0.5));
    timeval tv{};
    tv.tv_sec = time_t(uint32_t(us / 1000000u));
    tv.tv_usec = suseconds_t(us % 1000000u);
    return tv;
}
