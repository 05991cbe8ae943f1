/*
 * Reads the format, tags and audio of a Wave64 file through a descriptor that the reader and its
 * chunk handler share. Initialize scans the chunks; PullOutFMTnDATA then parses the format on
 * first need and sets the byte range that the other methods work in. PrepareToDecodeAudio picks
 * the MPEG sub-decoder or the converter and must succeed before DecodeBlock. Both ways draw their
 * bytes from ReadDataBlock, which moves range.current and range.remaining on; SetPosition sets the
 * same two again. Tags and properties are returned as pointers to the reader's own buffers, which
 * the next such call refills.
 */
#include "decode/wave64/Wave64Reader.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <string>

#include "decode/chunk/ContainerModule.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"
#include "decode/wave64/Wave64TagWriter.h"

namespace {

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

bool IsGuid(const STWave64Chunk* c, const char* code)
{
    return clWave64Handler::IsChunk(c->id, MakeFourCC(code));
}

bool IsSummary(const STWave64Chunk* c)
{
    return clWave64Handler::IsChunk(c->id, kWave64SummaryListCode);
}

// Reads a chunk's data; false (with the error line) when it cannot be read.
bool ReadFileIntoMemory(XFile& file, const STWave64Chunk* c, XMem& out, const STNStdReport* sink)
{
    // The limit is 16 << 20 = 16777216 bytes, and a chunk of exactly that size is still read.
    // Testing first keeps a false size in a header from asking for a huge buffer.
    if (c->dataSize > kWave64MaxSummaryListSize) {
        LogError(L"Error chunk too large to read into memory.", sink, "ReadFileIntoMemory");
        return false;
    }
    if (!out.SetSize(uint64_t(c->dataSize)) || !file.Seek(c->dataPosition, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", sink, "ReadFileIntoMemory");
        return false;
    }
    uint64_t got = 0;
    // An empty chunk needs no read and succeeds. The count is compared as well, so a read cut
    // short counts as a failure.
    if (c->dataSize && (!file.ReadFull(uint64_t(c->dataPosition), out.ptr, uint64_t(c->dataSize), &got) ||
                        got != uint64_t(c->dataSize))) {
        LogError(L"Error cannot read chunk from file.", sink, "ReadFileIntoMemory");
        return false;
    }
    out.dataLength = uint64_t(c->dataSize);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

clWave64Reader::~clWave64Reader()
{
    Close(nullptr);
}

// Starts a new file. The report is copied, so sink need not outlive the call, and emptying
// fmtBytes makes PullOutFMTnDATA parse again. The range is stored as given; its byte offsets come
// later, once the format is known.
bool clWave64Reader::Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    range.rangeStart = start;
    range.rangeEnd = end;
    // Nothing of an earlier file carries over to this one.
    fmtBytes = XMem();
    factCount = 0;
    range.current = range.remaining = 0;
    subDecoder.Close(nullptr);
    {
        ReportTraceScope trace(&report, "Initialize");
        Attach(descriptor);
    }
    return handler.Initialize(descriptor, &report);
}

// The returned function takes absolute file offsets and gives all n bytes or false. It holds this,
// so it must not outlive the reader.
AudioByteReader clWave64Reader::FileBytes()
{
    return [this](uint64_t offset, uint8_t* out, uint32_t n) {
        uint64_t got = 0;
        return ReadFull(offset, out, n, &got) && got == n;
    };
}

// This and the two methods below need fileFormat and the bounds of the data chunk, so they mean
// nothing before PullOutFMTnDATA has succeeded.
int64_t clWave64Reader::RangeStartOffset()
{
    return range.StartOffset(fileFormat);
}

int64_t clWave64Reader::RangeEndOffset()
{
    return range.EndOffset(fileFormat);
}

int64_t clWave64Reader::RangeBytes()
{
    return range.Bytes(fileFormat);
}

// A filled fmtBytes marks the work as done, so each method that needs the format can call this at
// little cost. It is filled last: after a failure the next call tries again from the start.
bool clWave64Reader::PullOutFMTnDATA()
{
    if (fmtBytes.size)
        return true;
    ReportTraceScope trace(&report, "PullOutFMTnDATA");
    LogLine(L"Finding 'fmt ' chunk.", &report);
    STWave64Chunk* fmt = handler.GetChunk("FMT ");
    if (!fmt) {
        LogError(L"Error cannot find 'fmt ' chunk.", &report, "PullOutFMTnDATA");
        return false;
    }
    LogLine(L"Finding 'data' chunk.", &report);
    STWave64Chunk* data = handler.GetChunk("DATA");
    if (!data) {
        LogError(L"Error cannot find 'data' chunk.", &report, "PullOutFMTnDATA");
        return false;
    }
    // dataEnd is one past the last audio byte: a data header at 200 with 1000 bytes of data gives
    // 224 and 1224.
    range.dataStart = data->dataPosition;
    range.dataEnd = range.dataStart + data->dataSize;
    LogLine(L"Assigning 'fmt ' chunk to WFX", &report);
    if (fmt->dataSize < kWave64MinFormatBody || fmt->dataSize > kWave64MaxFormatBody) {
        LogError(L"Error 'fmt ' chunk is a bad size.", &report, "PullOutFMTnDATA");
        return false;
    }
    if (!Seek(fmt->dataPosition, XFILE_SEEK_SET)) {
        LogError(L"Error cannot Set File Position.", &report, "PullOutFMTnDATA");
        return false;
    }
    XMem bytes;
    uint64_t got = 0;
    if (!bytes.SetSize(uint64_t(fmt->dataSize)) ||
        !ReadFull(uint64_t(fmt->dataPosition), bytes.ptr, uint64_t(fmt->dataSize), &got) ||
        got != uint64_t(fmt->dataSize)) {
        LogError(L"Error cannot read 'fmt ' chunk from file.", &report, "PullOutFMTnDATA");
        return false;
    }
    fileFormat.AssignFromChunk(bytes.ptr, uint32_t(fmt->dataSize));
    outputFormat = fileFormat;
    const uint16_t tag = outputFormat.EffectiveFormatTag();
    if (tag != kWaveFormatPCM && tag != kWaveFormatIEEEFloat) {
        outputFormat.SetSampleKind(kWaveFormatPCM);
        // A codec that states less than 8 bits, such as ADPCM with 4 or MPEG with 0, is delivered
        // as 16-bit PCM; 8 and above keep their depth. The block align depends on the depth, so it
        // is worked out afterwards.
        if (outputFormat->wBitsPerSample < 8)
            outputFormat.SetBitsPerSample(16, false);
        outputFormat.RecalcBlockAlign();
    }
    outputFormat.Format()->cbSize = outputFormat.IsExtensible() ? kExtensibleExtraSize : 0;
    // The fact chunk is optional: if it is absent, too short or unreadable, factCount stays 0 and
    // the callers work from the byte count instead.
    STWave64Chunk* fact = handler.GetChunk("FACT");
    if (fact && fact->dataSize >= 4) {
        uint8_t count[4];
        uint64_t n = 0;
        if (!Seek(fact->dataPosition, XFILE_SEEK_SET))
            LogLine(L"Error cannot Set File Position", &report);
        else if (!ReadFull(uint64_t(fact->dataPosition), count, 4, &n) || n != 4)
            LogLine(L"Error cannot read 'fact' chunk from file.", &report);
        else {
            std::memcpy(&factCount, count, 4);
            LogLine((L"Read 'fact' chunk: " + Num(factCount) + L" samples").c_str(), &report);
        }
    }
    range.SnapToMPEGFrames(fileFormat, FileBytes());
    fmtBytes = std::move(bytes);
    return true;
}

void clWave64Reader::CopyOutputFormat(tWAVEFORMATEXTENSIBLE& out) const
{
    CopyWaveFormat(outputFormat, out);
}

bool clWave64Reader::FillAudioInfo(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "FillAudioInfo");
    if (!PullOutFMTnDATA())
        return false;
    CopyOutputFormat(info.WFXEx);
    const int64_t bytes = RangeBytes();
    // The size reported is that of the audio in the chosen range, not of the whole file.
    info.FileSize = bytes;
    info.bps = int32_t(fileFormat->nAvgBytesPerSec * 8);
    // The fact count covers the whole file, so it gives the length just when no range is set:
    // 441000 samples at 44100 Hz make 10000 ms. max keeps a rate of 0 from becoming a division by
    // zero.
    if (factCount != 0 && range.rangeStart == 0 && range.rangeEnd == UINT64_MAX)
        info.Lengthmsec = int64_t(factCount) * 1000 / std::max<uint32_t>(fileFormat->nSamplesPerSec, 1);
    else
        info.Lengthmsec = fileFormat.BytesToMs(bytes);
    LogAudioLength(info.Lengthmsec, bytes, info.bps, &report);
    return true;
}

// index tells whether a tag was found, as the return value is true either way: it ends as the last
// chunk that gave a field, or -1. With chunks 3 and 5 both giving fields, index and indexBody
// belong to 5, yet a name found in both keeps the fields of 3.
bool clWave64Reader::ReadSummaryTags(XFile& file, clWave64Handler& h, NTag& out, int& index,
                                     const STNStdReport* sink, XMem* indexBody)
{
    index = -1;
    out.Clear();
    const bool albumInISRC = TaggingSetting(kWave64ListAlbumSetting) != 0;
    for (int64_t i = 0; i < h.chunks.Count(); ++i) {
        const STWave64Chunk* c = h.chunks.GetAt(i);
        if (!IsSummary(c) || c->dataSize == 0)
            continue;
        XMem body;
        if (!ReadFileIntoMemory(file, c, body, sink))
            continue;
        NTag fields;
        if (clWave64Handler::InitFrom(body.ptr, body.dataLength, fields, sink, albumInISRC)) {
            index = int(i);
            // Every entry of a code given more than once; a later chunk
            // adds the fields the earlier ones lack.
            out.MergeNewNames(std::move(fields));
            if (indexBody)
                *indexBody = std::move(body);
        }
    }
    return true;
}

XMem* clWave64Reader::ReadIDTags(XStr& tagVersionText)
{
    ReportTraceScope trace(&report, "ReadIDTags");
    tags.SetSize(0);
    tags.dataLength = 0;
    if (!PullOutFMTnDATA())
        return nullptr;
    NTag set;
    int index = -1;
    ReadSummaryTags(*this, handler, set, index, &report);
    if (index >= 0) {
        if (!tagVersionText.IsEmpty())
            tagVersionText.Append(L" & ");
        tagVersionText.Append(L"SUMMARYLIST");
    }
    int n = 0;
    for (int64_t i = 0; i < handler.chunks.Count(); ++i) {
        const STWave64Chunk* c = handler.chunks.GetAt(i);
        // The chunk that index names already has its fields in set, so it is left out, as are the
        // sample count and padding chunks; the rest go out as raw entries.
        if (i == index || IsGuid(c, "ds64") || IsGuid(c, "fact") || IsGuid(c, "junk") || IsGuid(c, "pad "))
            continue;
        XMem bytes;
        const GUID id = c->id;
        bytes.WriteAt(0, &id.Data1, 4);
        // The fmt and data chunks give just the first four bytes of their GUID, which keeps the
        // audio out of memory; other chunks add their data behind these.
        if (!IsGuid(c, "fmt ") && !IsGuid(c, "data")) {
            XMem data;
            if (!ReadFileIntoMemory(*this, c, data, &report))
                continue;
            bytes.WriteAt(4, data.ptr, data.dataLength);
        }
        XStr name(L"_riff_");
        name.Append(XStr(++n).p);
        set.AddBytes(name.p, bytes.ptr, int64_t(bytes.size));
    }
    LogLine((Num(set.Count()) + L" ID Tags:").c_str(), &report);
    if (TracesDebug(&report))
        LogTagLines(set, &report);
    set.ToRaw(tags);
    return &tags;
}

XMem* clWave64Reader::FillAudioProps(const XStr& tagVersionText)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    properties.SetSize(0);
    properties.dataLength = 0;
    if (!PullOutFMTnDATA())
        return nullptr;
    NTag props;
    auto add = [&](const wchar_t* name, const XStr& value) { AddLoggedProperty(props, name, value, &report); };
    const uint16_t tag = fileFormat.EffectiveFormatTag();
    add(kPropAudioQuality, WaveAudioQualityText(fileFormat, tag));
    add(kPropEncoderSettings, WaveEncoderSettingsText(tag));
    add(kPropWaveHeader, WaveHeaderText(outputFormat, fmtBytes.size));
    add(kPropChannelMapping, WaveChannelMappingText(fileFormat));
    // For PCM and float the bytes give the count: 1000000 bytes at a block align of 4 are 250000
    // samples. Compressed audio has no such simple ratio, so without a fact count the row is left
    // out.
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat || factCount != 0)
        add(kPropSampleCount, SampleCountText(factCount != 0 ? factCount
                                                             : uint64_t(RangeBytes()) /
                                                                   std::max<uint16_t>(fileFormat->nBlockAlign, 1)));
    if (handler.chunks.Count() > 0) {
        const XStr list = ChunkListText(
            handler.chunks.Count(),
            [this](int64_t i) {
                const STWave64Chunk* c = handler.chunks.GetAt(i);
                return IsSummary(c) ? XStr(L"SUMMARYLIST ") : ChunkNameLabel(Wave64GUIDText(c->id));
            },
            [this](int64_t i) { return uint64_t(handler.chunks.GetAt(i)->dataSize); });
        add(kPropRiffChunks, list);
    }
    AddIDTagProperties(props, tagVersionText, &report);
    add(kPropGapless, XStr(GaplessText(tag == kWaveFormatPCM || tag == kWaveFormatADPCM || tag == kWaveFormatIEEEFloat)));
    props.ToRaw(properties);
    return &properties;
}

