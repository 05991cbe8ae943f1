/*
 * Runs XHTTPClient and the one-call helpers around it against servers on the local machine: nginx
 * for ordinary files and redirects, a scripted peer for exact bytes and faults, and a proxy. A
 * streamed exchange sets the URL, sends the request, reads until 0 and then checks BodyError,
 * while Transact and the helpers do this in one step. The certificate authority, its directory and
 * nginx are static members that the tests of a suite share; they are built before its first test
 * and deleted after its last. Downloads are compared with curl and with the generated file
 * content.
 */
#include "kz/http/XHTTPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/process/XEvent.h"
#include "kz/tests/SocketPair.h"
#include "kz/tests/WebPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The length bounds the copy, as the content may be binary with NUL bytes inside.
std::string Text(const XMem& m)
{
    return std::string(reinterpret_cast<const char*>(m.ptr), m.dataLength);
}

// The whole streamed body; stops at 64 MiB.
std::string ReadAll(XHTTPClient& c, XEvent* abort = nullptr)
{
    std::string out;
    char buf[20000];
    // The size limit keeps an endless reply from filling memory. It is tested before a piece is
    // appended, so the result can exceed 64 MiB by less than one buffer.
    for (uint32_t n; (n = c.Read(buf, sizeof buf, abort)) > 0 && out.size() < (64u << 20);)
        out.append(buf, n);
    return out;
}

// A certificate authority for the TLS peers, made once per suite.
class HTTPPeers : public ::testing::Test
{
protected:
    // Static, because the suite set-up runs without a fixture object. Suites derived from this
    // class use the same two pointers in turn, each suite building and deleting its own objects.
    static TempDir* dir_;
    static TestCA* ca_;

    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ca_ = new TestCA;
        // The authority's files go below the temporary directory, so the directory has to be
        // created first.
        ASSERT_TRUE(ca_->Make(dir_->Path() + "/ca"));
    }
    static void TearDownTestSuite()
    {
        // The reverse of the order of creation: the directory that holds the authority's files
        // goes last.
        delete ca_;
        delete dir_;
    }

    // Returned by value, so a test can change its limits, headers or proxy without touching
    // another test. The CA file is needed because the peers' certificates come from the test
    // authority.
    static XHTTPOptions Options()
    {
        XHTTPOptions o;
        o.UserAgent = L"Cadenzio";
        o.Timeout = 10000;
        o.CAFile = ca_->CAFile().c_str();
        return o;
    }
};

TempDir* HTTPPeers::dir_ = nullptr;
TestCA* HTTPPeers::ca_ = nullptr;

// The same with nginx serving a 300 kB file and the redirects.
class HTTPClient : public HTTPPeers
{
protected:
    static NginxPeer* nginx_;
    static std::string content_;

    static void SetUpTestSuite()
    {
        // This static function hides the one in the base class, and the test framework calls just
        // the hiding one, so the directory and the authority must be made by an explicit call.
        HTTPPeers::SetUpTestSuite();
        nginx_ = new NginxPeer;
        const std::string www = dir_->Path() + "/nginx";
        // /framed/ serves the same files through a substitution filter whose pattern does not
        // occur. The bytes stay the same, but nginx can no longer announce a length, so HTTP/1.1
        // clients get chunks and HTTP/1.0 clients read until the close. The redirects cover
        // relative, absolute, chained and https-to-http targets, and /upload refuses bodies over
        // 1k.
        ASSERT_TRUE(nginx_->Start(
            www, *ca_,
            "    location /framed/ { alias " + www +
                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"
                "    location = /rel { return 302 file.bin; }\n"
                "    location = /abs { return 301 $scheme://$server_addr:$server_port/file.bin; }\n"
                "    location = /chain1 { return 302 /chain2; }\n"
                "    location = /chain2 { return 307 /file.bin; }\n"
                "    location = /downgrade { return 302 http://$server_addr:$server_port/file.bin; }\n"
                "    location = /upload { client_max_body_size 1k; return 200 ok; }\n"));
        // The fixed seed gives the same 300000 bytes on each run. Random bytes include NUL, CR and
        // LF, and make lost or misplaced pieces show up in the comparison.
        std::mt19937 rng(7);
        content_.resize(300000);
        for (char& c : content_)
            c = char(rng());
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a test asks for it.
        std::ofstream(nginx_->Www() + "/file.bin", std::ios::binary) << content_;
        std::ofstream(nginx_->Www() + "/small.txt") << "small";
    }
    static void TearDownTestSuite()
    {
        // nginx goes first, since its files are in the directory that the base class deletes.
        delete nginx_;
        HTTPPeers::TearDownTestSuite();
    }

