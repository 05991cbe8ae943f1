// The panel host over a recording window: the order of a panel switch, the
// window sizes kept per size class, the title rule, resizing on small
// screens, back navigation, Escape and key equivalents, closing and the
// launcher that comes back, and failures inside a switch.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

using czui::UiRect;
using czui::UiSize;
using czui::fake::FakeWindow;

namespace {

using Lines = std::vector<std::string>;

// Joins the common and the per-case parts of an expected log. The left side is taken by value, so
// a chain of sums leaves its operands unchanged.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Tests start from a host showing panel A and read the result from two places: ui.log, which holds
// panel notes and window calls in one sequence, and ui.defaults, which holds the frames stored per
// size class. The stored frames outlast ReleaseAllHosts, so a looping test must set or remove the
// entries it depends on.
class PanelHost : public FakeUiTest {
protected:
    // A host showing panel A (size class "A", a 300 x 200 view), with the
    // call log cleared.  The window is then at 200,186 300x228: sized around
    // A's view plus the 28-point header, centred on the first frame.
    std::shared_ptr<SNCPanelHostBase> HostShowingA() {
        auto host = SNCPanelHostBase::newWindow();
        a = std::make_shared<TestPanel>("A", &ui.log, PanelAnswers{.sizeClass = "A"});
        host->setCurrentPanel(a);
        ui.log.Clear();
        return host;
    }
    // A second reference to the shown panel. While it is held, A survives its replacement, so a
    // test of A's lifetime must reset it first.
    std::shared_ptr<TestPanel> a;
};

// The parts of the log that depend on what panel B answers. The steps common to all rows are
// written once in the test, between these parts.
struct SwitchCase {
    const char* what;
    PanelAnswers answers;
    Lines sizeLimits;  // window calls of step 9
    std::string title;
    Lines sizing;      // what the size step does
    Lines tail;        // after B.attached (header buttons)
    // Null means that the entry is removed, so a row never sees the frame of the row before.
    const char* savedEntry = nullptr;  // stored for class "Saved" before the switch
};

}  // namespace

