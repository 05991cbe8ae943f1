/*
 * Runs client sessions against TLS peers on the loopback interface, using certificates made once
 * for the suite. A test that needs a peer starts one with the certificate and options under test,
 * connects a plain socket, and gives a Session either the descriptor or a pair of functions over
 * it. The session's results and LastError() are then compared with what the peer was set up to
 * cause. The trusting context is shared by the tests, while peers, sockets and sessions are made
 * afresh. Each socket is declared before its session, so it outlives the session that uses it.
 */
#include "platform/tls/TlsClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kz/tests/TestCA.h"

using namespace czplatform::tls;

namespace {

int ConnectLocal(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() needs no check of its own: connect() on -1 fails as well and ends here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the descriptor at the end of the scope, also when a failed ASSERT returns early; the
// session leaves that to its caller. Keep one object per descriptor, since a copy would close the
// same number again.
struct Fd
{
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads until the peer's close notification; what came, or "<error: text>".
std::string ReadToEnd(Session& s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const long n = s.Read(buf, sizeof buf);
        if (n == 0)
            return out;
        // Bytes that came before the failure are kept in front of the marker, so a caller can
        // check the start of the text and look for "<error" separately.
        if (n < 0)
            return out + "<error: " + s.LastError().text + ">";
        out.append(buf, size_t(n));
    }
}

// The members are static because the suite's set-up runs once, before the first test, and each
// test gets a fixture object of its own.
class Tls : public ::testing::Test
{
protected:
    static TempDir* dir_;
    static TestCA* ca_;
    static std::shared_ptr<ClientContext> trusting_;

    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ca_ = new TestCA;
        ASSERT_TRUE(ca_->Make(dir_->Path() + "/ca"));
        std::string error;
        trusting_ = ClientContext::Create(ca_->CAFile(), &error);
        ASSERT_TRUE(trusting_) << error;
    }
    static void TearDownTestSuite()
    {
        // Released in the reverse order of creation; the directory goes last because the CA's
        // files were made inside it.
        trusting_.reset();
        delete ca_;
        delete dir_;
    }
};

TempDir* Tls::dir_ = nullptr;
TestCA* Tls::ca_ = nullptr;
std::shared_ptr<ClientContext> Tls::trusting_;

TEST_F(Tls, ContextNeedsReadableTrust)
{
    std::string error;
    EXPECT_FALSE(ClientContext::Create(dir_->Path() + "/missing.pem", &error));
    EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
    EXPECT_TRUE(ClientContext::Create());
    EXPECT_FALSE(ClientContext::Shared(dir_->Path() + "/missing.pem"));
    // Compares pointers, not contents: both calls must hand back one and the same context.
    EXPECT_EQ(ClientContext::Shared(ca_->CAFile()), ClientContext::Shared(ca_->CAFile()));

    // No context, no host: refused before anything is sent.
    Session none(nullptr, -1, "localhost");
    EXPECT_FALSE(none.Handshake());
    EXPECT_EQ(none.LastError().kind, ErrorKind::Usage);
    Session nameless(trusting_, -1, "");
    EXPECT_FALSE(nameless.Handshake());
    EXPECT_EQ(nameless.LastError().kind, ErrorKind::Usage);
}

// Each row gets a fresh peer and connection. Rows with an empty error must complete the handshake
// and fetch a page; the others must fail with kind Verification and exactly the given text.
TEST_F(Tls, VerifiesChainAndNameOfEveryLeaf)
{
    auto systemOnly = ClientContext::Create();
    ASSERT_TRUE(systemOnly);
    struct Case {
        const char* leaf;
        const char* host;
        // True uses the context that knows only the system's store. The test CA is not in it, so
        // the same certificate that passes in the first row is refused.
        bool systemTrust;
        const char* error; // empty = success
    } cases[] = {
        {"localhost", "localhost", false, ""},
        {"localhost", "LOCALHOST", false, ""},
        {"localhost", "127.0.0.1", false, ""},
        {"localhost", "::1", false, ""},
        {"localhost", "wrong.example", false, "hostname mismatch"},
        {"localhost", "127.0.0.2", false, "IP address mismatch"},
        {"localhost", "localhost", true, "unable to get local issuer certificate"},
        {"wrongname", "localhost", false, "hostname mismatch"},
        {"expired", "localhost", false, "certificate has expired"},
        {"selfsigned", "localhost", false, "self-signed certificate"},
        // The subject's common name is no host name.
        {"cnonly", "localhost", false, "hostname mismatch"},
    };
    for (const auto& c : cases) {
        TlsPeer peer;
        ASSERT_TRUE(peer.Start(*ca_, c.leaf, {"-www"})) << c.leaf;
        Fd fd(ConnectLocal(peer.Port()));
        ASSERT_GE(fd.fd, 0);
        Session s(c.systemTrust ? systemOnly : trusting_, fd.fd, c.host);
        // Ten seconds is a guard: a peer that hangs fails the test instead of blocking it.
        s.SetWaitLimits(10000, -1);
        const bool ok = s.Handshake();
        if (!*c.error) {
            ASSERT_TRUE(ok) << c.leaf << " " << c.host << ": " << s.LastError().text;
            // 18 is the 14 characters of the request line plus two line ends of two bytes each.
            ASSERT_TRUE(s.Write("GET / HTTP/1.0\r\n\r\n", 18));
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(ReadToEnd(s).rfind("HTTP/1.0 200 ok", 0), 0u) << c.host;
        } else {
            EXPECT_FALSE(ok) << c.leaf << " " << c.host;
            EXPECT_EQ(s.LastError().kind, ErrorKind::Verification) << c.leaf << " " << c.host;
            EXPECT_EQ(s.LastError().text, c.error) << c.leaf << " " << c.host;
            EXPECT_FALSE(s.Write("x", 1)); // no data before a verified handshake
        }
    }
}

TEST_F(Tls, NegotiatesTls12And13AndSendsTheHostAsSni)
{
    // The peer is limited to one version per round, so the handshake succeeds only if the client
    // offers that version.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        TlsPeer peer;
        ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-www", version}));
        Fd fd(ConnectLocal(peer.Port()));
        Session s(trusting_, fd.fd, "localhost");
        ASSERT_TRUE(s.Handshake()) << s.LastError().text;
        // One side must be a std::string; comparing two char pointers would compare addresses.
        EXPECT_EQ(s.Version(), version == std::string("-tls1_2") ? "TLSv1.2" : "TLSv1.3");
    }

