/*
 * Decodes Monkey's Audio through libavformat's demuxer and libavcodec's decoder and hands out
 * interleaved PCM. Once the input is open, InitLibrary builds the chain; DecodeBlock then pulls
 * from a queue that FillQueue refills packet by packet. The queue is the converted bytes in held,
 * of which heldAt up to ready may go out, followed by pendingSilence, a count of blocks standing
 * in for damage. Two positions run along the file: queueEnd, where the decoder's output has got
 * to, and currentBlock, the next block to hand out. SeekTo moves both and resets the decoder, so
 * they must not be changed apart.
 */
#include "codecs/ape/DecoderAPE.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "codecs/frame/APETagFile.h"
#include "codecs/frame/LibAV.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".ape", L"Monkeys Audio"},
};

// No count goes with this list in the answers, so the nullptr at the end has to stay.
const wchar_t* const kStreamTypes[] = {
    L"audio/ape",           L"application/ape",           L"audio/x-ape",           L"application/x-ape",
    L"audio/monkeysaudio",  L"application/monkeysaudio",  L"audio/x-monkeysaudio",  L"application/x-monkeysaudio",
    L"audio/monkeys-audio", L"application/monkeys-audio", L"audio/x-monkeys-audio", L"application/x-monkeys-audio",
    nullptr,
};

const wchar_t* const kCorrupt[] = {L"Stop Decoding on Error", L"Continue Decoding (show error as information)",
                                   nullptr};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Corrupt APE File", L"CodecOptions\\ApeIgnoreErrors", kCorrupt},
};

// The result is built once and shared by pointer between instances, so the arrays it points at
// must live as long as the program.
STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"Monkeys Audio Decoder";
    a.propertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// The libraries log through one process-wide function; what they say while
// an instance works on this thread is kept by that instance (the text of a
// checksum failure tells it from other damage), everything else is quiet.
thread_local clDecoder_APE* tWorking = nullptr;

// Puts back the earlier instance rather than null, so scopes of two instances can nest on one
// thread. A copy would restore the pointer a second time, hence no copying.
class WorkingScope
{
public:
    explicit WorkingScope(clDecoder_APE* self) : previous(tWorking) { tWorking = self; }
    ~WorkingScope() { tWorking = previous; }
    WorkingScope(const WorkingScope&) = delete;
    WorkingScope& operator=(const WorkingScope&) = delete;

private:
    clDecoder_APE* previous;
};

} // namespace

void APELogSink(clDecoder_APE* self, const char* text)
{
    self->NoteLibraryMessage(text);
}

namespace {

// Levels of libav grow as messages matter less, so the test drops warnings and chatter. A message
// that comes while no instance works on this thread has no owner and is dropped too.
void LibraryLog(void*, int level, const char* fmt, va_list args)
{
    if (level > AV_LOG_ERROR || !tWorking)
        return;
    // A longer message is cut to 255 characters and its terminator.
    char line[256];
    std::vsnprintf(line, sizeof line, fmt, args);
    // The caller is C code, which an exception from storing the text must not pass through.
    try {
        APELogSink(tWorking, line);
    } catch (...) {
    }
}

// Goes through the loaded function table, so LoadLibAV must have succeeded first. The callback
// belongs to the whole process, so setting it once serves later instances too.
void InstallLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] { gLibAV.av_log_set_callback(&LibraryLog); });
}

// Two bytes, low one first, whatever the machine's own order: 0x96 0x0F gives 3990.
uint32_t LE16(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8;
}

} // namespace

const STDecoderModule gDecoderModuleAPE = MakeDecoderModule<clDecoder_APE>(L"Monkey's Audio");

clDecoder_APE::clDecoder_APE(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    tagKeepMask = kKeepArtwork;
    takesTagEdits = true;
}

// Calls CloseFile, not Close, so that destruction frees everything without logging the error
// summary.
clDecoder_APE::~clDecoder_APE()
{
    CloseFile();
}

// Each message replaces the one before, so the last one logged is what CodeOf searches and a
// failed open reports. Line ends are taken off so that the text fits into a log line.
void clDecoder_APE::NoteLibraryMessage(const char* text)
{
    libraryMessage = text ? text : "";
    while (!libraryMessage.empty() && (libraryMessage.back() == '\n' || libraryMessage.back() == '\r'))
        libraryMessage.pop_back();
}

