#include "codecs/mp3/DecoderMP3.h"

#include <algorithm>
#include <iterator>

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".mp3", L"MPEG-1 Layer 3"}, {L".mp2", L"MPEG-1 Layer 2"}, {L".m2a", L"MPEG-1 Layer 2"},
    {L".mpga", L"MPEG Audio"},    {L".mpa", L"MPEG Audio"},     {L".mpx", L"MPEG X"},
    {L".mpg", L"MPEG"},           {L".mp1", L"MPEG-1 Layer 1"}, {L".mpeg", L"MPEG"},
};

const wchar_t* const kStreamTypes[] = {
    L"audio/mp1",  L"application/mp1",  L"audio/mp2",   L"application/mp2",   L"audio/mp3",
    L"application/mp3", L"audio/x-mp3", L"application/x-mp3", L"audio/mpeg", L"application/mpeg",
    L"audio/mpeg3", L"application/mpeg3", L"audio/mpg",  L"application/mpg", nullptr,
};

const wchar_t* const kTagCreation[] = {L"Ape2 & ID3v1", L"Ape2", L"ID3v1", L"ID3v2", L"ID3v2 & ID3v1", nullptr};
const wchar_t* const kID3v1Version[] = {L"v1.1", L"v1.0", nullptr};
const wchar_t* const kID3v2Version[] = {L"v2.3", L"v2.2", L"v2.21", L"v2.4", nullptr};
const wchar_t* const kID3v2Encoding[] = {L"ANSI", L"Unicode-16", L"Unicode-UTF8", nullptr};
const wchar_t* const kNoYes[] = {L"No", L"Yes", nullptr};
const wchar_t* const kDecodeErrors[] = {L"Report as Information, continue to decode", L"Report as Error", nullptr};

const STDecoderOptionRow kTagOptions[] = {
    {L"Tag Creation", L"Tagging\\Mp3TagDefault", kTagCreation},
    {L"ID3v1 Version", L"Tagging\\Mp3ID3v1WriteV10", kID3v1Version},
    {L"ID3v2 Version", L"Tagging\\Mp3ID3v2Version", kID3v2Version},
    {L"ID3v2 Text Encoding", L"Tagging\\Mp3ID3v2UnicodeEncode", kID3v2Encoding},
    {L"ID3v2 Allow MM DD with Year", L"Tagging\\Mp3ID3v2AllowFullDate", kNoYes},
    {L"ID3v2 Use Year/Date Frames", L"Tagging\\Mp3ID3v2WriteStrictYearDate", kNoYes},
    {L"ID3v2 Map TPE2 to Orchestra", L"Tagging\\Mp3ID3v2TPE2Orchestra", kNoYes},
    {L"ID3v2 Map TIT1 to Style", L"Tagging\\Mp3ID3v2TIT1Style", kNoYes},
};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Output", L"CodecOptions\\Mp3DecodeTo", kCodecOutputValues},
    {L"Decode Errors", L"CodecOptions\\Mp3DecodeErrors", kDecodeErrors},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"mp3 Decoder";
    a.propertyElements = L"Audio Quality\rChannel Coupling\rEncoder\rEncoder Settings\rMPEG Technical\r"
                         L"MPEG Version\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.tagOptions = kTagOptions;
    a.tagOptionCount = int(std::size(kTagOptions));
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// What the module cannot do yet (it serves external packets only).
constexpr const wchar_t* kFilesUnavailable = L"Error decoding mp3 files is not available.";
constexpr const wchar_t* kTagsUnavailable = L"Error mp3 tags are not available.";

} // namespace

const STDecoderModule gDecoderModuleMP3 = MakeDecoderModule<clDecoder_MP3>(L"MP3-mpeg123");

clDecoder_MP3::clDecoder_MP3(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    honoursDecodeAs = true;
}

uint32_t clDecoder_MP3::WriteIDTags(const wchar_t*, const void*, uint32_t)
{
    LogError(kTagsUnavailable, &Report, "WriteIDTags");
    return 0;
}

uint32_t clDecoder_MP3::Open(STDecoderOpen* request)
{
    packetMode = false;
    if (!request)
        return 0;
    ReportTraceScope trace(&Report, "Open");
    const CodecOutputFormat output = ReadOutputFormat(L"Mp3DecodeTo");
    decodeBuffer.Clear();
    if (!(request->Flags & kOpenExternalPackets)) {
        LogError(kFilesUnavailable, &Report, "Open");
        return 0;
    }
    // Packet mode: no file, tags, properties, information or decode buffer;
    // the decode-block records bring the packets.
    packetMode = true;
    const uint32_t fatal = CodecOption(L"Mp3DecodeErrors");
    if (!decoder.Init(nullptr, &Report, output.code, fatal, output.optionText.p, true, 0, kRangeToEnd))
        return 0;
    outputFormat = decoder;
    return 1;
}

uint32_t clDecoder_MP3::Close(void*)
{
    ReportTraceScope trace(&Report, "Close");
    input.Close();
    return 1;
}

uint32_t clDecoder_MP3::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !packetMode || !decoder.handle)
        return 0;
    block->PositionMsec = uint64_t(std::max<int64_t>(0, decoder.BytesToMs(int64_t(decoder.OutputPosition()))));
    uint32_t bitRate = 0;
    uint32_t bytes = 0;
    // The end mark lets the decoder finish what it holds, which a packet of
    // its own may carry.
    const bool last = block->EndOfStream != 0;
    if ((block->Data && block->Size) || last) {
        if (!decoder.DecodePacket(block->Data, block->Data ? block->Size : 0, decodeBuffer, bitRate, last))
            return 0;
        bytes = decodeBuffer.used;
    }
    // The format is known from the first decoded frame on.
    outputFormat = decoder;
    DeliverBlock(block, bytes);
    block->bps = bitRate ? bitRate : decoder.averageBitRate;
    block->EndOfStream = decoder.endOfStream ? 1 : 0;
    return 1;
}

uint32_t clDecoder_MP3::SetPosition(uint64_t)
{
    return 0;
}

uint32_t clDecoder_MP3::DeleteATag(const wchar_t*, const wchar_t*)
{
    if (packetMode)
        return 0;
    ReportTraceScope trace(&Report, "DeleteATag");
    LogError(kTagsUnavailable, &Report, "DeleteATag");
    return 0;
}
