/*
 * Checks how column specs become SQL columns, and how the index, name list and tag files of a
 * library become the rows of uMediaTable. The database tests share a fixture: a test writes a
 * small library with LibraryFilesWriter, Build reads it into db, and SQL or the lookup calls then
 * show the result. Columns such as title hold their text in the row, while a "t_" column holds an
 * index into a value table, which ValueOf turns back into text. The library, the spec file and the
 * settings must be in place before Build, and a later Build on the same db replaces the table.
 */
#include "library/query/MediaLibDatabase.h"

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "library/query/tests/QueryTestSupport.h"
#include "library/tests/LibraryTestSupport.h"
#include "tags/model/NTag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using querytest::LibraryFilesWriter;
using querytest::Query;
using querytest::Rows;
using querytest::Tags;
using querytest::Utf8;
using querytest::Value;

// ------------------------------------------------------------ column specs

TEST(ColumnSpecs, EverySpecIsCheckedBeforeItReachesSql)
{
    // Names are compared after expansion and without regard to case. "t_artist,3" makes t_artist
    // and t_artist1 to t_artist3, so a later "t_artist2" collides; "a b" becomes a_s_b, so a later
    // "a_s_b" collides too.
    struct Case {
        const char* name;
        // Kept with its length, because one case has a NUL byte inside the name. As a plain C
        // string that text would end after "tit" and the case would test something else.
        std::string text;
        int specs;               // -1: refused
        const char* message;     // part of the refusal
    } cases[] = {
        {"built-in line", "title,0,NVARCHAR(150)", 1, ""},
        {"parts trimmed, type any case", " year , 0 , integer \r\nt_album artist,3,INTEGER", 2, ""},
        {"UTF-8 mark, LF ends", "\xEF\xBB\xBFtitle,0,TEXT\ntrack,0,VARCHAR(10)\n", 2, ""},
        {"read up to the first empty line", "title,0,TEXT\n\nwhat follows, is not read", 1, ""},
        {"nothing but blanks", " \r\n\t\n", 0, ""},
        {"too few parts", "title,0", -1, "line 1: a column needs a name, a value count and a type"},
        {"quote in the name", "ok,0,TEXT\nti\"tle,0,TEXT", -1, "line 2: the column name \"ti\"tle\" may hold only"},
        {"statement in the name", "x); DROP TABLE uMediaTable; --,0,TEXT", -1, "the column name"},
        {"NUL inside the name", std::string("tit\0le,0,TEXT", 13), -1, "the column name"},
        {"letter outside ASCII", "t\xC3\xAFtle,0,TEXT", -1, "the column name"},
        {"statement in the type", "x,0,TEXT); ATTACH DATABASE 'a' AS b; --", -1, "the column type"},
        {"type with a comment", "x,0,INTEGER -- c", -1, "the column type"},
        {"overlong length", "x,0,VARCHAR(123456)", -1, "the column type"},
        {"negative count", "x,-1,TEXT", -1, "the value count \"-1\" is not a number from 0 to 99"},
        {"count too large", "x,100,TEXT", -1, "the value count"},
        {"count not decimal", "x,1e1,TEXT", -1, "the value count"},
        {"same name in other case", "title,0,TEXT\r\nTITLE,0,TEXT", -1, "line 2: the column \"TITLE\" is already"},
        {"extra column meets a spec", "t_artist,3,INTEGER\nt_artist2,0,INTEGER", -1, "\"t_artist2\" is already"},
        {"space form meets a spec", "a b,0,TEXT\na_s_b,0,TEXT", -1, "\"a_s_b\" is already"},
        {"fixed column", "ArtIndex,0,INTEGER", -1, "\"ArtIndex\" is already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ColumnSpec> specs;
        XStrList lines;
        XStr error;
        // The vectors and the error are new for each case, so nothing left by an earlier case can
        // satisfy the checks below.
        const bool ok = ParseColumnSpecs(c.text.data(), c.text.size(), specs, lines, error);
        EXPECT_EQ(ok, c.specs >= 0) << Utf8(error);
        if (c.specs >= 0) {
            EXPECT_EQ(int(specs.size()), c.specs);
            // Each accepted spec has its source line in the second list, so both lists have the
            // same length. Blank lines and text after the first empty line add to neither.
            EXPECT_EQ(lines.Count(), c.specs);
        } else {
            EXPECT_TRUE(specs.empty());
            EXPECT_NE(Utf8(error).find("\"IDTagDatabaseFields.txt\""), std::string::npos) << Utf8(error);
            EXPECT_NE(Utf8(error).find(c.message), std::string::npos) << Utf8(error);
        }
    }

    // More than 1000 columns in all.
    std::string many;
    for (int i = 0; i < 11; ++i)
        many += "c" + std::to_string(i) + ",99,INTEGER\n";
    std::vector<ColumnSpec> specs;
    XStrList lines;
    XStr error;
    EXPECT_FALSE(ParseColumnSpecs(many.data(), many.size(), specs, lines, error));
    EXPECT_NE(Utf8(error).find("line 10: the table would have more than 1000 columns"), std::string::npos);
}

TEST(ColumnSpecs, NamesAndMultiValueTexts)
{
    // Number 0 stands for the plain name, and higher numbers are appended to it. A space becomes
    // "_s_", so the result holds no character that the quoting below refuses.
    EXPECT_EQ(Utf8(SqlColumnName(XStr(L"t_album artist"), 0)), "t_album_s_artist");
    EXPECT_EQ(Utf8(SqlColumnName(XStr(L"t_album artist"), 3)), "t_album_s_artist3");
    EXPECT_EQ(Utf8(SqlQuotedColumn(XStr(L"t_album_s_artist3"))), "\"t_album_s_artist3\"");
    // A name that does not fit gives an empty text instead of an escaped one. "a b" is refused as
    // well, because this call expects the SQL form, in which the space is already "_s_".
    for (const wchar_t* bad : {L"", L"a b", L"a\"b", L"a;b", L"x'"})
        EXPECT_TRUE(SqlQuotedColumn(XStr(bad)).IsEmpty()) << XStr(bad).UTF8();

    EXPECT_EQ(Utf8(FirstValue(XStr(L"A\rB\rC"))), "A");
    EXPECT_EQ(Utf8(NthValue(XStr(L"A\rB\rC"), 1)), "B");
    EXPECT_EQ(Utf8(NthValue(XStr(L"A\rB\rC"), 2)), "C");
    // Positions count from 0. One past the last value gives an empty text, not an error and not
    // the last value again.
    EXPECT_EQ(Utf8(NthValue(XStr(L"A\rB\rC"), 3)), "");
    // An empty part keeps its position: number 1 is the gap between the two separators, and "C"
    // stays number 2.
    EXPECT_EQ(Utf8(NthValue(XStr(L"A\r\rC"), 1)), "");
    XStr name, count, type;
    // The commas after the second one belong to the type, which is why DECIMAL(4,2) comes out
    // whole.
    EXPECT_TRUE(SplitColumnSpec(XStr(L"n,1,DECIMAL(4,2)"), name, count, type));
    EXPECT_EQ(Utf8(name) + "|" + Utf8(count) + "|" + Utf8(type), "n|1|DECIMAL(4,2)");
    EXPECT_FALSE(SplitColumnSpec(XStr(L"n,1"), name, count, type));

    // A value of a result row by its column's name, as the row callback
    // gets them: NULL reads as empty, a name the row lacks (names compare
    // exactly) as "{arg_no_exist}".
    char title[] = "title", album[] = "t_album", nothing[] = "n", a[] = "A", u[] = "\xC3\x9Cn\xC3\xAF", seven[] = "7";
    // "title" is there twice on purpose. The first match wins, so the lookup gives the value in u
    // and not the "A" of the last column.
    char* names[] = {title, album, nothing, title};
    char* values[] = {u, seven, nullptr, a};
    const struct {
        const char* name;
        // The lookup must stay within this count and not within the arrays: with 1 column
        // "t_album" is not found although names[1] holds it, and with 0 nothing is found.
        int columns;
        const char* value;
    } args[] = {
        {"title", 4, "\xC3\x9Cn\xC3\xAF"}, {"t_album", 4, "7"},  {"n", 4, ""},
        {"TITLE", 4, "{arg_no_exist}"},    {"t_alb", 4, "{arg_no_exist}"}, {"", 4, "{arg_no_exist}"},
        {"t_album", 1, "{arg_no_exist}"},  {"title", 0, "{arg_no_exist}"},
    };
    for (const auto& c : args)
        EXPECT_EQ(Utf8(LookupNamedArg(XStr(c.name, true), values, names, c.columns)), c.value)
            << c.name << " of " << c.columns;

    std::vector<ColumnSpec> specs;
    XStrList lines;
    BuiltInColumnSpecs(specs, lines);
    // The built-in specs expand to 27 columns, which with the five fixed ones makes 32. A spec
    // with count 3, such as t_artist, gives four of them. Columns from specs are quoted, fixed
    // ones are not.
    EXPECT_EQ(Utf8(CreateTableSql(specs)),
              "CREATE TABLE uMediaTable( iId INTEGER PRIMARY KEY AUTOINCREMENT, FileIndexIDX INTEGER, FileModTime "
              "INTEGER, FileCreateTime INTEGER, ArtIndex INTEGER, \"title\" NVARCHAR(150), \"t_artist\" INTEGER, "
              "\"t_artist1\" INTEGER, \"t_artist2\" INTEGER, \"t_artist3\" INTEGER, \"t_album_s_artist\" INTEGER, "
              "\"t_album_s_artist1\" INTEGER, \"t_album_s_artist2\" INTEGER, \"t_album_s_artist3\" INTEGER, "
              "\"t_album\" INTEGER, \"t_genre\" INTEGER, \"t_genre1\" INTEGER, \"t_genre2\" INTEGER, \"t_genre3\" "
              "INTEGER, \"year\" INTEGER, \"track\" NVARCHAR(10), \"disc\" NVARCHAR(10), \"t_composer\" INTEGER, "
              "\"t_composer1\" INTEGER, \"t_composer2\" INTEGER, \"t_composer3\" INTEGER, \"t_conductor\" INTEGER, "
              "\"compilation\" INTEGER, \"t_style\" INTEGER, \"t_style1\" INTEGER, \"t_style2\" INTEGER, "
              "\"t_style3\" INTEGER);");
}

// ------------------------------------------------------------ builds

class QueryDatabase : public ::testing::Test {
protected:
    // Declared before the database and the readers, so it is constructed first and destroyed last.
    // The tests keep their spec file and scratch files under it.
    libtest::Profile profile;
    clMediaLibDatabase db;
    // Handed to each Build and used again by the test that reads single records afterwards.
    DatabaseFileReader art, tags;

    // With no error pointer the build is expected to succeed without a message, and the text is
    // reported if it does not. With one, the caller judges the outcome. The check in here does not
    // end the test, so callers that go on to read rows wrap the call in ASSERT_TRUE.
    bool Build(std::string* error = nullptr, XEvent* abort = nullptr)
    {
        XStr message;
        const bool ok = db.Build(abort, message, art, tags);
        if (error)
            *error = message.UTF8();
        else
            EXPECT_TRUE(ok && message.IsEmpty()) << message.UTF8();
        return ok;
    }
    // Takes the index as the text a query row holds, for example "4" from t_artist. The text must
    // be a number: std::stoul throws on an empty text or on "<null>".
    std::string ValueOf(const wchar_t* table, const std::string& index)
    {
        return Utf8(db.ValueText(table, uint32_t(std::stoul(index))));
    }
};

// Of four records the failed and the unlisted one make no row. The rows are numbered without gaps,
// while FileIndexIDX keeps the position in the file index, so row 2 points at record 3.
TEST_F(QueryDatabase, OneRowPerProcessedListedFile)
{
    LibraryFilesWriter w;
    LibraryFilesWriter::Options failed, unlisted, stamps;
    failed.State = kFileStateFailed;
    unlisted.Listed = false;
    stamps.ModTime = 133000000000000000ull;
    stamps.CreateTime = 132000000000000000ull;
    w.Add(XStr(L"/music/A/01 First.wav"), Tags({{L"Title", L"First"}}), "", nullptr, nullptr, stamps);
    w.Add(XStr(L"/music/A/02 Broken.wav"), Tags({{L"Title", L"Broken"}}), "", nullptr, nullptr, failed);
    w.Add(XStr(L"/music/A/03 Gone.wav"), Tags({{L"Title", L"Gone"}}), "", nullptr, nullptr, unlisted);
    w.Add(XStr(L"/music/B/01 First.wav"), NTag());
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());

    // The second row has the writer's default times, a round base plus the file's key: key 4 gives
    // the final 4 in both. The title of a file without tags is empty text and not NULL, which
    // Query would show as "<null>".
    EXPECT_EQ(Query(db, L"SELECT iId, FileIndexIDX, FileModTime, FileCreateTime, ArtIndex, title FROM uMediaTable "
                        L"ORDER BY iId"),
              (Rows{{"1", "0", "133000000000000000", "132000000000000000", "0", "First"},
                    {"2", "3", "130000000000000004", "120000000000000004", "0", ""}}));
    // The name-sorted list: equal names keep their order; a path is found
    // exactly as it is (another case names another file).
    ASSERT_EQ(db._FileNameToDB.Count(), 2);
    // FindFile answers with a position in the sorted list and not with a record number. The file
    // under B is found at 1, and the entry there leads on to record 3.
    EXPECT_EQ(db.FindFile(XStr(L"/music/A/01 First.wav")), 0u);
    EXPECT_EQ(db.FindFile(XStr(L"/music/B/01 First.wav")), 1u);
    EXPECT_EQ(db.FindFile(XStr(L"/MUSIC/b/01 first.WAV")), clMediaLibDatabase::kNone);
    EXPECT_EQ(db._FileNameToDB.GetSorted(1)->FileIndexIDX, 3u);
    EXPECT_EQ(db.FindFile(XStr(L"/music/A/03 Gone.wav")), clMediaLibDatabase::kNone);
    EXPECT_EQ(db.FindFile(XStr(L"/music/C/01 First.wav")), clMediaLibDatabase::kNone);
    // This answer is a position in the list of file names. That list holds the keys 1, 2 and 4, so
    // key 4 is at 2 although its record is number 3. Key 3 was never listed and is not found.
    EXPECT_EQ(db.FindFileIndexByKey(4), 2u);
    EXPECT_EQ(db.FindFileIndexByKey(3), clMediaLibDatabase::kNone);

    // A record that is not processed reads as nothing.
    uint32_t artIndex = 7;
    NTag t, p;
    STSnAudioInfo info;
    EXPECT_FALSE(db.ReadFileRecord(*db.FileIndex.GetAt(1), art, tags, artIndex, t, p, info));
    // The variable held 7 before the call, so this shows that a refused record resets it and
    // leaves no stale index behind.
    EXPECT_EQ(artIndex, clMediaLibDatabase::kNone);
    EXPECT_TRUE(db.ReadFileRecord(*db.FileIndex.GetAt(0), art, tags, artIndex, t, p, info));
    EXPECT_EQ(Utf8(t.GetValue(L"Title")), "First");
}

