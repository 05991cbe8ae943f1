// The album art module in offscreen windows: from the launcher's tile
// through the library scan and "Processing Album Art" to the album list;
// a cover loaded from a file is written into the tracks and the folder and
// shown in its row, and undone from the list of albums fixed earlier; the
// options panel with its settings and the restart prompt.
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <sys/stat.h>

#include <QProgressBar>

#include "app/albumart/AlbumArtConfig.h"
#include "app/albumart/FixingAlbumsView.h"
#include "art/tests/ArtTestSupport.h"
#include "app/albumart/AlbumArtView.h"
#include "app/launcher/SNLauncherBase.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "art/lookup/tests/LookupTestSupport.h"
#include "base/tests/TestSupport.h"
#include "kz/tests/ScriptedCZServer.h"
#include "library/tests/WatchTestSupport.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/ArtPeers.h"

using namespace czuitest;

namespace {

using cztest::Q;
using cztest::Shell;

bool Flac(const std::string& path, const std::string& artist, const std::string& album, const std::string& picture = "")
{
    std::string c = "mkdir -p " + Q(path.substr(0, path.rfind('/'))) + " && sox -q -R -n -r 44100 -c 2 -b 16 " +
                    Q(path) + " synth 0.2 sine 440 gain -6 && metaflac --set-tag=" + Q("ARTIST=" + artist) +
                    " --set-tag=" + Q("ALBUM=" + album) + " " + Q(path);
    if (!picture.empty())
        c += " && metaflac --import-picture-from=" + Q("3||||" + picture) + " " + Q(path);
    return Shell(c);
}

int PictureCount(const std::string& path)
{
    FILE* p = popen(("metaflac --list --block-type=PICTURE " + Q(path) + " | grep -c '^METADATA block'").c_str(), "r");
    int n = 0;
    if (p) {
        if (fscanf(p, "%d", &n) != 1)
            n = 0;
        pclose(p);
    }
    return n;
}

class AlbumArtPanel : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        for (const wchar_t* name : {L"Art-NoEmbed", L"Art-NoUndo", L"Art-MultiDiscProcessSeparately",
                                    L"Art-WritePreserveModDate", L"Art-Export", L"Art-MaxSize",
                                    L"Art-AlbumArtResizeKB"})
            XRegistry::DeleteValue(name);
        music = dir.path + "/music/";
        ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
        cztest::WatchOnly(music);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    // Launcher, Album Art tile, scan, processing: the album list, held as
    // the program holds it.
    HostHeld<CZAlbumArtView> OpenAlbumArt(const std::shared_ptr<SNCPanelHostBase>& host)
    {
        QWidget* window = HostWindow(host);
        Click(Find<SNLauncherApp>("tile0", window));
        return WaitForPanel<CZAlbumArtView>(host, 120000);
    }
    // The album list over a library database written here, without a scan:
    // made and started as the launch does, which keeps nothing of it, and
    // held as the program holds it. Empty when the processing does not end
    // in that list.
    HostHeld<CZAlbumArtView> OpenOnDatabase(const std::shared_ptr<SNCPanelHostBase>& host,
                                            const std::vector<arttest::Track>& tracks)
    {
        CreateFolderTree(DatabaseFilePath(nullptr), 0700);
        arttest::WriteDatabase(tracks);
        HostHeld<CZAlbumArtView> view;
        {
            auto made = CZAlbumArtView::create();
            view = made;
            made->startProcessing(host);
        }
        if (!WaitUntil([&] { return view.expired() || view.shownBy(host); }, 120000) || !view.shownBy(host))
            return {};
        return view;
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music;
};

}  // namespace

