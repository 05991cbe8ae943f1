/*
 * Replaces the user interface for tests: the fakes record the calls they get and answer from
 * values or scripts set beforehand. FakeWindow writes to its toolkit's CallLog and passes
 * simulated keys and clicks to its delegate, while scripted alerts and file panels use up one
 * queued answer per call. Sheet answers arrive as posts, so a test must run the loop, for instance
 * with Drain or RunUntil, before it sees them. FakeUi installs the set in its constructor and
 * takes it out in its destructor, leaving only the shared loop in place.
 */
#include "platform/ui/fake/FakeUi.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace czui::fake {

void CallLog::Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
}

std::vector<std::string> CallLog::Entries() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

// Compares the start of each entry only, so "window#1" also finds the entries of window#10 and
// "window#1." does not. An empty prefix returns every entry.
std::vector<std::string> CallLog::With(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    for (const std::string& e : mEntries)
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

void CallLog::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}

// Gives log text a stable form: 12.0 becomes "12", 0.5 stays "0.5", and 1234.5678 becomes
// "1234.57" because %g keeps six significant digits. Values from 1e30 up, kUiNoSizeLimit included,
// read "max".
std::string Num(double v) {
    if (v >= 1e30)
        return "max";
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        snprintf(buf, sizeof buf, "%.0f", v);
    else
        snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string Describe(const UiRect& r) {
    return Num(r.x) + "," + Num(r.y) + " " + Num(r.w) + "x" + Num(r.h);
}

std::string Describe(const UiSize& s) {
    return Num(s.w) + "x" + Num(s.h);
}

namespace {

std::string ViewName(UiView* v) {
    if (!v)
        return "none";
    if (auto* f = dynamic_cast<FakeView*>(v))
        return f->name;
    if (dynamic_cast<FakeProgressView*>(v))
        return "progress";
    if (dynamic_cast<FakeMessageView*>(v))
        return "message";
    if (dynamic_cast<FakeWaitView*>(v))
        return "wait";
    return "view";
}

const char* ButtonName(UiHeaderButton b) {
    return b == UiHeaderButton::Help ? "help" : "config";
}

}  // namespace

// ---------------------------------------------------------------- window

FakeWindow::FakeWindow(FakeToolkit* toolkit, int number) : number(number), mToolkit(toolkit) {
    // The screen is copied, so a later change to toolkit->screen does not reach this window. The
    // toolkit keeps a plain pointer that the destructor removes, so it must outlive the windows it
    // made.
    screen = toolkit->screen;
    toolkit->windows.push_back(this);
}

FakeWindow::~FakeWindow() {
    auto& w = mToolkit->windows;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
}

void FakeWindow::Log(const std::string& call) {
    if (mToolkit->log)
        mToolkit->log->Add("window#" + std::to_string(number) + "." + call);
}

void FakeWindow::SetFrame(const UiRect& f, bool) {
    frame = f;
    Log("SetFrame(" + Describe(f) + ")");
}

UiRect FakeWindow::ScreenFrameFor(const UiRect& f) const {
    UiRect best = screen;
    double bestArea = f.SharedArea(screen);
    for (const UiRect& other : otherScreens) {
        const double area = f.SharedArea(other);
        // Strictly greater, so a tie keeps the earlier screen and a frame that covers none keeps
        // screen. With screens 0,0 1920x1080 and 1920,0 1920x1080, a frame 1800,0 400x300 shares
        // 120 x 300 = 36000 with the first and 280 x 300 = 84000 with the second, which wins.
        if (area > bestArea) {
            best = other;
            bestArea = area;
        }
    }
    return best;
}

// A frame 1700,900 400x300 on a screen 0,0 1920x1080 moves to 1520,780 and keeps its size.
void FakeWindow::KeepOnScreen() {
    // On the screen the window covers most, as a toolkit tells it.
    frame = frame.FittedInto(ScreenFrameFor(frame));
    Log("KeepOnScreen");
}

UiRect FakeWindow::FrameRectForContentRect(const UiRect& content) const {
    // The header is added on top and the bottom edge stays: with a headerHeight of 40, content
    // 100,200 300x100 gives 100,160 300x140, both ending at y 300.
    return UiRect{content.x, content.y - headerHeight, content.w, content.h + headerHeight};
}

void FakeWindow::SetMinSize(UiSize size) {
    minSize = size;
    Log("SetMinSize(" + Describe(size) + ")");
}

void FakeWindow::SetMaxSize(UiSize size) {
    maxSize = size;
    Log("SetMaxSize(" + Describe(size) + ")");
}

void FakeWindow::SetContentView(UiView* view) {
    content = view;
    Log("SetContentView(" + ViewName(view) + ")");
}

void FakeWindow::SetToolbar(UiView* t) {
    toolbar = t;
    Log("SetToolbar(" + ViewName(t) + ")");
}

void FakeWindow::SetTitle(const std::string& t) {
    title = t;
    Log("SetTitle(" + t + ")");
}

bool FakeWindow::HasHeaderButton(UiHeaderButton which) const {
    return which == UiHeaderButton::Help ? helpInstalled : configInstalled;
}

void FakeWindow::InstallHeaderButton(UiHeaderButton which) {
    (which == UiHeaderButton::Help ? helpInstalled : configInstalled) = true;
    Log(std::string("InstallHeaderButton(") + ButtonName(which) + ")");
}

void FakeWindow::SetHeaderButtonEnabled(UiHeaderButton which, bool enabled) {
    (which == UiHeaderButton::Help ? helpEnabled : configEnabled) = enabled;
    Log(std::string("SetHeaderButtonEnabled(") + ButtonName(which) + "," + (enabled ? "on" : "off") + ")");
}

void FakeWindow::SetVisible(bool v) {
    visible = v;
    Log(std::string("SetVisible(") + (v ? "yes" : "no") + ")");
}

void FakeWindow::BringToFront() {
    visible = true;
    Log("BringToFront");
}

void FakeWindow::Close() {
    if (closed)
        return;
    // Set before the delegate is called, so a Close from inside WindowWillClose returns at once.
    // The visible flag is written after the delegate returns, so the delegate must not destroy the
    // window during this call.
    closed = true;
    Log("Close");
    if (mDelegate)
        mDelegate->WindowWillClose();
    visible = false;
}

void FakeWindow::PressEscape() {
    if (mDelegate && !closed)
        mDelegate->CancelOperation();
}

bool FakeWindow::PressKey(const UiKeyEvent& event) {
    return mDelegate && !closed && mDelegate->PerformKeyEquivalent(event);
}

void FakeWindow::ResignKey() {
    if (mDelegate && !closed)
        mDelegate->WindowDidResignKey();
}

void FakeWindow::ClickHelp() {
    if (mDelegate && helpInstalled && helpEnabled)
        mDelegate->HelpButtonPressed();
}

void FakeWindow::ClickConfig() {
    if (mDelegate && configInstalled && configEnabled)
        mDelegate->ConfigButtonPressed();
}

// ---------------------------------------------------------------- toolkit

std::unique_ptr<UiWindow> FakeToolkit::CreateWindow() {
    // Numbers come from a running count, not from the list of live windows, so a destroyed
    // window's number is not reused and log entries stay distinct.
    return std::make_unique<FakeWindow>(this, ++windowsMade);
}

std::unique_ptr<UiProgressView> FakeToolkit::CreateProgressView() {
    auto v = std::make_unique<FakeProgressView>();
    lastProgressView = v.get();
    return v;
}

std::unique_ptr<UiMessageView> FakeToolkit::CreateMessageView() {
    auto v = std::make_unique<FakeMessageView>();
    lastMessageView = v.get();
    return v;
}

std::unique_ptr<UiWaitView> FakeToolkit::CreateWaitView() {
    auto v = std::make_unique<FakeWaitView>();
    lastWaitView = v.get();
    return v;
}

void FakeToolkit::PopUpMenu(const UiMenu& menu, UiView*, bool) {
    std::vector<std::string> titles;
    for (const UiMenuItem& item : menu.items)
        titles.push_back(item.separator ? "-" : item.title);
    menusShown.push_back(titles);
    if (menuChoices.empty())
        return;
    // Copied because pop_front destroys the front element. The choice is used up even when no item
    // matches, and only the top level is searched, not submenus.
    const std::string choice = menuChoices.front();
    menuChoices.pop_front();
    for (const UiMenuItem& item : menu.items)
        if (!item.separator && item.enabled && item.title == choice && item.action) {
            item.action();
            return;
        }
}

// ---------------------------------------------------------------- dialogs

void ScriptedAlerts::AnswerWith(const std::string& buttonTitle, bool suppress) {
    mScript.emplace_back(buttonTitle, suppress);
}

int ScriptedAlerts::Answer(const UiAlert& alert) {
    shown.push_back(alert);
    const int dismissed = kUiAlertFirstButton + (alert.buttons.size() > 1 ? int(alert.buttons.size()) - 1 : 0);
    if (mScript.empty()) {
        ++unexpected;
        return dismissed;
    }
    const auto [title, suppress] = mScript.front();
    mScript.pop_front();
    // Only an alert with a suppression box can come back with it ticked.
    const int ticked = suppress && !alert.suppressionTitle.empty() ? kUiAlertSuppressed : 0;
    const std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    // With buttons "Save", "Discard" and "Cancel", the title "Cancel" gives kUiAlertFirstButton +
    // 2, with kUiAlertSuppressed or-ed in when ticked. The first of two equal titles wins; a title
    // that no button has falls through to the dismissal answer without raising unexpected.
    for (size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i] == title)
            return (kUiAlertFirstButton + int(i)) | ticked;
    return dismissed | ticked;
}

