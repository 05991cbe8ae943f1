/*
 * Shows the self test's result lines in a one-column table while a worker thread runs the tests.
 * The worker does not touch the widgets: it queues each batch of lines, and then the verdict, to
 * the window's own thread. A passed run stamps the program's name and version in the profile
 * folder, and the same values are used to decide whether the test should show at start-up. One
 * shared window exists at a time; showing it again does not restart the test, and deleting it
 * stops the worker and waits for it.
 */
#include "ui/qt/selftest/SelfTestWindow.h"

#include <QColor>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/tables/KzTable.h"

namespace {

std::string ProfileFolder() {
    XStr folder;
    GetProfileFolder(folder);
    return PathUtf8(folder);
}

// The program's name and version as the stamp carries them.
std::string BundleName() {
    return QCoreApplication::applicationName().toStdString();
}

std::string BundleVersion() {
    return QCoreApplication::applicationVersion().toStdString();
}

// The QPointer turns null by itself when the window is deleted, so callers can test it without
// being told of the deletion.
QPointer<CZSelfTestWindow>& SharedWindow() {
    static QPointer<CZSelfTestWindow> window;
    return window;
}

}  // namespace

// ---------------------------------------------------------------- lines

QVariant SNSelfTestLines::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= mLines.size())
        return {};
    // The table does not wrap its lines, so the tooltip lets a line that is cut off be read in
    // full.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return mLines[index.row()];
    // A failed test stands out from the passed ones and its reasons.
    if (role == Qt::ForegroundRole && mLines[index.row()].endsWith(QStringLiteral(": FAIL")))
        return QColor(0xb0, 0x20, 0x20);
    return {};
}

void SNSelfTestLines::append(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    const int old = int(mLines.size());
    // The last row given is inclusive, hence the -1: with 3 lines held and 2 added the new rows
    // are 3 to 4. An empty list would give a range that ends before it starts, which is why it
    // returns earlier.
    beginInsertRows({}, old, old + int(lines.size()) - 1);
    mLines += lines;
    endInsertRows();
}

// ---------------------------------------------------------------- window

bool SNSelfTestWindow::shouldShowEx(const std::string& trigger) {
    return SelfTestShouldShow(ProfileFolder(), trigger, BundleName(), BundleVersion());
}

SNSelfTestWindow::SNSelfTestWindow() : QWidget(nullptr, Qt::Window) {
    setObjectName("selfTestWindow");
    auto* layout = new QVBoxLayout(this);
    mModel = new SNSelfTestLines(this);
    mTable = new QTableView;
    mTable->setObjectName("selfTestLines");
    mTable->setAccessibleName(tr("Self test results"));
    mTable->setModel(mModel);
    mTable->horizontalHeader()->hide();
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->verticalHeader()->hide();
    mTable->verticalHeader()->setDefaultSectionSize(mTable->fontMetrics().height() + 6);
    mTable->setShowGrid(false);
    mTable->setWordWrap(false);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    kztable::setNotEditedByCell(mTable);
    layout->addWidget(mTable, 1);

    auto* bar = new QHBoxLayout;
    mStatus = new QLabel;
    mStatus->setObjectName("selfTestStatus");
    bar->addWidget(mStatus, 1);
    auto* copy = new QPushButton(tr("Copy"));
    copy->setObjectName("selfTestCopy");
    copy->setAccessibleName(tr("Copy"));
    bar->addWidget(copy);
    mDone = new QPushButton(tr("Done"));
    mDone->setObjectName("selfTestDone");
    mDone->setAccessibleName(tr("Done"));
    bar->addWidget(mDone);
    layout->addLayout(bar);
    connect(copy, &QPushButton::clicked, this, [this] { onCopyButton(); });
    connect(mDone, &QPushButton::clicked, this, [this] { onFinishedButton(); });
    resize(520, 560);
    // mFinished is still false here, so the window says "Testing..." before the run begins.
    updateStatus();
}

// Kept out of the constructor because beginTest is virtual: called while the base class is being
// built, it would reach the empty base version and no test would start.
void SNSelfTestWindow::windowDidLoad() {
    setWindowTitle(QStringLiteral("%1 :: %2").arg(QCoreApplication::applicationName(), strTitle()));
    beginTest();
}

// Scrolls to the newest line on every batch, even if the user has scrolled up.
void SNSelfTestWindow::addLines(const QStringList& lines) {
    mModel->append(lines);
    mTable->scrollToBottom();
}

