// Panel hosts in real (offscreen) Qt windows: switching between two panels
// with a button and back with Escape, key equivalents before the focused
// control, the header buttons (and a help page whose opener takes its
// time), window sizes kept per size class and fitted into the screen, the
// whole window kept on the screen after a switch and when it grows,
// scripted alerts, and the launcher coming back when a module window closes.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;

namespace {

class HostWindow : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory([this] {
            ++launchersMade;
            auto p = std::make_shared<PagePanel>("Launcher", "Launcher");
            p->launcher = true;
            return p;
        });
    }
    void TearDown() override {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    int launchersMade = 0;
};

QString TitleShown(const std::shared_ptr<SNCPanelHostBase>& host) {
    auto* label = Find<QLabel>("windowTitle", czuitest::HostWindow(host));
    return label ? label->text() : QString("<none>");
}

}  // namespace

TEST_F(HostWindow, TwoPanelsByButtonAndBackByEscape) {
    auto host = CZPanelHost::newEmptyWindow();
    auto first = std::make_shared<PagePanel>("First", "Pages");
    auto second = std::make_shared<PagePanel>("Second", "Pages");
    second->returnTo = first;
    first->onNext = [&] { host->setCurrentPanel(second); };
    host->setCurrentPanel(first);
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(window->windowTitle(), "Cadenzio - First");
    EXPECT_EQ(TitleShown(host), "Cadenzio - First");
    Screenshot(window, "first-panel");

    Click(Find<QPushButton>("next", window));
    ASSERT_EQ(WaitForPanel<PagePanel>(host), second);
    EXPECT_TRUE(second->widget()->isVisible());
    EXPECT_FALSE(first->widget()->isVisible());
    EXPECT_EQ(first->willClose, 1);
    EXPECT_EQ(TitleShown(host), "Cadenzio - Second");
    Screenshot(window, "second-panel");

    // Escape from inside the line edit reaches the panel, which goes back.
    second->edit->setFocus();
    PressKey(second->edit, Qt::Key_Escape);
    EXPECT_EQ(second->cancels, 1);
    EXPECT_EQ(host->currentPanel(), first);
    EXPECT_TRUE(first->widget()->isVisible());
    Screenshot(window, "back-to-first");
}

TEST_F(HostWindow, PanelHasTheFirstChanceAtKeyEquivalents) {
    auto host = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Keys");
    host->setCurrentPanel(panel);
    ASSERT_TRUE(WaitUntil([&] { return czuitest::HostWindow(host)->isVisible(); }));
    QLineEdit* edit = panel->edit;
    edit->setFocus();
    edit->setText("abc");
    edit->setCursorPosition(1);
    // Control+K: the panel consumes it, so the line edit does not cut.
    PressKey(edit, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), "abc");
    // Control+A is the line edit's (select all) once the panel declines.
    PressKey(edit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(edit->selectedText(), "abc");
    EXPECT_EQ(panel->keys, (std::vector<uint32_t>{'K', 'A'})) << "each key is asked about once";
    // Plain typing never goes to the panel.
    Type(edit, "d");
    EXPECT_EQ(panel->keys.size(), 2u);
}

TEST_F(HostWindow, HeaderButtonsReachThePanelAndTheDesktop) {
    auto host = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Options");
    panel->configurable = true;
    panel->help = "https://example.org/help/options";
    host->setCurrentPanel(panel);
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    auto* config = Find<QToolButton>("btnConfig", window);
    auto* help = Find<QToolButton>("btnHelp", window);
    ASSERT_NE(config, nullptr);
    ASSERT_NE(help, nullptr);
    ProcessEvents();
    EXPECT_LT(config->x(), help->x()) << "configuration sits left of help";
    Screenshot(window, "header-buttons");
    Click(config);
    Click(help);
    EXPECT_EQ(panel->configures, 1);
    // The desktop is called on a background thread.
    EXPECT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lock(Desktop().mutex);
        return !Desktop().urlsOpened.empty();
    }));
    EXPECT_EQ(Desktop().urlsOpened, std::vector<std::string>{"https://example.org/help/options"});

    host->setCurrentPanel(std::make_shared<PagePanel>("Plain"));
    EXPECT_FALSE(config->isEnabled());
    EXPECT_FALSE(help->isEnabled());
}

