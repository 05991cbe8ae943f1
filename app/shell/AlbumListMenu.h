// The album lists of the album art and trueprint modules open the selected
// album's menu the same two ways: from the button beside the list, below
// it, and by a right click on a row, which selects that row first.
#pragma once

#include <QMenu>

#include <cstdint>
#include <functional>
#include <memory>

class QPushButton;
class QTableView;

using CZAlbumMenuMaker = std::function<std::unique_ptr<QMenu>()>;

// The first selected row, or -1 when none is selected.
int64_t SelectedTableRow(const QTableView* table);

// Opens the menu `make` builds (none: nothing opens) from `button` and from
// the table's context-menu requests.
void ConnectAlbumMenu(QPushButton* button, QTableView* table, CZAlbumMenuMaker make);
