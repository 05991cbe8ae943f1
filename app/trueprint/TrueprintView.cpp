/*
 * Shows a CZTrueprintPage in Qt widgets: the menus, search field, result table and buttons, and a
 * separate report window. User input goes to the page's methods, which call back through reloadAll
 * or reloadEntry; these refresh the widgets and the model, and updateControls then fits the
 * buttons to the mode and the selected row. The model stores no rows but asks the page for one on
 * every data call, so the page must have changed before the model signals it. mUpdating keeps the
 * widgets' own refresh from being taken for user input.
 */
#include "app/trueprint/TrueprintView.h"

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

#include "app/shell/AlbumListMenu.h"
#include "base/files/XPath.h"
#include "library/text/LibraryText.h"
#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/files/CZFileListDialog.h"
#include "ui/qt/tables/EmptyViewText.h"
#include "ui/qt/tables/KzTable.h"

// ---------------------------------------------------------------- model

CZTrueprintModel::CZTrueprintModel(CZTrueprintPage* page, QObject* parent) : QAbstractTableModel(parent), mPage(page)
{
}

// Rows are the page's entries one to one, so a row number can be passed to the page as an entry. A
// valid parent has no children, as the model is a flat table.
int CZTrueprintModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mPage->numEntries());
}

int CZTrueprintModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// In the corrupted mode the album column carries the file names and is the only one with a title;
// reloadAll hides the other two.
QVariant CZTrueprintModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    if (mPage->showingCorrupted())
        return section == AlbumColumn ? tr("File") : QVariant();
    switch (section) {
    case CoverColumn:
        return tr("Cover");
    case AlbumColumn:
        return tr("Album");
    case VerdictColumn:
        return tr("Result");
    default:
        return {};
    }
}

// The three status marks, drawn: a green tick, a red cross, a grey question
// mark, each in a circle.
QPixmap CZTrueprintModel::statusImage(CZTrueprintPage::StatusImage image) const
{
    using Image = CZTrueprintPage::StatusImage;
    // Without a mark the cell gets a null pixmap. Past this point the last branches of the colour
    // and shape choices can only mean NoMatch.
    if (image == Image::None)
        return {};
    // The mark is painted on 36 by 36 pixels and shown at a ratio of 1.5, which makes it 24 points
    // wide. All coordinates below are in the 36-pixel grid.
    const int size = 36;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = image == Image::Accurate     ? QColor(46, 160, 67)
                          : image == Image::Inaccurate ? QColor(207, 34, 46)
                                                       : QColor(128, 128, 128);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    // The inset of 2 pixels on each side leaves room for the smoothed edge of the circle.
    p.drawEllipse(2, 2, size - 4, size - 4);
    QPen pen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (image == Image::Accurate) {
        p.drawPolyline(QPolygon({QPoint(10, 19), QPoint(16, 25), QPoint(26, 12)}));
    } else if (image == Image::Inaccurate) {
        p.drawLine(12, 12, 24, 24);
        p.drawLine(24, 12, 12, 24);
    } else {
        QFont font = p.font();
        font.setBold(true);
        // A size in pixels, not points, keeps the question mark in proportion to the circle
        // whatever the screen's resolution.
        font.setPixelSize(22);
        p.setFont(font);
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, "?");
    }
    // Painting must end before the ratio is set: a pixmap should not be changed under an active
    // painter, and a ratio set earlier would have scaled the coordinates above.
    p.end();
    pixmap.setDevicePixelRatio(1.5);
    return pixmap;
}

