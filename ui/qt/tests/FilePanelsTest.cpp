// The file list and the error log pages in a host window: saving, copying
// and revealing the chosen paths, the empty list, Escape and the buttons
// going back, and the log's text.
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>

#include "platform/tests/TestDir.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/files/CZFileListDialog.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;

namespace {

// Shows a page over an origin panel in a host window, works it through buttons found by object
// name, and checks what reached the clipboard, the desktop and the save panel. ShowOrigin comes
// first in each test, because the page needs both the host it returns and the origin to go back
// to. The services are the harness's recording ones, so no real file manager or save dialog opens.
// Each test ends by leaving the page in a different way and checking that the host shows the
// origin again.
class FilePanels : public UiTest {
protected:
    std::shared_ptr<SNCPanelHostBase> ShowOrigin() {
        auto host = CZPanelHost::newEmptyWindow();
        auto shown = std::make_shared<PagePanel>("Results", "Results");
        origin = shown;
        host->setCurrentPanel(shown);
        return host;
    }
    // The panel the pages return to, held as the program holds it: by the
    // host while shown, else by the page that stands in for it.
    HostHeld<PagePanel> origin;
};

}  // namespace

TEST_F(FilePanels, FileListSavesCopiesAndReveals) {
    TestDir dir;
    auto host = ShowOrigin();
    // The empty path is there on purpose: it keeps its row in the table but must not show up in
    // anything copied, revealed or saved.
    const std::vector<std::string> paths{"/music/a.flac", "", "/music/b c.mp3", "/music/d.ogg"};
    HostHeld<CZFileListDialog> list = CZFileListDialog::startWithURLs(paths, host, origin.lock());
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(list.shownBy(host));
    auto* table = Find<QTableView>("fileListTable", window);
    ASSERT_NE(table, nullptr);
    // All four entries have a row, so row numbers match positions in paths: row 2 is "b c.mp3"
    // although only one real path comes before it.
    EXPECT_EQ(table->model()->rowCount(), 4);
    EXPECT_EQ(table->model()->index(2, 0).data().toString(), "/music/b c.mp3");
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Files");
    Screenshot(window, "file-list");

    // Nothing selected: everything, one path a line, empty paths left out.
    Click(Find<QPushButton>("copyPathButton", window));
    // Line breaks stand between the paths only, with none at the end.
    EXPECT_EQ(czui::Clipboard().Contents().text, "/music/a.flac\n/music/b c.mp3\n/music/d.ogg");
    // Row 3 is selected before row 0, so the order of the copied lines shows whether the list or
    // the selecting decides. The Select flag adds to the selection without clearing it.
    table->selectionModel()->select(table->model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Click(Find<QPushButton>("copyPathButton", window));
    EXPECT_EQ(czui::Clipboard().Contents().text, "/music/a.flac\n/music/d.ogg") << "the selection, in list order";
    Click(Find<QPushButton>("revealButton", window));
    EXPECT_EQ(Desktop().revealed, (std::vector<std::string>{"/music/a.flac", "/music/d.ogg"}));

    const std::string saved = dir / "list.txt";
    // The namespace is needed: inside a test, the bare name means the fixture class and not the
    // harness's function. The answer has to be set before the click that asks for it.
    czuitest::FilePanels().AnswerSave(saved);
    Click(Find<QPushButton>("saveListButton", window));
    // The file may be written after the click returns, so the test waits for content before
    // comparing it.
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(saved).size() > 0; }));
    EXPECT_EQ(ReadAll(saved), "/music/a.flac\n/music/b c.mp3\n/music/d.ogg") << "the whole list, whatever is selected";
    ASSERT_EQ(czuitest::FilePanels().savesShown.size(), 1u);
    EXPECT_EQ(czuitest::FilePanels().savesShown[0].extensions, std::vector<std::string>{"txt"});

    // The key goes to the table and not to the window, so the page has to react to Escape while a
    // child has the focus.
    PressKey(table, Qt::Key_Escape);
    EXPECT_TRUE(origin.shownBy(host)) << "back to the panel the page was opened from";
}

TEST_F(FilePanels, EmptyListSaysSoAndDoesNothing) {
    auto host = ShowOrigin();
    CZFileListDialog::startWithURLs({}, host, origin.lock());
    QWidget* window = czuitest::HostWindow(host);
    auto* empty = Find<QLabel>("fileListEmpty", window);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "The list holds no files.");
    Screenshot(window, "empty-file-list");
    // Known text is put on the clipboard first, because copying an empty list would otherwise go
    // unnoticed: it would replace "kept" with nothing.
    czui::UiDragData before;
    before.text = "kept";
    czui::Clipboard().SetContents(before);
    for (const char* button : {"saveListButton", "copyPathButton", "revealButton"})
        Click(Find<QPushButton>(button, window));
    EXPECT_EQ(czui::Clipboard().Contents().text, "kept");
    EXPECT_TRUE(Desktop().revealed.empty());
    // The save button must not even ask for a file name when there is nothing to save.
    EXPECT_TRUE(czuitest::FilePanels().savesShown.empty());
    Click(Find<QPushButton>("okButton", window));
    EXPECT_TRUE(origin.shownBy(host)) << "back to the panel the page was opened from";
}

TEST_F(FilePanels, ErrorLogShowsTextOrLines) {
    auto host = ShowOrigin();
    HostHeld<CZErrorLogView> log;
    {
        // The strong pointer lives only in this block, so afterwards the host alone keeps the page
        // alive, as in the program.
        auto shown = std::make_shared<CZErrorLogView>();
        log = shown;
        shown->setUrl("/music/broken.flac");
        shown->setLines({"*** Error: frame 12 lost sync", "*** Error: MD5 mismatch"});
        // Must be set before the host switches panels: from then on the host no longer holds the
        // origin, and this page has to keep it alive.
        shown->setPanelReturnTo(origin.lock());
        host->setCurrentPanel(shown);
    }
    QWidget* window = czuitest::HostWindow(host);
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Error Log");
    auto* text = Find<QPlainTextEdit>("errorLogText", window);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), "*** Error: frame 12 lost sync\n*** Error: MD5 mismatch");
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(Find<QLabel>("errorLogFile", window)->text(), "/music/broken.flac");
    Screenshot(window, "error-log");
    // Called while the page is on screen, so the change has to reach the existing text widget and
    // not just the next time the page is shown.
    log->setText("decoder said: damaged");
    EXPECT_EQ(text->toPlainText(), "decoder said: damaged") << "a text replaces the lines";
    Click(Find<QPushButton>("revealButton", window));
    // The file given to setUrl is revealed, whatever text the log shows.
    EXPECT_EQ(Desktop().revealed, std::vector<std::string>{"/music/broken.flac"});
    Click(Find<QPushButton>("backButton", window));
    EXPECT_TRUE(origin.shownBy(host)) << "back to the panel the page was opened from";
}
