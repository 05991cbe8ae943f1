// The row and cell kinds of the tables, as item delegates: a group header
// row (40 pixels high, bold), a plain row, a star-rating cell and a cell
// edited through a pop-up list; and the adapter that puts a formatter of
// ui/format on a column.
#pragma once

#include <QStyledItemDelegate>
#include <QStringList>

#include <memory>

#include "ui/format/Formatters.h"

class SNCTableRowHeader : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static unsigned rowHeight() { return 40; }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class SNCTableRowPlain : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
};

// A rating 0..10 drawn as five stars; editable cells take a click.
class SNTableCellRatingView : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }
};

// Edited through a pop-up list of the items; the cell's text is the value.
class SNCTableCellCombo : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit SNCTableCellCombo(QStringList items, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), mItems(std::move(items)) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    QStringList mItems;
};

// A formatter on a column: the display text and the editing text come from
// it, and typed text reaches the model only when it accepts it (a refused
// text leaves the value and keeps the reason in lastError).
class SNCFormatterDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit SNCFormatterDelegate(std::shared_ptr<SNCFormatter> formatter, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), mFormatter(std::move(formatter)) {}
    QString displayText(const QVariant& value, const QLocale& locale) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    const QString& lastError() const { return mLastError; }

    static SNCFormatValue ToFormatValue(const QVariant& v);
    static QVariant FromFormatValue(const SNCFormatValue& v);

private:
    std::shared_ptr<SNCFormatter> mFormatter;
    mutable QString mLastError;
};
