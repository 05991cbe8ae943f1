// The album art chooser without its widgets: a grid of candidate covers for
// one album, the caller's own pictures first, then what the online art
// search finds, in the order of its sources; a new search one second after
// the last edit of the search text; sort by size, view full size, save to a
// file, pick. Picking ends the panel, shows the panel that opened it again
// and calls the completion once.
//
// Candidates are probed and decoded (under the art search's caps) on the
// search's threads; the grid and its texts change on the main thread only.
// Each lookup has its own receiver: messages of a receiver that is no longer
// the current one are dropped, so a slow reply of an earlier search never
// reaches the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "art/lookup/ArtSearch.h"
#include "platform/ui/UiWindow.h"
#include "ui/host/SNCPanel.h"
#include "ui/image/KZImage.h"

class NTag;
class SNCPanelHostBase;

// One candidate; immutable once made.
struct DiscGrabChooseAlbumArtData {
    // Side of the grid's pictures in pixels (twice their points).
    static constexpr uint32_t kThumbnailPixels = 256;

    std::string mData;  // the picture file's bytes
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Merit = 0;
    std::string label;
    std::optional<std::string> subLabelCustom;
    std::string URL;  // where it was downloaded; empty for the caller's own
    KZBitmapRef thumbnail;  // null when the bytes do not decode

    // Stores the bytes and probes their size.
    void setData(std::string bytes);
    // subLabelCustom, else "W x H, size".
    std::string subLabel() const;
    // The smaller side: what sorting by size compares.
    int32_t size() const { return Width < Height ? Width : Height; }
};
using ChooserCandidate = std::shared_ptr<const DiscGrabChooseAlbumArtData>;

// A candidate made from picture bytes: probed, decoded under the online
// search's size and pixel caps and reduced to the grid's size. Slow: call it
// off the main thread.
ChooserCandidate MakeChooserCandidate(std::string bytes, std::string label, std::optional<std::string> subLabel,
                                      std::string url, int32_t merit);

// The caller's existing pictures.
struct ExistingArtEntry {
    std::string bytes;
    std::string label;
    std::string subLabel;  // may be empty
};
using ExistingArtList = std::vector<ExistingArtEntry>;

// Search text of an album and artist: no artist for "various" and its
// kind; "Band, The" becomes "The Band"; "artist - album".
std::string ChooserSearchText(const std::string& album, const std::string& artist);

class DiscGrabChooseAlbumArt;

// The bridge between one lookup and the chooser.
class SNCChooseAlbumArtReceiver : public std::enable_shared_from_this<SNCChooseAlbumArtReceiver> {
public:
    explicit SNCChooseAlbumArtReceiver(std::shared_ptr<DiscGrabChooseAlbumArt> owner);
    void beginLookup(const STAALookupArg& arg);
    // Any thread: hands the candidate to the owner on the main thread.
    void addAlbumArt(ChooserCandidate candidate);
    void setProgressLabel(const std::string& text);
    void addAlbumArtDone(const STAALookupEnd& end);
    // Aborts the lookup and lets the chooser go; never waits for the
    // network. Main thread.
    void cancelLookup();

private:
    std::shared_ptr<XEvent> mEvtQuit;
    // Held while the lookup runs (main thread only), so that an ended
    // chooser lives until its lookup is over.
    std::shared_ptr<DiscGrabChooseAlbumArt> owner;
};

class DiscGrabChooseAlbumArt : public SNCPanel {
public:
    static constexpr const char* kPleaseEnterPattern = "Please enter a pattern to look up.";
    static constexpr const char* kRequestingArt = "Requesting Art...";
    static constexpr const char* kNoArtFound = "No Art Found";
    static constexpr const char* kCouldNotConnect = "Could not connect";
    static constexpr const char* kSaveFailed = "The picture could not be saved.";
    static constexpr double kSearchDelaySeconds = 1.0;
    static constexpr double kSelectionDelaySeconds = 0.1;

    // How a lookup starts (the online art search unless a test replaces it).
    using LookupStarter = std::function<void(ArtReplyCallback, ArtCompletionCallback, STAALookupArg,
                                             const XStr& searchText, const XStr& matchText,
                                             std::shared_ptr<XEvent> abort)>;
    // How a pick from an address is reported (StoreUserArtSelectionToCadenzio).
    using SelectionReporter =
        std::function<void(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText)>;

