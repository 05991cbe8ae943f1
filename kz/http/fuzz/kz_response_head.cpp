// A response head comes from any server: whatever the bytes, the head reader,
// the status-line parser, the header lookups and the date parser must either
// refuse them with the library's own exceptions or read them within the caps.
// Where the KZ head reader and the base client's both take the head, they
// read the same lines and decide the same framing, so a reply can never be
// framed one way by one client and another way by the other. The first byte
// picks the status the framing is decided for and whether the request was
// HEAD.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "kz/http/KZHttpRequest.h"
#include "kz/http/XHTTPMessage.h"
#include "kz/http/fuzz/FuzzMemorySocket.h"
#include "kz/streams/KZStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const std::uint32_t statuses[] = {200, 204, 304, 100, 206, 404, 101, 500};
    const std::uint32_t status = statuses[data[0] & 7];
    const bool head = data[0] & 8;
    ++data;
    --size;

    KZ::streamInMemRef in(data, size);
    std::string statusLine, headers;
    bool kzRead = true;
    try {
        KZ::readResponseHead(in, statusLine, headers);
    } catch (const KZ::httpRequest::invalid_reply&) {
        kzRead = false;
    } catch (const KZ::invalid_input&) {
        kzRead = false;
    } catch (const KZ::network_error&) {
        kzRead = false;
    }

    FuzzMemorySocket socket(data, size);
    XMem block;
    XStr first;
    XStrList lines;
    const bool baseRead = ReadHTTPHead(socket, block, first, lines, nullptr);
    if (kzRead && baseRead) {
        std::size_t kzLines = 0;
        for (std::size_t at = headers.find("\r\n"); at != std::string::npos; at = headers.find("\r\n", at + 2))
            ++kzLines;
        if (kzLines != std::size_t(lines.Count()))
            __builtin_trap();
        const KZ::responseFraming a = KZ::responseFramingOf(headers, status, head);
        const KZ::responseFraming b = HTTPBlockFraming(block, int(status), head);
        // Decoded lines frame alike too.
        const KZ::responseFraming c = HTTPResponseFraming(lines, int(status), head);
        if (c.how != b.how || c.length != b.length || c.closeAfter != b.closeAfter)
            __builtin_trap();
        if (a.how != b.how || a.length != b.length || a.closeAfter != b.closeAfter)
            __builtin_trap();
    }
    if (!kzRead)
        return 0;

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
