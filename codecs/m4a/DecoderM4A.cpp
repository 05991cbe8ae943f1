/*
 * Serves MPEG-4 audio files and raw AAC streams behind one decoder module. Open decides which of
 * the two a path is and keeps the answer in rawFlag, by which the later calls go either to the raw
 * AAC decoder or to the track decoder. For a local MPEG-4 file, Open scans the atoms and reads the
 * tags first, then opens the track, and last hands out properties, tags and audio information
 * built from both. The atom scanners share the descriptor of the input file, so they have to be
 * detached before it closes. Both kinds of decoder come from a replaceable set of factories.
 */
#include "codecs/m4a/DecoderM4A.h"

#include <iterator>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".m4a", L"m4a Audio"},
    {L".mp4", L"mp4"},
    {L".m4b", L"m4b Audio Book"},
    {L".aac", L"AAC Audio"},
};

// Ends with a null because the answers take this list without a count; the file types and the
// option rows are passed with one.
const wchar_t* const kStreamTypes[] = {
    L"audio/mp4",   L"application/mp4",   L"audio/m4a",   L"application/m4a", L"audio/x-mp4", L"application/x-mp4",
    L"audio/x-m4a", L"application/x-m4a", L"audio/mpeg4", L"application/mpeg4", L"audio/aacp", L"audio/aac",
    nullptr,
};

const wchar_t* const kLayout[] = {L"Optimized for Streaming (Fast Start)", L"Streaming Incompatible", nullptr};
const wchar_t* const kPadding[] = {L"2 KB", L"(none)", L"1 KB", L"4 KB", L"8 KB", L"16 KB", L"32 KB", L"64 KB", nullptr};
const wchar_t* const kCompatibility[] = {L"(default) iTunes Tags", L"Sony / Nokia (id3)", nullptr};
const wchar_t* const kMultiTag[] = {L"Separate Multi Items", L"Separate Multi Items (reverse order)",
                                    L"As a single tag '/' separated", nullptr};
// The order matters: Open takes any value but 0 as the choice to continue.
const wchar_t* const kCorrupt[] = {L"Stop Decoding on Error", L"Continue Decoding (show error as information)",
                                   nullptr};
// Open maps the position in this list to a bit depth, 1 to 24, 2 to 32 and anything else to 16, so
// the two must change together.
const wchar_t* const kOutput[] = {L"16 bit", L"24 bit", L"32 bit", nullptr};

const STDecoderOptionRow kTagOptions[] = {
    {L"M4A Layout", L"Tagging\\M4aFileOrder", kLayout},
    {L"Tag Padding", L"Tagging\\M4aTagPadding", kPadding},
    {L"Compatibility", L"Tagging\\M4aTagCompatible", kCompatibility},
    {L"Multi Tagging", L"Tagging\\M4aMultiTagHandling", kMultiTag},
};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Corrupt m4a File", L"CodecOptions\\m4aIgnoreErrors", kCorrupt},
    {L"Output (AAC)", L"CodecOptions\\M4aDecodeTo", kOutput},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"m4a / mp4 Decoder";
    // Element names are separated by carriage returns. The default list below is a subset, and its
    // names must be spelled as they are here.
    a.propertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains\rAtoms";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.tagOptions = kTagOptions;
    a.tagOptionCount = int(std::size(kTagOptions));
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// A local static is built on first use, so the set is ready even when another file's static
// initialisation asks for it.
STM4ADecoders& Registered()
{
    static STM4ADecoders decoders = DefaultM4ADecoders();
    return decoders;
}

// The largest "udta" payload read at open: far beyond any real tag set
// (pictures included), small enough that a damaged size cannot exhaust
// memory.
constexpr uint64_t kMaxUdtaBytes = uint64_t(512) << 20;

// The first letter sits in the lowest byte: 0x766F6F6D gives "moov".
XStr TypeText(uint32_t type)
{
    const char c[4] = {char(type), char(type >> 8), char(type >> 16), char(type >> 24)};
    return XStr::FromAnsiBytes(c, 4);
}

} // namespace

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what makes this one visible to others.
const STDecoderModule gDecoderModuleM4A = MakeDecoderModule<clDecoder_M4A>(L"M4A");

// Replaces the whole set, null members included. A raw decoder that already exists is not touched
// and keeps the close function of its own factory in rawClose.
void SetM4ADecoders(const STM4ADecoders& decoders)
{
    Registered() = decoders;
}

const STM4ADecoders& M4ADecoders()
{
    return Registered();
}

