// Joinable threads with a per-run stop event, a detached fire-and-forget
// starter, priorities, the processor count and a small worker pool.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "base/process/XEvent.h"

struct STThreadInstance_t {
    XEvent stop;                      // set to ask this run to end
    std::atomic<bool> finished{false}; // the procedure has returned (or thrown)
};

using XThreadProc = void (*)(XEvent& stop, void* arg);

class XThread {
public:
    pthread_t thread{};
    bool running = false;
    std::shared_ptr<STThreadInstance_t> instance;

    XThread();
    XThread(XThreadProc proc, void* arg);
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Stops a previous run, then starts proc(stop, arg) on a new thread with
    // a fresh stop event.  When the thread cannot be created the handle is
    // left not running.
    void Start(XThreadProc proc, void* arg);
    void Start(std::function<void(XEvent&)> body);
    void Stop();
    void SignalStop(bool join);
    void Join();
    void Detach();
    bool IsFinished();
    bool WaitForFinish(int ms);
    void SetPriority(int level);
    void SetSchedParam(int policy, int priority);
};

// Maps level 1..6 to 10, 25, 50, 75, 90, 100 percent of the SCHED_OTHER
// priority range (any other level: the minimum).
void SetThreadPriorityLevel(pthread_t thread, int level);
pthread_t GetCurrentThreadHandle();
// Processors this process may run on (online processors, limited by the CPU
// affinity mask); at least 1.
int GetProcessorCount();
// Runs a copy of `fn` once on a new detached thread; exceptions are dropped.
void SplitThread(std::function<void()> fn);
// Cocoa's multi-threaded switch; nothing to do on this platform.
void EnsureCocoaMultiThreaded();

class XThreadPoolTask {
public:
    virtual void Run(XEvent& stop) = 0;
    virtual ~XThreadPoolTask() = default;
};

class XThreadPool {
public:
    XEvent workAvailable;
    XEvent allIdle;
    std::recursive_mutex mutex;
    XThread* workers = nullptr;
    uint32_t maximum = 0;
    uint32_t started = 0;
    uint32_t idle = 0;
    std::deque<XThreadPoolTask*> queue;  // owned, oldest first

    explicit XThreadPool(uint32_t n);
    ~XThreadPool();
    XThreadPool(const XThreadPool&) = delete;
    XThreadPool& operator=(const XThreadPool&) = delete;

    void Init(uint32_t n);
    // The pool owns the task from here on.
    void AddTask(XThreadPoolTask* task);
    void WaitIdleAndShutdown(int ms);
    void Shutdown();
    void ClearQueue();

private:
    static void WorkerEntry(XEvent& stop, void* pool);
    void WorkerLoop(XEvent& stop);
    XThreadPoolTask* GetTask(XEvent& stop);
};
