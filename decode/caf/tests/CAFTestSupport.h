// Helpers of the CAF tests: CAF bytes built by hand, over the helpers of every
// container test.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "decode/format/tests/ContainerTestSupport.h"

namespace caftest {

using containertest::BE;

// A chunk; stated replaces the size field (e.g. -1).
inline std::string Chunk(const std::string& type, const std::string& payload, int64_t stated = INT64_MIN)
{
    return type + BE(stated == INT64_MIN ? payload.size() : uint64_t(stated), 8) + payload;
}

inline std::string Desc(double rate, const std::string& id, uint32_t flags, uint32_t bytesPerPacket,
                        uint32_t framesPerPacket, uint32_t channels, uint32_t bits)
{
    uint64_t r;
    std::memcpy(&r, &rate, 8);
    return Chunk("desc", BE(r, 8) + id + BE(flags, 4) + BE(bytesPerPacket, 4) + BE(framesPerPacket, 4) +
                             BE(channels, 4) + BE(bits, 4));
}

inline std::string InfoPayload(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    std::string s = BE(entries.size(), 4);
    for (const auto& e : entries)
        s += e.first + '\0' + e.second + '\0';
    return s;
}

inline std::string Header()
{
    return std::string("caff") + BE(1, 2) + BE(0, 2);
}

inline std::string Lpcm16Stereo()
{
    return Desc(44100, "lpcm", 0, 4, 1, 2, 16);
}

using containertest::CapturedReport;

} // namespace caftest
