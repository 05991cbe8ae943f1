// Internet-radio metadata: the demultiplexer and the title poll on memory
// streams. KZ::fileHttp and the open-by-name functions against nginx, the
// scripted server (ranges, cuts, internet radio) and a cutter that resets the
// connection every 64 KiB.
#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileTime.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZFileHttp.h"
#include "kz/http/KZIcy.h"
#include "kz/streams/KZStreams.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kz/tests/TestBytes.h"
#include "kz/tests/WebPeers.h"

namespace {

// The body an ICY server sends: after every metaint audio bytes a length byte
// and the next text of blocks (in turn) padded with NULs to 16 x length
// bytes; length 0 sends empty blocks.
std::string icyBody(const std::string& audio, std::size_t metaint, const std::vector<std::string>& blocks,
                    unsigned length)
{
    std::string body;
    std::size_t next = 0;
    for (std::size_t at = 0; at < audio.size(); at += metaint) {
        body += audio.substr(at, metaint);
        if (at + metaint > audio.size())
            break;
        std::string text = length ? blocks[next++ % blocks.size()] : std::string();
        text.resize(16 * length, '\0');
        body += static_cast<char>(length);
        body += text;
    }
    return body;
}

KZ::icyState::headerLookup lookup(const std::map<std::string, std::string>& headers)
{
    return [headers](const char* name, std::string& value) {
        for (const auto& [k, v] : headers)
            if (KZ::compareNoCase(k.c_str(), name) == 0) {
                value = v;
                return true;
            }
        return false;
    };
}

using Entries = std::map<std::string, std::string>;

Entries entries(const KZ::httpHeaders& h) { return Entries(h.begin(), h.end()); }

} // namespace

TEST(KZIcy, StartReadsTheStationHeaders)
{
    KZ::icyState icy({});
    EXPECT_FALSE(icy.start(lookup({{"icy-name", ""}, {"ICY-BR", "128"}})));
    KZ::httpHeaders out{{"keep", "1"}};
    ASSERT_TRUE(icy.getInfo(out));
    EXPECT_EQ((Entries{{"bitrate", "128"}, {"keep", "1"}}), entries(out));

    EXPECT_TRUE(icy.start(lookup({{"Icy-MetaInt", "16000"}, {"icy-name", "Radio X"}, {"icy-genre", "Jazz"},
                                  {"icy-url", "http://x"}, {"icy-sr", "44100"}, {"Server", "Icecast"}})));
    EXPECT_EQ(16000u, icy.metaInterval);
    KZ::httpHeaders info;
    ASSERT_TRUE(icy.getInfo(info));
    EXPECT_EQ((Entries{{"genre", "Jazz"}, {"samplerate", "44100"}, {"server", "Icecast"}, {"title", "Radio X"},
                       {"url", "http://x"}}),
              entries(info));

    // The interval is the leading number; garbage or an absurd value is none.
    const std::pair<const char*, std::uint64_t> intervals[] = {
        {"8192abc", 8192}, {" 12", 12}, {"x12", 0}, {"-1", 0}, {"99999999999999999999999", 0}};
    for (const auto& [text, value] : intervals) {
        EXPECT_EQ(value != 0, icy.start(lookup({{"icy-metaint", text}}))) << text;
        EXPECT_EQ(value, icy.metaInterval) << text;
    }
    EXPECT_FALSE(icy.start(lookup({})));
    KZ::httpHeaders none;
    EXPECT_FALSE(icy.getInfo(none)); // cleared by the new response
}

