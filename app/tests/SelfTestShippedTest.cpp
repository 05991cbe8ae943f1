// The self test window as a fresh installation runs it: no vector setting,
// an empty profile, the vector set that ships with the program (found from
// the program's folder as an installed program finds
// <prefix>/share/cadenzio/TestVectors).
#include <QLabel>

#include "base/settings/XRegistry.h"
#include "ui/qt/tests/SelfTestWindowSupport.h"

using namespace czuitest;

using SelfTestShipped = SelfTestWindowFixture;

TEST_F(SelfTestShipped, ForcedRunPassesEveryTestThatHasAVector) {
    XRegistry::DeleteValue(SelfTestSources::kBaseSetting);
    Marker("selftest.force");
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
