#include "codecs/dsd/DecoderDSD.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".dff", L"DSDIFF (DFF)"},
    {L".dsf", L"DSD (DSF)"},
};

const wchar_t* const kStreamTypes[] = {L"audio/x-dff", nullptr};

const wchar_t* const kProcessing[] = {L"Decode to PCM", L"Embed as DoP", nullptr};
const wchar_t* const kDownSample[] = {L"96 kHz (recommended)",
                                      L"44.1 kHz",
                                      L"48 kHz",
                                      L"88.2 kHz",
                                      L"176 kHz (contains ultra-sonic noise)",
                                      L"192 kHz (contains ultra-sonic noise)",
                                      L"352 kHz (contains ultra-sonic noise)",
                                      nullptr};
const wchar_t* const kDecodeTo[] = {L"24 bit", L"16 bit", L"32 bit", L"32 bit float", L"64 bit float", nullptr};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"DSD Processing", L"CodecOptions\\DSDProcessing", kProcessing},
    {L"Decoding Down Sampling", L"CodecOptions\\DSDDownSample1", kDownSample},
    {L"Decode to", L"CodecOptions\\DSDDecodeTo", kDecodeTo},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"DSD Decoder";
    a.propertyElements =
        L"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains\rDSD Type\rRiff Chunks";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// DSF stores the earliest bit of each byte lowest; everything after the
// parser works with it highest.
struct BitReverse {
    uint8_t t[256];
    BitReverse()
    {
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b))
                    r |= uint8_t(0x80 >> b);
            t[i] = r;
        }
    }
};
const BitReverse kReverse;

// About what one read of DSF audio brings for PCM.
constexpr uint64_t kDsfBulkBytes = 65536;

// What a run of zero bytes at the end of the audio becomes: the idle
// pattern of the format (a run of zeros is full negative excursion, a click).
constexpr uint8_t kDsdPadding = 0xAA;

class InputSource : public DsdByteSource
{
public:
    explicit InputSource(DecoderInputFile& in) : in(in) {}
    uint32_t Read(void* buffer, uint32_t n) override
    {
        bool error = false;
        return in.Read(buffer, n, XFILE_POS_CURRENT, &error);
    }
    bool SeekTo(uint64_t offset) override
    {
        return offset <= uint64_t(INT64_MAX) && in.Seek(int64_t(offset), XFILE_SEEK_SET);
    }
    uint64_t Position() override { return uint64_t(std::max<int64_t>(0, in.Position())); }
    bool Size(uint64_t& size) override
    {
        bool unknown = false;
        const int64_t s = in.Size(&unknown);
        if (unknown || s < 0)
            return false;
        size = uint64_t(s);
        return true;
    }
    bool CanSeek() override { return !in.isURL; }

private:
    DecoderInputFile& in;
};

class FileSource : public DsdByteSource
{
public:
    explicit FileSource(XFile& f) : f(f) {}
    uint32_t Read(void* buffer, uint32_t n) override
    {
        uint64_t got = 0;
        if (!f.ReadFull(at, buffer, n, &got))
            return 0;
        at += got;
        return uint32_t(got);
    }
    bool SeekTo(uint64_t offset) override
    {
        at = offset;
        return true;
    }
    uint64_t Position() override { return at; }
    bool Size(uint64_t& size) override
    {
        bool error = false;
        const int64_t s = f.GetSize(&error);
        if (error || s < 0)
            return false;
        size = uint64_t(s);
        return true;
    }
    bool CanSeek() override { return true; }

private:
    XFile& f;
    uint64_t at = 0;
};

XStr ChunkText(const DsdChunkEntry& c)
{
    XStr s(L"'");
    s.Append(XStr(c.id.c_str(), false).p);
    s.Append(L"' ");
    s.Append(FormatFileSize(c.size, false).p);
    return s;
}

// Where a DSF file's tag is and whether an edit may touch it: a tag in
// front, or one at the offset the header names, which must lie after the
// audio and inside the file (a header pointing into the audio would have
// the writer overwrite it).
struct DsfTagPlace {
    bool ok = false;
    bool present = false;   // a valid tag is where the header says
    uint64_t offset = 0;    // where the tag is or goes
    uint64_t room = 0;      // bytes the present tag may occupy
    const wchar_t* error = nullptr;
};

