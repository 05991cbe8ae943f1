#include "idtags/qt/DiscGrabArtFromURLSheet.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "idtags/editor/DiscGrabArtFromURL.h"
#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiServices.h"

void BeginArtFromURLSheet(QWidget* parent, const std::string& address, std::function<void(const std::string&)> done)
{
    auto grab = std::make_shared<DiscGrabArtFromURL>();
    grab->setUrlFrom(address);
    const std::string shown = grab->shownAddress();
    if (shown.empty()) {
        czui::UiAlert alert;
        alert.message = "Only web addresses (http or https) can be downloaded.";
        alert.informative = address;
        czui::Alerts().RunModal(alert);
        return;
    }

    auto* dialog = new QDialog(parent);
    dialog->setObjectName("artFromURLSheet");
    dialog->setWindowTitle(QObject::tr("Downloading Picture"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(QObject::tr("Downloading the picture from:"), dialog);
    auto* where = new QLabel(QString::fromStdString(shown), dialog);
    where->setObjectName("addressLabel");
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    where->setWordWrap(true);
    where->setMinimumWidth(360);
    auto* busy = new QProgressBar(dialog);
    busy->setObjectName("progress");
    busy->setRange(0, 0);
    busy->setAccessibleName(QObject::tr("Downloading"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
    layout->addWidget(title);
    layout->addWidget(where);
    layout->addWidget(busy);
    layout->addWidget(buttons);
    // Cancel and Escape end the sheet at once; a download still running is
    // dropped when it finishes.
    auto cancelled = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::rejected, dialog, [grab, cancelled] {
        *cancelled = true;
        grab->cancelOperation();
    });
    // The download may take its whole time-out, and the window under the
    // sheet (which owns it) may close meanwhile: the end finds the sheet
    // through a guarded pointer, and a sheet that goes with its window
    // takes the download with it, leaving nobody to hand a picture or an
    // alert to. The guard is still set while the widget is destroyed, hence
    // the flag.
    auto gone = std::make_shared<bool>(false);
    QObject::connect(dialog, &QObject::destroyed, [grab, gone] {
        *gone = true;
        grab->cancelOperation();
    });
    const QPointer<QDialog> sheet = dialog;
    dialog->open();
    grab->begin([sheet, gone, grab, shown, cancelled, done = std::move(done)](int code) {
        if (*gone || !sheet)
            return;
        if (sheet->isVisible()) {
            const QSignalBlocker quiet(sheet.data());
            sheet->close();
        }
        if (code == 1) {
            if (done)
                done(grab->result());
        } else if (!*cancelled) {
            czui::UiAlert alert;
            alert.message = "No picture could be downloaded from this address.";
            alert.informative = shown;
            czui::Alerts().RunModal(alert);
        }
    });
}
