// Edits in the ID tags panel that cannot take effect, in offscreen windows:
// a tag write to a read-only file (from a cell of the file list and from
// the tag editor) is said with the file and why, the list shows what the
// file holds and no undo record stands for it; a value or sort value the
// recommendations or the sort tags could not write shows again as the
// files hold it, there and after the views are made anew from the
// library; files deleted behind the program are named when a rename or the
// tag editor meets them, and leave the list.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableView>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/launcher/SNLauncherBase.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/ReadOnlyPath.h"
#include "base/tests/TestSupport.h"
#include "idtags/qt/CZIDTagsConfig.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/SNCEditTagsWindow.h"
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"
#include "idtags/qt/browse/CZIDTagsViewRecommendations.h"
#include "idtags/qt/browse/CZIDTagsViewSortTags.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderTreeSource.h"

using namespace czuitest;

namespace {

class IDTagsFailedEdits : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        SNCEditTagsWindow::Install();
        XRegistry::DeleteValue(L"Tag-NoUndo");
        for (const wchar_t* name : kColumns)
            XRegistry::DeleteValue(name);
        music = dir.path + "/music";
        album = music + "/Album";
        ASSERT_TRUE(cztest::Shell("mkdir -p " + cztest::Q(album)));
        for (int i = 1; i <= 3; ++i) {
            const std::string path = Song(i);
            ASSERT_TRUE(cztest::Shell("sox -q -n -r 8000 -c 1 -b 16 " + cztest::Q(path) +
                                      " synth 0.05 sine 440 && metaflac --set-tag=TITLE=Song" + std::to_string(i) +
                                      " --set-tag=ALBUM=Same " + cztest::Q(path)));
        }
        cztest::WatchOnly(music);
        czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, album);
        // Failures of earlier tests' writes are not this test's.
        std::vector<FixTagsError> earlier;
        clFixTags::Instance().TakeWriteErrors(earlier);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
        XRegistry::DeleteValue(L"Tag-NoUndo");
        for (const wchar_t* name : kColumns)
            XRegistry::DeleteValue(name);
        czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
    }
    std::string Song(int i) const { return album + "/" + std::to_string(i) + " Song.flac"; }
    // The panel from the launcher, held as the program holds it, with its
    // album editor's list of the folder chosen last loaded.
    HostHeld<CZIDTagsPanel> Open()
    {
        host = CZPanelHost::newWindow();
        window = HostWindow(host);
        window->resize(1000, 640);
        Click(Find<SNLauncherApp>("tile1", window));
        HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
        EXPECT_TRUE(panel);
        return panel;
    }
    static CZIDTagsViewFiles* FilesView(const HostHeld<CZIDTagsPanel>& panel)
    {
        return dynamic_cast<CZIDTagsViewFiles*>(panel->cachedView(0).get());
    }
    static bool Loaded(CZIDTagsViewFilesCommon* editor, size_t rows)
    {
        return WaitUntil([&] { return editor->list()->allLoaded() && !editor->list()->loading() &&
                                      editor->list()->rowCount() == rows; },
                         30000);
    }
    static int Column(QTableView* table, const char* title)
    {
        for (int c = 0; c < table->model()->columnCount(); ++c)
            if (table->model()->headerData(c, Qt::Horizontal).toString() == title)
                return c;
        ADD_FAILURE() << "no column " << title;
        return 0;
    }
    // The shown row of a file.
    static int RowOf(CZIDTagsViewFilesCommon* editor, const std::string& path)
    {
        QTableView* table = editor->table();
        const int filename = Column(table, "Filename");
        const std::string name = path.substr(path.rfind('/') + 1, path.rfind('.') - path.rfind('/') - 1);
        for (int r = 0; r < table->model()->rowCount(); ++r)
            if (Cell(table, r, filename) == name)
                return r;
        ADD_FAILURE() << "no row of " << path;
        return 0;
    }
    // Types the text over a cell of the list and ends with Return, as a
    // user does.
    static void EditCell(QTableView* table, int row, int column, const QString& text)
    {
        const QModelIndex cell = table->model()->index(row, column);
        Focus(table);
        table->setCurrentIndex(cell);
        table->edit(cell);
        auto* line = qobject_cast<QLineEdit*>(table->indexWidget(cell));
        ASSERT_NE(line, nullptr) << "the cell opens for editing";
        line->selectAll();
        Type(line, text);
        PressKey(line, Qt::Key_Return);
    }
    // The title typed into the tag editor's value of that field, then OK.
    void EditInEditor(const HostHeld<SNCEditTagsWindow>& e, const std::string& field, const QString& text)
    {
        QTableView* table = e->table();
        int row = -1;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            if (Cell(table, r, 0) == field)
                row = r;
        ASSERT_GE(row, 0) << "no row " << field;
        Focus(table);
        table->setCurrentIndex(table->model()->index(row, 1));
        table->selectRow(row);
        PressKey(table, Qt::Key_Return);
        QWidget* w = table->indexWidget(table->currentIndex());
        auto* line = qobject_cast<QComboBox*>(w) ? qobject_cast<QComboBox*>(w)->lineEdit() : qobject_cast<QLineEdit*>(w);
        ASSERT_NE(line, nullptr);
        Type(line, text);
        PressKey(line, Qt::Key_Return);
        Click(Find<QPushButton>("okButton", window));
    }

    // The view of the main menu that needs the query database, once the
    // database is built and the view has read the library.
    template <class View>
    HostHeld<View> ValueView(const HostHeld<CZIDTagsPanel>& panel, int index)
    {
        Choose(panel->comboMain(), index);
        // The scan starts the engine and its worker processes, which a
        // loaded machine can hold for seconds: the limit is a last guard.
        if (!WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && panel->assetReady()); }, 120000) ||
            panel.expired()) {
            ADD_FAILURE() << "the preparation comes back to the panel";
            return {};
        }
        HostHeld<View> view = std::dynamic_pointer_cast<View>(panel->cachedView(index));
        if (!view || !WaitUntil([&] { return view.expired() || view->finishedLoading(); }, 60000) || view.expired()) {
            ADD_FAILURE() << "the view reads the library";
            return {};
        }
        return view;
    }
    // The options opened and closed: the database is built again from a
    // new scan and the views are made anew.
    void ReopenFromTheLibrary(const HostHeld<CZIDTagsPanel>& panel)
    {
        const int preparations = panel->preparationsStarted();
        host->showConfig();
        HostHeld<CZIDTagsConfig> config = std::dynamic_pointer_cast<CZIDTagsConfig>(host->currentPanel());
        ASSERT_TRUE(config);
        Click(config->okButton());
        ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && panel->assetReady() &&
                                                               panel->preparationsStarted() == preparations + 1); },
                              120000));
        ASSERT_TRUE(panel) << "the preparation comes back to the panel";
    }
    // The rows of a table as shown, each row's cells joined by " | ".
    static std::vector<std::string> Shown(QTableView* table)
    {
        std::vector<std::string> rows;
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            std::string row;
            for (int c = 0; c < table->model()->columnCount(); ++c)
                row += (c ? " | " : "") + Cell(table, r, c);
            rows.push_back(row);
        }
        return rows;
    }
    static int RowOfValue(QTableView* table, const std::string& value)
    {
        for (int r = 0; r < table->model()->rowCount(); ++r)
            if (Cell(table, r, 0) == value)
                return r;
        ADD_FAILURE() << "no row " << value;
        return 0;
    }
    // Waits for the failed write's alert (the nth) and says whether it
    // names that file alone.
    static bool SaysWriteFailed(size_t nth, const std::string& path)
    {
        if (!clFixTags::Instance().WaitUntilIdle(30000) || !WaitUntil([&] { return Alerts().shown.size() > nth; }))
            return false;
        return Alerts().shown[nth].message == "The tags of 1 file could not be written." &&
               Alerts().shown[nth].informative.rfind(path + ": ", 0) == 0;
    }

    static constexpr const wchar_t* kColumns[] = {L"id-Cols-A", L"id-ColWidths-A", L"id-Cols-MT",
                                                  L"id-ColWidths-MT"};
    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music, album;
    std::shared_ptr<SNCPanelHostBase> host;
    QWidget* window = nullptr;
};