bool clWave64Reader::PrepareToDecodeAudio(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutFMTnDATA())
        return false;
    const uint16_t tag = fileFormat.EffectiveFormatTag();
    if (fileFormat->nChannels == 0) {
        LogError(L"Invalid channel count.", &report, "PrepareToDecodeAudio");
        return false;
    }
    // Compressed formats are let through here, as their bits per sample need not be a valid PCM or
    // float depth.
    if ((tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat) &&
        !IsValidBitDepth(fileFormat->wBitsPerSample, tag == kWaveFormatIEEEFloat)) {
        LogError(L"Invalid bit depth value.", &report, "PrepareToDecodeAudio");
        return false;
    }
    if (IsMPEGPayload(fileFormat)) {
        if (!subDecoder.Load(&report))
            return false;
    } else {
        LogLine(L"Calling ACMDecoder.CreateNewConverter", &report);
        if (!converter.CreateNewConverter(fileFormat, true)) {
            XStr text(L"Error Cannot Create Wave Decoder (");
            text.Append(WaveEncoderSettingsText(tag).p);
            text.Append(L")?");
            LogError(text.p, &report, "PrepareToDecodeAudio");
            return false;
        }
        XStr line(L"Compressed WFX (on file): ");
        line.Append(fileFormat.Dump().p);
        LogLine(line.p, &report);
        line = L"Uncompressed WFX (sent to db): ";
        line.Append(outputFormat.Dump().p);
        LogLine(line.p, &report);
        converter.target = outputFormat;
    }
    LogLine(L"Setting Position in File", &report);
    // Set before the sub-decoder starts: its packets come from ReadDataBlock, which reads at
    // current and counts remaining down.
    range.current = RangeStartOffset();
    range.remaining = RangeBytes();
    if (!Seek(range.current, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
        return false;
    }
    if (subDecoder.used && !subDecoder.Start(PayloadLeft(), PayloadPacket(), outputFormat, &report))
        return false;
    CopyOutputFormat(info.WFXEx);
    return true;
}

