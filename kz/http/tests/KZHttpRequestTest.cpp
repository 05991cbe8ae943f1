// KZ::httpRequest without outside servers: the parsers, the URL functions,
// the cookie jar and the authorization values on their own, and the request
// against the scripted server of czpeer.py, which records every request byte
// for byte and answers with exact bytes, stalls and cuts.
#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileSystem.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZCookies.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/http/KZHttpUrl.h"
#include "kz/streams/KZStreams.h"
#include "kz/net/KZNetStream.h"
#include "kz/tests/HangingResolver.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <regex>
#include <string>
#include <vector>

namespace {

std::int64_t fileTimeOfUnix(std::int64_t seconds) { return seconds * 10000000LL + 116444736000000000LL; }

// The User-Agent line the request adds when the caller sets none (tokens
// registered elsewhere in this binary make it non-empty).
std::string agentLine()
{
    const std::string a = KZ::httpRequest::defaultUserAgent();
    return a.empty() ? std::string() : "User-Agent: " + a + "\r\n";
}

std::string readBody(KZ::httpRequest& r, std::uint64_t block = 7)
{
    std::string out;
    std::vector<char> buf(block);
    for (;;) {
        const std::uint64_t got = r.read(buf.data(), block);
        if (got == 0)
            return out;
        out.append(buf.data(), got);
    }
}

std::string chunkedOf(const std::string& wire, std::uint64_t block, std::string* rest = nullptr)
{
    KZ::streamInMemRef in(wire.data(), wire.size());
    KZ::chunkedBody body;
    std::string out;
    std::vector<char> buf(block);
    while (std::uint64_t got = body.read(in, buf.data(), block))
        out.append(buf.data(), got);
    if (rest) {
        char c;
        rest->clear();
        while (in.read(&c, 1) == 1)
            *rest += c;
    }
    return out;
}

} // namespace

// ---- parsers -----------------------------------------------------------------------------

TEST(KZHttpParse, StatusLinesAndStatusText)
{
    struct {
        const char* line;
        std::uint32_t code;
        const char* reason;
    } good[] = {{"HTTP/1.1 200 OK", 200, "OK"},
                {"HTTP/1.1 404", 404, "Unspecified HTTP Response"},
                {"HTTP/1.0  301   Moved", 301, "Moved"},
                {"HTTP/1.1 500 Server Error", 500, "Server Error"}};
    for (const auto& g : good) {
        const KZ::httpStatus st = KZ::parseStatusLine(g.line);
        EXPECT_EQ(g.code, st.code) << g.line;
        EXPECT_EQ(g.reason, st.reason) << g.line;
    }
    EXPECT_EQ("Server Error (500)", KZ::parseStatusLine("HTTP/1.1 500 Server Error").text());
    for (const char* bad : {"HTTP/1.1 2000 OK", "HTTP/1.1 20 OK", "HTTP/1.1", "", "HTTP/1.1 2x0 OK"})
        EXPECT_THROW(KZ::parseStatusLine(bad), KZ::httpRequest::invalid_reply) << bad;
}

TEST(KZHttpParse, HeaderLookupsAndDates)
{
    KZ::httpRequest r;
    r.responseHeaders = "content-type:text/html\r\nContent-Length :5\r\nX-Pad:   v  \r\nSet-Cookie: a=1\r\n"
                        "set-cookie: b=2\r\nConnection: Keep-Alive\r\n";
    EXPECT_EQ("text/html", r.headerOrEmpty("Content-Type"));
    EXPECT_EQ("v  ", r.headerOrEmpty("x-pad")); // trailing blanks stay
    EXPECT_EQ("", r.headerOrEmpty("content-length")); // a blank before ':' is another name
    // ... but no length either: another reader might take it for one.
    EXPECT_THROW(r.contentLength(), KZ::httpRequest::invalid_reply);
    std::list<std::string> cookies;
    EXPECT_TRUE(r.getHeaders("SET-COOKIE", cookies));
    EXPECT_EQ((std::list<std::string>{"a=1", "b=2"}), cookies);
    EXPECT_TRUE(r.headerIs("connection", "keep-alive"));
    EXPECT_FALSE(r.headerEquals("connection", "keep-alive"));
    struct {
        const char* headers;
        std::uint64_t length; // all ones: none; 1: invalid_reply
    } lengths[] = {
        {"", ~std::uint64_t(0)},
        {"content-length:  42 \r\n", 42},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length: 12a\r\n", 1},
        {"Content-Length:\r\n", 1},
        {"Content-Length: 5, 5\r\n", 1},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 1},
        {"Content-Length: +5\r\n", 1},
        {"Content-Length: 18446744073709551616\r\n", 1},
        // A transfer coding overrides the length.
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", ~std::uint64_t(0)},
    };
    for (const auto& l : lengths) {
        r.responseHeaders = l.headers;
        if (l.length == 1)
            EXPECT_THROW(r.contentLength(), KZ::httpRequest::invalid_reply) << l.headers;
        else
            EXPECT_EQ(l.length, r.contentLength()) << l.headers;
    }

    EXPECT_EQ(0, KZ::compareNoCaseN("Host", ~std::uint64_t(0), "hOSTx", 4));
    EXPECT_EQ(-1, KZ::compareNoCaseN("Hos", 3, "host", 4));

    // HTTP dates are UTC whatever the local zone says.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    EXPECT_EQ(fileTimeOfUnix(784111777), KZ::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"));
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Foo 1994 08:49:37",
                            "Sun, 06 Nov", ""})
        EXPECT_EQ(0, KZ::parseHttpDate(bad)) << bad;

    r.responseHeaders = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\nAccept-Ranges: bytes\r\n";
    EXPECT_EQ(fileTimeOfUnix(784111777), r.lastModified());
    EXPECT_TRUE(r.rangesSupported());
    r.responseHeaders = "Content-Length: 3\r\nAccept-Ranges: None\r\n";
    EXPECT_FALSE(r.rangesSupported());
    r.statusCode = 206;
    EXPECT_TRUE(r.rangesSupported());
}

TEST(KZHttpParse, ResponseHeadLimits)
{
    std::string status, headers;
    std::string ok = "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\nbody";
    KZ::streamInMemRef in(ok.data(), ok.size());
    KZ::readResponseHead(in, status, headers);
    EXPECT_EQ("HTTP/1.1 200 OK", status);
    EXPECT_EQ("A: 1\r\nB: 2\r\n", headers);

    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    // 100 lines pass, the 101st is refused; so is a head above 64 KiB.
    std::string hundred = many.substr(0, many.find("X-100:")) + "\r\n";
    KZ::streamInMemRef in100(hundred.data(), hundred.size());
    headers.clear();
    EXPECT_NO_THROW(KZ::readResponseHead(in100, status, headers));
    KZ::streamInMemRef in101(many.data(), many.size());
    headers.clear();
    EXPECT_THROW(KZ::readResponseHead(in101, status, headers), KZ::httpRequest::invalid_reply);
    std::string big = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i)
        big += "X: " + std::string(4000, 'v') + "\r\n";
    KZ::streamInMemRef inBig(big.data(), big.size());
    headers.clear();
    EXPECT_THROW(KZ::readResponseHead(inBig, status, headers), KZ::httpRequest::invalid_reply);
    std::string longLine = "HTTP/1.1 200 OK\r\nX: " + std::string(4100, 'v') + "\r\n\r\n";
    KZ::streamInMemRef inLong(longLine.data(), longLine.size());
    EXPECT_THROW(KZ::readResponseHead(inLong, status, headers), KZ::invalid_input);
}

