// The KZ UTF-8 coder reads names and texts from the network and from files:
// whatever it accepts must encode back to exactly the bytes it consumed, so
// that no overlong form slips a '/' or a '.' past a check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kz/core/KZUnicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t pos = 0;
    while (pos < size) {
        uint32_t cp = 0;
        const uint64_t used = KZ::utf8Decode(data + pos, cp, size - pos);
        if (used == 0) {
            ++pos;  // invalid here: go on after the byte
            continue;
        }
        uint8_t again[8] = {};
        if (KZ::utf8Encode(cp, again) != used || memcmp(again, data + pos, used) != 0)
            abort();
        pos += used;
    }
    std::vector<uint8_t> text(data, data + size);
    text.push_back(0);
    (void)KZ::isValidUtf8(text.data());
    (void)KZ::utf8ToCp1252(text.data(), size);
    return 0;
}
