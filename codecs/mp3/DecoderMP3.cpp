/*
 * Decodes MPEG audio from a file, an address or packets that the caller passes in with each block.
 * File and address opens go to the base class, for which the methods here supply the input, tag,
 * library and property steps; a packet open starts the decoder directly. An address is first
 * followed through playlists to the stream it names. Tags are read from the file, or taken from
 * the ID3v2 bytes the decoder kept when there are none. Decoding and seeking need an earlier open
 * that left the decoder with a handle, and packetMode decides which calls are accepted afterwards.
 */
#include "codecs/mp3/DecoderMP3.h"

#include <algorithm>
#include <iterator>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/files/XTempFile.h"
#include "decode/host/AudioProperties.h"
#include "decode/playlist/Playlist.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".mp3", L"MPEG-1 Layer 3"}, {L".mp2", L"MPEG-1 Layer 2"}, {L".m2a", L"MPEG-1 Layer 2"},
    {L".mpga", L"MPEG Audio"},    {L".mpa", L"MPEG Audio"},     {L".mpx", L"MPEG X"},
    {L".mpg", L"MPEG"},           {L".mp1", L"MPEG-1 Layer 1"}, {L".mpeg", L"MPEG"},
};

// Ends with nullptr because, unlike the file types, the list is handed over without a count.
const wchar_t* const kStreamTypes[] = {
    L"audio/mp1",  L"application/mp1",  L"audio/mp2",   L"application/mp2",   L"audio/mp3",
    L"application/mp3", L"audio/x-mp3", L"application/x-mp3", L"audio/mpeg", L"application/mpeg",
    L"audio/mpeg3", L"application/mpeg3", L"audio/mpg",  L"application/mpg", nullptr,
};

const wchar_t* const kTagCreation[] = {L"Ape2 & ID3v1", L"Ape2", L"ID3v1", L"ID3v2", L"ID3v2 & ID3v1", nullptr};
const wchar_t* const kID3v1Version[] = {L"v1.1", L"v1.0", nullptr};
// The position of a text is its option value: ApplyID3v2Options tests 1 for v2.2, 2 for v2.21 and
// 3 for v2.4, and does nothing for 0. Reordering the texts would make a saved choice mean another
// version. The encoding texts below are tied to their numbers in the same way.
const wchar_t* const kID3v2Version[] = {L"v2.3", L"v2.2", L"v2.21", L"v2.4", nullptr};
const wchar_t* const kID3v2Encoding[] = {L"ANSI", L"Unicode-16", L"Unicode-UTF8", nullptr};
const wchar_t* const kNoYes[] = {L"No", L"Yes", nullptr};
const wchar_t* const kDecodeErrors[] = {L"Report as Information, continue to decode", L"Report as Error", nullptr};

// The last part of each settings path is the name the code looks up, such as Mp3ID3v2Version, so a
// renamed key must be changed in both places.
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
    // Names are separated by carriage returns. The default list below picks four of them and must
    // spell them the same way.
    a.propertyElements = L"Audio Quality\rChannel Coupling\rEncoder\rEncoder Settings\rMPEG Technical\r"
                         L"MPEG Version\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.tagOptions = kTagOptions;
    a.tagOptionCount = int(std::size(kTagOptions));
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

// Shared by the decoders through a plain pointer. It points in turn to the tables above, which is
// why they have static lifetime.
const STCodecAnswers kAnswers = MakeAnswers();

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

// The media type of a content-type value, without its parameters.
XStr MediaType(const XStr& contentType)
{
    XStr type = contentType;
    // Positions count from 1 and 0 means not found: in "audio/mpeg; x=y" the semicolon is at 11,
    // and Left(10) keeps "audio/mpeg". Spaces around the type are trimmed afterwards, as the
    // comparison is with whole texts.
    const int semicolon = type.FindChar(L';');
    if (semicolon > 0)
        type = type.Left(semicolon - 1);
    type.TrimLeft();
    type.TrimRight();
    return type;
}

bool IsAny(const XStr& text, std::initializer_list<const wchar_t*> values)
{
    for (const wchar_t* v : values)
        if (XStrEqualNoCase(text.p, v))
            return true;
    return false;
}

