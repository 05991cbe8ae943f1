// The query database of the metadata browser: an SQLite database held only
// in memory, with one table "uMediaTable" of one row per library file, made
// from the library's index files on every build. Columns that the browser
// groups by hold the index of their value in a value table beside the
// database, so that grouping compares integers and every distinct value
// (with its sort text) exists once. The engine also keeps the index files it
// read, a cache of the covers the rows use and the tracks sorted by file
// name.
//
// Safety: every value reaches SQLite as a bound parameter of one prepared
// statement, column names and types pass the checks of ColumnFields.h before
// they are written into SQL, Exec runs one statement that only reads, and
// the connection refuses ATTACH, DETACH and PRAGMA.
//
// Concurrency: the engine takes no lock of its own, and the connection has
// none either (SQLite's lock around each call is left out): a build and the
// Exec calls must not overlap; the browse engine runs them under its lock.
// ReadFileRecord may run on several threads at once. During the build of a
// large library a second thread inserts the rows; it has ended when Build
// returns.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "library/database/DatabaseFiles.h"
#include "library/query/ColumnFields.h"
#include "tags/model/NTagRaw.h"

class NTag;
struct sqlite3;
struct sqlite3_stmt;

namespace clMediaLibDatabase_structs {

// A track of the name-sorted list.
struct STFileNameToDB {
    // The part of the path after the last "/": it points into the path of
    // the file-name entry, which lives as long as this list.
    const wchar_t* FileName = L"";
    uint32_t FileNameIndex;   // index in the file-name list
    uint32_t FileIndexIDX;    // position of its record in the index records (the row's FileIndexIDX)
    uint32_t ArtIndex;        // its cover in the art cache
};

// Ordered by file name, ASCII case ignored; equal names keep the order in
// which they were added.
class FileNameToDBList : public XBinarySortList<STFileNameToDB> {
public:
    // other: a const STFileNameToDB*.
    int Compare(const STFileNameToDB* element, const void* other) override;
};

// One distinct value of a value table. Its index is its position in the
// table's insertion order; index 0 is the empty value.
struct STTableEntries {
    XStr Value;                     // the tag value, CR replaced by "; "
    XStr Key;                       // Value upper-cased (ASCII letters)
    XStr SortValue;                 // the matching sort tag, may be empty
    uint32_t AlbumArtistIndex = 0;  // "t_album" entries: the album artist's index in "t_artist"
    uint32_t ArtistIndex = 0;       // "t_album" entries: the artist's index; 0 when the tracks name several
};

// Ordered by key; equal keys keep their insertion order.
class TableEntryList : public XBinarySortList<STTableEntries> {
public:
    // other: a const STTableEntries*.
    int Compare(const STTableEntries* element, const void* other) override;
};

struct STATable {
    XStr Name;                  // the column spec's name, "t_" included
    TableEntryList _TableEntry;
    // While a build runs: key + NUL + sort value -> index.
    std::unordered_map<std::wstring, uint32_t> BuildIndex;
    // While a build runs: the value and sort value last asked for, as given,
    // and their index (the tracks of an album mostly come one after another).
    std::wstring LastValue, LastSort;
    uint32_t LastIndex = 0xFFFFFFFFu;
    // The entry at an index of insertion order, or null.
    const STTableEntries* At(uint32_t index) const;
    uint32_t Count() const { return uint32_t(_TableEntry.lstItems.Count()); }
};

} // namespace clMediaLibDatabase_structs

struct ArtCacheEntry {
    uint32_t ArtCRC = 0;
    uint32_t ArtSize = 0;
    XMem Bytes;
};

class clMediaLibDatabase {
public:
    // SQLite's row callback form: context, column count, values, names; a
    // result other than 0 stops the statement.
    using RowCallback = int (*)(void* context, int columns, char** values, char** names);

    inline static constexpr const wchar_t* kUnableToOpen = L"Unable to open database";
    inline static constexpr const wchar_t* kIndexesCorrupted =
        L"Error reading internal indexes, please clear database and try again";
    inline static constexpr uint32_t kNone = 0xFFFFFFFFu;

    clMediaLibDatabase();
    ~clMediaLibDatabase();
    clMediaLibDatabase(const clMediaLibDatabase&) = delete;
    clMediaLibDatabase& operator=(const clMediaLibDatabase&) = delete;

    // Rebuilds everything from the index files of the profile folder. False
    // with a message in error: "Unable to open database", the
    // internal-indexes message, or what is wrong with
    // "IDTagDatabaseFields.txt". A set abort event ends the build early with
    // success and the rows made so far. The readers stay open for later
    // ReadFileRecord calls.
    bool Build(XEvent* abort, XStr& error, DatabaseFileReader& artReader, DatabaseFileReader& tagReader);
    // From this many index records on, Build inserts the rows on a thread of
    // its own while it works out the next ones; below, the hand-offs
    // between the threads cost more than the overlap gains.
    int64_t ThreadedBuildFrom = 16384;