int ScriptedAlerts::RunModal(const UiAlert& alert) {
    return Answer(alert);
}

void ScriptedAlerts::BeginSheet(UiWindow*, const UiAlert& alert, std::function<void(int)> done) {
    // The script is read when the sheet begins, not when the block runs, so answers are handed out
    // in the order the alerts were opened.
    const int answer = Answer(alert);
    MainLoop().Post([done = std::move(done), answer] {
        if (done)
            done(answer);
    });
}

UiOpenAnswer ScriptedFilePanels::RunOpen(const UiOpenPanel& panel) {
    opensShown.push_back(panel);
    if (mOpen.empty()) {
        ++unexpected;
        return std::nullopt;
    }
    UiOpenAnswer a = std::move(mOpen.front());
    mOpen.pop_front();
    return a;
}

UiSaveAnswer ScriptedFilePanels::RunSave(const UiSavePanel& panel) {
    savesShown.push_back(panel);
    if (mSave.empty()) {
        ++unexpected;
        return std::nullopt;
    }
    UiSaveAnswer a = std::move(mSave.front());
    mSave.pop_front();
    return a;
}

void ScriptedFilePanels::BeginOpenSheet(UiWindow*, const UiOpenPanel& panel, std::function<void(UiOpenAnswer)> done) {
    UiOpenAnswer a = RunOpen(panel);
    MainLoop().Post([done = std::move(done), a = std::move(a)] {
        if (done)
            done(a);
    });
}

