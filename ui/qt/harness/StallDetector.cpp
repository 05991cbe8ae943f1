#include "ui/qt/harness/StallDetector.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QMetaEnum>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <string>

namespace czuitest {

namespace {

double ClockMs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// How long the calling thread has waited for a CPU while it could run (the
// scheduler's run-queue delay), in ms; 0 where the kernel does not say.
double RunQueueWaitMs() {
    FILE* f = fopen("/proc/thread-self/schedstat", "r");
    if (!f)
        return 0;
    unsigned long long running = 0, waiting = 0;
    const int n = fscanf(f, "%llu %llu", &running, &waiting);
    fclose(f);
    return n == 2 ? waiting / 1e6 : 0;
}

// The wall time counts the loop's own time, blocked or running, not the
// time a loaded machine kept the thread from a CPU.
struct Mark {
    double cpu = 0;
    double wall = 0;
    double kernelMs = 0;  // of cpu, the kernel's part
    long pageFaults = 0;
    static Mark Now() {
        Mark mark{ClockMs(CLOCK_THREAD_CPUTIME_ID), ClockMs(CLOCK_MONOTONIC) - RunQueueWaitMs()};
        struct rusage usage;
        if (getrusage(RUSAGE_THREAD, &usage) == 0) {
            mark.kernelMs = usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
            mark.pageFaults = usage.ru_minflt + usage.ru_majflt;
        }
        return mark;
    }
};

// What the turn is handling, kept as plain values: the receiver may be gone
// when the turn ends.
struct Step {
    const char* receiverClass = "";
    QString receiverName;
    int eventType = 0;
};

// The sanitizers of the test build slow down every allocation of the
// program and of Qt alike, and AddressSanitizer's quarantine hands out fresh
// pages the kernel must fault in, thousands in one paint.  A thread's CPU
// time is not free of the machine's load either: with five tests on two
// cores a paint of 30 ms alone used up to 370 ms, its caches shared and
// evicted and its page faults slowed.  That is the build's and the
// machine's cost, not the program's, so the sanitizer builds' limit is five
// times the plain one; a real stall (a scan, a decode, files read on the
// main thread) still costs seconds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kBuildFactor = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double kBuildFactor = 5;
#else
constexpr double kBuildFactor = 1;
#endif
#else
constexpr double kBuildFactor = 1;
#endif

StallLimits gLimits{100 * kBuildFactor, 4000};
// CZ_STALL_TRACE=<ms>: every turn of at least that much CPU time is printed.
const double gTraceMs = getenv("CZ_STALL_TRACE") ? atof(getenv("CZ_STALL_TRACE")) : 0;
int gLoopScopes = 0;  // LoopScope objects alive
int gDepth = 0;     // events being handled on the main thread, nested
Mark gTurnStart;    // of the turn under way (gDepth > 0)
Step gStep;         // the outermost event of that turn

std::string Describe(const Step& step) {
    const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(step.eventType);
    std::string text = type ? type : ("event type " + std::to_string(step.eventType));
    text += std::string(" to ") + step.receiverClass;
    if (!step.receiverName.isEmpty())
        text += " \"" + step.receiverName.toStdString() + "\"";
    if (step.eventType == QEvent::MetaCall)
        text += " (a posted call or queued signal)";
    else if (step.eventType == QEvent::Timer)
        text += " (a timer)";
    return text;
}

// Ends the turn begun at gTurnStart: fails the running test when it stalled.
void EndTurn() {
    const Mark now = Mark::Now();
    const double cpu = now.cpu - gTurnStart.cpu, wall = now.wall - gTurnStart.wall;
    const double kernel = now.kernelMs - gTurnStart.kernelMs;
    const long faults = now.pageFaults - gTurnStart.pageFaults;
    if (gTraceMs > 0 && cpu >= gTraceMs)
        fprintf(stderr, "turn of %.0f ms CPU (%.0f ms kernel, %ld page faults), %.0f ms wall: %s\n", cpu, kernel, faults,
                wall, Describe(gStep).c_str());
    if (cpu <= gLimits.cpuMs && wall <= gLimits.wallMs)
        return;
    if (!::testing::UnitTest::GetInstance()->current_test_info())
        return;
    ADD_FAILURE() << "the main event loop stalled: one turn used " << int(cpu) << " ms of the main thread's CPU time ("
                  << int(kernel) << " ms in the kernel, " << faults << " page faults) and " << int(wall)
                  << " ms of wall time (limits " << gLimits.cpuMs << " ms CPU, " << gLimits.wallMs << " ms wall), handling "
                  << Describe(gStep);
}

void OnAboutToBlock() {
    // A nested loop waits: the turn it interrupts ends here ...
    if (gDepth > 0)
        EndTurn();
}

void OnAwake() {
    // ... and its next one starts when it wakes.
    if (gDepth > 0)
        gTurnStart = Mark::Now();
}

}  // namespace

LoopScope::LoopScope() {
    ++gLoopScopes;
}

LoopScope::~LoopScope() {
    --gLoopScopes;
}

StallLimits StallLimitsNow() {
    return gLimits;
}

void SetStallLimits(const StallLimits& limits) {
    gLimits = limits;
}

StallWatchApplication::StallWatchApplication(int& argc, char** argv) : QApplication(argc, argv) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread());
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, OnAboutToBlock, Qt::DirectConnection);
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, OnAwake, Qt::DirectConnection);
}

bool StallWatchApplication::notify(QObject* receiver, QEvent* event) {
    if (QThread::currentThread() != thread() || (gDepth == 0 && gLoopScopes == 0))
        return QApplication::notify(receiver, event);
    const bool outermost = gDepth == 0;
    if (outermost) {
        gTurnStart = Mark::Now();
        gStep = Step{receiver->metaObject()->className(), receiver->objectName(), int(event->type())};
    }
    struct Depth {
        Depth() { ++gDepth; }
        ~Depth() { --gDepth; }
    } depth;
    const bool handled = QApplication::notify(receiver, event);
    if (outermost)
        EndTurn();
    return handled;
}

}  // namespace czuitest

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
// AddressSanitizer hands freed memory back to the system every five
// seconds, from whichever thread frees next: after a few windows of a long
// test that is hundreds of milliseconds inside one paint of the main
// thread, a stall of the sanitizer, not of the program.  The environment's
// ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() {
    return "allocator_release_to_os_interval_ms=-1";
}
#endif
