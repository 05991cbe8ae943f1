// Sources on a local HTTP server: playlists behind addresses with query
// strings, playlists that name local files or are too large or too slow,
// and a stream found by its content type, played through the recording
// null sinks.
#include <chrono>

#include "kz/tests/WebPeers.h"
#include "ui/player/tests/PlayerTestSupport.h"

using namespace playertest;

namespace {

class PlayerNetwork : public PlayerTest {
protected:
    static void SetUpTestSuite() {
        PlayerTest::SetUpTestSuite();
        // A stream, then comment up to one byte over the cap; a body
        // without a length is read up to a small cap of the test's own, so
        // that it does not take the time of 64 MiB.
        std::string big = "http://127.0.0.1:1/over-the-cap.mp3\n";
        big.resize(kMaxRemotePlaylistBytes + 1, '#');
        sBigFile = new TestDir;
        ASSERT_FALSE(sBigFile->Write("big.m3u", big).empty());
        big.resize(kSmallCap + 1);
        ASSERT_FALSE(sBigFile->Write("small.m3u", big).empty());
        const std::string mp3 = File("lame.mp3");
        const std::string stream =
            R"([{"status": 200, "headers": ["Content-Type: audio/mpeg; charset=binary"], "body_file": ")" + mp3 +
            R"(", "after": "keep"}])";
        // Bodies naming the server's port go without a length: the port
        // is put in after the length was counted.
        sPeer = new ScriptPeer;
        ASSERT_TRUE(sPeer->Start(std::string("{") +
            R"("/list.m3u": [{"status": 200, "length": null, "headers": ["Content-Type: audio/x-mpegurl"],
                              "body": "#EXTM3U\n#EXTINF:-1,Radio\nhttp://127.0.0.1:{port}/radio\n"}],)"
            R"("/list.pls": [{"status": 200, "length": null, "headers": ["Content-Type: audio/x-scpls"],
                              "body": "[playlist]\nNumberOfEntries=2\nFile1=/etc/hostname\nFile2=https://127.0.0.1:{port}/b.ogg\n"}],)"
            R"("/local.m3u": [{"status": 200, "headers": ["Content-Type: audio/x-mpegurl"],
                               "body": "/etc/passwd\nfile:///etc/hostname\n../secret.flac\n"}],)"
            R"("/big.m3u": [{"status": 200, "body_file": ")" + sBigFile->path() + R"(/big.m3u"}],)"
            R"("/nolength.m3u": [{"status": 200, "length": null, "body_file": ")" + sBigFile->path() +
            R"(/small.m3u"}],)"
            R"("/empty.pls": [{"status": 200, "body": ""}],)"
            R"("/missing.m3u": [{"status": 404, "body": "no"}],)"
            R"("/slow.m3u": [{"status": 200, "body": "http://127.0.0.1:{port}/radio\n", "fault": "stall",
                              "cut_at": 30, "stall_seconds": 5}],)"
            R"("/radio": )" + stream + "}"));
    }
    static void TearDownTestSuite() {
        delete sPeer;
        delete sBigFile;
    }
    static std::string Url(const std::string& path) { return sPeer->Url(path); }

    static constexpr uint64_t kSmallCap = 64 << 10;
    static ScriptPeer* sPeer;
    static TestDir* sBigFile;
};

ScriptPeer* PlayerNetwork::sPeer = nullptr;
TestDir* PlayerNetwork::sBigFile = nullptr;

}  // namespace

TEST_F(PlayerNetwork, PlaylistsResolveToTheirFirstStream) {
    const std::string radio = Url("/radio");
    const struct {
        std::string path;
        std::string resolved;   // empty: unchanged
        uint32_t timeoutMs = 5000;
        uint64_t maxBytes = kMaxRemotePlaylistBytes;
    } cases[] = {
        {Url("/list.m3u?session=7&x=.pls"), radio},
        {Url("/LIST.M3U?x=1").replace(Url("").size(), 9, "/list.m3u"), radio},
        {Url("/list.pls?token=a.b"), "https://127.0.0.1:" + std::to_string(sPeer->Port()) + "/b.ogg"},
        // Only http and https entries count: a playlist from a server
        // never opens a local file.
        {Url("/local.m3u"), ""},
        // One byte over the cap, with and without a length: refused by
        // the size, not by the time it takes; at the cap it is taken.
        {Url("/big.m3u"), "", 120000},
        {Url("/nolength.m3u"), "", 120000, kSmallCap},
        {Url("/nolength.m3u"), "http://127.0.0.1:1/over-the-cap.mp3", 120000, kSmallCap + 1},
        {Url("/empty.pls"), ""},
        {Url("/missing.m3u"), ""},
        // Not a playlist by the path (a query does not count).
        {Url("/radio?list=.m3u"), ""},
        {Url("/radio.mp3"), ""},
        // A local playlist is never read here.
        {File("list.m3u"), ""},
    };
    for (const auto& c : cases) {
        const XStr got = ResolvePlaylistPath(XStr(c.path), c.timeoutMs, c.maxBytes);
        EXPECT_EQ(std::string(got.UTF8()), c.resolved.empty() ? c.path : c.resolved) << c.path;
    }
}

TEST_F(PlayerNetwork, ASlowPlaylistIsGivenUpAtTheTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const std::string slow = Url("/slow.m3u");
    EXPECT_EQ(std::string(ResolvePlaylistPath(XStr(slow), 500).UTF8()), slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(PlayerNetwork, AStreamPlaysByItsContentTypeAndAPlaylistLeadsToIt) {
    for (const std::string& address : {Url("/radio"), Url("/list.m3u?session=1")}) {
        SCOPED_TRACE(address);
        sinks.Clear();
        clAudioPlayer player;
        player.Open(XStr(address), 0);
        player.Play();
        ASSERT_TRUE(sinks.WaitForBytes(44100 * 4)) << player.ErrorText();
        EXPECT_EQ(player.ErrorText(), "");
        const auto formats = sinks.Formats();
        ASSERT_FALSE(formats.empty());
        EXPECT_EQ(formats.back().rate, 44100u);
        EXPECT_EQ(formats.back().channels, 2u);
        player.Close();
        ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
    }
}

TEST_F(PlayerNetwork, APlaylistOfLocalPathsPlaysNothing) {
    clAudioPlayer player;
    const std::string address = Url("/local.m3u");
    player.Open(XStr(address), 0);
    player.Play();
    ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
    EXPECT_EQ(player.ErrorText(), "Codec not found for '" + address + "'");
    EXPECT_EQ(sinks.Opened(), 0);
}
