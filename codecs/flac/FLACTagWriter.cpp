// Tag writing of native FLAC files: the tags become one VORBIS_COMMENT
// block and PICTURE blocks of libFLAC's metadata chain, which is written in
// place when the padding takes the change, else as a whole new file that
// replaces the old one.
#include "codecs/flac/DecoderFLAC.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files/XFileRewrite.h"
#include "decode/chunk/ContainerModule.h"
#include "tags/fields/FieldLists.h"
#include "tags/model/CDToc.h"
#include "tags/picture/ImageInfo.h"

namespace {

// ---- I/O of the chain over an XFile ----

// libFLAC reads the metadata a field at a time (4 bytes of a block header,
// 18 of a seek point): they come from a block read ahead, not a system
// call each. The position is the chain's own; the file's is not used.
struct ChainFile {
    XFile* file = nullptr;
    int64_t size = 0;  // reads and seeks stay inside the file as it was opened
    int64_t pos = 0;
    std::vector<uint8_t> ahead;  // the file's bytes from aheadAt
    int64_t aheadAt = 0;
};

constexpr size_t kChainReadAhead = 64 * 1024;

size_t ChainRead(void* ptr, size_t size, size_t count, FLAC__IOHandle handle)
{
    ChainFile* h = static_cast<ChainFile*>(handle);
    if (!h || size == 0 || count > (size_t(1) << 40) / size || h->pos < 0 || h->pos > h->size)
        return 0;
    const uint64_t want = std::min<uint64_t>(uint64_t(size) * count, uint64_t(h->size - h->pos));
    uint8_t* out = static_cast<uint8_t*>(ptr);
    uint64_t done = 0;
    while (done < want) {
        const int64_t at = h->pos + int64_t(done);
        if (at >= h->aheadAt && at < h->aheadAt + int64_t(h->ahead.size())) {
            const uint64_t n = std::min<uint64_t>(want - done, uint64_t(h->aheadAt + int64_t(h->ahead.size()) - at));
            std::memcpy(out + done, h->ahead.data() + (at - h->aheadAt), size_t(n));
            done += n;
            continue;
        }
        uint64_t got = 0;
        if (want - done >= kChainReadAhead) {
            // A large read (a picture, the audio copied to a temporary)
            // goes straight to the caller's buffer.
            const bool ok = h->file->ReadFull(uint64_t(at), out + done, want - done, &got);
            done += got;
            if (!ok)
                return 0;
            break;
        }
        try {
            h->ahead.resize(size_t(std::min<int64_t>(int64_t(kChainReadAhead), h->size - at)));
        } catch (...) {
            return 0;  // nothing may be thrown through libFLAC's C frames
        }
        const bool ok = h->file->ReadFull(uint64_t(at), h->ahead.data(), h->ahead.size(), &got);
        h->ahead.resize(size_t(got));
        h->aheadAt = at;
        if (!ok)
            return 0;
        if (got == 0)
            break;  // the file is shorter than when it was opened
    }
    h->pos += int64_t(done);
    return size_t(done / size);
}

int ChainSeek(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
    ChainFile* h = static_cast<ChainFile*>(handle);
    if (!h)
        return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = h->pos;
    else if (whence == SEEK_END)
        base = h->size;
    else if (whence != SEEK_SET)
        return -1;
    if (base < 0 || (offset > 0 && base > INT64_MAX - offset))
        return -1;
    const int64_t target = base + offset;
    // A block that claims more than the file holds is not skipped over:
    // libFLAC would take what lies past the end for the block's bytes.
    if (target < 0 || target > h->size)
        return -1;
    h->pos = target;
    return 0;
}

FLAC__int64 ChainTell(FLAC__IOHandle handle)
{
    ChainFile* h = static_cast<ChainFile*>(handle);
    return h ? h->pos : -1;
}

int ChainEof(FLAC__IOHandle handle)
{
    ChainFile* h = static_cast<ChainFile*>(handle);
    return !h || h->pos >= h->size;
}

size_t ChainWrite(const void* ptr, size_t size, size_t count, FLAC__IOHandle handle)
{
    XFile* file = static_cast<XFile*>(handle);
    if (!file || size == 0 || count > UINT32_MAX / size)
        return 0;
    return file->Write(ptr, uint32_t(size * count), XFILE_POS_CURRENT) ? count : 0;
}

int ChainClose(FLAC__IOHandle)
{
    return 0;
}

// The writes of an in-place rewrite, collected so that they reach the file
// in one write after every check.
struct Capture {
    int64_t offset = -1;    // of the first byte collected
    int64_t at = 0;         // where the next write goes
    std::string bytes;
    bool contiguous = true;
};

size_t CaptureWrite(const void* ptr, size_t size, size_t count, FLAC__IOHandle handle)
{
    Capture* c = static_cast<Capture*>(handle);
    if (!c || size == 0 || count > (size_t(1) << 30) / size)
        return 0;
    if (c->offset < 0)
        c->offset = c->at;
    if (c->at != c->offset + int64_t(c->bytes.size()))
        c->contiguous = false;
    try {
        c->bytes.append(static_cast<const char*>(ptr), size * count);
    } catch (...) {
        return 0;  // nothing may be thrown through libFLAC's C frames
    }
    c->at += int64_t(size * count);
    return count;
}

int CaptureSeek(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
    Capture* c = static_cast<Capture*>(handle);
    if (!c || whence != SEEK_SET || offset < 0)
        return -1;
    c->at = offset;
    return 0;
}

FLAC__int64 CaptureTell(FLAC__IOHandle handle)
{
    Capture* c = static_cast<Capture*>(handle);
    return c ? c->at : -1;
}

struct ChainDeleter {
    void operator()(FLAC__Metadata_Chain* c) const { FLAC__metadata_chain_delete(c); }
};
struct IteratorDeleter {
    void operator()(FLAC__Metadata_Iterator* i) const { FLAC__metadata_iterator_delete(i); }
};
struct BlockDeleter {
    void operator()(FLAC__StreamMetadata* b) const { FLAC__metadata_object_delete(b); }
};
using ChainPtr = std::unique_ptr<FLAC__Metadata_Chain, ChainDeleter>;
using IteratorPtr = std::unique_ptr<FLAC__Metadata_Iterator, IteratorDeleter>;
using BlockPtr = std::unique_ptr<FLAC__StreamMetadata, BlockDeleter>;

uint32_t BE24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

} // namespace