DsfTagPlace LocateDsfTag(XFile& file, const DsdLayout& L)
{
    DsfTagPlace p;
    bool sizeError = false;
    const int64_t signedSize = file.GetSize(&sizeError);
    if (sizeError || signedSize < 0) {
        p.error = L"Error the file could not be read, tags not written.";
        return p;
    }
    const uint64_t size = uint64_t(signedSize);
    if (L.leadingTagSize) {
        p.ok = p.present = true;
        p.room = L.leadingTagSize;
        return p;
    }
    const uint64_t dataEnd = L.dataStart + L.dataSize;
    if (L.tagOffset == 0) {
        p.ok = true;
        p.offset = size;
        return p;
    }
    if (L.tagOffset < dataEnd || L.tagOffset > size) {
        p.error = L"Error the tag offset of the DSF header points outside the space after the audio, tags not written.";
        return p;
    }
    uint8_t h[10] = {};
    uint64_t got = 0;
    const bool read = L.tagOffset + 10 <= size && file.ReadFull(L.tagOffset, h, 10, &got) && got == 10;
    const uint64_t tag = read ? ID3v2HeaderTagSize(h) : 0;
    if (!tag && L.tagOffset != size) {
        p.error = L"Error the ID3v2 tag of the DSF file cannot be read, tags not written.";
        return p;
    }
    p.ok = true;
    p.present = tag != 0;
    p.offset = L.tagOffset;
    p.room = size - L.tagOffset;
    return p;
}

// The "DSD " chunk rewritten with the file's size and the tag's offset, and flushed.
bool RewriteDsfHeader(XFile& file, uint64_t tagOffset, const wchar_t*& error)
{
    FileSource src(file);
    uint64_t chunkOffset = 0, leading = 0;
    DsfHeaderChunk h;
    uint64_t got = 0;
    bool sizeError = false;
    const int64_t size = file.GetSize(&sizeError);
    if (!FindDsfHeader(src, chunkOffset, leading) || !file.ReadFull(chunkOffset, h.bytes, 28, &got) || got != 28 ||
        !h.Parse() || sizeError || size < 0) {
        error = L"Error the DSF header cannot be found after the tag write.";
        return false;
    }
    h.Set(uint64_t(size), tagOffset);
    if (!file.WriteFull(chunkOffset, h.bytes, 28) || !file.Commit()) {
        error = L"Error writing to file, disk full?";
        return false;
    }
    return true;
}

// One update of a DSF file's tag: the tag written by `edit` and the header
// patched with the new size and offset, made the file's by one commit. When
// the tag changes size its bytes move into a replacement beside the file;
// the header is patched there too, so the rename brings both or neither (a
// failure before it leaves the old file as it was). A tag that fits its
// room is written over the old one in place, the header after it.
bool WriteDsfTagAndHeader(TagID3v2& tag, uint64_t tagOffset, const std::function<bool()>& edit,
                          const STNStdReport* report, const char* context, const wchar_t* unreadable)
{
    tag.CommitMoves = false;
    if (!edit()) {
        LogJournalRefusal(tag.File, report, context);
        LogError(tag.File.WriteFailed() ? L"Error writing to file, disk full?" : unreadable, report, context);
        return false;
    }
    const wchar_t* error = nullptr;
    if (!RewriteDsfHeader(tag.File, tagOffset, error)) {
        LogJournalRefusal(tag.File, report, context);
        LogError(error, report, context);
        return false;
    }
    return true;
}

} // namespace

const STDecoderModule gDecoderModuleDSD = MakeDecoderModule<clDecoder_DSD>(L"DSD-sacd");

clDecoder_DSD::clDecoder_DSD(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    tagKeepMask = kKeepCDToc | kKeepArtwork | kKeepCRC;
    id3Overrides = &overrides;
    readTagsBeforeLibrary = false;
    takesTagEdits = true;
    if (!decimators.Make(kDsdMaxChannels))
        throw std::runtime_error("wtf?!");
}

clDecoder_DSD::~clDecoder_DSD()
{
    input.Close();
}

uint32_t clDecoder_DSD::Set(const wchar_t* key, STDecoderQuery* query)
{
    if (overrides.SetOption(key, query))
        return 0;
    if (TakeDsdModeKey(key, mode, &Report))
        return 0;
    return clCodecModule::Set(key, query);
}

