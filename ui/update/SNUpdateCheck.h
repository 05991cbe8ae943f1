// The launcher's side of updating: the latest-version check asked in the
// background, its answer kept for the whole process and reused for 24 hours,
// and the decision whether the answer names a release newer than the running
// one.  The launcher shows the link this hands it; nothing here draws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The canonical form of a release text: a leading "Release " and then a
// leading "r" or "R" dropped, every part between "-" written as its leading
// integer ("Release r21-3" gives "21-3", "2-08" gives "2-8").
std::string NormaliseReleaseText(const std::string& text);

// The numbers a release text orders by: after the same leading words, the
// parts between "-" and "." ("r21-3" gives 21, 3; "0.1.0" gives 0, 1, 0).
// Nothing for a text that has a part without a leading digit.
std::optional<std::vector<uint64_t>> ReleaseNumbers(const std::string& text);

// True only when both texts are well formed and latest is numerically
// greater, missing trailing parts counting as 0.
bool IsNewerRelease(const std::string& latest, const std::string& running);

// What the latest-version check answers: status 3 means a newer release is
// known, whose text is in release; number and text are passed through.
struct LatestVersionAnswer {
    int status = 0;
    int64_t number = 0;
    std::string text;
    std::string release;
};
constexpr int kLatestVersionNewer = 3;

// The check this program has: it knows no update service and answers 0.
LatestVersionAnswer LatestVersionCheckCallback(const std::string& request);
// Puts another check in its place (null: the built-in one again).  Called on
// a background thread.
void SetLatestVersionCheck(std::function<LatestVersionAnswer(const std::string& request)> check);
// Where "now" comes from (milliseconds of the wall clock); null: the clock.
void SetUpdateClock(std::function<uint64_t()> clock);

// The answer remembered for the whole process.
struct UpdateState {
    uint64_t positiveAtMs = 0;  // when the last positive answer came
    bool positive = false;
    std::string latest;   // its release text
    std::string other;    // its other text (kept, not shown)
    std::string request;  // the request it answered
};
UpdateState& ProcessUpdateState();

// One launcher's update check.  Main thread only, except the check itself.
class SNUpdateCheck : public std::enable_shared_from_this<SNUpdateCheck> {
public:
    static constexpr uint64_t kReuseMs = 86400000;  // 24 hours

    static std::shared_ptr<SNUpdateCheck> Make(std::string request, std::string runningVersion);

    // Shows the update link offering this release ("update to <release>").
    std::function<void(const std::string& release)> showUpdateLink;

    // Skipped when "NoCheckUpdates" is set or the request is empty; reuses a
    // positive answer to the same request younger than 24 hours; otherwise
    // asks the check on a background thread.
    void triggerUpdateCheck();
    // Shows the link when the remembered release is newer than the running
    // version.
    void handleUpdateAvailable();
    // The release the link offers, as the check gave it; nothing before.
    const std::optional<std::string>& updateToVersion() const { return mUpdateToVersion; }
    // How many checks this object started.
    int checksStarted() const { return mChecksStarted; }

private:
    SNUpdateCheck(std::string request, std::string runningVersion)
        : mRequest(std::move(request)), mRunningVersion(std::move(runningVersion)) {}
    std::string mRequest;
    std::string mRunningVersion;
    std::optional<std::string> mUpdateToVersion;
    int mChecksStarted = 0;
};
