/*
 * Sends queued fingerprints to the server in batches on a background thread. Queue only stores an
 * entry under the lock; the thread takes entries off the front, reads each one's fingerprint from
 * the file at its offset, appends a record to a batch in memory and posts the batch as one
 * request. Once stop is set, the thread keeps sending without pauses until the queue is empty or
 * the drain time has passed. The lock guards the queue, while the batch belongs to the thread
 * alone.
 */
#include "library/fingerprint/FingerPrintUploader.h"

#include <algorithm>
#include <cstring>

#include "base/system/XSystem.h"
#include "kz/server/CZServer.h"

namespace {

// Pause after each batch until stop is set. Queue does not wake the thread, so a new entry may
// wait about this long.
constexpr uint32_t kPollMs = 50;

void PutU32(XMem& out, uint32_t v)
{
    // Low byte first whatever the processor's byte order: 0x01020304 is written as 04 03 02 01.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.WriteAt(int64_t(out.size), b, 4);
}

// The text as 32-bit code units with a terminating zero unit.
void PutWide32(XMem& out, const XStr& text)
{
    for (int i = 0; i < text.Length(); ++i)
        PutU32(out, uint32_t(text.p[i]));
    PutU32(out, 0);
}

} // namespace

FingerPrintUploader::FingerPrintUploader(const wchar_t* fingerPrintsPath) : FingerPrintUploader(fingerPrintsPath, true)
{
}

// A null path selects FingerPrintsPath(). With startThread false, entries only collect until Start
// is called.
FingerPrintUploader::FingerPrintUploader(const wchar_t* fingerPrintsPath, bool startThread)
    : path(fingerPrintsPath ? XStr(fingerPrintsPath) : FingerPrintsPath())
{
    if (startThread)
        Start();
}

void FingerPrintUploader::Start()
{
    if (!thread.running)
        thread.Start([this](XEvent& stop) { UploadThread(stop); });
}

FingerPrintUploader::~FingerPrintUploader()
{
    // Members are destroyed after this body, so the thread is stopped while the queue, lock and
    // reader it uses still exist.
    Shutdown();
}

FingerPrintUploader& FingerPrintUploader::Instance()
{
    static FingerPrintUploader instance;
    return instance;
}

void FingerPrintUploader::Shutdown()
{
    thread.Stop();
}

void FingerPrintUploader::Queue(uint64_t offset, const wchar_t* discId, int32_t track, const wchar_t* artist,
                                const wchar_t* album)
{
    FingerPrintUploadEntry entry;
    entry.offset = offset;
    entry.discId = discId;
    entry.track = track;
    entry.artist = artist;
    entry.album = album;
    std::lock_guard<std::recursive_mutex> hold(lock);
    queue.push_back(std::move(entry));
}

size_t FingerPrintUploader::QueuedCount()
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return queue.size();
}

bool FingerPrintUploader::OpenReader()
{
    // An empty file counts as not open, so the next call tries again.
    if (!readerOpen)
        readerOpen = reader.Open(path.p) && reader.Size() > 0;
    return readerOpen;
}

bool FingerPrintUploader::ReadFingerPrint(uint64_t offset, FingerPrint4InOne& out)
{
    // Here out is left untouched, so callers must go by the return value and not by Status.
    if (!readerOpen)
        return false;
    out.Status = int16_t(0xFFFF);
    if (offset == kNoFingerPrint)
        return false;
    if (reader.ReadAt(offset, &out, sizeof out))
        return true;
    // A fingerprint the scan appended after the reader took its copy of
    // the file: the file is read again once.
    if (offset + sizeof out > reader.Size()) {
        reader.Close();
        readerOpen = reader.Open(path.p);
        if (readerOpen && reader.ReadAt(offset, &out, sizeof out))
            return true;
    }
    out.Status = int16_t(0xFFFF);
    return false;
}

void FingerPrintUploader::AppendRecord(XMem& body, const FingerPrintUploadEntry& entry, const FingerPrint4InOne& fp)
{
    PutU32(body, kFingerPrintUploadStart);
    XStr key;
    // Disc id "ab12" and track 3 give the key "ab12-3", written below with its terminating zero.
    key.Format(L"%ls-%d", entry.discId.p, entry.track);
    const char* ansi = key.Ansi();
    body.WriteAt(int64_t(body.size), ansi, std::strlen(ansi) + 1);
    body.WriteAt(int64_t(body.size), &fp, sizeof fp);
    PutWide32(body, entry.artist);
    PutWide32(body, entry.album);
    PutU32(body, kFingerPrintUploadEnd);
    body.dataLength = body.size;
}

void FingerPrintUploader::SendBatch(XMem& batch, XEvent& stop, uint64_t stopTick)
{
    if (batch.size == 0)
        return;
    CZServerRequest request(L"StoreFingerPrint");
    request.SendToken = 0;
    request.FirstServerOnly = 1;
    request.SetBody(batch.ptr, uint32_t(batch.size));
    // One request may not hold the end of the program past the drain time:
    // its connects and transfer end by then (and never take longer than the
    // drain time, so that a request under way when the end comes is over
    // in time as well).
    const uint64_t now = GetTickCountMs();
    // With drainMs 5000, a longer configured limit, stopTick 1000 and now 4000, this gives 9000
    // and the stop rule cuts it to 6000. From 6000 on, no request is made.
    uint64_t deadline = now + std::min<uint64_t>(CZServerConfig().RequestDeadlineMs, drainMs);
    if (stop.IsSet() && stopTick)
        deadline = std::min<uint64_t>(deadline, stopTick + drainMs);
    if (deadline > now) {
        request.Deadline = deadline;
        if ((request.ConnectAny().Status & 1) == 0)
            request.Exchange();
    }
    // Emptied whether or not the request succeeded, so a batch is sent at most once.
    batch = XMem();
}

void FingerPrintUploader::UploadThread(XEvent& stop)
{
    uint64_t stopTick = 0;
    for (;;) {
        if (!stopTick && stop.IsSet())
            stopTick = GetTickCountMs();
        XMem batch;
        int records = 0;
        while (records < kFingerPrintUploadBatch) {
            FingerPrintUploadEntry entry;
            bool last = false;
            {
                std::lock_guard<std::recursive_mutex> hold(lock);
                if (stop.IsSet()) {
                    if (!stopTick)
                        stopTick = GetTickCountMs();
                    // Past the drain time the thread ends at once, dropping the gathered batch and
                    // whatever is still queued.
                    if (GetTickCountMs() - stopTick > drainMs)
                        return;
                    last = queue.empty();
                }
                if (!last) {
                    if (queue.empty())
                        break;
                    OpenReader();
                    entry = std::move(queue.front());
                    queue.pop_front();
                }
            }
            // Stop is set and the queue is empty: what was gathered so far goes out as the final
            // batch.
            if (last) {
                SendBatch(batch, stop, stopTick);
                return;
            }
            // An entry without a fingerprint ends the batch.
            if (entry.offset == kNoFingerPrint || entry.discId.IsEmpty())
                break;
            FingerPrint4InOne fp;
            // An entry whose fingerprint cannot be read is dropped without counting towards the
            // batch limit.
            if (ReadFingerPrint(entry.offset, fp)) {
                AppendRecord(batch, entry, fp);
                ++records;
            }
        }
        SendBatch(batch, stop, stopTick);
        if (stop.IsSet()) {
            // Draining: the next batch at once, within the time left.
            if (stopTick && GetTickCountMs() - stopTick > drainMs)
                return;
            continue;
        }
        stop.Wait(int(kPollMs));
    }
}
