// The progress page in a real window: status and percentage while the task
// runs, the result panel its completion shows, and the error page of a task
// that throws.
#include <QLabel>
#include <QProgressBar>

#include <atomic>
#include <stdexcept>

#include "ui/progress/CZProgressGeneric.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;

namespace {

// Runs a task behind the progress page twice: once to a normal end, once ending in an exception.
// The first test holds its task at 40 percent between two events, so that the page stays still
// while its widgets are checked, then lets it finish. Both tests wait on the host for the page
// that follows, since it comes only when the task has ended.
class ProgressPage : public UiTest {};

}  // namespace

TEST_F(ProgressPage, ShowsProgressThenTheResultPanel) {
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Start"));
    XEvent halfway, finish;
    auto result = std::make_shared<PagePanel>("Result");
    CZProgressGeneric::startIn2(
        host,
        [&](XEvent& cancel, const CZProgressGeneric::Progress2& progress) {
            progress(10, "Reading 1,204 files");
            // A null text changes the percentage alone: the status checked below is still the one
            // sent with 10.
            progress(40, nullptr);
            halfway.Set();
            // Keeps the task alive until the page has been checked; returning earlier would let
            // the result panel replace it.
            XEvent::WaitForEither(finish, cancel, 60000);
        },
        [&] { host->setCurrentPanel(result); }, std::string("Scanning the library"));
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(halfway.Wait(60000));
    auto* bar = Find<QProgressBar>("indicator", window);
    auto* status = Find<QLabel>("status", window);
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(status, nullptr);
    // The event tells only that the task has reported, so the bar is waited for.
    ASSERT_TRUE(WaitUntil([&] { return bar->value() == 40; }));
    EXPECT_EQ(status->text(), "Reading 1,204 files");
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Scanning the library");
    // Each report reaches the dock as a fraction, 10 as 0.1, even the one without a text.
    EXPECT_EQ(Dock().calls, (std::vector<std::string>{"show 0.1", "show 0.4"}));
    Screenshot(window, "progress");
    finish.Set();
    ASSERT_EQ(WaitForPanel<PagePanel>(host), result);
    EXPECT_EQ(Dock().calls.back(), "hide");
    Screenshot(window, "result");
}

TEST_F(ProgressPage, TaskErrorBecomesAMessagePage) {
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(std::make_shared<PagePanel>("Start"));
    CZProgressGeneric::startIn(
        host,
        [](XEvent&, const CZProgressGeneric::Progress1&) {
            // The exception's text must arrive unchanged as the message.
            throw std::runtime_error("Error reading internal indexes, please clear database and try again");
        },
        [] {});
    HostHeld<CZMessageView> page = WaitForPanel<CZMessageView>(host);
    ASSERT_TRUE(page) << "the host holds the message page it shows";
    QWidget* window = czuitest::HostWindow(host);
    auto* message = Find<QLabel>("message", window);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), "Error reading internal indexes, please clear database and try again");
    Screenshot(window, "error-page");
}
