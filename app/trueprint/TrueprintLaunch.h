// The rip verification from its tile, and again after its options: the
// scanner page brings the library up to date (tags only), the "Scanning
// Albums" task verifies the albums and the result panel takes the host.
#pragma once

#include <memory>

class SNCPanelHostBase;

void LaunchTrueprintModule(const std::shared_ptr<SNCPanelHostBase>& host);
