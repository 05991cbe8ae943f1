/*
 * Drives the HTTP/1.x message code with raw bytes and compares results exactly. The socket tests
 * put a client socket on one end of a connected pair and play the server by hand: bytes given to
 * Write are what the client reads, and Sent returns what the client put on the wire. Rows in the
 * socket tables get a new Pair each, so unread bytes of one case cannot reach the next. The last
 * three tests need no socket and check header lists, start lines and URLs as plain text.
 */
#include "kz/http/XHTTPMessage.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kz/tests/SocketPair.h"

namespace {

// A buffered socket on one end of a socket pair; the test is the server.
struct Pair : PeerEnd
{
    XTCPSocketBuffered<XTCPSocket_SSL> sock;

    // The PeerEnd base is built before sock, so the local end already exists when the constructor
    // body hands it over. The timeout bounds how long a stuck case can block.
    explicit Pair(uint32_t timeoutMs = 3000) : sock(timeoutMs) { EXPECT_TRUE(sock.Attach(TakeLocal(), "peer")); }
};

// Takes the length from dataLength, so a body needs no terminating zero and may contain zero
// bytes.
std::string Text(const XMem& m)
{
    return std::string(reinterpret_cast<const char*>(m.ptr), m.dataLength);
}

XStrList Headers(std::initializer_list<const wchar_t*> lines)
{
    return XStrList(lines);
}

TEST(HTTPMessage, RequestsAreWrittenByteExactAndCannotBeSplit)
{
    // The expected strings fix several rules. Content-Length comes before the caller's headers. A
    // POST without a body still says 0, while GET and HEAD send no length. An empty header entry
    // is dropped, because a blank line would end the head early. kHTTPHeadersOnly announces the
    // length 4 but leaves the four bytes to the caller. Request line and headers go out as UTF-8,
    // so U+00FC becomes C3 BC.
    struct Case {
        const wchar_t* line;
        XStrList headers;
        const char* body;
        uint32_t flags;
        std::string expected;
    } cases[] = {
        {L"GET /a HTTP/1.1", Headers({L"Host: h:8080", L"", L"X: y"}), nullptr, 0,
         "GET /a HTTP/1.1\r\nHost: h:8080\r\nX: y\r\n\r\n"},
        {L"HEAD / HTTP/1.0", Headers({}), nullptr, 0, "HEAD / HTTP/1.0\r\n\r\n"},
        {L"POST /p HTTP/1.1", Headers({L"Host: h"}), nullptr, 0,
         "POST /p HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
        {L"POST /p HTTP/1.1", Headers({}), "body", 0, "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"},
        {L"PUT /p HTTP/1.1", Headers({}), "body", kHTTPHeadersOnly, "PUT /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n"},
        {L"GET /\u00fc HTTP/1.1", Headers({L"X: \u00e9"}), nullptr, 0,
         "GET /\xc3\xbc HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Pair p;
        // The null check must come before strlen, which may not be called on a null pointer; rows
        // without a body pass length 0.
        ASSERT_TRUE(WriteHTTPRequest(p.sock, c.line, c.headers, c.body, c.body ? uint32_t(strlen(c.body)) : 0,
                                     c.flags, nullptr));
        EXPECT_EQ(p.Sent(), c.expected);
    }
    {
        Pair p;
        // Text bodies are encoded differently from headers: the e with accent is the single byte
        // E9 here, so the length is 4, where UTF-8 would give 5.
        ASSERT_TRUE(WriteHTTPRequestText(p.sock, L"POST / HTTP/1.1", Headers({}), L"caf\u00e9", 0, nullptr));
        EXPECT_EQ(p.Sent(), "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\ncaf\xe9");
        // A content type from the caller replaces the default text/plain, whatever the case of its
        // name. The same Pair is used again, so Sent must return only the bytes since the previous
        // call.
        ASSERT_TRUE(WriteHTTPRequestText(p.sock, L"POST / HTTP/1.1", Headers({L"content-type: a/b"}), L"x", 0,
                                         nullptr));
        EXPECT_EQ(p.Sent(), "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-type: a/b\r\n\r\nx");
    }
    // Three ways to break a line: CR LF in the request line, a whole second request inside a
    // header, and a lone LF in a header.
    for (const auto& bad : {std::make_pair(L"GET /a\r\nX: 1 HTTP/1.1", L"A: b"),
                            std::make_pair(L"GET / HTTP/1.1", L"A: b\r\n\r\nGET /smuggled HTTP/1.1"),
                            std::make_pair(L"GET / HTTP/1.1", L"A: b\nC: d")}) {
        Pair p;
        EXPECT_FALSE(WriteHTTPRequest(p.sock, bad.first, Headers({bad.second}), nullptr, 0, 0, nullptr));
        // The refusal has to come before the first byte is written; otherwise the connection would
        // be left with half a request on it.
        EXPECT_EQ(p.Sent(), "");
    }
}

TEST(HTTPMessage, AnEarlyAnswerStopsTheBodyAndIsReported)
{
    const std::string body(4 << 20, 'x'); // more than the socket buffers hold
    {
        Pair p;
        // The answer is waiting before the send starts, so the outcome does not depend on thread
        // timing. Nobody reads the 4 MiB body, so only the early answer can end the send before
        // the wait limit.
        p.Write("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n");
        bool early = false;
        EXPECT_TRUE(WriteHTTPRequest(p.sock, L"POST / HTTP/1.1", Headers({}), body.data(),
                                     uint32_t(body.size()), kHTTPWatchEarlyAnswer, &early));
        // A true result does not mean that the whole body went out; the caller has to look at this
        // flag as well.
        EXPECT_TRUE(early);
        XStr status;
        XStrList headers;
        XMem got;
        // Noticing the early answer must not consume it: the normal read still finds the complete
        // status line.
        ASSERT_TRUE(ReadHTTPResponse(p.sock, status, headers, &got, kHTTPNoLength, nullptr, nullptr));
        EXPECT_STREQ(status.p, L"HTTP/1.1 413 Too Large");
    }
    {
        // Without the watch the send goes on until the wait limit.
        Pair p(200);
        p.Write("HTTP/1.1 413 Too Large\r\n\r\n");
        bool early = false;
        // With flags 0 the same waiting answer is ignored, the buffers fill up, and the call fails
        // after the 200 ms given to Pair.
        EXPECT_FALSE(WriteHTTPRequest(p.sock, L"POST / HTTP/1.1", Headers({}), body.data(),
                                      uint32_t(body.size()), 0, &early));
        EXPECT_FALSE(early);
    }
}

TEST(HTTPMessage, ResponseFraming)
{
    // The rows show how the end of a body is found. "gzip, chunked" has its chunk layer removed
    // and the inner bytes left as they are, while "chunked, gzip" is read raw until close. Chunk
    // sizes are hex, so 1000001 means 16,777,217 bytes, one more than 16 MiB. Two different
    // lengths, 5 and 6, are refused instead of one being picked.
    struct Case {
        const char* name;
        std::string wire;
        bool closes;      // the server closes after the bytes
        // A HEAD answer may announce 1234 bytes that never follow. Without this flag the reader
        // would wait for them.
        bool head;        // the request was HEAD
        // The most body bytes to accept. The limit acts differently by framing: with
        // Content-Length 10 and limit 4 the read succeeds with "0123", but a 5-byte chunk against
        // limit 3 fails the whole read.
        uint64_t limit;
        bool ok;
        std::string body;
        // True for a body that ended by close, since a close alone cannot show that everything
        // arrived, and for one shortened by the limit.
        bool incomplete;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, kHTTPNoLength, true,
         "hello", false},
        {"1.1 without length runs until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, false,
         kHTTPNoLength, true, "until close", true},
        {"1.0 without length", "HTTP/1.0 200 OK\r\n\r\nuntil close", true, false, kHTTPNoLength, true,
         "until close", true},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n\r\nabc", true, false, kHTTPNoLength, true,
         "abc", true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, false,
         kHTTPNoLength, true, "hello", false},
        {"chunk extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;a=b\r\nhello\r\n3 ;x\r\nabc\r\n0\r\n\r\n",
         false, false, kHTTPNoLength, true, "helloabc", false},
        {"chunked is the last coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
         false, false, kHTTPNoLength, true, "zz", false},
        {"chunked not last: until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw", true,
         false, kHTTPNoLength, true, "raw", true},
        {"chunk too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", true, false,
         kHTTPNoLength, false, "", false},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, false,
         kHTTPNoLength, false, "", false},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         true, false, kHTTPNoLength, false, "", false},
        {"chunked cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, false,
         kHTTPNoLength, false, "", false},
        {"chunked over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, false, 3, false, "", false},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, false, kHTTPNoLength, false, "",
         false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello", true, false, kHTTPNoLength, false,
         "", false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", true, false,
         kHTTPNoLength, false, "", false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, false, kHTTPNoLength, true, "", false},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, false, kHTTPNoLength, true, "",
         false},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false, true, kHTTPNoLength, true, "", false},
        {"100 continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
         false, kHTTPNoLength, true, "ok", false},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, false, 4, true,
         "0123", true},
        {"odd byte before the length", "HTTP/1.1 200 OK\r\nX-Name: caf\xe9\r\nContent-Length: 2\r\n\r\nok", false,
         false, kHTTPNoLength, true, "ok", false},
        {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", true, false, kHTTPNoLength, false, "", false},
        // A byte the text decoder cannot read does not vanish from the length.
        {"stray byte in the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\x8d\r\n\r\nhello", true, false,
         kHTTPNoLength, false, "", false},
        {"trailer fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
         false, false, kHTTPNoLength, true, "hello", false},
    };
    for (const auto& c : cases) {
        Pair p;
        p.Write(c.wire);
        // In the successful rows that leave the peer open, the reader must recognise the end from
        // the message itself; waiting for more would run into the time limit.
        if (c.closes)
            p.ClosePeer();
        XStr status;
        XStrList headers;
        XMem body;
        bool incomplete = false;
        XHTTPResponseEnd end;
        const bool ok =
            ReadHTTPResponse(p.sock, status, headers, &body, c.limit, nullptr, &incomplete, c.head, &end);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Body and flags are compared only after a successful read, so these columns mean nothing
        // in rows that expect failure.
        if (ok && c.ok) {
            EXPECT_EQ(Text(body), c.body) << c.name;
            EXPECT_EQ(incomplete, c.incomplete) << c.name;
            // BodyCut separates a body shortened by the limit from one that ran until close, since
            // both count as incomplete. The expected value is tied to the row's name, so renaming
            // that row means changing this string too.
            EXPECT_EQ(end.BodyCut, std::string(c.name) == "length over the limit") << c.name;
        }
    }

    // The status line and the headers of the answer after an interim one.
    Pair p;
    p.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nX-Name: caf\xe9\r\nContent-Length: 0\r\n\r\n");
    XStr status;
    XStrList headers;
    // Body, incomplete flag and early arguments may be null when the caller wants only the head.
    // The count of 2 below also shows that nothing of the interim answer ends up in the list.
    ASSERT_TRUE(ReadHTTPResponse(p.sock, status, headers, nullptr, kHTTPNoLength, nullptr, nullptr));
    EXPECT_STREQ(status.p, L"HTTP/1.1 404 Not Found");
    ASSERT_EQ(headers.Count(), 2);
    EXPECT_STREQ(headers[0].p, L"X-Name: caf\u00e9");
    // Decoded header text keeps every byte: one that is no UTF-8 makes the
    // line Windows-1252 instead of vanishing.
    XMem block;
    // One block holds a line that is not valid UTF-8 and one that is. The second must still decode
    // as UTF-8, so the fallback applies to single lines and not to the whole block.
    const std::string stray = "HTTP/1.1 200 OK\r\nX-Length: 5\x8d\r\nX-Text: \xc3\xa9\r\n\r\n";
    ASSERT_TRUE(block.Set(stray.data(), stray.size()));
    XStr first;
    ASSERT_TRUE(ParseHTTPHeaderBlock(block, first, headers));
    ASSERT_EQ(headers.Count(), 2);
    EXPECT_STRNE(headers[0].p, L"X-Length: 5");
    EXPECT_STREQ(headers[1].p, L"X-Text: \u00e9");
}

