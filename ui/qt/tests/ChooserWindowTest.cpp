// The album art chooser, the artwork window and the scanning dialog in
// offscreen windows: covers from scripted servers on 127.0.0.1 next to the
// caller's own, one search after typing, sort, save, view full size and a
// pick, a cover's menu whose cover moved, no network; scanning through
// SANE's test backend, no scanner, and a file.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <dlfcn.h>
#include <filesystem>
#include <sane/sane.h>

#include "base/tests/TestSupport.h"
#include "base/text/DisplayText.h"
#include "platform/scanner/Scanner.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"
#include "ui/qt/chooser/ChooseArtworkType.h"
#include "ui/qt/chooser/ShowArtworkWindow.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/scan/ScanPictureWindow.h"
#include "ui/qt/tests/ArtPeers.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;
using cztest::Q;
using cztest::Shell;

namespace {

std::string Picture(const std::string& dir, const std::string& name, const std::string& geometry)
{
    const std::string path = dir + "/" + name;
    return Shell("convert -size " + geometry + " " + Q(path)) ? cztest::ReadFile(path) : std::string();
}

std::vector<std::string> Labels(CZChooseAlbumArtView* c)
{
    std::vector<std::string> out;
    for (const auto& item : c->currentItems())
        out.push_back(item->label);
    return out;
}

std::string Identify(const std::string& path)
{
    FILE* p = popen(("identify -format '%wx%h' " + Q(path) + " 2>/dev/null").c_str(), "r");
    char line[64] = {};
    if (p) {
        if (!fgets(line, sizeof line, p))
            line[0] = 0;
        pclose(p);
    }
    return line;
}

class NoScanners : public czplatform::scan::ScannerService {
public:
    std::vector<czplatform::scan::ScannerDevice> ListDevices() override { return {}; }
    bool Scan(const std::string&, czplatform::image::Image&, std::string&, const std::atomic<bool>*) override
    {
        return false;
    }
};

class ChooserWindow : public UiTest {
protected:
    cztest::ScratchDir dir;
};

}  // namespace

