/*
 * Pins the exact results of the text helpers and of the URL record, working on in-memory strings
 * with no connection opened. Small adapters turn the pointer-and-length calls into calls on
 * literals, so that a check reads as one line. The URL tests drive tables through parse, field
 * checks, printing and a second parse, so that reading and printing are held to agree with one
 * another. The user-agent test depends on tokens constructed at namespace scope, which register
 * themselves before the test body runs.
 */
#include "kz/core/KZExceptions.h"
#include "kz/http/KZHttpText.h"
#include "kz/http/KZUrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

// Passes the largest size_t as both lengths, which leaves the terminating NUL to end the
// comparison. Calls that need a bound inside the text use compareNatural directly.
int natural(const char* a, const char* b, bool ignoreCase = false)
{
    return KZ::compareNatural(a, static_cast<std::size_t>(-1), b, static_cast<std::size_t>(-1), ignoreCase);
}

// The separator goes in as a begin and end pointer pair, like the text, so it may be longer than
// one character. The pieces are copied from the list into a vector so that they compare directly
// with the expected vectors.
std::vector<std::string> splitText(const std::string& text, const std::string& sep)
{
    std::list<std::string> out;
    KZ::split(out, text.data(), text.data() + text.size(), sep.data(), sep.data() + sep.size());
    return {out.begin(), out.end()};
}

} // namespace

TEST(KZHttpText, CompareNoCaseAndPrefix)
{
    // The results are compared with -1, 0 and 1 themselves, not just by sign, so an implementation
    // returning a byte difference would fail here. A text that is a prefix of the other sorts
    // first.
    EXPECT_EQ(0, KZ::compareNoCase("Content-Length", "CONTENT-length"));
    EXPECT_EQ(-1, KZ::compareNoCase("abc", "abcd"));
    EXPECT_EQ(1, KZ::compareNoCase("abcd", "ABC"));
    // Bytes above 0x7F compare as signed: below every ASCII letter.
    EXPECT_EQ(-1, KZ::compareNoCase("\xC3", "a"));
    EXPECT_EQ(1, KZ::compareNoCase("b", "A"));

    // The second argument is the prefix. An empty prefix matches, and a text shorter than the
    // prefix does not, even when its characters agree so far.
    EXPECT_TRUE(KZ::startsWithNoCase("Jan 2024", "jan"));
    EXPECT_TRUE(KZ::startsWithNoCase("x", ""));
    EXPECT_FALSE(KZ::startsWithNoCase("ja", "jan"));
    EXPECT_FALSE(KZ::startsWithNoCase("feb", "jan"));
}

TEST(KZHttpText, CompareNatural)
{
    EXPECT_EQ(1, natural("HTTP/1.1", "HTTP/1.0"));
    EXPECT_EQ(1, natural("HTTP/1.1", "HTTP/0.9"));
    // Digit runs compare by value: after the equal "1." the runs are 10 and 9, so "1.10" is the
    // greater. Plain byte order would put it first, because '1' is below '9'.
    EXPECT_EQ(1, natural("1.10", "1.9"));
    EXPECT_EQ(-1, natural("1.9", "1.10"));
    // Leading zeros do not count, so 007 and 7 tie and the result is 0 for two different strings.
    // A result of 0 therefore does not mean that the bytes are the same.
    EXPECT_EQ(0, natural("track007", "track7"));
    // The runs 7 and 07 tie, and the comparison goes on to the letters behind them, where 'a' is
    // below 'b'.
    EXPECT_EQ(-1, natural("track7a", "track07b"));
    EXPECT_EQ(-1, natural("abc", "abcd"));
    // With case respected, 'A' (0x41) sorts before 'a' (0x61).
    EXPECT_EQ(-1, natural("Abc", "abc"));
    EXPECT_EQ(0, natural("Abc", "aBC", true));
    // Explicit lengths stop the comparison there.
    EXPECT_EQ(0, KZ::compareNatural("v12x", 3, "v12y", 3, false));
    // The bounded runs are 12 and 1, so the numbers decide.
    EXPECT_EQ(1, KZ::compareNatural("v12", 3, "v1", 2, false));
}

