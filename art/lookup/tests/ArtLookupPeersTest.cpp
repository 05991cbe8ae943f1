// The online art search against scripted servers on 127.0.0.1: the
// Cadenzio server, the iTunes search, Discogs, the template file and the
// search pages with their pictures; one run over TLS with nginx. The peers
// record every request, so the tests also see what was sent, and that
// nothing was sent where nothing may be.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "art/lookup/DiscogsLookup.h"
#include "art/lookup/ITunesArt.h"
#include "art/lookup/ServerArt.h"
#include "art/lookup/tests/LookupTestSupport.h"
#include "base/text/Crc32.h"
#include "kz/tests/ScriptedCZServer.h"

using namespace lookuptest;

namespace {

std::string Port(const ScriptPeer& peer)
{
    return std::to_string(peer.Port());
}

std::string Base(const ScriptPeer& peer)
{
    return "http://127.0.0.1:" + Port(peer);
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Event : XEvent
{
    Event() { Create(); }
};

} // namespace

TEST_F(LookupTest, ITunesSearchFetchesTheLargePicture)
{
    const std::string picture = Jpeg(600, 600);
    ScriptPeer peer;
    // The picture comes with a content type that is no picture's: the bytes decide.
    ASSERT_TRUE(peer.Start("{\"/search\": [" + Reply(DataFile("itunes_search.json")) +
                           "], \"/img/100000x100000-999.jpg\": [" +
                           Reply(picture, "\"headers\": [\"Content-Type: text/html\"]") + "]}"));
    Set(L"Art-ITunesURL", Base(peer));
    AllowLocalPeers();
    Event stop;
    XMem image;
    LookupITunesArt(XStr(L"Caf\u00e9's, The"), image, &stop);
    EXPECT_EQ(Bytes(image), picture);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(Has(requests[0].second, "GET /search?term=The%20Caf%C3%A9s&country=us&entity=album&limit=25 "))
        << requests[0].second;
    EXPECT_TRUE(Has(Lower(requests[0].second), "user-agent: indexer\r\n"));
    EXPECT_TRUE(Has(requests[1].second, "GET /img/100000x100000-999.jpg "));
    EXPECT_TRUE(Has(Lower(requests[1].second), "user-agent: indexer\r\n"));
}

TEST_F(LookupTest, ITunesRepliesThatYieldNothing)
{
    const std::string search = DataFile("itunes_search.json");
    const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
    struct Case {
        const char* what;
        std::string searchReply;
        std::string pictureReply;
        bool allowLocal;
        size_t requests;
    } cases[] = {
        {"tiny", Reply("{\"results\""), "", true, 1},
        {"not JSON", Reply("<html>" + std::string(100, ' ') + "</html>"), "", true, 1},
        {"empty", "{\"status\": 200, \"body\": \"\"}", "", true, 1},
        {"error status", "{\"status\": 503, \"body\": " + JsonBytes(search) + "}", "", true, 1},
        {"no results", Reply("{\"resultCount\":0,\"results\":[]}"), "", true, 1},
        {"picture is a page", Reply(search), Reply(html), true, 2},
        {"picture announced over the cap", Reply(search), "{\"status\": 200, \"body\": \"x\", \"length\": 30000000}",
         true, 2},
        {"picture over the cap", Reply(search), Reply(Jpeg(600, 600, 300, false) + std::string(21 << 20, 'x') + "\xFF\xD9",
                                                     "\"length\": null"),
         true, 2},
        {"picture cut", Reply(search), Reply(Jpeg(600, 600), "\"fault\": \"cut\""), true, 2},
        {"picture on a private address", Reply(search), Reply(Jpeg(600, 600)), false, 1},
        {"picture redirected to a file", Reply(search),
         "{\"status\": 302, \"headers\": [\"Location: file:///etc/passwd\"], \"body\": \"\"}", true, 2},
        {"search reply over the cap", Reply(search + std::string(5 << 20, ' ')), Reply(Jpeg(600, 600)), true, 1},
    };
    for (const Case& c : cases) {
        ScriptPeer peer;
        std::string table = "{\"/search\": [" + c.searchReply + "]";
        if (!c.pictureReply.empty())
            table += ", \"/img/100000x100000-999.jpg\": [" + c.pictureReply + "]";
        ASSERT_TRUE(peer.Start(table + "}")) << c.what;
        Set(L"Art-ITunesURL", Base(peer));
        if (c.allowLocal)
            AllowLocalPeers();
        else
            XRegistry::DeleteValue(L"Art-LookupAllowedHosts");
        Event stop;
        XMem image;
        AssignMem(image, "old", 3);
        LookupITunesArt(XStr(L"Artist - Album"), image, &stop);
        EXPECT_EQ(image.size, 0u) << c.what;
        EXPECT_EQ(peer.Requests().size(), c.requests) << c.what;
    }
}

TEST_F(LookupTest, ServerSourceChecksEveryReply)
{
    const std::string picture = Jpeg(640, 480);
    const std::string good = "{\"body\": \"17,ART1\\r\\nmore\", \"headers\": [\"CRCList:{crc}\"]}";
    const std::string art = "\"body_hex\": \"" + Hex(picture) + "\", \"headers\": [\"CRCArt:{crc}\", "
                            "\"ResWidth:640\", \"ResHeight:480\"]";
    cztest::ScriptedCZServer server(
        "{\"MatchAlbumsByName\": [" + good + ", " +
        "{\"body\": \"17,ART1\", \"headers\": [\"CRCList:{crc}\"], \"fault\": \"badcrc\"}, " +
        "{\"body\": \"1,2,3\", \"headers\": [\"CRCList:{crc}\"]}, " +
        "{\"body\": \"ART1\", \"headers\": [\"CRCList:{crc}\"]}, " +
        "{\"status\": 500, \"body\": \"17,ART1\", \"headers\": [\"CRCList:{crc}\"]}, " +
        "{\"raw\": \"HTTP/1.0 200\\r\\nCRCList:1\\r\\nCONTENT-LENGTH: 2\\r\\n\\r\\nab\"}, " + good + ", " + good +
        "], \"ReturnAlbumArt\": [{" + art + "}, {" + art + ", \"fault\": \"badcrc\"}, {" + art +
        ", \"fault\": \"cut\"}]}");
    ASSERT_NE(server.port, 0);
    std::vector<size_t> found;
    for (int run = 0; run < 8; ++run) {
        Collector c;
        auto instance = c.Instance(XStr(L"The Lanterns - Blue Harbour"), XStr(L"lanterns-blueharbour"));
        Event stop;
        SearchServerArt(instance, instance->matchText, stop);
        found.push_back(c.replies.size());
        if (run == 0) {
            ASSERT_EQ(c.replies.size(), 1u);
            EXPECT_EQ(Bytes(c.replies[0]->image), picture);
            EXPECT_EQ(std::string(c.replies[0]->label.UTF8()), "Cadenzio");
            EXPECT_EQ(c.replies[0]->merit, 1);
            EXPECT_EQ(c.replies[0]->width, 640);
            EXPECT_EQ(c.replies[0]->height, 480);
        }
    }
    // Only the first run gets its picture: bad CRC, three fields, one field,
    // status 500, a short body, then a picture with a bad CRC and a cut one.
    EXPECT_EQ(found, (std::vector<size_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    const auto requests = server.LoggedRequests();
    ASSERT_GE(requests.size(), 2u);
    const std::string& match = requests[0].second;
    const std::string payload = BuildMatchAlbumsPayload(XStr(L"lanterns-blueharbour"));
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", Crc32(payload.data(), payload.size()));
    EXPECT_TRUE(Has(match, "CZACTION:MatchAlbumsByName\r\n"));
    EXPECT_TRUE(Has(match, std::string("Content-CRC:") + crc + "\r\n"));
    EXPECT_TRUE(Has(match, "CLIENT-VERSION:100.0.0.0\r\n"));
    EXPECT_TRUE(Has(Lower(match), "user-agent: sonalto\r\n"));
    EXPECT_EQ(match.substr(match.size() - payload.size() - 2), payload + "\r\n");
    EXPECT_TRUE(Has(requests[1].second, "CZACTION:ReturnAlbumArt\r\nReqArtWidth:1600\r\nArtID:ART1\r\n"));
    EXPECT_EQ(requests.size(), 8u + 3u);
}

TEST_F(LookupTest, DiscogsSendsItsKeyOnlyToItsOwnHost)
{
    const std::string front = Jpeg(500, 500);
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/database/search\": [" + Reply(DataFile("discogs_search.json")) + ", " +
                           Reply("{\"results\":[{\"resource_url\":\"http://localhost:{port}/releases/1\"}]}") +
                           "], \"/releases/1\": [" + Reply(DataFile("discogs_release.json")) +
                           "], \"/img/front.jpg\": [" + Reply(front) + "]}"));
    Set(L"Art-DiscogsURL", Base(peer));
    AllowLocalPeers();

    // Until both the key and the secret are set the source asks nothing.
    Event stop;
    std::vector<XMem> pictures;
    const struct {
        const char *key, *secret;  // null: not set
    } unset[] = {{nullptr, nullptr}, {"k&ey", nullptr}, {nullptr, "s3cr3t"}, {"k&ey", "  "}};
    for (const auto& u : unset) {
        Clear();
        Set(L"Art-DiscogsURL", Base(peer));
        AllowLocalPeers();
        if (u.key)
            Set(L"Art-DiscogsKey", u.key);
        if (u.secret)
            Set(L"Art-DiscogsSecret", u.secret);
        LookupDiscogsArt(XStr(L"Mot\u00f6rhead - Live Sides"), pictures, &stop);
        EXPECT_TRUE(pictures.empty()) << (u.key ? u.key : "-") << " " << (u.secret ? u.secret : "-");
        EXPECT_TRUE(peer.Requests().empty()) << (u.key ? u.key : "-") << " " << (u.secret ? u.secret : "-");
    }

    Set(L"Art-DiscogsKey", "k&ey");
    Set(L"Art-DiscogsSecret", "s3cr3t");
    for (const wchar_t* text : {L"No Dash", L" - Album", L"Artist - "})
        LookupDiscogsArt(XStr(text), pictures, &stop);
    EXPECT_TRUE(peer.Requests().empty());

    TempDir dir;
    const std::string tracePath = dir.Path() + "/trace.txt";
    const int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    STNStdReport sinks{-1, -1, fd};
    DiscogsReport report;
    report.sinks = &sinks;
    report.abort = &stop;
    std::vector<DiscogsDisc> discs;
    LookupDiscogsDiscs(XStr(L"Mot\u00f6rhead"), XStr(L"Live Sides"), discs, report);
    ::close(fd);
    ASSERT_EQ(discs.size(), 2u);
    EXPECT_EQ(std::string(discs[0].Tracks[0].GetValue(L"Album Artist").UTF8()), "Mot\xC3\xB6rhead\rAC/DC");
    EXPECT_EQ(std::string(discs[0].Tracks[3].GetValue(L"Artist").UTF8()), "Solo\rDuo");
    STInternalTag* art = discs[1].Tracks[0].Find(kDiscogsPictureField);
    ASSERT_TRUE(art);
    EXPECT_EQ(Bytes(art->Data), front);

    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(Has(requests[0].second,
                    "GET /database/search?q=Mot%C3%B6rhead&release_title=Live%20Sides&key=k%26ey&secret=s3cr3t "))
        << requests[0].second;
    EXPECT_TRUE(Has(requests[1].second, "GET /releases/1?key=k%26ey&secret=s3cr3t "));
    EXPECT_FALSE(Has(requests[2].second, "s3cr3t"));
    const std::string trace = ReadWholeFile(tracePath);
    EXPECT_TRUE(Has(trace, "LookupDiscogsResource"));
    EXPECT_FALSE(Has(trace, "s3cr3t"));

    // A search result that points at another host is not followed.
    discs.clear();
    report.sinks = nullptr;
    LookupDiscogsDiscs(XStr(L"A"), XStr(L"B"), discs, report);
    EXPECT_TRUE(discs.empty());
    requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4u);
}