bool IsPLS(const XStr& extension, const XStr& contentType)
{
    // Either sign is enough, so a .pls address served with a general type such as text/plain still
    // counts as a playlist.
    return XStrEqualNoCase(extension.p, L".pls") || IsAny(MediaType(contentType), {L"audio/x-scpls", L"audio/scpls"});
}

bool IsM3U(const XStr& extension, const XStr& contentType)
{
    return XStrEqualNoCase(extension.p, L".m3u") ||
           IsAny(MediaType(contentType), {L"application/x-mpegurl", L"application/mpegurl"});
}

// "Encoder Settings" from the preset value of a LAME tag; empty for values
// that name no preset.
XStr LamePresetText(uint32_t preset, bool vbr)
{
    // Values from 8 to 320 are bit rates in kbps. With the VBR flag they mean an average: 128
    // gives "Average Bit Rate 128 kbps", and without it "Constant Bit Rate 128 kbps".
    if (preset >= 8 && preset <= 320) {
        XStr s(vbr ? L"Average Bit Rate " : L"Constant Bit Rate ");
        s.Append(Num(preset).p);
        s.Append(L" kbps");
        if (preset == 320)
            s.Append(L"  (Insane)");
        return s;
    }
    // From 410 to 500 the V level is (500 - preset) / 10, so 480 is V 2 and 500 is V 0. The values
    // from 1000 up are named presets and follow no formula.
    switch (preset) {
    case 410: return XStr(L"Variable Bit Rate  -V 9");
    case 420: return XStr(L"Variable Bit Rate  -V 8");
    case 430: return XStr(L"Variable Bit Rate  -V 7");
    case 440: return XStr(L"Variable Bit Rate  -V 6");
    case 450: return XStr(L"Variable Bit Rate  -V 5");
    case 460: return XStr(L"Variable Bit Rate  -V 4  (Medium)");
    case 470: return XStr(L"Variable Bit Rate  -V 3");
    case 480: return XStr(L"Variable Bit Rate  -V 2  (Standard)");
    case 490: return XStr(L"Variable Bit Rate  -V 1");
    case 500: return XStr(L"Variable Bit Rate  -V 0  (Extreme)");
    case 1000: return XStr(L"R3MIX");
    case 1001: return XStr(L"Alt Preset Standard");
    case 1002: return XStr(L"Alt Preset Extreme");
    case 1003: return XStr(L"Alt Preset Insane");
    case 1004: return XStr(L"Alt Preset Fast Standard");
    case 1005: return XStr(L"Alt Preset Fast Extreme");
    case 1006: return XStr(L"Preset Medium");
    case 1007: return XStr(L"Preset Fast Medium");
    case 1010: return XStr(L"Preset Portable");
    case 1015: return XStr(L"Preset Radio");
    default: return XStr();
    }
}

XStr GainText(double gain)
{
    // Only the plus sign has to be added, since a negative number is written with its own minus.
    XStr s(gain > 0 ? L"+" : L"");
    s.Append(XStr::FromDouble(gain, 2, true).p);
    s.Append(L" dB");
    return s;
}

} // namespace

const STDecoderModule gDecoderModuleMP3 = MakeDecoderModule<clDecoder_MP3>(L"MP3-mpeg123");

bool MP3IsPlaylist(const XStr& extension, const XStr& contentType)
{
    return IsPLS(extension, contentType) || IsM3U(extension, contentType);
}

bool MP3PlaylistTarget(const void* body, size_t size, const XStr& extension, const XStr& contentType, XStr& target)
{
    // Emptied first, so that a return of false never leaves an address from an earlier call in it.
    target.Empty();
    XObj<NTag> playlist;
    // PLS is tested first. A .pls address served with an M3U type is therefore parsed as PLS, and
    // the M3U parser is not tried after a failure.
    bool parsed = false;
    // A playlist from an address names streams: only its http and https
    // entries are taken, never a local file.
    if (IsPLS(extension, contentType))
        parsed = LoadPLSFromMemory(playlist, body, size, nullptr, PlaylistSource::Remote);
    else if (IsM3U(extension, contentType))
        parsed = LoadM3UFromMemory(playlist, body, size, false, nullptr, PlaylistSource::Remote);
    if (!parsed || playlist.Count() == 0)
        return false;
    // Only the first entry counts. If it is not an address the playlist is refused, even when a
    // later entry would be one.
    target = playlist.GetAt(0)->GetValue(L"filename");
    if (!DecoderInputFile::IsURL(target)) {
        target.Empty();
        return false;
    }
    return true;
}

