// The parts of the online art search that work on text and bytes alone:
// queries, search terms, template files and page cutting, picture checks,
// reply decoding and the reading of Discogs releases.
#include <cstring>
#include <ctime>
#include <memory>

#include "art/lookup/DiscogsLookup.h"
#include "art/lookup/ITunesArt.h"
#include "art/lookup/ServerArt.h"
#include "art/lookup/tests/LookupTestSupport.h"
#include "base/text/Crc32.h"
#include "kz/http/KZHttpRequest.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"

using namespace lookuptest;

namespace {

// Converting to UTF-8 lets results be compared with narrow literals byte for byte, so an o-umlaut
// is expected as the two bytes C3 B6.
std::string U8(const XStr& s)
{
    return s.UTF8();
}

// Gives a template that passes IsUsableTemplate as long as the caller supplies a plain host and
// non-empty markers. Tests then change one field at a time, so a refusal can be traced to that
// field.
SearchTemplate Template(const wchar_t* host, const wchar_t* start, const wchar_t* end)
{
    SearchTemplate t;
    t.scheme = L"https";
    t.host = host;
    t.path = L"/find?q=%s";
    t.startMarker = start;
    t.endMarker = end;
    return t;
}

} // namespace

TEST(ArtLookupText, QueriesFromTagsAndNames)
{
    NTag tag;
    tag.Add(L"Artist", L"Track Artist");
    // A carriage return separates several values within one field. The album artist wins over the
    // track artist, and just its first value, "The Lanterns", goes into the query. The ", Disc 2"
    // tail of the album is cut as well, so all discs of a set search for the same album.
    tag.Add(L"Album Artist", L"The Lanterns\rSecond");
    tag.Add(L"Album", L"Blue Harbour, Disc 2");
    XStr search, match;
    BuildArtLookupQuery(tag, search, match);
    EXPECT_EQ(U8(search), "The Lanterns - Blue Harbour");
    // The match key is built from the already cleaned artist and album, not from the raw tag
    // values.
    EXPECT_EQ(U8(match), U8(NormaliseAlbumKey(XStr(L"The Lanterns"), XStr(L"Blue Harbour"))));

    // Without an album the title takes its place, and the plain artist stands in for the missing
    // album artist.
    NTag single;
    single.Add(L"Artist", L"Solo");
    single.Add(L"Title", L"Only Song");
    EXPECT_EQ(U8(BuildArtLookupSearchText(single)), "Solo - Only Song");

    // The search text keeps the whole name, but the key uses the first two parts alone: artist "A"
    // and album "B", with "C" left out.
    BuildArtLookupQueryFromNames(XStr(L"A - B - C"), search, match);
    EXPECT_EQ(U8(search), "A - B - C");
    EXPECT_EQ(U8(match), U8(NormaliseAlbumKey(XStr(L"A"), XStr(L"B"))));
    // A name with no " - " counts as an album with an empty artist.
    BuildArtLookupQueryFromNames(XStr(L"Just Album"), search, match);
    EXPECT_EQ(U8(match), U8(NormaliseAlbumKey(XStr(), XStr(L"Just Album"))));
}

