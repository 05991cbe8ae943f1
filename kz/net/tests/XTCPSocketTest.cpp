/*
 * Checks the bytes a client socket sends and how it judges the replies it reads. Most tests attach
 * the socket to one end of a socket pair, write the peer's reply by hand and often close that end
 * before reading, so no server is needed. A request goes out through SendRequest or SendRaw;
 * ReadResponse then gathers the reply in Received, from which FindHeader, GetHeaderText and
 * GetBody take their results. The last group runs the same steps through Connect and Get against a
 * Python web server and a proxy in separate processes.
 */
#include "kz/net/XTCPSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process/XEvent.h"
#include "kz/tests/SocketPair.h"
#include "kz/tests/WebPeers.h"
#include "base/tests/TestSupport.h"
#include "base/system/XSystem.h"

namespace {

// A socket attached to one end of a socket pair; the test plays the peer on
// the other end.
struct Pair : PeerEnd
{
    XTCPSocket sock;

    explicit Pair(uint32_t timeoutMs = 2000)
    {
        // The agent and host given here are the ones that the expected request texts below carry
        // in their User-Agent and Host lines.
        EXPECT_TRUE(sock.Attach(TakeLocal(), "UA", "example.org", timeoutMs));
    }
    std::string Received() const
    {
        // The length is passed along, so a comparison also covers bytes that follow a NUL.
        return std::string(reinterpret_cast<const char*>(sock.Received.ptr), sock.Received.dataLength);
    }
};

TEST(XTCPSocket, RequestBytesFollowTheWireFormat)
{
    // Each row pairs the arguments of one request with its exact bytes. The line break after the
    // body counts towards Content-Length: "abc" gives 3 + 2 = 5, and an empty body sent with force
    // gives 2. Sent directly, port 80 is left out of the Host line, while the proxy form keeps
    // ":80" there and drops it from the URL.
    struct Case {
        const char* name;
        int port;
        bool proxy;
        const char* user;
        const char* method;
        // A null path leaves out the path together with its space, so the request line becomes
        // "POST HTTP/1.0".
        const char* path;
        const char* extra;
        const char* body;
        uint32_t bodyLen;
        bool force;
        std::string expected;
    } cases[] = {
        {"get port 80", 80, false, "", "GET", "/db/file.bin", nullptr, nullptr, 0, false,
         "GET /db/file.bin HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org\r\n\r\n"},
        {"get other port", 8080, false, "", "GET", "/x", "A: 1\r\nB: 2", nullptr, 0, false,
         "GET /x HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org:8080\r\nA: 1\r\nB: 2\r\n\r\n"},
        {"pathless post, empty body", 42531, false, "", "POST", nullptr, "CZACTION:X", "", 0, true,
         "POST HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org:42531\r\nCZACTION:X\r\n"
         "Content-Length: 2\r\n\r\n\r\n"},
        {"post body", 80, false, "", "POST", "/f", nullptr, "abc", 3, true,
         "POST /f HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org\r\nContent-Length: 5\r\n\r\nabc\r\n"},
        // A zero-length body is empty even when its bytes look like text.
        {"binary body of length 0", 80, false, "", "POST", "/f", nullptr, "text", 0, true,
         "POST /f HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org\r\nContent-Length: 2\r\n\r\n\r\n"},
        {"proxy absolute form", 80, true, "", "GET", "/a", nullptr, nullptr, 0, false,
         "GET http://example.org/a HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org:80\r\n\r\n"},
        {"proxy with credentials", 8080, true, "user", "GET", "/a", "X: y", nullptr, 0, false,
         "GET http://example.org:8080/a HTTP/1.0\r\nUser-Agent: UA\r\nHost: example.org:8080\r\n"
         "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\nX: y\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.sock.Port = c.port;
        p.sock.UseProxy = c.proxy;
        p.sock.ProxyUser = c.user;
        // The password is set for each row, even where the user is empty; the expected texts show
        // that without a user no Proxy-Authorization line is sent.
        p.sock.ProxyPassword = "secret";
        ASSERT_TRUE(p.sock.SendRequest(c.method, c.path, c.extra, c.body, c.bodyLen, "HTTP/1.0", c.force))
            << c.name;
        EXPECT_EQ(p.Sent(), c.expected) << c.name;
    }
}

TEST(XTCPSocket, RequestTextCannotInjectLines)
{
    // A CRLF between two extra header lines is legal, as "A: 1\r\nB: 2" in the test above shows.
    // Refused are a leading or trailing break, a blank line, and a CR or LF standing alone. In the
    // path and the agent no break is accepted.
    struct Case {
        const char* path;
        const char* extra;
        const char* agent;
    } cases[] = {
        {"/a\r\nX-Evil: 1", nullptr, "UA"},
        {"/a\n", nullptr, "UA"},
        {"/a", "A: 1\r\n\r\nGET /smuggled HTTP/1.0", "UA"},
        {"/a", "\r\nA: 1", "UA"},
        {"/a", "A: 1\r\n", "UA"},
        {"/a", "A: 1\nB: 2", "UA"},
        {"/a", "A: 1\rB: 2", "UA"},
        {"/a", nullptr, "UA\r\nX-Evil: 1"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.sock.Port = 80;
        p.sock.UserAgent = c.agent;
        EXPECT_FALSE(p.sock.SendRequest("GET", c.path, c.extra, nullptr, 0, "HTTP/1.0", false))
            << (c.extra ? c.extra : c.path);
        // Returning false is not enough: nothing at all may have reached the peer, since half a
        // request could not be taken back.
        EXPECT_EQ(p.Sent(), "");
    }

    // The socket's own texts: a line break or a NUL inside any of them (a NUL
    // would cut the value short) refuses the request, proxy or not.
    XStr XTCPSocket::*const fields[] = {&XTCPSocket::UserAgent, &XTCPSocket::Host,
                                        &XTCPSocket::ProxyUser, &XTCPSocket::ProxyPassword};
    for (XStr XTCPSocket::*field : fields) {
        // Four fields, three characters and two proxy settings make 24 requests, each on a fresh
        // socket so that no earlier refusal can influence the next.
        for (const wchar_t bad : {L'\r', L'\n', L'\0'}) {
            for (const bool proxy : {false, true}) {
                Pair p;
                p.sock.Port = 80;
                p.sock.UseProxy = proxy;
                p.sock.ProxyUser = "user";
                p.sock.ProxyPassword = "secret";
                // The bad character is appended by itself because a plain literal would end at the
                // NUL. With "a" before and "b" after it, it sits inside the value and not at an
                // edge.
                XStr value(L"a");
                value.AppendChar(bad);
                value.Append(L"b");
                // This overwrites one of the good values set above, so exactly one field is bad
                // when the request is refused.
                p.sock.*field = value;
                EXPECT_FALSE(p.sock.SendRequest("GET", "/a", nullptr, nullptr, 0, "HTTP/1.0", false))
                    << int(bad) << " proxy " << proxy;
                EXPECT_EQ(p.Sent(), "");
            }
        }
    }
}

TEST(XTCPSocket, SendRawWithoutConnectionAndTraceFiles)
{
    TempDir dir;
    XTCPSocket s;
    s.SendTraceFile = (dir.Path() + "/sent").c_str();
    // This socket was never attached or connected: the send must fail and be noted in
    // NotConnected, which stays 0 on the connected socket below.
    EXPECT_FALSE(s.SendRaw("abc", 3));
    EXPECT_EQ(s.NotConnected, 1);

    Pair p;
    // Both sockets trace to the same path, so the final check on "sent" also shows that nothing
    // from the failed send is left in it.
    p.sock.SendTraceFile = (dir.Path() + "/sent").c_str();
    p.sock.ReceiveTraceFile = (dir.Path() + "/recv").c_str();
    EXPECT_TRUE(p.sock.SendRaw("first", 5));
    EXPECT_TRUE(p.sock.SendRaw("second", 6));
    EXPECT_EQ(p.sock.NotConnected, 0);
    EXPECT_EQ(p.Sent(), "firstsecond");
    p.Write("HTTP/1.0 200 OK\r\n\r\nA");
    p.ClosePeer();
    // The reply announces no length, so in mode 2 it is the close of the peer that completes it.
    ASSERT_TRUE(p.sock.ReadResponse(2, 0, nullptr));
    std::stringstream sent, recv;
    // The files are read while the socket is still alive, so the trace must have reached the file
    // by the time each call returns, not only on destruction.
    sent << std::ifstream(dir.Path() + "/sent").rdbuf();
    recv << std::ifstream(dir.Path() + "/recv").rdbuf();
    EXPECT_EQ(sent.str(), "second"); // each block replaces the file
    EXPECT_EQ(recv.str(), "HTTP/1.0 200 OK\r\n\r\nA");
}

// Sending to a peer that has gone fails; it never raises the broken-pipe
// signal, which at its default disposition would end the process.
TEST(XTCPSocket, SendToAClosedPeerFailsWithoutSigpipe)
{
    // The signal would end the whole test program, so the sends run in a child process, where 0
    // stands for a send that failed as it should.
    EXPECT_EQ(cztest::InChildWithin(20, [] {
                  // If the signal were already ignored in this process, the test would pass
                  // without proving anything, so the default is restored first.
                  signal(SIGPIPE, SIG_DFL);
                  Pair p;
                  p.ClosePeer();
                  const std::string block(64 * 1024, 'x');
                  // Up to 100 blocks of 64 KiB, about 6.5 million bytes in all, are offered, so
                  // the test does not depend on the very first write failing.
                  for (int i = 0; i < 100; ++i)
                      if (!p.sock.SendRaw(block.data(), uint32_t(block.size())))
                          return 0;
                  return 1;  // the writes never failed
              }),
              0);
}

// Covers how modes 0, 1 and 2 judge a reply once the peer has closed. A body shorter than
// announced fails in each of them: the cut reply promises 10 bytes and delivers 5. Without an
// announced length, modes 0 and 2 accept whatever came before the close.
TEST(XTCPSocket, ReadResponseModesOnCompleteAndCutReplies)
{
    const std::string full = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string cut = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello";
    const std::string noLength = "HTTP/1.0 200 OK\r\n\r\nsome body";
    struct Case {
        std::string reply;
        int mode;
        bool ok;
    } cases[] = {
        {full, 0, true},      {full, 1, true},      {full, 2, true},
        {noLength, 0, true},  {noLength, 2, true},
        {cut, 0, false},      {cut, 1, false},      {cut, 2, false},
        {"HTTP/1.0 200 OK\r\nContent-Le", 0, false}, // the head itself was cut
        {"", 0, true},                                 // peer closed at once
    };
    for (const auto& c : cases) {
        Pair p;
        // The whole reply is written and the peer closed before reading begins; this works without
        // a second thread because the replies are small enough for the socket's buffer.
        p.Write(c.reply);
        p.ClosePeer();
        EXPECT_EQ(p.sock.ReadResponse(c.mode, 0, nullptr), c.ok) << c.mode << " " << c.reply;
        // Only successful reads promise the full reply in Received, so its content is not compared
        // after a failure.
        if (c.ok) {
            EXPECT_EQ(p.Received(), c.reply);
        }
    }
}

TEST(XTCPSocket, ReadResponseTimeoutIsNeverSuccess)
{
    for (int mode : {0, 1, 2}) {
        // With a 150 ms time-out and an open peer, the read can end only by time. The same kind of
        // reply, without a length, succeeds in modes 0 and 2 above when the peer closes, so
        // silence must not be mistaken for a close.
        Pair p(150);
        p.Write("HTTP/1.0 200 OK\r\n\r\npartial"); // no length, and the peer stays silent
        EXPECT_FALSE(p.sock.ReadResponse(mode, 0, nullptr)) << mode;
    }
}

TEST(XTCPSocket, ReadResponseEndsWithoutWaitingForClose)
{
    // Peer keeps the connection open: the head (mode 3), an announced length
    // or a byte limit ends the read.
    {
        Pair p(0); // no time-out at all: only the data can end these reads
        p.Write("HTTP/1.0 200 OK\r\nA: b\r\n\r\nrest");
        ASSERT_TRUE(p.sock.ReadResponse(3, 0, nullptr));
        // Only the end of the head is required; "rest" may or may not have arrived in the same
        // read.
        EXPECT_NE(p.Received().find("\r\n\r\n"), std::string::npos);
    }
    {
        Pair p(0);
        p.Write("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
        ASSERT_TRUE(p.sock.ReadResponse(2, 0, nullptr));
        uint32_t len = 0;
        const char* body = p.sock.GetBody(&len);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(std::string(body, len), "abc");
        EXPECT_EQ(body[len], 0); // a NUL follows the data
    }
    {
        Pair p(0);
        p.Write("0123456789");
        ASSERT_TRUE(p.sock.ReadResponse(2, 4, nullptr));
        // The limit of 4 is a point at which reading may stop, not a cap: one receive can bring
        // all 10 bytes, hence "at least".
        EXPECT_GE(p.sock.Received.dataLength, 4u);
    }
}

TEST(XTCPSocket, ReadResponseOfALongHeadlessBodyArrivesWhole)
{
    // The rest of a large server body is read as bytes without a head: line
    // breaks spread through it (but no blank line) must not be taken for the
    // end of a head, at any block boundary.
    constexpr size_t kSize = 4 * 1024 * 1024;
    std::string body(kSize, 'x');
    // Puts a line feed at offsets 0, 64, 128 and so on, 65536 in all, so that many of them fall
    // near the edges of whatever blocks the socket reads.
    for (size_t i = 0; i < kSize; i += 64)
        body[i] = '\n';
    Pair p;
    // Four megabytes do not fit into the socket buffers, so writing them from the test's own
    // thread before reading would block for good.
    std::thread writer([&] { WriteAllToDescriptor(p.peer, body.data(), body.size()); });
    // The writer leaves its end open, so the read has to stop on the byte limit, which equals the
    // size of the body.
    const bool ok = p.sock.ReadResponse(2, uint32_t(kSize), nullptr);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(p.Received(), body);
}

TEST(XTCPSocket, ReadResponseRefusesBadLengths)
{
    // A negative number, one too large for 32 bits, and digits followed by letters. Mode 0 accepts
    // a reply without a length once the peer closes, so simply ignoring a bad value would turn
    // these replies into successes.
    for (const char* head : {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nx",
                             "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nx",
                             "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nx"}) {
        Pair p;
        p.Write(head);
        p.ClosePeer();
        EXPECT_FALSE(p.sock.ReadResponse(0, 0, nullptr)) << head;
    }
}

TEST(XTCPSocket, ReceiveHonoursAbortThrottleAndTimeout)
{
    XEvent abort;
    abort.Set();
    {
        Pair p;
        p.Write("data");
        char buf[16];
        // Cleared first, so a value left over from an earlier call cannot satisfy the check on
        // errno.
        errno = 0;
        // Data is already waiting, yet the set event wins: the call returns -1 without reading.
        // The receive after the reset then still gets all 4 bytes.
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, &abort), -1);
        EXPECT_EQ(errno, ECONNABORTED);
        EXPECT_FALSE(p.sock.ReadResponse(0, 0, &abort));
        // Nothing was consumed.
        abort.Reset();
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, &abort), 4);
    }
    {
        // A throttle that adds up the bytes reported to it and whose gate the test can shut. It is
        // declared before the Pair, so it outlives the socket that points to it.
        struct Refuse : XNetThrottle {
            uint32_t received = 0;
            bool open = true;
            void OnReceived(uint32_t n) override { received += n; }
            bool Gate(uint32_t) override { return open; }
        } throttle;
        Pair p;
        // SetThrottle returns the throttle that was in place before. A new socket already has one,
        // hence not null here, and the last call in this block gets the test's own object back.
        EXPECT_NE(p.sock.SetThrottle(&throttle), nullptr);
        p.Write("abc");
        char buf[16];
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), 3);
        EXPECT_EQ(throttle.received, 3u);
        // A shut gate ends the receive with the same error as an abort, so a caller sees both as
        // ECONNABORTED.
        throttle.open = false;
        errno = 0;
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), -1);
        EXPECT_EQ(errno, ECONNABORTED);
        EXPECT_EQ(p.sock.SetThrottle(nullptr), &throttle);
    }
    {
        Pair p(100);
        char buf[16];
        // Stamps the last activity with the current tick before a receive for which no data will
        // come. The expected error is ETIMEDOUT, which keeps a time-out apart from an abort.
        p.sock.LastActivity = GetTickCountMs32();
        errno = 0;
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf, nullptr), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
}

