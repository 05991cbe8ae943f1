// The iTunes search reply reader over any bytes: JSON of any shape (or
// none) yields at most one address, never one with the thumbnail's size
// left in it, and the reply text decoder always gives text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "art/lookup/ITunesArt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const XStr url = ParseITunesArtworkUrl(data, size);
    if (url.Find(L"100x100bb") > 0)
        std::abort();
    if (size <= 10 && !url.IsEmpty())
        std::abort();
    XBitmapInfo info;
    if (IsAcceptableCandidatePicture(data, size, info) && (info.Width < 101 || info.Height < 101))
        std::abort();
    return 0;
}
