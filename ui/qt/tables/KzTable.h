// Helpers of the table views: repainting rows and cells, columns found by
// their identifier, the rows a context menu acts on, selecting a row, and
// the width that fits a column's content.
#pragma once

#include <QList>
#include <QString>

class QAbstractItemView;
class QTableView;

namespace kztable {

// A column's identifier: its header's Qt::UserRole data when it has some,
// else its header text.
QString columnIdentifier(const QAbstractItemView* view, int column);
// The column with that identifier, or -1.
int columnObjectWithIdentifier(const QAbstractItemView* view, const QString& identifier);
bool hasColumnWithIdentifier(const QAbstractItemView* view, const QString& identifier);
// 0 .. number of columns - 1.
QList<int> allColumnIndexes(const QAbstractItemView* view);

// Repaints a row in every column / one cell / several rows.
void reloadDataForRow(QAbstractItemView* view, int row);
void reloadDataForRowColumn(QAbstractItemView* view, int row, int column);
void reloadDataForRowIndexes(QAbstractItemView* view, const QList<int>& rows);

// The selected rows, in order.
QList<int> selectedRows(const QAbstractItemView* view);
// The rows a context menu opened on clickedRow acts on: that row alone when
// it is a row, not selected and selectable; otherwise the selected rows.
QList<int> rowsForContextMenu(const QAbstractItemView* view, int clickedRow);
// Selects that row alone and makes it current.
void selectRow(QAbstractItemView* view, int row);

// A table the user does not edit cell by cell: no editor opens, and Tab
// leaves it for the window's next control instead of walking its cells
// (where a table would keep the keyboard for good).
void setNotEditedByCell(QAbstractItemView* view);

// The width that fits the column's content: from minWidth, the widest cell
// among the visible rows and 50 rows on either side, at most maxWidth.
int sizeToFitWidthOfColumnHelper(const QTableView* view, int column, int minWidth, int maxWidth);

}  // namespace kztable
