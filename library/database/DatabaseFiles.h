// The library database: plain headerless little-endian files in the profile
// folder, their paths and record layouts, the retrying opens that stand in
// for waiting on a lock, the loaders of the index files, a random-access
// reader of one file, the process-wide path table of the undo journals and
// the deletion of the database.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/files/XFile.h"
#include "base/files/XMemFile.h"
#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"

class NTag;

// ---- locations ----
// The profile folder ("<application data>/Cadenzio/") joined with the name;
// the folder itself for a null or empty name.
XStr DatabaseFilePath(const wchar_t* fileName);
XStr FileIndexPath();
XStr FingerPrintsPath();
XStr InfPropsNTagsPath();
XStr AlbumArtsIdxPath();
XStr AlbumArtsPath();
XStr FileNameListPath();
XStr DataBaseRevisionPath();
XStr UndoFileIndexPath();
XStr UndoArtPath();
XStr UndoExternalArtPath();
XStr UndoTagPath();
XStr OnlyUpdateTagsInFileNamesPath();
XStr TPResultCachePath();
XStr TPTocLookupPath();
XStr TPIgnoredAlbumsPath();
XStr ProcessingErrorsPath();
XStr IDTagDatabaseFieldsPath();
XStr IDTagBrowseTreePath();
XStr DeDupHiddenPath();
XStr DefaultTagEditPath();

inline constexpr uint32_t kDatabaseRevision = 3;

// ---- record layouts ----
enum : uint8_t {
    kFileStateProcessed = 0,
    kFileStateFailed = 1,
    kFileStateUnsupported = 3,
};
inline constexpr uint64_t kNoFingerPrint = ~uint64_t(0);

#pragma pack(push, 1)
// One record of "FileIndex.bin" (record i at i x 61).
struct FileIndexRecord {
    uint32_t FileKey;         // key in "FileNameList.bin"
    uint64_t FileStamp;       // the file's modification time when it was processed
    uint8_t State;            // kFileState...
    uint64_t FingerPrintPos;  // offset in "FingerPrints.bin", kNoFingerPrint when none
    uint32_t ArtCRC;          // CRC-32 of the stored cover, 0 when none
    uint32_t ArtSize;         // its size, 0 when none
    uint64_t InfoPos;         // offset of the block in "InfPropsNTags.bin"
    uint32_t PropsSize;       // bytes of the properties part of that block
    uint32_t TagsSize;        // bytes of the tags part
    uint64_t Reserved1;       // written 0
    uint64_t Reserved2;       // written 0
};
// One entry of "AlbumArtsIdx.bin": each distinct cover once.
struct ArtIndexEntry {
    uint32_t ArtCRC;
    uint32_t ArtSize;
    uint64_t ArtPos;          // offset in "AlbumArts.bin"
};
#pragma pack(pop)
static_assert(sizeof(FileIndexRecord) == 61, "FileIndexRecord is stored as 61 bytes");
static_assert(sizeof(ArtIndexEntry) == 16, "ArtIndexEntry is stored as 16 bytes");

// One line of "FileNameList.bin".
struct FileNameEntry {
    uint32_t FileKey = 0;
    uint64_t FileModTime = 0;     // Windows file time from whole seconds
    uint64_t FileCreateTime = 0;  // the same of the birth time
    XStr Path;
};

class FileIndexList : public XObjNoName<FileIndexRecord> {
public:
    FileIndexRecord* AddNew(bool zero = true, int64_t index = -1) { return New(zero, index); }
    // The first record of that key, or null.
    FileIndexRecord* FindByKey(uint32_t key) const;
    // Deletes every record for which drop(index, record) is true, keeping
    // the order of the others, in one pass; returns how many went.
    template <class Drop>
    int64_t DeleteWhere(Drop drop);
};

template <class Drop>
int64_t FileIndexList::DeleteWhere(Drop drop)
{
    int64_t kept = 0;
    const int64_t count = lstObjs._Count;
    for (int64_t i = 0; i < count; ++i) {
        FileIndexRecord* r = GetAt(i);
        if (drop(i, *r)) {
            if (ActiveObj == r)
                ActiveObj = nullptr;
            Destroy(r);
        } else {
            lstObjs.Items[kept++] = reinterpret_cast<uint64_t>(r);
        }
    }
    lstObjs._Count = kept;
    return count - kept;
}

