/*
 * Builds the widgets of the cover scanning sheet and joins them to the scanning logic inherited
 * from the base class. User actions go to that logic through the handlers connected in
 * BeginScanPictureDialog, and sourcesChanged and stateChanged copy its state back into the
 * widgets. The dialog object and the Qt window are separate: the sheet's end callback holds a
 * shared reference to the dialog, while the dialog has only a raw pointer to the window. That
 * pointer is cleared when the sheet ends, after which the widget accessors return null and both
 * refresh methods do nothing.
 */
#include "ui/qt/scan/ScanPictureWindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/qt/QtUi.h"
#include "ui/qt/Dialogs.h"

// A bare holder of widgets with no behaviour of its own. The members are public so that the dialog
// can fill and read them; the window owns the widgets as their Qt parent.
class CZScanPictureWindow : public QDialog {
public:
    explicit CZScanPictureWindow(QWidget* parent) : QDialog(parent)
    {
        setObjectName("scanPictureDialog");
        setWindowTitle(tr("Image Capture"));
        setAccessibleName(tr("Image Capture"));
        auto* layout = new QVBoxLayout(this);
        auto* row = new QHBoxLayout;
        auto* sourceLabel = new QLabel(tr("Source:"), this);
        row->addWidget(sourceLabel);
        source = new QComboBox(this);
        source->setObjectName("scanSource");
        source->setAccessibleName(tr("Source"));
        source->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        sourceLabel->setBuddy(source);
        row->addWidget(source, 1);
        layout->addLayout(row);
        status = new QLabel(this);
        status->setObjectName("scanStatus");
        status->setAccessibleName(tr("Status"));
        status->setWordWrap(true);
        // Keeps room for two lines from the start, so that a message wrapping onto a second line
        // does not shift the buttons.
        status->setMinimumHeight(status->fontMetrics().height() * 2);
        layout->addWidget(status);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        back = new QPushButton(tr("Back"), this);
        back->setObjectName("scanBack");
        back->setAccessibleName(tr("Back"));
        buttons->addWidget(back);
        scan = new QPushButton(tr("Scan"), this);
        scan->setObjectName("scanStart");
        scan->setAccessibleName(tr("Scan"));
        scan->setDefault(true);
        buttons->addWidget(scan);
        layout->addLayout(buttons);
        setMinimumWidth(420);
    }
    QComboBox* source = nullptr;
    QLabel* status = nullptr;
    QPushButton* back = nullptr;
    QPushButton* scan = nullptr;
};

std::shared_ptr<CZScanPictureDialog> CZScanPictureDialog::create(
    std::shared_ptr<czplatform::scan::ScannerService> scanners)
{
    // The constructor is protected, which std::make_shared could not reach, so the object is made
    // with new.
    return std::shared_ptr<CZScanPictureDialog>(new CZScanPictureDialog(std::move(scanners)));
}

CZScanPictureDialog::CZScanPictureDialog(std::shared_ptr<czplatform::scan::ScannerService> scanners)
    : SNScanPictureDialog2(std::move(scanners))
{
}

CZScanPictureDialog::~CZScanPictureDialog() = default;

QDialog* CZScanPictureDialog::dialog() const { return mWindow; }
QComboBox* CZScanPictureDialog::sourcePicker() const { return mWindow ? mWindow->source : nullptr; }
QPushButton* CZScanPictureDialog::scanButton() const { return mWindow ? mWindow->scan : nullptr; }
QPushButton* CZScanPictureDialog::backButton() const { return mWindow ? mWindow->back : nullptr; }
QLabel* CZScanPictureDialog::statusLabel() const { return mWindow ? mWindow->status : nullptr; }

czui::UiWindow* CZScanPictureDialog::window()
{
    return mWindow ? czui::qt::WindowOfWidget(mWindow) : nullptr;
}

