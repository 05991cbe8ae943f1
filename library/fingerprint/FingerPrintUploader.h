// Sends the fingerprints of accurately ripped tracks to the Cadenzio server:
// callers only queue entries (the offset of the fingerprint in
// "FingerPrints.bin", the disc identifier, track number, artist and album);
// the uploader's thread reads each fingerprint and sends them as
// "StoreFingerPrint" requests of up to 100 records. Nothing waits for the
// outcome and failed requests are not retried. At the end the queue is
// drained for at most 20 s; whatever is left then is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrint.h"

struct FingerPrintUploadEntry
{
    uint64_t offset = kNoFingerPrint;  // in "FingerPrints.bin"; all ones: none
    XStr discId;
    int32_t track = 0;
    XStr artist;
    XStr album;
};

inline constexpr uint32_t kFingerPrintUploadStart = 0x87467462;
inline constexpr uint32_t kFingerPrintUploadEnd = 0x73656443;
inline constexpr int kFingerPrintUploadBatch = 100;
inline constexpr uint32_t kFingerPrintDrainMs = 20000;

class FingerPrintUploader
{
public:
    // Starts the thread; fingerPrintsPath null: the library's
    // "FingerPrints.bin".
    explicit FingerPrintUploader(const wchar_t* fingerPrintsPath = nullptr);
    // The same, the thread started only when asked (Start).
    FingerPrintUploader(const wchar_t* fingerPrintsPath, bool startThread);
    void Start();
    // Drains the queue (at most 20 s), then joins the thread.
    ~FingerPrintUploader();
    FingerPrintUploader(const FingerPrintUploader&) = delete;
    FingerPrintUploader& operator=(const FingerPrintUploader&) = delete;

    // The process-wide uploader (started on first use, drained at exit).
    static FingerPrintUploader& Instance();

    // Appends an entry; never blocks on the network, never fails visibly.
    void Queue(uint64_t offset, const wchar_t* discId, int32_t track, const wchar_t* artist,
               const wchar_t* album);
    // False when the file is not open or the offset is all ones (Status is
    // then 0xFFFF) or cannot be read.
    bool ReadFingerPrint(uint64_t offset, FingerPrint4InOne& out);
    // Asks the thread to drain and waits for it (what the destructor does);
    // idempotent.
    void Shutdown();
    // Entries still queued.
    size_t QueuedCount();

    // How long the end of the uploader drains the queue.
    uint32_t drainMs = kFingerPrintDrainMs;

    // One record of a request body.
    static void AppendRecord(XMem& body, const FingerPrintUploadEntry& entry, const FingerPrint4InOne& fp);

private:
    void UploadThread(XEvent& stop);
    bool OpenReader();
    void SendBatch(XMem& batch, XEvent& stop, uint64_t stopTick);

    XThread thread;
    XStr path;
    DatabaseFileReader reader;
    bool readerOpen = false;
    std::recursive_mutex lock;
    std::deque<FingerPrintUploadEntry> queue;
};
