#include "library/watch/WatchedFolderList.h"

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/system/XTime.h"
#include "base/tests/ForkAlone.h"
#include "library/database/TextList16.h"
#include "library/tests/LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using cztest::WriteFile;

// Path bytes -> entry, as the list file holds them.
std::map<std::string, FileNameEntry> Entries()
{
    FileNameEntryList list;
    LoadFileNameList(list);
    std::map<std::string, FileNameEntry> out;
    for (int64_t i = 0; i < list.Count(); ++i) {
        const FileNameEntry* e = list.GetAt(i);
        FileNameEntry copy;
        copy.FileKey = e->FileKey;
        copy.FileModTime = e->FileModTime;
        copy.FileCreateTime = e->FileCreateTime;
        copy.Path = e->Path;
        out[PathUtf8(e->Path)] = copy;
    }
    return out;
}

void SetModTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class Walker : public ::testing::Test {
protected:
    void SetUp() override
    {
        music = profile.dir.path + "/music";
        ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
        ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    }
    // Watches the folders, walks once and keeps the list for more walks.
    void Watch(const std::vector<std::string>& folders)
    {
        list = std::make_unique<WatchedFolderList>(true);
        XStrList f;
        for (const std::string& p : folders)
            f.Add(PathFromBytes(p.c_str()));
        list->SetFolders(f);
    }
    void Walk()
    {
        list->RequestWalk();
        ASSERT_TRUE(list->WaitForWalk(nullptr));
    }
    std::string File(const std::string& name, const std::string& content = "RIFF")
    {
        const std::string p = music + "/" + name;
        const size_t slash = p.rfind('/');
        libtest::Run("mkdir -p '" + p.substr(0, slash) + "'");
        WriteFile(p, content);
        return p;
    }

    libtest::Profile profile;
    std::string music;
    std::unique_ptr<WatchedFolderList> list;
};

