// The duplicate finder: the tracks of the library that carry the same
// recording, whatever their format, bit rate or tags, found by their audio
// fingerprints in the library database (never by reading the music files),
// grouped with the copy to keep first; which groups are shown and which the
// user hid; the texts of the duplicates panel, the export of all groups and
// the safe choice of what a mass delete may move to the Trash.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/files/XFileServices.h"
#include "base/process/XEvent.h"
#include "base/system/XExceptions.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrint.h"
#include "verify/common/TagText.h"

class NTag;

// A fingerprint, information, properties or tags read failed: the index
// points outside its data files.
class exception_index_corrupted : public std::runtime_error {
public:
    exception_index_corrupted()
        : std::runtime_error("Error reading internal indexes, please clear database and try again")
    {
    }
};

// A data file the index needs is missing or cannot be read (a library that
// was never scanned with fingerprints, or damaged by hand).
class exception_database_missing : public std::runtime_error {
public:
    explicit exception_database_missing(const std::string& message) : std::runtime_error(message) {}
};

// One file of a group.
struct STADupEntry {
    bool Hidden = false;   // the user hid the group while this engine lives
    bool Deleted = false;  // the duplicates panel deleted the file
    XFileName Path;
    uint32_t ArtIndex = ~0u;  // into ArtThumbs: 0 the placeholder, all bits set none
    XMem Tags;                // raw tag set as stored in "InfPropsNTags.bin"
    XMem Properties;          // raw audio properties
    STSnAudioInfo AudioInfo{};
    FingerPrint4InOne FingerPrint{};
    uint64_t Stamp = 0;       // FileStamp of the index record
    // The file as the finder saw it: whether it was a regular file whose
    // modification time was still the record's stamp, and its size then.
    // A mass delete only acts on a file that is still exactly that.
    bool Unchanged = false;
    uint64_t FileSize = 0;
};

struct STADupGroup {
    XObjNoName<STADupEntry> Entries;  // in the order of their index records
    XList Order;                      // display order, indices into Entries; [0] is kept
    bool IsHidden = false;
    bool IsIdentical = false;

    STADupEntry* AddNewEntry() { return Entries.New(false); }
    STADupEntry* EntryAt(int64_t index) const { return Entries.GetAt(index); }
    // The entry to keep (Order[0]); null for an empty group.
    STADupEntry* Kept() const;
};

struct DupArtThumb {
    uint32_t ArtCRC = 0;
    uint32_t ArtSize = 0;
    XMem Thumbnail;  // the scaled image shown in the panel
    XMem Image;      // the image as stored
};

// ---- hidden groups ----
struct STHiddenHashes {
    uint64_t Hash = 0;
};

class clQuickFindHiddenHashSortOrdered : public XBinarySortList<STHiddenHashes> {
public:
    // other points at an STHiddenHashes or at a bare u64 key.
    int Compare(const STHiddenHashes* element, const void* other) override;
};

// The sorted set of hashes of hidden groups, backed by "DeDupHidden.bin":
// u64 little-endian hashes in ascending order without repeats.
inline constexpr int64_t kDeDupHiddenMaxBytes = 33554432;

class HiddenPairList {
public:
    bool Dirty = false;
    clQuickFindHiddenHashSortOrdered List;

    void Load(const wchar_t* path);
    bool Save(const wchar_t* path);
    void SaveIfDirty(const wchar_t* path);
    // Position of the hash in the sorted set (added when new).
    int64_t Add(uint64_t hash);
    bool Contains(uint64_t hash) { return Find(hash) >= 0; }
    int64_t Find(uint64_t hash);
    void Reset(const wchar_t* path);
    int64_t Count() const { return List.Count(); }
    uint64_t At(int64_t position) const { return List.GetSorted(position)->Hash; }
    // The set from file bytes (what Load does after reading them): true when
    // they were out of order and had to be sorted.
    bool FromBytes(const uint8_t* bytes, size_t size);
    // The set in its file form.
    std::string ToBytes() const;

private:
    void Clear();
};

// MD5 over the characters as 32-bit little-endian codes; the first eight
// digest bytes XOR the last eight, both read as little-endian u64.
uint64_t HashPathText(const XStr& text);
// The sum of the path hashes of the members: independent of their order.
uint64_t DupGroupHash(const STADupGroup& group);
// "aLbum aRtist" + "-" + "aLbum" ("-" only after a non-empty artist).
XStr DupAlbumKey(NTag& tags);

