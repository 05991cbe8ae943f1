// The panel host: a window that shows one panel at a time and switches
// between panels inside the same window, keeps the window size per panel
// size class in the user defaults ("autosave-size-<class>"), puts help and
// configuration buttons in the window's header strip, routes Escape and key
// equivalents to the panel, and keeps a registry of the open hosts.
// CZPanelHost adds the program's title rule and brings the launcher back
// when a module window closes.
//
// Everything here runs on the main thread.  The registry holds the only
// lasting reference to a shown host: a creator may drop its reference once
// the first panel is shown.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UiWindow.h"
#include "ui/host/SNCPanel.h"

// A window frame as "autosave-size-<class>" keeps it: "x y w h", each
// truncated toward zero.  Reading takes the leading number of each of
// exactly four blank-separated parts and refuses a frame whose numbers are
// not finite, lie beyond 65535 in size, or whose width or height is not
// above 0.
std::string SavedFrameText(const czui::UiRect& frame);
std::optional<czui::UiRect> ParseSavedFrame(const std::string& saved);

// Menu actions whose state the host decides.
enum class SNCMenuAction { ShowConfig, Other };

class SNCPanelHostBase : public czui::UiWindowDelegate, public std::enable_shared_from_this<SNCPanelHostBase> {
public:
    // A new host; its window is made on first use (inside the first switch).
    static std::shared_ptr<SNCPanelHostBase> newWindow();
    ~SNCPanelHostBase() override;
    SNCPanelHostBase(const SNCPanelHostBase&) = delete;
    SNCPanelHostBase& operator=(const SNCPanelHostBase&) = delete;

    // Panel switching.  A null panel closes the window.  A closed host shows
    // nothing any more.
    void setCurrentPanel(SNCPanelPtr panel);
    SNCPanelPtr currentPanel() const { return mCurrentPanel; }
    SNCPanelPtr rootPanel() const { return mRootPanel; }
    // Back navigation: the target hears panelBeforeBacktraceFrom first.
    void panelBacktraceTo(SNCPanelPtr panel);
    bool returnToRoot();
    void returnToRootOrClose();
    // Re-reads the current panel's title into the window title.
    void panelNameChanged();

    bool isCurrentPanelWorking();
    bool isCurrentPanelLauncher();
    bool canOpenFileNow();
    SNCPanelPtr menuContextChain() const { return mCurrentPanel; }
    czui::UiView* getPanelView(SNCPanel* panel);
    std::optional<std::string> getPanelTitle(SNCPanel* panel);
    virtual std::string windowTitleFromPanel(SNCPanel* panel);
    std::optional<std::string> currentHelpURL();
    virtual std::optional<std::string> defaultHelpURL() { return std::nullopt; }

    void showHelp();
    void showConfig();
    bool validateMenuItem(SNCMenuAction action);
    void cancelOperation();
    bool panelHostPerformKeyEquivalent(const czui::UiKeyEvent& event);

    czui::UiWindow& mainWindow();
    bool isWindowClosed() const { return mClosed; }

    // Sizes.
    czui::UiRect transformViewRect(const czui::UiRect& content);
    czui::UiSize transformViewSize(czui::UiSize content);
    void resizeWindowToFit(czui::UiSize content);
    void resizeWindow(czui::UiSize frame);
    void setPanelView(czui::UiView* view);
    void setViewToEmpty() { setPanelView(nullptr); }
    void setViewAndResize(czui::UiView* view);
    std::string sizeSaveKey() const;
    void saveSize();
    bool applySizeClass(const std::string& sizeClass, bool initial);
    void updateFrame();
    const std::string& sizeClass() const { return mSizeClass; }

    // Registry.
    static std::vector<std::shared_ptr<SNCPanelHostBase>> allInstances();
    // The first open host whose current panel is a P.
    template <class P>
    static std::shared_ptr<SNCPanelHostBase> findHostOf() {
        for (const auto& host : allInstances())
            if (std::dynamic_pointer_cast<P>(host->currentPanel()))
                return host;
        return nullptr;
    }
    static std::shared_ptr<SNCPanelHostBase> findLauncher();

    // What an exception in a panel switch is handed to once the window is
    // closed and the failure logged; nothing more happens by default.
    virtual void panelSwitchError(std::exception_ptr error);

    // A free slot for callers; the host never reads it.
    std::shared_ptr<void> contextData;

    // The program: called when the last host has closed.
    static void SetLastHostClosedHandler(std::function<void()> handler);
    // Quitting: closes every host window (their panels hear panelWillClose
    // and their sizes are saved); no launcher comes back meanwhile.
    static void CloseAllForQuit();
    static bool IsQuitting();
    // Drops every host of the registry at once (the end of the program,
    // after the windows were closed; tests).
    static void ReleaseAllHosts();

    // UiWindowDelegate.
    void WindowWillClose() override;
    void WindowDidResignKey() override;
    void CancelOperation() override { cancelOperation(); }
    bool PerformKeyEquivalent(const czui::UiKeyEvent& event) override { return panelHostPerformKeyEquivalent(event); }
    void HelpButtonPressed() override { showHelp(); }
    void ConfigButtonPressed() override { showConfig(); }

protected:
    SNCPanelHostBase() = default;
    template <class T>
    static std::shared_ptr<T> Make() {
        return std::shared_ptr<T>(new T);
    }
    virtual void windowWillClose();
    void windowDidLoad();
    void sendPanelWillClose();

private:
    void SwitchPanel(const SNCPanelPtr& panel);
    void windowClosed();

    std::unique_ptr<czui::UiWindow> mWindow;
    SNCPanelPtr mCurrentPanel;
    SNCPanelPtr mRootPanel;
    czui::UiView* mPanelView = nullptr;
    std::string mSizeClass;
    bool mClosed = false;
};

class CZPanelHost : public SNCPanelHostBase {
public:
    static constexpr const char* kProductName = "Cadenzio";

    // A new host showing a new launcher panel; the window is visible.
    static std::shared_ptr<CZPanelHost> newWindow();
    static std::shared_ptr<CZPanelHost> newWindowInternal();
    // A new host with nothing shown (for windows of other roots).
    static std::shared_ptr<CZPanelHost> newEmptyWindow();

    // What the launcher panel is; set by the program (tests set a stub).
    static void SetLauncherFactory(std::function<SNCPanelPtr()> factory);

    std::string windowTitleFromPanel(SNCPanel* panel) override;

    // YES: closing this window does not bring the launcher back.
    bool suppressReturnToLauncher = false;

protected:
    friend class SNCPanelHostBase;
    CZPanelHost() = default;
    void windowWillClose() override;
};

// Tells the user, on the host's window, that the options just chosen were
// not stored because the settings file cannot be written.
void AlertSettingsNotSaved(SNCPanelHostBase* host);
