/*
 * Runs code on POSIX threads: a restartable thread with cooperative stop, a variant that runs a
 * function object, detached one-shot threads, and a pool that grows on demand. A start hands its
 * data to the static entry, which applies name and priority, installs the aborter and calls run.
 * Stopping fires that aborter, then joins. The pool guards its queue, worker list, idle count and
 * drain flag with one mutex, and its workers sleep on a signal tied to the queue.
 */
#include "kz/core/KZThread.h"

#include "base/process/XMutex.h"
#include "kz/core/KZExceptions.h"

#include <cxxabi.h>
#include <memory>
#include <thread>

namespace KZ {

namespace {

// Carries the arguments of start through the single pointer pthread_create allows. entry frees it,
// or start does if no thread was created.
struct startRecord {
    thread* self;
    void* arg;
    threadPriority priority;
};

// Set by workerLoop on its own thread and only compared by address, so isWorkerThread needs no
// lock.
thread_local const threadPool* t_workerOfPool = nullptr;

bool wantsPriorityChange(const threadPriority& p) { return p.qos != 0 || p.policy >= 0; }

void* splitThreadProc(void* arg)
{
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    runDiscardingExceptions(*f);
    return nullptr;
}

} // namespace

// ---- priorities ------------------------------------------------------------------

threadPriority threadPriority::inherit() { return threadPriority{}; }

threadPriority threadPriority::background() { return qosClass(qosBackground); }

threadPriority threadPriority::userInitiated() { return qosClass(qosUserInitiated); }

threadPriority threadPriority::qosClass(std::uint32_t cls)
{
    threadPriority p;
    p.qos = cls;
    return p;
}

// Maps percent linearly onto the range the system reports for the policy. With Linux's SCHED_RR
// range of 1 to 99, 75 gives 1 + 98 * 75 / 100 = 74, the division rounding down.
threadPriority threadPriority::scheduled(int policy, int percent)
{
    threadPriority p;
    p.policy = policy;
    const int lo = sched_get_priority_min(policy);
    const int hi = sched_get_priority_max(policy);
    if (percent < 1)
        p.param.sched_priority = lo;
    else if (percent >= 100)
        p.param.sched_priority = hi;
    else
        p.param.sched_priority = hi > lo ? lo + (hi - lo) * percent / 100 : lo;
    return p;
}

threadPriority threadPriority::roundRobin() { return scheduled(SCHED_RR, 75); }

threadPriority threadPriority::fifoMax()
{
    threadPriority p;
    p.policy = SCHED_FIFO;
    p.param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return p;
}

// ---- thread --------------------------------------------------------------------

thread::thread() = default;

thread::thread(std::string name) : m_name(std::move(name)) {}

// The derived part is already gone here, so a subclass whose run touches its own members must call
// stop in its own destructor, as threadEx does.
thread::~thread()
{
    if (m_joinable)
        stop();
}

void thread::run(void*) {}

void thread::start(const threadPriority& priority, void* arg)
{
    // A previous run must end first, since m_handle holds a single thread. stop leaves the aborter
    // fired, so without the clear the new body would start out aborted.
    stop();
    if (m_aborter.isFired())
        m_aborter.clear();

    auto* record = new startRecord{this, arg, priority};
    makeCocoaMultithreaded();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // The state is complete before the body can look at it: the handle is
    // stored by pthread_create before the body runs, the flag before that.
    m_joinable = true;
    const int rc = pthread_create(&m_handle, &attr, &thread::entry, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_joinable = false;
        m_handle = pthread_t{};
        delete record;
        throwBugCheck();
    }
}

void* thread::entry(void* recordArg)
{
    auto* record = static_cast<startRecord*>(recordArg);
    thread* self = record->self;
    void* arg = record->arg;
    const threadPriority priority = record->priority;
    delete record;

    if (!self->m_name.empty())
        setCurrentThreadName(self->m_name.c_str());
    // Applied from inside the thread: a policy the process may not use
    // (real-time without privilege) leaves the thread running as it is
    // instead of making the start fail.
    if (wantsPriorityChange(priority))
        setCurrentPriority(priority);

    // Makes this object's aborter the one that waits on this thread obey, which is how stop
    // reaches a blocked body.
    aborterScope scope(&self->m_aborter);
    runDiscardingExceptions([self, arg] { self->run(arg); });
    return nullptr;
}

// Blocks until the body has ended; one that never reacts to the aborter holds the caller for its
// full length.
void thread::stop()
{
    if (!m_aborter.isFired())
        m_aborter.fire();
    join();
}

void thread::join()
{
    if (!m_joinable)
        return;
    pthread_join(m_handle, nullptr);
    m_handle = pthread_t{};
    m_joinable = false;
}

bool thread::isCurrent() const { return pthread_equal(m_handle, pthread_self()) != 0; }

void thread::setPriority(pthread_t handle, const threadPriority& priority)
{
    // Quality-of-service classes do not exist here; only the POSIX part applies.
    if (priority.policy >= 0)
        pthread_setschedparam(handle, priority.policy, &priority.param);
}

void thread::setCurrentPriority(const threadPriority& priority)
{
    setPriority(pthread_self(), priority);
}

threadPriority thread::getPriority(pthread_t handle)
{
    threadPriority p = threadPriority::inherit();
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(handle, &policy, &param) == 0) {
        p.policy = policy;
        p.param = param;
    }
    return p;
}

