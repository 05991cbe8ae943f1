// HTTP and HTTPS client for streamed reads (audio from addresses) and whole
// downloads: connects directly, with TLS for https, or through an HTTP proxy
// (https through a CONNECT tunnel), writes one request, reads the head and
// hands out the body piece by piece.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/http/XHTTPMessage.h"
#include "kz/net/XTCPSocket.h"
#include "kz/net/XTCPSocketStd.h"

class XEvent;

struct XHTTPOptions
{
    XStr UserAgent;
    ProxySettings Proxy;
    int32_t Timeout = 30000;   // ms, the client's wait limit
    // ms for the whole transfer (redirects, connects and the body included),
    // beside the wait limit; 0 or below = none.
    int32_t Deadline = 120000;
    int32_t MaxRequests = 5;   // requests including redirects; below 1 nothing is done
    int32_t MaxResponse = -1;  // body limit; negative = the client's (none)
    XEvent* Cancel = nullptr;
    XStrList Headers;
    XStr CAFile;               // certificates to trust; empty = the system trust store
};

class XHTTPClient : public XTCPSocketBuffered<XTCPSocket_SSL>
{
public:
    int32_t ConnectRetries = 0;
    uint8_t KeepAlive = 0;
    XStr ConnectedHost;
    int32_t ConnectedPort = 0;
    uint8_t ConnectedTLS = 0;
    XHTTPURLParts URL;
    XStr UserAgent;
    ProxySettings Proxy;
    XStr Method;
    XStr Protocol;
    XStrList RequestHeaders;
    XMem RequestBody;
    XHTTPStatusLine StatusLine;
    XStrList ResponseHeaders;

    // Streaming state. A caller that seeks sets EndOfBody 1 and ContentLength,
    // Position and HeadersDone 0, then sends the request again.
    uint8_t EndOfBody = 1;
    uint8_t Chunked = 0;
    int64_t ChunkSize = -1;
    int64_t ChunkPos = -1;
    int64_t ContentLength = -1;  // -1 = none
    int64_t Position = 0;
    uint8_t HeadersDone = 0;
    // The body ended by a failure (cut short, broken framing, time-out or
    // abort), not by its end: what was read is incomplete.
    uint8_t BodyError = 0;

    // Whole-response state.
    XMem ResponseBody;
    int64_t MaxResponse = -1;  // -1 = no limit, 0 = do not read the body
    // The body was longer than MaxResponse: ResponseBody holds only its start.
    uint8_t BodyCut = 0;

    explicit XHTTPClient(const wchar_t* method = nullptr, uint32_t timeoutMs = 20000);
    ~XHTTPClient() override;

    bool SetURL(const XStr& url);
    static void AddRequestHeader(XStrList& list, const XStr& name, const XStr& value);
    void UseHTTP10();
    void UseHTTP11();
    bool IsHTTP10() const;
    bool IsHTTP11() const;

    // Opens the connection for URL, or keeps the open one when it goes to the
    // same place and the last response on it was complete with keep-alive.
    bool Connect(XEvent* cancel);
    void Disconnect();
    bool WriteRequest(XEvent* cancel);
    // Sends the request and reads the response head (with the cancel event).
    bool SendRequest(XEvent* cancel);
    // Body bytes; 0 at the end of the body (BodyError tells a failure).
    uint32_t Read(void* buf, uint32_t len, XEvent* abort);
    XStr GetResponseHeader(const XStr& name, const wchar_t* def) const;
    // The absolute target of a 301/302/303/307/308 answer; empty otherwise,
    // and for a move from https to http.
    XStr GetRedirectURL() const;
    bool Exchange(XEvent* cancel);
    bool Transact(XEvent* cancel);
    void ApplyOptions(const XHTTPOptions& options);

private:
    struct Target;
    Target target() const;
    bool connectTunnel(const Target& t, XEvent* cancel);
    bool exchange(XEvent* cancel, bool* retryable);
    bool readHead(XEvent* cancel, bool* started);
    uint32_t failBody();
    void bodyComplete();
    bool retryAllowed() const;

    bool mReusable = false;     // the open connection may carry the next request
    bool mReused = false;       // the request in progress went over a kept connection
    bool mKeepAgreed = false;   // this response leaves the connection open
    XStr mConnectedVia;         // proxy of a tunnel, empty when direct
    KZ::responseFraming mFraming; // how the body of the response in hand ends
};

bool HTTPDownload(const XHTTPOptions& options, const XStr& url, XMem& out);
bool HTTPProbeContentType(const XHTTPOptions& options, const XStr& url, XStr& contentType);
XStr HTTPGetContentType(const XHTTPOptions& options, const XStr& url);
bool HTTPPost(const XHTTPOptions& options, const XStr& url, const void* data, uint32_t len, XMem* out);
bool CopyHTTPResponse(XMem& out, const XMem& body);
