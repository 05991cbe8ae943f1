/*
 * Turns events, descriptors and time limits into poll calls that another thread can cut short. A
 * wait collects the read ends of its waitables, puts the thread's current aborter in front, polls
 * them, and then asks the one that woke to claim the wake. When the claim fails because another
 * thread was faster, the wait polls again for the time left. Counters, locks and the firing of
 * aborters change state and pipe byte under one process-wide mutex, so the two agree. The scope
 * classes swap the thread's aborter and put the old one back, so they have to be nested.
 */
#include "kz/core/KZWait.h"

#include "kz/core/KZExceptions.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace KZ {

namespace {

// Guards every counter and lock, and makes firing an aborter atomic.
// Recursive so that a claim may run while the same thread holds it.
std::recursive_mutex& globalWaitableMutex()
{
    // Built on first use, so a waitable constructed during static initialisation in another source
    // file already finds a working mutex.
    static std::recursive_mutex m;
    return m;
}

// Not owned: whoever installs an aborter keeps it alive until the scope that installed it has
// ended.
thread_local aborter* t_currentAborter = nullptr;

// Readiness that lets a read make progress: data, end of file (the writer is
// gone: a pipe then reports only POLLHUP) or an error the read will report.
constexpr short readableEvents = POLLIN | POLLHUP | POLLERR;

// Poll time-out in milliseconds: -1 = no limit, 0 = a single look, otherwise
// rounded and at least 1 ms; clamped to what poll accepts.
int pollMilliseconds(double seconds)
{
    if (seconds < 0)
        return -1;
    if (seconds == 0)
        return 0;
    // Rounds to the nearest millisecond: 0.0126 s gives floor(13.1) = 13.
    const double ms = std::floor(seconds * 1000.0 + 0.5);
    // 0.0004 s would round to 0, which poll takes as a single look, and a caller waiting in a loop
    // would spin.
    if (ms < 1)
        return 1;
    if (ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(ms);
}

// poll() until something is ready or the time is up; a signal or the clamp
// of a very long time-out never ends the wait early. Returns poll's result of
// the last call (0 on time-out, -1 on a failure other than EINTR).
int pollFor(pollfd* fds, nfds_t n, double seconds)
{
    const double start = now();
    double remaining = seconds;
    for (;;) {
        // Worked out anew on each pass, since an interrupted or clamped poll leaves only part of
        // the time.
        const int ms = pollMilliseconds(remaining);
        const int r = ::poll(fds, n, ms);
        if (r > 0)
            return r;
        if (r < 0 && errno != EINTR)
            return -1;
        // A time-out at INT_MAX milliseconds, about 24.8 days, may only be the end of a clamped
        // slice, so the loop goes on with what is left.
        if (r == 0 && ms != INT_MAX)
            return 0;
        // Without a limit remaining stays negative and poll is simply repeated. With a limit of 0
        // an interrupted look ends here as a time-out.
        if (seconds >= 0) {
            remaining = seconds - elapsed(start);
            if (remaining <= 0)
                return 0;
        }
    }
}

} // namespace

// ---- pipe primitives -------------------------------------------------------------

waitableImpl::waitableImpl()
{
    int fds[2];
    // The flag is set in the same call that makes the pipe, so a fork and exec on another thread
    // cannot inherit the ends in between.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Pipe creation failure");
    m_read = fds[0];
    m_write = fds[1];
}

// Copies only the view: both objects see the same pipe, so a byte consumed through one is gone for
// the other.
waitableImpl::waitableImpl(const waitableImpl& other) : waitableImpl(observeDescriptor{other.m_read})
{
}

waitableImpl::waitableImpl(observeDescriptor observed)
{
    // The duplicate stays open when the owner closes its descriptor. m_write keeps its -1, which
    // marks the object as an observer.
    m_read = ::fcntl(observed.fd, F_DUPFD_CLOEXEC, 0);
    if (m_read < 0)
        throw std::runtime_error("Filedescriptor duplication failure");
}

waitableImpl::~waitableImpl()
{
    if (m_read != -1)
        ::close(m_read);
    if (m_write != -1)
        ::close(m_write);
}

// Repeats only after a signal interrupted the write. On an observer the write fails on descriptor
// -1 and nothing changes.
void waitableImpl::signal()
{
    const unsigned char zero = 0;
    while (::write(m_write, &zero, 1) < 0 && errno == EINTR) {
    }
}

// The pipe is blocking, so reading an empty one would stall while its writer is open. Callers
// therefore first check isSignalled or a count that is not 0.
bool waitableImpl::consume()
{
    unsigned char byte;
    ssize_t r;
    while ((r = ::read(m_read, &byte, 1)) < 0 && errno == EINTR) {
    }
    return r == 1;
}

// Index 0 is the only descriptor passed, so 0 means readable, and -1 covers both not ready and a
// failed poll.
bool waitableImpl::isSignalled() const { return pollReadable(&m_read, 1, 0) == 0; }

bool waitable::claim() { return true; }

// ---- aborter --------------------------------------------------------------------

void aborter::fire()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    // Looking first keeps the pipe at one byte however often fire is called.
    if (!isSignalled())
        signal();
}

