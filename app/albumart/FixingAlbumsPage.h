// The fixing panel without its widgets: the album art panel hands it every
// album it lists; the fixing engine (dlgFixingAlbums) looks them up and
// writes their covers while this panel shows its messages and progress,
// polls the changed rows every 0.25 s, and lets the user choose a row's
// cover by hand or undo a row's fix. Leaving ("Finished") returns to the
// album art panel at once; the engine is stopped on a background thread
// when the panel goes, so the main thread never waits for it.
//
// CZFixingAlbumsView (FixingAlbumsView.h) shows it. Everything here runs on
// the main thread; the engine's callbacks and background work hold the
// panel weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "art/engine/FixingAlbums.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"

class CZAlbumArtPage;
class dlgAlbumArt;

class CZFixingAlbums : public SNCPanel {
public:
    static constexpr const char* kStarting = "Looking Up Album Art...";
    static constexpr const char* kCancel = "Cancel";
    static constexpr const char* kFinished = "Finished";
    static constexpr int kRefreshMs = 250;

    // What choosing a cover by hand starts from: the album (title without
    // its bracketed parts), and the cover its first track has now.
    struct CoverChoice {
        std::string title, artist, sortKey;
        std::string existingArt;        // picture bytes; empty without one
        std::string existingLabel = "Existing Art";
        std::string existingSubLabel;   // the row's status text
        std::string folder;             // of the album's first track; empty without one
    };
    // Shows the art chooser for a row; done gets the chosen picture's bytes
    // (never called when the user cancels). The program sets it to the art
    // chooser; without one the panel offers a picture file.
    using ChooseCover = std::function<void(const std::shared_ptr<SNCPanelHostBase>& host, const CoverChoice& choice,
                                           std::function<void(const std::string& picture)> done)>;
    static void SetChooseCoverHook(ChooseCover hook);
    static bool HasChooseCoverHook();

    ~CZFixingAlbums() override;

    // The panel for the album art panel's current view, started and made
    // the host's current panel.
    static void startWith(const std::shared_ptr<CZFixingAlbums>& panel, const std::shared_ptr<CZAlbumArtPage>& parent,
                          const std::shared_ptr<SNCPanelHostBase>& host);

    struct Row {
        std::string title, artist, status;
        bool fixed = false;     // offers undo
        bool searched = false;  // offers a cover by hand
        std::string oldCover, newCover;  // picture bytes, empty without one
    };
    int64_t numberOfRows() const;
    std::optional<Row> rowAt(int64_t position) const;
    const std::string& headerText() const { return mHeader; }
    const std::string& cancelTitle() const { return mCancelTitle; }
    int percentDone() const { return mPercentDone; }
    // The albums whose new cover stands (for dlgAlbumArt::ReturnFromFixing).
    XList lstAlbumIDXsHaveChanged() const;
    std::shared_ptr<dlgFixingAlbums> engine() const { return DLG; }

    // ---- actions
    void onBtnFix(int64_t position);
    void onBtnUndoFix(int64_t position);
    void onCancel();
    void refreshPending();

    // SNCPanel.
    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelSizeClass() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelCancel() override { onCancel(); }
    std::optional<std::string> panelName() override { return std::string("Fix Albums"); }

protected:
    CZFixingAlbums() = default;
    // The view follows: these rows changed, the header or cancel title, the
    // progress.
    virtual void reloadAll() {}
    virtual void reloadRows(const std::vector<int64_t>& /*positions*/) {}
    virtual void headerChanged() {}
    virtual void progressChanged() {}
    // Shows a chooser for the row's cover (by default the hook's, else a
    // picture file); done gets the picture's bytes, never on a cancel.
    virtual void chooseCover(const CoverChoice& choice, std::function<void(const std::string& picture)> done);
    std::shared_ptr<SNCPanelHostBase> host() const { return mHost.lock(); }

private:
    void startup();
    void chooseFor(int64_t position, const CoverChoice& choice);

    std::shared_ptr<dlgFixingAlbums> DLG;
    czui::UiTimerId mTimer = 0;
    int mPercentDone = 0;
    std::shared_ptr<CZAlbumArtPage> parentView;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::string mHeader = kStarting;
    std::string mCancelTitle = kCancel;
};
