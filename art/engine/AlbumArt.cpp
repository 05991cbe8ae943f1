/*
 * Groups the tracks of the music database into albums by their tags and folder, sorts the albums
 * into categories by the state of their covers, and offers a filtered, ordered view of one
 * category. ProcessAlbums builds the album list and the category lists; FilterAlbums must follow
 * it, since it is what fills mView from one of them. Categories and view hold positions in
 * mAlbums, and an album's Tracks hold positions in mFiles, so numbers kept from before a new
 * ProcessAlbums no longer apply. SetAlbumArt and ReturnFromFixing bring new covers and fixing
 * results back into the category lists. The shared state is guarded by mLock, and the methods
 * ending in "Locked" expect the caller to hold it.
 */
#include "art/engine/AlbumArt.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "art/engine/FixingAlbums.h"
#include "art/engine/UndoArtFiles.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"

namespace {

const wchar_t* const kDefaultExport = L"Folder.jpg";

XStr Plural(int64_t n)
{
    return XStr(n == 1 ? L"Album" : L"Albums");
}

// "va-" in front of a key without an artist part.
XStr TieBreakKey(const XStr& key)
{
    // Positions from FindChar and Find start at 1, and 0 means not found. A key "abc" becomes
    // "va-abc", while "xyz-abc" stays as it is.
    if (key.FindChar(L'-') > 0)
        return key;
    XStr k(L"va-");
    k.Append(key.p);
    return k;
}

// Whether every word occurs in the text (ASCII case ignored).
bool ContainsAllWords(const XStr& text, const XStrList& words)
{
    for (int64_t i = 0; i < words.Count(); ++i)
        if (text.Find(words[i].p, 1, true) == 0)
            return false;
    return true;
}

}  // namespace

// Keeps the first line only, without blanks at its ends: "Abbey\r\nRoad" becomes "Abbey". A text
// that starts with a line break becomes empty.
XStr CleanAlbumText(const XStr& text)
{
    XStr t = text;
    int cut = t.FindChar(L'\r');
    if (cut > 0)
        t = t.Left(cut - 1);
    cut = t.FindChar(L'\n');
    if (cut > 0)
        t = t.Left(cut - 1);
    t.TrimLeft();
    t.TrimRight();
    return t;
}

// Reads back the text that MainArtText writes. "600 x 500, 120KB" gives width 600, height 500 and
// 120 KB: each number is read from the start of its piece and ends at the first character that is
// not a digit. Without " x " the height stays 0, and splitsWH tells the caller so.
void ParseMainArt(const XStr& text, int64_t& width, int64_t& height, int64_t& kb, bool* splitsWH)
{
    width = text.ToInt64();
    height = 0;
    kb = 0;
    XStr left, right;
    const bool splits = text.SplitAt(L" x ", left, right);
    if (splits)
        height = right.ToInt64();
    if (splitsWH)
        *splitsWH = splits;
    const int comma = text.Find(L", ");
    // The comma is at position 10 in "600 x 500, 120KB", so the size is read from position 12,
    // past the comma and the blank.
    if (comma > 0)
        kb = text.Mid(comma + 2).ToInt64();
}

// The first number must stay the width: the low resolution tests read MainArt as a plain number
// and so see only that. The size is in whole KB, rounded down, so 2047 bytes count as 1KB.
XStr MainArtText(const XMem& image)
{
    int width = 0, height = 0;
    GetArtImageSize(image, &width, &height);
    return XStrFormat(L"%d x %d, %dKB", width, height, int(image.size / 1024));
}

// ---------------------------------------------------------------- options

