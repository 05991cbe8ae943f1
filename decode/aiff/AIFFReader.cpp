/*
 * Turns the "COMM" and "SSND" chunks of an AIFF file into a wave format and a byte range, then
 * reads that range in blocks and hands them out as little-endian samples. Initialize attaches a
 * descriptor and scans the chunks; PullOutCOMMnSSND then fills the format and the range once, and
 * the tag, property, info and prepare methods call it first. PrepareToDecodeAudio sets the current
 * offset and the remaining bytes, which DecodeBlock uses up and SetPosition sets anew. The block
 * code in the base class gets its bytes through ReadRaw, so it does not depend on where they come
 * from.
 */
#include "decode/aiff/AIFFReader.h"

#include <algorithm>
#include <utility>
#include <string>

#include "decode/format/ChunkBytes.h"
#include "decode/format/ID3v2ChunkBody.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"

namespace {

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

// Fills a decode record from a block already in little-endian order.
void FillRecord(STDecodeBlock* record, const STAIFFFormat& fmt, const XMem& block, int64_t remaining)
{
    WaveFormatDesc f(fmt.format);
    // The record points into the block's own memory. The next block read overwrites it, so the
    // caller must use or copy the data before then.
    record->Data = block.ptr;
    record->Size = uint32_t(block.dataLength);
    CopyWaveFormat(fmt.format, record->WFXEx);
    record->bps = f->nAvgBytesPerSec * 8;
    record->BlockMsec = uint64_t(f.BytesToMs(int64_t(block.dataLength)));
    record->EndOfStream = remaining == 0;
}

} // namespace

// Integer PCM of 8 to 32 bits or float of 32 or 64; the error line otherwise.
bool AIFFCheckDecodable(const STAIFFFormat& fmt, const STNStdReport* report)
{
    const WaveFormatDesc& f = fmt.format;
    if (f->nChannels == 0) {
        LogError(L"Invalid channel count.", report, "PrepareToDecodeAudio");
        return false;
    }
    const uint16_t tag = fmt.Tag();
    // Only PCM and float have their depth checked here. A compressed type passes on so that its
    // format is logged before it is refused below.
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

// ---------------------------------------------------------------------------
// Format and range

void STAIFFFormat::Reset()
{
    format = WaveFormatDesc();
    compressionName = L"no compression";
    compressionType = MakeFourCC("NONE");
    littleEndian = false;
}

// Reads bytes 0 to 17 without a size check, so the caller must ensure at least kAIFFMinCommonBody
// bytes.
void STAIFFFormat::Assign(const uint8_t* comm, uint64_t size, bool aifc)
{
    Reset();
    const int32_t channels = ReadBigEndian16(comm);
    const int32_t bits = ReadBigEndian16(comm + 6);
    const int64_t rate = ExtendedToRate(comm + 8);
    // Values no wave format can hold become 0, which the decoder refuses.
    format.SetPCM(uint16_t(std::clamp<int32_t>(channels, 0, 0xFFFF)),
                  uint32_t(std::clamp<int64_t>(rate, 0, 0xFFFFFFFFll)), uint16_t(std::clamp<int32_t>(bits, 0, 0xFFFF)));
    // The compression type fills bytes 18 to 21, hence the 22. Plain AIFF and shorter bodies keep
    // the values that Reset set: "NONE" and big-endian samples.
    if (!aifc || size < 22)
        return;
    compressionType = MakeFourCC(reinterpret_cast<const char*>(comm + 18));
    // The name is taken from byte 23 up to a zero byte or the end of the chunk, whichever comes
    // first; byte 22 is not used.
    std::string name;
    for (uint64_t i = 23; i < size && comm[i]; ++i)
        name += char(comm[i]);
    compressionName = XStr(name.c_str(), false);
    uint16_t tag = AIFCFormatTag(compressionType);
    // Little-endian PCM is ordinary PCM in another byte order. The tag becomes PCM so that the
    // decoder accepts it, and the flag keeps ToLittleEndian from swapping its bytes.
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
    // An unknown compression type arrives here as kAIFCFormatUnknown, which AIFFCheckDecodable
    // later refuses as compressed audio.
    format.SetSampleKind(tag);
}

// Works in place on count bytes, so it must run exactly once per block. For 8-bit PCM, flipping
// the top bit shifts the range: signed -128 (0x80) becomes 0, 0 becomes 128 and 127 (0x7F) becomes
// 255.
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
    // Cleared first, so that each early return and each failure below leaves an empty block and
    // not the previous one.
    rawBlock.dataLength = 0;
    // A rest smaller than one frame cannot be played and ends the audio: with 4-byte frames, 3
    // bytes left become 0. The minimum of 1 covers a block align of zero.
    if (range.remaining < std::max<uint16_t>(fmt.format->nBlockAlign, 1))
        range.remaining = 0;
    // Blocks hold whole frames only. With 6-byte frames (24-bit stereo) 65536 is cut to 65532,
    // which is 10922 frames.
    const int64_t n = std::min<int64_t>(range.remaining, fmt.format.AlignToBlock(65536));
    if (n <= 0)
        return true;
    if (!rawBlock.SetSize(uint64_t(n))) {
        LogError(L"Error allocating decoding buffer.", &report, "ReadDataBlock");
        return false;
    }
    const int64_t got = ReadRaw(rawBlock.ptr, n);
    // A short read is accepted only where the input itself may end early; a failed read (-1) is an
    // error in either case. With 4-byte frames, 1003 bytes read give a block of 1000.
    if (got != n && got >= 0 && EndsWhereInputEnds()) {
        // The audio ends with the last whole frame the input had.
        const int64_t whole = fmt.format.AlignToBlock(got);
        rawBlock.dataLength = uint64_t(whole);
        range.current += whole;
        range.remaining = 0;
        return true;
    }
    if (got != n) {
        // The range has not been advanced at this point, so current still names the offset that
        // could not be read.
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
    // The format and the range used below are filled by this call.
    if (!PullOutCOMMnSSND())
        return false;
    CopyWaveFormat(fmt.format, info.WFXEx);
    const int64_t bytes = range.Bytes(fmt.format);
    // This is the byte count of the audio in the chosen range, not the size of the file on disk.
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
    // Taken before the read moves range.current, so it is the time at which this block starts,
    // counted from the start of the chosen range.
    record->PositionMsec =
        Endless() ? 0 : uint64_t(fmt.format.BytesToMs(range.current - range.StartOffset(fmt.format)));
    // At the end only the flag and the position are set; Data and Size keep whatever the caller
    // had in them.
    if (range.remaining == 0) {
        record->EndOfStream = 1;
        return true;
    }
    if (!ReadDataBlock())
        return false;
    fmt.ToLittleEndian(rawBlock.ptr, rawBlock.dataLength);
    // When less than a frame was left, the read succeeds with no bytes, and the record then has
    // size 0 and the end flag set.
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
    // PullOutCOMMnSSND takes a filled commBytes as already parsed, so it must be emptied here or a
    // new file would keep the format and range of the one before.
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
    // Filled only after a complete success, so repeated calls cost nothing and a failed one is
    // tried again.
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
    // With chunk data at 54, a size of 1008 and an offset of 0, the audio runs from 62 to 1062. An
    // offset beyond the chunk, or a chunk under 8 bytes, is clamped to the chunk's end and gives
    // an empty range.
    range.dataStart = std::min<int64_t>(ssnd->dataPosition + 8 + int64_t(offset), chunkEnd);
    range.dataEnd = chunkEnd;
    LogLine(L"Assigning 'COMM' chunk to WFX", &report);
    // Checked before the allocation: the lower limit covers the fixed fields Assign reads, the
    // upper one bounds the memory taken for a size that comes from the file.
    if (comm->dataSize < kAIFFMinCommonBody || comm->dataSize > kAIFFMaxCommonBody) {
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
    // Stored last, because a filled commBytes marks the format and the range as ready.
    commBytes = std::move(bytes);
    return true;
}

// Merges the fields of each non-empty "ID3 " chunk in file order. The index ends at the last such
// chunk, even if its tag could not be read, and stays -1 if there is none. The result is true in
// either case, so callers judge by the index and the fields.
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
            out.Merge(std::move(fields), false);
    }
    return true;
}

