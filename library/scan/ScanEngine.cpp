#include "library/scan/ScanEngine.h"

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "base/process/XMutex.h"
#include "base/system/AppLog.h"
#include "base/text/Crc32.h"
#include "library/database/TextList16.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kScanLockStepMs = 100;
constexpr int kPausedStepMs = 100;
// A last guard only: a slot that finishes a file sets the freed event.
constexpr int kSlotWaitMs = 250;
constexpr int64_t kStopCheckEvery = 256;

std::wstring FoldedPath(const XStr& path)
{
    std::wstring s(path.p);
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c + 32);
    return s;
}

uint64_t ArtKey(uint32_t crc, uint32_t size)
{
    return uint64_t(crc) << 32 | size;
}

// False when the list could not be read (then no line is had).
bool ReadLines(XFile& file, XStrList& lines)
{
    lines.Clear();
    XMemFile mem;
    if (!mem.LoadFromHandle(file.fd))
        return false;
    ParseText16List(mem.ptr, size_t(mem.dataLength), lines);
    return true;
}

// Appends to a data file, remembering where it ended before the first
// append of this update so that an update given up can take its bytes back.
class Appender {
public:
    bool Append(XFile& file, const void* bytes, uint64_t count, uint64_t& at)
    {
        const int64_t end = file.GetSize();
        if (end < 0)
            return false;
        Remember(file, end);
        at = uint64_t(end);
        return count == 0 || file.WriteFull(at, bytes, count);
    }
    void TakeBack()
    {
        for (auto it = ends.rbegin(); it != ends.rend(); ++it)
            it->first->SetSize(it->second);
        ends.clear();
    }

private:
    void Remember(XFile& file, int64_t end)
    {
        for (const auto& e : ends)
            if (e.first == &file)
                return;
        ends.emplace_back(&file, end);
    }
    std::vector<std::pair<XFile*, int64_t>> ends;
};

} // namespace

void clsFingerPrintDatabase::OpenFiles::Close()
{
    index.Close();
    fingerPrints.Close();
    arts.Close();
    artIndex.Close();
    info.Close();
}

clsFingerPrintDatabase::clsFingerPrintDatabase()
{
    const int slots = std::min(GetProcessorCount(), kMaxScanSlots);
    for (int i = 0; i < slots; ++i)
        Slots.AddNew(&slotFreed);
}

clsFingerPrintDatabase::~clsFingerPrintDatabase()
{
    Stop();
}

void clsFingerPrintDatabase::StartScan()
{
    if (ScanThread.running && !ScanThread.IsFinished())
        return;
    ScanThread.Start(&clsFingerPrintDatabase::ScanThreadEntry, this);
}

bool clsFingerPrintDatabase::GetProgress(uint32_t& currentFile, uint32_t& totalFiles, uint32_t& filesSubmitted,
                                         uint32_t& filesToProcess, bool& waitingForScanLock)
{
    const uint64_t position = Position;
    currentFile = uint32_t(position >> 32);
    totalFiles = uint32_t(position);
    filesSubmitted = FilesSubmitted;
    filesToProcess = FilesToProcess;
    waitingForScanLock = WaitingForScanLock;
    return ScanThread.running && !ScanThread.IsFinished();
}

void clsFingerPrintDatabase::TakeShownArt(XMem& out)
{
    std::lock_guard<std::recursive_mutex> lock(Lock);
    out = XMem();
    if (ShownArt.size)
        out = std::move(ShownArt);
    ShownArt = XMem();
}

void clsFingerPrintDatabase::Stop()
{
    ScanThread.Stop();
    Slots.DeleteAll();
}

bool clsFingerPrintDatabase::WaitForScanEnd(int timeoutMs)
{
    return ScanThread.WaitForFinish(timeoutMs);
}

uint32_t clsFingerPrintDatabase::FindFileRecordByKey(uint32_t key) const
{
    auto it = recordByKey.find(key);
    return it == recordByKey.end() ? kNoRecord : it->second;
}

void clsFingerPrintDatabase::IndexRecords()
{
    recordByKey.clear();
    recordByKey.reserve(size_t(FileRecords.Count()));
    for (int64_t i = 0; i < FileRecords.Count(); ++i)
        recordByKey.emplace(FileRecords.GetAt(i)->FileKey, uint32_t(i));
    artByKey.clear();
    for (int64_t i = 0; i < ArtRecords.Count(); ++i)
        artByKey.emplace(ArtKey(ArtRecords.GetAt(i)->ArtCRC, ArtRecords.GetAt(i)->ArtSize), uint32_t(i));
}

