// Test helpers for socket tests: the peer end of a socket pair whose other end
// goes to the socket under test, and an event set a little later from another
// thread.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"

class PeerEnd
{
public:
    int peer = -1;  // the test's end

    PeerEnd()
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        local_ = sv[0];
        peer = sv[1];
    }
    ~PeerEnd()
    {
        ClosePeer();
        if (local_ >= 0)
            ::close(local_);
    }
    PeerEnd(const PeerEnd&) = delete;
    PeerEnd& operator=(const PeerEnd&) = delete;

    // The end for the socket under test, which takes it over.
    int TakeLocal()
    {
        const int fd = local_;
        local_ = -1;
        return fd;
    }
    void ClosePeer()
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
    void Write(const std::string& s) { ASSERT_TRUE(WriteAllToDescriptor(peer, s.data(), s.size())); }
    // Everything the socket has sent so far (without waiting).
    std::string Sent()
    {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            out.append(buf, size_t(n));
        return out;
    }

private:
    int local_ = -1;
};

// Sets the event ms milliseconds after construction; the destructor waits.
class SetLater
{
public:
    SetLater(XEvent& event, int ms)
        : thread_([&event, ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              event.Set();
          })
    {
    }
    ~SetLater() { thread_.join(); }

private:
    std::thread thread_;
};