void dlgAlbumArt::LoadOptions()
{
    // The options are put together in a local copy and stored under the lock in one step, so
    // Options() never returns a half-read set.
    STArtOptions o;
    // The stored settings are negative ("No..."), so a stored 0 means that embedding and undo are
    // on.
    o.Embed = XRegistry::GetDWORD(L"Art-NoEmbed") == 0;
    o.Undo = XRegistry::GetDWORD(L"Art-NoUndo") == 0;
    XStr exportName;
    if (!XRegistry::GetString(exportName, L"Art-Export") || exportName.IsEmpty())
        exportName = kDefaultExport;
    o.Export = exportName;
    o.MaxSize = XRegistry::GetDWORD(L"Art-MaxSize");
    if (o.MaxSize == 0)
        o.MaxSize = 1000;
    // Read as a signed number so that a negative value, like 0, falls back to 500 instead of
    // turning into a huge unsigned limit.
    const int32_t kb = XRegistry::GetInt(L"Art-AlbumArtResizeKB");
    o.ResizeKB = kb < 1 ? 500 : uint32_t(kb);
    o.JPEGQuality = XRegistry::GetDWORD(L"Art-JPGComp");
    if (o.JPEGQuality == 0)
        o.JPEGQuality = 80;
    o.SeparateDiscs = XRegistry::GetDWORD(L"Art-MultiDiscProcessSeparately") != 0;
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mOptions = o;
}

STArtOptions dlgAlbumArt::Options()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mOptions;
}

// ---------------------------------------------------------------- analysis

bool dlgAlbumArt::ReadFixedPaths(XStrList& fixed)
{
    // Both undo files can name the same track, and one file can name it several times. The indexes
    // are collected without duplicates first, so each path is looked up once.
    XList indexes;
    auto collect = [&](const XStr& path, uint32_t marker) {
        XFile file;
        // An undo file that cannot be opened adds nothing and is no error; the other one is still
        // read.
        if (!OpenUndoArtFile(path, file))
            return;
        WalkUndoRecords(file, marker, [&](const UndoArtRecord& r) {
            if (r.PathIndex != kUndoIndexNone && !indexes.Find(r.PathIndex))
                indexes.Add(r.PathIndex);
            return true;
        });
    };
    collect(UndoArtPath(), kUndoArtMarker);
    collect(UndoExternalArtPath(), kUndoExternalArtMarker);
    for (int64_t i = 0; i < indexes.Count(); ++i) {
        const XStr path = UndoFileIndexGetPath(uint32_t(indexes.Items[i]), i == 0);
        if (!path.IsEmpty())
            fixed.Add(path);
    }
    return true;
}