void clsFingerPrintDatabase::ScanThreadEntry(XEvent& stop, void* self)
{
    static_cast<clsFingerPrintDatabase*>(self)->ScanDatabaseThread(stop);
}

void clsFingerPrintDatabase::CheckRevision()
{
    CheckDatabaseRevision();
}

void clsFingerPrintDatabase::ReadTagOnlyList()
{
    tagOnlyLines.clear();
    tagOnlyPaths.clear();
    XFile file;
    if (!OpenOnlyUpdateTagsList(file))
        return;
    XStrList lines;
    ReadLines(file, lines);
    for (int64_t i = 0; i < lines.Count(); ++i) {
        tagOnlyLines.push_back(lines[i]);
        tagOnlyPaths.insert(FoldedPath(lines[i]));
    }
}

bool ForgetTagOnlyLines(const std::vector<XStr>& taken)
{
    if (taken.empty())
        return true;
    XFile file;
    XStrList lines;
    // A list that cannot be read is not written anew from nothing: the
    // lines added since the scan read it would go.
    if (!OpenOnlyUpdateTagsList(file) || !ReadLines(file, lines))
        return false;
    std::unordered_multiset<std::wstring> consumed;
    for (const XStr& line : taken)
        consumed.insert(std::wstring(line.p));
    XStrList kept;
    for (int64_t i = 0; i < lines.Count(); ++i) {
        auto it = consumed.find(std::wstring(lines[i].p));
        if (it != consumed.end())
            consumed.erase(it);
        else
            kept.Add(lines[i].p);
    }
    if (kept.Count() == lines.Count())
        return true;
    // Replaced whole: a kill or a failed write in the middle of a rewrite in
    // place would cut a line, or leave the old list's tail behind the new.
    const std::string bytes = BuildText16List(kept);
    return ReplaceOpenFile(file, bytes.data(), bytes.size());
}

// The lines this scan took are dealt with; lines added since (another tag
// write during the scan) stay for the next scan.
void clsFingerPrintDatabase::ForgetConsumedTagOnlyLines()
{
    // Not taken off, the lines only have the next scan read those tags again.
    if (!ForgetTagOnlyLines(tagOnlyLines))
        AppLogWrite(XStrFormat(L"Library: could not take the files read off %s (%s)\r\n",
                               OnlyUpdateTagsInFileNamesPath().p, LastErrnoText().p)
                        .p);
    tagOnlyLines.clear();
    tagOnlyPaths.clear();
}

bool clsFingerPrintDatabase::IsTagOnly(const XStr& path) const
{
    return !tagOnlyPaths.empty() && tagOnlyPaths.count(FoldedPath(path)) != 0;
}

bool DecideScanFile(const FileIndexRecord* record, uint64_t modTime, bool onTagOnlyList, bool onlyReadTags,
                    bool& tagsOnly)
{
    tagsOnly = false;
    if (!record) {
        tagsOnly = onlyReadTags;
        return true;
    }
    if (record->FileStamp != modTime) {
        tagsOnly = onTagOnlyList || onlyReadTags;
        return true;
    }
    if (onTagOnlyList) {
        tagsOnly = true;
        return true;
    }
    return !onlyReadTags && record->FingerPrintPos == kNoFingerPrint;
}

bool clsFingerPrintDatabase::Decide(const FileNameEntry& entry, bool& tagsOnly) const
{
    const uint32_t index = FindFileRecordByKey(entry.FileKey);
    const FileIndexRecord* record = index == kNoRecord ? nullptr : FileRecords.GetAt(index);
    return DecideScanFile(record, entry.FileModTime, IsTagOnly(entry.Path), OnlyReadTags, tagsOnly);
}

ScanSlot* clsFingerPrintDatabase::WaitForFreeSlot(XEvent& stop, OpenFiles& files)
{
    if (Slots.Count() == 0)
        return nullptr;
    for (;;) {
        slotFreed.Reset();
        for (int64_t i = 0; i < Slots.Count(); ++i)
            if (!Slots.GetAt(i)->IsBusy())
                return Slots.GetAt(i);
        if (stop.IsSet())
            return nullptr;
        if (!unwritten.empty()) {
            // One record at a time, looking at the slots after each.
            UpdateFileRecord(unwritten.front(), files);
            unwritten.pop_front();
            continue;
        }
        XEvent::WaitForEither(stop, slotFreed, kSlotWaitMs);
    }
}

