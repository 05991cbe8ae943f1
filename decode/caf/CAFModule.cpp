/*
 * Serves a CAF file to the decoder host: a reader turns the handler's chunk scan into tags,
 * properties and sample blocks, and a module class maps the host's calls and text keys onto that
 * reader. Opening attaches the reader to the input file's descriptor, scans the chunks, then runs
 * steps for tags, properties, audio info and decoding. Tags come before properties, because the
 * properties describe the tag copy that the tag step leaves behind. Ranges and seek targets are
 * counted in frames, while the reader's data limits and decode cursor are bytes. The cursor must
 * be set by preparing or seeking before a block is decoded, and preparing refuses everything but
 * "lpcm".
 */
#include "decode/caf/CAFModule.h"

#include <algorithm>
#include <cstring>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"

namespace {

// Taking 128 bits lets callers multiply 64-bit counts first and limit the product afterwards,
// where a 64-bit product could overflow. Callers pass a low that is not above high.
int64_t Clamp(__int128 v, int64_t low, int64_t high)
{
    return v < low ? low : v > high ? high : int64_t(v);
}

XStr Num(int64_t v)
{
    return XStr::FromInt64(v);
}

// "Encoder Settings" by format identifier.
const wchar_t* EncoderText(uint32_t id)
{
    static const struct {
        const char* id;
        const wchar_t* text;
    } kNames[] = {
        {"lpcm", L"Uncompressed (lpcm)"}, {"alac", L"Apple Lossless"}, {"aac ", L"aac"}, {"ima4", L"ima4"},
        {"ulaw", L"ulaw"}, {"alaw", L"alaw"}, {"MAC3", L"mac3"}, {"MAC6", L"mac6"}, {".mp1", L"mp1"},
        {".mp2", L"mp2"}, {".mp3", L"mp3"},
    };
    // The ids are packed big-endian, the way ReadDesc stores formatID, so letter case and the
    // trailing space of "aac " count in the match.
    for (const auto& n : kNames)
        if (MakeBigEndianFourCC(n.id) == id)
            return n.text;
    return L"Unknown";
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

clCAFReader::~clCAFReader()
{
    Close();
}

void clCAFReader::Close()
{
    // A later open scans its own file.
    handler.Close();
    // handler.Close leaves formatID alone, and CAFScanFile takes a nonzero id as proof that the
    // scan is done. Without this reset the next file would be read with the chunks and format of
    // the last one.
    handler.formatID = 0;
    XFile::Close();
}

bool clCAFReader::Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    // Both limits are frame numbers; an end of UINT64_MAX means up to the end of the audio.
    rangeStart = start;
    rangeEnd = end;
    {
        ReportTraceScope trace(&report, "Initialize");
        // The descriptor must be attached before the scan, which hands fd on to the handler.
        Attach(descriptor);
    }
    return CAFScanFile();
}

bool clCAFReader::CAFScanFile()
{
    if (handler.formatID == 0 && !handler.Initialize(&report, fd, true))
        return false;
    // A scan can succeed without finding a format: an empty file, or one whose "desc" is missing
    // or shorter than 32 bytes, still leaves the id at 0.
    if (handler.formatID == 0) {
        LogError(L"Invalid CAF File.", &report, "CAFScanFile");
        return false;
    }
    int64_t start = 0, size = 0;
    // The return value is not needed, since a missing "data" chunk and one with no bytes after its
    // edit count both give size 0. A chunk at 4096 with 1004 payload bytes gives start 4112 and
    // size 1000, so dataEnd becomes 5112.
    handler.GetDataChunkRange(start, size);
    if (size == 0) {
        LogError(L"No Data Chunk Found.", &report, "CAFScanFile");
        return false;
    }
    dataStart = start;
    dataEnd = start + size;
    return true;
}

// Turns the first frame of the range into a file offset: with dataStart 4112, 4-byte frames and
// rangeStart 100 it is 4512. A start beyond the audio is held at dataEnd.
int64_t clCAFReader::RangeStartOffset() const
{
    const __int128 at = __int128(dataStart) + __int128(rangeStart) * handler.format->nBlockAlign;
    return Clamp(at, dataStart, std::max(dataStart, dataEnd));
}

int64_t clCAFReader::RangeEndOffset()
{
    // The audio ends after its last whole frame: a data chunk cut inside a
    // frame (or clamped to a short file) must not hand out a part of one,
    // whatever the range asks for.
    const int64_t end = dataStart + handler.format.AlignToBlock(std::max<int64_t>(0, dataEnd - dataStart));
    // With 1003 audio bytes and 4-byte frames, end lies 1000 bytes after dataStart, and a larger
    // rangeEnd is cut back to it.
    const __int128 at = rangeEnd != UINT64_MAX ? __int128(dataStart) + __int128(rangeEnd) * handler.format->nBlockAlign
                                               : __int128(end);
    return Clamp(at, dataStart, end);
}

int64_t clCAFReader::RangeBytes()
{
    // The start is limited by dataEnd but the end by the last whole frame, so a start past the
    // audio can lie a few bytes behind the end. The difference then counts as 0.
    return std::max<int64_t>(0, RangeEndOffset() - RangeStartOffset());
}

int64_t clCAFReader::Frames() const
{
    // This count comes from "pakt" and is the sum of valid, priming and remainder frames.
    if (handler.totalFrames != 0)
        return handler.totalFrames;
    // Packets of one size and one frame count need no packet table: the
    // audio bytes tell how many there are.
    if (handler.bytesPerPacket && handler.framesPerPacket)
        return Clamp(__int128((dataEnd - dataStart) / handler.bytesPerPacket) * handler.framesPerPacket, 0,
                     INT64_MAX);
    return 0;
}

// For "lpcm" this counts the frames of the chosen range; for other formats it is the count of the
// whole file, whatever the range, and 0 when unknown.
uint64_t clCAFReader::SampleCount()
{
    if (IsLPCM())
        return uint64_t(RangeBytes()) / std::max<uint16_t>(handler.format->nBlockAlign, 1);
    return uint64_t(Frames());
}

bool clCAFReader::FillAudioInfo(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "FillAudioInfo");
    std::memset(&info, 0, sizeof info);
    std::memcpy(&info.WFXEx, handler.format.Format(), sizeof(tWAVEFORMATEX));
    // Only the basic format structure was copied, so no extension bytes follow it.
    info.WFXEx.Format.cbSize = 0;
    const int64_t bytes = RangeBytes();
    int64_t ms = 0, bitRate = 0;
    if (IsLPCM()) {
        bitRate = int64_t(handler.format->nAvgBytesPerSec) * 8;
        ms = handler.format.BytesToMs(bytes);
    } else {
        // ReadDesc stores a rate of 0 for values it cannot use, and the division below needs at
        // least 1.
        const uint32_t rate = std::max<uint32_t>(handler.format->nSamplesPerSec, 1);
        ms = Clamp(__int128(Frames()) * 1000 / rate, 0, INT64_MAX);
        // The factor 8000 is 8 bits times 1000 ms: 400000 bytes lasting 10000 ms give 320000 bits
        // per second. Very short audio is counted as 1 ms to avoid dividing by zero.
        bitRate = Clamp(__int128(dataEnd - dataStart) * 8000 / std::max<int64_t>(ms, 1), 0, INT64_MAX);
    }
    info.bps = int32_t(std::min<int64_t>(bitRate, INT32_MAX));
    info.Lengthmsec = ms;
    // This is the byte count of the chosen range, not the size of the file on disk.
    info.FileSize = bytes;
    LogAudioLength(ms, bytes, bitRate, &report);
    return true;
}

