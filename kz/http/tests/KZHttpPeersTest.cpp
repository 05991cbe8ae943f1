// KZ::httpRequest against real servers and proxies on 127.0.0.1: nginx (with
// curl as the reference client for the same URLs), apache2 with Basic and
// Digest authentication, squid as a forward and CONNECT proxy with Basic and
// Digest proxy authentication, tinyproxy, and openssl s_server as the TLS
// target behind the tunnels.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

std::string readBody(KZ::httpRequest& r)
{
    std::string out;
    char buf[4096];
    while (std::uint64_t got = r.read(buf, sizeof buf))
        out.append(buf, got);
    return out;
}

std::string get(const std::string& url, const std::string& proxy = std::string(), std::uint32_t* status = nullptr)
{
    KZ::httpRequest r;
    r.connection.setTimeout(10.0);
    if (!proxy.empty())
        r.setProxy(proxy.c_str());
    r.send(url.c_str(), "GET");
    if (status)
        *status = r.statusCode;
    return readBody(r);
}

} // namespace

class KZHttpPeers : public ::testing::Test {
protected:
    static TrustedTestCA* ca_;

    static void SetUpTestSuite()
    {
        ca_ = new TrustedTestCA;
        ASSERT_TRUE(ca_->MakeTrusted());
    }
    static void TearDownTestSuite() { delete ca_; }
    static std::string Dir() { return ca_->Root(); }

    // curl's answer for a URL: "<status>\n" and the body (-L follows redirects).
    static std::string Curl(const std::string& args, const std::string& url)
    {
        const std::string out = Dir() + "/curl.out";
        const std::string cmd = "curl -s --max-time 10 --cacert '" + ca_->CAFile() + "' " + args + " -o '" + out +
                                "' -w '%{http_code}' '" + url + "' > '" + out + ".code'";
        if (std::system(cmd.c_str()) != 0)
            return "curl failed";
        return ReadWholeFile(out + ".code") + "\n" + ReadWholeFile(out);
    }
};

TrustedTestCA* KZHttpPeers::ca_ = nullptr;

TEST_F(KZHttpPeers, NginxAgainstCurl)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(Dir() + "/nginx", *ca_, R"(
    location = /moved { return 301 /files/a.txt; }
    location = /r1 { return 302 /r2; }
    location = /r2 { return 307 /files/a.txt; }
    location = /gone { return 404; }
    location = /boom { return 500; }
    location = /forbidden { return 403; }
    location = /to-plain { return 302 http://127.0.0.1:$server_port/files/a.txt; }
    location /ssi/ { ssi on; ssi_types *; }
)"));
    ::mkdir((nginx.Www() + "/files").c_str(), 0700);
    ::mkdir((nginx.Www() + "/ssi").c_str(), 0700);
    std::string content;
    for (int i = 0; content.size() < 200000; ++i)
        content += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
    std::ofstream(nginx.Www() + "/files/a.txt") << content;
    // Server-side includes have no length in advance: the body goes chunked.
    std::ofstream(nginx.Www() + "/ssi/page.html")
        << content.substr(0, 50000) << "<!--# echo var=\"nothing\" default=\"[included]\" -->" << content.substr(50000, 30000);

    for (const char* path : {"/files/a.txt", "/moved", "/r1", "/ssi/page.html"}) {
        std::uint32_t status = 0;
        const std::string body = get(nginx.Url(path), "", &status);
        EXPECT_EQ(Curl("-L", nginx.Url(path)), std::to_string(status) + "\n" + body) << path;
    }
    {
        KZ::httpRequest r;
        r.send(nginx.Url("/ssi/page.html").c_str(), "GET");
        EXPECT_TRUE(r.isChunked());
        r.send(nginx.Url("/files/a.txt").c_str(), "HEAD");
        EXPECT_EQ(std::to_string(content.size()), r.headerOrEmpty("Content-Length"));
        EXPECT_EQ("", readBody(r));
        EXPECT_EQ(Curl("-I", nginx.Url("/files/a.txt")).substr(0, 4), "200\n");
    }
    {
        KZ::httpRequest r;
        EXPECT_THROW(r.send(nginx.Url("/gone").c_str(), "GET"), KZ::file_not_found);
        try {
            r.send(nginx.Url("/boom").c_str(), "GET");
            FAIL();
        } catch (const KZ::httpRequest::error& e) {
            EXPECT_STREQ("Internal Server Error (500)", e.what());
        }
        try {
            r.send(nginx.Url("/forbidden").c_str(), "GET");
            FAIL();
        } catch (const KZ::denied& e) {
            EXPECT_STREQ("Forbidden (403)", e.what());
        }
        r.acceptErrorStatus = true;
        for (const char* path : {"/gone", "/boom", "/forbidden"}) {
            r.send(nginx.Url(path).c_str(), "GET");
            EXPECT_EQ(Curl("", nginx.Url(path)), std::to_string(r.statusCode) + "\n" + readBody(r)) << path;
        }
    }
    {
        // Keep-alive: the second request goes over the first one's connection.
        KZ::httpRequest r;
        r.keepAlive = true;
        r.send(nginx.Url("/files/a.txt?k1").c_str(), "GET");
        EXPECT_EQ(content, readBody(r));
        r.send(nginx.Url("/files/a.txt?k2").c_str(), "GET");
        EXPECT_EQ(content, readBody(r));
        const std::string log = nginx.AccessLog();
        std::smatch m1, m2;
        ASSERT_TRUE(std::regex_search(log, m1, std::regex("(\\d+) 1 \"GET /files/a.txt\\?k1 ")));
        ASSERT_TRUE(std::regex_search(log, m2, std::regex("(\\d+) 2 \"GET /files/a.txt\\?k2 ")));
        EXPECT_EQ(m1[1], m2[1]);
    }
    // TLS, and no way back to clear text.
    std::uint32_t status = 0;
    EXPECT_EQ(content, get(nginx.TlsUrl("/files/a.txt"), "", &status));
    EXPECT_EQ(Curl("", nginx.TlsUrl("/files/a.txt")), std::to_string(status) + "\n" + content);
    EXPECT_THROW(get(nginx.TlsUrl("/to-plain")), KZ::httpRequest::invalid_reply);
}

