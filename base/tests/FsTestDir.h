// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include "base/files/XFileJournal.h"
#include "base/text/XStr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fstest {

// Called by nftw for each entry. A nonzero result stops the walk, so it ends at the first entry
// that cannot be removed.
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // Make read-only folders removable again.
    chmod(path, 0700);
    return remove(path);
}

// Owns its folder: the destructor deletes the whole tree, so pass the object by reference, as a
// copy would delete the folder too.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr)
    {
        std::string root = base ? base : (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        std::string tmpl = root + "/cz-fstest-XXXXXX";
        // mkdtemp fills in the name inside tmpl and returns a pointer into it, so path takes a
        // copy. On failure path stays empty, and ok() is false.
        char* made = mkdtemp(tmpl.data());
        if (made)
            path = made;
    }
    ~TempDir()
    {
        // FTW_DEPTH visits a folder after its contents, since remove needs it empty. FTW_PHYS
        // keeps the walk from following symbolic links out of the tree.
        if (!path.empty())
            nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return !path.empty(); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    XStr W(const std::string& name = "") const { return XStr((name.empty() ? path : path + "/" + name).c_str(), true); }

    std::string path;
};

inline bool WriteBytes(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write call is made; a short count is reported as failure.
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return ok;
}

inline std::string ReadBytes(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The marker keeps a file that cannot be opened apart from an empty one.
    if (fd < 0)
        return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

// The names in a folder (without "." and ".."), sorted, once the edits this
// process ends in the background have ended (their journals gone).
inline std::vector<std::string> Names(const std::string& folder)
{
    WaitForEditEnds();
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order, so sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string U8(const XStr& s)
{
    return std::string(s.UTF8());
}

}  // namespace fstest
