/*
 * Runs TCP connections over non-blocking sockets: each blocking-style operation first waits for
 * readiness and then makes one system call, repeating until its data is through. That wait is also
 * where the per-wait timeout and the overall deadline are applied. Connecting by name resolves the
 * host, shuffles the records and tries them one after another; each try replaces the current
 * socket, so an earlier connection is given up first. A descriptor of -1 means closed throughout.
 */
#include "kz/net/KZNetStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace KZ {

namespace {

// Larger than sockaddr_storage, so the addresses the system reports fit without being cut.
constexpr socklen_t addressBufferSize = 4096;

// Serves getsockname and getpeername alike, as both share this signature.
address addressOf(int fd, int (*query)(int, sockaddr*, socklen_t*))
{
    std::vector<std::uint8_t> buf(addressBufferSize);
    socklen_t len = addressBufferSize;
    if (query(fd, reinterpret_cast<sockaddr*>(buf.data()), &len) != 0)
        throwNetworkError();
    // The system reports an address's full length even when it had to truncate it, so the length
    // is capped at what the buffer holds.
    return address::fromBytes(buf.data(), std::min<socklen_t>(len, addressBufferSize));
}

void setFlag(int fd, bool nonBlocking)
{
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        throwNetworkError();
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
        throwNetworkError();
}

} // namespace

// ---- socketHandle -----------------------------------------------------------------

void socketHandle::create(int family, int type, int protocol)
{
    // A socket still open is closed first, or its descriptor would be lost. After a failure below
    // the handle therefore reads as closed.
    close();
    descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        descriptor = -1;
        throwNetworkError();
    }
}

