// The scanner page over a scripted scan engine, without a window: the
// status line and percentage for each poll, the estimate (not before ten
// files, paused time left out), the three most recent distinct covers in
// the order they were found, the completion (once), and leaving the page
// mid-scan (the engine stopped on another thread, no completion).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ui/image/KZImage.h"
#include "ui/library/CZScannerPage.h"
#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

namespace {

// A scan engine the test drives.
struct ScriptedEngine : CZScanEngine {
    std::mutex mutex;
    CZScanProgress now;
    std::vector<XMem> art;
    std::vector<std::string> calls;
    std::atomic<bool> paused{false};
    std::atomic<bool> stopped{false};
    // Where the engine was stopped and destroyed (kept beyond its life).
    std::shared_ptr<std::thread::id> stoppedOn = std::make_shared<std::thread::id>();
    std::shared_ptr<std::thread::id> destroyedOn = std::make_shared<std::thread::id>();
    ~ScriptedEngine() override { *destroyedOn = std::this_thread::get_id(); }

    void setScope(bool index, bool tags) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("scope ") + (index ? "index" : "-") + (tags ? " tags" : " -"));
    }
    void start() override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("start");
        now.running = true;
    }
    CZScanProgress progress() override {
        std::lock_guard<std::mutex> lock(mutex);
        return now;
    }
    void takeShownArt(XMem& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        out = XMem();
        if (!art.empty()) {
            out = std::move(art.front());
            art.erase(art.begin());
        }
    }
    void setPaused(bool p) override { paused = p; }
    void stop() override {
        *stoppedOn = std::this_thread::get_id();
        stopped = true;
    }
    void Set(uint32_t position, uint32_t total, uint32_t processed, uint32_t toProcess, bool waiting = false) {
        std::lock_guard<std::mutex> lock(mutex);
        now = {position, total, processed, toProcess, waiting, now.running};
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex);
        now.running = false;
    }
    void Cover(const KZBytes& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        XMem m;
        m.Set(bytes.data(), bytes.size());
        art.push_back(std::move(m));
    }
};

// Background runs kept until the test runs them, the newest first.
struct NewestFirstBackground : czui::UiBackground {
    std::vector<czui::UiBlock> queued;
    void Run(czui::UiBlock block) override { queued.push_back(std::move(block)); }
    void RunNewest() {
        czui::UiBlock b = std::move(queued.back());
        queued.pop_back();
        b();
    }
};

class TestScannerPage : public CZScannerPage {
public:
    static std::shared_ptr<TestScannerPage> create() {
        return std::shared_ptr<TestScannerPage>(new TestScannerPage);
    }
    czui::UiView* view() override {
        if (!mLoaded) {
            mLoaded = true;
            viewDidLoad();
        }
        return &mView;
    }
    void scannerChanged() override { ++changes; }
    int changes = 0;

private:
    bool mLoaded = false;
    czui::fake::FakeView mView{"scanner"};
};

struct CountingDelegate : CZScannerDelegate {
    int done = 0;
    CZScannerPage* page = nullptr;
    void scanDone(CZScannerPage* p) override {
        ++done;
        page = p;
    }
};

// A plain picture of one colour as PNG bytes.
KZBytes Png(uint8_t red, uint32_t width = 40, uint32_t height = 40) {
    auto rep = std::make_shared<czplatform::image::Image>();
    std::vector<uint8_t> px(size_t(width) * height * 4, 255);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i] = red;
    EXPECT_TRUE(rep->Create(width, height, 4, px));
    return *KZImage::withBitmap(rep)->exportPNG();
}

uint8_t RedOf(const KZImageRef& image) {
    return image && image->bitmap() ? image->bitmap()->Pixels()[0] : 0;
}

class ScannerPage : public FakeUiTest {
protected:
    explicit ScannerPage(bool manual = false) : FakeUiTest(manual) {
        KZDockProgress::ResetForTesting();
        CZScannerPage::SetEngineFactory([this] { return engine; });
    }
    ~ScannerPage() override {
        CZScannerPage::SetEngineFactory(nullptr);
        KZDockProgress::ResetForTesting();
    }