TEST(HTTPMessage, HeadAndLineLimits)
{
    // Builds a head of exactly total bytes, the closing blank line included. The prefix takes 20
    // bytes and the end 4, so 65536 needs 65512 letters. A total below 24 would wrap the unsigned
    // subtraction.
    auto head = [](size_t total) {
        std::string h = "HTTP/1.1 200 OK\r\nX: ";
        h += std::string(total - h.size() - 4, 'a');
        return h + "\r\n\r\n";
    };
    {
        Pair p;
        p.Write(head(65536));
        XMem block;
        XStr first;
        XStrList headers;
        ASSERT_TRUE(ReadHTTPHead(p.sock, block, first, headers, nullptr));
        EXPECT_EQ(block.dataLength, 65536u);
        EXPECT_STREQ(first.p, L"HTTP/1.1 200 OK");
    }
    {
        Pair p;
        // Writes from a second thread because the reader gives up before taking all 70000 bytes,
        // and a write on this thread could block with nobody reading.
        std::thread writer([&] { p.Write(head(70000)); });
        XMem block;
        EXPECT_FALSE(ReadHTTPHeaderBlock(p.sock, block, nullptr));
        p.ClosePeer();
        writer.join();
    }
    {
        Pair p;
        p.Write("abc\r\n\r\n" + std::string(300, 'x'));
        p.ClosePeer();
        XStr line;
        EXPECT_TRUE(ReadHTTPLineChecked(p.sock, nullptr, line));
        EXPECT_STREQ(line.p, L"abc");
        // A blank line is a successful read of empty text, which is how the end of a head is told
        // from a failure.
        EXPECT_TRUE(ReadHTTPLineChecked(p.sock, nullptr, line));
        EXPECT_STREQ(line.p, L"");
        EXPECT_FALSE(ReadHTTPLineChecked(p.sock, nullptr, line)); // 256 bytes without CR LF
        // This variant returns only the text, so a failed read looks the same as a blank line. Use
        // the checked one where the difference matters.
        EXPECT_STREQ(ReadHTTPLine(p.sock, nullptr).p, L"");
    }
}

