#include "decode/wave/WaveStreamReader.h"

#include <algorithm>
#include <cstring>

namespace {

// The size a stream without a length is taken to have.
constexpr uint64_t kStreamUnknownSize = 2999999988ull;

} // namespace

// ---------------------------------------------------------------------------
// Streaming reader

bool clWaveStreamReader::Initialize(const STNStdReport* sink, DecoderInputFile* in, uint64_t start, uint64_t end)
{
    Close();
    report = sink ? *sink : STNStdReport{0, 0, 0};
    input = in;
    rangeStart = start;
    rangeEnd = end;
    return true;
}

void clWaveStreamReader::Close()
{
    subDecoder.Close(nullptr);
    input = nullptr;
    riff.Close();
    scanReader.Clear();
    dataReached = false;
    endless = false;
    formatBytes.dataLength = 0;
    formatBytes.size = 0;
    tags.Clear();
    properties.Clear();
    idTagText = L"";
    propertyBuffer.dataLength = 0;
    dataStart = dataEnd = position = remaining = 0;
}

bool clWaveStreamReader::ReadAt(uint64_t offset, void* buffer, uint32_t n)
{
    // In front of the audio: what the scan kept.
    if (scanReader.Passed(offset, buffer, n))
        return true;
    if (!dataReached)
        return false;
    if (uint64_t(input->Position()) != offset && !input->Seek(int64_t(offset), XFILE_SEEK_SET))
        return false;
    return scanReader.ReadExact(buffer, n);
}

bool clWaveStreamReader::SeekTo(uint64_t offset)
{
    if (uint64_t(input->Position()) == offset)
        return true;
    return input->seekable && input->Seek(int64_t(offset), XFILE_SEEK_SET);
}

bool clWaveStreamReader::PullOutFMTnDATA()
{
    if (formatBytes.dataLength && dataReached)
        return true;
    ReportTraceScope trace(&report, "PullOutFMTnDATA");
    if (!input)
        return false;
    // The chunks up to the audio, as the RIFF handler scans a file.
    bool unknown = false;
    const int64_t total = input->Size(&unknown);
    const uint64_t size = unknown || total < 12 ? kStreamUnknownSize + 12 : uint64_t(total);
    scanReader.Begin(input, &report);
    if (!riff.ScanStream([this](uint64_t offset, uint8_t* out, uint32_t n) { return scanReader.Read(offset, out, n); },
                         size, &report) ||
        !TakeFormatAndData())
        return false;
    // A stream whose audio has no size (a live one that cannot seek) plays
    // until it ends.
    const STRIFFChunk* data = riff.GetChunk("data", false);
    if (data && data->size == 0 && !input->seekable) {
        dataEnd = 4294967295000ull;
        endless = true;
    }
    dataReached = true;
    position = RangeStartByte();
    const uint64_t end = RangeEndByte();
    remaining = end > position ? end - position : 0;
    if (position != dataStart) {
        // Only forward: skip to the range start.
        XMem skip;
        uint64_t left = position - dataStart;
        if (!input->seekable || !input->Seek(int64_t(position), XFILE_SEEK_SET)) {
            skip.SetSize(65536);
            while (left) {
                const uint32_t n = uint32_t(std::min<uint64_t>(left, 65536));
                if (!scanReader.ReadExact(skip.ptr, n))
                    return false;
                left -= n;
            }
        }
    }
    return true;
}

void clWaveStreamReader::ReadIDTags()
{
    tags.Clear();
    idTagText = L"";
}
