/*
 * Starts other programs with each standard stream set to the null device, the parent's own or a
 * pipe, and sees to it that ended children are reaped. start plans the three streams, spawns the
 * program, closes the child's pipe ends and stores the parent's ends in stdinWriter, stdoutReader
 * and stderrReader. m_pid ties the methods together: it is 0 when there is no child left to wait
 * for, and polling, killing and closing all begin by testing it. Helpers split and quote command
 * lines and move whole buffers through descriptors under a time-out.
 */
#include "kz/process/KZChildProcess.h"

#include "base/process/ChildProcess.h"
#include "base/process/XEvent.h"
#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"
#include "platform/PlatformFiles.h"
#include "platform/ProcessEnv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace KZ {

namespace {

// The stream classes pass this to waitDescriptor, while readDescriptor and writeDescriptor pass
// throwNetworkError, so the same wait reports in the terms of its caller.
[[noreturn]] void throwFileAccessError() { throw file_access_error(text::fileAccessError); }

// Waits until fd is ready for reading (or writing); the error condition
// throws what the caller's family asks for.
template <typename ErrorThrower>
void waitDescriptor(int fd, bool forWrite, double seconds, ErrorThrower onError)
{
    descriptorSets sets;
    if (forWrite)
        sets.addWrite(fd);
    else
        sets.addRead(fd);
    sets.addError(fd);
    sets.waitOrTimeout(seconds);
    if (sets.isError(fd))
        onError();
}

// One standard stream of a child to be started: what the child gets (-1 =
// the null device, its own number = the parent's stream, else a pipe end)
// and the end the parent keeps.
struct stdioPlan {
    int childEnd = -1;
    int parentEnd = -1;
    // True only for a pipe. With an inherited stream childEnd is the parent's own 0, 1 or 2, which
    // must stay open after the spawn.
    bool ownsChildEnd = false;
};

stdioPlan planStream(stdioMode mode, int target, bool childReads)
{
    stdioPlan plan;
    switch (mode) {
    case stdioNull:
        return plan;
    case stdioInherit:
        plan.childEnd = target;
        return plan;
    case stdioPipe: {
        // Close-on-exec from the start (pipe2), so a child that another
        // thread spawns meanwhile never inherits either end.
        int fds[2];
        if (!CreateSpawnPipe(fds))
            throw std::runtime_error("could not start worker process");
        // A pipe is read at fds[0] and written at fds[1]. For stdin the child reads, so it gets
        // fds[0] and the parent keeps fds[1]; for stdout and stderr it is the other way round.
        plan.childEnd = childReads ? fds[0] : fds[1];
        plan.parentEnd = childReads ? fds[1] : fds[0];
        plan.ownsChildEnd = true;
        return plan;
    }
    default:
        throwInvalidInput();
    }
}

} // namespace

// ---- spec and command lines -------------------------------------------------------

void processSpec::fromCommandLine(processSpec& spec, const char* commandLine)
{
    // The program name stays in the list as its first word: "ls -l" gives the executable "ls" and
    // the arguments "ls" and "-l". Null or blank text yields no words and throws before the spec
    // is touched.
    std::list<std::string> words = parseCommandLine(commandLine);
    if (words.empty())
        throwInvalidInput();
    spec.executable = words.front();
    spec.arguments = std::move(words);
}