TEST(KZHttpParse, ChunkedBodies)
{
    std::string rest;
    EXPECT_EQ("Wiki", chunkedOf("4\r\nWiki\r\n0\r\n\r\nNEXT", 100, &rest));
    EXPECT_EQ("NEXT", rest); // positioned after the final empty line
    EXPECT_EQ("Wikipedia in chunks", chunkedOf("4\r\nWiki\r\nF\r\npedia in chunks\r\n0\r\nA: 1\r\nB: 2\r\n\r\nX", 3, &rest));
    EXPECT_EQ("X", rest);
    EXPECT_EQ("", chunkedOf("0\r\n", 5)); // ends with the data: no trailer needed
    // Chunk extensions are allowed and ignored.
    EXPECT_EQ("Wikipedia", chunkedOf("4;a=1\r\nWiki\r\n5 ; b=\"x;y\"\r\npedia\r\n0;c\r\n\r\nX", 4, &rest));
    EXPECT_EQ("X", rest);
    for (const char* bad : {";ext=1\r\n", "4x\r\nWiki\r\n0\r\n\r\n", "4\r\nWiki0\r\n\r\n", "4\r\nWi", "\r\n", "zz\r\n",
                            "4\r\nWiki\r\n", "fffffffffffffffff\r\n"})
        EXPECT_THROW(chunkedOf(bad, 100), KZ::httpRequest::invalid_reply) << bad;
}

// ---- URL functions -------------------------------------------------------------------------