    // Runs one statement that only reads; each row goes to the callback.
    // Always true; error receives SQLite's message, or says why the
    // statement was refused (several statements, or one that writes), and
    // is empty otherwise.
    bool Exec(const wchar_t* sql, XStr& error, RowCallback callback, void* context);
    // The same with values bound to the statement's "?" parameters, in
    // order: what came from tags or the user reaches SQLite only this way.
    struct BoundValue {
        bool IsText = false;
        int64_t Number = 0;
        std::string Text;  // UTF-8
    };
    bool Exec(const wchar_t* sql, const std::vector<BoundValue>& values, XStr& error, RowCallback callback,
              void* context);

    // Position in the name-sorted order of the track with that path (ASCII
    // case ignored), or kNone.
    uint32_t FindFile(const XStr& path);
    // Index of the file-name entry with that key, or kNone.
    uint32_t FindFileIndexByKey(uint32_t key) const;

    // One file's record: its cover index in the art cache (0 the
    // placeholder, kNone when the cover cannot be found or read), tags,
    // properties and audio information. False for a record whose state is
    // not 0 or whose block cannot be read. May be called from several
    // threads at once.
    bool ReadFileRecord(const FileIndexRecord& record, DatabaseFileReader& artReader, DatabaseFileReader& tagReader,
                        uint32_t& artIndex, NTag& tags, NTag& props, STSnAudioInfo& info);

    // The value table of a column name ("t_album artist" is the "t_artist"
    // table), or null.
    clMediaLibDatabase_structs::STATable* FindValueTable(const wchar_t* columnName);
    // The text of a value index of a table; empty when out of range.
    XStr ValueText(const wchar_t* columnName, uint32_t index);

    // Art cache: count, and a copy of an entry's bytes (false, out emptied,
    // when the index is out of range).
    uint32_t ArtCacheCount();
    bool CopyArt(uint32_t index, XMem& out);

    // Closes the connection (queries then find nothing).
    void Close();
    bool IsOpen() const { return db != nullptr; }
    // Changes whenever the rows may have changed (a build begins or ends,
    // the connection closes): what was worked out from the rows is stale
    // when this differs from the value it was made with.
    uint64_t RowsVersion() const { return rowsVersion; }

    // ---- what the build made, read by the browse engine between builds ----
    clMediaLibDatabase_structs::FileNameToDBList _FileNameToDB;
    XStrList ColumnSpecs;               // "name,count,type"
    std::vector<ColumnSpec> Columns;    // the same, parsed
    XObjNoName<clMediaLibDatabase_structs::STATable> ValueTables;
    FileNameEntryList FileNames;        // pooled paths: copy them, never move them out
    FileIndexList FileIndex;
    ArtIndexList ArtIndex;

private:
    // A stretch of a text (no NUL inside it).
    struct TextSpan {
        const wchar_t* p = L"";
        size_t n = 0;
    };
    // What a build works out once for each column spec.
    struct ColumnPlan {
        const ColumnSpec* Spec = nullptr;
        XStr Field;                      // the tag field it holds
        const wchar_t* SortField = nullptr;  // that field's sort tag, or null
        uint32_t FieldSlot = 0;          // where the row's value of Field is found (rowSlots)
        uint32_t SortSlot = kNoSlot;     // the same of SortField
        bool Integer = false;            // a plain INTEGER column: the number is bound
        bool Album = false;              // "t_album": its values link the album and track artists
        clMediaLibDatabase_structs::STATable* Table = nullptr;  // value columns: the table, null when missing
    };

    inline static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
    // A value of a row ready to be bound.
    struct Cell {
        bool IsText = false;
        int64_t Number = 0;
        std::string Text;  // UTF-8
    };