TEST(KZIcy, DemultiplexesByteExact)
{
    const std::string source = RandomBytes(20000, 11);
    const std::string text = "StreamTitle='A - B';";
    for (std::size_t metaint : {1u, 8192u, 16000u, 20000u}) {
        // A block after every byte makes a body 4081 times the audio.
        const std::string audio = source.substr(0, metaint == 1 ? 300 : source.size());
        for (unsigned length : {0u, 1u, 255u}) {
            const std::string body = icyBody(audio, metaint, {text}, length);
            for (std::uint64_t step : {3u, 4096u, 70000u}) {
                KZ::streamInMemRef in(body.data(), body.size());
                KZ::icyState icy({});
                ASSERT_TRUE(icy.start(lookup({{"icy-metaint", std::to_string(metaint)}})));
                std::string got;
                std::vector<char> buf(step);
                for (std::uint64_t n; (n = icy.read(in, buf.data(), step)) > 0;)
                    got.append(buf.data(), n);
                ASSERT_EQ(audio, got) << metaint << " " << length << " " << step;
                EXPECT_EQ(audio.size(), icy.audioTotal);
            }
        }
    }
}

TEST(KZIcy, ReadConsumesBlocksAndStopsQuietlyInsideOne)
{
    const std::string audio = RandomBytes(20000, 2);
    const std::string body = icyBody(audio, 8192, {"StreamTitle='x';"}, 2);
    KZ::fileInMemRef in(body.data(), body.size());
    KZ::icyState icy({});
    icy.start(lookup({{"icy-metaint", "8192"}}));
    std::string buf(10000, '\0');
    ASSERT_EQ(10000u, icy.read(in, buf.data(), 10000));
    EXPECT_EQ(audio.substr(0, 10000), buf);
    EXPECT_EQ(8192u + 1 + 32 + 1808, in.tell());
    EXPECT_TRUE(icy.newBlock);
    EXPECT_EQ(8192u, icy.blockPosition);

    // The body ends inside the second block: the audio before it is
    // delivered, the partial block dropped.
    const std::string cut = body.substr(0, 2 * 8192 + 33 + 5);
    KZ::streamInMemRef part(cut.data(), cut.size());
    KZ::icyState other({});
    other.start(lookup({{"icy-metaint", "8192"}}));
    std::string all(20000, '\0');
    EXPECT_EQ(2 * 8192u, other.read(part, all.data(), 20000));
    EXPECT_EQ(8192u, other.blockPosition);

    // An aborted read ends with user_abort.
    KZ::aborter a;
    a.fire();
    KZ::aborterScope scope(&a);
    KZ::streamInMemRef again(body.data(), body.size());
    EXPECT_THROW(other.read(again, all.data(), 10), KZ::user_abort);
}

TEST(KZIcy, PollReportsTitleChanges)
{
    const std::vector<std::string> blocks = {
        "StreamTitle='Miles Davis  -  So What';StreamUrl='';",
        "StreamTitle='Miles Davis  -  So What';StreamUrl='';", // the same again
        "StreamTitle=' - Intro';StreamUrl='http://radio/x';",
        "StreamTitle='Caf\xE9 \x81 Song';",                     // Windows-1252
        "StreamTitle='Caf\xC3\xA9';",                           // UTF-8 stays
        "streamtitle='Only - ';",
        "StreamUrl='u'; StreamTitle='not read';",              // the blank joins the next key
        "StreamTitle='no end",
    };
    const std::vector<Entries> expected = {
        {{"ARTIST", "Miles Davis"}, {"TITLE", "So What"}},
        {},
        {{"TITLE", " - Intro"}, {"URL", "http://radio/x"}},
        {{"TITLE", "Caf\xC3\xA9 ? Song"}},
        {{"TITLE", "Caf\xC3\xA9"}},
        {{"ARTIST", "Only"}},
        {{"URL", "u"}},
        {{"TITLE", "no end"}},
    };
    const std::string audio = RandomBytes(100 * blocks.size(), 4);
    const std::string body = icyBody(audio, 100, blocks, 5);
    KZ::streamInMemRef in(body.data(), body.size());
    KZ::icyState icy({});
    icy.start(lookup({{"icy-metaint", "100"}}));
    KZ::httpHeaders out;
    std::uint64_t position = 0;
    EXPECT_FALSE(icy.poll(out, position)); // nothing arrived yet
    char buf[100];
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The block right after these 100 bytes comes in with them.
        ASSERT_EQ(100u, icy.read(in, buf, 100));
        out = {{"stale", "1"}};
        const bool changed = icy.poll(out, position);
        EXPECT_EQ(!expected[i].empty(), changed) << i;
        EXPECT_EQ(expected[i], entries(out)) << i;
        if (changed) {
            EXPECT_EQ(100 * (i + 1), position) << i;
        }
        EXPECT_FALSE(icy.poll(out, position)) << i; // no new block
    }

    // A length byte of 0 brings no block and no poll result.
    const std::string empty = icyBody(audio.substr(0, 300), 100, {}, 0);
    KZ::streamInMemRef e(empty.data(), empty.size());
    KZ::icyState quiet({});
    quiet.start(lookup({{"icy-metaint", "100"}}));
    std::string all(300, '\0');
    EXPECT_EQ(300u, quiet.read(e, all.data(), 300));
    EXPECT_FALSE(quiet.poll(out, position));
}