clDecoder_MP3::clDecoder_MP3(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    honoursDecodeAs = true;
    // Shares the member by address, so overrides set through the base class are those that
    // ApplyID3v2Options reads.
    id3Overrides = &overrides;
    tagKeepMask = kKeepCDToc | kKeepArtwork | kKeepCRC;
    // InitLibrary relies on this order: it takes the decoder's ID3v2 bytes only when the tag list
    // is still empty.
    readTagsBeforeLibrary = true;
    // The decoder reads a file by position from its start (streams are
    // never read for tags here).
    rewindAfterTags = false;
    takesTagEdits = true;
}

// ---------------------------------------------------------------------------
// Open

void clDecoder_MP3::ResetForOpen()
{
    decoder.Reset();
    decodeBuffer.Clear();
    // FillAudioProps falls back to this text, so one left from the previous stream would show up
    // as the tag version of the next.
    streamTagVersion.Empty();
    output = ReadOutputFormat(L"Mp3DecodeTo");
}

uint32_t clDecoder_MP3::Open(STDecoderOpen* request)
{
    // Cleared before anything can return, so an object used for packets earlier does not go on
    // refusing seeks and tag writes once a file is opened.
    packetMode = false;
    if (!request)
        return 0;
    if (!(request->Flags & kOpenExternalPackets))
        return clCodecModule::Open(request);
    // Packet mode: no file, tags, properties, information or decode buffer;
    // the decode-block records bring the packets.
    ReportTraceScope trace(&Report, "Open");
    // Must come before Init, which is given the output format read here.
    ResetForOpen();
    packetMode = true;
    const uint32_t fatal = CodecOption(L"Mp3DecodeErrors");
    // An earlier open for information only may have left this set, and packets are always meant to
    // be decoded.
    decoder.formatOnly = false;
    if (!decoder.Init(nullptr, &Report, output.code, fatal, output.optionText.p, true, 0, kRangeToEnd))
        return 0;
    outputFormat = decoder;
    return 1;
}

bool clDecoder_MP3::OpenInput(const wchar_t* path)
{
    // A null path becomes an empty one. The base class also gets an empty path when the playlist
    // chain was too long, so that no playlist is opened as audio.
    XStr resolved(path ? path : L"");
    ResolvePlaylist(resolved);
    return clCodecModule::OpenInput(resolved.p);
}

void clDecoder_MP3::ResolvePlaylist(XStr& path)
{
    // Changes the path only after a playlist has been read and understood. In the other cases,
    // apart from too many redirects, the path stays as it was and the normal open deals with it.
    // Local paths are not followed.
    if (!DecoderInputFile::IsURL(path))
        return;
    for (int hops = 0;;) {
        const XStr extension = GetFileExtension(path);
        DecoderInputFile probe;
        if (!probe.Open(path, 0))
            return;
        bool unknown = false;
        const int64_t size = probe.Size(&unknown);
        // A larger body is the stream itself; so is one of another type.
        if ((!unknown && size > kMaxPlaylistBytes) || !MP3IsPlaylist(extension, probe.contentType))
            return;
        // One byte more than the limit allows, so that a body of unknown length that is too large
        // shows itself: got then exceeds the limit instead of stopping exactly at it.
        std::vector<uint8_t> body(size_t(kMaxPlaylistBytes) + 1);
        size_t got = 0;
        bool error = false;
        // A read may return less than was asked for, so reading goes on until the body ends, the
        // buffer is full or an error occurs.
        while (got < body.size()) {
            const uint32_t n = probe.Read(body.data() + got, uint32_t(body.size() - got), 2, &error);
            if (n == 0 || error)
                break;
            got += n;
        }
        // A body shorter than the announced length is refused as well, since its last entry could
        // be a cut-off address.
        if (error || got > size_t(kMaxPlaylistBytes) || (!unknown && int64_t(got) < size))
            return;
        XStr target;
        if (!MP3PlaylistTarget(body.data(), got, extension, probe.contentType, target))
            return;
        path = target;
        const XStr next = GetFileExtension(path);
        // Only a .pls or .m3u ending leads to another round. Other targets are taken as the stream
        // without being probed, so from here on a playlist known only by its content type is not
        // followed.
        if (!XStrEqualNoCase(next.p, L".pls") && !XStrEqualNoCase(next.p, L".m3u"))
            return;
        // Counts playlists that led to another playlist. The limit ends chains that point back to
        // themselves.
        if (++hops >= kMaxPlaylistHops) {
            LogLine(L"Too many playlist redirects!", &Report);
            path.Empty();
            return;
        }
        LogLine(L"Following playlist redirect", &Report);
    }
}

