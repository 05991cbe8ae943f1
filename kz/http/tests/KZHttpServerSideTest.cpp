// Server-side HTTP framing, header parameters and media types, and the
// multipart/form-data parser: byte-level cases on memory streams, then a
// small server built on the framing that real curl talks to.
#include "kz/core/KZExceptions.h"
#include "kz/core/KZSocketHandle.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/core/KZFileSystem.h"
#include "kz/http/KZMime.h"
#include "kz/http/KZMultipart.h"
#include "kz/net/KZAddress.h"
#include "kz/net/KZNetStream.h"
#include "kz/streams/KZCodecs.h"
#include "kz/streams/KZStreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestBytes.h"
#include "kz/tests/WebPeers.h"

namespace {

using Params = std::map<std::string, std::string>;

// A memory source that remembers how far it was read.
struct textIn {
    // The member text is declared before in, so it is initialised first, and in gets the pointer
    // and size of the member rather than of the moved-from argument t. Swapping the two
    // declarations would hand in a pointer from a string that does not exist yet.
    explicit textIn(std::string t) : text(std::move(t)), in(text.data(), text.size()) {}
    std::string text;
    KZ::fileInMemRef in;
    // Uses the read position as an index into text, so a test can check that a reader stopped
    // exactly at the end of its message and left the next one alone.
    std::string rest() { return text.substr(in.tell()); }
};

class stringOut final : public KZ::streamOut {
public:
    void write(const void* buf, std::uint64_t n) override { text.append(static_cast<const char*>(buf), n); }
    std::string text;
};

// Copies by length, so zero bytes in a body survive the conversion and random data can be
// compared.
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

} // namespace

// ---- heads --------------------------------------------------------------------------

TEST(KZHttpFraming, RequestHeadAndHeaders)
{
    textIn t("PUT /up/a%20b?x=1 HTTP/1.1\r\nHost: example\r\nX-Thing:\t  v1  \r\nx-thing: v2\r\n"
             "Content-Length: 5\r\nBare:\r\n\r\nhelloNEXT");
    KZ::httpRequestHead h;
    // The two limits are the longest line accepted and the highest number of header lines; the
    // five header lines here stay within ten.
    ASSERT_TRUE(h.read(t.in, 1024, 10));
    EXPECT_EQ("PUT", h.method);
    EXPECT_EQ("/up/a%20b?x=1", h.target);
    EXPECT_EQ("HTTP/1.1", h.version);
    EXPECT_EQ(5u, h.contentLength);
    EXPECT_EQ(nullptr, h.header("content-length")); // kept only as the number
    // One entry named as in the first line, holding the last value; trailing
    // blanks of a value stay.
    ASSERT_EQ(1u, h.headers.count("X-THING"));
    EXPECT_EQ("X-Thing", h.headers.find("x-thing")->first);
    EXPECT_STREQ("v2", h.header("X-THING"));
    EXPECT_STREQ("", h.header("bare"));
    EXPECT_EQ(nullptr, h.header("missing"));
    std::vector<std::uint8_t> body;
    h.readBody(t.in, body, 5); // exactly the limit
    EXPECT_EQ("hello", str(body));
    EXPECT_EQ("NEXT", t.rest());

    Params params;
    // The path comes back still percent-encoded, with the query cut off and put into params.
    EXPECT_EQ("/up/a%20b", h.splitTarget(params));
    EXPECT_EQ((Params{{"x", "1"}}), params);

    // The stream ends inside or before the request line: false, nothing set.
    for (const char* cut : {"", "GET / HT"}) {
        // One stream is empty and the other stops in the middle of the version. Both give false
        // rather than an exception, which lets a server loop treat a peer that has gone away as
        // the normal end of a connection.
        textIn e(cut);
        KZ::httpRequestHead idle;
        EXPECT_FALSE(idle.read(e.in, 1024, 10)) << cut;
        EXPECT_TRUE(idle.method.empty());
    }
}

