/*
 * Decodes WavPack audio through libwavpack and delivers it as PCM, IEEE float or DoP blocks. The
 * library reads its input through callbacks over DecoderInputFile, so local files, URLs and the
 * optional correction file take the same path. Opening resets the per-file state, creates the
 * library context, fixes the output format and collects the stored RIFF chunks. Each DecodeBlock
 * call then unpacks samples into unpackBuffer, and PackOutput converts them into decodeBuffer. The
 * position and range fields count library samples, which in DoP mode are twice the output frames.
 * CloseFile ends the cycle and must close the context before the inputs it reads from.
 */
#include "codecs/wavpack/DecoderWavPack.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "codecs/frame/APETagFile.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "decode/format/WaveProperties.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".wv", L"WavPack"},
};

const wchar_t* const kStreamTypes[] = {
    L"audio/wavpack", L"application/wavpack", L"audio/x-wavpack", L"application/x-wavpack",
    L"audio/wv",      L"application/wv",      L"audio/x-wv",      L"application/x-wv",
    nullptr,
};

// The order matters: ResetForOpen takes value 0 as stopping at the first error and any other value
// as continuing.
const wchar_t* const kCorrupt[] = {L"Stop Decoding on Error", L"Continue Decoding (show error as information)",
                                   nullptr};
// InitLibrary takes value 1 as DoP and any other value as PCM, so these texts must keep their
// order.
const wchar_t* const kDSD[] = {L"Decode to PCM", L"Embed as DoP", nullptr};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Corrupt WavPack File", L"CodecOptions\\WavPackIgnoreErrors", kCorrupt},
    {L"DSD Processing", L"CodecOptions\\WavPackDSDProcessing", kDSD},
};

// The counts come from the tables themselves, so a new row needs no second edit. Only pointers are
// stored, which is fine because the tables live as long as the program. Property names are
// separated by carriage returns.
STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"WavPack Decoder";
    a.propertyElements =
        L"Audio Quality\rEncoder\rEncoder Settings\rRiff Chunks\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

// Assembles a little-endian value whatever the host's byte order or the alignment of b: bytes 10
// 01 00 00 (hex) give 0x110, or 272. Each byte is widened to unsigned first, because shifting a
// promoted int by 24 could run into its sign bit.
uint32_t LE32(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Takes exactly four bytes and keeps trailing spaces, so the format chunk reads "fmt " with its
// blank.
XStr FourCC(const uint8_t* id)
{
    XStr s;
    for (int i = 0; i < 4; ++i)
        s.AppendChar(wchar_t(id[i]));
    return s;
}

// ---- the library's stream reader over a DecoderInputFile ----
// Nothing may be thrown through libwavpack's C frames.

DecoderInputFile* In(void* id)
{
    DecoderInputFile* in = static_cast<DecoderInputFile*>(id);
    return in && in->IsOpen() ? in : nullptr;
}

int32_t ReadBytes(void* id, void* data, int32_t count)
{
    DecoderInputFile* in = In(id);
    if (!in || count <= 0)
        return 0;
    // The library has no error channel here: a failed read reaches it only as a short count, and
    // an exception as 0 bytes.
    try {
        bool error = false;
        return int32_t(in->Read(data, uint32_t(count), XFILE_POS_CURRENT, &error));
    } catch (...) {
        return 0;
    }
}

// The reader structure has a slot for writing, but decoding needs none, so nothing is accepted.
int32_t WriteBytes(void*, void*, int32_t)
{
    return 0;
}

int64_t GetPos(void* id)
{
    DecoderInputFile* in = In(id);
    return in ? in->Position() : -1;
}

// Common ground of the three seeking callbacks. It turns both a closed file and an exception into
// false, which each caller translates into the return value the library expects.
bool SeekInput(void* id, int64_t offset, int origin)
{
    DecoderInputFile* in = In(id);
    if (!in)
        return false;
    try {
        return in->Seek(offset, origin);
    } catch (...) {
        return false;
    }
}

// Follows fseek: 0 means success and nonzero means failure, the reverse of SeekInput's bool.
int SetPosAbs(void* id, int64_t pos)
{
    return SeekInput(id, pos, XFILE_SEEK_SET) ? 0 : 1;
}

int SetPosRel(void* id, int64_t delta, int mode)
{
    const int origin = mode == SEEK_SET ? XFILE_SEEK_SET : mode == SEEK_CUR ? XFILE_SEEK_CUR : XFILE_SEEK_END;
    return SeekInput(id, delta, origin) ? 0 : 1;
}

// Steps the file back one byte rather than storing c, so it holds only for the byte that was just
// read. Like ungetc it returns c, or EOF when the step fails.
int PushBackByte(void* id, int c)
{
    return SeekInput(id, -1, XFILE_SEEK_CUR) ? c : EOF;
}

// An unknown length is reported as 0, the same value as for a closed file.
int64_t GetLength(void* id)
{
    DecoderInputFile* in = In(id);
    if (!in)
        return 0;
    bool unknown = false;
    const int64_t size = in->Size(&unknown);
    return unknown || size < 0 ? 0 : size;
}

// URL input is declared unseekable, which keeps the library from jumping around in a network
// stream.
int CanSeek(void* id)
{
    DecoderInputFile* in = In(id);
    return in && !in->isURL ? 1 : 0;
}

int TruncateHere(void*)
{
    return 0;
}

int CloseInput(void* id)
{
    DecoderInputFile* in = static_cast<DecoderInputFile*>(id);
    if (in)
        in->Close();
    return 1;
}

// The entries are positional and must follow the member order of WavpackStreamReader64. One table
// serves the main and the correction file, since the state of each travels in the id pointer.
WavpackStreamReader64 gReader = {ReadBytes,  WriteBytes, GetPos,  SetPosAbs,    SetPosRel,
                                 PushBackByte, GetLength, CanSeek, TruncateHere, CloseInput};

} // namespace

