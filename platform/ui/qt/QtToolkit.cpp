// The Qt toolkit: windows, the standard pages and menus.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/qt/QtUi.h"
#include "platform/ui/qt/QtWindowWidget.h"

namespace czui::qt {

// Builds the standard pages as widget trees behind the toolkit's view interfaces, and turns menu
// descriptions into Qt menus. Each page's constructor makes a root widget, hands it to its QtView
// base, which owns it, and parents the labels, bars and buttons to that root, so the raw child
// pointers stay valid as long as the root lives. Later calls through the interface only change
// those children. Text from callers is UTF-8 and is converted at this boundary.
QString Q(const std::string& utf8) {
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string S(const QString& text) {
    return text.toUtf8().toStdString();
}

namespace {

// The widget has no parent, so the caller must take ownership. The explicit resize also makes
// WidgetFrameSize report this size, raised to the layout's minimum if needed, instead of the size
// hint.
QWidget* PageWidget(const char* name, QSize size) {
    auto* w = new QWidget;
    w->setObjectName(name);
    w->resize(size);
    return w;
}

QLabel* CentredLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

class ProgressPage : public QtView<UiProgressView> {
public:
    ProgressPage() : QtView(PageWidget("CZProgressGeneric", QSize(480, 160))) {
        auto* layout = new QVBoxLayout(mWidget);
        layout->setContentsMargins(24, 16, 24, 16);
        layout->addStretch(1);
        mStatus = CentredLabel(mWidget, "status");
        layout->addWidget(mStatus);
        mBar = new QProgressBar(mWidget);
        mBar->setObjectName("indicator");
        mBar->setAccessibleName(QObject::tr("Progress"));
        mBar->setRange(0, 100);
        mBar->setValue(0);
        layout->addWidget(mBar);
        layout->addStretch(1);
    }
    void SetStatus(const std::string& text) override { mStatus->setText(Q(text)); }
    // An empty range, 0 to 0, is how QProgressBar shows a busy indicator.
    void StartIndeterminate() override { mBar->setRange(0, 0); }
    // Setting the range again ends a busy state left by StartIndeterminate. Values are clamped and
    // then truncated: -5 shows 0, 99.9 shows 99 and 150 shows 100.
    void SetPercent(double p) override {
        mBar->setRange(0, 100);
        mBar->setValue(p < 0 ? 0 : p > 100 ? 100 : int(p));
    }

private:
    QLabel* mStatus;
    QProgressBar* mBar;
};

class MessagePage : public QtView<UiMessageView> {
public:
    MessagePage() : QtView(PageWidget("CZMessageView", QSize(480, 160))) {
        auto* layout = new QVBoxLayout(mWidget);
        layout->setContentsMargins(24, 16, 24, 16);
        mMessage = CentredLabel(mWidget, "message");
        layout->addWidget(mMessage);
    }
    void SetMessage(const std::string& text) override { mMessage->setText(Q(text)); }

private:
    QLabel* mMessage;
};

class WaitPage : public QtView<UiWaitView> {
public:
    WaitPage() : QtView(PageWidget("SNPleaseWaitDialog", QSize(320, 120))) {
        auto* layout = new QVBoxLayout(mWidget);
        layout->setContentsMargins(16, 8, 16, 8);
        layout->addStretch(1);
        mLabel = CentredLabel(mWidget, "label");
        layout->addWidget(mLabel);
        mProgress = new QProgressBar(mWidget);
        mProgress->setObjectName("progress");
        mProgress->setAccessibleName(QObject::tr("Working"));
        // With a range of 0 to 1 and no value set, the bar stays empty and still until
        // StartAnimation makes the range 0 to 0.
        mProgress->setRange(0, 1);
        mProgress->setTextVisible(false);
        layout->addWidget(mProgress);
        mCancel = new QPushButton(QObject::tr("Cancel"), mWidget);
        mCancel->setObjectName("btnCancel");
        layout->addWidget(mCancel, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        // The handler is looked up at each click, so it may be set or replaced after construction;
        // without one a click does nothing.
        QObject::connect(mCancel, &QPushButton::clicked, mWidget, [this] {
            if (mOnCancel)
                mOnCancel();
        });
    }
    void SetMessage(const std::string& text) override { mLabel->setText(Q(text)); }
    void SetCancelVisible(bool visible) override { mCancel->setVisible(visible); }
    void SetCancelHandler(std::function<void()> handler) override { mOnCancel = std::move(handler); }
    void StartAnimation() override { mProgress->setRange(0, 0); }

private:
    QLabel* mLabel;
    QProgressBar* mProgress;
    QPushButton* mCancel;
    std::function<void()> mOnCancel;
};

// Calls itself for submenus, which target owns, so the whole tree goes with the top menu. A
// separator flag wins over everything else in an item, and an item with a submenu ignores its own
// action, check mark and shortcut.
void FillMenu(QMenu* target, const UiMenu& menu) {
    for (const UiMenuItem& item : menu.items) {
        if (item.separator) {
            target->addSeparator();
            continue;
        }
        if (item.submenu) {
            QMenu* sub = target->addMenu(Q(item.title));
            sub->setEnabled(item.enabled);
            FillMenu(sub, *item.submenu);
            continue;
        }
        QAction* action = target->addAction(Q(item.title));
        action->setEnabled(item.enabled);
        // Only checked items become checkable; the others stay plain entries.
        if (item.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (!item.keyEquivalent.empty())
            action->setShortcut(QKeySequence(Q(item.keyEquivalent)));
        // The callback is copied into the connection, which therefore does not refer back to the
        // menu description.
        std::function<void()> run = item.action;
        QObject::connect(action, &QAction::triggered, target, [run] { RunReportingErrors(run, "menu item"); });
    }
}

}  // namespace

QtToolkit::QtToolkit() = default;
QtToolkit::~QtToolkit() = default;

std::unique_ptr<UiWindow> QtToolkit::CreateWindow() {
    return std::make_unique<QtWindow>();
}

std::unique_ptr<UiProgressView> QtToolkit::CreateProgressView() {
    return std::make_unique<ProgressPage>();
}

std::unique_ptr<UiMessageView> QtToolkit::CreateMessageView() {
    return std::make_unique<MessagePage>();
}

std::unique_ptr<UiWaitView> QtToolkit::CreateWaitView() {
    return std::make_unique<WaitPage>();
}

// Blocks in exec until the menu closes; the menu is built anew for each call and destroyed on
// return.
void QtToolkit::PopUpMenu(const UiMenu& menu, UiView* view, bool pullsDown) {
    QWidget* anchor = WidgetOf(view);
    QMenu popup(anchor);
    FillMenu(&popup, menu);
    if (popup.actions().isEmpty())
        return;
    // For an anchor 24 pixels high, a pull-down opens at its local point (0, 24), just below it,
    // and a pop-up at (0, 0). Without a widget the menu opens at the mouse pointer.
    const QPoint at = anchor ? anchor->mapToGlobal(pullsDown ? QPoint(0, anchor->height()) : QPoint(0, 0))
                             : QCursor::pos();
    // A pop-up menu opens with its first item over the view.
    popup.exec(at, pullsDown ? nullptr : popup.actions().first());
}

}  // namespace czui::qt
