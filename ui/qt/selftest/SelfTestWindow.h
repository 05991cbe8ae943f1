// The self test's window: a growing table of result lines, Copy and Done.
// SNSelfTestWindow runs nothing itself; CZSelfTestWindow runs the decoder
// and tag-writer tests on a background thread and shows every line as it
// comes.  Marker files in the profile folder decide whether the test runs
// by itself at start-up (runAuto).
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <string>
#include <thread>

#include "base/process/XEvent.h"
#include "ui/selftest/SelfTest.h"

class QLabel;
class QPushButton;
class QTableView;

class SNSelfTestLines : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(mLines.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& index, int role) const override;
    const QStringList& lines() const { return mLines; }
    void append(const QStringList& lines);

private:
    QStringList mLines;
};

class SNSelfTestWindow : public QWidget {
    Q_OBJECT
public:
    static QString strTitle() { return tr("Self Test"); }
    static std::string strTrigger() { return "selftest"; }
    // The marker decision for a trigger, in the profile folder, for this
    // program's name and version.
    static bool shouldShowEx(const std::string& trigger);
    static bool shouldShow() { return shouldShowEx(strTrigger()); }

    const QStringList& lines() const { return mModel->lines(); }
    bool finished() const { return mFinished; }
    bool gotErrors() const { return mGotErrors; }
    QTableView* table() const { return mTable; }

    // Main thread only.
    void addLines(const QStringList& lines);
    void onCopyButton();
    void onFinishedButton() { close(); }
    void onComplete();
    void onCompleteFailed();
    void stampAppVer();

protected:
    SNSelfTestWindow();
    // Titles the window and starts the test.
    void windowDidLoad();
    virtual void beginTest() {}
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateStatus();
    SNSelfTestLines* mModel = nullptr;
    QTableView* mTable = nullptr;
    QLabel* mStatus = nullptr;
    QPushButton* mDone = nullptr;
    bool mFinished = false;
    bool mGotErrors = false;
};

class CZSelfTestWindow : public SNSelfTestWindow {
    Q_OBJECT
public:
    ~CZSelfTestWindow() override;
    // Shows the shared window when it exists; otherwise makes it (which
    // starts the test) only when the markers ask for it.
    static void runAuto();
    // Makes the shared window when needed and shows it, markers aside.
    static void runForced();
    // The shared window, null before the first run.
    static CZSelfTestWindow* shared();
    // Ends the shared window at the program's end, which stops the run:
    // a transfer under way ends at once and no further test begins.
    static void releaseShared();

protected:
    void beginTest() override;

private:
    CZSelfTestWindow();
    static void bringUp();
    std::thread mWorker;
    XEvent mStop;
};