bool M4AHasAACExtension(const wchar_t* path)
{
    return path && XStrEqualNoCase(GetFileExtension(XStr(path)).p, L".aac");
}

clDecoder_M4A::clDecoder_M4A(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    takesDecodeRange = false;
    tagKeepMask = kKeepArtwork;
    takesTagEdits = true;
}

// Detaches the scanners and closes the input while all members still exist. The raw decoder goes
// with its unique_ptr, without a call to rawClose.
clDecoder_M4A::~clDecoder_M4A()
{
    CloseFile();
}

bool clDecoder_M4A::RawAAC(const wchar_t* path) const
{
    const STM4ADecoders& d = M4ADecoders();
    return d.isRawAAC ? d.isRawAAC(path) : M4AHasAACExtension(path);
}

// The raw decoder is made once and kept for later opens. Its close function is taken from the same
// set at the same moment, so the pair still matches if the set is replaced afterwards.
bool clDecoder_M4A::EnsureRawDecoder()
{
    if (!rawDecoder && M4ADecoders().newRawAAC) {
        rawDecoder = M4ADecoders().newRawAAC(&Report);
        rawClose = M4ADecoders().closeRaw;
    }
    if (!rawDecoder)
        LogError(L"Error the AAC decoder is not available.", &Report, "Open");
    return rawDecoder != nullptr;
}

uint32_t clDecoder_M4A::Set(const wchar_t* key, STDecoderQuery* query)
{
    // While a raw stream is open its decoder answers every key, so nothing below is reached.
    if (rawFlag && rawDecoder)
        return rawDecoder->Set(key, query);
    if (!key || !query)
        return 0;
    LogLine(key, &Report, "Set");
    if (XStrEqualExact(key, L"IDTags"))
        return WriteIDTags(query->Text1, query->Data, query->Number);
    if (XStrEqualExact(key, kIDTagsEditKey)) {
        // Raw AAC keeps APEv2 and ID3 tags: its module writes them.
        if (query->Text1 && RawAAC(query->Text1)) {
            // The path in the query need not be the open file, so a temporary instance does the
            // edit and the module's own rawDecoder stays as it is. Without a factory the edit
            // fails with 0.
            std::unique_ptr<clDecoderInstance> raw =
                M4ADecoders().newRawAAC ? M4ADecoders().newRawAAC(nullptr) : nullptr;
            return raw ? raw->Set(key, query) : 0;
        }
        return WriteIDTagsEdit(query->Text1, query);
    }
    return 0;
}

// Ends the MPEG-4 side only: the raw decoder, the tags and the totals are left alone. The track
// decoder goes first, then the scanners, then the input. Open calls this too, so it must cope with
// nothing being open.
void clDecoder_M4A::CloseFile()
{
    LogLine(L"->->", &Report, "Close");
    if (track)
        track->Close();
    track.reset();
    // The scanners hold the input's descriptor without owning it: they let
    // go of it before the input closes.
    fileAtoms.file.Attach(-1);
    movieAtoms.file.Attach(-1);
    input.Close();
    LogLine(L"<-<-", &Report, "Close");
}

void clDecoder_M4A::ScanAtomsAndTags()
{
    fileAtoms.Close();
    movieAtoms.Close();
    // The scanners read through the input's own descriptor and so move its file position; it is
    // put back at the end, whichever step below fails.
    const int64_t remembered = input.Position();
    if (fileAtoms.Open(input.fd, &Report, 0, ~uint64_t(0))) {
        if (MP4Atom* moov = fileAtoms.FindAtom("moov", false, 0)) {
            // The second scanner is confined to the payload of "moov", so its list holds the
            // children of that atom. Any failure from here on leaves the tags empty, as Open
            // cleared them, and does not fail the open.
            if (movieAtoms.Open(input.fd, &Report, moov->DataPosition(), moov->payloadSize)) {
                // "udta" as the writer spells it first: a file tagged by us
                // after another tool wrote "UDTA" holds both.
                MP4Atom* udta = movieAtoms.FindAtom("udta", false, 0);
                if (!udta)
                    udta = movieAtoms.FindAtom("udta", true, 0);
                // The size comes from the file, so it is checked before memory is asked for.
                if (udta && udta->payloadSize >= 1 && udta->payloadSize <= kMaxUdtaBytes) {
                    XMem payload;
                    // A short read counts as a failure: the tags are parsed only from a complete
                    // payload.
                    if (payload.SetSize(udta->payloadSize, false) &&
                        udta->ReadData(payload.ptr, udta->payloadSize, false, true) == udta->payloadSize) {
                        MP4TagReader reader;
                        ReadMP4Tags(reader, payload.ptr, udta->payloadSize, &Report,
                                    int(CodecTaggingOption(L"M4aMultiTagHandling")));
                        tags.CopyFrom(reader.tags);
                    }
                }
            }
        }
    }
    input.Seek(remembered, XFILE_SEEK_SET);
}

