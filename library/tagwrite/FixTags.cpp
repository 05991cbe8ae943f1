#include "library/tagwrite/FixTags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/system/AppLog.h"
#include "base/system/XSystem.h"
#include "base/text/Md5.h"
#include "decode/host/ModuleFile.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/MultiValDelimiter.h"
#include "library/tagwrite/UndoTagJournal.h"

namespace {

constexpr int kJournalAttempts = 20;
constexpr uint32_t kJournalPauseMs = 500;

bool HasBinary(const STInternalTag* e)
{
    return e->Data.size != 0;
}

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The undo journal opened for reading and writing under the exclusive lock;
// a holder of the lock is waited for with 20 attempts 500 ms apart.
bool OpenJournal(XFile& file)
{
    const XStr path = UndoTagPath();
    for (int attempt = 0; attempt < kJournalAttempts; ++attempt) {
        if (attempt)
            SleepMs(kJournalPauseMs);
        if (!file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_NO_LOCK, false, false))
            continue;
        if (file.Lock(true, true))
            return true;
        file.Close();
    }
    return false;
}

// Walks the journal's records; returns the offset of the record of that
// index (-1 when none before the end or the damage).
int64_t FindRecord(XFile& file, uint32_t undoIndex, uint32_t* payloadLength)
{
    const int64_t size = file.GetSize();
    int64_t at = 0;
    while (size - at >= 12) {
        uint8_t head[12];
        uint64_t got = 0;
        if (!file.ReadFull(uint64_t(at), head, 12, &got) || got != 12)
            return -1;
        if (ReadU32(head) != kUndoTagMagic)
            return -1;
        const uint32_t length = ReadU32(head + 8);
        if (int64_t(length) > size - at - 12)
            return -1;
        if (ReadU32(head + 4) == undoIndex) {
            if (payloadLength)
                *payloadLength = length;
            return at;
        }
        at += 12 + int64_t(length);
    }
    return -1;
}

XStr PictureHash(const XMem& bytes)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, bytes.ptr, size_t(bytes.size));
    unsigned char digest[16];
    Md5Final(digest, &ctx);
    return XStr::FromBytesHex(digest, 16);
}

// Keeps one picture beside the journal (once per content): written to a
// temporary, flushed and renamed, so that a kept picture is always whole.
bool KeepPicture(const XStr& hash, const XMem& bytes)
{
    const XStr target = UndoTagArtPath(hash);
    if (XFile::GetSizeOf(target.p) == int64_t(bytes.size))
        return true;
    if (!CreateFolderPath(UndoTagArtFolder()))
        return false;
    XStr temp = target;
    temp.Append(L".tmp");
    XFile file;
    if (!file.Open(temp.p, XFILE_READWRITE, XFILE_CREATE_ALWAYS | XFILE_NO_LOCK, false, false))
        return false;
    bool ok = file.WriteFull(0, bytes.ptr, bytes.size) && file.Commit();
    file.Close();
    ok = ok && MoveFile(temp, target);
    if (!ok)
        DeleteFile(temp);
    return ok;
}

// The pictures a journal payload names, loaded from beside the journal.
bool LoadKeptPictures(NTag& payload)
{
    const size_t prefix = std::wcslen(kUndoArtPrefix);
    for (int64_t i = payload.Count() - 1; i >= 0; --i) {
        STInternalTag* e = payload.GetAt(i);
        if (!XStrEqual(e->Name.p, kUndoArtPrefix, int(prefix)))
            continue;
        XStr hash, value;
        if (!e->Value.SplitAt(L"\t", hash, value))
            hash = e->Value;
        XMem bytes;
        XFile file;
        const XStr path = UndoTagArtPath(hash);
        const int64_t size = XFile::GetSizeOf(path.p);
        uint64_t got = 0;
        if (size <= 0 || !file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING | XFILE_NO_LOCK, false, true) ||
            !bytes.SetSize(uint64_t(size)) || !file.ReadFull(0, bytes.ptr, uint64_t(size), &got) ||
            got != uint64_t(size) || !XStrEqualExact(PictureHash(bytes).p, hash.p))
            return false;
        bytes.dataLength = bytes.size;
        e->Name = e->Name.Mid(int(prefix) + 1);
        e->Value = value;
        e->Data = std::move(bytes);
    }
    return true;
}

