#include "base/files/XPath.h"

#include "base/files/XFileJournal.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XFindFile.h"
#include "platform/ProcessEnv.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

std::wstring W(const XStr& s)
{
    return std::wstring(s.p);
}

XStr X(const std::wstring& s)
{
    return XStr(s.c_str());
}


// 1-based position of the last `ch` strictly before `before` (-12345 or a
// position past the end: the whole text); 0 when there is none.
int FindLastCharBefore(const std::wstring& s, wchar_t ch, int before)
{
    size_t limit = s.size();
    if (before != -12345 && before >= 1 && size_t(before - 1) < limit)
        limit = size_t(before - 1);
    else if (before != -12345 && before < 1)
        return 0;
    for (size_t i = limit; i > 0; --i)
        if (s[i - 1] == ch)
            return int(i);
    return 0;
}

void AddTrailing(std::wstring& s, wchar_t ch)
{
    if (s.empty() || s.back() != ch)
        s.push_back(ch);
}

void RemoveTrailing(std::wstring& s, wchar_t ch)
{
    while (!s.empty() && s.back() == ch)
        s.pop_back();
}

void AppendWith(std::wstring& s, const wchar_t* name, wchar_t sep)
{
    if (!name)
        name = L"";
    while (*name == sep)
        ++name;
    AddTrailing(s, sep);
    s += name;
}

// Runs one of the text edits above on the path in place.
template <class Edit>
void EditPath(XStr& path, Edit edit)
{
    std::wstring s = W(path);
    edit(s);
    path = X(s);
}

// The text after the last `sep`; the whole path when it has none.
XStr AfterLast(const XStr& path, wchar_t sep)
{
    // One copy, of the part kept (a build takes the name of every track).
    const wchar_t* last = sep ? std::wcsrchr(path.p, sep) : nullptr;
    return last ? XStr(last + 1) : path;
}

// The text up to and with the last `sep`; the whole path when it has none.
XStr UpToLast(const XStr& path, wchar_t sep)
{
    std::wstring s = W(path);
    size_t p = s.rfind(sep);
    return p == std::wstring::npos ? path : X(s.substr(0, p + 1));
}

wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
}

bool StatPath(const XStr& path, struct stat* st)
{
    if (path.NumChars <= 1)
        return false;
    XFindFile ff(path);
    ff.pattern = XStr();  // a single path, even one holding wildcard characters
    ff.folder = path;
    if (!ff.FindNext())
        return false;
    *st = ff.Record();
    return true;
}

// Mount points are never created: a folder directly inside one of these is a
// volume, present when readable.
bool IsMountRoot(const std::wstring& p)
{
    if (p == L"/Volumes" || p == L"/Network" || p == L"/media" || p == L"/mnt")
        return true;
    const std::wstring runMedia = L"/run/media/";
    return p.size() > runMedia.size() && p.compare(0, runMedia.size(), runMedia) == 0 &&
           p.find(L'/', runMedia.size()) == std::wstring::npos;
}

}  // namespace

std::string PathUtf8(const wchar_t* path)
{
    if (!path)
        return std::string();
    std::string out(WideToPathBytes(path, nullptr) - 1, '\0');
    WideToPathBytes(path, out.data());
    return out;
}

std::string PathUtf8(const XStr& path)
{
    return PathUtf8(path.p);
}

XStr PathFromBytes(const char* bytes, size_t length)
{
    if (!bytes || length == 0)
        return XStr();
    std::wstring w(length + 1, L'\0');
    size_t n = PathBytesToWide(bytes, length, w.data());
    w.resize(n - 1);
    return X(w);
}

XStr PathFromBytes(const char* bytes)
{
    return PathFromBytes(bytes, bytes ? strlen(bytes) : 0);
}

// ---------------------------------------------------------------- taking apart

XStr GetFileExtension(const XStr& path)
{
    std::wstring s = W(path);
    size_t dot = s.rfind(L'.');
    size_t slash = s.rfind(L'/');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
        return X(s.substr(dot));
    return XStr(L".");
}

XStr GetFileExtensionUpper(const XStr& path)
{
    std::wstring s = W(GetFileExtension(path));
    for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - L'a' + L'A');
    return X(s);
}

XStr GetFileName(const XStr& path)
{
    return AfterLast(path, L'/');
}

XStr GetFileTitle(const XStr& path)
{
    return RemoveExtension(GetFileName(path));
}