// A code that is not in the table, such as the -1 of CodeOf, gives "Error: Undefined".
XStr clDecoder_APE::ErrorText(int64_t code)
{
    static const struct {
        int64_t code;
        const wchar_t* text;
    } kTexts[] = {
        {1000, L"I/O read error"},
        {1001, L"I/O write error"},
        {1002, L"Invalid Input File"},
        {1003, L"Invalid Output File"},
        {1004, L"Input file file too large"},
        {1005, L"Input file unsupported bit depth"},
        {1006, L"Input file unsupported sample rate"},
        {1007, L"Input file unsupported channel count"},
        {1008, L"Input file too small"},
        {1009, L"Invalid checksum"},
        {1010, L"Decompressing frame"},
        {1011, L"Initializing unmac"},
        {1012, L"Invalid function parameter"},
        {1013, L"Unsupported file type"},
        {1014, L"Unsupported older compression version"},
        {1015, L"Unable to open file, is in use in another program"},
        {2000, L"Insufficient memory"},
        {3000, L"Loading MAC.dll"},
        {3001, L"Loading MACinfo.dll"},
        {3002, L"Loading UnMAC.dll"},
        {4000, L"User stopped processing"},
        {4001, L"Skipped"},
        {5000, L"Bad parameter"},
        {6000, L"APE compress too much data"},
    };
    XStr text(L"Error: ");
    const wchar_t* found = L"Undefined";
    for (const auto& t : kTexts)
        if (t.code == code)
            found = t.text;
    text.Append(found);
    return text;
}

XStr clDecoder_APE::VersionText(uint32_t version)
{
    char buffer[32];
    // The third decimal is rounded away: 3986 gives (986 + 5) / 10 = 99, so 3.99.
    std::snprintf(buffer, sizeof buffer, "%u.%02u", version / 1000, (version % 1000 + 5) / 10 % 100);
    std::string s(buffer);
    // 3990 gives 3.99, 3900 3.9, 4000 4.
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    // The point stops the loop above, so zeros of the whole number survive: 10000 becomes 10.00,
    // then "10.", then 10.
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return XStr(s.c_str(), false);
}

// Turns a libav error into one of the module's codes. The same error means different things by
// phase: an early end is a file too small while opening but a read error while decoding.
int64_t clDecoder_APE::CodeOf(int averror, bool opening) const
{
    if (averror == AVERROR(ENOMEM))
        return kErrorMemory;
    // Tested ahead of the end and damage cases, because a failed read can reach the caller as
    // either of them and would then be blamed on the file.
    if (io.readFailed || averror == AVERROR(EIO))
        return kErrorRead;
    if (averror == AVERROR_EOF)
        return opening ? kErrorTooSmall : kErrorRead;
    if (averror == AVERROR_PATCHWELCOME || averror == AVERROR(ENOSYS))
        return kErrorUnsupportedVersion;
    if (averror == AVERROR_INVALIDDATA || averror == AVERROR(EINVAL)) {
        if (opening)
            return kErrorInvalidInput;
        // The decoder returns the same error for a checksum mismatch as for other damage, so its
        // logged text has to decide.
        return libraryMessage.find("CRC") != std::string::npos ? kErrorChecksum : kErrorDecompressing;
    }
    return -1;
}

// A cut frame shows up as damage or a bad checksum, but the cause is the missing bytes. Memory and
// read errors keep their own code.
int64_t clDecoder_APE::DecodeErrorCode(int averror) const
{
    const int64_t code = CodeOf(averror, false);
    return packetCut && (code == kErrorDecompressing || code == kErrorChecksum) ? kErrorTooSmall : code;
}

