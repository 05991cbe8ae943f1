/*
 * An HTTP client with two ways to run a request on one buffered socket. For streaming, SendRequest
 * connects, writes and reads the head, and repeated Read calls then hand out the body. For whole
 * responses, Transact connects and exchange collects the body in ResponseBody. Both depend on
 * Connect, which keeps the open socket only if mReusable was set by a completed response and the
 * destination is unchanged. The free functions at the end go through runRequests, which builds a
 * new client for each step of a redirect chain.
 */
#include "kz/http/XHTTPClient.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"
#include "base/text/Base64.h"

namespace {

constexpr uint32_t kRetryPauseMs = 5000;

// "Proxy-Authorization: Basic <base64 of user:password>" (UTF-8).
XStr proxyAuthorization(const ProxySettings& proxy)
{
    XStr cred(proxy.User.p, L":");
    cred.Append(proxy.Password.p);
    const char* utf8 = cred.UTF8();
    // The encoder must not break lines: a break inside the value would end the header field early.
    return XStr(L"Proxy-Authorization: Basic ", Base64EncodeText(utf8, std::strlen(utf8), Base64NoLineBreaks).p);
}

// The field name of a header line, the blanks around it set aside.
XStr headerName(const XStr& line)
{
    // Positions count from 1, and 0 means not found. For "Cookie: a" the colon is at 7 and the
    // name is the first 6 characters.
    const int colon = line.FindChar(L':');
    if (!colon)
        return XStr();
    XStr name = line.Left(colon - 1);
    name.TrimLeft();
    name.TrimRight();
    return name;
}

// Removes the lines that carry credentials meant for one server only (names
// compared ignoring ASCII case and the blanks around them).
void dropCredentialHeaders(XStrList& headers)
{
    // Runs backwards, so a removal does not shift the entries still to be looked at. The signed
    // index ends the loop at once for an empty list.
    for (int64_t i = headers.Count() - 1; i >= 0; --i) {
        const XStr* line = headers.GetAt(i);
        if (!line)
            continue;
        const XStr name = headerName(*line);
        if (EqualNoCaseASCII(name, L"Authorization") || EqualNoCaseASCII(name, L"Cookie") ||
            StartsWithNoCaseASCII(name, L"Proxy-"))
            headers.RemoveAt(i);
    }
}

} // namespace

// Where the socket has to lead for the current URL and proxy. Connect compares these four values
// with those of the open connection to decide whether it can be kept.
struct XHTTPClient::Target
{
    XStr host;
    int32_t port = 0;
    bool tls = false;
    XStr via; // proxy "host:port" of a tunnel
};

XHTTPClient::XHTTPClient(const wchar_t* method, uint32_t timeoutMs)
    : XTCPSocketBuffered<XTCPSocket_SSL>(timeoutMs), Method(method ? method : L"GET"), Protocol(L"HTTP/1.0")
{
}

XHTTPClient::~XHTTPClient() = default;

bool XHTTPClient::SetURL(const XStr& url)
{
    return URL.Parse(url);
}

void XHTTPClient::AddRequestHeader(XStrList& list, const XStr& name, const XStr& value)
{
    list.Add(XStrFormat(L"%ls: %ls", name.p, value.p));
}

void XHTTPClient::UseHTTP10()
{
    Protocol = L"HTTP/1.0";
}

void XHTTPClient::UseHTTP11()
{
    Protocol = L"HTTP/1.1";
}

bool XHTTPClient::IsHTTP10() const
{
    return XStrEqualExact(Protocol.p, L"HTTP/1.0");
}

bool XHTTPClient::IsHTTP11() const
{
    return XStrEqualExact(Protocol.p, L"HTTP/1.1");
}

// For plain http through a proxy the destination is the proxy itself, so one kept connection can
// serve different origin servers. For https it is the origin server, and via tells a tunnel from a
// direct connection.
XHTTPClient::Target XHTTPClient::target() const
{
    Target t;
    if (Proxy.Enabled && !URL.Https) {
        // Plain http goes to the proxy, which forwards it.
        t.host = Proxy.Host;
        t.port = Proxy.Port;
    } else {
        t.host = URL.Host;
        t.port = URL.Port;
        t.tls = URL.Https != 0;
        if (Proxy.Enabled)
            t.via = XStrFormat(L"%ls:%d", Proxy.Host.p, Proxy.Port);
    }
    return t;
}

