/*
 * Exercises the plain, buffered and TLS client sockets against peers the test controls. Transfer
 * tests attach the socket to one end of a socket pair and play the peer on the other, which makes
 * silence, data and closing easy to stage. The TLS tests connect to a local openssl server with
 * certificates made once for the suite. Failures are told apart by errno: a silent peer, a passed
 * deadline and an abort or refusal each have their own value, so errno is cleared before many of
 * the calls under test.
 */
#include "kz/net/XTCPSocketStd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"
#include "kz/tests/HangingResolver.h"
#include "kz/tests/SocketPair.h"
#include "kz/tests/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;

// A socket attached to one end of a socket pair; the test is the peer.
template <class Socket>
struct Pair : PeerEnd
{
    Socket sock;

    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // attach is only recorded and the test runs on.
    explicit Pair(uint32_t timeoutMs = 2000) : sock(timeoutMs) { EXPECT_TRUE(sock.Attach(TakeLocal(), "peer")); }
};

// Counts what the socket reports to its throttle. Clearing open makes Gate refuse, which fails the
// next transfer.
struct CountingThrottle : XNetThrottle
{
    int receives = 0;
    uint32_t received = 0, sent = 0;
    bool open = true;
    void OnReceived(uint32_t n) override
    {
        ++receives;
        received += n;
    }
    void OnSent(uint32_t n) override { sent += n; }
    bool Gate(uint32_t) override { return open; }
};

TEST(XTCPSocketStd, ReceiveWaitsForDataCloseTimeOutOrAbort)
{
    {
        Pair<XTCPSocketStd> p;
        EXPECT_FALSE(p.sock.IsReadable());
        EXPECT_TRUE(p.sock.IsWritable());
        p.Write("abc");
        EXPECT_TRUE(p.sock.IsReadable());
        EXPECT_TRUE(p.sock.IsReadable()); // looking consumes nothing
        char buf[16];
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), 3);
        p.ClosePeer();
        // A peer that closed gives 0, distinct from the -1 of a time-out or abort.
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), 0);
    }
    {
        // A silent peer: the wait limit ends the receive with ECONNRESET.
        Pair<XTCPSocketStd> p(200);
        char buf[16];
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), -1);
        EXPECT_EQ(errno, ECONNRESET);
        // The limit is 200 ms; the lower bound leaves room for coarse timers, the upper one for a
        // loaded machine.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    {
        // No limit: only the abort event, set from another thread, ends it;
        // an event set beforehand ends it at once without reading.
        Pair<XTCPSocketStd> p(0);
        XEvent abort;
        char buf[16];
        {
            SetLater later(abort, 100);
            errno = 0;
            EXPECT_EQ(p.sock.Receive(buf, sizeof buf, &abort), -1);
            EXPECT_EQ(errno, ECONNABORTED);
        }
        p.Write("x");
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, &abort), -1);
        // The event stays set until it is reset here. The byte written above was not consumed by
        // the aborted call, so the same receive now returns 1.
        abort.Reset();
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, &abort), 1);
    }
}

// The overall deadline ends a receive or a send to a silent peer as a
// time-out (the per-transfer limit is far off), whatever the buffering.
TEST(XTCPSocketStd, TheDeadlineEndsATransferAsATimeOut)
{
    // These 4194304 bytes are never read by the peer, so the send has to block once the buffers
    // are full.
    const std::string body(4 << 20, 'x'); // more than the socket buffers hold
    char buf[16];
    const struct Case {
        const char* what;
        bool send;
    } cases[] = {{"receive", false}, {"send", true}};
    for (const Case& c : cases) {
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (buffered ? " buffered" : ""));
            Pair<XTCPSocketStd> plain(60000);
            Pair<XTCPSocketBuffered<XTCPSocketStd>> withBuffer(60000);
            // One reference drives both variants through the same checks; the pair not chosen
            // stays idle in that pass.
            XTCPSocketStd& sock = buffered ? static_cast<XTCPSocketStd&>(withBuffer.sock) : plain.sock;
            // The deadline is a point on the tick clock, not a duration, so it is computed right
            // before the transfer.
            sock.Deadline = GetTickCountMs() + 200;
            const auto start = Clock::now();
            errno = 0;
            if (c.send)
                EXPECT_FALSE(sock.Send(body.data(), uint32_t(body.size())));
            else
                EXPECT_EQ(sock.Receive(buf, sizeof buf, nullptr), -1);
            // The deadline reports ETIMEDOUT, whereas the per-transfer limit of a receive reports
            // ECONNRESET. The value therefore shows which of the two ended the call.
            EXPECT_EQ(errno, ETIMEDOUT);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        }
    }
}

