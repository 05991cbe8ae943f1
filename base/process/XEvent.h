// Manual-reset events built on pipes and named FIFOs, and the small
// descriptor waits they (and the blocking sockets) are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <set>
#include <sys/time.h>
#include <sys/types.h>

#include "base/text/XStr.h"

// Time-outs are milliseconds: 0 tests and returns, -1 waits without limit.
// Interrupted waits are resumed with the time that is left.

void MsToTimeval(uint32_t ms, timeval* tv);

// 1 readable, 0 time-out, -1 failure or error condition.  A pipe or socket
// whose peer has gone counts as readable: the read that follows sees the end.
int WaitReadable(int fd, int ms);
// 1 writable, 0 time-out, -1 failure or error condition.
int WaitWritable(int fd, int ms);
// revents of one poll on `fd`, or POLLERR when poll itself fails.
int PollDescriptor(int fd, int events, int ms);
bool CanReadNow(int fd);
bool CanWriteNow(int fd);
// Read / write up to n bytes, waiting at most `ms` before each chunk.
// Return the number of bytes moved before stopping.
size_t ReadWithTimeout(int fd, void* buffer, size_t n, int ms);
size_t WriteWithTimeout(int fd, const void* buffer, size_t n, int ms);

// A signal pipe is set while a byte waits in it.  SetSignalPipe writes one
// byte unless one already waits: 1 when the pipe is set, -1 when it cannot
// be.  ClearSignalPipe takes the bytes waiting at one moment, in one read,
// so that a Set made meanwhile by another thread stays (the read end must
// be non-blocking).
int SetSignalPipe(int readFd, int writeFd);
void ClearSignalPipe(int readFd);

void SetNonBlocking(int fd);
void ClearNonBlocking(int fd);
bool IsInheritable(int fd);
void SetInheritable(int fd, bool inheritable);

struct XHandleSets {
    std::set<int> read;
    std::set<int> write;
    std::set<int> error;
};

// Polls the union of the three sets once; afterwards each set holds only the
// descriptors found ready for it.  Returns poll's result (ready count, 0 on
// time-out, -1 on failure); after a time-out or failure all sets are empty.
int WaitForAnyHandle(XHandleSets& sets, int ms);
int WaitForAnyHandleForever(XHandleSets& sets);
int PollAnyHandle(XHandleSets& sets);

// An event is set while at least one byte sits unread in its pipe.  Copies
// share the state (they hold duplicated descriptors).  A named event is a
// FIFO "event-<name>" in the temporary-folder location, shared by every
// process that opens the name.  All descriptors are close-on-exec.
class XEvent {
public:
    int fd[2];          // read end, write end; -1 when closed
    bool ExistsBefore;  // the named FIFO existed before Create

    explicit XEvent(const wchar_t* name = nullptr);
    XEvent(const XEvent& other);
    XEvent& operator=(const XEvent& other);
    ~XEvent();

    // Opens a fresh pipe (no name) or the named FIFO, creating it when
    // missing.  Failures leave the descriptors at -1.
    void Create(const wchar_t* name = nullptr);
    // Opens the named FIFO only when this call creates it.
    bool CreateNew(const wchar_t* name);
    // Creates a new named event prefix + 32 random hex digits; returns the
    // name, or an empty text on failure.
    XStr CreateUnique(const wchar_t* prefix);

    // Path of a named event; empty when the name is unusable (it holds a
    // '/') or no private temporary folder is available.
    static XStr PathForName(const wchar_t* name);
    static void DeleteNamed(const wchar_t* name);

    void Close();
    void Attach(int readFd, int writeFd);
    void AttachDup(int readFd, int writeFd);
    void SetFds(int readFd, int writeFd);

    bool IsSet();
    int Set();
    void Reset();
    int Toggle();
    bool Wait(int timeoutMs);

    // 1 when `first` is set, 2 when only `second` is, 0 on time-out, -1 on
    // failure.  Neither event is reset.
    static int WaitForEither(XEvent& first, XEvent& second, int timeoutMs);

private:
    void OpenFifoEnds(const char* path);
};

// Moves a file, retrying while the destination is busy (EEXIST, EACCES)
// until the time-out (errno ETIMEDOUT) or the cancel event (errno ECANCELED).
bool MoveFileWaiting(const wchar_t* from, const wchar_t* to, bool replace, uint32_t timeoutMs,
                     XEvent* cancel);
