// The launcher's update decision: release texts normalised and ordered,
// the background check and its answer kept for 24 hours, and the switch
// that turns it off; the download's file name, what a fetch leaves in
// "Updates" and the file shown rather than opened.
#include <algorithm>
#include <filesystem>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "ui/tests/UiTestFixture.h"
#include "ui/update/SNUpdateCheck.h"
#include "ui/update/SNUpdateDownload.h"

// Runs two tables through the release text functions. The first pins the canonical form: parts are
// split at dashes, each is read as a leading number, and a part without one counts as 0, so
// "x86-64" gives "0-64" and "5.2-beta-" gives "5-0-0". The second pins the ordering, where dots
// separate parts as well.
TEST(ReleaseTexts, NormalisedAndOrdered) {
    const struct {
        const char* text;
        const char* canonical;
    } texts[] = {
        {"Release r21-3", "21-3"}, {"R1.5", "1"},          {"2-08", "2-8"},
        {"release 4", "0"},  // the prefix is case-sensitive
        {"Release Release 4", "0"}, {"rr5", "0"},          {"r-5", "0-5"},
        {" 7- +3", "7-3"},          {"", "0"},             {"Release ", "0"},
        {"5.2-beta-", "5-0-0"},     {"x86-64", "0-64"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(NormaliseReleaseText(t.text), t.canonical) << t.text;
    // Parts compare as numbers, so 1-10 is above 1-9 and 10 above 9, and a missing part equals
    // zero, so 0.1.0 is not newer than 0.1. A malformed text on either side gives false, which
    // means no update is offered.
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

// Drives the update check with a clock and a check function that tests set through the members
// below. The asked counter shows whether an answer came from the check or from the kept state.
class UpdateDecision : public FakeUiTest {
protected:
    // Passing true makes background work manual: it waits in ui.manual until Launch runs it.
    UpdateDecision() : FakeUiTest(true) {}
    void SetUp() override {
        // The state belongs to the process and outlives a fixture, so an answer kept by an earlier
        // test would otherwise be reused here.
        ProcessUpdateState() = UpdateState();
        SetUpdateClock([this] { return now; });
        SetLatestVersionCheck([this](const std::string& request) {
            ++asked;
            LatestVersionAnswer a;
            a.status = status;
            a.number = 7;
            a.text = "notes";
            // An answer given for an empty request gets a "?" appended, so it cannot pass for a
            // normal one.
            a.release = release + (request.empty() ? "?" : "");
            return a;
        });
        XRegistry::DeleteValue(L"NoCheckUpdates");
    }
    void TearDown() override {
        // Both installed functions capture this fixture and must be gone before it is destroyed.
        SetLatestVersionCheck(nullptr);
        SetUpdateClock(nullptr);
        XRegistry::DeleteValue(L"NoCheckUpdates");
    }

    // A launcher's check from start to its answer: the link's release, or
    // nothing when no link shows.
    std::optional<std::string> Launch(const std::string& request = "Cadenzio 0.1.0") {
        // The running version is fixed at 0.1.0, so each expected link is relative to that.
        auto check = SNUpdateCheck::Make(request, "0.1.0");
        std::optional<std::string> shown;
        check->showUpdateLink = [&](const std::string& r) { shown = r; };
        check->triggerUpdateCheck();
        // Each background step may post to the main loop, and the loop may queue more background
        // work, so the two are run in turn until nothing is left. The drain after the loop covers
        // a launch that queued no background work, such as one served from the kept answer.
        while (ui.manual.RunNext())
            ui.Drain();
        ui.Drain();
        // The callback and the getter must agree, also when no link shows and both are empty.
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
        // The link carries the text as received, not its canonical form: "Release r1-2" keeps its
        // prefix.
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
        // Each row uses the same request at the same time, so without this reset the first row's
        // answer would be reused for all the others.
        ProcessUpdateState() = UpdateState();
        status = c.status;
        release = c.release;
        EXPECT_EQ(Launch(), c.link) << c.what;
        // The flag follows the status alone: the "equal" row sets it although no link shows.
        EXPECT_EQ(ProcessUpdateState().positive, c.status == kLatestVersionNewer) << c.what;
    }
}

TEST_F(UpdateDecision, AnswerReusedForADay) {
    release = "0.3.0";
    EXPECT_EQ(Launch(), "0.3.0");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ProcessUpdateState().other, "notes");
    // One millisecond short of the limit. The release changes as well, so a fresh check would be
    // noticed by its text and not just by the counter.
    now += SNUpdateCheck::kReuseMs - 1;
    release = "0.4.0";
    EXPECT_EQ(Launch(), "0.3.0") << "a second launcher within 24 hours shows the link at once";
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Launch("another request"), "0.4.0") << "an answer serves its own request only";
    EXPECT_EQ(asked, 2);
    // The 0.4.0 answer was fetched at the current time, so its age is now exactly kReuseMs. That
    // already counts as expired: the reuse period excludes its end.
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
    // With the switch removed, the empty request alone must still prevent the check.
    EXPECT_EQ(Launch(""), std::nullopt);
    EXPECT_EQ(asked, 0) << "no background check at all";
    // The refused launches left nothing behind that would block or replace a real check.
    EXPECT_EQ(Launch(), "9.0");
}

TEST_F(UpdateDecision, BuiltInCheckKnowsNoRelease) {
    // Null removes the function installed by SetUp and brings back the built-in one.
    SetLatestVersionCheck(nullptr);
    EXPECT_EQ(LatestVersionCheckCallback("Cadenzio 0.1.0").status, 0);
    EXPECT_EQ(Launch(), std::nullopt);
}

// ---------------------------------------------------------------- download

namespace {

// Points the profile folder at a scratch folder, so downloads land in an "Updates" folder that
// tests may fill and delete.
class UpdateDownload : public FakeUiTest {
protected:
    void SetUp() override {
        // These are fatal checks: when one fails, the test body is skipped. That matters because
        // FetchOutcomes deletes the whole "Updates" folder, which must lie inside the scratch
        // folder.
        ASSERT_FALSE(scratch.path.empty());
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
        updates = UpdatesFolder();
        ASSERT_EQ(updates, scratch.path + "/Cadenzio/Updates");
    }
    // The fetch functions capture the fixture or locals of a test by reference, so none may stay
    // installed after it.
    void TearDown() override { SetUpdateFetch(nullptr); }

    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        // With an error code, a missing folder yields an empty listing instead of an exception; a
        // refused download may never create it.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(updates, ec))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    UpdateDownloadResult Run(const std::string& release) {
        return RunUpdateDownload(release, percent, kill);
    }

    // Must stay declared before appData, which reads its path. Destruction runs in reverse, so the
    // override ends before the scratch folder goes.
    cztest::ScratchDir scratch;
    cztest::EnvScope appData{"_APPDATA_OVERRIDE", scratch.path};
    std::string updates;
    std::shared_ptr<std::atomic<uint32_t>> percent = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<bool>> kill = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

TEST(UpdateFileNames, OnlyPlainNamesInsideUpdates) {
    const struct {
        // A std::string and not a char pointer, so that the last row keeps its zero byte and all
        // four characters instead of ending after "5".
        std::string release;
        std::optional<std::string> name;
    } cases[] = {
        {"5.2", "Cadenzi-5.2.dmg"},
        {"Release_r21-3", "Cadenzi-Release_r21-3.dmg"},
        {"..", "Cadenzi-...dmg"},
        {"../5.2", std::nullopt},
        {"..\\5.2", std::nullopt},
        {"5.2/../../x", std::nullopt},
        {"Release 5.2", std::nullopt},
        {"5.2\n", std::nullopt},
        {"5.2;rm", std::nullopt},
        {"5.\xc3\xa9", std::nullopt},
        {"", std::nullopt},
        {std::string(64, '1'), "Cadenzi-" + std::string(64, '1') + ".dmg"},
        {std::string(65, '1'), std::nullopt},
        {std::string("5\0.2", 4), std::nullopt},
    };
    // A release text is accepted or refused whole, never cleaned up. ".." passes because without a
    // separator it is just part of a plain name, "Cadenzi-...dmg", and 64 characters is the
    // longest text accepted.
    for (const auto& c : cases)
        EXPECT_EQ(UpdateFileName(c.release), c.name) << c.release;
}

TEST_F(UpdateDownload, PrePlacedFileIsRevealedNotOpened) {
    ASSERT_TRUE(std::filesystem::create_directories(updates));
    cztest::WriteFile(updates + "/Cadenzi-5.2.dmg", "already here");
    int fetched = 0;
    // Counts the call, then reports success without a digest.
    SetUpdateFetch([&](const UpdateFetchRequest&) { return ++fetched, UpdateFetchResult{true, ""}; });
    const UpdateDownloadResult r = Run("5.2");
    EXPECT_EQ(r.message, "");
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.path, updates + "/Cadenzi-5.2.dmg");
    EXPECT_EQ(fetched, 0) << "no fetch for a file already there";
    EXPECT_EQ(ui.desktop.revealed, std::vector<std::string>{r.path});
    EXPECT_TRUE(ui.desktop.opened.empty()) << "a file found there is never opened";
    EXPECT_EQ(cztest::ReadFile(r.path), "already here");
}

TEST_F(UpdateDownload, FetchOutcomes) {
    const std::string digest = "1fea0eff23306f9973e95881dab05eb21016dfbde8b08ae80f0d22a3c24cf1aa";  // "whole image"
    // A fetch step that writes the bytes and answers as told.
    const auto writes = [](const char* bytes, bool complete, std::string sha256) {
        // Copies the pointer, not the bytes, which is enough for the string literals passed here;
        // the digest is copied.
        return [bytes, complete, sha256](const UpdateFetchRequest& r) {
            cztest::WriteFile(r.path, bytes);
            r.percent->store(complete ? 100 : 50);
            return UpdateFetchResult{complete, sha256};
        };
    };
    // What each fetch step leaves: the message, and the files in "Updates".
    const struct {
        const char* what;
        const char* release;
        // Null selects the program's own fetch, which is expected to end in the failure message
        // here.
        UpdateFetch fetch;
        const char* message;
        std::vector<std::string> files;
        bool cancelled;
    } cases[] = {
        {"the program's own fetch", "6.0", nullptr, kUpdateDownloadFailed, {}, false},
        {"a refused release text", "../../evil", writes("whole image", true, digest), kUpdateDownloadFailed, {}, false},
        {"a cut transfer", "6.0", writes("half", false, digest), kUpdateDownloadFailed, {}, false},
        {"a complete transfer", "6.0", writes("whole image", true, digest), "", {"Cadenzi-6.0.dmg"}, false},
        {"the digest in capitals", "6.0", writes("whole image", true, "1FEA0EFF23306F9973E95881DAB05EB21016DFBDE8B08AE80F0D22A3C24CF1AA"),
         "", {"Cadenzi-6.0.dmg"}, false},
        {"altered bytes", "6.0", writes("whole imagf", true, digest), kUpdateDownloadFailed, {}, false},
        {"no digest", "6.0", writes("whole image", true, ""), kUpdateDownloadFailed, {}, false},
        {"a digest cut short", "6.0", writes("whole image", true, digest.substr(0, 32)), kUpdateDownloadFailed, {},
         false},
        {"cancelled during the transfer", "6.0",
         [this](const UpdateFetchRequest& r) {
             cztest::WriteFile(r.path, "part");
             // The fetch still reports success, but with an empty digest. The expected result is
             // cancelled and not failed, so cancelling takes precedence over the digest check.
             kill->store(true);
             return UpdateFetchResult{true, ""};
         },
         "", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // A Cadenzi-6.0.dmg left by an earlier row would be found and revealed without a fetch,
        // and the later rows would test nothing.
        std::filesystem::remove_all(updates, ec);
        // The flag is shared by all rows, so one set by a cancelled row would cancel the next.
        kill->store(false);
        ui.desktop.revealed.clear();
        SetUpdateFetch(c.fetch);
        const UpdateDownloadResult r = Run(c.release);
        EXPECT_EQ(r.cancelled, c.cancelled);
        // The table makes no promise about the message of a cancelled download.
        if (!c.cancelled)
            EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(Listing(), c.files) << "no part file or half file stays";
        if (!c.files.empty()) {
            EXPECT_EQ(cztest::ReadFile(updates + "/" + c.files[0]), "whole image");
            EXPECT_EQ(ui.desktop.revealed, std::vector<std::string>{updates + "/" + c.files[0]});
        } else {
            EXPECT_TRUE(ui.desktop.revealed.empty());
        }
        EXPECT_TRUE(ui.desktop.opened.empty());
        // Two levels up from "Updates" is the scratch folder, where the refused release text would
        // have pointed.
        EXPECT_FALSE(std::filesystem::exists(scratch.path + "/evil"));
    }
    // A file that cannot be read gives an empty digest, the same text a fetch without a digest
    // reports. The "no digest" row expects failure, so an empty digest must never count as a
    // match.
    EXPECT_EQ(FileSha256(scratch.path + "/missing"), "");
}

TEST_F(UpdateDownload, TargetAppearingDuringTheFetchIsKept) {
    // The fetch writes to r.path, which is not yet the final name, and the final name becomes
    // taken before the fetch returns.
    SetUpdateFetch([this](const UpdateFetchRequest& r) {
        cztest::WriteFile(r.path, "ours");
        // Another copy of the program finished the same release meanwhile.
        cztest::WriteFile(updates + "/Cadenzi-7.1.dmg", "theirs");
        return UpdateFetchResult{true, "ae0bec9e9d33c56354bd612c8a6010840324fc5b9786ce0a18b696b304b09397"};
    });
    const UpdateDownloadResult r = Run("7.1");
    // This message, unlike kUpdateDownloadFailed, shows that the transfer was accepted and the
    // step to the final name failed.
    EXPECT_EQ(r.message, kUpdateMoveFailed);
    EXPECT_EQ(cztest::ReadFile(updates + "/Cadenzi-7.1.dmg"), "theirs");
    // The file at r.path is removed after the failed move, and the other copy's file stays with
    // its content unchanged.
    EXPECT_EQ(Listing(), std::vector<std::string>{"Cadenzi-7.1.dmg"});
}
