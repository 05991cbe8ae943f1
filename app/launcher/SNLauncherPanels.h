// Two panels of the launcher that nothing in the program opens: the
// launcher's own configuration, whose one button asks the launcher for its
// configuration (showConfig, which this program's launcher does not offer),
// and the notice of the FFmpeg libraries under the LGPL that the program
// uses.
#pragma once

#include <memory>

#include "ui/qt/QtPanel.h"

class QPushButton;
class SNLauncherBase;

class SNLauncherConfig : public QtPanel {
public:
    explicit SNLauncherConfig(std::weak_ptr<SNLauncherBase> owner = {});
    // The button: the owner's showConfig, when the owner is still there.
    void onAdvancedSettings();
    QPushButton* advancedSettingsButton() const { return mAdvanced; }

    std::weak_ptr<SNLauncherBase> owner;

private:
    QPushButton* mAdvanced;
};

class SNLauncherFFmpegLGPL : public QtPanel {
public:
    SNLauncherFFmpegLGPL();
};
