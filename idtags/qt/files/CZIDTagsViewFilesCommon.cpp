/*
 * Puts a file list on screen as a sortable table and turns the user's clicks and edits into calls
 * on that list. Values flow from the list through the source model and the sorting proxy to the
 * table; an edited cell travels back through setData() to the list, and then the host view is
 * told. Two row numberings meet here: the table and the proxy count rows as shown, while the list,
 * the source model and the menu actions count them in the list's order, so view rows must pass
 * through mapToSource() first. Column layout has its own loop: the header is read, stored and
 * reapplied, with a flag keeping the code's own layout changes from being stored.
 */
#include "idtags/qt/files/CZIDTagsViewFilesCommon.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include "idtags/model/IDTagsModel.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "base/files/XPath.h"
#include "idtags/editor/SNCEditTags.h"
#include "idtags/model/CZTagAlerts.h"
#include "platform/ui/UiServices.h"
#include "ui/player/CZPlaylistEntry.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/player/CZPlayerView.h"
#include "ui/qt/tables/TableCells.h"

namespace {

// Reads the bytes as UTF-8 and stops at the first zero byte.
QString Q(const std::string& s)
{
    return QString::fromUtf8(s.c_str());
}

}  // namespace

// ------------------------------------------------------------ source

CZFileListSource::CZFileListSource(CZIDTagsViewFilesCommon* host, std::shared_ptr<CZFileList> list)
    : mHost(host), mList(std::move(list))
{
}

// A full reset, because the number and the meaning of the columns change together. Widths and
// delegates belong to the table, so applyColumns() sets them again after this call.
void CZFileListSource::setColumns(std::vector<CZTagColumn> columns)
{
    beginResetModel();
    mColumns = std::move(columns);
    endResetModel();
}

// The row is the list's, not the one shown on screen. Out of range rows or columns give an empty
// value, which lets data() and the sort call this without checking the row themselves.
CZCellValue CZFileListSource::cell(int row, int column) const
{
    if (row < 0 || size_t(row) >= mList->rowCount() || column < 0 || size_t(column) >= mColumns.size())
        return {};
    return mList->row(size_t(row)).valueForKey(mColumns[size_t(column)].name);
}

// The rows live in the list, so nothing changes between begin and end; the pair only makes the
// proxy and the table read everything anew. It also drops the selection, after which
// selectedIndexes() returns every row.
void CZFileListSource::rowsReset()
{
    beginResetModel();
    endResetModel();
}

// Announces each row across its full width: with 3 columns, row 4 is reported from (4,0) to (4,2).
// Row numbers past the end are skipped, and with no columns there is no last cell to name.
void CZFileListSource::rowsChanged(const std::vector<size_t>& rows)
{
    if (mColumns.empty())
        return;
    for (size_t row : rows)
        if (row < mList->rowCount())
            Q_EMIT dataChanged(index(int(row), 0), index(int(row), int(mColumns.size()) - 1));
}

// A valid parent is a cell, and cells of a flat table have no children, hence 0.
int CZFileListSource::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mList->rowCount());
}

int CZFileListSource::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mColumns.size());
}

QVariant CZFileListSource::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const std::string& key = mColumns[size_t(index.column())].name;
    // Answered before the cell is fetched, as alignment depends on the column alone.
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment((CZTagColumns::isCentred(key) ? Qt::AlignHCenter : Qt::AlignLeft) |
                                                 Qt::AlignVCenter));
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole && role != kSortRole &&
        role != Qt::AccessibleTextRole)
        return {};
    const CZCellValue v = cell(index.row(), index.column());
    // Text sorts as text and the other kinds by their raw number, so dates order by time and not
    // by their localized spelling.
    if (role == kSortRole)
        return v.kind == CZCellValue::Text ? QVariant(Q(v.text)) : QVariant(qlonglong(v.number));
    // The stars need a number, so display and edit get a double, with text that is no number
    // becoming 0. Tooltips and screen readers fall through to the plain text below.
    if (key == "Rating" && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole)
        return QString::fromUtf8(v.text.c_str()).toDouble();
    if (v.kind == CZCellValue::Date) {
        // Zero stands for no date; formatting it would show a day in 1970.
        if (v.number == 0)
            return QString();
        return QLocale().toString(QDateTime::fromSecsSinceEpoch(v.number), QLocale::ShortFormat);
    }
    return Q(v.text);
}

