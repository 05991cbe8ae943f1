/*
 * Exercises the waiting layer: pipe-backed waitables, aborters and the scopes that install them
 * per thread, descriptor sets, counters, locks and the time helpers. Most tests bring an object
 * into a known state, wait on it, and check both the result and the time taken, often with a
 * second thread that fires an aborter, sends a signal or changes a counter. An aborter affects a
 * wait only while a scope has made it current, and it then ends the wait with user_abort. Long
 * limits such as 30 seconds are there so that a missed wake-up fails the test instead of hanging
 * it. The signal tests share one process-wide handler and its counter.
 */
#include "kz/core/KZWait.h"

#include "kz/core/KZExceptions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A plain pipe owned by the test.
struct testPipe {
    // -1 marks an end that is closed or was never opened.
    int r = -1, w = -1;
    testPipe()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~testPipe()
    {
        closeRead();
        closeWrite();
    }
    // Resetting to -1 lets a test close an end early: the destructor then skips it and cannot
    // close a descriptor that has since received the same number.
    void closeRead()
    {
        if (r != -1)
            ::close(r);
        r = -1;
    }
    void closeWrite()
    {
        if (w != -1)
            ::close(w);
        w = -1;
    }
    // One byte makes the read end readable until somebody reads it.
    void put() { ASSERT_EQ(1, ::write(w, "x", 1)); }
};

// Runs over the whole process and is not reset, so a test has to compare against a value it took
// beforehand.
std::atomic<int> g_signalsSeen{0};
extern "C" void countSignal(int) { g_signalsSeen.fetch_add(1); }

// SIGUSR1 handler without SA_RESTART, as an application might install it.
void installSignalHandler()
{
    // Without a handler SIGUSR1 would end the process. The handler applies to all threads and
    // stays installed after the test.
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
}

// Fires the aborter from another thread once the waiter has been given a
// moment to enter its wait; returns the thread to join.
std::thread fireLater(KZ::aborter& a)
{
    // The thread holds a reference, so the aborter must outlive it; the callers join before theirs
    // goes out of scope.
    return std::thread([&a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a.fire();
    });
}

TEST(KZWait, PipePrimitivesAndObservers)
{
    KZ::waitable w;
    EXPECT_FALSE(w.isSignalled());
    // Close-on-exec keeps both ends out of programs started by this process.
    EXPECT_TRUE(fcntl(w.readDescriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w.writeDescriptor(), F_GETFD) & FD_CLOEXEC);

    // Constructing from another waitable gives a read-only view: a descriptor of its own on the
    // same pipe, and no write end.
    KZ::waitable observer(w);
    EXPECT_EQ(-1, observer.writeDescriptor());
    EXPECT_NE(w.readDescriptor(), observer.readDescriptor());
    observer.signal(); // cannot signal: no write end
    EXPECT_FALSE(w.isSignalled());
    w.signal();
    EXPECT_TRUE(observer.isSignalled());
    // A plain waitable is level-triggered: a wait leaves it signalled.
    EXPECT_TRUE(KZ::wait(w, 0));
    EXPECT_TRUE(KZ::wait(observer, 0));
    EXPECT_TRUE(w.isSignalled());
    // Taking the byte through w also clears the observer, since both read one pipe.
    EXPECT_TRUE(w.consume());
    EXPECT_FALSE(observer.isSignalled());
}

TEST(KZWait, AborterFireClearCheckAndScopes)
{
    KZ::aborter a;
    a.fire();
    a.fire(); // idempotent: still one byte
    EXPECT_TRUE(a.isFired());
    EXPECT_THROW(a.check(), KZ::user_abort);
    // A single clear is enough after two fires because only one byte was written.
    a.clear();
    EXPECT_FALSE(a.isFired());
    EXPECT_NO_THROW(a.check());

    KZ::aborter outer, inner;
    inner.fire();
    // Creating or firing an aborter does not make it current, so checkAbort() still passes
    // although inner has fired.
    EXPECT_EQ(nullptr, KZ::currentAborter());
    EXPECT_NO_THROW(KZ::checkAbort());
    {
        KZ::aborterScope s1(&outer);
        EXPECT_FALSE(KZ::isAborted());
        {
            KZ::aborterScope s2(&inner);
            // Only the innermost scope counts: the outer aborter has not fired, yet the thread is
            // aborted now.
            EXPECT_TRUE(KZ::isAborted());
            EXPECT_THROW(KZ::checkAbort(), KZ::user_abort);
            {
                // Suspending hides the fired aborter, so the zero-length wait below reports a
                // timeout; leaving the block makes inner current again.
                KZ::aborterSuspendScope suspend;
                EXPECT_EQ(nullptr, KZ::currentAborter());
                EXPECT_NO_THROW(KZ::checkAbort());
                EXPECT_EQ(-1, KZ::waitForAny(nullptr, 0, 0)); // not interrupted
            }
            EXPECT_EQ(&inner, KZ::currentAborter());
        }
        EXPECT_EQ(&outer, KZ::currentAborter());
    }
    EXPECT_EQ(nullptr, KZ::currentAborter());
}