TEST_F(AlbumArtPanel, FromTheLauncherToAFixAndItsUndo)
{
    ASSERT_TRUE(Shell("convert -size 300x300 xc:red " + Q(dir.path + "/small.jpg")));
    ASSERT_TRUE(Shell("convert -size 640x640 xc:blue " + Q(dir.path + "/new.png")));
    ASSERT_TRUE(Flac(music + "harbour/1.flac", "Ann Lee", "Blue Harbour"));
    ASSERT_TRUE(Flac(music + "harbour/2.flac", "Ann Lee", "Blue Harbour"));
    ASSERT_TRUE(Flac(music + "small/1.flac", "Bo Ray", "Small Art", dir.path + "/small.jpg"));
    ASSERT_TRUE(Flac(music + "tides/1.flac", "Cy Wu", "Night Tides", dir.path + "/small.jpg"));

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = OpenAlbumArt(host);
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - Album Art");
    EXPECT_EQ(host->sizeClass(), "Cadenzio Album Art");
    EXPECT_EQ(Items(view->showAlbums()), (std::vector<std::string>{"1 Album Without Art", "2 Low Resolution Albums",
                                                                    "3 Total Albums", "0 Previously Fixed Albums"}));
    EXPECT_EQ(Items(view->sortAlbums()).size(), 7u);
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "1 Album Without Art");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn), "Blue Harbour\nAnn Lee");
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::TracksColumn), "2 tracks");
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::ArtColumn), "No Art");
    EXPECT_EQ(view->fixButton()->text().toStdString(), "Fix");
    Screenshot(window, "albums-without-art");

    // All albums, searched and sorted.
    view->showAlbums()->setCurrentIndex(2);
    emit view->showAlbums()->activated(2);
    EXPECT_EQ(view->model()->rowCount(), 3);
    Focus(view->searchField());
    Type(view->searchField(), "night");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn), "Night Tides\nCy Wu");
    view->searchField()->clear();
    view->sortAlbums()->setCurrentIndex(1);
    emit view->sortAlbums()->activated(1);
    ASSERT_EQ(view->model()->rowCount(), 3);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn), "Blue Harbour\nAnn Lee");
    EXPECT_EQ(Cell(view, 1, CZAlbumArtModel::AlbumColumn), "Night Tides\nCy Wu");
    Screenshot(window, "all-albums");

    // A cover from a file (a PNG, written as JPEG) for "Blue Harbour".
    view->table()->selectRow(0);
    std::unique_ptr<QMenu> menu = view->albumMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_GE(menu->actions().size(), 4);
    EXPECT_EQ(menu->actions()[1]->text().toStdString(), "Load Art from File...");
    // A file that is no picture is refused and said so; no track changes.
    cztest::WriteFile(dir.path + "/not-a-picture.png", "these bytes are no picture");
    const size_t alertsBefore = Alerts().shown.size();
    Alerts().AnswerWith("OK");
    FilePanels().AnswerOpen(std::vector<std::string>{dir.path + "/not-a-picture.png"});
    menu->actions()[1]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() > alertsBefore; }, 60000));
    EXPECT_EQ(Alerts().shown.back().message, "The file could not be read as a picture.");
    EXPECT_EQ(PictureCount(music + "harbour/1.flac"), 0);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::ArtColumn), "No Art");
    FilePanels().opensShown.clear();

    Alerts();
    FilePanels().AnswerOpen(std::vector<std::string>{dir.path + "/new.png"});
    menu->actions()[1]->trigger();
    ASSERT_EQ(FilePanels().opensShown.size(), 1u);
    EXPECT_EQ(FilePanels().opensShown[0].directory, music + "harbour/");
    // The row reads "[Applying Art...]" until the write has ended; then the
    // album is no longer one without art, the only one there was, so that
    // category is no longer offered.
    ASSERT_TRUE(WaitUntil([&] { return view->showAlbums()->itemText(2) == "1 Previously Fixed Album"; }, 60000))
        << Cell(view, 0, CZAlbumArtModel::ArtColumn);
    EXPECT_EQ(Items(view->showAlbums()),
              (std::vector<std::string>{"2 Low Resolution Albums", "3 Total Albums", "1 Previously Fixed Album"}));
    EXPECT_EQ(view->showAlbums()->currentText().toStdString(), "3 Total Albums");
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::ArtColumn).substr(0, 11), "640 x 640, ");
    EXPECT_EQ(PictureCount(music + "harbour/1.flac"), 1);
    EXPECT_EQ(PictureCount(music + "harbour/2.flac"), 1);
    EXPECT_TRUE(cztest::Exists(music + "harbour/Folder.jpg"));
    Screenshot(window, "cover-applied");

    // Undone from the albums fixed earlier: the row goes, and the album is
    // one without art again.
    view->showAlbums()->setCurrentIndex(2);
    emit view->showAlbums()->activated(2);
    ASSERT_EQ(view->model()->rowCount(), 1);
    view->table()->selectRow(0);
    EXPECT_EQ(view->fixButton()->text().toStdString(), "Undo Fix");
    Screenshot(window, "previously-fixed");
    Click(view->fixButton());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || (view.shownBy(host) && view->model()->rowCount() == 0); },
                          60000));
    ASSERT_TRUE(view) << "the undo comes back to the list";
    EXPECT_EQ(PictureCount(music + "harbour/1.flac"), 0);
    EXPECT_EQ(PictureCount(music + "harbour/2.flac"), 0);
    EXPECT_EQ(view->showAlbums()->currentText().toStdString(), "0 Previously Fixed Albums");
    EXPECT_EQ(view->showAlbums()->itemText(0).toStdString(), "1 Album Without Art");
    Screenshot(window, "undone");

    // A PNG pasted onto a low-resolution album goes in as JPEG; resized to
    // 300 pixels it is written again.
    view->showAlbums()->setCurrentIndex(1);
    emit view->showAlbums()->activated(1);
    ASSERT_EQ(view->model()->rowCount(), 2);
    view->table()->selectRow(0);
    const std::string title = Cell(view, 0, CZAlbumArtModel::AlbumColumn);
    const std::string track = music + (title.rfind("Night", 0) == 0 ? "tides" : "small") + "/1.flac";
    czui::UiDragData pasted;
    pasted.imageBytes = cztest::ReadFile(dir.path + "/new.png");
    pasted.imageMimeType = "image/png";
    czui::Clipboard().SetContents(pasted);
    menu = view->albumMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[2]->text().toStdString(), "Paste Art");
    menu->actions()[2]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Cell(view, 0, CZAlbumArtModel::ArtColumn).rfind("640 x 640, ", 0) == 0; },
                          60000));
    EXPECT_TRUE(WaitUntil([&] { return view->showAlbums()->itemText(3) == "1 Previously Fixed Album"; }, 60000));
    FILE* mime = popen(("metaflac --list --block-type=PICTURE " + Q(track) + " | grep 'MIME type'").c_str(), "r");
    char line[256] = {};
    if (mime) {
        if (!fgets(line, sizeof line, mime))
            line[0] = 0;
        pclose(mime);
    }
    EXPECT_NE(std::string(line).find("image/jpeg"), std::string::npos) << line;
    menu = view->albumMenu();
    QMenu* resize = menu->actions()[3]->menu();
    ASSERT_NE(resize, nullptr);
    QAction* to300 = nullptr;
    for (QAction* a : resize->actions())
        if (a->text() == "300 x 300")
            to300 = a;
    ASSERT_NE(to300, nullptr);
    to300->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Cell(view, 0, CZAlbumArtModel::ArtColumn).rfind("300 x 300, ", 0) == 0; },
                          60000))
        << Cell(view, 0, CZAlbumArtModel::ArtColumn);
    EXPECT_TRUE(view.shownBy(host));
    Screenshot(window, "pasted-and-resized");
}

