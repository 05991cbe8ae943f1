// The file list without a window: the two-pass load (a newer load always
// wins; the first pass's rows stand while the second is still reading),
// columns kept per list kind, the sort order of cells, cell edits through
// the tag-write queue, renames in place, and the album editor's rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "decode/format/WaveFormat.h"
#include "idtags/files/CZAlbumEdit.h"
#include "idtags/files/CZFileList.h"
#include "idtags/files/CZTagColumns.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/tests/IDTagsTestSupport.h"
#include "library/database/DatabaseFiles.h"

using cztest::Q;

namespace {

// The main thread of these tests: posted blocks wait here until pumped.
class MainQueue {
public:
    // The returned closure captures this, so the queue must outlive every list that was given it.
    // Any thread may post; a block is only stored here and runs later, on the thread that calls
    // pumpUntil or drain.
    CZFileList::Post post()
    {
        return [this](std::function<void()> block) {
            std::lock_guard<std::mutex> hold(lock);
            blocks.push_back(std::move(block));
            wake.notify_all();
        };
    }
    // Runs posted blocks until done() holds (a last guard of 60 s).
    bool pumpUntil(const std::function<bool()>& done)
    {
        // One deadline covers the whole call, however many blocks arrive. It ends the wait only
        // when the queue is empty at that moment, because wait_until tests its predicate first.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // done() is asked before each block, so pumping stops as soon as it holds. Blocks still
        // queued then stay for the next pump or for drain.
        while (!done()) {
            std::unique_lock<std::mutex> hold(lock);
            if (!wake.wait_until(hold, end, [&] { return !blocks.empty(); }))
                return false;
            auto block = std::move(blocks.front());
            blocks.pop_front();
            // The lock is released before the block runs: a block that posts another one would
            // otherwise lock the same non-recursive mutex again on this thread.
            hold.unlock();
            block();
        }
        return true;
    }
    // Every block posted so far.
    void drain()
    {
        // The queue is swapped out under the lock and run without it. Blocks posted by the running
        // ones land in the emptied queue and wait for the next call, so drain cannot loop for
        // ever.
        std::deque<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> hold(lock);
            now.swap(blocks);
        }
        for (auto& b : now)
            b();
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> blocks;
};

// A gate the second pass waits at until the test opens it.
struct Gate {
    // opened is initialised from open, so open must stay declared first. The closure from wait()
    // holds its own copy of the shared future; once set_value has been called, later waits return
    // at once.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::function<void()> wait() { return [f = opened] { f.wait(); }; }
};

// True only when the shell ran and the whole command ended with status 0, so steps that must all
// succeed are chained with &&.
bool Sh(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Makes a mono tone of 0.05 s, 400 samples at 8000 Hz and 16 bit; the load test checks these
// properties as cell texts. metaflacTags goes into the command unquoted so that it can carry
// several options, which means a value with spaces needs its own quotes. A failed command marks
// the test as failed but still returns the path.
std::string Flac(const std::string& path, const std::string& metaflacTags)
{
    EXPECT_TRUE(Sh("sox -q -n -r 8000 -c 1 -b 16 " + Q(path) + " synth 0.05 sine 440 && metaflac " + metaflacTags +
                   " " + Q(path)));
    return path;
}

class FileListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Column settings are removed before and after each test, since TearDown calls SetUp
        // again. Columns or custom fields saved by one test would otherwise change the defaults
        // the next one expects.
        for (const wchar_t* name : {L"id-Cols-A", L"id-ColWidths-A", L"id-Cols-MT", L"id-ColWidths-MT",
                                    L"Tag-CustomTags"})
            XRegistry::DeleteValue(name);
    }
    void TearDown() override { SetUp(); }

    // The list gets a raw pointer to the fixture's queue and posts to the fixture's main, so it
    // must not be used after the test body ends.
    std::shared_ptr<CZFileList> NewList()
    {
        auto list = std::make_shared<CZFileList>(main.post());
        list->setModel(model);
        list->setQueue(&queue);
        list->setStoreUndo(false);
        return list;
    }
    bool Load(const std::shared_ptr<CZFileList>& list, const std::string& folder)
    {
        // Setting the folder only starts the load; the rows arrive through blocks posted to main.
        // Both conditions are awaited, and false means they did not hold within the pump's 60
        // seconds.
        list->setCurrentFolder(folder);
        return main.pumpUntil([&] { return list->allLoaded() && !list->loading(); });
    }

    libtest::Profile profile;
    MainQueue main;
    std::shared_ptr<IDTagsModel> model = std::make_shared<IDTagsModel>();
    clFixTags queue;
};