const NTag& clCAFReader::ReadIDTags(XStr& tagVersionText)
{
    tagVersionText.Empty();
    // The copy is a member because a reference to it is returned and FillAudioProps reads it
    // later; it stays as it is until the next call.
    tagCopy = handler.infoTags;
    LogLine(L"<-<-", &report, "ReadIDTags");
    return tagCopy;
}

const NTag& clCAFReader::FillAudioProps(const XStr& tagVersionText)
{
    properties.Clear();
    // logged: the text the trace shows when it differs from the value.
    auto add = [&](const wchar_t* name, const XStr& value, bool keep, const XStr* logged = nullptr) {
        XStr prefix(L"\t");
        prefix.Append(name);
        prefix.Append(L": ");
        LogLine((logged ? *logged : value).p, &report, nullptr, true, prefix.p);
        if (keep)
            properties.Add(name, value.p);
    };
    const tWAVEFORMATEX* f = handler.format.Format();
    XStr quality;
    // Other formats keep an empty quality, which is logged below but not stored. The first match
    // decides: 16 bits at 96000 Hz or 24 bits at 44100 Hz fits none of the first three tests and
    // gets kQualityPerfect.
    if (handler.formatID == kCAFFormatLPCM || handler.formatID == kCAFFormatALAC) {
        if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 48000)
            quality = kQualityDAT;
        else if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 44100)
            quality = kQualityCD;
        else if (f->wBitsPerSample >= 24 && f->nSamplesPerSec >= 48000)
            quality = kQualityDVD;
        else
            quality = kQualityPerfect;
    }
    add(kPropAudioQuality, quality, !quality.IsEmpty());
    add(kPropEncoderSettings, XStr(EncoderText(handler.formatID)), true);
    const uint64_t samples = SampleCount();
    const XStr plainCount = Num(int64_t(samples));
    // The trace gets the plain number, the property the formatted text. A count of 0 means unknown
    // and is only logged.
    add(kPropSampleCount, SampleCountText(samples), samples != 0, &plainCount);
    // The sizes listed are those the scan settled on, after clamping, and can differ from what the
    // chunk headers state.
    const XStr chunks = ChunkListText(
        handler.chunks.Count(),
        [this](int64_t i) { return ChunkNameLabel(FourCCToXStr(handler.chunks.GetAt(i)->type)); },
        [this](int64_t i) { return handler.chunks.GetAt(i)->size; });
    add(kPropRiffChunks, chunks, true);
    if (!tagVersionText.IsEmpty())
        add(kPropIDTag, tagVersionText, true);
    const XStr contains = ContainsText(tagCopy, tagVersionText.p);
    if (!contains.IsEmpty())
        add(kPropContains, contains, true);
    add(kPropGapless, XStr(GaplessText(quality.Find(L"Lossless", 1, true) > 0)), true);
    LogLine(L"<-<-", &report, "FillAudioProps");
    return properties;
}

