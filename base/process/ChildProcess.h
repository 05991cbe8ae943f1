// Child processes started with posix_spawn: standard streams redirected to
// given descriptors, "/dev/null" or pipes; waits with a time-out, kill, and
// detached children that are reaped in the background.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// Time-out value meaning "no limit" for the waits below.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Flags of SpawnProcessWithPipes.
enum : int {
    kSpawnPipeStdin = 1,
    kSpawnPipeStdout = 2,
    kSpawnPipeStderr = 4,
};

class ChildProcess {
public:
    int64_t stdinFd = -1;   // parent's write end of the child's input pipe
    int64_t stdoutFd = -1;  // parent's read end of the child's output pipe
    int64_t stderrFd = -1;  // parent's read end of the child's error pipe
    // Variables set in the child on top of the inherited environment.
    std::map<std::string, std::string> environment;
    uint32_t pid = 0;       // running child, 0 when none

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool HasExited();
    // Lets the child run on its own: closes the parent-side pipe ends and
    // forgets it.  The child is still reaped (by a background waiter) when it
    // ends, so detached children never linger as zombies.
    void Detach();
};

// Starts args[0] (a path; no PATH search) with the rest as arguments.  For
// each standard stream: its own number inherits the parent's stream, -1 means
// "/dev/null", any other descriptor is connected.  The child receives no other
// descriptor of the parent.  True when started; then `pid` is set.
bool SpawnProcess(ChildProcess& process, XStrList& args, int in, int out, int err);
bool SpawnProcessWithPipes(ChildProcess& process, XStrList& args, int flags);
bool SpawnProcessCommandLine(ChildProcess& process, const wchar_t* commandLine, int in, int out, int err);
bool SpawnProcessWithPipesCommandLine(ChildProcess& process, const wchar_t* commandLine, int flags);
// The same start from UTF-8 arguments; `searchPath` looks a program name
// without '/' up along PATH.
bool SpawnProcessArgv(ChildProcess& process, const std::vector<std::string>& args, int in, int out, int err,
                      bool searchPath = false);
// The same with the program to run named apart from the argument vector
// (args[0] is only what the child sees as its name; an empty list gives it
// the program's name).
bool SpawnProgram(ChildProcess& process, const std::string& program, const std::vector<std::string>& args,
                  int in, int out, int err, bool searchPath);

// False only when the time-out passed with the child still running.  The
// exit code is -1 for a child ended by a signal (or when there is none).
bool WaitProcessTimeout(ChildProcess& process, uint32_t timeoutMs, int* exitCode);
// As above; a child still running after the time-out is killed (exit -1).
void WaitProcessOrKill(ChildProcess& process, uint32_t timeoutMs, int* exitCode);

int RunProcessAndWait(const wchar_t* program, const wchar_t* commandLine);
bool RunProcessDetached(const wchar_t* program, const wchar_t* commandLine, bool wait);

// A close-on-exec pipe with both ends above the standard streams; false (and
// errno) when the pipe cannot be made.
bool CreateSpawnPipe(int fds[2]);
void MoveAboveStdio(int* fd);
void CloseDescriptorSlot(int64_t& slot);

// The list's items as UTF-8 texts.
std::vector<std::string> XStrListToUtf8(XStrList& list);
