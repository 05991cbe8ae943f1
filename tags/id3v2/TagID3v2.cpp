#include "tags/id3v2/TagID3v2.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>

#include "base/text/XList.h"
#include "tags/fields/FieldLists.h"
#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Text.h"

namespace {

using id3parser::u64;
using id3parser::u8;

constexpr int kSlashSlot = 40;

// Performers whose names contain "/": a text that a reader split at every "/"
// into values is joined back when it is one of them. Compared without
// spaces, ASCII letters folded.
const wchar_t kSlashNames[][kSlashSlot] = {
    L"AC/DC",
    L"AC/DShe",
    L"M/A/R/R/S",
    L"A/T/O/S",
    L"TR/ST",
    L"Au/Ra",
    L"K/DA",
    L"Love/Hate",
    L"DJ /rupture",
    L"s / s / s",
    L"Bad//Dreems",
    L"3/4HadBeenEliminated",
    L"Yusuf / Cat Stevens",
    L"Jay-Z / Linkin Park",
    L"Jesu / Sun Kil Moon",
    L"Melvins / Lustmord",
    L"Isis / Aereogramme",
    L"Stan Getz / Joao Gilberto",
    L"Stan Getz / Jo\u00e3o Gilberto",
    L"Bill Evans / Jim Hall",
    L"Ella Fitzgerald / Louis Armstrong",
    L"Duke Ellington / John Coltrane",
    L"Chick Corea / Gary Burton",
    L"Pat Metheny / Lyle Mays",
    L"Pat Metheny / Ornette Coleman",
    L"Keith Jarrett / Charlie Haden",
    L"",
};

// The reader of the tag: the file from `start` on, never beyond `end` (the
// end of the file or of the enclosing chunk), so that a frame claiming more
// is refused before anything is allocated for it.
class myStreamIn : public id3parser::streamIn
{
public:
    myStreamIn(XFile& file, uint64_t start, uint64_t end) : file_(file), start_(start), end_(std::max(start, end)) {}

    u64 read(void* buffer, u64 n) override
    {
        n = std::min(n, remaining());
        uint64_t got = 0;
        if (n && !file_.ReadFull(start_ + position_, buffer, n, &got))
            throw id3parser::parseError();
        position_ += got;
        return got;
    }
    u64 skip(u64 n) override
    {
        n = std::min(n, remaining());
        position_ += n;
        return n;
    }
    u64 tell() override { return position_; }
    void seek(u64 position) override
    {
        if (position > end_ - start_)
            throw id3parser::parseError();
        position_ = position;
    }
    u64 remaining() override { return end_ - start_ - position_; }

private:
    XFile& file_;
    uint64_t start_;
    uint64_t end_;
    uint64_t position_ = 0;
};

// Takes the images of attached pictures into blocks an NTag element can
// own, so that each image byte is read from the file into its place once.
class ImageSink : public id3parser::parseCallback
{
public:
    // Blocks from this size on are worth keeping for the next image.
    static constexpr uint64_t kReuseFrom = 64 * 1024;

    // A thread keeps this many blocks, of this many bytes together at most,
    // between reads: a few covers' worth, not a whole booklet.
    static constexpr size_t kKeepBlocks = 4;
    static constexpr uint64_t kKeepBytes = 32 * 1024 * 1024;

    std::vector<XMem> spare;          // blocks to read into before new ones are made
    std::map<u64, XMem> taken;        // by frame index

    // The blocks kept for the next read on this thread.
    static std::vector<XMem>& ThreadSpare()
    {
        thread_local std::vector<XMem> kept;
        return kept;
    }

    // Hands the spare blocks no image took, and those of images that were
    // not kept (a frame the caller dropped), to the thread, largest first.
    void KeepUnused()
    {
        for (auto& [index, block] : taken)
            if (block.ptr && block.capacity >= kReuseFrom)
                spare.push_back(std::move(block));
        std::vector<XMem>& kept = ThreadSpare();
        for (XMem& s : spare)
            if (s.ptr)
                kept.push_back(std::move(s));
        spare.clear();
        std::sort(kept.begin(), kept.end(), [](const XMem& a, const XMem& b) { return a.capacity > b.capacity; });
        uint64_t bytes = 0;
        size_t keep = 0;
        while (keep < kept.size() && keep < kKeepBlocks && bytes + kept[keep].capacity <= kKeepBytes)
            bytes += kept[keep++].capacity;
        kept.resize(keep);
    }

