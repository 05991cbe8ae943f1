// Any bytes as a DSDIFF file (see DsdFuzzSupport.h).
#include <cstdio>
#include <cstdlib>

#include "codecs/dsd/fuzz/DsdFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (const char* broken = dsdfuzz::Check(data, size, "dff", ".dff")) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        std::abort();
    }
    return 0;
}