namespace {

// Everything one whole lookup talks to.
struct AllPeers
{
    ScriptPeer web;
    std::unique_ptr<cztest::ScriptedCZServer> server;
    std::string server_jpeg = Jpeg(700, 700), itunes = Jpeg(600, 600), discogs = Jpeg(500, 500),
                web1 = Png(300, 300), web2 = Jpeg(200, 200);

    std::string Table(const std::string& templateFile)
    {
        return "{\"/albumart1.txt\": [" + Reply(templateFile) + "], \"/search\": [" +
               Reply(DataFile("itunes_search.json")) + "], \"/img/100000x100000-999.jpg\": [" + Reply(itunes) +
               "], \"/database/search\": [" + Reply(DataFile("discogs_search.json")) + "], \"/releases/1\": [" +
               Reply(DataFile("discogs_release.json")) + "], \"/img/front.jpg\": [" + Reply(discogs) +
               "], \"/find\": [" +
               Reply("<a><img src=\"http%3A%2F%2F127.0.0.1%3A{port}%2Fw%2F1.png\"><img src=\"http://127.0.0.1:{port}"
                     "/w/2.jpg\"><img src=\"http://127.0.0.1:{port}/w/small.jpg\"></a>", "\"repeat\": 1") +
               "], \"/w/1.png\": [" + Reply(web1) + "], \"/w/2.jpg\": [" + Reply(web2) + "], \"/w/small.jpg\": [" +
               Reply(Jpeg(100, 100)) + "]}";
    }
};

std::string WebTemplate(const std::string& headers)
{
    return "http\r\nlocalhost:{port}\r\n/find?q=%s\r\n" + headers + "\r\n<img src=\"\r\n\"\r\n";
}

} // namespace

