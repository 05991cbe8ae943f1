/*
 * Brings each file into line with its edit record. BuildWriteSet works out what to write and which
 * names the file keeps, processUpdate removes the other fields before writing, and performUpdates
 * collects the files that failed. assign must come first, since it supplies the records and clears
 * the failure list. workerDone reads that list only after performUpdates has returned, so the list
 * needs no lock although two threads may touch it.
 */
#include "idtags/edit/SNCEditTagsWrite.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiServices.h"
#include "ui/progress/KzBlocks.h"
#include "platform/AsciiText.h"

namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test. The
// name must already be in lower case.
bool IsPictureName(const std::string& lowerName)
{
    return lowerName.rfind("_albumart_", 0) == 0;
}

// The set to write: the record's text fields and pictures, without fields
// left at the marker of values that differ between files (those keep what
// each file holds). keep receives the lower-case names the file keeps.
SNMutableTagRef BuildWriteSet(SNCEditTagsIntermediate& record, std::set<std::string>& keep, bool& keepPictures)
{
    auto set = SNMutableTag::mutableTagWithTag(record.metadata());
    const std::string different = SNTag::strDifferent();
    NTag* t = set->tag();
    // Runs from the end so that RemoveAt does not shift entries still to be visited.
    for (int64_t i = t->Count() - 1; i >= 0; --i) {
        const STInternalTag* e = t->GetAt(i);
        // An entry carrying binary data is never taken for the marker, whatever its text says.
        if (e->Data.size == 0 && XStrEqualExact(e->Value.p, XStr(different).p)) {
            keep.insert(LowerAscii(XStr(e->Name.p).UTF8()));
            t->RemoveAt(i);
        }
    }
    // The stand-in for pictures that differ between files: each file keeps
    // its own, none is rewritten.
    const std::vector<SNArtworkElemRef> art = record.artwork();
    keepPictures = std::any_of(art.begin(), art.end(),
                               [](const SNArtworkElemRef& a) { return a && a->isDifferentArtworks(); });
    if (keepPictures) {
        for (int64_t i = t->Count() - 1; i >= 0; --i)
            if (SNTag::elemIsAlbumArt(XStr(t->GetAt(i)->Name.p).UTF8()))
                t->RemoveAt(i);
    } else {
        set->setArtworks(art);
    }
    // Names about to be written are kept as well, so the removal step touches only fields that the
    // record no longer has.
    for (const std::string& name : set->elemNameSet())
        keep.insert(LowerAscii(name));
    return set;
}

}  // namespace

void SNCEditTagsWrite::beginWriteOf(const std::shared_ptr<SNCEditTagsWrite>& panel,
                                    std::vector<SNCEditTagsIntermediateRef> records, const SNCEditTagsCtxRef& context,
                                    bool dismissOnDone)
{
    if (!panel || !context)
        return;
    panel->assign(std::move(records), context, dismissOnDone);
    if (context->delegate && context->delegate->synchronousTagUpdate()) {
        panel->performUpdates();
        panel->workerDone();
        return;
    }
    if (auto host = context->host.lock())
        host->setCurrentPanel(panel);
    std::weak_ptr<SNCEditTagsWrite> weak = panel;
    // The thread holds the page until the files are written: leaving it
    // must not cut a write short. The end reaches a page still there.
    performBlockInBackground([panel, weak] {
        panel->performUpdates();
        performBlockOnMainThread([weak] {
            if (auto p = weak.lock())
                p->workerDone();
        });
    });
}

void SNCEditTagsWrite::assign(std::vector<SNCEditTagsIntermediateRef> records, const SNCEditTagsCtxRef& context,
                              bool dismissOnDone)
{
    mParentPanel = context->mainPanel.lock();
    mContext = context;
    mDismiss = dismissOnDone;
    mUpdateSet = std::move(records);
    mFailedFiles.clear();
}

void SNCEditTagsWrite::performUpdates()
{
    for (size_t i = 0;; ++i) {
        // Record i belongs to file i, so the list's order must not change between editing and
        // writing.
        const std::vector<SNMediaFileInfoRef> infos = mContext->fileInfos();
        if (i >= infos.size())
            break;
        const XURL url = infos[i]->url();
        // A file without its record is not updated either: it is listed,
        // never silently passed over.
        SNCEditTagsSessionRef session =
            mContext->delegate && i < mUpdateSet.size() ? mContext->delegate->beginUpdate(url) : nullptr;
        if (!session || !processUpdate(session.get(), *mUpdateSet[i]))
            mFailedFiles.push_back(url);
        // Closed after a failed update too.
        if (session)
            session->close();
    }
}

bool SNCEditTagsWrite::processUpdate(SNCEditTagsSession* session, SNCEditTagsIntermediate& record)
{
    if (!session)
        return false;
    std::set<std::string> keep;
    bool keepPictures = false;
    SNMutableTagRef set = BuildWriteSet(record, keep, keepPictures);
    if (!record.didDeleteAll()) {
        std::vector<std::string> removals;
        SNTagRef inFile = record.tagInFile();
        for (int64_t i = 0; inFile && i < inFile->tagCount(); ++i) {
            const std::string name = inFile->tagNameAt(i);
            const std::string lower = LowerAscii(name);
            const bool picture = IsPictureName(lower);
            if (picture && keepPictures)
                continue;
            // Names starting with an underscore are left alone unless they are pictures. If the
            // file holds title, artist and genre, and the record has a new title and the differing
            // marker for artist, keep holds title and artist, and only genre is removed.
            if ((name.empty() || name[0] != '_' || picture) && !keep.count(lower))
                removals.push_back(name);
        }
        if (!removals.empty() && !session->deleteTags(removals))
            return false;
        // The write must follow a removal even when the set is empty, because the queue session
        // only remembers deleted names until writeTags queues the change. With nothing to write or
        // remove, the file is left untouched and counts as updated.
        if ((set->tagCount() || !removals.empty()) && !session->writeTags(set))
            return false;
    } else {
        if (!session->deleteAllTags())
            return false;
        if (!session->writeTags(set))
            return false;
    }
    // A null answer, as the queue session gives, leaves the record with the tags read earlier.
    if (SNTagRef back = session->readBack())
        record.setTagInFile(back);
    return true;
}

std::string SNCEditTagsWrite::failureMessage(const std::vector<XURL>& files)
{
    std::string text = "Some of the files could not be updated:";
    for (const XURL& url : files)
        text += "\n" + url.path();
    return text;
}

void SNCEditTagsWrite::workerDone()
{
    auto editor = mParentPanel;
    auto host = mContext ? mContext->host.lock() : nullptr;
    auto backToEditor = [&](bool success) {
        if (editor)
            editor->onInfoUpdated(success);
        if (host && editor)
            host->setCurrentPanel(editor->editorPanel());
    };
    // Failures take precedence over mDismiss, so the editor comes back even when it was meant to
    // close after saving.
    if (!mFailedFiles.empty()) {
        czui::UiAlert alert;
        alert.style = czui::UiAlertStyle::Warning;
        alert.message = failureMessage(mFailedFiles);
        czui::Alerts().RunModal(alert);
        backToEditor(false);
    } else if (mDismiss) {
        mContext->finishEditing();
    } else {
        backToEditor(true);
    }
}
