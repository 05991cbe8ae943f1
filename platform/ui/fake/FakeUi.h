// Scriptable stand-ins for every service of the user-interface layer, for
// tests of the logic above it: windows and views that record what is done
// to them, presenters that answer alerts and file panels from a script, a
// desktop, dock and power service that remember their calls.  FakeUi
// installs a complete set and restores the previous services when it goes.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/UiHeadless.h"
#include "platform/ui/UiServices.h"

namespace czui::fake {

// One shared, ordered record of calls (windows, views and whatever the test
// adds itself).  Thread-safe.
class CallLog {
public:
    void Add(const std::string& entry);
    std::vector<std::string> Entries() const;
    // The entries that start with the prefix, in order.
    std::vector<std::string> With(const std::string& prefix) const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEntries;
};

// Numbers as the log writes them: whole numbers without decimals.
std::string Num(double v);
std::string Describe(const UiRect& r);  // "x,y wxh"
std::string Describe(const UiSize& s);  // "wxh"

class FakeView : public UiView {
public:
    explicit FakeView(std::string name, UiSize size = {300, 200}) : name(std::move(name)), size(size) {}
    UiSize FrameSize() const override { return size; }
    void SetFrameSize(UiSize s) override { size = s; }

    std::string name;
    UiSize size;
};

class FakeProgressView : public UiProgressView {
public:
    UiSize FrameSize() const override { return size; }
    void SetFrameSize(UiSize s) override { size = s; }
    void SetStatus(const std::string& text) override { status = text; }
    void StartIndeterminate() override { indeterminate = true; }
    void SetPercent(double p) override {
        indeterminate = false;
        percents.push_back(p);
    }

    UiSize size{400, 120};
    std::string status;
    bool indeterminate = false;
    std::vector<double> percents;  // every value set, in order
};

class FakeMessageView : public UiMessageView {
public:
    UiSize FrameSize() const override { return size; }
    void SetFrameSize(UiSize s) override { size = s; }
    void SetMessage(const std::string& text) override { message = text; }

    UiSize size{400, 120};
    std::string message;
};

class FakeWaitView : public UiWaitView {
public:
    UiSize FrameSize() const override { return size; }
    void SetFrameSize(UiSize s) override { size = s; }
    void SetMessage(const std::string& text) override { message = text; }
    void SetCancelVisible(bool v) override { cancelVisible = v; }
    void SetCancelHandler(std::function<void()> h) override { onCancel = std::move(h); }
    void StartAnimation() override { animating = true; }

    UiSize size{200, 40};
    std::string message;
    bool cancelVisible = true;
    bool animating = false;
    std::function<void()> onCancel;
};

class FakeToolkit;

// A window without a screen.  The frame is what was last set (first
// {100, 100, 500, 400}); the header strip adds headerHeight above the
// content.  Every change is written to the log as "window#N.<call>".
class FakeWindow : public UiWindow {
public:
    FakeWindow(FakeToolkit* toolkit, int number);
    ~FakeWindow() override;

    void SetDelegate(UiWindowDelegate* delegate) override { mDelegate = delegate; }
    UiRect Frame() const override { return frame; }
    void SetFrame(const UiRect& f, bool animate) override;
    UiRect ScreenFrame() const override { return screen; }
    UiRect ScreenFrameFor(const UiRect& frame) const override;
    void KeepOnScreen() override;
    UiRect FrameRectForContentRect(const UiRect& content) const override;
    void SetMinSize(UiSize size) override;
    void SetMaxSize(UiSize size) override;
    void SetContentView(UiView* view) override;
    void SetToolbar(UiView* toolbar) override;
    void SetTitle(const std::string& title) override;
    std::string Title() const override { return title; }
    bool HasHeaderButton(UiHeaderButton which) const override;
    void InstallHeaderButton(UiHeaderButton which) override;
    void SetHeaderButtonEnabled(UiHeaderButton which, bool enabled) override;
    void SetVisible(bool visible) override;
    bool IsVisible() const override { return visible; }
    void BringToFront() override;
    void Close() override;

    // What the user does.
    void UserClose() { Close(); }
    void PressEscape();
    bool PressKey(const UiKeyEvent& event);
    void ResignKey();
    void ClickHelp();
    void ClickConfig();
    // The user drags the window to a new frame (no log entry).
    void UserSetFrame(const UiRect& f) { frame = f; }

    int number;
    UiRect frame{100, 100, 500, 400};
    UiRect screen{0, 0, 1920, 1080};
    // Further screens beside the window's own (usable areas).
    std::vector<UiRect> otherScreens;
    double headerHeight = 28;
    UiSize minSize, maxSize;
    UiView* content = nullptr;
    UiView* toolbar = nullptr;
    std::string title;
    bool visible = false;
    bool closed = false;
    bool helpInstalled = false, configInstalled = false;
    bool helpEnabled = false, configEnabled = false;

private:
    void Log(const std::string& call);
    FakeToolkit* mToolkit;
    UiWindowDelegate* mDelegate = nullptr;
};

class FakeToolkit : public UiToolkit {
public:
    explicit FakeToolkit(CallLog* log) : log(log) {}

    std::unique_ptr<UiWindow> CreateWindow() override;
    std::unique_ptr<UiProgressView> CreateProgressView() override;
    std::unique_ptr<UiMessageView> CreateMessageView() override;
    std::unique_ptr<UiWaitView> CreateWaitView() override;
    void PopUpMenu(const UiMenu& menu, UiView* view, bool pullsDown) override;

