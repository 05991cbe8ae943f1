#include "ui/qt/harness/UiHarness.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/ui/qt/QtUi.h"
#include "ui/qt/harness/StallDetector.h"
#include "ui/runtime/UiRuntime.h"

namespace czuitest {

namespace {

struct Harness {
    czui::fake::ScriptedAlerts alerts;
    czui::fake::ScriptedFilePanels filePanels;
    czui::fake::FakeDesktop desktop;
    czui::fake::FakeDock dock;
    czui::fake::FakePower power;
};

Harness* gHarness = nullptr;
std::map<std::string, int> gShotCounters;

void CloseEverything() {
    // What the test left open goes at once, every window's widgets and
    // panels in one turn, after the test: in the sanitizer build on a busy
    // machine that turn's CPU time swells to ten times what it takes alone
    // (22 ms for the ID tags panel's window). A close that blocks still
    // fails the test by the wall time.
    ScopedStallLimits closing{StallLimits{StallLimitsNow().wallMs, StallLimitsNow().wallMs}};
    SNCPanelHostBase::CloseAllForQuit();
    WaitUntil([] { return SNCPanelHostBase::allInstances().empty(); }, 5000);
    SNCPanelHostBase::ReleaseAllHosts();
    ProcessEvents();
}

std::string CurrentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

}  // namespace

// Qt's own handler, kept when ours is installed.
QtMessageHandler gStandardHandler = nullptr;
// Warnings that came while no test ran (start and end of the run).
std::mutex gOutsideMutex;
std::vector<std::string> gOutsideTests;

// Every warning of Qt fails the test that is running: it says that a widget
// was used wrongly (a second layout, a connection to a missing signal, a
// painter on a widget outside its paint event).  The offscreen platform's
// note, for every window, about the window-manager requests it ignores says
// nothing about the program.
void FailOnQtWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith("This plugin does not support"))
        return;
    if (gStandardHandler)
        gStandardHandler(type, context, message);
    if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
        return;
    const char* kind = type == QtWarningMsg ? "warning" : type == QtCriticalMsg ? "critical message" : "fatal message";
    const std::string text = std::string("Qt ") + kind + ": " + message.toStdString();
    if (::testing::UnitTest::GetInstance()->current_test_info()) {
        ADD_FAILURE() << text;
    } else {
        std::lock_guard<std::mutex> lock(gOutsideMutex);
        gOutsideTests.push_back(text);
    }
}