// Read-only files in a read-only folder: the title typed into a cell, and
// the title changed in the tag editor, each fail to reach the file. The
// panel says so, naming the file and the system's reason; the list shows
// the title the file holds; nothing is offered for undo.
TEST_F(IDTagsFailedEdits, WritesThatFailAreSaidAndTheListShowsTheFiles)
{
    cztest::ReadOnlyPath one(Song(1)), two(Song(2)), folder(album);
    if (!one.held() || !two.held() || !folder.held())
        GTEST_SKIP() << cztest::ReadOnlyPath::why();
    // What the system answers anyone who would write the file.
    ASSERT_LT(open(Song(1).c_str(), O_WRONLY | O_CLOEXEC), 0);
    const std::string refused = ErrnoText(errno).UTF8();
    const std::string before1 = cztest::ReadFile(Song(1)), before2 = cztest::ReadFile(Song(2));

    auto panel = Open();
    ASSERT_TRUE(panel);
    CZIDTagsViewFiles* files = FilesView(panel);
    ASSERT_NE(files, nullptr);
    CZIDTagsViewFilesCommon* editor = files->rightPaneContent();
    ASSERT_TRUE(Loaded(editor, 3));
    QTableView* table = editor->table();
    const int title = Column(table, "Title");

    Alerts().AnswerWith("OK");
    EditCell(table, RowOf(editor, Song(1)), title, "New");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    ASSERT_TRUE(WaitUntil([] { return !Alerts().shown.empty(); })) << "the failed write is said";
    EXPECT_EQ(Alerts().shown[0].message, "The tags of 1 file could not be written.");
    EXPECT_EQ(Alerts().shown[0].informative, Song(1) + ": " + refused);
    EXPECT_TRUE(WaitUntil([&] { return Cell(table, RowOf(editor, Song(1)), title) == "Song1"; }))
        << "the list shows the title the file holds";
    EXPECT_TRUE(editor->list()->canEditRow(size_t(editor->list()->rowOfPath(Song(1)).value_or(99))));
    Screenshot(window, "cell-write-failed");

    // The tag editor's change goes through the same queue.
    Alerts().AnswerWith("OK");
    editor->onFileEditTags({*editor->list()->rowOfPath(Song(2))});
    HostHeld<SNCEditTagsWindow> e = WaitForPanel<SNCEditTagsWindow>(host);
    ASSERT_TRUE(e);
    EditInEditor(e, "Title", "Other");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }));
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    ASSERT_TRUE(WaitUntil([] { return Alerts().shown.size() == 2; })) << "the editor's failed write is said";
    EXPECT_EQ(Alerts().shown[1].message, "The tags of 1 file could not be written.");
    EXPECT_EQ(Alerts().shown[1].informative, Song(2) + ": " + refused);
    editor = files->rightPaneContent();
    ASSERT_TRUE(Loaded(editor, 3));
    EXPECT_EQ(Cell(editor->table(), RowOf(editor, Song(2)), title), "Song2");
    EXPECT_TRUE(cztest::ReadFile(Song(1)) == before1);
    EXPECT_TRUE(cztest::ReadFile(Song(2)) == before2);

    // No undo stands for the writes that did not happen.
    Choose(panel->comboMain(), 4);
    auto* edited = dynamic_cast<CZIDTagsViewPreviouslyEdited*>(panel->cachedView(4).get());
    ASSERT_NE(edited, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    EXPECT_EQ(edited->list().files.size(), 0u) << "a file is offered for undo that was never changed";
    EXPECT_EQ(edited->list().ids.size(), 0u);
    Screenshot(window, "nothing-to-undo");
}