TEST_F(Walker, NewChangedRenamedAndRemovedFiles)
{
    const std::string a = File("Artist/Album/01 a.wav");
    const std::string b = File("Artist/Album/02 b.WAV");
    File("Artist/Album/cover.jpg");
    File("Artist/.hidden/03 c.wav");
    File(".Trash/old.wav");
    File("#recycle/gone.wav");
    File("top.aif");
    SetModTime(a, 1500000000);
    Watch({music});
    Walk();
    auto e = Entries();
    ASSERT_EQ(e.size(), 3u) << "two waves and one AIFF; hidden, NAS and other files are left out";
    ASSERT_TRUE(e.count(a) && e.count(b) && e.count(music + "/top.aif"));
    EXPECT_EQ(e[a].FileModTime, FileTimeFromUnixSeconds(1500000000));
    std::set<uint32_t> keys;
    for (auto& [p, entry] : e)
        keys.insert(entry.FileKey);
    EXPECT_EQ(keys, (std::set<uint32_t>{0, 1, 2}));
    const uint32_t keyA = e[a].FileKey, keyB = e[b].FileKey;
    const uint64_t createdA = e[a].FileCreateTime;
    EXPECT_EQ(list->EntryCount(), 3);

    // Changed: new time, same key and creation time. Renamed: a new key. Removed: gone.
    SetModTime(a, 1600000000);
    const std::string renamed = music + "/Artist/Album/02 b (renamed).wav";
    ASSERT_EQ(rename(b.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(unlink((music + "/top.aif").c_str()), 0);
    Walk();
    e = Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[a].FileKey, keyA);
    EXPECT_EQ(e[a].FileModTime, FileTimeFromUnixSeconds(1600000000));
    EXPECT_EQ(e[a].FileCreateTime, createdA);
    ASSERT_TRUE(e.count(renamed));
    EXPECT_EQ(e[renamed].FileKey, 3u) << "keys are never reused";
    EXPECT_NE(e[renamed].FileKey, keyB);

    // A file coming back gets a new key too.
    ASSERT_EQ(rename(renamed.c_str(), b.c_str()), 0);
    Walk();
    e = Entries();
    EXPECT_EQ(e[b].FileKey, 4u);

    // Nothing changed: the list file is not written.
    const std::string listFile = profile / "FileNameList.bin";
    SetModTime(listFile, 1000000000);
    const std::string before = cztest::ReadFile(listFile);
    Walk();
    struct stat st{};
    ASSERT_EQ(stat(listFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(cztest::ReadFile(listFile), before);

    // The first line holds the next free key; another instance reads the same.
    FileNameEntryList raw;
    XFile f;
    ASSERT_TRUE(f.Open(FileNameListPath().p, XFILE_READ, XFILE_OPEN_EXISTING, false, true));
    uint32_t next = 0;
    ReadFileNameList(f, raw, next);
    EXPECT_EQ(next, 5u);
    f.Close();
    WatchedFolderList second(true);
    second.RequestWalk();
    ASSERT_TRUE(second.WaitForWalk(nullptr));
    FileNameEntry entry;
    ASSERT_TRUE(second.GetEntryByKey(keyA, entry));
    EXPECT_EQ(PathUtf8(entry.Path), a);
    EXPECT_EQ(second.GetKeyAt(99), 0xFFFFFFFFu);
    EXPECT_EQ(second.FindEntryByKey(12345), 0xFFFFFFFFu);
}

// A walk that finds the list as it loaded it does not parse it again; one
// that another process rewrote since (other keys, a higher next key) is read
// again, so the walk builds on that process's keys and never writes its own
// older ones back over them.
TEST_F(Walker, ListRewrittenByAnotherProcessIsReadBeforeTheWalk)
{
    const std::string a = File("a.wav");
    const std::string b = File("b.wav");
    Watch({music});
    Walk();
    auto e = Entries();
    ASSERT_EQ(e.size(), 2u);
    const uint32_t keyA = e[a].FileKey;

    FileNameEntryList other;
    for (const auto& [path, entry] : e) {
        FileNameEntry* n = other.AddNew();
        n->FileKey = path == b ? 41 : entry.FileKey;
        n->FileModTime = entry.FileModTime;
        n->FileCreateTime = entry.FileCreateTime;
        n->Path = entry.Path;
    }
    XMem bytes;
    BuildFileNameList(other, 42, bytes);
    WriteFile(profile / "FileNameList.bin", std::string(reinterpret_cast<const char*>(bytes.ptr), bytes.size));

    const std::string c = File("c.wav");
    Walk();
    e = Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[a].FileKey, keyA);
    EXPECT_EQ(e[b].FileKey, 41u) << "the other process's key stays";
    EXPECT_EQ(e[c].FileKey, 42u) << "a new file gets the next key the other process left";
    FileNameEntry entry;
    ASSERT_TRUE(list->GetEntryByKey(41, entry));
    EXPECT_EQ(PathUtf8(entry.Path), b);
}

// A list that an older writer left half rewritten (the new list followed by
// the tail of the old one: paths listed twice, files long gone) heals with
// the next walk: each path once, under its first key, the gone ones dropped.
// The list is replaced, not rewritten in place: a reader that opened it
// before the walk reads the whole old list.
TEST_F(Walker, ListWithRepeatedAndStaleEntriesHeals)
{
    const std::string a = File("a.wav");
    const std::string b = File("b.wav");
    FileNameEntryList damaged;
    const std::vector<std::pair<uint32_t, std::string>> lines = {
        {1, a}, {2, b}, {1, a}, {3, music + "/gone.wav"}, {4, b}, {2, b}};
    for (const auto& [key, path] : lines) {
        FileNameEntry* n = damaged.AddNew();
        n->FileKey = key;
        n->Path = PathFromBytes(path.c_str());
    }
    XMem bytes;
    BuildFileNameList(damaged, 5, bytes);
    const std::string old(reinterpret_cast<const char*>(bytes.ptr), bytes.size);
    WriteFile(profile / "FileNameList.bin", old);
    const int reader = open((profile / "FileNameList.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    Watch({music});
    Walk();
    FileNameEntryList now;
    LoadFileNameList(now);
    std::map<std::string, std::vector<uint32_t>> keys;
    for (int64_t i = 0; i < now.Count(); ++i)
        keys[PathUtf8(now.GetAt(i)->Path)].push_back(now.GetAt(i)->FileKey);
    EXPECT_EQ(keys, (std::map<std::string, std::vector<uint32_t>>{{a, {1}}, {b, {2}}}));

    std::string seen(old.size() + 1, '\0');
    EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), ssize_t(old.size()));
    seen.resize(old.size());
    EXPECT_TRUE(seen == old) << "the list was rewritten under a reader that had it open";
    close(reader);

    // Healed, the next walk finds nothing to change.
    const std::string healed = cztest::ReadFile(profile / "FileNameList.bin");
    Walk();
    EXPECT_TRUE(cztest::ReadFile(profile / "FileNameList.bin") == healed);
    for (const auto& entry : std::filesystem::directory_iterator(profile.Folder()))
        EXPECT_EQ(entry.path().string().find(".rewrite.tmp"), std::string::npos) << entry.path();
}

TEST_F(Walker, NamesThatAreHardToHold)
{
    const std::string names[] = {"caf\xE9.wav", "\xF0\x9F\x8E\xB5 emoji.wav", "Song.wav", "song.wav",
                                 "UPPER.WAV", "noext", "a\xFF\xFE/b.wav"};
    std::vector<std::string> paths;
    for (const std::string& n : names)
        paths.push_back(File(n));
    File("line\nbreak.wav");
    File("car\rriage.wav");
    File("sep{_; _}arator.wav");
    // The application log of this process goes to this test's profile.
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    Watch({music});
    Walk();
    auto first = Entries();
    EXPECT_EQ(first.size(), 6u) << "everything but the names a line cannot hold and the file without extension";
    for (const std::string& p : paths) {
        if (p.find("noext") == std::string::npos) {
            EXPECT_TRUE(first.count(p)) << p;
        }
    }
    EXPECT_NE(first[music + "/Song.wav"].FileKey, first[music + "/song.wav"].FileKey);
    const std::string log = cztest::ReadFile(profile / "AppLog.txt");
    EXPECT_NE(log.find("break.wav"), std::string::npos) << log;

    // Case-only differences keep their own keys through later walks, also
    // when one of them changes.
    SetModTime(music + "/song.wav", 1400000000);
    Walk();
    auto second = Entries();
    ASSERT_EQ(second.size(), first.size());
    for (auto& [p, entry] : first)
        EXPECT_EQ(second[p].FileKey, entry.FileKey) << p;
    EXPECT_EQ(second[music + "/song.wav"].FileModTime, FileTimeFromUnixSeconds(1400000000));
    EXPECT_EQ(second[music + "/Song.wav"].FileModTime, first[music + "/Song.wav"].FileModTime);
}

TEST_F(Walker, FoldersCompareExactlyAndNestedOnesWalkOnce)
{
    const std::string upper = profile.dir.path + "/Music";
    ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
    WriteFile(upper + "/x.wav", "x");
    File("x.wav");
    File("sub/y.wav");
    Watch({music, upper, music + "/sub"});
    XStrList folders;
    list->GetFolders(folders);
    EXPECT_EQ(folders.Count(), 3);
    Walk();
    auto e = Entries();
    EXPECT_EQ(e.size(), 3u) << "two folders differing in case are two folders; the subfolder is walked once";
    EXPECT_TRUE(e.count(upper + "/x.wav"));
    EXPECT_TRUE(e.count(music + "/x.wav"));

    // Loaded again, the nested folder is dropped from the list.
    WatchedFolderList again(false);
    again.GetFolders(folders);
    ASSERT_EQ(folders.Count(), 2);
}

TEST_F(Walker, MissingFolderKeepsItsEntries)
{
    const std::string other = profile.dir.path + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    WriteFile(other + "/o.wav", "o");
    File("Artist/Album/1.wav");
    File("Artist/Album/2.wav");
    Watch({music, other});
    Walk();
    ASSERT_EQ(Entries().size(), 3u);
    const uint32_t keyO = Entries()[other + "/o.wav"].FileKey;

    // Unmounted (gone): its entries stay.
    const std::string away = profile.dir.path + "/away";
    ASSERT_EQ(rename(other.c_str(), away.c_str()), 0);
    Walk();
    auto e = Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[other + "/o.wav"].FileKey, keyO);

    // A folder holding only a subfolder whose name has no dot is not
    // missing: a file removed below it leaves the list.
    ASSERT_EQ(unlink((music + "/Artist/Album/2.wav").c_str()), 0);
    Walk();
    e = Entries();
    EXPECT_EQ(e.size(), 2u);
    EXPECT_FALSE(e.count(music + "/Artist/Album/2.wav"));

    // Back again: the same key. Dropped from the list: its entries go.
    ASSERT_EQ(rename(away.c_str(), other.c_str()), 0);
    Walk();
    EXPECT_EQ(Entries()[other + "/o.wav"].FileKey, keyO);
    XStrList only;
    only.Add(PathFromBytes(music.c_str()));
    list->SetFolders(only);
    Walk();
    EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(Walker, DeadWritersTemporariesAreRemoved)
{
    const std::string song = File("a/song.wav");
    const pid_t dead = cztest::DeadPid();
    ASSERT_GT(dead, 0);
    pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(alive, 0);
    const std::string deadTemp = song + ".p" + std::to_string(dead) + ".rewrite.tmp";
    const std::string liveTemp = song + ".p" + std::to_string(alive) + ".1.rewrite.tmp";
    WriteFile(deadTemp, "half a file");
    WriteFile(liveTemp, "being written");
    Watch({music});
    Walk();
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    EXPECT_FALSE(cztest::Exists(deadTemp));
    EXPECT_TRUE(cztest::Exists(liveTemp)) << "a running writer's temporary stays";
    auto e = Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e.count(song));
}

// A writer killed in the middle of a change in place leaves its journal
// beside the file: the walk never lists it as music, and puts the file back
// as it was before the change.
TEST_F(Walker, DeadWritersJournalIsAppliedAndNeverListed)
{
    const std::string song = File("a/song.wav");
    const std::string before = cztest::ReadFile(song);
    fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        XFile f;
        // Dies in the middle of its edit: no commit, no close.
        _exit(f.OpenUpdateMedia(PathFromBytes(song.c_str()).p) && f.WriteFull(0, "half", 4) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(cztest::ReadFile(song), before);
    const std::string journal = song + ".rewrite.journal";
    ASSERT_TRUE(cztest::Exists(journal));
    Watch({music});
    Walk();
    EXPECT_FALSE(cztest::Exists(journal));
    EXPECT_EQ(cztest::ReadFile(song), before);
    auto e = Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e.count(song));
}

// The keys of a new library follow the tree breadth first, each folder's
// names in the order the folder gives them, however many folders are
// listed at once: here levels wider than the walk lists together.
TEST_F(Walker, KeysFollowTheTreeBreadthFirst)
{
    namespace fs = std::filesystem;
    for (int a = 0; a < 70; ++a)
        for (int b = 0; b < (a % 3) + 1; ++b) {
            const fs::path album = fs::path(music) / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(b));
            fs::create_directories(album);
            for (int t = 0; t < (a + b) % 4; ++t)
                WriteFile((album / ("Track " + std::to_string(t) + ".wav")).string(), "RIFF");
            if (a % 5 == 0)
                WriteFile((album.parent_path() / ("Single " + std::to_string(b) + ".wav")).string(), "RIFF");
        }
    File("Top.wav");
    std::vector<std::string> want;
    std::vector<fs::path> level{music};
    while (!level.empty()) {
        std::vector<fs::path> next;
        for (const fs::path& folder : level)
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.is_directory())
                    next.push_back(e.path());
                else
                    want.push_back(e.path().string());
            }
        level.swap(next);
    }
    ASSERT_GT(want.size(), 150u);

    Watch({music});
    Walk();
    std::map<uint32_t, std::string> byKey;
    for (const auto& [path, entry] : Entries())
        byKey[entry.FileKey] = path;
    std::vector<std::string> got;
    for (const auto& [key, path] : byKey)
        got.push_back(path);
    EXPECT_EQ(got, want);
}

