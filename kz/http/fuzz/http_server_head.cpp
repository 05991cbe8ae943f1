// Bytes as a server receives them: a request head, its body, and the next
// request on the same stream; the same bytes as a response head. Only the
// framing's own exceptions may come out, and a body never exceeds its limit.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/streams/KZStreams.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr std::uint64_t maxBody = 4096;
    KZ::streamInMemRef in(data, size);
    for (int request = 0; request < 4; ++request) {
        try {
            KZ::httpRequestHead head;
            if (!head.read(in, 512, 32))
                break;
            std::map<std::string, std::string> params;
            head.splitTarget(params);
            head.keepAlive();
            std::vector<std::uint8_t> body;
            head.readBody(in, body, maxBody);
            if (body.size() > maxBody)
                std::abort();
        } catch (const KZ::invalid_input&) {
            break;
        } catch (const KZ::overflow&) {
            break;
        }
    }
    KZ::streamInMemRef again(data, size);
    try {
        KZ::httpResponseHead head;
        head.read(again, 512, 32);
        head.keepAlive();
    } catch (const KZ::invalid_input&) {
    } catch (const KZ::overflow&) {
    }
    return 0;
}