    static std::string Curl(const std::string& url)
    {
        const std::string out = dir_->Path() + "/curl.out";
        // With -f curl exits with an error on an HTTP failure status, so an error page cannot pass
        // as the reference content. Calls share one output file, so the content is read back
        // before the next call.
        const std::string cmd = "curl -s -f --cacert '" + ca_->CAFile() + "' -o '" + out + "' '" + url + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return ReadWholeFile(out);
    }
};

NginxPeer* HTTPClient::nginx_ = nullptr;
std::string HTTPClient::content_;

TEST_F(HTTPClient, DownloadsMatchCurlOverEveryFraming)
{
    // HTTPDownload speaks HTTP/1.0: /framed/ then runs until the close.
    for (const std::string& url : {nginx_->Url("/file.bin"), nginx_->TlsUrl("/file.bin"),
                                   nginx_->Url("/framed/file.bin"), nginx_->TlsUrl("/framed/file.bin")}) {
        XMem out;
        ASSERT_TRUE(HTTPDownload(Options(), XStr(url), out)) << url;
        const std::string curl = Curl(url);
        // Guards the comparison below, which would also hold if both downloads were equally short.
        EXPECT_EQ(curl.size(), content_.size()) << url;
        EXPECT_TRUE(Text(out) == curl) << url;
    }
    // Streamed over HTTP/1.1: Content-Length and chunked.
    for (const std::string& url : {nginx_->TlsUrl("/file.bin"), nginx_->Url("/framed/file.bin"),
                                   nginx_->TlsUrl("/framed/file.bin")}) {
        XHTTPClient c(nullptr, 10000);
        c.CAFile = ca_->CAFile().c_str();
        c.UseHTTP11();
        ASSERT_TRUE(c.SetURL(XStr(url)));
        XHTTPClient::AddRequestHeader(c.RequestHeaders, L"User-Agent", L"Cadenzio");
        ASSERT_TRUE(c.SendRequest(nullptr)) << url;
        EXPECT_EQ(c.StatusLine.Code, 200);
        // Compares two truth values: the reply must be chunked for the /framed/ addresses and must
        // not be for the plain file.
        EXPECT_EQ(c.Chunked != 0, url.find("framed") != std::string::npos) << url;
        EXPECT_TRUE(ReadAll(c) == content_) << url;
        EXPECT_EQ(c.BodyError, 0);
        // Position ends at the number of body bytes delivered, without chunk sizes or other
        // framing.
        EXPECT_EQ(c.Position, int64_t(content_.size()));
    }
    // A range from an offset, as the decoder seeks.
    XHTTPClient c(nullptr, 10000);
    ASSERT_TRUE(c.SetURL(XStr(nginx_->Url("/file.bin"))));
    // An open range from 299990 in a file of 300000 bytes leaves the last 10, which is what the
    // length and the content must show.
    XHTTPClient::AddRequestHeader(c.RequestHeaders, L"Range", L"bytes=299990-");
    ASSERT_TRUE(c.SendRequest(nullptr));
    EXPECT_EQ(c.StatusLine.Code, 206);
    EXPECT_EQ(c.ContentLength, 10);
    EXPECT_EQ(ReadAll(c), content_.substr(299990));
    EXPECT_NE(nginx_->AccessLog().find("\"GET /file.bin HTTP/1.1\" 200 \"localhost\""), std::string::npos)
        << "SNI seen by the server";
}

