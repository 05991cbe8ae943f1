/*
 * Drives the panel from a view choice to the shown page. A choice reaches reloadView, which
 * creates and caches the view and either shows it or, when it needs the database and none is
 * ready, starts a preparation: scan, scanDone, background build, prepareAssetDone, and reloadView
 * again. mPrepareAssetModal is set for that whole round and holds back view changes and the
 * options. Tag-write notices arrive on the queue's thread and are posted to the main thread, where
 * failed writes are passed on to the file lists and views.
 */
#include "idtags/panel/CZIDTagsInstance.h"

#include "base/files/XPath.h"
#include "idtags/files/CZFileList.h"
#include "idtags/model/CZTagAlerts.h"
#include "idtags/model/IDTagsModel.h"
#include "platform/ui/UiServices.h"
#include "ui/progress/KzBlocks.h"

void clFixTagsNotifyImpl::SetWritingTags(bool writing)
{
    // The queue's thread, under its lock: nothing but a post.
    std::weak_ptr<CZIDTagsInstance> weak = owner;
    // Only the weak pointer is captured, so a post that runs after the panel has gone finds
    // nothing to lock and does nothing.
    performBlockOnMainThread([weak, writing] {
        if (auto panel = weak.lock())
            panel->setWritingTags(writing);
    });
}

const std::vector<std::string>& CZIDTagsInstance::MainFunctionNames()
{
    static const std::vector<std::string> names = {
        "Browse by File & Folders", "Browse by Metadata", "List & Recommendations", "Sort Tags", "Previously Edited",
    };
    return names;
}

CZIDTagsInstance::CZIDTagsInstance() : mModel(std::make_shared<IDTagsModel>()), mQueue(&clFixTags::Instance()) {}

CZIDTagsInstance::~CZIDTagsInstance()
{
    // The queue was given a raw pointer to mWriteTagsNotify, a member, so it must be withdrawn
    // before the members are destroyed.
    if (mQueue)
        mQueue->RemoveNotify(&mWriteTagsNotify);
    shutdown();
}

void CZIDTagsInstance::start()
{
    // shared_from_this needs an owning shared pointer, which does not exist yet in the
    // constructor; owner is set before AddNotify so that the first notice already finds the panel.
    mWriteTagsNotify.owner = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
    mQueue->AddNotify(&mWriteTagsNotify);
}

void CZIDTagsInstance::setQueue(clFixTags* queue)
{
    // The one notify object moves from the old queue to the new, so status and write errors come
    // from the same queue; null selects the global one.
    if (mQueue)
        mQueue->RemoveNotify(&mWriteTagsNotify);
    mQueue = queue ? queue : &clFixTags::Instance();
    mQueue->AddNotify(&mWriteTagsNotify);
}

IDTagsModel& CZIDTagsInstance::I()
{
    return *mModel;
}

int64_t CZIDTagsInstance::assetTrackCount()
{
    return mAssetReady ? mModel->Database().FileIndex.Count() : 0;
}

CZIDTagsViewRef CZIDTagsInstance::cachedView(int index) const
{
    auto it = mCachedMainPages.find(index);
    return it == mCachedMainPages.end() ? nullptr : it->second;
}

void CZIDTagsInstance::switchMainView(int index)
{
    mCurrentMainFunction = index;
    reloadView();
}