void clDecoder_MP3::ApplyID3v2Options(BaseTag& tag, bool writing) const
{
    // Version, encoding and date form matter only for writing. The mappings of TPE2 and TIT1 below
    // are set for reading too, so that both directions agree on the field.
    if (writing) {
        const uint32_t version = CodecTaggingOption(L"Mp3ID3v2Version");
        if (version == 1)
            tag.SetOption(L"ID3v2WriteV22");
        else if (version == 2)
            tag.SetOption(L"ID3v2WriteV221");
        else if (version == 3)
            tag.SetOption(L"ID3v2WriteV24");
        const uint32_t encoding = CodecTaggingOption(L"Mp3ID3v2UnicodeEncode");
        if (encoding == 1)
            tag.SetOption(L"ID3v2EncodeUni");
        else if (encoding == 2)
            tag.SetOption(L"ID3v2EncodeUTF8");
        if (CodecTaggingOption(L"Mp3ID3v2AllowFullDate"))
            tag.SetOption(L"WriteFullDateInYearTag");
        if (CodecTaggingOption(L"Mp3ID3v2WriteStrictYearDate"))
            tag.SetOption(L"WriteStrictYearDate");
    }
    overrides.Apply(tag);
    // The setting is asked only while the override is 0. Any other override value has been dealt
    // with by Apply and wins over the setting.
    if (overrides.TPE2 == 0 && CodecTaggingOption(L"Mp3ID3v2TPE2Orchestra"))
        tag.SetOption(L"TPE2Orchestra");
    if (overrides.TIT1 == 0 && CodecTaggingOption(L"Mp3ID3v2TIT1Style"))
        tag.SetOption(L"TIT1Style");
}

void clDecoder_MP3::ReadIDTags(XStr& versionText)
{
    tags.Clear();
    versionText.Empty();
    // For an address the list stays empty, which makes InitLibrary use the ID3v2 bytes the decoder
    // met in the stream.
    if (packetMode || input.isURL || !input.IsOpen())
        return;
    TagAPEv2 ape(input.fd);
    TagID3v2 id3v2(input.fd, 0);
    TagID3v1 id3v1(input.fd);
    // Has to happen before the read, because the options decide which fields the frames are mapped
    // to.
    ApplyID3v2Options(id3v2, false);
    BaseTag* const readers[] = {&ape, &id3v2, &id3v1};
    ReadTagsWith(readers, std::size(readers), versionText);
}

void clDecoder_MP3::ReadIDTagsFromMpeg123DecoderMemory(XStr& versionText)
{
    tags.Clear();
    versionText.Empty();
    ReportTraceScope trace(&Report, "ReadIDTags");
    // The tag reader works on a file descriptor, so the bytes from memory go through a temporary
    // file. It is declared before the file object and is therefore destroyed after it.
    XTempFile temp("mp3tag");
    XFile file;
    if (temp.path.IsEmpty() || !file.Open(temp.path.p, XFILE_READWRITE | XFILE_READ, XFILE_OPEN_EXISTING, false, false))
        return;
    const XMem& bytes = decoder.id3v2Bytes;
    static const uint8_t kZeros[1000] = {};
    // The 1000 zero bytes directly behind the tag let a reader that looks a little past its end
    // find zeros instead of the end of the file. If either write fails, the tags and the version
    // text stay empty.
    if (!file.WriteFull(0, bytes.ptr, bytes.dataLength) || !file.WriteFull(bytes.dataLength, kZeros, sizeof kZeros))
        return;
    TagID3v2 reader(file.fd, 0);
    ApplyID3v2Options(reader, false);
    LogLine(L"Reading Tag: ID3v2", &Report, nullptr, false);
    NTag read;
    reader.Read(read, 1);
    versionText = read.TakeValue(kTagVersion);
    XStr contained(L" contained ");
    contained.Append(XStr::FromInt64(read.Count()).p);
    contained.Append(L" tags:");
    LogLine(contained.p, &Report);
    LogTagDebugLines(read);
    tags.Merge(read, false);
}

