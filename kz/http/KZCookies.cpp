/*
 * Keeps the cookies of HTTP replies and picks those that belong to a request. store parses one
 * Set-Cookie value, settles lifetime, domain and path, and then replaces, removes or adds an
 * entry; match filters the same list by host, path and connection into a map from name to value.
 * Both lower-case the host and cut the query off the path, since the comparisons are exact.
 * m_mutex guards the list, and expired entries are dropped when size or match walks it, so no
 * timer is needed.
 */
#include "kz/http/KZCookies.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileTime.h"
#include "kz/core/KZString.h"
#include "kz/http/KZHttpRequest.h"

#include <arpa/inet.h>

#include <cstring>

namespace KZ {

// ---- text helpers ----------------------------------------------------------------

bool endsWithNoCase(const char* text, const std::string& suffix)
{
    if (suffix.empty())
        return true;
    const std::size_t n = std::strlen(text);
    // The length test keeps the pointer below from starting before text. For "Set-Cookie" and
    // "cookie" the compare starts at 10 - 6 = 4.
    if (n < suffix.size())
        return false;
    return compareNoCase(text + n - suffix.size(), suffix.c_str()) == 0;
}

void splitTrimmed(std::list<std::string>& out, const char* first, const char* last, const char* sepFirst,
                  const char* sepLast)
{
    std::list<std::string> pieces;
    split(pieces, first, last, sepFirst, sepLast);
    for (const std::string& p : pieces) {
        std::size_t b = 0, e = p.size();
        // Bytes up to 32 are the space and control characters. The unsigned cast keeps UTF-8
        // bytes, negative where char is signed, from being trimmed as well.
        while (b < e && static_cast<unsigned char>(p[b]) <= 32)
            ++b;
        while (e > b && static_cast<unsigned char>(p[e - 1]) <= 32)
            --e;
        // Blank pieces are dropped, so "a; ;b" yields two entries.
        if (e > b)
            out.push_back(p.substr(b, e - b));
    }
}

// ---- cookie --------------------------------------------------------------------------

std::string& cookie::attribute(const char* name)
{
    // find and not operator[], which would add an empty attribute that hasAttribute then reports
    // as present.
    auto it = attributes.find(name);
    if (it == attributes.end())
        throwInvalidInput();
    return it->second;
}

const std::string& cookie::attribute(const char* name) const
{
    auto it = attributes.find(name);
    if (it == attributes.end())
        throwInvalidInput();
    return it->second;
}

bool cookie::hasAttribute(const std::string& name) const { return attributes.count(name) != 0; }

// ---- jar -------------------------------------------------------------------------------

namespace {

bool isIpAddress(const std::string& host)
{
    unsigned char buf[16];
    // The colon test catches forms inet_pton refuses, such as an IPv6 address in brackets; a host
    // name has no colon.
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1 ||
           host.find(':') != std::string::npos;
}

// RFC 6265 5.1.3: equal, or host ends with "." domain and is a name.
bool domainMatch(const std::string& host, const std::string& domain)
{
    if (host == domain)
        return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

// RFC 6265 5.1.4: the request path up to (not including) its last '/', or
// "/" when that leaves nothing.
std::string defaultPath(const std::string& requestPath)
{
    if (requestPath.empty() || requestPath[0] != '/')
        return "/";
    // "/a/b" gives "/a", while "/a" and "/" both give "/".
    const std::size_t last = requestPath.rfind('/');
    return last == 0 ? std::string("/") : requestPath.substr(0, last);
}

bool pathMatch(const std::string& requestPath, const std::string& p)
{
    if (requestPath == p)
        return true;
    if (requestPath.compare(0, p.size(), p) != 0)
        return false;
    // A shared prefix must end at a slash: "/docs" covers "/docs/x" but not "/docsx", and "/docs/"
    // brings its own slash.
    return (!p.empty() && p.back() == '/') || (requestPath.size() > p.size() && requestPath[p.size()] == '/');
}

// Suffixes under which many unrelated sites register their names. A cookie
// for one of them (or for a name without a dot, a top-level domain) would go
// to all of them. A short built-in list of the common ones: no copy of the
// full public-suffix list is kept.
bool isPublicSuffix(const std::string& domain)
{
    static const char* const suffixes[] = {
        "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "ltd.uk", "plc.uk", "net.uk", "sch.uk", "nhs.uk",
        "co.jp",  "ne.jp",  "or.jp",  "ac.jp",  "go.jp",  "com.au", "net.au", "org.au", "edu.au", "gov.au",
        "co.nz",  "org.nz", "net.nz", "com.br", "net.br", "org.br", "com.cn", "net.cn", "org.cn", "gov.cn",
        "com.tw", "co.kr",  "or.kr",  "co.in",  "net.in", "org.in", "co.za",  "com.mx", "com.ar", "com.tr",
        "co.il",  "com.sg", "com.hk", "com.my", "co.id",  "co.th",  "com.ua", "com.pl", "com.es", "com.cy",
    };
    // An empty name has no dot either and would count as a suffix, so store asks only about a
    // Domain that is not empty.
    if (domain.find('.') == std::string::npos)
        return true;
    for (const char* s : suffixes)
        if (domain == s)
            return true;
    return false;
}

std::string withoutQuery(const char* path)
{
    // A slash in the query, as in "/a?x=/b", would otherwise move the last slash that defaultPath
    // looks for.
    std::string p(path ? path : "");
    const std::size_t q = p.find_first_of("?#");
    if (q != std::string::npos)
        p.erase(q);
    return p;
}

} // namespace

// size and match call this with m_mutex held, so a clock set in m_clock must not call back into
// the jar: one thread would lock the mutex twice.
std::time_t cookieJar::now() const { return m_clock ? m_clock() : std::time(nullptr); }

std::size_t cookieJar::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::time_t t = now();
    // An expires of 0 marks a cookie without an end date; any other is gone from the very second
    // it names.
    m_cookies.remove_if([t](const cookie& c) { return c.expires != 0 && c.expires <= t; });
    return m_cookies.size();
}

void cookieJar::store(const char* host, const char* path, const char* setCookie, bool secureConnection)
{
    std::list<std::string> pieces;
    static const char kSemicolon[] = ";";
    splitTrimmed(pieces, setCookie, setCookie + std::strlen(setCookie), kSemicolon, kSemicolon + 1);
    if (pieces.empty())
        return;

    cookie c;
    const std::string& first = pieces.front();
    const std::size_t eq = first.find('=');
    // Without "=" eq is npos and substr takes the whole piece as the name. Only the first "="
    // splits, so "a=b=c" has the value "b=c".
    c.name = first.substr(0, eq);
    if (eq != std::string::npos)
        c.value = first.substr(eq + 1);
    const std::string requestHost = toLowerAscii(host);
    const std::string requestPath = withoutQuery(path);

    bool haveMaxAge = false;
    std::time_t expires = 0;
    bool expired = false;
    for (auto it = std::next(pieces.begin()); it != pieces.end(); ++it) {
        const std::size_t e = it->find('=');
        const std::string name = it->substr(0, e);
        const std::string value = e == std::string::npos ? std::string() : it->substr(e + 1);
        c.attributes[name] = value;
        if (compareNoCase(name.c_str(), "Max-Age") == 0) {
            // RFC 6265 5.2.2: an optional '-' and digits; anything else is ignored.
            const bool negative = !value.empty() && value[0] == '-';
            const std::string digits = negative ? value.substr(1) : value;
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // Set only for a well-formed number, so a bad Max-Age leaves Expires in force. Once
            // set, Max-Age wins in either order: a later Expires is skipped and an earlier one
            // overruled.
            haveMaxAge = true;
            // More than 12 digits are capped before stoll, which throws on a number too large for
            // long long.
            long long seconds = digits.size() > 12 ? 999999999999LL : std::stoll(digits);
            if (negative || seconds == 0) {
                expired = true;
            } else {
                expired = false;
                expires = now() + static_cast<std::time_t>(seconds);
            }
        } else if (compareNoCase(name.c_str(), "Expires") == 0 && !haveMaxAge) {
            const std::int64_t ft = parseHttpDate(value.c_str());
            if (ft == 0)
                continue;
            const std::int64_t unixTime =
                (ft - static_cast<std::int64_t>(fileTimeUnixEpoch)) / static_cast<std::int64_t>(fileTimeTicksPerSecond);
            expired = unixTime <= now();
            expires = expired ? 0 : static_cast<std::time_t>(unixTime);
        }
    }

    if (c.hasAttribute("Secure") && !secureConnection)
        return;

    std::string domainAttr;
    if (c.hasAttribute("Domain"))
        domainAttr = toLowerAscii(c.attribute("Domain").c_str());
    if (!domainAttr.empty() && domainAttr[0] == '.')
        domainAttr.erase(0, 1);
    if (!domainAttr.empty() && isPublicSuffix(domainAttr)) {
        // RFC 6265 5.3 step 5: a public suffix is refused as a Domain, unless
        // it is the very host, which then gets a host-only cookie.
        if (domainAttr != requestHost)
            return;
        domainAttr.clear();
    }
    if (domainAttr.empty()) {
        // Without a usable Domain the cookie is for this host alone: match then compares for
        // equality, and subdomains get nothing.
        c.hostOnly = true;
        c.domain = requestHost;
        c.attributes["Domain"] = host;
    } else {
        if (!domainMatch(requestHost, domainAttr))
            return; // a server may set cookies only for itself and its parents
        c.hostOnly = false;
        c.domain = domainAttr;
    }

    std::string p = c.hasAttribute("Path") ? c.attribute("Path") : std::string();
    // A Path that is absent or relative falls back to the folder of the request path, so a stored
    // path starts with a slash and is never empty.
    if (p.empty() || p[0] != '/')
        p = defaultPath(requestPath);
    c.path = p;
    c.attributes["Path"] = p;
    c.expires = expires;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!secureConnection) {
        // A reply in clear text never replaces or removes a Secure cookie of
        // the same name that would overlap it (RFC 6265bis 5.7 step 16):
        // anyone on the way could have written that reply.
        for (const cookie& old : m_cookies)
            if (old.name == c.name && old.hasAttribute("Secure") &&
                (domainMatch(old.domain, c.domain) || domainMatch(c.domain, old.domain)) &&
                pathMatch(c.path, old.path))
                return;
    }
    for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
        // These four fields are a cookie's identity, so a host-only and a domain cookie of one
        // name can live side by side. A server deletes by sending an expired cookie, which removes
        // its match and is not stored itself.
        if (it->name == c.name && it->domain == c.domain && it->path == c.path && it->hostOnly == c.hostOnly) {
            if (expired)
                m_cookies.erase(it);
            else
                *it = std::move(c);
            return;
        }
    }
    if (!expired)
        m_cookies.push_back(std::move(c));
}

void cookieJar::match(std::map<std::string, std::string, compareNoCaseLess>& out, const char* host, const char* path,
                      bool allowHttpOnly, bool secureConnection)
{
    out.clear();
    const std::string requestHost = toLowerAscii(host);
    const std::string requestPath = withoutQuery(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::time_t t = now();
    for (auto it = m_cookies.begin(); it != m_cookies.end();) {
        if (it->expires != 0 && it->expires <= t) {
            it = m_cookies.erase(it);
            continue;
        }
        const cookie& c = *it++;
        if (c.hasAttribute("HttpOnly") && !allowHttpOnly)
            continue;
        if (c.hasAttribute("Secure") && !secureConnection)
            continue;
        if (c.hostOnly ? requestHost != c.domain : !domainMatch(requestHost, c.domain))
            continue;
        if (!pathMatch(requestPath, c.path))
            continue;
        // The later cookie wins, with its own spelling of the name.
        out.erase(c.name);
        // emplace leaves an existing key alone, so without the erase the earlier value would stay.
        out.emplace(c.name, c.value);
    }
}

} // namespace KZ
