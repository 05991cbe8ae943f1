// The "Music Library" panel and the folder tree in real windows: buttons,
// keys, drops between rows and onto a row, the options menu, what reaches
// "WatchFolderList.bin"; the tree's levels arriving from their background
// listings, the refresh after folders came and went, selecting a deep
// folder, the saved selection, and a folder of ten thousand entries opened
// without holding the main thread.
#include <QAction>
#include <QBrush>
#include <QIcon>
#include <QApplication>
#include <QCoreApplication>
#include <QDropEvent>
#include <QEventLoop>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "library/database/TextList16.h"
#include "library/watch/WatchedFolderList.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderBrowserPanel.h"
#include "ui/qt/library/FolderListPanel.h"

using namespace czuitest;

namespace {

using Paths = std::vector<std::string>;

// A library profile and folders of its own for each test.
class LibrarySettings : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        for (const char* d : {"music", "music/Rock", "music/Jazz", "music2", "podcasts"})
            ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
        czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
    }
    void TearDown() override {
        UiTest::TearDown();
        czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
    }

    std::string At(const std::string& name) const { return dir.path + "/" + name; }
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
    static QStringList Rows(QListView* view) {
        QStringList out;
        for (int r = 0; r < view->model()->rowCount(); ++r)
            out << view->model()->index(r, 0).data().toString();
        return out;
    }
    static QStringList Titles(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << a->text() + (a->isEnabled() ? "" : " (off)");
        return out;
    }
    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir.path + "/XRegistry"};
};

}  // namespace

TEST_F(LibrarySettings, MusicLibraryPanelEditsTheWatchedFolders) {
    SaveFolders({At("music"), At("podcasts")});
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto panel = NewMusicLibraryConfig();
    host->setCurrentPanel(panel);
    QWidget* window = HostWindow(host);
    auto* list = Find<QListView>("folderList", window);
    auto* add = Find<QToolButton>("addFolder", window);
    auto* remove = Find<QToolButton>("removeFolder", window);
    auto* options = Find<QToolButton>("folderOptions", window);
    ASSERT_TRUE(list && add && remove && options);
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Music Library");
    EXPECT_EQ(Rows(list), (QStringList{QString::fromStdString(At("music")), QString::fromStdString(At("podcasts"))}));
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_FALSE(list->accessibleName().isEmpty());
    Screenshot(window, "music-library");

    // The folder chooser: a folder inside a listed one is not added again.
    FilePanels().AnswerOpen(std::vector<std::string>{At("music2")});
    Click(add);
    ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 3; }));
    FilePanels().AnswerOpen(std::vector<std::string>{At("music/Rock")});
    Click(add);
    ASSERT_TRUE(WaitUntil([&] { return FilePanels().opensShown.size() == 2; }));
    ProcessEvents();
    EXPECT_EQ(Saved(), (Paths{At("music"), At("podcasts"), At("music2")}));
    EXPECT_TRUE(FilePanels().opensShown[0].chooseFolders);

    // Keys on the selected row: Return reveals it, Delete removes it.
    list->setCurrentIndex(list->model()->index(1, 0));
    EXPECT_TRUE(remove->isEnabled());
    PressKey(list, Qt::Key_Return);
    EXPECT_EQ(Desktop().revealed, Paths{At("podcasts")});
    PressKey(list, Qt::Key_Delete);
    EXPECT_EQ(Saved(), (Paths{At("music"), At("music2")}));
    list->setCurrentIndex(list->model()->index(0, 0));
    Click(remove);
    EXPECT_EQ(Saved(), Paths{At("music2")});

    // The context menu works on the row under the pointer; below the rows
    // its entries are off.
    const QPoint onRow = list->visualRect(list->model()->index(0, 0)).center();
    std::unique_ptr<QMenu> context = panel->contextMenuAt(onRow);
    EXPECT_EQ(Titles(context.get()), (QStringList{"Show in File Manager", "Remove from List"}));
    context->actions()[0]->trigger();
    EXPECT_EQ(Desktop().revealed.back(), At("music2"));
    EXPECT_EQ(Titles(panel->contextMenuAt(QPoint(5, list->viewport()->height() - 5)).get()),
              (QStringList{"Show in File Manager (off)", "Remove from List (off)"}));
    // A double click reveals as well.
    Desktop().revealed.clear();
    emit list->doubleClicked(list->model()->index(0, 0));
    EXPECT_EQ(Desktop().revealed, Paths{At("music2")});

    // The options menu: remove all and the cache; "Forget all folders?".
    QMenu* menu = options->menu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    EXPECT_EQ(Titles(menu), (QStringList{"Remove All Folders…", "Clear Database Cache…"}));
    Alerts().AnswerWith("Yes");
    menu->actions()[0]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 0; }));
    EXPECT_EQ(Saved(), Paths{});
    EXPECT_EQ(Alerts().shown.back().message, "Forget all folders?");
    emit menu->aboutToShow();
    EXPECT_EQ(Titles(menu), (QStringList{"Remove All Folders… (off)", "Clear Database Cache…"}));
    Screenshot(window, "music-library-empty");
}