TEST_F(LookupTest, WholeLookupAsksEverySourceAndEndsOnce)
{
    AllPeers p;
    // Two templates that find the same pictures, a third that is incomplete.
    const std::string templates = WebTemplate("X-One: 1\\r\\nX-Two: 2") + "--\r\n" + WebTemplate("") +
                                  "--\r\nhttp\r\nlocalhost\r\n";
    ASSERT_TRUE(p.web.Start(p.Table(templates)));
    p.server = std::make_unique<cztest::ScriptedCZServer>(
        "{\"MatchAlbumsByName\": [{\"body\": \"1,A9\", \"headers\": [\"CRCList:{crc}\"]}], \"ReturnAlbumArt\": "
        "[{\"body_hex\": \"" + Hex(p.server_jpeg) + "\", \"headers\": [\"CRCArt:{crc}\", \"ResWidth:700\", "
        "\"ResHeight:700\"]}]}");
    Set(L"Art-TemplateURL", Base(p.web) + "/albumart1.txt");
    Set(L"Art-ITunesURL", Base(p.web));
    Set(L"Art-DiscogsURL", Base(p.web));
    Set(L"Art-DiscogsKey", "key");
    Set(L"Art-DiscogsSecret", "secret");
    AllowLocalPeers();
    // Fetched on the same day of the year a year ago: a new fetch is due.
    const int32_t today = LocalDateNumber(std::time(nullptr));
    ASSERT_TRUE(XRegistry::SetInt(today - 10000, L"artlastfetchday"));

    Collector c;
    NTag tag;
    tag.Add(L"Artist", L"Mot\u00f6rhead");
    tag.Add(L"Album", L"Live Sides");
    BeginLookup(c.ReplyFn(), c.DoneFn(), STAALookupArg{}, tag, std::make_shared<Event>());
    ASSERT_TRUE(c.WaitDone());
    std::this_thread::yield();
    std::lock_guard<std::mutex> hold(c.m);
    EXPECT_EQ(c.completions, 1);
    std::map<std::string, std::vector<std::pair<int, std::string>>> byLabel;
    for (const auto& r : c.replies)
        byLabel[r->label.UTF8()].emplace_back(r->merit, Bytes(r->image));
    ASSERT_EQ(byLabel.size(), 4u) << c.replies.size();
    EXPECT_EQ(byLabel["Discogs"], (std::vector<std::pair<int, std::string>>{{0, p.discogs}}));
    EXPECT_EQ(byLabel["Cadenzio"], (std::vector<std::pair<int, std::string>>{{1, p.server_jpeg}}));
    EXPECT_EQ(byLabel["iTunes"], (std::vector<std::pair<int, std::string>>{{2, p.itunes}}));
    auto web = byLabel["127.0.0.1"];
    std::sort(web.begin(), web.end());
    // Each picture once, though two templates found it; the 100 px one never.
    EXPECT_EQ(web, (std::vector<std::pair<int, std::string>>{{3, p.web1}, {3, p.web2}}));
    EXPECT_EQ(XRegistry::GetInt(L"artlastfetchday"), today);
    XStr stored;
    XRegistry::GetString(stored, L"artsearch1");
    EXPECT_TRUE(Has(stored.UTF8(), "/find?q=%s"));

    int pages = 0, smalls = 0;
    for (const auto& r : p.web.Requests()) {
        if (Has(r.second, "GET /find?q=mot%c3%b6rhead+live+sides ")) {
            ++pages;
            if (pages == 1 || Has(r.second, "X-One"))
                EXPECT_TRUE(Has(r.second, "X-One: 1\r\nX-Two: 2\r\n") || !Has(r.second, "X-One")) << r.second;
        }
        smalls += Has(r.second, "GET /w/small.jpg ");
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(smalls, 1);
}

TEST_F(LookupTest, TemplateFileIsFetchedOncePerDate)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/albumart1.txt\": [" + Reply(WebTemplate("")) + "]}"));
    Set(L"Art-TemplateURL", Base(peer) + "/albumart1.txt");
    const LookupRequest base;
    struct Case {
        int32_t stored;  // 0: none
        int32_t today;
        bool fetch;
    } cases[] = {
        {0, 20260101, true},          // a first lookup ever, on 1 January
        {20260101, 20260101, false},  // the same date
        {20250315, 20260315, true},   // the same day of the year, a year later
        {74, 20260315, true},         // a day of the year as older versions stored it
    };
    size_t expectRequests = 0;
    for (const Case& c : cases) {
        XRegistry::DeleteValue(L"artlastfetchday");
        XRegistry::DeleteValue(L"artsearch1");
        if (c.stored)
            ASSERT_TRUE(XRegistry::SetInt(c.stored, L"artlastfetchday"));
        EXPECT_EQ(FetchSearchTemplates(base, c.today), c.fetch) << c.stored << " " << c.today;
        expectRequests += c.fetch;
        EXPECT_EQ(peer.Requests().size(), expectRequests);
        EXPECT_EQ(XRegistry::GetInt(L"artlastfetchday"), c.fetch ? c.today : c.stored);
    }
    // A failed fetch keeps the templates in use and tries again next time.
    ScriptPeer broken;
    ASSERT_TRUE(broken.Start("{\"/albumart1.txt\": [{\"status\": 404, \"body\": \"gone\"}, " +
                             Reply(std::string(300 << 10, 'x')) + "]}"));
    Set(L"Art-TemplateURL", Base(broken) + "/albumart1.txt");
    ASSERT_TRUE(XRegistry::SetString(L"kept", L"artsearch1"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(FetchSearchTemplates(base, 20260316));
        XStr kept;
        XRegistry::GetString(kept, L"artsearch1");
        EXPECT_EQ(std::string(kept.UTF8()), "kept");
    }
    EXPECT_EQ(broken.Requests().size(), 2u);
}

