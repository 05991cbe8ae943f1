/*
 * Exercises the server client and the actions built on it, mostly against a scripted server on
 * loopback addresses. Such a test hands CZPeer a JSON table of replies, keyed by action name or
 * `*`, makes its calls, and then compares both the results and the raw requests the peer logged.
 * Replies are used up in table order, so the order of calls in a test matters. Other tests use an
 * unused port, a socket pair or the settings store instead. Settings sit in the shared
 * CZServerConfig() object, which several tests change in place.
 */
#include "kz/server/CZServer.h"
#include "kz/server/CZServerActions.h"
#include "base/settings/XRegistry.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/XEvent.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/ScriptedCZServer.h"

namespace {

// One logged request: the loopback address it arrived at and its raw bytes, headers and body
// together.
struct Request
{
    std::string address;
    std::string bytes;
};

// The scripted Cadenzio server on one port of one or more loopback addresses.
struct CZPeer : cztest::ScriptedCZServer
{
    using ScriptedCZServer::ScriptedCZServer;

    std::vector<Request> Requests() const
    {
        std::vector<Request> out;
        for (auto& [name, bytes] : LoggedRequests())
            out.push_back({name.substr(5, name.size() - 9), bytes});
        return out;
    }

    // Tests that let the client choose its server pass in the logged address, as the Host line
    // names the server actually used.
    std::string HostLine(const char* address = "127.0.0.1") const
    {
        return std::string("Host: ") + address + ":" + std::to_string(port) + "\r\n";
    }
};

std::string bodyOf(const std::string& request)
{
    // The first blank line ends the headers; the 4 skips its CR LF CR LF. A request without one
    // yields an empty body.
    const size_t p = request.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : request.substr(p + 4);
}

std::string bytes(const XMem& m)
{
    // Built from pointer and size, so zero bytes inside a picture or record survive the
    // comparison.
    return std::string(reinterpret_cast<const char*>(m.ptr), m.size);
}

TEST(CZServer, Crc32AndStatusTable)
{
    // 0xCBF43926 is the well-known check value of CRC-32 over these nine digits.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("", 0), 0u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);

    // Only 200 maps to code 0 with no text. Statuses without a message of their own, here 500 and
    // 0, fall back to the general one with the number filled in.
    struct Case {
        int64_t status;
        uint32_t code;
        const wchar_t* message;
    } cases[] = {
        {200, 0, L""},
        {601, 1, L"Software too old, please update."},
        {604, 1, L"No such account, please check the email address."},
        {606, 1, L"Invalid password."},
        {608, 1, L"User blocked for 24 hours, please try again later."},
        {609, 1, L"User account already exists."},
        {500, 1, L"Unexpected failure, please try again later [code: 500]."},
        {0, 1, L"Unexpected failure, please try again later [code: 0]."},
    };
    for (const auto& c : cases) {
        const CZServerResult r = CZServerResultFromStatus(c.status);
        EXPECT_EQ(r.Status, c.code) << c.status;
        EXPECT_STREQ(r.Message.p, c.message) << c.status;
    }
}

TEST(CZServer, HeaderLinesAreSanitised)
{
    CZServerRequest req(L"Act");
    // CR and LF each turn into one space, so CR LF leaves two spaces and the lone LF one. The
    // smuggled action stays inside the value of Name instead of becoming a header line.
    req.AddHeader(L"Name", L"a\r\nCZACTION:Evil\nb");
    // The token is set after AddHeader here, but the expected text puts it last because of how the
    // header is put together, not because of this order.
    req.SendToken = 1;
    EXPECT_STREQ(req.HeaderText().p,
                 L"CZACTION:Act\r\nCLIENT-VERSION:100.0.0.0\r\nName:a  CZACTION:Evil b\r\nToken:00000000");
    CZServerHostName(3); // pattern substitution never formats with the pattern
    CZServerConfig().HostPattern = L"%s-%d.example";
    EXPECT_STREQ(CZServerHostName(12).p, L"%s-12.example");
}

// A request with a body goes out as POST, one without as GET. The POST's Content-Length is 11:
// nine body bytes plus the closing CR LF, which the checksum leaves out. Both texts are compared
// in full, so a change in header order or spacing fails here.
TEST(CZServerPeer, PostAndGetBytesOnTheWire)
{
    CZPeer peer(R"J({"*": [{"status": 200, "body": "ok", "headers": ["CRCList: {crc}"]}]})J");
    ASSERT_NE(peer.port, 0);
    {
        CZServerRequest req(L"StoreFingerPrint");
        req.FirstServerOnly = 1;
        req.SendToken = 1;
        req.AddHeader(L"Extra", L"v");
        // Same nine digits as in the checksum test, so the expected Content-CRC is the known
        // CBF43926.
        req.SetBody("123456789", 9);
        const CZServerResult r = req.Send();
        EXPECT_EQ(r.Status, 0u);
        XMem body;
        const uint32_t crc = uint32_t(FindHeaderTrimmed(req, "CRCList:", true, 0).ToInt64());
        EXPECT_EQ(req.ReadBodyChecked(body, crc).Status, 0u);
        EXPECT_EQ(bytes(body), "ok");
    }
    {
        CZServerRequest req(L"Ping");
        req.FirstServerOnly = 1;
        EXPECT_EQ(req.Send().Status, 0u);
    }
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].bytes, "POST HTTP/1.0\r\nUser-Agent: CZ Client\r\n" + peer.HostLine() +
                                 "CZACTION:StoreFingerPrint\r\nCLIENT-VERSION:100.0.0.0\r\nExtra:v\r\n"
                                 "Content-CRC:CBF43926\r\nToken:00000000\r\nContent-Length: 11\r\n\r\n"
                                 "123456789\r\n");
    EXPECT_EQ(reqs[1].bytes, "GET HTTP/1.0\r\nUser-Agent: CZ Client\r\n" + peer.HostLine() +
                                 "CZACTION:Ping\r\nCLIENT-VERSION:100.0.0.0\r\n\r\n");
}

