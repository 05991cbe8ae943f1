/*
 * Checks how blocks handed to the main thread are queued, ordered and run, with each test playing
 * the main thread itself. With the headless dispatcher, posting only queues a block; it runs when
 * the test calls Pump or WaitAndPump, so the captured vectors and flags need no lock. That
 * dispatcher is shared, so a test must leave its queue empty for the exact counts in the next one
 * to hold. Background blocks report through the same queue, so their tests pump until the result
 * arrives.
 */
#include "base/process/XBlockRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Pumps the headless dispatcher until the condition holds; gives up after a
// generous number of idle waits so that a fault fails instead of hanging.
template <class Pred>
bool PumpUntil(Pred done) {
    // A pass that ran something leaves idle unchanged, so only 200 passes returning 0 make the
    // loop give up.
    for (int idle = 0; !done() && idle < 200;)
        if (GetHeadlessDispatcher().WaitAndPump(100) == 0)
            ++idle;
    return done();
}

}  // namespace

TEST(XBlockRunner, MainThreadBlocksRunOnlyInPumpInOrderFromAnyThread) {
    std::vector<std::pair<int, int>> ran;  // touched only by the pumping thread
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&ran, t] {
            for (int i = 0; i < 50; ++i)
                RunBlockOnMainThread([&ran, t, i] { ran.emplace_back(t, i); });
        });
    for (auto& p : posters)
        p.join();
    // The joins come first, so all 4 x 50 = 200 posts are queued by now, and none has run because
    // nobody has pumped.
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(GetHeadlessDispatcher().Pending(), 200u);

    EXPECT_EQ(GetHeadlessDispatcher().Pump(), 200u);
    ASSERT_EQ(ran.size(), 200u);
    // Blocks of different threads may interleave, so order is checked per thread: next[t] is the i
    // expected next from thread t.
    int next[4] = {0, 0, 0, 0};
    for (auto [t, i] : ran)
        EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST(XBlockRunner, BlockQueuedFromABlockWaitsForTheNextPass) {
    std::vector<int> ran;
    RunBlockOnMainThread([&] {
        ran.push_back(1);
        RunBlockOnMainThread([&] { ran.push_back(3); });
        EXPECT_EQ(ran.size(), 1u) << "must not run inside the call";
    });
    RunBlockOnMainThread([&] { ran.push_back(2); });
    // The pass runs the two blocks queued before it began; the one that adds 3 was queued during
    // it and is left for the second pass.
    EXPECT_EQ(GetHeadlessDispatcher().Pump(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(GetHeadlessDispatcher().Pump(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(GetHeadlessDispatcher().Pump(), 0u);
}

TEST(XBlockRunner, ThrowingBlockKeepsTheRestQueued) {
    std::vector<int> ran;
    RunBlockOnMainThread([&] { ran.push_back(1); });
    RunFunctionOnMainThread(std::function<void()>());  // empty: throws when run
    RunBlockOnMainThread([&] { ran.push_back(2); });
    // The exception leaves Pump after the first block has run. The empty function is no longer
    // queued then, as the next pass counts just the blocks for 2 and 3.
    EXPECT_THROW(GetHeadlessDispatcher().Pump(), std::bad_function_call);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    RunBlockOnMainThread([&] { ran.push_back(3); });
    EXPECT_EQ(GetHeadlessDispatcher().Pump(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(XBlockRunner, InstalledDispatcherReceivesBlocks) {
    struct Recorder : XMainThreadDispatcher {
        std::vector<XBlock> posted;
        void Post(XBlock b) override { posted.push_back(std::move(b)); }
    } recorder;
    int hits = 0;
    SetMainThreadDispatcher(&recorder);
    RunFunctionOnMainThread([&] { ++hits; });
    // Null brings the headless dispatcher back. This must happen before recorder goes out of
    // scope, as the installed pointer refers to that local object.
    SetMainThreadDispatcher(nullptr);
    ASSERT_EQ(recorder.posted.size(), 1u);
    EXPECT_EQ(GetHeadlessDispatcher().Pending(), 0u);
    recorder.posted[0]();
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(&GetMainThreadDispatcher(), &GetHeadlessDispatcher());
}

TEST(XBlockRunner, BackgroundBlocksRunOnThreadsOfTheirOwn) {
    const auto self = std::this_thread::get_id();
    std::set<std::thread::id> threads;
    // Each background block waits until both run at once (so that a thread
    // id cannot be reused), then reports its id through the main thread.
    auto running = std::make_shared<std::atomic<int>>(0);
    const auto report = [&threads, running] {
        running->fetch_add(1);
        while (running->load() < 2)
            std::this_thread::yield();
        const auto id = std::this_thread::get_id();
        RunBlockOnMainThread([&threads, id] { threads.insert(id); });
    };
    RunBlockInBackground(report);
    RunFunctionInBackground(report);
    ASSERT_TRUE(PumpUntil([&] { return threads.size() == 2; }));
    EXPECT_EQ(threads.count(self), 0u);
}

TEST(XBlockRunner, ThrowingBackgroundBlockDoesNotEndTheProcess) {
    bool finished = false;
    struct Guard {
        explicit Guard(bool* f) : flag(f) {}
        bool* flag;
        ~Guard() {
            // The flag pointer is copied out because the posted block runs after this Guard is
            // gone; capturing this would leave it dangling.
            bool* f = flag;
            RunBlockOnMainThread([f] { *f = true; });
        }
    };
    auto guard = std::make_shared<Guard>(&finished);
    RunBlockInBackground([guard] { throw std::runtime_error("loader failed"); });
    guard.reset();  // the block holds the last reference: it reports when destroyed
    EXPECT_FALSE(finished);
    EXPECT_TRUE(PumpUntil([&] { return finished; }));
}
