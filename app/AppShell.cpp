#include "app/AppShell.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/LauncherStub.h"
#include "base/process/Startup.h"
#include "base/system/AppLog.h"
#include "platform/ProcessEnv.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanelHost.h"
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

}  // namespace

int RunApplication(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        fprintf(stderr, "cadenzio: no graphical session to show a window in (DISPLAY and WAYLAND_DISPLAY are unset)\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Cadenzio");
    QApplication::setDesktopFileName("cadenzio");
    // Closing a module window brings the launcher back; the program decides
    // when it ends.
    QApplication::setQuitOnLastWindowClosed(false);
    AppLog::Startup("Cadenzio", "0.1.0");

    XStr defaultsFile;
    ProfileFilePath(defaultsFile, L"UserDefaults.ini");
    int status = 0;
    {
        czui::qt::QtServices services(defaultsFile.UTF8());
        InstallUiRuntime();
        CZPanelHost::SetLauncherFactory(MakeLauncherStub);
        SNCPanelHostBase::SetLastHostClosedHandler([] { QCoreApplication::quit(); });
        czplatform::SetQuitHandler([] { czui::MainLoop().Post(Quit); });
        czui::qt::HandleQuitSignals(Quit);

        std::shared_ptr<CZPanelHost> host = CZPanelHost::newWindow();
        if (host->mainWindow().IsVisible()) {
            AppLog::Write("Main window shown\n");
            status = app.exec();
        } else {
            fprintf(stderr, "cadenzio: the launcher window could not be shown\n");
            status = 1;
        }
        host.reset();

        SNCPanelHostBase::CloseAllForQuit();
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
