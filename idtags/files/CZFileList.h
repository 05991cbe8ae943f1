// The file list of the ID tags module without a toolkit (what the files
// views, the album editor and the metadata browser share): the two-pass
// background load, the rows, which rows may be edited, cell edits through
// the tag-write queue and renames in place.
//
// The first pass lists the folder (or takes the given files) with their
// file-system properties only; the rows are shown at once. The second pass
// waits until the tag-write queue has drained, then reads each file's tags
// and audio information (from the library while its record is current,
// else from the file) and hands them over in batches, so that the first
// rows fill in while a large folder is still being read. Every load carries
// an identity: results of a load that a newer one superseded are dropped,
// and its threads stop at their next step. The threads never touch the
// rows: everything they find is posted to the main thread, which alone
// owns the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "idtags/files/CZFileListEntry.h"
#include "library/tagwrite/FixTags.h"

class IDTagsModel;
struct STSnAudioInfo;

// Renaming a listed file in place.
enum class CZRenameResult { Renamed, Unchanged, BadName, NameTaken, Gone, Failed };
// Moves the file to newName (shown text, UTF-8) plus its extension in the
// same folder, never over an existing file; keeps the library's record
// and undo records with the file. newPath receives the new path. A file
// no longer at path (moved or deleted behind the program) is Gone. When the
// undo records cannot follow (their table unreadable or damaged), the file
// is moved back and the answer is Failed.
CZRenameResult CZRenameListedFile(const std::string& path, const std::string& newName, std::string& newPath);

class CZFileList : public std::enable_shared_from_this<CZFileList> {
public:
    // How many tag results travel in one hand-over of the second pass.
    static constexpr size_t kInfoBatch = 64;

    using Post = std::function<void(std::function<void()>)>;
    using Lookup = std::function<bool(const std::string& path, NTag& tags, STSnAudioInfo& info)>;

    // post runs a block on the main thread later (performBlockOnMainThread
    // in the program).
    explicit CZFileList(Post post);
    ~CZFileList();

    // ---- what the views set
    // Where the second pass reads tags (null: the file itself).
    void setModel(std::shared_ptr<IDTagsModel> model) { mModel = std::move(model); }
    void setLookup(Lookup lookup) { mLookup = std::move(lookup); }
    // The queue the second pass waits for and edits go to (the program's).
    void setQueue(clFixTags* queue) { mQueue = queue; }
    void setStoreUndo(bool on) { mStoreUndo = on; }
    // Told on the main thread: the rows were replaced; rows changed; every
    // row's tags are in.
    std::function<void()> onRowsReset;
    std::function<void(const std::vector<size_t>& rows)> onRowsChanged;
    std::function<void()> onInfoAllLoaded;
    // Told on the main thread that files were found gone (a rename found
    // nothing at the row's path); their rows have left the list.
    std::function<void(const std::vector<std::string>& paths)> onFilesGone;
    // Runs on the second pass's thread before it reads (tests hold it).
    std::function<void()> beforeInfos;

    // ---- loading
    void setRecursive(bool on) { mRecursive = on; }
    bool recursive() const { return mRecursive; }
    void setCurrentFolder(const std::string& folder);
    void setCurrentFiles(const std::vector<std::string>& paths);
    const std::optional<std::string>& currentFolder() const { return mFolder; }
    // Starts a new load; a load in progress is superseded.
    void refreshFiles();
    bool loading() const { return mLoaderTag != 0; }
    bool allLoaded() const { return mAllLoaded; }

    // Reads the tags of these files' rows again, off the main thread (after
    // writes to them failed, the rows showing what the edits would have
    // made): a row shows what its file holds, a file that can no longer be
    // read keeps its file properties only, and one that is gone leaves the
    // list.
    void rereadFiles(const std::vector<std::string>& paths);
    // The rows of these files leave the list (the files are gone).
    void dropRows(const std::vector<std::string>& paths);

    // ---- rows
    const std::vector<CZFileListEntry>& rows() const { return mRows; }
    size_t rowCount() const { return mRows.size(); }
    const CZFileListEntry& row(size_t i) const { return mRows[i]; }
    std::optional<size_t> rowOfPath(const std::string& path) const;
    // The row's tags arrived (only then its cells may be edited).
    bool canEditRow(size_t row) const;
    bool canEditCell(size_t row, const std::string& key) const;

    // ---- editing (main thread)
    // A cell's new text, as the user typed it: a tag change goes to the
    // queue (several values of a multi-value field split at "; "), a
    // "Filename" renames the file. True when the row changed.
    bool setCellText(size_t row, const std::string& key, const std::string& text);
    // Replaces a row's tag as the album editor changes it (no write).
    void setRowTag(size_t row, SNTagRef tag);
    // Queues a change for the row's file.
    void queueChange(size_t row, const NTag& changes);
    void queueItem(const FixTagsItem& item);
    clFixTags& queue() const { return mQueue ? *mQueue : clFixTags::Instance(); }
    bool storeUndo() const { return mStoreUndo; }

private:
    struct Infos;
    void loadFilesDone(uint64_t tag, std::vector<CZFileListEntry> entries);
    void loadInfosProgress(uint64_t tag, const std::shared_ptr<Infos>& infos, bool last);
    void rereadDone(const std::shared_ptr<Infos>& infos);
    // The rows' index made anew after mRows changed, and the views told.
    void rowsReset();
    bool renameRow(size_t row, const std::string& newName);
    // How the threads read a file's tags: the given look-up, else the model's.
    Lookup makeLookup();
    // What a load's threads hold: copies, never the list itself.
    struct Job {
        uint64_t tag = 0;
        std::weak_ptr<CZFileList> self;
        std::shared_ptr<std::atomic<uint64_t>> current;
        Post post;
        Lookup lookup;
        clFixTags* queue = nullptr;
        std::function<void()> beforeInfos;
        bool stale() const { return current->load() != tag; }
    };
    static void LoadFilesWorker(const Job& job, std::optional<std::string> folder, std::vector<std::string> files,
                                bool recursive);
    static void LoadInfosWorker(const Job& job, std::vector<std::string> paths);
    // Reads a file's tags and audio properties for its row into `infos`.
    static void ReadInto(Infos& infos, const Lookup& lookup, const std::string& path);

    Post mPost;
    std::shared_ptr<IDTagsModel> mModel;
    Lookup mLookup;
    clFixTags* mQueue = nullptr;
    bool mStoreUndo = true;
    bool mRecursive = false;
    std::optional<std::string> mFolder;
    std::vector<std::string> mFiles;
    // The load the rows belong to; the threads compare their own with it.
    uint64_t mLoaderTag = 0;
    uint64_t mNextTag = 0;
    std::shared_ptr<std::atomic<uint64_t>> mCurrent = std::make_shared<std::atomic<uint64_t>>(0);
    bool mAllLoaded = false;
    std::vector<CZFileListEntry> mRows;
    std::unordered_map<std::string, size_t> mRowOf;
    std::set<std::string> mPathsAlreadyLoaded;
};
