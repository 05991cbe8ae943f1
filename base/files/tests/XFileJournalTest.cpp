#include "base/files/XFileJournal.h"

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/files/tests/KillHarness.h"
#include "base/process/Startup.h"
#include "base/system/AppLog.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/ForkAlone.h"
#include "base/tests/TestSupport.h"
#include "base/text/Crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fstest::Names;
using killtest::DeadEdit;
using fstest::ReadBytes;
using fstest::TempDir;
using fstest::WriteBytes;

namespace {

std::string Pattern(size_t n, int seed = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 7 + i / 251 + size_t(seed) * 13) % 26);
    return s;
}

XStr W(const std::string& path)
{
    return XStr(path.c_str(), true);
}

// Opens the file as every reader of the program does (a dead writer's
// journal applied first) and gives its bytes.
std::string OpenAndRead(const std::string& path)
{
    return killtest::ReadThroughOpen(path);
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// In memory when it can be: the flushes cost nothing there, and a kill
// loses nothing that a flush would keep.
struct ShmDir : TempDir {
    ShmDir() : TempDir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr) {}
};

// Where a journal's header ends before its name.
constexpr size_t kHeaderFixed = killtest::kJournalHeaderFixed;

// The journal as a crash of the system leaves it for the next boot: its
// unflushed notes of the file's state are not asked then, so a test may
// put the file's bytes back by hand.
using killtest::FromAnotherBoot;

// The journal as a crash of the system can leave it with its notes (which
// are never flushed) lost: the two slots that hold them empty.
std::string WithoutNotes(std::string journal)
{
    constexpr size_t kNotes = 2 * 80;
    JournalContents c;
    if (ParseJournal(journal, c) && c.notesAt + kNotes <= journal.size())
        std::fill(journal.begin() + std::ptrdiff_t(c.notesAt), journal.begin() + std::ptrdiff_t(c.notesAt + kNotes),
                  '\0');
    return journal;
}

struct JournalFixture {
    ShmDir d;
    std::string path, journal;
    std::string old = Pattern(5000);
    // A write of 300 bytes at 100 and the file it makes.
    std::string fresh = Pattern(300, 6);
    std::string written;
    JournalFixture()
    {
        path = d / "song.flac";
        journal = JournalPathOf(path);
        WriteBytes(path, old);
        written = old;
        written.replace(100, fresh.size(), fresh);
    }
};

}  // namespace

TEST(FileJournal, NameIsBesideTheFileAndShortForLongNames)
{
    EXPECT_EQ(JournalPathOf("/m/a.flac"), "/m/a.flac.rewrite.journal");
    EXPECT_EQ(JournalPathOf("a.flac"), "a.flac.rewrite.journal");
    const std::string longName(255, 'n');
    const std::string j = JournalPathOf("/m/" + longName);
    EXPECT_EQ(j.rfind("/m/", 0), 0u);
    EXPECT_LE(j.size() - 3, 143u);
    EXPECT_NE(j, JournalPathOf("/m/" + longName.substr(0, 254) + "x"));
    EXPECT_TRUE(IsJournalName("a.flac.rewrite.journal"));
    EXPECT_FALSE(IsJournalName(".rewrite.journal"));
    EXPECT_FALSE(IsJournalName("a.flac"));
    // What a journal found damaged is renamed to, and what is not that.
    for (const char* aside : {"a.flac.rewrite.journal.damaged", "a.flac.rewrite.journal.damaged.17"})
        EXPECT_TRUE(IsKeptAsideJournalName(aside)) << aside;
    for (const char* other : {"a.flac.rewrite.journal", "a.flac.damaged", ".rewrite.journal.damaged",
                              "a.flac.rewrite.journal.damaged.", "a.flac.rewrite.journal.damaged.2x",
                              "a.flac.rewrite.journal.2"})
        EXPECT_FALSE(IsKeptAsideJournalName(other)) << other;
}

// A write of a user's file keeps the journal only while the edit lasts; a
// writer that dies leaves it, and the next open puts the old file back.
TEST(FileJournal, DeadWritersEditIsRolledBackByTheNextOpen)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    {
        XFile w;
        ASSERT_TRUE(w.OpenUpdateMedia(W(f.path).p));
        ASSERT_TRUE(w.WriteFull(100, "new", 3));
        EXPECT_TRUE(Exists(f.journal));
        ASSERT_TRUE(w.Commit());
        EXPECT_FALSE(Exists(f.journal));
    }
    ASSERT_TRUE(WriteBytes(f.path, f.old));
    ASSERT_TRUE(DeadEdit(f.path, [](XFile& w) {
        return w.WriteFull(100, "new", 3) && w.SetSize(2000) && w.WriteFull(4000, "tail", 4);
    }));
    EXPECT_NE(ReadBytes(f.path), f.old);
    EXPECT_TRUE(Exists(f.journal));
    EXPECT_EQ(OpenAndRead(f.path), f.old);
    EXPECT_EQ(Names(f.d.path), std::vector<std::string>{"song.flac"});
}

// A media handle that keeps its reads (as the scan's worker opens files)
// keeps the file as the open's recovery left it, not as the open first saw it.
TEST(FileJournal, KeptMediaReadsSeeTheRecoveredFile)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    ASSERT_TRUE(DeadEdit(f.path, [](XFile& w) { return w.WriteFull(100, "new", 3) && w.SetSize(2000); }));
    ASSERT_EQ(ReadBytes(f.path).size(), 2000u);
    XFile::KeepMediaReads(true);
    struct Restore {
        ~Restore() { XFile::KeepMediaReads(false); }
    } restore;
    XFile r;
    ASSERT_TRUE(r.OpenReadMedia(W(f.path).p));
    EXPECT_FALSE(Exists(f.journal));
    EXPECT_EQ(r.GetSize(), int64_t(f.old.size()));
    std::string back(f.old.size() + 10, '\0');
    uint64_t got = 0;
    ASSERT_TRUE(r.ReadFull(0, back.data(), back.size(), &got));
    back.resize(size_t(got));
    EXPECT_EQ(back, f.old);
}

