/*
 * Puts the tag editor on screen: a tab of editable tag and picture rows, a tab of read-only audio
 * properties, and the buttons around them. The table models keep no tags; they read the editor
 * whenever Qt asks and send edits back to it, so a change made elsewhere must be followed by
 * reloadTable or reloadRow. Clicks, keys, drops and menu choices end in calls to the shared editor
 * or its artwork handler. The constructor builds the widgets, viewDidLoad fits them to the
 * read-only and pictures-only cases, and panelDidBecomeVisible starts guarding the host's window
 * against closing.
 */
#include "idtags/qt/SNCEditTagsWindow.h"

#include <QAbstractTableModel>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputDialog>
#include <QMimeData>
#include <QPixmap>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/files/XPath.h"
#include "idtags/qt/DiscGrabArtFromURLSheet.h"
#include "idtags/qt/SNCEditTagsPages.h"
#include "ui/pasteboard/AlbumArtPasteboard.h"
#include "art/lookup/ArtSearch.h"
#include "library/text/LibraryText.h"
#include "platform/scanner/Scanner.h"
#include "ui/chooser/ChooseAlbumArt.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/chooser/ChooseAlbumArtView.h"
#include "ui/qt/chooser/ChooseArtworkType.h"
#include "ui/qt/chooser/ShowArtworkWindow.h"
#include "ui/qt/library/ImageQt.h"
#include "ui/qt/scan/ScanPictureWindow.h"
#include "ui/qt/tables/KzTable.h"

namespace {

// The bytes are read as UTF-8; toStdString writes UTF-8 again when an edited text goes back to the
// editor.
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Column 0 is the name and 1 the value. Any other number, such as the -1 of an invalid index,
// becomes Other.
SNCEditTagsColumn ColumnOf(int column)
{
    return column == 0 ? SNCEditTagsColumn::Name : column == 1 ? SNCEditTagsColumn::Value : SNCEditTagsColumn::Other;
}

// One line that shows its start and end when it is too long (file paths).
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent)
    {
        // With the width ignored, a long path cannot force the window wider; the label takes what
        // the layout leaves it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // Shortened at paint time for the present width, so text() keeps the full path and a wider
        // window shows more of it at the next paint.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
        p.drawText(contentsRect(), int(alignment()), shown);
    }
};

QToolButton* ToolButton(QWidget* parent, const char* name, const QString& text, const QString& accessible)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(accessible);
    b->setAccessibleName(accessible);
    return b;
}

QPushButton* PushButton(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    return b;
}

// Closing the window with unsaved changes asks first.
class CloseGuard : public QObject {
public:
    CloseGuard(SNCEditTags* editor, QObject* parent) : QObject(parent), mEditor(editor) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The editor is asked on close events only, because the question may put a dialog before
        // the user. Ignoring the event keeps the window open, and returning true stops the window
        // from handling the close itself.
        if (event->type() == QEvent::Close && !mEditor->windowShouldClose()) {
            event->ignore();
            return true;
        }
        return false;
    }

private:
    SNCEditTags* mEditor;
};

}  // namespace

// The main table's rows: the editor's metadata rows (and, later, its
// picture rows), two columns.
class SNCEditTagsTableModel : public QAbstractTableModel {
public:
    // The editor is not owned: the window passes itself, and the model is a child of that window's
    // table.
    SNCEditTagsTableModel(SNCEditTags* editor, QObject* parent) : QAbstractTableModel(parent), mEditor(editor) {}

