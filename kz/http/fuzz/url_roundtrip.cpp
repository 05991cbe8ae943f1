// URL text -> record -> text -> record: whatever parses must print as text
// that parses back to the same record, and that text must be a fixed point;
// a port that parses is a number from 1 to 65535.
// The first input byte chooses the default scheme.
#include "kz/http/KZUrl.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const defaults[] = {nullptr, "http", "https", "ftp"};
    const char* defaultScheme = defaults[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    KZ::url first;
    if (!first.parse(text.c_str(), defaultScheme))
        return 0;
    // A port that parses is 1 to 65535 in at most five digits.
    if (!first.port.empty()) {
        if (first.port.size() > 5 || first.port.find_first_not_of("0123456789") != std::string::npos)
            std::abort();
        const unsigned long port = std::stoul(first.port);
        if (port < 1 || port > 65535)
            std::abort();
    }
    const std::string printed = first.toString();
    KZ::url second;
    if (!second.parse(printed.c_str(), defaultScheme))
        std::abort();
    // An empty port reads back as the scheme's default port, which prints
    // the same; every other field must survive unchanged.
    const bool portSame = first.port == second.port ||
                          (first.port.empty() && second.port == std::to_string(KZ::url::defaultPort(first.scheme.c_str())));
    if (first.scheme != second.scheme || first.user != second.user || first.password != second.password ||
        first.host != second.host || !portSame || first.path != second.path)
        std::abort();
    if (second.toString() != printed)
        std::abort();
    return 0;
}
