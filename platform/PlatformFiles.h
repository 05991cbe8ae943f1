// File helpers the platform services share among themselves; narrow UTF-8
// paths only.
#pragma once

#include <string>

namespace czplatform {

// The whole content of a small text file (a /proc or /sys entry, a MIME
// database file); empty when it cannot be opened.
std::string ReadSmallFile(const std::string& path);

// The absolute path with every link and "." or ".." resolved; empty when the
// path does not exist or cannot be resolved.
std::string RealPathOf(const std::string& path);

} // namespace czplatform