// A journal cut anywhere, or zeros where it was never written (the writer
// died while writing it, before the file changed under it; a crash lost
// what was not flushed, its notes too), is never applied, and goes. A
// record cut after others undoes only those.
TEST(FileJournal, TornJournalIsIgnoredAndRemoved)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // The file was saved before the edit began, as a user's file is: a
    // time in the same tick of the file system's clock as the journal's
    // birth would leave the journal emptied below one that may have been
    // emptied after the file changed.
    const timespec saved[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.path.c_str(), saved, 0), 0);
    const std::string first = Pattern(300, 1), second = Pattern(200, 2);
    ASSERT_TRUE(DeadEdit(f.path, [&](XFile& w) {
        return w.WriteFull(100, first.data(), first.size()) && w.WriteFull(3000, second.data(), second.size());
    }));
    // Torn on disk by a crash of the system: the file's state is put back
    // below by hand, as the crash could have left it.
    const std::string full = WithoutNotes(FromAnotherBoot(ReadBytes(f.journal)));
    JournalContents c;
    ASSERT_TRUE(ParseJournal(full, c));
    // Each write's saved bytes, then its seal.
    ASSERT_EQ(c.records.size(), 4u);
    const size_t secondStart = size_t(c.records[2].at) - 16;
    std::string afterFirst = f.old;
    afterFirst.replace(100, first.size(), first);
    // A file the crash left unchanged keeps the times it had when the edit
    // began.
    const timespec began[2] = {{0, UTIME_OMIT}, {c.mtimeSec, long(c.mtimeNsec)}};
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        // Cut within the second write's records: only the first write had
        // happened. All of it there, but zeros: never on disk.
        const std::string file = cut >= secondStart && cut < full.size() ? afterFirst : f.old;
        ASSERT_TRUE(WriteBytes(f.path, file));
        ASSERT_EQ(utimensat(AT_FDCWD, f.path.c_str(), began, 0), 0);
        ASSERT_TRUE(WriteBytes(f.journal, cut < full.size() ? full.substr(0, cut) : std::string(cut, '\0')));
        ASSERT_TRUE(OpenAndRead(f.path) == f.old) << "cut at " << cut;
        ASSERT_EQ(Names(f.d.path), std::vector<std::string>{"song.flac"}) << "cut at " << cut;
    }
}

// A journal emptied or cut short in its header, marks or notes after its
// file changed under it (a bad block, a program that synchronises folders)
// was not torn by its writer, which tears it only before the file's first
// change: the file is left as it is and the journal kept aside, whether the
// file's open or a walk of its folder finds it.
TEST(FileJournal, JournalCutShortAfterTheFileChangedIsKeptAside)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::string aside = f.journal + ".damaged";
    const struct {
        const char* name;
        size_t keep;  // bytes kept; past the header: into the notes
    } cuts[] = {
        {"emptied", 0},
        {"cut in the header", kHeaderFixed / 2},
        {"cut in the notes", SIZE_MAX},
    };
    for (bool walk : {false, true}) {
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::string(cut.name) + (walk ? ", found by a walk" : ", found by the open"));
            ASSERT_TRUE(WriteBytes(f.path, f.old));
            ASSERT_TRUE(DeadEdit(f.path, [&](XFile& w) { return w.WriteFull(100, f.fresh.data(), f.fresh.size()); }));
            const std::string full = ReadBytes(f.journal);
            JournalContents c;
            ASSERT_TRUE(ParseJournal(full, c));
            const size_t keep = cut.keep == SIZE_MAX ? size_t(c.notesAt) + 10 : cut.keep;
            // Cut where it lies, as a bad block or a program that
            // synchronises folders does.
            ASSERT_EQ(truncate(f.journal.c_str(), off_t(keep)), 0);
            if (walk) {
                EXPECT_EQ(RecoverJournalFile(f.journal), JournalRecovery::Damaged);
                EXPECT_TRUE(ReadBytes(f.path) == f.written);
            } else {
                EXPECT_TRUE(OpenAndRead(f.path) == f.written);
            }
            EXPECT_FALSE(Exists(f.journal));
            EXPECT_TRUE(ReadBytes(aside) == full.substr(0, keep));
            unlink(aside.c_str());
        }
    }
}

// A byte changed anywhere in a journal never makes recovery write anything
// but the old bytes. Where it hits bytes a checksum covers (the header, a
// record the notes count as on disk), the journal was damaged after it was
// written (no writer's stop leaves that): the file is left as found, and
// the journal is kept aside under another name, so that the old bytes can
// still be had. Elsewhere (a note or a mark, which fall back to their other
// slot; bytes that mean nothing) it is applied or goes.
TEST(FileJournal, DamagedJournalIsKeptAsideAndNeverApplied)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::string fresh = Pattern(300, 3);
    ASSERT_TRUE(DeadEdit(f.path, [&](XFile& w) { return w.WriteFull(100, fresh.data(), fresh.size()); }));
    // Judged by its checksums alone (the file is put back by hand).
    const std::string written = ReadBytes(f.path), full = FromAnotherBoot(ReadBytes(f.journal));
    JournalContents c;
    ASSERT_TRUE(ParseJournal(full, c));
    ASSERT_FALSE(c.damaged);
    // The write's saved bytes and its seal.
    ASSERT_EQ(c.records.size(), 2u);
    const size_t headerEnd = kHeaderFixed + c.name.size() + 4;
    const size_t recordFrom = size_t(c.records[0].at) - 16,
                 recordTo = size_t(c.records.back().at) + c.records.back().fixed.size() + 4;
    const std::string aside = f.journal + ".damaged";
    for (size_t at = 0; at < full.size(); ++at) {
        std::string bent = full;
        bent[at] = char(bent[at] ^ 0x20);
        ASSERT_TRUE(WriteBytes(f.path, written));
        ASSERT_TRUE(WriteBytes(f.journal, bent));
        const std::string now = OpenAndRead(f.path);
        ASSERT_FALSE(Exists(f.journal)) << at;
        if (at < headerEnd || (at >= recordFrom && at < recordTo)) {
            ASSERT_TRUE(now == written) << "byte " << at << " changed: the file is not as found";
            ASSERT_TRUE(ReadBytes(aside) == bent) << "byte " << at << " changed: the journal is not kept aside";
            ASSERT_EQ(unlink(aside.c_str()), 0);
        } else {
            ASSERT_TRUE(now == written || now == f.old) << "byte " << at << " changed";
            ASSERT_FALSE(Exists(aside)) << "byte " << at << " changed";
        }
    }
}

// A journal whose file is no longer the one it was kept for (another file
// put at the name, the file put back from an older copy) is never applied.
TEST(FileJournal, IdentityMismatchIsNeverApplied)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::string other = Pattern(5000, 9);
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"another file at the name",
         [&] {
             WriteBytes(f.d / "other", other);
             rename((f.d / "other").c_str(), f.path.c_str());
         }},
        {"the same file, changed last before the edit",
         [&] {
             WriteBytes(f.path, other);
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, f.path.c_str(), old, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        ASSERT_TRUE(DeadEdit(f.path, [](XFile& w) { return w.WriteFull(10, "xyz", 3); }));
        ASSERT_TRUE(Exists(f.journal));
        c.change();
        EXPECT_EQ(OpenAndRead(f.path), other);
        EXPECT_FALSE(Exists(f.journal));
    }
}

