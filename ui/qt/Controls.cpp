/*
 * Turns paint, mouse, key and drag events into calls on rules kept outside the widgets: czrating
 * lays out the stars and maps clicks, czcontrols picks completions, and the attached target
 * decides on drops. The rating is counted in half stars, so 10 means five stars, and is halved for
 * assistive technology; its setters repaint and announce the change. Typed text reaches the combo
 * box through its own line edit, which calls back once the key is handled. The free helpers find,
 * embed and recolour widgets passed to them.
 */
#include "ui/qt/Controls.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "platform/ui/qt/QtUi.h"
#include "ui/controls/ControlText.h"
#include "ui/controls/RatingStars.h"

using czui::qt::Q;
using czui::qt::S;

// ---------------------------------------------------------------- rating

namespace {

// The rating as assistive technology meets it: a slider named "Rating" of
// 0 to 5 stars in half stars, read-only unless the control is editable,
// whose value reads as the control's text.
class RatingAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit RatingAccessible(SNRatingStarsCtrl* rating) : QAccessibleWidget(rating, QAccessible::Slider) {}
    // Qt asks here for optional interfaces. The result is a void pointer, so the static_cast is
    // needed to make it address the value-interface base and not the start of the object.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = !Rating()->editable;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? Rating()->valueText() : QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return Rating()->doubleValue() / 2; }
    // As a click does: a whole rating (half a star), then the action.
    void setCurrentValue(const QVariant& value) override {
        SNRatingStarsCtrl* rating = Rating();
        bool ok = false;
        const double stars = value.toDouble(&ok);
        // NaN and infinity must not reach lround, which has no defined result for them.
        if (!rating->editable || !ok || !std::isfinite(stars))
            return;
        // Works in half stars: 3.3 gives lround(6.6) = 7, which is 3.5 stars; 9 gives 18, clamped
        // to 10.
        rating->setDoubleValue(double(std::clamp(std::lround(stars * 2), 0L, 10L)));
        if (rating->action)
            rating->action(rating);
    }
    QVariant maximumValue() const override { return 5.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.5; }

private:
    SNRatingStarsCtrl* Rating() const { return static_cast<SNRatingStarsCtrl*>(widget()); }
};

// Qt tries the class names up the object's inheritance chain, so a subclass of the control is
// served as well. Null leaves the object to other factories.
QAccessibleInterface* RatingAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(SNRatingStarsCtrl::staticMetaObject.className()) && object)
        if (auto* rating = qobject_cast<SNRatingStarsCtrl*>(object))
            return new RatingAccessible(rating);
    return nullptr;
}

}  // namespace

SNRatingStarsCtrl::SNRatingStarsCtrl(QWidget* parent) : QWidget(parent), mRatingStars(StarsPicture()) {
    // The static initialiser runs once per process, so further controls do not install the factory
    // again.
    static const bool factoryInstalled = (QAccessible::installFactory(RatingAccessibleFactory), true);
    (void)factoryInstalled;
    setFocusPolicy(Qt::NoFocus);  // the control never takes the keyboard
    setAccessibleName(tr("Rating"));
}

QString SNRatingStarsCtrl::valueText() const {
    // Only the plan's text is used here, so a unit-sized area serves as bounds.
    const czrating::DrawPlan plan = czrating::PlanRating(mRatingValue, summary, czui::UiRect{0, 0, 1, 1}, 1, 1);
    if (plan.text)
        return Q(*plan.text);
    const double stars = std::min(mRatingValue, 10.0) / 2;
    return tr("%1 of 5 stars").arg(stars);
}

void SNRatingStarsCtrl::setSummary(bool s) {
    summary = s;
    update();
    // The summary flag feeds into valueText, so a value change is announced although the rating
    // stays the same.
    QAccessibleValueChangeEvent event(this, mRatingValue / 2);
    QAccessible::updateAccessibility(&event);
}

