/*
 * Carries out the HTTP exchanges of the online lookups: builds the request from settings and
 * addresses, sends it and collects a reply of limited size. LookupRequest and LookupHostRequest
 * are two ways to fill a LookupExchange; both pass it to RunLookupExchange, which applies the
 * checks, the proxy, the abort event and the error handling in one place. An address marked as
 * outside gets a further check, on the connected peer when going direct, or on the address written
 * in the URL when a proxy is used. A failed exchange comes back as false, and a per-thread counter
 * can note whether servers were reached.
 */
#include "art/lookup/LookupHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/settings/XRegistry.h"
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/http/KZUrl.h"
#include "kz/net/KZNetStream.h"
#include "kz/net/XNetText.h"
#include "tags/fields/FieldLists.h"

namespace {

// Redirects of a lookup reply; more is a loop or a trap.
constexpr std::uint32_t kMaxLookupRedirects = 5;

// Tests the address against blocks that are not ordinary internet hosts. The first octet is the
// top byte, so a caller must convert from network order first. From 224 up lie multicast, the
// reserved block and broadcast.
bool IsPublicIPv4(uint32_t a)  // host byte order
{
    const uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224)
        return false;
    if (b0 == 100 && (b1 & 0xC0) == 64)  // shared address space
        return false;
    if (b0 == 169 && b1 == 254)
        return false;
    if (b0 == 172 && (b1 & 0xF0) == 16)
        return false;
    if (b0 == 192 && b1 == 168)
        return false;
    if (b0 == 192 && b1 == 0 && ((a >> 8) & 0xFF) == 0)
        return false;
    if (b0 == 198 && (b1 & 0xFE) == 18)  // benchmarking
        return false;
    return true;
}

// Address families other than IPv4 and IPv6 count as not public.
bool IsPublicAddress(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        return IsPublicIPv4(ntohl(in.sin_addr.s_addr));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        const uint8_t* b = in6.sin6_addr.s6_addr;
        // An IPv4 address can arrive in IPv6 form, such as ::ffff:192.168.0.1. It is judged by its
        // last four bytes, or the IPv4 blocks would not apply to it.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, mapped, 12) == 0)
            return IsPublicIPv4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
        bool zeroPrefix = true;
        // The last byte is left out of the test, so everything from :: to ::ff is refused.
        for (int i = 0; i < 15; ++i)
            zeroPrefix = zeroPrefix && b[i] == 0;
        if (zeroPrefix)  // :: and ::1
            return false;
        // These are fc00::/7 (unique local), ff00::/8 (multicast) and fe80::/10 (link local),
        // where the second byte runs from 80 to BF.
        if ((b[0] & 0xFE) == 0xFC || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80))
            return false;
        return true;
    }
    return false;
}

// The numeric form of the address without a port; empty for other families, which PublicPeersOnly
// checks before searching the allowed list.
std::string AddressText(const sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    return text;
}

XStrList AllowedLookupAddresses()
{
    XStr text;
    XRegistry::GetString(text, L"Art-LookupAllowedHosts");
    XStrList parts, out;
    parts.Split(text.p, L",");
    for (int64_t i = 0; i < parts.Count(); ++i) {
        XStr item = parts[i];
        item.TrimLeft();
        item.TrimRight();
        if (!item.IsEmpty())
            out.Add(item);
    }
    return out;
}

// The connect hook of outside addresses: the peer the name resolved to must
// be a public address (or one the settings allow).
KZ::netStream::connectHook PublicPeersOnly()
{
    // Read once and captured by copy, because the hook runs after this function has returned.
    const XStrList allowed = AllowedLookupAddresses();
    return [allowed](KZ::socketHandle& socket, int event) {
        if (event != KZ::netStream::hookConnected)
            return;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // The socket is asked for its peer instead of resolving the name again, since a second
        // resolution could give another address than the one in use. The exceptions thrown here
        // end up in RunLookupExchange, which returns false.
        if (::getpeername(socket.descriptor, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            throw KZ::network_error("no peer address");
        if (IsPublicAddress(ss))
            return;
        const XStr text(AddressText(ss));
        if (!text.IsEmpty() && allowed.Find(text.p, true))
            return;
        throw KZ::network_error("address refused");
    };
}

// A proxy resolves the name itself: only an address written in the URL can
// be checked here.
bool LiteralHostAllowed(const std::string& host)
{
    // inet_pton takes no brackets, so "[::1]" is tested as "::1".
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Text that parses as neither family is a host name and passes here.
    if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1)
        ss.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1)
        ss.ss_family = AF_INET6;
    else
        return true;
    return IsPublicAddress(ss) || AllowedLookupAddresses().Find(XStr(AddressText(ss)).p, true);
}

