// MP3 streams over HTTP from nginx: a file decodes as it does locally, a
// stream without a length decodes to its end, the ID3v2 tag at the start of
// a stream gives its tags; PLS and M3U playlists (known by their extension
// or by the server's content type, behind HTTP redirects) lead to the
// stream, at most three playlists deep and only while a playlist is small;
// a playlist never leads to a local file.
#include "codecs/mp3/tests/Mp3TestSupport.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

using namespace mp3test;
using containertest::CapturedReport;
using containertest::Value;

namespace {

class Mp3Streams : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        EncodedDir();
    }

    cztest::IsolatedEnv env;
};

TEST_F(Mp3Streams, StreamsAndPlaylistsFromNginx)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /pls/ { alias " + www + "/www/; types { } default_type audio/x-scpls; }\n"
                            "    location /m3u/ { alias " + www +
                                "/www/; types { } default_type 'application/x-mpegurl; charset=utf-8'; }\n"
                            "    location /radio/ { alias " + www + "/www/; types { } default_type audio/mpeg; }\n"
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"
                            "    location = /moved.pls { return 302 /list.pls; }\n"
                            "    location = /moved-song { return 301 /song.mp3; }\n"));
    const std::string song = ReadFile(Encoded("cbr.mp3"));
    const std::string reference = ReadFile(Encoded("cbr.mp3.s16"));
    WriteFile(nginx.Www() + "/song.mp3", song);
    // A stream whose ID3v2 tag comes with it.
    std::string tag = "ID3";
    tag += std::string{3, 0, 0, 0, 0, 0, 27};
    tag += "TIT2";
    tag += std::string{0, 0, 0, 7, 0, 0, 0};
    tag += "Stream";
    tag += std::string(10, '\0');
    ASSERT_EQ(tag.size(), 37u);
    WriteFile(nginx.Www() + "/tagged.mp3", tag + song);

    auto pls = [](const std::string& entry) {
        return "[playlist]\nFile1=" + entry + "\nTitle1=Radio\nLength1=-1\nNumberOfEntries=1\nVersion=2\n";
    };
    const std::string songUrl = nginx.Url("/song.mp3");
    WriteFile(nginx.Www() + "/list.pls", pls(songUrl));
    WriteFile(nginx.Www() + "/list.m3u", "#EXTM3U\n#EXTINF:-1,Radio\n" + songUrl + "\n");
    WriteFile(nginx.Www() + "/list-noext", pls(songUrl));
    WriteFile(nginx.Www() + "/m3u-noext", "#EXTM3U\n" + songUrl + "\n");
    WriteFile(nginx.Www() + "/chain1.pls", pls(nginx.Url("/chain2.m3u")));
    WriteFile(nginx.Www() + "/chain2.m3u", nginx.Url("/song.mp3") + "\n");
    WriteFile(nginx.Www() + "/hop1.pls", pls(nginx.Url("/hop2.pls")));
    WriteFile(nginx.Www() + "/hop2.pls", pls(nginx.Url("/hop3.pls")));
    WriteFile(nginx.Www() + "/hop3.pls", pls(nginx.Url("/hop4.pls")));
    WriteFile(nginx.Www() + "/hop4.pls", pls(songUrl));
    WriteFile(nginx.Www() + "/big.pls", std::string(16400, ';') + "\n" + pls(songUrl));
    WriteFile(nginx.Www() + "/edge.pls", pls(songUrl) + std::string(16384 - pls(songUrl).size(), '\n'));
    WriteFile(nginx.Www() + "/mixed.pls",
              "[playlist]\nFile1=file://" + Encoded("cbr.mp3") + "\nFile2=" + songUrl + "\nNumberOfEntries=2\n");
    WriteFile(nginx.Www() + "/local.pls", pls("file://" + Encoded("cbr.mp3")));
    WriteFile(nginx.Www() + "/local.m3u", Encoded("cbr.mp3") + "\n");
    WriteFile(nginx.Www() + "/moved-entry.m3u", nginx.Url("/moved-song") + "\n");

    const struct {
        std::string url;
        bool decodes;
        const char* logged;
    } cases[] = {
        {nginx.Url("/song.mp3"), true, nullptr},
        {nginx.Url("/radio/song.mp3"), true, nullptr},
        {nginx.Url("/chunked/song.mp3"), true, nullptr},
        {nginx.Url("/list.pls"), true, nullptr},
        {nginx.Url("/list.m3u"), true, nullptr},
        {nginx.Url("/pls/list-noext"), true, nullptr},
        {nginx.Url("/m3u/m3u-noext"), true, nullptr},
        {nginx.Url("/chunked/list.pls"), true, nullptr},
        {nginx.Url("/moved.pls"), true, nullptr},
        {nginx.Url("/moved-entry.m3u"), true, nullptr},
        {nginx.Url("/chain1.pls"), true, "Following playlist redirect"},
        {nginx.Url("/hop1.pls"), false, "Too many playlist redirects!"},
        {nginx.Url("/edge.pls"), true, nullptr},
        {nginx.Url("/big.pls"), false, "Error valid mp3 frame not found."},
        {nginx.Url("/mixed.pls"), true, nullptr},
        {nginx.Url("/local.pls"), false, nullptr},
        {nginx.Url("/local.m3u"), false, nullptr},
        {nginx.Url("/missing.pls"), false, "Error opening file '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CapturedReport log(dir.Path() + "/stream.log");
        const DecodeRun r = Decode(c.url, Mp3Request(), &log.report);
        EXPECT_EQ(r.opened == 1, c.decodes) << log.Text();
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
        // A local file never opens through a playlist.
        EXPECT_FALSE(log.Has("Opening file '" + Encoded("cbr.mp3"))) << log.Text();
        if (!c.decodes)
            continue;
        EXPECT_TRUE(r.ended) << log.Text();
        EXPECT_FALSE(r.failed) << log.Text();
        EXPECT_TRUE(r.pcm == reference) << r.pcm.size() << " bytes instead of " << reference.size();
    }
    // "Too many" at the third playlist: two redirects were followed.
    {
        CapturedReport log(dir.Path() + "/hops.log");
        Decode(nginx.Url("/hop1.pls"), Mp3Request(), &log.report);
        const std::string text = log.Text();
        size_t followed = 0;
        for (size_t at = text.find("Following playlist redirect"); at != std::string::npos;
             at = text.find("Following playlist redirect", at + 1))
            ++followed;
        EXPECT_EQ(followed, 2u) << text;
    }

    // The tags of a stream come from the ID3v2 tag at its start.
    const DecodeRun tagged = Decode(nginx.Url("/tagged.mp3"), Mp3Request());
    ASSERT_EQ(tagged.opened, 1u);
    EXPECT_EQ(Value(tagged.tags, L"Title"), "Stream");
    EXPECT_EQ(Value(tagged.props, L"ID Tag"), "ID3v2.3");
    EXPECT_TRUE(tagged.pcm == reference);

    // A stream that announces ranges seeks (to the place its length makes
    // likely); one without a length cannot.
    Request rq = Mp3Request(kOpenDecode);
    rq.seek = 44100;
    const DecodeRun seek = Decode(nginx.Url("/song.mp3"), rq);
    EXPECT_FALSE(seek.failed);
    EXPECT_TRUE(seek.ended);
    EXPECT_NEAR(double(seek.pcm.size()), double(reference.size() - 44100 * 4), 2.0 * 1152 * 4);
    const DecodeRun flowing = Decode(nginx.Url("/chunked/song.mp3"), rq);
    EXPECT_TRUE(flowing.failed);

    // The module answers for its MIME types.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"audio/mpeg", nullptr, 0, 1));
    EXPECT_STREQ(host.GetName(), L"MP3-mpeg123");
}

