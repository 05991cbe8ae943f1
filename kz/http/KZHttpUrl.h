// Small functions on URL text and KZ::url records for the HTTP client:
// resolving a redirect target, telling http(s) URLs from local names,
// splitting an http(s) URL into connection parts, and the file name,
// extension and query of a URL's path. Raw bytes throughout: no
// percent-decoding, no folding of "." or ".." segments.
#pragma once

#include "kz/http/KZUrl.h"

#include <string>

namespace KZ {

// True when text begins with a URI scheme followed by "://" (letter, then
// letters, digits, '+', '-', '.'). Only such a redirect target is absolute: a
// "://" further in (a query naming another URL) does not count.
bool startsWithScheme(const char* text);

// The absolute URL of a relative redirect target. The authority of base
// ends at its first '/', '?' or '#'. A location beginning with "//" takes
// the scheme of base; one beginning with '/' replaces the path; anything else
// replaces what follows the last '/' of the path (the query of base not
// counted). invalid_input when base has no "://".
std::string resolveLocation(const char* base, const char* location);

bool isHttpUrl(const char* text);

// Splits http://[user@]host[:port][/path]: port defaults to 80 / 443, path to
// "/". False for another scheme, an empty host or an authority starting with
// ':'. host is written only on success.
bool splitHttpUrl(const char* url, std::string& host, std::string& port, std::string& path,
                  std::string& userInfo, bool& secure);
// splitHttpUrl for plain http without user information only.
bool splitPlainHttpUrl(const char* url, std::string& host, std::string& port, std::string& path);

// The path before its last '?', from after its last '/'.
std::string urlFileName(const url& u);
// urlFileName from its last '.' on; empty without '.'.
std::string urlExtension(const url& u);
// The path from its last '?' on; empty without '?'.
std::string urlQuery(const url& u);

} // namespace KZ
