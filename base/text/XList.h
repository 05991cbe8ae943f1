#pragma once
// Lists of the core: a growable array of 64-bit items (XList), owning lists
// of strings (XStrList, XStrListHashed), name/value pairs parsed from command
// lines (XListElementValue), owning object lists (XObj, XObjNoName) and an
// object list searchable in a caller-defined order (XBinarySortList).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "base/system/XBigBlock.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

// Growable array of 64-bit items (pointers or plain numbers). The first 16
// items live inline; the list never looks inside its items.
class XList
{
public:
    uint64_t* Items;            // FirstArray until the first growth; null after a reset
    int64_t _Count;             // number of items
    int64_t NumAlloced;         // capacity of Items
    int64_t XListAllocAmount;   // growth step of the next growth
    uint64_t FirstArray[16];    // inline storage before the first growth

    // Predicate of Sort: non-zero when a sorts before b.
    using LessFn = int (*)(uint64_t a, uint64_t b, void* user);

    XList();
    XList(const XList& other);
    XList& operator=(const XList& other);
    ~XList();

    int64_t Count() const { return _Count; }

    // index -1 or past the end appends; otherwise inserts before index.
    void Insert(int64_t index, uint64_t item);
    void Add(uint64_t item) { Insert(-1, item); }
    // Out-of-range indexes are ignored.
    void RemoveAt(int64_t index);
    // Removes every item equal to value, keeping the order; returns how many.
    int64_t RemoveAll(uint64_t value);
    bool Find(uint64_t value, int64_t* index = nullptr) const;
    // Quicksort of the items lo..hi inclusive (-1 = first / last item); not stable.
    void Sort(LessFn less, void* user = nullptr, int64_t lo = -1, int64_t hi = -1);
    // n above the capacity grows to exactly n; otherwise n becomes the next
    // growth step. n below 1 changes nothing.
    void Reserve(int64_t n);
    // Back to the reset state (no array, count 0).
    void Clear();

protected:
    // Adds XListAllocAmount items of capacity; throws std::bad_alloc when
    // the memory cannot be had (the list is then unchanged).
    void Grow();

private:
    void Reset();
    void SortRange(LessFn less, void* user, int64_t lo, int64_t hi);
};

// Finds a unit in a NUL-terminated text; null when absent, the text is
// empty or null, or c is the terminator.
const wchar_t* XStrFindChar(const wchar_t* text, wchar_t c);

// List of heap-allocated XStr items that the list owns; each item's UserData
// carries the holder's 64-bit value. A slot may be null after FreeAt.
class XStrList : public XList
{
public:
    XStrList() = default;
    XStrList(std::initializer_list<const wchar_t*> texts);
    XStrList(const XStrList& other);
    XStrList& operator=(const XStrList& other);
    // The strings of a list of UTF-8 texts, in order, with user value 0.
    explicit XStrList(const std::vector<std::string>& utf8Texts);
    ~XStrList();

    // The item at index (null for a freed slot).
    XStr* GetAt(int64_t index) const { return reinterpret_cast<XStr*>(Items[index]); }
    XStr& operator[](int64_t index) const { return *GetAt(index); }

    void Add(const wchar_t* text, uint64_t userValue = 0);
    void Add(const XStr& text, uint64_t userValue = 0) { Add(text.p, userValue); }
    void Add(std::initializer_list<const wchar_t*> texts);
    // Appends the first n units of text.
    void AddN(const wchar_t* text, int n, uint64_t userValue = 0);
    // Inserts before index with user value 0; -1 or past the end appends.
    void Insert(int64_t index, const wchar_t* text);
    // Appends every item of src with its user value; unless duplicates are
    // allowed, items already present are skipped.
    void AddList(const XStrList& src, bool allowDuplicates = true, bool noCase = false);
    void AddNSArray(const std::vector<std::string>& utf8Texts, uint64_t userValue = 0);

    // First item equal to text over the whole strings.
    bool Find(const wchar_t* text, bool noCase = false, int64_t* index = nullptr) const;
    // Deletes every item equal to text.
    void Remove(const wchar_t* text, bool noCase = false);
    void RemoveAt(int64_t index);
    // Deletes the item but keeps its slot (null) until RemoveNullSlots.
    void FreeAt(int64_t index);
    void RemoveNullSlots();
    void Clear();

    void Sort(bool noCase = false);
    void SortNatural();
    static int IsLess(uint64_t a, uint64_t b, void* noCase);

    XStr Join(const wchar_t* separator) const;
    // Clears, then cuts text at every separator (case-sensitive).
    void Split(const wchar_t* text, const wchar_t* separator);
    // Clears, then cuts text into lines (LF or CR LF).
    void FromLines(const wchar_t* text);

