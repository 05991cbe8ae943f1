// Test-only DSD sources: a second-order sigma-delta modulator that turns a
// sine into a 1-bit stream, and writers of the two containers around it, so
// that tones of every DSD rate exist without any encoder (the DSD benchmark
// makes its file with them too, so this header needs nothing of the tests).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace dsdtest {

inline std::string BE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string LE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// One channel of a sine at amplitude amp (full scale 1.0), as bytes whose
// highest bit comes first.
inline std::vector<uint8_t> SigmaDelta(double freq, double amp, uint32_t rate, double seconds)
{
    const size_t bytes = size_t(rate * seconds / 8);
    std::vector<uint8_t> out(bytes);
    double i1 = 0, i2 = 0, y = 1;
    const double step = 2 * M_PI * freq / rate;
    for (size_t b = 0; b < bytes; ++b) {
        uint8_t v = 0;
        for (int k = 0; k < 8; ++k) {
            const double x = amp * std::sin(step * double(b * 8 + size_t(k)));
            i1 += x - y;
            i2 += i1 - y;
            y = i2 >= 0 ? 1.0 : -1.0;
            v = uint8_t(v << 1 | (y > 0 ? 1 : 0));
        }
        out[b] = v;
    }
    return out;
}

inline uint8_t Reverse(uint8_t v)
{
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
        if (v & (1 << b))
            r |= uint8_t(0x80 >> b);
    return r;
}

// A DSF file: blocks of one channel each, the earliest bit lowest, the last
// group filled up with zero bytes; a tag appended (and named by the header)
// when given.
inline std::string Dsf(const std::vector<std::vector<uint8_t>>& channels, uint32_t rate, const std::string& tag = "",
                       uint32_t block = 4096)
{
    const size_t n = channels.front().size();
    const size_t groups = (n + block - 1) / block;
    std::string data;
    for (size_t g = 0; g < groups; ++g)
        for (const auto& ch : channels)
            for (size_t i = 0; i < block; ++i) {
                const size_t at = g * block + i;
                data += char(at < n ? Reverse(ch[at]) : 0);
            }
    const std::string fmt = "fmt " + LE(52, 8) + LE(1, 4) + LE(0, 4) + LE(channels.size() == 1 ? 1 : 2, 4) +
                            LE(channels.size(), 4) + LE(rate, 4) + LE(1, 4) + LE(n * 8, 8) + LE(block, 4) + LE(0, 4);
    const std::string body = fmt + "data" + LE(12 + data.size(), 8) + data;
    const uint64_t total = 28 + body.size() + tag.size();
    return "DSD " + LE(28, 8) + LE(total, 8) + LE(tag.empty() ? 0 : 28 + body.size(), 8) + body + tag;
}

// A DSDIFF file: the bytes interleaved per channel, the earliest bit highest.
inline std::string Dff(const std::vector<std::vector<uint8_t>>& channels, uint32_t rate)
{
    const size_t n = channels.front().size();
    std::string data;
    data.reserve(n * channels.size());
    for (size_t i = 0; i < n; ++i)
        for (const auto& ch : channels)
            data += char(ch[i]);
    std::string ids;
    for (size_t c = 0; c < channels.size(); ++c)
        ids += c == 0 ? "SLFT" : c == 1 ? "SRGT" : "C00" + std::to_string(c % 10);
    const std::string chnl = BE(channels.size(), 2) + ids;
    const std::string cmpr = std::string("DSD ") + char(14) + "not compressed" + char(0);
    const std::string prop = std::string("SND ") + "FS  " + BE(4, 8) + BE(rate, 4) + "CHNL" + BE(chnl.size(), 8) +
                             chnl + "CMPR" + BE(cmpr.size(), 8) + cmpr;
    const std::string body = std::string("DSD ") + "FVER" + BE(4, 8) + BE(0x01050000, 4) + "PROP" +
                             BE(prop.size(), 8) + prop + "DSD " + BE(data.size(), 8) + data +
                             ((data.size() & 1) ? std::string(1, '\0') : "");
    return "FRM8" + BE(body.size(), 8) + body;
}

} // namespace dsdtest
