/*
 * Opens the program's windows at launch, on request and for later starts of the program. A server
 * on a socket in the profile passes each later start to onLaterStart, which either opens a tag
 * editor on the files handed over or brings up the launcher. Two replaceable routines, empty by
 * default, can run at the end of launching or take the place of the tag editor.
 */
#include "app/shell/CZAppDelegate.h"

#include "app/shell/CZHandOff.h"
#include "app/shell/HandOffMessage.h"
#include "base/files/XPath.h"
#include "base/system/AppLog.h"
#include "idtags/editor/SNCEditTags.h"
#include "ui/qt/player/CZPlayerView.h"

namespace {

std::function<void()>& SelfTestAutoRun() {
    static auto* run = new std::function<void()>;
    return *run;
}

std::function<void(const std::vector<std::string>&, const std::shared_ptr<SNCPanelHostBase>&)>& EditTagsStarter() {
    static auto* starter =
        new std::function<void(const std::vector<std::string>&, const std::shared_ptr<SNCPanelHostBase>&)>;
    return *starter;
}

}  // namespace

CZAppDelegate::CZAppDelegate() = default;
// Defined here because deleting the server held by mHandOff needs its complete type.
CZAppDelegate::~CZAppDelegate() = default;

void CZAppDelegate::applicationDidFinishLaunching(const std::string& profileFolder) {
    // The callback keeps a plain pointer to this object, which owns the server.
    mHandOff = std::make_unique<CZHandOffServer>([this](const HandOffRequest& request) { onLaterStart(request); });
    std::string whyNot;
    const std::string socket = HandOffSocketPath(profileFolder, &whyNot);
    // Both failures are only logged: the program goes on without serving later starts, and
    // servesHandOff tells the difference.
    if (socket.empty())
        AppLog::Write("No socket for later starts (" + whyNot + "): they open windows of their own\n");
    else if (!mHandOff->listen(socket))
        AppLog::Write("Another program serves " + socket + "\n");
    // Runs last, when the attempt to listen has been made.
    if (const std::function<void()>& run = SelfTestAutoRun())
        run();
}

bool CZAppDelegate::servesHandOff() const {
    return mHandOff && mHandOff->isListening();
}

void CZAppDelegate::stopServingHandOff() {
    if (mHandOff)
        mHandOff->close();
}

void CZAppDelegate::onLaterStart(const HandOffRequest& request) {
    // A start that arrives while the program is quitting is dropped, so no new window opens during
    // the shutdown.
    if (SNCPanelHostBase::IsQuitting())
        return;
    if (request.command == HandOffRequest::Command::EditTags) {
        AppLog::Write("Files handed over for tag editing: " + std::to_string(request.paths.size()) + "\n");
        onServiceMenuEditTags(request.paths);
        return;
    }
    // Looked up before showLauncher, which may open a launcher itself; asked afterwards, the log
    // could not tell the two cases apart.
    const bool open = SNCPanelHostBase::findLauncher() != nullptr;
    showLauncher();
    AppLog::Write(open ? "Launcher raised for a later start\n" : "Launcher window opened for a later start\n");
}

std::shared_ptr<SNCPanelHostBase> CZAppDelegate::showLauncher() {
    std::shared_ptr<SNCPanelHostBase> host = SNCPanelHostBase::findLauncher();
    if (!host)
        return onNewWindow();
    host->mainWindow().BringToFront();
    return host;
}

bool CZAppDelegate::applicationOpenUntitledFile() {
    // Opens another window even if a launcher is already there, unlike showLauncher.
    onNewWindow();
    return true;
}

std::shared_ptr<CZPanelHost> CZAppDelegate::onNewWindow() {
    return CZPanelHost::newWindow();
}

std::shared_ptr<CZPanelHost> CZAppDelegate::editTagsOn(const std::vector<std::string>& paths) {
    std::shared_ptr<CZPanelHost> host = CZPanelHost::newWindow();
    // Set before either route below, so a replacement starter receives the host in the same state
    // as the built-in editor.
    host->suppressReturnToLauncher = true;
    if (const auto& starter = EditTagsStarter()) {
        starter(paths, host);
        return host;
    }
    // The files are written straight into, as the desktop's action means.
    std::vector<XURL> files;
    // Keeps the order of the paths and any duplicates.
    for (const std::string& p : paths)
        files.push_back(NSURLFromXStr(PathFromBytes(p.data(), p.size())));
    SNCEditTags::beginWithFiles(files, host, nullptr, nullptr);
    return host;
}

void CZAppDelegate::onServiceMenuEditTags(const std::vector<std::string>& paths) {
    // Without files no window is opened.
    if (paths.empty())
        return;
    editTagsOn(paths);
}

std::shared_ptr<CZPanelHost> CZAppDelegate::debugPlayURL(const std::string& url) {
    std::shared_ptr<CZPanelHost> host = CZPanelHost::newWindow();
    // No panel to return to: Done closes the window.
    host->setCurrentPanel(CZPlayerView::newWithURL(url));
    return host;
}

void CZAppDelegate::SetSelfTestAutoRun(std::function<void()> runAuto) {
    SelfTestAutoRun() = std::move(runAuto);
}

void CZAppDelegate::SetEditTagsStarter(
    std::function<void(const std::vector<std::string>&, const std::shared_ptr<SNCPanelHostBase>&)> starter) {
    EditTagsStarter() = std::move(starter);
}
