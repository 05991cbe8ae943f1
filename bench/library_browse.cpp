// Latency of the metadata browser's listings at 100k and 300k synthetic
// tracks: the root, the genres, one letter bucket of the artists, one album's
// track list, Dynamic Browsing with three filters (genre, artist, year) and
// a text search. The peers run the same SELECT statements (values written
// in) on the same rows: SQLite in this process on our own table, every row
// stepped through and dropped, and the sqlite3 tool on the rows loaded from
// a CSV dump of our table, timed by its own ".timer" (milliseconds).
// Medians of 5 runs; the ratio is peer time / our time (above 1: ours is
// faster). Goal: every listing under 100 ms at 100k rows.
//
// The text search answers from a word index: its peer is SQLite's FTS5 in
// this process, in its own in-memory connection, over the same words of the
// same rows, with the matching rows' title, FileIndexIDX and ArtIndex read
// as ours reads them. The search reading every row is still measured
// against the full SELECT, and the making of the index against the filling
// of the FTS5 table.
#include "base/files/XPath.h"
#include "library/browse/MediaLibBrowser.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "tags/model/NTag.h"

#include "bench/BenchCompare.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

XStr W(const std::string& s)
{
    return XStr(s.c_str(), true);
}

// Ten tracks an album, five albums an artist whose names begin with all
// letters, forty genres (every third track has a second one), sixty years.
void WriteLibrary(size_t rows)
{
    querytest::LibraryFilesWriter writer;
    for (size_t i = 0; i < rows; ++i) {
        const size_t album = i / 10, artist = album / 5;
        const std::string a = std::string(1, char('A' + (artist * 7) % 26)) + "rtist " + std::to_string(artist);
        const std::string b = "Album " + std::to_string(album);
        NTag tags;
        tags.Add(L"Title", W("Track " + std::to_string(i % 10 + 1) + " of " + b).p);
        tags.Add(L"Artist", W(a).p);
        tags.Add(L"Album Artist", W(a).p);
        tags.Add(L"Album", W(b).p);
        std::string genre = "Genre " + std::to_string(artist % 40);
        if (i % 3 == 0)
            genre += "\rGenre " + std::to_string((artist + 7) % 40);
        tags.Add(L"Genre", W(genre).p);
        tags.Add(L"Year", W(std::to_string(1960 + artist % 60)).p);
        tags.Add(L"Track", W(std::to_string(i % 10 + 1) + "/10").p);
        tags.Add(L"Disc", L"1/1");
        tags.Add(L"Composer", W("Composer " + std::to_string(artist / 2)).p);
        writer.Add(W("/music/" + a + "/" + b + "/" + std::to_string(i % 10 + 1) + " Track.flac"), tags);
    }
    if (!writer.Write())
        std::printf("could not write the library\n");
}

void WriteTree()
{
    std::string tree("\xFF\xFE", 2);
    std::vector<std::u16string> lines;
    for (const wchar_t* line : kBuiltInBrowseTree) {
        std::u16string l;
        for (const wchar_t* c = line; *c; ++c)
            l.push_back(char16_t(*c));
        lines.push_back(l);
    }
    for (const char16_t* l : {u"Dynamic Browsing\\Genre", u"Dynamic Browsing\\Artist{_a_to_z_}",
                              u"Dynamic Browsing\\Year"})
        lines.emplace_back(l);
    for (const std::u16string& l : lines) {
        for (char16_t c : l)
            tree += std::string{char(c & 0xFF), char(c >> 8)};
        tree += std::string("\r\0\n\0", 4);
    }
    CreateFolderPath(DatabaseFilePath(nullptr));
    std::ofstream(IDTagBrowseTreePath().UTF8(), std::ios::binary) << tree;
}

std::string CsvField(const char* v)
{
    std::string out = "\"";
    for (const char* c = v; c && *c; ++c) {
        if (*c == '"')
            out += '"';
        out += *c;
    }
    return out + "\"";
}

// The where text of a node as SQL with its values written in (numbers and
// texts quoted as SQL literals), for the tool.
std::string Inline(const XStr& where)
{
    XStr sql;
    std::vector<clMediaLibDatabase::BoundValue> values;
    if (where.IsEmpty() || !WhereToSql(where, sql, values))
        return std::string();
    std::string s = sql.UTF8(), out;
    size_t v = 0;
    for (char c : s) {
        if (c != '?' || v >= values.size()) {
            out += c;
            continue;
        }
        const auto& b = values[v++];
        if (!b.IsText) {
            out += std::to_string(b.Number);
            continue;
        }
        out += '\'';
        for (char t : b.Text)
            out += t == '\'' ? std::string("''") : std::string(1, t);
        out += '\'';
    }
    return " WHERE " + out;
}

