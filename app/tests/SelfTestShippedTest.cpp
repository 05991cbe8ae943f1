// The self test window as a fresh installation runs it: no vector setting,
// an empty profile, the vector set that ships with the program (found from
// the program's folder as an installed program finds
// <prefix>/share/cadenzio/TestVectors).
#include <QCoreApplication>
#include <QLabel>

#include <filesystem>
#include <fstream>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/selftest/SelfTestWindow.h"

using namespace czuitest;

namespace {

class SelfTestShipped : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
        XStr folder;
        GetProfileFolder(folder);
        profile = folder.UTF8();
        std::filesystem::create_directories(profile);
        QCoreApplication::setApplicationName("Cadenzio");
        QCoreApplication::setApplicationVersion("9.8.7");
        XRegistry::DeleteValue(SelfTestSources::kBaseSetting);
    }
    void TearDown() override {
        CZSelfTestWindow::releaseShared();
        QCoreApplication::setApplicationName(QString());
        QCoreApplication::setApplicationVersion(QString());
        UiTest::TearDown();
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope tmpdir{"TMPDIR", dir.path};
    std::string profile;
};

}  // namespace

TEST_F(SelfTestShipped, ForcedRunPassesEveryTestThatHasAVector) {
    std::ofstream(profile + "/selftest.force");
    CZSelfTestWindow::runAuto();
    CZSelfTestWindow* window = CZSelfTestWindow::shared();
    ASSERT_NE(window, nullptr);
    // The whole table decodes and tags every vector: a guard for a loaded
    // machine, not a measure.
    ASSERT_TRUE(WaitUntil([&] { return window->finished(); }, 280000));

    QStringList expected;
    for (const SelfTestEntry& test : SelfTestTable()) {
        if (std::string(test.file) == "HE-AAC.m4a")
            expected << QString(test.name) + ": FAIL" << "Could not read manifest";
        else
            expected << QString(test.name) + ": OK";
    }
    expected << "" << "There were errors.";
    EXPECT_EQ(window->lines(), expected);
    EXPECT_TRUE(window->gotErrors());
    EXPECT_EQ(Find<QLabel>("selfTestStatus", window)->text(), "Some tests failed.");
    Screenshot(window, "shipped-vectors");
}
