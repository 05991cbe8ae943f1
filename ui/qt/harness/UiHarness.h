// The harness the widget tests run in: an offscreen Qt application with the
// layer's Qt services, scripted alerts and file panels, a recording desktop,
// dock and power service, helpers to find widgets by object name, click,
// type and wait, and screenshots of every step saved as PNG files under
// <build>/screenshots/<Suite.Test>/.  A warning, critical or fatal message
// of Qt fails the test that is running (one outside every test fails the
// run), so that no test passes over a widget used wrongly.
#pragma once

#include <QAbstractItemModel>
#include <QComboBox>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/fake/FakeUi.h"
#include "ui/host/SNCPanelHost.h"

namespace czuitest {

// The test program's main: QT_QPA_PLATFORM=offscreen unless the
// environment names a platform, the application, the services, the tests.
int RunUiTests(int argc, char** argv);

// The scripted and recording services of the running harness.
czui::fake::ScriptedAlerts& Alerts();
czui::fake::ScriptedFilePanels& FilePanels();
czui::fake::FakeDesktop& Desktop();
czui::fake::FakeDock& Dock();
czui::fake::FakePower& Power();

// Fixture base: fresh scripts before each test; afterwards every host
// window is closed and released, so no test leaves a window behind.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs the event loop until the condition holds; false after the time-out
// (a last guard: conditions are met by events, not by time).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);
// Handles what is queued now (posted blocks, deferred deletes, paints).
void ProcessEvents();

// The visible widget of that object name: inside `within`, else in any
// top-level window; null when none.
QWidget* FindWidget(const QString& objectName, QWidget* within = nullptr);
template <class T>
T* Find(const QString& objectName, QWidget* within = nullptr) {
    return qobject_cast<T*>(FindWidget(objectName, within));
}

// Shows the widget's window and makes it the active one.
void Activate(QWidget* widget);
// Activate, then gives the widget the keyboard focus (when it takes it).
void Focus(QWidget* widget);
void Click(QWidget* widget);
void ClickAt(QWidget* widget, QPoint at);
// Keys go in through the focused widget's window, as a user's keys do.
void Type(QWidget* widget, const QString& text);
void PressKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// The window widget of a host.
QWidget* HostWindow(const std::shared_ptr<SNCPanelHostBase>& host);

// The visible controls of the window (what the keyboard reaches, or what
// assistive technology presents as something to operate) whose name says
// nothing (no letter or digit), each as "objectName (class): name".
std::vector<std::string> UnnamedControls(QWidget* window);

// Waits until the host shows a panel of type P; null after the time-out.
template <class P>
std::shared_ptr<P> WaitForPanel(const std::shared_ptr<SNCPanelHostBase>& host, int timeoutMs = 30000) {
    std::shared_ptr<P> found;
    WaitUntil(
        [&] {
            found = std::dynamic_pointer_cast<P>(host->currentPanel());
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

// A panel as the program holds it: through its host while it is shown, and
// through the page that stands in for it while work runs. The test keeps it
// weakly, so that a panel the program lets go of is gone for the test too,
// instead of the test keeping it alive and a step passing that fails for a
// user. `->` reaches the panel and throws, failing the test, when it is
// gone; it gives a plain pointer, so that in `Click(page->okButton())` the
// test holds nothing while the step runs that may let the panel go.
template <class P>
class HostHeld {
public:
    HostHeld() = default;
    HostHeld(const std::shared_ptr<P>& panel) : mPanel(panel) {}
    std::shared_ptr<P> lock() const { return mPanel.lock(); }
    bool expired() const { return mPanel.expired(); }
    explicit operator bool() const { return !mPanel.expired(); }
    P* operator->() const {
        P* const panel = mPanel.lock().get();
        if (!panel)
            throw std::runtime_error("the panel is gone: nothing in the program held it any more");
        return panel;
    }
    // Whether the host shows this panel.
    bool shownBy(const std::shared_ptr<SNCPanelHostBase>& host) const {
        const std::shared_ptr<P> panel = mPanel.lock();
        return panel && host->currentPanel() == panel;
    }

private:
    std::weak_ptr<P> mPanel;
};

// A combo box's item chosen as a user chooses it: made current, then
// "activated" sent (which the views act on), and the events that follow
// handled.
inline void Choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    Q_EMIT combo->activated(index);
    ProcessEvents();
}

// The texts of a combo box's items, in order.
inline std::vector<std::string> Items(QComboBox* combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    return items;
}

// The text a view's model shows in one cell (the view as a shared pointer
// or as a HostHeld).
template <class ViewRef>
std::string Cell(const ViewRef& view, int row, int column) {
    return view->model()->index(row, column).data().toString().toStdString();
}

// Saves widget->grab() as "<NN>-<step>.png" in the current test's folder
// (emptied at the test's first screenshot); returns the file's path.
std::string Screenshot(QWidget* widget, const std::string& step);
// <build>/screenshots/<Suite.Test>/ of the current test.
std::string ScreenshotFolder();

}  // namespace czuitest

// How test failures show Qt's geometry (found by GoogleTest's printer).
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }
inline void PrintTo(const QPoint& p, std::ostream* os) { *os << p.x() << "," << p.y(); }