namespace {

// The desktop's real opener service with an xdg-open on PATH that tells
// when it was asked and then waits until the test lets it end, with the
// exit status the test gives.  What the program reports is collected.
class SlowOpener {
public:
    SlowOpener()
        : mDir(std::filesystem::temp_directory_path() / ("cz-slow-opener-" + std::to_string(getpid()))),
          mOldPath(getenv("PATH") ? getenv("PATH") : "") {
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
        mkfifo((mDir / "release").c_str(), 0600);
        // The stand-in keeps the release pipe open itself, so that the test
        // can always write to it, and gives up after two minutes should the
        // test never let it end; its output stays out of the test's.
        const std::string dir = "'" + mDir.string() + "/";
        const std::string script = "#!/bin/sh\n"
                                   "exec 3<>" + dir + "release' >/dev/null 2>&1\n"
                                   "printf '%s\\n' \"$1\" > " + dir + "asked.part'\n"
                                   "mv " + dir + "asked.part' " + dir + "asked'\n"
                                   "status=$(timeout 120 head -n 1 <&3)\n"
                                   "exit \"${status:-9}\"\n";
        std::ofstream(mDir / "xdg-open") << script;
        std::filesystem::permissions(mDir / "xdg-open", std::filesystem::perms::owner_all);
        setenv("PATH", (mDir.string() + ":" + mOldPath).c_str(), 1);
        czui::SetDesktop(&mDesktop);
        czui::SetUiErrorReporter([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back(text);
        });
    }
    ~SlowOpener() {
        Release(0);  // however the test ended, the opener may go
        czui::SetDesktop(&Desktop());
        czui::SetUiErrorReporter(nullptr);
        setenv("PATH", mOldPath.c_str(), 1);
        std::filesystem::remove_all(mDir);
    }

    // The address the opener was asked to open; empty while it was not.
    std::string Asked() const {
        std::ifstream in(mDir / "asked");
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Lets a waiting opener end with the status; false when none waits.
    bool Release(int status) {
        const int fd = open((mDir / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const std::string line = std::to_string(status) + "\n";
        const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
        close(fd);
        return written;
    }
    std::vector<std::string> Reports() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

private:
    std::filesystem::path mDir;
    std::string mOldPath;
    czui::qt::QtDesktop mDesktop;
    mutable std::mutex mMutex;
    std::vector<std::string> mReports;
};

}  // namespace

TEST_F(HostWindow, HelpOpensWhileTheWindowKeepsTurning) {
    SlowOpener opener;
    auto host = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Options");
    panel->configurable = true;
    panel->help = "https://example.org/help/options";
    host->setCurrentPanel(panel);
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    Click(Find<QToolButton>("btnHelp", window));
    ASSERT_TRUE(WaitUntil([&] { return !opener.Asked().empty(); }));
    EXPECT_EQ(opener.Asked(), "https://example.org/help/options");
    // The opener waits, and the window still reacts to the user.
    Click(Find<QToolButton>("btnConfig", window));
    EXPECT_EQ(panel->configures, 1);
    EXPECT_TRUE(opener.Reports().empty());
    // No application for the address: the opener's own answer comes back.
    ASSERT_TRUE(opener.Release(3));
    ASSERT_TRUE(WaitUntil([&] { return !opener.Reports().empty(); }));
    EXPECT_EQ(opener.Reports(),
              std::vector<std::string>{"Panel host: the help page https://example.org/help/options could not be opened"});
}

TEST_F(HostWindow, WindowSizeComesBackWithItsSizeClass) {
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Big", "Big Panel"));
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    window->move(30, 40);
    window->resize(700, 500);
    ProcessEvents();
    host->setCurrentPanel(std::make_shared<PagePanel>("Small"));
    ProcessEvents();
    EXPECT_NE(window->size(), QSize(700, 500));
    EXPECT_EQ(czui::UserDefaults().GetString("autosave-size-Big Panel").value_or("-"), "30 40 700 500");
    host->setCurrentPanel(std::make_shared<PagePanel>("Big again", "Big Panel"));
    ProcessEvents();
    EXPECT_EQ(window->geometry().size(), QSize(700, 500));
    EXPECT_EQ(window->pos(), QPoint(30, 40));
    Screenshot(window, "restored-size");
}

TEST_F(HostWindow, SavedFramesLargerThanTheScreenAreFittedIntoIt) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // A damaged entry, and one saved on a monitor larger than this one.
    const std::string entries[] = {"0 0 40000 40000",
                                   std::to_string(available.right() - 100) + " -300 " +
                                       std::to_string(available.width() + 400) + " " +
                                       std::to_string(available.height() + 300)};
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        czui::UserDefaults().SetString("autosave-size-Wide", entry);
        auto host = SNCPanelHostBase::newWindow();
        host->setCurrentPanel(std::make_shared<PagePanel>("First"));
        host->setCurrentPanel(std::make_shared<PagePanel>("Wide", "Wide"));
        QWidget* window = czuitest::HostWindow(host);
        ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
        ProcessEvents();
        // The whole window, decorations included, fills the screen.
        EXPECT_EQ(window->frameGeometry(), available);
        Screenshot(window, "fitted");
        host->setCurrentPanel(nullptr);
        ASSERT_TRUE(WaitUntil([] { return SNCPanelHostBase::allInstances().empty(); }));
    }
}

// The whole window stays on the screen whatever happens to it after a
// switch: a page shown low on the screen whose minimum is taller than the
// room below, a window the window manager moves or grows past an edge,
// one the user moves there after working in it (the user's choice), and a
// window that grows later.
TEST_F(HostWindow, WindowsStayOnTheScreenAfterSwitchesAndWhenTheyGrow) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Small"));
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    const auto onScreen = [&] { return available.contains(window->frameGeometry()); };
    window->move(available.x() + 40, available.bottom() - window->frameGeometry().height() - 10);
    ProcessEvents();
    ASSERT_TRUE(onScreen());

