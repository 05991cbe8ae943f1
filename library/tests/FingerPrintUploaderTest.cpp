// The fingerprint uploader against the scripted Cadenzio server: request
// bodies of at most 100 records, split at entries without a fingerprint,
// drained at the end; a server that refuses or never answers does not hold
// the end past the drain time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/system/XSystem.h"
#include "kz/server/CZServer.h"
#include "kz/tests/ScriptedCZServer.h"
#include "library/fingerprint/FingerPrintUploader.h"
#include "library/tests/LibraryTestSupport.h"

namespace {

// The scripted server on 127.0.0.1 to 127.0.0.20; the client settings point
// at it and are put back afterwards.
struct CZPeer : cztest::ScriptedCZServer {
    using ScriptedCZServer::ScriptedCZServer;

    // Whole requests in the order they came.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        for (auto& request : LoggedRequests())
            out.push_back(std::move(request.second));
        return out;
    }
};

struct Record {
    std::string key;
    int32_t duration = 0;
    std::u32string artist, album;
};

uint32_t U32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The records of a request body; false when the body does not follow the
// record layout.
bool ParseBody(const std::string& body, std::vector<Record>& out)
{
    size_t at = 0;
    while (at + 4 <= body.size() && U32(body, at) == kFingerPrintUploadStart) {
        at += 4;
        Record r;
        const size_t nul = body.find('\0', at);
        if (nul == std::string::npos)
            return false;
        r.key = body.substr(at, nul - at);
        at = nul + 1;
        if (at + sizeof(FingerPrint4InOne) > body.size())
            return false;
        FingerPrint4InOne fp;
        std::memcpy(&fp, body.data() + at, sizeof fp);
        r.duration = fp.Duration;
        at += sizeof fp;
        for (std::u32string* text : {&r.artist, &r.album}) {
            for (;;) {
                if (at + 4 > body.size())
                    return false;
                const uint32_t unit = U32(body, at);
                at += 4;
                if (!unit)
                    break;
                *text += char32_t(unit);
            }
        }
        if (at + 4 > body.size() || U32(body, at) != kFingerPrintUploadEnd)
            return false;
        at += 4;
        out.push_back(std::move(r));
    }
    // The client ends the body with CR LF.
    return body.size() - at <= 2;
}

class FingerPrintUploaderTest : public ::testing::Test {
protected:
    libtest::Profile profile;
    std::string prints;

    // "FingerPrints.bin" with n records; record i has the duration i.
    void MakePrints(int n)
    {
        prints = profile.dir.path + "/FingerPrints.bin";
        std::string bytes;
        for (int i = 0; i < n; ++i) {
            FingerPrint4InOne fp{};
            fp.Duration = i;
            bytes.append(reinterpret_cast<const char*>(&fp), sizeof fp);
        }
        cztest::WriteFile(prints, bytes);
    }
    static uint64_t At(int i) { return uint64_t(i) * sizeof(FingerPrint4InOne); }

    static std::vector<std::vector<Record>> Bodies(const CZPeer& peer)
    {
        std::vector<std::vector<Record>> out;
        for (const std::string& r : peer.Requests()) {
            EXPECT_EQ(r.rfind("POST HTTP/1.0\r\n", 0), 0u);
            EXPECT_NE(r.find("\r\nCZACTION:StoreFingerPrint\r\n"), std::string::npos);
            EXPECT_NE(r.find("Host: 127.0.0.1:"), std::string::npos) << "the first server only";
            const size_t p = r.find("\r\n\r\n");
            std::vector<Record> records;
            EXPECT_TRUE(p != std::string::npos && ParseBody(r.substr(p + 4), records));
            out.push_back(std::move(records));
        }
        return out;
    }
};

