// The main flows as a user takes them, each one test of separate steps over
// the shared fixture library: from the launcher's tile through the library
// scan to the module's list, an action on real files, and what is on disk
// afterwards.  Every step asserts the model and the files and saves a
// screenshot; the harness's stall detector, held to one second of wall time
// per turn of the event loop here, fails a step that freezes the window.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTreeView>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "app/albumart/AlbumArtView.h"
#include "app/albumart/FixingAlbumsView.h"
#include "app/dedup/DeDupMassDelete.h"
#include "app/dedup/DeDupView.h"
#include "app/launcher/SNLauncherBase.h"
#include "app/trueprint/TrueprintView.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "idtags/qt/SNCEditTagsWindow.h"
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"
#include "kz/tests/ScriptedCZServer.h"
#include "library/tagwrite/FixTags.h"
#include "platform/ui/UiDesktop.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"
#include "ui/qt/files/CZFileListDialog.h"
#include "ui/qt/harness/FixtureLibrary.h"
#include "ui/qt/harness/StallDetector.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/ScannerView.h"
#include "ui/qt/player/CZPlayerView.h"
#include "ui/qt/tests/ArtPeers.h"
#include "verify/trueprint/TrueprintDiscID.h"
#include "verify/trueprint/tests/TrueprintServer.h"

using namespace czuitest;

namespace {

using cztest::Q;
using cztest::Shell;

// What a command line prints.
std::string Output(const std::string& command) { return cztest::Output(command + " 2>/dev/null"); }

int FlacPictures(const std::string& path)
{
    const std::string n = Output("metaflac --list --block-type=PICTURE " + Q(path) + " | grep -c '^METADATA block'");
    return n.empty() ? -1 : std::stoi(n);
}

// Every Vorbis comment of a FLAC file as "NAME=value" lines, sorted; the
// names upper-cased, as they are case-blind ("Title=" says what "TITLE=" says).
std::set<std::string> FlacTags(const std::string& path)
{
    std::set<std::string> lines;
    const std::string all = Output("metaflac --export-tags-to=- " + Q(path));
    for (size_t at = 0; at < all.size();) {
        const size_t end = std::min(all.find('\n', at), all.size());
        std::string line = all.substr(at, end - at);
        for (size_t i = 0; i < line.find('=') && i < line.size(); ++i)
            line[i] = char(std::toupper(static_cast<unsigned char>(line[i])));
        if (!line.empty())
            lines.insert(line);
        at = end + 1;
    }
    return lines;
}

// What changed from one set of tags to the next: "-old" and "+new" lines.
std::vector<std::string> TagChanges(const std::set<std::string>& before, const std::set<std::string>& after)
{
    std::vector<std::string> changes;
    for (const std::string& l : before)
        if (!after.count(l))
            changes.push_back("-" + l);
    for (const std::string& l : after)
        if (!before.count(l))
            changes.push_back("+" + l);
    return changes;
}

// Whether the freedesktop Trash holds the file that was at path: its record
// names the path (escaped as a URL's) and the file of that record is there.
bool InTrash(const std::string& trash, const std::string& path)
{
    const std::string escaped = QUrl::toPercentEncoding(QString::fromStdString(path), "/").toStdString();
    const std::string record = Output("grep -lxF " + Q("Path=" + escaped) + " " + Q(trash) + "/info/*.trashinfo");
    if (record.empty())
        return false;
    const std::string name = record.substr(record.rfind('/') + 1, record.find(".trashinfo") - record.rfind('/') - 1);
    return cztest::Exists(trash + "/files/" + name);
}

class Flow : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_EQ(library.error(), "");
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        host = CZPanelHost::newWindow();
        window = HostWindow(host);
        window->resize(1000, 680);
        czui::SetDesktop(&freedesktop);
    }
    void TearDown() override
    {
        czui::SetDesktop(&Desktop());
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    // The launcher as the flow begins: its four tiles; the tile's module.
    void FromTheLauncher(int tile, const char* title)
    {
        auto* t = Find<SNLauncherApp>(QString("tile%1").arg(tile), window);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->appTitle(), title);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(Find<SNLauncherApp>(QString("tile%1").arg(i), window)->isEnabled());
        // In the larger window the heading stays right above its list.
        auto* heading = Find<QLabel>("librarySettingsHeading", window);
        auto* settings = Find<QWidget>("musicLibraryConfig", window);
        ASSERT_TRUE(heading && settings);
        const int gap = settings->mapTo(window, QPoint()).y() - heading->mapTo(window, heading->rect().bottomLeft()).y();
        EXPECT_LT(gap, 24);
        Screenshot(window, "launcher");
        Click(t);
    }
    // The library scan's page, shown first; the module's panel after it,
    // held as the program holds it.
    template <class P>
    HostHeld<P> ThroughTheScan(bool tagsOnly)
    {
        auto scanner = std::dynamic_pointer_cast<CZScannerView>(host->currentPanel());
        EXPECT_NE(scanner, nullptr) << "the scan comes first";
        if (scanner) {
            EXPECT_EQ(scanner->onlyReadTags(), tagsOnly);
            Screenshot(window, "scanner");
        }
        scanner.reset();
        // A last guard: the scan of a loaded machine's sanitizer build.
        return WaitForPanel<P>(host, 120000);
    }

    FixtureLibrary library;
    // One second of wall time per turn of the loop.
    ScopedStallLimits watchdog{StallLimits{StallLimitsNow().cpuMs, 1000}};
    czui::FreedesktopDesktop freedesktop;
    std::shared_ptr<SNCPanelHostBase> host;
    QWidget* window = nullptr;
};

}  // namespace