    int rowCount(const QModelIndex& parent) const override
    {
        // The table is flat, so a cell has no child rows.
        return parent.isValid() ? 0 : int(mEditor->numberOfRows());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        const size_t row = size_t(index.row());
        // Picture rows are counted from rowArtworkBase: with a base of 12, table row 13 is picture
        // 1.
        if (mEditor->isRowArtwork(row))
            return pictureData(row - mEditor->rowArtworkBase(), index.column(), role);
        const std::string value = mEditor->objectValue(ColumnOf(index.column()), row);
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case Qt::AccessibleTextRole:
            return Q(value);
        case Qt::ForegroundRole:
            // The marker and an unnamed row read as placeholders.
            if (value == SNCEditTagsEntry::strDifferent() || (index.column() == 0 && value == "<edit>"))
                return QColor(Qt::gray);
            return {};
        default:
            return {};
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return section == 0 ? QObject::tr("Field") : QObject::tr("Value");
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // The same question that beginEditing asks, so a double click and an edit started by the
        // program follow one rule.
        if (index.isValid() && mEditor->shouldEditCell(ColumnOf(index.column()), size_t(index.row())))
            f |= Qt::ItemIsEditable;
        return f;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (!index.isValid() || role != Qt::EditRole)
            return false;
        mEditor->onTableCellEdited(size_t(index.row()), ColumnOf(index.column()), value.toString().toStdString());
        // Both cells are announced, whichever was edited, so that the view reads the whole row
        // again and shows what the editor made of the text.
        emit dataChanged(this->index(index.row(), 0), this->index(index.row(), 1));
        return true;
    }
    void reset()
    {
        beginResetModel();
        // The cache is keyed by the artwork's address. Once an artwork is gone a new one may get
        // the same address and would show the old picture, so the cache is emptied with every
        // reset.
        mThumbnails.clear();
        endResetModel();
    }
    void rowChanged(int row) { emit dataChanged(index(row, 0), index(row, 1)); }

private:
    // A picture row: the thumbnail (or, without one, the row's note) on
    // the left; the size, the format and the type on the right.
    QVariant pictureData(size_t picture, int column, int role) const
    {
        const SNCEditArtworkHandler& art = mEditor->artworkHandler();
        // A picture number past the handler's list gives an empty cell instead of a read outside
        // it: with 2 entries, 2 and above stop here.
        if (picture >= art.entryCount())
            return {};
        const SNCArtListEntry& entry = art.entries()[picture];
        const bool different = entry.artwork->isDifferentArtworks();
        if (column == 0) {
            // A decoded image comes first. The disc is used only when there is none and the entry
            // stands for differing pictures; an entry with neither shows its note as text.
            if (role == Qt::DecorationRole && entry.image)
                return thumbnail(entry);
            // The files' differing pictures stand behind the program's disc.
            if (role == Qt::DecorationRole && different)
                return differentPicturesDisc();
            if (role == Qt::DisplayRole && !entry.image && !different)
                return Q(entry.artwork->subDescription().value_or(""));
            if (role == Qt::AccessibleTextRole)
                return Q(entry.artwork->artDescription().value_or(""));
            if (role == Qt::ForegroundRole && different)
                return QColor(Qt::gray);
            return {};
        }
        const std::vector<std::string> lines = art.infoLines(picture);
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: {
            QString text;
            // The placeholder for differing pictures has no single type, so its text starts with
            // the info lines. A normal picture has its type on the first line.
            if (!different)
                text = Q(SNCEditArtworkHandler::artworkTypes()[art.typeIndex(picture)]) + "\n";
            for (const std::string& l : lines)
                text += Q(l) + "\n";
            // Each line was added with a newline behind it; trimming takes off the last one, which
            // would otherwise add an empty line to the cell.
            return text.trimmed();
        }
        case Qt::EditRole:
            // The bare type name, without the info lines, because setEditorData looks for exactly
            // this text among the items of the type combo box.
            return Q(SNCEditArtworkHandler::artworkTypes()[art.typeIndex(picture)]);
        case Qt::ForegroundRole:
            return different ? QVariant(QColor(Qt::gray)) : QVariant();
        case Qt::TextAlignmentRole:
            return QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
        }
    }
    // The scaled picture for an entry, made once and then kept until reset(). The entry must have
    // a decoded image, as it is read without a test here; pictureData checks that before calling.
    QPixmap thumbnail(const SNCArtListEntry& entry) const
    {
        const void* key = entry.artwork.get();
        auto it = mThumbnails.find(key);
        if (it == mThumbnails.end()) {
            // Ten pixels less than the height of a picture row, so the picture does not touch the
            // row's edges.
            const int side = SNCEditTags::heightOfRow(true) - 10;
            QPixmap pixmap = QPixmap::fromImage(ToQImage(*entry.image));
            if (!pixmap.isNull())
                pixmap = pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // A pixmap that came out null is stored too, so a picture that cannot be converted is
            // not tried again at each paint.
            it = mThumbnails.insert(key, pixmap);
        }
        return *it;
    }

    // The placeholder disc that ships with the program, at the thumbnails'
    // size, read on first use; none when it cannot be read.
    QPixmap differentPicturesDisc() const
    {
        // A failed read leaves mDisc null, so the next paint tries again. Once loaded, the disc
        // outlives reset(), since it does not depend on the files.
        if (mDisc.isNull()) {
            const int side = SNCEditTags::heightOfRow(true) - 10;
            const QImage disc(QString::fromUtf8(PathUtf8(CDDiscWhiteImagePath()).c_str()));
            if (!disc.isNull())
                mDisc = QPixmap::fromImage(disc.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        return mDisc;
    }

    SNCEditTags* mEditor;
    mutable QHash<const void*, QPixmap> mThumbnails;
    mutable QPixmap mDisc;
};

// The audio properties, read-only.
class SNCEditTagsInfoModel : public QAbstractTableModel {
public:
    SNCEditTagsInfoModel(SNCEditTags* editor, QObject* parent) : QAbstractTableModel(parent), mEditor(editor) {}
    int rowCount(const QModelIndex& parent) const override
    {
        // Nothing is copied from the info handler: rows and texts come from its content at the
        // time Qt asks. The view learns of new content through reset(), which reloadTable calls.
        return parent.isValid() ? 0 : int(mEditor->infoHandler().content().size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole))
            return {};
        const SNCEditTagsEntry& e = mEditor->infoHandler().content()[size_t(index.row())];
        return Q(index.column() == 0 ? e.name : e.value);
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return section == 0 ? QObject::tr("Property") : QObject::tr("Value");
    }
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

private:
    SNCEditTags* mEditor;
};

namespace {

// How a cell is edited: a line for free text, a combo box for genres,
// field names and suggested values.
class CellDelegate : public QStyledItemDelegate {
public:
    CellDelegate(SNCEditTagsWindow* window, QObject* parent) : QStyledItemDelegate(parent), mWindow(window) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const size_t row = size_t(index.row());
        // The window decides what kind of editor fits the cell: a list of choices, a plain line,
        // or none at all.
        const SNCEditTagsCell cell = mWindow->dataCell(ColumnOf(index.column()), row);
        if (cell.kind == SNCEditTagsCell::Kind::Combo) {
            auto* combo = new QComboBox(parent);
            combo->setObjectName("cellCombo");
            combo->setAccessibleName(index.column() == 0 ? QObject::tr("Field") : QObject::tr("Value"));
            // A picture's type comes from the fixed list only.
            combo->setEditable(!mWindow->isRowArtwork(row));
            // Return in the combo box must not add the typed text to its list; the text reaches
            // the tags through setModelData alone.
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setFrame(false);
            for (const std::string& item : cell.items)
                combo->addItem(Q(item));
            // Called after the items are in, because the first item added to an editable combo box
            // changes its text. Connected any earlier, the window would take that for typing.
            mWindow->cellEditorOpened(row, index.column(), combo);
            return combo;
        }
        if (cell.kind == SNCEditTagsCell::Kind::Text && cell.editable) {
            auto* line = new QLineEdit(parent);
            line->setObjectName("cellEdit");
            line->setAccessibleName(QObject::tr("Value"));
            line->setFrame(false);
            return line;
        }
        // Without an editor widget Qt does not start editing, so the cell stays as it is.
        return nullptr;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        QString text = index.data(Qt::EditRole).toString();
        // The placeholder of an unnamed row is no field name. The editor opens empty, so the user
        // need not delete it first.
        if (index.column() == 0 && text == "<edit>")
            text.clear();
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            // Putting in the stored text is not typing. Blocked, the combo box does not send
            // editTextChanged, and no suggestions are looked up for it.
            const QSignalBlocker quiet(combo);
            if (combo->isEditable())
                combo->setEditText(text);
            else
                combo->setCurrentIndex(std::max(0, combo->findText(text)));
        } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            line->setText(text);
        }
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        // The text is committed, not the item's number, so a typed value and a chosen one take the
        // same way through the model's setData.
        if (auto* combo = qobject_cast<QComboBox*>(editor))
            model->setData(index, combo->currentText(), Qt::EditRole);
        else if (auto* line = qobject_cast<QLineEdit*>(editor))
            model->setData(index, line->text(), Qt::EditRole);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        // The height is that of a text row whatever the cell holds. Picture rows get their greater
        // height from reloadTable.
        s.setHeight(SNCEditTags::heightOfRow(false));
        return s;
    }