TEST_F(QueryDatabase, ValueTablesShareValuesAndLinkAlbumsToArtists)
{
    LibraryFilesWriter w;
    // Two artists in one field; count-0 columns keep both, joined by "; ".
    w.Add(XStr(L"/m/1.wav"), Tags({{L"Artist", L"Ann\rBo"}, {L"Album", L"Tides"}, {L"Album Artist", L"Ann"},
                                   {L"Genre", L"Jazz\rBlues"}, {L"Conductor", L"Cy\rDi"}, {L"Year", L"2004-05-06"},
                                   {L"Title", L"It's mine"}, {L"Compilation", L"1"}}));
    // The same album by another artist; the artist in another case.
    w.Add(XStr(L"/m/2.wav"), Tags({{L"Artist", L"ann"}, {L"Album", L"TIDES"}, {L"Genre", L"jazz"}, {L"Year", L"99"}}));
    w.Add(XStr(L"/m/3.wav"), Tags({{L"Artist", L"Eve"}, {L"Album", L"Tides"}, {L"Compilation", L"0"}}));
    // The same text with a sort text is another value.
    w.Add(XStr(L"/m/4.wav"), Tags({{L"Artist", L"Ann"}, {L"Artist Sort", L"Ann, the"}}));
    w.Add(XStr(L"/m/5.wav"), NTag());
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());

    // Values get their index in the order they first appear, from 1 on, and 0 means no value. The
    // artists here become Ann 1, Bo 2, Eve 3, Ann with a sort text 4 and the placeholder 5.
    const Rows rows = Query(db, L"SELECT t_artist, t_artist1, t_artist2, t_artist3, t_album, t_genre, t_genre1, "
                                L"t_conductor, year, title, compilation, t_album_s_artist, t_composer, t_style "
                                L"FROM uMediaTable ORDER BY iId");
    ASSERT_EQ(rows.size(), 5u);
    // Artist has three extra columns, so "Ann" and "Bo" get an index each and the rest stay 0.
    // Conductor has none, so both names share the single index 1. The date is cut to its year.
    // Composer and style are missing and point at their placeholders, the first values of their
    // tables.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "2", "0", "0", "1", "1", "2", "1", "2004", "It's mine", "1",
                                                  "1", "1", "1"}));
    EXPECT_EQ(rows[1][0], "1");  // "ann" shares "Ann"
    EXPECT_EQ(rows[1][4], "1");  // "TIDES" shares "Tides"
    EXPECT_EQ(rows[1][5], "1");
    EXPECT_EQ(rows[1][8], "99");
    EXPECT_EQ(rows[2][10], "0");
    EXPECT_EQ(rows[3][0], "4");  // "Ann" with a sort text: a value of its own (Eve is 3)
    EXPECT_EQ(ValueOf(L"t_artist", rows[3][0]), "Ann");
    // The first spelling is kept: the second file's "ann" uses this entry without changing its
    // text.
    EXPECT_EQ(ValueOf(L"t_artist", "1"), "Ann");
    EXPECT_EQ(ValueOf(L"t_album", "1"), "Tides");
    EXPECT_EQ(ValueOf(L"t_conductor", rows[0][7]), "Cy; Di");
    // A file without tags: the placeholders, an empty title, 0 for year and
    // compilation.
    EXPECT_EQ(ValueOf(L"t_artist", rows[4][0]), "(Unknown Artist)");
    EXPECT_EQ(ValueOf(L"t_album", rows[4][4]), "(Unknown Album)");
    EXPECT_EQ(ValueOf(L"t_genre", rows[4][5]), "(Unknown Genre)");
    EXPECT_EQ(ValueOf(L"t_conductor", rows[4][7]), "(Unknown Conductor)");
    EXPECT_EQ(ValueOf(L"t_composer", rows[4][12]), "(Unknown Composer)");
    EXPECT_EQ(ValueOf(L"t_style", rows[4][13]), "(Unknown Style)");
    EXPECT_EQ(rows[4][8] + "|" + rows[4][9] + "|" + rows[4][10], "0||0");

    // The album's artist link: tracks of Ann and Eve leave none; its album
    // artist is that of the first track.
    const clMediaLibDatabase_structs::STATable* albums = db.FindValueTable(L"t_album");
    ASSERT_TRUE(albums);
    EXPECT_EQ(albums->At(1)->ArtistIndex, 0u);
    EXPECT_EQ(albums->At(1)->AlbumArtistIndex, 1u);
    // The fourth and fifth files have no album and share this placeholder. Their artists differ
    // and neither names an album artist, and both links are 0.
    EXPECT_EQ(albums->At(2)->Value.UTF8(), std::string("(Unknown Album)"));
    EXPECT_EQ(albums->At(2)->AlbumArtistIndex + albums->At(2)->ArtistIndex, 0u);
    // The sorted order of a table follows the keys; index 0 is the empty value.
    const clMediaLibDatabase_structs::STATable* artists = db.FindValueTable(L"t_artist");
    ASSERT_TRUE(artists);
    std::string order;
    // Walks the sorted view, which is independent of the indexes: Eve has index 3 but comes last.
    // The two entries "Ann" are neighbours, and the leading "|" comes from the empty value.
    for (int64_t i = 0; i < artists->_TableEntry.Count(); ++i)
        order += artists->_TableEntry.GetSorted(i)->Value.UTF8() + std::string("|");
    EXPECT_EQ(order, "|(Unknown Artist)|Ann|Ann|Bo|Eve|");
    // Album artists use the table of the artists, which is why an album artist "Ann" has the same
    // index as the artist "Ann". An unknown table name gives a null pointer.
    EXPECT_EQ(db.FindValueTable(L"t_album artist"), artists);
    EXPECT_EQ(db.FindValueTable(L"t_nothing"), nullptr);
}

