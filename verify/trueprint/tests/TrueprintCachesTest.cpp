// The result cache and the lookup cache in their file form, and the server
// lookup of disc identifiers against a scripted Cadenzio server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "base/text/Crc32.h"
#include "kz/server/CZServer.h"
#include "kz/tests/ScriptedCZServer.h"
#include "verify/trueprint/TrueprintCaches.h"

namespace {

// An answer is an identifier followed by track lengths, separated by semicolons. The second
// constant has two identifiers joined by a number sign, which still count as one piece.
const wchar_t* kAnswer = L"002-00000fa0-00002af9-08002802;1000;2000";
const wchar_t* kAnswer2 = L"002-00000fa0-00002af9-08002802#003-0001b068-0005aa8b-1802ea03;16732;21250;18000";

// The 16-bit little-endian form of a text with only characters below U+10000.
std::string U16(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        // The low byte goes first: U+00E9 becomes E9 00.
        out.push_back(char(c & 0xFF));
        out.push_back(char((c >> 8) & 0xFF));
    }
    return out;
}

TEST(TrueprintResultCache, FileFormRoundTripAndLookups)
{
    // Declared before the caches and so destroyed after them; the save in a cache's destructor
    // still finds its folder.
    cztest::IsolatedEnv env;
    const std::string path = env.dir.path + "/TPResultCache.bin";
    {
        TPResultCache cache;
        cache.Path = XStr(path);
        cache.Load();
        EXPECT_TRUE(cache.Records.empty());
        // An index of kTPNotFound appends a record, while an index from Find replaces the one
        // there. Key 7 is therefore set twice but stays a single record in first place.
        cache.Set(kTPNotFound, 7, 132000000000000000ull, 0, XStr(L"Track 1: Trueprint Verified \u00e9"));
        // The largest key and stamp and a negative status check that no number is narrowed or
        // loses its sign on the way through the file. The line break in the text would split the
        // record, so CR and LF are each written as a space.
        cache.Set(kTPNotFound, 4294967295u, 18446744073709551615ull, -1, XStr(L"Track 2: a\r\nb"));
        cache.Set(cache.Find(7), 7, 5, 1, XStr(L"Track 1: Track InAccurate"));
    }  // saved on destruction
    EXPECT_EQ(cztest::ReadFile(path),
              U16(L"7{_; _}5{_; _}1{_; _}Track 1: Track InAccurate\r\n"
                  L"4294967295{_; _}18446744073709551615{_; _}-1{_; _}Track 2: a  b\r\n"));

    TPResultCache cache;
    cache.Path = XStr(path);
    cache.Load();
    ASSERT_EQ(cache.Records.size(), 2u);
    EXPECT_EQ(cache.Records[1].FileKey, 4294967295u);
    EXPECT_EQ(cache.Records[1].FileStamp, 18446744073709551615ull);
    EXPECT_EQ(cache.Records[1].Status, -1);
    EXPECT_STREQ(cache.Records[0].Text.UTF8(), "Track 1: Track InAccurate");
    // Nothing changed: nothing is written.
    std::remove(path.c_str());
    cache.Save();
    EXPECT_FALSE(cztest::Exists(path));

    // Lines of another shape are dropped; any line end is accepted.
    cztest::WriteFile(path, U16(L"1{_; _}2{_; _}3{_; _}a{_; _}b\r\n"  // the separator inside a text
                                L"1{_; _}2{_; _}3\r\n"
                                L"\r\n"
                                L"9{_; _}10{_; _}0{_; _}ok\n"
                                L"11{_; _}12{_; _}2{_; _}last"));
    // Loading replaces the two records held so far. Of the five lines, those with five fields,
    // three fields or none are dropped, which leaves keys 9 and 11; the last line needs no line
    // end.
    cache.Load();
    ASSERT_EQ(cache.Records.size(), 2u);
    EXPECT_EQ(cache.Records[0].FileKey, 9u);
    EXPECT_EQ(cache.Records[1].FileKey, 11u);

    // Searches from any hint find every key.
    for (uint32_t i = 0; i < 60; ++i)
        cache.Set(kTPNotFound, 1000 + i, i, 0, XStr(L"x"));
    // The keys jump forwards and backwards, so a search often starts past the record it wants and
    // has to wrap round to find it.
    for (uint32_t key : {1059u, 1000u, 1030u, 1031u, 1001u, 9u, 1045u})
        EXPECT_EQ(cache.Records[cache.Find(key)].FileKey, key);
    EXPECT_EQ(cache.Find(77), kTPNotFound);
}

