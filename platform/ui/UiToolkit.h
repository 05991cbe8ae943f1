// The toolkit behind the layer: it makes windows and the standard pages and
// shows menus.  The Qt toolkit is the program's; tests install a recording
// one.
#pragma once

#include <memory>

#include "platform/ui/UiMenu.h"
#include "platform/ui/UiView.h"
#include "platform/ui/UiWindow.h"

namespace czui {

class UiToolkit {
public:
    virtual ~UiToolkit() = default;
    // A new, hidden window.
    virtual std::unique_ptr<UiWindow> CreateWindow() = 0;
    virtual std::unique_ptr<UiProgressView> CreateProgressView() = 0;
    virtual std::unique_ptr<UiMessageView> CreateMessageView() = 0;
    virtual std::unique_ptr<UiWaitView> CreateWaitView() = 0;
    // Shows the menu over the view (pop-up: its first item at the view) or
    // below it (pull-down) and runs the chosen item's action.  The menu
    // passed in is never changed.
    virtual void PopUpMenu(const UiMenu& menu, UiView* view, bool pullsDown) = 0;
};

}  // namespace czui