bool clDecoder_MP3::InitLibrary(uint32_t flags)
{
    // An open for tags alone has no need of the library, so it succeeds here without the decoder
    // being started.
    if (!(flags & (kOpenDecode | kOpenInfo | kOpenProperties)))
        return true;
    decoder.formatOnly = !(flags & kOpenDecode);
    const uint32_t fatal = CodecOption(L"Mp3DecodeErrors");
    if (!decoder.Init(&input, &Report, output.code, fatal, output.optionText.p, false, rangeFirst, rangeLast))
        return false;
    outputFormat = decoder;
    // Tags already read from the file win. The decoder's copy is used only when there were none
    // and the caller asked for tags or properties.
    if ((flags & (kOpenTags | kOpenProperties)) && tags.Count() == 0 && decoder.id3v2Bytes.dataLength)
        ReadIDTagsFromMpeg123DecoderMemory(streamTagVersion);
    // Without properties the gains are added here; with them, after them,
    // so that "Contains" counts only the file's own tags.
    if (!(flags & kOpenProperties))
        AddReplayGainFromLAME();
    return true;
}

void clDecoder_MP3::AddReplayGainFromLAME()
{
    if (!decoder.lameFound)
        return;
    // An existing track gain stops both values, even when the album gain is missing, so gains from
    // two sources are not mixed. An album gain found alone is kept, and only the track gain is
    // added.
    if (tags.IndexOf(L"replaygain_track_gain") >= 0)
        return;
    const double track = decoder.firstFrame.LameTrackGain();
    const double album = decoder.firstFrame.LameAlbumGain();
    // A gain of exactly 0 counts as not given and makes no tag.
    if (track != 0.0)
        tags.Add(L"replaygain_track_gain", GainText(track).p);
    if (album != 0.0 && tags.IndexOf(L"replaygain_album_gain") < 0)
        tags.Add(L"replaygain_album_gain", GainText(album).p);
}

// ---------------------------------------------------------------------------
// Properties and audio information

XStr clDecoder_MP3::AudioQualityText() const
{
    // At least 1, so that a format without channels cannot cause a division by zero.
    const uint32_t channels = std::max<uint32_t>(1, outputFormat->nChannels);
    int64_t r = int64_t(decoder.averageBitRate) / channels;
    // A variable rate counts for a fifth more. Layer III at 192000 in stereo gives 96000 per
    // channel, raised to 115200, which is High; a constant 128000 gives 64000, which is Medium.
    if (decoder.vbr)
        r = r * 12 / 10;
    if (decoder.firstFrame.layerBits == 1) {
        // An encoder that was only guessed lowers the rate by a sixth: the constant 64000 per
        // channel becomes 53333 and drops from Medium to Low. With a variable rate it cancels the
        // raise above.
        if (decoder.encoderText.Find(L"(Guess)") != 0)
            r = r * 10 / 12;
        if (r >= 117500)
            return XStr(kQualityVeryHigh);
        if (r >= 95500)
            return XStr(kQualityHigh);
        return XStr(r < 63500 ? kQualityLow : kQualityMedium);
    }
    // The other layers have higher limits and no Very High: 256000 in stereo is 128000 per channel
    // and just High.
    if (r >= 127500)
        return XStr(kQualityHigh);
    return XStr(r < 79500 ? kQualityLow : kQualityMedium);
}

