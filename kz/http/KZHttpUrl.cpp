/*
 * Works on URL text by searching for separator bytes, without building a parsed form.
 * resolveLocation treats every location as relative, so an absolute one has to be recognised with
 * startsWithScheme beforehand. The functions on url records read only u.path, and urlExtension
 * builds on urlFileName, so both drop the query in the same way.
 */
#include "kz/http/KZHttpUrl.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileSystem.h"
#include "kz/core/KZString.h"

#include <cstring>

namespace KZ {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

bool startsWithScheme(const char* text)
{
    if (!isAsciiLetter(text[0]))
        return false;
    const char* p = text + 1;
    while (isAsciiLetter(*p) || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')
        ++p;
    // strncmp stops at a NUL, so a text that ends early is refused without reading past it.
    return std::strncmp(p, "://", 3) == 0;
}

std::string resolveLocation(const char* base, const char* location)
{
    const std::string b(base);
    const std::size_t sep = b.find("://");
    if (sep == std::string::npos)
        throwInvalidInput();
    if (location[0] == '/' && location[1] == '/')
        return b.substr(0, sep + 1) + location;
    // The authority ends at the first '/', '?' or '#': "http://h?x=1" is the
    // host h with a query, not a host named "h?x=1".
    const std::size_t authEnd = b.find_first_of("/?#", sep + 3);
    // For a base of host h with query x=1, location a gives h/a after the scheme: the query goes
    // and the missing '/' is supplied.
    if (authEnd == std::string::npos || b[authEnd] != '/') {
        const std::string authority = b.substr(0, authEnd);
        return authority + (location[0] == '/' ? "" : "/") + location;
    }
    if (location[0] == '/')
        return b.substr(0, authEnd) + location;
    // Stopping at '?' or '#' ignores slashes in a query: base path /a/b?c=/d with location e gives
    // /a/e.
    std::size_t lastSlash = authEnd;
    for (std::size_t i = authEnd; i < b.size() && b[i] != '?' && b[i] != '#'; ++i)
        if (b[i] == '/')
            lastSlash = i;
    return b.substr(0, lastSlash + 1) + location;
}

bool isHttpUrl(const char* text) { return hasScheme("http", text) || hasScheme("https", text); }

std::string urlFileName(const url& u)
{
    // Without a '?', rfind gives npos and substr keeps the whole path.
    std::string p = u.path.substr(0, u.path.rfind('?'));
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string urlExtension(const url& u)
{
    const std::string name = urlFileName(u);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string urlQuery(const url& u)
{
    const std::size_t q = u.path.rfind('?');
    return q == std::string::npos ? std::string() : u.path.substr(q);
}

} // namespace KZ
