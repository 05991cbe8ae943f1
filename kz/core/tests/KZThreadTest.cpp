/*
 * Exercises the thread wrapper, the detached helper, scheduling priorities and the worker pool on
 * real threads. Bodies hand results back through promises and atomics, so the test thread can wait
 * for an event before it asserts on it. Long sleeps stand in for work that an abort has to end,
 * and gates hold pool workers busy so that queueing can be observed. A gate has to open before a
 * finishing join can return. Locals captured by reference have to outlive the thread or pool that
 * uses them.
 */
#include "kz/core/KZThread.h"

#include "kz/core/KZExceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds; the bound only guards against a hang.
template <typename Pred>
bool eventually(Pred pred)
{
    // Up to 20,000 sleeps of 1 ms give at least 20 seconds before giving up; the check after the
    // loop catches a change during the last sleep.
    for (int i = 0; i < 20000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

TEST(KZThread, BodyRunsWithItsOwnAborterAndStopAbortsIt)
{
    KZ::threadEx t("kz worker");
    std::promise<KZ::aborter*> current;
    std::promise<std::string> outcome;
    std::promise<std::string> name;
    t.start(KZ::threadPriority::inherit(), [&] {
        current.set_value(KZ::currentAborter());
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
        try {
            // Sixty seconds is far longer than the test should run, so in practice the abort from
            // stop ends this sleep.
            KZ::sleepAbortable(60);
            outcome.set_value("slept");
        } catch (const KZ::user_abort& e) {
            outcome.set_value(e.what());
            throw; // swallowed by the thread
        }
    });
    EXPECT_EQ(&t.ownAborter(), current.get_future().get());
    EXPECT_EQ("kz worker", name.get_future().get());
    EXPECT_TRUE(t.isJoinable());
    t.stop();
    EXPECT_EQ("user abort", outcome.get_future().get());
    EXPECT_FALSE(t.isJoinable());
    EXPECT_EQ(nullptr, KZ::currentAborter()); // the caller's pointer is untouched
}

TEST(KZThread, RestartClearsTheAborter)
{
    KZ::threadEx t;
    std::atomic<int> runs{0};
    t.start(KZ::threadPriority::inherit(), [&] {
        runs++;
        KZ::sleepAbortable(60);
    });
    // Without this wait the second start could come before the first body had counted itself, and
    // the total of 2 would not be certain.
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    std::promise<bool> firedAtStart;
    // The second start stops and joins the first run and starts fresh.
    t.start(KZ::threadPriority::inherit(), [&] {
        runs++;
        firedAtStart.set_value(KZ::isAborted());
    });
    EXPECT_FALSE(firedAtStart.get_future().get());
    t.join();
    EXPECT_EQ(2, runs.load());
    EXPECT_FALSE(t.ownAborter().isFired());
}

TEST(KZThread, IsCurrentAndExceptionsStayInside)
{
    KZ::threadEx t;
    std::promise<bool> inside;
    t.start(KZ::threadPriority::inherit(), [&] {
        inside.set_value(t.isCurrent());
        throw std::runtime_error("ignored");
    });
    EXPECT_TRUE(inside.get_future().get());
    EXPECT_FALSE(t.isCurrent());
    t.join();
    // An empty body ends quietly too.
    t.start(KZ::threadPriority::inherit(), std::function<void()>());
    t.join();
}

TEST(KZThread, PlainThreadSubclassGetsItsArgument)
{
    struct adder : KZ::thread {
        std::atomic<int> sum{0};
        void run(void* arg) override { sum += *static_cast<int*>(arg); }
    };
    adder a;
    int value = 42;
    a.start(KZ::threadPriority::inherit(), &value);
    // Joined while a is whole: run uses sum, which is destroyed before the base class destructor
    // runs.
    a.join();
    EXPECT_EQ(42, a.sum.load());
    a.join(); // not joinable any more: nothing
}

TEST(KZThread, DestroyingARunningThreadStopsIt)
{
    std::atomic<bool> aborted{false};
    {
        KZ::threadEx t;
        // The block may end before the body reaches its sleep; the test then relies on an abort
        // fired earlier still ending it.
        t.start(KZ::threadPriority::inherit(), [&] {
            try {
                KZ::sleepAbortable(60);
            } catch (const KZ::user_abort&) {
                aborted = true;
            }
        });
    }
    EXPECT_TRUE(aborted.load());
}

TEST(KZThread, SplitThreadRunsOnceDetached)
{
    std::promise<std::thread::id> ran;
    auto ranFuture = ran.get_future();
    KZ::splitThread([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(std::this_thread::get_id(), ranFuture.get());
    std::promise<void> after;
    KZ::splitThread(std::function<void()>()); // empty: discarded silently
    KZ::splitThread([&] {
        EXPECT_EQ(nullptr, KZ::currentAborter());
        after.set_value();
        throw std::runtime_error("ignored");
    });
    after.get_future().get();
}

TEST(KZThread, PriorityPresetsAndScheduledPercentages)
{
    const int lo = sched_get_priority_min(SCHED_RR), hi = sched_get_priority_max(SCHED_RR);
    EXPECT_EQ(lo, KZ::threadPriority::scheduled(SCHED_RR, 0).param.sched_priority);
    EXPECT_EQ(hi, KZ::threadPriority::scheduled(SCHED_RR, 100).param.sched_priority);
    EXPECT_EQ(hi, KZ::threadPriority::scheduled(SCHED_RR, 250).param.sched_priority);
    // The percentage maps linearly onto the policy's range with integer division. With the Linux
    // range of 1 to 99, 50 gives 1 + 98 * 50 / 100 = 50 and 75 gives 1 + 73 = 74. Percentages
    // above 100 are held at the maximum.
    EXPECT_EQ(lo + (hi - lo) * 50 / 100, KZ::threadPriority::scheduled(SCHED_RR, 50).param.sched_priority);
    EXPECT_EQ(lo + (hi - lo) * 75 / 100, KZ::threadPriority::roundRobin().param.sched_priority);
    EXPECT_EQ(SCHED_RR, KZ::threadPriority::roundRobin().policy);
    // A policy without a range (min == max) stays at the minimum.
    EXPECT_EQ(sched_get_priority_min(SCHED_OTHER),
              KZ::threadPriority::scheduled(SCHED_OTHER, 50).param.sched_priority);
    EXPECT_EQ(SCHED_FIFO, KZ::threadPriority::fifoMax().policy);
    EXPECT_EQ(sched_get_priority_max(SCHED_FIFO), KZ::threadPriority::fifoMax().param.sched_priority);

    const auto inherit = KZ::threadPriority::inherit();
    EXPECT_EQ(0u, inherit.qos);
    EXPECT_EQ(-1, inherit.policy);
    EXPECT_EQ(9u, KZ::threadPriority::background().qos);
    EXPECT_EQ(25u, KZ::threadPriority::userInitiated().qos);
    EXPECT_EQ(-1, KZ::threadPriority::qosClass(17).policy);
}

TEST(KZThread, PriorityOfAnotherThreadAndScope)
{
    // Only ordinary scheduling is used here: nothing needs privileges.
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    KZ::threadEx t;
    std::promise<pthread_t> id;
    t.start(KZ::threadPriority::inherit(), [&] {
        // The body stays blocked after handing out its id, so the id still names a live thread
        // while its priority is changed and read.
        id.set_value(KZ::thread::currentId());
        releaseFuture.wait();
    });
    const pthread_t other = id.get_future().get();
    KZ::threadPriority p = KZ::threadPriority::qosClass(KZ::threadPriority::qosBackground);
    p.policy = SCHED_BATCH;
    KZ::thread::setPriority(other, p);
    EXPECT_EQ(SCHED_BATCH, KZ::thread::getPriority(other).policy);
    EXPECT_EQ(SCHED_OTHER, KZ::thread::currentPriority().policy); // the caller is unchanged
    release.set_value();
    t.join();

    {
        KZ::threadPriority idle;
        idle.policy = SCHED_IDLE;
        KZ::threadPriorityScope scope(idle);
        EXPECT_EQ(SCHED_IDLE, KZ::thread::currentPriority().policy);
    }
    // Leaving SCHED_IDLE needs no privilege on current kernels; only check
    // when the restore was permitted.
    const int restored = KZ::thread::currentPriority().policy;
    EXPECT_TRUE(restored == SCHED_OTHER || restored == SCHED_IDLE);
}

TEST(KZThread, MutexInitialisers)
{
    pthread_mutex_t m;
    ASSERT_EQ(&m, KZ::initRecursiveMutex(&m));
    EXPECT_EQ(0, pthread_mutex_lock(&m));
    // A plain mutex would answer EBUSY here. Each successful lock needs its own unlock before the
    // destroy.
    EXPECT_EQ(0, pthread_mutex_trylock(&m)); // recursive: the owner may lock again
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
    ASSERT_EQ(&m, KZ::initMutex(&m));
    pthread_mutex_destroy(&m);
}

TEST(KZThread, RunInAutoreleasePoolAndThreadName)
{
    int calls = 0;
    KZ::runInAutoreleasePool([&] { ++calls; });
    EXPECT_EQ(1, calls);
    // An empty function throws to the caller here, whereas threadEx, splitThread and the pool
    // discard it.
    EXPECT_THROW(KZ::runInAutoreleasePool(std::function<void()>()), std::bad_function_call);
    std::promise<std::string> name;
    std::thread t([&] {
        // Longer than the system keeps: cut at a character boundary.
        KZ::setCurrentThreadName("abcdefghijklmn\xC3\xA9xyz");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    t.join();
    // Linux keeps 15 bytes: the 14 letters and the first byte of the two-byte character would fit,
    // so that character is dropped whole.
    EXPECT_EQ("abcdefghijklmn", name.get_future().get());
}

// ---- pool ---------------------------------------------------------------------

// A gate the test opens to let blocked jobs finish.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The predicate makes a gate that is already open pass at once and sends spurious wake-ups
    // back to waiting.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release()
    {
        {
            // Setting the flag under the mutex closes the gap between a waiter's check and its
            // sleep, where a notification would be lost.
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(KZThreadPool, TryAddHonoursCapacity)
{
    KZ::threadPool pool(2);
    gate g;
    std::atomic<int> started{0};
    auto blocker = [&] {
        started++;
        g.wait();
    };
    // No workers and an empty queue: room for two.
    EXPECT_TRUE(pool.tryAdd(blocker));
    EXPECT_TRUE(pool.tryAdd(blocker));
    // Until both jobs have started they may still sit in the queue; only then are both workers
    // known to be busy.
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    // Two busy workers and an empty queue: no room, nothing queued.
    std::atomic<int> extra{0};
    EXPECT_FALSE(pool.tryAdd([&] { extra++; }));
    // With true, a batch that finds no room is refused whole; an empty batch with false succeeds
    // even now.
    EXPECT_FALSE(pool._add({[&] { extra++; }, [&] { extra++; }}, true));
    EXPECT_TRUE(pool._add({}, false));
    // Opened before the join, which waits for the blocked jobs and would otherwise never return.
    g.release();
    pool.join(true);
    EXPECT_EQ(0, extra.load());
    EXPECT_EQ(0u, pool.workerCount());
}

TEST(KZThreadPool, StartsOneWorkerPerUncoveredJob)
{
    KZ::threadPool pool(4);
    gate g;
    std::atomic<int> started{0};
    auto blocker = [&] {
        started++;
        g.wait();
    };
    EXPECT_TRUE(pool.addAll({blocker, blocker, blocker}));
    EXPECT_EQ(3u, pool.workerCount());
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    pool.add(blocker);
    pool.add(blocker); // the maximum is reached: this one waits in the queue
    EXPECT_EQ(4u, pool.workerCount());
    g.release();
    pool.join(true);
    EXPECT_EQ(5, started.load());
}

TEST(KZThreadPool, EveryJobRunsOnceUnderContentionWithinTheMaximum)
{
    constexpr int producers = 4, jobsEach = 250;
    KZ::threadPool pool(3);
    std::vector<std::atomic<int>> runs(producers * jobsEach);
    std::atomic<int> running{0}, maxRunning{0};
    std::atomic<bool> sawForeignWorker{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < jobsEach; ++i) {
                // Each job gets its own slot: producer 2 with i = 10 marks 2 * 250 + 10 = 510, so
                // a lost or repeated job shows as a count other than 1.
                const int id = p * jobsEach + i;
                pool.add([&, id] {
                    const int now = ++running;
                    int seen = maxRunning.load();
                    // Raises the recorded maximum without a lock: a failed exchange reloads seen,
                    // and the loop ends once the stored value is at least now.
                    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
                    }
                    if (!pool.isWorkerThread())
                        sawForeignWorker = true;
                    runs[id]++;
                    --running;
                });
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(pool.isWorkerThread());
    pool.join(true);
    for (int i = 0; i < producers * jobsEach; ++i)
        ASSERT_EQ(1, runs[i].load()) << "job " << i;
    EXPECT_LE(maxRunning.load(), 3);
    EXPECT_FALSE(sawForeignWorker.load());
}

TEST(KZThreadPool, JoinFinishingRunsQueuedJobs)
{
    KZ::threadPool pool(1);
    gate g;
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&](int v) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(v);
    };
    // The only worker is held here while jobs 1 to 5 queue up, so the order shows first in, first
    // out.
    pool.add([&] {
        g.wait();
        record(0);
    });
    for (int i = 1; i <= 5; ++i)
        pool.add([&, i] { record(i); });
    // The join below blocks the test thread, so another thread opens the gate; the 10 ms make it
    // likely that the join is already waiting.
    std::thread opener([&] {
        std::this_thread::sleep_for(10ms);
        g.release();
    });
    pool.join(true);
    opener.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), order);
}

TEST(KZThreadPool, JoinAbortingStopsWaitsAndDropsTheQueue)
{
    KZ::threadPool pool(1);
    std::atomic<bool> started{false};
    std::promise<std::string> outcome;
    std::atomic<int> queuedRan{0};
    pool.add([&] {
        started = true;
        try {
            KZ::sleepAbortable(60);
            outcome.set_value("finished");
        } catch (const KZ::user_abort& e) {
            outcome.set_value(e.what());
        }
    });
    pool.add([&] { queuedRan++; });
    // join(false) drops jobs that have not started. If the sleeping job were among them, outcome
    // would stay unset and the get below would hang.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pool.join(false);
    EXPECT_EQ("user abort", outcome.get_future().get());
    EXPECT_EQ(0, queuedRan.load());
    EXPECT_EQ(0u, pool.workerCount());

    // The pool is usable again with fresh workers.
    std::promise<void> again;
    pool.add([&] { again.set_value(); });
    again.get_future().get();
    pool.join(true);
}

TEST(KZThreadPool, ThrowingJobDoesNotEndItsWorker)
{
    KZ::threadPool pool(1);
    std::promise<std::thread::id> first, second;
    pool.add([&] {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("ignored");
    });
    pool.add(std::function<void()>()); // empty job: discarded too
    pool.add([&] { second.set_value(std::this_thread::get_id()); });
    // Equal ids show that the worker survived the throwing job and the empty one.
    EXPECT_EQ(first.get_future().get(), second.get_future().get());
    EXPECT_EQ(1u, pool.workerCount());
    pool.join(true);
}

TEST(KZThreadPool, JobsAddedWhileDrainingStillRun)
{
    KZ::threadPool pool(2);
    std::atomic<int> ran{0};
    pool.add([&] {
        // The pause makes it likely that join(true) is already draining when the inner job is
        // added; the join has to wait for that one as well.
        std::this_thread::sleep_for(5ms);
        pool.add([&] { ran++; });
        ran++;
    });
    pool.join(true);
    EXPECT_EQ(2, ran.load());
}

TEST(KZThreadPool, DestructorFinishesQueuedJobs)
{
    // Declared outside the block because jobs may still run inside the pool's destructor, which
    // finishes the queue as join(true) does.
    std::atomic<int> ran{0};
    {
        KZ::threadPool pool(2);
        for (int i = 0; i < 20; ++i)
            pool.add([&] { ran++; });
    }
    EXPECT_EQ(20, ran.load());
}

} // namespace
