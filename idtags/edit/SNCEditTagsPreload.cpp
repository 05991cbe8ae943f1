/*
 * Moves the reading to a background thread and decides back on the main thread whether the editor
 * opens or the editing ends.
 */
#include "idtags/edit/SNCEditTagsPreload.h"

#include "ui/progress/KzBlocks.h"

void SNCEditTagsPreload::beginPreload(const std::shared_ptr<SNCEditTagsPreload>& panel,
                                      const SNCEditTagsCtxRef& context)
{
    if (!panel || !context)
        return;
    panel->mCtx = context;
    if (auto host = context->host.lock())
        host->setCurrentPanel(panel);
    // The thread holds the page (and so the flag it reads) until it ends.
    performBlockInBackground([panel] {
        panel->mCtx->getInfoLoop(panel->mAborting);
        performBlockOnMainThread([panel] { panel->finalizer(); });
    });
}

void SNCEditTagsPreload::onCancel()
{
    // The exchange lets only the first cancel notify the page.
    if (mAborting.exchange(true))
        return;
    cancelStateChanged();
}

void SNCEditTagsPreload::finalizer()
{
    // A cancel can arrive after the list was set, so the flag is tested too.
    if (mAborting.load() || !mCtx->hasFileInfos()) {
        mCtx->finishEditing();
        return;
    }
    if (mCtx->onInfoLoaded)
        mCtx->onInfoLoaded(mCtx);
}
