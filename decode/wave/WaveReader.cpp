/*
 * Turns the chunks of a WAVE source into a byte range of audio, serves that range as timed blocks
 * of decoded sound, and reports its format, properties and tags. PullOutFMTnDATA fills the formats
 * and the place of the audio once, and later steps rely on that. PrepareToDecode then picks the
 * decoder: subDecoder for MPEG payloads, which pulls packets through callbacks, and acm for the
 * rest. ReadDataBlock advances the shared cursor, position and remaining, and SetPosition moves
 * it, so DecodeBlock needs a successful PrepareToDecode before it. ReadIDTags has to run before
 * FillAudioProps for the tag entries to show up among the properties.
 */
#include "decode/wave/WaveReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "decode/chunk/ContainerModule.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"
#include "decode/wave/WaveTagWriter.h"

namespace {

constexpr uint32_t kBlockBytes = 65536;

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 44 AC 00 00 gives 0xAC44, which is 44100.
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
// Readers

uint64_t clWaveReaderBase::FrameOffset(uint64_t frame, uint64_t limit) const
{
    if (IsMPEGPayload(fileFormat))
        return MPEGFrameOffset(fileFormat, frame, limit);
    // The frame is clamped before the multiplication, so a huge frame number cannot overflow. With
    // 4-byte frames and a limit of 1003, frame 300 becomes min(300, 250) * 4 = 1000, the last
    // whole frame boundary.
    return std::min(frame, limit / BlockAlign()) * BlockAlign();
}

uint64_t clWaveReaderBase::RangeStartByte() const
{
    // A boundary already found on an MPEG frame header wins over the computed offset; -1 means
    // there is none.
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
    // An open end (~0) takes the whole aligned span directly, without going through the frame
    // calculation.
    return dataStart + (rangeEnd == ~0ull ? whole : FrameOffset(rangeEnd, whole));
}

uint64_t clWaveReaderBase::RangeBytes() const
{
    const uint64_t s = RangeStartByte(), e = RangeEndByte();
    // The subtraction is unsigned, so a start at or past the end has to give 0 here instead of
    // wrapping to a huge length.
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
    // The fact count covers the whole file, so it gives the length only when the range is the
    // whole file too; a partial range is timed from its bytes. For example, 441000 samples at
    // 44100 Hz give 10000 ms. A rate of 0 is replaced by 1 to avoid dividing by zero, and the
    // count is widened first because times 1000 it can exceed 32 bits.
    if (!IsPCMOrFloat() && factCount && rangeStart == 0 && rangeEnd == ~0ull) {
        const uint64_t rate = fileFormat->nSamplesPerSec ? fileFormat->nSamplesPerSec : 1;
        return int64_t(uint64_t(factCount) * 1000 / rate);
    }
    WaveFormatDesc f(fileFormat);
    return f.BytesToMs(int64_t(RangeBytes()));
}

// Sets the format of the file and a first guess at the decoded one. For a compressed payload the
// guess is PCM with the same remaining fields; PrepareToDecode replaces it with the converter's
// own target when acm does the decoding.
bool clWaveReaderBase::AssignFormat(const uint8_t* body, uint32_t size)
{
    fileFormat.AssignFromChunk(body, size);
    outputFormat = fileFormat;
    if (!IsPCMOrFloat()) {
        outputFormat.SetSampleKind(kWaveFormatPCM);
        // Compressed formats may state 0 or 4 bits per sample, which is no usable PCM depth, so
        // these become 16. The block size depends on the depth and is recalculated after it.
        if (outputFormat->wBitsPerSample < 8)
            outputFormat.SetBitsPerSample(16, false);
        outputFormat.RecalcBlockAlign();
    }
    return true;
}

// Takes the first chunk of each kind, in whatever order they stand in the file. Missing "fmt " or
// "data" is an error, while "fact" is optional and a failed read of it is merely logged.
bool clWaveReaderBase::TakeFormatAndData()
{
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
    // Checked before the allocation and before the size is narrowed to 32 bits, so a damaged chunk
    // header cannot ask for an arbitrary amount of memory.
    if (size < kRIFFMinFormatBody || size > kRIFFMaxFormatBody) {
        LogError(L"Error 'fmt ' chunk is a bad size.", &report, "PullOutFMTnDATA");
        return false;
    }
    XMem body;
    if (!body.SetSize(size) || !ReadAt(riff.At(fmt)->dataPosition, body.ptr, uint32_t(size))) {
        LogError(L"Error cannot read 'fmt ' chunk from file.", &report, "PullOutFMTnDATA");
        return false;
    }
    body.dataLength = size;
    AssignFormat(body.ptr, uint32_t(size));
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
    // Comes last on purpose: a non-empty formatBytes tells PullOutFMTnDATA that the walk is done,
    // so a failure further up leaves it unset and the next call tries again.
    formatBytes.Assign(body);
    return true;
}

bool clWaveReaderBase::FillAudioInfo(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "FillAudioInfo");
    if (!PullOutFMTnDATA())
        return false;
    std::memset(&info.WFXEx, 0, sizeof info.WFXEx);
    // An extensible format structure has 40 bytes and a plain one 18; the clearing above leaves
    // zeros in the fields a plain format does not have.
    std::memcpy(&info.WFXEx, outputFormat.Format(), outputFormat.IsExtensible() ? 40 : 18);
    // The rate is that of the stored payload, not of the decoded output: 176400 bytes per second
    // give 1411200 bits per second.
    info.bps = int32_t(uint32_t(fileFormat->nAvgBytesPerSec) * 8);
    info.Lengthmsec = LengthMs();
    // This is the size of the audio inside the chosen range, not the size of the file on disk.
    info.FileSize = int64_t(RangeBytes());
    LogAudioLength(info.Lengthmsec, int64_t(RangeBytes()), int64_t(uint32_t(info.bps)), &report);
    return true;
}

