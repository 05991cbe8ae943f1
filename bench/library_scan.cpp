// The library's two heavy steps against command-line peers, each side run
// as a process (both pay start-up), three runs each, medians compared:
// - the fingerprint of a 110 s 44.1 kHz stereo WAV against `fpcalc -length
//   120` (Chromaprint) on the same file;
// - the walk of a folder tree of 100000 files against `find -printf` of
//   each path with its modification and birth times.
// Prints the ratio peer time / our time (above 1: ours is faster) and what
// still differs between the two sides.
#include "bench/BenchCompare.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

} // namespace

int main()
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("cz-bench-library-" + std::to_string(getpid()));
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

    std::printf("load average after: %.2f\n", LoadAverage());
    std::printf("still differs: fpcalc decodes through FFmpeg and computes Chromaprint's chroma features at 11025 Hz "
                "(120 s), ours reads the WAV through the decoder host and fingerprints 100 s at 8 kHz (it stops decoding there); find prints "
                "every name it meets, ours keeps only the files of readable types, and prints those.\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
