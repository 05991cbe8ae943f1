/*
 * Moves bytes through descriptors and builds ownership and signalling on top of them. XPipe
 * transfers through its wrapped ends, while separately kept owned ends decide what gets closed, so
 * the same calls serve borrowed and self-made pipes. clFD and clPipe own what they hold and mark
 * an end that was closed or handed over with -1. clSignal sits on a non-blocking clPipe: a byte
 * waiting in the pipe is the set state, and waiting means polling the read end without taking that
 * byte.
 */
#include "base/process/XPipe.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"

namespace {

void CloseFd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// Hands out a duplicate of an owned end, then closes and forgets that end
// (owned and wrapped); -1, with nothing changed, when there is none or the
// duplicate cannot be made.
int DetachEnd(int64_t& own, int& wrap) {
    if (own == -1)
        return -1;
    // dup leaves close-on-exec off on the copy, whatever the owned end had, so a child started
    // later inherits it.
    const int copy = dup(static_cast<int>(own));
    if (copy < 0)
        return -1;
    CloseFd(static_cast<int>(own));
    own = -1;
    wrap = -1;
    return copy;
}

}  // namespace

bool CreatePipePair(int fds[2], bool inheritable) {
    // Made close-on-exec at once, so that no child started meanwhile by
    // another thread inherits an end by accident.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    if (inheritable) {
        SetInheritable(fds[0], true);
        SetInheritable(fds[1], true);
    }
    return true;
}

// ---- XPipe ----

XPipe::XPipe(int readFd, int writeFd) {
    AttachEnds(readFd, writeFd);
}

XPipe::~XPipe() {
    Close();
}

bool XPipe::AttachEnds(int readFd, int writeFd) {
    Close();
    // 0 and negative values both mean no end here, so descriptor 0 can only be wrapped through
    // AttachStdin. The owned fields stay -1, which leaves closing to the caller.
    mReadWrap = readFd > 0 ? readFd : -1;
    mWriteWrap = writeFd > 0 ? writeFd : -1;
    return true;
}

bool XPipe::Create(bool inheritable) {
    Close();
    int fds[2];
    if (!CreatePipePair(fds, inheritable))
        return false;
    // Both pairs hold the same numbers: transfers use the wrapped ones and Close acts on the owned
    // ones, so each descriptor is closed once.
    mReadOwn = fds[0];
    mWriteOwn = fds[1];
    mReadWrap = fds[0];
    mWriteWrap = fds[1];
    return true;
}

void XPipe::Close() {
    mReadWrap = -1;
    mWriteWrap = -1;
    if (mReadOwn != -1) {
        CloseFd(static_cast<int>(mReadOwn));
        mReadOwn = -1;
    }
    if (mWriteOwn != -1) {
        CloseFd(static_cast<int>(mWriteOwn));
        mWriteOwn = -1;
    }
}

// Loops because one read may return fewer bytes than asked. If 100 bytes are wanted and the reads
// give 60 and then 0, the result is 60 with error false: the writers have closed. With error true,
// the count still covers the bytes that came before the failure.
uint32_t XPipe::Read(void* buffer, uint32_t n, bool* error) {
    if (error)
        *error = false;
    if (mReadWrap < 0) {
        if (error)
            *error = true;
        return 0;
    }
    uint32_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(mReadWrap, static_cast<char*>(buffer) + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            if (error)
                *error = true;
            break;
        }
        if (r == 0)
            break;
        done += static_cast<uint32_t>(r);
    }
    return done;
}

bool XPipe::Write(const void* buffer, uint32_t n) {
    return mWriteWrap >= 0 && WriteAllToDescriptor(mWriteWrap, static_cast<const char*>(buffer), n);
}

