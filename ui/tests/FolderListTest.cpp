// The editable folder list and the library's watched folders: additions
// (nested, repeated, trailing slash, names that are not UTF-8, links, URLs,
// drops between rows) as the list and "WatchFolderList.bin" hold them
// afterwards, removals, "Forget all folders?", the menus and the clearing of
// the database cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/tests/FileRights.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "library/watch/WatchedFolderList.h"
#include "ui/library/SNFolderList.h"
#include "ui/tests/UiTestFixture.h"

// A folder's state by name in test messages.
void PrintTo(SNFolderList::FolderState state, std::ostream* out) {
    *out << (state == SNFolderList::FolderState::Present   ? "present"
             : state == SNFolderList::FolderState::Missing ? "missing"
                                                            : "unreadable");
}

namespace {

using Paths = std::vector<std::string>;

// What the view heard, one word per change.
struct Recorder : SNFolderListObserver {
    std::vector<std::string> calls;
    void beginInsert(size_t first, size_t count) override {
        calls.push_back("insert " + std::to_string(first) + "+" + std::to_string(count));
    }
    void endInsert() override {}
    void beginRemove(size_t first, size_t count) override {
        calls.push_back("remove " + std::to_string(first) + "+" + std::to_string(count));
    }
    void endRemove() override {}
    void beginReset() override { calls.push_back("reset"); }
    void endReset() override {}
    void rowsChanged(size_t first, size_t count) override {
        calls.push_back("changed " + std::to_string(first) + "+" + std::to_string(count));
    }
};

class FolderList : public FakeUiTest {
protected:
    void SetUp() override {
        for (const char* d : {"music", "music/rock", "music2", "Music", "other", "\xff\xfe-raw"})
            ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
        ASSERT_EQ(symlink(At("music").c_str(), At("link").c_str()), 0);
    }

    std::string At(const std::string& name) const { return env.dir.path + "/" + name; }

    // "WatchFolderList.bin" read back, path bytes.
    Paths Saved() const {
        const std::string bytes = cztest::ReadFile(PathUtf8(WatchFolderListPath()));
        XStrList lines;
        ParseText16List(bytes.data(), bytes.size(), lines);
        Paths out;
        for (int64_t i = 0; i < lines.Count(); ++i)
            out.push_back(PathUtf8(lines[i]));
        return out;
    }

    void SaveFolders(const Paths& folders) {
        WatchedFolderList list(false);
        XStrList x;
        for (const std::string& f : folders)
            x.Add(PathFromBytes(f.c_str()));
        list.SetFolders(x);
    }

    cztest::IsolatedEnv env;
};

}  // namespace