bool XHTTPClient::connectTunnel(const Target& t, XEvent* cancel)
{
    // The hop to the proxy is plain; TLS starts with the origin server, under its own name, after
    // the proxy has agreed.
    UseSSL = 0;
    if (!XTCPSocketStd::Connect(Proxy.Host.UTF8(), Proxy.Port, false, cancel))
        return false;
    const XStr authority = XStrFormat(L"%ls:%d", t.host.p, t.port);
    XStr request(L"CONNECT ", authority.p);
    request.Append(L" HTTP/1.1\r\nHost: ");
    request.Append(authority.p);
    if (!UserAgent.IsEmpty()) {
        request.Append(L"\r\nUser-Agent: ");
        request.Append(UserAgent.p);
    }
    if (!Proxy.User.IsEmpty()) {
        request.Append(L"\r\n");
        request.Append(proxyAuthorization(Proxy).p);
    }
    request.Append(L"\r\n\r\n");
    XMem block;
    XStr line;
    const char* bytes = request.UTF8();
    // The line break tests come before Send in the chain, because a break in the host or user
    // agent would add lines of its own to the request.
    bool ok = authority.FindChar(L'\r') == 0 && authority.FindChar(L'\n') == 0 &&
              UserAgent.FindChar(L'\r') == 0 && UserAgent.FindChar(L'\n') == 0 &&
              Send(bytes, uint32_t(std::strlen(bytes))) &&
              ReadHTTPHead(*this, block, line, ResponseHeaders, cancel) && StatusLine.Parse(line);
    // Only a 2xx opens the tunnel; the proxy's refusal stays in StatusLine.
    ok = ok && StatusLine.Code >= 200 && StatusLine.Code < 300 && Buffered() == 0;
    // The handshake starts on an empty receive buffer: plain bytes left behind the proxy's head
    // would not belong to the TLS stream.
    if (ok)
        ok = StartTLS(t.host.UTF8(), cancel);
    if (!ok) {
        // Close may change errno, so the cause is saved first. A refusal by the proxy may set no
        // system error and is then reported as a refused connection.
        const int saved = errno;
        Close();
        errno = saved ? saved : ECONNREFUSED;
    }
    return ok;
}

bool XHTTPClient::Connect(XEvent* cancel)
{
    const Target t = target();
    // Taking the kept connection clears mReusable. It is set again when the next response is
    // complete, so a half-read one cannot pass its leftover bytes to another request.
    if (Socket != -1 && mReusable && XStrEqualExact(ConnectedHost.p, t.host.p) && ConnectedPort == t.port &&
        (ConnectedTLS != 0) == t.tls && XStrEqualExact(mConnectedVia.p, t.via.p)) {
        mReused = true;
        mReusable = false;
        return true;
    }
    Disconnect();
    mReused = false;
    UseSSL = t.tls ? 1 : 0;
    for (int attempts = 1;; ++attempts) {
        const bool ok = t.via.IsEmpty() ? XTCPSocketStd::Connect(t.host.UTF8(), t.port, false, cancel)
                                        : connectTunnel(t, cancel);
        if (ok)
            break;
        // ConnectRetries counts the attempts after the first: 0 gives one attempt, 2 gives three.
        // A pause that would reach the deadline is not begun.
        if (attempts > ConnectRetries || (Deadline != 0 && GetTickCountMs() + kRetryPauseMs >= Deadline))
            return false;
        if (cancel) {
            if (cancel->Wait(int(kRetryPauseMs)))
                return false;
        } else {
            SleepMs(kRetryPauseMs);
        }
    }
    // Recorded after success only; a failed attempt leaves the cleared values from Disconnect,
    // which match no usable connection.
    ConnectedHost = t.host;
    ConnectedPort = t.port;
    ConnectedTLS = t.tls ? 1 : 0;
    mConnectedVia = t.via;
    return true;
}