TEST(XTCPSocket, FindHeaderLooksOnlyAtLineStartsInTheHead)
{
    Pair p;
    // The reply holds two decoys: a Content-Length inside the X-Note value, and header-like lines
    // after the blank line. Its body has 33 bytes although 12 are announced, and mode 1 still
    // accepts it.
    p.Write("HTTP/1.1 404 Not Found\r\nX-Note: Content-Length: 7\r\nContent-Length:  12 \r\n"
            "set-cookie: a\r\nSet-Cookie: b\r\nEmpty:\r\n\r\nBody-Only: yes\r\nCONTENT-LENGTH: 9");
    p.ClosePeer();
    ASSERT_TRUE(p.sock.ReadResponse(1, 0, nullptr));
    // Each question mark stands for one character, so the pattern covers "HTTP/1.1 " and leaves
    // "404 Not Found", of which the conversion takes the leading digits.
    EXPECT_EQ(p.sock.FindHeader("HTTP/?.? ", true, 0).ToInt64(), 404);
    // The value comes back with its blanks, two before and one after the number; FindHeaderTrimmed
    // is the variant that removes them.
    EXPECT_STREQ(p.sock.FindHeader("content-length:", true, 0).p, L"  12 ");
    EXPECT_STREQ(FindHeaderTrimmed(p.sock, "CONTENT-LENGTH:", true, 0).p, L"12");
    // The last argument picks the match, counted from 0. The head has only one such line, so match
    // 1 is empty; finding 9 would mean the search had run on into the body.
    EXPECT_STREQ(p.sock.FindHeader("CONTENT-LENGTH:", true, 1).p, L"");
    EXPECT_STREQ(p.sock.FindHeader("Content-Length:", false, 0).p, L"  12 ");
    // With the third argument false, letter case counts, and the lower-case name no longer
    // matches.
    EXPECT_STREQ(p.sock.FindHeader("content-length:", false, 0).p, L"");
    // Case is ignored here, so "set-cookie: a" is match 0 and "Set-Cookie: b" is match 1.
    EXPECT_STREQ(p.sock.FindHeader("Set-Cookie: ", true, 1).p, L"b");
    EXPECT_STREQ(p.sock.FindHeader("Body-Only:", true, 0).p, L"");
    // A header without a value and a missing header both give an empty string, so the result alone
    // cannot tell them apart.
    EXPECT_STREQ(p.sock.FindHeader("Empty:", true, 0).p, L"");
    EXPECT_STREQ(p.sock.FindHeader("Length:", true, 0).p, L"");
    // The argument limits the number of characters; the largest value asks for the whole head,
    // which comes back without its final line break and blank line.
    EXPECT_STREQ(p.sock.GetHeaderText(0xFFFFFFFFu).p,
                 L"HTTP/1.1 404 Not Found\r\nX-Note: Content-Length: 7\r\nContent-Length:  12 \r\n"
                 L"set-cookie: a\r\nSet-Cookie: b\r\nEmpty:");
    EXPECT_STREQ(p.sock.GetHeaderText(8).p, L"HTTP/1.1");
}

