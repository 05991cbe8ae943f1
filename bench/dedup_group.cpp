// Grouping a library's fingerprints into duplicate clusters: the plain
// single-threaded find-or-add loop (every query scored against the store in
// order) as the peer, against our search that scores the store on every
// core and then applies the same "first above 95" and "earliest best" rules.
// Both must give every fingerprint the same cluster. Synthetic libraries of
// 10k, 50k and 100k tracks (or the sizes given as arguments): half distinct
// random recordings, a quarter near copies that end the search early and a
// quarter farther copies that make it run to the end.
#include "bench/BenchCompare.h"
#include "library/fingerprint/FingerPrintMatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<FingerPrint4InOne> Library(size_t n)
{
    std::mt19937 rng{uint32_t(n)};
    std::vector<FingerPrint4InOne> out;
    out.reserve(n);
    std::vector<size_t> originals;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t kind = rng() % 4;
        if (originals.empty() || kind < 2) {
            FingerPrint4InOne f;
            std::memset(&f, 0, sizeof f);
            f.Duration = int32_t(12000 + rng() % 40000);
            for (uint8_t& b : f.BandCodes)
                b = uint8_t(rng());
            for (uint8_t& p : f.PeakBands)
                p = uint8_t(rng() % 64);
            originals.push_back(out.size());
            out.push_back(f);
        } else {
            FingerPrint4InOne f = out[originals[rng() % originals.size()]];
            // 6 changed bytes score about 98 (a sure match), 40 about 88.
            const int changes = kind == 2 ? 6 : 40;
            for (int c = 0; c < changes; ++c)
                f.BandCodes[rng() % sizeof f.BandCodes] = uint8_t(rng());
            out.push_back(f);
        }
    }
    return out;
}

std::vector<uint32_t> Group(const std::vector<FingerPrint4InOne>& library, bool parallel, double& seconds)
{
    auto matcher = std::make_unique<FingerPrintMatcher>();
    matcher->Reserve(uint32_t(library.size()));
    std::vector<uint32_t> ids;
    ids.reserve(library.size());
    const auto start = Clock::now();
    for (const FingerPrint4InOne& f : library) {
        bool matched = false;
        ids.push_back(parallel ? matcher->FindBestParallel(f, matched, 0) : matcher->FindBest(f, matched));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ids;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: the library sizes, and "--peer-up-to=N" to time the
    // single-threaded loop only up to N tracks (it grows with the square).
    std::vector<size_t> sizes;
    size_t peerUpTo = ~size_t(0);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--peer-up-to=", 13) == 0)
            peerUpTo = size_t(std::strtoull(argv[i] + 13, nullptr, 10));
        else
            sizes.push_back(size_t(std::strtoull(argv[i], nullptr, 10)));
    }
    if (sizes.empty())
        sizes = {10000, 50000, 100000};
    std::printf("threads: %u\n", std::thread::hardware_concurrency());
    bool same = true;
    for (size_t n : sizes) {
        const std::vector<FingerPrint4InOne> library = Library(n);
        double ours = 0, peer = 0;
        const std::vector<uint32_t> a = Group(library, true, ours);
        if (n > peerUpTo) {
            std::printf("%6zu tracks: ours %.2f s (%zu clusters); single-threaded loop not run\n", n, ours,
                        size_t(*std::max_element(a.begin(), a.end())) + 1);
            std::fflush(stdout);
            continue;
        }
        const std::vector<uint32_t> b = Group(library, false, peer);
        const bool identical = a == b;
        same = same && identical;
        std::printf("%6zu tracks: ours %.2f s, single-threaded loop %.2f s: ratio %.2fx; clusters %s\n", n, ours, peer,
                    peer / ours, identical ? "identical" : "DIFFER");
        std::fflush(stdout);
    }
    bench::PrintDifference(same ? "nothing: both give every fingerprint the same cluster"
                                : "the clusters differ (a fault of ours)");
    return same ? 0 : 1;
}