// ---- KZ::fileHttp against nginx, the scripted server and the cutter -------------------

namespace {

std::string ReadAll(KZ::fileIn& f, std::uint64_t step = 5000)
{
    std::string out;
    std::vector<char> buf(step);
    for (std::uint64_t n; (n = f.read(buf.data(), step)) > 0;)
        out.append(buf.data(), n);
    return out;
}

// The requests an nginx access log holds.
int CountRequests(const std::string& log)
{
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

// Reads in steps of 4096 bytes into got until the end or an exception; total
// counts what arrived before it.
void ReadUntilEnd(KZ::fileIn& f, std::string& got, std::uint64_t& total)
{
    total = 0;
    got.assign(1 << 20, '\0');
    for (std::uint64_t n; (n = f.read(got.data() + total, 4096)) > 0;)
        total += n;
}

} // namespace

class KZFileHttpPeers : public ::testing::Test {
protected:
    static TrustedTestCA* ca_;
    static std::string* content_;

    static void SetUpTestSuite()
    {
        ca_ = new TrustedTestCA;
        ASSERT_TRUE(ca_->MakeTrusted());
        content_ = new std::string(RandomBytes(400000, 7));
        std::ofstream(File(), std::ios::binary) << *content_;
    }
    static void TearDownTestSuite()
    {
        delete content_;
        delete ca_;
    }
    static std::string Dir() { return ca_->Root(); }
    static std::string File() { return Dir() + "/file.bin"; }
    // A reply table entry serving the file; extra is more JSON members.
    static std::string Serve(const std::string& extra)
    {
        return "{\"body_file\": \"" + File() + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
    }
};

TrustedTestCA* KZFileHttpPeers::ca_ = nullptr;
std::string* KZFileHttpPeers::content_ = nullptr;

TEST_F(KZFileHttpPeers, NginxRandomSeeksReadTheRightWindows)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(Dir() + "/nginx", *ca_, ""));
    std::ofstream(nginx.Www() + "/f.bin", std::ios::binary) << *content_;

    auto file = KZ::openForRead(nginx.Url("/f.bin").c_str());
    ASSERT_TRUE(file->isSeekable());
    ASSERT_EQ(content_->size(), file->size());
    std::string value;
    EXPECT_TRUE(file->queryProperty(value, "CONTENT-LENGTH"));
    EXPECT_EQ(std::to_string(content_->size()), value);
    EXPECT_FALSE(file->queryProperty(value, "X-None"));
    // Last-Modified is UTC: it gives the file's own modification time.
    struct stat st {};
    ASSERT_EQ(0, ::stat((nginx.Www() + "/f.bin").c_str(), &st));
    const KZ::fileInfo info = dynamic_cast<KZ::fileHttp&>(*file).info();
    EXPECT_EQ(content_->size(), info.size);
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(KZ::fileTimeUnixEpoch + static_cast<std::uint64_t>(st.st_mtime) * KZ::fileTimeTicksPerSecond,
              info.modified);

    std::mt19937 gen(99);
    const std::uint64_t size = content_->size();
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t at = gen() % (size + 1);
        const std::uint64_t length = gen() % 3 == 0 ? gen() % 100 : gen() % 40000;
        file->seek(at);
        ASSERT_EQ(at, file->tell());
        std::string window(length, '\0');
        const std::uint64_t got = file->read(window.data(), length);
        ASSERT_EQ(std::min(length, size - at), got) << at << " " << length;
        window.resize(got);
        ASSERT_EQ(Md5Hex(content_->substr(at, got)), Md5Hex(window)) << at << " " << length;
    }

    // A forward step of 16384 bytes is read on; one of 16385 asks anew; so
    // does every step back. A seek to the size needs no request at all.
    auto fresh = std::make_shared<KZ::fileHttp>();
    fresh->open(nginx.Url("/f.bin?count").c_str(), "GET");
    auto requests = [&] {
        const std::string log = nginx.AccessLog();
        int n = 0;
        for (std::size_t at = log.find("/f.bin?count"); at != std::string::npos; at = log.find("/f.bin?count", at + 1))
            ++n;
        return n;
    };
    char b[10];
    ASSERT_EQ(10u, fresh->read(b, 10));
    fresh->seek(10 + 16384);
    ASSERT_EQ(10u, fresh->read(b, 10));
    EXPECT_EQ(content_->substr(16394, 10), std::string(b, 10));
    EXPECT_EQ(1, requests());
    fresh->seek(fresh->tell() + 16385);
    EXPECT_EQ(2, requests());
    fresh->seek(5);
    EXPECT_EQ(3, requests());
    fresh->seek(size);
    EXPECT_EQ(0u, fresh->read(b, 10));
    EXPECT_EQ(3, requests());
    EXPECT_THROW(fresh->seek(size + 1), KZ::invalid_input);
}

