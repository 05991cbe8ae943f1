// The launch routines of the four modules, called by the launcher's tiles
// with the launcher's own host: each replaces the launcher in that host
// with the module's first panel (the library scan first, except for ID
// Tags, which opens on its folder tree).  A test puts a routine of its own
// in place with SetModuleLaunch.
#pragma once

#include <functional>
#include <memory>

class SNCPanelHostBase;

enum class CZModule { AlbumArt = 0, IDTags = 1, DeDup = 2, Trueprint = 3 };

using CZLaunchRoutine = std::function<void(const std::shared_ptr<SNCPanelHostBase>& host)>;

void LaunchAlbumArt(const std::shared_ptr<SNCPanelHostBase>& host);
void LaunchIDTags(const std::shared_ptr<SNCPanelHostBase>& host);
void LaunchDeDup2(const std::shared_ptr<SNCPanelHostBase>& host);
void LaunchTrueprint(const std::shared_ptr<SNCPanelHostBase>& host);

// Null restores the built-in routine.
void SetModuleLaunch(CZModule module, CZLaunchRoutine routine);
