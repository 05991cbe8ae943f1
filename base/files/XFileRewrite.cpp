#include "base/files/XFileRewrite.h"

#include "base/files/XFileJournal.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/text/Md5.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

std::string KeptFileName(const std::string& nameBytes)
{
    // A long name is cut (at a character's start) and told apart from other
    // names with the same start by a digest of the whole name, so the names
    // made from it stay within the limit of one name on any file system.
    std::string name = nameBytes;
    if (name.size() > kRewriteTempNameKept) {
        unsigned char digest[16];
        Md5Context md5;
        Md5Init(&md5);
        Md5Update(&md5, name.data(), name.size());
        Md5Final(digest, &md5);
        size_t cut = kRewriteTempNameKept - 17;
        while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
        name += '~';
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            name += hex[digest[i] >> 4];
            name += hex[digest[i] & 15];
        }
    }
    return name;
}

XStr RewriteTempName(const wchar_t* target, int attempt)
{
    std::string path = PathUtf8(target ? target : L"");
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string name = KeptFileName(path.substr(nameStart));
    path.resize(nameStart);
    path += name;
    path += ".p" + std::to_string(GetCurrentProcessId());
    if (attempt != 0)
        path += "." + std::to_string(attempt);
    path += ".rewrite.tmp";
    return PathFromBytes(path.c_str(), path.size());
}

