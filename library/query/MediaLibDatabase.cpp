#include "library/query/MediaLibDatabase.h"

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "library/tagwrite/MultiValDelimiter.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <system_error>

using namespace clMediaLibDatabase_structs;

namespace {

// How many records go by between two looks at the abort event (each look
// is a system call).
constexpr uint32_t kAbortCheckInterval = 64;

// Rows a statement inserts at most.
constexpr uint32_t kBatchRows = 64;
// Statements' worth of rows passed to the inserting thread at a time: few
// enough passes that waiting for the other thread to be scheduled does not
// add up on a busy machine.
constexpr uint32_t kSlabBatches = 8;

uint64_t CoverKey(uint32_t crc, uint32_t size)
{
    return (uint64_t(crc) << 32) | size;
}

void ToUtf8(const wchar_t* text, std::string& out)
{
    const size_t length = std::wcslen(text);
    out.resize(length * 4 + 1);
    const size_t n = WideToUtf8(text, out.data());
    out.resize(n ? n - 1 : 0);
}

// XStrCompare ignoring ASCII case, inlined for the sorts of a build (a
// library's names are compared by the million).
inline int CompareNoCase(const wchar_t* a, const wchar_t* b)
{
    for (;; ++a, ++b) {
        int32_t ca = int32_t(*a), cb = int32_t(*b);
        if (ca == 0)
            return cb == 0 ? 0 : -1;
        if (cb == 0)
            return 1;
        if (ca >= L'A' && ca <= L'Z')
            ca += 32;
        if (cb >= L'A' && cb <= L'Z')
            cb += 32;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

// The first three characters of a text, ASCII letters lowered, packed so
// that keys compare as CompareNoCase compares the texts' beginnings; false
// for a text with a character beyond 21 bits among them.
inline bool PrefixKey(const wchar_t* text, uint64_t& key)
{
    key = 0;
    for (int i = 0; i < 3; ++i) {
        int32_t c = int32_t(*text);
        if (c < 0 || c > 0x1FFFFF)
            return false;
        if (c >= L'A' && c <= L'Z')
            c += 32;
        key = key << 21 | uint64_t(c);
        if (c)
            ++text;
    }
    return true;
}

// Sorts the list by the text `key` gives of each element, as its Compare
// orders them (ASCII case ignored, equal texts in insertion order). The
// beginnings of the texts are compared as numbers first: most pairs differ
// there, and the texts are then not read.
template <class T, class Key>
void SortAll(XBinarySortList<T>& list, Key key)
{
    uint64_t* items = list.lstSorted.Items;
    if (!items)
        return;
    struct Sorted {
        uint64_t Prefix;
        const wchar_t* Text;
        uint64_t Item;
        bool Packed;
    };
    std::vector<Sorted> sorted(size_t(list.lstSorted._Count));
    for (size_t i = 0; i < sorted.size(); ++i) {
        Sorted& s = sorted[i];
        s.Item = items[i];
        s.Text = key(list.lstItems.GetAt(int64_t(s.Item)));
        s.Packed = PrefixKey(s.Text, s.Prefix);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        if (a.Packed && b.Packed && a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        return CompareNoCase(a.Text, b.Text) < 0;
    });
    for (size_t i = 0; i < sorted.size(); ++i)
        items[i] = sorted[i].Item;
}

// The connection refuses what could reach beyond its own memory or change
// how it works: attaching databases (files) and pragmas.
int Authorize(void*, int action, const char*, const char*, const char*, const char*)
{
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_PRAGMA)
        return SQLITE_DENY;
    return SQLITE_OK;
}

XStr SqliteMessage(sqlite3* db)
{
    return XStr::FromUTF8(db ? sqlite3_errmsg(db) : "out of memory");
}

// The sort tag of the fields that have one.
const wchar_t* SortFieldOf(const XStr& field)
{
    static const wchar_t* const kPairs[][2] = {
        {L"artist", L"artist sort"}, {L"Album Artist", L"Album Artist sort"}, {L"Album", L"Album Sort"},
        {L"Composer", L"ComposerSort"}, {L"Conductor", L"ConductorSort"},
    };
    for (const auto& pair : kPairs)
        if (XStrEqualNoCase(field.p, pair[0]))
            return pair[1];
    return nullptr;
}


// UTF-8 of a stretch of text, into a string whose buffer is reused.
void SpanToUtf8(const wchar_t* p, size_t n, std::string& out)
{
    thread_local std::wstring text;
    text.assign(p, n);
    ToUtf8(text.c_str(), out);
}

// XStr::ToInt64 of a stretch of text.
int64_t SpanToInt64(const wchar_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && p[i] == L' ')
        ++i;
    bool negative = false;
    if (i < n && (p[i] == L'-' || p[i] == L'+')) {
        negative = p[i] == L'-';
        ++i;
    }
    uint64_t v = 0;
    for (; i < n && p[i] >= L'0' && p[i] <= L'9'; ++i)
        v = v * 10 + uint64_t(p[i] - L'0');
    return int64_t(negative ? 0ull - v : v);
}

// Replaces every occurrence of `what` (not empty) in the text with one CR,
// from the left as XStr::Replace does, in place (the text never grows); the
// new length.
size_t ReplaceWithCR(wchar_t* text, size_t n, const std::wstring& what)
{
    const size_t w = what.size();
    size_t out = 0;
    for (size_t in = 0; in < n;) {
        if (n - in >= w && std::wmemcmp(text + in, what.data(), w) == 0) {
            text[out++] = L'\r';
            in += w;
        } else {
            text[out++] = text[in++];
        }
    }
    text[out] = 0;
    return out;
}

} // namespace

