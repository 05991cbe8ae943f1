/*
 * Builds two panels that stand in for another panel and hand control back to it through the host's
 * setCurrentPanel. The file list owns its paths and lends them to a table model by pointer; its
 * buttons save the whole list, or copy and reveal the selected rows. The error log keeps a file
 * path, a list of lines and an optional text, and redraws from them after each setter. Both
 * remember their host weakly once attached, and the file list also holds it strongly from
 * startWithURLs until it closes.
 */
#include "ui/qt/files/CZFileListDialog.h"

#include <QAbstractTableModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "platform/ui/UiServices.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/qt/tables/KzTable.h"

using czui::qt::Q;
using czui::qt::S;

// One row per path; every column shows the path.
class FileListModel : public QAbstractTableModel {
public:
    explicit FileListModel(QObject* parent) : QAbstractTableModel(parent) {}
    // The vector is borrowed, not copied: it must outlive the model or be replaced by null first,
    // which empties the table. The reset makes views drop their old rows and selection, so it is
    // needed even when the same pointer is passed after the contents changed.
    void setPaths(const std::vector<std::string>* paths) {
        beginResetModel();
        mPaths = paths;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        // A valid parent is a row of this flat table, and rows have no children.
        return parent.isValid() || !mPaths ? 0 : int(mPaths->size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& index, int role) const override {
        // Guards against an index kept from before the list became shorter.
        if (!mPaths || !index.isValid() || index.row() >= int(mPaths->size()))
            return {};
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return Q((*mPaths)[size_t(index.row())]);
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 0)
            return QObject::tr("File");
        return QAbstractTableModel::headerData(section, orientation, role);
    }

private:
    const std::vector<std::string>* mPaths = nullptr;
};

namespace {

// The object name is a fixed handle for finding the button, while the accessible name follows the
// translated label.
QPushButton* Button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- file list

CZFileListDialog::CZFileListDialog() : QtPanel(new QWidget) {
    QWidget* view = widget();
    view->setObjectName("fileListDialog");
    view->resize(640, 420);
    auto* layout = new QVBoxLayout(view);
    auto* stack = mStack = new QStackedLayout;
    mModel = new FileListModel(view);
    mTable = new QTableView(view);
    mTable->setObjectName("fileListTable");
    mTable->setAccessibleName(QObject::tr("Files"));
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    kztable::setNotEditedByCell(mTable);
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->verticalHeader()->hide();
    mTable->setWordWrap(false);
    mTable->setTextElideMode(Qt::ElideMiddle);
    mEmpty = new QLabel(QObject::tr("The list holds no files."), view);
    mEmpty->setObjectName("fileListEmpty");
    mEmpty->setAlignment(Qt::AlignCenter);
    // The table and the empty notice share one place; setURLs picks which of them shows.
    stack->addWidget(mTable);
    stack->addWidget(mEmpty);
    layout->addLayout(stack, 1);
    auto* buttons = new QHBoxLayout;
    QPushButton* save = Button(QObject::tr("Save List..."), "saveListButton", view);
    QPushButton* copy = Button(QObject::tr("Copy Paths"), "copyPathButton", view);
    QPushButton* reveal = Button(QObject::tr("Show in Folder"), "revealButton", view);
    QPushButton* ok = Button(QObject::tr("OK"), "okButton", view);
    ok->setDefault(true);
    buttons->addWidget(save);
    buttons->addWidget(copy);
    buttons->addWidget(reveal);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // The view is the context object of these connections, so they end with it and the captured
    // pointer is not called afterwards.
    QObject::connect(save, &QPushButton::clicked, view, [this] { onSaveList(); });
    QObject::connect(copy, &QPushButton::clicked, view, [this] { onCopyPath(); });
    QObject::connect(reveal, &QPushButton::clicked, view, [this] { onRevealinFinder(); });
    QObject::connect(ok, &QPushButton::clicked, view, [this] { onOK(); });
    setTitle(S(QObject::tr("Files")));
    // Must come after the model, the stack and both pages exist, because setURLs uses them all. It
    // binds the model to the still empty list and shows the notice.
    setURLs({});
}

// Members are destroyed before the base class, and the model is a child of the widget given to
// that base, so it can outlive mPaths for a moment.
CZFileListDialog::~CZFileListDialog() {
    // The model points into the list: detach it before the list goes.
    mModel->setPaths(nullptr);
}

std::shared_ptr<CZFileListDialog> CZFileListDialog::startWithURLs(const std::vector<std::string>& paths,
                                                                  const std::shared_ptr<SNCPanelHostBase>& host,
                                                                  SNCPanelPtr returnTo) {
    auto dialog = std::make_shared<CZFileListDialog>();
    dialog->setURLs(paths);
    // This strong reference keeps the host alive while the list shows; panelCancel drops it. The
    // paths and the return panel are set before the host is asked to show the dialog.
    dialog->panelHost = host;
    dialog->panelReturnTo = std::move(returnTo);
    host->setCurrentPanel(dialog);
    return dialog;
}

void CZFileListDialog::setURLs(const std::vector<std::string>& paths) {
    mPaths = paths;
    // The pointer is the same each time; the call is made for the model reset, which tells the
    // table that the contents changed.
    mModel->setPaths(&mPaths);
    mStack->setCurrentWidget(mPaths.empty() ? static_cast<QWidget*>(mEmpty) : mTable);
}

std::string CZFileListDialog::mergeURLs(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) {
        if (p.empty())
            continue;
        // The separator goes in only once there is text, so skipped paths leave no blank lines:
        // "", "/a", "", "/b" gives "/a\n/b", without a final newline.
        if (!text.empty())
            text += "\n";
        text += p;
    }
    return text;
}

