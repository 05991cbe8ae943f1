/*
 * Checks how the volume helpers read the mount table, pick the mount that holds a path and sort
 * mounts into network and external ones, plus the limit on name lengths. Mount entries and a small
 * sysfs tree are built by hand, so those results do not depend on the machine's disks. A few
 * checks also consult the real mount table through the test's temporary folder.
 */
#include "platform/PlatformVolume.h"

#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace czplatform;

TEST(PlatformVolume, ParsesMountInfoLines) {
    // The second line has two optional fields before the lone dash and the first has none, so the
    // file system type must be found from the dash, not by counting fields. The garbage line and
    // the last one, which lacks the dash, are dropped: five lines give three entries. \040 is the
    // octal escape for a space and is decoded in both the mount point and the source.
    const std::string text =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "60 27 0:50 / /mnt/My\\040Share rw shared:5 master:1 - cifs //server/My\\040Share rw,vers=3\n"
        "garbage line\n"
        "61 27 8:17 /sub /media/usb rw - vfat /dev/sdb1 rw\n"
        "62 27 0:51 / /no/sep rw shared:1 vfat /dev/x\n";
    const auto m = ParseMountInfo(text);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].mountPoint, "/");
    EXPECT_EQ(m[0].fsType, "ext4");
    EXPECT_EQ(m[0].devMajor, 254u);
    EXPECT_EQ(m[1].mountPoint, "/mnt/My Share");
    EXPECT_EQ(m[1].source, "//server/My Share");
    EXPECT_EQ(m[1].fsType, "cifs");
    EXPECT_EQ(m[1].devMinor, 50u);
    EXPECT_EQ(m[2].mountPoint, "/media/usb");
    EXPECT_EQ(m[2].devMajor, 8u);
    EXPECT_EQ(m[2].devMinor, 17u);
}

TEST(PlatformVolume, FindsMountByDeviceAndLongestPrefix) {
    TestDir dir;
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    // Taken from the real folder, so that entries with maj match its device and those with maj + 1
    // cannot.
    const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    // For "inner", the first entry fails on the device number, the second and third match, and the
    // third wins by its longer mount point. The fourth merely shares leading characters: a prefix
    // has to end at a path separator.
    std::vector<MountEntry> mounts = {
        {maj + 1, min, "/", "ext4", "/dev/other"},
        {maj, min, "/", "ext4", "/dev/root"},
        {maj, min, dir.path(), "ext4", "/dev/bind"},
        {maj, min, dir.path() + "x", "ext4", "/dev/sibling"},
    };
    MountEntry found;
    ASSERT_TRUE(FindMountOf(dir.Mkdir("inner"), mounts, &found));
    EXPECT_EQ(found.source, "/dev/bind");

    // No device number matches (as for a btrfs subvolume): the mount whose
    // folder holds the path.
    const MountEntry sibling{maj + 1, min, dir.path() + "x", "ext4", "/dev/sibling"};
    ASSERT_TRUE(FindMountOf(dir.path(), {mounts[0], sibling}, &found));
    EXPECT_EQ(found.source, "/dev/other");
    // With the sibling alone, neither the device nor the folder matches, so there is no mount to
    // report.
    EXPECT_FALSE(FindMountOf(dir.path(), {sibling}, &found));
    EXPECT_FALSE(FindMountOf(dir / "missing", mounts, &found));
    // The real table knows the test folder's mount.
    EXPECT_TRUE(FindMountOf(dir.path(), &found));
}

TEST(PlatformVolume, NetworkFileSystemTypes) {
    // A FUSE mount counts by its subtype: "fuse.sshfs" is a network type, plain "fuse" is not.
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "ceph"})
        EXPECT_TRUE(IsNetworkFsType(t)) << t;
    for (const char* t : {"ext4", "btrfs", "tmpfs", "vfat", "fuse", "overlay", ""})
        EXPECT_FALSE(IsNetworkFsType(t)) << t;
}

