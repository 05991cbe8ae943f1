// "Browse by Metadata": the breadcrumb of the levels visited over the view
// of the top level (a list of sub-containers, a grid of album covers, or
// the level's tracks). Each level is browsed on a background thread and
// shown when it arrives; the newest navigation wins.
#pragma once

#include <functional>
#include <memory>

#include "idtags/browse/CZMetadataBrowse.h"
#include "idtags/qt/CZIDTagsViews.h"

class QLabel;
class QStackedLayout;
class QTabBar;

class CZIDTagsViewMetadata : public CZIDTagsQtView {
public:
    // Makes the widget of a level of tracks (the album editor or the mixed
    // file list) for the files' paths; the panel's own file views are
    // plugged in here. Without a factory a plain list of the files shows.
    using FilesViewFactory = std::function<QWidget*(CZMetadataSubView kind, const std::vector<std::string>& paths,
                                                    const std::shared_ptr<CZIDTagsInstance>& panel)>;
    static void SetFilesViewFactory(FilesViewFactory factory);

    static std::shared_ptr<CZIDTagsViewMetadata> create();
    ~CZIDTagsViewMetadata() override;

    bool requiresAssetReady() override { return true; }
    std::vector<std::string> secondaryFunctionNames() override { return {"No Sort Tag Ordering", "Order by Sort Tags"}; }
    void onAssetReady() override;

    void navToRoot();
    void navigate(uint32_t containerId, const std::wstring& objClass, const std::string& title);
    void openContainer(size_t index);
    // The breadcrumb's segment chosen.
    void onBacktrace(int segment);

    const CZMetadataBrowseStack& stack() const { return mStack; }
    bool loading() const { return mLoading; }
    QTabBar* breadcrumb() const { return mCrumbs; }

protected:
    void secondaryFunctionChanged() override { navToRoot(); }

private:
    CZIDTagsViewMetadata();
    void pushLevel(const std::shared_ptr<CZMetadataLevel>& level, const std::shared_ptr<void>& covers);
    void currentViewChanged();
    QWidget* makeLevelView(const CZMetadataLevel& level, const std::shared_ptr<void>& covers);

    CZMetadataBrowseStack mStack;
    std::vector<QWidget*> mLevelViews;  // parallel to the stack
    QTabBar* mCrumbs = nullptr;
    QStackedLayout* mFrame = nullptr;
    QLabel* mStatus = nullptr;
    bool mLoading = false;
    bool mStarted = false;
};