void clWaveReaderBase::FillAudioProps(bool local, const clRIFFHandler* handler)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    // Both results are emptied before anything can fail, so a source without a readable format
    // leaves no properties of an earlier one behind.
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

    // Uncompressed audio is counted from the bytes in the range, and a count of 0 is still
    // reported. For other formats the number comes from the "fact" chunk, and the entry is left
    // out when that gave none.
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
    // The raw form is built from the finished list, so a new property has to be added above this
    // line.
    properties.ToRaw(propertyBuffer);
}

bool clWaveReaderBase::PrepareToDecode(bool local)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutFMTnDATA())
        return false;
    // A local file gets its channel count and bit depth checked here, before a decoder is created
    // from them.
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
    if (IsMPEGPayload(fileFormat)) {
        if (!subDecoder.Load(&report))
            return false;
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
        // The converter decides what it really delivers. DecodeBlock describes and times its
        // blocks by outputFormat, so the two must agree.
        outputFormat = acm.target;
    }
    LogLine(L"Setting Position in File", &report);
    // The streaming reader has already set position and remaining while walking its chunks, so
    // just the local one places the cursor here.
    if (local) {
        position = RangeStartByte();
        const uint64_t end = RangeEndByte();
        remaining = end > position ? end - position : 0;
        if (!SeekTo(position)) {
            LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
            return false;
        }
    }
    // Starting the sub-decoder comes last because its callbacks read through position and
    // remaining, which must be set by then.
    return !subDecoder.used || subDecoder.Start(PayloadLeft(), PayloadPacket(), outputFormat, &report);
}

clPacketSubDecoder::BytesLeft clWaveReaderBase::PayloadLeft()
{
    // The callback holds a bare pointer to this reader and must not outlive it.
    return [this] { return remaining != 0; };
}

clPacketSubDecoder::ReadPacket clWaveReaderBase::PayloadPacket()
{
    return [this](const uint8_t*& data, uint32_t& size) {
        if (!ReadDataBlock(size))
            return false;
        // The packet is lent, not copied: it lies in readBuffer, which the next ReadDataBlock
        // fills again. At the end of the data the callback still succeeds, with a size of 0.
        data = readBuffer.data;
        return true;
    };
}