private:
    SNCEditTagsWindow* mWindow;
};

}  // namespace

// Tab and Shift+Tab go from value to value; ending an edit from outside
// commits it.
class SNCEditTagsTableView : public QTableView {
public:
    explicit SNCEditTagsTableView(QWidget* parent) : QTableView(parent) {}

    // The view's state is protected in Qt; this lets the window ask whether a cell's editor is
    // open.
    bool editing() const { return state() == EditingState; }
    void finishEditing()
    {
        if (state() != EditingState)
            return;
        if (QWidget* editor = indexWidget(currentIndex())) {
            // The order matters: closing the editor first would drop the typed text. NoHint then
            // keeps Qt from opening the next cell.
            commitData(editor);
            closeEditor(editor, QAbstractItemDelegate::NoHint);
        }
    }

protected:
    // Qt asks this for Tab in the table and also when Tab ends an edit, so both follow the same
    // path. From row 2, column 0, the next cell is the value of row 2, then the value of row 3.
    // Shift+Tab from either column of row 2 goes to the value of row 1.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const QModelIndex cur = currentIndex();
        const int rows = model()->rowCount();
        if (action == MoveNext) {
            if (!cur.isValid())
                return rows ? model()->index(0, 1) : QModelIndex();
            if (cur.column() == 0)
                return model()->index(cur.row(), 1);
            // After the last row there is no next cell: an invalid index ends the walk instead of
            // starting again at the top. The first row does the same for Shift+Tab.
            return cur.row() + 1 < rows ? model()->index(cur.row() + 1, 1) : QModelIndex();
        }
        if (action == MovePrevious) {
            if (!cur.isValid())
                return QModelIndex();
            return cur.row() > 0 ? model()->index(cur.row() - 1, 1) : QModelIndex();
        }
        return QTableView::moveCursor(action, modifiers);
    }
};

namespace {

// The keys of the table outside a cell's editor: Return edits, Delete and
// Backspace remove the row.
class TableKeys : public QObject {
public:
    TableKeys(SNCEditTagsWindow* window, QObject* parent) : QObject(parent), mWindow(window) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Keys with Shift, Ctrl or Alt are left to the table and the shortcuts. The keypad flag
        // does not count, so Enter on the number pad works like Return.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        bool handled = false;
        // What the window does not handle goes on to the table, where typing a letter can start an
        // edit.
        mWindow->handleTableKey(key->key(), &handled);
        return handled;
    }

private:
    SNCEditTagsWindow* mWindow;
};

// Pictures dropped on the table: a picture file, a picture's bytes or a
// web address become a new picture row.
class PictureDrops : public QObject {
public:
    PictureDrops(SNCEditTagsWindow* window, QObject* parent) : QObject(parent), mWindow(window) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The drag events are answered here in full, with true even for a refusal. Passed on, they
        // would reach the table view's own drop handling, which knows nothing of pictures.
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // A drag-enter event is a kind of drag-move event in Qt, so one cast serves both.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (mWindow->canDropPicture(drag->mimeData())) {
                // Copy is set by hand, whatever the source proposes. After a move the source might
                // delete its file, while the editor only takes the picture's content.
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // A drop is accepted only when the picture was really taken, so the source is told the
            // truth about it.
            if (mWindow->dropPicture(drop->mimeData())) {
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
            } else {
                drop->ignore();
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    SNCEditTagsWindow* mWindow;
};

}  // namespace

void SNCEditTagsWindow::Install()
{
    // The order is fixed: first what makes the reading page, then what makes the editor window.
    // Each call gives a new page.
    SNCEditTags::SetPages({[] { return std::make_shared<SNCEditTagsPreloadPage>(); },
                           [] { return std::make_shared<SNCEditTagsWindow>(); }});
}