    // Items each followed by a NUL, then one more NUL; "[Empty]" stands for
    // an empty item. mode 0/1: 32-bit units; 2 or more: Windows-1252 bytes.
    bool ToMultiString(XMem& out, int mode = 1) const;
    // Reads that form from size bytes at buffer (never past size). A non-zero
    // separator unit also ends items before the first NUL. With skipEmpty,
    // runs of NULs are passed over instead of ending the list.
    void FromMultiString(const void* buffer, size_t size, int mode = 1, wchar_t separator = 0,
                         bool skipEmpty = false);

    // Splits a command line: spaces outside double quotes separate, quotes
    // are removed, a backslash takes the next unit literally.
    void AddCommandLine(const wchar_t* text);
    void FromCommandLine(const wchar_t* text);
    void FromProgramAndCommandLine(const wchar_t* program, const wchar_t* text);
    // Items quoted as needed (XStr::ToCommandLineArg), joined with spaces.
    XStr ToCommandLine() const;

protected:
    void DeleteItems();
};

// XStrList with one CRC-32 per item for fast look-ups. Operations that would
// let the hashes fall out of step are not offered.
class XStrListHashed : public XStrList
{
public:
    XList lstHashes;   // 32-bit hash per item, parallel to the items

    XStrListHashed() = default;
    XStrListHashed(const XStrList& src);
    XStrListHashed(const XStrListHashed& src);
    XStrListHashed& operator=(const XStrList& src);
    XStrListHashed& operator=(const XStrListHashed& src);

    void Add(const wchar_t* text, uint64_t userValue = 0);
    void Add(const XStr& text, uint64_t userValue = 0) { Add(text.p, userValue); }
    void Insert(int64_t index, const wchar_t* text);
    void AddList(const XStrList& src, bool allowDuplicates = true, bool noCase = false);
    void Sort(bool noCase = false);
    void Split(const wchar_t* text, const wchar_t* separator);
    // Never skips empty items.
    void FromMultiString(const void* buffer, size_t size, int mode = 1, wchar_t separator = 0);

    // One hash entry per item, each recomputed.
    void Rehash();
    void RemoveAt(int64_t index);
    void FreeAt(int64_t index);
    void RemoveNullSlots();
    void Remove(const wchar_t* text, bool noCase = false);
    void Clear();

    // False when the hashes are out of step with the items.
    bool Find(const wchar_t* text, bool noCase = false, int64_t* index = nullptr) const;
    // CRC-32 of the ASCII-upper-cased units, four bytes each, low byte first.
    static uint32_t Hash(const wchar_t* text);

    void AddN(const wchar_t*, int, uint64_t = 0) = delete;
    void Add(std::initializer_list<const wchar_t*>) = delete;
    void AddNSArray(const std::vector<std::string>&, uint64_t = 0) = delete;
    void SortNatural() = delete;
    void FromLines(const wchar_t*) = delete;
    void AddCommandLine(const wchar_t*) = delete;
    void FromCommandLine(const wchar_t*) = delete;
    void FromProgramAndCommandLine(const wchar_t*, const wchar_t*) = delete;
};

// Name/value pairs, as parsed from options such as --name=value.
class XListElementValue
{
public:
    XStrList Element;   // names
    XStrList Value;     // values, parallel to Element

    // The next three are defined with the process command-line functions:
    // the process's own options, the options of a command line (a quoted
    // program path is skipped) and the options of argv from index first.
    XListElementValue();
    explicit XListElementValue(const wchar_t* commandLine);
    XListElementValue(int argc, char** argv, int first);

    // The options of text from a 1-based start position.
    XListElementValue(const wchar_t* text, int start);
    XListElementValue(const XListElementValue& other);
    XListElementValue& operator=(const XListElementValue& other);

    int64_t Count() const { return Element._Count; }
    void Clear();

    void Add(const wchar_t* name, const wchar_t* value, uint64_t userValue = 0);
    // False (both outputs empty) when index is out of range.
    bool GetAt(int64_t index, XStr& name, XStr& value) const;
    int64_t IndexOf(const wchar_t* name, bool noCase = false) const;
    bool Contains(const wchar_t* name, bool noCase = false) const;
    // The value of the first pair of that name (empty when absent).
    bool GetValue(const wchar_t* name, XStr& value, bool noCase = false) const;
    void RemoveAt(int64_t index);

    void ParseCommandLine(const wchar_t* text, int start = 1);
    void ParseArgv(int argc, const char* const* argv, int first);
    void ParseArgs(const XStrList& args);
    // -name or -name="value" for each pair, separated by spaces.
    XStr ToString() const;
};