// A dead writer's journal is applied only to the file as the writer left
// it: another program that changed the file in place afterwards (its
// journal not applied, since it knows nothing of it) keeps its change, and
// the journal goes aside, within the boot and after a crash of the system
// (where the notes tell nothing). Among the changes ones that put the old
// bytes back (undoing the writer's move once more would break them: a
// growth's reads past the end, a shrink's shifts the file) and ones that
// keep the length (their bytes over the edit's, or in front of its move).
TEST(FileJournal, FileChangedAfterTheWriterDiedIsLeftAsItIs)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // A second name: the move happens in place.
    ASSERT_EQ(link(f.path.c_str(), (f.d / "second name").c_str()), 0);
    const auto pwriteAt = [&](int64_t at, const std::string& bytes) {
        const int fd = open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        close(fd);
    };
    struct Case {
        const char* name;
        std::function<bool(XFile&)> edit;
        std::function<void()> change;
    } cases[] = {
        {"rewritten whole with other bytes", [](XFile& w) { return w.WriteFull(100, "new", 3) && w.SetSize(2000); },
         [&] { WriteBytes(f.path, Pattern(3000, 4)); }},
        {"the old bytes put back after a growth",
         [](XFile& w) { return w.ShiftContents(1000, 700, true) && w.WriteFull(1000, "tag", 3); },
         [&] { WriteBytes(f.path, f.old); }},
        {"the old bytes put back after a shrink",
         [](XFile& w) { return w.ShiftContents(3000, -1000, false) && w.WriteFull(10, "tag", 3); },
         [&] { WriteBytes(f.path, f.old); }},
        {"the edit's bytes written over, the length kept", [](XFile& w) { return w.WriteFull(10, "xyz", 3); },
         [&] { pwriteAt(0, Pattern(64, 11)); }},
        // A tagger's save of its tag in front of the audio the edit moved,
        // in place: blocks the move never touched.
        {"bytes in front of a move changed, the length kept",
         [](XFile& w) { return w.ShiftContents(1000, 700, true); }, [&] { pwriteAt(10, Pattern(64, 12)); }},
    };
    // The report goes to the application log of this test's own profile.
    cztest::EnvScope appData{"_APPDATA_OVERRIDE", f.d / "appdata"};
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    AppLogReopenForTests();
    const std::string appLog = f.d / "appdata/Cadenzio/AppLog.txt";
    for (bool crash : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (crash ? ", after a crash of the system" : ""));
            ASSERT_TRUE(WriteBytes(f.path, f.old));
            ASSERT_TRUE(DeadEdit(f.path, c.edit));
            ASSERT_TRUE(Exists(f.journal));
            if (crash) {
                ASSERT_TRUE(WriteBytes(f.journal, FromAnotherBoot(ReadBytes(f.journal))));
            }
            c.change();
            const std::string theirs = ReadBytes(f.path);
            const size_t logged = ReadBytes(appLog).size();
            EXPECT_TRUE(OpenAndRead(f.path) == theirs);
            EXPECT_FALSE(Exists(f.journal));
            EXPECT_EQ(unlink((f.journal + kKeptAsideJournalSuffix).c_str()), 0) << "the journal is not kept aside";
            const std::string log = ReadBytes(appLog);
            const std::string report = log.substr(std::min(logged, log.size()));
            EXPECT_NE(report.find("was changed by another program"), std::string::npos) << report;
            EXPECT_NE(report.find(f.journal + kKeptAsideJournalSuffix), std::string::npos) << report;
        }
    }
}

// After a crash of the system the file's times and the journal's notes
// tell nothing: the journal is applied only where the file's 512-byte
// blocks that the edit touched each hold a state the edit sealed (as it
// was, as a change left it; a write cut short leaves each block one or the
// other) and its length is one the edit can have left. Anything else is
// another program's save: the file is left as that program left it, the
// journal kept aside and the open told so.
TEST(FileJournal, JournalIsAppliedOnlyToBlocksInStatesItSealed)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // [600, 1600) written (blocks 1 and 3 in part, 2 whole), then the file
    // cut to 3500 (in block 6).
    const std::string tag = Pattern(1000, 3);
    std::string edited = f.old.substr(0, 3500);
    edited.replace(600, tag.size(), tag);
    const auto changed = [&](size_t at, const std::string& bytes) {
        std::string s = edited;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    const std::string other = Pattern(512, 8);
    struct Case {
        const char* name;
        std::string file;  // the file when the program opens it again
        bool applied;      // else kept aside, the file left as it is
    } cases[] = {
        {"as the edit left it", edited, true},
        {"a byte changed in a block the edit never touched", changed(100, "!"), true},
        {"a written block back to its old bytes, as a write cut short leaves it",
         changed(1024, f.old.substr(1024, 512)), true},
        {"its old length and bytes back past the cut, as a lost cut leaves it", edited + f.old.substr(3500), true},
        {"a byte changed in a block the edit wrote", changed(1200, "!"), false},
        {"a byte changed in a block the edit wrote in part, where it did not write", changed(550, "!"), false},
        {"a written block of other bytes", changed(1024, other), false},
        {"a byte longer", edited + "!", false},
        {"cut shorter than the edit cut it", edited.substr(0, 3000), false},
        {"its old length back with other bytes past the cut", edited + Pattern(1500, 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        ASSERT_TRUE(
            DeadEdit(f.path, [&](XFile& w) { return w.WriteFull(600, tag.data(), tag.size()) && w.SetSize(3500); }));
        ASSERT_TRUE(ReadBytes(f.path) == edited);
        ASSERT_TRUE(WriteBytes(f.journal, FromAnotherBoot(ReadBytes(f.journal))));
        // Written in place, as another program saves.
        const int fd = open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, c.file.data(), c.file.size(), 0), ssize_t(c.file.size()));
        ASSERT_EQ(ftruncate(fd, off_t(c.file.size())), 0);
        close(fd);
        testing::internal::CaptureStderr();
        const JournalRecovery r = RecoverJournalOf(f.path);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(Exists(f.journal));
        if (c.applied) {
            EXPECT_EQ(r, JournalRecovery::Done);
            // The edit undone; a byte it never touched stays as changed.
            std::string expected = f.old;
            for (size_t i = 0; i < 512; ++i)
                if (c.file[i] != edited[i])
                    expected[i] = c.file[i];
            EXPECT_TRUE(ReadBytes(f.path) == expected);
            EXPECT_FALSE(Exists(f.journal + kKeptAsideJournalSuffix));
        } else {
            EXPECT_EQ(r, JournalRecovery::NotApplied);
            EXPECT_TRUE(ReadBytes(f.path) == c.file);
            EXPECT_NE(said.find("was changed by another program"), std::string::npos) << said;
            EXPECT_EQ(unlink((f.journal + kKeptAsideJournalSuffix).c_str()), 0) << "the journal is not kept aside";
        }
    }
}

