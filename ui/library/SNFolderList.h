// The editable list of folders behind the folder list panels: adding (from
// the folder chooser or a drop between rows), removing, forgetting all,
// revealing in the file manager, and the menus and drop answers that go
// with them.  SNFolderList keeps its list in memory and tells a listener of
// each change; CZMusicLibraryFolders is the library's list of watched
// folders, saved into "WatchFolderList.bin" at every change (a save that
// fails is told on the window), with the clearing of the database cache.
//
// Main thread only.  The widgets are ui/qt/library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "platform/ui/UiData.h"
#include "platform/ui/UiMenu.h"
#include "platform/ui/UiWindow.h"

// One dropped or chosen item: a path (bytes as the file system names it), a
// URL (only file URLs name a folder), or something else, which is skipped.
struct SNFolderItem {
    enum class Kind { Path, URL, Other };
    Kind kind = Kind::Other;
    std::string text;

    static SNFolderItem path(std::string bytes) { return {Kind::Path, std::move(bytes)}; }
    static SNFolderItem url(std::string spec) { return {Kind::URL, std::move(spec)}; }
    static SNFolderItem other() { return {}; }
};

// What the list's view is told, on the main thread: each change is framed
// by a begin call (the list still as before) and an end call (the list
// changed), as item models need.
class SNFolderListObserver {
public:
    virtual ~SNFolderListObserver() = default;
    // count rows will stand at first .. first + count - 1.
    virtual void beginInsert(size_t first, size_t count) = 0;
    virtual void endInsert() = 0;
    // The rows first .. first + count - 1 go.
    virtual void beginRemove(size_t first, size_t count) = 0;
    virtual void endRemove() = 0;
    // Anything else: the view shows the list anew.
    virtual void beginReset() = 0;
    virtual void endReset() = 0;
    // The rows first .. first + count - 1 are the same folders in another
    // state (missing, cannot be read, there again).
    virtual void rowsChanged(size_t first, size_t count) = 0;
};

class SNFolderList {
public:
    static constexpr size_t kAppend = SIZE_MAX;

    SNFolderList() = default;
    virtual ~SNFolderList() = default;
    SNFolderList(const SNFolderList&) = delete;
    SNFolderList& operator=(const SNFolderList&) = delete;

    // Not owned; null for none.
    void setObserver(SNFolderListObserver* observer) { mObserver = observer; }
    // The window the sheets of this list belong to; null shows them alone.
    void setWindowProvider(std::function<czui::UiWindow*()> provider) { mWindow = std::move(provider); }

    // ---- the list
    const XStrList& paths() const { return lstLibPaths; }
    size_t count() const { return size_t(lstLibPaths.Count()); }
    std::vector<std::string> folders() const;  // path bytes, in the order shown
    // How a row's folder was found when the list last changed or was looked
    // at again: the view marks a folder that is not there (or no folder),
    // and one whose files cannot be listed (no leave to read it or to pass
    // through it), which the library's walk leaves out.  Past the end:
    // present.
    enum class FolderState : uint8_t { Present, Missing, Unreadable };
    FolderState folderState(size_t index) const {
        return index < mStates.size() ? mStates[index] : FolderState::Present;
    }
    bool isMissing(size_t index) const { return folderState(index) == FolderState::Missing; }
    bool isUnreadable(size_t index) const { return folderState(index) == FolderState::Unreadable; }
    // Looks at every folder again (one may have been removed, made or had
    // its rights changed since); the view is told of the rows that changed.
    void refreshFolderStates();
    // Replaces the list (no save): the view shows it anew.
    void setFolders(const std::vector<std::string>& folders);
    void setFolders(const XStrList& folders);

    // Inserts the items' paths at `at` (past the end appends), in order;
    // items that name no folder path, and paths that cannot stand on a line
    // of the saved list, are skipped.  With dropDuplicatePaths the list is
    // then cleaned of repeated and nested folders.  Saves when something was
    // inserted; false when nothing was.
    bool addFolders(const std::vector<SNFolderItem>& items, size_t at = kAppend);
    // An index past the end does nothing (no save).
    void removeAt(size_t index);
    void removeAllFolders();
    // Shows the folder in the file manager; an index past the end does nothing.
    void revealAt(size_t index);
    void saveSettings() { onFoldersChanged(); }

