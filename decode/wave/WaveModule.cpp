#include "decode/wave/WaveModule.h"

#include <algorithm>
#include <cstring>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ID3v2ChunkBody.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"
#include "decode/riff/RIFFTags.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".wav", L"Wave"},
    {L".bwf", L"Broadcast Wave Format"},
};

const STDecoderFileType kStreamTypes[] = {
    {L"audio/wav", nullptr},    {L"application/wav", nullptr},  {L"audio/x-wav", nullptr},
    {L"application/x-wav", nullptr}, {L"audio/wave", nullptr},  {L"application/wave", nullptr},
    {L"audio/x-wave", nullptr}, {L"application/x-wave", nullptr},
};

const wchar_t* const kTagCreation[] = {L"(default - LIST & ID3)", L"LIST", L"(none)", L"ID3", nullptr};
const wchar_t* const kListPos[] = {L"[data]  [LIST]", L"[LIST]  [optional padding]  [data]", nullptr};
const wchar_t* const kListAlbum[] = {L"IPRD", L"ISRC", nullptr};
const wchar_t* const kListTrack[] = {L"ITRK", L"TRCK", L"itrk", nullptr};
const wchar_t* const kListPadding[] = {L"'JUNK' Chunk", L"'PAD ' Chunk", L"(none)", nullptr};
const wchar_t* const kListPaddingSize[] = {L"2 KB", L"1 KB", L"4 KB", L"8 KB", L"16 KB", nullptr};
const wchar_t* const kID3Version[] = {L"v2.3", L"v2.2", L"v2.21", nullptr};

const STDecoderOptionRow kTagOptions[] = {
    {L"Tag Creation", L"Tagging\\WaveTagDefault", kTagCreation},
    {L"LIST Chunk Position", L"Tagging\\WaveLISTPos", kListPos},
    {L"LIST Album Tag", L"Tagging\\WaveLISTAlbum", kListAlbum},
    {L"LIST Track Tag", L"Tagging\\WaveLISTTrack", kListTrack},
    {L"LIST Padding Type", L"Tagging\\WaveLISTPadding", kListPadding},
    {L"LIST Padding Size", L"Tagging\\WaveLISTPaddingSize", kListPaddingSize},
    {L"ID3v2 Version", L"Tagging\\WaveID3v2Version", kID3Version},
};

constexpr uint32_t kBlockBytes = 65536;
constexpr uint64_t kStreamUnknownSize = 2999999988ull;
constexpr uint64_t kStreamChunkLimit = 10000000;

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first 20 bytes of a data element, printable ASCII as itself.
XStr DataPreview(const STInternalTag& e)
{
    XStr s(L"DATA Length: ");
    s.Append(Num(e.Data.size).p);
    s.Append(L"   ");
    for (uint64_t i = 0; i < e.Data.size && i < 20; ++i) {
        const uint8_t b = e.Data.ptr[i];
        s.AppendChar(b >= 32 && b <= 126 ? wchar_t(b) : L'.');
    }
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Tag chunks

void ReadWaveTagChunks(clRIFFHandler& handler, NTag& tags, STWaveTagChunks& found, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report)
{
    found = STWaveTagChunks{};
    for (int i = 0; i < handler.Count(); ++i) {
        const STRIFFChunk* c = handler.At(i);
        if (!handler.IsCode(i, "id3 ", true) || c->size == 0)
            continue;
        found.id3Index = i;
        NTag read;
        if (ReadID3v2ChunkTag(handler.File().fd, c->dataPosition, c->size,
                              [id3](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, id3); }, read))
            tags.Merge(read, false);
    }
    const bool albumInISRC = TaggingSetting(kWaveLISTAlbum) != 0;
    for (int i = 0; i < handler.Count(); ++i) {
        const STRIFFChunk* c = handler.At(i);
        const bool isList = handler.IsCode(i, "LIST", true);
        const bool isBext = handler.IsCode(i, "bext", true);
        if ((!isList && !isBext) || c->size == 0)
            continue;
        XMem body;
        if (c->size > 0xFFFFFFFFull || !handler.ReadChunkBody(i, body, 0xFFFFFFFFull)) {
            LogError(L"Error cannot read chunk from file.", report, "ReadFileIntoMemory");
            continue;
        }
        NTag read;
        const bool ok = isList ? RIFFInfoToTags(body.ptr, uint32_t(body.dataLength), read, report, albumInISRC)
                               : BEXTToTags(body.ptr, uint32_t(body.dataLength), read, report);
        if (!ok)
            continue;
        if (isList && found.listIndex < 0)
            found.listIndex = i;
        tags.Merge(read, false);
    }
}

// ---------------------------------------------------------------------------
// Readers

uint64_t clWaveReaderBase::FrameOffset(uint64_t frame, uint64_t limit) const
{
    if (IsMPEGPayload(fileFormat))
        return MPEGFrameOffset(fileFormat, frame, limit);
    return std::min(frame, limit / BlockAlign()) * BlockAlign();
}

uint64_t clWaveReaderBase::RangeStartByte() const
{
    if (mpegRangeStart >= 0)
        return uint64_t(mpegRangeStart);
    const uint64_t span = dataEnd - dataStart;
    return dataStart + FrameOffset(rangeStart, span / ByteAlign() * ByteAlign());
}

