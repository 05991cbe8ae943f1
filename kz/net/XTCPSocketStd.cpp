/*
 * Moves bytes over a non-blocking IPv4 TCP socket, plain or under TLS, and splits URLs into host,
 * port and path. Connect and Attach store the descriptor and hand over to the virtual
 * AfterConnect, where the TLS class runs its handshake. A plain transfer asks the throttle, blocks
 * in Wait under the idle time-out, the deadline and the abort event, and then touches the socket.
 * The TLS session reaches the socket through two callbacks that lead back into the plain Receive
 * and Send, so those limits hold there too unless mNoWait is set. A session has to be dropped
 * before its descriptor is closed, because its closing message still needs it.
 */
#include "kz/net/XTCPSocketStd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"
#include "platform/tls/TlsClient.h"

namespace {

// SetThrottle puts this in place of null, so transfers can call Throttle without testing it.
XNetThrottle g_defaultStdThrottle;

// Passed to Wait by transfers that bring no limit of their own; the wait is endless unless
// EffectiveTimeout finds a smaller one.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// Largest block handed to one transfer call (their counts are int).
constexpr size_t kMaxTransfer = 1u << 30;

} // namespace

// ---- XTCPSocketStd ----

XTCPSocketStd::XTCPSocketStd(uint32_t timeoutMs) : Timeout(timeoutMs), Throttle(&g_defaultStdThrottle) {}

// A virtual Close() called here would no longer reach a derived class, so each layer tears down
// its own state in its own destructor.
XTCPSocketStd::~XTCPSocketStd()
{
    if (Socket != -1)
        ::close(Socket);
}

bool XTCPSocketStd::Connect(const char* host, int port, bool numericHost, XEvent* abort)
{
    Close();
    Host = host;
    Port = port;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    // ConnectTo reads 0 as its default limit: a deadline already passed is
    // a time-out here.
    const uint32_t limit = EffectiveTimeout(Timeout != 0 ? Timeout : XTCPSocket::kDefaultConnectTimeoutMs);
    // With Timeout 0 and a deadline 10 s away, the default of 30000 ms shrinks to 10000 for lookup
    // and connect together.
    if (limit == 0 || !XTCPSocket::ConnectTo(fd, Host.p, port, numericHost, limit, abort)) {
        if (limit == 0)
            errno = ETIMEDOUT;
        // close() may overwrite errno, and the caller needs the reason the connect failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    Socket = fd;
    // AfterConnect has no abort parameter, so the event travels in this member and is cleared
    // right after; a stale pointer could outlive the caller's event.
    ConnectAbort = abort;
    const bool ok = AfterConnect(false);
    ConnectAbort = nullptr;
    if (!ok) {
        const int saved = errno;
        Close();
        errno = saved;
    }
    return ok;
}

// Takes ownership of fd: when AfterConnect refuses it, Close() closes it, so the caller must not
// use it again.
bool XTCPSocketStd::Attach(int fd, const char* host)
{
    Close();
    Host = host;
    Port = 0;
    Socket = fd;
    if (!AfterConnect(true)) {
        Close();
        return false;
    }
    return true;
}

int XTCPSocketStd::ShutdownSend()
{
    return Socket != -1 ? ::shutdown(Socket, SHUT_WR) : -1;
}

int XTCPSocketStd::ShutdownReceive()
{
    return Socket != -1 ? ::shutdown(Socket, SHUT_RD) : -1;
}

int XTCPSocketStd::Close()
{
    int r = 0;
    if (Socket != -1) {
        r = ::close(Socket);
        // Marks the socket as closed, so a second Close() returns 0 and cannot close a descriptor
        // number the system has since given to something else.
        Socket = -1;
    }
    return r;
}

bool XTCPSocketStd::AfterConnect(bool)
{
    SetNonBlocking(Socket);
    int buf = 0;
    socklen_t len = sizeof buf;
    if (::getsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &buf, &len) != 0)
        buf = 0;
    // Blocks follow the kernel's send buffer but never drop below 8192 bytes, which also covers a
    // failed getsockopt.
    SendChunk = buf > 8192 ? uint32_t(buf) : 8192;
    return true;
}