void aborter::clear()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    // At end of file the descriptor stays readable for good, but consume then returns false and
    // ends the loop.
    while (isSignalled() && consume()) {
    }
}

void aborter::check() const
{
    if (isSignalled())
        throwUserAbort();
}

// ---- counter and lock -------------------------------------------------------------

waitableCounter::waitableCounter(std::uint32_t count, bool autoDecrement)
    : m_autoDecrement(autoDecrement)
{
    // m_count is 0 from its initialiser, so a first count other than 0 is a change from 0 and
    // writes the byte.
    change(count);
}

// Touches the pipe only when the count leaves or reaches 0: going 0, 3, 2, 0 writes one byte at 3,
// does nothing at 2 and reads the byte back at the last step.
void waitableCounter::change(std::uint32_t newCount)
{
    if (m_count == 0 && newCount != 0)
        signal();
    else if (newCount == 0 && m_count != 0)
        consume();
    m_count = newCount;
}

std::uint32_t waitableCounter::get() const
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    return m_count;
}

void waitableCounter::set(std::uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    change(count);
}

std::uint32_t waitableCounter::increment()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    change(m_count + 1);
    return m_count;
}

void waitableCounter::incrementOnly() { increment(); }

std::int32_t waitableCounter::decrement()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    // At 0 the count stays as it is and 0 is returned, so a caller that must know whether it got a
    // unit uses tryDecrement.
    if (static_cast<std::int32_t>(m_count) >= 1)
        change(m_count - 1);
    return static_cast<std::int32_t>(m_count);
}

bool waitableCounter::tryDecrement()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    if (m_count == 0)
        return false;
    change(m_count - 1);
    return true;
}

void waitableCounter::setAutoDecrement(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    m_autoDecrement = on;
}

bool waitableCounter::claim()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    // Between the poll and this lock another thread may have taken the last unit. The false result
    // then sends the wait back to poll.
    const bool nonZero = m_count != 0;
    if (nonZero && m_autoDecrement)
        change(m_count - 1);
    return nonZero;
}

resourceLock::resourceLock()
{
    // A new lock is free, so it starts with a byte in its pipe and the first wait gets it at once.
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    if (!isSignalled())
        signal();
}

bool resourceLock::claim()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    // m_available decides who owns the lock and the byte only wakes waiters: of two threads woken
    // by one release, the second finds false here. No owner is recorded, so a thread that claims
    // twice waits for a release as well.
    if (!m_available)
        return false;
    if (isSignalled())
        consume();
    m_available = false;
    return true;
}

void resourceLock::release()
{
    std::lock_guard<std::recursive_mutex> lock(globalWaitableMutex());
    m_available = true;
    if (!isSignalled())
        signal();
}

// ---- current aborter -----------------------------------------------------------

aborter* currentAborter() { return t_currentAborter; }

aborterScope::aborterScope(aborter* a) : m_previous(t_currentAborter) { t_currentAborter = a; }

aborterScope::~aborterScope() { t_currentAborter = m_previous; }

aborterSuspendScope::aborterSuspendScope() : m_previous(t_currentAborter)
{
    t_currentAborter = nullptr;
}

aborterSuspendScope::~aborterSuspendScope() { t_currentAborter = m_previous; }

void checkAbort()
{
    if (aborter* a = t_currentAborter)
        a->check();
}

bool isAborted()
{
    aborter* a = t_currentAborter;
    return a && a->isFired();
}

void runWithAborter(aborter* a, std::function<void()> f)
{
    aborterScope scope(a);
    f();
}

