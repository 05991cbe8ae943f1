/*
 * Checks the byte source against real peers: a temporary local file, an nginx server with plain
 * and TLS addresses, a proxy that asks for credentials, and a scripted server for answers that
 * must be exact. The fixture makes nginx and 300000 pseudo-random bytes once, and tests compare
 * what they read with slices of those bytes. Some also count access log lines, to prove when an
 * open or a seek asks the server and when it does not. The log is shared by the suite, so such a
 * test notes its length first.
 */
#include "decode/input/DecoderInputFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kz/tests/WebPeers.h"

namespace {

// Reads until the end (at most 1 MiB) in pieces of `piece` bytes.
std::string ReadRest(DecoderInputFile& in, uint32_t piece = 7000, bool* failed = nullptr)
{
    std::string out;
    std::vector<char> buf(piece);
    bool error = false;
    // A read of 0 bytes ends the loop before the error check in the body, but its error flag still
    // reaches failed. That is how a caller tells a clean end from a broken one.
    for (uint32_t n; (n = in.Read(buf.data(), piece, XFILE_POS_CURRENT, &error)) > 0 && out.size() < (1u << 20);) {
        out.append(buf.data(), n);
        if (error)
            break;
    }
    if (failed)
        *failed = error;
    return out;
}

std::string ReadN(DecoderInputFile& in, uint32_t n, int position = XFILE_POS_CURRENT)
{
    std::string out(n, '\0');
    // Starts as true so that the check below also fails when Read leaves the flag untouched.
    bool error = true;
    // Shrinks the text to what was really read, so a short read at the end compares equal to the
    // shorter rest of the content.
    out.resize(in.Read(out.data(), n, position, &error));
    EXPECT_FALSE(error);
    return out;
}

// nginx with a certificate authority, the served file, redirects and a
// Via echo; made once for the suite.
class DecoderInput : public ::testing::Test
{
protected:
    static TempDir* dir_;
    static TestCA* ca_;
    static NginxPeer* nginx_;
    static std::string content_;

    static void SetUpTestSuite()
    {
        // Made first and deleted last, because the authority and the server keep their files below
        // this directory.
        dir_ = new TempDir;
        ca_ = new TestCA;
        ASSERT_TRUE(ca_->Make(dir_->Path() + "/ca"));
        nginx_ = new NginxPeer;
        const std::string www = dir_->Path() + "/nginx";
        // sub_filter answers chunked, without a length and without ranges.
        ASSERT_TRUE(nginx_->Start(
            www, *ca_,
            "    location /framed/ { alias " + www +
                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"
                "    location = /radio { default_type audio/mpeg; alias " + www + "/www/file.bin; }\n"
                "    location = /r0 { return 302 /r1; }\n"
                "    location = /r1 { return 301 /r2; }\n"
                "    location = /r2 { return 307 $scheme://$server_addr:$server_port/r3; }\n"
                "    location = /r3 { return 308 file.bin; }\n"
                "    location = /downgrade { return 302 http://$server_addr:$server_port/file.bin; }\n"
                "    location = /tolocal { return 302 file:///etc/hostname; }\n"
                "    location = /via { return 200 \"via=$http_via\"; }\n"));
        // The fixed seed gives the same bytes on every run. Their lack of a pattern makes a read
        // from a wrong offset show up as a mismatch.
        std::mt19937 rng(20);
        content_.resize(300000);
        for (char& c : content_)
            c = char(rng());
        // Has to land in the directory that the aliases above spell out by hand, or /radio and
        // /framed/ would not find the file.
        std::ofstream(nginx_->Www() + "/file.bin", std::ios::binary) << content_;
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete ca_;
        delete dir_;
    }