class ArtIndexList : public XObjNoName<ArtIndexEntry> {
public:
    ArtIndexEntry* AddNew(bool zero = true, int64_t index = -1) { return New(zero, index); }
    // The entry of that cover, or null.
    ArtIndexEntry* Find(uint32_t crc, uint32_t size) const;
};

class FileNameEntryList : public XObjNoName<FileNameEntry> {
public:
    FileNameEntryList() = default;
    ~FileNameEntryList() { Clear(); }
    FileNameEntry* AddNew(bool zero = false, int64_t index = -1) { return New(zero, index); }
    void DeleteAll()
    {
        Clear();
        pathBlocks.clear();
        pathFree = 0;
    }

    // Set on a list that is read and not changed (a build's copy of the
    // file): the parsers then put the paths of the entries they add into a
    // few large blocks the list owns, instead of an allocation per path. Such
    // a Path shares its text (XStr with no buffer of its own): copies of it
    // are made as usual, but it must not be moved out of the list, which
    // frees the blocks on DeleteAll and when it goes.
    bool PooledPaths = false;
    // Room for n units (terminator included) in the blocks, or null.
    wchar_t* PathRoom(size_t n);

private:
    struct PathBlock {
        wchar_t* Units = nullptr;
        size_t Bytes = 0;
        PathBlock(wchar_t* units, size_t bytes) : Units(units), Bytes(bytes) {}
        PathBlock(PathBlock&& other) noexcept : Units(other.Units), Bytes(other.Bytes) { other.Units = nullptr; }
        PathBlock(const PathBlock&) = delete;
        PathBlock& operator=(const PathBlock&) = delete;
        PathBlock& operator=(PathBlock&&) = delete;
        ~PathBlock();
    };
    std::vector<PathBlock> pathBlocks;
    size_t pathFree = 0;  // units left at the end of the last block
};

// ---- "InfPropsNTags.bin" blocks: the 68-byte audio information, then the
// properties and the tags in the raw form of the tag model ----
// Appends one block to out; the two sizes are those to put in the record.
bool AppendInfoBlock(XMem& out, const STSnAudioInfo& info, const NTag* props, const NTag* tags,
                     uint32_t& propsSize, uint32_t& tagsSize);
// The same with the properties and tags already in the raw form (as a scan
// worker hands them over); their sizes are those to put in the record.
// False when a size does not fit 32 bits or memory runs out.
bool AppendRawInfoBlock(XMem& out, const STSnAudioInfo& info, const XMem& props, const XMem& tags);

// ---- opening ----
// Read-only with a shared non-blocking lock, retried 20 times 20 ms apart
// (the abort event, when set, ends the retries with false). A missing file
// is a success with the file left closed.
bool OpenDatabaseFileRetry(const wchar_t* path, XFile& file, XEvent* abort = nullptr);
// Read and write, created when missing, with a shared non-blocking lock
// (readers keep reading complete records while the one scan appends; the
// scan's cross-process lock keeps the writers to one); 20 attempts 20 ms apart.
bool OpenDatabaseFileForUpdate(const wchar_t* path, XFile& file);
// "OnlyUpdateTagsInFileNames.bin" for reading and writing under its exclusive
// lock, created when missing. Its holders keep the lock briefly, but the scan
// holds it while a shortened list is flushed and renamed into place, which
// a slow disk can make last: a held lock is tried again 50 ms apart for
// about 5 s.
bool OpenOnlyUpdateTagsList(XFile& file);