uint64_t clWaveReaderBase::RangeEndByte() const
{
    if (mpegRangeEnd >= 0)
        return uint64_t(mpegRangeEnd);
    const uint64_t span = dataEnd - dataStart;
    const uint64_t whole = span / ByteAlign() * ByteAlign();
    return dataStart + (rangeEnd == ~0ull ? whole : FrameOffset(rangeEnd, whole));
}

uint64_t clWaveReaderBase::RangeBytes() const
{
    const uint64_t s = RangeStartByte(), e = RangeEndByte();
    return e > s ? e - s : 0;
}

bool clWaveReaderBase::IsPCMOrFloat() const
{
    const uint16_t t = fileFormat.EffectiveFormatTag();
    return t == kWaveFormatPCM || t == kWaveFormatIEEEFloat;
}

int64_t clWaveReaderBase::LengthMs() const
{
    if (endless)
        return 0;
    if (!IsPCMOrFloat() && factCount && rangeStart == 0 && rangeEnd == ~0ull) {
        const uint64_t rate = fileFormat->nSamplesPerSec ? fileFormat->nSamplesPerSec : 1;
        return int64_t(uint64_t(factCount) * 1000 / rate);
    }
    WaveFormatDesc f(fileFormat);
    return f.BytesToMs(int64_t(RangeBytes()));
}

bool clWaveReaderBase::AssignFormat(const uint8_t* body, uint32_t size)
{
    fileFormat.AssignFromChunk(body, size);
    outputFormat = fileFormat;
    if (!IsPCMOrFloat()) {
        outputFormat.SetSampleKind(kWaveFormatPCM);
        if (outputFormat->wBitsPerSample < 8)
            outputFormat.SetBitsPerSample(16, false);
        outputFormat.RecalcBlockAlign();
    }
    return true;
}

bool clWaveReaderBase::FillAudioInfo(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "FillAudioInfo");
    if (!PullOutFMTnDATA())
        return false;
    std::memset(&info.WFXEx, 0, sizeof info.WFXEx);
    std::memcpy(&info.WFXEx, outputFormat.Format(), outputFormat.IsExtensible() ? 40 : 18);
    info.bps = int32_t(uint32_t(fileFormat->nAvgBytesPerSec) * 8);
    info.Lengthmsec = LengthMs();
    info.FileSize = int64_t(RangeBytes());
    LogAudioLength(info.Lengthmsec, int64_t(RangeBytes()), int64_t(uint32_t(info.bps)), &report);
    return true;
}

void clWaveReaderBase::FillAudioProps(bool local, const clRIFFHandler* handler)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    properties.Clear();
    propertyBuffer.dataLength = 0;
    if (!PullOutFMTnDATA())
        return;
    auto add = [&](const wchar_t* name, const XStr& value) { AddLoggedProperty(properties, name, value, &report); };
    const uint16_t tag = fileFormat.EffectiveFormatTag();
    add(kPropAudioQuality, WaveAudioQualityText(fileFormat, tag));

    add(kPropEncoderSettings, WaveEncoderSettingsText(tag));

    add(kPropWaveHeader, WaveHeaderText(outputFormat, formatBytes.dataLength));

    add(kPropChannelMapping, WaveChannelMappingText(fileFormat));

    const uint64_t frames = IsPCMOrFloat() ? RangeBytes() / BlockAlign() : factCount;
    if (frames || IsPCMOrFloat())
        add(kPropSampleCount, SampleCountText(frames));

    if (local && handler) {
        const XStr chunks = ChunkListText(
            handler->Count(), [handler](int64_t i) { return ChunkNameLabel(FourCCToXStr(handler->At(int(i))->code)); },
            [handler](int64_t i) { return handler->At(int(i))->size; });
        add(kPropRiffChunks, chunks);
    }
    if (!idTagText.IsEmpty())
        add(kPropIDTag, idTagText);
    const XStr contains = ContainsText(tags, idTagText.p);
    if (!contains.IsEmpty())
        add(kPropContains, contains);
    add(kPropGapless, XStr(GaplessText(tag == 1 || tag == 2 || tag == 3)));
    properties.ToRaw(propertyBuffer);
}

bool clWaveReaderBase::PrepareToDecode(bool local)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutFMTnDATA())
        return false;
    if (local) {
        if (fileFormat->nChannels == 0) {
            LogError(L"Invalid channel count.", &report, "PrepareToDecodeAudio");
            return false;
        }
        if (IsPCMOrFloat() && !fileFormat.HasValidBitDepth()) {
            LogError(L"Invalid bit depth value.", &report, "PrepareToDecodeAudio");
            return false;
        }
    }
    const uint16_t stored = fileFormat->wFormatTag;
    if (stored == kWaveFormatMPEGLayer3 || stored == kWaveFormatMPEG) {
        LogLine(L"Loading MP3 Sub-Decoder", &report);
        if (!subDecoder.LoadFor(L"abc.mp3", &report)) {
            LogError(L"Error loading MP3 Sub-Decoder", &report, "PrepareToDecodeAudio");
            return false;
        }
        useSubDecoder = true;
    } else {
        LogLine(L"Calling ACMDecoder.CreateNewConverter", &report);
        if (!acm.CreateNewConverter(fileFormat, true)) {
            XStr e(L"Error Cannot Create Wave Decoder (");
            e.Append(WaveEncoderSettingsText(fileFormat.EffectiveFormatTag()).p);
            e.Append(L")?");
            LogError(e.p, &report, "PrepareToDecodeAudio");
            return false;
        }
        LogLine(fileFormat.Dump().p, &report);
        LogLine(acm.target.Dump().p, &report);
        outputFormat = acm.target;
    }
    LogLine(L"Setting Position in File", &report);
    if (local) {
        position = RangeStartByte();
        const uint64_t end = RangeEndByte();
        remaining = end > position ? end - position : 0;
        if (!SeekTo(position)) {
            LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
            return false;
        }
    }
    if (useSubDecoder && !InitializeExternalDecoder())
        return false;
    return true;
}

