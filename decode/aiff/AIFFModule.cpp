#include "decode/aiff/AIFFModule.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/ID3v2ChunkBody.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"

namespace {

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

// Integer PCM of 8 to 32 bits or float of 32 or 64; the error line otherwise.
bool CheckDecodable(const STAIFFFormat& fmt, const STNStdReport* report)
{
    const WaveFormatDesc& f = fmt.format;
    if (f->nChannels == 0) {
        LogError(L"Invalid channel count.", report, "PrepareToDecodeAudio");
        return false;
    }
    const uint16_t tag = fmt.Tag();
    if ((tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat) &&
        !IsValidBitDepth(f->wBitsPerSample, tag == kWaveFormatIEEEFloat)) {
        LogError(L"Invalid bit depth value.", report, "PrepareToDecodeAudio");
        return false;
    }
    XStr line(L"WFX (on file): ");
    line.Append(f.Dump().p);
    LogLine(line.p, report);
    if (tag != kWaveFormatPCM && tag != kWaveFormatIEEEFloat) {
        LogError(L"Error - file has compressed audio (not supported).", report, "PrepareToDecodeAudio");
        return false;
    }
    return true;
}

// Fills a decode record from a block already in little-endian order.
void FillRecord(STDecodeBlock* record, const STAIFFFormat& fmt, const XMem& block, int64_t remaining)
{
    WaveFormatDesc f(fmt.format);
    record->Data = block.ptr;
    record->Size = uint32_t(block.dataLength);
    CopyWaveFormat(fmt.format, record->WFXEx);
    record->bps = f->nAvgBytesPerSec * 8;
    record->BlockMsec = uint64_t(f.BytesToMs(int64_t(block.dataLength)));
    record->EndOfStream = remaining == 0;
}

const STDecoderFileType kFileTypes[] = {{L".aif", L"AIFF"}, {L".aiff", L"AIFF"}, {L".aifc", L"AIFC"}};
const STDecoderFileType kStreamTypes[] = {
    {L"audio/aiff", nullptr},  {L"application/aiff", nullptr}, {L"audio/x-aiff", nullptr},
    {L"application/x-aiff", nullptr}, {L"audio/aif", nullptr}, {L"application/aif", nullptr},
    {L"audio/x-aif", nullptr}, {L"application/x-aif", nullptr},
};

} // namespace

// ---------------------------------------------------------------------------
// Format and range

void STAIFFFormat::Reset()
{
    format = WaveFormatDesc();
    compressionName = L"no compression";
    compressionType = MakeFourCC("NONE");
    littleEndian = false;
}

void STAIFFFormat::Assign(const uint8_t* comm, uint64_t size, bool aifc)
{
    Reset();
    const int32_t channels = ReadBigEndian16(comm);
    const int32_t bits = ReadBigEndian16(comm + 6);
    const int64_t rate = ExtendedToRate(comm + 8);
    // Values no wave format can hold become 0, which the decoder refuses.
    format.SetPCM(uint16_t(std::clamp<int32_t>(channels, 0, 0xFFFF)),
                  uint32_t(std::clamp<int64_t>(rate, 0, 0xFFFFFFFFll)), uint16_t(std::clamp<int32_t>(bits, 0, 0xFFFF)));
    if (!aifc || size < 22)
        return;
    compressionType = MakeFourCC(reinterpret_cast<const char*>(comm + 18));
    std::string name;
    for (uint64_t i = 23; i < size && comm[i]; ++i)
        name += char(comm[i]);
    compressionName = XStr(name.c_str(), false);
    uint16_t tag = AIFCFormatTag(compressionType);
    if (tag == kAIFCFormatLittleEndianPCM) {
        tag = kWaveFormatPCM;
        littleEndian = true;
        compressionName = L"no compression";
    }
    // Float samples are as wide as their type says, whatever the bits field.
    if (FourCCMatches(compressionType, "fl32", true))
        format.SetBitsPerSample(32, true);
    else if (FourCCMatches(compressionType, "fl64", true))
        format.SetBitsPerSample(64, true);
    format.SetSampleKind(tag);
}

