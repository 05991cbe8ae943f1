/*
 * Checks the tag objects behind display and editing: text and name rules, combining the tags of
 * several files into one, copies, raw form and edits, and then the option texts held by
 * SNElemValueList. Tags are built in memory by MakeTag and mostly read back through Field, so no
 * files are needed. Two rules run through the tests: names match regardless of case while values
 * compare exactly, and elements keep their order, which is why many checks go by index.
 */
#include "tags/ui/SNTag.h"

#include <gtest/gtest.h>

namespace {

// The fields are appended in the order given and a repeated name is not merged, so a field's index
// is its place in the list.
SNMutableTagRef MakeTag(std::initializer_list<std::pair<const char*, const char*>> fields)
{
    auto t = std::make_shared<SNMutableTag>();
    for (const auto& [name, value] : fields)
        t->addTag(name, value);
    return t;
}

// An absent field is turned into a text of its own, so that a failed check can tell it from a
// field with an empty value.
std::string Field(const SNTagRef& t, const char* name)
{
    return t->getTagString(name).value_or("(absent)");
}

TEST(SNTagText, MultiValueDisplayBothWays)
{
    // A CR LF pair counts as one break, but LF CR counts as two: "a\n\rb" has an empty value in
    // the middle and shows as "a; ; b".
    struct Case
    {
        const char* stored;
        const char* shown;
    } toDisplay[] = {
        {"one\r\ntwo\rthree\nfour", "one; two; three; four"},
        {"single", "single"},
        {"\r\n", "; "},
        {"a\n\rb", "a; ; b"},
        {"", ""},
    };
    for (const Case& c : toDisplay)
        EXPECT_EQ(SNTag::multiValToDisplay(c.stored), c.shown) << c.stored;

    // A semicolon separates values, and a space after it is dropped. Empty values survive, also at
    // the end. The way back writes a single CR, so a stored "one\r\ntwo" returns as "one\rtwo"
    // after display and is not restored byte for byte.
    struct Back
    {
        const char* shown;
        const char* stored;
    } fromDisplay[] = {
        {"one; two;three", "one\rtwo\rthree"},
        {"a;;b", "a\r\rb"},
        {"no separator", "no separator"},
        {"trailing; ", "trailing\r"},
    };
    for (const Back& c : fromDisplay)
        EXPECT_EQ(SNTag::multiValFromDisplay(c.shown), c.stored) << c.shown;
}

// Names are lower-cased with Unicode's simple mapping before these tests.
TEST(SNTagText, FieldNameConventions)
{
    // Names hold several values unless a rule says otherwise. Title and Album count only as whole
    // names, since "TITLE SORT" and "Album Artist" are multi-valued, while "iTunes Comment Extra"
    // shows that a comment field is recognised inside a longer name. For pictures the full prefix
    // with its last underscore is needed, and it is enough by itself.
    struct Case
    {
        const char* name;
        bool multi;
        const char* unknown;  // null: none
        bool art;
    } cases[] = {
        {"Artist", true, "unknown artist", false},
        {"ARTIST", true, "unknown artist", false},
        {"Album Artist", true, nullptr, false},
        {"Title", false, "unknown title", false},
        {"ALBUM", false, "unknown album", false},
        {"Comment", false, nullptr, false},
        {"UNSYNCED LYRICS", false, nullptr, false},
        {"iTunes Comment Extra", false, nullptr, false},
        {"Genre", true, nullptr, false},
        {"TITLE SORT", true, nullptr, false},
        {"_ALBUMART_1_Front Album Cover", true, nullptr, true},
        {"_albumart_", true, nullptr, true},
        {"_albumar", true, nullptr, false},
        {"\xC3\x84RTIST", true, nullptr, false},  // ÄRTIST is no artist
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SNTag::isFieldMultiVal(c.name), c.multi) << c.name;
        const std::optional<std::string> u = SNTag::unknownValFor(c.name);
        if (c.unknown)
            EXPECT_EQ(u.value_or("(none)"), c.unknown) << c.name;
        else
            EXPECT_FALSE(u) << c.name;
        EXPECT_EQ(SNTag::elemIsAlbumArt(c.name), c.art) << c.name;
    }
    EXPECT_EQ(SNTag::strDifferent(), "<different>");
}

