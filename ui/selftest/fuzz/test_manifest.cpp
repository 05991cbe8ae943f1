// A test vector's manifest comes from the vector server: whatever its bytes,
// only its first 1023 count, a later line of a key wins, and it counts as
// read only with a positive length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/selftest/SelfTest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TestManifest m;
    const bool read = ParseTestManifest(text, m);
    if (read != (m.numSamples > 0 || m.lenMS > 0))
        abort();
    if (m.md5.size() > 1023)
        abort();
    // Bytes past the first 1023 change nothing.
    TestManifest longer;
    if (ParseTestManifest(text + "\nnumSamples:5\nlenMS:5\nmd5:x", longer) != read && size >= 1023)
        abort();
    if (size >= 1023 && (longer.numSamples != m.numSamples || longer.lenMS != m.lenMS || longer.md5 != m.md5))
        abort();
    return 0;
}