// The main road: the album list, Fix, the chooser with the album's own
// cover and what the scripted servers find, a pick; every track and
// "Folder.jpg" then carry the picked cover (read back by mutagen).
TEST_F(AlbumArtPanel, FixOpensTheChooserAndThePickReachesEveryTrack)
{
    ASSERT_TRUE(Shell("convert -size 200x200 xc:red " + Q(dir.path + "/small.jpg")));
    ASSERT_TRUE(Shell("convert -size 500x500 gradient:navy-gold " + Q(dir.path + "/server.jpg")));
    ASSERT_TRUE(Shell("convert -size 600x600 xc:teal " + Q(dir.path + "/itunes.jpg")));
    ASSERT_TRUE(Shell("convert -size 640x640 radial-gradient:white-green " + Q(dir.path + "/web.png")));
    ASSERT_TRUE(Flac(music + "tides/1.flac", "Cy Wu", "Night Tides (Deluxe Edition)", dir.path + "/small.jpg"));
    ASSERT_TRUE(Flac(music + "tides/2.flac", "Cy Wu", "Night Tides (Deluxe Edition)", dir.path + "/small.jpg"));
    cztest::LocalArtPeers peers;
    ASSERT_TRUE(peers.Start(cztest::ReadFile(dir.path + "/server.jpg"), cztest::ReadFile(dir.path + "/itunes.jpg"),
                            cztest::ReadFile(dir.path + "/web.png")));

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = OpenAlbumArt(host);
    ASSERT_TRUE(view);
    view->showAlbums()->setCurrentIndex(1);
    emit view->showAlbums()->activated(1);
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn), "Night Tides (Deluxe Edition)\nCy Wu");
    const std::string artText = Cell(view, 0, CZAlbumArtModel::ArtColumn);
    EXPECT_EQ(artText.substr(0, 11), "200 x 200, ");
    view->table()->selectRow(0);
    EXPECT_EQ(view->fixButton()->text().toStdString(), "Fix");
    Click(view->fixButton());
    HostHeld<CZChooseAlbumArtView> chooser = WaitForPanel<CZChooseAlbumArtView>(host, 30000);
    ASSERT_TRUE(chooser);
    // The title without its bracketed part; the album's cover first, under
    // its own name and the album's art text.
    EXPECT_EQ(chooser->searchField()->text().toStdString(), "Cy Wu - Night Tides");
    ASSERT_TRUE(WaitUntil([&] { return chooser->statusLabel()->text() == "4 Covers Found"; }, 30000))
        << chooser->statusLabel()->text().toStdString();
    ASSERT_EQ(chooser->currentItems().front()->label, "Existing Art");
    EXPECT_EQ(chooser->currentItems().front()->subLabel(), artText);
    EXPECT_EQ(chooser->currentItems().front()->Width, 200);
    Screenshot(window, "chooser");

    // The web's 640 pixel picture.
    int web = -1;
    for (size_t i = 0; i < chooser->currentItems().size(); ++i)
        if (chooser->currentItems()[i]->Width == 640)
            web = int(i);
    ASSERT_GE(web, 0);
    const QModelIndex at = chooser->model()->index(web, 0);
    ClickAt(chooser->grid()->viewport(), chooser->grid()->visualRect(at).center());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || view.shownBy(host); }));
    ASSERT_TRUE(view) << "the chooser comes back to the list";
    ASSERT_TRUE(WaitUntil([&] { return Cell(view, 0, CZAlbumArtModel::ArtColumn).rfind("640 x 640, ", 0) == 0; },
                          60000))
        << Cell(view, 0, CZAlbumArtModel::ArtColumn);
    Screenshot(window, "picked-cover-applied");

    // mutagen's view of the tracks: one front cover each, the bytes of
    // Folder.jpg, a 640 pixel JPEG.
    const std::string folder = cztest::ReadFile(music + "tides/Folder.jpg");
    ASSERT_FALSE(folder.empty());
    for (const char* track : {"tides/1.flac", "tides/2.flac"}) {
        const std::string out = dir.path + "/picture.bin";
        ASSERT_TRUE(Shell("/usr/bin/python3 -c " +
                          Q("import sys, mutagen.flac\n"
                            "f = mutagen.flac.FLAC(sys.argv[1])\n"
                            "assert len(f.pictures) == 1, len(f.pictures)\n"
                            "p = f.pictures[0]\n"
                            "assert p.mime == 'image/jpeg' and p.width == 640 and p.height == 640, (p.mime, p.width)\n"
                            "open(sys.argv[2], 'wb').write(p.data)\n") +
                          " " + Q(music + track) + " " + Q(out)))
            << track;
        EXPECT_EQ(cztest::ReadFile(out), folder) << track;
    }
    EXPECT_TRUE(WaitUntil([&] { return peers.SelectionReported(); }, 20000));

    // A pick whose write fails (the tracks damaged, a folder where
    // Folder.jpg goes): the row says so and shows what the album's first
    // track holds, which is no cover, not the picked one. Both tracks are
    // damaged: which of them the library lists first depends on the order
    // its scan finished them in.
    for (const char* track : {"tides/1.flac", "tides/2.flac"})
        cztest::WriteFile(music + track, std::string(8192, 'x'));
    ASSERT_EQ(unlink((music + "tides/Folder.jpg").c_str()), 0);
    ASSERT_EQ(mkdir((music + "tides/Folder.jpg").c_str(), 0755), 0);
    view->table()->selectRow(0);
    Click(view->fixButton());
    chooser = WaitForPanel<CZChooseAlbumArtView>(host, 30000);
    ASSERT_TRUE(chooser);
    int server = -1;
    ASSERT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < chooser->currentItems().size(); ++i)
            if (chooser->currentItems()[i]->Width == 500)
                server = int(i);
        return server >= 0;
    }, 30000));
    ClickAt(chooser->grid()->viewport(),
            chooser->grid()->visualRect(chooser->model()->index(server, 0)).center());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || view.shownBy(host); }));
    ASSERT_TRUE(view) << "the chooser comes back to the list";
    ASSERT_TRUE(WaitUntil([&] { return Cell(view, 0, CZAlbumArtModel::ArtColumn) == "Error Writing to File"; },
                          60000))
        << Cell(view, 0, CZAlbumArtModel::ArtColumn);
    EXPECT_EQ(view->model()->index(0, CZAlbumArtModel::CoverColumn).data(Qt::AccessibleTextRole).toString().toStdString(),
              "No cover");
    Screenshot(window, "failed-pick");
}

