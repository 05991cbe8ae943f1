// The ID tags module in offscreen windows: the launcher's tile opens the
// files and folders view at once, without a scan; the first view that
// needs the query database runs the library scan (tags only), the loading
// page and the build once, and views that need it later find it built;
// the options write each change at once and, closed, make the next such
// view build the database anew; "Writing Tags ..." follows the tag-write
// queue and stays a second after it drained; the top bar's menus show the
// entries a view is in when it is shown again. Work that a page of its own
// stands in for (the scan and build, "Preparing for playback", "Restoring
// Old Tags") comes back to the panel when the host is all that holds it.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTreeView>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/launcher/SNLauncherBase.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "ui/qt/tables/SNCTableView.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/qt/CZIDTagsConfig.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "idtags/qt/files/CZIDTagsViewFilesCommon.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/codecs/CZCodecOptions.h"
#include "ui/qt/library/FolderTreeSource.h"
#include "ui/qt/library/ScannerView.h"
#include "ui/qt/player/CZPlayerView.h"

using namespace czuitest;

namespace {

class IDTagsPanel : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        for (const wchar_t* name : {L"Tag-NoUndo", L"Tag-WritePreserveModDate", L"Tag-MultiValDelimiter",
                                    L"Tag-CustomTags"})
            XRegistry::DeleteValue(name);
        music = dir.path + "/music";
        ASSERT_EQ(std::system(("mkdir -p '" + music + "' && sox -q -n -r 44100 -c 2 -b 16 '" + music +
                               "/one.flac' synth 0.2 sine 440 && metaflac --set-tag=TITLE=One '" + music +
                               "/one.flac'").c_str()),
                  0);
        cztest::WatchOnly(music);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
        czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
        for (const wchar_t* name : {L"Tag-NoUndo", L"Tag-WritePreserveModDate", L"Tag-MultiValDelimiter",
                                    L"Tag-CustomTags"})
            XRegistry::DeleteValue(name);
    }
    // A check box is clicked on its box (its middle may lie past its text).
    static void ClickBox(QCheckBox* box) { ClickAt(box, QPoint(6, box->height() / 2)); }
    // A view that needs the database: the scan comes first, then the
    // panel returns with the database built.
    void ExpectPreparation(const std::shared_ptr<SNCPanelHostBase>& host, const HostHeld<CZIDTagsPanel>& panel,
                           int index, int preparations)
    {
        Choose(panel->comboMain(), index);
        auto scanner = std::dynamic_pointer_cast<CZScannerView>(host->currentPanel());
        ASSERT_NE(scanner, nullptr) << "the library scan comes first";
        EXPECT_TRUE(scanner->onlyReadTags());
        scanner.reset();
        EXPECT_TRUE(panel->preparing());
        panel->onConfig();
        EXPECT_EQ(std::dynamic_pointer_cast<CZIDTagsConfig>(host->currentPanel()), nullptr)
            << "no options while the database is prepared";
        // The scan starts the engine and its worker processes, which a
        // loaded machine can hold for seconds: the limit is a last guard.
        ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && panel->assetReady()); }, 120000));
        ASSERT_TRUE(panel) << "the preparation comes back to the panel";
        EXPECT_FALSE(panel->preparing());
        EXPECT_EQ(panel->preparationsStarted(), preparations);
        EXPECT_EQ(panel->currentMainFunction(), index);
        EXPECT_EQ(panel->assetTrackCount(), 1);
        EXPECT_EQ(panel->assetInitError(), "");
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music;
};

