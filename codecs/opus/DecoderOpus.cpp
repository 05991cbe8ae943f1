#include "codecs/opus/DecoderOpus.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/vorbis/OggUpdate.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".opus", L"Opus"},
};

const wchar_t* const kStreamTypes[] = {L"audio/opus", L"audio/x-opus", nullptr};

const wchar_t* const kOutput[] = {L"16 bit", L"32 bit IEEE Float", nullptr};
const wchar_t* const kRate[] = {L"Original sample rate", L"48000Hz", nullptr};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Output", L"CodecOptions\\OpusDecodeTo", kOutput},
    {L"Sample Rate", L"CodecOptions\\OpusDecode48K", kRate},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"Opus Decoder";
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// Milliseconds of frames at a rate, rounded to the nearest.
uint64_t FramesToMs(uint64_t frames, uint32_t rate)
{
    return rate ? uint64_t(std::floor(double(frames) / rate * 1000.0 + 0.5)) : 0;
}

// Whether the converter can make the rate from the decoder's output format.
// Designing its filters to find out takes far longer than reading a file's
// tags, and every file of a library scan asks again with the same few
// formats: each answer is worked out once per process.
bool ConverterTakes(const WaveFormatDesc& format, uint32_t rate)
{
    static std::mutex lock;
    static std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, bool> answers;
    const auto key = std::make_tuple(uint32_t(format->nChannels), uint32_t(format->wBitsPerSample),
                                     uint32_t(format->wFormatTag), rate);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (const auto it = answers.find(key); it != answers.end())
            return it->second;
    }
    SampleRateConverter probe;
    const bool takes = probe.Setup(format, int32_t(rate));
    std::lock_guard<std::mutex> hold(lock);
    answers.emplace(key, takes);
    return takes;
}

// One rewrite of the comment header, with the line that says why it failed.
bool RewriteComments(const wchar_t* path, const NTag* tags, const wchar_t* names, const STNStdReport* report,
                     const char* context)
{
    if (!path || !*path)
        return false;
    clOpusUpdate update(path);
    if (tags)
        update.tags = *tags;
    update.names = names;
    if (update.Run())
        return true;
    XStr e;
    switch (update.failure) {
    case clOggUpdate::Failure::NoComments:
        e = L"Error the file holds no Opus comment header that can be rewritten, tags not written.";
        break;
    default:
        e = update.FailureText();
        break;
    }
    LogError(e.p, report, context);
    return false;
}

} // namespace

const STDecoderModule gDecoderModuleOpus = MakeDecoderModule<clDecoder_Opus>(L"Opus");

clDecoder_Opus::clDecoder_Opus(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    // libopusfile parses the comment header itself.
    readTagsBeforeLibrary = false;
    takesDecodeRange = false;
    tagKeepMask = kKeepCDToc | kKeepArtwork;
    takesTagEdits = true;
}

clDecoder_Opus::~clDecoder_Opus()
{
    CloseFile();
}

void clDecoder_Opus::ResetForOpen()
{
    CloseFile();
    link = 0;
    resampling = inputFailed = ended = false;
    pendingError = 0;
    position = 0;
    dropLeft = 0;
    totalFrames = 0;
    resampler.Reset();
    decodeBuffer.Clear();
}

void clDecoder_Opus::CloseFile()
{
    if (handle) {
        op_free(handle);
        handle = nullptr;
    }
    input.Close();
}

// ---- libopusfile's callbacks over the module's input ----

int clDecoder_Opus::ReadCallback(void* stream, unsigned char* ptr, int nbytes)
{
    auto* self = static_cast<clDecoder_Opus*>(stream);
    if (self->inputFailed || nbytes < 0)
        return -1;
    if (nbytes == 0)
        return 0;
    bool error = false;
    uint32_t got = 0;
    try {
        got = self->input.Read(ptr, uint32_t(nbytes), XFILE_POS_CURRENT, &error);
    } catch (...) {
        error = true;
    }
    if (error) {
        self->inputFailed = true;
        return -1;
    }
    return int(got);
}