    // Windows that exist now, oldest first.
    std::vector<FakeWindow*> Windows() const { return windows; }
    FakeWindow* LastWindow() const { return windows.empty() ? nullptr : windows.back(); }
    // The screen new windows are put on.
    UiRect screen{0, 0, 1920, 1080};
    // The item a popped-up menu answers with (by title); empty: none.
    std::deque<std::string> menuChoices;
    // Titles of the menus shown, with their item titles.
    std::vector<std::vector<std::string>> menusShown;

    CallLog* log;
    std::vector<FakeWindow*> windows;
    int windowsMade = 0;
    FakeProgressView* lastProgressView = nullptr;  // valid while its page lives
    FakeMessageView* lastMessageView = nullptr;
    FakeWaitView* lastWaitView = nullptr;
};

// Answers alerts from a script, in order.  An alert nobody scripted an
// answer for is counted as unexpected and answered as dismissed.
class ScriptedAlerts : public UiAlerts {
public:
    // Answers with the button of that title (the dismiss answer when the
    // alert has no such button), with its suppression box ticked or not.
    void AnswerWith(const std::string& buttonTitle, bool suppress = false);
    int RunModal(const UiAlert& alert) override;
    void BeginSheet(UiWindow* parent, const UiAlert& alert, std::function<void(int)> done) override;

    std::vector<UiAlert> shown;
    int unexpected = 0;

private:
    int Answer(const UiAlert& alert);
    std::deque<std::pair<std::string, bool>> mScript;
};

class ScriptedFilePanels : public UiFilePanels {
public:
    void AnswerOpen(UiOpenAnswer answer) { mOpen.push_back(std::move(answer)); }
    void AnswerSave(UiSaveAnswer answer) { mSave.push_back(std::move(answer)); }
    UiOpenAnswer RunOpen(const UiOpenPanel& panel) override;
    UiSaveAnswer RunSave(const UiSavePanel& panel) override;
    void BeginOpenSheet(UiWindow* parent, const UiOpenPanel& panel, std::function<void(UiOpenAnswer)> done) override;
    void BeginSaveSheet(UiWindow* parent, const UiSavePanel& panel, std::function<void(UiSaveAnswer)> done) override;

    std::vector<UiOpenPanel> opensShown;
    std::vector<UiSavePanel> savesShown;
    int unexpected = 0;

private:
    std::deque<UiOpenAnswer> mOpen;
    std::deque<UiSaveAnswer> mSave;
};

class FakeDesktop : public UiDesktop {
public:
    bool Reveal(const std::vector<std::string>& paths) override;
    bool OpenWithDefaultApp(const std::string& path) override;
    bool OpenURL(const std::string& url) override;
    czplatform::TrashStatus MoveToTrash(const std::string& path, int* err) override;
    std::string FileTypeDescription(const std::string& path) override;

    mutable std::mutex mutex;
    std::vector<std::string> revealed, opened, urlsOpened, trashed;
    // Answers; trash results by path (Trashed when not listed).
    bool openResult = true;
    std::map<std::string, czplatform::TrashStatus> trashResults;
    std::map<std::string, std::string> descriptions;
};

class FakeDock : public UiDock {
public:
    void ShowProgress(double fraction, bool paused) override;
    void HideProgress() override;

    std::vector<std::string> calls;  // "show 0.5", "show 0.5 paused", "hide"
};

class FakePower : public UiPower {
public:
    std::optional<uint32_t> InhibitIdleSleep(const std::string& reason) override;
    void Release(uint32_t token) override;

    bool refuse = false;
    std::set<uint32_t> held;
    uint32_t next = 1;
};

// Background runs queued until the test runs them (on its own thread).
class ManualBackground : public UiBackground {
public:
    void Run(UiBlock block) override;
    // Runs the oldest queued block; false when none waits.
    bool RunNext();
    size_t Pending() const;

private:
    mutable std::mutex mMutex;
    std::deque<UiBlock> mQueue;
};

// Installs a full set of fakes (background: real threads unless a
// ManualBackground is asked for) and restores the previous services when it
// goes.  The main loop is process-wide and lives on after the object (a late
// background thread may still post to it); a new FakeUi clears it.
class FakeUi {
public:
    explicit FakeUi(bool manualBackground = false);
    ~FakeUi();
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    // Runs posted blocks until the condition holds, waiting for posts from
    // other threads; false when it still does not hold after the time-out.
    bool RunUntil(const std::function<bool()>& condition, int timeoutMs = 10000);
    // Runs posted blocks until none is left (blocks that post again keep
    // it going, up to a limit of passes).
    void Drain();

    CallLog log;
    FakeToolkit toolkit{&log};
    HeadlessMainLoop& loop;
    MemoryUserDefaults defaults;
    ScriptedAlerts alerts;
    ScriptedFilePanels filePanels;
    FakeDesktop desktop;
    FakeDock dock;
    FakePower power;
    ManualBackground manual;

    // What was reported through ReportUiError while this set was installed.
    std::vector<std::string> Errors() const;

private:
    struct ErrorSink {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    bool mManual;
    std::shared_ptr<ErrorSink> mErrors = std::make_shared<ErrorSink>();
};

// The process-wide loop FakeUi installs.
HeadlessMainLoop& SharedTestLoop();

}  // namespace czui::fake

namespace czui {
// How test failures show rectangles and sizes (found by GoogleTest's printer).
inline void PrintTo(const UiRect& r, std::ostream* os) { *os << fake::Describe(r); }
inline void PrintTo(const UiSize& s, std::ostream* os) { *os << fake::Describe(s); }
}  // namespace czui