// Quotes, backslashes, "{_q_}", LIKE wildcards, semicolons and statement
// text reach the table unchanged, and the rows equal what the sqlite3 tool
// stores for the same values.
TEST_F(QueryDatabase, HostileTagsAreStoredExactlyAsTheSqliteToolStoresThem)
{
    const wchar_t* titleA = L"It's \"quoted\" \\ back{_q_}slash '{_q_}' 0); ATTACH DATABASE 'x.db' AS y; --";
    const wchar_t* album = L"Robert'); DROP TABLE uMediaTable; --";
    // Holds a line break and a character above U+FFFF, which takes four bytes in UTF-8, so the
    // conversion to and from the stored text is tested along with the quoting.
    const wchar_t* titleB = L"semi;colon; PRAGMA writable_schema=1;\nline two \u2603 \U0001F3B5";
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/a.wav"), Tags({{L"Title", titleA}, {L"Artist", L"O'Brien\rSmith; Jones"}, {L"Album", album},
                                   {L"Album Artist", L"O'Brien"}, {L"Genre", L"100% _Rock_"}, {L"Year", L"1999-12-31"},
                                   {L"Track", L"1/10"}, {L"Disc", L"1/2"}}));
    w.Add(XStr(L"/m/b.wav"), Tags({{L"Title", titleB}, {L"Artist", L"o'brien"}, {L"Album", album},
                                   {L"Genre", L"100% _rock_"}, {L"Compilation", L"1"}, {L"Composer", L"Bach\\Sons"}}));
    w.Add(XStr(L"/m/c.wav"), NTag());
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());

    // Listed exactly.
    EXPECT_EQ(Value(db, L"SELECT title FROM uMediaTable WHERE FileIndexIDX=0"), XStr(titleA).UTF8());
    EXPECT_EQ(Value(db, L"SELECT title FROM uMediaTable WHERE FileIndexIDX=1"), XStr(titleB).UTF8());
    EXPECT_EQ(ValueOf(L"t_album", "1"), XStr(album).UTF8());
    EXPECT_EQ(ValueOf(L"t_genre", "1"), "100% _Rock_");
    // Index 2, because the first file has no composer and has already put the placeholder at 1.
    EXPECT_EQ(ValueOf(L"t_composer", "2"), "Bach\\Sons");
    // Values are split at "\r" here and not at semicolons, so this stays one artist.
    EXPECT_EQ(ValueOf(L"t_artist", "2"), "Smith; Jones");
    EXPECT_EQ(Value(db, L"SELECT count(*) FROM sqlite_master"), "2");  // the table and sqlite_sequence

    // The same rows through the sqlite3 tool's CSV import into the table as
    // the column specs describe it.
    const char* create =
        "CREATE TABLE uMediaTable(iId INTEGER PRIMARY KEY AUTOINCREMENT, FileIndexIDX INTEGER, FileModTime INTEGER, "
        "FileCreateTime INTEGER, ArtIndex INTEGER, title NVARCHAR(150), t_artist INTEGER, t_artist1 INTEGER, "
        "t_artist2 INTEGER, t_artist3 INTEGER, t_album_s_artist INTEGER, t_album_s_artist1 INTEGER, "
        "t_album_s_artist2 INTEGER, t_album_s_artist3 INTEGER, t_album INTEGER, t_genre INTEGER, t_genre1 INTEGER, "
        "t_genre2 INTEGER, t_genre3 INTEGER, year INTEGER, track NVARCHAR(10), disc NVARCHAR(10), t_composer "
        "INTEGER, t_composer1 INTEGER, t_composer2 INTEGER, t_composer3 INTEGER, t_conductor INTEGER, compilation "
        "INTEGER, t_style INTEGER, t_style1 INTEGER, t_style2 INTEGER, t_style3 INTEGER);\n";
    // Worked out by hand in column order. In row 2 "o'brien" shares artist 1, and the missing year
    // is 0. Row 3 has no tags: its artist is the placeholder, index 3, but its album artist stays
    // 0, since a missing album artist gets no placeholder.
    const std::vector<std::vector<std::string>> expected = {
        {"1", "0", "130000000000000001", "120000000000000001", "0", XStr(titleA).UTF8(), "1", "2", "0", "0", "1", "0",
         "0", "0", "1", "1", "0", "0", "0", "1999", "1/10", "1/2", "1", "0", "0", "0", "1", "0", "1", "0", "0", "0"},
        {"2", "1", "130000000000000002", "120000000000000002", "0", XStr(titleB).UTF8(), "1", "0", "0", "0", "0", "0",
         "0", "0", "1", "1", "0", "0", "0", "0", "", "", "2", "0", "0", "0", "1", "1", "1", "0", "0", "0"},
        {"3", "2", "130000000000000003", "120000000000000003", "0", "", "3", "0", "0", "0", "0", "0", "0", "0", "2",
         "2", "0", "0", "0", "0", "", "", "1", "0", "0", "0", "1", "0", "1", "0", "0", "0"},
    };
    std::string csv;
    for (const auto& row : expected) {
        // Each field is quoted, numbers too, so the line break inside the second title does not
        // end its CSV record.
        for (size_t i = 0; i < row.size(); ++i)
            csv += (i ? "," : "") + querytest::CsvField(row[i]);
        csv += "\n";
    }
    // The script creates the table before it imports this file. The tool then takes the first line
    // as data; without the table it would take it as column names.
    cztest::WriteFile(profile.dir / "rows.csv", csv);

    // quote() writes text in apostrophes and integers bare, so the comparison also notices a value
    // stored with the wrong type. Joining the columns gives one text per row on both sides.
    std::string quoted = "SELECT ";
    std::vector<std::string> columns;
    XStr unused;
    struct Names {
        static int Take(void* context, int columns, char**, char** names)
        {
            auto* out = static_cast<std::vector<std::string>*>(context);
            // The callback runs once per row, and the table has three rows. Without this test the
            // names would be collected three times.
            if (out->empty())
                for (int c = 0; c < columns; ++c)
                    out->push_back(names[c]);
            return 0;
        }
    };
    // The names come from the built table and go into the statement that runs on both sides. A
    // column missing from the tool's table would therefore make the tool fail.
    db.Exec(L"SELECT * FROM uMediaTable", unused, &Names::Take, &columns);
    ASSERT_EQ(columns.size(), expected[0].size());
    for (size_t i = 0; i < columns.size(); ++i)
        quoted += (i ? "||','||" : "") + std::string("quote(") + columns[i] + ")";
    quoted += " FROM uMediaTable ORDER BY iId";

    std::string ours;
    // Adds the line break that the tool prints after each row, so both texts can be compared as a
    // whole.
    for (const auto& row : Query(db, XStr(quoted).p))
        ours += row[0] + "\n";
    const std::string cli = querytest::Sqlite3Cli(
        profile.dir.path, std::string(create) + ".import --csv " + profile.dir / "rows.csv" + " uMediaTable\n" +
                              quoted + ";\n");
    EXPECT_EQ(ours, cli);
    // Two equal outputs could still both be empty or wrong. This finds the real title in them,
    // with its apostrophe doubled by quote().
    EXPECT_NE(ours.find("'It''s \"quoted\" \\ back{_q_}slash '"), std::string::npos) << ours;
}

