/*
 * Tests the conversions between file times, system times, tm and timeval, together with the
 * arithmetic and texts built on them. Every test that depends on the zone sets it first through
 * UseZone, either to UTC or to a rule with daylight saving, and then compares against known
 * instants. File times count 100 ns ticks, so 10000000 of them make one second; tm holds whole
 * seconds, which is where rounding comes in.
 */
#include "base/system/XTime.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each test runs in its own process, so setting TZ here affects only that test.
void UseZone(const char* tz)
{
    setenv("TZ", tz, 1);
    // Makes the C library take over the changed TZ for the conversions that follow.
    tzset();
}

// Central European time with its daylight-saving rules, written as a POSIX
// rule so that no zone database is needed.
const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

tm MakeLocal(int y, int mo, int d, int h, int mi, int s)
{
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // With -1, mktime works out from the zone whether daylight saving applies. It also fills in
    // the weekday and brings out-of-range fields into range.
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

}  // namespace

TEST(Calendar, FileTimeRoundsToNearestSecondUtc)
{
    UseZone("UTC");
    // 2024-03-05 12:00:00 UTC
    uint64_t base = FileTimeFromUnixSeconds(1709640000);
    tm up = TimeFromFileTime(base + 6000000);  // .6 s
    tm down = TimeFromFileTime(base + 4000000);  // .4 s
    EXPECT_EQ(up.tm_hour, 12);
    EXPECT_EQ(up.tm_sec, 1);
    EXPECT_EQ(down.tm_sec, 0);
    EXPECT_EQ(down.tm_mday, 5);
    EXPECT_EQ(FileTimeFromTime(down), base);

    // Before 1970 the rounding is the same, not a second late.
    struct Case {
        int64_t ticksFromEpoch;
        int year, mday, hour, min, sec;
    } before[] = {
        {-10000000, 1969, 31, 23, 59, 59},      // exactly one second before
        {-14000000, 1969, 31, 23, 59, 59},      // 1.4 s before
        {-16000000, 1969, 31, 23, 59, 58},      // 1.6 s before
        {-4000000, 1970, 1, 0, 0, 0},           // 0.4 s before
        {-86400LL * 10000000, 1969, 31, 0, 0, 0},
    };
    for (const Case& c : before) {
        // The sum is formed in signed arithmetic because the offsets are negative. 1.4 s before
        // the epoch rounds to -1 s, or 23:59:59, and 1.6 s before rounds to -2 s, or 23:59:58.
        tm t = TimeFromFileTime(uint64_t(int64_t(FileTimeFromUnixSeconds(0)) + c.ticksFromEpoch));
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.ticksFromEpoch;
        EXPECT_EQ(t.tm_mday, c.mday) << c.ticksFromEpoch;
        // Compares the time of day as one number: 23:59:58 is 86398.
        EXPECT_EQ(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, c.hour * 3600 + c.min * 60 + c.sec) << c.ticksFromEpoch;
    }

    STSystemTime st{};
    FileTimeToSystemTime(&base, &st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 5);
    EXPECT_EQ(st.wDayOfWeek, 2);  // Tuesday
    EXPECT_EQ(st.wHour, 12);
    uint64_t back = 0;
    EXPECT_EQ(SystemTimeToFileTime(&st, &back), base);
    EXPECT_EQ(back, base);
}

TEST(Calendar, SystemTimeKeepsWallClockInSummer)
{
    UseZone(kBerlin);
    // The third field is the weekday, given as 0 although the day is a Monday, so the check below
    // shows that it is worked out from the date. The 123 ms are lost, as tm has no field for them.
    STSystemTime summer{2024, 7, 0, 15, 14, 30, 0, 123};
    tm t = TimeFromSystemTime(summer);
    EXPECT_EQ(t.tm_hour, 14);
    EXPECT_EQ(t.tm_min, 30);
    EXPECT_EQ(t.tm_isdst, 1);
    EXPECT_EQ(t.tm_wday, 1);  // Monday
    // 14:30 CEST is 12:30 UTC.
    EXPECT_EQ(FileTimeFromTime(t), FileTimeFromUnixSeconds(1721046600));

    STSystemTime winter{2024, 1, 0, 15, 14, 30, 0, 0};
    // The system time is read as local time, so 14:30 CET becomes 13:30 UTC. The output pointer
    // may be null; the result is returned as well.
    uint64_t ft = SystemTimeToFileTime(&winter, nullptr);
    EXPECT_EQ(ft, FileTimeFromUnixSeconds(1705325400));  // 13:30 UTC
    STSystemTime back{};
    // Gives local time, unlike the Windows function of this name, which gives UTC: 13:30 UTC comes
    // back as 14:30.
    FileTimeToSystemTime(&ft, &back);
    EXPECT_EQ(back.wHour, 14);
    EXPECT_EQ(back.wMilliseconds, 0);
}