    // A page shown in a host, its clock the test's.
    std::shared_ptr<TestScannerPage> Show(bool onlyReadTags = true) {
        host = CZPanelHost::newEmptyWindow();
        page = TestScannerPage::create();
        page->clock = [this] { return clockMs; };
        page->setOnlyReadTags(onlyReadTags);
        host->setCurrentPanel(page);
        ui.Drain();
        return page;
    }
    // One poll: the timer's 0.2 s pass.
    void Tick() {
        clockMs += 200;
        ui.loop.Advance(CZScannerPage::kPollMs);
        ui.Drain();
    }

    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<SNCPanelHostBase> host;
    std::shared_ptr<TestScannerPage> page;
    uint32_t clockMs = 4294960000u;  // the tick counter wraps during the test
};

class ScannerPageManual : public ScannerPage {
protected:
    ScannerPageManual() : ScannerPage(true) {}
};

}  // namespace

TEST(ScannerTexts, RemainingTime) {
    const struct {
        uint64_t seconds;
        const char* text;
    } cases[] = {
        {90061, "1 Day 1 Hour Remaining"},   {86400, "1 Day 0 Hours Remaining"},
        {400000, "4 Days Remaining"},        {345599, "3 Days 23 Hours Remaining"},
        {7322, "2 Hours 2 Minutes Remaining"}, {14400, "4 Hours Remaining"},
        {3600, "1 Hour 0 Minutes Remaining"}, {125, "2 Minutes 5 Seconds Remaining"},
        {61, "1 Minute 1 Second Remaining"},  {300, "5 Minutes Remaining"},
        {240, "4 Minutes Remaining"},         {239, "3 Minutes 59 Seconds Remaining"},
        {45, "45 Seconds Remaining"},         {1, "1 Second Remaining"},
        {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CZScannerPage::RemainingText(c.seconds), c.text) << c.seconds;
}

TEST(ScannerTexts, StatusLine) {
    const struct {
        CZScanProgress p;
        bool paused;
        const char* text;
    } cases[] = {
        {{3, 10, 0, 0, false, true}, false, "Track 3 of 10"},
        {{10, 10, 0, 0, false, true}, false, "10 Tracks Scanned"},
        {{1, 1, 0, 0, false, true}, false, "1 Track Scanned"},
        {{0, 0, 0, 0, false, true}, false, "Indexing Tracks"},
        {{0, 0, 0, 0, true, true}, false, "Waiting For Existing Scanner"},
        {{3, 10, 0, 0, true, true}, true, "Paused"},
        {{3, 10, 0, 0, false, true}, true, "Paused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CZScannerPage::StatusText(c.p, c.paused), c.text) << c.text;
}

TEST_F(ScannerPage, TitleAndScopeFollowTheLaunch) {
    Show(true);
    EXPECT_EQ(page->strTitle(), "Indexing Library");
    EXPECT_EQ(WindowOf(host)->title, "Cadenzio - Indexing Library");
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"scope - tags", "start"}));
    page->panelWillClose();

    engine = std::make_shared<ScriptedEngine>();
    auto fingerprints = TestScannerPage::create();
    fingerprints->view();
    EXPECT_EQ(fingerprints->strTitle(), "Listening to Library");
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"scope - -", "start"}));
    fingerprints->panelWillClose();

    engine = std::make_shared<ScriptedEngine>();
    auto index = TestScannerPage::create();
    index->setOnlyIndexTracks(true);
    index->setOnlyReadTags(true);
    index->view();
    index->startScanning();  // a second start keeps the engine it has
    EXPECT_EQ(index->strTitle(), "Indexing Library");
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"scope index tags", "start"}));
    index->panelWillClose();
}

