// File helpers the platform services share among themselves; narrow UTF-8
// paths only.
#pragma once

#include <cstddef>
#include <string>

namespace czplatform {

// The whole content of a small text file (a /proc or /sys entry, a MIME
// database file); empty when it cannot be opened.
std::string ReadSmallFile(const std::string& path);

// The absolute path with every link and "." or ".." resolved; empty when the
// path does not exist or cannot be resolved.
std::string RealPathOf(const std::string& path);

// Writes all n bytes to the descriptor, going on after short writes and
// signals; false when a write fails (errno tells why; ENOSPC when a write
// takes nothing, EPIPE when a pipe's reader has gone: that never raises
// SIGPIPE).
bool WriteAll(int fd, const char* data, size_t n);

// The target of a symbolic link, however long; false (errno tells why) when
// the path is no link or cannot be read.
bool ReadLinkTarget(const std::string& path, std::string& target);

} // namespace czplatform
