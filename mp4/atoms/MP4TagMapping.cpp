// iTunes items <-> NTag elements for the M4A module.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/text/XList.h"
#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/stream/Mp4Text.h"
#include "tags/fields/FieldLists.h"
#include "tags/id3v2/TagID3v2.h"

using lib4pm::load_u16be;
using lib4pm::load_u32be;
using lib4pm::load_u64be;

namespace {

// Text items in the order they are searched.
struct TextItem {
    // Four characters and the terminator, which strcmp needs when the writer looks for "grup".
    char item[5];
    const wchar_t* field;
};

// Used in both directions. The reader looks a row up by item, the writer takes the first row with
// the field, so "Description" goes out as "\xA9des" though "desc" is read into it too. The field
// names are keys: with a spelling changed here, elements under the old name would be written as
// freeform items. The literals are split after \xA9 because a following hex digit, as in "alb",
// would be taken into the escape.
const TextItem kTextItems[] = {
    {"aART", L"Album Artist"},          {"\xA9" "alb", L"Album"},
    {"\xA9" "nam", L"Title"},           {"\xA9" "ART", L"Artist"},
    {"\xA9" "wrt", L"Composer"},        {"\xA9" "con", L"Conductor"},
    {"\xA9" "day", L"Year"},            {"\xA9" "enc", L"Encoded by"},
    {"\xA9" "too", L"Encoding Tool"},   {"\xA9" "cmt", L"Comment"},
    {"\xA9" "gen", L"Genre"},           {"\xA9" "grp", L"Style"},
    {"\xA9" "sol", L"Soloist"},         {"\xA9" "src", L"Creduts"},
    {"\xA9" "thx", L"Thanks"},          {"\xA9" "xpd", L"Exectutive Producer"},
    {"\xA9" "prd", L"Producer"},        {"\xA9" "prf", L"Performer"},
    {"\xA9" "pub", L"Publisher"},       {"\xA9" "ope", L"Original Artist"},
    {"\xA9" "mak", L"Record Company"},  {"\xA9" "sne", L"Sound Engineer"},
    {"\xA9" "des", L"Description"},     {"\xA9" "equ", L"Equalization Preset"},
    {"\xA9" "lnt", L"Liner Notes"},     {"grup", L"Grouping"},
    {"\xA9" "st3", L"Track Sub-Title"}, {"\xA9" "ard", L"Art Director"},
    {"\xA9" "arg", L"Arranger"},        {"\xA9" "lyr", L"Lyrics"},
    {"cprt", L"Copyright"},             {"\xA9" "cak", L"Copyright Acknowledgements"},
    {"catg", L"Category"},              {"keyw", L"Keyword"},
    {"desc", L"Description"},           {"tvnn", L"TV Network Name"},
    {"tvsh", L"TV Show Name"},          {"tven", L"TV Episode Number"},
    {"purd", L"Purchase Date"},         {"soal", L"Album Sort"},
    {"soar", L"Artist Sort"},           {"soaa", L"Album Artist Sort"},
    {"soco", L"ComposerSort"},          {"sonm", L"Title Sort"},
    {"ldes", L"Long Description"},      {"\xA9" "mvn", L"Movement Name"},
    {"\xA9" "wrk", L"Work"},
};

struct Named {
    int number;
    const wchar_t* name;
};

const Named kMediaTypes[] = {{0, L"Movie"},        {1, L"Music"},    {2, L"Audiobook"},  {5, L"Bookmark"},
                             {6, L"Music Video"},  {9, L"Short Film"}, {10, L"TV Show"}, {11, L"Booklet"},
                             {14, L"Ringtone"},    {21, L"Podcast"}};
const Named kRatings[] = {{0, L"None"}, {2, L"Clean"}, {4, L"Explicit"}};

// Null for a number without a name; the reader then stores the number itself as text.
const wchar_t* NameOf(const Named* table, size_t n, int64_t number)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].number == number)
            return table[i].name;
    return nullptr;
}

// The reverse of NameOf. Text that is no listed name is read as a number, so a media type 7, which
// has no name and reads as "7", is written as 7 again.
int64_t NumberOf(const Named* table, size_t n, const XStr& value)
{
    for (size_t i = 0; i < n; i++)
        if (XStrEqualNoCase(table[i].name, value.p))
            return table[i].number;
    return value.ToInt64();
}