// The columns of the search statement, in its order: iId, FileIndexIDX,
// ArtIndex, title, then the searched ones; the value table of each (null:
// plain text).
const wchar_t* const kSearchTables[] = {
    nullptr,     nullptr,     nullptr,      nullptr,      L"t_artist", L"t_artist",   L"t_artist",  L"t_artist",
    L"t_artist", L"t_artist", L"t_artist",  L"t_artist",  L"t_composer", L"t_composer", L"t_composer",
    L"t_composer", L"t_genre", L"t_genre",  L"t_genre",   L"t_genre",  nullptr,      L"t_album",   L"t_conductor"};

// SQLite's FTS5 over the words of the searched fields of every row, and a
// plain table of what a found row is listed with.
class FtsPeer {
public:
    ~FtsPeer()
    {
        sqlite3_finalize(query);
        sqlite3_close(db);
    }
    // Fills both tables from our rows (not timed) and then times the
    // filling of the word table alone: its milliseconds, or -1 when FTS5
    // is missing.
    double Build(clMediaLibDatabase& database, const std::string& searchSql)
    {
        struct Row {
            int64_t id, file, art;
            std::string title, words;
        };
        struct Context {
            clMediaLibDatabase* database;
            std::vector<Row> rows;
        } context{&database, {}};
        XStr error;
        database.Exec(
            W(searchSql).p, error,
            [](void* c, int columns, char** values, char**) {
                auto* ctx = static_cast<Context*>(c);
                Row row{std::atoll(values[0] ? values[0] : "0"), std::atoll(values[1] ? values[1] : "0"),
                        std::atoll(values[2] ? values[2] : "0"), values[3] ? values[3] : "", values[3] ? values[3] : ""};
                for (int i = 4; i < columns && i < int(std::size(kSearchTables)); ++i) {
                    if (!values[i] || !*values[i])
                        continue;
                    const long long index = std::atoll(values[i]);
                    if (kSearchTables[i] && index <= 0)
                        continue;
                    row.words += ' ';
                    row.words += kSearchTables[i] ? ctx->database->ValueText(kSearchTables[i], uint32_t(index)).UTF8()
                                                  : values[i];
                }
                ctx->rows.push_back(std::move(row));
                return 0;
            },
            &context);
        if (sqlite3_open(":memory:", &db) != SQLITE_OK || !sqlite3_compileoption_used("ENABLE_FTS5"))
            return -1;
        // Our words: runs of characters from "0" up, ASCII case ignored.
        sqlite3_exec(db,
                     "CREATE TABLE meta(iId INTEGER PRIMARY KEY, FileIndexIDX INTEGER, ArtIndex INTEGER, title TEXT);"
                     "CREATE VIRTUAL TABLE words USING fts5(text, tokenize = \"unicode61 remove_diacritics 0 "
                     "tokenchars ':;<=>?@[]^_{|}~'\");",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* meta = nullptr;
        sqlite3_stmt* words = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO meta VALUES(?,?,?,?)", -1, &meta, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO words(rowid, text) VALUES(?,?)", -1, &words, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const Row& r : context.rows) {
            sqlite3_bind_int64(meta, 1, r.id);
            sqlite3_bind_int64(meta, 2, r.file);
            sqlite3_bind_int64(meta, 3, r.art);
            sqlite3_bind_text(meta, 4, r.title.data(), int(r.title.size()), SQLITE_STATIC);
            sqlite3_step(meta);
            sqlite3_reset(meta);
        }
        const auto start = Clock::now();
        for (const Row& r : context.rows) {
            sqlite3_bind_int64(words, 1, r.id);
            sqlite3_bind_text(words, 2, r.words.data(), int(r.words.size()), SQLITE_STATIC);
            sqlite3_step(words);
            sqlite3_reset(words);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        sqlite3_finalize(meta);
        sqlite3_finalize(words);
        sqlite3_prepare_v2(db,
                           "SELECT m.iId, m.FileIndexIDX, m.ArtIndex, m.title FROM words JOIN meta m ON m.iId = "
                           "words.rowid WHERE words MATCH ?1 ORDER BY m.iId",
                           -1, &query, nullptr);
        return ms;
    }
    // The rows holding every word, read as ours reads them.
    size_t Search(const std::string& match)
    {
        size_t found = 0;
        sqlite3_reset(query);
        sqlite3_bind_text(query, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(query) == SQLITE_ROW) {
            for (int c = 0; c < 4; ++c)
                sqlite3_column_text(query, c);
            ++found;
        }
        return found;
    }

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
};

template <class F>
double MedianMs(int runs, F&& work)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(times);
}