uint32_t clDecoder_DSD::TargetRate(uint32_t option)
{
    static const uint32_t kRates[] = {96000, 44100, 48000, 88200, 176400, 192000, 352800};
    return option < std::size(kRates) ? kRates[option] : 96000;
}

void clDecoder_DSD::SampleType(uint32_t option, uint16_t& bits, bool& isFloat)
{
    isFloat = option == 3 || option == 4;
    bits = option == 1 ? 16 : option == 2 || option == 3 ? 32 : option == 4 ? 64 : 24;
}

void clDecoder_DSD::ResetForOpen()
{
    input.Close();
    layout = DsdLayout();
    bytesLeft = totalFrames = position = dropFrames = 0;
    ended = false;
    doublesToResampler = false;
    tagVersionText.Empty();
    stageFormat = WaveFormatDesc();
    stageFormat.SetSampleRate(0, false);
    decodeBuffer.used = 0;
    bulkAt = bulkEnd = 0;
    bulkLast = false;
    decimators.Reset();
}

bool clDecoder_DSD::InitLibrary(uint32_t)
{
    InputSource src(input);
    if (!ParseDsdContainer(src, layout)) {
        LogError(XStr(layout.error.c_str(), false).p, &Report, "Open");
        return false;
    }
    if (layout.rate < 8 || layout.channels == 0) {
        LogError(L"Error the DSD stream has no usable format.", &Report, "Open");
        return false;
    }
    if (mode == kDsdModeUnset)
        mode = CodecOption(kDSDProcessing) == 1 ? kDsdModeDoP : kDsdModePCM;
    const uint16_t ch = layout.channels;
    if (mode == kDsdModeDoP) {
        totalFrames = layout.dataSize / ch / 2;
        uint32_t dopRate = 0;
        if (layout.rate >= 2822400 && layout.rate <= 2866499)
            dopRate = 176400;
        else if (layout.rate >= 5644800 && layout.rate <= 5688899)
            dopRate = 352800;
        if (!dopRate) {
            LogError(L"DSD256 is not supported for DoP embed", &Report, "Open");
            return false;
        }
        outputFormat.SetPCM(ch, dopRate, 24);
        decimatedFormat = outputFormat;
    } else if (!SetupPCM()) {
        return false;
    }
    bytesLeft = layout.dataSize;
    const uint64_t readBytes = uint64_t(layout.isDsf ? layout.blockSize : kDsdiffReadBytes) * ch;
    const uint64_t workBytes = readBytes * std::max<uint32_t>(1, decimatedFormat->wBitsPerSample / 8);
    // A read per block group costs a system call per 8 KiB of stereo DSD64:
    // DSF to PCM reads about 64 KiB at once (small enough to stay in the
    // cache until it is decimated).
    const uint64_t bulkBytes = readBytes * std::max<uint64_t>(1, kDsfBulkBytes / readBytes);
    if (!readBuffer.SetSize(readBytes) || !interleaved.SetSize(readBytes) ||
        (mode == kDsdModePCM && (!filtered.SetSize(readBytes * sizeof(double)) || !workBuffer.SetSize(workBytes))) ||
        (mode == kDsdModePCM && layout.isDsf && !bulk.SetSize(bulkBytes))) {
        LogError(L"Error allocating internal buffer", &Report, "Open");
        return false;
    }
    return true;
}

bool clDecoder_DSD::SetupPCM()
{
    const uint32_t target = TargetRate(CodecOption(kDSDDownSample));
    uint16_t bits = 24;
    bool isFloat = false;
    SampleType(CodecOption(kDSDDecodeTo), bits, isFloat);
    const uint16_t ch = layout.channels;
    const uint32_t decimatedRate = layout.rate >> 3;
    decimatedFormat.SetPCM(ch, decimatedRate, bits);
    outputFormat.SetPCM(ch, target, bits);
    if (isFloat) {
        decimatedFormat.SetFormatTag(kWaveFormatIEEEFloat);
        outputFormat.SetFormatTag(kWaveFormatIEEEFloat);
    }
    // The length in whole milliseconds, then in frames of the target rate.
    const int64_t ms = int64_t(layout.dataSize * 8000 / ch / layout.rate);
    totalFrames = uint64_t(ms * int64_t(target) / 1000);
    if (decimatedRate >= 2822400 && target <= 192000) {
        stageFormat = outputFormat;
        stageFormat.SetSampleRate(192000, true);
    }
    if (!SetupConverters())
        return false;
    // Both converters change the rate only (the decimated samples have the
    // output's type and channels): the first one's resampler can take the
    // filter's doubles directly.
    const WaveFormatConverter& first = stageFormat->nSamplesPerSec ? stageConverter : finalConverter;
    doublesToResampler = first.resampler.core.IsSetUp();
    return true;
}

