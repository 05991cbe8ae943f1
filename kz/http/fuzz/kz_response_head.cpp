// A response head comes from any server: whatever the bytes, the head reader,
// the status-line parser, the header lookups and the date parser must either
// refuse them with the library's own exceptions or read them within the caps.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "kz/http/KZHttpRequest.h"
#include "kz/streams/KZStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KZ::streamInMemRef in(data, size);
    std::string statusLine, headers;
    try {
        KZ::readResponseHead(in, statusLine, headers);
    } catch (const KZ::httpRequest::invalid_reply&) {
        return 0;
    } catch (const KZ::invalid_input&) {
        return 0;
    }
    if (headers.size() > KZ::httpMaxHeadBytes)
        __builtin_trap();
    try {
        const KZ::httpStatus st = KZ::parseStatusLine(statusLine.c_str());
        if (st.code > 999 || st.reason.empty())
            __builtin_trap();
    } catch (const KZ::httpRequest::invalid_reply&) {
    }
    for (const char* name : {"content-length", "transfer-encoding", "last-modified", "location", "x"}) {
        const char* v = nullptr;
        std::uint64_t len = 0;
        if (KZ::findHeaderLine(headers.c_str(), name, v, len)) {
            if (v < headers.c_str() || v + len > headers.c_str() + headers.size())
                __builtin_trap();
            KZ::parseHttpDate(std::string(v, len).c_str());
            std::string first;
            KZ::authScheme(std::string(v, len).c_str(), first);
        }
    }
    return 0;
}
