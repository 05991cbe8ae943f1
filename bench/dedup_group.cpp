// Grouping a library's fingerprints into duplicate clusters: our search
// (a batch of queries searched together a cache-sized block of the store at
// a time, on every core; entries dropped as soon as part of their distance
// rules them out, the rest scored from bit planes) against the plain
// single-threaded find-or-add loop that scores every stored fingerprint in
// order. Both must give every fingerprint the same cluster.
//
// The libraries are made from real fingerprints: twelve recordings made by
// sox at bench time (noises, plucks, tones, sweeps, modulation, tremolos and
// reverbs, 95 s each) are fingerprinted by our calculator, and every
// distinct track of the library is a mosaic of them, with a few percent of
// near and farther copies (library/tests/FingerPrintMosaic.h).
//
// Prints, for 10,000 and 100,000 tracks (or the sizes given as arguments),
// the medians of 3 runs of ours and of the plain loop where it is run (the
// two taking turns), in wall and processor time, the growth of our time from
// the smallest size to each larger one (the goal: within 15x for 10x the
// tracks) and the matcher's memory per track. Ours runs a thread on every
// core this process may run on.
#include "bench/BenchCompare.h"
#include "base/process/XThread.h"
#include "library/fingerprint/FingerPrintMatcher.h"
#include "library/tests/FingerPrintMosaic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 3;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The real fingerprints: sox recordings of 95 s at 8 kHz as 32-bit floats.
bool RealFingerPrints(std::vector<FingerPrint4InOne>& out)
{
    const char* recipes[] = {
        "synth 95 pluck 220 synth 95 pluck mix 330 tremolo 4 80 reverb",
        "synth 95 square 110 synth 95 sine fmod 100-3000 tremolo 6 90",
        "synth 95 sawtooth 98 synth 95 pinknoise amod 0.5 tremolo 8 100 reverb",
        "synth 95 trapezium 200-2400 synth 95 sine mix 61 overdrive 10 tremolo 3 90",
        "synth 95 sine 440 synth 95 sine fmod 2 tremolo 9 100 chorus 0.7 0.9 55 0.4 0.25 2 -t",
        "synth 95 exp 150 synth 95 square fmod 0.3 phaser 0.8 0.74 3 0.4 0.5 -t",
        "synth 95 pinknoise synth 95 sine mix 150-900 tremolo 0.3 70",
        "synth 95 brownnoise synth 95 square mix 60-2000 tremolo 2 40",
        "synth 95 sine 110-1760 synth 95 pluck mix 165 tremolo 5 70 reverb",
        "synth 95 sawtooth 3000-50 synth 95 sine amod 0.2 echo 0.8 0.9 500 0.3",
        "synth 95 square 65 synth 95 triangle fmod 0.05 tremolo 1.5 85 reverb",
        "synth 95 sine 700-90 synth 95 pinknoise mix bandpass 800 400 tremolo 7 100",
    };
    const std::string folder = std::string(CZ_BENCH_BINARY_DIR) + "/dedup-group";
    std::filesystem::create_directories(folder);
    int k = 0;
    for (const char* recipe : recipes) {
        const std::string path = folder + "/" + std::to_string(k++) + ".f32";
        std::vector<std::string> args = {"sox", "-R", "-n", "-r", "8000", "-c", "1", "-e", "floating-point", "-b", "32",
                                         "-t", "f32", path};
        for (const char* p = recipe; *p;) {
            const char* space = std::strchr(p, ' ');
            const size_t length = space ? size_t(space - p) : std::strlen(p);
            args.emplace_back(p, length);
            p += length + (space ? 1 : 0);
        }
        if (!std::filesystem::exists(path) && !bench::RunTool(args))
            return false;
        std::ifstream in(path, std::ios::binary);
        std::vector<float> samples(95 * 8000);
        in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        if (!in)
            return false;
        FingerPrintState* state = FingerPrintCreate(8000, 1);
        FingerPrint4InOne f{};
        const bool ok = state && FingerPrintFeed(state, samples.data(), int32_t(samples.size())) >= 0 &&
                        FingerPrintFinish(state, 9500, &f) == 0;
        FingerPrintDestroy(state);
        if (!ok)
            return false;
        out.push_back(f);
    }
    return true;
}

// The wall and processor seconds of one grouping.
struct Times {
    double wall = 0;
    double processor = 0;
};

