// The tag editor window over three FLAC files made by the test: the
// combined view with "<different>", one field edited and saved (exactly
// that field changes in each file, the audio stays bit for bit), stepping
// through the files, Cancel and closing with unsaved changes, keyboard
// editing of the table, suggestions from the scripted Cadenzio server on
// 127.0.0.1, and the picture rows (added from a file and by a drop, and the
// pictures of several files merged) as mutagen and exiftool read them back.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QPointer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPixmap>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>

#include <map>

#include "art/lookup/tests/LookupTestSupport.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/DiscGrabArtFromURLSheet.h"
#include "idtags/qt/SNCEditTagsPages.h"
#include "idtags/qt/SNCEditTagsWindow.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "idtags/qt/files/CZIDTagsViewFilesCommon.h"
#include "kz/tests/ScriptedCZServer.h"
#include "library/tests/WatchTestSupport.h"
#include "platform/ui/UiServices.h"
#include "ui/chooser/ChooseAlbumArt.h"
#include "ui/qt/chooser/ChooseArtworkType.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderTreeSource.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;

namespace {

// Every Vorbis comment as "name=value" (names lower-case), as mutagen reads them.
std::string Comments(const std::string& file)
{
    // Lower-casing and sorting make the result independent of the order and spelling of names in
    // the file, so two readings can be compared as whole strings. For a.flac as SetUp makes it,
    // the text starts "album=X;artist=Same;title=One". A value that itself holds a semicolon can't
    // be told from two entries.
    return cztest::Output("/usr/bin/python3 -c \"import sys, mutagen; f = mutagen.File(sys.argv[1]); "
                          "print(';'.join(sorted(k.lower() + '=' + v for k, v in f.tags)))\" " +
                          cztest::Q(file));
}

std::string Cell(QTableView* view, int row, int column)
{
    return view->model()->index(row, column).data().toString().toStdString();
}

// The MD5 of the decoded samples (flac also checks them against the sum
// the file keeps).
std::string AudioMD5(const std::string& file)
{
    // The raw format leaves out a WAV header, so the sum covers the samples alone. What comes back
    // is md5sum's whole line, its file column included, so it is fit for comparing with another
    // result of this function, not with a bare digest such as Md5 gives.
    return cztest::Output("flac -d -s -c --force-raw-format --endian=little --sign=signed " + cztest::Q(file) +
                          " | md5sum");
}

// Fixture of the window tests: SetUp makes the three files, and Open puts a fresh editor on
// whatever the list of files holds at that moment, so a test may shorten the list first. Each Open
// replaces the host, invoker and window of the one before; a test that opens the editor several
// times must take its new return value too.
class EditTagsWindow : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        SNCEditTagsWindow::Install();
        // No lookups leave the machine; the suggestion test opens its server.
        XRegistry::SetDWORD(1, L"NoInternetForSN");
        // A value left in the settings by an earlier run would otherwise be there when the editor
        // opens.
        XRegistry::DeleteValue(L"Tag-CustomTags");
        const std::string d = dir.path;
        // The tags are chosen for the combined view: ARTIST agrees in all three, TITLE differs in
        // each, ALBUM is X, X and Y, and COMMENT is in c.flac alone. The commands are chained, so
        // one that fails makes the whole status non-zero, and after a fatal failure in SetUp the
        // test body isn't run.
        ASSERT_EQ(std::system(("cd " + cztest::Q(d) +
                               " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440"
                               " && flac -s -f -T TITLE=One -T ARTIST=Same -T ALBUM=X -o a.flac tone.wav"
                               " && flac -s -f -T TITLE=Two -T ARTIST=Same -T ALBUM=X -o b.flac tone.wav"
                               " && flac -s -f -T TITLE=Three -T ARTIST=Same -T ALBUM=Y -T COMMENT=keep"
                               " -o c.flac tone.wav && rm tone.wav")
                                  .c_str()),
                  0);
        // The order matters: the stepping test expects a.flac as file 1, b.flac as file 2 and
        // c.flac as file 3.
        for (const char* f : {"a.flac", "b.flac", "c.flac"})
            files.push_back(d + "/" + f);
    }
    void TearDown() override
    {
        // This runs after a failed test as well, so the switch set in SetUp doesn't stay behind
        // for other tests. Deleting it again is expected here, since two of the tests have already
        // removed it themselves.
        XRegistry::DeleteValue(L"NoInternetForSN");
        UiTest::TearDown();
    }

    // The editor on the files, opened from a stand-in panel it returns to;
    // both held as the program holds them.
    HostHeld<SNCEditTagsWindow> Open()
    {
        host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        {
            // The strong pointer to the invoker ends with this block, before the wait for the
            // editor. If the test kept one, an editor that failed to hold the panel it returns to
            // would go unnoticed.
            SNCPanelPtr shown = std::make_shared<PagePanel>("Invoker");
            invoker = shown;
            host->setCurrentPanel(shown);
            std::vector<XURL> urls;
            for (const std::string& f : files)
                urls.push_back(NSURLFromXStr(XStr(f)));
            SNCEditTags::beginWithFiles(urls, host, shown, nullptr);
        }
        // The inputs are read in the background before the editor appears, so it has to be waited
        // for. When it doesn't come, the result is empty and the window keeps its former value,
        // which is why the callers assert on the result before they touch anything else.
        HostHeld<SNCEditTagsWindow> editor = WaitForPanel<SNCEditTagsWindow>(host);
        if (editor)
            window = HostWindow(host);
        return editor;
    }
    // The row of that field in the main table.
    static int Row(const HostHeld<SNCEditTagsWindow>& e, const std::string& name)
    {
        // The name must match the first column exactly, as in "Artist" for a fixed field but
        // "COMMENT" for a field outside the fixed list. Rows shift when one is added or deleted,
        // so callers ask again instead of keeping a number. A missing name is a non-fatal failure:
        // the test goes on with -1.
        for (int r = 0; r < e->table()->model()->rowCount(); ++r)
            if (Cell(e->table(), r, 0) == name)
                return r;
        ADD_FAILURE() << "no row " << name;
        return -1;
    }
    static std::string Label(const HostHeld<SNCEditTagsWindow>& e, const char* name)
    {
        // The search starts from the window the table is in, so it stays with the editor passed
        // in, whatever the fixture's own window pointer holds.
        return Find<QLabel>(name, e->table()->window())->text().toStdString();
    }
    // Selects the row and opens its value with Return, as a user does.
    void EditValue(const HostHeld<SNCEditTagsWindow>& e, const std::string& field)
    {
        // The opened line isn't returned; callers get it from CellLine, which goes by the table's
        // current cell. Nothing may move that cell between the two calls.
        const int row = Row(e, field);
        Focus(e->table());
        e->table()->setCurrentIndex(e->table()->model()->index(row, 1));
        e->table()->selectRow(row);
        PressKey(e->table(), Qt::Key_Return);
    }
    // The editor of the cell being edited (a line or a combo box's line).
    QLineEdit* CellLine(const HostHeld<SNCEditTagsWindow>& e)
    {
        // The view gives no widget when the current cell isn't being edited, and the casts pass
        // that null on. A null result thus means that no cell is open, and the tests use it in
        // that sense, for example after Escape.
        QWidget* w = e->table()->indexWidget(e->table()->currentIndex());
        if (auto* combo = qobject_cast<QComboBox*>(w))
            return combo->lineEdit();
        return qobject_cast<QLineEdit*>(w);
    }

    // Declared first and so destroyed last, after the members below have let go of the host and
    // the panels.
    cztest::ScratchDir dir;
    std::vector<std::string> files;
    std::shared_ptr<CZPanelHost> host;
    HostHeld<SNCPanel> invoker;
    // Not owned: it belongs to the current host and is good for as long as that host's window
    // exists.
    QWidget* window = nullptr;
};

}  // namespace