// Returns a buffer owned by the reader and refilled by the next call. A file without tags still
// gives a buffer; null means that the "COMM" or "SSND" chunk could not be used.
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
        // The text may already name another tag, so this one is joined to it and does not replace
        // it.
        if (!tagVersionText.IsEmpty())
            tagVersionText.Append(L" & ");
        tagVersionText.Append(L"iTunes ID3");
    }
    LogLine((Num(set.Count()) + L" ID Tags:").c_str(), &report);
    if (TracesDebug(&report))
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
    // Gives the type followed by its name in brackets, such as "NONE (no compression)" for a plain
    // AIFF file.
    XStr settings = FourCCToXStr(fmt.compressionType);
    if (!settings.IsEmpty()) {
        settings.Append(L" (");
        settings.Append(fmt.compressionName.p);
        settings.Append(L")");
    }
    AddLoggedProperty(props, kPropEncoderSettings, settings, &report);
    AddLoggedProperty(props, kPropChannelMapping, WaveChannelMappingText(fmt.format), &report);
    // Bytes divided by the frame size: 1000000 bytes of 16-bit stereo are 250000 samples per
    // channel. The format has not been checked for decoding here, so the minimum of 1 prevents a
    // division by zero.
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
    if (!PullOutCOMMnSSND() || !AIFFCheckDecodable(fmt, &report))
        return false;
    LogLine(L"Setting Position in File", &report);
    // DecodeBlock relies on these two values; until they are set it has no place to read from.
    range.current = range.StartOffset(fmt.format);
    range.remaining = range.Bytes(fmt.format);
    if (!file.Seek(range.current, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
        return false;
    }
    CopyWaveFormat(fmt.format, info.WFXEx);
    return true;
}

// Reads at range.current without moving it; ReadDataBlock advances the range once it has accepted
// the result. A failed read is -1, while a short one returns its count, so that the two can be
// told apart.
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
    // Counted anew from the end of the range, so decoding can go on after a seek back from the end
    // of the audio.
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
    // Makes the next PullOutCOMMnSSND look for the chunks again and not answer from the closed
    // file.
    commBytes = XMem();
}
