// The launcher and the application delegate in offscreen windows: the four
// tiles and the "Music Library" settings over the watched folders, the tiles
// handing the launcher's own host to the launch routines, the built-in
// routines (the library scan before a module, the folder tree and the codec
// options reached from it), the update link and the download page it opens,
// the windows the delegate opens (closing a tag-editor window brings no
// launcher back, a later plain start brings the launcher up), music folders
// that cannot be read or went meanwhile, and the two launcher panels
// nothing opens.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>

#include <sys/stat.h>

#include "app/launcher/ModuleLaunch.h"
#include "app/launcher/SNLauncherBase.h"
#include "app/launcher/SNLauncherPanels.h"
#include "app/shell/CZAppDelegate.h"
#include "app/shell/HandOffMessage.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/tests/FileRights.h"
#include "base/tests/TestSupport.h"
#include "library/tests/WatchTestSupport.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderBrowserPanel.h"
#include "ui/qt/library/FolderListPanel.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/qt/library/ScannerView.h"
#include "ui/qt/tests/QtTestPanels.h"
#include "ui/qt/codecs/CZCodecOptions.h"
#include "ui/qt/update/SNDownloadUpdateDialog.h"
#include "ui/update/SNUpdateCheck.h"
#include "ui/update/SNUpdateDownload.h"

using namespace czuitest;

namespace {

class Launcher : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ProcessUpdateState() = UpdateState();
        XRegistry::DeleteValue(L"NoCheckUpdates");
        CZPanelHost::SetLauncherFactory(MakeLauncher);
    }
    void TearDown() override {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
        SetLatestVersionCheck(nullptr);
        for (int m = 0; m < 4; ++m)
            SetModuleLaunch(CZModule(m), nullptr);
        CZAppDelegate::SetEditTagsStarter(nullptr);
        ProcessUpdateState() = UpdateState();
    }
    static std::shared_ptr<SNLauncherBase> LauncherOf(const std::shared_ptr<SNCPanelHostBase>& host) {
        return std::dynamic_pointer_cast<SNLauncherBase>(host->currentPanel());
    }
    // Waits until the number of open windows is n, the posts of closing
    // windows handled.
    static bool WindowsOpen(size_t n) {
        return WaitUntil([n] { return SNCPanelHostBase::allInstances().size() == n; });
    }
    // The library (its watched folders and database) of each test.
    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
};

}  // namespace

TEST_F(Launcher, FourTilesAndTheMusicLibrarySettings) {
    const std::string music = dir.path + "/music";
    ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
    {
        cztest::WatchOnly(music);
    }
    CZAppDelegate delegate;
    ASSERT_TRUE(delegate.applicationOpenUntitledFile());
    ASSERT_EQ(SNCPanelHostBase::allInstances().size(), 1u);
    auto host = SNCPanelHostBase::allInstances().front();
    auto launcher = LauncherOf(host);
    ASSERT_NE(launcher, nullptr);
    QWidget* window = czuitest::HostWindow(host);
    EXPECT_EQ(window->windowTitle(), "Cadenzio");
    EXPECT_EQ(host->sizeClass(), "LauncherPanel");
    const struct {
        const char* title;
        const char* subtitle;
    } tiles[] = {
        {"Album Art", "add missing covers"},
        {"ID Tags", "edit ID tags"},
        {"De-Dup", "remove duplicate tracks"},
        {"Trueprint", "check for ripping errors"},
    };
    ASSERT_EQ(launcher->apps().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        auto* tile = Find<SNLauncherApp>(QString("tile%1").arg(i), window);
        ASSERT_NE(tile, nullptr) << i;
        EXPECT_EQ(tile->appTitle(), tiles[i].title);
        EXPECT_EQ(tile->appSubTitle(), tiles[i].subtitle);
        EXPECT_EQ(tile->accessibleName(), tiles[i].title);
        EXPECT_EQ(tile->appIndex(), i);
        EXPECT_TRUE(tile->isVisible());
    }
    // The library's own settings panel, over the watched folders saved.
    auto* settings = Find<QWidget>("musicLibraryConfig", window);
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_GT(settings->mapTo(window, QPoint()).y(),
              Find<SNLauncherApp>("tile0", window)->mapTo(window, QPoint()).y())
        << "beneath the tiles";
    auto* heading = Find<QLabel>("librarySettingsHeading", window);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Music Library");
    EXPECT_LT(heading->mapTo(window, QPoint()).y(), settings->mapTo(window, QPoint()).y());
    auto* folders = Find<SNFolderListView>("folderList", settings);
    ASSERT_NE(folders, nullptr);
    EXPECT_EQ(folders->accessibleName(), "Music folders");
    ASSERT_EQ(folders->model()->rowCount(), 1);
    EXPECT_EQ(folders->model()->index(0, 0).data().toString(), QString::fromUtf8(music.c_str()));
    auto* updateLink = Find<QPushButton>("updateLink", window);
    EXPECT_FALSE(updateLink->isVisible()) << "no link without a newer release";
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{});
    // The link takes the keyboard once it shows: it is named before.
    EXPECT_EQ(updateLink->accessibleName(), "Update");
    Screenshot(window, "launcher");

    // Shrunk as far as it goes, the window still holds the whole launcher:
    // every tile at its full size and the folder list with room for rows.
    window->resize(200, 120);
    ProcessEvents();
    QWidget* content = launcher->widget();
    EXPECT_GE(content->width(), content->minimumSizeHint().width());
    EXPECT_GE(content->height(), content->minimumSizeHint().height());
    for (SNLauncherApp* tile : launcher->apps()) {
        EXPECT_GE(tile->width(), tile->minimumWidth()) << tile->objectName().toStdString();
        EXPECT_GE(tile->height(), tile->minimumHeight()) << tile->objectName().toStdString();
    }
    EXPECT_GE(folders->viewport()->height(), 2 * folders->sizeHintForRow(0)) << "the folder list keeps rows";
    EXPECT_LE(folders->mapTo(window, QPoint(0, folders->height())).y(), window->height()) << "the list's end shows";
    Screenshot(window, "launcher-smallest");

    // Each call opens one more launcher window.
    delegate.applicationOpenUntitledFile();
    EXPECT_EQ(SNCPanelHostBase::allInstances().size(), 2u);
}