TEST_F(EditTagsWindow, CombinedViewEditedFieldIsTheOnlyChange)
{
    // Both readings must be taken before the editor opens, as they are what the saved files are
    // measured against.
    std::map<std::string, std::string> before, audio;
    for (const std::string& f : files) {
        before[f] = Comments(f);
        audio[f] = AudioMD5(f);
    }
    auto e = Open();
    ASSERT_TRUE(e);
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Editing Tags");
    EXPECT_EQ(Label(e, "topLabel1"), "Editing Combined Tags From 3 files");
    EXPECT_EQ(Label(e, "topLabel2"), "All Files");
    EXPECT_EQ(Cell(e->table(), Row(e, "Artist"), 1), "Same");
    EXPECT_EQ(Cell(e->table(), Row(e, "Title"), 1), "<different>");
    EXPECT_EQ(Cell(e->table(), Row(e, "Album"), 1), "<different>");
    // Only c.flac has this field, so a field that is missing in some files counts as different,
    // just like one with unequal values.
    EXPECT_EQ(Cell(e->table(), Row(e, "COMMENT"), 1), "<different>");
    EXPECT_FALSE(Find<QToolButton>("plus100Button", window)->isEnabled());
    Screenshot(window, "combined-view");

    EditValue(e, "Album");
    QLineEdit* line = CellLine(e);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "<different>");
    EXPECT_EQ(line->selectedText(), "<different>") << "the whole value is selected for typing over";
    Type(line, "Live at Home");
    PressKey(line, Qt::Key_Return);
    EXPECT_EQ(Cell(e->table(), Row(e, "Album"), 1), "Live at Home");
    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] { return invoker.shownBy(host); }, 60000));

    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        std::string expected = before[f];
        const size_t at = expected.find("album=");
        ASSERT_NE(at, std::string::npos);
        // The expected text is the old one with the album's value exchanged, so the comparison
        // also fails if "<different>" is written into a title or a comment is lost. For a.flac,
        // "album=X;artist=Same;title=One" becomes "album=Live at Home;artist=Same;title=One". A
        // semicolon always follows the album here, because artist sorts after it and each file has
        // one.
        expected.replace(at, expected.find(';', at) - at, "album=Live at Home");
        EXPECT_EQ(Comments(f), expected);
        EXPECT_EQ(AudioMD5(f), audio[f]);
    }
}

