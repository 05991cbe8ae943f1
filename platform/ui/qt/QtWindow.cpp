// The panel-host window: a header strip (title, toolbar, configuration and
// help buttons) above the content area that holds one panel's view.
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

#include "platform/ui/qt/QtUi.h"

#include "platform/ui/qt/QtWindowWidget.h"

namespace czui::qt {

QtWidgetHolder::~QtWidgetHolder() {
    delete mWidget.data();
}

UiSize WidgetFrameSize(const QWidget* w) {
    if (!w)
        return {};
    // A view given a size below what its layout needs is shown at that
    // need: the window grows to it, so the window's size (and where it
    // stays on the screen) is planned with it.
    const QSize need = w->minimumSizeHint().expandedTo(w->minimumSize());
    const QSize size = (w->testAttribute(Qt::WA_Resized) || w->isVisible() ? w->size() : w->sizeHint()).expandedTo(need);
    return {double(std::max(size.width(), 0)), double(std::max(size.height(), 0))};
}

QWidget* WidgetOf(UiView* view) {
    auto* holder = dynamic_cast<QtWidgetHolder*>(view);
    return holder ? holder->Widget() : nullptr;
}

// ---------------------------------------------------------------- widget

PanelHostWidget::PanelHostWidget(QtWindow* owner) : QWidget(nullptr), mOwner(owner) {
    setObjectName("SNPanelHostWnd");
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    header = new QWidget(this);
    header->setObjectName("headerStrip");
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    header->setAutoFillBackground(true);
    QPalette pal = header->palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Window).darker(108));
    header->setPalette(pal);
    headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(8, 2, 5, 2);
    headerLayout->setSpacing(4);
    titleLabel = new QLabel(header);
    titleLabel->setObjectName("windowTitle");
    QFont f = titleLabel->font();
    f.setBold(true);
    titleLabel->setFont(f);
    titleLabel->setMinimumHeight(24);
    headerLayout->addWidget(titleLabel);
    toolbarSlot = new QHBoxLayout();
    toolbarSlot->setContentsMargins(0, 0, 0, 0);
    headerLayout->addLayout(toolbarSlot);
    headerLayout->addStretch(1);
    outer->addWidget(header);

    content = new QWidget(this);
    content->setObjectName("panelContent");
    contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    outer->addWidget(content, 1);
}

PanelHostWidget::~PanelHostWidget() {
    // Views belong to their panels, not to the window.
    DetachView(contentView);
    DetachView(toolbarView);
}

void PanelHostWidget::DetachView(QPointer<QWidget>& slot) {
    if (QWidget* w = slot.data()) {
        w->hide();
        w->setParent(nullptr);
    }
    slot = nullptr;
}

QToolButton* PanelHostWidget::MakeButton(const char* name, const QString& text, const QString& tip) {
    auto* b = new QToolButton(header);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    // The button shows a sign, not a word: assistive technology reads this.
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    b->setFixedSize(24, 24);
    return b;
}

void PanelHostWidget::closeEvent(QCloseEvent* event) {
    if (!mClosed) {
        mClosed = true;
        if (mOwner && mOwner->delegate)
            mOwner->delegate->WindowWillClose();
    }
    event->accept();
}

void PanelHostWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (mOwner && mOwner->delegate && !mClosed)
            mOwner->delegate->CancelOperation();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PanelHostWidget::KeepOnScreen() {
    mKeepOnScreen = true;
    FitOnScreen();
}

void PanelHostWidget::FitOnScreen() {
    if (!isVisible() || (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    QScreen* s = screen();
    if (!s)
        return;
    // The frame: what the window manager adds (title bar, borders) and the
    // window's own area.  Before the window manager has framed the window
    // the two are the same; the fit is done again once it has.
    const QRect outer = frameGeometry(), own = geometry();
    const QRect area = s->availableGeometry();
    const UiRect fitted = UiRect{double(outer.x()), double(outer.y()), double(outer.width()), double(outer.height())}
                              .FittedInto(UiRect{double(area.x()), double(area.y()), double(area.width()),
                                                 double(area.height())});
    const QRect target(int(fitted.x), int(fitted.y), int(fitted.w), int(fitted.h));
    if (target == outer)
        return;
    const QSize decorations = outer.size() - own.size();
    const QSize size = (target.size() - decorations).expandedTo(minimumSize());
    if (size != own.size())
        resize(size);
    // A top-level window's position is that of its frame.
    if (target.topLeft() != pos())
        move(target.topLeft());
}

bool PanelHostWidget::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate && mOwner && mOwner->delegate && !mClosed)
        mOwner->delegate->WindowDidResignKey();
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Show:
            if (mKeepOnScreen)
                FitOnScreen();
            break;
        case QEvent::Resize: {
            // A page that grows takes the window with it; the part that
            // passes the screen's edge comes back over it.
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            const bool grew = size.width() > mLastSize.width() || size.height() > mLastSize.height();
            mLastSize = size;
            if (mKeepOnScreen || grew)
                FitOnScreen();
            break;
        }
        default:
            break;
    }
    // Key presses reach the window's platform window once, before any
    // control sees them: there the panel gets its first chance.
    if (!mWatchingWindow && windowHandle()) {
        windowHandle()->installEventFilter(this);
        mWatchingWindow = true;
    }
    return QWidget::event(event);
}

