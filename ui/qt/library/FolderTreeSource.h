// The folder tree of a view: an item model over clFolder nodes (ui/library)
// whose levels are listed on background threads when first opened and
// again when a folder is selected or refreshed, so that a folder of ten
// thousand entries never holds the main thread.  Selecting a folder by path
// opens the tree down to it as the levels arrive; every selection is kept
// under the user default "ID Tags Selected Folder" and told to the notify
// receiver.  The tree view's context menu reveals or refreshes a folder.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QPointer>
#include <QMenu>
#include <QTreeView>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/library/FolderTree.h"

class CZFolderTreeNotify {
public:
    virtual ~CZFolderTreeNotify() = default;
    // The folder now selected; nothing when no folder is.
    virtual void selectedFolderWithURL(const std::optional<std::string>& path) = 0;
};

class CZFolderTreeSource : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr const char* kSelectedFolderKey = "ID Tags Selected Folder";
    // Budget of one listing's look into each sub-folder (whether it has
    // sub-folders of its own, so that the tree knows which can open).
    static constexpr int kProbeBudgetMs = 300;

    // Shows the roots in the view (owned by the view's parent, or the view,
    // from now on), and selects the
    // folder last selected in any tree when there was one.
    explicit CZFolderTreeSource(QTreeView* view, std::vector<clFolderRef> roots = FolderRoots(),
                                std::weak_ptr<CZFolderTreeNotify> notify = {});
    ~CZFolderTreeSource() override;

    QTreeView* theView() const { return mView; }
    // Held weakly.
    void setNotify(std::weak_ptr<CZFolderTreeNotify> notify) { mNotify = std::move(notify); }
    const std::vector<clFolderRef>& roots() const { return mRoots; }

    // Opens the tree down to the folder and selects it, as the levels on the
    // way are listed; a folder under no root leaves the selection alone.
    void selectFolder(const std::string& path);
    void selectFolderObj(const clFolderRef& folder);
    clFolderRef selectedFolder() const;
    clFolderRef clickedFolder() const { return mClicked; }
    // Lists the folder again and shows what changed (null: nothing).
    void refreshFolder(const clFolderRef& folder);
    void refreshSelectedFolder() { refreshFolder(selectedFolder()); }
    // The folder's row in the view.
    QModelIndex indexOf(const clFolderRef& folder) const;
    // Listings asked for and not yet back (tests wait for none).
    int pendingListings() const { return mPending; }
    // A selectFolder still on its way down.
    bool selecting() const { return mSelectTarget.has_value(); }

    // The context menu at a point of the view's viewport, for the folder
    // there (the view shows it there).
    std::unique_ptr<QMenu> contextMenuAt(const QPoint& at);
    // Context menu actions on the clicked folder.
    void onFolderRevealInFinder();
    void onFolderRefresh();

    // QAbstractItemModel.
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    clFolder* nodeOf(const QModelIndex& index) const { return static_cast<clFolder*>(index.internalPointer()); }
    const std::vector<clFolderRef>* childrenOf(const QModelIndex& parent) const;
    // Asks for a listing of the folder on a background thread.
    void requestListing(const clFolderRef& folder);
    void listingArrived(const clFolderRef& folder, uint64_t request, clFolderListing listing);
    // Whether the node still hangs in this tree.
    bool isInTree(const clFolderRef& folder) const;
    void continueSelect();
    void selectionChanged();

    QPointer<QTreeView> mView;
    std::vector<clFolderRef> mRoots;
    std::weak_ptr<CZFolderTreeNotify> mNotify;
    clFolderRef mClicked;
    std::optional<std::string> mSelectTarget;
    // The latest listing asked for per folder: only that one is applied.
    std::map<const clFolder*, uint64_t> mLatest;
    uint64_t mRequests = 0;
    int mPending = 0;
    bool mChildOfView;
    QIcon mFolderIcon, mDriveIcon;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};