TEST_F(EditTagsWindow, SteppingThroughTheFilesAndBack)
{
    auto e = Open();
    ASSERT_TRUE(e);
    // (button, header line 2, title shown)
    const std::vector<std::tuple<const char*, std::string, std::string>> steps = {
        {"nextButton", "File 1 of 3", "One"},        {"nextButton", "File 2 of 3", "Two"},
        {"nextButton", "File 3 of 3", "Three"},      {"nextButton", "All Files", "<different>"},
        {"previousButton", "File 3 of 3", "Three"},  {"showAllButton", "All Files", "<different>"},
        {"previousButton", "File 3 of 3", "Three"},  {"previousButton", "File 2 of 3", "Two"},
        {"previousButton", "File 1 of 3", "One"},    {"previousButton", "All Files", "<different>"},
    };
    // The steps form a ring of four stops: all files, then 1, 2 and 3, and back to all. Each row
    // starts where the one before ended, so the rows can't be reordered on their own. The first
    // starts from the combined view, and going back from there leads to file 3.
    for (const auto& [button, header, title] : steps) {
        SCOPED_TRACE(std::string(button) + " -> " + header);
        Click(Find<QToolButton>(button, window));
        EXPECT_EQ(Label(e, "topLabel2"), header);
        EXPECT_EQ(Cell(e->table(), Row(e, "Title"), 1), title);
        EXPECT_EQ(Find<QToolButton>("showAllButton", window)->isEnabled(), header != "All Files");
        // File 2 comes up twice in the table; the button's name picks the forward step, so the
        // path is checked and the picture taken once.
        if (header == "File 2 of 3" && std::string(button) == "nextButton") {
            EXPECT_EQ(Label(e, "topLabel1"), "Editing: " + files[1]);
            Screenshot(window, "single-file-view");
        }
    }
    // The properties of one file and of all three.
    e->tabs()->setCurrentIndex(1);
    EXPECT_GT(e->infoTable()->model()->rowCount(), 0);
    Screenshot(window, "audio-properties");
}

TEST_F(EditTagsWindow, UnsavedChangesAlwaysAsk)
{
    const std::string before = Comments(files[0]);
    // Cancel while a value is still being typed: asked; "No" drops it.
    auto e = Open();
    ASSERT_TRUE(e);
    EditValue(e, "Title");
    ASSERT_TRUE(CellLine(e));
    Type(CellLine(e), "Typed");
    // The answer has to be queued before the click, because the alert is shown and answered while
    // the click is being handled. The lines after it check the outcome without waiting.
    Alerts().AnswerWith("No");
    Click(Find<QPushButton>("cancelButton", window));
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "Save changes?");
    EXPECT_EQ(Alerts().shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_TRUE(invoker.shownBy(host));
    EXPECT_EQ(Comments(files[0]), before);

    // Nothing changed: Cancel just leaves.
    e = Open();
    ASSERT_TRUE(e);
    Click(Find<QPushButton>("cancelButton", window));
    // The count runs through the whole test: one alert from the first part, still one here, and
    // two after the window is closed below.
    EXPECT_EQ(Alerts().shown.size(), 1u);
    EXPECT_TRUE(invoker.shownBy(host));

    // Closing the window while a value is still being typed: asked; "Yes"
    // keeps the window and saves.
    e = Open();
    ASSERT_TRUE(e);
    EditValue(e, "Genre");
    ASSERT_TRUE(CellLine(e));
    Type(CellLine(e), "Jazz");
    Alerts().AnswerWith("Yes");
    // No Return was pressed, so "Jazz" is still in the cell's line at this moment. The close
    // request has to take it over as a change, ask, and then be refused, since the write goes on
    // in the background and needs the window.
    window->close();
    ASSERT_EQ(Alerts().shown.size(), 2u);
    EXPECT_TRUE(window->isVisible()) << "the window stays while the files are written";
    ASSERT_TRUE(WaitUntil([&] { return invoker.shownBy(host); }, 60000));
    // None of the files had a genre, so this also shows that a field filled in the combined view
    // is added to each file. The name is lower-case because Comments makes it so.
    for (const std::string& f : files)
        EXPECT_NE(Comments(f).find("genre=Jazz"), std::string::npos) << f;
}

