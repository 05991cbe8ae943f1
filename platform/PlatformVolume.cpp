/*
 * Finds the mount that holds a path and judges from it whether the path is on a network or
 * external volume. The kernel's mount table is read and parsed anew for each lookup, an entry is
 * picked by device number and mount point, and that entry is classified by its file system type or
 * through sysfs. Parsing and matching take their input as arguments, so they also work on prepared
 * tables. The yes/no questions answer false when a lookup fails, so false can also mean "could not
 * tell".
 */
#include "platform/PlatformVolume.h"

#include "platform/PlatformFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace czplatform {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string DecodeOctalEscapes(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: "\377" is 3*64 + 7*8 + 7 =
        // 255, and "\040" is 4*8 = 32, a space. A backslash without three such digits is copied as
        // it is.
        if (s[i] == '\\' && i + 3 < s.size() &&
            s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
            s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Compares whole path elements: "/media" holds "/media" and "/media/disk" but not "/mediafiles".
// The root needs its own case because it already ends in the slash that is looked for after the
// folder. Other folders must come without a trailing slash.
bool StartsWithFolder(const std::string& path, const std::string& folder) {
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// Magic numbers of network file systems as statfs reports them.
bool IsNetworkFsMagic(long type) {
    // f_type may be a signed type, so a value with its top bit set, such as 0xFF534D42, can arrive
    // sign-extended; the mask brings it back to 32 bits.
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x73757245:  // Coda
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x564C:      // NCP
        case 0x00C36400:  // Ceph
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string w;
        // Splitting on blanks comes before decoding the escapes; the other way round, a mount
        // point with a space would fall apart into two fields.
        while (fields >> w)
            f.push_back(w);
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        if (f.size() < 7)
            continue;
        // The number of optional fields varies, so the lone "-" locates the type. In "40 25 8:17 /
        // /media/disk rw shared:5 - vfat /dev/sdb1 rw" sep is 7, the type is field 8 and the
        // source field 9. The search starts at 6, so 0 can stand for "not found".
        size_t sep = 0;
        for (size_t i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                sep = i;
                break;
            }
        }
        if (sep == 0 || sep + 1 >= f.size())
            continue;
        MountEntry e;
        unsigned maj = 0, min = 0;
        char colon = 0;
        std::istringstream dev(f[2]);
        if (!(dev >> maj >> colon >> min) || colon != ':')
            continue;
        e.devMajor = maj;
        e.devMinor = min;
        e.mountPoint = DecodeOctalEscapes(f[4]);
        e.fsType = f[sep + 1];
        if (sep + 2 < f.size())
            e.source = DecodeOctalEscapes(f[sep + 2]);
        result.push_back(std::move(e));
    }
    return result;
}

std::vector<MountEntry> ReadMountInfo() {
    return ParseMountInfo(ReadSmallFile("/proc/self/mountinfo"));
}

bool FindMountOf(const std::string& path, const std::vector<MountEntry>& mounts, MountEntry* out) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    const std::string real = RealPathOf(path);
    // Both pointers refer to elements of mounts, so the result is copied to out before returning;
    // the overload below passes a temporary list.
    const MountEntry* best = nullptr;
    const MountEntry* anyMatch = nullptr;
    for (const MountEntry& m : mounts) {
        if (m.devMajor != major(st.st_dev) || m.devMinor != minor(st.st_dev))
            continue;
        if (!anyMatch)
            anyMatch = &m;
        // One device can be mounted in several places. Among those that hold the path, the longest
        // mount point is the closest.
        if (!real.empty() && StartsWithFolder(real, m.mountPoint) &&
            (!best || m.mountPoint.size() > best->mountPoint.size()))
            best = &m;
    }
    // A mount with the right device number is preferred even when its folder does not hold the
    // resolved path.
    if (!best)
        best = anyMatch;
    // The >= below lets the later of two entries with the same mount point win, whereas the device
    // pass above keeps the first.
    if (!best && !real.empty()) {
        // No mount carries the device number (a btrfs subvolume, say): the
        // mount whose folder holds the path is the next best answer.
        for (const MountEntry& m : mounts)
            if (StartsWithFolder(real, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size()))
                best = &m;
    }
    if (!best)
        return false;
    if (out)
        *out = *best;
    return true;
}

bool FindMountOf(const std::string& path, MountEntry* out) {
    return FindMountOf(path, ReadMountInfo(), out);
}

// Exact comparison with the type from mountinfo. The names tell FUSE file systems such as
// "fuse.sshfs" apart, which share one statfs magic number.
bool IsNetworkFsType(const std::string& fsType) {
    static const char* const kTypes[] = {
        "nfs",  "nfs4",      "cifs",     "smb3",          "smbfs",       "ncpfs",      "afs",
        "coda", "ceph",      "glusterfs", "davfs",        "sshfs",       "fuse.sshfs", "fuse.glusterfs",
        "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "fuse.cephfs", "lustre", "orangefs", "ocfs2",
    };
    for (const char* t : kTypes)
        if (fsType == t)
            return true;
    return false;
}

bool IsExternalMount(const MountEntry& mount, const std::string& sysfsBlockRoot) {
    // A mount under these folders counts as external whatever its source is.
    if (StartsWithFolder(mount.mountPoint, "/media") || StartsWithFolder(mount.mountPoint, "/run/media"))
        return true;
    if (mount.source.compare(0, 5, "/dev/") != 0)
        return false;
    // The source may be a link such as /dev/disk/by-uuid/...; when it cannot
    // be resolved (a test's sysfs fixture), take its last name as it is.
    std::string dev = RealPathOf(mount.source);
    if (dev.empty())
        dev = mount.source;
    const std::string name = dev.substr(dev.rfind('/') + 1);
    if (name.empty())
        return false;
    const std::string sysDir = sysfsBlockRoot + "/" + name;
    // Entries for block devices in sysfs are links into the device tree. Resolving them yields a
    // path that names the buses on the way, which the "/usb" test below relies on.
    const std::string sysReal = RealPathOf(sysDir);
    if (sysReal.empty())
        return false;
    if (sysReal.find("/usb") != std::string::npos)
        return true;
    // A partition's own folder has a "partition" file; the removable flag
    // belongs to the disk that holds it, its parent folder.
    struct stat st;
    std::string diskDir = sysReal;
    // For a partition, ".../block/sdb/sdb1" is shortened to ".../block/sdb"; a whole disk keeps
    // its own folder.
    if (stat((sysReal + "/partition").c_str(), &st) == 0)
        diskDir = sysReal.substr(0, sysReal.rfind('/'));
    const std::string removable = ReadSmallFile(diskDir + "/removable");
    return !removable.empty() && removable[0] == '1';
}

bool IsOnNetworkVolume(const std::string& path) {
    struct statfs sfs;
    if (path.empty() || statfs(path.c_str(), &sfs) != 0)
        return false;
    // The magic number settles known cases without reading the mount table; the type name is
    // consulted for the rest.
    if (IsNetworkFsMagic(static_cast<long>(sfs.f_type)))
        return true;
    MountEntry m;
    return FindMountOf(path, &m) && IsNetworkFsType(m.fsType);
}

bool IsOnExternalVolume(const std::string& path) {
    MountEntry m;
    return FindMountOf(path, &m) && IsExternalMount(m);
}

// True just when the system refuses the path for its length. A path that is merely missing gives
// false, and lstat looks at a link itself, so its target plays no part.
bool IsNameTooLong(const std::string& path) {
    struct stat st;
    errno = 0;
    if (lstat(path.c_str(), &st) == 0)
        return false;
    return errno == ENAMETOOLONG;
}

}  // namespace czplatform
