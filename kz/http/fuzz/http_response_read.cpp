// Response heads and bodies come from any server: whatever bytes arrive, the
// head reader and the Content-Length, chunked and until-close body readers
// must refuse or read them within their limits. A reply that is read has
// framing that can be trusted, and a body with a length within the limit
// is exactly that long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kz/http/XHTTPMessage.h"
#include "kz/http/fuzz/FuzzMemorySocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the body limit and whether the request was HEAD.
    static const uint64_t kLimits[] = {0, 1, 100, 70000, kHTTPNoLength};
    const uint64_t limit = kLimits[(data[0] & 0x7F) % 5];
    const bool head = data[0] & 0x80;
    {
        FuzzMemorySocket socket(data + 1, size - 1);
        XStr status;
        XStrList headers;
        XMem body;
        bool incomplete = false;
        XHTTPResponseEnd end;
        if (ReadHTTPResponse(socket, status, headers, &body, limit, nullptr, &incomplete, head, &end)) {
            if (limit != kHTTPNoLength && body.dataLength > limit)
                abort(); // a body never passes the limit
            XHTTPStatusLine line;
            line.Parse(status);
            if (line.Code != 101) {
                const KZ::responseFraming f = HTTPResponseFraming(headers, line.Code, head);
                if (f.how == KZ::responseFraming::kind::invalid)
                    abort(); // invalid framing is never read
                if (f.how == KZ::responseFraming::kind::length && f.length <= limit && body.dataLength != f.length)
                    abort();
                if (f.how == KZ::responseFraming::kind::none && body.dataLength != 0)
                    abort();
            }
            XHTTPURLParts base;
            if (base.Parse(L"https://example.org:8443/dir/file")) {
                XStr location;
                FindHTTPHeaderValue(location, headers, L"Location", L"");
                XHTTPURLParts next;
                next.Parse(base.MakeAbsolute(location.p));
            }
        }
    }
    {
        // The same bytes as a chunked body on its own.
        FuzzMemorySocket socket(data + 1, size - 1);
        XMem body;
        if (ReadHTTPBodyChunked(socket, limit, body, nullptr) && body.dataLength > limit)
            abort();
    }
    return 0;
}
