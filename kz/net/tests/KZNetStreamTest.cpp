/*
 * Tests address handling, name lookup and the TCP stream over real loopback sockets, with the
 * peers running on threads of the same process. The getaddrinfo defined here stands in front of
 * the C library's, so the stream and resolver code under test gets chosen answers for two names.
 * Most stream tests open a listener on a port picked by the kernel, start a peerThread that
 * accepts one connection, then connect a stream to it. The listener and anything else a peer body
 * refers to must outlive the peerThread, whose destructor joins. A peer that waits on a waitable
 * must be signalled before that join, or the test stalls until the wait runs out.
 */
#include "kz/core/KZExceptions.h"
#include "kz/core/KZThread.h"
#include "kz/core/KZWait.h"
#include "kz/net/KZAddress.h"
#include "kz/net/KZNetStream.h"
#include "kz/tests/DelayedAbort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- resolver stand-ins ---------------------------------------------------------
// Two made-up names are answered here; every other lookup goes to the system.
//   kz-dual.test       ::1 and 127.0.0.1, as "localhost" is on most machines
//   kz-try-again.test  "try again" for the first gTryAgainCount calls, then 127.0.0.1
namespace {
// Both counters keep their values from one lookup to the next, so a test sets them before each
// lookup it wants to count. They are atomic, so the lookup may run on another thread than the
// test.
std::atomic<int> gTryAgainCount{0};
std::atomic<int> gTryAgainCalls{0};
} // namespace

// C linkage and the exact signature make callers bind to this definition ahead of the library's.
// Answers for the made-up names come from the real function, called with a numeric address, so
// service, hints and error codes are treated as in a normal lookup.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    using fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT finds the next definition after this one in the search order; calling getaddrinfo
    // by name here would recurse without end. The static is initialised once, also when several
    // threads arrive together.
    static const fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, "kz-try-again.test") == 0) {
        // fetch_add returns the count before this call. With gTryAgainCount at 2, the calls see 0,
        // 1 and 2: two answers of EAI_AGAIN, then the address, and gTryAgainCalls ends at 3.
        if (gTryAgainCalls.fetch_add(1) < gTryAgainCount.load())
            return EAI_AGAIN;
        return real("127.0.0.1", service, hints, res);
    }
    if (node && std::strcmp(node, "kz-dual.test") == 0) {
        struct addrinfo* six = nullptr;
        struct addrinfo* four = nullptr;
        int rc = real("::1", service, hints, &six);
        if (rc != 0)
            return rc;
        rc = real("127.0.0.1", service, hints, &four);
        // The caller gets only an error code in this case, so the first list has to be released
        // here.
        if (rc != 0) {
            ::freeaddrinfo(six);
            return rc;
        }
        // Hints that name no socket type can yield several entries for one address, so the second
        // list is hung on the last entry, not on the first.
        struct addrinfo* tail = six;
        while (tail->ai_next)
            tail = tail->ai_next;
        tail->ai_next = four;
        *res = six;
        return 0;
    }
    return real(node, service, hints, res);
}

namespace {

// Takes the port in host order. The address is built from the raw sockaddr bytes, whose length
// tells it apart from an IPv4 one.
KZ::address loopback6(std::uint16_t port)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_loopback;
    return KZ::address::fromBytes(reinterpret_cast<const std::uint8_t*>(&sin6), sizeof sin6);
}

