// Libraries of fingerprints for checking and timing the duplicate search,
// made from a few source fingerprints (real ones in the benchmark, made up
// in the tests): every distinct track is a mosaic of the sources, each run
// of four frames taking each of its four band-group bytes, and its peaks,
// from a random source at a random turn. So every band keeps the statistics
// of its codes in the sources and every run its course in time, while no
// two tracks are the same recording. 3% of the tracks are copies of an
// earlier track: a third near copies (a sure match, which ends the search
// early), the rest farther ones. Durations are spread over 1 to 7 minutes,
// so most pairs compare against the threshold for other lengths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "library/fingerprint/FingerPrint.h"

namespace fingerprint_mosaic {

inline std::vector<FingerPrint4InOne> Library(size_t n, const std::vector<FingerPrint4InOne>& sources,
                                              uint32_t seed)
{
    std::mt19937 rng{seed};
    std::vector<FingerPrint4InOne> out;
    out.reserve(n);
    const int frames = kFingerPrintFrames;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t kind = rng() % 100;
        if (out.empty() || kind >= 3) {
            FingerPrint4InOne f = sources[0];
            for (int run = 0; run < frames; run += 4) {
                for (int column = 0; column <= 4; ++column) {
                    const FingerPrint4InOne& source = sources[rng() % sources.size()];
                    const int turn = int(rng() % frames);
                    for (int j = run; j < std::min(frames, run + 4); ++j) {
                        const int from = (j + turn) % frames;
                        if (column < 4)
                            f.BandCodes[4 * j + column] = source.BandCodes[4 * from + column];
                        else
                            f.PeakBands[j] = source.PeakBands[from];
                    }
                }
            }
            f.Duration = int32_t(6000 + rng() % 36000);
            out.push_back(f);
        } else {
            FingerPrint4InOne f = out[rng() % out.size()];
            // 6 changed bytes score about 98 (a sure match), 40 about 88.
            const int changes = kind == 0 ? 6 : 40;
            for (int c = 0; c < changes; ++c)
                f.BandCodes[rng() % sizeof f.BandCodes] = uint8_t(rng());
            f.Duration += int32_t(rng() % 3) - 1;
            out.push_back(f);
        }
    }
    return out;
}

} // namespace fingerprint_mosaic
