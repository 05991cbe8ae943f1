/*
 * Checks that a named block of shared data is kept in a file of exactly the requested size, and
 * that separate handles, in one process or two, see the same bytes. Opening with the size the file
 * already has keeps its contents; another size, larger or smaller, starts again with zeros. The
 * fixture points the temp location at its own directory before a test body runs, so File can name
 * the backing file and the tests can inspect it directly.
 */
#include "base/process/NShareData.h"

#include "platform/tests/TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ShareDataTest : ::testing::Test {
    TestDir dir;
    void SetUp() override { setenv("XTempFolderScope_Location", dir.path().c_str(), 1); }
    std::string File(const char* name) const { return dir / (std::string("NShareData_") + name); }
};

}  // namespace

TEST_F(ShareDataTest, FirstOpenZeroesLaterOpensKeep) {
    // Both flags start as the opposite of what is expected, so the constructor has to set them.
    bool opened = false, existed = true;
    NShareData first(L"blk", 10, &opened, &existed);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(existed);
    EXPECT_EQ(ReadAll(File("blk")), std::string(10, '\0'));
    EXPECT_TRUE(first.Write("0123456789"));

    NShareData second;
    ASSERT_TRUE(second.Open(L"blk", 10, &existed));
    EXPECT_TRUE(existed);
    char got[10];
    ASSERT_TRUE(second.Read(got));
    EXPECT_EQ(std::string(got, 10), "0123456789");

    NShareData bigger;
    ASSERT_TRUE(bigger.Open(L"blk", 20, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(ReadAll(File("blk")), std::string(20, '\0'));

    // A smaller size starts zeroed too: nothing of the old block is kept.
    ASSERT_TRUE(bigger.Write("abcdefghijklmnopqrst"));
    NShareData smaller;
    ASSERT_TRUE(smaller.Open(L"blk", 5, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(ReadAll(File("blk")), std::string(5, '\0'));
    struct stat st;
    ASSERT_EQ(stat(File("blk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShareDataTest, BlockWrittenByChildIsReadByParent) {
    NShareData parent(L"shared", 16);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NShareData child(L"shared", 16);
        child.Lock();  // a read-modify-write under the lock
        char block[16] = {};
        bool ok = child.Read(block);
        // The text has 15 characters, so its terminating zero fills the 16th byte.
        memcpy(block, "from the child!", 16);
        ok = ok && child.Write(block);
        child.Unlock();
        // _exit skips the exit handlers and buffers copied from the parent by fork.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char got[16];
    ASSERT_TRUE(parent.Read(got));
    EXPECT_STREQ(got, "from the child!");
}

TEST_F(ShareDataTest, ShortenedFileFailsTheRead) {
    NShareData data(L"short", 8);
    ASSERT_EQ(truncate(File("short").c_str(), 5), 0);
    char got[8];
    EXPECT_FALSE(data.Read(got));
    data.Close();
    EXPECT_FALSE(data.Read(got));
    EXPECT_FALSE(data.Write(got));
}
