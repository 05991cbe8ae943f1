/*
 * Shows a list of folders in a Qt list view with buttons and menus, and turns keys, clicks and
 * drops into calls on the SNFolderList. Changes come back through the model's observer calls,
 * which announce them to the view as rows inserted, removed, changed or reset. The model keeps no
 * copy of the rows but reads the list whenever the view asks, so the list must outlive it. After a
 * selection change, a removal or a reset, the panel asks the list again what the remove button and
 * the options menu should offer.
 */
#include "ui/qt/library/FolderListPanel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ui/qt/QtUi.h"
#include "ui/qt/tables/EmptyViewText.h"

using czui::qt::Q;

// Replaces whatever the menu held. Each handler keeps its own copy of the item's action, so
// `items` may be a temporary. An item without an action is shown but does nothing when chosen.
void FillQtMenu(QMenu* menu, const czui::UiMenu& items) {
    menu->clear();
    for (const czui::UiMenuItem& item : items.items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(Q(item.title));
        action->setEnabled(item.enabled);
        if (item.action)
            QObject::connect(action, &QAction::triggered, menu, [run = item.action] { run(); });
    }
}

// ---------------------------------------------------------------- model

SNFolderListModel::SNFolderListModel(SNFolderList* list, QObject* parent)
    // The icons are looked up once: the style finds them in the icon theme on the disk.
    : QAbstractListModel(parent),
      mList(list),
      mFolderIcon(QApplication::style()->standardIcon(QStyle::SP_DirIcon)),
      mMissingIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning)) {
    // From here on the list reports its changes to this model. The destructor takes the pointer
    // back, so the list must still exist then.
    mList->setObserver(this);
}

SNFolderListModel::~SNFolderListModel() {
    mList->setObserver(nullptr);
}

int SNFolderListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(mList->count());
}

QVariant SNFolderListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= mList->count())
        return {};
    const XStr& path = mList->paths()[index.row()];
    // A folder missing or that cannot be read says so in its text, not by
    // its colour alone.
    const SNFolderList::FolderState state = mList->folderState(size_t(index.row()));
    // Two flags cover three cases: Present gives the plain text and the folder icon, Missing gives
    // "(missing)", and any other state gives "(cannot be read)". The last two share the warning
    // icon and the disabled text colour.
    const bool missing = state == SNFolderList::FolderState::Missing;
    const bool marked = state != SNFolderList::FolderState::Present;
    switch (role) {
        case Qt::DisplayRole: {
            const QString text = Q(SNFolderList::displayText(path));
            if (!marked)
                return text;
            return missing ? QObject::tr("%1 (missing)").arg(text) : QObject::tr("%1 (cannot be read)").arg(text);
        }
        case Qt::ToolTipRole: {
            const QString text = QString::fromUtf8(path.UTF8());
            if (!marked)
                return text;
            return missing ? QObject::tr("%1\nThis folder does not exist: there is no music to scan in it.").arg(text)
                           : QObject::tr("%1\nThis folder cannot be read: its music is left out of the library.")
                                 .arg(text);
        }
        case Qt::DecorationRole:
            return marked ? mMissingIcon : mFolderIcon;
        case Qt::ForegroundRole:
            if (marked)
                return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags SNFolderListModel::flags(const QModelIndex& index) const {
    // Rows take drops too, so that a drop onto a row is told apart from one
    // between rows (and refused).
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
}

QStringList SNFolderListModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

bool SNFolderListModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex& parent) const {
    // Qt passes a valid parent for a drop onto a row and an invalid one for a drop between rows or
    // on the empty area, so the second argument is true only for the latter two.
    return mList->validateDrop(czui::qt::DragDataFromMime(data), !parent.isValid()) != czui::UiDragOperation::None;
}

// `row` is the row to insert before: a drop between rows 1 and 2 comes with row 2, and one on the
// empty area with row -1, which becomes kAppend.
bool SNFolderListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                     const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    // Below the last row counts as after it.
    return mList->acceptDrop(czui::qt::DragDataFromMime(data), row < 0 ? SNFolderList::kAppend : size_t(row));
}

// Qt wants the last row, not a count: first 3 and count 2 announce rows 3 to 4. The count must be
// at least 1, and the call must come before the list changes, as rowCount() reads the list
// directly.
void SNFolderListModel::beginInsert(size_t first, size_t count) {
    beginInsertRows({}, int(first), int(first + count) - 1);
}