TEST_F(HTTPClient, RedirectsAreReportedAndFollowedWithinTheirLimits)
{
    struct Case {
        std::string url;
        const char* expected; // path of the absolute target, or "" for none
    } cases[] = {
        {nginx_->Url("/rel"), "/file.bin"},
        {nginx_->Url("/abs"), "/file.bin"},
        {nginx_->Url("/small.txt"), ""},
        {nginx_->TlsUrl("/downgrade"), ""}, // https to http is refused
    };
    for (const auto& c : cases) {
        XHTTPClient client(nullptr, 10000);
        client.CAFile = ca_->CAFile().c_str();
        ASSERT_TRUE(client.SetURL(XStr(c.url)));
        ASSERT_TRUE(client.SendRequest(nullptr)) << c.url;
        // SendRequest does not follow the redirect by itself; the target is reported here, already
        // resolved against the request's URL, so the "file.bin" from /rel comes back as a full
        // address.
        const std::string got = client.GetRedirectURL().UTF8();
        if (*c.expected)
            EXPECT_EQ(got, "http://127.0.0.1:" + std::to_string(nginx_->Port()) + c.expected) << c.url;
        else
            EXPECT_EQ(got, "") << c.url;
    }
    XHTTPOptions o = Options();
    XMem out;
    // The limit counts requests, not redirects. /rel needs two, so 1 fails. /chain1 goes through
    // /chain2 to the file and needs three, so 2 fails and 3 succeeds. A limit of 0 rules out even
    // a direct download.
    o.MaxRequests = 1;
    EXPECT_FALSE(HTTPDownload(o, XStr(nginx_->Url("/rel")), out));
    o.MaxRequests = 2;
    EXPECT_FALSE(HTTPDownload(o, XStr(nginx_->Url("/chain1")), out));
    o.MaxRequests = 3;
    ASSERT_TRUE(HTTPDownload(o, XStr(nginx_->Url("/chain1")), out));
    EXPECT_TRUE(Text(out) == content_);
    EXPECT_FALSE(HTTPDownload(Options(), XStr(nginx_->TlsUrl("/downgrade")), out));
    o.MaxRequests = 0;
    EXPECT_FALSE(HTTPDownload(o, XStr(nginx_->Url("/small.txt")), out));

    XStr type;
    // The type belongs to the file at the end of the redirect, not to the 302 answer.
    EXPECT_TRUE(HTTPProbeContentType(Options(), XStr(nginx_->Url("/rel")), type));
    EXPECT_STREQ(type.p, L"application/octet-stream");
    // For a missing file the type is empty, although the error answer may well have a type of its
    // own.
    EXPECT_STREQ(HTTPGetContentType(Options(), XStr(nginx_->Url("/missing"))).p, L"");
}

