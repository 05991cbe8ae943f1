// The launcher: the first panel of every window.  SNLauncherBase holds tiles
// (SNLauncherApp) above a stack of extra panels and runs the update check;
// CZStartupDialogV2 is this program's launcher, with the four module tiles
// and the music library settings beneath them.
#pragma once

#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/host/SNCPanelHost.h"
#include "ui/qt/Controls.h"
#include "ui/qt/QtPanel.h"

class QLabel;
class QPushButton;
class QBoxLayout;
class SNLauncherBase;
class SNUpdateCheck;

// One tile: title, subtitle and logo; pressing it (click, Space or Return)
// sends the tile's action to the launcher, or appSelected with its index.
class SNLauncherApp : public QToolButton {
    Q_OBJECT
public:
    SNLauncherApp(SNLauncherBase* owner, size_t index, const QString& title, const QString& subTitle,
                  const QString& logo, std::function<void(SNLauncherApp*)> action);
    const QString& appTitle() const { return mTitle; }
    const QString& appSubTitle() const { return mSubTitle; }
    size_t appIndex() const { return mIndex; }
    void clicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    SNLauncherBase* mOwner;
    size_t mIndex;
    QString mTitle, mSubTitle;
    std::function<void(SNLauncherApp*)> mAction;
};

class SNLauncherBase : public QtPanel, public SNDropTarget {
public:
    SNLauncherBase();
    ~SNLauncherBase() override;

    static std::string appTitle() { return "Cadenzio"; }
    static std::string appVersion();

    // Places what was added before and starts the update check.
    virtual void viewDidLoad();
    bool didLoad() const { return mDidLoad; }

    SNLauncherApp* addAppWithTitle(const QString& title, const QString& subTitle, const QString& logo,
                                   std::function<void(SNLauncherApp*)> action = nullptr);
    void addAppHelp();
    void appHelpClicked();
    virtual void appSelected(size_t index);
    const std::vector<SNLauncherApp*>& apps() const { return mApps; }

    // An extra panel (its view) or a plain widget beneath the tiles.
    using Extra = std::variant<SNCPanelPtr, QWidget*>;
    void addPanel(Extra extra);
    virtual void showConfig() {}

    void triggerUpdateCheck();
    void setUpdateText(const QString& text);
    void appUpdateLinkClick();
    const std::optional<std::string>& updateToVersion() const;

    // What the update link starts (null: the download page).
    static void SetUpdateDownloadStarter(
        std::function<void(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& release,
                           SNCPanelPtr returnTo)> starter);

    // Drops of files (nothing enables them in this program).
    void enableDropFiles();
    czui::UiDragOperation draggingEntered(const czui::UiDragData& data, SNDropTargetView* view) override;
    bool performDragOperation(const czui::UiDragData& data, SNDropTargetView* view) override;
    virtual void onDropFiles(const std::vector<std::string>& /*paths*/) {}

    std::optional<bool> panelIsLauncher() override { return true; }
    std::optional<bool> panelIsRoot() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string("LauncherPanel"); }
    // The window holds the whole launcher: every tile at its full size, the
    // extras beneath them with room for their lists.
    std::optional<czui::UiSize> panelMinSize() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelDidBecomeVisible() override;
    std::shared_ptr<SNCPanelHostBase> panelHost() const { return mHost.lock(); }

protected:
    void addToStack(const Extra& extra);

private:
    std::vector<SNLauncherApp*> mApps;
    std::vector<Extra> mPanelRetain;
    bool mDidLoad = false;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::shared_ptr<SNUpdateCheck> mUpdate;
    QBoxLayout* mAppsStack;
    QBoxLayout* mExtrasStack;
    QPushButton* mUpdateLink;
    SNDropTargetView* mDropView;
};

class CZStartupDialogV2 : public SNLauncherBase {
public:
    void viewDidLoad() override;
    void appSelected(size_t index) override;

    // What the launcher shows beneath its tiles (null: the "Music Library"
    // settings over the library's watched folders).
    static void SetLibrarySettingsFactory(std::function<SNCPanelPtr()> factory);
};

// A new launcher, loaded (the launcher factory of the program's hosts).
SNCPanelPtr MakeLauncher();