TEST(TrueprintTocCache, FileFormAndCheckedAnswers)
{
    cztest::IsolatedEnv env;
    const std::string path = env.dir.path + "/TPTocLookup.bin";
    {
        TPTocLookupCache cache;
        cache.Path = XStr(path);
        cache.Add(XStr(L"00000BB8;1000;2000"), XStr(kAnswer));
        cache.Add(XStr(L"0A1B2C3D;16732;21250;18000"), XStr(kAnswer2));
        // The next three calls must add nothing: an answer of the wrong form, then the field
        // separator inside an answer and inside a key. A stored separator would give the line too
        // many fields when read back.
        cache.Add(XStr(L"00000001;1"), XStr(L"no"));
        cache.Add(XStr(L"00000002;1"), XStr(L"x{_; _}y;1"));
        cache.Add(XStr(L"00000003{_; _}z;1"), XStr(kAnswer));
        EXPECT_EQ(cache.Records.size(), 2u);
        cache.Save();
    }
    // The first field repeats the eight hex digits that open the key, and the loaded record holds
    // them as the number Hash.
    const std::string golden = U16(std::wstring(L"00000BB8{_; _}00000BB8;1000;2000{_; _}") + kAnswer + L"\r\n" +
                                   L"0A1B2C3D{_; _}0A1B2C3D;16732;21250;18000{_; _}" + kAnswer2 + L"\r\n");
    EXPECT_EQ(cztest::ReadFile(path), golden);

    // A planted answer of another form is dropped when loading.
    cztest::WriteFile(path, golden + U16(L"00000004{_; _}00000004;1{_; _}../../x;1\r\n"
                                         L"00000005{_; _}00000005;1{_; _}002-00000fa0-00002af9-08002802;1;a\r\n"));
    TPTocLookupCache cache;
    cache.Path = XStr(path);
    cache.Load();
    ASSERT_EQ(cache.Records.size(), 2u);
    EXPECT_EQ(cache.Records[1].Hash, 0x0A1B2C3Du);
    EXPECT_EQ(cache.Find(XStr(L"0A1B2C3D;16732;21250;18000")), 1u);
    // This key has the same eight leading digits as a stored one but lacks the last length. Equal
    // hashes are not enough; the whole key must match.
    EXPECT_EQ(cache.Find(XStr(L"0A1B2C3D;16732;21250")), kTPNotFound);
    EXPECT_EQ(cache.Find(XStr(L"00000BB8;1000;2000")), 0u);
}

