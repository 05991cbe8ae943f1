#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/net/KZNetStream.h"
#include "kz/net/KZSecure.h"
#include "kz/tests/DelayedAbort.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads until the end of the data (at most 1 MiB).
std::string readToEnd(KZ::netStreamBase& s)
{
    std::string out(1 << 20, '\0');
    out.resize(s.read(out.data(), out.size()));
    return out;
}

// Reads the n bytes of an answer line by line until they are all there.
std::string readBytes(KZ::netStreamBase& s, std::size_t n)
{
    std::string out(n, '\0');
    out.resize(s.read(out.data(), n));
    return out;
}

// A TCP listener on 127.0.0.1 that takes connections and never says a word.
class silentListener {
public:
    silentListener()
    {
        m_socket.createTcp();
        m_socket.bind(KZ::address::fromText("127.0.0.1", 0));
        m_socket.listen(8);
    }
    ~silentListener() { m_socket.close(); }
    silentListener(const silentListener&) = delete;
    silentListener& operator=(const silentListener&) = delete;
    std::string port() const { return std::to_string(m_socket.localPort()); }

private:
    KZ::socketHandle m_socket;
};

} // namespace

class KZTls : public ::testing::Test {
protected:
    static TrustedTestCA* ca_;

    // The default provider trusts the system store, which OpenSSL's
    // SSL_CERT_FILE replaces: set before the first TLS stream of the process.
    static void SetUpTestSuite()
    {
        ca_ = new TrustedTestCA;
        ASSERT_TRUE(ca_->MakeTrusted());
    }
    static void TearDownTestSuite() { delete ca_; }

    static std::string port(const TlsPeer& peer) { return std::to_string(peer.Port()); }
};

TrustedTestCA* KZTls::ca_ = nullptr;

TEST_F(KZTls, ClientStreamsOverBothVersionsEndingWithCloseNotify)
{
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        TlsPeer peer;
        ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-www", version}));
        for (const char* host : {"localhost", "127.0.0.1"}) {
            auto s = std::make_shared<KZ::netStreamSecure>();
            s->setTimeout(10);
            s->connect(host, port(peer).c_str(), KZ::netStreamBase::connectTls);
            EXPECT_TRUE(s->isOpen());
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            s->write(request.data(), request.size());
            // The page ends with the server's close notification: a short read.
            const std::string page = readToEnd(*s);
            EXPECT_EQ(0u, page.rfind("HTTP/1.0 200 ok", 0)) << page.substr(0, 100);
            EXPECT_NE(std::string::npos, page.find(std::string(version) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3"));
            char c;
            EXPECT_EQ(0u, s->read(&c, 1)); // stays at the end
        }
    }
}

TEST_F(KZTls, VerificationFailuresAreAuthenticationErrors)
{
    for (const char* leaf : {"wrongname", "expired", "selfsigned"}) {
        SCOPED_TRACE(leaf);
        TlsPeer peer;
        ASSERT_TRUE(peer.Start(*ca_, leaf, {"-www"}));
        for (bool insecure : {false, true}) {
            auto s = std::make_shared<KZ::netStreamSecure>();
            s->setTimeout(10);
            // Asking for no verification changes nothing: the host is always checked.
            s->setInsecure(insecure);
            try {
                s->connect("localhost", port(peer).c_str(), KZ::netStreamBase::connectTls);
                ADD_FAILURE() << "handshake accepted";
            } catch (const KZ::exception_network_authentication& e) {
                EXPECT_STREQ("Network authentication error", e.what());
            }
            EXPECT_FALSE(s->isOpen());
        }
    }
}

TEST_F(KZTls, AbruptEndIsANetworkError)
{
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-rev", "-tls1_3"}));
    auto s = std::make_shared<KZ::netStreamSecure>();
    s->setTimeout(10);
    s->connect("localhost", port(peer).c_str(), KZ::netStreamBase::connectTls);
    std::string lines;
    for (int i = 0; i < 3; ++i)
        lines += std::string(1000, static_cast<char>('a' + i)) + "x\n";
    s->write(lines.data(), lines.size());
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += "x" + std::string(1000, static_cast<char>('a' + i)) + "\n";
    EXPECT_EQ(expected, readBytes(*s, expected.size()));

    // The server goes away without a close notification: anyone on the way
    // could have cut the connection, so it is no end of the data.
    peer.Stop();
    char buf[100];
    EXPECT_THROW(s->read(buf, sizeof buf), KZ::network_error);
}

// A body that runs until the close is whole only when the close came with
// the close notification.
TEST_F(KZTls, HttpBodyUntilTheCloseNeedsTheCloseNotification)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/clean": [{"status": 200, "body": "all of it", "length": null}],
        "/cut": [{"status": 200, "body": "all of it", "length": null, "close_notify": false}]
    })",
                           ca_));
    for (const char* path : {"/clean", "/cut"}) {
        SCOPED_TRACE(path);
        KZ::httpRequest r;
        r.connection.setTimeout(10);
        r.send(peer.Url(path, true).c_str(), "GET");
        std::string body;
        bool cut = false;
        try {
            char buf[4];
            while (const std::uint64_t got = r.read(buf, sizeof buf))
                body.append(buf, got);
        } catch (const KZ::network_error&) {
            cut = true;
        }
        EXPECT_EQ(std::string(path) == "/cut", cut);
        if (!cut) {
            EXPECT_EQ("all of it", body);
        }
    }
}

