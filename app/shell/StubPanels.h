// Pages that stand in for panels other parts of the program will bring: a
// module that is not built yet and the tag editor.  Each says
// what it is and offers the way back or out.
#pragma once

#include <string>
#include <vector>

#include "ui/host/SNCPanel.h"

// "<module> is not built yet", with Back to returnTo (the launcher).
SNCPanelPtr MakeModuleStubPanel(const std::string& module, SNCPanelPtr returnTo);
// The files handed to the tag editor, listed; Close closes the window.
SNCPanelPtr MakeEditTagsStubPanel(const std::vector<std::string>& paths);
