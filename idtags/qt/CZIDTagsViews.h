// The five views of the ID tags panel as far as they are built: the files
// and folders view browses the disk with the folder tree; the others say
// what they will show and, for those that use it, what the query database
// holds. Each answers the top bar as its finished form will.
#pragma once

#include <memory>

#include "idtags/panel/CZIDTagsViewBase.h"
#include "platform/ui/qt/QtUi.h"

class QLabel;

class CZIDTagsQtView : public CZIDTagsViewBase {
public:
    explicit CZIDTagsQtView(QWidget* widget);
    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
};

// A view whose lists come later: its note, and the top bar it will have.
class CZIDTagsViewPending : public CZIDTagsQtView {
public:
    CZIDTagsViewPending(int index, bool needsAsset, bool search);
    bool requiresAssetReady() override { return mNeedsAsset; }
    bool supportSearch() override { return mSearch; }
    void onAssetReady() override;
    QLabel* note() const { return mNote; }

private:
    void showNote();
    int mIndex;
    bool mNeedsAsset, mSearch;
    QLabel* mNote = nullptr;
};

// The page shown while the query database is built.
SNCPanelPtr NewIDTagsMetadataLoading();
