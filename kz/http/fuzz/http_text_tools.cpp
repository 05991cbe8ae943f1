// Reply bytes through the HTTP text tools and the stream readers: challenge
// and header lookups, strict Base64, number parsers, line, string and map
// readers. None may crash, hang or read outside its input; Base64 that
// decodes must encode back to text of the same length and the same bytes.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpText.h"
#include "kz/streams/KZCodecs.h"
#include "kz/streams/KZStreams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str(); // cut at the first NUL, as a C string caller sees it

    std::string out;
    KZ::authScheme(c, out);
    KZ::authParam(c, "realm", out, true);
    KZ::authParam(c, "nonce", out, false);
    KZ::headerValue(c, "content-length", out);
    KZ::compareNatural(c, static_cast<size_t>(-1), "1.10", static_cast<size_t>(-1), true);
    KZ::compareNatural(text.data(), text.size(), text.data(), size / 2, false);
    KZ::encodeRequestTarget(text);
    std::list<std::string> fields;
    static const char separator[] = ", ";
    KZ::split(fields, text.data(), text.data() + size, separator, separator + 2);

    try {
        // Unused low bits of the last group are dropped, so the text may
        // differ; its bytes may not.
        const std::string decoded = KZ::base64DecodeToString(c);
        const std::string again = KZ::base64Encode(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
        if (again.size() != std::strlen(c) || KZ::base64DecodeToString(again.c_str()) != decoded)
            std::abort();
    } catch (const KZ::invalid_input&) {
    }
    for (size_t len : {size, size < 10 ? size : size_t(10), size < 20 ? size : size_t(20)}) {
        try {
            KZ::parseUInt32(text.data(), len);
        } catch (const std::exception&) {
        }
        try {
            KZ::parseHex64(text.data(), len);
        } catch (const std::exception&) {
        }
    }

    try {
        KZ::streamInMemRef in(data, size);
        std::string line;
        while (KZ::readLine(in, line, 64)) {
        }
    } catch (const KZ::invalid_input&) {
    }
    try {
        KZ::streamInMemRef in(data, size);
        KZ::readStringMap(in);
        KZ::readStringU32(in, 1 << 16);
    } catch (const KZ::invalid_input&) {
    }
    if (size > 0) {
        KZ::streamInMemRef in(data + 1, size - 1);
        KZ::streamInByteSwap swap(in, 1 + data[0] % 8);
        uint8_t buf[37];
        while (swap.read(buf, 1 + data[0] % sizeof buf) != 0) {
        }
    }
    return 0;
}
