#include "codecs/vorbis/DecoderOggVorbis.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".ogg", L"Ogg Vorbis"},
    {L".oga", L"Ogg Vorbis"},
};

const wchar_t* const kStreamTypes[] = {
    L"audio/ogg", L"application/ogg", L"audio/x-ogg", L"application/x-ogg", nullptr,
};

const wchar_t* const kNoYes[] = {L"No", L"Yes", nullptr};
const wchar_t* const kLabel[] = {L"Leave as Label", L"Label to Organization", nullptr};
const wchar_t* const kConductor[] = {L"Leave as Conductor", L"Conductor to Performer", nullptr};
const wchar_t* const kComment[] = {L"Leave as Comment", L"Comment to Description", nullptr};
const wchar_t* const kYear[] = {L"Year to Date", L"Leave as Year", nullptr};
const wchar_t* const kTrack[] = {L"Track to TrackNumber", L"Leave as Track", nullptr};
const wchar_t* const kDisc[] = {L"Disc to DiscNumber", L"Leave as Disc", nullptr};
const wchar_t* const kAlbumArtist[] = {L"Album Artist to AlbumArtist", L"Leave as Album Artist", nullptr};
const wchar_t* const kAlbumArt[] = {L"Store", L"Drop", nullptr};
const wchar_t* const kOutput[] = {L"16 bit", L"32 bit IEEE Float", nullptr};
const wchar_t* const kErrors[] = {L"Report as Information", L"Report as Error", L"Ignore", nullptr};

const STDecoderOptionRow kTagOptions[] = {
    {L"Force Uppercase Elements", L"Tagging\\OggTagForceUppercase", kNoYes},
    {L"Vorbis Comment Mapping #1", L"Tagging\\OGGVCMap_Label1", kLabel},
    {L"Vorbis Comment Mapping #2", L"Tagging\\OGGVCMap_Conductor1", kConductor},
    {L"Vorbis Comment Mapping #3", L"Tagging\\OGGVCMap_Comment1", kComment},
    {L"Vorbis Comment Mapping #4", L"Tagging\\OGGVCMap_Year", kYear},
    {L"Vorbis Comment Mapping #5", L"Tagging\\OGGVCMap_Track", kTrack},
    {L"Vorbis Comment Mapping #6", L"Tagging\\OGGVCMap_Disc", kDisc},
    {L"Vorbis Comment Mapping #7", L"Tagging\\OGGVCMap_AlbumArtist", kAlbumArtist},
    {L"Album Art", L"Tagging\\OGGVC_AlbumArt", kAlbumArt},
};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Output", L"CodecOptions\\OggDecodeTo", kOutput},
    {L"Stream Errors", L"CodecOptions\\OggReportErrors", kErrors},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"Ogg Vorbis Decoder";
    a.propertyElements = L"Audio Quality\rChannel Coupling\rEncoder\rEncoder Settings\rSample Count\rGapless\rID "
                         L"Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.tagOptions = kTagOptions;
    a.tagOptionCount = int(std::size(kTagOptions));
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// Vendor strings of released encoders and the release each one is.
const struct {
    const wchar_t* vendor;
    const wchar_t* release;
} kVendorReleases[] = {
    {L"Xiph.Org libVorbis I 20090709", L"Vorbis 1.2.3"},
    {L"Xiph.Org libVorbis I 20070622", L"Vorbis 1.2.0"},
    {L"Xiph.Org libVorbis I 20050304", L"Vorbis 1.1.2"},
    {L"Xiph.Org libVorbis I 20030909", L"Vorbis 1.0.1"},
    {L"Xiph.Org libVorbis I 20020717", L"Vorbis 1.0.0"},
    {L"Xiphophorus libVorbis I 20010615", L"Vorbis 1.0.0 RC1"},
    {L"Xiphophorus libVorbis I 20010813", L"Vorbis 1.0.0 RC2"},
    {L"Xiphophorus libVorbis I 20011217", L"Vorbis 1.0.0 RC3"},
    {L"Xiphophorus libVorbis I 20011231", L"Vorbis 1.0.0 RC3"},
    {L"Xiphophorus libVorbis I 20000508", L"Vorbis 1.0.0 Beta 1, or 2"},
    {L"Xiphophorus libVorbis I 20001031", L"Vorbis 1.0.0 Beta 3"},
    {L"Xiphophorus libVorbis I 20010225", L"Vorbis 1.0.0 Beta 4"},
    {L"Xiphophorus libVorbis I 20010816 (GTune 1)", L"Vorbis 1.0.0 RC2 (GT1)"},
    {L"Xiphophorus libVorbis I 20011014 (GTune 2)", L"Vorbis 1.0.0 RC2 (GT2)"},
    {L"Xiph.Org/Sjeng.Org libVorbis I 20020717 (GTune 3, beta 1)", L"Vorbis 1.0.0 GT3B1"},
};

