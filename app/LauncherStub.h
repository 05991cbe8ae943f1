// The launcher panel shown until the module launcher exists.
#pragma once

#include "ui/host/SNCPanel.h"

SNCPanelPtr MakeLauncherStub();
