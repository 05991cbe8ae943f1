#include "decode/format/ChunkBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Every length up to 400 bytes and a few long ones, at several start
// addresses, against the plain reversal of each sample.
void CheckSwapAgainstReversal()
{
    std::mt19937 rng(7);
    std::vector<uint8_t> pattern(2048 + 64);
    for (uint8_t& b : pattern)
        b = uint8_t(rng());
    for (int bits : {16, 24, 32, 64}) {
        const size_t width = size_t(bits / 8);
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 400; ++n)
            lengths.push_back(n);
        for (size_t n : {1023u, 1024u, 1151u, 1152u, 2047u, 2048u})
            lengths.push_back(n);
        for (size_t n : lengths)
            for (size_t offset : {0u, 1u, 5u, 13u}) {
                std::vector<uint8_t> got(pattern.begin(), pattern.begin() + ptrdiff_t(n + offset + 16));
                std::vector<uint8_t> want = got;
                for (size_t i = 0; i + width <= n; i += width)
                    std::reverse(want.begin() + ptrdiff_t(offset + i), want.begin() + ptrdiff_t(offset + i + width));
                SwapSampleByteOrder(got.data() + offset, n, bits);
                ASSERT_TRUE(got == want) << bits << "-bit, " << n << " bytes at offset " << offset;
            }
    }
}

// The swap of long runs goes through vector shuffles (16, 32 or 64 bytes;
// 24-bit samples straddling the 16-byte vectors or taken 21 at a time in
// overlapping 64-byte ones) and finishes one sample at a time. On every
// code path this processor has, the one-sample-at-a-time fallback included,
// it must equal the plain reversal of each sample, leave a trailing part of
// a sample alone and touch no byte beyond the count.
TEST(ChunkBytes, SampleSwapOnEveryCodePathEqualsReversingEachSample)
{
    struct Restore {
        ~Restore() { LimitSampleSwapVectors(512); }
    } restore;
    for (int limit : {512, 256, 128, 0}) {
        const int used = LimitSampleSwapVectors(limit);
        if (used != limit)
            continue;  // the processor lacks this path; the narrower one is checked on its own
        SCOPED_TRACE("vectors of " + std::to_string(used) + " bits");
        CheckSwapAgainstReversal();
    }
}

} // namespace