TEST(KZHttpUrl, ResolveAndNames)
{
    struct {
        const char* base;
        const char* location;
        const char* expected;
    } cases[] = {
        {"http://h/a/b.html", "c.html", "http://h/a/c.html"},
        {"http://h/a/b.html", "/x", "http://h/x"},
        {"http://h", "c", "http://h/c"},
        {"http://h/a/b?q=1/2", "c", "http://h/a/c"},
        {"http://h/dir/a.html?q=/x", "b.html", "http://h/dir/b.html"},
        // The authority ends at '?': the host stays "h".
        {"http://h?x=1", "c", "http://h/c"},
        {"http://h?x=1", "/c", "http://h/c"},
        {"https://h/a/b", "//other/x", "https://other/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, KZ::resolveLocation(c.base, c.location)) << c.base << " + " << c.location;
    EXPECT_THROW(KZ::resolveLocation("h/a", "b"), KZ::invalid_input);

    EXPECT_TRUE(KZ::startsWithScheme("https://x"));
    EXPECT_TRUE(KZ::startsWithScheme("svn+ssh://x"));
    EXPECT_FALSE(KZ::startsWithScheme("/go?to=http://x"));
    EXPECT_FALSE(KZ::startsWithScheme("b.html?u=ftp://x"));
    EXPECT_FALSE(KZ::startsWithScheme("://x"));

    EXPECT_TRUE(KZ::isHttpUrl("HTTPS://x"));
    EXPECT_FALSE(KZ::isHttpUrl("ftp://x"));
    EXPECT_FALSE(KZ::isHttpUrl("/music/a.flac"));

    KZ::url u;
    u.path = "/d/f.tar.gz?x=1";
    EXPECT_EQ("f.tar.gz", KZ::urlFileName(u));
    EXPECT_EQ(".gz", KZ::urlExtension(u));
    EXPECT_EQ("?x=1", KZ::urlQuery(u));
    u.path = "/d/";
    EXPECT_EQ("", KZ::urlFileName(u));
    EXPECT_EQ("", KZ::urlExtension(u));
    EXPECT_EQ("", KZ::urlQuery(u));
    EXPECT_TRUE(u.parseHttpDefault("example.org/x"));
    EXPECT_EQ("http", u.scheme);
}

// ---- cookie jar ------------------------------------------------------------------------------

namespace {

std::time_t g_now = 1700000000;
std::time_t testClock() { return g_now; }

std::string cookieLine(KZ::cookieJar& jar, const char* host, const char* path, bool httpOnly = true,
                       bool secure = false)
{
    std::map<std::string, std::string, KZ::compareNoCaseLess> out;
    jar.match(out, host, path, httpOnly, secure);
    std::string s;
    for (const auto& c : out)
        s += (s.empty() ? "" : "; ") + c.first + "=" + c.second;
    return s;
}

} // namespace

TEST(KZCookies, MatchingAndDefaults)
{
    KZ::cookieJar jar;
    jar.store("h", "/a/b", "SID=abc; Path=/; HttpOnly");
    EXPECT_EQ("SID=abc", cookieLine(jar, "H", "/anything"));
    EXPECT_EQ("", cookieLine(jar, "h", "/anything", false));
    EXPECT_EQ("", cookieLine(jar, "other", "/"));
    EXPECT_EQ("", cookieLine(jar, "x.h", "/")); // no Domain: this host only

    // Without Path the default is the folder of the request path, the query aside.
    KZ::cookieJar d;
    d.store("h", "/dir/page?x=1/y", "a=1");
    EXPECT_EQ("a=1", cookieLine(d, "h", "/dir"));
    EXPECT_EQ("a=1", cookieLine(d, "h", "/dir/other?q=2"));
    EXPECT_EQ("", cookieLine(d, "h", "/dirx"));
    EXPECT_EQ("", cookieLine(d, "h", "/"));

    KZ::cookieJar p;
    p.store("h", "/", "a=1; Path=/docs");
    p.store("h", "/", "b=2; Path=/docs/");
    EXPECT_EQ("a=1", cookieLine(p, "h", "/docs"));
    EXPECT_EQ("a=1; b=2", cookieLine(p, "h", "/docs/x"));
    EXPECT_EQ("", cookieLine(p, "h", "/docsx"));

    // Domain: the host and its sub-domains; a leading dot changes nothing.
    KZ::cookieJar dom;
    dom.store("www.example.org", "/", "a=1; Domain=.example.org");
    dom.store("www.example.org", "/", "b=2; Domain=EXAMPLE.org");
    EXPECT_EQ("a=1; b=2", cookieLine(dom, "example.org", "/"));
    EXPECT_EQ("a=1; b=2", cookieLine(dom, "x.example.org", "/"));
    EXPECT_EQ("", cookieLine(dom, "badexample.org", "/"));

    // Names in case-blind order; the same name twice: the later wins.
    KZ::cookieJar order;
    order.store("h", "/", "b=2");
    order.store("h", "/", "A=1");
    order.store("h", "/x", "a=3; Path=/x");
    EXPECT_EQ("A=1; b=2", cookieLine(order, "h", "/"));
    EXPECT_EQ("a=3; b=2", cookieLine(order, "h", "/x"));

    KZ::cookieJar none;
    none.store("h", "/", " ;  ; ");
    EXPECT_EQ(0u, none.size());
    KZ::cookie c;
    EXPECT_THROW(c.attribute("Domain"), KZ::invalid_input);
}

TEST(KZCookies, RefusedReplacedAndExpired)
{
    KZ::cookieJar jar;
    jar.setClock(testClock);
    // A Domain the host does not domain-match is refused.
    jar.store("www.example.org", "/", "a=1; Domain=other.org");
    jar.store("www.example.org", "/", "b=1; Domain=ww.example.org");
    jar.store("www.example.org", "/", "c=1; Domain=sub.www.example.org");
    jar.store("10.0.0.1", "/", "d=1; Domain=0.0.1");
    // Secure cookies only from and to a secure connection.
    jar.store("h", "/", "s=1; Secure", false);
    EXPECT_EQ(0u, jar.size());
    jar.store("h", "/", "s=2; Secure", true);
    EXPECT_EQ("", cookieLine(jar, "h", "/", true, false));
    EXPECT_EQ("s=2", cookieLine(jar, "h", "/", true, true));

    // Same name, domain and path: replaced, not added.
    jar.store("h", "/", "r=1; Path=/");
    jar.store("h", "/", "r=2; Path=/");
    EXPECT_EQ(2u, jar.size());
    EXPECT_EQ("r=2", cookieLine(jar, "h", "/"));

    // Max-Age before Expires; a past expiry removes the stored cookie.
    g_now = 1700000000;
    jar.store("h", "/", "m=1; Max-Age=10; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
    jar.store("h", "/", "e=1; Expires=Sun, 06 Nov 2050 08:49:37 GMT");
    EXPECT_EQ("e=1; m=1; r=2", cookieLine(jar, "h", "/"));
    g_now += 11;
    EXPECT_EQ("e=1; r=2", cookieLine(jar, "h", "/"));
    jar.store("h", "/", "r=3; Max-Age=0");
    jar.store("h", "/", "e=2; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ("", cookieLine(jar, "h", "/"));
}

TEST(KZCookies, PublicSuffixesAndSecureCookiesAreGuarded)
{
    struct {
        const char* host;
        const char* setCookie;
        const char* matchHost; // where it would then be sent
        bool stored;
    } domains[] = {
        {"www.example.org", "a=1; Domain=org", "other.org", false},
        {"www.example.org", "a=1; Domain=.org", "other.org", false},
        {"shop.example.co.uk", "a=1; Domain=co.uk", "other.co.uk", false},
        {"shop.example.co.uk", "a=1; Domain=.CO.UK", "other.co.uk", false},
        {"shop.example.com.au", "a=1; Domain=com.au", "other.com.au", false},
        {"shop.example.co.uk", "a=1; Domain=example.co.uk", "www.example.co.uk", true},
        // A suffix that is the host itself gives a cookie for that host only.
        {"localhost", "a=1; Domain=localhost", "localhost", true},
        {"localhost", "a=1; Domain=localhost", "sub.localhost", false},
        {"co.uk", "a=1; Domain=co.uk", "co.uk", true},
        {"co.uk", "a=1; Domain=co.uk", "x.co.uk", false},
    };
    for (const auto& d : domains) {
        SCOPED_TRACE(std::string(d.host) + " " + d.setCookie + " -> " + d.matchHost);
        KZ::cookieJar jar;
        jar.store(d.host, "/", d.setCookie);
        EXPECT_EQ(d.stored ? "a=1" : "", cookieLine(jar, d.matchHost, "/"));
    }

    // A reply in clear text neither replaces nor removes a Secure cookie.
    KZ::cookieJar jar;
    jar.store("www.example.org", "/", "s=1; Secure; Path=/; Domain=example.org", true);
    jar.store("www.example.org", "/", "s=evil; Path=/");
    jar.store("www.example.org", "/", "s=evil; Path=/deeper");
    jar.store("other.example.org", "/", "s=evil; Domain=example.org; Path=/");
    jar.store("www.example.org", "/", "s=; Path=/; Domain=example.org; Max-Age=0");
    jar.store("www.example.org", "/", "t=plain; Path=/");
    EXPECT_EQ("s=1; t=plain", cookieLine(jar, "www.example.org", "/deeper", true, true));
    EXPECT_EQ("t=plain", cookieLine(jar, "www.example.org", "/", true, false));
    // Over TLS it may be replaced and removed.
    jar.store("www.example.org", "/", "s=2; Secure; Path=/; Domain=example.org", true);
    EXPECT_EQ("s=2; t=plain", cookieLine(jar, "www.example.org", "/", true, true));
    jar.store("www.example.org", "/", "s=; Path=/; Domain=example.org; Max-Age=0", true);
    EXPECT_EQ("t=plain", cookieLine(jar, "www.example.org", "/", true, true));
}

// ---- authorization values ---------------------------------------------------------------------

TEST(KZHttpAuth, DigestVectorsOfTheRfcs)
{
    // RFC 2617 section 3.5.
    std::string out;
    KZ::digestFixedInputs fixed{"0a4f113b", "00000001"};
    KZ::httpRequest::authorizationValue(
        "GET",
        {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
        "Mufasa:Circle Of Life", "/dir/index.html", out, &fixed);
    EXPECT_EQ("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
              out);

    // RFC 7616 section 3.9.1, the MD5 answer; the algorithm is echoed.
    KZ::digestFixedInputs fixed7616{"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "00000001"};
    KZ::httpRequest::authorizationValue(
        "GET",
        {"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
        "Mufasa:Circle of Life", "/dir/index.html", out, &fixed7616);
    EXPECT_NE(std::string::npos, out.find("response=\"8ca523f5e9506fed4657c9700eebdbec\"")) << out;
    EXPECT_NE(std::string::npos, out.find(", algorithm=MD5, qop=auth, nc=00000001,")) << out;
}

TEST(KZHttpAuth, ChallengesAcceptedAndRefused)
{
    std::string out;
    KZ::httpRequest::authorizationValue("GET", {}, "u:p", "/", out);
    EXPECT_EQ("Basic dTpw", out);
    KZ::httpRequest::authorizationValue("GET", {"BASIC realm=\"x\""}, "u:p", "/", out);
    EXPECT_EQ("Basic dTpw", out);

    // No qop: no qop, nc or cnonce; with qop=auth a fresh 128-digit cnonce.
    KZ::httpRequest::authorizationValue("GET", {"Digest realm=\"r\", nonce=\"n\""}, "u:p", "/x", out);
    EXPECT_TRUE(std::regex_match(out, std::regex("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", "
                                                 "response=\"[0-9a-f]{32}\"")))
        << out;
    const std::string nonce = "n-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
    const std::string ch = "Digest realm=\"r\", nonce=\"" + nonce + "\", qop=\"auth\"";
    KZ::httpRequest::authorizationValue("GET", {ch}, "u:p", "/x", out);
    EXPECT_TRUE(std::regex_search(out, std::regex("qop=auth, nc=00000001, cnonce=\"[0-9a-f]{128}\", response=")))
        << out;
    // The nonce count goes on for the same nonce and starts again for another.
    KZ::httpRequest::authorizationValue("GET", {ch}, "u:p", "/x", out);
    EXPECT_NE(std::string::npos, out.find("nc=00000002")) << out;
    KZ::httpRequest::authorizationValue("GET", {"Digest realm=\"r\", nonce=\"" + nonce + "x\", qop=\"auth\""}, "u:p",
                                        "/x", out);
    EXPECT_NE(std::string::npos, out.find("nc=00000001")) << out;

    // md5-sess answers, and its algorithm goes back as sent.
    KZ::httpRequest::authorizationValue("GET", {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}, "u:p", "/",
                                        out);
    EXPECT_NE(std::string::npos, out.find("algorithm=MD5-sess")) << out;

    for (const char* bad : {"NTLM", "Negotiate", "Digest realm=\"r\", nonce=abc", "Digest nonce=\"n\"",
                            "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"",
                            "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",
                            "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", ""}) {
        EXPECT_THROW(KZ::httpRequest::authorizationValue("GET", {bad, "Basic realm=\"x\""}, "u:p", "/", out),
                     KZ::httpRequest::auth_error)
            << bad;
    }
    EXPECT_THROW(KZ::httpRequest::authorizationValue("GET", {"Digest realm=\"r\", nonce=\"n\""}, "u", "/", out),
                 KZ::httpRequest::auth_error);

    EXPECT_EQ("p", KZ::httpRequest::hostKey(KZ::url("http://p:80")));
    EXPECT_EQ("p:3128", KZ::httpRequest::hostKey(KZ::url("http://p:3128")));
    EXPECT_EQ("u", KZ::httpRequest::credentialsOf(KZ::url("http://u@p")));
    EXPECT_EQ("u:p:w", KZ::httpRequest::credentialsOf(KZ::url("http://u:p%3Aw@p")));

    std::list<std::string> cached;
    KZ::proxyChallengeCache::put("k", {"a", "b"});
    KZ::proxyChallengeCache::put("k", {"c"});
    KZ::proxyChallengeCache::get("k", cached);
    EXPECT_EQ((std::list<std::string>{"c"}), cached);
    KZ::proxyChallengeCache::get("none", cached);
    EXPECT_TRUE(cached.empty());
}

// ---- the request against the scripted server ---------------------------------------------------

class KZHttpScripted : public ::testing::Test {
protected:
    // Finds the recorded request whose request line contains text (the last one).
    static std::string request(const ScriptPeer& peer, const std::string& text)
    {
        std::string found;
        for (const auto& r : peer.Requests())
            if (r.second.substr(0, r.second.find("\r\n")).find(text) != std::string::npos)
                found = r.second;
        return found;
    }
    static std::string hostOf(const ScriptPeer& peer) { return "127.0.0.1:" + std::to_string(peer.Port()); }
};

TEST_F(KZHttpScripted, RequestHeadsAreByteExact)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "ok"}]})"));
    const std::string host = hostOf(peer);
    KZ::cookieJar jar;
    jar.store("127.0.0.1", "/", "b=2");
    jar.store("127.0.0.1", "/", "A=1");
    jar.store("127.0.0.1", "/", "z=9; Path=/elsewhere");
    {
        KZ::httpRequest r;
        r.cookieJar = &jar;
        r.addHeader("X-Test: 1");
        r.addHeader("Connection: keep-alive"); // dropped: the request decides
        r.send(peer.Url("/a b/\xC3\xA9%41?q=1").c_str(), "GET", 100, KZ::httpRequest::noRange);
        EXPECT_EQ(200u, r.statusCode);
        EXPECT_EQ("ok", readBody(r));
        EXPECT_EQ("GET /a%20b/%c3%a9%41?q=1 HTTP/1.1\r\nHost: " + host +
                      "\r\nRange: bytes=100-\r\nConnection: close\r\n" + agentLine() +
                      "Accept: */*\r\nCookie: A=1; b=2\r\nX-Test: 1\r\n\r\n",
                  request(peer, "/a%20b/"));
        EXPECT_FALSE(r.hasExtraHeader("connection"));
    }
    {
        KZ::httpRequest r;
        r.addRawHeaders("Accept: text/plain\r\nX-Raw: 2");
        r.send(("http://" + host).c_str(), "GET", KZ::httpRequest::noRange, 499);
        EXPECT_EQ("GET / HTTP/1.1\r\nHost: " + host +
                      "\r\nRange: bytes=0-499\r\nConnection: close\r\n" + agentLine() +
                      "Accept: text/plain\r\nX-Raw: 2\r\n\r\n",
                  request(peer, "GET / "));
        r.addHeader("Range: bytes=0-9");
        EXPECT_THROW(r.send(peer.Url("/x").c_str(), "GET"), KZ::invalid_input);
        EXPECT_THROW(r.addHeader("X: a\r\nY: b"), std::invalid_argument);
    }
    {
        KZ::httpRequest r;
        EXPECT_THROW(r.send("no-scheme/x", "GET"), KZ::httpRequest::bad_url);
        EXPECT_THROW(r.send("ftp://127.0.0.1/x", "GET"), KZ::httpRequest::bad_url);
        r.setProxy("ftp://p");
        EXPECT_THROW(r.send(peer.Url("/never").c_str(), "GET"), KZ::invalid_proxy_url);
        EXPECT_EQ("", request(peer, "/never"));
    }
}

TEST_F(KZHttpScripted, RequestBodies)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "ok"}]})"));
    const std::string host = hostOf(peer);
    const std::string common = " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + agentLine() + "Accept: */*\r\n";
    {
        KZ::httpRequest r;
        r.setPostData(reinterpret_cast<const std::uint8_t*>("hello"), 5, "");
        r.send(peer.Url("/raw").c_str(), "POST");
        EXPECT_EQ("POST /raw" + common + "Content-Length: 5\r\n\r\nhello", request(peer, "/raw"));
        r.setPostData(reinterpret_cast<const std::uint8_t*>("{}"), 2, "application/json");
        r.send(peer.Url("/json").c_str(), "PUT");
        EXPECT_EQ("PUT /json" + common + "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}",
                  request(peer, "/json"));
        // A GET sends no body even with post data set.
        r.send(peer.Url("/get").c_str(), "GET");
        EXPECT_EQ("GET /get" + common + "\r\n", request(peer, "/get"));
    }
    {
        KZ::httpRequest r;
        r.send(peer.Url("/empty").c_str(), "POST");
        EXPECT_EQ("POST /empty" + common + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n",
                  request(peer, "/empty"));
        r.addFormField("a", "x y", 3, "", "");
        r.addFormField("b", "1&2", 3, "", "");
        r.send(peer.Url("/form").c_str(), "POST");
        EXPECT_EQ("POST /form" + common +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\na=x+y&b=1%262",
                  request(peer, "/form"));
    }
    {
        // Names are encoded like values: a '&' or '=' in one makes no field of its own.
        KZ::httpRequest r;
        r.addFormField("k&x=1 y", "v", 1, "", "");
        r.send(peer.Url("/names").c_str(), "POST");
        EXPECT_EQ("POST /names" + common +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\nk%26x%3D1+y=v",
                  request(peer, "/names"));
    }
    {
        // CR, LF and NUL would start lines of their own in the head or a part
        // head: refused before anything is sent.
        const auto refused = [&](const std::function<void(KZ::httpRequest&)>& setUp, const char* method) {
            KZ::httpRequest r;
            try {
                setUp(r);
                r.send(peer.Url("/refused").c_str(), method);
                return false;
            } catch (const std::invalid_argument&) {
                return true;
            }
        };
        const auto none = [](KZ::httpRequest&) {};
        for (const char* method : {"GET\r\nX-Evil: 1", "GET /x", "GET\n", "", "PO\x7fST"})
            EXPECT_TRUE(refused(none, method)) << method;
        EXPECT_TRUE(refused([](KZ::httpRequest& r) {
            r.setPostData(reinterpret_cast<const std::uint8_t*>("x"), 1, "text/plain\r\nX-Evil: 1");
        }, "POST"));
        EXPECT_TRUE(refused([](KZ::httpRequest& r) { r.addFormField("f", "x", 1, "f.txt", "text/plain\nX-Evil: 1"); },
                            "POST"));
        EXPECT_TRUE(refused([](KZ::httpRequest& r) {
            KZ::httpFormField f;
            f.name = "f";
            f.fileName = "f.txt";
            f.contentType = std::string("text/plain\0\r\nX-Evil: 1", 22);
            r.formFields.push_back(f);
        }, "POST"));
        EXPECT_EQ("", request(peer, "/refused"));
    }
    {
        KZ::httpRequest r;
        r.addFormField("n\"x", "abc", 3, "f\".txt\r\nX: y", "text/plain");
        r.addFormField("big", std::string(16384, 'z').data(), 16384, "", "");
        r.send(peer.Url("/multi").c_str(), "POST");
        const std::string got = request(peer, "/multi");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got, m, std::regex("boundary=([0-9a-f]+)\r\n"))) << got;
        const std::string b = m[1];
        EXPECT_LE(b.size(), 70u);
        EXPECT_GE(b.size(), 32u);
        const std::string body = "--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"n%22x\"; filename=\"f%22.txt%0D%0AX: y\"\r\n"
                                 "Content-Length: 3\r\nContent-Type: text/plain\r\n\r\nabc\r\n--" +
                                 b + "\r\nContent-Disposition: form-data; name=\"big\"\r\nContent-Length: 16384\r\n\r\n" +
                                 std::string(16384, 'z') + "\r\n--" + b + "--\r\n";
        EXPECT_EQ("POST /multi" + common + "Content-Type: multipart/form-data; boundary=" + b +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  got);
    }
}

TEST_F(KZHttpScripted, RedirectsAndTheirLimits)
{
    std::string table = "{";
    for (int i = 0; i < 11; ++i)
        table += "\"/c" + std::to_string(i) + "\": [{\"status\": 302, \"headers\": [\"Location: /c" +
                 std::to_string(i + 1) + "\"]}],";
    table += R"("/c11": [{"status": 200, "body": "end"}],
        "/dir/a.html": [{"status": 301, "headers": ["Location: b.html"]}],
        "/dir/b.html": [{"status": 200, "body": "b"}],
        "/q": [{"status": 307, "headers": ["Location: /go?to=http://unreachable.invalid/x"]}],
        "/go": [{"status": 200, "body": "go"}],
        "/post": [{"status": 302, "headers": ["Location: /c11"]}],
        "/noloc": [{"status": 302}],
        "/cred": [{"status": 302, "headers": ["Location: http://localhost:{port}/landing"]}],
        "/same": [{"status": 303, "headers": ["Location: /landing2"]}],
        "/landing": [{"status": 200, "body": "l"}],
        "/landing2": [{"status": 200, "body": "l2"}],
        "/d401": [{"status": 401, "headers": ["WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\""]},
                  {"status": 302, "headers": ["Location: http://v:w@localhost:{port}/b401"]}],
        "/b401": [{"status": 401, "headers": ["WWW-Authenticate: Basic realm=\"b\""]}, {"status": 200, "body": "b401"}],
        "/304": [{"status": 304, "length": null}]
    })";
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(table));
    const std::string port = std::to_string(peer.Port());

    KZ::httpRequest r;
    r.send(peer.Url("/c1").c_str(), "GET"); // ten redirects are followed
    EXPECT_EQ(200u, r.statusCode);
    EXPECT_EQ("end", readBody(r));
    EXPECT_EQ("http://127.0.0.1:" + port + "/c11", r.effectiveUrl());
    EXPECT_THROW(r.send(peer.Url("/c0").c_str(), "GET"), KZ::httpRequest::invalid_reply); // an eleventh is not
    r.maxRedirects = 0;
    EXPECT_THROW(r.send(peer.Url("/c10").c_str(), "GET"), KZ::httpRequest::invalid_reply);
    r.maxRedirects = 10;

    r.send(peer.Url("/dir/a.html?q=/x").c_str(), "GET");
    EXPECT_EQ("b", readBody(r));
    EXPECT_NE("", request(peer, "GET /dir/b.html HTTP/1.1"));
    // Only a location that begins with a scheme is absolute.
    r.send(peer.Url("/q").c_str(), "HEAD");
    EXPECT_EQ(200u, r.statusCode);
    EXPECT_EQ("", readBody(r));
    EXPECT_NE("", request(peer, "HEAD /go?to=http://unreachable.invalid/x HTTP/1.1"));

    EXPECT_THROW(r.send(peer.Url("/post").c_str(), "POST"), KZ::httpRequest::invalid_reply);
    EXPECT_THROW(r.send(peer.Url("/noloc").c_str(), "GET"), KZ::httpRequest::invalid_reply);
    try {
        r.send(peer.Url("/304").c_str(), "GET");
        FAIL();
    } catch (const KZ::httpRequest::error& e) {
        EXPECT_STREQ("X (304)", e.what());
    }

    // Credentials of the URL go to the same server only; caller-set
    // Authorization and Cookie lines do not follow to another one.
    r.addHeader("Authorization: Bearer t");
    r.addHeader("Cookie: c=1");
    r.send(("http://u:p@127.0.0.1:" + port + "/same").c_str(), "GET");
    EXPECT_EQ("l2", readBody(r));
    EXPECT_NE(std::string::npos, request(peer, "/landing2").find("Authorization: Bearer t\r\n"));
    r.send(("http://u:p@127.0.0.1:" + port + "/cred").c_str(), "GET");
    EXPECT_EQ("l", readBody(r));
    const std::string landing = request(peer, "/landing ");
    EXPECT_EQ("GET /landing HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n" + agentLine() +
                  "Accept: */*\r\n\r\n",
              landing);
    r.removeExtraHeader("Authorization");
    r.removeExtraHeader("Cookie");

    // A redirect to another server forgets the challenges of the first one:
    // the new server's Basic challenge is answered with the new credentials.
    r.send(("http://u:p@127.0.0.1:" + port + "/d401").c_str(), "GET");
    EXPECT_EQ(200u, r.statusCode);
    EXPECT_EQ("b401", readBody(r));
    EXPECT_NE(std::string::npos, request(peer, "/d401").find("Authorization: Digest username=\"u\""));
    EXPECT_NE(std::string::npos, request(peer, "/b401").find("Authorization: Basic djp3\r\n"));
}

