// Test helpers for byte data: reproducible random bytes and MD5 digests.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "kz/streams/KZCodecs.h"

// n bytes from a generator seeded with seed (the same bytes on every run).
inline std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// 32 lower-case hexadecimal digits.
inline std::string Md5Hex(const std::string& s)
{
    KZ::hasherMD5 h;
    h.write(s.data(), s.size());
    return h.hexDigest();
}