TEST_F(KZHttpPeers, ApacheBasicAndDigest)
{
    ApachePeer apache;
    ASSERT_TRUE(apache.Start("alice", "pa:ss")) << apache.ErrorLog();
    std::ofstream(apache.Www() + "/basic/f.txt") << "basic body\n";
    std::ofstream(apache.Www() + "/digest/f.txt") << "digest body\n";
    ::chmod((apache.Www() + "/basic/f.txt").c_str(), 0644);
    ::chmod((apache.Www() + "/digest/f.txt").c_str(), 0644);

    // The password holds a ':' (escaped in the URL): only the first one splits.
    const std::string user = "alice:pa%3Ass";
    for (const char* path : {"/basic/f.txt", "/digest/f.txt", "/to-digest"}) {
        std::uint32_t status = 0;
        const std::string body = get(apache.Url(user, path), "", &status);
        const std::string curlArgs = std::string(path).find("basic") != std::string::npos ? "-L -u alice:pa:ss"
                                                                                          : "-L --digest -u alice:pa:ss";
        EXPECT_EQ(Curl(curlArgs, apache.Url("", path)), std::to_string(status) + "\n" + body) << path;
    }
    {
        // One object, several requests: each Digest answer is to a fresh challenge.
        KZ::httpRequest r;
        for (int i = 0; i < 3; ++i) {
            r.send(apache.Url(user, "/digest/f.txt").c_str(), "GET");
            EXPECT_EQ("digest body\n", readBody(r));
        }
    }
    for (const char* path : {"/basic/f.txt", "/digest/f.txt"}) {
        for (const std::string& who : {std::string(), std::string("alice:wrong")}) {
            try {
                get(apache.Url(who, path));
                FAIL() << path << " " << who;
            } catch (const KZ::httpRequest::error& e) {
                EXPECT_STREQ("Unauthorized (401)", e.what());
            }
        }
    }
}

