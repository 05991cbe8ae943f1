// Any bytes as a DSDIFF file (see DsdFuzzSupport.h).
#include "codecs/dsd/fuzz/DsdFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dsdfuzz::Check(data, size, "dff", ".dff");
    return 0;
}
