// Calendar time: the current date, date arithmetic on broken-down local time,
// Windows file times (100-ns ticks since 1601-01-01 UTC) and 16-bit date records.
#pragma once

#include "base/text/XStr.h"
#include "base/system/XSystem.h"

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Offset between 1601-01-01 and 1970-01-01 in 100-ns ticks.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

tm GetLocalTimeNow();
tm GetUTCTimeNow();
uint64_t CurrentFileTime();

tm TimeFromTimeT(time_t value);
void NormalizeTime(tm& t);
tm CopyTime(tm& dst, const tm& src);

tm AddTimes(tm a, tm b);
tm AddTimesInPlace(tm& a, tm b);
tm SubtractTimes(tm a, tm b);
tm SubtractTimesInPlace(tm& a, tm b);
int CompareTimes(tm a, tm b);
void AddToTime(tm& t, long seconds, long minutes, long hours, long days);
long long SecondsBetween(tm a, tm b);
long long DaysBetween(tm a, tm b);

// The record is taken as local wall-clock time; whether daylight saving time
// applies is left to the system.
tm TimeFromSystemTime(const STSystemTime& st);
STSystemTime SystemTimeFromTime(const tm& t);

// Local time of a file time, rounded to the nearest second.
tm TimeFromFileTime(uint64_t fileTime);
uint64_t FileTimeFromTime(tm t);
uint64_t FileTimeFromUnixSeconds(int64_t seconds);

XStr TimeToClockText(const tm& t);  // "07:05:09"
XStr TimeToDateText(const tm& t);   // "2024-03-05"
XStr TimeToAscText(const tm& t);    // asctime text, with its line feed

double TimevalToSeconds(const timeval& tv);
timeval SecondsToTimeval(double seconds);