TEST_F(KZFileHttpPeers, ACutterResettingEvery64KiBGivesTheSameBytes)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(Dir() + "/nginx-cut", *ca_, ""));
    std::ofstream(nginx.Www() + "/f.bin", std::ios::binary) << *content_;
    CutterPeer cutter;
    ASSERT_TRUE(cutter.Start(nginx.Port(), 65536));

    auto file = std::make_shared<KZ::fileHttp>();
    file->reconnectPause = 0.05;
    ASSERT_EQ(content_->size(), file->open(cutter.Url("/f.bin").c_str(), "GET"));
    // Whole, in one read per step size, and after a seek back.
    EXPECT_EQ(Md5Hex(*content_), Md5Hex(ReadAll(*file, 70000)));
    file->seek(12345);
    std::string rest(content_->size(), '\0');
    rest.resize(file->read(rest.data(), rest.size()));
    EXPECT_EQ(Md5Hex(content_->substr(12345)), Md5Hex(rest));
    // Each reconnection asked for the rest from where the last one broke off.
    EXPECT_GE(CountRequests(nginx.AccessLog()), 8);
}

TEST_F(KZFileHttpPeers, RangeRequestsAndServersThatIgnoreThem)
{
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/ok\": [" + Serve("\"ranges\": true, \"headers\": [\"Accept-Ranges: bytes\"]") +
                           "], \"/ignores\": [" + Serve("\"headers\": [\"Accept-Ranges: bytes\"]") +
                           "], \"/shifted\": [" +
                           Serve("\"ranges\": \"shifted\", \"headers\": [\"Accept-Ranges: bytes\"]") +
                           "], \"/cut-then-ignores\": [" +
                           Serve("\"headers\": [\"Accept-Ranges: bytes\"], \"fault\": \"cut\", \"cut_body\": 100000") +
                           ", " + Serve("\"headers\": [\"Accept-Ranges: bytes\"]") +
                           "], \"/plain\": [" + Serve("\"fault\": \"cut\", \"cut_body\": 100000") + "]}"));

    {
        // open sends no Range; a seek after a closed connection asks for the rest.
        auto file = std::make_shared<KZ::fileHttp>();
        file->open(peer.Url("/ok").c_str(), "GET");
        file->seek(1000 + 16385);
        char b[4];
        ASSERT_EQ(4u, file->read(b, 4));
        EXPECT_EQ(content_->substr(17385, 4), std::string(b, 4));
        const auto requests = peer.Requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(std::string::npos, requests[0].second.find("Range"));
        EXPECT_NE(std::string::npos, requests[1].second.find("\r\nRange: bytes=17385-\r\n")) << requests[1].second;
    }
    {
        // 200 to a Range request: the server cannot seek after all.
        auto file = std::make_shared<KZ::fileHttp>();
        file->open(peer.Url("/ignores").c_str(), "GET");
        ASSERT_TRUE(file->isSeekable());
        EXPECT_THROW(file->seek(50000), KZ::invalid_input);
        EXPECT_FALSE(file->isSeekable());
        EXPECT_THROW(file->seek(0), KZ::invalid_input);
    }
    {
        // A 206 from the wrong place is refused.
        auto file = std::make_shared<KZ::fileHttp>();
        file->open(peer.Url("/shifted").c_str(), "GET");
        EXPECT_THROW(file->seek(50000), KZ::httpRequest::invalid_reply);
    }
    {
        // The body breaks off and the reconnection gets the whole file again:
        // the read fails instead of going on with the file's start.
        auto file = std::make_shared<KZ::fileHttp>();
        file->reconnectPause = 0.01;
        file->open(peer.Url("/cut-then-ignores").c_str(), "GET");
        std::string got;
        std::uint64_t total = 0;
        EXPECT_THROW(ReadUntilEnd(*file, got, total), KZ::invalid_input);
        // The step the body broke off in is not delivered.
        EXPECT_EQ(100000u / 4096 * 4096, total);
        EXPECT_EQ(content_->substr(0, total), got.substr(0, total));
    }
    {
        // No Accept-Ranges: not seekable, and a broken body is a failure.
        auto file = std::make_shared<KZ::fileHttp>();
        file->open(peer.Url("/plain").c_str(), "GET");
        EXPECT_FALSE(file->isSeekable());
        EXPECT_THROW(file->seek(10), KZ::invalid_input);
        EXPECT_THROW(ReadAll(*file), KZ::network_error);
    }
}

