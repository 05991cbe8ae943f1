/*
 * Starts child processes with posix_spawn, connects their standard streams, and waits for, kills
 * or detaches them. The starting functions lead down to SpawnProgram: command lines become
 * argument lists, lists become byte strings, and the pipe variant keeps the parent's pipe ends in
 * the ChildProcess. There a pid of 0 means no child is left to reap, and -1 marks an empty
 * descriptor slot. Starting on an object that still has a child first waits up to two seconds for
 * it, then kills it.
 */
#include "base/process/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/process/XEvent.h"
#include "base/system/XSystem.h"
#include "platform/ProcessEnv.h"

extern char** environ;

namespace {

// Parent entries whose key is in extra are left out, so an override appears once: PATH=/bin with
// an extra PATH of /opt yields only PATH=/opt. Entries without an equals sign are dropped.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (!eq)
            continue;
        if (extra.count(std::string(*e, eq - *e)))
            continue;
        env.emplace_back(*e);
    }
    for (const auto& [key, value] : extra)
        env.push_back(key + "=" + value);
    return env;
}

// A descriptor of -1 gives the child /dev/null, opened with openFlags. Otherwise dup2 makes a copy
// without the close-on-exec flag, which is how a pipe end made with O_CLOEXEC survives the exec.
void AddStream(posix_spawn_file_actions_t* fa, int fd, int target, int openFlags)
{
    if (fd == target)
        return; // inherit the parent's stream
    if (fd == -1)
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", openFlags, 0);
    else
        posix_spawn_file_actions_adddup2(fa, fd, target);
}

} // namespace

// May block for two seconds and then kill the child. Call Detach first if the child is to outlive
// the object.
ChildProcess::~ChildProcess()
{
    WaitProcessOrKill(*this, 2000, nullptr);
}

// Never blocks, but reaps a child that has ended and discards its status, so a later wait reports
// -1 as exit code.
bool ChildProcess::HasExited()
{
    if (pid == 0)
        return true;
    pid_t r = waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    if (r == static_cast<pid_t>(pid) || (r < 0 && errno == ECHILD)) {
        pid = 0;
        return true;
    }
    return false;
}

void ChildProcess::Detach()
{
    CloseDescriptorSlot(stdinFd);
    CloseDescriptorSlot(stdoutFd);
    CloseDescriptorSlot(stderrFd);
    if (pid != 0)
        czplatform::ReapInBackground(static_cast<pid_t>(pid));
    pid = 0;
}

// A null item becomes an empty string, so the arguments after it keep their positions.
std::vector<std::string> XStrListToUtf8(XStrList& list)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < list.Count(); ++i) {
        XStr* item = list.GetAt(i);
        // Arguments are byte strings to the system; a file name that is not
        // UTF-8 goes out as the bytes it was listed with.
        out.emplace_back(item ? PathUtf8(*item) : std::string());
    }
    return out;
}

bool SpawnProcessArgv(ChildProcess& process, const std::vector<std::string>& args, int in, int out, int err,
                      bool searchPath)
{
    if (args.empty()) {
        WaitProcessOrKill(process, 2000, nullptr);
        errno = EINVAL;
        return false;
    }
    return SpawnProgram(process, args[0], args, in, out, err, searchPath);
}

bool SpawnProgram(ChildProcess& process, const std::string& program, const std::vector<std::string>& args,
                  int in, int out, int err, bool searchPath)
{
    WaitProcessOrKill(process, 2000, nullptr);
    if (program.empty()) {
        errno = ENOENT;
        return false;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the order added. With out 7 and err 1, stream 1 is already a copy of 7
    // when it is copied to 2, so both outputs go to 7. The closing action must come last because
    // it closes the source descriptors.
    AddStream(&fa, in, 0, O_RDONLY);
    AddStream(&fa, out, 1, O_WRONLY);
    AddStream(&fa, err, 2, O_WRONLY);
    // Only the three standard streams reach the child, whatever the rest of
    // the program has open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) // programs expect at least their own name
        argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (!process.environment.empty()) {
        envStore = BuildEnvironment(process.environment);
        // The pointers refer to strings inside envStore, so it must be complete before they are
        // taken and live until the spawn returns.
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = 0;
    int r = searchPath ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envArg)
                       : posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envArg);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        // posix_spawn returns its error code instead of setting errno, and callers here read
        // errno.
        errno = r;
        return false;
    }
    process.pid = static_cast<uint32_t>(pid);
    return true;
}

bool SpawnProcess(ChildProcess& process, XStrList& args, int in, int out, int err)
{
    return SpawnProcessArgv(process, XStrListToUtf8(args), in, out, err);
}

// A stream whose flag is missing gets -1 and thus /dev/null. The child gets the read end of the
// stdin pipe and the write ends of the others.
bool SpawnProcessWithPipes(ChildProcess& process, XStrList& args, int flags)
{
    WaitProcessOrKill(process, 2000, nullptr);
    if (args.Count() == 0) {
        errno = EINVAL;
        return false;
    }
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {pin, pout, perr})
            for (int i = 0; i < 2; ++i)
                if (p[i] != -1) {
                    close(p[i]);
                    p[i] = -1;
                }
    };
    if (((flags & kSpawnPipeStdin) && !CreateSpawnPipe(pin)) ||
        ((flags & kSpawnPipeStdout) && !CreateSpawnPipe(pout)) ||
        ((flags & kSpawnPipeStderr) && !CreateSpawnPipe(perr))) {
        // close can change errno, so the cause of the failure is kept across the cleanup.
        int saved = errno;
        closeAll();
        errno = saved;
        return false;
    }
    bool ok = SpawnProcess(process, args, pin[0], pout[1], perr[1]);
    int saved = errno;
    if (ok) {
        process.stdinFd = pin[1];
        process.stdoutFd = pout[0];
        process.stderrFd = perr[0];
        // Clearing these keeps closeAll off the ends now owned by process. It still closes the
        // child's ends, as a write end left open here would keep the reader from seeing end of
        // file.
        pin[1] = pout[0] = perr[0] = -1;
    }
    closeAll();
    errno = saved;
    return ok;
}

