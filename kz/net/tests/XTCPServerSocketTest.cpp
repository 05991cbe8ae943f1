#include "kz/net/XTCPServerSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kz/tests/PeerProcess.h"

namespace {

int openDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// The kernel's view of a listening port: connections that completed their
// handshake (established, accepted or not) and those still waiting in the
// listen backlog for accept().
struct PortState
{
    int established = 0;
    int backlog = -1;
};

PortState portState(int port)
{
    PortState st;
    FILE* f = ::fopen("/proc/net/tcp", "r");
    if (!f)
        return st;
    char line[512];
    while (::fgets(line, sizeof line, f)) {
        unsigned localPort = 0, state = 0, tx = 0, rx = 0;
        if (::sscanf(line, " %*d: %*x:%x %*x:%*x %x %x:%x", &localPort, &state, &tx, &rx) != 4 ||
            int(localPort) != port)
            continue;
        if (state == 0x01)
            ++st.established;
        else if (state == 0x0A)
            st.backlog = int(rx);
    }
    ::fclose(f);
    return st;
}

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& cond, int ms = 5000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (cond())
            return true;
        ::usleep(10000);
    }
    return cond();
}

class TestServer : public XTCPServerSocket
{
public:
    enum Mode { Http, Hold };
    Mode mode = Http;
    XEvent release;
    std::mutex m;
    std::vector<std::string> served;
    std::atomic<int> active{0};
    std::atomic<int> rejected{0};
    std::atomic<int> idle{0};
    std::atomic<int> lastFd{-1};

    ~TestServer() override { Stop(); }

    std::vector<std::string> Served()
    {
        std::lock_guard<std::mutex> g(m);
        return served;
    }

    void OnConnection(int fd, const sockaddr_in& peer, XEvent* stop) override
    {
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        {
            std::lock_guard<std::mutex> g(m);
            served.push_back(addr);
        }
        lastFd = fd;
        ++active;
        if (mode == Http) {
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, size_t(n));
            }
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nserved";
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else {
            // Echo until the peer leaves, the test releases us, the server
            // stops, or the connection is shut down under us.
            for (;;) {
                pollfd p[3] = {{fd, POLLIN, 0}, {stop->fd[0], POLLIN, 0}, {release.fd[0], POLLIN, 0}};
                ::poll(p, 3, -1);
                if ((p[1].revents | p[2].revents) & POLLIN)
                    break;
                char buf[256];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                (void)::send(fd, buf, size_t(n), MSG_NOSIGNAL);
            }
        }
        --active;
        ::close(fd);
    }
    void OnRejected(int, const sockaddr_in&) override { ++rejected; }
    void OnIdleTimeout(int, const sockaddr_in&) override { ++idle; }
};

// A socat client that keeps its connection open while its stdin is open.
struct SocatClient
{
    PeerProcess proc;
    SocatClient(int port, const char* from)
    {
        proc.Start({"socat", "-", std::string("TCP:127.0.0.1:") + std::to_string(port) + ",bind=" + from});
    }
};