TEST_F(FileListTest, ANewerLoadWinsAndTheFirstPassStandsWhileTheSecondReads)
{
    // A folder of 10,000 files (empty: the second pass finds no tags in
    // them) and a small one of real tracks.
    const std::string big = profile.dir / "big", small = profile.dir / "small";
    // The numbers are padded to five digits, 00001 to 10000, and xargs splits at line ends only,
    // because each name contains a space.
    ASSERT_TRUE(Sh("mkdir -p " + Q(big) + " " + Q(small) + "/sub && cd " + Q(big) +
                   " && seq -f 'track %05g.wav' 1 10000 | xargs -d '\\n' touch"));
    Flac(small + "/b 10.flac", "--set-tag=TITLE=Ten");
    Flac(small + "/b 9.flac", "--set-tag=TITLE=Nine --set-tag=TRACKNUMBER=9");
    Flac(small + "/sub/deeper.flac", "--set-tag=TITLE=Deeper");
    ASSERT_TRUE(Sh("touch " + Q(small + "/.hidden.flac") + " " + Q(small + "/notes.txt")));

    auto list = NewList();
    Gate gate;
    std::atomic<int> held{0};
    // The closure takes its own copy of the gate's wait, so a second pass that calls it stops
    // there until open is set, while the rows of the first pass can already be pumped.
    list->beforeInfos = [&, wait = gate.wait()] {
        ++held;
        wait();
    };
    int changes = 0;
    list->onRowsChanged = [&](const std::vector<size_t>&) { ++changes; };
    list->setCurrentFolder(big);
    ASSERT_TRUE(main.pumpUntil([&] { return list->rowCount() == 10000; }));
    // The second pass is held: every row is listed, none has its tags.
    EXPECT_TRUE(list->loading());
    EXPECT_FALSE(list->canEditRow(0));
    EXPECT_EQ(list->row(0).filename, "track 00001");
    EXPECT_EQ(list->row(9999).relativeLocation, "/track 10000.wav");

    // Switching folders while the old second pass is held: once it runs,
    // nothing of it reaches the list.
    list->beforeInfos = nullptr;
    list->setCurrentFolder(small);
    gate.open.set_value();
    ASSERT_TRUE(main.pumpUntil([&] { return list->allLoaded(); }));
    // Whatever is still posted runs now, so a late block of the big folder would have its effect
    // before the checks below rather than go unnoticed.
    main.drain();
    ASSERT_EQ(list->rowCount(), 2u) << "own files only: no subfolder, hidden or foreign files";
    // Compared byte by byte, "b 10" would come first, since '1' is less than '9'.
    EXPECT_EQ(list->row(0).filename, "b 9") << "digit runs sort as numbers";
    EXPECT_EQ(list->row(1).filename, "b 10");
    EXPECT_EQ(list->row(0).valueForKey("Title").text, "Nine");
    EXPECT_EQ(list->row(0).valueForKey("Track").text, "9") << "tracknumber shows as track";
    EXPECT_EQ(list->row(0).valueForKey("Sample Rate").text, "8000 Hz");
    EXPECT_EQ(list->row(0).valueForKey("Sample Size").text, "16  bit");
    EXPECT_EQ(list->row(0).valueForKey("Channels").text, "1");
    EXPECT_EQ(list->row(0).valueForKey("Type").text.empty(), false);
    EXPECT_TRUE(list->canEditRow(1));
    EXPECT_EQ(changes, 1) << "the small folder's one batch; the big folder's none";

    // A reload while the old load still reads: the old load's results,
    // arriving last, are dropped (each load reads through its own look-up
    // here, so that the two can be told apart).
    auto titled = [](const char* title, std::shared_ptr<void> token) {
        return [title, token](const std::string&, NTag& tags, STSnAudioInfo&) {
            tags.Add(L"title", XStr::FromUTF8(title).p);
            return true;
        };
    };
    std::promise<void> oldGone;
    {
        std::shared_ptr<void> token(new int(0), [&oldGone](void* p) {
            delete static_cast<int*>(p);
            oldGone.set_value();
        });
        list->setLookup(titled("old", token));
    }
    Gate second;
    // The order matters: the gate is set for the first refresh only and removed before the second,
    // so the old load waits while the new one runs through. Replacing the look-up drops the list's
    // own copy of "old".
    list->beforeInfos = second.wait();
    list->refreshFiles();
    list->beforeInfos = nullptr;
    list->setLookup(titled("new", nullptr));
    list->refreshFiles();
    // The new load has to finish while the old one is still held; only then is the gate opened,
    // which makes the old results the last to arrive.
    ASSERT_TRUE(main.pumpUntil([&] { return list->allLoaded() && !list->loading(); }));
    second.open.set_value();
    // The old load's thread has ended once nothing holds its look-up.
    ASSERT_EQ(oldGone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // With the old look-up gone, anything its load posted is already in the queue. Running it here
    // gives stale results their chance to overwrite the titles before these are checked.
    main.drain();
    EXPECT_EQ(list->row(0).valueForKey("Title").text, "new");
    EXPECT_EQ(list->row(1).valueForKey("Title").text, "new");
    list->setLookup(nullptr);

    // The setting is followed by a refresh, and the third row then comes from the subfolder. Its
    // location is given relative to the current folder, with a leading slash.
    list->setRecursive(true);
    list->refreshFiles();
    ASSERT_TRUE(main.pumpUntil([&] { return list->allLoaded() && !list->loading(); }));
    ASSERT_EQ(list->rowCount(), 3u);
    EXPECT_EQ(list->row(2).relativeLocation, "/sub/deeper.flac");
    // Links back to the folder and to the subfolder: every file once.
    ASSERT_EQ(symlink("..", (*list->currentFolder() + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("sub", (*list->currentFolder() + "/again").c_str()), 0);
    list->refreshFiles();
    ASSERT_TRUE(main.pumpUntil([&] { return list->allLoaded() && !list->loading(); }));
    EXPECT_EQ(list->rowCount(), 3u);
    unlink((*list->currentFolder() + "/sub/up").c_str());
    unlink((*list->currentFolder() + "/again").c_str());

    // Without the gate a larger folder's tags arrive in batches, the first
    // long before the last.
    const std::string some = profile.dir / "some";
    ASSERT_TRUE(Sh("mkdir -p " + Q(some) + " && cd " + Q(some) + " && seq -f '%g.wav' 1 300 | xargs touch"));
    // The counter still holds the batches of the loads above, so it is reset before this one.
    changes = 0;
    list->setRecursive(false);
    ASSERT_TRUE(Load(list, some));
    // This is 300 divided by the batch size, rounded up, as the last batch may be short. A batch
    // of 64, for example, would give (300 + 63) / 64 = 5 calls.
    EXPECT_EQ(changes, int((300 + CZFileList::kInfoBatch - 1) / CZFileList::kInfoBatch));
    // canEditRow turns true once the second pass has dealt with the row, even though these empty
    // files have no tags. What may be edited is then decided per cell: no tag cell, but the file
    // name, which needs no tags.
    EXPECT_TRUE(list->canEditRow(299));
    EXPECT_EQ(list->row(5).fileTag, nullptr) << "an unreadable file keeps its row, without tags";
    EXPECT_FALSE(list->canEditCell(5, "Title"));
    EXPECT_TRUE(list->canEditCell(5, "Filename"));
}

TEST_F(FileListTest, ColumnsAreKeptPerListKind)
{
    CZTagColumns album(true), mixed(false);
    // Writes a column as name=width, or as the bare name when its width is 0, so that one
    // comparison covers order, names and widths: "Title=80" or "Title".
    auto names = [](const std::vector<CZTagColumn>& columns) {
        std::vector<std::string> out;
        for (const auto& c : columns)
            out.push_back(c.name + (c.width ? "=" + std::to_string(c.width) : ""));
        return out;
    };
    EXPECT_EQ(names(album.makeColumns(false)),
              (std::vector<std::string>{"Album", "Track", "Artist", "Title", "Album Artist", "Genre", "Disc", "Length",
                                        "Year", "Filename"}));
    EXPECT_EQ(mixed.makeColumns(false).front().name, "Artist");

    // Hiding one column stores the rest with their widths, halves to even.
    auto shown = CZTagColumns::toggled(album.makeColumns(false), "Track");
    // The nine remaining columns get the widths 100 to 108, all different, so a width stored
    // against the wrong column would show.
    for (size_t i = 0; i < shown.size(); ++i)
        shown[i].width = int(100 + i);
    album.saveColumns(shown);
    auto back = CZTagColumns(true).makeColumns(false);
    EXPECT_EQ(back, shown) << "a new list (a restart) reads them back";
    EXPECT_EQ(names(CZTagColumns(false).makeColumns(false)), names(mixed.makeColumns(true)))
        << "the other kind keeps its own";
    shown = CZTagColumns::toggled(shown, "Bit Rate");
    EXPECT_EQ(shown.back().name, "Bit Rate") << "shown again at the right end";

    // Stored values as another version or a hand may have left them.
    struct Case {
        const wchar_t* names;
        const wchar_t* widths;
        std::vector<std::string> expected;
    } cases[] = {
        {L"Title\rNo Such Column\rArtist", L"80\r90\r70", {"Title=80", "Artist=70"}},
        {L"Title\rArtist\rYear", L"0\rwide", {"Title", "Artist", "Year"}},
        {L"", L"10", names(album.makeColumns(true))},
    };
    for (const Case& c : cases) {
        XRegistry::SetString(c.names, L"id-Cols-A");
        XRegistry::SetString(c.widths, L"id-ColWidths-A");
        EXPECT_EQ(names(CZTagColumns(true).makeColumns(false)), c.expected) << XStr(c.names).UTF8();
    }
    EXPECT_EQ(names(CZTagColumns(true).makeColumns(true)), names(album.makeColumns(true)))
        << "\"Default Columns\" gives the defaults without widths";

    // Custom fields join the tag submenu after the standard ones; a custom
    // name equal to a standard one stays one column.
    XRegistry::SetString(L"Zeta Field;Artist;Alpha Field", L"Tag-CustomTags");
    CZTagColumns custom(false);
    const auto tags = custom.menuTagColumns();
    ASSERT_GE(tags.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tags.end() - 3, tags.end()),
              (std::vector<std::string>{"Alpha Field", "Artist", "Zeta Field"}));
    // begin and end come from two separate calls, so allColumns must return a reference to one
    // container; with a copy per call the two iterators would not belong together.
    EXPECT_EQ(std::count(custom.allColumns().begin(), custom.allColumns().end(), "Artist"), 1);
    EXPECT_EQ(custom.menuPropertyColumns().front(), "Bit Rate");

    // The stored columns are joined by CR: a field name holding one would
    // come back as other columns, so it is none; the others are kept.
    XRegistry::SetString(L"Mood\rKey;Tempo2", L"Tag-CustomTags");
    // "Mood\rKey" would be split into Mood and Key when the stored columns are read back. It is
    // refused when the custom fields are read, and Tempo2 from the same setting survives being
    // saved and read by a new object.
    CZTagColumns broken(true);
    EXPECT_FALSE(broken.hasColumn("Mood\rKey"));
    EXPECT_EQ(broken.customColumns(), std::vector<std::string>{"Tempo2"});
    broken.saveColumns(CZTagColumns::toggled(broken.makeColumns(true), "Tempo2"));
    EXPECT_EQ(names(CZTagColumns(true).makeColumns(false)).back(), "Tempo2");
}

TEST_F(FileListTest, CellsSortAsATable)
{
    auto text = [](const char* t) { return CZCellValue{CZCellValue::Text, t, 0}; };
    auto number = [](int64_t n) { return CZCellValue{CZCellValue::Number, "", n}; };
    auto date = [](int64_t n) { return CZCellValue{CZCellValue::Date, "", n}; };
    struct Case {
        CZCellValue a, b;
        int expected;
    } cases[] = {
        {text("Track 9"), text("Track 10"), -1},
        {text("2"), text("10"), -1},
        {text(""), text("A"), -1},
        {text("a"), text("a"), 0},
        {text("Zoë"), text("Zoe"), 1},
        {text("Émile"), text("Fabian"), -1},
        {text("b"), text("B"), 1},
        {number(900), number(1000), -1},
        {date(1700000000), date(1600000000), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CZCompareCells(c.a, c.b), c.expected) << c.a.text << " / " << c.b.text << " " << c.a.number;
        // Swapping the cells must give exactly the opposite sign; a sort needs this to be
        // consistent. The comparison has to return -1, 0 or 1, not just any negative or positive
        // number.
        EXPECT_EQ(CZCompareCells(c.b, c.a), -c.expected) << c.a.text << " / " << c.b.text;
    }
}

TEST_F(FileListTest, CellEditsGoThroughTheQueue)
{
    const std::string folder = profile.dir / "edit";
    ASSERT_TRUE(Sh("mkdir -p " + Q(folder)));
    const std::string one = Flac(folder + "/one.flac", "--set-tag=TITLE=One");
    auto list = NewList();
    ASSERT_TRUE(Load(list, folder));
    ASSERT_EQ(list->rowCount(), 1u);

    // The file has no artist, so the cell shows a placeholder. Taking that text as an edit would
    // write "unknown artist" into the file as a real value.
    EXPECT_FALSE(list->setCellText(0, "Artist", "unknown artist")) << "the placeholder typed back is no change";
    // The same "; " means different things by field: Artist may hold several values and is split
    // into Ann and Bob, while Title holds one value and keeps the text whole.
    EXPECT_TRUE(list->setCellText(0, "Artist", "Ann; Bob"));
    EXPECT_TRUE(list->setCellText(0, "Title", "Left; Right"));
    EXPECT_FALSE(list->setCellText(0, "Title", "Left; Right")) << "an equal value writes nothing";
    EXPECT_EQ(list->row(0).valueForKey("Artist").text, "Ann; Bob") << "the row shows the edit at once";
    // The row changes at once but the file is written by the queue, so the queue must be idle
    // before the file is read from outside.
    ASSERT_TRUE(queue.WaitUntilIdle(30000));
    const std::string script = profile.dir / "dump.py";
    cztest::WriteFile(script, idtest::kMutagenDump);
    // The file is read with mutagen, not with the program's own reader, so an error shared by
    // writing and reading would not hide. Several values of one field are joined by '|'.
    const auto seen = idtest::Mutagen(script, one);
    EXPECT_EQ(seen.at("artist"), "Ann|Bob") << "two values";
    EXPECT_EQ(seen.at("title"), "Left; Right") << "one value";

    // A reload after the edit reads what was written.
    list->refreshFiles();
    ASSERT_TRUE(main.pumpUntil([&] { return list->allLoaded() && !list->loading(); }));
    EXPECT_EQ(list->row(0).valueForKey("Artist").text, "Ann; Bob");
}

// Rows read again (after writes to their files failed): a row shows what
// its file holds, not the edit; a file that can no longer be read keeps
// its file properties only; a file that is gone leaves the list; paths not
// listed change nothing.
TEST_F(FileListTest, ARereadShowsWhatTheFilesHold)
{
    const std::string folder = profile.dir / "reread";
    ASSERT_TRUE(Sh("mkdir -p " + Q(folder)));
    const std::string a = Flac(folder + "/a.flac", "--set-tag=TITLE=A");
    const std::string b = Flac(folder + "/b.flac", "--set-tag=TITLE=B");
    const std::string c = Flac(folder + "/c.flac", "--set-tag=TITLE=C");
    auto list = NewList();
    ASSERT_TRUE(Load(list, folder));
    ASSERT_EQ(list->rowCount(), 3u);
    // Each row gets an edited copy of its tag through setRowTag, without a change being queued.
    // The files still hold A, B and C, as if the writes had failed.
    for (size_t row = 0; row < 3; ++row) {
        auto edited = SNMutableTag::mutableTagWithTag(list->row(row).fileTag);
        edited->setTagValue("Edited", "title");
        list->setRowTag(row, edited);
    }
    cztest::WriteFile(b, "no audio of any kind");
    ASSERT_EQ(unlink(c.c_str()), 0);
    // The callbacks are set only after the first load, so they count nothing but the reread.
    int allLoaded = 0, resets = 0;
    list->onInfoAllLoaded = [&] { ++allLoaded; };
    list->onRowsReset = [&] { ++resets; };

    list->rereadFiles({a, b, c, folder + "/elsewhere.flac"});
    ASSERT_TRUE(main.pumpUntil([&] { return allLoaded == 1; }));
    ASSERT_EQ(list->rowCount(), 2u);
    EXPECT_FALSE(list->rowOfPath(c)) << "the file that is gone left the list";
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(list->row(*list->rowOfPath(a)).valueForKey("Title").text, "A");
    // Rows may have moved after c left the list, so each one is looked up by its path instead of
    // its earlier index.
    const size_t unreadable = *list->rowOfPath(b);
    EXPECT_EQ(list->row(unreadable).fileTag, nullptr);
    EXPECT_EQ(list->row(unreadable).valueForKey("Title").text, "") << "no edit shown for it";
    EXPECT_FALSE(list->canEditCell(unreadable, "Title"));
    EXPECT_EQ(list->row(unreadable).filename, "b") << "its file properties stay";
}

TEST_F(FileListTest, RenamesNeverOverwriteAndKeepTheLibraryInStep)
{
    const std::string folder = profile.dir / "ren";
    ASSERT_TRUE(Sh("mkdir -p " + Q(folder)));
    struct Case {
        std::string from;   // created in the folder
        std::string name;   // typed
        CZRenameResult expected;
        std::string to;     // the file afterwards
    } cases[] = {
        {"a.flac", "b", CZRenameResult::NameTaken, "a.flac"},  // b.flac exists
        {"a.flac", "", CZRenameResult::BadName, "a.flac"},
        {"a.flac", "x/y", CZRenameResult::BadName, "a.flac"},
        {"a.flac", "a", CZRenameResult::Unchanged, "a.flac"},
        {"a.flac", "Café ünd Straße", CZRenameResult::Renamed, "Café ünd Straße.flac"},
        {"noext", "still none", CZRenameResult::Renamed, "still none"},
        {std::string("caf\xe9.flac"), "fixed", CZRenameResult::Renamed, "fixed.flac"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, because the successful renames leave other names
        // behind. The contents "old" and "taken" then tell which file ended up where.
        ASSERT_TRUE(Sh("rm -rf " + Q(folder) + " && mkdir -p " + Q(folder)));
        cztest::WriteFile(folder + "/" + c.from, "old");
        cztest::WriteFile(folder + "/b.flac", "taken");
        std::string newPath;
        EXPECT_EQ(CZRenameListedFile(folder + "/" + c.from, c.name, newPath), c.expected) << c.name;
        EXPECT_EQ(cztest::ReadFile(folder + "/" + c.to), "old") << c.name;
        EXPECT_EQ(cztest::ReadFile(folder + "/b.flac"), "taken") << c.name;
    }
    // A file deleted behind the list is said to be gone, not merely not renamed.
    {
        std::string newPath;
        EXPECT_EQ(CZRenameListedFile(folder + "/gone.flac", "c", newPath), CZRenameResult::Gone);
        EXPECT_FALSE(cztest::Exists(folder + "/c.flac"));
    }

    // The library's entry of the file follows it, key and times kept.
    FileNameEntryList names;
    // The entry's time, 1234, is deliberately not the file's real one: finding it again after the
    // rename shows that only the path was changed.
    FileNameEntry* e = names.AddNew();
    e->FileKey = 7;
    e->FileModTime = 1234;
    e->Path = PathFromBytes((folder + "/b.flac").c_str());
    XMem bytes;
    BuildFileNameList(names, 8, bytes);
    // The list is written straight to disk, so the profile's folder has to exist first.
    ASSERT_TRUE(Sh("mkdir -p " + Q(profile.Folder())));
    cztest::WriteFile(PathUtf8(FileNameListPath()), std::string(reinterpret_cast<char*>(bytes.ptr), size_t(bytes.size)));
    std::string newPath;
    ASSERT_EQ(CZRenameListedFile(folder + "/b.flac", "c", newPath), CZRenameResult::Renamed);
    LoadFileNameList(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_STREQ(names.GetAt(0)->Path.UTF8(), (folder + "/c.flac").c_str());
    EXPECT_EQ(names.GetAt(0)->FileKey, 7u);
    EXPECT_EQ(names.GetAt(0)->FileModTime, 1234u);

    // Undo records that cannot follow (their table damaged after the file's
    // record) would send an undo to whatever comes to lie at the old path:
    // the file, and the library's entry, go back.
    const std::string c = folder + "/c.flac";
    const std::wstring wide(XStr::FromUTF8(c.c_str()).p);
    // The record is built by hand: 4 bytes of marker, 4 bytes of length, then the path at 4 bytes
    // per character. The length counts bytes, not characters, so a path of 20 characters has
    // length 80 and takes 88 bytes in all.
    std::string table(8 + 4 * wide.size(), '\0');
    const uint32_t marker = kUndoFileIndexMarker, length = uint32_t(4 * wide.size());
    std::memcpy(table.data(), &marker, 4);
    std::memcpy(table.data() + 4, &length, 4);
    for (size_t i = 0; i < wide.size(); ++i) {
        const uint32_t unit = uint32_t(wide[i]);
        std::memcpy(table.data() + 8 + 4 * i, &unit, 4);
    }
    // These bytes follow a complete record, so the file's own entry can still be read while the
    // table as a whole cannot.
    table += "\x78\x56\x34\x12zz";
    cztest::WriteFile(PathUtf8(UndoFileIndexPath()), table);
    // Drops what is held in memory of the index, so that the rename below has to read the damaged
    // table just written.
    UndoFileIndexForget();
    EXPECT_EQ(CZRenameListedFile(c, "d", newPath), CZRenameResult::Failed);
    // After a failure newPath names the place where the file still is, so a caller can go on using
    // it. The content, the library's entry and the table's bytes are all checked to be as before.
    EXPECT_EQ(newPath, c);
    EXPECT_EQ(cztest::ReadFile(c), "taken");
    EXPECT_FALSE(cztest::Exists(folder + "/d.flac"));
    LoadFileNameList(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_STREQ(names.GetAt(0)->Path.UTF8(), c.c_str());
    EXPECT_TRUE(cztest::ReadFile(PathUtf8(UndoFileIndexPath())) == table);
    // The damaged table must not stay in memory for tests that run later in the same process.
    UndoFileIndexForget();
}

TEST_F(FileListTest, ARowIsRenamedInPlaceOnlyWhenTheMoveSucceeded)
{
    const std::string folder = profile.dir / "rows";
    ASSERT_TRUE(Sh("mkdir -p " + Q(folder)));
    Flac(folder + "/one.flac", "--set-tag=TITLE=One");
    Flac(folder + "/two.flac", "--set-tag=TITLE=Two");
    auto list = NewList();
    ASSERT_TRUE(Load(list, folder));
    EXPECT_FALSE(list->setCellText(0, "Filename", "two")) << "a sibling's name";
    EXPECT_FALSE(list->setCellText(0, "Filename", ""));
    EXPECT_EQ(list->row(0).filename, "one");
    EXPECT_TRUE(list->setCellText(0, "Filename", "uno"));
    // "uno" would sort after "two", so finding it still at row 0 shows that a rename does not sort
    // the list again.
    EXPECT_EQ(list->row(0).filename, "uno");
    EXPECT_EQ(list->row(0).path, folder + "/uno.flac");
    EXPECT_EQ(list->row(0).valueForKey("Title").text, "One") << "the tags stay with the row";
    EXPECT_TRUE(list->canEditRow(0));
    EXPECT_TRUE(cztest::Exists(folder + "/uno.flac"));
    EXPECT_FALSE(cztest::Exists(folder + "/one.flac"));
}

// ------------------------------------------------------------ album edit

SNTagRef Tag(std::initializer_list<std::pair<const char*, const char*>> fields)
{
    auto tag = std::make_shared<SNMutableTag>();
    for (const auto& [name, value] : fields)
        tag->addTag(name, value);
    return tag;
}

TEST(AlbumEdit, BoxesCombineTheSelectedFiles)
{
    struct Case {
        std::vector<SNTagRef> tags;
        const char* field;
        std::string expected;
    } cases[] = {
        {{Tag({{"artist", "A\rB"}}), Tag({{"artist", "A\rB"}})}, "artist", "A; B"},
        {{Tag({{"album", "X"}}), Tag({})}, "album", "<different>"},
        {{Tag({{"album", "X"}}), Tag({{"album", "x"}})}, "album", "<different>"},
        {{Tag({{"year", "1999"}}), Tag({{"YEAR", "1999"}})}, "year", "1999"},
        {{Tag({{"compilation", "1"}})}, "compilation", "Yes"},
        {{Tag({{"compilation", "YeS"}})}, "compilation", "Yes"},
        {{Tag({{"compilation", "0"}})}, "compilation", "No"},
        {{Tag({{"compilation", ""}})}, "compilation", "No"},
        {{Tag({{"compilation", "no"}})}, "compilation", "No"},
        {{Tag({{"compilation", "1"}}), Tag({})}, "compilation", "<different>"},
    };
    for (const Case& c : cases) {
        const auto combined = CZAlbumEdit::combine(c.tags);
        EXPECT_EQ(combined.texts[*CZAlbumEdit::fieldIndex(c.field)], c.expected) << c.field;
    }

    // The cover: the front cover of the first file when every file holds
    // the same pictures in the same order.
    auto pictured = [](std::vector<std::pair<const char*, const char*>> pictures) {
        auto tag = std::make_shared<SNMutableTag>();
        int i = 1;
        for (const auto& [description, bytes] : pictures)
            tag->addTagData("_albumart_" + std::to_string(i++) + "_" + description, bytes);
        return SNTagRef(tag);
    };
    // The front cover is found by its description, not by its place: it is second in both files
    // and is still the one returned.
    auto same = CZAlbumEdit::combine({pictured({{"Back", "bbbb"}, {"Front Album Cover", "ffff"}}),
                                      pictured({{"Back", "bbbb"}, {"Front Album Cover", "ffff"}})});
    EXPECT_FALSE(same.picturesDiffer);
    EXPECT_EQ(same.cover, "ffff");
    auto reordered = CZAlbumEdit::combine({pictured({{"Back", "bbbb"}, {"Front Album Cover", "ffff"}}),
                                           pictured({{"Front Album Cover", "ffff"}, {"Back", "bbbb"}})});
    EXPECT_TRUE(reordered.picturesDiffer);
    EXPECT_FALSE(reordered.cover);
}

TEST(AlbumEdit, AnEditChangesOnlyFilesWhoseValueDiffers)
{
    std::vector<SNTagRef> tags{Tag({{"album", "A; B"}, {"artist", "X"}}), Tag({{"artist", "Ann"}, {"artist", "Bob"}}),
                               Tag({})};
    // The second file's artist is replaced by a single field with both values joined by CR, the
    // form in which planEdit stores a multi-value edit, so the first case finds this file
    // unchanged.
    tags[1] = Tag({{"artist", "Ann\rBob"}});
    struct Case {
        const char* field;
        const char* text;
        std::optional<std::string> stored;
        std::vector<size_t> changes;
    } cases[] = {
        {"artist", "Ann; Bob", "Ann\rBob", {0, 2}},
        {"album", "A; B", "A; B", {1, 2}},  // a single-value field keeps "; "
        {"artist", "<different>", std::nullopt, {}},
        {"artist", "<loading>", std::nullopt, {}},
        {"compilation", "Yes", "1", {0, 1, 2}},
        {"genre", "", "", {}},  // empty and absent are equal
    };
    for (const Case& c : cases) {
        const auto plan = CZAlbumEdit::planEdit(c.field, c.text, tags);
        ASSERT_EQ(plan.has_value(), c.stored.has_value()) << c.field << " " << c.text;
        if (!plan)
            continue;
        EXPECT_EQ(plan->stored, *c.stored) << c.text;
        EXPECT_EQ(plan->changes, c.changes) << c.text;
    }
    EXPECT_FALSE(CZAlbumEdit::needsPrompt(99));
    EXPECT_TRUE(CZAlbumEdit::needsPrompt(100));
    EXPECT_EQ(CZAlbumEdit::promptText("artist", 100), "Change artist for these 100 files?");
}

TEST_F(FileListTest, AlbumEditOfTwelveTracksWritesOnlyTheEditedField)
{
    const std::string folder = profile.dir / "album";
    ASSERT_TRUE(Sh("mkdir -p " + Q(folder)));
    // One sox run, then copies each with its own title.
    Flac(folder + "/1.flac", "--set-tag=TITLE=Song1 --set-tag=ALBUMARTIST=Old --set-tag=ALBUM=Same");
    // The exit inside the loop matters: without it the loop would report only the status of its
    // last round, and a failed copy in the middle would go unnoticed.
    ASSERT_TRUE(Sh("cd " + Q(folder) + " && for i in $(seq 2 12); do cp 1.flac $i.flac && metaflac "
                   "--remove-tag=TITLE --set-tag=TITLE=Song$i $i.flac || exit 1; done"));
    auto list = NewList();
    ASSERT_TRUE(Load(list, folder));
    ASSERT_EQ(list->rowCount(), 12u);
    // The tags are collected in row order, so the indexes in plan->changes are also row numbers
    // and can go straight to queueChange.
    std::vector<SNTagRef> tags;
    for (const auto& row : list->rows())
        tags.push_back(row.fileTag);
    EXPECT_EQ(CZAlbumEdit::combine(tags).texts[0], "Old");
    EXPECT_EQ(CZAlbumEdit::combine(tags).texts[2], "Same");
    EXPECT_FALSE(CZAlbumEdit::planEdit("album", "Same", tags)->changes.size()) << "unchanged: nothing to write";
    const auto plan = CZAlbumEdit::planEdit("album artist", "New", tags);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->changes.size(), 12u);
    // The change holds the edited field alone. Title and album are not in it and must survive the
    // write, which the read-back below confirms for each file.
    NTag change;
    change.Add(L"album artist", L"New");
    for (size_t row : plan->changes)
        list->queueChange(row, change);
    ASSERT_TRUE(queue.WaitUntilIdle(60000));
    // mutagen reads all twelve in one run: title, album artist, album.
    const std::string script = profile.dir / "album.py";
    // Prints one line per file, such as "3.flac=Song3|New|Same". A missing field would raise an
    // error in the script and leave that file without a line.
    cztest::WriteFile(script, "import sys, mutagen\n"
                              "for p in sys.argv[1:]:\n"
                              "    t = mutagen.File(p).tags\n"
                              "    print(p.rsplit('/', 1)[1] + '=' + '|'.join(t['title'] + t['albumartist'] + t['album']))\n");
    std::string paths;
    for (int i = 1; i <= 12; ++i)
        paths += " " + Q(folder + "/" + std::to_string(i) + ".flac");
    const auto seen = idtest::Lines(cztest::Output("/usr/bin/python3 " + Q(script) + paths));
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(seen.at(std::to_string(i) + ".flac"), "Song" + std::to_string(i) + "|New|Same")
            << "album artist new, title and album untouched";

    // A cover dropped on files holding front and back covers removes both
    // picture entries and adds the new front cover.
    const auto names = CZAlbumEdit::pictureNames(
        {Tag({{"_albumart_1_Front Album Cover", ""}, {"_albumart_2_Back Cover", ""}}),
         Tag({{"_ALBUMART_1_Front Album Cover", ""}})});
    EXPECT_EQ(names, (std::vector<std::string>{"_albumart_1_Front Album Cover", "_albumart_2_Back Cover"}));
    const FixTagsItem item = CZAlbumEdit::coverChange("/x.flac", names, "JPEGBYTES", true);
    EXPECT_EQ(item.removals.Count(), 2);
    ASSERT_EQ(item.changes.Count(), 1);
    EXPECT_EQ(item.changes.GetAt(0)->Data.size, 9u);
}

}  // namespace