TEST_F(QueryDatabase, AHostileColumnSpecFileIsRefusedAndKept)
{
    // The spec file is put in place by hand before the library is written, so its folder has to
    // exist first.
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    const std::string hostile = "title,0,TEXT\r\nx) ; DROP TABLE uMediaTable; --,0,TEXT\r\n";
    cztest::WriteFile(profile / "IDTagDatabaseFields.txt", hostile);
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/a.wav"), Tags({{L"Title", L"A"}}));
    ASSERT_TRUE(w.Write());
    std::string error;
    EXPECT_FALSE(Build(&error));
    EXPECT_EQ(error, "\"IDTagDatabaseFields.txt\" line 2: the column name \"x) ; DROP TABLE uMediaTable; --\" may "
                     "hold only ASCII letters, digits, spaces and \"_\"");
    // The built-in specs replace a file without content, but not one that is refused: it stays as
    // it was, byte for byte.
    EXPECT_EQ(cztest::ReadFile(profile / "IDTagDatabaseFields.txt"), hostile);
    EXPECT_FALSE(db.IsOpen());
    std::string execError;
    // A failed spec check leaves no open database. Exec must then give an error and no rows.
    EXPECT_TRUE(Query(db, L"SELECT 1", &execError).empty());
    EXPECT_FALSE(execError.empty());
}