SNCEditTagsWindow::SNCEditTagsWindow()
{
    auto* root = new QWidget;
    root->setObjectName("editTags");
    // Made before the rest, because buildPictureBar reaches the root widget through mView.
    mView = std::make_unique<czui::qt::QtView<>>(root);
    auto* layout = new QVBoxLayout(root);

    // Header: the two lines and the way through the files.
    auto* header = new QHBoxLayout;
    auto* lines = new QVBoxLayout;
    mTopLabel1 = new ElidedLabel(root);
    mTopLabel1->setObjectName("topLabel1");
    QFont bold = mTopLabel1->font();
    bold.setBold(true);
    mTopLabel1->setFont(bold);
    mTopLabel2 = new QLabel(root);
    mTopLabel2->setObjectName("topLabel2");
    lines->addWidget(mTopLabel1);
    lines->addWidget(mTopLabel2);
    header->addLayout(lines, 1);
    mNavigation = new QWidget(root);
    mNavigation->setObjectName("navigation");
    auto* nav = new QHBoxLayout(mNavigation);
    nav->setContentsMargins(0, 0, 0, 0);
    mMinus100 = ToolButton(mNavigation, "minus100Button", QObject::tr("-100"), QObject::tr("Back 100 Files"));
    mPrevious = ToolButton(mNavigation, "previousButton", QObject::tr("Previous"), QObject::tr("Previous File"));
    mNext = ToolButton(mNavigation, "nextButton", QObject::tr("Next"), QObject::tr("Next File"));
    mPlus100 = ToolButton(mNavigation, "plus100Button", QObject::tr("+100"), QObject::tr("Forward 100 Files"));
    mShowAll = ToolButton(mNavigation, "showAllButton", QObject::tr("All Files"), QObject::tr("Show All Files"));
    for (QToolButton* b : {mMinus100, mPrevious, mNext, mPlus100, mShowAll})
        nav->addWidget(b);
    header->addWidget(mNavigation);
    layout->addLayout(header);

    // Body: the tags and the properties.
    mTabs = new QTabWidget(root);
    mTabs->setObjectName("tabs");
    auto* tagsPage = new QWidget(mTabs);
    auto* tagsLayout = new QVBoxLayout(tagsPage);
    auto* table = new SNCEditTagsTableView(tagsPage);
    mTable = table;
    mTable->setObjectName("mainTable");
    mTable->setAccessibleName(QObject::tr("Tags"));
    // The base class is complete by now, so the model can ask the editor for its rows as soon as
    // it is set. The view does not own its model or delegate; both are freed as children of the
    // table.
    mModel = new SNCEditTagsTableModel(this, mTable);
    mTable->setModel(mModel);
    mTable->setItemDelegate(new CellDelegate(this, mTable));
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A double click, the platform's edit key or plain typing opens a cell. A single click only
    // selects. viewDidLoad takes these triggers away when the tags are read-only.
    mTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
    mTable->verticalHeader()->hide();
    mTable->verticalHeader()->setDefaultSectionSize(SNCEditTags::heightOfRow(false));
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->setColumnWidth(0, 180);
    mTable->setAlternatingRowColors(true);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter sees a key before the table does. Otherwise Delete or Return could count as
    // typing and open an editor.
    mTable->installEventFilter(new TableKeys(this, mTable));
    mTable->setAcceptDrops(true);
    // In a scrolling view drags arrive at the viewport, not at the table around it, so the drop
    // filter sits there.
    mTable->viewport()->setAcceptDrops(true);
    mTable->viewport()->installEventFilter(new PictureDrops(this, mTable));
    tagsLayout->addWidget(mTable, 1);

    auto* buttons = new QHBoxLayout;
    mAdd = ToolButton(tagsPage, "addButton", QObject::tr("+"), QObject::tr("Add Field"));
    mRemove = ToolButton(tagsPage, "removeButton", QObject::tr("-"), QObject::tr("Remove Field"));
    mActions = ToolButton(tagsPage, "actionsButton", QObject::tr("Actions"), QObject::tr("Actions"));
    auto* actions = new QMenu(mActions);
    actions->setObjectName("actionsMenu");
    QAction* clearAll = actions->addAction(QObject::tr("Clear All Tags"));
    clearAll->setObjectName("clearAllAction");
    mActions->setMenu(actions);
    // The button has no action of its own, so a click anywhere on it opens the menu.
    mActions->setPopupMode(QToolButton::InstantPopup);
    buttons->addWidget(mAdd);
    buttons->addWidget(mRemove);
    buttons->addWidget(mActions);
    buttons->addStretch(1);
    // Called after the stretch is added, which places the picture buttons at the right end of the
    // row.
    buildPictureBar(tagsPage, buttons);
    tagsLayout->addLayout(buttons);
    mTabs->addTab(tagsPage, QObject::tr("Tags"));

    mInfoTable = new QTableView(mTabs);
    mInfoTable->setObjectName("infoTable");
    mInfoTable->setAccessibleName(QObject::tr("Audio Properties"));
    mInfoModel = new SNCEditTagsInfoModel(this, mInfoTable);
    mInfoTable->setModel(mInfoModel);
    kztable::setNotEditedByCell(mInfoTable);
    mInfoTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mInfoTable->verticalHeader()->hide();
    mInfoTable->verticalHeader()->setDefaultSectionSize(SNCEditTags::heightOfRow(false));
    mInfoTable->horizontalHeader()->setStretchLastSection(true);
    mInfoTable->setColumnWidth(0, 180);
    mTabs->addTab(mInfoTable, QObject::tr("Info"));
    layout->addWidget(mTabs, 1);

    // Footer.
    mFooter = new QWidget(root);
    mFooter->setObjectName("footer");
    auto* footer = new QHBoxLayout(mFooter);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->addStretch(1);
    QPushButton* apply = PushButton(mFooter, "applyButton", QObject::tr("Apply"));
    QPushButton* cancel = PushButton(mFooter, "cancelButton", QObject::tr("Cancel"));
    QPushButton* ok = PushButton(mFooter, "okButton", QObject::tr("OK"));
    footer->addWidget(apply);
    footer->addWidget(cancel);
    footer->addWidget(ok);
    layout->addWidget(mFooter);
    mFooterReadOnly = new QWidget(root);
    mFooterReadOnly->setObjectName("footerReadOnly");
    auto* footerRO = new QHBoxLayout(mFooterReadOnly);
    footerRO->setContentsMargins(0, 0, 0, 0);
    footerRO->addStretch(1);
    QPushButton* done = PushButton(mFooterReadOnly, "doneButton", QObject::tr("Done"));
    footerRO->addWidget(done);
    layout->addWidget(mFooterReadOnly);
    root->resize(640, 560);

    // The root widget is the context of the connections made here, so they end with it and cannot
    // call a window whose widget is gone.
    QObject::connect(mPrevious, &QToolButton::clicked, root, [this] { onEditSinglePrevious(); });
    QObject::connect(mNext, &QToolButton::clicked, root, [this] { onEditSingleNext(); });
    QObject::connect(mMinus100, &QToolButton::clicked, root, [this] { onEditSingleMinusHundred(); });
    QObject::connect(mPlus100, &QToolButton::clicked, root, [this] { onEditSinglePlusHundred(); });
    QObject::connect(mShowAll, &QToolButton::clicked, root, [this] { onEditSingleShowAll(); });
    QObject::connect(mAdd, &QToolButton::clicked, root, [this] { onMetaAdd(); });
    QObject::connect(mRemove, &QToolButton::clicked, root, [this] { tryRemoveRow(currentRow()); });
    QObject::connect(clearAll, &QAction::triggered, root, [this] { onMetaClear(); });
    // The state is worked out when the menu is about to open, so nothing has to keep it up to date
    // while the rows change.
    QObject::connect(actions, &QMenu::aboutToShow, root, [this, clearAll] {
        clearAll->setEnabled(validateMenuItem(MenuAction::Clear, std::nullopt).enabled);
    });
    QObject::connect(apply, &QPushButton::clicked, root, [this] { onApply(); });
    QObject::connect(cancel, &QPushButton::clicked, root, [this] { onCancel(); });
    QObject::connect(ok, &QPushButton::clicked, root, [this] { onOK(); });
    QObject::connect(done, &QPushButton::clicked, root, [this] { onOK(); });
    QObject::connect(mTable, &QTableView::doubleClicked, root, [this](const QModelIndex& index) {
        // A double click on a cell that edits opens it already.
        if (!(index.flags() & Qt::ItemIsEditable))
            openRow(size_t(index.row()));
    });
    QObject::connect(mTable, &QWidget::customContextMenuRequested, root,
                     [this](const QPoint& at) { showContextMenu(at); });
    // The selection model exists only once the table has its model, so this must come after
    // setModel. Both signals are needed: a Ctrl+click can take a row out of the selection and
    // leave it current, and the current cell can move while the selection stays.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, root,
                     [this] { refreshMetaButtons(); });
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::currentChanged, root,
                     [this] { refreshMetaButtons(); });
    // Ctrl+Return saves and closes, Ctrl+S saves.
    auto* okKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), root);
    QObject::connect(okKey, &QShortcut::activated, root, [this] { onOK(); });
    auto* applyKey = new QShortcut(QKeySequence::Save, root);
    QObject::connect(applyKey, &QShortcut::activated, root, [this] { onApply(); });
}

