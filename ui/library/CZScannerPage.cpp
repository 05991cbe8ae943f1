/*
 * Runs a library scan behind a page and turns its polls into the texts, percentage and covers the
 * page shows. A main loop timer drives timerTick, which reads the engine's progress, passes new
 * covers to background decoding and, once the scan has ended, calls finished to hand over to the
 * completion. Page state is touched on the main thread only: background work posts its results
 * back and holds the page weakly. Stopping the engine can block, so both closing and destroying
 * the page pass it to StopInBackground.
 */
#include "ui/library/CZScannerPage.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/system/AppLog.h"
#include "base/system/XSystem.h"
#include "base/text/Crc32.h"
#include "library/scan/ScanEngine.h"
#include "platform/ui/UiServices.h"

namespace {

// ---------------------------------------------------------------- the library's engine

class LibraryScanEngine : public CZScanEngine {
public:
    // Indexing takes precedence when both flags are set; with neither, the engine's own settings
    // stay as they are.
    void setScope(bool onlyIndexTracks, bool onlyReadTags) override {
        if (onlyIndexTracks)
            mEngine.OnlyIndexTracks = true;
        else if (onlyReadTags)
            mEngine.OnlyReadTags = true;
    }
    void start() override { mEngine.StartScan(); }
    CZScanProgress progress() override {
        CZScanProgress p;
        bool waiting = false;
        p.running = mEngine.GetProgress(p.position, p.total, p.processed, p.toProcess, waiting);
        p.waiting = waiting;
        p.pauseHeld = mEngine.PauseHeld;
        return p;
    }
    void takeShownArt(XMem& out) override { mEngine.TakeShownArt(out); }
    void setPaused(bool paused) override { mEngine.Paused = paused; }
    void stop() override { mEngine.Stop(); }

private:
    clsFingerPrintDatabase mEngine;
};

struct EngineFactory {
    std::mutex mutex;
    std::function<std::shared_ptr<CZScanEngine>()> make;
};

EngineFactory& Factory() {
    static EngineFactory factory;
    return factory;
}

std::shared_ptr<CZScanEngine> NewEngine() {
    std::function<std::shared_ptr<CZScanEngine>()> make;
    {
        // The factory is copied under the lock and called outside it, so one that itself calls
        // SetEngineFactory does not deadlock on the mutex.
        std::lock_guard<std::mutex> lock(Factory().mutex);
        make = Factory().make;
    }
    return make ? make() : NewLibraryScanEngine();
}

// A cover for the page: decoded under the image kit's pixel cap and kept at
// display size; null for bytes that are no picture the kit reads.
KZImageRef DecodeCover(const XMem& bytes) {
    KZImageRef image = KZImage::imageWithWebPAuto(bytes.ptr, size_t(bytes.size));
    if (!image)
        return nullptr;
    const czui::UiSize px = image->sizeInPixels();
    // The longer side decides and pictures are never enlarged: 1024 x 512 gives 0.25 and so 256 x
    // 128. For 2000 x 3 the height would floor to 0, hence the minimum of 1 pixel below.
    const double scale = std::min(1.0, double(CZScannerPage::kCoverPixels) / std::max(px.w, px.h));
    if (scale >= 1.0)
        return image;
    return image->resizeImageTo({std::max(1.0, std::floor(px.w * scale)), std::max(1.0, std::floor(px.h * scale))});
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

// Stops the engine on a thread of its own, which also drops the last
// reference, so that the engine (its scan thread, its slots and their worker
// processes) ends there and never on the caller's thread.
void StopInBackground(std::shared_ptr<CZScanEngine> engine) {
    if (!engine)
        return;
    // The closure shares a holder instead of the engine itself: copies of the closure left on the
    // calling thread then keep only the holder alive, and the reset on the background thread drops
    // the engine reference.
    auto holder = std::make_shared<std::shared_ptr<CZScanEngine>>(std::move(engine));
    try {
        czui::Background().Run([holder] {
            (*holder)->stop();
            holder->reset();
        });
    } catch (const std::exception& e) {
        // Without a thread the engine is left to end its scan by itself:
        // stopping it here would hold the main thread.
        AppLog::Write(std::string("Scanner: no thread to stop the scan on: ") + e.what() + "\n");
        // The vector is allocated and never freed, so no static destructor ends these engines at
        // program exit.
        static auto* left = new std::vector<std::shared_ptr<CZScanEngine>>;
        left->push_back(std::move(*holder));
    }
}

}  // namespace

std::shared_ptr<CZScanEngine> NewLibraryScanEngine() {
    return std::make_shared<LibraryScanEngine>();
}

void CZScannerPage::SetEngineFactory(std::function<std::shared_ptr<CZScanEngine>()> factory) {
    std::lock_guard<std::mutex> lock(Factory().mutex);
    Factory().make = std::move(factory);
}

// ---------------------------------------------------------------- texts

std::string CZScannerPage::RemainingText(uint64_t s) {
    const uint64_t days = s / 86400;
    // Whole hours less those already counted as days: 90000 seconds are 25 hours, so 1 day and 1
    // hour.
    const uint64_t hours = s / 3600 - 24 * days;
    const uint64_t minutes = (s - 3600 * (s / 3600)) / 60;
    const uint64_t seconds = (s - 3600 * (s / 3600)) % 60;
    const std::string dayText = Plural(days, " Day", " Days"), hourText = Plural(hours, " Hour", " Hours"),
                      minuteText = Plural(minutes, " Minute", " Minutes"),
                      secondText = Plural(seconds, " Second", " Seconds");
    std::string text;
    // The smaller unit appears only while the larger one is low (under 4 days, 4 hours or 4
    // minutes): 14399 seconds read "3 Hours 59 Minutes", 14400 just "4 Hours".
    if (s >= 86400)
        text = s < 4 * 86400 ? dayText + " " + hourText : dayText;
    else if (hours > 0)
        text = hours <= 3 ? hourText + " " + minuteText : hourText;
    else if (s >= 60)
        text = s <= 239 ? minuteText + " " + secondText : minuteText;
    else if (seconds > 0)
        text = secondText;
    return text.empty() ? text : text + " Remaining";
}

std::string CZScannerPage::StatusText(const CZScanProgress& p, bool paused) {
    if (paused)
        return "Paused";
    if (p.waiting)
        return "Waiting For Existing Scanner";
    // This has to precede the comparison of position and total, or an unbuilt list, 0 of 0, would
    // read "0 Tracks Scanned".
    if (p.total == 0)
        return "Indexing Tracks";
    if (p.position == p.total)
        return p.total == 1 ? "1 Track Scanned" : std::to_string(p.total) + " Tracks Scanned";
    return "Track " + std::to_string(p.position) + " of " + std::to_string(p.total);
}

// ---------------------------------------------------------------- life

CZScannerPage::CZScannerPage() : clock(GetTickCountMs32) {}

CZScannerPage::~CZScannerPage() {
    if (mTimer)
        czui::MainLoop().Cancel(mTimer);
    // A page dropped without being closed still never waits for its scan.
    StopInBackground(std::move(mEngine));
}

void CZScannerPage::viewDidLoad() {
    m_dockProgress = std::make_unique<KZDockProgress>();
    startScanning();
}

void CZScannerPage::startScanning() {
    // A page has one engine at a time, and one that has finished does not scan again.
    if (mEngine || mFinished)
        return;
    mEngine = NewEngine();
    mTitle = titleForScope();
    // What the first poll says while the scan lists the library.
    mStatus = StatusText({}, mPaused);
    mEngine->setScope(mOnlyIndexTracks, mOnlyReadTags);
    mEngine->start();
    // The timer holds the page weakly, so polling does not keep a dropped page alive.
    std::weak_ptr<SNCPanel> weak = weak_from_this();
    mTimer = czui::MainLoop().Every(kPollMs, [weak] {
        if (auto self = std::static_pointer_cast<CZScannerPage>(weak.lock()))
            self->timerTick();
    });
    scannerChanged();
}

void CZScannerPage::timerTick() {
    if (!mEngine)
        return;
    const bool paused = mPaused;
    const CZScanProgress p = mEngine->progress();
    if (!p.running) {
        finished();
        return;
    }
    XMem art;
    mEngine->takeShownArt(art);
    if (art.size)
        newWaitingToShowArt(std::move(art));
    // The first poll with a processed file starts the estimate's clock, which leaves the time
    // spent listing the library out of it.
    if (p.processed > 0)
        updateEstimate(p.processed, p.toProcess);
    mStatus = StatusText(p, paused);
    // While paused, waiting or listing, the last percentage stays. The product is widened because
    // position * 100 overflows 32 bits from 42949673 files on.
    if (!paused && !p.waiting && p.total != 0)
        mPercentDone = int(uint64_t(p.position) * 100 / p.total);
    if (m_dockProgress)
        m_dockProgress->show(mPercentDone / 100.0, paused);
    scannerChanged();
}

void CZScannerPage::updateEstimate(uint32_t processed, uint32_t toProcess) {
    const uint32_t now = clock();
    if (!ResetClockFromFirstFile) {
        TimeStartScan = now;
        ResetClockFromFirstFile = true;
    }
    // Under ten files are too few to project from, so the previous text stays.
    if (processed < 10)
        return;
    // 32-bit arithmetic throughout: the tick counter wraps, the differences
    // stay right.
    uint32_t elapsed = now - (TimeStartScan + ExtraPausedTime);
    // Takes off the pause still running, which freezes the elapsed time: started at 1000, paused
    // at 5000, now 9000 gives 8000 - 4000 = 4000 ms.
    if (mPaused)
        elapsed -= now - PauseTimeStart;
    const double share = double(processed) * 100.0 / double(toProcess ? toProcess : 1);
    if (share == 0)
        return;
    // Projects the whole duration from the share done: 50 of 200 files in 20000 ms is 25 percent,
    // so 80000 ms in total and 60 seconds remaining.
    const int64_t total = int64_t(double(elapsed) * 100.0 / share);
    // More files processed than announced would make this negative; it is held at 0, which gives
    // an empty text.
    const int64_t remainingMs = std::max<int64_t>(total - int64_t(elapsed), 0);
    mRemaining = RemainingText(uint64_t(remainingMs / 1000));
}

void CZScannerPage::newWaitingToShowArt(XMem bytes) {
    if (bytes.size < 10)
        return;
    const uint32_t crc = Crc32(bytes.ptr, size_t(bytes.size));
    // The CRC is recorded before decoding, so a cover that fails to decode is not tried again
    // either.
    if (!crcsAlreadyShown.insert(crc).second)
        return;
    // Numbers are given only after the checks above, and each must get an entry in mDecodedCovers,
    // null included: a gap would hold back all later covers.
    const uint64_t number = mCoversAskedFor++;
    std::weak_ptr<SNCPanel> weak = weak_from_this();
    auto shared = std::make_shared<XMem>(std::move(bytes));
    // Runs on the decoding thread but only posts; the page is locked and its map changed on the
    // main thread.
    auto deliver = [weak, number](KZImageRef image) {
        czui::MainLoop().Post([weak, number, image = std::move(image)] {
            if (auto self = std::static_pointer_cast<CZScannerPage>(weak.lock())) {
                self->mDecodedCovers[number] = image;
                self->placeDecodedCovers();
            }
        });
    };
    try {
        czui::Background().Run([shared, deliver] { deliver(DecodeCover(*shared)); });
    } catch (const std::exception&) {
        // No thread to decode on: the cover is skipped like one that does
        // not decode, and those after it still come.
        mDecodedCovers[number] = nullptr;
        placeDecodedCovers();
    }
}

void CZScannerPage::placeDecodedCovers() {
    bool changed = false;
    // Places the unbroken run from the next number due: if cover 1 arrives before cover 0 it
    // waits, and the arrival of 0 places both.
    for (auto it = mDecodedCovers.find(mCoversPlaced); it != mDecodedCovers.end();
         it = mDecodedCovers.find(mCoversPlaced)) {
        KZImageRef image = std::move(it->second);
        mDecodedCovers.erase(it);
        ++mCoversPlaced;
        if (!image)
            continue;  // no picture: skipped, its CRC stays known
        const uint32_t slot = artItemsWalk;
        // The slots go round 0, 1, 2, 0, so a fourth cover replaces the oldest.
        artItemsWalk = (slot + 1) % 3;
        mCovers[slot] = std::move(image);
        changed = true;
    }
    if (changed)
        scannerChanged();
}

void CZScannerPage::onPause(bool paused) {
    const uint32_t now = clock();
    // A repeated call must stop here, or it would restart the running pause or add the last one
    // twice.
    if (paused == mPaused)
        return;
    mPaused = paused;
    if (!paused)
        ExtraPausedTime += now - PauseTimeStart;
    else
        PauseTimeStart = now;
    if (mEngine)
        mEngine->setPaused(paused);
    scannerChanged();
}

void CZScannerPage::finished() {
    if (mFinished)
        return;
    mFinished = true;
    // The completion usually replaces the page, which lets the host drop
    // it: the page keeps itself until the end of this call.
    std::shared_ptr<SNCPanel> self = shared_from_this();
    if (mTimer) {
        czui::MainLoop().Cancel(mTimer);
        mTimer = 0;
    }
    // The copy keeps the function alive while it runs, since closing the page from inside it
    // clears mCallback.
    if (std::function<void()> callback = mCallback)
        callback();
    if (std::shared_ptr<CZScannerDelegate> delegate = mDelegate)
        delegate->scanDone(this);
    // Read after the callback and delegate on purpose of order: if either closed the page,
    // panelWillClose has cleared this panel and nothing is advanced to.
    if (SNCPanelPtr next = mPanelAdvanceTo)
        if (auto host = panelHost.lock())
            host->setCurrentPanel(next);
}

void CZScannerPage::panelCancel() {
    auto host = panelHost.lock();
    // Without a host or a root panel, or when this page is the root itself, there is nowhere to
    // return to and the scan goes on.
    if (host && host->rootPanel() && host->rootPanel().get() != this)
        host->returnToRoot();
}

void CZScannerPage::panelWillClose() {
    if (m_dockProgress)
        m_dockProgress->invalidate();
    m_dockProgress.reset();
    mCallback = nullptr;
    mPanelAdvanceTo = nullptr;
    if (mTimer) {
        czui::MainLoop().Cancel(mTimer);
        mTimer = 0;
    }
    if (!mEngine)
        return;
    // The move leaves mEngine null, so the destructor finds nothing more to stop.
    StopInBackground(std::move(mEngine));
}