TEST(KZHttpText, NumberParsers)
{
    // Empty text reads as 0 and is not an error, so a caller who needs a number to be present has
    // to test for that first.
    EXPECT_EQ(0u, KZ::parseUInt32("", 0));
    EXPECT_EQ(4294967295u, KZ::parseUInt32("4294967295", 10));
    // One past the 32-bit maximum. It has to throw, since wrapping would give a plausible 0.
    EXPECT_THROW(KZ::parseUInt32("4294967296", 10), KZ::overflow);
    // Nine nines still fit in 32 bits. The tenth wraps to 1410065407, which is larger than the
    // 999999999 before it, so an overflow test that looks for a falling value would miss that
    // step.
    EXPECT_THROW(KZ::parseUInt32("99999999999", 11), KZ::overflow);
    EXPECT_THROW(KZ::parseUInt32("12a4", 4), KZ::invalid_input);
    // A sign is not a digit here, whereas strtoul would accept "-1" and return a huge value.
    EXPECT_THROW(KZ::parseUInt32("-1", 2), KZ::invalid_input);
    EXPECT_EQ(18446744073709551615ull, KZ::parseUInt64("18446744073709551615", 20));
    EXPECT_THROW(KZ::parseUInt64("18446744073709551616", 20), KZ::overflow);
    EXPECT_EQ(123u, KZ::parseUInt64("123456", 3)); // the length bounds the text

    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, KZ::parseHex64("ffffFFFFffffFFFF", 16));
    // The limit is on the value and not on the number of digits: 24 leading zeros before "ab"
    // still give 0xAB.
    EXPECT_EQ(0xABull, KZ::parseHex64("000000000000000000000000ab", 26));
    // A 1 with 16 zeros is 2 to the 64th, the first value that does not fit.
    EXPECT_THROW(KZ::parseHex64("10000000000000000", 17), KZ::overflow);
    EXPECT_THROW(KZ::parseHex64("fg", 2), KZ::invalid_input);

    // appendDecimal adds to what the string holds. Zero gives one digit instead of nothing, so the
    // text grows from "n=" to "n=0", and the second number follows without a gap.
    std::string s = "n=";
    KZ::appendDecimal(s, 0);
    KZ::appendDecimal(s, 18446744073709551615ull);
    EXPECT_EQ("n=018446744073709551615", s);
}

TEST(KZHttpText, Split)
{
    // The two blanks enclose an empty piece, which is kept. The extra parentheses around the
    // vector are needed because the macro would otherwise split its arguments at the commas inside
    // the braces.
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), splitText("a  b", " "));
    // The number of pieces is the number of separators found plus one, so empty text gives one
    // empty piece and not an empty list.
    EXPECT_EQ((std::vector<std::string>{""}), splitText("", " "));
    EXPECT_EQ((std::vector<std::string>{"", "x", ""}), splitText(", x, ", ", "));
    // The two dashes before 'c' are just part of the separator, so they stay in the text.
    EXPECT_EQ((std::vector<std::string>{"a", "b--c"}), splitText("a---b--c", "---"));
    // Matches do not overlap: "aaa" at "aa" leaves one 'a'.
    EXPECT_EQ((std::vector<std::string>{"", "a"}), splitText("aaa", "aa"));
}

