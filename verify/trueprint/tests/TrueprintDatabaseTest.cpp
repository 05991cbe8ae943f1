// Database files: the chunk parser, the cache folder with its freshness, and
// downloads from nginx and from a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "kz/tests/SocketPair.h"
#include "kz/tests/WebPeers.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDatabase.h"
#include "verify/trueprint/tests/TrueprintServer.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

const char* kId1 = "002-00000fa0-00002af9-08002802";
const char* kId2 = "003-0001b068-0005aa8b-1802ea03";
const char* kId3 = "001-004c4b40-00989681-03046a01";

struct Entry {
    uint8_t confidence;
    uint32_t crc;
    uint32_t offsetCrc;
};

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

// One chunk: the entry count, 12 skipped bytes, the entries.
std::string Chunk(const std::vector<Entry>& entries, size_t count = size_t(-1))
{
    std::string out(1, char(count == size_t(-1) ? entries.size() : count));
    out += std::string(12, '\x5a');
    for (const Entry& e : entries) {
        out.push_back(char(e.confidence));
        put32(out, e.crc);
        put32(out, e.offsetCrc);
    }
    return out;
}

// A whole database file of exactly this many bytes (a large size): each
// chunk takes 13 + 9 x count bytes, 4 more than a multiple of 9, so the
// number of chunks follows from the size, and the entries are shared out.
std::string WholeFileOfSize(size_t size)
{
    size_t chunks = 1;
    while ((4 * chunks) % 9 != size % 9 || (13 + 9 * 99) * chunks < size)
        ++chunks;
    const size_t entries = (size - 13 * chunks) / 9;
    std::string out;
    for (size_t c = 0; c < chunks; ++c)
        out += Chunk(std::vector<Entry>(entries / chunks + (c < entries % chunks ? 1 : 0), Entry{1, uint32_t(c), 0}));
    return out;
}

std::vector<std::vector<STTPDatabaseEntry>> Lists(const std::vector<STTPCheckTrack>& tracks)
{
    std::vector<std::vector<STTPDatabaseEntry>> out;
    for (const STTPCheckTrack& t : tracks)
        out.push_back(t.Entries);
    return out;
}