// Holds mLock for the whole run, so the other methods that take the lock wait until it ends.
// Returns false with a complaint only when the database cannot be read. A cancelled run returns
// true with the albums found so far, so the caller has to look at the cancel event to tell it from
// a complete one.
bool dlgAlbumArt::ProcessAlbums(XEvent* cancel, XStr& complaint)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mAlbums.Clear();
    mWithoutArt.Clear();
    mLowResolution.Clear();
    mFixedEarlier.Clear();
    mAll.Clear();
    // Takes mLock a second time on the same thread, which works only because the mutex is
    // recursive.
    LoadOptions();

    mNames.DeleteAll();
    {
        XFile names;
        // Without the name list the run goes on, but with mNames empty no track has a path: the
        // folder passed into the album key is then empty, and no album is recognised as fixed
        // earlier.
        if (OpenDatabaseFileRetry(FileNameListPath().p, names, cancel) && names.IsOpen()) {
            uint32_t nextKey = 0;
            ReadFileNameList(names, mNames, nextKey);
        }
    }
    // Maps a file key to its position in mNames, so the map has to be rebuilt whenever the list
    // is. If a key occurs twice, the later entry wins.
    mKeyMap.clear();
    mKeyMap.reserve(size_t(mNames.Count()));
    for (int64_t i = 0; i < mNames.Count(); ++i)
        mKeyMap[mNames.GetAt(i)->FileKey] = uint32_t(i);

    LoadFileAndArtIndex(mFiles, mArts);

    // Paths of tracks fixed earlier, as a set for exact comparison.
    std::unordered_map<std::wstring, bool> fixedPaths;
    if (mOptions.Undo) {
        XStrList fixed;
        ReadFixedPaths(fixed);
        for (int64_t i = 0; i < fixed.Count(); ++i)
            fixedPaths.emplace(std::wstring(fixed[i].p), true);
    }

    DatabaseFileReader arts, info;
    if (!arts.Open(AlbumArtsPath().p) || !info.Open(InfPropsNTagsPath().p)) {
        complaint = XStr(kAlbumArtIndexError, false);
        return false;
    }

    // Covers are reduced to thumbnails together at the end, on a few
    // threads: decoding and shrinking them is most of the run. The albums
    // built so far keep thumbnails on every way out.
    std::vector<int64_t> covers;
    // The destructor does the work so that the cancel and error returns below are covered too. It
    // is declared after the lock and after covers, so it runs while the lock is still held and the
    // list still exists.
    struct ReduceAtEnd {
        dlgAlbumArt* self;
        std::vector<int64_t>& covers;
        ~ReduceAtEnd() { self->ReduceThumbnailsLocked(covers); }
    } reduceAtEnd{this, covers};

    std::unordered_map<std::wstring, uint32_t> groups;
    const bool separate = mOptions.SeparateDiscs;
    for (int64_t t = 0; t < mFiles.Count(); ++t) {
        // Looks at the event on every 64th track only: at 0, 64, 128 and so on.
        if (cancel && (t & 63) == 0 && cancel->IsSet())
            return true;
        const FileIndexRecord& record = *mFiles.GetAt(t);
        if (record.State != kFileStateProcessed)
            continue;
        STSnAudioInfo audio{};
        NTag props, tags;
        if (!info.ReadInfoBlock(record, audio, &props, &tags)) {
            complaint = XStr(kAlbumArtIndexError, false);
            return false;
        }
        XStr albumArtist = tags.GetValue(L"album artist");
        const XStr album = tags.GetValue(L"album");
        // A track without an album artist is filed under "Various Artists" when its compilation
        // tag is a number other than 0, and under its own artist otherwise.
        if (albumArtist.IsEmpty())
            albumArtist = tags.GetValue(L"compilation").ToInt64() != 0 ? XStr(L"Various Artists")
                                                                         : tags.GetValue(L"artist");
        // This title goes only into the sort key; the title shown comes from the album tag itself.
        XStr displayTitle = album;
        int32_t disc = 0;
        if (separate) {
            disc = int32_t(tags.GetValue(L"disc").ToInt64());
            // Disc 1 and tracks without a disc number keep the plain title, and only later discs
            // get a suffix, such as "Title, Disc 2".
            if (disc >= 2)
                displayTitle.Append(XStrFormat(L", Disc %d", disc).p);
        } else {
            // When discs are processed together, "Title, Disc 2" is cut to "Title" for sorting,
            // whatever the case of "disc". The disc number stays 0 here, so it cannot split an
            // album.
            const int at = displayTitle.Find(L", disc ", 1, true);
            if (at > 0)
                displayTitle = displayTitle.Left(at - 1);
        }
        const XStr path = TrackPathLocked(t);
        const XStr folder = path.IsEmpty() ? XStr() : GetFolderPath(path);
        const XStr key = NormaliseAlbumKeyWithDisc(albumArtist, album, disc, folder.p, nullptr);
        // Without a key the track belongs to no album and is left out of every category.
        if (key.IsEmpty())
            continue;

        auto found = groups.find(std::wstring(key.p));
        int64_t index;
        if (found != groups.end()) {
            index = found->second;
        } else {
            index = mAlbums.Count();
            groups.emplace(std::wstring(key.p), uint32_t(index));
            // The first track of a group decides the album's title, artist, cover and categories.
            // Later tracks with the same key are only added to Tracks.
            ArtAlbum* a = mAlbums.AddNew();
            a->Title = CleanAlbumText(album);
            a->Artist = CleanAlbumText(albumArtist);
            a->SortKey = NormaliseAlbumKey(a->Artist, CleanAlbumText(displayTitle));
            a->MainArt = props.GetValue(L"_mainart");
            a->Disc = disc;
            const ArtIndexEntry* entry = record.ArtSize ? mArts.Find(record.ArtCRC, record.ArtSize) : nullptr;
            // Without a stored cover the thumbnail stays empty, and a thumbnail size of 0 is how
            // the rest of the class recognises an album without art.
            if (!entry) {
                mWithoutArt.Add(uint64_t(index));
            } else {
                if (!arts.ReadBlock(entry->ArtPos, entry->ArtSize, a->Thumbnail)) {
                    complaint = XStr(kAlbumArtIndexError, false);
                    return false;
                }
                a->Thumbnail.size = entry->ArtSize;
                covers.push_back(index);
                if (a->MainArt.ToInt64() < kLowResolutionWidth)
                    mLowResolution.Add(uint64_t(index));
            }
            mAll.Add(uint64_t(index));
            if (!path.IsEmpty() && fixedPaths.count(std::wstring(path.p)))
                mFixedEarlier.Add(uint64_t(index));
        }
        ArtAlbum* a = mAlbums.GetAt(index);
        a->Tracks.Add(uint64_t(t));
        // An album whose tracks disagree about the disc gets 0. It stays 0 afterwards, since a
        // later track either matches 0 or sets it again.
        if (a->Disc != disc)
            a->Disc = 0;
    }
    return true;
}

