// Naming patterns: tokens, value forms and functions as tables of patterns
// and tags, values that try to lead the path out of its folder, the
// preparing operations and the help texts.
#include "base/tests/ForkAlone.h"
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/system/XTime.h"
#include "base/tests/TestSupport.h"
#include "base/text/DisplayText.h"
#include "tags/naming/NamingPattern.h"

namespace {

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Fields are added in list order, which is also the order in which Dump prints them later. c_str()
// passes a text only up to its first zero unit, so a value with a zero inside cannot come through
// here; HostileValuesStayInside fills that one with Value.Assign.
NTag MakeTag(const Fields& fields)
{
    NTag tag;
    for (const auto& f : fields)
        tag.Add(f.first.c_str(), f.second.c_str());
    return tag;
}

// The result is handed back as UTF-8 because the component limit counts bytes, so size() on it can
// be held directly against 255.
std::string Expand(const wchar_t* pattern, const NTag& tag, bool fileNameMode = false,
                   const XStrList* extra = nullptr)
{
    XStr out;
    ExpandNamingPattern(out, pattern, tag, extra, fileNameMode);
    return out.UTF8();
}

std::string Value(NTag& tag, const wchar_t* name)
{
    return tag.GetValue(name).UTF8();
}

// One table line. fileNameMode comes last with a default, so a row that ends at expected runs with
// "/" allowed in values.
struct Row {
    const wchar_t* pattern;
    Fields fields;
    const char* expected;
    bool fileNameMode = false;
};

// Each row gets a tag of its own, so no row can lean on fields of an earlier one. EXPECT_EQ lets
// the table run on after a mismatch, and the printed pattern tells which row failed.
void Check(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        EXPECT_EQ(Expand(row.pattern, MakeTag(row.fields), row.fileNameMode), row.expected)
            << XStr(row.pattern).UTF8();
    }
}

TEST(NamingPattern, TokensAndValueForms)
{
    // The artist holds a comma and brackets on purpose: neither may act as an argument separator
    // or a token once the value stands in the pattern. The "\r" in the genre separates two values,
    // of which [genre] gives the first and [multitag] both.
    const Fields song = {{L"artist", L"Rock, Pop [Live]"}, {L"title", L"Song"}, {L"genre", L"Pop\rRock"},
                         {L"year", L"2024"}, {L"My Field", L"mine"}};
    // The artist of song is 16 characters long, so "len>,3" picks "long", while "Abb" with exactly
    // 3 picks "short". The unpadded forms drop one leading zero, not all of them: "007/010" gives
    // "07 10". "1/2" still splits into disc and total in file-name mode, so its "/" must not have
    // become "-" before the split.
    Check({
        {L"[Artist] - [TITLE]", {{L"artist", L"A"}, {L"title", L"T"}}, "A - T"},
        {L"[artist]", song, "Rock, Pop [Live]"},
        {L"[UPPER][artist][]", song, "ROCK, POP [LIVE]"},
        {L"[IF][artist],len>,3,long,short[]", song, "long"},
        {L"[IF][artist],len>,3,long,short[]", {{L"artist", L"Abb"}}, "short"},
        {L"[IF]a,<,b,then,else[]", {}, "else"},
        {L"[IF]Abc,=,aBC,same_COMMA_ really,other[]", {}, "same, really"},
        {L"[track] [track_unpad] [track_total] [track_total_unpad]", {{L"track", L"3/12"}}, "03 3 12 12"},
        {L"x[track_total]x [track]", {{L"track", L"7"}}, "xx 07"},
        {L"[track_unpad] [track_total_unpad]", {{L"track", L"007/010"}}, "07 10"},
        {L"[disc]-[disc_total]", {{L"disc", L" 1 / 2 "}}, "1-2"},
        {L"d[disc] of [disc_total]", {{L"disc", L"1/2"}}, "d1 of 2", true},
        {L"[artist]/[origpath]", {{L"artist", L"Me/You"}, {L"origpath", L"x/y/"}}, "Me-You/x/y/", true},
        {L"[year] [genre]", song, "2024 Pop"},
        {L"x[length]x", {}, "xx"},
        {L"[tag]my field[] [tag]missing[]x", song, "mine x"},
        {L"[multitag]genre[]", song, "Pop; Rock"},
        {L"[tags]genre, / []|[tags]genre,_COMMA_ []|[tags]a,b,c[]|", song, "Pop / Rock|Pop, Rock||"},
        {L"[tag]genre", song, "[tag]genre"},
    });
    // An extra field is a token as written, sought in the lower-cased pattern.
    NTag tag = MakeTag({{L"[mine]", L"v/w"}});
    // The pattern is searched in lower case, so "[Mine]" as an extra field finds nothing, not even
    // where the pattern spells it "[mine]".
    XStrList lower{L"[mine]"}, capitals{L"[Mine]"};
    EXPECT_EQ(Expand(L"[MINE]", tag, true, &lower), "v/w");
    EXPECT_EQ(Expand(L"[Mine] [mine]", tag, true, &capitals), "[Mine] [mine]");
}

