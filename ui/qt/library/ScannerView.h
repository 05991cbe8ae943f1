// The scanner page on screen: title, status line, progress bar, the time
// remaining, the pause switch and the three most recent covers, following
// what CZScannerPage (ui/library) says.
#pragma once

#include <memory>

#include "platform/ui/qt/QtUi.h"
#include "ui/library/CZScannerPage.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QWidget;

class CZScannerView : public CZScannerPage {
public:
    static constexpr int kCoverPoints = 128;

    static std::shared_ptr<CZScannerView> create() { return std::shared_ptr<CZScannerView>(new CZScannerView); }
    ~CZScannerView() override;

    czui::UiView* view() override;

    QWidget* widget() const;
    QLabel* titleLabel() const { return mTitleLabel; }
    QLabel* statusLabel() const { return mStatusLabel; }
    QLabel* remainingLabel() const { return mRemainingLabel; }
    QProgressBar* progressBar() const { return mProgress; }
    QCheckBox* pauseSwitch() const { return mPause; }
    QLabel* coverLabel(int slot) const { return mCoverLabels[slot]; }

protected:
    CZScannerView() = default;
    void scannerChanged() override;

private:
    void build();

    std::unique_ptr<czui::qt::QtView<>> mView;
    QLabel* mTitleLabel = nullptr;
    QLabel* mStatusLabel = nullptr;
    QLabel* mRemainingLabel = nullptr;
    QProgressBar* mProgress = nullptr;
    QCheckBox* mPause = nullptr;
    QLabel* mCoverLabels[3] = {};
    KZImageRef mShownCovers[3];
};
