// Fixing many albums in one go: every album of the album art panel's view is
// looked up on the Cadenzio server ("MatchAlbumsByName", 100 albums per
// request), the matched cover is fetched at the largest size option
// ("ReturnAlbumArt") and queued, and a write thread writes the queued covers
// one at a time through dlgAlbumArt::ApplyArtToAlbum. The fixing panel polls
// the rows that changed, and may put a cover chosen by hand on a row or undo
// a row's fix.
//
// Rows, counters and flags are guarded by the engine's lock; the album
// records stay under dlgAlbumArt's own. Server requests, picture work and
// file writes run without the engine's lock. Every write and undo the engine
// makes goes through one more lock, so the row a write or undo ends with is
// the state of the album's files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

class dlgAlbumArt;

struct FixingAlbumRow {
    XStr Artist, Title, SortKey;
    XStr ArtText;           // the album's main art text when the rows were made
    XStr Status;            // what the row shows
    bool Fixed = false;     // a cover was written for this row (the row offers undo)
    bool Searched = false;  // the row was looked at (the row offers a cover by hand)
    bool RowChanged = false;
    XMem OldThumbnail;      // the album's thumbnail when the rows were made
    XMem NewThumbnail;      // the cover being written or written, at 80 pixels
    XMem PendingCover;      // waits for the write thread; empty when none
    uint32_t AlbumIndex = 0;
    XStrList TrackPaths;

    // Beside the pending cover: its "W x H, NKB" and its thumbnail.
    XStr PendingText;
    XMem PendingThumbnail;
    // The thumbnail of the last cover written, shown again when a later
    // write fails.
    XMem WrittenThumbnail;
    // A cover chosen by hand is never replaced by one the search brings later.
    bool HandPicked = false;
};

class FixingRowList : public XObjNoName<FixingAlbumRow> {
public:
    ~FixingRowList() { Clear(); }
    FixingAlbumRow* AddNew() { return New(false); }
};

// What the panel shows of one row (a copy taken under the lock).
struct FixingRowView {
    XStr Artist, Title, SortKey, Status;
    bool Fixed = false, Searched = false;
    XMem OldThumbnail, NewThumbnail;
    XStrList TrackPaths;
};

inline constexpr int kFixingBatchSize = 100;
inline constexpr int kFixingMaxPending = 6;
inline constexpr const wchar_t* kFixingProcessing = L"Processing...";
inline constexpr const wchar_t* kFixingExistingOk = L"Existing Ok";
inline constexpr const wchar_t* kFixingNoMatch = L"No Match";
inline constexpr const wchar_t* kFixingWriting = L", Writing...";
inline constexpr const wchar_t* kFixingWriteError = L"Error Writing File";
inline constexpr const wchar_t* kFixingApplying = L"Applying Fixes, Please Wait...";

class dlgFixingAlbums {
public:
    explicit dlgFixingAlbums(std::shared_ptr<dlgAlbumArt> art);
    ~dlgFixingAlbums();
    dlgFixingAlbums(const dlgFixingAlbums&) = delete;
    dlgFixingAlbums& operator=(const dlgFixingAlbums&) = delete;

    // The rows of the album art engine's current view (before Start).
    void FillRows();
    // The search thread, then the write thread.
    void Start();
    // The write thread, then the search thread; a request on the way is
    // aborted. Blocks until both have ended: the panel calls it off the
    // main thread.
    void Stop();

    // The positions of the rows changed since the last call (flags cleared).
    void GetChangedRows(std::vector<int64_t>& positions);
    // A cover chosen by hand for a row: queued for the write thread ahead of
    // anything the search still brings; false when the picture does not
    // decode or the row does not exist.
    bool SetRowArt(int64_t position, const XMem& image);
    // Undoes the row's album; false when the undo was not complete (the row
    // then reads "Error Writing File" and keeps its undo).
    bool UndoFix(int64_t position);

    int64_t RowCount();
    bool GetRow(int64_t position, FixingRowView& row);
    // The albums whose new cover stands now (written and not undone), in the
    // order written: what the album art panel's lists take back.
    XList ChangedAlbums();
    int32_t Pending();

    // Called on the search thread.
    std::function<void(int percent)> Progress;
    std::function<void(const XStr& text, bool finished)> Message;
    // Called on the search thread each time it starts waiting because the
    // queue of covers is full.
    std::function<void()> QueueFull;
    // Writes a cover into an album (dlgAlbumArt::ApplyArtToAlbum unless a
    // test wraps it); called on the write thread.
    std::function<bool(const XMem& cover, int64_t album)> WriteCover;

private:
    void SearchThread(XEvent& stop);
    void WriteThread(XEvent& stop);
    // Fetches one matched cover (bounded attempts); the status to show when
    // nothing usable came.
    bool FetchCover(const XStr& artId, uint32_t width, XMem& cover, XStr& failure, XEvent& stop);
    void MarkLocked(FixingAlbumRow* row, const XStr& status);
    // Puts a cover (with its size text and thumbnail) in the row's place in
    // the writer's queue and shows it as being written.
    void QueueCoverLocked(FixingAlbumRow* row, XMem cover, const XStr& text, XMem thumbnail);
    FixingAlbumRow* RowLocked(int64_t position);

    std::recursive_mutex mLock;
    bool mChanged = false;
    FixingRowList mRows;
    int32_t mPending = 0;
    std::shared_ptr<dlgAlbumArt> mArt;
    XList mWrittenAlbums;
    XThread mSearchThread, mWriteThread;
    // Held across each write or undo together with the row update after it.
    std::mutex mWriteSerial;
};

// Tests shorten the cover fetch attempts (count, pause); 0 attempts restores
// them (10 attempts 500 ms apart).
void SetFixingFetchRetry(int attempts, uint32_t pauseMs);