// A listed folder that does not exist reads as missing, in its text, its
// icon, its colour and its tool tip; a present one does not.
TEST_F(LibrarySettings, AMissingFolderIsMarked) {
    SaveFolders({At("music"), At("gone")});
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    host->setCurrentPanel(NewMusicLibraryConfig());
    QWidget* window = HostWindow(host);
    auto* list = Find<QListView>("folderList", window);
    ASSERT_NE(list, nullptr);
    QAbstractItemModel* m = list->model();
    EXPECT_EQ(Rows(list), (QStringList{QString::fromStdString(At("music")),
                                       QString::fromStdString(At("gone")) + " (missing)"}));
    const QModelIndex present = m->index(0, 0), gone = m->index(1, 0);
    EXPECT_TRUE(gone.data(Qt::ToolTipRole).toString().contains("does not exist"));
    EXPECT_FALSE(present.data(Qt::ToolTipRole).toString().contains("does not exist"));
    EXPECT_FALSE(present.data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(gone.data(Qt::ForegroundRole).value<QBrush>().color(),
              list->palette().color(QPalette::Disabled, QPalette::Text));
    EXPECT_NE(gone.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
              present.data(Qt::DecorationRole).value<QIcon>().cacheKey());
    Screenshot(window, "music-library-missing");

    // Made meanwhile: it is there from the next change on.
    ASSERT_EQ(mkdir(At("gone").c_str(), 0755), 0);
    FilePanels().AnswerOpen(std::vector<std::string>{At("music2")});
    Click(Find<QToolButton>("addFolder", window));
    ASSERT_TRUE(WaitUntil([&] { return m->rowCount() == 3; }));
    EXPECT_EQ(m->index(1, 0).data().toString(), QString::fromStdString(At("gone")));
    EXPECT_EQ(FilePanels().opensShown.back().directory, At("gone")) << "the last folder listed that is there";
}

TEST_F(LibrarySettings, DropsBetweenRowsAreTakenOntoARowRefused) {
    SaveFolders({At("music"), At("podcasts")});
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    host->setCurrentPanel(NewMusicLibraryConfig());
    auto* list = Find<QListView>("folderList", HostWindow(host));
    ASSERT_NE(list, nullptr);
    QAbstractItemModel* m = list->model();
    // What the view hands its model: a drop onto a row names the row as the
    // parent, one between rows the row it goes before.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(At("music2"))),
                  QUrl::fromLocalFile(QString::fromStdString(At("music/Jazz")))});
    EXPECT_TRUE(m->mimeTypes().contains("text/uri-list"));
    EXPECT_TRUE(m->flags(m->index(0, 0)) & Qt::ItemIsDropEnabled);
    EXPECT_FALSE(m->canDropMimeData(&mime, Qt::CopyAction, -1, -1, m->index(0, 0)));
    EXPECT_FALSE(m->dropMimeData(&mime, Qt::CopyAction, -1, -1, m->index(0, 0)));
    EXPECT_EQ(Saved(), (Paths{At("music"), At("podcasts")}));
    QMimeData text;
    text.setText(QString::fromStdString(At("music2")));
    EXPECT_FALSE(m->canDropMimeData(&text, Qt::CopyAction, 1, 0, {}));
    ASSERT_TRUE(m->canDropMimeData(&mime, Qt::CopyAction, 1, 0, {}));
    EXPECT_TRUE(m->dropMimeData(&mime, Qt::CopyAction, 1, 0, {}));
    // Between the rows, in the order dropped; the folder inside a listed
    // one is dropped as a duplicate.
    EXPECT_EQ(Saved(), (Paths{At("music"), At("music2"), At("podcasts")}));
    EXPECT_EQ(m->rowCount(), 3);
    // Below the last row counts as after it.
    QMimeData last;
    last.setUrls({QUrl::fromLocalFile(QString::fromStdString(At("other")))});
    EXPECT_TRUE(m->dropMimeData(&last, Qt::CopyAction, -1, -1, {}));
    EXPECT_EQ(Saved().back(), At("other"));
    EXPECT_TRUE(list->acceptDrops());
    EXPECT_EQ(list->dragDropMode(), QAbstractItemView::DropOnly);
}