bool clWaveReaderBase::InitializeExternalDecoder()
{
    ReportTraceScope trace(&report, "InitializeExternalDecoder");
    if (!StartPacketDecoder(subDecoder, &report))
        return false;
    LogLine(L"Decoding until first data with External Decoder", &report);
    return ExternalDecodeData();
}

bool clWaveReaderBase::ExternalDecodeData()
{
    if (remaining == 0)
        return true;
    for (;;) {
        uint32_t got = 0;
        if (!ReadDataBlock(got))
            return false;
        STDecodeBlock block{};
        block.Data = got ? readBuffer.data : nullptr;
        block.Size = got;
        block.EndOfStream = remaining == 0;
        if (!subDecoder.DecodeBlock(&block)) {
            LogError(L"Error decoding audio with external Decoder.", &report, "ExternalDecodeData");
            return false;
        }
        if (block.Data && block.Size) {
            pendingData = block.Data;
            pendingSize = block.Size;
            outputFormat.AssignFromChunk(&block.WFXEx, block.WFXEx.Format.wFormatTag == kWaveFormatExtensible ? 40 : 18);
            return true;
        }
        if (remaining == 0)
            return true;
    }
}

// After a jump the sub-decoder's buffered input and output belong to the old
// place: a fresh packet-mode open drops them.
bool clWaveReaderBase::RestartExternalDecoder()
{
    pendingData = nullptr;
    pendingSize = 0;
    return RestartPacketDecoder(subDecoder, &report);
}

void clWaveReaderBase::CloseSubDecoder(void* passOn)
{
    if (useSubDecoder && subDecoder.IsLoaded())
        subDecoder.Close(passOn);
    subDecoder.Unload();
    useSubDecoder = false;
    pendingData = nullptr;
    pendingSize = 0;
}

bool clWaveReaderBase::ReadDataBlock(uint32_t& got)
{
    got = 0;
    if (remaining < ByteAlign())
        remaining = 0;
    WaveFormatDesc f(fileFormat);
    const uint64_t n = std::min<uint64_t>(remaining, uint64_t(f.AlignToBlock(kBlockBytes)));
    if (n == 0)
        return true;
    if (!readBuffer.SetData(nullptr, uint32_t(n), fileFormat, false, false)) {
        LogError(L"Error allocating decoding buffer.", &report, "ReadDataBlock");
        return false;
    }
    if (!ReadAt(position, readBuffer.data, uint32_t(n))) {
        LogError(L"Error reading data from file.", &report, "ReadDataBlock");
        return false;
    }
    readBuffer.used = uint32_t(n);
    got = uint32_t(n);
    remaining -= n;
    position += n;
    return true;
}

bool clWaveReaderBase::DecodeBlock(STDecodeBlock* block)
{
    if (!block)
        return false;
    WaveFormatDesc f(fileFormat);
    block->PositionMsec = endless ? 0 : uint64_t(f.BytesToMs(int64_t(position - RangeStartByte())));
    if (remaining == 0 && !pendingSize) {
        block->EndOfStream = 1;
        return true;
    }
    uint32_t got = 0;
    if (useSubDecoder) {
        if (pendingSize) {
            const uint64_t ms = uint64_t(outputFormat.BytesToMs(pendingSize));
            block->PositionMsec = block->PositionMsec > ms ? block->PositionMsec - ms : 0;
        } else if (!ExternalDecodeData()) {
            return false;
        }
        block->Data = const_cast<uint8_t*>(pendingData);
        block->Size = pendingSize;
        got = pendingSize;
        pendingData = nullptr;
        pendingSize = 0;
    } else {
        if (!ReadDataBlock(got))
            return false;
        if (!acm.Convert(readBuffer, true, true)) {
            LogError(L"Error cannot decode data, audio file corrupt?", &report, "DecodeBlock");
            return false;
        }
        block->Data = acm.output.data;
        block->Size = acm.output.used;
        got = block->Size;
    }
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, outputFormat.Format(), outputFormat.IsExtensible() ? 40 : 18);
    block->bps = uint32_t(fileFormat->nAvgBytesPerSec) * 8;
    block->BlockMsec = uint64_t(outputFormat.BytesToMs(got));
    block->EndOfStream = remaining == 0;
    return true;
}