TEST(CZServerPeer, ServerRotationAndFirstServerOnly)
{
    CZPeer peer(R"J({"*": [{"status": 200}]})J");
    ASSERT_NE(peer.port, 0);
    // Without FirstServerOnly the client may pick any server. The test does not fix which ones,
    // only that twelve requests reach more than one address.
    for (int i = 0; i < 12; ++i) {
        CZServerRequest req(L"Ping");
        EXPECT_EQ(req.Send().Status, 0u);
    }
    std::set<std::string> seen;
    for (const auto& r : peer.Requests()) {
        seen.insert(r.address);
        // Every request names the server it went to.
        EXPECT_NE(r.bytes.find(peer.HostLine(r.address.c_str())), std::string::npos);
    }
    EXPECT_GT(seen.size(), 1u);

    for (int i = 0; i < 5; ++i) {
        CZServerRequest req(L"Ping");
        req.FirstServerOnly = 1;
        EXPECT_EQ(req.Send().Status, 0u);
    }
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 17u);
    // The log keeps growing over the whole test: entries 0 to 11 come from the first loop, 12 to
    // 16 from the five requests bound to the first server.
    for (size_t i = 12; i < reqs.size(); ++i)
        EXPECT_EQ(reqs[i].address, "127.0.0.1");
}

TEST(CZServerPeer, UnreachableServersGiveCouldNotConnect)
{
    // No peer is started; the test counts on nothing listening at the chosen port. The 1 ms pause
    // keeps the retries from slowing the run.
    CZServerSettings& cfg = CZServerConfig();
    cfg.HostPattern = L"127.0.0.%d";
    cfg.Port = FreeLocalPort();
    cfg.RetryPauseMs = 1;
    CZServerRequest req(L"Ping");
    const CZServerResult r = req.Send();
    EXPECT_EQ(r.Status, 3u);
    EXPECT_STREQ(r.Message.p, L"Could not connect");
    // A failed send must not leave a socket behind in the request.
    EXPECT_EQ(req.Socket, 0);
}