// ------------------------------------------------------------ lists

int FileNameToDBList::Compare(const STFileNameToDB* element, const void* other)
{
    return XStrCompare(element->FileName, static_cast<const STFileNameToDB*>(other)->FileName, 0, true);
}

int TableEntryList::Compare(const STTableEntries* element, const void* other)
{
    return XStrCompare(element->Key.p, static_cast<const STTableEntries*>(other)->Key.p, 0, true);
}

const STTableEntries* STATable::At(uint32_t index) const
{
    return index < Count() ? _TableEntry.lstItems.GetAt(index) : nullptr;
}

// ------------------------------------------------------------ life

clMediaLibDatabase::clMediaLibDatabase()
{
    // The build's copy of the file-name list is only read.
    FileNames.PooledPaths = true;
}

clMediaLibDatabase::~clMediaLibDatabase()
{
    Close();
}

void clMediaLibDatabase::Close()
{
    ++rowsVersion;
    FinalizeInserts();
    if (db) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

void clMediaLibDatabase::Reset()
{
    Close();
    ColumnSpecs.Clear();
    Columns.clear();
    _FileNameToDB.lstItems.Clear();
    _FileNameToDB.lstSorted.Clear();
    ValueTables.Clear();
    FileNames.DeleteAll();
    FileIndex.Clear();
    ArtIndex.Clear();
    keyToName.clear();
    keyHint = 0;
    artPosByCover.clear();
    std::lock_guard<std::mutex> lock(artLock);
    artCache.Clear();
    cacheByCover.clear();
}

// ------------------------------------------------------------ column specs

bool clMediaLibDatabase::LoadColumnSpecs(XStr& error)
{
    const XStr path = IDTagDatabaseFieldsPath();
    XMemFile file;
    const bool exists = FileExists(path);
    const bool read = !exists || file.LoadFromFile(path.p);
    if (read && file.dataLength > 0 && !ParseColumnSpecs(file.ptr, size_t(file.dataLength), Columns, ColumnSpecs, error))
        return false;
    if (!Columns.empty())
        return true;
    BuiltInColumnSpecs(Columns, ColumnSpecs);
    // The file is written only when it is missing or holds nothing but
    // blanks and line ends: whatever else a user wrote into it stays.
    bool blank = read;
    for (uint64_t i = 0; blank && i < file.dataLength; ++i)
        blank = std::strchr(" \t\r\n", char(file.ptr[i])) != nullptr;
    if (blank) {
        CreateFolderPath(DatabaseFilePath(nullptr));
        const std::string text = BuiltInColumnSpecsText();
        WriteFileAtomically(path.p, text.data(), text.size());
    }
    return true;
}

// ------------------------------------------------------------ SQL

bool clMediaLibDatabase::OpenSql()
{
    // Without SQLite's own lock around every call (a build makes millions):
    // the connection is used by one thread at a time (see Concurrency in the
    // header).
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        Close();
        return false;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // A column name in double quotes that the table lacks is an error, not
    // a text that would compare as a value.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    // Large pages: the rows are appended in rowid order, so a page fills
    // once and is never split in the middle, and a build allocates a sixteenth
    // of the pages (each page is an allocation of its own). Set before the
    // authorizer, which refuses pragmas.
    sqlite3_exec(db, "PRAGMA page_size=65536", nullptr, nullptr, nullptr);
    if (sqlite3_set_authorizer(db, Authorize, nullptr) != SQLITE_OK) {
        Close();
        return false;
    }
    return true;
}

bool clMediaLibDatabase::Exec(const wchar_t* sql, XStr& error, RowCallback callback, void* context)
{
    return Exec(sql, {}, error, callback, context);
}

bool clMediaLibDatabase::Exec(const wchar_t* sql, const std::vector<BoundValue>& bind, XStr& error,
                              RowCallback callback, void* context)
{
    error.Empty();
    if (!db) {
        error = L"The query database is not open";
        return true;
    }
    std::string text;
    ToUtf8(sql ? sql : L"", text);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), int(text.size()) + 1, &statement, &tail) != SQLITE_OK) {
        error = SqliteMessage(db);
        sqlite3_finalize(statement);
        return true;
    }
    if (!statement)
        return true;  // only blanks or comments
    for (const char* t = tail; t && *t; ++t)
        if (!std::strchr(" \t\r\n;", *t)) {
            error = L"Only one SQL statement may run at a time";
            sqlite3_finalize(statement);
            return true;
        }
    if (!sqlite3_stmt_readonly(statement)) {
        error = L"Only statements that read may run on the query database";
        sqlite3_finalize(statement);
        return true;
    }
    if (int(bind.size()) != sqlite3_bind_parameter_count(statement)) {
        error = L"The statement's parameters and the values given differ in number";
        sqlite3_finalize(statement);
        return true;
    }
    for (size_t i = 0; i < bind.size(); ++i) {
        const BoundValue& v = bind[i];
        if (v.IsText)
            sqlite3_bind_text(statement, int(i) + 1, v.Text.data(), int(v.Text.size()), SQLITE_STATIC);
        else
            sqlite3_bind_int64(statement, int(i) + 1, v.Number);
    }
    const int columns = sqlite3_column_count(statement);
    std::vector<char*> values(size_t(columns) + 1, nullptr), names(size_t(columns) + 1, nullptr);
    // Integers, most of what the rows hold, are written here in the decimal
    // form SQLite would give them: its own conversion is most of the cost
    // of stepping a row.
    std::vector<std::array<char, 24>> numbers(static_cast<size_t>(columns));
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            error = SqliteMessage(db);
            break;
        }
        if (!callback)
            continue;
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(statement, c) == SQLITE_INTEGER) {
                char* number = numbers[size_t(c)].data();
                *std::to_chars(number, number + 23, sqlite3_column_int64(statement, c)).ptr = '\0';
                values[size_t(c)] = number;
            } else {
                values[size_t(c)] =
                    reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(statement, c)));
            }
            // The names stay as they are from the first row on.
            if (!names[size_t(c)])
                names[size_t(c)] = const_cast<char*>(sqlite3_column_name(statement, c));
        }
        if (callback(context, columns, values.data(), names.data()) != 0) {
            error = L"query aborted";
            break;
        }
    }
    sqlite3_finalize(statement);
    return true;
}