TEST_F(KZHttpPeers, SquidBasicProxyAndTunnel)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(Dir() + "/nginx", *ca_, ""));
    std::ofstream(nginx.Www() + "/f.txt") << "through squid\n";
    SquidPeer squid;
    ASSERT_TRUE(squid.Start("basic", "bob", "s3cret")) << squid.CacheLog();
    TlsPeer target;
    ASSERT_TRUE(target.Start(*ca_, "localhost", {"-www"}));
    const std::string proxy = "http://bob:s3cret@127.0.0.1:" + std::to_string(squid.Port());

    // 407, then the request again with credentials; later requests send them at once.
    EXPECT_EQ("through squid\n", get(nginx.Url("/f.txt"), proxy));
    EXPECT_EQ("through squid\n", get(nginx.Url("/f.txt"), proxy));
    for (const std::string& p : {"127.0.0.1:" + std::to_string(squid.Port()),
                                 "http://bob:wrong@127.0.0.1:" + std::to_string(squid.Port())}) {
        try {
            get(nginx.Url("/f.txt"), p);
            FAIL() << p;
        } catch (const KZ::httpRequest::error& e) {
            EXPECT_STREQ("Proxy Authentication Required (407)", e.what());
        }
    }
    // https goes through CONNECT, with TLS to the target checked against its name.
    std::uint32_t status = 0;
    const std::string page = get("https://localhost:" + std::to_string(target.Port()) + "/", proxy, &status);
    EXPECT_EQ(200u, status);
    EXPECT_NE(std::string::npos, page.find("s_server")) << page;
}

TEST_F(KZHttpPeers, SquidDigestProxyWithExpiringNonces)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(Dir() + "/nginx", *ca_, ""));
    std::ofstream(nginx.Www() + "/f.txt") << "digest proxy\n";
    SquidPeer squid;
    ASSERT_TRUE(squid.Start("digest", "bob", "s3cret", 3)) << squid.CacheLog();
    TlsPeer target;
    ASSERT_TRUE(target.Start(*ca_, "localhost", {"-www"}));
    const std::string proxy = "http://bob:s3cret@127.0.0.1:" + std::to_string(squid.Port());
    const std::string tlsUrl = "https://localhost:" + std::to_string(target.Port()) + "/";

    std::uint32_t status = 0;
    EXPECT_EQ("digest proxy\n", get(nginx.Url("/f.txt?1"), proxy)); // 407, answered
    EXPECT_EQ("digest proxy\n", get(nginx.Url("/f.txt?2"), proxy)); // the cached nonce, next count
    get(tlsUrl, proxy, &status);                                     // the tunnel's own 407, answered
    EXPECT_EQ(200u, status);
    ::sleep(4); // past the nonce's life: squid answers 407 stale=true
    EXPECT_EQ("digest proxy\n", get(nginx.Url("/f.txt?3"), proxy));
    get(tlsUrl, proxy, &status);
    EXPECT_EQ(200u, status);
    const std::string log = squid.AccessLog();
    // The first request and the first after the expiry met a 407 (the forward
    // and the tunnel share the proxy's challenges); no request met two.
    int refused = 0;
    for (std::size_t at = log.find("/407 "); at != std::string::npos; at = log.find("/407 ", at + 1))
        ++refused;
    EXPECT_GE(refused, 2) << log;
    EXPECT_LE(refused, 4) << log;
}

TEST_F(KZHttpPeers, TinyproxyTunnelChecksTheTargetName)
{
    TinyProxy tiny;
    ASSERT_TRUE(tiny.Start("tom", "t0m"));
    TlsPeer good, wrong;
    ASSERT_TRUE(good.Start(*ca_, "localhost", {"-www"}));
    ASSERT_TRUE(wrong.Start(*ca_, "wrongname", {"-www"}));
    const std::string proxy = "http://tom:t0m@127.0.0.1:" + std::to_string(tiny.Port());
    std::uint32_t status = 0;
    const std::string page = get("https://localhost:" + std::to_string(good.Port()) + "/", proxy, &status);
    EXPECT_EQ(200u, status);
    EXPECT_NE(std::string::npos, page.find("s_server"));
    EXPECT_THROW(get("https://localhost:" + std::to_string(wrong.Port()) + "/", proxy),
                 KZ::exception_network_authentication);

    // The secure stream on its own: a proxy set on it makes every connect a
    // tunnel, with TLS to the target over it.
    auto s = std::make_shared<KZ::netStreamSecure>();
    s->setTimeout(10.0);
    s->setProxy(proxy);
    s->connect("localhost", std::to_string(good.Port()).c_str(), KZ::netStreamBase::connectTls);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    s->write(request.data(), request.size());
    char reply[12];
    ASSERT_EQ(sizeof reply, s->read(reply, sizeof reply));
    EXPECT_EQ("HTTP/1.0 200", std::string(reply, sizeof reply));
    s->close();
    EXPECT_THROW(s->connect("localhost", std::to_string(wrong.Port()).c_str(), KZ::netStreamBase::connectTls),
                 KZ::exception_network_authentication);
}
