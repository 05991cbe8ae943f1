// The table and outline views of every panel, with keyboard editing:
// Return, Tab and Shift-Tab end an edit and move the editor to the next
// editable cell, arrow keys move an open editor between cells, Space toggles
// the check boxes of the selected rows, Delete removes rows and Ctrl+N adds
// one.  What each key does is decided by the view's SNCTableViewDelegate:
// every operation of it is optional, and an operation the delegate does not
// answer leaves the key to the view's default.
//
// Editable cells are those whose model flags say so, further limited by the
// delegate's editable rows and columns when it names them.
#pragma once

#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QTableView>
#include <QTreeView>

#include <optional>

class SNCTableView;
class SNCOutlineView;
class QKeyEvent;

class SNCTableViewDelegate {
public:
    virtual ~SNCTableViewDelegate() = default;
    // Space: the column that holds check boxes (by index, -1 for none, or
    // by the identifier of its header, see kztable::columnIdentifier).
    virtual std::optional<int> checkboxColumnForTableView(SNCTableView*) { return std::nullopt; }
    virtual std::optional<QString> checkboxColumnIdentifierForTableView(SNCTableView*) { return std::nullopt; }
    // Space with a selection: true when the delegate toggled the rows itself.
    virtual bool tableViewToggleRowCheckboxes(SNCTableView*, const QList<int>& /*rows*/) { return false; }
    // Tab (direction 1) or Shift-Tab (-1) ended an edit: true when the
    // delegate moved the editor itself.
    virtual bool tableViewEditNextFieldColumn(SNCTableView*, int /*column*/, int /*row*/, int /*direction*/) {
        return false;
    }
    // The rows and columns the Tab search may edit (nothing: all).
    virtual std::optional<QSet<int>> editableRowsInTableView(SNCTableView*) { return std::nullopt; }
    virtual std::optional<QSet<int>> editableColumnsInTableView(SNCTableView*) { return std::nullopt; }
    // Return ended an edit: true when the delegate decided what follows.
    virtual bool tableViewEditHandleEnterKey(SNCTableView*, int /*column*/, int /*row*/) { return false; }
    // Return ended an edit: true edits the same column of the next row.
    virtual std::optional<bool> editEnterToNextRowInTableView(SNCTableView*) { return std::nullopt; }
    // Up / Down in an open editor: true moves the editor between the rows of
    // that column.  Answering at all turns arrow handling on.
    virtual std::optional<bool> editCycleRowsByArrowsInTableView(SNCTableView*, int /*column*/) { return std::nullopt; }
    // Left / Right in an editor whose whole text is selected: true moves
    // the editor between columns.
    virtual std::optional<bool> editCycleColumnsByArrowsInTableView(SNCTableView*) { return std::nullopt; }
    // Keys of the table itself (no editor open): true when handled.
    virtual bool startEditingByEnterKeyInTableView(SNCTableView*) { return false; }
    virtual bool handleDeleteKeyInTableView(SNCTableView*) { return false; }
    virtual bool handleCmdNewInTableView(SNCTableView*) { return false; }
    virtual bool handleCmdDuplicateInTableView(SNCTableView*) { return false; }
    // Whether the row may be selected (nothing: yes).
    virtual std::optional<bool> tableViewShouldSelectRow(SNCTableView*, int /*row*/) { return std::nullopt; }
    // A key with a modifier that the view did not use: true when handled.
    virtual bool performKeyEquivalentInView(QKeyEvent*, QAbstractItemView*) { return false; }
};

class SNCOutlineViewDelegate {
public:
    virtual ~SNCOutlineViewDelegate() = default;
    // Space with a selection: true when the delegate toggled the items.
    virtual bool outlineViewToggleItemCheckboxes(SNCOutlineView*, const QModelIndexList& /*items*/) { return false; }
    virtual bool performKeyEquivalentInView(QKeyEvent*, QAbstractItemView*) { return false; }
};

// How an edit ended.
enum class SNCTextMovement { Other, Return, Tab, Backtab };

class SNCTableView : public QTableView {
    Q_OBJECT
public:
    explicit SNCTableView(QWidget* parent = nullptr);

    // Not owned; must outlive the view or be reset.
    void setTableDelegate(SNCTableViewDelegate* delegate) { mDelegate = delegate; }
    SNCTableViewDelegate* tableDelegate() const { return mDelegate; }

    // Each answers whether the key was handled.
    bool handleNew();
    bool handleDuplicate();
    bool handleEnterKey();
    bool handleSpaceKey();
    bool handleDeleteKey();
    bool handleCursor(int key);

    // Selects the row alone and opens the cell's editor with its text
    // selected.
    void beginEditRow(int row, int column);
    // The move after an edit ended (the main-thread half, run after the
    // editor closed).
    void handleTextDidEndEditing2(SNCTextMovement movement, int row, int column);
    bool canSelectRow(int row);
    bool isEditing() const { return state() == EditingState; }
    // The editor open now, or null.
    QWidget* currentEditor() const { return mEditor; }

    int sizeHintForColumn(int column) const override;

    // Shown while the table has no rows (nothing when empty).
    QString emptyText;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool editCycleRowsByArrows(int column);
    bool CellEditable(int row, int column, const std::optional<QSet<int>>& rows,
                      const std::optional<QSet<int>>& columns) const;

    SNCTableViewDelegate* mDelegate = nullptr;
    QPersistentModelIndex mEditingIndex;
    QPointer<QWidget> mEditor;
    bool mReturnInEditor = false;
};

class SNCOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit SNCOutlineView(QWidget* parent = nullptr) : QTreeView(parent) {}
    void setOutlineDelegate(SNCOutlineViewDelegate* delegate) { mDelegate = delegate; }
    bool handleSpaceKey();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    SNCOutlineViewDelegate* mDelegate = nullptr;
};
