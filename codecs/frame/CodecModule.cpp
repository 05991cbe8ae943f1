/*
 * Implements the common part of the compressed-format decoder modules as a base class with
 * overridable steps. Open runs the steps in a fixed order, and they pass results to each other
 * through members: the input, the output format, the tags, the properties and the decode buffer.
 * Get answers from a table the module supplies, and Set stores the decode range and quality switch
 * or passes tag writes on to WriteTagSet and EditTagSet. Free functions beside the class turn
 * option values into sample formats, size the buffer and put 5.1 channels in order. Steps report
 * failure by logging it and returning false, which makes the calling Open or Set answer 0.
 */
#include "codecs/frame/CodecModule.h"

#include <algorithm>
#include <cstring>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/text/XList.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/WaveProperties.h"

uint32_t CodecOption(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kCodecOptionsKey);
}

uint32_t CodecTaggingOption(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kCodecTaggingKey);
}

// An entry's position is the number FromOption switches on, so the list and the switch have to
// change together: "16 bit (dithered)" at index 4 meets case 4.
const wchar_t* const kCodecOutputValues[] = {
    L"16 bit", L"24 bit", L"32 bit", L"32 bit IEEE Float", L"16 bit (dithered)", L"24 bit (dithered)", nullptr,
};

CodecOutputFormat CodecOutputFormat::FromOption(uint32_t value, bool highestQuality)
{
    CodecOutputFormat f;
    if (highestQuality) {
        f.code = kFloat32;
        return f;
    }
    switch (value) {
    case 1: f.code = kInt24; break;
    case 2: f.code = kInt32; break;
    case 3: f.code = kFloat32; break;
    case 4: f.code = kInt16; break;
    case 5: f.code = kInt24; break;
    default: f.code = kInt16; break;
    }
    if (value == 4 || value == 5) {
        // An empty list to start from: the default constructor would take
        // the process's own command line, whose arguments (and the pieces of
        // a program path holding '-') would reach the decoder's options.
        XListElementValue options(L"", 1);
        options.Add(L"dither", L"0");
        f.optionText = options.ToString();
    }
    return f;
}

clCodecModule::clCodecModule(const STNStdReport* report) : clDecoderInstance(report) {}

uint32_t clCodecModule::Set(const wchar_t* key, STDecoderQuery* query)
{
    if (!key || !query)
        return 0;
    LogLine(key, &Report, "Set");
    if (XStrEqualExact(key, L"Set Decode Range")) {
        if (!takesDecodeRange)
            return 0;
        rangeFirst = query->RangeStart;
        rangeLast = query->RangeEnd;
        return 1;
    }
    if (XStrEqualExact(key, L"IDTags"))
        return WriteIDTags(query->Text1, query->Data, query->Number);
    if (XStrEqualExact(key, kIDTagsEditKey))
        return takesTagEdits ? WriteIDTagsEdit(query->Text1, query) : 0;
    if (XStrEqualExact(key, L"Decode As")) {
        // The switch reaches the output format only through ReadOutputFormat, so a format that was
        // read earlier does not change.
        if (honoursDecodeAs && query->Text1 && XStrEqualExact(query->Text1, L"Highest Quality"))
            highestQuality = true;
        return 0;
    }
    if (id3Overrides)
        id3Overrides->SetOption(key, query);
    return 0;
}

CodecOutputFormat clCodecModule::ReadOutputFormat(const wchar_t* settingName)
{
    const CodecOutputFormat f = CodecOutputFormat::FromOption(CodecOption(settingName), highestQuality);
    if (!f.optionText.IsEmpty()) {
        XStr line(L"Using Dither: ");
        line.Append(f.optionText.p);
        LogLine(line.p, &Report);
    }
    return f;
}