    // A page whose minimum is taller than the room below the window.
    auto tall = std::make_shared<PagePanel>("Tall");
    tall->minSize = czui::UiSize{420, double(available.height()) * 0.7};
    host->setCurrentPanel(tall);
    ProcessEvents();
    EXPECT_TRUE(onScreen()) << "after the switch";
    EXPECT_GE(window->height(), int(tall->minSize->h));

    // The window manager places the window partly off the screen, then
    // makes it taller than the room below.
    window->move(available.right() - 100, available.y() + 20);
    ProcessEvents();
    EXPECT_TRUE(onScreen()) << "moved by the window manager after the switch";
    window->resize(window->width(), window->height() + available.height() / 5);
    ProcessEvents();
    EXPECT_TRUE(onScreen()) << "grown by the window manager";

    // Once the user works in the window, where it goes is the user's choice;
    // growing still brings it back.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      tall->edit->mapTo(window, QPoint(4, 4)));
    ProcessEvents();
    const QPoint low(available.x() + 10, available.bottom() - 50);
    window->move(low);
    ProcessEvents();
    EXPECT_EQ(window->pos(), low) << "moved by the user";
    window->resize(window->width() + 10, window->height() + 10);
    ProcessEvents();
    EXPECT_TRUE(onScreen()) << "grown";
    Screenshot(window, "kept-on-the-screen");
}

TEST_F(HostWindow, AlertsAreAnsweredByTheScript) {
    auto host = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Delete");
    int answer = 0;
    panel->onNext = [&] {
        czui::UiAlert alert;
        alert.message = "Delete 3 files?";
        alert.buttons = {"Delete", "Cancel"};
        czui::Alerts().BeginSheet(&host->mainWindow(), alert, [&](int a) { answer = a; });
    };
    host->setCurrentPanel(panel);
    Alerts().AnswerWith("Delete");
    Click(panel->button);
    ASSERT_TRUE(WaitUntil([&] { return answer != 0; }));
    EXPECT_EQ(answer, czui::kUiAlertFirstButton);
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "Delete 3 files?");

    FilePanels().AnswerOpen(std::vector<std::string>{"/music/a.flac"});
    EXPECT_EQ(czui::FilePanels().RunOpen(czui::UiOpenPanel{}), (std::vector<std::string>{"/music/a.flac"}));
}

TEST_F(HostWindow, ClosingAModuleWindowBringsBackTheLauncher) {
    auto module = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Module");
    module->setCurrentPanel(panel);
    QWidget* moduleWindow = czuitest::HostWindow(module);
    ASSERT_TRUE(WaitUntil([&] { return moduleWindow->isVisible(); }));
    Screenshot(moduleWindow, "module-window");
    module.reset();
    moduleWindow->close();
    EXPECT_EQ(panel->willClose, 1);
    std::shared_ptr<SNCPanelHostBase> launcher;
    ASSERT_TRUE(WaitUntil([&] { return (launcher = SNCPanelHostBase::findLauncher()) != nullptr; }));
    EXPECT_EQ(launchersMade, 1);
    QWidget* launcherWindow = czuitest::HostWindow(launcher);
    EXPECT_TRUE(launcherWindow->isVisible());
    EXPECT_EQ(launcherWindow->windowTitle(), "Cadenzio - Launcher");
    ASSERT_TRUE(WaitUntil([] { return SNCPanelHostBase::allInstances().size() == 1; }));
    Screenshot(launcherWindow, "launcher-back");

    // Closing the launcher brings nothing back.
    launcherWindow->close();
    ASSERT_TRUE(WaitUntil([] { return SNCPanelHostBase::allInstances().empty(); }));
    ProcessEvents();
    EXPECT_EQ(launchersMade, 1);
}
