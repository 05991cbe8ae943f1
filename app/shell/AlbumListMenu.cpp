/*
 * Finds the selected row of an album table and opens the album's menu from a button or a right
 * click, building a fresh menu each time.
 */
#include "app/shell/AlbumListMenu.h"

#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

int64_t SelectedTableRow(const QTableView* table)
{
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ConnectAlbumMenu(QPushButton* button, QTableView* table, CZAlbumMenuMaker make)
{
    QObject::connect(button, &QPushButton::clicked, button, [button, make] {
        std::unique_ptr<QMenu> menu = make();
        if (menu)
            menu->exec(button->mapToGlobal(QPoint(0, button->height())));
    });
    // Qt sends this signal only under the CustomContextMenu policy, which is not set here. The
    // position is in viewport coordinates.
    QObject::connect(table, &QWidget::customContextMenuRequested, table, [table, make](const QPoint& at) {
        const QModelIndex index = table->indexAt(at);
        // A click below the last row keeps the selection as it was.
        if (index.isValid())
            table->selectRow(index.row());
        std::unique_ptr<QMenu> menu = make();
        if (menu)
            menu->exec(table->viewport()->mapToGlobal(at));
    });
}
