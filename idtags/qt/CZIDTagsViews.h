// The base of the ID tags panel's views on screen, the files and folders
// view (the disk's folders in the folder tree) and the page shown while the
// query database is built. The value views are in browse/.
#pragma once

#include <memory>

#include "idtags/panel/CZIDTagsViewBase.h"
#include "platform/ui/qt/QtUi.h"

class CZFolderBrowserPanel;

class CZIDTagsQtView : public CZIDTagsViewBase {
public:
    explicit CZIDTagsQtView(QWidget* widget);
    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
};

// "Browse by File & Folders": the disk's folders in the folder tree.
class CZIDTagsViewFiles : public CZIDTagsQtView {
public:
    static std::shared_ptr<CZIDTagsViewFiles> create();
    bool supportsRecursive() override { return true; }
    CZFolderBrowserPanel* browser() const { return mBrowser.get(); }

private:
    CZIDTagsViewFiles();
    std::shared_ptr<CZFolderBrowserPanel> mBrowser;
};

// The page shown while the query database is built.
SNCPanelPtr NewIDTagsMetadataLoading();