TEST_F(ChooserWindow, CoversFromTheServersSortSaveViewAndPick)
{
    const std::string existing = Picture(dir.path, "mine.jpg", "800x800 gradient:#204060-#80c0e0");
    const std::string fromServer = Picture(dir.path, "server.jpg", "500x500 gradient:#c03030-#f0c040");
    const std::string fromITunes = Picture(dir.path, "itunes.jpg", "600x600 plasma:fractal -seed 7");
    const std::string fromWeb = Picture(dir.path, "web.png", "300x300 radial-gradient:#f0f0a0-#306030");
    ASSERT_FALSE(existing.empty() || fromServer.empty() || fromITunes.empty() || fromWeb.empty());
    cztest::LocalArtPeers peers;
    ASSERT_TRUE(peers.Start(fromServer, fromITunes, fromWeb));

    auto host = SNCPanelHostBase::newWindow();
    // The panel the chooser is opened from, and the chooser, held as the
    // program holds them.
    HostHeld<PagePanel> parent;
    {
        auto shown = std::make_shared<PagePanel>("Albums");
        parent = shown;
        host->setCurrentPanel(shown);
    }
    QWidget* window = HostWindow(host);
    std::vector<ChooserCandidate> picks;
    int ends = 0;
    ChooseAlbumArtFor(host, "Blue Harbour", "Ann Lee", "",
                      {MakeChooserCandidate(existing, "Current Art", std::nullopt, "", kArtMeritHeld)},
                      [&](ChooserCandidate picked) {
                          ++ends;
                          picks.push_back(picked);
                      });
    HostHeld<CZChooseAlbumArtView> chooser = std::dynamic_pointer_cast<CZChooseAlbumArtView>(host->currentPanel());
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->searchField()->text().toStdString(), "Ann Lee - Blue Harbour");
    ASSERT_TRUE(WaitUntil([&] { return chooser->statusLabel()->text() == "4 Covers Found"; }, 30000))
        << chooser->statusLabel()->text().toStdString() << [&] {
               std::string all;
               for (const auto& r : peers.web.Requests())
                   all += r.second.substr(0, r.second.find('\n')) + "\n";
               return all;
           }();
    EXPECT_FALSE(chooser->progress()->isVisible());
    // The caller's picture first, then the server, iTunes, the web.
    EXPECT_EQ(Labels(chooser.lock().get()), (std::vector<std::string>{"Current Art", "Cadenzio", "iTunes", "127.0.0.1"}));
    EXPECT_EQ(chooser->model()->index(1, 0).data().toString().toStdString(),
              std::string("Cadenzio\n500 x 500, ") + FormatFileSize(fromServer.size(), true).UTF8())
        << "the sub-label names pixels and bytes";
    EXPECT_FALSE(chooser->model()->index(2, 0).data(Qt::DecorationRole).isNull());
    EXPECT_EQ(peers.Searches(), 1);
    // The size of the album art window the chooser is opened from.
    window->resize(760, 480);
    ProcessEvents();
    Screenshot(window, "chooser-with-candidates");

    Click(chooser->sortButton());
    EXPECT_EQ(Labels(chooser.lock().get()), (std::vector<std::string>{"Current Art", "iTunes", "Cadenzio", "127.0.0.1"}));

    // Saved: the candidate's own bytes. The menu lives while it is used,
    // as the chooser's own right click keeps it.
    FilePanels().AnswerSave(dir.path + "/saved.jpg");
    {
        std::unique_ptr<QMenu> menu = chooser->itemMenu(2);
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 3);
        menu->actions()[2]->trigger();
    }
    ASSERT_TRUE(WaitUntil([&] { return cztest::ReadFile(dir.path + "/saved.jpg") == fromServer; }));

    // Viewed full size: a window of its own, closed by Escape.
    chooser->itemMenu(3)->actions()[1]->trigger();
    auto* art = qobject_cast<SNCShowArtwork*>(FindWidget("artworkWindow"));
    ASSERT_NE(art, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return art->imageReady(); }));
    ASSERT_NE(art->label(), nullptr);
    SNArtworkElem elem;
    elem.setContent(fromWeb);
    const auto lines = elem.artworkInfoLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "300 x 300");
    EXPECT_EQ(art->label()->text().toStdString(),
              lines[0] + "\n" + lines[1] + "\n" + peers.web.Url("/w/1.png"));
    EXPECT_FALSE(art->imageView()->pixmap().isNull());
    Screenshot(art, "artwork-window");
    QPointer<SNCShowArtwork> watch(art);
    Activate(art);
    PressKey(art, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return watch.isNull(); })) << "Escape closes and releases the window";

    // Three keys quickly: one new search, a second after the last.
    Focus(chooser->searchField());
    Type(chooser->searchField(), " Li");
    EXPECT_EQ(peers.Searches(), 1);
    ASSERT_TRUE(WaitUntil([&] { return peers.Searches() == 2 && chooser->statusLabel()->text() == "4 Covers Found"; },
                          30000));
    ProcessEvents();
    EXPECT_EQ(peers.Searches(), 2);

    // A click picks: the panel that opened the chooser is back, and the
    // server hears of a cover that came from an address.
    const QModelIndex web = chooser->model()->index(3, 0);
    ASSERT_EQ(web.data().toString().toStdString().substr(0, 9), "127.0.0.1");
    ClickAt(chooser->grid()->viewport(), chooser->grid()->visualRect(web).center());
    ASSERT_TRUE(WaitUntil([&] { return ends == 1; }));
    ASSERT_NE(picks[0], nullptr);
    EXPECT_EQ(picks[0]->mData, fromWeb);
    ASSERT_TRUE(parent) << "the chooser keeps the panel it was opened from";
    EXPECT_TRUE(parent.shownBy(host));
    EXPECT_TRUE(WaitUntil([&] { return peers.SelectionReported(); }, 20000));
}

