/*
 * Implements growable lists of 64-bit items and the string lists built on them. XList stores plain
 * values; XStrList stores pointers to heap XStr objects in those values and owns them, so it frees
 * an item before its slot is dropped. XStrListHashed keeps a second list of hashes in step with
 * the texts to speed up its searches, and XListElementValue pairs two string lists by index for
 * names and values. Text enters through the splitting and parsing methods and leaves through Join,
 * ToMultiString, ToCommandLine and ToString.
 */
#include "base/text/XList.h"

#include "base/text/Crc32.h"

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <utility>

namespace {

constexpr int64_t kInitialStep = 32;
constexpr int64_t kStepCap = 500000;
constexpr int64_t kStepCapAbove = 250000;
constexpr int64_t kInline = 16;

const wchar_t kEmptyMarker[] = L"[Empty]";

inline XStr* AsStr(uint64_t item) { return reinterpret_cast<XStr*>(item); }
inline uint64_t AsItem(const XStr* s) { return reinterpret_cast<uint64_t>(s); }

inline const wchar_t* TextOf(const XStr* s) { return s ? s->p : L""; }

} // namespace

// ---------------------------------------------------------------------------
// XList

XList::XList()
    : Items(FirstArray), _Count(0), NumAlloced(kInline), XListAllocAmount(kInitialStep), FirstArray()
{
}

// Copies the values only. With pointers as items both lists would refer to the same objects, which
// is why XStrList copies through AddList instead.
XList::XList(const XList& other)
    : Items(FirstArray), _Count(0), NumAlloced(kInline), XListAllocAmount(kInitialStep), FirstArray()
{
    if (other._Count > kInline) {
        int64_t cap = other._Count + kInitialStep;
        auto* block = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(cap) * sizeof(uint64_t)));
        if (!block)
            throw std::bad_alloc();
        Items = block;
        NumAlloced = cap;
    }
    if (other._Count > 0)
        std::memcpy(Items, other.Items, static_cast<size_t>(other._Count) * sizeof(uint64_t));
    _Count = other._Count;
}

XList& XList::operator=(const XList& other)
{
    if (this == &other)
        return *this;
    if (other._Count == 0) {
        Reset();
        return *this;
    }
    // The new block is filled before the old one is released, so a failed allocation leaves this
    // list unchanged.
    int64_t cap = other._Count + kInitialStep;
    auto* block = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(cap) * sizeof(uint64_t)));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, other.Items, static_cast<size_t>(other._Count) * sizeof(uint64_t));
    Reset();
    Items = block;
    NumAlloced = cap;
    _Count = other._Count;
    return *this;
}

XList::~XList() { Reset(); }

// Leaves Items null with no capacity; FirstArray is not used again, and the next insertion
// allocates through Grow.
void XList::Reset()
{
    if (Items && Items != FirstArray)
        std::free(Items);
    Items = nullptr;
    _Count = 0;
    NumAlloced = 0;
    XListAllocAmount = kInitialStep;
}

void XList::Clear() { Reset(); }

// Adds one step of capacity and then enlarges the step, so a new list grows from 16 to 48, 112 and
// 240 slots. The old array is released only after the copy, and a throw leaves the list as it was.
void XList::Grow()
{
    int64_t step = XListAllocAmount > 0 ? XListAllocAmount : kInitialStep;
    if (NumAlloced > INT64_MAX / 2 - step)
        throw std::bad_alloc();
    int64_t cap = NumAlloced + step;
    if (static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(uint64_t))
        throw std::bad_alloc();
    auto* block = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(cap) * sizeof(uint64_t)));
    if (!block)
        throw std::bad_alloc();
    if (_Count > 0)
        std::memcpy(block, Items, static_cast<size_t>(_Count) * sizeof(uint64_t));
    if (Items && Items != FirstArray)
        std::free(Items);
    Items = block;
    NumAlloced = cap;
    // Doubling stops once the step passes 250000; from then on it stays at 500000.
    XListAllocAmount = (step > kStepCapAbove) ? kStepCap : step * 2;
}

