// Test helper: installs an aborter as the calling thread's current one and
// fires it from another thread after a delay, so that a wait without limit
// in the calling thread is cut short.
#pragma once

#include "kz/core/KZWait.h"

#include <thread>

class delayedAbort {
public:
    explicit delayedAbort(double seconds)
        : m_scope(&m_aborter), m_thread([this, seconds] {
              KZ::sleepSeconds(seconds);
              m_aborter.fire();
          })
    {
    }
    ~delayedAbort() { m_thread.join(); }
    delayedAbort(const delayedAbort&) = delete;
    delayedAbort& operator=(const delayedAbort&) = delete;

private:
    KZ::aborter m_aborter;
    KZ::aborterScope m_scope;
    std::thread m_thread;
};