TEST(PlatformVolume, ExternalMounts) {
    // A small sysfs: a removable disk czrem with partition czrem1, a fixed
    // disk czfix with partition czfix1, and a disk on a USB bus.
    TestDir sys;
    // Mkdir makes one level at a time, so parents come before their children.
    sys.Mkdir("devices");
    sys.Mkdir("devices/czrem");
    sys.Write("devices/czrem/removable", "1\n");
    sys.Mkdir("devices/czrem/czrem1");
    // The partition has no "removable" file of its own; the answer has to come from the disk
    // folder above it.
    sys.Write("devices/czrem/czrem1/partition", "1\n");
    sys.Mkdir("devices/czfix");
    sys.Write("devices/czfix/removable", "0\n");
    sys.Mkdir("devices/czfix/czfix1");
    sys.Write("devices/czfix/czfix1/partition", "1\n");
    sys.Mkdir("devices/usb1");
    sys.Mkdir("devices/usb1/czhdd");
    // Reports 0 as a fixed disk does, so only the usb1 folder in its resolved path can make it
    // external.
    sys.Write("devices/usb1/czhdd/removable", "0\n");
    sys.Mkdir("block");
    // Block entries are links into the device tree, as in the real sysfs. Following them is what
    // reveals the parent disk or the bus.
    ASSERT_EQ(symlink((sys / "devices/czrem/czrem1").c_str(), (sys / "block/czrem1").c_str()), 0);
    ASSERT_EQ(symlink((sys / "devices/czfix/czfix1").c_str(), (sys / "block/czfix1").c_str()), 0);
    ASSERT_EQ(symlink((sys / "devices/czfix").c_str(), (sys / "block/czfix").c_str()), 0);
    ASSERT_EQ(symlink((sys / "devices/usb1/czhdd").c_str(), (sys / "block/czhdd").c_str()), 0);

    // The first two cases are external by mount point alone, whatever the source. "/mediafiles"
    // shows that the folder name must match whole. A source without a block entry, such as
    // czunknown or a network share, counts as not external.
    struct Case {
        const char* mountPoint;
        const char* source;
        bool external;
    } cases[] = {
        {"/media/stick", "/dev/czfix1", true},
        {"/run/media/me/CARD", "server:/x", true},
        {"/mediafiles", "/dev/czfix1", false},
        {"/mnt/a", "/dev/czrem1", true},
        {"/mnt/b", "/dev/czfix1", false},
        {"/mnt/c", "/dev/czfix", false},
        {"/mnt/d", "/dev/czhdd", true},
        {"/mnt/e", "/dev/czunknown", false},
        {"/mnt/f", "//server/share", false},
    };
    for (const Case& c : cases) {
        MountEntry m{0, 0, c.mountPoint, "ext4", c.source};
        EXPECT_EQ(IsExternalMount(m, sys / "block"), c.external) << c.mountPoint << " " << c.source;
    }
}

// A path that cannot be looked up yields a plain false from both queries.
TEST(PlatformVolume, UnknownPathsAreNeitherNetworkNorExternal) {
    TestDir dir;
    EXPECT_FALSE(IsOnNetworkVolume(dir / "missing"));
    EXPECT_FALSE(IsOnExternalVolume(dir / "missing"));
    EXPECT_FALSE(IsOnNetworkVolume(""));
    // The test folder lives on a local, built-in volume.
    EXPECT_FALSE(IsOnNetworkVolume(dir.path()));
}

TEST(PlatformVolume, NameLengthLimitCountsBytes) {
    TestDir dir;
    // The character takes two bytes, so 127 of them make 254 bytes and 128 make 256, stepping over
    // the limit of 255. Counting characters instead would wrongly accept the second name.
    std::string e127, e128;
    for (int i = 0; i < 127; ++i)
        e127 += "\xC3\xA9";
    e128 = e127 + "\xC3\xA9";
    EXPECT_FALSE(IsNameTooLong(dir / std::string(255, 'x')));
    EXPECT_TRUE(IsNameTooLong(dir / std::string(256, 'x')));
    EXPECT_FALSE(IsNameTooLong(dir / e127));  // 254 bytes
    EXPECT_TRUE(IsNameTooLong(dir / e128));   // 256 bytes
    EXPECT_FALSE(IsNameTooLong(dir.path()));
}