void XHTTPClient::Disconnect()
{
    Close();
    ConnectedHost.Empty();
    ConnectedPort = 0;
    ConnectedTLS = 0;
    mConnectedVia.Empty();
    mReusable = false;
}

bool XHTTPClient::WriteRequest(XEvent* cancel)
{
    if (cancel && cancel->IsSet())
        return false;
    const bool viaProxy = Proxy.Enabled && !URL.Https;
    // A proxy needs the absolute address to know where to forward; an origin server, also one
    // behind a tunnel, gets the path.
    const XStr target = HTTPRequestTarget(viaProxy ? URL.MakeAbsolute(URL.Path.p) : URL.Path);
    // The additions go into a copy, so a repeated request does not collect them twice in
    // RequestHeaders. A User-Agent or Host line from the caller takes precedence.
    XStrList headers(RequestHeaders);
    if (!UserAgent.IsEmpty() && !HasHTTPHeader(headers, L"User-Agent"))
        headers.Add(XStr(L"User-Agent: ", UserAgent.p));
    if (!HasHTTPHeader(headers, L"Host"))
        headers.Add(XStr(L"Host: ", URL.HostAndPort().p));
    // For https the proxy credentials were sent with CONNECT; here they would reach the origin
    // server.
    if (viaProxy && !Proxy.User.IsEmpty())
        headers.Add(proxyAuthorization(Proxy));
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so a line is needed
    // only to ask for the opposite.
    if (KeepAlive && !IsHTTP11())
        headers.Add(L"Connection: keep-alive");
    else if (!KeepAlive && IsHTTP11())
        headers.Add(L"Connection: close");
    const XStr line = XStrFormat(L"%ls %ls %ls", Method.p, target.p, Protocol.p);
    bool answeredEarly = false;
    const bool ok = WriteHTTPRequest(*this, line, headers, RequestBody.ptr, uint32_t(RequestBody.dataLength),
                                     kHTTPWatchEarlyAnswer, &answeredEarly);
    // A connection answered during sending is not kept. SendRequest and exchange both read
    // KeepAlive after this, and it stays 0 for later requests of this client.
    if (answeredEarly)
        KeepAlive = 0;
    return ok;
}

// The comparison is exact, so POST and a method in lower case are not repeated.
bool XHTTPClient::retryAllowed() const
{
    // Sent again only where doing it twice does no harm.
    static const wchar_t* const kIdempotent[] = {L"GET", L"HEAD", L"PUT", L"DELETE", L"OPTIONS", L"TRACE"};
    for (const wchar_t* m : kIdempotent)
        if (XStrEqualExact(Method.p, m))
            return true;
    return false;
}

bool XHTTPClient::readHead(XEvent* cancel, bool* started)
{
    XMem block;
    XStr line;
    *started = false;
    // Interim heads such as 100 are read and dropped until the final one arrives; sixteen without
    // a final one count as failure. started stays true once any head byte has come in, which rules
    // out a repeat.
    for (int interim = 0; interim < 16; ++interim) {
        const bool ok = ReadHTTPHead(*this, block, line, ResponseHeaders, cancel);
        if (block.dataLength > 0)
            *started = true;
        if (!ok || !StatusLine.Parse(line))
            return false;
        // 101 is final although it is a 1xx code: the connection changes its protocol after it.
        if (StatusLine.Code < 100 || StatusLine.Code >= 200 || StatusLine.Code == 101) {
            // Decided on the bytes as they came, not on their decoded text.
            mFraming = HTTPBlockFraming(block, StatusLine.Code, XStrEqualExact(Method.p, L"HEAD"));
            return true;
        }
    }
    return false;
}