// Launcher → Album Art → scan → list → Fix → the chooser's covers from the
// scripted servers → a pick → the cover in every track and "Folder.jpg" →
// Previously Fixed → Undo Fix restores → Fix All → "Fixed N Albums" and the
// list's counts follow.
TEST_F(Flow, AlbumArt)
{
    using Art = FixtureLibrary::Album::Art;
    const FixtureLibrary::Album& harbour = library.album("Blue Harbour");
    const auto tagsOf = [](const std::string& track) { return Output("metaflac --export-tags-to=- " + Q(track)); };
    std::vector<std::string> before;
    for (const std::string& t : harbour.tracks)
        before.push_back(tagsOf(t));
    const std::string pictures = library.root() + "/";
    ASSERT_TRUE(Shell("convert -size 500x500 gradient:navy-gold " + Q(pictures + "server.jpg") +
                      " && convert -size 600x600 xc:teal " + Q(pictures + "itunes.jpg") +
                      " && convert -size 640x640 gradient:white-blue " + Q(pictures + "web.png")));

    // 1. Launcher, scan, the albums without art.
    FromTheLauncher(0, "Album Art");
    HostHeld<CZAlbumArtView> view = ThroughTheScan<CZAlbumArtView>(true);
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - Album Art");
    const size_t without = library.AlbumsWith(Art::None);
    const std::vector<std::string> shows = Items(view->showAlbums());
    ASSERT_EQ(shows.size(), 4u);
    EXPECT_EQ(shows[0], std::to_string(without) + " Albums Without Art");
    EXPECT_EQ(shows[1], std::to_string(library.AlbumsWith(Art::Small)) + " Low Resolution Albums");
    EXPECT_EQ(shows[2], std::to_string(library.albums().size()) + " Total Albums");
    EXPECT_EQ(shows[3], "0 Previously Fixed Albums");
    ASSERT_EQ(size_t(view->model()->rowCount()), without);
    int row = -1;
    for (int r = 0; r < view->model()->rowCount(); ++r)
        if (Cell(view, r, CZAlbumArtModel::AlbumColumn) == "Blue Harbour\nAnn Lee")
            row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ(Cell(view, row, CZAlbumArtModel::TracksColumn), "3 tracks");
    EXPECT_EQ(Cell(view, row, CZAlbumArtModel::ArtColumn), "No Art");
    view->table()->selectRow(row);
    EXPECT_TRUE(view->fixButton()->isEnabled());
    EXPECT_EQ(view->fixButton()->text().toStdString(), "Fix");
    Screenshot(window, "album-list");

    // 2. Fix: the chooser with what the servers on 127.0.0.1 find; the web's
    // 640 pixel picture, clicked, goes into every track and the folder.
    {
        cztest::LocalArtPeers peers;
        ASSERT_TRUE(peers.Start(cztest::ReadFile(pictures + "server.jpg"), cztest::ReadFile(pictures + "itunes.jpg"),
                                cztest::ReadFile(pictures + "web.png")));
        Click(view->fixButton());
        HostHeld<CZChooseAlbumArtView> chooser = WaitForPanel<CZChooseAlbumArtView>(host, 30000);
        ASSERT_TRUE(chooser);
        EXPECT_EQ(chooser->searchField()->text().toStdString(), "Ann Lee - Blue Harbour");
        ASSERT_TRUE(WaitUntil([&] { return chooser->statusLabel()->text() == "3 Covers Found"; }, 30000))
            << chooser->statusLabel()->text().toStdString();
        Screenshot(window, "chooser");
        int web = -1;
        for (size_t i = 0; i < chooser->currentItems().size(); ++i)
            if (chooser->currentItems()[i]->Width == 640)
                web = int(i);
        ASSERT_GE(web, 0);
        ClickAt(chooser->grid()->viewport(), chooser->grid()->visualRect(chooser->model()->index(web, 0)).center());
        ASSERT_TRUE(WaitUntil([&] { return view.expired() || view.shownBy(host); }));
        ASSERT_TRUE(view) << "the chooser comes back to the list";
        ASSERT_TRUE(WaitUntil([&] { return view->showAlbums()->itemText(3) == "1 Previously Fixed Album"; }, 60000));
    }
    for (const std::string& t : harbour.tracks)
        EXPECT_EQ(FlacPictures(t), 1) << t;
    const std::string folderJpg = harbour.folder + "Folder.jpg";
    EXPECT_EQ(Output("identify -format '%m %wx%h' " + Q(folderJpg)), "JPEG 640x640");
    Screenshot(window, "fixed");

    // 3. Previously Fixed, Undo Fix: the tracks as they were.
    view->showAlbums()->setCurrentIndex(3);
    emit view->showAlbums()->activated(3);
    ASSERT_EQ(view->model()->rowCount(), 1);
    view->table()->selectRow(0);
    EXPECT_EQ(view->fixButton()->text().toStdString(), "Undo Fix");
    Screenshot(window, "previously-fixed");
    Click(view->fixButton());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || (view.shownBy(host) && view->model()->rowCount() == 0); },
                          60000));
    ASSERT_TRUE(view) << "the undo comes back to the list";
    for (size_t i = 0; i < harbour.tracks.size(); ++i) {
        EXPECT_EQ(FlacPictures(harbour.tracks[i]), 0) << harbour.tracks[i];
        EXPECT_EQ(tagsOf(harbour.tracks[i]), before[i]);
    }
    EXPECT_EQ(view->showAlbums()->currentText().toStdString(), "0 Previously Fixed Albums");
    Screenshot(window, "undone");

    // 4. Fix All on the albums without art, each matched by the scripted
    // Cadenzio server: "Fixed N Albums", a cover in each of the album's
    // tracks, and back in the list the counts follow.
    std::string matches;
    for (size_t i = 0; i < without; ++i)
        matches += (i ? "\\r\\n" : "") + std::to_string(i) + ",A" + std::to_string(i);
    cztest::ScriptedCZServer server(
        R"({"MatchAlbumsByName": [{"status": 200, "headers": ["CRCList:{crc}"], "body": ")" + matches + "\"}], " +
        R"("ReturnAlbumArt": [{"status": 200, "headers": ["CRCArt:{crc}"], "body_hex": ")" +
        lookuptest::Hex(cztest::ReadFile(pictures + "server.jpg")) + "\"}]}");
    ASSERT_NE(server.port, 0);
    // The cut FLAC's frames, which a cover written before them must leave
    // as they are.
    const auto framesEnd = [&] { return Output("tail -c 8192 " + Q(library.truncatedFlac) + " | md5sum"); };
    const std::string cutEnd = framesEnd();
    view->showAlbums()->setCurrentIndex(0);
    emit view->showAlbums()->activated(0);
    ASSERT_EQ(size_t(view->model()->rowCount()), without);
    ASSERT_TRUE(view->fixAllButton()->isVisible());
    Click(view->fixAllButton());
    HostHeld<CZFixingAlbumsView> fixing = WaitForPanel<CZFixingAlbumsView>(host);
    ASSERT_TRUE(fixing);
    EXPECT_EQ(size_t(fixing->model()->rowCount()), without);
    ASSERT_TRUE(WaitUntil([&] { return fixing->cancelButton()->text() == "Finished"; }, 90000))
        << fixing->headerLabel()->text().toStdString();
    const std::string header = fixing->headerLabel()->text().toStdString();
    size_t fixed = 0;
    ASSERT_EQ(std::sscanf(header.c_str(), "Fixed %zu Albums", &fixed), 1) << header;
    EXPECT_EQ(header, "Fixed " + std::to_string(fixed) + " Albums");
    EXPECT_GE(fixed, 1u);
    EXPECT_LE(fixed, without);
    for (const std::string& t : harbour.tracks)
        EXPECT_EQ(FlacPictures(t), 1) << t;
    EXPECT_EQ(Output("identify -format '%m %wx%h' " + Q(folderJpg)), "JPEG 500x500");
    EXPECT_EQ(framesEnd(), cutEnd);
    Screenshot(window, "fixed-all");
    Click(fixing->cancelButton());
    ASSERT_TRUE(view.shownBy(host));
    // The menu offers the albums without art only while there are some.
    const auto albums = [](size_t n, const std::string& what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::vector<std::string> expected = {shows[1], shows[2], albums(fixed, "Previously Fixed Album")};
    if (without > fixed)
        expected.insert(expected.begin(), albums(without - fixed, "Album") + " Without Art");
    EXPECT_EQ(Items(view->showAlbums()), expected) << header;
    if (without > fixed) {
        view->showAlbums()->setCurrentIndex(0);
        emit view->showAlbums()->activated(0);
        EXPECT_EQ(size_t(view->model()->rowCount()), without - fixed);
    }
    Screenshot(window, "after-fix-all");
}

