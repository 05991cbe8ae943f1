// The cover scanning dialog on screen, shown as a sheet: the source pop-up
// ("[grab from file]", the scanners, "[no scanner found]"), a status line,
// Scan and Back. It ends once, with OK and the PNG bytes or with nothing.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "ui/scan/ScanPictureDialog.h"

class QComboBox;
class QLabel;
class QPushButton;

class CZScanPictureWindow;

class CZScanPictureDialog : public SNScanPictureDialog2 {
public:
    static std::shared_ptr<CZScanPictureDialog> create(std::shared_ptr<czplatform::scan::ScannerService> scanners);
    ~CZScanPictureDialog() override;
    QDialog* dialog() const;
    QComboBox* sourcePicker() const;
    QPushButton* scanButton() const;
    QPushButton* backButton() const;
    QLabel* statusLabel() const;

protected:
    explicit CZScanPictureDialog(std::shared_ptr<czplatform::scan::ScannerService> scanners);
    void sourcesChanged() override;
    void stateChanged() override;
    czui::UiWindow* window() override;

private:
    friend class CZScanPictureWindow;
    friend std::shared_ptr<CZScanPictureDialog> BeginScanPictureDialog(
        QWidget*, std::shared_ptr<czplatform::scan::ScannerService>, std::function<void(int, const std::string&)>);
    CZScanPictureWindow* mWindow = nullptr;
    bool mUpdating = false;
};

// Shows the dialog as a sheet of parent over the scanners; done gets 1 and
// the PNG bytes, or 0 and nothing. Returns the dialog (kept alive by its
// window until it ends).
std::shared_ptr<CZScanPictureDialog> BeginScanPictureDialog(
    QWidget* parent, std::shared_ptr<czplatform::scan::ScannerService> scanners,
    std::function<void(int code, const std::string& png)> done);
