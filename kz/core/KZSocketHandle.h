// The socket record shared by the KZ network streams: the descriptor and the
// time-out every wait on the stream honours, with the socket operations of
// the TCP stream. The stream interfaces only need the two fields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct sockaddr;

namespace KZ {

class address;
struct addressInfo;

struct socketHandle {
    int descriptor = -1;   // -1 when no socket is open
    double timeout = -1.0; // seconds; below 0 = no limit, 0 = a single look
    // The time (KZ::now) by which every wait must end, whatever the time-out
    // leaves; 0 = none. A wait that reaches it is network_error_timeout.
    double deadline = 0;

    // Closes the current socket first; failure is network_error. Sockets are
    // close-on-exec.
    void create(int family, int type, int protocol);
    void createTcp();
    void createUdp();
    void create(const addressInfo& info);
    // shutdown(SHUT_RDWR) and close when open.
    void close();
    void shutdown(int how);
    void setNonBlocking();
    void setBlocking();

    // Failure is network_error.
    void setOption(int level, int name, const void* value, std::uint32_t length);
    void setReuseAddress(int value);
    void setReusePort(int value);
    void setNoDelay(int value);
    void bind(const sockaddr* addr, std::uint32_t length);
    // An empty address is network_error.
    void bind(const address& local);
    void listen(int backlog = 128);
    int accept();
    int accept(address& peer);

    address localAddress() const;
    address peerAddress() const;
    // The port of the local IPv4 address (invalid_input for another family).
    int localPort() const;
    std::pair<std::string, std::string> localAddressText() const;

    // One wait honouring the time-out and the current aborter: 1 when
    // readable (forRead), plus 2 when writable (forWrite). An error condition
    // is network_error, running out of time network_error_timeout.
    std::uint32_t wait(bool forRead, bool forWrite);

    static int lastError();
    static bool lastErrorWouldBlock();
};

} // namespace KZ
