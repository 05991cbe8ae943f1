// The layer's own services without a toolkit (the headless main loop, the
// address check of the opener) and the base-library services built on it:
// main-thread and background runners, the Trash, the opener and type names,
// together with the small helpers around panels.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files/XFileServices.h"
#include "base/process/XBlockRunner.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KillSwitch.h"
#include "ui/progress/KzBlocks.h"
#include "ui/progress/SNCPreventSleep.h"
#include "ui/progress/WeakRef.h"
#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

using Lines = std::vector<std::string>;

TEST(HeadlessMainLoop, TimersFireInTimeOrderAndCanBeCancelled) {
    // The clock of this loop moves when Advance is called, so the test waits for no real time.
    czui::HeadlessMainLoop loop;
    Lines fired;
    loop.After(30, [&] { fired.push_back("once@30"); });
    const czui::UiTimerId every = loop.Every(20, [&] { fired.push_back("every@" + std::to_string(loop.NowMs())); });
    const czui::UiTimerId cancelled = loop.After(10, [&] { fired.push_back("cancelled"); });
    loop.After(20, [&] { fired.push_back("once@20"); });
    loop.Cancel(cancelled);
    // At 20 the repeating timer goes first because it was set before the one-shot with the same
    // time; then come 30 and the repeat at 40. NowMs gives the due time while a timer runs, not
    // the 45 being advanced to. The timer for 10 was cancelled before its time and leaves no
    // trace.
    loop.Advance(45);
    EXPECT_EQ(fired, (Lines{"every@20", "once@20", "once@30", "every@40"}));
    // A repeating timer runs until it is cancelled, while the one-shots are gone after firing, so
    // no timer is left.
    loop.Cancel(every);
    loop.Advance(100);
    EXPECT_EQ(fired.size(), 4u);
    EXPECT_EQ(loop.ActiveTimers(), 0u);
}

TEST(HeadlessMainLoop, ThrowingBlockIsReportedAndTheOthersStillRun) {
    czui::HeadlessMainLoop loop;
    Lines reported;
    // The reporter is shared by the whole process and refers to a local list, so it has to be
    // taken back before the test ends.
    czui::SetUiErrorReporter([&](const std::string& t) { reported.push_back(t); });
    Lines ran;
    loop.Post([&] { ran.push_back("first"); });
    loop.Post([] { throw std::runtime_error("bad block"); });
    // Something that is no std::exception must be caught and reported as well, though it has no
    // message to look for.
    loop.Post([] { throw 5; });
    loop.Post([&] {
        ran.push_back("last");
        loop.Post([&] { ran.push_back("next pass"); });
    });
    // Four, not five: a block posted while a pass is running waits for the next one, so a block
    // that posts itself again cannot hold up the loop. The two that threw are counted too.
    EXPECT_EQ(loop.RunPending(), 4u);
    czui::SetUiErrorReporter(nullptr);
    EXPECT_EQ(ran, (Lines{"first", "last"}));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_NE(reported[0].find("bad block"), std::string::npos);
    EXPECT_EQ(loop.RunPending(), 1u);
}