namespace {

// Runs every background block at once on the calling thread: a write that
// ends before the code that started it goes on.
class InstantBackground : public czui::UiBackground {
public:
    void Run(czui::UiBlock block) override { block(); }
};

}  // namespace

// Covers applied to single albums: the row shows the written cover however
// quickly the write ends, the category counts follow each album's cover
// (an emptied category gives way to the next one offered), and while a
// search narrows the list the header says how many of the category it
// lists.
TEST_F(AlbumArtPanel, CountsAndTextsFollowAppliedCovers)
{
    ASSERT_TRUE(Shell("convert -size 640x640 xc:blue " + Q(dir.path + "/new.png")));
    const std::string picture = cztest::ReadFile(dir.path + "/new.png");
    ASSERT_TRUE(Flac(music + "harbour/1.flac", "Ann Lee", "Blue Harbour"));
    ASSERT_TRUE(Flac(music + "tides/1.flac", "Cy Wu", "Night Tides"));
    std::vector<arttest::Track> tracks(2);
    tracks[0].Path = music + "harbour/1.flac";
    tracks[0].Tags = {{L"artist", L"Ann Lee"}, {L"album", L"Blue Harbour"}};
    tracks[1].Path = music + "tides/1.flac";
    tracks[1].Tags = {{L"artist", L"Cy Wu"}, {L"album", L"Night Tides"}};
    auto host = CZPanelHost::newWindow();
    auto view = OpenOnDatabase(host, tracks);
    ASSERT_TRUE(view) << "the processing ends in the list";
    QWidget* window = HostWindow(host);
    EXPECT_EQ(Items(view->showAlbums()),
              (std::vector<std::string>{"2 Albums Without Art", "2 Total Albums", "0 Previously Fixed Albums"}));

    Focus(view->searchField());
    Type(view->searchField(), "tides");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "1 of 2 Albums Without Art");
    Screenshot(window, "searched-header");
    view->searchField()->clear();
    ASSERT_EQ(view->model()->rowCount(), 2);
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "2 Albums Without Art");

    const int64_t first = view->rowAt(0)->album, second = view->rowAt(1)->album;
    InstantBackground instant;
    czui::SetBackground(&instant);
    view->changeArt(picture, first);
    czui::SetBackground(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return view->showAlbums()->itemText(2) == "1 Previously Fixed Album"; }, 60000));
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::ArtColumn).substr(0, 11), "640 x 640, ");
    EXPECT_EQ(Items(view->showAlbums()),
              (std::vector<std::string>{"1 Album Without Art", "2 Total Albums", "1 Previously Fixed Album"}));
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "1 Album Without Art");
    EXPECT_EQ(view->model()->rowCount(), 2) << "the list stays as it was until it is chosen again";
    Screenshot(window, "one-cover-applied");

    view->changeArt(picture, second);
    ASSERT_TRUE(WaitUntil([&] { return view->showAlbums()->count() == 2; }, 60000));
    EXPECT_EQ(Items(view->showAlbums()), (std::vector<std::string>{"2 Total Albums", "2 Previously Fixed Albums"}));
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "2 Total Albums");
    EXPECT_EQ(view->model()->rowCount(), 2);
    EXPECT_EQ(PictureCount(music + "tides/1.flac"), 1);
}