TEST_F(HTTPClient, KeepAliveReusesOnlyACompletedConnection)
{
    // Reads pairs of connection number and request number on that connection from the access log.
    // The quoted "-" is logged where no TLS server name was sent, so the filter leaves out the TLS
    // downloads of /file.bin that other tests make.
    auto connections = [] {
        // "<connection> <request on it> "<request line>"..." per line
        std::vector<std::pair<int, int>> out;
        std::istringstream log(nginx_->AccessLog());
        for (std::string line; std::getline(log, line);) {
            if (line.find("/small.txt") != std::string::npos || line.find("/file.bin HTTP/1.1\" 200 \"-\"") !=
                                                                     std::string::npos)
                out.emplace_back(std::stoi(line), std::stoi(line.substr(line.find(' ') + 1)));
        }
        return out;
    };
    // The log lasts for the whole suite, so the checks below count from the lines already there.
    const size_t before = connections().size();
    XHTTPClient c(nullptr, 10000);
    c.KeepAlive = 1;
    c.UseHTTP11();
    auto get = [&](const std::string& path) {
        EXPECT_TRUE(c.SetURL(XStr(nginx_->Url(path))));
        // Cleared so that no header line from the previous request goes out with this one.
        c.RequestHeaders.Clear();
        EXPECT_TRUE(c.SendRequest(nullptr)) << path;
    };
    get("/small.txt");
    EXPECT_EQ(ReadAll(c), "small");
    get("/small.txt"); // same connection
    EXPECT_EQ(ReadAll(c), "small");
    get("/file.bin");
    char buf[100];
    // Takes 100 of 300000 bytes. The rest is still due on this connection, and a client that
    // reused it would read file content where the next reply's head should be.
    EXPECT_EQ(c.Read(buf, sizeof buf, nullptr), 100u); // left unfinished
    get("/small.txt");                                  // so: a new connection
    EXPECT_EQ(ReadAll(c), "small");
    const auto seen = connections();
    // Stops the test unless exactly four lines were added, as the indexes below would otherwise be
    // out of range or point at other requests.
    ASSERT_EQ(seen.size(), before + 4);
    EXPECT_EQ(seen[before + 1].first, seen[before].first);
    EXPECT_EQ(seen[before + 1].second, 2);
    EXPECT_EQ(seen[before + 2].first, seen[before].first);
    EXPECT_NE(seen[before + 3].first, seen[before].first);

    // The same host and port with https is another connection (which fails:
    // that port speaks plain HTTP).
    ASSERT_TRUE(c.SetURL(XStr("https://127.0.0.1:" + std::to_string(nginx_->Port()) + "/small.txt")));
    // The authority is set so that the failure cannot be blamed on an unknown certificate. If the
    // client took host and port alone as the identity of a connection, it would reuse the plain
    // one and succeed.
    c.CAFile = ca_->CAFile().c_str();
    EXPECT_FALSE(c.SendRequest(nullptr));
}

TEST_F(HTTPClient, ALargeUploadGetsTheEarlyAnswer)
{
    XHTTPClient c(L"POST", 10000);
    c.UseHTTP11();
    c.KeepAlive = 1;
    ASSERT_TRUE(c.SetURL(XStr(nginx_->Url("/upload"))));
    // One MiB against a limit of 1k, so the server can answer long before the upload is complete.
    std::string body(1 << 20, 'u');
    ASSERT_TRUE(c.RequestBody.Set(body.data(), body.size()));
    // The exchange counts as successful even so: the client has to notice the answer, stop sending
    // and report the 413 instead of a write error.
    ASSERT_TRUE(c.Transact(nullptr));
    EXPECT_EQ(c.StatusLine.Code, 413);
    // With part of the announced body unsent, the server could take the next request for the
    // remainder, so the connection must not be kept.
    EXPECT_EQ(c.KeepAlive, 0);
}

// ---- the scripted server: exact bytes, cuts, stalls and drips ----

class HTTPClientScripted : public HTTPPeers
{
};

TEST_F(HTTPClientScripted, BodiesCutShortAreFailures)
{
    ScriptPeer peer;
    // In the raw literal \r\n stays as backslash sequences, which the peer decodes as JSON. The
    // repeated body has 100 bytes, and cut_at counts from the first byte of the head.
    ASSERT_TRUE(peer.Start(R"({
        "/cut": [{"status": 200, "body": "0123456789", "repeat": 10, "fault": "cut", "cut_at": 80}],
        "/chunkcut": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor", "fault": "cut", "cut_at": 1000}],
        "/chunkjunk": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloJUNK"}],
        "/stall": [{"status": 200, "body": "0123456789", "repeat": 10, "fault": "stall", "cut_at": 60}]
    })"));
    XMem out;
    // The one-call download reports failure for a short body and does not pass part of the file
    // off as success.
    EXPECT_FALSE(HTTPDownload(Options(), XStr(peer.Url("/cut")), out));
    struct Case {
        const char* path;
        // The bytes that Read hands out before it fails. For /cut that is 80 - 39 = 41 and for
        // /stall 21. /chunkcut gives 5 from the first chunk and 3 from the broken one. In
        // /chunkjunk the line end after "hello" is wrong, and the read that finds this returns 0,
        // so its 5 bytes are not handed out.
        size_t delivered;
    } cases[] = {
        // The head "HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n" has 39 bytes.
        {"/cut", 80 - 39},
        {"/chunkcut", 8}, // what came of the chunks counts, the failure still shows
        {"/chunkjunk", 0},
        {"/stall", 60 - 39},
    };
    for (const auto& k : cases) {
        // A short wait limit, so that the stalled reply ends soon.
        XHTTPClient c(nullptr, 500);
        ASSERT_TRUE(c.SetURL(XStr(peer.Url(k.path))));
        ASSERT_TRUE(c.SendRequest(nullptr)) << k.path;
        const std::string got = ReadAll(c);
        EXPECT_EQ(got.size(), k.delivered) << k.path;
        EXPECT_EQ(c.EndOfBody, 1) << k.path;
        EXPECT_EQ(c.BodyError, 1) << k.path;
        char b;
        // A failed body stays ended: another read returns 0 and does not go back to the connection
        // for more.
        EXPECT_EQ(c.Read(&b, 1, nullptr), 0u);
    }
}

