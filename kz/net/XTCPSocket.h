// Blocking IPv4 TCP client for simple request/reply exchanges in HTTP/1.0
// form, with its transfer hook, proxy record and the text helpers that go
// with requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/net/XNetText.h"

class XEvent;

// Transfer hook: told about every block sent and received, and asked before
// every wait; a subclass may slow transfers down or refuse them.
class XNetThrottle
{
public:
    virtual ~XNetThrottle() = default;
    virtual void OnSent(uint32_t bytes);
    virtual void OnReceived(uint32_t bytes);
    // Sleeps `delayMs` when not 0; false refuses the transfer.
    virtual bool Gate(uint32_t delayMs);
};

// Proxy record filled by callers from their options.
struct ProxySettings
{
    int32_t Enabled = 0;  // 0 = no proxy
    XStr Host;
    int32_t Port = 0;
    XStr User;
    XStr Password;
};

class XTCPSocket
{
public:
    // Largest reply ReadResponse accepts, and the largest length a reply head
    // may announce; anything beyond is refused rather than buffered.
    static constexpr uint64_t kMaxReplyBytes = 64ull * 1024 * 1024;
    static constexpr uint64_t kMaxHeadBytes = 256 * 1024;
    // Connect time-out used when the caller gives no receive time-out.
    static constexpr uint32_t kDefaultConnectTimeoutMs = 30000;

    int32_t SendTimeout = 45000;
    int32_t SendChunk = 0;
    uint32_t Timeout = 0;
    uint8_t NumericHost = 0;
    XStr UserAgent;
    XStr Host;
    int32_t Port = 0;
    uint8_t UseProxy = 0;
    XStr ProxyUser;
    XStr ProxyPassword;
    uint8_t NotConnected = 0;
    int32_t Socket = 0;
    XMem Received;
    XStr SendTraceFile;
    XStr ReceiveTraceFile;
    XNetThrottle* Throttle;
    uint32_t LastActivity = 0;
    // GetTickCountMs() by which connecting, sending and receiving end, beside
    // the idle time-outs; 0 = none. Past it they fail with ETIMEDOUT.
    uint64_t Deadline = 0;
    // The length of the body of the last reply when its head named a transfer
    // coding (Content-Length does not count then; a chunked body is decoded
    // in Received); -1 otherwise.
    int64_t CodedBodyLength = -1;

    XTCPSocket();
    XTCPSocket(const XTCPSocket&) = delete;
    XTCPSocket& operator=(const XTCPSocket&) = delete;
    virtual ~XTCPSocket();

    virtual int Receive(void* buf, int len, XEvent* abort);
    virtual bool Send(const void* buf, uint32_t len);
    virtual bool AfterConnect(bool attached);

    // Connects to host:port (or to the proxy). The connect itself is bounded
    // by timeoutMs (kDefaultConnectTimeoutMs when 0) and ends early when the
    // abort event is set; timeoutMs is also the receive idle time-out.
    bool Connect(const char* host, int port, const char* userAgent, bool useProxy,
                 const char* proxyHost, int proxyPort, const char* proxyUser,
                 const char* proxyPassword, uint32_t timeoutMs, bool numericHost,
                 XEvent* abort = nullptr);
    bool Connect(const char* host, int port, const char* userAgent, const ProxySettings* proxy,
                 uint32_t timeoutMs, bool numericHost, XEvent* abort = nullptr);
    bool Attach(int fd, const char* userAgent, const char* host, uint32_t timeoutMs);
    bool Attach(int fd, const char* userAgent, uint32_t timeoutMs);

    int Close();
    int ShutdownSend();
    int ShutdownReceive();
    void SetBlocking(uint32_t timeoutMs);
    void SetNonBlocking();
    int SetSendBufferSize(int size);
    int SetReceiveBufferSize(int size);
    XNetThrottle* SetThrottle(XNetThrottle* throttle);

    bool SendRaw(const void* data, uint32_t len);
    // Writes one request. Text that would break the request apart (CR, LF or
    // NUL in the method, path, protocol, user agent, host or proxy
    // credentials, or extra header text that is not a sequence of non-empty
    // CR LF separated lines) is refused and nothing is sent.
    bool SendRequest(const char* method, const char* path, const char* extraHeaders,
                     const void* body, uint32_t bodyLen, const char* protocol, bool forceLength);
    bool Post(const void* body, uint32_t bodyLen, const char* path, const char* extraHeaders,
              int mode, uint32_t maxBytes, const char* protocol, bool shutdownAfterSend,
              XEvent* abort);
    bool Get(const char* path, const char* extraHeaders, int mode, uint32_t maxBytes,
             const char* protocol, bool shutdownAfterSend, XEvent* abort);

    // Modes: 0 until close (an error after data counts as success), 1 until
    // close (an error after data counts as success), 2 until close (errors
    // fail), 3 until the end of the head. A time-out always fails, and a
    // reply whose head announces a Content-Length fails when fewer body bytes
    // arrived. The head's framing is decided as the HTTP clients decide it:
    // one that cannot be trusted fails, and a body in chunked coding (the
    // last of the Transfer-Encoding codings) is decoded in Received, failing
    // when it is cut or broken.
    bool ReadResponse(int mode, uint32_t maxBytes, XEvent* abort);

    const char* GetBody(uint32_t* len) const;
    // Value after the index-th match of the pattern at the start of a header
    // line ('?' matches any byte).
    XStr FindHeader(const char* pattern, bool ignoreCase, int index) const;
    XStr GetHeaderText(uint32_t maxBytes) const;

    // Resolves the host (name lookup and connect share timeoutMs, and the
    // abort event ends either) and connects fd to it.
    static bool ConnectTo(int fd, const wchar_t* host, int port, bool numericHost,
                          uint32_t timeoutMs = kDefaultConnectTimeoutMs, XEvent* abort = nullptr);

private:
    bool EnsureRoom(uint64_t more);
    // After a reply came whole: false when its head's framing cannot be
    // trusted; decodes a chunked body in place and sets CodedBodyLength,
    // false when the chunks are cut or broken.
    bool DecodeCodedBody(uint64_t bodyStart);
    bool pastDeadline() const;
    static bool HeaderTextIsSafe(const char* text);
};

XStr FindHeaderTrimmed(XTCPSocket& socket, const char* pattern, bool ignoreCase, int index);

// Whether the complete reply head at the start of data has a
// Transfer-Encoding line.
bool HeadNamesTransferCoding(const char* data, uint64_t length);
// The Content-Length a reply head announces: -1 when there is none or the
// head names a transfer coding, -2 when the value is malformed, negative or
// above XTCPSocket::kMaxReplyBytes.
int64_t AnnouncedContentLength(const char* data, uint64_t length);
