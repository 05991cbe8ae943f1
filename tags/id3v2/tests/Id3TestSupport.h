// Byte helpers shared by the ID3v2 tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tags/id3v2/Id3Tag.h"

namespace id3test {

using Bytes = std::vector<id3parser::u8>;

inline Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(id3parser::u8(x));
    return b;
}

// A bare literal ends at its first zero, so S("\0eng") is empty; pass a std::string built with a
// length.
inline Bytes S(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 5 counts four identifier characters plus the terminator; body is stored unchanged, without
// an added encoding byte.
inline id3parser::frame Raw(const char (&id)[5], const Bytes& body)
{
    id3parser::frame f;
    f.id = id3parser::fid(id);
    f.data = body;
    return f;
}

}  // namespace id3test
