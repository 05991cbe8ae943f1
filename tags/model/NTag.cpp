/*
 * Holds a tag as an ordered list of elements, each with a name, a text value and binary data, and
 * offers lookup, merging, filtering and two serialised forms. Names may repeat: lookups take the
 * first match, while removal by name takes them all. Find and the methods built on it also move
 * the list's ActiveObj, so they change state even when they just read. Both serialised forms share
 * one frame, with WriteFrame and ForEachRecord doing the counting and bounds checks and small
 * callbacks handling the strings. A failed read into a tag leaves it empty, not half filled.
 */
#include "tags/model/NTag.h"
#include "tags/model/NTagRaw.h"

#include <cstring>
#include <limits>

namespace {

// Copies n bytes into dst; n 0 leaves dst without a block.
void CopyBytes(XMem& dst, const void* src, uint64_t n)
{
    if (n == 0 || !src) {
        dst = XMem();
        return;
    }
    dst.Set(src, n);
}

void CopyElement(STInternalTag& dst, const STInternalTag& src)
{
    // Copying an element onto itself would read the data from the very block being replaced.
    if (&dst == &src)
        return;
    dst.Name = src.Name;
    dst.Value = src.Value;
    CopyBytes(dst.Data, src.Data.ptr, src.Data.size);
}

bool NameEquals(const wchar_t* a, const wchar_t* b)
{
    return XStrCompare(a, b, 0, true) == 0;
}

// ---- little-endian access ----

uint32_t ReadU32(const uint8_t* p)
{
    // Assembling single bytes works on any host byte order and at unaligned addresses, which
    // records have since their lengths vary.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---- 16-bit units of the raw form ----

// Units one character takes: a pair beyond U+FFFF, one otherwise (values
// outside Unicode become U+FFFD, never a 0 unit).
int UnitsOf(wchar_t c)
{
    uint32_t v = static_cast<uint32_t>(c);
    return (v > 0xFFFF && v <= 0x10FFFF) ? 2 : 1;
}

uint64_t UnitCount(const XStr& s)
{
    // Must agree with PutUnits character by character, because WriteFrame sizes its buffer from
    // this count.
    uint64_t n = 0;
    for (const wchar_t* t = s.p; *t; ++t)
        n += static_cast<uint64_t>(UnitsOf(*t));
    return n;
}

uint8_t* PutUnit(uint8_t* p, uint32_t unit)
{
    p[0] = uint8_t(unit);
    p[1] = uint8_t(unit >> 8);
    return p + 2;
}

// The string's units and the 0 unit.
uint8_t* PutUnits(uint8_t* p, const XStr& s)
{
    for (const wchar_t* t = s.p; *t; ++t) {
        uint32_t v = static_cast<uint32_t>(*t);
        // One unit, as UnitsOf counts it; writing a pair here would overrun the record.
        if (v > 0x10FFFF) {
            p = PutUnit(p, 0xFFFD);
        } else if (v > 0xFFFF) {
            // U+1F600 becomes 0xF600 after the subtraction and is written as D83D DE00.
            v -= 0x10000;
            p = PutUnit(p, 0xD800 + (v >> 10));
            p = PutUnit(p, 0xDC00 + (v & 0x3FF));
        } else {
            p = PutUnit(p, v);
        }
    }
    return PutUnit(p, 0);
}

// Record length of one element in the 16-bit form (may exceed 32 bits).
uint64_t RawRecordSize(const STInternalTag& e)
{
    // The length field counts itself. Name "Title" with value "A" and no data takes 4 + 12 + 4 =
    // 20 bytes.
    return 4 + 2 * (UnitCount(e.Name) + 1) + 2 * (UnitCount(e.Value) + 1) + e.Data.size;
}

uint64_t Utf8RecordSize(const STInternalTag& e)
{
    // The same element takes 4 + 6 + 2 = 12 bytes here.
    return 4 + std::strlen(e.Name.UTF8()) + 1 + std::strlen(e.Value.UTF8()) + 1 + e.Data.size;
}

// Reads one string ended by a 0 byte from at most `left` bytes.
bool ReadUtf8String(const uint8_t*& p, int64_t& left, XStr& out)
{
    // The search stays within the record, so a missing terminator cannot lead into the next one.
    const void* zero = left > 0 ? std::memchr(p, 0, static_cast<size_t>(left)) : nullptr;
    if (!zero)
        return false;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
    out = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(p), n);
    // Position and remaining length move past the terminator together, so the next read starts at
    // the following string.
    p += n + 1;
    left -= static_cast<int64_t>(n + 1);
    return true;
}

// The record frame both raw forms share: a count, then records each with a
// length counting itself. `record` gets the bytes of each record after the
// length field and says whether they parse; false at the first record that
// does not, or when the frame itself is cut short or malformed.
template <class Record>
bool ForEachRecord(const void* data, int64_t size, Record record)
{
    // No bytes at all stand for a tag without elements and succeed.
    if (!data || size <= 0)
        return true;
    if (size < 4)
        return false;
    const uint8_t* base = static_cast<const uint8_t*>(data);
    int32_t count = static_cast<int32_t>(ReadU32(base));
    if (count < 0)
        return false;
    int64_t pos = 4;
    for (int32_t i = 0; i < count; ++i) {
        if (size - pos < 4)
            return false;
        int32_t length = static_cast<int32_t>(ReadU32(base + pos));
        // A length under 4 could not cover its own field and would stall or reverse the walk.
        // Comparing with the bytes left, instead of adding to pos, cannot overflow.
        if (length < 4 || length > size - pos)
            return false;
        if (!record(base + pos + 4, int64_t(length) - 4))
            return false;
        pos += length;
    }
    // Bytes behind the last counted record are ignored.
    return true;
}

// The frame into a tag: `readStrings` reads name and value from a record's
// bytes, what follows them is the element's data.
template <class ReadStrings>
bool ReadFrame(NTag& tag, const void* data, int64_t size, ReadStrings readStrings)
{
    // The tag is emptied before the bytes are read, so data must not point into this tag.
    tag.Clear();
    const bool ok = ForEachRecord(data, size, [&](const uint8_t* p, int64_t left) {
        STInternalTag* e = tag.Tags.New();
        // Name, then value, each moving p and left on; whatever is left in the record afterwards
        // is the data.
        if (!readStrings(p, left, e->Name) || !readStrings(p, left, e->Value))
            return false;
        if (left > 0)
            CopyBytes(e->Data, p, static_cast<uint64_t>(left));
        return true;
    });
    // Elements from before the bad record are dropped too, so a caller sees the whole tag or none
    // of it.
    if (!ok)
        tag.Clear();
    return ok;
}

// Decodes one string of 16-bit units ended by a 0 unit, read from at most
// `left` bytes, into out (room for left / 2 units), combining surrogate
// pairs; the number of characters, or -1 when no 0 unit ends it there.
int64_t DecodeRawUnits(const uint8_t*& p, int64_t& left, wchar_t* out)
{
    // Surrogates without a partner are kept as single characters. An odd last byte is never read
    // as a unit.
    int64_t n = 0;
    while (left >= 2) {
        uint32_t unit = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        p += 2;
        left -= 2;
        if (unit == 0)
            return n;
        // A pair written for a character beyond U+FFFF becomes that character again.
        if (unit >= 0xD800 && unit <= 0xDBFF && left >= 2) {
            uint32_t low = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, the reverse of PutUnits.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                p += 2;
                left -= 2;
            }
        }
        out[n++] = static_cast<wchar_t>(unit);
    }
    return -1;
}