// A journal of the earlier format (its changes not sealed) cannot tell
// whether another program changed the file since: it is kept aside and
// reported, the file left as it is, rather than applied blind. One that
// saved nothing, of a file of its length at the start, goes.
TEST(FileJournal, JournalOfTheEarlierFormatIsKeptAside)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // The header's magic of that format (its CRC made again).
    const auto earlier = [](std::string journal, size_t cut) {
        journal[7] = '2';
        EXPECT_TRUE(killtest::ResealJournalHeader(journal));
        return journal.substr(0, cut);
    };
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "with saved bytes" : "with nothing saved");
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        ASSERT_TRUE(DeadEdit(f.path, [&](XFile& w) { return w.WriteFull(100, f.fresh.data(), f.fresh.size()); }));
        JournalContents c;
        const std::string journal = ReadBytes(f.journal);
        ASSERT_TRUE(ParseJournal(journal, c));
        // Without its records, nor the notes that count them.
        const std::string bytes = saved ? earlier(journal, journal.size())
                                        : WithoutNotes(earlier(journal, size_t(c.records[0].at) - 16));
        ASSERT_TRUE(ParseJournal(bytes, c));
        ASSERT_EQ(c.format, 3u - 1u);
        ASSERT_TRUE(WriteBytes(f.journal, bytes));
        testing::internal::CaptureStderr();
        const JournalRecovery r = RecoverJournalOf(f.path);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ReadBytes(f.path) == f.written);
        EXPECT_FALSE(Exists(f.journal));
        if (saved) {
            EXPECT_EQ(r, JournalRecovery::NotApplied);
            EXPECT_NE(said.find("earlier version"), std::string::npos) << said;
            EXPECT_TRUE(ReadBytes(f.journal + kKeptAsideJournalSuffix) == bytes);
            unlink((f.journal + kKeptAsideJournalSuffix).c_str());
        } else {
            EXPECT_EQ(r, JournalRecovery::Done);
            EXPECT_FALSE(Exists(f.journal + kKeptAsideJournalSuffix));
        }
    }
}

// A change of the file's times (or mode) alone after the writer died is no
// change of the file: touched, copied over with its times kept (older than
// the edit), given another mode, it still holds what the writer left, and
// the journal takes it back to the old file.
TEST(FileJournal, TimesAloneChangedAfterTheWriterDiedAreNoChange)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // A second name: the move happens in place.
    ASSERT_EQ(link(f.path.c_str(), (f.d / "second name").c_str()), 0);
    const struct {
        const char* name;
        std::function<bool(XFile&)> edit;
    } edits[] = {
        {"a write", [](XFile& w) { return w.WriteFull(10, "xyz", 3); }},
        {"room made and written", [](XFile& w) { return w.ShiftContents(1000, 700, true) && w.WriteFull(1000, "tag", 3); }},
        {"a write and the end cut", [](XFile& w) { return w.WriteFull(10, "xyz", 3) && w.SetSize(4000); }},
    };
    const struct {
        const char* name;
        std::function<int(const std::string&)> change;
    } changes[] = {
        {"touched", [](const std::string& p) { return utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }},
        {"given older times",
         [](const std::string& p) {
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             return utimensat(AT_FDCWD, p.c_str(), old, 0);
         }},
        {"given another mode", [](const std::string& p) { return chmod(p.c_str(), 0640); }},
    };
    for (const auto& e : edits) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(e.name) + ", " + c.name);
            ASSERT_TRUE(WriteBytes(f.path, f.old));
            FileJournal::SetMoveStepForTests(256);
            ASSERT_TRUE(DeadEdit(f.path, e.edit));
            FileJournal::SetMoveStepForTests(0);
            ASSERT_TRUE(Exists(f.journal));
            ASSERT_EQ(c.change(f.path), 0);
            EXPECT_TRUE(OpenAndRead(f.path) == f.old);
            EXPECT_FALSE(Exists(f.journal));
        }
    }
}

// A growth whose moved bytes all went past the file's old end is undone by
// cutting the file back. A journal of one whose file was cut back already
// (as a writer that gave back the room of a failed edit did) is applied
// without the copies that are gone, and goes: the file stays the old one
// and can be edited again.
TEST(FileJournal, GrowthCutBackAlreadyIsUndoneAgain)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    // A second name: the move happens in place.
    ASSERT_EQ(link(f.path.c_str(), (f.d / "second name").c_str()), 0);
    FileJournal::SetMoveStepForTests(4096);
    ASSERT_TRUE(DeadEdit(f.path, [&](XFile& w) {
        return w.ShiftContents(4000, 3000, false) && ftruncate(w.fd, off_t(f.old.size())) == 0;
    }));
    FileJournal::SetMoveStepForTests(0);
    ASSERT_TRUE(ReadBytes(f.path) == f.old);
    // Applied as its records and slots say, whatever the notes say.
    ASSERT_TRUE(WriteBytes(f.journal, FromAnotherBoot(ReadBytes(f.journal))));
    EXPECT_TRUE(OpenAndRead(f.path) == f.old);
    EXPECT_FALSE(Exists(f.journal));
    XFile w;
    ASSERT_TRUE(w.OpenUpdateMedia(W(f.path).p));
    EXPECT_TRUE(w.WriteFull(100, f.fresh.data(), f.fresh.size()) && w.Commit());
    w.Close();
    EXPECT_TRUE(ReadBytes(f.path) == f.written);
}

