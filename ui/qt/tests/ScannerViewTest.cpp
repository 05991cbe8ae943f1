// The scanner page in a real window over the real library scan of a small
// library: twenty tracks made by sox, flac, lame and oggenc in four albums,
// each album's cover written into its tracks by our own tag writers.  The
// texts advance, a pause holds the estimate, the page shows three distinct
// covers, the completion runs once; closing the window mid-scan returns at
// once while the engine stops on another thread and the event loop keeps
// turning.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "decode/host/SnDecoder.h"
#include "library/watch/WatchedFolderList.h"
#include "tags/model/NTag.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/ScannerView.h"

using namespace czuitest;

namespace {

std::string Q1(const std::string& s) {
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// One track's tags and its album's cover through the decoder module's own
// tag writer.
bool WriteTags(const std::string& path, const std::string& album, int track, const std::string& cover) {
    NTag tags;
    tags.Add(L"Title", XStr::FromUTF8(("Track " + std::to_string(track)).c_str()).p);
    tags.Add(L"Album", XStr::FromUTF8(album.c_str()).p);
    tags.Add(L"Artist", L"Scanner Test");
    const std::string jpeg = cztest::ReadFile(cover);
    XMem picture;
    picture.Set(jpeg.data(), jpeg.size());
    tags.AddData(NTag::MakeArtworkName(1, XStr(L"Front Album Cover"), XStr()).p, picture);
    XMem raw;
    if (!tags.ToRaw(raw))
        return false;
    clSnDecoder host;
    const XStr x = PathFromBytes(path.c_str());
    const STNStdReport silent{0, 0, 0};
    if (!host.LoadFor(x.p, &silent))
        return false;
    STDecoderQuery q{};
    q.Text1 = x.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    return host.Set(L"IDTags", &q) == 1;
}

struct Album {
    const char* name;
    const char* colour;  // of its cover
    uint8_t r, g, b;
};
constexpr Album kAlbums[] = {
    {"Wave and AIFF", "red", 255, 0, 0},
    {"FLAC", "lime", 0, 255, 0},
    {"MP3", "blue", 0, 0, 255},
    {"Ogg Vorbis", "yellow", 255, 255, 0},
};

// Makes the library in the folder; false when a tool failed.
bool MakeLibrary(const std::string& folder, const std::string& scratch) {
    bool ok = true;
    for (int a = 0; a < 4 && ok; ++a) {
        const std::string album = folder + "/" + kAlbums[a].name;
        const std::string cover = scratch + "/cover" + std::to_string(a) + ".jpg";
        ok = Run("mkdir -p " + Q1(album)) &&
             Run(std::string("convert -size 300x300 xc:") + kAlbums[a].colour + " " + Q1(cover));
        for (int t = 1; t <= 5 && ok; ++t) {
            const std::string base = album + "/" + std::to_string(t);
            const std::string wav = base + ".wav";
            ok = Run("sox -q -R -n -r 44100 -c 2 -b 16 " + Q1(wav) + " synth 2 sine " +
                     std::to_string(200 + 40 * t + 300 * a) + " gain -6");
            std::string track = wav;
            if (ok && a == 0 && t > 3) {
                track = base + ".aif";
                ok = Run("sox -q " + Q1(wav) + " " + Q1(track)) && unlink(wav.c_str()) == 0;
            } else if (ok && a == 1) {
                track = base + ".flac";
                ok = Run("flac -s -f -o " + Q1(track) + " " + Q1(wav)) && unlink(wav.c_str()) == 0;
            } else if (ok && a == 2) {
                track = base + ".mp3";
                ok = Run("lame --quiet -b 128 " + Q1(wav) + " " + Q1(track)) && unlink(wav.c_str()) == 0;
            } else if (ok && a == 3) {
                track = base + ".ogg";
                ok = Run("oggenc -Q -q 2 -o " + Q1(track) + " " + Q1(wav)) && unlink(wav.c_str()) == 0;
            }
            ok = ok && WriteTags(track, kAlbums[a].name, t, cover);
        }
    }
    return ok;
}

// The library, made once for every test process of the build (ctest runs
// each test in a process of its own) under a lock, and kept in the build
// tree; empty when it could not be made.
const std::string& Library() {
    static std::string folder;
    static std::once_flag once;
    std::call_once(once, [] {
        // The name changes with what the library holds.
        const std::string root = std::string(CZ_BINARY_DIR) + "/fixtures";
        const std::string dir = root + "/scanner-library-4x5-covers";
        std::filesystem::create_directories(root);
        const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            if (lock >= 0)
                close(lock);
            return;
        }
        if (!cztest::Exists(dir + "/music")) {
            const std::string work = dir + ".tmp" + std::to_string(getpid());
            std::filesystem::remove_all(work);
            std::filesystem::create_directories(work);
            if (MakeLibrary(work + "/music", work)) {
                std::filesystem::remove_all(dir);
                rename(work.c_str(), dir.c_str());
            }
            std::filesystem::remove_all(work);
        }
        close(lock);
        if (cztest::Exists(dir + "/music"))
            folder = dir + "/music";
    });
    return folder;
}

// Which album a cover shows, by its colour; -1 for none.
int AlbumOf(const KZImageRef& cover) {
    if (!cover || !cover->bitmap())
        return -1;
    const auto& bitmap = *cover->bitmap();
    const size_t centre = (size_t(bitmap.Height() / 2) * bitmap.Width() + bitmap.Width() / 2) * bitmap.Channels();
    const uint8_t* p = &bitmap.Pixels()[centre];
    for (int a = 0; a < 4; ++a)
        if (std::abs(p[0] - kAlbums[a].r) < 40 && std::abs(p[1] - kAlbums[a].g) < 40 &&
            std::abs(p[2] - kAlbums[a].b) < 40)
            return a;
    return -1;
}

// The page of the tests: it remembers every text and cover it showed, and
// can be told to do something at each change.
// What the page showed, kept apart from it: the scan's end lets the page
// go, as in the program, and the test reads this afterwards.
struct ScanRecord {
    std::vector<std::string> statuses;
    std::vector<int> coversShown;  // albums, in the order they came
    std::set<int> inSlots;         // albums of the covers in the slots last shown
    int percentDone = 0;
    int changes = 0;
};

class RecordingScannerView : public CZScannerView {
public:
    static std::shared_ptr<RecordingScannerView> create() {
        return std::shared_ptr<RecordingScannerView>(new RecordingScannerView);
    }
    const std::shared_ptr<ScanRecord> record = std::make_shared<ScanRecord>();

protected:
    void scannerChanged() override {
        CZScannerView::scannerChanged();
        ScanRecord& r = *record;
        if (r.statuses.empty() || r.statuses.back() != strStatus())
            r.statuses.push_back(strStatus());
        r.inSlots.clear();
        for (const KZImageRef& c : covers()) {
            if (c && !seen.count(c.get())) {
                seen.insert(c.get());
                r.coversShown.push_back(AlbumOf(c));
            }
            if (c)
                r.inSlots.insert(AlbumOf(c));
        }
        r.percentDone = percentDone();
        ++r.changes;
    }

private:
    std::set<const KZImage*> seen;
};

// The library's engine, with where and when its stop ran.
struct ObservedEngine : CZScanEngine {
    std::shared_ptr<CZScanEngine> inner = NewLibraryScanEngine();
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::thread::id> stoppedOn = std::make_shared<std::thread::id>();
    void setScope(bool i, bool t) override { inner->setScope(i, t); }
    void start() override { inner->start(); }
    CZScanProgress progress() override { return inner->progress(); }
    void takeShownArt(XMem& out) override { inner->takeShownArt(out); }
    void setPaused(bool p) override { inner->setPaused(p); }
    void stop() override {
        *stoppedOn = std::this_thread::get_id();
        inner->stop();
        *stopped = true;
    }
};

class ScannerView : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_FALSE(Library().empty()) << "the library could not be made";
        WatchedFolderList folders(false);
        XStrList list;
        list.Add(PathFromBytes(Library().c_str()));
        folders.SetFolders(list);
        CZScannerPage::SetEngineFactory([this] {
            auto e = std::make_shared<ObservedEngine>();
            engines.push_back(e);
            return e;
        });
    }
    void TearDown() override {
        CZScannerPage::SetEngineFactory(nullptr);
        UiTest::TearDown();
        // Every engine has stopped before the profile goes.
        for (const auto& e : engines)
            EXPECT_TRUE(WaitUntil([&] { return e->stopped->load(); }, 60000));
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir.path + "/XRegistry"};
    std::vector<std::shared_ptr<ObservedEngine>> engines;
};

}  // namespace