bool FLACFindAudioStart(XFile& file, int64_t size, int64_t& audioStart, const wchar_t*& why, int64_t* blocksStart)
{
    uint8_t b[10];
    uint64_t got = 0;
    int64_t at = 0;
    why = L"Error the file is not a FLAC file, tags not written.";
    if (!file.ReadFull(0, b, 10, &got) || got < 4)
        return false;
    if (got == 10 && std::memcmp(b, "ID3", 3) == 0) {
        // An ID3v2 tag in front, as libFLAC skips it.
        at = 10 + int64_t((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
        if (b[5] & 0x10)
            at += 10;
        if (!file.ReadFull(uint64_t(at), b, 4, &got) || got < 4)
            return false;
    }
    if (std::memcmp(b, "fLaC", 4) != 0)
        return false;
    at += 4;
    if (blocksStart)
        *blocksStart = at;
    why = L"Error a metadata block of the file claims more bytes than the file holds, tags not written.";
    for (int blocks = 0;; ++blocks) {
        if (blocks > 100000 || !file.ReadFull(uint64_t(at), b, 4, &got) || got < 4)
            return false;
        at += 4 + int64_t(BE24(b + 1));
        if (at > size)
            return false;
        if (b[0] & 0x80)
            break;
    }
    audioStart = at;
    if (at == size)
        return true;
    why = L"Error the audio does not follow the metadata blocks (a block length is wrong), tags not written.";
    return file.ReadFull(uint64_t(at), b, 2, &got) && got == 2 && b[0] == 0xFF && (b[1] & 0xFE) == 0xF8;
}

namespace {

// Whether the block's entries account for every byte its header claims
// (libFLAC stops at an entry that runs past the block and keeps the rest
// out of the chain, which a rewrite would then lose).
bool CommentBlockIsWhole(const FLAC__StreamMetadata* block)
{
    const FLAC__StreamMetadata_VorbisComment& vc = block->data.vorbis_comment;
    uint64_t length = 8 + uint64_t(vc.vendor_string.length);
    for (uint32_t i = 0; i < vc.num_comments; ++i)
        length += 4 + uint64_t(vc.comments[i].length);
    return length == block->length;
}

bool HasBytes(const STInternalTag* e)
{
    return e && e->Data.ptr && e->Data.size > 0;
}

bool IsPicture(const STInternalTag* e)
{
    return TagNameStartsWith(e->Name.p, kTagArtPrefix) && HasBytes(e);
}

bool SamePicture(const STInternalTag* a, const STInternalTag* b)
{
    if (a->Data.size != b->Data.size || std::memcmp(a->Data.ptr, b->Data.ptr, size_t(a->Data.size)) != 0)
        return false;
    XStr da, sa, db, sb;
    NTag::ParseArtworkName(a->Name.p, da, sa);
    NTag::ParseArtworkName(b->Name.p, db, sb);
    return XStrEqualExact(da.p, db.p) && XStrEqualExact(sa.p, sb.p);
}

// Every old picture has its own equal among the new ones, and there are as
// many of each.
bool PicturesUnchanged(const NTag& oldSet, const std::vector<const STInternalTag*>& fresh)
{
    std::vector<bool> used(fresh.size(), false);
    size_t oldCount = 0;
    for (int64_t i = 0; i < oldSet.Count(); ++i) {
        const STInternalTag* e = oldSet.GetAt(i);
        if (!IsPicture(e))
            continue;
        ++oldCount;
        bool found = false;
        for (size_t k = 0; k < fresh.size() && !found; ++k) {
            if (!used[k] && SamePicture(e, fresh[k])) {
                used[k] = true;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return oldCount == fresh.size();
}

// The field an element of the set to write stands for: a total split from
// its number belongs to the number's field.
const wchar_t* FieldOfElement(const STInternalTag& e)
{
    if (XStrEqualNoCase(e.Name.p, L"TRACKTOTAL"))
        return L"Track";
    if (XStrEqualNoCase(e.Name.p, L"DISCTOTAL"))
        return L"Disc";
    return e.Name.p;
}

// A comment of a name and no value ("GENRE="), as the reader sees it: a NUL
// ends it.
bool CommentHoldsNoValue(const FLAC__StreamMetadata_VorbisComment_Entry& comment)
{
    const char* bytes = reinterpret_cast<const char*>(comment.entry);
    if (!bytes)
        return false;
    const size_t length = strnlen(bytes, comment.length);
    const char* eq = static_cast<const char*>(std::memchr(bytes, '=', length));
    return eq && eq != bytes && size_t(eq - bytes) + 1 == length;
}

const char* SniffMime(const XMem& data)
{
    const uint8_t* b = data.ptr;
    const uint64_t n = data.size;
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0)
        return "image/png";
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0))
        return "image/gif";
    if (n >= 2 && b[0] == 0xFF && (b[1] == 0xD8 || b[1] == 0xFE))
        return "image/jpeg";
    return nullptr;
}

// Appends name=value; libFLAC refuses names outside printable ASCII or with
// "=", and values that are not UTF-8: such a comment is left out.
void AppendComment(FLAC__StreamMetadata* block, const XStr& name, const XStr& value)
{
    const std::string n = name.Ansi();
    const std::string v = value.UTF8();
    FLAC__StreamMetadata_VorbisComment_Entry entry{};
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, n.c_str(), v.c_str()))
        return;
    if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false))
        free(entry.entry);
}