// Reads the first bytes of a file or address; the count read.
size_t ReadFirstBytes(const wchar_t* path, uint8_t* buffer, uint32_t count)
{
    if (!path || !*path)
        return 0;
    DecoderInputFile in;
    if (!in.Open(XStr(path), 0))
        return 0;
    uint32_t got = 0;
    while (got < count) {
        bool error = false;
        const uint32_t n = in.Read(buffer + got, count - got, XFILE_POS_CURRENT, &error);
        if (error || n == 0)
            break;
        got += n;
    }
    in.Close();
    return got;
}

// Whether the file begins with a whole Ogg page whose first packet is no
// Vorbis identification header: a stream of another codec. A start cut
// short or damaged before the page ends, and a Vorbis stream that
// vorbisfile refused after it, are a damaged file rather.
bool BeginsWithOtherOggStream(const wchar_t* path)
{
    // The page header, its segment table, and as much of the body as the
    // table says; each read may bring fewer bytes than asked for.
    std::vector<uint8_t> page(27 + 255 + 255 * 255);
    DecoderInputFile in;
    if (!path || !*path || !in.Open(XStr(path), 0))
        return false;
    uint32_t got = 0;
    const auto readTo = [&](uint32_t count) {
        while (got < count) {
            bool error = false;
            const uint32_t n = in.Read(page.data() + got, count - got, XFILE_POS_CURRENT, &error);
            if (error || n == 0)
                return false;
            got += n;
        }
        return true;
    };
    bool other = false;
    if (readTo(27) && std::memcmp(page.data(), "OggS", 4) == 0 && page[4] == 0 && readTo(27 + uint32_t(page[26]))) {
        uint32_t body = 0;
        for (uint32_t i = 0; i < page[26]; ++i)
            body += page[27 + i];
        const uint32_t start = 27 + uint32_t(page[26]);
        other = readTo(start + body) && !(body >= 7 && std::memcmp(page.data() + start, "\x01vorbis", 7) == 0);
    }
    in.Close();
    return other;
}

bool BytesAreNoCase(const uint8_t* at, const char* text)
{
    for (size_t i = 0; text[i]; ++i) {
        char c = char(at[i]);
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != text[i])
            return false;
    }
    return true;
}

} // namespace

const STDecoderModule gDecoderModuleOggVorbis = MakeDecoderModule<clDecoder_OggVorbis>(L"Ogg Vorbis");

clDecoder_OggVorbis::clDecoder_OggVorbis(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    honoursDecodeAs = true;
    // vorbisfile parses the comment header itself.
    readTagsBeforeLibrary = false;
    tagKeepMask = kKeepCDToc | kKeepArtwork;
    takesTagEdits = true;
}

clDecoder_OggVorbis::~clDecoder_OggVorbis()
{
    if (libraryOpen || input.IsOpen() || subActive)
        CloseFile();
}

XStr clDecoder_OggVorbis::MapCommentNames(const XStr& name, bool writing)
{
    XStr out = name;
    LoadVorbisCommentMap(out, writing);
    return out;
}

bool clDecoder_OggVorbis::IsOggFLAC(const wchar_t* path)
{
    uint8_t b[40];
    return ReadFirstBytes(path, b, sizeof b) == sizeof b && BytesAreNoCase(b + 29, "FLAC");
}

bool clDecoder_OggVorbis::IsOggOpus(const wchar_t* path)
{
    uint8_t b[40];
    return ReadFirstBytes(path, b, sizeof b) == sizeof b && BytesAreNoCase(b + 28, "OPUS");
}

// ---- vorbisfile's callbacks over the module's input ----

size_t clDecoder_OggVorbis::ReadCallback(void* ptr, size_t size, size_t count, void* source)
{
    auto* self = static_cast<clDecoder_OggVorbis*>(source);
    if (size == 0)
        size = 1;
    // vorbisfile takes a 0 with errno set for a failure and without for the end.
    if (self->inputFailed || count > (size_t(1) << 30) / size) {
        errno = EIO;
        return 0;
    }
    bool error = false;
    uint32_t got = 0;
    try {
        got = self->input.Read(ptr, uint32_t(size * count), XFILE_POS_CURRENT, &error);
    } catch (...) {
        error = true;
    }
    if (error) {
        self->inputFailed = true;
        errno = EIO;
        return 0;
    }
    if (got == 0)
        errno = 0;
    return got / size;
}

