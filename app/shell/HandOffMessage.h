// The message a later start hands its files over with, without the socket:
// "CZ-HANDOFF 1", "edit-tags", then the paths, each ended by a NUL byte, and
// an empty record at the end.  What arrives is only ever a list of absolute
// paths; nothing in a message is run or interpreted otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The bytes of a message with those paths.
std::string HandOffMessage(const std::vector<std::string>& paths);
// The paths of a complete message: nothing when the bytes are not one (yet);
// relative and empty paths are dropped.
std::optional<std::vector<std::string>> ParseHandOffMessage(const std::string& bytes);
