// A small thread-safe cookie store for KZ::httpRequest. The request stores
// every Set-Cookie value of a response with its host, path and whether the
// connection was secure, and asks the jar for the cookies of the next target.
//
// Storing follows RFC 6265: a Domain that the host does not domain-match is
// refused, and so is one without a dot or one of a built-in list of common
// public suffixes (co.uk and the like) unless it is the host itself (then the
// cookie is host-only); Secure cookies are accepted only from a secure
// connection, and a plain reply never replaces or removes one; the
// default path is the folder of the request path, Max-Age (first) or Expires
// set the expiry (a past one removes the cookie), and a cookie with the same
// name, domain and path replaces the stored one.
#pragma once

#include "kz/http/KZHttpText.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace KZ {

struct cookie {
    std::string name;
    std::string value;
    // As received; the names are unique ignoring ASCII case. "Domain" and
    // "Path" hold the effective values (the defaults when none was sent).
    std::map<std::string, std::string, compareNoCaseLess> attributes;

    // The effective matching data.
    std::string domain;     // lower case, no leading dot
    bool hostOnly = true;   // no Domain attribute: only this very host
    std::string path;       // always begins with '/'
    std::time_t expires = 0; // 0: ends with the process

    // invalid_input when absent.
    std::string& attribute(const char* name);
    const std::string& attribute(const char* name) const;
    bool hasAttribute(const std::string& name) const;
};

class cookieJar {
public:
    // secureConnection: the response came over TLS (a Secure cookie from a
    // plain connection is refused).
    void store(const char* host, const char* path, const char* setCookie, bool secureConnection = false);
    // out = name -> value of the cookies for the target, ordered by name
    // ignoring ASCII case. The query of path does not take part.
    void match(std::map<std::string, std::string, compareNoCaseLess>& out, const char* host, const char* path,
               bool allowHttpOnly, bool secureConnection);

    // The time the jar compares expiries with; tests move it.
    void setClock(std::time_t (*clock)()) { m_clock = clock; }
    std::size_t size();

private:
    std::mutex m_mutex;
    std::list<cookie> m_cookies;
    std::time_t (*m_clock)() = nullptr;

    std::time_t now() const;
};

bool endsWithNoCase(const char* text, const std::string& suffix);
// The pieces of [first, last) between separators, each trimmed of bytes of
// value 32 or less; empty pieces are dropped.
void splitTrimmed(std::list<std::string>& out, const char* first, const char* last, const char* sepFirst,
                  const char* sepLast);

} // namespace KZ
