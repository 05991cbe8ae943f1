// A fixture with the fake user-interface services installed and the base
// library's main-thread runners posting into their loop.
#pragma once

#include <gtest/gtest.h>

#include "platform/ui/fake/FakeUi.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/runtime/UiRuntime.h"

class FakeUiTest : public ::testing::Test {
protected:
    explicit FakeUiTest(bool manualBackground = false) : ui(manualBackground) { InstallLayerDispatcher(); }
    ~FakeUiTest() override {
        SNCPanelHostBase::ReleaseAllHosts();
        CZPanelHost::SetLauncherFactory(nullptr);
        SNCPanelHostBase::SetLastHostClosedHandler(nullptr);
        UninstallUiRuntime();
    }

    czui::fake::FakeWindow* WindowOf(const std::shared_ptr<SNCPanelHostBase>& host) {
        return dynamic_cast<czui::fake::FakeWindow*>(&host->mainWindow());
    }

    czui::fake::FakeUi ui;
};