void clDecoder_MP3::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    const STMpegFrameInfo& f = decoder.firstFrame;
    const XStr idTag = versionText.IsEmpty() ? streamTagVersion : versionText;
    AddProperty(kPropAudioQuality, AudioQualityText());
    if (!decoder.encoderText.IsEmpty())
        AddProperty(kPropEncoder, decoder.encoderText);

    XStr settings;
    if (decoder.lameFound)
        settings = LamePresetText(f.LamePreset(), decoder.vbr);
    // Reached without a LAME tag and also when its preset has no name here. The rate is cut to
    // whole kbps, so 127999 shows as 127.
    if (settings.IsEmpty()) {
        settings = decoder.vbr ? L"Variable Bit Rate " : L"Constant Bit Rate ";
        settings.Append(Num(decoder.averageBitRate / 1000).p);
        settings.Append(L" kbps");
        if (decoder.averageBitRate > 320000)
            settings.Append(L"  (Free-Format)");
    }
    AddProperty(kPropEncoderSettings, settings);

    const XStr mapping(CodecChannelMappingText(outputFormat->nChannels));
    if (!mapping.IsEmpty())
        AddProperty(kPropChannelMapping, mapping);

    XStr coupling;
    switch (f.channelMode) {
    case 0: coupling = L"Stereo"; break;
    case 1:
        coupling = L"Joint-Stereo";
        // The extension is two bits in the header. With both set, the value 3, neither suffix is
        // added and the text stays "Joint-Stereo".
        if (f.modeExtension == 2)
            coupling.Append(L"  (Mid Side)");
        else if (f.modeExtension == 1)
            coupling.Append(L"  (Intensity Stereo)");
        break;
    case 2: coupling = L"Dual-Channel"; break;
    default: coupling = L"Mono"; break;
    }
    AddProperty(kPropChannelCoupling, coupling);
    AddProperty(kPropSampleCount, SampleCountText(decoder.totalSamples));

    XStr version(L"MPEG ");
    version.Append(f.versionId == 3 ? L"1" : f.versionId == 2 ? L"2" : f.versionId == 0 ? L"2.5" : L"?");
    version.Append(L" Layer ");
    version.Append(f.layerBits == 3 ? L"I" : f.layerBits == 2 ? L"II" : f.layerBits == 1 ? L"III" : L"?");
    AddProperty(kPropMPEGVersion, version);

    XStr technical(L"Header: ");
    // LAME comes first because its data sits inside a Xing or Info header. Tested later, it would
    // be hidden by the general case and its delay and padding would not be shown.
    if (decoder.lameFound) {
        technical.Append(L"Lame [delay: ");
        technical.Append(Num(f.LameDelay()).p);
        technical.Append(L" padding: ");
        technical.Append(Num(f.LamePadding()).p);
        technical.Append(L"]");
    } else if (decoder.xingFound || decoder.infoFound) {
        technical.Append(decoder.infoFound ? L"Info CBR [quality: " : L"Xing VBR [quality: ");
        technical.Append(Num(f.xingQuality).p);
        technical.Append(L"]");
    } else if (decoder.vbriFound) {
        technical.Append(L"VBRI [delay: ");
        technical.Append(Num(f.vbriDelay).p);
        technical.Append(L" quality: ");
        technical.Append(Num(f.vbriQuality).p);
        technical.Append(L"]");
    } else {
        technical.Append(L"(none)");
    }
    technical.Append(L"   Bits: ");
    XStr bits;
    const std::pair<uint32_t, const wchar_t*> named[] = {
        {f.crcPresent, L"CRC"}, {f.copyright, L"Copyright"}, {f.original, L"Original"}, {f.privateBit, L"Private"}};
    // The comma goes in front of a name only when one is there already, so a frame with CRC and
    // Original gives "CRC, Original".
    for (const auto& [set, name] : named) {
        if (!set)
            continue;
        if (!bits.IsEmpty())
            bits.Append(L", ");
        bits.Append(name);
    }
    technical.Append(bits.IsEmpty() ? L"(none)" : bits.p);
    if (f.emphasis == 1)
        technical.Append(L"   Emphasis: 50/15ms");
    else if (f.emphasis == 3)
        technical.Append(L"   Emphasis: CCIT J.17");
    else if (f.emphasis == 2)
        technical.Append(L"   ");
    if (decoder.averageBitRate > 320000)
        technical.Append(L"   Free-Format");
    AddProperty(kPropMPEGTechnical, technical);

    if (!idTag.IsEmpty())
        AddProperty(kPropIDTag, idTag);
    const XStr contains = ContainsText(tags, idTag.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    const bool gapless = decoder.lameFound || decoder.xingFound || decoder.infoFound || decoder.vbriFound;
    AddProperty(kPropGapless, XStr(GaplessText(gapless)));
    LogLine(L"<-<-", &Report, "FillAudioProps");
    // After the properties: "Contains" tells of the file's own tags only.
    AddReplayGainFromLAME();
}