bool clDecoder_DSD::SetupConverters()
{
    const WaveFormatDesc* finalFrom = &decimatedFormat;
    if (stageFormat->nSamplesPerSec) {
        if (!stageConverter.Setup(decimatedFormat, stageFormat)) {
            XStr e(L"Error Converting from '");
            e.Append(decimatedFormat.Dump().p);
            e.Append(L"' to '");
            e.Append(stageFormat.Dump().p);
            e.Append(L"'");
            LogError(e.p, &Report);
            return false;
        }
        finalFrom = &stageFormat;
    }
    if (!finalConverter.Setup(*finalFrom, outputFormat)) {
        XStr e(L"Error Converting from '");
        e.Append(decimatedFormat.Dump().p);
        e.Append(L"' to '");
        e.Append(outputFormat.Dump().p);
        e.Append(L"'");
        LogError(e.p, &Report);
        return false;
    }
    return true;
}

void clDecoder_DSD::ReadIDTags(XStr& versionText)
{
    tags.Clear();
    versionText.Empty();
    if (!layout.isDsf || input.isURL)
        return;
    const int64_t size = input.Size();
    uint64_t offset = 0;
    if (!layout.leadingTagSize) {
        if (layout.tagOffset == 0 || size < 0 || layout.tagOffset >= uint64_t(size))
            return;
        offset = layout.tagOffset;
    }
    TagID3v2 tag(input.fd, offset);
    overrides.Apply(tag);
    tag.RoomLimit = layout.leadingTagSize ? layout.leadingTagSize : uint64_t(size) - offset;
    BaseTag* const readers[] = {&tag};
    ReadTagsWith(readers, 1, versionText);
    tagVersionText = versionText;
    input.Seek(int64_t(layout.dataStart), XFILE_SEEK_SET);
}

