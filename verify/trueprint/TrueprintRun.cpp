// One whole rip-verification run: albums are loaded and pre-checked, looked
// up on the server in batches, and each is settled from the result cache,
// from its result tags or by decoding it on one of a few worker threads.
#include <algorithm>
#include <memory>
#include <thread>

#include "base/files/XFile.h"
#include "base/system/XExceptions.h"
#include "base/system/XSystem.h"
#include "library/fingerprint/FingerPrintUploader.h"
#include "library/text/LibraryText.h"
#include "tags/picture/ArtImage.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDatabase.h"
#include "verify/trueprint/TrueprintDiscID.h"

namespace {

constexpr uint32_t kPollMs = 25;
constexpr uint32_t kMaxWorkers = 4;

void addOnce(std::vector<uint32_t>& list, uint32_t album)
{
    if (std::find(list.begin(), list.end(), album) == list.end())
        list.push_back(album);
}

} // namespace

void QueueTrueprintUpload(uint64_t fingerprintOffset, const XStr& discID, uint32_t trackNumber, const XStr& artist,
                          const XStr& album)
{
    FingerPrintUploader::Instance().Queue(fingerprintOffset, discID.p, int32_t(trackNumber), artist.p, album.p);
}

void StartAlbumCheck(clTPAlbumCheck& worker, TPResultCache& cache)
{
    worker.Cache = &cache;
    worker.Finished = 0;
    worker.ResultsReady = 0;
    worker.Unprepared = 0;
    worker.Thread.Start(RipVerifyAlbum, &worker);
}

void clTrueprintCommon::CheckAlbums(uint32_t thumbnailSize, XEvent* cancelEvent)
{
    Albums.clear();
    for (std::vector<uint32_t>* list : {&Accurate, &Errors, &NotPresent, &CannotCheck, &Excluded, &AllAlbums, &Corrupted})
        list->clear();
    PeakWorkers = 0;
    WorkersStopping = false;
    ReadOptions();
    ResultCache.Load();
    TocCache.Load();
    if (DiscImage.dataLength == 0 && LoadFileToMem(CDDiscWhiteImagePath().p, DiscImage, false))
        ResizeArtImage(90, DiscImage, thumbnailSize, true, true, nullptr, nullptr, 0);

    FileNames.DeleteAll();
    {
        XFile names;
        if (OpenDatabaseFileRetry(FileNameListPath().p, names) && names.IsOpen()) {
            uint32_t nextKey = 0;
            ReadFileNameList(names, FileNames, nextKey);
        }
    }
    if (!LoadFileAndArtIndex(FileIndex, ArtIndex))
        throw exception_index_corrupted();

    std::vector<uint32_t> toCheck;
    LoadAlbums(thumbnailSize, cancelEvent);
    PreCheckAlbums(cancelEvent, toCheck);
    ReportStatus(0, L"Checking with Trueprint");

    uint32_t done = 0;
    const uint32_t total = uint32_t(toCheck.size());
    std::vector<STTPLookupItem> batch;
    for (size_t i = 0; i < toCheck.size(); ++i) {
        if (cancelEvent && cancelEvent->IsSet())
            throw exception_user_abort();
        const STTPAlbum& album = Albums[toCheck[i]];
        XList lengths;
        for (const STTPTrack& t : album.Tracks)
            lengths.Add(t.Frames);
        STTPLookupItem item;
        item.AlbumIndex = toCheck[i];
        item.LengthsKey = AlbumLengthsKey(lengths);
        batch.push_back(std::move(item));
        if (batch.size() == kTPLookupBatch || i + 1 == toCheck.size()) {
            CheckBatch(batch, cancelEvent, done, total);
            batch.clear();
        }
    }
    ResultCache.Save();
    TocCache.Save();
}

