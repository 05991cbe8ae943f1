#include "decode/aiff/AIFFStreamReader.h"

#include <algorithm>
#include <string>

#include "decode/format/ChunkBytes.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"

namespace {

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

} // namespace

// ---------------------------------------------------------------------------
// Stream reader

bool clAIFFStreamReader::Initialize(DecoderInputFile* in, const STNStdReport* sink, uint64_t start, uint64_t end)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    input = in;
    range = STAudioByteRange{};
    range.rangeStart = start;
    range.rangeEnd = end;
    ssndFound = endless = formIsAIFC = false;
    commBytes = XMem();
    fmt.Reset();
    return true;
}

bool clAIFFStreamReader::Skip(uint64_t count)
{
    uint8_t buffer[65536];
    while (count > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, sizeof buffer));
        if (input->Read(buffer, n, XFILE_POS_CURRENT) != n)
            return false;
        count -= n;
    }
    return true;
}

bool clAIFFStreamReader::PullOutCOMMnSSND()
{
    if (commBytes.size && ssndFound)
        return true;
    if (!input)
        return false;
    ReportTraceScope trace(&report, "PullOutCOMMnSSND");
    bool unknown = false;
    const int64_t total = input->Size(&unknown);
    uint8_t header[12];
    if (input->Read(header, 12, XFILE_POS_CURRENT) != 12) {
        LogError(L"Error: File too small for AIFF.", &report, "PullOutCOMMnSSND");
        return false;
    }
    const uint32_t code = MakeFourCC(reinterpret_cast<const char*>(header));
    if (!FourCCMatches(code, "FORM", true)) {
        LogError((L"Error first chunk unknown: " + std::wstring(FourCCToXStr(code).p)).c_str(), &report,
                 "PullOutCOMMnSSND");
        return false;
    }
    const int64_t formSize = ReadBigEndian32(header + 4);
    const uint32_t type = MakeFourCC(reinterpret_cast<const char*>(header + 8));
    formIsAIFC = FourCCMatches(type, "AIFC", true);
    LogLine((L"  AIFF Header '" + std::wstring(FourCCToXStr(code).p) + L"'   Length: " + Num(formSize) +
             L"  FormType '" + FourCCToXStr(type).p + L"'")
                .c_str(),
            &report);
    if (formSize & 1)
        LogInformation(L"Warning: AIFF chunk has uneven databytes, is non-compliant AIFF.", &report,
                       "PullOutCOMMnSSND");
    int64_t fileLeft = total > 0 ? total - 12 : 2999999988ll;
    int64_t formLeft = std::max<int64_t>(formSize - 4, 0);
    if (fileLeft != formLeft)
        LogInformation(L"Warning 'RiffSizeLeft != FileSizeLeft' must be extra data on end of file.", &report,
                       "PullOutCOMMnSSND");
    if (fileLeft <= 0 || formLeft <= 0)
        return true;
    int64_t position = 12;
    for (;;) {
        uint8_t ch[8];
        if (input->Read(ch, 8, XFILE_POS_CURRENT) != 8) {
            if (formLeft >= 9)
                LogError(L"File error reading chunk.", &report, "PullOutCOMMnSSND");
            return true;
        }
        formLeft = std::max<int64_t>(formLeft - 8, 0);
        fileLeft = std::max<int64_t>(fileLeft - 8, 0);
        const uint32_t chunk = MakeFourCC(reinterpret_cast<const char*>(ch));
        int64_t size = ReadBigEndian32(ch + 4);
        LogLine((L"  Got Chunk '" + std::wstring(FourCCToXStr(chunk).p) + L"'  Length: " + Num(size) +
                 L"  RiffSizeLeft: " + Num(formLeft) + L"  ChunkPosition: " + Num(position))
                    .c_str(),
                &report);
        position += 8;
        if (size > formLeft) {
            LogInformation(L"Warning Chunk is out of AIFF area (but still inside file).", &report, "PullOutCOMMnSSND");
            size = formLeft;
            LogLine((L"Clamped chunk to: " + Num(size)).c_str(), &report);
        } else if (size > fileLeft) {
            LogError(L"Error Chunk is out of file.", &report, "PullOutCOMMnSSND");
            size = fileLeft;
            LogLine((L"Clamped chunk to: " + Num(size)).c_str(), &report);
        }
        if (FourCCMatches(chunk, "COMM", true)) {
            LogLine(L"Assigning 'COMM' chunk to WFX", &report);
            if (size < int64_t(kAIFFMinCommonBody) || size > int64_t(kAIFFMaxCommonBody)) {
                LogError(L"Error 'COMM' chunk is a bad size.", &report, "PullOutCOMMnSSND");
                return false;
            }
            if (!commBytes.SetSize(uint64_t(size)) ||
                input->Read(commBytes.ptr, uint32_t(size), XFILE_POS_CURRENT) != uint32_t(size)) {
                commBytes = XMem();
                LogError(L"Error cannot read 'COMM' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            fmt.Assign(commBytes.ptr, commBytes.size, formIsAIFC);
            position += size;
        } else if (FourCCMatches(chunk, "SSND", true)) {
            ssndFound = true;
            uint8_t head[8] = {};
            if (input->Read(head, 8, XFILE_POS_CURRENT) != 8) {
                LogError(L"Error cannot read 'SSND' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            // The offset bytes in front of the first sample frame are read
            // past, within the chunk (an endless chunk has no end).
            const bool open = size == 0 && !input->seekable;
            const int64_t offset = open ? ReadBigEndian32(head) : std::clamp<int64_t>(ReadBigEndian32(head), 0, std::max<int64_t>(size - 8, 0));
            if (offset > 0 && !Skip(uint64_t(offset))) {
                LogError(L"Error cannot read 'SSND' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            range.dataStart = position + 8 + offset;
            range.dataEnd = std::max(position + size, range.dataStart);
            if (open) {
                range.dataEnd = 4294967295000ll;
                endless = true;
            }
            if (!commBytes.size) {
                LogError(L"Error wave file has no COMM format chunk.", &report, "PullOutCOMMnSSND");
                return false;
            }
            return true;
        } else if (size > 0) {
            if (uint64_t(size) > kAIFFStreamMaxSkippedChunk) {
                LogError(L"Error unknown Chunk too large for streaming.", &report, "PullOutCOMMnSSND");
                return false;
            }
            if (!Skip(uint64_t(size))) {
                LogError(L"Error cannot read unknown chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            position += size;
        }
        int64_t used = size;
        if (size & 1) {
            uint8_t pad;
            if (input->Read(&pad, 1, XFILE_POS_CURRENT) == 1)
                ++position;
            ++used;
        }
        formLeft = std::max<int64_t>(formLeft - used, 0);
        fileLeft = std::max<int64_t>(fileLeft - used, 0);
        if (formLeft == 0 || fileLeft == 0)
            return true;
    }
}

XMem* clAIFFStreamReader::ReadIDTags(XStr& tagVersionText)
{
    tagVersionText.Empty();
    ReportTraceScope trace(&report, "ReadIDTags");
    tags.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag none;
    none.ToRaw(tags);
    return &tags;
}

XMem* clAIFFStreamReader::FillAudioProps(const XStr&)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    properties.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag props;
    const uint16_t tag = fmt.Tag();
    AddLoggedProperty(props, kPropAudioQuality, WaveAudioQualityText(fmt.format, tag), &report);
    AddLoggedProperty(props, kPropChannelMapping, WaveChannelMappingText(fmt.format), &report);
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat)
        AddLoggedProperty(props, kPropSampleCount,
                    SampleCountText(uint64_t(range.Bytes(fmt.format)) / std::max<uint16_t>(fmt.format->nBlockAlign, 1)),
                    &report);
    AddLoggedProperty(props, kPropGapless,
                XStr(GaplessText(tag == kWaveFormatPCM || tag == kWaveFormatADPCM || tag == kWaveFormatIEEEFloat)),
                &report);
    props.ToRaw(properties);
    return &properties;
}

bool clAIFFStreamReader::PrepareToDecodeAudio(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutCOMMnSSND() || !AIFFCheckDecodable(fmt, &report))
        return false;
    range.current = range.StartOffset(fmt.format);
    range.remaining = range.Bytes(fmt.format);
    // The input stands at the first audio byte: a range that starts later
    // is reached by reading past the frames before it.
    if (range.current > range.dataStart && !Skip(uint64_t(range.current - range.dataStart))) {
        LogError(L"Error reading data from file.", &report, "PrepareToDecodeAudio");
        return false;
    }
    CopyWaveFormat(fmt.format, info.WFXEx);
    return true;
}

int64_t clAIFFStreamReader::ReadRaw(uint8_t* out, int64_t n)
{
    bool error = false;
    const uint32_t got = input->Read(out, uint32_t(n), XFILE_POS_CURRENT, &error);
    return error ? -1 : int64_t(got);
}

bool clAIFFStreamReader::SetPosition(uint64_t frame)
{
    if (!input || !input->seekable)
        return false;
    const int64_t offset = range.FrameOffset(fmt.format, frame);
    range.current = offset;
    range.remaining = range.EndOffset(fmt.format) - offset;
    if (!input->Seek(offset, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return true;
}

void clAIFFStreamReader::Close()
{
    ReportTraceScope trace(&report, "Close");
}
