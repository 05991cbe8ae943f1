#include "base/files/XFile.h"

#include "base/files/XFileJournal.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XFindFile.h"
#include "base/files/XLineReader.h"
#include "base/process/XMutex.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/system/XTime.h"
#include "platform/PlatformFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The most one read or write call moves (the kernel's own limit per call).
constexpr uint64_t kMaxIo = 0x7ffff000u;
constexpr size_t kShiftBlock = 65536;

ssize_t ReadRetry(int fd, void* buf, size_t n)
{
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

XFile::XFile() = default;

XFile::XFile(const wchar_t* path, int access, int disposition, bool report, bool shared)
{
    Open(path, access, disposition, report, shared);
}

XFile::XFile(const char* path, int access, int disposition, bool report, bool shared)
{
    OpenNarrow(path, access, disposition, report, shared);
}

XFile::XFile(int descriptor)
{
    fd = descriptor;
    ownsHandle = false;
    reportErrors = false;
}

namespace {

std::atomic<bool> keepMediaReads{false};
constexpr uint64_t kKeptBlock = 64 * 1024;

} // namespace

struct XFile::KeptReads {
    int descriptor = -1;
    int64_t size = -1;
    // [0, head.size()) and [tailStart, size), each read once when first asked for.
    std::vector<uint8_t> head, tail;
    uint64_t tailStart = 0;
    bool headRead = false, tailRead = false;
};

void XFile::KeepMediaReads(bool on)
{
    keepMediaReads.store(on, std::memory_order_relaxed);
}

void XFile::ShareKeptReads(const XFile& other)
{
    if (other.KeptSize() >= 0 && other.fd == fd)
        kept = other.kept;
}

int64_t XFile::KeptSize() const
{
    return kept && kept->descriptor == fd && fd != -1 ? kept->size : -1;
}

bool XFile::ReadKept(uint64_t offset, void* buffer, uint64_t count, uint64_t* got)
{
    const int64_t size = KeptSize();
    if (size < 0 || count == 0)
        return false;
    const uint64_t end = uint64_t(size);
    const uint64_t headLength = std::min(end, kKeptBlock);
    // A small file is one block, which any read from within it is served
    // from (fewer bytes at its end); of a larger one, reads wholly within
    // the first block, and reads from within the last to the end or short
    // of it.
    const bool inHead = end <= kKeptBlock ? offset <= end : count <= headLength && offset <= headLength - count;
    const bool inTail = !inHead && end > kKeptBlock && offset >= kept->tailStart && offset <= end;
    if (!inHead && !inTail)
        return false;
    std::vector<uint8_t>& block = inHead ? kept->head : kept->tail;
    bool& read = inHead ? kept->headRead : kept->tailRead;
    const uint64_t start = inHead ? 0 : kept->tailStart;
    if (!read) {
        // One read of the whole block; a block the file no longer holds
        // whole (it shrank, or cannot be read) drops what is kept.
        const uint64_t length = inHead ? headLength : end - kept->tailStart;
        block.resize(size_t(length));
        uint64_t done = 0;
        while (done < length) {
            const ssize_t r = pread(fd, block.data() + done, size_t(length - done), off_t(start + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += uint64_t(r);
        }
        if (done != length) {
            kept.reset();
            return false;
        }
        read = true;
    }
    // Up to the kept end, as a read at the end of the file gives fewer.
    const uint64_t n = std::min(count, start + block.size() - offset);
    std::memcpy(buffer, block.data() + (offset - start), size_t(n));
    *got = n;
    return true;
}

XFile::~XFile()
{
    Close();
}

void XFile::Close()
{
    kept.reset();
    DiscardPendingMove();
    EndJournal(false);
    unread.clear();
    if (ownsHandle && fd != -1) {
        int e = errno;
        close(fd);
        errno = e;
    }
    fd = -1;
}

void XFile::CloseInBackground()
{
    kept.reset();
    DiscardPendingMove();
    EndJournal(false);
    unread.clear();
    if (ownsHandle && fd != -1) {
        const int handle = fd;
        const int e = errno;
        try {
            std::thread([handle] { close(handle); }).detach();
        } catch (const std::system_error&) {
            close(handle);  // no thread to be had: here then
        }
        errno = e;
    }
    fd = -1;
}

void XFile::DiscardPendingMove()
{
    if (originalFd == -1)
        return;
    // Closed without Commit: the replacement goes, the original stays as it was.
    int e = errno;
    unlink(replacementPath.c_str());
    close(fd);
    fd = originalFd;
    originalFd = -1;
    replacementPath.clear();
    replacedPath.clear();
    errno = e;
}

void XFile::NoteWriteFailure()
{
    if (!writeFailed) {
        writeFailed = true;
        writeErrno = errno ? errno : EIO;
    }
    if (journal)
        journal->NoteFailure();
}

bool XFile::StartJournal()
{
    if (journal && journal->Live())
        return true;
    if (editOwner) {
        if (!editOwner->StartJournal()) {
            journalRefusal = editOwner->journalRefusal;
            return false;
        }
        journal = editOwner->journal;
        journalJoined = true;
        return true;
    }
    journal.reset();
    journalMoveFrom = SIZE_MAX;
    journalRefusal.clear();
    // The journal goes beside the file itself (links resolved), where every
    // open of it looks.
    std::string real;
    if (char* r = realpath(PathUtf8(*this).c_str(), nullptr)) {
        real = r;
        free(r);
    }
    struct stat mine{}, named{};
    if (real.empty() || fstat(fd, &mine) != 0 || stat(real.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino) {
        journalRefusal = "the file was moved or removed while it was open, so no journal of the change can be kept";
        errno = ESTALE;
        ReportError("Unable to write to '");
        return false;
    }
    journal = FileJournal::Begin(fd, real, journalRefusal);
    if (!journal) {
        const int e = errno;
        ReportError("Unable to write to '");
        errno = e;
        return false;
    }
    return true;
}

bool XFile::BeforeChange(int64_t offset, uint64_t count, const void* bytes, bool last, int sourceFd,
                         int64_t sourceAt)
{
    if (!JournalsChanges())
        return true;
    if (!StartJournal())
        return false;
    if (bytes ? journal->BeforeWrite(offset, count, bytes, last)
              : sourceFd >= 0 ? journal->BeforeCopy(offset, count, sourceFd, sourceAt)
                              : journal->Prepare(offset, count))
        return true;
    const int e = errno ? errno : EIO;
    // After a failed write the journal refuses every change: no refusal of its own.
    if (e != ECANCELED)
        journalRefusal = JournalRefusalText(e);
    errno = e;
    return false;
}

bool XFile::AfterChange(bool ok)
{
    if (!journal || !journal->Live())
        return ok;
    const int e = errno;
    if (!journal->AfterChange()) {
        // Without the note recovery would take the file for one changed by
        // someone else: the edit cannot go on.
        NoteWriteFailure();
        return false;
    }
    errno = e;
    return ok;
}

void XFile::EndJournal(bool committing)
{
    editOwner = nullptr;
    if (!journal)
        return;
    if (journalJoined) {
        // The owner ends the edit; a failed write here has marked it.
        journal.reset();
        journalJoined = false;
        journalMoveFrom = SIZE_MAX;
        return;
    }
    if (journal->Live()) {
        const int e = errno;
        if (writeFailed || journal->Failed())
            journal->RollBack();
        else if (!committing && journalMoveFrom != SIZE_MAX)
            journal->RollBack(journalMoveFrom);
        else if (!journal->Finish())
            journal->RollBack();
        errno = e;
    }
    journal.reset();
    journalMoveFrom = SIZE_MAX;
}

bool XFile::HasPendingEdit() const
{
    return journal && journal->Live() && !journalJoined;
}

bool XFile::JoinEdit(XFile& owner)
{
    if (!JournalsChanges() || !owner.JournalsChanges())
        return true;
    EndJournal(true);
    // The owner's journal begins with the first change of either.
    editOwner = &owner;
    return true;
}

void XFile::AbandonEdit()
{
    DiscardPendingMove();
    if (journal && journal->Live() && !journalJoined) {
        const int e = errno;
        journal->RollBack();
        errno = e;
    }
    journal.reset();
    journalJoined = false;
    editOwner = nullptr;
    journalMoveFrom = SIZE_MAX;
}

bool XFile::Reserve(int64_t offset, int64_t length)
{
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    if (length <= 0)
        return true;
    // Under a live journal the change of the file's times is noted too.
    if (!journal && editOwner && editOwner->journal && editOwner->journal->Live()) {
        journal = editOwner->journal;
        journalJoined = true;
    }
    const bool noted = JournalsChanges() && journal && journal->Live();
    if (noted && !journal->BeforeLength(GetSize())) {
        NoteWriteFailure();
        return false;
    }
    const bool ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) == 0 || errno == EOPNOTSUPP ||
                    errno == ENOSYS;
    return noted ? AfterChange(ok) : ok;
}

void XFile::Attach(int descriptor)
{
    Close();  // drops what was kept too
    writeFailed = false;
    fd = descriptor;
    ownsHandle = false;
    reportErrors = false;
}

bool XFile::AttachCopy(const XFile& other)
{
    if (!AttachCopy(other.fd))
        return false;
    static_cast<XStr&>(*this) = other;
    journalEdits = other.journalEdits;
    return true;
}

bool XFile::AttachCopy(int descriptor)
{
    Close();
    reportErrors = false;
    writeFailed = false;
    int copy = -1;
    if (!DupDescriptor(descriptor, &copy))
        return false;
    fd = copy;
    ownsHandle = true;
    return true;
}

bool DupDescriptor(int descriptor, int* out)
{
    int d = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (d < 0)
        return false;
    *out = d;
    return true;
}

bool XFile::Lock(bool exclusive, bool nonBlocking)
{
    if (fd == -1)
        return false;
    int op = (exclusive ? LOCK_EX : LOCK_SH) | (nonBlocking ? LOCK_NB : 0);
    return FlockRetrying(fd, op) == 0;
}

void XFile::ReportError(const char* prefix)
{
    if (!reportErrors)
        return;
    std::string line = prefix;
    line += PathUtf8(*this);
    line += "'";
    int e = errno;
    puts(line.c_str());
    errno = e;
}

bool XFile::OpenHandle(int access, int disposition, bool report, bool shared)
{
    ownsHandle = true;
    fd = -1;
    sizeAtOpen = -1;
    reportErrors = report;
    writeFailed = false;
    journalRefusal.clear();

    const uint32_t flagsArg = uint32_t(disposition);
    const bool writable = (access & 2) != 0;
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    bool truncate = false;
    switch (flagsArg & 7) {
    case 1: flags |= O_CREAT | O_EXCL; break;
    case 2: flags |= O_CREAT; truncate = true; break;
    case 4: flags |= O_CREAT; break;
    case 5: truncate = true; break;
    default: break;
    }

    // Non-blocking, so that a FIFO (or a device) never holds the open up;
    // only regular files and folders are opened.
    flags |= O_NONBLOCK | O_NOCTTY;
    std::string path = PathUtf8(*this);
    int d = -1;
    for (int attempt = 0;; ++attempt) {
        do
            d = open(path.c_str(), flags, createMode);
        while (d < 0 && errno == EINTR);
        if (d < 0)
            break;
        struct stat st{};
        if (fstat(d, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            int e = st.st_mode != 0 ? ENOTSUP : errno;
            close(d);
            d = -1;
            errno = e;
            break;
        }
        sizeAtOpen = -1;
        // An edit of ours still ending in the background ends first (it
        // holds the file's lock); a dead writer's edit is finished or undone
        // before anyone reads or changes the file.
        if (S_ISREG(st.st_mode) && !(flags & O_EXCL)) {
            const bool waited = WaitForEditEndOf(st.st_dev, st.st_ino);
            if (RecoverJournalOf(path) == JournalRecovery::None && !waited)
                sizeAtOpen = int64_t(st.st_size);
        }
        // The status flags are those of the open (F_SETFL takes no other).
        fcntl(d, F_SETFL, flags & ~O_NONBLOCK);
        if (flagsArg & XFILE_NO_LOCK)
            break;
        // A writer always locks exclusively: a shared lock would let two
        // writers (or a writer and locked readers) work on the file at once.
        int op = (shared && !writable) ? LOCK_SH : LOCK_EX;
        if (!(flagsArg & XFILE_WAIT_FOR_LOCK))
            op |= LOCK_NB;
        if (FlockRetrying(d, op) != 0) {
            int e = errno;
            bool heldByOther = e == EWOULDBLOCK || e == EAGAIN;
            if (!heldByOther || !(flagsArg & XFILE_KEEP_OPEN_IF_LOCKED)) {
                close(d);
                d = -1;
                errno = heldByOther ? EAGAIN : e;
            }
            break;
        }
        // The holder we waited for may have replaced the file (a move of its
        // contents is committed by a rename): the lock then belongs to the
        // old file, and the path is opened again.
        struct stat now{};
        if ((flags & O_EXCL) || attempt >= 100 ||
            (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino))
            break;
        close(d);
        d = -1;
    }

    // Truncation comes only after the lock, so a file held by someone else
    // is never emptied by an open that then fails.
    if (d >= 0 && truncate && ftruncate(d, 0) != 0) {
        int e = errno;
        close(d);
        d = -1;
        errno = e;
    }

    fd = d;
    journalEdits = fd != -1 && writable && (flagsArg & XFILE_JOURNAL);
    if (fd == -1)
        ReportError("Unable to open '");
    return fd != -1;
}

bool XFile::Open(const wchar_t* path, int access, int disposition, bool report, bool shared)
{
    Close();
    Assign(path ? path : L"", 0);
    return OpenHandle(access, disposition, report, shared);
}

bool XFile::OpenNarrow(const char* path, int access, int disposition, bool report, bool shared)
{
    XStr wide(path, false);
    return Open(wide.p, access, disposition, report, shared);
}

bool XFile::OpenRead(const wchar_t* path)
{
    return Open(path, 1, 3, false, true);
}

bool XFile::OpenReadNoLock(const wchar_t* path)
{
    return Open(path, 1, int(3 | XFILE_NO_LOCK), false, true);
}

bool XFile::OpenUpdate(const wchar_t* path)
{
    return Open(path, 2, 3, false, true);
}

bool XFile::Create(const wchar_t* path)
{
    return Open(path, 2, 2, false, true);
}

bool XFile::OpenAlways(const wchar_t* path)
{
    return Open(path, 2, 4, false, true);
}

template <typename OpenFn>
static bool RetryOpenWhileBusy(OpenFn open)
{
    bool first = true;
    uint64_t start = 0;
    for (;;) {
        if (open())
            return true;
        if (errno != ETIMEDOUT && errno != EAGAIN)
            return false;
        if (first) {
            start = GetTickCountMs();
            first = false;
        } else if (GetTickCountMs() - start > 60000) {
            return false;
        }
        SleepMs(100);
    }
}

bool XFile::OpenReadMedia(const wchar_t* path)
{
    if (!RetryOpenWhileBusy([&] { return OpenReadNoLock(path); }))
        return false;
    if (!keepMediaReads.load(std::memory_order_relaxed))
        return true;
    // The open's own look at the file serves when nothing could have changed
    // it since (no edit of ours ended, no journal was applied).
    int64_t size = sizeAtOpen;
    struct stat st{};
    if (size < 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        size = int64_t(st.st_size);
    if (size >= 0) {
        kept = std::make_shared<KeptReads>();
        kept->descriptor = fd;
        kept->size = size;
        kept->tailStart = uint64_t(size) > kKeptBlock ? uint64_t(size) - kKeptBlock : 0;
    }
    return true;
}

bool XFile::OpenUpdateMedia(const wchar_t* path)
{
    return RetryOpenWhileBusy(
        [&] { return Open(path, XFILE_READWRITE, int(XFILE_OPEN_EXISTING | XFILE_JOURNAL), false, true); });
}

bool XFile::ReadFull(uint64_t offset, void* buffer, uint64_t count, uint64_t* got)
{
    if (kept && ReadKept(offset, buffer, count, got))
        return true;
    uint64_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t r = pread(fd, p + done, size_t(std::min(count - done, kMaxIo)), off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *got = done;
            return false;
        }
        if (r == 0)
            break;
        done += uint64_t(r);
    }
    *got = done;
    return true;
}

bool XFile::WriteFull(uint64_t offset, const void* buffer, uint64_t count)
{
    return WriteAt(offset, buffer, count, false);
}

bool XFile::WriteLast(uint64_t offset, const void* buffer, uint64_t count)
{
    // A tag rewritten in its room mostly repeats the file's bytes (the
    // padding, the fields left alone): the journal and the write take only
    // the span that changes, so the journal's flush carries less.
    constexpr uint64_t kNarrowUpTo = uint64_t(1) << 20;
    struct stat st{};
    if (JournalsChanges() && !journal && count > 0 && count <= kNarrowUpTo && fstat(fd, &st) == 0 &&
        offset < uint64_t(st.st_size)) {
        const uint64_t have = std::min(count, uint64_t(st.st_size) - offset);
        std::vector<char> old(static_cast<size_t>(have));
        uint64_t got = 0;
        if (ReadFull(offset, old.data(), have, &got) && got == have) {
            const char* p = static_cast<const char*>(buffer);
            uint64_t first = 0, end = count;
            while (first < have && p[first] == old[size_t(first)])
                ++first;
            if (count == have)
                while (end > first && p[end - 1] == old[size_t(end - 1)])
                    --end;
            if (first == end)
                first = end - 1;  // unchanged: still the edit's last change, which seals it
            return WriteAt(offset + first, p + first, end - first, true);
        }
    }
    return WriteAt(offset, buffer, count, true);
}

bool XFile::WriteAt(uint64_t offset, const void* buffer, uint64_t count, bool last)
{
    if (count > 0 && !buffer) {
        errno = EFAULT;
        NoteWriteFailure();
        return false;
    }
    if (count > 0 && !BeforeChange(int64_t(offset), count, buffer, last)) {
        NoteWriteFailure();
        return false;
    }
    uint64_t done = 0;
    const char* p = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t r = pwrite(fd, p + done, size_t(std::min(count - done, kMaxIo)), off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = ENOSPC;
            NoteWriteFailure();
            return AfterChange(false);
        }
        done += uint64_t(r);
    }
    return AfterChange(true);
}

bool XFile::PrepareChange(int64_t offset, uint64_t count)
{
    if (count == 0 || !JournalsChanges())
        return true;
    if (!BeforeChange(offset, count, nullptr)) {
        NoteWriteFailure();
        return false;
    }
    // Nothing changed yet: the note after it tells the state as it is.
    return AfterChange(true);
}

bool XFile::CopyFrom(const XFile& source, uint64_t from, uint64_t to, uint64_t count)
{
    if (count > 0 && !BeforeChange(int64_t(to), count, nullptr, false, source.fd, int64_t(from))) {
        NoteWriteFailure();
        return false;
    }
    if (!CopyRange(source.fd, int64_t(from), fd, int64_t(to), int64_t(count))) {
        NoteWriteFailure();
        return AfterChange(false);
    }
    return AfterChange(true);
}

uint32_t XFile::Read(void* buffer, uint64_t count64, int position, bool* error)
{
    const uint32_t count = uint32_t(count64);
    if (error)
        *error = true;
    if (fd == -1) {
        errno = EBADF;
        ReportError("Unable to read from '");
        return 0;
    }
    if (position != XFILE_POS_CURRENT && !Seek(0, position == XFILE_POS_START ? XFILE_SEEK_SET : XFILE_SEEK_END)) {
        ReportError("Unable to read from '");
        return 0;
    }
    uint32_t done = 0;
    char* p = static_cast<char*>(buffer);
    // Bytes the line reader gave back on a pipe come first.
    if (position == XFILE_POS_CURRENT && !unread.empty()) {
        done = uint32_t(std::min<uint64_t>(count, unread.size()));
        memcpy(p, unread.data(), done);
        unread.erase(0, done);
    }
    while (done < count) {
        ssize_t r = ReadRetry(fd, p + done, std::min<uint64_t>(count - done, kMaxIo));
        if (r < 0) {
            ReportError("Unable to read from '");
            return 0;
        }
        if (r == 0)
            break;
        done += uint32_t(r);
    }
    if (error)
        *error = false;
    return done;
}

bool XFile::Write(const void* buffer, uint32_t count, int position, uint32_t* written)
{
    if (written)
        *written = 0;
    if (!buffer) {
        if (count == 0)
            return true;
        if (reportErrors)
            puts("Error writing a NULL buffer to file");
        errno = EINVAL;
        NoteWriteFailure();
        return false;
    }
    if (fd == -1) {
        errno = EBADF;
        ReportError("Unable to write to '");
        return false;
    }
    if (position != XFILE_POS_CURRENT && !Seek(0, position == XFILE_POS_START ? XFILE_SEEK_SET : XFILE_SEEK_END)) {
        NoteWriteFailure();
        ReportError("Unable to write to '");
        return false;
    }
    if (count > 0 && JournalsChanges() && !BeforeChange(GetPosition(), count, buffer)) {
        NoteWriteFailure();
        return false;
    }
    uint32_t done = 0;
    const char* p = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t r = write(fd, p + done, count - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = ENOSPC;
            if (written)
                *written = done;
            NoteWriteFailure();
            ReportError("Unable to write to '");
            return AfterChange(false);
        }
        done += uint32_t(r);
    }
    if (written)
        *written = done;
    return AfterChange(true);
}

bool XFile::Seek(int64_t offset, int origin)
{
    if (fd == -1)
        return false;
    int whence;
    switch (origin) {
    case XFILE_SEEK_SET: whence = SEEK_SET; break;
    case XFILE_SEEK_END: whence = SEEK_END; break;
    case XFILE_SEEK_CUR: whence = SEEK_CUR; break;
    default: errno = EINVAL; return false;
    }
    return lseek(fd, off_t(offset), whence) != off_t(-1);
}

int64_t XFile::GetPosition() const
{
    if (fd == -1)
        return -1;
    return int64_t(lseek(fd, 0, SEEK_CUR));
}

int64_t XFile::GetSize(bool* error) const
{
    if (const int64_t size = KeptSize(); size >= 0) {
        if (error)
            *error = false;
        return size;
    }
    struct stat st{};
    bool ok = fd != -1 && fstat(fd, &st) == 0;
    if (error)
        *error = !ok;
    return ok ? int64_t(st.st_size) : -1;
}

bool XFile::IsWhollyCached() const
{
    if (fd < 0)
        return false;
    const int64_t size = GetSize();
    if (size <= 0)
        return size == 0;
    // Mapping the file reads nothing; mincore only looks at which of its
    // pages the cache holds.
    void* map = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size_t(size) + page - 1) / page);
    const bool cached = mincore(map, size_t(size), resident.data()) == 0 &&
                        std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    munmap(map, size_t(size));
    return cached;
}