// The calling thread works along with its helpers and joins them before returning. The workers
// must not take mLock: the caller holds it while waiting for them, so they would block each other
// forever.
void dlgAlbumArt::ReduceThumbnailsLocked(const std::vector<int64_t>& albums)
{
    const int quality = int(mOptions.JPEGQuality);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The shared counter hands out each position once. As ProcessAlbums lists an album at most
        // once, no two threads touch the same thumbnail.
        for (size_t i; (i = next++) < albums.size();)
            ResizeArtImage(quality, mAlbums.GetAt(albums[i])->Thumbnail, kThumbnailPixels, true, false, nullptr,
                           nullptr, 0);
    };
    // One thread for each started group of 16 albums, at most 4 and at most what the processor
    // offers: 10 albums give 1 thread, 40 give 3. hardware_concurrency may return 0 when the
    // number is unknown, hence the lower bound of 1.
    const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 4,
                                             albums.size() / 16 + 1});
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread& h : helpers)
        h.join();
}

// Goes from the track's file key through mKeyMap to the name list. Returns an empty text for a
// track out of range or a key without a name, which callers have to expect.
XStr dlgAlbumArt::TrackPathLocked(int64_t track)
{
    if (track < 0 || track >= mFiles.Count())
        return XStr();
    auto it = mKeyMap.find(mFiles.GetAt(track)->FileKey);
    if (it == mKeyMap.end() || int64_t(it->second) >= mNames.Count())
        return XStr();
    return mNames.GetAt(it->second)->Path;
}

// The two lists run in parallel: meanings[i] is the category to pass to FilterAlbums for texts[i].
// The first two categories are left out when empty, the total is always there, and the fixed
// albums appear even with a count of 0 as long as undo is on.
void dlgAlbumArt::GetShowAlbumsItems(XStrList& texts, XList& meanings)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    texts.Clear();
    meanings.Clear();
    const int64_t none = mWithoutArt.Count(), low = mLowResolution.Count(), all = mAll.Count(),
                  fixed = mFixedEarlier.Count();
    if (none) {
        texts.Add(XStrFormat(L"%d %s Without Art", int(none), Plural(none).p));
        meanings.Add(kShowWithoutArt);
    }
    if (low) {
        texts.Add(XStrFormat(L"%d Low Resolution %s", int(low), Plural(low).p));
        meanings.Add(kShowLowResolution);
    }
    texts.Add(XStrFormat(L"%d Total %s", int(all), Plural(all).p));
    meanings.Add(kShowAll);
    if (mOptions.Undo) {
        texts.Add(XStrFormat(L"%d Previously Fixed %s", int(fixed), Plural(fixed).p));
        meanings.Add(kShowFixedEarlier);
    }
}

