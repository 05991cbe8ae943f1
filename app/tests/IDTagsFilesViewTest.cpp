// The files-and-folders view of the ID tags panel in offscreen windows:
// the tree reopens on the folder chosen last; the album editor combines
// the files into its boxes and writes an edited box only where a file's
// value differs (asking first from 100 files on); mixed editing lists the
// subfolders' files when "recursive" is set; the columns chosen in the
// header menu come back in a new list.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>

#include "app/launcher/SNLauncherBase.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/SNCEditTagsWindow.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "platform/audio/tests/AudioTestSinks.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderTreeSource.h"
#include "ui/qt/player/CZPlayerView.h"

using namespace czuitest;

namespace {

// Runs the panel as a user reaches it, through a launcher tile, over a scratch music folder, and
// checks the outcome in the widgets, in the files themselves and in the player. SetUp makes four
// tagged files and one in a subfolder and stores the folder to reopen; a test that wants other
// files at the start, or another folder, arranges that before Open(), which creates the host and
// window the rest of the test uses. Lists load and tags are written while the test goes on, so
// each check waits first, for Loaded() or for the clFixTags queue to fall idle.
class IDTagsFilesView : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        // The tests read a table column by number and compare column counts, so choices left by an
        // earlier test must not carry over.
        for (const wchar_t* name : kValues)
            XRegistry::DeleteValue(name);
        music = dir.path + "/music";
        album = music + "/Album";
        ASSERT_TRUE(cztest::Shell("mkdir -p " + cztest::Q(album + "/Bonus")));
        // Artists alternate by i % 2: files 1 and 3 get A1, files 2 and 4 get A0. Album artist and
        // album agree in all four, so the boxes show both the common and the differing case.
        for (int i = 1; i <= 4; ++i) {
            const std::string path = album + "/" + std::to_string(i) + " Song.flac";
            ASSERT_TRUE(cztest::Shell("sox -q -n -r 8000 -c 1 -b 16 " + cztest::Q(path) +
                                      " synth 0.05 sine 440 && metaflac --set-tag=TITLE=Song" + std::to_string(i) +
                                      " --set-tag=ALBUMARTIST=Old --set-tag=ALBUM=Same --set-tag=ARTIST=A" +
                                      std::to_string(i % 2) + " --set-tag=COMPILATION=1 " + cztest::Q(path)));
        }
        // The fifth file tells the listings apart: 4 rows for the folder alone, 5 with its
        // subfolder.
        ASSERT_TRUE(cztest::Shell("cp " + cztest::Q(album + "/1 Song.flac") + " " + cztest::Q(album + "/Bonus/extra.flac")));
        cztest::WatchOnly(music);
        // As a restart finds it: the folder chosen last.
        czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, album);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        // The factory, the registry values and the stored folder outlive the fixture, so they are
        // reset here or the next test would start with them.
        CZPanelHost::SetLauncherFactory(nullptr);
        for (const wchar_t* name : kValues)
            XRegistry::DeleteValue(name);
        czui::UserDefaults().Remove(CZFolderTreeSource::kSelectedFolderKey);
    }
    // The panel from the launcher, held as the program holds it.
    HostHeld<CZIDTagsPanel> Open()
    {
        // The host stays in the fixture, while the caller gets a handle that can expire. Tests
        // check that handle again after each page that replaces the panel.
        host = CZPanelHost::newWindow();
        window = HostWindow(host);
        window->resize(1000, 640);
        Click(Find<SNLauncherApp>("tile1", window));
        auto panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
        // ASSERT_NE needs a function returning void, so a missing panel is only recorded here; the
        // callers stop on it with their own ASSERT_TRUE.
        EXPECT_NE(panel, nullptr);
        return panel;
    }
    static HostHeld<CZIDTagsViewFiles> FilesView(const HostHeld<CZIDTagsPanel>& panel)
    {
        // View 0 is the files and folders entry of the main menu. The cast gives null for any
        // other view, which the tests assert against.
        return std::dynamic_pointer_cast<CZIDTagsViewFiles>(panel->cachedView(0));
    }
    static bool Loaded(CZIDTagsViewFilesCommon* editor, size_t rows)
    {
        // The row count is needed beside the two state flags: right after a change of folder, the
        // old list may still report itself fully loaded. Where the count stays the same, as in a
        // reload of 4 files, this could pass on the old rows unless loading has already begun.
        return WaitUntil([&] { return editor->list()->allLoaded() && !editor->list()->loading() &&
                                      editor->list()->rowCount() == rows; },
                         30000);
    }
    static std::string Tag(const std::string& path, const std::string& name)
    {
        // metaflac prints the field name, the value and a newline, so expected strings look like
        // "TITLE=Song1\n"; a tag that is absent gives an empty string.
        return cztest::Output("metaflac --show-tag=" + name + " " + cztest::Q(path));
    }

    static constexpr const wchar_t* kValues[] = {L"id-Cols-A", L"id-ColWidths-A",
                                                 L"id-Cols-MT", L"id-ColWidths-MT", L"Tag-NoUndo"};
    // Must stay declared before appdata, whose initialiser reads dir.path; members are destroyed
    // in reverse, so the override also ends before the directory object does.
    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music, album;
    std::shared_ptr<SNCPanelHostBase> host;
    QWidget* window = nullptr;
};

