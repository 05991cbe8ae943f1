// The decimator's block form (a plain byte sequence and its bit-reversed copy,
// eight samples a step, portable or in 512-bit vectors) against the
// byte-at-a-time FIFO form it replaces: the same doubles and the same state
// after every call.
#include "decode/dsp/DSDDecimator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

struct StateFree { void operator()(DSDDecimatorState* s) const { DSDDecimatorFree(s); } };
using StatePtr = std::unique_ptr<DSDDecimatorState, StateFree>;

TEST(DSDDecimator, BlockFormMatchesTheByteAtATimeForm)
{
    std::mt19937 rng(47);
    // Calls below, at and above the block path's floor, across its 1024-byte
    // passes (a last pass shorter than the history it keeps, counts that
    // leave a few samples after the last group of eight); strides of planar
    // and interleaved channels; both bit orders; both forms of the block path
    // (the vector one only where the processor has it).
    const size_t counts[] = {0, 1, 5, 31, 32, 33, 39, 100, 1023, 1025, 2047, 2048, 2049, 4096, 6001};
    // The default back however the loops end.
    struct VectorsBack { ~VectorsBack() { DSDDecimatorAllowVectors(true); } } back;
    for (int form = 0; form < 6; ++form) {
        const bool vectors = form < 3;
        const ptrdiff_t stride = 1 + form % 3;
        DSDDecimatorAllowVectors(vectors);
        for (bool lsbFirst : {false, true}) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                StatePtr fast(DSDDecimatorInit()), ref(DSDDecimatorInit());
                ASSERT_TRUE(fast && ref);
                // One stream through every count in turn, so each call
                // starts from the state the one before left.
                for (size_t count : counts) {
                    SCOPED_TRACE(testing::Message() << (vectors ? "vectors" : "portable") << " stride " << stride
                                                    << (lsbFirst ? " lsb" : " msb") << " pattern " << pattern
                                                    << " count " << count);
                    std::vector<uint8_t> in(count * size_t(stride) + 1);
                    for (auto& b : in) {
                        // Random bytes, runs of zeros and of the idle byte,
                        // and a mix.
                        const unsigned r = rng();
                        b = pattern == 0 ? uint8_t(r) : pattern == 1 ? uint8_t(r % 4 == 0 ? 0x00 : 0x69)
                                                                       : uint8_t(r % 3 == 0 ? 0xFF : r);
                    }
                    std::vector<double> a(count * size_t(stride) + 1, -9.0), b(a);
                    DSDDecimatorTranslate(fast.get(), count, in.data(), stride, lsbFirst, a.data(), stride);
                    DSDDecimatorTranslateReference(ref.get(), count, in.data(), stride, lsbFirst, b.data(), stride);
                    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
                    ASSERT_EQ(0, std::memcmp(fast.get(), ref.get(), sizeof(DSDDecimatorState)));
                }
            }
        }
    }
}

} // namespace
