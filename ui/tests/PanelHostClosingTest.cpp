// Closing panel-host windows: what the panels hear, the registry, the
// launcher that comes back after a module window, and a failure inside a
// panel switch (a standard exception or any other) closing the window.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

namespace {

using Lines = std::vector<std::string>;

// Tests close a window through the fake window, a null panel or the static quit call, then drain
// the main loop, because a closed host leaves the registry and the launcher returns only on a
// later pass. Checks placed before Drain therefore see the host still registered. The registry and
// the launcher factory are static, so tests that loop over cases release all hosts first.
class HostClosing : public FakeUiTest {
protected:
    HostClosing() {
        // The factory captures this, so it may run only while the fixture lives.
        // CZPanelHost::newWindow runs it as well as the return after a close, which is why tests
        // zero launchersMade once their own windows are open.
        CZPanelHost::SetLauncherFactory([this] {
            ++launchersMade;
            return std::make_shared<TestPanel>("Launcher", &ui.log, PanelAnswers{.root = true, .launcher = true});
        });
    }
    size_t OpenHosts() { return SNCPanelHostBase::allInstances().size(); }
    int launchersMade = 0;
};

}  // namespace

TEST_F(HostClosing, ClosingTellsThePanelAndLeavesTheRegistryOnTheNextPass) {
    auto host = SNCPanelHostBase::newWindow();
    auto p = std::make_shared<TestPanel>("P", &ui.log, PanelAnswers{.sizeClass = "P"});
    std::weak_ptr<TestPanel> weakP = p;
    host->setCurrentPanel(p);
    // From here the host alone keeps the panel alive, so weakP at the end shows whether the host
    // really let go of it.
    p.reset();
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    host.reset();  // the registry keeps a shown host
    ASSERT_FALSE(weakHost.expired());
    ui.log.Clear();
    WindowOf(weakHost.lock())->UserClose();
    EXPECT_EQ(ui.log.With("P."), Lines{"P.willClose"});
    // Closing saves the frame just as a switch does, under the key "autosave-size-" plus the
    // panel's size class.
    EXPECT_TRUE(ui.defaults.GetString("autosave-size-P").has_value());
    // The close does not remove the host at once: the registry still holds it until the pass that
    // Drain runs.
    EXPECT_EQ(OpenHosts(), 1u);
    ui.Drain();
    EXPECT_EQ(OpenHosts(), 0u);
    EXPECT_TRUE(weakHost.expired());
    EXPECT_TRUE(weakP.expired());
}

TEST_F(HostClosing, NullPanelClosesTheWindow) {
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<TestPanel>("P", &ui.log));
    host->setCurrentPanel(nullptr);
    EXPECT_TRUE(WindowOf(host)->closed);
    ui.Drain();
    EXPECT_EQ(launchersMade, 1) << "a module window closing brings the launcher back";
}

TEST_F(HostClosing, LauncherComesBackOnlyAfterAModuleWindow) {
    struct Case {
        const char* what;
        bool launcherShown;   // the closing window shows the launcher
        bool suppressed;      // opened for the tag editor alone
        bool otherLauncher;   // a launcher window is open elsewhere
        int expectedLaunchers;
    };
    const Case cases[] = {
        {"module window", false, false, false, 1},
        {"module window while a launcher is open", false, false, true, 1},
        {"launcher window", true, false, false, 0},
        {"tag editor window", false, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hosts left from the case before, such as the launcher that came back, would otherwise
        // still be found by findLauncher.
        SNCPanelHostBase::ReleaseAllHosts();
        if (c.otherLauncher)
            CZPanelHost::newWindow();
        // Opening the other launcher has already run the factory once. In the second row the count
        // goes 1, back to 0, then to 1 again on closing, so a launcher open elsewhere does not
        // stop a new one from being made.
        launchersMade = 0;
        auto host = c.launcherShown ? CZPanelHost::newWindow() : CZPanelHost::newEmptyWindow();
        if (c.launcherShown)
            launchersMade = 0;
        else
            host->setCurrentPanel(std::make_shared<TestPanel>("Module", &ui.log));
        // This has to be set before the close, which decides whether the launcher returns.
        host->suppressReturnToLauncher = c.suppressed;
        WindowOf(host)->UserClose();
        ui.Drain();
        EXPECT_EQ(launchersMade, c.expectedLaunchers);
        if (c.expectedLaunchers) {
            auto launcher = SNCPanelHostBase::findLauncher();
            ASSERT_NE(launcher, nullptr);
            EXPECT_TRUE(WindowOf(launcher)->visible);
            EXPECT_EQ(WindowOf(launcher)->title, "Cadenzio");  // the stub has no title of its own
        }
    }
}

TEST_F(HostClosing, LastClosedWindowEndsTheProgramButNotWhileTheLauncherReturns) {
    int ended = 0;
    SNCPanelHostBase::SetLastHostClosedHandler([&] { ++ended; });
    auto module = CZPanelHost::newEmptyWindow();
    module->setCurrentPanel(std::make_shared<TestPanel>("Module", &ui.log));
    WindowOf(module)->UserClose();
    ui.Drain();
    // The returning launcher is registered before the registry could be found empty, so the
    // handler stays silent.
    EXPECT_EQ(ended, 0);
    auto launcher = SNCPanelHostBase::findLauncher();
    ASSERT_NE(launcher, nullptr);
    WindowOf(launcher)->UserClose();
    ui.Drain();
    // Closing a launcher window brings no other launcher back, so this time the registry runs
    // empty and the handler is called once.
    EXPECT_EQ(ended, 1);
}

TEST_F(HostClosing, QuittingClosesEveryWindowWithoutANewLauncher) {
    auto a = CZPanelHost::newEmptyWindow();
    a->setCurrentPanel(std::make_shared<TestPanel>("A", &ui.log));
    auto b = CZPanelHost::newWindow();
    // Discards the launcher that newWindow made for b. Window a shows a module panel and would
    // bring a launcher back on an ordinary close, so a count of zero proves that quitting holds
    // that back.
    launchersMade = 0;
    ui.log.Clear();
    SNCPanelHostBase::CloseAllForQuit();
    ui.Drain();
    EXPECT_EQ(ui.log.With("A."), Lines{"A.willClose"});
    EXPECT_EQ(ui.log.With("Launcher."), Lines{"Launcher.willClose"});
    EXPECT_EQ(launchersMade, 0);
    EXPECT_EQ(OpenHosts(), 0u);
}

TEST_F(HostClosing, ClosedHostShowsNothingMore) {
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<TestPanel>("A", &ui.log));
    WindowOf(host)->UserClose();
    // Cleared after the close so that the log can only hold what the late switch does: neither the
    // panel nor the window may hear of it.
    ui.log.Clear();
    host->setCurrentPanel(std::make_shared<TestPanel>("Late", &ui.log));
    EXPECT_TRUE(ui.log.Entries().empty());
    EXPECT_FALSE(WindowOf(host)->visible);
}

