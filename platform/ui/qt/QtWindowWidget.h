// Inside the Qt window of the layer (shared by its source files).
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/ui/UiWindow.h"

namespace czui::qt {

class QtWindow;

class PanelHostWidget : public QWidget {
    Q_OBJECT
public:
    explicit PanelHostWidget(QtWindow* owner);
    ~PanelHostWidget() override;

    QtWindow* Owner() const { return mOwner; }
    void Orphan() { mOwner = nullptr; }
    bool IsClosed() const { return mClosed; }
    // Hands a key press with a command modifier to the owner first.
    bool KeyEquivalent(QKeyEvent* event);
    void DetachView(QPointer<QWidget>& slot);
    QToolButton* MakeButton(const char* name, const QString& text, const QString& tip);
    // See UiWindow::KeepOnScreen.
    void KeepOnScreen();

    QWidget* header;
    QHBoxLayout* headerLayout;
    QLabel* titleLabel;
    QHBoxLayout* toolbarSlot;
    QWidget* content;
    QVBoxLayout* contentLayout;
    QToolButton* helpButton = nullptr;
    QToolButton* configButton = nullptr;
    QPointer<QWidget> contentView;
    QPointer<QWidget> toolbarView;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Moves the window (and makes it smaller, if it must) so that its whole
    // frame lies in the usable area of its screen.
    void FitOnScreen();

    QtWindow* mOwner;
    bool mClosed = false;
    bool mWatchingWindow = false;
    // Set by KeepOnScreen until the user presses a key or a mouse button in
    // the window: each new place or frame the window manager gives the
    // window is fitted again.
    bool mKeepOnScreen = false;
    QSize mLastSize;
};

class QtWindow : public UiWindow {
public:
    QtWindow();
    ~QtWindow() override;

    void SetDelegate(UiWindowDelegate* d) override { delegate = d; }
    UiRect Frame() const override;
    void SetFrame(const UiRect& frame, bool animate) override;
    UiRect ScreenFrame() const override;
    UiRect ScreenFrameFor(const UiRect& frame) const override;
    void KeepOnScreen() override { widget->KeepOnScreen(); }
    UiRect FrameRectForContentRect(const UiRect& content) const override;
    void SetMinSize(UiSize size) override;
    void SetMaxSize(UiSize size) override;
    void SetContentView(UiView* view) override;
    void SetToolbar(UiView* toolbar) override;
    void SetTitle(const std::string& title) override;
    std::string Title() const override;
    bool HasHeaderButton(UiHeaderButton which) const override;
    void InstallHeaderButton(UiHeaderButton which) override;
    void SetHeaderButtonEnabled(UiHeaderButton which, bool enabled) override;
    void SetVisible(bool visible) override;
    bool IsVisible() const override;
    void BringToFront() override;
    void Close() override;

    PanelHostWidget* widget;
    UiWindowDelegate* delegate = nullptr;
};

}  // namespace czui::qt