TEST_F(ScannerPage, PollsShowCountsPercentAndDock) {
    Show();
    Tick();
    EXPECT_EQ(page->strStatus(), "Indexing Tracks");
    EXPECT_EQ(page->percentDone(), 0);
    engine->Set(3, 10, 0, 7);
    Tick();
    EXPECT_EQ(page->strStatus(), "Track 3 of 10");
    EXPECT_EQ(page->percentDone(), 30);
    // The list being built again, or another scanner holding the lock,
    // leaves the bar where it was.
    engine->Set(0, 0, 0, 7);
    Tick();
    EXPECT_EQ(page->strStatus(), "Indexing Tracks");
    EXPECT_EQ(page->percentDone(), 30);
    engine->Set(5, 10, 0, 7, true);
    Tick();
    EXPECT_EQ(page->strStatus(), "Waiting For Existing Scanner");
    EXPECT_EQ(page->percentDone(), 30);
    page->onPause(true);
    EXPECT_TRUE(engine->paused);
    Tick();
    EXPECT_EQ(page->strStatus(), "Paused");
    page->onPause(false);
    EXPECT_FALSE(engine->paused);
    engine->Set(10, 10, 7, 7);
    Tick();
    EXPECT_EQ(page->strStatus(), "10 Tracks Scanned");
    EXPECT_EQ(page->percentDone(), 100);
    EXPECT_EQ(ui.dock.calls, (std::vector<std::string>{"show 0.3", "show 0.3 paused", "show 1"}));
    // A count beyond 2^32 / 100 files still gives its percentage.
    engine->Set(3000000000u, 4000000000u, 0, 1);
    Tick();
    EXPECT_EQ(page->percentDone(), 75);
}

TEST_F(ScannerPage, EstimateWaitsForTenFilesAndLeavesPausesOut) {
    Show();
    engine->Set(5, 100, 5, 100);
    Tick();  // the clock starts at the first processed file
    EXPECT_EQ(page->strRemaining(), "");
    engine->Set(10, 100, 9, 100);
    for (int i = 0; i < 49; ++i)
        Tick();
    EXPECT_EQ(page->strRemaining(), "");
    // 10 of 100 files in 10 s (fifty polls): 90 s to go.
    engine->Set(11, 100, 10, 100);
    Tick();
    EXPECT_EQ(page->strRemaining(), "1 Minute 30 Seconds Remaining");
    // A pause of a minute changes nothing: its time is not counted.
    page->onPause(true);
    for (int i = 0; i < 300; ++i)
        Tick();
    EXPECT_EQ(page->strRemaining(), "1 Minute 30 Seconds Remaining");
    page->onPause(false);
    // 20 of 100 after 20 s of scanning: 80 s to go.
    for (int i = 0; i < 49; ++i)
        Tick();
    engine->Set(21, 100, 20, 100);
    Tick();
    EXPECT_EQ(page->strRemaining(), "1 Minute 20 Seconds Remaining");
}

TEST_F(ScannerPage, ThreeMostRecentDistinctCoversInTheOrderFound) {
    NewestFirstBackground decoder;
    czui::SetBackground(&decoder);
    Show();
    const KZBytes red1 = Png(1), red2 = Png(2), red3 = Png(3), red4 = Png(4);
    KZBytes broken = red4;
    broken.resize(60);  // a PNG cut short: no picture
    // A sound picture wider than the image kit's cap is not decoded either.
    const czplatform::image::DecodeLimits caps;
    const KZBytes wide = Png(9, caps.maxSide + 1, 1);
    for (const KZBytes& cover : {red1, red1, KZBytes{1, 2, 3}, broken, wide, red2, red3, red4}) {
        engine->Cover(cover);
        Tick();
    }
    // The same cover twice is decoded once, too few bytes not at all.
    ASSERT_EQ(decoder.queued.size(), 6u);
    // The later covers finish first: nothing is placed before the first.
    while (decoder.queued.size() > 1)
        decoder.RunNewest();
    ui.Drain();
    for (const KZImageRef& c : page->covers())
        EXPECT_EQ(c, nullptr);
    decoder.RunNewest();
    ui.Drain();
    // The broken and the wide cover took no slot; the fourth distinct one
    // replaced the first.
    EXPECT_EQ(RedOf(page->covers()[0]), 4);
    EXPECT_EQ(RedOf(page->covers()[1]), 2);
    EXPECT_EQ(RedOf(page->covers()[2]), 3);
    page->panelWillClose();
    while (!decoder.queued.empty())
        decoder.RunNewest();  // the engine's stop
    czui::SetBackground(nullptr);
}

