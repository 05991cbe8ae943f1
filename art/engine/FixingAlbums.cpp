/*
 * Finds and writes new covers for a list of album rows on two background threads. The search
 * thread asks the server for matches in batches, fetches each matched cover, shrinks it and leaves
 * it in its row; the write thread takes waiting covers out of the rows and hands them to
 * WriteCover. SetRowArt puts a cover chosen by hand into the same queue, and GetChangedRows tells
 * the caller which rows to redraw. Rows, flags and the pending count are guarded by mLock;
 * mWriteSerial keeps a write and an undo apart and is taken before mLock, never while holding it.
 */
#include "art/engine/FixingAlbums.h"

#include <atomic>

#include "art/engine/AlbumArt.h"
#include "kz/server/CZServerActions.h"
#include "tags/picture/ArtImage.h"

namespace {

// Atomic because SetFixingFetchRetry may change them while the search thread reads them.
std::atomic<int> gFetchAttempts{10};
std::atomic<uint32_t> gFetchPauseMs{500};

// The waits poll: the engine keeps no condition variable between its threads.
constexpr int kWaitStepMs = 25;
constexpr int kWriteIdleMs = 50;

XStr SizeText(const XMem& image)
{
    return MainArtText(image);
}

// Works on a copy, because ResizeArtImage changes the picture it is given and the caller still
// needs the full cover.
XMem Thumbnail(const XMem& image, int quality)
{
    XMem thumbnail;
    thumbnail.Assign(image);
    ResizeArtImage(quality, thumbnail, kThumbnailPixels, true, false, nullptr, nullptr, 0);
    return thumbnail;
}

// Both sizes start at 0, so a picture whose size cannot be read counts as not decodable.
bool Decodes(const XMem& image)
{
    int width = 0, height = 0;
    GetArtImageSize(image, &width, &height);
    return width > 0 && height > 0;
}

}  // namespace

// Zero or fewer attempts restores the defaults, 10 attempts and 500 ms, and pauseMs is then
// ignored. A fetch already under way keeps its attempt count but takes the new pause.
void SetFixingFetchRetry(int attempts, uint32_t pauseMs)
{
    gFetchAttempts = attempts > 0 ? attempts : 10;
    gFetchPauseMs = attempts > 0 ? pauseMs : 500;
}

dlgFixingAlbums::dlgFixingAlbums(std::shared_ptr<dlgAlbumArt> art) : mArt(std::move(art))
{
    // The raw pointer stays valid because mArt holds the engine for as long as this object lives.
    dlgAlbumArt* engine = mArt.get();
    WriteCover = [engine](const XMem& cover, int64_t album) { return engine->ApplyArtToAlbum(cover, album); };
}

dlgFixingAlbums::~dlgFixingAlbums()
{
    // The threads have to end first: they call these callbacks without a lock and work on the rows
    // cleared below.
    Stop();
    Progress = nullptr;
    Message = nullptr;
    QueueFull = nullptr;
    WriteCover = nullptr;
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mRows.Clear();
    mWrittenAlbums.Clear();
}

void dlgFixingAlbums::FillRows()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mArt->FillFixingRows(mRows);
}

// The rows must be filled before this call, as the search thread takes the row count once at its
// start.
void dlgFixingAlbums::Start()
{
    mSearchThread.Start([this](XEvent& stop) { SearchThread(stop); });
    mWriteThread.Start([this](XEvent& stop) { WriteThread(stop); });
}

void dlgFixingAlbums::Stop()
{
    // The search thread may be waiting for the queue to drain, but that wait also watches its own
    // stop event, so it ends even with the writer gone.
    mWriteThread.Stop();
    mSearchThread.Stop();
}

// ---------------------------------------------------------------- rows

FixingAlbumRow* dlgFixingAlbums::RowLocked(int64_t position)
{
    // The caller holds mLock and must keep it while using the pointer; null means the position is
    // outside the list.
    return position >= 0 && position < mRows.Count() ? mRows.GetAt(position) : nullptr;
}

// Sets both flags, since GetChangedRows looks at the rows only when mChanged is set. The caller
// holds mLock.
void dlgFixingAlbums::MarkLocked(FixingAlbumRow* row, const XStr& status)
{
    row->Status = status;
    row->RowChanged = true;
    mChanged = true;
}

int64_t dlgFixingAlbums::RowCount()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mRows.Count();
}

int32_t dlgFixingAlbums::Pending()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mPending;
}

