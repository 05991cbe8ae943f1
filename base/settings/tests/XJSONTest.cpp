/*
 * Checks the JSON reader, the writer and the value classes against exact results. Reading tests
 * turn text into a tree through P and inspect it with accessors such as AsNumber and AsObject;
 * writing tests build a tree by hand and compare its text, in several cases also parsing that text
 * again. W and TextOf turn library strings into std::wstring, so that gtest compares contents and
 * can print them. Parsed trees are owned by the caller and go straight into a unique_ptr, while
 * values handed to an Object or Array belong to that container. The tests that need a file make
 * their own temporary folder and remove it at the end.
 */
#include "base/settings/XJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace XJSON;

// A refused text comes back as a null pointer, so the result can be tested directly with
// ASSERT_TRUE or EXPECT_FALSE before it is used.
std::unique_ptr<AnyType> P(const wchar_t* text)
{
    return std::unique_ptr<AnyType>(Parse(XStr(text)));
}

// Copies up to the terminating zero, so a comparison made through W can't see characters behind an
// embedded zero.
std::wstring W(const XStr& s)
{
    return std::wstring(s.p);
}

std::wstring TextOf(const AnyType& v)
{
    return W(v.ToText());
}

TEST(XJSONRead, LiteralsInAnyCase)
{
    struct Case {
        const wchar_t* text;
        int type;
        bool value;
    } cases[] = {
        {L"true", TypeBoolean, true},  {L"TRUE", TypeBoolean, true},   {L"tRuE", TypeBoolean, true},
        {L"false", TypeBoolean, false}, {L"FaLsE", TypeBoolean, false}, {L"null", TypeNull, false},
        {L"NULL", TypeNull, false},     {L"  \t\r\n nUlL", TypeNull, false},
    };
    for (const Case& c : cases) {
        auto v = P(c.text);
        // Stops the test here on a refusal, because the next lines dereference v.
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->Type(), c.type) << c.text;
        // The cast below is unchecked; it is valid because the type code has just been found to be
        // TypeBoolean.
        if (c.type == TypeBoolean) {
            EXPECT_EQ(static_cast<Boolean*>(v.get())->value, c.value) << c.text;
        }
    }
}

TEST(XJSONRead, MalformedTextGivesNull)
{
    // A number needs a digit before its point, names need quotes, and a comma must be followed by
    // another item. The wide-character reader also refuses a leading U+FEFF, although ParseUTF8
    // accepts the same mark as bytes.
    const wchar_t* bad[] = {
        L"[1,2,]", L"{\"a\" 1}", L"{\"a\":1,}", L".5", L"\xFEFF{}", L"{a:1}", L"", L"   ", L"[", L"[1 2]",
        L"{\"a\":}", L"{1:2}", L"tru", L"{\"a\":1", L"[1,", L"nope",
    };
    for (const wchar_t* t : bad)
        EXPECT_FALSE(P(t)) << t;
}

TEST(XJSONRead, StructureAndTrailingTextIgnored)
{
    // Reading ends with the first complete value, so the word after the closing brace is no error.
    auto v = P(L" {\"a\": [1, -2.5, \"x\", true, null, {}], \"b\" : {\"c\":\"d\"}} trailing");
    ASSERT_TRUE(v);
    Object* o = AsObject(v.get());
    // AsObject answers a wrong type with the address of the shared EmptyObject, so comparing
    // addresses tells a real object from the fallback.
    ASSERT_NE(o, &EmptyObject);
    Array* a = AsArray(o->Get(L"a"));
    ASSERT_EQ(a->Count(), 6);
    EXPECT_EQ(AsNumber(a->GetAt(0))->value, 1.0);
    EXPECT_EQ(AsNumber(a->GetAt(1))->value, -2.5);
    EXPECT_EQ(W(AsString(a->GetAt(2))->text), L"x");
    EXPECT_TRUE(AsBoolean(a->GetAt(3))->value);
    EXPECT_EQ(a->GetAt(4)->Type(), TypeNull);
    EXPECT_EQ(a->GetAt(5)->Type(), TypeObject);
    // Index 6 is one past the last of six items; it gives the static NullValue and not a null
    // pointer, so the result can still be asked for its type.
    EXPECT_EQ(a->GetAt(6), &NullValue);
    EXPECT_EQ(W(AsString(AsObject(o->Get(L"b"))->Get(L"c"))->text), L"d");
    // Chained lookups on missing members land on the static values.
    EXPECT_EQ(AsObject(AsObject(o->Get(L"zz"))->Get(L"y")), &EmptyObject);
}

