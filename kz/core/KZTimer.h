// Timers and condition callbacks of the KZ namespace. All callbacks run one
// after another on a single background thread, the "timer thread", which is
// started on the first registration, ends by itself about a second after the
// last one is gone and is stopped at process exit.
//
// A registration returns a handle; dropping its last copy unregisters the
// callback. A callback should not throw: an exception it lets out is
// discarded (the other callbacks go on), but the callback is simply called
// again when it is next due.
#pragma once

#include <functional>
#include <memory>

namespace KZ {

class waitable;

// Calls its function when destroyed. The function must not throw.
class onLeaving {
public:
    onLeaving() = default;
    explicit onLeaving(std::function<void()> f) : m_function(std::move(f)) {}
    ~onLeaving();
    onLeaving(const onLeaving&) = delete;
    onLeaving& operator=(const onLeaving&) = delete;

private:
    std::function<void()> m_function;
};

// Calls callback every `period` seconds (> 0, else invalid_input), the first
// time one period after registration. The calls keep a fixed grid from the
// registration: a callback that was held up is called at most twice to catch
// up and the periods it missed are skipped.
//
// exclusive: the callback runs under the module's lock, so once the handle
// is released (which takes the lock) it is neither running nor called again.
// Otherwise it may still be running, or run once more, while the handle goes.
//
// Returns an empty handle (and registers nothing) once the process is
// exiting. An empty callback is refused with invalid_input.
std::shared_ptr<onLeaving> registerTimer(double period, std::function<void()> callback,
                                         bool exclusive);

// Calls callback whenever w is signalled: again on every pass of the timer
// thread while w stays signalled, so the owner stops the calls by clearing w
// or releasing the handle. The registration watches its own duplicate of w's
// descriptor; a waitable destroyed before the handle counts as signalled for
// good, so release the handle first.
std::shared_ptr<onLeaving> callOnCondition(const waitable& w, std::function<void()> callback,
                                           bool exclusive);

// Runs f with a flag that turns true (once, from the timer thread) when the
// calling thread's current aborter fires. f polls the flag and returns early;
// when the flag is true after f returned, user_abort is thrown. Without a
// current aborter the flag stays false. An empty f throws
// std::bad_function_call.
void runWithKillSwitch(std::function<void(const volatile bool&)> f);

} // namespace KZ
