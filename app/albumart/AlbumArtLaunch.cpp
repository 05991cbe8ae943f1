/*
 * Chains the library scan to the album art panel: the callback handed to the scanner starts the
 * album processing if the host still exists.
 */
#include "app/albumart/AlbumArtLaunch.h"

#include "app/albumart/AlbumArtView.h"
#include "ui/qt/library/LibraryPanels.h"

void LaunchAlbumArtModule(const std::shared_ptr<SNCPanelHostBase>& host)
{
    if (!host)
        return;
    auto panel = CZAlbumArtView::create();
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    ShowLibraryScanner(host, true, [panel, weakHost] {
        if (auto h = weakHost.lock())
            panel->startProcessing(h);
    });
}
