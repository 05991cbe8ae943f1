// Joins the base library to the user-interface layer: the main-thread block
// runners post into the layer's main loop, and failures nobody can be shown
// go to the application log.
#pragma once

// RunBlockOnMainThread posts into czui::MainLoop() from now on.
void InstallLayerDispatcher();
// The dispatcher, and ReportUiError writing to the application log.
void InstallUiRuntime();
// Puts the base library's own dispatcher back and drops the log reporter.
void UninstallUiRuntime();
