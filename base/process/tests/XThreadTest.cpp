/*
 * Checks a thread wrapper and a worker pool by running real threads. Shared atomics count what
 * ran, and events hold a thread at a known point or report that it got there, so the tests depend
 * little on timing. The thread tests take a handle through start, stop, restart and detach, while
 * the pool tests watch how many workers start and whether the tasks get deleted.
 */
#include "base/process/XThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace {

// Ends only once stop is set, so the test decides when the thread finishes. Counting after the
// wait tells a completed run from one still waiting.
void WaitForStop(XEvent& stop, void* arg)
{
    stop.Wait(-1);
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

void ReturnAtOnce(XEvent&, void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

void Throws(XEvent&, void*)
{
    throw std::runtime_error("thrown in a thread");
}

} // namespace

TEST(XThread, LifecycleOfOneRun)
{
    XThread t;
    EXPECT_TRUE(t.IsFinished()); // never started
    EXPECT_TRUE(t.WaitForFinish(0));

    std::atomic<int> count{0};
    t.Start(ReturnAtOnce, &count);
    EXPECT_TRUE(t.WaitForFinish(-1));
    EXPECT_TRUE(t.running); // finished but not joined yet
    EXPECT_TRUE(t.WaitForFinish(0));
    t.Join();
    EXPECT_FALSE(t.running);
    EXPECT_EQ(count, 1);
}

TEST(XThread, StopSignalsTheEventAndJoins)
{
    std::atomic<int> count{0};
    XThread t(WaitForStop, &count);
    EXPECT_FALSE(t.WaitForFinish(30)); // still waiting for its stop
    t.Stop();
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(t.running);
    EXPECT_FALSE(t.instance);
}

TEST(XThread, SignalStopWithoutJoinKeepsTheInstance)
{
    std::atomic<int> count{0};
    XThread t(WaitForStop, &count);
    t.SignalStop(false);
    EXPECT_TRUE(t.WaitForFinish(-1));
    EXPECT_TRUE(t.instance);
    EXPECT_TRUE(t.instance->stop.IsSet());
    t.SignalStop(true);
    EXPECT_FALSE(t.running);
    EXPECT_EQ(count, 1);
}

TEST(XThread, RestartStopsTheFirstRunAndGivesAFreshStopEvent)
{
    std::atomic<int> count{0};
    XThread t(WaitForStop, &count);
    // Keeps the first run's instance alive past the restart, so its stop event can be compared
    // with the new one.
    auto first = t.instance;
    t.Start(WaitForStop, &count);
    EXPECT_EQ(count, 1);                // first run was told and joined
    EXPECT_TRUE(first->stop.IsSet());
    ASSERT_TRUE(t.instance);
    EXPECT_NE(t.instance, first);
    EXPECT_FALSE(t.instance->stop.IsSet());
    t.Stop();
    EXPECT_EQ(count, 2);
}

TEST(XThread, ExceptionsStayInTheThread)
{
    XThread t;
    t.Start(Throws, nullptr);
    EXPECT_TRUE(t.WaitForFinish(-1));
    t.Join();

    // A function body, an empty function and a throwing one.
    std::atomic<int> seen{0};
    t.Start([&](XEvent& stop) {
        seen = stop.IsSet() ? -1 : 1;
    });
    EXPECT_TRUE(t.WaitForFinish(-1));
    t.Stop();
    EXPECT_EQ(seen, 1);
    t.Start(std::function<void(XEvent&)>());
    EXPECT_TRUE(t.WaitForFinish(-1));
    // An int is not derived from std::exception, so a handler for that class alone would let it
    // through.
    t.Start([](XEvent&) { throw 42; });
    EXPECT_TRUE(t.WaitForFinish(-1));
}

TEST(XThread, DetachLeavesTheThreadRunning)
{
    std::atomic<int> count{0};
    // The body waits for this event and not for its stop argument, so it is still running when
    // Detach is checked.
    XEvent release;
    XThread t;
    t.Start([&](XEvent&) {
        release.Wait(-1);
        count = 1;
    });
    t.Detach();
    EXPECT_FALSE(t.running);
    EXPECT_TRUE(t.IsFinished()); // a detached handle no longer tracks it
    auto instance = t.instance;
    release.Set();
    // After Detach there is nothing to join, so the test polls. It must not return before the body
    // ends, because the body uses the locals release and count.
    while (!instance->finished)
        usleep(1000);
    EXPECT_EQ(count, 1);
}

TEST(XThread, PriorityLevelsMapIntoTheSchedOtherRange)
{
    XThread t;
    std::atomic<int> count{0};
    t.Start(WaitForStop, &count);
    for (int level : {0, 3, 6, 7}) {
        t.SetPriority(level);
        int policy = -1;
        sched_param sp{};
        ASSERT_EQ(pthread_getschedparam(t.thread, &policy, &sp), 0);
        EXPECT_EQ(policy, SCHED_OTHER);
        // On Linux both bounds are 0 for SCHED_OTHER, so each expected value comes to 0. With
        // wider bounds 3 would mean the middle, 6 the top, and 0 and 7 the bottom.
        int lo = sched_get_priority_min(SCHED_OTHER), hi = sched_get_priority_max(SCHED_OTHER);
        int expected = level == 3 ? lo + (50 * (hi - lo)) / 100 : level == 6 ? hi : lo;
        EXPECT_EQ(sp.sched_priority, expected) << level;
    }
    t.Stop();
}

TEST(XThread, ProcessorCountHonoursTheAffinityMask)
{
    int all = GetProcessorCount();
    EXPECT_GE(all, 1);
    int restricted = 0;
    // The pid 0 below means the calling thread, so a separate thread keeps the restriction away
    // from the other tests.
    std::thread probe([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        restricted = GetProcessorCount();
    });
    probe.join();
    EXPECT_EQ(restricted, 1);
}

TEST(XThread, SplitThreadRunsOnceDetached)
{
    XEvent done;
    std::atomic<int> runs{0};
    SplitThread([&] {
        ++runs;
        done.Set();
    });
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_EQ(runs, 1);

    XEvent threw;
    SplitThread([&] {
        threw.Set();
        throw std::runtime_error("dropped");
    });
    EXPECT_TRUE(threw.Wait(10000));
    SplitThread(std::function<void()>()); // an empty function is dropped too
}

namespace {

// Counts runs and deletions separately, to tell a task that ran from one discarded unrun. A gate
// holds the worker inside Run; a null gate lets the task end at once.
struct CountingTask : XThreadPoolTask {
    std::atomic<int>* ran;
    std::atomic<int>* destroyed;
    XEvent* gate;
    CountingTask(std::atomic<int>* r, std::atomic<int>* d, XEvent* g) : ran(r), destroyed(d), gate(g) {}
    ~CountingTask() override { ++*destroyed; }
    void Run(XEvent& stop) override
    {
        // Waiting for stop as well lets a shutdown end a task whose gate is never set.
        if (gate)
            XEvent::WaitForEither(*gate, stop, -1);
        ++*ran;
    }
};

} // namespace

TEST(XThreadPool, AddsWorkersOnlyWhileTheOthersAreBusy)
{
    std::atomic<int> ran{0}, destroyed{0};
    XEvent gate;
    {
        XThreadPool pool(2);
        EXPECT_TRUE(pool.allIdle.IsSet());
        pool.AddTask(new CountingTask(&ran, &destroyed, &gate));
        EXPECT_EQ(pool.started, 1u);
        EXPECT_FALSE(pool.allIdle.IsSet());
        // While the first task may still be queued or running, more work
        // arrives: the queue was not empty only if the worker has not taken
        // it yet, so wait until it has.
        while (true) {
            std::lock_guard<std::recursive_mutex> lock(pool.mutex);
            if (pool.queue.empty())
                break;
        }
        // The first worker is held at the gate, yet no second one starts: what counts is whether
        // tasks are already queued.
        pool.AddTask(new CountingTask(&ran, &destroyed, &gate)); // queue was empty
        EXPECT_EQ(pool.started, 1u);
        pool.AddTask(new CountingTask(&ran, &destroyed, &gate)); // queue not empty
        EXPECT_EQ(pool.started, 2u);
        pool.AddTask(new CountingTask(&ran, &destroyed, &gate));
        EXPECT_EQ(pool.started, 2u); // at the maximum

        gate.Set();
        pool.WaitIdleAndShutdown(-1);
        EXPECT_EQ(ran, 4);
        EXPECT_EQ(destroyed, 4);
        EXPECT_EQ(pool.maximum, 0u);
    }
}

TEST(XThreadPool, ShutdownStopsWorkersAndDiscardsQueuedTasks)
{
    std::atomic<int> ran{0}, destroyed{0};
    XEvent never;
    {
        XThreadPool pool(1);
        for (int i = 0; i < 3; ++i)
            pool.AddTask(new CountingTask(&ran, &destroyed, &never));
        // The running task ends through its stop event; the rest are deleted.
    }
    // The count is 1 if the worker took the first task before the shutdown and 0 if not; either
    // way three tasks are deleted.
    EXPECT_LE(ran, 1);
    EXPECT_EQ(destroyed, 3);

    // With a maximum of 0 no worker starts, so the task stays queued until Shutdown deletes it,
    // raising the count from 3 to 4.
    XThreadPool none(0);
    none.AddTask(new CountingTask(&ran, &destroyed, nullptr));
    EXPECT_EQ(none.started, 0u);
    none.Shutdown();
    EXPECT_EQ(destroyed, 4);
}