TEST_F(KZFileHttpPeers, RetriesAreBounded)
{
    {
        // Nothing listens: open tries again with growing pauses, then gives up.
        auto file = std::make_shared<KZ::fileHttp>();
        file->retryBudget = 1.0;
        const double start = KZ::now();
        EXPECT_THROW(file->open(("http://127.0.0.1:" + std::to_string(FreeLocalPort()) + "/").c_str(), "GET"),
                     KZ::network_error_connect);
        // Pauses 0.5 and 0.75: the third failure ends it.
        EXPECT_GE(KZ::elapsed(start), 1.2);
        EXPECT_LT(KZ::elapsed(start), 5.0);
    }
    {
        // Every reconnection answers and breaks off before the first byte:
        // the read ends once the budget has passed without progress.
        ScriptPeer peer;
        ASSERT_TRUE(peer.Start("{\"*\": [" + Serve("\"headers\": [\"Accept-Ranges: bytes\"], \"fault\": \"cut\", "
                                                   "\"cut_body\": 5000") +
                               ", " + Serve("\"ranges\": true, \"fault\": \"cut\", \"cut_body\": 0") + "]}"));
        auto file = std::make_shared<KZ::fileHttp>();
        file->retryBudget = 1.0;
        file->reconnectPause = 0.05;
        file->open(peer.Url("/f").c_str(), "GET");
        std::string got;
        const double start = KZ::now();
        std::uint64_t total = 0;
        EXPECT_THROW(ReadUntilEnd(*file, got, total), KZ::network_error);
        EXPECT_EQ(4096u, total);
        EXPECT_LT(KZ::elapsed(start), 5.0);
        EXPECT_GE(peer.Requests().size(), 3u);
    }
}