void clCodecModule::DeliverBlock(STDecodeBlock* block, uint32_t bytes)
{
    // The format may be shorter than the WFXEx field, so the field is zeroed first to leave no old
    // bytes behind the copy; a longer format is cut to the field's size.
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, outputFormat.Format(),
                std::min<size_t>(outputFormat.FormatSize(), sizeof block->WFXEx));
    // The samples are not copied: the block points into decodeBuffer and holds them only until
    // that buffer is refilled or released. An empty block gets a null pointer.
    block->Data = bytes ? decodeBuffer.data : nullptr;
    block->Size = bytes;
    // The clamp keeps a negative duration from becoming a huge unsigned one.
    block->BlockMsec = uint64_t(std::max<int64_t>(0, outputFormat.BytesToMs(bytes)));
}

uint32_t CodecDecodeBufferBytes(WaveFormatDesc format, uint32_t floorBytes)
{
    if (format->nSamplesPerSec == 0 || format->nChannels == 0)
        return 0;
    // For 44.1 kHz 16-bit stereo this is 22050 frames of 4 bytes, 88200 bytes, well over a floor
    // of 32768. For 8 kHz 24-bit stereo it is only 24000, so the floor is used, cut to 5461 blocks
    // of 6 bytes: 32766.
    int64_t bytes = format.MsToBytes(500);
    if (bytes < int64_t(floorBytes))
        bytes = format.AlignToBlock(floorBytes);
    // The size is kept in 64 bits up to here, so one that does not fit the return type becomes 0,
    // which SizeDecodeBuffer treats as a failed allocation, instead of being truncated.
    return bytes > 0 && bytes <= int64_t(UINT32_MAX) ? uint32_t(bytes) : 0;
}

const wchar_t* CodecChannelMappingText(uint32_t channels)
{
    static const wchar_t* const kMappings[] = {
        L"Center",
        L"Left, Right",
        L"Left, Right, Sub-woofer",
        L"Left, Right, Back Left, Back Right",
        L"Left, Right, Center, Back Left, Back Right",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right, Back Center",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right, Side Left, Side Right",
    };
    // The range test comes before the subtraction is used, so a count of 0 cannot wrap round to a
    // huge index.
    return channels >= 1 && channels <= 8 ? kMappings[channels - 1] : L"";
}

void CodecReorderVorbis51(uint8_t* data, uint32_t frames, uint32_t bytesPerSample)
{
    // WAVE channel k is Vorbis channel kFrom[k].
    static constexpr int kFrom[6] = {0, 2, 1, 5, 3, 4};
    // The local frame has room for six samples of at most 8 bytes; a wider sample would overrun
    // it.
    if (!data || bytesPerSample == 0 || bytesPerSample > 8)
        return;
    uint8_t frame[6 * 8];
    const size_t frameBytes = size_t(6) * bytesPerSample;
    for (uint32_t f = 0; f < frames; ++f, data += frameBytes) {
        // The frame is copied out before it is rewritten, because channels trade places: output 1
        // takes input 2 and output 2 takes input 1, so direct moves would overwrite a sample still
        // needed. With 16-bit samples the LFE goes from byte 10 to byte 6.
        std::memcpy(frame, data, frameBytes);
        for (int k = 0; k < 6; ++k)
            std::memcpy(data + size_t(k) * bytesPerSample, frame + size_t(kFrom[k]) * bytesPerSample, bytesPerSample);
    }
}