// Launcher → Trueprint → scan → the categories in order with their verdict
// lines → the corrupted file's details → its deletion through the Trash →
// the report exported.
TEST_F(Flow, RipVerification)
{
    // Two albums of the reference tracks the scripted database knows: one
    // accurate, one with an error in its last track.
    const tptest::Reference ref = tptest::Reference::Load();
    ASSERT_EQ(ref.flac.size(), 3u);
    tptest::TrueprintDatabaseServer database;
    ASSERT_NE(database.port, 0);
    const uint32_t frames[] = {470, 521, 463};
    const struct {
        const char* name;
        std::vector<int> picks;
    } albums[] = {{"Accurate", {0, 1}}, {"Errors", {0, 1, 2}}};
    for (const auto& a : albums) {
        const std::string folder = library.music() + "Trueprint/" + a.name + "/";
        ASSERT_TRUE(Shell("mkdir -p " + Q(folder)));
        XList lengths;
        std::vector<std::vector<tptest::Entry>> tracks;
        const tptest::AlbumSums sums = tptest::SumsOf(ref, a.picks);
        for (size_t t = 0; t < a.picks.size(); ++t) {
            const std::string file = folder + "0" + std::to_string(t + 1) + ".flac";
            ASSERT_TRUE(Shell("cp " + Q(ref.flac[size_t(a.picks[t])]) + " " + Q(file) +
                              " && metaflac --set-tag=ARTIST=Run --set-tag=ALBUM=" + a.name +
                              " --set-tag=TRACKNUMBER=" + std::to_string(t + 1) + "/" +
                              std::to_string(a.picks.size()) + " " + Q(file)));
            lengths.Add(int64_t(frames[a.picks[t]]));
            tracks.push_back({{5, sums.v2[t] + (std::string(a.name) == "Errors" && t == 2 ? 1u : 0u), sums.frame450[t]}});
        }
        ASSERT_TRUE(database.Serve(tptest::S(MakeTrueprintDiscID(lengths).Left(30)), tracks));
    }
    // A file the scan cannot read: cut inside its header.
    const std::string stub = library.album("Broken").folder + "02 Stub.flac";
    ASSERT_TRUE(Shell("head -c 30 " + Q(library.truncatedFlac) + " > " + Q(stub)));
    XRegistry::SetString(L"127.0.0.1", L"TP-DatabaseHost");
    XRegistry::SetDWORD(uint32_t(database.port), L"TP-DatabasePort");
    tptest::CZPeer lookups(R"({"TPLookupTOC": [)" + tptest::LookupReply(std::vector<std::string>(40, "no")) + "]}");
    ASSERT_NE(lookups.port, 0);

    // 1. Launcher, the scan of tags, the categories in order.
    FromTheLauncher(3, "Trueprint");
    HostHeld<CZTrueprintView> view = ThroughTheScan<CZTrueprintView>(true);
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - Trueprint");
    std::vector<std::string> seen;
    for (int c = 0; c < view->mainModeCombo()->count(); ++c) {
        view->mainModeCombo()->setCurrentIndex(c);
        emit view->mainModeCombo()->activated(c);
        const std::string category = view->mainModeCombo()->itemText(c).toStdString();
        for (int r = 0; r < view->model()->rowCount(); ++r)
            seen.push_back(category + " | " + Cell(view, r, CZTrueprintModel::AlbumColumn) + " | " +
                           Cell(view, r, CZTrueprintModel::VerdictColumn));
    }
    const std::vector<std::string> categories = Items(view->mainModeCombo());
    ASSERT_GE(categories.size(), 5u);
    EXPECT_EQ(categories[0], "1 Track Corrupted");
    EXPECT_EQ(categories[1], "1 Album With Ripping Errors");
    EXPECT_EQ(categories[2], "1 Album Accurately Ripped");
    // The FLAC and the MP3 of "Echo" are two albums here: not of one quality.
    EXPECT_EQ(categories.back(), std::to_string(library.albums().size() + 3) + " Total Albums");
    const auto shown = [&](const std::string& line) { return std::count(seen.begin(), seen.end(), line); };
    EXPECT_EQ(shown("1 Album With Ripping Errors | Errors\nRun | 2 Tracks Accurate  Track 3 Has Errors"), 1);
    EXPECT_EQ(shown("1 Album Accurately Ripped | Accurate\nRun | 2 Tracks Accurate"), 1);
    EXPECT_EQ(shown(categories.back() + " | Blue Harbour\nAnn Lee | Cannot Check: Not In Trueprint\n3 Tracks"), 1);
    EXPECT_EQ(shown(categories.back() + " | Small Hours\nBo Ray | Cannot Check: Not Lossless CD Quality\n2 Tracks"), 1);
    view->mainModeCombo()->setCurrentIndex(1);
    emit view->mainModeCombo()->activated(1);
    Screenshot(window, "verification-list");

    // 2. The corrupted file: its details, then to the Trash.
    view->mainModeCombo()->setCurrentIndex(0);
    emit view->mainModeCombo()->activated(0);
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::AlbumColumn), "~/" + stub.substr(library.home().size() + 1));
    view->table()->selectRow(0);
    Click(view->detailsButton());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || std::dynamic_pointer_cast<CZErrorLogView>(host->currentPanel()); },
                          60000));
    ASSERT_TRUE(view) << "the list the details return to";
    HostHeld<CZErrorLogView> log = std::dynamic_pointer_cast<CZErrorLogView>(host->currentPanel());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->strFile(), stub);
    EXPECT_FALSE(log->attributedText().empty());
    Screenshot(window, "corrupted-details");
    log->goBack();
    ASSERT_TRUE(view.shownBy(host));
    Alerts().AnswerWith("Yes");
    Click(view->deleteButton());
    ASSERT_TRUE(WaitUntil([&] { return view->deleteButton()->text() == "Deleted"; }, 20000));
    EXPECT_FALSE(cztest::Exists(stub));
    EXPECT_TRUE(InTrash(library.trash(), stub));
    Screenshot(window, "corrupted-deleted");

    // 3. The report of every album, exported.
    view->mainModeCombo()->setCurrentIndex(int(categories.size()) - 1);
    emit view->mainModeCombo()->activated(int(categories.size()) - 1);
    Click(view->reportButton());
    QPointer<CZTrueprintDetails> details = view->details();
    ASSERT_NE(details, nullptr);
    EXPECT_NE(details->strLog().find("Errors"), std::string::npos);
    Screenshot(details.data(), "report");
    const std::string report = library.root() + "/report.txt";
    FilePanels().AnswerSave(report);
    Click(Find<QPushButton>("saveReport", details));
    EXPECT_EQ(cztest::ReadFile(report), details->strLog());
    PressKey(details->textView(), Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return details.isNull(); }));
}