// A name service that does not answer holds a connect no longer than its
// deadline, nor its time-out, nor past the abort event.
TEST(XTCPSocketStd, NameLookupCountsAgainstTheDeadline)
{
    // Has to be in place before the first Connect, so that the lookups reach it.
    HangingResolver resolver;
    const struct Case {
        const char* what;
        uint32_t timeoutMs;
        bool deadline;
        bool abort;
        int error;
    } cases[] = {
        {"deadline", 60000, true, false, ETIMEDOUT},
        {"time-out", 300, false, false, ETIMEDOUT},
        {"abort", 60000, false, true, ECONNABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XTCPSocketStd sock(c.timeoutMs);
        if (c.deadline)
            sock.Deadline = GetTickCountMs() + 300;
        XEvent abort;
        // Only the abort case gets a timer; in the others the event is passed but stays unset.
        std::unique_ptr<SetLater> later(c.abort ? new SetLater(abort, 300) : nullptr);
        const auto start = Clock::now();
        errno = 0;
        EXPECT_FALSE(sock.Connect("lookup.cz-test.invalid", 9, false, &abort));
        EXPECT_EQ(errno, c.error);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    // One lookup per case proves that the connects waited in name resolution and did not fail
    // earlier for another reason.
    EXPECT_EQ(HangingResolver::Calls(), 3);
}

TEST(XTCPSocketStd, ThrottleSeesTransfersAndCanRefuse)
{
    Pair<XTCPSocketStd> p;
    CountingThrottle t;
    p.sock.SetThrottle(&t);
    ASSERT_TRUE(p.sock.Send("hello", 5));
    EXPECT_EQ(t.sent, 5u);
    p.Write("abcd");
    char buf[16];
    EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), 4);
    EXPECT_EQ(t.received, 4u);
    // A closed gate fails both directions with ECONNABORTED, the same value as an abort event.
    t.open = false;
    errno = 0;
    EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_FALSE(p.sock.Send("x", 1));
    EXPECT_EQ(errno, ECONNABORTED);
    // Replacing the throttle hands back the previous one.
    EXPECT_EQ(p.sock.SetThrottle(nullptr), &t);
}

TEST(XTCPSocketStd, StopOnReplyEndsASendOnceThePeerSpokeAndKeepsTheAnswer)
{
    Pair<XTCPSocketStd> p;
    // The answer is written before the send starts, so the socket finds it readable while most of
    // the body is still unsent.
    p.Write("HTTP/1.1 413 Too Large\r\n\r\n");
    p.sock.StopOnReply = 1;
    const std::string body(4 << 20, 'x'); // more than the socket buffers hold
    errno = 0;
    EXPECT_FALSE(p.sock.Send(body.data(), uint32_t(body.size())));
    EXPECT_EQ(errno, ECONNABORTED);
    char buf[64];
    const int n = p.sock.Receive(buf, sizeof buf, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "HTTP/1.1 413 Too Large\r\n\r\n");

    // A peer that has gone: the send fails, and no SIGPIPE ends the process.
    p.ClosePeer();
    // Switched off so that the failure below comes from the closed peer and not from the reply
    // check.
    p.sock.StopOnReply = 0;
    EXPECT_FALSE(p.sock.Send(body.data(), uint32_t(body.size())));
}

