// What a list or table says while it has no rows: why it is empty and what
// to do, centred in the view in the colour of disabled text.
#pragma once

#include <QAbstractItemView>
#include <QPainter>

inline void DrawEmptyViewText(QAbstractItemView* view, const QString& text)
{
    if (text.isEmpty() || (view->model() && view->model()->rowCount() > 0))
        return;
    QPainter painter(view->viewport());
    painter.setPen(view->palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(view->viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, text);
}
