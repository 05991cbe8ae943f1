// Helpers of the kill sweeps of the tag writers (a write killed at every
// step, and then found by our open or by another tagger): the comment of a
// given length each writes, bytes standing in for audio that no tool makes,
// and a fixture as an unkilled write leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/tests/InPlaceConditions.h"
#include "codecs/frame/tests/CodecTestSupport.h"

namespace sweeptest {

// A comment of `length` 'k's written through "IDTags"; a negative length
// removes every tag instead.
inline bool WriteComment(const std::string& path, int length)
{
    if (length < 0)
        return containertest::HostDeleteTags(path, {}) == 1;
    NTag t;
    t.Add(L"Comment", std::wstring(size_t(length), L'k').c_str());
    return containertest::HostWriteTags(path, t) == 1;
}

// Bytes that vary, of a seed's own pattern: the frames of a format no tool
// here encodes.
inline std::vector<uint8_t> Tone(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 37 + size_t(seed) * 11) ^ (i >> 7));
    return v;
}

// The bytes of a file named `name` once WriteComment(length) went through
// unkilled on a copy of them elsewhere; "" when it failed.
inline std::string AfterAWrite(const std::string& name, const std::string& bytes, int length)
{
    inplace::MemoryScratch copy;
    if (copy.path.empty())
        return "";
    tagtest::WriteFile(copy / name, bytes);
    return WriteComment(copy / name, length) ? tagtest::ReadFile(copy / name) : std::string();
}

}  // namespace sweeptest