bool clWave64Reader::ReadDataBlock()
{
    const int64_t block = int64_t(PayloadByteAlign(fileFormat));
    // A tail shorter than one block is dropped, which ends the stream: 3 bytes left at a block of
    // 4 become 0.
    if (range.remaining < block)
        range.remaining = 0;
    const int64_t n = std::min<int64_t>(range.remaining, fileFormat.AlignToBlock(65536));
    if (n <= 0) {
        rawBlock.used = 0;
        return true;
    }
    if (!rawBlock.SetData(nullptr, uint32_t(n), fileFormat, false, false)) {
        LogError(L"Error allocating decoding buffer.", &report, "ReadDataBlock");
        return false;
    }
    uint64_t got = 0;
    if (!ReadFull(uint64_t(range.current), rawBlock.data, uint64_t(n), &got) || got != uint64_t(n)) {
        LogError(L"Error reading data from file.", &report, "ReadDataBlock");
        return false;
    }
    rawBlock.used = uint32_t(n);
    // Moved on after a full read, so a failed one leaves the position where it was.
    range.remaining -= n;
    range.current += n;
    return true;
}

clPacketSubDecoder::BytesLeft clWave64Reader::PayloadLeft()
{
    return [this] { return range.remaining != 0; };
}

clPacketSubDecoder::ReadPacket clWave64Reader::PayloadPacket()
{
    // data points into rawBlock, which the next ReadDataBlock fills again. At the end of the audio
    // size is 0 and the result is still true.
    return [this](const uint8_t*& data, uint32_t& size) {
        if (!ReadDataBlock())
            return false;
        data = rawBlock.data;
        size = rawBlock.used;
        return true;
    };
}

