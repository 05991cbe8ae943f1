/*
 * Sets the options and the completion on a new scanner page before making it the host's current
 * panel; without a host the page is only returned.
 */
#include "ui/qt/library/LibraryPanels.h"

std::shared_ptr<CZScannerView> ShowLibraryScanner(const std::shared_ptr<SNCPanelHostBase>& host, bool onlyReadTags,
                                                  std::function<void()> completion) {
    auto page = CZScannerView::create();
    page->setOnlyReadTags(onlyReadTags);
    page->setCallback(std::move(completion));
    if (host)
        host->setCurrentPanel(page);
    return page;
}
