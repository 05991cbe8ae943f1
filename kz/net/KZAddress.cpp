/*
 * Turns host names, dotted text and the machine's interface list into socket addresses kept as raw
 * bytes, and picks from them the local address to use. A lookup runs on a detached thread while
 * its caller waits for the answer, the time limit or a stop request; a shared record settles which
 * side owns the result. Retries and exceptions are added one layer above that wait. Interface
 * addresses are first copied out of the system's list and then ranked, so the ranking also works
 * on a list the caller supplies. IPv4 numbers are compared in host byte order but stored in
 * network order.
 */
#include "kz/net/KZAddress.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/core/KZWait.h"
#include "kz/net/XLocalAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace KZ {

namespace {

// The length alone marks an address as IPv4 in the checks below; the family field is not
// consulted.
constexpr std::uint64_t ipv4Length = sizeof(sockaddr_in);
static_assert(ipv4Length == 16);

// The two arguments differ in byte order: the address is already in network order, the port is
// still in host order and is swapped here.
sockaddr_in makeIpv4(std::uint32_t networkOrderAddress, std::uint16_t port)
{
    // Zeroing also clears the padding in sin_zero. operator== compares all stored bytes, so
    // leftover padding would make equal addresses differ.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = networkOrderAddress;
    return sin;
}

address fromSockaddrIn(const sockaddr_in& sin)
{
    return address::fromBytes(reinterpret_cast<const std::uint8_t*>(&sin), sizeof sin);
}

bool inRange(std::uint32_t x, std::uint32_t first, std::uint32_t last) { return x >= first && x <= last; }

// The private ranges in the order of preference.
constexpr std::pair<std::uint32_t, std::uint32_t> privateRanges[] = {
    {0xC0A80000u, 0xC0A8FFFFu}, // 192.168.0.0/16
    {0xAC100000u, 0xAC1FFFFFu}, // 172.16.0.0/12
    {0x0A000000u, 0x0AFFFFFFu}, // 10.0.0.0/8
    {0xA9FE0000u, 0xA9FEFFFFu}, // 169.254.0.0/16
};

} // namespace

// ---- address ------------------------------------------------------------------

address address::fromText(const char* dotted, int port)
{
    // inet_addr already answers in network order, so its result goes in unswapped. The port is cut
    // to 16 bits: 65616 becomes 80.
    return fromSockaddrIn(makeIpv4(::inet_addr(dotted), static_cast<std::uint16_t>(port)));
}

address address::any() { return fromNumber(0); }

address address::fromNumber(std::uint32_t hostOrder) { return fromSockaddrIn(makeIpv4(htonl(hostOrder), 0)); }

// Copies the bytes, so the source buffer may be freed or reused at once. The length is taken as
// given; 0 yields an empty address.
address address::fromBytes(const std::uint8_t* bytes, std::uint64_t length)
{
    address a;
    a.m_bytes.assign(bytes, bytes + length);
    return a;
}

// The pointer leads into m_bytes and holds only until this address is assigned to or destroyed. An
// empty address gives null.
const sockaddr* address::socketAddress() const
{
    return m_bytes.empty() ? nullptr : reinterpret_cast<const sockaddr*>(m_bytes.data());
}

void address::requireIpv4() const
{
    if (m_bytes.size() != ipv4Length)
        throwInvalidInput();
}

std::uint32_t address::ipv4() const
{
    requireIpv4();
    sockaddr_in sin;
    // Copied rather than cast, because a byte buffer does not promise the alignment of a
    // sockaddr_in.
    std::memcpy(&sin, m_bytes.data(), sizeof sin);
    return ntohl(sin.sin_addr.s_addr);
}

std::uint16_t address::port() const
{
    requireIpv4();
    sockaddr_in sin;
    std::memcpy(&sin, m_bytes.data(), sizeof sin);
    return ntohs(sin.sin_port);
}

void address::setPort(std::uint16_t p)
{
    requireIpv4();
    const std::uint16_t net = htons(p);
    // Overwrites the two port bytes in place; family and host stay as they were.
    std::memcpy(m_bytes.data() + offsetof(sockaddr_in, sin_port), &net, sizeof net);
}

bool address::isLoopback() const { return ipv4() == INADDR_LOOPBACK; }

bool address::isAny() const { return ipv4() == INADDR_ANY; }

std::string address::toText() const
{
    // Tested before anything that calls requireIpv4, so an IPv6 or empty address yields a text
    // here instead of an exception.
    if (m_bytes.size() != ipv4Length)
        return "<invalid address>";
    const auto [host, portText] = toTextPair();
    return port() == 0 ? host : host + ":" + portText;
}

std::pair<std::string, std::string> address::toTextPair() const
{
    in_addr in;
    // ipv4() gives host order while inet_ntop reads network order, hence the swap back.
    in.s_addr = htonl(ipv4());
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return {text, toDecimal(port())};
}

int matchingLeadingOctets(const address& a, const address& b)
{
    const std::uint32_t x = a.ipv4(), y = b.ipv4();
    int n = 0;
    while (n < 4 && ((x >> (24 - 8 * n)) & 0xFF) == ((y >> (24 - 8 * n)) & 0xFF))
        ++n;
    return n;
}