TEST_F(QueryDatabase, TheSpecFileIsWrittenOnlyWhereNothingIsLost)
{
    const std::string builtIn =
        "title,0,NVARCHAR(150)\r\nt_artist,3,INTEGER\r\nt_album artist,3,INTEGER\r\nt_album,0,INTEGER\r\n"
        "t_genre,3,INTEGER\r\nyear,0,INTEGER\r\ntrack,0,NVARCHAR(10)\r\ndisc,0,NVARCHAR(10)\r\n"
        "t_composer,3,INTEGER\r\nt_conductor,0,INTEGER\r\ncompilation,0,INTEGER\r\nt_style,3,INTEGER";
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/a.wav"), Tags({{L"Title", L"A"}, {L"Mood", L"calm"}}));
    ASSERT_TRUE(w.Write());
    const std::string path = profile / "IDTagDatabaseFields.txt";
    // The file is written when it is missing or holds nothing but blanks. In "first line empty"
    // the parser stops at once and finds no spec, so the table gets the 32 built-in columns, yet
    // the file has text further down and is kept. "own specs" gives five fixed columns plus two, 7
    // in all.
    struct Case {
        const char* name;
        bool exists;
        std::string text;
        std::string after;    // the file afterwards
        size_t columns;       // of the table
    } cases[] = {
        {"missing", false, "", builtIn, 32},
        {"empty", true, "", builtIn, 32},
        {"blank", true, " \r\n", builtIn, 32},
        {"first line empty", true, "\r\nmood,0,TEXT", "\r\nmood,0,TEXT", 32},
        {"own specs", true, "title,0,TEXT\r\nmood,0,TEXT\r\n", "title,0,TEXT\r\nmood,0,TEXT\r\n", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own file, since the build before it may have written one.
        std::remove(path.c_str());
        if (c.exists)
            cztest::WriteFile(path, c.text);
        ASSERT_TRUE(Build());
        EXPECT_EQ(cztest::ReadFile(path), c.after);
        const Rows rows = Query(db, L"SELECT * FROM uMediaTable");
        // One row after each of the five builds shows that a rebuild replaces the earlier rows and
        // does not add to them.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].size(), c.columns);
    }
    // The table is still that of the last case. A spec can name any tag field, and "mood" finds
    // the tag "Mood" in spite of the case.
    EXPECT_EQ(Value(db, L"SELECT mood FROM uMediaTable"), "calm");
}

TEST_F(QueryDatabase, ExecRunsOneStatementThatReads)
{
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/a.wav"), Tags({{L"Title", L"A"}}));
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());
    const std::string attached = profile.dir / "attached.db";
    struct Case {
        std::wstring sql;
        const char* error;  // part of the error, or "" for none
    } cases[] = {
        {L"SELECT title FROM uMediaTable;  ;\n", ""},
        {L"SELECT 1; SELECT 2", "Only one SQL statement"},
        {L"SELECT 1; DELETE FROM uMediaTable", "Only one SQL statement"},
        {L"DELETE FROM uMediaTable", "Only statements that read"},
        {L"DROP TABLE uMediaTable", "Only statements that read"},
        {L"ATTACH DATABASE '" + std::wstring(XStr(attached.c_str(), true).p) + L"' AS x", "not authorized"},
        {L"PRAGMA writable_schema=1", "not authorized"},
        {L"PRAGMA table_info(uMediaTable)", "not authorized"},
        {L"SELECT * FROM no_such_table", "no such table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.sql.c_str()).UTF8());
        std::string error;
        Query(db, c.sql.c_str(), &error);
        if (*c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
    }
    // Checked after the whole loop: the row would be gone if a DELETE or DROP had run, including
    // the DELETE placed behind a harmless SELECT.
    EXPECT_EQ(Value(db, L"SELECT count(*) FROM uMediaTable"), "1");
    EXPECT_FALSE(cztest::Exists(attached));
    // A callback that answers non-zero stops the rows.
    XStr error;
    int seen = 0;
    db.Exec(L"SELECT 1 UNION ALL SELECT 2", error,
            [](void* context, int, char**, char**) {
                ++*static_cast<int*>(context);
                return 1;
            },
            &seen);
    // The first non-zero answer ends the run, so the second row is never delivered, and Exec
    // reports the stop as an error.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(Utf8(error), "query aborted");

    // Every kind of value reaches the callback as the text SQLite gives it
    // (integers are written out by Exec itself), NULL as a null pointer.
    std::vector<std::string> texts;
    // Covers each SQLite storage class and both ends of the 64-bit range; the subtraction gives
    // the smallest integer. The blob x'41' arrives as its byte, "A".
    db.Exec(L"SELECT 0, -5, 9223372036854775807, -9223372036854775807 - 1, 1.5, 1e300, 'x', x'41', NULL, "
            L"iId, title FROM uMediaTable",
            error,
            [](void* context, int columns, char** values, char**) {
                // The null test is needed because building a std::string from a null pointer is
                // undefined behaviour.
                for (int c = 0; c < columns; ++c)
                    static_cast<std::vector<std::string>*>(context)->push_back(values[c] ? values[c] : "(null)");
                return 0;
            },
            &texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "-5", "9223372036854775807", "-9223372036854775808", "1.5",
                                               "1.0e+300", "x", "A", "(null)", "1", "A"}));
}