// Entries merge per track whatever the bytes; only whole chunks of 1 to 99
// entries, nothing after them, make a whole file.
TEST(TrueprintDatabase, ChunksMergeIntoTrackLists)
{
    std::vector<Entry> ninetyNine(99, Entry{1, 1, 1});
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::vector<STTPDatabaseEntry>> expected;
        bool whole;
    } cases[] = {
        {"duplicate pair keeps the highest confidence",
         Chunk({{3, 10, 20}, {5, 11, 0}}) + Chunk({{7, 10, 20}, {1, 12, 0}}) + Chunk({{2, 10, 20}, {9, 11, 1}}),
         {{{7, 10, 20, 4}}, {{5, 11, 0, 4}, {1, 12, 0, 4}, {9, 11, 1, 4}}}, true},
        {"empty chunk skipped, extra tracks ignored",
         Chunk({}) + Chunk({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}), {{{1, 1, 1, 4}}, {{2, 2, 2, 4}}}, false},
        {"extra tracks ignored", Chunk({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}), {{{1, 1, 1, 4}}, {{2, 2, 2, 4}}}, true},
        {"99 entries", Chunk(ninetyNine), {{{1, 1, 1, 4}}, {{1, 1, 1, 4}}}, true},
        {"100 entries", Chunk(ninetyNine, 100) + std::string(9, '\1'), {{{1, 1, 1, 4}}, {{1, 1, 1, 4}}}, false},
        {"short header ends the file", Chunk({{1, 1, 1}}) + std::string(12, '\1'), {{{1, 1, 1, 4}}, {}}, false},
        {"short entry ends its chunk", Chunk({{1, 1, 1}, {2, 2, 2}}).substr(0, 13 + 9 + 8), {{{1, 1, 1, 4}}, {}},
         false},
        {"count beyond the bytes", Chunk({{6, 6, 6}}, 200), {{{6, 6, 6, 4}}, {}}, false},
        {"empty", "", {{}, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<STTPCheckTrack> tracks(2);
        EXPECT_EQ(ParseTrueprintDatabase(c.bytes.data(), c.bytes.size(), 4, tracks), c.whole);
        EXPECT_EQ(Lists(tracks), c.expected);
        EXPECT_EQ(IsTrueprintDatabaseFile(c.bytes.data(), c.bytes.size()), c.whole);
    }
}

TEST(TrueprintDatabase, CachePathsAndRequestPaths)
{
    cztest::IsolatedEnv env;
    EXPECT_STREQ(TrueprintCacheFolder().UTF8(), (env.dir.path + "/home/Library/Trueprint/TrueprintCache/").c_str());
    EXPECT_STREQ(TrueprintCachePath(XStr(kId1)).UTF8(),
                 (env.dir.path + "/home/Library/Trueprint/TrueprintCache/snTP-" + kId1 + ".bin").c_str());
    EXPECT_STREQ(TrueprintRequestPath(XStr(kId1)).UTF8(), "/trueprint/0/a/f/snTP-002-00000fa0-00002af9-08002802.bin");
}

// Sets a file's modification time the given number of days back.
void Age(const std::string& path, int days)
{
    const time_t t = time(nullptr) - days * 86400;
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

class TrueprintDownload : public ::testing::Test
{
protected:
    cztest::IsolatedEnv env;
    std::string cache = env.dir.path + "/home/Library/Trueprint/TrueprintCache/";

    void SetUp() override { TrueprintTimeoutMs() = 3000; }
    void TearDown() override
    {
        TrueprintTimeoutMs() = 30000;
        TrueprintDeadlineMs() = 120000;
    }

    void PointAt(int port)
    {
        XRegistry::SetString(L"127.0.0.1", L"TP-DatabaseHost");
        XRegistry::SetDWORD(uint32_t(port), L"TP-DatabasePort");
    }
    std::string CacheFile(const char* id) const { return cache + "snTP-" + id + ".bin"; }
    void Plant(const char* id, const std::string& bytes, int daysOld)
    {
        ASSERT_TRUE(tptest::Run("mkdir -p '" + cache + "'"));
        cztest::WriteFile(CacheFile(id), bytes);
        Age(CacheFile(id), daysOld);
    }
};

// nginx serves two of three identifiers: their entries merge per track,
// each keeping the position of the identifier that gave it first; the
// missing one (404) is no error.
TEST_F(TrueprintDownload, NginxTreeWithSeveralIdentifiers)
{
    // nginx also listens for TLS, which needs a certificate.
    TempDir caDir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(caDir.Path()));
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(env.dir.path + "/nginx", ca, ""));
    PointAt(nginx.Port());
    ASSERT_TRUE(tptest::Run("mkdir -p '" + nginx.Www() + "/trueprint/0/a/f' '" + nginx.Www() + "/trueprint/8/6/0'"));
    cztest::WriteFile(nginx.Www() + "/trueprint/0/a/f/snTP-" + kId1 + ".bin",
                      Chunk({{3, 10, 20}, {5, 11, 0}}) + Chunk({{7, 10, 20}, {1, 12, 0}}));
    cztest::WriteFile(nginx.Www() + "/trueprint/8/6/0/snTP-" + kId2 + ".bin",
                      Chunk({{2, 10, 20}, {4, 13, 0}, {9, 14, 0}}));

    clTPAlbumCheck w;
    w.Tracks.resize(2);
    bool connectError = true;
    const XStr ids(std::string(kId1) + "#" + kId3 + "#" + kId2);
    ASSERT_TRUE(LoadTrueprintDatabase(ids, w, connectError));
    EXPECT_FALSE(connectError);
    EXPECT_EQ(Lists(w.Tracks), (std::vector<std::vector<STTPDatabaseEntry>>{
                                   {{7, 10, 20, 0}}, {{5, 11, 0, 0}, {1, 12, 0, 0}, {4, 13, 0, 2}}}));
    EXPECT_TRUE(cztest::Exists(CacheFile(kId1)));
    EXPECT_FALSE(cztest::Exists(CacheFile(kId3)));
    const std::string log = nginx.AccessLog();
    EXPECT_NE(log.find(std::string("\"GET /trueprint/0/a/f/snTP-") + kId1 + ".bin HTTP/1.0\" 200"), std::string::npos);
    EXPECT_NE(log.find(std::string("\"GET /trueprint/0/4/b/snTP-") + kId3 + ".bin HTTP/1.0\" 404"), std::string::npos);

    // A 404 alone: no file, no error.
    XStrList paths;
    EXPECT_FALSE(DownloadVerificationFile(XStr(kId3), connectError, paths));
    EXPECT_FALSE(connectError);
    ASSERT_EQ(paths.Count(), 1);
    EXPECT_STREQ(paths[0].UTF8(), CacheFile(kId3).c_str());

    // Four days old: used as it is; six days old: fetched again.
    Plant(kId2, "old", 4);
    Plant(kId1, "old", 6);
    paths.Clear();
    EXPECT_TRUE(DownloadVerificationFile(XStr(std::string(kId2) + "#" + kId1), connectError, paths));
    EXPECT_EQ(cztest::ReadFile(CacheFile(kId2)), "old");
    EXPECT_EQ(cztest::ReadFile(CacheFile(kId1)), Chunk({{3, 10, 20}, {5, 11, 0}}) + Chunk({{7, 10, 20}, {1, 12, 0}}));
}