// An edit whose one change was a write declared its last is complete once
// its journal is on disk: the journal keeps the write's bytes. A journal
// that comes back beside the file (its removal lost by a power cut, within
// the boot or after a crash of the system) is never applied to the file
// that holds the write; one whose write did not reach the file whole (cut
// short, lost by a crash) completes it. Only a rollback its writer began
// (the write marked undone) goes on to the old file. The write spans
// blocks, so that a stop in it leaves some of them written.
TEST(FileJournal, DeclaredLastWriteIsCompleteOnceItsJournalIs)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::string fresh = Pattern(1500, 6);
    std::string written = f.old;
    written.replace(100, fresh.size(), fresh);
    // Cut short where a kill stops it: at a block boundary of the file.
    std::string half = f.old;
    half.replace(100, 1024 - 100, fresh.substr(0, 1024 - 100));
    // The mark its writer's rollback flushes before it restores a byte.
    const auto rollbackBegun = [](const std::string& journal) {
        JournalContents j;
        if (!ParseJournal(journal, j) || j.records.empty())
            return std::string();
        std::string m;
        for (uint64_t v : {uint64_t(1), uint64_t(j.records.size() - 1), j.nonce})
            for (int i = 0; i < 8; ++i)
                m += char(v >> (8 * i));
        m.append(4, '\0');
        const uint32_t crc = Crc32(m.data(), m.size());
        for (int i = 0; i < 4; ++i)
            m += char(crc >> (8 * i));
        std::string out = journal;
        out.replace(size_t(j.marksAt + 32), m.size(), m);
        return out;
    };
    struct Case {
        const char* name;
        bool anotherBoot;
        const std::string* fileThen;  // the file as the journal comes back (null: as the write left it)
        bool rollbackBegun;
        const std::string& expected;
    } cases[] = {
        {"finished, the journal back within the boot", false, nullptr, false, written},
        {"finished, the journal back after a crash of the system", true, nullptr, false, written},
        {"the write cut short", true, &half, false, written},
        {"the write lost by the crash", true, &f.old, false, written},
        {"the write cut short, its rollback begun", true, &half, true, f.old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        std::string journal;
        {
            XFile w;
            ASSERT_TRUE(w.OpenUpdateMedia(W(f.path).p));
            ASSERT_TRUE(w.WriteLast(100, fresh.data(), fresh.size()));
            journal = ReadBytes(f.journal);
            ASSERT_TRUE(w.Commit());
        }
        ASSERT_EQ(ReadBytes(f.path), written);
        ASSERT_FALSE(Exists(f.journal));
        if (c.fileThen) {
            // What the disk can hold after the crash: the bytes put back by
            // hand keep the file's identity.
            const int fd = open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, c.fileThen->data(), c.fileThen->size(), 0), ssize_t(c.fileThen->size()));
            close(fd);
        }
        if (c.rollbackBegun)
            journal = rollbackBegun(journal);
        ASSERT_FALSE(journal.empty());
        ASSERT_TRUE(WriteBytes(f.journal, c.anotherBoot ? FromAnotherBoot(journal) : journal));
        EXPECT_TRUE(OpenAndRead(f.path) == c.expected) << "the file is neither what the edit left nor what it expects";
        EXPECT_FALSE(Exists(f.journal));
    }
}

// On a disk, an edit of one declared last write ends in the background: the
// commit returns once the file holds the write (the journal, on disk, makes
// the edit complete), and the file's flush and the journal's removal follow
// on a thread of their own. Until they end the edit keeps the file locked
// and this process's next open of it waits; a writer killed meanwhile
// leaves the new file.
TEST(FileJournal, EditOfOneDeclaredWriteEndsInTheBackground)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::string& fresh = f.fresh;
    const std::string& written = f.written;
    const auto edit = [&](const std::string& bytes, uint64_t at) {
        XFile w;
        return w.OpenUpdateMedia(W(f.path).p) && w.WriteLast(at, bytes.data(), bytes.size()) && w.Commit();
    };

    const pid_t pid = cztest::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FileJournal::SetEndInBackgroundForTests(true);
        FileJournal::HoldEditEndsForTests(true);
        if (!edit(fresh, 100))
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the edit failed: " << status;
    EXPECT_TRUE(Exists(f.journal)) << "killed before its end";
    EXPECT_EQ(OpenAndRead(f.path), written);
    EXPECT_FALSE(Exists(f.journal));

    // Runs the work on a thread of its own while the end is held: one that
    // does not wait for the end is done while it is held; one that waits is
    // not, however long it is given. Then lets the end go and gives the
    // work's answer.
    const auto waitsForTheEnd = [&](const char* what, const std::function<bool()>& work) {
        std::mutex m;
        std::condition_variable finished;
        bool done = false, ok = false;
        std::thread t([&] {
            const bool r = work();
            std::lock_guard<std::mutex> lock(m);
            ok = r;
            done = true;
            finished.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            EXPECT_FALSE(finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }))
                << what << " did not wait for the end of the edit";
        }
        FileJournal::HoldEditEndsForTests(false);
        t.join();
        return ok;
    };

    // Whatever assertion ends the test, the ends are let go and the
    // process's later tests end their edits as the program does: a hold
    // left on would hang them instead of failing this one.
    struct Restore {
        ~Restore()
        {
            FileJournal::HoldEditEndsForTests(false);
            FileJournal::SetEndInBackgroundForTests(false);
        }
    } restore;
    ASSERT_TRUE(WriteBytes(f.path, f.old));
    FileJournal::SetEndInBackgroundForTests(true);
    FileJournal::HoldEditEndsForTests(true);
    ASSERT_TRUE(edit(fresh, 100));
    EXPECT_EQ(ReadBytes(f.path), written);
    EXPECT_TRUE(Exists(f.journal));
    const int other = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the ending edit must keep the file locked";
    // The next edit opens the file without retrying a busy one: its open
    // waits for the end instead of finding the file locked.
    EXPECT_TRUE(waitsForTheEnd("the next edit", [&] {
        XFile w;
        return w.Open(W(f.path).p, XFILE_READWRITE, int(XFILE_OPEN_EXISTING | XFILE_JOURNAL), false, true) &&
               w.WriteLast(0, "next", 4) && w.Commit();
    }));
    WaitForEditEnds();
    std::string twice = written;
    twice.replace(0, 4, "next");
    EXPECT_EQ(ReadBytes(f.path), twice);
    EXPECT_FALSE(Exists(f.journal));
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);

    // A move of the file waits for the end too: until then the journal is
    // found by the file's name.
    FileJournal::HoldEditEndsForTests(true);
    ASSERT_TRUE(edit("more", 8));
    EXPECT_TRUE(waitsForTheEnd("the move", [&] {
        return MoveFile(W(f.path), W(f.d / "moved.flac")) && !Exists(f.journal);
    }));
    FileJournal::SetEndInBackgroundForTests(false);
    EXPECT_EQ(Names(f.d.path), std::vector<std::string>{"moved.flac"});
}