// Files deleted behind the program: renaming one in the list, and opening
// the tag editor on one, name it; its row leaves the list; the editor
// edits the files that are there, and opens on none when none is.
TEST_F(IDTagsFailedEdits, FilesDeletedBehindTheProgramAreNamedAndLeaveTheList)
{
    auto panel = Open();
    ASSERT_TRUE(panel);
    CZIDTagsViewFiles* files = FilesView(panel);
    ASSERT_NE(files, nullptr);
    CZIDTagsViewFilesCommon* editor = files->rightPaneContent();
    ASSERT_TRUE(Loaded(editor, 3));
    QTableView* table = editor->table();

    ASSERT_EQ(unlink(Song(1).c_str()), 0);
    Alerts().AnswerWith("OK");
    EditCell(table, RowOf(editor, Song(1)), Column(table, "Filename"), "Renamed");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitUntil([] { return !Alerts().shown.empty(); })) << "the rename says the file is gone";
    EXPECT_EQ(Alerts().shown[0].message, "The file \"1 Song.flac\" no longer exists.");
    EXPECT_EQ(Alerts().shown[0].informative, "It was moved or deleted:\n" + Song(1));
    EXPECT_TRUE(WaitUntil([&] { return editor->list()->rowCount() == 2 && table->model()->rowCount() == 2; }));
    EXPECT_FALSE(editor->list()->rowOfPath(Song(1)));
    EXPECT_EQ(cztest::Output("ls " + cztest::Q(album)), "2 Song.flac\n3 Song.flac\n");
    Screenshot(window, "renamed-file-gone");

    // The editor on a file that is gone and one that is there edits the
    // second alone.
    ASSERT_EQ(unlink(Song(2).c_str()), 0);
    Alerts().AnswerWith("OK");
    editor->onFileEditTags({*editor->list()->rowOfPath(Song(2)), *editor->list()->rowOfPath(Song(3))});
    HostHeld<SNCEditTagsWindow> e = WaitForPanel<SNCEditTagsWindow>(host);
    ASSERT_TRUE(e);
    ASSERT_EQ(Alerts().shown.size(), 2u) << "the editor says the file is gone";
    EXPECT_EQ(Alerts().shown[1].message, "The file \"2 Song.flac\" no longer exists.");
    EXPECT_EQ(Alerts().shown[1].informative, "It was moved or deleted:\n" + Song(2));
    EXPECT_EQ(e->fileCount(), 1u);
    EXPECT_EQ(Find<QLabel>("topLabel1", window)->text().toStdString(), "Editing: " + Song(3));
    EXPECT_EQ(Cell(e->table(), RowOfValue(e->table(), "Title"), 1), "Song3") << "the file that is there";
    Screenshot(window, "editor-without-the-gone-file");
    Click(Find<QPushButton>("cancelButton", window));
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }));
    ASSERT_TRUE(panel);
    editor = files->rightPaneContent();
    ASSERT_TRUE(Loaded(editor, 1));

    // With every file gone the editor does not open: back on the panel.
    ASSERT_EQ(unlink(Song(3).c_str()), 0);
    Alerts().AnswerWith("OK");
    editor->onFileEditTags({0});
    ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() == 3; }));
    EXPECT_EQ(Alerts().shown[2].message, "The file \"3 Song.flac\" no longer exists.");
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }, 10000))
        << "no editor opens on a file that is gone";
    EXPECT_EQ(files->rightPaneContent()->list()->rowCount(), 0u);
}

