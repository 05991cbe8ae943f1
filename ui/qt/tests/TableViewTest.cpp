// The table views' keyboard editing in a real (offscreen) window: where
// Tab, Shift-Tab, Return and the arrows move the editor, Space toggling
// check boxes, the keys handed to the delegate, column fitting, context-menu
// rows, formatters on a column and the row and cell kinds.
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tables/KzTable.h"
#include "ui/qt/tables/SNCTableView.h"
#include "ui/qt/tables/TableCells.h"
#include "ui/tables/TableEditing.h"

using namespace czuitest;

namespace {

// Stands in for an application's table delegate: the tests write the answers into its fields and
// count the keys the view hands over. TableWindow ties one of these to a small model and an
// SNCTableView, a test sends keys to the view, and the outcome is read back from the model, the
// selection or EditorAt. An optional left unset returns nullopt, so the view gets no word from the
// delegate on that question. A field may change while the window is up, as the tests do between
// two key presses.
class ScriptedDelegate : public SNCTableViewDelegate {
public:
    std::optional<QSet<int>> editableRowsInTableView(SNCTableView*) override { return rows; }
    std::optional<bool> editEnterToNextRowInTableView(SNCTableView*) override { return enterToNext; }
    std::optional<bool> editCycleRowsByArrowsInTableView(SNCTableView*, int) override { return cycleRows; }
    std::optional<bool> editCycleColumnsByArrowsInTableView(SNCTableView*) override { return cycleColumns; }
    // Unlike the optional answers this one is given for every row: with the set empty each row may
    // be selected, and a test names the exceptions.
    std::optional<bool> tableViewShouldSelectRow(SNCTableView*, int row) override { return !unselectable.contains(row); }
    std::optional<QString> checkboxColumnIdentifierForTableView(SNCTableView*) override { return checkColumn; }
    // The comma expression counts the call and then returns true, which tells the view that the
    // key was handled. The two handlers below work the same way.
    bool handleDeleteKeyInTableView(SNCTableView*) override { return ++deletes, true; }
    bool handleCmdNewInTableView(SNCTableView*) override { return ++news, true; }
    bool startEditingByEnterKeyInTableView(SNCTableView*) override { return ++enters, true; }

    std::optional<QSet<int>> rows;
    std::optional<bool> enterToNext, cycleRows, cycleColumns;
    std::optional<QString> checkColumn;
    QSet<int> unselectable;
    int deletes = 0, news = 0, enters = 0;
};

// A window with a table of rows x 3 text cells; editable cells given as
// "row,column" pairs (all when empty).
struct TableWindow {
    explicit TableWindow(int rows, const QSet<QPair<int, int>>& editable = {}) {
        window.setObjectName("tableWindow");
        window.resize(420, 260);
        auto* layout = new QVBoxLayout(&window);
        // The window is the table's parent and deletes it, so the plain pointer kept in the struct
        // is not an owner.
        table = new SNCTableView(&window);
        table->setObjectName("table");
        layout->addWidget(table);
        model.setColumnCount(3);
        model.setHorizontalHeaderLabels({"Title", "Artist", "Album"});
        for (int r = 0; r < rows; ++r) {
            QList<QStandardItem*> items;
            for (int c = 0; c < 3; ++c) {
                auto* item = new QStandardItem(QString("cell %1.%2").arg(r).arg(c));
                // With {{2, 1}} just the cell "cell 2.1" can be edited; with the empty default the
                // first test is true for all cells and the set is not consulted.
                item->setEditable(editable.isEmpty() || editable.contains({r, c}));
                items << item;
            }
            model.appendRow(items);
        }
        table->setModel(&model);
        table->setTableDelegate(&delegate);
        window.show();
    }
    // Where the open editor is, or nothing.
    std::optional<SNCCell> EditorAt() {
        // Pending events run first, so that an editor opened or closed through the event loop is
        // counted. The position returned is the view's current index, not something asked of the
        // editor widget.
        ProcessEvents();
        if (!table->isEditing() || !table->currentEditor())
            return std::nullopt;
        return SNCCell{table->currentIndex().row(), table->currentIndex().column()};
    }