bool clWaveReaderBase::SetPosition(uint64_t frame)
{
    const uint64_t end = RangeEndByte();
    const uint64_t start = RangeStartByte();
    position = start + FrameOffset(frame, end > start ? end - start : 0);
    remaining = end > position ? end - position : 0;
    if (!SeekTo(position)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return !useSubDecoder || RestartExternalDecoder();
}

bool clWaveReader::Initialize(const STNStdReport* sink, int descriptor, uint64_t start, uint64_t end)
{
    Close();
    report = sink ? *sink : STNStdReport{0, 0, 0};
    rangeStart = start;
    rangeEnd = end;
    file.ownsHandle = false;
    file.Attach(descriptor);
    file.ownsHandle = false;
    return riff.Initialize(descriptor, &report);
}

void clWaveReader::Close()
{
    CloseSubDecoder(nullptr);
    riff.Close();
    if (file.fd != -1) {
        file.ownsHandle = false;
        file.fd = -1;
    }
    formatBytes.dataLength = 0;
    formatBytes.size = 0;
    factCount = 0;
    tags.Clear();
    properties.Clear();
    idTagText = L"";
    tagBuffer.dataLength = 0;
    propertyBuffer.dataLength = 0;
    dataStart = dataEnd = position = remaining = 0;
    mpegRangeStart = mpegRangeEnd = -1;
}

bool clWaveReader::ReadAt(uint64_t offset, void* buffer, uint32_t n)
{
    uint64_t got = 0;
    return file.ReadFull(offset, buffer, n, &got) && got == n;
}

bool clWaveReader::SeekTo(uint64_t offset)
{
    return file.Seek(int64_t(offset), XFILE_SEEK_SET);
}

bool clWaveReader::PullOutFMTnDATA()
{
    if (formatBytes.dataLength)
        return true;
    ReportTraceScope trace(&report, "PullOutFMTnDATA");
    LogLine(L"Finding 'fmt ' chunk.", &report);
    int fmt = -1, data = -1, fact = -1;
    for (int i = 0; i < riff.Count(); ++i) {
        if (fmt < 0 && riff.IsCode(i, "fmt ", false))
            fmt = i;
        if (data < 0 && riff.IsCode(i, "data", false))
            data = i;
        if (fact < 0 && riff.IsCode(i, "fact", false))
            fact = i;
    }
    if (fmt < 0) {
        LogError(L"Error cannot find 'fmt ' chunk.", &report, "PullOutFMTnDATA");
        return false;
    }
    LogLine(L"Finding 'data' chunk.", &report);
    if (data < 0) {
        LogError(L"Error cannot find 'data' chunk.", &report, "PullOutFMTnDATA");
        return false;
    }
    dataStart = riff.At(data)->dataPosition;
    dataEnd = dataStart + riff.At(data)->size;
    LogLine(L"Assigning 'fmt ' chunk to WFX", &report);
    const uint64_t size = riff.At(fmt)->size;
    if (size < 14 || size > 128000) {
        LogError(L"Error 'fmt ' chunk is a bad size.", &report, "PullOutFMTnDATA");
        return false;
    }
    XMem body;
    if (!riff.ReadChunkBody(fmt, body, 128000)) {
        LogError(L"Error cannot read 'fmt ' chunk from file.", &report, "PullOutFMTnDATA");
        return false;
    }
    AssignFormat(body.ptr, uint32_t(body.dataLength));
    if (IsMPEGPayload(fileFormat)) {
        const AudioByteReader read = [this](uint64_t offset, uint8_t* out, uint32_t n) { return ReadAt(offset, out, n); };
        mpegRangeStart = int64_t(MPEGRangeBoundary(fileFormat, rangeStart, dataStart, dataEnd, read));
        mpegRangeEnd = std::max(mpegRangeStart, int64_t(MPEGRangeBoundary(fileFormat, rangeEnd, dataStart, dataEnd, read)));
    }
    if (fact >= 0 && riff.At(fact)->size >= 4) {
        uint8_t b[4];
        if (ReadAt(riff.At(fact)->dataPosition, b, 4)) {
            factCount = GetLE32(b);
            XStr t(L"Read 'fact' chunk: ");
            t.Append(Num(factCount).p);
            t.Append(L" samples");
            LogLine(t.p, &report);
        } else {
            LogError(L"Error cannot read 'fact' chunk from file.", &report, "PullOutFMTnDATA");
        }
    }
    formatBytes.Assign(body);
    return true;
}

const XMem* clWaveReader::ReadIDTags()
{
    ReportTraceScope trace(&report, "ReadIDTags");
    tagBuffer.dataLength = 0;
    idTagText = L"";
    if (!PullOutFMTnDATA())
        return nullptr;
    tags.Clear();
    STWaveTagChunks found;
    ReadWaveTagChunks(riff, tags, found, &id3, &report);

    XStrList kinds;
    if (found.listIndex >= 0)
        kinds.Add(L"LIST");
    if (found.id3Index >= 0)
        kinds.Add(L"ID3");
    const STRIFFChunk* bext = riff.GetChunk("bext", true);
    if (bext) {
        uint16_t version = 0;
        uint8_t v[2];
        if (bext->size >= 348 && ReadAt(bext->dataPosition + 346, v, 2))
            version = uint16_t(v[0] | v[1] << 8);
        XStr t(L"BEXT v");
        t.Append(Num(version).p);
        kinds.Add(t);
    }
    idTagText = kinds.Join(L" & ");

    int count = 0;
    for (int i = 0; i < riff.Count(); ++i) {
        const STRIFFChunk* c = riff.At(i);
        if (riff.IsCode(i, "ds64", true) || riff.IsCode(i, "fact", true) || riff.IsCode(i, "JUNK", true) ||
            riff.IsCode(i, "PAD ", true) || riff.IsCode(i, "bext", true) || riff.IsCode(i, "id3 ", true) ||
            i == found.listIndex)
            continue;
        XMem bytes;
        uint8_t code[4];
        std::memcpy(code, &c->code, 4);
        // "fmt " and "data" keep their code alone, and so does a chunk too
        // large to carry along in every copy of the tags.
        const bool codeOnly = riff.IsCode(i, "fmt ", true) || riff.IsCode(i, "data", true) ||
                              c->size > kWaveRiffElementLimit;
        if (codeOnly) {
            bytes.Set(code, 4);
        } else {
            XMem body;
            if (!riff.ReadChunkBody(i, body, kWaveRiffElementLimit))
                continue;
            bytes.SetSize(4 + body.dataLength);
            std::memcpy(bytes.ptr, code, 4);
            if (body.dataLength)
                std::memcpy(bytes.ptr + 4, body.ptr, body.dataLength);
            bytes.dataLength = 4 + body.dataLength;
        }
        ++count;
        XStr name(kTagRiffPrefix);
        name.Append(Num(uint64_t(count)).p);
        tags.AddData(name.p, bytes);
    }
    XStr line(Num(uint64_t(tags.Count())).p);
    line.Append(L" ID Tags:");
    LogLine(line.p, &report);
    if (report.hFileDebug != 0 && report.hFileDebug != -1) {
        for (int64_t i = 0; i < tags.Count(); ++i) {
            const STInternalTag* e = tags.GetAt(i);
            XStr prefix(L"\t\t\t");
            prefix.Append(e->Name.p);
            prefix.Append(L": ");
            LogLine(e->Data.size && e->Value.IsEmpty() ? DataPreview(*e).p : e->Value.p, &report, nullptr, true,
                    prefix.p);
        }
    }
    tags.ToRaw(tagBuffer);
    return &tagBuffer;
}

// ---- streaming reader ----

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
    CloseSubDecoder(nullptr);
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
        if (isFmt && (size < 14 || size > 128000)) {
            LogError(L"Error 'fmt ' chunk is a bad size.", &report, "PullOutFMTnDATA");
            return false;
        }
        if (!isFmt && size > kStreamChunkLimit) {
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

// ---------------------------------------------------------------------------
// Tag writers

namespace {

// A file opened for update and scanned for one writer's edits, with the
// size it had: an edit that fails before any contents moved (those wait
// for the commit) gives back the bytes it appended.
struct WaveTagEdit {
    XFile file;
    clRIFFHandler riff;
    int64_t originalSize = -1;

    // False (with the reason in the report) when the file must not be written.
    bool Open(const wchar_t* path, const STNStdReport* report, const char* context)
    {
        if (!OpenFileForTagWrite(file, path, report, false, context))
            return false;
        originalSize = file.GetSize();
        if (!riff.Initialize(file, report) || riff.FindChunk("fmt ") < 0) {
            LogError(L"Invalid Wave File, tags not written.", report, context);
            return false;
        }
        if (!riff.editRefusal.IsEmpty()) {
            XStr e(L"Error file not written: ");
            e.Append(riff.editRefusal.p);
            e.Append(L".");
            LogError(e.p, report, context);
            return false;
        }
        return true;
    }

    bool Finish(bool ok, const STNStdReport* report, const char* context)
    {
        if (!ok) {
            if (!file.HasPendingMove() && originalSize >= 0 && file.GetSize() > originalSize)
                file.Truncate(originalSize);
            return false;
        }
        if (!file.Commit()) {
            LogError(L"Error writing to file, disk full?", report, context);
            return false;
        }
        return true;
    }
};

// The set to write: remove mode takes the named elements out of the
// existing ones, keep mode lays the request over them.
void MergeForWrite(NTag& out, const NTag& request, const NTag& existing, WaveTagMode mode)
{
    if (mode == WaveTagMode::Remove) {
        NTag left(existing);
        for (int64_t i = 0; i < request.Count(); ++i)
            while (left.IndexOf(request.GetAt(i)->Name.p) >= 0)
                left.TakeValue(request.GetAt(i)->Name.p);
        out = left;
    } else {
        out = request;
        out.Merge(existing, false);
    }
}

// The last non-empty chunk with that code (any case); -1 when none.
int LastChunk(clRIFFHandler& riff, const char* code)
{
    int at = -1;
    for (int i = 0; i < riff.Count(); ++i)
        if (riff.IsCode(i, code, true) && riff.At(i)->size)
            at = i;
    return at;
}

// The "id3 " chunk a write leaves: a whole chunk to put in place of the
// present one (or after the last chunk), or the present one to go.
struct STWaveID3Edit {
    XMem chunk;
    bool remove = false;
};

// Builds the new "id3 " chunk before anything in the file changes, so a tag
// that cannot be rewritten (one that does not parse, a chunk too large to
// copy) stops the write with the file as it was. The present tag is the
// starting point: its frames that no field names stay as they are.
bool PrepareID3Chunk(clRIFFHandler& riff, int index, NTag& fields, int flags, const ID3v2OptionOverrides* id3,
                     STWaveID3Edit& edit, const STNStdReport* report)
{
    XMem body;
    if (index >= 0 && !riff.ReadChunkBody(index, body, kID3v2ChunkMaxBody)) {
        LogError(L"Error cannot read the 'id3 ' chunk, tags not written.", report, "IDTagWriter");
        return false;
    }
    // The version setting: 1 "v2.2", 2 "v2.21"; a new tag is version 2.3 in
    // every case, an existing one keeps its version.
    const uint32_t version = TaggingSetting(kWaveID3v2Version);
    const wchar_t* option = version == 1 ? L"ID3v2WriteV22" : version == 2 ? L"ID3v2WriteV221" : nullptr;
    XMem rebuilt;
    uint32_t tagSize = 0;
    if (!BuildID3v2ChunkBody(index >= 0 ? body.ptr : nullptr, index >= 0 ? body.dataLength : 0, fields, flags,
                             [id3, option](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, id3, option); }, rebuilt,
                             tagSize)) {
        LogError(L"Error the ID3 tag in the 'id3 ' chunk cannot be rewritten, tags not written.", report,
                 "IDTagWriter");
        return false;
    }
    if (ID3v2ChunkTagIsEmpty(rebuilt, tagSize) && rebuilt.dataLength <= tagSize) {
        // No frame left: the chunk goes (there is nothing to make when the
        // file has none).
        edit.remove = index >= 0;
        return true;
    }
    // A present chunk keeps the spelling of its code.
    char code[5] = "id3 ";
    if (index >= 0)
        std::memcpy(code, &riff.At(index)->code, 4);
    if (rebuilt.dataLength > 0xFFFFFFF0ull || !BuildChunk(edit.chunk, code, rebuilt.ptr, uint32_t(rebuilt.dataLength), true)) {
        LogError(L"Error the 'id3 ' chunk is too large, tags not written.", report, "IDTagWriter");
        return false;
    }
    return true;
}

// The "bext" part of a write, on a file opened and scanned for it.
// `handled`: it wrote the broadcast elements, which the LIST and ID3 part
// then leaves out (names to remove stay in the set, to be removed from those
// chunks as well).
bool EditBEXTChunk(clRIFFHandler& riff, NTag& tags, WaveTagMode mode, bool& handled, const STNStdReport* report)
{
    handled = false;
    NTag existing;
    STWaveTagChunks found;
    ReadWaveTagChunks(riff, existing, found, nullptr, report);
    const int bext = LastChunk(riff, "bext");
    if (mode == WaveTagMode::RemoveAll)
        return bext < 0 || riff.RemoveChunkFromFile(bext, kRIFFPaddingNone);
    NTag set;
    MergeForWrite(set, tags, existing, mode);
    XMem body;
    const bool hasBody = TagsToBEXT(body, set, report);
    bool ok = true;
    if (hasBody) {
        XMem chunk;
        if (body.dataLength > 0xFFFFFFF0ull || !BuildChunk(chunk, "bext", body.ptr, uint32_t(body.dataLength), true))
            return false;
        if (bext >= 0) {
            ok = riff.ResizeExistingChunkOnFile(bext, chunk.ptr, uint32_t(chunk.dataLength), kRIFFPaddingNone, 0);
        } else {
            // A padding chunk before the audio that can take the new chunk
            // whole saves moving the audio.
            int at = 0;
            const int data = riff.FindDataChunk();
            for (int i = 0; i < (data < 0 ? riff.Count() : data); ++i) {
                if ((riff.IsCode(i, "JUNK", true) || riff.IsCode(i, "PAD ", true)) && i + 1 < riff.Count() &&
                    riff.At(i)->size >= ((chunk.dataLength + 1) & ~1ull)) {
                    at = i;
                    break;
                }
            }
            ok = riff.AddNewChunkToFile(at, chunk.ptr, uint32_t(chunk.dataLength), kRIFFPaddingNone, 0);
        }
    } else if (bext >= 0) {
        ok = riff.RemoveChunkFromFile(bext, kRIFFPaddingNone);
    }
    handled = ok && hasBody && mode == WaveTagMode::Keep;
    return ok;
}

// The LIST and ID3 part of a write, on a file opened and scanned for it.
bool EditListChunk(clRIFFHandler& riff, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report)
{
    NTag existing;
    STWaveTagChunks found;
    ReadWaveTagChunks(riff, existing, found, id3, report);
    const uint32_t paddingType = TaggingSetting(kWaveLISTPadding);
    const uint32_t sizeSetting = TaggingSetting(kWaveLISTPaddingSize);
    const uint32_t paddingSize = sizeSetting == 1   ? 1024
                                 : sizeSetting == 2 ? 4096
                                 : sizeSetting == 3 ? 8192
                                 : sizeSetting == 4 ? 16384
                                                    : 0;
    if (mode == WaveTagMode::RemoveAll) {
        bool ok = found.listIndex < 0 || riff.RemoveChunkFromFile(found.listIndex, paddingType);
        if (ok) {
            const int id3Chunk = riff.FindChunk("id3 ");
            ok = id3Chunk < 0 || riff.RemoveChunkFromFile(id3Chunk, paddingType);
        }
        return ok;
    }
    NTag set;
    MergeForWrite(set, tags, existing, mode);

    bool writeList = false, writeID3 = false;
    if (found.listIndex < 0 && found.id3Index < 0) {
        const uint32_t creation = TaggingSetting(kWaveTagDefault);
        writeList = creation == 0 || creation == 1;
        writeID3 = creation == 0 || creation == 3;
    } else {
        writeList = found.listIndex >= 0;
        writeID3 = found.id3Index >= 0;
    }

    STWaveID3Edit id3Edit;
    if (writeID3) {
        // Keep mode lays the whole set over the tag (the LIST's fields too,
        // so both chunks tell the same); the broadcast fields have their own
        // chunk. Remove mode takes the named fields out of the tag.
        NTag fields;
        if (mode == WaveTagMode::Remove) {
            fields = tags;
        } else {
            fields = set;
            RemoveTagsFromList(fields, report);
        }
        if (!PrepareID3Chunk(riff, found.id3Index, fields, mode == WaveTagMode::Remove ? 1 : 0, id3, id3Edit,
                             report))
            return false;
    }

    bool ok = true;
    if (writeList) {
        XMem body;
        if (!TagsToLIST(body, set, report, TaggingSetting(kWaveLISTAlbum) != 0, TaggingSetting(kWaveLISTTrack)))
            return false;
        XMem chunk;
        if (body.dataLength > 0xFFFFFFF0ull || !BuildChunk(chunk, "LIST", body.ptr, uint32_t(body.dataLength), true))
            return false;
        if (found.listIndex >= 0) {
            ok = riff.ResizeExistingChunkOnFile(found.listIndex, chunk.ptr, uint32_t(chunk.dataLength), paddingType,
                                                paddingSize);
        } else if (body.dataLength) {
            int at = riff.Count();
            if (TaggingSetting(kWaveLISTPos) == 1) {
                const int fmt = riff.FindChunk("fmt ");
                const int data = riff.FindDataChunk();
                at = data < 0 ? riff.Count() : data;
                if (fmt >= 0 && data >= 0) {
                    for (int i = fmt + 1; i < data; ++i) {
                        if (riff.IsCode(i, "JUNK", true) || riff.IsCode(i, "PAD ", true)) {
                            at = i;
                            break;
                        }
                    }
                }
            }
            ok = riff.AddNewChunkToFile(at, chunk.ptr, uint32_t(chunk.dataLength), paddingType, paddingSize);
        }
    }
    if (ok && writeID3) {
        // The LIST edit may have moved the chunk in the list; it is still
        // the last "id3 " chunk.
        const int at = LastChunk(riff, "id3 ");
        if (id3Edit.remove)
            ok = at < 0 || riff.RemoveChunkFromFile(at, paddingType);
        else if (id3Edit.chunk.dataLength && at >= 0)
            ok = riff.ResizeExistingChunkOnFile(at, id3Edit.chunk.ptr, uint32_t(id3Edit.chunk.dataLength),
                                                kRIFFPaddingNone, 0);
        else if (id3Edit.chunk.dataLength)
            ok = riff.AddNewChunkToFile(riff.Count(), id3Edit.chunk.ptr, uint32_t(id3Edit.chunk.dataLength),
                                        kRIFFPaddingNone, 0);
    }
    return ok;
}

// Whether a write must touch the "bext" chunk at all.
bool TouchesBEXT(const NTag& tags, WaveTagMode mode, const STNStdReport* report)
{
    if (mode != WaveTagMode::Keep)
        return true;
    XMem probe;
    NTag copy(tags);
    return TagsToBEXT(probe, copy, report);
}

} // namespace

bool WaveBEXTWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const STNStdReport* report)
{
    ReportTraceScope trace(report, "BEXTWriter");
    if (!TouchesBEXT(tags, mode, report))
        return true;
    WaveTagEdit edit;
    if (!edit.Open(path, report, "BEXTWriter"))
        return false;
    bool handled = false;
    const bool ok = edit.Finish(EditBEXTChunk(edit.riff, tags, mode, handled, report), report, "BEXTWriter");
    if (ok && handled)
        RemoveTagsFromList(tags, report);
    return ok;
}