// Whatever nginx's file holds comes as a whole 200 reply: a sign-in page of
// a captive portal, random bytes or a database file cut short are a failed
// download that leaves no file behind, so that the next check asks the
// server again; only a whole database file is kept and used from then on.
TEST_F(TrueprintDownload, OnlyAWholeDatabaseFileIsKept)
{
    TempDir caDir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(caDir.Path()));
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(env.dir.path + "/nginx", ca, ""));
    PointAt(nginx.Port());
    const std::string good = Chunk({{3, 10, 20}, {5, 11, 0}}) + Chunk({{7, 10, 20}, {1, 12, 0}});
    std::string noise(3000, '\0');
    std::mt19937 random(7);
    for (char& c : noise)
        c = char(random());
    struct Case {
        const char* name;
        const char* id;
        std::string bytes;
        bool kept;
    } cases[] = {
        {"portal page", "002-00000011-00000011-00000011",
         "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body><form action=\"/login\">"
         "<input name=\"room\"></form></body></html>\n",
         false},
        {"random bytes", "002-00000012-00000012-00000012", noise, false},
        {"cut database file", "002-00000013-00000013-00000013", good.substr(0, good.size() - 5), false},
        {"database file", "002-00000014-00000014-00000014", good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tptest::ServeFile(nginx.Www(), c.id, c.bytes));
        for (int check = 0; check < 2; ++check) {
            clTPAlbumCheck w;
            w.Tracks.resize(2);
            bool connectError = c.kept;
            EXPECT_EQ(LoadTrueprintDatabase(XStr(c.id), w, connectError), c.kept);
            EXPECT_EQ(connectError, !c.kept);
            EXPECT_EQ(cztest::Exists(CacheFile(c.id)), c.kept);
            if (c.kept) {
                EXPECT_EQ(Lists(w.Tracks), (std::vector<std::vector<STTPDatabaseEntry>>{
                                               {{7, 10, 20, 0}}, {{5, 11, 0, 0}, {1, 12, 0, 0}}}));
            }
        }
    }
    // Once nginx has ended, its log holds every request it answered.
    nginx.Stop();
    const std::string log = nginx.AccessLog();
    for (const Case& c : cases)
        EXPECT_EQ(tptest::TimesServed(log, c.id), c.kept ? 1u : 2u) << c.name;
}

// Without a server: a fresh file needs no connection, a stale one keeps its
// bytes and does not count, an identifier of another form never reaches a
// path or the network.
TEST_F(TrueprintDownload, FreshnessAndRefusedConnections)
{
    PointAt(FreeLocalPort());
    bool connectError = false;
    XStrList paths;
    Plant(kId1, "four days", 4);
    EXPECT_TRUE(DownloadVerificationFile(XStr(kId1), connectError, paths));
    EXPECT_FALSE(connectError);

    Plant(kId2, "six days", 6);
    paths.Clear();
    EXPECT_FALSE(DownloadVerificationFile(XStr(kId2), connectError, paths));
    EXPECT_TRUE(connectError);
    EXPECT_EQ(cztest::ReadFile(CacheFile(kId2)), "six days");

    // The stale file is still read when another identifier has a file.
    clTPAlbumCheck w;
    w.Tracks.resize(1);
    Plant(kId1, Chunk({{1, 5, 0}}), 4);
    Plant(kId2, Chunk({{2, 6, 0}}), 6);
    EXPECT_TRUE(LoadTrueprintDatabase(XStr(std::string(kId1) + "#" + kId2), w, connectError));
    EXPECT_EQ(Lists(w.Tracks), (std::vector<std::vector<STTPDatabaseEntry>>{{{1, 5, 0, 0}, {2, 6, 0, 1}}}));

    for (const char* bad : {"../../../etc/passwd", "002-00000fa0-00002af9-0800280g", "002-00000fa0-00002af9-08002802 x",
                            "", "002-00000fa0-00002af9-08002802\r\nHost: x"}) {
        paths.Clear();
        EXPECT_FALSE(DownloadVerificationFile(XStr(bad), connectError, paths)) << bad;
        EXPECT_FALSE(connectError) << bad;
        for (int64_t i = 0; i < paths.Count(); ++i)
            EXPECT_TRUE(paths[i].IsEmpty());
    }
    // A trailing "#" gives an empty last piece, which is no identifier.
    paths.Clear();
    EXPECT_TRUE(DownloadVerificationFile(XStr(std::string(kId1) + "#"), connectError, paths));
    EXPECT_EQ(paths.Count(), 2);
}