TEST_F(LibrarySettings, PlainFolderListHasNoCacheToClear) {
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto panel = std::make_shared<SNFolderListPanel>();
    host->setCurrentPanel(panel);
    QMenu* menu = panel->optionsButton()->menu();
    emit menu->aboutToShow();
    EXPECT_EQ(Titles(menu), QStringList{"Remove All Folders… (off)"});
    panel->list().addFolders({SNFolderItem::path(At("music"))});
    EXPECT_EQ(panel->tableMusicLibrary()->model()->rowCount(), 1);
}

namespace {

std::vector<clFolderRef> TestRoots(const std::string& watched, const std::string& home) {
    FolderTreeSources s;
    s.watchedFolders = {watched};
    s.home = home;
    s.user = "tester";
    return MakeFolderRoots(s);
}

QStringList Children(QAbstractItemModel* m, const QModelIndex& parent) {
    QStringList out;
    for (int r = 0; r < m->rowCount(parent); ++r)
        out << m->index(r, 0, parent).data().toString();
    return out;
}

// Keeps the background runs until the test lets them go, then runs them on
// a thread of their own.
class HeldBackground : public czui::UiBackground {
public:
    void Run(czui::UiBlock block) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mBlocks.push_back(std::move(block));
    }
    size_t Waiting() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBlocks.size();
    }
    std::thread::id RunAllOnAThread() {
        std::vector<czui::UiBlock> blocks;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            blocks.swap(mBlocks);
        }
        std::thread::id ranOn;
        std::thread([&] {
            ranOn = std::this_thread::get_id();
            for (auto& b : blocks)
                b();
        }).join();
        return ranOn;
    }

private:
    std::mutex mMutex;
    std::vector<czui::UiBlock> mBlocks;
};

}  // namespace

