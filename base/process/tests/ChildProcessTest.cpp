/*
 * Checks how child processes are started, fed, waited for and reaped, by running small real
 * programs and comparing exit codes, output and descriptor state. A test fills a ChildProcess
 * through one of the spawn calls, reads any pipes it will check to their end, and only then waits.
 * A wait that collects the child resets pid to 0, which stands for "no child owned", just as -1
 * marks an empty descriptor slot. Tests that need the pid afterwards therefore copy it first. Some
 * tests change descriptors or limits of the test process itself and put them back before they end.
 */
#include "base/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/process/XEvent.h"
#include "base/tests/TestSupport.h"

namespace {

// Gathers output in pieces of up to 4096 bytes until a read gives 0. The end of a pipe comes only
// when every write end is closed, so a caller holding one must close it first.
std::string ReadAll(int64_t fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        size_t n = ReadWithTimeout(static_cast<int>(fd), buf, sizeof buf, 10000);
        if (n == 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// The first item is the program's path, the rest its arguments.
XStrList Args(std::initializer_list<const wchar_t*> items)
{
    XStrList list;
    for (const wchar_t* i : items)
        list.Add(i);
    return list;
}

} // namespace

TEST(ChildProcess, ExitCodesAndSignals)
{
    // A child killed by a signal has no exit code and is reported as -1. 255, the highest code a
    // process can exit with, must still arrive as 255 and not be mistaken for that -1.
    struct Case {
        const wchar_t* script;
        int expected;
    } cases[] = {
        {L"exit 0", 0},
        {L"exit 3", 3},
        {L"exit 255", 255},
        {L"kill -TERM $$", -1},
    };
    for (const Case& c : cases) {
        ChildProcess child;
        XStrList args = Args({L"/bin/sh", L"-c", c.script});
        ASSERT_TRUE(SpawnProcess(child, args, -1, -1, -1));
        EXPECT_NE(child.pid, 0u);
        // No exit status can be 12345, so a wait that forgets to store the code fails the check.
        int code = 12345;
        EXPECT_TRUE(WaitProcessTimeout(child, kWaitForever, &code));
        EXPECT_EQ(code, c.expected) << XStr(c.script).UTF8();
        EXPECT_EQ(child.pid, 0u);
    }
}

TEST(ChildProcess, PipesCarryTheStandardStreams)
{
    ChildProcess child;
    // cat runs until its input ends, and only then does the shell write to stderr. The input must
    // therefore be closed before stdout is read to its end.
    XStrList args = Args({L"/bin/sh", L"-c", L"cat; echo oops >&2"});
    ASSERT_TRUE(SpawnProcessWithPipes(child, args, kSpawnPipeStdin | kSpawnPipeStdout | kSpawnPipeStderr));
    ASSERT_NE(child.stdinFd, -1);
    ASSERT_NE(child.stdoutFd, -1);
    ASSERT_NE(child.stderrFd, -1);
    EXPECT_EQ(WriteWithTimeout(static_cast<int>(child.stdinFd), "hello", 5, 10000), 5u);
    CloseDescriptorSlot(child.stdinFd); // the child sees the end of its input
    // Reading stdout to its end before touching stderr cannot block the child here, because the
    // few bytes of "oops" fit into the pipe's buffer.
    EXPECT_EQ(ReadAll(child.stdoutFd), "hello");
    EXPECT_EQ(ReadAll(child.stderrFd), "oops\n");
    int code = -5;
    WaitProcessOrKill(child, kWaitForever, &code);
    EXPECT_EQ(code, 0);
    // Collecting the child also empties the parent's pipe slots.
    EXPECT_EQ(child.stdoutFd, -1);
    EXPECT_EQ(child.stderrFd, -1);
}

TEST(ChildProcess, StreamsWithoutPipeAreDevNullAndNothingElseIsInherited)
{
    cztest::ScratchDir dir;
    std::string out = dir / "fds";
    // A descriptor the parent opened without close-on-exec must not leak.
    int opened = open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 3);
    const int leaky = 77; // well above anything the shell uses itself
    // dup2 does not carry the close-on-exec flag over to the copy, so 77 would survive an exec if
    // the spawn code did nothing about it.
    ASSERT_EQ(dup2(opened, leaky), leaky);
    close(opened);
    XStr outPath = XStr::FromUTF8(out.c_str());
    // With sh -c the first argument after the script becomes $0, so the output path reaches the
    // shell without being pasted into the script. The loop prints one line per descriptor, such as
    // "/proc/123/fd/0 /dev/null".
    XStrList args = Args({L"/bin/sh", L"-c",
                          L"for f in /proc/$$/fd/*; do echo \"$f $(readlink $f)\"; done > \"$0\"", outPath.p});
    ChildProcess child;
    ASSERT_TRUE(SpawnProcessWithPipes(child, args, 0));
    int code = -5;
    WaitProcessOrKill(child, kWaitForever, &code);
    close(leaky);
    EXPECT_EQ(code, 0);
    std::string listing = cztest::ReadFile(out);
    // Only 0 and 2 are compared: while the loop runs, descriptor 1 is redirected to the output
    // file.
    EXPECT_NE(listing.find("/fd/0 /dev/null\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/fd/2 /dev/null\n"), std::string::npos) << listing;
    // The space after the number keeps 77 from matching a longer one such as 770.
    EXPECT_EQ(listing.find("/fd/" + std::to_string(leaky) + " "), std::string::npos) << listing;
}

TEST(ChildProcess, InheritedStandardStreamsAreShared)
{
    int p[2];
    ASSERT_TRUE(CreateSpawnPipe(p));
    EXPECT_GE(p[0], 3);
    EXPECT_FALSE(IsInheritable(p[0]));
    ChildProcess child;
    XStrList args = Args({L"/bin/sh", L"-c", L"echo to-out; echo to-err >&2"});
    // stdout and stderr both into our pipe, stdin inherited.
    ASSERT_TRUE(SpawnProcess(child, args, 0, p[1], p[1]));
    // The parent's own write end has to go, or the pipe would stay open after the child has ended
    // and ReadAll would not see the end.
    close(p[1]);
    int64_t readEnd = p[0];
    EXPECT_EQ(ReadAll(readEnd), "to-out\nto-err\n");
    WaitProcessOrKill(child, kWaitForever, nullptr);
    close(p[0]);
}

TEST(ChildProcess, EnvironmentMapOverridesInheritedEntries)
{
    cztest::EnvScope a("CZ_TEST_A", "1");
    cztest::EnvScope b("CZ_TEST_B", "9");
    ChildProcess child;
    // Only B is set in the map: A has to come through from the parent, while the parent's 9 for B
    // must give way to 2.
    child.environment["CZ_TEST_B"] = "2";
    XStrList args = Args({L"/usr/bin/env"});
    ASSERT_TRUE(SpawnProcessWithPipes(child, args, kSpawnPipeStdout));
    std::string env = ReadAll(child.stdoutFd);
    WaitProcessOrKill(child, kWaitForever, nullptr);
    // The leading newline ties the match to the start of a line, which needs at least one other
    // entry printed before it.
    EXPECT_NE(env.find("\nCZ_TEST_A=1\n"), std::string::npos);
    EXPECT_EQ(env.find("CZ_TEST_B=9"), std::string::npos);
    size_t at = env.find("CZ_TEST_B=2\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at + strlen("CZ_TEST_B=2\n"), env.size()); // after the inherited entries
}

TEST(ChildProcess, TimeOutKillsAndReportsMinusOne)
{
    ChildProcess child;
    XStrList args = Args({L"/bin/sleep", L"60"});
    ASSERT_TRUE(SpawnProcessWithPipes(child, args, 0));
    uint32_t pid = child.pid;
    EXPECT_FALSE(child.HasExited());
    int code = 0;
    // A timeout of 0 only polls: the child goes on running and stays owned, so it can be waited
    // for again.
    EXPECT_FALSE(WaitProcessTimeout(child, 0, &code));
    EXPECT_EQ(child.pid, pid); // still ours
    // The child sleeps for 60 s, so the 100 ms run out and it is killed, which gives the same -1
    // as any death by signal.
    WaitProcessOrKill(child, 100, &code);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(child.pid, 0u);
    EXPECT_TRUE(child.HasExited());
    EXPECT_EQ(cztest::ProcessState(static_cast<pid_t>(pid)), 0); // reaped
}

// A timed wait ends with the child and gives its code, whether the child
// ends during the wait or before it began.
TEST(ChildProcess, TimedWaitEndsWithTheChild)
{
    for (const wchar_t* script : {L"sleep 0.2; exit 3", L"exit 3"}) {
        ChildProcess child;
        XStrList args = Args({L"/bin/sh", L"-c", script});
        ASSERT_TRUE(SpawnProcessWithPipes(child, args, 0));
        int code = 0;
        // Ten minutes is far more than the 0.2 s the slower child takes, so a wait that slept
        // through its whole timeout would show up as a hanging test.
        EXPECT_TRUE(WaitProcessTimeout(child, 600000, &code));
        EXPECT_EQ(code, 3);
        EXPECT_EQ(child.pid, 0u);
    }
}

TEST(ChildProcess, StartFailures)
{
    ChildProcess child;
    XStrList empty;
    // Cleared so that an EINVAL left by an earlier call cannot satisfy the first check.
    errno = 0;
    EXPECT_FALSE(SpawnProcess(child, empty, -1, -1, -1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(SpawnProcessWithPipes(child, empty, 7));
    EXPECT_EQ(errno, EINVAL);

    XStrList missing = Args({L"/nonexistent/program"});
    EXPECT_FALSE(SpawnProcessWithPipes(child, missing, 7));
    // A failed start leaves nothing behind in the object, neither a pipe end nor a pid.
    EXPECT_EQ(child.stdinFd, -1);
    EXPECT_EQ(child.pid, 0u);
    // A bare name is not looked up along PATH.
    XStrList bare = Args({L"true"});
    EXPECT_FALSE(SpawnProcess(child, bare, -1, -1, -1));

    EXPECT_EQ(RunProcessAndWait(L"/nonexistent/program", L"a b"), -1);
    EXPECT_FALSE(RunProcessDetached(L"/nonexistent/program", L"", false));

    int code = 7;
    EXPECT_TRUE(WaitProcessTimeout(child, 10, &code)); // no child at all
    EXPECT_EQ(code, -1);
}

TEST(ChildProcess, OneCallRunnersSplitTheCommandLine)
{
    cztest::ScratchDir dir;
    std::string target = dir / "made by child";
    // Split correctly, sh gets the script "exit 4" and the path as $0. If the quotes were ignored,
    // the script would be just the piece up to the first blank and the result would not be 4.
    XStr quoted = XStr::FromUTF8(("-c \"exit 4\" \"" + target + "\"").c_str());
    EXPECT_EQ(RunProcessAndWait(L"/bin/sh", quoted.p), 4);

    XStr touchArgs = XStr::FromUTF8(("\"" + target + "\"").c_str());
    // The existence check that follows relies on the last argument making the call wait until
    // touch has ended.
    EXPECT_TRUE(RunProcessDetached(L"/usr/bin/touch", touchArgs.p, true));
    EXPECT_TRUE(cztest::Exists(target));

    ChildProcess child;
    ASSERT_TRUE(SpawnProcessWithPipesCommandLine(child, L"/bin/echo \"two words\" three", kSpawnPipeStdout));
    EXPECT_EQ(ReadAll(child.stdoutFd), "two words three\n");
}

TEST(ChildProcess, DetachedChildrenAreReaped)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
        ChildProcess child;
        XStrList args = Args({L"/bin/true"});
        ASSERT_TRUE(SpawnProcessWithPipes(child, args, kSpawnPipeStdout));
        // Detach resets pid to 0, so it has to be noted before.
        pids.push_back(static_cast<pid_t>(child.pid));
        child.Detach();
        EXPECT_EQ(child.pid, 0u);
        EXPECT_EQ(child.stdoutFd, -1);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(cztest::WaitUntilReaped(pid)) << pid;
}

TEST(ChildProcess, SpawningAgainDisposesOfThePreviousChild)
{
    ChildProcess child;
    XStrList quick = Args({L"/bin/sh", L"-c", L"exit 0"});
    ASSERT_TRUE(SpawnProcess(child, quick, -1, -1, -1));
    // Nothing waits for the first child here, so it is up to the second spawn into the same object
    // to collect it.
    uint32_t first = child.pid;
    ASSERT_TRUE(SpawnProcess(child, quick, -1, -1, -1));
    EXPECT_NE(child.pid, first);
    EXPECT_EQ(cztest::ProcessState(static_cast<pid_t>(first)), 0);
}

TEST(ChildProcess, MoveAboveStdioAndDescriptorSlots)
{
    // With descriptor 0 free, a new descriptor lands there and must move up.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_EQ(fd, 0);
    MoveAboveStdio(&fd);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(fcntl(0, F_GETFD), -1); // the old slot was closed
    close(fd);
    // Puts the real standard input back for the tests that follow.
    dup2(saved, 0);
    close(saved);

    int64_t slot = open("/dev/null", O_RDONLY);
    CloseDescriptorSlot(slot);
    EXPECT_EQ(slot, -1);
    CloseDescriptorSlot(slot); // harmless
}

TEST(ChildProcess, NoDescriptorsLeftMeansFailureNotExit)
{
    // Use up every descriptor (under a temporarily lowered soft limit), then
    // ask for pipes: the calls fail and the process goes on.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, as it can be raised again without privileges; a lowered hard
    // limit could not.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    // Leave exactly one free: a pipe needs two.
    ASSERT_FALSE(fillers.empty());
    close(fillers.back());
    fillers.pop_back();

    // Neither slot starts as -1, so the -1 checked below must come from the failing call.
    int p[2] = {5, 5};
    bool pipeMade = CreateSpawnPipe(p);
    ChildProcess child;
    XStrList args = Args({L"/bin/true"});
    bool spawned = SpawnProcessWithPipes(child, args, kSpawnPipeStdout);
    // An event built without its descriptors must still be usable as an object: its slot is -1 and
    // it counts as not set.
    XEvent event;
    int eventRead = event.fd[0];

    // Descriptors and limit are given back before the results are checked, so the checks and later
    // tests do not run short of descriptors.
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(pipeMade);
    EXPECT_EQ(p[0], -1);
    EXPECT_EQ(p[1], -1);
    EXPECT_FALSE(spawned);
    EXPECT_EQ(child.pid, 0u);
    EXPECT_EQ(child.stdoutFd, -1);
    EXPECT_EQ(eventRead, -1);
    EXPECT_FALSE(event.IsSet());
}