// Tells whether a packet holds fewer bytes than the seek table gives its frame. Without a matching
// table entry the answer is false, so the frame is treated as whole.
bool clDecoder_APE::FrameCut(const AVPacket* p) const
{
    // The demuxer puts the frame's block count and a skip count before the
    // frame's bytes; the seek table says where each frame starts.
    if (p->size < 8 || p->pts == AV_NOPTS_VALUE)
        return p->size < 8;
    AVStream* st = format->streams[streamIndex];
    // The backward search gives the nearest entry at or before the timestamp, which may be another
    // frame's; hence the comparison of timestamps below.
    const int at = gLibAV.av_index_search_timestamp(st, p->pts, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* entry = at >= 0 ? gLibAV.avformat_index_get_entry(st, at) : nullptr;
    if (!entry || entry->timestamp != p->pts)
        return false;
    const AVIndexEntry* next = gLibAV.avformat_index_get_entry(st, at + 1);
    const int64_t payload = p->size - 8;
    // With this frame at 1000 and the next at 5000, 4000 bytes are due; a packet of 3008 bytes
    // carries 3000 and counts as cut.
    if (next && next->pos > entry->pos)
        return payload < next->pos - entry->pos;
    // The last frame has no successor to measure against, so it counts as cut only when nothing
    // follows the 8 bytes.
    return payload <= 0;
}

// CloseFile comes first: it frees the AVFrame and clears the pointer, so DropHeld then has only
// the byte queue to empty. With resync set, the first packet's timestamp gives the starting
// position.
void clDecoder_APE::ResetForOpen()
{
    CloseFile();
    ignoreErrors = CodecOption(kApeIgnoreErrors) != 0;
    errorCount = 0;
    errorTexts.Clear();
    currentBlock = totalBlocks = 0;
    fileVersion = compressionLevel = 0;
    streamIndex = -1;
    DropHeld();
    pendingSilence = 0;
    queueEnd = 0;
    resync = true;
    demuxerDone = decoderDrained = false;
    packetBlocks = packetDecoded = 0;
    packetCut = stopped = false;
    libraryMessage.clear();
    decodeBuffer.used = 0;
}

bool clDecoder_APE::OpenInput(const wchar_t* path)
{
    if (!clCodecModule::OpenInput(path))
        return false;
    // The demuxer reads the frames through the seek table, from anywhere in
    // the file: an address whose server sends the file only from its start
    // cannot be decoded.
    if (input.isURL && !input.seekable) {
        LogError(L"Error this address cannot be read from any position, which Monkey's Audio files need.",
                 &Report, "Open");
        return false;
    }
    return true;
}

void clDecoder_APE::ReadIDTags(XStr& versionText)
{
    TagAPEv2 ape(input.fd);
    TagID3v1 id3(input.fd);
    BaseTag* const readers[] = {&ape, &id3};
    ReadTagsWith(readers, std::size(readers), versionText);
}

// An open that asks for neither decoding, info nor properties succeeds without a codec, which is
// why SetPosition and DecodeBlock test for one. The steps depend on each other: header check,
// libraries, byte source, demuxer, then decoder.
bool clDecoder_APE::InitLibrary(uint32_t flags)
{
    if (!(flags & (kOpenDecode | kOpenInfo | kOpenProperties)))
        return true;
    WorkingScope scope(this);
    LogLine(L"Creating Monkey Object", &Report);
    // Frees nothing itself: whatever was created by then stays in the members until CloseFile
    // releases it.
    auto fail = [&](int64_t code) {
        LogError(ErrorText(code).p, &Report, "Open");
        if (!libraryMessage.empty()) {
            XStr said(L"The decoder said: ");
            said.Append(XStr(libraryMessage.c_str(), false).p);
            LogInformation(said.p, &Report, "Open");
        }
        return false;
    };
    // Checked before the libraries load, so a refused file neither loads them nor reaches the
    // demuxer.
    STAPEHeader header;
    XStr why;
    if (!CheckAPEHeader(input, header, why)) {
        XStr line(L"Error: ");
        line.Append(why.p);
        LogError(line.p, &Report, "Open");
        return false;
    }
    // The libraries are loaded by the first file that needs them.
    if (!LoadLibAV(&why)) {
        XStr line(L"Error: ");
        line.Append(why.p);
        LogError(line.p, &Report, "Open");
        return false;
    }
    InstallLibraryLog();
    if (!io.Attach(&input))
        return fail(kErrorMemory);
    format = gLibAV.avformat_alloc_context();
    if (!format)
        return fail(kErrorMemory);
    format->pb = io.Context();
    // Marks the byte source as the caller's, so closing the demuxer leaves it alone and io.Release
    // can free it afterwards.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the Monkey's Audio demuxer reads the file, whatever its bytes
    // look like to the others.
    const AVInputFormat* demuxer = gLibAV.av_find_input_format("ape");
    const int opened = gLibAV.avformat_open_input(&format, "", demuxer, nullptr);
    if (opened < 0) {
        format = nullptr;  // freed by the failed open
        return fail(CodeOf(opened, true));
    }
    // The first Monkey's Audio stream is taken. Others, such as a cover picture the demuxer
    // presents as a stream, are discarded so that their packets are not read for nothing.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* st = format->streams[i];
        if (streamIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id == AV_CODEC_ID_APE)
            streamIndex = int(i);
        else
            st->discard = AVDISCARD_ALL;
    }
    if (streamIndex < 0)
        return fail(kErrorUnsupportedType);
    const AVStream* st = format->streams[streamIndex];
    const AVCodecParameters* par = st->codecpar;
    // The version comes first, then the compression level. Without this data both stay 0, and
    // KeepsBack then answers false.
    if (par->extradata_size >= 6 && par->extradata) {
        fileVersion = LE16(par->extradata);
        compressionLevel = LE16(par->extradata + 2);
    }
    const int channels = par->ch_layout.nb_channels;
    const int bits = par->bits_per_coded_sample;
    if (bits != 8 && bits != 16 && bits != 24)
        return fail(1005);
    if (par->sample_rate <= 0)
        return fail(1006);
    if (channels < 1 || channels > 2)
        return fail(1007);
    if (st->duration <= 0)
        return fail(kErrorTooSmall);
    // The demuxer's time unit is one block, so duration, packet timestamps and seek targets are
    // used as block numbers without conversion.
    totalBlocks = uint64_t(st->duration);

    const AVCodec* decoder = gLibAV.avcodec_find_decoder(AV_CODEC_ID_APE);
    codec = decoder ? gLibAV.avcodec_alloc_context3(decoder) : nullptr;
    if (!codec)
        return fail(kErrorMemory);
    int r = gLibAV.avcodec_parameters_to_context(codec, par);
    if (r < 0)
        return fail(CodeOf(r, true));
    // Keeps decoding on the calling thread, where tWorking is set. A message from a worker thread
    // would find it null and be lost, and with it the word that marks a checksum error.
    codec->thread_count = 1;
    // Each frame's checksum is checked: damage is found, not played. The
    // decoder only logs a mismatch unless it is told to fail on it.
    codec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
    r = gLibAV.avcodec_open2(codec, decoder, nullptr);
    if (r < 0)
        return fail(CodeOf(r, true));
    packet = gLibAV.av_packet_alloc();
    frame = gLibAV.av_frame_alloc();
    if (!packet || !frame)
        return fail(kErrorMemory);
    outputFormat.SetPCM(uint16_t(channels), uint32_t(par->sample_rate), uint16_t(bits));
    LogLine(L"Created", &Report);
    return true;
}