uint64_t XFile::GetCreationTime(bool* error) const
{
    uint64_t t = fd != -1 ? DescriptorCreationTime(fd) : 0;
    if (error)
        *error = t == 0;
    return t;
}

uint64_t XFile::GetAccessTime(bool* error) const
{
    struct stat st{};
    bool ok = fd != -1 && fstat(fd, &st) == 0;
    if (error)
        *error = !ok;
    return ok ? StatAccessTime(&st) : 0;
}

uint64_t XFile::GetModificationTime(bool* error) const
{
    struct stat st{};
    bool ok = fd != -1 && fstat(fd, &st) == 0;
    if (error)
        *error = !ok;
    return ok ? StatModifyTime(&st) : 0;
}

int SetFileLength(int descriptor, int64_t length)
{
    if (ftruncate(descriptor, off_t(length)) == 0)
        return 0;
    int e = errno;
    if (e == EIO && length >= 1) {
        struct stat st{};
        if (fstat(descriptor, &st) == 0 && st.st_size < length) {
            char zero = 0;
            if (pwrite(descriptor, &zero, 1, off_t(length - 1)) == 1)
                return 0;
        }
    }
    errno = e;
    return -1;
}

bool XFile::SetSize(int64_t length)
{
    if (fd == -1)
        return false;
    if (JournalsChanges()) {
        if (!StartJournal() || !journal->BeforeSetSize(length)) {
            const int e = errno ? errno : EIO;
            if (journalRefusal.empty() && e != ECANCELED)
                journalRefusal = JournalRefusalText(e);
            errno = e;
            NoteWriteFailure();
            return false;
        }
    }
    if (SetFileLength(fd, length) == 0)
        return AfterChange(true);
    NoteWriteFailure();
    return AfterChange(false);
}

