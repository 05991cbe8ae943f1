// The checksum sums of the rip check in every form this processor runs
// (AVX-512, AVX2, plain) against the per-sample rule, over random samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintSums.h"

namespace {

const char* Name(TPSumForm form)
{
    switch (form) {
    case TPSumForm::Avx512:
        return "avx512";
    case TPSumForm::Avx2:
        return "avx2";
    case TPSumForm::Plain:
        return "plain";
    }
    return "?";
}

// Random samples with a share of extremes: all ones makes the low halves
// carry as often as they can, zero not at all.
std::vector<uint32_t> Samples(size_t count, uint32_t seed, int extremePercent)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> samples(count);
    for (uint32_t& s : samples) {
        const int roll = int(random() % 100);
        s = roll < extremePercent / 2 ? 0xFFFFFFFFu : roll < extremePercent ? 0u : uint32_t(random());
    }
    return samples;
}

const uint8_t* Bytes(const std::vector<uint32_t>& samples)
{
    return reinterpret_cast<const uint8_t*>(samples.data());
}

struct Expected
{
    uint64_t products = 0, lows = 0;
    uint32_t crc1 = 0, crc2 = 0;
};

// The definitions, one sample at a time.
Expected Reckon(const std::vector<uint32_t>& samples, const STTPSumRun& run)
{
    Expected e;
    uint64_t m = run.First;
    for (size_t i = run.Begin; i < run.End; ++i, ++m) {
        const uint64_t p = m * samples[i];
        e.products += p;
        e.lows += uint32_t(p);
        e.crc1 += uint32_t(p);
        e.crc2 += uint32_t(p) + uint32_t(p >> 32);
    }
    return e;
}

// Runs within one block: lengths around the widths of the lanes, stretches
// that every run covers and ones that none share, more runs than are summed
// together, multipliers just under 2^31 and up to the last below 2^32, and
// runs long enough to fold the lanes' carry counts more than once.
TEST(TrueprintSums, RunsMatchThePerSampleRule)
{
    constexpr uint32_t kTop = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        size_t samples;
        int extremePercent;
        std::vector<STTPSumRun> runs;
    } cases[] = {
        {"empty and single", 40, 10, {{0, 0, 1}, {5, 5, 9}, {3, 4, 7}, {39, 40, kTop}}},
        {"lengths about the lane widths", 200, 10,
         {{0, 7, 1}, {1, 9, 100}, {2, 17, 5}, {3, 19, 0x7FFFFFF0u}, {4, 21, kTop - 16}, {0, 200, 2940}}},
        {"one shared stretch, ragged edges", 5000, 20,
         {{0, 4000, 1}, {17, 5000, 1}, {1000, 1015, 3}, {333, 4999, 0x7FFFF000u}, {250, 4321, kTop - 4070},
          {100, 4500, 77}, {2, 4800, 0x40000000u}}},
        {"no stretch all share", 3000, 20, {{0, 1000, 1}, {1000, 2000, 1}, {2000, 3000, 0x7FFFFC00u}, {5, 1003, 4}}},
        {"sixteen overlapping windows", 20000, 5,
         [] {
             std::vector<STTPSumRun> runs;
             for (size_t k = 0; k < 16; ++k)
                 runs.push_back({k * 97, 20000 - k * 13, uint32_t(1 + k * 1234)});
             return runs;
         }()},
        {"more runs than one batch", 3000, 5,
         [] {
             std::vector<STTPSumRun> runs;
             for (size_t k = 0; k < 21; ++k)
                 runs.push_back({k, 3000 - (k % 3), uint32_t(k * 0x0C000000u)});
             return runs;
         }()},
        {"long runs, all ones near the top", 300001, 90,
         {{0, 300001, kTop - 300000}, {1, 300000, 0x7FFB6C20u}, {2, 299993, 1}, {9, 300001, kTop - 299991}}},
        {"multiplier below the sample's index", 70000, 10, {{65536, 70000, 1}, {60000, 69999, 2}}},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> samples = Samples(c.samples, uint32_t(c.samples), c.extremePercent);
        for (TPSumForm form : TPSumForms()) {
            SCOPED_TRACE(std::string(c.name) + ", " + Name(form));
            std::vector<STTPRunTotals> totals(c.runs.size(), STTPRunTotals{1, 2});
            TPSumRuns(form, Bytes(samples), c.runs.data(), c.runs.size(), totals.data());
            for (size_t j = 0; j < c.runs.size(); ++j) {
                SCOPED_TRACE(j);
                const Expected e = Reckon(samples, c.runs[j]);
                EXPECT_EQ(totals[j].Products, e.products);
                EXPECT_EQ(totals[j].Lows, e.lows);
                uint32_t crc1 = 0, crc2 = 0;
                TPAddRunTotals(crc1, crc2, totals[j]);
                EXPECT_EQ(crc1, e.crc1);
                EXPECT_EQ(crc2, e.crc2);
            }
        }
    }
}