bool ValuesDiffer(const STInternalTag* e, NTag& compare)
{
    const int64_t at = compare.IndexOf(e->Name.p);
    if (at < 0)
        return !e->Value.IsEmpty();
    return !XStrEqualExact(e->Value.p, compare.GetAt(at)->Value.p);
}

// Why the file cannot be opened or changed, when the file system says so:
// it is gone, or it or its folder refuses `mode` (a read-only file or
// folder, an immutable one, a read-only disk). Empty when nothing refuses.
// The module's own errno is not trusted: its last failing call may have
// been a harmless probe.
XStr RefusalReason(const XStr& path, int mode)
{
    const std::string bytes = PathUtf8(path);
    struct stat st{};
    if (::stat(bytes.c_str(), &st) != 0 || ::access(bytes.c_str(), mode) != 0)
        return ErrnoText(errno);
    if (mode == W_OK) {
        // A rewrite puts its temporary beside the file.
        const XStr folder = GetFolderPath(path);
        if (::access(folder.IsEmpty() ? "." : PathUtf8(folder).c_str(), W_OK | X_OK) != 0) {
            XStr text(L"its folder: ");
            text.Append(ErrnoText(errno).p);
            return text;
        }
    }
    return XStr();
}

XStr ReasonOr(const XStr& path, int mode, const wchar_t* otherwise)
{
    XStr reason = RefusalReason(path, mode);
    return reason.IsEmpty() ? XStr(otherwise) : reason;
}

// Takes back the record AppendUndoRecord just appended at `at` for a write
// that then failed (the caller holds the history, so nothing was appended
// after it): the journal is cut back to where it ended before, or, where it
// cannot be cut, the record is marked used.
void WithdrawUndoRecord(int64_t at)
{
    XFile file;
    if (!OpenJournal(file)) {
        AppLogWrite(XStrFormat(L"Library: the undo record of a failed tag write stays in %s (%s)\r\n",
                               UndoTagPath().p, LastErrnoText().p)
                        .p);
        return;
    }
    uint8_t head[12];
    uint64_t got = 0;
    const int64_t size = file.GetSize();
    if (at < 0 || size - at < 12 || !file.ReadFull(uint64_t(at), head, 12, &got) || got != 12 ||
        ReadU32(head) != kUndoTagMagic)
        return;
    if (int64_t(ReadU32(head + 8)) == size - at - 12 && file.Truncate(at))
        return;
    const uint8_t undone[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!file.WriteFull(uint64_t(at) + 4, undone, 4))
        AppLogWrite(XStrFormat(L"Library: the undo record of a failed tag write stays in %s (%s)\r\n",
                               UndoTagPath().p, LastErrnoText().p)
                        .p);
}

} // namespace

// ---------------------------------------------------------------------------

clFixTags::clFixTags()
{
    wake.Create();
    idle.Create();
    idle.Set();
}

clFixTags::~clFixTags()
{
    worker.Stop();
}

clFixTags& clFixTags::Instance()
{
    static clFixTags instance;
    return instance;
}

void clFixTags::AddNew(const wchar_t* path, const NTag& tags, bool saveUndo)
{
    FixTagsItem item;
    item.path = path;
    item.changes = tags;
    item.saveUndo = saveUndo;
    AddNew(item);
}

void clFixTags::AddNew(const FixTagsItem& item)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    queue.push_back(item);
    if (queue.size() == 1) {
        idle.Reset();
        wake.Set();
        for (clFixTagsNotify* listener : listeners)
            listener->SetWritingTags(true);
    }
    if (!worker.running || worker.IsFinished())
        worker.Start([this](XEvent& stop) { WorkerLoop(stop); });
}