TEST(KZHttpFraming, MalformedHeadsAreRefused)
{
    struct Case {
        const char* text;
        // Selects the exception: KZ::overflow for a number that does not fit its type,
        // KZ::invalid_input for the other malformed heads.
        bool overflow;
    };
    // 18446744073709551615 is 2^64 - 1: it fits 64 bits, yet it is refused as invalid input. One
    // more no longer fits and is reported as overflow. That header line has 36 characters, below
    // the limit of 40, so it is the value that fails and not the line length. The long request
    // line has 5 + 40 + 9 = 54 characters and does break the limit.
    const Case cases[] = {
        {"GET  / HTTP/1.1\r\n\r\n", false},                                 // four fields
        {"GET /\r\n\r\n", false},                                           // two fields
        {"GET / HTTP/1.1 extra\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 3\r\ncontent-LENGTH: 3\r\n\r\n", false}, // even equal
        {"GET / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", false}, // one line too many
        {"GET /0123456789012345678901234567890123456789 HTTP/1.1\r\n\r\n", false}, // line limit
    };
    for (const Case& c : cases) {
        textIn t(c.text);
        KZ::httpRequestHead h;
        if (c.overflow)
            EXPECT_THROW(h.read(t.in, 40, 3), KZ::overflow) << c.text;
        else
            EXPECT_THROW(h.read(t.in, 40, 3), KZ::invalid_input) << c.text;
    }
    // Three header lines pass the limit of three; the empty line does not count.
    textIn ok("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
    KZ::httpRequestHead h;
    EXPECT_TRUE(h.read(ok.in, 40, 3));
    EXPECT_EQ(3u, h.headers.size());
}

TEST(KZHttpFraming, ResponseHead)
{
    // The expected parts of a status line, which is put in front of one fixed header to form a
    // complete head.
    struct Case {
        const char* line;
        const char* version;
        std::uint32_t status;
        const char* reason;
    };
    // The reason is what remains of the line after the status, so it may hold blanks or be missing
    // altogether, as with 204.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "HTTP/1.1", 200, "OK"},
        {"HTTP/1.0 404 Not  Found", "HTTP/1.0", 404, "Not  Found"}, // inner blanks survive
        {"HTTP/1.1 204", "HTTP/1.1", 204, ""},
        {"HTTP/1.1 500  Oops", "HTTP/1.1", 500, "Oops"}, // a leading empty field is dropped
    };
    for (const Case& c : cases) {
        textIn t(std::string(c.line) + "\r\nServer: x\r\n\r\n");
        KZ::httpResponseHead h;
        h.read(t.in, 100, 10);
        EXPECT_EQ(c.version, h.version);
        EXPECT_EQ(c.status, h.status);
        EXPECT_EQ(c.reason, h.reason);
        EXPECT_STREQ("x", h.header("server"));
    }
    // The last entry is an empty stream. A reply head treats it as an error, whereas a request
    // head returns false for it, because a client that waits for a reply cannot take silence as a
    // normal end.
    for (const char* bad : {"HTTP/1.1\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", ""}) {
        textIn t(bad);
        KZ::httpResponseHead h;
        EXPECT_THROW(h.read(t.in, 100, 10), KZ::invalid_input) << bad;
    }
    // 4294967296 is 2^32, the first value that does not fit the 32-bit status.
    textIn big("HTTP/1.1 4294967296 Big\r\n\r\n");
    KZ::httpResponseHead h;
    EXPECT_THROW(h.read(big.in, 100, 10), KZ::overflow);
}

TEST(KZHttpFraming, KeepAlive)
{
    struct Case {
        const char* version;
        const char* connection; // null: no header
        bool keep;
    };
    // The header value is compared as a whole, without regard to case. When it matches neither
    // word the version decides: "close, foo" leaves an HTTP/1.1 connection open, and "keep-alive,
    // x" lets an HTTP/1.0 connection close.
    const Case cases[] = {
        {"HTTP/1.0", nullptr, false},       {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "close", false},       {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "CLOSE", false},       {"HTTP/1.1", "keep-alive", true},
        {"HTTP/1.1", "close, foo", true},   // a token list matches neither word
        {"HTTP/1.10", "keep-alive", true},  {"HTTP/1.10", nullptr, true}, // 1.10 is above 1.1
        {"HTTP/1.0", "keep-alive, x", false},
    };
    for (const Case& c : cases) {
        // The version is set by hand, so the decision is tested without parsing a head.
        KZ::httpMessageHead h;
        h.version = c.version;
        if (c.connection)
            h.setHeader("Connection", c.connection);
        EXPECT_EQ(c.keep, h.keepAlive()) << c.version << " " << (c.connection ? c.connection : "-");
    }
}

// ---- bodies ---------------------------------------------------------------------------

TEST(KZHttpFraming, LengthBodies)
{
    // This one head is used for the whole test and gathers fields on the way: first none, then a
    // length of 6, then a transfer coding on top of that length. The later cases depend on the
    // earlier assignments, so the steps cannot be reordered freely.
    KZ::httpMessageHead h;
    // Starts with old bytes, so the first check also shows that readBody empties the vector when
    // there is no body.
    std::vector<std::uint8_t> body{1, 2, 3};
    textIn none("left");
    h.readBody(none.in, body, 10); // neither length nor chunks: empty
    EXPECT_TRUE(body.empty());
    EXPECT_EQ("left", none.rest());

    h.contentLength = 6;
    textIn over("123456");
    EXPECT_THROW(h.readBody(over.in, body, 5), KZ::invalid_input);
    EXPECT_EQ("123456", over.rest()); // refused before anything was read

    // A body cut short is an error, never a shorter body.
    textIn cut("1234");
    EXPECT_THROW(h.readBody(cut.in, body, 10), KZ::invalid_input);

    // A coding the reader cannot frame is refused instead of taking the
    // length for the body.
    h.setHeader("Transfer-Encoding", "gzip, chunked");
    // The length of 6 is still set and the stream holds more than that, so a reader that fell back
    // on the length would succeed with the wrong bytes, "6\r\nabc".
    textIn coded("6\r\nabcdef\r\n0\r\n\r\n");
    EXPECT_THROW(h.readBody(coded.in, body, 100), KZ::invalid_input);

    // chunked (any case) wins over a Content-Length.
    h.setHeader("transfer-encoding", "Chunked");
    textIn chunked("6\r\nabcdef\r\n0\r\n\r\n");
    h.readBody(chunked.in, body, 100);
    EXPECT_EQ("abcdef", str(body));
}