BlockPtr MakePictureBlock(const STInternalTag* e)
{
    BlockPtr block(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE));
    if (!block || e->Data.size > 0xFFFFFFFFull)
        return nullptr;
    XStr description, subDescription;
    NTag::ParseArtworkName(e->Name.p, description, subDescription);
    FLAC__StreamMetadata_Picture& p = block->data.picture;
    p.type = FLAC__StreamMetadata_Picture_Type(ArtNameToPictureType(description.p));
    if (!subDescription.IsEmpty()) {
        std::string text = subDescription.UTF8();
        if (!FLAC__metadata_object_picture_set_description(block.get(), reinterpret_cast<FLAC__byte*>(text.data()),
                                                           true))
            return nullptr;
    }
    const XBitmapInfo info = GetImageInfo(e->Data.ptr, e->Data.size);
    p.width = uint32_t(std::max(info.Width, 0));
    p.height = uint32_t(std::max(info.Height, 0));
    if (const char* mime = SniffMime(e->Data)) {
        std::string m = mime;
        if (!FLAC__metadata_object_picture_set_mime_type(block.get(), m.data(), true))
            return nullptr;
    }
    if (!FLAC__metadata_object_picture_set_data(block.get(), e->Data.ptr, uint32_t(e->Data.size), true))
        return nullptr;
    return block;
}

