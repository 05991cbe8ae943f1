/*
 * Feeds a tree view from clFolder nodes whose levels are listed only when asked for. A request
 * runs in the background, its result is posted to the main loop, and listingArrived() compares it
 * with the rows shown and applies the differences. mLatest holds the newest unanswered request of
 * a folder, which prevents double fetches and lets overtaken answers be dropped. Selecting by path
 * walks down the tree, pauses at a level not yet listed and goes on when a listing arrives. A new
 * selection refreshes the folder, stores its path and tells the notify object.
 */
#include "ui/qt/library/FolderTreeSource.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>

#include "platform/ui/UiServices.h"
#include "platform/ui/qt/QtUi.h"

using czui::qt::Q;

CZFolderTreeSource::CZFolderTreeSource(QTreeView* view, std::vector<clFolderRef> roots,
                                       std::weak_ptr<CZFolderTreeNotify> notify)
    // A sibling of the view where it has a parent (made after it, so deleted
    // after it), else the view's child.
    : QAbstractItemModel(view->parentWidget() ? static_cast<QObject*>(view->parentWidget()) : view),
      mView(view),
      mRoots(std::move(roots)),
      mNotify(std::move(notify)),
      mChildOfView(!view->parentWidget()) {
    // Each root's row() must match its place in mRoots, since parent() and indexOf() build indexes
    // from it.
    clFolder::numberRows(mRoots);
    // Looked up once: the style finds them in the icon theme on the disk.
    mFolderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    mDriveIcon = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
    view->setModel(this);
    view->setHeaderHidden(true);
    // Rows of one height let the view lay out a level of thousands of
    // folders without measuring each.
    view->setUniformRowHeights(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    if (view->accessibleName().isEmpty())
        view->setAccessibleName(tr("Folders"));
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    connect(view, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { contextMenuAt(at)->exec(mView->viewport()->mapToGlobal(at)); });
    // Comes last because it needs the model in place and the selection signal connected: a folder
    // found at once is reported from within this constructor.
    if (std::optional<std::string> saved = czui::UserDefaults().GetString(kSelectedFolderKey); saved && !saved->empty())
        selectFolder(*saved);
}

CZFolderTreeSource::~CZFolderTreeSource() {
    // As the view's child this goes while the view itself is being taken
    // down: nothing of it may be touched then.
    if (!mChildOfView && mView && mView->model() == this)
        mView->setModel(nullptr);
}

// ---------------------------------------------------------------- model

const std::vector<clFolderRef>* CZFolderTreeSource::childrenOf(const QModelIndex& parent) const {
    if (!parent.isValid())
        return &mRoots;
    return &nodeOf(parent)->listedContents();
}

QModelIndex CZFolderTreeSource::index(int row, int column, const QModelIndex& parent) const {
    const std::vector<clFolderRef>* children = childrenOf(parent);
    if (column != 0 || row < 0 || size_t(row) >= children->size())
        return {};
    return createIndex(row, 0, (*children)[size_t(row)].get());
}

QModelIndex CZFolderTreeSource::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    const clFolderRef up = nodeOf(child)->parent();
    return up ? createIndex(int(up->row()), 0, up.get()) : QModelIndex();
}

int CZFolderTreeSource::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    return int(childrenOf(parent)->size());
}

QVariant CZFolderTreeSource::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const clFolder* node = nodeOf(index);
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromUtf8(node->name().data(), qsizetype(node->name().size()));
        case Qt::ToolTipRole:
            return node->path().empty() ? QVariant() : QVariant(QString::fromUtf8(node->path().c_str()));
        case Qt::DecorationRole:
            return node->kind() == clFolder::Kind::Volumes ? mDriveIcon : mFolderIcon;
        default:
            return {};
    }
}

bool CZFolderTreeSource::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return !mRoots.empty();
    // Asked before a folder is listed, when it has no rows yet, so this answer is what gives it an
    // expander.
    return nodeOf(parent)->mayHaveChildren();
}

bool CZFolderTreeSource::canFetchMore(const QModelIndex& parent) const {
    if (!parent.isValid())
        return false;
    const clFolder* node = nodeOf(parent);
    // A folder in mLatest already has a listing on its way; without that test the view could start
    // another each time it asks.
    return !node->isListed() && !mLatest.count(node);
}

