#include "platform/PlatformTrash.h"

#include "platform/PlatformFiles.h"
#include "platform/PlatformVolume.h"
#include "platform/ProcessEnv.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace czplatform {

namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool MakeFolders(const std::string& path, mode_t mode) {
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode))
        return false;
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// stat of the path, or of its nearest existing ancestor.
bool StatNearest(std::string path, struct stat* st) {
    while (!path.empty()) {
        if (stat(path.c_str(), st) == 0)
            return true;
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return false;
        path = slash == 0 ? (path == "/" ? std::string() : std::string("/")) : path.substr(0, slash);
    }
    return false;
}

// A real folder (not a link) owned by uid.
bool IsOwnFolder(const std::string& path, unsigned uid) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Makes the folder when missing, then checks that it is one we may use.
bool EnsureOwnFolder(const std::string& path, unsigned uid) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsOwnFolder(path, uid);
}

bool PrepareTrashFolder(const std::string& dir, unsigned uid) {
    return EnsureOwnFolder(dir, uid) && EnsureOwnFolder(dir + "/files", uid) &&
           EnsureOwnFolder(dir + "/info", uid);
}

// Cuts text to at most maxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// The name inside "files" for attempt n: the item's own name first, then
// "title.n.ext". Leaves room for ".trashinfo" within the name limit.
std::string TrashName(const std::string& name, unsigned n) {
    const size_t limit = kMaxNameBytes - 10;  // strlen(".trashinfo")
    std::string title = name, ext;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        title = name.substr(0, dot);
        ext = name.substr(dot);
    }
    if (ext.size() > 32) {  // not a real extension; keep it with the title
        title = name;
        ext.clear();
    }
    const std::string suffix = n < 2 ? std::string() : "." + std::to_string(n);
    if (n < 2 && name.size() <= limit)
        return name;
    return CutUtf8(title, limit - suffix.size() - ext.size()) + suffix + ext;
}

std::string DeletionDate() {
    const time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    return buf;
}

std::string CurrentFolder() {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd)
        return {};
    std::string s(cwd);
    free(cwd);
    return s;
}

// Splits the path into its resolved parent folder and its own name, so that
// a link as the last element is kept as a link. False for "", "." and "..".
bool ResolveItem(const std::string& path, std::string* parent, std::string* name) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty())
        return false;
    if (p[0] != '/') {
        const std::string cwd = CurrentFolder();
        if (cwd.empty())
            return false;
        p = JoinPath(cwd, p);
    }
    const size_t slash = p.find_last_of('/');
    *name = p.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..")
        return false;
    const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    *parent = RealPathOf(folder);
    return !parent->empty();
}

// rename that fails with EEXIST instead of replacing an existing target;
// plain rename on file systems without that mode (the target was checked
// just before).
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

void SetErr(int* err, int value) {
    if (err)
        *err = value;
}

// The item named by `path` (its folder resolved, a link as last element kept),
// that folder and the item's lstat; on failure `err` receives the reason.
bool LocateItem(const std::string& path, std::string* parent, std::string* item, struct stat* st, int* err) {
    std::string name;
    if (!ResolveItem(path, parent, &name)) {
        SetErr(err, errno ? errno : EINVAL);
        return false;
    }
    *item = JoinPath(*parent, name);
    if (lstat(item->c_str(), st) != 0) {
        SetErr(err, errno);
        return false;
    }
    return true;
}

}  // namespace

// The located item into the trash of the volume mounted at topdir.
static TrashStatus MoveIntoVolumeTrash(const std::string& item, const std::string& topdir, int* err) {
    TrashFolder trash;
    if (FindVolumeTrash(topdir, getuid(), &trash) != TrashStatus::Trashed)
        return TrashStatus::NoTrash;
    return MoveIntoTrash(item, trash, nullptr, err);
}

std::string PercentEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '/' || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
                          c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string HomeTrashFolder() {
    const char* dataHome = getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        return JoinPath(dataHome, "Trash");
    const std::string home = HomeFolder();
    if (!home.empty() && home[0] == '/')
        return JoinPath(home, ".local/share/Trash");
    return {};
}