TEST(XTCPSocketStd, BufferedReceiveServesFromItsBufferUntilEmpty)
{
    // UseSSL is not set here, so the TLS-capable class carries plain bytes over the pair.
    Pair<XTCPSocketBuffered<XTCPSocket_SSL>> p;
    CountingThrottle t;
    p.sock.SetThrottle(&t);
    // Byte i is the letter at i modulo 26, so index 27 holds b. Lost or repeated bytes shift the
    // pattern and show up in the comparisons.
    std::string data(40000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    p.Write(data);

    char c = 0;
    ASSERT_EQ(p.sock.Receive(&c, 1, nullptr), 1);
    EXPECT_EQ(c, 'a');
    // The throttle hears of reads from the socket, not of bytes served from the buffer, so an
    // unchanged count proves that no further read took place.
    const int refills = t.receives;
    const uint64_t buffered = p.sock.Buffered();
    ASSERT_GT(buffered, 0u);
    // Index 0 went to the first receive, so the buffered bytes are those from 1 up to and
    // including the buffered count.
    for (uint64_t i = 1; i <= buffered; ++i) {
        ASSERT_EQ(p.sock.Receive(&c, 1, nullptr), 1);
        ASSERT_EQ(c, data[i]);
    }
    EXPECT_EQ(t.receives, refills); // all from the buffer
    EXPECT_EQ(p.sock.Buffered(), 0u);

    // A large read with an empty buffer lands in the caller's memory.
    std::string rest(data.size(), '\0');
    const int n = p.sock.Receive(&rest[0], XTCPSocketBuffered<XTCPSocket_SSL>::kBufferSize, nullptr);
    ASSERT_GT(n, 0);
    // One byte plus the buffered ones are already consumed: with 99 buffered, this read would
    // begin at index 100.
    EXPECT_EQ(rest.substr(0, size_t(n)), data.substr(size_t(buffered) + 1, size_t(n)));
    EXPECT_EQ(p.sock.Buffered(), 0u);

    // Closing drops what is buffered; the next connection starts empty.
    p.Write("more");
    ASSERT_EQ(p.sock.Receive(&c, 1, nullptr), 1);
    EXPECT_GT(p.sock.Buffered(), 0u);
    p.sock.Close();
    EXPECT_EQ(p.sock.Buffered(), 0u);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The socket takes over sv[0]; the test keeps sv[1] and closes only that.
    ASSERT_TRUE(p.sock.Attach(sv[0], "again"));
    ASSERT_EQ(::write(sv[1], "Z", 1), 1);
    ASSERT_EQ(p.sock.Receive(&c, 1, nullptr), 1);
    // Z occurs in none of the earlier data, so a byte left over from the first connection would be
    // noticed.
    EXPECT_EQ(c, 'Z');
    ::close(sv[1]);
}

TEST(XTCPSocketStd, SplitHostPortPath)
{
    // Differs from SplitHttpURL: https does not change the default port of 80, and a missing path
    // stays empty. Port 0 counts as not given.
    struct Case {
        const wchar_t* url;
        const wchar_t* host;
        uint32_t port;
        const wchar_t* path;
    } cases[] = {
        {L"http://example.org:8080/a/b?c", L"example.org", 8080, L"/a/b?c"},
        {L"example.org/x", L"example.org", 80, L"/x"},
        {L"https://example.org", L"example.org", 80, L""},
        {L"//h:0/", L"h", 80, L"/"},
    };
    for (const auto& c : cases) {
        XStr host, path;
        uint32_t port = 0;
        SplitHostPortPath(c.url, host, port, path);
        EXPECT_STREQ(host.p, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path.p, c.path) << c.url;
    }
}

// ---- TLS against openssl s_server ----

class XTCPSocketTLS : public ::testing::Test
{
protected:
    // Shared by the tests of the suite, so the certificates are generated once. The authority
    // keeps its files in the directory and is therefore deleted before it.
    static TempDir* dir_;
    static TestCA* ca_;

    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ca_ = new TestCA;
        ASSERT_TRUE(ca_->Make(dir_->Path()));
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete dir_;
    }

    // Must run before Connect, since the handshake and the certificate check happen there.
    static void Prepare(XTCPSocket_SSL& s)
    {
        s.UseSSL = 1;
        s.CAFile = ca_->CAFile().c_str();
    }
};