QPixmap SNRatingStarsCtrl::StarsPicture(int starSize) {
    // Five cells wide and two rows high, 80 by 32 at size 16. sizeHint and paintEvent halve the
    // height and depend on this layout.
    QPixmap picture(starSize * 5, starSize * 2);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QPolygonF star;
    // Ten corners, 36 degrees apart, alternate between the outer radius (even i) and the inner
    // one, 7.36 and 3.04 at size 16. Starting at -pi/2 puts the first tip at the top, because y
    // grows downwards.
    for (int i = 0; i < 10; ++i) {
        const double r = (i % 2 ? 0.19 : 0.46) * starSize;
        const double a = -M_PI / 2 + i * M_PI / 5;
        star << QPointF(starSize / 2.0 + r * std::cos(a), starSize / 2.0 + 0.5 + r * std::sin(a));
    }
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 5; ++i) {
            const QPolygonF s = star.translated(i * starSize, row * starSize);
            if (row == 0) {
                p.setPen(QPen(QColor(170, 120, 0), 1));
                p.setBrush(QColor(245, 180, 0));
            } else {
                p.setPen(QPen(QColor(150, 150, 150), 1));
                p.setBrush(Qt::NoBrush);
            }
            p.drawPolygon(s);
        }
    return picture;
}

QSize SNRatingStarsCtrl::sizeHint() const {
    return QSize(mRatingStars.width(), mRatingStars.height() / 2);
}

// Does not run the action. Clicks and assistive technology run it themselves afterwards, so code
// that merely sets a value triggers nothing.
void SNRatingStarsCtrl::setDoubleValue(double value) {
    mRatingValue = value;
    update();
    QAccessibleValueChangeEvent event(this, mRatingValue / 2);
    QAccessible::updateAccessibility(&event);
}

void SNRatingStarsCtrl::setObjectValue(const QVariant& value) {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (ok)
        setDoubleValue(v);
}

void SNRatingStarsCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const czui::UiRect bounds{0, 0, double(width()), double(height())};
    const czrating::DrawPlan plan =
        czrating::PlanRating(mRatingValue, summary, bounds, mRatingStars.width(), mRatingStars.height() / 2.0);
    for (const czrating::Piece& piece : plan.pieces)
        p.drawPixmap(QRectF(piece.dest.x, piece.dest.y, piece.dest.w, piece.dest.h), mRatingStars,
                     QRectF(piece.source.x, piece.source.y, piece.source.w, piece.source.h));
    if (plan.text) {
        const QString text = Q(*plan.text);
        const czui::UiRect r = czrating::TextRect(bounds, fontMetrics().horizontalAdvance(text));
        p.setPen(plan.colour == czrating::TextColour::Disabled ? palette().color(QPalette::Disabled, QPalette::WindowText)
                                                               : palette().color(QPalette::WindowText));
        p.drawText(QRectF(r.x, r.y, r.w, r.h), Qt::AlignVCenter | Qt::AlignLeft, text);
    }
}

void SNRatingStarsCtrl::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the press, so a read-only rating lets the click through to its
    // parent.
    if (event->button() != Qt::LeftButton || !editable) {
        QWidget::mousePressEvent(event);
        return;
    }
    setDoubleValue(czrating::RatingFromClick(event->position().x(), width()));
    if (action)
        action(this);
}

// ---------------------------------------------------------------- tint, drop target

void CZTintView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!mTint.isValid())
        return;
    QPainter p(this);
    p.fillRect(event->rect(), mTint);
}

SNDropTargetView::SNDropTargetView(QWidget* parent) : QWidget(parent) {
    // Without this Qt delivers no drag events to the widget.
    setAcceptDrops(true);
}

static Qt::DropAction ToQt(czui::UiDragOperation op) {
    switch (op) {
        case czui::UiDragOperation::Copy: return Qt::CopyAction;
        case czui::UiDragOperation::Move: return Qt::MoveAction;
        case czui::UiDragOperation::Link: return Qt::LinkAction;
        case czui::UiDragOperation::None: break;
    }
    return Qt::IgnoreAction;
}

void SNDropTargetView::dragEnterEvent(QDragEnterEvent* event) {
    const czui::UiDragOperation op =
        dropTarget ? dropTarget->draggingEntered(czui::qt::DragDataFromMime(event->mimeData()), this)
                   : czui::UiDragOperation::None;
    if (op == czui::UiDragOperation::None) {
        event->ignore();
        return;
    }
    // Sets the target's own choice, which may differ from the action the drag source proposed.
    event->setDropAction(ToQt(op));
    event->accept();
}