const STDecoderModule gDecoderModuleWavPack = MakeDecoderModule<clDecoder_WavPack>(L"WavPack");

clDecoder_WavPack::clDecoder_WavPack(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    tagKeepMask = kKeepArtwork;
    takesTagEdits = true;
}

// Goes straight to CloseFile, so the summary of decoding errors that Close writes is not logged on
// this path.
clDecoder_WavPack::~clDecoder_WavPack()
{
    CloseFile();
}

// Grades by bitrate per channel: 256000 in stereo is 128000 each and rates very high, 192000 gives
// 96000 and rates high, 128000 gives 64000 and rates medium.
const wchar_t* clDecoder_WavPack::LossyQualityText(double averageBitrate, uint32_t channels)
{
    // The bounds keep the conversion to int64_t defined; a negative, huge or NaN rate becomes 0
    // and so ends up as low quality.
    const int64_t bitrate = averageBitrate > 0 && averageBitrate < 9e18 ? int64_t(averageBitrate) : 0;
    const int64_t perChannel = bitrate / int64_t(channels ? channels : 1);
    if (perChannel >= 117500)
        return kQualityVeryHigh;
    if (perChannel >= 95500)
        return kQualityHigh;
    if (perChannel < 63500)
        return kQualityLow;
    return kQualityMedium;
}

// The DSD mode key is tried first and, once taken, does not reach the base class.
uint32_t clDecoder_WavPack::Set(const wchar_t* key, STDecoderQuery* query)
{
    if (TakeDsdModeKey(key, mode, &Report))
        return 0;
    return clCodecModule::Set(key, query);
}

// Clears what the previous file left behind. The closing comes first so that CloseFile still
// judges the old file's CRC errors by the ignoreErrors value it was decoded with.
void clDecoder_WavPack::ResetForOpen()
{
    // A file still open from an earlier Open is closed first.
    CloseFile();
    ignoreErrors = CodecOption(kWavPackIgnoreErrors) != 0;
    errorCount = 0;
    errorTexts.Clear();
    totalFrames = 0;
    lengthKnown = true;
    position = 0;
    isDsd = isDoP = isFloat = false;
    libraryRate = libraryChannels = libraryBytes = 0;
    libraryMode = 0;
    riffText.Empty();
    decodeBuffer.used = 0;
}