// A listening socket on 127.0.0.1 or ::1 with a free port.
class listener {
public:
    // With port 0 the kernel picks a free one, which is read back after bind. A given port may be
    // taken; the network_error from that leaves the constructor, and dualListener depends on it.
    explicit listener(int family, int backlog = 16, std::uint16_t port = 0)
    {
        m_socket.create(family, SOCK_STREAM, IPPROTO_TCP);
        // Has an effect only when set before bind.
        m_socket.setReuseAddress(1);
        m_socket.bind(family == AF_INET6 ? loopback6(port) : KZ::address::fromText("127.0.0.1", port));
        m_socket.listen(backlog);
        const KZ::address local = m_socket.localAddress();
        // localPort() throws invalid_input for an IPv6 address, so the port is taken from the raw
        // bytes. The copy is as long as the smaller IPv4 structure, which covers the port in both
        // layouts.
        sockaddr_in sin;
        std::memcpy(&sin, local.bytes(), sizeof sin); // the port sits at the same place in both
        m_port = ntohs(sin.sin_port);
    }
    ~listener() { m_socket.close(); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    std::string port() const { return std::to_string(m_port); }
    // One accepted connection; -1 when none came within the time.
    int accept(int timeoutMs = 10000)
    {
        // A bare accept would block for ever if the client never connected, and the join in
        // peerThread would then hang the test.
        pollfd p{m_socket.descriptor, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        // The descriptor belongs to the caller, who has to close it.
        return ::accept(m_socket.descriptor, nullptr, nullptr);
    }
    KZ::socketHandle m_socket;

private:
    std::uint16_t m_port = 0;
};

// Listeners on 127.0.0.1 and ::1 with the same port.
struct dualListener {
    std::unique_ptr<listener> four, six;
    dualListener()
    {
        for (int tries = 0; tries < 50 && !six; ++tries) {
            four = std::make_unique<listener>(AF_INET);
            try {
                six = std::make_unique<listener>(AF_INET6, 16, static_cast<std::uint16_t>(std::stoi(four->port())));
            } catch (const KZ::network_error&) {
            }
        }
        if (!six)
            throw std::runtime_error("no port free on both loopback addresses");
    }
    std::string port() const { return four->port(); }
};

// Runs a peer body on its own thread with an accepted descriptor, closing it after.
class peerThread {
public:
    // The thread starts in the initialiser and keeps a reference to the listener but its own copy
    // of the body. If no connection comes within accept's 10 seconds, the body is not run at all.
    template <typename F>
    peerThread(listener& l, F body) : m_thread([&l, body] {
        const int fd = l.accept();
        if (fd >= 0) {
            body(fd);
            ::close(fd);
        }
    })
    {
    }
    // After the join, whatever the body wrote can be read by the test without a lock.
    ~peerThread() { m_thread.join(); }

private:
    std::thread m_thread;
};

// recv may hand over less than asked, so it is repeated until n bytes are there. A close or an
// error ends the loop early, and the result is then shorter than n.
std::string readN(int fd, std::size_t n)
{
    std::string s;
    char buf[4096];
    while (s.size() < n) {
        // The minimum keeps the last call from taking bytes beyond n: for 40000, nine full buffers
        // make 36864 and the rest is limited to 3136.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
        if (r <= 0)
            break;
        s.append(buf, static_cast<std::size_t>(r));
    }
    return s;
}

} // namespace

// ---- addresses ------------------------------------------------------------------

TEST(KZAddress, TextAndNumbers)
{
    // A port of 0 is left out of the text.
    EXPECT_EQ("10.0.0.1", KZ::address::fromText("10.0.0.1", 0).toText());
    EXPECT_EQ("10.0.0.1:80", KZ::address::fromText("10.0.0.1", 80).toText());
    // Text that is no address does not throw; it gives the all-ones address.
    EXPECT_EQ("255.255.255.255", KZ::address::fromText("no address", 0).toText());
    // The number is in host order, highest octet first: C0 A8 01 02 is 192.168.1.2.
    auto a = KZ::address::fromNumber(0xC0A80102);
    EXPECT_EQ(16u, a.length());
    a.setPort(8080);
    EXPECT_EQ("192.168.1.2:8080", a.toText());
    EXPECT_EQ(0xC0A80102u, a.ipv4());
    EXPECT_EQ(8080, a.port());
    EXPECT_EQ((std::pair<std::string, std::string>{"192.168.1.2", "8080"}), a.toTextPair());
    // Unlike toText, the pair spells out a port of 0.
    EXPECT_EQ((std::pair<std::string, std::string>{"0.0.0.0", "0"}), KZ::address::any().toTextPair());

    EXPECT_TRUE(KZ::address::fromText("127.0.0.1", 9).isLoopback());
    EXPECT_FALSE(KZ::address::fromText("127.0.0.2", 0).isLoopback());
    EXPECT_TRUE(KZ::address::any().isAny());
    EXPECT_TRUE(KZ::address::fromText("1.2.3.4", 5) == KZ::address::fromText("1.2.3.4", 5));
    EXPECT_FALSE(KZ::address::fromText("1.2.3.4", 5) == KZ::address::fromText("1.2.3.4", 6));

    const KZ::address six = loopback6(80);
    // An IPv6 address can be carried and compared, but the IPv4 accessors refuse it: toText gives
    // a placeholder, ipv4 and isLoopback throw, and isPrivateAddress answers false.
    EXPECT_EQ("<invalid address>", six.toText());
    EXPECT_THROW(six.ipv4(), KZ::invalid_input);
    EXPECT_THROW(six.isLoopback(), KZ::invalid_input);
    EXPECT_THROW(KZ::address().port(), KZ::invalid_input);
    EXPECT_FALSE(KZ::isPrivateAddress(six));

    EXPECT_EQ(3, KZ::matchingLeadingOctets(KZ::address::fromText("10.8.0.2", 0), KZ::address::fromText("10.8.0.99", 1)));
    EXPECT_EQ(4, KZ::matchingLeadingOctets(KZ::address::fromText("10.8.0.2", 0), KZ::address::fromText("10.8.0.2", 1)));
    EXPECT_EQ(0, KZ::matchingLeadingOctets(KZ::address::fromText("11.8.0.2", 0), KZ::address::fromText("10.8.0.2", 0)));

    const std::pair<const char*, bool> privateCases[] = {
        {"192.168.0.0", true},  {"192.168.255.255", true}, {"192.169.0.0", false},
        {"172.16.0.0", true},   {"172.31.255.255", true},  {"172.32.0.1", false}, {"172.15.255.255", false},
        {"10.0.0.0", true},     {"10.255.255.255", true},  {"11.0.0.0", false},
        {"169.254.7.7", true},  {"169.253.255.255", false}, {"8.8.8.8", false},
    };
    for (const auto& [text, expected] : privateCases)
        EXPECT_EQ(expected, KZ::isPrivateAddress(KZ::address::fromText(text, 0))) << text;

    const KZ::addressInfo info = KZ::addressInfo::fromText("10.1.2.3");
    EXPECT_EQ(AF_INET, info.family);
    EXPECT_EQ(SOCK_STREAM, info.socketType);
    EXPECT_EQ(IPPROTO_TCP, info.protocol);
    EXPECT_EQ("10.1.2.3", info.address.toText());
    std::vector<KZ::addressInfo> list;
    KZ::loopbackList(list);
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(list[0].address.isLoopback());
    // The list still holds the loopback entry here. Had anyList appended to it, list[0] would not
    // be the any address.
    KZ::anyList(list);
    EXPECT_TRUE(list[0].address.isAny());
}

namespace {

// Gives the choice tests a made-up machine, so their results do not hang on the interfaces of the
// real one.
std::vector<KZ::addressInfo> interfaces(std::initializer_list<std::pair<const char*, const char*>> list)
{
    std::vector<KZ::addressInfo> out;
    for (const auto& [name, text] : list) {
        KZ::addressInfo i = KZ::addressInfo::fromText(text);
        i.name = name;
        out.push_back(i);
    }
    return out;
}

std::vector<std::string> texts(const std::list<KZ::address>& list)
{
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.toText());
    return out;
}

} // namespace