TEST(KZWait, RunWithAborterRestoresOnException)
{
    KZ::aborter a;
    EXPECT_THROW(KZ::runWithAborter(&a, [&] {
                     EXPECT_EQ(&a, KZ::currentAborter());
                     a.fire();
                     KZ::checkAbort();
                 }),
                 KZ::user_abort);
    EXPECT_EQ(nullptr, KZ::currentAborter());
    // The aborter is still fired from the call above, yet the empty function is what gets
    // reported, and the previous aborter is restored on this path too.
    EXPECT_THROW(KZ::runWithAborter(&a, std::function<void()>()), std::bad_function_call);
    EXPECT_EQ(nullptr, KZ::currentAborter());
}

TEST(KZWait, RunWithDescriptorAbortsOnDataAndOnClosedWriter)
{
    {
        testPipe p;
        // This overload takes a descriptor as the source of the abort; an open pipe without data
        // does not count as fired.
        KZ::runWithAborter(p.r, [] { EXPECT_FALSE(KZ::isAborted()); });
        p.put();
        EXPECT_THROW(KZ::runWithAborter(p.r, [] { KZ::sleepAbortable(30); }), KZ::user_abort);
    }
    {
        // A cancel pipe whose writer went away must cancel, not hang or spin.
        testPipe p;
        p.closeWrite();
        EXPECT_THROW(KZ::runWithAborter(p.r, [] { KZ::sleepAbortable(30); }), KZ::user_abort);
    }
}

TEST(KZWait, WaitForAnyWithoutWaitablesSleepsOrWatchesTheAborter)
{
    double start = KZ::now();
    // With an empty list -1 can only mean that the time ran out.
    EXPECT_EQ(-1, KZ::waitForAny(nullptr, 0, 0.1));
    EXPECT_GE(KZ::elapsed(start), 0.1);

    KZ::aborter a;
    KZ::aborterScope scope(&a);
    start = KZ::now();
    EXPECT_EQ(-1, KZ::waitForAny(nullptr, 0, 0.05)); // waits on the aborter alone
    EXPECT_GE(KZ::elapsed(start), 0.05);
    std::thread t = fireLater(a);
    EXPECT_THROW(KZ::waitForAny(nullptr, 0, 30), KZ::user_abort);
    t.join();
}

TEST(KZWait, WaitForAnyIndexTiesAndTimeouts)
{
    KZ::waitable w0, w1, w2;
    KZ::waitable* list[] = {&w0, &w1, &w2};
    w2.signal();
    w1.signal();
    // w2 was signalled first, so the answer 1 shows that position decides and not the order of
    // signalling.
    EXPECT_EQ(1, KZ::waitForAny(list, 3, 0)); // lowest position wins
    EXPECT_EQ(1, KZ::waitForAny({list, 3}, 0));

    KZ::aborter a;
    KZ::aborterScope scope(&a);
    a.fire();
    EXPECT_THROW(KZ::waitForAny(list, 3, 5), KZ::user_abort); // the aborter beats every waitable
    a.clear();

    KZ::waitable idle;
    // The aborter is still current but cleared, so these waits end by time. 0.0004 s is below one
    // millisecond and has to be rounded up: cut down to 0 it would turn a short wait into none,
    // and a loop around it into a busy one.
    for (double t : {0.0, 0.0004, 0.03}) {
        const double start = KZ::now();
        EXPECT_FALSE(KZ::wait(idle, t));
        if (t > 0) {
            EXPECT_GE(KZ::elapsed(start), t < 0.001 ? 0.001 : t) << t; // at least 1 ms
        }
    }
}