// Each way a reply can fail says what happened: a reply cut short, a body
// whose checksum does not match, no answer at all, an answer that is no HTTP
// reply, a status the server answered.
TEST(CZServerPeer, RepliesThatBreakTheExchange)
{
    // Rows are used in order, one per request. Status 3 goes with replies that are cut, damaged,
    // stalled or carry an unusable length; status 1 with a connection closed unanswered, an answer
    // that is not HTTP, and a status other than 200. Both are odd, so callers testing the low bit
    // see a failure either way.
    struct Case {
        const char* reply;
        uint32_t sendStatus;
        const wchar_t* sendMessage;
        uint32_t bodyStatus;  // of ReadBodyChecked when the send succeeded
        const wchar_t* bodyMessage;
    } cases[] = {
        {R"J({"status": 200, "body": "abcdef", "headers": ["CRCList: {crc}"]})J", 0, L"", 0, L""},
        {R"J({"status": 200, "body": "abcdef", "headers": ["CRCList: {crc}"], "fault": "badcrc"})J", 0, L"", 3,
         L"The reply was damaged (its checksum does not match)"},
        {R"J({"status": 200, "body": "abcdef", "headers": ["CRCList: {crc}"], "fault": "cut"})J", 3,
         L"Connection interrupted", 0, L""},
        {R"J({"status": 200, "body": "abcdef", "fault": "hugelen"})J", 3, L"Could not connect", 0, L""},
        {R"J({"status": 200, "body": "abcdef", "fault": "neglen"})J", 3, L"Could not connect", 0, L""},
        {R"J({"status": 200, "fault": "stall", "stall_seconds": 3})J", 3, L"Could not connect", 0, L""},
        {R"J({"fault": "close"})J", 1, L"The server closed the connection without answering", 0, L""},
        {R"J({"raw": "<html>Sign in first</html>"})J", 1, L"The server's answer is no HTTP reply", 0, L""},
        {R"J({"status": 606, "body": "x"})J", 1, L"Invalid password.", 0, L""},
        {R"J({"status": 503, "body": "x"})J", 1, L"Unexpected failure, please try again later [code: 503].", 0, L""},
    };
    // One server answers each request with the next reply of the table.
    std::string table = R"J({"*": [)J";
    // `&c == cases` holds for the first row alone, so a comma goes in front of each later one and
    // the JSON list stays valid.
    for (const auto& c : cases)
        table += std::string(&c == cases ? "" : ",") + c.reply;
    CZPeer peer(table + "]}");
    ASSERT_NE(peer.port, 0);
    // Shorter than the 3-second stall in the table, so the client gives up before the server moves
    // on.
    CZServerConfig().ReceiveTimeoutMs = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        CZServerRequest req(L"Act");
        req.FirstServerOnly = 1;
        const CZServerResult r = req.Send();
        EXPECT_EQ(r.Status, c.sendStatus);
        EXPECT_STREQ(r.Message.p, c.sendMessage);
        if (r.Status == 0) {
            XMem body;
            const uint32_t crc = uint32_t(FindHeaderTrimmed(req, "CRCList:", true, 0).ToInt64());
            const CZServerResult b = req.ReadBodyChecked(body, crc);
            EXPECT_EQ(b.Status, c.bodyStatus);
            EXPECT_STREQ(b.Message.p, c.bodyMessage);
            // A body that fails its checksum must not be handed out, not even in part.
            EXPECT_EQ(bytes(body), b.Status == 0 ? "abcdef" : "");
        }
    }
    // One logged request per row shows that no failure here led to a second request, which would
    // also have shifted the later rows onto the wrong replies.
    EXPECT_EQ(peer.Requests().size(), sizeof cases / sizeof cases[0]);
}