TEST(DesktopOpener, OnlyPlainAddressesOfKnownSchemesAreOpened) {
    // The scheme is matched without regard to case. Refused are unknown schemes, a text that
    // starts like a command-line option, blanks and line breaks anywhere, a web address with a
    // single slash, and mailto with nothing after it.
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.org/help", true},  {"HTTP://example.org", true},   {"file:///home/u/a.flac", true},
        {"mailto:someone@example.org", true}, {"--help", false},             {"javascript:alert(1)", false},
        {"ftp://example.org", false},        {"https://exa mple.org", false}, {"https://a\n-b", false},
        {"https:/x", false},                 {"", false},                     {"mailto:", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(czui::IsOpenableURL(c.url), c.ok) << c.url;
}

class BaseOnLayer : public FakeUiTest {
protected:
    BaseOnLayer() : FakeUiTest(true) {}
};

TEST_F(BaseOnLayer, RunnersPostIntoTheLayerLoopAndStartThroughItsBackground) {
    Lines ran;
    RunBlockOnMainThread([&] { ran.push_back("main"); });
    RunBlockInBackground([&] { ran.push_back("background"); });
    RunBlockInBackground([] { throw std::runtime_error("background failure stays in its thread"); });
    // Nothing has run so far: the main block waits in the loop, and both background blocks wait in
    // a queue that the test steps through by hand.
    EXPECT_EQ(ui.loop.PendingPosts(), 1u);
    EXPECT_EQ(ui.manual.Pending(), 2u);
    EXPECT_TRUE(ui.manual.RunNext());
    // The exception has to be caught inside the background task; here it would otherwise reach the
    // test.
    EXPECT_NO_THROW(ui.manual.RunNext());
    ui.Drain();
    // The main block was asked for first but runs last, since the loop is not drained until the
    // background work is done.
    EXPECT_EQ(ran, (Lines{"background", "main"}));
}

TEST_F(BaseOnLayer, TrashOpenerAndTypeNamesGoThroughTheDesktopService) {
    // Sets the answers of the fake desktop by path. The first file has no entry and is reported as
    // trashed.
    ui.desktop.trashResults["/v/nas/b.mp3"] = czplatform::TrashStatus::NoTrash;
    ui.desktop.trashResults["/locked/c.mp3"] = czplatform::TrashStatus::Failed;
    XStrList paths;
    paths.Add(L"/home/u/a.flac");
    paths.Add(L"/v/nas/b.mp3");
    paths.Add(L"/locked/c.mp3");
    std::vector<ETrashResult> results;
    // False because two of the three files failed. The failures do not stop the run: all three
    // paths are tried, and the results keep their order.
    EXPECT_FALSE(MoveFilesToTrash(paths, &results));
    EXPECT_EQ(results, (std::vector<ETrashResult>{ETrashResult::Trashed, ETrashResult::NoTrash, ETrashResult::Failed}));
    EXPECT_EQ(ui.desktop.trashed, (Lines{"/home/u/a.flac", "/v/nas/b.mp3", "/locked/c.mp3"}));

    EXPECT_TRUE(OpenWithDefaultApp(L"/home/u/a.flac"));
    EXPECT_EQ(ui.desktop.opened, Lines{"/home/u/a.flac"});
    ui.desktop.descriptions["/home/u/a.flac"] = "FLAC audio";
    EXPECT_EQ(std::string(GetFileTypeDescription(L"/home/u/a.flac").UTF8()), "FLAC audio");
}

TEST_F(BaseOnLayer, DelayedBlocksRunOnTheMainLoopAfterTheirTime) {
    Lines ran;
    // The two functions take block and delay in opposite order. Delays are in seconds, the loop
    // counts in milliseconds.
    performBlockAfterDelay([&] { ran.push_back("0.25 s"); }, 0.25);
    performAfterDelay(0.1, [&] { ran.push_back("0.1 s"); });
    performBlockOnMainThread([&] { ran.push_back("posted"); });
    ui.Drain();
    // After 200 ms the 0.1 s block is due and the 0.25 s one is not. Another 50 ms reach 250
    // exactly, and a timer runs at its due time, not after it.
    ui.loop.Advance(200);
    EXPECT_EQ(ran, (Lines{"posted", "0.1 s"}));
    ui.loop.Advance(50);
    EXPECT_EQ(ran, (Lines{"posted", "0.1 s", "0.25 s"}));
}

TEST_F(BaseOnLayer, WaitPageAndMessagePage) {
    auto host = SNCPanelHostBase::newWindow();
    auto wait = std::make_shared<SNPleaseWaitDialog>();
    // Showing the panel makes its view; the fake toolkit keeps the latest one for the checks
    // below.
    host->setCurrentPanel(wait);
    ASSERT_NE(ui.toolkit.lastWaitView, nullptr);
    EXPECT_EQ(ui.toolkit.lastWaitView->message, "One moment please...");
    EXPECT_FALSE(ui.toolkit.lastWaitView->cancelVisible);
    EXPECT_TRUE(ui.toolkit.lastWaitView->animating);
    EXPECT_EQ(WindowOf(host)->minSize, (czui::UiSize{200, 68}));

    // The cancel button is opt-in: a derived panel says that it wants one and receives the press.
    struct CancellableWait : SNPleaseWaitDialog {
        bool showCancel() override { return true; }
        void onCancel() override { ++cancels; }
        int cancels = 0;
    };
    auto cancellable = std::make_shared<CancellableWait>();
    // Set before the panel has a view, so the panel must keep the text and pass it on when it is
    // shown. The message page below is changed while it is visible, the other case.
    cancellable->setMessage("Reading file details...");
    host->setCurrentPanel(cancellable);
    EXPECT_TRUE(ui.toolkit.lastWaitView->cancelVisible);
    EXPECT_EQ(ui.toolkit.lastWaitView->message, "Reading file details...");
    // Stands for a press of the button: the view's callback has to lead back to the panel.
    ui.toolkit.lastWaitView->onCancel();
    EXPECT_EQ(cancellable->cancels, 1);

    auto message = CZMessageView::withMessage("first");
    host->setCurrentPanel(message);
    message->setMessage("second");
    EXPECT_EQ(ui.toolkit.lastMessageView->message, "second");
}

TEST(KillSwitch, BackgroundWorkSeesItsOwnerGo) {
    auto holder = std::make_unique<KillSwitchHolder>();
    // A second reference to the switch, which keeps it alive after its holder is gone.
    std::shared_ptr<KillSwitch> killSwitch = holder->killSwitch;
    std::atomic<bool> sawDie{false};
    // The switch is captured by value, so the thread owns a share of it. sawDie is captured by
    // reference, which holds because the thread is joined before the test ends.
    std::thread worker([killSwitch, &sawDie] {
        while (!killSwitch->die.load())
            std::this_thread::yield();
        sawDie.store(true);
    });
    // Destroying the holder is what sets the flag. Without that the worker would go on spinning
    // and join would not return.
    holder.reset();
    worker.join();
    EXPECT_TRUE(sawDie.load());
}

TEST(WeakRefArray, ForgetsObjectsThatAreGone) {
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
    WeakRefArray<int> list;
    list.addObject(a);
    list.addObject(b);
    list.addObject(c);
    // The same object may be listed twice; a search gives its first position.
    list.addObject(a);
    EXPECT_EQ(list.findObject(a.get()), 0);
    EXPECT_EQ(list.findObject(c.get()), 2);
    // The list does not keep its objects alive. A dead entry is left out of allObjects but still
    // counts, hence 3 objects and a count of 4, until a later removal clears it.
    b.reset();
    EXPECT_EQ(list.allObjects(), (std::vector<std::shared_ptr<int>>{a, c, a}));
    EXPECT_EQ(list.count(), 4u);
    list.removeObject(a.get());  // the first entry only
    EXPECT_EQ(list.count(), 3u);
    int other = 9;
    list.removeObject(&other);   // none refers to it: the dead entry goes
    EXPECT_EQ(list.count(), 2u);
    EXPECT_FALSE(list.containsObject(&other));
    EXPECT_EQ(list.findObject(&other), WeakRefArray<int>::kNotFound);
    EXPECT_EQ(WeakRef<int>::withObject(a).object(), a);
    // The temporary is the sole owner, so the object is gone by the end of this statement.
    WeakRef<int> gone = WeakRef<int>::withObject(std::make_shared<int>(4));
    EXPECT_EQ(gone.object(), nullptr);
}

TEST_F(BaseOnLayer, PreventSleepHoldsTheInhibitionForItsLifetime) {
    // The desktop is asked on a background thread; its answer comes back in
    // a main-thread post, which may ask again (a late release).
    const auto desktopAnswers = [&] {
        // Draining the loop may queue new background work, such as the release of an inhibition
        // nobody wants any more, so both steps repeat until the background queue is empty.
        do {
            while (ui.manual.RunNext()) {
            }
            ui.Drain();
        } while (ui.manual.Pending() > 0);
    };
    {
        SNCPreventSleep guard;
        EXPECT_FALSE(guard.valid());
        EXPECT_TRUE(ui.power.held.empty()) << "asked on the main thread";
        desktopAnswers();
        EXPECT_TRUE(guard.valid());
        EXPECT_EQ(ui.power.held.size(), 1u);
        // The guard stops being valid at once, but the desktop is told in the background, so the
        // inhibition is dropped after the next round of answers.
        guard.clear();
        EXPECT_FALSE(guard.valid());
        desktopAnswers();
        EXPECT_TRUE(ui.power.held.empty());
        // Clearing twice is allowed; the second call finds nothing to release.
        guard.clear();
    }
    {
        SNCPreventSleep guard;
        desktopAnswers();
        // Not cleared by hand: the end of the block destroys the guard, and the destructor has to
        // ask for the release.
        EXPECT_EQ(ui.power.held.size(), 1u);
    }
    desktopAnswers();
    EXPECT_TRUE(ui.power.held.empty());
    // Gone before the desktop agreed: the late inhibition is given up.
    { SNCPreventSleep early; }
    desktopAnswers();
    EXPECT_TRUE(ui.power.held.empty());
    // A desktop that says no leaves the guard invalid; the caller gets no exception.
    ui.power.refuse = true;
    SNCPreventSleep refused;
    desktopAnswers();
    EXPECT_FALSE(refused.valid());
}

TEST_F(BaseOnLayer, SlowDesktopCallsRunInTheBackgroundAndAnswerOnTheMainThread) {
    // Each row names the call to make and, as a pointer to member, the list in which the fake
    // desktop records it. The lambdas capture nothing, so they convert to plain function pointers.
    const struct {
        const char* what;
        void (*call)(std::function<void(bool)>);
        std::vector<std::string> czui::fake::FakeDesktop::*record;
        std::string argument;
    } calls[] = {
        {"reveal", [](std::function<void(bool)> done) { czui::RevealInBackground({"/music/a.flac"}, std::move(done)); },
         &czui::fake::FakeDesktop::revealed, "/music/a.flac"},
        {"open", [](std::function<void(bool)> done) { czui::OpenWithDefaultAppInBackground("/music/b.flac", std::move(done)); },
         &czui::fake::FakeDesktop::opened, "/music/b.flac"},
        {"open an address",
         [](std::function<void(bool)> done) { czui::OpenURLInBackground("https://example.org/", std::move(done)); },
         &czui::fake::FakeDesktop::urlsOpened, "https://example.org/"},
    };
    for (const auto& c : calls) {
        for (const bool works : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (works ? "" : " (failing)"));
            // This one result decides the outcome of all three kinds of call.
            ui.desktop.openResult = works;
            (ui.desktop.*c.record).clear();
            // Empty until the callback runs, which tells a missing answer from an answer of false.
            std::optional<bool> answer;
            c.call([&](bool ok) { answer = ok; });
            EXPECT_TRUE((ui.desktop.*c.record).empty()) << "called on the main thread";
            // Runs the desktop call itself. Its result is then posted, so the callback has to wait
            // for the drain below.
            ASSERT_TRUE(ui.manual.RunNext());
            EXPECT_EQ(ui.desktop.*c.record, Lines{c.argument});
            EXPECT_FALSE(answer.has_value()) << "answered outside the main loop";
            ui.Drain();
            EXPECT_EQ(answer, std::optional<bool>(works));
        }
    }
    // A call that throws answers false; nobody waits without an answer.
    struct ThrowingDesktop : czui::fake::FakeDesktop {
        bool OpenURL(const std::string&) override { throw std::runtime_error("no session bus"); }
    } throwing;
    // The desktop is a shared pointer to a local object here, so the fixture's own one is put back
    // before the test ends.
    czui::SetDesktop(&throwing);
    std::optional<bool> answer;
    czui::OpenURLInBackground("https://example.org/", [&](bool ok) { answer = ok; });
    ASSERT_TRUE(ui.manual.RunNext());
    ui.Drain();
    czui::SetDesktop(&ui.desktop);
    EXPECT_EQ(answer, std::optional<bool>(false));
    // The exception is turned into the answer false, and its text still reaches the error
    // reporter.
    ASSERT_EQ(ui.Errors().size(), 1u);
    EXPECT_NE(ui.Errors()[0].find("no session bus"), std::string::npos);
}