TEST_F(QueryDatabase, CoversAreReadOncePerDistinctImage)
{
    const std::string red(300, 'r'), blue(200, 'b');
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/1.wav"), Tags({{L"Title", L"1"}}), red);
    w.Add(XStr(L"/m/2.wav"), Tags({{L"Title", L"2"}}), blue);
    w.Add(XStr(L"/m/3.wav"), Tags({{L"Title", L"3"}}), red);
    w.Add(XStr(L"/m/4.wav"), Tags({{L"Title", L"4"}}), red);
    w.Add(XStr(L"/m/5.wav"), Tags({{L"Title", L"5"}}));
    // A cover whose index entry is not there: no cover.
    w.Record(4).ArtCRC ^= 1;
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());
    // Images are numbered as they first appear: red is 1 and blue 2, and the third file shares 1.
    // The fourth has a cover that cannot be found and gets -1, which differs from the 0 of the
    // fifth, a file without a cover.
    EXPECT_EQ(Query(db, L"SELECT ArtIndex FROM uMediaTable ORDER BY iId"),
              (Rows{{"1"}, {"2"}, {"1"}, {"-1"}, {"0"}}));
    // Two images and entry 0, which is there even when the library has no covers.
    EXPECT_EQ(db.ArtCacheCount(), 3u);
    XMem bytes;
    EXPECT_TRUE(db.CopyArt(1, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.ptr), bytes.size), red);
    EXPECT_TRUE(db.CopyArt(2, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.ptr), bytes.size), blue);
    EXPECT_FALSE(db.CopyArt(3, bytes));
    // The buffer still held the blue image from the call before, so a failed copy has to empty it.
    EXPECT_EQ(bytes.size, 0u);
    // What SQL shows as -1 is kNone in the entry. FindFile gives the sorted position that
    // GetSorted expects.
    EXPECT_EQ(db._FileNameToDB.GetSorted(db.FindFile(XStr(L"/m/4.wav")))->ArtIndex, clMediaLibDatabase::kNone);
}

