// The pages of the tag editor's reading and writing on screen: "Reading
// Tags" with its cancel button, and the page shown while a background
// write runs. Their work is SNCEditTagsPreload's and SNCEditTagsWrite's.
#pragma once

#include <memory>

#include "idtags/edit/SNCEditTagsPreload.h"
#include "idtags/edit/SNCEditTagsWrite.h"
#include "platform/ui/qt/QtUi.h"

class QPushButton;

class SNCEditTagsPreloadPage : public SNCEditTagsPreload {
public:
    SNCEditTagsPreloadPage();
    czui::UiView* view() override { return mView.get(); }
    QPushButton* cancelButton() const { return mCancel; }

protected:
    void cancelStateChanged() override;

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
    QPushButton* mCancel = nullptr;
};

class SNCEditTagsWritePage : public SNCEditTagsWrite {
public:
    SNCEditTagsWritePage();
    czui::UiView* view() override { return mView.get(); }

private:
    std::unique_ptr<czui::qt::QtView<>> mView;
};