TEST_F(KZHttpScripted, StatusesAndBodies)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/404": [{"status": 404, "body": "missing"}],
        "/500": [{"raw": "HTTP/1.1 500 Server Error\r\nContent-Length: 4\r\n\r\noops"}],
        "/403ni": [{"status": 403, "headers": ["Content-Type: text/html"], "body": "<p>notukerror</p>"}],
        "/403T": [{"status": 403, "headers": ["Content-Type: Text/html"], "body": "notukerror"}],
        "/401": [{"status": 401, "headers": ["WWW-Authenticate: Basic realm=\"r\""]}],
        "/401none": [{"status": 401}],
        "/402": [{"status": 402}],
        "/chunked": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n"}],
        "/gzipchunked": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n"}],
        "/close": [{"status": 200, "body": "until close", "length": null}],
        "/badlen": [{"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nall of it"}],
        "/head": [{"raw": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}],
        "/cut": [{"status": 200, "body": "0123456789", "fault": "cut", "cut_at": 45}],
        "/chunkcut": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}],
        "/bighead": [{"raw": "HTTP/1.1 200 OK\r\n)" + [] {
                                   std::string h;
                                   for (int i = 0; i < 101; ++i)
                                       h += "X-" + std::to_string(i) + ": v\\r\\n";
                                   return h;
                               }() + R"(\r\n"}]
    })"));
    KZ::httpRequest r;
    EXPECT_THROW(r.send(peer.Url("/404").c_str(), "GET"), KZ::file_not_found);
    try {
        r.send(peer.Url("/500").c_str(), "GET");
        FAIL();
    } catch (const KZ::httpRequest::error& e) {
        EXPECT_STREQ("Server Error (500)", e.what());
    }
    try {
        r.send(peer.Url("/403ni").c_str(), "GET");
        FAIL();
    } catch (const KZ::denied& e) {
        EXPECT_STREQ("ni", e.what());
    }
    try {
        r.send(peer.Url("/403T").c_str(), "GET");
        FAIL();
    } catch (const KZ::denied& e) {
        EXPECT_STREQ("X (403)", e.what());
    }
    for (const char* path : {"/401", "/402", "/401none"})
        EXPECT_THROW(r.send(peer.Url(path).c_str(), "GET"), KZ::httpRequest::error) << path;
    // With credentials but no challenge the 401 is an error even when accepted.
    r.acceptErrorStatus = true;
    EXPECT_THROW(r.send(("http://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/401none").c_str(), "GET"),
                 KZ::httpRequest::error);
    r.send(peer.Url("/404").c_str(), "GET");
    EXPECT_EQ(404u, r.statusCode);
    EXPECT_EQ("missing", readBody(r));
    r.send(peer.Url("/500").c_str(), "GET");
    EXPECT_EQ(500u, r.statusCode);
    EXPECT_EQ("HTTP/1.1 500 Server Error", r.statusLine);
    EXPECT_EQ("oops", readBody(r));
    r.send(peer.Url("/401").c_str(), "GET");
    EXPECT_EQ(401u, r.statusCode);
    r.acceptErrorStatus = false;

    r.send(peer.Url("/chunked").c_str(), "GET");
    EXPECT_TRUE(r.isChunked());
    EXPECT_EQ("Wikipedia", readBody(r, 3));
    // Chunked as the final coding is decoded (the other codings are the
    // caller's business).
    r.send(peer.Url("/gzipchunked").c_str(), "GET");
    EXPECT_TRUE(r.isChunked());
    EXPECT_EQ("Wiki", readBody(r));
    r.send(peer.Url("/close").c_str(), "GET");
    EXPECT_EQ("until close", readBody(r));
    // A length that does not parse leaves the end of the body unknown.
    EXPECT_THROW(r.send(peer.Url("/badlen").c_str(), "GET"), KZ::httpRequest::invalid_reply);
    r.send(peer.Url("/head").c_str(), "HEAD");
    char c;
    EXPECT_EQ(0u, r.read(&c, 1));

    // A body that ends before its length is an error, never a short success.
    r.send(peer.Url("/cut").c_str(), "GET");
    EXPECT_THROW(readBody(r), KZ::network_error);
    r.send(peer.Url("/chunkcut").c_str(), "GET");
    EXPECT_THROW(readBody(r), KZ::httpRequest::invalid_reply);
    EXPECT_THROW(r.send(peer.Url("/bighead").c_str(), "GET"), KZ::httpRequest::invalid_reply);
}