std::string Utf8Of(const XStr& text)
{
    return WideToUtf8String(text.p, size_t(-1));
}

} // namespace

bool OnlineLookupsAllowed()
{
    return SNGlobalOptions::allowInterentAccess();
}

ProxySettings ReadLookupProxySettings()
{
    XStr host, user, password, port;
    XRegistry::GetString(host, L"CD-CDDBProxyServer");
    XRegistry::GetString(user, L"CD-CDDBProxyUser");
    XRegistry::GetString(password, L"AL-GPJZHwiyoIrxk");
    XRegistry::GetString(port, L"CD-CDDBProxyPort");
    return LookupProxySettings(XRegistry::GetDWORD(L"CD-Proxy") != 0, host, port, user, password);
}

ProxySettings LookupProxySettings(bool enabled, const XStr& host, const XStr& portText, const XStr& user,
                                  const XStr& password)
{
    ProxySettings p;
    p.Enabled = enabled ? 1 : 0;
    p.Host = host;
    p.User = user;
    p.Password = password;
    // Text that does not give a number from 1 to 65535 becomes 0, which LookupProxyUrl takes as no
    // port to write; "70000" gives 0.
    const int64_t n = portText.ToInt64();
    p.Port = n > 0 && n <= 0xFFFF ? int32_t(n) : 0;
    return p;
}

bool ParseLookupBase(const XStr& urlText, LookupBase& out)
{
    KZ::url u;
    if (!u.parse(Utf8Of(urlText).c_str(), nullptr))
        return false;
    if (u.scheme != "http" && u.scheme != "https")
        return false;
    if (!u.user.empty() || u.host.find_first_of("/?#% \r\n") != std::string::npos)
        return false;
    out.Https = u.scheme == "https";
    out.Host = XStr(u.host);
    const unsigned port = unsigned(std::atoi(u.port.c_str()));
    out.Port = port == KZ::url::defaultPort(u.scheme.c_str()) ? 0 : uint16_t(port);
    std::string prefix = u.path;
    const size_t q = prefix.find_first_of("?#");
    if (q != std::string::npos)
        prefix.erase(q);
    // Callers append paths that begin with a slash, so one left here would be doubled.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    out.PathPrefix = XStr(prefix);
    return true;
}

std::string LookupHostUrl(bool https, const XStr& host, uint16_t port, const XStr& path)
{
    std::string url = https ? "https://" : "http://";
    // A base address's IPv6 literal comes without its brackets.
    const std::string name = Utf8Of(host);
    url += name.find(':') == std::string::npos ? name : "[" + name + "]";
    if (port != 0)
        url += ":" + std::to_string(port);
    url += Utf8Of(path);
    return url;
}

// The default replaces only a missing or empty setting. One that is present but cannot be parsed
// gives false, so the lookup does not quietly go to another server.
bool ReadLookupBase(const wchar_t* setting, const wchar_t* defaultUrl, LookupBase& out)
{
    XStr text;
    if (!XRegistry::GetString(text, setting) || text.IsEmpty())
        text = defaultUrl;
    return ParseLookupBase(text, out);
}