TEST(HTTPMessage, HeaderLists)
{
    // The last entry spells its name with U+017F, which Unicode case folding turns into a plain s.
    // Names must therefore be compared with ASCII case rules only.
    XStrList h = Headers({L"Content-Type:  text/html ", L"set-cookie: a", L"Set-Cookie: b", L"Connection: Keep-Alive",
                          L"Content-Length: 42", L"Tran\u017ffer-Encoding: chunked"});
    XStr v;
    FindHTTPHeaderValue(v, h, L"content-type", L"none");
    EXPECT_STREQ(v.p, L"text/html");
    // The name may be given with its colon, and of two equal headers the first one wins.
    FindHTTPHeaderValue(v, h, L"Set-Cookie:", L"none");
    EXPECT_STREQ(v.p, L"a");
    FindHTTPHeaderValue(v, h, L"Content", L"none");
    EXPECT_STREQ(v.p, L"none"); // a name is a whole name
    EXPECT_TRUE(HasHTTPHeader(h, L"SET-COOKIE"));
    EXPECT_EQ(HTTPContentLength(h), 42u);
    EXPECT_TRUE(WantsKeepAlive(h, false));
    // A look-alike letter does not make a Transfer-Encoding header.
    EXPECT_FALSE(IsChunkedTransfer(h));
    // Removes both Set-Cookie lines in one call, which is why the second removal below finds
    // nothing and returns false.
    EXPECT_TRUE(RemoveHTTPHeader(h, L"set-cookie"));
    EXPECT_FALSE(HasHTTPHeader(h, L"Set-Cookie"));
    EXPECT_FALSE(RemoveHTTPHeader(h, L"set-cookie"));
    // Each line gets its CR LF, but the blank line that ends a head is left to the caller.
    EXPECT_STREQ(JoinHTTPHeaders(Headers({L"A: 1", L"B: 2"})).p, L"A: 1\r\nB: 2\r\n");

    EXPECT_EQ(HTTPContentLength(Headers({})), kHTTPNoLength);
    // An empty value counts as no length at all and not as 0, which would claim an empty body.
    EXPECT_EQ(HTTPContentLength(Headers({L"Content-Length:"})), kHTTPNoLength);
    EXPECT_FALSE(WantsKeepAlive(Headers({L"connection: close"}), true));
    // The second argument is the default, used when the Connection header says neither close nor
    // keep-alive.
    EXPECT_TRUE(WantsKeepAlive(Headers({L"Connection: upgrade"}), true));
    EXPECT_EQ(HTTPBodyLength(Headers({L"Content-Length: 7"}), 200, false), 7u);
    EXPECT_EQ(HTTPBodyLength(Headers({}), 200, false), kHTTPNoLength);
    // The true third argument gives 0 even though the header says 7; status 204 below gives 0
    // where a missing length would otherwise mean unknown.
    EXPECT_EQ(HTTPBodyLength(Headers({L"Content-Length: 7"}), 200, true), 0u);
    EXPECT_EQ(HTTPBodyLength(Headers({}), 204, false), 0u);
}