int clDecoder_Opus::SeekCallback(void* stream, opus_int64 offset, int whence)
{
    auto* self = static_cast<clDecoder_Opus*>(stream);
    if (self->inputFailed)
        return -1;
    int origin;
    switch (whence) {
    case SEEK_SET: origin = XFILE_SEEK_SET; break;
    case SEEK_CUR: origin = XFILE_SEEK_CUR; break;
    case SEEK_END: origin = XFILE_SEEK_END; break;
    default: return -1;
    }
    try {
        return self->input.Seek(int64_t(offset), origin) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

opus_int64 clDecoder_Opus::TellCallback(void* stream)
{
    return static_cast<clDecoder_Opus*>(stream)->input.Position();
}

int clDecoder_Opus::CloseCallback(void*)
{
    // The module closes its input itself.
    return 0;
}

// ---- Open ----

bool clDecoder_Opus::InitLibrary(uint32_t)
{
    static const OpusFileCallbacks kCallbacks = {&ReadCallback, &SeekCallback, &TellCallback, &CloseCallback};
    int error = 0;
    handle = op_open_callbacks(this, &kCallbacks, nullptr, 0, &error);
    if (!handle) {
        XStr e = XStrFormat(L"Error opening Opus file (%i)", error);
        LogError(e.p, &Report, "Open");
        return false;
    }
    link = op_current_link(handle);
    const int channels = op_channel_count(handle, link);
    const OpusHead* head = op_head(handle, link);
    if (channels < 1 || channels > 255 || !head) {
        LogError(L"Error the Opus stream has no usable header.", &Report, "Open");
        return false;
    }
    const bool asFloat = CodecOption(kOpusDecodeTo) != 0;
    // A header that does not record the source's rate (0) plays at 48 kHz.
    uint32_t rate = CodecOption(kOpusDecode48K) != 0 || head->input_sample_rate == 0 ? kDecodeRate
                                                                                     : head->input_sample_rate;
    const uint16_t bits = asFloat ? 32 : 16;
    decodeFormat.SetPCM(uint16_t(channels), kDecodeRate, bits);
    if (asFloat)
        decodeFormat.SetFormatTag(kWaveFormatIEEEFloat);
    // The converter cannot make every rate; those it refuses play at 48 kHz.
    if (rate != kDecodeRate && rate <= uint32_t(INT32_MAX)) {
        if (!ConverterTakes(decodeFormat, rate)) {
            XStr note = XStrFormat(L"Cannot resample to %u Hz, decoding at 48000 Hz.", unsigned(rate));
            LogInformation(note.p, &Report, "Open");
            rate = kDecodeRate;
        }
    } else if (rate != kDecodeRate) {
        rate = kDecodeRate;
    }
    outputFormat = decodeFormat;
    outputFormat.SetSampleRate(rate, true);
    const opus_int64 total = op_pcm_total(handle, link);
    totalFrames = total > 0 ? total : 0;
    return true;
}

void clDecoder_Opus::ReadIDTags(XStr& versionText)
{
    LogLine(L"->->", &Report, "ReadIDTags");
    tags.Clear();
    versionText.Empty();
    if (const OpusTags* t = handle ? op_tags(handle, link) : nullptr) {
        // OpusTags has vorbis_comment's layout; a view of its arrays.
        vorbis_comment view{};
        view.user_comments = t->user_comments;
        view.comment_lengths = t->comment_lengths;
        view.comments = t->comments;
        view.vendor = t->vendor;
        VorbisCommentsToTags(tags, &view);
    }
    if (tags.Count() > 0)
        versionText = L"Vorbis Comment";
    LogTagDebugLines(tags);
    LogLine(L"<-<-", &Report, "ReadIDTags");
}

void clDecoder_Opus::FillAudioProps(const XStr& versionText)
{
    properties.Clear();
    AddProperty(kPropSampleCount, SampleCountText(uint64_t(totalFrames)));
    if (const OpusTags* t = handle ? op_tags(handle, link) : nullptr) {
        if (t->vendor)
            AddProperty(kPropEncoder, XStr::FromUTF8Bytes(t->vendor, strlen(t->vendor)));
    }
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    AddProperty(kPropGapless, XStr(GaplessText(true)));
    const wchar_t* mapping = CodecChannelMappingText(outputFormat->nChannels);
    if (*mapping)
        AddProperty(kPropChannelMapping, XStr(mapping));
}

void clDecoder_Opus::FillAudioInfo(STSnAudioInfo& info)
{
    const opus_int32 bitrate = handle ? op_bitrate(handle, link) : 0;
    bool unknown = false;
    const int64_t size = input.Size(&unknown);
    FillAudioInfoFrom(info, bitrate > 0 ? bitrate : 0, int64_t(FramesToMs(uint64_t(totalFrames), kDecodeRate)),
                      unknown ? 0 : size);
}

bool clDecoder_Opus::CreateDecodeBuffers()
{
    LogLine(L"Creating Decode Buffer: ", &Report, nullptr, false);
    const uint32_t bytes = kDecodeFrames * uint32_t(decodeFormat->nBlockAlign);
    if (!decodeBuffer.SetData(nullptr, bytes, decodeFormat, false, false)) {
        decodeBuffer.Clear();
        LogLine(L"", &Report);
        LogError(L"Error allocating memory.", &Report, "Open");
        return false;
    }
    decodeBuffer.used = 0;
    resampling = outputFormat->nSamplesPerSec != kDecodeRate;
    if (resampling && !resampler.Setup(decodeFormat, int32_t(outputFormat->nSamplesPerSec))) {
        LogLine(L"", &Report);
        LogError(L"Error setting up the sample-rate converter.", &Report, "Open");
        return false;
    }
    LogLine(L"Created", &Report);
    return true;
}

// ---- decoding ----

int clDecoder_Opus::FillDecodeBuffer(bool& eof)
{
    eof = false;
    decodeBuffer.used = 0;
    const uint32_t channels = decodeFormat->nChannels;
    const bool asFloat = decodeFormat->wFormatTag == kWaveFormatIEEEFloat;
    const uint32_t sampleBytes = asFloat ? 4 : 2;
    const uint32_t frameBytes = channels * sampleBytes;
    // Whole packets only: libopusfile keeps what does not fit for the next
    // call, but a buffer with room for a packet of the longest kind spares
    // it the copy.
    while (decodeBuffer.capacity - decodeBuffer.used >= kPacketFrames * frameBytes) {
        const int room = int((decodeBuffer.capacity - decodeBuffer.used) / sampleBytes);
        int readLink = -1;
        uint8_t* at = decodeBuffer.data + decodeBuffer.used;
        const int frames = asFloat ? op_read_float(handle, reinterpret_cast<float*>(at), room, &readLink)
                                   : op_read(handle, reinterpret_cast<opus_int16*>(at), room, &readLink);
        if (frames < 0) {
            if (decodeBuffer.used == 0)
                return frames;
            // The audio before the error goes out first.
            pendingError = frames;
            break;
        }
        // The next link of a chained file may differ in everything: the
        // stream ends where this link ends.
        if (frames == 0 || readLink != link) {
            eof = true;
            break;
        }
        decodeBuffer.used += uint32_t(frames) * frameBytes;
    }
    if (channels == 6)
        CodecReorderVorbis51(decodeBuffer.data, decodeBuffer.used / frameBytes, sampleBytes);
    return 0;
}

uint32_t clDecoder_Opus::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !handle || !decodeBuffer.data)
        return 0;
    const uint32_t outRate = outputFormat->nSamplesPerSec;
    block->PositionMsec = FramesToMs(position, outRate);
    block->Data = nullptr;
    block->Size = 0;
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, outputFormat.Format(), std::min<size_t>(outputFormat.FormatSize(), sizeof block->WFXEx));
    const opus_int32 instant = op_bitrate_instant(handle);
    if (instant > 0)
        block->bps = uint32_t(instant);
    if (ended) {
        block->EndOfStream = 1;
        return 1;
    }
    if (pendingError) {
        XStr e = XStrFormat(L"Error decoding the Opus stream (%i).", pendingError);
        LogError(e.p, &Report, "DecodeBlock");
        pendingError = 0;
        return 0;
    }
    for (;;) {
        bool eof = false;
        const int error = FillDecodeBuffer(eof);
        if (error < 0) {
            XStr e = XStrFormat(L"Error decoding the Opus stream (%i).", error);
            LogError(e.p, &Report, "DecodeBlock");
            return 0;
        }
        const PCMBuffer* out = &decodeBuffer;
        if (resampling) {
            if (!resampler.Process(decodeBuffer, false, eof)) {
                LogError(L"Error resampling the decoded audio.", &Report, "DecodeBlock");
                return 0;
            }
            out = &resampler.output;
        }
        // The frames a seek decoded before its target are not the caller's.
        const uint32_t frameBytes = outputFormat->nBlockAlign;
        const uint64_t drop = std::min<uint64_t>(dropLeft, out->used / frameBytes);
        dropLeft -= drop;
        const uint32_t skipped = uint32_t(drop * frameBytes);
        block->Data = out->used > skipped ? out->data + skipped : nullptr;
        block->Size = out->used - skipped;
        block->BlockMsec = FramesToMs(block->Size / frameBytes, outRate);
        if (eof) {
            ended = true;
            block->EndOfStream = 1;
        }
        // The converter holds its first output back until its filters fill.
        if (eof || block->Size != 0 || pendingError)
            break;
    }
    position += block->Size / outputFormat->nBlockAlign;
    return 1;
}