// Qt sends moves only after an accepted enter, so the target has already agreed and is not asked
// again.
void SNDropTargetView::dragMoveEvent(QDragMoveEvent* event) {
    event->accept();
}

void SNDropTargetView::dropEvent(QDropEvent* event) {
    if (dropTarget && dropTarget->performDragOperation(czui::qt::DragDataFromMime(event->mimeData()), this))
        event->acceptProposedAction();
    else
        event->ignore();
}

// ---------------------------------------------------------------- text field, combo box

bool SNTextFieldEditability::Allowed() {
    return !shouldBecomeEditable || shouldBecomeEditable(this);
}

void SNTextFieldEditability::focusInEvent(QFocusEvent* event) {
    // The focus has already arrived, so a refusal has to give it back; skipping the base handler
    // keeps editing from starting.
    if (!Allowed()) {
        clearFocus();
        return;
    }
    QLineEdit::focusInEvent(event);
}

void SNTextFieldEditability::mousePressEvent(QMouseEvent* event) {
    // Qt normally gives click focus before it delivers the press, so a field without focus here
    // has refused it. Ignoring the press passes it on to the parent.
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

namespace {

// Completes after the line edit has handled a key, the way the toolkit's
// inline completion does: a completion made while the key is still being
// handled would be undone by it.
class CompletingLineEdit : public QLineEdit {
public:
    explicit CompletingLineEdit(CaseInsensitiveComboBox* combo) : QLineEdit(combo), mCombo(combo) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // After this call the text and cursor reflect the key. Backspace then fails the isPrint
        // test, since its text is a control character.
        QLineEdit::keyPressEvent(event);
        // Only typing at the end completes; deleting leaves the text.
        if (!event->text().isEmpty() && event->text().at(0).isPrint() && cursorPosition() == text().size() &&
            !hasSelectedText())
            mCombo->CompleteTypedText();
    }

private:
    CaseInsensitiveComboBox* mCombo;
};

}  // namespace

CaseInsensitiveComboBox::CaseInsensitiveComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setLineEdit(new CompletingLineEdit(this));
    // Must follow setLineEdit, which gives the new line edit Qt's default completer; two
    // completions would then act on the same typing.
    setCompleter(nullptr);
    setInsertPolicy(QComboBox::NoInsert);
}

QStringList CaseInsensitiveComboBox::objectValues() const {
    QStringList values;
    for (int i = 0; i < count(); ++i)
        values << itemText(i);
    return values;
}

// Replaces the text with the completion and selects the part that was not typed, so the next key
// overwrites it. Without a completion the text stays untouched.
void CaseInsensitiveComboBox::CompleteTypedText() {
    const QString text = lineEdit()->text();
    if (text.isEmpty())
        return;
    std::vector<std::string> values;
    for (const QString& v : objectValues())
        values.push_back(S(v));
    const std::optional<std::string> completion = czcontrols::CompletedString(S(text), std::nullopt, values);
    if (!completion)
        return;
    const QString full = Q(*completion);
    // The typed characters, counted the way the completion counted them (by
    // code points); the selection is measured in the text's 16-bit units.
    const qsizetype typedChars = text.toUcs4().size();
    const QList<uint> points = full.toUcs4();
    // If "be" completes to "Berlin", start becomes 2 and the remaining 4 units are selected. A
    // leading emoji is one typed character but moves start by 2.
    int start = 0;
    for (qsizetype i = 0; i < typedChars && i < points.size(); ++i)
        start += QChar::requiresSurrogates(points[i]) ? 2 : 1;
    // setText clears any selection and moves the cursor to the end, so the selection has to come
    // after it.
    lineEdit()->setText(full);
    lineEdit()->setSelection(start, int(full.size()) - start);
}

// ---------------------------------------------------------------- helpers