TEST_F(LibrarySettings, FolderTreeListsLevelsAsTheyOpen) {
    for (const char* d : {"music/.hidden", "music/Rock/Live", "home", "home/Documents"})
        ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
    cztest::WriteFile(At("music/cover.jpg"), "x");
    SetVolumeSource([] { return std::string("1 1 8:1 / /mnt/usb rw - vfat /dev/sdb1 rw\n"); },
                    [] { return "tester"; });
    struct Restore {
        ~Restore() { SetVolumeSource(nullptr, nullptr); }
    } restore;
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto browser = CZFolderBrowserPanel::create(TestRoots(At("music"), At("home")));
    host->setCurrentPanel(browser);
    QWidget* window = HostWindow(host);
    QTreeView* tree = browser->tree();
    CZFolderTreeSource* source = browser->source();
    QAbstractItemModel* m = tree->model();
    EXPECT_EQ(Children(m, {}), (QStringList{"music", "tester's Home", "Volumes"}));
    const QModelIndex music = m->index(0, 0);
    EXPECT_TRUE(m->hasChildren(music));
    EXPECT_EQ(m->rowCount(music), 0) << "nothing is listed before the level opens";
    tree->expand(music);
    ASSERT_TRUE(WaitUntil([&] { return source->pendingListings() == 0 && m->rowCount(music) == 2; }));
    EXPECT_EQ(Children(m, music), (QStringList{"Jazz", "Rock"}));
    EXPECT_FALSE(m->hasChildren(m->index(0, 0, music))) << "Jazz holds no folder";
    EXPECT_TRUE(m->hasChildren(m->index(1, 0, music)));
    const QModelIndex volumes = m->index(2, 0);
    tree->expand(volumes);
    ASSERT_TRUE(WaitUntil([&] { return m->rowCount(volumes) == 1; }));
    EXPECT_EQ(Children(m, volumes), QStringList{"usb"});

    // Selecting a folder lists it again: what came and went shows.
    ASSERT_EQ(mkdir(At("music/Blues").c_str(), 0755), 0);
    ASSERT_EQ(rmdir(At("music/Jazz").c_str()), 0);
    tree->setCurrentIndex(music);
    ASSERT_TRUE(WaitUntil([&] { return source->pendingListings() == 0; }));
    EXPECT_EQ(Children(m, music), (QStringList{"Blues", "Rock"}));
    EXPECT_EQ(browser->selectedPath(), At("music"));
    EXPECT_EQ(czui::UserDefaults().GetString(CZFolderTreeSource::kSelectedFolderKey), At("music"));

    // The context menu: reveal the folder under the pointer, or list it
    // again; the volumes have no folder to reveal.
    ASSERT_EQ(mkdir(At("music/Country").c_str(), 0755), 0);
    std::unique_ptr<QMenu> context = source->contextMenuAt(tree->visualRect(music).center());
    ASSERT_EQ(context->actions().size(), 2);
    EXPECT_TRUE(context->actions()[0]->isEnabled());
    context->actions()[0]->trigger();
    EXPECT_EQ(Desktop().revealed.back(), At("music"));
    context->actions()[1]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return source->pendingListings() == 0; }));
    EXPECT_EQ(Children(m, music), (QStringList{"Blues", "Country", "Rock"}));
    EXPECT_FALSE(source->contextMenuAt(tree->visualRect(volumes).center())->actions()[0]->isEnabled());
    std::unique_ptr<QMenu> nowhere = source->contextMenuAt(QPoint(5, tree->viewport()->height() - 5));
    EXPECT_EQ(source->clickedFolder(), nullptr);
    EXPECT_FALSE(nowhere->actions()[1]->isEnabled());
    Screenshot(window, "folder-tree");
}

