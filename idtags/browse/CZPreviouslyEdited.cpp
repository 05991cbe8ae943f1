/*
 * Lists the files that still have an unused undo record and restores a chosen set of them. Read
 * takes the journal's lock, copies the bytes, lets go of the file, and only then parses records
 * and looks up paths. UndoMany works through undo indices with a callback and reports the outcome;
 * RemoveRestored applies that outcome to the list without reading the journal again. The other
 * functions cut a path or a count into display text.
 */
#include "idtags/browse/CZPreviouslyEdited.h"

#include <algorithm>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/process/XEvent.h"
#include "base/text/XMem.h"
#include "idtags/browse/CZLibraryTags.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/UndoTagJournal.h"

CZPreviouslyEditedList CZPreviouslyEdited::Read(bool alphabetic, int attempts, int pauseMs, XEvent* cancel)
{
    CZPreviouslyEditedList list;
    const XStr path = UndoTagPath();
    // Opening can create a missing journal but not its folder, so the folder has to come first.
    CreateFolderPath(DatabaseFilePath(nullptr));
    XFile file;
    for (int attempt = 0; attempt < attempts && !list.opened; ++attempt) {
        if (attempt) {
            // Waiting on the cancel event is itself the pause, so a cancel cuts it short. The
            // defaults pause before every try but the first: 19 times 500 ms, about 9.5 seconds at
            // most, besides the tries themselves.
            if (cancel && cancel->Wait(pauseMs))
                return list;  // the view went away
            if (!cancel)
                SleepMs(uint32_t(pauseMs));
        }
        if (!file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_NO_LOCK, false, false))
            continue;
        if (file.Lock(true, true))
            list.opened = true;
        else
            file.Close();
    }
    if (!list.opened)
        return list;
    XMem bytes;
    const int64_t size = file.GetSize();
    uint64_t got = 0;
    // A failed read counts as no bytes: opened stays true and the list comes out empty.
    if (size > 0 && (!bytes.SetSize(uint64_t(size)) || !file.ReadFull(0, bytes.ptr, uint64_t(size), &got)))
        got = 0;
    // Closed before parsing, so the journal is held no longer than the copy takes.
    file.Close();
    std::set<uint32_t> seen;
    // An index takes the place of its first unused record: unused records 5, 7, 5 give ids 5, 7,
    // and the backward walk below lists the files as 7, 5.
    for (const UndoTagRecord& record : ParseUndoTagRecords(bytes.ptr, size_t(got)))
        if (record.undoIndex != kUndoTagUndone && seen.insert(record.undoIndex).second)
            list.ids.push_back(record.undoIndex);
    UndoFileIndexGetPath(0, true);
    for (auto it = list.ids.rbegin(); it != list.ids.rend(); ++it) {
        const XStr filePath = UndoFileIndexGetPath(*it, false);
        if (!filePath.IsEmpty())
            list.files.push_back(STFileNameNID{*it, filePath.UTF8()});
    }
    // A stable sort leaves entries with the same folded path in newest-first order.
    if (alphabetic)
        std::stable_sort(list.files.begin(), list.files.end(), [](const STFileNameNID& a, const STFileNameNID& b) {
            return AsciiLower(Wide(a.path)) < AsciiLower(Wide(b.path));
        });
    return list;
}

std::string CZPreviouslyEdited::HeaderText(size_t count)
{
    return count == 1 ? std::string("1 Previously Edited File") : std::to_string(count) + " Previously Edited Files";
}

std::string CZPreviouslyEdited::FolderPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string CZPreviouslyEdited::NamePart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in front is part of the name: ".hidden" stays whole and ExtensionPart gives "." for
    // it, while "a.tar.gz" splits into "a.tar" and ".gz".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string CZPreviouslyEdited::ExtensionPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string(".") : name.substr(dot);
}

CZPreviouslyEdited::UndoResult CZPreviouslyEdited::UndoMany(const std::vector<uint32_t>& ids, XEvent* cancel,
                                                            const std::function<void(int percent)>& progress,
                                                            const std::function<bool(uint32_t)>& undo)
{
    UndoResult result;
    for (size_t k = 0; k < ids.size(); ++k) {
        // Tested between files only, so a restore under way is finished. Indices not reached
        // appear in neither restored nor failed.
        if (cancel && cancel->IsSet()) {
            result.cancelled = true;
            break;
        }
        // Three files report 0, 33 and 66; 100 is not sent from here.
        if (progress)
            progress(int(k * 100 / ids.size()));
        // The queue marks a record used only once its tags are back in the
        // file: a failed restore stays listed.
        if (undo(ids[k]))
            result.restored.insert(ids[k]);
        else
            result.failed.push_back(ids[k]);
    }
    return result;
}

// Both lists are filtered by the same set, since ids also holds indices whose path was not found
// and which files lacks.
void CZPreviouslyEdited::RemoveRestored(CZPreviouslyEditedList& list, const std::set<uint32_t>& restored)
{
    list.ids.erase(std::remove_if(list.ids.begin(), list.ids.end(), [&](uint32_t i) { return restored.count(i) > 0; }),
                   list.ids.end());
    list.files.erase(std::remove_if(list.files.begin(), list.files.end(),
                                    [&](const STFileNameNID& f) { return restored.count(f.undoIndex) > 0; }),
                     list.files.end());
}
