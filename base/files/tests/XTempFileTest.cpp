/*
 * Exercises temporary files, private temporary folders and scopes that move the temporary
 * location, by comparing their paths and fields with what is on disk. Tests that touch the disk
 * build an IsolatedEnv first and derive the expected paths from it. Generated names contain the
 * process id and a running number, so the tests compare successive numbers instead of fixed ones.
 * Objects sit in inner blocks where the checks after the closing brace look at what their
 * destructors left behind.
 */
#include "base/files/XTempFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "base/tests/TestSupport.h"

using cztest::IsolatedEnv;

namespace {

std::string U8(const XStr& s)
{
    return s.UTF8();
}

} // namespace

TEST(XTempFile, NamesAreProcessUniqueAndFilesLiveWithTheObject)
{
    IsolatedEnv env;
    std::string folder = env.TempFolder();
    std::string a, b;
    {
        XTempFile first("wav", nullptr);
        XTempFile second("wav", nullptr);
        a = U8(first.path);
        b = U8(second.path);
        // The folder text already ends in a slash, so the prefix follows directly. With process id
        // 120 and number 7 the file name is wavXTempFile-120-7.tmp.
        std::string stem = folder + "wavXTempFile-" + std::to_string(getpid()) + "-";
        ASSERT_EQ(a.rfind(stem, 0), 0u) << a;
        ASSERT_EQ(b.rfind(stem, 0), 0u) << b;
        // stoul stops at the first character that is not a digit, so "7.tmp" reads as 7.
        unsigned n1 = std::stoul(a.substr(stem.size()));
        unsigned n2 = std::stoul(b.substr(stem.size()));
        EXPECT_EQ(n2, n1 + 1);
        EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
        EXPECT_TRUE(cztest::Exists(a));
        EXPECT_EQ(cztest::ReadFile(a), "");
        EXPECT_EQ(cztest::ModeOf(a) & 0777, 0600u);
    }
    EXPECT_FALSE(cztest::Exists(a));
    EXPECT_FALSE(cztest::Exists(b));
}

TEST(XTempFile, ExtensionDeleteAndAssign)
{
    IsolatedEnv env;
    // A null prefix adds nothing, so the name begins right after the slash. The given extension
    // takes the place of .tmp.
    XTempFile w64(nullptr, ".W64");
    std::string p = U8(w64.path);
    EXPECT_EQ(p.substr(p.size() - 4), ".W64");
    EXPECT_EQ(p.find(".tmp"), std::string::npos);
    EXPECT_NE(p.find("/XTempFile-"), std::string::npos);

    w64.Delete();
    EXPECT_FALSE(cztest::Exists(p));
    EXPECT_EQ(U8(w64.path), p); // the text stays; deleting again is harmless
    w64.Delete();

    std::string other = env.dir / "adopted";
    cztest::WriteFile(other, "x");
    XTempFile holder("m3u", nullptr);
    std::string before = U8(holder.path);
    XStr otherW = XStr::FromUTF8(other.c_str());
    // Assign deletes the file the holder had made and takes over the given path, which the holder
    // then deletes like one of its own.
    holder.Assign(otherW.p);
    EXPECT_FALSE(cztest::Exists(before));
    holder.Create("eRR", nullptr); // re-creating deletes the adopted file
    EXPECT_FALSE(cztest::Exists(other));
    EXPECT_NE(U8(holder.path).find("eRRXTempFile-"), std::string::npos);
}

TEST(XTempFile, UnusableLocationFailsInsteadOfLooping)
{
    IsolatedEnv env;
    std::string file = env.dir / "not-a-folder";
    cztest::WriteFile(file, "x");
    // One location lacks its parent folder too, the other is a regular file where a folder is
    // needed.
    for (std::string location : {env.dir / "missing/deeper", file}) {
        cztest::EnvScope scope("XTempFolderScope_Location", location);
        XTempFile t("wav", nullptr);
        EXPECT_TRUE(t.path.IsEmpty()) << location;
        EXPECT_FALSE(t.Create(nullptr, nullptr));
        XTempFolder f("x");
        EXPECT_TRUE(f.path.IsEmpty());
    }
}

TEST(XTempFolder, PrivateFolderRemovedWithItsContent)
{
    IsolatedEnv env;
    std::string p;
    {
        XTempFolder f("dl");
        p = U8(f.path);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back(), '/');
        EXPECT_EQ(p.rfind(env.TempFolder() + "dlXTempFile-", 0), 0u) << p;
        EXPECT_EQ(cztest::ModeOf(p) & 0777, 0700u);
        // rmdir refuses a folder that is not empty, so this content makes the destructor prove
        // that it removes nested entries as well.
        mkdir((p + "sub").c_str(), 0700);
        cztest::WriteFile(p + "sub/file", "data");
        cztest::WriteFile(p + "top", "data");
    }
    EXPECT_FALSE(cztest::Exists(p));
}