void clDecoder_APE::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    AddProperty(kPropAudioQuality, XStr(kQualityPerfect));
    XStr encoder(L"Monkey's Audio v");
    encoder.Append(VersionText(fileVersion).p);
    AddProperty(kPropEncoder, encoder);
    const wchar_t* level = compressionLevel == 1000   ? L"Fast"
                           : compressionLevel == 2000 ? L"Normal"
                           : compressionLevel == 3000 ? L"High"
                           : compressionLevel == 4000 ? L"Extra High"
                           : compressionLevel == 5000 ? L"Insane"
                                                      : nullptr;
    // A level other than the five named ones gets no settings row rather than a guess.
    if (level) {
        XStr settings(level);
        settings.Append(L" Compression");
        AddProperty(kPropEncoderSettings, settings);
    }
    AddProperty(kPropSampleCount, SampleCountText(totalBlocks));
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    // The "Contains" text is about which tags exist, so the names are gathered with empty values
    // and the CRC tag is left out.
    NTag markers;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const wchar_t* name = tags.GetAt(i)->Name.p;
        if (!XStrEqualNoCase(name, kTagCRC))
            markers.Add(name, L"");
    }
    const XStr contains = ContainsText(markers, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    AddProperty(kPropGapless, XStr(GaplessText(true)));
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

// The end is exclusive and never past the file: with 1000 blocks, a rangeLast of 600 gives 600,
// while 5000 or kRangeToEnd gives 1000.
uint64_t clDecoder_APE::RangeEnd() const
{
    return rangeLast != kRangeToEnd && rangeLast < totalBlocks ? rangeLast : totalBlocks;
}

// The length is that of the decode range, not of the file. The rate is that of the decoded PCM:
// 16-bit stereo at 44100 Hz gives 176400 * 8 = 1411200.
void clDecoder_APE::FillAudioInfo(STSnAudioInfo& info)
{
    const uint64_t end = RangeEnd();
    const uint64_t frames = end > rangeFirst ? end - rangeFirst : 0;
    const int64_t ms = outputFormat.BytesToMs(int64_t(frames * outputFormat->nBlockAlign));
    FillAudioInfoFrom(info, int64_t(outputFormat->nAvgBytesPerSec) * 8, ms, input.Size());
}

// A range from block 0 needs no seek, as a freshly opened demuxer stands there already. A start
// beyond the file is clamped to its end, where SeekTo sets the end state without seeking.
bool clDecoder_APE::StartDecoding()
{
    if (rangeFirst == 0)
        return true;
    if (!SeekTo(std::min(rangeFirst, totalBlocks))) {
        LogError(L"Error cannot seek to the start of the decode range", &Report, "Open");
        return false;
    }
    return true;
}

// Counts just what may go out now. Bytes kept back past ready are left out, so FillQueue goes on
// decoding until they are released. The minimum of 1 avoids dividing by zero before the format is
// set.
uint64_t clDecoder_APE::QueuedFrames() const
{
    return (ready - heldAt) / std::max<uint32_t>(1, outputFormat->nBlockAlign) + pendingSilence;
}

// Empties ready and kept bytes alike; the silence behind them is counted separately and is for the
// caller to reset.
void clDecoder_APE::DropHeld()
{
    if (frame)
        gLibAV.av_frame_unref(frame);
    held.clear();
    heldAt = ready = 0;
}

// Whether decoded blocks wait until their frame has passed. A cut frame is exempt: it cannot
// finish, and waiting would lose the part that did decode.
bool clDecoder_APE::KeepsBack() const
{
    return fileVersion >= 3900 && !packetCut;
}

// The result says whether anything was freed, which tells FillQueue to stop before it reads
// another packet.
bool clDecoder_APE::ReleaseKept()
{
    const bool some = held.size() > ready;
    ready = held.size();
    return some;
}

// Takes off the unverified tail; bytes before ready belong to output already released and stay.
void clDecoder_APE::DropKept()
{
    held.resize(ready);
}

bool clDecoder_APE::SeekTo(uint64_t target)
{
    DropHeld();
    pendingSilence = 0;
    currentBlock = target;
    queueEnd = target;
    packetBlocks = packetDecoded = 0;
    stopped = false;
    // There is nothing to decode at the end, so both flags are set and FillQueue returns at once
    // with an empty queue.
    if (target >= totalBlocks) {
        demuxerDone = decoderDrained = true;
        return true;
    }
    WorkingScope scope(this);
    if (gLibAV.av_seek_frame(format, streamIndex, int64_t(target), AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    // Clears what the decoder still holds from the old place. It also ends draining, without which
    // a decoder that had reached the end would take no more packets.
    gLibAV.avcodec_flush_buffers(codec);
    demuxerDone = decoderDrained = false;
    // The frame that holds the target starts at or before it; what lies
    // before the target is dropped as it comes.
    resync = true;
    return true;
}

uint32_t clDecoder_APE::SetPosition(uint64_t frame)
{
    LogLine(L"->->", &Report, "SetPosition");
    if (!codec)
        return 0;
    // The position counts from rangeFirst. The inner minimum keeps the sum from wrapping: with
    // rangeFirst 1000, the largest 64-bit value would otherwise land on 999 instead of being
    // clamped to the end.
    const uint64_t target = std::min(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), totalBlocks);
    if (!SeekTo(target)) {
        LogError(L"Error seeking in Monkey's Audio file", &Report, "SetPosition");
        return 0;
    }
    LogLine(L"<-<-", &Report, "SetPosition");
    return 1;
}

// Appends count blocks at queueEnd, decoded or silent, leaving out those before currentBlock.
// After a seek to 5000 with the frame starting at 0, a first step of 4608 blocks is skipped whole;
// of the next 4608, 392 are skipped and 4216 kept.
void clDecoder_APE::Queue(bool decoded, uint64_t count)
{
    uint64_t skip = 0;
    if (queueEnd < currentBlock)
        skip = std::min(count, currentBlock - queueEnd);
    queueEnd += count;
    if (!decoded) {
        // Silence is just counted, not written into held; DecodeBlock plays it once the ready
        // bytes are gone.
        pendingSilence += count - skip;
        return;
    }
    const AVSampleFormat sf = AVSampleFormat(frame->format);
    const int inWidth = gLibAV.av_get_bytes_per_sample(sf);
    if (count > skip && frame->ch_layout.nb_channels == int(outputFormat->nChannels) &&
        (inWidth == 1 || inWidth == 2 || inWidth == 4)) {
        const size_t at = held.size();
        held.resize(at + size_t(count - skip) * outputFormat->nBlockAlign);
        ConvertFrame(skip, count - skip, reinterpret_cast<uint8_t*>(held.data()) + at);
    }
    // The samples were copied by ConvertFrame, so the decoder's buffer can go back now.
    gLibAV.av_frame_unref(frame);
    if (!KeepsBack())
        ReleaseKept();
}

// Writes interleaved little-endian PCM, starting firstBlock blocks into the decoded frame. The
// caller must provide count * nBlockAlign bytes at out, as Queue does by growing held first.
void clDecoder_APE::ConvertFrame(uint64_t firstBlock, uint64_t count, uint8_t* out) const
{
    const uint32_t channels = outputFormat->nChannels;
    const uint32_t width = outputFormat->wBitsPerSample / 8;
    const AVSampleFormat sf = AVSampleFormat(frame->format);
    const size_t first = size_t(firstBlock), n = size_t(count);
    uint8_t* const* planes = frame->extended_data;
    // What the decoder gives for each bit depth (16-bit planar, 32-bit
    // planar holding 24 bits at the top, unsigned 8-bit planar) has a loop
    // of its own; anything else goes through the sample-by-sample one.
    if constexpr (std::endian::native == std::endian::little) {
        // Whole 16-bit values are stored as they are, which gives the right byte order on a
        // little-endian machine alone; others take the general loop.
        if (sf == AV_SAMPLE_FMT_S16P && width == 2) {
            int16_t* o = reinterpret_cast<int16_t*>(out);
            if (channels == 2) {
                const int16_t* l = reinterpret_cast<const int16_t*>(planes[0]) + first;
                const int16_t* r = reinterpret_cast<const int16_t*>(planes[1]) + first;
                for (size_t i = 0; i < n; ++i) {
                    o[2 * i] = l[i];
                    o[2 * i + 1] = r[i];
                }
            } else {
                for (uint32_t c = 0; c < channels; ++c) {
                    const int16_t* in = reinterpret_cast<const int16_t*>(planes[c]) + first;
                    for (size_t i = 0; i < n; ++i)
                        o[i * channels + c] = in[i];
                }
            }
            return;
        }
    }
    if (sf == AV_SAMPLE_FMT_S32P && width == 3) {
        for (uint32_t c = 0; c < channels; ++c) {
            const int32_t* in = reinterpret_cast<const int32_t*>(planes[c]) + first;
            uint8_t* o = out + size_t(c) * 3;
            for (size_t i = 0; i < n; ++i, o += size_t(channels) * 3) {
                // The shift drops the empty low byte: 0x12345600 becomes 0x123456 and is stored as
                // 56 34 12.
                const uint32_t u = uint32_t(in[i] >> 8);
                o[0] = uint8_t(u);
                o[1] = uint8_t(u >> 8);
                o[2] = uint8_t(u >> 16);
            }
        }
        return;
    }
    if (sf == AV_SAMPLE_FMT_U8P && width == 1) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint8_t* in = planes[c] + first;
            for (size_t i = 0; i < n; ++i)
                out[i * channels + c] = in[i];
        }
        return;
    }
    const bool planar = gLibAV.av_sample_fmt_is_planar(sf);
    const int inWidth = gLibAV.av_get_bytes_per_sample(sf);
    for (size_t i = first; i < first + n; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Planar data has one buffer per channel; packed data has the channels side by side in
            // the first buffer.
            const uint8_t* p = planar ? planes[c] + i * size_t(inWidth) : planes[0] + (i * channels + c) * size_t(inWidth);
            int32_t v;
            // Unsigned 8-bit samples are centred on zero here, like the wider ones, and 128 is
            // added back when the output is 8-bit: 0x80 becomes 0, then 0x80 again.
            if (inWidth == 1)
                v = int32_t(p[0]) - 128;
            else if (inWidth == 2)
                v = int16_t(uint16_t(p[0] | p[1] << 8));
            else
                v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
            // Samples of 32 bits hold 24-bit audio in their upper bytes.
            if (inWidth == 4 && width == 3)
                v >>= 8;
            const uint32_t u = uint32_t(v);
            if (width == 1) {
                *out++ = uint8_t(u + 128);
            } else {
                for (uint32_t b = 0; b < width; ++b)
                    *out++ = uint8_t(u >> (8 * b));
            }
        }
    }
}