// Copies every line received so far, whatever rows are selected; during a run that is a partial
// log.
void SNSelfTestWindow::onCopyButton() {
    czui::Clipboard().Clear();
    czui::UiDragData data;
    data.text = mModel->lines().join('\n').toStdString();
    czui::Clipboard().SetContents(data);
}

// Only a passed run is stamped; onCompleteFailed leaves the stamp out.
void SNSelfTestWindow::onComplete() {
    stampAppVer();
    mFinished = true;
    updateStatus();
}

void SNSelfTestWindow::onCompleteFailed() {
    mFinished = true;
    mGotErrors = true;
    updateStatus();
}

// Must pass the same folder, trigger, name and version as shouldShowEx, or the stamp would not
// answer the question asked there.
void SNSelfTestWindow::stampAppVer() {
    SelfTestStampVersion(ProfileFolder(), strTrigger(), BundleName(), BundleVersion());
}

void SNSelfTestWindow::updateStatus() {
    // The done button and the status text follow the run's state.
    mDone->setDefault(mFinished);
    if (!mFinished)
        mStatus->setText(tr("Testing..."));
    else if (mGotErrors)
        mStatus->setText(tr("Some tests failed."));
    else
        mStatus->setText(tr("All tests passed."));
    QPalette palette = mStatus->palette();
    // In every state but a finished run with errors, the window's own text colour is put back.
    palette.setColor(QPalette::WindowText, mFinished && mGotErrors ? QColor(0xb0, 0x20, 0x20)
                                                                   : QWidget::palette().color(QPalette::WindowText));
    mStatus->setPalette(palette);
}

void SNSelfTestWindow::keyPressEvent(QKeyEvent* event) {
    // A plain QWidget, unlike a QDialog, does not close on Escape by itself.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- the tests

CZSelfTestWindow::CZSelfTestWindow() = default;

CZSelfTestWindow::~CZSelfTestWindow() {
    // Closing leaves the tests running; only the window's end (the
    // program's quit) stops them.  The test under way is cut short where it
    // waits on a transfer, so that quitting does not wait out a slow or
    // silent vector server.
    mStop.Set();
    // The worker uses this window and mStop, so it must have ended before they are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the program. If
    // beginTest never ran there is nothing to join.
    if (mWorker.joinable())
        mWorker.join();
}

void CZSelfTestWindow::beginTest() {
    SelfTestSources sources = SelfTestSources::Current();
    // The sources are copied into the thread, but this pointer still leads to the window's member;
    // it stays valid because the destructor joins the worker first.
    sources.stop = &mStop;
    mWorker = std::thread([this, sources] {
        // Each line reaches the window through its own queue, which drops
        // what is still queued when the window goes.
        auto post = [this](std::function<void()> f) {
            QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
        };
        const bool passed = RunSelfTests(
            sources,
            [&](const std::vector<std::string>& lines) {
                // The queued call runs after this callback has returned, so it carries its own
                // copy of the lines.
                QStringList list;
                for (const std::string& l : lines)
                    list << QString::fromStdString(l);
                post([this, list] { addLines(list); });
            });
        // A stopped run may not have covered all the tests, so it gives no verdict: nothing is
        // stamped and no failure is shown.
        if (mStop.IsSet())
            return;
        // Posted from the same thread as the lines, so it is handled after them and the verdict
        // appears last.
        post([this, passed] { passed ? onComplete() : onCompleteFailed(); });
    });
}

CZSelfTestWindow* CZSelfTestWindow::shared() {
    return SharedWindow().data();
}

// The test starts only when the window is made. Later calls bring the existing window to the front
// with its lines, even if it was closed or its run is over.
void CZSelfTestWindow::bringUp() {
    CZSelfTestWindow* window = SharedWindow();
    if (!window) {
        window = new CZSelfTestWindow;
        SharedWindow() = window;
        window->windowDidLoad();
        AppLog::Write("Self test window shown\n");
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void CZSelfTestWindow::runAuto() {
    if (SharedWindow() || shouldShow())
        bringUp();
}

void CZSelfTestWindow::runForced() {
    bringUp();
}

void CZSelfTestWindow::releaseShared() {
    // Runs the destructor, so this call blocks until the worker has ended. Without a window,
    // deleting null does nothing.
    delete SharedWindow().data();
    SharedWindow() = nullptr;
}
