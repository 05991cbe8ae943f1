// Small text helpers for names that compare in ASCII (file extensions, MIME
// types, field names), whatever the locale.
#pragma once

#include <string>

// ASCII letters lower-cased; every other byte as it is.
inline std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}
