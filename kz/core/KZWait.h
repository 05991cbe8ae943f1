// Cancellation and waiting in the KZ namespace.
//
// Everything that can be waited on is a pipe: a waitable is signalled while
// its pipe holds a byte, so one poll(2) watches several waitables, sockets and
// the calling thread's current aborter together. Every wait also watches that
// aborter and throws user_abort when it fires.
//
// Time values are seconds as double: below 0 = no limit, 0 = a single look,
// above 0 = a limit rounded to whole milliseconds (at least 1 ms). Intervals
// are measured on the monotonic clock, so changing the wall clock never
// shortens or stretches a wait.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <utility>

#include <poll.h>
#include <sys/time.h>

namespace KZ {

// A pipe whose read end is readable while the object is signalled. Both ends
// are close-on-exec; by convention the pipe holds at most one byte.
// Tag for an observer of a plain descriptor: the object is signalled while
// that descriptor is readable.
struct observeDescriptor {
    int fd;
};

class waitableImpl {
public:
    waitableImpl();
    // An observer: reads a duplicate of the other's read end and cannot signal.
    waitableImpl(const waitableImpl& other);
    explicit waitableImpl(observeDescriptor observed);
    waitableImpl& operator=(const waitableImpl&) = delete;
    ~waitableImpl();

    void signal();
    // Reads one byte; false when none came (end of file or failure).
    bool consume();
    bool isSignalled() const;

    int readDescriptor() const { return m_read; }
    int writeDescriptor() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

class waitable : public waitableImpl {
public:
    waitable() = default;
    waitable(const waitable& other) = default;
    explicit waitable(observeDescriptor observed) : waitableImpl(observed) {}
    virtual ~waitable() = default;

    // Called by a wait after the pipe was seen readable: true when the wake
    // counts for this waiter.
    virtual bool claim();
};

// Fired = signalled. Stays fired until cleared.
class aborter : public waitable {
public:
    aborter() = default;
    aborter(const aborter& other) = default;
    explicit aborter(observeDescriptor observed) : waitable(observed) {}

    void fire();
    void clear();
    bool isFired() const { return isSignalled(); }
    // Throws user_abort when fired.
    void check() const;
};

// A count whose pipe holds a byte exactly while the count is not 0. With
// auto-decrement every successful wait takes one unit.
class waitableCounter : public waitable {
public:
    explicit waitableCounter(std::uint32_t count = 0, bool autoDecrement = false);
    waitableCounter(const waitableCounter&) = delete;

    std::uint32_t get() const;
    void set(std::uint32_t count);
    std::uint32_t increment();
    void incrementOnly();
    std::int32_t decrement();
    bool tryDecrement();
    void setAutoDecrement(bool on);
    bool claim() override;

private:
    void change(std::uint32_t newCount); // caller holds the global mutex

    bool m_autoDecrement;
    std::uint32_t m_count = 0;
};

// A lock acquired by waiting on it (possibly together with other waitables).
class resourceLock : public waitable {
public:
    resourceLock();
    resourceLock(const resourceLock&) = delete;
    bool claim() override;
    void release();

private:
    bool m_available = true;
};

// ---- current aborter -----------------------------------------------------------
aborter* currentAborter();

class aborterScope {
public:
    explicit aborterScope(aborter* a);
    ~aborterScope();
    aborterScope(const aborterScope&) = delete;
    aborterScope& operator=(const aborterScope&) = delete;

private:
    aborter* m_previous;
};

// Code inside is not interrupted by the aborter.
class aborterSuspendScope {
public:
    aborterSuspendScope();
    ~aborterSuspendScope();
    aborterSuspendScope(const aborterSuspendScope&) = delete;
    aborterSuspendScope& operator=(const aborterSuspendScope&) = delete;

private:
    aborter* m_previous;
};

void checkAbort();
bool isAborted();
void runWithAborter(aborter* a, std::function<void()> f);
// The descriptor aborts f as soon as it is readable (or its writer is gone).
void runWithAborter(int descriptor, std::function<void()> f);
// Waits for the current aborter without throwing: true when it fired, false
// when the time ran out; with no aborter it sleeps and returns true.
bool waitForAbort(double seconds);

// ---- waits ---------------------------------------------------------------------
// Index of the waitable that woke the caller, -1 on time-out. When the aborter
// and a waitable are both signalled the aborter wins.
std::int64_t waitForAny(waitable* const* list, std::uint64_t count, double seconds);
std::int64_t waitForAny(const std::pair<waitable* const*, std::uint64_t>& list, double seconds);
int wait(waitable& w);
bool wait(waitable& w, double seconds);
void sleepAbortable(double seconds);
void abortPoint();
// Index of the first readable descriptor, -1 on time-out or failure. A
// descriptor whose writer is gone (end of file) counts as readable. Signals
// do not cut the wait short. Does not look at any aborter.
std::int64_t pollReadable(const int* descriptors, std::uint64_t count, double seconds);

// Read, write and error sets for one wait on descriptors (sockets, pipes).
class descriptorSets {
public:
    void addRead(int fd) { m_read.insert(fd); }
    void addWrite(int fd) { m_write.insert(fd); }
    void addError(int fd) { m_error.insert(fd); }
    bool isRead(int fd) const { return m_read.count(fd) != 0; }
    bool isWrite(int fd) const { return m_write.count(fd) != 0; }
    bool isError(int fd) const { return m_error.count(fd) != 0; }

    // Waits until a descriptor is ready and refills the sets with the ready
    // ones; false on time-out. A descriptor at end of file (hang-up) counts
    // as readable when it was in the read set. Throws function_interrupted
    // when a signal interrupts the wait, network_error on other failures and
    // user_abort when the current aborter fires.
    bool wait(double seconds);
    // As wait, with network_error_timeout in place of false.
    void waitOrTimeout(double seconds);

private:
    std::set<int> m_read, m_write, m_error;
};

bool isReadable(int descriptor);
bool isWritable(int descriptor);

// ---- time --------------------------------------------------------------------
timespec toTimespec(double seconds);
timeval toTimeval(double seconds);
double fromTimespec(const timespec& t);
double fromTimeval(const timeval& t);
// Seconds on the monotonic clock: for intervals only, not a calendar time.
double now();
void now(double& out);
double elapsed(const double& start);
double lap(double& start);
void sleepSeconds(double seconds);
void resizePollArray(pollfd*& array, std::uint64_t n);

} // namespace KZ