std::vector<int> CZFileListDialog::selectedIndexes() const {
    std::vector<int> rows;
    for (const QModelIndex& i : mTable->selectionModel()->selectedRows())
        rows.push_back(i.row());
    // Qt promises no order for selected rows, so they are sorted back into list order.
    std::sort(rows.begin(), rows.end());
    // With three paths and nothing selected the result is 0, 1, 2, so copying and revealing then
    // act on the whole list.
    if (rows.empty())
        for (int r = 0; r < int(mPaths.size()); ++r)
            rows.push_back(r);
    return rows;
}

std::vector<std::string> CZFileListDialog::selectedURLs() const {
    std::vector<std::string> out;
    for (int r : selectedIndexes())
        if (r < int(mPaths.size()))
            out.push_back(mPaths[size_t(r)]);
    return out;
}

void CZFileListDialog::onSaveList() {
    // Saves every path, whatever is selected, unlike the other two buttons.
    const std::string text = mergeURLs(mPaths);
    if (text.empty())
        return;
    czui::UiSavePanel panel;
    panel.title = S(QObject::tr("Save List"));
    panel.name = "Files.txt";
    panel.extensions = {"txt"};
    std::shared_ptr<SNCPanelHostBase> host = mHost.lock();
    // The answer may arrive after the dialog has gone, so the callback carries its own copy of the
    // text and does not touch the dialog. A host that no longer exists gives a sheet without a
    // parent window.
    czui::FilePanels().BeginSaveSheet(host ? &host->mainWindow() : nullptr, panel, [text](czui::UiSaveAnswer path) {
        if (!path)
            return;
        // A long list is written away from the main thread; a failure to
        // write changes nothing the user relies on.
        czui::Background().Run([text, file = *path] {
            // Binary mode keeps each "\n" as one byte on every platform, and an existing file is
            // replaced.
            if (FILE* f = fopen(file.c_str(), "wb")) {
                fwrite(text.data(), 1, text.size(), f);
                fclose(f);
            }
        });
    });
}

void CZFileListDialog::onCopyPath() {
    const std::string text = selectedURLsAsText();
    // Leaves before the clipboard is cleared, so with nothing to copy its old contents survive.
    if (text.empty())
        return;
    czui::Clipboard().Clear();
    czui::UiDragData data;
    data.text = text;
    czui::Clipboard().SetContents(data);
}