bool dlgFixingAlbums::GetRow(int64_t position, FixingRowView& view)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    const FixingAlbumRow* row = RowLocked(position);
    if (!row)
        return false;
    view.Artist = row->Artist;
    view.Title = row->Title;
    view.SortKey = row->SortKey;
    view.Status = row->Status;
    view.Fixed = row->Fixed;
    view.Searched = row->Searched;
    view.OldThumbnail.Assign(row->OldThumbnail);
    view.NewThumbnail.Assign(row->NewThumbnail);
    view.TrackPaths = row->TrackPaths;
    return true;
}

// Reading clears the flags, so a change is handed out once and only one caller can rely on it.
// Several changes to a row between two calls give its position once.
void dlgFixingAlbums::GetChangedRows(std::vector<int64_t>& positions)
{
    positions.clear();
    std::lock_guard<std::recursive_mutex> hold(mLock);
    if (!mChanged)
        return;
    mChanged = false;
    for (int64_t i = 0; i < mRows.Count(); ++i) {
        FixingAlbumRow* row = mRows.GetAt(i);
        if (row->RowChanged) {
            row->RowChanged = false;
            positions.push_back(i);
        }
    }
}

// Failed writes are in mWrittenAlbums too, so an album counts only while one of its rows is Fixed;
// an album whose fix was undone completely drops out.
XList dlgFixingAlbums::ChangedAlbums()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    XList albums;
    for (int64_t i = 0; i < mWrittenAlbums.Count(); ++i) {
        const uint64_t album = mWrittenAlbums.Items[i];
        if (albums.Find(album))
            continue;
        for (int64_t r = 0; r < mRows.Count(); ++r)
            if (mRows.GetAt(r)->AlbumIndex == album && mRows.GetAt(r)->Fixed)
                albums.Add(album);
    }
    return albums;
}

bool dlgFixingAlbums::SetRowArt(int64_t position, const XMem& image)
{
    if (position < 0 || position >= RowCount() || image.size == 0)
        return false;
    // The slow resizing and decoding run without mLock, so the row is looked up again once the
    // lock is taken.
    const STArtOptions o = mArt->Options();
    XMem cover;
    cover.Assign(image);
    ResizeArtImage(int(o.JPEGQuality), cover, o.MaxSize, false, true, nullptr, nullptr, o.ResizeKB);
    if (!Decodes(cover))
        return false;
    const XStr text = SizeText(cover);
    XMem thumbnail = Thumbnail(cover, int(o.JPEGQuality));

    std::lock_guard<std::recursive_mutex> hold(mLock);
    FixingAlbumRow* row = RowLocked(position);
    if (!row)
        return false;
    // Tells the search thread to leave this row alone, even when it is already fetching a cover
    // for it.
    row->HandPicked = true;
    row->Searched = true;
    QueueCoverLocked(row, std::move(cover), text, std::move(thumbnail));
    return true;
}

// The caller holds mLock and passes a cover that is not empty. PendingCover.size is what marks a
// row as queued, so an empty cover would raise mPending without the writer ever finding it to
// lower the count again.
void dlgFixingAlbums::QueueCoverLocked(FixingAlbumRow* row, XMem cover, const XStr& text, XMem thumbnail)
{
    // A row has one place in the queue: a cover that replaces one still
    // waiting is written instead of it, not as well.
    if (row->PendingCover.size == 0)
        ++mPending;
    row->PendingCover = std::move(cover);
    row->PendingText = text;
    // Copied before the move on the next line: one copy is shown at once, the other becomes
    // WrittenThumbnail if the write succeeds.
    row->PendingThumbnail.Assign(thumbnail);
    row->NewThumbnail = std::move(thumbnail);
    XStr status = text;
    status.Append(kFixingWriting);
    MarkLocked(row, status);
}

bool dlgFixingAlbums::UndoFix(int64_t position)
{
    int64_t album = -1;
    {
        // Held only for the lookup. Keeping mLock while waiting for mWriteSerial could deadlock
        // with the write thread, which takes mLock while holding mWriteSerial.
        std::lock_guard<std::recursive_mutex> hold(mLock);
        if (const FixingAlbumRow* row = RowLocked(position))
            album = row->AlbumIndex;
    }
    if (album < 0)
        return false;
    // Waits for a cover being written, so the undo does not run in the middle of a write.
    std::lock_guard<std::mutex> serial(mWriteSerial);
    const bool complete = mArt->UndoArtFix(album);
    std::lock_guard<std::recursive_mutex> hold(mLock);
    FixingAlbumRow* row = RowLocked(position);
    if (complete) {
        row->Fixed = false;
        row->NewThumbnail = XMem();
        row->WrittenThumbnail = XMem();
        row->RowChanged = true;
        mChanged = true;
    } else {
        MarkLocked(row, XStr(kFixingWriteError));
    }
    return complete;
}