TEST_F(KZHttpScripted, ConnectionReuse)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/k": [{"status": 200, "body": "k", "after": "keep"}],
        "/kc": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "after": "keep"}],
        "/v10": [{"raw": "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n10", "after": "keep"}],
        "/v10ka": [{"raw": "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nka", "after": "keep"}],
        "/closes": [{"raw": "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc", "after": "keep"}]
    })"));
    KZ::httpRequest r;
    r.keepAlive = true;
    const auto connectionOf = [&](const std::string& path) {
        for (const auto& q : peer.Requests())
            if (q.second.find("GET " + path + " ") == 0)
                return q.first.substr(0, 5);
        return std::string();
    };
    r.send(peer.Url("/k").c_str(), "GET");
    EXPECT_EQ("k", readBody(r));
    EXPECT_TRUE(r.isReusable());
    r.send(peer.Url("/kc").c_str(), "GET");
    EXPECT_EQ("z", readBody(r));
    EXPECT_EQ(connectionOf("/k"), connectionOf("/kc"));
    EXPECT_EQ(std::string::npos, request(peer, "/kc").find("Connection:"));
    // An HTTP/1.0 answer without "Connection: keep-alive" ends the connection.
    r.send(peer.Url("/v10").c_str(), "GET");
    EXPECT_EQ("10", readBody(r));
    EXPECT_FALSE(r.isReusable());
    r.send(peer.Url("/v10ka").c_str(), "GET");
    EXPECT_EQ("ka", readBody(r));
    EXPECT_TRUE(r.isReusable());
    EXPECT_NE(connectionOf("/v10"), connectionOf("/v10ka"));
    r.send(peer.Url("/closes").c_str(), "GET");
    EXPECT_EQ("c", readBody(r));
    EXPECT_FALSE(r.isReusable());
    EXPECT_EQ(connectionOf("/v10ka"), connectionOf("/closes"));

    // The byte-wise head reader over a connection of the caller's making.
    r.connectTo("127.0.0.1", std::to_string(peer.Port()).c_str(), false);
    const std::string raw = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(r.writeRaw(raw.data(), raw.size()));
    EXPECT_FALSE(r.readHeaderBlock(false));
    EXPECT_EQ("HTTP/1.1 200 X\r\nContent-Length: 1\r\n\r\n", r.responseHeaders);
}