bool SpawnProcessCommandLine(ChildProcess& process, const wchar_t* commandLine, int in, int out, int err)
{
    XStrList args;
    args.FromCommandLine(commandLine);
    return SpawnProcess(process, args, in, out, err);
}

bool SpawnProcessWithPipesCommandLine(ChildProcess& process, const wchar_t* commandLine, int flags)
{
    XStrList args;
    args.FromCommandLine(commandLine);
    return SpawnProcessWithPipes(process, args, flags);
}

// Returns false only on timeout, leaving pid and exitCode untouched. A code of -1 covers no child,
// death by signal and a child reaped elsewhere.
bool WaitProcessTimeout(ChildProcess& process, uint32_t timeoutMs, int* exitCode)
{
    // A child that reads its input to the end can finish only once this end is closed.
    CloseDescriptorSlot(process.stdinFd);
    if (process.pid == 0) {
        if (exitCode)
            *exitCode = -1;
        return true;
    }
    pid_t pid = static_cast<pid_t>(process.pid);
    int status = 0;
    pid_t r;
    if (timeoutMs == kWaitForever) {
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
    } else {
        // A descriptor of the child wakes the wait the moment it ends;
        // without one (an old kernel) the wait looks every 50 ms.
        const int exited = int(syscall(SYS_pidfd_open, pid, 0));
        uint32_t start = GetTickCountMs32();
        for (;;) {
            r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR))
                break;
            // Unsigned subtraction survives the counter wrapping: from 0xFFFFFFF0 to 0x10 gives
            // 32.
            const uint32_t waited = GetTickCountMs32() - start;
            if (waited > timeoutMs) {
                if (exited >= 0)
                    close(exited);
                return false;
            }
            if (exited >= 0) {
                pollfd p{exited, POLLIN, 0};
                // The extra millisecond carries the next look past the limit: 500 of 2000 ms
                // waited gives 1501. The cap keeps the value from turning negative, which poll
                // takes as no limit.
                poll(&p, 1, int(std::min<uint32_t>(timeoutMs - waited + 1, 0x7FFFFFFF)));
            } else {
                SleepMs(50);
            }
        }
        if (exited >= 0)
            close(exited);
    }
    int code = -1;
    // A child somebody else already reaped (r < 0) has no exit code left.
    if (r == pid && !WIFSIGNALED(status))
        code = WEXITSTATUS(status);
    process.pid = 0;
    if (exitCode)
        *exitCode = code;
    return true;
}

// Whichever way the child ends, it is reaped and all three slots are closed. With kWaitForever the
// kill is not reached.
void WaitProcessOrKill(ChildProcess& process, uint32_t timeoutMs, int* exitCode)
{
    if (!WaitProcessTimeout(process, timeoutMs, exitCode)) {
        pid_t pid = static_cast<pid_t>(process.pid);
        kill(pid, SIGKILL);
        czplatform::ReapChild(pid);
        process.pid = 0;
        if (exitCode)
            *exitCode = -1;
    }
    CloseDescriptorSlot(process.stdinFd);
    CloseDescriptorSlot(process.stdoutFd);
    CloseDescriptorSlot(process.stderrFd);
}

static bool StartProgram(ChildProcess& child, const wchar_t* program, const wchar_t* commandLine)
{
    XStrList args;
    args.FromProgramAndCommandLine(program, commandLine);
    return SpawnProcessWithPipes(child, args, 0);
}

// A failed start and a death by signal both return -1.
int RunProcessAndWait(const wchar_t* program, const wchar_t* commandLine)
{
    ChildProcess child;
    if (!StartProgram(child, program, commandLine))
        return -1;
    int code = -1;
    WaitProcessOrKill(child, kWaitForever, &code);
    return code;
}

// The result tells whether the program started, not how it ended. Without Detach the destructor
// would kill a child still running after two seconds.
bool RunProcessDetached(const wchar_t* program, const wchar_t* commandLine, bool wait)
{
    ChildProcess child;
    if (!StartProgram(child, program, commandLine))
        return false;
    if (wait)
        WaitProcessOrKill(child, kWaitForever, nullptr);
    else
        child.Detach();
    return true;
}

bool CreateSpawnPipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    MoveAboveStdio(&fds[0]);
    MoveAboveStdio(&fds[1]);
    SetInheritable(fds[0], false);
    SetInheritable(fds[1], false);
    return true;
}

// A pipe can land on 0 to 2 when the parent has closed a standard stream. A write end at 1 would
// look to AddStream like an inherited stdout, and its close-on-exec flag would then close it in
// the child.
void MoveAboveStdio(int* fd)
{
    if (*fd >= 0 && *fd <= 2) {
        int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) {
            close(*fd);
            *fd = moved;
        }
    }
}

// Resetting the slot makes a second call do nothing; closing twice could hit an unrelated file
// that got the same number.
void CloseDescriptorSlot(int64_t& slot)
{
    if (slot != -1) {
        close(static_cast<int>(slot));
        slot = -1;
    }
}