// Both readers work on the already open input's descriptor and are handed over together; the
// version text comes back for FillAudioProps.
void clDecoder_WavPack::ReadIDTags(XStr& versionText)
{
    TagAPEv2 ape(input.fd);
    TagID3v1 id3(input.fd);
    BaseTag* const readers[] = {&ape, &id3};
    ReadTagsWith(readers, std::size(readers), versionText);
}

// Creates the context, then derives everything the decoding methods rely on: the stream's
// channels, rate and sample size, the length and the output format. The chunk walks come after the
// format is set because TakeStoredFormat compares against it. On false the context may still be
// open, and CloseFile releases it.
bool clDecoder_WavPack::InitLibrary(uint32_t)
{
    // A mode already chosen through Set wins; the option is consulted only while the mode is
    // unset.
    if (mode == kDsdModeUnset)
        mode = CodecOption(kWavPackDSDProcessing) == 1 ? kDsdModeDoP : kDsdModePCM;
    // DSD comes out of the library as its bit stream in both modes: PCM is
    // made by the program's own decimator, the filter every DSD source goes
    // through.
    int flags = OPEN_NORMALIZE | OPEN_DSD_NATIVE;
    // Without this flag the library keeps no RIFF wrapper, so for a URL both chunk walks below
    // find no bytes.
    if (!input.isURL)
        flags |= OPEN_WRAPPER;
    // A hybrid file may have its correction data beside it: song.wv looks for song.wvc. With that
    // file open the library restores the audio exactly and reports the stream as lossless. A
    // missing or unopenable one is no error, and decoding goes on without it.
    if (!input.isURL) {
        XStr correction = RemoveExtension(input.url);
        correction.Append(L".wvc");
        if (FileExists(correction) && correctionInput.Open(correction, 0))
            flags |= OPEN_WVC;
    }
    // The library writes its message into this caller-owned buffer, for which it expects room for
    // 80 characters.
    char error[80] = {};
    LogLine(L"Creating WavPack Context: ", &Report, nullptr, false);
    context = WavpackOpenFileInputEx64(&gReader, &input, correctionInput.IsOpen() ? &correctionInput : nullptr, error,
                                       flags, 0);
    if (!context) {
        LogLine(L"", &Report);
        error[sizeof error - 1] = 0;
        LogError(XStr(error, false).p, &Report, "Open");
        if (std::strstr(error, "legacy WavPack"))
            LogError(L"Unsupported file format.", &Report, "Open");
        return false;
    }
    isDsd = (WavpackGetQualifyMode(context) & QMODE_DSD_AUDIO) != 0;
    isDoP = isDsd && mode == kDsdModeDoP;
    libraryMode = WavpackGetMode(context);
    // DSD is excluded so that at most one of isDsd and isFloat is set; PackOutput and the format
    // choice below rely on that.
    isFloat = !isDsd && (libraryMode & MODE_FLOAT) != 0;
    const int64_t samples = WavpackGetNumSamples64(context);
    // The library returns -1 for an unknown length. The largest int64_t then stands in as the
    // total, so range and position comparisons work without a special case, and the end shows
    // itself by a short unpack.
    lengthKnown = samples >= 0;
    totalFrames = lengthKnown ? uint64_t(samples) : uint64_t(INT64_MAX);
    libraryChannels = uint32_t(std::max(0, WavpackGetNumChannels(context)));
    libraryRate = WavpackGetSampleRate(context);
    libraryBytes = uint32_t(std::max(0, WavpackGetBytesPerSample(context)));
    const int bits = WavpackGetBitsPerSample(context);
    // Later code depends on these limits: the rate is a divisor, the channel count must fit 16
    // bits, and PackOutput handles sample sizes of 1 to 4 bytes. DSD and float have fixed output
    // sizes, so their byte count is not checked.
    if (libraryChannels == 0 || libraryChannels > 0xFFFF || libraryRate == 0 || (!isDsd && !isFloat &&
                                                                                  (libraryBytes < 1 || libraryBytes > 4)) ||
        bits <= 0) {
        LogLine(L"", &Report);
        LogError(L"Error the WavPack stream has no usable format.", &Report, "Open");
        return false;
    }
    const uint16_t channels = uint16_t(libraryChannels);
    // One native DSD sample is a byte holding 8 bits, so DSD64 at 2822400 Hz has a library rate of
    // 352800. DoP puts two such bytes in a 24-bit sample, which gives 176400; the PCM mode makes
    // one sample per byte and stays at 352800.
    if (isDoP)
        outputFormat.SetPCM(channels, libraryRate / 2, 24);
    else if (isDsd)
        outputFormat.SetPCM(channels, libraryRate, 24);
    else if (isFloat) {
        outputFormat.SetPCM(channels, libraryRate, 32);
        outputFormat.SetFormatTag(kWaveFormatIEEEFloat);
    } else {
        // Samples come right-justified in the container the source had.
        outputFormat.SetPCM(channels, libraryRate, uint16_t(libraryBytes * 8));
    }
    LogLine(L"Created", &Report);

    // The number runs on through both walks, so the tag elements keep the file's chunk order. A
    // header with "fmt ", "LIST" and "data" and a trailer with "id3 " gives 1 fmt, 2 LIST, 3 data,
    // 4 id3.
    int number = 1;
    WalkStoredHeader(number);
    WalkStoredTrailer(number);

    // Filters are made only for DSD to PCM; DecodeBlock reads a nonzero count as the sign that it
    // needs dsdSamples.
    decimators.Free();
    if (isDsd && !isDoP && !decimators.Make(libraryChannels)) {
        LogError(L"Error allocating memory.", &Report, "Open");
        return false;
    }
    return true;
}