// ------------------------------------------------------------ values

STATable* clMediaLibDatabase::FindValueTable(const wchar_t* columnName)
{
    const wchar_t* name = XStrEqualExact(columnName, L"t_album artist") ? L"t_artist" : columnName;
    for (int64_t i = 0; i < ValueTables.Count(); ++i)
        if (XStrEqualExact(ValueTables.GetAt(i)->Name.p, name))
            return ValueTables.GetAt(i);
    return nullptr;
}

XStr clMediaLibDatabase::ValueText(const wchar_t* columnName, uint32_t index)
{
    const STATable* table = FindValueTable(columnName);
    const STTableEntries* entry = table ? table->At(index) : nullptr;
    return entry ? entry->Value : XStr();
}

uint32_t clMediaLibDatabase::AddValue(STATable* table, TextSpan value, TextSpan sortValue, uint32_t albumArtistIndex,
                                      uint32_t artistIndex)
{
    // A spec file without the table (a custom one without "t_artist", say)
    // leaves the link at the empty value instead of filling another table.
    if (!table)
        return 0;
    if (table->LastIndex != kNone && value.n == table->LastValue.size() && sortValue.n == table->LastSort.size() &&
        std::wmemcmp(value.p, table->LastValue.data(), value.n) == 0 &&
        std::wmemcmp(sortValue.p, table->LastSort.data(), sortValue.n) == 0) {
        STTableEntries* entry = table->_TableEntry.lstItems.GetAt(table->LastIndex);
        if (entry->ArtistIndex != artistIndex)
            entry->ArtistIndex = 0;
        return table->LastIndex;
    }
    table->LastValue.assign(value.p, value.n);
    table->LastSort.assign(sortValue.p, sortValue.n);
    table->LastIndex = LookUpValue(table, value, sortValue, albumArtistIndex, artistIndex);
    return table->LastIndex;
}

uint32_t clMediaLibDatabase::LookUpValue(STATable* table, TextSpan value, TextSpan sortValue,
                                         uint32_t albumArtistIndex, uint32_t artistIndex)
{
    // Most values are there already: the texts are made in buffers that
    // each thread reuses, without an allocation for a value that is found.
    thread_local std::wstring text, lookup;
    text.assign(value.p, value.n);
    for (size_t at = text.find(L'\r'); at != std::wstring::npos; at = text.find(L'\r', at + 2))
        text.replace(at, 1, L"; ");
    lookup.assign(text);
    for (wchar_t& c : lookup)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - 32);
    lookup.push_back(L'\0');
    lookup.append(sortValue.p, sortValue.n);
    const auto found = table->BuildIndex.find(lookup);
    if (found != table->BuildIndex.end()) {
        STTableEntries* entry = table->_TableEntry.lstItems.GetAt(found->second);
        // An album whose tracks name different artists links to none.
        if (entry->ArtistIndex != artistIndex)
            entry->ArtistIndex = 0;
        return found->second;
    }
    const uint32_t index = table->Count();
    STTableEntries* entry = table->_TableEntry.AddNew(true);
    entry->Value = XStr(text.c_str());
    entry->Key = XStr(lookup.c_str());  // the upper-cased text, up to the NUL before the sort value
    entry->SortValue.Assign(sortValue.p, int(sortValue.n) + 1);
    entry->AlbumArtistIndex = albumArtistIndex;
    entry->ArtistIndex = artistIndex;
    table->BuildIndex.emplace(lookup, index);
    return index;
}