TEST(XJSONRead, UnterminatedStringTakesTheRest)
{
    // The reader sees an opening quote, abc, an escaped quote and def, with no closing quote. A
    // string may end with the text like this, while an unclosed array or object is refused.
    auto v = P(L"\"abc\\\"def");
    ASSERT_TRUE(v);
    EXPECT_EQ(W(AsString(v.get())->text), L"abc\"def");
}

TEST(XJSONRead, DuplicateNamesAreKept)
{
    // Lookups take the first match in document order. GetNoCase(K) therefore gives 1 from the
    // leading k, although a member spelled exactly K holds 3; the exact Get(K) skips to that one.
    // Remove(k) takes out both members spelled k and leaves K alone, so one of three remains.
    auto v = P(L"{\"k\":1,\"K\":3,\"k\":2}");
    Object* o = AsObject(v.get());
    ASSERT_EQ(o->Count(), 3);
    EXPECT_EQ(AsNumber(o->Get(L"k"))->value, 1.0);
    EXPECT_EQ(AsNumber(o->GetNoCase(L"K"))->value, 1.0);
    EXPECT_EQ(AsNumber(o->Get(L"K"))->value, 3.0);
    o->Remove(L"k");
    ASSERT_EQ(o->Count(), 1);
    EXPECT_EQ(W(o->KeyAt(0)), L"K");
}

TEST(XJSONRead, NumbersKeepExactIntegers)
{
    // A double has 53 bits of precision and would turn 9007199254740993 into 9007199254740992. The
    // exact result from ToInt shows that integers within 64 bits do not pass through the double
    // alone.
    struct Case {
        const wchar_t* text;
        int64_t value;
    } cases[] = {
        {L"9223372036854775807", INT64_MAX},
        {L"-9223372036854775808", INT64_MIN},
        {L"9007199254740993", 9007199254740993LL},   // 2^53 + 1, not a double
        {L"+17", 17},
        {L"-0", 0},
    };
    for (const Case& c : cases) {
        auto v = P(c.text);
        ASSERT_TRUE(v) << c.text;
        Number* n = AsNumber(v.get());
        EXPECT_EQ(n->ToInt(), c.value) << c.text;
        // The exact integer must also survive being written and parsed again, not just the first
        // read.
        XStr back = v->ToText();
        auto again = std::unique_ptr<AnyType>(Parse(back));
        EXPECT_EQ(AsNumber(again.get())->ToInt(), c.value) << c.text;
    }
    auto e = P(L"-2.5E-3");
    EXPECT_DOUBLE_EQ(AsNumber(e.get())->value, -0.0025);
    auto big = P(L"18446744073709551616");   // beyond 64 bits: a double
    EXPECT_DOUBLE_EQ(AsNumber(big.get())->value, 18446744073709551616.0);
    // 2^64 doesn't fit an int64_t, so ToInt stops at the largest value instead of wrapping round
    // to 0.
    EXPECT_EQ(AsNumber(big.get())->ToInt(), INT64_MAX);
}

TEST(XJSONRead, NestingIsLimited)
{
    // These brackets are never closed, so a refusal is due in any case. What matters is that the
    // call returns at such a depth and does not exhaust the stack.
    std::wstring deep(100000, L'[');
    EXPECT_FALSE(Parse(deep.c_str(), deep.size()));
    std::wstring ok = std::wstring(100, L'[') + std::wstring(100, L']');
    std::unique_ptr<AnyType> v(Parse(ok.c_str(), ok.size()));
    EXPECT_TRUE(v);
    std::wstring objs;
    // One level more than the limit, but correctly closed, so depth is the one reason left for a
    // refusal.
    for (int i = 0; i < MaxParseDepth + 1; i++)
        objs += L"{\"a\":";
    objs += L"1";
    objs += std::wstring(MaxParseDepth + 1, L'}');
    EXPECT_FALSE(Parse(objs.c_str(), objs.size()));
}

