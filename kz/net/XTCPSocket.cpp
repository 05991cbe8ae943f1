/*
 * Implements a blocking-style TCP client with a small HTTP layer on top of it. Connect opens a
 * descriptor and Attach adopts one; after that Socket is non-zero and owned by the object until
 * Close. Post and Get build a request through SendRequest, push it out through SendRaw and Send,
 * then let ReadResponse collect the reply in Received. GetBody, FindHeader and GetHeaderText only
 * look into that buffer, so they need a finished read and show the latest reply. Waiting is done
 * in 50 ms polls so that the throttle, Deadline, the time-outs and, where one is passed, the abort
 * event are looked at between them.
 */
#include "kz/net/XTCPSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/files/XPath.h"
#include "base/text/Base64.h"
#include "base/process/XEvent.h"
#include "base/system/XSystem.h"
#include "kz/core/KZExceptions.h"
#include "kz/core/KZUnicode.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/streams/KZStreams.h"
#include "kz/net/KZAddress.h"

namespace {

// Shared by every socket that has no throttle of its own, so Throttle can be called without a null
// test.
XNetThrottle g_defaultThrottle;

// Single-descriptor poll: 1 ready, 0 time-out, -1 failure or error condition.
int pollOne(int fd, short events, int ms)
{
    // POLLHUP counts as ready because the caller's next call, recv or getsockopt, then reports the
    // real outcome: buffered data, end of stream or the pending error. Other conditions without
    // the requested event, such as a lone POLLERR, give -1.
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    if (p.revents & (events | POLLHUP))
        return 1;
    return -1;
}

// Replaces the file with the block, or appends to it; failures are ignored.
void traceWrite(const XStr& path, const void* data, uint64_t len, bool append)
{
    if (path.IsEmpty())
        return;
    // Mode 0600 keeps a newly created trace readable by its owner only; a traced request can hold
    // the Proxy-Authorization line.
    const int fd = ::open(PathUtf8(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                          0600);
    if (fd < 0)
        return;
    WriteAllToDescriptor(fd, static_cast<const char*>(data), size_t(len));
    ::close(fd);
}

// SendRequest appends these strings through their bare pointer, so an embedded NUL would cut the
// text there, and a CR or LF would start an extra header line.
bool hasLineBreakOrNul(const XStr& s)
{
    for (int i = 0; i < s.Length(); ++i)
        if (s.p[i] == L'\r' || s.p[i] == L'\n' || s.p[i] == 0)
            return true;
    return false;
}

// A null pointer counts as having no line break, which lets SendRequest pass its optional
// arguments straight in.
bool hasLineBreak(const char* s)
{
    return s && (std::strchr(s, '\r') || std::strchr(s, '\n'));
}

// Returns a pointer to the first CR of the blank line, so the head runs from data up to the result
// and the body starts 4 bytes after it. The data needs no terminating NUL. For "A: 1\r\n\r\nxy"
// the result is offset 4 and the body is at offset 8.
const char* findCrLfCrLf(const char* data, uint64_t len)
{
    if (len < 4)
        return nullptr;
    for (uint64_t i = 0; i + 4 <= len; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return data + i;
    return nullptr;
}

// Folds ASCII letters only and ignores the locale, so header names compare the same way
// everywhere; bytes outside a to z pass through unchanged.
inline char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

// Whether a line of the head from data to end starts with the name (ASCII
// case ignored).
bool headHasField(const char* data, const char* end, const char* name)
{
    // The name must be given in upper case, because only the bytes of the head are folded. Callers
    // include the colon, so that a longer field name with the same beginning does not match.
    const size_t n = std::strlen(name);
    for (const char* p = data; p < end;) {
        size_t i = 0;
        while (i < n && p + i < end && upperAscii(p[i]) == name[i])
            ++i;
        if (i == n)
            return true;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl)
            break;
        // Each further comparison starts right after a line feed, so the name is not found in the
        // middle of a value.
        p = nl + 1;
    }
    return false;
}

// The framing of a reply head (status line first, up to its empty line), as
// the HTTP clients decide it.
KZ::responseFraming headFraming(const char* data, const char* end)
{
    // The status code is the number after the first space, 200 for "HTTP/1.1 200 OK", or 0 when
    // there is no space. The loop starts at the first line feed, which skips the status line, and
    // hands over each non-empty line without its CR LF.
    KZ::responseFramingReader reader;
    const char* line = static_cast<const char*>(std::memchr(data, '\n', size_t(end - data)));
    const char* status = static_cast<const char*>(std::memchr(data, ' ', size_t(end - data)));
    const unsigned code = status && status < end ? unsigned(std::strtoul(status + 1, nullptr, 10)) : 0;
    while (line && line < end) {
        const char* from = line + 1;
        const char* nl = static_cast<const char*>(std::memchr(from, '\n', size_t(end - from)));
        // The last header line has no line feed before end, since end points at the CR that closes
        // it; it is taken up to end, and the null nl then stops the loop.
        const char* to = nl ? nl : end;
        size_t n = size_t(to - from);
        if (n && from[n - 1] == '\r')
            --n;
        if (n)
            reader.line(std::string_view(from, n));
        line = nl;
    }
    return reader.decide(code, false);
}

} // namespace

// ---- XNetThrottle ----

void XNetThrottle::OnSent(uint32_t) {}
// The default hooks count nothing. Send and Receive report each successful transfer here with the
// number of bytes moved.
void XNetThrottle::OnReceived(uint32_t) {}
// Send and Receive call this with 0 before every poll, so the default adds no delay there. A false
// result ends the transfer: Send returns false and Receive fails with ECONNABORTED.
bool XNetThrottle::Gate(uint32_t delayMs)
{
    if (delayMs != 0)
        SleepMs(delayMs);
    return true;
}

// ---- XTCPSocket ----

XTCPSocket::XTCPSocket() : Throttle(&g_defaultThrottle) {}

// The descriptor belongs to the object whether it came from Connect or from Attach, so a caller
// must not close it separately.
XTCPSocket::~XTCPSocket()
{
    Close();
}

// Socket is set to 0, the mark for "no descriptor", whatever close returns. A second call
// therefore does nothing and returns 0, and a descriptor number reused elsewhere is not closed by
// accident.
int XTCPSocket::Close()
{
    int r = 0;
    if (Socket != 0) {
        r = ::close(Socket);
        Socket = 0;
    }
    return r;
}

// Ends only the sending direction: the peer sees end of stream while its reply can still be read.
// Without a socket it returns 0, the same as success.
int XTCPSocket::ShutdownSend()
{
    return Socket != 0 ? ::shutdown(Socket, SHUT_WR) : 0;
}

int XTCPSocket::ShutdownReceive()
{
    return Socket != 0 ? ::shutdown(Socket, SHUT_RD) : 0;
}

// The time-out is stored even without a socket, but Connect and Attach overwrite it with their
// own. In Receive a value of 0 means no idle limit.
void XTCPSocket::SetBlocking(uint32_t timeoutMs)
{
    if (Socket != 0) {
        const int fl = ::fcntl(Socket, F_GETFL);
        if (fl != -1 && (fl & O_NONBLOCK))
            ::fcntl(Socket, F_SETFL, fl & ~O_NONBLOCK);
    }
    Timeout = timeoutMs;
}

// Setting Timeout to 0 also removes the idle limit in Receive, which keeps polling until data, an
// error, the deadline or an abort ends it.
void XTCPSocket::SetNonBlocking()
{
    if (Socket != 0) {
        const int fl = ::fcntl(Socket, F_GETFL);
        if (fl != -1 && !(fl & O_NONBLOCK))
            ::fcntl(Socket, F_SETFL, fl | O_NONBLOCK);
    }
    Timeout = 0;
}

// SendChunk follows the requested size, not what the kernel granted, and does not drop below 8192.
// A size of 4096 gives chunks of 8192, a size of 65536 gives chunks of 65536. The result is that
// of setsockopt.
int XTCPSocket::SetSendBufferSize(int size)
{
    const int r = ::setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    SendChunk = size > 8192 ? size : 8192;
    return r;
}

int XTCPSocket::SetReceiveBufferSize(int size)
{
    return ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Passing null goes back to the shared default. The object is stored by pointer and not deleted
// here, so it must outlive its use by this socket; the previous one is returned so that the caller
// can put it back.
XNetThrottle* XTCPSocket::SetThrottle(XNetThrottle* throttle)
{
    XNetThrottle* previous = Throttle;
    Throttle = throttle ? throttle : &g_defaultThrottle;
    return previous;
}

// Runs after Connect and Attach have set Socket. A descriptor with a time-out is made blocking,
// which matters mainly for Attach, since ConnectTo puts the original flags back itself.
bool XTCPSocket::AfterConnect(bool)
{
    if (Timeout != 0) {
        const int fl = ::fcntl(Socket, F_GETFL);
        if (fl != -1 && (fl & O_NONBLOCK))
            ::fcntl(Socket, F_SETFL, fl & ~O_NONBLOCK);
    }
    int buf = 0;
    socklen_t len = sizeof buf;
    if (::getsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &buf, &len) != 0)
        buf = 0;
    // Falls back to 8192 when the kernel's buffer size is smaller or could not be read.
    SendChunk = buf > 8192 ? buf : 8192;
    return true;
}

// Leaves fd open on failure; closing it is up to the caller. It resolves the host if needed,
// connects without blocking and then restores the descriptor's flags. A timeoutMs of 0 means the
// default limit, not "no time left".
bool XTCPSocket::ConnectTo(int fd, const wchar_t* host, int port, bool numericHost,
                           uint32_t timeoutMs, XEvent* abort)
{
    const XStr h(host);
    // The name lookup and the connect share the time-out: a name service
    // that does not answer costs no more than a silent address.
    if (timeoutMs == 0)
        timeoutMs = kDefaultConnectTimeoutMs;
    const uint32_t start = GetTickCountMs32();
    // Four dot-separated pieces of digits only count as a numeric address.
    bool numeric = numericHost;
    if (!numeric) {
        numeric = true;
        int start = 0;
        for (int piece = 0; piece < 4; ++piece) {
            int end = start;
            while (end < h.Length() && h.p[end] != L'.')
                ++end;
            if (end == start)
                numeric = false;
            for (int i = start; i < end; ++i)
                if (h.p[i] < L'0' || h.p[i] > L'9')
                    numeric = false;
            start = end < h.Length() ? end + 1 : end;
        }
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (numeric) {
        const in_addr_t a = ::inet_addr(h.Ansi());
        if (a == INADDR_NONE)
            return false;
        addr.sin_addr.s_addr = a;
    } else {
        if (h.IsEmpty())
            return false;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        bool timedOut = false, stopped = false;
        const int rc = KZ::resolveWithin(h.UTF8(), nullptr, hints, &res, timeoutMs / 1000.0,
                                         [abort] { return abort && abort->IsSet(); }, timedOut, stopped);
        // The reason is put into errno, so callers can tell an abort (ECONNABORTED) from a lookup
        // that ran out of time (ETIMEDOUT) and from a name with no result (EHOSTUNREACH).
        if (timedOut || stopped) {
            errno = stopped ? ECONNABORTED : ETIMEDOUT;
            return false;
        }
        if (rc != 0 || !res) {
            if (rc == 0)
                ::freeaddrinfo(res);
            errno = EHOSTUNREACH;
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }

    // Non-blocking connect so that a silent address costs at most the
    // time-out, and the abort event is honoured while waiting.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == -1)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        for (;;) {
            if (abort && abort->IsSet()) {
                errno = ECONNABORTED;
                break;
            }
            // Slices of 50 ms bound how long a set abort event or an expired time-out can go
            // unnoticed.
            const int w = pollOne(fd, POLLOUT, 50);
            if (w != 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // Readiness alone does not mean connected, because a refused connection also wakes
                // the poll. SO_ERROR holds the verdict, and only 0 together with a ready poll
                // counts as success.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                if (err == 0 && w > 0)
                    ok = true;
                else
                    errno = err ? err : ECONNREFUSED;
                break;
            }
            // Unsigned subtraction stays right when the 32-bit tick count wraps: from 0xFFFFFFF0
            // to 0x10 gives 0x20, which is 32 ms. The time spent on the name lookup is included,
            // because start was taken before it.
            if (uint32_t(GetTickCountMs32() - start) > timeoutMs) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    // Restoring the flags may change errno, and callers read it to learn why the connect failed.
    const int saved = errno;
    ::fcntl(fd, F_SETFL, fl);
    errno = saved;
    return ok;
}

// Any earlier connection is closed first. Host and Port keep naming the final server even when the
// socket goes to the proxy, because SendRequest builds the request line and the Host header from
// them. On failure Socket is 0.
bool XTCPSocket::Connect(const char* host, int port, const char* userAgent, bool useProxy,
                         const char* proxyHost, int proxyPort, const char* proxyUser,
                         const char* proxyPassword, uint32_t timeoutMs, bool numericHost,
                         XEvent* abort)
{
    Timeout = timeoutMs;
    NumericHost = numericHost ? 1 : 0;
    Close();
    UserAgent = userAgent;
    Host = host;
    Port = port;
    UseProxy = useProxy ? 1 : 0;
    ProxyUser = proxyUser;
    ProxyPassword = proxyPassword;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Socket = 0;
        return false;
    }
    XStr target;
    int targetPort;
    if (useProxy) {
        target = proxyHost;
        targetPort = proxyPort;
    } else {
        target = host;
        targetPort = port;
    }
    // The tighter of the connect time-out and the remaining Deadline wins: with 30000 ms allowed
    // and 12000 ms left, the limit is 12000.
    uint32_t limit = timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs;
    if (Deadline != 0) {
        const uint64_t now = GetTickCountMs();
        const uint64_t left = Deadline > now ? Deadline - now : 0;
        if (left < limit)
            limit = uint32_t(left);
    }
    // A spent deadline must be caught here, since ConnectTo would read a limit of 0 as a request
    // for the default time-out.
    if (limit == 0)
        errno = ETIMEDOUT;
    if (limit == 0 || !ConnectTo(fd, target.p, targetPort, NumericHost != 0, limit, abort)) {
        // close may overwrite errno, so the cause set by ConnectTo is carried across it.
        const int saved = errno;
        ::close(fd);
        Socket = 0;
        errno = saved;
        return false;
    }
    Socket = fd;
    return AfterConnect(false);
}

// A null record means a direct connection. A record with Enabled at 0 also connects directly,
// although its texts are still passed on and stored.
bool XTCPSocket::Connect(const char* host, int port, const char* userAgent,
                         const ProxySettings* proxy, uint32_t timeoutMs, bool numericHost,
                         XEvent* abort)
{
    if (!proxy)
        return Connect(host, port, userAgent, false, nullptr, 0, nullptr, nullptr, timeoutMs,
                       numericHost, abort);
    // The record's texts are handed on in their UTF-8 form; separate copies
    // keep each pointer valid while the others are converted.
    const std::string ph = proxy->Host.UTF8();
    const std::string pu = proxy->User.UTF8();
    const std::string pp = proxy->Password.UTF8();
    return Connect(host, port, userAgent, proxy->Enabled != 0, ph.c_str(), proxy->Port, pu.c_str(),
                   pp.c_str(), timeoutMs, numericHost, abort);
}

// Takes over fd, which from now on is closed by this object, also when AfterConnect fails. The
// previous descriptor is closed first, so fd must not be the one already held here.
bool XTCPSocket::Attach(int fd, const char* userAgent, const char* host, uint32_t timeoutMs)
{
    Timeout = timeoutMs;
    Close();
    UserAgent = userAgent;
    Host = host;
    Port = 0;
    UseProxy = 0;
    Socket = fd;
    if (!AfterConnect(true)) {
        Close();
        return false;
    }
    return true;
}

// With an empty host SendRequest writes no Host line.
bool XTCPSocket::Attach(int fd, const char* userAgent, uint32_t timeoutMs)
{
    return Attach(fd, userAgent, "", timeoutMs);
}

// Returns true only when all bytes were handed to the kernel. On false a part may already have
// gone out, so the same block can't simply be sent again on this connection. A length of 0
// succeeds even without a socket.
bool XTCPSocket::Send(const void* buf, uint32_t len)
{
    if (Socket == 0 && len > 0)
        return false;
    const char* p = static_cast<const char*>(buf);
    uint32_t remaining = len;
    while (remaining > 0) {
        if (!Throttle->Gate(0))
            return false;
        if (pastDeadline()) {
            errno = ETIMEDOUT;
            return false;
        }
        const int w = pollOne(Socket, POLLOUT, 50);
        if (w < 0)
            return false;
        if (w == 0) {
            // SendTimeout limits the time without progress, not the whole transfer, because every
            // successful send renews LastActivity.
            if (uint32_t(GetTickCountMs32() - LastActivity) > uint32_t(SendTimeout))
                return false;
            continue;
        }
        const uint32_t chunk = remaining < uint32_t(SendChunk > 0 ? SendChunk : 8192)
                                   ? remaining
                                   : uint32_t(SendChunk > 0 ? SendChunk : 8192);
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error;
        // without it SIGPIPE could end the process.
        const ssize_t n = ::send(Socket, p, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            Throttle->OnSent(uint32_t(n));
            LastActivity = GetTickCountMs32();
            p += n;
            remaining -= uint32_t(n);
        } else {
            // These three errors are temporary: the loop polls again until SendTimeout has passed
            // without progress.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (uint32_t(GetTickCountMs32() - LastActivity) > uint32_t(SendTimeout))
                return false;
        }
    }
    return true;
}

// Returns the number of bytes read, 0 when the peer has closed its side, or -1 with errno set. One
// call delivers whatever a single recv yields, so callers must loop to get a whole message.
int XTCPSocket::Receive(void* buf, int len, XEvent* abort)
{
    if (Socket == 0) {
        errno = ENOTCONN;
        return -1;
    }
    while (!(abort && abort->IsSet())) {
        if (!Throttle->Gate(0))
            break;
        if (pastDeadline()) {
            errno = ETIMEDOUT;
            return -1;
        }
        const int r = pollOne(Socket, POLLIN, 50);
        if (r < 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (r > 0) {
            const ssize_t n = ::recv(Socket, buf, size_t(len), 0);
            if (n < 1)
                return int(n);
            Throttle->OnReceived(uint32_t(n));
            LastActivity = GetTickCountMs32();
            return int(n);
        }
        // The idle time runs from the last byte sent or received, not from this call, so
        // ReadResponse renews LastActivity before its loop. Timeout 0 switches the check off,
        // leaving Deadline as the only limit in time.
        if (Timeout != 0 && uint32_t(GetTickCountMs32() - LastActivity) > Timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    errno = ECONNABORTED;
    return -1;
}

// Deadline is an absolute value of the GetTickCountMs clock, and 0 means none. Unlike the idle
// time-outs it is not pushed back by progress.
bool XTCPSocket::pastDeadline() const
{
    return Deadline != 0 && GetTickCountMs() >= Deadline;
}

bool XTCPSocket::SendRaw(const void* data, uint32_t len)
{
    NotConnected = 0;
    // The trace is written before the socket is tested, so it shows the block even when nothing
    // could be sent. Each block replaces the one before.
    if (!SendTraceFile.IsEmpty())
        traceWrite(SendTraceFile, data, len, false);
    if (Socket == 0) {
        NotConnected = 1;
        return false;
    }
    // Restarts the idle clock; otherwise a pause before this call would count against SendTimeout
    // at the first slow poll.
    LastActivity = GetTickCountMs32();
    return Send(data, len);
}

// The text must not be null, and an empty one passes. "A: 1\r\nB: 2" passes; "A: 1\r\n" fails
// because nothing follows the pair, and "A: 1\r\n\r\nB" fails at the second CR. SendRequest adds
// the line ends around the text itself.
bool XTCPSocket::HeaderTextIsSafe(const char* text)
{
    // One or more non-empty lines joined by CR LF: every CR must start a
    // CR LF pair, every LF must end one, and no line may be empty (an empty
    // line would end the head and start a smuggled body).
    const size_t n = std::strlen(text);
    if (n == 0)
        return true;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\r') {
            if (i + 1 >= n || text[i + 1] != '\n')
                return false;
            if (i == 0 || i + 2 >= n || text[i + 2] == '\r')
                return false;
            // Steps over the LF of a valid pair, so an LF met by the loop is always a stray one.
            ++i;
        } else if (text[i] == '\n') {
            return false;
        }
    }
    return true;
}

// Checks every piece before anything is built, so a refused request sends no bytes. Each header is
// added with its CR LF in front, which is why the request line and the extra headers must not end
// in one.
bool XTCPSocket::SendRequest(const char* method, const char* path, const char* extraHeaders,
                             const void* body, uint32_t bodyLen, const char* protocol,
                             bool forceLength)
{
    if (hasLineBreak(method) || hasLineBreak(path) || hasLineBreak(protocol) ||
        hasLineBreakOrNul(UserAgent) || hasLineBreakOrNul(Host) ||
        hasLineBreakOrNul(ProxyUser) || hasLineBreakOrNul(ProxyPassword) ||
        (extraHeaders && !HeaderTextIsSafe(extraHeaders)))
        return false;
    // Without a body pointer the length is ignored, so the append further down reads nothing.
    if (!body)
        bodyLen = 0;

    XStr text;
    text.Grow(2000);
    if (method)
        text.Append(XStr(method, false).p);
    XStr proxyLine;
    if (UseProxy) {
        text.Append(L" http://");
        text.Append(Host.p);
        if (Port != 80)
            text.Append(XStrFormat(L":%d", Port).p);
        if (!ProxyUser.IsEmpty()) {
            XStr cred(ProxyUser.p, L":");
            cred.Append(ProxyPassword.p);
            const std::string raw = cred.Ansi();
            // The encoding must stay on one line, because a line break inside it would split the
            // header. User and password joined by a colon, 9 bytes for instance, become 12
            // characters.
            std::vector<char> enc(Base64EncodedSize(raw.size(), Base64NoLineBreaks) + 1);
            size_t encLen = enc.size();
            if (!Base64Encode(raw.data(), raw.size(), enc.data(), &encLen, Base64NoLineBreaks, true))
                return false;
            proxyLine = L"\r\nProxy-Authorization: Basic ";
            proxyLine.Append(XStr(std::string(enc.data(), encLen)).p);
        }
    }
    if (path && *path) {
        if (!UseProxy)
            text.Append(L" ");
        text.Append(XStr(path, false).p);
    }
    if (protocol && *protocol) {
        text.Append(L" ");
        text.Append(XStr(protocol, false).p);
    }
    if (!UserAgent.IsEmpty()) {
        text.Append(L"\r\nUser-Agent: ");
        text.Append(UserAgent.p);
    }
    if (!Host.IsEmpty()) {
        text.Append(L"\r\nHost: ");
        text.Append(Host.p);
        if (Port != 80 || UseProxy)
            text.Append(XStrFormat(L":%d", Port).p);
    }
    // Held back until now so that the credentials come after the Host line; the text is empty
    // without a proxy or a proxy user.
    text.Append(proxyLine.p);
    if (extraHeaders && *extraHeaders) {
        text.Append(L"\r\n");
        text.Append(XStr(extraHeaders, false).p);
    }
    const bool withLength = bodyLen > 0 || forceLength;
    // The body is followed by CR LF, and the announced length counts these two bytes: a body of 10
    // bytes announces 12. With forceLength an empty body announces 2, so this figure and the
    // append below must change together.
    if (withLength)
        text.Append(XStrFormat(L"\r\nContent-Length: %u", unsigned(bodyLen + 2)).p);
    text.Append(L"\r\n\r\n");

    std::string block = text.Ansi();
    if (withLength) {
        block.append(static_cast<const char*>(body ? body : ""), bodyLen);
        block.append("\r\n");
    }
    return SendRaw(block.data(), uint32_t(block.size()));
}

// Always announces a length, even for an empty body. The result covers both halves, so false can
// mean that the request failed or that the reply did; NotConnected is set when SendRaw found no
// socket.
bool XTCPSocket::Post(const void* body, uint32_t bodyLen, const char* path,
                      const char* extraHeaders, int mode, uint32_t maxBytes, const char* protocol,
                      bool shutdownAfterSend, XEvent* abort)
{
    if (!SendRequest("POST", path, extraHeaders, body, bodyLen, protocol, true))
        return false;
    if (shutdownAfterSend)
        ShutdownSend();
    return ReadResponse(mode, maxBytes, abort);
}

// Sends no body and no Content-Length. With shutdownAfterSend the sending side is closed
// afterwards, so no further request can follow on this connection.
bool XTCPSocket::Get(const char* path, const char* extraHeaders, int mode, uint32_t maxBytes,
                     const char* protocol, bool shutdownAfterSend, XEvent* abort)
{
    if (!SendRequest("GET", path, extraHeaders, nullptr, 0, protocol, false))
        return false;
    if (shutdownAfterSend)
        ShutdownSend();
    return ReadResponse(mode, maxBytes, abort);
}

// Makes room for the data held, the new bytes and one NUL. The buffer may move, so pointers into
// Received.ptr have to be taken again after a call.
bool XTCPSocket::EnsureRoom(uint64_t more)
{
    const uint64_t needed = Received.dataLength + more + 1; // + the NUL after the data
    if (needed <= Received.size)
        return true;
    const uint64_t keepLength = Received.dataLength;
    if (!Received.SetSize(needed, true, false, needed / 3, false))
        return false;
    // dataLength must go on counting the received bytes, whatever the resize left in it, or the
    // next read would land in the wrong place.
    Received.dataLength = keepLength;
    return true;
}

// False also when the head is not complete, since the field is looked for only up to the blank
// line.
bool HeadNamesTransferCoding(const char* data, uint64_t length)
{
    const char* end = findCrLfCrLf(data, length);
    return end && headHasField(data, end, "TRANSFER-ENCODING:");
}

// Returns the length, -1 when there is none to use, or -2 when it is malformed or above
// kMaxReplyBytes. "Content-Length: 42" gives 42, "-5" and "42, 42" give -2. The first such line
// decides.
int64_t AnnouncedContentLength(const char* data, uint64_t length)
{
    const char* end = findCrLfCrLf(data, length);
    if (!end)
        return -1;
    // Content-Length does not count beside a transfer coding.
    if (headHasField(data, end, "TRANSFER-ENCODING:"))
        return -1;
    static const char kName[] = "CONTENT-LENGTH:";
    const size_t nameLen = sizeof kName - 1;
    const char* p = data;
    while (p < end) {
        // Only a name at the start of a line counts.
        if (size_t(end - p) > nameLen) {
            size_t i = 0;
            while (i < nameLen && upperAscii(p[i]) == kName[i])
                ++i;
            if (i == nameLen) {
                const char* v = p + nameLen;
                while (v < end && (*v == ' ' || *v == '\t'))
                    ++v;
                if (v >= end || *v < '0' || *v > '9')
                    return -2;
                uint64_t value = 0;
                while (v < end && *v >= '0' && *v <= '9') {
                    value = value * 10 + uint64_t(*v - '0');
                    // Tested after every digit, so a long run of digits is refused as soon as it
                    // passes the limit.
                    if (value > XTCPSocket::kMaxReplyBytes)
                        return -2;
                    ++v;
                }
                while (v < end && (*v == ' ' || *v == '\t'))
                    ++v;
                if (v < end && *v != '\r')
                    return -2;
                return int64_t(value);
            }
        }
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl)
            break;
        p = nl + 1;
    }
    return -1;
}

// Mode 3 stops at the end of the head. The other modes read until the peer closes, the announced
// length has arrived or maxBytes is reached; an idle time-out or passed deadline before that makes
// them fail. On an error other than a time-out, modes 0 and 1 keep what has arrived, subject to
// the completeness checks after the loop.
bool XTCPSocket::ReadResponse(int mode, uint32_t maxBytes, XEvent* abort)
{
    if (Socket == 0)
        return false;
    Received.dataLength = 0;
    // Reserves more than maxBytes because reads come in pieces of up to 1024 bytes and the last
    // one may run past the cap: with 4096 the buffer gets 14096.
    const uint64_t reserve = maxBytes != 0 ? uint64_t(maxBytes) + 10000 : 20000;
    if (Received.capacity < reserve && !Received.SetSize(reserve, false, false, 0, false))
        return false;
    Received.dataLength = 0;
    LastActivity = GetTickCountMs32();
    CodedBodyLength = -1;

    // Only a reply that starts with a status line has a head whose
    // Content-Length applies to these bytes (a body continuation has none).
    bool headChecked = false;
    // Stays -1 for a chunked reply too, so such a body is read until the peer closes or maxBytes
    // is reached.
    int64_t announced = -1;
    uint64_t bodyStart = 0;
    bool success = false;
    bool timedOut = false;

    for (;;) {
        if (!EnsureRoom(1024))
            return false;
        const int n = Receive(Received.ptr + Received.dataLength, 1024, abort);
        if (n < 0) {
            const int err = errno;
            if (err == ETIMEDOUT) {
                timedOut = true;
                break;
            }
            if (mode == 1 && Received.dataLength > 0) {
                success = true;
                break;
            }
            if (Timeout == 0)
                break;
            if ((err == EAGAIN || err == EWOULDBLOCK) &&
                uint32_t(GetTickCountMs32() - LastActivity) <= Timeout)
                continue;
            break;
        }
        if (n == 0) {
            success = true;
            break;
        }
        const uint64_t before = Received.dataLength;
        Received.dataLength += uint64_t(n);
        const char* data = reinterpret_cast<const char*>(Received.ptr);

        // Only the new bytes (with the three before them) can complete the
        // blank line that ends the head: the bytes already searched are not
        // searched again, which keeps a long head-less body linear.
        bool headEndsHere = false;
        if (!headChecked) {
            // With 100 bytes held before this read the search starts at 97, so a blank line split
            // as "\r\n\r" and "\n" over two reads is still found.
            const uint64_t from = before >= 3 ? before - 3 : 0;
            const char* end = findCrLfCrLf(data + from, Received.dataLength - from);
            if (end) {
                headChecked = true;
                headEndsHere = true;
                if (Received.dataLength >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
                    announced = AnnouncedContentLength(data, Received.dataLength);
                    if (announced == -2)
                        return false; // negative, malformed or oversized length
                    // For "HTTP/1.1 200 OK\r\n\r\n" the blank line begins at 15 and the body at
                    // 19. It remains 0 for a reply without a status line, which later skips the
                    // decoding.
                    bodyStart = uint64_t(end - data) + 4;
                }
            } else if (Received.dataLength > kMaxHeadBytes && mode == 3) {
                return false;
            }
        }
        if (Received.dataLength > kMaxReplyBytes + kMaxHeadBytes)
            return false; // no reply may grow without bound
        // Reaching the cap is a success even if more was announced; the completeness test after
        // the loop is skipped when maxBytes is set.
        if (maxBytes != 0 && Received.dataLength >= maxBytes) {
            success = true;
            break;
        }
        if (mode == 3 && headEndsHere) {
            success = true;
            break;
        }
        // The announced body is complete: there is nothing more to wait for.
        if (announced >= 0 && mode != 3 && Received.dataLength - bodyStart >= uint64_t(announced)) {
            success = true;
            break;
        }
    }

    if (!success && mode == 0 && Received.dataLength > 0 && !timedOut)
        success = true;
    if (success && mode != 3 && maxBytes == 0) {
        // A reply cut short is a failure whatever the mode.
        const char* data = reinterpret_cast<const char*>(Received.ptr);
        if (!headChecked && Received.dataLength >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
            return false; // the head itself never ended
        if (announced >= 0 && Received.dataLength - bodyStart < uint64_t(announced))
            return false;
    }
    if (!success)
        return false;
    if (mode != 3 && bodyStart != 0 && !DecodeCodedBody(bodyStart))
        return false;
    // Lets callers treat the reply as a C string; EnsureRoom has kept this byte free. dataLength
    // does not count it.
    Received.ptr[Received.dataLength] = 0;
    if (!ReceiveTraceFile.IsEmpty())
        traceWrite(ReceiveTraceFile, Received.ptr, Received.dataLength, true);
    return true;
}

// Called once the whole reply is in Received, with bodyStart just after the blank line. Returns
// false when the framing is invalid or the chunks cannot be decoded. CodedBodyLength remains -1
// when no transfer coding is named.
bool XTCPSocket::DecodeCodedBody(uint64_t bodyStart)
{
    const char* data = reinterpret_cast<const char*>(Received.ptr);
    // Going back 4 bytes gives the CR where the blank line starts, the end that headFraming
    // expects.
    const KZ::responseFraming framing = headFraming(data, data + bodyStart - 4);
    if (framing.how == KZ::responseFraming::kind::invalid)
        return false;
    if (!HeadNamesTransferCoding(data, bodyStart)) {
        // Framing by Content-Length alone was checked as the bytes came.
        return true;
    }
    if (framing.how != KZ::responseFraming::kind::chunked) {
        // Another final coding: the body is what came up to the close.
        CodedBodyLength = int64_t(Received.dataLength - bodyStart);
        return true;
    }
    // Decoded into separate memory first, because the input is still being read from Received.
    std::vector<uint8_t> body;
    try {
        KZ::fileInMemRef in(data + bodyStart, Received.dataLength - bodyStart);
        KZ::readChunkedBody(in, body, kMaxReplyBytes);
    } catch (const std::exception&) {
        return false;   // cut short or broken: never a body that looks whole
    }
    // The decoded body is never longer than its coding: it fits in place.
    if (!body.empty())
        std::memmove(Received.ptr + bodyStart, body.data(), body.size());
    // The coding "5\r\nhello\r\n0\r\n\r\n" takes 15 bytes and leaves 5, so dataLength shrinks by
    // 10. The head is left as it was and still names the transfer coding; CodedBodyLength holds
    // the decoded size.
    Received.dataLength = bodyStart + body.size();
    Received.ptr[Received.dataLength] = 0;
    CodedBodyLength = int64_t(body.size());
    return true;
}

// Points into Received, so the result is valid only until the next read changes the buffer. Null
// means that no complete head was found; an empty body gives a non-null pointer and a length of 0.
const char* XTCPSocket::GetBody(uint32_t* len) const
{
    const char* data = reinterpret_cast<const char*>(Received.ptr);
    const char* end = data ? findCrLfCrLf(data, Received.dataLength) : nullptr;
    if (!end) {
        if (len)
            *len = 0;
        return nullptr;
    }
    const char* body = end + 4;
    if (len)
        *len = uint32_t(Received.dataLength - uint64_t(body - data));
    return body;
}

// Returns the rest of the line after the pattern, leading blanks included. A '?' in the pattern
// matches any character, so "HTTP/?.? " on "HTTP/1.1 200 OK" gives "200 OK". The index counts
// matches from 0: 1 with "Set-Cookie:" gives the second cookie line.
XStr XTCPSocket::FindHeader(const char* pattern, bool ignoreCase, int index) const
{
    if (!pattern || !*pattern || !Received.ptr)
        return XStr();
    const char* data = reinterpret_cast<const char*>(Received.ptr);
    const char* bodyMark = findCrLfCrLf(data, Received.dataLength);
    // The search stops at the blank line so that text in the body is not taken for a header;
    // without a blank line all the data is searched.
    const uint64_t limit = bodyMark ? uint64_t(bodyMark - data) : Received.dataLength;
    const size_t plen = std::strlen(pattern);
    int found = 0;
    for (uint64_t pos = 0; pos + plen <= limit; ++pos) {
        // Names count only at the start of a line.
        if (pos != 0 && data[pos - 1] != '\n')
            continue;
        size_t i = 0;
        for (; i < plen; ++i) {
            const char pc = pattern[i];
            const char dc = data[pos + i];
            if (pc == '?')
                continue;
            if (ignoreCase ? upperAscii(pc) != upperAscii(dc) : pc != dc)
                break;
        }
        if (i != plen)
            continue;
        if (found++ != index)
            continue;
        uint64_t v = pos + plen;
        uint64_t e = v;
        // The bound is the end of the data and not limit, because the CR LF closing the last
        // header line lies at limit itself.
        while (e < Received.dataLength && data[e] != 0 &&
               !(data[e] == '\r' && e + 1 < Received.dataLength && data[e + 1] == '\n'))
            ++e;
        return XStr::FromAnsiBytes(data + v, size_t(e - v));
    }
    return XStr();
}

// Gives the head with its status line but without the closing blank line. 0xFFFFFFFF means no cap;
// any other value cuts the text at that many bytes, possibly in the middle of a line.
XStr XTCPSocket::GetHeaderText(uint32_t maxBytes) const
{
    const char* data = reinterpret_cast<const char*>(Received.ptr);
    const char* end = data ? findCrLfCrLf(data, Received.dataLength) : nullptr;
    if (!end)
        return XStr();
    uint64_t n = uint64_t(end - data);
    if (maxBytes != 0xFFFFFFFFu && n > maxBytes)
        n = maxBytes;
    return XStr::FromAnsiBytes(data, size_t(n));
}

// Strips the blank that normally follows the colon, which FindHeader leaves in place. A missing
// header and one with a blank value both come back empty.
XStr FindHeaderTrimmed(XTCPSocket& socket, const char* pattern, bool ignoreCase, int index)
{
    XStr v = socket.FindHeader(pattern, ignoreCase, index);
    v.TrimLeft();
    v.TrimRight();
    return v;
}

