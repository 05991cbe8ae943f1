// Any bytes as a DSF file (see DsdFuzzSupport.h).
#include "codecs/dsd/fuzz/DsdFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dsdfuzz::Check(data, size, "dsf", ".dsf");
    return 0;
}