TEST(KZHttpText, Authorization)
{
    std::string out;
    // The 19 bytes of input make six groups of three and one byte over, hence 28 base64 characters
    // that end in two '=' signs.
    KZ::basicAuthorization("Aladdin:open sesame", out);
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", out);
    // The output is replaced, not appended to: the result of the first call is gone, and empty
    // credentials leave the scheme name with its blank.
    KZ::basicAuthorization("", out);
    EXPECT_EQ("Basic ", out);

    // Two of the quoted values contain a comma. Commas part the parameters outside quotes, so a
    // reader that simply cut at each comma would break both realm and qop.
    const char* digest =
        "Digest realm=\"music, and more\", qop=\"auth,auth-int\", nonce=abc123, opaque=\"5cc\"";
    EXPECT_TRUE(KZ::authScheme(digest, out));
    EXPECT_EQ("Digest", out);
    // Text made of separators alone holds no scheme.
    EXPECT_FALSE(KZ::authScheme(" , ", out));

    // Parameter names match without regard to case. With the last argument true the value comes
    // back without its quotes; with false, as for qop below, the quotes stay in the result.
    EXPECT_TRUE(KZ::authParam(digest, "REALM", out, true));
    EXPECT_EQ("music, and more", out);
    EXPECT_TRUE(KZ::authParam(digest, "qop", out, false));
    EXPECT_EQ("\"auth,auth-int\"", out);
    EXPECT_TRUE(KZ::authParam(digest, "nonce", out, false));
    EXPECT_EQ("abc123", out);
    // quotedOnly skips the unquoted value.
    out = "untouched";
    EXPECT_FALSE(KZ::authParam(digest, "nonce", out, true));
    EXPECT_EQ("untouched", out);
    // A token that ends right after '=' has no value; the prefix must be whole.
    EXPECT_FALSE(KZ::authParam("Basic realm=", "realm", out, false));
    EXPECT_FALSE(KZ::authParam("Basic realmx=1", "realm", out, false));
    // The first realm has no value, which does not end the search; the later one supplies the 2.
    EXPECT_TRUE(KZ::authParam("Basic realm= realm=2", "realm", out, false));
    EXPECT_EQ("2", out);
    // An unterminated quote is no quoted value.
    EXPECT_FALSE(KZ::authParam("Digest realm=\"open", "realm", out, true));
}

TEST(KZHttpText, HeaderValue)
{
    // The block begins with a status line, has one name twice in different case, and ends without
    // a line break. The lookups below show that the first of two equal names wins, that blanks
    // before a value are dropped, and that the last line runs to the end of the text.
    const char* block = "HTTP/1.1 200 OK\r\nContent-Type:  text/html\r\nX-Empty:\r\n"
                        "content-type: second\r\nLast: tail";
    std::string v = "untouched";
    EXPECT_TRUE(KZ::headerValue(block, "content-TYPE", v));
    EXPECT_EQ("text/html", v);
    // A field that is present but empty returns true and clears the output. A missing one returns
    // false and leaves the output alone, so the caller can tell the two apart.
    EXPECT_TRUE(KZ::headerValue(block, "x-empty", v));
    EXPECT_EQ("", v);
    EXPECT_TRUE(KZ::headerValue(block, "last", v));
    EXPECT_EQ("tail", v);
    v = "untouched";
    // The name has to match up to its colon; "Content" is merely the start of "Content-Type".
    EXPECT_FALSE(KZ::headerValue(block, "Content", v));
    EXPECT_FALSE(KZ::headerValue(block, "Location", v));
    EXPECT_EQ("untouched", v);
}

// Text from tags or replies must never end the request line or add a header.
TEST(KZHttpText, RequestTargetEscaping)
{
    EXPECT_EQ("/a%20b", KZ::encodeRequestTarget("/a b"));
    EXPECT_EQ("/%c3%a9", KZ::encodeRequestTarget("/\xC3\xA9"));
    // A '%' passes through, so a target that is already escaped is not escaped twice: "%41" does
    // not turn into "%2541".
    EXPECT_EQ("/%41?q=1&r=%2f", KZ::encodeRequestTarget("/%41?q=1&r=%2f"));
    // The colon stays, but the CR, LF and blanks turn into escapes, so the whole text remains one
    // target on one line.
    EXPECT_EQ("/x%0d%0aHost:%20evil%0d%0a%0d%0aGET%20/", KZ::encodeRequestTarget("/x\r\nHost: evil\r\n\r\nGET /"));
    EXPECT_EQ("/%09%7f%22%3c%3e%5c%5e%60%7b%7c%7d%23", KZ::encodeRequestTarget("/\t\x7f\"<>\\^`{|}#"));
    // The explicit length of 4 is needed because a string built from the bare literal would end at
    // the NUL.
    EXPECT_EQ("/a%00b", KZ::encodeRequestTarget(std::string("/a\0b", 4)));
    // These bytes sit at the edges of the ranges: 0x01, 0x1F and the blank 0x20 are escaped, while
    // 0x21 and 0x7E are printed as they are.
    const std::string all = KZ::encodeRequestTarget(std::string("\x01\x1f !~", 5));
    EXPECT_EQ("%01%1f%20!~", all);
}

