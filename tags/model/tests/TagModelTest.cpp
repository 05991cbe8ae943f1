// The tag container (elements, pictures, change-set conventions, both
// serialised forms) and the CD table of contents with its text form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tags/model/CDToc.h"
#include "tags/model/NTag.h"
#include "tags/model/NTagRaw.h"
#include "tags/tests/TagsTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serialises the tag and copies the bytes out, because the XMem goes when the function returns.
// EXPECT is used rather than ASSERT, since a gtest ASSERT needs a function that returns void.
Bytes RawOf(const NTag& tag)
{
    XMem m;
    EXPECT_TRUE(tag.ToRaw(m));
    return Bytes(m.ptr, m.ptr + m.size);
}

// The same for the UTF-8 form, so that one test can run over both serialised forms.
Bytes Utf8RawOf(const NTag& tag)
{
    XMem m;
    EXPECT_TRUE(tag.ToRawUTF8(m));
    return Bytes(m.ptr, m.ptr + m.size);
}

std::string U8(const XStr& s)
{
    return s.UTF8();
}

// Names in order, "name=value" with "#n" for n data bytes.
std::string Describe(const NTag& tag)
{
    std::string out;
    for (int64_t i = 0; i < tag.Count(); ++i) {
        const STInternalTag* e = tag.GetAt(i);
        // The separator goes before each element but the first, so an element with empty name and
        // value still shows as a lone "=" between the bars.
        if (i)
            out += "|";
        out += U8(e->Name) + "=" + U8(e->Value);
        // Data of size 0 adds nothing, so an element without bytes and one with an empty block
        // read the same here.
        if (e->Data.size)
            out += "#" + std::to_string(e->Data.size);
    }
    return out;
}

// The bytes in a heap block of exactly their size, so a read past the end
// is caught by the address sanitizer.
bool ParseExact(NTag& tag, const Bytes& bytes, bool utf8 = false)
{
    // An input of no bytes still gets a block of one, while n below stays 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    int64_t n = static_cast<int64_t>(bytes.size());
    // The reader of views takes the UTF-16 form, so the comparison below applies to FromRaw and
    // the UTF-8 form returns here.
    if (utf8)
        return tag.FromRawUTF8(exact.get(), n);
    const bool ok = tag.FromRaw(exact.get(), n);
    // The reader of views accepts and refuses the same bytes and gives the
    // same texts; its buffers are kept from case to case, as a build keeps
    // them from track to track, so that nothing of a longer tag read before
    // shows through.
    static std::vector<wchar_t> units;
    static std::vector<RawTagText> views;
    EXPECT_EQ(DecodeRawTag(exact.get(), n, units, views), ok);
    std::string texts;
    for (size_t i = 0; i < views.size(); ++i) {
        if (i)
            texts += "|";
        // The lengths leave out the terminator, and the unit just after each text must be that
        // terminator, so a view can be used as a counted or as a terminated string.
        EXPECT_EQ(views[i].Name[views[i].NameLength], L'\0');
        EXPECT_EQ(views[i].Value[views[i].ValueLength], L'\0');
        texts += U8(XStr(std::wstring(views[i].Name, views[i].NameLength).c_str())) + "=" +
                 U8(XStr(std::wstring(views[i].Value, views[i].ValueLength).c_str()));
    }
    // Built in the same "name=value" shape as texts. After a refused parse the tag is empty, so
    // want is "" and the views must be empty as well.
    std::string want;
    for (int64_t i = 0; i < tag.Count(); ++i)
        want += (i ? "|" : "") + U8(tag.GetAt(i)->Name) + "=" + U8(tag.GetAt(i)->Value);
    EXPECT_EQ(texts, want);
    return ok;
}

// Appends v with its lowest byte first: 0x80000000 becomes 00 00 00 80.
void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Appends UTF-16 units with the low byte first: 0xD83C becomes 3C D8. Terminators are not added,
// so callers list them.
void PutUnits(Bytes& b, std::initializer_list<uint16_t> units)
{
    for (uint16_t u : units) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
}

// One element for each hard case: characters of several UTF-8 bytes and one beyond U+FFFF, two
// values joined by CR, a picture, and an empty name with an empty value. The picture's seven bytes
// make its record odd in length, so the record after it starts at an odd offset in the UTF-16
// form.
NTag Sample()
{
    NTag t;
    t.Add(L"TITLE", L"Caf\u00e9 \U0001F3B5 du monde");
    t.Add(L"ARTIST", L"One\rTwo");
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0, 1, 2};   // odd size on purpose
    t.AddBytes(L"_albumart_1_Front Album Cover", png, sizeof png);
    t.Add(L"", L"");
    return t;
}

// ---------------------------------------------------------------------------
// Raw forms

