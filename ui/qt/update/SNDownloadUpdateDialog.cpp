/*
 * Shows the progress of a release download while a background task fetches it. Page and worker
 * share two atomics, a percent and a stop flag, each held through a shared_ptr so that either side
 * may outlive the other; the worker itself touches no widget. A 100 ms timer copies the percent to
 * the bar, and the result is posted to the main loop, where it ends in success or error.
 * ShowUpdateDownload hands the page to the host, and the work starts when the page becomes
 * visible.
 */
#include "ui/qt/update/SNDownloadUpdateDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/process/Startup.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/update/SNUpdateDownload.h"

SNDownloadUpdateDialog::SNDownloadUpdateDialog(std::string downloadVersion)
    : QtPanel(new QWidget), mDownloadVersion(std::move(downloadVersion)) {
    setTitle("Update");
}

SNDownloadUpdateDialog::~SNDownloadUpdateDialog() {
    stopTimer();
}

// The object has to be owned by a shared_ptr because viewDidLoad calls shared_from_this.
std::shared_ptr<SNDownloadUpdateDialog> SNDownloadUpdateDialog::create(std::string downloadVersion) {
    std::shared_ptr<SNDownloadUpdateDialog> panel(new SNDownloadUpdateDialog(std::move(downloadVersion)));
    panel->build();
    return panel;
}

void SNDownloadUpdateDialog::build() {
    QWidget* root = widget();
    root->setObjectName("downloadUpdate");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    mLabel = new QLabel(QObject::tr("Downloading version %1…").arg(QString::fromStdString(mDownloadVersion)), root);
    mLabel->setObjectName("downloadUpdateLabel");
    mLabel->setWordWrap(true);
    layout->addWidget(mLabel);
    mBar = new QProgressBar(root);
    mBar->setObjectName("downloadUpdateProgress");
    mBar->setAccessibleName(QObject::tr("Download progress"));
    mBar->setRange(0, 100);
    mBar->setValue(0);
    layout->addWidget(mBar);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    mCancel = new QPushButton(QObject::tr("Cancel"), root);
    mCancel->setObjectName("cancelButton");
    mCancel->setAccessibleName(QObject::tr("Cancel"));
    row->addWidget(mCancel);
    layout->addLayout(row);
    layout->addStretch(1);
    QObject::connect(mCancel, &QPushButton::clicked, root, [this] { cancelOperation(); });
}

void SNDownloadUpdateDialog::viewDidLoad() {
    // A page can become visible more than once; a second timer and download must not start.
    if (mStarted)
        return;
    mStarted = true;
    m_killSwitch = std::make_shared<std::atomic<bool>>(false);
    m_pcDone = std::make_shared<std::atomic<uint32_t>>(0);
    // Timer and worker hold weak pointers, so neither keeps a closed page alive.
    std::weak_ptr<SNDownloadUpdateDialog> weak =
        std::static_pointer_cast<SNDownloadUpdateDialog>(shared_from_this());
    m_timer = czui::MainLoop().Every(100, [weak] {
        if (auto self = weak.lock())
            self->onTimer();
    });
    const std::string release = mDownloadVersion;
    const auto kill = m_killSwitch;
    const auto percent = m_pcDone;
    czui::Background().Run([weak, release, kill, percent] {
        const UpdateDownloadResult result = RunUpdateDownload(release, percent, kill);
        if (result.cancelled)
            return;
        czui::MainLoop().Post([weak, result] {
            auto self = weak.lock();
            // Cancel may come after the download has finished but before this block runs, so the
            // switch is read again here.
            if (!self || self->m_killSwitch->load())
                return;
            if (result.message.empty())
                self->onSuccess();
            else
                self->onError(result.message);
        });
    });
}

void SNDownloadUpdateDialog::onTimer() {
    // Limited to 100, the end of the bar's range: a count of 130 shows as 100.
    mProgress = m_pcDone ? double(std::min<uint32_t>(m_pcDone->load(), 100)) : 0;
    mBar->setValue(int(mProgress));
}

void SNDownloadUpdateDialog::onSuccess() {
    stopTimer();
    mBar->setValue(100);
    QuitApplication();
}

void SNDownloadUpdateDialog::onError(const std::string& message) {
    stopTimer();
    auto host = mHost.lock();
    if (!host)
        return;
    czui::UiAlert alert;
    alert.message = QObject::tr(message.c_str()).toStdString();
    // The sheet may be answered after the host is gone or its window closed, so the host is held
    // weakly and checked again.
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    czui::Alerts().BeginSheet(&host->mainWindow(), alert, [weakHost](int) {
        if (auto h = weakHost.lock(); h && !h->isWindowClosed())
            h->mainWindow().Close();
    });
}

void SNDownloadUpdateDialog::cancelOperation() {
    // There is no switch yet when the page is cancelled before it was first visible.
    if (m_killSwitch) {
        m_killSwitch->store(true);
        // A fetch may be waiting on the switch.
        m_killSwitch->notify_all();
    }
    stopTimer();
    auto host = mHost.lock();
    if (!host)
        return;
    if (panelReturnTo)
        host->setCurrentPanel(panelReturnTo);
    else
        host->returnToRootOrClose();
}

void SNDownloadUpdateDialog::stopTimer() {
    // Zero stands for no timer, so a second call, such as the destructor's after onSuccess,
    // cancels nothing.
    if (m_timer)
        czui::MainLoop().Cancel(m_timer);
    m_timer = 0;
}

void ShowUpdateDownload(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& release,
                        SNCPanelPtr returnTo) {
    if (!host)
        return;
    auto panel = SNDownloadUpdateDialog::create(release);
    panel->panelReturnTo = std::move(returnTo);
    host->setCurrentPanel(panel);
}