void clTrueprintCommon::CheckBatch(std::vector<STTPLookupItem>& batch, XEvent* cancelEvent, uint32_t& done,
                                   uint32_t total)
{
    const CZServerResult status = LookupDiscIDsOnServer(batch, TocCache);
    if (status.Status & 1) {
        for (const STTPLookupItem& item : batch) {
            addOnce(CannotCheck, item.AlbumIndex);
            Albums[item.AlbumIndex].Verdict = status.Message;
            ++done;
        }
        return;
    }
    uint32_t limit = WorkerLimit;
    if (limit == 0)
        limit = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);

    // Set by a worker as it finishes; reset before the workers are looked
    // at, so that one finishing after that look ends the wait at once. It
    // outlives the workers, whose threads set it.
    XEvent finished;
    // Destroying a worker stops and joins its thread; the list goes before
    // an exception leaves, so no thread outlives the run.
    std::vector<std::unique_ptr<clTPAlbumCheck>> workers;
    size_t next = 0;
    for (;;) {
        finished.Reset();
        if (cancelEvent && cancelEvent->IsSet()) {
            // Every worker is told first, so that they all wind down
            // together while the first is joined.
            for (auto& w : workers)
                w->Thread.SignalStop(false);
            WorkersStopping = true;
            workers.clear();
            throw exception_user_abort();
        }
        for (size_t i = workers.size(); i-- > 0;) {
            clTPAlbumCheck& w = *workers[i];
            if (!w.Finished || !w.ResultsReady)
                continue;
            w.Thread.Stop();
            CollectAlbumResults(w);
            ++done;
            ReportProgress(done * 100 / std::max(total, 1u), Albums[w.AlbumIndex].Thumbnail);
            workers.erase(workers.begin() + long(i));
        }
        while (next < batch.size() && workers.size() < limit && !(cancelEvent && cancelEvent->IsSet())) {
            const STTPLookupItem& item = batch[next++];
            auto w = std::make_unique<clTPAlbumCheck>();
            w->FinishedEvent = &finished;
            const STTPAlbum& album = Albums[item.AlbumIndex];
            w->AlbumIndex = item.AlbumIndex;
            w->Artist = album.AlbumArtist;
            w->Album = album.Album;
            if (PrepareWorker(item, *w, cancelEvent) && !w->Unprepared) {
                workers.push_back(std::move(w));
                PeakWorkers = std::max(PeakWorkers.load(), uint32_t(workers.size()));
            } else {
                ++done;
            }
        }
        if (next == batch.size() && workers.empty())
            return;
        // The poll is a last guard; a finished worker or a cancel wakes the
        // run at once.
        if (cancelEvent)
            XEvent::WaitForEither(*cancelEvent, finished, int(kPollMs));
        else
            finished.Wait(int(kPollMs));
    }
}

bool clTrueprintCommon::PrepareWorker(const STTPLookupItem& item, clTPAlbumCheck& worker, XEvent* cancelEvent)
{
    STTPAlbum& album = Albums[item.AlbumIndex];
    XStr answer = item.Answer;
    bool connectError = false;
    bool cacheConsulted = false;
    bool mapByLengths = true;

    const auto notPresent = [&]() {
        addOnce(NotPresent, item.AlbumIndex);
        if (connectError) {
            album.Verdict = L"Cannot Check: Unable to Connect to ";
            album.Verdict.Append(TrueprintServerHost().p);
        } else {
            album.Verdict = L"Cannot Check: Not In Trueprint";
        }
        // With lines from the cache the worker is collected: they stay
        // beside the verdict.
        return cacheConsulted;
    };

    if (answer.IsEmpty()) {
        if (OrderTracksByNumber(album, worker)) {
            XList lengths;
            for (const STTPCheckTrack& t : worker.Tracks)
                lengths.Add(t.Frames);
            answer = MakeTrueprintDiscID(lengths);
            mapByLengths = false;
        } else {
            worker.Tracks.clear();
            if (album.DiscID.IsEmpty())
                return notPresent();
        }
    }
    XStrList pieces;
    pieces.Split(answer.p, L";");
    XStr identifier = pieces.Count() > 0 ? pieces[0] : XStr();
    XStrList lengths;
    for (int64_t i = 1; i < pieces.Count(); ++i)
        lengths.Add(pieces[i]);

    if (mapByLengths && !MapTracksToLengths(album, worker, lengths, album.DiscID) && album.DiscID.IsEmpty()) {
        addOnce(CannotCheck, item.AlbumIndex);
        album.Verdict = L"Cannot Check: Unable to Match Track Lengths";
        return false;
    }
    if (album.DiscID.IsEmpty())
        album.DiscID = identifier;
    else
        identifier = album.DiscID;

    cacheConsulted = true;
    if (LookupCachedResults(worker, ResultCache))
        return true;
    // The download ends when the run is cancelled; the batch loop then
    // gives the run up.
    if (identifier.IsEmpty() || !LoadTrueprintDatabase(identifier, worker, connectError, cancelEvent))
        return notPresent();
    worker.DiscID = identifier;
    if (QuickCheckFromTags(album, worker))
        return true;
    if (!album.AllCDQuality || !album.WholeFrames || !album.Complete) {
        SetCannotCheckText(album);
        addOnce(CannotCheck, item.AlbumIndex);
        return false;
    }
    StartAlbumCheck(worker, ResultCache);
    return true;
}
