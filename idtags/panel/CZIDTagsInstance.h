// The ID tags panel without its widgets: the main menu's five views
// (created on first choice and kept), the top bar the current view asks
// for, the query database prepared only when a view needs it (the library
// scan, tags only, then the build on a thread of its own behind a loading
// page) and prepared again after the options panel closed, and the
// "Writing Tags ..." status that follows the tag-write queue.
//
// Everything runs on the main thread; the build thread touches only the
// model and the cancel event and posts its end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process/XEvent.h"
#include "idtags/panel/CZIDTagsViewBase.h"
#include "library/tagwrite/FixTags.h"
#include "ui/host/SNCPanelHost.h"

class CZFileList;
class CZIDTagsInstance;
class IDTagsModel;

// Told by the queue (on its thread, under its lock): only posts.
class clFixTagsNotifyImpl : public clFixTagsNotify {
public:
    void SetWritingTags(bool writing) override;
    std::weak_ptr<CZIDTagsInstance> owner;
};

// What the top bar shows for the current view.
struct CZIDTagsTopBar {
    std::vector<std::string> secondary;
    std::vector<std::string> third;  // shown when not empty
    // The entries the view is in (its curSecondary and curThird).
    int secondaryIndex = 0;
    int thirdIndex = 0;
    bool refreshVisible = false;
    bool searchVisible = false;
    bool recursiveVisible = false;
    bool recursive = false;
};

class CZIDTagsInstance : public SNCPanel {
public:
    static constexpr int kViewCount = 5;
    static constexpr double kWritingTagsTail = 1.0;
    // The main menu's titles, in order.
    static const std::vector<std::string>& MainFunctionNames();
    // Which views need the query database.
    static bool MainViewNeedsAsset(int index) { return index == 1 || index == 2 || index == 3; }

    ~CZIDTagsInstance() override;

    void switchMainView(int index);
    void reloadView();
    void onComboSecondary(int index);
    void onComboThird(int index);
    void onSearch(const std::string& text);
    void onRecursive(bool on);
    void onBtnRefresh();
    void onConfig();
    // The options panels call it when they close.
    void resumeFromConfig();
    void setWritingTags(bool writing);
    // Cancels a preparation that is running.
    void shutdown();

    // The library scan of a preparation has ended (ignored otherwise).
    void scanDone();

    // The model, for the views.
    IDTagsModel& I();
    // Tracks in the query database (0 before it is built).
    int64_t assetTrackCount();
    std::shared_ptr<IDTagsModel> model() const { return mModel; }
    int currentMainFunction() const { return mCurrentMainFunction; }
    CZIDTagsViewRef currentMainPage() const { return mCurrentMainPage; }
    CZIDTagsViewRef cachedView(int index) const;
    bool assetReady() const { return mAssetReady; }
    bool preparing() const { return mPrepareAssetModal; }
    const std::string& assetInitError() const { return mAssetInitError; }
    const std::string& statusText() const { return mStatusText; }
    // Preparations begun (each runs one scan and one build).
    int preparationsStarted() const { return mPreparations; }
    // The queue the status follows (tests give their own).
    void setQueue(clFixTags* queue);
    clFixTags* queue() const { return mQueue; }
    // The file lists of the views (each registers its own): what failed
    // writes and files found gone concern.
    void registerFileList(const std::shared_ptr<CZFileList>& list);
    // Queued writes failed: the user learns which files and why, and the
    // lists and the value views show what those files hold.
    void tagWritesFailed(const std::vector<FixTagsError>& errors);
    // Files were found gone behind the program: the lists let their rows go.
    void filesGone(const std::vector<std::string>& paths);

    // SNCPanel.
    std::optional<std::string> panelName() override { return std::string("ID Tags"); }
    std::optional<std::string> panelSizeClass() override { return std::string("Cadenzio ID Tags"); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{640, 420}; }
    bool panelCanConfigure() override { return true; }
    void panelConfigure() override { onConfig(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { panelHost = host; }
    void panelCancel() override;
    // Back from a page the current view opened (the tag editor): the view hears it.
    void panelBeforeBacktraceFrom(const std::shared_ptr<SNCPanel>& from) override
    {
        if (mCurrentMainPage)
            mCurrentMainPage->panelBeforeBacktraceFrom(from);
    }
    // Ctrl+, opens the options, as the window's options button does.
    bool panelPerformKeyEquivalent(const czui::UiKeyEvent& event) override;

    std::weak_ptr<SNCPanelHostBase> panelHost;

protected:
    CZIDTagsInstance();
    // Called once the object is owned by a shared pointer.
    void start();

    // ---- what the widgets do
    virtual CZIDTagsViewRef newMainView(int index) = 0;
    virtual void showTopBar(const CZIDTagsTopBar& bar) = 0;
    virtual void showRecursive(bool visible, bool on) = 0;
    // Embeds the view in the content area (null: empties it).
    virtual void setContent(const CZIDTagsViewRef& view) = 0;
    virtual void statusTextChanged() {}
    // The library scan (tags only), whose end calls scanDone.
    virtual void showScanner(const std::shared_ptr<SNCPanelHostBase>& host) = 0;
    virtual SNCPanelPtr newLoadingPanel() = 0;
    virtual SNCPanelPtr newConfigPanel() = 0;

private:
    void startPrepareAsset();
    void prepareAssetDone(const std::string& error);
    void refreshRecursive(const CZIDTagsViewRef& view);

    std::shared_ptr<IDTagsModel> mModel;
    std::shared_ptr<XEvent> mAssetCancel;
    int mCurrentMainFunction = 0;
    bool mPrepareAssetModal = false;
    CZIDTagsViewRef mCurrentMainPage;
    clFixTagsNotifyImpl mWriteTagsNotify;
    clFixTags* mQueue = nullptr;
    bool mAssetReady = false;
    std::map<int, CZIDTagsViewRef> mCachedMainPages;
    std::string mAssetInitError;
    std::string mStatusText;
    int mPreparations = 0;
    std::vector<std::weak_ptr<CZFileList>> mFileLists;
};
