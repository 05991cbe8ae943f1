#include "kz/core/KZTimer.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZThread.h"
#include "kz/core/KZWait.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

namespace KZ {

namespace {

struct kztimer_t {
    std::function<void()> callback;
    double period = 0;
    std::uint64_t fired = 0;
    double start = 0; // timer clock at registration
    bool active = true;
    bool exclusive = false;
};

struct condition_t {
    condition_t(const waitable& w, std::function<void()> cb, bool excl, bool one)
        : callback(std::move(cb)), observed(w), exclusive(excl), once(one)
    {
    }

    std::function<void()> callback;
    waitable observed; // our own duplicate of the watched descriptor
    bool active = true;
    bool exclusive = false;
    // Unregistered before its first call: for watchers of a waitable that
    // stays signalled (an aborter), which would otherwise be called on every
    // pass and keep the timer thread spinning.
    bool once = false;
};

struct timerModule {
    double t0 = 0;
    // Recursive: callbacks that run under it may register and unregister.
    std::recursive_mutex mutex;
    std::list<std::shared_ptr<kztimer_t>> timers;
    std::list<std::shared_ptr<condition_t>> conditions;
    waitable wakeSignal;
    bool running = false;
    bool shuttingDown = false;
    threadEx thread{"timer thread"};
};

void shutDown();

// Created on first use and never destroyed, so that handles released during
// or after exit still find their lock.
timerModule& module()
{
    static timerModule* m = [] {
        auto* created = new timerModule;
        std::atexit(shutDown);
        return created;
    }();
    return *m;
}

double timerClock(const timerModule& m) { return now() - m.t0; }

// Caller holds the mutex; the pipe then holds at most one byte.
void setWake(timerModule& m)
{
    if (!m.wakeSignal.isSignalled())
        m.wakeSignal.signal();
}

void timerLoop(timerModule& m);

// Caller holds the mutex. Returns the timer clock reading.
double wakeup(timerModule& m)
{
    if (m.running) {
        setWake(m);
        return timerClock(m);
    }
    m.running = true;
    m.t0 = now();
    try {
        // Joins the previous thread first; it cleared the running flag as the
        // last thing it did under the mutex, so it no longer needs it.
        m.thread.start(threadPriority::inherit(), [&m] { timerLoop(m); });
    } catch (...) {
        m.running = false;
        throw;
    }
    return 0;
}

// One callback call; whatever it throws is dropped so that one faulty
// callback cannot end the thread that serves all the others.
void runCallback(const std::function<void()>& callback) { runDiscardingExceptions(callback); }

// Caller holds the mutex.
template <typename Record>
void removeRecord(timerModule& m, std::list<std::shared_ptr<Record>>& list, const std::shared_ptr<Record>& record)
{
    record->active = false;
    list.remove(record);
    if (m.timers.empty() && m.conditions.empty())
        setWake(m);
}

template <typename Record>
std::shared_ptr<onLeaving> addRecord(std::list<std::shared_ptr<Record>>& (*listOf)(timerModule&),
                                     const std::shared_ptr<Record>& record, double* start)
{
    timerModule& m = module();
    {
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        if (m.shuttingDown)
            return nullptr;
        auto& list = listOf(m);
        list.push_back(record);
        try {
            const double clock = wakeup(m);
            if (start)
                *start = clock;
        } catch (...) {
            list.pop_back();
            throw;
        }
    }
    return std::make_shared<onLeaving>([record, listOf] {
        timerModule& mod = module();
        std::lock_guard<std::recursive_mutex> lock(mod.mutex);
        removeRecord(mod, listOf(mod), record);
    });
}

std::list<std::shared_ptr<kztimer_t>>& timerList(timerModule& m) { return m.timers; }
std::list<std::shared_ptr<condition_t>>& conditionList(timerModule& m) { return m.conditions; }

std::shared_ptr<onLeaving> registerCondition(const waitable& w, std::function<void()> callback, bool exclusive,
                                             bool once)
{
    if (!callback)
        throwInvalidInput();
    auto record = std::make_shared<condition_t>(w, std::move(callback), exclusive, once);
    return addRecord(&conditionList, record, nullptr);
}

// Runs the first due timer (if any): true when one ran. Called with the
// mutex held through `lock`; may release it.
bool runDueTimer(timerModule& m, std::unique_lock<std::recursive_mutex>& lock, double& nearest)
{
    const double elapsed = timerClock(m);
    nearest = -1;
    for (const auto& t : m.timers) {
        const double remaining = t->period * static_cast<double>(t->fired + 1) - (elapsed - t->start);
        if (remaining > 0) {
            if (nearest < 0 || remaining < nearest)
                nearest = remaining;
            continue;
        }
        // Missed periods are counted but not all called: at most two calls
        // catch up, and the grid from the registration is kept.
        const auto periods = static_cast<std::uint64_t>(std::floor(-remaining / t->period)) + 1;
        const int calls = periods < 2 ? 1 : 2;
        t->fired += periods;
        const std::shared_ptr<kztimer_t> due = t; // stays valid if unregistered meanwhile
        if (due->exclusive) {
            for (int i = 0; i < calls && due->active; ++i)
                runCallback(due->callback);
        } else {
            lock.unlock();
            for (int i = 0; i < calls; ++i) {
                {
                    std::lock_guard<std::recursive_mutex> check(m.mutex);
                    if (!due->active)
                        break;
                }
                runCallback(due->callback);
            }
        }
        return true;
    }
    return false;
}

void timerLoop(timerModule& m)
{
    bool idle = false;
    try {
        for (;;) {
            std::unique_lock<std::recursive_mutex> lock(m.mutex);
            if (m.wakeSignal.isSignalled())
                m.wakeSignal.consume();
            const bool empty = m.timers.empty() && m.conditions.empty();
            if (empty && idle) {
                m.running = false;
                return;
            }
            idle = false;

            double nearest = -1;
            if (runDueTimer(m, lock, nearest))
                continue; // the next due timer is handled in the next pass

            const std::vector<std::shared_ptr<condition_t>> snapshot(m.conditions.begin(), m.conditions.end());
            lock.unlock();
            if (snapshot.empty()) {
                const bool woken = wait(m.wakeSignal, nearest < 0 ? 1.0 : nearest);
                idle = empty && !woken;
                continue;
            }

            std::vector<waitable*> watched;
            watched.reserve(snapshot.size() + 1);
            for (const auto& c : snapshot)
                watched.push_back(&c->observed);
            watched.push_back(&m.wakeSignal);
            const std::int64_t index = waitForAny(watched.data(), watched.size(), nearest);
            if (index < 0 || static_cast<std::size_t>(index) >= snapshot.size())
                continue;

            const std::shared_ptr<condition_t>& c = snapshot[static_cast<std::size_t>(index)];
            lock.lock();
            if (!c->active)
                continue;
            if (c->once)
                removeRecord(m, m.conditions, c);
            if (!c->exclusive)
                lock.unlock();
            runCallback(c->callback);
        }
    } catch (...) {
        // The thread's own aborter (process exit) or a failing wait. The flag
        // is cleared as the last use of the mutex, so that a registration
        // that starts a new thread can join this one while holding it.
    }
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    m.running = false;
}

void shutDown()
{
    timerModule& m = module();
    {
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        m.shuttingDown = true;
    }
    if (!m.thread.isCurrent())
        m.thread.stop();
    std::list<std::shared_ptr<kztimer_t>> timers;
    std::list<std::shared_ptr<condition_t>> conditions;
    {
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        timers.swap(m.timers);
        conditions.swap(m.conditions);
        m.running = false;
    }
    // The records (and what their callbacks hold) go here, outside the lock.
}

struct killSwitchFlag {
    volatile bool fired = false;
};

} // namespace

onLeaving::~onLeaving()
{
    if (m_function)
        m_function();
}

std::shared_ptr<onLeaving> registerTimer(double period, std::function<void()> callback, bool exclusive)
{
    // A period of 0 or less (or NaN) would make the timer due on every pass
    // and the thread never wait.
    if (!(period > 0) || !callback)
        throwInvalidInput();
    auto record = std::make_shared<kztimer_t>();
    record->callback = std::move(callback);
    record->period = period;
    record->exclusive = exclusive;
    // The start is written under the mutex, before the thread can look at it.
    return addRecord(&timerList, record, &record->start);
}

std::shared_ptr<onLeaving> callOnCondition(const waitable& w, std::function<void()> callback, bool exclusive)
{
    return registerCondition(w, std::move(callback), exclusive, false);
}

void runWithKillSwitch(std::function<void(const volatile bool&)> f)
{
    if (!f)
        throw std::bad_function_call();
    aborter* a = currentAborter();
    if (!a) {
        const volatile bool never = false;
        f(never);
        return;
    }
    auto flag = std::make_shared<killSwitchFlag>();
    // Once: the aborter stays fired, and a watcher called on every pass would
    // keep the timer thread busy for as long as f runs.
    std::shared_ptr<onLeaving> handle =
        registerCondition(*a, [flag] { flag->fired = true; }, false, true);
    f(flag->fired);
    if (flag->fired)
        throwUserAbort();
}

} // namespace KZ