XStr RemoveExtension(const XStr& path)
{
    std::wstring s = W(path);
    size_t dot = s.rfind(L'.');
    return dot == std::wstring::npos ? path : X(s.substr(0, dot));
}

XStr GetFolderPath(const XStr& path)
{
    return UpToLast(path, L'/');
}

int FindLastSlash(const XStr& path, int before)
{
    return FindLastCharBefore(W(path), L'/', before);
}

void SplitLastPathComponent(XStr& component, XStr& path, bool cut)
{
    component = XStr();
    std::wstring s = W(path);
    size_t lead = 0;
    while (lead < s.size() && s[lead] == L'/')
        ++lead;
    if (s.empty() || lead == s.size() || s.size() == lead + 1)
        return;
    bool endsWithSlash = s.back() == L'/';
    RemoveTrailing(s, L'/');
    size_t slash = s.rfind(L'/');
    if (slash != std::wstring::npos) {
        component = X(s.substr(slash + 1));
        if (cut)
            s.erase(slash + 1);
        else if (endsWithSlash)
            s.push_back(L'/');
    } else if (!cut && endsWithSlash) {
        s.push_back(L'/');
    }
    path = X(s);
}

bool IsHiddenFile(const XStr& path)
{
    XStr name = GetFileName(path);
    return name.p[0] == L'.';
}

int PathScanStart(const XStr& path)
{
    std::wstring s = W(path);
    size_t lead = 0;
    while (lead < s.size() && s[lead] == L'/')
        ++lead;
    // 1-based position just after the first character following the slashes.
    return int(lead) + 2;
}

// ---------------------------------------------------------------- putting together

void AddTrailingSlash(XStr& path)
{
    EditPath(path, [&](std::wstring& s) { AddTrailing(s, L'/'); });
}

void RemoveTrailingSlashes(XStr& path)
{
    EditPath(path, [&](std::wstring& s) { RemoveTrailing(s, L'/'); });
}

void AppendPath(XStr& path, const wchar_t* name)
{
    EditPath(path, [&](std::wstring& s) { AppendWith(s, name, L'/'); });
}

void AppendPath(XStr& path, const XStr& name)
{
    AppendPath(path, name.p);
}

XStr MakePath(const XStr& folder, const wchar_t* name)
{
    XStr out(folder);
    if (name)
        AppendPath(out, name);
    return out;
}

XStr MakeFilePath(const XStr& folder, const wchar_t* fileName)
{
    XStr out(folder);
    AppendPath(out, fileName);
    return out;
}

XStr ConcatPath(XStr& path, const wchar_t* suffix)
{
    path = X(W(path) + (suffix ? suffix : L""));
    return path;
}

XStr ConcatPathStr(XStr& path, const XStr& suffix)
{
    return ConcatPath(path, suffix.p);
}

XStr JoinPathAndName(XStr& path, const XStr& suffix)
{
    return ConcatPath(path, suffix.p);
}

XStr ConcatPathCopy(const wchar_t* path, const XStr& suffix)
{
    XStr out(path);
    return ConcatPath(out, suffix.p);
}

void ReplaceSlashes(XStr& path, wchar_t with)
{
    std::wstring s = W(path);
    for (wchar_t& c : s)
        if (c == L'/')
            c = with;
    path = X(s);
}

void QuotePath(XStr& path)
{
    path = X(L"\"" + W(path) + L"\"");
}

void RemoveLeadingDotsOfComponents(XStr& path)
{
    std::wstring s = W(path), out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == L'.' && (out.empty() || out.back() == L'/'))
            continue;
        out.push_back(s[i]);
    }
    path = X(out);
}

// ---------------------------------------------------------------- home folder

// The home folder as text; HOME when set and not empty, else the account's
// entry (a service or a stripped environment has no HOME).
std::wstring HomeFolderText()
{
    return W(PathFromBytes(czplatform::HomeFolder().c_str()));
}

bool ExpandHomeFolder(XStr& path)
{
    std::wstring h = HomeFolderText();
    if (h.empty())
        return false;
    std::wstring s = W(path);
    if (s == L"~") {
        path = X(h);
        return true;
    }
    if (s.size() >= 2 && s[0] == L'~' && s[1] == L'/') {
        path = X(h + L"/" + s.substr(2));
        return true;
    }
    return false;
}