// A reply in a transfer coding is framed as the HTTP clients frame it: the
// codings of every line, in any case, chunked decoded when it is the last
// (a Content-Length beside it does not count), a cut or broken chunked body
// an interrupted connection, a framing that cannot be trusted a failure.
TEST(CZServerPeer, RepliesInATransferCoding)
{
    // The sizes count the closing CR LF that is cut from the result: chunks of 3 and 5 bytes carry
    // `abc` and `def` CR LF, 8 bytes in all, and leave `abcdef`. In the second row the single
    // chunk of 8 wins over Content-Length 3, and a trailer follows the last chunk. The failing
    // rows are a chunk of 8 that brings only 3 bytes, a size that is no hex number, a space before
    // the colon, and a repeated Content-Length, refused even though both values agree.
    struct Case {
        const char* reply;   // JSON text of the raw reply
        uint32_t sendStatus;
        const wchar_t* sendMessage;
        // Null where the send itself must fail, so that no body is read.
        const char* body;
    } cases[] = {
        {R"J("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndef\r\n\r\n0\r\n\r\n")J", 0, L"",
         "abcdef"},
        {R"J("HTTP/1.0 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n\r\n)J"
         R"J(8\r\nabcdef\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n")J",
         0, L"", "abcdef"},
        {R"J("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc")J", 3, L"Connection interrupted", nullptr},
        {R"J("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")J", 3,
         L"Connection interrupted", nullptr},
        {R"J("HTTP/1.0 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 8\r\n\r\nabcdef\r\n")J", 3,
         L"Could not connect", nullptr},
        {R"J("HTTP/1.0 200 OK\r\nContent-Length: 8\r\nContent-Length: 8\r\n\r\nabcdef\r\n")J", 3,
         L"Could not connect", nullptr},
    };
    std::string table = R"J({"*": [)J";
    // `reply` already holds a quoted JSON string, so it goes in as the value of `raw` without
    // further quotes.
    for (const auto& c : cases)
        table += std::string(&c == cases ? "" : ",") + R"J({"raw": )J" + c.reply + "}";
    CZPeer peer(table + "]}");
    ASSERT_NE(peer.port, 0);
    for (const auto& c : cases) {
        CZServerRequest req(L"Act");
        req.FirstServerOnly = 1;
        const CZServerResult r = req.Send();
        EXPECT_EQ(r.Status, c.sendStatus) << c.reply;
        EXPECT_STREQ(r.Message.p, c.sendMessage) << c.reply;
        if (c.body) {
            XMem body;
            // These replies carry no checksum header, hence ReadBody and not ReadBodyChecked.
            EXPECT_EQ(req.ReadBody(body).Status, 0u) << c.reply;
            EXPECT_EQ(bytes(body), c.body) << c.reply;
        }
    }
}

TEST(CZServerPeer, OneDeadlineBoundsARequestAndASuggestion)
{
    // A server that takes the request and then says nothing for long.
    CZPeer peer(R"J({"*": [{"fault": "stall", "stall_seconds": 60}]})J");
    ASSERT_NE(peer.port, 0);
    CZServerSettings& cfg = CZServerConfig();
    // The settings are shared by the whole program, so the old values are put back at the end.
    const CZServerSettings saved = cfg;
    // Each wait alone would allow 30 s; the whole request has half a second.
    cfg.ReceiveTimeoutMs = 30000;
    cfg.SuggestionTimeoutMs = 30000;
    cfg.RequestDeadlineMs = 500;
    cfg.SuggestionDeadlineMs = 500;
    const auto start = std::chrono::steady_clock::now();
    CZServerRequest req(L"Act");
    req.FirstServerOnly = 1;
    const CZServerResult r = req.Send();
    EXPECT_EQ(r.Status, 3u);
    // The bound lies well above the half second allowed, to bear a slow machine, yet below 30 s,
    // so running into a single idle limit would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

    const auto again = std::chrono::steady_clock::now();
    XStrList list;
    // A leftover entry shows that the list is emptied even when no answer comes.
    list.Add(L"stale");
    GetSuggestion(L"artist", L"x", list, nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(15));
    cfg = saved;
}

TEST(CZServerPeer, EmptyReplyBodyLeavesOutputAlone)
{
    // A length of 2 covers just the closing CR LF, so the payload is empty. ReadBody then reports
    // success without touching the buffer, and `keep` must still be there. Callers that reuse a
    // buffer have to clear it themselves.
    CZPeer peer(R"J({"*": [{"status": 200, "length": 2}]})J");
    ASSERT_NE(peer.port, 0);
    CZServerRequest req(L"Act");
    req.FirstServerOnly = 1;
    ASSERT_EQ(req.Send().Status, 0u);
    EXPECT_EQ(req.ContentLength(), 2);
    XMem out;
    out.Set("keep", 4);
    EXPECT_EQ(req.ReadBody(out).Status, 0u);
    EXPECT_EQ(bytes(out), "keep");
}