TEST_F(LookupTest, AbortMidLookupEndsOnceWithNothingAfter)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/search\": [{\"fault\": \"stall\", \"stall_seconds\": 60}]}"));
    cztest::ScriptedCZServer server("{\"*\": [{\"fault\": \"stall\", \"stall_seconds\": 60}]}");
    Set(L"Art-ITunesURL", Base(peer));
    ASSERT_TRUE(XRegistry::SetInt(LocalDateNumber(std::time(nullptr)), L"artlastfetchday"));
    Collector c;
    auto abort = std::make_shared<Event>();
    BeginLookup(c.ReplyFn(), c.DoneFn(), STAALookupArg{true, false}, XStr(L"Artist - Album"), XStr(L"k"), abort);
    // Both requests are in flight before the abort (the wait is a last guard).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((peer.Requests().empty() || server.LoggedRequests().empty()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(peer.Requests().empty());
    ASSERT_FALSE(server.LoggedRequests().empty());
    const auto aborted = std::chrono::steady_clock::now();
    abort->Set();
    ASSERT_TRUE(c.WaitDone());
    // Well before any time-out of the stalled requests.
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, std::chrono::seconds(8));
    std::lock_guard<std::mutex> hold(c.m);
    EXPECT_EQ(c.completions, 1);
    EXPECT_EQ(c.repliesAfterCompletion, 0);
    EXPECT_TRUE(c.replies.empty());
}

