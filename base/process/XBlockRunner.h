// Hand-off of work to the main thread and to background threads.
//
// The main thread is whatever loop drains the installed dispatcher: the user
// interface installs its own; programs without one (and the tests) use the
// headless dispatcher and call Pump from their main loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

using XBlock = std::function<void()>;

// What the main loop offers: queue a block to run later on the main thread,
// in the order queued, never inside the call that queues it.
class XMainThreadDispatcher {
public:
    virtual ~XMainThreadDispatcher() = default;
    virtual void Post(XBlock block) = 0;
};

// A dispatcher with an explicit pump for programs without a user interface.
class XHeadlessDispatcher : public XMainThreadDispatcher {
public:
    void Post(XBlock block) override;

    // Runs the blocks queued before this call, in order, on the calling
    // thread; blocks they queue wait for the next pump. Returns how many ran.
    // A block that throws stops the pump; the blocks after it stay queued.
    size_t Pump();

    // Waits until a block is queued (at most timeoutMs; -1 = no limit), then
    // pumps. Returns how many ran.
    size_t WaitAndPump(int timeoutMs);

    size_t Pending() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mQueued;
    std::deque<XBlock> mQueue;
};

// The dispatcher that RunBlockOnMainThread posts to; null restores the
// process-wide headless dispatcher. The dispatcher must outlive its use.
void SetMainThreadDispatcher(XMainThreadDispatcher* dispatcher);
XMainThreadDispatcher& GetMainThreadDispatcher();

// The process-wide headless dispatcher (used until another is installed).
XHeadlessDispatcher& GetHeadlessDispatcher();

// Queues the block for the main thread and returns at once.
void RunBlockOnMainThread(XBlock block);

// Runs the block on a new thread of its own and returns at once. An
// exception escaping the block ends that block only, not the process.
void RunBlockInBackground(XBlock block);

// The same for a function object; an empty one throws std::bad_function_call
// when its turn comes, on the thread that runs it.
void RunFunctionOnMainThread(const std::function<void()>& function);
void RunFunctionInBackground(const std::function<void()>& function);
