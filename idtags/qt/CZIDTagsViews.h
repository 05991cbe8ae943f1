// The base of the ID tags panel's views on screen and the page shown while
// the query database is built. The files view is in files/, the value
// views in browse/.
#pragma once

#include <memory>

#include "idtags/panel/CZIDTagsViewBase.h"
#include "platform/ui/qt/QtUi.h"

class CZIDTagsQtView : public CZIDTagsViewBase {
public:
    explicit CZIDTagsQtView(QWidget* widget);
    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
};

// The page shown while the query database is built. It replaces the panel
// the build returns to and holds it as long as the host holds the page:
// once the page is left, the panel goes too, which cancels the build.
SNCPanelPtr NewIDTagsMetadataLoading(SNCPanelPtr returnTo);