TEST_F(HTTPClientScripted, AbortEndsAStalledHeadAndAStalledTlsBody)
{
    ScriptPeer plain;
    ASSERT_TRUE(plain.Start(R"({"*": [{"status": 200, "body": "x", "fault": "stall"}]})"));
    ScriptPeer tls;
    ASSERT_TRUE(tls.Start(R"({"*": [{"status": 200, "body": "0123456789", "repeat": 100, "fault": "stall", "cut_at": 200}]})",
                          ca_));
    XEvent abort;
    {
        XHTTPClient c(nullptr, 0); // no wait limit: only the event ends the wait
        ASSERT_TRUE(c.SetURL(XStr(plain.Url("/"))));
        const auto start = Clock::now();
        // Sets the event from outside while SendRequest is blocked waiting for the head. The
        // enclosing block destroys this helper before the event is reset for the second half.
        SetLater later(abort, 150);
        EXPECT_FALSE(c.SendRequest(&abort));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    // An event still set from the first half would end the next request before its reply could
    // arrive.
    abort.Reset();
    XHTTPClient c(nullptr, 0);
    c.CAFile = ca_->CAFile().c_str();
    ASSERT_TRUE(c.SetURL(XStr(tls.Url("/", true))));
    // The head arrives in full, so this succeeds; the stall comes later, inside the body.
    ASSERT_TRUE(c.SendRequest(&abort));
    const auto start = Clock::now();
    std::string got;
    {
        SetLater later(abort, 150);
        got = ReadAll(c, &abort);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The 160 bytes received before the stall are still delivered, and BodyError marks them as
    // incomplete.
    EXPECT_EQ(got.size(), 200u - 40u); // the head has 40 bytes
    EXPECT_EQ(c.BodyError, 1);
}

TEST_F(HTTPClientScripted, FramingEndsOnTheWireNotOnAGuess)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/ten": [{"status": 200, "body": "0123456789", "after": "keep"}],
        "/nolength": [{"status": 200, "body": "until the close", "length": null}],
        "/drip": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n", "fault": "drip"}],
        "/moved": [{"status": 302, "body": ""}]
    })"));
    {
        // The server keeps the connection open: the body ends by its length.
        XHTTPClient c(nullptr, 5000);
        c.UseHTTP11();
        ASSERT_TRUE(c.SetURL(XStr(peer.Url("/ten"))));
        ASSERT_TRUE(c.SendRequest(nullptr));
        char buf[64];
        EXPECT_EQ(c.Read(buf, 4, nullptr), 4u);
        // Asks for 64 bytes and gets the remaining 6: the read stops at the announced length and
        // does not wait for a full buffer.
        EXPECT_EQ(c.Read(buf, sizeof buf, nullptr), 6u);
        const auto start = Clock::now();
        EXPECT_EQ(c.Read(buf, sizeof buf, nullptr), 0u);
        // The client's own wait limit is 5000, so a client that waited for the open connection to
        // close would miss this bound.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(c.BodyError, 0);
    }
    // Without a length or chunks, the close ends the body under both protocol versions, and that
    // is a proper end, not an error.
    for (bool http11 : {false, true}) {
        XHTTPClient c(nullptr, 5000);
        if (http11)
            c.UseHTTP11();
        ASSERT_TRUE(c.SetURL(XStr(peer.Url("/nolength"))));
        ASSERT_TRUE(c.SendRequest(nullptr));
        EXPECT_EQ(ReadAll(c), "until the close") << http11;
        EXPECT_EQ(c.BodyError, 0);
    }
    {
        XHTTPClient c(nullptr, 5000);
        ASSERT_TRUE(c.SetURL(XStr(peer.Url("/drip"))));
        ASSERT_TRUE(c.SendRequest(nullptr));
        // The fault delivers the reply piece by piece, so the chunk size line and its extension
        // have to be put together over several receives.
        EXPECT_EQ(ReadAll(c), "abc");
        EXPECT_EQ(c.BodyError, 0);
    }
    XHTTPClient c(nullptr, 5000);
    ASSERT_TRUE(c.SetURL(XStr(peer.Url("/moved"))));
    ASSERT_TRUE(c.SendRequest(nullptr));
    EXPECT_EQ(c.StatusLine.Code, 302);
    EXPECT_STREQ(c.GetRedirectURL().p, L""); // no Location

    // Every request names the port in Host.
    for (const auto& r : peer.Requests())
        EXPECT_NE(r.second.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n"), std::string::npos)
            << r.second;
}