// Builds the display text for the properties, for which the size named in the chunk header is
// enough, even if the chunk runs past the stored bytes.
void clDecoder_WavPack::AddRiffEntry(const uint8_t* id, uint32_t size)
{
    if (!riffText.IsEmpty())
        riffText.Append(L",  ");
    riffText.Append(ChunkNameLabel(FourCC(id)).p);
    riffText.Append(FormatFileSize(size, false).p);
}

// Stores a chunk as a tag element whose data is the four id bytes followed by the body. A null
// body is allowed with size 0, as used for "fmt " and "data". If memory runs out the chunk is left
// out and opening goes on.
void clDecoder_WavPack::AddRiffElement(int number, const uint8_t* id, const uint8_t* body, uint32_t size)
{
    XStr name(kTagRiffPrefix);
    name.Append(Num(uint64_t(number)).p);
    // A chunk too large to carry along in every copy of the tags keeps its id.
    const uint32_t kept = size > kMaxRiffElementBody ? 0 : size;
    XMem bytes;
    if (!bytes.SetSize(4 + uint64_t(kept)))
        return;
    std::memcpy(bytes.ptr, id, 4);
    if (kept)
        std::memcpy(bytes.ptr + 4, body, kept);
    bytes.dataLength = 4 + uint64_t(kept);
    tags.AddData(name.p, bytes);
}

// Replaces outputFormat with the file's own format record when the two agree. The caller
// guarantees at least 14 bytes, enough to reach the block alignment. Below 18 bytes it is the
// older, shorter structure and is widened first.
void clDecoder_WavPack::TakeStoredFormat(const uint8_t* body, uint32_t size)
{
    WaveFormatDesc stored;
    if (size >= 18) {
        stored.AssignFromChunk(body, size);
    } else {
        WAVEFORMAT old{};
        std::memcpy(&old, body, std::min<size_t>(size, sizeof old));
        // The channel count divides below, so a record with none is given up here.
        if (old.nChannels == 0)
            return;
        tWAVEFORMATEX f{};
        f.wFormatTag = old.wFormatTag;
        f.nChannels = old.nChannels;
        f.nSamplesPerSec = old.nSamplesPerSec;
        f.nBlockAlign = old.nBlockAlign;
        // The old structure has no bit depth, so it is worked out from the block size: 4 bytes for
        // 2 channels gives 4 * 8 / 2 = 16 bits.
        f.wBitsPerSample = uint16_t(uint32_t(old.nBlockAlign) * 8 / old.nChannels);
        stored.Assign(&f);
    }
    // The chunk says how the samples were laid out (an extensible record
    // with its speaker mask and valid bits); it is taken only when it
    // describes the samples the library delivers, which are what the
    // decode buffer is filled with.
    const bool storedFloat = stored.EffectiveFormatTag() == kWaveFormatIEEEFloat;
    const bool matches = stored->nChannels == libraryChannels && stored->nSamplesPerSec == libraryRate &&
                         storedFloat == isFloat &&
                         (storedFloat || stored.EffectiveFormatTag() == kWaveFormatPCM) &&
                         stored->nBlockAlign == outputFormat->nBlockAlign &&
                         stored->wBitsPerSample == outputFormat->wBitsPerSample;
    if (matches)
        outputFormat = stored;
    else
        LogInformation(L"The stored format chunk does not describe the stream; the stream's format is used.",
                       &Report, "Open");
}