bool XHTTPClient::SendRequest(XEvent* cancel)
{
    // Set up as if there were no body, so that Read returns 0 after a request that failed.
    HeadersDone = 0;
    EndOfBody = 1;
    BodyError = 0;
    for (int attempt = 0;; ++attempt) {
        if (!Connect(cancel))
            return false;
        const bool reused = mReused;
        bool started = false;
        if (WriteRequest(cancel) && readHead(cancel, &started))
            break;
        // A kept connection the server had already closed: once more on a new one.
        const bool again = reused && attempt == 0 && !started && retryAllowed() && !(cancel && cancel->IsSet());
        // The next round has to open a new socket, which makes mReused false; with the attempt
        // count this limits the repeat to one.
        Disconnect();
        if (!again)
            return false;
    }
    const KZ::responseFraming framing = mFraming;
    if (framing.how == KZ::responseFraming::kind::invalid) {
        // Where this body ends cannot be told: nothing of it is handed out.
        Disconnect();
        return false;
    }
    Position = 0;
    Chunked = framing.how == KZ::responseFraming::kind::chunked ? 1 : 0;
    // A known length is taken over and no body becomes 0. Chunked bodies and those that last until
    // the close get -1, which Read takes as length unknown.
    ContentLength = framing.how == KZ::responseFraming::kind::length ? int64_t(framing.length)
                    : framing.how == KZ::responseFraming::kind::none ? 0
                                                                     : -1;
    // Equal values make the first Read fetch a chunk size line.
    ChunkSize = -1;
    ChunkPos = -1;
    EndOfBody = 0;
    HeadersDone = 1;
    // An agreement for later, not yet permission: bodyComplete turns it into mReusable when the
    // body has been read.
    mKeepAgreed = KeepAlive && !framing.closeAfter && StatusLine.Code != 101 &&
                  WantsKeepAlive(ResponseHeaders, XStrEqualExact(StatusLine.Protocol.p, L"HTTP/1.1"));
    // Read does not call bodyComplete for a length of 0, so an empty body is completed here.
    if (!Chunked && ContentLength == 0)
        bodyComplete();
    return true;
}

void XHTTPClient::bodyComplete()
{
    // KeepAlive is checked again because the caller may have turned it off while reading the body.
    mReusable = mKeepAgreed && KeepAlive;
}

uint32_t XHTTPClient::failBody()
{
    EndOfBody = 1;
    BodyError = 1;
    mReusable = false;
    return 0;
}

uint32_t XHTTPClient::Read(void* buf, uint32_t len, XEvent* abort)
{
    if (EndOfBody)
        return 0;
    // Asking for nothing must not reach Receive, since a result of 0 is taken below as the end or
    // a failure.
    if (len == 0)
        return 0;
    if (Chunked) {
        // Between chunks both values are equal. For a chunk of 5 and a buffer of 3, the calls
        // return 3 and 2; the second also consumes the line break behind the data, and the next
        // call reads a new size.
        if (ChunkPos == ChunkSize) {
            XStr line;
            uint64_t size = 0;
            if (!ReadHTTPLineChecked(*this, abort, line) || !ParseHTTPChunkSize(line, size))
                return failBody();
            if (size == 0) {
                // Trailers are read to their end, or they would stand before the next response on
                // a kept connection.
                if (!ReadHTTPTrailers(*this, abort))
                    return failBody();
                EndOfBody = 1;
                bodyComplete();
                return 0;
            }
            ChunkSize = int64_t(size);
            ChunkPos = 0;
        }
        const uint64_t left = uint64_t(ChunkSize - ChunkPos);
        // Limited to the rest of the chunk, so that framing bytes do not land in the caller's
        // buffer.
        const int n = Receive(buf, left < len ? uint32_t(left) : len, abort);
        if (n <= 0)
            return failBody();
        Position += n;
        ChunkPos += n;
        if (ChunkPos == ChunkSize) {
            XStr line;
            if (!ReadHTTPLineChecked(*this, abort, line) || !line.IsEmpty())
                return failBody();
        }
        return uint32_t(n);
    }
    uint32_t want = len;
    if (ContentLength >= 0) {
        const uint64_t left = uint64_t(ContentLength - Position);
        if (left == 0) {
            // The whole body is in: the socket is not asked again.
            EndOfBody = 1;
            return 0;
        }
        if (left < want)
            want = uint32_t(left);
    }
    const int n = Receive(buf, want, abort);
    if (n > 0) {
        Position += n;
        // Completed with the last byte, not with the later call that returns 0, so a caller that
        // stops at the known length still leaves a reusable connection.
        if (ContentLength >= 0 && Position == ContentLength)
            bodyComplete();
        return uint32_t(n);
    }
    // Without a length the close is the regular end. With one, a close before the last byte falls
    // through to failBody.
    if (n == 0 && ContentLength < 0) {
        EndOfBody = 1; // until the close: this is the end
        mReusable = false;
        return 0;
    }
    return failBody();
}