bool clCAFReader::PrepareToDecodeAudio(tWAVEFORMATEXTENSIBLE& format)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!IsLPCM()) {
        LogError(L"Only uncompressed CAF files are supported.", &report, "PrepareToDecodeAudio");
        return false;
    }
    // The blocks are cut and byte-swapped by the format: a packet that is
    // not one frame of whole-byte samples would come out as noise.
    const tWAVEFORMATEX* f = handler.format.Format();
    // The bit count is tested in the handler's copy because the one given to the format is capped
    // at 65535. Stereo 16-bit samples need 4-byte packets; 24-bit stereo stored in 8-byte packets
    // does not match its 6-byte frame and is refused.
    if (f->nChannels == 0 || handler.bitsPerChannel % 8 != 0 || handler.bitsPerChannel == 0 ||
        handler.framesPerPacket != 1 || handler.bytesPerPacket != f->nBlockAlign) {
        LogError(L"Unsupported sample layout in CAF file.", &report, "PrepareToDecodeAudio");
        return false;
    }
    LogLine(L"Setting Position in File", &report);
    // DecodeBlock reads at the offset in current and stops by remaining, so these two fields must
    // be set together.
    current = RangeStartOffset();
    remaining = std::max<int64_t>(0, RangeEndOffset() - current);
    if (!Seek(current, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "PrepareToDecodeAudio");
        return false;
    }
    std::memcpy(&format.Format, f, sizeof(tWAVEFORMATEX));
    format.Format.cbSize = 0;
    return true;
}