namespace {

// The fixing panel's cover by hand, reachable from the test.
class FixingPanelProbe : public CZFixingAlbumsView {
public:
    static std::shared_ptr<FixingPanelProbe> Make() { return std::shared_ptr<FixingPanelProbe>(new FixingPanelProbe); }
    using CZFixingAlbumsView::chooseCover;
};

}  // namespace

// A picture file past the image helpers' limit, picked for an album from
// the album menu or for a row of the fixing panel (online services off, so
// a file is asked for), is refused before it is read: of a sparse file that
// large this process reads next to nothing, nothing is applied, and the
// user is told. The fixing panel's pick refuses a file that is no picture
// the same way, and hands on one that is. The fixing panel is started from
// the list and held as the program holds it.
TEST_F(AlbumArtPanel, APictureFileTooLargeIsNotRead)
{
    const std::string huge = dir.path + "/huge.png";
    ASSERT_TRUE(Shell("convert -size 64x48 xc:red " + Q(huge)));
    ASSERT_EQ(truncate(huge.c_str(), off_t(KZImage::kMaxPictureFileBytes + 1)), 0);
    ASSERT_TRUE(Flac(music + "harbour/1.flac", "Ann Lee", "Blue Harbour"));
    std::vector<arttest::Track> tracks(1);
    tracks[0].Path = music + "harbour/1.flac";
    tracks[0].Tags = {{L"artist", L"Ann Lee"}, {L"album", L"Blue Harbour"}};
    // The fixing panel's own lookup finds nothing (the server answers
    // every request with a failure), so that only the hand pick could
    // write a cover.
    cztest::ScriptedCZServer server("{}");
    ASSERT_NE(server.port, 0);
    auto host = CZPanelHost::newWindow();
    auto view = OpenOnDatabase(host, tracks);
    ASSERT_TRUE(view) << "the processing ends in the list";
    std::vector<std::string> picked;

    // The reading, wherever it runs, is done before the next step.
    InstantBackground instant;
    czui::SetBackground(&instant);
    const uint64_t readBefore = cztest::BytesReadSoFar();
    ASSERT_GT(readBefore, 0u) << "/proc/self/io";
    view->table()->selectRow(0);
    FilePanels().AnswerOpen(std::vector<std::string>{huge});
    const size_t alertsBefore = Alerts().shown.size();
    Alerts().AnswerWith("OK");
    view->albumMenu()->actions()[1]->trigger();
    ProcessEvents();
    czui::SetBackground(nullptr);
    // Refused, and said so.
    ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() > alertsBefore; }, 60000));
    EXPECT_EQ(Alerts().shown.back().message, "The file could not be read as a picture.");

    // The fixing panel stands in for the list as Fix All shows it, the
    // list kept by the fixing panel alone.
    HostHeld<FixingPanelProbe> fixing;
    {
        auto made = FixingPanelProbe::Make();
        fixing = made;
        CZFixingAlbums::startWith(made, view.lock(), host);
    }
    ASSERT_TRUE(fixing.shownBy(host));
    ASSERT_TRUE(WaitUntil([&] { return fixing.expired() || fixing->cancelButton()->text() == "Finished"; }, 60000));
    ASSERT_TRUE(fixing) << "the host holds the fixing panel it shows";
    cztest::WriteFile(dir.path + "/not-a-picture.png", "these bytes are no picture");
    ASSERT_TRUE(Shell("convert -size 64x48 xc:red " + Q(dir.path + "/red.png")));
    const struct {
        const char* what;
        std::string path;
        bool handedOn;
    } picks[] = {
        {"too large", huge, false},
        {"no picture", dir.path + "/not-a-picture.png", false},
        {"a picture", dir.path + "/red.png", true},
    };
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"NoInternetForSN"));
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.what);
        picked.clear();
        const size_t alerts = Alerts().shown.size();
        Alerts().AnswerWith("OK");
        czui::SetBackground(&instant);
        FilePanels().AnswerOpen(std::vector<std::string>{pick.path});
        fixing->chooseCover(CZFixingAlbums::CoverChoice{}, [&](const std::string& p) { picked.push_back(p); });
        ProcessEvents();
        czui::SetBackground(nullptr);
        if (pick.handedOn) {
            ASSERT_TRUE(WaitUntil([&] { return !picked.empty(); }, 60000));
            ASSERT_EQ(picked.size(), 1u);
            EXPECT_TRUE(picked[0] == cztest::ReadFile(pick.path));
            EXPECT_EQ(Alerts().shown.size(), alerts);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() > alerts; }, 60000));
            EXPECT_EQ(Alerts().shown.back().message, "The file could not be read as a picture.");
            EXPECT_TRUE(picked.empty());
        }
    }
    XRegistry::DeleteValue(L"NoInternetForSN");

    EXPECT_EQ(FilePanels().opensShown.size(), 4u);
    EXPECT_LT(cztest::BytesReadSoFar() - readBefore, uint64_t(16) << 20);
    Click(fixing->cancelButton());
    ASSERT_TRUE(view) << "the fixing comes back to the list";
    EXPECT_TRUE(view.shownBy(host));
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::ArtColumn), "No Art");
    EXPECT_EQ(PictureCount(music + "harbour/1.flac"), 0);
}