TEST(HTTPMessage, StartLines)
{
    XHTTPStatusLine s;
    EXPECT_FALSE(s.Parse(L"garbage"));
    ASSERT_TRUE(s.Parse(L"HTTP/1.1 302 Found Elsewhere"));
    EXPECT_STREQ(s.Protocol.p, L"HTTP/1.1");
    EXPECT_EQ(s.Code, 302);
    // The reason is everything after the code, inner spaces included. It may also be missing, as
    // in the 200 line below.
    EXPECT_STREQ(s.Reason.p, L"Found Elsewhere");
    EXPECT_TRUE(s.IsRedirect());
    ASSERT_TRUE(s.Parse(L"HTTP/1.0 200"));
    EXPECT_EQ(s.Code, 200);
    // The same object held a 302 before, so this shows that Parse replaces the earlier result.
    EXPECT_FALSE(s.IsRedirect());

    XStr parts[3];
    // Exactly two words are not enough here, since a request line needs method, target and
    // protocol.
    EXPECT_FALSE(SplitHTTPStartLine(L"GET /", parts));
    ASSERT_TRUE(SplitHTTPStartLine(L"GET /x HTTP/1.1", parts));
    // A request carries its protocol in the last part and a status line in the first, so the two
    // checks disagree on the same array.
    EXPECT_TRUE(IsHTTP11RequestProtocol(parts));
    EXPECT_FALSE(IsHTTP11StatusProtocol(parts));
    EXPECT_TRUE(IsHTTP11Line(L"GET /x HTTP/1.1"));
    EXPECT_TRUE(IsHTTP11Line(L"HTTP/1.1 200 OK"));
    EXPECT_FALSE(IsHTTP11Line(L"http/1.1 200 OK"));
    EXPECT_STREQ(HTTPLineProtocol(L"HTTP/1.0 404 Not Found").p, L"HTTP/1.0");
}

