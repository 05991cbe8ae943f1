// What the scanner page costs the library scan it shows: a tags-only scan of
// 20000 new tracks (200 album folders of 100 short WAV files, each folder
// with a cover of its own beside the tracks) into an empty library, run by
// the engine alone (polled five times a second, as a page would) and under
// the scanner page in an offscreen window (its 0.2 s timer, status texts,
// estimate, dock progress and covers decoded off the main thread).  Three
// runs each, alternating which goes first, medians compared: prints both rates in files/s and
// the page's cost (goal: under 5%), the processor time the page's main
// thread spent over the scan, and the longest turn of that thread's event
// loop in processor time (the tests' stall limit is 100 ms).
//
// The program starts itself as the scan's worker.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/ScanBench.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#include "library/database/DatabaseFiles.h"
#include "library/scan/FingerPrintWorker.h"
#include "library/scan/ScanEngine.h"
#include "library/watch/WatchedFolderList.h"
#include "platform/image/Image.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/qt/library/ScannerView.h"
#include "ui/runtime/UiRuntime.h"

namespace {

CZWorkerProcess_FPGen gWorker;

constexpr int kAlbums = 200, kTracksPerAlbum = 100;

bool WriteFile(const std::string& path, const void* bytes, size_t n)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, bytes, n) == ssize_t(n);
    close(fd);
    return ok;
}

// 0.1 s of 8 kHz mono 16-bit PCM per track; a plain-coloured 300 x 300
// JPEG per album.
bool MakeLibrary(const std::filesystem::path& music)
{
    std::vector<uint8_t> wav(44 + 1600);
    const uint8_t header[36] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                                0,   0,   1,   0,   1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    std::memcpy(wav.data(), header, sizeof header);
    const uint32_t riff = uint32_t(wav.size() - 8), data = 1600;
    std::memcpy(wav.data() + 4, &riff, 4);
    std::memcpy(wav.data() + 36, "data", 4);
    std::memcpy(wav.data() + 40, &data, 4);
    for (int a = 0; a < kAlbums; ++a) {
        const std::filesystem::path album = music / ("Album " + std::to_string(a));
        std::filesystem::create_directories(album);
        czplatform::image::Image cover;
        std::vector<uint8_t> pixels(300 * 300 * 3);
        for (size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = uint8_t(a * 37);
            pixels[i + 1] = uint8_t(a * 91);
            pixels[i + 2] = uint8_t(255 - a);
        }
        std::vector<uint8_t> jpeg;
        if (!cover.Create(300, 300, 3, std::move(pixels)) || !cover.Encode(jpeg, czplatform::image::FormatJPEG) ||
            !WriteFile((album / "folder.jpg").string(), jpeg.data(), jpeg.size()))
            return false;
        for (int t = 0; t < kTracksPerAlbum; ++t) {
            for (size_t i = 44; i < wav.size(); i += 2)
                wav[i] = uint8_t(a + t + i);
            if (!WriteFile((album / ("Track " + std::to_string(t) + ".wav")).string(), wav.data(), wav.size()))
                return false;
        }
    }
    return true;
}

int64_t RecordCount()
{
    FileIndexList records;
    ArtIndexList arts;
    LoadFileAndArtIndex(records, arts);
    return records.Count();
}

