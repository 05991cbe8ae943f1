// Replaces a file instead of rewriting it in place: new contents go to a
// temporary file beside the target, which is then renamed over it, so readers
// see either the old or the complete new file.
#pragma once

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstdint>

// target + ".p" + pid [+ "." + attempt] + ".rewrite.tmp"
XStr RewriteTempName(const wchar_t* target, int attempt);

// The inherited handle is the temporary file.
class XFileRewrite : public XFile {
public:
    XStr target;
    bool commitOnFinish = true;

    XFileRewrite() = default;
    // Destroyed while the temporary file is still open (no commit, abort or
    // finish happened), the work is discarded: the temporary file is deleted
    // and the target left as it was.
    ~XFileRewrite();

    bool Begin(const wchar_t* targetPath);
    bool BeginWithTemp(const wchar_t* targetPath, const wchar_t* tempPath);
    // Flushes the temporary file to disk, gives it the target's permissions
    // and renames it over the target.
    bool MoveIntoPlace();
    bool Abort();
    bool Commit();
    bool Finish();
};

bool WriteFileAtomically(const wchar_t* target, const void* bytes, uint64_t count);
bool WriteFileAtomically(const wchar_t* target, const XMem& mem);
bool DeleteRewriteTemps(const XStr& folder);