TEST_F(BaseOnLayer, MenusAreShownUnchangedAndRunTheChosenItem) {
    czui::UiMenu menu("Actions");
    int played = 0;
    menu.AddItem("Play", [&] { ++played; });
    menu.AddSeparator();
    auto& hide = menu.AddItem("Hide", [] {});
    // Marked at once through the returned reference, so it does not matter whether adding more
    // entries moves this one.
    hide.SetChecked(true);
    czui::UiMenu sub;
    sub.AddItem("Deeper", [] {});
    menu.AddSubMenu(sub, "More");
    // Separators take up a place in the list, so Hide has index 2.
    EXPECT_TRUE(menu.items[2].Checked());
    czui::fake::FakeView anchor("anchor");
    // Queued before the menu is shown, because the fake toolkit picks the item by this text while
    // PopUpMenu runs.
    ui.toolkit.menuChoices.push_back("Play");
    ui.toolkit.PopUpMenu(menu, &anchor, true);
    EXPECT_EQ(played, 1);
    // The fake lists the top level alone: a separator appears as a dash and the submenu by its
    // title, without the entry inside it.
    EXPECT_EQ(ui.toolkit.menusShown, (std::vector<Lines>{{"Play", "-", "Hide", "More"}}));
    EXPECT_EQ(menu.items.size(), 4u) << "a pull-down leaves the menu passed in as it was";
}