TEST_F(KZHttpScripted, CookiesFromAServer)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/set/page": [{"status": 200, "headers": [
            "Set-Cookie: a=1",
            "Set-Cookie: root=r; Path=/",
            "Set-Cookie: evil=1; Domain=example.org",
            "Set-Cookie: ip=1; Domain=127.0.0.1; Path=/",
            "Set-Cookie: sec=1; Secure; Path=/",
            "Set-Cookie: gone=1; Path=/; Max-Age=0",
            "Set-Cookie: other=1; Path=/other"]}],
        "*": [{"status": 200}]
    })"));
    KZ::cookieJar jar;
    KZ::httpRequest r;
    r.cookieJar = &jar;
    r.send(peer.Url("/set/page?x=1").c_str(), "GET");
    r.send(peer.Url("/set/next").c_str(), "GET");
    EXPECT_NE(std::string::npos, request(peer, "/set/next").find("\r\nCookie: a=1; ip=1; root=r\r\n"));
    r.send(peer.Url("/other/x").c_str(), "GET");
    EXPECT_NE(std::string::npos, request(peer, "/other/x").find("\r\nCookie: ip=1; other=1; root=r\r\n"));
    r.send(peer.Url("/").c_str(), "GET");
    EXPECT_NE(std::string::npos, request(peer, "GET / ").find("\r\nCookie: ip=1; root=r\r\n"));
}