// The two escapers follow different rules. The iTunes one keeps case, writes a space as %20 with
// upper-case hex and drops apostrophes and ampersands, which leaves two spaces in "Café & Bar".
// The template one lower-cases, writes a space as + with lower-case hex, keeps apostrophes, commas
// and slashes, and turns @ into a space. A trailing ", The" moves to the front for iTunes only,
// and just at the very end of the term, so "Beatles, The - Help" stays in order.
TEST(ArtLookupText, SearchTermsAndEscapes)
{
    struct Case {
        const wchar_t* in;
        const char* itunes;
        const char* page;
    } cases[] = {
        {L"Beatles, The - Help", "Beatles%2C%20The%20%2D%20Help", nullptr},
        {L"Rock, THE", "The%20Rock", "rock,+the"},
        {L"Guns 'n' Roses", "Guns%20n%20Roses", "guns+'n'+roses"},
        {L"Caf\u00e9 & Bar", "Caf%C3%A9%20%20Bar", "caf%c3%a9+%26+bar"},
        {L"A?b=c+d#e%f@g/h", nullptr, "a%3fb%3dc%2bd%23e%25f+g/h"},
        {L"line\r\nbreak \"q\"", nullptr, "line%0d%0abreak+%22q%22"},
    };
    for (const Case& c : cases) {
        // A null expectation means that the row does not check this escaper.
        if (c.itunes)
            EXPECT_EQ(U8(ITunesSearchTerm(XStr(c.in))), c.itunes) << U8(XStr(c.in));
        if (c.page)
            EXPECT_EQ(U8(EscapeTemplateQuery(XStr(c.in))), c.page) << U8(XStr(c.in));
    }
    SearchTemplate t = Template(L"pics.example", L"a", L"b");
    // The path is not treated as a printf format: %s is replaced, while %d and %% must come
    // through untouched. The term goes in as given, so callers have to escape it beforehand; "x+y"
    // keeps its plus sign.
    t.path = L"/s?q=%s&n=%d%%";
    EXPECT_EQ(U8(TemplateSearchPath(t, XStr(L"x+y"))), "/s?q=x+y&n=%d%%");
}

TEST(ArtLookupText, TemplateFiles)
{
    // Six lines in the order scheme, host, path, headers, start marker, end marker. The header
    // line holds the typed characters backslash-r and backslash-n, not real line breaks, and the
    // parser has to turn them into the break between two headers.
    const char* one = "https\r\npics.example\r\n/find?q=%s\r\nAccept: text/html\\r\\nX-Two: 2\r\n<img src=\"\r\n\"\r\n";
    struct Case {
        int lines;  // template lines before the last separator line
        // A template counts once its seventh line, the "--" separator, has been read. So 6 lines
        // give none, 13 lines give one with the unfinished second group dropped, and 14 give two.
        size_t expect;
    } cases[] = {{6, 0}, {7, 1}, {13, 1}, {14, 2}};
    for (const Case& c : cases) {
        std::string text;
        for (int i = 0; i < c.lines; ++i) {
            // Line i of the file is line i % 7 of the repeated group, found by stepping over that
            // many CRLF pairs. For the separator, k = 6, no CRLF follows, so find returns npos and
            // substr takes the rest of the string.
            const int k = i % 7;
            std::string line;
            std::string group = std::string(one) + "--";
            size_t at = 0;
            for (int n = 0; n < k; ++n)
                at = group.find("\r\n", at) + 2;
            line = group.substr(at, group.find("\r\n", at) - at);
            // The last line gets no CRLF, so the parser must also accept a closing separator that
            // ends the file.
            text += line + (i + 1 < c.lines ? "\r\n" : "");
        }
        const auto templates = ParseSearchTemplates(XStr(text));
        ASSERT_EQ(templates.size(), c.expect) << c.lines;
        for (const SearchTemplate& t : templates) {
            EXPECT_TRUE(IsUsableTemplate(t));
            const XStrList headers = TemplateHeaderLines(t);
            // Two headers prove that the typed break was decoded; left as it was, the line would
            // be a single header.
            ASSERT_EQ(headers.Count(), 2);
            EXPECT_EQ(U8(headers[1]), "X-Two: 2");
        }
    }
    // Templates that would send elsewhere or break their request apart.
    SearchTemplate good = Template(L"pics.example", L"<", L">");
    EXPECT_TRUE(IsUsableTemplate(good));
    // Covers the scheme, a user name or slash in the host, a path lacking its leading slash or its
    // %s, and header text with a stray carriage return or no colon.
    struct Bad {
        const wchar_t* scheme;
        const wchar_t* host;
        const wchar_t* path;
        const wchar_t* headers;
    } bad[] = {
        {L"file", L"pics.example", L"/find?q=%s", L""},
        {L"https", L"user@pics.example", L"/find?q=%s", L""},
        {L"https", L"pics.example/x", L"/find?q=%s", L""},
        {L"https", L"pics.example", L"find?q=%s", L""},
        {L"https", L"pics.example", L"/find?q=x", L""},
        {L"https", L"pics.example", L"/find?q=%s", L"X-A: 1\rHost: evil"},
        {L"https", L"pics.example", L"/find?q=%s", L"no colon"},
    };
    for (const Bad& b : bad) {
        // Each row starts from a fresh copy of the usable template, so changes from an earlier row
        // cannot cause the refusal.
        SearchTemplate t = good;
        t.scheme = b.scheme;
        t.host = b.host;
        t.path = b.path;
        t.headers = b.headers;
        EXPECT_FALSE(IsUsableTemplate(t)) << U8(XStr(b.host)) << U8(XStr(b.path)) << U8(XStr(b.headers));
    }
}