void clMediaLibDatabase::AddFileName(const XStr& path, uint32_t fileNameIndex, uint32_t fileIndexIDX,
                                     uint32_t artIndex)
{
    STFileNameToDB* entry = _FileNameToDB.AddNew(true);
    const wchar_t* slash = std::wcsrchr(path.p, L'/');
    entry->FileName = slash ? slash + 1 : path.p;
    entry->FileNameIndex = fileNameIndex;
    entry->FileIndexIDX = fileIndexIDX;
    entry->ArtIndex = artIndex;
}

// ------------------------------------------------------------ look-ups

uint32_t clMediaLibDatabase::FindFile(const XStr& path)
{
    const XStr fileName = GetFileName(path);
    STFileNameToDB probe;
    probe.FileName = fileName.p;
    int64_t lo = 0, hi = _FileNameToDB.Count();
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (_FileNameToDB.Compare(_FileNameToDB.GetSorted(mid), &probe) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (int64_t i = lo; i < _FileNameToDB.Count(); ++i) {
        const STFileNameToDB* entry = _FileNameToDB.GetSorted(i);
        if (_FileNameToDB.Compare(entry, &probe) != 0)
            break;
        // The names are sorted without regard to case, but a path names one
        // file: "Case.mp3" and "case.mp3" are two files of one folder.
        if (entry->FileNameIndex < FileNames.Count() &&
            XStrEqualExact(FileNames.GetAt(entry->FileNameIndex)->Path.p, path.p))
            return uint32_t(i);
    }
    return kNone;
}

uint32_t clMediaLibDatabase::FindFileIndexByKey(uint32_t key) const
{
    const auto it = std::lower_bound(keyToName.begin(), keyToName.end(), uint64_t(key) << 32);
    return it != keyToName.end() && uint32_t(*it >> 32) == key ? uint32_t(*it) : kNone;
}

uint32_t clMediaLibDatabase::NextFileIndexByKey(uint32_t key)
{
    if (keyHint < keyToName.size() && uint32_t(keyToName[keyHint] >> 32) == key &&
        (keyHint == 0 || uint32_t(keyToName[keyHint - 1] >> 32) != key))
        return uint32_t(keyToName[keyHint++]);
    const auto it = std::lower_bound(keyToName.begin(), keyToName.end(), uint64_t(key) << 32);
    if (it == keyToName.end() || uint32_t(*it >> 32) != key)
        return kNone;
    keyHint = size_t(it - keyToName.begin()) + 1;
    return uint32_t(*it);
}

uint32_t clMediaLibDatabase::ArtCacheCount()
{
    std::lock_guard<std::mutex> lock(artLock);
    return uint32_t(artCache.Count());
}

bool clMediaLibDatabase::CopyArt(uint32_t index, XMem& out)
{
    out = XMem();
    std::lock_guard<std::mutex> lock(artLock);
    if (index >= artCache.Count())
        return false;
    const ArtCacheEntry* entry = artCache.GetAt(index);
    return entry->Bytes.size == 0 || out.Assign(entry->Bytes);
}

// ------------------------------------------------------------ records

void clMediaLibDatabase::AddPlaceholderLocked()
{
    if (artCache.Count() > 0)
        return;
    ArtCacheEntry* placeholder = artCache.New(true);
    XMemFile image;
    if (image.LoadFromFile(CDDiscWhiteImagePath().p) && image.dataLength > 0)
        placeholder->Bytes.Set(image.ptr, image.dataLength);
}

uint32_t clMediaLibDatabase::CacheArt(const FileIndexRecord& record, DatabaseFileReader& artReader)
{
    std::lock_guard<std::mutex> lock(artLock);
    AddPlaceholderLocked();
    if (record.ArtSize == 0 || artReader.Size() == 0)
        return 0;
    if (const auto cached = cacheByCover.find(CoverKey(record.ArtCRC, record.ArtSize)); cached != cacheByCover.end())
        return cached->second;
    const auto entry = artPosByCover.find(CoverKey(record.ArtCRC, record.ArtSize));
    if (entry == artPosByCover.end())
        return kNone;
    ArtCacheEntry* added = artCache.New(true);
    added->ArtCRC = record.ArtCRC;
    added->ArtSize = record.ArtSize;
    if (!artReader.ReadBlock(ArtIndex.GetAt(entry->second)->ArtPos, record.ArtSize, added->Bytes)) {
        artCache.DeleteAt(artCache.Count() - 1);
        return kNone;
    }
    added->Bytes.size = added->Bytes.dataLength;
    const uint32_t artIndex = uint32_t(artCache.Count() - 1);
    cacheByCover.emplace(CoverKey(record.ArtCRC, record.ArtSize), artIndex);
    return artIndex;
}

bool clMediaLibDatabase::ReadFileRecord(const FileIndexRecord& record, DatabaseFileReader& artReader,
                                        DatabaseFileReader& tagReader, uint32_t& artIndex, NTag& tags, NTag& props,
                                        STSnAudioInfo& info)
{
    info = STSnAudioInfo{};
    tags.Clear();
    props.Clear();
    artIndex = kNone;
    if (record.State != kFileStateProcessed)
        return false;
    artIndex = CacheArt(record, artReader);
    return tagReader.ReadInfoBlock(record, info, &props, &tags);
}

bool clMediaLibDatabase::ReadRowTags(const FileIndexRecord& record, DatabaseFileWindow& window,
                                     const std::wstring& delimiter)
{
    rowTags.clear();
    const uint8_t* bytes = window.InfoBlockBytes(record);
    STSnAudioInfo info;
    if (!bytes || !info.FromBytes(bytes, STSnAudioInfo::kStoredSize))
        return false;
    const uint8_t* p = bytes + STSnAudioInfo::kStoredSize;
    if (!DecodeRawTag(p, record.PropsSize, propUnits, propTexts) ||
        !DecodeRawTag(p + record.PropsSize, record.TagsSize, tagUnits, rowTags))
        return false;
    if (!delimiter.empty())
        for (RawTagText& e : rowTags) {
            // The values lie in tagUnits, where they may be changed.
            wchar_t* value = tagUnits.data() + (e.Value - tagUnits.data());
            if (std::wcsstr(value, delimiter.c_str()))
                e.ValueLength = ReplaceWithCR(value, e.ValueLength, delimiter);
        }
    return true;
}

uint32_t clMediaLibDatabase::SlotOf(const wchar_t* name)
{
    for (uint32_t i = 0; i < tagSlots.size(); ++i)
        if (CompareNoCase(tagSlots[i].Name.c_str(), name) == 0)
            return i;
    tagSlots.push_back(Slot{name});
    return uint32_t(tagSlots.size() - 1);
}

void clMediaLibDatabase::FindRowSlots()
{
    rowSlots.assign(tagSlots.size(), TextSpan{});
    slotFound.assign(tagSlots.size(), 0);
    size_t left = tagSlots.size();
    for (const RawTagText& e : rowTags) {
        // Only the names of the same length can be equal.
        if (e.NameLength >= slotsByLength.size())
            continue;
        for (uint32_t s : slotsByLength[e.NameLength]) {
            if (slotFound[s] || CompareNoCase(e.Name, tagSlots[s].Name.c_str()) != 0)
                continue;
            rowSlots[s] = TextSpan{e.Value, e.ValueLength};
            slotFound[s] = 1;
            --left;
            break;  // a name is one slot
        }
        if (left == 0)
            break;
    }
}

namespace {

bool HasCR(const wchar_t* p, size_t n)
{
    return std::wmemchr(p, L'\r', n) != nullptr;
}

// The k-th (0-based) piece between CRs, as NthValue gives it.
void NthPiece(const wchar_t* p, size_t n, uint32_t k, const wchar_t*& piece, size_t& length)
{
    const wchar_t* end = p + n;
    for (uint32_t i = 0; i < k; ++i) {
        const wchar_t* cr = std::wmemchr(p, L'\r', size_t(end - p));
        if (!cr) {
            piece = L"";
            length = 0;
            return;
        }
        p = cr + 1;
    }
    const wchar_t* cr = std::wmemchr(p, L'\r', size_t(end - p));
    piece = p;
    length = size_t((cr ? cr : end) - p);
}

} // namespace

bool clMediaLibDatabase::InsertRow(uint32_t position, const FileNameEntry& name, uint32_t artIndex, XStr& error)
{
    FindRowSlots();
    // What the tags are made to say before their row is written, as NTag's
    // TakeValue and Set would leave them: a compilation flag is "1" or
    // nothing, and the grouping fields never stay empty.
    {
        TextSpan& compilation = rowSlots[compilationSlot];
        compilation = SpanToInt64(compilation.p, compilation.n) != 0 ? TextSpan{L"1", 1} : TextSpan{};
    }
    for (const auto& [slot, text] : defaultSlots)
        if (rowSlots[slot].n == 0)
            rowSlots[slot] = TextSpan{text, std::wcslen(text)};

    Cell* cell = cells[fill].data() + size_t(pendingRows) * rowColumns;
    const auto number = [&cell](int64_t v) {
        cell->IsText = false;
        cell->Number = v;
        ++cell;
    };
    (cell++)->IsText = false;  // iId: null, SQLite gives the row its id
    number(position);
    for (uint64_t stamp : {name.FileModTime, name.FileCreateTime}) {
        if (stamp <= uint64_t(INT64_MAX)) {
            number(int64_t(stamp));
        } else {
            // As text, as the number would be written into SQL.
            cell->IsText = true;
            (cell++)->Text = std::to_string(stamp);
        }
    }
    number(int32_t(artIndex));

    for (const ColumnPlan& plan : plans) {
        const uint32_t count = plan.Spec->Count;
        const TextSpan value = rowSlots[plan.FieldSlot];
        const TextSpan sortValue = plan.SortSlot != kNoSlot ? rowSlots[plan.SortSlot] : TextSpan{};
        // Most values have one part: only those of several are cut up.
        const bool several = count > 0 && HasCR(value.p, value.n);
        const bool sortSeveral = count > 0 && HasCR(sortValue.p, sortValue.n);
        for (uint32_t k = 0; k <= count; ++k) {
            TextSpan piece;
            if (several)
                NthPiece(value.p, value.n, k, piece.p, piece.n);
            else if (k == 0)
                piece = value;
            if (k > 0 && piece.n == 0) {
                number(0);
                continue;
            }
            if (!plan.Spec->IsValueTable()) {
                if (plan.Integer) {
                    number(SpanToInt64(piece.p, piece.n));
                } else {
                    cell->IsText = true;
                    SpanToUtf8(piece.p, piece.n, (cell++)->Text);
                }
                continue;
            }
            TextSpan sortPiece;
            if (sortSeveral)
                NthPiece(sortValue.p, sortValue.n, k, sortPiece.p, sortPiece.n);
            else if (k == 0)
                sortPiece = sortValue;
            uint32_t albumArtist = 0, artist = 0;
            static constexpr wchar_t kUnknownAlbum[] = L"(Unknown Album)";
            if (plan.Album && !(piece.n == std::size(kUnknownAlbum) - 1 &&
                                std::wmemcmp(piece.p, kUnknownAlbum, piece.n) == 0)) {
                // The first of several values, as GetFirstValue gives it.
                const auto first = [this](uint32_t slot) {
                    TextSpan v = rowSlots[slot];
                    if (const wchar_t* cr = std::wmemchr(v.p, L'\r', v.n))
                        v.n = size_t(cr - v.p);
                    return v;
                };
                albumArtist = AddValue(albumArtistTable, first(albumArtistSlot), first(albumArtistSortSlot), 0, 0);
                artist = AddValue(artistTable, first(artistSlot), first(artistSortSlot), 0, 0);
            }
            number(AddValue(plan.Table, piece, sortPiece, albumArtist, artist));
        }
    }
    ++pendingRows;
    return pendingRows < slabRows || PassBatch(error);
}

bool clMediaLibDatabase::StepRows(sqlite3_stmt* statement, const Cell* cell, uint32_t rows, XStr& error)
{
    sqlite3_reset(statement);
    int column = 1;
    for (uint32_t r = 0; r < rows; ++r) {
        sqlite3_bind_null(statement, column++);
        ++cell;
        for (uint32_t c = 1; c < rowColumns; ++c, ++cell, ++column) {
            if (cell->IsText)
                sqlite3_bind_text(statement, column, cell->Text.data(), int(cell->Text.size()), SQLITE_STATIC);
            else
                sqlite3_bind_int64(statement, column, cell->Number);
        }
    }
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = XStr(L"Unable to add a track to the query database: ", SqliteMessage(db).p);
        return false;
    }
    return true;
}