std::vector<uint32_t> Group(const std::vector<FingerPrint4InOne>& library, bool plain, unsigned threads, Times& times)
{
    auto matcher = std::make_unique<FingerPrintMatcher>();
    matcher->Reserve(uint32_t(library.size()));
    std::vector<uint32_t> ids;
    ids.reserve(library.size());
    const double cpuStart = bench::ProcessorSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    if (plain) {
        for (const FingerPrint4InOne& f : library) {
            bool matched = false;
            ids.push_back(matcher->FindBest(f, matched));
        }
    } else {
        for (const FingerPrintMatcher::Match& m :
             matcher->FindBestMany(library.data(), uint32_t(library.size()), threads))
            ids.push_back(m.index);
    }
    times.wall = std::chrono::duration<double>(Clock::now() - start).count();
    times.processor = bench::ProcessorSeconds(RUSAGE_SELF) - cpuStart;
    return ids;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: the library sizes, "--peer-up-to=N" to time the plain loop
    // only up to N tracks (it grows with the square; 10,000 by default) and
    // "--threads=N" for the threads of ours (by default one on every core
    // this process may run on, which taskset or a container may make fewer
    // than the machine has) and "--form=NAME" for the form of its inner
    // sums (by default the widest this processor runs).
    std::vector<size_t> sizes;
    size_t peerUpTo = 10000;
    unsigned threads = 0;
    std::string form = FingerPrintMatcher::SearchForms().front();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0)
            threads = unsigned(std::strtoul(argv[i] + 10, nullptr, 10));
        else if (std::strncmp(argv[i], "--form=", 7) == 0)
            form = argv[i] + 7;
        else if (std::strncmp(argv[i], "--peer-up-to=", 13) == 0)
            peerUpTo = size_t(std::strtoull(argv[i] + 13, nullptr, 10));
        else
            sizes.push_back(size_t(std::strtoull(argv[i], nullptr, 10)));
    }
    if (threads == 0)
        threads = unsigned(GetProcessorCount());
    if (!FingerPrintMatcher::UseSearchForm(form)) {
        std::fprintf(stderr, "this processor does not run the form %s\n", form.c_str());
        return 1;
    }
    if (sizes.empty())
        sizes = {10000, 100000};
    std::vector<FingerPrint4InOne> real;
    if (!RealFingerPrints(real)) {
        std::fprintf(stderr, "sox or the fingerprint calculator failed\n");
        return 1;
    }
    std::printf("threads: %u, form %s; %d runs each, taking turns, medians; %zu real fingerprints from sox\n",
                threads, form.c_str(), kRepetitions, real.size());
    bool same = true;
    double first = 0;
    for (size_t n : sizes) {
        const std::vector<FingerPrint4InOne> library = fingerprint_mosaic::Library(n, real, uint32_t(n));
        // Side 0 ours, side 1 the plain loop.
        const bool withPlain = n <= peerUpTo;
        std::vector<double> wall[2], processor[2];
        std::vector<uint32_t> ids[2];
        bench::InTurns(kRepetitions, withPlain ? 2 : 1, [&](int side, int) {
            Times times;
            ids[side] = Group(library, side == 1, threads, times);
            wall[side].push_back(times.wall);
            processor[side].push_back(times.processor);
            return true;
        });
        const std::vector<uint32_t>& ours = ids[0];
        const double t = Median(wall[0]);
        if (first == 0)
            first = t;
        const size_t clusters = size_t(*std::max_element(ours.begin(), ours.end())) + 1;
        const size_t matched = n - clusters;
        std::printf("%6zu tracks: ours %.3f s, processor %.3f s (%zu fingerprints matched an earlier one), %.1fx the "
                    "time of %zu",
                    n, t, Median(processor[0]), matched, t / first, sizes[0]);
        if (withPlain) {
            const bool identical = ids[1] == ours;
            same = same && identical;
            const double p = Median(wall[1]);
            std::printf("; plain loop %.3f s, processor %.3f s: ratio %.2fx; clusters %s", p, Median(processor[1]),
                        p / t, identical ? "identical" : "DIFFER");
        }
        FingerPrintMatcher sizing;
        sizing.Reserve(uint32_t(n));
        std::printf("; memory %.0f bytes a track\n", double(sizing.MemoryBytes()) / double(n));
        std::fflush(stdout);
    }
    bench::PrintDifference(same ? "nothing in the result: both give every fingerprint the same cluster; ours runs "
                                  "on every core this process may use, the plain loop on one"
                                : "the clusters differ (a fault of ours)");
    return same ? 0 : 1;
}
