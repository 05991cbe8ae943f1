/*
 * Runs procedures on pthreads that are asked to stop through an event, and builds a task pool on
 * them. XThread shares an instance, holding the stop event and the finished flag, with the new
 * thread; stopping means setting the event and joining, so a body has to watch it. The pool starts
 * workers as tasks pile up, and they take tasks from one queue. The queue and the idle count
 * change under the pool's mutex, while the events workAvailable and allIdle carry the wake-ups.
 */
#include "base/process/XThread.h"

#include <sched.h>
#include <unistd.h>

#include "base/system/XSystem.h"

namespace {

// Handed to the new thread, which deletes it. Its shared pointer keeps the stop event alive for
// the body even when the XThread is detached and destroyed first.
struct StartRecord {
    XThreadProc proc;
    void* arg;
    std::shared_ptr<STThreadInstance_t> instance;
};

void* XThreadEntry(void* p)
{
    StartRecord* rec = static_cast<StartRecord*>(p);
    try {
        rec->proc(rec->instance->stop, rec->arg);
    } catch (...) {
        // A thread body's exception never leaves the thread.
    }
    // Set before the record is deleted, since that may release the last reference to the instance.
    rec->instance->finished = true;
    delete rec;
    return nullptr;
}

void XThreadFunctionEntry(XEvent& stop, void* p)
{
    auto* fn = static_cast<std::function<void(XEvent&)>*>(p);
    try {
        (*fn)(stop);
    } catch (...) {
    }
    delete fn;
}

void* SplitEntry(void* p)
{
    auto* fn = static_cast<std::function<void()>*>(p);
    try {
        (*fn)();
    } catch (...) {
    }
    delete fn;
    return nullptr;
}

} // namespace

XThread::XThread() = default;

XThread::XThread(XThreadProc proc, void* arg)
{
    Start(proc, arg);
}

XThread::~XThread()
{
    Stop();
}

void XThread::Start(XThreadProc proc, void* arg)
{
    Stop();
    instance = std::make_shared<STThreadInstance_t>();
    EnsureCocoaMultiThreaded();
    auto* rec = new StartRecord{proc, arg, instance};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int r = pthread_create(&thread, &attr, XThreadEntry, rec);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete rec;
        running = false;
        return;
    }
    running = true;
}

void XThread::Start(std::function<void(XEvent&)> body)
{
    auto* copy = new std::function<void(XEvent&)>(std::move(body));
    Start(XThreadFunctionEntry, copy);
    // A thread that did start owns the copy and deletes it after the call.
    if (!running) {
        // The procedure never ran, so nobody else frees the copy.
        delete copy;
    }
}

// Blocks until the body returns, however long that takes; the destructor and Start come through
// here too.
void XThread::Stop()
{
    if (running) {
        if (instance)
            instance->stop.Set();
        pthread_join(thread, nullptr);
        running = false;
    }
    instance.reset();
}

void XThread::SignalStop(bool join)
{
    if (!running)
        return;
    // Without join, running stays true, so a later Stop or Join still collects the thread.
    if (instance)
        instance->stop.Set();
    if (join) {
        pthread_join(thread, nullptr);
        running = false;
    }
}

void XThread::Join()
{
    if (running) {
        pthread_join(thread, nullptr);
        running = false;
    }
}

// From here on Stop neither signals nor waits for the thread, and IsFinished returns true even
// while the body runs.
void XThread::Detach()
{
    if (running) {
        pthread_detach(thread);
        running = false;
    }
}

bool XThread::IsFinished()
{
    return !running || !instance || instance->finished;
}

bool XThread::WaitForFinish(int ms)
{
    if (ms == 0)
        return IsFinished();
    if (ms == -1) {
        while (!IsFinished())
            SleepMs(10);
        return true;
    }
    if (IsFinished())
        return true;
    uint64_t start = GetTickCountMs();
    // Checks every 10 ms, so a wait for 25 ms gives up after about 30. A negative value other than
    // -1 turns into a huge unsigned limit, in practice no limit.
    do {
        SleepMs(10);
        if (IsFinished())
            return true;
    } while (GetTickCountMs() - start <= static_cast<uint64_t>(ms));
    return false;
}

void XThread::SetPriority(int level)
{
    if (running)
        SetThreadPriorityLevel(thread, level);
}

void XThread::SetSchedParam(int policy, int priority)
{
    if (!running)
        return;
    sched_param sp{};
    sp.sched_priority = priority;
    pthread_setschedparam(thread, policy, &sp);
}