TEST_F(LibrarySettings, SelectingADeepFolderOpensItsParents) {
    for (const char* d : {"home", "home/a", "home/a/b", "home/a/b/c", "home/a/b/c/deep"})
        ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    // The browsers as the program holds them: through the host that shows
    // them, so that one a new tree replaces goes while its listing may run.
    HostHeld<CZFolderBrowserPanel> browser;
    {
        auto shown = CZFolderBrowserPanel::create(TestRoots(At("music"), At("home")));
        browser = shown;
        host->setCurrentPanel(shown);
    }
    CZFolderTreeSource* source = browser->source();
    source->selectFolder(At("home/a/b/c/deep/"));
    ASSERT_TRUE(WaitUntil([&] { return !source->selecting() && source->pendingListings() == 0; }));
    ASSERT_NE(source->selectedFolder(), nullptr);
    EXPECT_EQ(source->selectedFolder()->path(), At("home/a/b/c/deep"));
    QTreeView* tree = browser->tree();
    for (QModelIndex i = tree->currentIndex().parent(); i.isValid(); i = i.parent())
        EXPECT_TRUE(tree->isExpanded(i)) << i.data().toString().toStdString();
    // The panel was told, and shows it.
    EXPECT_EQ(browser->selectedPath(), At("home/a/b/c/deep"));
    EXPECT_EQ(browser->selectedLabel()->text().toStdString(), At("home/a/b/c/deep"));
    Screenshot(HostWindow(host), "deep-selection");

    // A folder inside the watched folder is reached through it.
    source->selectFolder(At("music/Rock"));
    ASSERT_TRUE(WaitUntil([&] { return !source->selecting() && source->pendingListings() == 0; }));
    EXPECT_EQ(source->selectedFolder()->parent(), source->roots()[0]);

    // A new tree starts at the folder selected last; one that is gone, or
    // under no root, leaves the new tree without a selection.
    for (const std::string& saved : {At("music/Rock"), At("music/Gone"), std::string("/proc/self")}) {
        czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, saved);
        HostHeld<CZFolderBrowserPanel> again;
        {
            auto shown = CZFolderBrowserPanel::create(TestRoots(At("music"), At("home")));
            again = shown;
            host->setCurrentPanel(shown);
        }
        ASSERT_TRUE(WaitUntil([&] {
            return again.expired() || (!again->source()->selecting() && again->source()->pendingListings() == 0);
        }));
        ASSERT_TRUE(again) << "the host holds the browser it shows";
        const clFolderRef selected = again->source()->selectedFolder();
        EXPECT_EQ(selected ? selected->path() : std::string("none"),
                  saved == At("music/Rock") ? saved : std::string("none"))
            << saved;
    }
}

TEST_F(LibrarySettings, TenThousandFoldersOpenWithoutHoldingTheMainThread) {
    // Ten thousand folders come and go in a moment in memory; on a disk
    // that discards what is deleted, taking them away again takes seconds.
    std::optional<cztest::EnvScope> inMemory;
    if (access("/dev/shm", W_OK) == 0)
        inMemory.emplace("TMPDIR", "/dev/shm");
    const cztest::ScratchDir homeDir;
    inMemory.reset();
    ASSERT_FALSE(homeDir.path.empty());
    ASSERT_EQ(mkdir((homeDir / "big").c_str(), 0755), 0);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(mkdir((homeDir / ("big/Folder " + std::to_string(i))).c_str(), 0755), 0);
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto browser = CZFolderBrowserPanel::create(TestRoots(At("music"), homeDir.path));
    host->setCurrentPanel(browser);
    QWidget* window = HostWindow(host);
    Activate(window);
    QTreeView* tree = browser->tree();
    CZFolderTreeSource* source = browser->source();
    QAbstractItemModel* m = tree->model();
    const QModelIndex home = m->index(1, 0);
    tree->expand(home);
    ASSERT_TRUE(WaitUntil([&] { return source->pendingListings() == 0 && m->rowCount(home) == 1; }));
    const QModelIndex big = m->index(0, 0, home);

    // The listing of the big folder is held back: the window keeps turning
    // and painting meanwhile, and nothing of the folder was read on the
    // main thread.
    HeldBackground held;
    czui::UiBackground& before = czui::Background();
    czui::SetBackground(&held);
    tree->expand(big);
    const std::thread::id mainThread = std::this_thread::get_id();
    for (int turns = 0; turns < 50; ++turns) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        window->repaint();
    }
    EXPECT_EQ(held.Waiting(), 1u);
    EXPECT_EQ(source->pendingListings(), 1);
    EXPECT_EQ(m->rowCount(big), 0);
    czui::SetBackground(&before);
    const std::thread::id listedOn = held.RunAllOnAThread();
    EXPECT_NE(listedOn, mainThread);
    ASSERT_TRUE(WaitUntil([&] { return source->pendingListings() == 0 && m->rowCount(big) == 10000; }));
    tree->scrollTo(m->index(9999, 0, big));
    ProcessEvents();
    EXPECT_EQ(m->index(0, 0, big).data().toString(), "Folder 0");
    Screenshot(window, "ten-thousand");
}
