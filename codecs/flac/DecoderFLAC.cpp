/*
 * Decodes FLAC and Ogg FLAC to PCM and reads their tags, pictures and properties. InitLibrary gets
 * the metadata either from FLACPlanMetadata and ReadPlannedMetadata or from libFLAC's callbacks,
 * and both ways fill the same stream fields and fileTags. ReadIDTags then moves these elements
 * into the module's tags, which FillAudioProps reads, so it has to run first. For audio,
 * DecodeBlock makes libFLAC decode, write_callback packs the samples into frameBuffer, and
 * DecodeBlock copies them on into decodeBuffer. The callbacks keep failures as flags, which
 * DecodeBlock checks once libFLAC has returned. CloseFile compares the MD5 of a stream delivered
 * to its end.
 */
#include "codecs/flac/DecoderFLAC.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/model/CDToc.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".flac", L"FLAC"},
    {L".fla", L"FLAC"},
};

// The null entry ends the list: MakeAnswers sets a count for the file types and the option rows,
// but none for these.
const wchar_t* const kStreamTypes[] = {
    L"audio/flac", L"application/flac", L"audio/x-flac", L"application/x-flac", nullptr,
};

// In this list and those below, the place of a text is the value of its option, and the code
// compares with these numbers. albumArtist 2, for instance, is the third text of kAlbumArtist and
// makes MapFLACCommentName write Ensemble. Moving a text therefore changes what a stored setting
// means.
const wchar_t* const kLabel[] = {L"Leave as Label", L"Label to Organization", nullptr};
const wchar_t* const kConductor[] = {L"Leave as Conductor", L"Conductor to Performer", nullptr};
const wchar_t* const kComment[] = {L"Leave as Comment", L"Comment to Description", nullptr};
const wchar_t* const kYear[] = {L"Year to Date", L"Leave as Year", nullptr};
const wchar_t* const kTrack[] = {L"Track to TrackNumber", L"Leave as Track", nullptr};
const wchar_t* const kDisc[] = {L"Disc to DiscNumber", L"Leave as Disc", nullptr};
const wchar_t* const kAlbumArtist[] = {L"Album Artist to AlbumArtist", L"Leave as Album Artist",
                                       L"Album Artist to Ensemble", nullptr};
// The place chosen tells ReadVorbisComments how to bring a rating to the range 0 to 10: times 2,
// as it is, or divided by 10.
const wchar_t* const kRating[] = {L"0 to 5", L"0 to 10", L"0 to 100", nullptr};
const wchar_t* const kCorrupt[] = {L"Stop Decoding on Error", L"Continue Decoding (show error as information)",
                                   nullptr};
const wchar_t* const kNoYes[] = {L"No", L"Yes", nullptr};

const STDecoderOptionRow kTagOptions[] = {
    {L"Vorbis Comment Mapping #1", L"Tagging\\FLACVCMap_Label1", kLabel},
    {L"Vorbis Comment Mapping #2", L"Tagging\\FLACVCMap_Conductor1", kConductor},
    {L"Vorbis Comment Mapping #3", L"Tagging\\FLACVCMap_Comment1", kComment},
    {L"Vorbis Comment Mapping #4", L"Tagging\\FLACVCMap_Year", kYear},
    {L"Vorbis Comment Mapping #5", L"Tagging\\FLACVCMap_Track", kTrack},
    {L"Vorbis Comment Mapping #6", L"Tagging\\FLACVCMap_Disc", kDisc},
    {L"Vorbis Comment Mapping #7", L"Tagging\\FLACVCMap_AlbumArtist", kAlbumArtist},
    {L"Rating Range", L"Tagging\\FLACRating", kRating},
};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Corrupt FLAC File", L"CodecOptions\\FLACIgnoreErrors", kCorrupt},
    {L"Associate with .fla Files", L"CodecOptions\\FlacDoFLA", kNoYes},
};

// Only the addresses of the arrays go into the answers, so the arrays must live as long as the
// answers do; they are constants of this namespace for that reason. The property names form one
// text with \r between them.
STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"FLAC Decoder";
    a.propertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.tagOptions = kTagOptions;
    a.tagOptionCount = int(std::size(kTagOptions));
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    a.canStreamHTTP = true;
    return a;
}

// One set serves the instances of clDecoder_FLAC: the constructor stores its address, so it must
// stay in place and unchanged.
const STCodecAnswers kAnswers = MakeAnswers();

bool Is(const XStr& name, const wchar_t* what)
{
    return XStrEqualNoCase(name.p, what);
}

// The largest buffer of metadata bytes kept from one file to the next.
constexpr uint64_t kKeptMetadataBuffer = 1u << 20;
// The largest picture block kept for the next file's picture (a PICTURE
// block holds less than 16 MB).
constexpr uint64_t kMaxSparePicture = 16u << 20;
// Smaller pictures come from the allocator's bins at little cost.
constexpr uint64_t kSparePictureFloor = 64u << 10;

// FLAC stores the numbers of its own blocks with the highest byte first. Each shifted byte is
// widened first, since a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The lengths inside a VORBIS_COMMENT block have the lowest byte first, unlike the rest of FLAC,
// so the two readers must not be exchanged.
uint32_t LE32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

// "3" + "/" + total on the number field, unless it holds a total already.
void JoinTotal(NTag& tags, const wchar_t* findName, const wchar_t* addName, const XStr& total)
{
    if (total.IsEmpty())
        return;
    STInternalTag* e = tags.Find(findName);
    // A total whose number is missing still gets a field. With a total of "12", a value "3"
    // becomes "3/12", a missing field becomes "/12", and "3/10" stays as it is.
    if (!e)
        e = tags.Add(addName, L"");
    if (e && e->Value.FindChar(L'/') == 0) {
        e->Value.Append(L"/");
        e->Value.Append(total.p);
    }
}

} // namespace

const STDecoderModule gDecoderModuleFLAC = MakeDecoderModule<clDecoder_FLAC>(L"FLAC");

// ---------------------------------------------------------------------------
// Comment names and comments

STFLACCommentOptions STFLACCommentOptions::FromSettings()
{
    STFLACCommentOptions o;
    o.label = CodecTaggingOption(kFLACMapLabel);
    o.conductor = CodecTaggingOption(kFLACMapConductor);
    o.comment = CodecTaggingOption(kFLACMapComment);
    o.year = CodecTaggingOption(kFLACMapYear);
    o.track = CodecTaggingOption(kFLACMapTrack);
    o.disc = CodecTaggingOption(kFLACMapDisc);
    o.albumArtist = CodecTaggingOption(kFLACMapAlbumArtist);
    o.rating = CodecTaggingOption(kFLACRating);
    return o;
}