    // Access log lines written since `from` characters.
    static size_t LogSize() { return nginx_->AccessLog().size(); }
    // Splits only the text added after from, a value of LogSize taken earlier in the same test.
    static std::vector<std::string> LogSince(size_t from)
    {
        std::vector<std::string> lines;
        std::istringstream s(nginx_->AccessLog().substr(from));
        for (std::string line; std::getline(s, line);)
            lines.push_back(line);
        return lines;
    }
};

TempDir* DecoderInput::dir_ = nullptr;
TestCA* DecoderInput::ca_ = nullptr;
NginxPeer* DecoderInput::nginx_ = nullptr;
std::string DecoderInput::content_;

TEST(DecoderInputFileNames, OnlyHttpAndHttpsAddressesAreURLs)
{
    const struct {
        const wchar_t* path;
        bool url;
    } cases[] = {
        {L"http://a/b", true},       {L"HTTPS://a/b.mp3", true}, {L"Http://x", true},
        {L"ftp://a/b", false},       {L"file:///a", false},      {L"/music/http://x", false},
        {L"httpx://a", false},       {L"", false},               {L"https:/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecoderInputFile::IsURL(XStr(c.path)), c.url) << XStr(c.path).UTF8();
}

TEST(DecoderInputFileLocal, ReadsSeeksAndSizesALocalFile)
{
    TempDir dir;
    const std::string path = dir.Path() + "/a.bin";
    std::string bytes(5000, '\0');
    // As 7 is odd, the pattern repeats only after 256 bytes, so an offset that is wrong by less
    // than that is noticed.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    std::ofstream(path, std::ios::binary) << bytes;

    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(path), 1000));
    EXPECT_TRUE(in.IsOpen());
    EXPECT_FALSE(in.isURL);
    EXPECT_TRUE(in.seekable);
    EXPECT_TRUE(in.contentType.IsEmpty());
    EXPECT_EQ(in.Position(), 1000);
    bool unknown = true;
    EXPECT_EQ(in.Size(&unknown), 5000);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(ReadN(in, 10), bytes.substr(1000, 10));
    EXPECT_TRUE(in.Seek(-10, XFILE_SEEK_END));
    // Asks for 100 bytes where only 10 are left: the seek went to 5000 - 10 = 4990, so the read is
    // short and reaches the end.
    EXPECT_EQ(ReadN(in, 100), bytes.substr(4990));
    EXPECT_TRUE(in.IsEOF());
    EXPECT_EQ(ReadN(in, 4, XFILE_POS_START), bytes.substr(0, 4));
    // The read from the start left the position at 4, and 6 more make 10. Moving back from the end
    // must also clear the end state.
    EXPECT_TRUE(in.Seek(6, XFILE_SEEK_CUR));
    EXPECT_EQ(in.Position(), 10);
    EXPECT_FALSE(in.IsEOF());
    in.Close();
    EXPECT_FALSE(in.IsOpen());
    EXPECT_FALSE(in.seekable);

    // A failed open must leave the input closed and not seekable, just as Close does.
    EXPECT_FALSE(in.Open(XStr(dir.Path() + "/missing.bin"), 0));
    EXPECT_FALSE(in.IsOpen());
    EXPECT_FALSE(in.seekable);
    EXPECT_TRUE(DecoderInputFile::QueryContentType(XStr(path), nullptr).IsEmpty());
}

TEST_F(DecoderInput, ReadsAnAddressFromTheStartOrAnOffset)
{
    DecoderInputFile in;
    const size_t log = LogSize();
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/file.bin")), 0));
    EXPECT_TRUE(in.isURL);
    EXPECT_TRUE(in.IsOpen());
    EXPECT_STREQ(in.contentType.p, L"application/octet-stream");
    bool unknown = true;
    EXPECT_EQ(in.Size(&unknown), int64_t(content_.size()));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(ReadN(in, 100), content_.substr(0, 100));
    EXPECT_EQ(in.Position(), 100);
    EXPECT_FALSE(in.IsEOF());
    // Compared with EXPECT_TRUE and not EXPECT_EQ, so that a failure does not print hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(ReadRest(in) == content_.substr(100));
    EXPECT_TRUE(in.IsEOF());

    // From an offset: a 206 answer; position and size count from the whole resource.
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/file.bin")), 1000));
    EXPECT_EQ(in.Position(), 1000);
    EXPECT_EQ(in.Size(), int64_t(content_.size()));
    EXPECT_TRUE(ReadRest(in) == content_.substr(1000));
    const auto lines = LogSince(log);
    // Two opens make exactly two requests: the sequential reads between them ask for nothing more.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"GET /file.bin HTTP/1.1\" 200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"GET /file.bin HTTP/1.1\" 206"), std::string::npos) << lines[1];
}

TEST_F(DecoderInput, RequestsCarryTheUserAgentAndARangeOnlyFromAnOffset)
{
    ScriptPeer peer;
    // The three answers are used up in order, one per request, so the opens below must keep this
    // order.
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "headers": ["Content-Type: audio/aac"], "body": "abc"},
                                     {"status": 206, "headers": ["Content-Range: bytes 1000-1002/1003"], "body": "xyz"},
                                     {"status": 206, "headers": ["Content-Range: bytes 0-2/1003"], "body": "bad"}]})"));
    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(peer.Url("/a")), 0));
    EXPECT_STREQ(in.contentType.p, L"audio/aac");
    EXPECT_EQ(ReadRest(in), "abc");
    ASSERT_TRUE(in.Open(XStr(peer.Url("/a")), 1000));
    EXPECT_EQ(ReadRest(in), "xyz");
    // The size is the total after the slash in the content-range header, not the 3 bytes of this
    // part.
    EXPECT_EQ(in.Size(), 1003);
    // A part that starts elsewhere than asked is refused.
    EXPECT_FALSE(in.Open(XStr(peer.Url("/a")), 1000));
    EXPECT_FALSE(in.IsOpen());

    const auto requests = peer.Requests();
    // The refused open counts too: its request was sent, and only the answer was turned down.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].second.find("range:"), std::string::npos) << requests[0].second;
    EXPECT_NE(requests[0].second.find("GET /a HTTP/1.1\r\n"), std::string::npos) << requests[0].second;
    EXPECT_NE(requests[0].second.find("\r\nuser-agent: Sonalto\r\n"), std::string::npos) << requests[0].second;
    EXPECT_NE(requests[1].second.find("\r\nrange: bytes=1000-\r\n"), std::string::npos) << requests[1].second;
}