void CZScanPictureDialog::sourcesChanged()
{
    if (!mWindow)
        return;
    // While the list is rebuilt, this flag makes the pop-up's handler ignore what it gets, so a
    // refill is not taken for the user's pick.
    mUpdating = true;
    mWindow->source->clear();
    for (const std::string& item : sourcePickerItems())
        mWindow->source->addItem(QString::fromStdString(item));
    // Selects the item whose text matches. If none does, the first item added stays current.
    mWindow->source->setCurrentText(QString::fromStdString(sourcePickerSelection()));
    mUpdating = false;
    // The selection may have changed along with the list, so the Scan button and the status text
    // are worked out again.
    stateChanged();
}

void CZScanPictureDialog::stateChanged()
{
    if (!mWindow)
        return;
    // Listing alone does not disable Scan: a source that is already selected can be used while the
    // search goes on.
    mWindow->scan->setEnabled(!dismissed() && !scanning() && !selectedScanner().empty());
    QString text;
    // The order of the cases sets their priority. With an error "x" and no scanner selected, the
    // text is "The scan failed: x", not the hint to connect one.
    if (listing())
        text = QObject::tr("Looking for scanners...");
    else if (scanning())
        text = QObject::tr("Scanning...");
    else if (!scanError().empty())
        text = QObject::tr("The scan failed: %1").arg(QString::fromStdString(scanError()));
    else if (selectedScanner().empty())
        text = QObject::tr("Connect a scanner, or choose \"[grab from file]\" to read a picture file.");
    else
        text = QObject::tr("Put the cover on the scanner and press Scan.");
    mWindow->status->setText(text);
}

std::shared_ptr<CZScanPictureDialog> BeginScanPictureDialog(
    QWidget* parent, std::shared_ptr<czplatform::scan::ScannerService> scanners,
    std::function<void(int code, const std::string& png)> done)
{
    auto dialog = CZScanPictureDialog::create(std::move(scanners));
    auto* window = new CZScanPictureWindow(parent);
    dialog->mWindow = window;
    // The window holds the dialog until it ends.
    auto holder = std::make_shared<std::shared_ptr<CZScanPictureDialog>>(dialog);
    // The handlers below capture a raw pointer and so do not prolong the dialog's life; the holder
    // does that.
    CZScanPictureDialog* d = dialog.get();
    QObject::connect(window->source, &QComboBox::activated, window, [d, window](int index) {
        if (!d->mUpdating)
            d->onPickScanner(window->source->itemText(index).toStdString());
    });
    QObject::connect(window->scan, &QPushButton::clicked, window, [d] { d->onScan(); });
    QObject::connect(window->back, &QPushButton::clicked, window, [d] { d->onBack(); });
    QPointer<CZScanPictureWindow> weakWindow(window);
    dialog->onEnd = [weakWindow](int code) {
        if (weakWindow)
            kzdialogs::endDialog(weakWindow, code);
    };
    // Runs when the sheet ends, however that came about. A second call finds the holder empty and
    // returns, so done is called at most once.
    SheetFallback::beginSheet(window, parent, [holder, done, weakWindow](int code) {
        auto self = *holder;
        if (!self)
            return;
        // Cleared before windowWillClose, so that nothing it sets off can ask the sheet to end
        // again.
        self->onEnd = nullptr;
        // Closed by the window manager or Escape: ends with nothing.
        self->windowWillClose();
        const std::string png = code == 1 ? self->currentImageData() : std::string();
        self->mWindow = nullptr;
        if (weakWindow)
            weakWindow->deleteLater();
        // Drops the window's reference to the dialog; self keeps the object alive until this
        // callback returns.
        holder->reset();
        // Success needs both code 1 and picture bytes: code 1 with an empty picture is reported as
        // 0.
        if (done)
            done(code == 1 && !png.empty() ? 1 : 0, png);
    });
    // Needs mWindow to be set, as it does nothing without a window.
    dialog->sourcesChanged();
    dialog->windowDidLoad();
    return dialog;
}