// From the block the iterator stands on: back to a PADDING block, or when
// there is none before it, forward to one or to the last block.
void PlaceIterator(FLAC__Metadata_Iterator* it)
{
    while (FLAC__metadata_iterator_get_block_type(it) != FLAC__METADATA_TYPE_PADDING)
        if (!FLAC__metadata_iterator_prev(it))
            break;
    while (FLAC__metadata_iterator_get_block_type(it) != FLAC__METADATA_TYPE_PADDING)
        if (!FLAC__metadata_iterator_next(it))
            break;
}

// Inserts before the iterator's block when it is padding, else after it;
// the chain owns the block afterwards (also when the insert fails, the
// block is freed).
bool InsertAtPlace(FLAC__Metadata_Iterator* it, BlockPtr block)
{
    const bool before = FLAC__metadata_iterator_get_block_type(it) == FLAC__METADATA_TYPE_PADDING;
    const bool ok = before ? FLAC__metadata_iterator_insert_block_before(it, block.get())
                           : FLAC__metadata_iterator_insert_block_after(it, block.get());
    if (ok)
        block.release();
    return ok;
}

// The metadata of one block may not exceed the 24-bit length of its header.
constexpr uint32_t kMaxBlockLength = 0xFFFFFF;

// Writes the chain: in place (one write of the new metadata over the old
// after every check) when the padding takes the change, else through a
// temporary beside the file that replaces it.
bool WriteChain(XFile& file, ChainFile& io, FLAC__Metadata_Chain* chain, int64_t audioStart, const STNStdReport* report,
                const char* context)
{
    io.pos = 0;
    const FLAC__IOCallbacks fileCallbacks{ChainRead, nullptr, ChainSeek, ChainTell, ChainEof, ChainClose};
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain, true)) {
        Capture capture;
        const FLAC__IOCallbacks captureCallbacks{nullptr, CaptureWrite, CaptureSeek, CaptureTell, nullptr, ChainClose};
        if (!FLAC__metadata_chain_write_with_callbacks(chain, true, &capture, captureCallbacks))
            return false;
        // The new metadata takes exactly the place of the old: it must not
        // reach into the audio.
        if (!capture.contiguous || capture.offset < 4 ||
            capture.offset + int64_t(capture.bytes.size()) != audioStart) {
            LogError(L"Error the new metadata does not fit the place of the old, tags not written.", report, context);
            return false;
        }
        if (!file.WriteLast(uint64_t(capture.offset), capture.bytes.data(), capture.bytes.size()) ||
            !file.Commit()) {
            LogJournalRefusal(file, report, context);
            LogError(L"Error writing to file, disk full?", report, context);
            return false;
        }
        return true;
    }
    XFileRewrite rewrite;
    if (!rewrite.Begin(file.p)) {
        XStr e(L"Error cannot create a temporary file beside '");
        e.Append(file.p);
        e.Append(L"', tags not written.");
        LogError(e.p, report, context);
        return false;
    }
    const FLAC__IOCallbacks tempCallbacks{nullptr, ChainWrite, nullptr, nullptr, nullptr, ChainClose};
    XFile* temp = &rewrite;
    const bool written =
        FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain, true, &io, fileCallbacks, temp, tempCallbacks);
    if (!written || rewrite.WriteFailed() || !rewrite.Commit()) {
        rewrite.Abort();
        XStr e(L"Error writing to file, disk full? (");
        e.Append(XStr(FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain)], false).p);
        e.Append(L")");
        LogError(e.p, report, context);
        return false;
    }
    return true;
}

} // namespace

