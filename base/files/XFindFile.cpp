/*
 * Walks one folder and hands back the entries whose names match a pattern, or looks up a single
 * path when there is no pattern. The constructors settle folder and pattern; FindNext then
 * advances the directory stream, and AcceptEntry filters each entry and calls StatFound to fill
 * the record that IsDirectory and GetSize read. Those two therefore describe the latest successful
 * find.
 */
#include "base/files/XFindFile.h"

#include "base/files/XPath.h"
#include "base/system/XTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

uint64_t StatAccessTime(const struct stat* st)
{
    return FileTimeFromUnixSeconds(int64_t(st->st_atim.tv_sec));
}

uint64_t StatModifyTime(const struct stat* st)
{
    return FileTimeFromUnixSeconds(int64_t(st->st_mtim.tv_sec));
}

uint64_t StatCreateTime(const struct stat* st)
{
    // This struct stat has no birth time, so the modification time stands in for it.
    return FileTimeFromUnixSeconds(int64_t(st->st_mtim.tv_sec));
}

static uint64_t BirthFromStatx(int dirfd, const char* path, int flags)
{
    struct statx sx{};
    if (statx(dirfd, path, flags, STATX_BTIME | STATX_MTIME, &sx) != 0)
        return 0;
    // The mask tells whether the file system supplied a birth time; without the bit the field
    // means nothing.
    if (sx.stx_mask & STATX_BTIME)
        return FileTimeFromUnixSeconds(int64_t(sx.stx_btime.tv_sec));
    return FileTimeFromUnixSeconds(int64_t(sx.stx_mtime.tv_sec));
}

uint64_t PathCreationTime(const char* utf8Path, bool followLinks)
{
    return BirthFromStatx(AT_FDCWD, utf8Path, followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
}

uint64_t DescriptorCreationTime(int fd)
{
    // With AT_EMPTY_PATH the empty path makes statx describe the descriptor itself.
    return BirthFromStatx(fd, "", AT_EMPTY_PATH);
}

XFindFile::XFindFile(const wchar_t* pat, const wchar_t* fold) : folder(fold), pattern(pat)
{
    NormaliseFolder();
}

XFindFile::XFindFile(const char* pat, const char* fold) : folder(fold, false), pattern(pat, false)
{
    NormaliseFolder();
}

XFindFile::XFindFile(const XStr& pat, const XStr& fold) : folder(fold), pattern(pat)
{
    NormaliseFolder();
}

XFindFile::XFindFile(const wchar_t* path) : folder(path)
{
    SplitPattern();
}

XFindFile::XFindFile(const char* path) : folder(path, false)
{
    SplitPattern();
}

XFindFile::XFindFile(const XStr& path) : folder(path)
{
    SplitPattern();
}

XFindFile::~XFindFile()
{
    if (dir)
        closedir(dir);
}

void XFindFile::NormaliseFolder()
{
    // The root keeps its slash, which is its whole name.
    if (std::wcscmp(folder.p, L"/") != 0)
        RemoveTrailingSlashes(folder);
}

void XFindFile::SplitPattern()
{
    XStr last = GetFileName(folder);
    if (HasWildcards(last.p)) {
        pattern = last;
        folder = GetFolderPath(folder);
    } else {
        NormaliseFolder();
    }
}

bool XFindFile::StatFound()
{
    // One lstat tells a link from everything else; only a link needs a second
    // call to describe what it points to.
    std::string path = PathUtf8(foundPath);
    struct stat st{};
    isLink = false;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        isLink = true;
        struct stat target{};
        // A broken link is kept only with brokenLinksToo, and the record then describes the link
        // itself.
        if (stat(path.c_str(), &target) == 0)
            st = target;
        else if (!brokenLinksToo)
            return false;
    }
    record = st;
    return true;
}

bool XFindFile::FindNext()
{
    // NumChars counts the terminator, so 1 is an empty pattern. Each call looks up the same path
    // again and does not end by itself.
    if (pattern.NumChars <= 1) {
        foundPath = folder;
        return StatFound();
    }
    if (!dir) {
        dir = opendir(PathUtf8(folder).c_str());
        if (!dir)
            return false;
    }
    for (;;) {
        entry = readdir(dir);
        if (!entry)
            return false;
        if (entry->d_name[0]) {
            foundPath = folder;
            // The last character sits before the terminator: "/" has NumChars 2 and its slash at
            // index 0.
            if (!(foundPath.NumChars > 1 && foundPath.p[foundPath.NumChars - 2] == L'/'))
                AddTrailingSlash(foundPath);
            AppendPath(foundPath, PathFromBytes(entry->d_name));
        }
        if (AcceptEntry())
            return true;
    }
}

bool XFindFile::FindNextDirectory()
{
    SetDirectoriesOnly();
    return FindNext();
}

bool XFindFile::AcceptEntry()
{
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    // "*.*" takes every name, even one without a dot.
    if (std::wcscmp(pattern.p, L"*.*") != 0) {
        XStr wname = PathFromBytes(name);
        if (!WildcardMatch(wname.p, pattern.p))
            return false;
    }
    if (!StatFound())
        return false;
    // The record follows links, so a link to a directory passes.
    if (directoriesOnly && !IsDirectory())
        return false;
    return true;
}

bool XFindFile::IsDirectory() const
{
    return S_ISDIR(record.st_mode);
}

uint64_t XFindFile::GetSize() const
{
    return uint64_t(record.st_size);
}

uint64_t XFindFile::GetCreationTime()
{
    // Asked afresh by path, since the record holds no birth time; 0 when the lookup fails.
    return PathCreationTime(PathUtf8(foundPath).c_str());
}