    // ---- user actions (sheets on the window)
    // The folder chooser: one folder; OK adds it.  It opens in the folder
    // added last that is still there, else in the home folder.
    void onAddFolder();
    std::string addFolderStart() const;
    // "Forget all folders?" (nothing on an empty list); "Yes" removes all.
    void onRemoveAll();
    virtual bool canClearDatabaseCache() { return false; }
    virtual void onClearDatabaseCache() {}

    // The options menu: remove all (enabled while the list has folders) and,
    // only where canClearDatabaseCache answers yes, the clearing of the
    // database cache.
    czui::UiMenu optionsMenu();
    // The menu of a row (clicked row past the end: its entries disabled).
    czui::UiMenu contextMenu(size_t clickedRow);
    // The remove button works on the selected row.
    bool canRemove(std::optional<size_t> selectedRow) const { return selectedRow && *selectedRow < count(); }

    // Drops: file paths dropped between rows are taken (copied); a drop onto
    // a row, or of anything without file paths, is refused.
    czui::UiDragOperation validateDrop(const czui::UiDragData& data, bool betweenRows) const;
    // Adds the dropped paths at the row; false when nothing was added.
    bool acceptDrop(const czui::UiDragData& data, size_t row);

    // The text of a row: inside the home folder the path below it, the
    // home folder itself "~", any other path in full.
    static std::string displayText(const XStr& path);

    // Menu titles (the tests find entries by them).
    static constexpr const char* kMenuRemoveAll = "Remove All Folders…";
    static constexpr const char* kMenuClearCache = "Clear Database Cache…";
    static constexpr const char* kMenuReveal = "Show in File Manager";
    static constexpr const char* kMenuRemove = "Remove from List";

    // Every addition is followed by the clean-up of NormaliseFolderList.
    bool dropDuplicatePaths = false;
    // The change action of the plain list (a subclass may save instead).
    std::function<void(SNFolderList&)> action;

    // The alert of a failed save.
    static constexpr const char* kSaveFailedMessage = "The music folders could not be saved.";
    static constexpr const char* kSaveFailedInformative =
        "The folder list file cannot be written. The folders shown are kept while this panel is open; the next "
        "change tries to save them again.";

protected:
    virtual void onFoldersChanged() {
        if (action)
            action(*this);
    }
    czui::UiWindow* window() const { return mWindow ? mWindow() : nullptr; }
    // Tells the user that the list could not be saved.
    void alertSaveFailed();

    XStrList lstLibPaths;
    // Answers of sheets that come after the list has gone find nothing.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);

private:
    // Takes the list and looks how each of its folders is.
    void assignList(const XStrList& next);

    std::vector<FolderState> mStates;  // per row of lstLibPaths
    XStr mLastAdded;             // the last folder an addition inserted
    SNFolderListObserver* mObserver = nullptr;
    std::function<czui::UiWindow*()> mWindow;
};

// The library's watched folders.  Each access opens the watched-folder list
// of the library afresh (without its walker) and lets it go again.
class CZMusicLibraryFolders : public SNFolderList {
public:
    static constexpr const char* kTitle = "Music Library";
    static constexpr const char* kClearCacheMessage = "Clear Database Cache?";
    static constexpr const char* kClearCacheInformative =
        "Clearing cache will remove the 'undo fix' ability for already processed tracks. All tracks will be "
        "rescanned.";

    // Loads the watched folders; duplicates are dropped at every addition.
    // When the saved list cannot be read, the list starts empty and no
    // change is saved (each is told as a failed save): it would replace the
    // folders the file holds.
    CZMusicLibraryFolders();

    // The watched folders, in list order.
    static std::vector<std::string> watchedFolders();

    bool canClearDatabaseCache() override { return true; }
    // "Clear Database Cache?"; "Yes" deletes the database files and the undo
    // files, so that the next scan reads every track again.
    void onClearDatabaseCache() override;

protected:
    void onFoldersChanged() override;

private:
    bool mSavedListUnread = false;
};
