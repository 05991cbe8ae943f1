// How the launcher and the modules reach the library's panels: the "Music
// Library" settings (NewMusicLibraryConfig, FolderListPanel.h), the scanner
// page before a module's work, and a browser of the disk's folders.
#pragma once

#include <functional>
#include <memory>

#include "ui/host/SNCPanelHost.h"
#include "ui/qt/library/FolderBrowserPanel.h"
#include "ui/qt/library/FolderListPanel.h"
#include "ui/qt/library/ScannerView.h"

// Shows the scanner page in the host (tags and properties only, or with
// fingerprints); the completion runs once the scan has ended and replaces
// the page.
std::shared_ptr<CZScannerView> ShowLibraryScanner(const std::shared_ptr<SNCPanelHostBase>& host, bool onlyReadTags,
                                                  std::function<void()> completion);
