// A push signal for library changes: watches one folder tree and remembers
// whether anything below it changed since the caller last asked. Changes
// are reported about a second after a burst of them begins.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/text/XStr.h"
#include "platform/FolderWatch.h"

class FolderChangeWatcher {
public:
    static constexpr int kLatencyMs = 1000;

    FolderChangeWatcher() = default;
    ~FolderChangeWatcher();
    FolderChangeWatcher(const FolderChangeWatcher&) = delete;
    FolderChangeWatcher& operator=(const FolderChangeWatcher&) = delete;

    // Stops a running watch, then watches the path with the changed flag
    // set to `changed`. False when the path cannot be watched.
    bool Start(const wchar_t* path, bool changed);
    // Ends the watch and empties the path.
    void Stop();
    // Whether anything changed since the last call (the flag is cleared);
    // false when not watching.
    bool TakeChanged();
    // Waits up to timeoutMs for the changed flag (for callers that would
    // otherwise poll TakeChanged); does not clear it.
    bool WaitChanged(int timeoutMs);
    const XStr& Path() const { return path; }

private:
    XStr path;
    czplatform::FolderWatch watch;
    std::mutex mutex;
    std::condition_variable signal;
    bool flag = false;
    bool watching = false;
};