    u8* imageBuffer(u64 index, u64 size) override
    {
        XMem& block = taken[index];
        if (block.capacity < size || !block.ptr) {
            // The smallest spare block that holds the image, else a new one
            // with some room, so that a slightly larger image of the next
            // file still fits into it.
            XMem* best = nullptr;
            for (XMem& s : spare)
                if (s.ptr && s.capacity >= size && (!best || s.capacity < best->capacity))
                    best = &s;
            if (best) {
                std::swap(block, *best);
            } else {
                const uint64_t room = size >= kReuseFrom ? (size + kReuseFrom - 1) / kReuseFrom * kReuseFrom : size;
                if (!block.SetSize(room))
                    return nullptr;
            }
        }
        block.size = size;
        block.dataLength = size;
        return block.ptr;
    }
    void imageRead(u64 index, u64 length) override
    {
        XMem& block = taken[index];
        block.size = block.dataLength = length;
    }
};

bool NameIs(const wchar_t* a, const wchar_t* b)
{
    return XStrEqualNoCase(a, b);
}

// The value Read gives a field of text with lines: its texts joined by CR.
XStr JoinedByCR(const std::vector<std::string>& texts)
{
    XStr value;
    for (const std::string& text : texts) {
        const XStr piece(text);
        if (piece.IsEmpty())
            continue;
        if (!value.IsEmpty())
            value.Append(L"\r");
        value.Append(piece.p);
    }
    return value;
}

XStr WithoutSpaces(const wchar_t* text)
{
    XStr out;
    for (const wchar_t* p = text; *p; ++p)
        if (*p != L' ')
            out.AppendChar(*p);
    return out;
}

// The picture type an "_albumart_" element stands for.
int PictureTypeOf(const wchar_t* name)
{
    XStr description, sub;
    NTag::ParseArtworkName(name, description, sub);
    if (description.IsEmpty() || NameIs(description.p, L"Undefined"))
        return 0;
    return ArtNameToPictureType(description.p);
}

const char* MimeTypeOf(const XMem& data)
{
    if (data.size < 8)
        return "";
    const uint8_t* b = static_cast<const uint8_t*>(data.ptr);
    return std::memcmp(b + 1, "PNG", 3) == 0 ? "image/png" : "image/jpeg";
}

}  // namespace

void SlashArtistNames(XStr& value)
{
    // Only a value the reader split at "/" can be one of these names; every
    // file's artist passes here, so the common case costs one search.
    if (!value.p || !std::wcschr(value.p, L'\r'))
        return;
    const XStr compact = WithoutSpaces(value.p);
    for (const auto& entry : kSlashNames) {
        if (!entry[0])
            break;
        XStr candidate = WithoutSpaces(entry);
        candidate.Replace(L"/", L"\r");
        if (NameIs(candidate.p, compact.p)) {
            value.Replace(L"\r", L"/");
            return;
        }
    }
}

TagID3v2::TagID3v2(int descriptor, unsigned long long tagOffset) : TagOffset(tagOffset)
{
    AttachDescriptor(descriptor);
}

TagID3v2::TagID3v2(const wchar_t* path, bool writable, unsigned long long tagOffset) : TagOffset(tagOffset)
{
    OpenPath(path, writable);
}

void TagID3v2::SetOption(const wchar_t* word)
{
    if (!word)
        return;
    auto is = [word](const wchar_t* option) { return std::wcscmp(word, option) == 0; };
    if (is(L"ID3v2EncodeUni"))
        TextEncoding = 1;
    if (is(L"ID3v2EncodeUTF8"))
        TextEncoding = 2;
    if (is(L"ID3v2WriteV22"))
        WriteVersion = 0;
    if (is(L"ID3v2WriteV221"))
        WriteVersion = 1;
    if (is(L"ID3v2WriteV24"))
        WriteVersion = 3;
    if (is(L"WriteFullDateInYearTag"))
        FullDateInYear = true;
    if (is(L"WriteStrictYearDate"))
        StrictYearDate = true;
    if (is(L"TPE2Orchestra"))
        FieldOverrides.Set(L"TPE2", L"Orchestra");
    if (is(L"TIT1Style"))
        FieldOverrides.Set(L"TIT1", L"Style");
}