namespace XListDetail {

// A new element; when asked, zero-filled: the storage is cleared and the
// element value-initialised, which zeroes every member that no constructor
// of the element's own sets (the compiler may drop the clearing of storage
// that a constructor then takes over, so it is not relied on alone).
template <class T>
T* CreateObj(bool zero)
{
    void* mem = ::operator new(sizeof(T), std::align_val_t(alignof(T)));
    try {
        if (zero) {
            std::memset(mem, 0, sizeof(T));
            return ::new (mem) T();
        }
        return ::new (mem) T;
    } catch (...) {
        ::operator delete(mem, std::align_val_t(alignof(T)));
        throw;
    }
}

template <class T>
void DestroyObj(T* obj)
{
    if (!obj)
        return;
    obj->~T();
    ::operator delete(static_cast<void*>(obj), std::align_val_t(alignof(T)));
}

// A new element (see CreateObj) handed to `insert` as a list item and then
// made `active`; when insert throws, the element is destroyed again.
template <class T, class Insert>
T* AddNewObj(bool zero, T*& active, Insert insert)
{
    T* obj = CreateObj<T>(zero);
    try {
        insert(reinterpret_cast<uint64_t>(obj));
    } catch (...) {
        DestroyObj(obj);
        throw;
    }
    active = obj;
    return obj;
}

// Destroys the element at a valid index of `objs` and takes it out; `active`
// no longer points at it afterwards.
template <class T>
void DeleteObjAt(XList& objs, T*& active, int64_t index)
{
    T* obj = reinterpret_cast<T*>(objs.Items[index]);
    if (active == obj)
        active = nullptr;
    DestroyObj(obj);
    objs.RemoveAt(index);
}

// Destroys every element of `objs` and empties it and `active`.
template <class T>
void DeleteAllObjs(XList& objs, T*& active)
{
    for (int64_t i = 0; i < objs._Count; ++i)
        DestroyObj(reinterpret_cast<T*>(objs.Items[i]));
    objs.Clear();
    active = nullptr;
}

} // namespace XListDetail

// Owning list of heap-allocated T with a name per element.
template <class T>
class XObj
{
public:
    XList lstObjs;          // T* items, owned
    XStrList lstObjNames;   // parallel names
    T* ActiveObj = nullptr; // last element created or looked at

    XObj() = default;
    XObj(const XObj&) = delete;
    XObj& operator=(const XObj&) = delete;
    ~XObj() { Clear(); }

    int64_t Count() const { return lstObjs._Count; }
    T* GetAt(int64_t index) const { return reinterpret_cast<T*>(lstObjs.Items[index]); }

    // Creates an element (zero-filled before construction when asked), makes
    // it active and inserts it with its name at index (-1 appends).
    T* New(const wchar_t* name = nullptr, bool zero = false, int64_t index = -1)
    {
        if (index < 0 || index > lstObjs._Count)
            index = lstObjs._Count;
        return XListDetail::AddNewObj(zero, ActiveObj, [&](uint64_t item) {
            lstObjs.Insert(index, item);
            try {
                lstObjNames.Insert(index, name ? name : L"");
            } catch (...) {
                lstObjs.RemoveAt(index);
                throw;
            }
        });
    }

    void DeleteAt(int64_t index)
    {
        if (index < 0 || index >= lstObjs._Count)
            return;
        XListDetail::DeleteObjAt(lstObjs, ActiveObj, index);
        lstObjNames.RemoveAt(index);
    }

    void Clear()
    {
        XListDetail::DeleteAllObjs(lstObjs, ActiveObj);
        lstObjNames.Clear();
    }
};

// Owning list of heap-allocated T without names.
template <class T>
class XObjNoName
{
public:
    XList lstObjs;          // T* items, owned
    T* ActiveObj = nullptr; // last element created or looked at

    XObjNoName() = default;
    XObjNoName(const XObjNoName&) = delete;
    XObjNoName& operator=(const XObjNoName&) = delete;
    ~XObjNoName()
    {
        Clear();
        ReleaseBlock();
    }

    int64_t Count() const { return lstObjs._Count; }
    T* GetAt(int64_t index) const { return reinterpret_cast<T*>(lstObjs.Items[index]); }

    // Room for count elements in one block, which New fills before it
    // allocates elements one by one: a list filled with a number of
    // elements known beforehand (a library's records) costs one allocation
    // instead of one per element. The block stays through Clear for the
    // next filling, and is replaced by a larger one only while no element
    // lives in it.
    void Reserve(int64_t count)
    {
        if (count <= 0 || size_t(count) <= blockCapacity || blockUsed > 0)
            return;
        lstObjs.Reserve(std::max(lstObjs._Count, count));
        ReleaseBlock();
        block = static_cast<unsigned char*>(AllocBigBlock(size_t(count) * kStride));
        blockCapacity = size_t(count);
    }

