// The harness's stall detector: a busy slot and a blocking wait on the main
// thread fail the running test; short work and the test's own code do not.
#include <gtest/gtest-spi.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "ui/qt/harness/StallDetector.h"
#include "ui/qt/harness/UiHarness.h"

using namespace czuitest;

namespace {

double ThreadCpuMs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Keeps the main thread busy for that much of its own CPU time.
void Burn(double ms) {
    const double until = ThreadCpuMs() + ms;
    volatile unsigned sink = 0;
    while (ThreadCpuMs() < until)
        for (int i = 0; i < 1000; ++i)
            sink = sink + unsigned(i);
}

// Runs the work as one slot of the event loop and waits until it ran.
void RunAsSlot(const std::function<void()>& work) {
    bool ran = false;
    QTimer::singleShot(0, qApp, [&] {
        work();
        ran = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return ran; }));
}

void BusySlot() {
    // 200 ms, or past the limit of a sanitizer build.
    RunAsSlot([] { Burn(std::max(200.0, StallLimitsNow().cpuMs + 100)); });
}

void BlockingSlot() {
    // A wait for something that never comes, as a lost wake-up would be.
    ScopedStallLimits limits({StallLimitsNow().cpuMs, 300});
    RunAsSlot([] {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(m);
        never.wait_for(lock, std::chrono::milliseconds(600));
    });
}

class StallDetector : public UiTest {};

}  // namespace

TEST_F(StallDetector, BusySlotFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(BusySlot(), "the main event loop stalled");
}

TEST_F(StallDetector, BlockingWaitFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(BlockingSlot(), "ms of wall time");
}

TEST_F(StallDetector, ShortSlotsAndTheTestsOwnWorkPass) {
    for (int i = 0; i < 5; ++i)
        RunAsSlot([] { Burn(30); });
    Burn(StallLimitsNow().cpuMs * 2);  // the test body between waits is no turn of the loop
    ProcessEvents();
}