void CZFolderTreeSource::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent))
        requestListing(nodeOf(parent)->shared_from_this());
}

QModelIndex CZFolderTreeSource::indexOf(const clFolderRef& folder) const {
    if (!folder || !isInTree(folder))
        return {};
    return createIndex(int(folder->row()), 0, folder.get());
}

bool CZFolderTreeSource::isInTree(const clFolderRef& folder) const {
    clFolderRef node = folder;
    // Climbs to the topmost ancestor, which must be one of the roots by identity; another node
    // with the same path does not count. The folder must not be null.
    while (clFolderRef up = node->parent())
        node = up;
    for (const clFolderRef& r : mRoots)
        if (r == node)
            return true;
    return false;
}

// ---------------------------------------------------------------- listings

void CZFolderTreeSource::requestListing(const clFolderRef& folder) {
    // Numbers tell overlapping listings of one folder apart: if requests 5 and 6 are both out,
    // mLatest holds 6, so the answer to 5 only lowers mPending and the answer to 6 is applied,
    // whichever comes first.
    const uint64_t request = ++mRequests;
    mLatest[folder.get()] = request;
    ++mPending;
    // The posted block touches `this` only after checking `alive` on the main loop, so an answer
    // that outlives the source is dropped. Holding `folder` keeps the node from being freed
    // meanwhile, so its address stays valid as the key in mLatest.
    std::weak_ptr<int> alive = mAlive;
    auto deliver = [this, alive, folder, request](clFolderListing listing) {
        czui::MainLoop().Post([this, alive, folder, request, listing = std::move(listing)]() mutable {
            if (!alive.expired())
                listingArrived(folder, request, std::move(listing));
        });
    };
    // When Run() throws, the empty answer is posted, not delivered directly: this function is
    // called from within fetchMore() and continueSelect(), where the rows must not change
    // underfoot.
    try {
        czui::Background().Run([folder, deliver] {
            // Listing, probing and the new nodes cost the main thread nothing.
            std::vector<FolderEntry> listing = folder->subFolderURLs();
            ProbeSubFolders(listing, kProbeBudgetMs);
            deliver(PrepareListing(listing));
        });
    } catch (const std::exception&) {
        // No thread to list on: the folder shows nothing for now.
        czui::MainLoop().Post([this, alive, folder, request] {
            if (!alive.expired())
                listingArrived(folder, request, {});
        });
    }
}

void CZFolderTreeSource::listingArrived(const clFolderRef& folder, uint64_t request, clFolderListing listing) {
    --mPending;
    auto latest = mLatest.find(folder.get());
    if (latest == mLatest.end() || latest->second != request)
        return;  // a newer listing of the folder is on its way
    // Erased before continueSelect() runs below, which takes an entry here to mean that a listing
    // is still coming.
    mLatest.erase(latest);
    if (!isInTree(folder))
        return;
    const bool wasListed = folder->isListed();
    const QModelIndex parent = indexOf(folder);
    const clFolderListingPlan plan = folder->planListing(listing);
    // The removed indexes are places in the old level, so the runs go from last to first: with
    // rows 1, 2 and 5 removed, row 5 goes first, then 1 to 2. The other way round, row 5 would
    // have become row 3 by its turn.
    const auto removed = IndexRuns(plan.removed);
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        beginRemoveRows(parent, int(it->first), int(it->first + it->second) - 1);
        folder->removeRows(it->first, it->second);
        endRemoveRows();
    }
    // The added indexes are places in the finished level, so these runs go forwards. If A and C
    // are shown and the new level is A, B, C, D, then B goes in at 1 and D at 3.
    for (const auto& [first, count] : IndexRuns(plan.added)) {
        beginInsertRows(parent, int(first), int(first + count) - 1);
        folder->insertRows(first, std::vector<clFolderRef>(plan.fresh.begin() + std::ptrdiff_t(first),
                                                           plan.fresh.begin() + std::ptrdiff_t(first + count)));
        endInsertRows();
    }
    folder->markListed();
    // A folder found empty loses its expander.
    if (!wasListed && plan.fresh.empty()) {
        emit layoutAboutToBeChanged({parent});
        emit layoutChanged({parent});
    }
    if (mSelectTarget)
        continueSelect();
}

