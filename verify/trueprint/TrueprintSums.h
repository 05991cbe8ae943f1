// The checksum sums of the rip check: every block of decoded samples is fed
// to each candidate offset, and each candidate sums one run of consecutive
// multipliers over it. The wide forms share what they can between the
// candidates of a block; every form gives the same sums as the per-sample
// rule. Used by TrueprintCheck.cpp; here so that tests can run each form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "verify/trueprint/TrueprintCheck.h"

// A run over samples [Begin, End) of a block (4-byte stereo samples): the
// sample at Begin is multiplied by First, each next one by one more. The
// multipliers stay below 2^32 (First + End - Begin <= 2^32).
struct STTPSumRun
{
    size_t Begin = 0;
    size_t End = 0;
    uint32_t First = 0;
};

// The sum of a run's 64-bit products modulo 2^64, and the exact sum of their
// low 32-bit halves (a run shorter than 2^32 samples keeps it below 2^64).
struct STTPRunTotals
{
    uint64_t Products = 0;
    uint64_t Lows = 0;
};

enum class TPSumForm { Plain, Avx2, Avx512 };

// The forms this processor runs, widest first; Plain always.
const std::vector<TPSumForm>& TPSumForms();

// totals[j]: the sums of runs[j] over data, with a form TPSumForms lists.
void TPSumRuns(TPSumForm form, const uint8_t* data, const STTPSumRun* runs, size_t count, STTPRunTotals* totals);

// Adds a run to both checksums: version 1 sums the low halves of the
// products, version 2 their low and high halves (all modulo 2^32). The high
// halves sum to (products - lows) / 2^32, since products = lows + 2^32 highs.
inline void TPAddRunTotals(uint32_t& crc1, uint32_t& crc2, const STTPRunTotals& t)
{
    const uint32_t low = uint32_t(t.Lows), high = uint32_t((t.Products - t.Lows) >> 32);
    crc1 += low;
    crc2 += low + high;
}

// Feeds count samples of the checksum stream to one candidate, sample by
// sample: the rule itself.
void TPFeedEach(STTPOffsetCandidate& candidate, const uint8_t* data, size_t count);

// Feeds count samples to every candidate, with the given form or the widest.
void TPFeed(TPSumForm form, std::vector<STTPOffsetCandidate>& candidates, const uint8_t* data, size_t count);
void TPFeed(std::vector<STTPOffsetCandidate>& candidates, const uint8_t* data, size_t count);
