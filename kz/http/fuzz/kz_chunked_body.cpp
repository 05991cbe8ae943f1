// A chunked body comes from any server: the chunk reader must deliver at most
// what was asked, stop at the last chunk, and refuse broken framing with
// invalid_reply (or invalid_input for an over-long line), never read past
// the input or loop. Where the KZ reader and the base client's both take the
// body, they deliver the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kz/http/KZHttpRequest.h"
#include "kz/http/XHTTPMessage.h"
#include "kz/http/fuzz/FuzzMemorySocket.h"
#include "kz/streams/KZStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the caller's block size.
    const std::uint64_t block = 1 + data[0] % 97;
    KZ::streamInMemRef in(data + 1, size - 1);
    KZ::chunkedBody body;
    std::vector<std::uint8_t> buf(block);
    std::string kzBody;
    bool kzRead = false;
    try {
        for (;;) {
            const std::uint64_t got = body.read(in, buf.data(), block);
            if (got > block)
                __builtin_trap();
            kzBody.append(reinterpret_cast<const char*>(buf.data()), got);
            if (kzBody.size() > size)
                __builtin_trap();
            if (got == 0) {
                if (!body.lastChunkSeen)
                    __builtin_trap();
                kzRead = true;
                break;
            }
        }
    } catch (const KZ::httpRequest::invalid_reply&) {
    } catch (const KZ::invalid_input&) {
    }

    FuzzMemorySocket socket(data + 1, size - 1);
    XMem whole;
    if (ReadHTTPBodyChunked(socket, kHTTPNoLength, whole, nullptr) && kzRead &&
        kzBody != std::string(reinterpret_cast<const char*>(whole.ptr), whole.dataLength))
        __builtin_trap();
    return 0;
}
