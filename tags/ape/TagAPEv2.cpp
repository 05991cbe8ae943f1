#include "tags/ape/TagAPEv2.h"

#include <cstring>
#include <string>

#include "tags/ape/APELimits.h"
#include "tags/id3v2/Id3Text.h"

namespace {

constexpr uint32_t kHasHeader = 0x80000000u;
constexpr uint32_t kIsHeader = 0x20000000u;
const wchar_t* const kJukeBox = L"Media JukeBox: ";
constexpr int kJukeBoxLength = 15;
const wchar_t* const kCoverArt = L"Cover Art (";

void PutLE32(std::string& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b += char((v >> (8 * i)) & 0xFF);
}

bool NameIs(const wchar_t* a, const wchar_t* b)
{
    return XStrEqualNoCase(a, b);
}

// Element name of an item key (pictures are numbered by the caller).
XStr NameOfKey(const XStr& key)
{
    if (NameIs(key.p, L"Tool Name"))
        return XStr(L"Encoded by");
    if (NameIs(key.p, L"BPM"))
        return XStr(L"tempo");
    if (NameIs(key.p, L"CRC"))
        return XStr(kTagCRC);
    return key;
}

XStr KeyOfName(const STInternalTag& e)
{
    if (TagNameStartsWith(e.Name.p, kTagArtPrefix)) {
        XStr description, sub;
        NTag::ParseArtworkName(e.Name.p, description, sub);
        return XStr(NameIs(description.p, L"Back Album Cover") ? L"Cover Art (back)" : L"Cover Art (front)");
    }
    if (NameIs(e.Name.p, L"Encoded by"))
        return XStr(L"Tool Name");
    if (NameIs(e.Name.p, L"tempo"))
        return XStr(L"BPM");
    if (NameIs(e.Name.p, kTagCRC))
        return XStr(L"CRC");
    return e.Name;
}

std::string Encode(const XStr& text, bool v1)
{
    return v1 ? std::string(text.Ansi()) : std::string(text.UTF8());
}

// Version 2 text is UTF-8; bytes that are not (written by tools that took
// the system's code page) are read as Windows-1252, so that they are kept
// rather than cut at the first byte that does not decode. Version 1 text is
// Windows-1252.
XStr Decode(const char* bytes, size_t n, bool v1)
{
    if (!v1 && id3parser::isValidUtf8(bytes, n))
        return XStr::FromUTF8Bytes(bytes, n);
    return XStr::FromAnsiBytes(bytes, n);
}

// The text of an item value: the parts of several values, separated by 0
// bytes, joined with CR. A version 1 value ends with its own 0 byte; in
// version 2 a final 0 byte separates an empty last part, which is kept.
XStr ItemText(const char* value, size_t n, bool v1)
{
    std::string text(value, n);
    if (v1 && !text.empty() && text.back() == '\0')
        text.pop_back();
    for (char& c : text)
        if (c == '\0')
            c = '\r';
    return Decode(text.data(), text.size(), v1);
}

bool IsAscii(const XStr& text)
{
    for (const wchar_t* p = text.p; *p; ++p)
        if (uint32_t(*p) >= 0x80)
            return false;
    return true;
}

// Version 1 has no defined character set beyond ASCII: other readers take
// it as UTF-8, we as Windows-1252. Text outside ASCII goes into a version 2
// tag, where it is UTF-8 for every reader.
bool NeedsVersion2(const NTag& set)
{
    for (int64_t i = 0; i < set.Count(); ++i) {
        const STInternalTag& e = *set.GetAt(i);
        if (!IsAscii(KeyOfName(e)) || !IsAscii(e.Value))
            return true;
    }
    return false;
}

// An item key with its ASCII letters folded (keys compare without case).
std::string FoldKey(const std::string& key)
{
    std::string folded(key);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return folded;
}

// The complete tag: APEv2 header, items, footer (APEv1: items and footer);
// the raw items behind the others, the read-only bits kept.
// False for an item or a tag larger than the reader takes.
bool BuildTag(const NTag& set, int64_t version, const std::vector<APERawItem>& raw,
              const std::map<std::string, uint32_t>& readOnly, std::string& out)
{
    out.clear();
    const bool v1 = version == 1000;
    std::string items;
    uint32_t count = 0;
    for (int64_t i = 0; i < set.Count(); ++i) {
        const STInternalTag& e = *set.GetAt(i);
        const std::string key = Encode(KeyOfName(e), v1);
        if (key.empty())
            continue;
        std::string value;
        const auto kept = readOnly.find(FoldKey(key));
        uint32_t flags = kept != readOnly.end() ? kept->second : 0;
        if (e.Value.IsEmpty() && e.Data.ptr && e.Data.size > 0) {
            flags |= 2;
            if (TagNameStartsWith(e.Name.p, kTagArtPrefix)) {
                const bool png = e.Data.size >= 4 && memcmp(e.Data.ptr + 1, "PNG", 3) == 0;
                value = png ? "C:\\Pretend.png" : "C:\\Pretend.jpg";
                value += '\0';
            }
            value.append(reinterpret_cast<const char*>(e.Data.ptr), size_t(e.Data.size));
        } else {
            // Several values are separated by the format's zero byte.
            value = Encode(e.Value, v1);
            for (char& c : value)
                if (c == '\r')
                    c = '\0';
            if (v1)
                value += '\0';
        }
        if (value.empty())
            continue;
        if (value.size() > kAPEMaxItemValue)
            return false;
        PutLE32(items, uint32_t(value.size()));
        PutLE32(items, flags);
        items += key;
        items += '\0';
        items += value;
        ++count;
    }
    for (const APERawItem& item : raw) {
        if (item.value.size() > kAPEMaxItemValue)
            return false;
        PutLE32(items, uint32_t(item.value.size()));
        PutLE32(items, item.flags);
        items += item.key;
        items += '\0';
        items += item.value;
        ++count;
    }
    if (count == 0)
        return true;
    if (items.size() + 32 > kAPEMaxTagSize)
        return false;
    auto block = [&](uint32_t flags) {
        std::string b("APETAGEX", 8);
        PutLE32(b, uint32_t(version));
        PutLE32(b, uint32_t(items.size() + 32));
        PutLE32(b, count);
        PutLE32(b, flags);
        b.append(8, '\0');
        return b;
    };
    if (v1)
        out = items + block(0);
    else
        out = block(kHasHeader | kIsHeader) + items + block(kHasHeader);
    return true;
}

}  // namespace