TEST(XTempFolderScope, MovesTheLocationForItsLifetime)
{
    IsolatedEnv env;
    std::string system = env.TempFolder();
    EXPECT_EQ(U8(GetTempFolder()), system);
    std::string scopeFolder;
    {
        XTempFolderScope scope(L"work", false);
        ASSERT_NE(scope.lockFd, -1);
        scopeFolder = U8(scope.folder);
        EXPECT_EQ(scopeFolder, system + "work-temp");
        // The variable holds the folder without a trailing slash; GetTempFolder returns it with
        // one.
        EXPECT_STREQ(getenv("XTempFolderScope_Location"), scopeFolder.c_str());
        EXPECT_EQ(U8(GetTempFolder()), scopeFolder + "/");
        EXPECT_TRUE(cztest::Exists(scopeFolder + "/XTempFolderLock"));

        // Being declared after the scope, this object is destroyed before it, so its file goes
        // before the folder does.
        XTempFile inside("a", nullptr);
        EXPECT_EQ(U8(inside.path).rfind(scopeFolder + "/", 0), 0u);

        {
            XTempFolderScope ignored(L"other", false); // not nested: no effect
            EXPECT_EQ(ignored.lockFd, -1);
            EXPECT_EQ(U8(GetTempFolder()), scopeFolder + "/");
        }
        EXPECT_STREQ(getenv("XTempFolderScope_Location"), scopeFolder.c_str());
        {
            // With true the scope may nest. Without a name it takes numbered candidates, starting
            // at 0, inside the current location.
            XTempFolderScope nested(nullptr, true);
            ASSERT_NE(nested.lockFd, -1);
            EXPECT_EQ(U8(nested.folder), scopeFolder + "/XTempFolder-0");
            EXPECT_EQ(U8(nested.previousLocation), scopeFolder);
        }
        EXPECT_STREQ(getenv("XTempFolderScope_Location"), scopeFolder.c_str());
        EXPECT_FALSE(cztest::Exists(scopeFolder + "/XTempFolder-0"));
    }
    // The variable was not set before the scope, so it has to be gone again, not merely empty.
    EXPECT_EQ(getenv("XTempFolderScope_Location"), nullptr);
    EXPECT_EQ(U8(GetTempFolder()), system);
    EXPECT_FALSE(cztest::Exists(scopeFolder));
}

TEST(XTempFolderScope, LockedCandidatesArePassedOver)
{
    IsolatedEnv env;
    std::string system = env.TempFolder();
    // Only the call matters, not its value: mkdir below creates a single level and needs the
    // parent in place.
    XStr made = GetTempFolder();
    // Another process holds candidate 0: its lock is taken through a
    // separate open file description, which flock treats as a different
    // owner.
    std::string held = system + "XTempFolder-0";
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    int other = open((held + "/XTempFolderLock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    {
        XTempFolderScope scope;
        ASSERT_NE(scope.lockFd, -1);
        EXPECT_EQ(U8(scope.folder), system + "XTempFolder-1");
    }
    // A candidate left behind by a process that died is reused.
    close(other);
    {
        // Closing the descriptor released the lock, while the folder and its lock file stayed, so
        // candidate 0 can be taken again.
        XTempFolderScope scope;
        EXPECT_EQ(U8(scope.folder), held);
    }
}

TEST(XTempFolderScope, CandidateThatIsALinkIsNotUsed)
{
    IsolatedEnv env;
    std::string system = env.TempFolder();
    XStr made = GetTempFolder();
    cztest::ScratchDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path.c_str(), (system + "XTempFolder-0").c_str()), 0);
    XTempFolderScope scope;
    ASSERT_NE(scope.lockFd, -1);
    EXPECT_EQ(U8(scope.folder), system + "XTempFolder-1");
    // A lock file here would mean that the link had been followed.
    EXPECT_FALSE(cztest::Exists(elsewhere / "XTempFolderLock"));
}

TEST(XTempFile, ProcessUniqueIdsCount)
{
    std::string a = U8(MakeProcessUniqueId());
    std::string b = U8(MakeProcessUniqueId());
    std::string pid = std::to_string(getpid()) + "-";
    ASSERT_EQ(a.rfind(pid, 0), 0u);
    EXPECT_EQ(std::stoul(b.substr(pid.size())), std::stoul(a.substr(pid.size())) + 1);
}

TEST(XTempFile, GivesUpWhenEveryNameIsTaken)
{
    IsolatedEnv env;
    std::string folder = env.TempFolder();
    XTempFile probe("full", nullptr);
    ASSERT_FALSE(probe.path.IsEmpty());
    // Predict the next names and take them all.
    std::string id = U8(MakeProcessUniqueId());
    std::string pid = id.substr(0, id.find('-') + 1);
    // The id just fetched used up its own number, so the next name gets one more. After "120-41"
    // the loop takes 42 to 1141.
    unsigned next = std::stoul(id.substr(pid.size())) + 1;
    // The count must exceed the number of names XTempFile tries, or it would reach a free one and
    // succeed.
    for (unsigned n = next; n < next + 1100; ++n)
        cztest::WriteFile(folder + "fullXTempFile-" + pid + std::to_string(n) + ".tmp", "");
    XTempFile t("full", nullptr);
    EXPECT_TRUE(t.path.IsEmpty());
    XTempFile other("fine", nullptr); // another prefix still works
    EXPECT_FALSE(other.path.IsEmpty());
}
