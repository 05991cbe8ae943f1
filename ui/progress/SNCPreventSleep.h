// Keeps the machine from going to sleep while idle for as long as the
// object lives (or until clear).
#pragma once

#include <cstdint>

class SNCPreventSleep {
public:
    SNCPreventSleep();
    ~SNCPreventSleep() { clear(); }
    SNCPreventSleep(const SNCPreventSleep&) = delete;
    SNCPreventSleep& operator=(const SNCPreventSleep&) = delete;

    void clear();
    bool valid() const { return mValid; }

private:
    uint32_t mAssertionID = 0;
    bool mValid = false;
};
