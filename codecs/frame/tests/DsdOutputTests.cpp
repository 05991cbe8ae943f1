// The decimated samples handed on as doubles are exactly what a reader of
// the bytes StoreDecimated writes gets back, for every sample type.
#include "codecs/frame/DsdOutput.h"
#include "decode/pcm/PCMSampleView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

TEST(DsdOutput, QuantizedDoublesEqualTheStoredSamplesReadBack)
{
    // Full scale and beyond, halves of the 16- and 24-bit steps on both
    // sides of zero, tiny values of both signs, and plain ones; 19 of them,
    // so that the vector path leaves a tail.
    const double values[] = {0.0, 1.0, -1.0, 1.5, -1.5, 0.999999999, -0.999999999, 0.5 / 32768, -0.5 / 32768,
                             2.5 / 8388608, -2.5 / 8388608, 0.5 / 8388608, -0.5 / 8388608, 1e-12, -1e-12,
                             0.123456789, -0.987654321, (8388607.5) / 8388608, -(8388608.5) / 8388608};
    const size_t n = std::size(values);
    struct Type { uint16_t bits; bool isFloat; };
    // Through the 512-bit form and, with it off, the 256-bit one (each where
    // the processor has it).
    struct WideBack { ~WideBack() { QuantizeAllowWideVectors(true); } } back;
    for (bool wide : {true, false}) {
        QuantizeAllowWideVectors(wide);
        for (const Type t : {Type{16, false}, Type{24, false}, Type{32, false}, Type{32, true}, Type{64, true}}) {
            SCOPED_TRACE(testing::Message() << t.bits << (t.isFloat ? " float" : "") << (wide ? " wide" : ""));
            std::vector<uint8_t> bytes(n * (t.bits / 8));
            StoreDecimated(values, n, t.bits, t.isFloat, bytes.data());
            std::vector<double> want(n);
            PCMSampleView view(bytes.data(), t.isFloat ? kWaveFormatIEEEFloat : kWaveFormatPCM, t.bits, 1);
            view.ReadDoubles(0, int64_t(n), want.data());
            std::vector<double> got(values, values + n);
            QuantizeDecimated(got.data(), n, t.bits, t.isFloat);
            // Bit for bit: a zero is +0.0 as the integer read back gives.
            for (size_t i = 0; i < n; ++i)
                EXPECT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(double))) << i << ": " << got[i] << " " << want[i];
        }
    }
}

} // namespace
