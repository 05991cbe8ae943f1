// The lookups' proxy comes from four texts of the settings file (host,
// port, user, password), split here from the input at NUL bytes.  The port
// is 0 or 1 to 65535, and the proxy address the lookups are given reads
// back, as the HTTP layer reads it, as exactly that host and port (or the
// port written with the host) with that user and password, or not at all:
// then the lookups fail rather than go elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "art/lookup/LookupHttp.h"
#include "kz/http/KZUrl.h"

namespace {

std::string Utf8(const XStr& text)
{
    return text.IsEmpty() ? std::string() : std::string(text.UTF8());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<XStr> texts;
    size_t start = 0;
    for (size_t i = 0; i <= size && texts.size() < 4; ++i)
        if (i == size || data[i] == 0) {
            texts.push_back(XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data) + start, i - start));
            start = i + 1;
        }
    texts.resize(4);
    const ProxySettings p = LookupProxySettings(true, texts[0], texts[1], texts[2], texts[3]);
    if (p.Port < 0 || p.Port > 0xFFFF)
        abort();
    if (LookupProxyUrl(LookupProxySettings(false, texts[0], texts[1], texts[2], texts[3])) != std::string())
        abort();
    const std::optional<std::string> address = LookupProxyUrl(p);
    if (!address)
        return 0;
    if (address->empty() != p.Host.IsEmpty())
        abort();
    if (address->empty())
        return 0;
    KZ::url proxy;
    if (!proxy.parse(address->c_str(), "http"))
        return 0;
    if (proxy.scheme != "http" || proxy.user != Utf8(p.User) ||
        proxy.password != (p.User.IsEmpty() ? std::string() : Utf8(p.Password)))
        abort();
    // The host as written, an IPv6 literal with or without its brackets,
    // or a host written with its port when the port setting is empty.
    const std::string host = Utf8(p.Host);
    const std::string port = std::to_string(p.Port ? p.Port : 80);
    const bool same = (proxy.host == host || "[" + proxy.host + "]" == host) && proxy.port == port;
    const bool portInHost = p.Port == 0 && host == proxy.host + ":" + proxy.port;
    if (!same && !portInHost)
        abort();
    return 0;
}