    // The server presents the right certificate only to clients that name
    // "localhost" in SNI; an address literal carries no SNI.
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "wrongname",
                           {"-www", "-servername", "localhost", "-cert2", ca_->Cert("localhost"), "-key2",
                            ca_->Key("localhost")}));
    {
        Fd fd(ConnectLocal(peer.Port()));
        Session s(trusting_, fd.fd, "localhost");
        EXPECT_TRUE(s.Handshake()) << s.LastError().text;
    }
    {
        Fd fd(ConnectLocal(peer.Port()));
        Session s(trusting_, fd.fd, "127.0.0.1");
        EXPECT_FALSE(s.Handshake());
        EXPECT_EQ(s.LastError().text, "IP address mismatch");
    }
}

TEST_F(Tls, StalledReadsAndHandshakesEndByTimeOutOrAbort)
{
    TlsPeer peer;
    // With -rev the peer sends back each line reversed and no application data before that, so a
    // read without a prior write stalls.
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-rev"}));
    Fd fd(ConnectLocal(peer.Port()));
    Session s(trusting_, fd.fd, "localhost");
    s.SetWaitLimits(10000, -1);
    ASSERT_TRUE(s.Handshake()) << s.LastError().text;

    char buf[64];
    s.SetWaitLimits(150, -1);
    EXPECT_EQ(s.Read(buf, sizeof buf), -1);
    EXPECT_EQ(s.LastError().kind, ErrorKind::TimedOut);

    int abortPipe[2];
    ASSERT_EQ(::pipe(abortPipe), 0);
    // No time limit now: only the pipe can end the next read.
    s.SetWaitLimits(-1, abortPipe[0]);
    const auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The byte is never read, so the pipe stays readable and can abort the second handshake
        // further down too.
        ASSERT_EQ(::write(abortPipe[1], "x", 1), 1);
    });
    EXPECT_EQ(s.Read(buf, sizeof buf), -1);
    setter.join();
    EXPECT_EQ(s.LastError().kind, ErrorKind::Aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A read cut short leaves the session usable; a peek leaves the bytes
    // for the next read.
    s.SetWaitLimits(10000, -1);
    ASSERT_TRUE(s.Write("abc\n", 4)) << s.LastError().text;
    const long peeked = s.Peek(buf, 1);
    ASSERT_EQ(peeked, 1) << s.LastError().text;
    // "abc\n" comes back as "cba\n", so the first byte is 'c'.
    EXPECT_EQ(buf[0], 'c');
    EXPECT_GE(s.Buffered(), 1u);
    std::string got;
    // The reply may arrive in several pieces, so reads are joined until all four bytes are there.
    while (got.size() < 4) {
        const long n = s.Read(buf, sizeof buf);
        ASSERT_GT(n, 0) << s.LastError().text;
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "cba\n");

    // A listener that accepts nothing: the handshake waits for its answer.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname then writes it into a.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel completes the connection from the listen backlog without an accept(), so
    // connecting succeeds although nobody will answer the handshake.
    Fd silent(ConnectLocal(ntohs(a.sin_port)));
    Session hs(trusting_, silent.fd, "localhost");
    hs.SetWaitLimits(150, -1);
    EXPECT_FALSE(hs.Handshake());
    EXPECT_EQ(hs.LastError().kind, ErrorKind::TimedOut);
    hs.SetWaitLimits(-1, abortPipe[0]); // still set
    // The same session is used again on purpose: a handshake that timed out may be repeated.
    EXPECT_FALSE(hs.Handshake());
    EXPECT_EQ(hs.LastError().kind, ErrorKind::Aborted);
    ::close(l);
    ::close(abortPipe[0]);
    ::close(abortPipe[1]);
}

