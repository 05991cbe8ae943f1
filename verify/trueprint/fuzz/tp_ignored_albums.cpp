// "TP-IgnoredAlbums.txt" lies in the profile folder, where any program may
// have changed it.  Every key read from it is a non-empty line; the file
// written from those keys reads back as the same keys, and writing them
// again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "verify/trueprint/TrueprintAlbums.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const XStrList keys = ParseIgnoredAlbums(data, size);
    for (int64_t i = 0; i < keys.Count(); ++i)
        if (keys[i].IsEmpty() || keys[i].FindChar(L'\r') || keys[i].FindChar(L'\n'))
            abort();
    const std::string text = IgnoredAlbumsText(keys);
    const XStrList again = ParseIgnoredAlbums(text.data(), text.size());
    if (again.Count() != keys.Count())
        abort();
    for (int64_t i = 0; i < keys.Count(); ++i)
        if (!XStrEqualExact(again[i].p, keys[i].p))
            abort();
    if (IgnoredAlbumsText(again) != text)
        abort();
    return 0;
}
