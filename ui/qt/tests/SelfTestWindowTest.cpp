// The self test's window in the offscreen harness: the markers open it at
// start-up, its table grows while the worker runs (the main thread stays
// free), Copy takes every line, a failed run leaves the version unstamped
// and a passed one stamps it, the window stays for the next start, and the
// program's quit ends the run without waiting out the test under way.
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "kz/tests/WebPeers.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/selftest/SelfTestWindow.h"
#include "ui/qt/tests/SelfTestWindowSupport.h"

using namespace czuitest;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SelfTestWindowTest : public SelfTestWindowFixture {
protected:
    void SetUp() override {
        SelfTestWindowFixture::SetUp();
        if (HasFatalFailure())
            return;
        // A vector folder with one vector: the rest of the table fails for
        // want of its vectors, quickly.
        const std::string vectors = dir / "vectors";
        std::filesystem::create_directories(vectors);
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + vectors +
                               "/Wave.wav' synth 0.2 sine 440 && printf 'numSamples:8820\\n' > '" + vectors +
                               "/Wave.txt'")
                                  .c_str()),
                  0);
        XRegistry::SetString(XStr(vectors).p, SelfTestSources::kBaseSetting);
    }
    std::string Stamp() const { return profile + "/selftest.auto.version-Cadenzio.txt"; }
};

}  // namespace

TEST_F(SelfTestWindowTest, MarkersOpenItAndTheLinesGrowUntilTheRunEnds) {
    CZSelfTestWindow::runAuto();
    EXPECT_EQ(CZSelfTestWindow::shared(), nullptr) << "no marker, no window";

    Marker("selftest.auto");
    Marker("selftest.auto.version-Cadenzio.txt", "9.8.6");
    CZSelfTestWindow::runAuto();
    CZSelfTestWindow* window = CZSelfTestWindow::shared();
    ASSERT_NE(window, nullptr) << "another version's stamp";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Cadenzio :: Self Test");
    auto* table = Find<QTableView>("selfTestLines", window);
    ASSERT_TRUE(WaitUntil([&] { return table->model()->rowCount() >= 1; }));
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "Decode Wave: OK");
    ASSERT_TRUE(WaitUntil([&] { return window->finished(); }, 120000));
    EXPECT_TRUE(window->gotErrors());
    EXPECT_EQ(Find<QLabel>("selfTestStatus", window)->text(), "Some tests failed.");
    const QStringList lines = window->lines();
    EXPECT_EQ(table->model()->rowCount(), lines.size());
    ASSERT_GE(lines.size(), 34);
    EXPECT_EQ(lines[1], "Decode Wave64: FAIL");
    EXPECT_EQ(lines[2], "Could not read manifest");
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "There were errors.");
    EXPECT_EQ(ReadAll(Stamp()), "9.8.6") << "a failed run stamps nothing";
    Screenshot(window, "self-test-window");

    Click(Find<QPushButton>("selfTestCopy", window));
    EXPECT_EQ(czui::Clipboard().Contents().text, lines.join('\n').toStdString());

    // Done closes the window; the next start in this process shows the
    // same one, whatever the markers say.
    Click(Find<QPushButton>("selfTestDone", window));
    EXPECT_FALSE(window->isVisible());
    std::filesystem::remove(profile + "/selftest.auto");
    CZSelfTestWindow::runAuto();
    EXPECT_EQ(CZSelfTestWindow::shared(), window);
    EXPECT_TRUE(window->isVisible());

    // A run that passes stamps this version: the auto marker then rests.
    window->onComplete();
    EXPECT_EQ(ReadAll(Stamp()), "9.8.7");
    CZSelfTestWindow::releaseShared();
    Marker("selftest.auto");
    CZSelfTestWindow::runAuto();
    EXPECT_EQ(CZSelfTestWindow::shared(), nullptr);
}

TEST_F(SelfTestWindowTest, CopyWithNoLinesIsEmptyAndEscapeCloses) {
    czui::UiDragData before;
    before.text = "left over";
    czui::Clipboard().SetContents(before);
    // Nothing to fetch from: every line is a failure.  Lines reach the
    // window through the event loop, so before it runs the table is empty.
    XRegistry::SetString(XStr((dir / "nowhere").c_str(), true).p, SelfTestSources::kBaseSetting);
    Marker("selftest.once");
    CZSelfTestWindow::runAuto();
    CZSelfTestWindow* window = CZSelfTestWindow::shared();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(std::filesystem::exists(profile + "/selftest.once")) << "consumed";
    ASSERT_TRUE(window->lines().isEmpty());
    window->onCopyButton();
    EXPECT_EQ(czui::Clipboard().Contents().text, "");
    ASSERT_TRUE(WaitUntil([&] { return window->finished(); }, 120000));
    PressKey(window, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
}

// Quitting while a test waits on a slow vector server: the transfer ends at
// once instead of running its course (here a minute), nothing it brought is
// kept, and no other vector or test follows.
TEST_F(SelfTestWindowTest, QuittingCutsTheTransferUnderWayAndStartsNoOtherTest) {
    // The first manifest, a byte every 200 ms: over a minute in all.
    const std::string body = "numSamples:8820" + std::string(300, ' ');
    ScriptPeer server;
    ASSERT_TRUE(server.Start(R"({"/v/Wave.txt": [{"status": 200, "body": ")" + body +
                             R"(", "fault": "drip", "drip_ms": 200}], "*": [{"status": 404, "body": "no"}]})"));
    XRegistry::SetString(XStr(server.Url("/v/")).p, SelfTestSources::kBaseSetting);
    Marker("selftest.once");
    CZSelfTestWindow::runAuto();
    ASSERT_NE(CZSelfTestWindow::shared(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));

    CZSelfTestWindow::releaseShared();
    EXPECT_EQ(CZSelfTestWindow::shared(), nullptr);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second.rfind("GET /v/Wave.txt HTTP/1.1\r\n", 0), 0u) << requests[0].second;
    std::vector<std::string> kept;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(profile + "/TestVectors", ec))
        kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{}) << "neither the manifest nor its temporary stays";
}