void SetThreadPriorityLevel(pthread_t thread, int level)
{
    static const int percents[] = {0, 10, 25, 50, 75, 90, 100};
    // Levels outside 1 to 6 use 0 percent. For bounds 15 and 47, level 4 would give 15 + 75 * 32 /
    // 100 = 39; on Linux both bounds are 0, and so is the result.
    int percent = (level >= 1 && level <= 6) ? percents[level] : 0;
    int lo = sched_get_priority_min(SCHED_OTHER);
    int hi = sched_get_priority_max(SCHED_OTHER);
    sched_param sp{};
    sp.sched_priority = lo + (percent * (hi - lo)) / 100;
    pthread_setschedparam(thread, SCHED_OTHER, &sp);
}

pthread_t GetCurrentThreadHandle()
{
    return pthread_self();
}

int GetProcessorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        long allowed = CPU_COUNT(&set);
        // The affinity mask can allow fewer processors than are online: with 16 online and 4
        // allowed, the result is 4.
        if (allowed > 0 && (n < 1 || allowed < n))
            n = allowed;
    }
    return n < 2 ? 1 : static_cast<int>(n);
}

void SplitThread(std::function<void()> fn)
{
    auto* copy = new std::function<void()>(std::move(fn));
    EnsureCocoaMultiThreaded();
    pthread_t t;
    if (pthread_create(&t, nullptr, SplitEntry, copy) != 0) {
        delete copy;
        return;
    }
    pthread_detach(t);
}

void EnsureCocoaMultiThreaded()
{
}

// ----------------------------------------------------------- XThreadPool

XThreadPool::XThreadPool(uint32_t n)
{
    Init(n);
}

XThreadPool::~XThreadPool()
{
    Shutdown();
}

void XThreadPool::Init(uint32_t n)
{
    Shutdown();
    if (n == 0)
        return;
    idle = started = 0;
    maximum = n;
    // A pool without tasks counts as idle, so WaitIdleAndShutdown does not block on it.
    allIdle.Set();
    workers = new XThread[n];
}

void XThreadPool::AddTask(XThreadPoolTask* task)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    bool wasEmpty = queue.empty();
    queue.push_back(task);
    workAvailable.Set();
    allIdle.Reset();
    // The first task starts a worker; later ones do so only if earlier tasks are still queued.
    // Three tasks added before any is taken start three workers, if the maximum allows. The lock
    // holds a new worker back in GetTask until started has been raised.
    if (started < maximum && (started == 0 || !wasEmpty)) {
        workers[started].Start(WorkerEntry, this);
        ++started;
    }
}

void XThreadPool::WaitIdleAndShutdown(int ms)
{
    // A time-out does not prevent the shutdown: tasks still queued are then deleted without being
    // run.
    allIdle.Wait(ms);
    Shutdown();
}

void XThreadPool::Shutdown()
{
    if (maximum != 0) {
        // All workers are signalled before the first join, so they wind down side by side instead
        // of one after another.
        for (uint32_t i = 0; i < started; ++i)
            workers[i].SignalStop(false);
        for (uint32_t i = 0; i < started; ++i)
            workers[i].Stop();
        delete[] workers;
        workers = nullptr;
        maximum = started = idle = 0;
        allIdle.Set();
    }
    ClearQueue();
}

void XThreadPool::ClearQueue()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    while (!queue.empty()) {
        delete queue.front();
        queue.pop_front();
    }
    workAvailable.Reset();
}

void XThreadPool::WorkerEntry(XEvent& stop, void* pool)
{
    static_cast<XThreadPool*>(pool)->WorkerLoop(stop);
}

void XThreadPool::WorkerLoop(XEvent& stop)
{
    while (!stop.IsSet()) {
        XThreadPoolTask* task = GetTask(stop);
        if (!task)
            return;
        task->Run(stop);
        delete task;
    }
}

XThreadPoolTask* XThreadPool::GetTask(XEvent& stop)
{
    bool waited = false;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            XThreadPoolTask* task = nullptr;
            if (!queue.empty()) {
                task = queue.front();
                queue.pop_front();
            }
            // Reset under the lock that AddTask holds for its Set, so no wake-up is lost; left
            // set, it would keep idle workers spinning.
            if (queue.empty())
                workAvailable.Reset();
            if (task) {
                if (waited) {
                    --idle;
                    allIdle.Reset();
                }
                return task;
            }
            // Each worker counts itself idle once per wait, however often it wakes for nothing.
            // With two started, the second to find the queue empty makes idle 2 and sets allIdle.
            if (!waited) {
                ++idle;
                if (idle == started)
                    allIdle.Set();
                waited = true;
            }
        }
        // Waits outside the lock so that AddTask can get in. The loop then looks again, as another
        // worker may have taken the task; a set stop event wins over waiting work.
        if (XEvent::WaitForEither(stop, workAvailable, -1) != 2)
            return nullptr;
    }
}