struct Measured {
    std::string name;
    std::function<void()> ours;
    std::string sql;  // empty: no statement (the root)
};

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Other sizes may be named on the command line.
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        if (const size_t n = std::strtoull(argv[i], nullptr, 10))
            sizes.push_back(n);
    if (sizes.empty())
        sizes = {100000, 300000};
    const fs::path dir = fs::temp_directory_path() / ("cz-bench-browse-" + std::to_string(getpid()));
    std::printf("load average before: %.2f\n", LoadAverage());
    for (size_t rows : sizes) {
        const fs::path root = dir / std::to_string(rows);
        fs::create_directories(root);
        setenv("_APPDATA_OVERRIDE", (root / "appdata").c_str(), 1);
        setenv("VORODO_XREGISTRY_LOCATION", (root / "XRegistry").c_str(), 1);
        WriteLibrary(rows);
        WriteTree();
        auto browser = std::make_unique<MediaLibBrowser>();
        XStr error;
        DatabaseFileReader art, tags;
        const auto buildStart = Clock::now();
        if (!browser->BuildDatabase(nullptr, error, art, tags)) {
            std::printf("build failed: %s\n", error.UTF8());
            return 1;
        }
        std::printf("%6zu rows database and word index built in %.0f ms\n", rows,
                    std::chrono::duration<double, std::milli>(Clock::now() - buildStart).count());

        auto open = [&](uint32_t node, const std::string& name) -> uint32_t {
            STBrowseResults r;
            browser->Browse(r, node, false);
            for (int64_t i = 0; i < r.Containers.Count(); ++i)
                if (r.Containers.lstObjNames[i].UTF8() == name)
                    return r.Containers.GetAt(i)->NodeIndex;
            std::printf("no \"%s\" below node %u\n", name.c_str(), node);
            std::exit(1);
        };
        auto browse = [&](uint32_t node) {
            return [&browser, node] {
                STBrowseResults r;
                browser->Browse(r, node, false);
            };
        };
        const uint32_t genre = open(0, "Genre");
        const uint32_t artistA = open(open(0, "Artist / Album"), "[A..]");
        const uint32_t album = open(open(0, "Album"), "[A..]");
        const uint32_t album12 = open(album, "Album 12");
        const uint32_t dyn = open(0, "Dynamic Browsing");
        const uint32_t g = open(open(dyn, "Genre"), "Genre 3");
        const uint32_t a = open(open(open(g, "Artist"), "[V..]"), "Vrtist 3");
        const uint32_t y = open(open(a, "Year"), "1963");
        const uint32_t dynTracks = open(y, " [List Tracks]");

        const std::string head = "SELECT * FROM uMediaTable";
        static constexpr const wchar_t* kSearchText = L"vrtist 3 track 7";
        std::printf("%zu rows written and built\n", rows);
        const std::vector<Measured> measured = {
            {"root", browse(0), ""},
            {"Genre", browse(genre), "SELECT \"t_genre\", \"t_genre1\", \"t_genre2\", \"t_genre3\", \"t_album\" FROM uMediaTable;"},
            {"Artist [A..]", browse(artistA), "SELECT \"t_artist\", \"t_album\" FROM uMediaTable;"},
            {"album tracks", browse(album12), head + Inline(browser->Node(album12)->Where) + ";"},
            {"dynamic 3 filters", browse(dynTracks), head + Inline(browser->Node(dynTracks)->Where) + ";"},
            {"search, every row", [&] {
                 STBrowseResults r;
                 browser->SearchAllRows(kSearchText, r);
             },
             "SELECT \"iId\", \"FileIndexIDX\", \"ArtIndex\", \"title\", \"t_artist\", \"t_artist1\", \"t_artist2\", "
             "\"t_artist3\", \"t_album_s_artist\", \"t_album_s_artist1\", \"t_album_s_artist2\", \"t_album_s_artist3\", "
             "\"t_composer\", \"t_composer1\", \"t_composer2\", \"t_composer3\", \"t_genre\", \"t_genre1\", "
             "\"t_genre2\", \"t_genre3\", \"year\", \"t_album\", \"t_conductor\" FROM uMediaTable;"},
        };

        // Our table as CSV for the tool.
        std::string csv;
        browser->Database().Exec(
            L"SELECT * FROM uMediaTable", error,
            [](void* context, int columns, char** values, char**) {
                std::string& out = *static_cast<std::string*>(context);
                for (int c = 0; c < columns; ++c) {
                    if (c)
                        out += ',';
                    out += CsvField(values[c]);
                }
                out += '\n';
                return 0;
            },
            &csv);
        const std::string csvPath = (root / "rows.csv").string(), script = (root / "queries.sql").string();
        std::ofstream(csvPath, std::ios::binary) << csv;
        constexpr int kRuns = 5;
        {
            std::ofstream s(script);
            s << CreateTableSql(browser->Database().Columns).UTF8() << "\n.import --csv " << csvPath
              << " uMediaTable\n.output /dev/null\n.timer on\n";
            for (const Measured& m : measured)
                for (int run = 0; run < kRuns && !m.sql.empty(); ++run)
                    s << m.sql << "\n";
        }
        std::string out;
        const bool ok = bench::RunTool({"sqlite3", "-batch", ":memory:", ".read " + script}, &out);
        std::vector<double> times;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Run Time: real ", 0) == 0)
                times.push_back(std::atof(line.c_str() + 15) * 1000.0);

        size_t t = 0;
        for (const Measured& m : measured) {
            std::vector<double> ours;
            m.ours();  // the first listing makes the nodes; later ones find them
            for (int run = 0; run < kRuns; ++run) {
                const auto start = Clock::now();
                m.ours();
                ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            const double o = Median(ours);
            if (!m.sql.empty()) {
                const XStr sql = W(m.sql);
                std::vector<double> library;
                for (int run = 0; run < kRuns; ++run) {
                    const auto start = Clock::now();
                    XStr failure;
                    browser->Database().Exec(
                        sql.p, failure, [](void*, int, char**, char**) { return 0; }, nullptr);
                    library.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                const double l = Median(library);
                std::printf("%6zu rows %-18s ours %8.2f ms, SQLite in process %8.2f ms: ratio %.2fx\n", rows,
                            m.name.c_str(), o, l, l / o);
            }
            if (m.sql.empty() || !ok || t + kRuns > times.size()) {
                std::printf("%6zu rows %-18s ours %8.2f ms%s\n", rows, m.name.c_str(), o,
                            m.sql.empty() ? " (no statement)" : " (the sqlite3 tool did not run)");
                continue;
            }
            const double p = Median(std::vector<double>(times.begin() + long(t), times.begin() + long(t + kRuns)));
            t += kRuns;
            // The search reading every row is the reference, not a listing.
            const bool listing = m.name.rfind("search", 0) != 0;
            const char* goal = listing && rows == 100000 && o >= 100 ? "  (over the 100 ms goal)" : "";
            if (p <= 0)
                std::printf("%6zu rows %-18s ours %8.2f ms, sqlite3 tool below its 1 ms resolution%s\n", rows,
                            m.name.c_str(), o, goal);
            else
                std::printf("%6zu rows %-18s ours %8.2f ms, sqlite3 tool %8.2f ms: ratio %.2fx%s\n", rows,
                            m.name.c_str(), o, p, p / o, goal);
        }
        // The indexed search against FTS5 over the same words.
        {
            FtsPeer fts;
            const double ftsBuild = fts.Build(browser->Database(), measured.back().sql);
            size_t ourCount = 0, peerCount = 0;
            const double o = MedianMs(kRuns, [&] {
                STBrowseResults r;
                browser->Search(kSearchText, r);
                ourCount = size_t(r.Items.Count());
            });
            if (ftsBuild < 0) {
                std::printf("%6zu rows %-18s ours %8.2f ms (this SQLite has no FTS5)\n", rows, "search", o);
            } else {
                const double p = MedianMs(kRuns, [&] { peerCount = fts.Search("vrtist 3 track 7"); });
                std::printf("%6zu rows %-18s ours %8.2f ms, SQLite FTS5 %8.2f ms: ratio %.2fx (%zu and %zu found)%s\n",
                            rows, "search", o, p, p / o, ourCount, peerCount,
                            rows == 100000 && o >= 100 ? "  (over the 100 ms goal)" : "");
            }
            // The index is made again when the rows changed: a build
            // straight on the database, then one search.
            XStr failure;
            DatabaseFileReader art2, tags2;
            browser->Database().Build(nullptr, failure, art2, tags2);
            const double made = MedianMs(1, [&] {
                STBrowseResults r;
                browser->Search(kSearchText, r);
            });
            if (ftsBuild >= 0)
                std::printf("%6zu rows %-18s ours %8.2f ms, SQLite FTS5 filled %8.2f ms: ratio %.2fx\n", rows,
                            "index made", made, ftsBuild, ftsBuild / made);
        }
        browser.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::printf("load average after: %.2f\n", LoadAverage());
    bench::PrintDifference(
        "ours runs the statement with its values bound, reads every row into nodes (one per distinct value, with "
        "its sort text, album and cover), filters letters, sorts the children or tracks, and builds the result "
        "lists; SQLite in process and the tool run the same statement with the values written in and discard "
        "the rows (SQLite in process steps through our Exec, which writes integers out itself). Search: FTS5 folds the case of all letters (ours ASCII only), splits at Unicode punctuation "
        "above \"0\" that ours keeps in words and ignores how often a word occurs; its table holds the field "
        "texts already looked up from the value tables, while ours reads the rows through SQLite and looks each "
        "value up once; \"index made\" is ours reading every row into its index plus one search");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