TEST(KZWait, AborterWakesPipeAndSocketWaitsFromAnotherThread)
{
    KZ::aborter a;
    KZ::aborterScope scope(&a);

    KZ::waitable never;
    std::thread t1 = fireLater(a);
    EXPECT_THROW(KZ::wait(never), KZ::user_abort);
    t1.join();
    // Without this the second wait would find the aborter already fired and would not show that it
    // can be woken.
    a.clear();

    // A connected TCP socket on the loopback that never receives anything.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed port lets the system pick a free one; getsockname() below reads it back for the
    // connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The listen queue completes the connection, so one thread can connect first and accept
    // afterwards.
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    KZ::descriptorSets sets;
    sets.addRead(client);
    sets.addError(client);
    // The server end stays open and silent, so the aborter is the only event expected before the
    // 30 seconds are over.
    std::thread t2 = fireLater(a);
    EXPECT_THROW(sets.wait(30), KZ::user_abort);
    t2.join();

    ::close(server);
    ::close(client);
    ::close(listener);
}

TEST(KZWait, DescriptorSetsReportReadinessAndTimeouts)
{
    testPipe p;
    KZ::descriptorSets sets;
    sets.addRead(p.r);
    sets.addWrite(p.w);
    // The empty pipe has room to write but nothing to read, so the wait succeeds with just one of
    // the two descriptors ready.
    ASSERT_TRUE(sets.wait(0));
    EXPECT_FALSE(sets.isRead(p.r));
    EXPECT_TRUE(sets.isWrite(p.w));

    KZ::descriptorSets quiet;
    quiet.addRead(p.r);
    const double start = KZ::now();
    EXPECT_FALSE(quiet.wait(0.02));
    EXPECT_GE(KZ::elapsed(start), 0.02);
    EXPECT_FALSE(quiet.isRead(p.r));
    KZ::descriptorSets again;
    again.addRead(p.r);
    // Same timeout as above, but this variant reports it by exception and not by a return value.
    EXPECT_THROW(again.waitOrTimeout(0), KZ::network_error_timeout);

    p.put();
    EXPECT_TRUE(KZ::isReadable(p.r));
    EXPECT_TRUE(KZ::isWritable(p.w));
    EXPECT_FALSE(KZ::isReadable(p.w));

    KZ::descriptorSets empty;
    // A negative time elsewhere means no limit, which would block forever on an empty set.
    EXPECT_FALSE(empty.wait(-1)); // nothing to wait for never blocks
}

TEST(KZWait, HangUpCountsAsReadable)
{
    // A pipe whose writer is gone reports only POLLHUP here; the read must
    // get to see the end of file instead of the caller polling forever.
    testPipe p;
    p.closeWrite();
    KZ::descriptorSets sets;
    sets.addRead(p.r);
    sets.addError(p.r);
    ASSERT_TRUE(sets.wait(5));
    EXPECT_TRUE(sets.isRead(p.r));
    // The set asked for errors as well, but a hang-up is reported as readable only.
    EXPECT_FALSE(sets.isError(p.r));
    char c;
    // Reading returns 0, the end of file, without blocking.
    EXPECT_EQ(0, ::read(p.r, &c, 1));
    EXPECT_EQ(0, KZ::pollReadable(&p.r, 1, 5));

    // Waiting only for writing on a pipe whose reader is gone ends with the
    // descriptor in the error set.
    testPipe q;
    q.closeRead();
    KZ::descriptorSets out;
    out.addWrite(q.w);
    ASSERT_TRUE(out.wait(5));
    EXPECT_TRUE(out.isError(q.w));
}

TEST(KZWait, SignalInterruptsDescriptorWait)
{
    installSignalHandler();
    testPipe p;
    // Carries the outcome to the main thread as text, so a failure shows which way the wait ended.
    std::promise<std::string> result;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        KZ::descriptorSets sets;
        sets.addRead(p.r);
        try {
            // There is no time limit: only a signal, or the byte written as a last resort, ends
            // this wait.
            sets.wait(-1);
            result.set_value("returned");
        } catch (const KZ::function_interrupted& e) {
            result.set_value(e.what());
        } catch (const std::exception& e) {
            result.set_value(std::string("other: ") + e.what());
        }
        done = true;
    });
    // Signals that land before the wait starts are simply handled; keep
    // sending until the wait has been interrupted.
    for (int i = 0; i < 5000 && !done; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If no signal got through, the byte releases the waiter. The join then returns and the test
    // fails with "returned" instead of hanging.
    if (!done)
        p.put();
    waiter.join();
    EXPECT_EQ("function interrupted", result.get_future().get());
}