bool clsFingerPrintDatabase::Drain(XEvent& stop, OpenFiles& files)
{
    for (;;) {
        slotFreed.Reset();
        bool busy = false;
        for (int64_t i = 0; i < Slots.Count(); ++i) {
            ScanSlot* slot = Slots.GetAt(i);
            if (slot->IsBusy())
                busy = true;
            else
                TakeFinishedToWrite(*slot);
        }
        if (!WriteUnwritten(files, 0, &stop))
            return false;
        if (!busy)
            return true;
        if (stop.IsSet())
            return false;
        XEvent::WaitForEither(stop, slotFreed, kSlotWaitMs);
    }
}

void clsFingerPrintDatabase::ScanDatabaseThread(XEvent& stop)
{
    XNamedMutex scanLock;
    scanLock.Open(L"CZ-ScanningMedia");
    // The stop event is looked at while waiting, so that stopping a scan
    // that waits for another one does not wait for that one to end.
    while (!scanLock.TryLock(kScanLockStepMs))
        if (stop.IsSet())
            return;
    WaitingForScanLock = false;
    struct Release {
        XNamedMutex& lock;
        ~Release() { lock.Unlock(); }
    } release{scanLock};
    // What a stopped scan did not write is done again by the next one.
    struct Forget {
        std::deque<SlotFile>& files;
        ~Forget() { files.clear(); }
    } forget{unwritten};
    unwritten.clear();

    CheckRevision();
    Folders.RequestWalk();
    if (OnlyIndexTracks) {
        Folders.WaitForWalk(&stop);
        return;
    }

    if (StageHook)
        StageHook(ScanStage::LoadingRecords);
    if (!LoadFileAndArtIndex(FileRecords, ArtRecords))
        return;
    IndexRecords();
    OpenFiles files;
    if (!OpenDatabaseFileForUpdate(FileIndexPath().p, files.index) ||
        !OpenDatabaseFileForUpdate(FingerPrintsPath().p, files.fingerPrints) ||
        !OpenDatabaseFileForUpdate(AlbumArtsPath().p, files.arts) ||
        !OpenDatabaseFileForUpdate(AlbumArtsIdxPath().p, files.artIndex) ||
        !OpenDatabaseFileForUpdate(InfPropsNTagsPath().p, files.info))
        return;
    if (!Folders.WaitForWalk(&stop))
        return;

    ReadTagOnlyList();
    FilesToProcess = 0;
    FilesSubmitted = 0;
    // Both passes look at the entries in place: in an unchanged library
    // nearly every entry is only looked at, and a copy of each path (or a
    // system call to ask the stop event) would cost more than the look.
    {
        std::lock_guard<std::recursive_mutex> lock(Folders.Mutex);
        uint32_t toProcess = 0;
        for (int64_t i = 0; i < Folders.Entries.Count(); ++i) {
            if (i % kStopCheckEvery == 0 && stop.IsSet())
                return;
            bool tagsOnly = false;
            if (Decide(*Folders.Entries.GetAt(i), tagsOnly))
                ++toProcess;
        }
        FilesToProcess = toProcess;
    }

    // Files go to the slots a few at once, so that small files cost one
    // hand-off between the processes for several. The batches shrink
    // towards the end, so that every slot has work until the last file,
    // and a small scan hands files out one at a time as they are taken
    // (the estimate of the time left counts the files handed out).
    std::vector<SlotFile> batch;
    bool batchDecodes = false;
    const uint32_t slotCount = uint32_t(std::max<int64_t>(Slots.Count(), 1));
    for (int64_t i = 0;; ++i) {
        // What is finished is in the database while the scan rests.
        if (Paused)
            WriteUnwritten(files, 0);
        while (Paused) {
            PauseHeld = true;
            if (stop.Wait(kPausedStepMs)) {
                PauseHeld = false;
                return;
            }
        }
        PauseHeld = false;
        if (i % kStopCheckEvery == 0 && stop.IsSet())
            return;
        bool tagsOnly = false, wanted = false;
        int64_t count = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(Folders.Mutex);
            count = Folders.Entries.Count();
            if (i < count) {
                const FileNameEntry& e = *Folders.Entries.GetAt(i);
                wanted = Decide(e, tagsOnly);
                if (wanted) {
                    batch.emplace_back(e.Path, e.FileKey, e.FileModTime, tagsOnly);
                    batchDecodes = batchDecodes || !batch.back().OnlyReadsTags();
                }
            }
        }
        if (i >= count)
            break;
        Position = uint64_t(i + 1) << 32 | uint32_t(count);
        if (!wanted)
            continue;
        const uint32_t left = FilesToProcess - std::min<uint32_t>(FilesToProcess, FilesSubmitted);
        const size_t size =
            std::clamp<size_t>(left / (4 * slotCount), 1, batchDecodes ? kMaxSlotDecodedFiles : kMaxSlotFiles);
        if (batch.size() >= size) {
            if (!HandOut(stop, files, batch))
                return;
            batchDecodes = false;
        }
    }
    if (!batch.empty() && !HandOut(stop, files, batch))
        return;

    // A stop skips the rest: what is not written yet still looks new or
    // changed to the next scan, which does it again.
    if (!Drain(stop, files) || stop.IsSet())
        return;
    RemoveMissingRecords(files);
    files.Close();
    ForgetConsumedTagOnlyLines();
    stop.Wait(int(FinalPauseMs));
}