// A music folder that cannot be read is marked as a missing one is; a
// folder removed while a module was in front reads as missing once the
// launcher is shown again.
TEST_F(Launcher, FoldersThatCannotBeReadOrWentAreMarked) {
    cztest::ModesBindThisThread modes;
    ASSERT_TRUE(modes.held());
    const std::string music = dir.path + "/music", locked = dir.path + "/locked", going = dir.path + "/going";
    for (const std::string& d : {music, locked, going})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    {
        WatchedFolderList list(false);
        XStrList saved;
        for (const std::string& d : {music, locked, going})
            saved.Add(PathFromBytes(d.c_str()));
        list.SetFolders(saved);
    }
    auto host = CZPanelHost::newWindow();
    auto launcher = LauncherOf(host);
    ASSERT_NE(launcher, nullptr);
    QWidget* window = czuitest::HostWindow(host);
    auto* folders = Find<SNFolderListView>("folderList", window);
    ASSERT_NE(folders, nullptr);
    const auto rows = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < folders->model()->rowCount(); ++r)
            out.push_back(folders->model()->index(r, 0).data().toString().toStdString());
        return out;
    };
    EXPECT_EQ(rows(), (std::vector<std::string>{music, locked + " (cannot be read)", going}));
    const QModelIndex lockedRow = folders->model()->index(1, 0);
    EXPECT_TRUE(lockedRow.data(Qt::ToolTipRole).toString().contains("cannot be read"));
    EXPECT_EQ(lockedRow.data(Qt::ForegroundRole).value<QBrush>().color(),
              folders->palette().color(QPalette::Disabled, QPalette::Text));
    EXPECT_FALSE(folders->model()->index(0, 0).data(Qt::ForegroundRole).isValid());
    Screenshot(window, "launcher-folder-cannot-be-read");

    // Another panel in front while the folder goes; the launcher again.
    host->setCurrentPanel(std::make_shared<PagePanel>("Module"));
    ASSERT_EQ(rmdir(going.c_str()), 0);
    host->setCurrentPanel(launcher);
    EXPECT_EQ(rows(), (std::vector<std::string>{music, locked + " (cannot be read)", going + " (missing)"}));
    Screenshot(window, "launcher-folder-gone");
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
}

// A later plain start brings the launcher up: with none open (a tag editor
// window alone) a new launcher window, else the open one, out of its
// minimised state and in front of the others, without another window.
TEST_F(Launcher, ALaterPlainStartBringsTheLauncherUp) {
    CZAppDelegate delegate;
    auto editor = CZPanelHost::newEmptyWindow();
    editor->suppressReturnToLauncher = true;
    editor->setCurrentPanel(std::make_shared<PagePanel>("Tag Editor"));
    QWidget* editorWindow = czuitest::HostWindow(editor);
    delegate.onLaterStart(HandOffRequest::ShowLauncher());
    ASSERT_TRUE(WindowsOpen(2));
    auto host = SNCPanelHostBase::findLauncher();
    ASSERT_NE(host, nullptr);
    QWidget* window = czuitest::HostWindow(host);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == window; }));

    window->showMinimized();
    editorWindow->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == editorWindow; }));
    delegate.onLaterStart(HandOffRequest::ShowLauncher());
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == window; }));
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(SNCPanelHostBase::allInstances().size(), 2u) << "no other window";
    EXPECT_EQ(SNCPanelHostBase::findLauncher(), host);
}

