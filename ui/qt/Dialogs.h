// Dialog windows of the panels: a dialog whose Escape reaches its owner,
// dialogs shown as sheets of a window (window-modal) with an answer handed
// to a completion, and the commit of a field still being edited.
#pragma once

#include <QDialog>

#include <functional>

// Escape goes to the cancel handler when one is set; otherwise the dialog
// handles it as usual (it rejects).
class SNWindowCancellable : public QDialog {
    Q_OBJECT
public:
    explicit SNWindowCancellable(QWidget* parent = nullptr) : QDialog(parent) {}
    std::function<void(SNWindowCancellable*)> cancelOperation;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

namespace kzdialogs {

// Shows the dialog as a sheet of the parent window; the completion gets the
// answer (kUiResponseOK / kUiResponseCancel or the code given to endDialog)
// on the main thread.
void beginDialogIn(QDialog* dialog, QWidget* parent, std::function<void(int)> completion);
// Ends the dialog with the code; with the OK answer (1) an edit still in
// progress is committed first.
void endDialog(QDialog* dialog, int code);
// Takes the focus from the field being edited, so that it commits.
void flushEdits(QDialog* dialog);

}  // namespace kzdialogs

namespace SheetFallback {

// Like beginDialogIn for any dialog; the sheet never keeps the application
// from quitting.
void beginSheet(QDialog* sheet, QWidget* parent, std::function<void(int)> completion);
// Ends the sheet with the code and closes its window.
void endSheet(QDialog* sheet, int code);

}  // namespace SheetFallback
