// The rip verification's album records: the library's files grouped into
// albums with the texts, thumbnail, tracks and flags the later stages need,
// the excluded-album list, and the pre-checks that sort out albums that
// cannot be verified at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "tags/model/NTag.h"
#include "library/database/DatabaseFiles.h"
#include "verify/common/TagText.h"
#include "verify/trueprint/TrueprintCaches.h"

struct clTPAlbumCheck;
struct STTPCheckTrack;

class exception_index_corrupted : public std::runtime_error {
public:
    exception_index_corrupted()
        : std::runtime_error("Error reading internal indexes, please clear database and try again")
    {
    }
};

struct STTPTrack
{
    uint32_t FileNameIndex = 0;
    uint32_t Frames = 0;           // SampleCount / 588
    uint32_t TrackNumber = 0;      // 0 when none
    uint64_t SampleCount = 0;
    uint8_t CDQuality = 0;
    uint32_t TagCRC = 0;           // from the result tag, 0 when none
    uint64_t FingerprintOffset = 0;
};

struct STTPAlbum
{
    XStr AlbumArtist;  // empty when its files differ
    XStr Album;        // empty when its files differ
    XStr AlbumKey;
    XMem Thumbnail;
    XStr Verdict;
    XStr DiscID;       // checked identifier text from the tags, else filled by the run
    std::vector<STTPTrack> Tracks;
    uint8_t AllCDQuality = 0;
    uint8_t Complete = 0;
    uint8_t WholeFrames = 0;
    uint8_t QuickLookup = 0;
    uint32_t TrackTotal = 0;
    uint32_t AccurateCount = 0;
    uint32_t InaccurateCount = 0;
    std::vector<uint64_t> InaccurateTracks;
    uint32_t NotEnoughCount = 0;
    std::vector<uint64_t> NotEnoughTracks;
    XStrList ResultLines;
    XStrList TrackPaths;
};

// "Audio Quality" lossless and 2 channels, 16 bits, 44100 Hz.
bool IsCDQuality(const STSnAudioInfo& info, NTag& properties);
// The checksum of a "TrueprintResult" tag: the text between its last "[" and
// its last "]" read as hexadecimal, or the last 8 hexadecimal digits before
// the "]" of the program's own "[TPv1 CRC …]" / "[TPv2 CRC …]" texts.
uint32_t TagCRCFromResultText(const XStr& text);
// The result text of a verified track, as the tag keeps it.
XStr TrueprintVerifiedText(uint32_t confidence, int32_t offset, uint32_t crc, int version);
// The disc identifier of a "TrueprintDiscID" tag ("<identifier>-<track>"):
// the text before its last "-", empty unless of the program's own form.
XStr DiscIDFromTag(const XStr& tagValue);

// "TP-IgnoredAlbums.txt": one album key per line (UTF-8). None when the
// file is missing, and none with *read false when it is there but cannot be
// read.
XStrList LoadIgnoredAlbums(bool* read = nullptr);
bool SaveIgnoredAlbums(const XStrList& keys);
// The keys of the file's bytes (empty lines and lines that are not UTF-8
// throughout skipped), and the bytes of a list (keys that are empty or
// would not stay on one line left out).
XStrList ParseIgnoredAlbums(const void* bytes, size_t size);
std::string IgnoredAlbumsText(const XStrList& keys);

// The verification engine.
class clTrueprintCommon
{
public:
    FileIndexList FileIndex;
    ArtIndexList ArtIndex;
    FileNameEntryList FileNames;
    std::vector<STTPAlbum> Albums;
    XMem DiscImage;
    std::vector<uint32_t> Accurate;
    std::vector<uint32_t> Errors;
    std::vector<uint32_t> NotPresent;
    std::vector<uint32_t> CannotCheck;
    std::vector<uint32_t> Excluded;
    std::vector<uint32_t> AllAlbums;
    std::vector<uint32_t> Corrupted;  // FileIndex record indexes
    TPResultCache ResultCache;
    TPTocLookupCache TocCache;
    XStrList Ignored;
    // Whether Ignored came from the file (or there was none): keys added to
    // a list that could not be read are not saved over the user's.
    bool IgnoredRead = true;
    uint32_t ReportAlbum = 0;
    uint32_t SortMode = 0;
    // Albums decoded at once: 0 means the hardware threads, at most 4.
    uint32_t WorkerLimit = 0;
    // The most workers that were alive together in the last run.
    std::atomic<uint32_t> PeakWorkers{0};
    // Set once a cancelled run has asked all its workers to stop, before it
    // waits for them.
    std::atomic<bool> WorkersStopping{false};

    clTrueprintCommon() = default;
    virtual ~clTrueprintCommon() = default;
    clTrueprintCommon(const clTrueprintCommon&) = delete;
    clTrueprintCommon& operator=(const clTrueprintCommon&) = delete;

    virtual void ReportStatus(uint32_t percent, const wchar_t* text)
    {
        (void)percent;
        (void)text;
    }
    virtual void ReportProgress(uint32_t percent, const XMem& thumbnail)
    {
        (void)percent;
        (void)thumbnail;
    }

