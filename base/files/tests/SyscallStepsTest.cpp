// The step tracer the writers' tests rely on: a work that runs part of its
// writing on other threads (a replaced file closed in the background) is
// traced whole, its threads' changes are steps like any other, and a plan
// acts on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/files/tests/SyscallSteps.h"
#include "base/tests/FsTestDir.h"

namespace {

// Opens a file in the folder, writes to it on a second thread, flushes it
// on the main one and closes it on a third that nobody waits for.
bool WriteOnThreads(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool wrote = false;
    std::thread([&] { wrote = write(fd, "abcdef", 6) == 6; }).join();
    if (!wrote || fsync(fd) != 0)
        return false;
    std::thread([fd] { close(fd); }).detach();
    return true;
}

off_t Size(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(StepTracer, ThreadsOfTheWorkAreTracedAndActedOn)
{
    fstest::TempDir dir;
    const std::string path = dir.path + "/file";
    auto work = [&] { return WriteOnThreads(path); };

    const steptest::Outcome plain = steptest::Run(dir.path, work);
    ASSERT_TRUE(plain.started) << plain.trouble;
    ASSERT_EQ(plain.exitCode, 0) << plain.trouble;
    std::vector<std::string> calls;
    for (const steptest::Step& s : plain.steps)
        calls.push_back(s.call);
    EXPECT_EQ(calls, (std::vector<std::string>{"openat", "write", "fsync"}));
    EXPECT_EQ(Size(path), 6);

    struct Case {
        steptest::Act act;
        int exitCode;  // -1: killed
        off_t size;    // what the file holds after
    };
    const Case cases[] = {
        {steptest::Act::Fail, 1, 0},               // the thread's write answers the error
        {steptest::Act::Kill, -1, 0},              // killed before it
        {steptest::Act::CutShortThenKill, -1, 6},  // within one block: whole, then killed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.act));
        unlink(path.c_str());
        const steptest::Outcome r = steptest::Run(dir.path, work, steptest::Plan(1, c.act, EIO));
        EXPECT_TRUE(r.acted);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.trouble;
        EXPECT_EQ(r.killed, c.exitCode < 0);
        EXPECT_EQ(Size(path), c.size);
    }
}

// A write cut short stops where a kill or a power cut stops one: at the
// first boundary of the file's 512-byte blocks past its middle (a write
// within one block goes whole), whether it names its offset or writes at
// the descriptor's position; and so does a copy from another file.
TEST(StepTracer, WriteCutShortStopsAtABlockBoundaryPastItsMiddle)
{
    fstest::TempDir dir;
    const std::string path = dir.path + "/file", source = dir.path + "/source";
    const std::string bytes(3000, 'w');
    ASSERT_TRUE(fstest::WriteBytes(source, bytes));
    enum class How { Pwrite, Write, CopyAt, CopyAtThePosition };
    struct Case {
        const char* name;
        How how;
        off_t at;
        size_t count;
        off_t size;  // the file's size after the cut write and the kill
    };
    const Case cases[] = {
        {"pwrite across blocks", How::Pwrite, 100, 3000, 2048},
        {"write at the position", How::Write, 700, 3000, 2560},
        {"middle on a boundary", How::Pwrite, 512, 1024, 1024},
        {"within one block", How::Pwrite, 1000, 20, 1020},
        {"one block from its start", How::Pwrite, 0, 512, 512},
        {"copy across blocks", How::CopyAt, 100, 3000, 2048},
        {"copy at the position", How::CopyAtThePosition, 700, 3000, 2560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        const auto work = [&] {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            const int from = open(source.c_str(), O_RDONLY);
            if (fd < 0 || from < 0)
                return false;
            loff_t in = 0, out = c.at;
            bool ok = false;
            switch (c.how) {
            case How::Pwrite:
                ok = pwrite(fd, bytes.data(), c.count, c.at) == ssize_t(c.count);
                break;
            case How::Write:
                ok = lseek(fd, c.at, SEEK_SET) == c.at && write(fd, bytes.data(), c.count) == ssize_t(c.count);
                break;
            case How::CopyAt:
                ok = copy_file_range(from, &in, fd, &out, c.count, 0) == ssize_t(c.count);
                break;
            case How::CopyAtThePosition:
                ok = lseek(fd, c.at, SEEK_SET) == c.at &&
                     copy_file_range(from, nullptr, fd, nullptr, c.count, 0) == ssize_t(c.count);
                break;
            }
            close(from);
            close(fd);
            return ok;
        };
        const steptest::Outcome r = steptest::Run(dir.path, work, steptest::Plan(1, steptest::Act::CutShortThenKill));
        EXPECT_TRUE(r.acted) << r.trouble;
        EXPECT_TRUE(r.killed);
        EXPECT_EQ(Size(path), c.size);
    }
}

}  // namespace