TEST_F(HTTPClientScripted, TlsUntilCloseNeedsTheCloseNotification)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({
        "/clean": [{"status": 200, "body": "all of it", "length": null}],
        "/cut": [{"status": 200, "body": "all of it", "length": null, "close_notify": false}]
    })",
                           ca_));
    for (const char* path : {"/clean", "/cut"}) {
        XHTTPClient c(nullptr, 5000);
        c.CAFile = ca_->CAFile().c_str();
        ASSERT_TRUE(c.SetURL(XStr(peer.Url(path, true))));
        ASSERT_TRUE(c.SendRequest(nullptr));
        EXPECT_EQ(ReadAll(c), "all of it");
        // The same bytes arrive in both cases. With no length given, the TLS close notification is
        // the one sign that the sender had finished; without it the end could equally be a cut, so
        // the body is flagged as failed although its text was delivered.
        EXPECT_EQ(c.BodyError, std::string(path) == "/cut" ? 1 : 0) << path;
    }
}

TEST_F(HTTPClientScripted, AKeptConnectionTheServerClosedIsRetriedOnce)
{
    // HTTP/1.1 without "Connection: close": the client may keep the
    // connection, but the server closes it after each answer.
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "fine"}]})"));
    XHTTPClient c(nullptr, 5000);
    c.UseHTTP11();
    c.KeepAlive = 1;
    ASSERT_TRUE(c.SetURL(XStr(peer.Url("/a"))));
    ASSERT_TRUE(c.Transact(nullptr));
    ::usleep(100000); // the server's close arrives
    ASSERT_TRUE(c.SetURL(XStr(peer.Url("/b"))));
    // The request first meets the closed connection and then has to go out again on a new one,
    // without the caller noticing.
    ASSERT_TRUE(c.Transact(nullptr));
    EXPECT_EQ(Text(c.ResponseBody), "fine");
    ASSERT_TRUE(c.SetURL(XStr(peer.Url("/c"))));
    c.KeepAlive = 1;
    ASSERT_TRUE(c.SendRequest(nullptr));
    EXPECT_EQ(ReadAll(c), "fine");
    const auto requests = peer.Requests();
    // The attempts on dead connections do not show up in the peer's list, so three calls leave
    // three requests. Their names begin with the connection number, and c0002 and c0003 prove that
    // new connections were opened.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].first.substr(0, 5), "c0002");
    EXPECT_EQ(requests[2].first.substr(0, 5), "c0003");

    // A POST is not sent twice.
    XHTTPClient post(L"POST", 5000);
    post.UseHTTP11();
    post.KeepAlive = 1;
    ASSERT_TRUE(post.SetURL(XStr(peer.Url("/p"))));
    ASSERT_TRUE(post.Transact(nullptr));
    ::usleep(100000);
    // The client cannot tell whether the server acted on a POST before the connection failed.
    // Repeating it could perform the action twice, so the failure goes to the caller.
    EXPECT_FALSE(post.Transact(nullptr));
}