    bool LoadColumnSpecs(XStr& error);
    bool OpenSql();
    void Reset();
    void PlanColumns();
    uint32_t AddValue(clMediaLibDatabase_structs::STATable* table, TextSpan value, TextSpan sortValue,
                      uint32_t albumArtistIndex, uint32_t artistIndex);
    // AddValue without its memory of the last value.
    uint32_t LookUpValue(clMediaLibDatabase_structs::STATable* table, TextSpan value, TextSpan sortValue,
                         uint32_t albumArtistIndex, uint32_t artistIndex);
    void AddFileName(const XStr& path, uint32_t fileNameIndex, uint32_t fileIndexIDX, uint32_t artIndex);
    // A record's cover in the art cache, added when it is not there yet: 0
    // the placeholder, kNone when it cannot be found or read.
    uint32_t CacheArt(const FileIndexRecord& record, DatabaseFileReader& artReader);
    // Reads a record's tags into rowTags as ReadFileRecord would (properties
    // and audio information checked, not kept), multi-value delimiters
    // turned into CRs; false when the block is damaged.
    bool ReadRowTags(const FileIndexRecord& record, DatabaseFileWindow& tagWindow, const std::wstring& delimiter);
    // The slot of a tag name (ASCII case ignored), added when new.
    uint32_t SlotOf(const wchar_t* name);
    // Fills rowSlots: for every slot the value of the first of rowTags with
    // that name (ASCII case ignored), empty when there is none.
    void FindRowSlots();
    // Works out a row's values into the cells of the next pending row; the
    // pending rows go to SQLite when a batch is full.
    bool InsertRow(uint32_t position, const FileNameEntry& name, uint32_t artIndex, XStr& error);
    // A full slab of pending rows to SQLite: to the inserting thread when
    // there is one (after the slab before has gone in), else here.
    bool PassBatch(XStr& error);
    // The end of the rows: waits for the inserting thread and ends it, then
    // inserts the pending rows one by one.
    bool FlushRows(XStr& error);
    bool StepRows(sqlite3_stmt* statement, const Cell* cells, uint32_t rows, XStr& error);
    // Rows in full batches, the rest one by one.
    bool StepSlab(const Cell* cells, uint32_t rows, XStr& error);
    // The inserting thread: inserts each slab passed to it.
    void InsertBatches();
    // Ends the inserting thread after the batch it has; false (with its
    // message) when a batch failed.
    bool StopInserter(XStr& error);
    void FinishBuild();
    void FinalizeInserts();
    // Element 0 of the art cache, the placeholder cover, when the cache is empty.
    void AddPlaceholderLocked();

    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;       // one row
    sqlite3_stmt* insertBatch = nullptr;  // batchRows rows
    uint32_t batchRows = 1;
    uint32_t rowColumns = 0;
    uint32_t slabRows = 1;                // batches' worth of rows passed on at a time
    uint32_t pendingRows = 0;
    // Two slabs of slabRows rows of rowColumns values: the build fills one
    // while the inserting thread has SQLite insert the other, so that
    // working out the rows and inserting them take two cores. The batches go
    // in in the order they are filled, and only one thread uses the
    // connection at a time (the build's thread before and after).
    std::vector<Cell> cells[2];
    int fill = 0;                         // the batch being filled
    std::thread inserter;
    std::mutex insertLock;
    std::condition_variable insertWake;
    int passedBatch = -1;                 // the batch passed and not yet taken
    bool inserterBusy = false, inserterStop = false, inserterFailed = false;
    XStr inserterError;
    uint64_t rowsVersion = 0;
    std::vector<ColumnPlan> plans;
    // The tag names a row is looked up by, each once (ASCII case ignored),
    // and a row's values of them.
    struct Slot {
        std::wstring Name;
    };
    // (not "slots", which Qt defines as a macro for the widgets that include this)
    std::vector<Slot> tagSlots;
    std::vector<TextSpan> rowSlots;
    std::vector<uint8_t> slotFound;
    std::vector<std::vector<uint32_t>> slotsByLength;  // name length -> its slots
    uint32_t compilationSlot = 0, albumArtistSlot = 0, albumArtistSortSlot = 0, artistSlot = 0, artistSortSlot = 0;
    std::vector<std::pair<uint32_t, const wchar_t*>> defaultSlots;  // slot, the text an empty value becomes
    clMediaLibDatabase_structs::STATable* albumArtistTable = nullptr;  // where "t_album" links lead
    clMediaLibDatabase_structs::STATable* artistTable = nullptr;
    // The track whose row is being made: its texts decoded into buffers that
    // the whole build reuses, without an allocation per tag or cell.
    std::vector<wchar_t> tagUnits, propUnits;
    std::vector<RawTagText> rowTags, propTexts;
    DatabaseFileWindow tagWindow;

    // File key << 32 | file-name index, ascending: the first entry of a key
    // is the one found. One block instead of a node per file.
    std::vector<uint64_t> keyToName;
    size_t keyHint = 0;  // where the build's next look-up likely is
    // FindFileIndexByKey for the build: records and file names mostly come in
    // the same order, so the entry after the last hit is tried first.
    uint32_t NextFileIndexByKey(uint32_t key);
    std::unordered_map<uint64_t, uint32_t> artPosByCover; // (CRC, size) -> art index entry

    // Guards the art cache, which ReadFileRecord grows from any thread.
    std::mutex artLock;
    XObjNoName<ArtCacheEntry> artCache;
    std::unordered_map<uint64_t, uint32_t> cacheByCover;  // (CRC, size) -> cache index
};