TrashStatus FindVolumeTrash(const std::string& topdir, unsigned uid, TrashFolder* out) {
    if (topdir.empty())
        return TrashStatus::NoTrash;
    // The administrator's shared trash: only when it is a sticky folder and
    // not a link, so that nobody can redirect or take over our items.
    const std::string shared = JoinPath(topdir, ".Trash");
    struct stat st;
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string own = JoinPath(shared, std::to_string(uid));
        if (PrepareTrashFolder(own, uid)) {
            if (out)
                *out = TrashFolder{own, topdir};
            return TrashStatus::Trashed;
        }
    }
    const std::string own = JoinPath(topdir, ".Trash-" + std::to_string(uid));
    if (!PrepareTrashFolder(own, uid))
        return TrashStatus::NoTrash;
    if (out)
        *out = TrashFolder{own, topdir};
    return TrashStatus::Trashed;
}

TrashStatus MoveIntoTrash(const std::string& absPath, const TrashFolder& trash, std::string* trashedName,
                          int* err) {
    SetErr(err, 0);
    struct stat st;
    if (absPath.empty() || absPath[0] != '/') {
        SetErr(err, EINVAL);
        return TrashStatus::Failed;
    }
    if (lstat(absPath.c_str(), &st) != 0) {
        SetErr(err, errno);
        return TrashStatus::Failed;
    }
    const std::string name = absPath.substr(absPath.find_last_of('/') + 1);
    if (name.empty()) {
        SetErr(err, EINVAL);
        return TrashStatus::Failed;
    }

    // Original location: relative to the volume's top folder for a volume
    // trash, absolute for the home trash.
    std::string original = absPath;
    if (!trash.topdir.empty()) {
        const std::string top = trash.topdir.back() == '/' ? trash.topdir : trash.topdir + "/";
        if (absPath.compare(0, top.size(), top) == 0)
            original = absPath.substr(top.size());
    }
    const std::string info = "[Trash Info]\nPath=" + PercentEncodePath(original) +
                             "\nDeletionDate=" + DeletionDate() + "\n";

    const std::string filesDir = JoinPath(trash.dir, "files");
    const std::string infoDir = JoinPath(trash.dir, "info");
    for (unsigned n = 1; n < 100000; ++n) {
        const std::string candidate = TrashName(name, n);
        const std::string infoPath = JoinPath(infoDir, candidate + ".trashinfo");
        const int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            SetErr(err, errno);
            return TrashStatus::Failed;
        }
        const std::string target = JoinPath(filesDir, candidate);
        struct stat existing;
        if (lstat(target.c_str(), &existing) == 0) {
            // A leftover without its info file: keep it and take another name.
            close(fd);
            unlink(infoPath.c_str());
            continue;
        }
        const bool written = WriteAll(fd, info.data(), info.size());
        const int writeErr = errno;
        if (close(fd) != 0 || !written) {
            SetErr(err, written ? errno : writeErr);
            unlink(infoPath.c_str());
            return TrashStatus::Failed;
        }
        if (!RenameNoReplace(absPath, target)) {
            const int e = errno;
            unlink(infoPath.c_str());
            if (e == EEXIST)
                continue;  // taken meanwhile by someone else: never overwrite it
            SetErr(err, e);
            return TrashStatus::Failed;
        }
        if (trashedName)
            *trashedName = candidate;
        return TrashStatus::Trashed;
    }
    SetErr(err, EEXIST);
    return TrashStatus::Failed;
}

TrashStatus MoveToVolumeTrash(const std::string& path, const std::string& topdir, int* err) {
    SetErr(err, 0);
    std::string parent, item;
    struct stat st;
    if (!LocateItem(path, &parent, &item, &st, err))
        return TrashStatus::Failed;
    return MoveIntoVolumeTrash(item, topdir, err);
}

TrashStatus MoveToTrash(const std::string& path, int* err) {
    SetErr(err, 0);
    errno = 0;
    std::string parent, item;
    struct stat st;
    if (!LocateItem(path, &parent, &item, &st, err))
        return TrashStatus::Failed;

    // Home trash when it lives (or would live) on the item's volume.
    const std::string home = HomeTrashFolder();
    struct stat hs;
    if (!home.empty() && StatNearest(home, &hs) && hs.st_dev == st.st_dev) {
        if (!MakeFolders(home, 0700) || !PrepareTrashFolder(home, getuid())) {
            SetErr(err, errno ? errno : EACCES);
            return TrashStatus::Failed;
        }
        return MoveIntoTrash(item, TrashFolder{home, std::string()}, nullptr, err);
    }

    MountEntry mount;
    if (!FindMountOf(parent, &mount))
        return TrashStatus::NoTrash;
    return MoveIntoVolumeTrash(item, mount.mountPoint, err);
}

}  // namespace czplatform
