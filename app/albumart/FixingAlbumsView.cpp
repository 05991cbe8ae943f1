/*
 * Draws the fixing panel's rows as a Qt table and turns clicks and keys into calls on the page
 * class. The page's notifications about rows go to the model, which forgets what it has cached and
 * lets the table ask again; those about header and progress go straight to the widgets. Row
 * contents are read from the page on first use and kept until such a notification, so a change
 * that is not announced stays off the screen. The Choose and Undo buttons are worked out afresh
 * from the page's row after each selection or row change.
 */
#include "app/albumart/FixingAlbumsView.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/AlbumListMenu.h"
#include "art/lookup/ArtSearch.h"
#include "ui/chooser/ChooseAlbumArt.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"
#include "ui/qt/tables/KzTable.h"

// ---------------------------------------------------------------- model

CZFixingAlbumsModel::CZFixingAlbumsModel(CZFixingAlbums* page, QObject* parent)
    : QAbstractTableModel(parent), mPage(page)
{
}

int CZFixingAlbumsModel::rowCount(const QModelIndex& parent) const
{
    // A table has no rows beneath a cell, so a valid parent gives 0. The count comes straight from
    // the page and is not cached, unlike the rows.
    return parent.isValid() ? 0 : int(mPage->numberOfRows());
}

int CZFixingAlbumsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CZFixingAlbumsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case OldCoverColumn:
        return tr("Before");
    case NewCoverColumn:
        return tr("New");
    case AlbumColumn:
        return tr("Album");
    case StatusColumn:
        return tr("Status");
    default:
        return {};
    }
}

QVariant CZFixingAlbumsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The reference points into the row cache and holds until that row is erased or the model is
    // reset; adding other rows to the map does not move it.
    const std::optional<CZFixingAlbums::Row>& row = rowAt(index.row());
    if (!row)
        return {};
    const QString title = QString::fromStdString(row->title), artist = QString::fromStdString(row->artist);
    const bool isOld = index.column() == OldCoverColumn, isNew = index.column() == NewCoverColumn;
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == AlbumColumn)
            return title + "\n" + artist;
        if (index.column() == StatusColumn)
            return tr(row->status.c_str());
        return {};
    case Qt::DecorationRole:
        // Thumbnails are 80 pixels already: decoding one costs next to nothing.
        if (isOld)
            return mCovers.cover(2 * int64_t(index.row()), row->oldCover);
        if (isNew)
            return mCovers.cover(2 * int64_t(index.row()) + 1, row->newCover);
        return {};
    case Qt::AccessibleTextRole:
        if (isOld)
            return row->oldCover.empty() ? tr("No cover before") : tr("Cover before of %1").arg(title);
        if (isNew)
            return row->newCover.empty() ? tr("No new cover") : tr("New cover of %1").arg(title);
        // The text columns read out what they show; asking for DisplayRole ends the recursion
        // after one step.
        return data(index, Qt::DisplayRole);
    case Qt::ToolTipRole:
        if (index.column() == AlbumColumn)
            return title + " - " + artist;
        if (index.column() == StatusColumn)
            return QString::fromStdString(row->status);
        return {};
    default:
        return {};
    }
}

// Fills the cache on the first request for a row. An empty answer is cached as well, so a row the
// page could not give stays blank until rowsChanged or reset drops it.
const std::optional<CZFixingAlbums::Row>& CZFixingAlbumsModel::rowAt(int row) const
{
    auto at = mRows.find(row);
    if (at == mRows.end())
        at = mRows.emplace(row, mPage->rowAt(row)).first;
    return at->second;
}

void CZFixingAlbumsModel::reset()
{
    // Both caches are emptied between begin and end: the view asks for data again once the reset
    // ends and must not get old rows, whose positions may now belong to other albums.
    beginResetModel();
    mRows.clear();
    mCovers.clear();
    endResetModel();
}