TEST_F(Launcher, TilesHandTheLaunchersOwnHostToTheirModule) {
    std::vector<std::pair<int, SNCPanelHostBase*>> launched;
    for (int m = 0; m < 4; ++m)
        SetModuleLaunch(CZModule(m), [&launched, m](const std::shared_ptr<SNCPanelHostBase>& h) {
            launched.emplace_back(m, h.get());
        });
    auto host = CZPanelHost::newWindow();
    QWidget* window = czuitest::HostWindow(host);
    Click(Find<SNLauncherApp>("tile2", window));
    Focus(Find<SNLauncherApp>("tile3", window));
    PressKey(Find<SNLauncherApp>("tile3", window), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return launched.size() == 2; }));
    EXPECT_EQ(launched[0], std::make_pair(2, static_cast<SNCPanelHostBase*>(host.get())));
    EXPECT_EQ(launched[1].first, 3);
    LauncherOf(host)->appSelected(4);
    EXPECT_EQ(launched.size(), 2u) << "an index past the tiles does nothing";
    EXPECT_EQ(SNCPanelHostBase::allInstances().size(), 1u) << "no new window";
}

TEST_F(Launcher, IDTagsBrowsesTheFoldersAndBack) {
    auto host = CZPanelHost::newWindow();
    auto launcher = LauncherOf(host);
    QWidget* window = czuitest::HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    ASSERT_NE(host->currentPanel(), launcher);
    EXPECT_NE(Find<QTreeView>("folderTree", window), nullptr) << "the files and folders view";
    PressKey(Find<QTreeView>("folderTree", window), Qt::Key_Escape);
    EXPECT_EQ(host->currentPanel(), launcher);
    // Closing a window that shows a module brings the launcher back.
    Click(Find<SNLauncherApp>("tile1", window));
    ASSERT_NE(host->currentPanel(), launcher);
    host->mainWindow().Close();
    ASSERT_TRUE(WaitUntil([&] {
        auto hosts = SNCPanelHostBase::allInstances();
        return hosts.size() == 1 && hosts.front() != host && LauncherOf(hosts.front());
    }));
}

TEST_F(Launcher, UpdateLinkForANewerRelease) {
    SetLatestVersionCheck([](const std::string&) {
        LatestVersionAnswer a;
        a.status = kLatestVersionNewer;
        a.release = "Release 99.0";
        return a;
    });
    auto host = CZPanelHost::newWindow();
    QWidget* window = czuitest::HostWindow(host);
    QPushButton* link = nullptr;
    link = Find<QPushButton>("updateLink", window);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return link->isVisible(); }));
    EXPECT_EQ(link->text(), "update to Release 99.0");
    Screenshot(window, "update-link");
    std::string started;
    SNLauncherBase::SetUpdateDownloadStarter(
        [&](const std::shared_ptr<SNCPanelHostBase>& h, const std::string& release, SNCPanelPtr returnTo) {
            started = release;
            EXPECT_EQ(h, host);
            EXPECT_EQ(returnTo, host->currentPanel());
        });
    Click(link);
    SNLauncherBase::SetUpdateDownloadStarter(nullptr);
    EXPECT_EQ(started, "Release 99.0");

    // The program's own starter: the download page, whose Cancel comes back.
    cztest::ScratchDir profile;
    cztest::EnvScope appData("_APPDATA_OVERRIDE", profile.path);
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    SetUpdateFetch([](const UpdateFetchRequest& r) {
        r.killSwitch->wait(false);
        return UpdateFetchResult{};
    });
    // The launcher and the download page as the program holds them: the
    // page stands in for the launcher and alone keeps it to come back to.
    HostHeld<SNCPanel> launcher = host->currentPanel();
    Click(link);
    HostHeld<SNDownloadUpdateDialog> download =
        std::dynamic_pointer_cast<SNDownloadUpdateDialog>(host->currentPanel());
    ASSERT_TRUE(download);
    EXPECT_EQ(download->downloadVersion(), "Release 99.0");
    Click(download->cancelButton());
    ASSERT_TRUE(launcher) << "the download page comes back to the launcher";
    EXPECT_TRUE(launcher.shownBy(host));
    SetUpdateFetch(nullptr);

    // Switched off: no link, not even from the remembered answer.
    XRegistry::SetDWORD(1, L"NoCheckUpdates");
    auto second = CZPanelHost::newWindow();
    ProcessEvents();
    EXPECT_FALSE(Find<QPushButton>("updateLink", czuitest::HostWindow(second))->isVisible());
    XRegistry::DeleteValue(L"NoCheckUpdates");
}

