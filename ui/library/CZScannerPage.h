// The scanner page every module starts with: it brings the library database
// up to date.  When its view loads it creates the library scan engine,
// starts it and polls it five times a second; it shows a title, a status
// line with counts, an estimate of the time remaining, a progress bar, a
// pause switch and the three most recent distinct covers the scan came
// across, mirrors the progress in the dock, and when the scan thread has
// ended hands over to its completion (a block, a delegate or a panel to
// advance to), once.  Leaving the page stops the engine on a thread of its
// own: the main thread never waits for a scan to end.
//
// CZScannerPage is the page without its widgets (tested without a window);
// CZScannerView (ui/qt/library) shows it.  Everything runs on the main
// thread; covers are decoded on background threads and come back in the
// order they were found.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/text/XMem.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/image/KZImage.h"
#include "ui/progress/KZDockProgress.h"

// One poll of a scan engine.
struct CZScanProgress {
    uint32_t position = 0;   // the file being examined, from 1
    uint32_t total = 0;      // files in the library's list (0 while it is being built)
    uint32_t processed = 0;  // files handed to the workers in this scan
    uint32_t toProcess = 0;  // files this scan has to analyse
    bool waiting = false;    // another process holds the scan lock
    bool running = false;    // the scan thread has not ended
    bool pauseHeld = false;  // paused, and the file handed out as the pause came has gone
};

// What the page needs of a scan engine.  stop() blocks until the scan and
// its worker processes have ended: never called on the main thread.
class CZScanEngine {
public:
    virtual ~CZScanEngine() = default;
    virtual void setScope(bool onlyIndexTracks, bool onlyReadTags) = 0;
    virtual void start() = 0;
    virtual CZScanProgress progress() = 0;
    // Moves the cover waiting to be shown into out (empty when none).
    virtual void takeShownArt(XMem& out) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void stop() = 0;
};

// The library's scan engine.
std::shared_ptr<CZScanEngine> NewLibraryScanEngine();

class CZScannerPage;

class CZScannerDelegate {
public:
    virtual ~CZScannerDelegate() = default;
    virtual void scanDone(CZScannerPage* page) = 0;
};

class CZScannerPage : public SNCPanel {
public:
    static constexpr int kPollMs = 200;
    // Covers are kept at most this many pixels wide and high (the page shows
    // them at half that, sharp at a scale factor of 2).
    static constexpr uint32_t kCoverPixels = 256;

    ~CZScannerPage() override;

    // Set before the page is shown.
    void setOnlyReadTags(bool v) { mOnlyReadTags = v; }
    void setOnlyIndexTracks(bool v) { mOnlyIndexTracks = v; }
    void setWantSettings(bool v) { mWantSettings = v; }
    bool onlyReadTags() const { return mOnlyReadTags; }
    bool onlyIndexTracks() const { return mOnlyIndexTracks; }
    bool wantSettings() const { return mWantSettings; }
    void setCallback(std::function<void()> callback) { mCallback = std::move(callback); }
    void setDelegate(std::shared_ptr<CZScannerDelegate> delegate) { mDelegate = std::move(delegate); }
    void setPanelAdvanceTo(SNCPanelPtr panel) { mPanelAdvanceTo = std::move(panel); }

    // Which engine pages make (tests install their own); null restores the
    // library's.
    static void SetEngineFactory(std::function<std::shared_ptr<CZScanEngine>()> factory);
    // The millisecond tick counter the estimate is measured with (32 bits,
    // wrapping); by default the system's.
    std::function<uint32_t()> clock;

    // ---- the page's work (main thread)
    void startScanning();
    void timerTick();
    void newWaitingToShowArt(XMem bytes);
    // The pause switch changed to `paused`.
    void onPause(bool paused);
    void finished();

    // ---- what the page shows
    const std::string& strTitle() const { return mTitle; }
    const std::string& strStatus() const { return mStatus; }
    const std::string& strRemaining() const { return mRemaining; }
    int percentDone() const { return mPercentDone; }
    bool isPaused() const { return mPaused; }
    const std::array<KZImageRef, 3>& covers() const { return mCovers; }
    bool hasEngine() const { return mEngine != nullptr; }

    // The estimate's text for S seconds remaining ("2 Minutes 5 Seconds
    // Remaining"; empty for 0).
    static std::string RemainingText(uint64_t seconds);
    // The status line for one poll (paused or waiting as the page sees it).
    static std::string StatusText(const CZScanProgress& p, bool paused);

    // SNCPanel: the window is titled as the page.
    std::optional<std::string> panelName() override { return titleForScope(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { panelHost = host; }
    void panelWillClose() override;
    // Escape: back to the host's root panel (the launcher), which leaves
    // the page and so stops the scan.
    void panelCancel() override;

    std::weak_ptr<SNCPanelHostBase> panelHost;

protected:
    CZScannerPage();
    // The subclass's view has loaded: the dock progress is made and the
    // scan starts.
    void viewDidLoad();
    // Something the page shows has changed.
    virtual void scannerChanged() {}

private:
    std::string titleForScope() const {
        return mOnlyIndexTracks || mOnlyReadTags ? "Indexing Library" : "Listening to Library";
    }
    void updateEstimate(uint32_t processed, uint32_t toProcess);
    void placeDecodedCovers();

    bool mOnlyReadTags = false, mOnlyIndexTracks = false, mWantSettings = false;
    std::function<void()> mCallback;
    std::shared_ptr<CZScannerDelegate> mDelegate;
    SNCPanelPtr mPanelAdvanceTo;

    std::shared_ptr<CZScanEngine> mEngine;
    std::unique_ptr<KZDockProgress> m_dockProgress;
    uint64_t mTimer = 0;
    bool mFinished = false;

    std::set<uint32_t> crcsAlreadyShown;
    uint32_t artItemsWalk = 0;
    // Covers decode off the main thread; each gets a number when it is
    // handed out and is placed in that order.
    uint64_t mCoversAskedFor = 0, mCoversPlaced = 0;
    std::map<uint64_t, KZImageRef> mDecodedCovers;

    bool ResetClockFromFirstFile = false;
    uint32_t TimeStartScan = 0;
    uint32_t ExtraPausedTime = 0;
    uint32_t PauseTimeStart = 0;

    std::string mTitle, mStatus, mRemaining;
    int mPercentDone = 0;
    bool mPaused = false;
    std::array<KZImageRef, 3> mCovers;
};