    // The model and the delegate outlive the window and its view.
    QStandardItemModel model;
    ScriptedDelegate delegate;
    // Members are destroyed in reverse order: the window goes first and takes the view along while
    // the model and the delegate still exist. Declared above them, it would leave a live view
    // pointing at destroyed objects.
    QWidget window;
    SNCTableView* table;
};

// One key press and its result. The script sets the delegate's answers before the editor opens at
// start; editorAfter equal to start means the editor stays put, and nullopt means that none is
// open afterwards.
struct KeyCase {
    const char* what;
    SNCCell start;
    Qt::Key key;
    QSet<QPair<int, int>> editable;
    std::optional<SNCCell> editorAfter;
    std::function<void(ScriptedDelegate&)> script = nullptr;
    bool caretInMiddle = false;
};

}  // namespace

class TableView : public UiTest {};

TEST_F(TableView, KeysMoveTheEditor) {
    using C = SNCCell;
    // Column 2 in each of the five rows, plus the first cell. Tab from {0, 0} must therefore pass
    // over {0, 1} to {0, 2}, and from there over {1, 0} and {1, 1} to {1, 2}.
    const QSet<QPair<int, int>> lastColumn{{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {0, 0}};
    const auto arrows = [](ScriptedDelegate& d) {
        d.cycleRows = true;
        d.cycleColumns = true;
    };
    // The cells refer to the 5 x 3 table built in the loop, so {4, 2} is the last one. In the case
    // with delegate rows {1, 3}, all cells are editable in the model, yet Tab from {1, 2} passes
    // over row 2 and lands in {3, 0}.
    const KeyCase cases[] = {
        {"Tab to the next column", C{0, 0}, Qt::Key_Tab, {}, C{0, 1}},
        {"Tab past the last column goes on in the next row", C{0, 2}, Qt::Key_Tab, {}, C{1, 0}},
        {"Tab in the last cell opens nothing (no wrap-around)", C{4, 2}, Qt::Key_Tab, {}, std::nullopt},
        {"Shift-Tab in the first cell opens nothing", C{0, 0}, Qt::Key_Backtab, {}, std::nullopt},
        {"Shift-Tab before column 0 goes to the previous row's end", C{1, 0}, Qt::Key_Backtab, {}, C{0, 2}},
        {"Tab skips cells that are not editable", C{0, 0}, Qt::Key_Tab, lastColumn, C{0, 2}},
        {"Tab from an editable cell into the next row", C{0, 2}, Qt::Key_Tab, lastColumn, C{1, 2}},
        {"no other editable cell", C{2, 1}, Qt::Key_Tab, {{2, 1}}, std::nullopt},
        {"editable rows of the delegate", C{1, 2}, Qt::Key_Tab, {}, C{3, 0},
         [](ScriptedDelegate& d) { d.rows = QSet<int>{1, 3}; }},
        {"Return edits the next row", C{3, 1}, Qt::Key_Return, {}, C{4, 1},
         [](ScriptedDelegate& d) { d.enterToNext = true; }},
        {"Return in the last row opens nothing", C{4, 1}, Qt::Key_Return, {}, std::nullopt,
         [](ScriptedDelegate& d) { d.enterToNext = true; }},
        {"Return without the delegate's word opens nothing", C{3, 1}, Qt::Key_Return, {}, std::nullopt},
        {"Down moves the editor", C{2, 1}, Qt::Key_Down, {}, C{3, 1}, arrows},
        {"Up in row 0 stays", C{0, 1}, Qt::Key_Up, {}, C{0, 1}, arrows},
        {"Down to a row that cannot be selected stays", C{2, 1}, Qt::Key_Down, {}, C{2, 1},
         [](ScriptedDelegate& d) {
             d.cycleRows = true;
             // Row 3 is refused while row 4 would be allowed: the editor stays in row 2 and does
             // not jump over the refused row.
             d.unselectable = {3};
         }},
        {"Right with the whole text selected", C{2, 1}, Qt::Key_Right, {}, C{2, 2}, arrows},
        {"Left in column 0 stays", C{2, 0}, Qt::Key_Left, {}, C{2, 0}, arrows},
        {"Right with the caret inside the text moves the caret", C{2, 1}, Qt::Key_Right, {}, C{2, 1}, arrows, true},
        {"arrows without the delegate's word stay", C{2, 1}, Qt::Key_Down, {}, C{2, 1}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new window for each case keeps the selection, the edits and the delegate's answers of
        // one case out of the next.
        TableWindow w(5, c.editable);
        if (c.script)
            c.script(w.delegate);
        Activate(w.table);
        w.table->beginEditRow(c.start.row, c.start.column);
        // An ASSERT here leaves the whole test, so the cases after a failed one do not run; the
        // steps below need an open editor.
        ASSERT_EQ(w.EditorAt(), c.start);
        auto* line = qobject_cast<QLineEdit*>(w.table->currentEditor());
        ASSERT_NE(line, nullptr);
        // The arrow cases depend on this selection: Right leaves the cell while the whole text is
        // selected, but moves the caret once setCursorPosition has dropped the selection.
        EXPECT_EQ(line->selectedText(), line->text()) << "the editor opens with its text selected";
        if (c.caretInMiddle)
            line->setCursorPosition(2);
        PressKey(line, c.key);
        EXPECT_EQ(w.EditorAt(), c.editorAfter);
        // The caret goes from 2 to 3 within "cell 2.1". The line edit is read after the key in
        // this case alone, because here the editor is expected to stay; elsewhere the key may have
        // closed it.
        if (c.caretInMiddle)
            EXPECT_EQ(line->cursorPosition(), 3);
        // The selection is checked where the editor moved to another cell: Tab from {0, 2} to {1,
        // 0} must leave exactly row 1 selected.
        if (c.editorAfter && !(*c.editorAfter == c.start))
            EXPECT_EQ(kztable::selectedRows(w.table), QList<int>{c.editorAfter->row}) << "its row alone is selected";
    }
}

TEST_F(TableView, EditedTextIsKeptWhenTheEditorMoves) {
    TableWindow w(3);
    Activate(w.table);
    w.table->beginEditRow(0, 0);
    auto* line = qobject_cast<QLineEdit*>(w.table->currentEditor());
    ASSERT_NE(line, nullptr);
    Type(line, "Blue");
    PressKey(line, Qt::Key_Tab);
    EXPECT_EQ(w.model.item(0, 0)->text(), "Blue");
    ASSERT_EQ(w.EditorAt(), (SNCCell{0, 1}));
    // Down moves the editor between rows only with this answer, so it must be set before the
    // second key; Tab above did without it.
    w.delegate.cycleRows = true;
    // Tab has opened another editor, so the view is asked for the current one and the earlier
    // pointer is not used again.
    Type(w.table->currentEditor(), "Train");
    PressKey(w.table->currentEditor(), Qt::Key_Down);
    EXPECT_EQ(w.model.item(0, 1)->text(), "Train");
    EXPECT_EQ(w.EditorAt(), (SNCCell{1, 1}));
}

TEST_F(TableView, SpaceTogglesTheSelectedRowsAlike) {
    TableWindow w(6);
    // The identifier sits in the header's user role, apart from the visible title "Title";
    // checkColumn below finds column 0 by it.
    w.model.setHeaderData(0, Qt::Horizontal, "on", Qt::UserRole);
    for (int r = 0; r < 6; ++r) {
        w.model.item(r, 0)->setCheckable(true);
        // Rows 2 and 5 start out different. Were each flipped by itself, row 5 would become
        // checked; following the first selected row, which is checked, both end up unchecked, and
        // the second Space checks both.
        w.model.item(r, 0)->setCheckState(r == 2 ? Qt::Checked : Qt::Unchecked);
    }
    w.delegate.checkColumn = "on";
    Activate(w.table);
    w.table->selectionModel()->select(w.model.index(2, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    w.table->selectionModel()->select(w.model.index(5, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QSignalSpy changed(&w.model, &QAbstractItemModel::dataChanged);
    PressKey(w.table, Qt::Key_Space);
    EXPECT_EQ(w.model.item(2, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(w.model.item(5, 0)->checkState(), Qt::Unchecked) << "both take the opposite of the first row";
    // Without at least one signal the loop below would pass without having checked anything. Its
    // two arguments are the top left and bottom right index, so column 0 in both means a range one
    // column wide.
    ASSERT_GE(changed.size(), 1);
    for (const QList<QVariant>& signal : changed) {
        EXPECT_EQ(signal[0].toModelIndex().column(), 0);
        EXPECT_EQ(signal[1].toModelIndex().column(), 0) << "only the check-box column is reloaded";
    }
    PressKey(w.table, Qt::Key_Space);
    EXPECT_EQ(w.model.item(5, 0)->checkState(), Qt::Checked);

    // Without a check-box column Space is the view's own.
    w.delegate.checkColumn = "missing";
    // Called directly for its return value: false says that the key was not handled here.
    EXPECT_FALSE(w.table->handleSpaceKey());
}

TEST_F(TableView, KeysHandedToTheDelegate) {
    TableWindow w(3);
    Activate(w.table);
    kztable::selectRow(w.table, 1);
    PressKey(w.table, Qt::Key_N, Qt::ControlModifier);
    PressKey(w.table, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.delegate.news, 1) << "Ctrl+Shift+N is not the new-row request";
    PressKey(w.table, Qt::Key_Delete);
    PressKey(w.table, Qt::Key_Backspace);
    EXPECT_EQ(w.delegate.deletes, 2);
    PressKey(w.table, Qt::Key_Return);
    EXPECT_EQ(w.delegate.enters, 1);
    EXPECT_FALSE(w.EditorAt()) << "the delegate handled Return; no editor of the view's own";
}

TEST_F(TableView, ColumnsFitTheirContentAndContextMenuRows) {
    TableWindow w(200);
    // Twice as many letters as the text in column 2, so column 1 would come out wider than the
    // limit checked below if this row were measured.
    w.model.item(150, 1)->setText(QString(80, 'W'));  // beyond the visible rows and their 50 neighbours
    w.model.item(3, 2)->setText(QString(40, 'W'));
    w.table->horizontalHeader()->setMaximumSectionSize(5000);
    ProcessEvents();
    const int wide = QFontMetrics(w.table->font()).horizontalAdvance(QString(40, 'W'));
    const int fitted = w.table->sizeHintForColumn(2);
    EXPECT_GE(fitted, wide);
    // The 60 pixels leave room for cell margins while still catching a column much wider than its
    // text.
    EXPECT_LT(fitted, wide + 60);
    EXPECT_LT(w.table->sizeHintForColumn(1), wide) << "rows far from the visible ones are not measured";
    // The last two arguments are the minimum and the maximum. The 40 letters of column 2 are cut
    // to 120, and the short texts of column 0 are raised to 900.
    EXPECT_EQ(kztable::sizeToFitWidthOfColumnHelper(w.table, 2, 10, 120), 120) << "at most the maximum";
    EXPECT_EQ(kztable::sizeToFitWidthOfColumnHelper(w.table, 0, 900, 5000), 900) << "at least the minimum";

    w.table->selectionModel()->select(w.model.index(4, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w.table->selectionModel()->select(w.model.index(6, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // A click on row 9, outside the selection, concerns that row alone; a click on selected row 6,
    // or on no row (-1), concerns the selection {4, 6}.
    EXPECT_EQ(kztable::rowsForContextMenu(w.table, 9), QList<int>{9});
    EXPECT_EQ(kztable::rowsForContextMenu(w.table, 6), (QList<int>{4, 6}));
    EXPECT_EQ(kztable::rowsForContextMenu(w.table, -1), (QList<int>{4, 6}));
    // No user role is set on these headers, so the column is found by its visible label.
    EXPECT_EQ(kztable::columnObjectWithIdentifier(w.table, "Album"), 2);
    EXPECT_FALSE(kztable::hasColumnWithIdentifier(w.table, "Genre"));
}

TEST_F(TableView, FormattersOnColumnsAndCellKinds) {
    TableWindow w(4);
    auto time = std::make_shared<SNCTimeFormatter>();
    // The view does not take ownership of its item delegates; having the table as parent is what
    // deletes them. This one is kept in a variable to read displayText and lastError later.
    auto* timeCells = new SNCFormatterDelegate(time, w.table);
    w.table->setItemDelegateForColumn(1, timeCells);
    w.table->setItemDelegateForColumn(2, new SNCFormatterDelegate(std::make_shared<SNTrailingDotsFormatter>(), w.table));
    // In Qt a row's delegate takes precedence over a column's, so row 0 is drawn as a header
    // despite the column delegates.
    w.table->setItemDelegateForRow(0, new SNCTableRowHeader(w.table));
    w.model.setHorizontalHeaderLabels({"Rating", "Length", "Name"});
    for (int r = 0; r < 4; ++r) {
        // The values are milliseconds: 205000 is 3:25, and each row adds an hour, which gives
        // 1:03:25 in row 1 and 2:03:25 in row 2.
        w.model.item(r, 1)->setData(QVariant::fromValue<qulonglong>(205000 + 3600000ull * r), Qt::EditRole);
        w.model.item(r, 2)->setData(QString("  name %1 ").arg(r), Qt::EditRole);
        w.model.item(r, 0)->setData(r * 3, Qt::EditRole);
    }
    w.table->setItemDelegateForColumn(0, new SNTableCellRatingView(w.table));
    // Row 0 is a group header over the whole width.
    w.model.item(0, 0)->setData("Disc 1", Qt::EditRole);
    w.table->setSpan(0, 0, 1, 3);
    w.table->resizeColumnsToContents();
    w.table->resizeRowsToContents();
    // Where the grid is shown, the row is one pixel higher to make room for the grid line.
    EXPECT_EQ(w.table->rowHeight(0), 40 + (w.table->showGrid() ? 1 : 0)) << "the header row's height";
    EXPECT_EQ(timeCells->displayText(w.model.item(1, 1)->data(Qt::EditRole), {}), "1:03:25");
    Activate(w.table);
    Screenshot(&w.window, "formatted-cells");

    w.table->beginEditRow(2, 1);
    auto* line = qobject_cast<QLineEdit*>(w.table->currentEditor());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "2:03:25") << "edited as shown";
    line->setText("1:2:3");
    PressKey(line, Qt::Key_Return);
    // 1:2:3 needs no leading zeros: 3600 + 120 + 3 seconds are 3723000 ms.
    EXPECT_EQ(w.model.item(2, 1)->data(Qt::EditRole).toULongLong(), 3723000u);
    w.table->beginEditRow(2, 1);
    // Return ended the previous edit, so the new editor has to be fetched before its text is set.
    line = qobject_cast<QLineEdit*>(w.table->currentEditor());
    ASSERT_NE(line, nullptr);
    // Four parts are one too many for a time. The value from the edit before must survive, and the
    // reason is left in the delegate's lastError.
    line->setText("1:2:3:4");
    PressKey(line, Qt::Key_Return);
    EXPECT_EQ(w.model.item(2, 1)->data(Qt::EditRole).toULongLong(), 3723000u) << "a refused text changes nothing";
    EXPECT_EQ(timeCells->lastError(), "Invalid time format!");

    w.table->beginEditRow(3, 2);
    line = qobject_cast<QLineEdit*>(w.table->currentEditor());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "  name 3 ") << "the real blanks are edited";
}

namespace {

// Records the texts of the items it is handed, in the order received, and reports the key as
// handled. The list is not cleared between calls.
class OutlineDelegate : public SNCOutlineViewDelegate {
public:
    bool outlineViewToggleItemCheckboxes(SNCOutlineView*, const QModelIndexList& items) override {
        for (const QModelIndex& i : items)
            toggled << i.data().toString();
        return true;
    }
    QStringList toggled;
};

}  // namespace

TEST_F(TableView, OutlineHandsTheSelectedItemsToItsDelegateInOrder) {
    QStandardItemModel model;
    for (const char* name : {"Music", "Podcasts", "Samples"}) {
        auto* folder = new QStandardItem(name);
        folder->appendRow(new QStandardItem(QString(name) + "/a"));
        model.appendRow(folder);
    }
    SNCOutlineView outline;
    OutlineDelegate delegate;
    outline.setModel(&model);
    outline.setOutlineDelegate(&delegate);
    outline.expandAll();
    outline.setSelectionMode(QAbstractItemView::MultiSelection);
    outline.show();
    Activate(&outline);
    // The later item is selected first: "Samples", then the first child of "Podcasts". The
    // expected list runs the other way, so it must follow the order in the tree and not the order
    // of selection.
    outline.selectionModel()->select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    outline.selectionModel()->select(model.index(0, 0, model.index(1, 0)),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    PressKey(&outline, Qt::Key_Space);
    EXPECT_EQ(delegate.toggled, (QStringList{"Podcasts/a", "Samples"}));
}
