/*
 * Waits on descriptors with poll, and builds on that an event made of a pipe: a waiting byte means
 * set, an empty pipe means not set. An unnamed event has a pipe of its own, while a named one is a
 * FIFO in the temporary folder that other processes can open by the same name. Waiting only looks
 * at the pipe, so an event stays set for everyone until Reset reads the bytes. All waits go
 * through PollRetrying, which keeps a signal from cutting them short.
 */
#include "base/process/XEvent.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files/XPath.h"
#include "base/system/XRandom.h"
#include "base/system/XSystem.h"
#include "base/files/XTempFile.h"

namespace {

int64_t MonotonicMs()
{
    // The monotonic clock is not moved by changes to the system time, which would otherwise
    // stretch or shorten a wait.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll that resumes after a signal with the time that is left.
int PollRetrying(pollfd* fds, nfds_t n, int ms)
{
    // Only a positive time needs a deadline: when a signal arrives 200 ms into a wait of 500, poll
    // resumes with 300. Zero (no wait) and negative values (no limit) are reused as they are.
    int64_t deadline = ms > 0 ? MonotonicMs() + ms : 0;
    for (;;) {
        int r = poll(fds, n, ms);
        if (r >= 0 || errno != EINTR)
            return r;
        if (ms > 0) {
            int64_t left = deadline - MonotonicMs();
            ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

bool ReadableEvents(short revents)
{
    // A hang-up counts as readable because a read then returns at once, with the remaining bytes
    // or the end of the stream.
    return (revents & (POLLIN | POLLHUP)) != 0 && (revents & POLLERR) == 0;
}

bool WritableEvents(short revents)
{
    return (revents & POLLOUT) != 0 && (revents & POLLERR) == 0;
}

int DupCloexec(int fd)
{
    // Duplicating and setting close-on-exec in one call leaves no moment in which a child started
    // by another thread could inherit the copy.
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void SetCloexec(int fd)
{
    if (fd >= 0)
        SetInheritable(fd, false);
}

} // namespace

void MsToTimeval(uint32_t ms, timeval* tv)
{
    // 2500 ms becomes 2 seconds and 500000 microseconds.
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

int PollDescriptor(int fd, int events, int ms)
{
    pollfd p{fd, static_cast<short>(events), 0};
    // A failed poll is reported as POLLERR, so callers test just one value; 0 means that the time
    // passed without an event.
    if (PollRetrying(&p, 1, ms) < 0)
        return POLLERR;
    return p.revents;
}

// Gives 1 when data or the end of the stream is there, 0 after the time-out and -1 on an error.
// poll skips a negative descriptor, so such a call waits out its time and gives 0.
int WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = PollRetrying(&p, 1, ms);
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL)))
        return -1;
    return (p.revents & (POLLIN | POLLHUP)) ? 1 : 0;
}

int WaitWritable(int fd, int ms)
{
    pollfd p{fd, POLLOUT, 0};
    int r = PollRetrying(&p, 1, ms);
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL)))
        return -1;
    return (p.revents & POLLOUT) ? 1 : 0;
}

bool CanReadNow(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return PollRetrying(&p, 1, 0) >= 0 && ReadableEvents(p.revents);
}

bool CanWriteNow(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return PollRetrying(&p, 1, 0) >= 0 && WritableEvents(p.revents);
}

