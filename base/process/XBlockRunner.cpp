/*
 * Passes blocks of work to the main thread or to a background service. Main-thread blocks go to
 * the installed dispatcher, or to the headless one while none is installed, and wait there until
 * the main loop runs them. The headless dispatcher guards its queue with a mutex that is never
 * held while a block runs.
 */
#include "base/process/XBlockRunner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/ui/UiServices.h"

namespace {

std::atomic<XMainThreadDispatcher*> gDispatcher{nullptr};

}  // namespace

void XHeadlessDispatcher::Post(XBlock block) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(block));
    }
    mQueued.notify_all();
}

size_t XHeadlessDispatcher::Pump() {
    std::deque<XBlock> batch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taking the whole queue at once lets blocks call Post without a deadlock, and puts what
        // they queue into the next pass.
        batch.swap(mQueue);
    }
    size_t ran = 0;
    while (!batch.empty()) {
        XBlock block = std::move(batch.front());
        batch.pop_front();
        try {
            block();
        } catch (...) {
            // Keep the rest of this pass, ahead of anything queued since.
            std::lock_guard<std::mutex> lock(mMutex);
            // With A, B and C in this pass, B throwing and D queued meanwhile, the queue becomes
            // C, D. B itself was already removed and is not run again.
            mQueue.insert(mQueue.begin(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
            throw;
        }
        ++ran;
    }
    return ran;
}

size_t XHeadlessDispatcher::WaitAndPump(int timeoutMs) {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (timeoutMs < 0)
            mQueued.wait(lock, [this] { return !mQueue.empty(); });
        else
            mQueued.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mQueue.empty(); });
    }
    // After a time-out the queue is normally empty and Pump returns 0.
    return Pump();
}

size_t XHeadlessDispatcher::Pending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

XHeadlessDispatcher& GetHeadlessDispatcher() {
    static XHeadlessDispatcher* dispatcher = new XHeadlessDispatcher;  // lives until exit, even for late threads
    return *dispatcher;
}

void SetMainThreadDispatcher(XMainThreadDispatcher* dispatcher) {
    gDispatcher.store(dispatcher);
}

XMainThreadDispatcher& GetMainThreadDispatcher() {
    // Loaded once, so that a change by another thread cannot fall between the test and the use.
    XMainThreadDispatcher* d = gDispatcher.load();
    return d ? *d : GetHeadlessDispatcher();
}

void RunBlockOnMainThread(XBlock block) {
    GetMainThreadDispatcher().Post(std::move(block));
}

void RunBlockInBackground(XBlock block) {
    // The thread comes from the user-interface layer's background service
    // (one new thread per run unless a test installed its own).
    czui::Background().Run([b = std::move(block)] {
        try {
            b();
        } catch (const std::exception& e) {
            fprintf(stderr, "background block failed: %s\n", e.what());
        } catch (...) {
            fprintf(stderr, "background block failed\n");
        }
    });
}

void RunFunctionOnMainThread(const std::function<void()>& function) {
    // The function is captured by copy, since the caller's object may be gone when the block runs.
    RunBlockOnMainThread([function] { function(); });
}

void RunFunctionInBackground(const std::function<void()>& function) {
    RunBlockInBackground([function] { function(); });
}