TEST_F(KZHttpScripted, FakeProxyFaults)
{
    // The tunnel target is the same scripted server: after a 200 to CONNECT
    // it reads the tunnelled request on the same connection.
    ScriptPeer proxy;
    ASSERT_TRUE(proxy.Start(R"({
        "127.0.0.1:1": [{"status": 200, "fault": "stall", "stall_seconds": 20}],
        "127.0.0.1:2": [{"raw": "HTTP/1.1 407 Who\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"a\"\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"}],
        "127.0.0.1:3": [{"raw": "HTTP/1.1 200 Connection established\r\n"}],
        "127.0.0.1:4": [{"raw": "HTTP/1.1 200 OK\r\n)" + [] {
                                    std::string h;
                                    for (int i = 0; i < 32; ++i)
                                        h += "X-" + std::to_string(i) + ": v\\r\\n";
                                    return h;
                                }() + R"(\r\n", "after": "keep"}],
        "127.0.0.1:5": [{"raw": "HTTP/1.1 200 OK\r\n)" + [] {
                                    std::string h;
                                    for (int i = 0; i < 33; ++i)
                                        h += "X-" + std::to_string(i) + ": v\\r\\n";
                                    return h;
                                }() + R"(\r\n"}],
        "127.0.0.1:6": [{"status": 407}],
        "127.0.0.1:7": [{"status": 502}],
        "/tunnelled": [{"status": 200, "body": "through"}],
        "http://example.invalid:8080/tunnelled": [{"status": 200, "body": "through"}]
    })"));
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(proxy.Port());
    const auto through = [&](const std::string& proxyText, int target) {
        KZ::httpRequest r;
        r.setProxy(proxyText.c_str());
        r.tunnelAll = true;
        r.connection.setTimeout(1.0);
        r.send(("http://127.0.0.1:" + std::to_string(target) + "/tunnelled").c_str(), "GET");
        return readBody(r);
    };
    // A proxy that accepts and then says nothing: the request's time-out ends it.
    const double start = KZ::now();
    EXPECT_THROW(through(proxyUrl, 1), KZ::network_error_timeout);
    EXPECT_LT(KZ::elapsed(start), 5.0);

    // 407 twice: one retry with an answer to the first challenge, then the error.
    try {
        through("http://u:p@" + proxyUrl, 2);
        FAIL();
    } catch (const KZ::httpRequest::error& e) {
        EXPECT_STREQ("Who (407)", e.what());
    }
    std::vector<std::string> connects;
    for (const auto& q : proxy.Requests())
        if (q.second.find("CONNECT 127.0.0.1:2 ") == 0)
            connects.push_back(q.second);
    ASSERT_EQ(2u, connects.size());
    EXPECT_EQ("CONNECT 127.0.0.1:2 HTTP/1.1\r\nHost: 127.0.0.1:2\r\n\r\n", connects[0]);
    EXPECT_NE(std::string::npos, connects[1].find("\r\nProxy-Authorization: Digest username=\"u\", realm=\"p\", "
                                                  "nonce=\"a\", uri=\"127.0.0.1:2\", response="));

    EXPECT_THROW(through(proxyUrl, 3), KZ::httpRequest::invalid_reply); // no blank line
    EXPECT_EQ("through", through(proxyUrl, 4)); // status and 32 header lines pass
    EXPECT_EQ("GET /tunnelled HTTP/1.1\r\nHost: 127.0.0.1:4\r\nConnection: close\r\n" + agentLine() + "Accept: */*\r\n\r\n",
              request(proxy, "/tunnelled"));
    EXPECT_THROW(through(proxyUrl, 5), KZ::httpRequest::invalid_reply); // 34 lines
    EXPECT_THROW(through(proxyUrl, 6), KZ::httpRequest::error);         // 407 without user
    try {
        through(proxyUrl, 7);
        FAIL();
    } catch (const KZ::httpRequest::error& e) {
        EXPECT_STREQ("X (502)", e.what());
    }
    EXPECT_THROW(through("gopher://" + proxyUrl, 7), KZ::invalid_proxy_url);

    // Forward-proxy form for http targets, the proxy chosen per URL.
    KZ::httpRequest r;
    r.proxyForUrl = [&](const char* const& target) {
        return std::string(target).find("example.invalid") != std::string::npos ? proxyUrl : std::string();
    };
    r.addProxyHeader("X-Via-Proxy: 1");
    r.addDirectHeader("X-Direct: 1");
    r.send("http://example.invalid:8080/tunnelled?a=1", "GET");
    EXPECT_EQ("through", readBody(r));
    EXPECT_EQ("GET http://example.invalid:8080/tunnelled?a=1 HTTP/1.1\r\nHost: example.invalid:8080\r\n"
              "Connection: close\r\n" + agentLine() + "Accept: */*\r\nX-Via-Proxy: 1\r\n\r\n",
              request(proxy, "GET http://example.invalid"));
    // The target's user information is never shown to the proxy.
    r.send("http://u:p%40ss@example.invalid:8080/tunnelled?b=2", "GET");
    EXPECT_EQ("through", readBody(r));
    EXPECT_EQ(0u, request(proxy, "?b=2").rfind("GET http://example.invalid:8080/tunnelled?b=2 HTTP/1.1\r\n", 0))
        << request(proxy, "?b=2");
}