void CZIDTagsInstance::reloadView()
{
    // switchMainView has already stored the index, so a choice made during a preparation is not
    // lost: prepareAssetDone calls this again and shows it.
    if (mPrepareAssetModal)
        return;
    CZIDTagsViewRef view = cachedView(mCurrentMainFunction);
    if (!view) {
        if (mCurrentMainFunction < 0 || mCurrentMainFunction >= kViewCount)
            return;
        view = newMainView(mCurrentMainFunction);
        if (!view)
            return;
        view->instance = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
        mCachedMainPages[mCurrentMainFunction] = view;
    }
    // The view is already cached here, so prepareAssetDone reaches it with onAssetReady;
    // mCurrentMainPage stays the former page until the second pass.
    if (view->requiresAssetReady() && !mAssetReady) {
        startPrepareAsset();
        return;
    }
    mCurrentMainPage = view;
    CZIDTagsTopBar bar;
    bar.secondary = view->secondaryFunctionNames();
    bar.third = view->thirdFunctionNames();
    bar.secondaryIndex = view->curSecondary;
    bar.thirdIndex = view->curThird;
    bar.refreshVisible = bar.third.empty() && view->supportsUserRefresh();
    bar.searchVisible = view->supportSearch();
    bar.recursiveVisible = view->supportsRecursive();
    bar.recursive = view->recursive;
    showTopBar(bar);
    setContent(view);
}

void CZIDTagsInstance::refreshRecursive(const CZIDTagsViewRef& view)
{
    if (view)
        showRecursive(view->supportsRecursive(), view->recursive);
}

void CZIDTagsInstance::onComboSecondary(int index)
{
    if (!mCurrentMainPage)
        return;
    mCurrentMainPage->setSecondaryFunction(index);
    refreshRecursive(mCurrentMainPage);
}

void CZIDTagsInstance::onComboThird(int index)
{
    if (mCurrentMainPage)
        mCurrentMainPage->setThirdFunction(index);
}

void CZIDTagsInstance::onSearch(const std::string& text)
{
    if (mCurrentMainPage)
        mCurrentMainPage->setSearch(text);
}

void CZIDTagsInstance::onRecursive(bool on)
{
    if (mCurrentMainPage && mCurrentMainPage->supportsRecursive())
        mCurrentMainPage->setRecursive(on);
}

void CZIDTagsInstance::onBtnRefresh()
{
    if (mCurrentMainPage)
        mCurrentMainPage->handleUserRefresh();
}

void CZIDTagsInstance::startPrepareAsset()
{
    mPrepareAssetModal = true;
    ++mPreparations;
    if (auto host = panelHost.lock())
        showScanner(host);
}

void CZIDTagsInstance::scanDone()
{
    if (!mPrepareAssetModal)
        return;
    auto host = panelHost.lock();
    if (host)
        host->setCurrentPanel(newLoadingPanel());
    if (!mAssetCancel) {
        mAssetCancel = std::make_shared<XEvent>();
        mAssetCancel->Create();
    }
    mAssetCancel->Reset();
    std::weak_ptr<CZIDTagsInstance> weak = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
    // The block owns the model and the event, so both outlive the panel if it closes during the
    // build; the panel itself is held weakly and can be destroyed, which sets the event through
    // shutdown.
    std::shared_ptr<IDTagsModel> model = mModel;
    std::shared_ptr<XEvent> cancel = mAssetCancel;
    performBlockInBackground([weak, model, cancel] {
        XStr error;
        DatabaseFileReader artReader, tagReader;
        model->BuildDatabase(cancel.get(), error, artReader, tagReader);
        // After a cancel nothing is posted, so prepareAssetDone does not run.
        if (cancel->IsSet())
            return;
        const std::string text = error.UTF8();
        performBlockOnMainThread([weak, text] {
            if (auto panel = weak.lock())
                panel->prepareAssetDone(text);
        });
    });
}

void CZIDTagsInstance::prepareAssetDone(const std::string& error)
{
    // Set even when the build failed: otherwise reloadView below would find the database missing
    // and start the next preparation, over and over.
    mAssetReady = true;
    mAssetCancel.reset();
    auto host = panelHost.lock();
    mAssetInitError = error;
    // A failed build is said in the status line: the views still work
    // without the database's listings, and nothing waits for a dismissal.
    if (!error.empty()) {
        mStatusText = error;
        statusTextChanged();
    }
    for (auto& [index, view] : mCachedMainPages)
        view->onAssetReady();
    // Cleared before reloadView, which returns at once while it is set.
    mPrepareAssetModal = false;
    if (host)
        host->setCurrentPanel(shared_from_this());
    reloadView();
}

