// The album art module's main panel without its widgets: after the scanner
// page and the "Processing Album Art" task it lists the albums of one cover
// category, narrowed by a search text and sorted by the user's choice, and
// acts on one album: undo an earlier fix, load a cover from a file, paste
// one, resize the cover, reveal the tracks. A chosen cover is converted to
// JPEG, reduced to the configured limits and written on a background
// thread while the album's art text reads "[Applying Art...]"; undo and
// resizing run as background tasks behind a progress page.
//
// CZAlbumArtView (AlbumArtView.h) shows it. Everything here runs on the main
// thread; background work holds the page weakly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "art/engine/AlbumArt.h"
#include "ui/chooser/ChooseAlbumArt.h"
#include "ui/host/SNCPanelHost.h"

class CZFixingAlbums;

class CZAlbumArtPage : public SNCPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio Album Art";
    static constexpr const char* kProcessingTitle = "Processing Album Art";
    static constexpr const char* kApplyingArt = "[Applying Art...]";
    static constexpr const char* kWriteError = "Error Writing to File";
    static constexpr const char* kRestartMessage = "Restart Album Art to process new option changes.";
    // The album's own cover in the art chooser.
    static constexpr const char* kExistingArt = "Existing Art";
    // The sizes the resize menu offers.
    static constexpr uint32_t kResizeSizes[] = {1000, 800, 600, 500, 400, 300};

    ~CZAlbumArtPage() override;

    // What a row shows of one album.
    struct Row {
        int64_t album = -1;
        std::string title;    // with ", Disc N" from disc 2 on
        std::string artist;
        std::string tracks;   // "1 track", "12 tracks"
        std::string artInfo;  // the main art text
        std::string fixTitle; // "Fix" or "Undo Fix"
        std::string thumbnail; // picture bytes; empty without a cover
    };

    std::shared_ptr<dlgAlbumArt> pdlgAlbumArt() const { return G; }

    // ---- menus and view
    const std::vector<std::string>& sortAlbumsItems() const { return mSortItems; }
    unsigned sortAlbumsSelected() const { return mSortSelected; }
    const std::vector<std::string>& showAlbumsItems() const { return mShowItems; }
    unsigned showAlbumsSelected() const { return mShowSelected; }
    const std::string& albumSearchString() const { return mSearch; }
    int showAlbumsValue() const;
    std::string showAlbumsString() const;
    // Whether a search text narrows the list.
    bool searching() const;
    // The header over the list: the category's menu text, or while a search
    // narrows it "N of " and that text, N the albums listed.
    std::string headerText() const;
    bool showingUndo() const { return showAlbumsValue() == kShowFixedEarlier; }

    void prepareForDisplay();
    void updateAlbumCombo();
    void newAlbumShowSelected();
    void showAlbumsChanged(unsigned selected);
    void sortAlbumsChanged(unsigned selected);
    void onSearch(const std::string& text);

    int64_t numAlbums() const;
    std::optional<Row> rowAt(int64_t viewPosition) const;

    // ---- actions on the album at a view position
    // Undo while showing albums fixed earlier; otherwise the art chooser
    // for the title without its bracketed parts, with the album's cover
    // first (a cover from a file while online services are switched off).
    void onAlbumFix(int64_t viewPosition);
    void onMenuCmdChooseArt(int64_t viewPosition);
    void onMenuCmdRevealInFinder(int64_t viewPosition);
    void onMenuCmdLoadFromFile(int64_t viewPosition);
    void onMenuCmdPaste(int64_t viewPosition);
    void onMenuCmdResize(int64_t viewPosition, uint32_t pixels);
    // Every listed album to the fixing panel; offered for the albums without
    // art and those of low resolution.
    bool offersFixAlbums() const { return showAlbumsValue() <= kShowLowResolution; }
    void onFixAlbums();
    // The fixing panel is left: the lists take the albums it fixed, and this
    // page is shown again.
    void returnFromFixingAlbums(const CZFixingAlbums& fixing);

    // ---- called back
    void changeArt(const std::string& data, int64_t album);
    void updatedArtIn(int64_t album, bool failed);
    void onUndone(int64_t album);
    void refreshAlbum(int64_t album);
    void removeAlbum(int64_t album);

    // The "Processing Album Art" task of a scan that has ended, then this
    // page in the host.
    void startProcessing(const std::shared_ptr<SNCPanelHostBase>& host);

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{560, 360}; }
    bool panelCanConfigure() override { return true; }
    void panelConfigure() override;
    void panelBeforeBacktraceFrom(const SNCPanelPtr& from) override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelCancel() override;
    std::optional<std::string> panelName() override { return std::string("Album Art"); }

protected:
    CZAlbumArtPage();
    // What the view shows changed: the menus and every row, the rows of
    // these view positions, or these rows went.
    virtual void reloadAll() {}
    virtual void reloadRows(const std::vector<int64_t>& /*viewPositions*/) {}
    // One row of the view goes: remove() takes it out of the view between
    // the two notices.
    virtual void removeRow(int64_t /*viewPosition*/, const std::function<void()>& remove) { remove(); }
    // The category menu changed (counts).
    virtual void menusChanged() {}
    // The fixing panel that shows this page's albums being fixed.
    virtual std::shared_ptr<CZFixingAlbums> newFixingPanel() { return nullptr; }
    std::shared_ptr<SNCPanelHostBase> host() const { return mHost.lock(); }
    // Shows the art chooser for the album in the host, its lookups matched
    // by the album's sort key; picked gets the chosen picture's bytes, or
    // nothing when the user cancelled. Without a chooser (tests of the
    // logic) nothing is picked.
    virtual void showChooser(const std::shared_ptr<SNCPanelHostBase>& /*host*/, const std::string& /*album*/,
                             const std::string& /*artist*/, const std::string& /*sortKey*/,
                             std::vector<ChooserCandidate> /*existing*/,
                             std::function<void(std::optional<std::string> picked)> picked)
    {
        picked(std::nullopt);
    }

private:
    // Runs work on a background thread behind a progress page in the host,
    // then shows this page again and runs done (main thread).
    void runBehindWaitPage(const std::string& title, std::function<void()> work, std::function<void()> done);
    int64_t albumAt(int64_t viewPosition) const;
    // An album's cover changed: the category menu takes the new counts.
    void categoriesChanged();

    std::shared_ptr<dlgAlbumArt> G;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::vector<std::string> mSortItems;
    unsigned mSortSelected = 0;
    std::vector<std::string> mShowItems;
    std::vector<int> mShowMeanings;
    unsigned mShowSelected = 0;
    std::string mSearch;
    bool mSeparateDiscs = false;
};

