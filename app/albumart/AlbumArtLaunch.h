// The album art module from its tile: the scanner page brings the library
// up to date (tags only), then the "Processing Album Art" task builds the
// album list and the album art panel takes the host.
#pragma once

#include <memory>

class SNCPanelHostBase;

void LaunchAlbumArtModule(const std::shared_ptr<SNCPanelHostBase>& host);