// A recommendation applied to a value whose files are one read-only and
// one writable: the writable one takes it, and the list shows the old
// value for the read-only file (with its recommendation again) and the new
// value once, for the files that hold it, as the library lists them when
// the view is made anew; the list keeps its place. Applied again to the
// read-only file alone, the list stays so.
TEST_F(IDTagsFailedEdits, ARecommendationThatCannotBeWrittenShowsTheValueTheFileHolds)
{
    // More artists before and after them than the list shows at once.
    std::string more, before, after;
    for (int i = 10; i < 30; ++i) {
        more += " --set-tag='ARTIST=Act " + std::to_string(i) + "' --set-tag='ARTIST=Zed " + std::to_string(i) + "'";
        before += "Act " + std::to_string(i) + " | \n";
        after += "\nZed " + std::to_string(i) + " | ";
    }
    ASSERT_TRUE(cztest::Shell("metaflac --set-tag=ARTIST=Beatles " + cztest::Q(Song(1)) + " " + cztest::Q(Song(2)) +
                              " && metaflac '--set-tag=ARTIST=The Beatles'" + more + " " + cztest::Q(Song(3))));
    cztest::ReadOnlyPath one(Song(1));
    if (!one.held())
        GTEST_SKIP() << cztest::ReadOnlyPath::why();
    const std::string held = cztest::ReadFile(Song(1));
    auto panel = Open();
    ASSERT_TRUE(panel);
    HostHeld<CZIDTagsViewRecommendations> view = ValueView<CZIDTagsViewRecommendations>(panel, 2);
    ASSERT_TRUE(view);
    QTableView* table = view->table();
    auto shown = [&] {
        std::string text;
        for (const std::string& row : Shown(table))
            text += (text.empty() ? "" : "\n") + row;
        return text;
    };
    const std::string listed = before + "Beatles | The Beatles\nThe Beatles | " + after;
    ASSERT_EQ(shown(), listed);

    Alerts().AnswerWith("OK");
    const QModelIndex beatles = table->model()->index(RowOfValue(table, "Beatles"), 1);
    table->scrollTo(beatles, QAbstractItemView::PositionAtTop);
    const int scrolled = table->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    ClickAt(table->viewport(), table->visualRect(beatles).center());
    ASSERT_TRUE(SaysWriteFailed(0, Song(1)));
    EXPECT_TRUE(WaitUntil([&] { return shown() == listed; })) << shown();
    EXPECT_EQ(table->currentIndex().row(), RowOfValue(table, "The Beatles")) << "the value applied stays chosen";
    EXPECT_EQ(table->verticalScrollBar()->value(), scrolled) << "the list keeps its place";
    NTag tags;
    ASSERT_TRUE(ReadFileTags(XStr(Song(2).c_str()).p, tags));
    EXPECT_STREQ(tags.GetValue(L"ARTIST").UTF8(), "The Beatles") << "the writable file took it";
    Screenshot(window, "recommendation-partly-written");

    // Applied again, to the read-only file alone: nothing takes it, and the
    // row the value went back to is chosen.
    Alerts().AnswerWith("OK");
    ClickAt(table->viewport(), table->visualRect(table->model()->index(RowOfValue(table, "Beatles"), 1)).center());
    ASSERT_TRUE(SaysWriteFailed(1, Song(1)));
    EXPECT_TRUE(WaitUntil([&] { return shown() == listed; })) << shown();
    EXPECT_EQ(table->currentIndex().row(), RowOfValue(table, "Beatles")) << "the old value is chosen";
    EXPECT_TRUE(cztest::ReadFile(Song(1)) == held);
    Screenshot(window, "recommendation-not-written");

    // The rows built again from memory, and the view made anew from the
    // library, show the same.
    Choose(panel->comboThird(), 1);
    EXPECT_EQ(Shown(table), std::vector<std::string>{"Beatles | The Beatles"});
    Choose(panel->comboThird(), 0);
    EXPECT_EQ(shown(), listed);
    ReopenFromTheLibrary(panel);
    ASSERT_FALSE(HasFailure());
    view = ValueView<CZIDTagsViewRecommendations>(panel, 2);
    ASSERT_TRUE(view);
    table = view->table();
    EXPECT_EQ(shown(), listed);
    Screenshot(window, "recommendations-made-anew");
}