TEST_F(PanelHost, SwitchFollowsTheOrderOfItsStepsForEveryKindOfPanel) {
    // Limits for a panel that sets none: no width, and a height of 28 for the header alone. A
    // panel's own limits grow by the same 28, so a minimum of 200x100 becomes 200x128.
    const Lines anyLimits = {"window#1.SetMinSize(0x28)", "window#1.SetMaxSize(maxxmax)"};
    // The new frame keeps the old centre. With a preferred width of 500 the centre x is 200 + 300
    // / 2 = 350, so x becomes 350 - 250 = 100; the height given as 0 falls back to the view's 200
    // plus 28. SetFrame is absent where B shares A's size class or is sized to the host, since the
    // window then stays as it is.
    const SwitchCase cases[] = {
        {"answers nothing", {}, anyLimits, "untitled",
         {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"}, {}},
        {"same size class as before", {.sizeClass = "A"}, anyLimits, "untitled", {"window#1.SetContentView(B)"}, {}},
        {"size class with a saved frame", {.sizeClass = "Saved"}, anyLimits, "untitled",
         {"window#1.SetFrame(10,20 640x480)", "window#1.SetContentView(B)"}, {}, "10 20 640 480"},
        {"new size class", {.sizeClass = "New"}, anyLimits, "untitled",
         {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"}, {}},
        {"sized to the host", {.sizeToHost = true}, anyLimits, "untitled", {"window#1.SetContentView(B)"}, {}},
        {"not resizable", {.resizable = false}, {"window#1.SetMinSize(300x228)", "window#1.SetMaxSize(300x228)"},
         "untitled", {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"}, {}},
        {"minimum size", {.minSize = UiSize{200, 100}}, {"window#1.SetMinSize(200x128)", "window#1.SetMaxSize(maxxmax)"},
         "untitled", {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"}, {}},
        {"preferred width only", {.preferredSize = UiSize{500, 0}}, anyLimits, "untitled",
         {"window#1.SetFrame(100,186 500x228)", "window#1.SetContentView(B)"}, {}},
        {"named", {.name = "Bee"}, anyLimits, "Bee",
         {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"}, {}},
        {"help and configuration", {.helpURL = "https://example.org/help", .configurable = true}, anyLimits, "untitled",
         {"window#1.SetFrame(200,186 300x228)", "window#1.SetContentView(B)"},
         {"window#1.InstallHeaderButton(help)", "window#1.InstallHeaderButton(config)",
          "window#1.SetHeaderButtonEnabled(help,on)", "window#1.SetHeaderButtonEnabled(config,on)"}},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        SNCPanelHostBase::ReleaseAllHosts();
        // Window numbers start again, so the new host's window is window#1, the name the expected
        // lines use.
        ui.toolkit.windowsMade = 0;
        ui.defaults.Remove("autosave-size-Saved");
        if (c.savedEntry)
            ui.defaults.SetString("autosave-size-Saved", c.savedEntry);
        auto host = HostShowingA();
        auto b = std::make_shared<TestPanel>("B", &ui.log, c.answers);
        host->setCurrentPanel(b);
        // B is told before A closes, so a B that throws leaves A without its willClose. The old
        // view is taken out before the limits, title and frame change, and B's view goes in after
        // the frame is set. Swapping two of these steps in the host fails the rows here.
        const Lines expected = Lines{"B.willBecomeVisible", "A.willClose", "window#1.SetContentView(none)"} +
                               c.sizeLimits + Lines{"window#1.SetTitle(" + c.title + ")"} + c.sizing +
                               Lines{"window#1.SetToolbar(none)", "window#1.SetVisible(yes)", "B.didBecomeVisible",
                                     "B.attached"} +
                               c.tail + Lines{"window#1.KeepOnScreen"};
        EXPECT_EQ(ui.log.Entries(), expected);
        EXPECT_EQ(host->currentPanel(), b);
        // Leaving A stored its frame under its class.
        EXPECT_EQ(ui.defaults.GetString("autosave-size-A").value_or("-"), "200 186 300 228");
    }
}

TEST_F(PanelHost, ShowingTheCurrentPanelAgainOnlySavesTheSize) {
    auto host = HostShowingA();
    // Moves the window as a user would, which adds nothing to the log. The new frame must still
    // reach the defaults although no panel is replaced.
    WindowOf(host)->UserSetFrame(UiRect{5, 6, 700, 500});
    host->setCurrentPanel(a);
    EXPECT_TRUE(ui.log.Entries().empty());
    EXPECT_EQ(ui.defaults.GetString("autosave-size-A").value_or("-"), "5 6 700 500");
}

TEST_F(PanelHost, ReplacedPanelLivesUntilTheNextPassOfTheMainLoop) {
    auto host = HostShowingA();
    std::weak_ptr<TestPanel> weakA = a;
    // A replaces itself from inside its own notification.
    a->onCancel = [&] { host->setCurrentPanel(std::make_shared<TestPanel>("B", &ui.log)); };
    // The host now holds the last reference, so weakA follows the host's own handling.
    a.reset();
    WindowOf(host)->PressEscape();
    // A's onCancel is still running while A is replaced. Releasing A at once would destroy the
    // function being executed, so the host keeps it until the next pass.
    EXPECT_FALSE(weakA.expired());
    ui.Drain();
    EXPECT_TRUE(weakA.expired());
}

TEST_F(PanelHost, WindowFramesRoundTripThroughTheirSizeClass) {
    auto host = HostShowingA();
    FakeWindow* window = WindowOf(host);
    // Fractions and a negative x show how the frame is rounded: -10.7 is stored as -10, where
    // rounding down would give -11, and 640.9 is stored as 640.
    window->UserSetFrame(UiRect{-10.7, 60.2, 640.9, 480.5});
    // B has no size class, so this switch only stores A's frame; the stored frame is read back
    // when A2 brings class A again.
    host->setCurrentPanel(std::make_shared<TestPanel>("B", &ui.log));
    // Truncated toward zero.
    EXPECT_EQ(ui.defaults.GetString("autosave-size-A").value_or("-"), "-10 60 640 480");
    ui.log.Clear();
    host->setCurrentPanel(std::make_shared<TestPanel>("A2", &ui.log, PanelAnswers{.sizeClass = "A"}));
    // The 10 points left of the screen are not kept: frames come back wholly on the screen.
    EXPECT_EQ(window->frame, (UiRect{0, 60, 640, 480}));
    // Exactly one call: the frame is fitted to the screen before it is set, not set and then
    // corrected.
    EXPECT_EQ(ui.log.With("window#1.SetFrame"), Lines{"window#1.SetFrame(0,60 640x480)"});
    ui.log.Clear();
    // This frame lies within the screen, so it comes back in place and loses nothing but its
    // fractions.
    window->UserSetFrame(UiRect{25, 60.2, 640.9, 480.5});
    host->setCurrentPanel(std::make_shared<TestPanel>("B2", &ui.log));
    host->setCurrentPanel(std::make_shared<TestPanel>("A3", &ui.log, PanelAnswers{.sizeClass = "A"}));
    EXPECT_EQ(window->frame, (UiRect{25, 60, 640, 480}));
}

TEST_F(PanelHost, BadOrOffScreenSavedFramesAreIgnored) {
    struct Case {
        const char* entry;
        bool applied;
        UiRect frame;  // when applied
    };
    // An entry needs exactly four parts separated by single blanks. Numbers are read from the
    // start of a part, so "12abc" gives 12, while "a" gives 0. A frame that touches no screen is
    // refused; one that is partly visible is accepted and moved, as -100,-50 becomes 0,0 with its
    // size unchanged.
    const Case cases[] = {
        {"1 2 3", false, {}},
        {"1 2 3 4 5", false, {}},
        {"10  20 300 200", false, {}},        // a double blank makes five parts
        {"a b c d", false, {}},               // zero size lies on no screen
        {"5000 5000 300 200", false, {}},     // on a screen that is gone
        {"12abc 20 300 200", true, {12, 20, 300, 200}},
        {"-100 -50 400 300", true, {0, 0, 400, 300}},  // partly on the screen: moved onto it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        SNCPanelHostBase::ReleaseAllHosts();
        // Stored before the switch, because the entry is read when a panel of class C is shown.
        ui.defaults.SetString("autosave-size-C", c.entry);
        auto host = HostShowingA();
        host->setCurrentPanel(std::make_shared<TestPanel>("C", &ui.log, PanelAnswers{.sizeClass = "C"}));
        // Not applied: the window is sized around C's view instead.
        EXPECT_EQ(WindowOf(host)->frame, (c.applied ? c.frame : UiRect{200, 186, 300, 228}));
        // The bad entry stays until a size is saved for the class.
        if (!c.applied) {
            EXPECT_EQ(ui.defaults.GetString("autosave-size-C").value_or("-"), c.entry);
        }
    }
}

TEST_F(PanelHost, SavedFramesAreFittedIntoTheScreenTheyLandOn) {
    const UiRect fullHD{0, 0, 1920, 1080}, laptop{0, 0, 1366, 768}, right{1920, 0, 1280, 1024};
    // A's frame, 200,186 300x228, and C's view of 300x200 lead to the same rectangle, since the
    // centre and the size do not change.
    const UiRect aroundTheView{200, 186, 300, 228};  // refused: the window is sized around C's view
    struct Case {
        const char* what;
        const char* entry;
        UiRect screen;
        std::vector<UiRect> otherScreens;
        UiRect expected;
    };
    // Coordinates grow to the right and downward. A frame past an edge moves back by its excess: x
    // = 1920 - 800 = 1120 at the right, y = 1080 - 600 = 480 at the bottom. A size larger than the
    // screen is cut to it. On two screens, the frame from 1800 to 3400 has 120 points on the first
    // and 1280 on the second, so the second is used. 40000x40000 is merely cut, but 1e30, nan and
    // inf refuse the entry.
    const Case cases[] = {
        {"fits as saved", "100 50 800 600", fullHD, {}, {100, 50, 800, 600}},
        {"saved on a larger monitor", "1200 700 1600 1000", laptop, {}, {0, 0, 1366, 768}},
        {"bottom below the screen", "1000 700 800 600", fullHD, {}, {1000, 480, 800, 600}},
        {"title bar above the screen", "100 -200 800 600", fullHD, {}, {100, 0, 800, 600}},
        {"right edge beyond the screen", "1500 100 800 600", fullHD, {}, {1120, 100, 800, 600}},
        {"damaged huge size", "0 0 40000 40000", fullHD, {}, {0, 0, 1920, 1080}},
        {"mostly on the second screen", "1800 -20 1600 1200", fullHD, {right}, {1920, 0, 1280, 1024}},
        {"negative width", "100 100 -300 200", fullHD, {}, aroundTheView},
        {"no height", "100 100 300 0", fullHD, {}, aroundTheView},
        {"not a number", "nan 100 300 200", fullHD, {}, aroundTheView},
        {"infinite", "0 0 inf 200", fullHD, {}, aroundTheView},
        {"absurd size", "0 0 1e30 1e30", fullHD, {}, aroundTheView},
        {"absurd position", "-100000 0 300000 200", fullHD, {}, aroundTheView},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCPanelHostBase::ReleaseAllHosts();
        // Set before the host is made, so that its window starts with this screen.
        ui.toolkit.screen = c.screen;
        ui.defaults.SetString("autosave-size-C", c.entry);
        auto host = HostShowingA();
        // Belongs to the window, not the toolkit, so it can be given only once the host exists. It
        // must come before the switch that applies the entry.
        WindowOf(host)->otherScreens = c.otherScreens;
        host->setCurrentPanel(std::make_shared<TestPanel>("C", &ui.log, PanelAnswers{.sizeClass = "C"}));
        EXPECT_EQ(WindowOf(host)->frame, c.expected);
    }
}

TEST_F(PanelHost, InitialSizeClassSkipsTheScreenTest) {
    auto host = SNCPanelHostBase::newWindow();
    // An empty size class has no stored frame, so the answer is false even with the screen test
    // skipped.
    EXPECT_FALSE(host->applySizeClass("", true));
    ui.defaults.SetString("autosave-size-Far", "5000 5000 300 200");
    // A normal switch does test the screen and refuses this entry. The entry stays stored, so the
    // direct call below can still find it.
    host->setCurrentPanel(std::make_shared<TestPanel>("Far", &ui.log, PanelAnswers{.sizeClass = "Far"}));
    EXPECT_NE(WindowOf(host)->frame, (UiRect{5000, 5000, 300, 200}));
    // The second argument skips the refusal, not the fitting: x = 1920 - 300 = 1620 and y = 1080 -
    // 200 = 880.
    EXPECT_TRUE(host->applySizeClass("Far", true));
    // Applied, but fitted onto the window's screen.
    EXPECT_EQ(WindowOf(host)->frame, (UiRect{1620, 880, 300, 200}));
}

TEST_F(PanelHost, ResizeKeepsTheCentreAndTheWindowOnTheScreen) {
    struct Case {
        const char* what;
        UiRect frame, screen;
        UiSize size;
        UiRect expected;
    };
    // First the centre is kept, then the edges are applied. For 100,100 400x300 the centre is
    // 300,250, so 600x500 starts at 0,0. For 100,700 400x300 the centre y is 850; a height of 600
    // would span 550 to 1150, so y goes back to 1080 - 600 = 480. On the small screen the width is
    // cut to 800, but the height of 700 stays although the screen has 600, and the window starts
    // at the top.
    const Case cases[] = {
        {"grows around its centre", {100, 100, 400, 300}, {0, 0, 1920, 1080}, {600, 500}, {0, 0, 600, 500}},
        {"shrinks around its centre", {100, 100, 400, 300}, {0, 0, 1920, 1080}, {200, 100}, {200, 200, 200, 100}},
        {"top kept below the screen's top", {100, 20, 400, 300}, {0, 0, 1920, 1080}, {400, 500}, {100, 0, 400, 500}},
        {"screen with a top panel", {300, 40, 400, 300}, {0, 32, 1920, 1048}, {400, 400}, {300, 32, 400, 400}},
        {"left edge kept on the screen", {10, 300, 200, 200}, {0, 0, 1920, 1080}, {600, 200}, {0, 300, 600, 200}},
        {"bottom edge kept on the screen", {100, 700, 400, 300}, {0, 0, 1920, 1080}, {400, 600}, {100, 480, 400, 600}},
        {"right edge kept on the screen", {1700, 100, 200, 200}, {0, 0, 1920, 1080}, {600, 200}, {1320, 100, 600, 200}},
        {"small screen: width cut, height kept", {50, 50, 700, 500}, {0, 0, 800, 600}, {1000, 700},
         {0, 0, 800, 700}},
        {"second screen to the right", {2000, 100, 400, 300}, {1920, 0, 1280, 1024}, {1000, 300},
         {1920, 100, 1000, 300}},
    };
    auto host = SNCPanelHostBase::newWindow();
    FakeWindow* window = WindowOf(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Frame and screen are written straight into the fake window, so one host serves all rows
        // and no row depends on the result of the one before.
        window->frame = c.frame;
        window->screen = c.screen;
        // The size is that of the whole window: no header height is added, unlike sizes taken from
        // a panel's view.
        host->resizeWindow(c.size);
        EXPECT_EQ(window->frame, c.expected);
    }
}

// Where a window's frame goes to lie wholly in a screen's usable area: in
// place where it fits, back over the edge it passes (a window grown past
// the bottom grows upward), no larger than the area, title bar inside.
TEST(UiRect, FittedIntoTheScreensUsableArea) {
    // The area under the top panel begins at 28 and is 772 high, so it ends at 800 like the
    // laptop's. Only its upper edge differs.
    const UiRect laptop{0, 0, 1280, 800}, small{0, 0, 1024, 768}, topPanel{0, 28, 1280, 772},
        right{1280, 0, 1920, 1080};
    // Positions come from the far edge minus the size: 800 - 473 = 327 on the laptop, 768 - 473 =
    // 295 and 1024 - 622 = 402 on the small screen, and 1280 + 1920 - 600 = 2600 on the second
    // one. A frame that is too tall is cut to the area, here 900 to 768, whereas resizeWindow
    // keeps the height.
    const struct {
        const char* what;
        UiRect frame, area, expected;
    } cases[] = {
        {"fits: stays", {100, 50, 620, 473}, laptop, {100, 50, 620, 473}},
        {"touches the edges: stays", {0, 327, 1280, 473}, laptop, {0, 327, 1280, 473}},
        {"grown past the bottom: up", {430, 382, 622, 473}, laptop, {430, 327, 622, 473}},
        {"the same on a smaller screen", {302, 366, 622, 473}, small, {302, 295, 622, 473}},
        {"past the right edge: left", {900, 100, 622, 473}, small, {402, 100, 622, 473}},
        {"title bar above the screen: down", {100, -30, 622, 473}, laptop, {100, 0, 622, 473}},
        {"under a top panel", {100, 10, 622, 473}, topPanel, {100, 28, 622, 473}},
        {"taller than the screen: top kept", {100, 300, 622, 900}, small, {100, 0, 622, 768}},
        {"wider than the screen", {-50, 10, 1400, 300}, small, {0, 10, 1024, 300}},
        {"on a second screen", {3000, 900, 600, 400}, right, {2600, 680, 600, 400}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.frame.FittedInto(c.area), c.expected) << c.what;
}

TEST_F(PanelHost, ProductTitleRule) {
    struct Case {
        std::optional<std::string> name;
        std::string title;
        std::string expected;
    };
    // A name takes precedence over a title, even an empty name: it gives the product alone and the
    // title is ignored. A name that already contains the product is used unchanged, which avoids
    // naming the product twice.
    const Case cases[] = {
        {"Processing Album Art", "", "Cadenzio - Processing Album Art"},
        {std::nullopt, "Duplicates", "Cadenzio - Duplicates"},
        {std::nullopt, "", "Cadenzio"},
        {"", "ignored", "Cadenzio"},
        {"Welcome to Cadenzio", "", "Welcome to Cadenzio"},
    };
    auto host = CZPanelHost::newEmptyWindow();
    for (const Case& c : cases) {
        // This panel lives on the stack and is never shown. The title is worked out from the
        // pointer alone, and without a log there is nothing to record.
        TestPanel panel("P", nullptr, PanelAnswers{.name = c.name});
        panel.setTitle(c.title);
        EXPECT_EQ(host->windowTitleFromPanel(&panel), c.expected);
    }
    // The base host knows no product.
    auto plain = SNCPanelHostBase::newWindow();
    TestPanel untitled("U", nullptr);
    EXPECT_EQ(plain->windowTitleFromPanel(&untitled), "untitled");
}

TEST_F(PanelHost, TitleFollowsANameChange) {
    auto host = CZPanelHost::newEmptyWindow();
    auto p = std::make_shared<TestPanel>("P", &ui.log, PanelAnswers{.name = "Scanning"});
    host->setCurrentPanel(p);
    EXPECT_EQ(WindowOf(host)->title, "Cadenzio - Scanning");
    p->answers.name = "Checking";
    // The panel's answer is changed first and the host told afterwards, because this call reads
    // the name again to build the title.
    host->panelNameChanged();
    EXPECT_EQ(WindowOf(host)->title, "Cadenzio - Checking");
}

TEST_F(PanelHost, BackNavigationAndTheRootPanel) {
    auto host = SNCPanelHostBase::newWindow();
    // With no root panel known there is nowhere to go, and the call reports that without closing
    // the window.
    EXPECT_FALSE(host->returnToRoot());
    auto root = std::make_shared<TestPanel>("R", &ui.log, PanelAnswers{.root = true});
    auto x = std::make_shared<TestPanel>("X", &ui.log);
    host->setCurrentPanel(root);
    host->setCurrentPanel(x);
    // The host remembers the root after another panel has replaced it; showing X, which is not a
    // root, does not change that.
    EXPECT_EQ(host->rootPanel(), root);
    ui.log.Clear();
    EXPECT_TRUE(host->returnToRoot());
    // This puts R's notes before X's whatever their order in time, so the comparison says nothing
    // about how the two interleave. The first note of all is therefore checked separately below.
    const Lines notes = ui.log.With("R.") + ui.log.With("X.");
    EXPECT_EQ(notes, (Lines{"R.beforeBacktraceFrom(X)", "R.willBecomeVisible", "R.didBecomeVisible", "R.attached",
                            "X.willClose"}));
    EXPECT_EQ(ui.log.Entries().front(), "R.beforeBacktraceFrom(X)");
    EXPECT_EQ(host->currentPanel(), root);

    // Without a root the window closes.
    auto lone = SNCPanelHostBase::newWindow();
    lone->setCurrentPanel(std::make_shared<TestPanel>("L", &ui.log));
    // Falls back to closing, since L never declared itself a root.
    lone->returnToRootOrClose();
    EXPECT_TRUE(WindowOf(lone)->closed);
}

TEST_F(PanelHost, EscapeKeysResignAndButtonsReachTheCurrentPanel) {
    auto host = SNCPanelHostBase::newWindow();
    auto p = std::make_shared<TestPanel>(
        "P", &ui.log, PanelAnswers{.helpURL = "https://example.org/p", .configurable = true});
    host->setCurrentPanel(p);
    FakeWindow* w = WindowOf(host);
    ui.log.Clear();
    w->PressEscape();
    // Both keys reach the panel, as the log below shows. The result is the panel's answer whether
    // it used the key.
    EXPECT_TRUE(w->PressKey(czui::UiKeyEvent{.key = 'K', .modifiers = czui::kUiControl, .text = "k"}));
    EXPECT_FALSE(w->PressKey(czui::UiKeyEvent{.key = 'J', .modifiers = czui::kUiControl, .text = "j"}));
    w->ResignKey();
    w->ClickConfig();
    w->ClickHelp();
    // ClickHelp leaves no note because the host opens the panel's URL itself instead of asking the
    // panel.
    EXPECT_EQ(ui.log.Entries(), (Lines{"P.cancel", "P.key(k)", "P.key(j)", "P.resignKey", "P.configure"}));
    // The opener runs on a background thread.
    EXPECT_TRUE(ui.RunUntil([&] {
        // The opener's thread may be adding to the list while this condition is polled, so the
        // list is read under its mutex.
        std::lock_guard<std::mutex> lock(ui.desktop.mutex);
        return !ui.desktop.urlsOpened.empty();
    }));
    EXPECT_EQ(ui.desktop.urlsOpened, Lines{"https://example.org/p"});
    EXPECT_TRUE(host->validateMenuItem(SNCMenuAction::ShowConfig));

    // A panel without configuration or help disables both buttons; they stay.
    ui.log.Clear();
    host->setCurrentPanel(std::make_shared<TestPanel>("Q", &ui.log));
    EXPECT_EQ(ui.log.With("window#1.SetHeaderButtonEnabled"),
              (Lines{"window#1.SetHeaderButtonEnabled(help,off)", "window#1.SetHeaderButtonEnabled(config,off)"}));
    EXPECT_TRUE(w->helpInstalled && w->configInstalled);
    // The menu item follows the panel now shown, not the button, which stays installed. Actions
    // other than ShowConfig are unaffected.
    EXPECT_FALSE(host->validateMenuItem(SNCMenuAction::ShowConfig));
    EXPECT_TRUE(host->validateMenuItem(SNCMenuAction::Other));
}

TEST_F(PanelHost, QueriesOfTheCurrentPanel) {
    auto host = SNCPanelHostBase::newWindow();
    // These queries must also work before the first switch, while there is no current panel to
    // ask.
    EXPECT_TRUE(host->canOpenFileNow());  // nothing shown yet
    EXPECT_FALSE(host->isCurrentPanelWorking());
    auto launcher = std::make_shared<TestPanel>("L", &ui.log, PanelAnswers{.launcher = true});
    host->setCurrentPanel(launcher);
    EXPECT_FALSE(host->canOpenFileNow());
    EXPECT_TRUE(host->isCurrentPanelLauncher());
    EXPECT_EQ(SNCPanelHostBase::findLauncher(), host);
    EXPECT_EQ(SNCPanelHostBase::findHostOf<TestPanel>(), host);
    // A panel type that no host shows: the search goes by the type of the current panel, so it
    // must come back empty although a host is open.
    struct OtherPanel : SNCPanel {};
    EXPECT_EQ(SNCPanelHostBase::findHostOf<OtherPanel>(), nullptr);
}
