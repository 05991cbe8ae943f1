// The ID tags panel's views over a scanned library, in offscreen windows:
// the metadata browser walks down to an album's tracks and to the cover
// grid and back through its breadcrumb; the recommendations rewrite a
// spelling in the files; the sort tags show where sort values disagree and
// write a proposed one; the previously edited files come back with their
// old tags (all of them, as a task), a journal held by another process is
// waited for without stopping the window, and clearing the history says
// that the album art history goes too. Every level and list is loaded off
// the main thread (the harness's stall detector watches every turn).
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableView>

#include <sys/stat.h>
#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "app/launcher/SNLauncherBase.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "ui/qt/tables/SNCTableView.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/browse/CZIDTagsViewMetadata.h"
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"
#include "idtags/qt/browse/CZIDTagsViewRecommendations.h"
#include "idtags/qt/browse/CZIDTagsViewSortTags.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/ScannerView.h"

using namespace czuitest;

namespace {

class IDTagsValueViews : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        XRegistry::DeleteValue(L"Tag-NoUndo");
        music = dir.path + "/music";
        // Four tracks: two spellings of one artist, two albums with a cover,
        // one without.
        std::string make = "mkdir -p " + cztest::Q(music) + " && cd " + cztest::Q(music) +
                           " && sox -q -n -r 44100 -c 2 -b 16 t.wav synth 0.2 sine 440"
                           " && ffmpeg -v error -y -f lavfi -i color=red:s=64x64 -frames:v 1 red.png";
        const char* tracks[][4] = {{"a1.flac", "The Beatles", "Abbey Road", "1"},
                                   {"a2.flac", "The Beatles", "Abbey Road", "2"},
                                   {"b1.flac", "Beatles", "Help", "1"},
                                   {"c1.flac", "John Lennon", "Imagine", "1"}};
        for (const auto& t : tracks)
            make += std::string(" && flac -s -f -o ") + t[0] + " t.wav && metaflac --set-tag=TITLE=Song" + t[3] +
                    " --set-tag='ARTIST=" + t[1] + "' --set-tag='ALBUMARTIST=" + t[1] + "' --set-tag='ALBUM=" +
                    t[2] + "' --set-tag=TRACKNUMBER=" + t[3] + " " + t[0];
        make += " && metaflac --import-picture-from=red.png a1.flac a2.flac && rm t.wav red.png";
        ASSERT_EQ(std::system(make.c_str()), 0);
        cztest::WatchOnly(music);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    std::string Artist(const std::string& name)
    {
        NTag tags;
        ReadFileTags(XStr((music + "/" + name).c_str()).p, tags);
        return tags.GetValue(L"ARTIST").UTF8();
    }
    // Opens the row of that text in the metadata view's top level and waits
    // for the level below.
    static void Open(const HostHeld<CZIDTagsViewMetadata>& view, const std::string& name)
    {
        const size_t depth = view->stack().size();
        const auto& names = view->stack().top()->names;
        const auto it = std::find(names.begin(), names.end(), name);
        ASSERT_NE(it, names.end()) << name << " in " << ::testing::PrintToString(names);
        auto* list = qobject_cast<QListView*>(view->widget()->findChild<QWidget*>(
            view->stack().top()->kind == CZMetadataSubView::Grid ? "metadataGrid" : "metadataTable"));
        ASSERT_NE(list, nullptr);
        const QModelIndex index = list->model()->index(int(it - names.begin()), 0);
        list->scrollTo(index);
        Click(list->viewport());  // focus, then the row itself
        ClickAt(list->viewport(), list->visualRect(index).center());
        ASSERT_TRUE(WaitUntil([&] { return view->stack().size() == depth + 1; })) << name;
    }

    // How a text shows in a column of the table.
    static std::string ShownAs(QTableView* table, int column, const char* text)
    {
        auto* cells = qobject_cast<QStyledItemDelegate*>(table->itemDelegateForColumn(column));
        return cells ? cells->displayText(QString::fromUtf8(text), QLocale()).toStdString() : std::string();
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music;
};

TEST_F(IDTagsValueViews, BrowseRecommendSortAndUndoOverAScannedLibrary)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile1", window));
    // The panel and its views held as the program holds them.
    HostHeld<CZIDTagsPanel> panel = std::dynamic_pointer_cast<CZIDTagsPanel>(host->currentPanel());
    ASSERT_TRUE(panel);
    window->resize(900, 600);

