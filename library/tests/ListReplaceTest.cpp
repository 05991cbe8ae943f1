// The library's lists that are written whole again (the watched folders, the
// tag-only list, the file-name list, the undo path table): a kill at any step
// of a write, a step that fails or a full disk leaves the old list or the new
// one byte for byte, and a write that did not make the new list says so.
#include "base/files/tests/KillHarness.h"
#include "base/files/tests/SyscallSteps.h"
#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "library/scan/ScanEngine.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/LibraryTestSupport.h"
#include "library/watch/WatchedFolderList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using fstest::Names;
using fstest::ReadBytes;
using fstest::WriteBytes;

XStrList Lines(const std::vector<std::string>& texts)
{
    XStrList out;
    for (const std::string& t : texts)
        out.Add(PathFromBytes(t.c_str()));
    return out;
}

std::string UndoRecord(const std::u32string& path)
{
    std::string r;
    auto le32 = [&r](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r += char((v >> (8 * i)) & 0xFF);
    };
    le32(kUndoFileIndexMarker);
    le32(uint32_t(path.size() * 4));
    for (char32_t c : path)
        le32(uint32_t(c));
    return r;
}

std::string FileNameList(const std::vector<std::pair<uint32_t, std::string>>& entries, uint32_t nextKey)
{
    FileNameEntryList list;
    for (const auto& [key, path] : entries) {
        FileNameEntry* e = list.AddNew();
        e->FileKey = key;
        e->FileModTime = 132000000000000000ull + key;
        e->FileCreateTime = 131000000000000000ull + key;
        e->Path = PathFromBytes(path.c_str());
    }
    XMem bytes;
    EXPECT_TRUE(BuildFileNameList(list, nextKey, bytes));
    return std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(bytes.size));
}

struct ListCase {
    const char* file;  // in the database folder
    std::string old;   // the list before the write, longer than the new one
    std::function<bool()> write;
};

class ListReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
        UndoFileIndexForget();
    }
    void TearDown() override { UndoFileIndexForget(); }

    // The database folder holding nothing but the list, as it was.
    std::string Only(const ListCase& c)
    {
        for (const std::string& n : Names(folder()))
            unlink((folder() + "/" + n).c_str());
        const std::string path = profile / c.file;
        EXPECT_TRUE(WriteBytes(path, c.old));
        return path;
    }
    std::string folder() const { return profile.Folder().substr(0, profile.Folder().size() - 1); }

    std::vector<ListCase> Cases()
    {
        const std::string music = "/home/u/Music/";
        return {
            {"WatchFolderList.bin",
             BuildText16List(Lines({music + "Classical and Opera", music + "Jazz", "/media/usb/Rock"})),
             [] { return WatchedFolderList(false).SetFolders(Lines({"/srv/music"})); }},
            {"OnlyUpdateTagsInFileNames.bin",
             BuildText16List(Lines({music + "a.flac", music + "b.mp3", music + "a.flac", music + "c.m4a"})),
             [music] {
                 return ForgetTagOnlyLines({PathFromBytes((music + "a.flac").c_str()),
                                            PathFromBytes((music + "c.m4a").c_str())});
             }},
            {"Undo-FileIndex.bin",
             UndoRecord(U"/home/u/Music/Artist - A long title.flac") + UndoRecord(U"/home/u/Music/b.mp3"),
             [] { return UndoFileIndexReplacePath(L"/home/u/Music/Artist - A long title.flac", L"/m/a.flac"); }},
            {"FileNameList.bin",
             FileNameList({{0, music + "Artist - A long title.flac"}, {1, music + "b.mp3"}}, 2),
             [music] {
                 return FileNameListReplacePath(PathFromBytes((music + "Artist - A long title.flac").c_str()),
                                                L"/m/a.flac");
             }},
        };
    }

    libtest::Profile profile;
};

// Killed before any step of its write (or in the middle of a write call),
// a writer leaves the old list or the new one, never the new one followed
// by the old one's tail; what it left beside the list goes with the next
// write.
TEST_F(ListReplace, AKillLeavesTheOldOrTheNewList)
{
    for (const ListCase& c : Cases()) {
        SCOPED_TRACE(c.file);
        killtest::Options o;
        o.cutWritesShort = true;
        EXPECT_EQ(killtest::CheckKilledWrites(Only(c), [&c](const std::string&) { return c.write(); }, o), "");
    }
}

// A step of the write that fails (an I/O error, a file system that cannot
// reserve room) is reported, and the list is then the old one; a write that
// reports success made the new one. A full disk fails the write and leaves
// neither a changed list nor a temporary.
TEST_F(ListReplace, AFailedWriteIsReportedAndLeavesTheOldList)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    for (const ListCase& c : Cases()) {
        SCOPED_TRACE(c.file);
        const std::string path = Only(c);
        const steptest::Outcome plain = steptest::Run(folder(), c.write);
        ASSERT_TRUE(plain.started) << plain.trouble;
        ASSERT_EQ(plain.exitCode, 0);
        const std::string fresh = ReadBytes(path);
        ASSERT_NE(fresh, c.old);
        for (size_t k = 0; k < plain.steps.size(); ++k) {
            for (const int error : {EIO, EOPNOTSUPP}) {
                Only(c);
                const steptest::Outcome r = steptest::Run(folder(), c.write, {int(k), steptest::Act::Fail, error});
                const std::string at = "step " + std::to_string(k + 1) + " of " + std::to_string(plain.steps.size()) +
                                       " (" + plain.steps[k].call + ") failing with " + strerror(error);
                ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << at << ": " << r.trouble;
                EXPECT_TRUE(ReadBytes(path) == (r.exitCode == 0 ? fresh : c.old))
                    << at << (r.exitCode == 0 ? ": reported success, but the list is not the new one"
                                              : ": reported failure, but the list changed");
            }
        }

        // Files of the writer cannot grow past a few bytes.
        Only(c);
        EXPECT_EQ(cztest::InChildOnFullDisk(4, [&c] { return c.write() ? 1 : 0; }), 0) << "reported success";
        EXPECT_TRUE(ReadBytes(path) == c.old);
        EXPECT_EQ(Names(folder()), std::vector<std::string>{c.file}) << "a temporary was left behind";
    }
}