TEST(Calendar, AddToTimeCrossesDaylightChange)
{
    UseZone(kBerlin);
    // 2024-03-31 01:30 CET; clocks jump from 02:00 to 03:00.
    tm t = MakeLocal(2024, 3, 31, 1, 30, 0);
    // The arguments start with seconds and minutes and end with days. The 90 minutes are elapsed
    // time: 01:30 CET is 00:30 UTC, so the sum is 02:00 UTC, or 04:00 CEST. Adding to the clock
    // fields alone would give 03:00.
    AddToTime(t, 0, 90, 0, 0);
    EXPECT_EQ(t.tm_hour, 4);
    EXPECT_EQ(t.tm_min, 0);
    EXPECT_EQ(t.tm_isdst, 1);

    UseZone("UTC");
    tm u = MakeLocal(2024, 3, 31, 1, 30, 0);
    AddToTime(u, 0, 90, 0, 0);
    EXPECT_EQ(u.tm_hour, 3);
    // Adds 30 seconds and takes one day away, from 03:00:00 on the 31st to 03:00:30 on the 30th.
    AddToTime(u, 30, 0, 0, -1);
    EXPECT_EQ(u.tm_mday, 30);
    EXPECT_EQ(u.tm_sec, 30);
}

TEST(Calendar, DifferencesAndComparison)
{
    UseZone("UTC");
    tm a = MakeLocal(2024, 3, 5, 0, 0, 0);
    tm plus23 = MakeLocal(2024, 3, 5, 23, 0, 0);
    tm minus25 = MakeLocal(2024, 3, 3, 23, 0, 0);
    EXPECT_EQ(DaysBetween(a, plus23), 0);
    // Counts whole periods of 24 hours, cut toward zero, from the first time to the second. 25
    // hours back is -1, although the calendar dates are two apart.
    EXPECT_EQ(DaysBetween(a, minus25), -1);
    EXPECT_EQ(SecondsBetween(a, plus23), 23 * 3600);
    EXPECT_EQ(CompareTimes(a, plus23), -1);
    EXPECT_EQ(CompareTimes(plus23, a), 1);
    EXPECT_EQ(CompareTimes(a, a), 0);

    tm sum = AddTimes(a, TimeFromTimeT(3600));
    EXPECT_EQ(sum.tm_hour, 1);
    tm diff = SubtractTimes(plus23, a);
    // A difference is kept as a tm counted from the epoch, so under UTC mktime turns it straight
    // back into seconds, here 82800.
    EXPECT_EQ(mktime(&diff), 23 * 3600);
    tm x = a;
    SubtractTimesInPlace(x, a);
    EXPECT_EQ(mktime(&x), 0);

    tm denorm = MakeLocal(2024, 1, 1, 0, 0, 0);
    denorm.tm_mday = 32;
    NormalizeTime(denorm);
    // 32 January becomes 1 February; tm_mon counts from 0.
    EXPECT_EQ(denorm.tm_mon, 1);
    EXPECT_EQ(denorm.tm_mday, 1);
}

TEST(Calendar, TimevalConversions)
{
    timeval tv = SecondsToTimeval(2.5);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    tv = SecondsToTimeval(0.0000004);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    // Rounding gives 1000000 microseconds here, which has to carry into tv_sec because tv_usec
    // must stay below one million.
    tv = SecondsToTimeval(1.9999996);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);
    timeval in{3, 250000};
    EXPECT_DOUBLE_EQ(TimevalToSeconds(in), 3.25);
}

TEST(Calendar, Texts)
{
    UseZone("UTC");
    tm t = MakeLocal(2024, 3, 5, 7, 5, 9);
    EXPECT_STREQ(TimeToDateText(t).p, L"2024-03-05");
    EXPECT_STREQ(TimeToClockText(t).p, L"07:05:09");
    // The day is padded with a space to two places, and the text ends with a newline, as with
    // asctime.
    EXPECT_STREQ(TimeToAscText(t).p, L"Tue Mar  5 07:05:09 2024\n");
    tm copy{};
    CopyTime(copy, t);
    EXPECT_EQ(CompareTimes(copy, t), 0);
    STSystemTime now{};
    GetLocalSystemTime(&now);
    EXPECT_GE(now.wYear, 2024);
    EXPECT_EQ(now.wMilliseconds, 0);
    uint64_t ft = 0;
    EXPECT_EQ(GetFileTimeNow(&ft), ft);
    // The current file time is a whole number of seconds, so no smaller part remains.
    EXPECT_EQ(ft % 10000000, 0u);
}