TEST_F(KZFileHttpPeers, OpenByNameAndInternetRadio)
{
    ScriptPeer peer;
    const std::string audio = RandomBytes(40000, 5);
    std::ofstream(Dir() + "/audio.bin", std::ios::binary) << audio;
    // A block after every byte makes a body 4082 times the audio: keep it short.
    std::ofstream(Dir() + "/audio-short.bin", std::ios::binary) << audio.substr(0, 400);
    std::string table = "{\"/f\": [" + Serve("") + "]";
    for (int metaint : {1, 8192, 16000})
        for (int length : {0, 255})
            table += ", \"/icy-" + std::to_string(metaint) + "-" + std::to_string(length) + "\": [{\"icy\": " +
                     "{\"audio_file\": \"" + Dir() + (metaint == 1 ? "/audio-short.bin" : "/audio.bin") +
                     "\", \"metaint\": " + std::to_string(metaint) +
                     ", \"meta\": [\"StreamTitle='Art - Song \\u00e9';\"], \"meta_len\": " + std::to_string(length) +
                     "}, \"length\": null, \"headers\": [\"icy-metaint: " + std::to_string(metaint) +
                     "\", \"icy-name: Station\"]}]";
    ASSERT_TRUE(peer.Start(table + "}"));

    // Names: http and https in any case are URLs; everything else is a path.
    auto remote = KZ::openForRead(("HTTP://127.0.0.1:" + std::to_string(peer.Port()) + "/f").c_str());
    EXPECT_NE(nullptr, dynamic_cast<KZ::fileHttp*>(remote.get()));
    EXPECT_EQ(Md5Hex(*content_), Md5Hex(ReadAll(*remote)));
    auto local = KZ::openForReadLongTimeout(File().c_str());
    EXPECT_EQ(nullptr, dynamic_cast<KZ::fileHttp*>(local.get()));
    EXPECT_EQ(content_->size(), local->size());
    EXPECT_THROW(KZ::openForRead(("ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/f").c_str()),
                 KZ::file_not_found);

    for (int metaint : {1, 8192, 16000})
        for (int length : {0, 255}) {
            const std::string name = std::to_string(metaint) + "-" + std::to_string(length);
            auto radio = std::make_shared<KZ::fileHttp>();
            radio->enableIcy({});
            radio->enableIcy({}); // once only
            radio->open(peer.Url("/icy-" + name).c_str(), "GET");
            EXPECT_FALSE(radio->isSeekable());
            EXPECT_THROW(radio->size(), KZ::invalid_input);
            KZ::httpHeaders info;
            ASSERT_TRUE(radio->getIcyInfo(info));
            EXPECT_EQ("Station", info["title"]);
            const std::uint64_t want = metaint == 1 ? 300 : audio.size();
            std::string got(want, '\0');
            got.resize(radio->read(got.data(), want));
            EXPECT_EQ(Md5Hex(audio.substr(0, want)), Md5Hex(got)) << name;
            KZ::httpHeaders meta;
            std::uint64_t position = 0;
            EXPECT_EQ(length != 0, radio->pollIcyMetadata(meta, position)) << name;
            if (length) {
                EXPECT_EQ("Art", meta["ARTIST"]);
                EXPECT_EQ("Song \xc3\xa9", meta["TITLE"]);
                // The last block read: the one after the last whole interval.
                EXPECT_EQ(want / metaint * metaint, position) << name;
            }
        }
    const auto requests = peer.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(std::string::npos, requests.back().second.find("\r\nIcy-MetaData:1\r\n"));
}
