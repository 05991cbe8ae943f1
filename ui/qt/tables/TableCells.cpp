/*
 * Draws and edits the special cells of the tables through Qt item delegates. The view calls
 * createEditor, then setEditorData to fill the editor from the model's edit value, and
 * setModelData to write the result back. The rating cell opens no editor: it paints pieces of one
 * shared star picture and writes a click straight to the model. The formatter delegate converts
 * between QVariant and the formatter's value type on each passage, and a text the formatter
 * refuses never reaches the model.
 */
#include "ui/qt/tables/TableCells.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include "platform/ui/qt/QtUi.h"
#include "ui/controls/RatingStars.h"
#include "ui/qt/Controls.h"

using czui::qt::Q;
using czui::qt::S;

// ---------------------------------------------------------------- rows

QSize SNCTableRowHeader::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Only the height is fixed; the width still follows the content.
    s.setHeight(int(rowHeight()));
    return s;
}

void SNCTableRowHeader::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Set after the base call, which fills the font and alignment from the model and would
    // otherwise overwrite these.
    option->font.setBold(true);
    option->displayAlignment = Qt::AlignLeft | Qt::AlignBottom;
}

// ---------------------------------------------------------------- rating

namespace {

const QPixmap& Stars() {
    // Loaded on first use, which must come after the application object exists. It is never
    // deleted, so no pixmap is destroyed after the application has gone.
    static const QPixmap* stars = new QPixmap(SNRatingStarsCtrl::StarsPicture());
    return *stars;
}

}  // namespace

void SNTableCellRatingView::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // Cleared after initStyleOption, which has just filled in the display text; otherwise it would
    // show beneath the stars.
    o.text.clear();
    // The cell's background and selection; the stars instead of a text.
    if (o.widget)
        o.widget->style()->drawControl(QStyle::CE_ItemViewItem, &o, painter, o.widget);
    const QPixmap& stars = Stars();
    const QRect r = option.rect;
    // A star row takes half the picture's height: a picture 32 pixels high gives 16.
    const double h = stars.height() / 2.0;
    // Centred vertically but flush with the cell's left edge, which editorEvent counts on. For a
    // cell at y 100, 40 high, with h 16, the stars start at 100 + (40 - 16) / 2 = 112.
    const czui::UiRect bounds{double(r.x()), double(r.y()) + (r.height() - h) / 2, double(stars.width()), h};
    const czrating::DrawPlan plan =
        czrating::PlanRating(index.data(Qt::EditRole).toDouble(), false, bounds, stars.width(), h);
    // Each piece copies a part of the picture, in picture pixels, to its place in the cell.
    for (const czrating::Piece& p : plan.pieces)
        painter->drawPixmap(QRectF(p.dest.x, p.dest.y, p.dest.w, p.dest.h), stars,
                            QRectF(p.source.x, p.source.y, p.source.w, p.source.h));
}

QSize SNTableCellRatingView::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Leaves 4 pixels to spare each way: a picture of 80 x 32 asks for 84 x 20.
    return QSize(Stars().width() + 4, Stars().height() / 2 + 4);
}

bool SNTableCellRatingView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    // The rating is set when the button is released; other events, and cells that are not
    // editable, go to the base class.
    if (event->type() != QEvent::MouseButtonRelease || !(model->flags(index) & Qt::ItemIsEditable))
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // Measured from the cell's left edge, where paint starts the stars.
    const double x = mouse->position().x() - option.rect.x();
    // A click beside the stars changes nothing: with stars 80 wide, 80 still counts and 81 does
    // not.
    if (x < 0 || x > Stars().width())
        return false;
    return model->setData(index, czrating::RatingFromClick(x, Stars().width()), Qt::EditRole);
}

// ---------------------------------------------------------------- pop-up list

QWidget* SNCTableCellCombo::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* combo = new QComboBox(parent);
    combo->setObjectName("cellCombo");
    combo->addItems(mItems);
    return combo;
}

void SNCTableCellCombo::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // findText gives -1 for a value outside the list, and the first item is then shown; a commit
    // writes that item.
    if (auto* combo = qobject_cast<QComboBox*>(editor))
        combo->setCurrentIndex(std::max(0, combo->findText(index.data(Qt::EditRole).toString())));
}

void SNCTableCellCombo::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    if (auto* combo = qobject_cast<QComboBox*>(editor))
        model->setData(index, combo->currentText(), Qt::EditRole);
}

// ---------------------------------------------------------------- formatters

SNCFormatValue SNCFormatterDelegate::ToFormatValue(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::monostate{};
    // Unsigned types keep their own branch, since values above the int64_t maximum would turn
    // negative as signed.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return uint64_t(v.toULongLong());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    // A bool travels as 0 or 1.
    case QMetaType::Bool:
        return int64_t(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    // Anything else passes as its text, which is empty for a type without a string form.
    default:
        return S(v.toString());
    }
}

// The round trip widens the type: an Int comes back as a LongLong, a Bool as the LongLong 0 or 1,
// a Float as a Double. An empty value gives an invalid QVariant.
QVariant SNCFormatterDelegate::FromFormatValue(const SNCFormatValue& v) {
    if (const auto* u = std::get_if<uint64_t>(&v))
        return QVariant::fromValue<qulonglong>(*u);
    if (const auto* i = std::get_if<int64_t>(&v))
        return QVariant::fromValue<qlonglong>(*i);
    if (const auto* d = std::get_if<double>(&v))
        return *d;
    if (const auto* s = std::get_if<std::string>(&v))
        return Q(*s);
    return {};
}

QWidget* SNCFormatterDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    // Whatever the value's type, the user types a text the formatter reads.
    auto* line = new QLineEdit(parent);
    line->setFrame(false);
    return line;
}

// The locale is ignored; the formatter alone decides how the value looks.
QString SNCFormatterDelegate::displayText(const QVariant& value, const QLocale&) const {
    return Q(mFormatter->stringForObjectValue(ToFormatValue(value)));
}

void SNCFormatterDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // The editing string is asked for separately, so it may differ from the one displayed.
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->setText(Q(mFormatter->editingStringForObjectValue(ToFormatValue(index.data(Qt::EditRole)))));
    else
        QStyledItemDelegate::setEditorData(editor, index);
}

void SNCFormatterDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    // An editor that is not a line edit is left to Qt's own handling, as in setEditorData.
    if (!line) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    SNCFormatValue value;
    std::string error;
    // Parsing goes into a local value, so a refusal returns before the model is touched.
    if (!mFormatter->getObjectValue(&value, S(line->text()), &error)) {
        mLastError = Q(error);
        return;
    }
    // An accepted text clears the reason of an earlier refusal, so lastError speaks of the latest
    // attempt.
    mLastError.clear();
    model->setData(index, FromFormatValue(value), Qt::EditRole);
}
