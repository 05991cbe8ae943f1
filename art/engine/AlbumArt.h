// The album art engine: reads the library database, groups the tracks into
// albums, sorts every album into the cover categories (without art, low
// resolution, fixed earlier) and keeps the view the album art panel shows:
// one category narrowed by a search text and sorted in one of seven orders.
// The same object changes covers: embeds a chosen cover into every track of
// an album, exports it as a cover file into the album's folder, resizes an
// album's cover and undoes a fix from the two undo files (AlbumArtWrite.cpp).
//
// The album records and lists are guarded by one lock, so the panel reads
// them while a cover is written on a background thread; writes to one album
// are serialised (a second cover waits for the first).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "library/database/DatabaseFiles.h"

class FixingRowList;

// One album: its texts come from its first track in file order.
struct ArtAlbum {
    XStr Artist;     // album artist of the first track (cleaned)
    XStr Title;      // "album" of the first track (cleaned), never with a disc suffix
    XStr SortKey;    // NormaliseAlbumKey of artist and display title
    XStr MainArt;    // "W x H, NKB" of the first track's cover; empty without one
    int32_t Disc = 0;
    XMem Thumbnail;  // the cover reduced to 80 pixels; empty without one
    XList Tracks;    // positions in the file index list, in file order
};

class ArtAlbumList : public XObjNoName<ArtAlbum> {
public:
    ~ArtAlbumList() { Clear(); }
    ArtAlbum* AddNew() { return New(false); }
};

// The module's options (settings store, default root and key).
struct STArtOptions {
    uint32_t MaxSize = 1000;          // "Art-MaxSize": largest side of a written cover
    uint32_t ResizeKB = 500;          // "Art-AlbumArtResizeKB"
    bool Embed = true;                // not "Art-NoEmbed"
    XStr Export = L"Folder.jpg";      // "Art-Export"
    bool Undo = true;                 // not "Art-NoUndo"
    uint32_t JPEGQuality = 80;        // "Art-JPGComp"
    bool SeparateDiscs = false;       // "Art-MultiDiscProcessSeparately"
};

// Category meanings the panel passes back.
enum : int {
    kShowWithoutArt = 0,
    kShowLowResolution = 1,
    kShowFixedEarlier = 2,
    kShowAll = 3,
};

inline constexpr int kAlbumSortOrders = 7;
inline constexpr const char* kAlbumSortTexts[kAlbumSortOrders] = {
    "Sort by Artist - Album",          "Sort by Album",
    "Sort by Newest Albums",           "Sort by Resolution (high to low)",
    "Sort by Resolution (low to high)", "Sort by KB Size (high to low)",
    "Sort by KB Size (low to high)",
};

inline constexpr const char* kAlbumArtIndexError =
    "Error reading internal indexes, please clear database and try again";
// The empty prompt of the search field.
inline constexpr const wchar_t* kSearchAlbumsPrompt = L" search albums";
// Albums whose cover is narrower than this are of low resolution.
inline constexpr int kLowResolutionWidth = 400;
inline constexpr uint32_t kThumbnailPixels = 80;

// A copy of what a row shows of one album.
struct ArtAlbumRow {
    XStr Artist, Title, MainArt, SortKey;
    int32_t Disc = 0;
    int64_t TrackCount = 0;
    XMem Thumbnail;
};

// The text cut before the first CR, then before the first LF, without
// leading and trailing spaces.
XStr CleanAlbumText(const XStr& text);
// "W x H, NKB": width (the leading number), height (after " x "), size in
// KB (after the first ", "); a missing number counts as 0, and splitsWH
// tells whether the text splits at " x ".
void ParseMainArt(const XStr& text, int64_t& width, int64_t& height, int64_t& kb, bool* splitsWH = nullptr);
// "%d x %d, %dKB" of a picture's bytes.
XStr MainArtText(const XMem& image);

class dlgAlbumArt {
public:
    dlgAlbumArt() = default;
    dlgAlbumArt(const dlgAlbumArt&) = delete;
    dlgAlbumArt& operator=(const dlgAlbumArt&) = delete;

