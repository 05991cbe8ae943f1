// The de-dup module's options panel: how a duplicate is deleted (to the
// Trash, permanently, into a folder the user chose), whether deleting asks
// first, the export of the current duplicate list, forgetting the hidden
// groups, and the library folders.  The options are stored whenever the
// panel leaves the host; OK runs the module again.
#pragma once

#include <memory>
#include <string>

#include "app/dedup/DeDupSettings.h"
#include "ui/qt/QtPanel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class CZMusicLibraryConfig;
class SNCPanelHostBase;
class clDeDupCommon;

class CZDeDupConfig : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio De-Dup Configuration";
    // The items of the delete menu, in option order, then the folder chooser.
    enum MenuItem { kRecycle = 0, kPermanently = 1, kUserFolder = 2, kChooseFolder = 3 };

    static std::shared_ptr<CZDeDupConfig> create(std::shared_ptr<clDeDupCommon> callerData);
    ~CZDeDupConfig() override;

    CZDeDupSettings values() const { return mSettings; }
    bool canResetHidden() const;

    void onDeleteOption(int item);
    void onDeleteChooseFolder();
    void onExportDuplicateList();
    bool exportDuplicatesTo(const std::string& path);
    void onResetHidden();
    void onOK();

    QComboBox* deleteOptions() const { return mOptions; }
    QCheckBox* confirmDeletion() const { return mConfirm; }
    QPushButton* resetHiddenButton() const { return mResetHidden; }

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{560, 480}; }
    std::optional<std::string> panelName() override { return std::string("De-Dup Options"); }
    void panelWillClose() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    explicit CZDeDupConfig(std::shared_ptr<clDeDupCommon> callerData);
    void build();
    void showOption();

    std::shared_ptr<clDeDupCommon> mCallerData;
    std::shared_ptr<CZMusicLibraryConfig> mFolders;
    std::weak_ptr<SNCPanelHostBase> mHost;
    CZDeDupSettings mSettings;
    QComboBox* mOptions = nullptr;
    QCheckBox* mConfirm = nullptr;
    QLabel* mFolderNote = nullptr;
    QPushButton *mExport = nullptr, *mResetHidden = nullptr, *mOK = nullptr;
};