uint32_t clFixTags::GetQueueCount()
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return uint32_t(queue.size());
}

bool clFixTags::WaitUntilIdle(int ms)
{
    return idle.Wait(ms);
}

void clFixTags::AddNotify(clFixTagsNotify* listener)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (listener)
        listeners.insert(listener);
}

void clFixTags::RemoveNotify(clFixTagsNotify* listener)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    listeners.erase(listener);
}

void clFixTags::TakeErrors(XStrList& out)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    out.Clear();
    for (const FixTagsError& e : errors)
        out.Add(e.path);
    errors.clear();
}

void clFixTags::TakeWriteErrors(std::vector<FixTagsError>& out)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    out.clear();
    std::vector<FixTagsError> kept;
    for (FixTagsError& e : errors)
        (e.queued ? out : kept).push_back(std::move(e));
    errors = std::move(kept);
}

void clFixTags::AddError(const XStr& path, const XStr& reason, bool queued)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    errors.push_back(FixTagsError{path, reason, queued});
}

void clFixTags::WorkerLoop(XEvent& stop)
{
    for (;;) {
        if (XEvent::WaitForEither(stop, wake, -1) != 2)
            return;
        FixTagsItem item;
        {
            std::lock_guard<std::recursive_mutex> hold(lock);
            if (queue.empty()) {
                wake.Reset();
                continue;
            }
            item = queue.front();
        }
        XStr why;
        if (WriteItem(item, &why))
            AppendUpdatedPath(item.path);
        else
            AddError(item.path, why, true);
        std::lock_guard<std::recursive_mutex> hold(lock);
        queue.pop_front();
        if (queue.empty()) {
            wake.Reset();
            for (clFixTagsNotify* listener : listeners)
                listener->SetWritingTags(false);
            idle.Set();
        }
    }
}

void clFixTags::AppendUpdatedPath(const XStr& path)
{
    XStrList paths;
    paths.Add(path);
    // Not listed, a file whose modification time the write kept is not read
    // again by the scan, and one whose time changed is analysed again whole.
    if (!AppendOnlyUpdateTagsPaths(paths))
        AppLogWrite(XStrFormat(L"Library: could not add %s to %s (%s)\r\n", path.p,
                               OnlyUpdateTagsInFileNamesPath().p, LastErrnoText().p)
                        .p);
}

bool AppendOnlyUpdateTagsPaths(const XStrList& paths)
{
    XFile file;
    if (!OpenOnlyUpdateTagsList(file))
        return false;
    // 16-bit units, each character cut to 16 bits, then CR LF.
    std::vector<uint8_t> lines;
    for (int64_t n = 0; n < paths.Count(); ++n) {
        const XStr& path = paths[n];
        for (int i = 0; i < path.Length(); ++i) {
            const uint32_t unit = uint32_t(path.p[i]) & 0xFFFF;
            lines.push_back(uint8_t(unit));
            lines.push_back(uint8_t(unit >> 8));
        }
        for (uint8_t b : {uint8_t('\r'), uint8_t(0), uint8_t('\n'), uint8_t(0)})
            lines.push_back(b);
    }
    const int64_t end = file.GetSize();
    if (end < 0)
        return false;
    if (!file.WriteFull(uint64_t(end), lines.data(), lines.size())) {
        file.Truncate(end);  // no cut line for the scan to stumble over
        return false;
    }
    return true;
}