// Unlike fetchMore(), this does not hold back while a listing is under way, which may have read
// the disk too early; the new request overtakes it.
void CZFolderTreeSource::refreshFolder(const clFolderRef& folder) {
    if (folder && isInTree(folder))
        requestListing(folder);
}

// ---------------------------------------------------------------- selection

void CZFolderTreeSource::selectFolder(const std::string& path) {
    std::string target = path;
    // "/music//" becomes "/music", while "/" alone stays as it is.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (target.empty())
        return;
    mSelectTarget = target;
    continueSelect();
}

// Starts again from the roots on each call, so it copes with rows that changed while it waited. An
// exact match on a level is looked for before any step down.
void CZFolderTreeSource::continueSelect() {
    if (!mSelectTarget || !mView)
        return;
    const std::string target = *mSelectTarget;
    const std::vector<clFolderRef>* level = &mRoots;
    for (;;) {
        for (const clFolderRef& node : *level)
            if (node->isFolder(target)) {
                // Cleared first: selecting refreshes the folder, and the listing that follows
                // would otherwise select it again, over whatever the user chose since.
                mSelectTarget.reset();
                selectFolderObj(node);
                return;
            }
        clFolderRef next;
        for (const clFolderRef& node : *level) {
            if (node->kind() == clFolder::Kind::Volumes && !node->isListed()) {
                // Only its listing tells whether the folder is on a volume.
                if (!mLatest.count(node.get()))
                    requestListing(node);
                return;
            }
            if (node->leadsTo(target)) {
                next = node;
                break;
            }
        }
        if (!next) {
            mSelectTarget.reset();  // under no root, or gone: no selection
            return;
        }
        mView->expand(indexOf(next));
        if (!next->isListed()) {
            // Expanding may already have made the view call fetchMore(), so a listing is asked for
            // only when none is on its way.
            if (!mLatest.count(next.get()))
                requestListing(next);
            return;  // goes on when the level arrives
        }
        level = &next->listedContents();
    }
}

void CZFolderTreeSource::selectFolderObj(const clFolderRef& folder) {
    const QModelIndex index = indexOf(folder);
    if (!index.isValid() || !mView)
        return;
    mView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mView->scrollTo(index);
}

clFolderRef CZFolderTreeSource::selectedFolder() const {
    if (!mView)
        return nullptr;
    const QModelIndexList rows = mView->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return nullptr;
    return nodeOf(rows.first())->shared_from_this();
}

void CZFolderTreeSource::selectionChanged() {
    const clFolderRef node = selectedFolder();
    refreshFolder(node);
    std::optional<std::string> path;
    // A node without a path is reported as no folder and leaves the saved path as it was.
    if (node && !node->path().empty()) {
        path = node->path();
        czui::UserDefaults().SetString(kSelectedFolderKey, *path);
    }
    if (auto notify = mNotify.lock())
        notify->selectedFolderWithURL(path);
}

// ---------------------------------------------------------------- context menu

void CZFolderTreeSource::onFolderRevealInFinder() {
    if (mClicked && !mClicked->path().empty())
        czui::Desktop().Reveal({mClicked->path()});
}

void CZFolderTreeSource::onFolderRefresh() {
    refreshFolder(mClicked);
}

std::unique_ptr<QMenu> CZFolderTreeSource::contextMenuAt(const QPoint& at) {
    const QModelIndex index = mView ? mView->indexAt(at) : QModelIndex();
    // Holding the node keeps it alive while the menu is open, even if a listing drops it from the
    // tree; refreshFolder() ignores a node no longer in the tree.
    mClicked = index.isValid() ? nodeOf(index)->shared_from_this() : nullptr;
    auto menu = std::make_unique<QMenu>(mView);
    menu->setObjectName("folderTreeContextMenu");
    QAction* reveal = menu->addAction(tr("Show in File Manager"), this, [this] { onFolderRevealInFinder(); });
    reveal->setEnabled(mClicked && !mClicked->path().empty());
    QAction* refresh = menu->addAction(tr("Refresh"), this, [this] { onFolderRefresh(); });
    refresh->setEnabled(mClicked != nullptr);
    return menu;
}