bool clMediaLibDatabase::PassBatch(XStr& error)
{
    pendingRows = 0;
    if (!inserter.joinable())
        return StepSlab(cells[fill].data(), slabRows, error);
    std::unique_lock<std::mutex> lock(insertLock);
    insertWake.wait(lock, [this] { return passedBatch < 0 && !inserterBusy; });
    if (inserterFailed) {
        error = inserterError;
        return false;
    }
    passedBatch = fill;
    fill ^= 1;  // free: the batch before it has gone in
    insertWake.notify_all();
    return true;
}

void clMediaLibDatabase::InsertBatches()
{
    std::unique_lock<std::mutex> lock(insertLock);
    for (;;) {
        insertWake.wait(lock, [this] { return passedBatch >= 0 || inserterStop; });
        if (passedBatch < 0)
            return;  // stopped with nothing left
        const int batch = passedBatch;
        passedBatch = -1;
        inserterBusy = true;
        lock.unlock();
        XStr error;
        const bool ok = StepSlab(cells[batch].data(), slabRows, error);
        lock.lock();
        inserterBusy = false;
        if (!ok && !inserterFailed) {
            inserterFailed = true;
            inserterError = error;
        }
        insertWake.notify_all();
    }
}

bool clMediaLibDatabase::StopInserter(XStr& error)
{
    if (!inserter.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(insertLock);
        inserterStop = true;
    }
    insertWake.notify_all();
    inserter.join();
    // The thread has ended: what it left is read without the lock.
    inserterStop = false;
    passedBatch = -1;
    if (!inserterFailed)
        return true;
    inserterFailed = false;
    error = inserterError;
    return false;
}

