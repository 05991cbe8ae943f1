// Volume facts for a path on Linux: which mount it lives on, whether that
// mount is a network file system or an external (removable) medium, and
// whether a file name is too long for its folder's file system.
#pragma once

#include <string>
#include <vector>

namespace czplatform {

// One line of /proc/self/mountinfo, with the octal escapes of the mount
// point and source decoded.
struct MountEntry {
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Reads /proc/self/mountinfo; an empty list when it cannot be read.
std::vector<MountEntry> ReadMountInfo();

// The mount that holds the existing path (matched by device number, the
// longest mount point that is a prefix of the resolved path winning among
// bind mounts). False when the path does not exist or no mount matches.
bool FindMountOf(const std::string& path, MountEntry* out);
bool FindMountOf(const std::string& path, const std::vector<MountEntry>& mounts, MountEntry* out);

// True for the file-system types that live on another machine
// (nfs, cifs, sshfs ...).
bool IsNetworkFsType(const std::string& fsType);

// True when the mount is an external medium: mounted under /media or
// /run/media, or its source is a block device that the kernel reports as
// removable or that sits on a USB bus. sysfsBlockRoot is normally
// "/sys/class/block"; tests hand in a folder of their own.
bool IsExternalMount(const MountEntry& mount, const std::string& sysfsBlockRoot = "/sys/class/block");

// Unknown (the path does not exist, no mount found) answers false.
bool IsOnNetworkVolume(const std::string& path);
bool IsOnExternalVolume(const std::string& path);

// True when the file system rejects the path because a name in it (or the
// whole path) is too long. Only looks at the path (lstat); nothing is opened.
bool IsNameTooLong(const std::string& path);

// Length limit of one name in bytes on Linux file systems.
constexpr size_t kMaxNameBytes = 255;

}  // namespace czplatform