bool clWave64Reader::DecodeBlock(STDecodeBlock* record)
{
    if (!record)
        return false;
    // Taken before the block is read, so it is the time at which the block starts, counted from
    // the start of the range.
    record->PositionMsec = uint64_t(fileFormat.BytesToMs(range.current - RangeStartOffset()));
    // No bytes left is not yet the end: the sub-decoder may still hold output made from them.
    if (range.remaining == 0 && !subDecoder.pendingData) {
        record->EndOfStream = 1;
        return true;
    }
    if (subDecoder.used) {
        if (subDecoder.pendingData) {
            // Pending output came from bytes that current has already passed, so its length is
            // taken off: 500 ms with 120 ms pending gives 380. min stops the unsigned value from
            // wrapping below 0.
            record->PositionMsec -= std::min<uint64_t>(record->PositionMsec,
                                                       uint64_t(outputFormat.BytesToMs(subDecoder.pendingSize)));
        } else if (!subDecoder.DecodeUntilOutput(PayloadLeft(), PayloadPacket(), outputFormat, &report)) {
            return false;
        }
        const uint8_t* data = nullptr;
        subDecoder.TakePending(data, record->Size);
        record->Data = const_cast<uint8_t*>(data);
    } else {
        if (!ReadDataBlock())
            return false;
        if (!converter.Convert(rawBlock, false, true)) {
            LogError(L"Error cannot decode data, audio file corrupt?", &report, "DecodeBlock");
            return false;
        }
        record->Data = converter.output.data;
        record->Size = converter.output.used;
    }
    CopyOutputFormat(record->WFXEx);
    record->bps = fileFormat->nAvgBytesPerSec * 8;
    record->BlockMsec = uint64_t(outputFormat.BytesToMs(record->Size));
    // The last block can carry audio and the end mark together, so Size counts even when this is
    // 1.
    record->EndOfStream = range.remaining == 0;
    return true;
}

bool clWave64Reader::SetPosition(uint64_t frame)
{
    range.current = range.FrameOffset(fileFormat, frame);
    // MPEG: decoding starts on the frame header found there (confirmed by
    // the next one), never on a chance pattern inside a frame.
    if (IsMPEGPayload(fileFormat) && frame)
        range.current = int64_t(NextMPEGFrameStart(FileBytes(), uint64_t(range.current), uint64_t(RangeEndOffset())));
    range.remaining = RangeEndOffset() - range.current;
    if (!Seek(range.current, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return !subDecoder.used || subDecoder.Restart(&report);
}

// The parsed format and the fact count stay until Initialize clears them, so the reader must be
// initialized again before further use.
void clWave64Reader::Close(void* passOn)
{
    ReportTraceScope trace(&report, "Close");
    handler.Close();
    XFile::Close();
    subDecoder.Close(passOn);
}