// Strict check that DecodeReplyText uses to choose between UTF-8 and the ANSI code page. Each
// round takes one character: the lead byte sets the length and the first bits, and each following
// byte adds six more. E2 82 AC gives 0x20AC. Empty input is valid.
bool IsValidUtf8Bytes(const uint8_t* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction because i is below n here, so it cannot wrap; a character cut
        // off at the end makes the text invalid.
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The smallest value that needs each length, indexed by the length. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong, as are surrogates and values past 0x10FFFF.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

XStr DecodeReplyText(const uint8_t* bytes, size_t length)
{
    if (!bytes || !length)
        return XStr();
    const char* text = reinterpret_cast<const char*>(bytes);
    // The choice is made for the whole block: a single invalid byte makes all of it read as ANSI.
    if (IsValidUtf8Bytes(bytes, length)) {
        // A byte-order mark is not part of the text.
        if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            return XStr::FromUTF8Bytes(text + 3, length - 3);
        return XStr::FromUTF8Bytes(text, length);
    }
    return XStr::FromAnsiBytes(text, length);
}

bool IsAcceptableOutsideUrl(const std::string& text)
{
    if (text.empty() || text.size() > 8192)
        return false;
    // Spaces and control characters, line breaks among them, could split the request line or its
    // headers. Bytes from 0x80 up pass.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return false;
    KZ::url u;
    if (!u.parse(text.c_str(), nullptr))
        return false;
    return (u.scheme == "http" || u.scheme == "https") && !u.host.empty();
}

// Ties the abort event to the transfers made while this object lives. Without an event, or with
// one that has no descriptor, nothing is set up and the transfer cannot be aborted this way.
LookupAborter::LookupAborter(XEvent* abort)
{
    if (!abort || abort->fd[0] < 0)
        return;
    m_aborter.emplace(KZ::observeDescriptor{abort->fd[0]});
    // The scope points into m_aborter, so the aborter has to be in place first.
    m_scope.emplace(&*m_aborter);
}

void ConfigureLookupHttp(const ProxySettings& proxy, const XStr& userAgent, KZ::httpRequest& request,
                         int32_t timeoutMs)
{
    // Milliseconds become seconds: 5000 gives 5.0 for both limits. With 0 or less neither is set
    // here.
    if (timeoutMs >= 1) {
        const double seconds = timeoutMs / 1000.0;
        request.connection.setTimeout(seconds);
        // The per-wait time-out alone lets a server that drips its reply
        // hold the lookup for ever.
        request.setDeadline(seconds);
    }
    // A proxy that cannot be written as an address fails the request: going
    // without it would pass the proxy by.
    const std::optional<std::string> proxyUrl = LookupProxyUrl(proxy);
    if (!proxyUrl)
        throw KZ::invalid_proxy_url(KZ::text::invalidProxyUrl);
    if (!proxyUrl->empty())
        request.setProxy(proxyUrl->c_str());
    if (!userAgent.IsEmpty())
        request.addHeader(("user-agent: " + Utf8Of(userAgent)).c_str());
}

// Has three outcomes: an empty string when no proxy is to be used, nullopt when the host cannot be
// written as an address, and otherwise the proxy's URL. Callers must keep the first two apart,
// since only the first permits a direct connection.
std::optional<std::string> LookupProxyUrl(const ProxySettings& proxy)
{
    if (!proxy.Enabled || proxy.Host.IsEmpty())
        return std::string();
    // The host goes into the address as it is written: one holding what
    // ends or splits the host part would send the lookups, and the proxy
    // password, to another host or port.
    std::string host = Utf8Of(proxy.Host);
    for (const unsigned char c : host)
        if (c <= 0x20 || c == 0x7F)
            return std::nullopt;
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if ((bracketed ? host.substr(1, host.size() - 2) : host).find_first_of("/?#@[]") != std::string::npos)
        return std::nullopt;
    // An IPv6 literal goes in brackets; a single ':' is a port written
    // with the host.
    if (!bracketed && std::count(host.begin(), host.end(), ':') > 1)
        host = "[" + host + "]";
    // User and password go into the proxy address escaped, so that a ':'
    // or '@' in them cannot change where it points.
    std::string url = "http://";
    // A password is written only together with a user name; without one it is ignored.
    if (!proxy.User.IsEmpty()) {
        url += Utf8Of(UrlEncodeAlnum(proxy.User.p));
        if (!proxy.Password.IsEmpty())
            url += ":" + Utf8Of(UrlEncodeAlnum(proxy.Password.p));
        url += "@";
    }
    url += host;
    if (proxy.Port != 0)
        url += ":" + std::to_string(proxy.Port);
    return url;
}

// Empty lines are dropped. Each line is decoded by itself, so one that is not UTF-8 does not
// change how the others are read.
void SplitHeaderLines(const std::string& headers, XStrList& out)
{
    out.Clear();
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find("\r\n", at);
        if (end == std::string::npos)
            end = headers.size();
        if (end > at)
            out.Add(DecodeReplyText(reinterpret_cast<const uint8_t*>(headers.data() + at), end - at));
        // After a last line without a line break this lands past the end, which stops the loop.
        at = end + 2;
    }
}