TEST_F(EditTagsWindow, KeyboardEditingOfTheTable)
{
    auto e = Open();
    ASSERT_TRUE(e);
    QTableView* table = e->table();
    // Return edits the selected row's value; Tab goes on to the next value.
    EditValue(e, "Artist");
    ASSERT_TRUE(CellLine(e));
    Type(CellLine(e), "Other");
    // Tab does two things that are checked apart: it stores the typed value in the model, and it
    // moves to the value column of the next row with its line already open. Backtab then goes back
    // the same way.
    PressKey(CellLine(e), Qt::Key_Tab);
    EXPECT_EQ(Cell(table, Row(e, "Artist"), 1), "Other");
    EXPECT_EQ(table->currentIndex(), table->model()->index(Row(e, "Artist") + 1, 1));
    ASSERT_TRUE(CellLine(e)) << "the next value is open for typing";
    PressKey(CellLine(e), Qt::Key_Backtab);
    EXPECT_EQ(table->currentIndex(), table->model()->index(Row(e, "Artist"), 1));
    PressKey(CellLine(e), Qt::Key_Escape);
    EXPECT_FALSE(CellLine(e));
    EXPECT_TRUE(e.shownBy(host)) << "Escape in a cell leaves only the cell";

    // Delete removes a field that is not in the fixed list ...
    const int rows = table->model()->rowCount();
    table->selectRow(Row(e, "COMMENT"));
    table->setCurrentIndex(table->model()->index(Row(e, "COMMENT"), 1));
    // The row count tells the two kinds of deletion apart. Removing COMMENT takes the table from
    // rows to rows - 1; emptying Album below leaves it there, and the added row brings it back to
    // rows, which puts the new row at index rows - 1.
    PressKey(table, Qt::Key_Delete);
    EXPECT_EQ(table->model()->rowCount(), rows - 1);
    // ... and only empties a fixed one.
    table->selectRow(Row(e, "Album"));
    table->setCurrentIndex(table->model()->index(Row(e, "Album"), 1));
    PressKey(table, Qt::Key_Delete);
    EXPECT_EQ(table->model()->rowCount(), rows - 1);
    EXPECT_EQ(Cell(table, Row(e, "Album"), 1), "");

    // A new row: its field chosen first, then its value.
    Click(Find<QToolButton>("addButton", window));
    EXPECT_EQ(table->model()->rowCount(), rows);
    EXPECT_EQ(Cell(table, rows - 1, 0), "<edit>");
    ASSERT_TRUE(CellLine(e)) << "the field's name is open";
    Type(CellLine(e), "MOOD");
    // In a new row Tab goes from the name to the value beside it, not down to the next row.
    PressKey(CellLine(e), Qt::Key_Tab);
    EXPECT_EQ(Cell(table, rows - 1, 0), "MOOD");
    ASSERT_TRUE(CellLine(e));
    Type(CellLine(e), "calm; bright");
    PressKey(CellLine(e), Qt::Key_Return);
    EXPECT_EQ(Cell(table, rows - 1, 1), "calm; bright");
    Screenshot(window, "edited");

    // Only the write page holds the editor while the files are written;
    // the write comes back to it.
    Click(Find<QPushButton>("applyButton", window));
    // The order of the tests matters: once the editor is gone, nothing may be called through it,
    // so expiry is checked first. It also ends the wait at once, and the assertion below then
    // reports the loss instead of a timeout. Being shown isn't enough, as the write has succeeded
    // when the editor no longer counts as edited.
    ASSERT_TRUE(WaitUntil([&] { return e.expired() || (e.shownBy(host) && !e->edited()); }, 60000));
    ASSERT_TRUE(e) << "the write comes back to the editor";
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const std::string c = Comments(f);
        EXPECT_NE(c.find("artist=Other"), std::string::npos);
        // An emptied field is left out of the file altogether; a tag with an empty value would
        // still be found here.
        EXPECT_EQ(c.find("album="), std::string::npos);
        EXPECT_EQ(c.find("comment="), std::string::npos);
        // The one cell "calm; bright" is written as two separate comments. They read bright before
        // calm because Comments sorts them, which says nothing about their order in the file.
        EXPECT_NE(c.find("mood=bright;mood=calm"), std::string::npos);
    }
}

