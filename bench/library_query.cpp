// Building the metadata browser's query database from the library's
// database files, at 10k, 100k and 300k synthetic tracks, against SQLite
// loading the same rows (dumped from our table as CSV) in one transaction:
// - in process: the sqlite3 C library with one prepared statement, every
//   field bound as text, as a hand-written loader would do it;
// - as processes: the sqlite3 tool's `.import` of the CSV file against this
//   program re-run with --build (both pay start-up).
// Medians of 3 runs; the ratio is peer time / our time (above 1: ours is
// faster). Goals: under 1 s per 100k rows, and at least the tool's speed.
#include "base/files/XPath.h"
#include "base/process/ChildProcess.h"
#include "library/query/MediaLibDatabase.h"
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
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The profile folder and settings file of this process and its children.
void UseProfile(const fs::path& root)
{
    setenv("_APPDATA_OVERRIDE", (root / "appdata").c_str(), 1);
    setenv("VORODO_XREGISTRY_LOCATION", (root / "XRegistry").c_str(), 1);
}

XStr W(const std::string& s)
{
    return XStr(s.c_str(), true);
}

// A library as a scan leaves it: ten tracks an album, five albums an artist,
// forty genres, a cover per album and the properties a FLAC file has.
void WriteLibrary(size_t rows)
{
    querytest::LibraryFilesWriter writer;
    NTag props;
    props.Add(L"Audio Quality", L"Perfect (Lossless)");
    props.Add(L"Encoder", L"FLAC 1.4.2");
    props.Add(L"Encoder Settings", L"-8");
    props.Add(L"Sample Count", L"10584000");
    STSnAudioInfo info{};
    info.WFXEx.Format.nChannels = 2;
    info.WFXEx.Format.nSamplesPerSec = 44100;
    info.WFXEx.Format.wBitsPerSample = 16;
    info.Lengthmsec = 240000;
    for (size_t i = 0; i < rows; ++i) {
        const size_t album = i / 10, artist = album / 5;
        const std::string a = "Artist " + std::to_string(artist), b = "Album " + std::to_string(album);
        NTag tags;
        tags.Add(L"Title", W("Track " + std::to_string(i % 10 + 1) + " of " + b).p);
        tags.Add(L"Artist", W(a).p);
        tags.Add(L"Album Artist", W(a).p);
        tags.Add(L"Album", W(b).p);
        tags.Add(L"Genre", W("Genre " + std::to_string(artist % 40)).p);
        tags.Add(L"Year", W(std::to_string(1960 + artist % 60)).p);
        tags.Add(L"Track", W(std::to_string(i % 10 + 1) + "/10").p);
        tags.Add(L"Disc", L"1/1");
        tags.Add(L"Composer", W("Composer " + std::to_string(artist / 2)).p);
        tags.Add(L"Comment", L"Ripped");
        std::string cover(400, char(album & 0xFF));
        std::memcpy(cover.data(), &album, sizeof album);
        const std::string path = "/music/" + a + "/" + b + "/" + std::to_string(i % 10 + 1) + " Track.flac";
        writer.Add(W(path), tags, cover, &props, &info);
    }
    if (!writer.Write())
        std::printf("could not write the library\n");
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

// Our build, in process; the row count.
double OurBuild(size_t& rowsBuilt, clMediaLibDatabase& db)
{
    DatabaseFileReader art, tags;
    XStr error;
    const auto start = Clock::now();
    const bool ok = db.Build(nullptr, error, art, tags);
    const auto end = Clock::now();
    rowsBuilt = 0;
    db.Exec(L"SELECT count(*) FROM uMediaTable", error,
            [](void* context, int, char** values, char**) {
                *static_cast<size_t*>(context) = std::strtoull(values[0], nullptr, 10);
                return 0;
            },
            &rowsBuilt);
    if (!ok)
        std::printf("build failed: %s\n", error.UTF8());
    return Seconds(start, end);
}

// Dumps the table as CSV, and its CREATE statement.
void DumpRows(clMediaLibDatabase& db, const std::string& csvPath, std::string& create)
{
    std::string csv;
    XStr error;
    db.Exec(L"SELECT * FROM uMediaTable", error,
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
    std::ofstream(csvPath, std::ios::binary) << csv;
    create = CreateTableSql(db.Columns).UTF8();
}

// The peer in process: one transaction, one prepared statement, each CSV
// field bound as text. The row count.
double SqliteLoad(const std::string& csvPath, const std::string& create, size_t columns, size_t& rows)
{
    const auto start = Clock::now();
    std::ifstream in(csvPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    std::string sql = "INSERT INTO uMediaTable VALUES(?";
    for (size_t c = 1; c < columns; ++c)
        sql += ",?";
    sql += ")";
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
    std::vector<std::string> fields(columns);
    rows = 0;
    size_t i = 0;
    while (i < text.size()) {
        for (size_t c = 0; c < columns; ++c) {
            std::string& f = fields[c];
            f.clear();
            if (text[i] == '"') {
                for (++i; i < text.size(); ++i) {
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            f += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    f += text[i];
                }
            }
            ++i;  // the comma or the line end
            sqlite3_bind_text(insert, int(c) + 1, f.data(), int(f.size()), SQLITE_STATIC);
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
        ++rows;
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto end = Clock::now();
    sqlite3_close(db);
    return Seconds(start, end);
}

// A digest of everything a build makes (the rows, the value tables in both
// orders, the name-sorted list, the art cache), to see that two versions of
// the build agree on a large library.
uint64_t BuildDigest(clMediaLibDatabase& db)
{
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    };
    const auto text = [&mix](const XStr& s) { mix(s.p, size_t(s.Length() + 1) * sizeof(wchar_t)); };
    std::string rows;
    XStr error;
    db.Exec(L"SELECT * FROM uMediaTable", error,
            [](void* context, int columns, char** values, char**) {
                std::string& out = *static_cast<std::string*>(context);
                for (int c = 0; c < columns; ++c)
                    out.append(values[c] ? values[c] : "<null>").push_back('\x1f');
                out += '\n';
                return 0;
            },
            &rows);
    mix(rows.data(), rows.size());
    for (int64_t t = 0; t < db.ValueTables.Count(); ++t) {
        const auto* table = db.ValueTables.GetAt(t);
        text(table->Name);
        for (int64_t i = 0; i < table->_TableEntry.Count(); ++i)
            for (const auto* e : {table->_TableEntry.lstItems.GetAt(i), table->_TableEntry.GetSorted(i)}) {
                text(e->Value), text(e->Key), text(e->SortValue);
                mix(&e->AlbumArtistIndex, 4), mix(&e->ArtistIndex, 4);
            }
    }
    for (int64_t i = 0; i < db._FileNameToDB.Count(); ++i) {
        const auto* e = db._FileNameToDB.GetSorted(i);
        mix(e->FileName, std::wcslen(e->FileName) * sizeof(wchar_t));
        mix(&e->FileNameIndex, 4), mix(&e->FileIndexIDX, 4), mix(&e->ArtIndex, 4);
    }
    XMem art;
    for (uint32_t i = 0; i < db.ArtCacheCount(); ++i)
        if (db.CopyArt(i, art))
            mix(art.ptr, size_t(art.size));
    return h;
}

// Waited for with a blocking waitpid: RunTool's wait polls every 50 ms,
// which would round both sides' times up to the next 50 ms (the 10k builds
// take about 0.1 s).
double ProcessSeconds(const std::vector<std::string>& args, bool& ok)
{
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildProcess child;
    const auto start = Clock::now();
    const bool started = devNull >= 0 && SpawnProcessArgv(child, args, -1, devNull, 2, true);
    int code = -1;
    if (started)
        WaitProcessOrKill(child, kWaitForever, &code);
    const double seconds = Seconds(start, Clock::now());
    if (devNull >= 0)
        close(devNull);
    ok = started && code == 0 && ok;
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each size's lines as it ends
    // For profiling one side: --write N writes a library of N tracks into
    // the profile named by the environment, --build builds from it.
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        WriteLibrary(std::strtoull(argv[2], nullptr, 10));
        return 0;
    }
    // Our side as a process: one build from the profile named by the
    // environment; --digest does the same and prints a digest of all it made.
    if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) {
        clMediaLibDatabase db;
        size_t rows = 0;
        OurBuild(rows, db);
        std::printf("%zu rows, digest %016llx\n", rows, static_cast<unsigned long long>(BuildDigest(db)));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--build") == 0) {
        clMediaLibDatabase db;
        size_t rows = 0;
        const double seconds = OurBuild(rows, db);
        std::printf("%zu rows in %.3f s\n", rows, seconds);
        return rows > 0 ? 0 : 1;
    }

    const fs::path dir = fs::temp_directory_path() / ("cz-bench-query-" + std::to_string(getpid()));
    std::printf("load average before: %.2f\n", LoadAverage());
    const std::string self = fs::canonical("/proc/self/exe").string();
    for (size_t rows : {size_t(10000), size_t(100000), size_t(300000)}) {
        const fs::path root = dir / std::to_string(rows);
        fs::create_directories(root);
        UseProfile(root);
        WriteLibrary(rows);

        std::vector<double> ours, peer, oursProcess, cliProcess;
        size_t built = 0, loaded = 0;
        std::string create;
        const std::string csv = (root / "rows.csv").string();
        for (int run = 0; run < 3; ++run) {
            clMediaLibDatabase db;
            ours.push_back(OurBuild(built, db));
            if (run == 0)
                DumpRows(db, csv, create);
        }
        const size_t columns = std::count(create.begin(), create.end(), ',') + 1;
        for (int run = 0; run < 3; ++run)
            peer.push_back(SqliteLoad(csv, create, columns, loaded));

        const std::string script = (root / "import.sql").string();
        std::ofstream(script) << "BEGIN;\n" << create << "\n.import --csv " << csv << " uMediaTable\nCOMMIT;\n";
        bool ok = true;
        for (int run = 0; run < 3; ++run) {
            oursProcess.push_back(ProcessSeconds({self, "--build"}, ok));
            cliProcess.push_back(ProcessSeconds({"sqlite3", "-batch", ":memory:", ".read " + script}, ok));
        }
        const double o = Median(ours), p = Median(peer);
        std::printf("%6zu rows (built %zu, loaded %zu): ours %.3f s (%.3f s per 100k), sqlite3 library %.3f s: "
                    "ratio %.2fx\n",
                    rows, built, loaded, o, o * 100000.0 / double(rows), p, p / o);
        if (ok) {
            const double op = Median(oursProcess), cp = Median(cliProcess);
            std::printf("%6zu rows as processes: ours %.3f s, sqlite3 tool .import %.3f s: ratio %.2fx\n", rows, op,
                        cp, cp / op);
        } else {
            std::printf("%6zu rows as processes: a side did not run (is sqlite3 installed?)\n", rows);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::printf("load average after: %.2f\n", LoadAverage());
    bench::PrintDifference(
        "ours reads FileNameList.bin, FileIndex.bin, InfPropsNTags.bin and the covers, parses each track's tag "
        "and property sets, fills the value tables, the cover cache and the name-sorted list, and binds integers "
        "and texts; the peers read the finished rows from a CSV file and bind (library) or convert (tool) every "
        "field as text; from 16384 tracks on ours runs on two threads (the rows are inserted on one while the next "
        "are worked out on the other), below on one as the peers; all sides build an in-memory database in one "
        "transaction (no file written, no fsync); as processes, ours is this benchmark re-run (it also links "
        "libbenchmark, and its dynamic loading costs about what the tool's does) and its build fills fresh memory, "
        "page fault by page fault, which the in-process runs reuse");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
