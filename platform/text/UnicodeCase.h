// Case folding of user-interface text, as the desktop's string class does it
// for "lower-case string": every character takes its Unicode lower-case
// mapping (the simple, one-to-one mapping of the Unicode character database,
// the same in every language: no Turkish dotless-i rule, no final-sigma
// context).
#pragma once

#include <string>
#include <string_view>

namespace czplatform {

// The UTF-8 text with every character lower-cased; bytes that are no valid
// UTF-8 pass through unchanged.
std::string LowercaseUTF8(std::string_view text);

} // namespace czplatform