TEST(ArtLookupText, CuttingPictureAddressesOutOfAPage)
{
    // The host is in mixed case on purpose: the page's own picture at search.example has to be
    // recognised and dropped regardless of case.
    const SearchTemplate t = Template(L"Search.Example", L"<img src=\"", L"\"");
    // The second address repeats the first in capitals and is dropped as a duplicate. Addresses
    // without a scheme gain https. Percent escapes are decoded twice, so %2522 becomes %22 and
    // then a quote, while %2B ends as a plus and not a space. The empty address and the last one,
    // which has no end marker, yield nothing.
    const XStr page(L"<p><img src=\"https://a.example/1.jpg\"><img src=\"HTTPS://A.EXAMPLE/1.JPG\">"
                    L"<img src=\"https%3A%2F%2Fb.example%2Fq%3Fw%3D1%2B2.png\">"
                    L"<img src=\"//c.example/2.jpg\"><img src=\"d.example/3.jpg\">"
                    L"<img src=\"https://search.example/own.jpg\"><img src=\"\">"
                    L"<img src=\"https://e.example/%2522q%2522.jpg\"><img src=\"https://f.example/no-end.jpg");
    const XStrList urls = CutCandidateUrls(page, t);
    std::vector<std::string> got;
    for (int64_t i = 0; i < urls.Count(); ++i)
        got.push_back(U8(urls[i]));
    EXPECT_EQ(got, (std::vector<std::string>{"https://a.example/1.jpg", "https://b.example/q?w=1+2.png",
                                             "https://c.example/2.jpg", "https://d.example/3.jpg",
                                             "https://e.example/\"q\".jpg"}));
    EXPECT_EQ(CutCandidateUrls(XStr(L"<img src=\"x.jpg"), t).Count(), 0);
    // The cap holds on a page of endless candidates.
    XStr many;
    // The 500 addresses all differ, so the count of 200 comes from the cap and not from dropping
    // duplicates.
    for (int i = 0; i < 500; ++i)
        many.Append(XStrFormat(L"<img src=\"https://p.example/%d.jpg\">", i).p);
    EXPECT_EQ(CutCandidateUrls(many, t).Count(), 200);
}