TEST_F(EditTagsWindow, SuggestionsFromTheServer)
{
    // SetUp has switched online lookups off, so the switch must go before the editor is used. The
    // scripted answers are handed out in the order of the requests: two names, none, a reply held
    // back for two seconds, and one name.
    XRegistry::DeleteValue(L"NoInternetForSN");
    cztest::ScriptedCZServer server(R"J({"GetSuggestion": [
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "Abba\r\nAbbey Singers"},
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "(NONE)"},
        {"fault": "stall", "stall_seconds": 2},
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "Abcde Band"}]})J");
    ASSERT_NE(server.port, 0);
    auto e = Open();
    ASSERT_TRUE(e);
    EditValue(e, "Artist");
    QComboBox* combo = e->activeCombo();
    ASSERT_TRUE(combo);
    combo->lineEdit()->clear();
    // Several.
    Type(combo->lineEdit(), "Ab");
    ASSERT_TRUE(WaitUntil([&] { return combo->count() == 2; }));
    EXPECT_EQ(Items(combo), (std::vector<std::string>{"Abba", "Abbey Singers"}));
    EXPECT_EQ(combo->currentText(), "Ab") << "the typed text stays";
    // None.
    Type(combo->lineEdit(), "c");
    ASSERT_TRUE(WaitUntil([&] { return combo->count() == 0; }));
    // A slow reply: typing goes on meanwhile, and only the newest answer counts.
    Type(combo->lineEdit(), "d");
    // The next letter may be typed only once the server has the request for "Abcd"; otherwise the
    // slow reply might not be under way yet, and the test wouldn't show that a newer request wins
    // over it.
    ASSERT_TRUE(WaitUntil([&] { return server.LoggedRequests().size() >= 3; }));
    Type(combo->lineEdit(), "e");
    EXPECT_EQ(combo->currentText(), "Abcde");
    ASSERT_TRUE(WaitUntil([&] { return combo->count() == 1; }));
    EXPECT_EQ(Items(combo), std::vector<std::string>{"Abcde Band"});

    const auto requests = server.LoggedRequests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_NE(requests[0].second.find("\r\nSuggestion:artist\r\nSuggestionMatchOn:Ab\r\n"), std::string::npos);
    EXPECT_NE(requests.back().second.find("SuggestionMatchOn:Abcde\r\n"), std::string::npos);
    PressKey(combo->lineEdit(), Qt::Key_Escape);
    // The count follows from the typing: "A" asks nothing, then "Ab", "Abc", "Abcd" and "Abcde"
    // ask once each, which makes four. Clearing the line beforehand and leaving it with Escape add
    // none.
    EXPECT_EQ(e->suggestionRequests(), 4) << "one per change from two characters on";
}

TEST_F(EditTagsWindow, OpenedFromTheIDTagsModulesFileList)
{
    cztest::ScratchDir profile;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", profile.path};
    cztest::WatchOnly(dir.path);
    // The module takes its folder from this setting, so it must be stored before the module is
    // launched.
    czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, dir.path);
    host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    LaunchIDTagsModule(host);
    HostHeld<CZIDTagsPanel> module = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(module);
    window = HostWindow(host);
    // This local name hides the fixture's list of paths for the rest of the test; here it is the
    // module's view.
    HostHeld<CZIDTagsViewFiles> files = std::dynamic_pointer_cast<CZIDTagsViewFiles>(module->cachedView(0));
    ASSERT_TRUE(files);
    auto* list = dynamic_cast<CZIDTagsViewFilesCommon*>(files->rightPaneContent());
    ASSERT_TRUE(list);
    // As when the panel is shown: the folder chosen last is listed.
    files->reloadFolder();
    // All three conditions are needed, because the rows are then picked by number: with a listing
    // that is still under way, 0, 1 and 2 might not all exist.
    ASSERT_TRUE(WaitUntil([&] { return list->list()->allLoaded() && !list->list()->loading() &&
                                       list->list()->rowCount() == 3; },
                          30000));
    // "Edit Tags…" of the list's menu on every row.
    list->onFileEditTags({0, 1, 2});
    HostHeld<SNCEditTagsWindow> e = WaitForPanel<SNCEditTagsWindow>(host);
    // Removed before the assertion on the editor, which ends the test when it fails, so that a
    // missing editor doesn't leave the setting behind.
    czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fileCount(), 3u) << "the selected files";
    EXPECT_EQ(Label(e, "topLabel1"), "Editing Combined Tags From 3 files");
    Click(Find<QPushButton>("cancelButton", window));
    ASSERT_TRUE(module) << "the editor keeps the module it returns to";
    EXPECT_TRUE(module.shownBy(host)) << "back to the module";
}