TEST(SNTagCombine, FieldsThatDifferOrAreMissingShowTheMarker)
{
    auto a = MakeTag({{"Artist", "Band"}, {"Title", "One"}, {"Album", "LP"}, {"Year", "1999"}});
    // The pictures of the second and third tag are the same three bytes and this one differs in
    // the last, so a with b tests unequal pictures and b with c equal ones.
    a->addTagData("_albumart_1_Front Album Cover", std::string("\xFF\xD8\x01", 3));
    auto b = MakeTag({{"ARTIST", "Band"}, {"Title", "Two"}, {"Album", "LP"}, {"Genre", "Rock"}});
    b->addTagData("_albumart_1_Front Album Cover", std::string("\xFF\xD8\x02", 3));
    // Album differs from the second tag in the case of its value, Artist only in the case of its
    // name. Only the first may count as a difference.
    auto c = MakeTag({{"artist", "Band"}, {"Title", "Two"}, {"Genre", "Rock"}, {"Album", "lp"}});
    c->addTagData("_albumart_1_Front Album Cover", std::string("\xFF\xD8\x02", 3));

    // The result follows the fields of the first tag, and those found only in a later tag are
    // added at the end.
    SNTagRef ab = SNTag::combineTags({a, b});
    ASSERT_TRUE(ab);
    EXPECT_NE(ab, a);
    EXPECT_EQ(Field(ab, "Artist"), "Band");
    EXPECT_EQ(Field(ab, "Title"), "<different>");
    EXPECT_EQ(Field(ab, "Album"), "LP");
    EXPECT_EQ(Field(ab, "Year"), "<different>");   // missing from the second
    EXPECT_EQ(Field(ab, "Genre"), "<different>");  // only in the second
    // The picture keeps its name, loses its bytes and shows the marker.
    const int64_t pic = ab->tag()->IndexOf(L"_albumart_1_Front Album Cover");
    ASSERT_GE(pic, 0);
    EXPECT_EQ(ab->tagValueAt(pic), "<different>");
    EXPECT_EQ(ab->tagDataAt(pic), "");
    // The name of a field only the second tag has is written as there.
    EXPECT_EQ(ab->tagNameAt(ab->tagCount() - 1), "Genre");
    // The inputs are not touched.
    EXPECT_EQ(Field(a, "Title"), "One");
    // The picture was added after the four text fields, so it has index 4.
    EXPECT_EQ(a->tagDataAt(4).size(), 3u);

    // Equal pictures keep their bytes; values compare case-sensitively.
    SNTagRef bc = SNTag::combineTags({b, c}, "*");
    EXPECT_EQ(Field(bc, "Album"), "*");
    EXPECT_EQ(Field(bc, "Title"), "Two");
    EXPECT_EQ(Field(bc, "Genre"), "Rock");
    EXPECT_EQ(bc->tagDataAt(bc->tag()->IndexOf(L"_albumart_1_Front Album Cover")), std::string("\xFF\xD8\x02", 3));

    // A field equal in the first two but missing from the third.
    SNTagRef abc = SNTag::combineTags({b, c, MakeTag({{"Title", "Two"}})});
    EXPECT_EQ(Field(abc, "Title"), "Two");
    EXPECT_EQ(Field(abc, "Artist"), "<different>");

    // No copy is made for a single tag, so the result is shared with the input, unlike the new
    // object made for two or more.
    EXPECT_EQ(SNTag::combineTags({a}), a);  // one tag: that very object
    EXPECT_FALSE(SNTag::combineTags({}));
}

TEST(SNTagCombine, RepeatedNameComparesWithItsLastElement)
{
    // "Artist" twice in the first tag: the second element is the one compared.
    auto a = MakeTag({{"Artist", "X"}, {"Artist", "Y"}});
    auto b = MakeTag({{"Artist", "Y"}});
    SNTagRef r = SNTag::combineTags({a, b});
    // Repeats are not folded into one: both elements of the first tag keep their places.
    ASSERT_EQ(r->tagCount(), 2);
    EXPECT_EQ(r->tagValueAt(0), "<different>");  // never seen for the second tag
    EXPECT_EQ(r->tagValueAt(1), "Y");
}