XStr XHTTPClient::GetResponseHeader(const XStr& name, const wchar_t* def) const
{
    XStr v;
    FindHTTPHeaderValue(v, ResponseHeaders, name, def);
    return v;
}

XStr XHTTPClient::GetRedirectURL() const
{
    if (!StatusLine.IsRedirect())
        return XStr();
    const XStr location = GetResponseHeader(L"location", L"");
    if (location.IsEmpty())
        return XStr();
    // A location without "://" is relative and is resolved against the current URL.
    const XStr target = location.Find(L"://") ? location : URL.MakeAbsolute(location.p);
    // Never from an encrypted address to a plain one.
    if (URL.Https && !StartsWithNoCaseASCII(target, L"https://"))
        return XStr();
    return target;
}

// retryable is set when writing failed or no head byte had arrived. Once an answer has begun, the
// request may have taken effect and is not repeated.
bool XHTTPClient::exchange(XEvent* cancel, bool* retryable)
{
    *retryable = false;
    BodyCut = 0;
    if (!WriteRequest(cancel)) {
        *retryable = true;
        return false;
    }
    const bool head = XStrEqualExact(Method.p, L"HEAD");
    // The limit is 0 for HEAD, unlimited for a negative MaxResponse, otherwise the value itself.
    // At 0 no buffer is passed on and the body is not collected.
    const uint64_t limit = head ? 0 : (MaxResponse < 0 ? kHTTPNoLength : uint64_t(MaxResponse));
    ResponseBody.dataLength = 0;
    XStr line;
    bool incomplete = false;
    XHTTPResponseEnd end;
    if (!ReadHTTPResponse(*this, line, ResponseHeaders, limit != 0 ? &ResponseBody : nullptr, limit, cancel,
                          &incomplete, head, &end)) {
        *retryable = !end.HeadStarted;
        return false;
    }
    if (!StatusLine.Parse(line))
        return false;
    BodyCut = end.BodyCut ? 1 : 0;
    // The unread rest of an incomplete response is still due on the socket, so the connection
    // cannot carry another request.
    if (incomplete)
        KeepAlive = 0;
    else if (KeepAlive)
        KeepAlive = WantsKeepAlive(ResponseHeaders, XStrEqualExact(StatusLine.Protocol.p, L"HTTP/1.1")) ? 1 : 0;
    mReusable = KeepAlive != 0;
    return true;
}

// Does not connect or repeat; the caller calls Connect first, or uses Transact for both.
bool XHTTPClient::Exchange(XEvent* cancel)
{
    bool retryable = false;
    return exchange(cancel, &retryable);
}

bool XHTTPClient::Transact(XEvent* cancel)
{
    ResponseBody.dataLength = 0;
    ResponseHeaders.Clear();
    bool ok = false;
    for (int attempt = 0;; ++attempt) {
        if (!Connect(cancel))
            return false;
        const bool reused = mReused;
        bool retryable = false;
        ok = exchange(cancel, &retryable);
        if (ok || !(reused && attempt == 0 && retryable && retryAllowed() && !(cancel && cancel->IsSet())))
            break;
        Disconnect(); // a kept connection the server had already closed
    }
    // The socket stays open only after a success that both sides agreed to keep.
    if (!ok || !KeepAlive)
        Disconnect();
    return ok;
}

void XHTTPClient::ApplyOptions(const XHTTPOptions& options)
{
    UserAgent = options.UserAgent;
    Proxy = options.Proxy;
    RequestHeaders = options.Headers;
    // A negative option keeps the client's own limit.
    if (options.MaxResponse >= 0)
        MaxResponse = options.MaxResponse;
    CAFile = options.CAFile;
    // Turns a duration into a point in time, counted from this call. Timeout, Cancel and
    // MaxRequests are not taken over here.
    Deadline = options.Deadline > 0 ? GetTickCountMs() + uint64_t(options.Deadline) : 0;
}