TEST_F(DecoderInput, SeeksWithRangeRequestsOnlyWhereTheServerOffersThem)
{
    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/file.bin")), 0));
    EXPECT_TRUE(in.seekable) << "nginx announces byte ranges for a static file";
    ReadN(in, 500);

    size_t log = LogSize();
    // To the current place: no request.
    EXPECT_TRUE(in.Seek(500, XFILE_SEEK_SET));
    EXPECT_TRUE(in.Seek(0, XFILE_SEEK_CUR));
    EXPECT_EQ(LogSince(log).size(), 0u);
    EXPECT_EQ(ReadN(in, 10), content_.substr(500, 10));

    struct Step {
        // The place the seek must land at, counted from the start of the resource. Each step reads
        // 10 bytes, and the next relative seek counts from there: 5000 + 10 - 100 = 4910.
        int64_t offset;
        int origin;
        size_t expect;
    } steps[] = {
        {5000, XFILE_SEEK_SET, 5000},
        {-100, XFILE_SEEK_CUR, 4910},  // after reading 10 more
        {-10, XFILE_SEEK_END, content_.size() - 10},
        {12, XFILE_SEEK_SET, 12},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(in.Seek(s.offset, s.origin)) << s.offset;
        EXPECT_EQ(in.Position(), int64_t(s.expect));
        EXPECT_EQ(ReadN(in, 10), content_.substr(s.expect, 10)) << s.offset;
        EXPECT_EQ(in.Size(), int64_t(content_.size()));
    }
    // One request for each of the four steps, since each leads away from the current place.
    // Neither the reads nor the size queries add any.
    EXPECT_EQ(LogSince(log).size(), 4u);

    // The end of the resource needs no request; reading there gives nothing.
    log = LogSize();
    ASSERT_TRUE(in.Seek(0, XFILE_SEEK_END));
    EXPECT_TRUE(in.IsEOF());
    EXPECT_EQ(in.Position(), int64_t(content_.size()));
    EXPECT_EQ(ReadN(in, 10), "");
    EXPECT_EQ(LogSince(log).size(), 0u);
    // A read from the start seeks first.
    EXPECT_EQ(ReadN(in, 20, XFILE_POS_START), content_.substr(0, 20));
    // A target before the start is refused even though this input can seek.
    EXPECT_FALSE(in.Seek(-1, XFILE_SEEK_SET));
}