TEST_F(IDTagsFilesView, AlbumEditWritesOnlyTheEditedBoxWhereItDiffers)
{
    auto panel = Open();
    ASSERT_TRUE(panel);
    auto files = FilesView(panel);
    ASSERT_TRUE(files);
    // The right pane hands out the common editor type; the cast succeeding is what proves the
    // album mode.
    auto* editor = dynamic_cast<CZIDTagsViewFilesAlbum*>(files->rightPaneContent());
    ASSERT_NE(editor, nullptr) << "album edit mode first";
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == album; }, 30000)) << "the tree reopens on the last folder";
    ASSERT_TRUE(Loaded(editor, 4)) << "its own files, not the subfolder's";
    EXPECT_EQ(files->folderTreeSource()->selectedFolder()->path(), album);
    EXPECT_FALSE(panel->recursiveBox()->isVisible()) << "recursive belongs to mixed editing";
    QStringList modes;
    for (int i = 0; i < panel->comboSecondary()->count(); ++i)
        modes << panel->comboSecondary()->itemText(i);
    EXPECT_EQ(modes, (QStringList{"Album Edit Mode", "Mixed Track Editing"}));

    // Boxes are reached by number: 0 is the album artist, 1 the artist, 2 the album and, in the
    // next test, 4 the genre.
    QLineEdit* albumArtist = editor->box(0);
    QLineEdit* artist = editor->box(1);
    EXPECT_EQ(albumArtist->text(), "Old");
    EXPECT_EQ(artist->text(), "<different>");
    EXPECT_EQ(editor->box(2)->text(), "Same");
    EXPECT_EQ(editor->compilationBox()->currentText(), "Yes");
    EXPECT_FALSE(editor->topContainer()->tint().isValid()) << "no tint with every file counted";

    // Leaving "<different>" as it was, or only passing through a box,
    // writes nothing.
    Focus(artist);
    Focus(albumArtist);
    PressKey(artist, Qt::Key_Return);
    // Selecting the old text first makes the typing replace it; otherwise the box would hold both
    // values joined.
    albumArtist->selectAll();
    Type(albumArtist, "New");
    PressKey(albumArtist, Qt::Key_Return);
    // Edits go through the write queue, so metaflac would read old tags if it ran before the queue
    // is idle.
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    for (int i = 1; i <= 4; ++i) {
        const std::string path = album + "/" + std::to_string(i) + " Song.flac";
        EXPECT_EQ(Tag(path, "ALBUMARTIST"), "ALBUMARTIST=New\n") << i;
        EXPECT_EQ(Tag(path, "TITLE"), "TITLE=Song" + std::to_string(i) + "\n") << "titles untouched";
        EXPECT_EQ(Tag(path, "ARTIST"), "ARTIST=A" + std::to_string(i % 2) + "\n") << "\"<different>\" never written";
    }
    // Cell takes a shared pointer, but the table belongs to the editor; the empty deleter keeps
    // the temporary from deleting it.
    EXPECT_EQ(Cell(std::shared_ptr<QTableView>(editor->table(), [](QTableView*) {}), 0, 4), "New")
        << "the list shows the new value at once";

    // With two files selected the top is tinted and the boxes are theirs.
    editor->table()->selectRow(0);
    ProcessEvents();
    EXPECT_TRUE(editor->topContainer()->tint().isValid());
    EXPECT_EQ(artist->text(), "A1");
    Screenshot(window, "album-edit");

    // A cover pasted on the well goes to the selected file only.
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    // Not deleted here, because the clipboard takes ownership in setMimeData.
    auto* mime = new QMimeData;
    mime->setImageData(image);
    QApplication::clipboard()->setMimeData(mime);
    ASSERT_TRUE(editor->coverWell()->paste());
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    EXPECT_NE(cztest::Output("metaflac --list --block-type=PICTURE " + cztest::Q(album + "/1 Song.flac")), "");
    // metaflac prints nothing when no block of the type exists, so empty output means no picture.
    EXPECT_EQ(cztest::Output("metaflac --list --block-type=PICTURE " + cztest::Q(album + "/2 Song.flac")), "");
    ASSERT_TRUE(Loaded(editor, 4)) << "the list reads the files again";

    // Play goes through "Preparing for playback" to the player, which
    // leads back to the panel.
    editor->onFilePlay({0, 1});
    // Waiting also ends when the panel has expired, so a lost panel fails at the next assertion
    // and not after the full timeout.
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || std::dynamic_pointer_cast<CZPlayerView>(host->currentPanel()); },
                          30000));
    HostHeld<CZPlayerView> player = std::dynamic_pointer_cast<CZPlayerView>(host->currentPanel());
    ASSERT_TRUE(player) << "Play reaches the player";
    EXPECT_EQ(player->playlist().size(), 2u);
    player->panelCancel();
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }));
    ASSERT_TRUE(panel) << "the player leads back to the panel";

    // The artwork of the selection opens the tag editor's pictures alone;
    // Cancel comes back and the list is read again.
    SNCEditTagsWindow::Install();
    editor->onAlbumArt();
    HostHeld<SNCEditTagsWindow> art = WaitForPanel<SNCEditTagsWindow>(host, 30000);
    ASSERT_TRUE(art);
    EXPECT_TRUE(art->albumArtOnly());
    // A row count equal to the number of artwork entries leaves no row for a text field.
    EXPECT_EQ(art->table()->model()->rowCount(), int(art->artworkHandler().entryCount())) << "no text fields";
    EXPECT_FALSE(Find<QToolButton>("addButton", window)->isVisible());
    EXPECT_TRUE(Find<QToolButton>("addPictureButton", window)->isVisible());
    Click(Find<QPushButton>("cancelButton", window));
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }));
    ASSERT_TRUE(panel) << "the tag editor comes back to the panel";
    SNCEditTags::SetPages({});
    // Checked before Loaded(), which could otherwise pass on the 4 rows read earlier without any
    // reload.
    EXPECT_TRUE(editor->list()->loading());
    ASSERT_TRUE(Loaded(editor, 4));
}