TEST(KZAddress, LocalAddressChoice)
{
    const auto mixed = interfaces({{"lo", "127.0.0.1"}, {"en0", "192.168.1.20"}, {"utun1", "10.8.0.2"}});
    EXPECT_EQ("10.8.0.2", KZ::localAddressFor(KZ::address::fromText("10.8.0.99", 0), mixed).toText());
    // With no octet in common, the choice falls on en0, neither on the loopback listed before it
    // nor on the tunnel after it.
    EXPECT_EQ("192.168.1.20", KZ::localAddressFor(KZ::address::any(), mixed).toText());
    EXPECT_EQ("192.168.1.20", KZ::localAddressFor(KZ::address::fromText("8.8.8.8", 0), mixed).toText());
    // A loopback target needs no interface at all, so an empty list is enough.
    EXPECT_EQ("127.0.0.1", KZ::localAddressFor(KZ::address::fromText("127.0.0.1", 0), {}).toText());
    try {
        // A machine with nothing but loopback counts as unconnected for an outside target.
        KZ::localAddressFor(KZ::address::fromText("8.8.8.8", 0), interfaces({{"lo", "127.0.0.1"}}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Machine not connected to a network", e.what());
    }

    // Wired and wireless interfaces first (Linux names included), then by range.
    EXPECT_EQ(std::vector<std::string>{"192.168.1.20"}, texts(KZ::localNetworkAddresses(mixed)));
    // Both names are of the preferred kind, so the range decides: 192.168 goes before 10, against
    // the order of the list.
    EXPECT_EQ((std::vector<std::string>{"192.168.0.9", "10.0.0.5"}),
              texts(KZ::localNetworkAddresses(interfaces({{"en0", "10.0.0.5"}, {"en1", "192.168.0.9"}}))));
    // docker0 is dropped although its 192.168 address would lead by range, because preferred
    // interfaces are present. Of those, 172.20 goes before 10.
    EXPECT_EQ((std::vector<std::string>{"172.20.0.1", "10.1.1.1"}),
              texts(KZ::localNetworkAddresses(interfaces(
                  {{"enp3s0", "10.1.1.1"}, {"docker0", "192.168.9.9"}, {"wlp2s0", "172.20.0.1"}}))));
    // With no preferred interface, another one is accepted, even with a link-local address;
    // loopback is still left out.
    EXPECT_EQ(std::vector<std::string>{"169.254.1.1"},
              texts(KZ::localNetworkAddresses(interfaces({{"bridge0", "169.254.1.1"}, {"lo0", "127.0.0.1"}}))));
    // A public address is not a local network address, and a search that finds none throws instead
    // of returning an empty list.
    EXPECT_THROW(KZ::localNetworkAddresses(interfaces({{"eth0", "8.8.8.8"}})), KZ::network_error);
    EXPECT_THROW(KZ::localNetworkAddresses(std::vector<KZ::addressInfo>{}), KZ::network_error);

    // The machine itself: the loopback interface is listed by name.
    std::vector<KZ::addressInfo> real;
    KZ::localInterfaces(real, AF_INET);
    bool sawLoopback = false;
    for (const auto& i : real)
        sawLoopback = sawLoopback || (i.address.isLoopback() && !i.name.empty());
    EXPECT_TRUE(sawLoopback);
    EXPECT_EQ("127.0.0.1", KZ::localAddressFor(KZ::address::fromText("127.0.0.1", 0)).toText());
}

TEST(KZAddress, Resolve)
{
    std::vector<KZ::addressInfo> out;
    KZ::resolveTcp(out, "localhost", "80");
    bool sawV4 = false;
    for (const auto& r : out) {
        EXPECT_EQ(SOCK_STREAM, r.socketType);
        if (r.family == AF_INET) {
            EXPECT_EQ("127.0.0.1:80", r.address.toText());
            sawV4 = true;
        } else {
            // ::1 where the hosts file names it for localhost.
            ASSERT_EQ(AF_INET6, r.family);
            EXPECT_EQ(loopback6(80), r.address);
        }
    }
    // The IPv4 result is required; the IPv6 one depends on the machine's hosts file.
    EXPECT_TRUE(sawV4);

    // The vector still holds the localhost results, so a size of 1 also shows that resolveTcp
    // replaces its contents.
    KZ::resolveTcp(out, "::1", "443");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(loopback6(443), out[0].address);

    KZ::resolveTcp(out, "kz-dual.test", "7");
    ASSERT_EQ(2u, out.size());
    // The resolver's order is kept, with ::1 ahead of 127.0.0.1.
    EXPECT_EQ(AF_INET6, out[0].family);
    EXPECT_EQ("127.0.0.1:7", out[1].address.toText());

    EXPECT_THROW(KZ::resolveTcp(out, "127.0.0.1", "no-such-service-name"), KZ::network_error);
}

// A resolver that keeps answering "try again" is asked a few times, then the
// lookup fails; one that recovers is followed.
TEST(KZAddress, ResolverTryAgainIsBounded)
{
    std::vector<KZ::addressInfo> out;
    gTryAgainCalls = 0;
    // Far more refusals than the lookup will sit through. The bounds below ask for at least one
    // retry and at most ten calls, without fixing the exact number.
    gTryAgainCount = 1000000;
    EXPECT_THROW(KZ::resolveTcp(out, "kz-try-again.test", "80"), KZ::network_error);
    EXPECT_GE(gTryAgainCalls.load(), 2);
    EXPECT_LE(gTryAgainCalls.load(), 10);

    gTryAgainCalls = 0;
    // Two refusals, then the answer: three calls in all.
    gTryAgainCount = 2;
    KZ::resolveTcp(out, "kz-try-again.test", "80");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("127.0.0.1:80", out[0].address.toText());
    EXPECT_EQ(3, gTryAgainCalls.load());

    // A fired aborter ends the retries with "user abort".
    gTryAgainCalls = 0;
    gTryAgainCount = 1000000;
    KZ::aborter a;
    a.fire();
    // Makes the aborter the current one for this thread. As it has fired already, the lookup must
    // stop before its first call to the resolver, which is why the count stays 0.
    KZ::aborterScope scope(&a);
    EXPECT_THROW(KZ::resolveTcp(out, "kz-try-again.test", "80"), KZ::user_abort);
    EXPECT_EQ(0, gTryAgainCalls.load());
}

// ---- TCP stream -----------------------------------------------------------------

TEST(KZNetStream, ConnectByNameReachesTheListeningFamily)
{
    for (int family : {AF_INET6, AF_INET}) {
        // Only one family listens at a time while the name resolves to both. For AF_INET, the
        // stream has to get past ::1, which comes first in the answer, and go on to 127.0.0.1.
        listener l(family);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(family);
            // Declared before the stream, so the stream is destroyed first and the join comes
            // last.
            peerThread peer(l, [](int fd) { ::send(fd, "hi", 2, 0); });
            auto s = std::make_shared<KZ::netStream>();
            s->setTimeout(10);
            KZ::addressInfo used;
            s->connectByName("kz-dual.test", l.port().c_str(), &used);
            EXPECT_EQ(family, used.family);
            char buf[2];
            EXPECT_EQ(2u, s->read(buf, 2));
            EXPECT_TRUE(s->isOpen());
        }
    }

    // Both families listening: the name reaches either, the literals each one.
    dualListener both;
    auto s = std::make_shared<KZ::netStream>();
    s->setTimeout(10);
    KZ::addressInfo used;
    s->connectByName("kz-dual.test", both.port().c_str(), &used);
    EXPECT_TRUE(used.family == AF_INET || used.family == AF_INET6);
    // The stream is still connected from the call before; connecting again replaces that
    // connection.
    s->connectByName("::1", both.port().c_str());
    EXPECT_EQ(loopback6(static_cast<std::uint16_t>(std::stoi(both.port()))), s->socketHandle()->peerAddress());
    s->connect("localhost", both.port().c_str(), 0);
    EXPECT_EQ("127.0.0.1:" + both.port(), s->socketHandle()->peerAddress().toText());
    EXPECT_EQ(both.port(), std::to_string(both.four->m_socket.localPort()));
    EXPECT_EQ("127.0.0.1", s->socketHandle()->localAddressText().first);
}

TEST(KZNetStream, ConnectFailures)
{
    auto s = std::make_shared<KZ::netStream>();
    try {
        s->connect("localhost", "1", KZ::netStreamBase::connectTls);
        FAIL();
    } catch (const KZ::network_error&) {
        // Handlers are tried in order; with this one first, a network_error cannot pass for the
        // expected refusal.
        FAIL() << "TLS must be refused before any network activity";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SSL not supported", e.what());
    }

    // Nobody listens on either address (the port was just freed).
    std::string freePort;
    {
        listener l(AF_INET);
        freePort = l.port();
    }
    try {
        // Every address of the name is refused, and the caller sees one error for the whole
        // attempt.
        s->connect("kz-dual.test", freePort.c_str(), 0);
        FAIL();
    } catch (const KZ::network_error_connect& e) {
        EXPECT_STREQ("could not connect", e.what());
    }
    EXPECT_FALSE(s->isOpen());
    // A lookup that fails inside connect is reported as a failure to connect as well.
    EXPECT_THROW(s->connect("127.0.0.1", "no-such-service-name", 0), KZ::network_error_connect);

    // A silent peer: the listener's queue is full, so the handshake is never
    // answered. Running out of time while connecting is "could not connect".
    listener full(AF_INET, 0);
    std::vector<std::shared_ptr<KZ::netStream>> fillers;
    // Even a backlog of 0 leaves room for some connection, so the fillers use it up first. Each
    // one either connects or gives up after 0.2 seconds; both outcomes are fine.
    for (int i = 0; i < 4; ++i) {
        auto f = std::make_shared<KZ::netStream>();
        f->setTimeout(0.2);
        try {
            f->connect("127.0.0.1", full.port().c_str(), 0);
        } catch (const KZ::network_error_connect&) {
        }
        // Keeps the connections open while the connect below is timed.
        fillers.push_back(f);
    }
    s->setTimeout(0.5);
    const double start = KZ::now();
    EXPECT_THROW(s->connect("127.0.0.1", full.port().c_str(), 0), KZ::network_error_connect);
    // Shows that the connect waited for its 0.5 seconds and was not refused at once; the slack
    // allows for coarse timers.
    EXPECT_GE(KZ::elapsed(start), 0.4);
}

TEST(KZNetStream, HooksAroundEachAttempt)
{
    dualListener both;
    std::vector<int> events;
    auto s = std::make_shared<KZ::netStream>();
    // Event 1 comes at the start of an attempt, when the socket exists already, and event 2 once
    // it is connected.
    s->addConnectHook([&](KZ::socketHandle& h, int event) {
        EXPECT_NE(-1, h.descriptor);
        events.push_back(event);
    });
    s->connect("127.0.0.1", both.port().c_str(), 0);
    EXPECT_EQ((std::vector<int>{1, 2}), events);
    // The hooks stay for the next connect.
    events.clear();
    s->connect("::1", both.port().c_str(), 0);
    EXPECT_EQ((std::vector<int>{1, 2}), events);

    // A hook that throws network_error fails that attempt only; the other
    // address is tried and connects.
    events.clear();
    int calls = 0;
    auto t = std::make_shared<KZ::netStream>();
    // The counter counts hook calls, not attempts. Call 1 is event 1 for the first address and
    // throws, so no event 2 follows; calls 2 and 3 are events 1 and 2 for the second address,
    // which gives 1, 1, 2.
    t->addConnectHook([&](KZ::socketHandle&, int event) {
        events.push_back(event);
        if (++calls == 1)
            throw KZ::network_error("network error");
    });
    KZ::addressInfo used;
    t->connectByName("kz-dual.test", both.port().c_str(), &used);
    EXPECT_EQ((std::vector<int>{1, 1, 2}), events);
    EXPECT_TRUE(t->isOpen());

    // Other exceptions from a hook pass at once; an empty hook is a bad call.
    auto u = std::make_shared<KZ::netStream>();
    u->addConnectHook([](KZ::socketHandle&, int) { throw KZ::user_abort("user abort"); });
    EXPECT_THROW(u->connect("127.0.0.1", both.port().c_str(), 0), KZ::user_abort);
    auto v = std::make_shared<KZ::netStream>();
    // Adding the empty function is accepted; the error appears only when connect calls it.
    v->addConnectHook(KZ::netStream::connectHook());
    EXPECT_THROW(v->connect("127.0.0.1", both.port().c_str(), 0), std::bad_function_call);
}

TEST(KZNetStream, ReadsWritesAndTimeouts)
{
    listener l(AF_INET);
    {
        // Ten bytes and a close: a read of 100 returns 10.
        peerThread peer(l, [](int fd) { ::send(fd, "0123456789", 10, 0); });
        auto s = std::make_shared<KZ::netStream>();
        s->setTimeout(10);
        s->connect("127.0.0.1", l.port().c_str(), 0);
        char buf[100];
        // read goes on until the buffer is full or the data ends, so a short count marks the end.
        // Reads after that return 0 and do not throw.
        EXPECT_EQ(10u, s->read(buf, 100));
        EXPECT_EQ(0u, s->read(buf, 100));
        EXPECT_EQ(0u, s->read(buf, 0));
    }
    {
        // One send passes at most 16384 bytes; write sends everything.
        std::string received;
        std::string body(40000, 'w');
        {
            // The body writes to received on the peer's thread. The inner block ends before the
            // comparison so that the join has taken place by then.
            peerThread peer(l, [&](int fd) { received = readN(fd, 40000); });
            auto s = std::make_shared<KZ::netStream>();
            s->setTimeout(10);
            s->connect("127.0.0.1", l.port().c_str(), 0);
            const std::uint64_t first = s->send(body.data(), body.size());
            EXPECT_GT(first, 0u);
            EXPECT_LE(first, 16384u);
            KZ::streamOut& out = *s;
            // Continues where send stopped: if that took 16384 bytes, the remaining 23616 go out
            // here.
            out.write(body.data() + first, body.size() - first);
        }
        EXPECT_EQ(body, received);
    }
    {
        // A peer that says nothing: the transfer time-out is "network timeout";
        // a time-out of 0 takes a single look.
        KZ::waitable done;
        // Holds the connection open without sending. Returning at once would close it, and the
        // read below would see the end of the data instead of a time-out.
        peerThread peer(l, [&](int) { KZ::wait(done, 10); });
        auto s = std::make_shared<KZ::netStream>();
        s->connect("127.0.0.1", l.port().c_str(), 0);
        // Set after connecting, so it has to take effect on a stream that is already open.
        s->setTimeout(0.3);
        char c;
        const double start = KZ::now();
        try {
            s->read(&c, 1);
            FAIL();
        } catch (const KZ::network_error_timeout& e) {
            EXPECT_STREQ("network timeout", e.what());
        }
        EXPECT_GE(KZ::elapsed(start), 0.25);
        s->setTimeout(0);
        EXPECT_THROW(s->read(&c, 1), KZ::network_error_timeout);
        EXPECT_FALSE(s->readyToRead());
        EXPECT_TRUE(s->readyToWrite());
        // Nothing has arrived, yet the connection is open: here a 0 does not mean the end of the
        // data.
        EXPECT_EQ(0u, s->readNonBlocking(&c, 1));

        // The aborter of the reading thread ends a wait without limit.
        s->setTimeout(-1);
        {
            delayedAbort abortSoon(0.1);
            try {
                s->read(&c, 1);
                // Does not leave the test, so done is still signalled below and the peer need not
                // sit out its 10 seconds.
                ADD_FAILURE();
            } catch (const KZ::user_abort& e) {
                EXPECT_STREQ("user abort", e.what());
            }
        }
        // Has to come before the end of the block, where the peer's destructor joins.
        done.signal();
    }
}

// The test binary keeps SIGPIPE at its default disposition here: a send to a
// peer that has gone must be an exception, not the end of the process.
TEST(KZNetStream, WriteToClosedPeerIsAnErrorNotASignal)
{
    struct sigaction old{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // The disposition belongs to the whole process, so the old one is saved here and put back at
    // the end for the tests that follow.
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &dfl, &old));

    // The peer sends one byte and closes.
    listener l(AF_INET);
    KZ::waitable closed;
    // A plain thread, because the signal must come after the close, and peerThread closes only
    // when its body has returned. It is given even if no connection came, so the wait below ends
    // either way.
    std::thread peer([&] {
        const int fd = l.accept();
        if (fd >= 0) {
            ::send(fd, "x", 1, 0);
            ::close(fd);
        }
        closed.signal();
    });
    auto s = std::make_shared<KZ::netStream>();
    s->setTimeout(10);
    s->connect("127.0.0.1", l.port().c_str(), 0);
    char c;
    EXPECT_EQ(1u, s->read(&c, 1));
    EXPECT_TRUE(KZ::wait(closed, 10));
    peer.join();
    std::string chunk(65536, 'p');
    bool threw = false;
    // The first writes may still succeed, as the kernel takes the data before the peer's reset
    // arrives. The loop therefore repeats, up to 200 times 64 KiB, until one of them fails.
    for (int i = 0; i < 200 && !threw; ++i) {
        try {
            s->write(chunk.data(), chunk.size());
        } catch (const KZ::network_error& e) {
            EXPECT_STREQ("network error", e.what());
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(KZNetStream, WriteUntilReadableStopsWhenThePeerAnswers)
{
    listener l(AF_INET);
    KZ::waitable finished;
    peerThread peer(l, [&](int fd) {
        ::send(fd, "HTTP/1.1 413 Too Large\r\n\r\n", 26, 0);
        KZ::wait(finished, 10); // reads nothing
    });
    auto s = std::make_shared<KZ::netStream>();
    s->setTimeout(10);
    s->connect("127.0.0.1", l.port().c_str(), 0);
    // 16 MiB is meant to exceed what the socket buffers take while the peer reads nothing, so the
    // call can return only because the answer has come.
    std::string body(16 << 20, 'u');
    const std::uint64_t sent = s->writeUntilReadable(body.data(), body.size());
    EXPECT_LT(sent, body.size());
    // The answer was only noticed by writeUntilReadable, not consumed, so it can be read from its
    // first byte.
    char reply[12];
    EXPECT_EQ(12u, s->read(reply, 12));
    EXPECT_EQ("HTTP/1.1 413", std::string(reply, 12));
    finished.signal();
    EXPECT_EQ(0u, s->writeUntilReadable(body.data(), 0));
}

TEST(KZNetStream, AcceptOnceAndSocketRecord)
{
    std::uint16_t port;
    {
        // Finds a free port number; the probe is closed at the end of the block so that the server
        // can bind it.
        listener probe(AF_INET);
        port = static_cast<std::uint16_t>(std::stoi(probe.port()));
    }
    auto server = std::make_shared<KZ::netStream>();
    // acceptOnce blocks until a client connects, so it needs its own thread.
    std::thread t([&] { server->acceptOnce(KZ::address::fromText("127.0.0.1", port)); });
    auto client = std::make_shared<KZ::netStream>();
    client->setTimeout(10);
    bool connected = false;
    // Up to 100 tries with pauses of 0.02 seconds give the server about two seconds to start
    // listening. The same stream is used again after each failure.
    for (int i = 0; i < 100 && !connected; ++i) {
        try {
            client->connectTo(KZ::address::fromText("127.0.0.1", port), AF_INET);
            connected = true;
        } catch (const KZ::network_error_connect&) {
            KZ::sleepSeconds(0.02); // the server thread has not bound yet
        }
    }
    // The server stream belongs to the other thread until this join. It also has to precede the
    // ASSERT, which may return: destroying a thread that was not joined ends the process.
    t.join();
    ASSERT_TRUE(connected);
    server->setTimeout(10);
    client->write("ping", 4);
    char buf[4];
    EXPECT_EQ(4u, server->read(buf, 4));
    EXPECT_EQ("ping", std::string(buf, 4));
    EXPECT_EQ(port, server->socketHandle()->localPort());
    // The two ends see the same connection from opposite sides.
    EXPECT_EQ(client->socketHandle()->localAddress(), server->socketHandle()->peerAddress());
    server->close();
    EXPECT_FALSE(server->isOpen());

    // A stream without socket fails at once instead of waiting for nothing.
    auto unconnected = std::make_shared<KZ::netStream>();
    EXPECT_THROW(unconnected->read(buf, 1), KZ::network_error);
    EXPECT_THROW(unconnected->write("x", 1), KZ::network_error);

    KZ::socketHandle h;
    h.createTcp();
    EXPECT_THROW(h.bind(KZ::address()), KZ::network_error);
    // The handle still holds an IPv4 socket; create puts one of the new family in its place,
    // without which the bind to ::1 would fail.
    h.create(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    h.bind(loopback6(0));
    EXPECT_THROW(h.localPort(), KZ::invalid_input);
    h.close();
    EXPECT_EQ(-1, h.descriptor);
    EXPECT_THROW(h.listen(), KZ::network_error);
}

TEST(KZNetStream, RetryNetworkOperation)
{
    int calls = 0, failures = 0;
    const double start = KZ::now();
    // The limit of 1 second is checked after a failure and does not cut a pause short. At 0.5
    // seconds there is time left, so a third attempt follows after 0.75 more; at 1.25 the limit is
    // past and the last error goes to the caller.
    EXPECT_THROW(KZ::retryNetworkOperation<int>(
                     [&]() -> int {
                         ++calls;
                         throw KZ::network_error_timeout("network timeout");
                     },
                     [&] { ++failures; }, 1.0),
                 KZ::network_error_timeout);
    // Attempts after 0, 0.5 and 1.25 s; the third is past the limit.
    EXPECT_EQ(3, calls);
    // The failure callback runs for each failed attempt, the last one included.
    EXPECT_EQ(3, failures);
    EXPECT_GE(KZ::elapsed(start), 1.2);

    calls = 0;
    // One failure, then a result, which is returned as it is. The failure callback may be left
    // empty.
    EXPECT_EQ(7, KZ::retryNetworkOperation<int>(
                     [&]() -> int {
                         if (++calls < 2)
                             throw KZ::network_error("network error");
                         return 7;
                     },
                     {}, 5.0));
    EXPECT_THROW(KZ::retryNetworkOperation<int>([]() -> int { throw KZ::invalid_input("invalid input"); }, {}, 5.0),
                 KZ::invalid_input);
}