// A cover's menu acts on the cover it was opened on, though a reply that
// came in while it was open put another cover in its place.
TEST_F(ChooserWindow, TheMenuActsOnItsCoverWhateverCameInMeanwhile)
{
    const std::string fromServer = Picture(dir.path, "server.jpg", "500x500 xc:#c03030");
    const std::string fromDiscogs = Picture(dir.path, "discogs.jpg", "600x600 xc:#3030c0");
    ASSERT_FALSE(fromServer.empty() || fromDiscogs.empty());
    auto host = SNCPanelHostBase::newWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Albums"));
    // The chooser as the program holds it: through the host that shows it;
    // its pick is read when it ends, as the program's callers read it.
    HostHeld<CZChooseAlbumArtView> chooser;
    ArtReplyCallback reply;
    std::vector<int> ends;
    ChooserCandidate picked;
    {
        auto made = CZChooseAlbumArtView::create();
        chooser = made;
        made->setLookupStarter([&](ArtReplyCallback r, ArtCompletionCallback, STAALookupArg, const XStr&,
                                   const XStr&, std::shared_ptr<XEvent>) { reply = std::move(r); });
        made->setSelectionReporter([](uint32_t, uint32_t, const XStr&, const XStr&) {});
        made->setHost(host);
        made->setAlbum("Blue Harbour", "Ann Lee", "match");
        std::weak_ptr<CZChooseAlbumArtView> weak = made;
        made->beginWithCompletionHandler([&, weak](int code) {
            ends.push_back(code);
            if (auto self = weak.lock())
                picked = self->selected();
        });
    }
    ASSERT_TRUE(chooser.shownBy(host));
    ASSERT_TRUE(reply);
    auto send = [&](const std::string& bytes, const char* label, int32_t merit) {
        auto r = std::make_shared<STAALookupReply>();
        r->image.Set(bytes.data(), bytes.size());
        r->image.size = bytes.size();
        r->label = XStr(label);
        r->merit = merit;
        reply(r);
    };
    send(fromServer, "Cadenzio", kArtMeritServer);
    ASSERT_TRUE(WaitUntil([&] { return chooser->currentItems().size() == 1; }));
    std::unique_ptr<QMenu> menu = chooser->itemMenu(0);
    ASSERT_NE(menu, nullptr);
    send(fromDiscogs, "Discogs", kArtMeritDiscogs);
    ASSERT_TRUE(WaitUntil([&] { return chooser->currentItems().size() == 2; }));
    ASSERT_EQ(Labels(chooser.lock().get()), (std::vector<std::string>{"Discogs", "Cadenzio"}));

    FilePanels().AnswerSave(dir.path + "/saved.jpg");
    menu->actions()[2]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return cztest::ReadFile(dir.path + "/saved.jpg") == fromServer; }));
    // The menu goes once it is used, as the chooser's own right click lets
    // it go, not past the chooser whose grid owns it.
    menu->actions()[0]->trigger();
    menu.reset();
    ASSERT_EQ(ends, std::vector<int>{1});
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(picked->mData, fromServer);
}

// Without a network every source fails to connect, and the chooser says so
// rather than that no art was found.
TEST_F(ChooserWindow, WithoutANetworkItSaysItCouldNotConnect)
{
    cztest::UnreachableArtPeers offline;
    auto host = SNCPanelHostBase::newWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Albums"));
    QWidget* window = HostWindow(host);
    int ends = 0;
    ChooseAlbumArtFor(host, "Blue Harbour", "Ann Lee", "", {}, [&](ChooserCandidate) { ++ends; });
    HostHeld<CZChooseAlbumArtView> chooser = std::dynamic_pointer_cast<CZChooseAlbumArtView>(host->currentPanel());
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(WaitUntil([&] { return !chooser->progressVisible(); }, 30000));
    EXPECT_EQ(chooser->statusLabel()->text().toStdString(), "Could not connect");
    window->resize(760, 480);
    ProcessEvents();
    Screenshot(window, "chooser-could-not-connect");
    Click(chooser->cancelButton());
    EXPECT_EQ(ends, 1);
}

TEST_F(ChooserWindow, PictureTypeSheet)
{
    auto host = SNCPanelHostBase::newWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Tags"));
    std::vector<std::pair<int, std::string>> answers;
    auto* sheet = SNCChooseArtworkType::begin(HostWindow(host), {"Front Cover", "Back Cover", "Media"}, "Back Cover",
                                              [&](int code, const std::string& type) {
                                                  answers.emplace_back(code, type);
                                              });
    EXPECT_EQ(sheet->selectedEntry(), "Back Cover");
    sheet->list()->setCurrentRow(2);
    Click(sheet->okButton());
    ASSERT_TRUE(WaitUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], (std::pair<int, std::string>{1, "Media"}));
    sheet = SNCChooseArtworkType::begin(HostWindow(host), {"Front Cover"}, "", [&](int code, const std::string& type) {
        answers.emplace_back(code, type);
    });
    Click(sheet->cancelButton());
    ASSERT_TRUE(WaitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1].first, 0);
}

