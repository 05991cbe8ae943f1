/*
 * Turns key presses in the table and outline views into delegate calls and moves the open editor
 * from cell to cell. Keys typed into an editor reach the view through eventFilter, keys of the
 * table itself through keyPressEvent. When an edit ends, closeEditor translates Qt's hint into a
 * movement and queues handleTextDidEndEditing2, which picks the next cell and calls beginEditRow;
 * that goes through edit, which records the cell in mEditingIndex. Arrow moves take a shorter way:
 * handleCursor commits, closes and reopens at once. The delegate may be null, so each call to it
 * is guarded.
 */
#include "ui/qt/tables/SNCTableView.h"

#include <QChildEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include "ui/qt/tables/EmptyViewText.h"
#include "ui/qt/tables/KzTable.h"
#include "ui/tables/TableEditing.h"

namespace {

// Control alone (the command key of Linux desktops); the keypad flag of
// a number-pad key does not count.
bool ControlAlone(const QKeyEvent* e) {
    // An exact comparison, so Ctrl+Shift or Ctrl+Alt with the same key does not pass.
    return (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

bool NoModifiers(const QKeyEvent* e) {
    return (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// A text editor whose whole text is selected (or that is empty): the arrows
// have nothing to move inside it.
bool WholeTextSelected(QWidget* editor) {
    // Other editors, such as a combo box, give null here and keep Left and Right for themselves.
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line)
        return false;
    if (line->text().isEmpty())
        return true;
    // Both tests are needed: with "ab" selected in "abc" the selection starts at 0, but 2
    // characters are not 3.
    return line->selectionStart() == 0 && line->selectedText().size() == line->text().size();
}

}  // namespace

// ---------------------------------------------------------------- table

SNCTableView::SNCTableView(QWidget* parent) : QTableView(parent) {
    // Editors are created as children of the viewport: the view watches
    // their keys for the arrows.
    viewport()->installEventFilter(this);
    // Whole rows are the unit of selection, as the Space handler works on a list of rows.
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

void SNCTableView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // Drawn after the base class has painted, so that the table's own painting does not cover the
    // text.
    DrawEmptyViewText(this, emptyText);
}

bool SNCTableView::eventFilter(QObject* watched, QEvent* event) {
    // ChildAdded can arrive while the child is built only as far as QWidget, so nothing more
    // specific is tested here; casts to QLineEdit wait until the editor is in use. The widget
    // added last becomes mEditor.
    if (watched == viewport() && event->type() == QEvent::ChildAdded) {
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) {
            w->installEventFilter(this);
            mEditor = w;
        }
    } else if (watched == mEditor && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The editor ends with the model's cache submitted, as it also
            // does when the current row changes: this marks Return.
            mReturnInEditor = true;
            // Return is only noted, not consumed: it goes on, so that the edit ends in Qt's usual
            // way and closeEditor then reads the mark.
            break;
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Returning true keeps the arrow from the editor once the move is made. A refused
            // arrow goes on and moves the caret, and Shift with an arrow still extends the text
            // selection.
            if (NoModifiers(key) && handleCursor(key->key()))
                return true;
            break;
        default:
            break;
        }
    }
    return QTableView::eventFilter(watched, event);
}

void SNCTableView::keyPressEvent(QKeyEvent* event) {
    if (state() == EditingState) {
        // What an open editor passed on is not the table's: an arrow the
        // editor had no use for does not move the current cell (which
        // would close the editor), and its Return does not start anything.
        event->accept();
        return;
    }
    // A handler that answers false leaves the key to QTableView below, so without a delegate these
    // keys keep their default effect.
    bool handled = false;
    switch (event->key()) {
    case Qt::Key_D:
        // Ctrl+D: a plain D belongs to the type-to-select search.
        handled = ControlAlone(event) && handleDuplicate();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        handled = NoModifiers(event) && handleEnterKey();
        break;
    case Qt::Key_N:
        handled = ControlAlone(event) && handleNew();
        break;
    case Qt::Key_Space:
        handled = NoModifiers(event) && handleSpaceKey();
        break;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        handled = NoModifiers(event) && handleDeleteKey();
        break;
    default:
        break;
    }
    if (handled) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
    // The delegate is asked last, and only for a key the base class left ignored. Shift alone does
    // not count as a modifier here.
    if (!event->isAccepted() && (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
        mDelegate && mDelegate->performKeyEquivalentInView(event, this))
        event->accept();
}

bool SNCTableView::handleNew() {
    return mDelegate && mDelegate->handleCmdNewInTableView(this);
}

bool SNCTableView::handleDuplicate() {
    return mDelegate && mDelegate->handleCmdDuplicateInTableView(this);
}

bool SNCTableView::handleEnterKey() {
    return mDelegate && mDelegate->startEditingByEnterKeyInTableView(this);
}

bool SNCTableView::handleDeleteKey() {
    return mDelegate && mDelegate->handleDeleteKeyInTableView(this);
}

bool SNCTableView::handleSpaceKey() {
    const QList<int> rows = kztable::selectedRows(this);
    QAbstractItemModel* m = model();
    if (rows.isEmpty() || !m)
        return false;
    // The delegate's own toggling comes first; the check box column is looked up only when it
    // declines.
    if (mDelegate && mDelegate->tableViewToggleRowCheckboxes(this, rows))
        return true;
    int column = -1;
    // An index wins over an identifier. An answer of -1 is still an answer, so the identifier is
    // then not asked for.
    if (mDelegate) {
        if (std::optional<int> c = mDelegate->checkboxColumnForTableView(this))
            column = *c;
        else if (std::optional<QString> id = mDelegate->checkboxColumnIdentifierForTableView(this))
            column = kztable::columnObjectWithIdentifier(this, *id);
    }
    // Catches no column named, an identifier that was not found (-1) and an index beyond the
    // model. Space then goes to the base class.
    if (column < 0 || column >= m->columnCount(rootIndex()))
        return false;
    // All rows take the opposite of the first row's state.
    const QModelIndex first = m->index(rows.front(), column, rootIndex());
    const QVariant state = m->data(first, Qt::CheckStateRole);
    if (state.isValid()) {
        // A partly checked first row leads to Checked. With rows checked, unchecked, unchecked,
        // all three end up unchecked.
        const Qt::CheckState next = state.value<Qt::CheckState>() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
        for (int r : rows)
            m->setData(m->index(r, column, rootIndex()), next, Qt::CheckStateRole);
        return true;
    }
    // Without check state data, the cell's edit value is toggled as a bool, again following the
    // first row.
    const QVariant value = m->data(first, Qt::EditRole);
    if (!value.isValid() || !value.canConvert<bool>())
        return false;
    const bool next = !value.toBool();
    for (int r : rows)
        m->setData(m->index(r, column, rootIndex()), next, Qt::EditRole);
    return true;
}

bool SNCTableView::canSelectRow(int row) {
    if (mDelegate)
        if (std::optional<bool> ok = mDelegate->tableViewShouldSelectRow(this, row))
            return *ok;
    return true;
}

// Tests that there is an answer, not what it is: an answer of false keeps Up and Down off but
// still lets Left and Right be considered.
bool SNCTableView::editCycleRowsByArrows(int column) {
    return mDelegate && mDelegate->editCycleRowsByArrowsInTableView(this, column).has_value();
}

bool SNCTableView::handleCursor(int key) {
    QAbstractItemModel* m = model();
    if (!m || !mEditor || state() != EditingState || !mEditingIndex.isValid())
        return false;
    const int row = mEditingIndex.row(), column = mEditingIndex.column();
    // Past this test mDelegate is known to be set, which the direct calls below rely on.
    if (!editCycleRowsByArrows(column))
        return false;
    SNCArrow arrow;
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (!WholeTextSelected(mEditor) || !mDelegate->editCycleColumnsByArrowsInTableView(this).value_or(false))
            return false;
        arrow = key == Qt::Key_Left ? SNCArrow::Left : SNCArrow::Right;
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (!mDelegate->editCycleRowsByArrowsInTableView(this, column).value_or(false))
            return false;
        arrow = key == Qt::Key_Up ? SNCArrow::Up : SNCArrow::Down;
        break;
    default:
        return false;
    }
    // The target is found before anything is committed, so when there is none the editor stays
    // open with its text untouched.
    const std::optional<SNCCell> to = ArrowTargetCell(m->rowCount(rootIndex()), m->columnCount(rootIndex()),
                                                      SNCCell{row, column}, arrow,
                                                      [this](int r) { return canSelectRow(r); });
    if (!to)
        return false;
    QWidget* editor = mEditor;
    // Commit comes before close, because closing with NoHint does not write the text to the model.
    commitData(editor);
    // The base version is called on purpose: the override is for edits ended by Tab or Return, and
    // beginEditRow below sets the new editing cell.
    QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
    beginEditRow(to->row, to->column);
    return true;
}

void SNCTableView::beginEditRow(int row, int column) {
    QAbstractItemModel* m = model();
    if (!m)
        return;
    const QModelIndex index = m->index(row, column, rootIndex());
    if (!index.isValid())
        return;
    // The row is selected before the editor opens, since a change of the current row would close
    // an open editor.
    kztable::selectRow(this, row);
    // Moves the current cell to the wanted column; NoUpdate leaves the row selection just made as
    // it is.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // AllEditTriggers opens the editor whatever edit triggers the view is set to, though the cell
    // must still be enabled and editable.
    if (!edit(index, AllEditTriggers, nullptr))
        return;
    // With the whole text selected, Left and Right can carry on to the next cell straight away.
    if (auto* line = qobject_cast<QLineEdit*>(mEditor.data()))
        line->selectAll();
}

bool SNCTableView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    const bool opened = QTableView::edit(index, trigger, event);
    // The base class can also return true when the item delegate used the event without opening an
    // editor, as with a click on a check box; the state tells the two apart.
    if (opened && state() == EditingState) {
        mEditingIndex = index;
        mReturnInEditor = false;
    }
    return opened;
}

