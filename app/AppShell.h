// The interactive program: the Qt application with the launcher window.
#pragma once

// Runs the application until its last window closes or it is told to quit
// (SIGTERM, SIGINT, SIGHUP or QuitApplication); returns the exit status.
int RunApplication(int argc, char** argv);
