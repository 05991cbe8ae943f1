// Questions about files named by file URLs (or paths): where one lies
// relative to another and what the file system says about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/XStr.h"

namespace czurl {

// Both are file URLs, the receiver has fewer path components, and each of
// its components equals (case-sensitive) the other's at the same place.
bool IsParentOf(const XURL& parent, const XURL& child);
inline bool IsChildOf(const XURL& child, const XURL& parent) { return IsParentOf(parent, child); }

// The file-system facts, false / 0 / empty when they cannot be read.
bool IsDirectory(const XURL& url);
bool IsReadable(const XURL& url);
bool IsWritable(const XURL& url);
// A mount point (the root of a volume).
bool IsVolume(const XURL& url);
// The name starts with '.'.
bool IsHidden(const XURL& url);
// Linux has no bundles that pose as files.
inline bool IsPackage(const XURL&) { return false; }
// The last path component.
std::string Name(const XURL& url);
// The MIME type ("audio/flac", "inode/directory"); empty when unknown.
std::string TypeID(const XURL& url);
// The file's type is the given MIME type, or lies within a "major/*" type.
bool ConformsToType(const XURL& url, const std::string& type);
uint64_t FileSizeBytes(const XURL& url);
// Seconds since 1970; nothing when unknown.
std::optional<int64_t> LastModified(const XURL& url);

}  // namespace czurl
