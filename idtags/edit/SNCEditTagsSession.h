// How the tag editor reaches files: whoever opens it supplies a delegate
// that reads one file's tags and properties and opens, per file, a write
// session through which the writer removes and writes tags. Two pairs
// exist: straight into the file (SNCEditTagsDelegateStd, no undo) and
// through the process-wide tag-write queue (SNCEditTagsDelegateCZ, with the
// module's undo setting).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text/XStr.h"
#include "decode/ui/SNMediaFileInfo.h"
#include "tags/ui/SNTag.h"

class SNCEditTagsSession {
public:
    virtual ~SNCEditTagsSession() = default;
    // The tag set (text and picture elements) into the file.
    virtual bool writeTags(const SNTagRef& tags) = 0;
    // These fields out of the file.
    virtual bool deleteTags(const std::vector<std::string>& names) = 0;
    // Every tag out of the file.
    virtual bool deleteAllTags() = 0;
    virtual void close() = 0;
    // The file's tags as they are now; null when they cannot be known yet.
    virtual SNTagRef readBack() = 0;
};
using SNCEditTagsSessionRef = std::shared_ptr<SNCEditTagsSession>;

class SNCEditTagsDelegate {
public:
    virtual ~SNCEditTagsDelegate() = default;
    // The file's information; it counts as readable when its url is set.
    virtual SNMediaFileInfoRef getInfo(const XURL& url) = 0;
    virtual SNCEditTagsSessionRef beginUpdate(const XURL& url) = 0;
    // The editor shows and writes pictures only.
    virtual bool albumArtOnly() = 0;
    // The writer may run every session on the calling (main) thread
    // without showing its page.
    virtual bool synchronousTagUpdate() { return false; }
};
using SNCEditTagsDelegateRef = std::shared_ptr<SNCEditTagsDelegate>;

// A file counts as read when the answer names it.
inline bool SNCEditTagsInfoIsReadable(const SNMediaFileInfoRef& info)
{
    return info && !info->url().spec.empty();
}
