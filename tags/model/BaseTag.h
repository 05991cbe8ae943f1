// The interface of the tag formats that sit at fixed places of an audio file
// whatever its container (ID3v1 at the end, ID3v2 at the start, APE at the
// end). The decoder modules create the classes they need over the open file.
#pragma once

#include "base/files/XFile.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

class BaseTag {
public:
    // The tagged file: a caller's descriptor (not owned) or a file the class
    // opened from a path itself (closed on destruction).
    XFile File;

    BaseTag() = default;
    BaseTag(const BaseTag&) = delete;
    BaseTag& operator=(const BaseTag&) = delete;
    virtual ~BaseTag() = default;

    // Switches on a writing option (exact, case-sensitive word); unknown
    // words are ignored, an option once set stays set.
    virtual void SetOption(const wchar_t* word) = 0;
    virtual XStr GetName() = 0;
    // Empties out and fills it with this format's fields; with addVersion
    // "TagVersion" follows when a field was read. False only when the file
    // cannot be read (no tag is no failure).
    virtual bool Read(NTag& out, int addVersion) = 0;
    virtual bool HasTag() = 0;
    // Writes this format's tag from the fields; flag bit 0 belongs to each class.
    virtual bool Write(NTag& fields, int flags) = 0;
    // Whether a tag was removed.
    virtual bool RemoveTag() = 0;
    virtual void RemoveField(const wchar_t* name) = 0;

protected:
    // Wraps the caller's descriptor without owning it.
    void AttachDescriptor(int descriptor) { File.Attach(descriptor); }
    // Opens the file itself: writable opens read-write (creating a missing
    // file) under an exclusive lock, its changes in place journaled (a
    // user's file), otherwise read-only under a shared one; never waits for a lock.
    bool OpenPath(const wchar_t* path, bool writable)
    {
        if (writable)
            return File.Open(path, XFILE_READWRITE, int(XFILE_OPEN_ALWAYS | XFILE_JOURNAL), false, false);
        return File.Open(path, XFILE_READ, XFILE_OPEN_EXISTING, false, true);
    }
};
