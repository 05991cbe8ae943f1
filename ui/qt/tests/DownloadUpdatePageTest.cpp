// The update download page: what this program's empty fetch says, an
// update file already in "Updates" shown in the file manager (never opened)
// before the program quits, and Cancel during a transfer going back
// without a word.
#include <QProgressBar>
#include <QPushButton>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/process/Startup.h"
#include "base/tests/TestSupport.h"
#include "platform/ProcessEnv.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"
#include "ui/qt/update/SNDownloadUpdateDialog.h"
#include "ui/update/SNUpdateDownload.h"

using namespace czuitest;

namespace {

class DownloadUpdatePage : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
        czplatform::SetQuitHandler([this] { ++quits; });
        host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        auto shown = std::make_shared<PagePanel>("Launcher", "Launcher");
        launcher = shown;
        host->setCurrentPanel(shown);
    }
    void TearDown() override {
        SetUpdateFetch(nullptr);
        czplatform::SetQuitHandler(nullptr);
        UiTest::TearDown();
    }
    // The download page, and the panel it returns to, held as the program
    // holds them.
    HostHeld<SNDownloadUpdateDialog> Start(const std::string& release) {
        ShowUpdateDownload(host, release, launcher.lock());
        return std::dynamic_pointer_cast<SNDownloadUpdateDialog>(host->currentPanel());
    }

    cztest::ScratchDir scratch;
    cztest::EnvScope appData{"_APPDATA_OVERRIDE", scratch.path};
    std::shared_ptr<CZPanelHost> host;
    HostHeld<PagePanel> launcher;
    int quits = 0;
};

}  // namespace

TEST_F(DownloadUpdatePage, EmptyFetchSaysSoAndClosesTheWindow) {
    Alerts().AnswerWith("OK");
    auto page = Start("6.0");
    ASSERT_TRUE(page);
    ASSERT_TRUE(WaitUntil([&] { return host->isWindowClosed(); }));
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "Could not download update");
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(Desktop().revealed.empty());
    EXPECT_FALSE(std::filesystem::exists(UpdatesFolder() + "/Cadenzi-6.0.dmg"));
}

TEST_F(DownloadUpdatePage, FileAlreadyThereIsShownNotOpened) {
    ASSERT_TRUE(std::filesystem::create_directories(UpdatesFolder()));
    const std::string file = UpdatesFolder() + "/Cadenzi-5.2.dmg";
    cztest::WriteFile(file, "image");
    auto page = Start("5.2");
    ASSERT_TRUE(page);
    ASSERT_TRUE(WaitUntil([&] { return quits == 1; }));
    EXPECT_EQ(Desktop().revealed, std::vector<std::string>{file});
    EXPECT_TRUE(Desktop().opened.empty()) << "the downloaded file is never opened or run";
    EXPECT_TRUE(Alerts().shown.empty());
    EXPECT_EQ(page->progressBar()->value(), 100);
}

TEST_F(DownloadUpdatePage, CancelDuringTheTransfer) {
    std::mutex m;
    std::condition_variable cv;
    bool fetching = false;
    SetUpdateFetch([&](const UpdateFetchRequest& r) {
        r.percent->store(40);
        std::unique_lock<std::mutex> lock(m);
        fetching = true;
        cv.notify_all();
        // A fetch watches the kill switch and stops.
        cv.wait(lock, [&] { return r.killSwitch->load(); });
        return UpdateFetchResult{};
    });
    auto page = Start("6.1");
    ASSERT_TRUE(page);
    QWidget* window = HostWindow(host);
    ASSERT_TRUE(WaitUntil([&] { return page->progressBar()->value() == 40; }));
    Screenshot(window, "downloading");
    Click(page->cancelButton());
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(fetching);
        cv.notify_all();
    }
    EXPECT_TRUE(launcher.shownBy(host)) << "back to the panel the page was opened from";
    // The thread ends without a word: no alert, no quit, nothing kept.
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ec;
        return std::filesystem::is_empty(UpdatesFolder(), ec);
    }));
    ProcessEvents();
    EXPECT_TRUE(Alerts().shown.empty());
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(host->isWindowClosed());
}
