// multipart/form-data bodies from outside: the first line of the input (up
// to 70 bytes) is the boundary, the rest the body. Only the parser's own
// exceptions may come out, and every part's data lies inside the body.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZMultipart.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size < 71 ? size : 71));
    if (!nl)
        return 0;
    const std::string boundary(reinterpret_cast<const char*>(data), nl - data);
    const uint8_t* body = nl + 1;
    const size_t length = size - (body - data);
    try {
        std::size_t total = 0;
        for (const KZ::formPart& p : KZ::parseMultipartFormData(body, length, boundary.c_str()))
            total += p.data.size();
        if (total > length)
            std::abort();
    } catch (const KZ::invalid_input&) {
    } catch (const KZ::overflow&) {
    }
    return 0;
}