uint32_t clCodecModule::Get(const wchar_t* key, STDecoderQuery* query)
{
    if (!key || !query)
        return 0;
    LogLine(key, &Report, "Get");
    // Cleared on each query, so that an answer of 0, or one without text, does not leave the
    // pointers of an earlier query in place.
    query->Text1 = query->Text2 = query->Text3 = nullptr;
    // Answered ahead of the table check, from the same flag Set tests, so a caller can ask whether
    // change sets are taken before it sends one.
    if (XStrEqualExact(key, kIDTagsEditKey))
        return takesTagEdits ? 1 : 0;
    if (!answers)
        return 0;
    const STCodecAnswers& a = *answers;
    if (XStrEqualExact(key, L"Decodes"))
        return a.fileTypes ? AnswerFileTypes(query, a.fileTypes, a.fileTypeCount) : 0;
    if (XStrEqualExact(key, L"StreamingDecodes")) {
        if (!a.streamTypes)
            return 0;
        // The list is walked from its start instead of indexed directly, since only the null entry
        // marks its end; an Index past the end answers 0 without reading beyond it.
        for (uint32_t i = 0; a.streamTypes[i]; ++i)
            if (i == query->Index)
                return Answer(query, a.streamTypes[i]);
        return 0;
    }
    // A known key whose member is null also leaves text null; it then matches none of the keys
    // below and ends in the final 0.
    const wchar_t* text = XStrEqualExact(key, L"Decoder Description")         ? a.description
                          : XStrEqualExact(key, L"Property Elements")         ? a.propertyElements
                          : XStrEqualExact(key, L"Default Property Elements") ? a.defaultPropertyElements
                                                                              : nullptr;
    if (text)
        return Answer(query, text);
    if (XStrEqualExact(key, L"ID Tag Options"))
        return a.tagOptions ? AnswerOptionRow(query, a.tagOptions, a.tagOptionCount) : 0;
    if (XStrEqualExact(key, L"Options"))
        return a.options ? AnswerOptionRow(query, a.options, a.optionCount) : 0;
    if (XStrEqualExact(key, L"CanStreamHTTP"))
        return a.canStreamHTTP ? 1 : 0;
    return 0;
}

uint32_t clCodecModule::Open(STDecoderOpen* request)
{
    if (!request)
        return 0;
    LogLine(L"->->", &Report, "Open");
    ResetForOpen();
    if (request->Flags & kOpenExternalPackets) {
        LogError(L"Error cannot decode external-packet data.", &Report, "Open");
        return 0;
    }
    if (!OpenInput(request->Path))
        return 0;
    const uint32_t flags = request->Flags;
    const bool wantTags = (flags & (kOpenTags | kOpenProperties)) != 0;
    XStr versionText;
    // Cleared here as well as in the reading step, because that step can be skipped, for a URL for
    // example, and the tags of the previous file must not be handed out for this one.
    tags.Clear();
    if (wantTags && readTagsBeforeLibrary && !input.isURL)
        ReadIDTags(versionText);
    if (!InitLibrary(flags))
        return 0;
    if (wantTags && !readTagsBeforeLibrary)
        ReadIDTags(versionText);
    if (flags & kOpenProperties) {
        FillAudioProps(versionText);
        // Properties that cannot be serialised, or whose size does not fit 32 bits, do not fail
        // the open; they are handed out with a size of 0.
        if (!properties.ToRaw(propertyBytes) || propertyBytes.dataLength > UINT32_MAX)
            propertyBytes.dataLength = 0;
        request->PropData = propertyBytes.ptr;
        request->PropSize = uint32_t(propertyBytes.dataLength);
    }
    // Without tags, or when they cannot be serialised, the request's tag fields are not written
    // and the open still goes on.
    if ((flags & kOpenTags) && tags.Count() > 0 && tags.ToRaw(tagBytes) && tagBytes.dataLength <= UINT32_MAX) {
        request->TagData = tagBytes.ptr;
        request->TagSize = uint32_t(tagBytes.dataLength);
    }
    // outputFormat has to describe this file by now: the base steps take both the audio
    // information and the buffer size from it, and a format without a sample rate or channels
    // makes the base CreateDecodeBuffers fail.
    if (flags & (kOpenDecode | kOpenInfo))
        FillAudioInfo(request->Info);
    if (flags & kOpenDecode) {
        // The buffer comes first, and StartDecoding is not called when it could not be made.
        if (!CreateDecodeBuffers() || !StartDecoding())
            return 0;
    }
    LogLine(L"<-<-", &Report, "Open");
    return 1;
}

