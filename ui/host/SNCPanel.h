// The panel protocol: what a panel host asks of the panel it shows.  Every
// operation is optional; a panel overrides what it answers, and the host
// falls back to a fixed default for the rest (an empty optional, a no-op
// notification).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/UiTypes.h"
#include "platform/ui/UiView.h"

class SNCPanelHostBase;

class SNCPanel : public std::enable_shared_from_this<SNCPanel> {
public:
    virtual ~SNCPanel() = default;

    // Sent by panelBacktraceTo: to the panel about to be shown again, with
    // the panel being left.
    virtual void panelBeforeBacktraceFrom(const std::shared_ptr<SNCPanel>& /*from*/) {}
    // May the File menu open files now (host default: NO).
    virtual std::optional<bool> panelAllowsOpenFileMenu() { return std::nullopt; }
    virtual std::optional<bool> panelIsWorking() { return std::nullopt; }
    // The panel is replaced or its window closes.
    virtual void panelWillClose() {}
    // The user pressed Escape in the window.
    virtual void panelCancel() {}
    virtual void panelWillBecomeVisible() {}
    virtual void panelDidBecomeVisible() {}
    // YES makes the panel the host's root panel (target of returnToRoot).
    virtual std::optional<bool> panelIsRoot() { return std::nullopt; }
    virtual std::optional<bool> panelIsLauncher() { return std::nullopt; }
    // The configuration button (and showConfig) reaches panels that answer
    // panelCanConfigure with true.
    virtual bool panelCanConfigure() { return false; }
    virtual void panelConfigure() {}
    // A toolbar shown in the window's header strip; null for none.
    virtual czui::UiView* panelToolbar() { return nullptr; }
    // Sent once the panel is shown; panels keep the host here (weakly).
    virtual void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& /*host*/) {}
    // First chance at key presses with a command modifier; true consumes.
    virtual bool panelPerformKeyEquivalent(const czui::UiKeyEvent& /*event*/) { return false; }
    virtual void panelWindowDidResignKey() {}
    // The view embedded in the window (host default: view()).
    virtual czui::UiView* panelView() { return view(); }
    // Name under which the window size of this kind of panel is kept.
    virtual std::optional<std::string> panelSizeClass() { return std::nullopt; }
    virtual std::optional<czui::UiSize> panelMinSize() { return std::nullopt; }
    // Initial view size for a panel without size class that is not sized to
    // the host; a 0 side keeps the view's own.
    virtual std::optional<czui::UiSize> panelPreferredSize() { return std::nullopt; }
    // The window title's source (host default: title()).
    virtual std::optional<std::string> panelName() { return std::nullopt; }
    // YES: the panel takes the window's current size.
    virtual std::optional<bool> panelSizeToHost() { return std::nullopt; }
    // NO fixes the window's size to the panel's.
    virtual std::optional<bool> panelResizable() { return std::nullopt; }
    virtual std::optional<std::string> panelHelpURL() { return std::nullopt; }

    // What a view controller brings along: its view (none here) and title.
    virtual czui::UiView* view() { return nullptr; }
    const std::string& title() const { return mTitle; }
    virtual void setTitle(const std::string& t) { mTitle = t; }

private:
    std::string mTitle;
};

using SNCPanelPtr = std::shared_ptr<SNCPanel>;