// Drops the cached row before the signal, since a view may read the data again while handling it.
// Only the new cover's picture is forgotten: for row 3 key 7 goes, while key 6, the cover before,
// stays. The signal spans columns 0 to 3 and names no roles, which Qt takes as all of them.
void CZFixingAlbumsModel::rowsChanged(const std::vector<int64_t>& rows)
{
    for (int64_t r : rows) {
        mCovers.remove(2 * r + 1);
        mRows.erase(int(r));
        emit dataChanged(index(int(r), 0), index(int(r), ColumnCount - 1));
    }
}

// ---------------------------------------------------------------- panel

namespace {

// Return on a row chooses its cover.
class FixingTable : public QTableView {
public:
    std::function<void()> onReturnKey;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Enter on the number pad arrives with KeypadModifier set, so that bit is masked out; with
        // Shift, Ctrl or Alt held the key goes to the table as usual.
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturnKey) {
            onReturnKey();
            event->accept();
            return;
        }
        QTableView::keyPressEvent(event);
    }
};

}  // namespace

CZFixingAlbumsView::CZFixingAlbumsView() : mView(std::make_unique<czui::qt::QtView<>>(new QWidget))
{
    build();
}

CZFixingAlbumsView::~CZFixingAlbumsView() = default;

void CZFixingAlbumsView::build()
{
    QWidget* w = widget();
    w->setObjectName("fixingAlbumsView");
    auto* layout = new QVBoxLayout(w);

    auto* top = new QHBoxLayout;
    mHeader = new QLabel(QObject::tr(kStarting));
    mHeader->setObjectName("fixingHeader");
    QFont bold = mHeader->font();
    bold.setBold(true);
    mHeader->setFont(bold);
    mProgress = new QProgressBar;
    mProgress->setObjectName("fixingProgress");
    mProgress->setAccessibleName(QObject::tr("Albums looked up"));
    mProgress->setRange(0, 100);
    mProgress->setValue(0);
    mProgress->setMaximumWidth(220);
    mCancel = new QPushButton(QObject::tr(kCancel));
    mCancel->setObjectName("fixingCancel");
    mCancel->setAccessibleName(mCancel->text());
    top->addWidget(mHeader, 1);
    top->addWidget(mProgress);
    top->addWidget(mCancel);
    layout->addLayout(top);

    auto* table = new FixingTable;
    mTable = table;
    mTable->setObjectName("fixingTable");
    mTable->setAccessibleName(QObject::tr("Albums being fixed"));
    // The model keeps a plain pointer to this page and, as a child of the table, is deleted with
    // it.
    mModel = new CZFixingAlbumsModel(this, mTable);
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kztable::setNotEditedByCell(mTable);
    mTable->setIconSize(QSize(CZFixingAlbumsModel::kCoverPoints, CZFixingAlbumsModel::kCoverPoints));
    mTable->verticalHeader()->hide();
    // Rows are 48 + 8 = 56 high and the cover columns below 48 + 16 = 64 wide, which leaves a
    // margin around the icon.
    mTable->verticalHeader()->setDefaultSectionSize(CZFixingAlbumsModel::kCoverPoints + 8);
    QHeaderView* header = mTable->horizontalHeader();
    for (int column : {CZFixingAlbumsModel::OldCoverColumn, CZFixingAlbumsModel::NewCoverColumn}) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, CZFixingAlbumsModel::kCoverPoints + 16);
    }
    header->setSectionResizeMode(CZFixingAlbumsModel::AlbumColumn, QHeaderView::Stretch);
    header->resizeSection(CZFixingAlbumsModel::StatusColumn, 220);
    mTable->setWordWrap(false);
    layout->addWidget(mTable, 1);

    auto* bottom = new QHBoxLayout;
    mChoose = new QPushButton(QObject::tr("Choose Cover..."));
    mChoose->setObjectName("fixingChoose");
    mChoose->setAccessibleName(QObject::tr("Choose a cover for the selected album"));
    mUndo = new QPushButton(QObject::tr("Undo Fix"));
    mUndo->setObjectName("fixingUndo");
    mUndo->setAccessibleName(QObject::tr("Undo the fix of the selected album"));
    bottom->addStretch(1);
    bottom->addWidget(mUndo);
    bottom->addWidget(mChoose);
    layout->addLayout(bottom);

    // With w as context, Qt drops these connections when the widget is destroyed, so the lambdas'
    // plain this is not used after that.
    QObject::connect(mCancel, &QPushButton::clicked, w, [this] { onCancel(); });
    QObject::connect(mChoose, &QPushButton::clicked, w, [this] { onBtnFix(selectedPosition()); });
    QObject::connect(mUndo, &QPushButton::clicked, w, [this] { onBtnUndoFix(selectedPosition()); });
    // The key does not pass through the button, so the button's enabled state is checked here to
    // hold Return to the same rule.
    table->onReturnKey = [this] {
        if (mChoose->isEnabled())
            onBtnFix(selectedPosition());
    };
    // setModel gives the table a new selection model, so this connection has to come after it.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, w,
                     [this] { updateControls(); });
    updateControls();
}

