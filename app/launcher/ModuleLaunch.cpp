#include "app/launcher/ModuleLaunch.h"

#include <array>

#include "app/shell/StubPanels.h"
#include "ui/host/SNCPanelHost.h"

namespace {

std::array<CZLaunchRoutine, 4>& Routines() {
    static auto* routines = new std::array<CZLaunchRoutine, 4>;
    return *routines;
}

// The page of a module that is not built yet, with the way back.
void ShowNotYetBuilt(const std::shared_ptr<SNCPanelHostBase>& host, const char* module) {
    if (!host)
        return;
    host->setCurrentPanel(MakeModuleStubPanel(module, host->currentPanel()));
}

void Launch(CZModule module, const std::shared_ptr<SNCPanelHostBase>& host, const char* name) {
    const CZLaunchRoutine& routine = Routines()[size_t(module)];
    if (routine)
        routine(host);
    else
        ShowNotYetBuilt(host, name);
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
