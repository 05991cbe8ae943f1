#include "app/launcher/ModuleLaunch.h"

#include <array>

#include "app/albumart/AlbumArtLaunch.h"
#include "app/dedup/DeDupView.h"
#include "app/shell/StubPanels.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/library/LibraryPanels.h"

namespace {

std::array<CZLaunchRoutine, 4>& Routines() {
    static auto* routines = new std::array<CZLaunchRoutine, 4>;
    return *routines;
}

// The module's work begins with the library brought up to date (with the
// fingerprints when onlyReadTags is false); the page that says the module
// is not built yet follows the scan and leads back to the launcher.
void ScanThenNotYetBuilt(const std::shared_ptr<SNCPanelHostBase>& host, const char* module, bool onlyReadTags) {
    if (!host)
        return;
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    SNCPanelPtr launcher = host->currentPanel();
    ShowLibraryScanner(host, onlyReadTags, [weakHost, launcher, module] {
        if (auto h = weakHost.lock())
            h->setCurrentPanel(MakeModuleStubPanel(module, launcher));
    });
}

void Launch(CZModule module, const std::shared_ptr<SNCPanelHostBase>& host, const char* name) {
    const CZLaunchRoutine& routine = Routines()[size_t(module)];
    if (routine) {
        routine(host);
        return;
    }
    switch (module) {
    case CZModule::AlbumArt:
        LaunchAlbumArtModule(host);
        break;
    case CZModule::IDTags:
        LaunchIDTagsModule(host);
        break;
    case CZModule::DeDup:
        LaunchDeDupModule(host);
        break;
    default:
        ScanThenNotYetBuilt(host, name, true);
        break;
    }
}

}  // namespace

void LaunchAlbumArt(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::AlbumArt, host, "Album Art");
}

void LaunchIDTags(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::IDTags, host, "ID Tags");
}

void LaunchDeDup2(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::DeDup, host, "De-Dup");
}

void LaunchTrueprint(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::Trueprint, host, "Trueprint");
}

void SetModuleLaunch(CZModule module, CZLaunchRoutine routine) {
    Routines()[size_t(module)] = std::move(routine);
}