// Turns a comment name of the file into the name of a tag element, or the other way round when
// writing. Names are compared without regard to case, and a name no rule applies to keeps its
// spelling.
XStr MapFLACCommentName(const XStr& name, bool writing, const STFLACCommentOptions& o)
{
    XStr out = name;
    if (writing) {
        if (Is(name, L"Track") && o.track == 0)
            out = L"TRACKNUMBER";
        else if (Is(name, L"disc") && o.disc == 0)
            out = L"DISCNUMBER";
        else if (Is(name, L"label") && o.label != 0)
            out = L"Organization";
        else if (Is(name, L"Year") && o.year == 0)
            out = L"Date";
        else if (Is(name, L"Comment") && o.comment != 0)
            out = L"Description";
        else if (Is(name, L"Conductor") && o.conductor != 0)
            out = L"Performer";
        else if (Is(name, L"Album Artist") && o.albumArtist == 0)
            out = L"ALBUMARTIST";
        else if (Is(name, L"Album Artist") && o.albumArtist == 2)
            out = L"Ensemble";
        // The first '=' of a comment ends its name. One left inside the name would move the rest
        // of the name into the value at the next read.
        out.Replace(L"=", L"_");
        return out;
    }
    // Reading is not the exact mirror of writing. TRACKNUMBER, DISCNUMBER, DATE and ALBUMARTIST
    // are taken whatever the options say, so files written under another setting still fill the
    // usual fields. Organization, Description and Performer are names with a use of their own, and
    // turn into Label, Comment and Conductor only when the option asks for it.
    if (Is(name, L"TRACKNUMBER"))
        out = L"Track";
    else if (Is(name, L"DISCNUMBER"))
        out = L"Disc";
    else if (Is(name, L"ORGANIZATION") && o.label != 0)
        out = L"Label";
    else if (Is(name, L"DATE"))
        out = L"Year";
    else if (Is(name, L"Description") && o.comment != 0)
        out = L"Comment";
    else if (Is(name, L"PERFORMER") && o.conductor != 0)
        out = L"Conductor";
    else if (Is(name, L"ALBUMARTIST"))
        out = L"Album Artist";
    return out;
}

// Tells which element a raw comment ends up in, without reading its value. It follows the same
// name rules as ReadVorbisComments, so a change to the names there has to be made here too. The
// result is empty when there is no '=' or nothing stands before it.
XStr FLACCommentField(const char* bytes, size_t length, const STFLACCommentOptions& options)
{
    // As ReadVorbisComments reads it: a NUL inside ends the comment.
    if (!bytes)
        return XStr();
    length = strnlen(bytes, length);
    const char* eq = static_cast<const char*>(std::memchr(bytes, '=', length));
    if (!eq || eq == bytes)
        return XStr();
    XStr name = XStr::FromAnsiBytes(bytes, size_t(eq - bytes));
    // Only the prefix can be given for a picture, because AddPicture completes the name with a
    // running number, the type and the description.
    if (Is(name, L"METADATA_BLOCK_PICTURE"))
        return XStr(kTagArtPrefix);
    name = MapFLACCommentName(name, false, options);
    if (Is(name, L"CRC"))
        return XStr(kTagCRC);
    if (Is(name, L"CDTOC"))
        return XStr(kTagCDToc);
    // The totals have no element of their own: JoinTotal puts them behind the number, so
    // "TOTALTRACKS=12" belongs to Track.
    if (Is(name, L"TotalTracks") || Is(name, L"TrackTotal"))
        return XStr(L"Track");
    if (Is(name, L"TotalDiscs") || Is(name, L"DiscTotal"))
        return XStr(L"Disc");
    if (Is(name, L"EnsemblE"))
        return XStr(L"Album Artist");
    return name;
}

// Builds the element's name from the prefix, a running number, the text for the type and, if there
// is one, the description. The number is the count of pictures so far plus one, which keeps two
// pictures of the same type and description apart. The type is limited to 0x7FFFFFFF so that it
// does not turn negative as an int. The data is moved, not copied.
void STFLACTags::AddPicture(uint32_t type, const XStr& description, XMem&& data)
{
    XStr name(kTagArtPrefix);
    name.Append(Num(uint64_t(pictures.Count() + 1)).p);
    name.Append(PictureTypeToArtName(int(std::min<uint32_t>(type, 0x7FFFFFFF))).p);
    if (!description.IsEmpty()) {
        name.Append(kTagArtSubDesc);
        name.Append(description.p);
    }
    pictures.AddData(name.p, static_cast<XMem&&>(data));
}

// Copies the picture, because libFLAC owns the block and frees it after the metadata callback
// returns. A block without data adds nothing.
void STFLACTags::ReadPictureBlock(const FLAC__StreamMetadata* block, const STNStdReport* report)
{
    const FLAC__StreamMetadata_Picture& p = block->data.picture;
    if (p.data_length == 0 || !p.data)
        return;
    XMem data;
    if (!data.Set(p.data, p.data_length))
        return;
    const char* description = reinterpret_cast<const char*>(p.description);
    // libFLAC stores the file's 32 bits in its enumeration, which holds only
    // the types it names: the field is read as the number it is, never as
    // the enumeration (a value outside it is undefined there).
    uint32_t type = 0;
    static_assert(sizeof p.type == sizeof type);
    std::memcpy(&type, &p.type, sizeof type);
    ReadPictureBlock(type, description, description ? std::strlen(description) : 0, static_cast<XMem&&>(data),
                     report);
}

// Both ways of reading metadata end here, so their pictures get the same names and log lines. The
// data is taken over from the caller. The description need not end with a NUL, which is why its
// length comes along and bounds the search for one.
void STFLACTags::ReadPictureBlock(uint32_t type, const char* description, size_t descriptionLength, XMem&& data,
                                  const STNStdReport* report)
{
    if (data.size == 0 || !data.ptr)
        return;
    XStr line(L"Contains picture block, size (bytes): ");
    line.Append(Num(data.size).p);
    line.Append(L" type: ");
    line.Append(Num(type).p);
    LogLine(line.p, report);
    const XStr text = description ? XStr::FromUTF8Bytes(description, strnlen(description, descriptionLength)) : XStr();
    AddPicture(type, text, static_cast<XMem&&>(data));
}

// Handles a picture stored as base64 text in a comment. A text that does not decode is passed
// over, and the comments after it are still read.
void STFLACTags::ReadPictureComment(const char* base64, size_t length, const STNStdReport* report)
{
    VorbisPictureBlock block;
    if (!DecodeVorbisPictureBlock(base64, length, block))
        return;
    XStr line(L"Contains METADATA_BLOCK_PICTURE base64 block, size (bytes): ");
    line.Append(Num(block.data.dataLength).p);
    LogLine(line.p, report);
    if (block.data.dataLength == 0)
        return;
    // The decoded bytes become the element's (their block holds nothing else).
    if (block.data.size == block.data.dataLength) {
        AddPicture(block.type, block.description, static_cast<XMem&&>(block.data));
        return;
    }
    // Here the buffer is not exactly as long as the picture, so the picture's bytes alone are
    // copied; an element that took the buffer over would have the wrong size.
    XMem data;
    if (data.Set(block.data.ptr, block.data.dataLength))
        AddPicture(block.type, block.description, static_cast<XMem&&>(data));
}

// Only lists where libFLAC's entries lie, so that both ways of reading share one routine. The
// pointers lead into the block and are good for this call alone.
void STFLACTags::ReadVorbisComments(const FLAC__StreamMetadata* block, const STFLACCommentOptions& options,
                                    const STNStdReport* report)
{
    const FLAC__StreamMetadata_VorbisComment& vc = block->data.vorbis_comment;
    std::vector<STFLACCommentEntry> entries(vc.num_comments);
    for (uint32_t i = 0; i < vc.num_comments; ++i)
        entries[i] = {reinterpret_cast<const char*>(vc.comments[i].entry), size_t(vc.comments[i].length)};
    ReadVorbisComments(reinterpret_cast<const char*>(vc.vendor_string.entry), size_t(vc.vendor_string.length),
                       entries.data(), entries.size(), options, report);
}

