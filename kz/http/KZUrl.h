// An absolute URL as six byte strings, with parse and print. Callers may also
// fill the fields by hand and print the record.
//
// User name and password are held decoded: parse percent-decodes them and
// toString percent-encodes them, so any byte (':', '@', '/', '#' ...) in a
// password survives the trip. The other fields are neither decoded nor
// escaped; escaping for the request line is encodeRequestTarget's job.
#pragma once

#include <string>

namespace KZ {

class url {
public:
    url() = default;
    // Throws invalid_url when parse fails.
    explicit url(const char* text, const char* defaultScheme = nullptr);

    // Fills all six fields. False when the text has no "://" and no default
    // scheme is given, when the scheme or host comes out empty, or for a bad
    // port (below). Never throws.
    //  - The scheme is the text before the first "://", lower-cased.
    //  - The authority ends at the first '/', '?' or '#'; the path is the rest
    //    from there ("/" put in front of a '?' or '#'), "/" when nothing follows.
    //  - User information is what stands before the authority's last '@',
    //    split at its first ':'.
    //  - The host ends at the last ':' (the port follows), or is a bracketed
    //    literal "[...]" optionally followed by ":port". Without a port the
    //    scheme's default port is filled in when it has one. A host holding
    //    '[' or ']' anywhere else is refused, and so is a port that is empty,
    //    not all digits or outside 1 to 65535.
    bool parse(const char* text, const char* defaultScheme);
    bool parseHttpDefault(const char* text) { return parse(text, "http"); }

    // 80 for http, 443 https, 21 ftp and ftpes, 990 ftps, 0 for anything else.
    static unsigned defaultPort(const char* scheme);

    std::string toString() const;
    std::string toStringWithoutUser() const;
    // toString of a copy whose path is "/".
    std::string rootString() const;
    // The scheme and "://"; empty for an empty scheme.
    std::string schemePart() const;
    // Encoded user, ':' and encoded password (when there is one), then '@';
    // empty when both are empty.
    std::string userPart() const;
    // The host, in brackets when it holds a ':' (an IPv6 literal).
    std::string hostPart() const;
    // ':' and the port, unless it is empty or the scheme's default port.
    std::string portPart() const;

    // Scheme, host and port byte-equal.
    bool sameServer(const url& other) const;
    // sameServer and byte-equal user and password.
    bool sameAccount(const url& other) const;
    // sameAccount and byte-equal path.
    bool operator==(const url& other) const;

    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::string port;
    std::string path;
};

} // namespace KZ
