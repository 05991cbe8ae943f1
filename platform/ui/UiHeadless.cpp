/*
 * Provides a main loop without a window system, settings kept in memory and background work on
 * detached threads. Posted blocks wait in a queue guarded by a mutex until RunPending or
 * WaitAndRun takes them, so any thread may post. Timers follow a simulated clock that moves only
 * in Advance; they take no lock and belong to the thread that drives the loop.
 */
#include "platform/ui/UiHeadless.h"

#include <chrono>
#include <thread>
#include <vector>

namespace czui {

void HeadlessMainLoop::Post(UiBlock block) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(block));
    }
    mPosted.notify_all();
}

UiTimerId HeadlessMainLoop::After(int ms, UiBlock block) {
    const UiTimerId id = mNextId++;
    // A negative delay counts as 0, which makes the timer due at the next Advance, even
    // Advance(0).
    mTimers[id] = Timer{mNow + (ms > 0 ? ms : 0), 0, std::move(block)};
    return id;
}

UiTimerId HeadlessMainLoop::Every(int ms, UiBlock block) {
    const UiTimerId id = mNextId++;
    // A zero interval would fire forever within one Advance.
    const int interval = ms > 0 ? ms : 1;
    mTimers[id] = Timer{mNow + interval, interval, std::move(block)};
    return id;
}

void HeadlessMainLoop::Cancel(UiTimerId id) {
    mTimers.erase(id);
}

size_t HeadlessMainLoop::RunPending() {
    std::deque<UiBlock> batch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The whole queue is taken at once and run without the lock, so a block may call Post;
        // what it posts waits for the next run.
        batch.swap(mQueue);
    }
    size_t ran = 0;
    for (UiBlock& block : batch) {
        RunReportingErrors(block, "posted block");
        ++ran;
    }
    return ran;
}

size_t HeadlessMainLoop::WaitAndRun(int ms) {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition covers blocks posted before the wait began as well as wake-ups without a
        // post.
        if (ms < 0)
            mPosted.wait(lock, [this] { return !mQueue.empty(); });
        else
            mPosted.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !mQueue.empty(); });
    }
    return RunPending();
}

void HeadlessMainLoop::Advance(int ms) {
    const int64_t end = mNow + (ms > 0 ? ms : 0);
    for (;;) {
        // The earliest timer due by the end; ties go to the older timer.
        auto next = mTimers.end();
        for (auto it = mTimers.begin(); it != mTimers.end(); ++it)
            if (it->second.due <= end && (next == mTimers.end() || it->second.due < next->second.due))
                next = it;
        if (next == mTimers.end())
            break;
        // The clock stands at the timer's due time while its block runs, so timers started inside
        // count from there. From 0, Advance(100) runs an Every(30) timer at 30, 60 and 90 and ends
        // at 100.
        mNow = next->second.due;
        // The block is copied and its timer moved on or erased before the call, so the block may
        // cancel its own timer or add others.
        UiBlock block = next->second.block;
        if (next->second.interval > 0)
            next->second.due += next->second.interval;
        else
            mTimers.erase(next);
        RunReportingErrors(block, "timer");
    }
    mNow = end;
}

size_t HeadlessMainLoop::PendingPosts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

void HeadlessMainLoop::Clear() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
    }
    mTimers.clear();
}

std::optional<std::string> MemoryUserDefaults::GetString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mValues.find(key);
    if (it == mValues.end())
        return std::nullopt;
    return it->second;
}

void MemoryUserDefaults::SetString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key] = value;
}

void MemoryUserDefaults::Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues.erase(key);
}

void ThreadBackground::Run(UiBlock block) {
    // Nobody joins the thread, so the block must keep alive whatever it uses.
    std::thread(std::move(block)).detach();
}

}  // namespace czui
