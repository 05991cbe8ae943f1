// The HTTP layer under every online lookup of the album art search: request
// records with user agent, time-out, proxy (the "CD-Proxy" settings) and
// abort event, one-shot GET and POST with capped bodies, the addresses the
// lookups go to (settings), and the guard on addresses that come from
// replies or search templates rather than from the settings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/core/KZWait.h"
#include "kz/net/XTCPSocket.h"

#include <optional>

namespace KZ {
class httpRequest;
}

// Largest bodies taken: replies that are parsed (JSON, HTML pages, server
// text), pictures and the search template file. A reply that announces or
// sends more is dropped whole.
inline constexpr uint64_t kLookupMaxTextBytes = 4ull << 20;
inline constexpr uint64_t kLookupMaxPictureBytes = 20ull << 20;
inline constexpr uint64_t kLookupMaxTemplateBytes = 256ull << 10;
// Pictures with more pixels than this are dropped before anything decodes them.
inline constexpr uint64_t kLookupMaxPicturePixels = 64ull << 20;

// LookupHostRequest::Get flag: https instead of http.
inline constexpr uint32_t kLookupHttps = 0x800000;

// False while the user has switched online services off ("NoInternetForSN"):
// then no request of the lookups is sent at all.
bool OnlineLookupsAllowed();

// The proxy of the lookups from "CD-Proxy" (on), "CD-CDDBProxyServer",
// "CD-CDDBProxyPort", "CD-CDDBProxyUser" and "AL-GPJZHwiyoIrxk" (password).
ProxySettings ReadLookupProxySettings();
// The same from the texts of those settings: the port text read as a
// decimal number, 0 (the scheme's default) when it is not one from 1 to
// 65535.
ProxySettings LookupProxySettings(bool enabled, const XStr& host, const XStr& portText, const XStr& user,
                                  const XStr& password);
// The address the lookups reach the proxy at ("http://user:password@host:port",
// user and password escaped, an IPv6 host in brackets); empty when no proxy
// is used; nothing when the host holds a blank, a control character or one
// of "/?#@[]" (but for the brackets of a whole literal), with which the
// address would point elsewhere: then every lookup fails.
std::optional<std::string> LookupProxyUrl(const ProxySettings& proxy);

// A base address from the settings ("scheme://host[:port][/prefix]"); the
// default when the setting is missing or empty. False when it is not an
// http or https address.
struct LookupBase
{
    bool Https = true;
    XStr Host;
    uint16_t Port = 0;  // 0 = the scheme's default
    XStr PathPrefix;    // without a trailing "/"
};
bool ReadLookupBase(const wchar_t* setting, const wchar_t* defaultUrl, LookupBase& out);
bool ParseLookupBase(const XStr& url, LookupBase& out);
// The address of a path on a host as LookupHostRequest asks for it.
std::string LookupHostUrl(bool https, const XStr& host, uint16_t port, const XStr& path);

// Text of a reply body: UTF-8 when the bytes are valid UTF-8, else
// Windows-1252 (old servers that still send it).
XStr DecodeReplyText(const uint8_t* bytes, size_t length);
bool IsValidUtf8Bytes(const uint8_t* bytes, size_t length);

// Addresses chosen by a reply or a template: http or https, no line breaks,
// spaces or control characters, a host. The connection is refused later too
// when the name resolves to a loopback, private, link-local or otherwise
// non-public address, unless the address or host name is listed in the
// setting "Art-LookupAllowedHosts" (comma-separated).
bool IsAcceptableOutsideUrl(const std::string& utf8Url);

// Installs an aborter that watches the event for the calling thread while
// the object lives; nothing without an event.
class LookupAborter
{
public:
    explicit LookupAborter(XEvent* abort);
    LookupAborter(const LookupAborter&) = delete;
    LookupAborter& operator=(const LookupAborter&) = delete;

private:
    std::optional<KZ::aborter> m_aborter;
    std::optional<KZ::aborterScope> m_scope;
};