bool XFile::Truncate(int64_t length)
{
    if (!SetSize(length))
        return false;
    if (GetPosition() > length)
        Seek(0, XFILE_SEEK_END);
    return true;
}

bool XFile::Commit()
{
    if (fd == -1)
        return false;
    if (writeFailed) {
        // A user's file changed in place goes back to what it was.
        if (originalFd == -1)
            EndJournal(false);
        errno = writeErrno;
        return false;
    }
    if (originalFd == -1) {
        // Part of another handle's edit: its Commit flushes and ends it.
        if ((journalJoined && journal && journal->Live()) || (editOwner && !journal))
            return true;
        if (!journal || !journal->Live())
            return FlushToDisk(fd);
        if (journal->Failed()) {
            // A write of a handle that joined the edit failed.
            EndJournal(false);
            errno = EIO;
            return false;
        }
        if (!journal->Finish()) {
            NoteWriteFailure();
            return false;
        }
        journal.reset();
        journalMoveFrom = SIZE_MAX;
        return true;
    }
    // The replacement takes the original's place: what the original carried
    // besides its bytes first, then the bytes on disk, then the rename.
    CarryOverAttributes(originalFd, fd);
    if (!FlushToDisk(fd))
        return false;
    // The rename must replace the file this handle holds, not whatever
    // someone put at the path meanwhile.
    struct stat was{}, now{};
    if (fstat(originalFd, &was) != 0 || stat(replacedPath.c_str(), &now) != 0 || was.st_dev != now.st_dev ||
        was.st_ino != now.st_ino) {
        errno = ESTALE;
        return false;
    }
    if (rename(replacementPath.c_str(), replacedPath.c_str()) != 0)
        return false;
    FlushFolderOf(replacedPath);
    // What the edit changed in place before the move went with the original.
    if (journal) {
        journal->Discard();
        journal.reset();
        journalMoveFrom = SIZE_MAX;
    }
    // Waiting openers get the lock of the old file, see that it was
    // replaced and open the path again; this handle keeps its lock on the new one.
    close(originalFd);
    originalFd = -1;
    replacementPath.clear();
    replacedPath.clear();
    return true;
}

