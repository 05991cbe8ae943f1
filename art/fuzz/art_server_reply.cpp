// The Cadenzio server reply reader over any bytes: the first bytes are
// taken as header lines up to an empty line, the rest as the body. The
// checked body is never longer than the body less two bytes, and an art id
// it yields never holds a byte that could split a header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "art/lookup/ServerArt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = bytes.find("\r\n\r\n");
    const std::string head = split == std::string::npos ? std::string() : bytes.substr(0, split);
    const std::string body = split == std::string::npos ? bytes : bytes.substr(split + 4);
    ServerConnection c;
    SplitHeaderLines(head, c.HeaderLines);
    if (c.HeaderLines.Count() > 0)
        c.StatusLine = c.HeaderLines[0];
    AssignMem(c.Body, body.data(), body.size());
    c.FindHeader(L"HTTP/?.? ");
    uint64_t crc = 0, length = 0;
    HeaderNumber(c.FindHeader(L"CRCList:", 1), 0xFFFFFFFFull, crc);
    HeaderNumber(c.FindHeader(L"CONTENT-LENGTH:"), uint64_t(1) << 40, length);
    XMem out;
    if (ReadCheckedBody(out, int64_t(length), c, uint32_t(crc)) && length >= 3) {
        if (out.size + 2 != length || out.size + 2 > body.size())
            std::abort();
    }
    XStr id;
    if (ParseMatchAlbumsReply(reinterpret_cast<const uint8_t*>(body.data()), body.size(), id)) {
        for (int i = 0; i < id.Length(); ++i)
            if (id.p[i] < 0x20 || id.p[i] == 0x7F)
                std::abort();
    }
    return 0;
}