// Reads the chunks stored ahead of the audio. Each step stays within the n wrapper bytes, and a
// chunk claiming more than is left ends the walk with a log line, though its name and size have
// already been listed.
void clDecoder_WavPack::WalkStoredHeader(int& number)
{
    const uint32_t n = WavpackGetWrapperBytes(context);
    const uint8_t* bytes = WavpackGetWrapperData(context);
    // 20 bytes are the 12 of the RIFF/WAVE header plus one 8-byte chunk header, so the first pass
    // of the loop has something to read.
    if (bytes && n >= 20 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WAVE", 4) == 0) {
        uint64_t at = 12;
        while (n - at >= 8) {
            const uint8_t* id = bytes + at;
            const uint32_t size = LE32(bytes + at + 4);
            AddRiffEntry(id, size);
            // The audio follows the "data" chunk's header; it is not stored.
            if (std::memcmp(id, "data", 4) == 0)
                break;
            if (uint64_t(size) > n - at - 8) {
                LogInformation(L"Riff Chunk is out of file.", &Report, "Open");
                break;
            }
            const uint8_t* body = id + 8;
            if (std::memcmp(id, "fmt ", 4) == 0) {
                // Only the id is kept, marking the chunk's place in the order; the format itself
                // goes to TakeStoredFormat. DSD skips that, because its output format is not the
                // stored one.
                AddRiffElement(number, id, nullptr, 0);
                if (!isDsd && size >= 14)
                    TakeStoredFormat(body, size);
            } else {
                AddRiffElement(number, id, body, size);
            }
            ++number;
            // RIFF pads odd chunks to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
            at += 8 + uint64_t(size) + (size & 1);
            // A missing pad byte can put at one past n. The subtraction in the loop condition is
            // unsigned and would then wrap to a huge value, so the walk has to stop here.
            if (at > n)
                break;
        }
    }
    // The header bytes must be released before the trailer is fetched, or the trailer walk would
    // find them in front of its own.
    WavpackFreeWrapper(context);
}

// Reads the chunks stored after the audio, with the same bounds as the header walk but no RIFF
// header to skip. The "data" element is added only when there is a trailer.
void clDecoder_WavPack::WalkStoredTrailer(int& number)
{
    WavpackSeekTrailingWrapper(context);
    const uint32_t n = WavpackGetWrapperBytes(context);
    const uint8_t* bytes = WavpackGetWrapperData(context);
    if (bytes && n > 0) {
        // Where the audio lies among the chunks.
        AddRiffElement(number++, reinterpret_cast<const uint8_t*>("data"), nullptr, 0);
        uint64_t at = 0;
        while (n - at >= 8) {
            const uint8_t* id = bytes + at;
            const uint32_t size = LE32(bytes + at + 4);
            AddRiffEntry(id, size);
            if (uint64_t(size) > n - at - 8) {
                LogInformation(L"Riff Chunk is out of file.", &Report, "Open");
                break;
            }
            AddRiffElement(number++, id, id + 8, size);
            at += 8 + uint64_t(size) + (size & 1);
            if (at > n)
                break;
        }
    }
    WavpackFreeWrapper(context);
}