namespace {
// The second argument is a priority, and higher ones print first. The values of 1e300 in size put
// two tokens at the two ends, even if other linked code registers tokens of its own. The token
// with "bb" is constructed before the one with "aa", so the expected order cannot come from
// construction order.
const KZ::userAgentToken gTokenLow("zz-low/1", -1e300);
const KZ::userAgentToken gTokenB("bb-mid/2", 1e299);
const KZ::userAgentToken gTokenA("aa-mid/1", 1e299);
const KZ::userAgentToken gTokenHigh("yy-high/3", 1e300);
} // namespace

TEST(KZHttpText, UserAgentTokensAndBuffer)
{
    const std::string ua = KZ::userAgentText();
    const auto high = ua.find("yy-high/3"), a = ua.find("aa-mid/1"), b = ua.find("bb-mid/2"),
               low = ua.find("zz-low/1");
    ASSERT_NE(std::string::npos, high);
    ASSERT_NE(std::string::npos, low);
    EXPECT_EQ(0u, high);
    EXPECT_LT(high, a);
    // "aa-mid/1" has 8 characters and one blank follows, so the next token starts 9 further on.
    EXPECT_EQ(a + 9, b); // same order: byte order, one blank between
    // The last token, also 8 characters long, ends the text, so there is no blank behind it.
    EXPECT_EQ(ua.size(), low + 8);
    EXPECT_EQ(std::string::npos, ua.find("  "));

    KZ::byteBuffer buf;
    EXPECT_EQ(nullptr, buf.data.get());
    buf.reset(10);
    ASSERT_NE(nullptr, buf.data.get());
    EXPECT_EQ(10u, buf.size);
    // Resetting to zero leaves a null pointer, the same state as a new buffer, and not an
    // allocation of length zero.
    buf.reset(0);
    EXPECT_EQ(nullptr, buf.data.get());
    EXPECT_EQ(0u, buf.size);
}

// ---- url ---------------------------------------------------------------------------

namespace {

// One row of the table. The text and defaultScheme go into parse, the fields from scheme to path
// are what the record must hold afterwards, and printed is what toString must give. A null
// defaultScheme means that the text has to name its own.
struct UrlCase {
    const char* text;
    const char* defaultScheme;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* printed;
};

} // namespace