// The library's engine as the page drives it, without the pause at the end
// (the engine alone runs without it too).
class BenchEngine : public CZScanEngine {
public:
    BenchEngine() { mEngine.FinalPauseMs = 0; }
    void setScope(bool index, bool tags) override
    {
        if (index)
            mEngine.OnlyIndexTracks = true;
        else if (tags)
            mEngine.OnlyReadTags = true;
    }
    void start() override { mEngine.StartScan(); }
    CZScanProgress progress() override
    {
        CZScanProgress p;
        bool waiting = false;
        p.running = mEngine.GetProgress(p.position, p.total, p.processed, p.toProcess, waiting);
        p.waiting = waiting;
        return p;
    }
    void takeShownArt(XMem& out) override { mEngine.TakeShownArt(out); }
    void setPaused(bool p) override { mEngine.Paused = p; }
    void stop() override { mEngine.Stop(); }

private:
    clsFingerPrintDatabase mEngine;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

struct Run {
    double seconds = 0;
    double mainCpuMs = 0;     // the main thread's processor time over the scan
    double longestTurnMs = 0;
};

Run EngineAlone()
{
    Run run;
    const double cpu = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    clsFingerPrintDatabase engine;
    engine.FinalPauseMs = 0;
    engine.OnlyReadTags = true;
    engine.StartScan();
    for (;;) {
        uint32_t position, total, processed, toProcess;
        bool waiting;
        if (!engine.GetProgress(position, total, processed, toProcess, waiting))
            break;
        XMem art;
        engine.TakeShownArt(art);
        engine.WaitForScanEnd(200);
    }
    run.seconds = Seconds(start);
    run.mainCpuMs = ThreadCpuMs() - cpu;
    engine.Stop();
    return run;
}

Run WithPage()
{
    Run run;
    auto host = CZPanelHost::newEmptyWindow();
    host->suppressReturnToLauncher = true;
    auto page = CZScannerView::create();
    page->setOnlyReadTags(true);
    bool done = false;
    page->setCallback([&] {
        done = true;
        host->setCurrentPanel(nullptr);
    });
    const double cpu = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    host->setCurrentPanel(page);
    // Each call waits for something to do and does it: its processor time
    // is the work of one turn.
    while (!done) {
        const double before = ThreadCpuMs();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        run.longestTurnMs = std::max(run.longestTurnMs, ThreadCpuMs() - before);
    }
    run.seconds = Seconds(start);
    run.mainCpuMs = ThreadCpuMs() - cpu;
    host.reset();
    page.reset();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return run;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    namespace fs = std::filesystem;
    const fs::path dir = fs::path(CZ_BENCH_BINARY_DIR) / ("cz-bench-scanner-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path music = dir / "music";
    if (!MakeLibrary(music)) {
        std::printf("scanner page: the library could not be written\n");
        fs::remove_all(dir);
        return 1;
    }
    const int files = kAlbums * kTracksPerAlbum;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::vector<double> alone, paged, aloneCpu, pagedCpu;
    double longestTurn = 0;
    constexpr int kRuns = 5;
    {
        czui::qt::QtServices services((dir / "UserDefaults.ini").string());
        InstallLayerDispatcher();
        CZScannerPage::SetEngineFactory([] { return std::make_shared<BenchEngine>(); });
        for (int run = 0; run < kRuns; ++run) {
            for (int side = 0; side < 2; ++side) {
                const bool page = (side + run) % 2 == 1;
                bench::UseScanProfile(dir / "profile", music);
                const Run r = page ? WithPage() : EngineAlone();
                const int64_t records = RecordCount();
                if (records != files)
                    std::printf("run %d: the scan recorded %lld of %d files\n", run, (long long)records, files);
                (page ? paged : alone).push_back(r.seconds);
                (page ? pagedCpu : aloneCpu).push_back(r.mainCpuMs);
                if (page)
                    longestTurn = std::max(longestTurn, r.longestTurnMs);
                std::printf("run %d: %s %.2f s, main thread %.0f ms of processor time\n", run,
                            page ? "with the page" : "engine alone", r.seconds, r.mainCpuMs);
            }
        }
        CZScannerPage::SetEngineFactory(nullptr);
        SNCPanelHostBase::ReleaseAllHosts();
        UninstallUiRuntime();
    }
    const double a = Median(alone), p = Median(paged);
    std::printf("scan of %d files, tags only: engine alone %.0f files/s, with the scanner page %.0f files/s "
                "(medians of %d): the page costs %.1f%% (goal: under 5%%); the page's main thread used %.0f ms of "
                "processor time over the scan (the engine's poller alone %.0f ms), its longest turn %.1f ms (stall "
                "limit 100 ms)\n",
                files, files / a, files / p, kRuns, (p / a - 1) * 100, Median(pagedCpu), Median(aloneCpu),
                longestTurn);
    fs::remove_all(dir);
    return 0;
}