    ~DiscGrabChooseAlbumArt() override;

    // ---- callers
    void setHost(const std::shared_ptr<SNCPanelHostBase>& host) { mHost = host; }
    void setAlbum(const std::string& album, const std::string& artist, const std::string& matchAlbum);
    void setSearchTag(NTag& tag);
    void setExistingArt(const ExistingArtList& list);
    void setForcedItems(std::vector<ChooserCandidate> items) { forcedItems = std::move(items); }
    // Shows the chooser in the host in place of its current panel; the
    // completion gets 1 (a candidate was chosen: selected()) or 0, once.
    void beginWithCompletionHandler(std::function<void(int)> completion);
    const ChooserCandidate& selected() const { return mSelected; }
    // False while the user has switched online services off.
    static bool dialogAvailable();

    // ---- what the view shows and does
    const std::vector<ChooserCandidate>& currentItems() const { return mItems; }
    const std::string& statusText() const { return mStatus; }
    bool progressVisible() const { return mProgressVisible; }
    const std::string& forArtistAlbum() const { return mSearchText; }
    const std::string& matchArtistAlbum() const { return mMatchText; }
    bool quitting() const { return mQuitting; }
    // The user edited the search text.
    void searchTextEdited(const std::string& text);
    // The candidate at a grid position, null outside the grid.
    ChooserCandidate candidateAt(int64_t index) const;
    // Whether the candidate is in the grid now.
    bool isListed(const ChooserCandidate& candidate) const;
    // The candidate at that grid position was clicked: that candidate, not
    // whatever holds the position by then, is chosen a moment later.
    void gridSelected(int64_t index);
    // What the user picked: the candidates themselves, which a reply that
    // arrives meanwhile may move; one that is no longer listed (a new
    // search began) does nothing.
    void endDialogWithSelection(const ChooserCandidate& candidate);
    void onMenuChoose(const ChooserCandidate& candidate);
    void onMenuView(const ChooserCandidate& candidate);
    void onMenuSave(const ChooserCandidate& candidate);
    void onSort();
    void onCancel() { endDialog(0); }

    // ---- from the receiver (main thread)
    void addAlbumArt(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from, ChooserCandidate candidate);
    void setProgressLabel(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from, const std::string& text);
    // The lookup ended; when every source failed to connect the status says
    // so, rather than that nothing was found.
    void addAlbumArtDone(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from, const STAALookupEnd& end);

    // Starts a lookup with the current texts; false (and the prompt) for an
    // empty search text.
    bool beginLookup();

    // Test seams.
    void setLookupStarter(LookupStarter starter) { mStarter = std::move(starter); }
    void setSelectionReporter(SelectionReporter reporter) { mReporter = std::move(reporter); }
    const LookupStarter& lookupStarter() const { return mStarter; }

    // SNCPanel.
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{200, 200}; }
    std::optional<bool> panelSizeToHost() override { return true; }
    void panelCancel() override { endDialog(0); }
    // The window closes: the lookup stops.
    void panelWillClose() override { detachLookup(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override;
    std::optional<std::string> panelName() override { return std::string("Choose Album Art"); }

protected:
    DiscGrabChooseAlbumArt();
    // The grid's content or the status changed.
    virtual void itemsChanged() {}
    virtual void statusChanged() {}
    // The search text was set by the chooser (not typed).
    virtual void searchTextChanged() {}
    // Shows a candidate full size.
    virtual void showArtwork(const ChooserCandidate& candidate);
    // The window the save panel belongs to.
    czui::UiWindow* window() const;

private:
    void start();
    void endDialog(int code);
    void detachLookup();
    void setStatus(const std::string& text, std::optional<bool> progress = std::nullopt);

    std::function<void(int)> mCompletionHandler;
    SNCPanelPtr mParentPanel;
    bool mOneTimeInitDone = false;
    bool mQuitting = false;
    std::shared_ptr<SNCChooseAlbumArtReceiver> mReceiver;
    uint32_t mEditIncrement = 0;
    bool m_isDiscGrab = false;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::vector<ChooserCandidate> mItems;
    ChooserCandidate mSelected;
    std::vector<ChooserCandidate> forcedItems;
    std::string mStatus;
    bool mProgressVisible = false;
    std::string mSearchText;
    std::string mMatchText;
    LookupStarter mStarter;
    SelectionReporter mReporter;
};