TEST_F(AlbumArtPanel, OptionsAndTheRestartPrompt)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = OpenAlbumArt(host);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->model()->rowCount(), 0) << "an empty library";
    Screenshot(window, "empty-library");

    host->showConfig();
    HostHeld<CZAlbumArtConfig> config = WaitForPanel<CZAlbumArtConfig>(host);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->embedArt()->isChecked());
    EXPECT_TRUE(config->enableUndo()->isChecked());
    EXPECT_EQ(config->exportArtTo()->text().toStdString(), "Folder.jpg");
    EXPECT_EQ(config->comboSize()->currentText().toStdString(), "1000 x 1000");
    EXPECT_EQ(config->comboSize2()->currentText().toStdString(), "500 KB");
    Screenshot(window, "options");
    // The export name and the sizes alone: no prompt.
    config->exportArtTo()->setText("[filename].jpg");
    config->comboSize()->setCurrentText("1200 x 1200");
    config->comboSize2()->setCurrentText("750");
    config->embedArt()->setChecked(false);
    {
        // Options that cannot be stored keep the page, and say so.
        cztest::EnvScope blocked("VORODO_XREGISTRY_LOCATION", dir.path);
        XRegistry::DropCache();
        Alerts().AnswerWith("OK");
        Click(config->okButton());
        EXPECT_TRUE(config.shownBy(host));
        ASSERT_EQ(Alerts().shown.size(), 1u);
        EXPECT_EQ(Alerts().shown[0].message, "The options could not be saved.");
        Alerts().shown.clear();
    }
    XRegistry::DropCache();
    Click(config->okButton());
    ASSERT_TRUE(view) << "the options come back to the list";
    EXPECT_TRUE(view.shownBy(host));
    EXPECT_TRUE(Alerts().shown.empty());
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-MaxSize"), 1200u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-AlbumArtResizeKB"), 750u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-NoEmbed"), 1u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-NoUndo"), 0u);
    XStr exportName;
    XRegistry::GetString(exportName, L"Art-Export");
    EXPECT_STREQ(exportName.UTF8(), "[filename].jpg");
    EXPECT_EQ(view->pdlgAlbumArt()->Options().MaxSize, 1200u);

    // The disc option: the prompt; Cancel keeps the list.
    host->showConfig();
    config = WaitForPanel<CZAlbumArtConfig>(host);
    ASSERT_TRUE(config);
    config->separateMultiDiscAlbums()->setChecked(true);
    config->comboSize()->setCurrentText("");
    config->exportArtTo()->clear();
    Alerts().AnswerWith("Cancel");
    Click(config->okButton());
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "Restart Album Art to process new option changes.");
    EXPECT_EQ(Alerts().shown[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
    ASSERT_TRUE(view) << "the options come back to the list";
    EXPECT_TRUE(view.shownBy(host));
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-MaxSize"), 0u) << "no digits store 0";
    EXPECT_EQ(view->pdlgAlbumArt()->Options().MaxSize, 1000u) << "which reads as 1000";
    EXPECT_EQ(std::string(view->pdlgAlbumArt()->Options().Export.UTF8()), "Folder.jpg");

    // Shown again: the defaults for what was cleared; closing keeps changes.
    host->showConfig();
    config = WaitForPanel<CZAlbumArtConfig>(host);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->exportArtTo()->text().toStdString(), "Folder.jpg");
    EXPECT_EQ(config->comboSize()->currentText().toStdString(), "1000 x 1000");
    config->enableUndo()->setChecked(false);
    host->mainWindow().Close();
    ProcessEvents();
    EXPECT_EQ(XRegistry::GetDWORD(L"Art-NoUndo"), 1u);
}

// 5000 albums: the list opens, is searched and sorted by keys within the
// stall limit of every turn of the event loop.
TEST_F(AlbumArtPanel, FiveThousandAlbums)
{
    std::vector<arttest::Track> tracks;
    for (int a = 0; a < 5000; ++a)
        for (int t = 0; t < 2; ++t) {
            arttest::Track track;
            track.Path = music + "album" + std::to_string(a) + "/" + std::to_string(t) + ".flac";
            track.Tags = {{L"artist", XStrFormat(L"Artist %d", a % 977).p},
                          {L"album", XStrFormat(L"Album %d of the Night Tides", a).p}};
            if (a % 3 == 0) {
                track.MainArt = a % 2 ? L"300 x 300, 1KB" : L"600 x 600, 2KB";
                track.Cover = std::string("cover") + char('0' + a % 2) + std::string(40, 'x');
            }
            tracks.push_back(track);
        }
    auto host = CZPanelHost::newWindow();
    auto view = OpenOnDatabase(host, tracks);
    ASSERT_TRUE(view) << "the processing ends in the list";
    QWidget* window = HostWindow(host);
    EXPECT_EQ(view->showAlbums()->itemText(0).toStdString(), "3333 Albums Without Art");
    EXPECT_EQ(view->model()->rowCount(), 3333);
    Focus(view->searchField());
    Type(view->searchField(), "album 12");
    // The albums without art whose number begins with 12.
    EXPECT_EQ(view->model()->rowCount(), 72);
    Focus(view->sortAlbums());
    PressKey(view->sortAlbums(), Qt::Key_Down);
    EXPECT_EQ(view->sortAlbums()->currentIndex(), 1);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn).substr(0, 10), "Album 1201");
    Screenshot(window, "searched-and-sorted");
}