QVariant CZFileListSource::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || size_t(section) >= mColumns.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    // The column's name is both the key of its values and the source text for translation, so only
    // the shown title is translated.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return QObject::tr(mColumns[size_t(section)].name.c_str());
    return {};
}

// Decides more than in-place editing: the double click handler and the Enter key both look at this
// flag to choose what to do. A rating needs an editable row whose tag is present, while other
// columns ask the list about the cell.
Qt::ItemFlags CZFileListSource::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (!index.isValid())
        return f;
    const std::string& key = mColumns[size_t(index.column())].name;
    const size_t row = size_t(index.row());
    // The rating is edited by its stars, not as text.
    if (key == "Rating" ? (mList->canEditRow(row) && mList->row(row).fileTag) : mList->canEditCell(row, key))
        f |= Qt::ItemIsEditable;
    return f;
}

bool CZFileListSource::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    const std::string& key = mColumns[size_t(index.column())].name;
    // The list takes text only, so a number from the rating's editor is spelled out first: 4.0
    // becomes "4" and 3.5 becomes "3.5".
    QString text = value.typeId() == QMetaType::QString ? value.toString() : QString::number(value.toDouble());
    const bool changed = mList->setCellText(size_t(index.row()), key, text.toStdString());
    if (changed) {
        // Signals go out only when the list reports a change. The whole row is announced, then the
        // host is told with true, meaning the table is already up to date.
        Q_EMIT dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(columnCount() - 1));
        mHost->userEditedInfo(true);
    }
    return changed;
}

// Compares the typed cells themselves, so the order doesn't depend on how a value is displayed.
bool CZFileListSort::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    auto* source = static_cast<CZFileListSource*>(sourceModel());
    const int r = CZCompareCells(source->cell(left.row(), left.column()), source->cell(right.row(), right.column()));
    if (r != 0)
        return r < 0;
    // Equal cells fall back to the list's order, which keeps the result definite. If rows 2 and 5
    // tie, 2 comes first ascending and 5 first descending, since Qt swaps the arguments for a
    // descending sort.
    return left.row() < right.row();
}

// ------------------------------------------------------------ view

