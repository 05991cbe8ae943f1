// Threads of the KZ namespace. Every KZ::thread owns an aborter that is the
// thread's current aborter while its body runs, so any KZ wait inside the body
// throws user_abort as soon as the thread is stopped. Stopping a thread means
// firing its aborter and joining it.
#pragma once

#include "kz/core/KZWait.h"

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>

namespace KZ {

// Scheduling wishes for a thread. The quality-of-service class is kept for
// callers that set it, but this platform has no such classes: only the POSIX
// policy part takes effect.
struct threadPriority {
    std::uint32_t qos = 0;             // quality-of-service class; 0 = leave unchanged
    std::int32_t relativePriority = 0; // 0 or negative
    std::int32_t policy = -1;          // -1 = leave policy and priority unchanged
    sched_param param{};

    static constexpr std::uint32_t qosBackground = 9;
    static constexpr std::uint32_t qosUserInitiated = 25;

    static threadPriority inherit();
    static threadPriority background();
    static threadPriority userInitiated();
    static threadPriority qosClass(std::uint32_t cls);
    static threadPriority scheduled(int policy, int percent);
    static threadPriority roundRobin();
    static threadPriority fifoMax();
};

class thread {
public:
    thread();
    explicit thread(std::string name);
    // Stops and joins a thread still running: the body must not outlive the
    // object it runs on. Subclasses with their own data stop in their own
    // destructor.
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // The body. Empty here.
    virtual void run(void* arg);

    // Starts the body; a previous run is stopped and joined first and the
    // aborter cleared. Throws bug_check when the thread cannot be created.
    void start(const threadPriority& priority, void* arg);
    void stop();
    void join();
    bool isCurrent() const;
    bool isJoinable() const { return m_joinable; }

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    aborter& ownAborter() { return m_aborter; }

    static void setPriority(pthread_t handle, const threadPriority& priority);
    static void setCurrentPriority(const threadPriority& priority);
    static threadPriority getPriority(pthread_t handle);
    static threadPriority currentPriority();
    static pthread_t currentId();

private:
    static void* entry(void* record);

    std::string m_name;
    pthread_t m_handle{};
    bool m_joinable = false;
    aborter m_aborter;
};

// A thread whose body is a function object.
class threadEx : public thread {
public:
    threadEx() = default;
    explicit threadEx(std::string name) : thread(std::move(name)) {}
    ~threadEx() override;

    void start(const threadPriority& priority, std::function<void()> body);
    void run(void* arg) override;
};

// Saves the calling thread's priority, applies another, restores on exit.
class threadPriorityScope {
public:
    explicit threadPriorityScope(const threadPriority& priority);
    ~threadPriorityScope();
    threadPriorityScope(const threadPriorityScope&) = delete;
    threadPriorityScope& operator=(const threadPriorityScope&) = delete;

private:
    threadPriority m_saved;
};

// Runs f once on a new detached thread; exceptions of f are discarded.
// Throws bug_check when the thread cannot be created.
void splitThread(std::function<void()> f);

// Runs f and discards every exception, except the unwinding that ends a
// thread (pthread_exit, cancellation), which must go on.
void runDiscardingExceptions(const std::function<void()>& f);

// Platform glue every thread start goes through.
void makeCocoaMultithreaded();
void runInAutoreleasePool(const std::function<void()>& f);
void setCurrentThreadName(const char* utf8);

pthread_mutex_t* initRecursiveMutex(pthread_mutex_t* m);
pthread_mutex_t* initMutex(pthread_mutex_t* m, const pthread_mutexattr_t* attr = nullptr);

// Worker pool: workers are started on demand up to the maximum and stay until
// join. Jobs run first in, first out; exceptions of a job are discarded.
class threadPool {
public:
    explicit threadPool(std::uint64_t maxWorkers = 0,
                        threadPriority workerPriority = threadPriority::inherit());
    // Finishes the queued jobs, then ends the workers.
    virtual ~threadPool();
    threadPool(const threadPool&) = delete;
    threadPool& operator=(const threadPool&) = delete;

    // Queues the jobs; with tryOnly nothing is queued (false) unless there is
    // room for all of them without waiting.
    bool _add(const std::list<std::function<void()>>& jobs, bool tryOnly);
    bool addAll(const std::list<std::function<void()>>& jobs) { return _add(jobs, false); }
    void add(std::function<void()> job) { _add({std::move(job)}, false); }
    bool tryAdd(std::function<void()> job) { return _add({std::move(job)}, true); }

    // finishQueued: run every queued job, then end the workers. Otherwise
    // abort the running jobs through their workers' aborters and drop the
    // queue. The pool can be used again afterwards.
    void join(bool finishQueued);
    bool isWorkerThread() const;

    std::uint64_t maxWorkers() const { return m_maxWorkers; }
    std::uint64_t workerCount() const;

protected:
    virtual void workerLoop();

private:
    void setWorkSignal();   // caller holds m_mutex
    void clearWorkSignal(); // caller holds m_mutex

    threadPriority m_priority;
    std::list<threadEx> m_workers;
    waitable m_workAvailable;
    mutable std::mutex m_mutex;
    std::list<std::function<void()>> m_queue;
    std::uint64_t m_idle = 0;
    std::uint64_t m_maxWorkers;
    bool m_draining = false;
};

} // namespace KZ