TEST_F(HTTPClientScripted, PostsOverTls13AreNotMistakenForEarlyAnswers)
{
    // TLS 1.3 servers send session tickets after the handshake: they are no
    // early answer to a request body.
    ScriptPeer tls;
    ASSERT_TRUE(tls.Start(R"({"*": [{"status": 200, "body": "stored"}]})", ca_));
    // 262144 bytes take a while to send, which leaves time for the session tickets to arrive in
    // the middle of the upload.
    const std::string body(256 << 10, 'b');
    XMem out;
    ASSERT_TRUE(HTTPPost(Options(), XStr(tls.Url("/post", true)), body.data(), uint32_t(body.size()), &out));
    EXPECT_EQ(Text(out), "stored");
    const auto requests = tls.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The head up to and including its empty line, plus the body, must be the exact size of the
    // request, which proves that the upload was not stopped part-way.
    EXPECT_EQ(requests[0].second.size(), requests[0].second.find("\r\n\r\n") + 4 + body.size());
    // Without an out buffer the answer's body is not read.
    EXPECT_TRUE(HTTPPost(Options(), XStr(tls.Url("/post", true)), "x", 1, nullptr));
}

TEST_F(HTTPClientScripted, ADownloadHasOneDeadline)
{
    // A server that sends one byte every 100 ms: no single wait runs out.
    ScriptPeer peer;
    // The body has 400 bytes, so at this pace the full reply would take about 40 seconds.
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "0123456789", "repeat": 40, "fault": "drip", "drip_ms": 100}]})"));
    XHTTPOptions o = Options();
    o.Timeout = 30000;
    // The deadline covers the whole transfer, whereas Timeout limits a single wait. The bound of
    // 15 seconds below is loose for slow machines, yet far below the time a full download would
    // need.
    o.Deadline = 500;
    XMem out;
    const auto start = Clock::now();
    EXPECT_FALSE(HTTPDownload(o, XStr(peer.Url("/slow")), out));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

TEST_F(HTTPClientScripted, RedirectsToAnotherServerDropCredentials)
{
    // Started before the other peer because its port number is written into that peer's redirects.
    ScriptPeer there;
    ASSERT_TRUE(there.Start(R"({"*": [{"status": 200, "body": "here"}]})"));
    const std::string therePort = std::to_string(there.Port());
    ScriptPeer go;
    ASSERT_TRUE(go.Start(R"({
        "/other-host": [{"status": 302, "headers": ["Location: http://localhost:)" + therePort + R"(/there"]}],
        "/other-port": [{"status": 302, "headers": ["Location: http://127.0.0.1:)" + therePort + R"(/there"]}],
        "/same": [{"status": 302, "headers": ["Location: /there"]}],
        "/there": [{"status": 200, "body": "here"}]
    })"));
    struct Case {
        const char* path;
        ScriptPeer* landing;
        bool kept; // the credentials go on to the landing request
    } cases[] = {
        {"/other-host", &there, false},
        // The same host on another port is another server.
        {"/other-port", &there, false},
        {"/same", &go, true},
    };
    XHTTPOptions o = Options();
    // Three kinds of credentials, one of them also in an odd spelling, and one harmless header
    // that must survive the redirect in each case.
    o.Headers.Add(L"Authorization: Basic dXNlcjpwYXNz");
    o.Headers.Add(L"Cookie: session=1");
    o.Headers.Add(L"Proxy-Authorization: Basic eDp5");
    // A blank before the ':' and the case of the name do not hide a line from
    // the filter.
    o.Headers.Add(L"COOKIE : spaced=1");
    o.Headers.Add(L"X-Keep: 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        XMem out;
        ASSERT_TRUE(HTTPDownload(o, XStr(go.Url(c.path)), out));
        EXPECT_EQ(Text(out), "here");
        std::string first, landing;
        // The request lists grow from case to case, and two cases land on the same path of the
        // same peer. The loops let later matches overwrite earlier ones, so the request of the
        // current case is the one examined.
        for (const auto& r : go.Requests())
            if (r.second.rfind(std::string("GET ") + c.path + " ", 0) == 0)
                first = r.second;
        for (const auto& r : c.landing->Requests())
            if (r.second.rfind("GET /there ", 0) == 0)
                landing = r.second;
        for (const char* h : {"\r\nAuthorization: ", "\r\nCookie: ", "\r\nProxy-Authorization: ", "\r\nCOOKIE : "}) {
            // The first request must carry the lines; otherwise a client that dropped them from
            // the start would pass the check on the landing request.
            EXPECT_NE(first.find(h), std::string::npos) << h;
            EXPECT_EQ(landing.find(h) != std::string::npos, c.kept) << h << landing;
        }
        EXPECT_NE(landing.find("\r\nX-Keep: 1\r\n"), std::string::npos);
    }
}

