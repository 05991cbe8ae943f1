// The page that downloads a new release: a progress bar mirrored from the
// download thread every 0.1 s and a Cancel button.  The finished update
// file is shown in the file manager and the program quits so that the user
// can install it; a failure is told in an alert, after which the window
// closes; Cancel (or Escape) goes back to the launcher and the download
// ends without a word.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/UiServices.h"
#include "ui/qt/QtPanel.h"

class QLabel;
class QProgressBar;
class QPushButton;

class SNDownloadUpdateDialog : public QtPanel {
public:
    static std::shared_ptr<SNDownloadUpdateDialog> create(std::string downloadVersion);
    ~SNDownloadUpdateDialog() override;

    SNCPanelPtr panelReturnTo;
    const std::string& downloadVersion() const { return mDownloadVersion; }
    // Percent done as shown.
    double progress() const { return mProgress; }

    // Starts the timer and the download thread (once).
    void viewDidLoad();
    void onTimer();
    void onSuccess();
    void onError(const std::string& message);
    void cancelOperation();

    QProgressBar* progressBar() const { return mBar; }
    QPushButton* cancelButton() const { return mCancel; }

    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelName() override { return std::string("Update"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelDidBecomeVisible() override { viewDidLoad(); }
    void panelCancel() override { cancelOperation(); }

private:
    explicit SNDownloadUpdateDialog(std::string downloadVersion);
    void build();
    void stopTimer();

    std::string mDownloadVersion;
    std::weak_ptr<SNCPanelHostBase> mHost;
    std::shared_ptr<std::atomic<bool>> m_killSwitch;
    std::shared_ptr<std::atomic<uint32_t>> m_pcDone;
    czui::UiTimerId m_timer = 0;
    double mProgress = 0;
    bool mStarted = false;
    QLabel* mLabel = nullptr;
    QProgressBar* mBar = nullptr;
    QPushButton* mCancel = nullptr;
};

// What the launcher's update link starts: the download page for the
// release in the host, going back to returnTo on Cancel.
void ShowUpdateDownload(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& release,
                        SNCPanelPtr returnTo);
