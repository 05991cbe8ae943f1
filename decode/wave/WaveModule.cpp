/*
 * Answers a player's requests for WAVE audio by routing them to one of two readers, one for local
 * files and one for URLs. Open fills the shared input, whose isURL flag then decides which reader
 * serves DecodeBlock and SetPosition until the next Close. Set stores the decode range and ID3v2
 * options in the instance, so they have to arrive before the Open or tag write that uses them. Tag
 * writing and removal take a path of their own and do not go through the opened input.
 */
#include "decode/wave/WaveModule.h"

#include <cstring>

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"

namespace {

// The number of rows is passed by hand in Get, 2 here and 8 for kStreamTypes, so adding or
// removing a row means changing that number too.
const STDecoderFileType kFileTypes[] = {
    {L".wav", L"Wave"},
    {L".bwf", L"Broadcast Wave Format"},
};

const STDecoderFileType kStreamTypes[] = {
    {L"audio/wav", nullptr},    {L"application/wav", nullptr},  {L"audio/x-wav", nullptr},
    {L"application/x-wav", nullptr}, {L"audio/wave", nullptr},  {L"application/wave", nullptr},
    {L"audio/x-wave", nullptr}, {L"application/x-wave", nullptr},
};

// The option rows carry no length for these lists; the closing nullptr marks the end, so new texts
// go before it.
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

} // namespace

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
    // Returns 1 without filling the query, which tells the caller that Set accepts this key.
    if (XStrEqualExact(key, kIDTagsEditKey))
        return 1;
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
    // The ID3v2 options get the first look at each key. One they take ends the call with 0, so a 0
    // from Set does not by itself mean the key was unknown.
    if (id3.SetOption(key, query))
        return 0;
    // The range is only stored here and reaches a reader through Initialize in Open. Until one is
    // set, 0 and ~0ull are passed.
    if (TakeDecodeRange(key, query, rangeStart, rangeEnd))
        return 1;
    if (XStrEqualExact(key, L"IDTags"))
        return WriteIDTags(query->Text1, query->Data, query->Number) ? 1 : 0;
    if (XStrEqualExact(key, kIDTagsEditKey)) {
        STTagEdit edit;
        if (!query->Text1 || !TagEditFromQuery(query, edit))
            return 0;
        return WaveTagEditWriter(query->Text1, edit, &id3, &Report) ? 1 : 0;
    }
    return 0;
}

uint32_t clDecoder_Wave::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    // Comes after the request check, so a request refused there leaves the current file open.
    Close(nullptr);
    // An empty string means success. A null or empty path never reaches input.Open and yields the
    // error text instead.
    const auto open = [this](const wchar_t* p) {
        const XStr path(p);
        return !path.IsEmpty() && input.Open(path, 0) ? XStr() : FileOpenErrorText(path.p);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    const bool isLocal = !input.isURL;
    if (isLocal) {
        // Must precede ReadIDTags, which runs later as an open step. Only the local reader is
        // given these options.
        local.id3 = id3;
        if (!local.Initialize(&Report, input.fd, rangeStart, rangeEnd))
            return 0;
    } else if (!stream.Initialize(&Report, &input, rangeStart, rangeEnd)) {
        return 0;
    }
    LogLine(L"Read Audio Information", &Report);
    clWaveReaderBase* reader = Active();
    // The steps capture locals of this call by reference, so they may run only before Open
    // returns.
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
        // The output format is read only after PrepareToDecode has succeeded. A plain format
        // copies 18 bytes and an extensible one 40; clearing first keeps everything from byte 18
        // on at zero in the plain case.
        std::memset(&request->Info.WFXEx, 0, sizeof request->Info.WFXEx);
        std::memcpy(&request->Info.WFXEx, reader->outputFormat.Format(), reader->outputFormat.IsExtensible() ? 40 : 18);
        return true;
    };
    return RunContainerOpenSteps(request, steps, &Report);
}

// The readers close before the input because they were initialized with its descriptor or its
// address. Open and the destructor also call this when nothing is open, and the range and ID3v2
// options are left as they are.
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

// ParseTagNames fills the list and reports whether all tags are meant. That result picks
// RemoveAll; otherwise Remove is used with the set built from the named tags.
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

// A namespace-scope const is internal to its source file by default; the extern declaration in the
// header is what lets other files link to this row.
const STDecoderModule gDecoderModuleWave = MakeDecoderModule<clDecoder_Wave>(L"Wave");
