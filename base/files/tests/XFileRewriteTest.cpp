#include "base/files/XFileRewrite.h"
#include "base/files/XFileJournal.h"
#include "base/files/tests/KillHarness.h"
#include "base/files/tests/SyscallSteps.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/tests/ForkAlone.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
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

    // Long names (up to the 255-byte limit, in characters of several bytes
    // too) give short temporaries in the same folder, told apart by more
    // than their shared start.
    const std::string ascii(255, 'a'), accented = std::string(84, 'x') + [] {
        std::string e;
        for (int i = 0; i < 57; ++i)
            e += "\xc3\xa9";  // two bytes a character
        return e;
    }();
    const std::string names[] = {ascii, ascii.substr(0, 200) + std::string(55, 'b'), accented,
                                 std::string(kRewriteTempNameKept, 'k'), std::string(kRewriteTempNameKept + 1, 'k')};
    std::vector<std::string> temps;
    for (const std::string& name : names) {
        const std::string temp = U8(RewriteTempName(XStr(("/x/" + name).c_str(), true).p, 99));
        SCOPED_TRACE(name);
        ASSERT_EQ(temp.rfind("/x/", 0), 0u);
        const std::string tempName = temp.substr(3);
        EXPECT_EQ(tempName.find('/'), std::string::npos);
        EXPECT_LE(tempName.size(), 143u);
        EXPECT_TRUE(tempName.ends_with(".p" + pid + ".99.rewrite.tmp"));
        // Whole characters: the cut never splits one.
        EXPECT_EQ(U8(XStr(tempName.c_str(), true)), tempName);
        if (name.size() <= kRewriteTempNameKept)
            EXPECT_EQ(tempName, name + ".p" + pid + ".99.rewrite.tmp");
        else
            EXPECT_EQ(tempName.substr(0, 40), name.substr(0, 40));
        temps.push_back(temp);
    }
    std::sort(temps.begin(), temps.end());
    EXPECT_EQ(std::unique(temps.begin(), temps.end()), temps.end());
}

// A file whose name takes the whole 255 bytes keeps the crash-safe paths: a
// full rewrite, a move of its contents into a replacement and a replacing
// copy onto it all work, and what a dead writer left beside it goes with the
// next rewrite.
TEST(FileRewrite, LongestNamesKeepTheReplacement)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    const std::string name(255, 'n');
    const std::string path = d / name;
    const XStr target(path.c_str(), true);
    ASSERT_TRUE(WriteBytes(path, "old"));

    const pid_t dead = cztest::DeadPid();
    ASSERT_GT(dead, 0);
    // What RewriteTempName gives in the dead writer's process.
    std::string leftover = U8(RewriteTempName(target.p, 3));
    const std::string ours = ".p" + std::to_string(getpid()) + ".3.rewrite.tmp";
    ASSERT_TRUE(leftover.ends_with(ours));
    leftover = leftover.substr(0, leftover.size() - ours.size()) + ".p" + std::to_string(dead) + ".3.rewrite.tmp";
    ASSERT_TRUE(WriteBytes(leftover, "leftover"));

    EXPECT_TRUE(WriteFileAtomically(target.p, "rewritten", 9));
    EXPECT_EQ(ReadBytes(path), "rewritten");
    EXPECT_EQ(Names(d.path), std::vector<std::string>{name});

    struct stat before{}, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    XFile f;
    ASSERT_TRUE(f.OpenUpdate(target.p));
    ASSERT_TRUE(f.ShiftContents(0, 4, true));
    EXPECT_TRUE(f.HasPendingMove());
    ASSERT_TRUE(f.Write("new ", 4, XFILE_POS_START));
    ASSERT_TRUE(f.Commit());
    f.Close();
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadBytes(path), "new rewritten");

    ASSERT_TRUE(WriteBytes(d / "source", "copied"));
    EXPECT_TRUE(CopyFileWithAttributes(d.W("source"), target, false));
    EXPECT_EQ(ReadBytes(path), "copied");
    std::vector<std::string> expected{name, "source"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(d.path), expected);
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
    const pid_t dead = cztest::DeadPid();
    ASSERT_GT(dead, 0);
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