TEST_F(Tls, CallerTransportCarriesTheSessionAndAnEndWithoutNotificationIsAnError)
{
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-rev"}));
    Fd fd(ConnectLocal(peer.Port()));
    size_t sent = 0, received = 0;
    // Once set, the read function reports the end of the stream while the real socket stays open,
    // which imitates a connection cut without a close notification.
    bool cut = false;
    Transport t;
    t.read = [&](void* buf, size_t n) -> long {
        if (cut)
            return 0;
        const ssize_t r = ::recv(fd.fd, buf, n, 0);
        // A failure returns -1, which would wrap to a huge count if it were added as size_t.
        received += r > 0 ? size_t(r) : 0;
        return long(r);
    };
    t.write = [&](const void* buf, size_t n) -> long {
        // The session does not send by itself here, so the caller's function has to keep SIGPIPE
        // away.
        const ssize_t r = ::send(fd.fd, buf, n, MSG_NOSIGNAL);
        sent += r > 0 ? size_t(r) : 0;
        return long(r);
    };
    Session s(trusting_, t, "localhost");
    ASSERT_TRUE(s.Handshake()) << s.LastError().text;
    ASSERT_TRUE(s.Write("hello\n", 6));
    char buf[64];
    std::string got;
    while (got.size() < 6) {
        const long n = s.Read(buf, sizeof buf);
        ASSERT_GT(n, 0) << s.LastError().text;
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "olleh\n");
    // Handshake messages and record framing pass through the functions too, so both counts must
    // exceed the six bytes of text.
    EXPECT_GT(sent, 6u);
    EXPECT_GT(received, 6u);

    // The stream ends where no close notification came: the data so far may
    // be incomplete, so this is a failure, not an end of data.
    cut = true;
    EXPECT_EQ(s.Read(buf, sizeof buf), -1);
    EXPECT_EQ(s.LastError().kind, ErrorKind::Truncated);
}

TEST_F(Tls, CloseNotificationEndsDataAndWritesToAGonePeerRaiseNoSignal)
{
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-www"}));
    Fd fd(ConnectLocal(peer.Port()));
    Session s(trusting_, fd.fd, "localhost");
    s.SetWaitLimits(10000, -1);
    ASSERT_TRUE(s.Handshake());
    ASSERT_TRUE(s.Write("GET / HTTP/1.0\r\n\r\n", 18));
    const std::string page = ReadToEnd(s);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u);
    EXPECT_EQ(page.find("<error"), std::string::npos);
    char one;
    EXPECT_EQ(s.Read(&one, 1), 0); // stays at the end

    // The server is gone: writing must fail, not kill the process.
    peer.Stop();
    std::string block(64 * 1024, 'x');
    bool failed = false;
    // The first writes may succeed, because the kernel can accept data before it learns that the
    // peer has gone. Up to 50 blocks of 64 KiB, about 3 MiB, give the failure time to show.
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !s.Write(block.data(), block.size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(s.LastError().kind, ErrorKind::Transport);
    s.Close();
    EXPECT_FALSE(s.Write("x", 1));
    // After Close() the write is refused as a call out of order, so the kind changes from
    // Transport to Usage.
    EXPECT_EQ(s.LastError().kind, ErrorKind::Usage);
}

} // namespace