SNCEditTagsWindow::~SNCEditTagsWindow()
{
    // The host's window can outlive this editor, so the guard is taken off it here. The body runs
    // before the members are destroyed, so the view's widget, the guard's parent, can still be
    // searched.
    if (mWatchedWindow)
        mWatchedWindow->removeEventFilter(mView->Widget()->findChild<QObject*>("closeGuard"));
}

void SNCEditTagsWindow::viewDidLoad()
{
    const bool readOnly = IDTagsReadOnly();
    // With one file there is nothing to step through; from two files on the buttons are shown.
    mNavigation->setVisible(fileCount() > 1);
    mFooter->setVisible(!readOnly);
    mFooterReadOnly->setVisible(readOnly);
    mAdd->setEnabled(!readOnly);
    mActions->setEnabled(!readOnly);
    // The editor for pictures only has no fields to add or clear.
    mAdd->setVisible(!albumArtOnly());
    mActions->setVisible(!albumArtOnly());
    refreshPictureBar();
    if (readOnly)
        mTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // With the focus on the table, the keys work at once, without a click first.
    mTable->setFocus();
}

void SNCEditTagsWindow::panelWillClose()
{
    // The base class goes first, while the window is still watched.
    SNCEditTags::panelWillClose();
    // Another page in the window: closing it is that page's business.
    if (mWatchedWindow)
        mWatchedWindow->removeEventFilter(mView->Widget()->findChild<QObject*>("closeGuard"));
    mWatchedWindow = nullptr;
}

// Puts the close guard on the host's window, which is known only once the page is in it. Calling
// it again for the same window changes nothing. When the page has moved to another window, the
// guard leaves the old one first, so just one window asks about unsaved changes.
void SNCEditTagsWindow::panelDidBecomeVisible()
{
    QWidget* window = mView->Widget()->window();
    // A widget that is its own window has not been put in a host yet, so there is nothing to
    // watch.
    if (window == mView->Widget() || window == mWatchedWindow)
        return;
    // The guard is made once and found again by its name; panelWillClose and the destructor look
    // it up the same way, so the name must stay the same in all three.
    auto* guard = mView->Widget()->findChild<QObject*>("closeGuard");
    if (!guard) {
        guard = new CloseGuard(this, mView->Widget());
        guard->setObjectName("closeGuard");
    }
    if (mWatchedWindow)
        mWatchedWindow->removeEventFilter(guard);
    mWatchedWindow = window;
    window->installEventFilter(guard);
}

// The row that buttons and keys act on. The current row counts only while it is selected: if row 4
// is current but was taken out of the selection and row 2 is still selected, the answer is 2.
// Without a selection there is none.
std::optional<size_t> SNCEditTagsWindow::currentRow() const
{
    const QModelIndex cur = mTable->currentIndex();
    if (cur.isValid() && mTable->selectionModel()->isRowSelected(cur.row(), QModelIndex()))
        return size_t(cur.row());
    const QModelIndexList rows = mTable->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    // With several rows selected, Qt lists them in no promised order, so this need not be the
    // topmost; selectedRows() sorts for callers that need order.
    return size_t(rows.front().row());
}

void SNCEditTagsWindow::handleTableKey(int key, bool* handled)
{
    // While a cell's editor is open, Return and Delete belong to its text. The flag stays false
    // and the key goes on.
    if (static_cast<SNCEditTagsTableView*>(mTable)->editing())
        return;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        *handled = openRow(currentRow());
    } else if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        const std::optional<size_t> row = currentRow();
        *handled = tryRemoveRow(row);
        if (*handled && row && numberOfRows()) {
            // The selection stays at the same place, or moves to the new last row: after removing
            // row 5 of 6, 5 rows are left and min(5, 4) selects row 4. With no rows left, nothing
            // is selected.
            const int keep = int(std::min(*row, numberOfRows() - 1));
            mTable->setCurrentIndex(mModel->index(keep, 1));
            mTable->selectRow(keep);
        }
    }
}

