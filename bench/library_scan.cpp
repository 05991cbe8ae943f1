// The library's heavy steps against command-line peers, each side run as a
// process (both pay start-up), three runs each, medians compared:
// - the fingerprint of a 110 s 44.1 kHz stereo WAV against `fpcalc -length
//   120` (Chromaprint) on the same file;
// - the walk of a folder tree of 100000 files against `find -printf` of
//   each path with its modification and birth times;
// - a fingerprint-mode scan of 1000 and of 10000 tracks into an empty
//   library database (our worker processes, as many as the scan makes)
//   against `fpcalc -length 0` over the same files through `xargs -P` with
//   the same number of processes, with the files in the page cache (warm)
//   and dropped from it before every run (cold);
// - a scan of an unchanged library of 100000 records (goal: under 15 s).
// Prints the ratio peer time / our time (above 1: ours is faster) and what
// still differs between the two sides.
#include "bench/BenchCompare.h"
#include "base/process/XThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kDriver = std::string(CZ_BENCH_BINARY_DIR) + "/library_driver";

// Median wall time of `runs` runs. A run counts when it printed `mark`
// (fpcalc answers 3 when the file ends before its -length, after printing
// its fingerprint) or, without a mark, when it exited 0 and printed anything.
double MedianSeconds(const std::vector<std::string>& args, int runs, const char* mark, bool* ok)
{
    std::vector<double> times;
    std::string out;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool exited0 = bench::RunTool(args, &out);
        const auto end = std::chrono::steady_clock::now();
        const bool ran = mark ? out.find(mark) != std::string::npos : exited0 && !out.empty();
        if (!ran) {
            *ok = false;
            return 0;
        }
        times.push_back(std::chrono::duration<double>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    *ok = true;
    return times[times.size() / 2];
}

void Compare(const char* what, const std::vector<std::string>& ours, const std::vector<std::string>& peer,
             const char* peerName, const char* mark)
{
    bool okOurs = false, okPeer = false;
    const double t = MedianSeconds(ours, 3, mark, &okOurs);
    const double p = MedianSeconds(peer, 3, mark, &okPeer);
    if (!okOurs || !okPeer) {
        std::printf("%s: %s did not run (%s)\n", what, okOurs ? peerName : "ours",
                    okOurs ? "is it installed? make bench installs bench/packages.txt" : kDriver.c_str());
        return;
    }
    std::printf("%-12s ours %.3f s, %s %.3f s (medians of 3): ratio %.2fx\n", what, t, peerName, p, p / t);
}

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Tracks of 30 s, 8 kHz mono 16-bit PCM, each a chord of its own over a
// little noise, ten to an album folder; flushed to disk so that the cold
// runs can drop them from the cache.
std::vector<std::string> MakeTracks(const std::filesystem::path& dir, int first, int count)
{
    const uint32_t rate = 8000, frames = rate * 30;
    std::vector<std::string> paths;
    std::vector<int16_t> pcm(frames);
    uint32_t seed = 12345u + uint32_t(first);
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int t = first; t < first + count; ++t) {
        const std::filesystem::path album = dir / ("Album " + std::to_string(t / 10));
        std::filesystem::create_directories(album);
        double re[3], im[3], cr[3], ci[3];
        for (int k = 0; k < 3; ++k) {
            const double hz = 110.0 + double(next() % 1800), w = 2 * M_PI * hz / rate;
            re[k] = 1;
            im[k] = 0;
            cr[k] = std::cos(w);
            ci[k] = std::sin(w);
        }
        for (uint32_t i = 0; i < frames; ++i) {
            double v = 0;
            for (int k = 0; k < 3; ++k) {
                const double r = re[k] * cr[k] - im[k] * ci[k];
                im[k] = re[k] * ci[k] + im[k] * cr[k];
                re[k] = r;
                v += im[k];
            }
            v = v * 0.25 + (double(int32_t(next() >> 16) - 32768) / 32768.0) * 0.02;
            pcm[i] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32000));
        }
        uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
        const uint32_t bytes = frames * 2, riff = bytes + 36, byteRate = rate * 2;
        std::memcpy(header + 4, &riff, 4);
        std::memcpy(header + 24, &rate, 4);
        std::memcpy(header + 28, &byteRate, 4);
        header[32] = 2;
        header[34] = 16;
        std::memcpy(header + 36, "data", 4);
        std::memcpy(header + 40, &bytes, 4);
        const std::string path = (album / ("Track " + std::to_string(t) + ".wav")).string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, header, 44) != 44 || write(fd, pcm.data(), bytes) != ssize_t(bytes) ||
            fdatasync(fd) != 0) {
            if (fd >= 0)
                close(fd);
            return {};
        }
        close(fd);
        paths.push_back(path);
    }
    return paths;
}