// The declared last write is the edit's last: a change after it is refused
// and the edit goes back whole at the commit.
TEST(FileJournal, ChangeAfterTheDeclaredLastWriteIsRefused)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    const std::function<bool(XFile&)> changes[] = {
        [](XFile& w) { return w.WriteFull(3000, "more", 4); },
        [](XFile& w) { return w.SetSize(2000); },
        [](XFile& w) { return w.ShiftContents(4000, 100, true); },
    };
    for (const auto& change : changes) {
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        XFile w;
        ASSERT_TRUE(w.OpenUpdateMedia(W(f.path).p));
        ASSERT_TRUE(w.WriteLast(100, "new", 3));
        EXPECT_FALSE(change(w));
        EXPECT_FALSE(w.Commit());
        w.Close();
        EXPECT_EQ(ReadBytes(f.path), f.old);
        EXPECT_EQ(Names(f.d.path), std::vector<std::string>{"song.flac"});
    }
}

// Only the edit whose journal can never be applied again leaves the removal
// of its journal unflushed; every other edit flushes the folder after it, so
// that a power cut never brings back a journal that would roll a finished
// edit back.
TEST(FileJournal, FolderIsFlushedAfterTheJournalUnlessTheEditIsOneDeclaredWrite)
{
    ShmDir d;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "song.flac";
    struct Case {
        const char* name;
        std::function<bool(XFile&)> edit;
        bool folderFlushed;
    } cases[] = {
        {"one declared last write", [](XFile& w) { return w.WriteLast(100, "new", 3); }, false},
        {"one write", [](XFile& w) { return w.WriteFull(100, "new", 3); }, true},
        {"a write, then the declared last", [](XFile& w) { return w.WriteFull(10, "a", 1) && w.WriteLast(100, "new", 3); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path, Pattern(5000)));
        const steptest::Outcome r = steptest::Run(d.path, [&] {
            XFile w;
            return w.OpenUpdateMedia(W(path).p) && c.edit(w) && w.Commit();
        });
        ASSERT_TRUE(r.started) << r.trouble;
        ASSERT_EQ(r.exitCode, 0);
        bool removed = false, flushedAfter = false;
        for (const steptest::Step& s : r.steps) {
            removed = removed || s.call == "unlink";
            flushedAfter = flushedAfter || (removed && s.call == "fsync" && s.target == d.path);
        }
        EXPECT_TRUE(removed);
        EXPECT_EQ(flushedAfter, c.folderFlushed);
    }
}

// While its writer lives (and holds its lock) a journal is never applied:
// readers see the edit going on, and it ends as the writer ends it.
TEST(FileJournal, LiveWritersJournalIsLeftAlone)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        alarm(30);
        XFile w;
        if (!w.OpenUpdateMedia(W(f.path).p) || !w.WriteFull(100, "live", 4))
            _exit(1);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(2);
        _exit(w.Commit() ? 0 : 3);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::string edited = f.old;
    edited.replace(100, 4, "live");
    // Opened (and walked) meanwhile: the journal stays, so does the edit.
    EXPECT_EQ(OpenAndRead(f.path), edited);
    DeleteDeadRewriteTemps(W(f.path));
    EXPECT_TRUE(Exists(f.journal));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(OpenAndRead(f.path), edited);
    EXPECT_FALSE(Exists(f.journal));
    close(ready[0]);
    close(go[1]);
}

// A write of the edit that fails (here: a full disk as the file-size limit
// shows it) makes the commit fail and puts the file back as it was before
// the edit; so does closing the handle without the commit.
TEST(FileJournal, FailedWriteUndoesTheWholeEdit)
{
    JournalFixture f;
    ASSERT_TRUE(f.d.ok());
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "close");
        ASSERT_TRUE(WriteBytes(f.path, f.old));
        const int status = cztest::InChildOnFullDisk(6000, [&] {
            XFile w;
            if (!w.OpenUpdateMedia(W(f.path).p) || !w.WriteFull(0, "head", 4) || !w.SetSize(4500))
                return 1;
            const std::string more(3000, 'm');
            if (w.WriteFull(4500, more.data(), more.size()))
                return 2;
            if (commit)
                return w.Commit() ? 3 : 0;
            w.Close();
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadBytes(f.path), f.old);
        EXPECT_EQ(Names(f.d.path), std::vector<std::string>{"song.flac"});
    }
}

// A move in place that a full disk stops part way (the file may not grow
// past the limit) is undone on the close without needing any room: the old
// file, the second name too.
TEST(FileJournal, MoveStoppedByAFullDiskIsUndoneWithoutRoom)
{
    ShmDir d;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "song.flac", old = Pattern(200000);
    ASSERT_TRUE(WriteBytes(path, old));
    ASSERT_EQ(link(path.c_str(), (d / "second name").c_str()), 0);
    const int status = cztest::InChildOnFullDisk(old.size() + 1000, [&] {
        XFile w;
        if (!w.OpenUpdateMedia(W(path).p))
            return 1;
        if (w.ShiftContents(100, 3000, true))
            return 2;
        w.Close();
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Names(d.path), (std::vector<std::string>{"second name", "song.flac"}));
}

// A folder that cannot take the journal refuses the change: the file stays
// as it was and the handle says why.
TEST(FileJournal, FolderWithoutRoomForTheJournalRefusesTheChange)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    const std::string mnt = d / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const std::string old = Pattern(20000);
    const int status = cztest::InChildWithin(60, [&] {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 50;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 50;
        if (!WriteBytes(mnt + "/song.flac", old))
            return 1;
        // The rest of the volume taken.
        const int filler = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string page(4096, 'f');
        while (write(filler, page.data(), page.size()) > 0) {
        }
        close(filler);
        XFile w;
        if (!w.OpenUpdateMedia(W(mnt + "/song.flac").p))
            return 2;
        if (w.WriteFull(100, "new", 3) || !w.WriteFailed())
            return 3;
        if (w.JournalRefusal().find("no room") == std::string::npos)
            return 4;
        w.Close();
        if (ReadBytes(mnt + "/song.flac") != old)
            return 5;
        return Names(mnt) == std::vector<std::string>{"filler", "song.flac"} ? 0 : 6;
    });
    if (status == 50)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
    EXPECT_EQ(status, 0);
}

