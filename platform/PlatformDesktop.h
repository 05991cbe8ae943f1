// Desktop services on Linux: opening a file with the user's default
// application (xdg-open) and the readable name of a file's type (the shared
// MIME database, with a small built-in table of the audio and picture types
// the program handles).
#pragma once

#include <string>

namespace czplatform {

// Starts "xdg-open" (found on PATH) with the path as its only argument,
// directly, without a shell. Waits a short while for the opener: true when
// it ended successfully or is still busy starting the application; false
// when the file does not exist, the opener cannot be started or it reports
// failure.
bool OpenWithDefaultApp(const std::string& path);

// The MIME type of an existing path: "inode/directory" for folders, else
// by its name through the shared MIME database's globs, else the built-in
// table; empty when the path does not exist or nothing matches.
std::string GetMimeType(const std::string& path);

// The readable description of a MIME type ("MP3 audio"): the comment of
// the shared MIME database, else the built-in table; empty when unknown.
std::string GetMimeTypeDescription(const std::string& mimeType);

// GetMimeTypeDescription (GetMimeType (path)); empty when either is unknown.
std::string GetFileTypeDescription(const std::string& path);

}  // namespace czplatform