// A journal kept aside as damaged (or one found damaged now) may name a
// dead writer's temporary that is the only whole copy of its file: while it
// is there, the temporaries stay.
TEST(FileRewrite, DeadWritersTemporariesStayBesideADamagedJournal)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    const pid_t dead = cztest::DeadPid();
    ASSERT_GT(dead, 0);
    const std::string temp = "song.flac.p" + std::to_string(dead) + ".rewrite.tmp";
    for (const char* aside : {"song.flac.rewrite.journal.damaged", "song.flac.rewrite.journal.damaged.2"}) {
        SCOPED_TRACE(aside);
        ASSERT_TRUE(WriteBytes(d / temp, "the only whole copy"));
        ASSERT_TRUE(WriteBytes(d / aside, "journal bytes"));
        EXPECT_TRUE(WriteFileAtomically(d.W("t").p, "new", 3));
        EXPECT_EQ(ReadBytes(d / temp), "the only whole copy");
        ASSERT_EQ(unlink((d / aside).c_str()), 0);
    }
    {
        // Found damaged by that write: a dead writer's edit whose journal's
        // header no longer holds (a byte of the file's name in it changed).
        SCOPED_TRACE("a journal found damaged now");
        const std::string song = d / "song.flac";
        ASSERT_TRUE(WriteBytes(song, std::string(5000, 'o')));
        ASSERT_TRUE(killtest::DeadEdit(song, [](XFile& w) { return w.WriteFull(100, "fresh", 5); }));
        const std::string journal = JournalPathOf(song);
        std::string bent = ReadBytes(journal);
        constexpr size_t kFirstNameByte = 96;
        ASSERT_GT(bent.size(), kFirstNameByte);
        bent[kFirstNameByte] = char(bent[kFirstNameByte] ^ 0x20);
        ASSERT_TRUE(WriteBytes(journal, bent));
        EXPECT_TRUE(WriteFileAtomically(d.W("t").p, "new", 3));
        const std::string aside = journal + kKeptAsideJournalSuffix;
        ASSERT_EQ(ReadBytes(aside), bent) << "the journal is kept aside";
        EXPECT_EQ(ReadBytes(d / temp), "the only whole copy");
        ASSERT_EQ(unlink(aside.c_str()), 0);
    }
    // Without one, the dead writer's temporary goes.
    EXPECT_TRUE(WriteFileAtomically(d.W("t").p, "newer", 5));
    EXPECT_FALSE(std::filesystem::exists(d / temp));
}