// Turns the library's mode bits and the collected texts into the displayed properties. It needs an
// open context and runs on what InitLibrary and ReadIDTags have gathered.
void clDecoder_WavPack::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    const bool lossless = (libraryMode & MODE_LOSSLESS) != 0;
    properties.Add(kPropAudioQuality,
                   lossless ? kQualityPerfect : LossyQualityText(WavpackGetAverageBitrate(context, 1),
                                                                 outputFormat->nChannels));
    XStr encoder(L"WavPack v");
    encoder.Append(Num(uint64_t(std::max(0, WavpackGetVersion(context)))).p);
    AddProperty(kPropEncoder, encoder);
    XStr settings(lossless ? L"Lossless" : L"Lossy");
    // Very high is tested before high because the library sets both bits for a very high file.
    if (libraryMode & MODE_FAST)
        settings.Append(L" Fast");
    else if (libraryMode & MODE_VERY_HIGH)
        settings.Append(L" Very High");
    else if (libraryMode & MODE_HIGH)
        settings.Append(L" High");
    if (isDsd)
        settings.Append(L" [DSD]");
    if (libraryMode & MODE_FLOAT)
        settings.Append(L" [IEEE Float]");
    settings.Append(L" Compression");
    AddProperty(kPropEncoderSettings, settings);
    AddProperty(kPropSampleCount, lengthKnown ? SampleCountText(totalFrames) : XStr(L"Unknown"));
    if (!riffText.IsEmpty())
        AddProperty(kPropRiffChunks, riffText);
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    // Every WavPack block carries a checksum of its audio.
    NTag markers;
    // An existing CRC entry is left out while copying and one is added at the end, so the marker
    // appears exactly once.
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const wchar_t* name = tags.GetAt(i)->Name.p;
        if (!XStrEqualNoCase(name, kTagCRC))
            markers.Add(name, L"");
    }
    markers.Add(kTagCRC, L"");
    const XStr contains = ContainsText(markers, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    properties.Add(kPropGapless, GaplessText(true));
    if (isDsd)
        properties.Add(L"DSD Passthrough", isDoP ? L"Yes" : L"No");
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

// Gives the first sample after the range, cut to the stream's length. A range from 1000 to 5000
// therefore delivers 4000 samples.
uint64_t clDecoder_WavPack::RangeEnd() const
{
    return rangeLast != kRangeToEnd && rangeLast < totalFrames ? rangeLast : totalFrames;
}

void clDecoder_WavPack::FillAudioInfo(STSnAudioInfo& info)
{
    const bool lossless = (libraryMode & MODE_LOSSLESS) != 0;
    const double average = WavpackGetAverageBitrate(context, 1);
    // Lossless audio reports the rate of the decoded output, lossy audio the average rate of the
    // file. An average out of bounds becomes 0.
    const int64_t bps = lossless ? int64_t(outputFormat->nAvgBytesPerSec) * 8
                                 : (average > 0 && average < 2e9 ? int64_t(average) : 0);
    const uint64_t end = RangeEnd();
    const uint64_t frames = lengthKnown && end > rangeFirst ? end - rangeFirst : 0;
    // Whole seconds and the rest are converted separately, so a long stream does not overflow:
    // 66150 samples at 44100 give 1000 + 22050 * 1000 / 44100 = 1500 ms.
    const int64_t ms = libraryRate ? int64_t(frames / libraryRate * 1000 + frames % libraryRate * 1000 / libraryRate)
                                   : 0;
    FillAudioInfoFrom(info, bps, ms, input.Size());
}

bool clDecoder_WavPack::StartDecoding()
{
    // A fresh context already stands at the first sample, so no seek is made, and input that
    // cannot seek still plays from its start.
    if (rangeFirst == 0)
        return true;
    if (!SeekTo(std::min(rangeFirst, totalFrames))) {
        LogError(L"Error cannot seek to the start of the decode range", &Report, "Open");
        return false;
    }
    return true;
}

bool clDecoder_WavPack::SeekTo(uint64_t target)
{
    // The filters carry history from earlier samples, which must not bleed into the audio at the
    // new place.
    decimators.Reset();
    position = target;
    // Nothing follows the last sample; the library does not seek there.
    if (target >= totalFrames)
        return true;
    return WavpackSeekSample64(context, int64_t(target)) != 0;
}

uint32_t clDecoder_WavPack::SetPosition(uint64_t frame)
{
    if (!context)
        return 0;
    // The frame counts from the start of the range. Limiting it to what fits above rangeFirst
    // keeps the sum from wrapping round to a small position; a target beyond the stream becomes
    // its end.
    const uint64_t target = std::min(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), totalFrames);
    if (!SeekTo(target)) {
        LogError(L"Error seeking in WavPack file", &Report, "SetPosition");
        return 0;
    }
    return 1;
}