// ---- loaders ----
// Empties both lists and loads "FileIndex.bin" and "AlbumArtsIdx.bin" up to
// their last complete record. False only when a file exists but cannot be
// opened.
bool LoadFileAndArtIndex(FileIndexList& files, ArtIndexList& arts);
// The entries of "FileNameList.bin" (empty when it is missing or locked).
void LoadFileNameList(FileNameEntryList& list);
// Parses the whole open file: line 1 the next free key, then one entry per
// line of exactly four "{_; _}"-separated fields; other lines are skipped.
void ReadFileNameList(XFile& file, FileNameEntryList& list, uint32_t& nextKey);
// The same over bytes in memory.
void ParseFileNameList(const void* bytes, size_t size, FileNameEntryList& list, uint32_t& nextKey);
// The whole list in its file form; false (and nothing to write) when the
// memory for it cannot be had.
bool BuildFileNameList(const FileNameEntryList& list, uint32_t nextKey, XMem& out);
// A file renamed outside a scan keeps its library record: the entry of the
// old path in "FileNameList.bin" takes the new path (key and times stay, so
// the next scan finds the record current). True when the list holds no
// entry of the old path or the entry was rewritten; false when the list
// could not be opened or written (it is left as it was).
bool FileNameListReplacePath(const XStr& oldPath, const XStr& newPath);
// The whole file in memory; true with empty contents for a missing file.
bool ReadDatabaseFileToMem(const wchar_t* path, XMemFile& mem);

inline constexpr const wchar_t* kFileNameListSeparator = L"{_; _}";

// Random-access reads of one database file, from a memory copy when one
// could be made, else from the file. Reads never reach past the end of the
// file: a position or size taken from a damaged record fails the read.
class DatabaseFileReader {
public:
    XMemFile Mem;
    XFile File;

    DatabaseFileReader() = default;
    ~DatabaseFileReader();
    DatabaseFileReader(const DatabaseFileReader&) = delete;
    DatabaseFileReader& operator=(const DatabaseFileReader&) = delete;

    bool Open(const wchar_t* path);
    // Open without a memory copy: every read goes to the file (for a reader
    // that visits the blocks once, in order, through a DatabaseFileWindow).
    bool OpenInPlace(const wchar_t* path);
    void Close();
    // The bytes the file holds (0 when nothing is open).
    uint64_t Size() const;
    // True only when exactly length bytes were read at that offset.
    bool ReadAt(uint64_t offset, void* buffer, uint64_t length);
    // length bytes at offset into out; false, without allocating, when they
    // do not lie inside the file.
    bool ReadBlock(uint64_t offset, uint64_t length, XMem& out);
    // The block of a processed record: information, properties and tags (a
    // null output is skipped). False when the block does not lie inside the
    // file or a part does not parse.
    bool ReadInfoBlock(const FileIndexRecord& record, STSnAudioInfo& info, NTag* props, NTag* tags);
    // The bytes of that block (information, then the properties and tags in
    // the sizes the record gives): where they lie in the memory copy, else
    // read into scratch. Null when the block does not lie inside the file.
    const uint8_t* InfoBlockBytes(const FileIndexRecord& record, XMem& scratch);

private:
    bool fromFile = false;
};

// Reads of blocks that lie in (about) file order, through one reused buffer
// of 256 KiB: a pass over a file of hundreds of megabytes then touches no
// new memory, and the buffer stays in the cache between its reads. A block
// that does not lie in the buffer refills it from the block's start; one
// longer than the buffer grows it, never past the bytes the file holds
// (sizes come from records and are not trusted).
class DatabaseFileWindow {
public:
    static constexpr uint64_t kDefaultSize = uint64_t(256) << 10;

    explicit DatabaseFileWindow(uint64_t size = kDefaultSize) : windowSize(size ? size : 1) {}
    // Reads from the reader from now on, the file's size taken once.
    void Start(DatabaseFileReader& reader);
    // The length bytes at offset, valid until the next call; null when they
    // do not lie inside the file or cannot be read.
    const uint8_t* Bytes(uint64_t offset, uint64_t length);
    // The block of a processed record as DatabaseFileReader::InfoBlockBytes.
    const uint8_t* InfoBlockBytes(const FileIndexRecord& record);
    // Gives the buffer back.
    void Release();

private:
    DatabaseFileReader* source = nullptr;
    uint64_t fileSize = 0;
    uint64_t windowSize;
    std::vector<uint8_t> buffer;
    uint64_t start = 0;   // file offset of buffer[0]
    uint64_t filled = 0;  // bytes of the buffer that hold the file's
};

