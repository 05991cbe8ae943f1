/*
 * Tests moving files into the home trash and into a volume's own trash, using real folders. A
 * trashed item is a pair under one name: the item in files/ and a .trashinfo in info/ with its old
 * path and the deletion date, and the tests read both back. FindVolumeTrash prepares a trash
 * folder that MoveIntoTrash then fills, while MoveToTrash goes by XDG_DATA_HOME, which must be set
 * before the call. Tests that change the working directory return to / at the end.
 */
#include "platform/PlatformTrash.h"

#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace czplatform;

namespace {

std::string Uid() { return std::to_string(getuid()); }

// The Path value of a .trashinfo file, after checking the file's shape and
// the date format YYYY-MM-DDThh:mm:ss.
std::string InfoPath(const std::string& info) {
    const std::string head = "[Trash Info]\nPath=";
    const size_t dateAt = info.find("\nDeletionDate=");
    if (info.compare(0, head.size(), head) != 0 || dateAt == std::string::npos)
        return "<bad shape>";
    // 14 is the length of "\nDeletionDate=", line break included.
    const std::string date = info.substr(dateAt + 14);
    const std::string pattern = "dddd-dd-ddTdd:dd:dd\n";
    // The pattern ends in a line break and the lengths must agree, so nothing may follow the date.
    if (date.size() != pattern.size())
        return "<bad date>";
    // A d stands for one digit and other characters for themselves, such as the T at index 10. The
    // cast is needed because isdigit is undefined for negative char values.
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(date[i])) : date[i] != pattern[i])
            return "<bad date>";
    return info.substr(head.size(), dateAt - head.size());
}

// Uses lstat, so a link to a folder does not count as a folder.
bool IsFolder(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Encoding works on bytes, not characters: the two bytes C3 A9 become %C3%A9. Slashes stay, so the
// result still reads as a path.
TEST(PlatformTrash, PercentEncodesPaths) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/music/a b.mp3", "/music/a%20b.mp3"},
        {"/m/caf\xC3\xA9", "/m/caf%C3%A9"},
        {"/x/100%#?&=", "/x/100%25%23%3F%26%3D"},
        {"rel/~_-.!*'()", "rel/~_-.!*'()"},
        {"/line\nbreak", "/line%0Abreak"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PercentEncodePath(c.in), c.out) << c.in;
}

TEST(PlatformTrash, HomeTrashFolderFollowsXdgDataHome) {
    setenv("XDG_DATA_HOME", "/data/home", 1);
    setenv("HOME", "/home/me", 1);
    EXPECT_EQ(HomeTrashFolder(), "/data/home/Trash");
    // A relative value is ignored, and the folder falls back to the one under HOME, just as when
    // the variable is unset.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(HomeTrashFolder(), "/home/me/.local/share/Trash");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(HomeTrashFolder(), "/home/me/.local/share/Trash");
}

TEST(PlatformTrash, HomeTrashKeepsInfoAndGivesDistinctNames) {
    TestDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    dir.Mkdir("music");
    dir.Mkdir("music/b");
    const std::string first = dir.Write("music/my song \xC3\xA9.mp3", "one");
    // Same file name in another folder, so the second move collides with the first in the trash.
    const std::string second = dir.Write("music/b/my song \xC3\xA9.mp3", "two");

    // Starts at -1 so that the 0 expected later must have been written by the call.
    int err = -1;
    ASSERT_EQ(MoveToTrash(first, &err), TrashStatus::Trashed);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(MoveToTrash(second), TrashStatus::Trashed);
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));

    const std::string trash = dir / "data/Trash";
    EXPECT_EQ(ReadAll(trash + "/files/my song \xC3\xA9.mp3"), "one");
    // The number goes before the extension, which keeps the file's type recognisable.
    EXPECT_EQ(ReadAll(trash + "/files/my song \xC3\xA9.2.mp3"), "two");

    const std::string info = ReadAll(trash + "/info/my song \xC3\xA9.mp3.trashinfo");
    // The home trash records the absolute path. The test folder's own path is encoded too, as it
    // may hold characters that need it.
    EXPECT_EQ(InfoPath(info), PercentEncodePath(dir.path()) + "/music/my%20song%20%C3%A9.mp3") << info;
    const std::string info2 = ReadAll(trash + "/info/my song \xC3\xA9.2.mp3.trashinfo");
    EXPECT_EQ(InfoPath(info2), PercentEncodePath(dir.path()) + "/music/b/my%20song%20%C3%A9.mp3") << info2;

    struct stat st;
    ASSERT_EQ(stat(trash.c_str(), &st), 0);
    // Only the owner may look into the trash.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PlatformTrash, NeverOverwritesWhatIsAlreadyInTheTrash) {
    TestDir dir;
    TrashFolder trash;
    ASSERT_EQ(FindVolumeTrash(dir.path(), getuid(), &trash), TrashStatus::Trashed);
    // Takes the name in files/ but not in info/. A free info name is therefore not enough: the new
    // file must move on to x.2.mp3.
    dir.Write(".Trash-" + Uid() + "/files/x.mp3", "leftover without info");
    const std::string file = dir.Write("x.mp3", "new");
    std::string name;
    ASSERT_EQ(MoveIntoTrash(file, trash, &name), TrashStatus::Trashed);
    EXPECT_EQ(name, "x.2.mp3");
    EXPECT_EQ(ReadAll(trash.dir + "/files/x.mp3"), "leftover without info");
    EXPECT_EQ(ReadAll(trash.dir + "/files/x.2.mp3"), "new");
    // An info file under this name would give the leftover the new file's old path.
    EXPECT_FALSE(Exists(trash.dir + "/info/x.mp3.trashinfo"));
    EXPECT_TRUE(Exists(trash.dir + "/info/x.2.mp3.trashinfo"));
}