void dlgAlbumArt::FilterAlbums(int meaning, uint32_t sortOrder, const XStr& search)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mSortOrder = sortOrder;
    XStrList words;
    // The prompt shown in the search field is not a search and filters nothing.
    if (!search.IsEmpty() && !XStrEqualExact(search.p, kSearchAlbumsPrompt)) {
        words.Split(search.p, L" ");
        // Each word after the first gets a blank in front, so it must begin a word in the text.
        // "dark side" finds "The Dark Side" but not "Darkside"; the first word may match anywhere.
        for (int64_t i = 1; i < words.Count(); ++i)
            words[i].Insert(1, L" ");
    }
    const XList& source = meaning == kShowWithoutArt      ? mWithoutArt
                          : meaning == kShowLowResolution ? mLowResolution
                          : meaning == kShowFixedEarlier  ? mFixedEarlier
                                                          : mAll;
    mView.Clear();
    mView.Reserve(source.Count());
    for (int64_t i = 0; i < source.Count(); ++i) {
        const int64_t index = int64_t(source.Items[i]);
        if (words.Count()) {
            const ArtAlbum* a = mAlbums.GetAt(index);
            // All words must be in the title or all in the artist; a search split between the two
            // finds nothing.
            if (!ContainsAllWords(a->Title, words) && !ContainsAllWords(a->Artist, words))
                continue;
        }
        mView.Add(uint64_t(index));
    }
    // The keys of the view's albums once, then the order over them: a
    // comparison parses no text and takes no lock.
    if (mView.Count() > 1) {
        std::vector<std::pair<AlbumSortKey, uint64_t>> keyed;
        keyed.reserve(size_t(mView.Count()));
        for (int64_t i = 0; i < mView.Count(); ++i)
            keyed.emplace_back(SortKeyLocked(int64_t(mView.Items[i])), mView.Items[i]);
        const uint32_t order = mSortOrder;
        std::sort(keyed.begin(), keyed.end(),
                  [order](const auto& a, const auto& b) { return KeyBefore(a.first, b.first, order); });
        for (size_t i = 0; i < keyed.size(); ++i)
            mView.Items[i] = keyed[i].second;
    }
}

// Collects what KeyBefore needs for any order. Title points into the album instead of copying it,
// so a key may be used only while the lock is held and mAlbums is unchanged.
dlgAlbumArt::AlbumSortKey dlgAlbumArt::SortKeyLocked(int64_t index)
{
    AlbumSortKey k;
    const ArtAlbum* a = mAlbums.GetAt(index);
    bool splits = false;
    ParseMainArt(a->MainArt, k.Width, k.Height, k.KB, &splits);
    // 600 x 500 gives 300000. If the text has no height, the width alone is used, since the
    // product would be 0.
    k.Area = splits ? k.Width * k.Height : k.Width;
    k.Tie = TieBreakKey(a->SortKey);
    k.Title = &a->Title;
    if (a->Tracks.Count()) {
        const int64_t t = int64_t(a->Tracks.Items[0]);
        if (t < mFiles.Count()) {
            auto it = mKeyMap.find(mFiles.GetAt(t)->FileKey);
            if (it != mKeyMap.end()) {
                const FileNameEntry* e = mNames.GetAt(it->second);
                // The date of an album is the earlier of its first track's modification and
                // creation times.
                k.Stamp = std::min(e->FileModTime, e->FileCreateTime);
                k.HasStamp = true;
            }
        }
    }
    return k;
}

// Tells whether a comes strictly before b. Equal keys must give false both ways, as std::sort
// requires. Sizes that are equal are ordered by the tie key, so such albums do not end up in a
// random order.
bool dlgAlbumArt::KeyBefore(const AlbumSortKey& a, const AlbumSortKey& b, uint32_t order)
{
    auto tieBreak = [&] { return XStrCompareNoCase(a.Tie.p, b.Tie.p) < 0; };
    switch (order) {
    case 1:
        return XStrCompareNoCase(a.Title->p, b.Title->p) < 0;
    case 2:
        // Albums whose first track has no date go after all dated ones: were
        // they merely unordered against every album, two dated albums could be
        // "equal" to the same undated one without being equal to each other,
        // and std::sort needs that relation to be transitive.
        if (a.HasStamp != b.HasStamp)
            return a.HasStamp;
        // Newest first. Two undated albums give false in both directions and so count as equal.
        return a.HasStamp && a.Stamp > b.Stamp;
    case 3:
        return a.Width != b.Width ? a.Width > b.Width : tieBreak();
    case 4:
        // The smallest area comes first here, while order 3 starts with the widest cover.
        return a.Area != b.Area ? a.Area < b.Area : tieBreak();
    case 5:
        return a.KB != b.KB ? a.KB > b.KB : tieBreak();
    case 6:
        return a.KB != b.KB ? a.KB < b.KB : tieBreak();
    default:
        return tieBreak();
    }
}