// The time-out applies to each wait, not to the whole transfer: with 150 ms, pieces arriving 100
// ms apart are all collected. A count below n means a time-out, the end of the stream or an error.
size_t ReadWithTimeout(int fd, void* buffer, size_t n, int ms)
{
    size_t done = 0;
    char* out = static_cast<char*>(buffer);
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (PollRetrying(&p, 1, ms) <= 0 || !ReadableEvents(p.revents))
            break;
        ssize_t r = read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

size_t WriteWithTimeout(int fd, const void* buffer, size_t n, int ms)
{
    int flags = fcntl(fd, F_GETFL);
    // poll promises room for some bytes, not for all of them, and a blocking write could then hang
    // beyond the time-out. The flag belongs to the open file and is shared with duplicates of the
    // descriptor, so it is put back at the end if it was changed here.
    bool changed = flags >= 0 && !(flags & O_NONBLOCK);
    if (changed)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    const char* in = static_cast<const char*>(buffer);
    while (done < n) {
        pollfd p{fd, POLLOUT, 0};
        if (PollRetrying(&p, 1, ms) <= 0 || !WritableEvents(p.revents))
            break;
        ssize_t r = write(fd, in + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    if (changed)
        fcntl(fd, F_SETFL, flags);
    return done;
}

int SetSignalPipe(int readFd, int writeFd)
{
    // An event that is already set gets no second byte; otherwise repeated calls would in time
    // fill the pipe.
    if (CanReadNow(readFd))
        return 1;
    if (writeFd < 0)
        return -1;
    char zero = 0;
    ssize_t r;
    do {
        r = write(writeFd, &zero, 1);
    } while (r < 0 && errno == EINTR);
    return r == 1 ? 1 : -1;
}

void ClearSignalPipe(int readFd)
{
    if (readFd < 0)
        return;
    // One read takes every byte waiting at that moment (a pipe read is
    // atomic against writers). Reading byte by byte until the pipe is empty
    // would also take the byte of a Set that another thread or process made
    // after the first read, and that Set would be lost. More bytes than the
    // buffer holds are only left by many setters racing each other.
    char bytes[256];
    for (;;) {
        // The descriptor should be non-blocking, because a read from an empty pipe would otherwise
        // wait for the next Set. Three waiting bytes give a short read and end the loop; exactly
        // 256 cause one more read.
        const ssize_t r = read(readFd, bytes, sizeof bytes);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != ssize_t(sizeof bytes))
            break;
    }
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void ClearNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool IsInheritable(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && !(flags & FD_CLOEXEC);
}

void SetInheritable(int fd, bool inheritable)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return;
    int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    if (wanted != flags)
        fcntl(fd, F_SETFD, wanted);
}

int WaitForAnyHandle(XHandleSets& sets, int ms)
{
    // A descriptor may be in several sets but is polled once, with its events combined.
    std::set<int> all(sets.read);
    all.insert(sets.write.begin(), sets.write.end());
    all.insert(sets.error.begin(), sets.error.end());

    std::vector<pollfd> fds;
    fds.reserve(all.size());
    for (int fd : all) {
        // Descriptors that are only in the error set keep 0 here: poll reports errors and hang-ups
        // without being asked.
        short events = 0;
        if (sets.read.count(fd))
            events |= POLLIN;
        if (sets.write.count(fd))
            events |= POLLOUT;
        fds.push_back(pollfd{fd, events, 0});
    }
    int r = PollRetrying(fds.data(), fds.size(), ms);

    // The sets are input and output at once: they are emptied here and refilled with what is
    // ready. After a time-out or a failure they stay empty, so a caller that loops must fill them
    // again before each call.
    std::set<int> wantRead;
    wantRead.swap(sets.read);
    sets.write.clear();
    sets.error.clear();
    if (r <= 0)
        return r;
    for (const pollfd& p : fds) {
        // A hang-up on a descriptor waited on for reading is the end of the
        // stream: report it readable so the caller reads and sees the end.
        if ((p.revents & POLLIN) || ((p.revents & POLLHUP) && wantRead.count(p.fd)))
            sets.read.insert(p.fd);
        if (p.revents & POLLOUT)
            sets.write.insert(p.fd);
        // Errors are reported for every polled descriptor, also for one that was waited on only
        // for reading or writing.
        if (p.revents & (POLLERR | POLLNVAL))
            sets.error.insert(p.fd);
    }
    return r;
}

int WaitForAnyHandleForever(XHandleSets& sets)
{
    return WaitForAnyHandle(sets, -1);
}

int PollAnyHandle(XHandleSets& sets)
{
    return WaitForAnyHandle(sets, 0);
}

// ---------------------------------------------------------------- XEvent

XEvent::XEvent(const wchar_t* name) : fd{-1, -1}, ExistsBefore(false)
{
    Create(name);
}

// A copy has its own descriptors for the same pipe, so setting or resetting either object shows in
// both, and each closes only its own ends.
XEvent::XEvent(const XEvent& other) : fd{DupCloexec(other.fd[0]), DupCloexec(other.fd[1])}, ExistsBefore(false)
{
}

XEvent& XEvent::operator=(const XEvent& other)
{
    if (this != &other) {
        int r = DupCloexec(other.fd[0]);
        int w = DupCloexec(other.fd[1]);
        Close();
        fd[0] = r;
        fd[1] = w;
    }
    return *this;
}

XEvent::~XEvent()
{
    Close();
}

void XEvent::Close()
{
    for (int& f : fd) {
        if (f != -1) {
            close(f);
            // The -1 marks the slot as closed; a second Close must not hit a descriptor number
            // that has been given out again.
            f = -1;
        }
    }
}

XStr XEvent::PathForName(const wchar_t* name)
{
    XStr path;
    if (!name)
        name = L"";
    for (const wchar_t* c = name; *c; ++c) {
        // A slash could lead out of the temporary folder, so such a name gives an empty path,
        // which the callers treat as a failure.
        if (*c == L'/')
            return path;
    }
    path = GetTempFolder();
    if (path.NumChars <= 1)
        return path;
    path.Append(L"event-");
    path.Append(name);
    return path;
}

void XEvent::DeleteNamed(const wchar_t* name)
{
    XStr path = PathForName(name);
    if (path.NumChars > 1)
        unlink(PathUtf8(path).c_str());
}

void XEvent::OpenFifoEnds(const char* path)
{
    // Only a FIFO of our own is ever opened: no links followed, nothing
    // planted by another user accepted.
    int r = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (r < 0)
        return;
    struct stat rs;
    // The checks use the opened descriptor, not the path, so they hold for the very file that will
    // be read.
    if (fstat(r, &rs) != 0 || !S_ISFIFO(rs.st_mode) || rs.st_uid != geteuid()) {
        close(r);
        return;
    }
    fd[0] = r;
    // The read end has to be open by now: a non-blocking open for writing fails on a FIFO that has
    // no reader.
    int w = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (w < 0)
        return;
    struct stat ws;
    // The path may have been replaced between the two opens. Unless both ends are the same file,
    // the write end stays -1 and Set can then no longer write a byte.
    if (fstat(w, &ws) != 0 || ws.st_dev != rs.st_dev || ws.st_ino != rs.st_ino) {
        close(w);
        return;
    }
    fd[1] = w;
}

void XEvent::Create(const wchar_t* name)
{
    Close();
    ExistsBefore = false;
    if (!name) {
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            fd[0] = p[0];
            fd[1] = p[1];
        }
        return;
    }
    XStr path = PathForName(name);
    if (path.NumChars <= 1)
        return;
    // mkfifo either makes the FIFO or fails, so of several processes creating one name exactly one
    // finds ExistsBefore false. The others join the existing FIFO.
    if (mkfifo(PathUtf8(path).c_str(), 0600) != 0) {
        if (errno != EEXIST)
            return;
        ExistsBefore = true;
    }
    OpenFifoEnds(PathUtf8(path).c_str());
}

// Unlike Create, this refuses a name that already exists. A null name means the file "event-"
// here, not an unnamed pipe.
bool XEvent::CreateNew(const wchar_t* name)
{
    Close();
    XStr path = PathForName(name);
    if (path.NumChars <= 1)
        return false;
    if (mkfifo(PathUtf8(path).c_str(), 0600) != 0)
        return false;
    OpenFifoEnds(PathUtf8(path).c_str());
    return true;
}

XStr XEvent::CreateUnique(const wchar_t* prefix)
{
    XStr name(prefix ? prefix : L"");
    XStr hex = RandomHexString();
    name.Append(hex.p);
    // There is one attempt only; an empty result tells the caller that no FIFO was made.
    if (!CreateNew(name.p))
        return XStr();
    return name;
}

// Takes over both descriptors, which Close or the destructor will close. They must not be the ones
// this object already holds, since those are closed first.
void XEvent::Attach(int readFd, int writeFd)
{
    Close();
    fd[0] = readFd;
    fd[1] = writeFd;
    for (int f : fd) {
        if (f != -1) {
            SetNonBlocking(f);
            SetCloexec(f);
        }
    }
}

void XEvent::AttachDup(int readFd, int writeFd)
{
    // The caller keeps its own descriptors. Non-blocking mode belongs to the shared open file and
    // reaches them too, whereas close-on-exec is set on the duplicates alone.
    Attach(DupCloexec(readFd), DupCloexec(writeFd));
}

// Takes ownership like Attach but leaves the descriptors' flags as they are.
void XEvent::SetFds(int readFd, int writeFd)
{
    Close();
    fd[0] = readFd;
    fd[1] = writeFd;
}

bool XEvent::IsSet()
{
    return CanReadNow(fd[0]);
}

int XEvent::Set()
{
    return SetSignalPipe(fd[0], fd[1]);
}

void XEvent::Reset()
{
    ClearSignalPipe(fd[0]);
}

// Returns the state it leaves behind: 0 for reset, 1 for set.
int XEvent::Toggle()
{
    if (IsSet()) {
        Reset();
        return 0;
    }
    Set();
    return 1;
}

bool XEvent::Wait(int timeoutMs)
{
    // False covers both a time-out and an error. No byte is read, so the event is still set
    // afterwards.
    return WaitReadable(fd[0], timeoutMs) > 0;
}

int XEvent::WaitForEither(XEvent& first, XEvent& second, int timeoutMs)
{
    XHandleSets sets;
    sets.read.insert(first.fd[0]);
    sets.read.insert(second.fd[0]);
    int r = WaitForAnyHandle(sets, timeoutMs);
    if (r <= 0)
        return r;
    // When both are set, the first one wins; neither is reset.
    if (sets.read.count(first.fd[0]))
        return 1;
    if (sets.read.count(second.fd[0]))
        return 2;
    return -1;
}

bool MoveFileWaiting(const wchar_t* from, const wchar_t* to, bool replace, uint32_t timeoutMs,
                     XEvent* cancel)
{
    uint32_t start = GetTickCountMs32();
    for (;;) {
        // Cleared so that an old EEXIST or EACCES is not mistaken for the reason this attempt
        // failed.
        errno = 0;
        if (MoveFileWithMode(from, to, replace))
            return true;
        if (errno != EEXIST && errno != EACCES)
            return false;
        // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 10 is 16 ms.
        // The check follows an attempt, so a time-out of 0 still tries at least once, and
        // kWaitForever can never be exceeded.
        if (GetTickCountMs32() - start > timeoutMs) {
            errno = ETIMEDOUT;
            return false;
        }
        if (!cancel) {
            SleepMs(10);
        } else if (cancel->Wait(10)) {
            // Waiting on the event replaces the 10 ms pause, so a cancel takes effect at once;
            // errno tells it apart from a time-out.
            errno = ECANCELED;
            return false;
        }
    }
}