namespace {

// The two ways a writer replaces a user's file: a move of its contents
// (committed by a rename) and a full rewrite into a temporary.
struct ReplacingWriter {
    const char* name;
    std::function<bool(const std::string& path)> write;
    std::function<std::string(const std::string& before)> result;
};

const ReplacingWriter kReplacingWriters[] = {
    {"move",
     [](const std::string& path) {
         XFile f;
         XStr p(path.c_str(), true);
         return f.OpenUpdate(p.p) && f.ShiftContents(0, 4, true) && f.Write("new ", 4, XFILE_POS_START) &&
                f.Commit();
     },
     [](const std::string& before) { return "new " + before; }},
    {"rewrite",
     [](const std::string& path) {
         XStr p(path.c_str(), true);
         return WriteFileAtomically(p.p, "rewritten", 9);
     },
     [](const std::string&) { return std::string("rewritten"); }},
};

struct Ids {
    ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

Ids IdsOf(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return {st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace

// Where the replacement cannot be the file as it is (its owner or group are
// not ours to give, a sticky folder refuses our rename over it, it has a
// second name), the writers change the file in place instead: the write
// succeeds and the file keeps its owner, group, mode and names.
TEST(FileRewrite, FileThatCannotBeReplacedIsWrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    constexpr uid_t kWriter = 61001, kOther = 61002;
    constexpr gid_t kOtherGroup = 61003;
    struct Condition {
        const char* name;
        mode_t folderMode;
        uid_t owner;
        gid_t group;
        bool secondName;
        bool replaced;  // the writer may replace the file
    };
    const Condition conditions[] = {
        {"another owner in a sticky folder", 01777, kOther, kOther, false, false},
        {"another owner", 0777, kOther, kOther, false, false},
        {"a group not the writer's", 0777, kWriter, kOtherGroup, false, false},
        {"a second name", 0777, kWriter, kWriter, true, false},
        {"the writer's own file", 0777, kWriter, kWriter, false, true},
    };
    const std::string before = "the old contents";
    int n = 0;
    for (const Condition& c : conditions) {
        for (const ReplacingWriter& w : kReplacingWriters) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            const std::string folder = d / ("c" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
            const std::string path = folder + "/song.flac";
            ASSERT_TRUE(WriteBytes(path, before));
            ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            if (c.secondName) {
                ASSERT_EQ(link(path.c_str(), (folder + "/other name").c_str()), 0);
            }
            const Ids was = IdsOf(path);
            const int status = cztest::InChildWithin(60, [&] {
                if (setgroups(0, nullptr) != 0 || setresgid(kWriter, kWriter, kWriter) != 0 ||
                    setresuid(kWriter, kWriter, kWriter) != 0)
                    return 50;
                return w.write(path) ? 0 : 1;
            });
            ASSERT_NE(status, 50) << "cannot become another user";
            EXPECT_EQ(status, 0) << "the write failed";
            EXPECT_EQ(ReadBytes(path), w.result(before));
            const Ids now = IdsOf(path);
            EXPECT_EQ(now.ino != was.ino, c.replaced);
            EXPECT_EQ(now.uid, was.uid);
            EXPECT_EQ(now.gid, was.gid);
            EXPECT_EQ(now.mode, was.mode);
            if (c.secondName) {
                EXPECT_EQ(ReadBytes(folder + "/other name"), w.result(before));
            }
            EXPECT_EQ(Names(folder).size(), c.secondName ? 2u : 1u);
        }
    }
}

// Attributes of the trusted namespace (which tmpfs keeps) go with the
// replacement; where the replacement refuses one (made to fail here, as
// when the writer lacks the privilege for them), the writers change the file
// in place and the attribute stays.
TEST(FileRewrite, AttributeTheReplacementRefusesKeepsTheFileInPlace)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    TempDir d("/dev/shm");
    if (!d.ok())
        GTEST_SKIP() << "no /dev/shm";
    const std::string path = d / "song.flac";
    const std::string before = "the old contents";
    for (const ReplacingWriter& w : kReplacingWriters) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (refused ? ", refused" : ", kept"));
            ASSERT_TRUE(WriteBytes(path, before));
            if (setxattr(path.c_str(), "trusted.cz", "kept", 4, 0) != 0)
                GTEST_SKIP() << "no trusted attributes here (needs root)";
            steptest::Plan plan;
            if (refused) {
                // The step that gives the temporary the attribute.
                const steptest::Outcome plain = steptest::Run(d.path, [&] { return w.write(path); });
                ASSERT_TRUE(plain.started) << plain.trouble;
                for (size_t k = 0; k < plain.steps.size() && plan.step < 0; ++k)
                    if (plain.steps[k].call == "fsetxattr" && plain.steps[k].target.ends_with(".rewrite.tmp"))
                        plan = {int(k), steptest::Act::Fail, EPERM};
                ASSERT_GE(plan.step, 0) << "no attribute is given to a temporary";
                ASSERT_TRUE(WriteBytes(path, before));
                ASSERT_EQ(setxattr(path.c_str(), "trusted.cz", "kept", 4, 0), 0);
            }
            const Ids was = IdsOf(path);
            const steptest::Outcome r = steptest::Run(d.path, [&] { return w.write(path); }, plan);
            EXPECT_EQ(r.exitCode, 0) << r.trouble;
            EXPECT_EQ(ReadBytes(path), w.result(before));
            EXPECT_EQ(IdsOf(path).ino != was.ino, !refused);
            char value[8] = {};
            EXPECT_EQ(getxattr(path.c_str(), "trusted.cz", value, sizeof value), 4);
            EXPECT_EQ(std::string(value, 4), "kept");
            EXPECT_EQ(Names(d.path), std::vector<std::string>{"song.flac"});
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}
