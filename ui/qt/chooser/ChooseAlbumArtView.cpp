/*
 * Puts the base chooser's candidates on screen and passes the user's input back to it. Input goes
 * from the Qt widgets through lambdas into base class calls such as gridSelected and onSort;
 * changes come back through itemsChanged, statusChanged and searchTextChanged, which refresh the
 * model, the status row and the search field. The model keeps no covers of its own, so a change to
 * the base's list has to be followed by a reset. ChooseAlbumArtFor sets the host, the album and
 * the caller's pictures before it begins the panel, then turns the result code into a candidate or
 * null.
 */
#include "ui/qt/chooser/ChooseAlbumArtView.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/host/SNCPanelHost.h"
#include "ui/qt/chooser/ShowArtworkWindow.h"
#include "ui/qt/library/ImageQt.h"
#include "ui/qt/tables/EmptyViewText.h"

// ---------------------------------------------------------------- model

CZChooserModel::CZChooserModel(DiscGrabChooseAlbumArt* chooser, QObject* parent)
    : QAbstractListModel(parent), mChooser(chooser)
{
}

// A flat list: a valid parent has no children and yields 0. The count is asked of the chooser on
// each call, so it is never older than the list itself.
int CZChooserModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mChooser->currentItems().size());
}

QVariant CZChooserModel::data(const QModelIndex& index, int role) const
{
    const auto& items = mChooser->currentItems();
    // The row is checked against the chooser's present list, which may have shrunk since the index
    // was made. With 3 items, row 3 gives an empty value instead of a read past the end.
    if (!index.isValid() || size_t(index.row()) >= items.size())
        return {};
    const ChooserCandidate& c = items[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(c->label + "\n" + c->subLabel());
    case Qt::AccessibleTextRole:
        return QString::fromStdString(c->label + ", " + c->subLabel());
    case Qt::ToolTipRole:
        // A candidate without a URL shows its label, so the tip is not blank.
        return QString::fromStdString(c->URL.empty() ? c->label : c->URL);
    case Qt::DecorationRole: {
        // Decoded and reduced when the candidate was made, off this thread.
        if (!c->thumbnail)
            return {};
        const KZImageRef picture = KZImage::withBitmap(c->thumbnail);
        if (!picture)
            return {};
        QPixmap pixmap = QPixmap::fromImage(ToQImage(*picture));
        const double side = std::max(pixmap.width(), pixmap.height());
        // The pixel ratio brings the longer side to 128 points: a 256 x 192 thumbnail gets 2.0 and
        // is drawn at 128 x 96. A picture of 128 pixels or less keeps 1.0 and so is not enlarged.
        pixmap.setDevicePixelRatio(side > kCoverPoints ? side / kCoverPoints : 1.0);
        return pixmap;
    }
    default:
        return {};
    }
}

// Nothing is swapped between the two calls because the rows live in the chooser. Attached views
// drop their current index and selection here, so code that needs the current cover has to read it
// before.
void CZChooserModel::reset()
{
    beginResetModel();
    endResetModel();
}

// ---------------------------------------------------------------- grid

void CZChooserGrid::paintEvent(QPaintEvent* event)
{
    // The base class paints first; text drawn before it would be covered by its background.
    QListView::paintEvent(event);
    DrawEmptyViewText(this, emptyText);
}

void CZChooserGrid::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturnKey) {
        onReturnKey();
        return;
    }
    // The menu key brings no mouse position, so the middle of the current cover stands in for it.
    // visualRect answers in viewport coordinates, the same as a context menu event's position, so
    // one handler serves both.
    if (event->key() == Qt::Key_Menu && onContextMenu && currentIndex().isValid()) {
        onContextMenu(visualRect(currentIndex()).center());
        return;
    }
    QListView::keyPressEvent(event);
}

void CZChooserGrid::contextMenuEvent(QContextMenuEvent* event)
{
    // A click on the space between covers gets no menu.
    const QModelIndex at = indexAt(event->pos());
    if (!at.isValid() || !onContextMenu)
        return;
    // The menu acts on the cover under the mouse without picking it.
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
    // The handler is given a position but no row: it reads the grid's current index, which
    // therefore has to be set before this call.
    onContextMenu(event->pos());
}