void ScriptedFilePanels::BeginSaveSheet(UiWindow*, const UiSavePanel& panel, std::function<void(UiSaveAnswer)> done) {
    UiSaveAnswer a = RunSave(panel);
    MainLoop().Post([done = std::move(done), a = std::move(a)] {
        if (done)
            done(a);
    });
}

// ---------------------------------------------------------------- desktop, dock, power

bool FakeDesktop::Reveal(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex);
    revealed.insert(revealed.end(), paths.begin(), paths.end());
    return openResult;
}

bool FakeDesktop::OpenWithDefaultApp(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(path);
    return openResult;
}

bool FakeDesktop::OpenURL(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    urlsOpened.push_back(url);
    return openResult && IsOpenableURL(url);
}

czplatform::TrashStatus FakeDesktop::MoveToTrash(const std::string& path, int* err) {
    std::lock_guard<std::mutex> lock(mutex);
    trashed.push_back(path);
    auto it = trashResults.find(path);
    // A path without an entry in trashResults counts as trashed. A caller that passes err gets
    // EACCES for Failed and 0 for any other status.
    const czplatform::TrashStatus s = it == trashResults.end() ? czplatform::TrashStatus::Trashed : it->second;
    if (err)
        *err = s == czplatform::TrashStatus::Failed ? EACCES : 0;
    return s;
}