TempDir* XTCPSocketTLS::dir_ = nullptr;
TestCA* XTCPSocketTLS::ca_ = nullptr;

TEST_F(XTCPSocketTLS, ConnectVerifiesTheServerAndCarriesData)
{
    struct Case {
        const char* leaf;
        const char* host;
        const char* error; // empty: success
    } cases[] = {
        {"localhost", "localhost", ""},
        {"localhost", "127.0.0.1", ""},
        {"wrongname", "localhost", "hostname mismatch"},
        {"expired", "localhost", "certificate has expired"},
        {"selfsigned", "localhost", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        TlsPeer peer;
        // With -www the server answers a GET with a status page and then closes, which gives the
        // read loop below an end.
        ASSERT_TRUE(peer.Start(*ca_, c.leaf, {"-www"}));
        XTCPSocketBuffered<XTCPSocket_SSL> s(10000);
        Prepare(s);
        const bool ok = s.Connect(c.host, peer.Port(), false);
        if (*c.error) {
            EXPECT_FALSE(ok) << c.leaf;
            // A failed check leaves no open descriptor behind, while the reason stays readable
            // through TLSError.
            EXPECT_EQ(s.Socket, -1);
            EXPECT_STREQ(s.TLSError().p, XStr(c.error, false).p) << c.leaf;
            continue;
        }
        ASSERT_TRUE(ok) << c.host << ": " << s.TLSError().UTF8();
        ASSERT_TRUE(s.Send("GET / HTTP/1.0\r\n\r\n", 18));
        std::string page;
        char buf[1000];
        for (int n; (n = s.Receive(buf, sizeof buf, nullptr)) > 0;)
            page.append(buf, size_t(n));
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 100);
        EXPECT_EQ(s.Receive(buf, sizeof buf, nullptr), 0); // the close notification came
    }

    // Without the authority only the system trust store counts.
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-www"}));
    XTCPSocket_SSL s(10000);
    s.UseSSL = 1;
    // The same leaf passes in the table above, so the missing CAFile alone causes this failure.
    EXPECT_FALSE(s.Connect("localhost", peer.Port(), false));
    EXPECT_STREQ(s.TLSError().p, L"unable to get local issuer certificate");
}

TEST_F(XTCPSocketTLS, AbortEndsAStalledHandshakeAndAStalledRead)
{
    // A listener that never answers: the handshake waits without limit until
    // the abort event is set.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one, which getsockname then reads back.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    XEvent abort;
    {
        XTCPSocket_SSL s(0);
        Prepare(s);
        const auto start = Clock::now();
        SetLater later(abort, 150);
        EXPECT_FALSE(s.Connect("127.0.0.1", ntohs(a.sin_port), true, &abort));
        EXPECT_EQ(errno, ECONNABORTED);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    ::close(l);
    // Still set from the first half; left that way, it would end the receive below at once.
    abort.Reset();

    // s_server without -www completes the handshake and then stays silent.
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost"));
    XTCPSocket_SSL s(0);
    Prepare(s);
    ASSERT_TRUE(s.Connect("localhost", peer.Port(), false)) << s.TLSError().UTF8();
    char buf[16];
    const auto start = Clock::now();
    {
        SetLater later(abort, 150);
        errno = 0;
        EXPECT_EQ(s.Receive(buf, sizeof buf, &abort), -1);
        EXPECT_EQ(errno, ECONNABORTED);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // The server goes away: sending fails without SIGPIPE.
    peer.Stop();
    const std::string block(64 * 1024, 'x');
    bool failed = false;
    // The first blocks may still be accepted by the kernel before the loss of the peer is noticed,
    // so up to 50 blocks of 64 KiB are tried until one fails.
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !s.Send(block.data(), uint32_t(block.size()));
    EXPECT_TRUE(failed);
}

} // namespace
