// A lookup's base address comes from the settings file ("Art-ITunesURL",
// "Art-DiscogsURL"), which the user or another program may have written.
// A base that is taken is http or https with a host that cannot split the
// address; the address a request is sent to reaches that host and port,
// under the base's path; and that address taken as a base again gives the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "art/lookup/LookupHttp.h"
#include "kz/http/KZUrl.h"

namespace {

std::string Utf8(const XStr& text)
{
    return text.IsEmpty() ? std::string() : std::string(text.UTF8());
}

bool Same(const LookupBase& a, const LookupBase& b)
{
    return a.Https == b.Https && a.Port == b.Port && XStrEqualExact(a.Host.p, b.Host.p) &&
           XStrEqualExact(a.PathPrefix.p, b.PathPrefix.p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    LookupBase base;
    if (!ParseLookupBase(XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data), size), base))
        return 0;
    const std::string host = Utf8(base.Host);
    const std::string prefix = Utf8(base.PathPrefix);
    if (host.empty() || host.find_first_of("/?#%@ \r\n") != std::string::npos)
        abort();
    if (prefix.find_first_of("?#") != std::string::npos || (!prefix.empty() && prefix.back() == '/'))
        abort();
    const char* scheme = base.Https ? "https" : "http";
    if (base.Port == KZ::url::defaultPort(scheme))
        abort();

    XStr path = base.PathPrefix;
    path.Append(L"/search?term=a");
    const std::string address = LookupHostUrl(base.Https, base.Host, base.Port, path);
    KZ::url sent;
    if (!sent.parse(address.c_str(), nullptr) || sent.scheme != scheme || sent.host != host)
        abort();
    if (sent.port != std::to_string(base.Port ? base.Port : KZ::url::defaultPort(scheme)))
        abort();
    if (sent.path != prefix + "/search?term=a")
        abort();

    LookupBase again;
    if (!ParseLookupBase(XStr(LookupHostUrl(base.Https, base.Host, base.Port, base.PathPrefix)), again) ||
        !Same(base, again))
        abort();
    return 0;
}