TEST_F(DecoderInput, ChunkedAnswerWithoutLengthIsReadAsAStream)
{
    DecoderInputFile in;
    const size_t log = LogSize();
    // The query text marks this request, so that its log line can be told from that of the second
    // open of the same file further down.
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/framed/file.bin?whole")), 0));
    EXPECT_TRUE(in.client.Chunked);
    bool unknown = false;
    EXPECT_EQ(in.Size(&unknown), 0);
    EXPECT_TRUE(unknown);
    EXPECT_FALSE(in.seekable);
    EXPECT_EQ(ReadN(in, 100), content_.substr(0, 100));
    // Refused without touching the connection: reading goes on where it was.
    EXPECT_FALSE(in.Seek(0, XFILE_SEEK_SET));
    bool error = false;
    char b;
    // Reading from the start would need a seek, which this input refuses. The read must then give
    // no bytes and set error, not hand out bytes from the current place.
    EXPECT_EQ(in.Read(&b, 1, XFILE_POS_START, &error), 0u);
    EXPECT_TRUE(error);
    bool failed = true;
    EXPECT_TRUE(ReadRest(in, 7000, &failed) == content_.substr(100));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(in.IsEOF());

    // An offset on a server that ignores ranges still lands at the offset.
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/framed/file.bin")), 123456));
    EXPECT_EQ(in.Position(), 123456);
    EXPECT_TRUE(ReadRest(in) == content_.substr(123456));
    // The refused seek and read asked nothing: the whole body came in the
    // one request. The server logs a request once it has sent all of it,
    // which its one worker did before it took the request after it, so
    // that request's answer read whole means the first one's line is there.
    size_t whole = 0;
    for (const std::string& line : LogSince(log))
        whole += line.find("/framed/file.bin?whole") != std::string::npos;
    EXPECT_EQ(whole, 1u);
}

TEST_F(DecoderInput, SeekabilityComesFromEachAnswerNotFromEarlierOpens)
{
    TempDir dir;
    const std::string local = dir.Path() + "/x.bin";
    std::ofstream(local) << "local";
    DecoderInputFile in;
    // One object goes from seekable to not seekable and back, so a flag left over from the
    // previous open would show in either direction.
    ASSERT_TRUE(in.Open(XStr(local), 0));
    EXPECT_TRUE(in.seekable);
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/framed/file.bin")), 0));
    EXPECT_FALSE(in.seekable);
    EXPECT_FALSE(in.Seek(10, XFILE_SEEK_SET));
    // A refused seek must not close the input, or a stream would be lost by merely trying.
    EXPECT_TRUE(in.IsOpen());
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/file.bin")), 0));
    EXPECT_TRUE(in.seekable);
    EXPECT_TRUE(in.Seek(10, XFILE_SEEK_SET));
    EXPECT_EQ(ReadN(in, 5), content_.substr(10, 5));
}

TEST_F(DecoderInput, RedirectsAreFollowedThreeTimesAndNeverToPlainOrLocal)
{
    const struct {
        std::string url;
        bool opens;
    } cases[] = {
        {nginx_->Url("/r1"), true},          // three redirects: 301, 307, 308
        {nginx_->TlsUrl("/r1"), true},
        {nginx_->Url("/r0"), false},         // a fourth redirect
        {nginx_->TlsUrl("/downgrade"), false},
        {nginx_->Url("/tolocal"), false},
        {nginx_->Url("/missing.bin"), false},
        {"http://127.0.0.1:" + std::to_string(FreeLocalPort()) + "/x", false},
    };
    for (const auto& c : cases) {
        DecoderInputFile in;
        // The test authority is not in the system store, so without this file the TLS cases would
        // fail before any redirect was followed.
        in.client.CAFile = XStr(ca_->CAFile());
        in.SetTimeout(10000);
        EXPECT_EQ(in.Open(XStr(c.url), 0), c.opens) << c.url;
        EXPECT_EQ(in.IsOpen(), c.opens) << c.url;
        // A failed open also takes back the HTTP mode, so isURL is true only for the cases that
        // open.
        EXPECT_EQ(in.isURL, c.opens) << c.url;
        if (c.opens) {
            EXPECT_TRUE(XStr(in.url).EndsWith(L"/file.bin")) << in.url.UTF8();
            EXPECT_TRUE(ReadRest(in) == content_) << c.url;
            // Seeking asks the redirect target again, not the first address.
            ASSERT_TRUE(in.Seek(299990, XFILE_SEEK_SET));
            EXPECT_EQ(ReadRest(in), content_.substr(299990));
        } else {
            // A closed input reports the end, so a loop that waits for IsEOF stops. The read sets
            // error, which tells this state from a real end.
            EXPECT_TRUE(in.IsEOF());
            bool error = false;
            char b;
            EXPECT_EQ(in.Read(&b, 1, XFILE_POS_CURRENT, &error), 0u);
            EXPECT_TRUE(error);
        }
    }
}