// The proxy's answer to CONNECT is read as an HTTP head, strictly: any 2xx
// opens the tunnel, and the bytes after the head are the tunnel's.
TEST_F(KZHttpScripted, ConnectRepliesAreReadStrictly)
{
    const struct Case {
        const char* raw;   // the proxy's answer, JSON-escaped
        const char* body;  // the tunnelled reply's body; null: invalid_reply
    } cases[] = {
        {"HTTP/1.1 204 Tunnel open\\r\\n\\r\\n", "through"},
        {"HTTP/1.0 299\\r\\nX-A: 1\\r\\n\\r\\n", "through"},
        // The tunnelled reply sent at once behind the head is not lost.
        {"HTTP/1.1 200 OK\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nearly", "early"},
        {"garbage 200 OK\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200OK\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1  200 OK\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 2000 OK\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200 OK\\r\\nNo colon here\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200 OK\\r\\nX-A : 1\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200 OK\\r\\nX-A: 1\\r\\n folded\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200 OK\\r\\nX-A: 1\\rX-B: 2\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 200 OK\\r\\nX-A: 1\\r\\n", nullptr},   // the head never ends
    };
    std::string script = "{";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        script += "\"127.0.0.1:" + std::to_string(10 + i) + "\": [{\"raw\": \"" + cases[i].raw + "\", \"after\": \"" +
                  (cases[i].body ? "keep" : "close") + "\"}],";
    script += R"("/tunnelled": [{"status": 200, "body": "through"}]})";
    ScriptPeer proxy;
    ASSERT_TRUE(proxy.Start(script));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].raw);
        KZ::httpRequest r;
        r.setProxy(("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        r.tunnelAll = true;
        r.connection.setTimeout(5.0);
        const std::string url = "http://127.0.0.1:" + std::to_string(10 + i) + "/tunnelled";
        if (!cases[i].body) {
            EXPECT_THROW(r.send(url.c_str(), "GET"), KZ::httpRequest::invalid_reply);
            continue;
        }
        r.send(url.c_str(), "GET");
        EXPECT_EQ(cases[i].body, readBody(r));
    }
}

TEST_F(KZHttpScripted, OneDeadlineForTheWholeExchange)
{
    // One byte every 100 ms: no single wait runs out, the whole would take 40 s.
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "0123456789", "repeat": 40, "fault": "drip", "drip_ms": 100}]})"));
    KZ::httpRequest r;
    r.connection.setTimeout(30);
    r.setDeadline(0.5);
    const double start = KZ::now();
    EXPECT_THROW(
        {
            r.send(peer.Url("/slow").c_str(), "GET");
            readBody(r);
        },
        KZ::network_error_timeout);
    EXPECT_LT(KZ::elapsed(start), 15.0);
    // Without it the same connection settings read a quick answer as before.
    ScriptPeer quick;
    ASSERT_TRUE(quick.Start(R"({"*": [{"status": 200, "body": "quick"}]})"));
    r.setDeadline(0);
    r.send(quick.Url("/q").c_str(), "GET");
    EXPECT_EQ("quick", readBody(r));
}

// A name service that does not answer holds the request no longer than its
// deadline: the lookup is one of the waits the deadline bounds.
TEST(KZHttpDeadline, ANameLookupThatHangsEndsByTheDeadline)
{
    HangingResolver resolver;
    {
        KZ::netStream s;
        s.socketHandle()->deadline = KZ::now() + 0.3;
        const double start = KZ::now();
        EXPECT_THROW(s.connect("lookup.cz-test.invalid", "9", 0), KZ::network_error_connect);
        EXPECT_GE(KZ::elapsed(start), 0.25);
        EXPECT_LT(KZ::elapsed(start), 20.0);
    }
    {
        KZ::httpRequest r;
        r.connection.setTimeout(60);
        r.setDeadline(0.3);
        const double start = KZ::now();
        EXPECT_THROW(r.send("http://lookup.cz-test.invalid:9/x", "GET"), KZ::network_error);
        EXPECT_LT(KZ::elapsed(start), 20.0);
    }
    EXPECT_GE(HangingResolver::Calls(), 2);
}

TEST_F(KZHttpScripted, CredentialsStayWithTheirServer)
{
    ScriptPeer there;
    ASSERT_TRUE(there.Start(R"({"*": [{"status": 200, "body": "there"}]})"));
    const std::string therePort = std::to_string(there.Port());
    ScriptPeer go;
    ASSERT_TRUE(go.Start(R"({
        "/same": [{"status": 302, "headers": ["Location: /landing"]}],
        "/other-port": [{"status": 302, "headers": ["Location: http://127.0.0.1:)" + therePort + R"(/landing"]}],
        "/other-host": [{"status": 302, "headers": ["Location: http://localhost:{port}/landing"]}],
        "/landing": [{"status": 200, "body": "here"}]
    })"));
    struct {
        const char* path;
        ScriptPeer* landing;
        bool kept;
    } cases[] = {{"/same", &go, true}, {"/other-port", &there, false}, {"/other-host", &go, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        KZ::httpRequest r;
        r.addHeader("Authorization: Bearer t");
        r.addHeader("COOKIE : c=1"); // a blank before ':' and the case hide nothing
        r.addDirectHeader("Cookie: d=1");
        r.addDirectHeader("proxy-authorization: Basic eDp5");
        r.addRawHeaders("X-Keep: 1\nCookie: raw=1");
        r.send(go.Url(c.path).c_str(), "GET");
        readBody(r);
        const std::string landing = request(*c.landing, "/landing");
        for (const char* h : {"\r\nAuthorization: Bearer t\r\n", "\r\nCOOKIE : c=1\r\n", "\r\nCookie: d=1\r\n",
                              "\r\nproxy-authorization: Basic eDp5\r\n", "Cookie: raw=1\r\n"}) {
            EXPECT_NE(std::string::npos, request(go, c.path).find(h)) << h;
            EXPECT_EQ(c.kept, landing.find(h) != std::string::npos) << h << landing;
        }
        EXPECT_NE(std::string::npos, landing.find("\r\nX-Keep: 1"));
    }
}
