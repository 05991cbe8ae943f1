// fork() for a test child that goes on running this program's code.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace cztest {

inline int ThreadsOfThisProcess()
{
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 1;
    int n = 0;
    while (const dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A thread that is just ending (a replaced file closed in the background)
// may hold the sanitizer allocator's lock when the process forks; the child
// then waits on that lock for ever. The threads of a write end on their own
// within moments, so the fork waits for them; a test that keeps a thread of
// its own forks anyway after the guard, and says so.
inline pid_t ForkAlone()
{
    const timespec pause{0, 2 * 1000 * 1000};
    for (int i = 0; i < 5000 && ThreadsOfThisProcess() > 1; ++i)
        nanosleep(&pause, nullptr);
    if (ThreadsOfThisProcess() > 1)
        fprintf(stderr, "forking beside %d other threads\n", ThreadsOfThisProcess() - 1);
    fflush(nullptr);
    return fork();
}

// The id of a process that has ended and been reaped, as a writer that died
// leaves it in the names of its files; -1 when none could be started.
inline pid_t DeadPid()
{
    const pid_t pid = ForkAlone();
    if (pid == 0)
        _exit(0);
    if (pid < 0 || waitpid(pid, nullptr, 0) != pid)
        return -1;
    return pid;
}

}  // namespace cztest