uint32_t clDecoder_Opus::SetPosition(uint64_t frame)
{
    LogLine(L"->->", &Report, "SetPosition");
    if (!handle)
        return 0;
    const uint32_t outRate = outputFormat->nSamplesPerSec;
    // The converter's history belongs to the old place.
    if (resampling && !resampler.Setup(decodeFormat, int32_t(outRate))) {
        LogError(L"Error setting up the sample-rate converter.", &Report, "SetPosition");
        return 0;
    }
    // Resampled, the stream is decoded from a place where a whole number of
    // frames at both rates have passed, so that the converter's output
    // falls on the frames of a decode from the start; it starts early
    // enough for its filters to fill, and its frames before the target are
    // dropped. The stream then delivers exactly the frames it has left.
    const uint64_t g = std::gcd<uint64_t>(kDecodeRate, outRate);
    const uint64_t inStep = kDecodeRate / g, outStep = outRate / g;
    const uint64_t totalOut = totalFrames > 0 ? uint64_t(totalFrames) / inStep * outStep +
                                                    uint64_t(totalFrames) % inStep * outStep / inStep
                                              : 0;
    uint64_t start = frame;
    if (resampling) {
        const uint64_t preroll = uint64_t(std::max<int32_t>(0, resampler.core.delay)) * 2 + outStep;
        start = frame > preroll ? frame - preroll : 0;
        start -= start % outStep;
    }
    dropLeft = frame - start;
    const uint64_t units = start / outStep;
    const uint64_t target = units <= uint64_t(INT64_MAX) / inStep ? units * inStep : ~uint64_t(0);
    pendingError = 0;
    // At or past the end there is nothing left to decode: no library seek,
    // the next block ends the stream.
    if (totalFrames > 0 && frame >= totalOut) {
        position = totalOut;
        dropLeft = 0;
        ended = true;
        LogLine(L"<-<-", &Report, "SetPosition");
        return 1;
    }
    if (target > uint64_t(INT64_MAX) || op_pcm_seek(handle, ogg_int64_t(target)) != 0) {
        LogError(L"Error seeking in Opus file", &Report, "SetPosition");
        return 0;
    }
    position = frame;
    ended = false;
    LogLine(L"<-<-", &Report, "SetPosition");
    return 1;
}