bool WaveIDTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                     const STNStdReport* report)
{
    ReportTraceScope trace(report, "IDTagWriter");
    WaveTagEdit edit;
    if (!edit.Open(path, report, "IDTagWriter"))
        return false;
    return edit.Finish(EditListChunk(edit.riff, tags, mode, id3, report), report, "IDTagWriter");
}

bool WaveTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report)
{
    ReportTraceScope trace(report, "TagWriter");
    WaveTagEdit edit;
    if (!edit.Open(path, report, "TagWriter"))
        return false;
    // Both parts change the file in one update, made final by one commit: a
    // crash between them must not leave the new "bext" beside the old LIST.
    bool ok = true;
    if (TouchesBEXT(tags, mode, report)) {
        bool handled = false;
        ok = EditBEXTChunk(edit.riff, tags, mode, handled, report);
        if (ok && handled)
            RemoveTagsFromList(tags, report);
        // The chunk list as the edit left the file.
        if (ok && !edit.riff.Initialize(edit.file, report)) {
            LogError(L"Invalid Wave File, tags not written.", report, "TagWriter");
            ok = false;
        }
    }
    if (ok)
        ok = EditListChunk(edit.riff, tags, mode, id3, report);
    return edit.Finish(ok, report, "TagWriter");
}

// ---------------------------------------------------------------------------
// The module