void TagID3v2::SetFieldOverride(const wchar_t* name, const wchar_t* value)
{
    FieldOverrides.Set(name, value);
}

uint32_t TagID3v2::ID3v2TagSize()
{
    if (!File.IsOpen())
        return 0;
    uint8_t h[10];
    uint64_t got = 0;
    if (!File.ReadFull(TagOffset, h, sizeof h, &got) || got < sizeof h)
        return 0;
    if (std::memcmp(h, "ID3", 3) != 0 || (h[5] & 0x0F))
        return 0;
    uint32_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (h[i] > 127)
            return 0;
        size = size << 7 | h[i];
    }
    return size + 10 + ((h[5] & 0x10) ? 10 : 0);
}

uint64_t TagID3v2::ExistingRoom(bool& claimFits)
{
    claimFits = true;
    const uint64_t claim = ID3v2TagSize();
    if (claim == 0)
        return 0;
    const int64_t fileSize = File.GetSize();
    uint64_t held = fileSize > int64_t(TagOffset) ? uint64_t(fileSize) - TagOffset : 0;
    held = std::min(held, RoomLimit);
    if (claim > held) {
        claimFits = false;
        return held;
    }
    // A chunk body of odd length is followed by a pad byte, which belongs to
    // the tag's room.
    if (SizeAlignment == 2 && (claim & 1) && claim < held)
        return claim + 1;
    return claim;
}

bool TagID3v2::ParseFile(id3parser::tag& t)
{
    id3parser::parseCallback keepAll;
    return ParseFile(t, keepAll);
}

bool TagID3v2::ParseFile(id3parser::tag& t, id3parser::parseCallback& callback)
{
    if (!File.IsOpen())
        return false;
    try {
        const int64_t fileSize = File.GetSize();
        uint64_t end = fileSize > 0 ? uint64_t(fileSize) : 0;
        if (RoomLimit < end - std::min(end, TagOffset))
            end = TagOffset + RoomLimit;
        myStreamIn file(File, TagOffset, end);
        // One read-ahead buffer per thread serves every tag it reads.
        thread_local std::vector<uint8_t> readAhead;
        id3parser::streamInCache cache(file, readAhead);
        id3parser::parse(t, cache, callback);
        return true;
    } catch (const std::exception&) {
        t.frames.clear();
        t.version = 0;
        return false;
    }
}

void TagID3v2::PrepareTag(id3parser::tag& t)
{
    for (int64_t i = 0; i < FieldOverrides.Count(); ++i) {
        const STInternalTag* e = FieldOverrides.GetAt(i);
        const std::string id = e->Name.Ansi();
        id3parser::setFieldName(t, id.c_str(), e->Value.Ansi());
    }
}

