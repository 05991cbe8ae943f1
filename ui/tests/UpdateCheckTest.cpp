// The launcher's update decision: release texts normalised and ordered,
// the background check and its answer kept for 24 hours, and the switch
// that turns it off.
#include "base/settings/XRegistry.h"
#include "ui/tests/UiTestFixture.h"
#include "ui/update/SNUpdateCheck.h"

TEST(ReleaseTexts, NormalisedAndOrdered) {
    EXPECT_EQ(NormaliseReleaseText("Release r21-3"), "21-3");
    EXPECT_EQ(NormaliseReleaseText("R1.5"), "1");
    EXPECT_EQ(NormaliseReleaseText("2-08"), "2-8");
    EXPECT_EQ(NormaliseReleaseText("release 4"), "0") << "the prefix is case-sensitive";
    const struct {
        const char* latest;
        const char* running;
        bool newer;
    } cases[] = {
        {"0.1.0", "0.1.0", false},   {"Release 0.1.0", "0.1.0", false}, {"0.2.0", "0.1.0", true},
        {"0.1.1", "0.1", true},      {"0.1.0", "0.1", false},           {"r1-10", "r1-9", true},
        {"0.0.9", "0.1.0", false},   {"1", "0.9.9", true},              {"", "0.1.0", false},
        {"banana", "0.1.0", false},  {"0..2", "0.1.0", false},          {"2.x", "0.1.0", false},
        {"0.1.0", "garbage", false}, {"10", "9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNewerRelease(c.latest, c.running), c.newer) << c.latest << " over " << c.running;
}

namespace {

class UpdateDecision : public FakeUiTest {
protected:
    UpdateDecision() : FakeUiTest(true) {}
    void SetUp() override {
        ProcessUpdateState() = UpdateState();
        SetUpdateClock([this] { return now; });
        SetLatestVersionCheck([this](const std::string& request) {
            ++asked;
            LatestVersionAnswer a;
            a.status = status;
            a.number = 7;
            a.text = "notes";
            a.release = release + (request.empty() ? "?" : "");
            return a;
        });
        XRegistry::DeleteValue(L"NoCheckUpdates");
    }
    void TearDown() override {
        SetLatestVersionCheck(nullptr);
        SetUpdateClock(nullptr);
        XRegistry::DeleteValue(L"NoCheckUpdates");
    }

    // A launcher's check from start to its answer: the link's release, or
    // nothing when no link shows.
    std::optional<std::string> Launch(const std::string& request = "Cadenzio 0.1.0") {
        auto check = SNUpdateCheck::Make(request, "0.1.0");
        std::optional<std::string> shown;
        check->showUpdateLink = [&](const std::string& r) { shown = r; };
        check->triggerUpdateCheck();
        while (ui.manual.RunNext())
            ui.Drain();
        ui.Drain();
        EXPECT_EQ(check->updateToVersion(), shown);
        return shown;
    }

    uint64_t now = 1000000000;
    int status = kLatestVersionNewer;
    std::string release;
    int asked = 0;
};

}  // namespace

TEST_F(UpdateDecision, Table) {
    const struct {
        const char* what;
        int status;
        const char* release;
        std::optional<std::string> link;
    } cases[] = {
        {"equal", kLatestVersionNewer, "0.1.0", std::nullopt},
        {"equal with prefix", kLatestVersionNewer, "Release 0.1.0", std::nullopt},
        {"newer", kLatestVersionNewer, "0.2.0", std::string("0.2.0")},
        {"newer as received", kLatestVersionNewer, "Release r1-2", std::string("Release r1-2")},
        {"older", kLatestVersionNewer, "0.0.9", std::nullopt},
        {"malformed", kLatestVersionNewer, "next", std::nullopt},
        {"no newer release", 0, "0.2.0", std::nullopt},
        {"check failed", 2, "0.2.0", std::nullopt},
    };
    for (const auto& c : cases) {
        ProcessUpdateState() = UpdateState();
        status = c.status;
        release = c.release;
        EXPECT_EQ(Launch(), c.link) << c.what;
        EXPECT_EQ(ProcessUpdateState().positive, c.status == kLatestVersionNewer) << c.what;
    }
}

TEST_F(UpdateDecision, AnswerReusedForADay) {
    release = "0.3.0";
    EXPECT_EQ(Launch(), "0.3.0");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ProcessUpdateState().other, "notes");
    now += SNUpdateCheck::kReuseMs - 1;
    release = "0.4.0";
    EXPECT_EQ(Launch(), "0.3.0") << "a second launcher within 24 hours shows the link at once";
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Launch("another request"), "0.4.0") << "an answer serves its own request only";
    EXPECT_EQ(asked, 2);
    now += SNUpdateCheck::kReuseMs;
    release = "0.5.0";
    EXPECT_EQ(Launch("another request"), "0.5.0") << "after 24 hours it asks again";
    EXPECT_EQ(asked, 3);
}

TEST_F(UpdateDecision, SwitchedOffOrWithoutRequest) {
    release = "9.0";
    XRegistry::SetDWORD(1, L"NoCheckUpdates");
    EXPECT_EQ(Launch(), std::nullopt);
    EXPECT_EQ(Launch(""), std::nullopt);
    XRegistry::DeleteValue(L"NoCheckUpdates");
    EXPECT_EQ(Launch(""), std::nullopt);
    EXPECT_EQ(asked, 0) << "no background check at all";
    EXPECT_EQ(Launch(), "9.0");
}

TEST_F(UpdateDecision, BuiltInCheckKnowsNoRelease) {
    SetLatestVersionCheck(nullptr);
    EXPECT_EQ(LatestVersionCheckCallback("Cadenzio 0.1.0").status, 0);
    EXPECT_EQ(Launch(), std::nullopt);
}
