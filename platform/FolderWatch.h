// Watching a folder tree for changes through inotify: one watch per folder
// (inotify does not descend by itself), new subfolders joining as they
// appear, and bursts of events folded into one report after a latency.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace czplatform {

class FolderWatch {
public:
    using Callback = std::function<void()>;

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Stops a running watch, then watches the folder (the bytes of its path)
    // and everything below it on a thread of its own. `changed` runs on that
    // thread about `latencyMs` after the first event of a burst, once per
    // burst. False (nothing running) when the folder cannot be watched.
    bool Start(const std::string& folder, int latencyMs, Callback changed);
    // Ends the watch and joins its thread; nothing runs afterwards.
    void Stop();
    bool IsRunning() const;
    // Folders under watch now (for tests and diagnostics).
    size_t WatchedFolders() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace czplatform