// Converts got samples per channel from the library's 32-bit integers into the output format and
// returns the bytes written. The caller sized the request so that the result fits decodeBuffer.
uint32_t clDecoder_WavPack::PackOutput(uint32_t got)
{
    const int32_t* in = reinterpret_cast<const int32_t*>(unpackBuffer.ptr);
    const uint32_t ch = libraryChannels;
    uint8_t* out = decodeBuffer.data;
    const size_t count = size_t(got) * ch;
    if (isDsd) {
        // The DSD bytes side by side (each in the low byte of its sample,
        // the earliest bit highest).
        uint8_t* dsd = unpackBuffer.ptr;
        // Narrowing in place is fine in ascending order: byte i lies inside sample i / 4, which
        // has been read by then.
        for (size_t i = 0; i < count; ++i)
            dsd[i] = uint8_t(in[i]);
        // DoP: two DSD bytes of each channel under a marker that alternates
        // from frame to frame; an odd last sample has no partner and is dropped.
        if (isDoP)
            return uint32_t(PackDoP(dsd, got / 2, ch, out) - decodeBuffer.data);
        // PCM: one filtered sample per byte.
        double* pcm = reinterpret_cast<double*>(dsdSamples.ptr);
        decimators.Translate(dsd, got, ch, false, pcm);
        return uint32_t(StoreDecimated(pcm, count, 24, false, out) - decodeBuffer.data);
    }
    if (isFloat) {
        // The library's 32-bit slots hold float bit patterns here, so they are copied and not
        // converted.
        std::memcpy(out, in, count * 4);
        return uint32_t(count * 4);
    }
    switch (libraryBytes) {
    case 1:
        for (size_t i = 0; i < count; ++i)
            *out++ = uint8_t(in[i]) ^ 0x80;
        break;
    case 2:
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = uint32_t(in[i]);
            out[0] = uint8_t(v);
            out[1] = uint8_t(v >> 8);
            out += 2;
        }
        break;
    case 3:
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = uint32_t(in[i]);
            out[0] = uint8_t(v);
            out[1] = uint8_t(v >> 8);
            out[2] = uint8_t(v >> 16);
            out += 3;
        }
        break;
    default:
        std::memcpy(out, in, count * 4);
        out += count * 4;
        break;
    }
    return uint32_t(out - decodeBuffer.data);
}