TEST(KZWait, SignalsDoNotEndWaitablesWaitsOrSleeps)
{
    installSignalHandler();
    KZ::waitable w;
    // -2 means the wait has not returned yet; 0 is a valid position and -1 a timeout.
    std::atomic<std::int64_t> index{-2};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        KZ::waitable* list[] = {&w};
        index = KZ::waitForAny(list, 1, -1);
    });
    while (!started)
        std::this_thread::yield();
    const int before = g_signalsSeen.load();
    // Counts signals handled, not sent, because several pending ones can merge into one. The loop
    // stops after 20 handled or 200 attempts.
    for (int i = 0; i < 200 && g_signalsSeen.load() - before < 20; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(-2, index.load()) << "a signal ended the wait";
    w.signal();
    waiter.join();
    EXPECT_EQ(0, index.load());

    // A sleep interrupted by signals still lasts the whole time.
    std::atomic<double> slept{0};
    std::thread sleeper([&] {
        const double start = KZ::now();
        KZ::sleepSeconds(0.1);
        slept = KZ::elapsed(start);
    });
    // Twenty signals 2 ms apart cover roughly the first 40 ms of the 100 ms sleep, so a sleep that
    // ended early would fall short of the limit.
    for (int i = 0; i < 20; ++i) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sleeper.join();
    EXPECT_GE(slept.load(), 0.1);
}

TEST(KZWait, CounterWithAutoDecrementWakesOneWaiterPerUnit)
{
    // Starts empty, and a successful wait takes one unit, so both threads block at first.
    KZ::waitableCounter counter(0, true);
    std::atomic<int> woken{0};
    auto waitOnce = [&] {
        KZ::wait(counter);
        woken.fetch_add(1);
    };
    std::thread t1(waitOnce), t2(waitOnce);
    counter.set(1);
    while (woken.load() < 1)
        std::this_thread::yield();
    // One unit was taken by one waiter; the other keeps waiting on an empty pipe.
    EXPECT_EQ(0u, counter.get());
    EXPECT_FALSE(counter.isSignalled());
    EXPECT_EQ(1, woken.load());
    // The call returns the value it produced, 1, even if the second waiter takes that unit at
    // once.
    EXPECT_EQ(1u, counter.increment());
    t1.join();
    t2.join();
    EXPECT_EQ(2, woken.load());
    EXPECT_EQ(0u, counter.get());
    EXPECT_FALSE(counter.isSignalled());
}

TEST(KZWait, CounterOperationsKeepPipeInStep)
{
    KZ::waitableCounter c;
    // Lowering an empty counter leaves it at 0, and it must not become signalled.
    EXPECT_EQ(0, c.decrement());
    EXPECT_FALSE(c.isSignalled());
    EXPECT_FALSE(c.tryDecrement());
    c.incrementOnly();
    // incrementOnly() brought the count from 0 to 1 without reporting it, so this call returns 2.
    EXPECT_EQ(2u, c.increment());
    EXPECT_TRUE(c.isSignalled());
    EXPECT_EQ(1, c.decrement());
    // Taking the last unit must also empty the pipe, or later waits would succeed on a counter of
    // 0.
    EXPECT_TRUE(c.tryDecrement());
    EXPECT_FALSE(c.isSignalled());
    c.set(0x80000000u); // read as signed this is below 1: not lowered
    EXPECT_EQ(static_cast<std::int32_t>(0x80000000u), c.decrement());
    c.set(3);
    // Without auto-decrement a wait does not take a unit.
    EXPECT_TRUE(KZ::wait(c, 0));
    EXPECT_EQ(3u, c.get());
    // The setting can change on a live counter: the previous wait left 3, this one lowers it to 2.
    c.setAutoDecrement(true);
    EXPECT_TRUE(KZ::wait(c, 0));
    EXPECT_EQ(2u, c.get());
    c.set(0);
    EXPECT_FALSE(KZ::wait(c, 0));
}