bool CopyRange(int in, int64_t from, int out, int64_t to, int64_t count)
{
    loff_t inOff = from, outOff = to;
    while (count > 0) {
        ssize_t n = copy_file_range(in, &inOff, out, &outOff, size_t(std::min<int64_t>(count, 1 << 30)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;  // the source ended early
            return false;
        }
        count -= n;
    }
    std::vector<char> buf(kShiftBlock);
    while (count > 0) {
        size_t block = size_t(std::min<int64_t>(count, int64_t(buf.size())));
        ssize_t r = pread(in, buf.data(), block, inOff);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        XFile sink(out);
        if (!sink.WriteFull(uint64_t(outOff), buf.data(), uint64_t(r)))
            return false;
        inOff += r;
        outOff += r;
        count -= r;
    }
    return true;
}

namespace {

bool IsNoRoom(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

}  // namespace

XFile::MoveResult XFile::ShiftIntoReplacement(int64_t offset, int64_t delta, bool zeroFill, const struct stat& st)
{
    // Only a regular file this handle opened for writing, reachable under its
    // own name, with no other names (a replacement would part them).
    if (shiftInPlace || !ownsHandle || IsEmpty() || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
        return MoveResult::NotHere;
    std::string real;
    {
        char* r = realpath(PathUtf8(*this).c_str(), nullptr);
        if (!r)
            return MoveResult::NotHere;
        real = r;
        free(r);
    }
    struct stat at{};
    if (stat(real.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino)
        return MoveResult::NotHere;
    // Nor where the commit's rename would be refused (a sticky folder).
    if (!RenameOverPermitted(real, st))
        return MoveResult::NotHere;

    DeleteDeadRewriteTemps(PathFromBytes(real.c_str()));
    XStr realText = PathFromBytes(real.c_str());
    std::string name;
    int tmp = -1;
    for (int n = 0; n < 100 && tmp < 0; ++n) {
        name = PathUtf8(RewriteTempName(realText.p, n));
        tmp = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (tmp < 0 && errno != EEXIST)
            break;
    }
    if (tmp < 0)
        return IsNoRoom(errno) ? MoveResult::NoRoom : MoveResult::NotHere;
    // Locked from the start: the clean-up of dead writers' leftovers passes
    // over it, and once renamed it is the locked file.
    FlockRetrying(tmp, LOCK_EX | LOCK_NB);
    // The replacement must be able to be the original as it is: with its
    // owner, group and extended attributes. Where it cannot (they are not
    // ours to give), the move happens in place, as for a file with several
    // names, rather than the file changing hands or losing attributes.
    if (!CarryOverAttributes(fd, tmp)) {
        const int e = errno;
        unlink(name.c_str());
        close(tmp);
        errno = e;
        return MoveResult::NotHere;
    }

    const int64_t size = st.st_size;
    const int64_t newSize = (zeroFill && delta > 0 && offset > size) ? offset + delta : std::max<int64_t>(size + delta, 0);
    // The bytes in front of the offset; without zero fill the gap keeps what
    // an in-place move leaves there (the old bytes).
    const int64_t prefixEnd = delta < 0 ? std::min(offset + delta, size) : std::min(zeroFill ? offset : offset + delta, size);
    auto fail = [&](MoveResult r) {
        int e = errno;
        unlink(name.c_str());
        close(tmp);
        errno = e;
        return r;
    };
    // Room for the whole replacement first, so a full disk fails before
    // anything else and falls back to the in-place move.
    if (newSize > 0) {
        int r = posix_fallocate(tmp, 0, off_t(newSize));
        if (r != 0) {
            errno = r;
            return fail(IsNoRoom(r) ? MoveResult::NoRoom : MoveResult::Failed);
        }
    }
    if ((prefixEnd > 0 && !CopyRange(fd, 0, tmp, 0, prefixEnd)) ||
        (offset < size && !CopyRange(fd, offset, tmp, offset + delta, size - offset)) ||
        ftruncate(tmp, off_t(newSize)) != 0)
        return fail(IsNoRoom(errno) ? MoveResult::NoRoom : MoveResult::Failed);

    // The position follows the rules of the in-place move.
    int64_t pos = int64_t(lseek(fd, 0, SEEK_CUR));
    if (pos > std::max<int64_t>(size + delta, 0))
        pos = std::max<int64_t>(size + delta, 0);
    if (zeroFill && delta > 0)
        pos = offset + delta;
    lseek(tmp, off_t(std::max<int64_t>(pos, 0)), SEEK_SET);

    originalFd = fd;
    fd = tmp;
    replacementPath = name;
    replacedPath = real;
    return MoveResult::Done;
}

bool XFile::ShiftContents(int64_t offset, int64_t delta, bool zeroFill)
{
    struct stat st{};
    if (fd == -1 || fstat(fd, &st) != 0)
        return false;
    if (delta == 0 || offset < 0)
        return true;
    int64_t dest, grown;
    if (__builtin_add_overflow(offset, delta, &dest) || __builtin_add_overflow(int64_t(st.st_size), delta, &grown)) {
        errno = EFBIG;
        return false;
    }
    // Moving bytes before the start of the file would drop the ones in front.
    if (dest < 0) {
        errno = EINVAL;
        return false;
    }
    // After the edit's declared last write nothing may change: a move into a
    // replacement would bypass the journal that refuses it in place.
    const XFile* owner = editOwner ? editOwner : this;
    if (owner->journal && owner->journal->Live() && owner->journal->Sealed()) {
        errno = EINVAL;
        NoteWriteFailure();
        return false;
    }
    // A second move of the same update works on the replacement, which
    // nobody else sees: in place is safe there.
    if (originalFd == -1) {
        // A failure here has thrown the replacement away: the file is as it
        // was, and the handle may go on.
        switch (ShiftIntoReplacement(offset, delta, zeroFill, st)) {
        case MoveResult::Done:
            return true;
        case MoveResult::Failed:
            return false;
        case MoveResult::NoRoom:
        case MoveResult::NotHere:
            break;
        }
    }
    return ShiftInPlace(offset, delta, zeroFill, st.st_size);
}

bool XFile::ShiftInPlace(int64_t offset, int64_t delta, bool zeroFill, int64_t size)
{
    const int64_t newSize = size + delta;
    bool anyWritten = false;
    bool ok = true;
    if (JournalsChanges()) {
        // A user's file: every step of the move on record, so that a kill
        // at any moment can be undone.
        if (!StartJournal())
            return false;
        if (offset < size) {
            const size_t before = journalMoveFrom;
            if (journalMoveFrom == SIZE_MAX)
                journalMoveFrom = journal->RecordCount();
            if (!journal->Move(offset, delta, size, anyWritten)) {
                const int e = errno ? errno : EIO;
                if (anyWritten)
                    NoteWriteFailure();
                else
                    journalMoveFrom = before;
                if (e == ENOSPC || e == EDQUOT || e == EFBIG)
                    journalRefusal = JournalRefusalText(e);
                errno = e;
                return false;
            }
        }
    } else {
        // Make sure the file can hold its new size before any byte moves, so a
        // full disk fails here with the file as it was.
        if (delta > 0) {
            int r = posix_fallocate(fd, off_t(size), off_t(delta));
            if (r != 0) {
                struct stat now{};
                if (fstat(fd, &now) == 0 && now.st_size != size)
                    (void)ftruncate(fd, off_t(size));
                errno = r;
                return false;
            }
        }
        errno = 0;
        ok = MoveContentsInPlace(fd, offset, delta, size, int64_t(kShiftBlock), anyWritten);
    }
    if (!ok) {
        // Before any byte moved the file is put back as it was; after that it
        // is left alone, since the bytes past the old end may be the only copy.
        int e = errno ? errno : EIO;
        if (!anyWritten && delta > 0)
            (void)ftruncate(fd, off_t(size));
        errno = e;
        if (anyWritten)
            NoteWriteFailure();
        return false;
    }
    if (!Truncate(std::max<int64_t>(newSize, 0)))
        return false;
    if (delta > 0 && zeroFill) {
        std::vector<char> buf(size_t(std::min<int64_t>(delta, int64_t(kShiftBlock))), 0);
        int64_t left = delta, at = offset;
        while (left > 0) {
            int64_t block = std::min<int64_t>(int64_t(buf.size()), left);
            if (!WriteFull(uint64_t(at), buf.data(), uint64_t(block)))
                return false;
            at += block;
            left -= block;
        }
        Seek(offset + delta, XFILE_SEEK_SET);
    }
    return true;
}

namespace {

// Byte source for line reading: reads ahead in blocks with pread and puts
// the descriptor's position where the line reader logically stopped. A pipe
// cannot move back: the bytes it gives back wait in `unread` (the handle's)
// for the next read.
class LineSource {
public:
    LineSource(int fd, std::string& unread) : fd(fd), unread(unread)
    {
        off_t p = lseek(fd, 0, SEEK_CUR);
        seekable = p != off_t(-1);
        pos = seekable ? uint64_t(p) : 0;
    }
    ~LineSource()
    {
        if (seekable)
            lseek(fd, off_t(pos), SEEK_SET);
    }
    // Next byte, or -1 at the end of the file or on an error.
    int Next()
    {
        if (!seekable) {
            unsigned char c;
            if (!unread.empty()) {
                c = static_cast<unsigned char>(unread.front());
                unread.erase(0, 1);
            } else if (ReadRetry(fd, &c, 1) != 1) {
                return -1;
            }
            recent = (recent << 8) | c;
            ++recentCount;
            return c;
        }
        if (bufPos >= bufLen) {
            ssize_t r;
            do
                r = pread(fd, buf, sizeof buf, off_t(pos));
            while (r < 0 && errno == EINTR);
            if (r <= 0)
                return -1;
            bufStart = pos;
            bufLen = size_t(r);
            bufPos = 0;
        }
        ++pos;
        return buf[bufPos++];
    }
    void Back(unsigned n)
    {
        if (!seekable) {
            for (unsigned i = 0; i < n && i < recentCount && i < 4; ++i)
                unread.insert(unread.begin(), char((recent >> (8 * i)) & 0xFF));
            recentCount = 0;
            return;
        }
        pos -= n;
        if (pos >= bufStart && pos <= bufStart + bufLen)
            bufPos = size_t(pos - bufStart);
        else
            bufPos = bufLen = 0;
    }

private:
    int fd;
    std::string& unread;
    uint32_t recent = 0;  // the last bytes taken from a pipe, newest lowest
    unsigned recentCount = 0;
    bool seekable;
    uint64_t pos = 0;
    uint64_t bufStart = 0;
    unsigned char buf[4096];
    size_t bufLen = 0, bufPos = 0;
};

}  // namespace

bool XFile::ReadLine(XStr& out, bool utf16, bool utf8)
{
    out.Assign(L"", 0);
    if (fd == -1)
        return false;
    LineSource src(fd, unread);
    return ReadTextLine(src, out, utf16, utf8, true);
}

bool XFile::WriteString(const char* text, bool lineEnd)
{
    if (text && !Write(text, uint32_t(strlen(text)), XFILE_POS_CURRENT))
        return false;
    if (lineEnd && !Write("\r\n", 2, XFILE_POS_CURRENT))
        return false;
    return true;
}

bool XFile::WriteStringUCS2(const wchar_t* text, bool lineEnd)
{
    std::vector<unsigned char> bytes;
    for (const wchar_t* p = text; p && *p; ++p) {
        uint32_t u = uint32_t(*p) & 0xFFFF;
        bytes.push_back(uint8_t(u));
        bytes.push_back(uint8_t(u >> 8));
    }
    if (lineEnd) {
        static const unsigned char crlf[] = {'\r', 0, '\n', 0};
        bytes.insert(bytes.end(), crlf, crlf + 4);
    }
    if (bytes.empty())
        return true;
    return Write(bytes.data(), uint32_t(bytes.size()), XFILE_POS_CURRENT);
}

static bool SkipBOM(XFile& f, const unsigned char* mark, unsigned len)
{
    int64_t was = f.GetPosition();
    unsigned char head[3] = {};
    ssize_t r = -1;
    if (f.fd != -1) {
        do
            r = pread(f.fd, head, len, 0);
        while (r < 0 && errno == EINTR);
    }
    bool found = r == ssize_t(len) && memcmp(head, mark, len) == 0;
    if (was == 0)
        f.Seek(found ? len : 0, XFILE_SEEK_SET);
    else if (was > 0)
        f.Seek(was, XFILE_SEEK_SET);
    return found;
}

bool XFile::SkipUTF16BOM()
{
    static const unsigned char mark[] = {0xFF, 0xFE};
    return SkipBOM(*this, mark, 2);
}

bool XFile::SkipUTF8BOM()
{
    static const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    return SkipBOM(*this, mark, 3);
}

bool XFile::WriteUTF16BOM()
{
    static const unsigned char mark[] = {0xFF, 0xFE};
    return Write(mark, 2, XFILE_POS_START);
}

namespace {

// Opens the file for reading and asks it `ask`; `failed`, with *error set,
// when it cannot be opened.
template <class T>
T AskFileAt(const wchar_t* path, bool* error, T failed, T (XFile::*ask)(bool*) const)
{
    XFile f;
    if (!f.OpenRead(path)) {
        if (error)
            *error = true;
        return failed;
    }
    return (f.*ask)(error);
}

} // namespace

int64_t XFile::GetSizeOf(const wchar_t* path, bool* error)
{
    return AskFileAt<int64_t>(path, error, -1, &XFile::GetSize);
}

uint64_t XFile::GetCreationTimeOf(const wchar_t* path, bool* error)
{
    return AskFileAt<uint64_t>(path, error, 0, &XFile::GetCreationTime);
}

uint64_t XFile::GetAccessTimeOf(const wchar_t* path, bool* error)
{
    return AskFileAt<uint64_t>(path, error, 0, &XFile::GetAccessTime);
}

uint64_t XFile::GetModificationTimeOf(const wchar_t* path, bool* error)
{
    return AskFileAt<uint64_t>(path, error, 0, &XFile::GetModificationTime);
}

uint32_t ReadFileRange(const wchar_t* path, void* buffer, uint32_t count, int64_t offset, int origin, bool* error,
                       bool reportErrors)
{
    if (error)
        *error = true;
    XFile f;
    if (!f.Open(path, 1, 3, reportErrors, true))
        return 0;
    if (origin != 2 && !f.Seek(offset, origin == 1 ? XFILE_SEEK_END : XFILE_SEEK_SET))
        return 0;
    bool err = true;
    uint32_t n = f.Read(buffer, count, XFILE_POS_CURRENT, &err);
    if (error)
        *error = err;
    return n;
}

bool WriteBufferToFile(const wchar_t* path, const void* buffer, uint64_t count)
{
    XFile f;
    if (!f.Create(path))
        return false;
    const char* p = static_cast<const char*>(buffer);
    while (count > 0) {
        uint32_t block = uint32_t(std::min<uint64_t>(count, kMaxIo));
        if (!f.Write(p, block, XFILE_POS_CURRENT))
            return false;
        p += block;
        count -= block;
    }
    return true;
}

bool WriteMemToFile(const wchar_t* path, const XMem& mem)
{
    return WriteBufferToFile(path, mem.ptr, mem.dataLength);
}

bool LoadFileToMem(const wchar_t* path, XMem& mem, bool pad)
{
    free(mem.ptr);
    mem.ptr = nullptr;
    mem.size = mem.capacity = mem.dataLength = mem.mark = 0;

    XFile f;
    if (!f.OpenRead(path))
        return IsMissingFileError(errno);
    bool err = false;
    int64_t size = f.GetSize(&err);
    if (err || size < 0)
        return false;
    if (uint64_t(size) >= 4294967295ull || (pad && uint64_t(size) >= 4294967294ull)) {
        errno = EFBIG;
        return false;
    }
    const uint64_t extra = pad ? 2 : 0;
    if (!mem.SetSize(uint64_t(size) + extra, false, false, 0, false))
        return false;
    if (pad)
        memset((char*)mem.ptr + size, 0, 2);
    uint64_t got = 0;
    if (!f.ReadFull(0, mem.ptr, uint64_t(size), &got) || got != uint64_t(size))
        return false;
    mem.dataLength = uint64_t(size);
    return true;
}

void ReadLink(XStr& out, const wchar_t* path)
{
    std::string target;
    if (!czplatform::ReadLinkTarget(PathUtf8(path), target)) {
        out.Assign(L"", 0);
        return;
    }
    out = PathFromBytes(target.data(), target.size());
}

bool IsMissingFileError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

int64_t RejoinHighLow64(int64_t value)
{
    int64_t high = value / 4294967296LL;
    uint32_t low = uint32_t(uint64_t(value) & 0xFFFFFFFFu);
    return int64_t(uint64_t(high) * 4294967296ULL + low);
}
