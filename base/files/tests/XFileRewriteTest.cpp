#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using fstest::Names;
using fstest::ReadBytes;
using fstest::TempDir;
using fstest::U8;
using fstest::WriteBytes;

TEST(FileRewrite, TempNames)
{
    std::string pid = std::to_string(GetCurrentProcessId());
    EXPECT_EQ(U8(RewriteTempName(L"/x/settings", 0)), "/x/settings.p" + pid + ".rewrite.tmp");
    EXPECT_EQ(U8(RewriteTempName(L"/x/settings", 1)), "/x/settings.p" + pid + ".1.rewrite.tmp");
}

TEST(FileRewrite, WriteFileAtomicallyReplacesAndKeepsPermissions)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "target", "old contents that are longer"));
    ASSERT_EQ(chmod((d / "target").c_str(), 0600), 0);
    EXPECT_TRUE(WriteFileAtomically(d.W("target").p, "new", 3));
    EXPECT_EQ(ReadBytes(d / "target"), "new");
    struct stat st{};
    ASSERT_EQ(stat((d / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"target"});

    EXPECT_TRUE(WriteFileAtomically(d.W("target").p, nullptr, 0));
    EXPECT_EQ(ReadBytes(d / "target"), "");

    XMem mem;
    ASSERT_TRUE(mem.SetSize(5));
    memcpy(mem.ptr, "abcde", 5);
    mem.dataLength = 4;
    EXPECT_TRUE(WriteFileAtomically(d.W("fresh").p, mem));
    EXPECT_EQ(ReadBytes(d / "fresh"), "abcd");

    EXPECT_FALSE(WriteFileAtomically(d.W("no/such/folder/f").p, "x", 1));
}

TEST(FileRewrite, HundredLeftoversMakeBeginFail)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "t", "keep"));
    XStr target = d.W("t");
    for (int n = 0; n < 100; ++n)
        ASSERT_TRUE(WriteBytes(U8(RewriteTempName(target.p, n)), "leftover"));
    XFileRewrite rw;
    EXPECT_FALSE(rw.Begin(target.p));
    EXPECT_EQ(rw.fd, -1);
    EXPECT_FALSE(WriteFileAtomically(target.p, "new", 3));
    EXPECT_EQ(ReadBytes(d / "t"), "keep");

    EXPECT_TRUE(DeleteRewriteTemps(d.W()));
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});
}

TEST(FileRewrite, DestroyedWithoutCommitLeavesTargetAlone)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "t", "old"));
    {
        XFileRewrite rw;
        ASSERT_TRUE(rw.Begin(d.W("t").p));
        EXPECT_TRUE(rw.Write("half-writ", 9, XFILE_POS_CURRENT));
    }
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});

    // Finish with commitOnFinish cleared discards as well.
    XFileRewrite rw;
    ASSERT_TRUE(rw.Begin(d.W("t").p));
    rw.commitOnFinish = false;
    EXPECT_TRUE(rw.Write("x", 1, XFILE_POS_CURRENT));
    EXPECT_TRUE(rw.Finish());
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});
    EXPECT_TRUE(rw.Finish());  // nothing open: nothing to do
}

TEST(FileRewrite, CommitAbortAndOwnTemp)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XFileRewrite rw;
    ASSERT_TRUE(rw.Begin(d.W("t").p));
    EXPECT_TRUE(rw.WriteString("line", true));
    EXPECT_TRUE(rw.Commit());
    EXPECT_EQ(ReadBytes(d / "t"), "line\r\n");

    ASSERT_TRUE(rw.BeginWithTemp(d.W("t").p, d.W("my.tmp").p));
    EXPECT_TRUE(rw.Write("z", 1, XFILE_POS_CURRENT));
    EXPECT_TRUE(rw.Abort());
    EXPECT_EQ(ReadBytes(d / "t"), "line\r\n");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});

    ASSERT_TRUE(rw.BeginWithTemp(d.W("t").p, d.W("my.tmp").p));
    EXPECT_TRUE(rw.Write("z", 1, XFILE_POS_CURRENT));
    EXPECT_TRUE(rw.Finish());
    EXPECT_EQ(ReadBytes(d / "t"), "z");

    // A commit that cannot rename removes its temporary file.
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
    ASSERT_TRUE(WriteBytes(d / "dir/inside", "x"));
    ASSERT_TRUE(rw.Begin(d.W("dir").p));
    EXPECT_FALSE(rw.Commit());
    EXPECT_EQ(Names(d.path), (std::vector<std::string>{"dir", "t"}));
}