// Without a network every source's request fails before any reply: the
// lookup ends saying it could not connect. A peer that answers at all, even
// with an error status, makes it a lookup that found nothing; one that is
// never asked (online services off) says nothing of the network either.
TEST_F(LookupTest, CouldNotConnectOnlyWhenNoSourceReachedItsPeer)
{
    ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    ScriptPeer answering;
    ASSERT_TRUE(answering.Start("{\"*\": [{\"status\": 404, \"body\": \"none\"}]}"));
    ASSERT_TRUE(XRegistry::SetInt(LocalDateNumber(std::time(nullptr)), L"artlastfetchday"));
    const struct {
        const char* what;
        bool serverAnswers, itunesAnswers, onlineOff;
        bool couldNotConnect;
    } cases[] = {
        {"nothing answers", false, false, false, true},
        {"the iTunes search answers 404", false, true, false, false},
        {"the server answers", true, false, false, false},
        {"online services off", false, false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<cztest::ScriptedCZServer> server;
        const CZServerSettings saved = CZServerConfig();
        if (k.serverAnswers) {
            server = std::make_unique<cztest::ScriptedCZServer>("{\"*\": [{\"body\": \"\"}]}");
        } else {
            CZServerConfig().HostPattern = L"127.0.0.%d";
            CZServerConfig().Port = closed.Port();
        }
        Set(L"Art-ITunesURL", k.itunesAnswers ? Base(answering) : closed.Base());
        if (k.onlineOff)
            ASSERT_TRUE(XRegistry::SetDWORD(1, L"NoInternetForSN"));
        else
            XRegistry::DeleteValue(L"NoInternetForSN");
        Collector c;
        BeginLookup(c.ReplyFn(), c.DoneFn(), STAALookupArg{true, false}, XStr(L"Artist - Album"), XStr(L"k"),
                    std::make_shared<Event>());
        ASSERT_TRUE(c.WaitDone());
        server.reset();
        CZServerConfig() = saved;
        std::lock_guard<std::mutex> hold(c.m);
        EXPECT_TRUE(c.replies.empty());
        EXPECT_EQ(c.end.couldNotConnect, k.couldNotConnect);
    }
}

TEST_F(LookupTest, ShortQueryAndNoInternetAskNothing)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"*\": [" + Reply(Jpeg(300, 300)) + "]}"));
    cztest::ScriptedCZServer server("{\"*\": [{\"body\": \"a,b\", \"headers\": [\"CRCList:{crc}\"]}]}");
    for (const wchar_t* name : {L"Art-TemplateURL", L"Art-ITunesURL", L"Art-DiscogsURL"})
        Set(name, Base(peer) + "/x");
    Set(L"Art-DiscogsKey", "key");
    Set(L"Art-DiscogsSecret", "secret");
    AllowLocalPeers();
    ASSERT_TRUE(XRegistry::SetString(XStr(WebTemplate("")).p, L"artsearch1"));
    ASSERT_TRUE(XRegistry::SetInt(LocalDateNumber(std::time(nullptr)), L"artlastfetchday"));
    {
        Collector c;
        BeginLookup(c.ReplyFn(), c.DoneFn(), STAALookupArg{}, XStr(L"X"), XStr(L"x"), std::make_shared<Event>());
        ASSERT_TRUE(c.WaitDone());
        EXPECT_TRUE(c.replies.empty());
    }
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"NoInternetForSN"));
    XRegistry::DeleteValue(L"artlastfetchday");
    {
        Collector c;
        BeginLookup(c.ReplyFn(), c.DoneFn(), STAALookupArg{}, XStr(L"Artist - Album"), XStr(L"k"),
                    std::make_shared<Event>());
        ASSERT_TRUE(c.WaitDone());
        EXPECT_TRUE(c.replies.empty());
    }
    EXPECT_FALSE(SendUserArtSelection(10, 10, XStr(L"http://x/1.jpg"), XStr(L"k")));
    XMem out;
    EXPECT_FALSE(HttpGet(XStr(Base(peer) + "/p.jpg"), out, nullptr, nullptr));
    EXPECT_TRUE(peer.Requests().empty());
    EXPECT_TRUE(server.LoggedRequests().empty());
}