void clDecoder_DSD::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    properties.Add(kPropAudioQuality, kQualityPerfect);
    AddProperty(kPropSampleCount, SampleCountText(totalFrames));
    properties.Add(kPropGapless, GaplessText(true));
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    const XStr contains = ContainsText(tags, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    char type[64];
    std::snprintf(type, sizeof type, "DSD%u   %.4f MHz", layout.rate / 44100, layout.rate / 1000000.0);
    AddProperty(kPropDSDType, XStr(type, false));
    properties.Add(L"DSD Passthrough", mode == kDsdModeDoP ? L"Yes" : L"No");
    XStr chunks;
    for (const DsdChunkEntry& c : layout.chunks) {
        if (!chunks.IsEmpty())
            chunks.Append(L"   ");
        chunks.Append(ChunkText(c).p);
    }
    AddProperty(kPropRiffChunks, chunks);
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

void clDecoder_DSD::FillAudioInfo(STSnAudioInfo& info)
{
    const int64_t ms = int64_t(layout.dataSize * 8000 / layout.channels / layout.rate);
    FillAudioInfoFrom(info, int64_t(outputFormat->nAvgBytesPerSec) * 8, ms, input.Size());
}

bool clDecoder_DSD::CreateDecodeBuffers()
{
    if (mode == kDsdModePCM)
        return clCodecModule::CreateDecodeBuffers();
    LogLine(L"Creating Decode Buffer: ", &Report, nullptr, false);
    // One read of DSD bytes makes half as many DoP frames of three bytes.
    const uint64_t bytes = std::max<uint64_t>(uint64_t(layout.channels) * 24576, readBuffer.size / 2 * 3);
    if (!decodeBuffer.SetData(nullptr, uint32_t(bytes), outputFormat, false, false)) {
        LogLine(L"", &Report);
        LogError(L"Error allocating memory.", &Report, "Open");
        return false;
    }
    decodeBuffer.used = 0;
    LogLine(L"Created", &Report);
    return true;
}

bool clDecoder_DSD::StartDecoding()
{
    return rangeFirst == 0 || SetPosition(0) == 1;
}

uint64_t clDecoder_DSD::RangeEnd() const
{
    return rangeLast != kRangeToEnd && rangeLast < totalFrames ? rangeLast : totalFrames;
}

uint32_t clDecoder_DSD::ReadRaw(uint8_t* to, uint32_t limit)
{
    const uint32_t want = uint32_t(std::min<uint64_t>(limit, bytesLeft));
    bool error = false;
    const uint32_t got = want ? input.Read(to, want, XFILE_POS_CURRENT, &error) : 0;
    bytesLeft -= std::min<uint64_t>(bytesLeft, got);
    if (got < 128 || bytesLeft == 0)
        ended = true;
    return got;
}

uint32_t clDecoder_DSD::ReadDsfBlocks()
{
    const uint32_t ch = layout.channels, block = layout.blockSize;
    if (bulkAt >= bulkEnd) {
        bulkAt = 0;
        bulkEnd = ReadRaw(bulk.ptr, uint32_t(bulk.size));
        bulkLast = ended;
    }
    // The stream ends with the last group of the last read, as it ended
    // with the last read when each read was one group.
    const uint32_t got = std::min(ch * block, bulkEnd - bulkAt);
    group = bulk.ptr + bulkAt;
    bulkAt += got;
    ended = bulkLast && bulkAt >= bulkEnd;
    if (got == 0)
        return 0;
    // As ReadDsd pads for PCM: only the bytes every channel has are
    // frames, the rest of each block becomes the idle pattern.
    const uint32_t lastStart = (ch - 1) * block;
    const uint32_t frames = got > lastStart ? std::min(block, got - lastStart) : 0;
    if (frames < block)
        for (uint32_t c = 0; c < ch; ++c)
            std::memset(group + size_t(c) * block + frames, kReverse.t[kDsdPadding], block - frames);
    return block;
}

uint32_t clDecoder_DSD::ReadDsd(bool padForPCM)
{
    const uint32_t ch = layout.channels;
    const uint32_t got = ReadRaw(readBuffer.ptr, uint32_t(readBuffer.size));
    if (got == 0)
        return 0;
    uint8_t* out = interleaved.ptr;
    if (layout.isDsf) {
        // One block per channel; a short read leaves the later channels
        // short: only the bytes every channel has are frames.
        const uint32_t block = layout.blockSize;
        const uint32_t lastStart = (ch - 1) * block;
        uint32_t frames = got > lastStart ? std::min(block, got - lastStart) : 0;
        const uint8_t* in = readBuffer.ptr;
        for (uint32_t c = 0; c < ch; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                out[size_t(i) * ch + c] = kReverse.t[in[size_t(c) * block + i]];
        if (padForPCM && frames < block) {
            std::memset(out + size_t(frames) * ch, kDsdPadding, size_t(block - frames) * ch);
            frames = block;
        }
        return frames;
    }
    std::memcpy(out, readBuffer.ptr, got);
    uint32_t frames = got / ch;
    if (padForPCM && got % ch) {
        std::memset(out + got, kDsdPadding, ch - got % ch);
        ++frames;
    }
    return frames;
}

bool clDecoder_DSD::DecodeDoP(STDecodeBlock* block)
{
    const uint64_t end = RangeEnd();
    uint32_t frames = position < end && !ended ? ReadDsd(false) : 0;
    uint64_t pairs = frames / 2;
    // Frames before a seek's target are read but not handed on.
    const uint64_t skip = std::min(dropFrames, pairs);
    dropFrames -= skip;
    position += skip;
    pairs = std::min<uint64_t>(pairs - skip, end > position ? end - position : 0);
    const uint32_t ch = layout.channels;
    const uint8_t* stop = PackDoP(interleaved.ptr + skip * 2 * ch, size_t(pairs), ch, decodeBuffer.data);
    const uint32_t bytes = uint32_t(stop - decodeBuffer.data);
    position += pairs;
    if (position >= end)
        ended = true;
    decodeBuffer.used = bytes;
    DeliverBlock(block, bytes);
    return true;
}

bool clDecoder_DSD::Append(const PCMBuffer& pcm)
{
    if (pcm.used == 0)
        return true;
    const uint64_t need = uint64_t(decodeBuffer.used) + pcm.used;
    if (need > decodeBuffer.capacity && (need > UINT32_MAX || !decodeBuffer.Resize(uint32_t(need), false, true)))
        return false;
    std::memcpy(decodeBuffer.data + decodeBuffer.used, pcm.data, pcm.used);
    decodeBuffer.used += pcm.used;
    return true;
}

bool clDecoder_DSD::DecodePCM(STDecodeBlock* block)
{
    const uint64_t end = RangeEnd();
    const uint32_t ch = layout.channels;
    const uint32_t frameBytes = std::max<uint32_t>(1, outputFormat->nBlockAlign);
    if (position >= end)
        ended = true;
    while (!ended) {
        // DSF blocks are decimated where they lie, one channel after the
        // other, without interleaving them first.
        const bool planar = layout.isDsf && !referencePath;
        const uint32_t frames = planar ? ReadDsfBlocks() : ReadDsd(true);
        // Data that ends before the length the header gives still ends the
        // stream: the filters are flushed, or their last samples would be lost.
        if (frames == 0 && !ended)
            break;
        uint8_t* dsd = planar ? group : interleaved.ptr;
        const size_t count = size_t(frames) * ch;
        // Where byte i of the interleaved order (frame i / ch, channel i % ch) is.
        const size_t block = layout.blockSize;
        auto at = [&](size_t i) -> uint8_t& { return planar ? dsd[(i % ch) * block + i / ch] : dsd[i]; };
        // Zero bytes at the end (the padding of a last DSF block) become the
        // idle pattern, so that the track ends without a click.
        size_t zeros = 0;
        while (zeros < count && at(count - 1 - zeros) == 0)
            ++zeros;
        if (zeros > 10)
            for (size_t k = 1; k <= zeros; ++k)
                at(count - k) = planar ? kReverse.t[kDsdPadding] : kDsdPadding;
        const uint32_t before = decodeBuffer.used / frameBytes;
        const uint16_t bits = decimatedFormat->wBitsPerSample;
        const bool isFloat = decimatedFormat->wFormatTag == kWaveFormatIEEEFloat;
        // The filter's samples of frames from..from + n, interleaved at out.
        auto decimate = [&](size_t from, size_t n, double* out) {
            if (planar)
                decimators.TranslatePlanar(dsd + from, n, block, ch, true, out);
            else
                decimators.Translate(dsd + from * ch, n, ch, false, out);
        };
        bool ok = true, appended = true;
        auto append = [&](const PCMBuffer& pcm) { return (appended = Append(pcm)); };
        if (doublesToResampler && !referencePath) {
            // The first converter changes only the rate: the filter writes
            // straight into its resampler's input, the samples as the
            // decimated type holds them, without packing them into bytes
            // and reading them back.
            const bool staged = stageFormat->nSamplesPerSec != 0;
            SampleRateConverter& first = staged ? stageConverter.resampler : finalConverter.resampler;
            // At least one pass, so that a read that brought nothing at the
            // end still flushes the converters.
            size_t done = 0;
            do {
                uint32_t room = 0;
                double* to = first.InputRoom(room);
                if (!to) {
                    ok = false;
                    break;
                }
                const size_t n = std::min<size_t>(room, frames - done);
                decimate(done, n, to);
                QuantizeDecimated(to, n * ch, bits, isFloat);
                done += n;
                const bool last = ended && done == frames;
                ok = first.CommitInput(uint32_t(n), last);
                if (ok && staged && (first.output.used || last))
                    ok = finalConverter.Convert(first.output, outputFormat, false, last) && append(finalConverter.output);
                else if (ok && !staged)
                    ok = append(first.output);
            } while (ok && done < frames);
        } else {
            double* pcm = reinterpret_cast<double*>(filtered.ptr);
            decimate(0, frames, pcm);
            const uint8_t* stop = StoreDecimated(pcm, count, bits, isFloat, workBuffer.ptr);
            PCMBuffer in(workBuffer.ptr, uint32_t(stop - workBuffer.ptr), decimatedFormat, true);
            const PCMBuffer* converted = &in;
            if (stageFormat->nSamplesPerSec) {
                ok = stageConverter.Convert(in, stageFormat, false, ended);
                converted = &stageConverter.output;
            }
            ok = ok && finalConverter.Convert(*converted, outputFormat, false, ended) && append(finalConverter.output);
        }
        if (!ok) {
            LogError(appended ? L"Error converting the decimated DSD audio." : L"Error allocating memory.", &Report,
                     "DecodeBlock");
            return false;
        }
        uint64_t delivered = decodeBuffer.used / frameBytes - before;
        // Frames before a seek's target are decoded (the filters need them)
        // but not handed on.
        if (dropFrames && delivered) {
            const uint64_t skip = std::min(dropFrames, delivered);
            uint8_t* from = decodeBuffer.data + size_t(before) * frameBytes;
            std::memmove(from, from + skip * frameBytes, size_t(delivered - skip) * frameBytes);
            decodeBuffer.used -= uint32_t(skip * frameBytes);
            delivered -= skip;
            dropFrames -= skip;
            position += skip;
        }
        if (position + delivered >= end) {
            decodeBuffer.used = uint32_t((before + (end - position)) * frameBytes);
            position = end;
            ended = true;
            break;
        }
        position += delivered;
        if (decodeBuffer.capacity - decodeBuffer.used < workBuffer.size)
            break;
    }
    DeliverBlock(block, decodeBuffer.used);
    return true;
}

uint32_t clDecoder_DSD::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !input.IsOpen())
        return 0;
    decodeBuffer.used = 0;
    const int64_t done = int64_t(position > rangeFirst ? position - rangeFirst : 0);
    block->PositionMsec = uint64_t(std::max<int64_t>(0, outputFormat.BytesToMs(done * outputFormat->nBlockAlign)));
    if (ended) {
        DeliverBlock(block, 0);
        block->EndOfStream = 1;
        return 1;
    }
    const bool ok = mode == kDsdModeDoP ? DecodeDoP(block) : DecodePCM(block);
    if (!ok)
        return 0;
    block->bps = uint32_t(outputFormat->nAvgBytesPerSec) * 8;
    block->EndOfStream = ended ? 1 : 0;
    return 1;
}

