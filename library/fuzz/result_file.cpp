// A scan worker's result file is written by a process that parsed an
// untrusted music file, so the slot trusts none of its sizes. The reader
// accepts a file only when every part lies inside it (nothing is allocated
// for a size beyond the file) and the properties and tags are well-formed;
// an accepted file written again from what was read gives the same bytes.
// The same holds for each record of a file of several results, and a record
// is taken only when its result fills it exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/scan/ResultFile.h"

namespace {

// An accepted result of `size` bytes at `data`, written again, gives the
// same bytes (but the header's 16 reserved ones, written zero, not read).
void CheckRebuilt(const uint8_t* data, size_t size, const ScanResult& result, bool exact)
{
    const uint64_t parts = result.Props.size + result.Tags.size + result.Art.size;
    if (kResultFixedSize + parts > size || (exact && kResultFixedSize + parts != size))
        std::abort();
    XMem body;
    if (!BuildResultBody(body, result.AudioInfo, result.Props, result.Tags, result.Art))
        std::abort();
    const size_t fp = sizeof(FingerPrint4InOne);
    const uint8_t* in = data + fp;
    if (fp + body.dataLength != kResultFixedSize + parts || std::memcmp(&result.FingerPrint, data, fp) != 0 ||
        std::memcmp(body.ptr, in, 16) != 0 ||
        std::memcmp(body.ptr + kResultHeaderSize, in + kResultHeaderSize, size_t(body.dataLength) - kResultHeaderSize) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ScanResult result;
    const ResultStatus status = ParseResultBytes(data, size, result);
    if (size == 0 && status != ResultStatus::Empty)
        std::abort();
    if (status != ResultStatus::Ok) {
        if (result.Props.size || result.Tags.size || result.Art.size)
            std::abort();  // nothing is handed on from a refused file
    } else {
        CheckRebuilt(data, size, result, false);
    }

    // The same bytes as records, one after the other.
    size_t offset = 0;
    for (;;) {
        const size_t at = offset;
        ScanResult record;
        const ResultStatus s = ParseResultRecord(data, size, offset, record);
        if (s != ResultStatus::Ok) {
            if (offset != at || record.Props.size || record.Tags.size || record.Art.size)
                std::abort();
            if ((s == ResultStatus::Empty) != (at == size))
                std::abort();
            break;
        }
        uint32_t length = 0;
        std::memcpy(&length, data + at, sizeof length);
        if (offset != at + kResultRecordHeader + length)
            std::abort();
        CheckRebuilt(data + at + kResultRecordHeader, length, record, true);
    }
    return 0;
}