// An empty block is handled apart, so bytes may be null when length is 0.
void AssignMem(XMem& out, const void* bytes, size_t length)
{
    if (length == 0) {
        out.SetSize(0);
        out.dataLength = 0;
        return;
    }
    out.Set(bytes, length);
    out.dataLength = length;
}

namespace {

// Belongs to one thread: exchanges run on another thread are not counted unless that thread opens
// its own LookupReachScope.
thread_local LookupReach* t_reach = nullptr;

void NoteReach(bool reached, XEvent* abort)
{
    if (!t_reach)
        return;
    // A failure after the abort event was set says nothing about the server, so it is not counted.
    if (reached)
        ++t_reach->reached;
    else if (!abort || !abort->IsSet())
        ++t_reach->unreached;
}

} // namespace

// Scopes nest: the previous counter is kept and put back on destruction. A scope must therefore
// end on the thread that opened it, and the counter must outlive it.
LookupReachScope::LookupReachScope(LookupReach* reach) : m_saved(t_reach)
{
    t_reach = reach;
}

LookupReachScope::~LookupReachScope()
{
    t_reach = m_saved;
}

// Runs one exchange from start to end. The results are cleared first, so a reused exchange cannot
// show an earlier answer. An attempt turned down before sending counts neither as reached nor as
// unreached. If sending throws, StatusLine and Headers stay empty even when the server did answer.
bool RunLookupExchange(LookupExchange& x)
{
    x.StatusLine.clear();
    x.Headers.clear();
    x.Reply.clear();
    if (!OnlineLookupsAllowed())
        return false;
    if (x.Outside && !IsAcceptableOutsideUrl(x.Url))
        return false;
    try {
        // Declared before the request, so it is destroyed after it and abort stays observed for
        // the request's whole life.
        LookupAborter aborter(x.Abort);
        KZ::httpRequest request;
        request.maxRedirects = kMaxLookupRedirects;
        request.acceptErrorStatus = x.AcceptErrorStatus;
        ConfigureLookupHttp(x.Proxy, x.UserAgent, request, x.TimeoutMs);
        if (!x.RawHeaders.empty())
            request.addRawHeaders(x.RawHeaders.c_str());
        if (x.Outside) {
            // Through a proxy the connected peer is the proxy itself, which may well have a
            // private address, so the peer check is used only for direct connections.
            if (x.Proxy.Enabled && !x.Proxy.Host.IsEmpty()) {
                KZ::url u;
                if (!u.parse(x.Url.c_str(), nullptr) || !LiteralHostAllowed(u.host))
                    return false;
            } else {
                request.connection.addConnectHook(PublicPeersOnly());
            }
        }
        // Depends on HasBody and not on the length, so a POST with nothing to send still goes
        // through setPostData.
        if (x.HasBody)
            request.setPostData(static_cast<const std::uint8_t*>(x.Body), x.BodyLength, "");
        try {
            request.send(x.Url.c_str(), x.Method);
        } catch (...) {
            // A reply head with an error status is an answer all the same.
            NoteReach(!request.statusLine.empty(), x.Abort);
            throw;
        }
        NoteReach(true, x.Abort);
        x.StatusLine = request.statusLine;
        x.Headers = request.responseHeaders;
        const std::uint64_t announced = request.contentLength();
        // All bits set means that no length was announced. A reply announced as too large is given
        // up before any of it is read.
        if (announced != ~std::uint64_t(0) && announced > x.MaxBodyBytes)
            return false;
        char buffer[65536];
        for (;;) {
            const std::uint64_t got = request.read(buffer, sizeof buffer);
            if (got == 0)
                break;
            // Checked again while reading, since the length may be missing. The test comes before
            // the append, so Reply never grows past the limit.
            if (x.Reply.size() + got > x.MaxBodyBytes)
                return false;
            x.Reply.append(buffer, size_t(got));
        }
        return true;
    } catch (...) {
        // Lookups never report errors: the source simply yields nothing.
        x.Reply.clear();
        return false;
    }
}

