// The interactive program: the Qt application with its first window.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs the application until its last window closes or it is told to quit
// (SIGTERM, SIGINT, SIGHUP or QuitApplication); returns the exit status.
// "--edit-tags FILE..." opens the tag editor on the files instead of the
// launcher, or hands them to the program already running for this profile
// and ends; "--debug-play-url URL" opens a player window on the address.
int RunApplication(int argc, char** argv);

struct AppArguments {
    bool editTags = false;
    std::vector<std::string> files;  // absolute paths
    std::optional<std::string> playURL;
};
// Everything after "--edit-tags" is a file (relative ones taken from the
// current folder); other options are the toolkit's.
AppArguments ParseAppArguments(int argc, char** argv);