TEST(ReadServerBody, BodySplitAcrossReads)
{
    // Head first, then the rest of the body arrives on a second read.
    int sv[2];
    // Two connected ends without a network: the client socket takes sv[0], while the test writes
    // the server's side into sv[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    XTCPSocket s;
    ASSERT_TRUE(s.Attach(sv[0], "", 1000));
    // The 13 announced bytes are `hello`, ` world` and CR LF: 5 + 6 + 2. The first five arrive
    // together with the headers, so the body reader has to start from bytes already received.
    const std::string head = "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 13\r\n\r\nhello";
    ASSERT_EQ(::write(sv[1], head.data(), head.size()), ssize_t(head.size()));
    ASSERT_TRUE(s.ReadResponse(3, 0, nullptr));
    // Writes from a second thread because ReadServerBody blocks this one. It sends 7 of the
    // remaining 8 bytes and closes, so the reader meets the end of the stream after 12 bytes.
    std::thread writer([&] {
        ::usleep(20000);
        const std::string rest = " world\r\n";
        (void)::write(sv[1], rest.data(), rest.size() - 1); // one byte short
        ::close(sv[1]);
    });
    XMem out;
    // The announced length is not reached: the partial body is discarded.
    EXPECT_FALSE(ReadServerBody(out, 13, s, false, 0));
    // The thread uses `sv` by reference and must have ended before the test returns; destroying a
    // joinable std::thread would also end the program.
    writer.join();
    EXPECT_EQ(out.size, 0u);
}

// ---- actions ----

TEST(CZServerActions, MatchAlbumsByName)
{
    // Only the lines for 0 and 2 can be stored. -1 and 7 lie outside the three albums, `1,a,b`
    // splits into three parts and `nonsense` into one, so album 1 keeps its empty ArtID.
    CZPeer peer(R"J({"MatchAlbumsByName": [{"status": 200, "headers": ["CRCList:{crc}"],
        "body": "0,ART-0\r\n-1,EVIL\r\n7,EVIL\r\n1,a,b\r\n2,ART-\u00e9\r\nnonsense"}]})J");
    ASSERT_NE(peer.port, 0);
    XObjNoName<CZAlbumNameEntry> albums;
    const wchar_t* names[] = {L"Ab", L"X", L"\U0001F600"};
    for (int i = 0; i < 3; ++i) {
        CZAlbumNameEntry* e = albums.New();
        e->Name = names[i];
        // Lies above 32 bits on purpose: only 7, 8 and 9 may appear in the records.
        e->Number = 0x100000000LL + 7 + i;
    }
    const CZServerResult r = MatchAlbumsByNameRequest(albums);
    EXPECT_EQ(r.Status, 0u);
    EXPECT_STREQ(albums.GetAt(0)->ArtID.p, L"ART-0");
    EXPECT_STREQ(albums.GetAt(1)->ArtID.p, L"");
    EXPECT_STREQ(albums.GetAt(2)->ArtID.p, L"ART-\u00e9");

    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The lengths are given because the records are full of zero bytes: 12 bytes of fixed fields
    // plus 4 for `Ab`, or plus 2 for a single character. The last name keeps only its low 16 bits,
    // F600, sent as 00 F6.
    const std::string body = std::string("\0\0\0\0\x07\0\0\0\x04\0\0\0A\0b\0", 16) +
                             std::string("\x01\0\0\0\x08\0\0\0\x02\0\0\0X\0", 14) +
                             std::string("\x02\0\0\0\x09\0\0\0\x02\0\0\0\x00\xF6", 14);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", Crc32(body.data(), uint32_t(body.size())));
    // The action does not bind itself to the first server, so the Host line is built from the
    // logged address. The length is 44 record bytes plus CR LF, 46.
    EXPECT_EQ(reqs[0].bytes, "POST HTTP/1.0\r\nUser-Agent: CZ Client\r\n" + peer.HostLine(reqs[0].address.c_str()) +
                                 "CZACTION:MatchAlbumsByName\r\nCLIENT-VERSION:100.0.0.0\r\nContent-CRC:" + crc +
                                 "\r\nToken:00000000\r\nContent-Length: " + std::to_string(body.size() + 2) +
                                 "\r\n\r\n" + body + "\r\n");

    XObjNoName<CZAlbumNameEntry> none;
    EXPECT_EQ(MatchAlbumsByNameRequest(none).Status, 0u);
    // Still one request: an empty list succeeds without contacting the server.
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(CZServerActions, ReturnAlbumArt)
{
    // One reply per call below: a good picture, a damaged one, then a refusal. The first body
    // contains CR LF and a zero byte, which must come through unchanged.
    CZPeer peer(R"J({"ReturnAlbumArt": [
        {"status": 200, "headers": ["CRCArt: {crc}", "ResWidth: 300", "ResHeight:200"], "body_hex": "89504e470d0a1a0a00ff"},
        {"status": 200, "headers": ["CRCArt: {crc}"], "body_hex": "0102", "fault": "badcrc"},
        {"status": 601}]})J");
    ASSERT_NE(peer.port, 0);
    // Start at 1 so that the values checked later must have been written by the call.
    uint32_t w = 1, h = 1;
    XMem pic;
    CZServerResult r = ReturnAlbumArtRequest(L"id-1\r\nCZACTION:Evil", 300, &w, &h, pic);
    EXPECT_EQ(r.Status, 0u);
    EXPECT_EQ(bytes(pic), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    EXPECT_EQ(w, 300u);
    EXPECT_EQ(h, 200u);

    r = ReturnAlbumArtRequest(L"id-2", 100, &w, &h, pic);
    EXPECT_EQ(r.Status, 3u);
    EXPECT_STREQ(r.Message.p, L"The reply was damaged (its checksum does not match)");
    // The picture of the first call must be gone as well, not just the damaged one withheld.
    EXPECT_EQ(pic.size, 0u);

    r = ReturnAlbumArtRequest(L"id-3", 100, &w, &h, pic);
    EXPECT_EQ(r.Status, 1u);
    EXPECT_STREQ(r.Message.p, L"Software too old, please update.");
    // The refusal carries no size header; the 0 comes from the reset at the start of the call.
    EXPECT_EQ(w, 0u);

    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string& first = reqs[0].bytes;
    // rfind with position 0 can match only at the start, so this checks the prefix of the request.
    EXPECT_EQ(first.rfind("GET HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(first.find("\r\nCZACTION:ReturnAlbumArt\r\nCLIENT-VERSION:100.0.0.0\r\nReqArtWidth:300\r\n"
                         "ArtID:id-1  CZACTION:Evil\r\nToken:00000000\r\n\r\n"),
              std::string::npos);
    // A GET without a body must send neither Content-CRC nor Content-Length.
    EXPECT_EQ(first.find("Content-"), std::string::npos);
}