    // ---- metadata: artist -> album -> tracks, the cover grid, back
    Choose(panel->comboMain(), 1);
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && panel->assetReady()); }, 120000));
    ASSERT_TRUE(panel) << "the preparation comes back to the panel";
    HostHeld<CZIDTagsViewMetadata> metadata = std::dynamic_pointer_cast<CZIDTagsViewMetadata>(panel->cachedView(1));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(Items(panel->comboSecondary()), (std::vector<std::string>{"No Sort Tag Ordering", "Order by Sort Tags"}));
    ASSERT_TRUE(WaitUntil([&] { return metadata->stack().size() == 1; }));
    Screenshot(window, "metadata-root");
    // A level is browsed off the main thread: while another thread holds
    // the library (as a build of the query database does), the window goes
    // on and the level comes once it is let go.
    {
        std::promise<void> held, release;
        std::thread holder([&, model = panel->model()] {
            auto hold = model->HoldLibrary();
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        const auto& names = metadata->stack().top()->names;
        metadata->openContainer(size_t(std::find(names.begin(), names.end(), "Genre") - names.begin()));
        ProcessEvents();
        EXPECT_TRUE(metadata->loading());
        EXPECT_EQ(metadata->stack().size(), 1u);
        release.set_value();
        holder.join();
        ASSERT_TRUE(WaitUntil([&] { return metadata->stack().size() == 2; }));
        EXPECT_EQ(metadata->breadcrumb()->tabText(1).toStdString(), "Genre");
        ClickAt(metadata->breadcrumb(), metadata->breadcrumb()->tabRect(0).center());
        ASSERT_EQ(metadata->stack().size(), 1u);
    }
    Open(metadata, "Artist / Album");
    Open(metadata, "[All Artists]");
    Open(metadata, "The Beatles");
    Open(metadata, "Abbey Road");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(metadata->stack().top()->filePaths, (std::vector<std::string>{music + "/a1.flac", music + "/a2.flac"}));
    EXPECT_NE(metadata->stack().top()->kind, CZMetadataSubView::Table);
    EXPECT_EQ(metadata->breadcrumb()->count(), 5);
    EXPECT_EQ(metadata->breadcrumb()->tabText(3).toStdString(), "The Beatles");
    Screenshot(window, "metadata-album-tracks");
    // The root segment takes every deeper level away.
    ClickAt(metadata->breadcrumb(), metadata->breadcrumb()->tabRect(0).center());
    EXPECT_EQ(metadata->stack().size(), 1u);
    EXPECT_EQ(metadata->breadcrumb()->count(), 1);
    Open(metadata, "Album");
    Open(metadata, "[All Albums]");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(metadata->stack().top()->kind, CZMetadataSubView::Grid);
    auto* grid = Find<QListView>("metadataGrid", window);
    ASSERT_NE(grid, nullptr);
    int covered = 0;
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        covered += grid->model()->index(r, 0).data(Qt::UserRole + 1).toBool();
    EXPECT_EQ(metadata->stack().top()->names,
              (std::vector<std::string>{" [All Tracks]", "Abbey Road", "Help", "Imagine"}));
    EXPECT_EQ(covered, 1) << "only Abbey Road has a cover";
    Screenshot(window, "metadata-cover-grid");
    // The other ordering starts at the root again.
    Choose(panel->comboSecondary(), 1);
    ASSERT_TRUE(WaitUntil([&] { return metadata->stack().size() == 1 && !metadata->loading(); }));

    // ---- recommendations: "Beatles" becomes "The Beatles" in its file
    Choose(panel->comboMain(), 2);
    HostHeld<CZIDTagsViewRecommendations> recommendations =
        std::dynamic_pointer_cast<CZIDTagsViewRecommendations>(panel->cachedView(2));
    ASSERT_TRUE(recommendations);
    ASSERT_TRUE(WaitUntil([&] { return recommendations->finishedLoading(); }));
    int beatles = -1;
    for (size_t i = 0; i < recommendations->rows().size(); ++i)
        if (recommendations->rows()[i].value == L"Beatles")
            beatles = int(i);
    ASSERT_GE(beatles, 0);
    EXPECT_EQ(recommendations->rows()[size_t(beatles)].recommended, L"The Beatles");
    Screenshot(window, "recommendations");
    QTableView* table = recommendations->table();
    EXPECT_EQ(ShownAs(table, 0, "  ab "), "\u00b7\u00b7ab\u00b7") << "a value's outer blanks show";
    ClickAt(table->viewport(), table->visualRect(table->model()->index(beatles, 1)).center());
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    EXPECT_EQ(Artist("b1.flac"), "The Beatles");
    EXPECT_EQ(table->model()->index(beatles, 0).data().toString().toStdString(), "The Beatles");

    // ---- sort tags: a proposed sort value written
    Choose(panel->comboMain(), 3);
    HostHeld<CZIDTagsViewSortTags> sortTags = std::dynamic_pointer_cast<CZIDTagsViewSortTags>(panel->cachedView(3));
    ASSERT_TRUE(sortTags);
    ASSERT_TRUE(WaitUntil([&] { return sortTags->finishedLoading(); }));
    int lennon = -1;
    for (size_t i = 0; i < sortTags->rows().size(); ++i)
        if (sortTags->rows()[i].value == L"John Lennon")
            lennon = int(i);
    ASSERT_GE(lennon, 0);
    for (int column : {0, 1})
        EXPECT_EQ(ShownAs(sortTags->table(), column, " ab "), "\u00b7ab\u00b7") << column;
    sortTags->table()->setCurrentIndex(sortTags->table()->model()->index(lennon, 0));
    Click(Find<QPushButton>("btnAuto", window));
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    NTag tags;
    ReadFileTags(XStr((music + "/c1.flac").c_str()).p, tags);
    EXPECT_STREQ(tags.GetValue(L"Artist Sort").UTF8(), "Lennon, John");
    Screenshot(window, "sort-tags");

    // ---- previously edited: both files, then all undone as a task
    Choose(panel->comboMain(), 4);
    HostHeld<CZIDTagsViewPreviouslyEdited> edited =
        std::dynamic_pointer_cast<CZIDTagsViewPreviouslyEdited>(panel->cachedView(4));
    ASSERT_TRUE(edited);
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    EXPECT_EQ(edited->list().files.size(), 2u);
    EXPECT_EQ(Find<QLabel>("previouslyEditedHeader", window)->text().toStdString(), "2 Previously Edited Files");
    Screenshot(window, "previously-edited");

    // Another process holds the journal: the view waits, the window goes
    // on, and it says so when it gives up.
    const std::string journal = UndoTagPath().UTF8();
    const std::string fifo = dir.path + "/release";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        execlp("flock", "flock", "-x", journal.c_str(), "sh", "-c", ("read x < " + cztest::Q(fifo)).c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return std::system(("flock -n -x " + cztest::Q(journal) + " true").c_str()) != 0;
    }));
    edited->setJournalWait(4, 50);
    edited->reload();
    EXPECT_TRUE(edited->reading());
    EXPECT_FALSE(Find<QPushButton>("btnUndoAll", window)->isEnabled()) << "nothing to undo while reading";
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    EXPECT_NE(Find<QLabel>("previouslyEditedNote", window)->text().indexOf("in use by another program"), -1);
    EXPECT_EQ(edited->list().files.size(), 2u) << "what was read last stays";
    Screenshot(window, "previously-edited-locked");
    // Read again while it is still held: the window goes on (the stall
    // detector watches) until the other process lets go, and then the list
    // comes.
    edited->setJournalWait(400, 25);
    edited->reload();
    ProcessEvents();
    EXPECT_TRUE(edited->reading());
    Choose(panel->comboSecondary(), 1);  // the user changes the order meanwhile
    EXPECT_TRUE(edited->reading());
    cztest::WriteFile(fifo, "go\n");
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    ASSERT_EQ(edited->list().files.size(), 2u);
    EXPECT_EQ(Find<QLabel>("previouslyEditedNote", window)->text().toStdString(), "");
    EXPECT_EQ(edited->list().files[0].path, music + "/b1.flac") << "alphabetic";

    // Undo all with one file gone: the other gets its old tags back, the
    // gone one stays listed and the user is told which it is.
    ASSERT_EQ(unlink((music + "/c1.flac").c_str()), 0);
    Alerts().AnswerWith("Yes");
    Alerts().AnswerWith("OK");
    Click(Find<QPushButton>("btnUndoAll", window));
    EXPECT_EQ(Alerts().shown.back().message, "Undo tag edits to all files?");
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && Alerts().shown.size() == 2); },
                          60000));
    ASSERT_TRUE(panel) << "the undo comes back to the panel";
    EXPECT_EQ(Alerts().shown.back().message, "The old tags of 1 file could not be restored.");
    EXPECT_EQ(Alerts().shown.back().informative, music + "/c1.flac\n");
    EXPECT_EQ(Artist("b1.flac"), "Beatles");
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }));
    ASSERT_EQ(edited->list().files.size(), 1u);
    EXPECT_EQ(edited->list().files[0].path, music + "/c1.flac");
    EXPECT_EQ(Find<QLabel>("previouslyEditedHeader", window)->text().toStdString(), "1 Previously Edited File");

    // Clearing the history says that the album art history goes too.
    Alerts().AnswerWith("No");
    Click(Find<QPushButton>("btnClearHistory", window));
    ProcessEvents();
    ASSERT_FALSE(Alerts().shown.empty());
    EXPECT_EQ(Alerts().shown.back().message, "Clear undo history?");
    EXPECT_NE(Alerts().shown.back().informative.find("album art"), std::string::npos);
    EXPECT_TRUE(FileExists(UndoTagPath())) << "No keeps the history";
    Alerts().AnswerWith("Yes");
    Click(Find<QPushButton>("btnClearHistory", window));
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading() && edited->list().files.empty(); }));
    EXPECT_EQ(cztest::ReadFile(UndoTagPath().UTF8()), "") << "the journal's records are gone";
    EXPECT_EQ(Find<QLabel>("previouslyEditedHeader", window)->text().toStdString(), "0 Previously Edited Files");
    auto* cleared = Find<SNCTableView>("previouslyEditedTable", window);
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->model()->rowCount(), 0);
    EXPECT_NE(cleared->emptyText.toStdString().find("No previously edited files."), std::string::npos)
        << "the empty list says why";
    Screenshot(window, "previously-edited-cleared");
}

}  // namespace
