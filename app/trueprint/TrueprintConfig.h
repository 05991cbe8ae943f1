// The rip verification's options panel: its six check boxes over the
// embedded "Music Library" panel. OK writes the values in one settings
// transaction and runs the module again, so that they take effect; leaving
// the panel otherwise keeps the old values.
#pragma once

#include <memory>

#include "app/trueprint/TrueprintSettings.h"
#include "ui/qt/QtPanel.h"

class QCheckBox;
class QPushButton;
class CZMusicLibraryConfig;

class CZTrueprintConfig : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio Trueprint Configuration";

    CZTrueprintConfig();
    ~CZTrueprintConfig() override;

    void loadOptions();
    // The check boxes' values now.
    CZTrueprintSettings values() const;
    bool saveOptions() const { return values().Commit(); }
    void onOK();

    QCheckBox* albumMatchByFolder() const { return mBoxes[0]; }
    QCheckBox* useTrueprintTag() const { return mBoxes[1]; }
    QCheckBox* deleteToRecycleBin() const { return mBoxes[2]; }
    QCheckBox* confirmDeletion() const { return mBoxes[3]; }
    QCheckBox* skipReportingLossy() const { return mBoxes[4]; }
    QCheckBox* requireConfidence2() const { return mBoxes[5]; }
    QPushButton* okButton() const { return mOK; }

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{520, 480}; }
    std::optional<std::string> panelName() override { return std::string("Trueprint Options"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    std::shared_ptr<CZMusicLibraryConfig> mFolders;
    std::weak_ptr<SNCPanelHostBase> mHost;
    QCheckBox* mBoxes[6] = {};
    QPushButton* mOK = nullptr;
};
