// Every control a user meets in the windows of the user-interface layer has
// a name that assistive technology can read out: the host window with its
// header buttons and each standard page, the codec options and the update
// download page, and the rating control.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "base/process/Startup.h"
#include "base/process/XEvent.h"
#include "base/tests/TestSupport.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/qt/Controls.h"
#include "ui/qt/codecs/CZCodecOptions.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"
#include "ui/qt/update/SNDownloadUpdateDialog.h"
#include "ui/update/SNUpdateDownload.h"

using namespace czuitest;

namespace {

// The tests show real controls in a window and ask UnnamedControls which of them lack a name,
// comparing the answer with an empty list so that a failure prints what it found. The first test
// puts four panels in turn into one host; the second opens two pages from a home panel and checks
// that leaving each brings it back. The third reads and sets the rating control through Qt's
// accessibility interface. A page that fills itself later is waited for first, because controls
// that do not exist yet cannot be reported.
class AccessibleNames : public UiTest {};

}  // namespace

TEST_F(AccessibleNames, EveryControlOfTheHostWindowAndItsPagesHasOne) {
    auto host = CZPanelHost::newEmptyWindow();
    auto panel = std::make_shared<PagePanel>("Options");
    panel->configurable = true;
    panel->help = "https://example.org/help/options";
    host->setCurrentPanel(panel);
    QWidget* window = czuitest::HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "a panel with help and configuration";

    // showCancel answers true so that the waiting page is examined in the form that can be
    // cancelled.
    struct CancellableWait : SNPleaseWaitDialog {
        bool showCancel() override { return true; }
    };
    host->setCurrentPanel(std::make_shared<CancellableWait>());
    ProcessEvents();
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "the waiting page";

    host->setCurrentPanel(CZMessageView::withMessage("Nothing to do"));
    ProcessEvents();
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "a message page";

    XEvent started, finish;
    bool completed = false;
    CZProgressGeneric::startIn2(
        host,
        [&](XEvent& cancel, const CZProgressGeneric::Progress2& progress) {
            progress(10, "Reading 1,204 files");
            started.Set();
            // The task stays here so that the progress page is still up while its names are read.
            // Either event ends the wait, and the limit ends it if neither is set.
            XEvent::WaitForEither(finish, cancel, 60000);
        },
        [&] { completed = true; }, std::string("Scanning the library"));
    ASSERT_TRUE(started.Wait(60000));
    // The task's signal only says that it has reported, not that the window has caught up, so the
    // page's own indicator is awaited too.
    ASSERT_TRUE(WaitUntil([&] { return Find<QWidget>("indicator", window) != nullptr; }));
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "the progress page";
    finish.Set();
    // The task reads `finish` until it returns: the events on this stack
    // must outlive it (its completion comes after it has returned).
    ASSERT_TRUE(WaitUntil([&] { return completed; }));
}

TEST_F(AccessibleNames, CodecOptionsAndUpdateDownloadPages) {
    cztest::ScratchDir profile;
    // Locals are destroyed in reverse order, so both variables are given up before the scratch
    // folder they point into.
    cztest::EnvScope appData("_APPDATA_OVERRIDE", profile.path);
    cztest::EnvScope settings("VORODO_XREGISTRY_LOCATION", profile.path + "/XRegistry");
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    auto host = CZPanelHost::newEmptyWindow();
    // The panel both pages are opened from, held as the program holds it.
    HostHeld<PagePanel> home;
    {
        // The strong pointer ends with this block; afterwards the panel is reached through home,
        // which has to be locked to get a pointer.
        auto shown = std::make_shared<PagePanel>("Home");
        home = shown;
        host->setCurrentPanel(shown);
    }
    QWidget* window = czuitest::HostWindow(host);
    ShowCodecOptions(host);
    HostHeld<CZCodecOptions> options = std::dynamic_pointer_cast<CZCodecOptions>(host->currentPanel());
    ASSERT_TRUE(options);
    ASSERT_TRUE(WaitUntil([&] { return options->isLoaded(); }));
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "the codec options";
    options->panelCancel();
    ASSERT_TRUE(home.shownBy(host)) << "the codec options come back";

    // This fetch blocks while the kill switch is false, so the page is examined in the middle of a
    // download and no network is needed. It has to be set before the page is opened.
    SetUpdateFetch([](const UpdateFetchRequest& r) {
        r.killSwitch->wait(false);
        return UpdateFetchResult{};
    });
    ShowUpdateDownload(host, "9.9", home.lock());
    HostHeld<SNDownloadUpdateDialog> download =
        std::dynamic_pointer_cast<SNDownloadUpdateDialog>(host->currentPanel());
    ASSERT_TRUE(download);
    ProcessEvents();
    EXPECT_EQ(UnnamedControls(window), std::vector<std::string>{}) << "the download page";
    download->cancelOperation();
    ASSERT_TRUE(home.shownBy(host)) << "the download page comes back";
    // Removes the replacement, which would otherwise stay set after this test.
    SetUpdateFetch(nullptr);
}

TEST_F(AccessibleNames, RatingIsANamedSliderOfStars) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* rating = new SNRatingStarsCtrl(&window);
    layout->addWidget(rating);
    window.show();
    EXPECT_EQ(UnnamedControls(&window), std::vector<std::string>{});

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(rating);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Rating");
    // Ratings count half stars, so 7 reads as 3.5 and 10 as 5. A summary ignores the number: 4
    // would be two stars but reads "Rate All".
    const struct {
        double rating;
        bool summary;
        const char* value;
    } values[] = {{0, false, "Not Rated"}, {7, false, "3.5 of 5 stars"}, {10, false, "5 of 5 stars"}, {4, true, "Rate All"}};
    for (const auto& v : values) {
        rating->setSummary(v.summary);
        rating->setDoubleValue(v.rating);
        EXPECT_EQ(accessible->text(QAccessible::Value), v.value) << v.rating;
    }
    rating->setSummary(false);

    // Assistive technology rates the way a click does, and only when the
    // control is editable.
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    int actions = 0;
    rating->action = [&](SNRatingStarsCtrl*) { ++actions; };
    EXPECT_TRUE(accessible->state().readOnly);
    value->setCurrentValue(1.0);
    EXPECT_EQ(rating->doubleValue(), 4) << "read-only";
    rating->setEditable(true);
    EXPECT_FALSE(accessible->state().readOnly);
    // Two stars are 4, which the control already holds, so only the action count at the end shows
    // that this write was accepted.
    value->setCurrentValue(2.0);
    EXPECT_EQ(rating->doubleValue(), 4);
    // Nine stars would be 18; the control stops at 10, which reads back as 5.0 on the star scale.
    value->setCurrentValue(9.0);
    EXPECT_EQ(rating->doubleValue(), 10) << "at most five stars";
    EXPECT_EQ(value->currentValue().toDouble(), 5.0);
    // The two writes made while editable each ran the action; the read-only one did not.
    EXPECT_EQ(actions, 2);
}