// Makes the elements from the comments in one pass, then settles what needs all of them: totals,
// ensemble and repeated album artists. The comments are cleared first, so with several comment
// blocks the last one counts, while pictures are added to those already found. Entries that are
// empty or have no '=' are passed over.
void STFLACTags::ReadVorbisComments(const char* vendorBytes, size_t vendorLength, const STFLACCommentEntry* entries,
                                    size_t count, const STFLACCommentOptions& options, const STNStdReport* report)
{
    comments.Clear();
    vendor.Empty();
    XStr trackTotal, discTotal, ensemble;
    for (size_t i = 0; i < count; ++i) {
        const STFLACCommentEntry& entry = entries[i];
        if (entry.length == 0 || !entry.bytes)
            continue;
        // The entry as a C text: a NUL inside ends it.
        const char* bytes = entry.bytes;
        const size_t length = strnlen(bytes, entry.length);
        const char* eq = static_cast<const char*>(std::memchr(bytes, '=', length));
        if (length == 0 || !eq)
            continue;
        XStr name = XStr::FromAnsiBytes(bytes, size_t(eq - bytes));
        const char* raw = eq + 1;
        const size_t rawLength = length - size_t(raw - bytes);
        if (Is(name, L"METADATA_BLOCK_PICTURE")) {
            ReadPictureComment(raw, rawLength, report);
            continue;
        }
        XStr value = XStr::FromUTF8Bytes(raw, rawLength);
        name = MapFLACCommentName(name, false, options);
        if (Is(name, L"CRC"))
            name = kTagCRC;
        if (Is(name, L"CDTOC")) {
            // Every text, an empty one too: a write makes the comment block
            // anew from the elements, and gives each back as it was.
            AddCDTocElement(comments, value);
            continue;
        }
        // Tested before the joining below, so that an empty repeat of a comment does not leave a
        // \r at the end of the value.
        if (value.IsEmpty())
            continue;
        // A rating is one number, of the first comment that gives one: the
        // others are left to the writer, which keeps them as they are.
        if (Is(name, L"rating") && comments.IndexOf(name.p) >= 0)
            continue;
        // Repeated names become one element with \r between the values: ARTIST=A and ARTIST=B give
        // "A\rB". The earlier value is taken out and the joined one added again, so the element
        // stands where its last comment came.
        const XStr existing = comments.TakeValue(name.p);
        if (!existing.IsEmpty()) {
            XStr joined = existing;
            joined.Append(L"\r");
            joined.Append(value.p);
            value = joined;
        }
        // With the range 0 to 5 a "4" becomes 8, and with 0 to 100 an "80" becomes 8 too. The cast
        // drops fractions, so "85" of 100 is also stored as 8.
        if (Is(name, L"rating")) {
            const double v = value.ToDouble();
            const double scaled = options.rating == 0 ? v * 2 : options.rating == 2 ? v / 10 : v;
            value = XStr::FromInt64(int64_t(scaled));
        }
        // These are held back until the loop ends, because a total may come before the number it
        // belongs to. They are not added to the comments, so a repeated total replaces the earlier
        // one and is not joined to it.
        if (Is(name, L"TotalTracks") || Is(name, L"TrackTotal"))
            trackTotal = value;
        else if (Is(name, L"TotalDiscs") || Is(name, L"DiscTotal"))
            discTotal = value;
        else if (Is(name, L"EnsemblE"))
            ensemble = value;
        else
            comments.Add(name.p, value.p);
    }
    JoinTotal(comments, L"tracK", L"tracK", trackTotal);
    JoinTotal(comments, L"disC", L"disc", discTotal);
    // The ensemble is used only where the file names no album artist of its own.
    if (!ensemble.IsEmpty() && comments.IndexOf(L"album artist") < 0)
        comments.Add(L"Album Artist", ensemble.p);
    // Files often give the album artist under more than one name, and the mapping joins them all.
    // Values that differ only in case count as one, and the first spelling stays: "A\ra\rB"
    // becomes "A\rB".
    if (comments.IndexOf(L"album artist") >= 0) {
        XStrList values;
        values.Split(comments.TakeValue(L"album artist").p, L"\r");
        XStrList kept;
        for (int64_t i = 0; i < values.Count(); ++i) {
            bool repeat = false;
            for (int64_t k = 0; k < kept.Count() && !repeat; ++k)
                repeat = XStrEqualNoCase(kept.GetAt(k)->p, values.GetAt(i)->p);
            if (!repeat)
                kept.Add(*values.GetAt(i));
        }
        comments.Add(L"Album Artist", kept.Join(L"\r").p);
    }
    if (vendorBytes && vendorLength)
        vendor = XStr::FromUTF8Bytes(vendorBytes, strnlen(vendorBytes, vendorLength));
    XStr line(L" contained ");
    line.Append(XStr::FromInt64(comments.Count()).p);
    line.Append(L" tags:");
    LogLine(line.p, report);
}

NTag STFLACTags::Union() const
{
    // Works on a copy, so the comments and pictures stay separate here and can still be moved out
    // by ReadIDTags.
    NTag out(comments);
    out.Merge(pictures, false);
    return out;
}

// ---------------------------------------------------------------------------
// The metadata blocks read without libFLAC

const uint8_t* FLACBlockReader::Bytes(int64_t at, uint64_t n)
{
    // Compares n with the bytes that are left, not at + n with the size, because a large n taken
    // from the file could overflow the sum.
    if (at < 0 || at > size || n > uint64_t(size - at))
        return nullptr;
    // The pointer leads into the shared buffer and is good only until a later call refills it.
    // Callers copy what they need for longer.
    if (at >= start && uint64_t(at - start) + n <= held)
        return buffer.ptr + (at - start);
    // Reads ahead by at least kReadBytes where the file has that many, so a row of small block
    // headers costs one read and not one each.
    const uint64_t want = std::min(std::max(n, kReadBytes), uint64_t(size - at));
    // Set to zero before the buffer is touched: after a failed read, no later call may take the
    // old range as still held.
    held = 0;
    uint64_t got = 0;
    if ((buffer.size < want && !buffer.SetSize(want)) || !file.ReadFull(uint64_t(at), buffer.ptr, want, &got) ||
        got < n)
        return nullptr;
    start = at;
    held = got;
    return buffer.ptr;
}

// Brings a range straight to its destination without growing the buffer, which suits large
// pictures. If the buffer holds bytes 0 to 699 and 1000 bytes are wanted from 500, 200 are copied
// and 800 are read from 700. The buffer and its range stay as they were.
bool FLACBlockReader::CopyTo(int64_t at, uint64_t n, uint8_t* out)
{
    if (at < 0 || at > size || n > uint64_t(size - at))
        return false;
    // The part the buffer holds from the start of the range.
    uint64_t copied = 0;
    if (at >= start && uint64_t(at - start) < held) {
        copied = std::min(n, held - uint64_t(at - start));
        std::memcpy(out, buffer.ptr + (at - start), copied);
    }
    uint64_t got = 0;
    return copied == n || (file.ReadFull(uint64_t(at) + copied, out + copied, n - copied, &got) && got == n - copied);
}

