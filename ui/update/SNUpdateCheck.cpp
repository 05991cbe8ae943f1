/*
 * Asks on a background thread whether a newer release exists, keeps a positive answer for the
 * process, and offers it through showUpdateLink when it beats the running version.
 * triggerUpdateCheck either reuses the stored answer or runs the installed check, whose answer
 * travels back through the main loop, where the UpdateState is written. The check function has a
 * mutex because the background thread reads it; the state and the clock belong to the main thread
 * and have no lock.
 */
#include "ui/update/SNUpdateCheck.h"

#include <algorithm>
#include <mutex>

#include "base/settings/XRegistry.h"
#include "base/system/XSystem.h"
#include "platform/ui/UiServices.h"

namespace {

// The text after the leading words every release text may carry.
std::string WithoutPrefix(const std::string& text) {
    std::string t = text;
    if (t.compare(0, 8, "Release ") == 0)
        t.erase(0, 8);
    if (!t.empty() && (t[0] == 'r' || t[0] == 'R'))
        t.erase(0, 1);
    return t;
}

// Empty parts are kept: "2-" gives "2" and "", and an empty text gives one empty part, so
// ReleaseNumbers refuses both.
std::vector<std::string> SplitAt(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::mutex& CheckMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::function<LatestVersionAnswer(const std::string&)>& InstalledCheck() {
    static auto* check = new std::function<LatestVersionAnswer(const std::string&)>;
    return *check;
}

std::function<uint64_t()>& InstalledClock() {
    static auto* clock = new std::function<uint64_t()>;
    return *clock;
}

uint64_t NowMs() {
    const std::function<uint64_t()>& clock = InstalledClock();
    return clock ? clock() : GetTickCountMs();
}

// The function is copied under the lock and called outside it, so a slow check does not block
// SetLatestVersionCheck.
LatestVersionAnswer RunCheck(const std::string& request) {
    std::function<LatestVersionAnswer(const std::string&)> check;
    {
        std::lock_guard<std::mutex> lock(CheckMutex());
        check = InstalledCheck();
    }
    return check ? check(request) : LatestVersionCheckCallback(request);
}

}  // namespace

// Only "-" separates parts here, while ReleaseNumbers also splits at ".".
std::string NormaliseReleaseText(const std::string& text) {
    std::string out;
    bool first = true;
    for (const std::string& part : SplitAt(WithoutPrefix(text), "-")) {
        if (!first)
            out += "-";
        first = false;
        out += std::to_string(int32_t(XStr(part.c_str(), true).ToInt64()));
    }
    return out;
}

std::optional<std::vector<uint64_t>> ReleaseNumbers(const std::string& text) {
    std::vector<uint64_t> numbers;
    for (const std::string& part : SplitAt(WithoutPrefix(text), "-.")) {
        size_t i = 0;
        uint64_t v = 0;
        // At most 18 digits keep v below 10^18, which fits 64 bits; what follows the digits is
        // ignored, so "3b" counts as 3.
        while (i < part.size() && part[i] >= '0' && part[i] <= '9' && i < 18)
            v = v * 10 + uint64_t(part[i++] - '0');
        if (i == 0)
            return std::nullopt;
        numbers.push_back(v);
    }
    return numbers;
}

bool IsNewerRelease(const std::string& latest, const std::string& running) {
    const auto a = ReleaseNumbers(latest), b = ReleaseNumbers(running);
    if (!a || !b)
        return false;
    const size_t n = std::max(a->size(), b->size());
    // The first differing part decides, by number: "21-10" beats "21-9", while "1.0" equals "1"
    // and is not newer.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

LatestVersionAnswer LatestVersionCheckCallback(const std::string&) {
    return {};
}

void SetLatestVersionCheck(std::function<LatestVersionAnswer(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(CheckMutex());
    InstalledCheck() = std::move(check);
}

// Takes no lock: call it on the main thread, where triggerUpdateCheck and the posted answer read
// the clock.
void SetUpdateClock(std::function<uint64_t()> clock) {
    InstalledClock() = std::move(clock);
}

UpdateState& ProcessUpdateState() {
    static auto* state = new UpdateState;
    return *state;
}

// The object must be owned by a shared_ptr, or weak_from_this in triggerUpdateCheck would give an
// empty pointer; std::make_shared cannot reach the private constructor.
std::shared_ptr<SNUpdateCheck> SNUpdateCheck::Make(std::string request, std::string runningVersion) {
    return std::shared_ptr<SNUpdateCheck>(new SNUpdateCheck(std::move(request), std::move(runningVersion)));
}

void SNUpdateCheck::triggerUpdateCheck() {
    if (XRegistry::GetDWORD(L"NoCheckUpdates") != 0)
        return;
    if (mRequest.empty())
        return;
    const UpdateState& state = ProcessUpdateState();
    // A clock set back before positiveAtMs makes the unsigned difference huge, so the check is
    // asked again.
    if (state.positive && state.request == mRequest && NowMs() - state.positiveAtMs < kReuseMs) {
        handleUpdateAvailable();
        return;
    }
    ++mChecksStarted;
    // The task holds a weak pointer, so a pending check does not keep a closed launcher alive.
    std::weak_ptr<SNUpdateCheck> weak = weak_from_this();
    const std::string request = mRequest;
    czui::Background().Run([weak, request] {
        const LatestVersionAnswer answer = RunCheck(request);
        // Other answers are not remembered, so the next trigger asks again.
        if (answer.status != kLatestVersionNewer)
            return;
        czui::MainLoop().Post([weak, answer, request] {
            // The answer serves every later launcher, even when this one is gone.
            UpdateState& s = ProcessUpdateState();
            s.positive = true;
            s.positiveAtMs = NowMs();
            s.latest = answer.release;
            s.other = answer.text;
            s.request = request;
            if (auto self = weak.lock())
                self->handleUpdateAvailable();
        });
    });
}

void SNUpdateCheck::handleUpdateAvailable() {
    const std::string latest = ProcessUpdateState().latest;
    if (latest.empty())
        return;
    // Only a newer release is offered: an older or unreadable one would
    // take the user back.
    if (!IsNewerRelease(latest, mRunningVersion))
        return;
    // Set before the callback, which may already read updateToVersion.
    mUpdateToVersion = latest;
    if (showUpdateLink)
        showUpdateLink(latest);
}