bool TagID3v2::Read(NTag& out, int addVersion)
{
    // The picture blocks of what out held are read into again when they are
    // large enough: a caller reading one file after the other into the same
    // tag set reuses them instead of having fresh pages mapped per file.
    // Blocks no picture of this file took stay with the thread for the next
    // read, so that a file without a picture between two with one does not
    // free the block the next cover would have used.
    ImageSink images;
    images.spare = std::move(ImageSink::ThreadSpare());
    ImageSink::ThreadSpare().clear();
    for (int64_t i = 0; i < out.Count(); ++i) {
        XMem& data = out.GetAt(i)->Data;
        if (data.capacity >= ImageSink::kReuseFrom)
            images.spare.push_back(std::move(data));
    }
    out.Clear();
    struct KeepSpare {
        ImageSink& images;
        ~KeepSpare() { images.KeepUnused(); }
    } keepSpare{images};
    id3parser::tag t;
    PrepareTag(t);
    if (!ParseFile(t, images))
        return true;

    id3parser::fieldMap fields;
    id3parser::framesToFields(t, fields);
    if (addVersion)
        out.Add(kTagVersion, t.version == 2 ? L"ID3v2.2" : t.version == 3 ? L"ID3v2.3" : L"ID3v2.4");
    for (const auto& [name, values] : fields) {
        if (!name.empty() && name[0] == '_')
            continue;
        // CR separates values in a tag set, and a write splits at it (but
        // in fields of text with lines): a CR inside a value is read as a
        // separator, empty values left out, so that a write gives it back.
        const bool lines = IsKnownTextField(XStr(name).p);
        XStr value;
        for (const std::string& text : values) {
            size_t from = 0;
            while (from <= text.size()) {
                const size_t cr = lines ? std::string::npos : text.find('\r', from);
                const size_t end = cr == std::string::npos ? text.size() : cr;
                // (Each piece as the tag set holds it: one that reads as
                // empty would ask a write to remove the field.)
                const XStr piece(text.substr(from, end - from));
                if (!piece.IsEmpty()) {
                    if (!value.IsEmpty())
                        value.Append(L"\r");
                    value.Append(piece.p);
                }
                from = end + 1;
            }
        }
        if (!value.IsEmpty())
            out.Add(XStr(name).p, value.p);
    }

    int pictures = 0;
    for (size_t index = 0; index < t.frames.size(); ++index) {
        const id3parser::frame& f = t.frames[index];
        if (!id3parser::isPicture(f))
            continue;
        u8 type = 0;
        const u8* image = nullptr;
        u64 imageSize = 0;
        std::string description;
        try {
            id3parser::pictureData(f, type, image, imageSize);
            id3parser::getPictureDescription(f, description);
        } catch (const std::exception&) {
            continue;
        }
        XMem* apart = nullptr;
        if (f.imageApart) {
            auto at = images.taken.find(index);
            apart = at != images.taken.end() ? &at->second : nullptr;
            imageSize = apart ? apart->size : 0;
        }
        // A picture without bytes is nothing to show, and an element
        // without bytes could not be written back (the frame stays).
        if (imageSize == 0)
            continue;
        XStr name(kTagArtPrefix);
        name.Append(XStr(++pictures).p);
        XStr typeName = PictureTypeToArtName(type);
        name.Append(typeName.IsEmpty() ? L"_Undefined" : typeName.p);
        if (!description.empty()) {
            name.Append(kTagArtSubDesc);
            name.Append(XStr(description).p);
        }
        if (apart)
            out.AddData(name.p, std::move(*apart));
        else
            out.AddBytes(name.p, image, int64_t(imageSize));
    }

    for (const id3parser::frame& f : t.frames) {
        if (f.id == id3parser::fid("MCDI")) {
            out.AddBytes(kTagCDToc, f.data.data(), int64_t(f.data.size()));
            break;
        }
    }
    return true;
}