// Time-out (1 or more: ms / 1000 seconds per wait and for the whole
// exchange), proxy and "user-agent" line of one request.
void ConfigureLookupHttp(const ProxySettings& proxy, const XStr& userAgent, KZ::httpRequest& request,
                         int32_t timeoutMs);

class LookupRequest
{
public:
    XStr UserAgentHeader;
    XStr StatusLine;
    XStrList HeaderLines;
    ProxySettings Proxy;
    XStr UserAgent = L"Sonalto";
    int32_t TimeoutMs = 20000;
    XStrList ExtraHeaders;
    XEvent* Abort = nullptr;
    // Beyond the classic record: the body cap, and whether the address came
    // from outside (a reply or a template) and so passes the address guard.
    uint64_t MaxBodyBytes = kLookupMaxTextBytes;
    bool OutsideAddress = false;

    // Reads the proxy settings.
    LookupRequest();
    LookupRequest(const LookupRequest&) = default;
    LookupRequest& operator=(const LookupRequest&) = default;
    void Copy(const LookupRequest& other) { *this = other; }

    // "http://" is put in front of an address without "://". An empty body
    // leaves out as it was. False on any failure (network, time-out, abort,
    // error status, a body over the cap, a refused address).
    bool Get(const XStr& url, XMem& out);
    bool Post(const XStr& url, const void* body, size_t length, XMem& out);

private:
    bool Send(const XStr& url, const char* method, const void* body, size_t length, XMem& out);
};

class LookupHostRequest
{
public:
    XStr UserAgent;
    XStr StatusLine;
    XStrList HeaderLines;
    ProxySettings Proxy;
    XEvent* Abort = nullptr;
    XMem Body;
    XStr Host;
    uint16_t Port = 0;
    uint64_t MaxBodyBytes = kLookupMaxTextBytes;

    LookupHostRequest();
    bool Get(const XStr& path, const wchar_t* extraHeaders, int32_t timeoutMs, uint32_t flags);
};

// One GET with a new request record; the address is treated as outside.
bool HttpGet(const XStr& url, XMem& out, const wchar_t* userAgent, XEvent* abort,
             uint64_t maxBytes = kLookupMaxPictureBytes);

// Whether the exchanges of one lookup reached their peers: a source thread
// that holds a LookupReachScope on it has each of its exchanges counted,
// as reached when a reply head came back (whatever its status), as
// unreached when none did (no route, no name, refused, timed out). An
// exchange that is never sent (online services off, a refused address) or
// that was aborted counts as neither.
struct LookupReach
{
    std::atomic<int32_t> reached{0};
    std::atomic<int32_t> unreached{0};
    // Something was asked, and no peer answered.
    bool NoneReached() const { return unreached.load() > 0 && reached.load() == 0; }
};
class LookupReachScope
{
public:
    explicit LookupReachScope(LookupReach* reach);
    ~LookupReachScope();
    LookupReachScope(const LookupReachScope&) = delete;
    LookupReachScope& operator=(const LookupReachScope&) = delete;

private:
    LookupReach* m_saved;
};

// One exchange as the records above run it; exposed for the server client.
struct LookupExchange
{
    std::string Url;
    const char* Method = "GET";
    const void* Body = nullptr;
    size_t BodyLength = 0;
    bool HasBody = false;
    ProxySettings Proxy;
    XStr UserAgent;
    int32_t TimeoutMs = 20000;
    std::string RawHeaders;  // lines joined by CR LF
    XEvent* Abort = nullptr;
    bool Outside = false;
    bool AcceptErrorStatus = false;
    uint64_t MaxBodyBytes = kLookupMaxTextBytes;

    std::string StatusLine;
    std::string Headers;
    std::string Reply;
};
bool RunLookupExchange(LookupExchange& exchange);

// Header lines of a reply head (CR LF separated) as a list.
void SplitHeaderLines(const std::string& headers, XStrList& out);
// Copies bytes into a record (empty: size 0).
void AssignMem(XMem& out, const void* bytes, size_t length);