// One more connection from 127.0.0.1, which the server must refuse: its
// rejection count reaches `rejectedAfter`.
void ExpectRefused(TestServer& server, int port, int rejectedAfter)
{
    PeerProcess client;
    client.Start({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.1", "-"});
    // Refused, the client ends on its own; otherwise it is stopped when it
    // goes out of scope instead of holding the test up.
    const bool refused = eventually([&] { return server.rejected == rejectedAfter; });
    EXPECT_TRUE(refused);
    if (refused)
        client.Wait();
}

TEST(XTCPServerSocket, ServesCurlAndSocatFromTwoAddresses)
{
    TestServer server;
    ASSERT_TRUE(server.Start(0, 2, 0, 0, "127.0.0.1", false));
    const int port = server.BoundPort();
    ASSERT_NE(port, 0);

    PeerProcess curl;
    curl.Start({"curl", "-s", "--max-time", "10", "--interface", "127.0.0.1",
                "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_EQ(curl.ReadLine(10000), "served");
    EXPECT_EQ(curl.Wait(), 0);

    PeerProcess socat2;
    socat2.Start({"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | socat - TCP:127.0.0.1:" +
                                  std::to_string(port) + ",bind=127.0.0.2"});
    EXPECT_EQ(socat2.ReadLine(10000), "HTTP/1.0 200 OK\r");
    socat2.Wait();
    const auto served = server.Served();
    ASSERT_GE(served.size(), 2u);
    EXPECT_EQ(served.front(), "127.0.0.1");
    EXPECT_EQ(served.back(), "127.0.0.2");
    server.Stop();
}

TEST(XTCPServerSocket, PerAddressLimitAndQueue)
{
    TestServer server;
    server.mode = TestServer::Hold;
    ASSERT_TRUE(server.Start(0, 2, 0, 2, nullptr, false));
    const int port = server.BoundPort();

    SocatClient a(port, "127.0.0.1"), b(port, "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return server.active == 2; }));

    // A third connection from the same address is refused with a reset.
    ExpectRefused(server, port, 1);

    // One from another address waits for a free worker.
    SocatClient c(port, "127.0.0.2");
    ::usleep(100000);
    EXPECT_EQ(server.Served().size(), 2u);
    server.release.Set();
    ASSERT_TRUE(eventually([&] { return server.Served().size() == 3; }));
    EXPECT_EQ(server.Served()[2], "127.0.0.2");
    EXPECT_EQ(server.rejected, 1);
    server.Stop();
}

// The per-address limit counts queued connections too (kept on purpose: one
// address cannot fill the queue either): with one worker busy for an address
// and one connection of it queued, a third from it is refused at once.
TEST(XTCPServerSocket, PerAddressLimitCountsQueuedConnections)
{
    TestServer server;
    server.mode = TestServer::Hold;
    ASSERT_TRUE(server.Start(0, 1, 0, 2, "127.0.0.1", false));
    const int port = server.BoundPort();
    SocatClient served(port, "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return server.active == 1; }));
    SocatClient queued(port, "127.0.0.1");
    // The server has taken the second connection off the listen backlog
    // (then it is queued, and counted, within moments), however loaded the
    // machine: otherwise the third would be queued in its place.
    ASSERT_TRUE(eventually([&] {
        const PortState st = portState(port);
        return st.established == 2 && st.backlog == 0;
    }));
    ::usleep(100000);
    EXPECT_EQ(server.rejected, 0);
    ExpectRefused(server, port, 1);
    server.Stop();
}

// While a connection waits in the queue for the only worker, the idle check
// still runs: the idle client loses the worker and the queued one is served.
TEST(XTCPServerSocket, IdleCheckRunsWhileTheQueueWaits)
{
    TestServer server;
    server.mode = TestServer::Hold;
    server.IdleCheckIntervalMs = 20;
    ASSERT_TRUE(server.Start(0, 1, 200, 0, "127.0.0.1", false));
    const int port = server.BoundPort();
    SocatClient idler(port, "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return server.active == 1; }));
    SocatClient waiting(port, "127.0.0.2");
    ASSERT_TRUE(eventually([&] { return server.Served().size() == 2; }));
    EXPECT_EQ(server.Served()[1], "127.0.0.2");
    EXPECT_EQ(server.idle, 1);
    server.Stop();
}

TEST(XTCPServerSocket, IdleConnectionsAreShutDownUnlessExempt)
{
    TestServer server;
    server.mode = TestServer::Hold;
    server.IdleCheckIntervalMs = 20;
    ASSERT_TRUE(server.Start(0, 2, 150, 0, "127.0.0.1", false));
    const int port = server.BoundPort();

    {
        SocatClient idler(port, "127.0.0.1");
        ASSERT_TRUE(eventually([&] { return server.active == 1; }));
        // The handler is woken by the shutdown and closes its descriptor itself.
        ASSERT_TRUE(eventually([&] { return server.idle == 1 && server.active == 0; }));
    }
    {
        SocatClient exempt(port, "127.0.0.2");
        ASSERT_TRUE(eventually([&] { return server.active == 1; }));
        server.TouchConnection(server.lastFd, 0, true);
        ::usleep(400000);
        EXPECT_EQ(server.active, 1);
        EXPECT_EQ(server.idle, 1);
        server.Stop(); // wakes the held handler
        EXPECT_EQ(server.active, 0);
    }
}

TEST(XTCPServerSocket, StartFailuresAndCleanStop)
{
    const int before = openDescriptors();
    {
        TestServer server;
        ASSERT_TRUE(server.Start(0, 3, 1000, 0, "127.0.0.1", false));
        const int port = server.BoundPort();

        TestServer second;
        EXPECT_FALSE(second.Start(port, 1, 0, 0, "127.0.0.1", false)); // port in use
        EXPECT_FALSE(second.Start(0, 1, 0, 0, "not-an-address", false));
        EXPECT_EQ(second.Listener, 0);

        // Local use only: the loopback address 127.0.0.2 is not served.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(0x7F000002);
        EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(probe);

        TestServer local;
        ASSERT_TRUE(local.Start(0, 1, 0, 0, "localhost", false));
        sockaddr_in bound{};
        socklen_t blen = sizeof bound;
        ASSERT_EQ(::getsockname(local.Listener, reinterpret_cast<sockaddr*>(&bound), &blen), 0);
        EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7F000001u);
        local.Stop();

        server.Stop(); // returns with no client around
        EXPECT_EQ(server.Listener, 0);
        server.Stop(); // and a second time
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(XTCPServerSocket, StopClosesQueuedConnections)
{
    const int before = openDescriptors();
    {
        TestServer server;
        server.mode = TestServer::Hold;
        ASSERT_TRUE(server.Start(0, 1, 0, 0, "127.0.0.1", false));
        const int port = server.BoundPort();
        SocatClient busy(port, "127.0.0.1");
        ASSERT_TRUE(eventually([&] { return server.active == 1; }));
        PeerProcess queued;
        queued.Start({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port), "-"});
        ::usleep(150000);
        server.Stop();
        // The queued client sees its connection end instead of hanging.
        EXPECT_GE(queued.Wait(), 0);
        EXPECT_EQ(server.Served().size(), 1u);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(XTCPServerSocket, NoWorkersListensButServesNothing)
{
    TestServer server;
    ASSERT_TRUE(server.Start(0, 0, 0, 0, "127.0.0.1", false));
    PeerProcess curl;
    curl.Start({"curl", "-s", "--max-time", "1", "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"});
    EXPECT_NE(curl.Wait(), 0);
    EXPECT_TRUE(server.Served().empty());
}

} // namespace
