// The interactive program: the Qt application with its first window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs the application until its last window closes or it is told to quit
// (SIGTERM, SIGINT, SIGHUP or QuitApplication); returns the exit status.
// "--edit-tags FILE..." opens the tag editor on the files instead of the
// launcher, or hands them to the program already running for this profile
// and ends; "--debug-play-url URL" opens a player window on the address.
int RunApplication(int argc, char** argv);
// Called once the first window is shown, before the event loop runs (the
// scripted replay of the test build drives the program from there).
void SetAfterFirstWindowShown(std::function<void()> hook);

struct AppArguments {
    bool editTags = false;
    std::vector<std::string> files;  // absolute paths
    std::optional<std::string> playURL;
};
// Everything after "--edit-tags" is a file (relative ones taken from the
// current folder); other options are the toolkit's.
AppArguments ParseAppArguments(int argc, char** argv);