// ---------------------------------------------------------------- search

bool dlgFixingAlbums::FetchCover(const XStr& artId, uint32_t width, XMem& cover, XStr& failure, XEvent& stop)
{
    // Set anew on each attempt, so only the last reply decides between "no match" and the server's
    // message. With 10 attempts and 500 ms there are nine pauses, 4.5 seconds in all, besides the
    // requests themselves. A stop returns false with no meaningful failure text, so the caller
    // checks the event first.
    bool damaged = false;
    const int attempts = gFetchAttempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && stop.Wait(int(gFetchPauseMs.load())))
            return false;
        failure.Empty();
        uint32_t w = 0, h = 0;
        const CZServerResult r = ReturnAlbumArtRequest(artId.p, int(width), &w, &h, cover, &stop);
        if (stop.IsSet())
            return false;
        if (!(r.Status & 1) && cover.size)
            return true;
        failure = r.Message;
        // A reply that came whole but did not match its CRC, or was cut
        // short: no cover came for the row, which is not found rather than
        // failed.
        damaged = r.Status == 3 &&
                  (XStrEqualExact(r.Message.p, kCZReplyDamaged) || XStrEqualExact(r.Message.p, kCZReplyInterrupted));
    }
    if (damaged || failure.IsEmpty())
        failure = kFixingNoMatch;
    return false;
}

void dlgFixingAlbums::SearchThread(XEvent& stop)
{
    const STArtOptions o = mArt->Options();
    const int64_t count = RowCount();
    // At least 1, so that progress never divides by zero.
    const int64_t total = count ? count : 1;
    int64_t done = 0;
    auto progress = [&] {
        if (Progress)
            Progress(int(done * 100 / total));
    };

    for (int64_t first = 0; first < count; first += kFixingBatchSize) {
        if (stop.IsSet())
            return;
        const int64_t end = std::min<int64_t>(first + kFixingBatchSize, count);
        XObjNoName<CZAlbumNameEntry> items;
        std::vector<int64_t> positions;
        {
            std::lock_guard<std::recursive_mutex> hold(mLock);
            for (int64_t p = first; p < end; ++p) {
                FixingAlbumRow* row = mRows.GetAt(p);
                // The number ArtText starts with is the present width. With MaxSize 1000, a row at
                // 600 is sent to the server, while one at 1000 is finished here as good enough.
                const int64_t width = row->ArtText.ToInt64();
                if (width < int64_t(o.MaxSize)) {
                    CZAlbumNameEntry* item = items.New();
                    item->Name = row->SortKey;
                    item->Number = width;
                    // items and positions grow together: entry i of one belongs to entry i of the
                    // other, which is how the ArtID found is matched to its row below.
                    positions.push_back(p);
                } else {
                    row->Searched = true;
                    MarkLocked(row, XStr(kFixingExistingOk));
                    ++done;
                }
            }
        }
        progress();
        if (positions.empty())
            continue;
        const CZServerResult match = MatchAlbumsByNameRequest(items, &stop);
        if (stop.IsSet())
            return;
        // An odd status is a failure of the whole request: each row sent gets the message, and the
        // search goes on with the next batch.
        if (match.Status & 1) {
            std::lock_guard<std::recursive_mutex> hold(mLock);
            for (int64_t p : positions) {
                FixingAlbumRow* row = mRows.GetAt(p);
                row->Searched = true;
                MarkLocked(row, match.Message);
            }
            done += int64_t(positions.size());
            progress();
            continue;
        }
        for (size_t i = 0; i < positions.size(); ++i) {
            if (stop.IsSet())
                return;
            const int64_t p = positions[i];
            const XStr artId = items.GetAt(int64_t(i))->ArtID;
            // Counted before the fetch, so the last row reports 100 while its cover may still be
            // on its way. With three rows the steps are 33, 66 and 100.
            ++done;
            progress();
            {
                std::lock_guard<std::recursive_mutex> hold(mLock);
                FixingAlbumRow* row = mRows.GetAt(p);
                row->Searched = true;
                row->RowChanged = true;
                mChanged = true;
                if (row->HandPicked)
                    continue;  // the user chose already: nothing to fetch
                if (artId.IsEmpty()) {
                    MarkLocked(row, XStr(kFixingNoMatch));
                    continue;
                }
            }
            bool told = false;
            // Holds the search back while kFixingMaxPending covers wait, which limits the pictures
            // kept in memory. mLock is not held here, since the writer needs it to lower the
            // count. QueueFull is called at most once per row.
            while (Pending() >= kFixingMaxPending) {
                if (!told && QueueFull)
                    QueueFull();
                told = true;
                if (stop.Wait(kWaitStepMs))
                    return;
            }
            XMem cover;
            XStr failure;
            bool fetched = FetchCover(artId, o.MaxSize, cover, failure, stop);
            if (stop.IsSet())
                return;
            if (fetched) {
                ResizeArtImage(int(o.JPEGQuality), cover, o.MaxSize, false, true, nullptr, nullptr, o.ResizeKB);
                // A picture that does not decode is never written into the
                // user's files.
                if (!Decodes(cover)) {
                    fetched = false;
                    failure = kFixingNoMatch;
                }
            }
            std::lock_guard<std::recursive_mutex> hold(mLock);
            FixingAlbumRow* row = mRows.GetAt(p);
            // Tested a second time because the user may have picked a cover while the lock was
            // released for the fetch.
            if (row->HandPicked)
                continue;  // the user's own choice stands
            if (!fetched) {
                MarkLocked(row, failure);
                continue;
            }
            // The text and thumbnail are made before the cover is moved into the queue, which
            // empties it here.
            const XStr text = SizeText(cover);
            XMem thumbnail = Thumbnail(cover, int(o.JPEGQuality));
            QueueCoverLocked(row, std::move(cover), text, std::move(thumbnail));
        }
    }

    if (Message)
        Message(XStr(kFixingApplying), false);
    // mPending falls only after a write has ended, so this also waits for the cover being written
    // and the Fixed count below includes it. A stop ends the wait early, and the closing message
    // still goes out.
    while (Pending() > 0)
        if (stop.Wait(kWaitStepMs))
            break;
    int fixed = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(mLock);
        for (int64_t i = 0; i < mRows.Count(); ++i)
            fixed += mRows.GetAt(i)->Fixed ? 1 : 0;
    }
    if (Message)
        Message(XStrFormat(L"Fixed %d %s", fixed, fixed == 1 ? L"Album" : L"Albums"), true);
}

