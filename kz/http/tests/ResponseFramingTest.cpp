// Response framing as both HTTP clients read it from a real server on
// 127.0.0.1 (the scripted peer, which sends each reply byte for byte and then
// reads the next request on the same connection): one table, three readers
// (KZ::httpRequest, the streaming XHTTPClient and its whole-response form).
// A refused reply is followed on its connection by the bytes of another
// reply, and an accepted one by nothing: whatever a client makes of a reply,
// its next request must get the server's answer to that request, never bytes
// left over from the one before.
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/http/XHTTPClient.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A complete reply whose length of 8 matches its body. If a client kept the connection after
// refusing the reply in front of it, the next request would read this as its answer and yield
// "SMUGGLED" instead of "second".
const std::string kSmuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";

// One reply and the verdict that the three readers must share. The body is compared just for
// accepted replies, so refused rows leave it empty.
struct FramingCase {
    const char* name;
    std::string wire;
    bool keep;        // the server keeps the connection after the bytes (else it closes)
    bool ok;          // the reply is accepted
    const char* body; // what an accepted reply delivers
};

// The position of a row is its address: Table publishes row i as /c<i> and the test asks for the
// same number, so both must work from the same vector.
std::vector<FramingCase> Cases()
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Chunks of 5 and 6 bytes make the 11 bytes of "hello world"; the zero chunk and the empty
    // line end the body.
    const std::string chunks = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    // Refused rows carry lengths that readers could take in two ways. With 5 and 13, the longer
    // one would swallow the 8 bytes that follow "hello". 9223372036854775808 is 2 to the 63rd, one
    // more than a signed 64-bit number holds. Where chunked is present but not last, the length of
    // 3 is ignored and the body runs to the close.
    return {
        {"one length", ok + "Content-Length: 5\r\n\r\nhello", true, true, "hello"},
        {"a list of lengths", ok + "Content-Length: 5, 50\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"the same length twice", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled, true,
         false, ""},
        {"differing lengths", ok + "Content-Length: 5\r\nContent-Length: 13\r\n\r\nhello" + kSmuggled, true, false,
         ""},
        {"a plus sign", ok + "Content-Length: +5\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"a minus sign", ok + "Content-Length: -5\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"beyond 63 bits", ok + "Content-Length: 9223372036854775808\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"beyond 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"an empty length", ok + "Content-Length:\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"a blank before the colon", ok + "Content-Length : 5\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"a length continued on a folded line", ok + "Content-Length: 5\r\n 0\r\n\r\nhello" + kSmuggled, true, false,
         ""},
        {"chunked overrides the length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunks,
         true, true, "hello world"},
        {"codings over two lines", ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         true, true, "hello world"},
        {"codings in one list", ok + "Transfer-Encoding: identity, , CHUNKED\r\n\r\n" + chunks, true, true,
         "hello world"},
        {"chunked not the final coding", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
                                            "Content-Length: 3\r\n\r\nuntil the close",
         false, true, "until the close"},
        {"a folded coding", ok + "Transfer-Encoding: gzip\r\n chunked\r\n\r\n" + chunks + kSmuggled, true, false, ""},
        {"no coding named", ok + "Transfer-Encoding: ,\r\n\r\n" + chunks + kSmuggled, true, false, ""},
        {"chunk extensions", ok + "Transfer-Encoding: chunked\r\n\r\n5;name=\"v;x\"\r\nhello\r\n6 ; a=b\r\n world\r\n0;z\r\n\r\n",
         true, true, "hello world"},
        {"trailer fields", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n",
         true, true, "hello"},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + ok +
                                      "Content-Length: 2\r\n\r\nok",
         true, true, "ok"},
        {"line ends without CR", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", true, true, "hello"},
        {"a CR inside a line", ok + "X: a\rContent-Length: 5\r\n\r\nhello" + kSmuggled, true, false, ""},
        {"no framing: until the close", ok + "\r\nuntil the close", false, true, "until the close"},
        {"a head cut by the close", ok + "Content-Le", false, false, ""},
        {"a head cut before its empty line", ok + "Content-Length: 5\r\n", false, false, ""},
    };
}