// Pictures from web templates face stricter checks than other sources: at least 100 bytes, both
// sides over 100 pixels, and a proper ending or, for BMP, a matching size. The general check lets
// small or cut pictures through, but refuses data that is no picture and sizes such as 60000 x
// 60000, which is 3.6 billion pixels.
TEST(ArtLookupText, PictureChecks)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool candidate;  // web-template checks
        bool any;        // what every source takes
    } cases[] = {
        {"99-byte JPEG", Jpeg(300, 300, 99), false, true},
        {"100-byte JPEG of 101 px", Jpeg(101, 101, 100), true, true},
        {"JPEG of 100 x 100 px", Jpeg(100, 100), false, true},
        {"JPEG of 101 x 100 px", Jpeg(101, 100), false, true},
        {"JPEG of 101 x 101 px", Jpeg(101, 101), true, true},
        {"JPEG without FF D9", Jpeg(400, 400, 300, false), false, true},
        {"PNG with IEND", Png(200, 200), true, true},
        {"PNG without IEND", Png(200, 200, false), false, true},
        {"BMP of the right size", Bmp(150, 150), true, true},
        {"BMP with a wrong size", Bmp(150, 150, 1), false, true},
        {"HTML", "<html>" + std::string(200, ' ') + "</html>", false, false},
        {"too many pixels", Jpeg(60000, 60000), false, false},
    };
    for (const Case& c : cases) {
        XBitmapInfo info;
        const auto* b = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(IsAcceptableCandidatePicture(b, c.bytes.size(), info), c.candidate) << c.what;
        EXPECT_EQ(IsAcceptablePicture(b, c.bytes.size(), info), c.any) << c.what;
    }
}

