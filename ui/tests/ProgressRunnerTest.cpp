// The task runner behind the progress page: coalesced percentages, status
// texts, completion on the main thread, cancel by leaving the page, error
// pages for whatever a task throws, and the dock progress.  Also run under
// ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/system/XExceptions.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

namespace {

using Lines = std::vector<std::string>;

// startIn shows a progress page and runs the task on another thread, or on demand in manual mode.
// What the task reports is posted to the main loop, so a test drains the loop or uses RunUntil
// before it looks at the page. Tasks capture locals of the test by reference, so a test with a
// real thread must wait for the task to end before it returns.
class Runner : public FakeUiTest {
protected:
    // The dock's owner and last drawn step are shared by all pages, so they are reset before and
    // after a test; otherwise one test's step could hide a draw in the next.
    explicit Runner(bool manual = false) : FakeUiTest(manual) { KZDockProgress::ResetForTesting(); }
    ~Runner() override { KZDockProgress::ResetForTesting(); }

    // Gives the host a panel first, so that the progress page replaces something as it does in
    // use.
    std::shared_ptr<SNCPanelHostBase> HostWithPanel() {
        auto host = CZPanelHost::newEmptyWindow();
        host->setCurrentPanel(std::make_shared<TestPanel>("Start", &ui.log));
        return host;
    }
    std::string CurrentMessage(const std::shared_ptr<SNCPanelHostBase>& host) {
        auto m = std::dynamic_pointer_cast<CZMessageView>(host->currentPanel());
        // The placeholder makes a wrong page show up as a readable mismatch instead of a null
        // access.
        return m ? m->message() : std::string("<no message page>");
    }
};

// The task runs on the test's thread when the test says so.
class ManualRunner : public Runner {
protected:
    ManualRunner() : Runner(true) {}
};

// Marks the end of a task's thread, however the task ends.
struct EndMark {
    // A reference, so the flag must outlive the task's thread. The destructor also runs when the
    // task throws, which is why tests wait on this flag and not on a statement at the task's end.
    std::atomic<bool>& flag;
    ~EndMark() { flag.store(true); }
};

}  // namespace