TEST(HTTPMessage, Urls)
{
    // A missing scheme means http on port 80, a missing path becomes "/", also in front of a bare
    // query, and the fragment is dropped because it is not sent to a server. Ports 0, 99999 and
    // "80x" make the whole URL fail.
    struct Case {
        const wchar_t* url;
        bool ok;
        const wchar_t* host;
        int port;
        const wchar_t* path;
        bool https;
    } cases[] = {
        {L"https://example.org", true, L"example.org", 443, L"/", true},
        {L"HTTP://example.org:8080/a/b.mp3?x=1#frag", true, L"example.org", 8080, L"/a/b.mp3?x=1", false},
        {L"example.org/x", true, L"example.org", 80, L"/x", false},
        {L"http://example.org?q=1", true, L"example.org", 80, L"/?q=1", false},
        {L"ftp://example.org/", false, L"", 0, L"", false},
        {L"http:///path", false, L"", 0, L"", false},
        {L"http://", false, L"", 0, L"", false},
        {L"http://h:99999/", false, L"", 0, L"", false},
        {L"http://h:80x/", false, L"", 0, L"", false},
        {L"http://evil.example:80@good.example/", false, L"", 0, L"", false},
        // User information is refused, never taken into the host.
        {L"http://user@example.org/x", false, L"", 0, L"", false},
        {L"https://u:p@example.org:8443/", false, L"", 0, L"", false},
        {L"http://h:0/", false, L"", 0, L"", false},
    };
    for (const auto& c : cases) {
        XHTTPURLParts u;
        EXPECT_EQ(u.Parse(c.url), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_STREQ(u.Host.p, c.host) << c.url;
        EXPECT_EQ(u.Port, c.port) << c.url;
        EXPECT_STREQ(u.Path.p, c.path) << c.url;
        EXPECT_EQ(u.Https != 0, c.https) << c.url;
    }

    XHTTPURLParts u;
    ASSERT_TRUE(u.Parse(L"http://h:8080/dir/My%20Song.mp3"));
    // A relative name replaces everything after the last slash of the path. A leading slash keeps
    // only scheme, host and port, and a double slash keeps only the scheme.
    EXPECT_STREQ(u.MakeAbsolute(L"next.mp3").p, L"http://h:8080/dir/next.mp3");
    EXPECT_STREQ(u.MakeAbsolute(L"/top").p, L"http://h:8080/top");
    EXPECT_STREQ(u.MakeAbsolute(L"//other.example/x").p, L"http://other.example/x");
    EXPECT_STREQ(u.FullURL().p, L"http://h:8080/dir/My%20Song.mp3");
    // Only the file name is decoded, turning %20 into a space; the full URL keeps its escapes so
    // that it can be requested again.
    EXPECT_STREQ(u.FileName().p, L"My Song.mp3");
    ASSERT_TRUE(u.Parse(L"https://h/"));
    // Port 443 is the default for https and is left out of the result, unlike 8080 above.
    EXPECT_STREQ(u.MakeAbsolute(L"a").p, L"https://h/a");
    EXPECT_TRUE(u.IsDefaultPort());

    // Broken escapes stay as written: %zz has no hex digits and %4 is cut short.
    EXPECT_STREQ(UrlDecode(L"a+b%20c%zz%4").p, L"a b c%zz%4");
    EXPECT_STREQ(UrlDecode(L"%C3%BC").p, L"\u00fc");
    EXPECT_STREQ(UrlDecode(L"%FC").p, L"\u00fc"); // not UTF-8: read as Windows-1252
    EXPECT_STREQ(UrlEncodeForm(L"a b-c.d_e&\u00fc").p, L"a+b-c.d_e%26%C3%BC");
}

} // namespace