void runWithAborter(int descriptor, std::function<void()> f)
{
    // The observer lives on this stack frame and outlasts f. An abort does not read from the
    // descriptor, so the byte that caused it is still there for others.
    aborter observer{observeDescriptor{descriptor}};
    runWithAborter(&observer, std::move(f));
}

bool waitForAbort(double seconds)
{
    // Fetched before the scope below clears the thread's aborter. If it stayed installed, wait
    // would watch it as the aborter too and throw instead of returning true.
    aborter* a = t_currentAborter;
    aborterSuspendScope suspend;
    if (!a) {
        sleepSeconds(seconds);
        return true;
    }
    return wait(*a, seconds);
}

// ---- waits ---------------------------------------------------------------------

std::int64_t pollReadable(const int* descriptors, std::uint64_t count, double seconds)
{
    if (count == 0)
        return -1;
    std::vector<pollfd> fds(count);
    for (std::uint64_t i = 0; i < count; ++i)
        fds[i] = pollfd{descriptors[i], POLLIN, 0};
    // Zero and -1 end alike here, so the caller cannot tell a time-out from a failed poll.
    if (pollFor(fds.data(), static_cast<nfds_t>(count), seconds) <= 0)
        return -1;
    // Takes the lowest ready index, which gives earlier entries priority. An entry that reports
    // only POLLNVAL is passed over.
    for (std::uint64_t i = 0; i < count; ++i)
        if (fds[i].revents & readableEvents)
            return static_cast<std::int64_t>(i);
    return -1;
}

std::int64_t waitForAny(waitable* const* list, std::uint64_t count, double seconds)
{
    aborter* a = t_currentAborter;
    // Shift between list and poll array: with an aborter and two waitables n is 3, list[1] sits in
    // fds[2], and a poll result of 2 becomes index 1 again.
    const std::uint64_t first = a ? 1 : 0;
    const std::uint64_t n = count + first;
    // Nothing to watch, not even an aborter, so the wait is a plain sleep. sleepAbortable and
    // abortPoint rely on this.
    if (n == 0) {
        sleepSeconds(seconds);
        return -1;
    }
    std::vector<int> fds(n);
    if (a)
        fds[0] = a->readDescriptor();
    for (std::uint64_t i = 0; i < count; ++i)
        fds[first + i] = list[i]->readDescriptor();

    const double start = now();
    double remaining = seconds;
    for (;;) {
        const std::int64_t i = pollReadable(fds.data(), n, remaining);
        if (i < 0)
            return -1;
        if (a && i == 0) {
            // The claim does not empty the pipe, so the aborter stays fired and the next wait
            // throws as well.
            if (a->claim())
                throwUserAbort();
        } else {
            const std::int64_t index = i - static_cast<std::int64_t>(first);
            if (list[index]->claim())
                return index;
        }
        // Lost the wake to another waiter: poll again for the rest of the time.
        if (seconds >= 0) {
            remaining = seconds - elapsed(start);
            // A negative rest would mean no limit to pollReadable and the wait might never end; 0
            // gives one last look.
            if (remaining < 0)
                remaining = 0;
        }
    }
}

std::int64_t waitForAny(const std::pair<waitable* const*, std::uint64_t>& list, double seconds)
{
    return waitForAny(list.first, list.second, seconds);
}

int wait(waitable& w)
{
    waitable* list[1] = {&w};
    waitForAny(list, 1, -1);
    return 0;
}

bool wait(waitable& w, double seconds)
{
    waitable* list[1] = {&w};
    return waitForAny(list, 1, seconds) == 0;
}

void sleepAbortable(double seconds) { waitForAny(nullptr, 0, seconds); }

void abortPoint() { waitForAny(nullptr, 0, 0.001); }

// ---- descriptor sets -------------------------------------------------------------