// Passes on libav's negative result, or queues the frame and returns 0. A packet can yield several
// frames, and their sum in packetDecoded tells DecodingError how much is still missing.
int clDecoder_APE::ReceiveFrame()
{
    const int r = gLibAV.avcodec_receive_frame(codec, frame);
    if (r < 0)
        return r;
    const uint64_t n = uint64_t(std::max(0, frame->nb_samples));
    packetDecoded += n;
    Queue(true, n);
    return 0;
}

// Decides whether decoding goes on after an error. False means stop, with the error logged now;
// true means it was counted for the summary in Close and the gap filled.
bool clDecoder_APE::DecodingError(int64_t code)
{
    const XStr text = ErrorText(code);
    if (!ignoreErrors) {
        LogError(text.p, &Report, "DecodeBlock");
        LogError(L"Error cannot decode data, audio file corrupt?", &Report, "DecodeBlock");
        return false;
    }
    // Each text is kept once however often it occurs; errorCount counts the occurrences.
    if (!errorTexts.Find(text.p))
        errorTexts.Add(text);
    ++errorCount;
    // The blocks of the damaged frame that did not come out become silence,
    // so that every later block keeps its place.
    const uint64_t end = RangeEnd();
    // A frame of 73728 blocks that gave 9216 leaves 64512 to fill, but if the range ends 10000
    // blocks on, just 10000 are queued.
    uint64_t missing = packetBlocks > packetDecoded ? packetBlocks - packetDecoded : 0;
    missing = std::min(missing, end > queueEnd ? end - queueEnd : 0);
    Queue(false, missing);
    // Marks the frame as accounted for, so a second error before the next packet adds no more
    // silence.
    packetDecoded = packetBlocks;
    return true;
}