bool clFixTags::WriteItem(const FixTagsItem& item, XStr* why)
{
    auto fail = [why](XStr reason) {
        if (why)
            *why = std::move(reason);
        return false;
    };
    NTag set(item.changes);
    ConvertCRToMultiValDelimiter(set);

    ModuleFile module;
    if (!module.Load(item.path.p))
        return fail(ReasonOr(item.path, F_OK, L"no module writes files of this kind"));
    NTag current;
    const bool readable = module.ReadTags(current);  // else it counts as untagged

    // A file whose old tags could not be kept is not changed: the user asked
    // to be able to undo this change (and a file that cannot be read now, a
    // locked one for instance, would be journalled as untagged: its undo
    // would remove every tag). The history is held until the write is over,
    // so that the record appended for it can be taken back should the write
    // fail.
    std::optional<UndoHistoryLock> history;
    int64_t recordAt = -1;
    if (item.saveUndo) {
        if (!readable)
            return fail(ReasonOr(item.path, R_OK, L"its tags could not be read, so they could not be kept for undo"));
        history.emplace();
        if (!AppendUndoRecord(item.path.p, &current, &recordAt))
            return fail(XStr(L"its tags could not be kept for undo"));
    }

    const bool deleteAll = item.removeAll;
    XStrList removals;
    if (!deleteAll)
        removals = item.removals;

    timespec accessTime{}, modifyTime{};
    const bool keepTimes = XRegistry::GetDWORD(L"Tag-WritePreserveModDate") != 0 &&
                           GetFileTimes(item.path, &accessTime, &modifyTime);

    if (item.replace && set.Count() == 1) {
        const XStr name = set.GetAt(0)->Name;
        const XStr replacement = set.GetAt(0)->Value;
        set.Clear();
        XStr value = current.GetValue(name.p);
        if (!value.IsEmpty() && !item.replaceOld.IsEmpty()) {
            value.Replace(item.replaceOld.p, replacement.p);
            set.Add(name.p, value.p);
        }
    }

    // What needs writing: binary elements, and values that differ from the
    // file's (after a removal of all tags, from nothing).
    NTag empty;
    NTag& compare = deleteAll ? empty : current;
    bool needWrite = false;
    for (int64_t i = 0; i < set.Count() && !needWrite; ++i)
        needWrite = HasBinary(set.GetAt(i)) || ValuesDiffer(set.GetAt(i), compare);
    bool ok = true;
    if (deleteAll || removals.Count() || needWrite) {
        // Removals and new values reach the file in one write: it ends with
        // the whole change or, when the write fails, as it was.
        STTagEdit edit;
        edit.removeAll = deleteAll;
        edit.removals = removals;
        edit.set = set;
        ok = module.Edit(edit);
    }
    if (keepTimes)
        SetFileTimes(item.path, accessTime, modifyTime);
    if (ok)
        return true;
    if (recordAt >= 0)
        WithdrawUndoRecord(recordAt);
    return fail(ReasonOr(item.path, W_OK, L"the file could not be changed (is it damaged, or the disk full?)"));
}

bool clFixTags::AppendUndoRecord(const wchar_t* path, const NTag* tags, int64_t* appendedAt)
{
    if (appendedAt)
        *appendedAt = -1;
    UndoHistoryLock history;
    const uint32_t undoIndex = UndoFileIndexAdd(path);
    if (undoIndex == kUndoIndexNone)
        return false;
    XFile file;
    if (!OpenJournal(file))
        return false;
    if (FindRecord(file, undoIndex, nullptr) >= 0)
        return true;  // the state before the first change is kept already

    NTag read;
    if (!tags) {
        ModuleFile module;
        if (module.Load(path))
            module.ReadTags(read);
        tags = &read;
    }
    // Text elements in the record; pictures beside the journal, named in it.
    NTag payloadTags;
    for (int64_t i = 0; i < tags->Count(); ++i) {
        const STInternalTag* e = tags->GetAt(i);
        if (!HasBinary(e)) {
            payloadTags.Add(e->Name.p, e->Value.p);
            continue;
        }
        const XStr hash = PictureHash(e->Data);
        if (!KeepPicture(hash, e->Data))
            return false;
        XStr name(kUndoArtPrefix);
        name.Append(e->Name.p);
        XStr value = hash;
        if (!e->Value.IsEmpty()) {
            value.Append(L"\t");
            value.Append(e->Value.p);
        }
        payloadTags.Add(name.p, value.p);
    }
    XMem payload;
    if (!payloadTags.ToRaw(payload))
        return false;
    payload.size = payload.dataLength;
    XMem record;
    AppendUndoTagRecord(record, undoIndex, payload);
    const int64_t end = file.GetSize();
    if (end < 0)
        return false;
    if (!file.WriteFull(uint64_t(end), record.ptr, record.size)) {
        file.Truncate(end);
        return false;
    }
    if (appendedAt)
        *appendedAt = end;
    return true;
}