// ---------------------------------------------------------------- write

void dlgFixingAlbums::WriteThread(XEvent& stop)
{
    // The inner loop writes until no row has a cover waiting, then the thread idles for
    // kWriteIdleMs and looks again. A stop lets the current write finish and leaves the remaining
    // covers unwritten.
    do {
        for (;;) {
            XMem cover, thumbnail;
            XStr text;
            int64_t position = -1, album = -1;
            {
                std::lock_guard<std::recursive_mutex> hold(mLock);
                // Takes the first waiting row in list order, not the cover queued first.
                for (int64_t i = 0; i < mRows.Count() && position < 0; ++i) {
                    FixingAlbumRow* row = mRows.GetAt(i);
                    if (row->PendingCover.size == 0)
                        continue;
                    position = i;
                    album = row->AlbumIndex;
                    cover = std::move(row->PendingCover);
                    // Emptied explicitly, because size 0 marks the row as free. A cover picked
                    // during the write then counts as a new entry: mPending goes from 1 to 2, and
                    // each of the two writes takes one off.
                    row->PendingCover = XMem();
                    thumbnail = std::move(row->PendingThumbnail);
                    row->PendingThumbnail = XMem();
                    text = row->PendingText;
                }
            }
            if (position < 0)
                break;
            // mLock has been released by now, so the rows stay readable during the slow write.
            std::lock_guard<std::mutex> serial(mWriteSerial);
            const bool ok = WriteCover && WriteCover(cover, album);
            std::lock_guard<std::recursive_mutex> hold(mLock);
            FixingAlbumRow* row = mRows.GetAt(position);
            // A failure leaves Fixed as it was: a row fixed by an earlier write stays fixed.
            if (ok) {
                row->Fixed = true;
                row->WrittenThumbnail = std::move(thumbnail);
            }
            // A cover queued meanwhile (chosen by hand) keeps its own text
            // and thumbnail until its write ends.
            if (row->PendingCover.size == 0) {
                if (ok) {
                    row->Status = text;
                } else {
                    row->Status = kFixingWriteError;
                    // Shows the last cover that was really written, or none if no write has
                    // succeeded.
                    row->NewThumbnail.Assign(row->WrittenThumbnail);
                }
            }
            row->RowChanged = true;
            mWrittenAlbums.Add(uint64_t(album));
            --mPending;
            mChanged = true;
            if (stop.IsSet())
                return;
        }
    } while (!stop.Wait(kWriteIdleMs));
}
