/*
 * Chains the library scan to the verification task through a weak host pointer, so closing the
 * host meanwhile drops the second step.
 */
#include "app/trueprint/TrueprintLaunch.h"

#include "app/trueprint/TrueprintView.h"
#include "ui/qt/library/LibraryPanels.h"

void LaunchTrueprintModule(const std::shared_ptr<SNCPanelHostBase>& host)
{
    if (!host)
        return;
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    ShowLibraryScanner(host, true, [weakHost] {
        if (auto h = weakHost.lock())
            CZTrueprintPage::startProcessing(h, [] { return CZTrueprintView::create(); });
    });
}