TEST(FileRewrite, FullDiskLeavesOldContentsAndNoTemp)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "t", "old"));
    XStr target = d.W("t");
    // Files may not grow past 4 KiB: the disk is "full".
    EXPECT_EQ(cztest::InChildOnFullDisk(4096, [&] {
                  std::string big(100000, 'n');
                  return WriteFileAtomically(target.p, big.data(), big.size()) ? 11 : 0;
              }),
              0);
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});
}

// A write that failed (here: the file-size limit of a full disk) makes the
// commit fail: the target keeps its old contents and no temporary is left.
TEST(FileRewrite, FailedWriteMakesCommitFail)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "t", "old"));
    XStr target = d.W("t");
    EXPECT_EQ(cztest::InChildOnFullDisk(4096, [&] {
                  XFileRewrite rw;
                  if (!rw.Begin(target.p))
                      return 11;
                  std::string big(100000, 'n');
                  if (rw.Write(big.data(), uint32_t(big.size()), XFILE_POS_CURRENT))
                      return 12;
                  if (!rw.Write("tail", 4, XFILE_POS_START))  // a later write that fits does not undo it
                      return 13;
                  return rw.Commit() ? 14 : 0;
              }),
              0);
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});

    // The same through Finish, after a write the handle refused outright.
    XFileRewrite rw;
    ASSERT_TRUE(rw.Begin(target.p));
    EXPECT_FALSE(rw.Write(nullptr, 5, XFILE_POS_CURRENT));
    EXPECT_FALSE(rw.Finish());
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});
}

// The temporary is never more readable than the target, from its creation
// on; the replaced file keeps the target's mode and extended attributes, and
// a target that is a symbolic link stays a link to the new contents.
TEST(FileRewrite, TemporaryIsPrivateAndTargetKeepsItsAttributes)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    mode_t oldMask = umask(022);
    for (mode_t mode : {0600u, 0640u}) {
        ASSERT_TRUE(WriteBytes(d / "t", "old"));
        ASSERT_EQ(chmod((d / "t").c_str(), mode), 0);
        ASSERT_EQ(setxattr((d / "t").c_str(), "user.cz", "kept", 4, 0), 0);
        XFileRewrite rw;
        ASSERT_TRUE(rw.Begin(d.W("t").p));
        struct stat st{};
        ASSERT_EQ(fstat(rw.fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mode;
        ASSERT_TRUE(rw.Write("new", 3, XFILE_POS_CURRENT));
        ASSERT_TRUE(rw.Commit());
        ASSERT_EQ(stat((d / "t").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        char value[16] = {};
        EXPECT_EQ(getxattr((d / "t").c_str(), "user.cz", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    umask(oldMask);

    ASSERT_TRUE(WriteBytes(d / "real", "old"));
    ASSERT_EQ(symlink("real", (d / "link").c_str()), 0);
    EXPECT_TRUE(WriteFileAtomically(d.W("link").p, "new", 3));
    struct stat lst{};
    ASSERT_EQ(lstat((d / "link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(ReadBytes(d / "real"), "new");
}

// Leftovers of writers that died before their rename are removed by the next
// rewrite in the folder; those of running or lock-holding writers stay.
TEST(FileRewrite, NextRewriteRemovesDeadWritersTemporaries)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    std::string deadId = std::to_string(dead);
    const std::string deadOnes[] = {"t.p" + deadId + ".rewrite.tmp", "other.mp3.p" + deadId + ".7.rewrite.tmp"};
    const std::string kept[] = {"t.p1.rewrite.tmp",                         // pid 1 runs
                                "locked.p" + deadId + ".rewrite.tmp",       // someone holds it
                                "t.p" + std::to_string(getpid()) + ".5.rewrite.tmp",  // ours
                                "notes.p" + deadId + ".txt"};               // not a temporary
    for (const std::string& n : deadOnes)
        ASSERT_TRUE(WriteBytes(d / n, "leftover"));
    for (const std::string& n : kept)
        ASSERT_TRUE(WriteBytes(d / n, "keep"));
    int holder = open((d / kept[1]).c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    EXPECT_TRUE(WriteFileAtomically(d.W("t").p, "new", 3));
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back("t");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(d.path), expected);
    close(holder);
}