TEST_F(Launcher, EditTagsWindowBringsNoLauncherBack) {
    CZAppDelegate delegate;
    delegate.onServiceMenuEditTags({});
    EXPECT_TRUE(SNCPanelHostBase::allInstances().empty()) << "no files: no window";

    std::vector<std::string> received;
    CZAppDelegate::SetEditTagsStarter([&](const std::vector<std::string>& paths, const std::shared_ptr<SNCPanelHostBase>&) {
        received = paths;
    });
    delegate.onServiceMenuEditTags({"/m/c.flac", "/m/a.flac", "/m/b"});
    EXPECT_EQ(received, (std::vector<std::string>{"/m/c.flac", "/m/a.flac", "/m/b"})) << "in the order given";
    ASSERT_TRUE(WindowsOpen(1));
    CZAppDelegate::SetEditTagsStarter(nullptr);
    SNCPanelHostBase::allInstances().front()->mainWindow().Close();
    ASSERT_TRUE(WindowsOpen(0));

    // Without a starter the tag editor itself reads the files: none of
    // these is there, so its window says that nothing can be edited.
    auto host = delegate.editTagsOn({dir.path + "/one.mp3", dir.path + "/two.mp3"});
    EXPECT_TRUE(host->suppressReturnToLauncher);
    czuitest::HostHeld<CZMessageView> message;
    ASSERT_TRUE(WaitUntil([&] {
        message = std::dynamic_pointer_cast<CZMessageView>(host->currentPanel());
        return bool(message);
    }));
    EXPECT_EQ(message->message(), "No supported audio files selected to edit tags.");
    Screenshot(czuitest::HostWindow(host), "edit-tags-nothing-to-edit");
    host->mainWindow().Close();
    ASSERT_TRUE(WindowsOpen(0)) << "closing the tag editor's window opens no launcher";

    auto player = delegate.debugPlayURL("http://127.0.0.1:9/stream.mp3");
    EXPECT_EQ(czuitest::HostWindow(player)->windowTitle(), "Cadenzio - Player");
    EXPECT_FALSE(player->suppressReturnToLauncher) << "only the tag editor's window stays alone";
}

// The two launcher panels that nothing in the program opens, shown here in
// a window of their own: the configuration's button asks the launcher for
// its configuration while the launcher is there, and the notice names the
// FFmpeg libraries the program loads and their licence.
TEST_F(Launcher, ConfigurationAndFFmpegNoticePanels) {
    struct CountingLauncher : CZStartupDialogV2 {
        explicit CountingLauncher(int* count) : configs(count) {}
        void showConfig() override { ++*configs; }
        int* configs;
    };
    int configs = 0;
    // The launcher the configuration asks, kept by the test so that it can
    // go while the configuration is shown; the configuration only by the
    // host that shows it.
    auto launcher = std::make_shared<CountingLauncher>(&configs);
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<SNLauncherConfig>(launcher));
    QWidget* window = czuitest::HostWindow(host);
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Launcher Settings");
    auto* advanced = Find<QPushButton>("advancedSettings", window);
    ASSERT_NE(advanced, nullptr);
    EXPECT_EQ(advanced->accessibleName(), "Advanced Settings");
    Click(advanced);
    EXPECT_EQ(configs, 1);
    Screenshot(window, "launcher-config");
    launcher.reset();
    Click(advanced);
    EXPECT_EQ(configs, 1) << "no launcher, nothing to ask";

    host->setCurrentPanel(std::make_shared<SNLauncherFFmpegLGPL>());
    EXPECT_EQ(window->windowTitle(), "Cadenzio - FFmpeg");
    auto* notice = Find<QLabel>("ffmpegNotice", window);
    ASSERT_NE(notice, nullptr);
    for (const char* words : {"libavformat, libavcodec and libavutil", "GNU Lesser General Public License (LGPL) version 2.1",
                              "https://ffmpeg.org/download.html"})
        EXPECT_TRUE(notice->text().contains(words)) << words;
    Screenshot(window, "ffmpeg-notice");
}