bool clWaveReaderBase::ReadDataBlock(uint32_t& got)
{
    got = 0;
    // A tail shorter than one aligned unit cannot be decoded and is dropped: with an alignment of
    // 4, 3 leftover bytes count as the end.
    if (remaining < ByteAlign())
        remaining = 0;
    WaveFormatDesc f(fileFormat);
    const uint64_t n = std::min<uint64_t>(remaining, uint64_t(f.AlignToBlock(kBlockBytes)));
    // Running out of data is not a failure; callers recognise it by got being 0.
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
    // The cursor moves only after a complete read, and both values move by the same amount, so
    // their sum stays at the end of the range.
    remaining -= n;
    position += n;
    return true;
}

bool clWaveReaderBase::DecodeBlock(STDecodeBlock* block)
{
    if (!block)
        return false;
    WaveFormatDesc f(fileFormat);
    // Taken before any reading, so it is the time at which this block starts, counted from the
    // start of the range and not of the file.
    block->PositionMsec = endless ? 0 : uint64_t(f.BytesToMs(int64_t(position - RangeStartByte())));
    // Output still waiting in the sub-decoder has to be handed out first, even when the payload is
    // used up.
    if (remaining == 0 && !subDecoder.pendingSize) {
        block->EndOfStream = 1;
        return true;
    }
    uint32_t got = 0;
    if (subDecoder.used) {
        if (subDecoder.pendingSize) {
            // The bytes behind waiting output were read earlier, so position is already ahead of
            // it. Taking off the duration of that output corrects the time: at 5000 ms with 120 ms
            // waiting, the block starts at 4880 ms.
            const uint64_t ms = uint64_t(outputFormat.BytesToMs(subDecoder.pendingSize));
            block->PositionMsec = block->PositionMsec > ms ? block->PositionMsec - ms : 0;
        } else if (!subDecoder.DecodeUntilOutput(PayloadLeft(), PayloadPacket(), outputFormat, &report)) {
            return false;
        }
        const uint8_t* data = nullptr;
        subDecoder.TakePending(data, got);
        block->Data = const_cast<uint8_t*>(data);
        block->Size = got;
    } else {
        if (!ReadDataBlock(got))
            return false;
        if (!acm.Convert(readBuffer, true, true)) {
            LogError(L"Error cannot decode data, audio file corrupt?", &report, "DecodeBlock");
            return false;
        }
        // The caller gets a pointer into the converter's output buffer, which the conversion of
        // the next block uses again, so the data must be consumed before then.
        block->Data = acm.output.data;
        block->Size = acm.output.used;
        got = block->Size;
    }
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, outputFormat.Format(), outputFormat.IsExtensible() ? 40 : 18);
    block->bps = uint32_t(fileFormat->nAvgBytesPerSec) * 8;
    block->BlockMsec = uint64_t(outputFormat.BytesToMs(got));
    // The flag can come together with data, so a caller has to use the block's contents before it
    // stops.
    block->EndOfStream = remaining == 0;
    return true;
}

