// Kills a writer of a user's file at random moments: one real write runs in a
// child process, the parent sends SIGKILL after a random delay over the
// write's measured duration, and afterwards the file must be byte for byte
// the old file or the one an unkilled write makes.  Shared by the tests of
// every tag writer (header only: each test executable includes it).
#pragma once

#include "base/tests/FsTestDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <poll.h>
#include <random>
#include <cstdio>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace killtest {

using fstest::ReadBytes;
using fstest::WriteBytes;

// What a write of the file is: run in a child on the path, true when it
// reports success.
using Write = std::function<bool(const std::string& path)>;

struct Options {
    double seconds = 1.0;   // time for the killed rounds (after the reference writes)
    int maxRounds = 40;
    int minRounds = 8;      // run even past the time on a slow machine
    unsigned seed = 1;
    // Whether the unkilled write must replace the file (a new inode: the
    // bytes moved through a replacement) or change it in place; -1: either.
    int replaces = -1;
    // For a writer whose steps change the file in place by design: judges a
    // file that is neither the old nor the new one ("" when it is a complete
    // file all the same). Unset: such a file fails.
    std::function<std::string(const std::string& path)> between;
};

// One child run: the child tells the parent just before it starts writing,
// the parent kills it `delay` later (never, when delay is negative).
struct Run {
    bool started = false;  // the child reached the write
    bool killed = false;   // SIGKILL ended it
    int exitCode = -1;     // when it ended by itself
    std::chrono::microseconds duration{0};  // of the write, when it was not killed
};

inline Run RunWrite(const std::string& path, const Write& write, std::chrono::microseconds delay)
{
    Run run;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return run;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return run;
    }
    if (pid == 0) {
        close(ready[0]);
        alarm(30);  // an unkilled write that hangs must not hang the test
        (void)!::write(ready[1], "s", 1);
        const bool ok = write(path);
        (void)!::write(ready[1], "e", 1);
        _exit(ok ? 0 : 1);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c;
    run.started = poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1;
    const auto start = std::chrono::steady_clock::now();
    if (!run.started || delay.count() >= 0) {
        if (run.started && delay.count() > 0)
            usleep(useconds_t(delay.count()));
        kill(pid, SIGKILL);
    } else if (poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1) {
        run.duration =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::string Describe(const std::string& now, const std::string& old, const std::string& fresh)
{
    auto firstDiff = [&](const std::string& a) {
        size_t i = 0;
        while (i < a.size() && i < now.size() && a[i] == now[i])
            ++i;
        return i;
    };
    std::ostringstream s;
    s << now.size() << " bytes (old " << old.size() << ", new " << fresh.size() << "), first difference at "
      << firstDiff(old) << " from the old and " << firstDiff(fresh) << " from the new";
    return s.str();
}

// The property for one write on the file at `path` (alone in its folder):
// "" when it holds, else what went wrong.  The file is left as the new one.
inline std::string CheckKilledWrites(const std::string& path, const Write& write, Options o = {})
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string old = ReadBytes(path);
    if (fstest::Names(folder) != std::vector<std::string>{name})
        return "the file is not alone in its folder";

    // Two unkilled writes: the new file (the same both times, or the
    // comparison would mean nothing) and the write's duration.
    std::string fresh;
    std::chrono::microseconds duration{0};
    for (int i = 0; i < 2; ++i) {
        if (!WriteBytes(path, old))
            return "cannot restore the old file";
        struct stat was{}, is{};
        stat(path.c_str(), &was);
        Run r = RunWrite(path, write, std::chrono::microseconds(-1));
        if (!r.started || r.exitCode != 0)
            return "the unkilled write failed (exit " + std::to_string(r.exitCode) + ")";
        stat(path.c_str(), &is);
        if (o.replaces >= 0 && (was.st_ino != is.st_ino) != (o.replaces == 1))
            return o.replaces ? "the write changed the file in place" : "the write replaced the file";
        std::string now = ReadBytes(path);
        if (now == old)
            return "the write changed nothing";
        if (i == 1 && now != fresh)
            return "two unkilled writes made different files";
        fresh = now;
        duration = std::max(duration, r.duration);
    }

    std::mt19937 rng(o.seed);
    // Past the end of the write too: a kill after it ends must find the new file.
    std::uniform_int_distribution<int64_t> delay(0, duration.count() * 5 / 4 + 1);
    int rounds = 0, oldCount = 0, freshCount = 0, betweenCount = 0, killedCount = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    while (rounds < o.maxRounds && (rounds < o.minRounds || std::chrono::steady_clock::now() < until)) {
        if (!WriteBytes(path, old))
            return "cannot restore the old file";
        const int64_t d = delay(rng);
        Run r = RunWrite(path, write, std::chrono::microseconds(d));
        ++rounds;
        if (!r.started)
            return "the child did not start";
        if (!r.killed && r.exitCode != 0)
            return "round " + std::to_string(rounds) + ": the write failed on its own (exit " +
                   std::to_string(r.exitCode) + ")";
        killedCount += r.killed;
        const std::string now = ReadBytes(path);
        if (now == old) {
            ++oldCount;
        } else if (now == fresh) {
            ++freshCount;
        } else {
            const std::string why = o.between ? o.between(path) : "neither file";
            if (!why.empty())
                return "round " + std::to_string(rounds) + ", killed " + std::to_string(d) + " us into a write of " +
                       std::to_string(duration.count()) + " us: " + why + ": " + Describe(now, old, fresh);
            ++betweenCount;
        }
    }
    std::ostringstream counts;
    counts << rounds << " rounds, " << killedCount << " killed, " << oldCount << " old, " << freshCount
           << " new, " << betweenCount << " between, write " << duration.count() << " us";
    // Some kills came before the write's end (those after it are checked
    // by the rounds too, but a loaded machine may stretch the write past them).
    if (oldCount + betweenCount == 0)
        return "the kills missed the write: " + counts.str();

    // Whatever the killed writers left is gone after the next write.
    if (!WriteBytes(path, old))
        return "cannot restore the old file";
    Run r = RunWrite(path, write, std::chrono::microseconds(-1));
    if (r.exitCode != 0)
        return "the write after the kills failed";
    if (ReadBytes(path) != fresh)
        return "the write after the kills made another file";
    std::vector<std::string> names = fstest::Names(folder);
    if (names != std::vector<std::string>{name}) {
        std::string left;
        for (const std::string& n : names)
            if (n != name)
                left += " " + n;
        return "left behind after the next write:" + left + " (" + counts.str() + ")";
    }
    return "";
}

}  // namespace killtest