TEST(NamingPattern, CompilationValues)
{
    // The expected text has three parts: the value shown by [compilation], then the [IFCOMP] and
    // [IF!COMP] results, of which exactly one is filled. "Yes" and "2" are shown as "1", while
    // "true" and the negative values keep their spelling.
    const std::pair<const wchar_t*, const char*> rows[] = {
        {L"Yes", "1|c|"}, {L"2", "1|c|"}, {L"true", "true|c|"}, {L"0", "0||n"},
        {L"no", "no||n"}, {L"FALSE", "FALSE||n"}, {L"", "||n"},
    };
    for (const auto& [value, expected] : rows) {
        NTag tag = MakeTag({{L"compilation", value}});
        EXPECT_EQ(Expand(L"[compilation]|[IFCOMP]c[]|[IF!COMP]n[]", tag), expected) << XStr(value).UTF8();
    }
}

TEST(NamingPattern, Functions)
{
    // The values are picked for their edges: a comma inside the artist, two genres, a disc total
    // above 1 for [IFMULTI], a folder with a slash at both ends, and date parts of one digit to
    // show the padding.
    const Fields tag = {{L"artist", L"a,bcd"},
                        {L"year", L"2024"},
                        {L"genre", L"Pop\rRock"},
                        {L"disc", L"1/2"},
                        {L"origpath", L"/Music/Artist/Album/"},
                        {L"source_date", L"2024,3,5,7,8,9,45"}};
    // Some results need working out. [GRAB]2,3 takes positions 2 to 3 counted from 1, and an end
    // of 0 means up to the end. [FRONTFOLDER]1 is empty because the piece before the leading "/"
    // counts as the first, so "Music" is number 2. [GROUP]5 on "Zebra" gives "z-z", since blocks
    // of five from "a" end at "y". In [SOURCE_DATE]mmss the middle "ms" is read as milliseconds,
    // giving month 3, 045 and second 9: "30459".
    Check({
        // Calls go from the rightmost (innermost) out; one without "[]" ends the step.
        {L"[UPPER]abc[] [LOWER]x", tag, "[UPPER]abc[] [LOWER]x"},
        {L"[UPPER][LOWER]AbC[][]", tag, "ABC"},
        {L"[RIGHT]2,[year][] [RIGHT]9,[artist][] x[RIGHT]abc[]x", tag, "24 a,bcd xx"},
        {L"[RIGHT]4,[artist][]", tag, ",bcd"},
        {L"[GRAB]2,3,abcdef[] [GRAB]2,0,abcdef[] x[GRAB]0,3,abc[]x", tag, "bc bcdef xx"},
        {L"[DEL]2,3,abcdef[] [DEL]2,0,abcdef[] [DEL]0,2,abc[] [DEL]3,2,abc[] [DEL]2,9,abc[]", tag, "adef a abc abc a"},
        {L"[TRIM]  a b  []", tag, "a b"},
        {L"[SETLEN]2,0,0,abc[]|[SETLEN]5,0,0,ab[]|[SETLEN]3,48,0,7[]|[SETLEN]4,0,95,ab[]|[SETLEN]-1,0,0,ab[]|"
         L"[SETLEN]3,-5,0,7[]",
         tag, "ab|ab   |007|ab__|ab|7  "},
        {L"[MAXLENGTH]3,[artist][]|[MAXLENGTH]-1,abc[]", tag, "a,b|abc"},
        {L"[IFMULTI]multi[][IF!MULTI]single[]", tag, "multi"},
        {L"[IFMULTI]multi[][IF!MULTI]single[]", {{L"disc", L"1"}}, "single"},
        {L"[IFEQUALS]genre,rock,yes[]|[IF!EQUALS]genre,Jazz,not_COMMA_ jazz[]|[IFEQUALS]x,X,same[]", tag,
         "yes|not, jazz|same"},
        {L"[IFVALUE][tag]genre[],has,none[]|[IFVALUE][mood],has,none[]|[ifvalue]year,[year],-[]", tag, "has|none|2024"},
        {L"[TRIMFIRSTFOLDER]/a/b[]|[TRIMFIRSTFOLDER]a/b/c[]|[TRIMFIRSTFOLDER]a/b/[]", tag, "a/b|b/c|b"},
        {L"[TRIMLASTFOLDER]a/b/c[]|[TRIMLASTFOLDER]a/b/[]|[TRIMLASTFOLDER]abc[]", tag, "a/b/|a/|abc"},
        {L"[FRONTFOLDER]2[]-[BACKFOLDER]2[]-[FRONTFOLDER]1[]-[BACKFOLDER]1[]-[FRONTFOLDER]9[]", tag,
         "Music-Album---"},
        {L"[REPLACE]the,A,The Band the[]|[REPLACE]x,y,[artist][]", tag, "A Band A|a,bcd"},
        {L"[WORD]Blue Sky,5[]|[WORD]Red; Green; Blue,1[]|[WORD]a  b c,2[]|[WORD]a b,0[]", tag, "Blue Sky|Red|a  b|a b"},
        {L"[GROUP]3,Bluebird[]|[GROUP]5,Zebra[]|[GROUP]1,Bluebird[]|[GROUP]2,9 lives[]|[GROUP]2,!x[]|[GROUP]2,[]", tag,
         "a-c|z-z|b|0-9|@|@"},
        {L"[SPLIT]a-b-c,-,2[]|x[SPLIT]a-b,-,5[]x|[SPLIT][artist],_COMMA_,1[]", tag, "b|xx|a,bcd"},
        {L"[SOURCE_DATE]mmss[]|[SOURCE_DATE]yyyy-mm-dd hh.xx.ss[]|[SOURCE_DATE]yy d,h[]", tag,
         "30459|2024-03-05 07.08.09|24 5"},
        {L"x[SOURCE_DATE]yyyy[]x", {{L"source_date", L"2024,3"}}, "xx"},
        {L"[upper]x[]", tag, "X"},
    });
}