TEST(SNTagObject, ReadsFieldsRawFormsAndSubsets)
{
    // The literal is split because a hex escape takes in as many hex digits as follow. Without the
    // break the D of DITION would become part of \x89.
    auto t = MakeTag({{"Artist", "A\rB"}, {"\xC3\x89" "DITION", "Deluxe"}, {"_cdtoc", "1+96"}});
    t->addTagData("_albumart_1_Front Album Cover", "PIC");
    // A field with an empty value is present, and the checks below tell it apart from a missing
    // one.
    t->addTag("Title", "");

    EXPECT_EQ(t->getTagString("artist").value_or(""), "A\rB");
    EXPECT_FALSE(t->getTagString("Missing"));
    EXPECT_EQ(t->getTagString("Missing", "dflt").value_or(""), "dflt");
    EXPECT_EQ(t->getTagStrings("ARTIST"), (std::vector<std::string>{"A", "B"}));
    // An empty value gives a list with one empty string, while a missing field gives no list at
    // all.
    EXPECT_EQ(t->getTagStrings("Title"), (std::vector<std::string>{""}));
    EXPECT_FALSE(t->getTagStrings("Missing"));
    // _cdtoc was added as text and still counts as binary, so the way a value was stored is not
    // what decides.
    EXPECT_TRUE(t->isTagBinary(2));
    EXPECT_FALSE(t->isTagBinary(0));
    EXPECT_EQ(t->tagDataAt(3), "PIC");
    // A text field has no data: its text is not returned as bytes. An index past the end gives an
    // empty name instead of failing.
    EXPECT_EQ(t->tagDataAt(0), "");
    EXPECT_EQ(t->tagNameAt(99), "");
    // The names come back in lower case, with letters outside ASCII folded too.
    EXPECT_EQ(t->elemNameSet(), (std::set<std::string>{"artist", "\xC3\xA9" "dition", "_cdtoc",
                                                        "_albumart_1_front album cover", "title"}));
    EXPECT_NE(t->debug().find("Artist: A"), std::string::npos);

    // The raw form both ways; a damaged one gives an empty tag.
    const std::string raw = t->toRawData();
    SNTagRef back = SNTag::withRawData(raw);
    EXPECT_EQ(back->toRawData(), raw);
    EXPECT_EQ(back->tagCount(), 5);
    // Losing the last three bytes costs all five elements, not just the last one.
    EXPECT_EQ(SNTag::withRawData(raw.substr(0, raw.size() - 3))->tagCount(), 0);

    SNTagRef text = t->subsetTextOnly();
    // Artist, the edition and Title remain. The picture and _cdtoc are left out.
    EXPECT_EQ(text->tagCount(), 3);
    EXPECT_FALSE(text->getTagString("_cdtoc"));
    SNTagRef art = t->subsetAlbumArtOnly();
    ASSERT_EQ(art->tagCount(), 1);
    EXPECT_EQ(art->tagDataAt(0), "PIC");

    // The tag the method is called on wins for fields both have, and the argument only fills in
    // missing ones.
    SNTagRef merged = MakeTag({{"artist", "Other"}})->tagCombinedWith(MakeTag({{"Artist", "X"}, {"Year", "1"}}));
    EXPECT_EQ(Field(merged, "Artist"), "Other");
    EXPECT_EQ(Field(merged, "Year"), "1");
}

TEST(SNTagObject, CopiesOwnTheirTagAndKeepTheirClass)
{
    NTag n;
    n.Add(L"Artist", L"A");
    // The NTag is a local object, and the wrapper's own copy makes it independent of later changes
    // to it.
    SNTagRef wrapped = SNTag::wrapNTag(&n);
    n.Set(L"Artist", L"changed");
    EXPECT_EQ(Field(wrapped, "Artist"), "A");  // copied, not shared

    auto m = MakeTag({{"Artist", "A"}});
    SNTagRef c = m->copy();
    // A copy keeps the class of its source, while tagWithTag gives the class it is called on.
    // SNMutableTag::tagWithTag is therefore the way from a read-only tag to one that can be
    // edited.
    EXPECT_TRUE(std::dynamic_pointer_cast<SNMutableTag>(c));
    EXPECT_FALSE(std::dynamic_pointer_cast<SNMutableTag>(SNTag::tagWithTag(m)->copy()));
    EXPECT_TRUE(std::dynamic_pointer_cast<SNMutableTag>(SNMutableTag::tagWithTag(wrapped)));
    // Changing the source after copying must not show in the copy.
    m->setTagValue("B", "artist");
    EXPECT_EQ(Field(c, "Artist"), "A");
    // A null tag gives an empty tag object, not a null result.
    EXPECT_EQ(SNTag::tagWithTag(nullptr)->tagCount(), 0);
}