// Replies that are no complete database file keep the old file and say so.
TEST_F(TrueprintDownload, BadRepliesKeepTheOldFile)
{
    const std::string big = env.dir.path + "/big.bin";
    cztest::WriteFile(big, std::string(kTrueprintMaxBody + 1, 'b'));
    const std::string limit = env.dir.path + "/limit.bin";
    cztest::WriteFile(limit, WholeFileOfSize(kTrueprintMaxBody));
    const std::string good = env.dir.path + "/good.bin";
    cztest::WriteFile(good, Chunk({{1, 5, 0}}));
    struct Case {
        const char* name;
        std::string reply;
        bool result;
        bool connectError;
        std::string file;  // afterwards
    } cases[] = {
        {"empty reply", R"({"fault": "close"})", false, true, "old"},
        {"silence", R"({"fault": "stall", "stall_seconds": 3})", false, true, "old"},
        {"cut body", R"({"status": 200, "body": "0123456789", "fault": "cut", "cut_body": 4})", false, true, "old"},
        {"garbage", R"({"raw": "garbage without a status line"})", false, false, "old"},
        {"server error", R"({"status": 500, "body": "x"})", false, false, "old"},
        {"oversized", R"({"status": 200, "body_file": ")" + big + R"("})", false, true, "old"},
        {"oversized without length", R"({"status": 200, "length": null, "body_file": ")" + big + R"("})", false, true,
         "old"},
        {"largest allowed", R"({"status": 200, "body_file": ")" + limit + R"("})", true, false,
         WholeFileOfSize(kTrueprintMaxBody)},
        {"good", R"({"status": 200, "length": null, "body_file": ")" + good + R"("})", true, false,
         Chunk({{1, 5, 0}})},
    };
    // One server gives the replies in turn, one per download.
    std::string table = R"({"*": [)";
    for (const Case& c : cases)
        table += std::string(&c == cases ? "" : ",") + c.reply;
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(table + "]}"));
    PointAt(peer.Port());
    TrueprintTimeoutMs() = 400;
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant(kId1, "old", 6);
        bool connectError = !c.connectError;
        XStrList paths;
        EXPECT_EQ(DownloadVerificationFile(XStr(kId1), connectError, paths), c.result);
        EXPECT_EQ(connectError, c.connectError);
        EXPECT_TRUE(cztest::ReadFile(CacheFile(kId1)) == c.file);
        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), ++n);
        EXPECT_EQ(requests.back().second.substr(0, requests.back().second.find("Host:")),
                  std::string("GET /trueprint/0/a/f/snTP-") + kId1 + ".bin HTTP/1.0\r\nUser-Agent: Cadenzio\r\n");
    }
}

// A server that keeps sending, one byte now and then, never trips the idle
// time-out: the overall deadline ends the download, and so does cancelling
// the run, each as a failed download that keeps the old file. Left alone the
// reply would take about 20 s and succeed.
TEST_F(TrueprintDownload, TricklingServerEndsAtTheDeadlineOrOnCancel)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start(R"({"*": [{"status": 200, "body": ")" + std::string(150, 'x') +
                           R"(", "fault": "drip", "drip_ms": 100}]})"));
    PointAt(peer.Port());
    struct Case {
        const char* name;
        uint32_t deadlineMs;
        bool cancel;
    } cases[] = {
        {"deadline", 500, false},
        {"cancelled", 600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant(kId1, "old", 6);
        TrueprintDeadlineMs() = c.deadlineMs;
        XEvent cancel;
        bool connectError = false;
        XStrList paths;
        const auto start = std::chrono::steady_clock::now();
        bool result;
        {
            // Whenever the cancel comes (before the connection or amid the
            // reply), the download must end.
            std::unique_ptr<SetLater> later;
            if (c.cancel)
                later = std::make_unique<SetLater>(cancel, 300);
            result = DownloadVerificationFile(XStr(std::string(kId1) + "#" + kId2), connectError, paths, &cancel);
        }
        EXPECT_FALSE(result);
        EXPECT_TRUE(connectError);
        EXPECT_EQ(cztest::ReadFile(CacheFile(kId1)), "old");
        EXPECT_FALSE(cztest::Exists(CacheFile(kId2)));
        EXPECT_EQ(paths.Count(), 2);
        // Only a guard: the reply alone would have taken twice as long.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

} // namespace