bool clCodecModule::OpenInput(const wchar_t* path)
{
    LogOpeningFile(path, false, &Report);
    if (!path || !*path || !input.Open(XStr(path), 0)) {
        // The opening message was left without a line end, so an empty line closes it before the
        // error is written.
        LogLine(L"", &Report);
        LogError(FileOpenErrorText(path).p, &Report, "Open");
        return false;
    }
    LogLine(L"Opened", &Report);
    return true;
}

bool clCodecModule::InitLibrary(uint32_t)
{
    return true;
}

void clCodecModule::ReadIDTags(XStr& versionText)
{
    tags.Clear();
    versionText.Empty();
}

void clCodecModule::FillAudioProps(const XStr&)
{
    // The base has no properties to give; clearing keeps those of an earlier file from being
    // serialised by Open.
    properties.Clear();
}

void clCodecModule::FillAudioInfo(STSnAudioInfo& info)
{
    // The base knows no bit rate, length or size and reports them as 0 beside the output format; a
    // module that has the figures overrides this step.
    FillAudioInfoFrom(info, 0, 0, 0);
}

bool clCodecModule::CreateDecodeBuffers()
{
    LogLine(L"Creating Decode Buffer: ", &Report, nullptr, false);
    if (!SizeDecodeBuffer(kDecodeBufferFloor))
        return false;
    LogLine(L"Created", &Report);
    return true;
}

bool clCodecModule::SizeDecodeBuffer(uint32_t floorBytes)
{
    const uint32_t bytes = CodecDecodeBufferBytes(outputFormat, floorBytes);
    // A computed size of 0 skips the allocation and shares its error path, where the buffer is
    // cleared so that no storage of an earlier file remains in use.
    if (!bytes || !decodeBuffer.SetData(nullptr, bytes, outputFormat, false, false)) {
        decodeBuffer.Clear();
        LogLine(L"", &Report);
        LogError(L"Error allocating memory.", &Report, "Open");
        return false;
    }
    decodeBuffer.used = 0;
    return true;
}

// Refuses every change set; a module that writes tags has to override it. WriteIDTags does not get
// here when no entries are left to write.
bool clCodecModule::WriteTagSet(const wchar_t*, NTag&)
{
    LogError(L"Error this module cannot write tags.", &Report, "WriteIDTags");
    return false;
}

uint32_t clCodecModule::WriteIDTags(const wchar_t* path, const void* data, uint32_t size)
{
    LogLine(L"->->", &Report, "WriteIDTags");
    const bool ok = WriteRawTags(
        path, data, size, "WriteIDTags",
        [&](NTag& changes) {
            changes.RemoveInternalEntries(tagKeepMask);
            return changes.Count() == 0 || WriteTagSet(path, changes);
        },
        &Report);
    if (ok)
        LogLine(L"<-<-", &Report, "WriteIDTags");
    return ok ? 1 : 0;
}

bool clCodecModule::EditTagSet(const wchar_t*, STTagEdit&)
{
    LogError(L"Error this module cannot write tags.", &Report, "WriteIDTags");
    return false;
}

uint32_t clCodecModule::WriteIDTagsEdit(const wchar_t* path, const STDecoderQuery* query)
{
    LogLine(L"->->", &Report, "WriteIDTags");
    STTagEdit edit;
    if (!path || !*path || !TagEditFromQuery(query, edit)) {
        LogError(L"The tags to write are damaged.", &Report, "WriteIDTags");
        return 0;
    }
    edit.set.RemoveInternalEntries(tagKeepMask);
    // Tested after the internal entries were dropped, so an edit made only of those answers 1 and
    // leaves the file alone. Removing everything is work even with both lists empty, hence the
    // separate flag.
    if (!edit.removeAll && edit.removals.Count() == 0 && edit.set.Count() == 0)
        return 1;
    const bool ok = EditTagSet(path, edit);
    if (ok)
        LogLine(L"<-<-", &Report, "WriteIDTags");
    return ok ? 1 : 0;
}