bool AbbreviateHomeFolder(XStr& path)
{
    std::wstring h = HomeFolderText();
    if (h.empty())
        return false;
    std::wstring s = W(path);
    if (s == h) {
        path = XStr(L"~");
        return true;
    }
    if (s.size() > h.size() && s.compare(0, h.size(), h) == 0 && s[h.size()] == L'/') {
        path = X(L"~" + s.substr(h.size()));
        return true;
    }
    return false;
}

XStr PathRelativeToHome(const XStr& path)
{
    XStr out(path);
    if (AbbreviateHomeFolder(out) && out.NumChars - 1 >= 3)
        return X(W(out).substr(2));
    return out;
}

void ResolvePath(XStr& path)
{
    ExpandHomeFolder(path);
    std::wstring s = W(path);
    if (s.find(L'/') == std::wstring::npos)
        path = X(L"./" + s);
    std::string u = PathUtf8(path);
    char* real = realpath(u.c_str(), nullptr);
    if (real) {
        path = PathFromBytes(real);
        free(real);
    }
}

// ---------------------------------------------------------------- queries

bool FileExists(const XStr& path, bool* isFolder)
{
    struct stat st{};
    bool ok = StatPath(path, &st);
    if (isFolder)
        *isFolder = ok && S_ISDIR(st.st_mode);
    return ok;
}

