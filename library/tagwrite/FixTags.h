// The tag-write queue: every tag change the program makes to music files on
// the user's behalf is handed to one process-wide queue with a file path, a
// change set and whether the file's tags before the change are to be kept
// for undo. One worker thread writes the items in order through the decoder
// host, which loads the file's format module; the module rewrites its own
// tag format. Paths written successfully are appended to
// "OnlyUpdateTagsInFileNames.bin" so that the next scan re-reads their tags.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// Listener: told true when the queue turns from empty to busy, false when it
// has drained. Called under the queue's lock; must not block.
class clFixTagsNotify
{
public:
    virtual ~clFixTagsNotify() = default;
    virtual void SetWritingTags(bool writing) = 0;
};

// Appends the paths to "OnlyUpdateTagsInFileNames.bin", so that the next
// scan re-reads only their tags: 20 attempts at its exclusive lock, without
// pause; false when the list could not be opened or written (nothing cut
// is left behind).
bool AppendOnlyUpdateTagsPaths(const XStrList& paths);

// One file's change, as the queue takes it. What happens besides setting
// fields travels in flags beside the fields, never as marker texts inside
// them: every value of `changes` is written as the text it is, whatever it
// reads.
struct FixTagsItem
{
    XStr path;
    NTag changes;            // the fields to set
    bool removeAll = false;  // every tag goes first; `changes` is then the whole new set
    XStrList removals;       // fields to remove (not with removeAll)
    // `changes` holds one field: every `replaceOld` in the file's current
    // value of it becomes the field's value (nothing when the file lacks it).
    bool replace = false;
    XStr replaceOld;
    bool saveUndo = false;
};

// A write or an undo that failed: the file and why, as far as it can be
// told (the system's reason when the file or its folder refuses writing).
struct FixTagsError
{
    XStr path;
    XStr reason;
    bool queued = false;  // a queued item's write (else an undo, whose caller hears of it)
};

class clFixTags
{
public:
    clFixTags();
    // Stops and joins the worker (the item being written is finished first).
    ~clFixTags();
    clFixTags(const clFixTags&) = delete;
    clFixTags& operator=(const clFixTags&) = delete;

    // The process-wide queue.
    static clFixTags& Instance();

    // Queues a copy of the change; starts the worker when it is not running.
    // Never fails visibly.
    void AddNew(const FixTagsItem& item);
    // The same for a change that only sets fields.
    void AddNew(const wchar_t* path, const NTag& tags, bool saveUndo);
    // Queued items; the one being written counts until it is done.
    uint32_t GetQueueCount();
    // Waits until the queue has drained; false after ms (-1: no limit).
    bool WaitUntilIdle(int ms);

    void AddNotify(clFixTagsNotify* listener);
    void RemoveNotify(clFixTagsNotify* listener);

    // Puts back the tags and pictures journalled for the file with that
    // undo-path index, in place of all it holds now (a picture added since
    // goes), on the caller's thread. False on failure; the path
    // then goes to the error list (unless the index names no path).
    bool Undo(uint32_t undoPathIndex);
    // Copies the error list (paths whose write or undo failed) and empties it.
    void TakeErrors(XStrList& out);
    // Takes the failed writes of queued items out of the error list, in the
    // order they failed, with why (the failed undos stay).
    void TakeWriteErrors(std::vector<FixTagsError>& out);
    // Journals the file's tags when asked, then removes every tag of the
    // file through its module. False (path in the error list) on failure.
    bool RemoveAllTags(const wchar_t* path, bool saveUndo);

    // Writes one item; true on success (why: the reason of a failure). The
    // worker's step, reachable for callers that must write synchronously.
    // An undo record it appended for the item is taken back when the write
    // fails: none stands for tags the file never lost.
    bool WriteItem(const FixTagsItem& item, XStr* why = nullptr);
    // Keeps the file's tags before its first journalled change (tags: the
    // current ones, or null to read them; pictures go to the side store).
    // False when nothing could be journalled because of a failure.
    // appendedAt: the offset of the record appended, -1 when the file had
    // one already.
    bool AppendUndoRecord(const wchar_t* path, const NTag* tags, int64_t* appendedAt = nullptr);

private:
    void WorkerLoop(XEvent& stop);
    void AddError(const XStr& path, const XStr& reason = XStr(), bool queued = false);
    void AppendUpdatedPath(const XStr& path);

    XThread worker;
    std::recursive_mutex lock;
    std::list<FixTagsItem> queue;
    std::set<clFixTagsNotify*> listeners;
    XEvent wake;
    XEvent idle;
    std::vector<FixTagsError> errors;
};

// Clears the outputs, then fills them (null: not wanted) from the file's
// module with flags 8 / 16; tags are converted to CR-joined values. False
// when no module takes the file or it cannot be opened (outputs empty).
bool ReadFileTagsAndProps(const wchar_t* path, NTag* tags, NTag* properties);
bool ReadFileTags(const wchar_t* path, NTag& tags);