uint32_t clDecoder_M4A::Open(STDecoderOpen* request)
{
    if (!request)
        return 0;
    // Decided before anything else, as a raw stream takes none of the steps below; the raw decoder
    // gets the request unchanged.
    if (RawAAC(request->Path)) {
        rawFlag = true;
        return EnsureRawDecoder() ? rawDecoder->Open(request) : 0;
    }
    rawFlag = false;
    LogLine(L"->->", &Report, "Open");
    // Reset first, so that an open that fails further down does not leave the length or rate of
    // the previous file.
    totalFrames = 0;
    trackBitsPerSecond = trackFileSize = 0;
    CloseFile();
    ignoreErrors = CodecOption(L"m4aIgnoreErrors") != 0;
    const uint32_t flags = request->Flags;
    if (flags & kOpenExternalPackets) {
        LogError(L"Error cannot decode external-packet data.", &Report, "Open");
        return 0;
    }
    const XStr path(request->Path ? request->Path : L"");
    if (path.IsEmpty())
        return 0;
    const bool isURL = DecoderInputFile::IsURL(path);
    if (!isURL) {
        // A missing, empty or unreadable local file is refused here without a log line.
        bool error = false;
        if (!FileExists(path) || FileSizeOf(path, &error) == 0 || error)
            return 0;
    }
    // An address has no atoms to scan: the track decoder opens it itself.
    const bool needsTrack = (flags & (kOpenDecode | kOpenInfo | kOpenProperties)) != 0;
    // A local file is opened in every case, an address only when no track decoder will open it, as
    // in a request for tags alone.
    if ((!isURL || !needsTrack) && !OpenInput(path.p))
        return 0;
    tags.Clear();
    if (!isURL)
        ScanAtomsAndTags();

    XStr versionText;
    if (flags & (kOpenTags | kOpenProperties))
        ReadIDTags(versionText);

    if (needsTrack) {
        const uint32_t choice = CodecOption(L"M4aDecodeTo");
        alacFlag = false;
        if (M4ADecoders().newTrack)
            track = M4ADecoders().newTrack(&Report);
        if (!track) {
            LogError(L"Error the AAC and ALAC decoders are not available.", &Report, "Open");
            return 0;
        }
        clM4ATrackDecoder::Format f;
        // Goes in as the wanted depth and comes back as the real one, since an ALAC track puts its
        // own there. The output format must therefore be set after the track has opened.
        f.bits = choice == 1 ? 24 : choice == 2 ? 32 : 16;
        if (!track->Open(path.p, flags, tags, f))
            return 0;
        alacFlag = f.alac;
        totalFrames = f.totalFrames;
        trackBitsPerSecond = f.bitsPerSecond;
        trackFileSize = f.fileSize;
        outputFormat.SetPCM(uint16_t(f.channels), f.sampleRate, uint16_t(f.bits));
        LogLine(L"Created", &Report);
    }
    if (!isURL && (flags & kOpenProperties)) {
        FillAudioProps(versionText);
        // The request holds the size in 32 bits, so a larger result is dropped whole instead of
        // being handed out with a cut size.
        if (!properties.ToRaw(propertyBytes) || propertyBytes.dataLength > UINT32_MAX)
            propertyBytes.dataLength = 0;
        // The request gets pointers into members of this object, not copies: they hold only until
        // the next open rebuilds the bytes.
        request->PropData = propertyBytes.ptr;
        request->PropSize = uint32_t(propertyBytes.dataLength);
    }
    // Done after the track has opened, because an AAC track adds its gapless element to the tags
    // and would otherwise be missing it here.
    if ((flags & kOpenTags) && tags.Count() > 0 && tags.ToRaw(tagBytes) && tagBytes.dataLength <= UINT32_MAX) {
        request->TagData = tagBytes.ptr;
        request->TagSize = uint32_t(tagBytes.dataLength);
    }
    if (flags & (kOpenDecode | kOpenInfo))
        FillAudioInfo(request->Info);
    // Twice the 131072 bytes the ALAC decoder wants free before each packet, so several packets
    // fit into one block.
    if ((flags & kOpenDecode) && !SizeDecodeBuffer(262144))
        return 0;
    LogLine(L"<-<-", &Report, "Open");
    return 1;
}