TEST(NTagRaw, BytesArePinned)
{
    // An empty tag is the four-byte count alone.
    NTag empty;
    EXPECT_EQ(RawOf(empty), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Utf8RawOf(empty), (Bytes{0, 0, 0, 0}));

    NTag one;
    one.Add(L"A", L"b");
    // The count comes first and is not part of a record's length, which does include its own
    // field: 4 for the length, 4 for "A" and its terminator, 4 for "b" and its terminator, 12 in
    // all.
    EXPECT_EQ(RawOf(one), (Bytes{1, 0, 0, 0, 12, 0, 0, 0, 'A', 0, 0, 0, 'b', 0, 0, 0}));
    EXPECT_EQ(one.RawElementSize(0), 12u);
    // One byte per character and terminator here: 4 + 2 + 2 = 8.
    EXPECT_EQ(Utf8RawOf(one), (Bytes{1, 0, 0, 0, 8, 0, 0, 0, 'A', 0, 'b', 0}));

    // Data follows the value's terminator; a character beyond U+FFFF takes
    // a surrogate pair and the length counts the units written.
    NTag mixed;
    const uint8_t data[] = {0xFF, 0xD8, 0xFF};
    mixed.AddBytes(L"_x", data, sizeof data);
    mixed.Add(L"\u00e9", L"\U0001F3B5");
    Bytes want{2, 0, 0, 0};
    // Length field 4, "_x" with terminator 6, the terminator of the empty value 2, data 3: 15
    // bytes, with no padding to an even size.
    PutU32(want, 4 + 6 + 2 + 3);
    PutUnits(want, {'_', 'x', 0, 0});
    want.insert(want.end(), {0xFF, 0xD8, 0xFF});
    // The name takes 4 bytes. The one character of the value takes two units and the terminator a
    // third, so 6 bytes, and the record is 14.
    PutU32(want, 4 + 4 + 6);
    PutUnits(want, {0xE9, 0, 0xD83C, 0xDFB5, 0});
    EXPECT_EQ(RawOf(mixed), want);
    EXPECT_EQ(mixed.RawElementSize(1), 14u);

    Bytes want8{2, 0, 0, 0};
    // Length field 4, "_x" with its 0 three bytes, the empty value's 0 one byte, data 3: 11.
    PutU32(want8, 4 + 3 + 1 + 3);
    want8.insert(want8.end(), {'_', 'x', 0, 0, 0xFF, 0xD8, 0xFF});
    // In UTF-8 the name is two bytes and the music note four, each followed by a 0: 4 + 3 + 5 =
    // 12.
    PutU32(want8, 4 + 3 + 5);
    want8.insert(want8.end(), {0xC3, 0xA9, 0, 0xF0, 0x9F, 0x8E, 0xB5, 0});
    EXPECT_EQ(Utf8RawOf(mixed), want8);
}

TEST(NTagRaw, BothFormsRoundTrip)
{
    NTag src = Sample();
    src.UserData = 77;
    for (bool utf8 : {false, true}) {
        Bytes raw = utf8 ? Utf8RawOf(src) : RawOf(src);
        NTag back;
        // An element that the source lacks, to show that parsing replaces what the tag held
        // instead of adding to it.
        back.Add(L"stale", L"gone");
        back.UserData = 5;
        ASSERT_TRUE(ParseExact(back, raw, utf8));
        EXPECT_EQ(Describe(back), Describe(src));
        EXPECT_EQ(back.UserData, 5u) << "the holder's value is not part of the form";
        // Describe shows just the number of data bytes, so the picture, third in Sample, has its
        // contents compared here.
        const STInternalTag* pic = back.GetAt(2);
        ASSERT_EQ(pic->Data.size, 7u);
        EXPECT_EQ(0, std::memcmp(pic->Data.ptr, src.GetAt(2)->Data.ptr, 7));
    }
}

