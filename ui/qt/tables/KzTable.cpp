/*
 * Helpers for Qt item views: finding columns by identifier, repainting cells, working out which
 * rows an action applies to, selecting a row and measuring a column. They keep no state and read
 * what they need from the view and its model, counting rows and columns under the view's root
 * index. The view must not be null, but it may lack a model: lookups then find nothing, and
 * repaints and selection do nothing.
 */
#include "ui/qt/tables/KzTable.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

#include <algorithm>

namespace kztable {

QString columnIdentifier(const QAbstractItemView* view, int column) {
    const QAbstractItemModel* model = view->model();
    if (!model)
        return {};
    const QVariant id = model->headerData(column, Qt::Horizontal, Qt::UserRole);
    // A column without an identifier of its own is known by its header text, so changing that
    // title changes its identifier.
    if (id.isValid() && !id.toString().isEmpty())
        return id.toString();
    return model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

int columnObjectWithIdentifier(const QAbstractItemView* view, const QString& identifier) {
    const QAbstractItemModel* model = view->model();
    // An empty identifier is refused, since it would otherwise match a column that has neither
    // identifier nor title.
    if (!model || identifier.isEmpty())
        return -1;
    for (int c = 0; c < model->columnCount(view->rootIndex()); ++c)
        if (columnIdentifier(view, c) == identifier)
            return c;
    return -1;
}

bool hasColumnWithIdentifier(const QAbstractItemView* view, const QString& identifier) {
    return columnObjectWithIdentifier(view, identifier) >= 0;
}

QList<int> allColumnIndexes(const QAbstractItemView* view) {
    QList<int> columns;
    if (const QAbstractItemModel* model = view->model())
        for (int c = 0; c < model->columnCount(view->rootIndex()); ++c)
            columns << c;
    return columns;
}

void reloadDataForRowColumn(QAbstractItemView* view, int row, int column) {
    // Only this view repaints the cell; the model sends no change signal, so other views are not
    // refreshed.
    if (const QAbstractItemModel* model = view->model())
        view->update(model->index(row, column, view->rootIndex()));
}

void reloadDataForRow(QAbstractItemView* view, int row) {
    for (int c : allColumnIndexes(view))
        reloadDataForRowColumn(view, row, c);
}

void reloadDataForRowIndexes(QAbstractItemView* view, const QList<int>& rows) {
    for (int r : rows)
        reloadDataForRow(view, r);
}

QList<int> selectedRows(const QAbstractItemView* view) {
    QList<int> rows;
    if (!view->selectionModel())
        return rows;
    // The selection lists cells, not rows, and in no set order. Cells (2,0), (2,1) and (0,0) give
    // rows 0 and 2.
    for (const QModelIndex& i : view->selectionModel()->selectedIndexes())
        if (i.parent() == view->rootIndex() && !rows.contains(i.row()))
            rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

QList<int> rowsForContextMenu(const QAbstractItemView* view, int clickedRow) {
    const QAbstractItemModel* model = view->model();
    const QList<int> selected = selectedRows(view);
    // A click outside the selection applies to that row alone, without changing the selection.
    // With rows 1 and 3 selected, clicking 3 gives both, clicking a selectable row 5 gives just 5,
    // and -1 gives both.
    if (model && clickedRow >= 0 && clickedRow < model->rowCount(view->rootIndex()) &&
        !selected.contains(clickedRow)) {
        const QModelIndex index = model->index(clickedRow, 0, view->rootIndex());
        if (model->flags(index) & Qt::ItemIsSelectable)
            return {clickedRow};
    }
    return selected;
}

void selectRow(QAbstractItemView* view, int row) {
    const QAbstractItemModel* model = view->model();
    if (!model || !view->selectionModel() || row < 0 || row >= model->rowCount(view->rootIndex()))
        return;
    const QModelIndex index = model->index(row, 0, view->rootIndex());
    // Moves the current cell and replaces the old selection with the whole row in one step.
    view->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void setNotEditedByCell(QAbstractItemView* view) {
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab then leaves the table for the next control instead of walking through the cells.
    view->setTabKeyNavigation(false);
}

int sizeToFitWidthOfColumnHelper(const QTableView* view, int column, int minWidth, int maxWidth) {
    const QAbstractItemModel* model = view->model();
    int width = minWidth;
    if (!model)
        return std::min(width, maxWidth);
    const int rows = model->rowCount(view->rootIndex());
    // rowAt gives -1 where there is no row, as below the last row of a short table; the end of the
    // table is used then.
    int first = view->rowAt(0), last = view->rowAt(view->viewport()->height() - 1);
    if (first < 0)
        first = 0;
    if (last < 0)
        last = rows - 1;
    // Measures the visible rows and 50 on either side, to spare long tables a full pass. Of 200
    // rows with 100 to 119 in view, rows 50 to 169 are measured. With no rows, last is -1 and the
    // loop does not run.
    first = std::max(0, first - 50);
    last = std::min(rows - 1, last + 50);
    // Stops once maxWidth is reached, as the result is capped there anyway.
    for (int r = first; r <= last && width < maxWidth; ++r) {
        const QModelIndex index = model->index(r, column, view->rootIndex());
        width = std::max(width, view->sizeHintForIndex(index).width());
        if (QWidget* w = view->indexWidget(index))
            width = std::max(width, w->sizeHint().width());
    }
    return std::min(width, maxWidth);
}

}  // namespace kztable
