// Processing slots: the scan never decodes or parses a music file in its own
// process. Each slot has a thread and a worker process (the program started
// as "--czworker FingerPrintGenerator.exe"). A slot is handed one file or a
// few at once; its worker analyses them one after the other and hands the
// results back through a temporary file, a record each, so that many small
// files cost one hand-off between the processes instead of one each. A worker that
// stops making progress is given up by a watchdog: the slot ends it (quit
// event, then SIGTERM, then SIGKILL, through a process descriptor so that a
// reused process id is never hit), reaps it, records the file it was on as
// failed and starts a new worker for the files after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/files/XTempFile.h"
#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "library/fingerprint/FingerPrint.h"
#include "library/scan/ResultFile.h"

// Waits of the slots. The defaults are the program's; tests shorten them.
struct ScanSlotTimings {
    uint32_t HeartbeatMs = 120000;    // silence after which a file fails
    uint32_t TotalMs = 6000000;       // longest analysis of one file (100 minutes)
    uint32_t QuitGraceMs = 2000;      // an idle worker told to quit ends within this
    uint32_t TerminateGraceMs = 2000; // after SIGTERM, before SIGKILL
};
void SetScanSlotTimings(const ScanSlotTimings& timings);
ScanSlotTimings GetScanSlotTimings();

// The silence a worker is charged with: the time the slot was there to hear
// it. A stretch in which the slot itself did not run (the machine paused,
// resumed or was starved) counts as one look at most, so a worker held up
// with it is not given up the moment the slot runs again, before the worker
// has had the processor to say it is alive.
class WorkerSilence {
public:
    // The most one look adds: a few of the slot's waits between looks.
    static constexpr uint32_t kMostPerLookMs = 1000;

    explicit WorkerSilence(uint32_t now) : last(now) {}
    // The silence up to now, from the slot's look at the time.
    uint32_t Look(uint32_t now)
    {
        const uint32_t step = now - last;
        last = now;
        silent += step < kMostPerLookMs ? step : kMostPerLookMs;
        return silent;
    }
    // The worker was heard from.
    void Heard() { silent = 0; }
    uint32_t Silent() const { return silent; }

private:
    uint32_t last;
    uint32_t silent = 0;
};

// Messages of a failed file (those naming the file end with "'" + path + "'").
inline constexpr const wchar_t* kErrNoWorker = L"Unable to run Out of Process FingerPrinter";
inline constexpr const wchar_t* kErrNoInstructions = L"Unable to write to Out of Process FingerPrinter";
inline constexpr const wchar_t* kErrCorrupted = L"Error Unable to Process Audio File, is Corrupted? '";
inline constexpr const wchar_t* kErrUnsupported = L"Unsupported File Format";
inline constexpr const wchar_t* kErrTooLong = L"File took too long to process, file '";
inline constexpr const wchar_t* kErrWatchdog = L"Processing WatchDog Timeout, file '";
inline constexpr const wchar_t* kErrBadResult = L"Error reading fingerprint data from temp for file '";
inline constexpr const wchar_t* kErrWorkerEnded = L"Out of Process FingerPrinter ended unexpectedly";
inline constexpr const wchar_t* kErrInstructionsUnread =
    L"Out of Process FingerPrinter could not read its instructions, file '";
// Followed by the system's reason, then ", file '" + path + "'".
inline constexpr const wchar_t* kErrUnreadable = L"Error Unable to Read Audio File, ";

// A file handed to a slot, and its result.
struct SlotFile {
    XStr Path;
    uint32_t FileKey = 0;
    uint64_t FileStamp = 0;
    uint8_t TagsOnly = 0;
    uint8_t Failed = 0;
    uint8_t Unsupported = 0;
    FingerPrint4InOne FingerPrint{};
    STSnAudioInfo AudioInfo{};
    XMem Props;
    XMem Tags;
    XMem Art;
    XStr ErrorText;  // empty after a success

    SlotFile() = default;
    SlotFile(const XStr& path, uint32_t key, uint64_t stamp, bool tagsOnly)
        : Path(path), FileKey(key), FileStamp(stamp), TagsOnly(tagsOnly ? 1 : 0)
    {
    }
    // Whether the worker only reads the file's tags (else it decodes it
    // too): a file marked tags-only, unless it is a Windows Media file,
    // which is always analysed whole.
    bool OnlyReadsTags() const;
};

