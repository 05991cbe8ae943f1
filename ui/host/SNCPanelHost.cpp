/*
 * Drives a window through a series of panels, from the first switch to the deferred cleanup after
 * the window closes. setCurrentPanel passes to SwitchPanel, which stores the old frame, notifies
 * both panels, sets size limits, embeds the new view and sizes the window by size class. The
 * window is made on first use; that step also enters the host in the registry, which keeps it
 * alive until windowClosed removes it. Calls coming from the window mostly pass through Guarded,
 * so that a throwing panel is logged there. CZPanelHost adds its title rule and queues a new
 * launcher when another kind of panel's window closes.
 */
#include "ui/host/SNCPanelHost.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "base/process/XBlockRunner.h"
#include "platform/ui/UiServices.h"

using czui::UiRect;
using czui::UiSize;

namespace {

// The registry of open hosts (main thread only).
std::vector<std::shared_ptr<SNCPanelHostBase>>& Registry() {
    // Allocated once and not freed, so no static destructor tears down hosts that are still open
    // at program exit.
    static auto* hosts = new std::vector<std::shared_ptr<SNCPanelHostBase>>;
    return *hosts;
}

std::function<void()>& LastHostClosedHandler() {
    static auto* handler = new std::function<void()>;
    return *handler;
}

std::function<SNCPanelPtr()>& LauncherFactory() {
    static auto* factory = new std::function<SNCPanelPtr()>;
    return *factory;
}

// Set by CloseAllForQuit and cleared by ReleaseAllHosts; while it is set, a closing window brings
// no launcher back.
bool gQuitting = false;

// Rethrows the stored exception, since that is how its type is regained. A null pointer gives "no
// exception" instead of a rethrow.
std::string ExceptionText(std::exception_ptr error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
    return "no exception";
}

// Window frame numbers as "%i": truncated toward zero, kept within int.
int Truncated(double v) {
    // NaN is the one value unequal to itself. It and the two limits are handled before the cast
    // because converting a double outside int's range is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    // The cast drops the fraction: 12.9 becomes 12 and -12.9 becomes -12.
    return int(v);
}

// A number the way the saved sizes are read: leading numeric text, anything
// else 0.
float LeadingFloat(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtof reads "12abc" as 12 and leaves end at s when there is no number, as in "abc" or an
    // empty part. It also accepts "inf" and "nan", which is why IsPlausibleFrame tests for finite
    // values.
    const float v = strtof(s, &end);
    return end == s ? 0.0f : v;
}

// The largest number a saved frame may hold: far beyond any arrangement of
// screens (X11 has 16-bit coordinates).  A larger one, or one that is no
// number at all, comes from a damaged entry.
constexpr double kLargestFrameNumber = 65535;

// A saved frame that a window can take: finite numbers within the limit and
// a width and height above 0.
bool IsPlausibleFrame(const UiRect& r) {
    // The finite test is needed beside the limit: a comparison with NaN is false, so NaN would
    // pass the size check alone.
    for (const double v : {r.x, r.y, r.w, r.h})
        if (!std::isfinite(v) || std::fabs(v) > kLargestFrameNumber)
            return false;
    return r.w > 0 && r.h > 0;
}

// Runs a delegate call coming from the window; what it throws is logged
// here because the toolkit's event handling must not see it.
template <class F>
auto Guarded(const char* what, F f) -> decltype(f()) {
    // On an exception the result is a value-initialized one: false for a bool call, nothing for a
    // void call.
    try {
        return f();
    } catch (...) {
        czui::ReportUiError(std::string("Panel host: ") + what + " failed: " + ExceptionText(std::current_exception()));
    }
    return decltype(f())();
}

}  // namespace

// A frame of 100.9, -20.5, 640, 480 is written as "100 -20 640 480".
std::string SavedFrameText(const UiRect& frame) {
    return std::to_string(Truncated(frame.x)) + " " + std::to_string(Truncated(frame.y)) + " " +
           std::to_string(Truncated(frame.w)) + " " + std::to_string(Truncated(frame.h));
}