// Gathers the bytes in mBuffer, which the next call overwrites, so the caller must use or copy
// them before then.
XMem& XPipe::ReadAvailable(bool* ended) {
    mBuffer.dataLength = 0;
    if (ended)
        *ended = false;
    if (mBuffer.size < 4096)
        mBuffer.SetSize(4096);
    if (mReadWrap < 0 || !CanReadNow(mReadWrap))
        return mBuffer;
    for (;;) {
        const ssize_t r = ::read(mReadWrap, mBuffer.ptr + mBuffer.dataLength, mBuffer.size - mBuffer.dataLength);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 1) {
            // End of the pipe, or a failure (a non-blocking end with nothing
            // left counts as neither).
            if (!(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) && ended)
                *ended = true;
            return mBuffer;
        }
        mBuffer.dataLength += static_cast<uint64_t>(r);
        // Doubling a full buffer, from 4096 to 8192 and so on, keeps the next read from asking for
        // 0 bytes, whose result of 0 would be taken for the end of the pipe.
        if (mBuffer.dataLength >= mBuffer.size && !mBuffer.SetSize(mBuffer.size * 2, true))
            return mBuffer;
        // Polling before each further read keeps a blocking end from hanging once the waiting
        // bytes are used up.
        if (!CanReadNow(mReadWrap))
            return mBuffer;
    }
}

bool XPipe::ReadAvailableLines(XStrList& lines) {
    XMem& data = ReadAvailable(nullptr);
    if (data.dataLength == 0)
        return false;
    const XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data.ptr), data.dataLength);
    lines.Split(text.p, L"\r\n");
    return true;
}

int XPipe::DetachRead() {
    return DetachEnd(mReadOwn, mReadWrap);
}

int XPipe::DetachWrite() {
    return DetachEnd(mWriteOwn, mWriteWrap);
}

// The standard descriptors are only wrapped, so Close forgets them and leaves them open.
void XPipe::AttachStdin() {
    Close();
    mReadWrap = 0;
}

void XPipe::AttachStdout() {
    Close();
    mWriteWrap = 1;
}

void XPipe::AttachStderr() {
    Close();
    mWriteWrap = 2;
}

// ---- clFD ----

clFD::~clFD() {
    close();
}

// The copy gets its own close-on-exec flag, set here, but shares status flags such as O_NONBLOCK
// with fd.
std::unique_ptr<clFD> clFD::WithDupOf(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    return std::make_unique<clFD>(copy);
}

int clFD::flags() const { return fcntl(mFD, F_GETFD); }
void clFD::setFlags(int flags) { fcntl(mFD, F_SETFD, flags); }
int clFD::statusFlags() const { return fcntl(mFD, F_GETFL); }
void clFD::setStatusFlags(int flags) { fcntl(mFD, F_SETFL, flags); }

bool clFD::closeOnExec() const {
    const int f = flags();
    // fcntl reports failure as -1, which has every bit set; without the sign test a closed
    // descriptor would look close-on-exec.
    return f >= 0 && (f & FD_CLOEXEC);
}

void clFD::setCloseOnExec(bool on) {
    const int f = flags();
    if (f >= 0)
        setFlags(on ? (f | FD_CLOEXEC) : (f & ~FD_CLOEXEC));
}

bool clFD::nonBlocking() const {
    const int f = statusFlags();
    return f >= 0 && (f & O_NONBLOCK);
}

// O_NONBLOCK belongs to the open file description, so the change also reaches every duplicate of
// this descriptor.
void clFD::setNonBlocking(bool on) {
    const int f = statusFlags();
    if (f >= 0)
        setStatusFlags(on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK));
}

int clFD::detach() {
    const int fd = mFD;
    mFD = -1;
    return fd;
}

void clFD::close() {
    if (mFD >= 0) {
        ::close(mFD);
        mFD = -1;
    }
}

std::unique_ptr<clFD> clFD::duplicate() const {
    return mFD >= 0 ? WithDupOf(mFD) : nullptr;
}

// ---- clPipe ----

XPipeCreationError::XPipeCreationError(int err)
    : std::runtime_error("Errno: " + std::to_string(err)), mErr(err) {}

