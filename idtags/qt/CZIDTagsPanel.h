// The ID tags panel on screen: the top bar (main, secondary and third
// menus, refresh, search, "recursive", status) over the content area that
// shows the current view; the decisions are CZIDTagsInstance's.
#pragma once

#include <memory>

#include "idtags/panel/CZIDTagsInstance.h"
#include "platform/ui/qt/QtUi.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class CZIDTagsPanel : public CZIDTagsInstance {
public:
    static std::shared_ptr<CZIDTagsPanel> create();
    ~CZIDTagsPanel() override;

    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }
    QComboBox* comboMain() const { return mComboMain; }
    QComboBox* comboSecondary() const { return mComboSecondary; }
    QComboBox* comboThird() const { return mComboThird; }
    QPushButton* refreshButton() const { return mRefresh; }
    QLineEdit* searchBox() const { return mSearch; }
    QCheckBox* recursiveBox() const { return mRecursive; }
    QLabel* statusLabel() const { return mStatus; }

protected:
    CZIDTagsViewRef newMainView(int index) override;
    void showTopBar(const CZIDTagsTopBar& bar) override;
    void showRecursive(bool visible, bool on) override;
    void setContent(const CZIDTagsViewRef& view) override;
    void statusTextChanged() override;
    void showScanner(const std::shared_ptr<SNCPanelHostBase>& host) override;
    SNCPanelPtr newLoadingPanel() override;
    SNCPanelPtr newConfigPanel() override;

private:
    CZIDTagsPanel();
    void build();

    std::unique_ptr<czui::qt::QtView<>> mView;
    QComboBox* mComboMain = nullptr;
    QComboBox* mComboSecondary = nullptr;
    QComboBox* mComboThird = nullptr;
    QPushButton* mRefresh = nullptr;
    QLineEdit* mSearch = nullptr;
    QCheckBox* mRecursive = nullptr;
    QLabel* mStatus = nullptr;
    QWidget* mContentView = nullptr;
    QWidget* mContent = nullptr;
    // Set while the menus are filled: their signals are not the user's.
    bool mFilling = false;
};

// The module's launch: the panel in the host, on its files view at once.
void LaunchIDTagsModule(const std::shared_ptr<SNCPanelHostBase>& host);
