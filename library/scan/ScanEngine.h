// The library scan: keeps the database files in step with the music files
// of the watched folders. One scan thread takes the cross-process scan lock
// "CZ-ScanningMedia", checks the database layout revision, has the folder
// walker refresh the file-name list, compares it with the index records and
// hands every new or changed file (a few at once) to one of up to four
// processing slots,
// whose results it appends to the data files and writes into the index.
// At the end the records of files no longer listed are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files/XFile.h"
#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XMem.h"
#include "library/database/DatabaseFiles.h"
#include "library/scan/ScanSlot.h"
#include "library/watch/WatchedFolderList.h"

inline constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
inline constexpr int kMaxScanSlots = 4;

// Whether a listed file is analysed in this scan, and whether tags only:
// a file without a record always; a changed one (another modification
// time) always, tags only when it is on the tag-only list or the scan reads
// tags only; an unchanged one when it is on the tag-only list (tags only,
// in every mode: a tag write may have kept the modification time), else in
// a fingerprint scan when its record has no fingerprint yet.
bool DecideScanFile(const FileIndexRecord* record, uint64_t modTime, bool onTagOnlyList, bool onlyReadTags,
                    bool& tagsOnly);

// Takes lines a scan dealt with off "OnlyUpdateTagsInFileNames.bin", each
// as often as it was taken; lines added since stay for the next scan. The
// list is replaced whole (ReplaceOpenFile). False when it could not be
// opened or written: it is then as it was.
bool ForgetTagOnlyLines(const std::vector<XStr>& taken);

// The stages at which the scan thread calls its StageHook.
enum class ScanStage {
    LoadingRecords,  // about to load the index records
    WritingRecord,   // about to write a file's result into the database
};

// The panel's thread polls the progress and takes the covers while the scan
// thread loads and writes the database: nothing it calls waits for a lock
// the scan thread holds for longer than a pointer swap (the counters are
// atomic, the cover is copied before its lock is taken).
class clsFingerPrintDatabase {
public:
    std::recursive_mutex Lock;           // guards ShownArt
    XMem ShownArt;                       // the cover of the file processed last
    WatchedFolderList Folders{true};
    ScanSlotList Slots;                  // min(processors allowed, 4)
    std::atomic<bool> Paused{false};
    std::atomic<bool> PauseHeld{false};  // the scan waits at its pause: no file is being handed out
    std::atomic<bool> WaitingForScanLock{true};
    std::atomic<bool> OnlyIndexTracks{false};  // refresh the file list only
    std::atomic<bool> OnlyReadTags{false};     // no fingerprints
    // The scan thread's alone.
    FileIndexList FileRecords;
    ArtIndexList ArtRecords;
    // The 1-based entry being looked at (high half) and the list's count
    // (low half), stored together so that a poll never sees one without
    // the other.
    std::atomic<uint64_t> Position{0};
    std::atomic<uint32_t> FilesSubmitted{0};
    std::atomic<uint32_t> FilesToProcess{0};
    XThread ScanThread;
    // The pause after the final clean-up, so that a panel polling the
    // progress shows the finished count before the scan ends.
    uint32_t FinalPauseMs = 1000;
    // Called by the scan thread at each stage (tests hold it there); none
    // in the program. Set before StartScan.
    std::function<void(ScanStage)> StageHook;

    clsFingerPrintDatabase();
    ~clsFingerPrintDatabase();
    clsFingerPrintDatabase(const clsFingerPrintDatabase&) = delete;
    clsFingerPrintDatabase& operator=(const clsFingerPrintDatabase&) = delete;

    // Starts the scan thread unless it is running.
    void StartScan();
    // The counters and whether the scan waits for another scan's lock; true
    // while the scan thread has not finished (false before it started).
    // Never waits for the scan thread.
    bool GetProgress(uint32_t& currentFile, uint32_t& totalFiles, uint32_t& filesSubmitted,
                     uint32_t& filesToProcess, bool& waitingForScanLock);
    // Moves the cover shown last into out (empty when there is none).
    // Waits for the scan thread at most while it swaps in a cover.
    void TakeShownArt(XMem& out);
    // Ends the scan thread, then the slots and their workers.
    void Stop();
    // Waits for the scan thread to finish; false after the time-out.
    bool WaitForScanEnd(int timeoutMs);

    // Position of the record of a key in FileRecords, kNoRecord when absent.
    uint32_t FindFileRecordByKey(uint32_t key) const;

private:
    struct OpenFiles {
        XFile index, fingerPrints, arts, artIndex, info;
        void Close();
    };

    static void ScanThreadEntry(XEvent& stop, void* self);
    void ScanDatabaseThread(XEvent& stop);
    void CheckRevision();
    void ReadTagOnlyList();
    void ForgetConsumedTagOnlyLines();
    bool IsTagOnly(const XStr& path) const;
    // Whether a listed file is to be analysed, and tags-only.
    bool Decide(const FileNameEntry& entry, bool& tagsOnly) const;
    // A slot that is not busy; while every slot is, the results taken from
    // the slots are written (null when the scan stops).
    ScanSlot* WaitForFreeSlot(XEvent& stop, OpenFiles& files);
    bool Drain(XEvent& stop, OpenFiles& files);
    // Moves the files a slot finished, with their results, out of it.
    static void TakeFinished(ScanSlot& slot, std::vector<SlotFile>& out);
    // Moves them to the end of `unwritten`.
    void TakeFinishedToWrite(ScanSlot& slot);
    // Writes the oldest of `unwritten` until `keep` are left; false when
    // `stop` was set first.
    bool WriteUnwritten(OpenFiles& files, size_t keep, XEvent* stop = nullptr);
    bool UpdateFileRecord(SlotFile& slot, OpenFiles& files);
    // Hands the files gathered to a free slot; false when the scan stops.
    bool HandOut(XEvent& stop, OpenFiles& files, std::vector<SlotFile>& batch);
    void RemoveMissingRecords(OpenFiles& files);
    void IndexRecords();

    XEvent slotFreed;
    // Files the slots finished whose results are not written yet, in the
    // order they were taken: written while the scan waits for a slot, so
    // that a slot that finishes gets its next files at once.
    std::deque<SlotFile> unwritten;
    std::unordered_map<uint32_t, uint32_t> recordByKey;  // first record of each key
    std::unordered_map<uint64_t, uint32_t> artByKey;     // (CRC << 32 | size) -> entry
    std::vector<XStr> tagOnlyLines;                      // as read from the file
    std::unordered_set<std::wstring> tagOnlyPaths;       // ASCII-lower-cased
};
