// Latency of the metadata browser's listings at 100k and 300k synthetic
// tracks: the root, the genres, one letter bucket of the artists, one album's
// track list, Dynamic Browsing with three filters (genre, artist, year) and
// a text search. The peers run the same SELECT statements (values written
// in) on the same rows: SQLite in this process on our own table, every row
// stepped through and dropped, and the sqlite3 tool on the rows loaded from
// a CSV dump of our table, timed by its own ".timer" (milliseconds).
// Medians of 5 runs; the ratio is peer time / our time (above 1: ours is
// faster). Goal: every listing under 100 ms at 100k rows.
#include "base/files/XPath.h"
#include "library/browse/MediaLibBrowser.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "tags/model/NTag.h"

#include "bench/BenchCompare.h"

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
        if (!browser->BuildDatabase(nullptr, error, art, tags)) {
            std::printf("build failed: %s\n", error.UTF8());
            return 1;
        }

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
        std::printf("%zu rows written and built\n", rows);
        const std::vector<Measured> measured = {
            {"root", browse(0), ""},
            {"Genre", browse(genre), "SELECT \"t_genre\", \"t_genre1\", \"t_genre2\", \"t_genre3\", \"t_album\" FROM uMediaTable;"},
            {"Artist [A..]", browse(artistA), "SELECT \"t_artist\", \"t_album\" FROM uMediaTable;"},
            {"album tracks", browse(album12), head + Inline(browser->Node(album12)->Where) + ";"},
            {"dynamic 3 filters", browse(dynTracks), head + Inline(browser->Node(dynTracks)->Where) + ";"},
            {"search", [&] {
                 STBrowseResults r;
                 browser->Search(L"vrtist 3 track 7", r);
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
            const char* goal = rows == 100000 && o >= 100 ? "  (over the 100 ms goal)" : "";
            if (p <= 0)
                std::printf("%6zu rows %-18s ours %8.2f ms, sqlite3 tool below its 1 ms resolution%s\n", rows,
                            m.name.c_str(), o, goal);
            else
                std::printf("%6zu rows %-18s ours %8.2f ms, sqlite3 tool %8.2f ms: ratio %.2fx%s\n", rows,
                            m.name.c_str(), o, p, p / o, goal);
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
        "the rows");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