TEST(XTCPSocket, GetBodyWithoutHead)
{
    Pair p;
    p.Write("abc");
    p.ClosePeer();
    ASSERT_TRUE(p.sock.ReadResponse(2, 0, nullptr));
    // Starts at a value other than 0, so the check below proves that GetBody writes the length
    // even when it returns null.
    uint32_t len = 99;
    EXPECT_EQ(p.sock.GetBody(&len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(p.sock.GetHeaderText(100).p, L"");
}

TEST(XTCPSocket, ConnectFailuresAreBounded)
{
    XTCPSocket s;
    // Four all-digit parts that are no address: refused without a lookup.
    EXPECT_FALSE(s.Connect("1.2.3.999", 80, "UA", false, nullptr, 0, nullptr, nullptr, 1000, false));
    // A failed connect leaves Socket at 0, and the same object can be used for the next attempt.
    EXPECT_EQ(s.Socket, 0);
    EXPECT_FALSE(s.Connect("", 80, "UA", false, nullptr, 0, nullptr, nullptr, 1000, false));

    // Nobody listens on a freshly freed port.
    EXPECT_FALSE(s.Connect("127.0.0.1", FreeLocalPort(), "UA", false, nullptr, 0, nullptr, nullptr,
                           1000, true));
    EXPECT_EQ(s.Socket, 0);

    // A listener whose queue is full drops further connection attempts
    // silently: the connect must give up after its time-out, or at once when
    // the abort event is set.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one, which getsockname reads
    // back after listen.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    // These sockets do not block, so connect returns at once whether or not the listener takes the
    // attempt. They stay open until the end of the test to keep their places in the queue.
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    XTCPSocket silent;
    bool anyFailed = false;
    // The queue may still have room for an attempt or two, so a success is no error here; one
    // failure within three tries is enough.
    for (int i = 0; i < 3 && !anyFailed; ++i)
        anyFailed = !silent.Connect("127.0.0.1", port, "UA", false, nullptr, 0, nullptr, nullptr, 200, true);
    EXPECT_TRUE(anyFailed);
    XEvent abort;
    abort.Set();
    XTCPSocket aborted;
    bool abortedFailed = false;
    // The event is set before the call and the time-out is a full minute, so a connect that
    // ignored the event would show up as a very long run.
    for (int i = 0; i < 3 && !abortedFailed; ++i)
        abortedFailed = !aborted.Connect("127.0.0.1", port, "UA", false, nullptr, 0, nullptr, nullptr,
                                         60000, true, &abort);
    EXPECT_TRUE(abortedFailed);
    for (int f : fillers)
        ::close(f);
    ::close(l);
}

// ---- real peers ----

struct HttpPeer
{
    // Members are destroyed in reverse order, so the server object goes before the directory it
    // serves.
    TempDir dir;
    PeerProcess server;
    int port = 0;
    std::string content;

    HttpPeer()
    {
        // Steps through the alphabet by 7, giving A, H, O, V, C and so on. All 26 letters occur
        // before the pattern repeats, so a lost or doubled byte shifts the text and fails the
        // comparison.
        for (int i = 0; i < 30000; ++i)
            content += char('A' + (i * 7) % 26);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the server starts.
        std::ofstream(dir.Path() + "/db.bin", std::ios::binary) << content;
        server.Start({"/usr/bin/python3", CZ_TEST_SOURCE_DIR "/czpeer.py", "--http", dir.Path()});
        port = server.WaitReady();
    }
};

TEST(XTCPSocketPeers, DownloadFromWebServer)
{
    HttpPeer web;
    ASSERT_NE(web.port, 0);
    XTCPSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", web.port, "Cadenzio", false, nullptr, 0, nullptr, nullptr, 5000,
                          false));
    ASSERT_TRUE(s.Get("/db.bin", nullptr, 2, 0, "HTTP/1.0", false, nullptr));
    EXPECT_EQ(s.FindHeader("HTTP/?.? ", true, 0).ToInt64(), 200);
    uint32_t len = 0;
    const char* body = s.GetBody(&len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, len), web.content);

    // Same connection object, a second exchange: a missing file.
    ASSERT_TRUE(s.Connect("localhost", web.port, "Cadenzio", false, nullptr, 0, nullptr, nullptr, 5000,
                          false));
    // Get succeeds although the file is missing: its result speaks of the exchange, not of the
    // status, which the caller has to read from the first line.
    ASSERT_TRUE(s.Get("/missing.bin", nullptr, 2, 0, "HTTP/1.0", false, nullptr));
    EXPECT_EQ(s.FindHeader("HTTP/?.? ", true, 0).ToInt64(), 404);
}

