// The tag container: an ordered list of named elements, each with a text
// value and optional bytes, shared by every tag reader and writer, the
// library database and the tag-write queue. Also the conventions all holders
// share: internal element names, picture names and types, track/disc
// number texts and the two serialised forms.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

// One element. Several values of one field are joined with CR in Value.
struct STInternalTag {
    XStr Name;
    XStr Value;
    XMem Data;   // size 0 for a text element
};

// Names of the internal elements (every name beginning with "_" is internal).
inline constexpr const wchar_t* kTagArtPrefix = L"_albumart_";      // + index + "_" + description
inline constexpr const wchar_t* kTagArtSubDesc = L"<subdesc>";      // sub-description separator
inline constexpr const wchar_t* kTagCDToc = L"_cdtoc";
inline constexpr const wchar_t* kTagRiffPrefix = L"_riff_";
inline constexpr const wchar_t* kTagCRC = L"_crc";
inline constexpr const wchar_t* kTagVersion = L"TagVersion";        // not internal

// Keep bits of NTag::RemoveInternalEntries.
enum : uint32_t {
    kKeepRiff = 2,
    kKeepCDToc = 4,
    kKeepArtwork = 8,
    kKeepCRC = 16,
};

class NTag {
public:
    uint64_t UserData = 0;          // the holder's own value; not serialised
    XObj<STInternalTag> Tags;       // elements in insertion order

    NTag() = default;
    // A copy of the elements; UserData starts at 0.
    NTag(const NTag& other);
    // CopyFrom: UserData of this tag stays as it was.
    NTag& operator=(const NTag& other);
    ~NTag() = default;

    int64_t Count() const { return Tags.Count(); }
    STInternalTag* GetAt(int64_t index) const { return Tags.GetAt(index); }
    void Clear() { Tags.Clear(); }

    // Replaces every element with a copy of other's, in order.
    void CopyFrom(const NTag& other);

    // ---- adding: every one appends, whether the name exists or not ----
    STInternalTag* Add(const wchar_t* name, const wchar_t* value);
    STInternalTag* AddData(const wchar_t* name, const XMem& bytes);
    // Takes the block itself (its first `size` bytes are the element's);
    // bytes is left empty.
    STInternalTag* AddData(const wchar_t* name, XMem&& bytes);
    // A negative size copies no bytes.
    STInternalTag* AddBytes(const wchar_t* name, const void* bytes, int64_t size);
    STInternalTag* Append(const STInternalTag& element);
    STInternalTag* AddElement(const STInternalTag& element) { return Append(element); }

    // ---- finding (whole names, ASCII letters folded) ----
    STInternalTag* Find(const wchar_t* name);
    int64_t IndexOf(const wchar_t* name, int64_t start = 0) const;
    XStr GetValue(const wchar_t* name);
    // The value up to its first CR (the first of several values).
    XStr GetFirstValue(const wchar_t* name);
    // The first picture whose name starts with "_albumart_" + index (a
    // prefix compare: index 1 also matches picture 12 standing first).
    STInternalTag* GetArtwork(int index, XStr& description, XStr& subDescription);
    // One "name: value" line per element, joined by CR LF; data elements show
    // a hex dump of their first 100 bytes instead of the value.
    XStr Dump() const;
    // The value as Dump shows it: the text, or for a data element a hex dump
    // of its first 100 bytes.
    static XStr DisplayValue(const STInternalTag& element);
    // The record length of the element in the 16-bit raw form; 0 out of range.
    uint64_t RawElementSize(int64_t index) const;

    // ---- changing ----
    // The first element of the name takes the value; appended when there is none.
    void Set(const wchar_t* name, const wchar_t* value);
    void RemoveAt(int64_t index);
    bool RemoveAll(const wchar_t* name);
    // The first value of the name, removing every element of the name; for a
    // picture name the first picture of that index goes and the result is empty.
    XStr TakeValue(const wchar_t* name);
    void Merge(const NTag& other, bool overwrite);
    // The same, taking the elements of other (emptied) instead of copying
    // their bytes.
    void Merge(NTag&& other, bool overwrite);
    // The elements of that name are the same here and in other: as many,
    // each with the value and bytes of its fellow, in order.
    bool SameElements(const NTag& other, const wchar_t* name) const;
    // Appends every element of other whose name this tag does not hold
    // before the call: all of them where other holds a name more than once
    // (Merge without overwrite keeps the first), so that fields the tag
    // does not name keep every value.
    void MergeNewNames(const NTag& other);
    // The same, taking the elements of other (emptied).
    void MergeNewNames(NTag&& other);
    void RemoveInternalEntries(uint32_t keepMask);
    void RemoveBinaryEntries();
    // Drops elements whose data size + 2 x (name + value characters) exceeds limit.
    void RemoveLargeEntries(int64_t limit);
    // Removes the picture of that description and sub-description (exact
    // compares); the others are renumbered 1, 2, ... and moved to the end,
    // and internal elements other than "_riff_", "_cdtoc" and "_crc" go.
    bool RemoveArtwork(const XStr& description, const XStr& subDescription);

    // ---- picture names ----
    static XStr MakeArtworkName(int index, const XStr& description, const XStr& subDescription);
    static void ParseArtworkName(const wchar_t* name, XStr& description, XStr& subDescription);

    // Number and total of a track or disc field as "05/09" ("05" without total).
    XStr FormatNumberAndTotal(const wchar_t* name);

    // ---- serialised forms ----
    // u32 count, then per element: u32 record length (counting itself), the
    // name and the value as 16-bit units each ended by a 0 unit, the data.
    // Characters beyond U+FFFF are written as surrogate pairs. False (out
    // emptied) only when a record would not fit its 32-bit length.
    bool ToRaw(XMem& out) const;
    // Reads that form. A form that is cut short or malformed (counts or
    // lengths beyond the buffer, a string without its 0 unit inside its
    // record) is refused: the tag is left empty and the result is false.
    // An empty buffer or a count of 0 gives an empty tag and true.
    bool FromRaw(const void* data, int64_t size);
    // The same frame with UTF-8 strings each ended by one 0 byte.
    bool ToRawUTF8(XMem& out) const;
    bool FromRawUTF8(const void* data, int64_t size);

    // Reads one 0-terminated string of 16-bit units from p, at most *left
    // bytes; *left is reduced by the bytes consumed. False when no 0 unit
    // ends the string inside those bytes.
    static bool ReadRawString(const uint8_t*& p, int64_t& left, XStr& out);

private:
    int64_t PrefixIndex(const wchar_t* prefix) const;
};

// Picture type (1-20, numbered as in the ID3v2 attached-picture frame) to its
// name with a leading "_" ("_Front Album Cover"); empty for other types.
XStr PictureTypeToArtName(int type);
// Name without the "_" to its type; 3 (front cover) for unknown names.
int ArtNameToPictureType(const wchar_t* name);

// "7 / 12": number 7, total 12. No "/" gives total 0.
void ParseNumberAndTotal(const wchar_t* text, uint32_t& number, uint32_t& total);
// "03 / 10": number "03 " (as written), total "10" (trimmed).
void SplitNumberAndTotal(const wchar_t* text, XStr& number, XStr& total);

// "  [label]" followed by " XX" for each byte.
XStr HexDumpBytes(const void* bytes, size_t count, const wchar_t* label);

// True for internal element names (at least one character, starting with "_").
bool IsInternalTagName(const wchar_t* name);
// Case-folded (A-Z only) prefix test.
bool TagNameStartsWith(const wchar_t* name, const wchar_t* prefix);