TEST_F(FolderList, AdditionsAreCleanedAndSavedAtOnce) {
    const std::string music = At("music"), rock = At("music/rock");
    const struct {
        const char* what;
        Paths before;
        std::vector<SNFolderItem> add;
        size_t at;
        bool added;
        Paths after;
        std::vector<std::string> heard;
    } cases[] = {
        {"new folder", {music}, {SNFolderItem::path(At("other"))}, SNFolderList::kAppend, true,
         {music, At("other")}, {"insert 1+1"}},
        {"between rows", {music, At("other")}, {SNFolderItem::path(At("music2")), SNFolderItem::path(At("Music"))},
         1, true, {music, At("music2"), At("Music"), At("other")}, {"insert 1+2"}},
        {"repeated", {music}, {SNFolderItem::path(music)}, SNFolderList::kAppend, true, {music}, {"reset"}},
        {"trailing slash", {music}, {SNFolderItem::path(music + "/")}, SNFolderList::kAppend, true, {music}, {"reset"}},
        {"nested keeps the outer one", {rock}, {SNFolderItem::path(music)}, SNFolderList::kAppend, true, {music},
         {"reset"}},
        {"a name that starts alike is not nested", {music}, {SNFolderItem::path(At("music2"))},
         SNFolderList::kAppend, true, {music, At("music2")}, {"insert 1+1"}},
        {"case matters", {music}, {SNFolderItem::path(At("Music"))}, SNFolderList::kAppend, true,
         {music, At("Music")}, {"insert 1+1"}},
        {"a link to a listed folder", {music}, {SNFolderItem::path(At("link"))}, SNFolderList::kAppend, true, {music},
         {"reset"}},
        {"a name that is not UTF-8", {music}, {SNFolderItem::path(At("\xff\xfe-raw"))}, SNFolderList::kAppend, true,
         {music, At("\xff\xfe-raw")}, {"insert 1+1"}},
        {"file URL", {}, {SNFolderItem::url("file://" + At("other%20blank"))}, 0, true,
         {At("other blank")}, {"insert 0+1"}},
        {"other things are skipped", {music},
         {SNFolderItem::other(), SNFolderItem::url("https://example.org/music"), SNFolderItem::path("")},
         SNFolderList::kAppend, false, {music}, {}},
        {"a line break cannot be saved", {music}, {SNFolderItem::path(At("two\nlines"))}, SNFolderList::kAppend,
         false, {music}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SaveFolders(c.before);
        CZMusicLibraryFolders list;
        ASSERT_EQ(list.folders(), c.before);
        Recorder heard;
        list.setObserver(&heard);
        EXPECT_EQ(list.addFolders(c.add, c.at), c.added);
        EXPECT_EQ(list.folders(), c.after);
        EXPECT_EQ(Saved(), c.after);
        EXPECT_EQ(heard.calls, c.heard);
        // The next panel (and the next scan) sees the same list.
        EXPECT_EQ(CZMusicLibraryFolders::watchedFolders(), c.after);
    }
}

TEST_F(FolderList, PlainListKeepsWhatItIsGivenAndTellsItsAction) {
    SNFolderList list;
    int changes = 0;
    list.action = [&](SNFolderList&) { ++changes; };
    EXPECT_TRUE(list.addFolders({SNFolderItem::path("/a"), SNFolderItem::path("/a"), SNFolderItem::path("/a/b")}));
    EXPECT_EQ(list.folders(), (Paths{"/a", "/a", "/a/b"}));
    EXPECT_EQ(changes, 1);
    list.dropDuplicatePaths = true;
    EXPECT_TRUE(list.addFolders({SNFolderItem::path("/c")}, 0));
    EXPECT_EQ(list.folders(), (Paths{"/c", "/a"}));
    EXPECT_EQ(changes, 2);
}

TEST_F(FolderList, RemovingSavesAndIgnoresRowsPastTheEnd) {
    SaveFolders({At("music"), At("other"), At("music2")});
    CZMusicLibraryFolders list;
    Recorder heard;
    list.setObserver(&heard);
    list.removeAt(3);
    list.removeAt(SIZE_MAX);
    EXPECT_TRUE(heard.calls.empty());
    list.removeAt(1);
    EXPECT_EQ(Saved(), (Paths{At("music"), At("music2")}));
    EXPECT_EQ(heard.calls, (std::vector<std::string>{"remove 1+1"}));

    // "Forget all folders?": "No" keeps them, "Yes" forgets and saves the
    // empty list; an empty list asks nothing.
    ui.alerts.AnswerWith("No");
    list.onRemoveAll();
    ui.Drain();
    EXPECT_EQ(list.count(), 2u);
    ui.alerts.AnswerWith("Yes");
    list.onRemoveAll();
    ui.Drain();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(Saved(), Paths{});
    EXPECT_TRUE(cztest::Exists(PathUtf8(WatchFolderListPath())));
    ASSERT_EQ(ui.alerts.shown.size(), 2u);
    EXPECT_EQ(ui.alerts.shown[0].message, "Forget all folders?");
    EXPECT_EQ(ui.alerts.shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    list.onRemoveAll();
    ui.Drain();
    EXPECT_EQ(ui.alerts.shown.size(), 2u);
    EXPECT_EQ(heard.calls.back(), "remove 0+2");
}

TEST_F(FolderList, FolderChooserAddsTheChosenFolder) {
    SaveFolders({At("music")});
    CZMusicLibraryFolders list;
    ui.filePanels.AnswerOpen(std::nullopt);  // cancelled
    list.onAddFolder();
    ui.Drain();
    ui.filePanels.AnswerOpen(std::vector<std::string>{At("other")});
    list.onAddFolder();
    ui.Drain();
    EXPECT_EQ(Saved(), (Paths{At("music"), At("other")}));
    ASSERT_EQ(ui.filePanels.opensShown.size(), 2u);
    const czui::UiOpenPanel& shown = ui.filePanels.opensShown[0];
    EXPECT_TRUE(shown.chooseFolders);
    EXPECT_FALSE(shown.chooseFiles);
    EXPECT_FALSE(shown.multiple);

    // An answer that comes after the list has gone finds nothing.
    auto gone = std::make_unique<CZMusicLibraryFolders>();
    ui.filePanels.AnswerOpen(std::vector<std::string>{At("music2")});
    gone->onAddFolder();
    gone.reset();
    ui.Drain();
    EXPECT_EQ(Saved(), (Paths{At("music"), At("other")}));
}

TEST_F(FolderList, DropsBetweenRowsOnly) {
    SaveFolders({At("music"), At("other")});
    CZMusicLibraryFolders list;
    czui::UiDragData files;
    files.filePaths = {At("music2"), At("Music")};
    czui::UiDragData text;
    text.text = At("music2");
    EXPECT_EQ(list.validateDrop(files, true), czui::UiDragOperation::Copy);
    EXPECT_EQ(list.validateDrop(files, false), czui::UiDragOperation::None);
    EXPECT_EQ(list.validateDrop(text, true), czui::UiDragOperation::None);
    EXPECT_TRUE(list.acceptDrop(files, 1));
    EXPECT_EQ(Saved(), (Paths{At("music"), At("music2"), At("Music"), At("other")}));
    EXPECT_FALSE(list.acceptDrop(text, 0));
}

TEST_F(FolderList, MenusFollowTheListAndItsKind) {
    auto titles = [](const czui::UiMenu& m) {
        std::vector<std::string> out;
        for (const auto& i : m.items)
            out.push_back(i.title + (i.enabled ? "" : " (off)"));
        return out;
    };
    SNFolderList plain;
    EXPECT_EQ(titles(plain.optionsMenu()), (std::vector<std::string>{"Remove All Folders… (off)"}));
    plain.addFolders({SNFolderItem::path("/a")});
    EXPECT_EQ(titles(plain.optionsMenu()), (std::vector<std::string>{"Remove All Folders…"}));
    EXPECT_EQ(titles(plain.contextMenu(0)), (std::vector<std::string>{"Show in File Manager", "Remove from List"}));
    EXPECT_EQ(titles(plain.contextMenu(1)),
              (std::vector<std::string>{"Show in File Manager (off)", "Remove from List (off)"}));
    EXPECT_TRUE(plain.canRemove(0));
    EXPECT_FALSE(plain.canRemove(1));
    EXPECT_FALSE(plain.canRemove(std::nullopt));

    SaveFolders({});
    CZMusicLibraryFolders library;
    EXPECT_EQ(titles(library.optionsMenu()),
              (std::vector<std::string>{"Remove All Folders… (off)", "Clear Database Cache…"}));

    // Reveal from the context menu; a row past the end reveals nothing.
    plain.contextMenu(0).items[0].action();
    plain.revealAt(7);
    EXPECT_EQ(ui.desktop.revealed, (std::vector<std::string>{"/a"}));
}

TEST_F(FolderList, ClearingTheDatabaseCacheAsksThenDeletesEveryDatabaseFile) {
    const std::vector<const wchar_t*> files = {
        L"FileNameList.bin",  L"FingerPrints.bin",   L"AlbumArts.bin",     L"AlbumArtsIdx.bin",
        L"InfPropsNTags.bin", L"FileIndex.bin",      L"DataBaseRevision.bin",
        L"OnlyUpdateTagsInFileNames.bin",            L"TPResultCache.bin", L"TPTocLookup.bin",
        L"!ProcessingErrors.txt", L"TP-IgnoredAlbums.txt", L"Undo-ExternalArt.bin", L"Undo-Art.bin",
        L"Undo-Tag.bin",      L"Undo-FileIndex.bin"};
    SaveFolders({At("music")});
    for (const wchar_t* f : files)
        cztest::WriteFile(PathUtf8(DatabaseFilePath(f)), "x");
    CZMusicLibraryFolders list;
    ui.alerts.AnswerWith("No");
    list.optionsMenu().items[1].action();
    ui.Drain();
    EXPECT_TRUE(cztest::Exists(PathUtf8(DatabaseFilePath(L"FileIndex.bin"))));
    ui.alerts.AnswerWith("Yes");
    list.onClearDatabaseCache();
    ui.Drain();
    for (const wchar_t* f : files)
        EXPECT_FALSE(cztest::Exists(PathUtf8(DatabaseFilePath(f)))) << PathUtf8(f);
    // The watched folders are no cache.
    EXPECT_EQ(Saved(), Paths{At("music")});
    ASSERT_EQ(ui.alerts.shown.size(), 2u);
    EXPECT_EQ(ui.alerts.shown[1].message, "Clear Database Cache?");
    EXPECT_EQ(ui.alerts.shown[1].informative,
              "Clearing cache will remove the 'undo fix' ability for already processed tracks. All tracks will be "
              "rescanned.");
}

TEST(FolderListText, RowsShowPathsBelowTheHomeFolder) {
    cztest::EnvScope home("HOME", "/home/u");
    EXPECT_EQ(SNFolderList::displayText(XStr(L"/home/u/Music")), "Music");
    EXPECT_EQ(SNFolderList::displayText(XStr(L"/home/u")), "~");
    EXPECT_EQ(SNFolderList::displayText(XStr(L"/home/user2/Music")), "/home/user2/Music");
    EXPECT_EQ(SNFolderList::displayText(XStr(L"/srv/music")), "/srv/music");
}

// A folder that is not there (the home folder's "Music" of a new profile, a
// folder removed since, a file) is marked; the marks follow the rows as
// they come and go.
TEST_F(FolderList, MissingFoldersAreMarked) {
    // A new profile lists the home folder's "Music", which does not exist.
    CZMusicLibraryFolders fresh;
    ASSERT_EQ(fresh.folders(), Paths{env.dir.path + "/home/Music"});
    EXPECT_TRUE(fresh.isMissing(0));

    cztest::WriteFile(At("a-file"), "x");
    SaveFolders({At("music"), At("gone"), At("a-file")});
    CZMusicLibraryFolders list;
    const auto marks = [&] {
        std::vector<bool> out;
        for (size_t i = 0; i <= list.count(); ++i)  // one past the end: not missing
            out.push_back(list.isMissing(i));
        return out;
    };
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, true, false}));
    list.removeAt(0);
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(list.addFolders({SNFolderItem::path(At("other"))}, 0));
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, true, false}));
    // A folder made meanwhile counts as there from the next change on.
    ASSERT_EQ(mkdir(At("gone").c_str(), 0755), 0);
    EXPECT_TRUE(list.addFolders({SNFolderItem::path(At("music2"))}));
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, true, false, false}));
    list.removeAllFolders();
    EXPECT_EQ(marks(), (std::vector<bool>{false}));
}