// The playlist bodies alone: the first http(s) entry of a PLS or M3U text,
// never a local path or another scheme; no entry from a body of another
// type.
TEST(Mp3PlaylistTarget, TakesOnlyHttpEntriesOfPlaylists)
{
    const struct {
        const char* body;
        const wchar_t* extension;
        const wchar_t* type;
        const char* target;  // null: no target
    } cases[] = {
        {"[playlist]\nFile1=http://a/b.mp3\nNumberOfEntries=1\n", L".pls", L"", "http://a/b.mp3"},
        {"[playlist]\nFile1=http://a/b.mp3\nNumberOfEntries=1\n", L".x", L"Audio/X-SCPLS", "http://a/b.mp3"},
        {"[playlist]\nFile1=http://a/b.mp3\nNumberOfEntries=1\n", L".x", L"audio/scpls; charset=x", "http://a/b.mp3"},
        {"[playlist]\nFile1=file:///etc/passwd\nFile2=HTTPS://a/c\nNumberOfEntries=2\n", L".pls", L"", "HTTPS://a/c"},
        {"[playlist]\nFile1=/etc/passwd\nNumberOfEntries=1\n", L".pls", L"", nullptr},
        {"[playlist]\nFile1=ftp://a/b\nNumberOfEntries=1\n", L".pls", L"", nullptr},
        {"#EXTM3U\n#EXTINF:1,x\nhttp://a/1.mp3\nhttp://a/2.mp3\n", L".m3u", L"", "http://a/1.mp3"},
        {"http://a/1.mp3\n", L".M3U", L"", "http://a/1.mp3"},
        {"http://a/1.mp3\n", L".x", L"application/mpegurl", "http://a/1.mp3"},
        {"../song.mp3\nsong.mp3\n", L".m3u", L"", nullptr},
        {"http://a/1.mp3\n", L".mp3", L"audio/mpeg", nullptr},
        {"", L".pls", L"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        XStr target;
        const bool found = MP3PlaylistTarget(c.body, std::strlen(c.body), XStr(c.extension), XStr(c.type), target);
        EXPECT_EQ(found, c.target != nullptr);
        EXPECT_EQ(target.UTF8(), std::string(c.target ? c.target : ""));
    }
}

} // namespace