TEST(CZServerActions, LookupTOC)
{
    CZPeer peer(R"J({"TPLookupTOC": [{"status": 200, "headers": ["CRCList:{crc}"], "body": "TP-1\r\nno"}]})J");
    ASSERT_NE(peer.port, 0);
    XObjNoName<CZTOCEntry> discs;
    const wchar_t* tocs[] = {L"1 2 3", L"4 5", L"6 \u00e9", L"7"};
    for (int i = 0; i < 4; ++i)
        discs.New()->TOC = tocs[i];
    // A disc with a Result is not asked about, so the body has lines for discs 0, 2 and 3, and the
    // second reply line belongs to disc 2.
    discs.GetAt(1)->Result = L"known";
    const CZServerResult r = LookupTOCRequest(discs);
    EXPECT_EQ(r.Status, 0u);
    EXPECT_STREQ(discs.GetAt(0)->Result.p, L"TP-1");
    EXPECT_STREQ(discs.GetAt(1)->Result.p, L"known");
    EXPECT_STREQ(discs.GetAt(2)->Result.p, L""); // "no"
    EXPECT_STREQ(discs.GetAt(3)->Result.p, L""); // fewer lines than discs

    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The body goes out in the single-byte form, hence one byte E9 for the accented letter. The
    // last CR LF closes the request and is not a separator after `7`.
    EXPECT_EQ(bodyOf(reqs[0].bytes), "1 2 3\r\n6 \xE9\r\n7\r\n");
    EXPECT_NE(reqs[0].bytes.find("\r\nMultiTPIDAware:1\r\nContent-CRC:"), std::string::npos);

    // Everything answered: nothing is sent.
    for (int i = 0; i < 4; ++i)
        discs.GetAt(i)->Result = L"x";
    EXPECT_EQ(LookupTOCRequest(discs).Status, 0u);
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(CZServerActions, GetSuggestion)
{
    // Four replies for six calls: the unsupported field and the call cancelled beforehand send
    // nothing, so the 500 is left for the last call.
    CZPeer peer(R"J({"GetSuggestion": [
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "One{_}Two\r\nThree"},
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "(NONE)"},
        {"status": 200, "headers": ["CRCList:{crc}"], "body": "A{_}B"},
        {"status": 500}]})J");
    ASSERT_NE(peer.port, 0);
    XStrList list;
    GetSuggestion(L"album", L"on", list, nullptr);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_STREQ(list.GetAt(0)->p, L"One");
    EXPECT_STREQ(list.GetAt(1)->p, L"Two");
    EXPECT_STREQ(list.GetAt(2)->p, L"Three");

    // Checks three things at once: the field is sent as `artist`, the line break in the text
    // becomes spaces, and `(NONE)` counts as an empty answer in any case.
    GetSuggestion(L"Album Artist", L"x\r\nCZACTION:Evil", list, nullptr);
    EXPECT_EQ(list.Count(), 0);

    GetSuggestion(L"composer", L"b", list, nullptr); // "{_}" splits only for albums
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.GetAt(0)->p, L"A{_}B");

    // Not among the supported fields, so the call returns before it connects.
    GetSuggestion(L"genre", L"rock", list, nullptr);
    EXPECT_EQ(list.Count(), 0);

    XEvent cancel;
    // Already set when the call starts; it is checked ahead of the first connection.
    cancel.Set();
    GetSuggestion(L"artist", L"c", list, &cancel);
    EXPECT_EQ(list.Count(), 0);

    // A refusal is an answer: one request, no retries.
    cancel.Reset();
    GetSuggestion(L"conductor", L"d", list, &cancel);
    EXPECT_EQ(list.Count(), 0);

    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Unlike the other actions this one sends its own user agent, puts the version line last and
    // has no Token line.
    EXPECT_EQ(reqs[0].bytes, "GET HTTP/1.0\r\nUser-Agent: Tessarine Backend\r\n" + peer.HostLine() +
                                 "CZACTION:GetSuggestion\r\nSuggestion:album\r\nSuggestionMatchOn:on\r\n"
                                 "CLIENT-VERSION:100.0.0.0\r\n\r\n");
    EXPECT_NE(reqs[1].bytes.find("\r\nSuggestion:artist\r\nSuggestionMatchOn:x  CZACTION:Evil\r\n"),
              std::string::npos);
    EXPECT_NE(reqs[3].bytes.find("\r\nSuggestion:conductor\r\n"), std::string::npos);
}