TEST_F(IDTagsPanel, FilesViewAtOnceThenTheDatabaseOnFirstNeed)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel) << "the files view, without a scan";
    EXPECT_EQ(window->windowTitle(), "Cadenzio - ID Tags");
    EXPECT_EQ(panel->preparationsStarted(), 0);
    EXPECT_NE(Find<QTreeView>("folderTree", window), nullptr);
    EXPECT_EQ(Find<QPushButton>("folderBrowserBack", window), nullptr) << "the view has no Back button of its own";
    QStringList titles;
    for (int i = 0; i < panel->comboMain()->count(); ++i)
        titles << panel->comboMain()->itemText(i);
    EXPECT_EQ(titles, (QStringList{"Browse by File & Folders", "Browse by Metadata", "List & Recommendations",
                                   "Sort Tags", "Previously Edited"}));
    EXPECT_FALSE(panel->recursiveBox()->isVisible()) << "album edit mode first: recursive belongs to mixed editing";
    EXPECT_FALSE(panel->searchBox()->isVisible());
    EXPECT_TRUE(panel->refreshButton()->isVisible()) << "the files view reloads its folder";
    auto* fileTable = Find<SNCTableView>("fileList", window);
    ASSERT_NE(fileTable, nullptr);
    EXPECT_EQ(fileTable->emptyText.toStdString(), "Choose a folder on the left to list its music files.")
        << "the empty list says what to do";
    Screenshot(window, "files-view");
    HostHeld<CZIDTagsViewBase> files = panel->cachedView(0);

    // The previously edited view needs no database either.
    Choose(panel->comboMain(), 4);
    EXPECT_TRUE(panel.shownBy(host));
    EXPECT_EQ(panel->preparationsStarted(), 0);

    ExpectPreparation(host, panel, 1, 1);
    ASSERT_FALSE(HasFailure());
    // The metadata view opens on the browse tree's root, browsed off the
    // main thread.
    QListView* levels = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        levels = Find<QListView>("metadataTable", Find<QWidget>("idTagsViewMetadata", window));
        return levels && levels->model()->rowCount() > 0;
    }));
    Screenshot(window, "metadata-view");

    // Later views that need it find it built; the files view comes back
    // as it was left.
    Choose(panel->comboMain(), 2);
    EXPECT_TRUE(panel.shownBy(host));
    EXPECT_EQ(panel->preparationsStarted(), 1);
    EXPECT_TRUE(panel->searchBox()->isVisible());
    EXPECT_FALSE(panel->recursiveBox()->isVisible());
    Choose(panel->comboMain(), 0);
    ASSERT_TRUE(files) << "the panel keeps its files view";
    EXPECT_EQ(panel->cachedView(0), files.lock());
    EXPECT_EQ(panel->currentMainPage(), files.lock());

    // The model's look-ups: from the library while the file is as scanned
    // (several loader threads at once), from the file once it changed.
    const XStr path((music + "/one.flac").c_str());
    std::vector<std::thread> loaders;
    std::atomic<int> fromLibrary{0};
    for (int t = 0; t < 4; ++t)
        loaders.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                NTag tags, props;
                STSnAudioInfo info{};
                if (panel->I().LookupFileTags(path, tags, info, props) &&
                    XStrEqualExact(tags.GetValue(L"TITLE").p, L"One") && info.Lengthmsec > 150)
                    ++fromLibrary;
            }
        });
    for (std::thread& t : loaders)
        t.join();
    EXPECT_EQ(fromLibrary.load(), 80);
    ASSERT_EQ(std::system(("metaflac --remove-tag=TITLE --set-tag=TITLE=Changed '" + music +
                           "/one.flac' && touch -d '+1 hour' '" + music + "/one.flac'").c_str()),
              0);
    NTag tags, props;
    STSnAudioInfo info{};
    ASSERT_TRUE(panel->I().LookupFileTags(path, tags, info, props));
    EXPECT_STREQ(tags.GetValue(L"TITLE").UTF8(), "Changed") << "a file changed since the scan is read itself";
}