CZIDTagsViewFilesCommon::CZIDTagsViewFilesCommon(QWidget* top, const char* objectName, bool album)
    : mColumns(album)
{
    // Gives the list a way to run its blocks on the main thread, the only one where Qt's widgets
    // may be touched.
    mList = std::make_shared<CZFileList>([](std::function<void()> block) { performBlockOnMainThread(std::move(block)); });
    mWidget = new QWidget;
    mWidget->setObjectName(objectName);
    auto* layout = new QVBoxLayout(mWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (top)
        layout->addWidget(top);
    mTable = new SNCTableView(mWidget);
    mTable->setObjectName("fileList");
    mTable->setAccessibleName(QObject::tr("Files"));
    mTable->emptyText = QObject::tr("Choose a folder on the left to list its music files.");
    mTable->setTableDelegate(this);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::SelectedClicked);
    mTable->verticalHeader()->hide();
    mTable->verticalHeader()->setDefaultSectionSize(mTable->fontMetrics().height() + 6);
    mTable->setWordWrap(false);
    mTable->setTextElideMode(Qt::ElideRight);
    mTable->horizontalHeader()->setSectionsMovable(true);
    mTable->horizontalHeader()->setMinimumSectionSize(10);
    mTable->horizontalHeader()->setStretchLastSection(false);
    mTable->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(mTable, 1);

    mSource = new CZFileListSource(this, mList);
    mSource->setParent(mWidget);
    mSort = new CZFileListSort(mWidget);
    mSort->setSourceModel(mSource);
    mSort->setSortRole(CZFileListSource::kSortRole);
    mTable->setModel(mSort);
    // Enabling sorting sorts at once by the header's current indicator, so the indicator must be
    // cleared after this call and not before it.
    mTable->setSortingEnabled(true);
    // Unsorted until the user picks a column: the load's own order.
    mTable->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);

    // These callbacks capture this object while the list is shared and may live longer, so the
    // destructor has to clear them.
    mList->onRowsReset = [this] { mSource->rowsReset(); };
    mList->onRowsChanged = [this](const std::vector<size_t>& rows) { mSource->rowsChanged(rows); };
    mList->onInfoAllLoaded = [this] { onInfoAllLoaded(); };
    mList->onFilesGone = [this](const std::vector<std::string>& paths) {
        // The other lists of the panel let the rows go too.
        if (auto p = panel())
            p->filesGone(paths);
        czui::Alerts().RunModal(FilesGoneAlert(paths));
    };

    // Dragging a column edge sends many resize signals. Each one restarts the 300 ms wait, so the
    // widths are stored once, after the dragging pauses.
    mSaveTimer = new QTimer(mWidget);
    mSaveTimer->setSingleShot(true);
    mSaveTimer->setInterval(300);
    QObject::connect(mSaveTimer, &QTimer::timeout, mWidget, [this] { saveCurrentColumns(); });
    QHeaderView* header = mTable->horizontalHeader();
    // The widget is the context of these connections, so Qt drops them when the widget dies. The
    // flag filters out resizes made by applyColumns().
    QObject::connect(header, &QHeaderView::sectionResized, mWidget, [this] {
        if (!mApplying)
            mSaveTimer->start();
    });
    QObject::connect(header, &QHeaderView::sectionMoved, mWidget, [this] {
        if (!mApplying)
            saveCurrentColumns();
    });
    QObject::connect(header, &QHeaderView::customContextMenuRequested, mWidget,
                     [this](const QPoint& at) { mHeaderMenu->popup(mTable->horizontalHeader()->mapToGlobal(at)); });
    // Below the last row rowAt() gives -1, which clickedRows() takes as a click on no row. exec()
    // returns once the menu is closed, and the menu is freed after that.
    QObject::connect(mTable, &QWidget::customContextMenuRequested, mWidget, [this](const QPoint& at) {
        auto menu = contextMenuAt(mTable->rowAt(at.y()));
        menu->exec(mTable->viewport()->mapToGlobal(at));
    });
    // Must come after setModel(), which gives the table a new selection model; a connection made
    // earlier would watch the old one.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, mWidget,
                     [this] { userChangedFileListSelection(); });
    QObject::connect(mTable, &QAbstractItemView::doubleClicked, mWidget, [this](const QModelIndex& index) {
        // A double click on a cell that cannot be edited opens the editor.
        if (index.isValid() && !(index.flags() & Qt::ItemIsEditable))
            onFileEditTags({size_t(mSort->mapToSource(index).row())});
    });
    // The delegates must exist before populateColumns(), which hands them out to the columns.
    mTable->setItemDelegate(new SNCTableRowPlain(mTable));
    mRatingCells = new SNTableCellRatingView(mTable);
    mTextCells = new SNCFormatterDelegate(std::make_shared<SNTrailingDotsFormatter>(), mTable);
    populateColumns();
}

CZIDTagsViewFilesCommon::~CZIDTagsViewFilesCommon()
{
    // The list can outlive this view, so its callbacks are cut before anything else is torn down.
    mList->onRowsReset = nullptr;
    mList->onRowsChanged = nullptr;
    mList->onInfoAllLoaded = nullptr;
    mList->onFilesGone = nullptr;
    // The window may have taken the widget (and the table) with it already.
    if (mWidget) {
        // The table holds a plain pointer to this object as its delegate. If the widget is already
        // gone, so is the table, and mTable must not be touched.
        mTable->setTableDelegate(nullptr);
        delete mWidget.data();
    }
}

// The menu is built first because applyColumns() ends by setting its check marks.
void CZIDTagsViewFilesCommon::populateColumns()
{
    buildHeaderMenu();
    applyColumns(mColumns.makeColumns(false));
}

// Shows the given columns in the given order, whatever order the user had dragged the header into.
// It stores nothing itself; callers that want the result kept save it afterwards.
void CZIDTagsViewFilesCommon::applyColumns(const std::vector<CZTagColumn>& columns)
{
    // Without this flag the moves and resizes below would be taken for the user's own and stored
    // halfway through.
    mApplying = true;
    QHeaderView* header = mTable->horizontalHeader();
    // Logical order becomes the shown order again.
    mSource->setColumns(columns);
    // Going upwards, each step puts section i at place i and leaves the earlier ones alone. A
    // shown order of 2,0,1 becomes 0,2,1 and then 0,1,2.
    for (int i = 0; i < header->count(); ++i)
        if (header->visualIndex(i) != i)
            header->moveSection(header->visualIndex(i), i);
    for (size_t i = 0; i < columns.size(); ++i) {
        // A width of 0 means none is given, and the column gets its preferred one.
        const int width = columns[i].width ? columns[i].width : CZTagColumns::preferredWidth(columns[i].name);
        header->resizeSection(int(i), width);
        mTable->setItemDelegateForColumn(int(i), columns[i].name == "Rating" ? mRatingCells : mTextCells);
    }
    mApplying = false;
    updateMenuCheckmarks();
}

