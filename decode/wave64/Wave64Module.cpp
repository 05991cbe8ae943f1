/*
 * Connects the host's calls to a reader of Wave64 audio and to the path-based tag writers. Open
 * opens the file, hands its descriptor to the reader and runs the tag, property, format and decode
 * steps; DecodeBlock and SetPosition then go straight to that reader. A decode range arrives
 * through Set and waits in two fields until Open passes it on, so it must be set first. The reader
 * works on the descriptor that the file member opened, so it is closed before the file.
 */
#include "decode/wave64/Wave64Module.h"

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"

namespace {

const STDecoderFileType kFileTypes[] = {{L".w64", L"Wave64"}};

const wchar_t* const kDefaultValues[] = {L"(default)", L"LIST", L"(none)", nullptr};
const wchar_t* const kPosValues[] = {L"[data]  [LIST]", L"[LIST]  [optional padding]  [data]", nullptr};
const wchar_t* const kAlbumValues[] = {L"IPRD", L"ISRC", nullptr};
const wchar_t* const kTrackValues[] = {L"itrk", L"TRCK", nullptr};
// The texts stand in the order of the handler's padding type numbers: 0 JUNK, 1 PAD, 2 none.
const wchar_t* const kPaddingValues[] = {L"'JUNK' Chunk", L"'PAD ' Chunk", L"(none)", nullptr};
const wchar_t* const kPaddingSizeValues[] = {L"2 KB", L"1 KB", L"4 KB", L"8 KB", L"16 KB", nullptr};
const STDecoderOptionRow kTagOptions[] = {
    {L"Tag Creation", L"Tagging\\Wave64TagDefault", kDefaultValues},
    {L"LIST Chunk Position", L"Tagging\\Wave64LISTPos", kPosValues},
    {L"LIST Album Tag", L"Tagging\\Wave64LISTAlbum", kAlbumValues},
    {L"LIST Track Tag", L"Tagging\\Wave64LISTTrack", kTrackValues},
    {L"LIST Padding Type", L"Tagging\\Wave64LISTPadding", kPaddingValues},
    {L"LIST Padding Size", L"Tagging\\Wave64LISTPaddingSize", kPaddingSizeValues},
};

} // namespace

// ---------------------------------------------------------------------------
// Module

clDecoder_Wave64::clDecoder_Wave64(const STNStdReport* report) : clDecoderInstance(report)
{
}

clDecoder_Wave64::~clDecoder_Wave64()
{
    reader.Close(nullptr);
    file.Close();
}

uint32_t clDecoder_Wave64::Get(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Get");
    if (!key || !query)
        return 0;
    if (XStrEqualExact(key, L"Decodes"))
        return AnswerFileTypes(query, kFileTypes, 1);
    // A bare 1, with the query untouched, says that the edit key is served; Set does the work
    // under the same key.
    if (XStrEqualExact(key, kIDTagsEditKey))
        return 1;
    if (XStrEqualExact(key, L"Decoder Description"))
        return Answer(query, L"Wave64 Decoder");
    if (XStrEqualExact(key, L"Property Elements"))
        return Answer(query, L"Audio Quality\rChannel Mapping\rEncoder Settings\rWave Header\rRiff Chunks\r"
                             L"Sample Count\rGapless\rID Tag\rContains");
    if (XStrEqualExact(key, L"Default Property Elements"))
        return Answer(query, L"Audio Quality\rEncoder Settings\rContains");
    // The 6 must match the number of rows in kTagOptions.
    if (XStrEqualExact(key, L"ID Tag Options"))
        return AnswerOptionRow(query, kTagOptions, 6);
    return 0;
}

uint32_t clDecoder_Wave64::Set(const wchar_t* key, STDecoderQuery* query)
{
    LogLine(key, &Report, "Set");
    if (!key || !query)
        return 0;
    // A range changes just the two fields: a file that is already open keeps the range its reader
    // was initialized with.
    if (TakeDecodeRange(key, query, rangeStart, rangeEnd))
        return 1;
    if (XStrEqualExact(key, L"IDTags"))
        return Wave64WriteIDTags(query->Text1, query->Data, query->Number, &Report) ? 1 : 0;
    if (XStrEqualExact(key, kIDTagsEditKey)) {
        STTagEdit edit;
        if (!query->Text1 || !TagEditFromQuery(query, edit))
            return 0;
        return Wave64TagEditWriter(query->Text1, edit, &Report) ? 1 : 0;
    }
    return 0;
}

uint32_t clDecoder_Wave64::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    // An instance can be opened again without a Close in between, so the earlier file is let go
    // here.
    reader.Close(nullptr);
    file.Close();
    // An empty text stands for success; otherwise it is the error for that path.
    const auto open = [this](const wchar_t* path) {
        return file.OpenReadMedia(path) ? XStr() : FileOpenErrorText(path);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    if (!reader.Initialize(file.fd, &Report, rangeStart, rangeEnd))
        return 0;
    LogLine(L"Read Audio Information", &Report);
    // The steps hold request and the reader by reference, so they must not outlive this call. The
    // text that readTags fills in is what readProperties takes.
    STContainerOpenSteps steps;
    steps.readTags = [&](XStr& tagVersion) { HandOutRawTags(request, reader.ReadIDTags(tagVersion)); };
    steps.readProperties = [&](const XStr& tagVersion) {
        HandOutRawProperties(request, reader.FillAudioProps(tagVersion));
    };
    steps.fillInfo = [&] { return reader.FillAudioInfo(request->Info); };
    steps.prepareDecode = [&] { return reader.PrepareToDecodeAudio(request->Info); };
    return RunContainerOpenSteps(request, steps, &Report);
}

uint32_t clDecoder_Wave64::Close(void* passOn)
{
    ReportTraceScope trace(&Report, "Close");
    // passOn travels through the reader to its sub-decoder.
    reader.Close(passOn);
    file.Close();
    return 1;
}

uint32_t clDecoder_Wave64::DecodeBlock(STDecodeBlock* block)
{
    return reader.DecodeBlock(block) ? 1 : 0;
}

uint32_t clDecoder_Wave64::SetPosition(uint64_t frame)
{
    return TracedSetPosition([&] { return reader.SetPosition(frame); }, &Report);
}

// Works on the path alone and leaves the open reader as it is. ParseTagNames fills the list and
// tells whether all tags are meant.
uint32_t clDecoder_Wave64::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    ReportTraceScope trace(&Report, "DeleteATag");
    XStrList list;
    const bool all = ParseTagNames(names, list);
    return Wave64DeleteTags(path, list, all, &Report) ? 1 : 0;
}

const STDecoderModule gDecoderModuleWave64 = MakeDecoderModule<clDecoder_Wave64>(L"Wave64");