bool isPrivateAddress(const address& a)
{
    // ipv4() throws for other lengths, so this test is what turns them into a plain false.
    if (a.length() != ipv4Length)
        return false;
    const std::uint32_t x = a.ipv4();
    for (const auto& [first, last] : privateRanges)
        if (inRange(x, first, last))
            return true;
    return false;
}

addressInfo addressInfo::fromText(const char* dotted)
{
    addressInfo info;
    info.family = AF_INET;
    info.socketType = SOCK_STREAM;
    info.protocol = IPPROTO_TCP;
    info.address = address::fromText(dotted, 0);
    return info;
}

// ---- resolution -----------------------------------------------------------------

namespace {

// Atomic because it may be replaced while other threads start lookups.
std::atomic<resolverFunction> g_resolver{nullptr};

// What a lookup's thread and its waiter share; the last of them frees it.
struct lookup {
    // Guards all the fields below.
    std::mutex mutex;
    std::condition_variable changed;
    // At most one of done and abandoned ever becomes true: whichever side takes the mutex first
    // with its news decides who owns the list.
    bool done = false;
    bool abandoned = false;
    int rc = EAI_AGAIN;
    // Set only together with done, and then owned by the waiter, who passes it to its caller.
    addrinfo* list = nullptr;
};

} // namespace

void setResolver(resolverFunction resolver) { g_resolver.store(resolver); }

int resolveWithin(const char* host, const char* service, const addrinfo& hints, addrinfo** out, double seconds,
                  const std::function<bool()>& stop, bool& timedOut, bool& stopped)
{
    timedOut = stopped = false;
    *out = nullptr;
    // Read once, so a lookup already begun keeps its resolver even if setResolver is called
    // meanwhile.
    const resolverFunction resolver = g_resolver.load();
    auto shared = std::make_shared<lookup>();
    // The thread may outlive this call, so it needs its own copies of the strings. The two flags
    // keep a null argument apart from an empty string, which getaddrinfo treats differently.
    std::string hostCopy = host ? host : "";
    std::string serviceCopy = service ? service : "";
    const bool hasHost = host != nullptr, hasService = service != nullptr;
    addrinfo hintsCopy = hints;
    try {
        std::thread([shared, resolver, hostCopy, serviceCopy, hasHost, hasService, hintsCopy] {
            addrinfo* list = nullptr;
            const char* h = hasHost ? hostCopy.c_str() : nullptr;
            const char* s = hasService ? serviceCopy.c_str() : nullptr;
            // Runs without the mutex; otherwise the waiter could not time out while the resolver
            // is busy.
            const int rc = resolver ? resolver(h, s, &hintsCopy, &list) : ::getaddrinfo(h, s, &hintsCopy, &list);
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->abandoned) {
                // Nobody waits for the answer any more.
                if (rc == 0 && list)
                    ::freeaddrinfo(list);
                return;
            }
            shared->rc = rc;
            shared->list = rc == 0 ? list : nullptr;
            shared->done = true;
            shared->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lookup runs here, unbounded as before.
        return resolver ? resolver(host, service, &hints, out) : ::getaddrinfo(host, service, &hints, out);
    }
    using clock = std::chrono::steady_clock;
    // A negative limit becomes the latest possible time point, so the timeout branch is not
    // reached and only an answer or stop ends the wait.
    const clock::time_point end =
        seconds >= 0 ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds))
                     : clock::time_point::max();
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        // Checked before stop and the limit, so an answer that has already arrived wins even when
        // time is up.
        if (shared->done) {
            *out = shared->list;
            return shared->rc;
        }
        if (stop && stop()) {
            stopped = true;
            break;
        }
        const clock::time_point at = clock::now();
        if (at >= end) {
            timedOut = true;
            break;
        }
        // Sleeps for the shorter of the remaining time and 50 ms: with 20 ms left it wakes after
        // 20. The mutex is released during the sleep, which lets the thread deliver.
        shared->changed.wait_until(lock, std::min(end, at + std::chrono::milliseconds(50)));
    }
    // The mutex has been held since done was last seen false, so no answer can slip in between.
    // The thread will find this flag and free its own list.
    shared->abandoned = true;
    return EAI_AGAIN;
}