void STAIFFFormat::ToLittleEndian(uint8_t* bytes, uint64_t count) const
{
    const int bits = format->wBitsPerSample;
    if (!littleEndian)
        SwapSampleByteOrder(bytes, count, bits);
    // AIFF stores 8-bit samples signed; the wave label means unsigned.
    if (bits == 8 && Tag() == kWaveFormatPCM)
        for (uint64_t i = 0; i < count; ++i)
            bytes[i] ^= 0x80;
}

// ---------------------------------------------------------------------------
// Blocks of both readers

bool clAIFFReaderBase::ReadDataBlock()
{
    rawBlock.dataLength = 0;
    if (range.remaining < std::max<uint16_t>(fmt.format->nBlockAlign, 1))
        range.remaining = 0;
    const int64_t n = std::min<int64_t>(range.remaining, fmt.format.AlignToBlock(65536));
    if (n <= 0)
        return true;
    if (!rawBlock.SetSize(uint64_t(n))) {
        LogError(L"Error allocating decoding buffer.", &report, "ReadDataBlock");
        return false;
    }
    const int64_t got = ReadRaw(rawBlock.ptr, n);
    if (got != n && got >= 0 && EndsWhereInputEnds()) {
        // The audio ends with the last whole frame the input had.
        const int64_t whole = fmt.format.AlignToBlock(got);
        rawBlock.dataLength = uint64_t(whole);
        range.current += whole;
        range.remaining = 0;
        return true;
    }
    if (got != n) {
        LogError(L"Error reading data from file.", &report, "ReadDataBlock");
        return false;
    }
    rawBlock.dataLength = uint64_t(n);
    range.remaining -= n;
    range.current += n;
    return true;
}

bool clAIFFReaderBase::FillAudioInfo(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "FillAudioInfo");
    if (!PullOutCOMMnSSND())
        return false;
    CopyWaveFormat(fmt.format, info.WFXEx);
    const int64_t bytes = range.Bytes(fmt.format);
    info.FileSize = bytes;
    info.bps = int32_t(fmt.format->nAvgBytesPerSec * 8);
    // An endless stream has no length.
    info.Lengthmsec = Endless() ? 0 : fmt.format.BytesToMs(bytes);
    LogAudioLength(info.Lengthmsec, bytes, info.bps, &report);
    return true;
}

bool clAIFFReaderBase::DecodeBlock(STDecodeBlock* record)
{
    if (!record)
        return false;
    record->PositionMsec =
        Endless() ? 0 : uint64_t(fmt.format.BytesToMs(range.current - range.StartOffset(fmt.format)));
    if (range.remaining == 0) {
        record->EndOfStream = 1;
        return true;
    }
    if (!ReadDataBlock())
        return false;
    fmt.ToLittleEndian(rawBlock.ptr, rawBlock.dataLength);
    FillRecord(record, fmt, rawBlock, range.remaining);
    return true;
}

// ---------------------------------------------------------------------------
// Local reader

bool clAIFFReader::Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    range = STAudioByteRange{};
    range.rangeStart = start;
    range.rangeEnd = end;
    commBytes = XMem();
    fmt.Reset();
    {
        ReportTraceScope trace(&report, "Initialize");
        file.Attach(descriptor);
    }
    return handler.Initialize(descriptor, &report);
}

