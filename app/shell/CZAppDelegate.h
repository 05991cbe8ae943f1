// Where the interactive program begins after the start-up steps: it opens
// launcher windows, takes the files the desktop hands over for tag editing
// (from this start's command line or from a later start, see CZHandOff),
// brings the launcher up for a later plain start, and opens a player window
// on an address.  It owns no window: every window is a panel host that keeps
// itself alive while it is open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/host/SNCPanelHost.h"

class CZHandOffServer;
struct HandOffRequest;

class CZAppDelegate {
public:
    CZAppDelegate();
    ~CZAppDelegate();

    // Serves later starts of this profile (the "edit tags" service) and runs
    // the automatic self test when its markers ask for it.
    void applicationDidFinishLaunching(const std::string& profileFolder);
    void applicationWillTerminate() {}
    // Opens one more launcher window; always true.
    bool applicationOpenUntitledFile();
    std::shared_ptr<CZPanelHost> onNewWindow();
    // A window for the tag editor alone: closing it brings no launcher.
    std::shared_ptr<CZPanelHost> editTagsOn(const std::vector<std::string>& paths);
    // The service: files handed over (none: nothing opens).
    void onServiceMenuEditTags(const std::vector<std::string>& paths);
    // A window playing the address or file (the player page).
    std::shared_ptr<CZPanelHost> debugPlayURL(const std::string& url);

    bool servesHandOff() const;
    // The program is quitting: a later start no longer waits on it.
    void stopServingHandOff();
    // What a later start asked for: its files in a tag editor window, or
    // the launcher raised (a new launcher window when none is open).
    void onLaterStart(const HandOffRequest& request);
    // The launcher window in front: one that is open, else a new one.
    std::shared_ptr<SNCPanelHostBase> showLauncher();

    // The self test's automatic run (CZSelfTestWindow runAuto).
    static void SetSelfTestAutoRun(std::function<void()> runAuto);
    // What opens the tag editor on the files in the host (tests); null
    // restores the editor itself (SNCEditTags beginWithFiles, no invoker,
    // written straight into the files).
    static void SetEditTagsStarter(
        std::function<void(const std::vector<std::string>& paths, const std::shared_ptr<SNCPanelHostBase>& host)>
            starter);

private:
    std::unique_ptr<CZHandOffServer> mHandOff;
};