// The albums without art handed to the fixing panel: each looked up on the
// scripted Cadenzio server and written, "Fixed 2 Albums" and "Finished"; a
// cover chosen by hand for one row and the undo of another; back in the
// album list its counts follow what the files hold, and the engine is
// stopped and released off the main thread.
TEST_F(AlbumArtPanel, FixAllAlbumsWithoutArt)
{
    ASSERT_TRUE(Shell("convert -size 300x300 xc:red " + Q(dir.path + "/small.jpg")));
    ASSERT_TRUE(Shell("convert -size 640x640 xc:blue " + Q(dir.path + "/blue.jpg")));
    ASSERT_TRUE(Shell("convert -size 320x320 xc:orange " + Q(dir.path + "/orange.jpg")));
    ASSERT_TRUE(Flac(music + "harbour/1.flac", "Ann Lee", "Blue Harbour"));
    ASSERT_TRUE(Flac(music + "harbour/2.flac", "Ann Lee", "Blue Harbour"));
    ASSERT_TRUE(Flac(music + "tides/1.flac", "Cy Wu", "Night Tides"));
    ASSERT_TRUE(Flac(music + "small/1.flac", "Bo Ray", "Small Art", dir.path + "/small.jpg"));
    const std::string blue = cztest::ReadFile(dir.path + "/blue.jpg");
    const std::string hex = lookuptest::Hex(blue);
    cztest::ScriptedCZServer server(
        R"({"MatchAlbumsByName": [{"status": 200, "headers": ["CRCList:{crc}"], "body": "0,H\r\n1,T"}],)"
        R"( "ReturnAlbumArt": [{"status": 200, "headers": ["CRCArt:{crc}"], "body_hex": ")" + hex + "\"}]}");
    ASSERT_NE(server.port, 0);

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = OpenAlbumArt(host);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->showAlbums()->itemText(0).toStdString(), "2 Albums Without Art");
    ASSERT_TRUE(view->fixAllButton()->isVisible());
    EXPECT_TRUE(view->fixAllButton()->isEnabled());
    Click(view->fixAllButton());
    HostHeld<CZFixingAlbumsView> fixing = WaitForPanel<CZFixingAlbumsView>(host);
    ASSERT_TRUE(fixing);
    ASSERT_EQ(fixing->model()->rowCount(), 2);
    EXPECT_EQ(Cell(fixing, 0, CZFixingAlbumsModel::AlbumColumn), "Blue Harbour\nAnn Lee");
    ASSERT_TRUE(WaitUntil([&] { return fixing->cancelButton()->text() == "Finished"; }, 60000))
        << fixing->headerLabel()->text().toStdString();
    EXPECT_EQ(fixing->headerLabel()->text().toStdString(), "Fixed 2 Albums");
    EXPECT_EQ(fixing->progressBar()->value(), 100);
    // The rows follow at the next turn of the refresh timer.
    for (int row : {0, 1})
        EXPECT_TRUE(WaitUntil([&] { return Cell(fixing, row, CZFixingAlbumsModel::StatusColumn) == "640 x 640, " +
                                                 std::to_string(blue.size() / 1024) + "KB"; }))
            << Cell(fixing, row, CZFixingAlbumsModel::StatusColumn);
    for (const char* track : {"harbour/1.flac", "harbour/2.flac", "tides/1.flac"})
        EXPECT_EQ(PictureCount(music + track), 1) << track;
    EXPECT_TRUE(cztest::Exists(music + "harbour/Folder.jpg"));
    fixing->table()->selectRow(1);
    EXPECT_TRUE(fixing->chooseButton()->isEnabled());
    EXPECT_TRUE(fixing->undoButton()->isEnabled());
    Screenshot(window, "fixed-two-albums");
    // Tab leaves the table for the buttons instead of walking its cells.
    PressKey(fixing->table(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), fixing->table());
    EXPECT_TRUE(window->isAncestorOf(QApplication::focusWidget()));

    // A cover by hand for "Night Tides" (the chooser's place is a hook).
    CZFixingAlbums::CoverChoice asked;
    CZFixingAlbums::SetChooseCoverHook(
        [&](const std::shared_ptr<SNCPanelHostBase>&, const CZFixingAlbums::CoverChoice& choice,
            std::function<void(const std::string&)> done) {
            asked = choice;
            done(cztest::ReadFile(dir.path + "/orange.jpg"));
        });
    Click(fixing->chooseButton());
    EXPECT_TRUE(WaitUntil([&] {
        const std::string status = Cell(fixing, 1, CZFixingAlbumsModel::StatusColumn);
        return status.rfind("320 x 320, ", 0) == 0 && status.find("Writing") == std::string::npos;
    }, 60000)) << Cell(fixing, 1, CZFixingAlbumsModel::StatusColumn);
    CZFixingAlbums::SetChooseCoverHook(nullptr);
    EXPECT_EQ(asked.title, "Night Tides");
    EXPECT_EQ(asked.artist, "Cy Wu");
    EXPECT_FALSE(asked.existingArt.empty()) << "the cover the track has now";
    EXPECT_EQ(asked.folder, music + "tides/");

    // The undo of "Blue Harbour" takes its covers out again.
    fixing->table()->selectRow(0);
    Click(fixing->undoButton());
    ASSERT_TRUE(WaitUntil([&] { return !fixing->undoButton()->isEnabled(); }, 60000));
    EXPECT_EQ(PictureCount(music + "harbour/1.flac"), 0);
    EXPECT_TRUE(fixing->chooseButton()->isEnabled());
    Screenshot(window, "hand-pick-and-undo");

    std::weak_ptr<dlgFixingAlbums> engine = fixing->engine();
    Click(fixing->cancelButton());
    ASSERT_TRUE(view) << "the fixing comes back to the list";
    EXPECT_TRUE(view.shownBy(host));
    // "Night Tides" holds the 320 pixel cover chosen by hand: of low
    // resolution now, beside "Small Art".
    EXPECT_EQ(Items(view->showAlbums()), (std::vector<std::string>{"1 Album Without Art", "2 Low Resolution Albums",
                                                                    "3 Total Albums", "1 Previously Fixed Album"}));
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZAlbumArtModel::AlbumColumn), "Blue Harbour\nAnn Lee");
    Screenshot(window, "back-to-the-album-list");
    EXPECT_TRUE(WaitUntil([&] { return engine.expired(); }, 30000)) << "stopped and released in the background";
}