TEST(PlatformTrash, TrashesLinksThemselvesAndRelativePaths) {
    TestDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string target = dir.Write("target.txt", "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With the trailing slash kept, the system would follow the link instead of naming it, so the
    // slash has to go first.
    ASSERT_EQ(MoveToTrash("link/"), TrashStatus::Trashed);
    EXPECT_EQ(ReadAll(target), "keep");
    struct stat st;
    // lstat looks at the trashed entry itself; stat would follow the link to the target.
    ASSERT_EQ(lstat((dir / "data/Trash/files/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(chdir("/"), 0);
}

TEST(PlatformTrash, ReportsFailuresWithoutTouchingAnything) {
    TestDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    int err = 0;
    EXPECT_EQ(MoveToTrash(dir / "missing", &err), TrashStatus::Failed);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(MoveToTrash(""), TrashStatus::Failed);
    // This folder exists, so the failure is not about a missing path: a path ending in .. must be
    // refused.
    EXPECT_EQ(MoveToTrash(dir / ".."), TrashStatus::Failed);
    EXPECT_EQ(MoveToTrash(dir / "no/such/folder/file"), TrashStatus::Failed);
}

TEST(PlatformTrash, UnusableHomeTrashOnTheSameVolumeFails) {
    TestDir dir;
    dir.Write("plainfile", "x");
    // No folder can be created below a regular file, so the home trash cannot be made. The move
    // must then fail and leave the song in place.
    setenv("XDG_DATA_HOME", (dir / "plainfile/data").c_str(), 1);
    const std::string file = dir.Write("song.mp3", "data");
    EXPECT_EQ(MoveToTrash(file), TrashStatus::Failed);
    EXPECT_EQ(ReadAll(file), "data");
}

TEST(PlatformTrash, VolumeTrashChoice) {
    const std::string uid = Uid();
    enum Setup { Nothing, StickyShared, PlainShared, LinkedShared, OwnIsFile, OwnIsLink };
    struct {
        Setup setup;
        TrashStatus status;
        const char* dir;  // relative to topdir
    } cases[] = {
        {Nothing, TrashStatus::Trashed, ".Trash-"},
        {StickyShared, TrashStatus::Trashed, ".Trash/"},
        {PlainShared, TrashStatus::Trashed, ".Trash-"},
        {LinkedShared, TrashStatus::Trashed, ".Trash-"},
        {OwnIsFile, TrashStatus::NoTrash, nullptr},
        {OwnIsLink, TrashStatus::NoTrash, nullptr},
    };
    for (const auto& c : cases) {
        TestDir top;
        switch (c.setup) {
            case Nothing:
                break;
            case StickyShared:
                // The shared .Trash is accepted only with the sticky bit, which stops users from
                // removing each other's entries. The user's part is then .Trash/ plus the uid, for
                // example .Trash/1000.
                top.Mkdir(".Trash", 01777);
                break;
            case PlainShared:
                // Without the sticky bit the shared folder is passed over for .Trash- plus the
                // uid.
                top.Mkdir(".Trash", 0777);
                break;
            case LinkedShared:
                top.Mkdir("elsewhere", 01777);
                // The target has the right mode, so the link alone is the reason for passing it
                // over.
                ASSERT_EQ(symlink((top / "elsewhere").c_str(), (top / ".Trash").c_str()), 0);
                break;
            case OwnIsFile:
                // The user's own folder is the last choice: when a file or a link holds its name,
                // the answer is NoTrash.
                top.Write(".Trash-" + uid, "x");
                break;
            case OwnIsLink:
                top.Mkdir("elsewhere");
                ASSERT_EQ(symlink((top / "elsewhere").c_str(), (top / (".Trash-" + uid)).c_str()), 0);
                break;
        }
        TrashFolder found;
        EXPECT_EQ(FindVolumeTrash(top.path(), getuid(), &found), c.status) << c.setup;
        // Cases without a trash have a null dir, so found is not examined for them.
        if (c.dir) {
            EXPECT_EQ(found.dir, top / (c.dir + uid)) << c.setup;
            EXPECT_EQ(found.topdir, top.path());
            EXPECT_TRUE(IsFolder(found.dir + "/files"));
            EXPECT_TRUE(IsFolder(found.dir + "/info"));
        }
        // In the LinkedShared case, a trash made through the link would appear here.
        EXPECT_FALSE(IsFolder(top / ("elsewhere/" + uid))) << "nothing created through a link";
    }
}

TEST(PlatformTrash, VolumeTrashRecordsPathRelativeToTop) {
    TestDir top;
    top.Mkdir("Music");
    const std::string file = top.Write("Music/a b.flac", "data");
    ASSERT_EQ(MoveToVolumeTrash(file, top.path()), TrashStatus::Trashed);
    const std::string info = ReadAll(top / (".Trash-" + Uid() + "/info/a b.flac.trashinfo"));
    // The line breaks on both sides pin the whole value: relative to the top folder, without a
    // leading slash.
    EXPECT_NE(info.find("\nPath=Music/a%20b.flac\n"), std::string::npos) << info;
    EXPECT_EQ(ReadAll(top / (".Trash-" + Uid() + "/files/a b.flac")), "data");
}

TEST(PlatformTrash, VolumeWithoutUsableTrashLeavesFile) {
    TestDir top;
    top.Write(".Trash-" + Uid(), "not a folder");
    const std::string file = top.Write("song.mp3", "data");
    // NoTrash, unlike Failed, says that the volume has no trash to use.
    EXPECT_EQ(MoveToVolumeTrash(file, top.path()), TrashStatus::NoTrash);
    EXPECT_EQ(ReadAll(file), "data");
}

TEST(PlatformTrash, FailedMoveRemovesItsInfoFile) {
    // A trash on another volume: the rename fails and nothing may remain.
    TestDir other("/dev/shm");
    TestDir dir;
    struct stat a, b;
    ASSERT_EQ(stat(other.path().c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
    // The test needs two file systems, because a rename within one would succeed and give no
    // EXDEV.
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second volume";
    TrashFolder trash;
    ASSERT_EQ(FindVolumeTrash(other.path(), getuid(), &trash), TrashStatus::Trashed);
    const std::string file = dir.Write("x.mp3", "data");
    int err = 0;
    EXPECT_EQ(MoveIntoTrash(file, trash, nullptr, &err), TrashStatus::Failed);
    EXPECT_EQ(err, EXDEV);
    EXPECT_EQ(ReadAll(file), "data");
    // A remaining info file would list an item that never reached the trash.
    EXPECT_FALSE(Exists(trash.dir + "/info/x.mp3.trashinfo"));
}

TEST(PlatformTrash, LongNamesLeaveRoomForInfoSuffix) {
    TestDir dir;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The name itself fits the usual limit of 255 bytes, but with the 10 of .trashinfo it would
    // need 264.
    const std::string name = std::string(250, 'n') + ".wav";  // 254 bytes
    const std::string file = dir.Write(name, "x");
    ASSERT_EQ(MoveToTrash(file), TrashStatus::Trashed);
    // The stem is cut and the extension kept: 241 + 4 + 10 = 255, exactly the limit. The item in
    // files/ is shortened too, since both halves share the name.
    const std::string kept = std::string(241, 'n') + ".wav";
    EXPECT_EQ(ReadAll(dir / ("data/Trash/files/" + kept)), "x");
    EXPECT_TRUE(Exists(dir / ("data/Trash/info/" + kept + ".trashinfo")));
}
