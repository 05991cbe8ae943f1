// The rip verification's result panel without its widgets: after the scanner
// page (tags only) and the "Scanning Albums" task it lists the verified
// albums of one result category, narrowed by a search text and sorted by the
// user's choice, each with its verdict lines and status image; in the
// corrupted mode it lists the damaged files instead, whose decoder errors it
// shows and which it deletes. Albums are excluded from later runs or
// restored, their result tags written or cleared through the tag-write
// queue, and the shown albums make the plain-text report.
//
// CZTrueprintView (TrueprintView.h) shows it. The engine is shared with the
// task that ran it and is only touched on the main thread once the run has
// finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/host/SNCPanelHost.h"
#include "verify/trueprint/TrueprintAlbums.h"

// The engine as the launch runs it: its progress goes to the task's
// progress function.
using clTrueprintCommon_Mac = clTrueprintCommonReporter;

class CZTrueprintPage : public SNCPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio Trueprint";
    static constexpr const char* kScanningTitle = "Scanning Albums";
    static constexpr const char* kExclude = "Exclude This Album";
    static constexpr const char* kRestore = "Restore";
    static constexpr const char* kDelete = "Delete";
    static constexpr const char* kDeleted = "Deleted";
    static constexpr const char* kExcludeNotSaved = "The list of excluded albums could not be saved.";
    // The longer side of the covers the engine keeps for the rows.
    static constexpr uint32_t kCoverSize = 100;
    static constexpr uint32_t kCorruptedMode = 5;

    enum class StatusImage { None, Accurate, Inaccurate, NoMatch };

    // What an album row shows.
    struct AlbumRow {
        uint32_t album = 0;
        std::string title;
        std::string artist;
        std::string cover;  // picture bytes; empty without a cover
        std::string excludeTitle;
        std::vector<std::string> lines;  // one or two
        StatusImage image = StatusImage::None;
    };
    // What a corrupted-file row shows.
    struct CorruptedRow {
        std::string path;     // the full path
        std::string display;  // with the home folder as "~"
        std::string deleteTitle;
        bool enabled = true;  // false once deleted
    };

    ~CZTrueprintPage() override;

    // Takes the engine of a finished run and fills the menus.
    void setData(std::shared_ptr<clTrueprintCommon_Mac> engine);
    const std::shared_ptr<clTrueprintCommon_Mac>& data() const { return mData; }

    // ---- menus and search
    const std::vector<std::string>& mainModeItems() const { return mMainItems; }
    const std::vector<std::string>& sortByModeItems() const { return mSortItems; }
    unsigned mainModeIndex() const { return mMainIndex; }
    unsigned sortByModeIndex() const { return mSortIndex; }
    uint32_t mainMode() const;
    uint32_t sortMode() const;
    bool showingCorrupted() const { return mainMode() == kCorruptedMode; }
    bool searchEnabled() const { return !showingCorrupted(); }
    const std::string& searchText() const { return mSearch; }
    // The header row's text: the chosen category.
    std::string headerText() const;

    void mainModeChanged(unsigned index);
    void sortModeChanged(unsigned index);
    void onSearch(const std::string& text);
    void reloadView();

    // ---- rows (entries, without the header row)
    int64_t numEntries() const;
    std::optional<AlbumRow> albumRow(int64_t entry) const;
    std::optional<CorruptedRow> corruptedRow(int64_t entry) const;
    // The album of an entry in album mode.
    std::optional<uint32_t> albumAt(int64_t entry) const;

    // ---- album actions
    void onDoNotCheck(int64_t entry);
    // Whether the album menu offers to write the result tags.
    bool canWriteTags() const { return mainMode() == 0 || mainMode() == 1; }
    void onMenuWriteTags(int64_t entry);
    void onMenuClearTags(int64_t entry);
    // The album's track files that have a path, in track order.
    std::vector<std::string> albumFiles(int64_t entry) const;
    void onShowAlbum(int64_t entry);

    // ---- corrupted files
    std::string corruptedPath(int64_t entry) const;
    bool corruptedDeleted(int64_t entry) const { return mCorruptedDeleted.count(entry) != 0; }
    void onRevealCorrupted(int64_t entry);
    // Asks and deletes as the settings say; the row then reads "Deleted".
    void onDeleteCorrupted(int64_t entry, czui::UiWindow* window);
    // The decoder's errors for the file, gathered on a thread of their own,
    // then shown in an error-log page that returns here.
    void onCorruptedDetails(int64_t entry);
    // After a successful deletion: the setting when the user chose to skip
    // the confirmation from now on, and the row's state.
    void corruptedDeleted(int64_t entry, bool promptBefore, bool promptAfter);

    // ---- report
    // The report of the listed albums (the corrupted files in that mode), as
    // the engine writes it.
    std::string reportText() const;
    virtual void onExport() {}

    // The "Scanning Albums" task of a scan that has ended, then the panel in
    // the host.
    static void startProcessing(const std::shared_ptr<SNCPanelHostBase>& host,
                                std::function<std::shared_ptr<CZTrueprintPage>()> makePanel);

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{600, 380}; }
    std::optional<std::string> panelName() override { return std::string("Trueprint"); }
    bool panelCanConfigure() override { return true; }
    void panelConfigure() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    // Escape leaves the module for the launcher, as in the other modules.
    void panelCancel() override;

protected:
    CZTrueprintPage() = default;
    // What the view shows changed: the menus and every row, or one entry.
    virtual void reloadAll() {}
    virtual void reloadEntry(int64_t /*entry*/) {}
    // The decoder's errors of a corrupted file are ready (main thread).
    virtual void showErrorLog(const std::string& /*path*/, const std::vector<std::string>& /*lines*/) {}
    std::shared_ptr<SNCPanelHostBase> host() const { return mHost.lock(); }

private:
    std::shared_ptr<clTrueprintCommon_Mac> mData;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::vector<std::string> mMainItems;
    std::vector<uint32_t> mMainMeanings;
    std::vector<std::string> mSortItems;
    std::vector<uint32_t> mSortMeanings;
    unsigned mMainIndex = 0;
    unsigned mSortIndex = 0;
    std::string mSearch;
    std::vector<uint32_t> mCurrentAlbums;
    std::set<int64_t> mCorruptedDeleted;
};

// The verdict of an album as its row shows it in a category: the lines
// (status text first, then the track count or the accurate, error and
// unverifiable parts) and the status image.
std::vector<std::string> TrueprintVerdictLines(const STTPAlbum& album, uint32_t category,
                                               CZTrueprintPage::StatusImage& image);

// Writes the report as UTF-8 through a temporary beside the file, so that a
// failed save leaves an earlier file whole; false on any failure.
bool SaveTrueprintReport(const std::string& text, const std::string& path);