bool CopyHTTPResponse(XMem& out, const XMem& body)
{
    // An empty body is a success and replaces the old content of out.
    if (body.dataLength == 0 || !body.ptr) {
        out = XMem();
        return true;
    }
    return out.Set(body.ptr, body.dataLength);
}

namespace {

// Requests url, following redirects up to MaxRequests, and hands the client
// of the 200 answer to done. Credentials for one host are not carried to
// another.
bool runRequests(const XHTTPOptions& options, XStr url, const wchar_t* method, const void* data, uint32_t len,
                 bool readBody, const std::function<bool(XHTTPClient&)>& done)
{
    if (options.MaxRequests < 1)
        return false;
    // Lives outside the loop: credentials dropped at a change of server stay dropped, even if a
    // later redirect leads back.
    XStrList headers(options.Headers);
    XHTTPURLParts previous;
    // One deadline for every request of the chain.
    const uint64_t deadline = options.Deadline > 0 ? GetTickCountMs() + uint64_t(options.Deadline) : 0;
    for (int count = 0;;) {
        if (options.Cancel && options.Cancel->IsSet())
            return false;
        XHTTPClient client(method, uint32_t(options.Timeout > 0 ? options.Timeout : 0));
        client.MaxResponse = -1;
        client.ApplyOptions(options);
        client.Deadline = deadline;
        // Comes after ApplyOptions, whose limit it has to override.
        if (!readBody)
            client.MaxResponse = 0;
        if (data && !client.RequestBody.Set(data, len))
            return false;
        if (!client.SetURL(url))
            return false;
        // Another scheme, host or port is another server.
        if (count > 0 && (client.URL.Https != previous.Https || client.URL.Port != previous.Port ||
                          !EqualNoCaseASCII(client.URL.Host, previous.Host)))
            dropCredentialHeaders(headers);
        previous = client.URL;
        // Replaces the headers ApplyOptions has just copied, which still include the dropped
        // credentials.
        client.RequestHeaders = headers;
        if (!client.Transact(options.Cancel))
            return false;
        if (client.StatusLine.Code != 200) {
            url = client.GetRedirectURL();
            // With MaxRequests 5, four redirects are followed and a fifth answer other than 200
            // ends the chain. Codes that are no redirect give an empty address and end it at once.
            if (url.IsEmpty() || ++count >= options.MaxRequests)
                return false;
            continue;
        }
        // The client ends with this call, so done has to copy what it wants to keep.
        return done(client);
    }
}

} // namespace

bool HTTPDownload(const XHTTPOptions& options, const XStr& url, XMem& out)
{
    return runRequests(options, url, L"GET", nullptr, 0, true, [&](XHTTPClient& c) {
        // A body cut at the limit is not the download.
        return !c.BodyCut && CopyHTTPResponse(out, c.ResponseBody);
    });
}

// Sends GET but does not read the body. A 200 answer without the header also gives false.
bool HTTPProbeContentType(const XHTTPOptions& options, const XStr& url, XStr& contentType)
{
    return runRequests(options, url, L"GET", nullptr, 0, false, [&](XHTTPClient& c) {
        contentType = c.GetResponseHeader(L"content-type", L"");
        return !contentType.IsEmpty();
    });
}

XStr HTTPGetContentType(const XHTTPOptions& options, const XStr& url)
{
    XStr type;
    if (!HTTPProbeContentType(options, url, type))
        return XStr();
    return type;
}

// Without out the body is not read and a 200 answer alone decides.
bool HTTPPost(const XHTTPOptions& options, const XStr& url, const void* data, uint32_t len, XMem* out)
{
    return runRequests(options, url, L"POST", data, data ? len : 0, out != nullptr, [&](XHTTPClient& c) {
        if (!out)
            return true;
        return !c.BodyCut && CopyHTTPResponse(*out, c.ResponseBody);
    });
}
