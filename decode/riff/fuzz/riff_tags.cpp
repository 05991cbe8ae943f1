// Any bytes as a LIST-INFO or "bext" body: the readers stay inside them, and
// what they read writes back into a body that reads as the same elements,
// also when written over the body it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decode/format/fuzz/FuzzSupport.h"
#include "decode/riff/RIFFTags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool albumInISRC = size % 2;
    NTag tags;
    if (RIFFInfoToTags(data, uint32_t(size), tags, nullptr, albumInISRC)) {
        XMem body;
        if (!TagsToLIST(body, tags, nullptr, albumInISRC, 0))
            abort();
        NTag back;
        if (body.dataLength && !RIFFInfoToTags(body.ptr, uint32_t(body.dataLength), back, nullptr, albumInISRC))
            abort();
        if (!SameTags(tags, back, true))
            abort();
        // Values are cut at their first 0 byte, so a second pass is stable.
        XMem again;
        TagsToLIST(again, back, nullptr, albumInISRC, 0);
        if (again != body)
            abort();
        // Written over the body they were read from (values keep the bytes
        // they were found in), the same elements, and written over that
        // result, the same bytes.
        XMem over;
        if (!TagsToLIST(over, tags, nullptr, albumInISRC, 0, data, uint32_t(size)))
            abort();
        NTag overBack;
        if (over.dataLength && !RIFFInfoToTags(over.ptr, uint32_t(over.dataLength), overBack, nullptr, albumInISRC))
            abort();
        if (!SameTags(tags, overBack, true))
            abort();
        XMem overAgain;
        TagsToLIST(overAgain, overBack, nullptr, albumInISRC, 0, over.ptr, uint32_t(over.dataLength));
        if (overAgain != over)
            abort();
    }
    NTag bext;
    if (BEXTToTags(data, uint32_t(size), bext, nullptr)) {
        XMem body;
        if (!TagsToBEXT(body, bext, nullptr))
            abort();   // TimeReference is always there
        NTag back;
        if (!BEXTToTags(body.ptr, uint32_t(body.dataLength), back, nullptr) || !SameTags(back, bext, true))
            abort();
    }
    return 0;
}