TEST(XJSONText, UnescapeTable)
{
    // The expected text is a std::wstring because a lone surrogate can't be written in a literal
    // and is built at run time. For the pair, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. In the short escape the digits 4 and 1 are taken, x ends them, and 0x41 is A.
    struct Case {
        const wchar_t* in;
        std::wstring out;
    } cases[] = {
        {L"a\\\"b\\\\c\\/d", L"a\"b\\c/d"},
        {L"\\b\\f\\n\\r\\t", L"\b\f\n\r\t"},
        {L"\\u00e9\\U00E9", L"\u00e9\u00e9"},
        {L"\\u41x", L"Ax"},                      // fewer than four digits
        {L"\\ud83d\\ude00", L"\U0001F600"},      // surrogate pair
        {L"\\uD83Dx", std::wstring(1, static_cast<wchar_t>(0xD83D)) + L"x"},   // lone high surrogate kept
        {L"a\\qb", L"ab"},                       // unknown escape drops both
        {L"\\ud83d\\q\\ude00", L"\U0001F600"},   // a pair with a dropped escape between is one character
        {L"ab\\", L"ab"},                        // backslash at the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(JSONUnescapeString(c.in)), c.out) << c.in;
}

TEST(XJSONText, EscapeAndQuote)
{
    // Control characters without a short form become four upper-case hex digits. The slash and the
    // letter beyond ASCII pass unchanged, since JSON doesn't require escapes for them.
    EXPECT_EQ(W(JSONEscapeString(L"\x01/\"\\\b\f\n\r\t\x1f\u00e9")), L"\\u0001/\\\"\\\\\\b\\f\\n\\r\\t\\u001F\u00e9");
    EXPECT_EQ(W(JSONQuoteString(L"a")), L"\"a\"");
    XStr out;
    EXPECT_TRUE(JSONUnquoteString(XStr(L"\"a\\nb\""), out));
    EXPECT_EQ(W(out), L"a\nb");
    // A single quote character can't be the opening and the closing one at once.
    EXPECT_FALSE(JSONUnquoteString(XStr(L"\""), out));
    EXPECT_FALSE(JSONUnquoteString(XStr(L"ab\""), out));
    // The indent goes in after each line feed and not before the first line. A trailing line feed
    // therefore leaves the indent as the last characters.
    EXPECT_EQ(W(JSONIndentText(L"a\nb\n", L"  ")), L"a\n  b\n  ");
    EXPECT_TRUE(JSONNeedsEscape(L'\x1f'));
    EXPECT_FALSE(JSONNeedsEscape(L'/'));
    // Positions count from 1. After two spaces the word starts at 3, and its four letters move pos
    // to 7, where the exclamation mark stands. With just that one character left, the
    // two-character word in the last check can't match.
    int pos = 1;
    XStr t(L"  TrUe!");
    JSONSkipSpace(t, pos);
    EXPECT_EQ(pos, 3);
    EXPECT_TRUE(JSONMatchWord(t, pos, L"true"));
    EXPECT_EQ(pos, 7);
    EXPECT_FALSE(JSONMatchWord(t, pos, L"!x"));
}

TEST(XJSONWrite, ExactLayoutOfASettingsDocument)
{
    Object top;
    // AddObject returns the new child, which stays owned by its parent, so the chain yields the
    // innermost object and nothing here needs a delete.
    Object* sonalto = top.AddObject(L"HKCU")->AddObject(L"Software")->AddObject(L"Velmora")->AddObject(L"Sonalto");
    sonalto->Set(L"InstalledDefault", new Number(1));
    Object* tagging = sonalto->AddObject(L"Tagging");
    tagging->Set(L"Mp3TagDefault", new Number(3));
    tagging->Set(L"Mp3ID3v2UnicodeEncode", new Number(1));
    Array* list = top.AddArray(L"UNSPEC");
    list->AddString(L"a");
    list->AddString(L"b\"");
    top.AddObject(L"Empty");
    top.AddArray(L"None");
    // The layout has four spaces per level, no space after a colon and no line feed at the end. An
    // empty object still takes two lines, while an empty array is just its brackets.
    const wchar_t* expected =
        L"{\n"
        L"    \"HKCU\":{\n"
        L"        \"Software\":{\n"
        L"            \"Velmora\":{\n"
        L"                \"Sonalto\":{\n"
        L"                    \"InstalledDefault\":1,\n"
        L"                    \"Tagging\":{\n"
        L"                        \"Mp3TagDefault\":3,\n"
        L"                        \"Mp3ID3v2UnicodeEncode\":1\n"
        L"                    }\n"
        L"                }\n"
        L"            }\n"
        L"        }\n"
        L"    },\n"
        L"    \"UNSPEC\":[\"a\", \"b\\\"\"],\n"
        L"    \"Empty\":{\n"
        L"    },\n"
        L"    \"None\":[]\n"
        L"}";
    EXPECT_EQ(TextOf(top), expected);
    // What the writer produces reads back to the same text.
    std::unique_ptr<AnyType> back(Parse(top.ToText()));
    ASSERT_TRUE(back);
    EXPECT_EQ(TextOf(*back), expected);
}

TEST(XJSONWrite, ArrayOneLineRule)
{
    // An item counts as its text length plus 4, as in the sum at the long string below. 39 sevens
    // make 39 * 5 = 195 and stay on one line; 40 make 200 and get a line each.
    Array a39, a40;
    for (int i = 0; i < 39; i++)
        a39.Add(new Number(7));
    for (int i = 0; i < 40; i++)
        a40.Add(new Number(7));
    std::wstring t39 = TextOf(a39), t40 = TextOf(a40);
    EXPECT_EQ(t39.find(L'\n'), std::wstring::npos);
    EXPECT_EQ(t39.substr(0, 7), L"[7, 7, ");
    EXPECT_EQ(t40.substr(0, 9), L"[\n    7,\n");
    EXPECT_EQ(t40.substr(t40.size() - 4), L" 7\n]");

    Array lf;
    lf.AddString(L"a\nb");   // escaped, so it stays on one line
    EXPECT_EQ(TextOf(lf), L"[\"a\\nb\"]");

    // An object takes several lines itself, so even a short array that holds one is broken up.
    Array withObject;
    withObject.AddObject()->Set(L"k", new Number(1));
    EXPECT_EQ(TextOf(withObject), L"[\n    {\n        \"k\":1\n    }\n]");

    // An inner array that fits on one line does not force the outer one to break.
    Array nested;
    nested.AddArray()->Add(new Number(1));
    nested.Add(new Number(2));
    EXPECT_EQ(TextOf(nested), L"[[1], 2]");

    Array longString;
    longString.AddString(std::wstring(196, L'x').c_str());   // 198 + 4 = 202
    EXPECT_EQ(TextOf(longString).substr(0, 6), L"[\n    ");
}

TEST(XJSONWrite, NumberTexts)
{
    // Fractions are cut to seven decimals, as 1/3 shows, and negative zero loses its sign. JSON
    // has no form for NaN or the infinities, so they become null and would read back as a Null,
    // not a Number.
    struct Case {
        double v;
        const wchar_t* text;
    } cases[] = {
        {3, L"3"}, {0.25, L"0.25"}, {1.0 / 3, L"0.3333333"}, {-1.5, L"-1.5"}, {-0.0, L"0"},
        {std::nan(""), L"null"}, {INFINITY, L"null"}, {-INFINITY, L"null"}, {1e20, L"1e+20"},
        {-9223372036854775808.0, L"-9223372036854775808"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextOf(Number(c.v)), c.text) << c.v;
    EXPECT_EQ(TextOf(Number(INT64_MAX)), L"9223372036854775807");
    // Halves round upwards and not away from zero: 2.5 gives 3 but -2.5 gives -2. Values beyond
    // the range are clamped, and NaN gives 0.
    EXPECT_EQ(Number(2.5).ToInt(), 3);
    EXPECT_EQ(Number(-2.5).ToInt(), -2);
    EXPECT_EQ(Number(1e300).ToInt(), INT64_MAX);
    EXPECT_EQ(Number(std::nan("")).ToInt(), 0);
    // A huge non-integral value still writes a number that reads back.
    std::unique_ptr<AnyType> back(Parse(XStr(TextOf(Number(123456789012345.5)).c_str())));
    EXPECT_DOUBLE_EQ(AsNumber(back.get())->value, 123456789012345.5);
}

TEST(XJSONValues, StaticsAndObjectEditing)
{
    // An accessor called with the wrong type, or with null, gives a shared empty value of the type
    // asked for. Callers may read its members without a null check.
    Number n(5);
    EXPECT_EQ(AsString(&n), &EmptyString);
    EXPECT_EQ(W(AsString(&n)->text), L"");
    EXPECT_EQ(AsObject(nullptr), &EmptyObject);
    EXPECT_EQ(AsNumber(&n), &n);

    Object o;
    o.Set(L"a", new Number(1));
    o.Set(L"b", new Number(2));
    // Setting a name that exists replaces its value in place, so the count and the order stay.
    // SetNoCase(B) likewise finds b and keeps the old spelling.
    o.Set(L"a", new Number(3));
    o.SetNoCase(L"B", new Number(4));
    ASSERT_EQ(o.Count(), 2);
    EXPECT_EQ(W(o.KeyAt(1)), L"b");
    EXPECT_EQ(AsNumber(o.ValueAt(1))->value, 4);
    EXPECT_EQ(o.ActiveObj, 1);
    EXPECT_EQ(W(o.KeyAt(5)), L"");
    EXPECT_EQ(o.ValueAt(-1), &NullValue);
    EXPECT_TRUE(o.Has(L"A"));
    // Find matches the exact spelling, unlike Has, and gives the address of the member's value
    // pointer; for a name not found it gives null.
    AnyType** cell = o.Find(L"a");
    ASSERT_TRUE(cell);
    EXPECT_EQ(AsNumber(*cell)->value, 3);
    EXPECT_FALSE(o.Find(L"A"));
    o.SetAt(9, new Null());   // out of range: no member changes, the value is not leaked
    // The clone is deep: the removal that follows takes a out of o, yet the copy still writes both
    // members.
    std::unique_ptr<AnyType> copy(o.Clone());
    o.RemoveNoCase(L"A");
    o.RemoveAt(7);
    EXPECT_EQ(o.Count(), 1);
    EXPECT_EQ(TextOf(*copy), L"{\n    \"a\":3,\n    \"b\":4\n}");
}

TEST(XJSONWrite, IndependentParserReadsOurOutput)
{
    // A mistake shared by our writer and our reader would cancel out in a round trip, so here
    // Python's json module judges the text.
    Object top;
    top.Set(L"s", new String(L"\u00e9\U0001F600\"\\\n\x01/"));
    top.Set(L"big", new Number(INT64_MAX));
    top.Set(L"neg", new Number(-42));
    top.Set(L"frac", new Number(0.125));
    top.Set(L"nan", new Number(std::nan("")));
    top.Set(L"t", new Boolean(true));
    top.Set(L"n", new Null());
    Array* a = top.AddArray(L"list");
    for (int i = 0; i < 60; i++)
        a->Add(new Number(i));
    a->AddObject()->AddArray(L"inner")->AddString(L"x");

    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/czjsonXXXXXX";
    // mkdtemp replaces the X characters in place and needs a writable buffer with a terminating
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_TRUE(mkdtemp(buf.data()));
    std::string path = std::string(buf.data()) + "/out.json";
    {
        // The inner scope closes the stream, so the file is complete before Python opens it.
        std::ofstream f(path, std::ios::binary);
        f << ToUTF8(&top);
    }
    // The script sits between single quotes for the shell, so it must contain none itself. The
    // doubled backslashes leave the escapes for Python to decode. A failed assert, or no python3
    // on the path, gives a non-zero status and fails the test.
    std::string cmd =
        "python3 -c 'import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
        "assert d[\"s\"]==\"\\u00e9\\U0001F600\\\"\\\\\\n\\x01/\", repr(d[\"s\"])\n"
        "assert d[\"big\"]==9223372036854775807\n"
        "assert d[\"neg\"]==-42 and d[\"frac\"]==0.125 and d[\"nan\"] is None\n"
        "assert d[\"t\"] is True and d[\"n\"] is None\n"
        "assert d[\"list\"][59]==59 and d[\"list\"][60][\"inner\"]==[\"x\"]\n"
        "' " + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
    unlink(path.c_str());
    rmdir(buf.data());
}

// Whatever a String holds, the written text is valid UTF-8 (a strict decode
// takes all of it), reads back, and writing it again gives the same text.
TEST(XJSONWrite, AnyStringWritesValidUtf8ThatReadsBack)
{
    // UTF-8 can't encode a lone surrogate, so it is written as an escape and comes back unchanged.
    // A value above U+10FFFF has no escape either and becomes U+FFFD, which loses the original.
    // Low before high forms no pair, so both halves stay escapes.
    struct Case {
        std::wstring text;
        const char* written;   // the String's JSON text
        std::wstring readBack;
    } cases[] = {
        {std::wstring(1, wchar_t(0xD800)), "\"\\uD800\"", std::wstring(1, wchar_t(0xD800))},
        {L"a" + std::wstring(1, wchar_t(0xDCE9)) + L"b", "\"a\\uDCE9b\"", L"a" + std::wstring(1, wchar_t(0xDCE9)) + L"b"},
        {std::wstring(1, wchar_t(0x110000)) + L"x", "\"\xEF\xBF\xBDx\"", L"\uFFFDx"},
        {std::wstring(1, wchar_t(0x7FFFFFFF)), "\"\xEF\xBF\xBD\"", L"\uFFFD"},
        {L"\U0001F600", "\"\xF0\x9F\x98\x80\"", L"\U0001F600"},
        // Two surrogates of a pair held apart: as escapes they would read
        // back as one character, so that character is what is written.
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'x'}, "\"\xF0\x9F\x98\x80x\"", L"\U0001F600x"},
        {std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, "\"\\uDE00\\uD83D\"", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}},
    };
    for (const Case& c : cases) {
        String v(c.text.c_str());
        std::string out = ToUTF8(&v);
        EXPECT_EQ(out, c.written);
        XStr strict(out.data(), out.size());   // stops at the first invalid byte
        EXPECT_EQ(std::string(strict.UTF8()), out) << "not valid UTF-8";
        std::unique_ptr<AnyType> back(ParseUTF8(out.data(), out.size()));
        ASSERT_TRUE(back);
        EXPECT_EQ(W(AsString(back.get())->text), c.readBack);
        EXPECT_EQ(ToUTF8(back.get()), out);
    }
}