// An index outside 0 to _Count, such as -1, appends.
void XList::Insert(int64_t index, uint64_t item)
{
    if (index < 0 || index > _Count)
        index = _Count;
    if (_Count >= NumAlloced)
        Grow();
    if (index < _Count)
        std::memmove(Items + index + 1, Items + index, static_cast<size_t>(_Count - index) * sizeof(uint64_t));
    Items[index] = item;
    ++_Count;
}

void XList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= _Count)
        return;
    std::memmove(Items + index, Items + index + 1, static_cast<size_t>(_Count - index - 1) * sizeof(uint64_t));
    --_Count;
}

// Compacts in one pass: kept items move down to out, which never passes i, so their order is
// preserved. For 5, 0, 7, 0 and value 0 the list becomes 5, 7 and 2 is returned.
int64_t XList::RemoveAll(uint64_t value)
{
    int64_t out = 0;
    for (int64_t i = 0; i < _Count; ++i) {
        if (Items[i] != value)
            Items[out++] = Items[i];
    }
    int64_t removed = _Count - out;
    _Count = out;
    return removed;
}

bool XList::Find(uint64_t value, int64_t* index) const
{
    for (int64_t i = 0; i < _Count; ++i) {
        if (Items[i] == value) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

// Sorts the inclusive range lo to hi, where -1 stands for the first or the last item. An invalid
// range is ignored. Equal items may change their order.
void XList::Sort(LessFn less, void* user, int64_t lo, int64_t hi)
{
    if (!less)
        return;
    if (lo == -1)
        lo = 0;
    if (hi == -1)
        hi = _Count - 1;
    if (hi <= lo || lo < 0 || hi >= _Count)
        return;
    SortRange(less, user, lo, hi);
}

void XList::SortRange(LessFn less, void* user, int64_t lo, int64_t hi)
{
    // Each partition step is the same whichever side is handled first, so
    // recursing into the smaller side only keeps the stack shallow without
    // changing the result.
    while (lo < hi) {
        // Kept as a value, since the swaps may move the pivot's slot. With 3, 1, 2 the pivot is 1;
        // the first pass swaps 3 and 1 and ends with i = 1 and j = 0, leaving 3, 2 to sort.
        uint64_t pivot = Items[(lo + hi) / 2];
        int64_t i = lo, j = hi;
        do {
            // The bounds on i and j stop the scans even when less gives inconsistent answers.
            while (less(Items[i], pivot, user) && i < hi)
                ++i;
            while (less(pivot, Items[j], user) && j > lo)
                --j;
            if (i <= j) {
                std::swap(Items[i], Items[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - lo < hi - i) {
            if (lo < j)
                SortRange(less, user, lo, j);
            lo = i;
        } else {
            if (i < hi)
                SortRange(less, user, i, hi);
            hi = j;
        }
    }
}

// Above the current capacity this makes room for exactly n items; otherwise it only sets the next
// growth step to n. With 16 slots, Reserve(100) sets the step to 84, and Grow reaches 100.
void XList::Reserve(int64_t n)
{
    // A step of 0 or less would let the next insertion write past the array.
    if (n < 1)
        return;
    if (n > NumAlloced) {
        const int64_t step = XListAllocAmount;
        XListAllocAmount = n - NumAlloced;
        try {
            Grow();
        } catch (...) {
            XListAllocAmount = step;
            throw;
        }
    } else {
        XListAllocAmount = n;
    }
}

// ---------------------------------------------------------------------------
// XStrFindChar

const wchar_t* XStrFindChar(const wchar_t* text, wchar_t c)
{
    if (!text || c == 0)
        return nullptr;
    for (; *text; ++text) {
        if (*text == c)
            return text;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// XStrList

// A constructor that throws does not run ~XStrList, so the items added so
// far are freed here.
XStrList::XStrList(std::initializer_list<const wchar_t*> texts)
{
    try {
        Add(texts);
    } catch (...) {
        DeleteItems();
        throw;
    }
}

// The base must start empty: copying its values would make both lists own the same XStr objects.
XStrList::XStrList(const XStrList& other) : XList()
{
    try {
        AddList(other, true, false);
    } catch (...) {
        DeleteItems();
        throw;
    }
}

XStrList& XStrList::operator=(const XStrList& other)
{
    if (this == &other)
        return *this;
    Clear();
    AddList(other, true, false);
    return *this;
}

XStrList::XStrList(const std::vector<std::string>& utf8Texts)
{
    try {
        AddNSArray(utf8Texts, 0);
    } catch (...) {
        DeleteItems();
        throw;
    }
}

XStrList::~XStrList() { DeleteItems(); }

// Frees the objects but keeps the slot array. Null slots are fine, as deleting null does nothing.
void XStrList::DeleteItems()
{
    for (int64_t i = 0; i < _Count; ++i)
        delete AsStr(Items[i]);
    _Count = 0;
}

void XStrList::Clear()
{
    DeleteItems();
    XList::Clear();
}

void XStrList::Add(const wchar_t* text, uint64_t userValue)
{
    Insert(-1, text);
    GetAt(_Count - 1)->UserData = userValue;
}

void XStrList::Add(std::initializer_list<const wchar_t*> texts)
{
    for (const wchar_t* t : texts)
        Add(t, 0);
}

// Takes at most n characters, stopping earlier at a NUL. Null text or n below 1 adds an item
// without text.
void XStrList::AddN(const wchar_t* text, int n, uint64_t userValue)
{
    XStr* s = new XStr();
    try {
        if (text && n > 0) {
            size_t len = 0;
            while (len < static_cast<size_t>(n) && text[len])
                ++len;
            s->Assign(text, static_cast<int>(len) + 1);
        }
        s->UserData = userValue;
        XList::Insert(-1, AsItem(s));
    } catch (...) {
        delete s;
        throw;
    }
}

void XStrList::Insert(int64_t index, const wchar_t* text)
{
    XStr* s = new XStr(text);
    // The list owns s only once it is inserted, so a failure has to free it here.
    try {
        XList::Insert(index, AsItem(s));
    } catch (...) {
        delete s;
        throw;
    }
}

void XStrList::AddList(const XStrList& src, bool allowDuplicates, bool noCase)
{
    // Without this fixed count a list added to itself would never reach its end.
    const int64_t n = src._Count; // src may be this list
    for (int64_t i = 0; i < n; ++i) {
        const XStr* item = src.GetAt(i);
        const wchar_t* text = TextOf(item);
        // Earlier additions are searched too, so repeats within src are dropped as well.
        if (!allowDuplicates && Find(text, noCase))
            continue;
        Add(text, item ? item->UserData : 0);
    }
}

void XStrList::AddNSArray(const std::vector<std::string>& utf8Texts, uint64_t userValue)
{
    for (const std::string& t : utf8Texts) {
        XStr s(t);
        Add(s.p, userValue);
    }
}

bool XStrList::Find(const wchar_t* text, bool noCase, int64_t* index) const
{
    if (!text)
        return false;
    for (int64_t i = 0; i < _Count; ++i) {
        const XStr* item = GetAt(i);
        if (item && XStrCompare(item->p, text, 0, noCase) == 0) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

void XStrList::Remove(const wchar_t* text, bool noCase)
{
    if (!text)
        return;
    bool any = false;
    for (int64_t i = 0; i < _Count; ++i) {
        XStr* item = GetAt(i);
        if (item && XStrCompare(item->p, text, 0, noCase) == 0) {
            FreeAt(i);
            any = true;
        }
    }
    if (any)
        RemoveNullSlots();
}

void XStrList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= _Count)
        return;
    delete GetAt(index);
    XList::RemoveAt(index);
}

// Frees the item but keeps its slot as null, so later indexes do not shift while a caller loops;
// RemoveNullSlots closes the gaps in one pass.
void XStrList::FreeAt(int64_t index)
{
    if (index < 0 || index >= _Count)
        return;
    delete GetAt(index);
    Items[index] = 0;
}

void XStrList::RemoveNullSlots() { XList::RemoveAll(0); }

// Relies on XStrCompare returning exactly -1 for less. The user pointer is just a flag: non-null
// ignores case.
int XStrList::IsLess(uint64_t a, uint64_t b, void* noCase)
{
    return XStrCompare(TextOf(AsStr(a)), TextOf(AsStr(b)), 0, noCase != nullptr) == -1;
}

void XStrList::Sort(bool noCase)
{
    XList::Sort(&XStrList::IsLess, noCase ? reinterpret_cast<void*>(1) : nullptr, -1, -1);
}

void XStrList::SortNatural()
{
    XList::Sort(
        [](uint64_t a, uint64_t b, void*) -> int {
            return XStrNaturalCompare(TextOf(AsStr(a)), TextOf(AsStr(b))) < 0;
        },
        nullptr, -1, -1);
}

XStr XStrList::Join(const wchar_t* separator) const
{
    XStr out;
    if (!separator || _Count == 0)
        return out;
    size_t sepLen = std::wcslen(separator);
    // Starts at 1 for the terminator: "a" and "bc" joined by ", " need 1 + 1 + 2 + 2 = 6.
    size_t total = 1;
    for (int64_t i = 0; i < _Count; ++i)
        total += std::wcslen(TextOf(GetAt(i))) + (i ? sepLen : 0);
    // Grow takes an int, so a larger total would not survive the cast.
    if (total > static_cast<size_t>(INT_MAX))
        throw std::bad_alloc();
    out.Grow(static_cast<int>(total));
    for (int64_t i = 0; i < _Count; ++i) {
        if (i && sepLen)
            out.Append(separator);
        out.Append(TextOf(GetAt(i)));
    }
    return out;
}

// Every separator ends an item, so "a,,b," gives "a", "", "b" and "", while empty text gives no
// items. text must not point into this list, because Clear frees the items first.
void XStrList::Split(const wchar_t* text, const wchar_t* separator)
{
    Clear();
    if (!text || !separator || !*separator || !*text)
        return;
    size_t sepLen = std::wcslen(separator);
    const wchar_t* start = text;
    for (;;) {
        const wchar_t* hit = std::wcsstr(start, separator);
        if (!hit) {
            Add(start, 0); // the rest, empty when the text ended with a separator
            return;
        }
        AddN(start, static_cast<int>(hit - start), 0);
        start = hit + sepLen;
    }
}

// Accepts LF and CRLF endings, even mixed: "a\r\nb\n" gives "a", "b" and "". Unlike Split, empty
// text gives one empty item.
void XStrList::FromLines(const wchar_t* text)
{
    Clear();
    if (!text)
        return;
    const wchar_t* start = text;
    for (;;) {
        const wchar_t* lf = XStrFindChar(start, L'\n');
        if (!lf) {
            Add(start, 0);
            return;
        }
        const wchar_t* end = lf;
        if (end > start && end[-1] == L'\r')
            --end;
        AddN(start, static_cast<int>(end - start), 0);
        start = lf + 1;
    }
}

// Writes the items one after another, each ended by NUL, with one more NUL at the end. Modes from
// 2 up use single bytes, lower ones wchar_t. Empty and null items are written as "[Empty]", since
// an empty item would read as the end of the list.
bool XStrList::ToMultiString(XMem& out, int mode) const
{
    const bool bytes = mode >= 2;
    const size_t unit = bytes ? 1 : sizeof(wchar_t);
    const size_t emptyUnits = sizeof(kEmptyMarker) / sizeof(wchar_t); // with its NUL

    // Starts at 1 for the closing NUL: "ab" and an empty item need 1 + 3 + 8 = 12 units.
    size_t units = 1;
    for (int64_t i = 0; i < _Count; ++i) {
        const XStr* item = GetAt(i);
        units += (item && item->NumChars > 1) ? static_cast<size_t>(item->NumChars) : emptyUnits;
    }
    if (units < 2)
        units = 2;

    // The loop below writes no terminators, so it depends on the buffer arriving zeroed.
    if (!out.SetSize(units * unit, false, true))
        return false;
    out.dataLength = out.size;

    uint8_t* o = out.ptr;
    for (int64_t i = 0; i < _Count; ++i) {
        const XStr* item = GetAt(i);
        const bool empty = !(item && item->NumChars > 1);
        const wchar_t* text = empty ? kEmptyMarker : item->p;
        size_t len = empty ? emptyUnits - 1 : static_cast<size_t>(item->NumChars - 1);
        if (bytes) {
            // One Windows-1252 byte per unit ('_' where there is none).
            const char* ansi = empty ? "[Empty]" : item->Ansi();
            // len is the space reserved for this item, so a longer byte text cannot run into the
            // next one.
            std::memcpy(o, ansi, strnlen(ansi, len));
        } else {
            std::memcpy(o, text, len * sizeof(wchar_t));
        }
        o += (len + 1) * unit;
    }
    return true;
}

// Reads back the layout of ToMultiString, or a list with its own separator. Without skipEmpty an
// empty item ends the list; with it, empty items are passed over and reading goes on to the end of
// the buffer.
void XStrList::FromMultiString(const void* buffer, size_t size, int mode, wchar_t separator,
                               bool skipEmpty)
{
    Clear();
    if (!buffer)
        return;
    const bool bytes = mode >= 2;
    const size_t unit = bytes ? 1 : sizeof(wchar_t);
    const size_t total = size / unit; // units available
    const uint8_t* base = static_cast<const uint8_t*>(buffer);

    auto unitAt = [&](size_t i) -> uint32_t {
        if (bytes)
            return base[i];
        // memcpy allows an unaligned buffer. It reads 4 bytes per unit, which relies on a 4-byte
        // wchar_t.
        uint32_t u;
        std::memcpy(&u, base + i * unit, sizeof u);
        return u;
    };
    const uint32_t sep = bytes ? (static_cast<uint32_t>(separator) & 0xFF) : static_cast<uint32_t>(separator);
    // The separator only counts before the first NUL of the buffer.
    bool seenNul = false;
    // With ';' as separator, the units a;b NUL c;d give "a", "b" and "c;d". A separator of 0
    // leaves NUL as the only end.
    auto endsItem = [&](uint32_t u) {
        if (u == 0) {
            seenNul = true;
            return true;
        }
        return sep != 0 && !seenNul && u == sep;
    };

    std::vector<wchar_t> wide;
    std::string narrow;
    size_t pos = 0;
    while (pos < total) {
        size_t end = pos;
        while (end < total && !endsItem(unitAt(end)))
            ++end;
        size_t len = end - pos;
        if (len == 0) {
            if (!skipEmpty)
                break;
            pos = end + 1;
            continue;
        }
        XStr item;
        if (bytes) {
            item = XStr::FromAnsiBytes(reinterpret_cast<const char*>(base + pos), len);
        } else {
            // One extra zero unit terminates the copy, as the buffer itself may end without a NUL.
            wide.assign(len + 1, 0);
            std::memcpy(wide.data(), base + pos * unit, len * unit);
            item.Assign(wide.data(), static_cast<int>(len) + 1);
        }
        // Undoes the marker, so a text that is literally "[Empty]" also comes back empty.
        if (XStrEqualExact(item.p, kEmptyMarker))
            Add(L"", 0);
        else
            Add(item.p, 0);
        pos = end + 1;
    }
}

// Appends the arguments of one command line. Only spaces outside quotes separate; quotes are
// dropped, and a backslash makes the next character literal, inside quotes as well. The line -a "b
// c" "" gives -a, b c and an empty argument.
void XStrList::AddCommandLine(const wchar_t* text)
{
    if (!text)
        return;
    XStr current;
    bool inQuotes = false;
    // Set once an argument has started, even if it has no characters yet; this is what lets ""
    // count as an empty argument.
    bool have = false;
    for (const wchar_t* c = text;; ++c) {
        if (*c == 0) {
            if (have)
                Add(current.p, 0);
            return;
        }
        if (*c == L'"') {
            inQuotes = !inQuotes;
            have = true;
        } else if (*c == L'\\') {
            if (c[1] == 0) {
                if (have)
                    Add(current.p, 0);
                return;
            }
            ++c;
            current.AppendChar(*c);
            have = true;
        } else if (*c == L' ' && !inQuotes) {
            if (have) {
                Add(current.p, 0);
                current.Empty();
                have = false;
            }
        } else {
            current.AppendChar(*c);
            have = true;
        }
    }
}

void XStrList::FromCommandLine(const wchar_t* text)
{
    Clear();
    AddCommandLine(text);
}

// program becomes the first item unparsed, so spaces and quotes in it need no escaping.
void XStrList::FromProgramAndCommandLine(const wchar_t* program, const wchar_t* text)
{
    Clear();
    Add(program, 0);
    AddCommandLine(text);
}

XStr XStrList::ToCommandLine() const
{
    XStr out;
    for (int64_t i = 0; i < _Count; ++i) {
        const XStr* item = GetAt(i);
        XStr arg = item ? item->ToCommandLineArg() : XStr(L"").ToCommandLineArg();
        if (i)
            out.AppendChar(L' ');
        out.Append(arg.p);
    }
    return out;
}

// ---------------------------------------------------------------------------
// XStrListHashed

uint32_t XStrListHashed::Hash(const wchar_t* text)
{
    if (!text || !*text)
        return 0;
    // CRC-32 over the text with a to z raised to upper case, so texts that differ only in ASCII
    // case share a hash and one hash list serves both kinds of search.
    uint32_t crc = 0;
    for (const wchar_t* c = text; *c; ++c) {
        uint32_t u = static_cast<uint32_t>(*c);
        if (u >= 'a' && u <= 'z')
            u -= 'a' - 'A';
        const uint8_t bytes[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        crc = Crc32(bytes, sizeof bytes, crc);
    }
    return crc;
}

XStrListHashed::XStrListHashed(const XStrList& src) : XStrList(src) { Rehash(); }

XStrListHashed::XStrListHashed(const XStrListHashed& src) : XStrList(src) { Rehash(); }

XStrListHashed& XStrListHashed::operator=(const XStrList& src)
{
    if (this == &src)
        return *this;
    // Rehash only lengthens the hash list, so old hashes are dropped first; a surplus would make
    // Find reject the list.
    lstHashes.Clear();
    XStrList::operator=(src);
    Rehash();
    return *this;
}

XStrListHashed& XStrListHashed::operator=(const XStrListHashed& src)
{
    return operator=(static_cast<const XStrList&>(src));
}

void XStrListHashed::Add(const wchar_t* text, uint64_t userValue)
{
    XStrList::Add(text, userValue);
    // Both lists must keep the same length, so the text is taken out again when its hash cannot be
    // stored.
    try {
        lstHashes.Add(Hash(text));
    } catch (...) {
        XStrList::RemoveAt(_Count - 1);
        throw;
    }
}

void XStrListHashed::Insert(int64_t index, const wchar_t* text)
{
    // Resolved here, because both lists and the rollback need the real position; RemoveAt ignores
    // -1.
    if (index < 0 || index > _Count)
        index = _Count;
    XStrList::Insert(index, text);
    try {
        lstHashes.Insert(index, Hash(text));
    } catch (...) {
        XStrList::RemoveAt(index);
        throw;
    }
}

void XStrListHashed::AddList(const XStrList& src, bool allowDuplicates, bool noCase)
{
    XStrList::AddList(src, allowDuplicates, noCase);
    Rehash();
}

void XStrListHashed::Sort(bool noCase)
{
    XStrList::Sort(noCase);
    Rehash();
}

void XStrListHashed::Split(const wchar_t* text, const wchar_t* separator)
{
    lstHashes.Clear();
    XStrList::Split(text, separator);
    Rehash();
}

void XStrListHashed::FromMultiString(const void* buffer, size_t size, int mode, wchar_t separator)
{
    lstHashes.Clear();
    XStrList::FromMultiString(buffer, size, mode, separator, false);
    Rehash();
}

// Adds placeholders until the hash list is long enough, then overwrites every hash from its text.
// Null slots hash like empty text.
void XStrListHashed::Rehash()
{
    while (lstHashes._Count < _Count)
        lstHashes.Add(0);
    for (int64_t i = 0; i < _Count; ++i)
        lstHashes.Items[i] = Hash(TextOf(GetAt(i)));
}

void XStrListHashed::RemoveAt(int64_t index)
{
    XStrList::RemoveAt(index);
    lstHashes.RemoveAt(index);
}

// The hash stays in place, so both lists keep the same length until RemoveNullSlots runs.
void XStrListHashed::FreeAt(int64_t index) { XStrList::FreeAt(index); }

void XStrListHashed::RemoveNullSlots()
{
    // Mark the hashes of the null slots with a value no live hash has, then
    // drop both in one pass each, so the lists stay aligned.
    uint64_t marker = 0;
    // Takes the smallest value not in use: hashes 0, 1, 5 give 2. A finite list cannot hold every
    // value, so the search ends.
    for (;;) {
        if (!lstHashes.Find(marker))
            break;
        ++marker;
    }
    for (int64_t i = 0; i < _Count && i < lstHashes._Count; ++i) {
        if (Items[i] == 0)
            lstHashes.Items[i] = marker;
    }
    XStrList::RemoveNullSlots();
    lstHashes.RemoveAll(marker);
}

void XStrListHashed::Remove(const wchar_t* text, bool noCase)
{
    if (!text)
        return;
    for (int64_t i = 0; i < _Count; ++i) {
        XStr* item = GetAt(i);
        if (item && XStrCompare(item->p, text, 0, noCase) == 0)
            XStrList::FreeAt(i);
    }
    RemoveNullSlots();
}

void XStrListHashed::Clear()
{
    XStrList::Clear();
    lstHashes.Clear();
}

bool XStrListHashed::Find(const wchar_t* text, bool noCase, int64_t* index) const
{
    // Lists of different length no longer match by index, so nothing is found.
    if (!text || lstHashes._Count != _Count)
        return false;
    const uint64_t h = Hash(text);
    for (int64_t i = 0; i < _Count; ++i) {
        // Different hashes rule a text out cheaply; equal ones still need the comparison, since
        // different texts can share a hash.
        if (lstHashes.Items[i] != h)
            continue;
        const XStr* item = GetAt(i);
        if (item && XStrCompare(item->p, text, 0, noCase) == 0) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// XListElementValue

XListElementValue::XListElementValue(const wchar_t* text, int start) { ParseCommandLine(text, start); }

XListElementValue::XListElementValue(const XListElementValue& other)
    : Element(other.Element), Value(other.Value)
{
}

XListElementValue& XListElementValue::operator=(const XListElementValue& other)
{
    if (this == &other)
        return *this;
    Clear();
    Element.AddList(other.Element, true, false);
    Value.AddList(other.Value, true, false);
    return *this;
}

void XListElementValue::Clear()
{
    Element.Clear();
    Value.Clear();
}

// A name without its value would shift later pairs, so it is removed when adding the value fails.
void XListElementValue::Add(const wchar_t* name, const wchar_t* value, uint64_t userValue)
{
    Element.Add(name, userValue);
    try {
        Value.Add(value, userValue);
    } catch (...) {
        Element.RemoveAt(Element._Count - 1);
        throw;
    }
}

bool XListElementValue::GetAt(int64_t index, XStr& name, XStr& value) const
{
    // The index must exist in both lists; otherwise both outputs are emptied.
    if (index < 0 || index >= Element._Count || index >= Value._Count) {
        name.Empty();
        value.Empty();
        return false;
    }
    name = TextOf(Element.GetAt(index));
    value = TextOf(Value.GetAt(index));
    return true;
}

int64_t XListElementValue::IndexOf(const wchar_t* name, bool noCase) const
{
    int64_t index = -1;
    if (!Element.Find(name, noCase, &index))
        return -1;
    return index;
}

bool XListElementValue::Contains(const wchar_t* name, bool noCase) const { return IndexOf(name, noCase) != -1; }

bool XListElementValue::GetValue(const wchar_t* name, XStr& value, bool noCase) const
{
    int64_t index = IndexOf(name, noCase);
    if (index < 0 || index >= Value._Count) {
        value.Empty();
        return false;
    }
    value = TextOf(Value.GetAt(index));
    return true;
}

void XListElementValue::RemoveAt(int64_t index)
{
    Element.RemoveAt(index);
    Value.RemoveAt(index);
}

// start is a 1-based position: for "app -x", 5 parses "-x". A start past the end leaves the object
// empty.
void XListElementValue::ParseCommandLine(const wchar_t* text, int start)
{
    Clear();
    if (!text)
        return;
    if (start < 1)
        start = 1;
    size_t len = std::wcslen(text);
    if (static_cast<size_t>(start) > len)
        return;
    XStrList args;
    args.AddCommandLine(text + (start - 1));
    ParseArgs(args);
}

void XListElementValue::ParseArgv(int argc, const char* const* argv, int first)
{
    XStrList args;
    if (argv) {
        for (int i = first < 0 ? 0 : first; i < argc; ++i) {
            XStr arg(argv[i] ? argv[i] : "", true);
            args.Add(arg.p, 0);
        }
    }
    ParseArgs(args);
}

// One or two dashes introduce a name; its value follows '=' or is the next argument, unless that
// one starts with '-'. The arguments --rate=5 -v out -q give rate = 5, v = out and q with an empty
// value.
void XListElementValue::ParseArgs(const XStrList& args)
{
    Clear();
    for (int64_t i = 0; i < args._Count; ++i) {
        const wchar_t* arg = TextOf(args.GetAt(i));
        // An argument without a dash ends the parsing; pairs found so far stay.
        const wchar_t* dash = XStrFindChar(arg, L'-');
        if (!dash)
            return;
        const wchar_t* name = dash + 1;
        if (*name == L'-')
            ++name;
        const wchar_t* eq = XStrFindChar(name, L'=');
        if (eq) {
            XStr n;
            n.Assign(name, static_cast<int>(eq - name) + 1);
            Add(n.p, eq + 1, 0);
            continue;
        }
        const wchar_t* value = L"";
        if (i + 1 < args._Count) {
            const wchar_t* next = TextOf(args.GetAt(i + 1));
            if (next[0] == 0 || next[0] != L'-') {
                value = next;
                ++i;
            }
        }
        Add(name, value, 0);
    }
}

// Writes -name="value" pairs separated by spaces; an empty value gives just -name.
XStr XListElementValue::ToString() const
{
    XStr out;
    for (int64_t i = 0; i < Element._Count; ++i) {
        if (i)
            out.AppendChar(L' ');
        out.AppendChar(L'-');
        out.Append(TextOf(Element.GetAt(i)));
        const wchar_t* value = i < Value._Count ? TextOf(Value.GetAt(i)) : L"";
        if (*value) {
            out.Append(L"=\"");
            out.Append(value);
            out.AppendChar(L'"');
        }
    }
    return out;
}