TEST_F(HTTPClientScripted, ProxyTunnelsHttpsAndKeepsItsCredentialsToItself)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start("user", "secret"));
    ScriptPeer plain, tls;
    ASSERT_TRUE(plain.Start(R"({"*": [{"status": 200, "body": "plain"}]})"));
    ASSERT_TRUE(tls.Start(R"({"*": [{"status": 200, "body": "secure"}]})", ca_));
    XHTTPOptions o = Options();
    // The same options serve both downloads; the scheme of the URL decides whether the request is
    // forwarded as plain HTTP or sent through a tunnel.
    o.Proxy.Enabled = 1;
    o.Proxy.Host = L"127.0.0.1";
    o.Proxy.Port = proxy.Port();
    o.Proxy.User = L"user";
    o.Proxy.Password = L"secret";

    XMem out;
    ASSERT_TRUE(HTTPDownload(o, XStr(plain.Url("/p")), out));
    EXPECT_EQ(Text(out), "plain");
    ASSERT_TRUE(HTTPDownload(o, XStr(tls.Url("/s", true)), out));
    EXPECT_EQ(Text(out), "secure");
    // The TLS server saw the request itself (so it went through the tunnel,
    // encrypted), in origin form and without the proxy's credentials.
    ASSERT_EQ(tls.Requests().size(), 1u);
    // A search from the end limited to position 0 tests for a prefix. The request line has the
    // path alone, not the full address that a proxy would be given.
    EXPECT_EQ(tls.Requests()[0].second.rfind("GET /s HTTP/1.0\r\n", 0), 0u) << tls.Requests()[0].second;
    for (const auto& r : plain.Requests())
        EXPECT_EQ(r.second.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(tls.Requests()[0].second.find("Proxy-Authorization"), std::string::npos);

    // Refused by the proxy: no tunnel, and the answer tells why.
    for (const wchar_t* password : {L"wrong", L""}) {
        XHTTPClient c(nullptr, 5000);
        // Applied first, since it would overwrite the password and user set below.
        c.ApplyOptions(o);
        c.Proxy.Password = password;
        // The empty password also clears the user, so one round sends wrong credentials and the
        // other none.
        if (!*password)
            c.Proxy.User = L"";
        ASSERT_TRUE(c.SetURL(XStr(tls.Url("/s", true))));
        EXPECT_FALSE(c.SendRequest(nullptr));
        // The proxy's answer to the failed tunnel request stays readable in StatusLine, although
        // SendRequest itself returned false.
        EXPECT_TRUE(c.StatusLine.Code == 401 || c.StatusLine.Code == 407) << c.StatusLine.Code;
    }
    // Still the one request from the successful download: the refused attempts did not fall back
    // to a direct connection.
    EXPECT_EQ(tls.Requests().size(), 1u);
}

} // namespace