TEST(CZServerActions, GetSuggestionRetriesFailedConnectionsUntilCancelled)
{
    CZServerSettings& cfg = CZServerConfig();
    cfg.HostPattern = L"127.0.0.%d";
    cfg.Port = FreeLocalPort();
    // Long enough that twenty attempts would pause for about a second in all, so the cancel after
    // 200 ms falls into the middle of the retries.
    cfg.RetryPauseMs = 50;
    XEvent cancel;
    // Needs its own thread, as GetSuggestion does not return while it is retrying.
    std::thread canceller([&] {
        ::usleep(200000);
        cancel.Set();
    });
    XStrList list;
    list.Add(L"stale");
    GetSuggestion(L"artist", L"x", list, &cancel);
    // `cancel` is used by reference in the thread, so the thread has to finish before the event is
    // destroyed.
    canceller.join();
    EXPECT_EQ(list.Count(), 0);
}

} // namespace

TEST(CZServer, HostPatternAndPortComeFromTheSettingsStore)
{
    // Loaded before this test stores anything, so it shows the built-in values.
    CZServerSettings defaults = LoadCZServerSettings();
    EXPECT_STREQ(defaults.HostPattern.p, L"cz%d.cadenzio.net");
    EXPECT_EQ(defaults.Port, 42531);

    ASSERT_TRUE(XRegistry::SetString(L"mirror-%d.test", L"CZServer-HostPattern"));
    ASSERT_TRUE(XRegistry::SetDWORD(4711, L"CZServer-Port"));
    // Each load reads the store afresh; the copy in `defaults` does not change with it.
    CZServerSettings s = LoadCZServerSettings();
    EXPECT_STREQ(s.HostPattern.p, L"mirror-%d.test");
    EXPECT_EQ(s.Port, 4711);

    // A value that cannot be a port keeps the default.
    ASSERT_TRUE(XRegistry::SetDWORD(70000, L"CZServer-Port"));
    // 70000 exceeds 65535, the highest port. The result is the built-in 42531, not the 4711 stored
    // before.
    EXPECT_EQ(LoadCZServerSettings().Port, 42531);
}