// Launcher → De-Dup → the list → play a group → mass delete keeps one copy
// of each group.
TEST_F(Flow, DeDup)
{
    // 1. Launcher, scan with fingerprints, the groups.
    FromTheLauncher(2, "De-Dup");
    HostHeld<CZDeDupView> view = ThroughTheScan<CZDeDupView>(false);
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - De-Dup");
    std::string kinds;
    for (const CZDeDupRow& r : view->list().rows())
        kinds += r.kind == CZDeDupRow::Kind::Title ? (r.title == "Certain Matches" ? 'C' : 'P')
                                                   : r.kind == CZDeDupRow::Kind::Entry ? 'e' : '|';
    EXPECT_EQ(kinds, "Cee|Pee");
    const auto pathAt = [&](size_t row) { return view->list().texts(row).path; };
    EXPECT_EQ((std::set<std::string>{pathAt(1), pathAt(2)}), (std::set<std::string>{library.twinA, library.twinB}));
    EXPECT_EQ((std::set<std::string>{pathAt(5), pathAt(6)}), (std::set<std::string>{library.sameFlac, library.sameMp3}));
    EXPECT_EQ(view->topLabel()->text().toStdString(), "Your Library Contains 4 Duplicates");
    EXPECT_TRUE(view->massDeleteButton()->isEnabled());
    Screenshot(window, "duplicates-list");

    // 2. Play a group: the player on its files, and back.
    view->selectRow(5);
    Click(Find<QPushButton>("deDupPlay", window));
    HostHeld<CZPlayerView> player = WaitForPanel<CZPlayerView>(host);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->playlist().size(), 2u);
    Screenshot(window, "player");
    player->panelCancel();
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || view.shownBy(host); }));
    ASSERT_TRUE(view) << "the player leads back to the list";

    // 3. Mass delete of the certain and the possible matches: one copy of
    // each group stays, the other is in the Trash.
    Click(view->massDeleteButton());
    HostHeld<CZDeDupMassDelete> mass = WaitForPanel<CZDeDupMassDelete>(host);
    ASSERT_TRUE(mass);
    Click(Find<QRadioButton>("deDupShowPossible", window));
    ASSERT_EQ(mass->candidates().count(), 2u);
    for (int r = 0; r < 2; ++r)
        mass->table()->model()->setData(mass->table()->model()->index(r, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(mass->countLabel()->text().toStdString(), "Deleting 2 files");
    EXPECT_TRUE(mass->deleteButton()->isEnabled());
    Screenshot(window, "mass-delete");
    Alerts().AnswerWith("Yes");
    Click(mass->deleteButton());
    const std::weak_ptr<CZDeDupView> before = view.lock();
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != before.lock();
    }, 120000));
    view = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
    EXPECT_EQ(view->topLabel()->text().toStdString(), "Your Library Contains no Duplicates");
    for (const auto& [a, b] : {std::pair{library.twinA, library.twinB}, std::pair{library.sameFlac, library.sameMp3}}) {
        SCOPED_TRACE(a);
        EXPECT_NE(cztest::Exists(a), cztest::Exists(b)) << "one copy stays";
        EXPECT_TRUE(InTrash(library.trash(), cztest::Exists(a) ? b : a));
    }
    EXPECT_TRUE(cztest::Exists(library.unrelated));
    Screenshot(window, "after-mass-delete");
}