namespace {

// The pictures of a file as mutagen reads them: the MD5s of their bytes in
// the file's order, and exiftool's picture types.
std::string Trimmed(std::string s)
{
    // Line breaks inside the text stay, which lets PictureTypes return several types, one to a
    // line.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// One line per file, in one run of mutagen.
std::vector<std::string> PictureSums(const std::vector<std::string>& files)
{
    // A file without pictures still prints its line, an empty one, so the result has one entry per
    // file in the order given; two pictures give two sums joined by a comma. The script needs the
    // real line break after the imports, as Python doesn't allow a for loop after a semicolon.
    std::string command = "/usr/bin/python3 -c \"import sys, hashlib, mutagen\n"
                          "for a in sys.argv[1:]: print(','.join(hashlib.md5(p.data).hexdigest() "
                          "for p in mutagen.File(a).pictures))\"";
    for (const std::string& f : files)
        command += " " + cztest::Q(f);
    std::vector<std::string> lines;
    std::string text = cztest::Output(command);
    size_t start = 0;
    // Each line ends with a break, so the loop takes what lies before every break and drops a rest
    // without one. "x\n\ny\n" gives "x", "" and "y": the empty entry in the middle is a file with
    // no pictures and must not be skipped.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

std::string PictureTypes(const std::string& file)
{
    // Without -a exiftool would show one of several tags with the same name, and a second picture
    // would go unseen; the three -s leave the bare values.
    return Trimmed(cztest::Output("exiftool -a -s -s -s -PictureType " + cztest::Q(file)));
}

std::string Md5(const std::string& path)
{
    // The digest is the first 32 characters of md5sum's line, the same form as the hexdigest in
    // PictureSums, so the two can be compared directly.
    return cztest::Output("md5sum " + cztest::Q(path)).substr(0, 32);
}

// A picture file of one colour made by ffmpeg.
void MakePicture(const std::string& path, const char* colour, int side)
{
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    EXPECT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=" + std::string(colour) + ":s=" + size +
                           " -frames:v 1 " + cztest::Q(path))
                              .c_str()),
              0);
}

// The picture-type sheet that opens for a new picture: OK on the type it
// preselects (the first one not in use).
void AcceptTypeSheet(const std::string& expected)
{
    // The sheet is its own top-level window, so it is looked for among all of the application's
    // windows rather than below the editor. A failed wait leaves this helper but not the test that
    // called it, which then goes on and fails at its next check.
    SNCChooseArtworkType* sheet = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* s = qobject_cast<SNCChooseArtworkType*>(w); s && s->isVisible())
                sheet = s;
        return sheet != nullptr;
    }));
    EXPECT_EQ(sheet->selectedEntry(), expected);
    Click(sheet->okButton());
}

// Drops the data on the main table as a user's drag does.
bool DropOnTable(QTableView* table, QMimeData* mime)
{
    // A scrolling view gets its drag events through its viewport, not through the table itself.
    // The data stays the caller's, who has to delete it after the call.
    QWidget* target = table->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // A refused entry ends the attempt, as in a real drag, where no drop follows one. False
    // therefore means that either of the two events was turned down.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

}  // namespace

TEST_F(EditTagsWindow, PicturesAddedFromAFileAndDroppedAreWritten)
{
    MakePicture(dir.path + "/orange.png", "orange", 300);
    MakePicture(dir.path + "/blue.jpg", "blue", 200);
    std::map<std::string, std::string> audio;
    for (const std::string& f : files)
        audio[f] = AudioMD5(f);
    auto e = Open();
    ASSERT_TRUE(e);
    QTableView* table = e->table();
    // Pictures are listed below the tag rows: picture 0 is at this row, picture 1 at the next. A
    // row count equal to the base means there are none. The number is taken once, so it holds as
    // long as no tag row is added or removed.
    const int base = int(e->rowArtworkBase());
    EXPECT_EQ(table->model()->rowCount(), base) << "no pictures yet";
    EXPECT_TRUE(e->artworkHandler().scanAvailable()) << "the scan dialog is offered";
    EXPECT_EQ(e->artworkHandler().canGetFromInternet(), DiscGrabChooseAlbumArt::dialogAvailable())
        << "the chooser of covers found online is offered while online use is allowed";

    // The file has to be queued before the click, since the button's handler asks for it.
    FilePanels().AnswerOpen(std::vector<std::string>{dir.path + "/orange.png"});
    Click(Find<QToolButton>("addPictureButton", window));
    AcceptTypeSheet("Front Album Cover");
    ASSERT_TRUE(WaitUntil([&] { return table->model()->rowCount() == base + 1; }));
    EXPECT_EQ(table->rowHeight(base), SNCEditTags::heightOfRow(true));
    EXPECT_FALSE(table->model()->index(base, 0).data(Qt::DecorationRole).value<QPixmap>().isNull());
    // The cell has three lines: the type, the size in pixels, and one that is taken from the
    // handler itself, so for that last line the test checks that the two agree, not what it says.
    EXPECT_EQ(Cell(table, base, 1), "Front Album Cover\n300 x 300\n" + e->artworkHandler().infoLines(0)[1]);

    // A picture file dropped, and a text that is no address: one row more.
    auto* file = new QMimeData;
    file->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.path + "/blue.jpg"))});
    EXPECT_TRUE(DropOnTable(table, file));
    AcceptTypeSheet("Back Album Cover");
    auto* text = new QMimeData;
    text->setText("just words");
    EXPECT_FALSE(DropOnTable(table, text));
    // Freed before the assertion below, which may leave the test.
    delete file;
    delete text;
    ASSERT_EQ(table->model()->rowCount(), base + 2);
    EXPECT_EQ(Cell(table, base + 1, 1).substr(0, 16), "Back Album Cover");
    table->scrollToBottom();
    Screenshot(window, "artwork-rows");

    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] { return invoker.shownBy(host); }, 60000));
    EXPECT_TRUE(Alerts().shown.empty()) << "the files held the same (no) pictures";
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(PictureSums({f}), std::vector<std::string>{Md5(dir.path + "/orange.png") + "," +
                                                             Md5(dir.path + "/blue.jpg")})
            << "both stored byte for byte";
        // These are the file format's own names for the types; the editor's "Front Album Cover"
        // and "Back Album Cover" are read back as these.
        EXPECT_EQ(PictureTypes(f), "Front Cover\nBack Cover");
        EXPECT_EQ(AudioMD5(f), audio[f]);
    }
}

