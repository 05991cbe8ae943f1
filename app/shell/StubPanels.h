// Pages that stand in for panels other parts of the program will bring: a
// module that is not built yet, the tag editor and the player.  Each says
// what it is and offers the way back or out.
#pragma once

#include <string>
#include <vector>

#include "ui/host/SNCPanel.h"

// "<module> is not built yet", with Back to returnTo (the launcher).
SNCPanelPtr MakeModuleStubPanel(const std::string& module, SNCPanelPtr returnTo);
// The files handed to the tag editor, listed; Close closes the window.
SNCPanelPtr MakeEditTagsStubPanel(const std::vector<std::string>& paths);
// The address handed to the player; Close closes the window.
SNCPanelPtr MakePlayerStubPanel(const std::string& url);