clDecoder_Wave::clDecoder_Wave(const STNStdReport* report) : clDecoderInstance(report) {}

clDecoder_Wave::~clDecoder_Wave()
{
    Close(nullptr);
}

clWaveReaderBase* clDecoder_Wave::Active()
{
    return input.isURL ? static_cast<clWaveReaderBase*>(&stream) : static_cast<clWaveReaderBase*>(&local);
}

uint32_t clDecoder_Wave::Get(const wchar_t* key, STDecoderQuery* query)
{
    ReportTraceScope trace(&Report, "Get", key);
    if (!key || !query)
        return 0;
    if (XStrEqualExact(key, L"Decodes"))
        return AnswerFileTypes(query, kFileTypes, 2);
    if (XStrEqualExact(key, L"StreamingDecodes"))
        return AnswerFileTypes(query, kStreamTypes, 8);
    if (XStrEqualExact(key, L"Decoder Description"))
        return Answer(query, L"Wave Decoder");
    if (XStrEqualExact(key, L"Property Elements"))
        return Answer(query, L"Audio Quality\rChannel Mapping\rEncoder Settings\rWave Header\rRiff Chunks\rSample "
                             L"Count\rGapless\rID Tag\rContains");
    if (XStrEqualExact(key, L"Default Property Elements"))
        return Answer(query, L"Audio Quality\rEncoder Settings\rContains");
    if (XStrEqualExact(key, L"ID Tag Options"))
        return AnswerOptionRow(query, kTagOptions, 7);
    return 0;
}