bool clMediaLibDatabase::FlushRows(XStr& error)
{
    const bool ok = StopInserter(error);
    const uint32_t rows = pendingRows;
    pendingRows = 0;
    return !ok || rows == 0 || StepSlab(cells[fill].data(), rows, error) ? ok : false;
}

bool clMediaLibDatabase::StepSlab(const Cell* rowCells, uint32_t rows, XStr& error)
{
    if (!insert)
        return true;
    uint32_t r = 0;
    for (; insertBatch && rows - r >= batchRows; r += batchRows)
        if (!StepRows(insertBatch, rowCells + size_t(r) * rowColumns, batchRows, error))
            return false;
    for (; r < rows; ++r)
        if (!StepRows(insert, rowCells + size_t(r) * rowColumns, 1, error))
            return false;
    return true;
}

void clMediaLibDatabase::PlanColumns()
{
    plans.clear();
    tagSlots.clear();
    for (const ColumnSpec& spec : Columns) {
        ColumnPlan plan;
        plan.Spec = &spec;
        plan.Field = spec.FieldName();
        plan.SortField = SortFieldOf(plan.Field);
        plan.FieldSlot = SlotOf(plan.Field.p);
        plan.SortSlot = plan.SortField ? SlotOf(plan.SortField) : kNoSlot;
        plan.Integer = !spec.IsValueTable() && XStrEqualNoCase(spec.Type.p, L"iNTeGeR");
        plan.Album = XStrEqualExact(spec.Name.p, L"t_album");
        plan.Table = spec.IsValueTable() ? FindValueTable(spec.Name.p) : nullptr;
        plans.push_back(std::move(plan));
    }
    albumArtistTable = FindValueTable(L"t_album artist");
    artistTable = FindValueTable(L"t_artist");
    compilationSlot = SlotOf(L"Compilation");
    albumArtistSlot = SlotOf(L"album artist");
    albumArtistSortSlot = SlotOf(L"album artist sort");
    artistSlot = SlotOf(L"artist");
    artistSortSlot = SlotOf(L"artist sort");
    static const wchar_t* const kDefaults[][2] = {
        {L"artist", L"(Unknown Artist)"},      {L"album", L"(Unknown Album)"},
        {L"genre", L"(Unknown Genre)"},        {L"Style", L"(Unknown Style)"},
        {L"Composer", L"(Unknown Composer)"},  {L"conductor", L"(Unknown Conductor)"},
    };
    defaultSlots.clear();
    for (const auto& pair : kDefaults)
        defaultSlots.emplace_back(SlotOf(pair[0]), pair[1]);
    slotsByLength.clear();
    for (uint32_t s = 0; s < tagSlots.size(); ++s) {
        const size_t length = tagSlots[s].Name.size();
        if (slotsByLength.size() <= length)
            slotsByLength.resize(length + 1);
        slotsByLength[length].push_back(s);
    }
}