TEST_F(IDTagsFilesView, ManyFilesAskFirstAndMixedEditingGoesRecursive)
{
    const std::string many = music + "/Many";
    // One generated file and 119 copies make 120, above the 100 from which the editor asks. They
    // carry no tags, so the genre box starts empty.
    ASSERT_TRUE(cztest::Shell("mkdir -p " + cztest::Q(many) + " && cd " + cztest::Q(many) +
                              " && sox -q -n -r 8000 -c 1 -b 16 0.wav synth 0.01 sine 440 && for i in $(seq 1 119); do "
                              "cp 0.wav $i.wav; done"));
    // Replaces the folder stored by SetUp; it has to happen before Open(), when the tree looks for
    // it.
    czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, many);
    auto panel = Open();
    ASSERT_TRUE(panel);
    auto files = FilesView(panel);
    ASSERT_TRUE(files);
    auto* editor = dynamic_cast<CZIDTagsViewFilesAlbum*>(files->rightPaneContent());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == many; }, 30000));
    ASSERT_TRUE(Loaded(editor, 120));
    QLineEdit* genre = editor->box(4);
    // The answer is set before Return is pressed, since the question comes up while that key is
    // handled.
    Alerts().AnswerWith("No");
    genre->selectAll();
    Type(genre, "Jazz");
    PressKey(genre, Qt::Key_Return);
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "Change genre for these 120 files?");
    EXPECT_EQ(Alerts().shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(genre->text(), "") << "declined: the box shows the files' value again";
    EXPECT_EQ(clFixTags::Instance().GetQueueCount(), 0u);

    // The columns chosen come back in the next list of the kind.
    const int before = editor->source()->columnCount();
    QAction* hide = nullptr;
    for (QAction* a : editor->headerMenu()->actions())
        if (a->text() == "Filename")
            hide = a;
    ASSERT_NE(hide, nullptr);
    EXPECT_TRUE(hide->isChecked());
    // The action is checked, so triggering it unchecks it and removes exactly one column.
    hide->trigger();
    EXPECT_EQ(editor->source()->columnCount(), before - 1);

    // Mixed editing: recursive lists the subfolders' files too.
    files->folderTreeSource()->selectFolder(album);
    Choose(panel->comboSecondary(), 1);
    EXPECT_TRUE(panel->recursiveBox()->isVisible());
    // Fetched again after each change of mode, because the pane then holds a different editor.
    auto* mixed = files->rightPaneContent();
    ASSERT_NE(dynamic_cast<CZIDTagsViewFilesMixed*>(mixed), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == album; }, 30000));
    ASSERT_TRUE(Loaded(mixed, 4));
    panel->recursiveBox()->click();
    // The 4 files of Album plus Bonus/extra.flac make 5.
    ASSERT_TRUE(Loaded(mixed, 5));
    Screenshot(window, "mixed-editing");
    Choose(panel->comboSecondary(), 0);
    auto* again = dynamic_cast<CZIDTagsViewFilesAlbum*>(files->rightPaneContent());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->source()->columnCount(), before - 1) << "the album list's columns as left";
    // The recursive box was never switched back, yet the count returns to 4.
    ASSERT_TRUE(Loaded(again, 4)) << "the album editor lists no subfolders";
}

