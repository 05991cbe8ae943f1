// The small widgets shared by the panels: star rating, tinted area, drop
// target, a text field that asks before it becomes editable, a combo box
// that completes without regard to case, and helpers for finding, embedding
// and marking widgets.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/ui/UiData.h"

class QAbstractButton;
class QLabel;

// ---------------------------------------------------------------- rating

class SNRatingStarsCtrl : public QWidget {
    Q_OBJECT
public:
    explicit SNRatingStarsCtrl(QWidget* parent = nullptr);

    double doubleValue() const { return mRatingValue; }
    void setDoubleValue(double value);
    QVariant objectValue() const { return mRatingValue; }
    // Takes any value that converts to a number; ignores others.
    void setObjectValue(const QVariant& value);
    bool editable = false;
    bool summary = false;
    void setEditable(bool e) { editable = e; }
    void setSummary(bool s);
    // The action: runs after a click set a new rating.
    std::function<void(SNRatingStarsCtrl*)> action;

    // The stars picture: five stars filled above five empty ones.
    static QPixmap StarsPicture(int starSize = 16);
    // What assistive technology reads as the control's value: the text it
    // shows, else the rating in stars ("3.5 of 5 stars").
    QString valueText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    QSize sizeHint() const override;

private:
    double mRatingValue = 0;
    QPixmap mRatingStars;
};

// ---------------------------------------------------------------- tint, drop target

class CZTintView : public QWidget {
    Q_OBJECT
public:
    explicit CZTintView(QWidget* parent = nullptr) : QWidget(parent) {}
    QColor tint() const { return mTint; }
    void setTint(const QColor& tint) {
        mTint = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor mTint;
};

class SNDropTargetView;

class SNDropTarget {
public:
    virtual ~SNDropTarget() = default;
    virtual czui::UiDragOperation draggingEntered(const czui::UiDragData& data, SNDropTargetView* view) = 0;
    virtual bool performDragOperation(const czui::UiDragData& data, SNDropTargetView* view) = 0;
};

// Passes what is dragged over it to its drop target.
class SNDropTargetView : public QWidget {
    Q_OBJECT
public:
    explicit SNDropTargetView(QWidget* parent = nullptr);
    SNDropTarget* dropTarget = nullptr;  // not owned

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// ---------------------------------------------------------------- text field, combo box

// A text field that asks before it takes the focus for editing.
class SNTextFieldEditability : public QLineEdit {
    Q_OBJECT
public:
    explicit SNTextFieldEditability(QWidget* parent = nullptr) : QLineEdit(parent) {}
    // Asked when the field would take the focus; false keeps it out.
    std::function<bool(SNTextFieldEditability*)> shouldBecomeEditable;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool Allowed();
};

// An editable combo box that completes typed text from its items, without
// regard to case, keeping the completed rest selected.
class CaseInsensitiveComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit CaseInsensitiveComboBox(QWidget* parent = nullptr);
    QStringList objectValues() const;
    // Completes the text as it stands after a key typed at its end.
    void CompleteTypedText();
};

// ---------------------------------------------------------------- helpers

// Puts the view inside the parent, filling it and following its size.
void embedInView(QWidget* view, QWidget* parent);
// The same through a layout of the parent (whose other widgets stay).
void embedInViewV2(QWidget* view, QWidget* parent);
// The first direct child widget of the class (any when null) with the
// object name (any when empty).
QWidget* findSubViewOfClass(QWidget* parent, const QMetaObject* cls, const QString& identifier = {});
// The same over the whole tree of children, breadth first.
QWidget* recurFindSubViewOfClass(QWidget* parent, const QMetaObject* cls, const QString& identifier = {});
QAbstractButton* findButton(QWidget* parent);
QWidget* findTextView(QWidget* parent);
QLineEdit* findTextField(QWidget* parent);
QLabel* findImageView(QWidget* parent);

// A label shown in the disabled text colour (grayed) or the normal one.
void setGrayed(QWidget* label, bool grayed);
bool grayed(const QWidget* label);
void setChecked(QAbstractButton* button, bool checked);
bool checked(const QAbstractButton* button);