// A folder whose files cannot be listed (no leave to read it, or to pass
// through it) is marked apart from a missing one; looking again finds what
// changed on the disk since, and tells the view of those rows alone.
TEST_F(FolderList, FoldersThatCannotBeReadAreMarkedAndLookedAtAgain) {
    using State = SNFolderList::FolderState;
    cztest::ModesBindThisThread modes;
    ASSERT_TRUE(modes.held());
    for (const char* d : {"locked", "unpassable"})
        ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
    ASSERT_EQ(chmod(At("locked").c_str(), 0), 0);
    ASSERT_EQ(chmod(At("unpassable").c_str(), 0644), 0);
    SaveFolders({At("music"), At("locked"), At("unpassable"), At("gone"), At("other")});
    CZMusicLibraryFolders list;
    Recorder recorder;
    list.setObserver(&recorder);
    const auto states = [&] {
        std::vector<State> out;
        for (size_t i = 0; i < list.count(); ++i)
            out.push_back(list.folderState(i));
        return out;
    };
    EXPECT_EQ(states(), (std::vector<State>{State::Present, State::Unreadable, State::Unreadable, State::Missing,
                                            State::Present}));
    EXPECT_TRUE(list.isUnreadable(1));
    EXPECT_FALSE(list.isMissing(1));
    EXPECT_EQ(list.folderState(5), State::Present) << "past the end";

    list.refreshFolderStates();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{}) << "nothing changed, nothing told";

    // Meanwhile on the disk: "music" goes, "locked" may be read, "other"
    // may no longer be.
    ASSERT_EQ(rename(At("music").c_str(), At("music-moved").c_str()), 0);
    ASSERT_EQ(chmod(At("locked").c_str(), 0755), 0);
    ASSERT_EQ(chmod(At("other").c_str(), 0), 0);
    EXPECT_EQ(states()[0], State::Present) << "until looked at again";
    list.refreshFolderStates();
    EXPECT_EQ(states(), (std::vector<State>{State::Missing, State::Present, State::Unreadable, State::Missing,
                                            State::Unreadable}));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"changed 0+2", "changed 4+1"}));
    ASSERT_EQ(chmod(At("other").c_str(), 0755), 0);
    ASSERT_EQ(chmod(At("unpassable").c_str(), 0755), 0);
    list.setObserver(nullptr);
}

