// What the tag editor needs before it is shown and after the user saves:
// the editing context (inputs, delegate, host, the files read), one file's
// edit state, and the reading of the inputs (folders walked in the order a
// person numbers files).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/XStr.h"
#include "idtags/edit/SNCEditTagsSession.h"
#include "tags/ui/SNArtworkElem.h"
#include "ui/host/SNCPanelHost.h"

// The tag editor as the writer sees it (the window itself is built apart).
class SNCEditTagsMain {
public:
    virtual ~SNCEditTagsMain() = default;
    // After a write: true when every file was updated.
    virtual void onInfoUpdated(bool success) = 0;
    // The editor's panel, made current again after a write.
    virtual SNCPanelPtr editorPanel() = 0;
};

class SNCEditTagsCtx : public std::enable_shared_from_this<SNCEditTagsCtx> {
public:
    SNCEditTagsCtx(SNCEditTagsDelegateRef delegate, std::vector<XURL> inFilesOrFolders);

    SNCEditTagsDelegateRef delegate;
    std::weak_ptr<SNCPanelHostBase> host;
    const std::vector<XURL> inFilesOrFolders;
    // The invoking panel to return to; null closes the window instead.
    SNCPanelPtr parentPanel;
    std::weak_ptr<SNCEditTagsMain> mainPanel;
    // The editor's entry once the files are read (the editor window's own
    // code sets it).
    std::function<void(const std::shared_ptr<SNCEditTagsCtx>&)> onInfoLoaded;
    // Told on the main thread of the inputs found gone, by their paths,
    // before the editor (or the invoker) is shown (none: nothing is said
    // beyond what the editor shows).
    std::function<void(const std::vector<std::string>& paths)> onFilesGone;

    // Reads every input in order (background thread): folders walked, files
    // read by the delegate and kept when readable. An abort seen at any
    // point leaves fileInfos unset. True when fileInfos was set.
    bool getInfoLoop(const std::atomic<bool>& abort);
    // The folder's files, sub-folders walked in place, entries in numeric
    // name order; hidden entries skipped; a folder reached twice (a link
    // loop) is not read again. Null when the folder cannot be listed, is
    // empty, or the abort was seen.
    std::shared_ptr<std::vector<SNMediaFileInfoRef>> walkFolder(const XURL& folder, const std::atomic<bool>& abort);

    // The files read, in input order; empty until getInfoLoop set them.
    std::vector<SNMediaFileInfoRef> fileInfos() const;
    // The input files the delegate could not read because they were no
    // longer there (moved or deleted behind the program), in input order.
    std::vector<XURL> goneFiles() const;
    bool hasFileInfos() const;
    void setFileInfos(std::vector<SNMediaFileInfoRef> infos);
    // Every file's tags are read-only (also for no files).
    bool IDTagsReadOnly() const;
    // Back to the invoking panel, or the window closes.
    void finishEditing();

private:
    bool walk(const XStr& folder, const std::atomic<bool>& abort, std::vector<SNMediaFileInfoRef>& out,
              std::vector<std::pair<uint64_t, uint64_t>>& seen);

    mutable std::mutex mLock;
    std::vector<SNMediaFileInfoRef> mFileInfos;
    bool mHasFileInfos = false;
    std::vector<XURL> mGoneFiles;
};
using SNCEditTagsCtxRef = std::shared_ptr<SNCEditTagsCtx>;

// Names in the order the folder walk takes them: runs of digits compare by
// their value, everything else unit by unit, case-sensitive. <0, 0, >0.
int CompareNamesNumeric(const XStr& a, const XStr& b);

// One file's edit state, read and changed by the editor's pages on the main
// thread and by the writer's thread: every field is read and replaced under
// the record's lock.
class SNCEditTagsIntermediate {
public:
    SNCEditTagsIntermediate();

    bool didDeleteAll() const;
    void setDidDeleteAll(bool v);
    SNTagRef tagInFile() const;
    void setTagInFile(SNTagRef t);
    SNMutableTagRef metadata() const;
    void setMetadata(SNMutableTagRef t);
    SNTagRef fileProps() const;
    void setFileProps(SNTagRef t);
    std::vector<SNArtworkElemRef> artwork() const;
    void setArtwork(std::vector<SNArtworkElemRef> a);

    // Every field and picture goes; the file is to be emptied.
    void deleteAll();
    void clearMeta();

    // The record the editor makes of a file read: its tags, its properties,
    // the text fields to write (without internal elements) and its pictures.
    static std::shared_ptr<SNCEditTagsIntermediate> fromInfo(const SNMediaFileInfoRef& info);
    // The same from tags and properties (after a write: the tags read back).
    static std::shared_ptr<SNCEditTagsIntermediate> fromTags(SNTagRef tags, const SNTagRef& props);

private:
    mutable std::mutex mLock;
    bool mDidDeleteAll = false;
    SNTagRef mTagInFile;
    SNMutableTagRef mMetadata;
    SNTagRef mFileProps;
    std::vector<SNArtworkElemRef> mArtwork;
};
using SNCEditTagsIntermediateRef = std::shared_ptr<SNCEditTagsIntermediate>;
