/*
 * Keeps one atomic pointer per service; an accessor loads it and returns the installed object, or
 * else a default made on first need. Desktop and power calls that may block can go through
 * RunSlowCall, which hands them to Background(), counts them while they run and posts the answer
 * to MainLoop(). Replacing the desktop or power service waits on that count, while the other
 * setters just store the pointer. What a slow call throws passes through RunReportingErrors to the
 * installed reporter or the system log.
 */
#include "platform/ui/UiServices.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "platform/SystemLog.h"
#include "platform/ui/UiHeadless.h"

namespace czui {

namespace {

class QuietAlerts : public UiAlerts {
public:
    static int Dismissed(const UiAlert& alert) {
        // The last button stands for dismissal: three buttons give kUiAlertFirstButton + 2, while
        // one button or none gives kUiAlertFirstButton itself.
        return kUiAlertFirstButton + (alert.buttons.size() > 1 ? int(alert.buttons.size()) - 1 : 0);
    }
    int RunModal(const UiAlert& alert) override { return Dismissed(alert); }
    void BeginSheet(UiWindow*, const UiAlert& alert, std::function<void(int)> done) override {
        // Worked out before posting, because alert is only a reference and may be gone when the
        // block runs.
        const int answer = Dismissed(alert);
        MainLoop().Post([done = std::move(done), answer] {
            if (done)
                done(answer);
        });
    }
};

class QuietFilePanels : public UiFilePanels {
public:
    UiOpenAnswer RunOpen(const UiOpenPanel&) override { return std::nullopt; }
    UiSaveAnswer RunSave(const UiSavePanel&) override { return std::nullopt; }
    void BeginOpenSheet(UiWindow*, const UiOpenPanel&, std::function<void(UiOpenAnswer)> done) override {
        MainLoop().Post([done = std::move(done)] {
            if (done)
                done(std::nullopt);
        });
    }
    void BeginSaveSheet(UiWindow*, const UiSavePanel&, std::function<void(UiSaveAnswer)> done) override {
        MainLoop().Post([done = std::move(done)] {
            if (done)
                done(std::nullopt);
        });
    }
};

class MemoryClipboard : public UiClipboard {
public:
    UiDragData Contents() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mData;
    }
    void SetContents(const UiDragData& data) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mData = data;
    }
    void Clear() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mData = UiDragData();
    }

private:
    mutable std::mutex mMutex;
    UiDragData mData;
};

class QuietDock : public UiDock {
public:
    void ShowProgress(double, bool) override {}
    void HideProgress() override {}
};

class QuietPower : public UiPower {
public:
    std::optional<uint32_t> InhibitIdleSleep(const std::string&) override { return std::nullopt; }
    void Release(uint32_t) override {}
};

// The built-in services live until the process ends: background threads
// may still reach them while static objects are destroyed.
template <class T>
T& BuiltIn() {
    static T* service = new T;
    return *service;
}

std::atomic<UiToolkit*> gToolkit{nullptr};
std::atomic<UiMainLoop*> gMainLoop{nullptr};
std::atomic<UiBackground*> gBackground{nullptr};
std::atomic<UiAlerts*> gAlerts{nullptr};
std::atomic<UiFilePanels*> gFilePanels{nullptr};
std::atomic<UiClipboard*> gClipboard{nullptr};
std::atomic<UiDesktop*> gDesktop{nullptr};
std::atomic<UiUserDefaults*> gDefaults{nullptr};
std::atomic<UiDock*> gDock{nullptr};
std::atomic<UiPower*> gPower{nullptr};

template <class I, class D>
I& Get(std::atomic<I*>& slot) {
    // Loaded once, so the test and the dereference see the same service even if a setter runs in
    // between. The atomic covers the pointer alone, not the lifetime of the object behind it.
    I* s = slot.load();
    return s ? *s : static_cast<I&>(BuiltIn<D>());
}

// The desktop and power calls running on background threads.  Replacing
// either service waits until none runs, so that the one replaced (often
// destroyed next) is not in use.
struct SlowCalls {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

SlowCalls& Slow() {
    static auto* calls = new SlowCalls;  // background threads may finish at the very end
    return *calls;
}

template <class I>
void ReplaceWhenIdle(std::atomic<I*>& slot, I* service) {
    SlowCalls& slow = Slow();
    // The store happens with the mutex still held: a slow call starting now blocks before its
    // ++running until the new pointer is in place, and then looks up the new service. This must
    // not be called from inside a slow call, which counts itself as running, so the wait would not
    // end.
    std::unique_lock<std::mutex> lock(slow.mutex);
    slow.idle.wait(lock, [&] { return slow.running == 0; });
    slot.store(service);
}

template <class R>
void RunSlowCall(std::function<R()> call, std::function<void(R)> done, const char* what) {
    // what is kept as a bare pointer and must outlive the background run; the callers here pass
    // string literals.
    Background().Run([call = std::move(call), done = std::move(done), what] {
        SlowCalls& slow = Slow();
        {
            // Counting comes before call(), which looks up the service itself. A call is thus
            // either seen by ReplaceWhenIdle or picks up the service just stored.
            std::lock_guard<std::mutex> lock(slow.mutex);
            ++slow.running;
        }
        R answer{};
        RunReportingErrors([&] { answer = call(); }, what);
        {
            // The count drops before the answer is posted, so a main thread waiting in
            // ReplaceWhenIdle can go on without having to run its loop first.
            std::lock_guard<std::mutex> lock(slow.mutex);
            if (--slow.running == 0)
                slow.idle.notify_all();
        }
        if (done)
            MainLoop().Post([done, answer] { done(answer); });
    });
}

std::mutex& ReporterMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Read and written only under ReporterMutex(); an empty function means that no reporter is
// installed.
std::function<void(const std::string&)>& Reporter() {
    static auto* r = new std::function<void(const std::string&)>;
    return *r;
}

}  // namespace

