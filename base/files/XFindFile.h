// Lists the entries of one folder that match a wildcard pattern, one per call,
// keeping the stat record of the current entry. With an empty pattern it
// describes a single path instead.
#pragma once

#include "base/text/XStr.h"

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

// Windows file times (100-ns units since 1601-01-01) of a stat record, from
// whole seconds. A plain stat record carries no birth time; StatCreateTime
// gives the modification time, the nearest thing it holds.
uint64_t StatAccessTime(const struct stat* st);
uint64_t StatModifyTime(const struct stat* st);
uint64_t StatCreateTime(const struct stat* st);

// Birth time of a path (statx) as a Windows file time; when the file system
// does not keep one, the modification time. 0 when the path cannot be read.
uint64_t PathCreationTime(const char* utf8Path, bool followLinks = true);
uint64_t DescriptorCreationTime(int fd);

class XFindFile {
public:
    XStr foundPath;
    XStr folder;
    XStr pattern;
    bool directoriesOnly = false;
    // Also list symbolic links whose target is missing (described by the
    // link itself): what removes or copies a whole tree must see them.
    bool brokenLinksToo = false;

    XFindFile(const wchar_t* pattern, const wchar_t* folder);
    XFindFile(const char* pattern, const char* folder);  // Windows-1252 texts
    XFindFile(const XStr& pattern, const XStr& folder);
    explicit XFindFile(const wchar_t* path);
    explicit XFindFile(const char* path);  // Windows-1252 text
    explicit XFindFile(const XStr& path);
    ~XFindFile();

    XFindFile(const XFindFile&) = delete;
    XFindFile& operator=(const XFindFile&) = delete;

    bool FindNext();
    void SetDirectoriesOnly() { directoriesOnly = true; }
    bool FindNextDirectory();

    bool IsDirectory() const;
    // True when the current entry itself is a symbolic link (whatever it
    // points to); callers that walk trees use it to stay inside them.
    bool IsSymbolicLink() const { return isLink; }
    uint64_t GetSize() const;
    uint64_t GetAccessTime() const { return StatAccessTime(&record); }
    uint64_t GetModificationTime() const { return StatModifyTime(&record); }
    uint64_t GetCreationTime();
    const struct stat& Record() const { return record; }

    void NormaliseFolder();
    void SplitPattern();

private:
    bool AcceptEntry();
    bool StatFound();

    DIR* dir = nullptr;
    struct dirent* entry = nullptr;
    struct stat record{};
    bool isLink = false;
};