// Launcher → ID Tags by keyboard → the files and folders panel, which has
// the keyboard at once → Escape back to the launcher, which has it again →
// ID Tags → an album's folder → album edit writes one box to every file →
// the tag editor on one file writes one field → Previously Edited → undo
// brings back the tags every file had.
TEST_F(Flow, IDTags)
{
    SNCEditTagsWindow::Install();
    const FixtureLibrary::Album& harbour = library.album("Blue Harbour");
    std::vector<std::set<std::string>> before;
    for (const std::string& t : harbour.tracks)
        before.push_back(FlacTags(t));

    Screenshot(window, "launcher");
    Focus(Find<SNLauncherApp>("tile1", window));
    PressKey(Find<SNLauncherApp>("tile1", window), Qt::Key_Return);
    HostHeld<CZIDTagsPanel> panel = WaitForPanel<CZIDTagsPanel>(host);
    ASSERT_TRUE(panel) << "the files view, without a scan";
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - ID Tags");
    auto* tree = Find<QTreeView>("folderTree", window);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), panel->comboMain()) << "the first control of the panel";
    Screenshot(window, "files-view");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    PressKey(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_NE(WaitForPanel<SNLauncherBase>(host), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), Find<SNLauncherApp>("tile0", window));

    // 2. The album's folder chosen in the tree: the album editor on its
    // files; the album artist typed once goes into every file and nothing
    // else changes.
    Click(Find<SNLauncherApp>("tile1", window));
    panel = WaitForPanel<CZIDTagsPanel>(host);
    ASSERT_TRUE(panel);
    HostHeld<CZIDTagsViewFiles> files = std::dynamic_pointer_cast<CZIDTagsViewFiles>(panel->cachedView(0));
    ASSERT_TRUE(files);
    const std::string folder = harbour.folder.substr(0, harbour.folder.size() - 1);
    files->folderTreeSource()->selectFolder(folder);
    ASSERT_TRUE(WaitUntil([&] { return files->currentFolder() == folder; }, 30000));
    auto* editor = dynamic_cast<CZIDTagsViewFilesAlbum*>(files->rightPaneContent());
    ASSERT_NE(editor, nullptr) << "album edit mode first";
    const size_t count = harbour.tracks.size();
    ASSERT_TRUE(WaitUntil([&] { return editor->list()->allLoaded() && !editor->list()->loading() &&
                                       editor->list()->rowCount() == count; }, 30000));
    EXPECT_EQ(editor->box(2)->text().toStdString(), "Blue Harbour");
    QLineEdit* albumArtist = editor->box(0);
    Focus(albumArtist);
    albumArtist->selectAll();
    Type(albumArtist, "Harbour Band");
    PressKey(albumArtist, Qt::Key_Return);
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    std::vector<std::set<std::string>> albumEdited;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(harbour.tracks[i]);
        albumEdited.push_back(FlacTags(harbour.tracks[i]));
        const std::vector<std::string> changes = TagChanges(before[i], albumEdited[i]);
        ASSERT_EQ(changes.size(), 1u) << testing::PrintToString(changes);
        EXPECT_EQ(changes[0], "+ALBUMARTIST=Harbour Band");
    }
    Screenshot(window, "album-edit");

    // 3. The tag editor on the first file, from the list's "Edit Tags…": its
    // title changed, OK, and only that field of that file is new.
    editor->onFileEditTags({0});
    HostHeld<SNCEditTagsWindow> tagEditor = WaitForPanel<SNCEditTagsWindow>(host);
    ASSERT_TRUE(tagEditor);
    EXPECT_EQ(tagEditor->fileCount(), 1u);
    QTableView* fields = tagEditor->table();
    int titleRow = -1;
    for (int r = 0; r < fields->model()->rowCount(); ++r)
        if (fields->model()->index(r, 0).data().toString() == "Title")
            titleRow = r;
    ASSERT_GE(titleRow, 0);
    Focus(fields);
    fields->setCurrentIndex(fields->model()->index(titleRow, 1));
    fields->selectRow(titleRow);
    PressKey(fields, Qt::Key_Return);
    QWidget* cell = fields->indexWidget(fields->currentIndex());
    auto* line = qobject_cast<QComboBox*>(cell) ? qobject_cast<QComboBox*>(cell)->lineEdit() : qobject_cast<QLineEdit*>(cell);
    ASSERT_NE(line, nullptr);
    line->selectAll();
    Type(line, "Tide (Live)");
    PressKey(line, Qt::Key_Return);
    Screenshot(window, "tag-editor");
    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }, 60000));
    ASSERT_TRUE(panel) << "the tag editor comes back to the panel";
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    const std::vector<std::string> retitled = TagChanges(albumEdited[0], FlacTags(harbour.tracks[0]));
    ASSERT_EQ(retitled.size(), 2u) << testing::PrintToString(retitled);
    EXPECT_EQ(retitled[0].substr(0, 7), "-TITLE=");
    EXPECT_EQ(retitled[1], "+TITLE=Tide (Live)");
    for (size_t i = 1; i < count; ++i)
        EXPECT_EQ(FlacTags(harbour.tracks[i]), albumEdited[i]) << "the other files untouched";
    Screenshot(window, "tag-editor-written");

    // 4. Previously Edited lists the album's files; Undo All brings back
    // the tags each had before the first edit.
    panel->comboMain()->setCurrentIndex(4);
    emit panel->comboMain()->activated(4);
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || panel.shownBy(host); }, 120000));
    ASSERT_TRUE(panel) << "the scan comes back to the panel";
    HostHeld<CZIDTagsViewPreviouslyEdited> edited =
        std::dynamic_pointer_cast<CZIDTagsViewPreviouslyEdited>(panel->cachedView(4));
    ASSERT_TRUE(edited);
    ASSERT_TRUE(WaitUntil([&] { return !edited->reading(); }, 30000));
    std::set<std::string> listed;
    for (const auto& f : edited->list().files)
        listed.insert(f.path);
    EXPECT_EQ(listed, std::set<std::string>(harbour.tracks.begin(), harbour.tracks.end()));
    EXPECT_EQ(Find<QLabel>("previouslyEditedHeader", window)->text().toStdString(),
              std::to_string(count) + " Previously Edited Files");
    Screenshot(window, "previously-edited");
    Alerts().AnswerWith("Yes");
    Click(Find<QPushButton>("btnUndoAll", window));
    ASSERT_TRUE(WaitUntil([&] { return panel.expired() || (panel.shownBy(host) && !edited->reading() &&
                                                            edited->list().files.empty()); }, 60000));
    ASSERT_TRUE(panel) << "the undo comes back to the panel";
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(30000));
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(FlacTags(harbour.tracks[i]), before[i]) << harbour.tracks[i];
    Screenshot(window, "previously-edited-undone");
}