uint32_t clDecoder_DSD::SetPosition(uint64_t frame)
{
    if (!input.IsOpen())
        return 0;
    LogLine(L"->->", &Report, "SetPosition");
    const uint64_t target = std::min(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), totalFrames);
    // The byte offset of the frame, cut to the start of a whole read unit:
    // a DSF block group, or a step of every channel in DSDIFF.
    const uint64_t unit = layout.isDsf ? uint64_t(layout.blockSize) * layout.channels
                                       : uint64_t(kDsdiffReadBytes) * layout.channels;
    const uint64_t share = totalFrames ? uint64_t((unsigned __int128)target * layout.dataSize / totalFrames) : 0;
    const uint64_t offset = share / unit * unit;
    // The frame the audio at that offset starts with.
    const uint64_t perChannel = offset / layout.channels;
    position = mode == kDsdModeDoP
                   ? perChannel / 2
                   : uint64_t((unsigned __int128)perChannel * 8 * outputFormat->nSamplesPerSec / layout.rate);
    position = std::min(position, target);
    dropFrames = target - position;
    bytesLeft = layout.dataSize - offset;
    ended = bytesLeft == 0;
    bulkAt = bulkEnd = 0;
    bulkLast = false;
    // The filters start afresh at the new place, as they did at the open:
    // their history of the old place would make what a seek gives depend
    // on what was decoded before it, and the converters took their end
    // mark at the end of the stream.
    bool ok = true;
    if (mode == kDsdModePCM) {
        decimators.Reset();
        ok = SetupConverters();
    }
    ok = ok && input.Seek(int64_t(layout.dataStart + offset), XFILE_SEEK_SET);
    LogLine(L"<-<-", &Report, "SetPosition");
    return ok ? 1 : 0;
}