// Uses the order of the last FilterAlbums call and builds both keys anew each time, which is why
// FilterAlbums sorts over prepared keys instead. An album out of range is before nothing.
bool dlgAlbumArt::CompareAlbums(int64_t ia, int64_t ib)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    if (ia < 0 || ib < 0 || ia >= mAlbums.Count() || ib >= mAlbums.Count())
        return false;
    return KeyBefore(SortKeyLocked(ia), SortKeyLocked(ib), mSortOrder);
}

// Tracks without a known path are left out, so a position in paths need not match the one in the
// album's Tracks.
void dlgAlbumArt::GetAlbumFilePaths(int64_t album, XStrList& paths)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    paths.Clear();
    if (album < 0 || album >= mAlbums.Count())
        return;
    const ArtAlbum* a = mAlbums.GetAt(album);
    for (int64_t i = 0; i < a->Tracks.Count(); ++i) {
        const XStr path = TrackPathLocked(int64_t(a->Tracks.Items[i]));
        if (!path.IsEmpty())
            paths.Add(path);
    }
}

// Takes over the result of a fixing run: changed albums join the fixed ones once each, and albums
// in the view that no longer fit the shown category leave its list. The covers and MainArt texts
// must be up to date before the call, since they decide this. mView itself stays as it is until
// FilterAlbums builds it again.
void dlgAlbumArt::ReturnFromFixing(const XList& changedAlbums, int shownMeaning)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    for (int64_t i = 0; i < changedAlbums.Count(); ++i)
        if (!mFixedEarlier.Find(changedAlbums.Items[i]))
            mFixedEarlier.Add(changedAlbums.Items[i]);
    for (int64_t i = mView.Count() - 1; i >= 0; --i) {
        const int64_t index = int64_t(mView.Items[i]);
        if (index < 0 || index >= mAlbums.Count())
            continue;
        const ArtAlbum* a = mAlbums.GetAt(index);
        if (shownMeaning == kShowWithoutArt && a->Thumbnail.size != 0)
            mWithoutArt.RemoveAll(uint64_t(index));
        else if (shownMeaning == kShowLowResolution && a->MainArt.ToInt64() >= kLowResolutionWidth)
            mLowResolution.RemoveAll(uint64_t(index));
    }
}

void dlgAlbumArt::FillFixingRows(FixingRowList& rows)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    for (int64_t i = 0; i < mView.Count(); ++i) {
        const int64_t index = int64_t(mView.Items[i]);
        if (index < 0 || index >= mAlbums.Count())
            continue;
        const ArtAlbum* a = mAlbums.GetAt(index);
        FixingAlbumRow* row = rows.AddNew();
        row->Title = a->Title;
        row->Artist = a->Artist;
        row->SortKey = a->SortKey;
        row->ArtText = a->MainArt;
        row->OldThumbnail.Assign(a->Thumbnail);
        // A row's own position follows the view, not mAlbums, so this index is the way back to the
        // album, for example for SetAlbumArt.
        row->AlbumIndex = uint32_t(index);
        row->Status = kFixingProcessing;
        for (int64_t t = 0; t < a->Tracks.Count(); ++t) {
            const XStr path = TrackPathLocked(int64_t(a->Tracks.Items[t]));
            if (!path.IsEmpty())
                row->TrackPaths.Add(path);
        }
    }
}

void dlgAlbumArt::SetAlbumArt(int64_t album, const XMem& image)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    SetAlbumArtLocked(album, image);
}

// An empty image removes the cover. In either case the album's categories are brought up to date,
// but not the view.
void dlgAlbumArt::SetAlbumArtLocked(int64_t album, const XMem& image)
{
    if (album < 0 || album >= mAlbums.Count())
        return;
    ArtAlbum* a = mAlbums.GetAt(album);
    if (image.size == 0) {
        a->Thumbnail = XMem();
        a->MainArt.Empty();
    } else {
        // Measured on the full image, before the copy is reduced; otherwise the text would give
        // the thumbnail's size and the resolution test would go by that.
        a->MainArt = MainArtText(image);
        XMem thumbnail;
        thumbnail.Assign(image);
        ResizeArtImage(int(mOptions.JPEGQuality), thumbnail, kThumbnailPixels, true, false, nullptr, nullptr, 0);
        a->Thumbnail = std::move(thumbnail);
    }
    ClassifyCoverLocked(album);
}