TEST_F(IDTagsPanel, OptionsAreWrittenAtOnceAndClosingRebuildsTheDatabase)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel);

    // Without a database, closing the options only reads the undo option.
    // Ctrl+, opens them as the window's options button does; the codec
    // options lead back to the panel.
    PressKey(panel->comboMain(), Qt::Key_Comma, Qt::ControlModifier);
    HostHeld<CZIDTagsConfig> config = std::dynamic_pointer_cast<CZIDTagsConfig>(host->currentPanel());
    ASSERT_TRUE(config);
    Click(config->codecOptionsButton());
    HostHeld<CZCodecOptions> codecs = std::dynamic_pointer_cast<CZCodecOptions>(host->currentPanel());
    ASSERT_TRUE(codecs);
    ASSERT_TRUE(WaitUntil([&] { return codecs->isLoaded(); }));
    Click(codecs->cancelButton());
    ASSERT_TRUE(panel) << "the options keep the panel they return to";
    EXPECT_TRUE(panel.shownBy(host));
    EXPECT_EQ(panel->preparationsStarted(), 0);
    host->showConfig();
    config = std::dynamic_pointer_cast<CZIDTagsConfig>(host->currentPanel());
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->enableUndo()->isChecked()) << "undo is on while the value is absent";
    ClickBox(config->enableUndo());
    EXPECT_EQ(XRegistry::GetDWORD(L"Tag-NoUndo"), 1u) << "written at once";
    Click(config->okButton());
    EXPECT_TRUE(panel.shownBy(host));
    EXPECT_EQ(panel->preparationsStarted(), 0);

    ExpectPreparation(host, panel, 1, 1);
    ASSERT_FALSE(HasFailure());
    const std::weak_ptr<CZIDTagsViewBase> metadata = panel->cachedView(1);

    host->showConfig();
    config = std::dynamic_pointer_cast<CZIDTagsConfig>(host->currentPanel());
    ASSERT_TRUE(config);
    window = HostWindow(host);
    EXPECT_FALSE(config->enableUndo()->isChecked());
    ClickBox(config->preserveModifiedDate());
    EXPECT_TRUE(config->preserveModifiedDate()->isChecked());
    EXPECT_EQ(XRegistry::GetDWORD(L"Tag-WritePreserveModDate"), 1u);
    ClickBox(config->delimiterEnable());
    EXPECT_FALSE(XRegistry::ValueExists(L"Tag-MultiValDelimiter")) << "no delimiter text: none stored";
    Type(config->delimiterValue(), ";");
    PressKey(config->delimiterValue(), Qt::Key_Tab);
    XStr delimiter;
    EXPECT_TRUE(XRegistry::GetString(delimiter, L"Tag-MultiValDelimiter"));
    EXPECT_STREQ(delimiter.UTF8(), ";");
    Type(config->editCustomTags(), "MOOD;TEMPO");
    Screenshot(window, "options");
    // Escape leaves the options like OK.
    PressKey(config->editCustomTags(), Qt::Key_Escape);
    XStr custom;
    EXPECT_TRUE(XRegistry::GetString(custom, L"Tag-CustomTags"));
    EXPECT_STREQ(custom.UTF8(), "MOOD;TEMPO");
    // Back on the panel the views are made anew and the database is built
    // again by the view that needs it.
    ASSERT_TRUE(WaitUntil([&] { return std::dynamic_pointer_cast<CZScannerView>(host->currentPanel()) != nullptr; }))
        << "the metadata view asks for the database again";
    EXPECT_FALSE(panel->assetReady());
    EXPECT_TRUE(metadata.expired() || panel->cachedView(1) != metadata.lock());
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && panel->assetReady()); }, 120000));
    ASSERT_TRUE(panel) << "the preparation comes back to the panel";
    EXPECT_EQ(panel->preparationsStarted(), 2);
}

TEST_F(IDTagsPanel, WritingTagsFollowsTheQueue)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel);
    clFixTags queue;
    panel->setQueue(&queue);
    NTag set;
    set.Add(L"TITLE", L"Two");
    queue.AddNew(XStr((music + "/one.flac").c_str()).p, set, false);
    ASSERT_TRUE(WaitUntil([&] { return panel->statusLabel()->text() == "Writing Tags ..."; }));
    Screenshot(window, "writing-tags");
    ASSERT_TRUE(queue.WaitUntilIdle(60000));
    ProcessEvents();
    EXPECT_EQ(panel->statusLabel()->text(), "Writing Tags ...") << "stays a while after the queue drained";
    ASSERT_TRUE(WaitUntil([&] { return panel->statusLabel()->text().isEmpty(); }));
    panel->setQueue(nullptr);
}