threadPriority thread::currentPriority() { return getPriority(pthread_self()); }

pthread_t thread::currentId() { return pthread_self(); }

// ---- threadEx ------------------------------------------------------------------

threadEx::~threadEx() { stop(); }

void threadEx::start(const threadPriority& priority, std::function<void()> body)
{
    auto* f = new std::function<void()>(std::move(body));
    try {
        // On success run owns f. If start throws, no thread will call run, so f is freed here.
        thread::start(priority, f);
    } catch (...) {
        delete f;
        throw;
    }
}

void threadEx::run(void* arg)
{
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    if (f)
        (*f)();
}

// ---- priority scope ----------------------------------------------------------------

threadPriorityScope::threadPriorityScope(const threadPriority& priority)
    : m_saved(thread::currentPriority())
{
    // The initializer has already read the old priority. Construct and destroy the scope on the
    // same thread, as both act on the calling one.
    thread::setCurrentPriority(priority);
}

threadPriorityScope::~threadPriorityScope() { thread::setCurrentPriority(m_saved); }

// ---- split thread and glue -----------------------------------------------------------

void runDiscardingExceptions(const std::function<void()>& f)
{
    try {
        runInAutoreleasePool(f);
    } catch (abi::__forced_unwind&) {
        // glibc carries out pthread_cancel and pthread_exit by this unwinding and aborts the
        // process if a handler swallows it, so it must go on.
        throw;
    } catch (...) {
    }
}


void splitThread(std::function<void()> f)
{
    auto* heap = new std::function<void()>(std::move(f));
    makeCocoaMultithreaded();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, &splitThreadProc, heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap;
        throwBugCheck();
    }
    pthread_detach(handle);
}

// Nothing to switch on this platform: threads need no announcement.
void makeCocoaMultithreaded() {}

// No autorelease pools here; the function simply runs.
void runInAutoreleasePool(const std::function<void()>& f) { f(); }