std::optional<UiRect> ParseSavedFrame(const std::string& saved) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each single blank, so neighbouring blanks produce an empty part that reads as 0:
    // "10  20 30" counts as four parts, 10, 0, 20 and 30. A trailing blank after four numbers
    // makes a fifth part, and the text is refused.
    for (;;) {
        const size_t blank = saved.find(' ', start);
        parts.push_back(saved.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    if (parts.size() != 4)
        return std::nullopt;
    const UiRect r{LeadingFloat(parts[0]), LeadingFloat(parts[1]), LeadingFloat(parts[2]), LeadingFloat(parts[3])};
    if (!IsPlausibleFrame(r))
        return std::nullopt;
    return r;
}

// ---------------------------------------------------------------- creation

std::shared_ptr<SNCPanelHostBase> SNCPanelHostBase::newWindow() {
    return Make<SNCPanelHostBase>();
}

SNCPanelHostBase::~SNCPanelHostBase() {
    // The window holds this host as its delegate, so the link is cut before the members are
    // destroyed and no late window event reaches a dying host.
    if (mWindow)
        mWindow->SetDelegate(nullptr);
}

czui::UiWindow& SNCPanelHostBase::mainWindow() {
    // mWindow is set before windowDidLoad runs, because code called from there may ask for
    // mainWindow() again and must find the window instead of making a second one.
    if (!mWindow) {
        mWindow = czui::Toolkit().CreateWindow();
        mWindow->SetDelegate(this);
        windowDidLoad();
    }
    return *mWindow;
}

// Enters the host in the registry, from where it is kept alive. shared_from_this needs an owning
// shared_ptr, so mainWindow() must not be called from a constructor.
void SNCPanelHostBase::windowDidLoad() {
    auto& reg = Registry();
    const auto self = shared_from_this();
    if (std::find(reg.begin(), reg.end(), self) == reg.end())
        reg.push_back(self);
    // A new host still has an empty size class, so this returns without touching the frame;
    // SwitchPanel applies the saved size once the panel has named its class.
    applySizeClass(mSizeClass, true);
}

// ---------------------------------------------------------------- switching

void SNCPanelHostBase::setCurrentPanel(SNCPanelPtr panel) {
    if (mClosed)
        return;
    // A failure in any panel callback during the switch ends here: the caller of setCurrentPanel
    // sees no exception unless panelSwitchError itself throws.
    try {
        SwitchPanel(panel);
    } catch (...) {
        // The window goes at once; the failure is logged and handed on.
        const std::exception_ptr error = std::current_exception();
        czui::ReportUiError("Panel switch failed, closing the window: " + ExceptionText(error));
        // Close gets its own try so that a second failure cannot keep the first one from reaching
        // panelSwitchError.
        try {
            if (mWindow)
                mWindow->Close();
        } catch (...) {
            czui::ReportUiError("Closing the window after a failed panel switch failed too: " +
                                ExceptionText(std::current_exception()));
        }
        panelSwitchError(error);
    }
}

// The steps depend on their order: mCurrentPanel stays the old panel until its close notice is
// sent and its deferred release is queued, while title, limits and view already come from the new
// one.
void SNCPanelHostBase::SwitchPanel(const SNCPanelPtr& panel) {
    // Must come before mSizeClass changes below, or the old panel's frame would be stored under
    // the new panel's class.
    saveSize();
    if (!panel) {
        mainWindow().Close();
        return;
    }
    // Showing the current panel again just saves the size; neither panel callbacks nor the
    // window's content are touched.
    if (panel == mCurrentPanel)
        return;
    czui::UiWindow& window = mainWindow();
    panel->panelWillBecomeVisible();
    sendPanelWillClose();
    setViewToEmpty();
    const bool resizable = panel->panelResizable().value_or(true);
    czui::UiView* view = getPanelView(panel.get());
    if (resizable) {
        const UiSize min = panel->panelMinSize().value_or(UiSize{0, 0});
        // Panels give sizes of their content; the window limits are for the whole frame, so the
        // size is converted first.
        window.SetMinSize(transformViewRect(UiRect{0, 0, min.w, min.h}).Size());
        window.SetMaxSize(UiSize{czui::kUiNoSizeLimit, czui::kUiNoSizeLimit});
    } else {
        // Equal minimum and maximum pin the window to the frame around the view's present size. A
        // panel without a view counts as 0 by 0.
        const UiSize fixed = transformViewSize(view ? view->FrameSize() : UiSize{0, 0});
        window.SetMinSize(fixed);
        window.SetMaxSize(fixed);
    }
    if (mCurrentPanel) {
        // The replaced panel lives until the main loop's next pass, so that a
        // panel may replace itself from inside its own action.
        SNCPanelPtr old = mCurrentPanel;
        // The block has no work to do; its captured copy holds the old panel until the block has
        // run and is destroyed.
        RunBlockOnMainThread([old] {});
    }
    window.SetTitle(windowTitleFromPanel(panel.get()));
    const bool sizeToHost = panel->panelSizeToHost().value_or(false);
    if (mPanelView) {
        mPanelView = nullptr;
        window.SetContentView(nullptr);
    }
    mCurrentPanel = panel;

    // Four cases follow. The same class keeps the window as it is; a new class takes its saved
    // frame, or the view's size if none is usable; no class with size-to-host keeps the current
    // size; otherwise the window is fitted to the view.
    const std::string sizeClass = panel->panelSizeClass().value_or(std::string());
    if (!sizeClass.empty() && sizeClass == mSizeClass) {
        setPanelView(view);
    } else if (!sizeClass.empty()) {
        // Set before applySizeClass, which looks up the saved frame through sizeSaveKey, and that
        // builds its key from mSizeClass rather than from the argument.
        mSizeClass = sizeClass;
        if (applySizeClass(sizeClass, false))
            setPanelView(view);
        else
            setViewAndResize(view);
    } else if (sizeToHost) {
        // The window size keeps being tracked under the previous class.
        setPanelView(view);
    } else {
        // With an empty class saveSize does nothing, so this panel's size does not overwrite the
        // previous class's entry.
        mSizeClass.clear();
        const std::optional<UiSize> preferred = panel->panelPreferredSize();
        if (view && preferred && (preferred->w > 0 || preferred->h > 0)) {
            const UiSize own = view->FrameSize();
            // Each side is chosen separately: a preferred 300 by 0 on a view of 200 by 150 gives
            // 300 by 150.
            view->SetFrameSize(UiSize{preferred->w > 0 ? preferred->w : own.w, preferred->h > 0 ? preferred->h : own.h});
        }
        setViewAndResize(view);
    }

    window.SetToolbar(panel->panelToolbar());
    window.SetVisible(true);
    panel->panelDidBecomeVisible();
    // A panel that does not claim to be root leaves the earlier root in place. The host holds that
    // root strongly, so it survives being replaced and can be shown again.
    if (panel->panelIsRoot().value_or(false))
        mRootPanel = panel;
    panel->panelAttachedToHost(shared_from_this());
    // Reads help and configuration state from mCurrentPanel, so it has to follow the assignment
    // above.
    updateFrame();
    // Whatever the window manager makes of the size and place asked for
    // above, and however the new page grows, the whole window stays on the
    // screen.
    window.KeepOnScreen();
}

void SNCPanelHostBase::sendPanelWillClose() {
    if (mCurrentPanel)
        mCurrentPanel->panelWillClose();
}

// The target is told while mCurrentPanel is still the panel being left. If that notice throws, it
// is logged and the switch goes ahead. A null panel skips the notice and closes the window.
void SNCPanelHostBase::panelBacktraceTo(SNCPanelPtr panel) {
    if (panel)
        Guarded("going back", [&] { panel->panelBeforeBacktraceFrom(mCurrentPanel); });
    setCurrentPanel(panel);
}

bool SNCPanelHostBase::returnToRoot() {
    if (!mRootPanel)
        return false;
    // The true that follows says that a root existed, not that it was shown: setCurrentPanel
    // handles a failed switch itself.
    panelBacktraceTo(mRootPanel);
    return true;
}

void SNCPanelHostBase::returnToRootOrClose() {
    if (!returnToRoot())
        mainWindow().Close();
}

void SNCPanelHostBase::panelNameChanged() {
    // Tests mWindow instead of calling mainWindow(), which would create a window just to set its
    // title.
    if (mCurrentPanel && mWindow)
        mWindow->SetTitle(windowTitleFromPanel(mCurrentPanel.get()));
}

bool SNCPanelHostBase::isCurrentPanelWorking() {
    return mCurrentPanel && mCurrentPanel->panelIsWorking().value_or(false);
}

bool SNCPanelHostBase::isCurrentPanelLauncher() {
    return mCurrentPanel && mCurrentPanel->panelIsLauncher().value_or(false);
}

// An empty host permits opening files, whereas a panel that gives no answer forbids it.
bool SNCPanelHostBase::canOpenFileNow() {
    if (!mCurrentPanel)
        return true;
    return mCurrentPanel->panelAllowsOpenFileMenu().value_or(false);
}

czui::UiView* SNCPanelHostBase::getPanelView(SNCPanel* panel) {
    return panel ? panel->panelView() : nullptr;
}

std::optional<std::string> SNCPanelHostBase::getPanelTitle(SNCPanel* panel) {
    if (!panel)
        return std::nullopt;
    // A name the panel supplies wins even when it is an empty string; an empty title() counts as
    // no title.
    if (std::optional<std::string> name = panel->panelName())
        return name;
    if (!panel->title().empty())
        return panel->title();
    return std::nullopt;
}

std::string SNCPanelHostBase::windowTitleFromPanel(SNCPanel* panel) {
    return getPanelTitle(panel).value_or("untitled");
}

std::optional<std::string> SNCPanelHostBase::currentHelpURL() {
    if (mCurrentPanel)
        if (std::optional<std::string> url = mCurrentPanel->panelHelpURL())
            return url;
    return defaultHelpURL();
}

void SNCPanelHostBase::showHelp() {
    Guarded("help", [&] {
        // The callback captures its own copy of the URL and no host, so it stays valid if the
        // answer arrives after the host is gone.
        if (std::optional<std::string> url = currentHelpURL())
            czui::OpenURLInBackground(*url, [url = *url](bool opened) {
                if (!opened)
                    czui::ReportUiError("Panel host: the help page " + url + " could not be opened");
            });
    });
}

void SNCPanelHostBase::showConfig() {
    Guarded("configuration", [&] {
        if (mCurrentPanel && mCurrentPanel->panelCanConfigure())
            mCurrentPanel->panelConfigure();
    });
}

bool SNCPanelHostBase::validateMenuItem(SNCMenuAction action) {
    if (action == SNCMenuAction::ShowConfig)
        return mCurrentPanel && mCurrentPanel->panelCanConfigure();
    return true;
}

void SNCPanelHostBase::cancelOperation() {
    Guarded("Escape", [&] {
        if (mCurrentPanel)
            mCurrentPanel->panelCancel();
    });
}

bool SNCPanelHostBase::panelHostPerformKeyEquivalent(const czui::UiKeyEvent& event) {
    return Guarded("key equivalent", [&] {
        // The local copy keeps the panel alive through the call even if the key press makes it
        // replace itself. A throwing panel yields false, so the key counts as not consumed.
        SNCPanelPtr panel = mCurrentPanel;
        return panel && panel->panelPerformKeyEquivalent(event);
    });
}

void SNCPanelHostBase::WindowDidResignKey() {
    Guarded("resign key", [&] {
        if (mCurrentPanel)
            mCurrentPanel->panelWindowDidResignKey();
    });
}

void SNCPanelHostBase::panelSwitchError(std::exception_ptr) {}

// ---------------------------------------------------------------- sizes

UiRect SNCPanelHostBase::transformViewRect(const UiRect& content) {
    return mainWindow().FrameRectForContentRect(content);
}

UiSize SNCPanelHostBase::transformViewSize(UiSize content) {
    return transformViewRect(UiRect{0, 0, content.w, content.h}).Size();
}

void SNCPanelHostBase::resizeWindowToFit(UiSize content) {
    resizeWindow(transformViewSize(content));
}

void SNCPanelHostBase::resizeWindow(UiSize size) {
    czui::UiWindow& window = mainWindow();
    const UiRect f = window.Frame();
    const UiRect screen = window.ScreenFrame();
    // The window keeps its centre as long as it stays on the screen: a
    // larger page pushes it back from the right and bottom edges, so no
    // control ends up out of reach.  The y axis points down; the top edge
    // (with the title bar) wins over the bottom when the window is taller
    // than the screen.
    const double w = std::min(size.w, screen.w);
    // Half the difference goes to each side: at x 100, growing from 400 to 600 wide gives x 0.
    double x = f.x + (f.w - size.w) * 0.5;
    double y = f.y + (f.h - size.h) * 0.5;
    // The inner min holds the right or bottom edge and the outer max then has the last word for
    // the left or top. On a screen from 0 to 1000, a window at y 600 growing from 300 to 700 high
    // first gets y 400, then 300.
    x = std::max(std::min(x, screen.x + screen.w - w), screen.x);
    y = std::max(std::min(y, screen.y + screen.h - size.h), screen.y);
    window.SetFrame(UiRect{x, y, w, size.h}, true);
}

// Keeps a plain pointer and takes no ownership, so the view must outlive its stay in the window.
void SNCPanelHostBase::setPanelView(czui::UiView* view) {
    if (view == mPanelView)
        return;
    mPanelView = view;
    mainWindow().SetContentView(view);
}

// Takes the content out first, so the view's own size is read and the window fitted to it before
// the view is embedded.
void SNCPanelHostBase::setViewAndResize(czui::UiView* view) {
    setViewToEmpty();
    resizeWindowToFit(view ? view->FrameSize() : UiSize{0, 0});
    setPanelView(view);
}

std::string SNCPanelHostBase::sizeSaveKey() const {
    return "autosave-size-" + mSizeClass;
}

// Checks mWindow directly, so a host that was never shown neither creates a window nor writes an
// entry.
void SNCPanelHostBase::saveSize() {
    if (mSizeClass.empty() || !mWindow)
        return;
    czui::UserDefaults().SetString(sizeSaveKey(), SavedFrameText(mWindow->Frame()));
}

// Returns false when there is no usable saved frame, and the caller then picks the size. The
// argument is just tested for being empty; the key comes from mSizeClass, so both must name the
// same class.
bool SNCPanelHostBase::applySizeClass(const std::string& sizeClass, bool initial) {
    if (sizeClass.empty())
        return false;
    const std::optional<std::string> saved = czui::UserDefaults().GetString(sizeSaveKey());
    if (!saved)
        return false;
    const std::optional<UiRect> frame = ParseSavedFrame(*saved);
    if (!frame)
        return false;
    const UiRect& r = *frame;
    czui::UiWindow& window = mainWindow();
    // During a switch, a frame wholly off the window's present screen is refused; the initial load
    // skips this test and relies on the fitting below.
    if (!initial && !r.Intersects(window.ScreenFrame()))
        return false;
    // A frame saved on a larger or since removed screen is made no larger
    // than this one and moved wholly onto it.
    window.SetFrame(r.FittedInto(window.ScreenFrameFor(r)), true);
    return true;
}

// Buttons are installed when first needed and afterwards just enabled or disabled: moving from a
// panel with help to one without leaves the help button in place but disabled.
void SNCPanelHostBase::updateFrame() {
    czui::UiWindow& window = mainWindow();
    const std::optional<std::string> url = currentHelpURL();
    const bool configurable = mCurrentPanel && mCurrentPanel->panelCanConfigure();
    if (url && !window.HasHeaderButton(czui::UiHeaderButton::Help))
        window.InstallHeaderButton(czui::UiHeaderButton::Help);
    if (configurable && !window.HasHeaderButton(czui::UiHeaderButton::Config))
        window.InstallHeaderButton(czui::UiHeaderButton::Config);
    if (window.HasHeaderButton(czui::UiHeaderButton::Help))
        window.SetHeaderButtonEnabled(czui::UiHeaderButton::Help, url.has_value());
    if (window.HasHeaderButton(czui::UiHeaderButton::Config))
        window.SetHeaderButtonEnabled(czui::UiHeaderButton::Config, configurable);
}

// ---------------------------------------------------------------- closing

void SNCPanelHostBase::WindowWillClose() {
    Guarded("closing the window", [&] { windowWillClose(); });
}

void SNCPanelHostBase::windowWillClose() {
    if (mClosed)
        return;
    // Set before the panel is told, so a close or a switch started from panelWillClose returns at
    // once.
    mClosed = true;
    saveSize();
    // A throwing panel is logged here so that the cleanup below is still queued and the host
    // leaves the registry.
    try {
        sendPanelWillClose();
    } catch (...) {
        czui::ReportUiError("A panel failed while its window closed: " + ExceptionText(std::current_exception()));
    }
    auto self = shared_from_this();
    // Deferred because cleanup may drop the last lasting reference to the host, and with it the
    // window that is still inside its close call. The captured self keeps the host alive until
    // then.
    RunBlockOnMainThread([self] { self->windowClosed(); });
}

void SNCPanelHostBase::windowClosed() {
    mCurrentPanel.reset();
    mRootPanel.reset();
    auto& reg = Registry();
    // The queued block still holds the host, so erasing it here does not destroy it in the middle
    // of this method.
    reg.erase(std::remove(reg.begin(), reg.end(), shared_from_this()), reg.end());
    if (reg.empty() && LastHostClosedHandler())
        LastHostClosedHandler()();
}

// ---------------------------------------------------------------- registry

std::vector<std::shared_ptr<SNCPanelHostBase>> SNCPanelHostBase::allInstances() {
    // Returns a copy, so callers can open or close hosts while looping without invalidating their
    // iteration.
    return Registry();
}

std::shared_ptr<SNCPanelHostBase> SNCPanelHostBase::findLauncher() {
    for (const auto& host : allInstances())
        if (host->isCurrentPanelLauncher())
            return host;
    return nullptr;
}

void SNCPanelHostBase::SetLastHostClosedHandler(std::function<void()> handler) {
    LastHostClosedHandler() = std::move(handler);
}

void SNCPanelHostBase::CloseAllForQuit() {
    // Set before the first Close, because CZPanelHost::windowWillClose consults it to decide on
    // bringing back the launcher.
    gQuitting = true;
    for (const auto& host : allInstances())
        if (host->mWindow && !host->mClosed)
            host->mWindow->Close();
}

bool SNCPanelHostBase::IsQuitting() {
    return gQuitting;
}

void SNCPanelHostBase::ReleaseAllHosts() {
    std::vector<std::shared_ptr<SNCPanelHostBase>> hosts;
    // The registry is emptied first, so code run by the releases below finds no hosts in it.
    // Neither panelWillClose nor the last-host handler is called from here.
    hosts.swap(Registry());
    for (const auto& host : hosts) {
        host->mCurrentPanel.reset();
        host->mRootPanel.reset();
    }
    gQuitting = false;
}

// ---------------------------------------------------------------- CZPanelHost

std::shared_ptr<CZPanelHost> CZPanelHost::newWindow() {
    return newWindowInternal();
}

// The first switch makes the window and registers the host. Without a factory or panel, the
// returned host has no window and is not registered.
std::shared_ptr<CZPanelHost> CZPanelHost::newWindowInternal() {
    auto host = Make<CZPanelHost>();
    const std::function<SNCPanelPtr()>& factory = LauncherFactory();
    SNCPanelPtr launcher = factory ? factory() : nullptr;
    if (launcher)
        host->setCurrentPanel(launcher);
    else
        czui::ReportUiError("No launcher panel to show");
    return host;
}

// Not registered until its window is made, so the caller must hold the returned pointer until a
// panel is shown.
std::shared_ptr<CZPanelHost> CZPanelHost::newEmptyWindow() {
    return Make<CZPanelHost>();
}

void CZPanelHost::SetLauncherFactory(std::function<SNCPanelPtr()> factory) {
    LauncherFactory() = std::move(factory);
}

// An empty title gives kProductName alone, a title containing it stays as it is, and "Score"
// becomes kProductName followed by " - Score".
std::string CZPanelHost::windowTitleFromPanel(SNCPanel* panel) {
    const std::string t = getPanelTitle(panel).value_or(std::string());
    if (t.empty())
        return kProductName;
    if (t.find(kProductName) != std::string::npos)
        return t;
    return std::string(kProductName) + " - " + t;
}

void CZPanelHost::windowWillClose() {
    // Decided before the base call, which sets the closed flag tested here. The launcher block is
    // also queued ahead of windowClosed; run in that order, the new host is registered before this
    // one leaves, so the registry does not become empty in between.
    if (!isWindowClosed() && !isCurrentPanelLauncher() && !suppressReturnToLauncher && !IsQuitting())
        RunBlockOnMainThread([] {
            // Tested again because quitting may have begun between queuing this block and running
            // it.
            if (!IsQuitting())
                CZPanelHost::newWindow();
        });
    SNCPanelHostBase::windowWillClose();
}

void AlertSettingsNotSaved(SNCPanelHostBase* host) {
    czui::UiAlert alert;
    alert.message = "The options could not be saved.";
    alert.informative = "The settings file cannot be written. Your choices are kept; press OK to try again.";
    // Without a host the alert has no parent window. With one, mainWindow() creates the window if
    // it does not exist yet.
    czui::Alerts().BeginSheet(host ? &host->mainWindow() : nullptr, alert, nullptr);
}