uint32_t clDecoder_Wave::Set(const wchar_t* key, STDecoderQuery* query)
{
    ReportTraceScope trace(&Report, "Set", key);
    if (!key || !query)
        return 0;
    if (id3.SetOption(key, query))
        return 0;
    if (TakeDecodeRange(key, query, rangeStart, rangeEnd))
        return 1;
    if (XStrEqualExact(key, L"IDTags"))
        return WriteIDTags(query->Text1, query->Data, query->Number) ? 1 : 0;
    return 0;
}

uint32_t clDecoder_Wave::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    Close(nullptr);
    const auto open = [this](const wchar_t* p) {
        const XStr path(p);
        return !path.IsEmpty() && input.Open(path, 0) ? XStr() : FileOpenErrorText(path.p);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    const bool isLocal = !input.isURL;
    if (isLocal) {
        local.id3 = id3;
        if (!local.Initialize(&Report, input.fd, rangeStart, rangeEnd))
            return 0;
    } else if (!stream.Initialize(&Report, &input, rangeStart, rangeEnd)) {
        return 0;
    }
    LogLine(L"Read Audio Information", &Report);
    clWaveReaderBase* reader = Active();
    STContainerOpenSteps steps;
    steps.readTags = [&](XStr&) {
        if (isLocal)
            local.ReadIDTags();
        else
            stream.ReadIDTags();
    };
    steps.readProperties = [&](const XStr&) { reader->FillAudioProps(isLocal, isLocal ? &local.riff : nullptr); };
    steps.handOut = [&] { HandOutTags(request, &reader->tags, &reader->properties); };
    steps.fillInfo = [&] { return reader->FillAudioInfo(request->Info); };
    steps.prepareDecode = [&] {
        if (!reader->PrepareToDecode(isLocal))
            return false;
        std::memset(&request->Info.WFXEx, 0, sizeof request->Info.WFXEx);
        std::memcpy(&request->Info.WFXEx, reader->outputFormat.Format(), reader->outputFormat.IsExtensible() ? 40 : 18);
        return true;
    };
    return RunContainerOpenSteps(request, steps, &Report);
}