std::string FakeDesktop::FileTypeDescription(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = descriptions.find(path);
    return it == descriptions.end() ? std::string() : it->second;
}

void FakeDock::ShowProgress(double fraction, bool paused) {
    calls.push_back("show " + Num(fraction) + (paused ? " paused" : ""));
}

void FakeDock::HideProgress() {
    calls.push_back("hide");
}

std::optional<uint32_t> FakePower::InhibitIdleSleep(const std::string&) {
    if (refuse)
        return std::nullopt;
    held.insert(next);
    return next++;
}

void FakePower::Release(uint32_t token) {
    held.erase(token);
}

// Nothing runs until RunNext is called, so a test can look at the state between start and finish.
// A slow call queued here has not raised its running count yet, so SetDesktop and SetPower do not
// wait for it.
void ManualBackground::Run(UiBlock block) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(block));
}

bool ManualBackground::RunNext() {
    UiBlock block;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQueue.empty())
            return false;
        block = std::move(mQueue.front());
        mQueue.pop_front();
    }
    // Runs on the caller's thread with the mutex free, so the block may queue more work through
    // Run.
    block();
    return true;
}

size_t ManualBackground::Pending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

// ---------------------------------------------------------------- the whole set

HeadlessMainLoop& SharedTestLoop() {
    static HeadlessMainLoop* loop = new HeadlessMainLoop;
    return *loop;
}

FakeUi::FakeUi(bool manualBackground) : loop(SharedTestLoop()), mManual(manualBackground) {
    // Drops blocks posted after the previous set's destructor cleared the loop, such as the answer
    // of a slow call that ended late.
    loop.Clear();
    SetToolkit(&toolkit);
    SetMainLoop(&loop);
    SetUserDefaults(&defaults);
    SetAlerts(&alerts);
    SetFilePanels(&filePanels);
    SetDesktop(&desktop);
    SetDock(&dock);
    SetPower(&power);
    SetBackground(mManual ? static_cast<UiBackground*>(&manual) : nullptr);
    // The reporter shares ownership of the sink, because ReportUiError may still be calling a copy
    // of it after this set is gone.
    std::shared_ptr<ErrorSink> sink = mErrors;
    SetUiErrorReporter([sink](const std::string& text) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->texts.push_back(text);
    });
}

FakeUi::~FakeUi() {
    // Blocks still queued may hold windows of this set's toolkit.
    loop.Clear();
    SetUiErrorReporter(nullptr);
    SetToolkit(nullptr);
    SetUserDefaults(nullptr);
    SetAlerts(nullptr);
    SetFilePanels(nullptr);
    // This and SetPower wait for running slow calls, which may still be using this set's fakes.
    SetDesktop(nullptr);
    SetDock(nullptr);
    SetPower(nullptr);
    SetBackground(nullptr);
    // The loop stays installed: it is process-wide and outlives this set.
}

std::vector<std::string> FakeUi::Errors() const {
    std::lock_guard<std::mutex> lock(mErrors->mutex);
    return mErrors->texts;
}

bool FakeUi::RunUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return condition();
        // Capped at 50 ms because the condition may depend on something that posts no block, such
        // as a flag set by a background thread. With a timeout of 120 ms and no posts, the waits
        // are at most 50, 50 and about 20 ms.
        loop.WaitAndRun(int(std::min<int64_t>(left.count(), 50)));
    }
    return true;
}

void FakeUi::Drain() {
    // Blocks posted during a pass are left for the next one, so passes repeat until one runs
    // nothing; the limit of 1000 stops blocks that keep posting themselves. Nothing waits here, so
    // posts that background threads make later are not picked up.
    for (int pass = 0; pass < 1000 && loop.RunPending() > 0; ++pass) {
    }
}

}  // namespace czui::fake