bool TagID3v2::Write(NTag& fields, int flags)
{
    if (!File.IsOpen() || !File.Lock(true, true))
        return false;
    const int64_t fileSize = File.GetSize();
    if (fileSize < 0 || uint64_t(fileSize) < TagOffset)
        return false;
    // A header claiming more than the file holds gets the bytes that are
    // there as its room: the write never reaches past the end of the file.
    bool claimFits = true;
    const uint64_t existing = ExistingRoom(claimFits);

    id3parser::tag t;
    PrepareTag(t);
    if (existing != 0) {
        // A tag that is there but cannot be read is not replaced by one built
        // from nothing: what it holds would be lost.
        if (!ParseFile(t))
            return false;
    } else {
        t.version = WriteVersion == 3 ? 4 : 3;
    }

    const bool remove = flags & 1;
    // The fields are the whole new tag: no frame of the old one stays.
    if (flags & 2)
        t.frames.clear();
    std::vector<uint8_t> bytes;
    try {
        id3parser::fieldMap map;
        id3parser::framesToFields(t, map);
        for (int64_t i = 0; i < fields.Count(); ++i) {
            const STInternalTag* e = fields.GetAt(i);
            if (e->Name.p[0] == L'_')
                continue;
            XStr name = e->Name;
            if (NameIs(name.p, L"content group description"))
                name = L"style";
            else if (NameIs(name.p, L"ITUNNORM"))
                name = L"COMMENT ITUNNORM";
            const std::string key = name.UTF8();
            if (remove || e->Value.IsEmpty()) {
                map.erase(key);
                continue;
            }
            auto at = map.find(key);
            std::vector<std::string> values;
            if (NameIs(name.p, L"year") && !FullDateInYear && !StrictYearDate) {
                values.push_back(std::to_string(int32_t(e->Value.ToInt64())));
            } else if (IsKnownTextField(name.p)) {
                // Text with lines in several frames (comments in two
                // languages) reads as their texts joined by CR: given back
                // so, the field keeps those texts, and its frames stay.
                if (at != map.end() && XStrEqualExact(JoinedByCR(at->second).p, e->Value.p))
                    continue;
                values.push_back(e->Value.UTF8());
            } else {
                XStrList pieces;
                pieces.Split(e->Value.p, L"\r");
                for (int64_t k = 0; k < pieces.Count(); ++k)
                    values.push_back(pieces[k].UTF8());
            }
            // Replacing the values keeps the spelling of a name already there.
            if (at != map.end())
                at->second = std::move(values);
            else
                map.emplace(key, std::move(values));
        }
        auto comments = map.find("comments");
        if (comments != map.end()) {
            std::vector<std::string> moved = std::move(comments->second);
            map.erase(comments);
            std::vector<std::string>& comment = map["comment"];
            comment.insert(comment.end(), moved.begin(), moved.end());
        }

        id3parser::writeOptions options;
        options.encoding = TextEncoding == 0 ? 0 : TextEncoding == 1 ? 1 : 3;
        options.yearAsGiven = StrictYearDate ? 0 : 1;
        id3parser::fieldsToFrames(t, map, options);

        std::vector<int> types;
        for (int64_t i = 0; i < fields.Count(); ++i) {
            const STInternalTag* e = fields.GetAt(i);
            if (TagNameStartsWith(e->Name.p, kTagArtPrefix))
                types.push_back(PictureTypeOf(e->Name.p));
        }
        if (!types.empty()) {
            std::erase_if(t.frames, [&types](const id3parser::frame& f) {
                if (!id3parser::isPicture(f))
                    return false;
                try {
                    return std::find(types.begin(), types.end(), int(id3parser::pictureType(f))) != types.end();
                } catch (const std::exception&) {
                    return true;
                }
            });
        }
        if (!remove) {
            for (int64_t i = 0; i < fields.Count(); ++i) {
                const STInternalTag* e = fields.GetAt(i);
                if (!TagNameStartsWith(e->Name.p, kTagArtPrefix) || e->Data.size <= 0)
                    continue;
                XStr description, sub;
                NTag::ParseArtworkName(e->Name.p, description, sub);
                id3parser::frame f;
                id3parser::makePicture(f, u8(PictureTypeOf(e->Name.p)), MimeTypeOf(e->Data), sub.UTF8(),
                                       static_cast<const u8*>(e->Data.ptr), u64(e->Data.size), t.version);
                t.frames.push_back(std::move(f));
            }
        }
        if (const STInternalTag* toc = fields.Find(kTagCDToc)) {
            id3parser::removeFrames(t, id3parser::fid("MCDI"));
            if (toc->Data.size > 0) {
                id3parser::frame f;
                f.id = id3parser::fid("MCDI");
                const u8* p = static_cast<const u8*>(toc->Data.ptr);
                f.data.assign(p, p + toc->Data.size);
                t.frames.push_back(std::move(f));
            }
        }
        id3parser::movePicturesToEnd(t);

        id3parser::streamOutBuffer out;
        id3parser::write(t, out, existing, MaxPadding, SizeAlignment);
        bytes = std::move(out.buffer);
    } catch (const std::exception&) {
        return false;
    }
    return ReplaceRoom(existing, bytes);
}

bool TagID3v2::ReplaceRoom(uint64_t room, const std::vector<uint8_t>& bytes)
{
    const int64_t delta = int64_t(bytes.size()) - int64_t(room);
    if (delta != 0 && !File.ShiftContents(int64_t(TagOffset + room), delta, false))
        return false;
    if (!bytes.empty() && !(delta == 0 && LastChange ? File.WriteLast(TagOffset, bytes.data(), bytes.size())
                                                     : File.WriteFull(TagOffset, bytes.data(), bytes.size())))
        return false;
    // The new contents become final with the commit: after a move, and for
    // a write into the old room too (its journal ends there). A caller that
    // takes the move over commits it itself, with what it changes beside.
    return !CommitMoves || File.Commit();
}

bool TagID3v2::RemoveTag()
{
    if (!File.IsOpen() || !File.Lock(true, true))
        return false;
    bool claimFits = true;
    const uint64_t room = ExistingRoom(claimFits);
    // A header that claims more than the file holds gives no trustworthy end
    // of the tag: removing up to the end of the file could take the audio.
    if (room == 0 || !claimFits)
        return false;
    return ReplaceRoom(room, {});
}

void TagID3v2::RemoveField(const wchar_t* name)
{
    NTag one;
    one.Add(name ? name : L"", L"");
    Write(one, 1);
}