    T* New(bool zero = false, int64_t index = -1)
    {
        if (blockUsed < blockCapacity) {
            void* mem = block + blockUsed * kStride;
            if (zero)
                std::memset(mem, 0, sizeof(T));
            T* obj = zero ? ::new (mem) T() : ::new (mem) T;
            try {
                lstObjs.Insert(index, reinterpret_cast<uint64_t>(obj));
            } catch (...) {
                obj->~T();
                throw;
            }
            ++blockUsed;
            ActiveObj = obj;
            return obj;
        }
        return XListDetail::AddNewObj(zero, ActiveObj, [&](uint64_t item) { lstObjs.Insert(index, item); });
    }

    // Destroys an element taken out of the list: in the block it is only
    // destroyed (its room is reused after the next Clear), else freed.
    void Destroy(T* obj)
    {
        if (!obj)
            return;
        if (InBlock(obj))
            obj->~T();
        else
            XListDetail::DestroyObj(obj);
    }

    void DeleteAt(int64_t index)
    {
        if (index < 0 || index >= lstObjs._Count)
            return;
        T* obj = GetAt(index);
        if (ActiveObj == obj)
            ActiveObj = nullptr;
        Destroy(obj);
        lstObjs.RemoveAt(index);
    }

    void Clear()
    {
        for (int64_t i = 0; i < lstObjs._Count; ++i)
            Destroy(GetAt(i));
        lstObjs.Clear();
        ActiveObj = nullptr;
        blockUsed = 0;
    }

private:
    bool InBlock(const T* obj) const
    {
        const auto* at = reinterpret_cast<const unsigned char*>(obj);
        return block && at >= block && at < block + blockCapacity * kStride;
    }
    void ReleaseBlock()
    {
        if (block)
            FreeBigBlock(block, blockCapacity * kStride);
        block = nullptr;
        blockCapacity = blockUsed = 0;
    }

    // Elements in the block lie as far apart as the heap would place them:
    // the members of packed records are read through references, which
    // expect the alignment an element of its own always had.
    static constexpr size_t kStride =
        (sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

    unsigned char* block = nullptr;
    size_t blockCapacity = 0;  // elements the block holds
    size_t blockUsed = 0;      // of which New has handed out
};

// Elements kept in insertion order in lstItems; lstSorted holds their
// indexes ordered by Compare, so look-ups are binary searches.
template <class T>
class XBinarySortList
{
public:
    XObjNoName<T> lstItems;  // elements in insertion order
    XList lstSorted;         // indexes into lstItems, in Compare order

    XBinarySortList() = default;
    XBinarySortList(const XBinarySortList&) = delete;
    XBinarySortList& operator=(const XBinarySortList&) = delete;
    virtual ~XBinarySortList() = default;

    // Negative, 0 or positive as element sorts before, with or after other
    // (another element, or a key of the subclass's choosing).
    virtual int Compare(const T* element, const void* other) = 0;

    int64_t Count() const { return lstSorted._Count; }
    // The element at a position of the sorted order.
    T* GetSorted(int64_t position) const
    {
        return lstItems.GetAt(static_cast<int64_t>(lstSorted.Items[position]));
    }

    // Appends a new element (to be filled in, then Place'd).
    T* AddNew(bool zero = false)
    {
        lstSorted.Add(static_cast<uint64_t>(lstItems.lstObjs._Count));
        try {
            return lstItems.New(zero);
        } catch (...) {
            lstSorted.RemoveAt(lstSorted._Count - 1);
            throw;
        }
    }

    // Moves the last sorted entry (the element just added) to its place,
    // after every element comparing equal; returns that position.
    int64_t Place()
    {
        int64_t count = lstSorted._Count - 1;
        if (count < 0)
            return -1;
        uint64_t entry = lstSorted.Items[count];
        T* element = lstItems.GetAt(static_cast<int64_t>(entry));
        int64_t lo = 0, hi = count - 1;
        while (lo <= hi) {
            int64_t mid = (lo + hi) / 2;
            T* at = GetSorted(mid);
            lstItems.ActiveObj = at;
            if (Compare(at, element) > 0)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
        if (lo < 0)
            lo = 0;
        if (lo > count)
            lo = count;
        if (lo != count) {
            std::memmove(lstSorted.Items + lo + 1, lstSorted.Items + lo,
                         static_cast<size_t>(count - lo) * sizeof(uint64_t));
            lstSorted.Items[lo] = entry;
        }
        return lo;
    }

    // Position in the sorted order of an element comparing equal to key, or -1.
    int64_t Find(const void* key)
    {
        int64_t lo = 0, hi = lstSorted._Count - 1;
        while (lo <= hi) {
            int64_t mid = (lo + hi) / 2;
            T* at = GetSorted(mid);
            lstItems.ActiveObj = at;
            int c = Compare(at, key);
            if (c < 0)
                lo = mid + 1;
            else if (c > 0)
                hi = mid - 1;
            else
                return mid;
        }
        return -1;
    }
};