// Numbers read back as the value written, so a write/read cycle never changes
// the text; values beyond 64 bits are read as the nearest double.
TEST(XJSONWrite, NumbersAreStableOverWriteReadCycles)
{
    // A null in written means that the first text is not fixed, just that it must not change
    // later. 12345678901234567890 exceeds INT64_MAX and is read as a double; doubles are 2048
    // apart there, and the nearest one is 12345678901234567168.
    struct Case {
        const char* in;
        const char* written;
    } cases[] = {
        {"12345678901234567890", "12345678901234567168"},
        {"-98765432109876543210.5", "-98765432109876543488"},
        {"1e300", "1e+300"},
        {"123456789012.5", nullptr},
        {"0.1", "0.1"},
        {"3.0000001", "3.0000001"},
        {"99999999.9999999", nullptr},
        {"8.99e11", "899000000000"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<AnyType> v(ParseUTF8(c.in, strlen(c.in)));
        ASSERT_TRUE(v) << c.in;
        std::string text = ToUTF8(v.get());
        if (c.written) {
            EXPECT_EQ(text, c.written) << c.in;
        }
        for (int cycle = 0; cycle < 3; cycle++) {
            std::unique_ptr<AnyType> again(ParseUTF8(text.data(), text.size()));
            ASSERT_TRUE(again);
            EXPECT_EQ(ToUTF8(again.get()), text) << c.in << " cycle " << cycle;
        }
    }
}

// What the reader makes of any text is what the writer writes back: read
// again it gives the same strings, and written again the same text.
TEST(XJSONRead, WhatIsReadWritesBackAsRead)
{
    // No particular reading is demanded of these texts. Tree and text must merely stay the same
    // from the first write on, whatever surrogates or bad bytes the input contained.
    const char* const texts[] = {
        "\"00e9\\ud83c\\A\\uDC00d}",             // a pair split by an escape that leaves nothing
        "[\"\\uD800\xFF\\uDC00\", \"\xED\xA0\x80\\uDC00\"]",   // lone surrogates beside bytes that are not UTF-8
        "{\"\\uDBFF\\x\\y\\uDFFF\":\"\\uD800\\uD800\\q\\uDC00\\uDC00\"}",
        "\"\\uD83D\\uDE0\\uDE00\"",                   // a low surrogate of three digits is no surrogate
        "\"\xF0\x9F\x98\\uDE00\"",                      // a cut sequence, then an escaped low surrogate
    };
    for (const char* text : texts) {
        std::unique_ptr<AnyType> v(ParseUTF8(text, strlen(text)));
        ASSERT_TRUE(v) << text;
        const std::string written = ToUTF8(v.get());
        std::unique_ptr<AnyType> back(ParseUTF8(written.data(), written.size()));
        ASSERT_TRUE(back) << written;
        EXPECT_EQ(W(back->ToText()), W(v->ToText())) << text;
        EXPECT_EQ(ToUTF8(back.get()), written) << text;
    }
}

// A byte that is not UTF-8 costs one character (U+FFFD), not the document.
TEST(XJSONRead, BadBytesCostOneCharacter)
{
    // Decoding resumes right after a bad byte, so the member c behind the damage is still found.
    // The length passed leaves out the literal's terminating zero.
    const char text[] = "{\"a\":\"x\xFFy\",\"b\":\"\xE0\x80\xAF\",\"c\":7}";
    std::unique_ptr<AnyType> v(ParseUTF8(text, sizeof text - 1));
    ASSERT_TRUE(v);
    Object* o = AsObject(v.get());
    EXPECT_EQ(W(AsString(o->Get(L"a"))->text), L"x\uFFFDy");
    EXPECT_EQ(W(AsString(o->Get(L"b"))->text), L"\uFFFD\uFFFD\uFFFD");   // overlong '/': never a slash
    EXPECT_EQ(AsNumber(o->Get(L"c"))->ToInt(), 7);
}

TEST(XJSONRead, Utf8WithByteOrderMark)
{
    // ParseUTF8 skips the three bytes of the mark.
    const char text[] = "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}";
    std::unique_ptr<AnyType> v(ParseUTF8(text, sizeof text - 1));
    ASSERT_TRUE(v);
    EXPECT_EQ(W(AsString(AsObject(v.get())->Get(L"a"))->text), L"\u00e9");
}

} // namespace