// ---------------------------------------------------------------- view

CZChooseAlbumArtView::CZChooseAlbumArtView() : mView(std::make_unique<czui::qt::QtView<>>(new QWidget))
{
    build();
}

CZChooseAlbumArtView::~CZChooseAlbumArtView() = default;

// Runs once, from the constructor. The widgets are children of root and die with it, so the member
// pointers only borrow them.
void CZChooseAlbumArtView::build()
{
    QWidget* root = widget();
    root->setObjectName("chooseAlbumArt");
    auto* layout = new QVBoxLayout(root);

    auto* top = new QHBoxLayout;
    mSearch = new QLineEdit(root);
    mSearch->setObjectName("chooserSearch");
    mSearch->setAccessibleName(QObject::tr("Search text"));
    mSearch->setPlaceholderText(QObject::tr("Artist - Album"));
    mSearch->setClearButtonEnabled(true);
    top->addWidget(mSearch, 1);
    mSort = new QPushButton(QObject::tr("Sort by Size"), root);
    mSort->setObjectName("chooserSort");
    mSort->setAccessibleName(QObject::tr("Sort by Size"));
    top->addWidget(mSort);
    layout->addLayout(top);

    auto* status = new QHBoxLayout;
    mStatusLabel = new QLabel(root);
    mStatusLabel->setObjectName("chooserStatus");
    mStatusLabel->setAccessibleName(QObject::tr("Status"));
    status->addWidget(mStatusLabel, 1);
    mProgress = new QProgressBar(root);
    mProgress->setObjectName("chooserProgress");
    mProgress->setAccessibleName(QObject::tr("Searching"));
    // An empty range turns the bar into a busy indicator without a percentage; statusChanged
    // decides when it is visible.
    mProgress->setRange(0, 0);
    mProgress->setMaximumWidth(120);
    mProgress->setTextVisible(false);
    mProgress->setVisible(false);
    status->addWidget(mProgress);
    layout->addLayout(status);

    mGrid = new CZChooserGrid(root);
    mGrid->setObjectName("chooserGrid");
    mGrid->setAccessibleName(QObject::tr("Covers"));
    mGrid->setViewMode(QListView::IconMode);
    mGrid->setResizeMode(QListView::Adjust);
    mGrid->setMovement(QListView::Static);
    mGrid->setUniformItemSizes(true);
    mGrid->setWordWrap(true);
    mGrid->setIconSize(QSize(CZChooserModel::kCoverPoints, CZChooserModel::kCoverPoints));
    // A cell is 168 x 180 points around a 128 point cover; the spare height takes the label and
    // sub-label lines that the model returns.
    mGrid->setGridSize(QSize(CZChooserModel::kCoverPoints + 40, CZChooserModel::kCoverPoints + 52));
    mGrid->setSpacing(6);
    mGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    mGrid->emptyText = QObject::tr("No covers yet. Edit the search text to look again.");
    // The grid owns the model, while the model points back at this object for its candidates.
    mModel = new CZChooserModel(this, mGrid);
    mGrid->setModel(mModel);
    layout->addWidget(mGrid, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    mCancel = new QPushButton(QObject::tr("Cancel"), root);
    mCancel->setObjectName("chooserCancel");
    mCancel->setAccessibleName(QObject::tr("Cancel"));
    bottom->addWidget(mCancel);
    layout->addLayout(bottom);

    QWidget::setTabOrder(mSearch, mSort);
    QWidget::setTabOrder(mSort, mGrid);
    QWidget::setTabOrder(mGrid, mCancel);

    // The panel outlives none of its widgets: they hold it weakly.
    QObject::connect(mSearch, &QLineEdit::textEdited, root, [this](const QString& text) {
        // textEdited fires for typing but not for setText, so text written by searchTextChanged
        // does not come back here as a new search.
        searchTextEdited(text.toStdString());
    });
    QObject::connect(mSort, &QPushButton::clicked, root, [this] { onSort(); });
    QObject::connect(mCancel, &QPushButton::clicked, root, [this] { onCancel(); });
    QObject::connect(mGrid, &QListView::clicked, root, [this](const QModelIndex& index) {
        if (index.isValid())
            gridSelected(index.row());
    });
    mGrid->onReturnKey = [this] {
        if (mGrid->currentIndex().isValid())
            gridSelected(mGrid->currentIndex().row());
    };
    mGrid->onContextMenu = [this](QPoint at) {
        // The row is needed only to build the menu. exec then runs its own event loop until the
        // menu closes, and the rows may change during that time.
        const int row = mGrid->currentIndex().row();
        if (std::unique_ptr<QMenu> menu = itemMenu(row))
            menu->exec(mGrid->viewport()->mapToGlobal(at));
    };
    // The first fill from the base's state; both calls use widgets made above, so they come last.
    searchTextChanged();
    statusChanged();
}

std::unique_ptr<QMenu> CZChooseAlbumArtView::itemMenu(int row)
{
    // The menu acts on the cover it was opened on, wherever replies that
    // come in while it is open move it.
    const ChooserCandidate c = candidateAt(row);
    // No candidate means no menu; the caller tests for null before it shows one.
    if (!c)
        return nullptr;
    auto menu = std::make_unique<QMenu>(mGrid);
    menu->setObjectName("chooserMenu");
    QObject::connect(menu->addAction(QObject::tr("Choose This Cover")), &QAction::triggered, mGrid,
                     [this, c] { onMenuChoose(c); });
    QObject::connect(menu->addAction(QObject::tr("View Full Size")), &QAction::triggered, mGrid,
                     [this, c] { onMenuView(c); });
    QObject::connect(menu->addAction(QObject::tr("Save to File...")), &QAction::triggered, mGrid,
                     [this, c] { onMenuSave(c); });
    return menu;
}

void CZChooseAlbumArtView::itemsChanged()
{
    mModel->reset();
}

void CZChooseAlbumArtView::statusChanged()
{
    // The status text is looked up for translation at run time; a text without a translation
    // appears unchanged.
    mStatusLabel->setText(QObject::tr(statusText().c_str()));
    mProgress->setVisible(progressVisible());
}

void CZChooseAlbumArtView::searchTextChanged()
{
    // Equal text is left alone, since setText would move the cursor to the end and clear the undo
    // history while the user types.
    if (mSearch && mSearch->text().toStdString() != forArtistAlbum())
        mSearch->setText(QString::fromStdString(forArtistAlbum()));
}

void CZChooseAlbumArtView::showArtwork(const ChooserCandidate& candidate)
{
    // The artwork window owns itself, so the pointer that show returns is dropped and the window
    // stays open after the chooser has gone.
    SNCShowArtworkArg arg;
    arg.bytes = candidate->mData;
    arg.sourceURL = candidate->URL;
    SNCShowArtwork::show(std::move(arg));
}

// ---------------------------------------------------------------- entry point

void ChooseAlbumArtFor(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& album,
                       const std::string& artist, const std::string& matchAlbum, std::vector<ChooserCandidate> existing,
                       std::function<void(ChooserCandidate picked)> completion)
{
    // Without a host nothing is shown and the completion is not called.
    if (!host)
        return;
    auto chooser = CZChooseAlbumArtView::create();
    chooser->setHost(host);
    std::string matchText = matchAlbum;
    if (matchText.empty()) {
        XStr search, match;
        // The query builder fills two strings; only the match text is used here.
        BuildArtLookupQueryFromNames(XStr(ChooserSearchText(album, artist)), search, match);
        matchText = match.UTF8();
    }
    chooser->setAlbum(album, artist, matchText);
    chooser->setForcedItems(std::move(existing));
    // A strong pointer inside a handler that the chooser itself holds would keep the chooser alive
    // for good.
    std::weak_ptr<CZChooseAlbumArtView> weak = chooser;
    chooser->beginWithCompletionHandler([weak, completion](int code) {
        auto self = weak.lock();
        // Only code 1 with a living chooser passes on the selection; another code, or a chooser
        // already gone, gives null.
        if (completion)
            completion(code == 1 && self ? self->selected() : nullptr);
    });
}