// The most files a slot is handed at once. A hand-off costs the scan, the
// slot and the worker about as much as reading the tags of a few dozen small
// files, so files only read for their tags go in large batches; files that
// are decoded cost far more than their hand-off and go in smaller ones, so
// that the files handed out (which the estimate of the time left counts)
// stay close to the files done.
inline constexpr size_t kMaxSlotFiles = 256;
inline constexpr size_t kMaxSlotDecodedFiles = 32;

class ScanSlot {
public:
    // The files handed over last, in order, each with its result once
    // ResultReady is set; the scan reads them while the slot is not busy.
    std::atomic<uint8_t> ResultReady{0};
    std::vector<SlotFile> Files;

    XEvent BusyEvent;             // set while the slot has work
    std::atomic<uint32_t> WorkerPid{0};  // the running worker, 0 when none
    XEvent NewFileEvent;          // parent to worker: instructions are ready
    XEvent ProcessedFileEvent;    // worker to parent: the result is written
    XEvent WeAreProcessingEvent;  // worker to parent: heartbeat
    XTempFile InstructionsFile;
    XTempFile DecodeLogFile;
    XEvent QuitEvent;             // parent to worker: end
    XThread Thread;

    // `freed`, when given, is set whenever the slot finishes a file, so
    // that whoever waits for a free slot need not poll.
    explicit ScanSlot(XEvent* freed = nullptr);
    ~ScanSlot();
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;

    bool IsBusy();
    // Hands files to a slot that is not busy (at most kMaxSlotFiles).
    void Submit(std::vector<SlotFile>&& files);
    void Submit(const XStr& path, uint32_t key, uint64_t stamp, bool tagsOnly);
    // Starts a worker unless one runs (one that ended since is reaped first).
    bool EnsureWorker();
    // The decoder log of the last file analysed (UTF-8 text), empty lines included.
    void ReadDecodeErrorLog(XStrList& out);
    bool IsUnsupportedFormatLog();

    // Used by the slot thread: has the worker analyse Files from `first` on
    // and gives how many of them are finished, each with its result (a
    // failure, with its error text, ends the count), 0 when the slot is
    // being destroyed.
    size_t RunOutOfProcessFingerprinter(size_t first);
    // Ends the worker, if any: the quit event (waiting a moment when
    // `gently`), then SIGTERM, then SIGKILL; it is reaped either way.
    void EndWorker(bool gently);

private:
    static void ThreadEntry(XEvent& stop, void* self);
    void ThreadLoop(XEvent& stop);
    bool WorkerHasEnded(int* status);
    void ForgetWorkerEvents();
    // Reads the records of the `count` files from `first` on, in order,
    // until one has no whole record: that file fails with `failure` + its
    // path + "'" when `failure` is given, else with what its record and its
    // decoder log say. Gives the files done, the failed one included; when
    // the worker ended the round early (its result file full), the files
    // before the first without a record, none failed.
    size_t TakeResults(size_t first, size_t count, const XStr& resultPath, const XStr& failure);
    static void Fail(SlotFile& file, const XStr& error);

    XEvent* freedEvent;
    std::atomic<bool> busy{false};  // BusyEvent's state, as the scan reads it
    XEvent* stopEvent = nullptr;    // the slot thread's, while it runs
    int workerFd = -1;              // process descriptor of the worker
    XStr eventNames[4];
};

class ScanSlotList : public XObjNoName<ScanSlot> {
public:
    ScanSlot* AddNew(XEvent* freed = nullptr);
    void DeleteAll() { Clear(); }
};

// The lines of a decoder log (UTF-8, LF or CR LF; a byte that is not UTF-8
// reads as U+FFFD), empty lines included, and whether a line marks a format
// no module decodes (the modules' own words for a valid file in a codec
// they do not take: a WAVE format without a decoder, compressed AIFC or
// CAF, DST-compressed DSDIFF, an m4a without a supported track).
void ParseDecodeErrorLog(const void* bytes, size_t size, XStrList& out);
bool IsUnsupportedFormatLine(const XStr& line);

// Appends one line to "!ProcessingErrors.txt" under the named lock
// "mutProcessingError"; a line that cannot be written whole is taken back.
bool AppendProcessingError(const XStr& line);

// Runs the whole analysis of one file (fingerprint included) through a slot
// and a worker of its own, and gives the decoder's error lines; when there
// are none, the slot's error text as the only line (an empty line after a
// success). Blocks for the whole analysis.
void CollectDecodeErrors(const XStr& path, XStrList& out);
