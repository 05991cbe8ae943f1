#include "app/AppShell.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/launcher/SNLauncherBase.h"
#include "app/shell/CZAppDelegate.h"
#include "app/shell/CZHandOff.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/system/AppLog.h"
#include "idtags/qt/SNCEditTagsWindow.h"
#include "platform/ProcessEnv.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/selftest/SelfTestWindow.h"
#include "ui/runtime/UiRuntime.h"

namespace {

// Handles what is still queued (posted blocks, closed windows, deferred
// deletes) while the application object exists.
void Drain() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

void Quit() {
    SNCPanelHostBase::CloseAllForQuit();
    QCoreApplication::quit();
}

std::string CurrentFolder() {
    char* cwd = getcwd(nullptr, 0);
    std::string s = cwd ? cwd : "/";
    free(cwd);
    return s;
}

std::string ProfileFolderUtf8() {
    XStr profile;
    GetProfileFolder(profile);
    return profile.UTF8();
}

std::function<void()>& AfterFirstWindowShown() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void SetAfterFirstWindowShown(std::function<void()> hook) {
    AfterFirstWindowShown() = std::move(hook);
}

AppArguments ParseAppArguments(int argc, char** argv) {
    AppArguments args;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (args.editTags) {
            if (!*a)
                continue;
            args.files.push_back(a[0] == '/' ? std::string(a) : CurrentFolder() + "/" + a);
        } else if (strcmp(a, "--edit-tags") == 0) {
            args.editTags = true;
        } else if (strcmp(a, "--debug-play-url") == 0 && i + 1 < argc) {
            args.playURL = argv[++i];
        }
    }
    return args;
}

int RunApplication(int argc, char** argv) {
    const AppArguments args = ParseAppArguments(argc, argv);
    const std::string profile = ProfileFolderUtf8();
    // One program per user and profile: files for the tag editor go to the
    // program already running, when there is one, and a plain start brings
    // up its launcher; this start then has nothing more to do.
    if (!args.playURL) {
        const HandOffRequest request = args.editTags && !args.files.empty() ? HandOffRequest::EditTags(args.files)
                                                                           : HandOffRequest::ShowLauncher();
        if (HandOffToRunningProgram(HandOffSocketPath(profile), request))
            return 0;
    }
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        fprintf(stderr, "cadenzio: no graphical session to show a window in (DISPLAY and WAYLAND_DISPLAY are unset)\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Cadenzio");
    QApplication::setDesktopFileName("cadenzio");
    // The self test stamps the version it passed for.
    QApplication::setApplicationVersion(CZ_VERSION);
    // Closing a module window brings the launcher back; the program decides
    // when it ends.
    QApplication::setQuitOnLastWindowClosed(false);
    AppLog::Startup("Cadenzio", CZ_VERSION);

    XStr defaultsFile;
    ProfileFilePath(defaultsFile, L"UserDefaults.ini");
    int status = 0;
    {
        czui::qt::QtServices services(defaultsFile.UTF8());
        InstallUiRuntime();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        SNCPanelHostBase::SetLastHostClosedHandler([] { QCoreApplication::quit(); });
        czplatform::SetQuitHandler([] { czui::MainLoop().Post(Quit); });
        czui::qt::HandleQuitSignals(Quit);

        CZAppDelegate delegate;
        CZAppDelegate::SetSelfTestAutoRun(CZSelfTestWindow::runAuto);
        // The tag editor's pages are the window's (the desktop's files open it).
        SNCEditTagsWindow::Install();
        delegate.applicationDidFinishLaunching(profile);
        std::shared_ptr<CZPanelHost> host;
        if (args.editTags && !args.files.empty()) {
            host = delegate.editTagsOn(args.files);
            AppLog::Write("Tag editor window shown\n");
        } else if (args.playURL) {
            host = delegate.debugPlayURL(*args.playURL);
        } else {
            host = delegate.onNewWindow();
        }
        if (host->mainWindow().IsVisible()) {
            AppLog::Write("Main window shown\n");
            if (AfterFirstWindowShown())
                AfterFirstWindowShown()();
            status = app.exec();
            // A start from now on runs a program of its own.
            delegate.stopServingHandOff();
        } else {
            fprintf(stderr, "cadenzio: the launcher window could not be shown\n");
            status = 1;
        }
        host.reset();

        SNCPanelHostBase::CloseAllForQuit();
        CZSelfTestWindow::releaseShared();
        Drain();
        SNCPanelHostBase::ReleaseAllHosts();
        Drain();
        czplatform::SetQuitHandler(nullptr);
        SNCPanelHostBase::SetLastHostClosedHandler(nullptr);
        CZPanelHost::SetLauncherFactory(nullptr);
        UninstallUiRuntime();
    }
    AppLog::Write("Cadenzio ends\n");
    return status;
}