namespace {

// Whether a VORBIS_COMMENT block's entries account for every byte of it
// (libFLAC reads such a block to the same entries, and others otherwise).
bool CommentBlockWhole(const uint8_t* p, uint64_t length)
{
    // Eight bytes are the least a block can have: the vendor length and the entry count. The next
    // test keeps the vendor text clear of the count, so the read of the count stays inside the
    // block.
    if (length < 8)
        return false;
    const uint64_t vendor = LE32(p);
    if (vendor > length - 8)
        return false;
    uint64_t at = 4 + vendor;
    const uint32_t count = LE32(p + at);
    at += 4;
    // libFLAC refuses more entries than these.
    if (count > 100000)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes length here, so the subtraction cannot wrap. The same holds for the test
        // of n below, which is made before at moves on.
        if (length - at < 4)
            return false;
        const uint64_t n = LE32(p + at);
        at += 4;
        if (n > length - at)
            return false;
        at += n;
    }
    return at == length;
}

} // namespace

// Walks the chain of metadata blocks and notes where comments and pictures lie, without reading
// picture data. A false result does not mean that the file is bad, only that libFLAC has to read
// it; anything in doubt is therefore refused. By then the plan may be partly filled and must not
// be used.
bool FLACPlanMetadata(FLACBlockReader& reader, int64_t size, STFLACMetadataPlan& plan)
{
    plan.blocks.clear();
    const uint8_t* p = reader.Bytes(0, 4);
    if (!p)
        return false;
    int64_t at = 0;
    if (std::memcmp(p, "ID3", 3) == 0) {
        // libFLAC steps over an ID3v2 tag by its header's size alone.
        if (!(p = reader.Bytes(0, 10)))
            return false;
        // The size has seven bits in each byte and does not count the ten bytes of the header.
        // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the FLAC marker is looked for at 267.
        at = 10 + int64_t((p[6] & 0x7F) << 21 | (p[7] & 0x7F) << 14 | (p[8] & 0x7F) << 7 | (p[9] & 0x7F));
    }
    if (!(p = reader.Bytes(at, 4)) || std::memcmp(p, "fLaC", 4) != 0)
        return false;
    at += 4;
    for (uint32_t index = 0;; ++index) {
        if (index > 100000 || !(p = reader.Bytes(at, 4)))
            return false;
        // A block header is four bytes: one bit for the last block, seven for the type and 24 for
        // the length of the contents, which does not include the header.
        const bool last = (p[0] & 0x80) != 0;
        const uint32_t type = p[0] & 0x7F;
        const uint32_t length = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const int64_t contents = at + 4;
        if (int64_t(length) > size - contents)
            return false;
        // Refuses both a first block that is not STREAMINFO and a second STREAMINFO further on, so
        // the stream fields are set exactly once.
        if ((index == 0) != (type == FLAC__METADATA_TYPE_STREAMINFO))
            return false;
        switch (type) {
        case FLAC__METADATA_TYPE_STREAMINFO: {
            if (length != 34 || !(p = reader.Bytes(contents, 34)))
                return false;
            // The fields do not start on byte borders: 20 bits of rate, 3 of channels less one, 5
            // of sample bits less one and 36 of frame count. The bytes 0A C4 42 F0 give 0xAC44 =
            // 44100 Hz, 1 + 1 = 2 channels, 15 + 1 = 16 bits and 0 for the top of the count.
            plan.sampleRate = uint32_t(p[10]) << 12 | uint32_t(p[11]) << 4 | p[12] >> 4;
            plan.channels = ((p[12] >> 1) & 7) + 1;
            plan.bitsPerSample = ((p[12] & 1) << 4 | p[13] >> 4) + 1;
            plan.totalFrames = uint64_t(p[13] & 0x0F) << 32 | BE32(p + 14);
            std::memcpy(plan.md5, p + 18, 16);
            break;
        }
        case FLAC__METADATA_TYPE_PADDING:
            break;
        case FLAC__METADATA_TYPE_APPLICATION:
            if (length < 4)
                return false;
            break;
        case FLAC__METADATA_TYPE_SEEKTABLE:
            // A seek point takes 18 bytes, so another length is no whole table.
            if (length % 18 != 0)
                return false;
            break;
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
            // The whole block is held in memory for this check. ReadPlannedMetadata relies on it
            // and follows the lengths without testing them again.
            if (!(p = reader.Bytes(contents, length)) || !CommentBlockWhole(p, length))
                return false;
            STFLACMetadataPlan::Block b;
            b.offset = contents;
            b.length = length;
            plan.blocks.push_back(b);
            break;
        }
        case FLAC__METADATA_TYPE_PICTURE: {
            // type, MIME length and MIME, description length and text,
            // width, height, depth, colours, data length and data: each
            // length inside the block, the data its last byte.
            STFLACMetadataPlan::Block b;
            b.picture = true;
            b.offset = contents;
            b.length = length;
            // Counts the bytes gone through so far. The eight fixed fields make 32 bytes, hence
            // the limit for the MIME text. With a length of 1042 and a MIME text of 10, used goes
            // 8, 18, 22 and, with no description, 42, so the data length has to be 1000.
            uint64_t used = 8;
            if (length < 32 || !(p = reader.Bytes(contents, 8)))
                return false;
            b.pictureType = BE32(p);
            const uint64_t mime = BE32(p + 4);
            if (b.pictureType >= FLAC__STREAM_METADATA_PICTURE_TYPE_UNDEFINED || mime > length - 32)
                return false;
            used += mime;
            if (!(p = reader.Bytes(contents + int64_t(used), 4)))
                return false;
            b.descriptionLength = BE32(p);
            used += 4;
            // Cannot wrap: the limit on the MIME text leaves used at length - 20 at the most. The
            // 20 bytes kept free are the width, height, depth, colours and data length.
            if (b.descriptionLength > length - 20 - used)
                return false;
            b.description = contents + int64_t(used);
            used += b.descriptionLength;
            if (!(p = reader.Bytes(contents + int64_t(used), 20)))
                return false;
            b.dataLength = BE32(p + 16);
            used += 20;
            if (b.dataLength != length - used)
                return false;
            b.data = contents + int64_t(used);
            plan.blocks.push_back(b);
            break;
        }
        default:
            // A cue sheet libFLAC checks as it reads it; other types it
            // does not name.
            return false;
        }
        // Goes by the header's length, not by what was read, so contents that were not looked at
        // are stepped over as well.
        at = contents + int64_t(length);
        if (last)
            return true;
    }
}

// ---------------------------------------------------------------------------
// The module

clDecoder_FLAC::clDecoder_FLAC(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    readTagsBeforeLibrary = false;
    takesTagEdits = true;
}

// Calls CloseFile and not Close: the file and the decoder are released, but notes gathered while
// decoding are not logged.
clDecoder_FLAC::~clDecoder_FLAC()
{
    if (decoderInitialised || input.IsOpen())
        CloseFile();
}