// Whatever the values hold, the result stays a path inside the folder the
// pattern names: no "..", no absolute path, no control characters, no
// component over 255 bytes.
TEST(NamingPattern, HostileValuesStayInside)
{
    // One byte per character, so 300 characters are 300 bytes and over the limit.
    const std::wstring longAscii(300, L'x');
    // Two bytes per character: 200 characters stay below 255 but make 400 bytes, which a limit
    // counted in characters would let pass.
    const std::wstring longAccents(200, L'\u00e9');
    // A null expectation leaves a row to the general checks in the loop below; the exact text of
    // those two long rows is compared at the end of the test.
    struct Case {
        const wchar_t* pattern;
        Fields fields;
        const char* expected;      // file-name mode
        const char* expectedFree;  // values may bring "/"
    };
    // Two rows show why the finished component has to be judged and not the single value: "." and
    // "." from two fields join to "..", and [GRAB]1,2 cuts ".." out of "..hidden". Both must end
    // as "_". A backslash stays in free mode because it is an ordinary file name character here.
    // The literal is split after \x01 since a following "c" would be read as part of the hex
    // escape.
    const Case cases[] = {
        {L"[artist]/[album]/[title]", {{L"artist", L"A"}, {L"album", L".."}, {L"title", L"T"}}, "A/_/T", "A/_/T"},
        {L"[artist]/[album]/[title]", {{L"artist", L"A"}, {L"album", L"."}, {L"title", L"T"}}, "A/_/T", "A/_/T"},
        {L"[artist]/[album]/[title]", {{L"artist", L"A"}, {L"title", L"T"}}, "A/T", "A/T"},
        {L"[artist]/[album]/[title]", {{L"album", L"Al"}, {L"title", L"T"}}, "_/Al/T", "_/Al/T"},
        {L"[artist][album]/x", {{L"artist", L"."}, {L"album", L"."}}, "_/x", "_/x"},
        {L"[artist]", {{L"artist", L"/"}}, "-", "_/"},
        {L"[artist].mp3", {{L"artist", L"../../etc/passwd"}}, "..-..-etc-passwd.mp3", "_/_/etc/passwd.mp3"},
        {L"[artist]", {{L"artist", L"/etc/cron.d/x"}}, "-etc-cron.d-x", "_/etc/cron.d/x"},
        {L"[artist]", {{L"artist", L"\\..\\..\\x"}}, "-..-..-x", "\\..\\..\\x"},
        {L"[tag]title[]/x", {{L"title", L".."}}, "_/x", "_/x"},
        {L"[GRAB]1,2,[title][]/x", {{L"title", L"..hidden"}}, "_/x", "_/x"},
        {L"[artist]", {{L"artist", L"a\tb\x01" L"c\x7f\u0085"}}, "abc", "abc"},
        {L"[artist]", {{L"artist", L"\x01\x02"}}, "_", "_"},
        {L"x[artist]", {{L"artist", longAscii}}, nullptr, nullptr},
        {L"[artist]/[title]", {{L"artist", longAccents}, {L"title", L"t"}}, nullptr, nullptr},
        // Path fields keep their "/" in file-name mode, but not their "..".
        {L"[subpath]/[title]", {{L"subpath", L"../../x"}, {L"title", L"T"}}, "_/_/x/T", "_/_/x/T"},
        {L"[origpath][title]", {{L"origpath", L"/a/../../etc/"}, {L"title", L"T"}}, "/a/_/_/etc/T", "/a/_/_/etc/T"},
        // The pattern's own shape stays.
        {L"[origpath]../MP3/[title]", {{L"origpath", L"/Music/A/"}, {L"title", L"T"}}, "/Music/A/../MP3/T",
         "/Music/A/../MP3/T"},
        {L"[origpath]/[title]", {{L"origpath", L"/Music/A/"}, {L"title", L"T"}}, "/Music/A/T", "/Music/A/T"},
        {L"[TRIMLASTFOLDER][origpath][][title]", {{L"origpath", L"/Music/A/"}, {L"title", L"T"}}, "/Music/T",
         "/Music/T"},
        {L"/out/./[artist]/", {{L"artist", L"A"}}, "/out/./A/", "/out/./A/"},
        {L"", {{L"artist", L"A"}}, "", ""},
    };
    for (const Case& c : cases) {
        NTag tag = MakeTag(c.fields);
        for (bool fileNameMode : {true, false}) {
            std::string out = Expand(c.pattern, tag, fileNameMode);
            const char* expected = fileNameMode ? c.expected : c.expectedFree;
            if (expected) {
                EXPECT_EQ(out, expected) << XStr(c.pattern).UTF8() << " file-name mode " << fileNameMode;
            }
            // Every component is short, free of control characters and no
            // way up unless the pattern wrote it.
            size_t start = 0;
            // Walks the components between slashes, including the empty ones at a leading or
            // trailing "/".
            for (;;) {
                size_t slash = out.find('/', start);
                std::string part = out.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                EXPECT_LE(part.size(), 255u) << out;
                // Only the row with "[origpath]../MP3" writes ".." itself and is let off this
                // check.
                if (!XStr(c.pattern).Find(L"..")) {
                    EXPECT_NE(part, "..") << out;
                }
                // unsigned char keeps UTF-8 bytes from 0x80 up positive; as signed values they
                // would fall below 0x20. Control characters from 0x7F on pass this check and are
                // covered by the row that expects "abc".
                for (unsigned char ch : part)
                    EXPECT_GE(ch, 0x20) << out;
                if (slash == std::string::npos)
                    break;
                start = slash + 1;
            }
            if (out.size() && out[0] == '/') {
                EXPECT_TRUE(c.pattern[0] == L'/' || XStr(c.pattern).Find(L"[origpath]")) << out;
            }
        }
    }
    // A zero unit inside a value (a reader that kept one) is dropped, not
    // taken for the end of the text.
    NTag zero;
    // The explicit length carries the text past the inner zero. Without the zero it reads "ab/..",
    // where file-name mode turns the "/" into "-" and leaves one plain name, while free mode has a
    // real ".." component to replace.
    zero.Add(L"artist", L"")->Value.Assign(L"a\0b/..", 7);
    EXPECT_EQ(Expand(L"[artist]", zero, true), "ab-..");
    EXPECT_EQ(Expand(L"[artist]", zero, false), "ab/_");

    NTag ascii = MakeTag({{L"artist", longAscii}});
    // The literal "x" counts too: 1 + 254 bytes fill the 255, and the other 46 characters of the
    // value are cut.
    EXPECT_EQ(Expand(L"x[artist]", ascii, true), "x" + std::string(254, 'x'));
    NTag accents = MakeTag({{L"artist", longAccents}, {L"title", L"t"}});
    std::string twoByte;
    for (int i = 0; i < 127; ++i)
        twoByte += "\xc3\xa9";   // 254 bytes: one more would pass 255
    EXPECT_EQ(Expand(L"[artist]/[title]", accents, true), twoByte + "/t");
}

