// Descriptor wrappers: XPipe reads a child's (or its own) output in
// non-blocking bursts and splits it into lines; clFD owns one descriptor,
// clPipe owns a pipe, and clSignal is a settable signal on a non-blocking
// pipe that can be waited for together with other signals.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XMem.h"

// pipe(); on success both ends get the inheritable flag asked for.
bool CreatePipePair(int fds[2], bool inheritable);

class XPipe {
public:
    // Wraps the given ends (0 = none) without owning them.
    explicit XPipe(int readFd = 0, int writeFd = 0);
    ~XPipe();
    XPipe(const XPipe&) = delete;
    XPipe& operator=(const XPipe&) = delete;

    bool AttachEnds(int readFd, int writeFd);
    // A new pipe of our own (closed by Close).
    bool Create(bool inheritable);
    void Close();

    // Blocking transfers on the read / write end.
    uint32_t Read(void* buffer, uint32_t n, bool* error = nullptr);
    bool Write(const void* buffer, uint32_t n);

    // Everything readable now, without blocking; ended is set when the
    // writer has gone (or the read failed). The buffer's dataLength is the
    // number of bytes read.
    XMem& ReadAvailable(bool* ended = nullptr);
    // ReadAvailable decoded as UTF-8 and split at CR LF into lines (a text
    // ending in CR LF gives a last empty item); false when nothing was read.
    bool ReadAvailableLines(XStrList& lines);

    // Hands an owned end to the caller (as a duplicate) and forgets it; -1
    // when there is none.
    int DetachRead();
    int DetachWrite();

    void AttachStdin();
    void AttachStdout();
    void AttachStderr();

    int ReadFd() const { return mReadWrap; }
    int WriteFd() const { return mWriteWrap; }

private:
    int mReadWrap = -1;    // wrapped read end, not owned
    int mWriteWrap = -1;   // wrapped write end, not owned
    int64_t mReadOwn = -1;
    int64_t mWriteOwn = -1;
    XMem mBuffer;
};

// One owned descriptor.
class clFD {
public:
    clFD() = default;
    explicit clFD(int fd) : mFD(fd) {}  // takes ownership
    ~clFD();
    clFD(const clFD&) = delete;
    clFD& operator=(const clFD&) = delete;

    // Owns a dup of fd; null when dup fails.
    static std::unique_ptr<clFD> WithDupOf(int fd);

    int flags() const;
    void setFlags(int flags);
    int statusFlags() const;
    void setStatusFlags(int flags);
    bool closeOnExec() const;
    void setCloseOnExec(bool on);
    bool nonBlocking() const;
    void setNonBlocking(bool on);

    int detach();
    void close();
    std::unique_ptr<clFD> duplicate() const;
    int fd() const { return mFD; }

private:
    int mFD = -1;
};

// Raised when a pipe cannot be made; what() is "Errno: <n>".
class XPipeCreationError : public std::runtime_error {
public:
    explicit XPipeCreationError(int err);
    static constexpr const char* kName = "Pipe creation fail";
    int error() const { return mErr; }

private:
    int mErr;
};

// An owned pipe, both ends close-on-exec.
class clPipe {
public:
    clPipe();  // throws XPipeCreationError
    ~clPipe();
    clPipe(const clPipe&) = delete;
    clPipe& operator=(const clPipe&) = delete;

    static std::unique_ptr<clPipe> newPipe();
    static std::unique_ptr<clPipe> newPipeNonBlocking();

    int fdRead() const { return fd[0]; }
    int fdWrite() const { return fd[1]; }
    bool canReadNow() const;
    bool canWriteNow() const;
    void closeRead();
    void closeWrite();
    void close();
    int detachReadFD();
    int detachWriteFD();
    std::unique_ptr<clFD> detachRead();
    std::unique_ptr<clFD> detachWrite();

private:
    int fd[2] = {-1, -1};
};

// Set while a byte is pending in its pipe.
class clSignal {
public:
    clSignal();  // closed (isOpen false) when no pipe could be made
    clSignal(const clSignal&) = delete;
    clSignal& operator=(const clSignal&) = delete;

    int waitHandle() const;
    bool isOpen() const { return mPipe != nullptr; }
    bool state() const;
    void setState(bool set);
    // ms = 0xFFFFFFFF waits without limit.
    bool wait(uint32_t ms);
    bool wait();
    // Index of the first signal (in order) that is set, after waiting until
    // one is; -1 on failure. The signals stay set.
    static int waitFor(const std::vector<clSignal*>& signals);
    void close();
    void makeWaitHandleInheritable();

private:
    std::unique_ptr<clPipe> mPipe;
};