void SNCEditTagsWindow::showContextMenu(const QPoint& at)
{
    const QModelIndex index = mTable->indexAt(at);
    // A click below the last row hits no cell. The menu still opens then, and the editor is asked
    // about each item without a row.
    const std::optional<size_t> clicked = index.isValid() ? std::optional<size_t>(size_t(index.row())) : std::nullopt;
    QMenu menu(mTable);
    menu.setObjectName("contextMenu");
    const MenuState open = validateMenuItem(MenuAction::ContextOpen, clicked);
    QAction* openItem = menu.addAction(open.title.empty() ? QObject::tr("Edit") : QObject::tr(open.title.c_str()));
    openItem->setEnabled(open.enabled);
    QAction* removeItem = menu.addAction(QObject::tr("Remove"));
    removeItem->setEnabled(validateMenuItem(MenuAction::ContextRemove, clicked).enabled);
    menu.addSeparator();
    QAction* clearItem = menu.addAction(QObject::tr("Clear All Tags"));
    clearItem->setEnabled(validateMenuItem(MenuAction::Clear, clicked).enabled);
    // The position is relative to the viewport, as Qt reports it for scrolling views. The call
    // waits for the user and returns null when the menu is dismissed, which matches none of the
    // items below.
    QAction* chosen = menu.exec(mTable->viewport()->mapToGlobal(at));
    if (chosen == openItem)
        openRow(clicked);
    else if (chosen == removeItem)
        tryRemoveRow(clicked);
    else if (chosen == clearItem)
        onMetaClear();
}

// Keeps the combo box of the value being edited, with its row, so that suggestions arriving later
// can find it. One opened in the name column clears both, because suggestions are for values only.
void SNCEditTagsWindow::cellEditorOpened(size_t row, int column, QComboBox* combo)
{
    if (column != 1) {
        mActiveCombo = nullptr;
        mActiveRow = npos;
        return;
    }
    mActiveCombo = combo;
    mActiveRow = row;
    QObject::connect(combo, &QComboBox::editTextChanged, combo, [this, row](const QString& text) {
        // Changes made by setSuggestions are not the user's, and reporting them would look like
        // new typing.
        if (!mResetting)
            controlTextDidChange(row, text.toStdString());
    });
    // The typing handler is already connected here, so the shared code may answer with suggestions
    // at once.
    controlTextDidBeginEditing(row);
}

// Replaces the list under the value being edited without disturbing the user's text. An answer for
// another row, or one that comes when no combo box is open, is dropped.
void SNCEditTagsWindow::setSuggestions(size_t row, const std::vector<std::string>& items, const std::string& lookedUp)
{
    QComboBox* combo = mActiveCombo;
    if (!combo || row != mActiveRow)
        return;
    const QString text = combo->currentText();
    // An answer for a text the user has typed past is of no use.
    if (!lookedUp.empty() && text.toStdString() != lookedUp)
        return;
    // Clearing the list of an editable combo box clears its text as well, so the text and the
    // cursor are noted now and put back afterwards. Without that the cursor would jump to the end
    // while the user types in the middle.
    const int cursor = combo->lineEdit() ? combo->lineEdit()->cursorPosition() : 0;
    mResetting = true;
    combo->clear();
    for (const std::string& item : items)
        combo->addItem(Q(item));
    combo->setEditText(text);
    if (combo->lineEdit())
        combo->lineEdit()->setCursorPosition(cursor);
    mResetting = false;
}

// Commits a cell edit still in progress, so that its text reaches the tags before the shared code
// goes on to use them. Without an open editor it does nothing.
void SNCEditTagsWindow::endFieldEditing()
{
    static_cast<SNCEditTagsTableView*>(mTable)->finishEditing();
}

// Shows the editor's rows anew after fields or pictures were added, removed or loaded. A model
// reset also ends cell editing and drops the selection, so a caller that wants either back has to
// restore it.
void SNCEditTagsWindow::reloadTable()
{
    mModel->reset();
    mInfoModel->reset();
    // Heights belong to row numbers, not to pictures, so they are set again once the new rows are
    // known. The end is not included: with a base of 12 and an end of 14, rows 12 and 13 become
    // tall.
    for (size_t r = rowArtworkBase(); r < rowArtworkEnd(); ++r)
        mTable->setRowHeight(int(r), SNCEditTags::heightOfRow(true));
    refreshPictureBar();
}

void SNCEditTagsWindow::reloadRow(size_t row)
{
    mModel->rowChanged(int(row));
}

void SNCEditTagsWindow::beginEditing(size_t row, SNCEditTagsColumn column)
{
    // Qt opens an editor asked for by the program even when the edit triggers are off, so the
    // editor's own rule has to be tested here.
    if (!shouldEditCell(column, row))
        return;
    const QModelIndex index = mModel->index(int(row), column == SNCEditTagsColumn::Name ? 0 : 1);
    mTable->setCurrentIndex(index);
    mTable->edit(index);
    // The editor is the widget the delegate just made for this cell. Its text is selected so that
    // typing replaces it; the list of picture types has no text line, so nothing is selected
    // there.
    QWidget* editor = mTable->indexWidget(index);
    if (auto* combo = qobject_cast<QComboBox*>(editor); combo && combo->lineEdit())
        combo->lineEdit()->selectAll();
    else if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->selectAll();
}