// Runs the decoder until something may go out or the stream is over. False means decoding must
// stop; true with an empty queue means that nothing more comes.
bool clDecoder_APE::FillQueue()
{
    WorkingScope scope(this);
    // Nothing is decoded behind what may go out (ready blocks, then
    // silence) until it has gone out; the blocks kept back for a checksum
    // are decoded up to the frame's end first.
    for (int guard = 0; QueuedFrames() == 0 && !decoderDrained; ++guard) {
        // Bounds the rounds, so a stream that yields neither blocks nor an end cannot hang the
        // host.
        if (guard > 1000000)
            return false;
        // The decoder is asked before a packet is read, since the last packet may still have steps
        // to give.
        const int r = ReceiveFrame();
        if (r >= 0)
            continue;
        if (r == AVERROR_EOF) {
            // The end of the stream also finishes the last frame, whose kept blocks would
            // otherwise never go out.
            ReleaseKept();
            decoderDrained = true;
            break;
        }
        if (r != AVERROR(EAGAIN)) {
            // None of a damaged frame plays: what it decoded before the
            // damage was found is dropped, and the whole frame is the error.
            if (KeepsBack()) {
                DropKept();
                // Going back to the frame's start and zeroing the count makes DecodingError
                // replace the whole frame, including the steps just dropped, so later blocks stay
                // in place.
                queueEnd = packetStart;
                packetDecoded = 0;
            }
            if (!DecodingError(DecodeErrorCode(r)))
                return false;
            continue;
        }
        // The decoder wants the next packet: the frame it finished passed
        // its checksum.
        if (ReleaseKept())
            continue;
        if (demuxerDone) {
            // The decoder was given the end and still wants input: it has
            // nothing more.
            decoderDrained = true;
            break;
        }
        const int read = gLibAV.av_read_frame(format, packet);
        // Any failed read ends the demuxing, but just a failure of the input itself is reported as
        // an error here.
        if (read < 0) {
            demuxerDone = true;
            if (read != AVERROR_EOF && io.readFailed) {
                if (!DecodingError(kErrorRead))
                    return false;
            }
            // An empty packet starts draining: the decoder gives out what it still has and then
            // reports the end.
            gLibAV.avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (packet->stream_index != streamIndex) {
            gLibAV.av_packet_unref(packet);
            continue;
        }
        // Four bytes, low one first: 00 20 01 00 gives 0x2000 + 0x10000 = 73728. A packet too
        // short to hold them counts as 0 blocks, so an error in it adds no silence.
        packetBlocks = packet->size >= 8 ? LE16(packet->data) | uint64_t(LE16(packet->data + 2)) << 16 : 0;  // the frame's block count
        packetDecoded = 0;
        // A timestamp sets the position just after an open or a seek; from then on queueEnd is
        // advanced by the blocks queued. packetStart remembers the place in case the frame has to
        // be taken back.
        if (resync && packet->pts != AV_NOPTS_VALUE && packet->pts >= 0)
            queueEnd = uint64_t(packet->pts);
        resync = false;
        packetStart = queueEnd;
        // A frame that runs past the end of the input (a cut file) still
        // goes to the decoder, which decodes it in steps: the steps whose
        // bytes are all there come out, as they do from ffmpeg, and the
        // first one that runs out of bytes is an error, reported as the
        // file being too small.
        packetCut = FrameCut(packet);
        // FrameCut had to look at the packet before it is released here, and packetCut must be set
        // before the first step arrives, because KeepsBack depends on it.
        const int sent = gLibAV.avcodec_send_packet(codec, packet);
        gLibAV.av_packet_unref(packet);
        // The two exempted codes describe the decoder's state, not damage. No step of this packet
        // has been received yet, so there is nothing to take back before reporting.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) {
            if (!DecodingError(DecodeErrorCode(sent)))
                return false;
        }
    }
    return true;
}