// Walks the places on screen and looks up which column stands there. With columns A, B, C and C
// dragged to the front, the logical indexes read 2, 0, 1 and the result is C, A, B with their
// present widths.
std::vector<CZTagColumn> CZIDTagsViewFilesCommon::currentColumns() const
{
    std::vector<CZTagColumn> out;
    QHeaderView* header = mTable->horizontalHeader();
    const auto& columns = mSource->columns();
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical < 0 || size_t(logical) >= columns.size())
            continue;
        out.push_back(CZTagColumn{columns[size_t(logical)].name, header->sectionSize(logical)});
    }
    return out;
}

void CZIDTagsViewFilesCommon::saveCurrentColumns()
{
    // A waiting save is dropped, as this one already reads the newest widths.
    mSaveTimer->stop();
    mColumns.saveColumns(currentColumns());
}

void CZIDTagsViewFilesCommon::buildHeaderMenu()
{
    mHeaderMenu = new QMenu(QObject::tr("Columns"), mWidget);
    mHeaderMenu->setObjectName("columnsMenu");
    auto add = [this](QMenu* menu, const std::string& name) {
        QAction* a = menu->addAction(QObject::tr(name.c_str()));
        a->setCheckable(true);
        // Keeps the untranslated name, which updateMenuCheckmarks() compares with the shown
        // columns.
        a->setData(Q(name));
        QObject::connect(a, &QAction::triggered, mWidget, [this, name] { onColumnToggle(name); });
    };
    for (const std::string& name : mColumns.menuPropertyColumns())
        add(mHeaderMenu, name);
    mHeaderMenu->addSeparator();
    QMenu* tags = mHeaderMenu->addMenu(QObject::tr("Tags"));
    tags->setObjectName("columnsTagsMenu");
    for (const std::string& name : mColumns.menuTagColumns())
        add(tags, name);
    mHeaderMenu->addSeparator();
    QAction* reset = mHeaderMenu->addAction(QObject::tr("Default Columns"));
    reset->setObjectName("defaultColumns");
    QObject::connect(reset, &QAction::triggered, mWidget, [this] { resetToDefaultColumns(); });
}

void CZIDTagsViewFilesCommon::updateMenuCheckmarks()
{
    if (!mHeaderMenu)
        return;
    std::vector<QString> shown;
    for (const auto& c : mSource->columns())
        shown.push_back(Q(c.name));
    // Descends into submenus and leaves out separators and "Default Columns", which are not
    // checkable. setChecked() doesn't emit triggered, so this can't call back into
    // onColumnToggle().
    std::function<void(QMenu*)> recur = [&](QMenu* menu) {
        for (QAction* a : menu->actions()) {
            if (a->menu())
                recur(a->menu());
            else if (a->isCheckable())
                a->setChecked(std::find(shown.begin(), shown.end(), a->data().toString()) != shown.end());
        }
    };
    recur(mHeaderMenu);
}

void CZIDTagsViewFilesCommon::onColumnToggle(const std::string& name)
{
    // Starts from what the header shows now, so dragged order and widths survive the toggle. The
    // save is explicit because applyColumns() mutes the header's signals.
    applyColumns(CZTagColumns::toggled(currentColumns(), name));
    saveCurrentColumns();
}

void CZIDTagsViewFilesCommon::resetToDefaultColumns()
{
    applyColumns(mColumns.makeColumns(true));
    // Stored without widths: each column keeps its own.
    mColumns.saveColumns(mColumns.makeColumns(true));
}

// The panel is held weakly, so this view doesn't keep it alive. When it is already gone, the list
// gets no model from here and isn't registered.
void CZIDTagsViewFilesCommon::setInstance(std::weak_ptr<CZIDTagsInstance> instance)
{
    mInstance = std::move(instance);
    if (auto p = mInstance.lock()) {
        mList->setModel(p->model());
        mList->setStoreUndo(p->I().storeUndo);
        // Told of failed writes and of files found gone.
        p->registerFileList(mList);
    }
}