// Builds the page's row anew for each role, so a cell shows the page's present state. An entry the
// page no longer has gives an empty value.
QVariant CZTrueprintModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const int64_t entry = index.row();
    if (mPage->showingCorrupted()) {
        const std::optional<CZTrueprintPage::CorruptedRow> row = mPage->corruptedRow(entry);
        if (!row || index.column() != AlbumColumn)
            return {};
        const QString text = QString::fromStdString(row->display);
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // The deleted state is put into words as well as grey colour, so that it also reaches
            // a screen reader through the accessible text.
            return row->enabled ? text : tr("%1 (deleted)").arg(text);
        case Qt::ToolTipRole:
            return QString::fromStdString(row->path);
        case Qt::ForegroundRole:
            return row->enabled ? QVariant() : QVariant(QColor(Qt::gray));
        default:
            return {};
        }
    }
    const std::optional<CZTrueprintPage::AlbumRow> row = mPage->albumRow(entry);
    if (!row)
        return {};
    const QString title = QString::fromStdString(row->title), artist = QString::fromStdString(row->artist);
    QStringList lines;
    for (const std::string& line : row->lines)
        lines << QString::fromStdString(line);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case AlbumColumn:
            return title + "\n" + artist;
        case VerdictColumn:
            return lines.join("\n");
        default:
            return {};
        }
    case Qt::DecorationRole:
        // The album number goes along with the picture bytes, because a row's position changes
        // with sorting and searching while the album's number does not.
        if (index.column() == CoverColumn)
            return mCovers.cover(row->album, row->cover);
        if (index.column() == VerdictColumn)
            return statusImage(row->image);
        return {};
    case Qt::AccessibleTextRole:
        if (index.column() == CoverColumn)
            return row->cover.empty() ? tr("No cover") : tr("Cover of %1").arg(title);
        // The other columns are read out as they are displayed. The call goes one level deep,
        // since the display role has its own case.
        return data(index, Qt::DisplayRole);
    case Qt::ToolTipRole:
        if (index.column() == AlbumColumn)
            return title + " - " + artist;
        if (index.column() == VerdictColumn)
            return lines.join("\n");
        return {};
    default:
        return {};
    }
}

// Album numbers mean something only within one engine, so the covers go at every reset. They are
// cleared before endResetModel, after which the views ask for the cells again.
void CZTrueprintModel::reset()
{
    beginResetModel();
    mCovers.clear();
    endResetModel();
}

// Reports one row across all its columns. Unlike a reset this keeps the selection, so the user
// stays on the album or file just handled.
void CZTrueprintModel::entryChanged(int64_t entry)
{
    emit dataChanged(index(int(entry), 0), index(int(entry), ColumnCount - 1));
}

// The table paints first, so that the message lies on top of its background. updateControls sets
// the text for the current mode.
void CZTrueprintTable::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    DrawEmptyViewText(this, emptyText);
}

// ---------------------------------------------------------------- report window