bool PanelHostWidget::eventFilter(QObject* watched, QEvent* event) {
    // The user works in the window: where it is from now on is the user's
    // (or the window manager's) choice, until the next page.
    if (watched == windowHandle() && (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress))
        mKeepOnScreen = false;
    if (watched == windowHandle() && event->type() == QEvent::KeyPress && KeyEquivalent(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool PanelHostWidget::KeyEquivalent(QKeyEvent* event) {
    if (!mOwner || !mOwner->delegate || mClosed)
        return false;
    if (!(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    switch (event->key()) {
        case Qt::Key_Control:
        case Qt::Key_Shift:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_AltGr:
            return false;  // a modifier pressed alone is no key equivalent
        default:
            break;
    }
    UiKeyEvent e;
    e.type = UiKeyType::KeyDown;
    e.key = uint32_t(event->key());
    const Qt::KeyboardModifiers m = event->modifiers();
    e.modifiers = (m & Qt::ShiftModifier ? uint32_t(kUiShift) : 0u) | (m & Qt::ControlModifier ? uint32_t(kUiControl) : 0u) |
                  (m & Qt::AltModifier ? uint32_t(kUiAlt) : 0u) | (m & Qt::MetaModifier ? uint32_t(kUiMeta) : 0u);
    e.text = event->text().toStdString();
    return mOwner->delegate->PerformKeyEquivalent(e);
}

// ---------------------------------------------------------------- window

QtWindow::QtWindow() : widget(new PanelHostWidget(this)) {
    // A new window starts in the middle of the screen; the first panel's
    // size then grows or shrinks it around that centre.
    const QSize size(500, 400);
    widget->resize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        widget->move(r.x() + (r.width() - size.width()) / 2, r.y() + (r.height() - size.height()) / 2);
    }
}

QtWindow::~QtWindow() {
    if (widget) {
        widget->Orphan();
        widget->hide();
        widget->deleteLater();
    }
}

UiRect QtWindow::Frame() const {
    return {double(widget->x()), double(widget->y()), double(widget->width()), double(widget->height())};
}

void QtWindow::SetFrame(const UiRect& f, bool) {
    widget->move(int(std::lround(f.x)), int(std::lround(f.y)));
    widget->resize(int(std::lround(f.w)), int(std::lround(f.h)));
}

namespace {

// The usable area of a screen for this window's frame: the frame's position
// may range over all of it, while its size (without the window manager's
// decorations) must leave room for the decorations, once they are known.
UiRect UsableArea(const QWidget* window, const QScreen* screen) {
    const QRect r = screen->availableGeometry();
    const QRect outer = window->frameGeometry(), own = window->geometry();
    const int across = outer.width() - own.width(), down = outer.height() - own.height();
    return {double(r.x()), double(r.y()), double(r.width() - std::max(across, 0)),
            double(r.height() - std::max(down, 0))};
}

}  // namespace

UiRect QtWindow::ScreenFrame() const {
    QScreen* screen = widget->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {0, 0, 1024, 768};
    return UsableArea(widget, screen);
}

UiRect QtWindow::ScreenFrameFor(const UiRect& frame) const {
    UiRect best = ScreenFrame();
    double bestArea = frame.SharedArea(best);
    for (QScreen* screen : QGuiApplication::screens()) {
        const UiRect area = UsableArea(widget, screen);
        if (frame.SharedArea(area) > bestArea) {
            best = area;
            bestArea = frame.SharedArea(area);
        }
    }
    return best;
}

UiRect QtWindow::FrameRectForContentRect(const UiRect& c) const {
    const double header = double(widget->header->sizeHint().height());
    return {c.x, c.y - header, c.w, c.h + header};
}

static int Limit(double v) {
    if (!(v > 0))
        return 0;
    return v >= double(QWIDGETSIZE_MAX) ? QWIDGETSIZE_MAX : int(std::lround(v));
}

void QtWindow::SetMinSize(UiSize s) {
    widget->setMinimumSize(Limit(s.w), Limit(s.h));
}

void QtWindow::SetMaxSize(UiSize s) {
    widget->setMaximumSize(Limit(s.w), Limit(s.h));
}

namespace {

// The first control of the view that takes the keyboard by Tab, in the
// order of the focus chain (reading order); null when none does.
QWidget* FirstFocusable(QWidget* view) {
    for (QWidget* w = view->nextInFocusChain(); w && w != view && view->isAncestorOf(w); w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(view))
            return w;
    return nullptr;
}

}  // namespace

void QtWindow::SetContentView(UiView* view) {
    QWidget* w = WidgetOf(view);
    if (w == widget->contentView.data())
        return;
    // The keyboard follows the panel that replaces the one it was in (or
    // the window's, when it was nowhere): a module opened by Return on the
    // launcher's tile takes arrows and Escape at once.
    QWidget* focus = widget->focusWidget();
    const bool focusInContent = !focus || (widget->contentView && (focus == widget->contentView.data() ||
                                                                   widget->contentView->isAncestorOf(focus)));
    widget->DetachView(widget->contentView);
    if (!w)
        return;
    widget->contentLayout->addWidget(w);
    w->show();
    widget->contentView = w;
    if (focusInContent)
        if (QWidget* first = FirstFocusable(w))
            first->setFocus(Qt::OtherFocusReason);
}

void QtWindow::SetToolbar(UiView* toolbar) {
    QWidget* w = WidgetOf(toolbar);
    if (w == widget->toolbarView.data())
        return;
    widget->DetachView(widget->toolbarView);
    if (!w)
        return;
    widget->toolbarSlot->addWidget(w);
    w->show();
    widget->toolbarView = w;
}

void QtWindow::SetTitle(const std::string& title) {
    widget->setWindowTitle(Q(title));
    widget->titleLabel->setText(Q(title));
}

std::string QtWindow::Title() const {
    return S(widget->windowTitle());
}

bool QtWindow::HasHeaderButton(UiHeaderButton which) const {
    return (which == UiHeaderButton::Help ? widget->helpButton : widget->configButton) != nullptr;
}

void QtWindow::InstallHeaderButton(UiHeaderButton which) {
    if (HasHeaderButton(which))
        return;
    if (which == UiHeaderButton::Help) {
        widget->helpButton = widget->MakeButton("btnHelp", "?", QObject::tr("Help"));
        // The help button sits at the right end; configuration left of it.
        widget->headerLayout->addWidget(widget->helpButton);
        QObject::connect(widget->helpButton, &QToolButton::clicked, widget, [this] {
            if (delegate)
                delegate->HelpButtonPressed();
        });
    } else {
        widget->configButton = widget->MakeButton("btnConfig", QString::fromUtf8("\u2699"), QObject::tr("Options"));
        const int at = widget->helpButton ? widget->headerLayout->indexOf(widget->helpButton)
                                          : widget->headerLayout->count();
        widget->headerLayout->insertWidget(at, widget->configButton);
        QObject::connect(widget->configButton, &QToolButton::clicked, widget, [this] {
            if (delegate)
                delegate->ConfigButtonPressed();
        });
    }
}

void QtWindow::SetHeaderButtonEnabled(UiHeaderButton which, bool enabled) {
    QToolButton* b = which == UiHeaderButton::Help ? widget->helpButton : widget->configButton;
    if (b)
        b->setEnabled(enabled);
}

void QtWindow::SetVisible(bool visible) {
    if (visible) {
        if (!widget->isVisible()) {
            widget->show();
            widget->raise();
            widget->activateWindow();
        }
    } else {
        widget->hide();
    }
}

bool QtWindow::IsVisible() const {
    return widget->isVisible();
}

void QtWindow::BringToFront() {
    widget->setWindowState((widget->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    widget->show();
    widget->raise();
    widget->activateWindow();
}

void QtWindow::Close() {
    if (!widget->IsClosed())
        widget->close();
}

QWidget* WindowWidget(UiWindow* window) {
    auto* w = dynamic_cast<QtWindow*>(window);
    return w ? w->widget : nullptr;
}

UiWindow* WindowOfWidget(QWidget* widget) {
    QWidget* top = widget ? widget->window() : nullptr;
    auto* host = qobject_cast<PanelHostWidget*>(top);
    return host ? host->Owner() : nullptr;
}

}  // namespace czui::qt
