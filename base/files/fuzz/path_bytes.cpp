// File names are bytes from the disk (a listing, a link target, an archive):
// any byte string must come back unchanged from the path text, and the strict
// UTF-8 decoder must accept only sequences that encode back to the same bytes
// (an overlong form accepted would let "E0 80 AF" pass as '/').
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/text/XStr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A path holds no NUL: the name ends there.
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t length = strnlen(bytes, size);
    const std::string name(bytes, length);

    XStr text = PathFromBytes(name.data(), name.size());
    if (PathUtf8(text) != name)
        abort();

    std::vector<wchar_t> wide(length + 1);
    Utf8ToWideN(name.data(), name.size(), wide.data());
    std::vector<char> back(WideToUtf8(wide.data(), nullptr));
    WideToUtf8(wide.data(), back.data());
    const size_t n = strlen(back.data());
    if (n > length || memcmp(back.data(), name.data(), n) != 0)
        abort();
    return 0;
}