UiToolkit& Toolkit() {
    UiToolkit* t = gToolkit.load();
    if (!t)
        throw std::logic_error("no user-interface toolkit is installed");
    return *t;
}

UiMainLoop& MainLoop() { return Get<UiMainLoop, HeadlessMainLoop>(gMainLoop); }
UiBackground& Background() { return Get<UiBackground, ThreadBackground>(gBackground); }
UiAlerts& Alerts() { return Get<UiAlerts, QuietAlerts>(gAlerts); }
UiFilePanels& FilePanels() { return Get<UiFilePanels, QuietFilePanels>(gFilePanels); }
UiClipboard& Clipboard() { return Get<UiClipboard, MemoryClipboard>(gClipboard); }
UiDesktop& Desktop() { return Get<UiDesktop, FreedesktopDesktop>(gDesktop); }
UiUserDefaults& UserDefaults() { return Get<UiUserDefaults, MemoryUserDefaults>(gDefaults); }
UiDock& Dock() { return Get<UiDock, QuietDock>(gDock); }
UiPower& Power() { return Get<UiPower, QuietPower>(gPower); }

void SetToolkit(UiToolkit* toolkit) { gToolkit.store(toolkit); }
void SetMainLoop(UiMainLoop* loop) { gMainLoop.store(loop); }
void SetBackground(UiBackground* background) { gBackground.store(background); }
void SetAlerts(UiAlerts* alerts) { gAlerts.store(alerts); }
void SetFilePanels(UiFilePanels* panels) { gFilePanels.store(panels); }
void SetClipboard(UiClipboard* clipboard) { gClipboard.store(clipboard); }
void SetDesktop(UiDesktop* desktop) { ReplaceWhenIdle(gDesktop, desktop); }
void SetUserDefaults(UiUserDefaults* defaults) { gDefaults.store(defaults); }
void SetDock(UiDock* dock) { gDock.store(dock); }
void SetPower(UiPower* power) { ReplaceWhenIdle(gPower, power); }

void RevealInBackground(std::vector<std::string> paths, std::function<void(bool)> done) {
    RunSlowCall<bool>([paths = std::move(paths)] { return Desktop().Reveal(paths); }, std::move(done), "reveal");
}

void OpenWithDefaultAppInBackground(std::string path, std::function<void(bool)> done) {
    RunSlowCall<bool>([path = std::move(path)] { return Desktop().OpenWithDefaultApp(path); }, std::move(done),
                      "opening a file");
}

void OpenURLInBackground(std::string url, std::function<void(bool)> done) {
    RunSlowCall<bool>([url = std::move(url)] { return Desktop().OpenURL(url); }, std::move(done),
                      "opening an address");
}

void InhibitIdleSleepInBackground(std::string reason, std::function<void(std::optional<uint32_t>)> done) {
    RunSlowCall<std::optional<uint32_t>>([reason = std::move(reason)] { return Power().InhibitIdleSleep(reason); },
                                         std::move(done), "holding off idle sleep");
}

void ReleaseIdleSleepInBackground(uint32_t token) {
    // Release gives no answer, so a bool fills the result type RunSlowCall needs, and the empty
    // done means that nothing is posted.
    RunSlowCall<bool>(
        [token] {
            Power().Release(token);
            return true;
        },
        {}, "releasing idle sleep");
}

void SetUiErrorReporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard<std::mutex> lock(ReporterMutex());
    Reporter() = std::move(reporter);
}

void ReportUiError(const std::string& text) {
    // The reporter is copied under the lock and called after it is freed, so it may itself call
    // ReportUiError or SetUiErrorReporter without locking the mutex twice. A copy taken just
    // before a replacement can still run after it, so whatever a reporter captures must stay valid
    // that long.
    std::function<void(const std::string&)> r;
    {
        std::lock_guard<std::mutex> lock(ReporterMutex());
        r = Reporter();
    }
    if (r)
        r(text);
    else
        czplatform::LogToSystem("%s", text.c_str());
}

// An empty block does nothing and reports nothing. With where set to "reveal", a std::exception is
// reported as "reveal failed: " followed by its what() text.
void RunReportingErrors(const UiBlock& block, const char* where) {
    try {
        if (block)
            block();
    } catch (const std::exception& e) {
        ReportUiError(std::string(where) + " failed: " + e.what());
    } catch (...) {
        ReportUiError(std::string(where) + " failed with an exception of unknown type");
    }
}

}  // namespace czui