uint32_t XTCPSocketStd::EffectiveTimeout(uint32_t t) const
{
    bool byDeadline;
    return EffectiveTimeout(t, byDeadline);
}

// Takes the smallest of t, Timeout and the time left to Deadline. For t = kNoLimit, Timeout = 5000
// and a deadline 2000 ms away the result is 2000 with byDeadline true. A Timeout of 0x80000000 or
// more is ignored.
uint32_t XTCPSocketStd::EffectiveTimeout(uint32_t t, bool& byDeadline) const
{
    uint32_t limit = (Timeout != 0 && Timeout < t && Timeout < 0x80000000u) ? Timeout : t;
    byDeadline = false;
    if (Deadline != 0) {
        const uint64_t now = GetTickCountMs();
        const uint64_t left = Deadline > now ? Deadline - now : 0;
        // Compared in 64 bits before narrowing, so a far deadline cannot wrap into a short limit.
        // On a tie the deadline does not count as the cause.
        if (left < limit) {
            limit = uint32_t(left);
            byDeadline = true;
        }
    }
    return limit;
}

// Waits until the socket is ready in a direction whose pointer is given; the abort event and
// socket errors are watched in either case. Socket must be open, which the transfer methods check
// first. Handles are polled before the limit is judged, so a limit of 0 is a single look.
bool XTCPSocketStd::Wait(bool* readable, bool* writable, XEvent* abort, uint32_t timeoutMs)
{
    if (readable)
        *readable = false;
    if (writable)
        *writable = false;
    mDeadlineReached = false;
    bool byDeadline = false;
    uint32_t limit = EffectiveTimeout(timeoutMs, byDeadline);
    uint32_t start = GetTickCountMs32();
    const int abortFd = abort ? abort->fd[0] : -1;
    for (;;) {
        XHandleSets sets;
        if (readable)
            sets.read.insert(Socket);
        if (abortFd >= 0)
            sets.read.insert(abortFd);
        if (writable)
            sets.write.insert(Socket);
        sets.error.insert(Socket);
        // The poll takes an int, so a longer limit is served in slices: 3000000000 ms waits
        // 2147483647 first and leaves about 852516353 for the next round.
        const int ms = limit == kNoLimit ? -1 : int(limit < uint32_t(INT_MAX) ? limit : uint32_t(INT_MAX));
        if (WaitForAnyHandle(sets, ms) < 0)
            return false;
        // Tested before readiness, so an abort wins even when data arrived in the same poll.
        if (abortFd >= 0 && sets.read.count(abortFd)) {
            errno = ECONNABORTED;
            return false;
        }
        const bool canRead = readable && sets.read.count(Socket);
        const bool canWrite = writable && sets.write.count(Socket);
        // Bytes the peer sent before an error stay readable: they go first.
        if (sets.error.count(Socket) && !canRead) {
            errno = ECONNRESET;
            return false;
        }
        if (canRead) {
            *readable = true;
            if (canWrite)
                *writable = true;
            return true;
        }
        if (canWrite) {
            *writable = true;
            return true;
        }
        const uint32_t now = GetTickCountMs32();
        if (limit == 0) {
            mDeadlineReached = byDeadline;
            errno = ETIMEDOUT;
            return false;
        }
        if (limit != kNoLimit) {
            // Unsigned subtraction stays right when the 32-bit tick count wraps: from 0xFFFFFFF0
            // to 0x10 gives 32.
            const uint32_t elapsed = now - start;
            if (elapsed >= limit) {
                mDeadlineReached = byDeadline;
                errno = ETIMEDOUT;
                return false;
            }
            // Only the rest of the limit is left for the next round, so wake-ups without a result
            // cannot stretch the wait.
            limit -= elapsed;
        }
        start = now;
    }
}