// Clears the state left by the last file, so that nothing of it shows when this open fails
// halfway. The libFLAC settings at the end have to be made here for each file: libFLAC accepts
// them only while no stream is set up, and finish() puts them back to its defaults.
void clDecoder_FLAC::ResetForOpen()
{
    // A file still open from an earlier Open is closed first.
    if (decoderInitialised || input.IsOpen())
        CloseFile();
    // The largest picture block of the last tag set is kept for the next
    // file's picture: a fresh block of that size would be mapped and
    // faulted in page by page again.
    for (int64_t i = 0; i < tags.Count(); ++i) {
        XMem& data = tags.GetAt(i)->Data;
        if (data.capacity > spareData.capacity && data.capacity >= kSparePictureFloor &&
            data.capacity <= kMaxSparePicture)
            spareData = static_cast<XMem&&>(data);
    }
    // The last file's tags are gone from here on, whether this open succeeds or not.
    tags.Clear();
    decoderInitialised = reachedEnd = inputFailed = inputExhausted = endOfInput = abortDecoding = false;
    totalFrames = 0;
    bitsPerSample = channels = sampleRate = 0;
    std::memset(md5, 0, sizeof md5);
    noteCount = loggedErrors = 0;
    notes.Clear();
    position = 0;
    isOgg = false;
    metadataReadItself = false;
    frameCursor = 0;
    frameBuffer.used = 0;
    decodeBuffer.used = 0;
    ignoreErrors = CodecOption(kFLACIgnoreErrors) != 0;
    md5Checked = false;
    // libFLAC's own check would hash the audio a second time on this
    // thread; the module hashes what it delivers on a helper thread.
    set_md5_checking(false);
    set_metadata_respond_all();
}

// Finds out the container, then gets the metadata by the shortest way that gives the same result.
// A true result means that the stream fields, fileTags and outputFormat are set.
// decoderInitialised is true only if libFLAC was set up, so DecodeBlock and SetPosition refuse to
// work after the short way.
bool clDecoder_FLAC::InitLibrary(uint32_t flags)
{
    // libFLAC has a separate init call for each container, so the choice is made before any data
    // is read. It rests on the extension and, for a URL, which may have none, on the content type
    // as well.
    const XStr extension = GetFileExtension(input.url);
    isOgg = Is(extension, L".ogg") || Is(extension, L".oga");
    if (input.isURL) {
        for (const wchar_t* type : {L"audio/ogg", L"application/ogg", L"audio/x-ogg", L"application/x-ogg"})
            isOgg = isOgg || Is(input.contentType, type);
    }
    metadataReadItself = false;
    // Tags, properties and information need the metadata blocks alone: from
    // a file where libFLAC would read them alike, they are read without it
    // (no decoder set up, each picture read once straight into its element).
    if (readMetadataItself && !isOgg && !input.isURL && !(flags & kOpenDecode)) {
        bool sizeError = false;
        const int64_t size = input.GetSize(&sizeError);
        FLACBlockReader reader(input, size, metadataBuffer);
        if (!sizeError && size > 0 && FLACPlanMetadata(reader, size, metadataPlan)) {
            LogLine(L"Init FLAC: ", &Report, nullptr, false);
            LogLine(L"Reading Meta Data: ", &Report);
            fileTags.pictures.Clear();
            fileTags.comments.Clear();
            fileTags.vendor.Empty();
            // The plan holds only places and lengths. This second step reads the texts and
            // pictures, and may still fail.
            metadataReadItself = ReadPlannedMetadata(reader, metadataPlan);
            // A read that failed (the file changed under us) goes to libFLAC.
            if (!metadataReadItself) {
                totalFrames = 0;
                bitsPerSample = channels = sampleRate = 0;
                std::memset(md5, 0, sizeof md5);
            }
        }
        // A buffer that grew for a large comment block is not kept.
        if (metadataBuffer.capacity > kKeptMetadataBuffer)
            metadataBuffer = XMem();
        if (metadataReadItself) {
            outputFormat.SetPCM(uint16_t(std::min<uint32_t>(channels, 0xFFFF)), sampleRate,
                                uint16_t(std::min<uint32_t>(bitsPerSample, 0xFFFF)));
            md5Checked = false;
            frameBuffer.SetData(nullptr, 0, outputFormat, false, false);
            decodeBuffer.SetData(nullptr, 0, outputFormat, false, false);
            return true;
        }
    }
    LogLine(L"Init FLAC: ", &Report, nullptr, false);
    const FLAC__StreamDecoderInitStatus status = isOgg ? init_ogg() : init();
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        LogLine(L"", &Report);
        LogError(isOgg ? L"Error initializing Ogg-FLAC" : L"Error initializing FLAC", &Report, "Open");
        return false;
    }
    decoderInitialised = true;
    LogLine(L"Reading Meta Data: ", &Report);
    fileTags.pictures.Clear();
    fileTags.comments.Clear();
    fileTags.vendor.Empty();
    // A stream that never gave its STREAMINFO is no FLAC stream to us.
    if (!process_until_end_of_metadata() || inputFailed || (sampleRate == 0 && channels == 0)) {
        LogError(L"Error reading metadata", &Report, "Open");
        return false;
    }
    outputFormat.SetPCM(uint16_t(std::min<uint32_t>(channels, 0xFFFF)), sampleRate,
                        uint16_t(std::min<uint32_t>(bitsPerSample, 0xFFFF)));
    // A signature of zero bytes means that the encoder stored none, so there is nothing to compare
    // with and the hashing is left out.
    md5Checked = std::any_of(std::begin(md5), std::end(md5), [](uint8_t b) { return b != 0; });
    if (md5Checked)
        md5Digest.Reset();
    frameBuffer.SetData(nullptr, 0, outputFormat, false, false);
    decodeBuffer.SetData(nullptr, 0, outputFormat, false, false);
    return true;
}

// Empties the comments and pictures of fileTags, so a second call in the same open would find
// nothing. The vendor text stays for FillAudioProps. versionText is filled only if there are
// comments; pictures alone leave it empty.
void clDecoder_FLAC::ReadIDTags(XStr& versionText)
{
    LogLine(L"->->", &Report, "ReadIDTags");
    tags.Clear();
    versionText.Empty();
    // The file's tags are read once per open: their elements move.
    // Every element: a name may come more than once (each CDTOC comment is
    // one), and a write of the set read gives each back.
    if (fileTags.comments.Count() > 0) {
        versionText = L"Vorbis Comments";
        tags.MergeNewNames(static_cast<NTag&&>(fileTags.comments));
    }
    tags.MergeNewNames(static_cast<NTag&&>(fileTags.pictures));
    LogTagDebugLines(tags);
    LogLine(L"<-<-", &Report, "ReadIDTags");
}