TEST(KZUrl, ParseAndPrintTable)
{
    // A missing port is filled in from the scheme, and printing drops a port whose text equals
    // that default: ":80" vanishes for http while ":080" stays. An unknown scheme such as gopher
    // leaves the port empty. Brackets are not stored in the host; they are printed again when it
    // contains a colon, so "[v4.host]" loses them. An invalid escape is kept as text, and its '%'
    // prints as "%25", so "c%zz" survives the round trip.
    const UrlCase cases[] = {
        {"HTTP://Example.COM/A?b=C", nullptr, "http", "", "", "Example.COM", "80", "/A?b=C", "http://Example.COM/A?b=C"},
        {"https://h", nullptr, "https", "", "", "h", "443", "/", "https://h/"},
        {"http://h:080/x", nullptr, "http", "", "", "h", "080", "/x", "http://h:080/x"},
        {"http://h:80/x", nullptr, "http", "", "", "h", "80", "/x", "http://h/x"},
        {"http://h:8080", nullptr, "http", "", "", "h", "8080", "/", "http://h:8080/"},
        {"http://h:65535", nullptr, "http", "", "", "h", "65535", "/", "http://h:65535/"},
        {"rtsp://h:1/", nullptr, "rtsp", "", "", "h", "1", "/", "rtsp://h:1/"},
        {"ftps://u@h/f", nullptr, "ftps", "u", "", "h", "990", "/f", "ftps://u@h/f"},
        {"ftp://u:p@h", nullptr, "ftp", "u", "p", "h", "21", "/", "ftp://u:p@h/"},
        {"ftpes://h", nullptr, "ftpes", "", "", "h", "21", "/", "ftpes://h/"},
        {"gopher://h/x", nullptr, "gopher", "", "", "h", "", "/x", "gopher://h/x"},
        // Without a scheme the default one is used unchanged.
        {"host.example/p", "http", "http", "", "", "host.example", "80", "/p", "http://host.example/p"},
        {"host:81", "https", "https", "", "", "host", "81", "/", "https://host:81/"},
        // The authority ends at '?' and '#' too.
        {"http://h?q=a/b", nullptr, "http", "", "", "h", "80", "/?q=a/b", "http://h/?q=a/b"},
        {"http://h:81#frag/x", nullptr, "http", "", "", "h", "81", "/#frag/x", "http://h:81/#frag/x"},
        {"http://u@h?x@y", nullptr, "http", "u", "", "h", "80", "/?x@y", "http://u@h/?x@y"},
        // User information: the last '@' ends it, the first ':' splits it,
        // escapes are decoded and printed again.
        {"http://u:p@ss:w@h/", nullptr, "http", "u", "p@ss:w", "h", "80", "/", "http://u:p%40ss%3Aw@h/"},
        {"http://us%3Aer:p%2F%23%40%3A%25@h/", nullptr, "http", "us:er", "p/#@:%", "h", "80", "/",
         "http://us%3Aer:p%2F%23%40%3A%25@h/"},
        {"http://a+b:c%zz@h/", nullptr, "http", "a+b", "c%zz", "h", "80", "/", "http://a+b:c%25zz@h/"},
        {"http://:secret@h/", nullptr, "http", "", "secret", "h", "80", "/", "http://:secret@h/"},
        // Bracketed IPv6 literals.
        {"http://[::1]:8080/x", nullptr, "http", "", "", "::1", "8080", "/x", "http://[::1]:8080/x"},
        {"http://[fe80::1%25eth0]/", nullptr, "http", "", "", "fe80::1%25eth0", "80", "/", "http://[fe80::1%25eth0]/"},
        {"https://u@[::1]", nullptr, "https", "u", "", "::1", "443", "/", "https://u@[::1]/"},
        {"http://[v4.host]:9", nullptr, "http", "", "", "v4.host", "9", "/", "http://v4.host:9/"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text);
        KZ::url u;
        ASSERT_TRUE(u.parse(c.text, c.defaultScheme));
        EXPECT_EQ(c.scheme, u.scheme);
        EXPECT_EQ(c.user, u.user);
        EXPECT_EQ(c.password, u.password);
        EXPECT_EQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_EQ(c.path, u.path);
        EXPECT_EQ(c.printed, u.toString());
        // What is printed reads back as the same record (an empty port may
        // come back as the default one, which prints the same).
        KZ::url again;
        ASSERT_TRUE(again.parse(u.toString().c_str(), c.defaultScheme));
        EXPECT_EQ(u.toString(), again.toString());
        EXPECT_TRUE(again.sameAccount(u) || (u.port.empty() && again.port == "80"));
        // Checked separately because sameAccount does not look at the path.
        EXPECT_EQ(u.path, again.path);
    }
}

TEST(KZUrl, Refused)
{
    // Several of the bad ports would pass a lenient number reader, such as "+80" and " 80". Cut to
    // 16 bits, 99999999999 would become 59391, a valid port, so the range has to be checked before
    // narrowing.
    const char* bad[] = {
        "no-scheme/here",   // no "://" and no default
        "http://:80/",      // empty host
        "http:///path",     // empty authority
        "http://u@/",       // user but no host
        "://h/",            // empty scheme
        "http://[::1]x/",   // text after the bracket
        "http://[::1]:8:9", // a ':' after the port
        "http://a]b/",      // a bracket outside the literal form
        "http://[]/",       // empty literal
        // A port is 1 to 65535 in digits.
        "http://h:/x", "http://h:abc/", "rtsp://h:0/", "http://h:65536/", "http://h:99999999999/",
        "http://h:+80/", "http://h:-1/", "http://h: 80/", "http://[::1]:/", "http://[::1]:0/",
        "http://h:8%30/",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        KZ::url u;
        EXPECT_FALSE(u.parse(text, nullptr));
        // The braces matter: with parentheses the statement would declare a variable called text
        // instead of constructing a URL from it.
        EXPECT_THROW(KZ::url{text}, KZ::invalid_url);
    }
    try {
        // The host is empty. The handler names the base class, so invalid_url has to stay derived
        // from invalid_input for callers who catch the general type.
        KZ::url u("http://:1/");
        FAIL();
    } catch (const KZ::invalid_input& e) {
        EXPECT_STREQ("invalid URL", e.what());
    }
    KZ::url ok("x", "http");
    EXPECT_EQ("http://x/", ok.toString());
    // The default scheme is taken as given; one from the text is lower-cased.
    KZ::url upper("x:81", "HTTPS");
    EXPECT_EQ("HTTPS", upper.scheme);
    EXPECT_EQ("HTTPS://x:81/", upper.toString());
    // Without "://" the "h" before the colon is a host and not a scheme, and http is filled in.
    EXPECT_TRUE(KZ::url().parseHttpDefault("h:81/a"));
}

