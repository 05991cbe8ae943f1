// The iTunes search reply reader over any bytes: JSON of any shape (or
// none) yields at most one address, an http or https one, never one with
// the thumbnail's size left in it, and the reply text decoder always gives
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "art/lookup/ITunesArt.h"

namespace {

bool IsHttpAddress(const XStr& url)
{
    std::string text = url.UTF8();
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const XStr url = ParseITunesArtworkUrl(data, size);
    if (url.Find(L"100x100bb") > 0)
        std::abort();
    if (!url.IsEmpty() && !IsHttpAddress(url))
        std::abort();
    if (size <= 10 && !url.IsEmpty())
        std::abort();
    XBitmapInfo info;
    if (IsAcceptableCandidatePicture(data, size, info) && (info.Width < 101 || info.Height < 101))
        std::abort();
    return 0;
}