// Returns 1 with a block or the end of the stream, and 0 when decoding has failed. Times and the
// end mark refer to the decode range.
uint32_t clDecoder_APE::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !codec || stopped)
        return 0;
    decodeBuffer.used = 0;
    const uint64_t end = RangeEnd();
    const uint64_t remaining = end > currentBlock ? end - currentBlock : 0;
    const uint64_t done = currentBlock > rangeFirst ? currentBlock - rangeFirst : 0;
    // Taken before currentBlock moves, so it is the time of the first sample in this block.
    block->PositionMsec = uint64_t(std::max<int64_t>(0, outputFormat.BytesToMs(int64_t(done * outputFormat->nBlockAlign))));
    if (remaining < 1) {
        block->EndOfStream = 1;
        return 1;
    }
    const uint32_t frameBytes = std::max<uint32_t>(1, outputFormat->nBlockAlign);
    // Whole blocks only: a buffer of 10000 bytes holds 1666 blocks of 6 bytes, and 4 bytes stay
    // unused.
    const uint64_t n = std::min<uint64_t>(remaining, decodeBuffer.capacity / frameBytes);
    if (n == 0)
        return 0;
    // The held frame's blocks, then the silence behind it, then the next
    // frame, until the block is full or nothing more comes.
    uint64_t got = 0;
    while (got < n) {
        if (heldAt < ready) {
            const uint64_t take = std::min<uint64_t>(n - got, (ready - heldAt) / frameBytes);
            std::memcpy(decodeBuffer.data + got * frameBytes, held.data() + heldAt, size_t(take) * frameBytes);
            heldAt += size_t(take) * frameBytes;
            // Erasing just up to ready moves any kept bytes to the front, where a later
            // ReleaseKept finds them.
            if (heldAt == ready) {
                held.erase(0, ready);
                heldAt = ready = 0;
            }
            got += take;
            currentBlock += take;
        } else if (pendingSilence) {
            const uint64_t take = std::min(n - got, pendingSilence);
            // Unsigned 8-bit audio is silent at 0x80; zero bytes would be its lowest level.
            std::memset(decodeBuffer.data + got * frameBytes, outputFormat->wBitsPerSample == 8 ? 0x80 : 0,
                        size_t(take) * frameBytes);
            pendingSilence -= take;
            got += take;
            currentBlock += take;
        } else {
            if (!FillQueue()) {
                // What was decoded before the error goes out first (the
                // steps of a cut frame decoded before its bytes ran out, the
                // frames before a damaged one), whatever block it falls in.
                if (got == 0)
                    return 0;
                // The audio so far is delivered with this call; the flag makes the next one return
                // 0, and that is how the host learns of the failure.
                stopped = true;
                break;
            }
            if (QueuedFrames() == 0)
                break;
        }
    }
    if (got == 0) {
        // The stream ended before the blocks its header counts.
        if (!DecodingError(kErrorTooSmall))
            return 0;
        // When errors are ignored, this call ends the stream without data, and moving to the end
        // makes later calls take the short way out above.
        currentBlock = end;
        block->EndOfStream = 1;
        return 1;
    }
    decodeBuffer.used = uint32_t(got * frameBytes);
    DeliverBlock(block, decodeBuffer.used);
    block->bps = uint32_t(outputFormat->nAvgBytesPerSec) * 8;
    // The mark goes out with the last data itself: 300 blocks remaining and 300 got sets it. After
    // an error it stays 0, so the host asks again and receives the failure.
    block->EndOfStream = remaining <= got && !stopped ? 1 : 0;
    return 1;
}