void CZIDTagsViewFilesCommon::setCurrentFolder(const std::optional<std::string>& folder)
{
    // No folder means keep the present list, not empty it.
    if (!folder)
        return;
    // Read again for each folder, so a setting changed since setInstance() takes effect.
    if (auto p = mInstance.lock())
        mList->setStoreUndo(p->I().storeUndo);
    mTable->emptyText = QObject::tr("No music files in this folder.");
    mList->setCurrentFolder(*folder);
}

void CZIDTagsViewFilesCommon::setCurrentFiles(const std::vector<std::string>& paths)
{
    // The hints about folders don't fit a list given file by file.
    mTable->emptyText.clear();
    mList->setCurrentFiles(paths);
}

// Shown rows are mapped to the list's and sorted, as the selection promises no order. If the first
// two rows on screen are the list's rows 3 and 1, selecting both gives 1, 3.
std::vector<size_t> CZIDTagsViewFilesCommon::selectedIndexes() const
{
    std::vector<size_t> rows;
    for (const QModelIndex& index : mTable->selectionModel()->selectedRows())
        rows.push_back(size_t(mSort->mapToSource(index).row()));
    std::sort(rows.begin(), rows.end());
    if (rows.empty())
        for (size_t i = 0; i < mList->rowCount(); ++i)
            rows.push_back(i);
    return rows;
}

// Also true when nothing is selected, since that counts as every row, and for an empty list.
bool CZIDTagsViewFilesCommon::allSelected() const
{
    return selectedIndexes().size() == mList->rowCount();
}

// Rows without a tag are left out, so the result can be shorter than selectedPaths() and the two
// must not be matched by position.
std::vector<SNTagRef> CZIDTagsViewFilesCommon::selectedTags() const
{
    std::vector<SNTagRef> out;
    for (size_t row : selectedIndexes())
        if (mList->row(row).fileTag)
            out.push_back(mList->row(row).fileTag);
    return out;
}

std::vector<std::string> CZIDTagsViewFilesCommon::selectedPaths() const
{
    std::vector<std::string> out;
    for (size_t row : selectedIndexes())
        out.push_back(mList->row(row).path);
    return out;
}

// A click inside the selection acts on all of it, and a click elsewhere on that row alone, without
// changing the selection. With view rows 2 and 3 selected, clicking 3 gives both and clicking 5
// gives only that one. The result holds the list's row numbers.
std::vector<size_t> CZIDTagsViewFilesCommon::clickedRows(int clickedViewRow) const
{
    if (clickedViewRow < 0)
        return selectedIndexes();
    const QModelIndex clicked = mSort->index(clickedViewRow, 0);
    if (mTable->selectionModel()->isRowSelected(clickedViewRow, {}))
        return selectedIndexes();
    return {size_t(mSort->mapToSource(clicked).row())};
}

std::unique_ptr<QMenu> CZIDTagsViewFilesCommon::contextMenuAt(int viewRow)
{
    auto menu = std::make_unique<QMenu>(mTable);
    menu->setObjectName("fileListMenu");
    const std::vector<size_t> rows = clickedRows(viewRow);
    const bool any = !rows.empty();
    QAction* play = menu->addAction(QObject::tr("Play"));
    QAction* reveal = menu->addAction(QObject::tr("Show in Folder"));
    QAction* edit = menu->addAction(QObject::tr("Edit Tags…"));
    menu->addSeparator();
    QAction* refresh = menu->addAction(QObject::tr("Refresh"));
    // The rows are empty only when the list is, so these three are disabled just then; Refresh
    // stays available.
    for (QAction* a : {play, reveal, edit})
        a->setEnabled(any);
    // The rows are copied into the action as numbers. The list may shrink while the menu is open,
    // which is why the handlers check them against the row count again.
    QObject::connect(play, &QAction::triggered, mWidget, [this, rows] { onFilePlay(rows); });
    QObject::connect(reveal, &QAction::triggered, mWidget, [this, rows] { onFileRevealInFinder(rows); });
    QObject::connect(edit, &QAction::triggered, mWidget, [this, rows] { onFileEditTags(rows); });
    QObject::connect(refresh, &QAction::triggered, mWidget, [this] { refreshFiles(); });
    return menu;
}