TEST(NTagRaw, ShortBuffersGiveAnEmptyTag)
{
    NTag t;
    // The tag starts with an element, so a count of 0 proves that reading an empty form clears it.
    t.Add(L"x", L"y");
    EXPECT_TRUE(ParseExact(t, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(t.Count(), 0);
    // No buffer at all is read as an empty tag and counts as success.
    EXPECT_TRUE(t.FromRaw(nullptr, 0));
    EXPECT_EQ(t.Count(), 0);
}

TEST(NTagRaw, MalformedFormsAreRefusedWithoutReadingOutside)
{
    Bytes good = RawOf(Sample());
    Bytes good8 = Utf8RawOf(Sample());

    // Every cut of a valid form is refused (nothing is half-read).
    for (bool utf8 : {false, true}) {
        const Bytes& full = utf8 ? good8 : good;
        // The cuts start at one byte and stop one short of the full form. A length of 0 is left
        // out because it is accepted as an empty tag, as the test above shows.
        for (size_t n = 1; n < full.size(); ++n) {
            NTag t;
            t.Add(L"before", L"x");
            EXPECT_FALSE(ParseExact(t, Bytes(full.begin(), full.begin() + long(n)), utf8)) << n;
            // A refusal also drops what the tag held before, so a caller gets neither the old
            // elements nor some of the new ones.
            EXPECT_EQ(t.Count(), 0) << n;
        }
    }

    // Builds a form with one record whose count and length are given apart from the body, so that
    // they can lie. For a body of four bytes the true length is 8.
    auto record = [](uint32_t count, uint32_t length, Bytes body) {
        Bytes b;
        PutU32(b, count);
        PutU32(b, length);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool utf8;
    } cases[] = {
        {"negative count", record(0x80000000u, 8, {'a', 0, 0, 0}), false},
        {"count beyond the records", record(2, 8, {'a', 0, 0, 0}), false},
        {"length below its own field", record(1, 2, {0, 0, 0, 0}), false},
        {"length zero", record(1, 0, {0, 0, 0, 0}), false},
        {"negative length", record(1, 0xFFFFFFF0u, {0, 0, 0, 0}), false},
        {"length beyond the buffer", record(1, 40, {'a', 0, 0, 0}), false},
        {"name without terminator", record(1, 8, {'a', 0, 'b', 0}), false},
        {"odd bytes after the name", record(1, 7, {'a', 0, 0, 0}), false},
        {"value cut to one byte", record(1, 9, {'a', 0, 0, 0, 'b'}), false},
        {"no value at all", record(1, 6, {0, 0}), false},
        {"UTF-8 name without its 0", record(1, 6, {'a', 'b'}), true},
        {"UTF-8 value without its 0", record(1, 7, {'a', 0, 'b'}), true},
        {"UTF-8 length beyond the buffer", record(1, 9, {'a', 0, 0}), true},
    };
    // In the rows above, 0x80000000 and 0xFFFFFFF0 are negative when read as signed 32-bit
    // numbers. The odd lengths 7 and 9 leave half a UTF-16 unit at the end of the record.
    for (const Case& c : cases) {
        NTag t;
        t.Add(L"before", L"x");
        EXPECT_FALSE(ParseExact(t, c.bytes, c.utf8)) << c.what;
        EXPECT_EQ(t.Count(), 0) << c.what;
    }

    // Bytes after the last counted record are not part of the form.
    Bytes trailing = good;
    trailing.push_back(0xAB);
    NTag t;
    EXPECT_TRUE(ParseExact(t, trailing));
    EXPECT_EQ(Describe(t), Describe(Sample()));
}

TEST(NTagRaw, SurrogatePairsAreJoinedAndLoneHalvesKept)
{
    struct Case {
        const char* what;
        std::initializer_list<uint16_t> value;  // the units after the name "v"
        std::wstring want;
    } cases[] = {
        {"a pair", {0xD83C, 0xDFB5, 0}, L"\U0001F3B5"},
        {"a high half before the terminator", {0xD83C, 0}, std::wstring(1, wchar_t(0xD83C))},
        {"a high half before a letter", {0xD83C, 'a', 0}, std::wstring{wchar_t(0xD83C), L'a'}},
        {"a low half alone", {0xDFB5, 'b', 0}, std::wstring{wchar_t(0xDFB5), L'b'}},
    };
    for (const Case& c : cases) {
        Bytes b;
        PutU32(b, 1);
        // 4 for the length field, 4 for "v" and its terminator, then 2 per unit. The value lists
        // carry their own terminator, so the pair gives 4 + 4 + 6 = 14.
        PutU32(b, uint32_t(4 + 4 + 2 * c.value.size()));
        PutUnits(b, {'v', 0});
        PutUnits(b, c.value);
        NTag t;
        ASSERT_TRUE(ParseExact(t, b)) << c.what;
        ASSERT_EQ(t.Count(), 1) << c.what;
        // A pair has to arrive as one wchar_t. The lone halves are built with casts in the table
        // because a literal cannot name a surrogate.
        EXPECT_EQ(std::wstring(t.GetAt(0)->Value.p), c.want) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Elements

TEST(NTag, FindSetTakeAndCaseFolding)
{
    NTag t;
    t.Add(L"TITLE", L"first");
    t.Add(L"Title", L"second");
    t.Add(L"\u00c9t\u00e9", L"summer");
    EXPECT_EQ(t.Count(), 3) << "adding never merges names";
    // With two elements of the same name, a lookup gives the first.
    EXPECT_EQ(U8(t.GetValue(L"title")), "first");
    EXPECT_EQ(t.Find(L"\u00e9t\u00e9"), nullptr) << "only A-Z and a-z are folded";
    // The accented letters match exactly here and just the T differs in case, which is folded.
    EXPECT_NE(t.Find(L"\u00c9T\u00e9"), nullptr);

    // Set changes the first element of the name and leaves the second with its own value.
    t.Set(L"title", L"changed");
    EXPECT_EQ(U8(t.GetAt(0)->Name), "TITLE") << "the name stays as written";
    EXPECT_EQ(U8(t.GetAt(0)->Value), "changed");
    EXPECT_EQ(U8(t.GetAt(1)->Value), "second");
    // A name the tag does not hold is appended, so it lands at index 3.
    t.Set(L"NEW", L"v");
    EXPECT_EQ(U8(t.GetAt(3)->Name), "NEW");

    // Returns the first value but removes both title elements, which takes the count from four to
    // two.
    EXPECT_EQ(U8(t.TakeValue(L"Title")), "changed");
    EXPECT_EQ(t.Find(L"title"), nullptr) << "every element of the name goes";
    EXPECT_EQ(t.Count(), 2);

    t.Add(L"GENRE", L"Rock\rPop");
    EXPECT_EQ(U8(t.GetFirstValue(L"genre")), "Rock");
    // Indexes outside the tag, on either side, are ignored.
    t.RemoveAt(99);
    t.RemoveAt(-1);
    EXPECT_EQ(t.Count(), 3);
    // The result tells whether something was removed, so the second call gives false.
    EXPECT_TRUE(t.RemoveAll(L"genre"));
    EXPECT_FALSE(t.RemoveAll(L"genre"));
}

TEST(NTag, CopiesAndMerge)
{
    NTag src = Sample();
    src.UserData = 42;
    NTag copy(src);
    // UserData belongs to the holder: a copy starts with 0 and, below, an assignment leaves the
    // target's own value in place.
    EXPECT_EQ(copy.UserData, 0u);
    EXPECT_EQ(Describe(copy), Describe(src));
    NTag target;
    target.UserData = 9;
    target = src;
    EXPECT_EQ(target.UserData, 9u);
    const auto& same = target;
    target = same;   // self-assignment keeps everything
    EXPECT_EQ(Describe(target), Describe(src));

    NTag mine;
    mine.Add(L"Artist", L"old");
    mine.Add(L"Album", L"kept");
    NTag other;
    other.Add(L"ARTIST", L"new1");
    other.Add(L"Year", L"1999");
    other.Add(L"artist", L"new2");

    // Without overwriting, a name already held keeps its element, compared without regard to case,
    // and new names are appended.
    NTag keep(mine);
    keep.Merge(other, false);
    EXPECT_EQ(Describe(keep), "Artist=old|Album=kept|Year=1999");
    // With overwriting, the element is replaced where it stands, name spelling included.
    // "ARTIST=new1" goes in first and "artist=new2" then replaces it, so the last of several wins.
    NTag over(mine);
    over.Merge(other, true);
    EXPECT_EQ(Describe(over), "artist=new2|Album=kept|Year=1999");
    // Merging a tag into itself must change nothing, although source and target are the same list.
    over.Merge(over, true);
    EXPECT_EQ(Describe(over), "artist=new2|Album=kept|Year=1999");

    // New names keep every element of them; names held keep theirs alone,
    // copied or moved.
    other.Add(L"_cdtoc", L"a");
    other.Add(L"Album", L"other");
    other.Add(L"_CDTOC", L"b");
    // What counts is whether the name was held before the merge. The first "_cdtoc" does not keep
    // out the second, while "Album" keeps the value it had.
    NTag added(mine);
    added.MergeNewNames(other);
    EXPECT_EQ(Describe(added), "Artist=old|Album=kept|Year=1999|_cdtoc=a|_CDTOC=b");
    NTag moved(mine);
    // The temporary picks the moving form, which has to give the same elements as the copying one.
    moved.MergeNewNames(NTag(other));
    EXPECT_EQ(Describe(moved), Describe(added));
    NTag fromNothing;
    // An empty target holds no names, so duplicates in the source arrive in full and in order.
    fromNothing.MergeNewNames(other);
    EXPECT_EQ(Describe(fromNothing), Describe(other));

    // Elements of a name compared: values exact, bytes too, in order.
    EXPECT_TRUE(added.SameElements(moved, L"_CdToc"));
    // A name that neither tag holds counts as the same.
    EXPECT_TRUE(added.SameElements(moved, L"Missing"));
    EXPECT_FALSE(added.SameElements(mine, L"_cdtoc"));
    // The same two values in the other order are a difference.
    NTag swapped(added);
    swapped.RemoveAll(L"_cdtoc");
    swapped.Add(L"_cdtoc", L"b");
    swapped.Add(L"_cdtoc", L"a");
    EXPECT_FALSE(added.SameElements(swapped, L"_cdtoc"));
    NTag cased(mine);
    // Names are compared without case but values are not: "OLD" differs from "old".
    cased.Find(L"Artist")->Value = L"OLD";
    EXPECT_FALSE(mine.SameElements(cased, L"artist"));
    // Both values are empty here, so the difference in the second data byte is what must be
    // noticed.
    NTag bytes;
    bytes.AddBytes(L"_cdtoc", "\1\2", 2);
    NTag otherBytes;
    otherBytes.AddBytes(L"_cdtoc", "\1\3", 2);
    EXPECT_FALSE(bytes.SameElements(otherBytes, L"_cdtoc"));
    EXPECT_TRUE(bytes.SameElements(NTag(bytes), L"_cdtoc"));
}

TEST(NTag, RemovingInternalAndLargeEntries)
{
    // Names with and without a leading underscore, plus near misses: "_" alone, the empty name,
    // and "_cdtocx", which merely begins like "_CDTOC".
    auto make = [] {
        NTag t;
        for (const wchar_t* n : {L"Title", L"_", L"", L"TagVersion", L"_RIFF_bext", L"_CDTOC", L"_cdtocx",
                                 L"_albumart_1_Media", L"_CRC", L"_other"})
            t.Add(n, L"v");
        return t;
    };
    struct Case {
        // A set of bits. From the rows, 8 spares the pictures, 4 the "_CDTOC" element and 16
        // "_CRC"; names without a leading underscore stay whatever the mask.
        uint32_t keep;
        const char* left;
    } cases[] = {
        {0, "Title=v|=v|TagVersion=v"},
        {8, "Title=v|=v|TagVersion=v|_albumart_1_Media=v"},
        {12, "Title=v|=v|TagVersion=v|_CDTOC=v|_albumart_1_Media=v"},
        {28, "Title=v|=v|TagVersion=v|_CDTOC=v|_albumart_1_Media=v|_CRC=v"},
        {~8u, "Title=v|=v|TagVersion=v|_RIFF_bext=v|_CDTOC=v|_CRC=v"},
    };
    // "_cdtocx", "_other" and "_" go under every mask in the table, so a name that only begins
    // like a spared one is not spared. "_RIFF_bext" stays under the last mask alone.
    for (const Case& c : cases) {
        NTag t = make();
        t.RemoveInternalEntries(c.keep);
        EXPECT_EQ(Describe(t), c.left) << c.keep;
    }

    // The payload counts two bytes per character of name and value, without terminators, plus the
    // data: "ab" and "cd" give 8, "a" with six bytes gives 2 + 6 = 8.
    NTag t;
    t.Add(L"ab", L"cd");   // payload 8
    t.AddBytes(L"a", "123456", 6);   // payload 8
    t.Add(L"abc", L"de");  // payload 10
    NTag large(t);
    // An entry of exactly the limit stays, and the one of 10 goes.
    large.RemoveLargeEntries(8);
    EXPECT_EQ(Describe(large), "ab=cd|a=#6");
    // The test for binary is the presence of data, not the name: "a" goes although it has no
    // underscore.
    t.RemoveBinaryEntries();
    EXPECT_EQ(Describe(t), "ab=cd|abc=de");
}

TEST(NTag, PictureNamesAndRemoval)
{
    XStr d, s;
    NTag::ParseArtworkName(L"_albumart_2_Back Album Cover<subdesc>scan", d, s);
    EXPECT_EQ(U8(d), "Back Album Cover");
    EXPECT_EQ(U8(s), "scan");
    // A name with nothing after the number empties both outputs, which still hold the texts of the
    // call before.
    NTag::ParseArtworkName(L"_albumart_1", d, s);
    EXPECT_TRUE(d.IsEmpty() && s.IsEmpty());
    // The first "<subdesc>" divides the name; underscores and later markers stay in the texts.
    NTag::ParseArtworkName(L"_albumart_3_a_b<subdesc>x<subdesc>y", d, s);
    EXPECT_EQ(U8(d), "a_b");
    EXPECT_EQ(U8(s), "x<subdesc>y");
    EXPECT_EQ(U8(NTag::MakeArtworkName(4, XStr(L"Media"), XStr())), "_albumart_4_Media");
    EXPECT_EQ(U8(NTag::MakeArtworkName(1, XStr(L"Media"), XStr(L"cd"))), "_albumart_1_Media<subdesc>cd");

    NTag t;
    t.AddBytes(L"_albumart_1_Front Album Cover", "A", 1);
    t.Add(L"Title", L"t");
    t.AddBytes(L"_albumart_2_Front Album Cover<subdesc>two", "B", 1);
    t.Add(L"_cdtoc", L"");
    t.Add(L"_junk", L"");
    t.AddBytes(L"_albumart_3_Media", "C", 1);

    NTag unchanged(t);
    // The sub-description is compared with its case, so "TWO" does not find "two". Nothing is
    // removed and the numbers stay as they were.
    EXPECT_FALSE(unchanged.RemoveArtwork(XStr(L"Front Album Cover"), XStr(L"TWO")));
    EXPECT_EQ(Describe(unchanged), Describe(t));

    // An empty sub-description means the picture that has none, not whichever comes first. The
    // pictures left are numbered again from 1, so 2 and 3 become 1 and 2, and the other elements
    // keep their places.
    EXPECT_TRUE(t.RemoveArtwork(XStr(L"Front Album Cover"), XStr()));
    EXPECT_EQ(Describe(t), "Title=t|_cdtoc=|_albumart_1_Front Album Cover<subdesc>two=#1|_albumart_2_Media=#1");
    EXPECT_EQ(t.GetAt(2)->Data.ptr[0], 'B');

    // The argument is the number in the picture's name, not the position in the tag: picture 2 is
    // the fourth element.
    STInternalTag* pic = t.GetArtwork(2, d, s);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->Data.ptr[0], 'C');
    EXPECT_EQ(U8(d), "Media");
    EXPECT_EQ(t.GetArtwork(7, d, s), nullptr);

    // The index compare is a prefix compare: picture 1 matches "_albumart_12" standing first.
    NTag prefix;
    prefix.AddBytes(L"_albumart_12_Media", "x", 1);
    prefix.AddBytes(L"_albumart_1_Artist", "y", 1);
    EXPECT_EQ(prefix.GetArtwork(1, d, s)->Data.ptr[0], 'x');
    // For a picture name the take follows the same prefix compare and removes one element, the
    // first match "_albumart_12_Media". Its value is empty, hence "", and picture 1 stays.
    EXPECT_EQ(U8(prefix.TakeValue(L"_albumart_1_whatever")), "");
    EXPECT_EQ(Describe(prefix), "_albumart_1_Artist=#1");
}

TEST(NTag, PictureTypesNumbersAndDump)
{
    EXPECT_EQ(U8(PictureTypeToArtName(3)), "_Front Album Cover");
    EXPECT_EQ(U8(PictureTypeToArtName(17)), "_A Bright Coloured Fish");
    EXPECT_EQ(U8(PictureTypeToArtName(20)), "_Publisher Logo");
    // The types with a name run from 1 to 20; 0 and 21 lie just outside and give an empty text.
    EXPECT_TRUE(PictureTypeToArtName(0).IsEmpty());
    EXPECT_TRUE(PictureTypeToArtName(21).IsEmpty());
    // The way back takes the name without its leading underscore and ignores case. A name it does
    // not know counts as 3, the front cover, which is why "_Back Album Cover" gives 3 and not 4.
    EXPECT_EQ(ArtNameToPictureType(L"front album cover"), 3);
    EXPECT_EQ(ArtNameToPictureType(L"BACK ALBUM COVER"), 4);
    EXPECT_EQ(ArtNameToPictureType(L"32x32 Icon"), 1);
    EXPECT_EQ(ArtNameToPictureType(L"Publisher Logo"), 20);
    EXPECT_EQ(ArtNameToPictureType(L"_Back Album Cover"), 3);
    EXPECT_EQ(ArtNameToPictureType(L"Poster"), 3);

    struct Case {
        const wchar_t* text;
        uint32_t number, total;
    } cases[] = {{L" 7 / 12 ", 7, 12}, {L"/5", 0, 5}, {L"3", 3, 0}, {L"x/y", 0, 0}, {L"04/", 4, 0}};
    for (const Case& c : cases) {
        // Starting at 99 shows that both outputs are written even when the text holds no number,
        // as with "x/y".
        uint32_t n = 99, t = 99;
        ParseNumberAndTotal(c.text, n, t);
        EXPECT_EQ(n, c.number);
        EXPECT_EQ(t, c.total);
    }
    XStr n, tot;
    // Splitting keeps the text as written: the blank before the slash stays in the number, while
    // the one after it is dropped from the total.
    SplitNumberAndTotal(L"03 / 10", n, tot);
    EXPECT_EQ(U8(n), "03 ");
    EXPECT_EQ(U8(tot), "10");
    // Without a slash the total is emptied, although it held "10" from the call before.
    SplitNumberAndTotal(L"7", n, tot);
    EXPECT_EQ(U8(n), "7");
    EXPECT_TRUE(tot.IsEmpty());

    NTag t;
    t.Add(L"Track", L"5/9");
    t.Add(L"Disc", L"12/10");
    t.Add(L"Other", L"0/3");
    // Both parts are padded to two digits. A number above its total is left alone, and a number of
    // 0 gives no text at all.
    EXPECT_EQ(U8(t.FormatNumberAndTotal(L"track")), "05/09");
    EXPECT_EQ(U8(t.FormatNumberAndTotal(L"disc")), "12/10");
    EXPECT_EQ(U8(t.FormatNumberAndTotal(L"other")), "");

    NTag d;
    d.Add(L"Title", L"x");
    // More bytes than the dump shows, with a first byte below 0x10 to check the leading zero.
    std::vector<uint8_t> big(150, 0xAB);
    big[0] = 0x0F;
    d.AddBytes(L"_albumart_1_Media", big.data(), int64_t(big.size()));
    std::string dump = U8(d.Dump());
    // Searching backwards from position 0 can match at the start alone, so this checks what the
    // dump begins with.
    EXPECT_EQ(dump.rfind("Title: x\r\n_albumart_1_Media:   [DATA] 0F AB AB", 0), 0u);
    // 100 of the 150 bytes are shown, each as a blank and two digits, and no line end follows the
    // last element.
    EXPECT_EQ(dump.size(), std::string("Title: x\r\n_albumart_1_Media:   [DATA]").size() + 100 * 3);
}

// ---------------------------------------------------------------------------
// CD table of contents

struct Track {
    int number;
    bool data;
    uint32_t start;
};

// Builds a table from the tracks in the order given, without checking them, so that impossible
// tables can be made too. Number 170 stands for the lead-out.
CDTocRecord MakeToc(int first, int last, std::initializer_list<Track> tracks)
{
    CDTocRecord r;
    r.FirstTrack = uint8_t(first);
    r.LastTrack = uint8_t(last);
    int i = 0;
    for (const Track& t : tracks) {
        r.Tracks[i].TrackNumber = uint8_t(t.number);
        r.Tracks[i].Control = t.data ? 4 : 0;
        r.Tracks[i].SetStart(t.start);
        ++i;
    }
    // The length counts the two track-number bytes and 8 per entry, but not itself: four entries
    // give 34.
    r.SetLength(uint16_t(2 + 8 * i));
    return r;
}

std::string Entries(const CDTocRecord& r)
{
    std::string out = std::to_string(r.FirstTrack) + "-" + std::to_string(r.LastTrack) + ":";
    // An entry with track number 0 ends the list; the bound is tested first, so a full table is
    // not read past its end.
    for (int i = 0; i < CDTocRecord::kMaxEntries && r.Tracks[i].TrackNumber; ++i)
        out += " " + std::to_string(r.Tracks[i].TrackNumber) + (r.Tracks[i].IsData() ? "d" : "a") + "@" +
               std::to_string(r.Tracks[i].Start());
    return out;
}

TEST(CDToc, ExamplesConvertBothWays)
{
    struct Case {
        CDTocRecord toc;
        bool withData;
        const char* text;
        const char* readBack;
    } cases[] = {
        {MakeToc(1, 3, {{1, false, 0}, {2, false, 10000}, {3, false, 20000}, {170, false, 30000}}), false,
         "3+96+27A6+4EB6+75C6", "1-3: 1a@0 2a@10000 3a@20000 170a@30000"},
        {MakeToc(1, 4, {{1, false, 0}, {2, false, 10000}, {3, false, 20000}, {4, true, 40000}, {170, false, 50000}}),
         true, "3+96+27A6+4EB6+9D6C+C3E6", "1-4: 1a@0 2a@10000 3a@20000 4d@40000 170a@50000"},
        {MakeToc(1, 3, {{1, true, 0}, {2, false, 15000}, {3, false, 25000}, {170, false, 35000}}), true,
         "2+3B2E+623E+894E+X96", "1-3: 1d@0 2a@15000 3a@25000 170a@35000"},
        // Without data tracks a leading data track is left out of text and count.
        {MakeToc(1, 3, {{1, true, 0}, {2, false, 15000}, {3, false, 25000}, {170, false, 35000}}), false,
         "2+3B2E+623E+894E", "1-2: 1a@15000 2a@25000 170a@35000"},
        // An enhanced CD without data tracks closes with its audio session's
        // lead-out (11400 sectors before the data track): all three audio
        // tracks read back.
        {MakeToc(1, 4, {{1, false, 0}, {2, false, 10000}, {3, false, 20000}, {4, true, 40000}, {170, false, 50000}}),
         false, "3+96+27A6+4EB6+704E", "1-3: 1a@0 2a@10000 3a@20000 170a@28600"},
    };
    // The texts are hexadecimal: the number of audio tracks, then starts with 150 added. Sector 0
    // is 96 and 10000 is 10150, or 27A6. A data track at the end is written with 300 added, 40000
    // as 9D6C, and one at the front comes last, marked X.
    for (const Case& c : cases) {
        EXPECT_EQ(U8(CDTocToText(c.toc, c.withData)), c.text);
        CDTocRecord back;
        // The temporary XStr lives until the call has returned, so its pointer can be passed on.
        CDTocFromText(XStr(c.text, false).p, back);
        EXPECT_EQ(Entries(back), c.readBack) << c.text;
        int entries = 0;
        while (entries < 100 && back.Tracks[entries].TrackNumber)
            ++entries;
        EXPECT_EQ(back.GetLength(), 2 + 8 * entries) << c.text;
    }
}

TEST(CDToc, ClampingCountsAndOddTexts)
{
    // Texts without a usable start leave an empty table, and the 7 set beforehand shows that the
    // record is cleared and not just left alone.
    for (const wchar_t* text : {L"", L"5", L"ZZ"}) {
        CDTocRecord r;
        r.FirstTrack = 7;
        CDTocFromText(text, r);
        EXPECT_EQ(Entries(r), "0-0:");
        EXPECT_EQ(r.GetLength(), 2);
    }

    // Last track 120 is taken as 99; a first track above the last as the last.
    CDTocRecord wide = MakeToc(1, 120, {{1, false, 0}, {99, false, 500}, {170, false, 900}});
    // Building from a pointer clamps the track numbers, while copying a record keeps them as they
    // are.
    CDTocRecord clamped(&wide);
    EXPECT_EQ(clamped.LastTrack, 99);
    EXPECT_EQ(wide.LastTrack, 120) << "a plain copy is not clamped";
    EXPECT_EQ(wide.ElementSize(), CDTocRecord::kSize) << "never more than the record";
    // The text is made from the entries rather than from the track range: two tracks at 0 and 500
    // and a lead-out at 900 give 96, 28A and 41A.
    EXPECT_EQ(U8(CDTocToText(wide, false)), "2+96+28A+41A");
    CDTocRecord upside = MakeToc(9, 4, {{4, false, 0}, {170, false, 100}});
    EXPECT_EQ(CDTocRecord(&upside).FirstTrack, 4);
    EXPECT_EQ(U8(CDTocToText(upside, false)), "1+96+FA");

    // The "_cdtoc" element keeps the header and every entry to the lead-out.
    CDTocRecord twelve = MakeToc(1, 12, {});
    // 4 header bytes and 8 for each of the twelve tracks and the lead-out: 4 + 8 * 13 = 108. The
    // size follows from the track range, not from the entries filled in.
    EXPECT_EQ(twelve.ElementSize(), 108u);
    // With the last track below the first, room for the lead-out alone remains: 4 + 8 = 12.
    EXPECT_EQ(MakeToc(5, 2, {}).ElementSize(), 12u);
    XMem element;
    twelve.ToElement(element);
    CDTocRecord fromElement;
    fromElement.FromBytes(element.ptr, element.size);
    // The whole record is compared, so the entries that the element does not carry must read back
    // as they were, empty.
    EXPECT_EQ(0, std::memcmp(&fromElement, &twelve, sizeof twelve));

    // More pieces than entries, a count above the pieces, values below 150:
    // the reader stays inside its 100 entries.
    std::wstring many = L"FFFF";
    // The digits are read as hexadecimal, and the early ones are below the 150 that is taken off
    // each start.
    for (int i = 0; i < 150; ++i)
        many += L"+" + std::to_wstring(i);
    many += L"+X10";
    CDTocRecord r;
    CDTocFromText(many.c_str(), r);
    EXPECT_EQ(r.FirstTrack, 1);
    EXPECT_EQ(r.LastTrack, 100);
    // 100 entries fill the table: 2 + 8 * 100 = 802.
    EXPECT_EQ(r.GetLength(), 802);
    EXPECT_EQ(r.Tracks[99].TrackNumber, 100);
}

TEST(CDToc, OnlyTablesADiscCanHaveAreDiscTables)
{
    const struct {
        const char* what;
        CDTocRecord toc;
        bool disc;
    } cases[] = {
        {"audio tracks", MakeToc(1, 3, {{1, false, 0}, {2, false, 10}, {3, false, 20}, {170, false, 30}}), true},
        {"enhanced CD", MakeToc(1, 3, {{1, false, 0}, {2, false, 10}, {3, true, 20}, {170, false, 30}}), true},
        {"leading data track", MakeToc(1, 2, {{1, true, 0}, {2, false, 10}, {170, false, 30}}), true},
        {"a data track between audio tracks",
         MakeToc(1, 3, {{1, false, 0}, {2, true, 10}, {3, false, 20}, {170, false, 30}}), false},
        {"two data tracks", MakeToc(1, 3, {{1, true, 0}, {2, false, 10}, {3, true, 20}, {170, false, 30}}), false},
        {"a data track alone", MakeToc(1, 1, {{1, true, 0}, {170, false, 30}}), false},
        {"a data lead-out", MakeToc(1, 1, {{1, false, 0}, {170, true, 30}}), false},
        {"starts that do not rise", MakeToc(1, 2, {{1, false, 0}, {2, false, 0}, {170, false, 30}}), false},
        {"a start below sector 0", MakeToc(1, 1, {{1, false, 0xFFFFFF6Au}, {170, false, 30}}), false},
        {"first track 2", MakeToc(2, 3, {{2, false, 0}, {3, false, 10}, {170, false, 30}}), false},
        {"no lead-out", MakeToc(1, 2, {{1, false, 0}, {2, false, 10}, {3, false, 30}}), false},
        {"nothing", MakeToc(0, 0, {}), false},
    };
    // In the rows, 0xFFFFFF6A is -150 as a signed number, a start before sector 0. One data track
    // is accepted at the front or at the end, as long as audio stands beside it.
    for (const auto& c : cases)
        EXPECT_EQ(c.toc.IsDiscTable(), c.disc) << c.what;
}

// A CDTOC text a tag held is written back as it was read, in either text
// mode: a table as the text it came as (not in the writer's own spelling),
// and a text that gives no table a disc can have as text only, never
// through a record (which would write "5" back as "0+96+96", and that as a
// longer text at every rewrite).
TEST(CDToc, TagTextsWriteBackAsTheyWereRead)
{
    const std::string ninetyNine = tagtest::TocText(99), hundredTwenty = tagtest::TocText(120);
    const struct {
        std::string text;
        bool table;
    } cases[] = {
        {"3+96+2D2B+6256+B327", true},
        {"3+96+2d2b+6256+b327", true},
        {"5+96+2D2B+6256+B327", true},       // a count the tracks do not bear out
        {"2+3B2E+623E+894E+X96", true},      // a leading data track
        {"3+96+27A6+4EB6+9D6C+C3E6", true},  // an enhanced CD with its data track
        {ninetyNine, true},
        {"5", false},
        {"", false},
        {"0", false},
        {"1+96", false},
        {"0+96+96", false},
        {"01+96+96", false},
        {"0+2D2B+X96", false},  // a data track only
        {hundredTwenty, false},
        {"00003+96+2D2B+6256+B327", false},
        {"not a table of contents", false},
        {"\xC3\x9C" "ber\r+96++X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Read as UTF-8, which the last row needs if its first letter is to come back unchanged.
        const XStr text(c.text.c_str(), true);
        CDTocRecord record;
        EXPECT_EQ(CDTocFromTagText(text.p, record), c.table);
        NTag tags;
        const STInternalTag* e = AddCDTocElement(tags, text);
        EXPECT_EQ(U8(e->Name), "_cdtoc");
        // The element has bytes exactly when the text gave a table; otherwise the text alone
        // carries the value.
        EXPECT_EQ(e->Data.size > 0, c.table);
        for (const bool withData : {false, true})
            EXPECT_EQ(U8(CDTocTextToWrite(*e, withData)), c.text) << withData;
    }

    // Bytes without the text they came from (an ID3 tag's binary table), or
    // changed since, write as their own text.
    NTag tags;
    STInternalTag* e = AddCDTocElement(tags, XStr(L"3+96+2d2b+6256+b327"));
    // With the text gone, the bytes are all there is, and the writer spells its digits in upper
    // case.
    e->Value.Empty();
    EXPECT_EQ(U8(CDTocTextToWrite(*e, true)), "3+96+2D2B+6256+B327");
    e->Value = L"3+96+2d2b+6256+b327";
    CDTocRecord other;
    CDTocFromText(L"2+96+28A+41A", other);
    // The text now describes another table than the bytes. The bytes win, so an old text cannot
    // hide a changed table.
    other.ToElement(e->Data);
    EXPECT_EQ(U8(CDTocTextToWrite(*e, false)), "2+96+28A+41A");
}

TEST(CDToc, TrackKindsAndSectorArithmetic)
{
    CDTocRecord enhanced = MakeToc(1, 3, {{1, false, 0}, {2, false, 10}, {3, true, 20}, {170, false, 30}});
    EXPECT_TRUE(enhanced.IsEnhancedCD());
    EXPECT_EQ(enhanced.AudioTrackCount(), 2);
    // A data track at the end is not enough: the first track has to be audio for an enhanced CD.
    CDTocRecord dataFirst = MakeToc(1, 3, {{1, true, 0}, {2, false, 10}, {3, true, 20}});
    EXPECT_FALSE(dataFirst.IsEnhancedCD());
    EXPECT_FALSE(MakeToc(1, 1, {{1, true, 0}}).IsEnhancedCD());
    EXPECT_TRUE(MakeToc(1, 5, {{1, false, 0}}).IsEnhancedCD()) << "no entry numbered last, no data track";
    // A last track of 0 means no tracks, even though an entry is filled in.
    EXPECT_EQ(MakeToc(0, 0, {{1, false, 0}}).AudioTrackCount(), 0);
    EXPECT_FALSE(MakeToc(1, 2, {{1, true, 0}, {2, true, 5}}).HasAudioTrack());
    EXPECT_TRUE(MakeToc(1, 2, {{1, true, 0}, {2, false, 5}}).HasAudioTrack());

    uint8_t a[4];
    // Addresses hold the highest byte first, so the first of the four bytes is 1.
    CDTocRecord::LBAToAddress(0x01020304, a);
    EXPECT_EQ(CDTocRecord::AddressToLBA(a), 0x01020304u);
    EXPECT_EQ(a[0], 1);
    // 75 frames to a second: (60 + 2) * 75 + 3 = 4653. The last argument says whether the 150
    // frames of lead-in are taken off.
    EXPECT_EQ(CDTocRecord::MSFToLBA(1, 2, 3, false), 4653u);
    // One second is 75 frames, fewer than the 150 taken off, so the result stops at 0 instead of
    // wrapping around.
    EXPECT_EQ(CDTocRecord::MSFToLBA(0, 1, 0, true), 0u);
    uint32_t m, s, f;
    CDTocRecord::LBAToMSF(4653 - 150, true, m, s, f);
    // Packs minute, second and frame into one number, so a single check covers 1, 2 and 3.
    EXPECT_EQ(m * 10000 + s * 100 + f, 10203u);
    CDTocRecord::LBAToMSFAddress(4653, false, a);
    // The first byte stays 0 and minute, second and frame follow; the weights make a value in the
    // wrong place change the sum.
    EXPECT_EQ(a[0] + a[1] * 1000 + a[2] * 100 + a[3], 1203);
    // 74 * 1000 / 75 is 986.67, and the fraction is dropped.
    EXPECT_EQ(CDTocRecord::FramesToMilliseconds(74), 986u);
    EXPECT_EQ(CDTocRecord::MSFToMilliseconds(1, 2, 74), 62986u);

    CDTocRecord b = enhanced;
    EXPECT_FALSE(CDTocRecord::PenultimateTrackDiffers(enhanced, b));
    // The second of three tracks, the one before the last, now starts one sector later.
    b.Tracks[1].SetStart(11);
    EXPECT_TRUE(CDTocRecord::PenultimateTrackDiffers(enhanced, b));
    // The length 34, or 0x0022, becomes 0x2200 when its two bytes change places.
    enhanced.SwapLengthBytes();
    EXPECT_EQ(enhanced.GetLength(), (2 + 8 * 4) << 8);
}

} // namespace
