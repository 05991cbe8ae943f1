// The services the user interface runs on, installed once by the program
// (the Qt toolkit) or by a test (fakes), and read from any thread.
//
// Main loop: work posted from any thread runs on the main thread in the
// order posted, never inside the call that posts it.  Delays and timers run
// on the main thread too.  Background: each run gets a new thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UiData.h"
#include "platform/ui/UiDesktop.h"
#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiToolkit.h"

namespace czui {

using UiBlock = std::function<void()>;
using UiTimerId = uint64_t;  // 0 is never a timer

class UiMainLoop {
public:
    virtual ~UiMainLoop() = default;
    // Any thread.
    virtual void Post(UiBlock block) = 0;
    // Main thread: runs the block once after the delay / every interval
    // until cancelled.  Cancel of an unknown or finished timer does nothing.
    virtual UiTimerId After(int ms, UiBlock block) = 0;
    virtual UiTimerId Every(int ms, UiBlock block) = 0;
    virtual void Cancel(UiTimerId id) = 0;
};

class UiBackground {
public:
    virtual ~UiBackground() = default;
    // Runs the block on a new thread and returns at once.
    virtual void Run(UiBlock block) = 0;
};

// Values kept for the user interface alone (window sizes, the last folder
// chosen) in a file of the profile folder.
class UiUserDefaults {
public:
    virtual ~UiUserDefaults() = default;
    virtual std::optional<std::string> GetString(const std::string& key) const = 0;
    virtual void SetString(const std::string& key, const std::string& value) = 0;
    virtual void Remove(const std::string& key) = 0;
};

// The progress shown on the program's entry in the desktop's dock or task
// bar.
class UiDock {
public:
    virtual ~UiDock() = default;
    virtual void ShowProgress(double fraction, bool paused) = 0;
    virtual void HideProgress() = 0;
};

// Keeping the machine from going to sleep while idle.  Both calls wait for
// the desktop's answer over D-Bus for up to a few seconds: the main thread
// makes them through the ...InBackground functions below.
class UiPower {
public:
    virtual ~UiPower() = default;
    // A token to release, or nothing when the desktop refused.
    virtual std::optional<uint32_t> InhibitIdleSleep(const std::string& reason) = 0;
    virtual void Release(uint32_t token) = 0;
};

// Each accessor answers the installed service, else the built-in one: a
// headless main loop (HeadlessMainLoop), one thread per background run,
// FreedesktopDesktop, defaults kept in memory, alerts and file panels that
// answer "cancel", an empty clipboard, and a dock and power service that do
// nothing.  There is no built-in toolkit: Toolkit() without one installed
// throws std::logic_error.
UiToolkit& Toolkit();
UiMainLoop& MainLoop();
UiBackground& Background();
UiAlerts& Alerts();
UiFilePanels& FilePanels();
UiClipboard& Clipboard();
UiDesktop& Desktop();
UiUserDefaults& UserDefaults();
UiDock& Dock();
UiPower& Power();

// Installing a null pointer restores the built-in service.  An installed
// service must outlive every use, those of background threads included;
// SetDesktop and SetPower wait for the calls of the functions below that
// are still running on the service they replace.
void SetToolkit(UiToolkit* toolkit);
void SetMainLoop(UiMainLoop* loop);
void SetBackground(UiBackground* background);
void SetAlerts(UiAlerts* alerts);
void SetFilePanels(UiFilePanels* panels);
void SetClipboard(UiClipboard* clipboard);
void SetDesktop(UiDesktop* desktop);
void SetUserDefaults(UiUserDefaults* defaults);
void SetDock(UiDock* dock);
void SetPower(UiPower* power);

// The desktop's calls that wait for another program, for the main thread:
// each returns at once and runs on a background thread (Background()) with
// the service installed when it starts; done, when given, hears the answer
// in a main-thread post.  A call that throws answers false (no token).
void RevealInBackground(std::vector<std::string> paths, std::function<void(bool)> done = {});
void OpenWithDefaultAppInBackground(std::string path, std::function<void(bool)> done = {});
void OpenURLInBackground(std::string url, std::function<void(bool)> done = {});
void InhibitIdleSleepInBackground(std::string reason, std::function<void(std::optional<uint32_t>)> done);
void ReleaseIdleSleepInBackground(uint32_t token);

// Where failures that nobody can be told about go (an exception escaping a
// posted block or a timer): the program installs its log.  Without one they
// go to the system log.
void SetUiErrorReporter(std::function<void(const std::string&)> reporter);
void ReportUiError(const std::string& text);
// Runs the block and reports what it throws instead of letting it escape.
void RunReportingErrors(const UiBlock& block, const char* where);

}  // namespace czui