// Delivers one block and returns 1, also at the end of the range, where the block is empty and
// EndOfStream is set. It returns 0 on failure. The loop repeats only when errors are ignored and a
// damaged stretch gave no samples at all.
uint32_t clDecoder_WavPack::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !context)
        return 0;
    decodeBuffer.used = 0;
    const uint32_t frameBytes = std::max<uint32_t>(1, outputFormat->nBlockAlign);
    const uint64_t capacityFrames = decodeBuffer.capacity / frameBytes;
    uint64_t asked = 0, remaining = 0;
    uint32_t got = 0;
    for (int attempt = 1;; ++attempt) {
        const uint64_t end = RangeEnd();
        remaining = end > position ? end - position : 0;
        block->PositionMsec = (position > rangeFirst ? position - rangeFirst : 0) * 1000 / libraryRate;
        if (remaining == 0) {
            block->EndOfStream = 1;
            return 1;
        }
        // DoP packs two library samples into one frame; whole groups of
        // four keep the markers alternating from one block to the next.
        const uint64_t room = isDoP ? capacityFrames * 2 : capacityFrames;
        // With stereo DoP a frame is 6 bytes, so a 6000-byte buffer holds 1000 frames and up to
        // 2000 library samples are asked for.
        asked = std::min(remaining, room);
        if (isDoP && asked >= 4)
            asked &= ~uint64_t(3);
        if (asked == 0)
            return 0;
        const uint64_t samples = asked * libraryChannels;
        if (unpackBuffer.size < samples * 4 && !unpackBuffer.SetSize(samples * 4)) {
            LogError(L"Error allocating tmp decode buffer.", &Report, "DecodeBlock");
            return 0;
        }
        // The decimators write one double for each DSD byte, so this buffer has as many entries as
        // unpackBuffer has samples.
        if (decimators.Count() && dsdSamples.size < samples * sizeof(double) &&
            !dsdSamples.SetSize(samples * sizeof(double))) {
            LogError(L"Error allocating tmp decode buffer.", &Report, "DecodeBlock");
            return 0;
        }
        char* message = WavpackGetErrorMessage(context);
        // The message stays in the context between calls. Clearing it first means that any text
        // found after unpacking belongs to this call.
        if (message)
            message[0] = 0;
        got = WavpackUnpackSamples(context, reinterpret_cast<int32_t*>(unpackBuffer.ptr), uint32_t(asked));
        got = uint32_t(std::min<uint64_t>(got, asked));
        const XStr text = message && *message ? XStr(message, false) : XStr();
        if (text.IsEmpty())
            break;
        if (!ignoreErrors) {
            LogError(text.p, &Report);
            LogError(L"Error cannot decode data, audio file corrupt?", &Report);
            return 0;
        }
        // Each distinct message is kept once for the summary in Close, while errorCount counts all
        // occurrences.
        if (!errorTexts.Find(text.p))
            errorTexts.Add(text);
        ++errorCount;
        if (got)
            break;
        // The samples asked for are passed over.
        position += asked;
        // Limits how long one call may skip through damage before it gives up.
        if (attempt >= kMaxAttempts)
            return 0;
    }
    position += got;
    const uint32_t bytes = got ? PackOutput(got) : 0;
    decodeBuffer.used = bytes;
    DeliverBlock(block, bytes);
    block->bps = uint32_t(outputFormat->nAvgBytesPerSec) * 8;
    // The stream ends when the range is used up or when the library returns fewer samples than
    // asked. The second test is the one that works when the length is unknown.
    block->EndOfStream = remaining <= got || got < asked ? 1 : 0;
    return 1;
}

// Logs the errors passed over during decoding, then closes the file. The count and texts are
// cleared so that a second call does not repeat them.
uint32_t clDecoder_WavPack::Close(void*)
{
    if (errorCount) {
        XStr line(Num(errorCount).p);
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

// May be called repeatedly; with nothing open it returns 1 and logs nothing. The result is 0 only
// when the library counted CRC errors and errors are not being ignored.
uint32_t clDecoder_WavPack::CloseFile()
{
    const bool open = context || input.IsOpen() || correctionInput.IsOpen();
    if (!open)
        return 1;
    LogLine(L"->->", &Report, "Close");
    uint32_t result = 1;
    if (context) {
        // The count lives in the context, so it has to be read before the context is closed.
        const int damaged = WavpackGetNumErrors(context);
        if (damaged > 0) {
            XStr line(L"Error ");
            line.Append(Num(uint64_t(damaged)).p);
            line.Append(L" CRC errors detected, audio file corrupted.");
            if (ignoreErrors) {
                LogInformation(line.p, &Report);
            } else {
                LogError(line.p, &Report);
                result = 0;
            }
        }
        // The library may call CloseInput on its files here, so both inputs must still exist; the
        // Close calls below also cover an open that produced no context.
        WavpackCloseFile(context);
        context = nullptr;
    }
    input.Close();
    correctionInput.Close();
    LogLine(L"<-<-", &Report, "Close");
    return result;
}

// Changes are written as an APEv2 tag; ID3v1 is only read by this decoder.
bool clDecoder_WavPack::WriteTagSet(const wchar_t* path, NTag& changes)
{
    return WriteAPEv2TagFile(path, changes, &Report, "WriteIDTags");
}

bool clDecoder_WavPack::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    return EditAPEv2TagFile(path, edit, &Report, "WriteIDTags");
}

uint32_t clDecoder_WavPack::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    XStrList list;
    // The flag and the list go to the helper together: either the whole tag is removed or the
    // parsed names are.
    const bool all = ParseTagNames(names, list);
    if (!DeleteAPEv2TagFile(path, all, list, &Report, "DeleteATag"))
        return 0;
    LogLine(L"<-<-", &Report, "DeleteATag");
    return 1;
}