// Writes the record frame both raw forms share: the count, then per element
// its length, the strings (`writeStrings` returns the position after them)
// and the data. False when a record does not fit its 32-bit length.
template <class RecordSize, class WriteStrings>
bool WriteFrame(const NTag& tag, XMem& out, RecordSize recordSize, WriteStrings writeStrings)
{
    // The first pass only measures, so the buffer is allocated once and a record that is too long
    // is found before anything is written. The total starts with the 4-byte count.
    uint64_t total = 4;
    for (int64_t i = 0; i < tag.Count(); ++i) {
        uint64_t n = recordSize(*tag.GetAt(i));
        // The limit is that of a signed 32-bit number because ForEachRecord reads the length as
        // one.
        if (n > std::numeric_limits<int32_t>::max()) {
            out = XMem();
            return false;
        }
        total += n;
    }
    if (!out.SetSize(total)) {
        out = XMem();
        return false;
    }
    out.dataLength = total;
    uint8_t* p = out.ptr;
    WriteU32(p, static_cast<uint32_t>(tag.Count()));
    p += 4;
    for (int64_t i = 0; i < tag.Count(); ++i) {
        const STInternalTag* e = tag.GetAt(i);
        WriteU32(p, static_cast<uint32_t>(recordSize(*e)));
        // The callback must write exactly the string bytes that recordSize counted; the data
        // follows right behind them.
        p = writeStrings(p + 4, *e);
        // An element without data may have no block, and memcpy must not be given a null pointer.
        if (e->Data.size) {
            std::memcpy(p, e->Data.ptr, e->Data.size);
            p += e->Data.size;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Names

bool IsInternalTagName(const wchar_t* name)
{
    return name && name[0] == L'_';
}

bool TagNameStartsWith(const wchar_t* name, const wchar_t* prefix)
{
    if (!name || !prefix)
        return false;
    return XStrCompare(name, prefix, -1, true) == 0;
}

// ---------------------------------------------------------------------------
// Construction and copying

NTag::NTag(const NTag& other)
{
    CopyFrom(other);
}

NTag& NTag::operator=(const NTag& other)
{
    CopyFrom(other);
    return *this;
}

void NTag::CopyFrom(const NTag& other)
{
    // Clearing first would destroy the source when a tag is assigned to itself.
    if (&other == this)
        return;
    Tags.Clear();
    for (int64_t i = 0; i < other.Count(); ++i)
        Append(*other.GetAt(i));
}

// ---------------------------------------------------------------------------
// Adding

STInternalTag* NTag::Add(const wchar_t* name, const wchar_t* value)
{
    // There is no search for the name, so adding one already present makes a second element; Set
    // is the method that reuses the first.
    STInternalTag* e = Tags.New();
    e->Name = XStr(name);
    e->Value = XStr(value);
    return e;
}

STInternalTag* NTag::AddData(const wchar_t* name, const XMem& bytes)
{
    return AddBytes(name, bytes.ptr, static_cast<int64_t>(bytes.size));
}

STInternalTag* NTag::AddData(const wchar_t* name, XMem&& bytes)
{
    STInternalTag* e = Tags.New();
    e->Name = XStr(name);
    // The caller's block is taken over instead of copied, which matters for large pictures.
    e->Data = static_cast<XMem&&>(bytes);
    e->Data.dataLength = e->Data.size;
    return e;
}

STInternalTag* NTag::AddBytes(const wchar_t* name, const void* bytes, int64_t size)
{
    // Copied before the element exists: the bytes may live in this tag.
    XMem copy;
    // A size of zero or less still adds the element, just without data.
    if (size > 0)
        CopyBytes(copy, bytes, static_cast<uint64_t>(size));
    STInternalTag* e = Tags.New();
    e->Name = XStr(name);
    e->Data = static_cast<XMem&&>(copy);
    return e;
}

STInternalTag* NTag::Append(const STInternalTag& element)
{
    // The element may belong to this tag; copy before the list grows.
    XStr name(element.Name), value(element.Value);
    XMem data;
    CopyBytes(data, element.Data.ptr, element.Data.size);
    STInternalTag* e = Tags.New();
    e->Name = static_cast<XStr&&>(name);
    e->Value = static_cast<XStr&&>(value);
    e->Data = static_cast<XMem&&>(data);
    return e;
}

// ---------------------------------------------------------------------------
// Finding

int64_t NTag::IndexOf(const wchar_t* name, int64_t start) const
{
    // Passing the last hit plus one as start walks through the elements of one name, as
    // SameElements does. A start beyond the end gives -1.
    for (int64_t i = start < 0 ? 0 : start; i < Count(); ++i)
        if (NameEquals(GetAt(i)->Name.p, name))
            return i;
    return -1;
}

STInternalTag* NTag::Find(const wchar_t* name)
{
    int64_t i = IndexOf(name);
    if (i < 0)
        return nullptr;
    // A hit becomes the active element; a miss leaves the active element as it was.
    Tags.ActiveObj = GetAt(i);
    return Tags.ActiveObj;
}

XStr NTag::GetValue(const wchar_t* name)
{
    STInternalTag* e = Find(name);
    // A missing element and one with an empty value look the same to the caller; Find tells them
    // apart.
    return e ? e->Value : XStr();
}

XStr NTag::GetFirstValue(const wchar_t* name)
{
    XStr v = GetValue(name);
    // Values of a field with several are separated by line breaks. Positions count from 1: in
    // "A\r\nB" the CR is at 2, so the length becomes 1.
    int cr = v.FindChar(L'\r');
    if (cr > 0)
        v.SetLength(cr - 1);
    return v;
}

int64_t NTag::PrefixIndex(const wchar_t* prefix) const
{
    for (int64_t i = 0; i < Count(); ++i)
        if (TagNameStartsWith(GetAt(i)->Name.p, prefix))
            return i;
    return -1;
}

STInternalTag* NTag::GetArtwork(int index, XStr& description, XStr& subDescription)
{
    // Emptied before the search, so a miss leaves no texts of an earlier picture behind.
    description.Empty();
    subDescription.Empty();
    XStr prefix(kTagArtPrefix);
    prefix.Append(XStr(index).p);
    int64_t i = PrefixIndex(prefix.p);
    if (i < 0)
        return nullptr;
    STInternalTag* e = GetAt(i);
    Tags.ActiveObj = e;
    ParseArtworkName(e->Name.p, description, subDescription);
    return e;
}

XStr HexDumpBytes(const void* bytes, size_t count, const wchar_t* label)
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    XStr out(L"  ");
    out.Append(label);
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; b && i < count; ++i) {
        out.AppendChar(L' ');
        // High half first: 0x1F prints as " 1F". Null bytes give the label alone.
        out.AppendChar(kDigits[b[i] >> 4]);
        out.AppendChar(kDigits[b[i] & 15]);
    }
    return out;
}

XStr NTag::DisplayValue(const STInternalTag& e)
{
    // Data takes precedence: an element with both shows its bytes and not its value. The cut at
    // 100 bytes keeps pictures from flooding the output.
    if (!e.Data.size)
        return e.Value;
    size_t n = e.Data.size < 100 ? static_cast<size_t>(e.Data.size) : 100;
    return HexDumpBytes(e.Data.ptr, n, L"[DATA]");
}

XStr NTag::Dump() const
{
    XStr out;
    for (int64_t i = 0; i < Count(); ++i) {
        const STInternalTag* e = GetAt(i);
        // The break goes before each element but the first, so the text does not end in one.
        if (i)
            out.Append(L"\r\n");
        out.Append(e->Name.p);
        out.Append(L": ");
        out.Append(DisplayValue(*e).p);
    }
    return out;
}

uint64_t NTag::RawElementSize(int64_t index) const
{
    // An index outside the list counts as 0 bytes. The result covers the record with its length
    // field, not the 4-byte count in front of all records.
    if (index < 0 || index >= Count())
        return 0;
    return RawRecordSize(*GetAt(index));
}

// ---------------------------------------------------------------------------
// Changing

void NTag::Set(const wchar_t* name, const wchar_t* value)
{
    // Just the first element of the name changes; its data and any later duplicates stay as they
    // are.
    STInternalTag* e = Find(name);
    if (e)
        e->Value = XStr(value);
    else
        Add(name, value);
}

void NTag::RemoveAt(int64_t index)
{
    Tags.DeleteAt(index);
}

bool NTag::RemoveAll(const wchar_t* name)
{
    bool removed = false;
    // Going backwards means a deletion does not shift the elements still to be visited. The other
    // removal loops run this way for the same reason.
    for (int64_t i = Count() - 1; i >= 0; --i) {
        if (NameEquals(GetAt(i)->Name.p, name)) {
            Tags.DeleteAt(i);
            removed = true;
        }
    }
    return removed;
}

XStr NTag::TakeValue(const wchar_t* name)
{
    XStr result;
    // For a picture the description is cut off the name, so prefix and number decide: a name
    // ending in "2_Front" is searched as ending in "2". One element at most is deleted, and the
    // returned value is always empty.
    if (TagNameStartsWith(name, kTagArtPrefix)) {
        XStr prefix(name);
        int cut = prefix.FindChar(L'_', 11);
        if (cut > 0)
            prefix.SetLength(cut - 1);
        int64_t i = PrefixIndex(prefix.p);
        if (i >= 0)
            Tags.DeleteAt(i);
        return result;
    }
    result = GetValue(name);
    // The name may point into the element about to go.
    XStr key(name);
    // GetValue gave the first value, but the duplicates go as well.
    RemoveAll(key.p);
    return result;
}

void NTag::Merge(const NTag& other, bool overwrite)
{
    if (&other == this) {
        // Every name finds its own first element; only later duplicates
        // overwrite the first of their name.
        if (!overwrite)
            return;
        NTag copy(other);
        Merge(copy, true);
        return;
    }
    // Find also sees elements appended earlier in this loop. A name that is new here but occurs
    // twice in other therefore ends up once: with its first content, or with its last when
    // overwrite is set. MergeNewNames keeps both.
    for (int64_t i = 0; i < other.Count(); ++i) {
        const STInternalTag* src = other.GetAt(i);
        STInternalTag* mine = Find(src->Name.p);
        if (!mine)
            Append(*src);
        else if (overwrite)
            CopyElement(*mine, *src);
    }
}

void NTag::Merge(NTag&& other, bool overwrite)
{
    // Emptying other at the end would empty this tag as well, so merging with itself goes through
    // the copying form.
    if (&other == this) {
        Merge(static_cast<const NTag&>(other), overwrite);
        return;
    }
    for (int64_t i = 0; i < other.Count(); ++i) {
        STInternalTag* src = other.GetAt(i);
        STInternalTag* mine = Find(src->Name.p);
        if (!mine)
            mine = Tags.New();
        else if (!overwrite)
            continue;
        // Moving saves copying the data. The name is replaced too, so an overwritten element takes
        // the spelling used in other.
        mine->Name = static_cast<XStr&&>(src->Name);
        mine->Value = static_cast<XStr&&>(src->Value);
        mine->Data = static_cast<XMem&&>(src->Data);
    }
    // Other ends up empty in any case: elements skipped for lack of overwrite are discarded with
    // it.
    other.Clear();
}

bool NTag::SameElements(const NTag& other, const wchar_t* name) const
{
    // Elements of the name are compared pairwise in list order, so the same values in another
    // order count as different.
    int64_t i = IndexOf(name), k = other.IndexOf(name);
    for (; i >= 0 && k >= 0; i = IndexOf(name, i + 1), k = other.IndexOf(name, k + 1)) {
        const STInternalTag* mine = GetAt(i);
        const STInternalTag* theirs = other.GetAt(k);
        if (!XStrEqualExact(mine->Value.p, theirs->Value.p) || !(mine->Data == theirs->Data))
            return false;
    }
    // True when both lists ran out together, which includes the name being in neither tag.
    return i < 0 && k < 0;
}

void NTag::MergeNewNames(const NTag& other)
{
    if (&other == this)
        return;
    // Only names held before the call block an element. With Artist here and Artist, Genre, Genre
    // in other, both Genre elements are added: the second finds the first at an index of held or
    // above.
    const int64_t held = Count();
    for (int64_t i = 0; i < other.Count(); ++i) {
        const int64_t at = IndexOf(other.GetAt(i)->Name.p);
        if (at < 0 || at >= held)
            Append(*other.GetAt(i));
    }
}

void NTag::MergeNewNames(NTag&& other)
{
    // With itself there is nothing new to take, and the Clear below must not run.
    if (&other == this)
        return;
    const int64_t held = Count();
    for (int64_t i = 0; i < other.Count(); ++i) {
        STInternalTag* src = other.GetAt(i);
        const int64_t at = IndexOf(src->Name.p);
        if (at >= 0 && at < held)
            continue;
        STInternalTag* mine = Tags.New();
        mine->Name = static_cast<XStr&&>(src->Name);
        mine->Value = static_cast<XStr&&>(src->Value);
        mine->Data = static_cast<XMem&&>(src->Data);
    }
    other.Clear();
}

void NTag::RemoveInternalEntries(uint32_t keepMask)
{
    for (int64_t i = Count() - 1; i >= 0; --i) {
        const wchar_t* name = GetAt(i)->Name.p;
        if (!IsInternalTagName(name))
            continue;
        // Each keep bit protects one kind of internal name; an internal name that no set bit
        // covers is deleted. Names without the leading underscore were passed over above.
        bool keep = ((keepMask & kKeepRiff) && TagNameStartsWith(name, kTagRiffPrefix)) ||
                    ((keepMask & kKeepCDToc) && NameEquals(name, kTagCDToc)) ||
                    ((keepMask & kKeepArtwork) && TagNameStartsWith(name, kTagArtPrefix)) ||
                    ((keepMask & kKeepCRC) && NameEquals(name, kTagCRC));
        if (!keep)
            Tags.DeleteAt(i);
    }
}

void NTag::RemoveBinaryEntries()
{
    for (int64_t i = Count() - 1; i >= 0; --i)
        if (GetAt(i)->Data.size != 0)
            Tags.DeleteAt(i);
}

void NTag::RemoveLargeEntries(int64_t limit)
{
    for (int64_t i = Count() - 1; i >= 0; --i) {
        const STInternalTag* e = GetAt(i);
        // Characters count as 2 bytes: a 5-character name, a 10-character value and 100 bytes of
        // data make 130. An element exactly at the limit stays; a negative limit removes
        // everything.
        uint64_t payload = e->Data.size + 2 * static_cast<uint64_t>(e->Name.Length()) +
                           2 * static_cast<uint64_t>(e->Value.Length());
        if (limit < 0 || payload > static_cast<uint64_t>(limit))
            Tags.DeleteAt(i);
    }
}

bool NTag::RemoveArtwork(const XStr& description, const XStr& subDescription)
{
    // The remaining pictures are gathered aside under new numbers from 1 up, so no gap is left.
    // This tag is untouched until a match is certain, and without one it keeps its old numbering.
    NTag kept;
    bool found = false;
    int k = 0;
    for (int64_t i = 0; i < Count(); ++i) {
        const STInternalTag* e = GetAt(i);
        if (!TagNameStartsWith(e->Name.p, kTagArtPrefix))
            continue;
        XStr d, s;
        ParseArtworkName(e->Name.p, d, s);
        if (XStrEqualExact(d.p, description.p) && XStrEqualExact(s.p, subDescription.p)) {
            found = true;
            continue;
        }
        kept.AddData(MakeArtworkName(++k, d, s).p, e->Data);
    }
    if (!found)
        return false;
    // The mask holds every bit except the one for artwork, so the old picture entries all go
    // before the renumbered ones are appended at the end.
    RemoveInternalEntries(~static_cast<uint32_t>(kKeepArtwork));
    for (int64_t i = 0; i < kept.Count(); ++i) {
        // Move the pictures over instead of copying their bytes again.
        STInternalTag* e = Tags.New();
        e->Name = static_cast<XStr&&>(kept.GetAt(i)->Name);
        e->Data = static_cast<XMem&&>(kept.GetAt(i)->Data);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Picture names and types

XStr NTag::MakeArtworkName(int index, const XStr& description, const XStr& subDescription)
{
    // Builds prefix, number, underscore and description, then the marker and the second
    // description when there is one. ParseArtworkName takes the name apart again, so the two must
    // change together.
    XStr name(kTagArtPrefix);
    name.Append(XStr(index).p);
    name.AppendChar(L'_');
    name.Append(description.p);
    if (!subDescription.IsEmpty()) {
        name.Append(kTagArtSubDesc);
        name.Append(subDescription.p);
    }
    return name;
}

void NTag::ParseArtworkName(const wchar_t* name, XStr& description, XStr& subDescription)
{
    description.Empty();
    subDescription.Empty();
    XStr n(name);
    int underscore = n.FindChar(L'_', 11);
    // A name without an underscore after the number has no description; both texts stay empty.
    if (underscore <= 0)
        return;
    XStr d = n.Mid(underscore + 1);
    int sub = d.Find(kTagArtSubDesc, 1, false);
    if (sub > 0) {
        // The second description is taken before d is shortened, since the cut removes it together
        // with the marker.
        subDescription = d.Mid(sub + static_cast<int>(std::wcslen(kTagArtSubDesc)));
        d.SetLength(sub - 1);
    }
    description = d;
}

namespace {

// The order is the mapping: the position plus one is the ID3v2 picture type, so entries must not
// be sorted or inserted in between. Type 0 has no entry.
const wchar_t* const kPictureTypeNames[] = {
    L"_32x32 Icon",         L"_Other Icon",        L"_Front Album Cover",  L"_Back Album Cover",
    L"_Leaflet Page",       L"_Media",             L"_Lead Artist",        L"_Artist",
    L"_Conductor",          L"_Band",              L"_Composer",           L"_Writer",
    L"_Recording Location", L"_During Recording",  L"_During Performance", L"_Video Capture",
    L"_A Bright Coloured Fish", L"_Illustration",  L"_Artist Logo",        L"_Publisher Logo",
};
constexpr int kPictureTypeCount = sizeof(kPictureTypeNames) / sizeof(kPictureTypeNames[0]);

} // namespace

XStr PictureTypeToArtName(int type)
{
    // Type 3 gives "_Front Album Cover", underscore included; 0 and anything above 20 give an
    // empty string.
    if (type < 1 || type > kPictureTypeCount)
        return XStr();
    return XStr(kPictureTypeNames[type - 1]);
}

int ArtNameToPictureType(const wchar_t* name)
{
    for (int i = 0; i < kPictureTypeCount; ++i)
        if (NameEquals(kPictureTypeNames[i] + 1, name))
            return i + 1;
    // An unknown name counts as a front cover.
    return 3;
}

// ---------------------------------------------------------------------------
// Number fields

void ParseNumberAndTotal(const wchar_t* text, uint32_t& number, uint32_t& total)
{
    XStr t(text);
    // The whole text is converted, relying on the conversion to stop at the slash: "3/12" gives 3
    // here and 12 below. Without a slash the total stays 0.
    number = static_cast<uint32_t>(t.ToInt64());
    total = 0;
    int slash = t.FindChar(L'/');
    if (slash > 0) {
        XStr rest = t.Mid(slash + 1);
        rest.TrimLeft();
        rest.TrimRight();
        total = static_cast<uint32_t>(rest.ToInt64());
    }
}

void SplitNumberAndTotal(const wchar_t* text, XStr& number, XStr& total)
{
    XStr t(text);
    // Splits as text, so leading zeros survive: "03/12" gives "03" and "12". Spaces are trimmed
    // from the total alone.
    number = t;
    total.Empty();
    int slash = t.FindChar(L'/');
    if (slash > 0) {
        total = t.Mid(slash + 1);
        total.TrimLeft();
        total.TrimRight();
        number = t.Left(slash - 1);
    }
}

XStr NTag::FormatNumberAndTotal(const wchar_t* name)
{
    uint32_t number = 0, total = 0;
    XStr value = GetValue(name);
    ParseNumberAndTotal(value.p, number, total);
    XStr out;
    // Without a number there is nothing to show, even if a total is present.
    if (number == 0)
        return out;
    // Both parts get at least two digits: "3/9" becomes "03/09" and "3/0" becomes "03".
    if (number < 10)
        out.AppendChar(L'0');
    out.Append(XStr::FromUInt32(number).p);
    if (total != 0) {
        out.AppendChar(L'/');
        if (total <= 9)
            out.AppendChar(L'0');
        out.Append(XStr::FromUInt32(total).p);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Serialised forms

bool NTag::ToRaw(XMem& out) const
{
    // RawRecordSize and this writer form a pair; a change to the string layout has to be made in
    // both, and in ReadRawString.
    return WriteFrame(*this, out, RawRecordSize, [](uint8_t* p, const STInternalTag& e) {
        return PutUnits(PutUnits(p, e.Name), e.Value);
    });
}

bool NTag::ReadRawString(const uint8_t*& p, int64_t& left, XStr& out)
{
    out.Empty();
    // The units up to the terminator, so that the string grows once and is
    // decoded in place (a library's tags are read by the million).
    int64_t units = 0;
    // Stops at the terminator or at the end of the record; which of the two it was is left to
    // DecodeRawUnits.
    while (units < left / 2 && (p[2 * units] | p[2 * units + 1]) != 0)
        ++units;
    if (units == 0) {
        // Nothing to hold: the string stays without a buffer of its own.
        wchar_t none[1];
        // Either a terminator comes first, giving 0, or fewer than two bytes are left, giving -1.
        // Nothing is written to the buffer in either case.
        return DecodeRawUnits(p, left, none) == 0;
    }
    // A surrogate pair shrinks to one character, so the unit count is an upper bound; the extra
    // place is for the terminator.
    out.Grow(int(units) + 1);
    const int64_t n = DecodeRawUnits(p, left, out.p);
    if (n < 0) {
        out.p[0] = 0;
        return false;
    }
    out.p[n] = 0;
    // NumChars includes the terminator, and is set from the decoded count since pairs may have
    // made the text shorter.
    out.NumChars = int32_t(n) + 1;
    return true;
}

bool NTag::FromRaw(const void* data, int64_t size)
{
    return ReadFrame(*this, data, size, ReadRawString);
}

bool DecodeRawTag(const void* data, int64_t size, std::vector<wchar_t>& units, std::vector<RawTagText>& elements)
{
    elements.clear();
    // Every record holds two terminators in at least 8 bytes: no text
    // decodes to more units than its bytes, so the buffer never moves while
    // the views are made.
    const size_t need = size > 0 ? size_t(size) + 2 : 1;
    // The buffer grows but never shrinks, so a caller reading many tags can pass the same one
    // again. The views point into it and hold only until its next use.
    if (units.size() < need)
        units.resize(need);
    wchar_t* out = units.data();
    const bool ok = ForEachRecord(data, size, [&](const uint8_t* p, int64_t left) {
        // One terminated text of the record into the buffer, seen by a view.
        const auto text = [&](const wchar_t*& at, size_t& length) {
            // Reading advances p and left, so calling this for the name and then the value follows
            // the record's order. Data behind the value is not reported.
            const int64_t n = DecodeRawUnits(p, left, out);
            if (n < 0)
                return false;
            at = out;
            length = size_t(n);
            out[n] = 0;
            out += n + 1;
            return true;
        };
        RawTagText e;
        if (!text(e.Name, e.NameLength) || !text(e.Value, e.ValueLength))
            return false;
        elements.push_back(e);
        return true;
    });
    // The views of records before the bad one are withdrawn as well.
    if (!ok)
        elements.clear();
    return ok;
}

bool NTag::ToRawUTF8(XMem& out) const
{
    return WriteFrame(*this, out, Utf8RecordSize, [](uint8_t* p, const STInternalTag& e) {
        for (const XStr* s : {&e.Name, &e.Value}) {
            const char* bytes = s->UTF8();
            // The terminator is copied with the text, as Utf8RecordSize counted it and
            // ReadUtf8String needs it to find the end.
            size_t n = std::strlen(bytes) + 1;
            std::memcpy(p, bytes, n);
            p += n;
        }
        return p;
    });
}

bool NTag::FromRawUTF8(const void* data, int64_t size)
{
    return ReadFrame(*this, data, size, ReadUtf8String);
}