void SNCTableView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // Copied first, because mEditingIndex is reset below. Being persistent, it follows the row if
    // rows shift and turns invalid if the row goes away during the close.
    const QPersistentModelIndex at = mEditingIndex;
    SNCTextMovement movement = SNCTextMovement::Other;
    switch (hint) {
    case QAbstractItemDelegate::EditNextItem:
        movement = SNCTextMovement::Tab;
        break;
    case QAbstractItemDelegate::EditPreviousItem:
        movement = SNCTextMovement::Backtab;
        break;
    case QAbstractItemDelegate::SubmitModelCache:
        // Without the mark, the edit ended for another reason, such as a change of row, and no
        // move follows.
        if (mReturnInEditor)
            movement = SNCTextMovement::Return;
        break;
    default:
        break;
    }
    // The view's own move to the next item gives way to ours.
    QTableView::closeEditor(editor, movement == SNCTextMovement::Tab || movement == SNCTextMovement::Backtab
                                        ? QAbstractItemDelegate::NoHint
                                        : hint);
    if (editor == mEditor) {
        mEditingIndex = QPersistentModelIndex();
        mReturnInEditor = false;
    }
    if (movement == SNCTextMovement::Other || !at.isValid())
        return;
    // Plain numbers are handed to the queued call, which checks them against the model again. The
    // timer is bound to this view, so the call is dropped if the view is destroyed first.
    const int row = at.row(), column = at.column();
    // After the editor is gone, as its end-of-editing notice is handled.
    QTimer::singleShot(0, this, [this, movement, row, column] { handleTextDidEndEditing2(movement, row, column); });
}