TEST_F(ScannerPage, CompletionRunsOnceAndReplacesThePage) {
    Show();
    int callbacks = 0;
    auto delegate = std::make_shared<CountingDelegate>();
    auto next = std::make_shared<TestPanel>("Next", &ui.log);
    page->setCallback([&] { ++callbacks; });
    page->setDelegate(delegate);
    page->setPanelAdvanceTo(next);
    engine->Set(4, 4, 4, 4);
    Tick();
    engine->End();
    Tick();
    Tick();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(delegate->done, 1);
    EXPECT_EQ(delegate->page, page.get());
    EXPECT_EQ(host->currentPanel(), next);
    EXPECT_EQ(ui.dock.calls.back(), "hide");
    ASSERT_TRUE(ui.RunUntil([&] { return engine->stopped.load(); }));

    // A completion that leaves the page in place still runs once.
    engine = std::make_shared<ScriptedEngine>();
    int again = 0;
    Show();
    page->setCallback([&] { ++again; });
    engine->End();
    for (int i = 0; i < 5; ++i)
        Tick();
    EXPECT_EQ(again, 1);
}

TEST_F(ScannerPage, LeavingMidScanStopsTheEngineElsewhereWithoutCompletion) {
    Show();
    int callbacks = 0;
    auto delegate = std::make_shared<CountingDelegate>();
    page->setCallback([&] { ++callbacks; });
    page->setDelegate(delegate);
    engine->Set(3, 10, 2, 10);
    Tick();
    std::weak_ptr<ScriptedEngine> weakEngine = engine;
    engine.reset();
    WindowOf(host)->UserClose();
    EXPECT_FALSE(page->hasEngine());
    ASSERT_TRUE(ui.RunUntil([&] { return weakEngine.expired(); }));
    Tick();
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(delegate->done, 0);
    EXPECT_EQ(ui.loop.ActiveTimers(), 0u);
}

TEST_F(ScannerPage, EscapeGoesBackToTheLauncherAndStopsTheScan) {
    host = CZPanelHost::newEmptyWindow();
    auto launcher = std::make_shared<TestPanel>("Launcher", &ui.log, PanelAnswers{.root = true, .launcher = true});
    host->setCurrentPanel(launcher);
    page = TestScannerPage::create();
    int callbacks = 0;
    page->setCallback([&] { ++callbacks; });
    host->setCurrentPanel(page);
    ui.Drain();
    ASSERT_TRUE(page->hasEngine());
    WindowOf(host)->PressEscape();
    ui.Drain();
    EXPECT_EQ(host->currentPanel(), launcher);
    EXPECT_FALSE(page->hasEngine());
    ASSERT_TRUE(ui.RunUntil([&] { return engine->stopped.load(); }));
    EXPECT_EQ(callbacks, 0);
    // A page that is itself the root stays.
    auto alone = CZPanelHost::newEmptyWindow();
    auto rootPage = TestScannerPage::create();
    alone->setCurrentPanel(rootPage);
    rootPage->panelCancel();
    EXPECT_EQ(alone->currentPanel(), rootPage);
    rootPage->panelWillClose();
}

TEST_F(ScannerPageManual, StopAndLastReferenceBelongToTheStoppingThread) {
    Show();
    const auto stoppedOn = engine->stoppedOn, destroyedOn = engine->destroyedOn;
    std::weak_ptr<ScriptedEngine> weakEngine = engine;
    engine.reset();
    page->panelWillClose();
    // Nothing stopped on the main thread: the stop waits for its thread.
    EXPECT_FALSE(weakEngine.lock()->stopped);
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        ui.manual.RunNext();
    });
    worker.join();
    EXPECT_TRUE(weakEngine.expired());
    EXPECT_EQ(*stoppedOn, workerId);
    EXPECT_EQ(*destroyedOn, workerId);
}