TEST(SNMutableTagEdit, ChangesValuesDataAndMerges)
{
    auto t = MakeTag({{"Artist", "A"}, {"Title", "T"}});
    // The value comes first and the name second. An existing field is changed where it stands, and
    // a new one goes to the end, here to index 2.
    t->setTagValue("New", "ARTIST");
    t->setTagValue("1999", "Year");
    EXPECT_EQ(Field(t, "Artist"), "New");
    EXPECT_EQ(t->tagNameAt(2), "Year");

    // An element holds either text or data: setting one clears the other. The length is passed
    // because the first byte is zero and would otherwise end the string.
    t->setTagDataAt(std::string("\0\1", 2), 1);
    EXPECT_EQ(t->tagValueAt(1), "");
    EXPECT_EQ(t->tagDataAt(1), std::string("\0\1", 2));
    t->setTagValueAt("T2", 1);
    EXPECT_EQ(t->tagValueAt(1), "T2");
    EXPECT_EQ(t->tagDataAt(1), "");
    t->setTagValueAt("ignored", 42);  // out of range: nothing

    // Merging adds only the fields that are missing, so Artist keeps "New". Overwriting replaces
    // the value, and the field stays at index 0 with its name as written in the source tag.
    t->mergeFromTag(MakeTag({{"artist", "kept?"}, {"Genre", "Jazz"}}));
    EXPECT_EQ(Field(t, "Artist"), "New");
    EXPECT_EQ(Field(t, "Genre"), "Jazz");
    t->overwriteFromTag(MakeTag({{"ARTIST", "Over"}}));
    EXPECT_EQ(t->tagNameAt(0), "ARTIST");
    EXPECT_EQ(t->tagValueAt(0), "Over");

    // Genre is already there from the merge, so the tag now has it twice. Removal by name has to
    // take both, or the lookup after it would still find one.
    t->addTag("Genre", "Pop");
    t->removeTagByName("genre");
    EXPECT_FALSE(t->getTagString("Genre"));
    const std::string raw = t->toRawData();
    t->removeAllTags();
    EXPECT_EQ(t->tagCount(), 0);
    t->fromRawData(raw);
    EXPECT_EQ(t->toRawData(), raw);
}

TEST(SNElemValueListTest, ParsesFindsAndWritesOptionTexts)
{
    // Covers each accepted form: a value after an equals sign or after a space, with or without
    // quotes, a name alone, and an equals sign with nothing behind it.
    SNElemValueList l("-Quality=85 -name \"Two Words\" -flag -path=\"/a b\" -empty=");
    ASSERT_EQ(l.count(), 5);
    EXPECT_EQ(l.findValue("quality").value_or(""), "85");
    EXPECT_EQ(l.findValue("NAME").value_or(""), "Two Words");
    // An option without a value is found with an empty text, which differs from not being found.
    EXPECT_EQ(l.findValue("flag").value_or("(none)"), "");
    EXPECT_FALSE(l.findValue("missing"));
    EXPECT_EQ(l.findValue("missing", "d").value_or(""), "d");
    EXPECT_TRUE(l.containsElem("PATH"));
    EXPECT_EQ(l.valueAtIndex(1)->element(), "name");
    EXPECT_EQ(l.valueAtIndex(1)->value(), "Two Words");
    EXPECT_FALSE(l.valueAtIndex(5));
    EXPECT_FALSE(l.valueAtIndex(-1));
    // Every value that is not empty is written in quotes. An empty one is written as the bare
    // name, so "-flag" and "-empty=" can no longer be told apart afterwards.
    EXPECT_EQ(l.mergeToString(), "-Quality=\"85\" -name=\"Two Words\" -flag -path=\"/a b\" -empty");
    // Here quotes appear only around values with a space. The space after a name is written even
    // when the value is empty, which gives two spaces after -flag and one at the end.
    EXPECT_EQ(l.ffmerge(), "-Quality 85 -name \"Two Words\" -flag  -path \"/a b\" -empty ");
    // What mergeToString writes parses back to the same pairs.
    SNElemValueList again(l.mergeToString());
    // Being a subset in both directions means that the two lists hold the same pairs.
    EXPECT_TRUE(again.isSubsetOf(&l));
    EXPECT_TRUE(l.isSubsetOf(&again));

    // Adding a name that exists does not replace it. The list holds both, and the lookup returns
    // the first.
    l.addElem("name", "second");
    l.clearElem("NAME");
    EXPECT_EQ(l.findValue("name").value_or(""), "second");  // only the first went

    SNElemValueList empty;
    EXPECT_EQ(empty.count(), 0);  // not the process's own options
    EXPECT_EQ(empty.mergeToString(), "");
}