TEST(KZWait, ResourceLockExcludesUnderContention)
{
    KZ::resourceLock lock;
    // A free lock is signalled; a successful wait claims it by taking the signal, and release()
    // puts it back.
    EXPECT_TRUE(lock.isSignalled());
    std::atomic<int> inside{0}, maxInside{0}, total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                KZ::wait(lock);
                const int now = inside.fetch_add(1) + 1;
                int seen = maxInside.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once the maximum is at least now. Two threads inside together would leave 2
                // here.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                total.fetch_add(1);
                inside.fetch_sub(1);
                lock.release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, maxInside.load());
    // 4 threads with 50 rounds each: no round was lost.
    EXPECT_EQ(200, total.load());
    EXPECT_TRUE(lock.isSignalled());
    EXPECT_TRUE(lock.claim());
    // The lock does not nest: a second claim fails even on the thread that holds it.
    EXPECT_FALSE(lock.claim());
    EXPECT_FALSE(KZ::wait(lock, 0));
    lock.release();
    lock.release(); // still one byte
    EXPECT_TRUE(KZ::wait(lock, 0));
    // Had the double release left two bytes, the lock would still look free after this claim and a
    // second owner could enter.
    EXPECT_FALSE(lock.isSignalled());
}

TEST(KZWait, WaitForAbortDoesNotThrow)
{
    double start = KZ::now();
    // True does not by itself mean an abort: without an aborter a completed sleep returns it as
    // well.
    EXPECT_TRUE(KZ::waitForAbort(0.02)); // no aborter: a plain sleep
    EXPECT_GE(KZ::elapsed(start), 0.02);

    KZ::aborter a;
    KZ::aborterScope scope(&a);
    // With an aborter present, running out of time returns false.
    EXPECT_FALSE(KZ::waitForAbort(0.01));
    std::thread t = fireLater(a);
    EXPECT_TRUE(KZ::waitForAbort(30));
    t.join();
    EXPECT_EQ(&a, KZ::currentAborter());
    // Returning normally does not clear the aborter, so the next abort point still throws.
    EXPECT_THROW(KZ::abortPoint(), KZ::user_abort);
}

TEST(KZWait, TimeConversions)
{
    const timespec ts = KZ::toTimespec(1.5);
    EXPECT_EQ(1, ts.tv_sec);
    EXPECT_EQ(500000000, ts.tv_nsec);
    // 0.4 ns rounds to 0, whereas the 0.6 microseconds below round up to 1; truncation would give
    // 0 there and break the 2.000001 further down.
    const timespec tiny = KZ::toTimespec(0.0000000004);
    EXPECT_EQ(0, tiny.tv_nsec);
    const timeval tv = KZ::toTimeval(2.0000006);
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(1, tv.tv_usec);
    EXPECT_DOUBLE_EQ(1.5, KZ::fromTimespec(ts));
    EXPECT_DOUBLE_EQ(2.000001, KZ::fromTimeval(tv));
    // Negative times become zero seconds.
    const timespec negative = KZ::toTimespec(-3);
    EXPECT_EQ(0, negative.tv_sec);

    double mark;
    KZ::now(mark);
    KZ::sleepSeconds(0.01);
    KZ::sleepSeconds(-1); // nothing
    // The lap covers the 10 ms sleep; the negative sleep adds no wait.
    const double first = KZ::lap(mark);
    EXPECT_GE(first, 0.01);
    EXPECT_LT(KZ::elapsed(mark), first + 1);

    pollfd* array = nullptr;
    KZ::resizePollArray(array, 3);
    ASSERT_NE(nullptr, array);
    // Size 0 leaves the pointer null, so the test has nothing of its own to free.
    KZ::resizePollArray(array, 0);
    EXPECT_EQ(nullptr, array);
}

TEST(KZWait, NowIsMonotonic)
{
    // Interval time comes from the monotonic clock: compare with it directly.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double kz = KZ::now();
    // The two readings are taken back to back, so one second is a generous margin, while a clock
    // counting from 1970 would normally be far outside it.
    EXPECT_NEAR(KZ::fromTimespec(mono), kz, 1.0);
}

} // namespace