TEST_F(ScannerView, ScansTheLibraryShowingProgressCoversAndPause) {
    // Each file takes a while, so that every album stays in view for
    // several polls, and the estimate (which counts the files handed out)
    // shows at least a second left for a while with four slots.
    cztest::EnvScope pace("CZ_TEST_WORKER_PACE_MS", "1000");
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    // The page only through the host, as the program holds it: its
    // completion takes it away.
    HostHeld<RecordingScannerView> page;
    std::shared_ptr<ScanRecord> record;
    int completions = 0;
    {
        auto shown = RecordingScannerView::create();
        page = shown;
        record = shown->record;
        shown->setOnlyReadTags(true);
        shown->setCallback([&] {
            ++completions;
            host->setCurrentPanel(nullptr);
        });
        host->setCurrentPanel(shown);
    }
    QWidget* window = HostWindow(host);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(page->titleLabel()->text(), "Indexing Library");
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Indexing Library");
    Screenshot(window, "started");

    ASSERT_TRUE(WaitUntil([&] {
        return page.expired() || (page->strStatus().rfind("Track ", 0) == 0 && record->coversShown.size() >= 2);
    }, 120000));
    ASSERT_EQ(completions, 0) << "the scan ended before it was seen under way";
    Screenshot(window, "mid-scan");
    // Paused once the estimate shows (ten files handed out): for several
    // polls the status says so and the estimate stands still.
    ASSERT_TRUE(WaitUntil([&] { return page.expired() || !page->strRemaining().empty(); }, 120000));
    ASSERT_EQ(completions, 0) << "the scan ended before it could be paused";
    Click(page->pauseSwitch());
    EXPECT_TRUE(page->isPaused());
    // A file the scan was handing out as the pause came still goes out
    // (once a worker is free, which on a loaded machine takes a while); from
    // then on the estimate stands while the time goes by.
    ASSERT_TRUE(WaitUntil([&] { return engines.back()->progress().pauseHeld; }, 120000));
    int changes = record->changes;
    ASSERT_TRUE(WaitUntil([&] { return record->changes >= changes + 2; }, 60000));
    const std::string estimate = page->strRemaining();
    changes = record->changes;
    ASSERT_TRUE(WaitUntil([&] { return record->changes >= changes + 5; }, 60000));
    EXPECT_EQ(page->strStatus(), "Paused");
    EXPECT_EQ(page->strRemaining(), estimate);
    EXPECT_EQ(page->statusLabel()->text(), "Paused");
    Screenshot(window, "paused");
    Click(page->pauseSwitch());
    EXPECT_FALSE(page->isPaused());

    ASSERT_TRUE(WaitUntil([&] { return completions > 0; }, 240000)) << "the scan did not end";
    ProcessEvents();
    EXPECT_EQ(completions, 1);

    // The texts went from the counts to the end.
    std::vector<std::string> counts;
    for (const std::string& s : record->statuses)
        if (s.rfind("Track ", 0) == 0)
            counts.push_back(s);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front().substr(counts.front().size() - 6), " of 20");
    EXPECT_EQ(record->statuses.back(), "20 Tracks Scanned");
    EXPECT_EQ(record->percentDone, 100);

    // Distinct covers, each once; the last three stand in the slots.
    const std::vector<int>& shown = record->coversShown;
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(std::set<int>(shown.begin(), shown.end()).size(), shown.size());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "a cover of no album";
    EXPECT_EQ(record->inSlots, std::set<int>(shown.end() - 3, shown.end()));
}

