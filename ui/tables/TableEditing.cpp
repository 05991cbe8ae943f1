/*
 * Both functions step a copy of the starting cell and return it, or nothing when no cell
 * qualifies. They keep no state between calls and leave the question of which cells or rows are
 * allowed to the caller's callback. One walks cell by cell until the callback accepts, the other
 * takes a single step.
 */
#include "ui/tables/TableEditing.h"

std::optional<SNCCell> NextEditableCell(int rows, int columns, SNCCell from, bool forward,
                                        const std::function<bool(int, int)>& editable) {
    if (rows <= 0 || columns <= 0 || from.row < 0 || from.row >= rows || from.column < 0 || from.column >= columns)
        return std::nullopt;
    SNCCell c = from;
    for (;;) {
        if (forward) {
            if (++c.column >= columns) {
                c.column = 0;
                if (++c.row >= rows)
                    return std::nullopt;
            }
        } else {
            // With 3 columns, stepping back from row 1, column 0 gives column -1, which becomes
            // row 0, column 2.
            if (--c.column < 0) {
                c.column = columns - 1;
                if (--c.row < 0)
                    return std::nullopt;
            }
        }
        if (c == from)
            return std::nullopt;
        // An empty callback accepts the first cell reached.
        if (!editable || editable(c.row, c.column))
            return c;
    }
}

std::optional<SNCCell> ArrowTargetCell(int rows, int columns, SNCCell from, SNCArrow arrow,
                                       const std::function<bool(int)>& canSelectRow) {
    SNCCell c = from;
    switch (arrow) {
    case SNCArrow::Left:
        if (c.column <= 0)
            return std::nullopt;
        --c.column;
        return c;
    case SNCArrow::Right:
        if (c.column + 1 >= columns)
            return std::nullopt;
        ++c.column;
        return c;
    case SNCArrow::Down:
        if (c.row + 1 >= rows)
            return std::nullopt;
        ++c.row;
        break;
    case SNCArrow::Up:
        if (c.row <= 0)
            return std::nullopt;
        --c.row;
        break;
    }
    // Left and Right have returned by now, so this concerns Up and Down; a refused row is not
    // skipped in favour of the one beyond.
    if (canSelectRow && !canSelectRow(c.row))
        return std::nullopt;
    return c;
}
