// Views as the logic above the toolkit sees them: an opaque handle with a
// frame size, and the few standard pages (progress, message, please-wait)
// that the shared panels drive through plain calls.  A toolkit creates them
// (UiToolkit); each toolkit's own views also wrap whatever widget it has.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/UiTypes.h"

namespace czui {

class UiView {
public:
    virtual ~UiView() = default;
    // The size the view has now (before it was ever shown: the size it was
    // designed with).
    virtual UiSize FrameSize() const = 0;
    virtual void SetFrameSize(UiSize size) = 0;
};

// A page with a status line and a progress bar.  The bar is indeterminate
// (busy animation) until the first value arrives.
class UiProgressView : public UiView {
public:
    virtual void SetStatus(const std::string& text) = 0;
    virtual void StartIndeterminate() = 0;
    // A percentage; any value is taken as it comes (a negative one included).
    virtual void SetPercent(double percent) = 0;
};

// A page that shows one message.
class UiMessageView : public UiView {
public:
    virtual void SetMessage(const std::string& text) = 0;
};

// A page that asks the user to wait, with a busy indicator and an optional
// cancel button.
class UiWaitView : public UiView {
public:
    virtual void SetMessage(const std::string& text) = 0;
    virtual void SetCancelVisible(bool visible) = 0;
    virtual void SetCancelHandler(std::function<void()> handler) = 0;
    virtual void StartAnimation() = 0;
};

}  // namespace czui
