#include "codecs/frame/DsdOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decode/host/DecoderModule.h"

bool TakeDsdModeKey(const wchar_t* key, uint32_t& mode, const STNStdReport* report)
{
    if (!key)
        return false;
    const bool dop = XStrEqualExact(key, L"ForceDOP");
    if (!dop && !XStrEqualExact(key, L"ForceNoneDOP"))
        return false;
    LogLine(key, report, "Set");
    mode = dop ? kDsdModeDoP : kDsdModePCM;
    return true;
}

uint8_t* PackDoP(const uint8_t* dsd, size_t pairs, uint32_t channels, uint8_t* out)
{
    for (size_t f = 0; f < pairs; ++f) {
        const uint8_t marker = (f & 1) ? 0xFA : 0x05;
        const uint8_t* first = dsd + 2 * f * channels;
        const uint8_t* second = first + channels;
        for (uint32_t c = 0; c < channels; ++c) {
            *out++ = second[c];
            *out++ = first[c];
            *out++ = marker;
        }
    }
    return out;
}

bool DsdDecimators::Make(size_t n)
{
    while (states.size() < n) {
        DSDDecimatorState* s = DSDDecimatorInit();
        if (!s)
            return false;
        states.push_back(s);
    }
    return true;
}

void DsdDecimators::Free()
{
    for (DSDDecimatorState* s : states)
        DSDDecimatorFree(s);
    states.clear();
}

void DsdDecimators::Reset()
{
    for (DSDDecimatorState* s : states)
        DSDDecimatorReset(s);
}

void DsdDecimators::Translate(const uint8_t* dsd, size_t frames, uint32_t channels, bool lsbFirst, double* out)
{
    for (uint32_t c = 0; c < channels && c < states.size(); ++c)
        DSDDecimatorTranslate(states[c], frames, dsd + c, ptrdiff_t(channels), lsbFirst, out + c, ptrdiff_t(channels));
}

namespace {

// v x full, halves away from zero, clamped to the type's range; inline
// arithmetic, since it runs once per decimated sample.
inline int64_t ScaledInt(double v, double full)
{
    const double x = std::clamp(v * full, -full, full - 1);
    return x >= 0 ? int64_t(x + 0.5) : -int64_t(-x + 0.5);
}

} // namespace

uint8_t* StoreDecimated(const double* in, size_t count, uint16_t bits, bool isFloat, uint8_t* out)
{
    if (isFloat) {
        for (size_t i = 0; i < count; ++i) {
            if (bits == 64) {
                std::memcpy(out, &in[i], 8);
                out += 8;
            } else {
                const float f = float(in[i]);
                std::memcpy(out, &f, 4);
                out += 4;
            }
        }
        return out;
    }
    const uint32_t bytes = bits / 8;
    const double full = std::ldexp(1.0, bits - 1);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(ScaledInt(in[i], full));
        for (uint32_t k = 0; k < bytes; ++k)
            *out++ = uint8_t(v >> (8 * k));
    }
    return out;
}