uint32_t clDecoder_DSD::Close(void*)
{
    LogLine(L"->->", &Report, "Close");
    input.Close();
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}

bool clDecoder_DSD::WriteTagSet(const wchar_t* path, NTag& changes)
{
    return WriteTags(path, changes, 0);
}

bool clDecoder_DSD::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    if (edit.set.Count() == 0) {
        const std::wstring names = TagEditRemovalNames(edit);
        return DeleteATag(path, edit.removeAll ? nullptr : names.c_str()) == 1;
    }
    // Removals as emptied fields beside the new ones (with removeAll, the
    // new ones as the whole tag): one write of the tag and the header.
    NTag fields = edit.removeAll ? edit.set : TagEditAsFields(edit);
    return WriteTags(path, fields, edit.removeAll ? 2 : 0);
}

bool clDecoder_DSD::WriteTags(const wchar_t* path, NTag& changes, int flags)
{
    TagID3v2 tag(-1, 0);
    if (!OpenFileForTagWrite(tag.File, path, &Report, false, "WriteIDTags"))
        return false;
    FileSource src(tag.File);
    uint64_t chunkOffset = 0, leading = 0;
    // DSDIFF files keep no tags.
    if (!FindDsfHeader(src, chunkOffset, leading))
        return true;
    DsdLayout L;
    if (!ParseDsdContainer(src, L)) {
        LogError(L"Error the DSF file cannot be read, tags not written.", &Report, "WriteIDTags");
        return false;
    }
    const DsfTagPlace place = LocateDsfTag(tag.File, L);
    if (!place.ok) {
        LogError(place.error, &Report, "WriteIDTags");
        return false;
    }
    tag.TagOffset = place.offset;
    tag.RoomLimit = place.present ? place.room : 0;
    tag.SetOption(L"ID3v2EncodeUni");
    overrides.Apply(tag);
    return WriteDsfTagAndHeader(tag, place.offset, [&] { return tag.Write(changes, flags); }, &Report, "WriteIDTags",
                                L"Error the ID3v2 tag of the file cannot be read, tags not written.");
}

