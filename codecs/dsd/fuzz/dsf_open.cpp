// Any bytes as a DSF file (see DsdFuzzSupport.h).
#include <cstdio>
#include <cstdlib>

#include "codecs/dsd/fuzz/DsdFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (const char* broken = dsdfuzz::Check(data, size, "dsf", ".dsf")) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        std::abort();
    }
    return 0;
}