bool SNCTableView::CellEditable(int row, int column, const std::optional<QSet<int>>& rows,
                                const std::optional<QSet<int>>& columns) const {
    // A set that is absent sets no limit, while an empty set rules out every cell.
    if ((rows && !rows->contains(row)) || (columns && !columns->contains(column)))
        return false;
    return model()->flags(model()->index(row, column, rootIndex())) & Qt::ItemIsEditable;
}

void SNCTableView::handleTextDidEndEditing2(SNCTextMovement movement, int row, int column) {
    QAbstractItemModel* m = model();
    if (!m)
        return;
    const int rows = m->rowCount(rootIndex()), columns = m->columnCount(rootIndex());
    // The model may have shrunk between the end of the edit and this queued call.
    if (rows == 0 || columns == 0 || row < 0 || row >= rows || column < 0 || column >= columns)
        return;
    if (movement == SNCTextMovement::Tab || movement == SNCTextMovement::Backtab) {
        const int direction = movement == SNCTextMovement::Tab ? 1 : -1;
        if (mDelegate && mDelegate->tableViewEditNextFieldColumn(this, column, row, direction))
            return;
        // Both sets are fetched once before the search, not for each cell it tries.
        const std::optional<QSet<int>> editableRows =
            mDelegate ? mDelegate->editableRowsInTableView(this) : std::nullopt;
        const std::optional<QSet<int>> editableColumns =
            mDelegate ? mDelegate->editableColumnsInTableView(this) : std::nullopt;
        const std::optional<SNCCell> next =
            NextEditableCell(rows, columns, SNCCell{row, column}, direction > 0,
                             [&](int r, int c) { return CellEditable(r, c, editableRows, editableColumns); });
        // When no editable cell is found, the editor simply stays closed.
        if (next)
            beginEditRow(next->row, next->column);
        return;
    }
    if (movement == SNCTextMovement::Return) {
        if (mDelegate && mDelegate->tableViewEditHandleEnterKey(this, column, row))
            return;
        // On the last row Return ends the editing: with 3 rows and row 2, 3 < 3 fails. Editability
        // is not tested here, so a next row that cannot be edited is selected without an editor.
        if (row + 1 < rows && mDelegate && mDelegate->editEnterToNextRowInTableView(this).value_or(false))
            beginEditRow(row + 1, column);
    }
}

// Qt asks for this when a column is resized to its contents; the header's section limits bound the
// result.
int SNCTableView::sizeHintForColumn(int column) const {
    return kztable::sizeToFitWidthOfColumnHelper(this, column, horizontalHeader()->minimumSectionSize(),
                                                 horizontalHeader()->maximumSectionSize());
}

// ---------------------------------------------------------------- outline

bool SNCOutlineView::handleSpaceKey() {
    // Outline items have no fallback like the table's check box column: without a delegate Space
    // keeps its default effect.
    if (!mDelegate || !selectionModel())
        return false;
    QModelIndexList items = selectionModel()->selectedRows();
    if (items.isEmpty())
        return false;
    // The selection model promises no order, so the items are sorted by their position on screen,
    // top first.
    std::sort(items.begin(), items.end(), [this](const QModelIndex& a, const QModelIndex& b) {
        return visualRect(a).top() < visualRect(b).top();
    });
    return mDelegate->outlineViewToggleItemCheckboxes(this, items);
}

void SNCOutlineView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && NoModifiers(event) && handleSpaceKey()) {
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
    // As in the table, the delegate gets a key with Ctrl, Alt or Meta only after the tree has
    // ignored it.
    if (!event->isAccepted() && (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
        mDelegate && mDelegate->performKeyEquivalentInView(event, this))
        event->accept();
}