void clCodecModule::LogTagDebugLines(const NTag& tag)
{
    // Leaves before any line is built, so a tag set costs nothing here unless debug tracing is on.
    if (!TracesDebug(&Report))
        return;
    for (int64_t i = 0; i < tag.Count(); ++i) {
        const STInternalTag* e = tag.GetAt(i);
        XStr value;
        // An element with bytes but no text is shown as its length and at most 20 bytes, with a
        // dot for anything outside printable ASCII: FF 41 00 appears as ".A.".
        if (e->Data.size && e->Value.IsEmpty()) {
            value = L"DATA Length: ";
            value.Append(XStr::FromUInt64(e->Data.size).p);
            value.Append(L"   ");
            for (uint64_t k = 0; k < e->Data.size && k < 20; ++k) {
                const uint8_t b = e->Data.ptr[k];
                value.AppendChar(b >= 32 && b <= 126 ? wchar_t(b) : L'.');
            }
        } else {
            value = e->Value;
        }
        XStr prefix(L"\t\t\t");
        prefix.Append(e->Name.p);
        prefix.Append(L": ");
        LogLine(value.p, &Report, nullptr, true, prefix.p);
    }
}

void clCodecModule::ReadTagsWith(BaseTag* const* readers, size_t count, XStr& versionText)
{
    LogLine(L"->->", &Report, "ReadIDTags");
    tags.Clear();
    versionText.Empty();
    for (size_t i = 0; i < count; ++i) {
        BaseTag* reader = readers[i];
        if (!reader)
            continue;
        // The readers and the decoder ask for the same few blocks.
        reader->File.ShareKeptReads(input);
        const XStr name = reader->GetName();
        XStr line(L"Reading Tag: ");
        line.Append(name.p);
        LogLine(line.p, &Report, nullptr, false);
        NTag read;
        // A reader that fails is noted as information only. Its partial result is cleared so that
        // none of it is merged, and the remaining readers still get their turn.
        if (!reader->Read(read, 1)) {
            LogLine(L"", &Report);
            XStr e(L"Error reading ");
            e.Append(name.p);
            e.Append(L" tag.");
            LogInformation(e.p, &Report, "ReadIDTags");
            read.Clear();
        }
        const XStr version = read.TakeValue(kTagVersion);
        if (!version.IsEmpty()) {
            // The separator is added only between values that are not empty, so "A", an empty one
            // and "B" give "A & B".
            if (!versionText.IsEmpty())
                versionText.Append(L" & ");
            versionText.Append(version.p);
        }
        XStr contained(L" contained ");
        contained.Append(XStr::FromInt64(read.Count()).p);
        contained.Append(L" tags:");
        LogLine(contained.p, &Report);
        LogTagDebugLines(read);
        tags.Merge(read, false);
    }
    if (rewindAfterTags)
        input.Seek(0, XFILE_SEEK_SET);
    LogLine(L"<-<-", &Report, "ReadIDTags");
}

void clCodecModule::AddProperty(const wchar_t* name, const XStr& value)
{
    AddLoggedProperty(properties, name, value, &Report);
}

void clCodecModule::FillAudioInfoFrom(STSnAudioInfo& info, int64_t bitsPerSecond, int64_t lengthMs, int64_t bytes)
{
    LogLine(L"->->", &Report, "FillAudioInfo");
    // The format reported is that of the decoded output, while rate, length and size are the
    // caller's own figures, so outputFormat must be set before this is called.
    CopyWaveFormat(outputFormat, info.WFXEx);
    info.bps = int32_t(bitsPerSecond);
    info.Lengthmsec = lengthMs;
    info.FileSize = bytes;
    XStr line(L"Uncompressed WFX (sent to db): ");
    line.Append(outputFormat.Dump().p);
    LogLine(line.p, &Report);
    LogAudioLength(lengthMs, bytes, bitsPerSecond, &Report);
    LogLine(L"<-<-", &Report, "FillAudioInfo");
}
