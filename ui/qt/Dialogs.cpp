/*
 * Opens dialogs window-modal and routes their result code to one completion, which runs through
 * the same error reporting as the cancel handler. The sheet functions reuse this path for opening
 * but end the dialog without flushing edits.
 */
#include "ui/qt/Dialogs.h"

#include <QApplication>
#include <QKeyEvent>

#include "platform/ui/UiServices.h"
#include "platform/ui/UiTypes.h"

void SNWindowCancellable::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && cancelOperation) {
        event->accept();
        czui::RunReportingErrors([&] { cancelOperation(this); }, "dialog cancel");
        return;
    }
    QDialog::keyPressEvent(event);
}

namespace kzdialogs {

void beginDialogIn(QDialog* dialog, QWidget* parent, std::function<void(int)> completion) {
    if (parent && dialog->parentWidget() != parent)
        dialog->setParent(parent, dialog->windowFlags() | Qt::Sheet);
    dialog->setWindowModality(Qt::WindowModal);
    // Drops what an earlier showing connected, so a reused dialog runs only the new completion.
    // Handlers connected to finished elsewhere go too.
    QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
    QObject::connect(dialog, &QDialog::finished, dialog, [completion = std::move(completion)](int code) {
        if (completion)
            czui::RunReportingErrors([&] { completion(code); }, "dialog completion");
    });
    dialog->open();
}

void flushEdits(QDialog* dialog) {
    if (QWidget* focus = dialog->focusWidget())
        focus->clearFocus();
}

void endDialog(QDialog* dialog, int code) {
    // Runs before done, so the completion sees the committed edit. Other codes skip the flush.
    if (code == czui::kUiResponseOK)
        flushEdits(dialog);
    dialog->done(code);
}

}  // namespace kzdialogs

namespace SheetFallback {

void beginSheet(QDialog* sheet, QWidget* parent, std::function<void(int)> completion) {
    // A sheet still open must not hold the application when it quits.
    sheet->setAttribute(Qt::WA_QuitOnClose, false);
    kzdialogs::beginDialogIn(sheet, parent, std::move(completion));
}

void endSheet(QDialog* sheet, int code) {
    sheet->done(code);
    sheet->close();
}

}  // namespace SheetFallback