namespace {

// Records what the host hands to panelSwitchError.
class RecordingHost : public CZPanelHost {
public:
    static std::shared_ptr<RecordingHost> Make() { return SNCPanelHostBase::Make<RecordingHost>(); }
    // Keeps the exception and does not call the base version, so a test can count the failures and
    // throw them again later.
    void panelSwitchError(std::exception_ptr e) override { errors.push_back(e); }
    std::vector<std::exception_ptr> errors;

private:
    // The constructor is private, so hosts are created through the base's Make, which needs this
    // friendship to reach it.
    friend class SNCPanelHostBase;
    RecordingHost() = default;
};

}  // namespace

TEST_F(HostClosing, AnyExceptionInASwitchClosesTheWindowAndIsLoggedAndHandedOn) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        // Part of the expected log line: the what() text for standard exceptions, a fixed wording
        // for a thrown int, which has no text to offer.
        const char* logged;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("broken panel"); }, "broken panel"},
        {"logic error", [] { throw std::out_of_range("index 7"); }, "index 7"},
        {"not a standard exception", [] { throw 42; }, "unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCPanelHostBase::ReleaseAllHosts();
        auto host = RecordingHost::Make();
        host->setCurrentPanel(std::make_shared<TestPanel>("Old", &ui.log));
        auto bad = std::make_shared<TestPanel>("Bad", &ui.log);
        // This notification is the first step of a switch, so the throw comes before the old panel
        // has been told to close.
        bad->onWillBecomeVisible = c.thrower;
        // The error log keeps growing from case to case, so the test compares it with its length
        // before the switch.
        const size_t errorsBefore = ui.Errors().size();
        EXPECT_NO_THROW(host->setCurrentPanel(bad));
        EXPECT_TRUE(WindowOf(host)->closed);
        ASSERT_EQ(host->errors.size(), 1u);
        EXPECT_ANY_THROW(std::rethrow_exception(host->errors[0]));
        const std::vector<std::string> errors = ui.Errors();
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_NE(errors.back().find("Panel switch failed"), std::string::npos) << errors.back();
        EXPECT_NE(errors.back().find(c.logged), std::string::npos) << errors.back();
        // Runs what the close has posted before the next case releases the hosts.
        ui.Drain();
    }
}

TEST_F(HostClosing, ExceptionFromAPanelLeavingOrFromEscapeIsLoggedNotPropagated) {
    auto host = RecordingHost::Make();
    auto p = std::make_shared<TestPanel>("P", &ui.log);
    p->onWillClose = [] { throw std::runtime_error("cannot close"); };
    p->onCancel = [] { throw 7; };
    host->setCurrentPanel(p);
    // The int thrown by onCancel is caught and logged with the word "Escape". It is no switch
    // failure, so the window stays open for the next step.
    EXPECT_NO_THROW(WindowOf(host)->PressEscape());
    EXPECT_NE(ui.Errors().back().find("Escape"), std::string::npos);
    // Leaving P throws inside the switch: the window closes.
    host->setCurrentPanel(std::make_shared<TestPanel>("Q", &ui.log));
    EXPECT_TRUE(WindowOf(host)->closed);
    // One entry, not two: the failure in Escape is logged but does not go to panelSwitchError,
    // which hears of the failed switch alone.
    EXPECT_EQ(host->errors.size(), 1u);
}
