/*
 * Serves a scan that asks for bytes at growing offsets from an input that is only read forward.
 * Begin takes the starting offset from the input, Read consumes the gap up to the wanted offset
 * and then the bytes themselves, and small gaps stay in memory so that Passed can answer for them
 * later without touching the input.
 */
#include "decode/input/StreamScanReader.h"

#include <algorithm>
#include <cstring>

void StreamScanReader::Begin(DecoderInputFile* in, const STNStdReport* sink)
{
    Clear();
    input = in;
    report = sink;
    end = uint64_t(std::max<int64_t>(in->Position(), 0));
}

void StreamScanReader::Clear()
{
    pieces.clear();
    keptBytes = end = 0;
}

bool StreamScanReader::ReadExact(void* out, uint32_t n)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    uint32_t done = 0;
    while (done < n) {
        bool error = false;
        const uint32_t got = input->Read(p + done, n - done, XFILE_POS_CURRENT, &error);
        if (error || got == 0)
            return false;
        done += got;
    }
    return true;
}

// Does not move end, nor does ReadExact, so a direct call advances the input but not the offset
// that Read measures its gap from.
bool StreamScanReader::Skip(uint64_t count)
{
    uint8_t buffer[65536];
    while (count > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, sizeof buffer));
        if (!ReadExact(buffer, n))
            return false;
        count -= n;
    }
    return true;
}

bool StreamScanReader::Read(uint64_t offset, uint8_t* out, uint32_t n)
{
    if (offset < end)
        return false;
    if (offset > end) {
        const uint64_t gap = offset - end;
        if (gap > maxSkipped) {
            LogError(L"Error unknown Chunk too large for streaming.", report, "ScanStream");
            return false;
        }
        XMem body;
        if (!body.SetSize(gap) || !ReadExact(body.ptr, uint32_t(gap))) {
            LogError(L"Error cannot read unknown chunk from file.", report, "ScanStream");
            return false;
        }
        body.dataLength = gap;
        if (gap <= maxKept && keptBytes + gap <= maxSkipped) {
            keptBytes += gap;
            pieces.emplace_back(end, std::move(body));
        }
        end = offset;
    }
    if (!ReadExact(out, n))
        return false;
    end += n;
    return true;
}

bool StreamScanReader::Passed(uint64_t offset, void* out, uint32_t n) const
{
    for (const auto& [at, bytes] : pieces) {
        // The range must lie whole inside one kept body; one that straddles two pieces is not
        // found.
        if (offset >= at && offset - at + n <= bytes.dataLength) {
            std::memcpy(out, bytes.ptr + (offset - at), n);
            return true;
        }
    }
    return false;
}