void SNFolderListModel::beginRemove(size_t first, size_t count) {
    beginRemoveRows({}, int(first), int(first + count) - 1);
}

// Naming no roles makes the view fetch text, tooltip, icon and colour anew, all of which depend on
// the folder's state.
void SNFolderListModel::rowsChanged(size_t first, size_t count) {
    emit dataChanged(index(int(first)), index(int(first + count) - 1));
}

// ---------------------------------------------------------------- view

SNFolderListView::SNFolderListView(QWidget* parent) : QListView(parent) {}

void SNFolderListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    DrawEmptyViewText(this, emptyText);
}

void SNFolderListView::keyPressEvent(QKeyEvent* event) {
    // Keys of the numeric pad carry KeypadModifier, so it is masked out; otherwise the pad's Enter
    // would not count as plain. With Ctrl, Shift or Alt held, or with no handler set, the key goes
    // on to QListView.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && onDeleteKey) {
        onDeleteKey();
        event->accept();
        return;
    }
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturnKey) {
        onReturnKey();
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// ---------------------------------------------------------------- panel

SNFolderListPanel::SNFolderListPanel() : SNFolderListPanel(std::make_unique<SNFolderList>()) {}

SNFolderListPanel::SNFolderListPanel(std::unique_ptr<SNFolderList> list)
    : QtPanel(new QWidget), mList(std::move(list)) {
    build();
}

// Members are destroyed after this body, so mList still exists when the model's destructor calls
// setObserver(nullptr) on it.
SNFolderListPanel::~SNFolderListPanel() {
    // The widgets (the model among them) go before the list they show.
    delete widget();
}

void SNFolderListPanel::build() {
    QWidget* root = widget();
    root->setObjectName("folderListPanel");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);

    mView = new SNFolderListView(root);
    mView->setObjectName("folderList");
    mView->setAccessibleName(QObject::tr("Folders"));
    mView->emptyText = QObject::tr("No folders yet. Add one with the + button or drop folders here.");
    mModel = new SNFolderListModel(mList.get(), mView);
    mView->setModel(mModel);
    mView->setSelectionMode(QAbstractItemView::SingleSelection);
    mView->setUniformItemSizes(true);
    mView->setAcceptDrops(true);
    mView->setDragDropMode(QAbstractItemView::DropOnly);
    mView->setDropIndicatorShown(true);
    mView->setDefaultDropAction(Qt::CopyAction);
    mView->setContextMenuPolicy(Qt::CustomContextMenu);
    mView->onDeleteKey = [this] {
        if (std::optional<size_t> row = selectedRow())
            mList->removeAt(*row);
    };
    mView->onReturnKey = [this] {
        if (std::optional<size_t> row = selectedRow())
            mList->revealAt(*row);
    };
    QObject::connect(mView, &QListView::doubleClicked, mView, [this](const QModelIndex& index) {
        if (index.isValid())
            mList->revealAt(size_t(index.row()));
    });
    // The menu lives until the end of this statement, which is after exec() returns. Qt gives the
    // position in viewport coordinates, as contextMenuAt() expects.
    QObject::connect(mView, &QWidget::customContextMenuRequested, mView,
                     [this](const QPoint& at) { contextMenuAt(at)->exec(mView->viewport()->mapToGlobal(at)); });
    // setModel() gave the view a new selection model, so this connection can only be made after
    // it.
    QObject::connect(mView->selectionModel(), &QItemSelectionModel::selectionChanged, mView,
                     [this] { selectionChanged(); });
    // A reset clears the selection without a selectionChanged signal, and a removal changes the
    // selection before the rows are gone. Both are followed up here, once the model has its new
    // contents.
    QObject::connect(mModel, &QAbstractItemModel::modelReset, mView, [this] { selectionChanged(); });
    QObject::connect(mModel, &QAbstractItemModel::rowsRemoved, mView, [this] { selectionChanged(); });
    layout->addWidget(mView, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    // The button texts are bare symbols, so the tooltip and the accessible name carry the words.
    auto makeButton = [root](const char* name, const QString& text, const QString& accessible) {
        auto* b = new QToolButton(root);
        b->setObjectName(name);
        b->setText(text);
        b->setToolTip(accessible);
        b->setAccessibleName(accessible);
        b->setMinimumWidth(28);
        return b;
    };
    mAdd = makeButton("addFolder", QStringLiteral("+"), QObject::tr("Add Folder"));
    mRemove = makeButton("removeFolder", QString(QChar(0x2212)), QObject::tr("Remove Folder"));
    mOptions = makeButton("folderOptions", QString(QChar(0x22EF)), QObject::tr("Options"));
    mOptions->setPopupMode(QToolButton::InstantPopup);
    mOptionsMenu = new QMenu(mOptions);
    mOptionsMenu->setObjectName("folderOptionsMenu");
    mOptions->setMenu(mOptionsMenu);
    // The menu is made as it opens: which entries it has depends on the list.
    QObject::connect(mOptionsMenu, &QMenu::aboutToShow, mOptionsMenu,
                     [this] { FillQtMenu(mOptionsMenu, mList->optionsMenu()); });
    FillQtMenu(mOptionsMenu, mList->optionsMenu());
    QObject::connect(mAdd, &QToolButton::clicked, mAdd, [this] { mList->onAddFolder(); });
    QObject::connect(mRemove, &QToolButton::clicked, mRemove, [this] {
        if (std::optional<size_t> row = selectedRow())
            mList->removeAt(*row);
    });
    buttons->addWidget(mAdd);
    buttons->addWidget(mRemove);
    buttons->addWidget(mOptions);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // Looks the window up when called, not now, since the root is not yet in its final window
    // while the panel is being built.
    mList->setWindowProvider([root] { return czui::qt::WindowOfWidget(root); });
    // Each call ties one pair, so they have to run in this order to give list, add, remove,
    // options.
    root->setTabOrder(mView, mAdd);
    root->setTabOrder(mAdd, mRemove);
    root->setTabOrder(mRemove, mOptions);
    root->resize(440, 260);
    selectionChanged();
}

std::optional<size_t> SNFolderListPanel::selectedRow() const {
    const QModelIndexList rows = mView->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return size_t(rows.first().row());
}

void SNFolderListPanel::selectionChanged() {
    mRemove->setEnabled(mList->canRemove(selectedRow()));
    // The options menu follows the list (remove all needs a folder).
    FillQtMenu(mOptionsMenu, mList->optionsMenu());
}

// The menu belongs to the caller although the view is its parent, so the caller must let go of it
// before the view is destroyed. A point under the last row has no index and passes SIZE_MAX as the
// row.
std::unique_ptr<QMenu> SNFolderListPanel::contextMenuAt(const QPoint& at) {
    const QModelIndex index = mView->indexAt(at);
    const size_t row = index.isValid() ? size_t(index.row()) : SIZE_MAX;
    auto menu = std::make_unique<QMenu>(mView);
    menu->setObjectName("folderListContextMenu");
    FillQtMenu(menu.get(), mList->contextMenu(row));
    return menu;
}

// ---------------------------------------------------------------- the library's folders

CZMusicLibraryConfig::CZMusicLibraryConfig() : SNFolderListPanel(std::make_unique<CZMusicLibraryFolders>()) {
    // The base constructor has already run build(), so these calls replace its general names and
    // texts.
    setTitle(CZMusicLibraryFolders::kTitle);
    widget()->setObjectName("musicLibraryConfig");
    tableMusicLibrary()->setAccessibleName(QObject::tr("Music folders"));
    tableMusicLibrary()->emptyText =
        QObject::tr("No music folders. Add the folders that hold your music with the + button, or drop them here; "
                    "the library is made from what they hold.");
}

std::shared_ptr<CZMusicLibraryConfig> NewMusicLibraryConfig() {
    return std::make_shared<CZMusicLibraryConfig>();
}

// The caller must keep the returned `folders`: the panel's destructor deletes its widget, so
// dropping the last pointer would take the list out of the layout. The OK button comes back
// without a handler, for the caller to connect.
CZMusicLibraryTail AddMusicLibraryTail(QBoxLayout* layout, QWidget* leading) {
    CZMusicLibraryTail tail;
    auto* heading = new QLabel(QObject::tr("Music Library"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    tail.folders = NewMusicLibraryConfig();
    layout->addWidget(tail.folders->widget(), 1);

    auto* buttons = new QHBoxLayout;
    if (leading)
        buttons->addWidget(leading);
    buttons->addStretch(1);
    tail.ok = new QPushButton(QObject::tr("OK"));
    tail.ok->setObjectName("okButton");
    tail.ok->setDefault(true);
    buttons->addWidget(tail.ok);
    layout->addLayout(buttons);
    return tail;
}