// "Add a Music Folder" opens in the folder added last that is still there
// (the last one listed when none was added yet), else in the home folder,
// never in the program's working folder.
TEST_F(FolderList, FolderChooserOpensWhereTheLastFolderWasAdded) {
    const std::string home = env.dir.path + "/home";
    const struct {
        const char* what;
        Paths saved;
        std::vector<std::string> added;  // through the chooser, in turn
        const char* removeAfter;         // a folder removed from the disk before the last opening
        std::string opensIn;
    } cases[] = {
        {"an empty list", {}, {}, nullptr, home},
        {"a new profile's missing Music folder", {home + "/Music"}, {}, nullptr, home},
        {"the last listed folder", {At("music"), At("other"), At("gone")}, {}, nullptr, At("other")},
        {"the folder just added", {At("other")}, {At("music2")}, nullptr, At("music2")},
        {"a folder inside a listed one, which is not listed", {At("music")}, {At("music/rock")}, nullptr,
         At("music/rock")},
        {"the folder added last went away", {At("other")}, {At("Music")}, "Music", At("other")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("mkdir -p '" + At("Music") + "'").c_str()), 0);
        SaveFolders(c.saved);
        CZMusicLibraryFolders list;
        for (const std::string& folder : c.added) {
            ui.filePanels.AnswerOpen(std::vector<std::string>{folder});
            list.onAddFolder();
            ui.Drain();
        }
        if (c.removeAfter)
            ASSERT_EQ(rmdir(At(c.removeAfter).c_str()), 0);
        ui.filePanels.AnswerOpen(std::nullopt);
        list.onAddFolder();
        ui.Drain();
        ASSERT_FALSE(ui.filePanels.opensShown.empty());
        EXPECT_EQ(ui.filePanels.opensShown.back().directory, c.opensIn);
        EXPECT_EQ(ui.filePanels.opensShown.back().title, "Add a Music Folder");
    }
}