// SANE unloads its backends at sane_exit, and the test backend now and then
// loses a buffer of its reader: kept loaded, the leak checker can tell that
// allocation as the library's (suppressed in main.cpp) instead of an unknown one.
static void KeepSaneTestBackendLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&sane_init), &info) == 0 || !info.dli_fname)
        return;
    const std::string backend =
        std::filesystem::path(info.dli_fname).parent_path().string() + "/sane/libsane-test.so.1";
    dlopen(backend.c_str(), RTLD_NOW | RTLD_NODELETE);
}

TEST_F(ChooserWindow, ScanningThroughSaneAndFromAFile)
{
    KeepSaneTestBackendLoaded();
    // SANE's own test device.
    const std::string withTest = dir.path + "/sane-test";
    ASSERT_TRUE(Shell("mkdir -p " + Q(withTest) + " && echo test > " + Q(withTest + "/dll.conf") +
                      " && echo 'number_of_devices 1' > " + Q(withTest + "/test.conf")));
    auto host = SNCPanelHostBase::newWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Tags"));
    QWidget* window = HostWindow(host);
    std::vector<std::pair<int, std::string>> results;
    auto done = [&](int code, const std::string& png) { results.emplace_back(code, png); };
    {
        cztest::EnvScope config("SANE_CONFIG_DIR", withTest);
        ASSERT_TRUE(Shell("scanimage -d test:0 --format=pnm > " + Q(dir.path + "/expected.pnm")));
        auto dialog = BeginScanPictureDialog(window, czplatform::scan::SaneScanners(), done);
        ASSERT_TRUE(WaitUntil([&] { return !dialog->listing(); }, 20000));
        EXPECT_EQ(Items(dialog->sourcePicker()),
                  (std::vector<std::string>{"[grab from file]", "Noname frontend-tester"}));
        EXPECT_EQ(dialog->sourcePicker()->currentText().toStdString(), "Noname frontend-tester");
        EXPECT_TRUE(dialog->scanButton()->isEnabled());
        Screenshot(dialog->dialog(), "scan-dialog");
        Click(dialog->scanButton());
        ASSERT_TRUE(WaitUntil([&] { return results.size() == 1; }, 30000)) << dialog->scanError();
    }
    ASSERT_EQ(results[0].first, 1);
    ASSERT_GT(results[0].second.size(), 8u);
    EXPECT_EQ(results[0].second.substr(0, 8), "\x89PNG\r\n\x1A\n");
    std::ofstream(dir.path + "/scan.png", std::ios::binary) << results[0].second;
    EXPECT_EQ(Identify(dir.path + "/scan.png"), Identify(dir.path + "/expected.pnm"));
    EXPECT_NE(Identify(dir.path + "/scan.png"), "");

    // No scanner (SANE keeps its configuration for the process: the
    // library's own test covers a configuration without backends).
    auto none = BeginScanPictureDialog(window, std::make_shared<NoScanners>(), done);
    ASSERT_TRUE(WaitUntil([&] { return !none->listing(); }, 20000));
    EXPECT_EQ(Items(none->sourcePicker()), (std::vector<std::string>{"[grab from file]", "[no scanner found]"}));
    EXPECT_EQ(none->sourcePicker()->currentText().toStdString(), "[no scanner found]");
    EXPECT_FALSE(none->scanButton()->isEnabled());
    Screenshot(none->dialog(), "no-scanner");
    // A file instead: a JPEG comes back as PNG.
    ASSERT_FALSE(Picture(dir.path, "cover.jpg", "120x90 xc:#336699").empty());
    FilePanels().AnswerOpen(std::vector<std::string>{dir.path + "/cover.jpg"});
    none->sourcePicker()->setCurrentIndex(0);
    emit none->sourcePicker()->activated(0);
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1].first, 1);
    std::ofstream(dir.path + "/file.png", std::ios::binary) << results[1].second;
    EXPECT_EQ(Identify(dir.path + "/file.png"), "120x90");
    EXPECT_EQ(results[1].second.substr(0, 8), "\x89PNG\r\n\x1A\n");
}