TEST(SNElemValueListTest, NumbersBytesAndCommandLines)
{
    SNElemValueList l;
    l.addElemInt("n", -42);
    // The last argument is the highest number of decimals: 12.5 is not padded to three, and 2/3 is
    // rounded to 0.67 with two.
    l.addElemDouble("d", 12.5, 3);
    l.addElemDouble("r", 2.0 / 3.0, 2);
    // Milliseconds are written as seconds with a fraction, and findMSValue turns them back.
    l.addElemMS("ms", 1234);
    l.addElem("txt", "abc");
    // The length is given because of the leading zero byte. These bytes include a line break and
    // values that are no text, and must come back unchanged.
    const std::string bin("\0\xFF\x10zz\r\n", 7);
    l.addElemBin("bin", bin);

    EXPECT_EQ(l.findValue("d").value_or(""), "12.5");
    EXPECT_EQ(l.findValue("r").value_or(""), "0.67");
    EXPECT_EQ(l.findValue("ms").value_or(""), "1.234");
    EXPECT_EQ(l.findIntValue("n"), -42);
    EXPECT_EQ(l.findIntValue("missing", 7), 7);
    // The default is only for a missing name. A value that is there but is no number gives 0.
    EXPECT_EQ(l.findIntValue("txt", 7), 0);
    EXPECT_DOUBLE_EQ(l.findDoubleValue("d"), 12.5);
    EXPECT_EQ(l.findMSValue("ms"), 1234);
    EXPECT_EQ(l.findMSValue("missing"), 0);

    // The kind of number follows the text: "12.5" gives a double and "-42" a 64-bit integer.
    const std::optional<SNNumber> d = l.findNumber("d"), n = l.findNumber("n");
    ASSERT_TRUE(d && n);
    EXPECT_TRUE(std::holds_alternative<double>(*d));
    EXPECT_DOUBLE_EQ(std::get<double>(*d), 12.5);
    EXPECT_TRUE(std::holds_alternative<int64_t>(*n));
    EXPECT_EQ(std::get<int64_t>(*n), -42);
    EXPECT_FALSE(l.findNumber("missing"));

    EXPECT_EQ(l.findBinValue("bin").value_or(""), bin);
    EXPECT_FALSE(l.findBinValue("missing"));

    // A value far beyond 32 bits of milliseconds is held at the end.
    SNElemValueList big("-t=99999999999");
    EXPECT_EQ(big.findMSValue("t"), INT32_MAX);

    // The whole command line is stored as one value under cli_cmd. That value is itself written in
    // quotes, so the quotes inside it become {qt} and are restored by getCLIVal. Otherwise the
    // first inner quote would end the value when the text is parsed again.
    SNElemValueListRef cli = SNElemValueList::withCLIVal("ffmpeg -i \"my file.wav\" -f md5 -");
    EXPECT_EQ(cli->getCLIVal().value_or(""), "ffmpeg -i \"my file.wav\" -f md5 -");
    EXPECT_EQ(cli->mergeToString(), "-cli_cmd=\"ffmpeg -i {qt}my file.wav{qt} -f md5 -\"");
    SNElemValueList parsed(cli->mergeToString());
    EXPECT_EQ(parsed.getCLIVal().value_or(""), "ffmpeg -i \"my file.wav\" -f md5 -");
    EXPECT_FALSE(SNElemValueList().getCLIVal());
}

TEST(SNElemValueListTest, SubsetComparesNamesFoldedAndValuesExactly)
{
    SNElemValueList big("-A=1 -b=Two -c=3");
    // Each name and value of the small list must be found as a pair, in any order. "-a=1 -a=2"
    // fails because its second pair has no match, although the name has. An empty list is a subset
    // of any list.
    struct Case
    {
        const char* small;
        bool subset;
    } cases[] = {
        {"", true},
        {"-a=1", true},
        {"-B=Two -A=1", true},
        {"-b=two", false},
        {"-d=1", false},
        {"-a=1 -a=2", false},
    };
    for (const Case& c : cases) {
        SNElemValueList s(c.small);
        EXPECT_EQ(s.isSubsetOf(&big), c.subset) << c.small;
    }
    // Without a list to compare with the answer is false, even for an empty one.
    EXPECT_FALSE(SNElemValueList().isSubsetOf(nullptr));

    SNElemValueList joined("-x=1");
    // The parsed options are appended, so x appears twice and its first value is not replaced.
    joined.addElemsFromString("-y=2 -x=3");
    EXPECT_EQ(joined.mergeToString(), "-x=\"1\" -y=\"2\" -x=\"3\"");
    SNElemValueListRef w = SNElemValueList::withString("-q=5");
    EXPECT_EQ(w->findIntValue("Q"), 5);
    EXPECT_EQ(w->lstElementValue()->Count(), 1);
}

} // namespace