std::list<std::string> parseCommandLine(const char* text)
{
    std::list<std::string> words;
    if (!text)
        return words;
    std::string current;
    bool inQuotes = false;
    for (const char* c = text; *c; ++c) {
        if (*c == '\\') {
            // A backslash at the very end has nothing to escape. Leaving the loop keeps the
            // pointer from stepping past the terminator, and the word gathered so far is still
            // added below.
            if (c[1] == 0)
                break;
            current += *++c;
        } else if (*c == '"') {
            inQuotes = !inQuotes;
        } else if (*c == ' ' && !inQuotes) {
            if (!current.empty()) {
                words.push_back(std::move(current));
                // A string that has been moved from has no defined content, so it is emptied
                // before the next word.
                current.clear();
            }
        } else {
            current += *c;
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

std::string quoteArgument(const char* argument)
{
    const std::string arg = argument ? argument : "";
    bool plain = true;
    for (const char ch : arg) {
        const auto c = static_cast<unsigned char>(ch);
        // Only ASCII letters and digits count as plain, so a name with accented letters in UTF-8
        // is put in quotes.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '+' && c != '-' && c != '.' && c != '/' && c != '_') {
            plain = false;
            break;
        }
    }
    if (plain)
        return arg;
    // Backslashes are escaped as well as quotes: parseCommandLine gives the
    // argument back exactly, and a name ending in a backslash cannot escape
    // the closing quote and run into the next argument.
    std::string quoted = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// ---- descriptor streams -----------------------------------------------------------

_streamUnixBase::~_streamUnixBase() { closeDescriptor(descriptor); }

// Returns what one read delivers, which may be less than n; for a nonzero n, 0 means the end of
// the stream. A read interrupted by a signal is repeated, and other errors throw.
std::uint64_t streamInUnix::readNonBlocking(void* buf, std::uint64_t n)
{
    for (;;) {
        const ssize_t r = ::read(descriptor, buf, n);
        if (r >= 0)
            return static_cast<std::uint64_t>(r);
        if (errno != EINTR)
            throwFileAccessError();
    }
}

void streamInUnix::waitReadable()
{
    if (descriptor < 0) // a closed stream would otherwise wait for nothing
        throwFileAccessError();
    waitDescriptor(descriptor, false, timeout, throwFileAccessError);
}

bool streamInUnix::readyToRead() { return isReadable(descriptor); }

// May write fewer than n bytes; the caller has to go on from the returned count.
std::uint64_t streamOutUnix::writeNonBlocking(const void* buf, std::uint64_t n)
{
    for (;;) {
        const ssize_t r = ::write(descriptor, buf, n);
        if (r >= 0)
            return static_cast<std::uint64_t>(r);
        if (errno != EINTR)
            throwFileAccessError();
    }
}

void streamOutUnix::waitWritable()
{
    if (descriptor < 0)
        throwFileAccessError();
    waitDescriptor(descriptor, true, timeout, throwFileAccessError);
}

bool streamOutUnix::readyToWrite() { return isWritable(descriptor); }

// ---- childProcess ----------------------------------------------------------------------

childProcess::childProcess(const char* executable, bool start)
{
    m_spec.executable = executable ? executable : "";
    m_spec.arguments = {m_spec.executable};
    // The parameter hides the method of the same name, hence the explicit this.
    if (start)
        this->start();
}

childProcess::childProcess(const processSpec& spec, bool start) : m_spec(spec)
{
    if (start)
        this->start();
}

childProcess::~childProcess()
{
    // close can wait up to two seconds for the child, and that wait can throw. m_pid is still set
    // then, so kill finds the child and reaps it.
    try {
        close(false);
    } catch (...) {
        // The thread is being stopped: no grace time for the child.
        kill();
    }
}

void childProcess::start()
{
    // An earlier child of this object is ended first, which can take the two seconds that close
    // allows it.
    close(false);
    setTimeout(m_spec.timeout);
    // With the signal ignored, writing to a child that has gone fails with an error, which the
    // stream turns into an exception, instead of ending this process.
    ignoreSigPipe(0);

    stdioPlan plans[3];
    auto closeEnds = [&plans](bool parentToo) {
        for (stdioPlan& p : plans) {
            if (p.ownsChildEnd)
                closeDescriptor(p.childEnd);
            if (parentToo)
                closeDescriptor(p.parentEnd);
        }
    };
    // If a later pipe cannot be made, the ends of the earlier ones are released before the
    // exception goes on.
    try {
        plans[0] = planStream(m_spec.stdinMode, 0, true);
        plans[1] = planStream(m_spec.stdoutMode, 1, false);
        plans[2] = planStream(m_spec.stderrMode, 2, false);
    } catch (...) {
        closeEnds(true);
        throw;
    }

    const std::vector<std::string> args(m_spec.arguments.begin(), m_spec.arguments.end());
    ChildProcess spawned;
    const bool ok = SpawnProgram(spawned, m_spec.executable, args, plans[0].childEnd, plans[1].childEnd,
                                 plans[2].childEnd, true);
    // Saved at once, because closing the descriptors may change errno.
    const int err = errno;
    // The parent must give up its copies of the child's ends even on success: while it held the
    // write end of stdout, stdoutReader would never see the end of the stream. After a failed
    // spawn its own ends go too.
    closeEnds(!ok);
    if (!ok) {
        if (err == ENOENT)
            throw file_not_found(text::fileNotFound);
        throw std::runtime_error("could not start worker process");
    }
    m_pid = static_cast<pid_t>(spawned.pid);
    spawned.pid = 0; // ours now: its destructor must not wait for it
    // A stream that is not a pipe leaves -1 here, which waitReadable and waitWritable refuse.
    stdinWriter.descriptor = plans[0].parentEnd;
    stdoutReader.descriptor = plans[1].parentEnd;
    stderrReader.descriptor = plans[2].parentEnd;
}

// Gives up the child without waiting or killing. The stream descriptors are left as they are
// unless start is set, in which case start closes them and finds no child to wait for.
void childProcess::reset(bool start)
{
    // Nobody can wait for a forgotten child any more: reap it in the
    // background so that it does not stay a zombie.
    if (m_pid != 0)
        czplatform::ReapInBackground(m_pid);
    m_pid = 0;
    if (start)
        this->start();
}

void childProcess::close(bool detach)
{
    // Closed before the wait, so a child reading its input sees the end of it and can finish
    // within the grace time.
    closeDescriptor(stdinWriter.descriptor);
    closeDescriptor(stdoutReader.descriptor);
    closeDescriptor(stderrReader.descriptor);
    if (m_pid == 0)
        return;
    if (detach) {
        czplatform::ReapInBackground(m_pid);
        m_pid = 0;
        return;
    }
    // Two seconds to exit by itself, then SIGKILL.
    if (!waitFor(2.0))
        kill();
    m_pid = 0;
}

bool childProcess::pollExited()
{
    if (m_pid == 0)
        return true;
    // The exit status is not kept, so callers learn only that the child has ended. An interrupted
    // call counts as still running and is settled by the next poll; ECHILD means there is no such
    // child left to reap and counts as ended.
    const pid_t r = ::waitpid(m_pid, nullptr, WNOHANG);
    if (r == 0)
        return false;
    if (r < 0) {
        if (errno == EINTR)
            return false;
        if (errno != ECHILD)
            throwBugCheck();
    }
    m_pid = 0;
    return true;
}

// Returns true once the child has ended. A negative time waits without limit, and 0 polls once and
// returns immediately.
bool childProcess::waitFor(double seconds)
{
    if (m_pid == 0)
        return true;
    if (seconds < 0) {
        wait();
        return true;
    }
    const double start = now();
    while (!pollExited()) {
        if (elapsed(start) >= seconds)
            return false;
        // The child is polled about every 10 ms, so its end may be noticed that much late.
        sleepAbortable(0.01);
    }
    return true;
}

void childProcess::wait()
{
    reapChild(m_pid);
    m_pid = 0;
}

void childProcess::kill()
{
    // This test matters: a process id of 0 would send SIGKILL to the caller's whole process group.
    if (m_pid == 0)
        return;
    ::kill(m_pid, SIGKILL);
    reapChild(m_pid);
    m_pid = 0;
}

void childProcess::setTimeout(double seconds)
{
    // Zero and negative values are stored as -1. The value also goes into the spec, since start
    // sets the time-outs again from there.
    const double t = seconds > 0 ? seconds : -1;
    m_spec.timeout = t;
    stdoutReader.timeout = t;
    stderrReader.timeout = t;
    stdinWriter.timeout = t;
}

// ---- descriptor utilities ----------------------------------------------------------

void setInheritable(int fd, bool inherit) { SetInheritable(fd, inherit); }

void closeDescriptor(int& fd)
{
    if (fd != -1) {
        ::close(fd);
        // The caller's variable is reset, so a second call does nothing and cannot close a
        // descriptor that has since been given the same number.
        fd = -1;
    }
}

void reapChild(pid_t pid) { czplatform::ReapChild(pid); }

// Collects up to n bytes; a result below n means the stream ended early. The time-out applies to
// each wait and not to the whole transfer, so a slow but steady sender can take longer in total.
std::uint64_t readDescriptor(int fd, void* buf, std::uint64_t n, double seconds)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::uint64_t got = 0;
    while (got < n) {
        waitDescriptor(fd, false, seconds, throwNetworkError);
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throwNetworkError();
        }
        if (r == 0)
            break;
        got += static_cast<std::uint64_t>(r);
    }
    return got;
}

// Returns only when all n bytes are written and otherwise throws; how many had gone out by then is
// not reported. As with reading, the time-out starts afresh for each wait.
void writeDescriptor(int fd, const void* buf, std::uint64_t n, double seconds)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    std::uint64_t done = 0;
    while (done < n) {
        waitDescriptor(fd, true, seconds, throwNetworkError);
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throwNetworkError();
        }
        // No progress without an error is treated as a failure, since the loop could otherwise go
        // on forever.
        if (r == 0)
            throwNetworkError();
        done += static_cast<std::uint64_t>(r);
    }
}

std::string readLink(const char* path)
{
    std::string target;
    if (!path || !czplatform::ReadLinkTarget(path, target))
        throwFileAccessError();
    return target;
}

int ignoreSigPipe(int value)
{
    // The setting holds for the whole process, not just this thread. The argument is passed back
    // unchanged, so the call can stand inside an expression.
    std::signal(SIGPIPE, SIG_IGN);
    return value;
}

bool ignoreSigPipe(bool value)
{
    std::signal(SIGPIPE, SIG_IGN);
    return value;
}

void printError(const char* text) { std::fputs(text, stderr); }

void printErrorLine(const char* text) { std::fprintf(stderr, "%s\n", text); }

} // namespace KZ