// ---- texts ----
void GetDupEntryTexts(const STADupEntry& entry, XStr& artist, XStr& title, XStr& album);
XStr FormatDupEntryQuality(const STADupEntry& entry);

// Whether the file at path is still a regular file with that modification
// stamp (Windows file time of whole seconds) and size.
bool FileStillAsRecorded(const XStr& path, uint64_t stamp, uint64_t size);

// Loads one entry's cover, audio information, properties and tags; false
// when the information, properties or tags cannot be read.
bool ReadDupEntryData(const FileIndexRecord& record, const ArtIndexList& artRecords, uint32_t thumbSize,
                      DatabaseFileReader& arts, DatabaseFileReader& info, uint32_t& artIndex, XMem& tags,
                      XMem& properties, STSnAudioInfo& audioInfo, XObjNoName<DupArtThumb>& thumbs);

// ---- fingerprints for diagnosis ----
// The fingerprint an index record points at in "FingerPrints.bin": Status
// -1 (and nothing read) when the record has none. False when the read fails.
bool ReadRecordFingerPrint(const FileIndexRecord& record, DatabaseFileReader& prints, FingerPrint4InOne& out);
// The first 449 bytes of a file, such as the fingerprint tools write (a
// leading "~" is the home folder); false when there are fewer.
bool ReadFingerPrintFile(const XStr& path, FingerPrint4InOne& out);
// Whether the fingerprint file `second` matches `first` as the finder would
// group them; false (matched false) when either cannot be read.
bool CompareFingerPrintFiles(const XStr& first, const XStr& second, bool& matched);

class clDeDupCommon {
public:
    FileIndexList FileRecords;
    ArtIndexList ArtRecords;
    XObjNoName<STADupGroup> Groups;
    FileNameEntryList FileNames;
    XObjNoName<DupArtThumb> ArtThumbs;
    HiddenPairList HiddenGroups;

    clDeDupCommon();
    virtual ~clDeDupCommon();
    clDeDupCommon(const clDeDupCommon&) = delete;
    clDeDupCommon& operator=(const clDeDupCommon&) = delete;

    // Called on the finder's thread; the base does nothing.
    virtual void ReportProgress(int percent, const wchar_t* text);

    // The whole pass over the library database. Throws exception_user_abort
    // when cancelled, exception_index_corrupted when a read fails and
    // exception_database_missing when a data file is missing or unreadable.
    void FindDuplicates(uint32_t thumbSize, XEvent& cancel);
    void OrderGroups(XEvent& cancel);
    void ClearGroups();
    // Position of the file-name entry with that key, -1 (all bits) when absent.
    uint32_t FindFileNameIndex(uint32_t key);

    // Appends the groups that are not hidden to the identical or possible
    // list; the total number of their entries.
    uint32_t BuildVisibleGroups(XList& identical, XList& possible, XEvent& cancel);
    // The non-empty groups of `groups`, sorted by artist, album, track, title.
    void BuildMatchList(const XList& groups, XList& sorted);
    // Hides the group now and in later runs; the hash's position in the set.
    int64_t HideGroup(uint32_t group);
    void SaveHiddenList();

    void GetEntryDetailTexts(int group, int entry, XStr& type, XStr& quality, XStr& duration, XStr& description,
                             XStr& path);
    // Six texts of the entry, then six of the kept entry; path: the entry's
    // path with the home folder shortened.
    void GetMassDeleteRowTexts(int group, int entry, XStrList& texts, XStr& path);
    // The full paths of the entry and of its group's kept entry. False (both
    // empty) unless deleting the entry is safe: it is not the kept entry, and
    // both files are still exactly as the library recorded them.
    bool GetMassDeletePaths(int group, int entry, XStr& path, XStr& keptPath);
    // Moves the (group, entry) files to the Trash, each only when
    // GetMassDeletePaths allows it; sets Deleted of those trashed. One result
    // per item: Failed for a refused one.
    std::vector<ETrashResult> MassDelete(const std::vector<std::pair<int, int>>& items);
    // Every group, kept file first, as UTF-16 text; false when the file
    // cannot be written.
    bool ExportList(const XStr& path);

private:
    uint32_t nameCursor = 0;
};

// The engine the duplicates panel makes: progress goes to a function.
class clDeDup : public clDeDupCommon {
public:
    explicit clDeDup(std::function<void(int)> progress = {}) : Progress(std::move(progress)) {}
    void ReportProgress(int percent, const wchar_t* text) override;

    std::function<void(int)> Progress;
};