uint32_t clDecoder_Opus::Close(void*)
{
    LogLine(L"->->", &Report, "Close");
    CloseFile();
    resampler.Reset();
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}

// ---- tags ----

bool clDecoder_Opus::WriteTagSet(const wchar_t* path, NTag& changes)
{
    return RewriteComments(path, &changes, nullptr, &Report, "WriteIDTags");
}

bool clDecoder_Opus::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    // Removed fields, and those the set empties, go before the new ones are
    // written, in the one rewrite of the comment header.
    std::wstring names;
    if (!edit.removeAll) {
        names = TagEditRemovalNames(edit);
        names.pop_back();
        for (int64_t i = 0; i < edit.set.Count(); ++i) {
            const STInternalTag* e = edit.set.GetAt(i);
            if (e->Value.IsEmpty() && e->Data.size == 0 && !e->Name.IsEmpty() && e->Name.p[0] != L'_') {
                names += e->Name.p;
                names += L'\0';
            }
        }
        if (names.empty())
            return RewriteComments(path, &edit.set, nullptr, &Report, "WriteIDTags");
        names += L'\0';
    }
    // An empty list removes every comment.
    return RewriteComments(path, &edit.set, edit.removeAll ? L"" : names.c_str(), &Report, "WriteIDTags");
}

uint32_t clDecoder_Opus::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    // No names: an empty list, which removes every comment.
    const bool ok = RewriteComments(path, nullptr, names ? names : L"", &Report, "DeleteATag");
    if (ok)
        LogLine(L"<-<-", &Report, "DeleteATag");
    return ok ? 1 : 0;
}