// A request's Transfer-Encoding is read as the clients read a reply's: over
// all its lines and list members, in any case; chunked must be the last
// coding, and as nothing else can be undone here, the only one. A framing
// field that some readers would not see as one is refused.
TEST(KZHttpFraming, TransferCodingsOfARequest)
{
    // Tells at which step a request fails: while the head is read, or only when its body is asked
    // for.
    enum Outcome { headRefused, bodyRefused, chunkedBody };
    // Codings are collected over all lines and list members: an empty member and a parameter after
    // chunked do no harm, but gzip on one line and chunked on the next count as two codings. A
    // blank before the colon, or a line that starts with a blank, already fails in the head, since
    // skipping such a field could change where the body is thought to end.
    const struct Case {
        const char* fields;
        Outcome outcome;
        // Checked for the cases whose head is read successfully, even if the body is refused
        // later; the headRefused rows leave the loop before it is looked at.
        bool keepAlive;
    } cases[] = {
        {"Transfer-Encoding: CHUNKED\r\n", chunkedBody, true},
        {"Transfer-Encoding: chunked \r\n", chunkedBody, true},
        {"Transfer-Encoding: , chunked;x=1\r\n", chunkedBody, true},
        {"transfer-encoding: gzip\r\nTransfer-Encoding: chunked\r\n", bodyRefused, true},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", bodyRefused, true},
        {"Transfer-Encoding: chunked, gzip\r\n", bodyRefused, true},
        {"Transfer-Encoding: \r\n", bodyRefused, true},
        // The length beside a coding is ignored, and the connection ends.
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunkedBody, false},
        {"Transfer-Encoding : chunked\r\nContent-Length: 3\r\n", headRefused, true},
        {"Content-Length\t: 3\r\n", headRefused, true},
        {"Transfer-Encoding: gzip,\r\n x: chunked\r\n", headRefused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // The same chunked body follows each set of fields. If a Content-Length of 3 were
        // followed, the body would be "6\r\n" and the rest would be taken for the next request;
        // finding NEXT afterwards proves the right boundary.
        textIn t(std::string("POST /up HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n6\r\nabcdef\r\n0\r\n\r\nNEXT");
        KZ::httpRequestHead h;
        if (c.outcome == headRefused) {
            EXPECT_THROW(h.read(t.in, 1024, 10), KZ::invalid_input);
            continue;
        }
        ASSERT_TRUE(h.read(t.in, 1024, 10));
        // Asked before the body is read, so the answer has to come from the head alone.
        EXPECT_EQ(c.keepAlive, h.keepAlive());
        std::vector<std::uint8_t> body;
        if (c.outcome == bodyRefused) {
            EXPECT_THROW(h.readBody(t.in, body, 100), KZ::invalid_input);
            continue;
        }
        h.readBody(t.in, body, 100);
        EXPECT_EQ("abcdef", str(body));
        EXPECT_EQ("NEXT", t.rest());
    }
}

TEST(KZHttpFraming, ChunkedBodies)
{
    struct Good {
        const char* text;
        const char* body;
        const char* rest;
    };
    // Sizes are hexadecimal and may have leading zeros: 00A announces ten bytes. In the third case
    // the size 4 covers a, b, CR and LF, and the next CR LF is the one that closes the chunk, so
    // data is taken by count and not by searching for a line end.
    const Good good[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"3\r\nabc\r\n00A\r\n0123456789\r\n0\r\n\r\nGET", "abc0123456789", "GET"},
        {"4\r\nab\r\n\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nHTTP/1.1 200 OK\r\n", "ab\r\n",
         "HTTP/1.1 200 OK\r\n"},        // trailers are consumed; data may hold CR LF
        {"1\r\nz\r\n\r\n", "z", ""},    // an empty size line is the last chunk
        {"0\r\n", "", ""},              // the last chunk, then the end of the stream
    };
    for (const Good& g : good) {
        textIn t(g.text);
        // The stale byte must be gone afterwards: the reader replaces the content and does not
        // append to it.
        std::vector<std::uint8_t> body{9};
        KZ::readChunkedBody(t.in, body, 100);
        EXPECT_EQ(g.body, str(body)) << g.text;
        EXPECT_EQ(g.rest, t.rest()) << g.text;
    }
    // An empty size line counts as the last chunk, but a stream that ends where a size line should
    // start does not. Otherwise a connection lost between two chunks would pass for a complete
    // body.
    const char* bad[] = {
        "5;ext=1\r\nhello\r\n0\r\n\r\n", // extensions are refused
        "5 \r\nhello\r\n0\r\n\r\n",
        "5\r\nhello\n0\r\n\r\n", // LF alone after the data
        "5\r\nhelloXY0\r\n\r\n",
        "5\r\nhel",               // cut inside a chunk
        "5\r\nhello\r\n",         // cut where the next size line belongs
        "5\r\nhello\r\n3",        // cut inside a size line
        "g\r\n",
        "",
    };
    for (const char* b : bad) {
        textIn t(b);
        std::vector<std::uint8_t> body;
        EXPECT_THROW(KZ::readChunkedBody(t.in, body, 100), KZ::invalid_input) << b;
    }
    // Limits: exactly maxSize is accepted, one byte more refused before the
    // chunk is read; a size too large for 64 bits overflows.
    std::vector<std::uint8_t> body;
    // The limit applies to the sum of the chunks: 4 + 2 = 6 is just allowed.
    textIn exact("4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
    KZ::readChunkedBody(exact.in, body, 6);
    EXPECT_EQ("abcdef", str(body));
    // 4 + 3 = 7 exceeds the limit of 6. What is left starts at the data of the second chunk, so
    // its size line was read but none of its bytes.
    textIn over("4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    EXPECT_THROW(KZ::readChunkedBody(over.in, body, 6), KZ::invalid_input);
    EXPECT_EQ("efg\r\n0\r\n\r\n", over.rest());
    // The size is 2^64 - 1, equal to the limit passed in, so the limit does not rule it out, and
    // no data follows. The expected exception also excludes reserving the announced size up front,
    // which would fail with an error of the standard library instead.
    textIn huge("ffffffffffffffff\r\n");
    EXPECT_THROW(KZ::readChunkedBody(huge.in, body, ~std::uint64_t(0)), KZ::invalid_input);
    // Seventeen hexadecimal digits with the value 2^64, one more than 64 bits can hold.
    textIn wide("10000000000000000\r\n");
    EXPECT_THROW(KZ::readChunkedBody(wide.in, body, ~std::uint64_t(0)), KZ::overflow);
    // A size line longer than 4096 bytes.
    textIn longLine(std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n");
    // The 5000 zeros and the final 1 have the value 1, and the chunk after them is well formed, so
    // the length of the line is the only thing wrong.
    EXPECT_THROW(KZ::readChunkedBody(longLine.in, body, 100), KZ::invalid_input);
}

TEST(KZHttpFraming, ChunkedWritingRoundTrip)
{
    {
        // An empty source must still produce the last chunk and the empty line, or the receiver
        // would wait for more.
        textIn empty("");
        stringOut out;
        KZ::writeChunkedBody(empty.in, out);
        EXPECT_EQ("0\r\n\r\n", out.text);
    }
    // 40000 bytes make two full chunks and a shorter one: 16384 + 16384 + 7232.
    const std::string data = RandomBytes(40000, 7);
    textIn src(data);
    stringOut out;
    KZ::writeChunkedBody(src.in, out);
    // 16384 = 0x4000 per chunk from a source that has everything ready.
    EXPECT_EQ("4000\r\n", out.text.substr(0, 6));
    EXPECT_NE(std::string::npos, out.text.find("\r\n1c40\r\n")); // 40000 - 2 * 16384 = 0x1c40
    textIn back(out.text);
    std::vector<std::uint8_t> body;
    // The limit equals the data size, so one extra byte from the writer would make this throw.
    KZ::readChunkedBody(back.in, body, data.size());
    EXPECT_EQ(data, str(body));
    EXPECT_EQ("", back.rest());
}

TEST(KZHttpFraming, AborterEndsReading)
{
    // The readers take no aborter argument; the scope is what connects them to this one. Both
    // inputs below are well formed, so the abort is the only possible cause of an exception, and
    // it was fired before the first read began.
    KZ::aborter a;
    a.fire();
    KZ::aborterScope scope(&a);
    textIn head("GET / HTTP/1.1\r\nA: 1\r\n\r\n");
    KZ::httpRequestHead h;
    EXPECT_THROW(h.read(head.in, 100, 10), KZ::user_abort);
    textIn chunks("1\r\nx\r\n0\r\n\r\n");
    std::vector<std::uint8_t> body;
    EXPECT_THROW(KZ::readChunkedBody(chunks.in, body, 10), KZ::user_abort);
}

TEST(KZHttpFraming, QueriesAndTargets)
{
    Params p{{"old", "gone"}};
    // The query is split at & first and decoded afterwards, so %26 ends up as a & inside the value
    // of c. The empty item in && is skipped, the second a replaces the first, b gets an empty
    // value, %41%3D becomes the key "A=", and "=v" is stored under an empty key. The old entry in
    // p disappears.
    EXPECT_EQ("/a/b%20c", KZ::splitTarget("/a/b%20c?a=1&&b&a=2&c=x+y%26z&%41%3D=%3d&=v", p));
    EXPECT_EQ((Params{{"a", "2"}, {"b", ""}, {"c", "x y&z"}, {"A=", "="}, {"", "v"}}), p);
    // Without a question mark the parameters are cleared too, so nothing from the previous target
    // remains.
    EXPECT_EQ("/plain", KZ::splitTarget("/plain", p));
    EXPECT_TRUE(p.empty());
    EXPECT_EQ("", KZ::splitTarget("?q", p));
    EXPECT_EQ((Params{{"q", ""}}), p);

    Params added{{"keep", "1"}};
    // "skip=1&" has seven characters, so parsing starts at k. Only the first = separates key and
    // value, which leaves "v=w" as the value. Unlike splitTarget, parseQuery keeps the entries
    // that are already there.
    KZ::parseQuery(added, "skip=1&k=v=w", 7);
    EXPECT_EQ((Params{{"keep", "1"}, {"k", "v=w"}}), added);
    KZ::parseQuery(added, "x", 5); // start past the end adds nothing
    EXPECT_EQ(2u, added.size());
}

// ---- media types and header parameters ------------------------------------------------

TEST(KZMime, TypeTableAndExtensions)
{
    KZ::mimeTypeTable t;
    EXPECT_EQ(13u, t.size());
    // The lookup uses the extension of the last path component without regard to case. A dot in a
    // directory name does not count, a name that consists of an extension alone does, and unknown
    // or missing extensions give application/octet-stream.
    const char* cases[][2] = {
        {"/music/Song.MP3", "audio/mpeg"},   {"a.m4a", "audio/x-m4a"},
        {"a.mp4", "audio/mp4"},              {"x/y.Opus", "audio/opus"},
        {"cover.JPEG", "image/jpeg"},        {"page.htm", "text/html"},
        {"a.flac", "application/octet-stream"}, {"README", "application/octet-stream"},
        {"dir.mp3/file", "application/octet-stream"}, {".wav", "audio/wave"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c[1], t.typeFor(c[0])) << c[0];
    // An extension added in capitals is found in lower case, and adding one that is already known
    // replaces its type.
    t.add(".FLAC", "audio/flac");
    t.add(".mp3", "audio/mp3");
    EXPECT_STREQ("audio/flac", t.typeFor("a.flac"));
    EXPECT_STREQ("audio/mp3", t.typeFor("a.MP3"));

    // The result is the index of the dot, or the length of the text when the last component has
    // none: "a.b/c/txt" gives 9. Taking substr from that position is therefore valid in both
    // cases.
    EXPECT_EQ(5u, KZ::extensionPos("a/b/c.txt"));
    EXPECT_EQ(9u, KZ::extensionPos("a.b/c/txt"));
    EXPECT_EQ(3u, KZ::extensionPos("abc"));
    EXPECT_EQ(0u, KZ::extensionPos(".x"));
}

TEST(KZMime, HeaderValueParameters)
{
    struct Case {
        const char* text;
        const char* main;
        Params params;
    };
    // Quotes protect semicolons, equal signs and blanks, and are dropped from the value. A
    // backslash is no escape: in the second case it stays while the quote after it disappears. A
    // semicolon at the end adds an entry with an empty key and an empty value, and of two equal
    // keys the last one wins.
    const Case cases[] = {
        {"  text/plain  ", "text/plain", {}},
        {"form-data; name=\"field\"; filename=\"a;b \\\"c.txt\"", "form-data",
         {{"name", "field"}, {"filename", "a;b \\c.txt"}}},
        {"form-data; name=\"upload\"; filename=\"x;y.mp3\"", "form-data",
         {{"name", "upload"}, {"filename", "x;y.mp3"}}},
        {"text/html; charset=UTF-8;", "text/html", {{"charset", "UTF-8"}, {"", ""}}},
        {"a; k = \" spaced \" ; flag ; k2=\"x=y\"", "a", {{"k", " spaced "}, {"flag", ""}, {"k2", "x=y"}}},
        {"a; K=1; k=2; k=3", "a", {{"K", "1"}, {"k", "3"}}}, // keys keep their case
        {";x=1", "", {{"x", "1"}}},
    };
    for (const Case& c : cases) {
        // Both outputs start with old content, which must be replaced even when the new main value
        // is empty or there are no parameters.
        std::string main = "old";
        Params params{{"stale", "1"}};
        KZ::parseHeaderValue(c.text, main, params);
        EXPECT_EQ(c.main, main) << c.text;
        EXPECT_EQ(c.params, params) << c.text;
    }
    // Control characters are trimmed along with blanks, here the byte 1, the tab and the CR LF;
    // the blank between a and b stays.
    const char* padded = "\x01\t a b\r\n";
    EXPECT_EQ("a b", KZ::trimRange(padded, padded + 8));
    // An array with an explicit end is used because the range begins and ends with a zero byte,
    // which a C string could not carry. Those bytes are trimmed as well.
    const char zeros[] = {0, ' ', 'x', 0};
    EXPECT_EQ("x", KZ::trimRange(zeros, zeros + 4));
}

TEST(KZMime, TypeMatchingAndLists)
{
    // With the third argument true, an "x-" after the slash is ignored on either side; with false
    // the two types differ.
    EXPECT_TRUE(KZ::mimeTypeMatches("audio/x-flac", "audio/flac", true));
    EXPECT_TRUE(KZ::mimeTypeMatches("AUDIO/FLAC", "audio/x-flac", true));
    EXPECT_FALSE(KZ::mimeTypeMatches("audio/x-flac", "audio/flac", false));
    EXPECT_FALSE(KZ::mimeTypeMatches("audio/X-flac", "audio/flac", true)); // only lower-case x
    // The arguments are not interchangeable. Parameters of the first type are ignored if the
    // second has none, but parameters of the second must be present in the first. Type names
    // compare without case, parameter values with it.
    EXPECT_TRUE(KZ::mimeTypeMatches("text/plain; charset=utf-8", "TEXT/PLAIN", false));
    EXPECT_FALSE(KZ::mimeTypeMatches("TEXT/PLAIN", "text/plain; charset=utf-8", false));
    EXPECT_FALSE(KZ::mimeTypeMatches("text/plain; charset=UTF-8", "text/plain; charset=utf-8", false));
    EXPECT_TRUE(KZ::mimeTypeMatches("text/plain; a=1; b=2", "text/plain;b=2", false));
    EXPECT_FALSE(KZ::mimeTypeMatches("text/html", "text/plain", true));

    // Only a lower-case "x-" directly after the slash is removed. Text without a slash, or with an
    // x that no dash follows, comes back unchanged.
    EXPECT_EQ("audio/flac", KZ::normalizeMimeType("audio/x-flac"));
    EXPECT_EQ("audio/X-flac", KZ::normalizeMimeType("audio/X-flac"));
    EXPECT_EQ("x-foo", KZ::normalizeMimeType("x-foo"));
    EXPECT_EQ("a/x", KZ::normalizeMimeType("a/x"));
    EXPECT_TRUE(KZ::isExperimentalMimeType("application/x-"));
    EXPECT_FALSE(KZ::isExperimentalMimeType("x-application"));

    // Lists are separated by semicolons and compared without case. Empty entries are skipped, so
    // an empty value is not found even in ";;", and blanks are not trimmed from the value.
    EXPECT_TRUE(KZ::valueInList("Audio/MPEG", "audio/ogg;;audio/mpeg;"));
    EXPECT_FALSE(KZ::valueInList("audio/mpeg ", "audio/mpeg"));
    EXPECT_FALSE(KZ::valueInList("", ";;"));
    // Here the parameters and the blanks before them are cut off first. A value that starts with a
    // semicolon has an empty main part and so matches nothing.
    EXPECT_TRUE(KZ::mainValueInList("audio/mpeg  ; q=1", "audio/ogg;AUDIO/MPEG"));
    EXPECT_FALSE(KZ::mainValueInList(";audio/mpeg", "audio/mpeg"));
    // List entries include the dot, so "mp3" does not match song.mp3, and a name without an
    // extension does not match the empty entry after the last semicolon.
    EXPECT_TRUE(KZ::extensionInList("/m/Song.FLAC", ".mp3;.flac"));
    EXPECT_FALSE(KZ::extensionInList("/m.flac/song", ".flac"));
    EXPECT_FALSE(KZ::extensionInList("song", ".mp3;"));
    EXPECT_FALSE(KZ::extensionInList("song.mp3", "mp3"));
}

// ---- multipart/form-data ----------------------------------------------------------------

TEST(KZMultipart, Parts)
{
    // Text before the first delimiter and after the closing one is ignored. The line end before a
    // delimiter belongs to the delimiter and not to the data. The Content-Length of 8 counts CR,
    // LF, two dashes, XyZ and LF; those bytes are taken by number, so they are not searched for a
    // delimiter.
    const std::string body =
        "preamble text\r\n"
        "--XyZ\r\n"
        "content-disposition: form-data; name=\"title\"\r\n"
        "\r\n"
        "A\r\nB\r\n-XyZ\r\n"    // CR LF pairs inside the data
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a;b.mp3\"\r\n"
        "CONTENT-TYPE: audio/mpeg\r\n"
        "Content-Length: 8\r\n"
        "X-Ignored: 1\r\n"
        "\r\n"
        "\r\n--XyZ\n\r\n"                 // with a length, even a delimiter may be data
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=empty\r\n"
        "\r\n"
        "\r\n"
        "--XyZ--\r\nepilogue";
    // The boundary is passed without the two leading dashes that it has in the body.
    const auto parts = KZ::parseMultipartFormData(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                  body.size(), "XyZ");
    ASSERT_EQ(3u, parts.size());
    auto p = parts.begin();
    EXPECT_EQ("title", p->name);
    EXPECT_EQ("", p->filename);
    EXPECT_EQ("", p->contentType);
    EXPECT_EQ("A\r\nB\r\n-XyZ", str(p->data));
    ++p;
    EXPECT_EQ("file", p->name);
    EXPECT_EQ("a;b.mp3", p->filename);
    EXPECT_EQ("audio/mpeg", p->contentType);
    EXPECT_EQ("\r\n--XyZ\n", str(p->data));
    ++p;
    EXPECT_EQ("empty", p->name);
    EXPECT_TRUE(p->data.empty());

    // Only the closing delimiter: no parts.
    const std::string bare = "--b--\r\n";
    EXPECT_TRUE(
        KZ::parseMultipartFormData(reinterpret_cast<const std::uint8_t*>(bare.data()), bare.size(), "b").empty());
}

TEST(KZMultipart, FramingErrors)
{
    // The valid body from which the cases below depart. Parsing it first shows that their failures
    // come from the changes and not from the common part.
    const std::string good = "--b\r\nContent-Disposition: form-data; name=x\r\n\r\ndata\r\n--b--\r\n";
    auto parse = [](const std::string& s) {
        return KZ::parseMultipartFormData(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), "b");
    };
    EXPECT_EQ(1u, parse(good).size());
    struct Case {
        const char* what;
        std::string body;
        bool overflow = false;
    };
    // The cases with a length have no Content-Disposition, which is allowed, so the length is
    // their only fault. A length of 2 leaves "ta" where the line end has to be. 67108865 is one
    // more than 64 * 1024 * 1024.
    const Case cases[] = {
        {"no delimiter", "nothing here"},
        {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\ndata\r\n"},
        {"cut after a part", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\ndata\r\n--b\r\n"},
        {"delimiter with trailing blanks", "--b  \r\n\r\nx\r\n--b--\r\n"},
        {"attachment", "--b\r\nContent-Disposition: attachment; name=x\r\n\r\nd\r\n--b--\r\n"},
        {"capital form-data", "--b\r\nContent-Disposition: Form-Data; name=x\r\n\r\nd\r\n--b--\r\n"},
        {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nd\r\n--b--\r\n"},
        {"length too short", "--b\r\nContent-Length: 2\r\n\r\ndata\r\n--b--\r\n"},
        {"length past the end", "--b\r\nContent-Length: 60\r\n\r\ndata\r\n--b--\r\n"},
        {"length above the limit", "--b\r\nContent-Length: 67108865\r\n\r\ndata\r\n--b--\r\n"},
        {"length not a number", "--b\r\nContent-Length: 4a\r\n\r\ndata\r\n--b--\r\n"},
        {"length overflows", "--b\r\nContent-Length: 99999999999999999999\r\n\r\ndata\r\n--b--\r\n", true},
        {"no data end", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\ndata--b--"},
    };
    for (const Case& c : cases) {
        if (c.overflow)
            EXPECT_THROW(parse(c.body), KZ::overflow) << c.what;
        else
            EXPECT_THROW(parse(c.body), KZ::invalid_input) << c.what;
    }
    // An exact Content-Length and an uncapitalised header name are fine; the
    // closing delimiter needs its line end.
    EXPECT_THROW(parse("--b\r\ncontent-length: 4\r\n\r\ndata\r\n--b--"), KZ::invalid_input);
    // A single LF is enough as the line end after the closing delimiter, and the part is accepted
    // without a Content-Disposition.
    const auto parts = parse("--b\r\ncontent-length: 4\r\n\r\ndata\r\n--b--\n");
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ("data", str(parts.front().data));
}

// ---- a server on the framing, driven by curl ----------------------------------------------

namespace {

// One request as the server saw it.
struct seenRequest {
    // Counted from 1 by run() for each accepted connection, so two requests with the same number
    // came over the same connection.
    int connection;
    std::string method, path, version;
    Params params;
    KZ::httpHeaders headers;
    std::string body;
};

// Accepts connections on 127.0.0.1 one after the other and answers every
// request in chunked coding: /form with the parts of a multipart body (one
// line per part: name, file name, type, MD5 of the data), everything else
// with the MD5 of the body. A framing error is answered with 400.
class framingServer {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns. Port 0 lets the system choose a free port. The thread is started in the
    // body and not in the initialiser list, because m_mutex and m_seen are declared after m_thread
    // and must exist before run() uses them.
    framingServer()
    {
        m_listener.createTcp();
        m_listener.setReuseAddress(1);
        m_listener.bind(KZ::address::fromText("127.0.0.1", 0));
        m_listener.listen();
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: fire() makes the waiting thread leave with user_abort, join() waits until
    // it has finished, and only then is the listener closed, because run() uses it until the end.
    ~framingServer()
    {
        m_stop.fire();
        m_thread.join();
        m_listener.close();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_listener.localPort()) + path;
    }
    // Returns a copy made under the lock, since the server thread may add a request at the same
    // time.
    std::vector<seenRequest> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    // The body of the server thread. Connections are served strictly one after the other, so the
    // order of m_seen is the order in which requests were handled. Any standard exception other
    // than an abort ends just the current connection.
    void run()
    {
        KZ::aborterScope scope(&m_stop);
        try {
            for (int connection = 1;; ++connection) {
                // The thread rests here between connections. The wait runs inside the aborter
                // scope, so the destructor can end it even if no client ever connects.
                m_listener.wait(true, false);
                KZ::netStream conn;
                conn.socketHandle()->descriptor = m_listener.accept();
                conn.socketHandle()->setNonBlocking();
                conn.setTimeout(10.0);
                try {
                    serve(conn, connection);
                } catch (const KZ::user_abort&) {
                    // Has to come before the handler for std::exception and pass the abort on;
                    // swallowing it there would keep the loop running and the destructor would
                    // hang in join().
                    throw;
                } catch (const std::exception&) {
                }
            }
        } catch (const KZ::user_abort&) {
        }
    }

    void serve(KZ::netStream& conn, int connection)
    {
        for (;;) {
            // Head, body and reply are new for each request, so nothing from an earlier one on the
            // same connection can show up in the next.
            KZ::httpRequestHead head;
            std::vector<std::uint8_t> body;
            std::string reply;
            int status = 200;
            try {
                // False means that the peer ended the connection between requests, which needs no
                // answer and is not recorded.
                if (!head.read(conn, 8192, 100))
                    return;
                head.readBody(conn, body, 16 << 20);
            } catch (const KZ::invalid_input&) {
                // After a framing error it is unknown where the next request would start. The
                // status therefore also makes keep false below, and the connection ends after the
                // answer.
                status = 400;
            }
            // Built in the field order of seenRequest. The path stays empty at first because
            // splitTarget fills r.params while it returns the path. Refused requests are recorded
            // too, with whatever had been read.
            seenRequest r{connection, head.method, "", head.version, {}, head.headers, str(body)};
            r.path = head.splitTarget(r.params);
            if (status == 200 && r.path == "/form") {
                try {
                    std::string main;
                    Params params;
                    // header() gives null for a missing field, so an empty text takes its place.
                    KZ::parseHeaderValue(head.header("Content-Type") ? head.header("Content-Type") : "", main,
                                         params);
                    for (const KZ::formPart& p :
                         KZ::parseMultipartFormData(body.data(), body.size(), params["boundary"].c_str()))
                        reply += p.name + "|" + p.filename + "|" + p.contentType + "|" + Md5Hex(str(p.data)) + "\n";
                } catch (const KZ::invalid_input&) {
                    status = 400;
                }
            } else if (status == 200) {
                reply = head.method + " " + r.path + " " + Md5Hex(r.body) + "\n";
            }
            {
                // The request is stored before any byte of the answer is sent. Once curl has
                // received its reply, seen() is sure to contain the request, and the tests need no
                // further waiting.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(r);
            }
            const bool keep = status == 200 && head.keepAlive();
            const std::string top = "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n" +
                                    (keep ? "" : "Connection: close\r\n") + "\r\n";
            conn.write(top.data(), top.size());
            // An empty reply, as after an error, still goes out as a complete chunked body that
            // consists of the last chunk alone.
            KZ::streamInMemRef source(reply.data(), reply.size());
            KZ::writeChunkedBody(source, conn);
            if (!keep)
                return;
        }
    }

    KZ::socketHandle m_listener;
    KZ::aborter m_stop;
    std::thread m_thread;
    // Guards m_seen, which the server thread fills and the test thread reads.
    std::mutex m_mutex;
    std::vector<seenRequest> m_seen;
};

// Runs curl; its output (the body, or the -w text) comes back.
std::string curl(std::vector<std::string> args, int* exitCode = nullptr)
{
    // No "Expect: 100-continue": the server answers only whole requests.
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "20", "-H", "Expect:"});
    PeerProcess p;
    EXPECT_TRUE(p.Start(args));
    std::string out;
    // An empty line ends the loop, so output is read only up to its first blank line; the replies
    // of framingServer contain none. Each line gets its line end back.
    for (std::string line; !(line = p.ReadLine(20000)).empty();)
        out += line + "\n";
    const int rc = p.Wait();
    // A caller that passes exitCode judges the result itself; for the others a failing curl fails
    // the test.
    if (exitCode)
        *exitCode = rc;
    else
        EXPECT_EQ(0, rc);
    return out;
}

} // namespace

TEST(KZHttpFramingPeers, CurlRequestsAndUploads)
{
    TempDir dir;
    framingServer server;
    // Large enough to need many chunks and reads, yet well below the 16 MiB that the server
    // accepts.
    const std::string upload = RandomBytes(300000, 3);
    const std::string file = dir.Path() + "/upload.bin";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before curl opens it.
    std::ofstream(file, std::ios::binary) << upload;

    // Two requests on one HTTP/1.1 connection; the chunked replies are read
    // by curl.
    EXPECT_EQ("GET /a " + Md5Hex("") + "\nGET /b%20c " + Md5Hex("") + "\n",
              curl({server.url("/a?x=1&y=a%20b+c&x=2"), server.url("/b%20c")}));
    // A chunked upload and a length-framed one, then HTTP/1.0 without keep-alive.
    EXPECT_EQ("POST /up " + Md5Hex(upload) + "\n",
              curl({"--data-binary", "@" + file, "-H", "Transfer-Encoding: chunked", server.url("/up")}));
    // With -T curl sends a PUT and announces the file size, so this takes the path for
    // length-framed bodies.
    EXPECT_EQ("PUT /put " + Md5Hex(upload) + "\n", curl({"-T", file, server.url("/put")}));
    EXPECT_EQ("GET /x " + Md5Hex("") + "\nGET /y " + Md5Hex("") + "\n",
              curl({"-0", server.url("/x"), server.url("/y")}));

    // Two GETs, the chunked POST, the PUT and two HTTP/1.0 GETs make six, in the order of the
    // calls above.
    const auto seen = server.seen();
    ASSERT_EQ(6u, seen.size());
    EXPECT_EQ(seen[0].connection, seen[1].connection); // kept alive
    EXPECT_EQ((Params{{"x", "2"}, {"y", "a b c"}}), seen[0].params);
    EXPECT_EQ("HTTP/1.1", seen[0].version);
    EXPECT_EQ(1u, seen[2].headers.count("transfer-encoding"));
    // The body was sent in chunks, so equality with the file shows that the chunk framing was
    // removed completely.
    EXPECT_EQ(upload, seen[2].body);
    EXPECT_EQ(upload, seen[3].body);
    EXPECT_EQ("HTTP/1.0", seen[4].version);
    EXPECT_NE(seen[4].connection, seen[5].connection); // closed after an HTTP/1.0 request
}

TEST(KZHttpFramingPeers, CurlFormBodies)
{
    TempDir dir;
    framingServer server;
    const std::string song = RandomBytes(200000, 5);
    // Holds a line that starts with two dashes and ends with a line end of its own. The parser
    // must compare the whole boundary and remove just the one CR LF that precedes the delimiter.
    const std::string notes = "line 1\r\nline 2\r\n--not a delimiter\r\n";
    std::ofstream(dir.Path() + "/song.mp3", std::ios::binary) << song;
    std::ofstream(dir.Path() + "/notes.txt", std::ios::binary) << notes;

    // The file name with a semicolon is quoted because curl itself separates the options of -F
    // with semicolons. No type is given for notes.txt, so curl derives text/plain from the
    // extension. The plain fields carry neither file name nor type, which leaves those columns
    // empty in the reply.
    const std::string reply =
        curl({"-F", "title=Blue in Green", "-F", "song=@" + dir.Path() + "/song.mp3;type=audio/mpeg", "-F",
              "notes=@" + dir.Path() + "/notes.txt;filename=\"my notes;v2.txt\"", "-F", "empty=",
              server.url("/form")});
    EXPECT_EQ("title|||" + Md5Hex("Blue in Green") + "\n" + "song|song.mp3|audio/mpeg|" + Md5Hex(song) + "\n" +
                  "notes|my notes;v2.txt|text/plain|" + Md5Hex(notes) + "\n" + "empty|||" + Md5Hex("") + "\n",
              reply);

    // A body that is not multipart is refused with 400.
    EXPECT_EQ("400\n", curl({"-o", "/dev/null", "-w", "%{http_code}\\n", "-H",
                             "Content-Type: multipart/form-data; boundary=zz", "--data-binary", "plain",
                             server.url("/form")}));
}