// Valid UTF-8 is kept and a leading byte order mark is removed. Bytes that cannot be UTF-8 cause
// the whole reply to be read as Windows-1252 instead.
TEST(ArtLookupText, ReplyTextIsUtf8UnlessItCannotBe)
{
    const std::string utf8 = "Mot\xC3\xB6rhead \xE2\x80\x93 caf\xC3\xA9";
    EXPECT_EQ(U8(DecodeReplyText(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size())), utf8);
    const std::string bom = "\xEF\xBB\xBF{}";
    EXPECT_EQ(U8(DecodeReplyText(reinterpret_cast<const uint8_t*>(bom.data()), bom.size())), "{}");
    // Windows-1252: 0xF6 is o-umlaut, 0x96 the en dash.
    const std::string cp1252 = "Mot\xF6rhead \x96";
    EXPECT_EQ(U8(DecodeReplyText(reinterpret_cast<const uint8_t*>(cp1252.data()), cp1252.size())),
              "Mot\xC3\xB6rhead \xE2\x80\x93");
    // In order: an overlong form of "/", an encoded surrogate (U+D800), a value above the last
    // code point (U+110000), and a three-byte sequence cut after two bytes.
    for (const char* invalid : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_FALSE(IsValidUtf8Bytes(reinterpret_cast<const uint8_t*>(invalid), std::strlen(invalid)));
}

TEST(ArtLookupText, ITunesReplies)
{
    auto url = [](const std::string& body) {
        return U8(ParseITunesArtworkUrl(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    };
    // The size part of the address, 100x100bb, is swapped for a far larger one. The {port} text of
    // the data file stays as it is, because the parser does not check the host or port.
    EXPECT_EQ(url(DataFile("itunes_search.json")), "http://127.0.0.1:{port}/img/100000x100000-999.jpg");
    EXPECT_EQ(url("{\"results\":[]}"), "");
    // The padding brings this to 11 bytes, just past the length limit, so it is parsed and fails
    // for lack of results.
    EXPECT_EQ(url("{\"a\":1}    "), "");
    EXPECT_EQ(url("<html>not json</html>"), "");
    EXPECT_EQ(url("{\"results\":[{\"artworkUrl100\":1}]}"), "");
    // 10 bytes or less are not even parsed.
    EXPECT_EQ(url("[\"x\"]     "), "");
    // Only a web address is answered: the picture is fetched from it.
    auto reply = [](const std::string& address) {
        return "{\"results\":[{\"artworkUrl100\":\"" + address + "\"}]}";
    };
    for (const char* other : {"file:///etc/passwd", "ftp://h/100x100bb.jpg", "//h/a.jpg", "h/a.jpg", "javascript:x",
                              " http://h/a.jpg", "httpx://h/a.jpg"})
        EXPECT_EQ(url(reply(other)), "") << other;
    EXPECT_EQ(url(reply("HTTPS://h/a/100x100bb.jpg")), "HTTPS://h/a/100000x100000-999.jpg");
}

// Parses a base address, appends a path and checks the rebuilt URL. A path prefix is kept without
// its trailing slash, a query is dropped, the default port 443 is left out and IPv6 hosts keep
// their brackets.
TEST(ArtLookupText, BaseAddressesReachTheirHost)
{
    const struct {
        const char *base, *sent;
    } cases[] = {
        {"https://itunes.apple.com", "https://itunes.apple.com/search"},
        {"http://127.0.0.1:8080/mirror/api/", "http://127.0.0.1:8080/mirror/api/search"},
        {"https://host:443/?q", "https://host/search"},
        {"https://[::1]/x", "https://[::1]/x/search"},
        {"http://[fe80::1]:81", "http://[fe80::1]:81/search"},
    };
    for (const auto& c : cases) {
        LookupBase base;
        ASSERT_TRUE(ParseLookupBase(XStr(std::string(c.base)), base)) << c.base;
        XStr path = base.PathPrefix;
        path.Append(L"/search");
        EXPECT_EQ(LookupHostUrl(base.Https, base.Host, base.Port, path), c.sent) << c.base;
    }
    LookupBase base;
    // Refused are a scheme other than http or https, a user name in the address, and an address
    // with no scheme.
    for (const char* refused : {"ftp://host/", "http://user@host/", "host/path"})
        EXPECT_FALSE(ParseLookupBase(XStr(std::string(refused)), base)) << refused;
}

TEST(ArtLookupText, ProxyAddressPointsWhereTheSettingsSay)
{
    // LookupProxyUrl has two different empty answers: no value means that the settings cannot be
    // written as a URL, while an empty string means that no proxy is in use. The lambda makes the
    // first visible as "(refused)".
    auto address = [](const char* host, const char* port, const char* user = "", const char* password = "") {
        const ProxySettings p = LookupProxySettings(true, XStr(std::string(host)), XStr(std::string(port)),
                                                    XStr(std::string(user)), XStr(std::string(password)));
        return LookupProxyUrl(p).value_or("(refused)");
    };
    const struct {
        const char *host, *port, *expected;
    } cases[] = {
        {"proxy.example.com", "3128", "http://proxy.example.com:3128"},
        {"proxy.example.com", "70000", "http://proxy.example.com"},
        {"proxy.example.com:8080", "", "http://proxy.example.com:8080"},
        {"::1", "8080", "http://[::1]:8080"},
        {"::1", "", "http://[::1]"},
        {"[::1]", "3128", "http://[::1]:3128"},
        // Anything else would reach another host or port than the one set.
        {"a/b", "80", "(refused)"},
        {"proxy?x", "80", "(refused)"},
        {"proxy#x", "80", "(refused)"},
        {"evil@proxy", "80", "(refused)"},
        {"pro xy", "80", "(refused)"},
        {"proxy\r\nX: 1", "80", "(refused)"},
        {"[::1]:8080", "", "(refused)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address(c.host, c.port), c.expected) << c.host << " " << c.port;
    // The user name and password are percent-escaped, as a bare colon, @ or slash in them would
    // shift where the URL's host begins.
    EXPECT_EQ(address("p", "1", "u:x@y", "p@ss:w/rd"), "http://u%3Ax%40y:p%40ss%3Aw%2Frd@p:1");
    EXPECT_EQ(LookupProxyUrl(LookupProxySettings(false, XStr(L"p"), XStr(L"1"), XStr(), XStr())), "");

    // The request of a proxy that cannot be written fails instead of going
    // without it.
    KZ::httpRequest request;
    const ProxySettings bad = LookupProxySettings(true, XStr(L"a/b"), XStr(L"80"), XStr(), XStr());
    EXPECT_THROW(ConfigureLookupHttp(bad, XStr(L"ua"), request, 1000), KZ::invalid_proxy_url);
}

TEST(ArtLookupText, DiscogsNames)
{
    EXPECT_EQ(U8(NormaliseDiscogsName(XStr(L"Beatles, THE"))), "The Beatles");
    // Ampersands, quotes and apostrophes are removed but the spaces around them stay, hence the
    // two spaces.
    EXPECT_EQ(U8(NormaliseDiscogsName(XStr(L"Simon & \"Gar'funkel\""))), "Simon  Garfunkel");
    EXPECT_EQ(U8(SplitMultiArtist(XStr(L"AC/DC"))), "AC/DC");
    // AC/DC at the start, in any case, exempts the whole text from splitting, so "Other" is not
    // cut off either. Elsewhere a slash becomes the carriage return that separates values.
    EXPECT_EQ(U8(SplitMultiArtist(XStr(L"Ac/Dc/Other"))), "Ac/Dc/Other");
    EXPECT_EQ(U8(SplitMultiArtist(XStr(L"Solo/Duo"))), "Solo\rDuo");
    EXPECT_EQ(U8(StripDisambiguationNumber(XStr(L" Band (12) "))), "Band");
    // Just a number in brackets at the end is stripped; other bracketed text is part of the name.
    EXPECT_EQ(U8(StripDisambiguationNumber(XStr(L"Band (Live) X"))), "Band (Live) X");
    NTag tag;
    tag.Add(L"Genre", L"Old");
    tag.Add(L"Genre", L"Older");
    // An empty value leaves both old genres in place, whereas a real one replaces them all, so the
    // count falls from 2 to 1.
    SetTagIfNotEmpty(tag, L"Genre", XStr());
    EXPECT_EQ(tag.Count(), 2);
    SetTagIfNotEmpty(tag, L"Genre", XStr(L"New"));
    EXPECT_EQ(U8(tag.GetValue(L"Genre")), "New");
    EXPECT_EQ(tag.Count(), 1);
}

TEST(ArtLookupText, DiscogsReleaseFillsTrackSlots)
{
    const std::string text = DataFile("discogs_release.json");
    // The parser returns a raw pointer that the caller owns, and null for text it cannot read, so
    // it is checked before use.
    std::unique_ptr<XJSON::AnyType> release(
        XJSON::Parse(DecodeReplyText(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(release);
    EXPECT_EQ(U8(DiscogsPictureUrl(release.get())), "http://127.0.0.1:{port}/img/front.jpg");

    XMem picture;
    AssignMem(picture, "PIC", 3);
    std::vector<DiscogsTrackRecord> slots = NewDiscogsSlots();
    ASSERT_TRUE(FillDiscogsSlots(release.get(), slots, picture));
    // Expected slots in release order. Track numbers run on across discs, so "Closer" is 5
    // although it is on disc 2. A guest is added to the artist of its track alone, and "Solo/Duo"
    // stays a single value here.
    struct Row {
        uint32_t number;
        const char* title;
        const char* artist;
        const char* disc;
    } rows[] = {
        {1, "Opener", "Mot\xC3\xB6rhead\rAC/DC\rGuest Singer", "1/1"},
        {2, "Suite: Part One", "Mot\xC3\xB6rhead\rAC/DC", "1/1"},
        {3, "Suite", "Mot\xC3\xB6rhead\rAC/DC", "1/1"},
        {4, "Suite: Part Three", "Solo/Duo", "1/1"},
        {5, "Closer", "Band", "2/2"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        NTag& t = slots[i].Tags;
        EXPECT_EQ(slots[i].TrackNumber, rows[i].number) << i;
        EXPECT_EQ(U8(t.GetValue(L"Title")), rows[i].title) << i;
        EXPECT_EQ(U8(t.GetValue(L"Artist")), rows[i].artist) << i;
        EXPECT_EQ(U8(t.GetValue(L"Disc")), rows[i].disc) << i;
        EXPECT_EQ(U8(t.GetValue(L"Album")), "Live Sides");
        // The release's own artists stay the album artist even for tracks credited to somebody
        // else.
        EXPECT_EQ(U8(t.GetValue(L"Album Artist")), "Mot\xC3\xB6rhead\rAC/DC");
        EXPECT_EQ(U8(t.GetValue(L"Year")), "1998");
        EXPECT_EQ(U8(t.GetValue(L"Genre")), "Rock\rBlues");
        EXPECT_EQ(U8(t.GetValue(L"Style")), "Hard Rock");
        STInternalTag* art = t.Find(kDiscogsPictureField);
        ASSERT_TRUE(art);
        EXPECT_EQ(Bytes(art->Data), "PIC");
    }
    // Slots past the last track stay empty, and grouping leaves them out: the two discs hold 4 and
    // 1 tracks.
    EXPECT_EQ(slots[5].Tags.Count(), 0);
    std::vector<DiscogsDisc> discs;
    GroupDiscogsSlots(slots, discs);
    ASSERT_EQ(discs.size(), 2u);
    EXPECT_EQ(discs[0].Tracks.size(), 4u);
    EXPECT_EQ(discs[1].Tracks.size(), 1u);
    EXPECT_EQ(U8(discs[1].Name), "Discogs");

    // No year is "0"; without "primary" the first image; no images, no picture.
    std::unique_ptr<XJSON::AnyType> bare(XJSON::Parse(XStr(
        L"{\"title\":\"T\",\"images\":[1,{\"resource_url\":\"\"},{\"type\":\"back\",\"resource_url\":\"u1\"},"
        L"{\"type\":\"x\",\"resource_url\":\"u2\"}],\"tracklist\":[{\"position\":\"1\",\"title\":\"a\"}]}")));
    EXPECT_EQ(U8(DiscogsPictureUrl(bare.get())), "u1");
    // New slots are needed here, or values from the previous release could satisfy the checks
    // below.
    slots = NewDiscogsSlots();
    ASSERT_TRUE(FillDiscogsSlots(bare.get(), slots, XMem()));
    EXPECT_EQ(U8(slots[0].Tags.GetValue(L"Year")), "0");
    EXPECT_FALSE(slots[0].Tags.Find(kDiscogsPictureField));

    // Over 99 entries fill nothing.
    std::wstring list = L"{\"tracklist\":[";
    // With 100 entries the release is refused as a whole, not cut down to the first 99.
    for (int i = 1; i <= 100; ++i)
        list += std::wstring(i > 1 ? L"," : L"") + L"{\"position\":\"" + std::to_wstring(i) + L"\",\"title\":\"t\"}";
    list += L"]}";
    std::unique_ptr<XJSON::AnyType> big(XJSON::Parse(XStr(list.c_str())));
    slots = NewDiscogsSlots();
    EXPECT_FALSE(FillDiscogsSlots(big.get(), slots, picture));
    EXPECT_EQ(slots[0].Tags.Count(), 0);
}

TEST(ArtLookupText, ServerReplies)
{
    XStr id;
    // The id is the second field of the first line; later lines are ignored. The line needs
    // exactly two fields, and the id must be neither empty nor hold control characters.
    EXPECT_TRUE(ParseMatchAlbumsReply(reinterpret_cast<const uint8_t*>("a,77\r\nb,88"), 10, id));
    EXPECT_EQ(U8(id), "77");
    for (const char* bad : {"only\r\n", "a,b,c\r\n", "a,\r\n", "a,7\x01\r\n", ""})
        EXPECT_FALSE(ParseMatchAlbumsReply(reinterpret_cast<const uint8_t*>(bad), std::strlen(bad), id)) << bad;

    ServerConnection c;
    AssignMem(c.Body, "payload\r\n", 9);
    c.HeaderLines.Add(L"CRCList: 123 ");
    c.StatusLine = L"HTTP/1.0 200 OK";
    // In a header pattern each ? stands for one character, and the answer is the text after the
    // match. The lookup below also ignores case and outer spaces, and trims the colon and blanks
    // from the value.
    EXPECT_EQ(U8(c.FindHeader(L"HTTP/?.? ")), "200 OK");
    EXPECT_EQ(U8(c.FindHeader(L" crclist")), "123");
    EXPECT_EQ(U8(c.FindHeader(L"CRCList:", 1)), "");
    const uint32_t crc = Crc32("payload", 7);
    XMem out;
    // The length counts the closing CRLF, but the checksum does not: 9 bytes hold the 7 of
    // "payload". A failed read also empties the output.
    EXPECT_TRUE(ReadCheckedBody(out, 9, c, crc));
    EXPECT_EQ(Bytes(out), "payload");
    EXPECT_FALSE(ReadCheckedBody(out, 9, c, crc ^ 1));
    EXPECT_FALSE(ReadCheckedBody(out, 10, c, crc));  // a cut body
    EXPECT_EQ(out.size, 0u);
    // A length of 2 is the CRLF alone, which leaves no payload, and the CRC-32 of no bytes is 0.
    EXPECT_TRUE(ReadCheckedBody(out, 2, c, 0));
    uint64_t n = 0;
    // The limit itself is allowed and the next number is not. A sign or an empty text is refused
    // too.
    EXPECT_TRUE(HeaderNumber(XStr(L"4294967295"), 0xFFFFFFFFull, n));
    EXPECT_FALSE(HeaderNumber(XStr(L"4294967296"), 0xFFFFFFFFull, n));
    EXPECT_FALSE(HeaderNumber(XStr(L"-5"), 100, n));
    EXPECT_FALSE(HeaderNumber(XStr(L""), 100, n));

    // The payloads this client sends.
    const std::string match = BuildMatchAlbumsPayload(XStr(L"a\u00e9\U0001F600"));
    // Eight zero bytes, a 32-bit little-endian byte count, then the text in 16-bit units. The last
    // character takes one unit, the low 16 bits of 0x1F600, so the count is 6. The explicit 18 is
    // needed because the literal contains zero bytes.
    EXPECT_EQ(match, std::string("\0\0\0\0\0\0\0\0\x06\0\0\0a\0\xE9\0\x00\xF6", 18));
    std::string body;
    uint32_t bodyCrc = 0;
    BuildArtSelectionBody(500, 400, XStr(L"http://x/1.jpg"), XStr(L"k"), body, bodyCrc);
    // Four 32-bit little-endian numbers: 500 is 0x1F4, 400 is 0x190, then the byte lengths of the
    // key (1 character, 2 bytes) and of the address (14 characters, 28 bytes). The key's length
    // comes first although the address is passed first. The checksum covers these numbers as well
    // as the text.
    EXPECT_EQ(body.substr(0, 16), std::string("\xF4\x01\0\0\x90\x01\0\0\x02\0\0\0\x1C\0\0\0", 16));
    EXPECT_EQ(body.size(), 16u + 2 + 28);
    EXPECT_EQ(bodyCrc, Crc32(body.data(), body.size()));
}

TEST(ArtLookupText, LocalDates)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    // Noon keeps the date stable: mktime writes tm_isdst back into t, so the December call reuses
    // January's setting, and an hour's shift still cannot reach another day.
    t.tm_hour = 12;
    t.tm_isdst = -1;
    // The number is year * 10000 + month * 100 + day, with the month counted from 1, unlike
    // tm_mon.
    EXPECT_EQ(LocalDateNumber(std::mktime(&t)), 20260101);
    t.tm_mon = 11;
    t.tm_mday = 15;
    EXPECT_EQ(LocalDateNumber(std::mktime(&t)), 20261215);
}