void socketHandle::createTcp() { create(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

void socketHandle::createUdp() { create(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

void socketHandle::create(const addressInfo& info) { create(info.family, info.socketType, info.protocol); }

void socketHandle::close()
{
    // Makes a second close harmless, which the destructor and create() rely on. Without resetting
    // the descriptor at the end, a repeat could close an unrelated file that has since been given
    // the same number.
    if (descriptor == -1)
        return;
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
    descriptor = -1;
}

void socketHandle::shutdown(int how)
{
    if (descriptor != -1)
        ::shutdown(descriptor, how);
}

void socketHandle::setNonBlocking() { setFlag(descriptor, true); }

void socketHandle::setBlocking() { setFlag(descriptor, false); }

void socketHandle::setOption(int level, int name, const void* value, std::uint32_t length)
{
    if (::setsockopt(descriptor, level, name, value, length) != 0)
        throwNetworkError();
}

void socketHandle::setReuseAddress(int value) { setOption(SOL_SOCKET, SO_REUSEADDR, &value, sizeof value); }

void socketHandle::setReusePort(int value) { setOption(SOL_SOCKET, SO_REUSEPORT, &value, sizeof value); }

void socketHandle::setNoDelay(int value) { setOption(IPPROTO_TCP, TCP_NODELAY, &value, sizeof value); }

void socketHandle::bind(const sockaddr* addr, std::uint32_t length)
{
    if (::bind(descriptor, addr, length) != 0)
        throwNetworkError();
}

void socketHandle::bind(const address& local)
{
    // An empty address has a null socketAddress(), so it is refused here before the system call.
    if (local.empty())
        throwNetworkError();
    bind(local.socketAddress(), static_cast<std::uint32_t>(local.length()));
}

void socketHandle::listen(int backlog)
{
    if (::listen(descriptor, backlog) != 0)
        throwNetworkError();
}

int socketHandle::accept()
{
    // The caller owns the returned descriptor. It starts out blocking even if the listener is not,
    // since accept4 is not given SOCK_NONBLOCK.
    const int fd = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        throwNetworkError();
    return fd;
}

int socketHandle::accept(address& peer)
{
    std::vector<std::uint8_t> buf(addressBufferSize);
    socklen_t len = addressBufferSize;
    const int fd = ::accept4(descriptor, reinterpret_cast<sockaddr*>(buf.data()), &len, SOCK_CLOEXEC);
    if (fd < 0)
        throwNetworkError();
    // Assigned only after success; a failed accept leaves the caller's peer as it was.
    peer = address::fromBytes(buf.data(), std::min<socklen_t>(len, addressBufferSize));
    return fd;
}

address socketHandle::localAddress() const { return addressOf(descriptor, ::getsockname); }

address socketHandle::peerAddress() const { return addressOf(descriptor, ::getpeername); }

// Goes through address::port(), so it works for IPv4 sockets only. After binding to port 0 it
// tells which port the system picked.
int socketHandle::localPort() const { return localAddress().port(); }

std::pair<std::string, std::string> socketHandle::localAddressText() const { return localAddress().toTextPair(); }

std::uint32_t socketHandle::wait(bool forRead, bool forWrite)
{
    // A closed record would otherwise wait for nothing, for ever.
    if (descriptor == -1)
        throwNetworkError();
    descriptorSets sets;
    // Errors are watched whichever directions are asked for.
    sets.addError(descriptor);
    if (forRead)
        sets.addRead(descriptor);
    if (forWrite)
        sets.addWrite(descriptor);
    // The smaller limit applies, and a negative timeout means none: with 5 seconds left to the
    // deadline, a timeout of 30 or -1 waits 5, a timeout of 2 waits 2.
    double limit = timeout;
    if (deadline > 0) {
        const double left = deadline - now();
        if (left <= 0)
            throw network_error_timeout(text::networkTimeout);
        if (limit < 0 || left < limit)
            limit = left;
    }
    sets.waitOrTimeout(limit);
    if (sets.isError(descriptor))
        throwNetworkError();
    // Bit 1 stands for readable and bit 2 for writable; both can be set, giving 3. Only directions
    // that were asked for are reported.
    std::uint32_t result = 0;
    if (forRead && sets.isRead(descriptor))
        result |= 1;
    if (forWrite && sets.isWrite(descriptor))
        result |= 2;
    if (result == 0)
        throwNetworkError();
    return result;
}

// Meaningful only straight after the failed call, as later system calls may overwrite errno.
int socketHandle::lastError() { return errno; }

// EINPROGRESS is how a non-blocking connect says that it has started.
bool socketHandle::lastErrorWouldBlock() { return errno == EAGAIN || errno == EINPROGRESS; }

// ---- netStream: reading -------------------------------------------------------------

netStream::~netStream() { m_socket.close(); }

std::int64_t netStream::receive(void* buf, std::uint64_t n)
{
    // Three outcomes: a positive count, 0 when the peer has closed (or n is 0), and -1 when
    // nothing can be read just now.
    const ssize_t r = ::recv(m_socket.descriptor, buf, n, 0);
    if (r >= 0)
        return r;
    if (socketHandle::lastErrorWouldBlock() || errno == EINTR)
        return -1;
    throwNetworkError();
}

std::uint64_t netStream::readNonBlocking(void* buf, std::uint64_t n)
{
    const std::int64_t r = receive(buf, n);
    // Both "nothing yet" and "peer closed" come back as 0.
    return r < 0 ? 0 : static_cast<std::uint64_t>(r);
}

std::uint64_t netStream::read(void* buf, std::uint64_t n)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::uint64_t got = 0;
    // Keeps going until all n bytes are there, so a smaller count means the peer closed: 4 bytes
    // and then a close return 4 for n = 10. With n = 0 it returns without waiting.
    while (got < n) {
        waitReadable();
        const std::int64_t r = receive(p + got, n - got);
        if (r == 0)
            break; // the peer closed
        if (r > 0)
            got += static_cast<std::uint64_t>(r);
        // r < 0: readable after all not, wait again
    }
    return got;
}

void netStream::waitReadable() { m_socket.wait(true, false); }

bool netStream::readyToRead() { return isReadable(m_socket.descriptor); }

// ---- netStream: writing -------------------------------------------------------------

std::uint64_t netStream::send(const void* buf, std::uint64_t n)
{
    // MSG_NOSIGNAL: a peer that has gone is an error to report, not a
    // signal that ends the process.
    const ssize_t r = ::send(m_socket.descriptor, buf, std::min(n, maxSendSize), MSG_NOSIGNAL);
    if (r >= 0)
        return static_cast<std::uint64_t>(r);
    // 0 tells the callers that no byte was taken, as opposed to a real error, which throws.
    if (socketHandle::lastErrorWouldBlock() || errno == EINTR)
        return 0;
    throwNetworkError();
}

void netStream::write(const void* buf, std::uint64_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::uint64_t done = 0;
    // One send may take only part of the data, both because of maxSendSize and because the socket
    // buffer may have less room, so the rest goes out in further rounds.
    while (done < n) {
        m_socket.wait(false, true);
        const std::uint64_t r = send(p + done, n - done);
        // Without this, a send that takes nothing would not advance done.
        if (r == 0)
            throwNetworkError();
        done += r;
    }
}

std::uint64_t netStream::writeUntilReadable(const void* buf, std::uint64_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::uint64_t sent = 0;
    while (sent < n) {
        // Readability is looked at before each send, so input already waiting makes this return 0
        // with nothing sent. A closed peer also counts as readable. The caller can resume at buf
        // plus the returned count.
        if (m_socket.wait(true, true) & 1)
            return sent;
        const std::uint64_t r = send(p + sent, n - sent);
        if (r == 0)
            throwNetworkError();
        sent += r;
    }
    return sent;
}

void netStream::waitWritable() { m_socket.wait(false, true); }

bool netStream::readyToWrite() { return isWritable(m_socket.descriptor); }

// ---- netStream: connecting ----------------------------------------------------------

void netStream::close() { m_socket.close(); }

// Hooks stay registered and run in the order added, for each later connection attempt.
void netStream::addConnectHook(connectHook hook) { m_hooks.push_back(std::move(hook)); }

void netStream::connect(const char* host, const char* port, std::uint32_t flags)
{
    // Refused before anything is looked up or closed, so an existing connection survives this
    // error.
    if (flags & connectTls)
        throw std::runtime_error("SSL not supported");
    connectByName(host, port, nullptr);
}

void netStream::attempt(const addressInfo& record)
{
    try {
        // The old connection goes first, so it is gone even if this attempt fails.
        close();
        checkAbort();
        m_socket.create(record);
        m_socket.setNonBlocking();
        // This first call comes before connecting, when a hook can still set options that must be
        // in place by then. The second call follows once the connection stands.
        for (auto& hook : m_hooks)
            hook(m_socket, hookSocketCreated);
        checkAbort();
        if (record.address.empty())
            throwNetworkError();
        if (::connect(m_socket.descriptor, record.address.socketAddress(),
                      static_cast<socklen_t>(record.address.length())) != 0) {
            // An unfinished connect is the normal case on a non-blocking socket; any other error
            // is final for this record.
            if (!socketHandle::lastErrorWouldBlock())
                throwNetworkError();
            // Completion shows as writability, and this wait is limited by the socket's timeout
            // and deadline.
            m_socket.wait(false, true);
            // Writable may also mean "failed": the pending error says which.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(m_socket.descriptor, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                throwNetworkError();
        }
        for (auto& hook : m_hooks)
            hook(m_socket, hookConnected);
    } catch (const network_error&) {
        // Whatever step failed with network_error, the caller sees one kind of connection error.
        // Exceptions of other types pass through unchanged.
        throw network_error_connect(text::couldNotConnect);
    }
}

void netStream::connectByName(const char* host, const char* port, addressInfo* used)
{
    std::vector<addressInfo> records;
    try {
        // The lookup is one more wait: bounded by the deadline and by the
        // time-out of a single wait when one is set.
        double until = m_socket.deadline;
        // Takes the earlier of the two limits: a timeout of 10 with no deadline gives now + 10,
        // while a deadline 3 seconds away stays in force. If neither is set, until remains without
        // effect.
        if (m_socket.timeout > 0 && (until <= 0 || now() + m_socket.timeout < until))
            until = now() + m_socket.timeout;
        resolveTcp(records, host, port, until);
    } catch (const network_error&) {
        throw network_error_connect(text::couldNotConnect);
    }

    const std::size_t count = records.size();
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    // Swapping keeps each index in the list exactly once, so every record can still be tried, only
    // in a varying order. The remainder is never taken with count 0, because the loop does not run
    // then.
    for (std::size_t i = 0; i < count; ++i)
        std::swap(order[i], order[static_cast<std::size_t>(std::rand()) % count]);

    for (std::size_t index : order) {
        checkAbort();
        const addressInfo& record = records[index];
        // The lookup asks for any family, so records this code does not connect to are passed
        // over.
        if (record.family != AF_INET && record.family != AF_INET6)
            continue;
        try {
            attempt(record);
        } catch (const network_error&) {
            // One unreachable address is not the end: the next record is tried, and attempt()
            // closes the socket left over from this one.
            continue;
        }
        // Written only on success; callers that do not care pass null.
        if (used)
            *used = record;
        return;
    }
    // Releases the socket of the last failed attempt, so the stream is left closed.
    close();
    throw network_error_connect(text::couldNotConnect);
}

void netStream::connectTo(const KZ::address& address, int family)
{
    addressInfo record;
    record.family = family;
    record.socketType = SOCK_STREAM;
    record.protocol = IPPROTO_TCP;
    record.address = address;
    attempt(record);
}

void netStream::acceptOnce(const KZ::address& local)
{
    KZ::socketHandle listener; // no time limit
    try {
        // The family follows from the length of the address: that of a sockaddr_in6 means IPv6,
        // anything else is taken as IPv4.
        listener.create(local.length() == sizeof(sockaddr_in6) ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Non-blocking, so that accept() cannot hang if the waiting connection vanishes after
        // wait() reported it.
        listener.setNonBlocking();
        listener.bind(local);
        listener.listen(128);
        listener.wait(true, false);
        const int fd = listener.accept();
        // Only one connection is wanted, so listening ends before the new socket is put to use.
        listener.close();
        // The previous connection is dropped only now; if listening or accepting fails, it stays
        // open.
        close();
        // The stream takes over ownership and will close the descriptor. It must be switched to
        // non-blocking separately, as accept() returns a blocking one.
        m_socket.descriptor = fd;
        m_socket.setNonBlocking();
    } catch (...) {
        listener.close();
        throw;
    }
}

} // namespace KZ