TEST_F(LookupTest, SelectionReportGoesToTheServer)
{
    cztest::ScriptedCZServer server("{\"StoreManualArtSelection\": [{\"body\": \"OK\"}]}");
    ASSERT_TRUE(SendUserArtSelection(500, 400, XStr(L"http://pics.example/1.jpg"), XStr(L"lanterns-blue")));
    const auto requests = server.LoggedRequests();
    ASSERT_EQ(requests.size(), 1u);
    std::string body;
    uint32_t crc = 0;
    BuildArtSelectionBody(500, 400, XStr(L"http://pics.example/1.jpg"), XStr(L"lanterns-blue"), body, crc);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", crc);
    const std::string& r = requests[0].second;
    EXPECT_TRUE(Has(r, std::string("CZACTION:StoreManualArtSelection\r\nContent-CRC:") + hex +
                           "\r\nCLIENT-VERSION:100.0.0.0\r\n"))
        << r;
    EXPECT_TRUE(Has(Lower(r), "user-agent: snt store albumart\r\n"));
    EXPECT_EQ(r.substr(r.size() - body.size() - 2), body + std::string(2, '\0'));
}

TEST_F(LookupTest, ProxyPasswordOnlyInTheProxyRequest)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start("user", "pw-s3cr3t"));
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/search\": [" + Reply(DataFile("itunes_search.json")) +
                           "], \"/img/100000x100000-999.jpg\": [" + Reply(Jpeg(300, 300)) + "]}"));
    Set(L"Art-ITunesURL", Base(peer));
    AllowLocalPeers();
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"CD-Proxy"));
    Set(L"CD-CDDBProxyServer", "127.0.0.1");
    Set(L"CD-CDDBProxyPort", std::to_string(proxy.Port()));
    Set(L"CD-CDDBProxyUser", "user");
    Set(L"AL-GPJZHwiyoIrxk", "pw-s3cr3t");
    Event stop;
    XMem image;
    LookupITunesArt(XStr(L"Artist - Album"), image, &stop);
    EXPECT_EQ(image.size, 300u);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests)
        EXPECT_FALSE(Has(r.second, "s3cr3t") || Has(Lower(r.second), "proxy-authorization")) << r.second;
}