// ---- undo path table ("Undo-FileIndex.bin") ----
inline constexpr uint32_t kUndoFileIndexMarker = 0x83445893u;
inline constexpr uint32_t kUndoIndexNone = 0xFFFFFFFFu;

// The path's undo index, adding it when new; kUndoIndexNone when the file
// cannot be opened for writing or read. Paths are compared exactly.
uint32_t UndoFileIndexAdd(const wchar_t* path);
// The path of an index, empty beyond the table; with reload the table is
// first brought up to date with the file.
XStr UndoFileIndexGetPath(uint32_t index, bool reload);
// Replaces the stored path of an entry; the table is replaced whole
// (ReplaceOpenFile). True when no entry has the old path or the table was
// written; false when it could not be opened, read or written (it is as it
// was).
bool UndoFileIndexReplacePath(const wchar_t* oldPath, const wchar_t* newPath);
// Forgets what the table holds (the next use reads the file again).
void UndoFileIndexForget();

// ---- the undo history, one step at a time ----
// Held while a path's undo index is added and its record appended, while an
// undo finds and uses its record, and by ClearUndoFiles: a clear between
// the two steps of an append would leave a record under an index that the
// next path added takes, and undoing it would bring one file's old tags to
// another. It holds across the program's threads and processes (the named
// lock of the database folder's history); a thread that holds it may take
// it again.
inline constexpr uint32_t kUndoHistoryWaitForever = 0xFFFFFFFFu;
// The name of the named lock: one per database folder, so that the
// histories of two profiles never wait for each other.
XStr UndoHistoryLockName();
class UndoHistoryLock {
public:
    // Waits up to waitMs for the history; Held() says whether it came.
    explicit UndoHistoryLock(uint32_t waitMs = kUndoHistoryWaitForever);
    ~UndoHistoryLock();
    UndoHistoryLock(const UndoHistoryLock&) = delete;
    UndoHistoryLock& operator=(const UndoHistoryLock&) = delete;
    bool Held() const { return held; }

private:
    bool held = false;
};

// Replaces the file a handle holds open (and locked) with the bytes (none
// for an emptied list): they go to a flushed temporary beside it that is
// renamed over it, so that a kill or a failed write at any moment leaves the
// old or the new content, never a mix of both. The handle keeps the old file
// (and its lock) until it is closed; an opener waiting for the lock opens the
// path again once it has it (XFile::Open does), and so gets the new one. The
// handle must have been opened by its path (one attached to a bare
// descriptor names no file to replace). False, with the file as it was, when
// anything of the write failed.
bool ReplaceOpenFile(XFile& file, const void* bytes, size_t size);

// ---- revision ----
// What CheckDatabaseRevision found.
enum class DatabaseRevisionCheck {
    Current,    // "DataBaseRevision.bin" holds this program's revision
    Rewritten,  // missing, empty or cut, and the files read as this revision: it was written again
    Cleared,    // another revision, or a revision file that was not whole before files that do not read
};
// Makes sure the database files are of this program's layout before a scan
// builds on them. Only a whole revision value that differs clears them (the
// undo files stay); a revision file a crash left empty or cut is judged by
// the files themselves: when they read as this layout they stay, and the
// value is written again. The value is written to a temporary that replaces
// the file, never cut and rewritten in place.
DatabaseRevisionCheck CheckDatabaseRevision();
// Whether the database files read as this program's layout: the index files
// hold whole records, and every record points inside the files it names.
bool DatabaseFilesReadAsCurrent();

// ---- clearing ----
// Deletes every database file except the watched-folder list, the ID tags
// column and browse-tree files, "DeDupHidden.bin" and "DefaultTagEdit.txt",
// then the undo files.
void ClearDatabase();
// The same, keeping the undo files: what a change of the database layout
// clears (the history of the user's tag and cover edits does not depend on
// that layout).
void ClearDatabaseKeepingUndo();
// Removes the undo files once no step of the history is under way; false,
// with the files kept, when one still is after waitMs.
bool ClearUndoFiles(uint32_t waitMs = 60000);