uint32_t clDecoder_DSD::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    XStrList list;
    const bool all = ParseTagNames(names, list) || list.Count() == 0 || list.GetAt(0)->IsEmpty();
    TagID3v2 tag(-1, 0);
    // Existing files only.
    if (!OpenFileForTagWrite(tag.File, path, &Report, false, "DeleteATag"))
        return 0;
    FileSource src(tag.File);
    uint64_t chunkOffset = 0, leading = 0;
    if (!FindDsfHeader(src, chunkOffset, leading)) {
        LogLine(L"<-<-", &Report, "DeleteATag");
        return 1;
    }
    DsdLayout L;
    if (!ParseDsdContainer(src, L)) {
        LogError(L"Error the DSF file cannot be read, tags not removed.", &Report, "DeleteATag");
        return 0;
    }
    const DsfTagPlace place = LocateDsfTag(tag.File, L);
    if (!place.ok) {
        LogError(place.error, &Report, "DeleteATag");
        return 0;
    }
    if (!place.present) {
        // Nothing to remove.
        LogLine(L"<-<-", &Report, "DeleteATag");
        return 1;
    }
    tag.TagOffset = place.offset;
    tag.RoomLimit = place.room;
    overrides.Apply(tag);
    const wchar_t* error = nullptr;
    bool ok = true;
    if (all && !L.leadingTagSize) {
        // The header stops naming the tag and its bytes go in one edit (its
        // journal makes it whole): a failure or a kill anywhere leaves the
        // old file.
        DsfHeaderChunk h;
        uint64_t got = 0;
        ok = tag.File.ReadFull(L.dsdChunkOffset, h.bytes, 28, &got) && got == 28 && h.Parse();
        if (ok) {
            h.Set(place.offset, 0);
            ok = tag.File.WriteFull(L.dsdChunkOffset, h.bytes, 28) && tag.File.SetSize(int64_t(place.offset)) &&
                 tag.File.Commit();
        }
        error = L"Error writing to file, disk full?";
    } else {
        NTag named = NamedTagsToDelete(list);
        if (!WriteDsfTagAndHeader(
                tag, all ? 0 : place.offset, [&] { return all ? tag.RemoveTag() : tag.Write(named, 1); }, &Report,
                "DeleteATag", L"Error the ID3v2 tag of the file cannot be read, tags not removed."))
            return 0;
    }
    if (!ok) {
        LogError(error, &Report, "DeleteATag");
        return 0;
    }
    LogLine(L"<-<-", &Report, "DeleteATag");
    return 1;
}