void dlgAlbumArt::ClassifyCoverLocked(int64_t album)
{
    // The category lists keep album order, as ProcessAlbums builds them.
    auto member = [album](XList& list, bool in) {
        if (!in) {
            list.RemoveAll(uint64_t(album));
            return;
        }
        if (list.Find(uint64_t(album)))
            return;
        int64_t at = 0;
        // Finds the first larger index: in a list of 2, 5 and 9, album 7 goes in front of 9.
        while (at < list.Count() && int64_t(list.Items[at]) < album)
            ++at;
        list.Insert(at, uint64_t(album));
    };
    const ArtAlbum* a = mAlbums.GetAt(album);
    const bool none = a->Thumbnail.size == 0;
    member(mWithoutArt, none);
    // An album without a cover is never also a low resolution one, so it is counted in one of the
    // two lists at most.
    member(mLowResolution, !none && a->MainArt.ToInt64() < kLowResolutionWidth);
}

// ---------------------------------------------------------------- panel access

int64_t dlgAlbumArt::ViewCount()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mView.Count();
}

// Returns -1 for a position outside the view, which the methods that take an album reject.
int64_t dlgAlbumArt::ViewAlbumAt(int64_t position)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return position >= 0 && position < mView.Count() ? int64_t(mView.Items[position]) : -1;
}

XList dlgAlbumArt::ViewPositionsOf(int64_t album)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    XList positions;
    for (int64_t i = 0; i < mView.Count(); ++i)
        if (int64_t(mView.Items[i]) == album)
            positions.Add(uint64_t(i));
    return positions;
}

void dlgAlbumArt::RemoveFromView(const XList& positions)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    XList sorted = positions;
    // The highest position has to go first, as each removal moves the entries behind it down: for
    // 1 and 3, removing 1 first would leave the second album at 2. The albums stay in their
    // categories, so the next FilterAlbums can bring them back.
    sorted.Sort([](uint64_t a, uint64_t b, void*) { return a > b ? 1 : 0; });
    for (int64_t i = 0; i < sorted.Count(); ++i)
        mView.RemoveAt(int64_t(sorted.Items[i]));
}

int64_t dlgAlbumArt::AlbumCount()
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mAlbums.Count();
}

// Fills a row for display, so the caller needs no access to the album itself. For an album out of
// range the row is left untouched.
bool dlgAlbumArt::GetAlbumRow(int64_t album, ArtAlbumRow& row)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    if (album < 0 || album >= mAlbums.Count())
        return false;
    const ArtAlbum* a = mAlbums.GetAt(album);
    row.Artist = a->Artist;
    row.Title = a->Title;
    row.MainArt = a->MainArt;
    row.SortKey = a->SortKey;
    row.Disc = a->Disc;
    row.TrackCount = a->Tracks.Count();
    row.Thumbnail.Assign(a->Thumbnail);
    return true;
}

// Changes the text only. The low resolution list is not updated here, though ReturnFromFixing and
// the size orders of FilterAlbums go by the new text.
void dlgAlbumArt::SetMainArtText(int64_t album, const XStr& text)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    if (album >= 0 && album < mAlbums.Count())
        mAlbums.GetAt(album)->MainArt = text;
}

int64_t dlgAlbumArt::CategoryCount(int meaning)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    switch (meaning) {
    case kShowWithoutArt:
        return mWithoutArt.Count();
    case kShowLowResolution:
        return mLowResolution.Count();
    case kShowFixedEarlier:
        return mFixedEarlier.Count();
    // An unknown meaning counts all albums, matching the list FilterAlbums falls back to.
    default:
        return mAll.Count();
    }
}

bool dlgAlbumArt::IsFixedEarlier(int64_t album)
{
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mFixedEarlier.Find(uint64_t(album));
}
