#include "decode/wave/WaveStreamReader.h"

#include <algorithm>

namespace {

constexpr uint64_t kStreamUnknownSize = 2999999988ull;

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
    dataReached = false;
    endless = false;
    formatBytes.dataLength = 0;
    formatBytes.size = 0;
    tags.Clear();
    properties.Clear();
    idTagText = L"";
    tagBuffer.dataLength = 0;
    propertyBuffer.dataLength = 0;
    dataStart = dataEnd = position = remaining = 0;
}

bool clWaveStreamReader::ReadExact(void* buffer, uint32_t n)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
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

bool clWaveStreamReader::ReadAt(uint64_t offset, void* buffer, uint32_t n)
{
    if (uint64_t(input->Position()) != offset && !input->Seek(int64_t(offset), XFILE_SEEK_SET))
        return false;
    return ReadExact(buffer, n);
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
    uint8_t head[12];
    if (!ReadExact(head, 12)) {
        LogError(L"Error: File too small for RIFF.", &report, "PullOutFMTnDATA");
        return false;
    }
    const uint32_t code = GetLE32(head), riffSize = GetLE32(head + 4), form = GetLE32(head + 8);
    if (!FourCCMatches(code, "RIFF", true)) {
        XStr e(L"Error RIFF chunk unknown '");
        e.Append(FourCCToXStr(code).p);
        e.Append(L"'");
        LogError(e.p, &report, "PullOutFMTnDATA");
        return false;
    }
    if (!FourCCMatches(form, "WAVE", true)) {
        XStr e(L"Error RIFF form chunk unknown '");
        e.Append(FourCCToXStr(form).p);
        e.Append(L"'");
        LogError(e.p, &report, "PullOutFMTnDATA");
        return false;
    }
    XStr t(L"  RIFF Header '");
    t.Append(FourCCToXStr(code).p);
    t.Append(L"'  Length: ");
    t.Append(Num(riffSize).p);
    t.Append(L"  FormType '");
    t.Append(FourCCToXStr(form).p);
    t.Append(L"'");
    LogLine(t.p, &report);
    if ((riffSize & 1) && riffSize != 0xFFFFFFFFu)
        LogInformation(L"Warning: RIFF chunk has uneven databytes, is non-compliant RIFF.", &report, "PullOutFMTnDATA");
    bool unknown = false;
    const int64_t total = input->Size(&unknown);
    uint64_t fileLeft = unknown || total < 12 ? kStreamUnknownSize : uint64_t(total) - 12;
    uint64_t riffLeft = riffSize < 4 ? 0 : uint64_t(riffSize) - 4;
    uint64_t offset = 12;
    while (fileLeft > 0 && riffLeft > 0) {
        uint8_t ch[8];
        if (!ReadExact(ch, 8)) {
            if (riffLeft >= 9)
                LogError(L"File error reading chunk.", &report, "PullOutFMTnDATA");
            return true;
        }
        offset += 8;
        riffLeft = riffLeft > 8 ? riffLeft - 8 : 0;
        fileLeft = fileLeft > 8 ? fileLeft - 8 : 0;
        const uint32_t cc = GetLE32(ch);
        uint64_t size = GetLE32(ch + 4);
        XStr g(L"  Got Chunk '");
        g.Append(FourCCToXStr(cc).p);
        g.Append(L"'  Length: ");
        g.Append(Num(size).p);
        g.Append(L"  RiffSizeLeft: ");
        g.Append(Num(riffLeft).p);
        g.Append(L"  ChunkPosition: ");
        g.Append(Num(offset - 8).p);
        LogLine(g.p, &report);
        if (size > riffLeft) {
            LogInformation(L"Warning Chunk is out of RIFF area (but still inside file).", &report, "PullOutFMTnDATA");
            size = std::min(size, fileLeft);
        } else if (size > fileLeft) {
            LogError(L"Error Chunk is out of file.", &report, "PullOutFMTnDATA");
            size = fileLeft;
        }
        if (FourCCMatches(cc, "data", true)) {
            dataStart = offset;
            if (GetLE32(ch + 4) == 0 && !input->seekable) {
                dataEnd = 4294967295000ull;
                endless = true;
            } else {
                dataEnd = dataStart + size;
            }
            dataReached = true;
            if (!formatBytes.dataLength) {
                LogError(L"Error wave file has no format chunk.", &report, "PullOutFMTnDATA");
                return false;
            }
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
                        if (!ReadExact(skip.ptr, n))
                            return false;
                        left -= n;
                    }
                }
            }
            return true;
        }
        const bool isFmt = FourCCMatches(cc, "fmt ", true);
        if (isFmt && (size < kRIFFMinFormatBody || size > kRIFFMaxFormatBody)) {
            LogError(L"Error 'fmt ' chunk is a bad size.", &report, "PullOutFMTnDATA");
            return false;
        }
        if (!isFmt && size > kRIFFStreamMaxSkippedChunk) {
            LogError(L"Error unknown Chunk too large for streaming.", &report, "PullOutFMTnDATA");
            return false;
        }
        XMem body;
        body.SetSize(size + (size & 1) + 1);
        if (!ReadExact(body.ptr, uint32_t(size + (size & 1)))) {
            LogError(isFmt ? L"Error cannot read 'fmt ' chunk from file." : L"Error cannot read unknown chunk from file.",
                     &report, "PullOutFMTnDATA");
            return false;
        }
        offset += size + (size & 1);
        if (isFmt) {
            body.dataLength = size;
            AssignFormat(body.ptr, uint32_t(size));
            formatBytes.Set(body.ptr, size);
        }
        const uint64_t skip = size + (size & 1);
        if (!(riffLeft > skip && fileLeft > skip))
            return true;
        riffLeft -= skip;
        fileLeft -= skip;
    }
    return true;
}

const XMem* clWaveStreamReader::ReadIDTags()
{
    tags.Clear();
    idTagText = L"";
    tags.ToRaw(tagBuffer);
    return &tagBuffer;
}