namespace {

TEST(XJSONFiles, WriteAndReadBack)
{
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czjsonfXXXXXX";
    // From here on tmpl holds the real folder name, because mkdtemp writes into the string's own
    // buffer.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    XStr dir(tmpl.c_str(), true);
    XStr plain(dir), atomic(dir), missing(dir);
    plain.Append(L"/plain.json");
    atomic.Append(L"/atomic.json");
    missing.Append(L"/missing.json");

    XJSON::Object doc;
    doc.Set(L"name", new XJSON::String(L"caf\u00e9"));
    doc.Set(L"n", new XJSON::Number(INT64_MAX));
    ASSERT_TRUE(XJSON::WriteFile(plain.p, &doc));
    ASSERT_TRUE(XJSON::WriteFileAtomically(atomic.p, &doc));
    // A null document must be refused before the target is touched: the loop below still finds the
    // earlier contents in both files.
    EXPECT_FALSE(XJSON::WriteFile(plain.p, nullptr));
    EXPECT_FALSE(XJSON::WriteFileAtomically(atomic.p, nullptr));

    for (const XStr* p : {&plain, &atomic}) {
        // The second argument is the largest file size accepted; a limit of 10, tried further
        // down, is too small for this document and gives null.
        std::unique_ptr<XJSON::AnyType> back(XJSON::ReadFile(p->p, 1000));
        ASSERT_TRUE(back);
        EXPECT_EQ(std::wstring(back->ToText().p), std::wstring(doc.ToText().p));
        EXPECT_EQ(XJSON::AsNumber(XJSON::AsObject(back.get())->Get(L"n"))->ToInt(), INT64_MAX);
    }
    EXPECT_FALSE(XJSON::ReadFile(plain.p, 10));   // larger than the limit
    EXPECT_FALSE(XJSON::ReadFile(missing.p, 1000));
    std::system(("rm -rf '" + tmpl + "'").c_str());
}

} // namespace
