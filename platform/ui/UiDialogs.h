// Alerts and file panels, each modal (the call returns the answer) or as a
// sheet of a window (the call returns at once; the answer comes later on the
// main thread).  Tests answer them through scripted presenters.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UiWindow.h"

namespace czui {

enum class UiAlertStyle { Informational, Warning, Critical };

// The answer of an alert: the button's position added to this (the first,
// default button gives kUiAlertFirstButton).  Dismissing an alert without a
// button (Escape) answers as its last button when it has more than one.
constexpr int kUiAlertFirstButton = 1000;
// Added to the answer when the alert's suppression box was ticked.
constexpr int kUiAlertSuppressed = 1 << 16;

struct UiAlert {
    UiAlertStyle style = UiAlertStyle::Warning;
    std::string message;      // the bold first line
    std::string informative;  // the explanation below it
    std::vector<std::string> buttons;  // none: one "OK" button
    // The button Return presses (a position in buttons).
    size_t defaultButton = 0;
    // The title of a check box below the text ("do not ask again"); empty:
    // none.  Its state comes back in the answer (kUiAlertSuppressed).
    std::string suppressionTitle;
};

// The button position of an answer (0 for the first) and whether the
// suppression box was ticked.
inline int UiAlertButton(int answer) { return (answer & ~kUiAlertSuppressed) - kUiAlertFirstButton; }
inline bool UiAlertSuppressed(int answer) { return (answer & kUiAlertSuppressed) != 0; }

class UiAlerts {
public:
    virtual ~UiAlerts() = default;
    virtual int RunModal(const UiAlert& alert) = 0;
    virtual void BeginSheet(UiWindow* parent, const UiAlert& alert, std::function<void(int)> done) = 0;
};

struct UiOpenPanel {
    std::string title;
    std::string prompt;     // text of the accepting button; empty: the toolkit's
    std::string directory;  // where it opens; empty: the toolkit's choice
    bool chooseFiles = true;
    bool chooseFolders = false;
    bool multiple = false;
    std::vector<std::string> extensions;  // without dots; empty: any file
};

struct UiSavePanel {
    std::string title;
    std::string directory;
    std::string name;  // proposed file name
    std::vector<std::string> extensions;
};

// Paths chosen, or nothing when the user cancelled.
using UiOpenAnswer = std::optional<std::vector<std::string>>;
using UiSaveAnswer = std::optional<std::string>;

class UiFilePanels {
public:
    virtual ~UiFilePanels() = default;
    virtual UiOpenAnswer RunOpen(const UiOpenPanel& panel) = 0;
    virtual UiSaveAnswer RunSave(const UiSavePanel& panel) = 0;
    virtual void BeginOpenSheet(UiWindow* parent, const UiOpenPanel& panel, std::function<void(UiOpenAnswer)> done) = 0;
    virtual void BeginSaveSheet(UiWindow* parent, const UiSavePanel& panel, std::function<void(UiSaveAnswer)> done) = 0;
};

}  // namespace czui