int64_t CZFixingAlbumsView::selectedPosition() const
{
    return SelectedTableRow(mTable);
}

void CZFixingAlbumsView::updateControls()
{
    // This rowAt is the page's own, not the model's cached copy, so the buttons follow the row's
    // present state. No row disables both.
    const std::optional<Row> row = rowAt(selectedPosition());
    mChoose->setEnabled(row && row->searched);
    mUndo->setEnabled(row && row->fixed);
}

void CZFixingAlbumsView::reloadAll()
{
    mModel->reset();
    // A model reset clears the selection without a selectionChanged signal. The first row is
    // selected so the buttons have an album to act on, and the direct call to updateControls
    // covers an empty list.
    if (mModel->rowCount() > 0)
        mTable->selectRow(0);
    updateControls();
}

void CZFixingAlbumsView::reloadRows(const std::vector<int64_t>& positions)
{
    mModel->rowsChanged(positions);
    // The selected row may have become searched or fixed while the selection stayed put, so no
    // signal would update the buttons.
    updateControls();
}

void CZFixingAlbumsView::headerChanged()
{
    mHeader->setText(QObject::tr(headerText().c_str()));
    mCancel->setText(QObject::tr(cancelTitle().c_str()));
    mCancel->setAccessibleName(mCancel->text());
}

void CZFixingAlbumsView::progressChanged()
{
    mProgress->setValue(percentDone());
}

void CZFixingAlbumsView::chooseCover(const CoverChoice& choice, std::function<void(const std::string& picture)> done)
{
    // With a hook set, or without the online chooser, the base class takes over and offers the
    // hook's chooser or a picture file.
    if (HasChooseCoverHook() || !DiscGrabChooseAlbumArt::dialogAvailable()) {
        CZFixingAlbums::chooseCover(choice, std::move(done));
        return;
    }
    std::weak_ptr<SNCPanelHostBase> weakHost = host();
    // The row's cover is decoded for the grid off the main thread.
    performBlockInBackground([weakHost, choice, done] {
        // Shared because the background block fills the list and the main-thread block, queued
        // after that, moves it out.
        auto existing = std::make_shared<std::vector<ChooserCandidate>>();
        if (!choice.existingArt.empty()) {
            std::optional<std::string> sub;
            if (!choice.existingSubLabel.empty())
                sub = choice.existingSubLabel;
            // A candidate that tests false is left out, and the chooser then opens without the
            // row's own cover.
            if (ChooserCandidate c =
                    MakeChooserCandidate(choice.existingArt, choice.existingLabel, sub, "", kArtMeritHeld))
                existing->push_back(std::move(c));
        }
        performBlockOnMainThread([weakHost, choice, done, existing] {
            // If the host has gone in the meantime, nothing is shown and done is not called.
            if (auto h = weakHost.lock())
                ChooseAlbumArtFor(h, choice.title, choice.artist, choice.sortKey, std::move(*existing),
                                  [done](ChooserCandidate picked) {
                                      // An empty candidate holds no picture to pass on, so done is
                                      // called only for a real pick, as the page's contract asks.
                                      if (picked)
                                          done(picked->mData);
                                  });
        });
    });
}