TEST_F(EditTagsWindow, PicturesOfManyFilesMerged)
{
    MakePicture(dir.path + "/red.png", "red", 64);
    MakePicture(dir.path + "/green.png", "green", 48);
    MakePicture(dir.path + "/added.png", "yellow", 32);
    // Dropped before Open and before the pictures are set up, so the editor, the commands and the
    // checks below all work on a.flac and b.flac alone.
    files.pop_back();  // two files are enough
    struct Case {
        bool same;
        const char* action;  // "keep", "remove", "add"
        bool asks;
        std::vector<std::string> pictures;  // per file, after OK
    };
    const std::string r = Md5(dir.path + "/red.png"), g = Md5(dir.path + "/green.png"),
                      y = Md5(dir.path + "/added.png");
    // With the same picture in both files, an added one joins it: red, then yellow. With red in
    // one and green in the other, keeping leaves each file its own, while removing or adding acts
    // on both files as a whole, and the user is asked first, as pictures that were never shown
    // singly would be lost.
    const std::vector<Case> cases = {
        {true, "keep", false, {r, r}},
        {true, "remove", false, {"", ""}},
        {true, "add", false, {r + "," + y, r + "," + y}},
        {false, "keep", false, {r, g}},
        {false, "remove", true, {"", ""}},
        {false, "add", true, {y, y}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.same ? "same" : "different") + " pictures, " + c.action);
        Alerts().shown.clear();
        const std::string pics[2] = {dir.path + "/red.png", dir.path + (c.same ? "/red.png" : "/green.png")};
        std::map<std::string, std::string> audio;
        // A command that does nothing but succeed, so that each following one can be joined on
        // with "&&".
        std::string setUp = "true";
        // Every case starts from files the previous one has rewritten, so the old pictures are
        // removed before one is imported. The 3 is the FLAC type for a front cover and the empty
        // parts are left for metaflac to fill in; the type matters for the sheet's preselection
        // further down.
        for (size_t i = 0; i < files.size(); ++i)
            setUp += " && metaflac --remove --block-type=PICTURE " + cztest::Q(files[i]) +
                     " && metaflac --import-picture-from=" + cztest::Q("3||||" + pics[i]) + " " + cztest::Q(files[i]);
        ASSERT_EQ(std::system(setUp.c_str()), 0);
        for (size_t i = 0; i < files.size(); ++i) {
            // The audio is checked where pictures are rewritten (the other
            // test checks it when they are added).
            if (std::string(c.action) == "remove")
                audio[files[i]] = AudioMD5(files[i]);
        }
        auto e = Open();
        ASSERT_TRUE(e);
        QTableView* table = e->table();
        const int base = int(e->rowArtworkBase());
        // One row in either case: two unequal pictures are shown as a single row that stands for
        // both.
        ASSERT_EQ(table->model()->rowCount(), base + 1);
        EXPECT_EQ(Cell(table, base, 1).find("Files Contain Different Artworks") != std::string::npos, !c.same);
        if (!c.same) {
            // Behind the program's own disc picture.
            const QImage shown = table->model()->index(base, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
            ASSERT_FALSE(shown.isNull());
            const QImage disc(QStringLiteral(CZ_SOURCE_DIR "/library/resources/cddisc-white.png"));
            ASSERT_FALSE(disc.isNull());
            // Both images are brought to the same size and pixel format first, since images are
            // compared by their pixels and a different format could make equal pictures unequal.
            EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                      disc.scaled(shown.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
        const std::string action = c.action;
        if (!c.same && action == "keep") {
            table->scrollToBottom();
            Screenshot(window, "different-pictures");
        }
        if (action == "keep") {
            // Nothing has been changed in this case, so the editor is marked as edited by hand.
            // The files are then really written, and the sums show that writing leaves the
            // pictures as they were.
            e->setEdited(true);
        } else if (action == "remove") {
            Focus(table);
            table->setCurrentIndex(table->model()->index(base, 1));
            table->selectRow(base);
            PressKey(table, Qt::Key_Delete);
            EXPECT_EQ(table->model()->rowCount(), base);
        } else {
            FilePanels().AnswerOpen(std::vector<std::string>{dir.path + "/added.png"});
            Click(Find<QToolButton>("addPictureButton", window));
            // With a shared front cover that type is in use, so the sheet offers the back cover.
            // The row that stands for different pictures takes up no type, so there the front
            // cover is still free.
            AcceptTypeSheet(c.same ? "Back Album Cover" : "Front Album Cover");
            EXPECT_TRUE(WaitUntil([&] { return table->model()->rowCount() == base + 2; }));
        }
        if (c.asks)
            Alerts().AnswerWith("Replace Pictures");
        Click(Find<QPushButton>("okButton", window));
        ASSERT_TRUE(WaitUntil([&] { return invoker.shownBy(host); }, 60000));
        // Counted per case, because the list was cleared at the top of the loop. A question that
        // comes up unasked for fails here just as a missing one does.
        ASSERT_EQ(Alerts().shown.size(), c.asks ? 1u : 0u);
        const std::vector<std::string> sums = PictureSums(files);
        ASSERT_EQ(sums.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(sums[i], c.pictures[i]) << files[i];
            if (audio.count(files[i]))
                EXPECT_EQ(AudioMD5(files[i]), audio[files[i]]);
        }
        // The host lets go of the invoker before the next case opens a window of its own.
        host->setCurrentPanel(nullptr);
    }
}

// The sheet that downloads a picture from an address, over a window: the
// picture reaches the caller and the sheet goes; when the window closes
// while the download waits, the sheet and the download go with it and
// nothing reaches anybody.
TEST_F(EditTagsWindow, PictureFromAnAddressEndsWithItsWindow)
{
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
    const std::string png = bytes.toStdString();
    XRegistry::DeleteValue(L"NoInternetForSN");  // the peer is on 127.0.0.1
    ScriptPeer peer;
    // One address answers at once, the other after five seconds, which leaves time to close the
    // window while the download is still waiting.
    ASSERT_TRUE(peer.Start("{\"/c.png\": [" + lookuptest::Reply(png) + "], \"/slow.png\": [" +
                           lookuptest::Reply(png, "\"delay_ms\": 5000") + "]}"));
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "the window closed meanwhile" : "the picture delivered");
        auto* parent = new QWidget;
        parent->resize(400, 300);
        parent->show();
        const size_t alerts = Alerts().shown.size();
        std::vector<std::string> delivered;
        // The caller's block is let go once the sheet has ended.
        auto token = std::make_shared<int>(0);
        // The callback holds a copy of the token, and the test gives its own up after the call.
        // The weak pointer therefore expires when the callback is destroyed, which marks the end
        // of the sheet in both cases, also in the one where the callback is never called.
        const std::weak_ptr<int> waiting = token;
        BeginArtFromURLSheet(parent, peer.Url(closed ? "/slow.png" : "/c.png"),
                             [&delivered, token](const std::string& bytes) { delivered.push_back(bytes); });
        token.reset();
        // This pointer turns null when the sheet is deleted, so the last check may look at it
        // whether the sheet was deleted or just hidden.
        const QPointer<QDialog> sheet = parent->findChild<QDialog*>("artFromURLSheet");
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(sheet->isVisible());
        if (closed)
            delete parent;
        // The limit is well above the five seconds of the slow reply, so a sheet that merely
        // waited for the download would pass this line; what it must not do is deliver, which is
        // checked next.
        ASSERT_TRUE(WaitUntil([&] { return waiting.expired(); }, 30000));
        // Gives a delivery that is still queued the chance to arrive, so that the empty list below
        // means something.
        ProcessEvents();
        EXPECT_EQ(delivered, closed ? std::vector<std::string>{} : std::vector<std::string>{png});
        EXPECT_EQ(Alerts().shown.size(), alerts) << "nobody is told anything";
        EXPECT_TRUE(!sheet || !sheet->isVisible()) << "the sheet has gone";
        // In the other case the parent was already deleted above, and a second delete would be an
        // error.
        if (!closed)
            delete parent;
    }
}