bool FLACEditTags(XFile& file, const std::function<bool(const NTag& present, NTag& out)>& edit,
                  const STNStdReport* report, const char* context, const STFLACRemovals& removals)
{
    bool sizeError = false;
    const int64_t size = file.GetSize(&sizeError);
    int64_t audioStart = 0, blocksStart = 0;
    const wchar_t* why = nullptr;
    if (sizeError || size < 0 || !FLACFindAudioStart(file, size, audioStart, why, &blocksStart)) {
        LogError(why ? why : L"Error reading the file, tags not written.", report, context);
        return false;
    }
    ChainPtr chain(FLAC__metadata_chain_new());
    if (!chain)
        return false;
    ChainFile io;
    io.file = &file;
    io.size = size;
    const FLAC__IOCallbacks readCallbacks{ChainRead, nullptr, ChainSeek, ChainTell, ChainEof, ChainClose};
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), &io, readCallbacks)) {
        LogError(L"Error the FLAC metadata cannot be read, tags not written.", report, context);
        return false;
    }

    // The tags the file holds, read as the decoder reads them.
    const STFLACCommentOptions options = STFLACCommentOptions::FromSettings();
    STFLACTags present;
    FLAC__StreamMetadata* firstComment = nullptr;
    {
        IteratorPtr it(FLAC__metadata_iterator_new());
        if (!it)
            return false;
        FLAC__metadata_iterator_init(it.get(), chain.get());
        int64_t blocksLength = 0;
        bool first = true;
        do {
            FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it.get());
            blocksLength += 4 + int64_t(block->length);
            // libFLAC reads and writes a stream information block of its
            // own length, whatever the header says: the audio of a rewrite
            // would start elsewhere than it does.
            if (block->type == FLAC__METADATA_TYPE_STREAMINFO &&
                (!first || block->length != FLAC__STREAM_METADATA_STREAMINFO_LENGTH)) {
                LogError(L"Error libFLAC read other metadata blocks than the file holds, tags not written.", report,
                         context);
                return false;
            }
            first = false;
            if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                if (!CommentBlockIsWhole(block)) {
                    LogError(L"Error the comment block of the file is damaged, tags not written.", report, context);
                    return false;
                }
                if (!firstComment)
                    firstComment = block;
                present.ReadVorbisComments(block, options, report);
            } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
                present.ReadPictureBlock(block, report);
            }
        } while (FLAC__metadata_iterator_next(it.get()));
        // libFLAC must have read the blocks the headers describe, or its
        // rewrite would copy the audio from another place.
        if (blocksStart + blocksLength != audioStart) {
            LogError(L"Error libFLAC read other metadata blocks than the file holds, tags not written.", report,
                     context);
            return false;
        }
    }
    const NTag oldSet = present.Union();
    NTag newSet;
    if (!edit(oldSet, newSet))
        return true;
    const auto removed = [&removals](const XStr& field) {
        for (int64_t k = 0; !removals.all && removals.names && k < removals.names->Count(); ++k)
            if (XStrEqualNoCase(removals.names->GetAt(k)->p, field.p))
                return true;
        return removals.all;
    };
    // An edit of a file without tags that leaves it without any, and takes
    // no comment of it (those without a value are no fields), leaves it.
    if (newSet.Count() == 0 && oldSet.Count() == 0) {
        bool takes = false;
        const uint32_t count = firstComment ? firstComment->data.vorbis_comment.num_comments : 0;
        for (uint32_t i = 0; i < count && !takes; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& c = firstComment->data.vorbis_comment.comments[i];
            takes = removed(FLACCommentField(reinterpret_cast<const char*>(c.entry), c.length, options));
        }
        if (!takes)
            return true;
    }

    // The new pictures, and the fields without them.
    NTag copy(newSet);
    std::vector<const STInternalTag*> pictures;
    for (int64_t i = 0; i < newSet.Count(); ++i)
        if (IsPicture(newSet.GetAt(i)))
            pictures.push_back(newSet.GetAt(i));
    for (int64_t i = copy.Count() - 1; i >= 0; --i)
        if (TagNameStartsWith(copy.GetAt(i)->Name.p, kTagArtPrefix))
            copy.RemoveAt(i);
    const bool picturesUnchanged = PicturesUnchanged(oldSet, pictures);

    // A field the write leaves as the file's comments read keeps those
    // comments as they are: the tags hold some in fewer values than there
    // are (a second table of contents, ratings, totals, an ensemble beside
    // the album artist, comments joined into one text) and would write
    // them back so. Such fields are not written anew.
    std::vector<XStr> commentFields;
    NTag kept;   // the names of those fields
    if (firstComment) {
        const FLAC__StreamMetadata_VorbisComment& vc = firstComment->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
            commentFields.push_back(
                FLACCommentField(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length, options));
            const XStr& field = commentFields.back();
            if (!field.IsEmpty() && !XStrEqualExact(field.p, kTagArtPrefix) && kept.IndexOf(field.p) < 0 &&
                present.comments.IndexOf(field.p) >= 0 && present.comments.SameElements(copy, field.p))
                kept.Add(field.p, L"");
        }
    }
    for (int64_t i = copy.Count() - 1; i >= 0; --i)
        if (kept.IndexOf(copy.GetAt(i)->Name.p) >= 0)
            copy.RemoveAt(i);
    // A comment that holds no value gives the tags nothing: it stays as it
    // is unless its field is set, removed or every tag goes.
    const auto sets = [&newSet](const XStr& field) {
        for (int64_t k = 0; k < newSet.Count(); ++k)
            if (XStrEqualNoCase(FieldOfElement(*newSet.GetAt(k)), field.p))
                return true;
        return false;
    };
    const auto keepsEmpty = [&](size_t i) {
        const XStr& field = commentFields[i];
        return !field.IsEmpty() && !XStrEqualExact(field.p, kTagArtPrefix) && present.comments.IndexOf(field.p) < 0 &&
               !sets(field) && !removed(field) && CommentHoldsNoValue(firstComment->data.vorbis_comment.comments[i]);
    };

    // Rating in the file's range, totals in fields of their own.
    for (int64_t i = 0; i < copy.Count(); ++i) {
        STInternalTag* e = copy.GetAt(i);
        if (XStrEqualNoCase(e->Name.p, L"rating")) {
            const double v = double(e->Value.ToInt64());
            e->Value = XStr::FromDouble(options.rating == 0 ? v * 0.5 : options.rating == 2 ? v * 10 : v, 1, false);
        }
    }
    for (const auto& [field, totalField] : {std::pair{L"Track", L"TRACKTOTAL"}, std::pair{L"Disc", L"DISCTOTAL"}}) {
        const XStr value = copy.GetValue(field);
        if (value.FindChar(L'/') == 0)
            continue;
        XStr number, total;
        SplitNumberAndTotal(value.p, number, total);
        copy.RemoveAll(field);
        copy.RemoveAll(totalField);
        if (number.ToInt64() != 0)
            copy.Add(field, number.p);
        if (total.ToInt64() != 0)
            copy.Add(totalField, total.p);
    }

    BlockPtr comments(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
    if (!comments)
        return false;
    const auto appendElement = [&](const STInternalTag* e) {
        XStr name = e->Name;
        XStr value = e->Value;
        if (XStrEqualNoCase(name.p, kTagCRC)) {
            name = L"CRC";
        } else if (XStrEqualNoCase(name.p, kTagCDToc)) {
            // One comment, as it was read: an empty one, or one holding a
            // line break, too.
            AppendComment(comments.get(), XStr(L"CDTOC"), CDTocTextToWrite(*e, true));
            return;
        }
        if (name.IsEmpty() || value.IsEmpty())
            return;
        name = MapFLACCommentName(name, true, options);
        XStrList pieces;
        if (IsKnownTextField(name.p))
            pieces.Add(value.p, 0);
        else
            pieces.Split(value.p, L"\r");
        for (int64_t k = 0; k < pieces.Count(); ++k)
            if (!pieces.GetAt(k)->IsEmpty())
                AppendComment(comments.get(), name, *pieces.GetAt(k));
    };
    // The comments of the fields kept stay in their places; those of a
    // field that changes give way to its new ones where the first of them
    // stood, and new fields follow the rest. Pictures the file keeps in
    // comments stay there while the pictures are unchanged (they are no
    // PICTURE blocks to keep).
    std::vector<bool> written(size_t(copy.Count()), false);
    const auto appendField = [&](const wchar_t* field) {
        for (int64_t i = 0; i < copy.Count(); ++i) {
            if (!written[size_t(i)] && XStrEqualNoCase(FieldOfElement(*copy.GetAt(i)), field)) {
                written[size_t(i)] = true;
                appendElement(copy.GetAt(i));
            }
        }
    };
    for (size_t i = 0; i < commentFields.size(); ++i) {
        const XStr& field = commentFields[i];
        const bool picture = XStrEqualExact(field.p, kTagArtPrefix);
        if (picture ? picturesUnchanged : (kept.IndexOf(field.p) >= 0 || keepsEmpty(i))) {
            if (!FLAC__metadata_object_vorbiscomment_append_comment(
                    comments.get(), firstComment->data.vorbis_comment.comments[i], true))
                return false;
        } else if (!picture && !field.IsEmpty()) {
            appendField(field.p);
        }
    }
    for (int64_t i = 0; i < copy.Count(); ++i)
        if (!written[size_t(i)])
            appendElement(copy.GetAt(i));
    if (comments->length > kMaxBlockLength) {
        LogError(L"Error the comments are too large for a FLAC comment block, tags not written.", report, context);
        return false;
    }

    FLAC__metadata_chain_sort_padding(chain.get());
    IteratorPtr it(FLAC__metadata_iterator_new());
    if (!it)
        return false;
    FLAC__metadata_iterator_init(it.get(), chain.get());
    bool commentPlaced = false;
    uint64_t padding = 0;
    do {
        FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it.get());
        if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT && !commentPlaced) {
            const FLAC__StreamMetadata_VorbisComment_Entry& vendor = block->data.vorbis_comment.vendor_string;
            if (vendor.length && vendor.entry &&
                !FLAC__metadata_object_vorbiscomment_set_vendor_string(comments.get(), vendor, true))
                return false;
            if (!FLAC__metadata_iterator_set_block(it.get(), comments.get()))
                return false;
            comments.release();
            commentPlaced = true;
        } else if (block->type == FLAC__METADATA_TYPE_PICTURE && !picturesUnchanged) {
            if (!FLAC__metadata_iterator_delete_block(it.get(), false))
                return false;
        } else if (block->type == FLAC__METADATA_TYPE_PADDING) {
            padding += block->length;
        }
    } while (FLAC__metadata_iterator_next(it.get()));
    if (!commentPlaced) {
        PlaceIterator(it.get());
        if (!InsertAtPlace(it.get(), std::move(comments)))
            return false;
    }
    if (padding == 0) {
        BlockPtr pad(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
        if (!pad)
            return false;
        pad->length = 32768;
        if (!FLAC__metadata_iterator_insert_block_after(it.get(), pad.get()))
            return false;
        pad.release();
    }
    if (!picturesUnchanged) {
        PlaceIterator(it.get());
        for (const STInternalTag* e : pictures) {
            BlockPtr block = MakePictureBlock(e);
            if (block && block->length > kMaxBlockLength) {
                LogError(L"Error a picture is too large for a FLAC picture block, tags not written.", report, context);
                return false;
            }
            if (!block || !InsertAtPlace(it.get(), std::move(block))) {
                LogError(L"Error a picture cannot be stored, tags not written.", report, context);
                return false;
            }
        }
    }
    return WriteChain(file, io, chain.get(), audioStart, report, context);
}