bool clWaveReaderBase::SetPosition(uint64_t frame)
{
    const uint64_t end = RangeEndByte();
    const uint64_t start = RangeStartByte();
    // The frame number counts from the start of the range, and a frame past the end lands on the
    // end, leaving nothing to decode.
    position = start + FrameOffset(frame, end > start ? end - start : 0);
    // MPEG: decoding starts on the frame header found there (confirmed by
    // the next one), never on a chance pattern inside a frame.
    if (IsMPEGPayload(fileFormat) && frame)
        position = NextMPEGFrameStart(
            [this](uint64_t offset, uint8_t* out, uint32_t n) { return ReadAt(offset, out, n); }, position, end);
    // Recomputed after the MPEG search, which may have moved position forward from the estimate.
    remaining = end > position ? end - position : 0;
    if (!SeekTo(position)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return !subDecoder.used || subDecoder.Restart(&report);
}

bool clWaveReader::Initialize(const STNStdReport* sink, int descriptor, uint64_t start, uint64_t end)
{
    // Resets the state of the previous file first; the range is assigned afterwards, and the
    // format is read later, on first need.
    Close();
    report = sink ? *sink : STNStdReport{0, 0, 0};
    rangeStart = start;
    rangeEnd = end;
    file.ownsHandle = false;
    file.Attach(descriptor);
    // The descriptor belongs to the caller. Ownership is cleared before and after Attach so that
    // file does not close it, whatever Attach sets.
    file.ownsHandle = false;
    return riff.Initialize(descriptor, &report);
}

void clWaveReader::Close()
{
    subDecoder.Close(nullptr);
    riff.Close();
    if (file.fd != -1) {
        file.ownsHandle = false;
        // Lets go of the descriptor without closing it, in keeping with the borrowed handle from
        // Initialize.
        file.fd = -1;
    }
    // An empty length is what makes PullOutFMTnDATA walk the chunks again for the next file.
    formatBytes.dataLength = 0;
    formatBytes.size = 0;
    factCount = 0;
    tags.Clear();
    properties.Clear();
    idTagText = L"";
    propertyBuffer.dataLength = 0;
    dataStart = dataEnd = position = remaining = 0;
    // Without this reset the MPEG boundaries of the old file would override the range computed for
    // the next one.
    mpegRangeStart = mpegRangeEnd = -1;
}

bool clWaveReader::ReadAt(uint64_t offset, void* buffer, uint32_t n)
{
    uint64_t got = 0;
    // A short read counts as a failure, so callers can rely on the whole buffer being filled.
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
    if (!TakeFormatAndData())
        return false;
    if (IsMPEGPayload(fileFormat)) {
        const AudioByteReader read = [this](uint64_t offset, uint8_t* out, uint32_t n) { return ReadAt(offset, out, n); };
        mpegRangeStart = int64_t(MPEGRangeBoundary(fileFormat, rangeStart, dataStart, dataEnd, read));
        // The end is kept from falling before the start, so a reversed range becomes an empty one.
        mpegRangeEnd = std::max(mpegRangeStart, int64_t(MPEGRangeBoundary(fileFormat, rangeEnd, dataStart, dataEnd, read)));
    }
    return true;
}

void clWaveReader::ReadIDTags()
{
    ReportTraceScope trace(&report, "ReadIDTags");
    idTagText = L"";
    if (!PullOutFMTnDATA())
        return;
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
        // The version is a 16-bit little-endian number at offset 346, so the chunk needs at least
        // 348 bytes to hold it. A shorter one is listed as version 0.
        if (bext->size >= 348 && ReadAt(bext->dataPosition + 346, v, 2))
            version = uint16_t(v[0] | v[1] << 8);
        XStr t(L"BEXT v");
        t.Append(Num(version).p);
        kinds.Add(t);
    }
    // A file with all three kinds reads "LIST & ID3 & BEXT v1", for example; FillAudioProps shows
    // this text.
    idTagText = kinds.Join(L" & ");

    int count = 0;
    for (int i = 0; i < riff.Count(); ++i) {
        const STRIFFChunk* c = riff.At(i);
        // These chunks are either turned into tags already or not worth carrying. Just the first
        // LIST that parsed is skipped by index, so further LIST chunks are kept as raw elements.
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
            // The element is the 4-byte code followed by the body, so a 16-byte body makes 20
            // bytes.
            bytes.SetSize(4 + body.dataLength);
            std::memcpy(bytes.ptr, code, 4);
            if (body.dataLength)
                std::memcpy(bytes.ptr + 4, body.ptr, body.dataLength);
            bytes.dataLength = 4 + body.dataLength;
        }
        // Counted after the skips, so the numbers in the element names run on without gaps even
        // when a chunk is left out or cannot be read.
        ++count;
        XStr name(kTagRiffPrefix);
        name.Append(Num(uint64_t(count)).p);
        tags.AddData(name.p, std::move(bytes));
    }
    XStr line(Num(uint64_t(tags.Count())).p);
    line.Append(L" ID Tags:");
    LogLine(line.p, &report);
    if (TracesDebug(&report)) {
        for (int64_t i = 0; i < tags.Count(); ++i) {
            const STInternalTag* e = tags.GetAt(i);
            XStr prefix(L"\t\t\t");
            prefix.Append(e->Name.p);
            prefix.Append(L": ");
            // The preview is a temporary string that lives until the end of this full statement,
            // long enough for the call but not for keeping its pointer.
            LogLine(e->Data.size && e->Value.IsEmpty() ? DataPreview(*e).p : e->Value.p, &report, nullptr, true,
                    prefix.p);
        }
    }
}