void resolve(std::vector<addressInfo>& out, const char* host, const char* service, int family,
             int type, int protocol, int flags, double deadline)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = type;
    hints.ai_protocol = protocol;

    // "Try again" is a passing failure of the name service, but one that can
    // last: a few attempts with growing pauses, never an endless loop.
    constexpr int maxAttempts = 4;
    addrinfo* list = nullptr;
    int rc = EAI_AGAIN;
    double pause = 0.05;
    // Pauses of 0.05, 0.1 and 0.2 seconds lie between the four attempts, 0.35 in all. Any result
    // other than EAI_AGAIN ends the loop.
    for (int attempt = 1; attempt <= maxAttempts && rc == EAI_AGAIN; ++attempt) {
        if (attempt > 1) {
            sleepAbortable(pause);
            pause *= 2;
        }
        checkAbort();
        // The lookup counts against the deadline like every wait: a name
        // service that does not answer holds no caller beyond it.
        bool timedOut = false, stopped = false;
        // -1 means no limit. A deadline already past gives 0, which times out on the first pass
        // unless the answer is there.
        const double left = deadline > 0 ? std::max(0.0, deadline - now()) : -1.0;
        rc = resolveWithin(host, service, hints, &list, left, isAborted, timedOut, stopped);
        if (stopped)
            checkAbort();
        // The second condition covers a resolver that answered "try again" just as the deadline
        // passed; without it the loop would pause once more or end in the general error.
        if (timedOut || (rc == EAI_AGAIN && deadline > 0 && now() >= deadline))
            throw network_error_timeout(text::networkTimeout);
    }
    if (rc != 0)
        throwNetworkError();

    // Cleared only after a successful lookup, so a failed one leaves the caller's list untouched.
    out.clear();
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        addressInfo info;
        info.flags = ai->ai_flags;
        info.family = ai->ai_family;
        info.socketType = ai->ai_socktype;
        info.protocol = ai->ai_protocol;
        // The address is copied because the list it points into is freed after the loop.
        info.address = address::fromBytes(reinterpret_cast<const std::uint8_t*>(ai->ai_addr), ai->ai_addrlen);
        out.push_back(std::move(info));
    }
    ::freeaddrinfo(list);
    if (out.empty())
        throwNetworkError();
}

void resolveTcp(std::vector<addressInfo>& out, const char* host, const char* service, double deadline)
{
    resolve(out, host, service, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0, deadline);
}

// ---- local interfaces ------------------------------------------------------------

void localInterfaces(std::vector<addressInfo>& out, int family)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throwNetworkError();
    out.clear();
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != family)
            continue;
        // The whole socket address of the family (an IPv6 one is longer
        // than an IPv4 one).
        const std::uint64_t len = family == AF_INET6 ? sizeof(sockaddr_in6)
                                 : family == AF_INET ? sizeof(sockaddr_in)
                                                     : sizeof(sockaddr_storage);
        addressInfo info;
        info.family = family;
        info.socketType = SOCK_STREAM;
        info.protocol = IPPROTO_TCP;
        info.address = address::fromBytes(reinterpret_cast<const std::uint8_t*>(i->ifa_addr), len);
        if (i->ifa_name)
            info.name = i->ifa_name;
        out.push_back(std::move(info));
    }
    ::freeifaddrs(list);
    if (out.empty())
        throwNetworkError();
}

void loopbackList(std::vector<addressInfo>& out) { out.assign(1, addressInfo::fromText("127.0.0.1")); }

void anyList(std::vector<addressInfo>& out) { out.assign(1, addressInfo::fromText("0.0.0.0")); }

address localAddressFor(const address& peer)
{
    // Answered before the interfaces are queried, so a loopback peer works even when there are
    // none to list.
    if (peer.isLoopback())
        return address::fromNumber(INADDR_LOOPBACK);
    std::vector<addressInfo> interfaces;
    localInterfaces(interfaces, AF_INET);
    return localAddressFor(peer, interfaces);
}

address localAddressFor(const address& peer, const std::vector<addressInfo>& interfaces)
{
    if (peer.isLoopback())
        return address::fromNumber(INADDR_LOOPBACK);
    if (!peer.isAny()) {
        const addressInfo* best = nullptr;
        int bestCount = 0;
        for (const addressInfo& i : interfaces) {
            const int n = matchingLeadingOctets(i.address, peer);
            if (n > bestCount) {
                best = &i;
                bestCount = n;
            }
        }
        if (best)
            return best->address;
    }
    for (const addressInfo& i : interfaces)
        if (!i.address.isLoopback())
            return i.address;
    throw std::runtime_error("Machine not connected to a network");
}

std::list<address> localNetworkAddresses(int family)
{
    std::vector<addressInfo> interfaces;
    localInterfaces(interfaces, family);
    return localNetworkAddresses(interfaces);
}

std::list<address> localNetworkAddresses(const std::vector<addressInfo>& interfaces)
{
    // Points into interfaces rather than copying; the pointers do not outlive this call.
    std::vector<const addressInfo*> candidates;
    for (const addressInfo& i : interfaces)
        if (IsLocalNetworkInterfaceName(i.name.c_str()))
            candidates.push_back(&i);
    // All interfaces count only if no name matched. One matching name is enough to leave the
    // others out, whatever their addresses.
    if (candidates.empty())
        for (const addressInfo& i : interfaces)
            candidates.push_back(&i);
    if (candidates.empty())
        throwNetworkError();

    std::list<address> result;
    for (const auto& [first, last] : privateRanges)
        for (const addressInfo* c : candidates)
            if (c->address.length() == ipv4Length && inRange(c->address.ipv4(), first, last))
                result.push_back(c->address);
    if (result.empty())
        throwNetworkError();
    return result;
}

// front() has an element to return, since an empty result has already been thrown as an error.
address firstLocalNetworkAddress(int family) { return localNetworkAddresses(family).front(); }

} // namespace KZ
