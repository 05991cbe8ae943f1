// Replaces a file instead of rewriting it in place: new contents go to a
// temporary file beside the target, which is then renamed over it, so readers
// see either the old or the complete new file.
#pragma once

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstdint>
#include <string>

// target + ".p" + pid [+ "." + attempt] + ".rewrite.tmp"
XStr RewriteTempName(const wchar_t* target, int attempt);

// The inherited handle is the temporary file.
class XFileRewrite : public XFile {
public:
    XStr target;
    bool commitOnFinish = true;

    XFileRewrite() { shiftInPlace = true; }
    // Destroyed while the temporary file is still open (no commit, abort or
    // finish happened), the work is discarded: the temporary file is deleted
    // and the target left as it was.
    ~XFileRewrite();

    // The temporary is created with the target's permissions (a new file's
    // when there is no target yet), so it is never readable by more people
    // than the target. A target that is a symbolic link stays one: the file
    // it points to is replaced.
    bool Begin(const wchar_t* targetPath);
    bool BeginWithTemp(const wchar_t* targetPath, const wchar_t* tempPath);
    // Flushes the temporary file to disk, gives it the target's owner,
    // permissions and extended attributes and renames it over the target.
    // Refused (the target untouched) when any write to the temporary failed.
    bool MoveIntoPlace();
    bool Abort();
    bool Commit();
    bool Finish();

private:
    void SetTarget(const wchar_t* targetPath);

    XStr replaced;  // the file the rename replaces: the target, links resolved
};

// fsync, going on after signals; true when the data is on disk.
bool FlushToDisk(int fd);
// Makes a rename or creation in the folder of a path (given as the bytes for
// the system) durable.
void FlushFolderOf(const std::string& pathBytes);

bool WriteFileAtomically(const wchar_t* target, const void* bytes, uint64_t count);
bool WriteFileAtomically(const wchar_t* target, const XMem& mem);
bool DeleteRewriteTemps(const XStr& folder);
// Deletes the temporary files (named as RewriteTempName names them) in the
// folder that belong to processes that no longer run and that nobody holds
// locked: what writers killed before their rename left behind. A folder
// path may be given as any path inside it (the part after the last "/" is
// ignored).
void DeleteDeadRewriteTemps(const XStr& pathInFolder);
