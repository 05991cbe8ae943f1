// The harness's stall detector: while a test runs, every turn of the main
// event loop is measured, and a turn that uses more than 100 ms of the main
// thread's CPU time, or that holds the loop for seconds of wall time (a
// blocking wait), fails the running test with the step that did it.  The
// CPU time is the thread's own, and the wall time leaves out what the
// thread spent waiting for a CPU, so a loaded machine does not trip it.
//
// A turn is one event handled from the loop, together with everything that
// event runs synchronously; a nested event loop (a modal dialog) ends the
// turn when it waits for events and starts a new one when it wakes.  The
// harness runs the loop and hands the program its input inside a LoopScope;
// what a test's own body does between those (building a panel, grabbing a
// picture) is not a turn.
#pragma once

#include <QApplication>

namespace czuitest {

// The CPU limit is 100 ms, five times that in a sanitizer build.
struct StallLimits {
    double cpuMs = 100;
    double wallMs = 4000;
};

StallLimits StallLimitsNow();
void SetStallLimits(const StallLimits& limits);

// The harness's application object: it measures the turns.
class StallWatchApplication : public QApplication {
public:
    StallWatchApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// While one exists, events handled on the main thread are turns of the loop.
class LoopScope {
public:
    LoopScope();
    ~LoopScope();
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;
};

// Sets limits for a scope (a test of the detector itself).
class ScopedStallLimits {
public:
    explicit ScopedStallLimits(const StallLimits& limits) : mSaved(StallLimitsNow()) { SetStallLimits(limits); }
    ~ScopedStallLimits() { SetStallLimits(mSaved); }

private:
    StallLimits mSaved;
};

}  // namespace czuitest
