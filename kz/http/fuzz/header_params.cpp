// Header values with parameters and media types from outside text:
// parameter parsing, type comparison and list tests. Nothing may crash or
// read outside the text; a type always matches itself.
#include "kz/http/KZMime.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str(); // up to the first NUL, as a C-string caller sees it
    std::string mainValue;
    std::map<std::string, std::string> params;
    KZ::parseHeaderValue(c, mainValue, params);
    if (!KZ::mimeTypeMatches(c, c, false) || !KZ::mimeTypeMatches(c, c, true))
        std::abort();
    KZ::mimeTypeMatches(c, "audio/x-flac; q=1", true);
    KZ::normalizeMimeType(c);
    KZ::isExperimentalMimeType(c);
    KZ::valueInList(mainValue.c_str(), c);
    KZ::mainValueInList(c, c);
    KZ::extensionInList(c, ".mp3;.flac;;");
    static const KZ::mimeTypeTable table;
    table.typeFor(c);
    KZ::trimRange(text.data(), text.data() + size);
    return 0;
}