TEST(FileJournal, ReadOnlyFolderRefusesTheChange)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    const std::string folder = d / "album", path = folder + "/song.flac";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string old = Pattern(3000);
    ASSERT_TRUE(WriteBytes(path, old));
    const bool root = geteuid() == 0;
    constexpr uid_t kWriter = 61011;
    // The file is the writer's, the folder is not (root ignores modes: it
    // writes as another user then).
    if (root)
        ASSERT_EQ(chown(path.c_str(), kWriter, kWriter), 0);
    else
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const int status = cztest::InChildWithin(60, [&] {
        if (root && (setgroups(0, nullptr) != 0 || setresgid(kWriter, kWriter, kWriter) != 0 ||
                     setresuid(kWriter, kWriter, kWriter) != 0))
            return 50;
        XFile w;
        if (!w.OpenUpdateMedia(W(path).p))
            return 1;
        if (w.Write("new", 3, XFILE_POS_START) || w.JournalRefusal().find("read-only") == std::string::npos)
            return 2;
        return w.Commit() ? 3 : 0;
    });
    chmod(folder.c_str(), 0755);
    ASSERT_NE(status, 50) << "cannot become another user";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"song.flac"});
}

namespace {

// The paths a user's file is changed in place by, each killed before every
// step (and in the middle of every write call). A second name keeps the
// moves and rewrites from replacing the file, so that they run in place;
// small steps make a move take many of them.
struct InPlaceCase {
    const char* name;
    size_t size;
    std::function<bool(const std::string& path)> write;
};

// As the tag writers edit: a change that fails abandons the edit.
bool Edit(const std::string& path, const std::function<bool(XFile&)>& edit)
{
    XFile f;
    if (!f.OpenUpdateMedia(W(path).p))
        return false;
    if (!edit(f)) {
        f.AbandonEdit();
        return false;
    }
    return f.Commit();
}

const std::string kTag = Pattern(9000, 5);

const InPlaceCase kInPlace[] = {
    {"tag in its room", 30000,
     [](const std::string& p) { return Edit(p, [](XFile& f) { return f.WriteFull(10, kTag.data(), 3000); }); }},
    {"tag in its room, declared the last change", 30000,
     [](const std::string& p) { return Edit(p, [](XFile& f) { return f.WriteLast(10, kTag.data(), 3000); }); }},
    {"tag in its room, declared the last change, ended in the background", 30000,
     [](const std::string& p) {
         FileJournal::SetEndInBackgroundForTests(true);
         return Edit(p, [](XFile& f) { return f.WriteLast(10, kTag.data(), 3000); });
     }},
    {"tag in its room and the end cut", 30000,
     [](const std::string& p) {
         return Edit(p, [](XFile& f) { return f.WriteFull(10, kTag.data(), 3000) && f.Truncate(21000); });
     }},
    {"room made, less than a step", 20000,
     [](const std::string& p) {
         return Edit(p, [](XFile& f) {
             return f.ShiftContents(100, 3000, true) && f.WriteFull(100, kTag.data(), 3000);
         });
     }},
    {"room made, more than a step", 20000,
     [](const std::string& p) {
         return Edit(p, [](XFile& f) {
             return f.ShiftContents(100, 9000, false) && f.WriteFull(100, kTag.data(), 9000);
         });
     }},
    // As the Wave writer gives back what a failed edit appended.
    {"room made, more than a step, the end cut back after a failure", 20000,
     [](const std::string& p) {
         XFile f;
         if (!f.OpenUpdateMedia(W(p).p))
             return false;
         if (f.ShiftContents(100, 9000, false) && f.WriteFull(100, kTag.data(), 9000))
             return f.Commit();
         f.Truncate(20000);
         return false;
     }},
    // The room made is larger than all that follows it, so the move only
    // writes past the old end, and the tag written then covers the bytes
    // the move read: their only copy is past the old end.
    {"room made larger than all behind it, the tag written over it", 5000,
     [](const std::string& p) {
         return Edit(p, [](XFile& f) {
             return f.ShiftContents(1000, 8000, false) && f.WriteFull(0, kTag.data(), 9000);
         });
     }},
    {"tag taken out", 20000,
     [](const std::string& p) { return Edit(p, [](XFile& f) { return f.ShiftContents(5000, -3000, false); }); }},
    {"tag written, then room made behind it", 40000,
     [](const std::string& p) {
         return Edit(p, [](XFile& f) {
             return f.WriteFull(0, "ID3", 3) && f.ShiftContents(30000, 7000, true) &&
                    f.WriteFull(30000, kTag.data(), 7000);
         });
     }},
    {"rewrite copied over the file", 30000,
     [](const std::string& p) {
         std::string fresh = Pattern(40000, 7);
         return WriteFileAtomically(W(p).p, fresh.data(), fresh.size());
     }},
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

std::string InPlaceName(const testing::TestParamInfo<InPlaceCase>& i)
{
    std::string n;
    for (const char* p = i.param.name; *p; ++p)
        n += std::isalnum(uint8_t(*p)) ? *p : '_';
    return n;
}

// A case's file alone in a folder, with a second name in another (so that
// moves and rewrites happen in place), its moves in small steps.
struct InPlaceFile {
    ShmDir d;
    std::string path, secondName;
    explicit InPlaceFile(size_t size)
    {
        if (!d.ok() || mkdir((d / "album").c_str(), 0700) != 0 || mkdir((d / "other").c_str(), 0700) != 0 ||
            !WriteBytes(d / "album/song.flac", Pattern(size)) ||
            link((d / "album/song.flac").c_str(), (d / "other/second name").c_str()) != 0)
            return;
        path = d / "album/song.flac";
        secondName = d / "other/second name";
        FileJournal::SetMoveStepForTests(4096);
    }
    ~InPlaceFile() { FileJournal::SetMoveStepForTests(0); }
    bool ok() const { return !path.empty(); }
};

}  // namespace

class FileJournalKill : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FileJournalKill, LeavesOldOrNewFile)
{
    const InPlaceCase& c = GetParam();
    InPlaceFile f(c.size);
    ASSERT_TRUE(f.ok());
    killtest::Options o;
    o.replaces = 0;
    o.cutWritesShort = true;
    o.maxRounds = 100000;
    EXPECT_EQ(killtest::CheckKilledWrites(f.path, c.write, o), "");
    // The second name shows the same file.
    EXPECT_EQ(ReadBytes(f.secondName), ReadBytes(f.path));
}

INSTANTIATE_TEST_SUITE_P(InPlace, FileJournalKill, testing::ValuesIn(kInPlace), InPlaceName);