void CZIDTagsInstance::onConfig()
{
    if (mPrepareAssetModal)
        return;
    if (auto host = panelHost.lock())
        host->setCurrentPanel(newConfigPanel());
}

void CZIDTagsInstance::resumeFromConfig()
{
    // The content area lets go of the view's widget before the views are released, so it is not
    // left with a pointer to a destroyed one.
    setContent(nullptr);
    mCurrentMainPage.reset();
    mCachedMainPages.clear();
    // With a database built, a new model replaces the old and mAssetReady falls, so the next view
    // that needs it prepares again; without one the model stays and just rereads its options.
    if (mAssetReady) {
        mAssetReady = false;
        mModel = std::make_shared<IDTagsModel>();
    } else {
        mModel->ReloadOptions();
    }
    auto host = panelHost.lock();
    // Back to this panel first: a preparation the view asks for then
    // replaces it with the scan.
    if (host)
        host->panelBacktraceTo(shared_from_this());
    reloadView();
}

void CZIDTagsInstance::registerFileList(const std::shared_ptr<CZFileList>& list)
{
    // Drops expired entries and an earlier entry of the same list, so a living list is told once;
    // a null list only prunes.
    std::erase_if(mFileLists, [&](const std::weak_ptr<CZFileList>& l) {
        auto held = l.lock();
        return !held || held == list;
    });
    if (list)
        mFileLists.push_back(list);
}

void CZIDTagsInstance::tagWritesFailed(const std::vector<FixTagsError>& errors)
{
    if (errors.empty())
        return;
    // The rows were changed as the edits were queued: they show again what
    // the files hold (read while the alert is up).
    std::vector<std::string> paths;
    for (const FixTagsError& e : errors)
        paths.push_back(PathUtf8(e.path));
    // A copy is walked, so a list that registers during the calls cannot invalidate the loop.
    for (const auto& weak : std::vector<std::weak_ptr<CZFileList>>(mFileLists))
        if (auto list = weak.lock())
            list->rereadFiles(paths);
    // So do the value views, which took the edits as they were queued.
    for (const auto& [index, view] : std::map<int, CZIDTagsViewRef>(mCachedMainPages))
        view->tagWritesFailed(paths);
    czui::Alerts().RunModal(TagWriteFailuresAlert(errors));
}

void CZIDTagsInstance::filesGone(const std::vector<std::string>& paths)
{
    for (const auto& weak : std::vector<std::weak_ptr<CZFileList>>(mFileLists))
        if (auto list = weak.lock())
            list->dropRows(paths);
}

void CZIDTagsInstance::setWritingTags(bool writing)
{
    if (writing) {
        mStatusText = "Writing Tags ...";
        statusTextChanged();
        return;
    }
    // The queue has drained: writes of it that failed are said now, not
    // left for the next look at the files.
    std::vector<FixTagsError> failed;
    mQueue->TakeWriteErrors(failed);
    tagWritesFailed(failed);
    std::weak_ptr<CZIDTagsInstance> weak = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
    // The text stays for one second; if the queue has filled again by then, it is left for the
    // newer writes to clear.
    performAfterDelay(kWritingTagsTail, [weak] {
        auto panel = weak.lock();
        if (!panel || panel->mQueue->GetQueueCount() != 0)
            return;
        panel->mStatusText.clear();
        panel->statusTextChanged();
    });
}

void CZIDTagsInstance::shutdown()
{
    if (mAssetCancel)
        mAssetCancel->Set();
}

void CZIDTagsInstance::panelCancel()
{
    if (auto host = panelHost.lock())
        host->returnToRootOrClose();
}

bool CZIDTagsInstance::panelPerformKeyEquivalent(const czui::UiKeyEvent& event)
{
    // The modifiers must equal Ctrl exactly: Ctrl+Shift+, is not taken.
    if (event.key != uint32_t(',') || event.modifiers != uint32_t(czui::kUiControl))
        return false;
    onConfig();
    return true;
}
