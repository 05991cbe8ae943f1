// A top-level window of the layer and what it tells its owner.  The window
// is made of a header strip (title, an optional toolbar, the help and
// configuration buttons) above one content view that fills the rest.
//
// Frame: the window's position (its top left corner, decorations of the
// window manager included) and the size of the window's own area (header
// strip and content, without the window manager's decorations).  Saving a
// frame and setting it again puts the window back where it was.
#pragma once

#include <string>

#include "platform/ui/UiTypes.h"
#include "platform/ui/UiView.h"

namespace czui {

// Implemented by whoever owns a window; every call comes on the main thread.
class UiWindowDelegate {
public:
    virtual ~UiWindowDelegate() = default;
    // The window is closing (by the user, Close or the application quitting).
    virtual void WindowWillClose() = 0;
    virtual void WindowDidResignKey() = 0;
    // The Escape key reached the window (no control inside took it).
    virtual void CancelOperation() = 0;
    // First chance at key presses with Control, Alt or Meta held; true
    // consumes the event.
    virtual bool PerformKeyEquivalent(const UiKeyEvent& event) = 0;
    virtual void HelpButtonPressed() = 0;
    virtual void ConfigButtonPressed() = 0;
};

enum class UiHeaderButton { Help, Config };

class UiWindow {
public:
    virtual ~UiWindow() = default;

    virtual void SetDelegate(UiWindowDelegate* delegate) = 0;

    virtual UiRect Frame() const = 0;
    // Places the window; animate is a hint a toolkit may ignore.
    virtual void SetFrame(const UiRect& frame, bool animate) = 0;
    // The usable area of the screen the window is on (or would be shown on),
    // as room for the frame: its width and height leave out what the window
    // manager's decorations take, so that a frame of that size fits.
    virtual UiRect ScreenFrame() const = 0;
    // The usable area of the screen a window with that frame would be
    // shown on: the one it covers most; ScreenFrame when it covers none.
    virtual UiRect ScreenFrameFor(const UiRect& frame) const = 0;
    // Keeps the whole window, with the frame and title bar the window
    // manager gives it, in the usable area of its screen: moves it there now
    // (smaller, when it is larger than the area), and again whenever the
    // window manager places or frames it anew, until the user works in the
    // window; and whenever the window grows.
    virtual void KeepOnScreen() = 0;
    // The frame a window needs for a content area of that rectangle.
    virtual UiRect FrameRectForContentRect(const UiRect& content) const = 0;
    // Limits of the frame size; kUiNoSizeLimit for no limit.
    virtual void SetMinSize(UiSize size) = 0;
    virtual void SetMaxSize(UiSize size) = 0;

    // The view embedded in the content area, filling it and following its
    // size; null leaves the area empty.  The window never owns the view.
    virtual void SetContentView(UiView* view) = 0;
    virtual void SetToolbar(UiView* toolbar) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string Title() const = 0;

    // Header buttons are installed once and stay; afterwards only enabled
    // or disabled.
    virtual bool HasHeaderButton(UiHeaderButton which) const = 0;
    virtual void InstallHeaderButton(UiHeaderButton which) = 0;
    virtual void SetHeaderButtonEnabled(UiHeaderButton which, bool enabled) = 0;

    virtual void SetVisible(bool visible) = 0;
    virtual bool IsVisible() const = 0;
    // Shows the window (restored when minimised) above the others and makes
    // it the active one, as far as the window manager lets a program do so.
    virtual void BringToFront() = 0;
    // Closes the window: the delegate hears WindowWillClose first.  Closing
    // a closed window does nothing.
    virtual void Close() = 0;
};

}  // namespace czui
