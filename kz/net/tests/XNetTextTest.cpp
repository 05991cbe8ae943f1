/*
 * Checks URL splitting, percent and form escaping, and wide-to-UTF-8 conversion against literal
 * expected results. The calls are independent of each other, except that the form test feeds the
 * output of one call into the next.
 */
#include "kz/net/XNetText.h"

#include <gtest/gtest.h>

namespace {

TEST(XNetText, SplitHttpURL)
{
    // Without a usable port, the http and bare URLs get 80 and the https one gets 443. An absent
    // path becomes a single slash.
    struct Case {
        const wchar_t* url;
        const wchar_t* host;
        uint32_t port;
        const wchar_t* path;
        const wchar_t* scheme;
    } cases[] = {
        {L"https://example.org:8443/a/b", L"example.org", 8443, L"/a/b", L"https"},
        {L"HTTPS://example.org/x", L"example.org", 443, L"/x", L"https"},
        {L"http://h.example", L"h.example", 80, L"/", L"http"},
        {L"bare.example", L"bare.example", 80, L"/", L""},
        {L"bare.example/p?q=1", L"bare.example", 80, L"/p?q=1", L""},
        {L"http://h:0/p", L"h", 80, L"/p", L"http"},
        {L"ftp://h:21/", L"h", 21, L"/", L"ftp"},
    };
    for (const auto& c : cases) {
        XStr host, path, scheme;
        // No case expects 1, so a port left unwritten shows up.
        uint32_t port = 1;
        SplitHttpURL(c.url, host, port, path, &scheme);
        EXPECT_STREQ(host.p, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path.p, c.path) << c.url;
        EXPECT_STREQ(scheme.p, c.scheme) << c.url;
    }
    XStr host, path;
    uint32_t port = 0;
    SplitHttpURL(L"http://h:81/", host, port, path, nullptr); // no scheme wanted
    EXPECT_EQ(port, 81u);
}

TEST(XNetText, UrlEncodeAndFormEscape)
{
    // The non-ASCII letter is escaped per UTF-8 byte, C3 then BC, and the hyphen is escaped as
    // well.
    EXPECT_STREQ(UrlEncodeAlnum(L"a b-\u00fc9Z").p, L"a%20b%2D%C3%BC9Z");
    EXPECT_STREQ(UrlEncodeAlnum(L"").p, L"");

    XStr t(L"a b@c&d");
    EscapeFormValue(t, false);
    EXPECT_STREQ(t.p, L"a+b+c&d");
    // Works on the text already changed above: the plus signs survive a second pass and only the
    // ampersand is replaced.
    EscapeFormValue(t, true);
    EXPECT_STREQ(t.p, L"a+b+c&amp;d");
}

TEST(XNetText, WideToUtf8StringIsWellFormed)
{
    EXPECT_EQ(WideToUtf8String(L"A\u00e9\u20ac\U0001F600", 100), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8String(L"abc", 2), "ab");
    EXPECT_EQ(WideToUtf8String(L"abc", 0), "");
    EXPECT_EQ(WideToUtf8String(nullptr, 5), "");
    // Surrogates and values beyond U+10FFFF have no UTF-8 form: dropped,
    // never written as 3-, 5- or 6-byte sequences.
    const wchar_t odd[] = {L'a', wchar_t(0xD800), L'b', wchar_t(0xDFFF), wchar_t(0x110000),
                           wchar_t(0x7FFFFFFF), L'c', 0};
    EXPECT_EQ(WideToUtf8String(odd, 100), "abc");
}

} // namespace