bool clAIFFReader::PullOutCOMMnSSND()
{
    if (commBytes.size)
        return true;
    ReportTraceScope trace(&report, "PullOutCOMMnSSND");
    LogLine(L"Finding 'COMM' chunk.", &report);
    STAIFFChunk* comm = handler.GetChunk("COMM", false);
    if (!comm) {
        LogError(L"Error cannot find 'COMM' chunk.", &report, "PullOutCOMMnSSND");
        return false;
    }
    LogLine(L"Finding 'SSND' chunk.", &report);
    STAIFFChunk* ssnd = handler.GetChunk("SSND", false);
    if (!ssnd) {
        LogError(L"Error cannot find 'SSND' chunk.", &report, "PullOutCOMMnSSND");
        return false;
    }
    // The audio starts after the offset and block size, plus the offset.
    const int64_t chunkEnd = ssnd->dataPosition + int64_t(ssnd->dataSize);
    uint8_t head[4];
    uint64_t got = 0;
    uint32_t offset = 0;
    if (ssnd->dataSize >= 8 && file.ReadFull(uint64_t(ssnd->dataPosition), head, 4, &got) && got == 4)
        offset = ReadBigEndian32(head);
    range.dataStart = std::min<int64_t>(ssnd->dataPosition + 8 + int64_t(offset), chunkEnd);
    range.dataEnd = chunkEnd;
    LogLine(L"Assigning 'COMM' chunk to WFX", &report);
    if (comm->dataSize < 18 || comm->dataSize > 128000) {
        LogError(L"Error 'COMM' chunk is a bad size.", &report, "PullOutCOMMnSSND");
        return false;
    }
    if (!file.Seek(comm->dataPosition, XFILE_SEEK_SET)) {
        LogError(L"Error cannot Set File Position.", &report, "PullOutCOMMnSSND");
        return false;
    }
    XMem bytes;
    if (!bytes.SetSize(comm->dataSize) || !file.ReadFull(uint64_t(comm->dataPosition), bytes.ptr, comm->dataSize, &got) ||
        got != comm->dataSize) {
        LogError(L"Error cannot read 'COMM' chunk from file.", &report, "PullOutCOMMnSSND");
        return false;
    }
    fmt.Assign(bytes.ptr, bytes.size, FourCCMatches(handler.formType, "AIFC", true));
    commBytes = std::move(bytes);
    return true;
}

bool clAIFFReader::InternalReadTags(clAIFFHandler& h, NTag& out, int& index, const STNStdReport* sink,
                                    const ID3v2OptionOverrides* overrides)
{
    ReportTraceScope trace(sink, "InternalReadTags");
    index = -1;
    out.Clear();
    for (int64_t i = 0; i < h.chunks.Count(); ++i) {
        const STAIFFChunk* c = h.chunks.GetAt(i);
        if (!FourCCMatches(c->code, "ID3 ", true) || c->dataSize == 0)
            continue;
        index = int(i);
        NTag fields;
        if (ReadID3v2ChunkTag(h.fd, uint64_t(c->dataPosition), c->dataSize,
                              [overrides](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, overrides); }, fields))
            out.Merge(fields, false);
    }
    return true;
}

XMem* clAIFFReader::ReadIDTags(XStr& tagVersionText)
{
    ReportTraceScope trace(&report, "ReadIDTags");
    tags.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag set;
    int index = -1;
    InternalReadTags(handler, set, index, &report, overrides);
    if (index >= 0) {
        if (!tagVersionText.IsEmpty())
            tagVersionText.Append(L" & ");
        tagVersionText.Append(L"iTunes ID3");
    }
    LogLine((Num(set.Count()) + L" ID Tags:").c_str(), &report);
    if (report.hFileDebug != 0 && report.hFileDebug != -1)
        LogTagLines(set, &report);
    set.ToRaw(tags);
    return &tags;
}

XMem* clAIFFReader::FillAudioProps(const XStr& tagVersionText)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    properties.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag props;
    const uint16_t tag = fmt.Tag();
    AddLoggedProperty(props, kPropAudioQuality, WaveAudioQualityText(fmt.format, tag), &report);
    XStr settings = FourCCToXStr(fmt.compressionType);
    if (!settings.IsEmpty()) {
        settings.Append(L" (");
        settings.Append(fmt.compressionName.p);
        settings.Append(L")");
    }
    AddLoggedProperty(props, kPropEncoderSettings, settings, &report);
    AddLoggedProperty(props, kPropChannelMapping, WaveChannelMappingText(fmt.format), &report);
    AddLoggedProperty(props, kPropSampleCount,
                SampleCountText(uint64_t(range.Bytes(fmt.format)) / std::max<uint16_t>(fmt.format->nBlockAlign, 1)),
                &report);
    if (handler.chunks.Count() > 0) {
        const XStr list = ChunkListText(
            handler.chunks.Count(),
            [this](int64_t i) { return ChunkNameLabel(FourCCToXStr(handler.chunks.GetAt(i)->code)); },
            [this](int64_t i) { return handler.chunks.GetAt(i)->dataSize; });
        AddLoggedProperty(props, kPropRiffChunks, list, &report);
    }
    AddIDTagProperties(props, tagVersionText, &report);
    AddLoggedProperty(props, kPropGapless, XStr(GaplessText(true)), &report);
    AddLoggedProperty(props, kPropWaveHeader, FourCCToXStr(handler.formType), &report);
    props.ToRaw(properties);
    return &properties;
}