namespace {

// The process id in a temporary's name ("<name>.p<pid>[.<n>].rewrite.tmp"),
// 0 when the name is not one.
pid_t PidOfTempName(std::string_view n)
{
    static constexpr std::string_view kSuffix = ".rewrite.tmp";
    auto trailingNumber = [&n](std::string_view& digits) {
        size_t k = n.size();
        while (k > 0 && n[k - 1] >= '0' && n[k - 1] <= '9')
            --k;
        digits = n.substr(k);
        n.remove_suffix(digits.size());
        return !digits.empty() && digits.size() <= 9;
    };
    if (!n.ends_with(kSuffix))
        return 0;
    n.remove_suffix(kSuffix.size());
    std::string_view digits;
    if (!trailingNumber(digits))
        return 0;
    if (!n.ends_with(".p")) {
        // digits were the attempt number
        if (!n.ends_with("."))
            return 0;
        n.remove_suffix(1);
        if (!trailingNumber(digits) || !n.ends_with(".p"))
            return 0;
    }
    if (n.size() <= 2)
        return 0;  // no file name in front
    return pid_t(std::stol(std::string(digits)));
}

bool ProcessRuns(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

bool FlushToDisk(int fd)
{
    // fdatasync writes the bytes and whatever is needed to read them back
    // (the length, the blocks); only the times stay behind, which is what
    // saves a journal commit for each step of an in-place edit.
    int r;
    do
        r = fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

void FlushFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void DeleteDeadRewriteTemps(const XStr& pathInFolder)
{
    std::string path = PathUtf8(pathInFolder);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    const pid_t self = getpid();
    std::vector<std::string> journals, temps;
    // A journal kept aside as damaged may name a temporary that holds the
    // only whole copy of its file: while one is there, no temporary goes.
    bool journalLeft = false;
    while (dirent* e = readdir(d)) {
        if (IsJournalName(e->d_name)) {
            journals.emplace_back(e->d_name);
            continue;
        }
        if (IsKeptAsideJournalName(e->d_name)) {
            journalLeft = true;
            continue;
        }
        pid_t pid = PidOfTempName(e->d_name);
        if (pid > 0 && pid != self && !ProcessRuns(pid))
            temps.emplace_back(e->d_name);
    }
    // A dead writer's journal decides first: one that copies a complete
    // temporary over its file finishes that copy (and removes it). While a
    // journal cannot be applied, its temporary may be one it needs.
    for (const std::string& j : journals) {
        const JournalRecovery r = RecoverJournalFile(dir + j);
        journalLeft = journalLeft || r == JournalRecovery::LeftAlone || r == JournalRecovery::Failed ||
                      r == JournalRecovery::Damaged || r == JournalRecovery::NotApplied;
    }
    for (const std::string& t : journalLeft ? std::vector<std::string>{} : temps) {
        // A writer in another pid namespace (or on another machine sharing
        // the folder) may carry an id unknown here: its file is locked.
        int fd = openat(dirfd(d), t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat st{};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(d), t.c_str(), 0);
        close(fd);
    }
    closedir(d);
}

bool RenameOverPermitted(const std::string& pathBytes, const struct stat& target)
{
    const size_t slash = pathBytes.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : pathBytes.substr(0, slash));
    struct stat folder{};
    if (stat(dir.c_str(), &folder) != 0)
        return false;
    const uid_t me = geteuid();
    if (!(folder.st_mode & S_ISVTX) || target.st_uid == me || folder.st_uid == me)
        return true;
    // Otherwise only with the right to act on any file (CAP_FOWNER).
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, caps) == 0 &&
           (caps[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

XFileRewrite::~XFileRewrite()
{
    if (fd != -1)
        Abort();
}

void XFileRewrite::SetTarget(const wchar_t* targetPath)
{
    target = XStr(targetPath);
    replaced = target;
    std::string t = PathUtf8(target);
    if (char* real = realpath(t.c_str(), nullptr)) {
        replaced = PathFromBytes(real);
        free(real);
    }
    struct stat st{};
    createMode = stat(PathUtf8(replaced).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? int(st.st_mode & 0777) : 0666;
}

bool XFileRewrite::Begin(const wchar_t* targetPath)
{
    if (fd != -1)
        Abort();
    SetTarget(targetPath);
    DeleteDeadRewriteTemps(replaced);
    for (int n = 0; n < 100; ++n) {
        XStr temp = RewriteTempName(replaced.p, n);
        if (Open(temp.p, 2, 1, false, true))
            return true;
        if (errno != EEXIST)
            break;  // the folder is missing or not writable: every name would fail
    }
    return false;
}

bool XFileRewrite::BeginWithTemp(const wchar_t* targetPath, const wchar_t* tempPath)
{
    if (fd != -1)
        Abort();
    SetTarget(targetPath);
    return Open(tempPath, 2, 2, false, true);
}

bool XFileRewrite::MoveIntoPlace()
{
    renameFailed = false;
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    // A temporary that missed a write is not what the caller meant to write.
    if (writeFailed) {
        errno = writeErrno;
        return false;
    }
    std::string real = PathUtf8(replaced);
    int old = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (old >= 0) {
        struct stat st{};
        const bool regular = fstat(old, &st) == 0 && S_ISREG(st.st_mode);
        const bool replaceable = !regular || (CarryOverAttributes(old, fd) && st.st_nlink == 1 &&
                                              RenameOverPermitted(real, st));
        close(old);
        if (!replaceable) {
            bool journalLeft = false;
            const bool written = WriteOverTarget(real, journalLeft);
            const int e = errno;
            if (journalLeft) {
                // The journal needs the temporary to finish the copy.
                Close();
                Assign(L"", 0);
            }
            Abort();  // otherwise the temporary goes either way
            errno = e;
            return written;
        }
    } else {
        // Not readable to us: what stat tells is still kept.
        struct stat st{};
        if (stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Only a privileged process can give a file to someone else.
            }
            fchmod(fd, st.st_mode & 07777);
        }
    }
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty target.
    int r = FlushToDisk(fd) ? 0 : -1;
    int e = errno;
    int c = close(fd);
    if (c != 0 && r == 0) {
        r = c;
        e = errno;
    }
    fd = -1;
    if (r != 0) {
        errno = e;
        return false;
    }
    for (int attempt = 0; !MoveFile(*this, replaced); ++attempt) {
        if (attempt >= renameRetries) {
            renameFailed = true;
            return false;
        }
        const int e = errno;
        SleepMs(renameRetryMs);
        errno = e;
    }
    FlushFolderOf(real);
    return true;
}

bool XFileRewrite::WriteOverTarget(const std::string& real, bool& journalLeft)
{
    journalLeft = false;
    // The owner, the attributes and the other names of the file stay. The
    // temporary is complete and on disk: a journal names it before the first
    // byte of the target changes, so that a writer stopped in the middle
    // has its copy finished by the next open of the target.
    int out = open(real.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (out < 0)
        return false;
    struct stat was{}, now{};
    auto fail = [&] {
        const int e = errno;
        close(out);
        errno = e;
        return false;
    };
    if (fstat(out, &was) != 0 || fstat(fd, &now) != 0)
        return fail();
    if (!S_ISREG(was.st_mode)) {
        errno = ENOTSUP;
        return fail();
    }
    // Room first: a full disk fails before a byte of the target changed.
    if (now.st_size > was.st_size &&
        fallocate(out, FALLOC_FL_KEEP_SIZE, was.st_size, now.st_size - was.st_size) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return fail();
    }
    if (!FlushToDisk(fd))
        return fail();
    std::string why;
    std::unique_ptr<FileJournal> journal = FileJournal::BeginCopy(out, real, fd, PathUtf8(*this), why);
    if (!journal)
        return fail();
    // The journal rolls the copy forward once a byte of the target may have
    // changed, so that from there the answer is what the next open makes of
    // the target: the new file. A copy or flush that fails is done again
    // here, as that open would, before failure is answered.
    for (int attempt = 0;; ++attempt) {
        if (!journal->BeforeLength(now.st_size)) {
            if (attempt == 0) {
                // Nothing of the target changed: it stays as it was.
                const int e = errno;
                journal->Discard();
                FlushFolderOf(real);
                errno = e;
                return fail();
            }
        } else {
            bool copied = CopyRange(fd, 0, out, 0, now.st_size) && ftruncate(out, now.st_size) == 0;
            const int copyErrno = errno;
            copied = journal->AfterChange() && copied;
            if (!copied)
                errno = copyErrno;
            if (copied && journal->Finish()) {
                close(out);
                return true;
            }
        }
        if (attempt == 1) {
            // The journal stays: the next open of the target finishes the copy.
            const int e = errno;
            journalLeft = true;
            journal.reset();
            close(out);
            errno = e;
            return false;
        }
    }
}

bool XFileRewrite::Abort()
{
    Close();
    if (IsEmpty())
        return false;
    int e = errno;
    bool deleted = DeleteFile(*this);
    if (deleted)
        errno = e;
    return deleted;
}

bool XFileRewrite::Commit()
{
    bool moved = MoveIntoPlace();
    if (!moved) {
        int e = errno;
        Abort();
        errno = e;
    }
    return moved;
}

bool XFileRewrite::Finish()
{
    if (fd == -1)
        return true;
    if (!commitOnFinish)
        return Abort();
    return Commit();
}

bool WriteFileAtomically(const wchar_t* target, const void* bytes, uint64_t count)
{
    XFileRewrite rw;
    if (!rw.Begin(target))
        return false;
    if (count != 0 && (!bytes || !rw.WriteFull(0, bytes, count))) {
        int e = errno;
        rw.Abort();
        errno = e;
        return false;
    }
    return rw.Finish();
}

bool WriteFileAtomically(const wchar_t* target, const XMem& mem)
{
    return WriteFileAtomically(target, mem.ptr, mem.dataLength);
}

bool DeleteRewriteTemps(const XStr& folder)
{
    return DeleteMatchingFiles(L"*.rewrite.tmp", folder);
}
