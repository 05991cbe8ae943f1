// "Reading Tags": the page shown while a background thread reads every
// input of the editing context. Cancel ends the reading between two files
// and goes back to where the editor was opened from (or closes the
// window); otherwise the editor's entry receives the context.
#pragma once

#include <atomic>
#include <memory>

#include "idtags/edit/SNCEditTagsCtx.h"
#include "ui/host/SNCPanel.h"

class SNCEditTagsPreload : public SNCPanel {
public:
    // Shows the page (a widget page, or this class for one without) in the
    // context's host and starts reading.
    static void beginPreload(const std::shared_ptr<SNCEditTagsPreload>& panel, const SNCEditTagsCtxRef& context);

    // The cancel button.
    void onCancel();
    bool aborting() const { return mAborting.load(); }
    const SNCEditTagsCtxRef& ctx() const { return mCtx; }

    std::optional<std::string> panelName() override { return std::string("Reading Tags"); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{200, 200}; }
    std::optional<bool> panelResizable() override { return true; }
    std::optional<bool> panelSizeToHost() override { return true; }
    void panelCancel() override { onCancel(); }

protected:
    // The page shows that the reading is being cancelled.
    virtual void cancelStateChanged() {}
    // Main thread, once the reading ended.
    void finalizer();

    // Written by the main thread, read by the reading thread between files.
    std::atomic<bool> mAborting{false};
    SNCEditTagsCtxRef mCtx;
};
