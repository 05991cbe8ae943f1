// Thin wrappers over system services: console output, sleeping, tick counts,
// a microsecond counter, calendar-record and file-time conversions, bounded
// C-string copies and a wide-path fopen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// 16-bit calendar record: month 1-12, day of week 0 = Sunday, milliseconds 0.
struct STSystemTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// Console output to descriptor 1, one write each.
void PrintW(const wchar_t* text);
void PrintA(const char* text);
void PrintAnsi(const char* text);  // Windows-1252 text, written as UTF-8
void DebugPrintF(const wchar_t* format, ...);

void SleepMs(uint32_t ms);

// Millisecond ticks from the monotonic clock: a change of the wall clock
// neither stretches nor fires a time-out. Callers take differences of the
// 32-bit form in unsigned arithmetic, which stays right across one wrap.
uint64_t GetTickCountMs();
uint32_t GetTickCountMs32();

// Microsecond counter (monotonic) and its frequency (1000000 per second).
bool GetPerfCounter(uint64_t* out);
bool GetPerfFrequency(uint64_t* out);

void GetLocalSystemTime(STSystemTime* out);
uint64_t SystemTimeToFileTime(const STSystemTime* st, uint64_t* out);
uint64_t GetFileTimeNow(uint64_t* out);
void FileTimeToSystemTime(const uint64_t* fileTime, STSystemTime* out);

// Bounded copies; results are errno values (0, EINVAL or ERANGE), errors also
// stored in errno. On overflow the destination becomes the empty string.
int SafeStrCopy(char* dst, size_t size, const char* src);
int SafeStrCat(char* dst, size_t size, const char* src);

// fopen of a wide path and mode (both as UTF-8). 0 and *out set on success;
// otherwise errno (or -1 when errno is 0) and *out untouched.
int OpenFileW(FILE** out, const wchar_t* path, const wchar_t* mode);

uint32_t GetCurrentProcessId();
void CloseDescriptor(int fd);
// Writes all n bytes to the descriptor, going on after short writes and
// signals; false when a write fails (errno tells why). czplatform::WriteAll.
bool WriteAllToDescriptor(int fd, const char* data, size_t n);