uint32_t ReadLittleEndian32(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

struct TagAPEv2::Location
{
    int64_t size = 0;
    int64_t end = 0;        // where the footer ends
    bool footer = false;
    uint8_t bytes[32] = {};  // the footer
};

TagAPEv2::TagAPEv2(int descriptor)
{
    AttachDescriptor(descriptor);
}

TagAPEv2::TagAPEv2(const wchar_t* path, bool writable)
{
    OpenPath(path, writable);
}

void TagAPEv2::SetOption(const wchar_t* word)
{
    if (word && wcscmp(word, L"APEWriteAPE1Tag") == 0)
        WriteAPEv1 = true;
}

bool TagAPEv2::Locate(Location& at)
{
    if (!File.IsOpen())
        return false;
    bool error = false;
    at.size = File.GetSize(&error);
    if (error || at.size < 0)
        return false;
    at.end = at.size;
    at.footer = false;
    uint64_t got = 0;
    bool readError = false;
    auto footerEndingAt = [&](int64_t end) {
        if (end < 32)
            return false;
        readError = !File.ReadFull(uint64_t(end - 32), at.bytes, 32, &got) || got != 32;
        return !readError && memcmp(at.bytes, "APETAGEX", 8) == 0;
    };
    // A tag that ends the file comes first: an ID3v1 block never ends
    // like one, while "TAG" 128 bytes from the end may be bytes of audio or
    // of the tag.
    if (footerEndingAt(at.size)) {
        at.footer = true;
        return true;
    }
    if (readError)
        return false;
    // An ID3v1 block is looked for only where one fits; a tag alone may
    // make a file of fewer bytes.
    if (at.size >= 131) {
        uint8_t tail[131];
        if (!File.ReadFull(uint64_t(at.size - 131), tail, 131, &got) || got != 131)
            return false;
        if (memcmp(tail + 3, "TAG", 3) == 0 && memcmp(tail, "APE", 3) != 0) {
            at.end = at.size - 128;
            memcpy(SavedID3v1, tail + 3, 128);
            at.footer = footerEndingAt(at.end);
        }
    }
    return !readError;
}

bool TagAPEv2::HasTag()
{
    Location at;
    uint8_t saved = SavedID3v1[0];
    bool found = Locate(at) && at.footer;
    SavedID3v1[0] = saved;
    return found;
}

bool TagAPEv2::ReadItems(NTag& out, bool addVersion, bool raw)
{
    out.Clear();
    SavedID3v1[0] = 0;
    Version = 0;
    TagStart = -1;
    Complete = true;
    RawItems.clear();
    ReadOnlyKeys.clear();
    Location at;
    if (!Locate(at))
        return false;
    TagStart = at.end;
    if (!at.footer)
        return true;

    const uint32_t version = ReadLittleEndian32(at.bytes + 8);
    const uint64_t size = ReadLittleEndian32(at.bytes + 12);
    const uint32_t count = ReadLittleEndian32(at.bytes + 16);
    if (version != 1000 && version != 2000)
        return false;
    if (size < 32 || size > uint64_t(at.end) || size > kAPEMaxTagSize)
        return false;
    const bool v1 = version == 1000;

    std::string area(size_t(size - 32), '\0');
    uint64_t got = 0;
    if (!area.empty() && (!File.ReadFull(uint64_t(at.end) - size, area.data(), area.size(), &got) || got != area.size()))
        return false;

    // 32 bytes in front of the items that begin like a tag block are the
    // tag's header, whatever the flags say: a write replaces them with the
    // rest, and never leaves a stale block behind that looks like a tag. Any
    // other bytes there are not the tag's, even when the footer claims a
    // header: a writer must never cut audio.
    int64_t start = at.end - int64_t(size);
    if (start >= 32) {
        uint8_t header[32];
        if (File.ReadFull(uint64_t(start - 32), header, 32, &got) && got == 32 && memcmp(header, "APETAGEX", 8) == 0)
            start -= 32;
    }

    const uint8_t* p = reinterpret_cast<const uint8_t*>(area.data());
    const uint64_t n = area.size();
    uint64_t pos = 0;
    int pictures = 0;
    bool complete = true;
    for (uint32_t i = 0; i < count && n - pos >= 8; ++i) {
        const uint32_t valueSize = ReadLittleEndian32(p + pos);
        const uint32_t itemFlags = ReadLittleEndian32(p + pos + 4);
        const uint64_t keyStart = pos + 8;
        const void* nul = memchr(p + keyStart, 0, size_t(n - keyStart));
        const uint64_t keyLength = nul ? uint64_t(static_cast<const uint8_t*>(nul) - (p + keyStart)) : 0;
        const uint64_t valueStart = keyStart + keyLength + 1;
        if (!nul || valueStart + valueSize > n) {
            complete = false;   // the rest of the items cannot be found
            break;
        }
        pos = valueStart + valueSize;
        if (valueSize > kAPEMaxItemValue) {
            complete = false;   // passed over on its own
            continue;
        }
        if (keyLength == 0)
            continue;
        const std::string storedKey(reinterpret_cast<const char*>(p + keyStart), size_t(keyLength));
        const XStr key = Decode(storedKey.data(), storedKey.size(), v1);
        const int kind = (itemFlags >> 1) & 3;
        // An item no element holds is kept as stored: a locator (or the
        // reserved kind), and one that holds nothing (an empty value, a
        // version 1 terminator alone, a cover without picture bytes).
        const auto keepAsStored = [&] {
            RawItems.push_back(APERawItem{storedKey, itemFlags, std::string(reinterpret_cast<const char*>(p + valueStart),
                                                                             size_t(valueSize))});
        };
        if (kind >= 2 || valueSize == 0) {
            keepAsStored();
            continue;
        }
        if (itemFlags & 1)
            ReadOnlyKeys[FoldKey(storedKey)] = 1;
        const char* value = reinterpret_cast<const char*>(p + valueStart);
        if (XStrCompare(key.p, kCoverArt, -1, true) == 0) {
            XStr name = XStrFormat(L"%s%i", kTagArtPrefix, pictures + 1);
            if (NameIs(key.p, L"Cover Art (front)"))
                name.Append(L"_Front Album Cover");
            else if (NameIs(key.p, L"Cover Art (back)"))
                name.Append(L"_Back Album Cover");
            if (kind == 1) {
                const void* end = memchr(value, 0, valueSize);
                const uint64_t skip = end ? uint64_t(static_cast<const char*>(end) - value) + 1 : valueSize;
                if (skip < valueSize) {
                    out.AddBytes(name.p, value + skip, int64_t(valueSize - skip));
                    ++pictures;
                } else {
                    keepAsStored();
                }
                continue;
            }
            const XStr text = ItemText(value, valueSize, v1);
            if (!text.IsEmpty()) {
                ++pictures;
                out.Add(name.p, text.p);
            } else {
                keepAsStored();
            }
            continue;
        }
        const XStr name = NameOfKey(key);
        if (kind == 0) {
            const XStr text = ItemText(value, valueSize, v1);
            if (!text.IsEmpty())
                out.Add(name.p, text.p);
            else
                keepAsStored();
        } else {
            out.AddBytes(name.p, value, int64_t(valueSize));
        }
    }

    Complete = complete;
    Version = version;
    TagStart = start;
    if (addVersion && out.Count() > 0)
        out.Add(kTagVersion, v1 ? L"APEv1" : L"APEv2");
    if (!raw) {
        for (int64_t i = 0; i < out.Count(); ++i) {
            STInternalTag* e = out.GetAt(i);
            if (XStrCompare(e->Name.p, kJukeBox, kJukeBoxLength, true) == 0 && e->Name.Length() >= kJukeBoxLength)
                e->Name = e->Name.Mid(kJukeBoxLength + 1);
            if (NameIs(e->Name.p, L"rating"))
                e->Value = XStr::FromInt64(int64_t(e->Value.ToDouble() * 2));
        }
    }
    return true;
}

bool TagAPEv2::Read(NTag& out, int addVersion)
{
    return ReadItems(out, addVersion != 0, false);
}

// Replaces everything from the tag start to the end of the file with the
// given bytes. They are complete in memory before the file changes; room
// for a longer tail is made first (a full disk then fails with the file as
// it was).
bool TagAPEv2::ReplaceTail(const uint8_t* bytes, uint64_t count)
{
    bool error = false;
    const int64_t size = File.GetSize(&error);
    if (error || TagStart < 0 || TagStart > size)
        return false;
    const int64_t newEnd = TagStart + int64_t(count);
    // A tag of another size changes the file's end: through a move, so the
    // new tag and the new end become the file's together with the commit
    // (a kill between a write and a cut would leave the old tag's tail
    // behind the new one).
    if (newEnd != size && !File.ShiftContents(size, newEnd - size, false))
        return false;
    // The move gave the file its new end; nothing is cut in place after it.
    if (count && (!File.Seek(TagStart, XFILE_SEEK_SET) || !File.Write(bytes, uint32_t(count), XFILE_POS_CURRENT)))
        return false;
    return File.Commit();
}

namespace {

// Removes every named field (pictures by their "_albumart_" names) from the
// items as read raw; whether one went.
bool RemoveNamed(NTag& work, const XStrList& names)
{
    bool removed = false;
    for (int64_t i = 0; i < names.Count(); ++i) {
        const wchar_t* name = names.GetAt(i)->p;
        if (TagNameStartsWith(name, kTagArtPrefix)) {
            XStr description, sub;
            NTag::ParseArtworkName(name, description, sub);
            removed = work.RemoveArtwork(description, sub) || removed;
        } else {
            XStr field(name);
            XStr prefixed(kJukeBox);
            prefixed.Append(name);
            if (work.IndexOf(prefixed.p) >= 0)
                field = prefixed;
            removed = work.RemoveAll(field.p) || removed;
        }
    }
    return removed;
}

}  // namespace

bool TagAPEv2::Write(NTag& fields, int flags)
{
    // The fields cannot name the raw items: they stay.
    return Update(nullptr, fields, (flags & 1) == 0, (flags & 1) != 0, false);
}

bool TagAPEv2::Edit(const XStrList& removals, NTag& fields, bool replaceAll)
{
    return Update(&removals, fields, replaceAll, true, replaceAll);
}

bool TagAPEv2::Update(const XStrList* removals, NTag& fields, bool replaceAll, bool scaleRating, bool dropRawItems)
{
    if (!File.IsOpen() || !File.Lock(true, true))
        return false;
    NTag existing;
    // A tag that is there but does not parse, or holds items we could not
    // read, is not replaced wholesale: what we did not read would be lost.
    if (!ReadItems(existing, false, true) || !Complete)
        return false;
    if (replaceAll)
        existing.Clear();
    else if (removals)
        RemoveNamed(existing, *removals);
    // Raw items stay unless everything goes, or a removal or a field names
    // their key.
    std::vector<APERawItem> raw;
    if (!dropRawItems) {
        for (const APERawItem& item : RawItems) {
            const std::string key = FoldKey(item.key);
            bool named = false;
            for (int64_t i = 0; removals && i < removals->Count() && !named; ++i)
                named = FoldKey(removals->GetAt(i)->UTF8()) == key;
            for (int64_t i = 0; i < fields.Count() && !named; ++i)
                named = FoldKey(KeyOfName(*fields.GetAt(i)).UTF8()) == key;
            if (!named)
                raw.push_back(item);
        }
    }

    NTag copy(fields);
    for (int64_t i = 0; i < copy.Count(); ++i) {
        STInternalTag* e = copy.GetAt(i);
        if (scaleRating && NameIs(e->Name.p, L"rating"))
            e->Value = XStr::FromDouble(double(e->Value.ToInt64()) * 0.5, 1, false);
        XStr prefixed(kJukeBox);
        prefixed.Append(e->Name.p);
        if (existing.IndexOf(prefixed.p) >= 0)
            e->Name = prefixed;
    }
    existing.Merge(copy, true);

    int64_t version = Version ? Version : (WriteAPEv1 ? 1000 : 2000);
    if (version == 1000 && NeedsVersion2(existing)) {
        version = 2000;
        // A version 1 text value ends with its own 0 byte, which version 2
        // would read as an empty value after it.
        for (APERawItem& item : raw)
            if (((item.flags >> 1) & 3) == 0 && !item.value.empty() && item.value.back() == '\0')
                item.value.pop_back();
    }
    std::string tail;
    if (!BuildTag(existing, version, raw, ReadOnlyKeys, tail))
        return false;
    if (SavedID3v1[0] == 'T')
        tail.append(reinterpret_cast<const char*>(SavedID3v1), 128);
    if (tail.size() > 0xFFFFFFFFull)
        return false;
    return ReplaceTail(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
}

bool TagAPEv2::RemoveTag()
{
    if (!File.IsOpen() || !File.Lock(true, true))
        return false;
    NTag existing;
    if (!ReadItems(existing, false, true) || Version == 0 || TagStart < 0)
        return false;
    const bool id3 = SavedID3v1[0] == 'T';
    return ReplaceTail(SavedID3v1, id3 ? 128 : 0);
}

void TagAPEv2::RemoveField(const wchar_t* name)
{
    if (!name)
        return;
    XStrList names;
    names.Add(name);
    RemoveFields(names);
}

bool TagAPEv2::RemoveFields(const XStrList& names)
{
    if (!File.IsOpen())
        return false;
    NTag work;
    // A field named may be among the items that could not be read.
    if (!ReadItems(work, false, true) || !Complete)
        return false;
    // Write refuses a tag with items it could not read.
    bool removed = RemoveNamed(work, names);
    for (const APERawItem& item : RawItems)
        for (int64_t i = 0; i < names.Count(); ++i)
            removed = removed || FoldKey(item.key) == FoldKey(names.GetAt(i)->UTF8());
    // The items left replace the tag; the raw items the names leave stay.
    return !removed || Update(&names, work, true, false, false);
}
