// Chunked bodies as a server receives them. A body that is accepted must
// stay within its limit, and writing it back in chunks and reading that
// again must give the same bytes.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/streams/KZStreams.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class collect final : public KZ::streamOut {
public:
    void write(const void* buf, std::uint64_t n) override
    {
        const auto* p = static_cast<const std::uint8_t*>(buf);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<std::uint8_t> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr std::uint64_t maxBody = 1 << 16;
    KZ::streamInMemRef in(data, size);
    std::vector<std::uint8_t> body;
    try {
        KZ::readChunkedBody(in, body, maxBody);
    } catch (const KZ::invalid_input&) {
        return 0;
    } catch (const KZ::overflow&) {
        return 0;
    }
    if (body.size() > maxBody)
        std::abort();
    KZ::streamInMemRef source(body.data(), body.size());
    collect coded;
    KZ::writeChunkedBody(source, coded);
    KZ::streamInMemRef back(coded.bytes.data(), coded.bytes.size());
    std::vector<std::uint8_t> again;
    KZ::readChunkedBody(back, again, maxBody);
    if (again != body)
        std::abort();
    return 0;
}