TEST(TrueprintTocCache, AnswerForm)
{
    // One identifier and 99 lengths is the longest valid answer; the case below with one more
    // length must fail.
    std::wstring many = L"002-00000fa0-00002af9-08002802";
    for (int i = 0; i < 99; ++i)
        many += L";1";
    // The refused forms cover a missing or empty length, a sign, an eleven-digit number, a control
    // character between digits and an empty identifier after the number sign.
    struct Case {
        std::wstring answer;
        bool valid;
    } cases[] = {
        {kAnswer, true},
        {kAnswer2, true},
        {many, true},
        {many + L";1", false},
        {L"002-00000fa0-00002af9-08002802", false},
        {L"002-00000fa0-00002af9-08002802;", false},
        {L"002-00000fa0-00002af9-08002802;1;;2", false},
        {L"002-00000fa0-00002af9-08002802;-1", false},
        {L"002-00000fa0-00002af9-08002802;12345678901", false},
        {L"002-00000fa0-00002af9-08002802;1\r2", false},
        {L"002-00000fa0-00002af9-08002802#;1", false},
        {L"no", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidTocAnswer(c.answer.c_str()), c.valid) << XStr(c.answer.c_str()).UTF8();
}

// The scripted Cadenzio server of the network tests on 127.0.0.1 to
// 127.0.0.20 (servers 1 to 20); the client settings point at it.
struct CZPeer : cztest::ScriptedCZServer
{
    using ScriptedCZServer::ScriptedCZServer;

    // The request bodies in order (without the CR LF the client ends them with).
    std::vector<std::string> Bodies() const
    {
        std::vector<std::string> out;
        // Reading the bodies also checks the headers of each logged request, so a test that calls
        // this covers the request form too.
        for (const auto& [name, r] : LoggedRequests()) {
            const size_t p = r.find("\r\n\r\n");
            std::string body = p == std::string::npos ? "" : r.substr(p + 4);
            if (body.size() >= 2)
                body.resize(body.size() - 2);
            // A path-less HTTP/1.0 request that names the action and carries the body's CRC.
            EXPECT_EQ(r.rfind("POST HTTP/1.0\r\n", 0), 0u);
            EXPECT_NE(r.find("\r\nCZACTION:TPLookupTOC\r\n"), std::string::npos);
            EXPECT_NE(r.find("\r\nMultiTPIDAware:1\r\n"), std::string::npos);
            // The checksum covers the body without the closing CR LF, which is why those two bytes
            // are cut off first.
            EXPECT_NE(r.find("\r\nContent-CRC:" + std::string(XStr::FromHex32(Crc32(body.data(), body.size())).UTF8()) +
                             "\r\n"),
                      std::string::npos);
            out.push_back(body);
        }
        return out;
    }
};

std::string Reply(const std::string& body)
{
    // A JSON string may not hold raw line breaks, so CR and LF are escaped. Nothing else is: a
    // body with a quote or a backslash would break the script.
    std::string escaped;
    for (char c : body) {
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return R"({"TPLookupTOC": [{"status": 200, "headers": ["CRCList:{crc}"], "body": ")" + escaped + R"("}]})";
}

// AlbumIndex counts up from 0 in the order of the keys.
std::vector<STTPLookupItem> Items(std::initializer_list<const wchar_t*> keys)
{
    std::vector<STTPLookupItem> out;
    uint32_t i = 0;
    for (const wchar_t* k : keys) {
        STTPLookupItem item;
        item.AlbumIndex = i++;
        item.LengthsKey = XStr(k);
        out.push_back(std::move(item));
    }
    return out;
}

class TrueprintLookup : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order, so the environment outlasts the cache that points
    // into it.
    cztest::IsolatedEnv env;
    TPTocLookupCache cache;
    void SetUp() override { cache.Path = XStr(env.dir.path + "/TPTocLookup.bin"); }
};

// Cached keys are not sent; "no" is no answer and is not cached; two equal
// keys are both sent and both answers cached; a batch answered from the
// cache sends nothing.
TEST_F(TrueprintLookup, CacheAndServerAnswers)
{
    cache.Add(XStr(L"00000002;2"), XStr(kAnswer2));
    // The reply has three lines for four items, because the second item is already cached. Answers
    // belong to the keys sent, in order: the first line to item 0, the second to item 2, the third
    // to item 3.
    CZPeer peer(Reply(std::string(XStr(kAnswer).UTF8()) + "\r\nno\r\n" + XStr(kAnswer).UTF8() + "\r\n" +
                      XStr(kAnswer).UTF8()));
    ASSERT_NE(peer.port, 0);
    auto batch = Items({L"00000001;1", L"00000002;2", L"00000003;3", L"00000001;1"});
    const CZServerResult r = LookupDiscIDsOnServer(batch, cache);
    EXPECT_EQ(r.Status, 0u);
    EXPECT_STREQ(batch[0].Answer.p, kAnswer);
    EXPECT_STREQ(batch[1].Answer.p, kAnswer2);
    EXPECT_EQ(batch[1].FromCache, 1);
    EXPECT_TRUE(batch[2].Answer.IsEmpty());
    EXPECT_STREQ(batch[3].Answer.p, kAnswer);
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"00000001;1\r\n00000003;3\r\n00000001;1"}));
    // One record was there before and the repeated key adds two; the refused answer adds none.
    EXPECT_EQ(cache.Records.size(), 3u);

    auto again = Items({L"00000001;1", L"00000002;2"});
    EXPECT_EQ(LookupDiscIDsOnServer(again, cache).Status, 0u);
    EXPECT_EQ(again[0].FromCache + again[1].FromCache, 2);
    // The count is still 1, so the second batch caused no request.
    EXPECT_EQ(peer.Bodies().size(), 1u);
}

// More than 99 albums go out in requests of 99 at most.
TEST_F(TrueprintLookup, BatchesOfNinetyNine)
{
    std::string body;
    // The same 99 lines answer both requests. The second asks for just 51, and the surplus lines
    // must do no harm.
    for (int i = 0; i < 99; ++i)
        body += std::string(i ? "\r\n" : "") + XStr(kAnswer).UTF8();
    CZPeer peer(Reply(body));
    ASSERT_NE(peer.port, 0);
    std::vector<STTPLookupItem> batch;
    for (int i = 0; i < 150; ++i) {
        STTPLookupItem item;
        // The number 1000 + i after four zeros gives eight digits, and no two keys are alike, so
        // none of the 150 can be answered from the cache.
        item.LengthsKey = XStr((L"0000" + std::to_wstring(1000 + i) + L";" + std::to_wstring(i)).c_str());
        batch.push_back(std::move(item));
    }
    EXPECT_EQ(LookupDiscIDsOnServer(batch, cache).Status, 0u);
    const auto bodies = peer.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // Line breaks stand between keys, so 98 of them mean 99 keys and 50 mean 51, which makes 150.
    EXPECT_EQ(std::count(bodies[0].begin(), bodies[0].end(), '\n'), 98);
    EXPECT_EQ(std::count(bodies[1].begin(), bodies[1].end(), '\n'), 50);
    EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](const STTPLookupItem& i) { return !i.Answer.IsEmpty(); }));
    EXPECT_EQ(cache.Records.size(), 150u);
}