void clDecoder_FLAC::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    AddProperty(kPropAudioQuality, XStr(kQualityPerfect));
    if (!fileTags.vendor.IsEmpty()) {
        XStr encoder(L"FLAC ");
        encoder.Append(fileTags.vendor.p);
        AddProperty(kPropEncoder, encoder);
    }
    AddProperty(kPropSampleCount, SampleCountText(totalFrames));
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    // "CRC" stands for the MD5 signature of the stream here.
    NTag markers;
    // Only the names matter to the markers. A tag called CRC is left out, since that marker is
    // given below only for a stream with a signature.
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const wchar_t* name = tags.GetAt(i)->Name.p;
        if (!XStrEqualNoCase(name, kTagCRC))
            markers.Add(name, L"");
    }
    if (std::any_of(std::begin(md5), std::end(md5), [](uint8_t b) { return b != 0; }))
        markers.Add(kTagCRC, L"");
    const XStr contains = ContainsText(markers, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    AddProperty(kPropGapless, XStr(GaplessText(true)));
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

// The frame at which delivery stops, counted from the start of the stream and not of the range.
// With 4000 frames in the file, a range end of 5000 gives 4000 and one of 3000 gives 3000. Without
// a frame count it is kUnknownLengthFrames, so DecodeBlock runs until libFLAC finds the end.
uint64_t clDecoder_FLAC::RangeEnd() const
{
    if (rangeLast != kRangeToEnd && rangeLast < totalFrames)
        return rangeLast;
    return totalFrames ? totalFrames : kUnknownLengthFrames;
}

void clDecoder_FLAC::FillAudioInfo(STSnAudioInfo& info)
{
    const uint64_t end = rangeLast != kRangeToEnd && rangeLast < totalFrames ? rangeLast : totalFrames;
    const uint64_t frames = end > rangeFirst ? end - rangeFirst : 0;
    const int64_t ms = outputFormat.BytesToMs(int64_t(frames * outputFormat->nBlockAlign));
    FillAudioInfoFrom(info, int64_t(uint64_t(outputFormat->nAvgBytesPerSec) * 8), ms, input.Size());
}

// Half a second of output goes into one block: 44100 Hz, two channels and 16 bits give 88200
// bytes. frameBuffer has a fixed size and holds one decoded FLAC frame. If either buffer fails,
// both are given back.
bool clDecoder_FLAC::CreateDecodeBuffers()
{
    if (channels == 0 || sampleRate == 0 || bitsPerSample == 0) {
        LogError(L"Error This FLAC File is Corrupt", &Report, "Open");
        return false;
    }
    LogLine(L"Creating Decode Buffers: ", &Report, nullptr, false);
    const int64_t outputBytes = outputFormat.MsToBytes(500);
    const bool ok = outputBytes > 0 && outputBytes <= int64_t(UINT32_MAX) &&
                    decodeBuffer.SetData(nullptr, uint32_t(outputBytes), outputFormat, false, false) &&
                    frameBuffer.SetData(nullptr, kFrameBufferBytes, outputFormat, false, false);
    if (!ok) {
        decodeBuffer.Clear();
        frameBuffer.Clear();
        LogLine(L"", &Report);
        LogError(L"Error allocating memory.", &Report, "Open");
        return false;
    }
    decodeBuffer.used = 0;
    frameBuffer.used = 0;
    frameCursor = 0;
    LogLine(L"Created", &Report);
    return true;
}

bool clDecoder_FLAC::StartDecoding()
{
    if (rangeFirst == 0)
        return true;
    // A seek that fails leaves the decoder at the stream start: refusing
    // the open is better than delivering audio from the wrong place.
    if (!SeekTo(std::min(rangeFirst, totalFrames))) {
        LogError(L"Error cannot seek to the start of the decode range", &Report, "Open");
        return false;
    }
    return true;
}

// Moves decoding to a frame counted from the start of the stream. Used for the start of a range
// and for SetPosition.
bool clDecoder_FLAC::SeekTo(uint64_t target)
{
    // The output no longer starts at the first frame.
    md5Checked = false;
    // Emptied before the seek and not after it, because libFLAC hands over the samples from the
    // target on through write_callback while it seeks. Clearing afterwards would lose the first
    // audio.
    frameBuffer.used = 0;
    frameCursor = 0;
    endOfInput = false;
    position = target;
    if (totalFrames && target >= totalFrames) {
        // Nothing follows the last frame; libFLAC does not seek there.
        endOfInput = true;
        return true;
    }
    if (!seek_absolute(target) || inputFailed) {
        // libFLAC must be flushed after a failed seek before it decodes again.
        flush();
        frameBuffer.used = 0;
        frameCursor = 0;
        return false;
    }
    return true;
}

uint32_t clDecoder_FLAC::SetPosition(uint64_t frame)
{
    LogLine(L"->->", &Report, "SetPosition");
    if (!decoderInitialised || !input.IsOpen())
        return 0;
    // frame counts from the start of the range. The inner limit keeps the sum from wrapping for a
    // very large value, and the outer one stops at the end of the file.
    const uint64_t target = std::min(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), totalFrames);
    if (!SeekTo(target)) {
        LogError(L"Error seeking in FLAC file", &Report, "SetPosition");
        return 0;
    }
    LogLine(L"<-<-", &Report, "SetPosition");
    return 1;
}

// Fills one block from as many FLAC frames as it takes. A FLAC frame that does not fit stays in
// frameBuffer, and frameCursor marks where the next call goes on. The result is 0 for a failure;
// the end of the stream is a result of 1 with EndOfStream set, and that block may be empty.
uint32_t clDecoder_FLAC::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !decoderInitialised)
        return 0;
    const uint64_t end = RangeEnd();
    uint64_t remaining = end > position ? end - position : 0;
    const uint32_t frameBytes = decodeBuffer.FrameBytes();
    const uint64_t rate = sampleRate ? sampleRate : 1;
    // Relative to the range and taken before decoding, so it is the time of the block's first
    // frame. At 44100 Hz, position 66150 in a range from 22050 gives 1000.
    block->PositionMsec = (position > rangeFirst ? position - rangeFirst : 0) * 1000 / rate;
    decodeBuffer.used = 0;
    int emptyCalls = 0;
    // Goes on only while a whole sample frame still fits, so a block does not end between two
    // channels.
    while (remaining >= 1 && decodeBuffer.capacity >= decodeBuffer.used + frameBytes) {
        if (frameCursor >= frameBuffer.used) {
            if (endOfInput)
                break;
            frameBuffer.used = 0;
            frameCursor = 0;
            process_single();
            // process_single may return without audio, for instance after metadata or lost sync. A
            // hundred such calls within one block end the attempt, which keeps a damaged file from
            // holding the loop forever.
            if (frameBuffer.used == 0 && ++emptyCalls >= 100) {
                LogError(L"FLAC file corrupted? not supplying audio data", &Report, "DecodeBlock");
                return 0;
            }
            // The state is read after the call, so audio delivered by that same call is still
            // copied below before the loop stops.
            if (get_state() == FLAC__STREAM_DECODER_END_OF_STREAM)
                endOfInput = true;
        }
        // Set by the read, seek and tell callbacks. libFLAC itself only sees an abort, so the
        // reason is looked up here, before any samples are used.
        if (inputFailed) {
            XStr e(L"Unable to read from File '");
            e.Append(input.url.p);
            e.Append(L"'");
            LogError(e.p, &Report, "DecodeBlock");
            return 0;
        }
        if (abortDecoding)
            return 0;
        const uint64_t waiting = (frameBuffer.used - frameCursor) / frameBytes;
        const uint64_t room = (decodeBuffer.capacity - decodeBuffer.used) / frameBytes;
        // The block ends at the range end: what follows is not the caller's.
        const uint32_t n = uint32_t(std::min({waiting, room, remaining}));
        if (n) {
            std::memcpy(decodeBuffer.data + decodeBuffer.used, frameBuffer.data + frameCursor, size_t(n) * frameBytes);
            decodeBuffer.used += n * frameBytes;
            frameCursor += n * frameBytes;
            position += n;
            remaining -= n;
        }
    }
    // The hash is taken over the bytes as delivered, block after block in stream order. The last
    // argument marks 8-bit audio, whose samples write_callback made unsigned, while FLAC's
    // signature is over signed ones. Once Add returns false, the comparison is dropped for this
    // file.
    if (md5Checked && decodeBuffer.used)
        md5Checked = md5Digest.Add(decodeBuffer.data, decodeBuffer.used, bitsPerSample == 8);
    DeliverBlock(block, decodeBuffer.used);
    block->bps = uint32_t(outputFormat->nAvgBytesPerSec) * 8;
    // Both are needed: libFLAC may have met the end while samples that did not fit into this block
    // still wait in frameBuffer.
    const bool streamDone = endOfInput && frameCursor >= frameBuffer.used;
    block->EndOfStream = remaining == 0 || streamDone ? 1 : 0;
    // The checks of Close apply to a stream delivered to its end: libFLAC
    // found no more frames, or the last frame STREAMINFO counts went out
    // with no range end before it.
    if (streamDone || (remaining == 0 && totalFrames != 0 && end == totalFrames))
        reachedEnd = true;
    return 1;
}

