// A panel whose view is a widget it owns.
#pragma once

#include <QWidget>

#include <memory>

#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanel.h"

class QtPanel : public SNCPanel {
public:
    // Takes ownership of the widget.
    explicit QtPanel(QWidget* widget) : mView(std::make_unique<czui::qt::QtView<>>(widget)) {}
    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
};
