// The message a later start hands its request over with, without the
// socket: "CZ-HANDOFF 1", the command, then for "edit-tags" the paths, each
// ended by a NUL byte, and an empty record at the end.  "show-launcher"
// carries no paths.  What arrives is only ever one of the two commands and
// a list of absolute paths; nothing in a message is run or interpreted
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct HandOffRequest {
    enum class Command { EditTags, ShowLauncher };
    Command command = Command::ShowLauncher;
    std::vector<std::string> paths;  // the files to edit (EditTags)

    static HandOffRequest EditTags(std::vector<std::string> files) { return {Command::EditTags, std::move(files)}; }
    static HandOffRequest ShowLauncher() { return {}; }
    bool operator==(const HandOffRequest&) const = default;
};

// The bytes of a message with that request (the paths of a ShowLauncher
// request are not sent).
std::string HandOffMessage(const HandOffRequest& request);
// The request of a complete message: nothing when the bytes are not one
// (yet); relative and empty paths are dropped.
std::optional<HandOffRequest> ParseHandOffMessage(const std::string& bytes);
