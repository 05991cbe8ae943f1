// Internet-radio metadata: the demultiplexer and the title poll on memory
// streams.
#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZIcy.h"
#include "kz/streams/KZStreams.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kz/tests/TestBytes.h"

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