    // ---- analysis (Part of the album list)
    void LoadOptions();
    // Rebuilds the albums and categories from the database files; false
    // only when a file cannot be read (complaint set); true when done or
    // cancelled.
    bool ProcessAlbums(XEvent* cancel, XStr& complaint);
    void GetShowAlbumsItems(XStrList& texts, XList& meanings);
    void FilterAlbums(int meaning, uint32_t sortOrder, const XStr& search);
    bool CompareAlbums(int64_t a, int64_t b);
    void GetAlbumFilePaths(int64_t album, XStrList& paths);
    void ReturnFromFixing(const XList& changedAlbums, int shownMeaning);
    // Appends one row of the fixing engine per album of the view, in view
    // order (FixingAlbums.h).
    void FillFixingRows(FixingRowList& rows);
    // The album's cover changed: its thumbnail, main art text and cover
    // categories follow (the view is left as it is).
    void SetAlbumArt(int64_t album, const XMem& image);

    // ---- read access for the panels
    int64_t ViewCount();
    // -1 outside the view.
    int64_t ViewAlbumAt(int64_t position);
    // The view positions that show the album.
    XList ViewPositionsOf(int64_t album);
    // Removes the view positions (any order).
    void RemoveFromView(const XList& positions);
    int64_t AlbumCount();
    bool GetAlbumRow(int64_t album, ArtAlbumRow& row);
    // Sets the main art text alone ("[Applying Art...]", "Error Writing to File").
    void SetMainArtText(int64_t album, const XStr& text);
    int64_t CategoryCount(int meaning);
    bool IsFixedEarlier(int64_t album);
    STArtOptions Options();

    // ---- changing covers (AlbumArtWrite.cpp)
    // Embeds and exports the cover for every path; true when nothing
    // failed; failedPath receives the last path or folder that failed.
    bool WriteAlbumArt(const XMem& cover, const XStrList& paths, XStr& failedPath);
    // WriteAlbumArt on the album's tracks, then SetAlbumArt with the cover
    // when it was written, else with the cover the first track holds now (a
    // failed write never shows as the new cover); an album out of range does
    // nothing and gives true.
    bool ApplyArtToAlbum(const XMem& cover, int64_t album);
    // The cover of the album's first track, full size; false without one.
    bool ReadAlbumCover(int64_t album, XMem& cover);
    // A smaller copy of the album's cover to the resized callback (or into
    // resized, when given); false when the cover already fits or there is
    // none.
    bool ResizeAlbumArt(uint32_t pixels, int64_t album, int64_t viewPosition, XMem* resized = nullptr);
    // Restores the album's pictures and cover files from the undo files and
    // notifies the undone callback; false when a track could not be opened
    // (the undo stops there).
    bool UndoArtFix(int64_t album);

    // ---- callbacks, set by the panel (called on the calling thread)
    std::function<void(int64_t album)> AlbumUndone;
    std::function<void(int64_t album, int64_t viewPosition, const XMem& image)> AlbumArtResized;

private:
    // What the orders compare of one album.
    struct AlbumSortKey {
        int64_t Width = 0, Height = 0, KB = 0, Area = 0;
        XStr Tie;                       // sort key, "va-" in front when it has no "-"
        const XStr* Title = nullptr;
        uint64_t Stamp = 0;             // the earlier date of the first track
        bool HasStamp = false;
    };
    AlbumSortKey SortKeyLocked(int64_t index);
    static bool KeyBefore(const AlbumSortKey& a, const AlbumSortKey& b, uint32_t order);
    bool ReadFixedPaths(XStrList& fixed);
    // The covers read into these albums' thumbnails reduced to 80 pixels.
    void ReduceThumbnailsLocked(const std::vector<int64_t>& albums);
    int64_t AlbumIndexOfTrackLocked(int64_t track);
    XStr TrackPathLocked(int64_t track);
    void SetAlbumArtLocked(int64_t album, const XMem& image);
    // The album joins or leaves the lists without art and of low resolution
    // as its cover now is, so their counts follow every change of a cover.
    void ClassifyCoverLocked(int64_t album);
    std::mutex& WriteLockOf(int64_t album) { return mWriteLocks[uint64_t(album) % mWriteLocks.size()]; }

    // Guards everything below.
    std::recursive_mutex mLock;
    FileIndexList mFiles;
    ArtIndexList mArts;
    FileNameEntryList mNames;
    ArtAlbumList mAlbums;
    std::unordered_map<uint32_t, uint32_t> mKeyMap;
    XList mWithoutArt, mLowResolution, mFixedEarlier, mAll;
    XList mView;
    STArtOptions mOptions;
    uint32_t mSortOrder = 0;

    // Serialises the writes of one album (striped by album index).
    std::array<std::mutex, 32> mWriteLocks;
};