// Out of the page cache (the files are clean, so the kernel drops them).
// Dropping every cached page (/proc/sys/vm/drop_caches) needs privileges
// the bench does not have, so each file is dropped for both sides alike.
void DropFromCache(const std::vector<std::string>& files)
{
    for (const std::string& f : files) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

void ReadAll(const std::vector<std::string>& files)
{
    std::vector<char> buffer(1 << 16);
    for (const std::string& f : files) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
}

// Median seconds of three runs of a command that must print `mark` (our
// driver: its count of fingerprints; fpcalc: one line per file, counted).
double MedianRun(const std::function<std::vector<std::string>(int)>& args, const std::string& mark,
                 const std::vector<std::string>& files, bool cold, bool* ok)
{
    std::vector<double> times;
    for (int run = 0; run < 3; ++run) {
        if (cold)
            DropFromCache(files);
        else
            ReadAll(files);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        bench::RunTool(args(run), &out);
        const auto end = std::chrono::steady_clock::now();
        if (out.find(mark) == std::string::npos) {
            std::printf("  run printed: %.200s\n", out.c_str());
            *ok = false;
            return 0;
        }
        times.push_back(std::chrono::duration<double>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    *ok = true;
    return times[1];
}

void CompareScan(const std::filesystem::path& work, const std::filesystem::path& folder,
                 const std::vector<std::string>& files, int workers)
{
    const std::string n = std::to_string(files.size());
    for (const bool cold : {false, true}) {
        bool okOurs = false, okPeer = false;
        const double ours = MedianRun(
            [&](int run) {
                const std::filesystem::path profile = work / ("profile-" + n + "-" + std::to_string(cold) + "-" +
                                                              std::to_string(run));
                std::filesystem::remove_all(profile);
                return std::vector<std::string>{kDriver, "scan", profile.string(), folder.string()};
            },
            "FINGERPRINTS=" + n + " ", files, cold, &okOurs);
        if (!okOurs) {
            // What the scan logged (a file it could not write, a worker it
            // gave up) says why files are missing.
            for (const auto& e : std::filesystem::recursive_directory_iterator(work))
                if (e.path().filename() == "AppLog.txt") {
                    std::ifstream log(e.path());
                    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
                    std::printf("  %s: %.3000s\n", e.path().c_str(), text.c_str());
                }
        }
        // fpcalc 1.5.1 ends at the first file whose decoding reaches its end
        // ("Error decoding audio frame (End of file)", after that file's
        // fingerprint) and leaves the others of its batch undone, unless it
        // is told to go on.
        const std::string peerLine = "find '" + folder.string() + "' -name '*.wav' -print0 | xargs -0 -n 16 -P " +
                                     std::to_string(workers) +
                                     " fpcalc -ignore-errors -length 0 2>/dev/null | grep -c '^FINGERPRINT='";
        const double peer =
            MedianRun([&](int) { return std::vector<std::string>{"sh", "-c", peerLine}; }, n + "\n", files, cold,
                      &okPeer);
        if (!okOurs || !okPeer) {
            std::printf("scan %s %s: %s did not run through\n", n.c_str(), cold ? "cold" : "warm",
                        okOurs ? "fpcalc" : "ours");
            continue;
        }
        std::printf("scan %-6s %s  ours %.2f s (%.0f files/s), fpcalc -P %d %.2f s (%.0f files/s) (medians of 3): "
                    "ratio %.2fx (goal: at least 1x)\n",
                    n.c_str(), cold ? "cold" : "warm", ours, double(files.size()) / ours, workers, peer,
                    double(files.size()) / peer, peer / ours);
    }
}

} // namespace

int main()
{
    namespace fs = std::filesystem;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as it is measured
    // The tracks (about 4.8 GB) and the trees go into the build folder, which
    // has the room that a temporary folder in memory may not have; what a run
    // that was stopped left there is removed first.
    const fs::path build = CZ_BENCH_BINARY_DIR;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(build, ec))
        if (e.path().filename().string().rfind("cz-bench-library-", 0) == 0)
            fs::remove_all(e.path(), ec);
    const fs::path dir = build / ("cz-bench-library-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("load average before: %.2f\n", LoadAverage());

    const std::string wav = (dir / "track.wav").string();
    if (!bench::RunTool({"sox", "-q", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "110",
                         "sine", "220", "sine", "330-990", "pinknoise", "gain", "-8"}))
        std::printf("fingerprint: sox could not make the track\n");
    else
        Compare("fingerprint", {kDriver, "fingerprint", wav}, {"fpcalc", "-length", "120", wav}, "fpcalc",
                "FINGERPRINT=");

    // 100000 empty .wav files in 1000 album folders under 100 artists.
    const fs::path tree = dir / "tree";
    for (int a = 0; a < 100; ++a)
        for (int b = 0; b < 10; ++b) {
            const fs::path album = tree / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(b));
            fs::create_directories(album);
            for (int t = 0; t < 100; ++t)
                std::ofstream(album / ("Track " + std::to_string(t) + ".wav"));
        }
    // Listing the tree once first puts both sides on a warm cache.
    bench::RunTool({"find", tree.string(), "-type", "f"});
    Compare("walk 100k", {kDriver, "walk", tree.string()},
            {"find", tree.string(), "-type", "f", "-printf", "%p %T@ %B@\\n"}, "find", nullptr);

    // The same tree as an unchanged library of 100000 records.
    {
        const std::string profile = (dir / "profile-rescan").string();
        std::string out;
        if (!bench::RunTool({kDriver, "index", profile, tree.string()}, &out) ||
            out.find("RECORDS=100000") == std::string::npos) {
            std::printf("rescan: the library could not be prepared (%s)\n", out.c_str());
        } else {
            std::vector<double> times;
            for (int run = 0; run < 3; ++run) {
                const auto start = std::chrono::steady_clock::now();
                bench::RunTool({kDriver, "scan", profile, tree.string()}, &out);
                const auto end = std::chrono::steady_clock::now();
                if (out.find("RECORDS=100000 ") == std::string::npos || out.find("SUBMITTED=0") == std::string::npos) {
                    std::printf("rescan: the scan did not find the library unchanged (%s)\n", out.c_str());
                    times.clear();
                    break;
                }
                times.push_back(std::chrono::duration<double>(end - start).count());
            }
            if (!times.empty()) {
                std::sort(times.begin(), times.end());
                std::printf("rescan 100k unchanged: %.2f s (median of 3; goal: under 15 s)\n", times[1]);
            }
        }
    }

    // Fingerprint scans of 1000 and 10000 tracks (the 10000 include the 1000),
    // last: they take the longest.
    {
        const int workers = std::min(GetProcessorCount(), 4);
        const fs::path tracks = dir / "tracks";
        std::vector<std::string> first = MakeTracks(tracks / "first", 0, 1000);
        std::vector<std::string> rest = MakeTracks(tracks / "rest", 1000, 9000);
        if (first.size() != 1000 || rest.size() != 9000) {
            std::printf("scan: the tracks could not be written\n");
        } else {
            CompareScan(dir, tracks / "first", first, workers);
            std::vector<std::string> all = first;
            all.insert(all.end(), rest.begin(), rest.end());
            CompareScan(dir, tracks, all, workers);
        }
        fs::remove_all(tracks);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("profile-", 0) == 0)
                fs::remove_all(e.path());
    }

    std::printf("load average after: %.2f\n", LoadAverage());
    std::printf("still differs: fpcalc decodes through FFmpeg and computes Chromaprint's chroma features at 11025 Hz "
                "(120 s), ours reads the WAV through the decoder host and fingerprints 100 s at 8 kHz (it stops decoding there); find prints "
                "every name it meets, ours keeps only the files of readable types, and prints those. The scans: ours reads each "
                "file ahead once, decodes it, reads its tags and properties, looks for covers beside it and writes the "
                "five database files; fpcalc (in batches of 16 files per process) only prints fingerprints.\n");
    fs::remove_all(dir, ec);
    return 0;
}