void CZIDTagsViewFilesCommon::onFilePlay(const std::vector<size_t>& rows)
{
    auto p = mInstance.lock();
    auto host = p ? p->panelHost.lock() : nullptr;
    if (rows.empty() || !host)
        return;
    // Paths are copied out here so that the job never reads the list.
    std::vector<std::string> paths;
    for (size_t row : rows)
        if (row < mList->rowCount())
            paths.push_back(mList->row(row).path);
    // Filled by the job and read by its completion, so both share ownership of it.
    auto playlist = std::make_shared<std::vector<CZPlayerView::EntryPtr>>();
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    // The progress page replaces the panel in the host, which held it: the
    // page's completion holds it until the playlist is read or the page
    // was left.
    CZProgressGeneric::startIn2(
        host,
        [paths, playlist](XEvent& cancel, const CZProgressGeneric::Progress2& progress) {
            for (size_t i = 0; i < paths.size() && !cancel.IsSet(); ++i) {
                // Reports the share done before each file: 4 files give 0, 25, 50 and 75.
                progress(int(i * 100 / paths.size()), nullptr);
                // A file that yields no entry is passed over, and the rest still play.
                if (auto entry = CZPlaylistEntry::entryWithURL(paths[i]))
                    playlist->push_back(std::move(entry));
            }
        },
        [playlist, panel = p, weakHost] {
            auto h = weakHost.lock();
            if (!h)
                return;
            // With nothing to play, the panel goes back into the host in place of an empty player.
            if (playlist->empty()) {
                h->setCurrentPanel(panel);
                return;
            }
            auto player = std::make_shared<CZPlayerView>();
            player->setPlaylist(std::move(*playlist));
            // The player is given the panel to return to, set before the player replaces the
            // progress page.
            player->setPanelReturnTo(panel);
            h->setCurrentPanel(player);
        },
        QObject::tr("Preparing for playback").toStdString());
}

// Rows the list no longer has are dropped, and nothing is started when none is left.
void CZIDTagsViewFilesCommon::onFileRevealInFinder(const std::vector<size_t>& rows)
{
    std::vector<std::string> paths;
    for (size_t row : rows)
        if (row < mList->rowCount())
            paths.push_back(mList->row(row).path);
    if (!paths.empty())
        czui::RevealInBackground(std::move(paths));
}

void CZIDTagsViewFilesCommon::onFileEditTags(const std::vector<size_t>& rows)
{
    std::vector<std::string> paths;
    for (size_t row : rows)
        if (row < mList->rowCount())
            paths.push_back(mList->row(row).path);
    editTagsOn(paths);
}

// Does nothing without paths, or when the panel or its host is gone. The host is looked up only
// for that test; the editor is given the panel.
void CZIDTagsViewFilesCommon::editTagsOn(const std::vector<std::string>& paths, bool albumArtOnly)
{
    auto p = mInstance.lock();
    auto host = p ? p->panelHost.lock() : nullptr;
    if (paths.empty() || !host)
        return;
    // The tag editor, or its pictures alone for the artwork.
    std::vector<XURL> files;
    for (const std::string& path : paths)
        files.push_back(NSURLFromXStr(PathFromBytes(path.data(), path.size())));
    SNCEditTags::beginFromIDTags(files, p, albumArtOnly);
}

// An edit in the table has already announced its row through setData(). A box edit hasn't, so the
// visible cells are repainted and read from the list again.
void CZIDTagsViewFilesCommon::userEditedInfo(bool fromTable)
{
    if (!fromTable)
        mTable->viewport()->update();
}

// Looks through the current row from left to right as shown, so dragged columns count in their new
// places, and edits the first cell that allows it. False means no current row or no editable cell
// in it.
bool CZIDTagsViewFilesCommon::startEditingByEnterKeyInTableView(SNCTableView*)
{
    const QModelIndex current = mTable->currentIndex();
    if (!current.isValid())
        return false;
    QHeaderView* header = mTable->horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        const QModelIndex cell = current.siblingAtColumn(header->logicalIndex(visual));
        if (cell.flags() & Qt::ItemIsEditable) {
            mTable->beginEditRow(current.row(), cell.column());
            return true;
        }
    }
    return false;
}