TEST_F(KZTls, WrappingAnOpenStreamAndStartTls)
{
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-rev", "-tls1_2"}));

    auto plain = std::make_shared<KZ::netStream>();
    plain->setTimeout(10);
    plain->connect("127.0.0.1", port(peer).c_str(), 0);
    KZ::secureNetStreamProvider& provider = KZ::defaultSecureProvider();
    EXPECT_THROW(provider.wrapStream(plain, "localhost", 0, std::make_shared<int>(1)), KZ::not_implemented);
    std::shared_ptr<KZ::netStreamBase> wrapped = provider.wrapStream(plain, "localhost", 0, nullptr);
    wrapped->write("abc\n", 4);
    EXPECT_EQ("cba\n", readBytes(*wrapped, 4));
    EXPECT_EQ(plain->socketHandle(), wrapped->socketHandle());
    // A hook reaches the stream under the session (which is connected already).
    EXPECT_NO_THROW(wrapped->addConnectHook([](KZ::socketHandle&, int) {}));
    wrapped->close();
    EXPECT_FALSE(plain->isOpen());

    // A plain connection turned into TLS afterwards.
    auto s = std::make_shared<KZ::netStreamSecure>();
    try {
        s->startTls("localhost");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Not connected", e.what());
    }
    s->setTimeout(10);
    s->connect("localhost", port(peer).c_str(), 0);
    s->startTls("localhost");
    s->write("hello\n", 6);
    EXPECT_EQ("olleh\n", readBytes(*s, 6));
    EXPECT_THROW(s->startTls("localhost", KZ::startTlsExtra{}), std::runtime_error);
    EXPECT_THROW(s->startTls("localhost", KZ::startTlsExtra{std::make_shared<int>(2)}), KZ::not_implemented);
    EXPECT_FALSE(s->isOpen()); // the failed start left no connection behind

    // A server handshake needs a certificate, which nothing supplies.
    auto again = std::make_shared<KZ::netStream>();
    again->connect("127.0.0.1", port(peer).c_str(), 0);
    EXPECT_THROW(provider.wrapStream(again, "localhost", KZ::secureNetStreamProvider::flagServer, nullptr),
                 KZ::not_implemented);
}

TEST_F(KZTls, HandshakeAndTransferTimeOutsAndAbort)
{
    // The listener never answers the ClientHello.
    silentListener silent;
    auto s = std::make_shared<KZ::netStreamSecure>();
    s->setTimeout(0.3);
    const double start = KZ::now();
    try {
        s->connect("127.0.0.1", silent.port().c_str(), KZ::netStreamBase::connectTls);
        FAIL();
    } catch (const KZ::network_error_timeout& e) {
        EXPECT_STREQ("network timeout", e.what());
    }
    EXPECT_GE(KZ::elapsed(start), 0.25);
    EXPECT_FALSE(s->isOpen());

    // Without a time-out the aborter ends the handshake.
    s->setTimeout(-1);
    {
        delayedAbort abortSoon(0.1);
        EXPECT_THROW(s->connect("127.0.0.1", silent.port().c_str(), KZ::netStreamBase::connectTls), KZ::user_abort);
    }

    // After the handshake a silent server runs into the transfer time-out.
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*ca_, "localhost", {"-rev"}));
    s->setTimeout(10);
    s->connect("localhost", port(peer).c_str(), KZ::netStreamBase::connectTls);
    s->setTimeout(0.3);
    char c;
    EXPECT_THROW(s->read(&c, 1), KZ::network_error_timeout);
}

TEST_F(KZTls, TimeOutsReachTheInnerStream)
{
    silentListener l;
    auto s = std::make_shared<KZ::netStreamSecure>();
    s->setTimeout(10);
    s->connect("127.0.0.1", l.port().c_str(), 0);
    EXPECT_EQ(10.0, s->socketHandle()->timeout);
    s->setTimeout(2.5);
    EXPECT_EQ(2.5, s->socketHandle()->timeout);
    // 0 means "not set": never the single look it would be underneath.
    s->setTimeout(0);
    EXPECT_EQ(-1.0, s->socketHandle()->timeout);
    s->connect("127.0.0.1", l.port().c_str(), 0);
    EXPECT_EQ(-1.0, s->socketHandle()->timeout);
    s->setTimeout(-5);
    EXPECT_EQ(-1.0, s->socketHandle()->timeout);
}

TEST_F(KZTls, SecureStreamWithoutConnectionAndHooks)
{
    auto s = std::make_shared<KZ::netStreamSecure>();
    EXPECT_FALSE(s->isOpen());
    char c;
    try {
        s->read(&c, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Socket not open", e.what());
    }
    EXPECT_THROW(s->write("x", 1), std::runtime_error);
    s->write("x", 0);
    EXPECT_THROW(s->socketHandle(), std::runtime_error);
    s->shutdown(SHUT_RDWR);
    s->close();

    // Hooks go to the TCP stream of a plain connection, and to the one under
    // a TLS session (the silent peer then lets the handshake time out).
    silentListener l;
    std::vector<int> events;
    s->addConnectHook([&](KZ::socketHandle&, int event) { events.push_back(event); });
    s->connect("127.0.0.1", l.port().c_str(), 0);
    EXPECT_EQ((std::vector<int>{1, 2}), events);
    events.clear();
    s->setTimeout(0.3);
    EXPECT_THROW(s->connect("127.0.0.1", l.port().c_str(), KZ::netStreamBase::connectTls), KZ::network_error);
    EXPECT_EQ((std::vector<int>{1, 2}), events);
    EXPECT_FALSE(s->isOpen());

    // No default provider: TLS is not implemented.
    KZ::secureNetStreamProvider& previous = KZ::defaultSecureProvider();
    KZ::setDefaultSecureProvider(nullptr);
    auto t = std::make_shared<KZ::netStreamSecure>();
    EXPECT_THROW(t->connect("127.0.0.1", l.port().c_str(), KZ::netStreamBase::connectTls), KZ::not_implemented);
    KZ::setDefaultSecureProvider(&previous);
}