bool descriptorSets::wait(double seconds)
{
    // One entry per descriptor, even when it is in several sets. Those in the error set alone get
    // no event bits, because poll reports errors and hang-ups unasked.
    aborter* a = t_currentAborter;
    std::set<int> all(m_read);
    all.insert(m_write.begin(), m_write.end());
    all.insert(m_error.begin(), m_error.end());

    std::vector<pollfd> fds;
    fds.reserve(all.size() + 1);
    for (int fd : all) {
        short events = 0;
        if (m_read.count(fd))
            events |= POLLIN;
        if (m_write.count(fd))
            events |= POLLOUT;
        fds.push_back(pollfd{fd, events, 0});
    }
    if (a)
        fds.push_back(pollfd{a->readDescriptor(), POLLIN, 0});

    if (fds.empty()) {
        m_read.clear();
        m_write.clear();
        m_error.clear();
        return false;
    }

    // Polls once: unlike pollFor, a signal is passed on as an exception. The sets are still
    // complete at that point, so the caller can wait again with them.
    const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), pollMilliseconds(seconds));
    if (r < 0) {
        if (errno == EINTR)
            throw function_interrupted(text::functionInterrupted);
        throwNetworkError();
    }

    // From here the sets are results. After a time-out they are empty, and descriptors have to be
    // added again before the next wait.
    const std::set<int> wantedRead = std::move(m_read);
    m_read.clear();
    m_write.clear();
    m_error.clear();
    if (r == 0)
        return false;

    bool aborted = false;
    const std::size_t socketCount = all.size();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const short ev = fds[i].revents;
        if (i == socketCount) { // the aborter's entry
            aborted = (ev & readableEvents) != 0;
            continue;
        }
        const int fd = fds[i].fd;
        const bool wantsRead = wantedRead.count(fd) != 0;
        // End of file on a descriptor that is read counts as readable, so the
        // read sees it instead of the caller polling again and again.
        if ((ev & POLLIN) || ((ev & POLLHUP) && wantsRead))
            m_read.insert(fd);
        if (ev & POLLOUT)
            m_write.insert(fd);
        // Reported for a descriptor in whichever set it was, so a caller that added it only for
        // writing still learns of the failure.
        if ((ev & (POLLERR | POLLNVAL)) || ((ev & POLLHUP) && !wantsRead))
            m_error.insert(fd);
    }
    if (aborted)
        throwUserAbort();
    return true;
}

void descriptorSets::waitOrTimeout(double seconds)
{
    if (!wait(seconds))
        throw network_error_timeout(text::networkTimeout);
}

// A single look, but the current aborter is watched too, so this can throw user_abort.
bool isReadable(int descriptor)
{
    descriptorSets sets;
    sets.addRead(descriptor);
    sets.wait(0);
    return sets.isRead(descriptor);
}

bool isWritable(int descriptor)
{
    descriptorSets sets;
    sets.addWrite(descriptor);
    sets.wait(0);
    return sets.isWrite(descriptor);
}

// ---- time --------------------------------------------------------------------

timespec toTimespec(double seconds)
{
    // Rounds the whole value before splitting it, so the nanoseconds stay below one second: 1.5
    // gives 1 s and 500000000 ns. Negative values and NaN become 0.
    const double total = seconds > 0 ? std::floor(seconds * 1e9 + 0.5) : 0;
    const auto t = static_cast<std::uint64_t>(total);
    timespec ts{};
    ts.tv_sec = static_cast<std::uint32_t>(t / 1000000000u);
    ts.tv_nsec = static_cast<long>(t % 1000000000u);
    return ts;
}

timeval toTimeval(double seconds)
{
    const double total = seconds > 0 ? std::floor(seconds * 1e6 + 0.5) : 0;
    const auto t = static_cast<std::uint64_t>(total);
    timeval tv{};
    tv.tv_sec = static_cast<std::uint32_t>(t / 1000000u);
    tv.tv_usec = static_cast<suseconds_t>(t % 1000000u);
    return tv;
}

double fromTimespec(const timespec& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double fromTimeval(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return fromTimespec(ts);
}

void now(double& out) { out = now(); }

double elapsed(const double& start) { return now() - start; }

double lap(double& start)
{
    // One clock reading ends this lap and starts the next, so successive laps add up without gaps.
    const double t = now();
    const double d = t - start;
    start = t;
    return d;
}

void sleepSeconds(double seconds)
{
    // Written as a negation so that NaN returns too. A negative time returns at once here, while
    // the waits take it as no limit.
    if (!(seconds > 0))
        return;
    timespec request = toTimespec(seconds);
    timespec rest{};
    // A signal only interrupts the sleep; it goes on for the time left.
    while (::nanosleep(&request, &rest) != 0 && errno == EINTR)
        request = rest;
}

// Old entries are not carried over and new ones are uninitialised. The array must be null or come
// from new[]; n = 0 leaves it null.
void resizePollArray(pollfd*& array, std::uint64_t n)
{
    delete[] array;
    array = n ? new pollfd[n] : nullptr;
}

} // namespace KZ