TEST_F(LookupTest, ITunesOverTls)
{
    TrustedTestCA ca;
    ASSERT_TRUE(ca.MakeTrusted());
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(ca.Root() + "/nginx", ca, ""));
    ::mkdir((nginx.Www() + "/img").c_str(), 0700);
    const std::string picture = Jpeg(800, 800);
    std::ofstream(nginx.Www() + "/search")
        << "{\"results\":[{\"artworkUrl100\":\"https://localhost:" << nginx.TlsPort() << "/img/100x100bb.jpg\"}]}";
    std::ofstream(nginx.Www() + "/img/100000x100000-999.jpg", std::ios::binary) << picture;
    Set(L"Art-ITunesURL", "https://localhost:" + std::to_string(nginx.TlsPort()));
    AllowLocalPeers();
    Event stop;
    XMem image;
    LookupITunesArt(XStr(L"Artist - Album"), image, &stop);
    EXPECT_EQ(Bytes(image), picture);
    const std::string log = nginx.AccessLog();
    EXPECT_TRUE(Has(log, "\"GET /search?term=Artist%20%2D%20Album&country=us&entity=album&limit=25 HTTP/1.1\" 200"))
        << log;
    EXPECT_TRUE(Has(log, "\"GET /img/100000x100000-999.jpg HTTP/1.1\" 200 \"localhost\""));
}