TEST_F(ScannerView, ClosingMidScanReturnsAtOnceWhileTheEngineStops) {
    // A scan that would take minutes.
    cztest::EnvScope pace("CZ_TEST_WORKER_PACE_MS", "60000");
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    // The page only through the host, as the program holds it: closing
    // the window lets it go while its engine stops.
    HostHeld<RecordingScannerView> page;
    int completions = 0;
    {
        auto shown = RecordingScannerView::create();
        page = shown;
        shown->setOnlyReadTags(true);
        shown->setCallback([&] { ++completions; });
        host->setCurrentPanel(shown);
    }
    ASSERT_TRUE(WaitUntil([&] { return page.expired() || page->strStatus().rfind("Track ", 0) == 0; }, 120000));
    ASSERT_TRUE(page) << "the host holds the page it shows";
    Screenshot(HostWindow(host), "mid-scan");
    ASSERT_EQ(engines.size(), 1u);
    const auto engine = engines[0];

    // The event loop turns while the engine stops: a timer counts its turns.
    std::atomic<int> turnsDuringStop{0};
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        if (!engine->stopped->load())
            ++turnsDuringStop;
    });
    turns.start(5);
    HostWindow(host)->close();
    EXPECT_FALSE(page && page->hasEngine());
    ASSERT_TRUE(WaitUntil([&] { return engine->stopped->load(); }, 60000));
    EXPECT_NE(*engine->stoppedOn, std::this_thread::get_id());
    EXPECT_GE(turnsDuringStop.load(), 1);
    ProcessEvents();
    EXPECT_EQ(completions, 0);
}