void CZFileListDialog::onRevealinFinder() {
    const std::vector<std::string> paths = selectedURLs();
    if (!paths.empty())
        czui::Desktop().Reveal(paths);
}

void CZFileListDialog::panelCancel() {
    // Both references are copied to locals first: dropping panelHost could release the last hold
    // on the host, and switching panels could release this dialog. Nothing after the switch uses a
    // member. Without a host or a return panel no switch happens, but panelHost is still dropped.
    std::shared_ptr<SNCPanelHostBase> host = panelHost ? panelHost : mHost.lock();
    SNCPanelPtr to = panelReturnTo;
    panelHost.reset();  // the host keeps the list no longer than it shows it
    if (host && to)
        host->setCurrentPanel(to);
}

// ---------------------------------------------------------------- error log

CZErrorLogView::CZErrorLogView() : QtPanel(new QWidget) {
    QWidget* view = widget();
    view->setObjectName("errorLogView");
    view->resize(640, 420);
    auto* layout = new QVBoxLayout(view);
    mFile = new QLabel(view);
    mFile->setObjectName("errorLogFile");
    mFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mFile->setWordWrap(true);
    mLog = new QPlainTextEdit(view);
    mLog->setObjectName("errorLogText");
    mLog->setAccessibleName(QObject::tr("Error Log"));
    mLog->setReadOnly(true);
    mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(mFile);
    layout->addWidget(mLog, 1);
    auto* buttons = new QHBoxLayout;
    QPushButton* reveal = Button(QObject::tr("Show in Folder"), "revealButton", view);
    QPushButton* back = Button(QObject::tr("Back"), "backButton", view);
    back->setDefault(true);
    buttons->addWidget(reveal);
    buttons->addStretch(1);
    buttons->addWidget(back);
    layout->addLayout(buttons);
    QObject::connect(reveal, &QPushButton::clicked, view, [this] { openURL(); });
    QObject::connect(back, &QPushButton::clicked, view, [this] { goBack(); });
    setTitle(S(QObject::tr("Error Log")));
    // Last, because it writes to the label and the text box created above.
    Refresh();
}

void CZErrorLogView::setUrl(const std::string& path) {
    mUrl = path;
    Refresh();
}

void CZErrorLogView::setLines(const std::vector<std::string>& lines) {
    mLines = lines;
    Refresh();
}

void CZErrorLogView::setText(const std::string& text) {
    // From here on the text hides any lines, even when it is empty, because only its presence is
    // tested; no setter takes it away again.
    mText = text;
    Refresh();
}

std::string CZErrorLogView::attributedText() const {
    if (mText)
        return *mText;
    std::string joined;
    for (size_t i = 0; i < mLines.size(); ++i) {
        // Empty lines are kept here, unlike in mergeURLs: "a", "", "b" becomes "a\n\nb".
        if (i)
            joined += "\n";
        joined += mLines[i];
    }
    return joined;
}

// Rebuilds the whole display from the stored fields, so the setters may be called in any order.
// The path label takes no room while there is no path, and the placeholder appears only while the
// log text is empty.
void CZErrorLogView::Refresh() {
    mFile->setText(Q(mUrl));
    mFile->setVisible(!mUrl.empty());
    const std::string text = attributedText();
    mLog->setPlainText(Q(text));
    mLog->setPlaceholderText(QObject::tr("Nothing was recorded for this file."));
}

void CZErrorLogView::openURL() {
    // Shows the file in its folder rather than opening it; without a path the button does nothing.
    if (!mUrl.empty())
        czui::Desktop().Reveal({mUrl});
}

void CZErrorLogView::panelCancel() {
    // The host is held only weakly here, so once it is gone, or when no return panel was set,
    // going back does nothing.
    std::shared_ptr<SNCPanelHostBase> host = mHost.lock();
    if (host && panelReturnTo)
        host->setCurrentPanel(panelReturnTo);
}