// ------------------------------------------------------------ build

void clMediaLibDatabase::FinalizeInserts()
{
    XStr unused;
    StopInserter(unused);
    sqlite3_finalize(insert);
    sqlite3_finalize(insertBatch);
    insert = insertBatch = nullptr;
    pendingRows = 0;
    fill = 0;
    cells[0] = {};
    cells[1] = {};
}

void clMediaLibDatabase::FinishBuild()
{
    ++rowsVersion;
    FinalizeInserts();
    if (db && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    SortAll(_FileNameToDB, [](const STFileNameToDB* e) { return e->FileName; });
    for (int64_t i = 0; i < ValueTables.Count(); ++i) {
        STATable* table = ValueTables.GetAt(i);
        SortAll(table->_TableEntry, [](const STTableEntries* e) { return e->Key.p; });
        table->BuildIndex = {};
        table->LastValue = {};
        table->LastSort = {};
        table->LastIndex = kNone;
    }
}

bool clMediaLibDatabase::Build(XEvent* abort, XStr& error, DatabaseFileReader& artReader,
                               DatabaseFileReader& tagReader)
{
    error.Empty();
    Reset();
    if (!LoadColumnSpecs(error))
        return false;
    for (const ColumnSpec& spec : Columns)
        if (spec.IsValueTable()) {
            STATable* table = ValueTables.New(true);
            table->Name = spec.Name;
            AddValue(FindValueTable(spec.Name.p), TextSpan{}, TextSpan{}, 0, 0);
        }
    // The placeholder cover is element 0 from the start, also of an empty
    // library.
    {
        std::lock_guard<std::mutex> lock(artLock);
        AddPlaceholderLocked();
    }

    if (!OpenSql()) {
        error = kUnableToOpen;
        return false;
    }
    // The table and all its rows are made in one transaction.
    std::string sql;
    ToUtf8(CreateTableSql(Columns).p, sql);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = kUnableToOpen;
        Close();
        return false;
    }
    // Rows go in batches of one statement each: SQLite's work per statement
    // (starting it, the AUTOINCREMENT counter) is then done once a batch.
    rowColumns = TableColumnCount(Columns);
    const int parameters = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    batchRows = std::clamp<uint32_t>(uint32_t(std::max(parameters, 1)) / rowColumns, 1, kBatchRows);
    for (sqlite3_stmt** statement : {&insert, &insertBatch}) {
        const uint32_t rows = statement == &insert ? 1 : batchRows;
        sql = "INSERT INTO uMediaTable VALUES";
        for (uint32_t r = 0; r < rows; ++r) {
            sql += r ? ",(?" : "(?";
            for (uint32_t c = 1; c < rowColumns; ++c)
                sql += ",?";
            sql += ")";
        }
        if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()) + 1, statement, nullptr) != SQLITE_OK) {
            error = kUnableToOpen;
            Close();
            return false;
        }
    }
    // The index first: its record count sizes the blocks that the
    // per-track lists are made in, and the row slabs.
    bool ok = LoadFileAndArtIndex(FileIndex, ArtIndex);
    // A slab holds no more rows than the library has: a small library then
    // does not clear and fill megabytes of cells it never uses.
    const uint32_t records = uint32_t(std::min<int64_t>(FileIndex.Count(), batchRows * kSlabBatches));
    slabRows = std::max<uint32_t>(records, 1);
    pendingRows = 0;
    fill = 0;
    cells[0].assign(size_t(slabRows) * rowColumns, Cell{});
    // The second slab and the inserter thread only where the rows fill
    // enough slabs for the overlap to pay for the hand-offs between the
    // threads; the rows of a small library go in from here.
    if (FileIndex.Count() >= ThreadedBuildFrom) {
        cells[1].assign(size_t(slabRows) * rowColumns, Cell{});
        try {
            inserter = std::thread(&clMediaLibDatabase::InsertBatches, this);
        } catch (const std::system_error&) {
            // Without a thread the batches go in from here.
        }
    }

    FileNames.Reserve(FileIndex.Count());
    _FileNameToDB.lstItems.Reserve(FileIndex.Count());
    _FileNameToDB.lstSorted.Reserve(FileIndex.Count());
    LoadFileNameList(FileNames);
    keyToName.resize(size_t(FileNames.Count()));
    for (int64_t i = 0; i < FileNames.Count(); ++i)
        keyToName[size_t(i)] = uint64_t(FileNames.GetAt(i)->FileKey) << 32 | uint64_t(i);
    std::sort(keyToName.begin(), keyToName.end());
    keyHint = 0;
    for (int64_t i = ArtIndex.Count() - 1; i >= 0; --i)
        artPosByCover[CoverKey(ArtIndex.GetAt(i)->ArtCRC, ArtIndex.GetAt(i)->ArtSize)] = uint32_t(i);
    // The tags' blocks lie in the order of the index, so they are read
    // through one window of a few MiB: a copy of the whole file (hundreds of
    // megabytes) would be faulted in page by page only to be read once.
    // Later reads of single records go to the file.
    ok = ok && artReader.Open(AlbumArtsPath().p) && tagReader.OpenInPlace(InfPropsNTagsPath().p);
    if (!ok)
        error = kIndexesCorrupted;
    tagWindow.Start(tagReader);

    PlanColumns();
    const std::wstring delimiter(GetMultiValDelimiter().p);
    for (uint32_t i = 0; ok && i < FileIndex.Count(); ++i) {
        if (abort && i % kAbortCheckInterval == 0 && abort->IsSet())
            break;
        const FileIndexRecord* record = FileIndex.GetAt(i);
        if (record->State != kFileStateProcessed)
            continue;
        const uint32_t artIndex = CacheArt(*record, artReader);
        if (!ReadRowTags(*record, tagWindow, delimiter)) {
            error = kIndexesCorrupted;
            ok = false;
            break;
        }
        const uint32_t nameIndex = NextFileIndexByKey(record->FileKey);
        if (nameIndex == kNone)
            continue;
        const FileNameEntry* name = FileNames.GetAt(nameIndex);
        AddFileName(name->Path, nameIndex, i, artIndex);
        ok = InsertRow(i, *name, artIndex, error);
    }
    // The rows made before an abort or a damaged record stay.
    if (!FlushRows(error))
        ok = false;
    tagWindow.Release();
    FinishBuild();
    return ok;
}