// Play on a file whose name is not UTF-8: the player gets the bytes of its
// name and plays it.
TEST_F(IDTagsFilesView, PlayKeepsTheBytesOfAFileName)
{
    // A lone byte E9 is an accented e in Latin-1 but invalid in UTF-8. The escape ends at the dot;
    // a hex digit straight after it would be read as part of it.
    const std::string latin = music + "/Latin", file = latin + "/caf\xe9.flac";
    const std::string wav = dir.path + "/src.wav";
    ASSERT_TRUE(cztest::Shell("mkdir -p " + cztest::Q(latin) + " && sox -q -n -r 44100 -c 2 -b 16 " + cztest::Q(wav) +
                              " synth 1 sine 440 && flac -s -f -o " + cztest::Q(file) + " " + cztest::Q(wav)));
    czui::UserDefaults().SetString(CZFolderTreeSource::kSelectedFolderKey, latin);
    // Declared before the panel opens so that it is in place when playback starts, and it outlives
    // the wait for the playback threads below.
    czaudiotest::RecordingSinks sinks;
    auto panel = Open();
    ASSERT_TRUE(panel);
    auto files = FilesView(panel);
    ASSERT_TRUE(files);
    auto* editor = files->rightPaneContent();
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == latin; }, 30000));
    ASSERT_TRUE(Loaded(editor, 1));
    editor->onFilePlay({0});
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || std::dynamic_pointer_cast<CZPlayerView>(host->currentPanel()); },
                          30000));
    HostHeld<CZPlayerView> player = std::dynamic_pointer_cast<CZPlayerView>(host->currentPanel());
    ASSERT_TRUE(player) << "Play reaches the player";
    ASSERT_EQ(player->playlist().size(), 1u);
    // Compares bytes: a name converted to Unicode and back would have lost E9 and no longer match.
    EXPECT_EQ(player->playlist()[0]->URL, file);
    EXPECT_EQ(player->playlist()[0]->infoDuration(), "FLAC Lossless, 0:01");
    Click(Find<QToolButton>("playPauseButton", window));
    // One second at 44100 frames, each of 2 channels with 2 bytes, is 176400 bytes.
    EXPECT_TRUE(sinks.WaitForBytes(44100 * 4)) << "the whole file reached the device";
    EXPECT_EQ(player->player().ErrorText(), "");
    player->panelCancel();
    // Playback threads must end before the sinks go out of scope at the end of the test.
    EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000)) << "a playback thread did not end";
}

