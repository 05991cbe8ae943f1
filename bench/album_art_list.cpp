// The album art panel over a library of 5000 albums (10000 tracks, a third
// of the albums with a small cover, a sixth with one under 400 pixels): the
// time from the end of the scan to the first rows of the panel in an
// offscreen window (the "Processing Album Art" task, the menus, the table)
// against the same grouping and view made by dlgAlbumArt alone; then a
// search and a change of sort order through the panel. Three runs each,
// medians; also the longest turn of the panel's event loop in processor
// time (the tests' stall limit is 100 ms).
//
// The database is written record by record as the scan lays it out: the
// album list is measured, not the scan.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "app/albumart/AlbumArtView.h"
#include "art/engine/AlbumArt.h"
#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"
#include "platform/image/Image.h"
#include "platform/ui/qt/QtUi.h"
#include "tags/model/NTag.h"
#include "ui/runtime/UiRuntime.h"

namespace {

// The size of the made-up library: 5000 × 2 gives 10000 tracks. Alone() checks its group count
// against kAlbums, so WriteDatabase must keep every album's title distinct.
constexpr int kAlbums = 5000, kTracksPerAlbum = 2;

double ThreadCpuMs()
{
    // Processor time of the calling thread, so the time a turn spends asleep waiting for events
    // adds nothing, nor does work done on other threads.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A plain picture of that size as JPEG, by the image kit.
std::string Jpeg(int side, uint8_t shade)
{
    std::vector<uint8_t> pixels(size_t(side) * size_t(side) * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        // Green is the pixel's index modulo 256 (i = 768 is pixel 256 and wraps to 0), and blue
        // climbs more slowly, so the encoder gets gradients and not one flat colour.
        pixels[i] = shade;
        pixels[i + 1] = uint8_t(i / 3);
        pixels[i + 2] = uint8_t(i / 7);
    }
    czplatform::image::Image picture;
    if (!picture.Create(uint32_t(side), uint32_t(side), 3, std::move(pixels)))
        return {};
    picture.SetJpegQuality(80);
    std::vector<uint8_t> out;
    if (!picture.Encode(out, czplatform::image::FormatJPEG))
        return {};
    return std::string(out.begin(), out.end());
}

// Builds the five database files in memory, then writes them out; false as soon as an info block
// or a file fails.
bool WriteDatabase(const std::string& music)
{
    const std::string good = Jpeg(600, 40), small = Jpeg(300, 200);
    FileNameEntryList names;
    XMem index, info, arts, artIndex;
    ArtIndexEntry covers[2]{};
    const std::string* bytes[2] = {&good, &small};
    for (int c = 0; c < 2; ++c) {
        covers[c].ArtCRC = 1000u + uint32_t(c);
        covers[c].ArtSize = uint32_t(bytes[c]->size());
        // The position is taken before the bytes are appended: the first cover starts at 0, the
        // second at the first one's size.
        covers[c].ArtPos = arts.size;
        arts.WriteAt(-1, bytes[c]->data(), bytes[c]->size());
        artIndex.WriteAt(-1, &covers[c], sizeof covers[c]);
    }
    uint32_t key = 1;
    for (int a = 0; a < kAlbums; ++a) {
        // Albums 0 to 5 get small, large, none, none, large, none, and the pattern repeats: 834
        // small covers, 1667 large ones and 2499 albums without.
        const int cover = a % 6 == 0 ? 1 : a % 3 == 1 ? 0 : -1;
        for (int t = 0; t < kTracksPerAlbum; ++t) {
            FileIndexRecord r{};
            r.FileKey = key++;
            r.FingerPrintPos = kNoFingerPrint;
            NTag props, tags;
            if (cover >= 0)
                props.Add(L"_mainart", cover ? L"300 x 300, 20KB" : L"600 x 600, 60KB");
            // 977 artists share the 5000 albums, five or six each, while the album title carries
            // the number itself and so never repeats.
            tags.Add(L"artist", XStrFormat(L"Artist %d", a % 977).p);
            tags.Add(L"album", XStrFormat(L"Album %d of the Night Tides", a).p);
            tags.Add(L"title", XStrFormat(L"Track %d", t + 1).p);
            // Taken before AppendInfoBlock makes `info` grow, so that it points at the start of
            // this track's block.
            r.InfoPos = info.size;
            uint32_t propsSize = 0, tagsSize = 0;
            STSnAudioInfo audio{};
            if (!AppendInfoBlock(info, audio, &props, &tags, propsSize, tagsSize))
                return false;
            r.PropsSize = propsSize;
            r.TagsSize = tagsSize;
            if (cover >= 0) {
                r.ArtCRC = covers[cover].ArtCRC;
                r.ArtSize = covers[cover].ArtSize;
            }
            index.WriteAt(-1, &r, sizeof r);
            FileNameEntry* n = names.AddNew();
            n->FileKey = r.FileKey;
            // Times rise with the album number, ten apart: album 3 has 30 and 31.
            n->FileModTime = uint64_t(a) * 10 + uint64_t(t);
            n->FileCreateTime = n->FileModTime;
            // Only the path is recorded; no music file is made there.
            n->Path = PathFromBytes((music + "/album" + std::to_string(a) + "/" + std::to_string(t) + ".flac").c_str());
        }
    }
    XMem list;
    BuildFileNameList(names, key, list);
    // The && chain stops at the first file that fails.
    return WriteBufferToFile(FileNameListPath().p, list.ptr, list.size) &&
           WriteBufferToFile(FileIndexPath().p, index.ptr, index.size) &&
           WriteBufferToFile(InfPropsNTagsPath().p, info.ptr, info.size) &&
           WriteBufferToFile(AlbumArtsPath().p, arts.ptr, arts.size) &&
           WriteBufferToFile(AlbumArtsIdxPath().p, artIndex.ptr, artIndex.size);
}

// The yardstick for the panel: a new dlgAlbumArt each time, its construction included in the
// seconds returned.
double Alone()
{
    const auto start = std::chrono::steady_clock::now();
    dlgAlbumArt art;
    XStr complaint;
    art.ProcessAlbums(nullptr, complaint);
    art.FilterAlbums(kShowWithoutArt, 0, XStr());
    const double s = Seconds(start);
    // Checked after the clock has stopped; a wrong count is printed but does not end the run.
    if (art.AlbumCount() != kAlbums)
        std::printf("dlgAlbumArt alone grouped %lld albums\n", (long long)art.AlbumCount());
    return s;
}

// The first three are in seconds, the last in milliseconds of processor time.
struct PanelRun {
    double firstRows = 0, search = 0, sort = 0, longestTurnMs = 0;
};

PanelRun WithPanel()
{
    PanelRun run;
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto view = CZAlbumArtView::create();
    auto turn = [&] {
        const double before = ThreadCpuMs();
        // Sleeps until there is an event instead of spinning; the sleep costs no processor time
        // and so does not lengthen the turn.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        run.longestTurnMs = std::max(run.longestTurnMs, ThreadCpuMs() - before);
    };
    auto start = std::chrono::steady_clock::now();
    view->startProcessing(host);
    // Both must hold: the panel is on show and its model has at least one row.
    while (host->currentPanel() != view || view->model()->rowCount() == 0)
        turn();
    run.firstRows = Seconds(start);
    // Handles what is still queued, outside both the first-rows time and the longest turn.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();

    // Everything, then a search and an order of another kind, each as the
    // controls hand them over, with the table drawn.
    view->showAlbumsChanged(2);
    // Started after the switch to all albums, so that the search is not charged for it.
    start = std::chrono::steady_clock::now();
    double before = ThreadCpuMs();
    view->onSearch("night 12");
    // repaint() draws at once, where update() would only queue the drawing and leave it out of the
    // time.
    view->widget()->repaint();
    run.search = Seconds(start);
    run.longestTurnMs = std::max(run.longestTurnMs, ThreadCpuMs() - before);
    start = std::chrono::steady_clock::now();
    before = ThreadCpuMs();
    // Clearing the search brings the whole list back, so the sort time covers that as well as the
    // new order.
    view->onSearch("");
    view->sortAlbumsChanged(3);
    view->widget()->repaint();
    run.sort = Seconds(start);
    run.longestTurnMs = std::max(run.longestTurnMs, ThreadCpuMs() - before);
    // The view is taken out of the host before either is released; the rounds below deliver events
    // still posted before the next run starts.
    host->setCurrentPanel(nullptr);
    host.reset();
    view.reset();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return run;
}

// Takes a copy, so the caller's order survives the sort. `v` must not be empty; of three values it
// returns index 1, of an even number the upper middle one.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Has to come before QApplication, which picks its platform when constructed; a value already
    // set is kept.
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path dir = fs::path(CZ_BENCH_BINARY_DIR) / ("cz-bench-albumart-" + std::to_string(getpid()));
    fs::create_directories(dir / "appdata");
    // Set before any database path is asked for, so that the files land in this run's folder.
    setenv("_APPDATA_OVERRIDE", (dir / "appdata").c_str(), 1);
    setenv("VORODO_XREGISTRY_LOCATION", (dir / "XRegistry").c_str(), 1);
    CreateFolderTree(DatabaseFilePath(nullptr), 0700);
    if (!WriteDatabase((dir / "music").string())) {
        std::printf("album art list: the database could not be written\n");
        fs::remove_all(dir);
        return 1;
    }

    QApplication app(argc, argv);
    // Each run destroys its window, and closing the last one must not ask the application to quit
    // between runs.
    QApplication::setQuitOnLastWindowClosed(false);
    std::vector<double> alone, firstRows, search, sort;
    double longestTurn = 0;
    {
        // Lives in a block of its own, so it is gone before `app` and before the folder with its
        // settings file is removed.
        czui::qt::QtServices services((dir / "UserDefaults.ini").string());
        InstallLayerDispatcher();
        for (int run = 0; run < 3; ++run) {
            // Both sides take turns in every run, so a machine that slows down meanwhile affects
            // both.
            alone.push_back(Alone());
            const PanelRun p = WithPanel();
            firstRows.push_back(p.firstRows);
            search.push_back(p.search);
            sort.push_back(p.sort);
            longestTurn = std::max(longestTurn, p.longestTurnMs);
            std::printf("run %d: dlgAlbumArt alone %.3f s, the panel's first rows %.3f s\n", run, alone.back(),
                        p.firstRows);
        }
        // Done while `services` still exists.
        SNCPanelHostBase::ReleaseAllHosts();
        UninstallUiRuntime();
    }
    // The ratio is between the two medians, not a median of ratios; the longest turn is the worst
    // of all runs.
    std::printf("album list of %d albums: dlgAlbumArt alone %.3f s, the panel's first rows %.3f s (ratio %.2f); "
                "search %.1f ms, sort %.1f ms through the panel; longest turn of its event loop %.1f ms of "
                "processor time (stall limit 100 ms) (medians of 3)\n",
                kAlbums, Median(alone), Median(firstRows), Median(firstRows) / Median(alone),
                Median(search) * 1000, Median(sort) * 1000, longestTurn);
    fs::remove_all(dir);
    return 0;
}