void clDecoder_M4A::ReadIDTags(XStr& versionText)
{
    LogLine(L"->->", &Report, "ReadIDTags");
    // The tags were already read by the atom scan; this only names their kind for the properties
    // and traces them.
    versionText = tags.Count() > 0 ? XStr(L"Apple iTunes") : XStr();
    if (TracesDebug(&Report)) {
        XStr line(L"Contains ");
        line.Append(XStr::FromInt64(tags.Count()).p);
        line.Append(L" ID Tags");
        LogLine(line.p, &Report);
        LogTagDebugLines(tags);
    }
    LogLine(L"<-<-", &Report, "ReadIDTags");
}

// Builds one line from the two scans, in file order, with payload sizes that leave out the atom
// headers: 'ftyp' size,  'moov' size  ["mvhd" size, "trak" size].
XStr clDecoder_M4A::AtomsText() const
{
    XStr text;
    for (int64_t i = 0; i < fileAtoms.atoms.Count(); ++i) {
        const MP4Atom* a = fileAtoms.atoms.GetAt(i);
        if (!text.IsEmpty())
            text.Append(L",  ");
        text.Append(L"'");
        text.Append(TypeText(a->type).p);
        text.Append(L"' ");
        text.Append(FormatFileSize(a->payloadSize, false).p);
        if (a->type == MP4Type("moov") && movieAtoms.atoms.Count() > 0) {
            text.Append(L"  [");
            for (int64_t k = 0; k < movieAtoms.atoms.Count(); ++k) {
                const MP4Atom* c = movieAtoms.atoms.GetAt(k);
                if (k)
                    text.Append(L", ");
                text.Append(L"\"");
                text.Append(TypeText(c->type).p);
                text.Append(L"\" ");
                text.Append(FormatFileSize(c->payloadSize, false).p);
            }
            text.Append(L"]");
        }
    }
    return text;
}

void clDecoder_M4A::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    // The track decoder goes first because the ALAC one clears the property list; "Atoms" added
    // earlier would be lost.
    if (track)
        track->FillAudioProps(versionText, properties, tags);
    const XStr atoms = AtomsText();
    if (!atoms.IsEmpty())
        AddProperty(L"Atoms", atoms);
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

void clDecoder_M4A::FillAudioInfo(STSnAudioInfo& info)
{
    // For ALAC this is the rate of the decoded PCM, not of the compressed data: 44100 Hz 16-bit
    // stereo gives 176400 * 8 = 1411200. For AAC it is what the track decoder reported.
    const int64_t bps = alacFlag ? int64_t(outputFormat->nAvgBytesPerSec) * 8 : trackBitsPerSecond;
    const int64_t frames = int64_t(totalFrames) < 0 ? 0 : int64_t(totalFrames);
    // Length goes through bytes: 441000 frames of 4 bytes are 1764000 bytes, which at 176400 bytes
    // a second is 10000 ms.
    const int64_t ms = outputFormat.BytesToMs(frames * int64_t(outputFormat->nBlockAlign));
    int64_t size = trackFileSize;
    if (size <= 0)
        size = input.Size();
    FillAudioInfoFrom(info, bps, ms, size);
}

uint32_t clDecoder_M4A::DecodeBlock(STDecodeBlock* block)
{
    if (rawFlag)
        return rawDecoder && rawDecoder->DecodeBlock(block) ? 1 : 0;
    if (!block || !track)
        return 0;
    // Errors passed over while ignoreErrors is set collect in errorMessages, which Close writes to
    // the log.
    return track->DecodeBlock(block, decodeBuffer, ignoreErrors, errorMessages) ? 1 : 0;
}

uint32_t clDecoder_M4A::SetPosition(uint64_t frame)
{
    if (rawFlag)
        return rawDecoder ? rawDecoder->SetPosition(frame) : 0;
    if (track)
        track->SetPosition(frame);
    return 1;
}

uint32_t clDecoder_M4A::Close(void* passOn)
{
    if (rawFlag) {
        if (!rawDecoder)
            return 1;
        // The factory's close function is preferred because it also reports the errors the raw
        // decoder ignored; without one the decoder's own Close is called.
        return rawClose ? rawClose(rawDecoder.get(), passOn) : rawDecoder->Close(passOn);
    }
    // Logged as information, not as errors, since decoding went on past them.
    for (int64_t i = 0; i < errorMessages.Count(); ++i)
        LogInformation(errorMessages.GetAt(i)->p, &Report);
    CloseFile();
    return 1;
}