// The targets of the normal examples of RFC 3986 section 5.4.1 read and print
// unchanged, except that an empty path prints as "/".
TEST(KZUrl, Rfc3986ExampleTargets)
{
    const char* targets[] = {
        "http://a/b/c/g",   "http://a/b/c/g/", "http://a/g",         "http://a/b/c/d;p?y",
        "http://a/b/c/g?y", "http://a/b/c/d;p?q#s", "http://a/b/c/g#s", "http://a/b/c/g?y#s",
        "http://a/b/c/;x",  "http://a/b/c/g;x", "http://a/b/c/g;x?y#s", "http://a/b/c/d;p?q",
        "http://a/b/c/",    "http://a/b/",     "http://a/b/g",       "http://a/",
    };
    for (const char* t : targets) {
        SCOPED_TRACE(t);
        KZ::url u(t);
        EXPECT_EQ("a", u.host);
        EXPECT_EQ(t, u.toString());
        // The root keeps the server and puts "/" in place of the path, which here includes the
        // query and fragment.
        EXPECT_EQ("http://a/", u.rootString());
    }
    KZ::url g("http://g");
    EXPECT_EQ("g", g.host);
    EXPECT_EQ("http://g/", g.toString());
}

TEST(KZUrl, PartsAndComparisons)
{
    // The fields are set by hand, without parse, so toString has to cope with empty parts: a
    // missing scheme, user or port also leaves out its punctuation.
    KZ::url u;
    u.host = "h";
    u.path = "/p";
    EXPECT_EQ("h/p", u.toString()); // empty scheme: no "://"
    u.user = "me";
    u.port = "8080";
    EXPECT_EQ("me@h:8080/p", u.toString());
    u.scheme = "http";
    u.password = "pw";
    EXPECT_EQ("http://me:pw@h:8080/p", u.toString());
    EXPECT_EQ("http://h:8080/p", u.toStringWithoutUser());
    EXPECT_EQ("http://me:pw@h:8080/", u.rootString());
    // rootString works on a copy of the record's data, so the path set above is still there.
    EXPECT_EQ("/p", u.path);

    EXPECT_EQ(80u, KZ::url::defaultPort("HTTP"));
    EXPECT_EQ(443u, KZ::url::defaultPort("hTtPs"));
    // Zero means that no default port is known for the scheme.
    EXPECT_EQ(0u, KZ::url::defaultPort("gopher"));

    KZ::url a("http://u:p@Host/x"), b("http://u:p@host/x"), c("http://u:q@Host/y"), d("http://u:p@Host/x");
    EXPECT_FALSE(a.sameServer(b)); // case matters
    // The three comparisons widen step by step: sameServer ignores credentials and path,
    // sameAccount adds user and password, and == adds the path. Here c differs from a in password
    // and path.
    EXPECT_TRUE(a.sameServer(c));
    EXPECT_FALSE(a.sameAccount(c));
    EXPECT_TRUE(a == d);
    d.path = "/y";
    EXPECT_FALSE(a == d);
    EXPECT_TRUE(a.sameAccount(d));
    KZ::url copy = a;
    EXPECT_TRUE(copy == a);
}
