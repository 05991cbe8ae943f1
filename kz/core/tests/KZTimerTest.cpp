#include "kz/core/KZTimer.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Polls cond until it holds or the time is up.
template <typename Cond>
bool eventually(Cond cond, double seconds = 5.0)
{
    const double start = KZ::now();
    while (!cond()) {
        if (KZ::elapsed(start) > seconds)
            return false;
        KZ::sleepSeconds(0.002);
    }
    return true;
}

// Times of the calls of one callback.
class callLog {
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(KZ::now());
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.size();
    }
    std::vector<double> times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::vector<double> m_times;
};

double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return KZ::fromTimeval(ru.ru_utime) + KZ::fromTimeval(ru.ru_stime);
}

int timerThreadCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "timer thread")
            ++n;
    }
    closedir(d);
    return n;
}

std::string currentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

} // namespace

TEST(KZTimerDeathTest, RegistrationDuringExitIsRefused)
{
    // A fresh process, so that the handler below is registered before the
    // timer service sets up its own and therefore runs after it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(KZ::registerTimer(1.0, [] {}, false) ? 1 : 42); });
            auto handle = KZ::registerTimer(0.01, [] {}, false);
            std::exit(handle ? 0 : 2);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST(KZTimer, RefusesBadRegistrations)
{
    KZ::waitable w;
    const double periods[] = {0.0, -1.0, std::nan("")};
    for (const double p : periods)
        EXPECT_THROW(KZ::registerTimer(p, [] {}, false), KZ::invalid_input) << p;
    EXPECT_THROW(KZ::registerTimer(0.1, nullptr, true), KZ::invalid_input);
    EXPECT_THROW(KZ::callOnCondition(w, nullptr, false), KZ::invalid_input);
}

TEST(KZTimer, KeepsItsGridWhileCallbacksTakeTime)
{
    // Each call takes 30 ms of a 50 ms period: a timer that counted from the
    // end of the previous call would reach its tenth call at 0.8 s, not 0.5 s.
    callLog log;
    const double t0 = KZ::now();
    auto handle = KZ::registerTimer(
        0.05,
        [&log] {
            log.add();
            KZ::sleepSeconds(0.03);
        },
        false);
    ASSERT_TRUE(eventually([&] { return log.count() >= 10; }));
    handle.reset();
    const std::vector<double> t = log.times();
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_GE(t[k], t0 + 0.05 * static_cast<double>(k + 1) - 0.001) << k;
    EXPECT_LT(t[9], t0 + 0.7);
}

TEST(KZTimer, StalledTimerCatchesUpTwiceThenKeepsTheGrid)
{
    // Period 0.2 s; the first call (at 0.2 s) stalls until 1.3 s. Five periods
    // have passed by then: two calls follow at once and the next one comes at
    // 1.4 s, on the grid from the registration.
    callLog log;
    std::atomic<bool> first{true};
    const double t0 = KZ::now();
    auto handle = KZ::registerTimer(
        0.2,
        [&] {
            log.add();
            if (first.exchange(false))
                KZ::sleepSeconds(1.1);
        },
        false);
    ASSERT_TRUE(eventually([&] { return log.count() >= 4; }));
    const double fourth = KZ::now();
    handle.reset();
    const std::vector<double> t = log.times();
    EXPECT_GE(t[1], t0 + 1.3);
    EXPECT_LT(t[2], t0 + 1.4);
    EXPECT_GE(t[3], t0 + 1.4 - 0.001);
    EXPECT_LT(fourth, t0 + 1.55);
}

TEST(KZTimer, ThrowingCallbacksDoNotStopTheOthers)
{
    callLog thrower, counter, condition;
    KZ::waitable w;
    auto h1 = KZ::registerTimer(
        0.01,
        [&] {
            thrower.add();
            throw std::runtime_error("callback failure");
        },
        true);
    auto h2 = KZ::callOnCondition(
        w,
        [&] {
            condition.add();
            throw 7;
        },
        false);
    w.signal();
    auto h3 = KZ::registerTimer(0.02, [&] { counter.add(); }, false);
    EXPECT_TRUE(eventually([&] { return thrower.count() >= 5 && condition.count() >= 5 && counter.count() >= 5; }));
    h1.reset();
    h2.reset();
    // A registration made after the failures is served as well.
    callLog late;
    auto h4 = KZ::registerTimer(0.01, [&] { late.add(); }, false);
    EXPECT_TRUE(eventually([&] { return late.count() >= 3; }));
}

TEST(KZTimer, ReleasingAnExclusiveTimerWaitsForItsCallback)
{
    std::atomic<bool> inside{false}, done{false};
    std::atomic<int> calls{0};
    auto handle = KZ::registerTimer(
        0.01,
        [&] {
            ++calls;
            inside = true;
            KZ::sleepSeconds(0.2);
            done = true;
        },
        true);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    handle.reset();
    EXPECT_TRUE(done.load());
    const int after = calls.load();
    KZ::sleepSeconds(0.1);
    EXPECT_EQ(after, calls.load());
}

TEST(KZTimer, ConditionCallbackRunsWhileSignalledOnTheTimerThread)
{
    KZ::waitable w;
    callLog log;
    std::mutex nameMutex;
    std::string name;
    auto handle = KZ::callOnCondition(
        w,
        [&] {
            log.add();
            std::lock_guard<std::mutex> lock(nameMutex);
            name = currentThreadName();
        },
        false);
    KZ::sleepSeconds(0.05);
    EXPECT_EQ(0u, log.count());
    w.signal();
    // Level-triggered: called again on every pass while w stays signalled.
    ASSERT_TRUE(eventually([&] { return log.count() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        EXPECT_EQ("timer thread", name);
    }
    handle.reset();
    KZ::sleepSeconds(0.02); // a non-exclusive call may still be on its way
    const std::size_t after = log.count();
    KZ::sleepSeconds(0.1);
    EXPECT_EQ(after, log.count());
}

TEST(KZTimer, ThreadEndsWhenIdleAndStartsAgain)
{
    callLog log;
    auto handle = KZ::registerTimer(0.01, [&] { log.add(); }, false);
    ASSERT_TRUE(eventually([&] { return log.count() >= 1; }));
    EXPECT_EQ(1, timerThreadCount());
    handle.reset();
    const double released = KZ::now();
    ASSERT_TRUE(eventually([] { return timerThreadCount() == 0; }, 5.0));
    EXPECT_GE(KZ::elapsed(released), 0.9);

    callLog again;
    handle = KZ::registerTimer(0.01, [&] { again.add(); }, false);
    EXPECT_TRUE(eventually([&] { return again.count() >= 1; }));
    EXPECT_EQ(1, timerThreadCount());
}

TEST(KZTimer, KillSwitchWithoutAborterStaysOff)
{
    bool ran = false;
    KZ::runWithKillSwitch([&](const volatile bool& killed) {
        ran = true;
        EXPECT_FALSE(killed);
    });
    EXPECT_TRUE(ran);

    EXPECT_THROW(KZ::runWithKillSwitch(nullptr), std::bad_function_call);
    KZ::aborter a;
    KZ::aborterScope scope(&a);
    EXPECT_THROW(KZ::runWithKillSwitch(nullptr), std::bad_function_call);
}

TEST(KZTimer, KillSwitchTurnsOnWhenTheAborterFires)
{
    KZ::aborter a;
    KZ::aborterScope scope(&a);
    std::thread firer([&a] {
        KZ::sleepSeconds(0.05);
        a.fire();
    });
    bool sawIt = false;
    const double start = KZ::now();
    EXPECT_THROW(KZ::runWithKillSwitch([&](const volatile bool& killed) {
                     while (!killed && KZ::elapsed(start) < 5.0)
                         KZ::sleepSeconds(0.001);
                     sawIt = killed;
                 }),
                 KZ::user_abort);
    firer.join();
    EXPECT_TRUE(sawIt);
    EXPECT_LT(KZ::elapsed(start), 2.0);
}

TEST(KZTimer, KillSwitchFiresOnceWithoutSpinning)
{
    // f ignores the flag and runs on for half a second with the aborter
    // fired: the timer thread must stay idle meanwhile, and f still ends
    // with user_abort.
    KZ::aborter a;
    KZ::aborterScope scope(&a);
    double cpu = 0;
    bool finished = false;
    EXPECT_THROW(KZ::runWithKillSwitch([&](const volatile bool& killed) {
                     a.fire();
                     ASSERT_TRUE(eventually([&] { return killed; }));
                     const double before = processCpuSeconds();
                     KZ::sleepSeconds(0.5);
                     cpu = processCpuSeconds() - before;
                     finished = true;
                 }),
                 KZ::user_abort);
    EXPECT_TRUE(finished);
    EXPECT_LT(cpu, 0.15);
}
