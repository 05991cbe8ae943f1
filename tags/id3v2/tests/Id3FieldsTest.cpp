// Frames to fields and back: the mapping table, strict reading, rebuilding a
// tag from a changed field map, and tags of mutagen, eyeD3 and ffmpeg read by
// us and ours read by mutagen and eyeD3.
#include "base/text/Crc32.h"
#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Limits.h"
#include "tags/id3v2/Id3Text.h"
#include "tags/id3v2/tests/Id3TestSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <algorithm>
#include <cstring>

using namespace id3parser;
using namespace id3test;
using namespace tagtest;

namespace {

using Values = std::vector<std::string>;

// A text frame of the given strings in one encoding.
frame Text(const char (&id)[5], u8 encoding, const Values& strings)
{
    // The list must hold at least one string, since at(0) throws on an empty one. setText starts
    // the frame with the first string and its encoding byte; the loop from 1 appends the others
    // behind it. So {"", "plain"} makes a comment with an empty description, and {"Mood[1]",
    // "Calm"} a user text with its name first.
    frame f;
    f.id = fid(id);
    setText(f, strings.at(0).c_str(), encoding);
    for (size_t i = 1; i < strings.size(); ++i)
        appendText(f, strings[i].c_str());
    return f;
}

// A rating frame of nine bytes: the owner "a@b", its terminator, the rating, and a four-byte play
// counter holding 1. The odd owner and the counter let a test tell a frame that was kept from one
// written anew.
frame Popm(u8 rating)
{
    return Raw("POPM", S("a@b") + B({0, rating, 0, 0, 0, 1}));
}

// "name=v1|v2" lines in map order, newlines shown as \n.
std::string Render(const fieldMap& m)
{
    // Only newlines are escaped, so a value of two lines stays on one line of the result; a "|"
    // inside a value would look like two values. The order is that of the map, not the order in
    // which the fields were added.
    std::string s;
    for (const auto& [name, values] : m) {
        s += name + "=";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                s += "|";
            for (char c : values[i])
                s += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        s += "\n";
    }
    return s;
}

// Lenient reading of a whole tag: frames that cannot be read are left out of the result without an
// error. The names map holds field names that replace the default ones for given frame
// identifiers.
fieldMap Read(u32 version, const std::vector<frame>& frames, std::map<u32, std::string> names = {})
{
    tag t;
    t.version = version;
    t.frames = frames;
    t.fieldNames = names;
    fieldMap m;
    framesToFields(t, m);
    return m;
}

// Hands one frame directly to frameToFields with strict set, so that what is wrong with it comes
// out as parseError instead of being passed over. The fields it yields are thrown away; only the
// refusal counts.
bool ReadsStrictly(u32 version, const frame& f)
{
    mappingContext context;
    context.version = version;
    context.strict = true;
    fieldMap m;
    try {
        frameToFields(f, context, m);
        return true;
    } catch (const parseError&) {
        return false;
    }
}

// Runs fieldsToFrames over a tag holding the given frames, with the given fields as the wanted
// result. The frames are taken by value, so the caller's vector stays as it was and can serve as
// the expected value. A writeError passes through to the caller, which some tests rely on.
tag Rebuilt(u32 version, std::vector<frame> frames, const fieldMap& fields, u8 encoding = 0, u8 yearAsGiven = 0)
{
    tag t;
    t.version = version;
    t.frames = std::move(frames);
    writeOptions options;
    options.encoding = encoding;
    options.yearAsGiven = yearAsGiven;
    fieldsToFrames(t, fields, options);
    return t;
}

std::string Id(u32 id)
{
    // The highest byte comes first, so an identifier gives back its four letters in reading order.
    // The result has four characters even for identifier 0, where they are NULs.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char(id >> shift);
    return s;
}

// "ID:string|string" per frame, for text frames; the body in hex otherwise.
std::string Frames(const tag& t)
{
    // Frames come out in the order they hold in the tag, so comparing the result also checks where
    // fieldsToFrames puts them.
    std::string s;
    for (const frame& f : t.frames) {
        s += Id(f.id) + ":";
        // The first letter decides the form: T frames, user texts included, as well as comments
        // and lyrics are shown as text. A frame without data takes the other branch and prints
        // nothing after the colon, so data[0] is read only when there is a byte.
        const char c = char(f.id >> 24);
        if ((c == 'T' || f.id == fid("COMM") || f.id == fid("USLT")) && !f.data.empty()) {
            // The encoding byte is printed as a number, so that "TIT2:0:x" and "TIT2:1:x" differ
            // although the text is the same. Many expectations below depend on seeing which
            // encoding was chosen.
            s += std::to_string(f.data[0]) + ":";
            const u64 n = countStrings(f);
            for (u64 i = 0; i < n; ++i) {
                std::string v;
                getString(f, false, v, i);
                s += (i ? "|" : "") + v;
            }
        } else {
            static const char hex[] = "0123456789abcdef";
            // Two digits for a byte, the high half first: a rating of 196 shows as "c4".
            for (u8 b : f.data)
                s += std::string{hex[b >> 4], hex[b & 15]};
        }
        s += "\n";
    }
    return s;
}

// ---- reading ----

TEST(Id3Fields, ReadingTextNumberUrlAndCommentFrames)
{
    // The expected text follows the order of the field map: "Artist=A" stands before "Title=T"
    // even where the TIT2 frame comes first. A frame expected to give no field is shown by its
    // absence, as with the TXXX that has a name but no value.
    struct Case {
        const char* what;
        u32 version;
        std::vector<frame> frames;
        std::string fields;
    } cases[] = {
        // A "/" is text in every version, never a separator between values.
        {"slashes in 2.3", 3, {Text("TPE1", 0, {"Ann / Bob/ Cid "})}, "Artist=Ann / Bob/ Cid \n"},
        {"the same string in 2.4", 4, {Text("TPE1", 0, {"Ann / Bob"})}, "Artist=Ann / Bob\n"},
        {"slashes alone", 3, {Text("TCOM", 0, {"A//B"}), Text("TEXT", 0, {"/"})},
         "Composer=A//B\nLyricist/Text writer=/\n"},
        {"several strings", 3, {Text("TPE1", 1, {"A/B", "C"})}, "Artist=A/B|C\n"},
        {"single and number", 3, {Text("TIT2", 3, {"T/x", "second"}), Text("TRCK", 0, {"3/12"})},
         "Title=T/x\nTrack=3/12\n"},
        {"urls", 4, {Raw("WOAR", S("http://a")), Text("WXXX", 0, {"", "http://b"}), Text("WXXX", 0, {"Shop", "http://c"})},
         "Official artist/performer webpage=http://a\nUser defined URL link=http://b\n"
         "User defined URL link Shop=http://c\n"},
        // The URL is single-byte text whatever the description's encoding:
        // one byte after a UTF-16 description is a URL, not half a unit.
        {"one-character urls after UTF-16 descriptions", 3,
         {Raw("WXXX", B({1, 0xFF, 0xFE, 'S', 0, 0, 0}) + S("h")), Raw("WXXX", B({2, 0, 'T', 0, 0}) + S("t"))},
         "User defined URL link S=h\nUser defined URL link T=t\n"},
        {"comments and lyrics", 4,
         {Text("COMM", 0, {"", "plain"}), Text("COMM", 0, {"iTunNORM", " 00 01"}), Text("USLT", 1, {"d", "la"})},
         "Comment=plain\nComment iTunNORM= 00 01\nLyrics=la\n"},
        {"user texts", 3,
         {Text("TXXX", 0, {"Mood[1]", "Calm"}), Text("TXXX", 0, {"List", "a", "b"}), Text("TXXX", 0, {"Only"}),
          Text("TXXX", 0, {"", "x"}), Text("TXXX", 0, {"Soloist", "Ann/Bob"}), Text("TXXX", 0, {"Other", "c/d"})},
         "List=a|b\nMood=Calm\nOther=c/d\nSoloist=Ann/Bob\n"},
        {"soloists in 2.4", 4, {Text("TXXX", 0, {"SOLOISTS", "Ann/Bob"})}, "SOLOISTS=Ann/Bob\n"},
        {"replay gain needs a digit", 3,
         {Text("TXXX", 0, {"REPLAYGAIN_TRACK_GAIN", "-6.5 dB"}), Text("TXXX", 0, {"replaygain_album_gain", "n/a"})},
         "REPLAYGAIN_TRACK_GAIN=-6.5 dB\n"},
        {"frames outside the table", 3,
         {Raw("TIME", B({0, '1', '2'})), Raw("PRIV", B({1})), Raw("APIC", B({0})), Raw("MCDI", B({1}))}, ""},
        {"a broken frame spoils only itself", 3,
         {Text("TIT2", 0, {"T"}), Raw("TALB", B({9, 'x'})), Raw("WXXX", B({3}) + S("x")), Text("TPE1", 0, {"A"})},
         "Artist=A\nTitle=T\n"},
        {"version 2.4 frames in a 2.3 tag", 3,
         {Text("TDRC", 0, {"2001"}), Text("TIPL", 0, {"p", "x"}), Text("TDOR", 0, {"1999"})},
         "Involved People=p|x\nOriginal release year=1999\nYear=2001\n"},
        {"keys fold case", 4, {Text("TXXX", 0, {"TITLE", "b"}), Text("TIT2", 0, {"a"})}, "TITLE=b|a\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Render(Read(c.version, c.frames)), c.fields) << c.what;

    // Overrides rename the frames marked for it, never the number frames.
    std::map<u32, std::string> names{{fid("TPE2"), "Orchestra"}, {fid("TRCK"), "Nope"}};
    EXPECT_EQ(Render(Read(4, {Text("TPE2", 0, {"O"}), Text("TRCK", 0, {"1"})}, names)), "Orchestra=O\nTrack=1\n");
}

TEST(Id3Fields, ReadingGenresYearsAndRatings)
{
    // A TDAT text is day then month: TYER "2004" with TDAT "0605" gives 2004-05-06 in either order
    // of the frames, and "0005", having no day, gives 2004-05. Genre numbers outside the built-in
    // list differ by form: "(200)" yields nothing, a plain "200" stays as a name. A ";" splits
    // genres in 2.3 but is text in 2.4. A rating byte of 0 means no rating, so no field appears.
    struct Case {
        u32 version;
        std::vector<frame> frames;
        std::string fields;
    } cases[] = {
        {3, {Text("TCON", 0, {"(17)"})}, "Genre=Rock\n"},
        {3, {Text("TCON", 0, {"17"})}, "Genre=Rock\n"},
        {3, {Text("TCON", 0, {"(17)Rock"})}, "Genre=Rock\n"},
        {3, {Text("TCON", 0, {"(RX)"}), Text("TCON", 0, {"(CR)"})}, "Genre=Remix|Cover\n"},
        {3, {Text("TCON", 0, {"((Weird) name"})}, "Genre=(Weird) name\n"},
        {3, {Text("TCON", 0, {"Rock; Pop ;Jazz"})}, "Genre=Rock|Pop|Jazz\n"},
        {4, {Text("TCON", 3, {"Rock; Pop", "80"})}, "Genre=Rock; Pop|Folk\n"},
        {3, {Text("TCON", 0, {"(200)"}), Text("TCON", 0, {"(x"}), Text("TCON", 0, {"("})}, ""},
        {3, {Text("TCON", 0, {"200"}), Text("TCON", 0, {"125"})}, "Genre=200|Dance Hall\n"},
        {3, {Text("TYER", 0, {"2004"}), Text("TDAT", 0, {"0605"})}, "Year=2004-05-06\n"},
        {3, {Text("TDAT", 0, {"0605"}), Text("TYER", 0, {"2004"})}, "Year=2004-05-06\n"},
        {3, {Text("TYER", 0, {"2004"}), Text("TDAT", 0, {"0005"})}, "Year=2004-05\n"},
        {3, {Text("TDAT", 0, {"0005"}), Text("TYER", 0, {"2004"})}, "Year=2004-05\n"},
        {3, {Text("TYER", 0, {"04"}), Text("TYER", 0, {"1999"})}, "Year=1999\n"},
        {3, {Text("TYER", 0, {"abc"}), Text("TDAT", 0, {"x"})}, "Year=abc\n"},
        {3, {Text("TDAT", 0, {"1"})}, "Year=1\n"},
        {4, {Text("TDRC", 0, {"2004-05-06T10:20"}), Text("TYER", 0, {"1999"})}, "Year=1999\n"},
        {4, {Text("TDRC", 0, {"2004-05-06"}), Text("TYER", 0, {"1999"})}, "Year=1999-05-06\n"},
        {3, {Popm(196)}, "Rating=8\n"},
        {3, {Popm(1)}, "Rating=2\n"},
        {3, {Popm(32)}, "Rating=3\n"},
        {3, {Popm(229)}, "Rating=10\n"},
        {3, {Popm(0)}, ""},
        {3, {Popm(64), Popm(255)}, "Rating=10\n"},
        {3, {Raw("POPM", S("no terminator")), Raw("POPM", S("last") + B({0}))}, ""},
    };
    // The cases carry no names, so the frames themselves are printed when one fails.
    for (const Case& c : cases)
        EXPECT_EQ(Render(Read(c.version, c.frames)), c.fields) << Frames(tag{c.frames, {}, c.version, {}});
    // An empty year text is still a value (it is the only one there is).
    fieldMap m = Read(3, {Text("TYER", 0, {""})});
    // Comparing with a list of one empty string matters: for a missing field, operator[] would
    // create an empty list, which is not equal to it.
    EXPECT_EQ(m["Year"], Values{""});
}

TEST(Id3Fields, StrictReadingRefusals)
{
    // Strictness decides more than reading. Two of the frames refused here, TDRC in a 2.3 tag and
    // single-byte text above ASCII, are the ones UnchangedFieldsKeepTheirFrames expects to see
    // rewritten although their fields did not change. Lenient reading accepts several of these
    // frames: a TDAT of "1" reads as Year=1 above.
    struct Case {
        const char* what;
        u32 version;
        frame f;
        bool reads;
    } cases[] = {
        {"TDRC in 2.3", 3, Text("TDRC", 0, {"2001"}), false},
        {"TDRC in 2.4", 4, Text("TDRC", 0, {"2001"}), true},
        {"TIPL in 2.3", 3, Text("TIPL", 0, {"a", "b"}), false},
        {"TYER in 2.4", 4, Text("TYER", 0, {"2001"}), false},
        {"TRDA in 2.4", 4, Text("TRDA", 0, {"x"}), false},
        {"TYER not four digits", 3, Text("TYER", 0, {"01"}), false},
        {"TDAT not four digits", 3, Text("TDAT", 0, {"1"}), false},
        {"TYER four digits", 3, Text("TYER", 0, {"2001"}), true},
        {"user text without value", 3, Text("TXXX", 0, {"Only"}), false},
        {"user url without url", 3, Raw("WXXX", B({0}) + S("d")), false},
        {"user url with an empty url", 3, Raw("WXXX", B({1, 0xFF, 0xFE, 'd', 0, 0, 0})), false},
        {"user url of odd length after UTF-16", 3, Raw("WXXX", B({1, 0xFF, 0xFE, 'd', 0, 0, 0}) + S("h")), true},
        {"replay gain without digit", 3, Text("TXXX", 0, {"replaygain_track_peak", "x"}), false},
        {"single-byte text above ASCII", 3, Raw("TIT2", B({0, 'a', 0xE9})), false},
        {"UTF-16 without mark", 3, Raw("TIT2", B({1, 'a', 0})), false},
        {"UTF-16 with mark", 3, Raw("TIT2", B({1, 0xFF, 0xFE, 'a', 0})), true},
        {"invalid UTF-8", 4, Raw("TIT2", B({3, 0xC3, 0x28})), false},
        {"comment with marks", 3, Text("COMM", 1, {"d", "t"}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadsStrictly(c.version, c.f), c.reads) << c.what;
}

// ---- rebuilding ----

TEST(Id3Rebuild, NewFramesByKind)
{
    // What a frame cannot hold moves to a user text under the field's name: a second title, a
    // rating of 11, a 2.4 year that is no timestamp. In 2.4 the values then share one TXXX, in 2.3
    // there is one TXXX for each value. In the rating case, "00" ends the owner, "c4" is 196,
    // which reads back as 8, and four zero bytes are the counter. A 2.3 year of 2004-06-05 becomes
    // TYER 2004 and TDAT 0506, day first.
    struct Case {
        const char* what;
        u32 version;
        u8 encoding;
        fieldMap fields;
        std::string frames;
    } cases[] = {
        {"rating 8", 3, 0, {{"Rating", {"8"}}}, "POPM:57696e646f7773204d6564696120506c61796572203920536572696573" "00c400000000\n"},
        {"rating 1 stores no rating", 4, 0, {{"Rating", {" +1"}}},
         "POPM:57696e646f7773204d6564696120506c61796572203920536572696573" "000000000000\n"},
        {"ratings out of range", 4, 0, {{"Rating", {"11"}}}, "TXXX:0:Rating|11\n"},
        {"two titles in 2.4", 4, 3, {{"Title", {"a", "b"}}}, "TXXX:3:Title|a|b\n"},
        {"two titles in 2.3", 3, 3, {{"Title", {"a", "b"}}}, "TXXX:1:Title|a\nTXXX:1:Title|b\n"},
        {"multi in 2.3", 3, 0, {{"Artist", {"a", "b/c"}}}, "TPE1:0:a|b/c\n"},
        {"multi in 2.4", 4, 0, {{"Artist", {"a", "b"}}}, "TPE1:0:a|b\n"},
        {"genres in 2.3", 3, 0, {{"Genre", {"Rock", "(Weird)"}}}, "TCON:0:Rock;((Weird)\n"},
        {"genres in 2.4", 4, 0, {{"Genre", {"Rock", "17"}}}, "TCON:0:Rock|17\n"},
        {"year in 2.4", 4, 0, {{"Year", {"2004-05-06T10:20"}}, {"Release date", {"2004/2005-01"}}},
         "TDRC:0:2004-05-06T10:20\nTDRL:0:2004/2005-01\n"},
        {"no timestamp", 4, 0, {{"Year", {"June 2004"}}}, "TXXX:0:Year|June 2004\n"},
        {"year and date in 2.3", 3, 0, {{"Year", {"2004-06-05"}}}, "TYER:0:2004\nTDAT:0:0506\n"},
        {"year with spaces", 3, 0, {{"Year", {"2004 06 05"}}}, "TYER:0:2004\nTDAT:0:0506\n"},
        {"year and month", 3, 0, {{"Year", {"2004-06"}}}, "TYER:0:2004\nTDAT:0:0006\n"},
        {"no pattern", 3, 0, {{"Year", {"June 2004"}}}, ""},
        {"two years", 3, 0, {{"Year", {"2004", "2005"}}}, "TXXX:0:Year|2004\nTXXX:0:Year|2005\n"},
        {"original year", 3, 0, {{"Original release year", {"1999"}}}, "TORY:0:1999\n"},
        {"original date", 3, 0, {{"Original release year", {"1999-01"}}}, "TXXX:0:Original release year|1999-01\n"},
        {"original date in 2.4", 4, 0, {{"Original release year", {"1999-01"}}}, "TDOR:0:1999-01\n"},
        {"people only in 2.4", 3, 0, {{"Involved People", {"p"}}, {"Recording dates", {"r"}}},
         "TRDA:0:r\nTXXX:0:Involved People|p\n"},
        {"number in single-byte text", 4, 3, {{"Track", {"3/12", "4"}}, {"Disc", {"\xC3\xA9"}}},
         "TRCK:0:3/12\nTPOS:0:\xC3\xA9\n"},
        {"lyrics", 4, 3, {{"Lyrics", {"la"}}}, "USLT:3:|la\n"},
        {"urls", 4, 0, {{"Payment", {"http://p"}}, {"User defined URL link Shop", {"http://s", "http://t"}},
                        {"User defined URL link", {"http://u"}}},
         "WPAY:687474703a2f2f70\nWXXX:0000687474703a2f2f75\nWXXX:0053686f7000687474703a2f2f73\n"
         "WXXX:0053686f7000687474703a2f2f74\n"},
        {"comments", 3, 1, {{"Comment", {"c"}}, {"COMMENT ITUNNORM", {" 0A FF"}}, {"Comment iTunes_CDDB_1", {"x y"}}},
         "COMM:1:|c\nCOMM:1:iTunes_CDDB_1|x y\nCOMM:0:iTunNORM| 0A FF\n"},
        {"replay gain", 4, 3, {{"replaygain_album_gain", {"-1 dB", "-2 dB"}}}, "TXXX:0:replaygain_album_gain|-1 dB\n"},
        {"soloists in 2.3", 3, 0, {{"Soloists", {"Ann", "Bob"}}}, "TXXX:0:Soloists|Ann\nTXXX:0:Soloists|Bob\n"},
        {"utf-8 falls back in 2.3", 3, 3, {{"Title", {"\xC3\xA9"}}}, "TIT2:1:\xC3\xA9\n"},
        {"utf-8 stays in 2.4", 4, 3, {{"Title", {"\xC3\xA9"}}}, "TIT2:3:\xC3\xA9\n"},
        {"encoding 2 is written as 1", 4, 2, {{"Title", {"x"}}}, "TIT2:1:x\n"},
    };
    // Starting from no frames, whatever appears was created from the fields alone. Versions 3 and
    // 4 must stay as they are; only a 2.2 tag changes its version, which VersionConversions
    // checks.
    for (const Case& c : cases) {
        tag t = Rebuilt(c.version, {}, c.fields, c.encoding);
        EXPECT_EQ(Frames(t), c.frames) << c.what;
        EXPECT_EQ(t.version, c.version);
    }
    // Overrides: the frame writes the renamed field; the default name goes to user text.
    tag o;
    // Rebuilt has no parameter for renamed fields, so the tag is set up by hand here.
    o.version = 4;
    o.fieldNames[fid("TPE2")] = "Orchestra";
    writeOptions options;
    fieldsToFrames(o, {{"Orchestra", {"O"}}, {"Album Artist", {"A"}}}, options);
    EXPECT_EQ(Frames(o), "TPE2:0:O\nTXXX:0:Album Artist|A\n");

    // Encodings that cannot be written.
    tag bad;
    // The same options object is used again, so from here on only the encoding differs from the
    // call that succeeded.
    bad.version = 4;
    options.encoding = 7;
    EXPECT_THROW(fieldsToFrames(bad, {{"Title", {"x"}}}, options), writeError);
}

// A user URL is single-byte text after a description in the tag's
// encoding: in every encoding, with URLs of odd and even lengths and several
// under one description, the links written read back as they were.
TEST(Id3Rebuild, UserUrlsReadBackInEveryEncoding)
{
    // The three links have 16, 1 and 17 characters, so both even and odd byte counts follow a
    // UTF-16 description. A reader taking the URL as UTF-16 units would lose the "h" entirely. The
    // two under "Shop" need a frame each and must come back in this order.
    const fieldMap fields = {{"User defined URL link", {"http://a.example"}},
                             {"User defined URL link Shop", {"h", "http://xy.example"}}};
    // With version 3 the UTF-8 round is not wasted: the description falls back to UTF-16 there,
    // and that path has to read back as well.
    for (u32 version : {3u, 4u}) {
        for (u8 encoding : {encLatin1, encUtf16, encUtf8}) {
            const tag t = Rebuilt(version, {}, fields, encoding);
            // Both sides go through Render, so the comparison covers names, values and the order
            // of values under one name, without spelling out the frames.
            EXPECT_EQ(Render(Read(version, t.frames)), Render(fields))
                << "version " << version << " encoding " << int(encoding) << "\n" << Frames(t);
        }
    }
}

// The frames of a tag as it comes from the file, read back into fields,
// written again: every frame is kept byte for byte except those the rules
// rewrite.
TEST(Id3Rebuild, UnchangedFieldsKeepTheirFrames)
{
    const frame tdrc = Text("TDRC", 0, {"2001"});   // not allowed in 2.3: rewritten from the fields
    const frame title = Text("TIT2", 1, {"Title"});
    const frame artist = Text("TPE1", 0, {"Ann/Bob"});
    const frame priv = Raw("PRIV", S("owner") + B({0, 1, 2, 0xFF}));
    // Stored as UTF-16 here on purpose: replay gain is always written anew in single-byte text, so
    // the result shows encoding 0 where this frame has 1.
    const frame gain = Text("TXXX", 1, {"replaygain_track_gain", "-6.5 dB"});
    // The name reads as "Mood", without the bracketed part. The frame is therefore replaced by one
    // named plainly "Mood", even though the value is the same.
    const frame mood = Text("TXXX", 0, {"Mood[1]", "Calm"});
    const frame album = Text("TALB", 0, {"Caf\xC3\xA9"});   // 0xE9 in single-byte text: refused strictly
    // Two comments with the same empty description form one field with two values, so they can
    // only be kept or dropped together. The Style frames below do the same for user texts.
    const frame one = Text("COMM", 1, {"", "one"});
    const frame two = Text("COMM", 1, {"", "two"});
    const frame styleA = Text("TXXX", 0, {"Style", "a"});
    const frame styleB = Text("TXXX", 0, {"Style", "b"});
    // Year and date are two frames behind the single field Year. Both have to be kept, or both
    // written anew, for the field to stay right.
    const frame year = Text("TYER", 0, {"2004"});
    const frame date = Text("TDAT", 0, {"0605"});
    const frame genre = Text("TCON", 0, {"(17)"});
    const frame rating = Popm(196);
    const frame track = Text("TRCK", 0, {"3/12"});
    const frame picture = Raw("APIC", B({0}) + S("image/png") + B({0, 3, 0, 1, 2, 3}));
    const frame toc = Raw("MCDI", B({0, 1, 2}));
    // Frames to be rewritten, kept and grouped are mixed here, so the order expected after
    // rebuilding cannot come about by leaving the vector alone.
    const std::vector<frame> original = {tdrc, title, artist, priv, gain, mood, album, one, two, styleA,
                                         styleB, year, date, genre, rating, track, picture, toc};
    // Frames looks only at the frame list, so the other members of the tag are just filled in.
    // Expected kept frames are rendered from the originals, which shows that their encoding byte
    // and strings did not change.
    auto render = [](std::vector<frame> frames) { return Frames(tag{std::move(frames), {}, 3, {}}); };

    tag t;
    t.version = 3;
    t.frames = original;
    fieldMap fields;
    framesToFields(t, fields);
    // Year is 2004-05-06 and not 2001: the TYER and TDAT that come later win over the TDRC at the
    // front. The broken-by-strict-rules TALB still reads, since this reading is lenient.
    EXPECT_EQ(Render(fields),
              "Album=Caf\xC3\xA9\nArtist=Ann/Bob\nComment=one|two\nGenre=Rock\nMood=Calm\nRating=8\n"
              "replaygain_track_gain=-6.5 dB\nStyle=a|b\nTitle=Title\nTrack=3/12\nYear=2004-05-06\n");
    // Encoding 1 applies only to frames that are created. The kept artist frame stays in encoding
    // 0, while the new TALB and Mood frames come out in encoding 1.
    tag same = Rebuilt(3, original, fields, 1);
    fieldMap again;
    framesToFields(same, again);
    // The frames moved and some were replaced, so the fields are read once more to show that
    // nothing of their content was lost on the way.
    EXPECT_EQ(Render(again), Render(fields));
    // New frames first (the ones rewritten), then the kept ones in order:
    // single frames, then the groups (comments, user texts, year and date).
    EXPECT_EQ(Frames(same), "TALB:1:Caf\xC3\xA9\nTXXX:1:Mood|Calm\nTXXX:0:replaygain_track_gain|-6.5 dB\n" +
                                render({title, artist, priv, genre, rating, track, picture, toc, one, two, styleA,
                                        styleB, year, date}));

    // Changing one field regenerates only its frame, ahead of the kept ones
    // (replay gain frames are always written anew).
    fieldMap changed = fields;
    // The map ignores case in its keys, so this replaces the value of "Title" and does not add a
    // second field.
    changed["TITLE"] = {"New"};
    // Works on the frames of the previous result, not on the originals. The TALB and Mood frames
    // rewritten there now pass the strict rules, so this time they are kept, behind the new title
    // and the replay gain frame.
    tag edited = Rebuilt(3, same.frames, changed, 1);
    EXPECT_EQ(Frames(edited),
              "TIT2:1:New\nTXXX:0:replaygain_track_gain|-6.5 dB\nTALB:1:Caf\xC3\xA9\nTXXX:1:Mood|Calm\n" +
                  render({artist, priv, genre, rating, track, picture, toc, one, two, styleA, styleB, year, date}));

    // A removed field takes its frames with it; other frames stay.
    fieldMap fewer = fields;
    // These lookups ignore case too. Each of the two fields stands for two frames, and all four
    // have to go: a comment or Style frame left behind would bring the field back at the next
    // reading.
    fewer.erase("comment");
    fewer.erase("STYLE");
    tag removed = Rebuilt(3, same.frames, fewer, 1);
    EXPECT_EQ(Frames(removed), "TXXX:0:replaygain_track_gain|-6.5 dB\nTALB:1:Caf\xC3\xA9\nTXXX:1:Mood|Calm\n" +
                                   render({title, artist, priv, genre, rating, track, picture, toc, year, date}));
}

TEST(Id3Rebuild, VersionConversions)
{
    // A TYER in a 2.4 tag becomes TDRC; frames outside the table survive.
    tag v4 = Rebuilt(4, {Text("TYER", 0, {"2004"}), Raw("PRIV", B({1}))}, {{"Year", {"2004"}}});
    // The year did not change, yet its frame is replaced, because strict reading refuses TYER in
    // version 2.4. PRIV maps to no field and so cannot be judged by the fields; it is kept, behind
    // the new frame.
    EXPECT_EQ(Frames(v4), "TDRC:0:2004\nPRIV:01\n");

    // A 2.2 tag becomes 2.3: its frames stay where their fields did not
    // change, frames that hold no field stay too; broken ones and frames
    // without identifier vanish.
    tag v2;
    // Three of these frames are meant to vanish: the COMM of two bytes, the TXXX with nothing but
    // its encoding, and the one with identifier 0. The album differs from the wanted field, so it
    // is written anew. The others either match their field or, like UFID and TOLY here, have none
    // to match.
    v2.version = 2;
    v2.frames = {Text("TIT2", 0, {"T"}), Raw("APIC", B({0}) + S("image/jpeg") + B({0, 3, 0, 9})),
                 Text("COMM", 1, {"", "c"}), Raw("COMM", B({0, 'e'})), Raw("TXXX", B({0})), frame{0, B({1})},
                 Raw("UFID", S("owner") + B({0, 1, 2})), Text("TOLY", 0, {"Lyricist"}), Popm(196),
                 Text("TALB", 0, {"Old"})};
    writeOptions options;
    options.encoding = 1;
    fieldsToFrames(v2, {{"Title", {"T"}}, {"Comment", {"c"}}, {"Rating", {"8"}}, {"Album", {"New"}}}, options);
    // fieldsToFrames changes the version of the tag it is given, so a caller that noted the
    // version beforehand must read it again.
    EXPECT_EQ(v2.version, 3u);
    // The rating frame still has the owner "a@b" and a counter of 1, which shows that it was kept:
    // a new one for the same rating would have another owner and a counter of 0.
    EXPECT_EQ(Frames(v2), "TALB:1:New\nTIT2:0:T\nAPIC:00696d6167652f6a7065670003" "0009\nCOMM:1:|c\n"
                          "UFID:6f776e657200" "0102\nTOLY:0:Lyricist\nPOPM:614062" "00c4000000" "01\n");

    // A frame without identifier in a 2.3 tag would end the frame list when
    // written back; it is dropped instead.
    tag v3 = Rebuilt(3, {frame{0, B({1, 2})}, Text("TIT2", 0, {"T"}), Raw("PRIV", B({7}))}, {{"Title", {"T"}}});
    EXPECT_EQ(Frames(v3), "TIT2:0:T\nPRIV:07\n");
    // The frame list alone does not prove the point, so the tag is written out and parsed again.
    // PRIV comes after the place of the dropped frame, and counting two frames shows that the
    // parser still reaches it.
    streamOutBuffer out;
    write(v3, out, 0, 0, 1);
    tag back;
    parseCallback keepAll;
    parseMemory(back, out.buffer.data(), out.buffer.size(), keepAll);
    EXPECT_EQ(back.frames.size(), 2u);

    // Years and numbers go into single-byte frames where Windows-1252 holds
    // them, else into frames of the tag's encoding instead of "?".
    tag years = Rebuilt(3, {}, {{"Year", {"\xE4\xBA\x8C\xE3\x80\x87"}}, {"Track", {"\xE2\x91\xA0"}}}, 1, 1);
    // The last argument of Rebuilt turns on yearAsGiven. Without it, a 2.3 year that fits no date
    // pattern gets no frame at all, as the "no pattern" case above shows.
    EXPECT_EQ(Frames(years), "TYER:1:\xE4\xBA\x8C\xE3\x80\x87\nTRCK:1:\xE2\x91\xA0\n");
    // The same options with plain digits: both frames are single-byte although the tag's encoding
    // is 1. The wider encoding is taken only when the text needs it.
    years = Rebuilt(3, {}, {{"Year", {"2004"}}, {"Track", {"3/9"}}}, 1, 1);
    EXPECT_EQ(Frames(years), "TYER:0:2004\nTRCK:0:3/9\n");
    // The same for text asked for in single-byte frames.
    tag text = Rebuilt(3, {}, {{"Artist", {"Caf\xC3\xA9"}}, {"Album", {"\xE6\x97\xA5"}}, {"Mood", {"\xE2\x9C\x93"}}}, 0);
    // The choice is made frame by frame. The artist fits Windows-1252 and keeps encoding 0, while
    // the album and the mood do not fit and go to UTF-16 in the same tag.
    EXPECT_EQ(Frames(text), "TALB:1:\xE6\x97\xA5\nTPE1:0:Caf\xC3\xA9\nTXXX:1:Mood|\xE2\x9C\x93\n");

    {
        // A field with more values than one 2.4 frame holds is refused, not
        // lost: the parser takes no frame of more strings.
        Values many(kMaxStringsInFrame, "v");
        // The limit is checked from both sides: exactly kMaxStringsInFrame values are written,
        // parsed and counted again, and one more is refused. Version 4 matters for the user text
        // below, since version 2.3 would spread its values over separate frames and never fill
        // one.
        tag fits = Rebuilt(4, {}, {{"Language(s)", many}}, 0);
        streamOutBuffer bytes;
        write(fits, bytes, 0, 0, 1);
        tag parsed;
        parseMemory(parsed, bytes.buffer.data(), bytes.buffer.size(), keepAll);
        fieldMap read;
        framesToFields(parsed, read);
        EXPECT_EQ(read["Language(s)"].size(), kMaxStringsInFrame);
        EXPECT_THROW(Rebuilt(4, {}, {{"Mood", many}}, 0), writeError);   // the name is one more string
        many.push_back("v");
        EXPECT_THROW(Rebuilt(4, {}, {{"Language(s)", many}}, 0), writeError);
    }
}

// ---- with the tools ----

std::string gDir;
// Ends with a space so that a subcommand and its arguments can be appended directly.
const std::string kPeer = std::string(Python()) + " " + CZ_SOURCE_DIR + "/tags/id3v2/tests/id3peer.py ";

// The whole file goes to the parser, audio included; the tag is taken from its front. A parseError
// is not caught here, so a tag we cannot read fails the test that asked for it.
tag ParseFile(const std::string& name)
{
    const std::string bytes = ReadFile(gDir + "/" + name);
    tag t;
    parseCallback keepAll;
    parseMemory(t, bytes.data(), bytes.size(), keepAll);
    return t;
}

// Tags of mutagen, eyeD3 and ffmpeg, made once for the suite.
class Id3PeerTags : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        // Both suites share the setup error text and gDir. Each clears the first and sets the
        // second before running any command, so nothing from the other suite carries over.
        SetupError().clear();
        gDir = FixtureDir("id3v2-peers");
        // The base file is made without an ID3v2 tag and then copied, so each tool starts from the
        // same untagged audio. The cover and the lyrics must exist before the eyeD3 command below,
        // which reads both. The commands are chained with &&, so the first failure stops the rest.
        SetupShell("cd " + Q(gDir) + " && ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a libmp3lame -id3v2_version 0 base.mp3"
              " && cp base.mp3 mutagen3.mp3 && cp base.mp3 mutagen4.mp3 && cp base.mp3 eyed3.mp3"
              " && convert -size 8x8 xc:red cover.png && printf 'la la' > lyrics.txt");
        // The arguments are pairs of a file and the tag version to write into it.
        SetupShell(kPeer + "mutagen-write " + Q(gDir + "/mutagen3.mp3") + " 3 " + Q(gDir + "/mutagen4.mp3") + " 4");
        // eyeD3 splits these options at ":", so the colon of a URL is escaped. The doubled
        // backslash here is one backslash in the command, and the single quotes keep the shell
        // from removing it. The popularity "a@b:196:3" is owner, rating and play count; its 196 is
        // read back as Rating=8.
        SetupShell("cd " + Q(gDir) + " && eyeD3 --no-config --to-v2.3 -a 'Ann/Bob' -t Title -A Album -G Rock -n 3 -N 12"
              " --text-frame 'TYER:2004' --add-comment 'A comment' --user-text-frame 'Mood:Calm'"
              " --add-image cover.png:FRONT_COVER:Front --add-lyrics lyrics.txt"
              " --url-frame 'WOAR:http\\://a.example' --user-url-frame 'Shop:http\\://s.example'"
              " --add-popularity 'a@b:196:3' eyed3.mp3 >/dev/null");
        // The audio is copied, not encoded again, and the file name is put together from "ffmpeg",
        // the version and ".mp3", as ReadAsExpected opens it.
        for (int v : {3, 4}) {
            SetupShell("cd " + Q(gDir) + " && ffmpeg -v error -y -i base.mp3 -c copy -id3v2_version " + std::to_string(v) +
                  " -metadata title=Title -metadata artist='Ann' -metadata album=Album -metadata date=2004"
                  " -metadata track=3/12 -metadata genre=Rock -metadata comment=Comment -metadata mood=Calm"
                  " -metadata album_artist=AA -metadata disc=1/2 -metadata composer=C ffmpeg" +
                  std::to_string(v) + ".mp3");
        }
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

// Audio without tag, to put our tags in front of.
class Id3OurTags : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        SetupError().clear();
        gDir = FixtureDir("id3v2-ours");
        SetupShell("cd " + Q(gDir) + " && ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a libmp3lame -id3v2_version 0 base.mp3");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

const char* const kMutagenCommon =
    "Album=\xD0\x90\xD0\xBB\xD1\x8C\xD0\xB1\xD0\xBE\xD0\xBC\nAlbum Artist=Album artist\nAlbum Artist Sort=AA sort\n";

TEST_F(Id3PeerTags, ReadAsExpected)
{
    // The expected text is cut where the two versions differ, because Render follows the order of
    // the map. Genre falls between this piece and shared2, and Involved People, found only in the
    // 2.4 tag, between shared2 and shared3.
    const std::string shared =
        "BPM=120\nComment=Plain comment\nComment iTunNORM= 0000044E 00000061\n"
        "Commercial information=http://example.com/buy\nCompilation=1\nComposer=Composer\n"
        "ComposerSort=Composer sort\nConductor=Conductor\nContent Group=Group\nCopyright=2001 Label\n"
        "Copyright/Legal infromation=http://example.com/copy\nDisc=1/2\nEncoded by=Enc\nEncoder Settings=lame\n"
        "File owner/licensee=Owner\n";
    const std::string shared2 =
        "Initial key=Am\nInternet radio station name=Radio\nInternet radio station owner=Radio owner\n"
        "Interpreted, remixed, or otherwise modified by=Remixer\n";
    const std::string shared3 =
        "ISRC=USRC17607839\nLabel=Label A|Label B\nLanguage(s)=eng\nLength=1000\nLyricist/Text writer=Lyricist\n"
        "Lyrics=Line one\\nLine two\nMood=Calm\n"
        "Official artist/performer webpage=http://example.com/artist\n"
        "Official audio file webpage=http://example.com/file\n"
        "Official audio source webpage=http://example.com/source\n"
        "Official internet radio station homepage=http://example.com/radio\n"
        "Official publisher webpage=http://example.com/pub\nOriginal album/movie/show title=Orig album\n"
        "Original artist(s)/performer(s)=Orig\nOriginal release year=1999\nPayment=http://example.com/pay\n"
        "Rating=8\n";
    // The end is split in two because Title Sort, present only in the 2.4 tag, belongs between
    // Title and Track.
    const std::string tail =
        "Source=CD\nSubtitle=Sub\nTitle=Caf\xC3\xA9 \xE2\x82\xAC\n";
    const std::string tail2 =
        "Track=3/12\nUser defined URL link Shop=http://example.com/shop\nYear=2004-05-06\n";

    tag t3 = ParseFile("mutagen3.mp3");
    EXPECT_EQ(t3.version, 3u);
    fieldMap m3;
    framesToFields(t3, m3);
    // Version 2.3: mutagen joins several values with "/", which is text to
    // us; it drops the 2.4-only frames.
    std::string shared3joined = shared3;
    // 15 is the length of "Label A|Label B", seven characters on either side of the bar.
    shared3joined.replace(shared3joined.find("Label A|Label B"), 15, "Label A/Label B");
    EXPECT_EQ(Render(m3), kMutagenCommon + std::string("Artist=One/Two\n") + shared + "Genre=Rock/Pop\n" + shared2 +
                              shared3joined + "replaygain_track_gain=-6.5 dB\nSoloist=Ann/Bob\n" + tail + tail2);

    tag t4 = ParseFile("mutagen4.mp3");
    EXPECT_EQ(t4.version, 4u);
    fieldMap m4;
    framesToFields(t4, m4);
    // shared3 is cut open around Mood, since Musician Credits has to come after it and before
    // "Official artist". The pieces are found by searching for those names, so renaming either
    // field in shared3 would break the cuts.
    EXPECT_EQ(Render(m4), kMutagenCommon + std::string("Album Sort=Album sort\nArtist=One|Two\nArtist Sort=Artist sort\n") +
                              shared + "Genre=Rock|Rock\n" + shared2 + "Involved People=producer|P\n" + shared3.substr(0, shared3.find("Mood=")) +
                              "Mood=Calm\nMusician Credits=guitar|G\n" + shared3.substr(shared3.find("Official artist")) +
                              "Release date=2005-01-02\nreplaygain_track_gain=-6.5 dB\nSet subtitle=Set sub\n"
                              "Soloist=Ann|Bob\n" + tail + "Title Sort=Title sort\n" + tail2);

    // Pictures and the CD table of contents are frames, not fields.
    for (const tag* t : {&t3, &t4}) {
        // One line for a picture: type, MIME type, description, size and last byte. The last byte
        // is there to show that the image bounds are right; a start or length off by one would
        // change it or the size.
        std::vector<std::string> pictures;
        std::string mcdi;
        for (const frame& f : t->frames) {
            if (f.id == fid("MCDI"))
                mcdi = std::string(f.data.begin(), f.data.end());
            if (!isPicture(f))
                continue;
            u8 type;
            const u8* image;
            u64 size;
            // The image pointer leads into the data of f and is not a copy, so it may be used only
            // while the frame exists unchanged.
            pictureData(f, type, image, size);
            std::string description;
            getPictureDescription(f, description);
            pictures.push_back(std::to_string(type) + ":" + pictureMimeType(f) + ":" + description + ":" +
                               std::to_string(size) + ":" + std::to_string(image[size - 1]));
        }
        // Sorted so that the order in which the tool wrote its pictures does not matter.
        std::sort(pictures.begin(), pictures.end());
        EXPECT_EQ(pictures, (Values{"3:image/png:Front:2048:255", "4:image/jpeg:Back:100:99"}));
        // The length is given because the data starts with a zero byte; without it the expected
        // string would be empty.
        EXPECT_EQ(mcdi, std::string("\x00\x12\x01\x02", 4));
    }

    fieldMap e;
    framesToFields(ParseFile("eyed3.mp3"), e);
    // eyeD3 writes track 3 as "03", and the text is passed on as it stands, not as a number.
    EXPECT_EQ(Render(e), "Album=Album\nArtist=Ann/Bob\nComment=A comment\nGenre=Rock\nLyrics=la la\nMood=Calm\n"
                         "Official artist/performer webpage=http://a.example\nRating=8\nTitle=Title\nTrack=03/12\n"
                         "User defined URL link Shop=http://s.example\nYear=2004\n");

    for (int v : {3, 4}) {
        tag t = ParseFile("ffmpeg" + std::to_string(v) + ".mp3");
        EXPECT_EQ(t.version, u32(v));
        fieldMap f;
        framesToFields(t, f);
        // The encoder field is accepted with whatever value it has, or missing, as it depends on
        // the ffmpeg in use. It is looked up with count first, because operator[] would add an
        // empty field to the map that is rendered below.
        const std::string encoder = f.count("Encoder Settings") ? "Encoder Settings=" + f["Encoder Settings"][0] + "\n" : "";
        // ffmpeg writes the comment as user text.
        EXPECT_EQ(Render(f), "Album=Album\nAlbum Artist=AA\nArtist=Ann\ncomment=Comment\nComposer=C\nDisc=1/2\n" + encoder +
                                 "Genre=Rock\nmood=Calm\nTitle=Title\nTrack=3/12\nYear=2004\n")
            << v;
    }
}

// Tags we build are read the same way by mutagen and eyeD3.
TEST_F(Id3OurTags, ReadAlikeByMutagenAndEyeD3)
{
    const fieldMap fields = {
        {"Title", {"Caf\xC3\xA9 \xE2\x82\xAC"}},
        {"Artist", {"Zo\xC3\xBF", "Bob"}},   // ends in FF, then the separator
        {"Album", {"\xD0\x90\xD0\xBB\xD1\x8C\xD0\xB1\xD0\xBE\xD0\xBC"}},
        {"Year", {"2004-05-06"}},
        {"Track", {"3/12"}},
        {"Disc", {"1/2"}},
        {"Genre", {"Rock", "Pop"}},
        {"Comment", {"plain"}},
        {"Comment iTunNORM", {" 0000044E 00000061"}},
        {"Lyrics", {"la\nla"}},
        {"Rating", {"8"}},
        {"Mood", {"Calm", "Warm"}},
        {"replaygain_track_gain", {"-6.5 dB"}},
        {"User defined URL link Shop", {"http://s.example"}},
        {"Official artist/performer webpage", {"http://a.example"}},
        {"Label", {"L1", "L2"}},
    };
    // Adding i >> 8 shifts the pattern by one in each block of 256 bytes: byte 0 is 0 and byte 256
    // is 1. Without it the blocks would be equal, and swapped blocks would leave the checksum as
    // it was.
    Bytes image(3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = u8(i * 7 + (i >> 8));
    const std::string audio = ReadFile(gDir + "/base.mp3");
    // Eight hexadecimal digits and the terminator. The checksum lets the expected output stand for
    // all 3000 bytes in one short line.
    char crcText[9];
    snprintf(crcText, sizeof crcText, "%08x", Crc32(image.data(), image.size()));
    const std::string crc = crcText;
    // UTF-16 in 2.3, UTF-8 in 2.4, and single-byte text in both versions. UTF-8 is not tried in
    // 2.3, where it would be written as UTF-16 anyway.
    struct Case {
        u32 version;
        u8 encoding;
    } cases[] = {{3, 1}, {4, 3}, {4, 0}, {3, 0}};
    std::string paths;
    std::string expected;
    for (const Case& c : cases) {
        tag t;
        t.version = c.version;
        writeOptions options;
        options.encoding = c.encoding;
        fieldsToFrames(t, fields, options);
        frame picture;
        // Pictures are not fields, so fieldsToFrames does not make them; the frame is built here
        // and appended afterwards. The 3 is the picture type, the front cover, and returns in the
        // expected line "APIC:3=".
        makePicture(picture, 3, "image/png", "Cover", image.data(), image.size());
        t.frames.push_back(picture);
        streamOutBuffer out;
        write(t, out, 0, 64, 1);
        const std::string path = gDir + "/ours" + std::to_string(c.version) + std::to_string(c.encoding) + ".mp3";
        // The tag is followed by real audio, so that the tools open the result as an ordinary MP3
        // file.
        WriteFile(path, std::string(out.buffer.begin(), out.buffer.end()) + audio);
        paths += " " + Q(path);

        // In single-byte text we write the euro sign as Windows-1252 byte 0x80. The tools read
        // such text as Latin-1, where that byte is the control character U+0080, or C2 80 in
        // UTF-8. Hence the different title expected for encoding 0. The Cyrillic album is not
        // affected, since it moves to UTF-16.
        const bool unicode = c.encoding != 0;
        // Several values are several strings of the frame in either version.
        const char* join = "|";
        // eyeD3 reads the strings of a version 2.3 frame as one text: in
        // UTF-16 the byte-order mark of each further string stays in it.
        const std::string eyeJoin = c.version == 3 && unicode ? "|\xEF\xBB\xBF" : "|";
        // Two things here depend on the version. Genres in 2.3 are written as one string joined
        // with ";", and in 2.4 as separate strings. The date is expected as TDRC in both, although
        // the 2.3 tag holds it as TYER and TDAT.
        std::string lines =
            "APIC:3=image/png|Cover|" + crc + "|3000\n"
            "COMM:=plain\nCOMM:iTunNORM= 0000044E 00000061\nPOPM=196\n"
            // Text single-byte frames cannot hold goes into UTF-16 ones.
            "TALB=\xD0\x90\xD0\xBB\xD1\x8C\xD0\xB1\xD0\xBE\xD0\xBC\n"
            "TCON=Rock" + (c.version == 3 ? ";" : "|") + "Pop\nTDRC=2004-05-06\n"
            "TIT2=Caf\xC3\xA9 " + (unicode ? "\xE2\x82\xAC" : "\xC2\x80") + "\n"
            "TPE1=Zo\xC3\xBF" + join + "Bob\nTPOS=1/2\nTPUB=L1" + join + "L2\nTRCK=3/12\n"
            "TXXX:Mood=Calm|Warm\nTXXX:replaygain_track_gain=-6.5 dB\nUSLT=la\\nla\n"
            "WOAR=http://a.example\nWXXX:Shop=http://s.example\nversion=2." + std::to_string(c.version) + "\n";
        // The text for mutagen must be added before the replacements below, which turn the same
        // lines into what eyeD3 prints.
        expected += "== mutagen " + path + "\n" + lines;
        // eyeD3 0.9 refuses the DDMM text of a version 2.3 TDAT as a date.
        if (c.version == 3)
            lines.replace(lines.find("TDRC=2004-05-06"), 15, "TDRC=2004");
        // Outside version 2.3 with UTF-16, eyeJoin is a plain "|" and this changes nothing. Mood
        // is not in the list because 2.3 gives each of its values a frame of its own, so no
        // further string carries a mark.
        for (const char* joined : {"Zo\xC3\xBF|Bob", "L1|L2"}) {
            std::string eye = joined;
            eye.replace(eye.find('|'), 1, eyeJoin);
            lines.replace(lines.find(joined), strlen(joined), eye);
        }
        expected += "== eyed3 " + path + "\n" + lines;
    }
    // One run of the script reads all the files, and its whole output is compared. The blocks in
    // expected must therefore follow the order of the paths, with mutagen before eyeD3 for each
    // file.
    EXPECT_EQ(Shell(kPeer + "read" + paths), expected);
}

}  // namespace