// ---------------------------------------------------------------------------
// The module's entry points of tag writing

namespace {

// Removes the named fields; a picture name removes the n-th picture of the
// file (its number after the prefix), counted before any is removed.
void RemoveNamedFields(NTag& out, const XStrList& list)
{
    std::vector<int64_t> pictureNumbers;
    for (int64_t i = 0; i < list.Count(); ++i) {
        const XStr& name = *list.GetAt(i);
        if (TagNameStartsWith(name.p, kTagArtPrefix))
            pictureNumbers.push_back(std::max<int64_t>(1, name.Mid(11).ToInt64()));
        else
            out.RemoveAll(name.p);
    }
    // The n-th picture of the file, counted before any is removed.
    std::sort(pictureNumbers.rbegin(), pictureNumbers.rend());
    pictureNumbers.erase(std::unique(pictureNumbers.begin(), pictureNumbers.end()), pictureNumbers.end());
    for (const int64_t n : pictureNumbers) {
        int64_t seen = 0;
        for (int64_t i = 0; i < out.Count(); ++i) {
            if (IsPicture(out.GetAt(i)) && ++seen == n) {
                out.RemoveAt(i);
                break;
            }
        }
    }
}

} // namespace

bool clDecoder_FLAC::WriteTagSet(const wchar_t* path, NTag& changes)
{
    XFile file;
    if (!OpenFileForTagWrite(file, path, &Report, false, "WriteIDTags"))
        return false;
    return FLACEditTags(
        file,
        [&changes](const NTag& present, NTag& out) {
            // A field the changes name replaces every value of it; the
            // others are written back as they were.
            out = changes;
            out.MergeNewNames(present);
            return true;
        },
        &Report, "WriteIDTags");
}