// The first list of folders (the user's Music folder, written when there is
// no list) never leaves an empty list behind, which would mean no folders at
// all from then on: a kill leaves no list or the whole new one.
TEST_F(ListReplace, AKilledFirstFolderListLeavesNoListOrTheNewOne)
{
    const std::string path = profile / "WatchFolderList.bin";
    const auto write = [] {
        WatchedFolderList list(false);
        return true;
    };
    const steptest::Outcome plain = steptest::Run(folder(), write);
    ASSERT_TRUE(plain.started) << plain.trouble;
    ASSERT_EQ(plain.exitCode, 0);
    const std::string fresh = ReadBytes(path);
    ASSERT_EQ(fresh, BuildText16List(Lines({profile.dir.path + "/home/Music"})));
    for (size_t k = 0; k < plain.steps.size(); ++k) {
        for (const std::string& n : Names(folder()))
            unlink((folder() + "/" + n).c_str());
        const steptest::Outcome r = steptest::Run(folder(), write, {int(k), steptest::Act::Kill});
        ASSERT_TRUE(r.killed) << "step " << k + 1;
        const std::string now = killtest::ReadThroughOpen(path);
        EXPECT_TRUE(now == "<cannot be opened>" || now == fresh)
            << "killed before step " << k + 1 << " (" << plain.steps[k].call << "): " << now.size() << " bytes";
    }
}

// The scan holds the tag-only list's lock while a shortened list is
// flushed and renamed into place, which can take a while: a tag write that
// finishes meanwhile (and the scan, while a tag write holds it) waits for the
// lock instead of giving up, and its change lands. The holder here is
// another open file description; it lets go once the writer has been
// refused 20 times (all the tries it once made at once), as told by the
// writer's opens and closes of the list.
TEST_F(ListReplace, AWriterOfTheTagOnlyListWaitsForAHolderOfItsLock)
{
    const std::string music = "/home/u/Music/";
    const std::string old = BuildText16List(Lines({music + "a.flac", music + "b.mp3"}));
    const struct {
        const char* name;
        std::function<bool()> write;
        std::string fresh;
    } cases[] = {
        {"a tag write adds its file",
         [music] { return AppendOnlyUpdateTagsPaths(Lines({music + "new.flac"})); },
         BuildText16List(Lines({music + "a.flac", music + "b.mp3", music + "new.flac"}))},
        {"the scan takes the files it read off",
         [music] { return ForgetTagOnlyLines({PathFromBytes((music + "a.flac").c_str())}); },
         BuildText16List(Lines({music + "b.mp3"}))},
    };
    const std::string path = profile / "OnlyUpdateTagsInFileNames.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path, old));
        const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Opens and closes alternate, so that no two events in a row are
        // alike and merged into one.
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_CLOSE), 0);
        std::future<bool> writer = std::async(std::launch::async, c.write);
        int refused = 0;
        while (refused < 20) {
            pollfd p{watch, POLLIN, 0};
            // A last guard only: the writer's opens wake the poll.
            if (poll(&p, 1, 60000) != 1)
                break;
            alignas(inotify_event) char events[4096];
            const ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->mask & IN_CLOSE)
                    ++refused;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        EXPECT_GE(refused, 20) << "the writer stopped trying the list";
        close(holder);
        close(watch);
        EXPECT_TRUE(writer.get()) << "the writer gave up while the list was held";
        EXPECT_TRUE(ReadBytes(path) == c.fresh);
    }
}

// A new path takes the place of a record a kill cut short at the table's
// end. Killed at any moment of that, the writer leaves the whole records
// followed by nothing or by a part of the new record (a cut record again),
// never by what remains of a longer cut record behind a whole new one: the
// table would read as damaged and take no path from then on.
TEST_F(ListReplace, AKillWhileANewPathReplacesACutRecordLeavesAReadableTable)
{
    const std::string whole = UndoRecord(U"/home/u/Music/one.flac");
    const std::string record = UndoRecord(U"/m/a.flac");
    std::string cut = UndoRecord(std::u32string(25, U'x'));
    cut[4] = char(0x90);  // claims 400 bytes of text, holds 100
    cut[5] = char(0x01);
    ASSERT_GT(cut.size(), record.size());
    killtest::Options o;
    o.cutWritesShort = true;
    o.between = [&](const std::string& path) -> std::string {
        const std::string now = ReadBytes(path);
        const size_t tail = now.size() - std::min(now.size(), whole.size());
        if (now.compare(0, whole.size(), whole) == 0 && tail <= record.size() &&
            now.compare(whole.size(), tail, record, 0, tail) == 0)
            return "";
        return std::to_string(now.size()) + " bytes, not the whole records and a part of the new one";
    };
    const std::string path = Only({"Undo-FileIndex.bin", whole + cut, nullptr});
    EXPECT_EQ(killtest::CheckKilledWrites(path,
                                          [](const std::string&) {
                                              UndoFileIndexForget();
                                              return UndoFileIndexAdd(L"/m/a.flac") == 1;
                                          },
                                          o),
              "");
}

}  // namespace
