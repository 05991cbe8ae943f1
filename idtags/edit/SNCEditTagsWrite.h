// The write after the user saves: each file's edit record turned into
// session calls (fields removed, everything removed, the new set written,
// the tags read back), and the files that could not be updated listed.
// With the queue delegate everything runs at once on the calling thread
// and no page is shown; otherwise the page is shown while a background
// thread writes, and the end comes back to the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "idtags/edit/SNCEditTagsCtx.h"
#include "ui/host/SNCPanel.h"

class SNCEditTagsWrite : public SNCPanel {
public:
    // Starts writing records[i] into the context's file i, with the given
    // page (a widget page, or this class for a page without one).
    static void beginWriteOf(const std::shared_ptr<SNCEditTagsWrite>& panel,
                             std::vector<SNCEditTagsIntermediateRef> records, const SNCEditTagsCtxRef& context,
                             bool dismissOnDone);

    // The records, the context and what follows a write without failures,
    // kept for performUpdates and workerDone.
    void assign(std::vector<SNCEditTagsIntermediateRef> records, const SNCEditTagsCtxRef& context, bool dismissOnDone);
    // Every file of the context in turn (the count read again before each).
    void performUpdates();
    // One file through its session; false when any step failed (the file
    // is then not read back and counts as not updated).
    static bool processUpdate(SNCEditTagsSession* session, SNCEditTagsIntermediate& record);
    // Main thread: the alert listing the failures and back to the editor,
    // or the editing finished, or back to the editor.
    void workerDone();

    const std::vector<XURL>& failedFiles() const { return mFailedFiles; }
    // "Some of the files could not be updated:" and a line per file.
    static std::string failureMessage(const std::vector<XURL>& files);

    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{200, 200}; }
    std::optional<bool> panelResizable() override { return true; }
    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelName() override { return std::string("Writing Tags"); }

protected:
    SNCEditTagsCtxRef mContext;
    bool mDismiss = false;
    std::vector<SNCEditTagsIntermediateRef> mUpdateSet;
    // The editor this page stands in for: the host held it until the page
    // replaced it, so the page holds it for the write to come back to.
    std::shared_ptr<SNCEditTagsMain> mParentPanel;
    std::vector<XURL> mFailedFiles;
};