bool clAIFFReader::PrepareToDecodeAudio(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutCOMMnSSND() || !CheckDecodable(fmt, &report))
        return false;
    LogLine(L"Setting Position in File", &report);
    range.current = range.StartOffset(fmt.format);
    range.remaining = range.Bytes(fmt.format);
    if (!file.Seek(range.current, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
        return false;
    }
    CopyWaveFormat(fmt.format, info.WFXEx);
    return true;
}

int64_t clAIFFReader::ReadRaw(uint8_t* out, int64_t n)
{
    uint64_t got = 0;
    if (!file.ReadFull(uint64_t(range.current), out, uint64_t(n), &got))
        return -1;
    return int64_t(got);
}

bool clAIFFReader::SetPosition(uint64_t frame)
{
    const int64_t offset = range.FrameOffset(fmt.format, frame);
    range.current = offset;
    range.remaining = range.EndOffset(fmt.format) - offset;
    if (!file.Seek(offset, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return true;
}

void clAIFFReader::Close()
{
    ReportTraceScope trace(&report, "Close");
    handler.Close();
    file.Close();
    commBytes = XMem();
}

bool clAIFFReader::WriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink,
                               const ID3v2OptionOverrides* overrides)
{
    ReportTraceScope trace(sink, "WriteIDTags");
    return WriteRawTags(
        path, raw, size, "WriteIDTags",
        [&](NTag& tags) { return IDTagWriter(path, tags, false, false, sink, overrides); }, sink);
}

bool clAIFFReader::DeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink,
                              const ID3v2OptionOverrides* overrides)
{
    NTag tags = NamedTagsToDelete(names);
    return IDTagWriter(path, tags, true, deleteAll, sink, overrides);
}