// Two folders named alike but for their ends stay apart in the narrow
// folder tree; a value's outer blanks show as dots in the file list, while
// its editor holds the blanks themselves.
TEST_F(IDTagsFilesView, AlikeFolderNamesAndOuterBlanksStayVisible)
{
    const std::string stem = "Harbour Ensemble - Live at the Old Town Hall, Night ";
    // --set-tag adds a value beside an existing one, so the old title is removed first. The inner
    // quotes keep the shell from dropping the two leading blanks and the trailing one.
    ASSERT_TRUE(cztest::Shell("mkdir -p " + cztest::Q(music + "/" + stem + "One") + " " +
                              cztest::Q(music + "/" + stem + "Two") + " && metaflac --remove-tag=TITLE "
                              "--set-tag='TITLE=  ab ' " + cztest::Q(album + "/1 Song.flac")));
    auto panel = Open();
    ASSERT_TRUE(panel);
    auto files = FilesView(panel);
    ASSERT_TRUE(files);
    auto* editor = files->rightPaneContent();
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == album; }, 30000));
    ASSERT_TRUE(Loaded(editor, 4));

    auto* tree = Find<QTreeView>("folderTree", window);
    ASSERT_NE(tree, nullptr);
    // The tree reopened on Album, so its current row leads to the music folder, the parent of both
    // new folders.
    const QModelIndex albumRow = tree->currentIndex();
    ASSERT_TRUE(albumRow.isValid());
    const QModelIndex musicRow = albumRow.parent();
    QModelIndex one, two;
    // The rows are looked up anew on each try, as the tree may still be filling.
    ASSERT_TRUE(WaitUntil([&] {
        for (int r = 0; r < tree->model()->rowCount(musicRow); ++r) {
            const QModelIndex i = tree->model()->index(r, 0, musicRow);
            if (i.data().toString().toStdString() == stem + "One")
                one = i;
            if (i.data().toString().toStdString() == stem + "Two")
                two = i;
        }
        return one.isValid() && two.isValid();
    }));
    tree->scrollTo(one);
    ProcessEvents();
    // Rectangles are taken after scrolling, because they are relative to the visible area.
    const QRect oneRect = tree->visualRect(one), twoRect = tree->visualRect(two);
    // Guards the next check: if the full names fitted, the rows would differ anyway and prove
    // nothing about shortening.
    ASSERT_GT(tree->fontMetrics().horizontalAdvance(QString::fromStdString(stem + "One")), oneRect.width())
        << "the names are too long for the tree";
    // Compares pixels, because the model returns the full name for both rows and only the painting
    // shows what is left of it.
    EXPECT_NE(tree->viewport()->grab(oneRect).toImage(), tree->viewport()->grab(twoRect).toImage())
        << "the two rows read differently";
    Screenshot(window, "alike-folder-names");

    QTableView* table = editor->table();
    int title = -1;
    // Looks the column up by its heading, so the check does not depend on the column order.
    for (int c = 0; c < table->model()->columnCount(); ++c)
        if (table->model()->headerData(c, Qt::Horizontal).toString() == "Title")
            title = c;
    ASSERT_GE(title, 0);
    QModelIndex cell;
    // The model must still return the real blanks; the dots are added only by the delegate's
    // displayText.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, title).data().toString() == "  ab ")
            cell = table->model()->index(r, title);
    ASSERT_TRUE(cell.isValid());
    auto* cells = qobject_cast<QStyledItemDelegate*>(table->itemDelegateForIndex(cell));
    ASSERT_NE(cells, nullptr);
    // Two leading blanks and one trailing blank become two dots, "ab" and one dot.
    EXPECT_EQ(cells->displayText(cell.data(), QLocale()).toStdString(), "\u00b7\u00b7ab\u00b7");
    table->setCurrentIndex(cell);
    table->edit(cell);
    auto* line = qobject_cast<QLineEdit*>(table->indexWidget(cell));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text().toStdString(), "  ab ") << "the blanks themselves are edited";
    // Escape closes the cell editor without committing, so no tag write is started at the end of
    // the test.
    PressKey(line, Qt::Key_Escape);
}

}  // namespace