// The program's host is the panel's only owner, and a page of its own
// replaces the panel while work runs: the database's preparation, Play and
// a file's Undo each come back to the panel. The test keeps it weakly, so
// a panel let go on the way shows as such at once.
TEST_F(IDTagsPanel, WorkComesBackToThePanelTheHostAloneHolds)
{
    const std::string album = music + "/Album", file = album + "/one.flac";
    ASSERT_EQ(std::system(("mkdir '" + album + "' && mv '" + music + "/one.flac' '" + file + "'").c_str()), 0);
    czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, album);
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel);
    // Back on the panel with the work done, or the panel is gone.
    auto backOnThePanel = [&](const std::function<bool()>& done, int timeoutMs) {
        const bool ended = WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && done()); }, timeoutMs);
        return ended && !panel.expired();
    };
    // A task behind a progress page starts once the page has replaced the
    // panel and the host has let go of it: a quick task cannot win the race.
    auto heldBack = [&](const std::function<void()>& start) {
        czui::fake::ManualBackground held;
        czui::UiBackground& before = czui::Background();
        czui::SetBackground(&held);
        start();
        czui::SetBackground(&before);
        ProcessEvents();
        ASSERT_GE(held.Pending(), 1u);
        std::thread([&] {
            while (held.RunNext()) {
            }
        }).join();
    };

    // The scan's page, then the loading page, stand in for the panel.
    Choose(panel->comboMain(), 1);
    ASSERT_NE(std::dynamic_pointer_cast<CZScannerView>(host->currentPanel()), nullptr);
    ASSERT_TRUE(backOnThePanel([&] { return panel->assetReady(); }, 120000))
        << "the database's preparation comes back";
    EXPECT_EQ(panel->currentMainFunction(), 1);
    EXPECT_EQ(panel->assetTrackCount(), 1);

    // "Preparing for playback" stands in for it; the player returns to it.
    Choose(panel->comboMain(), 0);
    auto* files = dynamic_cast<CZIDTagsViewFiles*>(panel->cachedView(0).get());
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        CZIDTagsViewFilesCommon* list = files->rightPaneContent();
        return list->list()->allLoaded() && !list->list()->loading() && list->list()->rowCount() == 1;
    }));
    heldBack([&] { files->rightPaneContent()->onFilePlay({0}); });
    ASSERT_FALSE(HasFailure());
    auto player = [&] { return std::dynamic_pointer_cast<CZPlayerView>(host->currentPanel()); };
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || player(); }, 30000));
    ASSERT_NE(player(), nullptr) << "Play reaches the player";
    player()->panelCancel();
    ASSERT_TRUE(backOnThePanel([] { return true; }, 30000)) << "the player leads back";

    // "Restoring Old Tags" stands in for it while one file gets its old tags.
    NTag set;
    set.Add(L"TITLE", L"Two");
    clFixTags::Instance().AddNew(XStr(file.c_str()).p, set, true);
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    Choose(panel->comboMain(), 4);
    auto* edited = dynamic_cast<CZIDTagsViewPreviouslyEdited*>(panel->cachedView(4).get());
    ASSERT_NE(edited, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    ASSERT_EQ(edited->list().files.size(), 1u);
    auto* table = Find<QTableView>("previouslyEditedTable", window);
    ASSERT_NE(table, nullptr);
    heldBack([&] { ClickAt(table->viewport(), table->visualRect(table->model()->index(0, 3)).center()); });
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(backOnThePanel([&] { return !edited->reading() && edited->list().files.empty(); }, 60000))
        << "the file's Undo comes back";
    NTag tags;
    ReadFileTags(XStr(file.c_str()).p, tags);
    EXPECT_STREQ(tags.GetValue(L"TITLE").UTF8(), "One");
}

// A view shown again finds the top bar's menus on the entries it is in:
// the files view in mixed editing (with "recursive"), the edit history
// sorted alphabetically, the sort tags of album artists listing only the
// inconsistent ones.
TEST_F(IDTagsPanel, MenusShowTheEntriesTheViewsAreIn)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel);
    struct Case {
        int view;
        bool third;  // the third menu, else the secondary one
        int entry;
        const char* shown;
    } cases[] = {
        {0, false, 1, "Mixed Track Editing"},
        {4, false, 1, "Alphabetic Sorted (Folder, Filename)"},
        {3, false, 1, "Album Artist Sort Tags"},
        {3, true, 1, "Show Only Inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Choose(panel->comboMain(), c.view);
        // The sort tags view needs the database: the scan comes first.
        ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && !panel->preparing()); },
                              120000));
        ASSERT_TRUE(panel);
        QComboBox* menu = c.third ? panel->comboThird() : panel->comboSecondary();
        ASSERT_TRUE(menu->isVisible());
        ASSERT_GT(menu->count(), c.entry);
        ASSERT_EQ(menu->itemText(c.entry).toStdString(), c.shown);
        Choose(menu, c.entry);
        Choose(panel->comboMain(), c.view == 0 ? 4 : 0);
        Choose(panel->comboMain(), c.view);
        EXPECT_EQ(menu->currentIndex(), c.entry);
        EXPECT_EQ(menu->currentText().toStdString(), c.shown);
        const CZIDTagsViewRef page = panel->currentMainPage();
        EXPECT_EQ(c.third ? page->curThird : page->curSecondary, c.entry) << "the view is in that entry";
        if (c.view == 0) {
            EXPECT_TRUE(panel->recursiveBox()->isVisible()) << "mixed editing offers recursive";
        }
        Screenshot(window, "menu-shown-again-" + std::to_string(c.view) + (c.third ? "-third" : ""));
    }
}

}  // namespace
