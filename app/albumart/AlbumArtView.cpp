/*
 * Puts the album list of CZAlbumArtPage on screen with Qt widgets. The table model stores no rows:
 * for a cell it asks the page for the row, and keeps only the decoded covers, by album. User input
 * goes from the widgets to the page's methods, and the page answers through the overridden
 * menusChanged, reloadAll, reloadRows and removeRow, which bring widgets and model up to date. A
 * flag set while the menus are refilled keeps those changes from reaching the page as user input.
 */
#include "app/albumart/AlbumArtView.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/albumart/FixingAlbumsView.h"
#include "app/shell/AlbumListMenu.h"
#include "base/files/XPath.h"
#include "library/text/LibraryText.h"
#include "ui/qt/tables/EmptyViewText.h"
#include "ui/qt/tables/KzTable.h"

// ---------------------------------------------------------------- model

CZAlbumArtModel::CZAlbumArtModel(CZAlbumArtPage* page, QObject* parent) : QAbstractTableModel(parent), mPage(page) {}

int CZAlbumArtModel::rowCount(const QModelIndex& parent) const
{
    // The model is flat: only the invalid root index has rows. A valid parent is a cell, and Qt
    // expects 0 children for it in a table.
    return parent.isValid() ? 0 : int(mPage->numAlbums());
}

int CZAlbumArtModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CZAlbumArtModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case CoverColumn:
        return tr("Cover");
    case AlbumColumn:
        return tr("Album");
    case TracksColumn:
        return tr("Tracks");
    case ArtColumn:
        return tr("Art");
    default:
        return {};
    }
}

QVariant CZAlbumArtModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The row is fetched again for each cell and role, so the table shows the page's present
    // state. Where the page has no row at this position, the cell stays blank.
    const std::optional<CZAlbumArtPage::Row> row = mPage->rowAt(index.row());
    if (!row)
        return {};
    const QString title = QString::fromStdString(row->title), artist = QString::fromStdString(row->artist);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case AlbumColumn:
            return title + "\n" + artist;
        case TracksColumn:
            // Only the singular is a fixed text that a translation can match; "12 tracks" carries
            // its number and is shown as the page wrote it.
            return row->tracks == "1 track" ? tr("1 track") : QString::fromStdString(row->tracks);
        case ArtColumn:
            return row->artInfo.empty() ? tr("No Art") : QString::fromStdString(row->artInfo);
        default:
            return {};
        }
    case Qt::DecorationRole:
        // Thumbnails are 80 pixels already: decoding one costs next to nothing.
        if (index.column() == CoverColumn)
            return mCovers.cover(row->album, row->thumbnail);
        return {};
    case Qt::AccessibleTextRole:
        // The cover column has no display text, so a screen reader gets its words here; the other
        // columns reuse what they display.
        if (index.column() == CoverColumn)
            return row->thumbnail.empty() ? tr("No cover") : tr("Cover of %1").arg(title);
        return data(index, Qt::DisplayRole);
    case Qt::ToolTipRole:
        if (index.column() == AlbumColumn)
            return title + " - " + artist;
        return {};
    default:
        return {};
    }
}

void CZAlbumArtModel::reset()
{
    beginResetModel();
    // The covers go before endResetModel, because the views read the cells again after it and
    // would otherwise find pictures from before the reset.
    mCovers.clear();
    endResetModel();
}

// Repaints single rows after their album changed. The cached cover is found by album rather than
// by row, so the page is asked which album sits at each position, and the picture is dropped
// before dataChanged makes the view ask for it again. For row 3 the signal covers the cells (3, 0)
// to (3, 3).
void CZAlbumArtModel::rowsChanged(const std::vector<int64_t>& rows)
{
    for (int64_t r : rows) {
        if (auto row = mPage->rowAt(r))
            mCovers.remove(row->album);
        emit dataChanged(index(int(r), 0), index(int(r), ColumnCount - 1));
    }
}

// rowCount reads the page directly, so the page's list has to shrink between the two notices and
// by exactly this one row: with 5 albums, rowCount is 5 at beginRemoveRows and must be 4 at
// endRemoveRows. Removing the album earlier or later would leave the view's row count and
// selection out of step with the model.
void CZAlbumArtModel::removeRow(int64_t row, const std::function<void()>& remove)
{
    beginRemoveRows({}, int(row), int(row));
    remove();
    endRemoveRows();
}

// ---------------------------------------------------------------- table

void CZAlbumArtTable::paintEvent(QPaintEvent* event)
{
    // The table paints first so that the text for an empty list lies on top of its background.
    QTableView::paintEvent(event);
    DrawEmptyViewText(this, emptyText);
}

void CZAlbumArtTable::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad arrives with KeypadModifier set, so that bit is masked out and both
    // keys count as plain. Combinations such as Ctrl+Return go on to the table.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturnKey) {
        onReturnKey();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// ---------------------------------------------------------------- panel