// 250 entries queued before the end: drained as 100, 100 and 50 records in
// queue order, each with its key, fingerprint, artist and album.
TEST_F(FingerPrintUploaderTest, DrainsInBatchesOfHundred)
{
    CZPeer peer(R"({"*": [{"status": 200}]})");
    MakePrints(250);
    {
        FingerPrintUploader uploader(XStr(prints.c_str()).p, false);
        for (int i = 0; i < 250; ++i)
            uploader.Queue(At(i), i == 7 ? L"0c11-3f2a" : L"disc", i, L"Art\u00e9", L"Alb\U0001F3B5");
        uploader.Start();
    }  // the end drains the queue
    const auto bodies = Bodies(peer);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0].size(), 100u);
    EXPECT_EQ(bodies[1].size(), 100u);
    EXPECT_EQ(bodies[2].size(), 50u);
    int i = 0;
    for (const auto& body : bodies) {
        for (const Record& r : body) {
            EXPECT_EQ(r.duration, i);
            EXPECT_EQ(r.key, (i == 7 ? "0c11-3f2a-7" : "disc-" + std::to_string(i)));
            EXPECT_EQ(r.artist, U"Art\u00e9");
            EXPECT_EQ(r.album, U"Alb\U0001F3B5");
            ++i;
        }
    }
}

// An entry without a fingerprint, or without a disc identifier, ends the
// batch: the records before it go in one request, those after in the next.
// An offset past the file's end is dropped.
TEST_F(FingerPrintUploaderTest, EntriesWithoutFingerprintSplitTheBatch)
{
    CZPeer peer(R"({"*": [{"status": 200}]})");
    MakePrints(20);
    {
        FingerPrintUploader uploader(XStr(prints.c_str()).p, false);
        for (int i = 0; i < 20; ++i) {
            if (i == 10)
                uploader.Queue(kNoFingerPrint, L"disc", i, L"a", L"b");
            if (i == 15)
                uploader.Queue(At(i), L"", i, L"a", L"b");
            if (i == 17)
                uploader.Queue(At(1000), L"disc", i, L"a", L"b");
            uploader.Queue(At(i), L"disc", i, L"a", L"b");
        }
        uploader.Start();
    }
    const auto bodies = Bodies(peer);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0].size(), 10u);
    EXPECT_EQ(bodies[1].size(), 5u);
    EXPECT_EQ(bodies[2].size(), 5u);
    EXPECT_EQ(bodies[2].front().duration, 15);
}

// A server that never answers, or an address that refuses connections, with
// patient client settings: the end waits no longer than the drain time.
TEST_F(FingerPrintUploaderTest, UnreachableServerDoesNotHoldTheEnd)
{
    struct Case {
        const char* name;
        bool stall;
    };
    for (const Case c : {Case{"never answers", true}, Case{"refuses", false}}) {
        SCOPED_TRACE(c.name);
        CZPeer peer(R"({"*": [{"fault": "stall", "stall_seconds": 60}]})");
        CZServerSettings& cfg = CZServerConfig();
        cfg.ReceiveTimeoutMs = 120000;
        cfg.RetryPauseMs = 400;
        cfg.ConnectAttempts = 10;
        if (!c.stall) {
            // 127.0.0.1 with the port of a closed listener: refused at once,
            // ten times, 400 ms apart.
            cfg.HostPattern = L"127.0.0.%d";
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
            cfg.Port = ntohs(a.sin_port);
            ::close(fd);
        }
        MakePrints(250);
        FingerPrintUploader uploader(XStr(prints.c_str()).p, false);
        uploader.drainMs = 1500;
        for (int i = 0; i < 250; ++i)
            uploader.Queue(At(i), L"disc", i, L"a", L"b");
        uploader.Start();
        const uint64_t start = GetTickCountMs();
        uploader.Shutdown();
        const uint64_t took = GetTickCountMs() - start;
        EXPECT_LT(took, 1500u + 1000u);
        EXPECT_GT(uploader.QueuedCount(), 0u) << "what is left after the drain time is dropped";
    }
}

} // namespace
