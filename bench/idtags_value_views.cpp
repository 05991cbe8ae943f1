// Time to first rows of the ID tags panel's value views over a generated
// library of 100,000 tracks (or the sizes given): for each metadata level
// (the root, the genres, a letter bucket of the artists, one artist, one
// album's tracks and the cover grid of every album) what the view's loader
// does before the rows can be shown (the browse call, the names, the
// covers' bytes, the tracks' paths) against the same browse call on the
// query database alone; and the recommendations' and sort tags' loads
// against reading the library's cached tags alone. Medians of 5 runs; the
// ratio is ours / the bare work (the overhead of the view's loader).
#include "base/files/XPath.h"
#include "idtags/browse/CZLibraryTags.h"
#include "idtags/browse/CZMetadataBrowse.h"
#include "idtags/browse/CZRecommendations.h"
#include "idtags/browse/CZSortTags.h"
#include "idtags/model/IDTagsModel.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "tags/model/NTag.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double MedianMs(int runs, F&& work)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

XStr W(const std::string& s)
{
    return XStr(s.c_str(), true);
}

// Ten tracks an album, five albums an artist, every album with a cover of
// its own; spellings of the artists vary so that the recommendations group.
void WriteLibrary(size_t rows)
{
    querytest::LibraryFilesWriter writer;
    for (size_t i = 0; i < rows; ++i) {
        const size_t album = i / 10, artist = album / 5;
        std::string a = std::string(1, char('A' + (artist * 7) % 26)) + "rtist " + std::to_string(artist);
        if (i % 7 == 0)
            a = "The " + a;
        const std::string b = "Album " + std::to_string(album);
        NTag tags;
        tags.Add(L"Title", W("Track " + std::to_string(i % 10 + 1)).p);
        tags.Add(L"Artist", W(a).p);
        tags.Add(L"Album Artist", W(a).p);
        tags.Add(L"Album", W(b).p);
        tags.Add(L"Genre", W("Genre " + std::to_string(artist % 40)).p);
        tags.Add(L"Track", W(std::to_string(i % 10 + 1)).p);
        tags.Add(L"Composer", W("Composer " + std::to_string(artist / 2)).p);
        if (i % 3 == 0)
            tags.Add(L"Artist Sort", W(a + ", sorted").p);
        writer.Add(W("/music/" + a + "/" + b + "/" + std::to_string(i % 10 + 1) + ".flac"), tags,
                   "cover of " + b + std::string(48, '.'));
    }
    if (!writer.Write())
        std::printf("could not write the library\n");
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        if (const size_t n = std::strtoull(argv[i], nullptr, 10))
            sizes.push_back(n);
    if (sizes.empty())
        sizes = {100000};
    const fs::path dir = fs::temp_directory_path() / ("cz-bench-idtags-views-" + std::to_string(getpid()));
    for (size_t rows : sizes) {
        const fs::path root = dir / std::to_string(rows);
        fs::create_directories(root);
        setenv("_APPDATA_OVERRIDE", (root / "appdata").c_str(), 1);
        setenv("VORODO_XREGISTRY_LOCATION", (root / "XRegistry").c_str(), 1);
        WriteLibrary(rows);
        IDTagsModel model;
        XStr error;
        if (!model.BuildDatabase(nullptr, error, model.artReader, model.propsReader)) {
            std::printf("build failed: %s\n", error.UTF8());
            return 1;
        }
        // The levels, found as the user opens them.
        struct Level {
            std::string name;
            uint32_t id;
            std::wstring cls;
        };
        std::vector<Level> levels{{"root", 0, L""}};
        auto open = [&](const Level& from, const std::string& name, const std::string& as) {
            auto l = BrowseMetadataLevel(model, from.id, from.cls, from.name, false);
            for (size_t i = 0; i < l->names.size(); ++i)
                if (l->names[i] == name || (name.empty() && i == 1)) {
                    levels.push_back(Level{as, l->containerIds[i], l->containerClasses[i]});
                    return levels.back();
                }
            std::printf("no \"%s\" below %s\n", name.c_str(), from.name.c_str());
            std::exit(1);
        };
        open(levels[0], "Genre", "genres");
        const Level artists = open(levels[0], "Artist / Album", "artist root");
        const Level bucketA = open(artists, "[A..]", "artists [A..]");
        const Level artist = open(bucketA, "", "one artist");
        open(artist, "", "one album's tracks");
        const Level albums = open(levels[0], "Album", "album root");
        open(albums, "[All Albums]", "cover grid (all)");

        for (const Level& l : levels) {
            size_t shown = 0;
            const double ours = MedianMs(5, [&] {
                shown = BrowseMetadataLevel(model, l.id, l.cls, l.name, false)->names.size();
            });
            const double bare = MedianMs(5, [&] {
                STBrowseResults r;
                model.Browse(r, l.id, false);
            });
            std::printf("%6zu tracks %-20s first rows %8.2f ms, browse alone %8.2f ms: ratio %.2fx (%zu rows)\n", rows,
                        l.name.c_str(), ours, bare, bare > 0 ? ours / bare : 0.0, shown);
        }

        std::string loadError;
        std::vector<std::string> paths;
        const double bare = MedianMs(5, [&] {
            ReadLibraryTags(model, nullptr, [](uint32_t, NTag&) {}, paths, loadError);
        });
        const double recommendations = MedianMs(5, [&] {
            CZRecommendations r;
            r.Load(model, nullptr, loadError);
            r.BuildRows(0, false, "");
        });
        const double sortTags = MedianMs(5, [&] {
            CZSortTags s;
            s.Load(model, nullptr, loadError);
            s.BuildRows(0, false, "");
        });
        std::printf("%6zu tracks %-20s first rows %8.2f ms, cached tags read alone %8.2f ms: ratio %.2fx\n", rows,
                    "recommendations", recommendations, bare, recommendations / bare);
        std::printf("%6zu tracks %-20s first rows %8.2f ms, cached tags read alone %8.2f ms: ratio %.2fx\n", rows,
                    "sort tags", sortTags, bare, sortTags / bare);
        CZRecommendations r;
        r.Load(model, nullptr, loadError);
        const double rebuild = MedianMs(5, [&] { r.BuildRows(0, false, "art"); });
        std::printf("%6zu tracks %-20s rows rebuilt from memory %8.2f ms\n", rows, "recommendations", rebuild);
    }
    fs::remove_all(dir);
    return 0;
}
