/*
 * Points the base library's main-thread dispatcher at the layer's main loop and sends reported
 * errors to the application log. Installing sets the dispatcher before the reporter; uninstalling
 * clears them in reverse, each with a null pointer.
 */
#include "ui/runtime/UiRuntime.h"

#include "base/process/XBlockRunner.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"

namespace {

class LayerDispatcher : public XMainThreadDispatcher {
public:
    void Post(XBlock block) override { czui::MainLoop().Post(std::move(block)); }
};

LayerDispatcher& Dispatcher() {
    static auto* d = new LayerDispatcher;  // background threads may post until the very end
    return *d;
}

}  // namespace

void InstallLayerDispatcher() {
    SetMainThreadDispatcher(&Dispatcher());
}

void InstallUiRuntime() {
    InstallLayerDispatcher();
    czui::SetUiErrorReporter([](const std::string& text) { AppLog::Write(text + "\n"); });
}

void UninstallUiRuntime() {
    czui::SetUiErrorReporter(nullptr);
    SetMainThreadDispatcher(nullptr);
}