// An album whose artist has its "The" behind a comma: the chooser opened
// from the album list and from the fixing panel searches for "The Lanterns
// - Tides" and matches by the album's sort key, the key Fix All looked the
// album up by, not by a key made again from the names.
TEST_F(AlbumArtPanel, TheChooserMatchesByTheAlbumsSortKey)
{
    ASSERT_TRUE(Flac(music + "tides/1.flac", "Lanterns, The", "Tides"));
    std::vector<arttest::Track> tracks(1);
    tracks[0].Path = music + "tides/1.flac";
    tracks[0].Tags = {{L"artist", L"Lanterns, The"}, {L"album", L"Tides"}};
    ASSERT_TRUE(Shell("convert -size 500x500 xc:navy " + Q(dir.path + "/server.jpg")));
    ASSERT_TRUE(Shell("convert -size 600x600 xc:teal " + Q(dir.path + "/itunes.jpg")));
    cztest::LocalArtPeers peers;
    ASSERT_TRUE(peers.Start(cztest::ReadFile(dir.path + "/server.jpg"), cztest::ReadFile(dir.path + "/itunes.jpg"),
                            cztest::ReadFile(dir.path + "/server.jpg")));
    const std::string key = "lanternsthe-tides";
    // The server's requests carry the key as UTF-16LE.
    std::string sent;
    for (char c : key)
        sent += std::string{c, '\0'};
    const auto matchesSent = [&] {
        size_t n = 0;
        for (const auto& [name, request] : peers.server->LoggedRequests())
            n += request.find("CZACTION:MatchAlbumsByName") != std::string::npos &&
                 request.find(sent) != std::string::npos;
        return n;
    };

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = OpenOnDatabase(host, tracks);
    ASSERT_TRUE(view) << "the processing ends in the list";
    ASSERT_EQ(view->model()->rowCount(), 1);
    view->table()->selectRow(0);
    Click(view->fixButton());
    HostHeld<CZChooseAlbumArtView> chooser = WaitForPanel<CZChooseAlbumArtView>(host, 30000);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->searchField()->text().toStdString(), "The Lanterns - Tides");
    EXPECT_EQ(chooser->matchArtistAlbum(), key);
    ASSERT_TRUE(WaitUntil([&] { return !chooser->progressVisible(); }, 30000));
    EXPECT_EQ(matchesSent(), 1u) << "the server was asked by the sort key";
    Screenshot(window, "chooser-by-sort-key");
    Click(chooser->cancelButton());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || view.shownBy(host); }));
    ASSERT_TRUE(view);

    // Fix All, then a cover by hand for the album from the fixing panel.
    Click(view->fixAllButton());
    HostHeld<CZFixingAlbumsView> fixing = WaitForPanel<CZFixingAlbumsView>(host);
    ASSERT_TRUE(fixing);
    ASSERT_TRUE(WaitUntil([&] { return fixing->cancelButton()->text() == "Finished"; }, 60000))
        << fixing->headerLabel()->text().toStdString();
    EXPECT_EQ(matchesSent(), 2u) << "Fix All asked by the sort key";
    fixing->table()->selectRow(0);
    ASSERT_TRUE(WaitUntil([&] { return fixing->chooseButton()->isEnabled(); })) << "the row was looked up";
    Click(fixing->chooseButton());
    chooser = WaitForPanel<CZChooseAlbumArtView>(host, 30000);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->searchField()->text().toStdString(), "The Lanterns - Tides");
    EXPECT_EQ(chooser->matchArtistAlbum(), key);
    ASSERT_TRUE(WaitUntil([&] { return !chooser->progressVisible(); }, 30000));
    EXPECT_EQ(matchesSent(), 3u);
    Click(chooser->cancelButton());
    ASSERT_TRUE(WaitUntil([&] { return fixing.expired() || fixing.shownBy(host); }));
    ASSERT_TRUE(fixing) << "the chooser comes back to the fixing panel";
    Click(fixing->cancelButton());
}