// Runaway patterns stop instead of eating memory or time.
TEST(NamingPattern, RunawayPatternsAreBounded)
{
    // The track number becomes the length argument of [SETLEN], so a field of the tag alone asks
    // for two billion characters of padding.
    NTag tag = MakeTag({{L"track", L"2000000000"}});
    std::string padded = Expand(L"[SETLEN][track],0,0,x[]", tag);
    EXPECT_EQ(padded, "x" + std::string(254, ' '));
    // Each level turns every "a" into eight, so twelve levels would make 8^12, about 68.7 billion
    // characters. Cutting the finished component to 255 bytes would come too late; the growth has
    // to be held down while the levels are evaluated.
    std::wstring nested;
    for (int i = 0; i < 12; ++i)
        nested += L"[REPLACE]a,aaaaaaaa,";
    nested += L"a";
    for (int i = 0; i < 12; ++i)
        nested += L"[]";
    EXPECT_EQ(Expand(nested.c_str(), tag), std::string(255, 'a'));
}

TEST(NamingPattern, PreparingOperations)
{
    NTag tag;
    AddLengthFields(tag, 0);
    EXPECT_EQ(tag.Count(), 0);
    // 3723004 ms is 1 h 2 min 3 s and 4 ms. The seconds are cut, not rounded, and length_mmss
    // gains an hour part once there is a full hour.
    AddLengthFields(tag, 3723004);
    EXPECT_EQ(tag.Dump().UTF8(), std::string("length: 3723004\r\nlength_seconds: 3723\r\n"
                                             "length_mmss: 1.02.03\r\nlength_hhmmss: 01.02.03"));
    NTag shortTag;
    // 61500 ms is cut to 61 s. Below an hour length_mmss has no hour part and no leading zero,
    // while length_hhmmss keeps all three parts at two digits.
    AddLengthFields(shortTag, 61500);
    EXPECT_EQ(Expand(L"[length_mmss]|[length_hhmmss]|[length_seconds]", shortTag), "1.01|00.01.01|61");

    NTag dates;
    // The third number, 2, is the day of the week and is left out of source_date, so the day that
    // follows the month there is the 5.
    AddDateFields(dates, STSystemTime{2024, 3, 2, 5, 7, 8, 9, 45});
    EXPECT_EQ(Value(dates, L"source_date"), "2024,3,5,7,8,9,45");
    // The clock is read again after the fields were made, so only the shape of date and time can
    // be checked. The year may differ by 1 in case midnight of New Year falls between the two
    // readings.
    tm now = GetLocalTimeNow();
    EXPECT_TRUE(std::regex_match(Value(dates, L"date"), std::regex(R"(\d{4}-\d\d-\d\d)")));
    EXPECT_TRUE(std::regex_match(Value(dates, L"time"), std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(Value(dates, L"day_of_week"), std::regex(R"([0-6])")));
    EXPECT_NEAR(std::stoi(Value(dates, L"now_year")), now.tm_year + 1900, 1);

    cztest::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    cztest::WriteFile(dir / "song.flac", "x");
    NTag fileDates;
    AddFileDateFields(fileDates, XStr(dir / "song.flac"));
    // The creation time of the new file is not known in advance, hence a pattern with unpadded
    // parts and not a fixed text.
    EXPECT_TRUE(std::regex_match(Value(fileDates, L"source_date"), std::regex(R"(\d{4},\d+,\d+,\d+,\d+,\d+,\d+)")))
        << Value(fileDates, L"source_date");
    // "-", an empty path and a missing file each leave source_date out, but the now fields must
    // still be there.
    for (const char* path : {"-", "", "/no/such/file.flac"}) {
        NTag none;
        AddFileDateFields(none, XStr(path, true));
        EXPECT_EQ(none.IndexOf(L"source_date"), -1) << path;
        EXPECT_NE(none.IndexOf(L"date"), -1) << path;
    }

    // The source-path fields are ours, not whatever the file's tag says.
    NTag origin = MakeTag({{L"ORIGPATH", L"/etc/"}, {L"origfilename", L"../x"}});
    AddOriginFields(origin, XStr(L"/Music/A/song.flac"));
    // Comparing the whole dump shows that the old fields are gone and not merely joined by new
    // ones, although ORIGPATH was written in capitals.
    EXPECT_EQ(origin.Dump().UTF8(), std::string("origpath: /Music/A/\r\norigfilename: song"));
    NTag bare;
    AddOriginFields(bare, XStr(L"song.flac"));
    // A path without "/" has no folder part, so origpath is absent and not set to an empty text.
    EXPECT_EQ(bare.Dump().UTF8(), std::string("origfilename: song"));
}

TEST(NamingPattern, UniqueCounterIsDistinctAcrossProcesses)
{
    // The counter is persistent, so its start value is unknown and every later check is relative
    // to it.
    uint32_t before = XRegistry::GetDWORD(L"Unique");
    NTag tag = MakeTag({{L"unique", L"7"}});
    AddUniqueField(tag);
    AddUniqueField(tag);
    // Two calls raise the counter by 2 but leave a single field with the latest number; the "7"
    // from the tag is replaced.
    EXPECT_EQ(tag.Dump().UTF8(), "unique: " + std::to_string(before + 2));
    EXPECT_EQ(XRegistry::GetDWORD(L"Unique"), before + 2);

    // Four processes drawing 15 numbers each must come to 60 different ones.
    constexpr int kChildren = 4, kEach = 15;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = cztest::ForkAlone();
        if (pid == 0) {
            // The child only writes; the read end belongs to the parent.
            close(fds[0]);
            for (int i = 0; i < kEach; ++i) {
                NTag t;
                AddUniqueField(t);
                uint32_t v = uint32_t(t.GetValue(L"unique").ToInt64());
                // Four bytes are far below PIPE_BUF, so each write is atomic and numbers from
                // different children cannot mix. The 240 bytes in total also fit into the pipe
                // before the parent starts to read.
                if (write(fds[1], &v, sizeof v) != sizeof v)
                    _exit(2);
            }
            // _exit leaves without running the exit handlers and static destructors copied from
            // the test process.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent has to drop its own write end, otherwise read would wait forever after the last
    // child has gone.
    close(fds[1]);
    std::set<uint32_t> seen;
    uint32_t v;
    // Ends when read returns 0, that is when every child has exited and its write end is closed.
    while (read(fds[0], &v, sizeof v) == sizeof v)
        EXPECT_TRUE(seen.insert(v).second) << "number " << v << " handed out twice";
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        // Collects every child and its status, so a failed write (exit code 2) shows up here as
        // well as in the count.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(seen.size(), size_t(kChildren * kEach));
    // The counter moved by exactly one per call: no increment was lost to another process and none
    // was skipped.
    EXPECT_EQ(XRegistry::GetDWORD(L"Unique"), before + 2 + kChildren * kEach);
}

TEST(NamingPattern, HelpTextAndTokenList)
{
    XStr help;
    // Mixed case is used on purpose: the help shows functions in capitals with their brackets and
    // fields without them. The "{_._}" part leaves no trace in the output.
    NamingTokenHelp(help, L"[Artist] - [upper][title][]{_._}");
    // The three runs for a field, a function and plain text. Every label is followed by the plain
    // run, so a colour does not spill into the text behind it.
    const std::string field = "_RGB_-RGB-000-000-120", fn = "_RGB_-RGB-000-120-000", plain = "_RGB_-RGB-000-000-000";
    EXPECT_EQ(std::string(help.UTF8()), field + "Artist" + plain + " - " + fn + "[UPPER]" + plain + field + "Title" +
                                            plain + fn + "[]" + plain);
    // Reading the marks back must give the bare text, which proves that they are well formed for
    // the display side.
    SNAttributedText shown = SNStringTools::importColorsW(help.p);
    EXPECT_EQ(shown.PlainText(), "Artist - [UPPER]Title[]");

    // Fields set by the preparing operations, such as [unique], [date] and [origpath], do not need
    // the file's tag. [length] counts as needing it although [length_seconds] does not. Functions
    // that look into the tag themselves, such as [IFMULTI], count even without a field token,
    // while [UPPER] around plain text does not.
    const std::pair<const wchar_t*, bool> rows[] = {
        {L"[ARTIST] - x", true},  {L"[length]", true},     {L"[TAG]x[]", true},     {L"[ifvalue]a,b,c[]", true},
        {L"[IFMULTI]x[]", true},  {L"[unique]", false},    {L"[length_seconds]", false}, {L"[date] [origpath]", false},
        {L"plain text", false},   {L"[title sort]", false}, {L"[UPPER]x[]", false},
    };
    for (const auto& [pattern, expected] : rows)
        EXPECT_EQ(NamingTokenList(pattern), expected) << XStr(pattern).UTF8();
}

} // namespace