bool clDecoder_FLAC::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    XFile file;
    if (!OpenFileForTagWrite(file, path, &Report, false, "WriteIDTags"))
        return false;
    return FLACEditTags(
        file,
        [&edit](const NTag& present, NTag& out) {
            // Removals first, then the fields of the set over what is left:
            // the whole change is one rewrite of the metadata.
            NTag kept;
            if (!edit.removeAll) {
                kept = present;
                RemoveNamedFields(kept, edit.removals);
            }
            out = edit.set;
            out.MergeNewNames(kept);
            return true;
        },
        &Report, "WriteIDTags", STFLACRemovals{edit.removeAll, &edit.removals});
}

uint32_t clDecoder_FLAC::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    if (!path || !*path)
        return 0;
    XStrList list;
    const bool all = ParseTagNames(names, list);
    XFile file;
    if (!OpenFileForTagWrite(file, path, &Report, false, "DeleteATag"))
        return 0;
    const bool ok = FLACEditTags(
        file,
        [&](const NTag& present, NTag& out) {
            // Comments without a value are no fields, which the removal
            // takes too: the writer leaves a file it takes nothing of.
            out = present;
            if (all) {
                out.Clear();
                return true;
            }
            RemoveNamedFields(out, list);
            return true;
        },
        &Report, "DeleteATag", STFLACRemovals{all, &list});
    if (ok)
        LogLine(L"<-<-", &Report, "DeleteATag");
    return ok ? 1 : 0;
}