TEST_F(DecoderInput, TlsAddressIsVerifiedAgainstTheTrustedAuthority)
{
    DecoderInputFile in;
    in.client.CAFile = XStr(ca_->CAFile());
    // Opening at an offset and then seeking makes two separate requests, so verification against
    // the authority has to succeed for both.
    ASSERT_TRUE(in.Open(XStr(nginx_->TlsUrl("/file.bin")), 250000));
    EXPECT_TRUE(ReadRest(in) == content_.substr(250000));
    ASSERT_TRUE(in.Seek(7, XFILE_SEEK_SET));
    EXPECT_EQ(ReadN(in, 3), content_.substr(7, 3));

    DecoderInputFile untrusted;  // the system store does not know the test authority
    untrusted.SetTimeout(10000);
    EXPECT_FALSE(untrusted.Open(XStr(nginx_->TlsUrl("/file.bin")), 0));
}

TEST_F(DecoderInput, ContentTypeQueryFollowsRedirectsAndFailsEmpty)
{
    // This location has no file extension to derive a type from, so the answer carries its own
    // default type. The next query reports the type of the redirect target.
    EXPECT_STREQ(DecoderInputFile::QueryContentType(XStr(nginx_->Url("/radio")), nullptr).p, L"audio/mpeg");
    EXPECT_STREQ(DecoderInputFile::QueryContentType(XStr(nginx_->Url("/r1")), nullptr).p,
                 L"application/octet-stream");
    EXPECT_STREQ(DecoderInputFile::QueryContentType(XStr(nginx_->Url("/missing")), nullptr).p, L"");
}

TEST_F(DecoderInput, ProxySettingsAreAppliedToAddresses)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start("user", "secret"));
    ProxySettings settings;
    settings.Enabled = 1;
    settings.Host = L"127.0.0.1";
    settings.Port = proxy.Port();
    settings.User = L"user";
    settings.Password = L"secret";

    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/via")), 0));
    // A direct request has no via header, so nginx echoes an empty value. A proxy adds its name
    // there, which proves the path the later requests take.
    EXPECT_EQ(ReadRest(in), "via=");
    in.SetProxy(&settings);
    // The settings take effect with the next open, so the address has to be opened again.
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/via")), 0));
    EXPECT_NE(ReadRest(in).find("tinyproxy"), std::string::npos);
    // https goes through the proxy's tunnel.
    in.client.CAFile = XStr(ca_->CAFile());
    ASSERT_TRUE(in.Open(XStr(nginx_->TlsUrl("/file.bin")), 100));
    EXPECT_EQ(ReadN(in, 10), content_.substr(100, 10));
    EXPECT_STREQ(DecoderInputFile::QueryContentType(XStr(nginx_->Url("/radio")), &settings).p, L"audio/mpeg");

    // The proxy refuses wrong credentials, so the request did go through it.
    ProxySettings wrong = settings;
    wrong.Password = L"nope";
    in.SetProxy(&wrong);
    EXPECT_FALSE(in.Open(XStr(nginx_->Url("/file.bin")), 0));
    // Checked for https as well, because there the proxy refuses the tunnel before any TLS
    // exchange with the server.
    EXPECT_FALSE(in.Open(XStr(nginx_->TlsUrl("/file.bin")), 0));
    EXPECT_STREQ(DecoderInputFile::QueryContentType(XStr(nginx_->Url("/radio")), &wrong).p, L"");
    in.SetProxy(nullptr);
    // The same address failed with the wrong password just before, so success shows that null
    // really turned the proxy off.
    EXPECT_TRUE(in.Open(XStr(nginx_->Url("/file.bin")), 0));
    // Passing single fields must also turn the proxy on again after the null above.
    in.SetProxyFields(proxy.Port(), L"127.0.0.1", L"user", L"secret");
    ASSERT_TRUE(in.Open(XStr(nginx_->Url("/via")), 0));
    EXPECT_NE(ReadRest(in).find("tinyproxy"), std::string::npos);
}

TEST_F(DecoderInput, BodyCutShortIsAReadError)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": "0123456789012345678901234567890123456789",
                                      "fault": "cut", "cut_at": 60}]})"));
    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(peer.Url("/cut")), 0));
    char buf[100];
    bool error = false;
    const uint32_t n = in.Read(buf, sizeof buf, XFILE_POS_CURRENT, &error);
    // The body has 40 bytes, so a smaller count means the cut was met, and the same call must
    // report it. A caller therefore has to check error even when bytes came back.
    EXPECT_LT(n, 40u);
    EXPECT_TRUE(error);
    // The end is reported after a cut too, so IsEOF alone does not tell that a body arrived whole.
    EXPECT_TRUE(in.IsEOF());
}

} // namespace