int clDecoder_OggVorbis::SeekCallback(void* source, ogg_int64_t offset, int whence)
{
    auto* self = static_cast<clDecoder_OggVorbis*>(source);
    self->endOffset = -1;
    if (self->inputFailed || !self->input.seekable)
        return -1;
    // vorbisfile asks for the end only to learn the length: an address would
    // need a new request for it, so only the size is remembered; the next
    // real seek moves the input.
    if (whence == SEEK_END && offset == 0) {
        bool unknown = false;
        const int64_t size = self->input.Size(&unknown);
        if (unknown || size < 0)
            return -1;
        self->endOffset = size;
        return 0;
    }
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

int clDecoder_OggVorbis::CloseCallback(void*)
{
    return 0;
}

long clDecoder_OggVorbis::TellCallback(void* source)
{
    auto* self = static_cast<clDecoder_OggVorbis*>(source);
    return long(self->endOffset >= 0 ? self->endOffset : self->input.Position());
}

// ---- Open ----

uint32_t clDecoder_OggVorbis::Open(STDecoderOpen* request)
{
    pendingRequest = request;
    subOpenResult = 0;
    const uint32_t result = clCodecModule::Open(request);
    pendingRequest = nullptr;
    return subActive ? subOpenResult : result;
}

void clDecoder_OggVorbis::ResetForOpen()
{
    // A file still open from an earlier Open is closed first.
    if (libraryOpen || input.IsOpen() || subActive)
        CloseFile();
    position = 0;
    totalFrames = -1;
    bitstream = -1;
    endOffset = -1;
    errorReported = inputFailed = subActive = delivered = false;
    seekByDecoding = -1;
    lastBitrate = 0;
    decodeBuffer.used = 0;
    floatOutput = highestQuality || CodecOption(kOggDecodeTo) != 0;
    if (floatOutput)
        LogLine(L"Decoding as High Quality", &Report);
    errorMode = CodecOption(kOggReportErrors);
}

bool clDecoder_OggVorbis::LoadSubDecoder(const wchar_t* path, const char* context)
{
    const bool flac = IsOggFLAC(path);
    if (!flac && !IsOggOpus(path)) {
        // Only a stream that begins whole is one of a format nobody here
        // decodes; a cut or damaged copy is no such thing.
        if (BeginsWithOtherOggStream(path))
            LogError(L"Unsupported file format.", &Report, context);
        else
            LogError(L"Error opening ogg file: its headers are cut short or damaged.", &Report, context);
        return false;
    }
    LogLine(flac ? L"Audio file is Ogg-FLAC" : L"Audio file is Ogg-Opus", &Report);
    LogLine(flac ? L"Loading FLAC Sub-Decoder" : L"Loading Opus Sub-Decoder", &Report);
    if (!subDecoder.LoadFor(flac ? L"abc.flac" : L"abc.opus", &Report)) {
        LogError(flac ? L"Error loading FLAC Sub-Decoder" : L"Error loading Opus Sub-Decoder", &Report, context);
        return false;
    }
    return true;
}

bool clDecoder_OggVorbis::InitLibrary(uint32_t)
{
    static const ov_callbacks kCallbacks = {&ReadCallback, &SeekCallback, &CloseCallback, &TellCallback};
    const int result = ov_open_callbacks(this, &vf, nullptr, 0, kCallbacks);
    if (result == OV_ENOTVORBIS && pendingRequest) {
        // Not Vorbis: the whole open goes to the module of what it is.
        const XStr path = input.url;
        input.Close();
        if (!LoadSubDecoder(path.p, "Open"))
            return false;
        subActive = true;
        STDecoderQuery range{};
        range.RangeStart = rangeFirst;
        range.RangeEnd = rangeLast;
        subDecoder.Set(L"Set Decode Range", &range);
        subOpenResult = subDecoder.Open(pendingRequest);
        return false;
    }
    if (result < 0) {
        XStr e = XStrFormat(L"Error opening ogg file (%i)", result);
        LogError(e.p, &Report, "Open");
        return false;
    }
    libraryOpen = true;
    LogLine(L"Reading File Info", &Report);
    const vorbis_info* vi = ov_info(&vf, -1);
    if (!vi || vi->channels < 1 || vi->channels > 255 || vi->rate < 1 || vi->rate > INT32_MAX) {
        LogError(L"Error the Vorbis stream has no usable header.", &Report, "Open");
        return false;
    }
    outputFormat.SetPCM(uint16_t(vi->channels), uint32_t(vi->rate), floatOutput ? 32 : 16);
    if (floatOutput)
        outputFormat.SetFormatTag(kWaveFormatIEEEFloat);
    decodeBuffer.SetData(nullptr, 0, outputFormat, false, false);
    LogLine(L"Read", &Report);
    if (ov_seekable(&vf) && !CheckLinkLengths()) {
        LogError(L"Error reading file.", &Report, "Open");
        return false;
    }
    const ogg_int64_t total = ov_pcm_total(&vf, -1);
    totalFrames = total >= 0 ? total : -1;
    return true;
}

namespace {

// A page of the logical stream near the end of a link.
struct TailPage {
    int64_t offset;
    int64_t granule;   // -1: no packet ends on the page
    int packets;       // packets that end on the page
};

// The audio of a link as its packets give it, page after page: the three
// header packets come first; an audio packet gives a quarter of its own
// block and a quarter of the one before it (the link's first gives
// nothing).
struct LinkAudio {
    int64_t packets = 0;      // headers included
    long previousBlock = 0;   // of the last audio packet
    int64_t samples = 0;      // the link's audio up to the end of the last page
    int64_t lastPacket = 0;   // the samples of the last audio packet ending on the last page

    // Takes the next page of the link's stream; false when its packets
    // cannot be counted (a gap, or a packet that is no Vorbis audio).
    bool Page(ogg_stream_state& os, ogg_page& og, vorbis_info* vi)
    {
        if (ogg_stream_pagein(&os, &og) != 0)
            return false;
        lastPacket = 0;
        for (;;) {
            ogg_packet op;
            const int r = ogg_stream_packetout(&os, &op);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
            if (++packets <= 3)
                continue;
            const long block = vorbis_packet_blocksize(vi, &op);
            if (block < 0)
                return false;
            lastPacket = previousBlock ? previousBlock / 4 + block / 4 : 0;
            samples += lastPacket;
            previousBlock = block;
        }
    }
    // The link holds audio pages.
    bool HasAudio() const { return packets > 3; }
};

// Whether the granule position of a later page (b) fits that of an earlier
// one (a) by the audio between them; the last page of a link may cut its
// last packet short.
struct GranuleMark {
    int64_t granule;
    int64_t samples;      // LinkAudio::samples after the page
    int64_t lastPacket;
    bool last;            // the link's last page
};

bool GranulesFit(const GranuleMark& a, const GranuleMark& b)
{
    const int64_t audio = b.samples - a.samples;
    if (b.last)
        return b.granule <= a.granule + audio && b.granule >= a.granule + audio - b.lastPacket;
    return b.granule == a.granule + audio;
}

} // namespace

bool clDecoder_OggVorbis::NextPage(ogg_sync_state& oy, ogg_page& og, int64_t& offset, int64_t end, bool& error)
{
    for (;;) {
        const long n = ogg_sync_pageseek(&oy, &og);
        if (n > 0)
            return true;
        if (n < 0)
            continue;
        // The pages held are all taken before the input ends them.
        if (offset >= end)
            return false;
        const uint32_t want = uint32_t(std::min<int64_t>(65536, end - offset));
        char* buffer = ogg_sync_buffer(&oy, long(want));
        const uint32_t got = buffer ? input.Read(buffer, want, XFILE_POS_CURRENT, &error) : 0;
        if (error || got == 0)
            return false;
        ogg_sync_wrote(&oy, long(got));
        offset += got;
    }
}

bool clDecoder_OggVorbis::LinkStartFits(int link, int64_t& start)
{
    start = vf.pcmlengths[link * 2];
    const int64_t begin = vf.offsets[link], end = link + 1 < vf.links ? vf.offsets[link + 1] : vf.end;
    vorbis_info* vi = vf.vi ? &vf.vi[link] : nullptr;
    if (!vi || end <= begin || !input.Seek(begin, XFILE_SEEK_SET))
        return true;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    ogg_stream_state os;
    ogg_stream_init(&os, int(vf.serialnos[link]));
    LinkAudio audio;
    std::vector<GranuleMark> marks;
    bool counted = true, error = false;
    int64_t offset = begin;
    // Three pages with a granule position decide; a link's pages are read
    // up to 16 MiB for them.
    ogg_page og;
    while (counted && marks.size() < 3 && offset - begin < (int64_t(16) << 20) && NextPage(oy, og, offset, end, error)) {
        if (ogg_page_serialno(&og) != vf.serialnos[link])
            continue;
        counted = audio.Page(os, og, vi);
        if (counted && audio.HasAudio() && ogg_page_granulepos(&og) != -1)
            marks.push_back({int64_t(ogg_page_granulepos(&og)), audio.samples, audio.lastPacket, ogg_page_eos(&og) != 0});
    }
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    // Pages that cannot be counted leave the position vorbisfile took.
    if (!counted || error || marks.size() < 2 || GranulesFit(marks[0], marks[1]))
        return true;
    // The first page with a granule position that the next one confirms
    // tells where the link starts; without one it starts at 0.
    start = 0;
    for (size_t i = 1; i + 1 < marks.size(); ++i)
        if (GranulesFit(marks[i], marks[i + 1])) {
            start = std::max<int64_t>(0, marks[i].granule - marks[i].samples);
            break;
        }
    return false;
}

int64_t clDecoder_OggVorbis::DoubtfulLinkRecount(int link)
{
    // The last link's end is the end of the file (vorbisfile's offset after
    // it is where its last page begins).
    const int64_t begin = vf.dataoffsets[link], end = link + 1 < vf.links ? vf.offsets[link + 1] : vf.end;
    const long serial = vf.serialnos[link];
    const vorbis_info* vi = ov_info(&vf, link);
    if (!vi || end <= begin)
        return -1;
    const int64_t shortBlock = vorbis_info_blocksize(const_cast<vorbis_info*>(vi), 0);
    const int64_t longBlock = vorbis_info_blocksize(const_cast<vorbis_info*>(vi), 1);
    // The audio pages of the link's stream in the last `window` bytes,
    // widened until three of them carry a granule position, the link's
    // audio is all read, or 16 MiB are (the pages found then decide).
    std::vector<TailPage> pages;
    for (int64_t window = 65536;; window *= 2) {
        const int64_t from = std::max(begin, end - window);
        pages.clear();
        ogg_sync_state oy;
        ogg_sync_init(&oy);
        char* buffer = ogg_sync_buffer(&oy, long(end - from));
        bool error = false;
        uint32_t got = 0;
        if (buffer && input.Seek(from, XFILE_SEEK_SET))
            while (got < uint64_t(end - from)) {
                const uint32_t n = input.Read(buffer + got, uint32_t(end - from) - got, XFILE_POS_CURRENT, &error);
                if (error || n == 0)
                    break;
                got += n;
            }
        ogg_sync_wrote(&oy, long(got));
        int64_t at = from;
        ogg_page og;
        for (long n; (n = ogg_sync_pageseek(&oy, &og)) != 0; at += n < 0 ? -n : n)
            if (n > 0 && ogg_page_serialno(&og) == serial)
                pages.push_back({at, int64_t(ogg_page_granulepos(&og)), ogg_page_packets(&og)});
        ogg_sync_clear(&oy);
        if (error || got < uint64_t(end - from))
            return -1;
        const auto granules = std::count_if(pages.begin(), pages.end(), [](const TailPage& p) { return p.granule != -1; });
        if (granules >= 3 || from == begin || window >= (int64_t(16) << 20))
            break;
    }
    // Whether the granule position of page i fits the one before it (or
    // the link's start): every packet ending on the pages in between gives
    // at most half a long block, and all but two of them (the stream's
    // first gives nothing, its last may be cut) at least half a short one.
    auto fits = [&](size_t i, size_t& before) {
        int64_t packets = pages[i].packets, base = vf.pcmlengths[link * 2];
        before = i;
        for (size_t k = i; k-- > 0;) {
            if (pages[k].granule != -1) {
                base = pages[k].granule;
                before = k;
                break;
            }
            packets += pages[k].packets;
        }
        const int64_t g = pages[i].granule;
        return g >= base && g - base <= packets * (longBlock / 2) &&
               g - base >= std::max<int64_t>(0, packets - 2) * (shortBlock / 2);
    };
    size_t last = pages.size();
    while (last > 0 && pages[last - 1].granule == -1)
        --last;
    if (last == 0)
        return vf.pcmlengths[link * 2 + 1] > 0 ? -1 : vf.offsets[link];
    size_t previous = 0;
    if (fits(last - 1, previous) && vf.pcmlengths[link * 2 + 1] > 0)
        return -1;
    // The page before the last one, when it fits its own predecessor, tells
    // where its audio ends; else the link is counted from its start.
    size_t earlier = 0;
    if (previous < last - 1 && fits(previous, earlier) && earlier < previous)
        return pages[previous].offset;
    return vf.offsets[link];
}

int64_t clDecoder_OggVorbis::DecodedLinkLength(int link, int64_t from)
{
    if (ov_raw_seek(&vf, from) != 0)
        return -1;
    int64_t before = 0;
    for (int k = 0; k < link; ++k)
        before += ov_pcm_total(&vf, k);
    // From the link's start its frames are all counted here; elsewhere
    // vorbisfile's position (from the granule positions before) gives
    // where the count begins.
    const int64_t at = from <= vf.offsets[link] ? before : ov_pcm_tell(&vf);
    if (at < before)
        return -1;
    int64_t frames = 0;
    int failedReads = 0;
    for (;;) {
        float** pcm = nullptr;
        int current = -1;
        const long got = ov_read_float(&vf, &pcm, 4096, &current);
        if (got == 0 || (got > 0 && current != link))
            break;
        if (got < 0) {
            if (++failedReads >= kMaxFailedReads || inputFailed)
                break;
            continue;
        }
        failedReads = 0;
        frames += got;
    }
    return inputFailed ? -1 : at - before + frames;
}

bool clDecoder_OggVorbis::CheckLinkLengths()
{
    const int64_t resume = input.Position();
    bool changed = false;
    for (int link = 0; link < vf.links; ++link) {
        // vorbisfile takes the link's length as the last granule position
        // minus the start the first audio page gives: a start in doubt makes
        // the whole link counted.
        int64_t start = 0;
        const bool startFits = LinkStartFits(link, start);
        if (!startFits)
            vf.pcmlengths[link * 2] = start;
        const int64_t from = startFits ? DoubtfulLinkRecount(link) : vf.offsets[link];
        if (from < 0)
            continue;
        const int64_t length = DecodedLinkLength(link, from);
        if (length < 0)
            return false;
        LogInformation(startFits ? L"The length the last page of the stream gives does not fit its audio; the "
                                   L"length decoded is used."
                                 : L"The position the first page of the stream gives does not fit its audio; the "
                                   L"length decoded is used.",
                       &Report, "Open");
        // vorbisfile keeps the lengths in the open file's state, where its
        // own length and seeking read them.
        vf.pcmlengths[link * 2 + 1] = length;
        changed = true;
        seekByDecoding = 1;
    }
    if (changed)
        return ov_pcm_seek(&vf, 0) == 0;
    return resume >= 0 && input.Seek(resume, XFILE_SEEK_SET);
}

void clDecoder_OggVorbis::ReadIDTags(XStr& versionText)
{
    LogLine(L"->->", &Report, "ReadIDTags");
    tags.Clear();
    versionText.Empty();
    VorbisCommentsToTags(tags, ov_comment(&vf, -1));
    if (tags.Count() > 0)
        versionText = L"Vorbis Comment";
    XStr line(L" contained ");
    line.Append(XStr::FromInt64(tags.Count()).p);
    line.Append(L" tags:");
    LogLine(line.p, &Report);
    LogTagDebugLines(tags);
    LogLine(L"<-<-", &Report, "ReadIDTags");
}

void clDecoder_OggVorbis::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    const vorbis_info* vi = ov_info(&vf, -1);
    const long average = std::max<long>(0, ov_bitrate(&vf, -1));
    const uint32_t channels = vi && vi->channels > 0 ? uint32_t(vi->channels) : 1;
    const bool constant = vi && vi->bitrate_upper == vi->bitrate_nominal && vi->bitrate_nominal == vi->bitrate_lower;
    int64_t perChannel = int64_t(average) / channels;
    if (!constant)
        perChannel = int64_t(int32_t(perChannel * 12 / 10));
    AddProperty(kPropAudioQuality, XStr(perChannel >= 117500 ? kQualityVeryHigh
                                        : perChannel >= 95500 ? kQualityHigh
                                        : perChannel >= 63500 ? kQualityMedium
                                                              : kQualityLow));
    const vorbis_comment* vc = ov_comment(&vf, -1);
    XStr encoder = vc && vc->vendor ? XStr::FromAnsiBytes(vc->vendor, strlen(vc->vendor)) : XStr();
    for (const auto& row : kVendorReleases)
        if (XStrEqualNoCase(encoder.p, row.vendor)) {
            encoder = row.release;
            break;
        }
    AddProperty(kPropEncoder, encoder);
    XStr settings;
    if (constant) {
        const long upper = vi->bitrate_upper >= 1 ? vi->bitrate_upper : average;
        settings = XStrFormat(L"Constant Bit Rate %li kbps", upper / 1000);
    } else {
        settings = XStrFormat(L"Variable Bit Rate %li kbps", average / 1000);
    }
    AddProperty(kPropEncoderSettings, settings);
    AddProperty(kPropSampleCount, SampleCountText(uint64_t(std::max<int64_t>(0, totalFrames))));
    const wchar_t* mapping = CodecChannelMappingText(outputFormat->nChannels);
    if (*mapping)
        AddProperty(kPropChannelMapping, XStr(mapping));
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    const XStr contains = ContainsText(tags, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    AddProperty(kPropGapless, XStr(GaplessText(true)));
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

uint64_t clDecoder_OggVorbis::EndFrame() const
{
    const uint64_t total = totalFrames < 0 ? 0 : uint64_t(totalFrames);
    return rangeLast != kRangeToEnd && rangeLast < total ? rangeLast : total;
}

void clDecoder_OggVorbis::FillAudioInfo(STSnAudioInfo& info)
{
    const uint64_t end = EndFrame();
    const uint64_t frames = end > rangeFirst ? end - rangeFirst : 0;
    const int64_t ms = outputFormat.BytesToMs(int64_t(frames * outputFormat->nBlockAlign));
    bool unknown = false;
    const int64_t size = input.Size(&unknown);
    FillAudioInfoFrom(info, std::max<long>(0, ov_bitrate(&vf, -1)), ms, unknown ? 0 : size);
}

bool clDecoder_OggVorbis::StartDecoding()
{
    if (rangeFirst == 0)
        return true;
    // Audio from the wrong place is worse than no open.
    if (!SetPosition(0)) {
        LogError(L"Error cannot seek to the start of the decode range", &Report, "Open");
        return false;
    }
    return true;
}

// ---- decoding ----

uint32_t clDecoder_OggVorbis::DecodeBlock(STDecodeBlock* block)
{
    if (subActive)
        return subDecoder.DecodeBlock(block);
    if (!block || !libraryOpen || !decodeBuffer.data)
        return 0;
    const uint32_t channels = outputFormat->nChannels;
    const uint32_t frameBytes = outputFormat->nBlockAlign;
    const uint32_t sampleBytes = floatOutput ? 4 : 2;
    decodeBuffer.used = 0;
    const uint64_t end = EndFrame();
    const uint64_t remaining = totalFrames < 0 ? kUnknownLengthFrames : end > position ? end - position : 0;
    block->PositionMsec = uint64_t(std::max<int64_t>(
        0, outputFormat.BytesToMs(int64_t(position > rangeFirst ? position - rangeFirst : 0) * frameBytes)));
    // A stream that ends at its start without a frame has no audio: that
    // is no decode to report as done.
    auto noAudio = [&] {
        LogError(L"Error the Ogg Vorbis stream holds no audio.", &Report, "DecodeBlock");
        DeliverBlock(block, 0);
        block->EndOfStream = 1;
        return 0u;
    };
    if (remaining == 0) {
        if (totalFrames == 0 && position == 0 && !delivered)
            return noAudio();
        DeliverBlock(block, 0);
        block->bps = lastBitrate;
        block->EndOfStream = 1;
        return 1;
    }
    bool streamEnded = false, failed = false;
    int failedReads = 0;
    while (decodeBuffer.capacity - decodeBuffer.used > 4096 && decodeBuffer.used / frameBytes < remaining) {
        const uint64_t want =
            std::min<uint64_t>((decodeBuffer.capacity - decodeBuffer.used) / frameBytes,
                               remaining - decodeBuffer.used / frameBytes);
        int link = -1;
        long got;
        float** pcm = nullptr;
        if (floatOutput)
            got = ov_read_float(&vf, &pcm, int(std::min<uint64_t>(want, INT_MAX)), &link);
        else
            got = ov_read(&vf, reinterpret_cast<char*>(decodeBuffer.data + decodeBuffer.used),
                          int(std::min<uint64_t>(want * frameBytes, INT_MAX / 2)), 0, 2, 1, &link);
        if (got == 0) {
            streamEnded = true;
            break;
        }
        if (got < 0) {
            if (!errorReported && errorMode != kErrorsIgnored) {
                errorReported = true;
                const wchar_t* text = got == OV_HOLE || got == OV_EBADLINK ? L"Error ogg vorbis audio stream is corrupted."
                                      : got == OV_EREAD                    ? L"Error reading file."
                                                                           : L"Unknown decoding error.";
                if (errorMode == kErrorsAsError) {
                    LogError(text, &Report, "DecodeBlock");
                    failed = true;
                } else {
                    LogInformation(text, &Report, "DecodeBlock");
                }
            }
            errorReported = true;
            if (++failedReads >= kMaxFailedReads || inputFailed) {
                streamEnded = true;
                break;
            }
            continue;
        }
        failedReads = 0;
        // A chained stream whose next link has another layout cannot go on
        // in this output format: the stream ends there.
        if (link != bitstream) {
            const vorbis_info* vi = ov_info(&vf, link);
            if (!vi || uint32_t(vi->channels) != channels || uint32_t(vi->rate) != outputFormat->nSamplesPerSec) {
                LogInformation(L"The next link of the stream has another sample format; decoding ends there.",
                               &Report, "DecodeBlock");
                streamEnded = true;
                break;
            }
            bitstream = link;
        }
        uint32_t frames;
        if (floatOutput) {
            frames = uint32_t(got);
            float* out = reinterpret_cast<float*>(decodeBuffer.data + decodeBuffer.used);
            for (uint32_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < channels; ++c)
                    *out++ = pcm[c][f];
        } else {
            frames = uint32_t(got) / frameBytes;
        }
        decodeBuffer.used += frames * frameBytes;
    }
    const uint32_t frames = decodeBuffer.used / frameBytes;
    if (frames == 0 && streamEnded && position == 0 && !delivered)
        return noAudio();
    delivered = delivered || frames > 0;
    position += frames;
    if (channels == 6)
        CodecReorderVorbis51(decodeBuffer.data, frames, sampleBytes);
    DeliverBlock(block, decodeBuffer.used);
    const long instant = ov_bitrate_instant(&vf);
    if (instant > 0)
        lastBitrate = uint32_t(instant);
    block->bps = lastBitrate;
    block->EndOfStream = streamEnded || (totalFrames >= 0 && remaining <= frames) ? 1 : 0;
    return failed ? 0 : 1;
}

bool clDecoder_OggVorbis::GranulesAddUp()
{
    const int64_t resume = input.Position();
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    ogg_stream_state os;
    ogg_stream_init(&os, 0);
    int link = -1;
    LinkAudio audio;
    GranuleMark first{};        // the link's first page with a granule position
    bool started = false, fits = true, error = false;
    int64_t offset = 0;
    ogg_page og;
    while (fits && NextPage(oy, og, offset, vf.end, error)) {
        const long serial = ogg_page_serialno(&og);
        if (link < 0 || serial != vf.serialnos[link]) {
            // The next link begins with its first page; pages of other
            // streams between are skipped.
            const int next = link + 1;
            if (next >= vf.links || serial != vf.serialnos[next] || !ogg_page_bos(&og))
                continue;
            link = next;
            ogg_stream_reset_serialno(&os, int(serial));
            audio = LinkAudio();
            started = false;
        }
        if (!audio.Page(os, og, &vf.vi[link])) {
            fits = false;
            break;
        }
        const int64_t granule = ogg_page_granulepos(&og);
        if (granule == -1 || !audio.HasAudio())
            continue;
        const GranuleMark mark{int64_t(granule), audio.samples, audio.lastPacket, ogg_page_eos(&og) != 0};
        if (!started) {
            first = mark;
            started = true;
        } else {
            fits = GranulesFit(first, mark);
        }
    }
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    // Where vorbisfile left the input (its next read goes on from there).
    const bool restored = resume >= 0 && input.Seek(resume, XFILE_SEEK_SET);
    return fits && !error && restored;
}

bool clDecoder_OggVorbis::SeekByDecoding(uint64_t target)
{
    if (ov_raw_seek(&vf, 0) != 0)
        return false;
    uint64_t left = target;
    int failedReads = 0;
    while (left > 0) {
        float** pcm = nullptr;
        int link = -1;
        const long got = ov_read_float(&vf, &pcm, int(std::min<uint64_t>(left, 4096)), &link);
        if (got == 0)
            return false;
        if (got < 0) {
            if (++failedReads >= kMaxFailedReads || inputFailed)
                return false;
            continue;
        }
        failedReads = 0;
        left -= uint64_t(got);
    }
    return true;
}

uint32_t clDecoder_OggVorbis::SetPosition(uint64_t frame)
{
    if (subActive)
        return subDecoder.SetPosition(frame);
    LogLine(L"->->", &Report, "SetPosition");
    // Without a known length there is no place to go to.
    if (!libraryOpen || totalFrames < 0) {
        LogError(L"Error this stream cannot seek", &Report, "SetPosition");
        return 0;
    }
    const uint64_t target =
        std::min<uint64_t>(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), uint64_t(totalFrames));
    // vorbisfile finds a frame by the granule positions of the pages; when
    // they do not add up it lands elsewhere, and the stream is decoded from
    // its start instead. An address is not read through for that.
    if (seekByDecoding < 0) {
        const int64_t resume = input.Position();
        seekByDecoding = !input.isURL && (resume < 0 || !input.Seek(0, XFILE_SEEK_SET) || !GranulesAddUp()) ? 1 : 0;
    }
    if (seekByDecoding ? !SeekByDecoding(target) : ov_pcm_seek(&vf, ogg_int64_t(target)) != 0) {
        LogError(L"Error seeking in ogg file", &Report, "SetPosition");
        return 0;
    }
    position = target;
    LogLine(L"<-<-", &Report, "SetPosition");
    return 1;
}

uint32_t clDecoder_OggVorbis::Close(void*)
{
    return CloseFile();
}

uint32_t clDecoder_OggVorbis::CloseFile()
{
    LogLine(L"->->", &Report, "Close");
    if (libraryOpen) {
        ov_clear(&vf);
        libraryOpen = false;
    }
    input.Close();
    if (subActive)
        subDecoder.Close(nullptr);
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}