uint32_t clDecoder_FLAC::Close(void*)
{
    // noteCount counts each message, while notes holds each different text once, so the number may
    // be larger than the list below it.
    if (noteCount) {
        XStr line(Num(noteCount).p);
        line.Append(L" errors / information messages whilst decoding:");
        LogInformation(line.p, &Report, "Close");
        for (int64_t i = 0; i < notes.Count(); ++i) {
            XStr note(L"   ");
            note.Append(notes.GetAt(i)->p);
            LogInformation(note.p, &Report, "Close");
        }
        noteCount = 0;
        notes.Clear();
    }
    return CloseFile();
}

uint32_t clDecoder_FLAC::CloseFile()
{
    LogLine(L"->->", &Report, "Close");
    uint32_t result = 1;
    if (decoderInitialised) {
        decoderInitialised = false;
        // libFLAC's own check is off, so finish() has nothing to object to and the comparison
        // below decides. It is called even if decoding stopped early, because it releases the
        // stream and makes another init possible.
        bool md5Matched = finish();
        // The digest is worth comparing only if all of the audio went through it. A seek clears
        // md5Checked, and stopping early leaves reachedEnd false, so neither is reported as
        // damage.
        if (md5Checked && reachedEnd) {
            uint8_t digest[16];
            md5Digest.Final(digest);
            md5Matched = md5Matched && std::memcmp(digest, md5, sizeof md5) == 0;
        }
        md5Checked = false;
        const bool hasMD5 = std::any_of(std::begin(md5), std::end(md5), [](uint8_t b) { return b != 0; });
        if (!md5Matched && reachedEnd) {
            const wchar_t* text = L"md5 did not match decoded data, file is corrupt.";
            if (ignoreErrors)
                LogInformation(text, &Report, "Close");
            else
                LogError(text, &Report, "Close");
            result = 0;
        } else if (md5Matched && reachedEnd && !hasMD5 && totalFrames != 0 && totalFrames != position) {
            if (ignoreErrors) {
                LogInformation(L"indicated sample count does not match decoded sample count, possible file corruption.",
                               &Report, "Close");
            } else {
                LogError(L"indicated sample count does not match decoded sample count, possible file corruption",
                         &Report, "Close");
                result = 0;
            }
        }
    }
    reachedEnd = false;
    input.Close();
    LogLine(L"<-<-", &Report, "Close");
    return result;
}

// ---------------------------------------------------------------------------
// libFLAC's callbacks

