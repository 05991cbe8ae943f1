// Keeps the machine from going to sleep while idle for as long as the
// object lives (or until clear).  The desktop is asked off the main thread
// (its answer can take seconds); the inhibition holds once it agreed.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class SNCPreventSleep {
public:
    SNCPreventSleep();
    ~SNCPreventSleep() { clear(); }
    SNCPreventSleep(const SNCPreventSleep&) = delete;
    SNCPreventSleep& operator=(const SNCPreventSleep&) = delete;

    // Gives the inhibition up, also one the desktop grants only later.
    void clear();
    // True once the desktop has agreed, until clear.
    bool valid() const { return mAssertion->wanted && mAssertion->token.has_value(); }

private:
    // Shared with the desktop's answer, which may come after the object went.
    struct Assertion {
        bool wanted = true;
        std::optional<uint32_t> token;
    };
    std::shared_ptr<Assertion> mAssertion = std::make_shared<Assertion>();
};
