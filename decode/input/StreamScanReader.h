// The reader a chunk scan of a stream (an http(s) address, read once from
// front to back) uses: the bodies the scan steps over are read through, and
// the small ones kept, so a format chunk the scan passed can still be read
// once the scan is done.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "decode/input/DecoderInputFile.h"

class StreamScanReader {
public:
    // maxSkipped: the largest body (and the most bytes kept in all) the scan
    // may step over; maxKept: the largest body kept.
    StreamScanReader(uint64_t maxSkipped, uint64_t maxKept) : maxSkipped(maxSkipped), maxKept(maxKept) {}

    // Starts at the input's position, which is offset start of the stream.
    void Begin(DecoderInputFile* in, const STNStdReport* report);
    void Clear();

    // The scan's read: offsets only grow; the bytes between the last read and
    // offset are read through.
    bool Read(uint64_t offset, uint8_t* out, uint32_t n);
    // Bytes the scan passed (a kept body), or false when they were not kept.
    bool Passed(uint64_t offset, void* out, uint32_t n) const;
    // Reads n bytes at the input's position, whole.
    bool ReadExact(void* out, uint32_t n);
    // Reads through count bytes at the input's position.
    bool Skip(uint64_t count);
    // The end of what the scan read.
    uint64_t End() const { return end; }

private:
    const uint64_t maxSkipped;
    const uint64_t maxKept;
    DecoderInputFile* input = nullptr;
    const STNStdReport* report = nullptr;
    std::vector<std::pair<uint64_t, XMem>> pieces;
    uint64_t keptBytes = 0;
    uint64_t end = 0;
};