// Keeps the bytes in memory order, as the types in MP4AtomRecord do, so the numbers can be
// compared and written back unchanged.
uint32_t Type(const char* four)
{
    uint32_t t;
    memcpy(&t, four, 4);
    return t;
}

bool Is(uint32_t type, const char (&four)[5]) { return type == Type(four); }

// -------------------------------------------------------------- reading

constexpr const char* kReadUdata = "ReadUdata";
constexpr const char* kReadTagItem = "ReadTagItem";

XStr Utf8Text(const uint8_t* p, uint64_t n) { return XStr::FromUTF8Bytes(reinterpret_cast<const char*>(p), size_t(n)); }

// Freeform names are UTF-8 when they are valid UTF-8; older writers used
// Windows-1252.
XStr FreeformName(const uint8_t* p, uint64_t n)
{
    if (lib4pm::is_valid_utf8(p, p + n))
        return Utf8Text(p, n);
    return XStr::FromAnsiBytes(reinterpret_cast<const char*>(p), size_t(n));
}

// The big-endian unsigned number of a payload of up to eight bytes (longer
// ones count from their end); 0 for an empty one.
uint64_t PayloadNumber(const uint8_t* p, uint64_t n)
{
    // The bytes 00 01 02 give 258. With ten bytes the loop starts at index 2, so that the last
    // eight fill the 64 bits.
    uint64_t v = 0;
    for (uint64_t i = n > 8 ? n - 8 : 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// A value of a field whose values are split at CR when written, without
// empty values (a CR at either end or two in a row): those would not come
// back from the file.
XStr WithoutEmptyValues(const wchar_t* field, const XStr& value)
{
    // The values of known text fields are not split when written, so their CRs belong to the text
    // and must stay.
    if (IsKnownTextField(field) || value.FindChar(L'\r') == 0)
        return value;
    XStrList pieces;
    pieces.Split(value.p, L"\r");
    // "A\r\rB" becomes "A\rB". A value of nothing but CRs comes out empty, which the callers take
    // as no value.
    XStr out;
    for (int64_t k = 0; k < pieces.Count(); k++) {
        if (pieces[k].IsEmpty())
            continue;
        if (!out.IsEmpty())
            out.Append(L"\r");
        out.Append(pieces[k].p);
    }
    return out;
}

// The value a text item's payload reads as: in mode 2 split at "/" (but for
// the names with a "/" in them), without empty values.
XStr TextItemValue(const wchar_t* field, XStr value, int mode)
{
    // In mode 2 "Rock/Pop" becomes "Rock\rPop". MapTagsToMP4Atoms calls this same function to
    // foresee how an item will read back, so a change here also changes which values it joins.
    if (mode == kMP4ValuesJoinedBySlash && !IsKnownTextField(field) && value.FindChar(L'/') > 0) {
        // Split at every "/", unless the whole text is one of the names
        // with a "/" in them (those get it back).
        value.Replace(L"/", L"\r");
        SlashArtistNames(value);
    }
    return WithoutEmptyValues(field, value);
}

// The state of one read of an "ilst". Item picks the decoder by item type and data type; what no
// decoder takes goes to Unknown, so that MapTagsToMP4Atoms can write it back.
struct ItemReader {
    NTag& tags;
    const STNStdReport* sink;
    MP4AtomList* unknown;
    int mode;
    int pictures = 0;   // counted through the whole read, over every "covr" item

    // Keeps the payload without its 8-byte header, which the writer builds again from type and
    // payloadSize. Without a list the item is dropped.
    void Unknown(uint32_t type, const uint8_t* item, uint64_t size)
    {
        if (!unknown)
            return;
        MP4AtomRecord* r = unknown->records.New();
        r->type = type;
        if (size > 8)
            r->payload.Set(item + 8, size - 8);
        r->payloadSize = size > 8 ? size - 8 : 0;
        unknown->current = r;
    }

    void Covers(const uint8_t* item, uint64_t size)
    {
        // Each pass takes one "data" atom, and each becomes a picture of its own. Two atoms of 116
        // bytes lie at 8 and 124 and give two pictures of 100 bytes. On a corrupt entry the
        // pictures before it stay in the tags.
        for (uint64_t at = 8; at < size;) {
            uint64_t atom = size - at >= 8 ? load_u32be(item + at) : 0;
            if (size - at < 8 || atom > size - at) {
                LogInformation(L"iTunes Tag is Corrupt, invalid cover entry (1)", sink, kReadTagItem);
                return;
            }
            // Past the 16 header bytes at least five of picture are required; this also makes sure
            // that at moves on.
            if (!Is(Type(reinterpret_cast<const char*>(item + at + 4)), "data") || atom < 21) {
                LogInformation(L"iTunes Tag is Corrupt, invalid cover entry (2)", sink, kReadTagItem);
                return;
            }
            XStr name(kTagArtPrefix);
            // The running number keeps the element names distinct, even across several "covr"
            // items.
            name.Append(XStr(++pictures).p);
            tags.AddBytes(name.p, item + at + 16, int64_t(atom - 16));
            at += atom;
        }
    }

    // Expects the children "mean", "name" and "data" in this order, and at moves over each as it
    // is accepted. On false nothing has been added to the tags, so the caller can keep the whole
    // item as unknown.
    bool Freeform(const uint8_t* item, uint64_t size)
    {
        uint64_t at = 8;
        auto child = [&](const char (&type)[5], uint64_t minimum, uint64_t& n) {
            if (size - at < 8 || !Is(Type(reinterpret_cast<const char*>(item + at + 4)), type))
                return false;
            // A child's size is cut to the rest of the item, and the minimum covers its fixed
            // header bytes. Together they keep name - 12 and data - 16 from wrapping and the reads
            // inside the item.
            n = std::min<uint64_t>(load_u32be(item + at), size - at);
            return n >= minimum;
        };
        uint64_t mean = 0, name = 0, data = 0;
        if (!child("mean", 8, mean))
            return false;
        at += mean;
        if (!child("name", 12, name))
            return false;
        XStr key = FreeformName(item + at + 12, name - 12);
        at += name;
        if (!child("data", 16, data) || load_u32be(item + at + 8) != 1 || key.IsEmpty())
            return false;
        const XStr value = WithoutEmptyValues(key.p, Utf8Text(item + at + 16, data - 16));
        // Bytes that yield no text make the item unknown, so they are not lost. A "data" atom of
        // just 16 bytes is a real empty value and is added as one.
        if (value.IsEmpty() && data > 16)
            return false;
        tags.Add(key.p, value.p);
        return true;
    }

    void Text(const wchar_t* field, XStr value)
    {
        value = TextItemValue(field, value, mode);
        if (value.IsEmpty())
            return;
        // The element is rebuilt with all its values joined by CR, so a field that occurs in
        // several items ends as one element.
        XStr earlier = tags.TakeValue(field);
        XStr joined;
        // In this mode the later item goes in front: items B, A read as "A\rB". MapTagsToMP4Atoms
        // reverses the values before writing, so the order in the tags survives a round trip.
        if (mode == kMP4OneItemPerValueReversed && !earlier.IsEmpty()) {
            joined = value;
            joined.Append(L"\r");
            joined.Append(earlier.p);
        } else {
            joined = earlier;
            if (!earlier.IsEmpty())
                joined.Append(L"\r");
            joined.Append(value.p);
        }
        tags.Add(field, joined.p);
    }

    // Every text "data" atom of the item is one value (other tools store
    // several values of a field in one item); a text that does not decode
    // leaves the whole item as it is.
    void Texts(const wchar_t* field, const uint8_t* item, uint64_t size)
    {
        // Collected first and added after the loop. If a later text does not decode, the tags are
        // still untouched and the item goes to the unknown ones whole; adding at once would leave
        // the field in both places and write it twice.
        std::vector<XStr> values;
        for (uint64_t at = 8; size - at >= 16;) {
            const uint64_t atom = std::min<uint64_t>(load_u32be(item + at), size - at);
            if (atom < 16 || !Is(Type(reinterpret_cast<const char*>(item + at + 4)), "data"))
                break;
            // "data" atoms of another type or without text are stepped over; an item with no text
            // at all becomes unknown below.
            if (load_u32be(item + at + 8) == 1 && atom > 16) {
                XStr text = WithoutEmptyValues(field, Utf8Text(item + at + 16, atom - 16));
                if (text.IsEmpty())
                    return Unknown(Type(reinterpret_cast<const char*>(item + 4)), item, size);
                values.push_back(text);
            }
            at += atom;
        }
        if (values.empty())
            return Unknown(Type(reinterpret_cast<const char*>(item + 4)), item, size);
        for (const XStr& v : values)
            Text(field, v);
    }

    // One item of `size` bytes (header included, at least 20).
    void Item(const uint8_t* item, uint64_t size)
    {
        // Offsets in an ordinary item: size at 0, type at 4, the "data" atom's size at 8, its name
        // at 12, its data type at 16, a further four bytes at 20, and the payload from 24. The 20
        // bytes the caller guarantees reach just past the data type.
        const uint32_t type = Type(reinterpret_cast<const char*>(item + 4));
        uint64_t dataSize = load_u32be(item + 8);
        if (dataSize > size - 8) {
            LogInformation(L"iTunes Tag is Corrupt", sink, kReadTagItem);
            dataSize = size - 8;
        }
        if (dataSize < 12)
            return Unknown(type, item, size);
        const uint32_t dataType = load_u32be(item + 16);
        // In an item of 20 to 23 bytes this points past the end, so n has to be checked before
        // anything is read through p.
        const uint8_t* p = item + 24;
        const uint64_t n = dataSize > 16 ? dataSize - 16 : 0;

        if ((Is(type, "trkn") && n >= 8) || (Is(type, "disk") && n >= 6)) {
            if (dataType == 0) {
                // The payload 00 00 00 03 00 0C reads as number 3 and total 12, "3/12". A total
                // without a number gives "/12", and two zeros give no element.
                unsigned number = load_u16be(p + 2), total = load_u16be(p + 4);
                XStr text = number ? XStr(int(number)) : XStr();
                if (total) {
                    text.Append(L"/");
                    text.Append(XStr(int(total)).p);
                }
                if (!text.IsEmpty())
                    tags.Add(Is(type, "trkn") ? L"Track" : L"Disc", text.p);
                return;
            }
        }
        if (Is(type, "covr"))
            return Covers(item, size);
        // A number outside the table adds nothing here and falls through to Unknown, which keeps
        // the item for writing.
        if (Is(type, "gnre") && dataType == 0 && n >= 2) {
            unsigned g = load_u16be(p);
            if (g >= 1 && g <= kMP4GenreCount) {
                tags.Add(L"Genre", XStr::FromAnsi(MP4GenreName(int(g))).p);
                return;
            }
        }
        // The first child here is "mean", not "data", so dataType, p and n do not describe the
        // value. The item must be handled before the tests on dataType.
        if (Is(type, "----")) {
            if (!Freeform(item, size))
                Unknown(type, item, size);
            return;
        }
        // Data type 21 is a big-endian integer and 1 is UTF-8 text. An integer item that
        // TypeTwentyOne does not know ends in Unknown.
        if (dataType == 21 && TypeTwentyOne(type, p, n))
            return;
        if (dataType == 1 && n >= 1) {
            for (const TextItem& t : kTextItems)
                if (Is(type, t.item))
                    return Texts(t.field, item, size);
        }
        Unknown(type, item, size);
    }

    // True means the item is dealt with, even when nothing was added, as for "shwm" with 0. False
    // leaves the tags unchanged.
    bool TypeTwentyOne(uint32_t type, const uint8_t* p, uint64_t n)
    {
        const uint64_t v = PayloadNumber(p, n);
        const XStr number = XStr::FromUInt64(v);
        if (Is(type, "rtng")) {
            // These names have to agree with kRatings, through which the writer turns them back
            // into numbers.
            const wchar_t* name = v == 0 ? L"None" : v == 2 ? L"Clean" : v == 4 ? L"Explicit" : nullptr;
            tags.Add(L"Content Rating", name ? name : number.p);
        } else if (Is(type, "cpil")) {
            tags.Add(L"Compilation", v ? L"1" : L"0");
        } else if (Is(type, "pgap")) {
            tags.Add(L"Play Gap", v ? L"1" : L"0");
        } else if (Is(type, "shwm")) {
            if (v)
                tags.Add(L"Show Work Movement", L"1");
        } else if (Is(type, "stik")) {
            const wchar_t* name = NameOf(kMediaTypes, std::size(kMediaTypes), int64_t(v));
            tags.Add(L"MediaType", name ? name : number.p);
        } else if (Is(type, "\xA9mvc") || Is(type, "\xA9mvi")) {
            // These fields are taken from the first two bytes, and a shorter payload counts as 0.
            const uint64_t u16 = n >= 2 ? load_u16be(p) : 0;
            tags.Add(Is(type, "\xA9mvc") ? L"Movement Count" : L"Movement Number", XStr::FromUInt64(u16).p);
        } else if (Is(type, "tmpo")) {
            XStr bpm = XStr::FromUInt64(n >= 2 ? load_u16be(p) : 0);
            bpm.Append(L" BPM");
            tags.Add(L"Tempo", bpm.p);
        } else {
            return false;
        }
        return true;
    }
};

// -------------------------------------------------------------- writing

struct ItemWriter {
    XMem& out;
    // Once an allocation fails this stays false and every later Put does nothing, so callers can
    // write a whole structure and check ok once at the end. The output is then incomplete.
    bool ok = true;

    void Put(const void* bytes, uint64_t n)
    {
        if (!ok || !n)
            return;
        // Room is made before out.ptr is used, because growing may move the buffer.
        if (!EnsureBufferRoom(out, n)) {
            ok = false;
            return;
        }
        memcpy(out.ptr + out.dataLength, bytes, n);
        out.dataLength += n;
    }
    void U32(uint64_t v)
    {
        uint8_t b[4];
        lib4pm::store_u32be(b, uint32_t(v));
        Put(b, 4);
    }
    void U16(uint64_t v)
    {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        Put(b, 2);
    }
    void Four(const char* t) { Put(t, 4); }
    // Writes the type's bytes as they lie in memory, the reverse of Type. U32 would turn them
    // round on a little-endian machine, "free" into "eerf".
    void Four(uint32_t t) { Put(&t, 4); }

    // Item header and the header of its one "data" atom.
    void Head(const char* item, uint64_t payload, uint32_t dataType)
    {
        // 24 is the item header of 8 plus the "data" header of 16: a payload of 2 gives the sizes
        // 26 and 18. The caller must put exactly payload bytes next, or the sizes will not match
        // the content.
        U32(payload + 24);
        Four(item);
        U32(payload + 16);
        Four("data");
        U32(dataType);
        U32(0);
    }
    void Text(const char* item, const XStr& text)
    {
        const char* bytes = text.UTF8();
        uint64_t n = strlen(bytes);
        Head(item, n, 1);
        Put(bytes, n);
    }
    void Freeform(const XStr& name, const XStr& text)
    {
        std::string key = name.UTF8();
        std::string value = text.UTF8();
        // 64 is 8 for the item header, 28 for "mean" with its 16 characters, 12 before the name
        // and 16 before the value. A name of 5 bytes with a value of 3 gives 72.
        U32(64 + key.size() + value.size());
        Four("----");
        U32(28);
        Four("mean");
        U32(0);
        Put("com.apple.iTunes", 16);
        U32(12 + key.size());
        Four("name");
        U32(0);
        Put(key.data(), key.size());
        U32(16 + value.size());
        Four("data");
        U32(1);
        U32(0);
        Put(value.data(), value.size());
    }
    void Covers(const NTag& tags)
    {
        // The size stands before the content, so the pictures are summed first: 100 and 200 bytes
        // give 8 + 116 + 216 = 340. Both loops must select the same elements, or the size will be
        // wrong.
        uint64_t total = 8;
        for (int64_t i = 0; i < tags.Count(); i++) {
            const STInternalTag* e = tags.GetAt(i);
            if (e->Data.size && XStrEqual(e->Name.p, kTagArtPrefix, int(wcslen(kTagArtPrefix)), true))
                total += 16 + e->Data.size;
        }
        U32(total);
        Four("covr");
        for (int64_t i = 0; i < tags.Count(); i++) {
            const STInternalTag* e = tags.GetAt(i);
            if (!e->Data.size || !XStrEqual(e->Name.p, kTagArtPrefix, int(wcslen(kTagArtPrefix)), true))
                continue;
            // A PNG file has these letters at bytes 1 to 3. Any other picture is labelled 13, the
            // JPEG type.
            const bool png = e->Data.size >= 4 && memcmp(e->Data.ptr + 1, "PNG", 3) == 0;
            U32(16 + e->Data.size);
            Four("data");
            U32(png ? 14 : 13);
            U32(0);
            Put(e->Data.ptr, e->Data.size);
        }
    }
};

bool Named_(const STInternalTag* e, const wchar_t* name) { return XStrEqualNoCase(e->Name.p, name); }

} // namespace

// ---------------------------------------------------------------- genres

const char* MP4GenreName(int number)
{
    // Genre numbers start at 1 and the table at 0, so number 1 is kBuiltInGenres[0]. Numbers with
    // no name give null.
    if (number >= 1 && number <= kBuiltInGenreCount)
        return kBuiltInGenres[number - 1];
    return number == kMP4GenreCount ? "Undefined" : nullptr;
}

// ---------------------------------------------------------------- reading

void MP4TagReader::Initialize2(const uint8_t* udta, uint64_t size, const STNStdReport* report,
                               MP4AtomList* unknownItems, int mode)
{
    // Emptied even when no "meta" is found, so that items of an earlier read cannot be written
    // into another file.
    if (unknownItems) {
        unknownItems->records.Clear();
        unknownItems->current = nullptr;
    }
    sink = report ? *report : STNStdReport{};
    LogLine(L"->->", &sink, "Initialize2");
    tags.Clear();
    ItemReader reader{tags, &sink, unknownItems, mode};
    LogLine(L"Looking for meta block...", &sink);
    MP4AtomList children;
    children.Initialize(udta, size, &sink);
    MP4AtomRecord* meta = children.Find(MP4Type("meta"));
    if (meta && meta->payloadSize > 4) {
        LogLine(L"Found meta, looking for ilst block...", &sink);
        MP4AtomList metaChildren;
        // The children of "meta" start after four bytes of version and flags. Without the skip
        // their sizes and types would be read from the wrong places.
        metaChildren.Initialize(meta->payload.ptr + 4, meta->payloadSize - 4, &sink);
        if (MP4AtomRecord* ilst = metaChildren.Find(MP4Type("ilst"))) {
            LogLine(L"Found ilst.", &sink);
            const uint8_t* p = ilst->payload.ptr;
            uint64_t left = ilst->payloadSize;
            // 20 bytes is the least that Item needs to reach the data type.
            while (p && left >= 20) {
                uint64_t n = load_u32be(p);
                if (n > left) {
                    LogInformation(L"iTunes Tag is Corrupt", &sink, kReadUdata);
                    n = left;
                }
                if (n < 20) {
                    LogInformation(L"iTunes Tag is Corrupt", &sink, kReadUdata);
                    // A damaged item is stepped over by its stated size, and by 20 bytes when that
                    // is 0, so the loop always ends. The cut to left keeps the subtraction from
                    // wrapping.
                    n = n ? n : 20;
                    n = n < left ? n : left;
                } else {
                    reader.Item(p, n);
                }
                p += n;
                left -= n;
            }
        }
    }
    LogLine(L"<-<-", &sink, kReadUdata);
}

int ReadMP4Tags(MP4TagReader& reader, const uint8_t* udta, uint64_t size, const STNStdReport* report, int mode)
{
    // No list for unknown items is passed, so this way of reading drops them.
    reader.Initialize2(udta, size, report, nullptr, mode);
    return 1;
}

// ---------------------------------------------------------------- writing

bool EnsureBufferRoom(XMem& buffer, uint64_t n)
{
    // An exact fit counts as too small, so after a true result at least one byte beyond the n
    // stays free.
    if (buffer.dataLength + n < buffer.size)
        return true;
    const uint64_t keep = buffer.dataLength;
    // Grows by half the old size and 32768 bytes on top of n, so that many small Puts need few
    // allocations. An empty buffer asked for 4 bytes gets 32772.
    if (!buffer.SetSize(n + buffer.size + buffer.size / 2 + 32768, true))
        return false;
    // Puts the write position back, whatever SetSize made of it.
    buffer.dataLength = keep;
    return true;
}

// Each element goes to the first form that suits it: pictures, genre number, track or disc pair,
// integer item, then text. The unknown items follow last. The buffer is written from its start,
// and any earlier content is overwritten.
bool MapTagsToMP4Atoms(const MP4AtomList* unknownItems, const NTag& tags, XMem& out, int mode)
{
    out.dataLength = 0;
    ItemWriter w{out};
    bool coversDone = false;
    for (int64_t i = 0; i < tags.Count() && w.ok; i++) {
        const STInternalTag* e = tags.GetAt(i);
        if (e->Data.size) {
            if (!coversDone && XStrEqual(e->Name.p, kTagArtPrefix, int(wcslen(kTagArtPrefix)), true)) {
                // The first picture element writes all pictures into one "covr" item, and the
                // later ones are skipped. Binary elements that are no pictures are not written.
                coversDone = true;
                w.Covers(tags);
            }
            continue;
        }
        if (Named_(e, L"Genre")) {
            int g = 0;
            // The whole value must be one listed name. Anything else, several genres joined by CR
            // included, is written as text below.
            for (int n = 1; n <= kMP4GenreCount && !g; n++)
                if (XStrEqualNoCase(XStr::FromAnsi(MP4GenreName(n)).p, e->Value.p))
                    g = n;
            if (g) {
                w.Head("gnre", 2, 0);
                w.U16(uint64_t(g));
                continue;
            }
        }
        if (Named_(e, L"Track") || Named_(e, L"Disc")) {
            uint32_t number = 0, total = 0;
            ParseNumberAndTotal(e->Value.p, number, total);
            if (number || total) {
                const bool track = Named_(e, L"Track");
                // The payload lengths are the least the reader accepts for each type. "3/12" as a
                // track is written as 0, 3, 12, 0 in 16-bit words; a disc has no last word.
                w.Head(track ? "trkn" : "disk", track ? 8 : 6, 0);
                w.U16(0);
                w.U16(number & 0xFFFF);
                w.U16(total & 0xFFFF);
                if (track)
                    w.U16(0);
            }
            continue;
        }
        const char* byteItem = Named_(e, L"Content Rating")       ? "rtng"
                               : Named_(e, L"Show Work Movement") ? "shwm"
                               : Named_(e, L"Compilation")        ? "cpil"
                               : Named_(e, L"Play Gap")           ? "pgap"
                               : Named_(e, L"MediaType")          ? "stik"
                                                                  : nullptr;
        if (byteItem) {
            // Content Rating and MediaType go through their name tables. The other three are
            // flags, where any number but 0 becomes 1.
            const uint64_t v = uint64_t(Named_(e, L"Content Rating") ? NumberOf(kRatings, std::size(kRatings), e->Value)
                                        : Named_(e, L"MediaType")
                                            ? NumberOf(kMediaTypes, std::size(kMediaTypes), e->Value)
                                            : (e->Value.ToInt64() != 0));
            // One byte as iTunes writes them; a number read from a wider
            // item keeps the width it needs.
            const unsigned width = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
            w.Head(byteItem, width, 21);
            uint8_t b[8];
            // Stored as eight big-endian bytes, of which the last width are written: 300 needs
            // two, 01 2C.
            lib4pm::store_u64be(b, v);
            w.Put(b + 8 - width, width);
            continue;
        }
        const char* wordItem = Named_(e, L"Movement Count")    ? "\xA9mvc"
                               : Named_(e, L"Movement Number") ? "\xA9mvi"
                               : Named_(e, L"Tempo")           ? "tmpo"
                                                               : nullptr;
        if (wordItem) {
            w.Head(wordItem, 2, 21);
            w.U16(uint64_t(e->Value.ToInt64()));
            continue;
        }

        // Text: one item per value (or all in one), whole however long.
        XStrList pieces;
        if (IsKnownTextField(e->Name.p))
            pieces.Add(e->Value);
        else
            pieces.Split(e->Value.p, L"\r");
        // An element with an empty value still gets one item.
        if (pieces.Count() == 0)
            pieces.Add(L"");
        const char* item = nullptr;
        for (const TextItem& t : kTextItems) {
            // "grup" is read as Grouping but not chosen for writing, so item stays null and
            // Grouping goes out as a freeform item.
            if (XStrEqualNoCase(t.field, e->Name.p) && strcmp(t.item, "grup") != 0) {
                item = t.item;
                break;
            }
        }
        std::vector<XStr> values;
        for (int64_t k = 0; k < pieces.Count(); k++)
            values.push_back(pieces[k]);
        if (mode == kMP4ValuesJoinedBySlash && item && values.size() > 1) {
            // All values in one item, when that item reads back as they do
            // one item each: never for a value with a "/" of its own, which
            // the reader would split, nor for freeform items, which it does
            // not split at all.
            XStr joined, separate;
            // joined is the text one item would hold; separate is what the values give when read
            // from an item each. "A" and "B" make "A/B", which reads back as "A\rB" like the two
            // items, so one item is enough. If the joined text is a name that SlashArtistNames
            // restores, the readings differ and the values keep their own items.
            for (size_t k = 0; k < values.size(); k++) {
                if (k)
                    joined.Append(L"/");
                joined.Append(values[k].p);
                const XStr read = TextItemValue(e->Name.p, values[k], mode);
                if (!separate.IsEmpty() && !read.IsEmpty())
                    separate.Append(L"\r");
                separate.Append(read.p);
            }
            if (XStrEqualExact(TextItemValue(e->Name.p, joined, mode).p, separate.p))
                values.assign(1, joined);
        }
        // Text items are read back in reverse in that mode, freeform items
        // as they stand.
        if (mode == kMP4OneItemPerValueReversed && item)
            std::reverse(values.begin(), values.end());
        for (const XStr& v : values) {
            if (item)
                w.Text(item, v);
            else
                w.Freeform(e->Name, v);
        }
    }
    if (unknownItems) {
        for (int64_t i = 0; i < unknownItems->Count() && w.ok; i++) {
            const MP4AtomRecord* r = unknownItems->GetAt(i);
            // The size is made again from the payload that was kept, as Unknown stored it without
            // the header.
            w.U32(r->payloadSize + 8);
            w.Four(r->type);
            w.Put(r->payload.ptr, r->payloadSize);
        }
    }
    return w.ok;
}

bool BuildUdtaAtom(const NTag& tags, XMem& out, uint64_t oldUdtaSize, const XMem& keptChildren, uint32_t padding,
                   const MP4AtomList* unknownItems, int mode)
{
    XMem items;
    if (!MapTagsToMP4Atoms(unknownItems, tags, items, mode))
        return false;
    const uint64_t kept = keptChildren.dataLength;
    // 62 is 8 for the "udta" header, 12 for "meta" with its version and flags, 34 for "hdlr" and 8
    // for the "ilst" header. With 100 bytes of items and 20 kept, content is 182; without items
    // just the "udta" header and the kept children count.
    const uint64_t content = (items.dataLength ? items.dataLength + 62 : 8) + kept;
    uint64_t free = 0;
    // With content 182 and an old size of 1000, free takes 818 and the atom keeps its size. A gap
    // under 8 bytes cannot hold a "free" header, so then the padding is used, if any was asked
    // for.
    if (oldUdtaSize >= content && oldUdtaSize - content >= 8)
        free = oldUdtaSize - content;
    else if (padding)
        free = uint64_t(padding) + 8;
    const uint64_t udta = content + free;

    out.dataLength = 0;
    ItemWriter w{out};
    w.U32(udta);
    w.Four("udta");
    if (items.dataLength) {
        // The leading 0x22 is the length of this array, 34, which is also part of the 62 above;
        // the three must change together.
        static const uint8_t kHdlr[34] = {0, 0, 0, 0x22, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'm',
                                          'd', 'i', 'r', 'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4F};
        // "meta" covers everything but the "udta" header and the kept children, so the "free" atom
        // written after "ilst" lies inside it: 1000 - 20 - 8 = 972. Without items the "free" atom
        // is a direct child of "udta".
        w.U32(udta - kept - 8);
        w.Four("meta");
        w.U32(0);
        w.Put(kHdlr, sizeof kHdlr);
        w.U32(items.dataLength + 8);
        w.Four("ilst");
        w.Put(items.ptr, items.dataLength);
    }
    if (free) {
        w.U32(free);
        w.Four("free");
        std::vector<uint8_t> zeros(free - 8);
        // free is at least 8 whenever it is not 0, so the length of the zeros cannot wrap.
        w.Put(zeros.data(), zeros.size());
    }
    w.Put(keptChildren.ptr, kept);
    return w.ok;
}

// Gives BuildUdtaAtom its keptChildren. The children keep their order and get new headers, with
// the size that was really there when the last one claimed more. Fewer than 8 bytes at the end,
// such as a closing zero word, are not copied.
void CopyUdtaChildrenExceptMeta(const uint8_t* udta, uint64_t size, XMem& out, bool keepFree)
{
    out.dataLength = 0;
    MP4AtomList list;
    list.Initialize(udta, size, nullptr);
    ItemWriter w{out};
    for (int64_t i = 0; i < list.Count(); i++) {
        const MP4AtomRecord* r = list.GetAt(i);
        if (r->type == MP4Type("meta") || (r->type == MP4Type("free") && !keepFree))
            continue;
        w.U32(r->payloadSize + 8);
        w.Four(r->type);
        w.Put(r->payload.ptr, r->payloadSize);
    }
}
