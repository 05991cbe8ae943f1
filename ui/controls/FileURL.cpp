/*
 * Answers questions about a file from its URL's path, afresh on every call, so two answers can
 * differ when the file changes in between. IsParentOf, Name and IsHidden look at the text alone.
 * The others ask the system: stat and access follow symbolic links, so a link is described by its
 * target, and the MIME type comes from the desktop layer.
 */
#include "ui/controls/FileURL.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/PlatformDesktop.h"

namespace czurl {

namespace {

bool IsFileURL(const XURL& url) {
    return url.spec.compare(0, 7, "file://") == 0 && !url.path().empty();
}

// Empty components are dropped, so "/a//b/" and "/a/b" give the same list. "." and ".." are kept
// as ordinary names and not resolved.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        const size_t slash = path.find('/', i);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > i)
            out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool Stat(const XURL& url, struct stat* st) {
    const std::string p = url.path();
    return !p.empty() && stat(p.c_str(), st) == 0;
}

}  // namespace

bool IsParentOf(const XURL& parent, const XURL& child) {
    if (!IsFileURL(parent) || !IsFileURL(child))
        return false;
    const std::vector<std::string> a = Components(parent.path());
    const std::vector<std::string> b = Components(child.path());
    // Refuses equal paths, so nothing is its own parent, and keeps b[i] within range below.
    // Comparing whole components tells "/music" from "/music2/a", which a plain text prefix would
    // not.
    if (a.size() >= b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

bool IsDirectory(const XURL& url) {
    struct stat st;
    return Stat(url, &st) && S_ISDIR(st.st_mode);
}

bool IsReadable(const XURL& url) {
    const std::string p = url.path();
    return !p.empty() && access(p.c_str(), R_OK) == 0;
}

bool IsWritable(const XURL& url) {
    const std::string p = url.path();
    return !p.empty() && access(p.c_str(), W_OK) == 0;
}

bool IsVolume(const XURL& url) {
    const std::string p = url.path();
    struct stat st, up;
    if (p.empty() || stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (p == "/")
        return true;
    // Appending "/.." lets the system resolve the parent from the directory itself, also when the
    // path is a symbolic link.
    if (stat((p + "/..").c_str(), &up) != 0)
        return false;
    // A directory on another device than its parent is a mount point; one with its parent's inode
    // is a root, whose ".." is itself.
    return st.st_dev != up.st_dev || st.st_ino == up.st_ino;
}

std::string Name(const XURL& url) {
    const std::vector<std::string> c = Components(url.path());
    // The root has no components, so it is named here; an empty path gives an empty name.
    return c.empty() ? std::string(url.path() == "/" ? "/" : "") : c.back();
}

bool IsHidden(const XURL& url) {
    const std::string n = Name(url);
    return !n.empty() && n[0] == '.';
}

std::string TypeID(const XURL& url) {
    const std::string p = url.path();
    return p.empty() ? std::string() : czplatform::GetMimeType(p);
}

bool ConformsToType(const XURL& url, const std::string& type) {
    const std::string t = TypeID(url);
    if (t.empty() || type.empty())
        return false;
    if (t == type)
        return true;
    if (type.size() > 2 && type.compare(type.size() - 2, 2, "/*") == 0)
        return t.compare(0, type.size() - 1, type, 0, type.size() - 1) == 0;
    return false;
}

uint64_t FileSizeBytes(const XURL& url) {
    struct stat st;
    // Folders and other things that are not regular files count as 0, whatever size stat reports.
    return Stat(url, &st) && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

std::optional<int64_t> LastModified(const XURL& url) {
    struct stat st;
    if (!Stat(url, &st))
        return std::nullopt;
    return int64_t(st.st_mtim.tv_sec);
}

}  // namespace czurl