CZAlbumArtView::CZAlbumArtView() : mView(std::make_unique<czui::qt::QtView<>>(new QWidget))
{
    build();
}

CZAlbumArtView::~CZAlbumArtView() = default;

// Builds the widgets once, from the constructor. They are created without a parent and come to
// belong to the panel's widget when their layouts are added to it, so the raw member pointers are
// valid only as long as that widget lives.
void CZAlbumArtView::build()
{
    QWidget* w = widget();
    w->setObjectName("albumArtView");
    auto* layout = new QVBoxLayout(w);

    auto* bar = new QHBoxLayout;
    mShow = new QComboBox;
    mShow->setObjectName("showAlbums");
    mShow->setAccessibleName(QObject::tr("Albums to show"));
    mSort = new QComboBox;
    mSort->setObjectName("sortAlbums");
    mSort->setAccessibleName(QObject::tr("Sort order"));
    mSearchField = new QLineEdit;
    mSearchField->setObjectName("albumSearch");
    mSearchField->setAccessibleName(QObject::tr("Search albums"));
    mSearchField->setPlaceholderText(QObject::tr("search albums"));
    mSearchField->setClearButtonEnabled(true);
    bar->addWidget(mShow);
    bar->addWidget(mSort);
    bar->addWidget(mSearchField, 1);
    layout->addLayout(bar);

    auto* header = new QHBoxLayout;
    mHeader = new QLabel;
    mHeader->setObjectName("albumHeader");
    QFont bold = mHeader->font();
    bold.setBold(true);
    mHeader->setFont(bold);
    header->addWidget(mHeader, 1);
    mFixAll = new QPushButton(QObject::tr("Fix All"));
    mFixAll->setObjectName("fixAllButton");
    mFixAll->setAccessibleName(QObject::tr("Fix all listed albums"));
    mFixAll->setToolTip(QObject::tr("Look up a cover for every album listed and write it"));
    header->addWidget(mFixAll);
    mMore = new QPushButton(QObject::tr("Album Menu"));
    mMore->setObjectName("albumMenuButton");
    mMore->setAccessibleName(QObject::tr("Album menu"));
    mFix = new QPushButton(QObject::tr("Fix"));
    mFix->setObjectName("fixButton");
    header->addWidget(mMore);
    header->addWidget(mFix);
    layout->addLayout(header);

    mTable = new CZAlbumArtTable;
    mTable->setObjectName("albumTable");
    mTable->setAccessibleName(QObject::tr("Albums"));
    mModel = new CZAlbumArtModel(this, mTable);
    // The model has to be set before the column settings and the selectionModel() connection
    // below: without it the header has no sections to address and the table has no selection
    // model.
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kztable::setNotEditedByCell(mTable);
    mTable->setIconSize(QSize(CZAlbumArtModel::kCoverPoints, CZAlbumArtModel::kCoverPoints));
    mTable->verticalHeader()->hide();
    // With 48 point covers a row is 56 high and the cover column 64 wide, which leaves a margin
    // around the picture.
    mTable->verticalHeader()->setDefaultSectionSize(CZAlbumArtModel::kCoverPoints + 8);
    mTable->horizontalHeader()->setSectionResizeMode(CZAlbumArtModel::CoverColumn, QHeaderView::Fixed);
    mTable->horizontalHeader()->resizeSection(CZAlbumArtModel::CoverColumn, CZAlbumArtModel::kCoverPoints + 16);
    mTable->horizontalHeader()->setSectionResizeMode(CZAlbumArtModel::AlbumColumn, QHeaderView::Stretch);
    mTable->horizontalHeader()->resizeSection(CZAlbumArtModel::TracksColumn, 80);
    mTable->horizontalHeader()->resizeSection(CZAlbumArtModel::ArtColumn, 150);
    mTable->setWordWrap(false);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    mTable->emptyText = QObject::tr("No albums to show here. Choose another list above or change the search.");
    layout->addWidget(mTable, 1);

    // activated is sent for a choice by the user, not for setCurrentIndex, and also when the entry
    // already shown is picked again.
    QObject::connect(mShow, &QComboBox::activated, w, [this](int index) {
        if (!mUpdating && index >= 0)
            showAlbumsChanged(unsigned(index));
    });
    QObject::connect(mSort, &QComboBox::activated, w, [this](int index) {
        if (!mUpdating && index >= 0)
            sortAlbumsChanged(unsigned(index));
    });
    // textChanged is sent for each edit, typed or made by the clear button, so the search follows
    // the typing without a Return. Unlike activated it is also sent when code sets the text, which
    // is where mUpdating matters.
    QObject::connect(mSearchField, &QLineEdit::textChanged, w, [this](const QString& text) {
        if (!mUpdating)
            onSearch(text.toStdString());
    });
    QObject::connect(mFix, &QPushButton::clicked, w, [this] { onAlbumFix(selectedPosition()); });
    QObject::connect(mFixAll, &QPushButton::clicked, w, [this] { onFixAlbums(); });
    mTable->onReturnKey = [this] { onAlbumFix(selectedPosition()); };
    // The buttons depend on the selection, so each change of it runs updateControls.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, w,
                     [this] { updateControls(); });
    ConnectAlbumMenu(mMore, mTable, [this] { return albumMenu(); });
    updateControls();
}

