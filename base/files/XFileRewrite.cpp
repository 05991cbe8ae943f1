#include "base/files/XFileRewrite.h"

#include "base/files/XPath.h"
#include "base/system/XSystem.h"

#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

XStr RewriteTempName(const wchar_t* target, int attempt)
{
    std::wstring name = target ? target : L"";
    name += L".p" + std::to_wstring(GetCurrentProcessId());
    if (attempt != 0)
        name += L"." + std::to_wstring(attempt);
    name += L".rewrite.tmp";
    return XStr(name.c_str());
}

XFileRewrite::~XFileRewrite()
{
    if (fd != -1)
        Abort();
}

bool XFileRewrite::Begin(const wchar_t* targetPath)
{
    if (fd != -1)
        Abort();
    target = XStr(targetPath);
    for (int n = 0; n < 100; ++n) {
        XStr temp = RewriteTempName(targetPath, n);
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
    target = XStr(targetPath);
    return Open(tempPath, 2, 2, false, true);
}

bool XFileRewrite::MoveIntoPlace()
{
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    // The target keeps its permissions (and owner, where allowed).
    struct stat st{};
    if (stat(PathUtf8(target).c_str(), &st) == 0) {
        fchmod(fd, st.st_mode & 07777);
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only a privileged process can give a file to someone else.
        }
    }
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty target.
    int r;
    do
        r = fsync(fd);
    while (r != 0 && errno == EINTR);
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
    if (!MoveFile(*this, target))
        return false;
    // Make the rename itself durable.
    XStr folder = GetFolderPath(target);
    std::string dir = folder.IsEmpty() || std::wcschr(target.p, L'/') == nullptr ? "." : PathUtf8(folder);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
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