uint32_t clDecoder_Wave::Close(void*)
{
    local.Close();
    stream.Close();
    input.Close();
    return 1;
}

uint32_t clDecoder_Wave::DecodeBlock(STDecodeBlock* block)
{
    if (!input.IsOpen())
        return 0;
    return Active()->DecodeBlock(block) ? 1 : 0;
}

uint32_t clDecoder_Wave::SetPosition(uint64_t frame)
{
    ReportTraceScope trace(&Report, "SetPosition");
    if (!input.IsOpen())
        return 0;
    return Active()->SetPosition(frame) ? 1 : 0;
}

bool clDecoder_Wave::WriteIDTags(const wchar_t* path, const void* raw, uint32_t size)
{
    ReportTraceScope trace(&Report, "WriteIDTags");
    return WriteRawTags(
        path, raw, size, "WriteIDTags",
        [&](NTag& tags) {
            // The bext part takes its elements out of the set, so the LIST
            // and ID3 chunks do not get them again.
            return WaveTagWriter(path, tags, WaveTagMode::Keep, &id3, &Report);
        },
        &Report);
}

uint32_t clDecoder_Wave::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    ReportTraceScope trace(&Report, "DeleteATag");
    if (!path)
        return 0;
    XStrList list;
    const bool all = ParseTagNames(names, list);
    NTag tags = NamedTagsToDelete(list);
    const WaveTagMode mode = all ? WaveTagMode::RemoveAll : WaveTagMode::Remove;
    return WaveTagWriter(path, tags, mode, &id3, &Report) ? 1 : 0;
}

const STDecoderModule gDecoderModuleWave = MakeDecoderModule<clDecoder_Wave>(L"Wave");