int64_t CZAlbumArtView::selectedPosition() const
{
    return SelectedTableRow(mTable);
}

// Builds a new menu for each call and hands it to the caller, or gives null when no row is
// selected. The actions keep the position read here, so they act on the album that was selected
// when the menu was built, even if the selection moves while it is open.
std::unique_ptr<QMenu> CZAlbumArtView::albumMenu()
{
    const int64_t position = selectedPosition();
    if (position < 0)
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("albumMenu");
    menu->addAction(QObject::tr("Show in File Manager"), [this, position] { onMenuCmdRevealInFinder(position); });
    menu->addAction(QObject::tr("Load Art from File..."), [this, position] { onMenuCmdLoadFromFile(position); });
    menu->addAction(QObject::tr("Paste Art"), [this, position] { onMenuCmdPaste(position); });
    QMenu* resize = menu->addMenu(QObject::tr("Resize Art"));
    // arg() replaces both places marked %1, so 600 reads "600 x 600". pixels is captured by value,
    // since the loop variable is gone when the action runs.
    for (uint32_t pixels : kResizeSizes)
        resize->addAction(QObject::tr("%1 x %1").arg(pixels),
                          [this, position, pixels] { onMenuCmdResize(position, pixels); });
    return menu;
}

// Derives the buttons' state from the selection, the category and the number of albums. It has to
// run after a change to any of these, which is why menusChanged, reloadAll and the selection
// signal all end here.
void CZAlbumArtView::updateControls()
{
    const bool selected = selectedPosition() >= 0;
    mFix->setText(showingUndo() ? QObject::tr("Undo Fix") : QObject::tr("Fix"));
    // The button's caption switches between two actions, so the name for screen readers is set
    // again with it.
    mFix->setAccessibleName(mFix->text());
    mFix->setEnabled(selected);
    mMore->setEnabled(selected);
    mFixAll->setVisible(offersFixAlbums());
    mFixAll->setEnabled(numAlbums() > 0);
}

std::shared_ptr<CZFixingAlbums> CZAlbumArtView::newFixingPanel()
{
    return CZFixingAlbumsView::create();
}

void CZAlbumArtView::menusChanged()
{
    // Stays set until the menus are filled, so that the handlers connected in build() ignore
    // signals caused by the refill.
    mUpdating = true;
    mShow->clear();
    for (const std::string& item : showAlbumsItems())
        mShow->addItem(QString::fromStdString(item));
    mShow->setCurrentIndex(int(showAlbumsSelected()));
    // The category texts carry counts and are refilled on each call, while the sort menu is
    // refilled only when its number of entries differs, in practice the first time. New sort texts
    // in the same number would not show up here.
    if (mSort->count() != int(sortAlbumsItems().size())) {
        mSort->clear();
        for (const std::string& item : sortAlbumsItems())
            mSort->addItem(QObject::tr(item.c_str()));
    }
    mSort->setCurrentIndex(int(sortAlbumsSelected()));
    mHeader->setText(QString::fromStdString(headerText()));
    mUpdating = false;
    updateControls();
}

// The menus are filled first, then the model is reset, which clears the selection; the first row
// is then selected so that the buttons have an album to act on. A model reset sends no
// selectionChanged, so with an empty list only the last call here disables the buttons.
void CZAlbumArtView::reloadAll()
{
    menusChanged();
    mModel->reset();
    if (mModel->rowCount() > 0)
        mTable->selectRow(0);
    updateControls();
}

void CZAlbumArtView::reloadRows(const std::vector<int64_t>& viewPositions)
{
    mModel->rowsChanged(viewPositions);
}

void CZAlbumArtView::removeRow(int64_t viewPosition, const std::function<void()>& remove)
{
    mModel->removeRow(viewPosition, remove);
}

void CZAlbumArtView::showChooser(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& album,
                                 const std::string& artist, const std::string& sortKey,
                                 std::vector<ChooserCandidate> existing,
                                 std::function<void(std::optional<std::string> picked)> picked)
{
    // A null candidate is passed on as nullopt, which the page takes as cancelled; otherwise the
    // page gets a copy of the picture's bytes.
    ChooseAlbumArtFor(host, album, artist, sortKey, std::move(existing), [picked](ChooserCandidate chosen) {
        picked(chosen ? std::optional<std::string>(chosen->mData) : std::nullopt);
    });
}