bool Same(const STTPOffsetCandidate& a, const STTPOffsetCandidate& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Candidates as the track check sets them up: windows moved by the offset,
// multipliers counting from 1, and the album's first and last track leaving
// out their outer five frames.
std::vector<STTPOffsetCandidate> Candidates(const std::vector<int32_t>& offsets, uint32_t samples, bool isFirst,
                                            bool isLast)
{
    std::vector<STTPOffsetCandidate> candidates;
    for (int32_t offset : offsets) {
        STTPOffsetCandidate c{offset};
        c.WindowStart = uint32_t(offset) + kTPEdgeSamples;
        c.WindowEnd = uint32_t(offset) + samples + kTPEdgeSamples;
        c.FirstMultiplier = isFirst ? int32_t(kTPEdgeSamples) : 0;
        c.LastMultiplier = isLast ? int32_t(samples - kTPEdgeSamples) : int32_t(samples);
        candidates.push_back(c);
    }
    return candidates;
}

// Feeding a stream block by block gives every candidate the checksums,
// multiplier and position that feeding it one sample at a time gives, in
// blocks of any length and whether or not the run form applies (it leaves
// positions and multipliers that would pass 2^31 to the per-sample rule).
TEST(TrueprintSums, FeedingBlocksMatchesFeedingEachSample)
{
    constexpr uint32_t kTrack = 40 * kTPFrameSamples + 123;
    const std::vector<int32_t> sixteen = {0,    7,    -7,   100,   -100, 333,   -333, 588,
                                          -588, 1000, -1000, 1500, -1500, 2000, -2000, 2351};
    auto nearTop = [] {
        // Positions and multipliers that reach 2^31 within the stream, and a
        // multiplier that wraps at 2^32.
        std::vector<STTPOffsetCandidate> candidates = Candidates({0, 5, -5}, kTrack, false, false);
        candidates[0].Position = 0x7FFFF000u;
        candidates[0].WindowStart = 0x7FFFF100u;
        candidates[0].WindowEnd = 0x80001000u;
        candidates[1].Multiplier = 0x7FFFE000u;
        candidates[1].LastMultiplier = 0x7FFFFFFF;
        candidates[2].Multiplier = 0xFFFFF000u;
        candidates[2].FirstMultiplier = int32_t(0x80000000u);
        candidates[2].LastMultiplier = 0x7FFFFFFF;
        return candidates;
    };
    struct Case {
        const char* name;
        std::vector<STTPOffsetCandidate> candidates;
        std::vector<size_t> blocks;  // lengths, repeated to the stream's end
    } cases[] = {
        {"sixteen offsets, a middle track", Candidates(sixteen, kTrack, false, false), {4096, 1, 7, 8, 15, 16, 17, 0}},
        {"sixteen offsets, a lone track", Candidates(sixteen, kTrack, true, true), {1152, 4608, 13}},
        {"one offset, a first track", Candidates({-1}, kTrack, true, false), {588, 2940, 31}},
        {"near 2^31 and 2^32", nearTop(), {4096, 17, 1000}},
    };
    const size_t streamLength = kTPEdgeSamples + kTrack + kTPEdgeSamples;
    const std::vector<uint32_t> stream = Samples(streamLength, 7, 5);
    for (const Case& c : cases) {
        std::vector<STTPOffsetCandidate> each = c.candidates;
        std::vector<std::vector<STTPOffsetCandidate>> fed(TPSumForms().size(), c.candidates);
        size_t at = 0;
        for (size_t b = 0; at < streamLength; ++b) {
            const size_t n = std::min(c.blocks[b % c.blocks.size()], streamLength - at);
            const uint8_t* data = Bytes(stream) + at * 4;
            for (STTPOffsetCandidate& e : each)
                TPFeedEach(e, data, n);
            for (size_t f = 0; f < fed.size(); ++f)
                TPFeed(TPSumForms()[f], fed[f], data, n);
            at += n;
            for (size_t f = 0; f < fed.size(); ++f)
                for (size_t j = 0; j < each.size(); ++j)
                    ASSERT_TRUE(Same(fed[f][j], each[j]))
                        << c.name << ", " << Name(TPSumForms()[f]) << ", candidate " << j << " after " << at;
        }
        // The stream reached every candidate's sums.
        for (const STTPOffsetCandidate& e : each)
            EXPECT_NE(e.CRC2, 0u) << c.name << ", offset " << e.Offset;
    }
}

} // namespace
