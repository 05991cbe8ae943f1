/*
 * Answers a host's decoder calls for AIFF and passes the work to one of two readers, chosen by
 * whether the opened input is a URL. Open goes first: it opens the input, attaches the matching
 * reader and hands the tag, property, info and prepare steps to a shared runner as closures.
 * DecodeBlock and SetPosition then make the same choice again from the input. Set stores the
 * decode range and tag options that later calls use, while tag writing and deletion work on a path
 * of their own and not on the open input.
 */
#include "decode/aiff/AIFFModule.h"

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"

namespace {

const STDecoderFileType kFileTypes[] = {{L".aif", L"AIFF"}, {L".aiff", L"AIFF"}, {L".aifc", L"AIFC"}};
const STDecoderFileType kStreamTypes[] = {
    {L"audio/aiff", nullptr},  {L"application/aiff", nullptr}, {L"audio/x-aiff", nullptr},
    {L"application/x-aiff", nullptr}, {L"audio/aif", nullptr}, {L"application/aif", nullptr},
    {L"audio/x-aif", nullptr}, {L"application/x-aif", nullptr},
};

} // namespace

// ---------------------------------------------------------------------------
// Module

clDecoder_AIFF::clDecoder_AIFF(const STNStdReport* report) : clDecoderInstance(report)
{
    // The reader keeps a pointer, not a copy, so options stored by later Set calls reach its tag
    // reading.
    reader.overrides = &overrides;
}

clDecoder_AIFF::~clDecoder_AIFF()
{
    // The reader is attached to the descriptor that the input owns, so it lets go before the input
    // closes it.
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
    if (XStrEqualExact(key, kIDTagsEditKey))
        return 1;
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
        return AIFFWriteIDTags(query->Text1, query->Data, query->Number, &Report, &overrides) ? 1 : 0;
    // The tag edit key carries the file path in Text1, so a query without one is refused before
    // the edit is built.
    if (XStrEqualExact(key, kIDTagsEditKey)) {
        STTagEdit edit;
        if (!query->Text1 || !TagEditFromQuery(query, edit))
            return 0;
        return AIFFTagEditWriter(query->Text1, edit, &Report, &overrides) ? 1 : 0;
    }
    return 0;
}

uint32_t clDecoder_AIFF::Open(STDecoderOpen* request)
{
    ReportTraceScope trace(&Report, "Open");
    if (!OpenRequestServed(request, &Report))
        return 0;
    reader.Close();
    input.Close();
    // An empty string means success here, any other text is the error to report. An empty path
    // counts as a failure without an attempt to open it.
    const auto open = [this](const wchar_t* path) {
        return *path && input.Open(XStr(path), 0) ? XStr() : FileOpenErrorText(path);
    };
    if (!OpenRequestFile(request->Path, open, &Report))
        return 0;
    const bool stream = input.isURL;
    // The range is copied into the reader at this point, so a range set afterwards takes effect
    // with the next Open.
    if (stream)
        streamReader.Initialize(&input, &Report, rangeStart, rangeEnd);
    else if (!reader.Initialize(input.fd, &Report, rangeStart, rangeEnd))
        return 0;
    LogLine(L"Read Audio Information", &Report);
    // The closures capture the request and the local stream flag by reference, so they are valid
    // only until Open returns.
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
    return AIFFDeleteTags(path, list, all, &Report, &overrides) ? 1 : 0;
}

const STDecoderModule gDecoderModuleAIFF = MakeDecoderModule<clDecoder_AIFF>(L"AIFF");
