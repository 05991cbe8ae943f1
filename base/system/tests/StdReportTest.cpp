/*
 * Tests how report lines are formatted and which descriptors they reach. Pipes stand in for the
 * error, information and debug channels, and each test drains them after logging. Errors and
 * information go bare to their own channel and with a "*** " prefix to the debug channel, whereas
 * plain lines show up on the debug channel alone.
 */
#include "base/system/StdReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A pipe per channel; reads back what was written.
struct Channel {
    int fds[2] = {-1, -1};
    Channel()
    {
        // Drain reads while the write end is still open, so a blocking read would wait for ever
        // once the pipe is empty. With O_NONBLOCK that read returns -1 and ends the loop.
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
    }
    ~Channel()
    {
        close(fds[0]);
        close(fds[1]);
    }
    std::string Drain()
    {
        std::string out;
        char buf[4096];
        ssize_t r;
        while ((r = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(r));
        return out;
    }
};

TEST(StdReport, DefaultGoesToStandardError)
{
    STNStdReport r = DefaultStdReport();
    EXPECT_EQ(r.hFileError, 2);
    EXPECT_EQ(r.hFileInfo, 2);
    EXPECT_EQ(r.hFileDebug, 2);
}

TEST(StdReport, LineFormats)
{
    // With end false, both the context and the line end are left out, even if a context is given.
    // A null context drops the brackets, and the context byte 0xE9 comes out as U+00E9.
    struct Case {
        const wchar_t* prefix;
        const wchar_t* message;
        const char* context;
        bool end;
        std::wstring expected;
    } cases[] = {
        {nullptr, L"Opening file '", "Ctx", false, L"Opening file '"},
        {nullptr, L"done", nullptr, true, L"done\r\n"},
        {L"*** Error: ", L"bad", "ScanFile", true, L"*** Error: bad  [ScanFile]\r\n"},
        {L"", L"x", "caf\xE9", true, L"x  [caf\u00e9]\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::wstring(FormatReportLine(c.prefix, c.message, c.context, c.end).p), c.expected);
}

TEST(StdReport, ErrorAndInformationReachTheirChannels)
{
    Channel err, info, debug;
    STNStdReport r{err.fds[1], info.fds[1], debug.fds[1]};
    LogError(L"Error reading File Size.", &r, "ScanFile");
    LogInformation(L"Note \u00e9", &r, nullptr);
    // Two calls build one line: the first leaves it open, and the second adds the rest, the
    // context and the line end.
    LogLine(L"Opening file '", &r, "Open", false);
    LogLine(L"a.mp3'", &r, "Open", true);
    EXPECT_EQ(debug.Drain(),
              "*** Error: Error reading File Size.  [ScanFile]\r\n"
              "*** Information: Note \xC3\xA9\r\n"
              "Opening file 'a.mp3'  [Open]\r\n");
    EXPECT_EQ(err.Drain(), "Error reading File Size.  [ScanFile]\r\n");
    EXPECT_EQ(info.Drain(), "Note \xC3\xA9\r\n");
}

TEST(StdReport, ClosedChannelsAreSkipped)
{
    Channel debug;
    STNStdReport r{-1, 0, debug.fds[1]};
    LogError(L"e", &r, "c");
    LogInformation(L"i", &r, nullptr);
    EXPECT_EQ(debug.Drain(), "*** Error: e  [c]\r\n*** Information: i\r\n");

    // All zero: descriptor 0 is never written to (it would be standard input).
    Channel in;
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // Descriptor 0 becomes the write end of a pipe for a moment, so a stray write to it would show
    // up in Drain below.
    ASSERT_EQ(dup2(in.fds[1], 0), 0);
    STNStdReport none{0, 0, 0};
    LogError(L"e", &none, "c");
    LogLine(L"x", &none);
    // Standard input is put back before the check, so the rest of the process finds it as it was.
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(in.Drain(), "");
}

} // namespace