TEST_F(ManualRunner, RepeatedAndNegativePercentagesAreDroppedBeforePosting) {
    auto host = HostWithPanel();
    int completions = 0;
    auto page = CZProgressGeneric::startIn(
        host,
        [](XEvent&, const CZProgressGeneric::Progress1& progress) {
            for (int i = 0; i < 100; ++i) {
                // Integer division: i from 0 to 19 gives 0, 20 to 39 gives 1, and so on up to 4
                // for i = 99. The hundred calls thus carry five different values, and the ten
                // calls with -1 add nothing.
                progress(i * 5 / 100);  // 0 .. 4, twenty times each
                if (i % 10 == 0)
                    progress(-1);
            }
        },
        [&] { ++completions; }, std::string("Counting"));
    EXPECT_EQ(host->currentPanel(), page);
    // Without this, the post made by the switch would be counted among the task's posts below.
    ui.Drain();  // the switch's own post
    // Runs the whole task on this thread while the main loop stands still, so the number of
    // waiting posts is exact.
    ASSERT_TRUE(ui.manual.RunNext());
    // Five percentages and the completion reach the main thread.
    EXPECT_EQ(ui.loop.PendingPosts(), 6u);
    ui.Drain();
    ASSERT_NE(ui.toolkit.lastProgressView, nullptr);
    EXPECT_EQ(ui.toolkit.lastProgressView->percents, (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ui.toolkit.lastProgressView->status, "Counting");
    EXPECT_EQ(completions, 1);
}

TEST_F(ManualRunner, StatusTextsAreAlwaysPostedAndNegativeOnesPassWithAText) {
    auto host = HostWithPanel();
    auto page = CZProgressGeneric::startIn2(
        host,
        [](XEvent&, const CZProgressGeneric::Progress2& progress) {
            progress(0, nullptr);
            progress(0, nullptr);
            progress(1, nullptr);
            progress(1, nullptr);
            progress(1, nullptr);
            progress(2, nullptr);
            progress(-1, nullptr);
            progress(2, "Reading tags");
            progress(2, "Reading tags");
            progress(-1, "Waiting for the disk");
        },
        [] {});
    ui.Drain();
    ASSERT_TRUE(ui.manual.RunNext());
    // Three percentages without a text (0, 1, 2), three reports with a text and the completion.
    // The repeated text is posted again although nothing in it changed; the -1 without a text is
    // dropped.
    EXPECT_EQ(ui.loop.PendingPosts(), 3u + 3u + 1u);
    ui.Drain();
    // The two "Reading tags" posts carry 2, which the view already shows, so they add no entry.
    // The last -1 does, because it came with a text.
    EXPECT_EQ(ui.toolkit.lastProgressView->percents, (std::vector<double>{0, 1, 2, -1}));
    EXPECT_EQ(ui.toolkit.lastProgressView->status, "Waiting for the disk");
    EXPECT_EQ(page->title(), "Waiting for the disk");
    EXPECT_EQ(page->percentDone(), -1);
}

TEST_F(ManualRunner, PageAnswersAsATransientPage) {
    auto host = HostWithPanel();
    auto page = CZProgressGeneric::startIn(host, [](XEvent&, const CZProgressGeneric::Progress1&) {}, [] {});
    EXPECT_EQ(page->panelSizeClass().value_or(""), "Cadenzio Progress Display");
    EXPECT_TRUE(page->panelSizeToHost().value_or(false));
    // The task has not run yet, so there is no percentage to show.
    EXPECT_TRUE(ui.toolkit.lastProgressView->indeterminate);
    EXPECT_EQ(host->sizeClass(), "Cadenzio Progress Display");
}

TEST_F(ManualRunner, TaskOfAnAlreadyCancelledRunDoesNotStart) {
    auto host = HostWithPanel();
    bool ran = false, completed = false;
    CZProgressGeneric::startIn(host, [&](XEvent&, const CZProgressGeneric::Progress1&) { ran = true; },
                               [&] { completed = true; });
    // The page is left while its task is still queued. RunNext then finds the entry and returns
    // true, but the task itself must be skipped.
    host->setCurrentPanel(std::make_shared<TestPanel>("Other", &ui.log));
    ASSERT_TRUE(ui.manual.RunNext());
    ui.Drain();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(completed);
}

TEST_F(Runner, LeavingThePageCancelsTheTaskAndNoCompletionRuns) {
    struct Case {
        const char* what;
        std::function<void()> afterCancel;
    };
    const Case cases[] = {
        {"task returns", [] {}},
        {"task throws the user abort", [] { throw exception_user_abort(); }},
        {"task throws something else", [] { throw 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCPanelHostBase::ReleaseAllHosts();
        auto host = HostWithPanel();
        std::atomic<bool> started{false}, ended{false}, sawCancel{false};
        bool completed = false;
        auto page = CZProgressGeneric::startIn(
            host,
            [&, after = c.afterCancel](XEvent& cancel, const CZProgressGeneric::Progress1& progress) {
                EndMark end{ended};
                started.store(true);
                progress(10);
                // True if the cancel event was set, false if the minute ran out, so sawCancel
                // tells a real cancel from a timeout.
                sawCancel.store(cancel.Wait(60000));
                // Reports once more after the cancel, when the page has already been left; this
                // must be harmless.
                progress(20);
                after();
            },
            [&] { completed = true; });
        // The page must not be left earlier: a task cancelled before it starts is never run, and
        // ended would stay false.
        ASSERT_TRUE(ui.RunUntil([&] { return started.load(); }));
        auto other = std::make_shared<TestPanel>("Other", &ui.log);
        host->setCurrentPanel(other);  // leaving the page cancels
        page.reset();
        ASSERT_TRUE(ui.RunUntil([&] { return ended.load(); }));
        // Anything the task posted at its end has to be handled before the checks, or a late
        // completion or error page would go unnoticed.
        ui.Drain();
        EXPECT_TRUE(sawCancel.load());
        EXPECT_FALSE(completed);
        EXPECT_EQ(host->currentPanel(), other) << "no page replaces the one the user went to";
    }
}

TEST_F(Runner, ClosingTheWindowCancelsAndShowsNothingAfterwards) {
    auto host = HostWithPanel();
    std::atomic<bool> started{false}, ended{false};
    bool completed = false;
    CZProgressGeneric::startIn(
        host,
        [&](XEvent& cancel, const CZProgressGeneric::Progress1&) {
            EndMark end{ended};
            started.store(true);
            cancel.Wait(60000);
            // A user abort from a page still shown becomes an error page; with the window closed
            // it must produce none.
            throw exception_user_abort();
        },
        [&] { completed = true; });
    ASSERT_TRUE(ui.RunUntil([&] { return started.load(); }));
    WindowOf(host)->UserClose();
    ASSERT_TRUE(ui.RunUntil([&] { return ended.load(); }));
    ui.Drain();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(WindowOf(host)->visible);
    EXPECT_TRUE(SNCPanelHostBase::findHostOf<CZMessageView>() == nullptr);
}

TEST_F(Runner, WhateverATaskThrowsBecomesAnErrorPage) {
    struct Case {
        const char* what;
        CZProgressGeneric::Task1 task;
        std::string message;
    };
    // The abort is an error like any other here, because nobody left the page. An int carries no
    // text, so the fixed message is used. A null task fails when it is called: an empty
    // std::function throws std::bad_function_call, whose text is shown.
    const Case cases[] = {
        {"runtime error", [](XEvent&, const CZProgressGeneric::Progress1&) { throw std::runtime_error("disk on fire"); },
         "disk on fire"},
        {"user abort while shown", [](XEvent&, const CZProgressGeneric::Progress1&) { throw exception_user_abort(); },
         "User Abort"},
        {"an int", [](XEvent&, const CZProgressGeneric::Progress1&) { throw 42; },
         CZProgressGeneric::kUnknownErrorText},
        {"no task at all", nullptr, "bad_function_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCPanelHostBase::ReleaseAllHosts();
        auto host = HostWithPanel();
        bool completed = false;
        CZProgressGeneric::startIn(host, c.task, [&] { completed = true; });
        // The task fails on its own thread and the error page arrives through the main loop, so
        // the test has to keep the loop running until it is there.
        ASSERT_TRUE(ui.RunUntil([&] { return std::dynamic_pointer_cast<CZMessageView>(host->currentPanel()) != nullptr; }));
        EXPECT_EQ(CurrentMessage(host), c.message);
        EXPECT_EQ(ui.toolkit.lastMessageView->message, c.message);
        EXPECT_FALSE(completed);
        EXPECT_TRUE(WindowOf(host)->visible);
    }
}

TEST_F(Runner, CompletionThatReplacesThePageRunsToItsEndOnce) {
    auto host = HostWithPanel();
    int runs = 0;
    bool reachedEnd = false;
    std::weak_ptr<CZProgressGeneric> weakPage;
    auto page = CZProgressGeneric::startIn(
        host, [](XEvent&, const CZProgressGeneric::Progress1& progress) { progress(100); },
        [&] {
            ++runs;
            host->setCurrentPanel(std::make_shared<TestPanel>("Result", &ui.log));
            // The page heard panelWillClose and dropped its completion, yet
            // this one goes on.
            if (auto p = weakPage.lock())
                p->completed();
            reachedEnd = true;
        });
    // Set after startIn has returned, yet in time for the completion: that runs on this thread,
    // and only once RunUntil turns the main loop.
    weakPage = page;
    // Leaves the page to the host and the runner, so that it can expire at the end.
    page.reset();
    ASSERT_TRUE(ui.RunUntil([&] { return reachedEnd; }));
    ui.Drain();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ui.log.With("Result.attached"), Lines{"Result.attached"});
    EXPECT_TRUE(weakPage.expired());
}

TEST_F(Runner, ProgressOfAReleasedPageReachesNobody) {
    auto host = HostWithPanel();
    std::atomic<bool> started{false}, ended{false};
    XEvent release;
    auto page = CZProgressGeneric::startIn2(
        host,
        [&](XEvent&, const CZProgressGeneric::Progress2& progress) {
            EndMark end{ended};
            started.store(true);
            release.Wait(60000);
            // The cancel event is ignored on purpose, so the task goes on reporting after its page
            // is gone. Odd values carry a text and even ones do not, which covers both kinds of
            // report.
            for (int i = 0; i < 50; ++i)
                progress(i, i % 2 ? "odd" : nullptr);
        },
        [] {});
    std::weak_ptr<CZProgressGeneric> weak = page;
    page.reset();
    ASSERT_TRUE(ui.RunUntil([&] { return started.load(); }));
    host->setCurrentPanel(std::make_shared<TestPanel>("Other", &ui.log));
    ui.Drain();
    // Must hold before the task is let go, or its reports could still find the page. It also shows
    // that a running task does not keep its page alive.
    ASSERT_TRUE(weak.expired());
    release.Set();
    ASSERT_TRUE(ui.RunUntil([&] { return ended.load(); }));
    ui.Drain();
    EXPECT_EQ(std::dynamic_pointer_cast<TestPanel>(host->currentPanel())->name(), "Other");
}

TEST_F(Runner, DockStepsAndPausedState) {
    // There are 50 steps of two percent, rounded to the nearest: 0.009 * 50 = 0.45 gives 0, 0.01 *
    // 50 = 0.5 gives 1 and 0.995 * 50 = 49.75 gives 50. Negative fractions give negative steps.
    const struct {
        double fraction;
        int step;
    } steps[] = {{0.009, 0}, {0.01, 1}, {0.5, 25}, {0.51, 26}, {0.995, 50}, {1.0, 50}, {-0.5, -25}};
    for (const auto& s : steps)
        EXPECT_EQ(KZDockProgress::StepFor(s.fraction), s.step) << s.fraction;

    KZDockProgress dock;
    dock.show(0);         // the starting state: nothing to draw
    dock.show(0.5);
    dock.show(0.505);     // same step
    dock.show(0.5, true); // paused is a change
    dock.show(0.52, true);
    dock.hide();
    dock.hide();          // hidden already
    // Four calls out of seven: 0.505 falls on step 25 like 0.5 and is not drawn, while a change of
    // the paused state is drawn even on the same step.
    EXPECT_EQ(ui.dock.calls, (Lines{"show 0.5", "show 0.5 paused", "show 0.52 paused", "hide"}));
}

TEST_F(Runner, DockBelongsToThePageCreatedLast) {
    // Creation, not showing, makes an owner: second takes the dock from first before either has
    // drawn anything.
    auto first = std::make_unique<KZDockProgress>();
    auto second = std::make_unique<KZDockProgress>();
    first->show(0.3);  // not the owner
    second->show(0.6);
    EXPECT_EQ(ui.dock.calls, Lines{"show 0.6"});
    second.reset();    // the owner goes: the dock is restored
    // Ownership does not fall back to the older page when the owner goes, so this draws nothing.
    first->show(0.9);  // still not the owner
    EXPECT_EQ(ui.dock.calls, (Lines{"show 0.6", "hide"}));
    // A later owner showing the step drawn last shows it again.
    KZDockProgress third;
    // Hiding also forgets the last step; otherwise 0.6 would count as already drawn and the new
    // owner's dock would stay empty.
    third.show(0.6);
    EXPECT_EQ(ui.dock.calls, (Lines{"show 0.6", "hide", "show 0.6"}));
}

TEST_F(Runner, TwoPagesInTwoWindowsShareTheDockByAge) {
    std::atomic<int> started{0}, ended{0};
    XEvent proceed;
    auto task = [&](XEvent& cancel, const CZProgressGeneric::Progress1& progress) {
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{ended};
        ++started;
        // Also wakes on cancel, so that a window closed early does not leave the task waiting out
        // the minute.
        XEvent::WaitForEither(proceed, cancel, 60000);
        progress(40);
        cancel.Wait(60000);
    };
    auto hostA = HostWithPanel();
    auto hostB = HostWithPanel();
    CZProgressGeneric::startIn(hostA, task, [] {});
    CZProgressGeneric::startIn(hostB, task, [] {});
    // A task whose page closed before its thread started is never run, so
    // both must be under way before the windows close.
    ASSERT_TRUE(ui.RunUntil([&] { return started.load() == 2; }));
    proceed.Set();
    ASSERT_TRUE(ui.RunUntil([&] { return ui.dock.calls.size() == 1; }));
    // Gives the older page's report the chance to arrive too, so that a second draw would show up
    // in the check.
    ui.Drain();
    EXPECT_EQ(ui.dock.calls, Lines{"show 0.4"}) << "only the page created last draws";
    WindowOf(hostB)->UserClose();
    // No drain in between: closing the owner's window restores the dock at once.
    EXPECT_EQ(ui.dock.calls, (Lines{"show 0.4", "hide"}));
    WindowOf(hostA)->UserClose();
    // Both tasks use proceed, started and ended by reference, so they must be over before the test
    // returns.
    ASSERT_TRUE(ui.RunUntil([&] { return ended.load() == 2; }));
    ui.Drain();
}
