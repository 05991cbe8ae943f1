// Connecting an album's files to the tracks of a disc, and turning per-track
// results into the album's statuses, lines and result category.
#include <algorithm>

#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintOptions.h"

namespace {

// Stands for a track with nothing to upload: TakeFile stores it for files that are not CD quality,
// and EvaluateAlbumResults skips the upload when it sees it.
constexpr uint64_t kNoFingerprint = ~uint64_t(0);
// A length no file has: a disc track padded in from the identifier's track
// count is mapped by its number alone.
constexpr const wchar_t* kUnmatchableLength = L"123456789";

// When several files carry the same number the first in album order wins. The pointer refers into
// album.Tracks, so it holds only while that vector is unchanged.
const STTPTrack* firstWithNumber(const STTPAlbum& album, uint32_t number)
{
    for (const STTPTrack& t : album.Tracks)
        if (t.TrackNumber == number)
            return &t;
    return nullptr;
}

bool contains(const std::vector<uint32_t>& list, uint32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// Reads digits up to the first other character, so "12-ab" gives 12; null, empty or non-digit text
// gives 0. Returning at the cap inside the loop also keeps the count from overflowing on a long
// run of digits.
uint32_t LeadingTrackCount(const wchar_t* text)
{
    uint32_t count = 0;
    for (const wchar_t* c = text; c && *c >= L'0' && *c <= L'9'; ++c) {
        count = count * 10 + uint32_t(*c - L'0');
        // A disc holds at most 99 tracks; the digits come from a tag or an
        // answer, so a long run of them must not ask for more.
        if (count >= kTPMaxDiscTracks)
            return kTPMaxDiscTracks;
    }
    return count;
}

// With an index outside FileNames the path stays as it was, empty for a new track, and the rest of
// the checking reads an empty path as a disc track without a file.
void clTrueprintCommon::TakeFile(const STTPTrack& from, STTPCheckTrack& to)
{
    if (from.FileNameIndex < uint64_t(FileNames.Count())) {
        const FileNameEntry& entry = *FileNames.GetAt(from.FileNameIndex);
        to.Path = entry.Path;
        to.FileKey = entry.FileKey;
        to.FileStamp = entry.FileModTime;
    }
    to.FingerprintOffset = from.CDQuality ? from.FingerprintOffset : kNoFingerprint;
}

// Succeeds only if the numbers 1 to n each occur once among the n files: files numbered 1, 2, 2
// fail at k = 3. On failure the tracks pushed before the gap remain in worker.Tracks.
bool clTrueprintCommon::OrderTracksByNumber(const STTPAlbum& album, clTPAlbumCheck& worker)
{
    for (uint32_t k = 1; k <= album.Tracks.size(); ++k) {
        const STTPTrack* t = firstWithNumber(album, k);
        if (!t)
            return false;
        STTPCheckTrack track;
        track.Frames = t->Frames;
        track.TrackNumber = k;
        TakeFile(*t, track);
        worker.Tracks.push_back(std::move(track));
    }
    return true;
}

bool clTrueprintCommon::MapTracksToLengths(const STTPAlbum& album, clTPAlbumCheck& worker, XStrList& lengths,
                                           const XStr& discID)
{
    if (!discID.IsEmpty()) {
        const uint32_t count = LeadingTrackCount(discID.p);
        // Pads the caller's own list, and never shortens it when it already has more lengths than
        // the identifier counts.
        while (lengths.Count() < int64_t(count))
            lengths.Add(kUnmatchableLength);
    }
    // The worker may already hold tracks, so the new ones are addressed from this base, while
    // chosen is indexed from zero.
    const size_t first = worker.Tracks.size();
    const size_t count = size_t(lengths.Count());
    for (size_t i = 0; i < count; ++i) {
        const uint64_t parsed = lengths[int64_t(i)].ToUInt64();
        STTPCheckTrack track;
        // Clamped, not truncated: a length past 32 bits must not wrap into one that a real file
        // could have.
        track.Frames = parsed > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(parsed);
        track.TrackNumber = uint32_t(i + 1);
        worker.Tracks.push_back(std::move(track));
    }
    // Every file goes to one disc track at most: two tracks of the same
    // length must not both check (and both count) the same file. A file
    // whose number and length both fit a track is that track's before any
    // track may take it by its length alone, and by length before by number.
    std::vector<const STTPTrack*> chosen(count, nullptr);
    std::vector<bool> taken(album.Tracks.size(), false);
    // One greedy pass: each disc track still without a file takes the first free file that fits.
    // Say the disc lengths are 100 and 200, file A is number 2 and file B number 1, both of length
    // 100. The strict pass gives B to track 1, and the last pass gives A to track 2 by number.
    // Starting with length alone, track 1 would take A and track 2 would get nothing.
    const auto assign = [&](auto fits) {
        for (size_t i = 0; i < count; ++i) {
            if (chosen[i])
                continue;
            const STTPCheckTrack& disc = worker.Tracks[first + i];
            for (size_t a = 0; a < album.Tracks.size(); ++a) {
                if (!taken[a] && fits(album.Tracks[a], disc)) {
                    chosen[i] = &album.Tracks[a];
                    taken[a] = true;
                    break;
                }
            }
        }
    };
    assign([](const STTPTrack& t, const STTPCheckTrack& d) {
        return t.TrackNumber == d.TrackNumber && t.Frames == d.Frames;
    });
    assign([](const STTPTrack& t, const STTPCheckTrack& d) { return t.Frames == d.Frames; });
    assign([](const STTPTrack& t, const STTPCheckTrack& d) { return t.TrackNumber == d.TrackNumber; });
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        if (chosen[i])
            TakeFile(*chosen[i], worker.Tracks[first + i]);
        else
            all = false;
    }
    // True when every disc track got a file; files left over do not change the answer.
    return all;
}

// Returns true only if every track that has a file has a record for its present state; tracks
// without a file do not count as misses, but an empty track list does.
bool LookupCachedResults(clTPAlbumCheck& worker, TPResultCache& cache)
{
    worker.Cache = &cache;
    worker.Statuses.clear();
    worker.Lines.Clear();
    bool all = !worker.Tracks.empty();
    for (const STTPCheckTrack& track : worker.Tracks) {
        if (track.Path.IsEmpty()) {
            worker.Statuses.push_back(kTPStatusNoFile);
            worker.Lines.Add(L"");
            continue;
        }
        STTPResultRecord record;
        bool hit;
        {
            // Find and Get share one lock, so the index cannot go stale between them.
            std::lock_guard<std::recursive_mutex> lock(cache.Mutex);
            // A differing stamp means the file changed after its result was stored, so the record
            // no longer speaks for it.
            hit = cache.Get(cache.Find(track.FileKey), record) && record.FileStamp == track.FileStamp;
        }
        if (!hit) {
            all = false;
            break;
        }
        worker.Statuses.push_back(uint32_t(record.Status));
        worker.Lines.Add(record.Text);
    }
    // This is reached after a miss too, with the statuses filled only up to the missed track, so
    // callers must go by the return value, not by the flags.
    worker.Unprepared = 0;
    worker.ResultsReady = 1;
    worker.Finished = 1;
    if (worker.FinishedEvent)
        worker.FinishedEvent->Set();
    return all;
}

// Compares the checksum in each file's tag with the track's database entries, so no audio is read.
// Tracks are looked up by position, so worker.Tracks[k - 1] must be disc track k.
bool clTrueprintCommon::QuickCheckFromTags(const STTPAlbum& album, clTPAlbumCheck& worker)
{
    if (!album.QuickLookup)
        return false;
    worker.Statuses.clear();
    worker.Lines.Clear();
    if (worker.Tracks.empty())
        return false;
    const bool twoOrMore = TrueprintOptions().ReqTwoOrMore != 0;
    bool anyMatched = false;
    uint64_t sum = 0;
    uint32_t matchedCount = 0;
    for (uint32_t k = 1; k <= worker.Tracks.size(); ++k) {
        const STTPTrack* t = firstWithNumber(album, k);
        const STTPCheckTrack& w = worker.Tracks[k - 1];
        if (!t || w.Path.IsEmpty()) {
            worker.Statuses.push_back(kTPStatusNoFile);
            worker.Lines.Add(L"");
            continue;
        }
        uint32_t best = 0;
        XStr text;
        for (const STTPDatabaseEntry& e : w.Entries) {
            // With the option on, an entry of confidence 1 is passed over even if its checksum
            // matches.
            if (twoOrMore && e.Confidence == 1)
                continue;
            if (e.CRC != t->TagCRC)
                continue;
            anyMatched = true;
            if (e.Confidence > best) {
                text = XStrFormat(L"Trueprint Verified Confidence %d [CRC %ls]", int(e.Confidence),
                                  XStr::FromHex32(e.CRC).p);
                best = e.Confidence;
            }
        }
        if (text.IsEmpty()) {
            worker.Statuses.push_back(kTPStatusInaccurate);
            text = L"Track InAccurate";
        } else {
            worker.Statuses.push_back(kTPStatusAccurate);
            // Only matched tracks enter the average: confidences 5 and 8 beside one mismatch give
            // 6.5.
            sum += best;
            ++matchedCount;
        }
        worker.Lines.Add(XStrFormat(L"Track %d: %ls", int(t->TrackNumber), text.p));
    }
    // No match at all leaves the worker unfinished, so a false return still calls for another way
    // of checking.
    if (!anyMatched)
        return false;
    // An event nobody sets, so the results are not held back from the cache as those of a stopped
    // check would be.
    XEvent never;
    worker.Unprepared = 0;
    EvaluateAlbumResults(worker, &never, 0, matchedCount ? double(sum) / double(matchedCount) : 0.0);
    return true;
}

void EvaluateAlbumResults(clTPAlbumCheck& worker, XEvent* stopEvent, uint32_t uncheckable,
                          double averageConfidence)
{
    worker.UncheckableCount = uncheckable;
    worker.AverageConfidence = averageConfidence;
    std::vector<uint32_t>& s = worker.Statuses;
    // Taken before the loop below rewrites statuses, so that a promoted track cannot itself count
    // as the match that justifies promotion.
    const bool anyMatched = contains(s, kTPStatusAccurate);
    // An unverifiable track counts as accurate when another track matched.
    for (uint32_t& status : s)
        if (status == kTPStatusUnverifiable)
            status = anyMatched ? kTPStatusAccurate : kTPStatusInaccurate;

    bool store = true;
    // Low confidence is too weak to call the other tracks wrong. With one accurate and one
    // inaccurate track, an average of 2.0 turns the second into not enough and stores nothing; at
    // 2.5 it stays inaccurate and both are stored.
    if (anyMatched && averageConfidence <= 2.0) {
        for (size_t k = 0; k < s.size(); ++k) {
            if (s[k] != kTPStatusInaccurate)
                continue;
            s[k] = kTPStatusNotEnough;
            if (int64_t(k) < worker.Lines.Count() && !worker.Lines[int64_t(k)].IsEmpty())
                worker.Lines[int64_t(k)] = L"Not Enough Information in Trueprint to Verify";
            store = false;
        }
    }
    if (store && !anyMatched) {
        // An album without a match is not cached.
        store = false;
        if (s.size() != uncheckable || worker.Lines.Count() == 0) {
            for (int64_t k = 0; k < worker.Lines.Count(); ++k)
                worker.Lines[k] = L"Track Not Present in Trueprint";
        } else {
            // Every track was unverifiable: one shared reason becomes the
            // album's message.
            XStr shared;
            bool same = true;
            for (int64_t k = 0; k < worker.Lines.Count() && same; ++k) {
                const XStr& line = worker.Lines[k];
                const int colon = line.Find(L": ");
                const XStr reason = colon ? line.Mid(colon + 2) : line;
                if (k == 0)
                    shared = reason;
                else
                    same = XStrEqualExact(shared.p, reason.p);
            }
            if (same)
                worker.Message = shared;
        }
    }
    // Results of a stopped check are not stored; a null stopEvent means the check cannot be
    // stopped.
    if (store && !(stopEvent && stopEvent->IsSet()) && worker.Cache) {
        TPResultCache& cache = *worker.Cache;
        const size_t n = std::min(size_t(worker.Lines.Count()), worker.Tracks.size());
        for (size_t k = 0; k < n && k < s.size(); ++k) {
            const STTPCheckTrack& t = worker.Tracks[k];
            if (t.Path.IsEmpty())
                continue;
            uint32_t index;
            {
                std::lock_guard<std::recursive_mutex> lock(cache.Mutex);
                index = cache.Find(t.FileKey);
                cache.Set(index, t.FileKey, t.FileStamp, int32_t(s[k]), worker.Lines[int64_t(k)]);
            }
            // The index dates from before Set, so only a file that had no record is queued; a
            // repeated check of a known file does not upload again. The call is made after the
            // cache lock is released.
            if (index == kTPNotFound && t.FingerprintOffset != kNoFingerprint)
                QueueTrueprintUpload(t.FingerprintOffset, worker.DiscID, t.TrackNumber, worker.Artist, worker.Album);
        }
    }
    // The flags and the event come last, once statuses, lines and message are final.
    worker.ResultsReady = 1;
    worker.Finished = 1;
    if (worker.FinishedEvent)
        worker.FinishedEvent->Set();
}

void clTrueprintCommon::CollectAlbumResults(clTPAlbumCheck& worker)
{
    if (worker.AlbumIndex >= Albums.size())
        return;
    const uint32_t a = worker.AlbumIndex;
    STTPAlbum& album = Albums[a];
    // Counts and lists start afresh, so collecting the same album again does not add to old
    // figures.
    album.AccurateCount = album.InaccurateCount = album.NotEnoughCount = 0;
    album.ResultLines.Clear();
    album.TrackPaths.Clear();
    album.InaccurateTracks.clear();
    album.NotEnoughTracks.clear();
    for (size_t k = 0; k < worker.Statuses.size(); ++k) {
        const bool hasTrack = k < worker.Tracks.size();
        const uint32_t number = hasTrack ? worker.Tracks[k].TrackNumber : uint32_t(k + 1);
        switch (worker.Statuses[k]) {
        case kTPStatusNotEnough:
            ++album.NotEnoughCount;
            album.NotEnoughTracks.push_back(number);
            break;
        case kTPStatusInaccurate:
            ++album.InaccurateCount;
            album.InaccurateTracks.push_back(number);
            break;
        case kTPStatusAccurate:
            ++album.AccurateCount;
            break;
        default:
            break;
        }
        if (int64_t(k) < worker.Lines.Count()) {
            album.ResultLines.Add(worker.Lines[int64_t(k)]);
            album.TrackPaths.Add(hasTrack ? worker.Tracks[k].Path : XStr());
        }
    }
    uint32_t withFile = 0;
    for (int64_t i = 0; i < album.TrackPaths.Count(); ++i)
        if (!album.TrackPaths[i].IsEmpty())
            ++withFile;

    // An album already listed as not present keeps that verdict and is not listed twice.
    if (contains(NotPresent, a))
        return;
    // Tracks without a file do not count against the album: 9 files of a 10-track disc, all
    // accurate, make it accurate, 8 of 9 put it under Errors, and 0 under NotPresent. Without the
    // first test, an album with no files would pass as 0 == 0.
    if (withFile > 0 && album.AccurateCount == withFile) {
        Accurate.push_back(a);
    } else if (album.AccurateCount == 0) {
        NotPresent.push_back(a);
        album.Verdict = worker.Message.IsEmpty() ? XStr(L"Cannot Check: Not In Trueprint") : worker.Message;
        if (album.ResultLines.Count() == 0)
            for (size_t i = 0; i < album.Tracks.size(); ++i)
                album.ResultLines.Add(L"Track Not Present in Trueprint");
    } else {
        Errors.push_back(a);
    }
}