// The peer's table: /c<i> answers case i, /second the follow-up.
std::string Table(const std::vector<FramingCase>& cases)
{
    auto quote = [](const std::string& s) {
        std::string out;
        for (const char c : s) {
            // The cast keeps a byte above 0x7F from turning negative where char is signed, which
            // would send it into the control character branch.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20) {
                // An escape is 6 characters plus the terminating NUL, so 8 bytes are enough.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
        return out;
    };
    // The follow-up answer keeps its connection open, and its body is a word that no row of the
    // table delivers.
    std::string t = "{\"/second\": [{\"status\": 200, \"body\": \"second\", \"after\": \"keep\"}]";
    for (size_t i = 0; i < cases.size(); ++i)
        t += ",\"/c" + std::to_string(i) + "\": [{\"raw\": \"" + quote(cases[i].wire) + "\", \"after\": \"" +
             (cases[i].keep ? "keep" : "close") + "\"}]";
    return t + "}";
}

// Collects the body until read returns 0. The 7-byte buffer is shorter than "hello world", so
// longer bodies take several calls and have to continue correctly across chunk borders. A failure
// part-way leaves as an exception, which the test catches.
std::string KZBody(KZ::httpRequest& r)
{
    std::string out;
    char buf[7];
    while (const std::uint64_t got = r.read(buf, sizeof buf))
        out.append(buf, got);
    return out;
}

// Read returns 0 at the proper end and on failure alike, so the caller must look at BodyError
// afterwards to tell a whole body from a broken one.
std::string StreamBody(XHTTPClient& c)
{
    std::string out;
    char buf[7];
    for (uint32_t n; (n = c.Read(buf, sizeof buf, nullptr)) > 0;)
        out.append(buf, n);
    return out;
}

} // namespace

TEST(ResponseFraming, BothClientsFrameEveryReplyAlikeAndNothingCarriesOver)
{
    const std::vector<FramingCase> cases = Cases();
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(Table(cases)));
    for (size_t i = 0; i < cases.size(); ++i) {
        const FramingCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string url = peer.Url("/c" + std::to_string(i));
        {
            KZ::httpRequest r;
            r.keepAlive = true;
            r.connection.setTimeout(5.0);
            bool ok = true;
            std::string body;
            // Reading the body is inside the try as well, because a framing fault may show up
            // after the head was accepted. Both exception types count as refusal: a reply may be
            // malformed or may be cut off by the close.
            try {
                r.send(url.c_str(), "GET");
                body = KZBody(r);
            } catch (const KZ::httpRequest::invalid_reply&) {
                ok = false;
            } catch (const KZ::network_error&) {
                ok = false;
            }
            EXPECT_EQ(c.ok, ok) << "KZ";
            if (ok) {
                EXPECT_EQ(c.body, body) << "KZ";
            }
            // The same object is used again, so that a connection wrongly kept would be reused
            // here. The call is outside the try: an exception now fails the test.
            r.send(peer.Url("/second").c_str(), "GET");
            EXPECT_EQ("second", KZBody(r)) << "KZ";
        }
        {
            XHTTPClient s(nullptr, 5000);
            s.UseHTTP11();
            s.KeepAlive = 1;
            ASSERT_TRUE(s.SetURL(XStr(url)));
            bool ok = s.SendRequest(nullptr);
            std::string body;
            if (ok) {
                body = StreamBody(s);
                // An accepted head is half the verdict; BodyError has its final value once the
                // body has been read to its end.
                ok = s.BodyError == 0;
            }
            EXPECT_EQ(c.ok, ok) << "stream";
            if (ok) {
                EXPECT_EQ(c.body, body) << "stream";
            }
            ASSERT_TRUE(s.SetURL(XStr(peer.Url("/second"))));
            ASSERT_TRUE(s.SendRequest(nullptr)) << "stream";
            EXPECT_EQ("second", StreamBody(s)) << "stream";
        }
        {
            XHTTPClient w(nullptr, 5000);
            w.UseHTTP11();
            w.KeepAlive = 1;
            ASSERT_TRUE(w.SetURL(XStr(url)));
            // Transact reads the body too, so its result covers head and body together.
            const bool ok = w.Transact(nullptr);
            EXPECT_EQ(c.ok, ok) << "whole";
            if (ok) {
                EXPECT_EQ(c.body, std::string(reinterpret_cast<const char*>(w.ResponseBody.ptr),
                                              w.ResponseBody.dataLength))
                    << "whole";
            }
            // An exchange can leave KeepAlive at 0, so it is switched on again before the
            // follow-up.
            w.KeepAlive = 1;
            ASSERT_TRUE(w.SetURL(XStr(peer.Url("/second"))));
            ASSERT_TRUE(w.Transact(nullptr)) << "whole";
            EXPECT_EQ("second", std::string(reinterpret_cast<const char*>(w.ResponseBody.ptr),
                                            w.ResponseBody.dataLength))
                << "whole";
        }
    }
}