// A sort value proposed for a value whose only file is read-only, and one
// typed for a value whose files are one read-only and two writable: the
// first shows no sort value again, the second shows the sort values
// disagreeing as the files now hold them, each offered whole in the box of
// the values found; so does the view made anew from the library.
TEST_F(IDTagsFailedEdits, ASortValueThatCannotBeWrittenShowsTheSortValuesTheFilesHold)
{
    ASSERT_TRUE(cztest::Shell("metaflac '--set-tag=ARTIST=John Lennon' " + cztest::Q(Song(1))));
    cztest::ReadOnlyPath one(Song(1));
    if (!one.held())
        GTEST_SKIP() << cztest::ReadOnlyPath::why();
    const std::string before = cztest::ReadFile(Song(1));
    auto panel = Open();
    ASSERT_TRUE(panel);
    HostHeld<CZIDTagsViewSortTags> view = ValueView<CZIDTagsViewSortTags>(panel, 3);
    ASSERT_TRUE(view);
    QTableView* table = view->table();
    const std::vector<std::string> artists = {"John Lennon |  | "};
    ASSERT_EQ(Shown(table), artists);

    Alerts().AnswerWith("OK");
    table->setCurrentIndex(table->model()->index(RowOfValue(table, "John Lennon"), 0));
    Click(Find<QPushButton>("btnAuto", window));
    ASSERT_TRUE(SaysWriteFailed(0, Song(1)));
    EXPECT_TRUE(WaitUntil([&] { return Shown(table) == artists; })) << ::testing::PrintToString(Shown(table));
    EXPECT_EQ(table->currentIndex().row(), 0) << "the edited value stays chosen";
    EXPECT_TRUE(Find<QPushButton>("btnAuto", window)->isEnabled()) << "and can be tried again";
    Screenshot(window, "sort-value-not-written");

    Choose(panel->comboSecondary(), 2);
    const std::vector<std::string> albums = {"Same |  | "};
    ASSERT_EQ(Shown(table), albums);
    Alerts().AnswerWith("OK");
    EditCell(table, 0, 1, "Sorted");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(SaysWriteFailed(1, Song(1)));
    const std::vector<std::string> disagreeing = {"Same | <inconsistent values> | Sorted  |  {no sort tag}"};
    EXPECT_TRUE(WaitUntil([&] { return Shown(table) == disagreeing; })) << ::testing::PrintToString(Shown(table));
    auto* choices = Find<QComboBox>("inconsistentChoices", window);
    EXPECT_EQ(Items(choices), (std::vector<std::string>{"Sorted", "{no sort tag}"}));
    EXPECT_TRUE(cztest::ReadFile(Song(1)) == before);
    Screenshot(window, "sort-values-partly-written");
    // Each sort value found reads whole in the box that offers it.
    for (int i = choices->count() - 1; i >= 0; --i) {
        choices->setCurrentIndex(i);
        ProcessEvents();
        QStyleOptionComboBox option;
        option.initFrom(choices);
        const QRect field =
            choices->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, choices);
        EXPECT_LE(choices->fontMetrics().horizontalAdvance(choices->itemText(i)), field.width())
            << choices->itemText(i).toStdString();
        if (i == 1)
            Screenshot(window, "sort-value-choice");
    }

    Choose(panel->comboThird(), 1);
    EXPECT_EQ(Shown(table), disagreeing) << "listed among the inconsistent ones";
    Choose(panel->comboThird(), 0);
    ReopenFromTheLibrary(panel);
    ASSERT_FALSE(HasFailure());
    view = ValueView<CZIDTagsViewSortTags>(panel, 3);
    ASSERT_TRUE(view);
    EXPECT_EQ(Shown(view->table()), artists);
    Choose(panel->comboSecondary(), 2);
    EXPECT_EQ(Shown(view->table()), disagreeing);
    Screenshot(window, "sort-tags-made-anew");
}

}  // namespace
