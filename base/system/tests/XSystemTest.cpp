/*
 * Tests the system helpers: bounded string copy and append, clocks, console output, opening files
 * by wide path and writing to descriptors. The string functions are run through tables that
 * compare the return code with the buffer left behind. The descriptor test needs a second thread,
 * because the writer can finish only while someone empties the pipe.
 */
#include "base/system/XSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

TEST(SafeStr, CopyTable)
{
    // The size counts the terminator, so "abc" fits in 4 and "abcd" does not. A text that is too
    // long is not cut off: the result is ERANGE and an empty string.
    struct Case {
        const char* src;
        size_t size;
        int result;
        const char* dst;
    } cases[] = {
        {"abc", 4, 0, "abc"},
        {"abcd", 4, ERANGE, ""},
        {"", 1, 0, ""},
        {nullptr, 4, EINVAL, ""},
    };
    for (const Case& c : cases) {
        // The filler shows whether a failing copy really empties the buffer.
        char buf[8] = "zzzzzzz";
        errno = 0;
        int r = SafeStrCopy(buf, c.size, c.src);
        EXPECT_EQ(r, c.result) << (c.src ? c.src : "(null)");
        EXPECT_STREQ(buf, c.dst);
        EXPECT_EQ(errno, c.result);
    }
    EXPECT_EQ(SafeStrCopy(nullptr, 4, "a"), EINVAL);
}

TEST(SafeStr, CatTable)
{
    // The size is that of the whole buffer, not of the room left: "abc" plus "d" needs 5. On
    // failure the text already there is cleared as well.
    struct Case {
        const char* start;
        size_t size;
        const char* src;
        int result;
        const char* dst;
    } cases[] = {
        {"abc", 5, "d", 0, "abcd"},
        {"abc", 4, "d", ERANGE, ""},
        {"abc", 8, nullptr, EINVAL, ""},
        {"", 2, "x", 0, "x"},
    };
    for (const Case& c : cases) {
        char buf[8];
        strcpy(buf, c.start);
        int r = SafeStrCat(buf, c.size, c.src);
        EXPECT_EQ(r, c.result) << c.start;
        EXPECT_STREQ(buf, c.dst);
    }
    // No terminator inside the given size.
    char raw[4] = {'a', 'b', 'c', 'd'};
    errno = 0;
    EXPECT_EQ(SafeStrCat(raw, 4, "x"), EINVAL);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(errno, EINVAL);

    // Size 0 writes nothing.
    char keep[4] = "abc";
    EXPECT_EQ(SafeStrCat(keep, 0, "x"), EINVAL);
    EXPECT_STREQ(keep, "abc");

    // Success leaves errno alone.
    char ok[8] = "a";
    errno = 1234;
    EXPECT_EQ(SafeStrCat(ok, 8, "b"), 0);
    EXPECT_EQ(errno, 1234);
}

TEST(Clock, SleepAdvancesMonotonicTicks)
{
    uint64_t t0 = GetTickCountMs();
    uint64_t p0 = 0, p1 = 0, f = 0;
    ASSERT_TRUE(GetPerfCounter(&p0));
    SleepMs(10);
    ASSERT_TRUE(GetPerfCounter(&p1));
    uint64_t t1 = GetTickCountMs();
    EXPECT_GE(t1 - t0, 10u);
    // The counter runs at 1000000 ticks a second, so 10 ms are at least 10000 ticks.
    EXPECT_GE(p1 - p0, 10000u);
    EXPECT_TRUE(GetPerfFrequency(&f));
    EXPECT_EQ(f, 1000000u);
    // The 32-bit form is the low half of the 64-bit count.
    uint32_t low = GetTickCountMs32();
    // Unsigned 32-bit subtraction stays right when the low half wraps: from 0xFFFFFFFE to 3 it
    // gives 5.
    EXPECT_LE(uint32_t(low - uint32_t(t1)), 1000u);
}

TEST(Console, PrintsUtf8AndOpensWidePaths)
{
    testing::internal::CaptureStdout();
    PrintW(L"caf\u00e9 ");
    // Byte 0x80 is the euro sign in Windows-1252, U+20AC, which appears as E2 82 AC in UTF-8.
    PrintAnsi("\x80 ");
    PrintA("ok ");
    DebugPrintF(L"%d-%ls", 42, L"x");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "caf\xC3\xA9 \xE2\x82\xAC ok 42-x");

    // A marker value that is never dereferenced; it shows that a failed open leaves the caller's
    // pointer alone.
    FILE* f = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(OpenFileW(&f, L"/nonexistent-cz-dir/\u00e9", L"r"), ENOENT);
    EXPECT_EQ(f, reinterpret_cast<FILE*>(0x1));
    ASSERT_EQ(OpenFileW(&f, L"/dev/null", L"r"), 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(GetCurrentProcessId(), uint32_t(getpid()));
}

TEST(Descriptors, WriteAllDeliversEveryByteOrReportsTheFailure)
{
    // More than a pipe holds, so the writer has to wait for the reader.
    std::string data(1 << 20, '\0');
    // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so a lost or
    // doubled block changes the data: byte 0 is 0, byte 256 is 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        ssize_t r;
        while ((r = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(r));
    });
    EXPECT_TRUE(WriteAllToDescriptor(fds[1], data.data(), data.size()));
    EXPECT_TRUE(WriteAllToDescriptor(fds[1], data.data(), 0));
    // Closing the write end gives the reader its end of file; without it, join would wait for
    // ever. got may be read only after the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(got == data);

    errno = 0;
    EXPECT_FALSE(WriteAllToDescriptor(fds[1], "x", 1));  // closed above
    EXPECT_EQ(errno, EBADF);
}
