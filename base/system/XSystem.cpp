/*
 * Adapts C library and POSIX calls to the interface the rest of the program uses. Text is
 * converted to UTF-8 before it reaches standard output or fopen, and both tick counts and the
 * microsecond counter read the monotonic clock. Calendar and file-time conversions go through tm
 * values in local time and so carry whole seconds only.
 */
#include "base/system/XSystem.h"
#include "base/files/XPath.h"

#include "base/text/XStr.h"
#include "base/system/XTime.h"
#include "platform/PlatformFiles.h"


#include <cerrno>
#include <cstring>
#include <string>
#include <ctime>
#include <unistd.h>

void PrintA(const char* text)
{
    if (!text)
        return;
    ssize_t r = write(1, text, strlen(text));
    (void)r;
}

void PrintW(const wchar_t* text)
{
    if (!text)
        return;
    XStr s(text);
    PrintA(s.UTF8());
}

void PrintAnsi(const char* text)
{
    if (!text)
        return;
    XStr s(text, false);
    PrintA(s.UTF8());
}

int OpenFileW(FILE** out, const wchar_t* path, const wchar_t* mode)
{
    XStr p(path), m(mode);
    std::string pu(PathUtf8(p)), mu(m.UTF8());
    // Cleared first, so that a failure without an error code returns -1 and not a stale value from
    // an earlier call.
    errno = 0;
    FILE* f = fopen(pu.c_str(), mu.c_str());
    if (!f)
        return errno ? errno : -1;
    *out = f;
    return 0;
}

void SleepMs(uint32_t ms)
{
    // usleep of the product computed in 32 bits, as callers expect; longer
    // sleeps than about 71 minutes are not asked for.
    uint32_t us = ms * 1000u;
    if (us)
        usleep(us);
}

static uint64_t MonotonicMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t GetTickCountMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCountMs32()
{
    // Keeps the low 32 bits, which wrap after about 49.7 days. From 0xFFFFFFF0 to 0x10 the
    // unsigned difference is still 32 ms.
    return uint32_t(GetTickCountMs());
}

bool GetPerfCounter(uint64_t* out)
{
    *out = MonotonicMicroseconds();
    return true;
}

bool GetPerfFrequency(uint64_t* out)
{
    *out = 1000000u;
    return true;
}

void GetLocalSystemTime(STSystemTime* out)
{
    *out = SystemTimeFromTime(GetLocalTimeNow());
}

uint64_t SystemTimeToFileTime(const STSystemTime* st, uint64_t* out)
{
    // The record is read as local time; its milliseconds and day of week play no part.
    uint64_t ft = FileTimeFromTime(TimeFromSystemTime(*st));
    if (out)
        *out = ft;
    return ft;
}

uint64_t GetFileTimeNow(uint64_t* out)
{
    uint64_t ft = CurrentFileTime();
    if (out)
        *out = ft;
    return ft;
}

void FileTimeToSystemTime(const uint64_t* fileTime, STSystemTime* out)
{
    *out = SystemTimeFromTime(TimeFromFileTime(*fileTime));
}

int SafeStrCopy(char* dst, size_t size, const char* src)
{
    if (!dst) {
        errno = EINVAL;
        return EINVAL;
    }
    if (!src) {
        if (size)
            dst[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    size_t n = strlen(src);
    // The terminator needs room too: a size of 4 takes "abc" but not "abcd".
    if (n + 1 <= size) {
        memcpy(dst, src, n + 1);
        return 0;
    }
    if (size)
        dst[0] = 0;
    errno = ERANGE;
    return ERANGE;
}

int SafeStrCat(char* dst, size_t size, const char* src)
{
    if (!dst) {
        errno = EINVAL;
        return EINVAL;
    }
    if (!src || size == 0) {
        if (size)
            dst[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    // The search stops at size, so an unterminated destination is not read past its end; it is
    // emptied and reported as EINVAL.
    const void* nul = memchr(dst, 0, size);
    if (!nul) {
        dst[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    size_t n = size_t(static_cast<const char*>(nul) - dst);
    size_t add = strlen(src);
    // Appending "cd" to "ab" needs 2 + 2 + 1 = 5 bytes. With a size of 4 the destination is
    // emptied, so the "ab" is lost as well.
    if (n + add + 1 <= size) {
        memcpy(dst + n, src, add + 1);
        return 0;
    }
    dst[0] = 0;
    errno = ERANGE;
    return ERANGE;
}

uint32_t GetCurrentProcessId()
{
    return uint32_t(getpid());
}

void CloseDescriptor(int fd)
{
    close(fd);
}

bool WriteAllToDescriptor(int fd, const char* data, size_t n)
{
    return czplatform::WriteAll(fd, data, n);
}