FLAC__StreamDecoderReadStatus clDecoder_FLAC::read_callback(FLAC__byte buffer[], size_t* bytes)
{
    // Answers again without touching the input once the end was met. seek_callback clears the
    // flag, since there may be data after the new place.
    if (inputExhausted) {
        if (inputFailed)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    if (inputFailed || *bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    bool error = false;
    uint32_t got = 0;
    try {
        // The count is limited because Read takes 32 bits; libFLAC accepts fewer bytes than it
        // asked for. Exceptions become an error here, as they must not pass through libFLAC's C
        // code.
        got = input.Read(buffer, uint32_t(std::min<size_t>(*bytes, 1u << 30)), XFILE_POS_CURRENT, &error);
    } catch (...) {
        error = true;
    }
    if (got > 0) {
        *bytes = got;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    // Nothing read and no end of file counts as a failure. Taken as the end, it would make a
    // broken read look like a shorter stream.
    if (error || !input.IsEOF()) {
        inputFailed = true;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    inputExhausted = true;
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderSeekStatus clDecoder_FLAC::seek_callback(FLAC__uint64 absolute_byte_offset)
{
    if (inputFailed)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    bool sought = false;
    try {
        // The offset is tested before the cast, since a larger one would turn negative.
        sought = absolute_byte_offset <= uint64_t(INT64_MAX) && input.Seek(int64_t(absolute_byte_offset), XFILE_SEEK_SET);
    } catch (...) {
    }
    if (!sought) {
        // The flag stays until the next open: later callbacks refuse at once, and DecodeBlock
        // reports the file as unreadable.
        inputFailed = true;
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    inputExhausted = false;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus clDecoder_FLAC::tell_callback(FLAC__uint64* absolute_byte_offset)
{
    if (inputFailed)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    const int64_t at = input.Position();
    if (at < 0) {
        inputFailed = true;
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
    *absolute_byte_offset = uint64_t(at);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus clDecoder_FLAC::length_callback(FLAC__uint64* stream_length)
{
    if (inputFailed)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    bool unknown = false;
    const int64_t size = input.Size(&unknown);
    if (unknown || size < 0) {
        // A stream without a length cannot be searched; it can still be
        // decoded from where it is.
        return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    }
    *stream_length = uint64_t(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

bool clDecoder_FLAC::eof_callback()
{
    // libFLAC asks before every read. Asking the input would cost a seek and
    // a stat each time; the read that meets the end says so, and libFLAC
    // takes its empty answer as the end of the stream just the same.
    return inputFailed || inputExhausted;
}

// Turns libFLAC's separate arrays of 32-bit samples, one for each channel, into interleaved PCM of
// the width STREAMINFO gives. Each call replaces the contents of frameBuffer, so DecodeBlock asks
// for more only when frameCursor has reached the end of them.
FLAC__StreamDecoderWriteStatus clDecoder_FLAC::write_callback(const FLAC__Frame* frame,
                                                              const FLAC__int32* const buffer[])
{
    if (inputFailed || abortDecoding)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const uint32_t bits = bitsPerSample;
    const uint32_t n = channels;
    // Another channel count than STREAMINFO's does not fit the output.
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || frame->header.channels != n || n == 0)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const uint32_t width = bits / 8;
    const uint64_t wanted = uint64_t(width) * n * frame->header.blocksize;
    // Counts whole sample frames that fit into the buffer, so the loops need no test of their own.
    // A block of 4096 in 16-bit stereo wants 16384 bytes.
    const uint32_t frames = uint32_t(std::min<uint64_t>(wanted, frameBuffer.capacity) / (uint64_t(width) * n));
    uint8_t* out = frameBuffer.data;
    if (!out)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    switch (bits) {
    // PCM of 8 bits is unsigned while FLAC's samples are signed. Turning the top bit over moves
    // the range: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    case 8:
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < n; ++c)
                *out++ = uint8_t(buffer[c][i]) ^ 0x80;
        break;
    case 16:
        // The most common layout gets a loop of its own, which writes both channels with one
        // store.
        if (n == 2) {
            const FLAC__int32* l = buffer[0];
            const FLAC__int32* r = buffer[1];
            for (uint32_t i = 0; i < frames; ++i) {
                // The left sample is masked because the sign bits of a negative one would
                // overwrite the right. Left -2 and right 1 give 0x0001FFFE, stored as FE FF 01 00
                // with the lowest byte first.
                const uint32_t v = (uint32_t(l[i]) & 0xFFFF) | uint32_t(r[i]) << 16;
                std::memcpy(out, &v, 4);
                out += 4;
            }
        } else {
            for (uint32_t i = 0; i < frames; ++i)
                for (uint32_t c = 0; c < n; ++c) {
                    const int16_t v = int16_t(buffer[c][i]);
                    std::memcpy(out, &v, 2);
                    out += 2;
                }
        }
        break;
    case 24:
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < n; ++c) {
                // Written byte by byte, as there is no 24-bit type. -2 is 0xFFFFFFFE and becomes
                // FE FF FF; the dropped top byte holds only copies of the sign.
                const uint32_t v = uint32_t(buffer[c][i]);
                out[0] = uint8_t(v);
                out[1] = uint8_t(v >> 8);
                out[2] = uint8_t(v >> 16);
                out += 3;
            }
        break;
    default:
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < n; ++c) {
                const int32_t v = buffer[c][i];
                std::memcpy(out, &v, 4);
                out += 4;
            }
        break;
    }
    // Taken from how far the writing got, so it matches the samples stored in any width.
    frameBuffer.used = uint32_t(out - frameBuffer.data);
    frameCursor = 0;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void clDecoder_FLAC::metadata_callback(const FLAC__StreamMetadata* metadata)
{
    // Nothing may be thrown through libFLAC's C frames.
    try {
        ReadMetadataBlock(metadata);
    } catch (...) {
        abortDecoding = true;
    }
}

// The counterpart of ReadPlannedMetadata for blocks that libFLAC has parsed: both have to set the
// same fields, or a file would show other properties when opened for decoding.
void clDecoder_FLAC::ReadMetadataBlock(const FLAC__StreamMetadata* metadata)
{
    switch (metadata->type) {
    case FLAC__METADATA_TYPE_STREAMINFO: {
        const FLAC__StreamMetadata_StreamInfo& si = metadata->data.stream_info;
        totalFrames = si.total_samples;
        bitsPerSample = si.bits_per_sample;
        channels = si.channels;
        sampleRate = si.sample_rate;
        std::memcpy(md5, si.md5sum, sizeof md5);
        inputExhausted = false;
        break;
    }
    case FLAC__METADATA_TYPE_VORBIS_COMMENT:
        fileTags.ReadVorbisComments(metadata, STFLACCommentOptions::FromSettings(), &Report);
        break;
    case FLAC__METADATA_TYPE_PICTURE:
        fileTags.ReadPictureBlock(metadata, &Report);
        break;
    default:
        break;
    }
}

// Carries out a plan made by FLACPlanMetadata for the same reader. On false, some fields and tags
// may already be set; InitLibrary clears them before libFLAC starts again.
bool clDecoder_FLAC::ReadPlannedMetadata(FLACBlockReader& reader, const STFLACMetadataPlan& plan)
{
    totalFrames = plan.totalFrames;
    bitsPerSample = plan.bitsPerSample;
    channels = plan.channels;
    sampleRate = plan.sampleRate;
    std::memcpy(md5, plan.md5, sizeof md5);
    for (const STFLACMetadataPlan::Block& b : plan.blocks) {
        if (!b.picture) {
            const uint8_t* p = reader.Bytes(b.offset, b.length);
            if (!p)
                return false;
            // The block was found whole when planned.
            const uint32_t vendor = LE32(p);
            // The count follows the vendor length (4 bytes) and the vendor text, and the entries
            // begin 4 bytes after that. With a vendor text of 10 bytes the count is at 14 and the
            // first entry's length at 18.
            const uint32_t count = LE32(p + 4 + vendor);
            commentEntries.resize(count);
            size_t at = 8 + size_t(vendor);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t n = LE32(p + at);
                // The entries lead into the reader's buffer and are used up by ReadVorbisComments
                // before the next read can replace it.
                commentEntries[i] = {reinterpret_cast<const char*>(p + at + 4), n};
                at += 4 + size_t(n);
            }
            fileTags.ReadVorbisComments(reinterpret_cast<const char*>(p + 4), vendor, commentEntries.data(), count,
                                        STFLACCommentOptions::FromSettings(), &Report);
            continue;
        }
        if (b.dataLength == 0)
            continue;
        const uint8_t* p = reader.Bytes(b.description, b.descriptionLength);
        if (!p)
            return false;
        // The description is kept before the reads of the picture move the buffer.
        const std::string description(reinterpret_cast<const char*>(p), b.descriptionLength);
        // A large picture takes the block kept from an earlier one.
        XMem data;
        // Moving the block out means that only one picture of a file gets it. ResetForOpen takes a
        // block back from the tags when the next file is opened. Small pictures leave it alone for
        // a larger one.
        if (b.dataLength >= kSparePictureFloor)
            data = static_cast<XMem&&>(spareData);
        if (!data.SetSize(b.dataLength) || !reader.CopyTo(b.data, b.dataLength, data.ptr))
            return false;
        fileTags.ReadPictureBlock(b.pictureType, description.data(), description.size(), static_cast<XMem&&>(data),
                                  &Report);
    }
    return true;
}

// Lost sync does not stop decoding under either setting, because libFLAC then searches for the
// next frame. Other errors stop it unless errors are to be ignored. The flag only asks for the
// stop: write_callback and DecodeBlock act on it.
void clDecoder_FLAC::error_callback(FLAC__StreamDecoderErrorStatus status)
{
    const bool lostSync = status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    if (!ignoreErrors && !lostSync)
        abortDecoding = true;
    try {
        NoteError(status, lostSync);
    } catch (...) {
        abortDecoding = true;
    }
}

// Errors that do not stop decoding are gathered for Close to log as information. The others are
// logged at once, but no more than kMaxLoggedErrors of them for a file.
void clDecoder_FLAC::NoteError(FLAC__StreamDecoderErrorStatus status, bool lostSync)
{
    // The test keeps a status outside the expected range from reading past libFLAC's table of
    // names; converted to unsigned, a negative value fails it as well.
    const char* name = unsigned(status) < 5 ? FLAC__StreamDecoderErrorStatusString[status] : "unknown error";
    XStr text(L"Encountered '");
    text.Append(XStr(name, false).p);
    text.Append(L"' in FLAC File '");
    text.Append(input.url.p);
    text.Append(L"'");
    if (ignoreErrors || lostSync) {
        // A damaged file can raise the same error for many frames. The text is kept once and only
        // the count grows: three equal errors give one note and a count of 3.
        bool known = false;
        for (int64_t i = 0; i < notes.Count() && !known; ++i)
            known = XStrEqualExact(notes.GetAt(i)->p, text.p);
        if (!known)
            notes.Add(text);
        ++noteCount;
    } else if (loggedErrors < kMaxLoggedErrors) {
        LogError(text.p, &Report, "DecodeBlock");
        ++loggedErrors;
    }
}
