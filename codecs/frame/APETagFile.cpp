/*
 * Applies changes to the APEv2 tag of a file named by path: fields merged in, a combined edit, or
 * the removal of named fields or the whole tag. Work on the file goes through a local tag object
 * whose File is opened by OpenForEdit first, so a failed open ends the call before the tag is
 * touched. An edit that sets nothing is handed to the removal function. When a tag call fails,
 * File.WriteFailed() decides whether the logged error speaks of the disk or of an unreadable tag.
 */
#include "codecs/frame/APETagFile.h"

#include "decode/chunk/ContainerModule.h"
#include "decode/host/DecoderModule.h"
#include "tags/ape/TagAPEv2.h"

namespace {

// A tag object whose file is opened by path for the edit: owned by the
// object, so that its moves of the contents go through a replacement.
bool OpenForEdit(TagAPEv2& tag, const wchar_t* path, const STNStdReport* report, const char* context)
{
    return OpenFileForTagWrite(tag.File, path, report, false, context);
}

} // namespace

bool WriteAPEv2TagFile(const wchar_t* path, NTag& changes, const STNStdReport* report, const char* context)
{
    TagAPEv2 tag(-1);
    if (!OpenForEdit(tag, path, report, context))
        return false;
    if (!tag.Write(changes, 1)) {
        LogJournalRefusal(tag.File, report, context);
        LogError(tag.File.WriteFailed() ? L"Error writing to file, disk full?"
                                        : L"Error the APE tag of the file cannot be read or is too large, "
                                          L"tags not written.",
                 report, context);
        return false;
    }
    return true;
}

bool EditAPEv2TagFile(const wchar_t* path, const STTagEdit& edit, const STNStdReport* report, const char* context)
{
    // With no fields to set the edit is a pure removal, and there a file without an APEv2 tag
    // counts as success.
    if (edit.set.Count() == 0)
        return DeleteAPEv2TagFile(path, edit.removeAll, edit.removals, report, context);
    TagAPEv2 tag(-1);
    if (!OpenForEdit(tag, path, report, context))
        return false;
    // A working copy, because the caller's change set is const and has to stay as it was.
    NTag fields(edit.set);
    if (!tag.Edit(edit.removals, fields, edit.removeAll)) {
        LogError(tag.File.WriteFailed() ? L"Error writing to file, disk full?"
                                        : L"Error the APE tag of the file cannot be read or is too large, "
                                          L"tags not written.",
                 report, context);
        return false;
    }
    return true;
}

bool DeleteAPEv2TagFile(const wchar_t* path, bool all, const XStrList& list, const STNStdReport* report,
                        const char* context)
{
    TagAPEv2 tag(-1);
    if (!OpenForEdit(tag, path, report, context))
        return false;
    NTag present;
    if (!tag.ReadItems(present, false, true)) {
        LogError(L"Error the APE tag of the file cannot be read, tags not removed.", report, context);
        return false;
    }
    // Version is still 0 after a successful read when the file has no APEv2 tag, so the call
    // succeeds without a write.
    if (tag.Version == 0)
        return true;
    const bool ok = all ? tag.RemoveTag() : tag.RemoveFields(list);
    if (!ok) {
        LogJournalRefusal(tag.File, report, context);
        LogError(tag.File.WriteFailed() ? L"Error writing to file, disk full?"
                                        : L"Error the APE tag of the file cannot be read, tags not removed.",
                 report, context);
        return false;
    }
    return true;
}
