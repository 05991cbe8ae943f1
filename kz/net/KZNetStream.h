// The plain TCP stream of the KZ namespace. It connects by host name and port
// text, trying the resolved addresses (IPv4 and IPv6) in a random order,
// keeps its socket non-blocking and waits through descriptor-set waits, so
// every wait honours the stream's time-out and the calling thread's current
// aborter.
//
// Time-out (setTimeout, seconds): below 0 no limit (the default), 0 a single
// look (a wait that finds the socket not ready fails at once), above 0 a
// limit on every single wait. A connect that runs out of time is "could not
// connect"; a transfer that does is "network timeout".
//
// Writing to a peer that has gone ends in network_error, never in SIGPIPE.
#pragma once

#include "kz/core/KZExceptions.h"
#include "kz/core/KZSocketHandle.h"
#include "kz/core/KZStream.h"
#include "kz/core/KZWait.h"
#include "kz/net/KZAddress.h"

#include <functional>
#include <list>

namespace KZ {

class netStream final : public netStreamBase {
public:
    // Called around every connect attempt: event 1 when the socket exists
    // but is not connected, event 2 once it is connected. A hook that throws
    // network_error fails that attempt; the next address is tried.
    using connectHook = std::function<void(KZ::socketHandle&, int)>;
    static constexpr int hookSocketCreated = 1;
    static constexpr int hookConnected = 2;
    // Largest piece one send passes to the system.
    static constexpr std::uint64_t maxSendSize = 16384;

    netStream() = default;
    ~netStream();
    netStream(const netStream&) = delete;
    netStream& operator=(const netStream&) = delete;

    // streamIn
    std::uint64_t read(void* buf, std::uint64_t n) override;
    // One recv: what is there now, 0 when nothing is (or the peer closed).
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override;
    void waitReadable() override;
    bool readyToRead() override;

    // netStreamBase. connect with flag bit 0 (TLS) is std::runtime_error
    // "SSL not supported": TLS is the secure stream's business.
    void connect(const char* host, const char* port, std::uint32_t flags) override;
    KZ::socketHandle* socketHandle() override { return &m_socket; }
    const KZ::socketHandle* socketHandle() const override { return &m_socket; }
    // Stops early, returning the count sent, as soon as the peer has sent
    // something (a server that answers before the whole body is in).
    std::uint64_t writeUntilReadable(const void* buf, std::uint64_t n) override;
    void close() override;
    void addConnectHook(connectHook hook) override;
    void write(const void* buf, std::uint64_t n) override;

    // streamOut
    std::uint64_t writeNonBlocking(const void* buf, std::uint64_t n) override { return send(buf, n); }
    void waitWritable() override;
    bool readyToWrite() override;

    // One send of at most maxSendSize bytes: the count accepted, 0 when the
    // socket takes nothing now.
    std::uint64_t send(const void* buf, std::uint64_t n);

    // Resolves host and port and connects to the first address that
    // answers; `used` receives that address. Failure is
    // network_error_connect "could not connect".
    void connectByName(const char* host, const char* port, addressInfo* used = nullptr);
    // One attempt to a socket address of the given family.
    void connectTo(const KZ::address& address, int family);
    // Listens on the local address (no time limit, abortable) and takes one
    // connection into this stream.
    void acceptOnce(const KZ::address& local);

private:
    void attempt(const addressInfo& record);
    // recv: the count, 0 when the peer closed, -1 when nothing is there now.
    std::int64_t receive(void* buf, std::uint64_t n);

    KZ::socketHandle m_socket;
    std::list<connectHook> m_hooks;
};

// Calls operation until it succeeds. On network_error: onFailure, then, unless
// more than maxSeconds have passed since the start (then the error is
// rethrown), an abortable pause of 0.5 s growing by half each time up to
// 10 s. Other exceptions pass at once.
template <typename R>
R retryNetworkOperation(std::function<R()> operation, std::function<void()> onFailure, double maxSeconds)
{
    const double start = now();
    double delay = 0.5;
    for (;;) {
        try {
            return operation();
        } catch (const network_error&) {
            if (onFailure)
                onFailure();
            if (elapsed(start) > maxSeconds)
                throw;
        }
        sleepAbortable(delay);
        delay = delay * 1.5 < 10.0 ? delay * 1.5 : 10.0;
    }
}

} // namespace KZ