// Folders that could not be read when the list was shown (the saved list
// held by another all the while) are not saved over: a change is told as a
// failed save, and the saved folders stay.
TEST_F(FolderList, AListThatCouldNotBeReadIsNotSavedOver) {
    SaveFolders({At("music"), At("other")});
    const std::string saved = PathUtf8(WatchFolderListPath());
    const std::string before = cztest::ReadFile(saved);
    std::unique_ptr<CZMusicLibraryFolders> list;
    {
        const int holder = open(saved.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        list = std::make_unique<CZMusicLibraryFolders>();
        close(holder);
    }
    EXPECT_TRUE(list->folders().empty());
    list->addFolders({SNFolderItem::path(At("music2"))});
    ui.Drain();
    EXPECT_TRUE(cztest::ReadFile(saved) == before);
    ASSERT_EQ(ui.alerts.shown.size(), 1u);
    EXPECT_EQ(ui.alerts.shown[0].message, "The music folders could not be saved.");
    EXPECT_EQ(CZMusicLibraryFolders().folders(), (Paths{At("music"), At("other")}));
}

// A change whose save fails (a full disk) is told on the window and leaves
// the saved list as it was; the list shown keeps the change, and the next
// change, once there is room, saves it with everything else shown.
TEST_F(FolderList, AFailedSaveIsToldAndTheNextChangeSavesEverything) {
    SaveFolders({At("music")});
    const std::string saved = PathUtf8(WatchFolderListPath());
    const std::string before = cztest::ReadFile(saved);
    enum { kTold = 1, kNotTold, kChanged, kNotShown, kToldAgain };
    const int outcome = cztest::InChildWithin(60, [&] {
        // Files cannot grow past the saved list: a full disk as the writer
        // sees it, until the limit is lifted.
        signal(SIGXFSZ, SIG_IGN);
        rlimit full{rlim_t(before.size()), RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &full) != 0)
            return 100;
        CZMusicLibraryFolders list;
        list.addFolders({SNFolderItem::path(At("other"))});
        ui.Drain();
        if (list.folders() != Paths{At("music"), At("other")})
            return int(kNotShown);
        if (cztest::ReadFile(saved) != before)
            return int(kChanged);
        if (ui.alerts.shown.size() != 1 || ui.alerts.shown[0].message != "The music folders could not be saved." ||
            ui.alerts.shown[0].informative.empty())
            return int(kNotTold);
        rlimit room{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &room) != 0)
            return 100;
        list.addFolders({SNFolderItem::path(At("music2"))});
        ui.Drain();
        return ui.alerts.shown.size() == 1 ? int(kTold) : int(kToldAgain);
    });
    EXPECT_EQ(outcome, kTold) << "2: not told, 3: the saved list changed, 4: the change not shown, 5: told again";
    EXPECT_EQ(Saved(), (Paths{At("music"), At("other"), At("music2")}));
    EXPECT_TRUE(ui.alerts.shown.empty());
}