// Answers of any other form are dropped: they reach neither the items nor
// the cache file.
TEST_F(TrueprintLookup, HostileAnswersAreDropped)
{
    // One hundred lengths, one more than an answer may have.
    std::string huge = "002-00000fa0-00002af9-08002802";
    for (int i = 0; i < 100; ++i)
        huge += ";1";
    // A lone CR or LF does not end an answer. If it did, the later answers would move down a place
    // and the last item would not get the 77 meant for it.
    CZPeer peer(Reply("002-00000fa0-00002af9-08002802;1{_; _}x\r\n"
                      "../../etc;1\r\n" +
                      huge + "\r\n"
                      "002-00000fa0-00002af9-08002802;1\r2\r\n"
                      "002-00000fa0-00002af9-08002802;1\n2\r\n"
                      "\r\n"
                      "002-00000fa0-00002af9-08002802;77"));
    ASSERT_NE(peer.port, 0);
    auto batch = Items({L"00000001;1", L"00000002;1", L"00000003;1", L"00000004;1", L"00000005;1", L"00000006;1",
                        L"00000007;1"});
    EXPECT_EQ(LookupDiscIDsOnServer(batch, cache).Status, 0u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(batch[i].Answer.IsEmpty()) << i;
    EXPECT_STREQ(batch[6].Answer.p, L"002-00000fa0-00002af9-08002802;77");
    cache.Save();
    // The file is compared as a whole, so a refused answer that had slipped into the cache would
    // show up here.
    EXPECT_EQ(cztest::ReadFile(env.dir.path + "/TPTocLookup.bin"),
              U16(L"00000007{_; _}00000007;1{_; _}002-00000fa0-00002af9-08002802;77\r\n"));
}

TEST_F(TrueprintLookup, FailedRequestCachesNothing)
{
    CZPeer peer(R"({"TPLookupTOC": [{"status": 601, "body": "x"}]})");
    ASSERT_NE(peer.port, 0);
    auto batch = Items({L"00000001;1"});
    const CZServerResult r = LookupDiscIDsOnServer(batch, cache);
    // The test looks at the low bit of Status alone, which must be set on failure; the successful
    // lookups above return 0.
    EXPECT_EQ(r.Status & 1, 1u);
    // The scripted body is just an x, so this text is chosen by status 601 and not taken from the
    // reply.
    EXPECT_STREQ(r.Message.p, L"Software too old, please update.");
    EXPECT_TRUE(batch[0].Answer.IsEmpty());
    EXPECT_TRUE(cache.Records.empty());
}

} // namespace

namespace {

// Workers look records up and store results at the same time.
TEST(TrueprintResultCache, WorkersFindAndSetTogether)
{
    cztest::IsolatedEnv env;
    TPResultCache cache;
    cache.Path = XStr(env.dir.path + "/TPResultCache.bin");
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < 4; ++w) {
        workers.emplace_back([&cache, w] {
            for (uint32_t i = 0; i < 300; ++i) {
                // The four workers use separate key ranges, 0 to 299, 1000 to 1299 and so on. No
                // key is set by two workers, so a Find that misses cannot lead to a double record.
                const uint32_t key = w * 1000 + i;
                cache.Set(cache.Find(key), key, i, int32_t(w), XStr(L"Track 1: x"));
                STTPResultRecord r;
                // Other workers append between Find and Get. The index must still lead to the same
                // record, which holds as long as records are neither moved nor removed.
                const uint32_t at = cache.Find(key);
                EXPECT_TRUE(cache.Get(at, r));
                EXPECT_EQ(r.FileKey, key);
                EXPECT_EQ(r.Status, int32_t(w));
            }
        });
    }
    // Records is read directly below, so the workers must have ended first. The total is 4 * 300 =
    // 1200.
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(cache.Records.size(), 1200u);
}

} // namespace
