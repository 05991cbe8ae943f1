/*
 * Maps each module to the routine that opens it. The four public launch functions hand their
 * module to one dispatcher, which runs the replacement in a shared table if there is one and the
 * built-in function otherwise. The table starts out empty, so the built-in functions run until
 * SetModuleLaunch fills a slot.
 */
#include "app/launcher/ModuleLaunch.h"

#include <array>

#include "app/albumart/AlbumArtLaunch.h"
#include "app/dedup/DeDupView.h"
#include "app/trueprint/TrueprintLaunch.h"
#include "idtags/qt/CZIDTagsPanel.h"
#include "ui/host/SNCPanelHost.h"

namespace {

// Allocated on first use and not freed, so the slots outlive the destruction of other statics at
// exit.
std::array<CZLaunchRoutine, 4>& Routines() {
    static auto* routines = new std::array<CZLaunchRoutine, 4>;
    return *routines;
}

void Launch(CZModule module, const std::shared_ptr<SNCPanelHostBase>& host) {
    // The enum values 0 to 3 are the array indices: a fifth module needs a larger array as well as
    // a case below.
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
    case CZModule::Trueprint:
        LaunchTrueprintModule(host);
        break;
    }
}

}  // namespace

void LaunchAlbumArt(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::AlbumArt, host);
}

void LaunchIDTags(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::IDTags, host);
}

void LaunchDeDup2(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::DeDup, host);
}

void LaunchTrueprint(const std::shared_ptr<SNCPanelHostBase>& host) {
    Launch(CZModule::Trueprint, host);
}

void SetModuleLaunch(CZModule module, CZLaunchRoutine routine) {
    Routines()[size_t(module)] = std::move(routine);
}