int XTCPSocketStd::WaitFailure() const
{
    // The overall deadline is a time-out the caller set for the whole
    // exchange and may tell the user about; every other failed wait (the
    // per-transfer limit included) is reported as a broken connection.
    return mDeadlineReached ? ETIMEDOUT : ECONNRESET;
}

bool XTCPSocketStd::IsReadable()
{
    bool r = false;
    return Socket != -1 && Wait(&r, nullptr, nullptr, 0) && r;
}

bool XTCPSocketStd::IsWritable()
{
    bool w = false;
    return Socket != -1 && Wait(nullptr, &w, nullptr, 0) && w;
}

// Returns after the first block that arrives, which may be shorter than len. Timeout restarts with
// each call and each retry and so bounds idle time; Deadline bounds the total.
int XTCPSocketStd::Receive(void* buf, uint32_t len, XEvent* abort)
{
    if (Socket == -1) {
        errno = ENOTCONN;
        return -1;
    }
    if (len > kMaxTransfer)
        len = kMaxTransfer;
    for (;;) {
        if (!Throttle->Gate(0)) {
            errno = ECONNABORTED;
            return -1;
        }
        bool readable = false;
        if (!Wait(&readable, nullptr, abort, kNoLimit)) {
            // Replaces the errno Wait left, so an expired Timeout surfaces as ECONNRESET and only
            // Deadline as ETIMEDOUT.
            errno = (abort && abort->IsSet()) ? ECONNABORTED : WaitFailure();
            return -1;
        }
        const ssize_t n = ::recv(Socket, buf, len, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue; // readiness without data: wait again
        // 0 is the peer's orderly close and -1 keeps recv's errno; neither is reported to the
        // throttle.
        if (n < 1)
            return int(n);
        Throttle->OnReceived(uint32_t(n));
        return int(n);
    }
}

// Sends the whole block or fails; after a failure part of it may already be out, and the count is
// not reported.
bool XTCPSocketStd::Send(const void* buf, uint32_t len)
{
    if (len == 0)
        return true;
    if (Socket == -1) {
        errno = ENOTCONN;
        return false;
    }
    const char* p = static_cast<const char*>(buf);
    uint32_t remaining = len;
    while (remaining > 0) {
        if (!Throttle->Gate(0)) {
            errno = ECONNABORTED;
            return false;
        }
        bool readable = false, writable = false;
        // Reading is watched only under StopOnReply; otherwise incoming data would end the wait
        // before the socket can take more.
        if (!Wait(StopOnReply ? &readable : nullptr, &writable, nullptr, kNoLimit)) {
            errno = WaitFailure();
            return false;
        }
        if (StopOnReply && readable) {
            errno = ECONNABORTED;
            return false;
        }
        if (!writable)
            continue;
        // With SendChunk 8192, a block of 20000 bytes goes out as 8192, 8192 and 3616 if each send
        // takes all it is given, with the throttle asked before each.
        const uint32_t chunk = (SendChunk != 0 && SendChunk < remaining) ? SendChunk : remaining;
        const ssize_t n = ::send(Socket, p, chunk, MSG_NOSIGNAL);
        if (n >= 0) {
            Throttle->OnSent(uint32_t(n));
            p += n;
            remaining -= uint32_t(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

int XTCPSocketStd::SetSendBufferSize(int size)
{
    const int r = ::setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    SendChunk = size > 8192 ? uint32_t(size) : 8192;
    return r;
}

int XTCPSocketStd::SetReceiveBufferSize(int size)
{
    return ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Null restores the shared default. The socket does not own the throttle, so the caller keeps it
// alive while it is set.
XNetThrottle* XTCPSocketStd::SetThrottle(XNetThrottle* throttle)
{
    XNetThrottle* previous = Throttle;
    Throttle = throttle ? throttle : &g_defaultStdThrottle;
    return previous;
}

// ---- XTCPSocket_SSL ----

XTCPSocket_SSL::XTCPSocket_SSL(uint32_t timeoutMs) : XTCPSocketStd(timeoutMs) {}

// Runs while the base part still exists, because the session's callbacks use its Socket. The base
// destructor then finds Socket at -1.
XTCPSocket_SSL::~XTCPSocket_SSL()
{
    XTCPSocket_SSL::Close();
}

void XTCPSocket_SSL::DropSession()
{
    if (!SSLContext)
        return;
    // The close notification goes out only if the socket takes it at once.
    mNoWait = true;
    SSLContext->Close();
    mNoWait = false;
    SSLContext.reset();
}

int XTCPSocket_SSL::Close()
{
    // The session goes first: its close notification needs the open descriptor.
    DropSession();
    return XTCPSocketStd::Close();
}

bool XTCPSocket_SSL::AfterConnect(bool attached)
{
    if (!XTCPSocketStd::AfterConnect(attached))
        return false;
    // A session belongs to one connection, so none may carry over to the new descriptor.
    DropSession();
    mTLSError.Empty();
    if (!UseSSL)
        return true;
    if (attached) {
        // Nothing here has a server certificate to offer.
        mTLSError = L"TLS runs on connected sockets only";
        errno = EPROTONOSUPPORT;
        return false;
    }
    return Handshake(ConnectAbort);
}

// Upgrades the open connection in place. Host is replaced before the handshake because the session
// is created with it as the peer name, and after a tunnel it would still name the proxy. UseSSL
// stays set for later connects.
bool XTCPSocket_SSL::StartTLS(const char* host, XEvent* abort)
{
    if (Socket == -1) {
        errno = ENOTCONN;
        return false;
    }
    Host = host;
    UseSSL = 1;
    DropSession();
    mTLSError.Empty();
    return Handshake(abort);
}

bool XTCPSocket_SSL::Handshake(XEvent* abort)
{
    std::string error;
    auto context = czplatform::tls::ClientContext::Shared(CAFile.UTF8(), &error);
    if (!context) {
        mTLSError = XStr(error);
        errno = EPROTO;
        return false;
    }
    czplatform::tls::Transport t;
    // The calls are qualified on purpose: the virtual Receive and Send would re-enter the session.
    // Both callbacks hold this, which stays valid because the class cannot be copied or moved and
    // drops the session before it goes.
    t.read = [this](void* buf, size_t n) -> long {
        if (mNoWait)
            return long(::recv(Socket, buf, n, MSG_DONTWAIT));
        return XTCPSocketStd::Receive(buf, uint32_t(n < kMaxTransfer ? n : kMaxTransfer), mIoAbort);
    };
    t.write = [this](const void* buf, size_t n) -> long {
        if (mNoWait)
            return long(::send(Socket, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL));
        const uint32_t len = uint32_t(n < kMaxTransfer ? n : kMaxTransfer);
        return XTCPSocketStd::Send(buf, len) ? long(len) : -1;
    };
    SSLContext = std::make_unique<czplatform::tls::Session>(std::move(context), std::move(t),
                                                            std::string(Host.UTF8()));
    // The read callback looks up mIoAbort at call time, so the event is set just around the
    // operation it belongs to.
    mIoAbort = abort;
    const bool ok = SSLContext->Handshake();
    mIoAbort = nullptr;
    if (!ok)
        SetErrnoFromSession();
    return ok;
}

// Needs a live SSLContext, so it has to run before DropSession. A system error from the transport
// passes through, which lets a reached deadline still show as ETIMEDOUT.
void XTCPSocket_SSL::SetErrnoFromSession()
{
    using czplatform::tls::ErrorKind;
    const auto& e = SSLContext->LastError();
    mTLSError = XStr(e.text);
    switch (e.kind) {
    case ErrorKind::Aborted:
        errno = ECONNABORTED;
        break;
    case ErrorKind::Transport:
        errno = e.sysError ? e.sysError : ECONNRESET;
        break;
    case ErrorKind::Verification:
    case ErrorKind::Protocol:
        errno = EPROTO;
        break;
    case ErrorKind::Usage:
        errno = ENOTCONN;
        break;
    default:
        errno = ECONNRESET;
        break;
    }
}

int XTCPSocket_SSL::Receive(void* buf, uint32_t len, XEvent* abort)
{
    if (!SSLContext)
        return XTCPSocketStd::Receive(buf, len, abort);
    // Asked here as well as in the transport, since a read served from bytes the session already
    // holds never gets to the plain Receive. OnReceived is called only there and so counts
    // encrypted bytes.
    if (!XTCPSocketStd::Throttle->Gate(0)) {
        errno = ECONNABORTED;
        return -1;
    }
    if (len > kMaxTransfer)
        len = uint32_t(kMaxTransfer);
    mIoAbort = abort;
    const long n = SSLContext->Read(buf, len);
    mIoAbort = nullptr;
    if (n >= 0)
        return int(n);
    SetErrnoFromSession();
    return -1;
}

bool XTCPSocket_SSL::Send(const void* buf, uint32_t len)
{
    if (!SSLContext)
        return XTCPSocketStd::Send(buf, len);
    if (len == 0)
        return true;
    // Each further round follows a probe that found no answer from the peer, only traffic of the
    // TLS layer itself.
    for (;;) {
        if (SSLContext->Write(buf, len))
            return true;
        SetErrnoFromSession();
        // The socket turned readable while StopOnReply was set: go on
        // sending (the same block, as TLS wants it) unless that was data.
        if (!StopOnReply || errno != ECONNABORTED || !XTCPSocketStd::IsReadable())
            return false;
        if (PeerHasAnswered()) {
            errno = ECONNABORTED;
            return false;
        }
    }
}

bool XTCPSocket_SSL::PeerHasAnswered()
{
    char probe;
    // Without this the probe would wait for data that may never come; the raw recv returns EAGAIN
    // instead.
    mNoWait = true;
    const long n = SSLContext->Peek(&probe, 1);
    mNoWait = false;
    if (n >= 0)
        return true; // data, or the peer's close notification
    const auto& e = SSLContext->LastError();
    const bool nothingYet = e.kind == czplatform::tls::ErrorKind::Transport &&
                            (e.sysError == EAGAIN || e.sysError == EWOULDBLOCK);
    return !nothingYet; // whatever went wrong shows in the read that follows
}

bool XTCPSocket_SSL::IsReadable()
{
    // Decrypted bytes may wait in the session while the socket is empty, and polling the
    // descriptor alone would miss them.
    return (SSLContext && SSLContext->Buffered() > 0) || XTCPSocketStd::IsReadable();
}

XStr XTCPSocket_SSL::TLSError() const
{
    return mTLSError;
}

// ---- URL split ----

void SplitHostPortPath(const wchar_t* url, XStr& host, uint32_t& port, XStr& path)
{
    const XStr u(url ? url : L"");
    const int slashes = u.Find(L"//");
    XStr rest = slashes ? u.Mid(slashes + 2) : u;
    const int slash = rest.FindChar(L'/');
    if (slash) {
        // The path keeps its leading slash, and it is cut off before the colon search so that a
        // colon in the path is not taken for a port.
        path = rest.Mid(slash);
        rest = rest.Left(slash - 1);
    } else {
        path.Empty();
    }
    port = 80;
    const int colon = rest.FindChar(L':');
    if (colon) {
        // For "host:8080" the colon is at 5, giving port 8080 and host "host"; a value of 0 keeps
        // port 80.
        const uint64_t p = rest.Mid(colon + 1).ToUInt64();
        if (p != 0)
            port = uint32_t(p);
        rest = rest.Left(colon - 1);
    }
    host = rest;
}
