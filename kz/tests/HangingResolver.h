// Test helper: a name resolver that does not answer until it is released
// (or 30 s have passed, as a last guard), then answers 127.0.0.1. While one
// is in scope every KZ lookup goes to it.
#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kz/net/KZAddress.h"

class HangingResolver
{
public:
    HangingResolver() { KZ::setResolver(&Resolve); }
    ~HangingResolver()
    {
        Release();
        // The lookups' threads are left to finish on their own; wait until
        // each has had its answer, so none outlives the test.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [] { return answered_ == calls_; });
        KZ::setResolver(nullptr);
        calls_ = answered_ = 0;
        released_ = false;
    }
    HangingResolver(const HangingResolver&) = delete;
    HangingResolver& operator=(const HangingResolver&) = delete;

    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    static int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    static int Resolve(const char*, const char* service, const addrinfo* hints, addrinfo** out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        changed_.wait_for(lock, std::chrono::seconds(30), [] { return released_; });
        const int rc = ::getaddrinfo("127.0.0.1", service, hints, out);
        ++answered_;
        changed_.notify_all();
        return rc;
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline bool released_ = false;
    static inline int calls_ = 0;
    static inline int answered_ = 0;
};