namespace {

// Keeps a view at its parent's full size.
class FillParent : public QObject {
public:
    // The filter is a child of the view and is destroyed with it, which also ends the filtering.
    FillParent(QWidget* view, QWidget* parent) : QObject(view), mView(view) { parent->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The view may since have moved to another parent while the filter stays on the old one;
        // the check stops it from taking the old parent's size.
        if (event->type() == QEvent::Resize && watched == mView->parentWidget())
            mView->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }

private:
    QWidget* mView;
};

// Subclasses match too: a search for QAbstractButton finds a QPushButton.
bool Matches(QWidget* w, const QMetaObject* cls, const QString& identifier) {
    return (!cls || w->metaObject()->inherits(cls)) && (identifier.isEmpty() || w->objectName() == identifier);
}

// A null parent gives an empty list, so the searches built on this return null for it.
QList<QWidget*> DirectChildren(QWidget* parent) {
    return parent ? parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly) : QList<QWidget*>();
}

}  // namespace

void embedInView(QWidget* view, QWidget* parent) {
    view->setParent(parent);
    // The filter reacts only to later resizes, so the first size is set here.
    view->setGeometry(parent->rect());
    new FillParent(view, parent);
    view->show();
}

void embedInViewV2(QWidget* view, QWidget* parent) {
    QLayout* layout = parent->layout();
    if (!layout) {
        // Constructing the layout with the parent installs it there. An existing layout keeps its
        // own margins and spacing.
        layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(view);
    view->show();
}

QWidget* findSubViewOfClass(QWidget* parent, const QMetaObject* cls, const QString& identifier) {
    for (QWidget* w : DirectChildren(parent))
        if (Matches(w, cls, identifier))
            return w;
    return nullptr;
}

QWidget* recurFindSubViewOfClass(QWidget* parent, const QMetaObject* cls, const QString& identifier) {
    QList<QWidget*> work = DirectChildren(parent);
    qsizetype pos = 0;
    while (pos < work.size()) {
        QWidget* w = work[pos];
        if (Matches(w, cls, identifier))
            return w;
        // Children go behind the widgets already waiting, which makes the search breadth first.
        work.append(DirectChildren(w));
        // Visited entries are dropped now and then so the list stays small.
        if (++pos >= 200) {
            // The entries before pos have all been visited. With 350 queued, 150 remain, and index
            // 0 is then the widget that was at 200.
            work.remove(0, pos);
            pos = 0;
        }
    }
    return nullptr;
}

QAbstractButton* findButton(QWidget* parent) {
    return static_cast<QAbstractButton*>(findSubViewOfClass(parent, &QAbstractButton::staticMetaObject));
}

// A QTextEdit wins over a QPlainTextEdit whatever the order of the children. Neither class derives
// from the other, so two searches are needed.
QWidget* findTextView(QWidget* parent) {
    if (QWidget* w = findSubViewOfClass(parent, &QTextEdit::staticMetaObject))
        return w;
    return findSubViewOfClass(parent, &QPlainTextEdit::staticMetaObject);
}

QLineEdit* findTextField(QWidget* parent) {
    return static_cast<QLineEdit*>(findSubViewOfClass(parent, &QLineEdit::staticMetaObject));
}

QLabel* findImageView(QWidget* parent) {
    for (QWidget* w : DirectChildren(parent))
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->pixmap().isNull())
            return label;
    return nullptr;
}

void setGrayed(QWidget* label, bool on) {
    QPalette pal = label->palette();
    // Both colours come from the application's palette, because the label's own may still hold the
    // gray set by an earlier call.
    const QPalette normal = QApplication::palette(label);
    const QColor colour = on ? normal.color(QPalette::Disabled, QPalette::WindowText)
                             : normal.color(QPalette::Active, QPalette::WindowText);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(g, QPalette::WindowText, colour);
        pal.setColor(g, QPalette::Text, colour);
    }
    label->setPalette(pal);
}

// No flag is kept: the state is read back from the Active text colour that setGrayed writes.
bool grayed(const QWidget* label) {
    return label->palette().color(QPalette::Active, QPalette::WindowText) ==
           QApplication::palette(label).color(QPalette::Disabled, QPalette::WindowText);
}

void setChecked(QAbstractButton* button, bool on) {
    // A button that is not checkable ignores setChecked, so this comes first.
    button->setCheckable(true);
    button->setChecked(on);
}

bool checked(const QAbstractButton* button) {
    return button->isChecked();
}