// Errors are counted only while they are being ignored, so the summary appears just then. Clearing
// the count keeps a second Close from repeating it.
uint32_t clDecoder_APE::Close(void*)
{
    if (errorCount) {
        XStr line(XStr::FromUInt64(errorCount).p);
        line.Append(L" errors whilst decoding:");
        LogInformation(line.p, &Report);
        for (int64_t i = 0; i < errorTexts.Count(); ++i) {
            XStr text(L"   ");
            text.Append(errorTexts.GetAt(i)->p);
            LogInformation(text.p, &Report);
        }
        errorCount = 0;
        errorTexts.Clear();
    }
    return CloseFile();
}

uint32_t clDecoder_APE::CloseFile()
{
    // Makes repeated calls harmless, as ResetForOpen, Close and the destructor all come through
    // here.
    if (!format && !codec && !input.IsOpen() && !io.Context())
        return 1;
    LogLine(L"->->", &Report, "Close");
    // Nothing of the libraries exists (and they may not be loaded) when the
    // file was refused before they were needed.
    if (frame)
        gLibAV.av_frame_free(&frame);
    if (packet)
        gLibAV.av_packet_free(&packet);
    if (codec)
        gLibAV.avcodec_free_context(&codec);
    if (format)
        gLibAV.avformat_close_input(&format);
    // The demuxer reads through io and io reads from input, so they are released in that order,
    // users first.
    io.Release();
    input.Close();
    held.clear();
    heldAt = ready = 0;
    pendingSilence = 0;
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}

// Like the edit and delete below, this works on the path and not on the input opened for decoding,
// whose byte source cannot write.
bool clDecoder_APE::WriteTagSet(const wchar_t* path, NTag& changes)
{
    return WriteAPEv2TagFile(path, changes, &Report, "WriteIDTags");
}

bool clDecoder_APE::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    return EditAPEv2TagFile(path, edit, &Report, "WriteIDTags");
}

uint32_t clDecoder_APE::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    XStrList list;
    // The result tells whether the names stand for all tags; otherwise list holds those to delete.
    const bool all = ParseTagNames(names, list);
    if (!DeleteAPEv2TagFile(path, all, list, &Report, "DeleteATag"))
        return 0;
    LogLine(L"<-<-", &Report, "DeleteATag");
    return 1;
}