void clDecoder_MP3::FillAudioInfo(STSnAudioInfo& info)
{
    // Gives 0 when the end does not lie behind the start, so an unknown or empty audio range does
    // not turn into a negative size.
    const int64_t bytes = decoder.audioEnd > int64_t(decoder.audioStart) ? decoder.audioEnd - int64_t(decoder.audioStart) : 0;
    FillAudioInfoFrom(info, int64_t(decoder.averageBitRate), int64_t(decoder.durationMs), bytes);
}

// ---------------------------------------------------------------------------
// Decoding

uint32_t clDecoder_MP3::Close(void*)
{
    ReportTraceScope trace(&Report, "Close");
    // The decoder and its buffer are kept until the next ResetForOpen. In file mode the closed
    // input is what makes later DecodeBlock and SetPosition calls return 0.
    input.Close();
    return 1;
}

uint32_t clDecoder_MP3::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !decoder.handle)
        return 0;
    // Taken before decoding, because it is the start time of the block about to be delivered;
    // afterwards the output position has moved on. A negative result is raised to 0 before it
    // becomes unsigned.
    block->PositionMsec = uint64_t(std::max<int64_t>(0, decoder.BytesToMs(int64_t(decoder.OutputPosition()))));
    uint32_t bitRate = 0;
    uint32_t bytes = 0;
    if (packetMode) {
        // The end mark lets the decoder finish what it holds, which a packet
        // of its own may carry.
        const bool last = block->EndOfStream != 0;
        // A packet without data and without the end mark is no error: nothing is decoded and an
        // empty block is delivered with a result of 1.
        if ((block->Data && block->Size) || last) {
            if (!decoder.DecodePacket(block->Data, block->Data ? block->Size : 0, decodeBuffer, bitRate, last))
                return 0;
            bytes = decodeBuffer.used;
        }
    } else {
        // Without a decode buffer (an open that did not ask to decode)
        // there is nothing to decode into.
        if (!decodeBuffer.data || decodeBuffer.capacity == 0 || !input.IsOpen())
            return 0;
        if (!decoder.FillMp3Buffer(decodeBuffer.data, decodeBuffer.capacity, bytes, bitRate, nullptr))
            return 0;
        bytes = std::min(bytes, decodeBuffer.capacity);
    }
    // The format is known from the first decoded frame on.
    outputFormat = decoder;
    DeliverBlock(block, bytes);
    // When decoding reported no rate for the block, the average of the stream stands in.
    block->bps = bitRate ? bitRate : decoder.averageBitRate;
    // In packet mode the same field brought in the caller's end mark, so it must be read before
    // this line overwrites it with the decoder's own state.
    block->EndOfStream = decoder.endOfStream ? 1 : 0;
    return 1;
}

uint32_t clDecoder_MP3::SetPosition(uint64_t frame)
{
    // Packets come in the order the caller chooses and there is no input to move in, so the call
    // is refused without an error line in the log.
    if (packetMode)
        return 0;
    LogLine(L"->->", &Report, "SetPosition");
    if (!decoder.handle || !input.IsOpen() || !decoder.SeekToSample(frame)) {
        LogError(L"Error seeking in the mp3 stream", &Report, "SetPosition");
        return 0;
    }
    LogLine(L"<-<-", &Report, "SetPosition");
    return 1;
}

uint32_t clDecoder_MP3::WriteIDTags(const wchar_t* path, const void* data, uint32_t size)
{
    // Refused even when a path is given, since a packet open has read no tags that could be
    // written back.
    if (packetMode)
        return 0;
    return clCodecModule::WriteIDTags(path, data, size);
}