// The proxy settings are read when the request is made; later changes to them do not affect it.
LookupRequest::LookupRequest() : Proxy(ReadLookupProxySettings()) {}

// Fills an exchange from the fields of this request and copies the status line and headers back
// whether or not it succeeded. out is written only on success with a non-empty reply; otherwise it
// keeps its earlier content, so callers should pass an empty block or check the result.
bool LookupRequest::Send(const XStr& url, const char* method, const void* body, size_t length, XMem& out)
{
    LookupExchange x;
    x.Url = Utf8Of(url);
    // An address without a scheme is taken as http. This comes before the exchange's own URL
    // check, which requires a scheme.
    if (x.Url.find("://") == std::string::npos)
        x.Url = "http://" + x.Url;
    x.Method = method;
    x.Body = body;
    x.BodyLength = length;
    x.HasBody = std::strcmp(method, "POST") == 0;
    x.Proxy = Proxy;
    UserAgentHeader = UserAgent;
    x.UserAgent = UserAgentHeader;
    x.TimeoutMs = TimeoutMs;
    if (ExtraHeaders.Count() > 0)
        x.RawHeaders = Utf8Of(ExtraHeaders.Join(L"\r\n"));
    x.Abort = Abort;
    x.Outside = OutsideAddress;
    x.MaxBodyBytes = MaxBodyBytes;
    const bool ok = RunLookupExchange(x);
    StatusLine = XStr(x.StatusLine);
    SplitHeaderLines(x.Headers, HeaderLines);
    if (ok && !x.Reply.empty())
        AssignMem(out, x.Reply.data(), x.Reply.size());
    return ok;
}

bool LookupRequest::Get(const XStr& url, XMem& out)
{
    return Send(url, "GET", nullptr, 0, out);
}

bool LookupRequest::Post(const XStr& url, const void* body, size_t length, XMem& out)
{
    return Send(url, "POST", body, length, out);
}

LookupHostRequest::LookupHostRequest() : Proxy(ReadLookupProxySettings()) {}

// Joins Host, Port and path into the URL, with kLookupHttps choosing the scheme. It does not mark
// the address as outside, as the host comes from the caller's base address and not from a reply.
bool LookupHostRequest::Get(const XStr& path, const wchar_t* extraHeaders, int32_t timeoutMs, uint32_t flags)
{
    LookupExchange x;
    x.Url = LookupHostUrl((flags & kLookupHttps) != 0, Host, Port, path);
    x.Proxy = Proxy;
    x.UserAgent = UserAgent;
    x.TimeoutMs = timeoutMs;
    if (extraHeaders && *extraHeaders)
        x.RawHeaders = Utf8Of(XStr(extraHeaders));
    x.Abort = Abort;
    x.MaxBodyBytes = MaxBodyBytes;
    const bool ok = RunLookupExchange(x);
    StatusLine = XStr(x.StatusLine);
    SplitHeaderLines(x.Headers, HeaderLines);
    // Replaced on each call, unlike the output of LookupRequest, so no body of an earlier call
    // remains.
    AssignMem(Body, x.Reply.data(), x.Reply.size());
    return ok;
}

bool HttpGet(const XStr& url, XMem& out, const wchar_t* userAgent, XEvent* abort, uint64_t maxBytes)
{
    LookupRequest request;
    if (userAgent)
        request.UserAgent = userAgent;
    request.Abort = abort;
    // Meant for addresses taken from replies, such as the iTunes picture, so the outside checks
    // apply to each call.
    request.OutsideAddress = true;
    request.MaxBodyBytes = maxBytes;
    return request.Get(url, out);
}
