// Release texts come from the update service: the canonical form holds
// only digits and "-" (decimal parts, signed, joined by "-"), and an update file name made from one is a
// plain name (no folder part, no "..", no control or shell character)
// that begins "Cadenzi-" and ends ".dmg".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/update/SNUpdateCheck.h"
#include "ui/update/SNUpdateDownload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string canonical = NormaliseReleaseText(text);
    for (const char c : canonical)
        if (!((c >= '0' && c <= '9') || c == '-'))
            abort();
    IsNewerRelease(text, "0.1.0");
    if (const std::optional<std::string> name = UpdateFileName(text)) {
        if (name->rfind("Cadenzi-", 0) != 0 || name->size() < 12 || name->compare(name->size() - 4, 4, ".dmg") != 0)
            abort();
        for (const char c : *name)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
                  c == '-'))
                abort();
    }
    return 0;
}