bool clCAFReader::DecodeBlock(STDecodeBlock* record)
{
    WaveFormatDesc& fmt = handler.format;
    // Time is counted from the start of the range, not of the file, and is taken before current
    // moves, so it belongs to the first frame of this block.
    record->PositionMsec = uint64_t(std::max<int64_t>(0, fmt.BytesToMs(current - RangeStartOffset())));
    const int64_t blockAlign = std::max<uint16_t>(fmt->nBlockAlign, 1);
    // Less than one frame cannot be decoded and ends the stream.
    if (remaining < blockAlign)
        remaining = 0;
    // At the end only the flag is set; Data and Size keep whatever the caller had in them.
    if (remaining == 0) {
        record->EndOfStream = 1;
        return true;
    }
    // A block is at most 65536 bytes, rounded down to whole frames: 65532 for 6-byte frames.
    const int64_t n = std::min<int64_t>(remaining, fmt.AlignToBlock(65536));
    if (n > 0) {
        if (!decodeBuffer.SetSize(uint64_t(n))) {
            LogError(L"Error allocating decoding buffer.", &report, "DecodeBlock");
            return false;
        }
        uint64_t got = 0;
        // A short read is a failure too. The cursor moves only after a full read, so a failed call
        // leaves it where it was.
        if (!ReadFull(uint64_t(current), decodeBuffer.ptr, uint64_t(n), &got) || got != uint64_t(n)) {
            LogError(L"Error reading data from file.", &report, "DecodeBlock");
            return false;
        }
        decodeBuffer.dataLength = uint64_t(n);
        if (!handler.littleEndian)
            SwapSampleByteOrder(decodeBuffer, fmt->wBitsPerSample);
        // 8-bit samples of CAF are signed; those of the wave format this
        // module delivers are unsigned.
        if (fmt->wBitsPerSample == 8 && fmt->wFormatTag == kWaveFormatPCM)
            for (int64_t i = 0; i < n; ++i)
                decodeBuffer.ptr[i] ^= 0x80;
        current += n;
        remaining -= n;
    }
    // The record points into the reader's own buffer, which the next call overwrites.
    record->Data = decodeBuffer.ptr;
    record->Size = uint32_t(n);
    std::memcpy(&record->WFXEx.Format, fmt.Format(), sizeof(tWAVEFORMATEX));
    record->WFXEx.Format.cbSize = 0;
    record->bps = uint32_t(fmt->nAvgBytesPerSec) * 8;
    record->BlockMsec = uint64_t(fmt.BytesToMs(n));
    // The last block carries its data and the end flag together.
    record->EndOfStream = remaining == 0;
    return true;
}

