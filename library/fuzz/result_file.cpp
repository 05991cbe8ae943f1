// A scan worker's result file is written by a process that parsed an
// untrusted music file, so the slot trusts none of its sizes. The reader
// accepts a file only when every part lies inside it (nothing is allocated
// for a size beyond the file) and the properties and tags are well-formed;
// an accepted file written again from what was read gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/scan/ResultFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ScanResult result;
    const ResultStatus status = ParseResultBytes(data, size, result);
    if (size == 0 && status != ResultStatus::Empty)
        std::abort();
    if (status != ResultStatus::Ok) {
        if (result.Props.size || result.Tags.size || result.Art.size)
            std::abort();  // nothing is handed on from a refused file
        return 0;
    }
    const uint64_t parts = result.Props.size + result.Tags.size + result.Art.size;
    if (kResultFixedSize + parts > size)
        std::abort();
    XMem body;
    if (!BuildResultBody(body, result.AudioInfo, result.Props, result.Tags, result.Art))
        std::abort();
    // The same bytes, except the header's 16 reserved ones, which are
    // written zero and not looked at.
    const size_t fp = sizeof(FingerPrint4InOne);
    const uint8_t* in = data + fp;
    if (fp + body.dataLength != kResultFixedSize + parts || std::memcmp(&result.FingerPrint, data, fp) != 0 ||
        std::memcmp(body.ptr, in, 16) != 0 ||
        std::memcmp(body.ptr + kResultHeaderSize, in + kResultHeaderSize, size_t(body.dataLength) - kResultHeaderSize) != 0)
        std::abort();
    return 0;
}
