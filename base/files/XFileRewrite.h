// Replaces a file instead of rewriting it in place: new contents go to a
// temporary file beside the target, which is then renamed over it, so readers
// see either the old or the complete new file.
#pragma once

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

// The bytes of a file name a temporary's name keeps; a longer name is cut
// and ends in "~" and 16 hex digits of its digest (within these bytes).
inline constexpr size_t kRewriteTempNameKept = 96;

// A file's name (bytes) as the names made from it keep it: whole up to
// kRewriteTempNameKept bytes, else cut, with "~" and 16 hex digits of its digest.
std::string KeptFileName(const std::string& nameBytes);

// Beside the target: its name (shortened when longer than
// kRewriteTempNameKept bytes) + ".p" + pid [+ "." + attempt] + ".rewrite.tmp",
// which fits within 143 bytes, the shortest name limit of a common file system.
XStr RewriteTempName(const wchar_t* target, int attempt);

// The inherited handle is the temporary file.
class XFileRewrite : public XFile {
public:
    XStr target;
    bool commitOnFinish = true;
    // Further attempts of the rename over the target when it fails (another
    // program may hold the target a moment), each after renameRetryMs.
    int renameRetries = 0;
    uint32_t renameRetryMs = 100;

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
    // Where the temporary cannot take the target's place as the target is
    // (another owner or group it cannot be given, an attribute it refuses,
    // a sticky folder that does not let us rename over the target, or a
    // target with several names), its bytes are copied over the target's
    // in place instead, with the room taken first and a journal naming the
    // temporary kept meanwhile (a writer stopped in the middle has its copy
    // finished by the next open of the target), and it is deleted. A copy
    // or flush that fails there is done again before failure is answered;
    // only when that fails too do the journal and the temporary stay, for
    // the next open to finish.
    bool MoveIntoPlace();
    bool Abort();
    bool Commit();
    bool Finish();
    // Whether the last MoveIntoPlace (or Commit) failed at the rename itself,
    // every attempt of it, rather than at the flush before.
    bool RenameFailed() const { return renameFailed; }

private:
    void SetTarget(const wchar_t* targetPath);
    // False with journalLeft when the copy stopped with its journal kept
    // (the temporary must then stay for it).
    bool WriteOverTarget(const std::string& real, bool& journalLeft);

    XStr replaced;  // the file the rename replaces: the target, links resolved
    bool renameFailed = false;
};

// fdatasync, going on after signals; true when the data (and the length
// needed to read it) is on disk.
bool FlushToDisk(int fd);
// Makes a rename or creation in the folder of a path (given as the bytes for
// the system) durable.
void FlushFolderOf(const std::string& pathBytes);

// Whether this process may rename another file over the one at the path
// (given as the bytes for the system; `target` its stat): a folder with the
// sticky bit lets only the file's owner, the folder's owner or a privileged
// process do it.
bool RenameOverPermitted(const std::string& pathBytes, const struct stat& target);

bool WriteFileAtomically(const wchar_t* target, const void* bytes, uint64_t count);
bool WriteFileAtomically(const wchar_t* target, const XMem& mem);
bool DeleteRewriteTemps(const XStr& folder);
// Deletes the temporary files (named as RewriteTempName names them) in the
// folder that belong to processes that no longer run and that nobody holds
// locked: what writers killed before their rename left behind. A folder
// path may be given as any path inside it (the part after the last "/" is
// ignored).
void DeleteDeadRewriteTemps(const XStr& pathInFolder);
