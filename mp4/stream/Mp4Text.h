// Text helpers of the MP4 library.  Narrow strings are UTF-8 throughout; box
// names and tag keys compare with ASCII-only case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib4pm {

// True when [begin, end) holds only complete UTF-8 sequences of one to six
// bytes (no overlong forms, no stray continuation bytes); a zero byte ends
// the check as valid.
bool is_valid_utf8(const uint8_t* begin, const uint8_t* end);

// UTF-16 units to UTF-8: surrogate pairs are combined, an unpaired surrogate
// is encoded as itself, a zero unit ends the text.
std::string utf16_to_utf8(const uint16_t* units, size_t count);

// Compares folding only 'A'..'Z', bytes taken as unsigned: <0, 0, >0.
int compare_nocase(std::string_view a, std::string_view b);
bool equal_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);

} // namespace lib4pm