clPipe::clPipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) {
        const int err = errno;
        fd[0] = fd[1] = -1;
        throw XPipeCreationError(err);
    }
}

clPipe::~clPipe() {
    close();
}

std::unique_ptr<clPipe> clPipe::newPipe() {
    return std::make_unique<clPipe>();
}

std::unique_ptr<clPipe> clPipe::newPipeNonBlocking() {
    auto p = newPipe();
    SetNonBlocking(p->fd[0]);
    SetNonBlocking(p->fd[1]);
    return p;
}

bool clPipe::canReadNow() const { return fd[0] >= 0 && CanReadNow(fd[0]); }
bool clPipe::canWriteNow() const { return fd[1] >= 0 && CanWriteNow(fd[1]); }

void clPipe::closeRead() {
    CloseFd(fd[0]);
    fd[0] = -1;
}

// Once every write end is closed, a reader gets the remaining bytes and then the end of the pipe.
void clPipe::closeWrite() {
    CloseFd(fd[1]);
    fd[1] = -1;
}

void clPipe::close() {
    closeRead();
    closeWrite();
}

int clPipe::detachReadFD() {
    const int r = fd[0];
    fd[0] = -1;
    return r;
}

int clPipe::detachWriteFD() {
    const int w = fd[1];
    fd[1] = -1;
    return w;
}

// Ownership moves without a duplicate, so the number stays the same and the pipe's destructor
// skips that end. Null when the end was already closed or detached.
std::unique_ptr<clFD> clPipe::detachRead() {
    const int r = detachReadFD();
    return r < 0 ? nullptr : std::make_unique<clFD>(r);
}

std::unique_ptr<clFD> clPipe::detachWrite() {
    const int w = detachWriteFD();
    return w < 0 ? nullptr : std::make_unique<clFD>(w);
}

// ---- clSignal ----

clSignal::clSignal() {
    // A failed pipe leaves the signal closed instead of throwing: state and wait then return
    // false, and setState does nothing.
    try {
        mPipe = clPipe::newPipeNonBlocking();
    } catch (const XPipeCreationError&) {
        mPipe.reset();
    }
}

int clSignal::waitHandle() const {
    return mPipe ? mPipe->fdRead() : -1;
}

bool clSignal::state() const {
    return mPipe && mPipe->canReadNow();
}

void clSignal::setState(bool set) {
    if (!mPipe)
        return;
    if (set)
        SetSignalPipe(mPipe->fdRead(), mPipe->fdWrite());
    else
        ClearSignalPipe(mPipe->fdRead());
}

bool clSignal::wait(uint32_t ms) {
    if (!mPipe)
        return false;
    // Fits the unsigned time-out into poll's int: 5000 stays 5000, 3000000000 is cut to
    // 2147483647, and 0xFFFFFFFF becomes -1, no limit.
    const int limit = ms == UINT32_MAX ? -1 : ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    return WaitReadable(mPipe->fdRead(), limit) > 0;
}

bool clSignal::wait() {
    return wait(UINT32_MAX);
}

int clSignal::waitFor(const std::vector<clSignal*>& signals) {
    XHandleSets sets;
    for (clSignal* s : signals)
        if (s && s->waitHandle() >= 0)
            sets.read.insert(s->waitHandle());
    if (sets.read.empty())
        return -1;  // nothing that could ever become set
    if (WaitForAnyHandleForever(sets) < 1)
        return -1;
    // The sets now hold only ready descriptors. Null and closed entries were left out of the wait
    // but still count in the index: for {A, null, B} with only B set, the result is 2.
    for (size_t i = 0; i < signals.size(); ++i)
        if (signals[i] && sets.read.count(signals[i]->waitHandle()))
            return static_cast<int>(i);
    return -1;
}

void clSignal::close() {
    if (mPipe)
        mPipe->close();
    mPipe.reset();
}

void clSignal::makeWaitHandleInheritable() {
    if (mPipe)
        SetInheritable(mPipe->fdRead(), true);
}