int RunUiTests(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // What a test run keeps on disk (the user defaults, the runtime folder
    // a session would have) lives in a folder of its own.
    const std::string runDir =
        std::filesystem::temp_directory_path().string() + "/cz-ui-tests-" + std::to_string(getpid());
    std::filesystem::create_directories(runDir);
    if (!getenv("XDG_RUNTIME_DIR")) {
        const std::string runtimeDir = runDir + "/runtime";
        std::filesystem::create_directory(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    }
    gStandardHandler = qInstallMessageHandler(FailOnQtWarnings);
    ::testing::InitGoogleTest(&argc, argv);
    StallWatchApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int result = 0;
    {
        czui::qt::QtServices services(runDir + "/UserDefaults.ini");
        Harness harness;
        gHarness = &harness;
        czui::SetAlerts(&harness.alerts);
        czui::SetFilePanels(&harness.filePanels);
        czui::SetDesktop(&harness.desktop);
        czui::SetDock(&harness.dock);
        czui::SetPower(&harness.power);
        InstallLayerDispatcher();
        result = RUN_ALL_TESTS();
        CloseEverything();
        UninstallUiRuntime();
        gHarness = nullptr;
        czui::SetAlerts(nullptr);
        czui::SetFilePanels(nullptr);
        czui::SetDesktop(nullptr);
        czui::SetDock(nullptr);
        czui::SetPower(nullptr);
        ProcessEvents();
    }
    std::filesystem::remove_all(runDir);
    // A warning outside every test fails the run (listing the tests aside,
    // which must work for the tests to be found at all).
    std::lock_guard<std::mutex> lock(gOutsideMutex);
    if (!gOutsideTests.empty() && !::testing::GTEST_FLAG(list_tests)) {
        for (const std::string& text : gOutsideTests)
            fprintf(stderr, "outside every test: %s\n", text.c_str());
        result = 1;
    }
    return result;
}

czui::fake::ScriptedAlerts& Alerts() { return gHarness->alerts; }
czui::fake::ScriptedFilePanels& FilePanels() { return gHarness->filePanels; }
czui::fake::FakeDesktop& Desktop() { return gHarness->desktop; }
czui::fake::FakeDock& Dock() { return gHarness->dock; }
czui::fake::FakePower& Power() { return gHarness->power; }

void UiTest::SetUp() {
    gHarness->alerts = czui::fake::ScriptedAlerts();
    gHarness->filePanels = czui::fake::ScriptedFilePanels();
    {
        std::lock_guard<std::mutex> lock(gHarness->desktop.mutex);
        gHarness->desktop.revealed.clear();
        gHarness->desktop.opened.clear();
        gHarness->desktop.urlsOpened.clear();
        gHarness->desktop.trashed.clear();
    }
    gHarness->dock.calls.clear();
}

void UiTest::TearDown() {
    CloseEverything();
    EXPECT_EQ(gHarness->alerts.unexpected, 0) << "an alert came that the test did not script";
    EXPECT_EQ(gHarness->filePanels.unexpected, 0) << "a file panel came that the test did not script";
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    LoopScope turns;
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void ProcessEvents() {
    LoopScope turns;
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QWidget* FindWidget(const QString& objectName, QWidget* within) {
    const QWidgetList tops = within ? QWidgetList{within} : QApplication::topLevelWidgets();
    for (QWidget* top : tops) {
        if (!within && !top->isVisible())
            continue;
        if (top->objectName() == objectName)
            return top;
        for (QWidget* w : top->findChildren<QWidget*>(objectName))
            if (w->isVisible() || within)
                return w;
    }
    return nullptr;
}

void Click(QWidget* widget) {
    LoopScope turns;
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton);
}

void ClickAt(QWidget* widget, QPoint at) {
    LoopScope turns;
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
}

void Activate(QWidget* widget) {
    LoopScope turns;
    QWidget* top = widget->window();
    if (!top->isVisible())
        top->show();
    top->activateWindow();
    if (!QTest::qWaitForWindowActive(top, 5000))
        ADD_FAILURE() << "the window did not become active";
}

void Focus(QWidget* widget) {
    Activate(widget);
    if (widget->focusPolicy() == Qt::NoFocus || widget->hasFocus())
        return;
    widget->setFocus(Qt::OtherFocusReason);
    WaitUntil([widget] { return widget->hasFocus(); }, 5000);
}

// Keys go in through the window, as the user's keys do: the window's
// own handling (key equivalents) first, then the focused control.
static QWindow* KeyWindow(QWidget* widget) {
    QWidget* top = widget->window();
    if (!top->windowHandle())
        top->winId();
    return top->windowHandle();
}

void Type(QWidget* widget, const QString& text) {
    LoopScope turns;
    ASSERT_NE(widget, nullptr);
    Focus(widget);
    QWindow* window = KeyWindow(widget);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x80) {
            QTest::keyClick(window, char(c.unicode()));
            continue;
        }
        // Beyond ASCII there is no key code: the key event carries the text.
        QString typed(c);
        if (c.isHighSurrogate() && i + 1 < text.size())
            typed += text.at(++i);
        QTest::sendKeyEvent(QTest::Press, window, Qt::Key_unknown, typed, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window, Qt::Key_unknown, typed, Qt::NoModifier);
    }
}

void PressKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    LoopScope turns;
    ASSERT_NE(widget, nullptr);
    Focus(widget);
    QTest::keyClick(KeyWindow(widget), key, modifiers);
}

namespace {

// A control: what the keyboard can reach, or what assistive technology
// presents as something to operate.
bool IsControl(QWidget* widget, QAccessibleInterface* accessible) {
    if (widget->focusPolicy() & Qt::TabFocus)
        return true;
    switch (accessible->role()) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::EditableText:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::PageTab:
        case QAccessible::Link:
        case QAccessible::ProgressBar:
            return true;
        default:
            return false;
    }
}

// A name says something when it holds a letter or a digit: "?" or a gear
// sign alone does not.
bool Says(const QString& name) {
    for (const QChar c : name)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

}  // namespace

std::vector<std::string> UnnamedControls(QWidget* window) {
    std::vector<std::string> unnamed;
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* w : widgets) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        if (!w->isVisible() || !accessible || !IsControl(w, accessible))
            continue;
        const QString name = accessible->text(QAccessible::Name);
        if (!Says(name))
            unnamed.push_back(w->objectName().toStdString() + " (" + w->metaObject()->className() +
                              "): \"" + name.toStdString() + "\"");
    }
    return unnamed;
}

QWidget* HostWindow(const std::shared_ptr<SNCPanelHostBase>& host) {
    return host ? czui::qt::WindowWidget(&host->mainWindow()) : nullptr;
}

std::string ScreenshotFolder() {
    return std::string(CZ_BUILD_ROOT) + "/screenshots/" + CurrentTestName() + "/";
}

std::string Screenshot(QWidget* widget, const std::string& step) {
    const std::string folder = ScreenshotFolder();
    int& counter = gShotCounters[folder];
    if (counter == 0)
        std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%02d-", ++counter);
    const std::string path = folder + prefix + step + ".png";
    ProcessEvents();
    if (!widget || !widget->grab().save(QString::fromStdString(path), "PNG"))
        ADD_FAILURE() << "screenshot " << path << " could not be saved";
    return path;
}

}  // namespace czuitest