// A folder that cannot be opened for want of descriptors is not an empty
// one: the walk ends unfinished rather than drop the files below it.
TEST_F(Walker, OutOfDescriptorsEndsTheWalkUnfinished)
{
    for (int a = 0; a < 8; ++a)
        File("Artist " + std::to_string(a) + "/Album/1.wav");
    const std::vector<std::string> extensions = ReadableExtensions();
    std::vector<WalkedFile> found;
    ASSERT_TRUE(WatchedFolderList::WalkFolder(PathFromBytes(music.c_str()), extensions, found, [] { return false; }));
    ASSERT_EQ(found.size(), 8u);
    const int status = cztest::InChildWithin(60, [&] {
        // One descriptor more than are open: the top folder opens, the
        // artists' folders after it do not all.
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest);
        const rlimit limit{rlim_t(lowest + 1), rlim_t(lowest + 1)};
        if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 2;
        std::vector<WalkedFile> some;
        return WatchedFolderList::WalkFolder(PathFromBytes(music.c_str()), extensions, some, [] { return false; })
                   ? 3
                   : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Walker, FifoAndLinkLoopNeverHoldTheWalkUp)
{
    File("a/song.wav");
    ASSERT_EQ(mkfifo((music + "/a/pipe.wav").c_str(), 0600), 0);
    ASSERT_EQ(symlink(music.c_str(), (music + "/a/loop").c_str()), 0);
    ASSERT_EQ(symlink((music + "/a/song.wav").c_str(), (music + "/linked.wav").c_str()), 0);
    // In a child with a deadline: a walk that blocked would fail the test, not hang it.
    const int status = cztest::InChildWithin(60, [&] {
        Watch({music});
        list->RequestWalk();
        if (!list->WaitForWalk(nullptr))
            return 2;
        auto e = Entries();
        return e.size() == 2 && e.count(music + "/a/song.wav") && e.count(music + "/linked.wav") ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Walker, NewRequestAbortsTheRunningWalk)
{
    File("one.wav");
    Watch({music});
    Walk();
    const uint64_t walks = list->CompletedWalks();
    {
        // Another holder of "FileNameList.bin" keeps the walk from ending
        // until the second request has arrived.
        const std::string listFile = profile / "FileNameList.bin";
        const int fd = open(listFile.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        list->RequestWalk();
        for (int i = 0; i < 6000 && !list->Walking; ++i)
            usleep(10000);
        ASSERT_TRUE(list->Walking);
        File("two.wav");
        list->RequestWalk();
        close(fd);
    }
    ASSERT_TRUE(list->WaitForWalk(nullptr));
    EXPECT_EQ(list->CompletedWalks(), walks + 1) << "the first walk was abandoned, the second ran";
    EXPECT_EQ(Entries().size(), 2u);

    // Waiting gives up when the caller's abort is set (the walker cannot
    // start while the list is held here).
    XEvent abort;
    abort.Create();
    abort.Set();
    {
        std::lock_guard<std::recursive_mutex> hold(list->Mutex);
        list->RequestWalk();
        EXPECT_FALSE(list->WaitForWalk(&abort));
    }
    ASSERT_TRUE(list->WaitForWalk(nullptr));
}

TEST_F(Walker, FolderListFile)
{
    {
        WatchedFolderList first(false);
        XStrList folders;
        first.GetFolders(folders);
        ASSERT_EQ(folders.Count(), 1);
        EXPECT_EQ(std::string(folders[0].UTF8()), profile.dir.path + "/home/Music");
    }
    // One folder per line: 16-bit little-endian units, CR LF, no byte-order mark.
    std::string want;
    for (char c : profile.dir.path + "/home/Music\r\n")
        want += std::string{c, '\0'};
    EXPECT_EQ(cztest::ReadFile(profile / "WatchFolderList.bin"), want);
    WatchedFolderList list(false);
    XStrList folders;
    folders.Add(PathFromBytes("/m/\xF0\x9F\x8E\xB5"));
    folders.Add(PathFromBytes("/m/caf\xE9"));
    list.SetFolders(folders);
    WatchedFolderList again(false);
    XStrList back;
    again.GetFolders(back);
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(PathUtf8(back[0]), "/m/\xF0\x9F\x8E\xB5");
    EXPECT_EQ(PathUtf8(back[1]), "/m/caf\xE9");
    WriteFile(profile / "WatchFolderList.bin", "");
    WatchedFolderList none(false);
    none.GetFolders(back);
    EXPECT_EQ(back.Count(), 0) << "an empty file means no folders";
}

// A list that is there but cannot be read (held by another for longer than
// the reader tries) gives no folders, but they are unknown, not none: a list
// made from them does not replace the user's. The next reader reads it.
TEST_F(Walker, AListThatCannotBeReadIsNotReplacedByOneMadeFromNothing)
{
    XStrList saved;
    saved.Add(PathFromBytes(music.c_str()));
    saved.Add(L"/media/usb/Music");
    WriteFile(profile / "WatchFolderList.bin", BuildText16List(saved));
    const std::string before = cztest::ReadFile(profile / "WatchFolderList.bin");
    std::unique_ptr<WatchedFolderList> unread;
    {
        const int holder = open((profile / "WatchFolderList.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        unread = std::make_unique<WatchedFolderList>(false);
        close(holder);
    }
    XStrList folders;
    unread->GetFolders(folders);
    EXPECT_EQ(folders.Count(), 0);
    EXPECT_FALSE(unread->FoldersRead());
    XStrList added;
    added.Add(L"/srv/new");
    EXPECT_FALSE(unread->SetFolders(added));
    EXPECT_TRUE(cztest::ReadFile(profile / "WatchFolderList.bin") == before);

    WatchedFolderList again(false);
    EXPECT_TRUE(again.FoldersRead());
    again.GetFolders(folders);
    EXPECT_EQ(folders.Count(), 2);
}

// No list means the Music folder also when the list saying so cannot be
// written (a full disk here): no folders would have the next walk take
// every file out of the library's list.
TEST_F(Walker, AMissingListIsTheMusicFolderEvenWhenItCannotBeWritten)
{
    const std::string path = profile / "WatchFolderList.bin";
    ASSERT_FALSE(cztest::Exists(path));
    const std::string music = profile.dir.path + "/home/Music";
    const int answer = cztest::InChildOnFullDisk(1, [&] {
        WatchedFolderList first(false);
        XStrList folders;
        first.GetFolders(folders);
        if (cztest::Exists(path))
            return 2;  // the disk was not full
        return first.FoldersRead() && folders.Count() == 1 && std::string(folders[0].UTF8()) == music ? 0 : 1;
    });
    EXPECT_EQ(answer, 0);
}

// A walk while the folder list cannot be read ends unfinished: walking no
// folders would take every file out of the library's list.
TEST_F(Walker, AWalkWithAListThatCannotBeReadLeavesTheLibrarysList)
{
    File("a.wav");
    Watch({music});
    Walk();
    const std::string names = cztest::ReadFile(profile / "FileNameList.bin");
    ASSERT_EQ(Entries().size(), 1u);
    list.reset();
    const int holder = open((profile / "WatchFolderList.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    list = std::make_unique<WatchedFolderList>(true);
    EXPECT_FALSE(list->FoldersRead());
    list->RequestWalk();
    EXPECT_TRUE(list->WaitForWalk(nullptr));
    EXPECT_EQ(list->CompletedWalks(), 0u);
    EXPECT_TRUE(cztest::ReadFile(profile / "FileNameList.bin") == names);
    EXPECT_EQ(Entries().size(), 1u);

    // Let go, the list is read at the next walk, which then ends.
    close(holder);
    File("b.wav");
    Walk();
    EXPECT_TRUE(list->FoldersRead());
    EXPECT_EQ(list->CompletedWalks(), 1u);
    EXPECT_EQ(Entries().size(), 2u);
}

} // namespace