bool PathIsGone(const std::string& pathBytes)
{
    struct stat st{};
    return ::lstat(pathBytes.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsFolder(const XStr& path, bool* error)
{
    struct stat st{};
    bool ok = StatPath(path, &st);
    if (error)
        *error = !ok;
    return ok && S_ISDIR(st.st_mode);
}

uint64_t FileSizeOf(const XStr& path, bool* error)
{
    struct stat st{};
    bool ok = StatPath(path, &st);
    if (error)
        *error = !ok;
    return ok ? uint64_t(st.st_size) : 0;
}

uint64_t FileCreationTime(const XStr& path, bool* error)
{
    uint64_t t = path.NumChars > 1 ? PathCreationTime(PathUtf8(path).c_str()) : 0;
    if (error)
        *error = t == 0;
    return t;
}

uint64_t FileAccessTime(const XStr& path, bool* error)
{
    struct stat st{};
    bool ok = StatPath(path, &st);
    if (error)
        *error = !ok;
    return ok ? StatAccessTime(&st) : 0;
}

uint64_t FileModificationTime(const XStr& path, bool* error)
{
    struct stat st{};
    bool ok = StatPath(path, &st);
    if (error)
        *error = !ok;
    return ok ? StatModifyTime(&st) : 0;
}

bool GetFileTimes(const XStr& path, timespec* accessTime, timespec* modifyTime)
{
    struct stat st{};
    if (stat(PathUtf8(path).c_str(), &st) != 0)
        return false;
    if (accessTime)
        *accessTime = st.st_atim;
    if (modifyTime)
        *modifyTime = st.st_mtim;
    return true;
}

bool SetFileTimes(const XStr& path, const timespec& accessTime, const timespec& modifyTime)
{
    timeval tv[2];
    tv[0].tv_sec = accessTime.tv_sec;
    tv[0].tv_usec = accessTime.tv_nsec / 1000;
    tv[1].tv_sec = modifyTime.tv_sec;
    tv[1].tv_usec = modifyTime.tv_nsec / 1000;
    return utimes(PathUtf8(path).c_str(), tv) == 0;
}

bool IsNasSystemFolder(const XStr& path)
{
    XStr copy(path);
    RemoveTrailingSlashes(copy);
    std::wstring name = W(GetFileName(copy));
    static const wchar_t* const names[] = {L"@Recycle", L"#recycle", L"$RECYCLE.BIN", L"@tmp",
                                           L"@eaDir", L"@Recently-Snapshot", L"_gsdata_"};
    for (const wchar_t* n : names) {
        std::wstring cand(n);
        if (cand.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < cand.size() && same; ++i)
            same = FoldAscii(cand[i]) == FoldAscii(name[i]);
        if (same)
            return true;
    }
    return false;
}

bool IsITunesAutoAddPath(const XStr& path)
{
    return W(path).find(L"/Automatically Add to iTunes.localized/") != std::wstring::npos;
}

bool HasWildcards(const wchar_t* text)
{
    return text && (wcschr(text, L'*') || wcschr(text, L'?'));
}

bool WildcardMatch(const wchar_t* name, const wchar_t* pattern)
{
    if (!name || !pattern)
        return false;
    // Iterative match with backtracking to the last '*'.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == L'?' || FoldAscii(*pattern) == FoldAscii(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*')
        ++pattern;
    return *pattern == 0;
}

// ---------------------------------------------------------------- changes

bool CreateFolderPath(const XStr& path)
{
    return CreateFolderTree(path, 0777);
}

bool CreateFolderTree(const XStr& path, mode_t mode)
{
    std::wstring s = W(path);
    if (s.empty())
        return false;
    std::vector<std::wstring> parts;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(L'/', i);
        if (j == std::wstring::npos)
            j = s.size();
        if (j > i)
            parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    if (parts.empty())
        return true;  // the root
    std::wstring cur = s[0] == L'/' ? L"/" : L"";
    bool present = false;
    for (const std::wstring& part : parts) {
        std::wstring parent = cur;
        RemoveTrailing(parent, L'/');
        cur += part;
        if (cur == L"/Volumes" || cur == L"/Network" || IsMountRoot(cur)) {
            present = true;
        } else if (IsMountRoot(parent)) {
            present = access(PathUtf8(cur.c_str()).c_str(), R_OK) == 0;
        } else {
            present = mkdir(PathUtf8(cur.c_str()).c_str(), mode) == 0 || errno == EEXIST;
        }
        if (!present)
            return false;
        cur.push_back(L'/');
    }
    return present;
}

bool RemoveFolder(const XStr& path)
{
    return rmdir(PathUtf8(path).c_str()) == 0;
}

bool DeleteFile(const XStr& path)
{
    return remove(PathUtf8(path).c_str()) == 0;
}

namespace {

bool CopyData(int in, int out)
{
    // copy_file_range first; a file system that cannot do it falls back to
    // plain reads and writes.
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
            break;
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(out, buf.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// Extended attributes of one descriptor onto another. False when one of
// them could not be kept: the source's value cannot be read, or the target
// refuses it (another namespace without the privilege for it); the others
// are copied all the same.
bool CopyXattrs(int in, int out)
{
    ssize_t len = flistxattr(in, nullptr, 0);
    if (len <= 0)
        return len == 0 || errno == ENOTSUP;
    std::vector<char> names(size_t(len) + 1);
    len = flistxattr(in, names.data(), names.size());
    if (len <= 0)
        return len == 0;
    bool kept = true;
    std::vector<char> value;
    for (ssize_t i = 0; i < len;) {
        const char* name = names.data() + i;
        i += ssize_t(strlen(name)) + 1;
        ssize_t vlen = fgetxattr(in, name, nullptr, 0);
        if (vlen >= 0) {
            value.resize(size_t(vlen) + 1);
            vlen = fgetxattr(in, name, value.data(), value.size());
        }
        if (vlen < 0 || fsetxattr(out, name, value.data(), size_t(vlen), 0) != 0)
            kept = false;
    }
    return kept;
}

}  // namespace

bool CarryOverAttributes(int from, int to)
{
    struct stat st{};
    if (fstat(from, &st) != 0)
        return false;
    bool kept = true;
    // The owner first: a change of owner clears the set-id bits set below.
    if (fchown(to, st.st_uid, st.st_gid) != 0) {
        // Only a privileged process can give a file to someone else; a group
        // of our own may still be kept.
        kept = false;
        if (fchown(to, uid_t(-1), st.st_gid) != 0) {
        }
    }
    if (fchmod(to, st.st_mode & 07777) != 0)
        kept = false;
    if (!CopyXattrs(from, to))
        kept = false;
    return kept;
}

namespace {

bool CopySymlink(const std::string& from, const std::string& to, bool failIfExists)
{
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = readlink(from.c_str(), target.data(), target.size() - 1);
    if (n < 0)
        return false;
    target[size_t(n)] = 0;
    if (!failIfExists) {
        struct stat st{};
        if (lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(to.c_str());
    }
    return symlink(target.data(), to.c_str()) == 0;
}

// A FIFO is made anew at the destination (it holds no data); false with
// EEXIST when something is there and may not be replaced.
bool RecreateFifo(const std::string& to, mode_t mode, bool failIfExists)
{
    if (!failIfExists) {
        struct stat st{};
        if (lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(to.c_str());
    }
    return mkfifo(to.c_str(), mode & 07777) == 0;
}

// Copy of a file with its data, mode, times, owner (where permitted) and
// extended attributes. With noFollow a symbolic link is copied as a link.
// A FIFO is recreated; sockets and device files cannot be copied and fail
// with ENOTSUP, without ever blocking on them.
bool CopyEntry(const XStr& fromPath, const XStr& toPath, bool failIfExists, bool noFollow)
{
    std::string from = PathUtf8(fromPath), to = PathUtf8(toPath);
    struct stat lst{};
    if (noFollow && lstat(from.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return CopySymlink(from, to, failIfExists);

    // Special files are told apart before anything opens them (opening a
    // device can act on it); the descriptor is checked again below.
    struct stat pre{};
    if (stat(from.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode) && !S_ISDIR(pre.st_mode)) {
        if (S_ISFIFO(pre.st_mode))
            return RecreateFifo(to, pre.st_mode, failIfExists);
        errno = ENOTSUP;
        return false;
    }
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0)
        return false;
    struct stat st{};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        bool fifo = S_ISFIFO(st.st_mode);
        if (S_ISDIR(st.st_mode))
            e = EISDIR;
        else if (st.st_mode != 0 && !fifo)
            e = ENOTSUP;
        close(in);
        if (fifo)
            return RecreateFifo(to, st.st_mode, failIfExists);
        errno = e;
        return false;
    }
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    // Copying a file onto itself would empty it.
    struct stat dst{};
    if (stat(to.c_str(), &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
        close(in);
        errno = failIfExists ? EEXIST : EINVAL;
        return false;
    }
    // A replacing copy is written beside the target under a temporary name
    // and renamed over it at the end, so a failure (a full disk) leaves the
    // old target as it was.
    std::string writePath = to;
    int out;
    if (failIfExists) {
        out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    } else {
        // Named as the rewrites name theirs: within any name limit, and
        // found by the clean-up of what dead writers left.
        out = -1;
        for (int n = 0; n < 100 && out < 0; ++n) {
            writePath = PathUtf8(RewriteTempName(toPath.p, n));
            out = open(writePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out < 0 && errno != EEXIST)
                break;
        }
    }
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return false;
    }
    bool ok = CopyData(in, out);
    if (ok) {
        CarryOverAttributes(in, out);
        timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        // The copy must be on disk before it replaces the target or before a
        // move deletes the source; otherwise a crash could lose both.
        int r;
        do
            r = fsync(out);
        while (r != 0 && errno == EINTR);
        ok = r == 0;
    }
    int e = errno;
    if (close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    close(in);
    if (ok && writePath != to && rename(writePath.c_str(), to.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(writePath.c_str());
        errno = e;
    }
    return ok;
}

bool MoveEntryAcrossVolumes(const XStr& from, const XStr& to)
{
    if (!CopyEntry(from, to, false, true))
        return false;
    return DeleteFile(from);
}

}  // namespace

bool CopyFileWithAttributes(const XStr& from, const XStr& to, bool failIfExists)
{
    return CopyEntry(from, to, failIfExists, false);
}

bool MoveFile(const XStr& from, const XStr& to)
{
    std::string f = PathUtf8(from), t = PathUtf8(to);
    // An edit of ours still ending in the background ends first: until it
    // has, its journal is found by the file's name.
    WaitForEditEndOfPath(f);
    if (rename(f.c_str(), t.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    return MoveEntryAcrossVolumes(from, to);
}

bool MoveFileNoReplace(const XStr& from, const XStr& to)
{
    std::string f = PathUtf8(from), t = PathUtf8(to);
    WaitForEditEndOfPath(f);
    // The check and the move are one step, so a file that appears at the
    // destination in between is never overwritten.
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EXDEV) {
        struct stat st{};
        if (lstat(f.c_str(), &st) != 0)
            return false;
        // Across volumes: an exclusive create of the copy refuses an existing target.
        if (!CopyEntry(from, to, true, true))
            return false;
        return DeleteFile(from);
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File system without RENAME_NOREPLACE: a hard link fails on an existing name.
    if (link(f.c_str(), t.c_str()) == 0)
        return unlink(f.c_str()) == 0;
    if (errno == EEXIST)
        return false;
    struct stat st{};
    if (lstat(t.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return MoveFile(from, to);
}

bool MoveFileWithMode(const XStr& from, const XStr& to, bool replace)
{
    return replace ? MoveFile(from, to) : MoveFileNoReplace(from, to);
}

bool DeleteFolderContents(const XStr& folder, bool removeFolder, const wchar_t* pattern, bool recursive)
{
    if (folder.NumChars - 1 < 3)
        return false;
    bool ok = true;
    {
        XFindFile ff(pattern ? pattern : L"*.*", folder.p);
        ff.brokenLinksToo = true;
        while (ff.FindNext()) {
            // A link is removed itself; what it points to is outside this tree.
            if (ff.IsDirectory() && !ff.IsSymbolicLink()) {
                if (recursive && !DeleteFolderContents(ff.foundPath, true, pattern, true))
                    ok = false;
            } else if (!DeleteFile(ff.foundPath)) {
                ok = false;
            }
        }
    }
    // A folder that is still there afterwards (something could not be
    // listed or was added meanwhile) is reported, not passed over.
    if (removeFolder && ok) {
        XStr f(folder);
        RemoveTrailingSlashes(f);
        ok = RemoveFolder(f);
    }
    return ok;
}

bool DeleteMatchingFiles(const wchar_t* pattern, const XStr& folder)
{
    return DeleteFolderContents(folder, false, pattern, false);
}

namespace {

bool CopyOrMoveTree(const XStr& from, const XStr& to, bool move)
{
    if (!CreateFolderTree(to, 0777))
        return false;
    // Sockets and device files cannot be copied: they are passed over and the
    // result says that the tree did not go through completely.
    bool skipped = false;
    {
        XFindFile ff(L"*.*", from.p);
        ff.brokenLinksToo = true;
        while (ff.FindNext()) {
            XStr dest(to);
            AppendPath(dest, GetFileName(ff.foundPath));
            bool ok;
            if (ff.IsDirectory() && !ff.IsSymbolicLink())
                ok = CopyOrMoveTree(ff.foundPath, dest, move);
            else if (move)
                ok = MoveFileNoReplace(ff.foundPath, dest);
            else
                ok = CopyEntry(ff.foundPath, dest, false, true);
            if (!ok && errno == ENOTSUP) {
                skipped = true;
                continue;
            }
            if (!ok)
                return false;
        }
    }
    if (skipped) {
        errno = ENOTSUP;
        return false;
    }
    if (move) {
        XStr f(from);
        RemoveTrailingSlashes(f);
        RemoveFolder(f);
    }
    return true;
}

}  // namespace

bool CopyFolderTree(const XStr& from, const XStr& to)
{
    return CopyOrMoveTree(from, to, false);
}

bool MoveFolderTree(const XStr& from, const XStr& to)
{
    return CopyOrMoveTree(from, to, true);
}

// ---------------------------------------------------------------- key paths

XStr GetNameAfterBackslash(const XStr& path)
{
    return AfterLast(path, L'\\');
}

int FindLastBackslash(const XStr& path, int before)
{
    return FindLastCharBefore(W(path), L'\\', before);
}

XStr GetPathUpToBackslash(const XStr& path)
{
    return UpToLast(path, L'\\');
}

void AddTrailingBackslash(XStr& path)
{
    EditPath(path, [&](std::wstring& s) { AddTrailing(s, L'\\'); });
}

void RemoveTrailingBackslashes(XStr& path)
{
    EditPath(path, [&](std::wstring& s) { RemoveTrailing(s, L'\\'); });
}

void AppendPathBackslash(XStr& path, const wchar_t* name)
{
    EditPath(path, [&](std::wstring& s) { AppendWith(s, name, L'\\'); });
}

// ---------------------------------------------------------------- error texts

XStr ErrnoText(int err)
{
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::wstring out = W(XStr(msg ? msg : "", false));
    if (!out.empty()) {
        out += L" (errno:" + std::to_wstring(err) + L")";
    }
    return X(out);
}

XStr LastErrnoText()
{
    return ErrnoText(errno);
}

XStr FileOpenErrorText(const wchar_t* path)
{
    if (!path || !*path)
        return XStr(L"No file specified!");
    XStr err = LastErrnoText();
    std::wstring out = L"Error opening file '" + std::wstring(path) + L"', check no other program has it open.";
    if (err.NumChars > 1)
        out += L" " + W(err);
    return X(out);
}

void DebugAssertStub() {}