void setCurrentThreadName(const char* utf8)
{
    if (!utf8)
        return;
    // The system keeps 15 bytes; cut at a character boundary.
    std::string name(utf8);
    if (name.size() > 15) {
        // name[cut] is the first byte dropped. With 14 ASCII bytes and a two-byte character, byte
        // 15 is a continuation byte, so cut falls to 14 and the whole character goes.
        std::size_t cut = 15;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    pthread_setname_np(pthread_self(), name.c_str());
}

pthread_mutex_t* initRecursiveMutex(pthread_mutex_t* m)
{
    return InitRecursiveMutex(m);
}

pthread_mutex_t* initMutex(pthread_mutex_t* m, const pthread_mutexattr_t* attr)
{
    return InitMutexWithAttributes(m, attr);
}

// ---- pool ----------------------------------------------------------------------

threadPool::threadPool(std::uint64_t maxWorkers, threadPriority workerPriority)
    : m_priority(workerPriority), m_maxWorkers(maxWorkers)
{
    if (m_maxWorkers == 0) {
        const unsigned n = std::thread::hardware_concurrency();
        m_maxWorkers = n ? n : 1;
    }
}

threadPool::~threadPool() { join(true); }

void threadPool::setWorkSignal()
{
    if (!m_workAvailable.isSignalled())
        m_workAvailable.signal();
}

void threadPool::clearWorkSignal()
{
    if (m_workAvailable.isSignalled())
        m_workAvailable.consume();
}

bool threadPool::_add(const std::list<std::function<void()>>& jobs, bool tryOnly)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (tryOnly) {
        // Room is the idle workers plus those that may still be started, less the jobs waiting.
        // With a maximum of 4, 3 workers, 1 idle and 1 queued job it is 5 - 4 = 1, so a list of
        // two is refused whole.
        const auto room = static_cast<std::int64_t>(m_idle + m_maxWorkers) -
                          static_cast<std::int64_t>(m_queue.size() + m_workers.size());
        if (room < static_cast<std::int64_t>(jobs.size()))
            return false;
    }
    for (const auto& job : jobs) {
        m_queue.push_back(job);
        if (m_queue.size() == 1)
            setWorkSignal();
        // The newcomer counts as idle at once, so the next job in the list sees it as available.
        // It blocks on m_mutex in workerLoop until this call returns.
        if (m_idle < m_queue.size() && m_workers.size() < m_maxWorkers) {
            ++m_idle;
            m_workers.emplace_back();
            try {
                m_workers.back().start(m_priority, [this] { workerLoop(); });
            } catch (...) {
                m_workers.pop_back();
                --m_idle;
                throw;
            }
        }
    }
    return true;
}

void threadPool::workerLoop()
{
    t_workerOfPool = this;
    for (;;) {
        std::function<void()> job;
        bool haveJob = false;
        bool exit = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Balances the increment made by _add for a new worker or by the end of the previous
            // round.
            --m_idle;
            if (!m_queue.empty()) {
                job = std::move(m_queue.front());
                m_queue.pop_front();
                haveJob = true;
                // While draining the signal stays set, so that waiting workers wake, find the
                // queue empty and exit.
                if (m_queue.empty() && !m_draining)
                    clearWorkSignal();
            } else {
                exit = m_draining;
            }
        }
        if (haveJob) {
            runDiscardingExceptions(job);
            job = nullptr; // the job's captures go before the worker idles
        }
        if (exit)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_idle;
        }
        // Ends the worker with user_abort when its aborter fires.
        wait(m_workAvailable);
    }
}

// With finishQueued false, queued jobs are discarded and running ones told to abort. Not for use
// inside a pool job, whose worker would wait for itself.
void threadPool::join(bool finishQueued)
{
    // Jobs may add jobs (and so start workers) while the pool drains: repeat
    // until no worker is left. Workers are taken out of the list under the
    // mutex and joined without it.
    for (;;) {
        std::list<threadEx> retiring;
        std::list<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!finishQueued)
                dropped.swap(m_queue);
            m_draining = true;
            setWorkSignal();
            // splice moves list nodes without moving the objects, which matters because running
            // threads hold pointers to them.
            retiring.splice(retiring.end(), m_workers);
        }
        // Destroyed without the mutex, since destructors of captured objects may call back into
        // the pool.
        dropped.clear();
        if (retiring.empty())
            break;
        // All are told before any is joined, so they wind down side by side.
        if (!finishQueued)
            for (auto& w : retiring)
                if (!w.ownAborter().isFired())
                    w.ownAborter().fire();
        for (auto& w : retiring)
            w.join();
    }
    std::list<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining = false;
        clearWorkSignal();
        dropped.swap(m_queue);
        // A worker ended by user_abort in wait has left its increment behind, so the count starts
        // afresh.
        m_idle = 0;
    }
}

bool threadPool::isWorkerThread() const { return t_workerOfPool == this; }

std::uint64_t threadPool::workerCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workers.size();
}

} // namespace KZ
