// Small functions on URL text and KZ::url records for the HTTP client:
// resolving a redirect target, telling http(s) URLs from local names, and
// the file name, extension and query of a URL's path. Raw bytes throughout: no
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

// The path before its last '?', from after its last '/'.
std::string urlFileName(const url& u);
// urlFileName from its last '.' on; empty without '.'.
std::string urlExtension(const url& u);
// The path from its last '?' on; empty without '?'.
std::string urlQuery(const url& u);

} // namespace KZ