    // The four options of the settings store and the excluded albums.
    void ReadOptions();
    // Albums from the loaded index lists; throws exception_index_corrupted.
    void LoadAlbums(uint32_t thumbnailSize, XEvent* cancelEvent);
    // Fills Excluded and CannotCheck, and toCheck with the albums to verify.
    void PreCheckAlbums(XEvent* cancelEvent, std::vector<uint32_t>& toCheck);
    void SetCannotCheckText(STTPAlbum& album);

    // One whole verification run; throws exception_user_abort when
    // cancelled while checking, exception_index_corrupted when the index
    // files cannot be read.
    void CheckAlbums(uint32_t thumbnailSize, XEvent* cancelEvent);

    // Worker tracks for album tracks 1..N by number; false at the first
    // missing number.
    bool OrderTracksByNumber(const STTPAlbum& album, clTPAlbumCheck& worker);
    // Worker tracks for the disc's lengths (padded up to the identifier's
    // track count); false when some disc track found no file.
    bool MapTracksToLengths(const STTPAlbum& album, clTPAlbumCheck& worker, XStrList& lengths, const XStr& discID);
    // Verifies the album from the checksums in its result tags; false when
    // no tag checksum matched any entry.
    bool QuickCheckFromTags(const STTPAlbum& album, clTPAlbumCheck& worker);
    // Files a finished worker's results into its album and a category.
    void CollectAlbumResults(clTPAlbumCheck& worker);

    // ---- results for the panel ----
    void GetSummaryLines(XStrList& lines, std::vector<uint32_t>& categories) const;
    void GetSortMenuItems(XStrList& texts, std::vector<uint32_t>& codes) const;
    // The list of a result category; null for the corrupted files (5).
    std::vector<uint32_t>* GetCategoryList(uint32_t code);
    void SortAlbums(std::vector<uint32_t>& list, uint32_t mode);
    bool CompareAlbums(uint32_t a, uint32_t b) const;
    void FilterAlbums(std::vector<uint32_t>& result, const std::vector<uint32_t>& albums, const XStr& searchText) const;
    XStrList BuildReportLines(uint32_t code, const std::vector<uint32_t>& albums) const;
    void ExportReport(XStr& text, uint32_t code, const std::vector<uint32_t>& albums) const;
    // UTF-16 with byte-order mark, CR LF line ends, written through a
    // temporary beside the file.
    bool SaveReportFile(uint32_t code, const std::vector<uint32_t>& albums, const XStr& path) const;
    XStr GetRowFilePath(uint32_t row) const;
    bool IsAlbumIgnored(uint32_t album) const;
    // Toggles the album's exclusion and saves the list; false as for
    // SetAlbumIgnored.
    bool IgnoreAlbum(uint32_t album);
    // Excludes the album or takes it back (every copy of its key) when its
    // state differs, then saves the list; a list not read before is read
    // first. False, with the list and the album's state unchanged, when the
    // list could not be read or saved, or there is no such album.
    bool SetAlbumIgnored(uint32_t album, bool excluded);

    bool ReadPropsAndTags(const FileIndexRecord& record, DatabaseFileReader& reader, NTag& tags, NTag& properties,
                          STSnAudioInfo& info);
    bool ReadAlbumArt(const FileIndexRecord& record, DatabaseFileReader& reader, XMem& thumbnail);
    uint32_t FindFileNameEntry(uint32_t fileKey);
    uint32_t FindAlbumByKey(const XStr& key);

private:
    uint32_t lastAlbumHit = kTPNotFound;

    void TakeFile(const STTPTrack& from, STTPCheckTrack& to);
    void CheckBatch(std::vector<STTPLookupItem>& batch, XEvent* cancelEvent, uint32_t& done, uint32_t total);
    // The per-album decision; false when the worker is to be dropped (the
    // album is then done).
    bool PrepareWorker(const STTPLookupItem& item, clTPAlbumCheck& worker, XEvent* cancelEvent);
};

// Starts the decoding of the album on the worker's thread.
void StartAlbumCheck(clTPAlbumCheck& worker, TPResultCache& cache);

// The result tags of an album's files: one change set per file with its
// result text (when it has a result line) and its disc identifier.
std::vector<std::pair<XStr, NTag>> BuildTrueprintTagSets(const clTrueprintCommon& engine, uint32_t albumIndex);
// Queues the sets of BuildTrueprintTagSets into the tag-write queue.
void WriteTrueprintTags(const clTrueprintCommon& engine, uint32_t albumIndex);
// Queues the removal of both result tags from every file of the album.
void ClearTrueprintTags(const clTrueprintCommon& engine, uint32_t albumIndex);
// "1-3, 5, 7, 8" for 1, 2, 3, 5, 7, 8 (ascending numbers).
XStr FormatNumberRanges(const std::vector<uint64_t>& numbers);

// The engine as the panel's progress task runs it: both reports go to one
// callback as a percentage and a UTF-8 text (null for album progress).
class clTrueprintCommonReporter : public clTrueprintCommon
{
public:
    std::function<void(int percent, const char* text)> Callback;

    void ReportStatus(uint32_t percent, const wchar_t* text) override;
    void ReportProgress(uint32_t percent, const XMem& thumbnail) override;
};
