// Services that need no toolkit: the main loop of programs and tests
// without one, defaults kept in memory, and the quiet stand-ins the
// accessors of UiServices.h fall back to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/ui/UiServices.h"

namespace czui {

// A main loop driven by hand: whoever plays the main thread calls RunPending
// (or WaitAndRun) and moves the clock of the delays and timers with Advance.
// Post may be called from any thread; everything else on the main thread.
class HeadlessMainLoop : public UiMainLoop {
public:
    void Post(UiBlock block) override;
    UiTimerId After(int ms, UiBlock block) override;
    UiTimerId Every(int ms, UiBlock block) override;
    void Cancel(UiTimerId id) override;

    // Runs the blocks posted before this call, in order; blocks they post
    // wait for the next call.  A block that throws is reported
    // (ReportUiError) and the others still run.  Returns how many ran.
    size_t RunPending();
    // Waits at most ms (-1: no limit) until something is posted, then runs
    // what is pending.
    size_t WaitAndRun(int ms);
    // Moves the clock forward by ms, firing the timers that fall due in time
    // order (timers of equal time in the order they were made).
    void Advance(int ms);

    int64_t NowMs() const { return mNow; }
    size_t PendingPosts() const;
    size_t ActiveTimers() const { return mTimers.size(); }
    // Drops every queued block and timer.
    void Clear();

private:
    struct Timer {
        int64_t due = 0;
        int interval = 0;  // 0: once
        UiBlock block;
    };
    mutable std::mutex mMutex;
    std::condition_variable mPosted;
    std::deque<UiBlock> mQueue;
    std::map<UiTimerId, Timer> mTimers;  // main thread only
    UiTimerId mNextId = 1;
    int64_t mNow = 0;
};

// Defaults held in memory.
class MemoryUserDefaults : public UiUserDefaults {
public:
    std::optional<std::string> GetString(const std::string& key) const override;
    void SetString(const std::string& key, const std::string& value) override;
    void Remove(const std::string& key) override;

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::string> mValues;
};

// One new detached thread per run.
class ThreadBackground : public UiBackground {
public:
    void Run(UiBlock block) override;
};

}  // namespace czui
