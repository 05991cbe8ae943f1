// Where keyboard editing of a table goes next, without any widget: the cell
// that Tab or Shift-Tab moves the editor to, and the cell an arrow key
// moves an open editor to.  The table views of ui/qt ask these.
#pragma once

#include <functional>
#include <optional>

struct SNCCell {
    int row = 0;
    int column = 0;
    bool operator==(const SNCCell&) const = default;
};

// The first cell after (forward) or before `from` in reading order for which
// editable answers true: past the last column the search goes on in column 0
// of the next row, before column 0 in the last column of the previous row.
// It never wraps from the last row to the first (or back): nothing there
// gives nothing.  Nothing for an empty table or a start outside it.
std::optional<SNCCell> NextEditableCell(int rows, int columns, SNCCell from, bool forward,
                                        const std::function<bool(int row, int column)>& editable);

enum class SNCArrow { Left, Right, Up, Down };

// The cell an arrow moves an open editor to: one column left or right within
// the row, one row up or down within the column (only to a row that can be
// selected); nothing at the table's edge.
std::optional<SNCCell> ArrowTargetCell(int rows, int columns, SNCCell from, SNCArrow arrow,
                                       const std::function<bool(int row)>& canSelectRow);