bool clsFingerPrintDatabase::HandOut(XEvent& stop, OpenFiles& files, std::vector<SlotFile>& batch)
{
    if (stop.IsSet())
        return false;
    ScanSlot* slot = WaitForFreeSlot(stop, files);
    if (!slot)
        return false;
    // The slot's results are taken before it gets its next files and
    // written while the workers are at theirs.
    TakeFinishedToWrite(*slot);
    FilesSubmitted += uint32_t(batch.size());
    slot->Submit(std::move(batch));
    batch.clear();
    // A scan that seldom waits for a slot writes here, so that few results
    // wait in memory.
    WriteUnwritten(files, kMaxSlotFiles * size_t(Slots.Count()));
    return true;
}

void clsFingerPrintDatabase::TakeFinished(ScanSlot& slot, std::vector<SlotFile>& out)
{
    out.clear();
    if (!slot.ResultReady.load(std::memory_order_acquire))
        return;
    slot.ResultReady.store(0, std::memory_order_relaxed);
    out = std::move(slot.Files);
    slot.Files.clear();
}

bool clsFingerPrintDatabase::WriteUnwritten(OpenFiles& files, size_t keep, XEvent* stop)
{
    for (; unwritten.size() > keep; unwritten.pop_front()) {
        if (stop && stop->IsSet())
            return false;
        UpdateFileRecord(unwritten.front(), files);
    }
    return true;
}

void clsFingerPrintDatabase::TakeFinishedToWrite(ScanSlot& slot)
{
    std::vector<SlotFile> finished;
    TakeFinished(slot, finished);
    for (SlotFile& file : finished)
        unwritten.push_back(std::move(file));
}