// The frame is relative to the start of the range: with the range starting at offset 4512 and
// 4-byte frames, frame 50 is offset 4712. A frame past the end leaves remaining at 0, so the next
// DecodeBlock reports the end of the stream.
bool clCAFReader::SetPosition(uint64_t frame)
{
    const int64_t start = RangeStartOffset(), end = RangeEndOffset();
    const int64_t at = Clamp(__int128(start) + __int128(frame) * handler.format->nBlockAlign, start,
                             std::max(start, end));
    current = at;
    remaining = std::max<int64_t>(0, end - at);
    if (!Seek(at, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Module

namespace {

const STDecoderFileType kFileTypes[] = {{L".caf", L"Core Audio Format"}};

const wchar_t* const kPositionValues[] = {L"[data]  [info]", L"[info]  [optional padding]  [data]", nullptr};
const wchar_t* const kPaddingValues[] = {L"(no padding)", L"1 KB", L"2 KB", L"4 KB", L"8 KB", L"16 KB", nullptr};
// Get passes the row counts as plain numbers, 2 for this table and 1 for kFileTypes, so a row
// added to either needs its number changed there.
const STDecoderOptionRow kTagOptions[] = {
    {L"Info Chunk Position", L"Tagging\\CAFInfoPos", kPositionValues},
    {L"Info Padding Size", L"Tagging\\CAFInfoPaddingSize", kPaddingValues},
};

} // namespace

clDecoder_CAF::clDecoder_CAF(const STNStdReport* report) : clDecoderInstance(report)
{
}

clDecoder_CAF::~clDecoder_CAF()
{
    // The reader works on the descriptor of input, so it lets go before input is closed. Open and
    // Close keep the same order.
    reader.Close();
    input.Close();
}

uint32_t clDecoder_CAF::Get(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Get");
    if (XStrEqualExact(key, kIDTagsEditKey))
        return 1;
    if (XStrEqualExact(key, L"Decodes"))
        return AnswerFileTypes(query, kFileTypes, 1);
    if (XStrEqualExact(key, L"Decoder Description"))
        return Answer(query, L"Core Audio Format Decoder");
    if (XStrEqualExact(key, L"Property Elements"))
        return Answer(query, L"Audio Quality\rChannel Mapping\rEncoder Settings\rWave Header\rRiff Chunks\r"
                             L"Sample Count\rGapless\rID Tag\rContains");
    if (XStrEqualExact(key, L"Default Property Elements"))
        return Answer(query, L"Audio Quality\rEncoder Settings\rContains");
    if (XStrEqualExact(key, L"ID Tag Options"))
        return AnswerOptionRow(query, kTagOptions, 2);
    return 0;
}

uint32_t clDecoder_CAF::Set(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Set");
    // The range is only stored here and reaches the reader in Open, so a change made while a file
    // is open applies from the next Open.
    if (TakeDecodeRange(key, query, rangeStart, rangeEnd))
        return 1;
    if (XStrEqualExact(key, L"IDTags"))
        return CAFWriteIDTags(query->Text1, query->Data, query->Number, &Report) ? 1 : 0;
    if (XStrEqualExact(key, kIDTagsEditKey)) {
        STTagEdit edit;
        if (!query->Text1 || !TagEditFromQuery(query, edit))
            return 0;
        return CAFTagEditWriter(query->Text1, edit, &Report) ? 1 : 0;
    }
    return 0;
}

uint32_t clDecoder_CAF::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    reader.Close();
    input.Close();
    // An empty result means the file is open; otherwise the text is the error to report.
    const auto open = [this](const wchar_t* p) {
        const XStr path(p);
        // Addresses are refused before any request goes out.
        if (DecoderInputFile::IsURL(path))
            return XStr(L"Error cannot decode internet data.");
        return !path.IsEmpty() && input.Open(path, 0) ? XStr() : FileOpenErrorText(p);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    if (!reader.Initialize(input.fd, &Report, rangeStart, rangeEnd))
        return 0;
    LogLine(L"Read Audio Information", &Report);

    // Both pointers are filled by the first two steps and aim at members of the reader, so handOut
    // depends on those steps having run.
    const NTag* tags = nullptr;
    const NTag* properties = nullptr;
    // The steps capture locals by reference and are valid only during this call.
    STContainerOpenSteps steps;
    steps.readTags = [&](XStr& tagVersion) { tags = &reader.ReadIDTags(tagVersion); };
    steps.readProperties = [&](const XStr& tagVersion) { properties = &reader.FillAudioProps(tagVersion); };
    steps.handOut = [&] { HandOutTags(request, tags, properties); };
    steps.fillInfo = [&] { return reader.FillAudioInfo(request->Info); };
    steps.prepareDecode = [&] { return reader.PrepareToDecodeAudio(request->Info.WFXEx); };
    return RunContainerOpenSteps(request, steps, &Report);
}

uint32_t clDecoder_CAF::Close(void*)
{
    ReportTraceScope trace(&Report, "Close");
    reader.Close();
    input.Close();
    return 1;
}

uint32_t clDecoder_CAF::DecodeBlock(STDecodeBlock* block)
{
    return reader.DecodeBlock(block) ? 1 : 0;
}

uint32_t clDecoder_CAF::SetPosition(uint64_t frame)
{
    return TracedSetPosition([&] { return reader.SetPosition(frame); }, &Report);
}

// Works on the file at path, independently of the one the reader has open.
uint32_t clDecoder_CAF::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    ReportTraceScope trace(&Report, "DeleteATag");
    XStrList list;
    const bool all = ParseTagNames(names, list);
    return CAFDeleteATag(path, list, all, &Report) ? 1 : 0;
}

const STDecoderModule gDecoderModuleCAF = MakeDecoderModule<clDecoder_CAF>(L"CAF");