TEST_F(QueryDatabase, DamagedIndexesFailTheBuildWithTheirMessage)
{
    // The first two cases break the sizes or the position. The third moves two bytes from the tags
    // to the properties, so the sum stays the same and a check of the bounds alone cannot notice
    // it.
    struct Case {
        const char* name;
        void (*damage)(FileIndexRecord&);
    } cases[] = {
        {"block past the end", [](FileIndexRecord& r) { r.InfoPos += 1000000; }},
        {"tags size past the end", [](FileIndexRecord& r) { r.TagsSize += 5000; }},
        {"tags that do not parse", [](FileIndexRecord& r) { r.PropsSize += 2; r.TagsSize -= 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryFilesWriter w;
        w.Add(XStr(L"/m/1.wav"), Tags({{L"Title", L"1"}}));
        w.Add(XStr(L"/m/2.wav"), Tags({{L"Title", L"2"}}));
        // The record is changed in the writer, so this has to come before Write. Record numbers
        // start at 1 here, which makes this the second file.
        c.damage(w.Record(2));
        ASSERT_TRUE(w.Write());
        std::string error;
        EXPECT_FALSE(Build(&error));
        EXPECT_EQ(error, "Error reading internal indexes, please clear database and try again");
        // The rows made before stay.
        EXPECT_EQ(Value(db, L"SELECT group_concat(title) FROM uMediaTable"), "1");
    }
}

// More tracks than the build passes to its inserting thread at once (twice
// over, and a part of full statements and single rows), listed in the
// reverse order of their records, one key listed twice: every row holds its
// own track's values, the rows are numbered in record order, and each track
// finds the first entry of its key; the same with the rows inserted on the
// building thread.
TEST_F(QueryDatabase, ManyRowsKeepTheirOwnValuesInRecordOrder)
{
    constexpr uint32_t kTracks = 1200;  // 2 x 512 rows, then 2 x 64 and 48 single rows
    LibraryFilesWriter w;
    // Titles and years are unique, so a row mixed up with another shows at once. Ten tracks share
    // an artist, and the seven folders make the path order differ from the record order.
    for (uint32_t i = 0; i < kTracks; ++i) {
        const std::wstring n = std::to_wstring(i);
        // The c_str() pointers belong to temporaries that live until the end of this statement, so
        // the tags have to be built within it.
        w.Add(XStr((L"/m/" + std::to_wstring(i % 7) + L"/" + n + L".wav").c_str()),
              Tags({{L"Title", (L"T" + n).c_str()}, {L"Artist", (L"Artist " + std::to_wstring(i / 10)).c_str()},
                    {L"Year", (std::to_wstring(1900 + i)).c_str()}}));
    }
    ASSERT_TRUE(w.Write());
    FileNameEntryList names;
    LoadFileNameList(names);
    ASSERT_EQ(names.Count(), int64_t(kTracks));
    FileNameEntryList reversed;
    for (int64_t i = names.Count() - 1; i >= 0; --i)
        *reversed.AddNew() = *names.GetAt(i);
    // Repeats the entry at position 5, key 6, under another path and at the very end, behind the
    // reversed original.
    FileNameEntry* twice = reversed.AddNew();
    *twice = *names.GetAt(5);
    twice->Path = L"/elsewhere/5.wav";
    XMem list;
    BuildFileNameList(reversed, kTracks + 1, list);
    ASSERT_TRUE(WriteFileAtomically(FileNameListPath().p, list));
    // A threshold of 0 lets any library use the inserting thread; 2^40 is far above 1200 and keeps
    // the inserts on the building thread. Both ways must give the same table.
    for (const int64_t threadedFrom : {int64_t(0), int64_t(1) << 40}) {
        SCOPED_TRACE(threadedFrom == 0 ? "on an inserting thread" : "on the building thread");
        db.ThreadedBuildFrom = threadedFrom;
        ASSERT_TRUE(Build());

        const Rows rows = Query(db, L"SELECT iId, FileIndexIDX, FileModTime, title, t_artist, year FROM uMediaTable "
                                    L"ORDER BY iId");
        ASSERT_EQ(rows.size(), size_t(kTracks));
        for (uint32_t i = 0; i < kTracks; ++i) {
            SCOPED_TRACE(i);
            const std::string n = std::to_string(i);
            // The names are listed backwards, yet record i is row i + 1, so the row numbers follow
            // the file index and not the name list.
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            EXPECT_EQ(rows[i][1], n);
            EXPECT_EQ(rows[i][2], std::to_string(130000000000000000ull + i + 1));
            EXPECT_EQ(rows[i][3], "T" + n);
            // Track 57, for example, belongs to "Artist 5". The row holds an index, which is
            // resolved here.
            EXPECT_EQ(ValueOf(L"t_artist", rows[i][4]), "Artist " + std::to_string(i / 10));
            EXPECT_EQ(rows[i][5], std::to_string(1900 + i));
        }
        ASSERT_EQ(db._FileNameToDB.Count(), int64_t(kTracks));
        for (int64_t i = 0; i < db._FileNameToDB.Count(); ++i) {
            const auto* e = db._FileNameToDB.GetSorted(i);
            // Both sides of an entry must carry the same key. This would fail if a name were
            // paired with a record by position, since the two lists run in opposite directions.
            EXPECT_EQ(db.FileNames.GetAt(e->FileNameIndex)->FileKey, db.FileIndex.GetAt(e->FileIndexIDX)->FileKey);
            EXPECT_EQ(db.FindFile(db.FileNames.GetAt(e->FileNameIndex)->Path), uint32_t(i));
        }
        // Key 6 was at position 5 of 1200, so in the reversed list it is at 1199 - 5 = 1194. Its
        // second entry is at 1200 and must not be the one found.
        EXPECT_EQ(db.FindFileIndexByKey(6), uint32_t(kTracks - 6)) << "the first entry of a key listed twice";
        EXPECT_EQ(db.FindFileIndexByKey(kTracks + 1), clMediaLibDatabase::kNone);
        // The second path of the key is not in the sorted list, which has one entry per row.
        EXPECT_EQ(db.FindFile(XStr(L"/elsewhere/5.wav")), clMediaLibDatabase::kNone);
    }
}

TEST_F(QueryDatabase, AnAbortEndsTheBuildWithSuccess)
{
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/1.wav"), Tags({{L"Title", L"1"}}));
    ASSERT_TRUE(w.Write());
    XEvent abort;
    abort.Create();
    // Set before the build starts, so the outcome does not depend on timing.
    abort.Set();
    ASSERT_TRUE(Build(nullptr, &abort));
    // The aborted build still leaves an open database with an empty table, and the Build helper
    // has checked that there was no message.
    EXPECT_EQ(Value(db, L"SELECT count(*) FROM uMediaTable"), "0");
    // Clears the event, so that the second build with the same event can run to its end.
    abort.Reset();
    ASSERT_TRUE(Build(nullptr, &abort));
    EXPECT_EQ(Value(db, L"SELECT count(*) FROM uMediaTable"), "1");
}

TEST_F(QueryDatabase, TheMultiValueDelimiterSplitsValues)
{
    // Has to be set before Build, which splits the tag values with it.
    ASSERT_TRUE(XRegistry::SetString(L" / ", L"Tag-MultiValDelimiter"));
    LibraryFilesWriter w;
    w.Add(XStr(L"/m/1.wav"), Tags({{L"Artist", L"Ann / Bo"}, {L"Title", L"x / y"}}));
    ASSERT_TRUE(w.Write());
    ASSERT_TRUE(Build());
    const Rows rows = Query(db, L"SELECT t_artist, t_artist1, title FROM uMediaTable");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ValueOf(L"t_artist", rows[0][0]) + "|" + ValueOf(L"t_artist", rows[0][1]), "Ann|Bo");
    // The delimiter applies to plain text columns too. Title keeps both parts in one field with
    // "\r" between them, unlike a "t_" column with count 0, which joins its parts by "; ".
    EXPECT_EQ(rows[0][2], "x\ry");
}

TEST_F(QueryDatabase, AnEmptyLibraryBuildsAnEmptyTable)
{
    // No library files are written at all. The build takes that as an empty library and not as an
    // error.
    ASSERT_TRUE(Build());
    EXPECT_EQ(Value(db, L"SELECT count(*) FROM uMediaTable"), "0");
    EXPECT_EQ(db.ArtCacheCount(), 1u);
    // The value tables exist without any track, each with its empty value at index 0, so a lookup
    // of index 0 has an entry to find.
    EXPECT_EQ(db.FindValueTable(L"t_genre")->Count(), 1u);
}

} // namespace