bool clFixTags::Undo(uint32_t undoPathIndex)
{
    UndoHistoryLock history;
    const XStr path = UndoFileIndexGetPath(undoPathIndex, true);
    if (path.IsEmpty())
        return false;
    auto fail = [&] {
        AddError(path);
        return false;
    };
    // A file whose tags cannot be read now is not rewritten.
    ModuleFile module;
    NTag current;
    if (!module.Load(path.p) || !module.ReadTags(current))
        return fail();

    XFile file;
    if (!OpenJournal(file))
        return fail();
    uint32_t length = 0;
    const int64_t at = FindRecord(file, undoPathIndex, &length);
    if (at < 0)
        return fail();
    XMem payload;
    uint64_t got = 0;
    if (length && (!payload.SetSize(length) || !file.ReadFull(uint64_t(at) + 12, payload.ptr, length, &got) ||
                   got != length))
        return fail();
    NTag restored;
    if (!restored.FromRaw(payload.ptr, length) || !LoadKeptPictures(restored))
        return fail();

    // The record holds every field and picture of the file before its first
    // journalled change, and nothing else: it replaces every tag, so that a
    // picture added since goes and one replaced or removed comes back. One
    // write: a failure leaves the file as it was.
    STTagEdit edit;
    edit.removeAll = true;
    edit.set = restored;
    if (!module.Edit(edit))
        return fail();
    const uint8_t undone[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!file.WriteFull(uint64_t(at) + 4, undone, 4))
        return fail();
    return true;
}

bool clFixTags::RemoveAllTags(const wchar_t* path, bool saveUndo)
{
    const XStr p(path);
    ModuleFile module;
    bool ok = module.Load(path);
    if (ok && saveUndo) {
        NTag current;
        ok = module.ReadTags(current) && AppendUndoRecord(path, &current);
    }
    if (ok) {
        STTagEdit edit;
        edit.removeAll = true;
        ok = module.TakesEdits() ? module.Edit(edit) : module.Delete(nullptr);
    }
    if (!ok)
        AddError(p);
    return ok;
}

bool ReadFileTagsAndProps(const wchar_t* path, NTag* tags, NTag* properties)
{
    if (tags)
        tags->Clear();
    if (properties)
        properties->Clear();
    ModuleFile module;
    if (!module.Load(path))
        return false;
    STDecoderOpen request{};
    request.Path = path;
    request.Flags = (tags ? uint32_t(kOpenTags) : 0u) | (properties ? uint32_t(kOpenProperties) : 0u);
    bool ok = module.host.Open(&request) != 0;
    if (ok && tags && request.TagData && request.TagSize && !tags->FromRaw(request.TagData, request.TagSize))
        ok = false;
    if (ok && properties && request.PropData && request.PropSize &&
        !properties->FromRaw(request.PropData, request.PropSize))
        ok = false;
    module.host.Close(nullptr);
    if (!ok) {
        if (tags)
            tags->Clear();
        if (properties)
            properties->Clear();
        return false;
    }
    if (tags)
        ConvertMultiValDelimiterToCR(*tags);
    return true;
}

bool ReadFileTags(const wchar_t* path, NTag& tags)
{
    return ReadFileTagsAndProps(path, &tags, nullptr);
}
