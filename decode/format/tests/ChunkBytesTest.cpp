#include "decode/format/ChunkBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The swap of long runs goes through vector shuffles (16 or 64 bytes, 24-bit
// samples straddling the vectors) and finishes one sample at a time: at
// every length and start address it must equal the plain reversal of each
// sample, leave a trailing part of a sample alone and touch no byte beyond
// the count.
TEST(ChunkBytes, SampleSwapOfAnyLengthAndPlaceEqualsReversingEachSample)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> pattern(2048 + 64);
    for (uint8_t& b : pattern)
        b = uint8_t(rng());
    for (int bits : {16, 24, 32, 64}) {
        const size_t width = size_t(bits / 8);
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 600; ++n)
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

} // namespace
