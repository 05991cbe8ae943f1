// Response heads and bodies come from any server: whatever bytes arrive, the
// head reader and the Content-Length, chunked and until-close body readers
// must refuse or read them within their limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kz/http/XHTTPMessage.h"

namespace {

// Serves the input as the bytes a server sent, then the end of the stream.
class MemorySocket : public XTCPSocketStd
{
public:
    MemorySocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int Receive(void* buf, uint32_t len, XEvent*) override
    {
        const size_t n = std::min<size_t>(len, size_ - pos_);
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return int(n);
    }
    bool Send(const void*, uint32_t) override { return true; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the body limit and whether the request was HEAD.
    static const uint64_t kLimits[] = {0, 1, 100, 70000, kHTTPNoLength};
    const uint64_t limit = kLimits[(data[0] & 0x7F) % 5];
    const bool head = data[0] & 0x80;
    {
        MemorySocket socket(data + 1, size - 1);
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
        MemorySocket socket(data + 1, size - 1);
        XMem body;
        if (ReadHTTPBodyChunked(socket, limit, body, nullptr) && body.dataLength > limit)
            abort();
    }
    return 0;
}