bool clsFingerPrintDatabase::UpdateFileRecord(SlotFile& slot, OpenFiles& files)
{
    if (StageHook)
        StageHook(ScanStage::WritingRecord);
    const bool failed = slot.Failed != 0;
    const uint32_t index = FindFileRecordByKey(slot.FileKey);
    FileIndexRecord record{};
    if (index != kNoRecord)
        record = *FileRecords.GetAt(index);

    // The information block as the one writer of "InfPropsNTags.bin" makes
    // it, and what the record points at already, compared byte for byte.
    XMem infoBlock;
    const bool infoMade = !failed && AppendRawInfoBlock(infoBlock, slot.AudioInfo, slot.Props, slot.Tags);
    bool sameFingerPrint = false, sameInfo = false;
    if (!failed && index != kNoRecord) {
        if (record.FingerPrintPos != kNoFingerPrint) {
            FingerPrint4InOne stored;
            uint64_t got = 0;
            sameFingerPrint = files.fingerPrints.ReadFull(record.FingerPrintPos, &stored, sizeof stored, &got) &&
                              got == sizeof stored && std::memcmp(&stored, &slot.FingerPrint, sizeof stored) == 0;
        }
        if (infoMade && record.PropsSize != 0 && record.TagsSize != 0 && record.PropsSize == slot.Props.size &&
            record.TagsSize == slot.Tags.size) {
            const uint64_t total = infoBlock.size;
            std::vector<uint8_t> stored(total);
            uint64_t got = 0;
            sameInfo = files.info.ReadFull(record.InfoPos, stored.data(), total, &got) && got == total &&
                       std::memcmp(stored.data(), infoBlock.ptr, total) == 0;
        }
    }

    record.FileKey = slot.FileKey;
    record.FileStamp = slot.FileStamp;
    record.State = failed ? (slot.Unsupported ? kFileStateUnsupported : kFileStateFailed) : kFileStateProcessed;
    record.Reserved1 = record.Reserved2 = 0;

    // A write that fails (a full disk) gives the whole update up: what it
    // appended is taken back and the record stays as it was, so the file
    // still looks new or changed and the next scan does it again.
    Appender appended;
    auto giveUp = [&](const wchar_t* what) {
        appended.TakeBack();
        AppLogWrite(XStrFormat(L"Library: could not write %s for '%s'\r\n", what, slot.Path.p).p);
        return false;
    };
    bool newArt = false;
    ArtIndexEntry artEntry{};
    if (failed) {
        record.FingerPrintPos = kNoFingerPrint;
        record.ArtCRC = record.ArtSize = 0;
        record.InfoPos = 0;
        record.PropsSize = record.TagsSize = 0;
    } else {
        if (slot.TagsOnly) {
            record.FingerPrintPos = kNoFingerPrint;
        } else if (!sameFingerPrint) {
            record.FingerPrintPos = kNoFingerPrint;
            if (slot.FingerPrint.Status != -1) {
                uint64_t at = 0;
                if (!appended.Append(files.fingerPrints, &slot.FingerPrint, sizeof slot.FingerPrint, at))
                    return giveUp(L"the fingerprint");
                record.FingerPrintPos = at;
            }
        }

        record.ArtSize = uint32_t(slot.Art.size);
        record.ArtCRC = record.ArtSize ? Crc32(slot.Art.ptr, size_t(slot.Art.size)) : 0;
        if (record.ArtSize && !artByKey.count(ArtKey(record.ArtCRC, record.ArtSize))) {
            uint64_t at = 0;
            if (!appended.Append(files.arts, slot.Art.ptr, slot.Art.size, at))
                return giveUp(L"the cover");
            artEntry = ArtIndexEntry{record.ArtCRC, record.ArtSize, at};
            uint64_t entryAt = 0;
            if (!appended.Append(files.artIndex, &artEntry, sizeof artEntry, entryAt))
                return giveUp(L"the cover index");
            newArt = true;
        }

        if (!sameInfo) {
            uint64_t at = 0;
            if (!infoMade || !appended.Append(files.info, infoBlock.ptr, infoBlock.size, at))
                return giveUp(L"the information");
            record.InfoPos = at;
            record.PropsSize = uint32_t(slot.Props.size);
            record.TagsSize = uint32_t(slot.Tags.size);
        }
    }

    const bool isNew = index == kNoRecord;
    const uint64_t position = uint64_t(isNew ? FileRecords.Count() : index) * sizeof(FileIndexRecord);
    if (!files.index.WriteFull(position, &record, sizeof record)) {
        if (isNew)
            files.index.SetSize(int64_t(position));
        return giveUp(L"the index record");
    }
    if (isNew) {
        *FileRecords.AddNew(false) = record;
        recordByKey.emplace(record.FileKey, uint32_t(FileRecords.Count() - 1));
    } else {
        *FileRecords.GetAt(index) = record;
    }
    if (newArt) {
        *ArtRecords.AddNew(false) = artEntry;
        artByKey.emplace(ArtKey(artEntry.ArtCRC, artEntry.ArtSize), uint32_t(ArtRecords.Count() - 1));
    }
    if (record.ArtSize) {
        // Copied before the lock, so that the panel taking the cover
        // waits for a swap at most.
        XMem shown;
        shown.Set(slot.Art.ptr, slot.Art.size);
        std::lock_guard<std::recursive_mutex> artLock(Lock);
        std::swap(ShownArt, shown);
    }
    return true;
}

void clsFingerPrintDatabase::RemoveMissingRecords(OpenFiles& files)
{
    std::unordered_set<uint32_t> listed;
    {
        std::lock_guard<std::recursive_mutex> lock(Folders.Mutex);
        listed.reserve(size_t(Folders.Entries.Count()));
        for (int64_t i = 0; i < Folders.Entries.Count(); ++i)
            listed.insert(Folders.Entries.GetAt(i)->FileKey);
    }
    // A key held twice (a damaged index) keeps its first record only.
    const int64_t removed = FileRecords.DeleteWhere([&](int64_t i, const FileIndexRecord& r) {
        auto first = recordByKey.find(r.FileKey);
        return !listed.count(r.FileKey) || first == recordByKey.end() || first->second != uint32_t(i);
    });
    if (removed == 0)
        return;
    std::vector<uint8_t> bytes(size_t(FileRecords.Count()) * sizeof(FileIndexRecord));
    for (int64_t i = 0; i < FileRecords.Count(); ++i)
        std::memcpy(bytes.data() + size_t(i) * sizeof(FileIndexRecord), FileRecords.GetAt(i), sizeof(FileIndexRecord));
    // The index is replaced whole: a reader, or a kill in the middle, sees
    // the old or the new list of records, never a mixture.
    files.index.Close();
    if (!WriteFileAtomically(FileIndexPath().p, bytes.data(), bytes.size()))
        AppLogWrite(L"Library: could not rewrite the file index without the records of removed files\r\n");
    IndexRecords();
}