bool clAIFFReader::IDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll,
                               const STNStdReport* sink, const ID3v2OptionOverrides* overrides)
{
    ReportTraceScope trace(sink, "IDTagWriter");
    clAIFFHandler handler;
    if (!StartTagWrite(handler, path, sink))
        return false;
    NTag existing;
    int index = -1;
    InternalReadTags(handler, existing, index, sink, overrides);
    auto configure = [overrides](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, overrides); };

    bool ok = true;
    if (index >= 0) {
        STAIFFChunk* c = handler.chunks.GetAt(index);
        if (deleteAll) {
            ok = handler.RemoveChunkFromFile(index);
        } else {
            // The tag is rebuilt from the chunk's body alone, the chunk's
            // size being its room, and the chunk replaced as a whole.
            XMem body, rebuilt;
            uint64_t got = 0;
            uint32_t tagSize = 0;
            if (c->dataSize > kID3v2ChunkMaxBody || !body.SetSize(c->dataSize) ||
                !handler.ReadFull(uint64_t(c->dataPosition), body.ptr, c->dataSize, &got) || got != c->dataSize) {
                LogError(L"Error cannot read the ID3 chunk.", sink, "IDTagWriter");
                return false;
            }
            if (!BuildID3v2ChunkBody(body.ptr, body.size, tags, deleteNamed ? 1 : 0, configure, rebuilt, tagSize)) {
                LogError(L"Error the ID3 tag cannot be rewritten, tags not written.", sink, "IDTagWriter");
                return false;
            }
            ok = deleteNamed && tagSize == 0 ? handler.RemoveChunkFromFile(index)
                                             : handler.ReplaceChunkDataOnFile(index, rebuilt.ptr, rebuilt.dataLength);
        }
    } else if (!deleteNamed && !deleteAll) {
        XMem rebuilt;
        uint32_t tagSize = 0;
        if (!BuildID3v2ChunkBody(nullptr, 0, tags, 0, configure, rebuilt, tagSize)) {
            LogError(L"Error the ID3 tag cannot be built, tags not written.", sink, "IDTagWriter");
            return false;
        }
        if (tagSize == 0)
            return true;
        ok = handler.AddNewChunkToFile("ID3 ", rebuilt.dataLength);
        if (ok) {
            STAIFFChunk* c = handler.chunks.GetAt(handler.chunks.Count() - 1);
            LogLine((L"chunk index: " + Num(handler.chunks.Count() - 1)).c_str(), sink);
            ok = handler.WriteChunkData(c, rebuilt.ptr, rebuilt.dataLength);
        }
    }
    return FinishTagEdit(handler, ok, L"Error writing the ID3 chunk.", sink);
}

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
            if (size < 18 || size > 128000) {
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
    if (!PullOutCOMMnSSND() || !CheckDecodable(fmt, &report))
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

// ---------------------------------------------------------------------------
// Module

clDecoder_AIFF::clDecoder_AIFF(const STNStdReport* report) : clDecoderInstance(report)
{
    reader.overrides = &overrides;
}

clDecoder_AIFF::~clDecoder_AIFF()
{
    reader.Close();
    input.Close();
}

uint32_t clDecoder_AIFF::Get(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Get");
    if (!key || !query)
        return 0;
    if (XStrEqualExact(key, L"Decodes"))
        return AnswerFileTypes(query, kFileTypes, 3);
    if (XStrEqualExact(key, L"StreamingDecodes"))
        return AnswerFileTypes(query, kStreamTypes, 8);
    if (XStrEqualExact(key, L"Decoder Description"))
        return Answer(query, L"Aiff Decoder");
    return 0;
}

uint32_t clDecoder_AIFF::Set(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Set");
    if (!key || !query)
        return 0;
    if (overrides.SetOption(key, query))
        return 0;
    if (TakeDecodeRange(key, query, rangeStart, rangeEnd))
        return 1;
    if (XStrEqualExact(key, L"IDTags"))
        return clAIFFReader::WriteIDTags(query->Text1, query->Data, query->Number, &Report, &overrides) ? 1 : 0;
    return 0;
}

uint32_t clDecoder_AIFF::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    reader.Close();
    input.Close();
    const auto open = [this](const wchar_t* path) {
        return *path && input.Open(XStr(path), 0) ? XStr() : FileOpenErrorText(path);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    const bool stream = input.isURL;
    if (stream)
        streamReader.Initialize(&input, &Report, rangeStart, rangeEnd);
    else if (!reader.Initialize(input.fd, &Report, rangeStart, rangeEnd))
        return 0;
    LogLine(L"Read Audio Information", &Report);
    STContainerOpenSteps steps;
    steps.readTags = [&](XStr& tagVersion) {
        HandOutRawTags(request, stream ? streamReader.ReadIDTags(tagVersion) : reader.ReadIDTags(tagVersion));
    };
    steps.readProperties = [&](const XStr& tagVersion) {
        HandOutRawProperties(request,
                             stream ? streamReader.FillAudioProps(tagVersion) : reader.FillAudioProps(tagVersion));
    };
    steps.fillInfo = [&] {
        return stream ? streamReader.FillAudioInfo(request->Info) : reader.FillAudioInfo(request->Info);
    };
    steps.prepareDecode = [&] {
        return stream ? streamReader.PrepareToDecodeAudio(request->Info) : reader.PrepareToDecodeAudio(request->Info);
    };
    return RunContainerOpenSteps(request, steps, &Report);
}

uint32_t clDecoder_AIFF::Close(void*)
{
    ReportTraceScope trace(&Report, "Close");
    reader.Close();
    streamReader.Close();
    input.Close();
    return 1;
}

uint32_t clDecoder_AIFF::DecodeBlock(STDecodeBlock* block)
{
    return (input.isURL ? streamReader.DecodeBlock(block) : reader.DecodeBlock(block)) ? 1 : 0;
}

uint32_t clDecoder_AIFF::SetPosition(uint64_t frame)
{
    return TracedSetPosition(
        [&] { return input.isURL ? streamReader.SetPosition(frame) : reader.SetPosition(frame); }, &Report);
}

uint32_t clDecoder_AIFF::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    ReportTraceScope trace(&Report, "DeleteATag");
    XStrList list;
    const bool all = ParseTagNames(names, list);
    return clAIFFReader::DeleteTags(path, list, all, &Report, &overrides) ? 1 : 0;
}

const STDecoderModule gDecoderModuleAIFF = MakeDecoderModule<clDecoder_AIFF>(L"AIFF");
