/*
 * Splits an address into six stored fields and joins them again. parse cuts off the scheme first,
 * then the path, then the user information, and divides what remains into host and port; the
 * constructor turns its false into an exception. Printing strings the part functions together,
 * each adding the punctuation that parse removed. A default port is stored on parsing and left out
 * on printing, so the comparisons treat an explicit and an omitted default port alike.
 */
#include "kz/http/KZUrl.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/http/KZHttpText.h"

#include <cstring>

namespace KZ {

namespace {

// RFC 3986 "unreserved" and "sub-delims": everything else in user information
// is escaped, so ':', '@', '/', '?', '#', '%', '[' and ']' never end a part.
bool keepInUserInfo(unsigned char c)
{
    // strchr also matches the terminating zero of its list, so without the test for 0 a zero byte
    // would go out unescaped.
    return isUrlUnreserved(static_cast<char>(c)) || (c != 0 && std::strchr("!$&'()*+,;=", c));
}

void appendUserInfoPart(std::string& out, const std::string& s)
{
    appendPercentEncoded(out, s.data(), s.size(), keepInUserInfo);
}

} // namespace

url::url(const char* text, const char* defaultScheme)
{
    if (!parse(text, defaultScheme))
        throw invalid_url(text::invalidUrl);
}

// The fields are cleared before the text is copied, so neither argument may point into this
// object. A failed parse can leave some fields filled, but host is set last and stays empty.
bool url::parse(const char* text, const char* defaultScheme)
{
    scheme.clear();
    user.clear();
    password.clear();
    host.clear();
    port.clear();
    path.clear();

    const std::string all(text);
    std::size_t restStart = 0;
    const std::size_t sep = all.find("://");
    if (sep != std::string::npos) {
        // An empty scheme would print without "://" and read back as a host.
        if (sep == 0)
            return false;
        scheme = toLowerAscii(all.substr(0, sep).c_str());
        restStart = sep + 3;
    } else {
        if (!defaultScheme)
            return false;
        scheme = defaultScheme;
    }

    const std::size_t authEnd = all.find_first_of("/?#", restStart);
    const std::string authority = all.substr(restStart, authEnd == std::string::npos ? std::string::npos : authEnd - restStart);
    if (authEnd == std::string::npos)
        path = "/";
    else if (all[authEnd] == '/')
        path = all.substr(authEnd);
    else
        path = "/" + all.substr(authEnd);

    std::string hostPort = authority;
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        // A colon behind the '@' belongs to the port: in "u@h:80" it stands at 3, the '@' at 1,
        // and the whole "u" is the user. Without a colon npos is larger than at, with the same
        // result. Decoding follows the split, so an escaped colon does not divide.
        const std::size_t colon = authority.find(':');
        if (colon < at) {
            user = uriDecode(authority.data(), colon);
            password = uriDecode(authority.data() + colon + 1, at - colon - 1);
        } else {
            user = uriDecode(authority.data(), at);
        }
        hostPort = authority.substr(at + 1);
    }

    std::string h;
    bool hasPort = false;
    // "[::1]:8080" gives "::1" and "8080". A second colon behind the bracket, as in "[::1]:80:90",
    // leads to the other branch, where the host keeps its brackets and is refused at the end.
    const std::size_t close = hostPort.find(']');
    if (!hostPort.empty() && hostPort[0] == '[' && close != std::string::npos &&
        (close + 1 == hostPort.size() ||
         (hostPort[close + 1] == ':' && hostPort.find(':', close + 2) == std::string::npos))) {
        h = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            port = hostPort.substr(close + 2);
            hasPort = true;
        }
    } else {
        const std::size_t colon = hostPort.rfind(':');
        h = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            port = hostPort.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        // A port is 1 to 65535 in decimal digits; anything else would fail
        // only at the connection, or be read differently by another parser.
        unsigned value = 0;
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Five digits at most keep the sum at 99999 or below, so it cannot overflow.
        for (const char c : port)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value < 1 || value > 65535)
            return false;
    } else {
        const unsigned dp = defaultPort(scheme.c_str());
        if (dp != 0)
            port = toDecimal(dp);
    }
    if (h.empty() || h.find_first_of("[]") != std::string::npos)
        return false;
    host = h;
    return true;
}

unsigned url::defaultPort(const char* s)
{
    if (compareNoCase(s, "http") == 0)
        return 80;
    if (compareNoCase(s, "https") == 0)
        return 443;
    if (compareNoCase(s, "ftp") == 0 || compareNoCase(s, "ftpes") == 0)
        return 21;
    if (compareNoCase(s, "ftps") == 0)
        return 990;
    return 0;
}

std::string url::schemePart() const { return scheme.empty() ? std::string() : scheme + "://"; }

std::string url::userPart() const
{
    // A password without user name still prints (":secret@"), so no parsed
    // field is lost on the way back to text.
    std::string out;
    if (user.empty() && password.empty())
        return out;
    appendUserInfoPart(out, user);
    if (!password.empty()) {
        out += ':';
        appendUserInfoPart(out, password);
    }
    out += '@';
    return out;
}

// parse stores a bracketed literal without its brackets; they are put back here, or its colons
// would read as the start of a port.
std::string url::hostPart() const
{
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string url::portPart() const
{
    if (port.empty())
        return std::string();
    const unsigned dp = defaultPort(scheme.c_str());
    if (dp != 0 && port == toDecimal(dp))
        return std::string();
    return ":" + port;
}

std::string url::toString() const { return schemePart() + userPart() + hostPart() + portPart() + path; }

std::string url::toStringWithoutUser() const { return schemePart() + hostPart() + portPart() + path; }

// User name and password stay in the result, unlike in toStringWithoutUser.
std::string url::rootString() const
{
    url copy(*this);
    copy.path = "/";
    return copy.toString();
}

// parse lower-cases the scheme but not the host, so "H" and "h" count as different servers.
bool url::sameServer(const url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }

bool url::sameAccount(const url& o) const
{
    return sameServer(o) && user == o.user && password == o.password;
}

bool url::operator==(const url& o) const { return sameAccount(o) && path == o.path; }

} // namespace KZ