TEST(XTCPSocketPeers, DownloadCutMidBodyFails)
{
    HttpPeer web;
    ASSERT_NE(web.port, 0);
    for (int mode : {0, 1, 2}) {
        XTCPSocket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", web.port, "Cadenzio", false, nullptr, 0, nullptr, nullptr,
                              5000, true));
        // The same file under the path that cuts the transfer: the incomplete body must be
        // reported in each mode, never passed off as a short file.
        EXPECT_FALSE(s.Get("/cut/db.bin", nullptr, mode, 0, "HTTP/1.0", false, nullptr)) << mode;
    }
}

TEST(XTCPSocketPeers, ProxyAbsoluteFormWithBasicCredentials)
{
    HttpPeer web;
    TinyProxy proxy;
    ASSERT_NE(web.port, 0);
    ASSERT_TRUE(proxy.Start("user", "secret"));

    ProxySettings ps;
    ps.Enabled = 1;
    ps.Host = L"127.0.0.1";
    ps.Port = proxy.Port();
    ps.User = L"user";
    ps.Password = L"secret";
    XTCPSocket s;
    // The address and port are those of the web server; the proxy's own come from the settings.
    ASSERT_TRUE(s.Connect("127.0.0.1", web.port, "Cadenzio", &ps, 5000, false));
    ASSERT_TRUE(s.Get("/db.bin", nullptr, 2, 0, "HTTP/1.0", false, nullptr));
    EXPECT_EQ(s.FindHeader("HTTP/?.? ", true, 0).ToInt64(), 200);
    uint32_t len = 0;
    const char* body = s.GetBody(&len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, len), web.content);

    // The settings are passed to each Connect, so the changed password takes effect with the new
    // connection.
    ps.Password = L"wrong";
    ASSERT_TRUE(s.Connect("127.0.0.1", web.port, "Cadenzio", &ps, 5000, false));
    ASSERT_TRUE(s.Get("/db.bin", nullptr, 2, 0, "HTTP/1.0", false, nullptr));
    // Refused by the proxy (tinyproxy answers a wrong password with 401).
    const int64_t refused = s.FindHeader("HTTP/?.? ", true, 0).ToInt64();
    EXPECT_TRUE(refused == 401 || refused == 407) << refused;

    // Without a user no credentials are sent at all, and the proxy answers by asking for them with
    // 407.
    ps.User = L"";
    ASSERT_TRUE(s.Connect("127.0.0.1", web.port, "Cadenzio", &ps, 5000, false));
    ASSERT_TRUE(s.Get("/db.bin", nullptr, 2, 0, "HTTP/1.0", false, nullptr));
    EXPECT_EQ(s.FindHeader("HTTP/?.? ", true, 0).ToInt64(), 407);
}

} // namespace