// Some of those paths killed at every step and then touched, as a program
// that sets the times of files does: the times alone are no change of the
// file, and the open still makes the old or the new one of it.
class FileJournalKillTouched : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FileJournalKillTouched, LeavesOldOrNewFile)
{
    const InPlaceCase& c = GetParam();
    InPlaceFile f(c.size);
    ASSERT_TRUE(f.ok());
    killtest::Options o;
    o.replaces = 0;
    o.maxRounds = 100000;
    o.afterKill = [](const std::string& p) { utimensat(AT_FDCWD, p.c_str(), nullptr, 0); };
    EXPECT_EQ(killtest::CheckKilledWrites(f.path, c.write, o), "");
}

std::vector<InPlaceCase> TouchedCases()
{
    std::vector<InPlaceCase> out;
    for (const InPlaceCase& c : kInPlace)
        for (const char* name : {"tag in its room", "room made, more than a step", "tag taken out",
                                 "tag written, then room made behind it"})
            if (std::string(c.name) == name)
                out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(InPlace, FileJournalKillTouched, testing::ValuesIn(TouchedCases()), InPlaceName);

// The same paths killed at every step (and in the middle of every write
// call), then found as a crash of the system leaves them: the journal from
// an earlier boot, whose notes of the file's state tell nothing. The seals
// alone tell that the file is the one the writer left, and the open makes
// the old or the new one of it.
class FileJournalKillAfterACrash : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FileJournalKillAfterACrash, LeavesOldOrNewFile)
{
    const InPlaceCase& c = GetParam();
    InPlaceFile f(c.size);
    ASSERT_TRUE(f.ok());
    killtest::Options o;
    o.replaces = 0;
    o.cutWritesShort = true;
    o.maxRounds = 100000;
    // The journals whose header was there to be made one of an earlier
    // boot: without them the sweep is the one above again.
    int turned = 0;
    o.afterKill = [&turned](const std::string& p) {
        const std::string journal = JournalPathOf(p);
        if (!Exists(journal))
            return;
        const std::string before = ReadBytes(journal);
        EXPECT_TRUE(killtest::MakeFromAnotherBoot(journal)) << journal;
        turned += ReadBytes(journal) != before;
    };
    EXPECT_EQ(killtest::CheckKilledWrites(f.path, c.write, o), "");
    EXPECT_GT(turned, 0) << "no kill left a journal of an earlier boot to recover";
}

INSTANTIATE_TEST_SUITE_P(InPlace, FileJournalKillAfterACrash, testing::ValuesIn(kInPlace), InPlaceName);

// The same paths with each step made to fail in turn (a full disk, a flush
// that fails): the answer is what the file becomes. A failed write leaves
// the old file and no journal that a later open or write would trip on; a
// write that answers success leaves the new one.
class FileJournalFault : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FileJournalFault, AnswerMatchesTheFile)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    const InPlaceCase& c = GetParam();
    InPlaceFile f(c.size);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(killtest::CheckFailedSteps(f.path, c.write), "");
}

INSTANTIATE_TEST_SUITE_P(InPlace, FileJournalFault, testing::ValuesIn(kInPlace), InPlaceName);

// Recovery stopped at any step (a kill while it undoes a move) goes on
// where it stopped when the file is opened again: the old file in the end.
// Among the edits one whose room is larger than all behind it, with the
// tag written over the bytes the move read.
TEST(FileJournal, RecoveryKilledAtEveryStepEndsWithTheOldFile)
{
    const struct {
        const char* name;
        size_t size;
        int64_t offset, delta, tagAt;
    } edits[] = {
        {"room made within the file", 20000, 1000, 2500, 1000},
        {"room made larger than all behind it", 5000, 1000, 8000, 0},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        ShmDir d;
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(mkdir((d / "album").c_str(), 0700), 0);
        const std::string path = d / "album/song.flac";
        const std::string old = Pattern(e.size);
        ASSERT_TRUE(WriteBytes(path, old));
        ASSERT_EQ(link(path.c_str(), (d / "second name").c_str()), 0);
        FileJournal::SetMoveStepForTests(4096);
        const auto write = [&e](const std::string& p) {
            return Edit(p, [&e](XFile& f) {
                return f.ShiftContents(e.offset, e.delta, true) &&
                       f.WriteFull(uint64_t(e.tagAt), kTag.data(), size_t(e.offset + e.delta - e.tagAt));
            });
        };
        const std::string folder = d / "album";
        const steptest::Outcome full = steptest::Run(folder, [&] { return write(path); });
        ASSERT_TRUE(full.started) << full.trouble;
        ASSERT_EQ(full.exitCode, 0);
        const int writerSteps = int(full.steps.size());
        int checked = 0;
        // Writers killed in the middle of the move and in the write after it.
        std::vector<int> kills;
        for (int k = 0; k < writerSteps; ++k)
            if (full.steps[size_t(k)].isWrite && full.steps[size_t(k)].target == path)
                kills.push_back(k);
        ASSERT_GE(kills.size(), 2u);
        for (int k : {kills[kills.size() / 2], kills.back()}) {
            std::vector<steptest::Step> recoverySteps;
            for (int j = -1; j == -1 || j < int(recoverySteps.size()); ++j) {
                ASSERT_TRUE(WriteBytes(path, old));
                for (const std::string& n : Names(folder))
                    if (n != "song.flac")
                        unlink((folder + "/" + n).c_str());
                const steptest::Outcome w =
                    steptest::Run(folder, [&] { return write(path); }, {k, steptest::Act::Kill});
                ASSERT_TRUE(w.killed);
                ASSERT_TRUE(Exists(JournalPathOf(path)));
                const auto recover = [&] {
                    XFile f;
                    return f.OpenReadMedia(W(path).p);
                };
                if (j == -1) {
                    // The unkilled recovery, for its steps.
                    const steptest::Outcome r = steptest::Run(folder, recover);
                    ASSERT_EQ(r.exitCode, 0);
                    recoverySteps = r.steps;
                    ASSERT_EQ(ReadBytes(path), old);
                    continue;
                }
                const steptest::Outcome r = steptest::Run(folder, recover, {j, steptest::Act::Kill});
                ASSERT_TRUE(r.killed || r.exitCode == 0);
                EXPECT_EQ(OpenAndRead(path), old) << "writer killed at " << k << ", recovery at " << j;
                EXPECT_EQ(Names(folder), std::vector<std::string>{"song.flac"});
                ++checked;
            }
        }
        FileJournal::SetMoveStepForTests(0);
        EXPECT_GT(checked, 10);
    }
}