std::vector<size_t> SNCEditTagsWindow::selectedRows() const
{
    std::vector<size_t> rows;
    for (const QModelIndex& i : mTable->selectionModel()->selectedRows())
        rows.push_back(size_t(i.row()));
    // Qt gives the rows in the order of its selection ranges; callers get them in rising order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void SNCEditTagsWindow::selectRows(const std::vector<size_t>& rows)
{
    QItemSelection selection;
    for (size_t r : rows)
        selection.select(mModel->index(int(r), 0), mModel->index(int(r), 1));
    // The old selection goes in the same step, and an empty list leaves nothing selected.
    mTable->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (!rows.empty())
        mTable->selectionModel()->setCurrentIndex(mModel->index(int(rows.front()), 1), QItemSelectionModel::NoUpdate);
}

void SNCEditTagsWindow::refreshSingleEditControls()
{
    SNCEditTags::refreshSingleEditControls();
    mTopLabel1->setText(Q(topLabel1()));
    // The label may show the line shortened in the middle, so the tooltip gives it in full.
    mTopLabel1->setToolTip(Q(topLabel1()));
    mTopLabel2->setText(Q(topLabel2()));
    // Both jumps of 100 depend on one answer, so they are on or off together.
    mMinus100->setEnabled(hundredDeltaEnabled());
    mPlus100->setEnabled(hundredDeltaEnabled());
    mShowAll->setEnabled(showAllEnabled());
}

void SNCEditTagsWindow::refreshMetaButtons()
{
    // With no current row the question is still asked, and the editor answers for the empty case.
    mRemove->setEnabled(canRemoveRow(currentRow()));
}

std::shared_ptr<SNCEditTagsWrite> SNCEditTagsWindow::newWritePanel()
{
    return std::make_shared<SNCEditTagsWritePage>();
}

// Builds the picture buttons and their menu, then gives the artwork handler the dialogs it needs.
// The handler does the work on the pictures; this code supplies what must be on screen.
void SNCEditTagsWindow::buildPictureBar(QWidget* page, QHBoxLayout* row)
{
    SNCEditArtworkHandler& art = artworkHandler();
    mAddPicture = ToolButton(page, "addPictureButton", QObject::tr("Add Picture..."), QObject::tr("Add Picture"));
    mPastePicture = ToolButton(page, "pastePictureButton", QObject::tr("Paste Picture"), QObject::tr("Paste Picture"));
    mPictureTools = ToolButton(page, "pictureToolsButton", QObject::tr("Pictures"), QObject::tr("Picture Tools"));
    auto* menu = new QMenu(mPictureTools);
    menu->setObjectName("pictureToolsMenu");
    auto item = [menu](const char* name, const QString& title) {
        QAction* a = menu->addAction(title);
        a->setObjectName(name);
        return a;
    };
    QAction* fromAddress = item("fromAddressAction", QObject::tr("Picture from Web Address..."));
    QAction* online = item("findOnlineAction", QObject::tr("Find Pictures Online..."));
    QAction* scan = item("scanAction", QObject::tr("Scan Picture..."));
    menu->addSeparator();
    QAction* show = item("showPictureAction", QObject::tr("Show Full Size"));
    QAction* save = item("savePictureAction", QObject::tr("Save Picture As..."));
    menu->addSeparator();
    QAction* importFolder = item("importFolderJPGAction", QObject::tr("Import Folder.jpg"));
    QAction* exportFolder = item("exportFolderJPGAction", QObject::tr("Export Folder.jpg"));
    menu->addSeparator();
    std::vector<QAction*> resizes;
    for (const char* title : {"1000 x 1000", "500 x 500", "300 x 300", "500 KB", "200 KB", "100 KB"}) {
        QAction* a = menu->addAction(QObject::tr("Resize to %1").arg(QString::fromLatin1(title)));
        a->setObjectName("resizeAction");
        // The size is kept as it was written, beside the translated title, because onResizeArt
        // gets this very text, for example "500 KB". Translating it would change what the handler
        // reads.
        a->setData(QString::fromLatin1(title));
        resizes.push_back(a);
    }
    menu->addSeparator();
    QAction* clear = item("clearPicturesAction", QObject::tr("Remove All Pictures"));
    mPictureTools->setMenu(menu);
    mPictureTools->setPopupMode(QToolButton::InstantPopup);
    row->addWidget(mAddPicture);
    row->addWidget(mPastePicture);
    row->addWidget(mPictureTools);

    QWidget* root = mView->Widget();
    QObject::connect(mAddPicture, &QToolButton::clicked, root, [this] { artworkHandler().onAddArtwork(); });
    QObject::connect(mPastePicture, &QToolButton::clicked, root, [this] { artworkHandler().onPasteArtwork(); });
    QObject::connect(fromAddress, &QAction::triggered, root, [this] {
        std::optional<std::string> typed;
        // When askForAddress is set, it supplies the address and no dialog opens. Either way a
        // cancelled or empty answer ends here without a download.
        if (askForAddress) {
            typed = askForAddress();
        } else {
            bool ok = false;
            const QString text = QInputDialog::getText(mView->Widget(), QObject::tr("Picture from Web Address"),
                                                       QObject::tr("Address of the picture:"), QLineEdit::Normal,
                                                       QString(), &ok);
            if (ok)
                typed = text.toStdString();
        }
        if (typed && !typed->empty())
            artworkHandler().addArtFromAddress(*typed);
    });
    QObject::connect(online, &QAction::triggered, root, [this] { artworkHandler().onGetFromInternet(); });
    QObject::connect(scan, &QAction::triggered, root, [this] { artworkHandler().onScanArtwork(); });
    QObject::connect(show, &QAction::triggered, root, [this] {
        // The picture is worked out at the moment of the click; without a selected picture row
        // nothing happens.
        if (const auto p = currentPicture())
            artworkHandler().showItemFullSize(*p);
    });
    QObject::connect(save, &QAction::triggered, root, [this] {
        if (const auto p = currentPicture())
            artworkHandler().onSaveArtwork(*p);
    });
    QObject::connect(importFolder, &QAction::triggered, root, [this] { artworkHandler().onImportFolderJPG(); });
    QObject::connect(exportFolder, &QAction::triggered, root, [this] { artworkHandler().onExportFolderJPG(); });
    for (QAction* a : resizes)
        QObject::connect(a, &QAction::triggered, root,
                         [this, a] { artworkHandler().onResizeArt(a->data().toString().toStdString()); });
    QObject::connect(clear, &QAction::triggered, root, [this] { artworkHandler().onClearPictures(); });
    // Each opening asks the handler again, so the items fit the pictures and the selection of that
    // moment. What this installation cannot do, such as scanning, is hidden; what is merely not
    // possible now is greyed out.
    QObject::connect(menu, &QMenu::aboutToShow, root, [=, this, &art] {
        const bool other = art.validateMenuItem(SNCEditArtworkHandler::MenuItem::Other);
        fromAddress->setEnabled(other && bool(art.hooks().fromAddress));
        online->setEnabled(other && art.canGetFromInternet());
        online->setVisible(art.canGetFromInternet());
        scan->setEnabled(other && art.scanAvailable());
        scan->setVisible(art.scanAvailable());
        const std::optional<size_t> p = currentPicture();
        // An entry without picture data has nothing to show or save, so a selected row alone is
        // not enough.
        const bool realPicture = p && art.entries()[*p].artwork->content();
        show->setEnabled(realPicture && bool(art.hooks().showFullSize));
        show->setVisible(bool(art.hooks().showFullSize));
        save->setEnabled(realPicture);
        importFolder->setEnabled(other);
        exportFolder->setEnabled(art.validateMenuItem(SNCEditArtworkHandler::MenuItem::ExportFolderJPG));
        for (QAction* a : resizes)
            a->setEnabled(art.validateMenuItem(SNCEditArtworkHandler::MenuItem::Resize));
        clear->setEnabled(art.validateMenuItem(SNCEditArtworkHandler::MenuItem::Clear));
    });

    // The address sheet is this window's own; the type sheet, the artwork
    // window, the scan dialog and the chooser of covers found online come
    // from the shared panels.
    SNCEditArtworkHandler::Hooks hooks = art.hooks();
    hooks.chooseType = [this](const std::vector<std::string>& offered,
                              std::function<void(const std::string&)> done) {
        // The first type offered is the one chosen at the start, so the list must not be empty.
        // The answer is passed on only after a confirmed choice; otherwise the handler is not
        // called back.
        SNCChooseArtworkType::begin(mView->Widget()->window(), offered, offered.front(),
                                    [done = std::move(done)](int code, const std::string& type) {
                                        if (code == 1 && !type.empty())
                                            done(type);
                                    });
    };
    hooks.showFullSize = [](const SNArtworkElemRef& elem, const KZImageRef& image) {
        SNCShowArtworkArg arg;
        arg.elem = elem;
        // The stored bytes go along with the decoded image, so the artwork window has the original
        // data too.
        arg.bytes = elem->content();
        arg.image = image;
        SNCShowArtwork::show(std::move(arg));
    };
    hooks.fromAddress = [this](const std::string& address, std::function<void(const std::string&)> done) {
        // The sheet reports a failed download itself, so this hook needs no way to pass an error
        // back.
        BeginArtFromURLSheet(mView->Widget()->window(), address, std::move(done));
    };
    hooks.scan = [this](std::function<void(const std::string&)> done) {
        BeginScanPictureDialog(mView->Widget()->window(), czplatform::scan::SaneScanners(),
                               [done = std::move(done)](int code, const std::string& png) {
                                   // A closed dialog or an empty scan ends here, so the handler
                                   // never gets a picture without data.
                                   if (code == 1 && !png.empty())
                                       done(png);
                               });
    };
    // Where the chooser cannot be shown, this hook is left as it was.
    if (DiscGrabChooseAlbumArt::dialogAvailable())
        hooks.chooseOnline = [this](const SNMutableTagRef& searchTag, const std::vector<SNCArtChooserItem>& existing,
                                    std::function<void(const std::string&)> done) {
            // Held weakly, because the decoding below takes time and must not keep a host alive
            // that the user has closed meanwhile.
            std::weak_ptr<SNCPanelHostBase> host = ctx() ? ctx()->host : std::weak_ptr<SNCPanelHostBase>();
            const std::string album = searchTag ? searchTag->getTagString("Album").value_or("") : "";
            const std::string artist =
                searchTag ? searchTag->getTagString("Album Artist", searchTag->getTagString("Artist")).value_or("")
                          : "";
            // The file's own pictures are decoded for the grid off the main thread.
            performBlockInBackground([host, album, artist, existing, done] {
                // The list is filled in full before the block for the main thread is queued, so
                // the two threads do not use it at the same time and no lock is needed.
                auto candidates = std::make_shared<std::vector<ChooserCandidate>>();
                for (const SNCArtChooserItem& e : existing)
                    if (ChooserCandidate c = MakeChooserCandidate(e.data, e.label, std::nullopt, "", kArtMeritHeld))
                        candidates->push_back(std::move(c));
                performBlockOnMainThread([host, album, artist, candidates, done] {
                    // If the host went away while decoding, no chooser opens and the handler is
                    // not called back.
                    if (auto h = host.lock())
                        ChooseAlbumArtFor(h, album, artist, "", std::move(*candidates),
                                          [done](ChooserCandidate picked) {
                                              // Closing the chooser without a choice gives an
                                              // empty candidate, and the tags stay as they are.
                                              if (picked)
                                                  done(picked->mData);
                                          });
                });
            });
        };
    art.setHooks(std::move(hooks));
}

void SNCEditTagsWindow::refreshPictureBar()
{
    // reloadTable calls this too, so it has to bear being called before the bar is built.
    if (!mAddPicture)
        return;
    // The menu button stays on even for read-only tags, since showing or saving a picture changes
    // nothing; the items decide for themselves when the menu opens.
    const bool writable = !IDTagsReadOnly();
    mAddPicture->setEnabled(writable);
    mPastePicture->setEnabled(writable);
}

// The number of the selected picture as the handler counts it: with the pictures starting at row
// 12, a current row of 13 gives 1. A text row or no row at all gives none.
std::optional<size_t> SNCEditTagsWindow::currentPicture() const
{
    const std::optional<size_t> row = currentRow();
    if (!row || !isRowArtwork(*row))
        return std::nullopt;
    return *row - rowArtworkBase();
}

bool SNCEditTagsWindow::canDropPicture(const QMimeData* mime) const
{
    // Asked first because it is cheap: this runs for every move of a drag, and the dragged data
    // need not be looked at when nothing can be dropped.
    if (IDTagsReadOnly() || !artworkHandler().albumArtCanDropNow())
        return false;
    const AlbumArtPasteboard pasteboard(czui::qt::DragDataFromMime(mime));
    // A web link counts as well as picture data. Whether there is a picture behind the link is not
    // known until it is fetched.
    return pasteboard.albumArtAvailable() || pasteboard.albumArtGetWebLink();
}

bool SNCEditTagsWindow::dropPicture(const QMimeData* mime)
{
    // Asked again at the drop itself, since the last drag move may have been answered in a
    // different state.
    if (!canDropPicture(mime))
        return false;
    return artworkHandler().albumArtImageDropped(AlbumArtPasteboard(czui::qt::DragDataFromMime(mime)));
}
