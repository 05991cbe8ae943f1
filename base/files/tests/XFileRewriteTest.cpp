#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/tests/FsTestDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using fstest::ReadBytes;
using fstest::TempDir;
using fstest::U8;
using fstest::WriteBytes;

namespace {

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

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
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};  // files may not grow past 4 KiB: the disk is "full"
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(10);
        std::string big(100000, 'n');
        _exit(WriteFileAtomically(target.p, big.data(), big.size()) ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBytes(d / "t"), "old");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"t"});
}