CZTrueprintDetails::CZTrueprintDetails(const std::string& text) : QWidget(nullptr, Qt::Window), mText(text)
{
    setObjectName("trueprintDetails");
    setWindowTitle(tr("Trueprint Report"));
    // The window has no parent and deletes itself when closed, so a pointer to it must not be used
    // after close().
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    mTextView = new QPlainTextEdit;
    mTextView->setObjectName("reportText");
    mTextView->setAccessibleName(tr("Report"));
    mTextView->setReadOnly(true);
    // Long report lines scroll sideways instead of wrapping, which keeps the layout the engine
    // gave them.
    mTextView->setLineWrapMode(QPlainTextEdit::NoWrap);
    mTextView->setPlainText(QString::fromStdString(text));
    layout->addWidget(mTextView, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* save = new QPushButton(tr("Save As..."));
    save->setObjectName("saveReport");
    buttons->addWidget(save);
    auto* close = new QPushButton(tr("Close"));
    close->setObjectName("closeReport");
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, [this] { onExport(); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    resize(720, 480);
}

CZTrueprintDetails* CZTrueprintDetails::show(const std::string& text)
{
    auto* window = new CZTrueprintDetails(text);
    // The class's own static show hides the inherited one, so the base must be named to reach the
    // function without arguments.
    window->QWidget::show();
    window->raise();
    window->activateWindow();
    return window;
}

// True only once the file has been written. Cancelling the save panel gives false without a
// message, while a failed write gives false after an alert that names the path.
bool CZTrueprintDetails::onExport()
{
    czui::UiSavePanel panel;
    panel.title = kSaveTitle;
    panel.name = "Trueprint Results.txt";
    panel.extensions = {"txt"};
    const czui::UiSaveAnswer answer = czui::FilePanels().RunSave(panel);
    if (!answer)
        return false;
    // Saves the text as it was handed over, not what the text widget holds, so the file does not
    // depend on any change the widget makes to line ends.
    if (SaveTrueprintReport(mText, *answer))
        return true;
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Critical;
    alert.message = tr("The report could not be saved.").toStdString();
    alert.informative = *answer;
    czui::Alerts().RunModal(alert);
    return false;
}

// A plain QWidget window does not close on Escape as a QDialog does, so the key is handled here.
void CZTrueprintDetails::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- panel

CZTrueprintView::CZTrueprintView() : mView(std::make_unique<czui::qt::QtView<>>(new QWidget))
{
    build();
}

// The report window is not a child of the panel's widget, so it would stay open after the panel if
// it were not closed here.
CZTrueprintView::~CZTrueprintView()
{
    if (mDetailsWindow)
        mDetailsWindow->close();
}

// Creates the widgets once, from the constructor. The connections come after the widgets they use,
// and updateControls comes last because it touches nearly all of them. The menus stay empty until
// setData leads to reloadAll.
void CZTrueprintView::build()
{
    QWidget* w = widget();
    w->setObjectName("trueprintView");
    auto* layout = new QVBoxLayout(w);

    auto* bar = new QHBoxLayout;
    mMain = new QComboBox;
    mMain->setObjectName("mainMode");
    mMain->setAccessibleName(QObject::tr("Result category"));
    mSort = new QComboBox;
    mSort->setObjectName("sortByMode");
    mSort->setAccessibleName(QObject::tr("Sort order"));
    mSearchField = new QLineEdit;
    mSearchField->setObjectName("albumSearch");
    mSearchField->setAccessibleName(QObject::tr("Search albums"));
    mSearchField->setPlaceholderText(QObject::tr("search albums"));
    mSearchField->setClearButtonEnabled(true);
    mReport = new QPushButton(QObject::tr("Report"));
    mReport->setObjectName("reportButton");
    bar->addWidget(mMain);
    bar->addWidget(mSort);
    bar->addWidget(mSearchField, 1);
    bar->addWidget(mReport);
    layout->addLayout(bar);

    mHeader = new QLabel;
    mHeader->setObjectName("resultHeader");
    QFont bold = mHeader->font();
    bold.setBold(true);
    mHeader->setFont(bold);
    layout->addWidget(mHeader);

    mTable = new CZTrueprintTable;
    mTable->setObjectName("resultTable");
    mTable->setAccessibleName(QObject::tr("Verified albums"));
    // The table is the model's parent and so deletes it, while the model reads its rows from this
    // page through a plain pointer.
    mModel = new CZTrueprintModel(this, mTable);
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kztable::setNotEditedByCell(mTable);
    mTable->setIconSize(QSize(CZTrueprintModel::kCoverPoints, CZTrueprintModel::kCoverPoints));
    mTable->verticalHeader()->hide();
    // The rows are 8 points taller than the cover and the cover column below is 16 points wider,
    // which leaves a margin around the picture.
    mTable->verticalHeader()->setDefaultSectionSize(CZTrueprintModel::kCoverPoints + 8);
    mTable->horizontalHeader()->setSectionResizeMode(CZTrueprintModel::CoverColumn, QHeaderView::Fixed);
    mTable->horizontalHeader()->resizeSection(CZTrueprintModel::CoverColumn, CZTrueprintModel::kCoverPoints + 16);
    mTable->horizontalHeader()->setSectionResizeMode(CZTrueprintModel::AlbumColumn, QHeaderView::Stretch);
    mTable->horizontalHeader()->setSectionResizeMode(CZTrueprintModel::VerdictColumn, QHeaderView::Stretch);
    // A long verdict ("Cannot Check: Track Different Length Than CD
    // Original") wraps within its row instead of being cut.
    mTable->setWordWrap(true);
    mTable->setTextElideMode(Qt::ElideNone);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(mTable, 1);

    auto* buttons = new QHBoxLayout;
    // Adds each button to the row at once, so the order of the calls below is the order on screen.
    // The stretch added after them keeps them to the left.
    const auto button = [&buttons](const char* text, const char* name) {
        auto* b = new QPushButton(QObject::tr(text));
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    mExclude = button(kExclude, "excludeButton");
    mShow = button("Show in File Manager", "showButton");
    mMore = button("Album Menu", "albumMenuButton");
    mDetails = button("Details", "detailsButton");
    mDelete = button(kDelete, "deleteButton");
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // QComboBox emits activated for a choice by the user and not for setCurrentIndex. The widget w
    // is the context object, so the connection ends with it.
    QObject::connect(mMain, &QComboBox::activated, w, [this](int index) {
        if (!mUpdating && index >= 0)
            mainModeChanged(unsigned(index));
    });
    QObject::connect(mSort, &QComboBox::activated, w, [this](int index) {
        if (!mUpdating && index >= 0)
            sortModeChanged(unsigned(index));
    });
    // textChanged also fires when the program sets the text. Without the mUpdating test, reloadAll
    // clearing the field would start a search and another reload from within itself.
    QObject::connect(mSearchField, &QLineEdit::textChanged, w, [this](const QString& text) {
        if (!mUpdating)
            onSearch(text.toStdString());
    });
    QObject::connect(mReport, &QPushButton::clicked, w, [this] { onExport(); });
    QObject::connect(mExclude, &QPushButton::clicked, w, [this] { onDoNotCheck(selectedEntry()); });
    // One button serves both modes, so the mode is asked at the click and not when connecting.
    QObject::connect(mShow, &QPushButton::clicked, w, [this] {
        if (showingCorrupted())
            onRevealCorrupted(selectedEntry());
        else
            onShowAlbum(selectedEntry());
    });
    QObject::connect(mDetails, &QPushButton::clicked, w, [this] { onCorruptedDetails(selectedEntry()); });
    QObject::connect(mDelete, &QPushButton::clicked, w, [this] {
        auto h = host();
        onDeleteCorrupted(selectedEntry(), h ? &h->mainWindow() : nullptr);
    });
    // The selection model exists only since setModel above, which would also replace it;
    // connecting earlier would miss the table's later selection changes.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, w,
                     [this] { updateControls(); });
    ConnectAlbumMenu(mMore, mTable, [this] { return albumMenu(); });
    updateControls();
}

int64_t CZTrueprintView::selectedEntry() const
{
    return SelectedTableRow(mTable);
}

// The entry is fixed when the menu is built, so its actions apply to the row it was opened for.
// Without a selected album there is no menu and the result is null.
std::unique_ptr<QMenu> CZTrueprintView::albumMenu()
{
    const int64_t entry = selectedEntry();
    if (entry < 0 || showingCorrupted())
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("albumMenu");
    // Only verified results make tags worth keeping.
    if (canWriteTags())
        menu->addAction(QObject::tr("Write Trueprint Tags"), [this, entry] { onMenuWriteTags(entry); });
    menu->addAction(QObject::tr("Clear Trueprint Tags"), [this, entry] { onMenuClearTags(entry); });
    menu->addAction(QObject::tr("Show in File Manager"), [this, entry] { onShowAlbum(entry); });
    return menu;
}

// Must run after each change of mode, selection or row state, since the buttons keep no state of
// their own. Album and corrupted-file buttons share one row, and only the set for the current mode
// is visible.
void CZTrueprintView::updateControls()
{
    const int64_t entry = selectedEntry();
    const bool corrupted = showingCorrupted();
    mExclude->setVisible(!corrupted);
    mMore->setVisible(!corrupted);
    mDetails->setVisible(corrupted);
    mDelete->setVisible(corrupted);
    mSearchField->setEnabled(searchEnabled());
    if (corrupted) {
        // No selection gives no row, which leaves all three buttons disabled and the title at
        // "Delete". A deleted file disables them too, but its button reads "Deleted".
        const std::optional<CorruptedRow> row = corruptedRow(entry);
        mDelete->setText(QObject::tr(row && !row->enabled ? kDeleted : kDelete));
        for (QPushButton* b : {mShow, mDetails, mDelete})
            b->setEnabled(row && row->enabled);
    } else {
        const std::optional<AlbumRow> row = albumRow(entry);
        // The title follows the selected album: "Restore" if it is already excluded, otherwise the
        // exclude text, which also stands when nothing is selected.
        mExclude->setText(QObject::tr(row && row->excludeTitle == kRestore ? kRestore : kExclude));
        for (QPushButton* b : {mExclude, mShow, mMore})
            b->setEnabled(bool(row));
    }
    mTable->emptyText = corrupted ? QObject::tr("No corrupted files.")
                                  : QObject::tr("No albums to show here. Choose another list above or change the "
                                                "search.");
}

// Copies the page's whole state into the widgets. The menus and the search field are set under
// mUpdating; the model is reset afterwards, when the page's list is already the new one.
void CZTrueprintView::reloadAll()
{
    mUpdating = true;
    mMain->clear();
    for (const std::string& item : mainModeItems())
        mMain->addItem(QString::fromStdString(item));
    mMain->setCurrentIndex(int(mainModeIndex()));
    if (mSort->count() != int(sortByModeItems().size())) {
        mSort->clear();
        for (const std::string& item : sortByModeItems())
            mSort->addItem(QObject::tr(item.c_str()));
    }
    mSort->setCurrentIndex(int(sortByModeIndex()));
    mSort->setEnabled(!showingCorrupted());
    // Written only if it differs, because setText moves the cursor to the end. While the user
    // types, page and field already agree, so the cursor stays in place; after a change of
    // category this empties the field.
    if (mSearchField->text().toStdString() != searchText())
        mSearchField->setText(QString::fromStdString(searchText()));
    mHeader->setText(QString::fromStdString(headerText()));
    mUpdating = false;
    mModel->reset();
    mTable->setColumnHidden(CZTrueprintModel::CoverColumn, showingCorrupted());
    mTable->setColumnHidden(CZTrueprintModel::VerdictColumn, showingCorrupted());
    // The reset has cleared the selection, so the first row is chosen anew to give the buttons
    // something to act on.
    if (mModel->rowCount() > 0)
        mTable->selectRow(0);
    // Needed even though selecting a row already leads here: an empty list selects nothing, and
    // the buttons must still be disabled.
    updateControls();
}

// The changed row is signalled without a reset, so no selection signal follows and the button
// titles must be refreshed by hand, for example from "Delete" to "Deleted".
void CZTrueprintView::reloadEntry(int64_t entry)
{
    mModel->entryChanged(entry);
    updateControls();
}

// Puts the log in place of the waiting panel and gives it this page to return to. If the page has
// no host any more, the lines are dropped.
void CZTrueprintView::showErrorLog(const std::string& path, const std::vector<std::string>& lines)
{
    auto h = host();
    if (!h)
        return;
    auto log = std::make_shared<CZErrorLogView>();
    log->setUrl(path);
    log->setLines(lines);
    log->setPanelReturnTo(shared_from_this());
    h->setCurrentPanel(log);
}

// At most one report window per panel: the earlier one is closed first. The new one holds the text
// of this moment and does not follow later changes of category or search.
void CZTrueprintView::onExport()
{
    if (mDetailsWindow)
        mDetailsWindow->close();
    mDetailsWindow = CZTrueprintDetails::show(reportText());
}
