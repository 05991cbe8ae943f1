/*
 * Lists the files whose tag edits can be undone, and undoes them singly, as a selection or all at
 * once. Showing the view starts reload, which reads the history on a worker thread into mList;
 * showList then rebuilds the table from it, row n standing for mList.files[n]. The undo commands
 * turn their choice into undo indexes and meet in undoMultiInternal, which runs a progress page
 * and ends in undoDone. While mReading is set no undo starts, since mList may be about to be
 * replaced. The latest mReadTicket decides which read may deliver its result.
 */
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "base/process/XEvent.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/browse/BrowseWidgets.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "platform/ui/UiServices.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/tables/KzTable.h"

namespace {

// The last of the four columns. Its cells act as buttons through the table's clicked signal, so
// the number must match the order in which showList appends the items.
constexpr int kUndoColumn = 3;

}  // namespace

std::shared_ptr<CZIDTagsViewPreviouslyEdited> CZIDTagsViewPreviouslyEdited::create()
{
    return std::shared_ptr<CZIDTagsViewPreviouslyEdited>(new CZIDTagsViewPreviouslyEdited);
}

CZIDTagsViewPreviouslyEdited::CZIDTagsViewPreviouslyEdited() : CZIDTagsQtView(new QWidget)
{
    mUndo = [](uint32_t index) { return clFixTags::Instance().Undo(index); };
    QWidget* root = widget();
    root->setObjectName("idTagsViewPreviouslyEdited");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    mHeader = new QLabel(root);
    mHeader->setObjectName("previouslyEditedHeader");
    QFont bold = mHeader->font();
    bold.setBold(true);
    mHeader->setFont(bold);
    layout->addWidget(mHeader);
    mModel = new QStandardItemModel(0, 4, root);
    mModel->setHorizontalHeaderLabels(
        {QObject::tr("File"), QObject::tr("Folder"), QObject::tr("File Type"), QString()});
    mTable = new SNCTableView(root);
    mTable->emptyText =
        QObject::tr("No previously edited files. Files whose tags are changed here are listed, so that the change can be undone.");
    mTable->setObjectName("previouslyEditedTable");
    mTable->setAccessibleName(QObject::tr("Previously edited files"));
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    kztable::setNotEditedByCell(mTable);
    mTable->verticalHeader()->hide();
    mTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Has to follow the call for all sections, which would set this one back to Interactive. The
    // folder column takes the width the others leave.
    mTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    mTable->setColumnWidth(0, 220);
    mTable->setColumnWidth(2, 80);
    mTable->setColumnWidth(kUndoColumn, 70);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(mTable, 1);
    mNote = new QLabel(root);
    mNote->setObjectName("previouslyEditedNote");
    mNote->setWordWrap(true);
    layout->addWidget(mNote);
    auto* footer = new QHBoxLayout;
    mUndoSelected = new QPushButton(QObject::tr("Undo Selected"), root);
    mUndoSelected->setObjectName("btnUndoSelected");
    mUndoAll = new QPushButton(QObject::tr("Undo All"), root);
    mUndoAll->setObjectName("btnUndoAll");
    mReveal = new QPushButton(QObject::tr("Show in File Manager"), root);
    mReveal->setObjectName("btnReveal");
    mClear = new QPushButton(QObject::tr("Clear History"), root);
    mClear->setObjectName("btnClearHistory");
    footer->addWidget(mUndoSelected);
    footer->addWidget(mUndoAll);
    footer->addWidget(mReveal);
    footer->addStretch(1);
    footer->addWidget(mClear);
    layout->addLayout(footer);

    mMenu = new QMenu(root);
    mMenu->setObjectName("previouslyEditedMenu");
    QAction* undo = mMenu->addAction(QObject::tr("Undo"));
    QAction* reveal = mMenu->addAction(QObject::tr("Show in File Manager"));
    QObject::connect(undo, &QAction::triggered, root, [this] { onMenuUndo(); });
    QObject::connect(reveal, &QAction::triggered, root, [this] { onMenuRevealInFinder(); });
    // The menu acts on the selection, not on the row under the pointer, so without a selection it
    // does not open. The position comes in viewport coordinates.
    QObject::connect(mTable, &QTableView::customContextMenuRequested, root, [this](const QPoint& at) {
        if (!selectedPositions().empty())
            mMenu->popup(mTable->viewport()->mapToGlobal(at));
    });
    QObject::connect(mTable, &QTableView::clicked, root, [this](const QModelIndex& index) {
        if (index.column() == kUndoColumn)
            undoSingle(index.row());
    });
    QObject::connect(mUndoSelected, &QPushButton::clicked, root, [this] { onMenuUndo(); });
    QObject::connect(mUndoAll, &QPushButton::clicked, root, [this] { onUndoAll(); });
    QObject::connect(mReveal, &QPushButton::clicked, root, [this] { onMenuRevealInFinder(); });
    QObject::connect(mClear, &QPushButton::clicked, root, [this] { onClearHistory(); });
    // Connected after setModel, which gives the table a new selection model. The undo button waits
    // for a running read here as in showList; revealing files does not.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, root, [this] {
        const bool any = !selectedPositions().empty();
        mUndoSelected->setEnabled(any && !mReading);
        mReveal->setEnabled(any);
    });
    // reload is left to the show event because it calls shared_from_this, which does not work
    // inside a constructor. Until then showList puts the empty list and its disabled undo buttons
    // in place.
    new CZOnShow(root, [this] { reload(); });
    showList();
}

CZIDTagsViewPreviouslyEdited::~CZIDTagsViewPreviouslyEdited()
{
    // The event is shared with the worker, so it stays valid there after the view is gone; setting
    // it tells a waiting read to give up.
    if (mReadCancel)
        mReadCancel->Set();
}

// May be called while an earlier read is under way. With ticket 4 in flight, this call sets the
// old event and takes 5; when the result of 4 arrives, 4 differs from 5 and it is dropped.
void CZIDTagsViewPreviouslyEdited::reload()
{
    if (mReadCancel)
        mReadCancel->Set();  // the read still waiting is not wanted any more
    // A new event for every read: the old one stays set for the earlier worker, which may still
    // hold it.
    mReadCancel = std::make_shared<XEvent>();
    mReadCancel->Create();
    const uint64_t ticket = ++mReadTicket;
    mReading = true;
    mNote->setText(QObject::tr("Reading the edit history ..."));
    showList();
    std::weak_ptr<CZIDTagsViewPreviouslyEdited> weak =
        std::static_pointer_cast<CZIDTagsViewPreviouslyEdited>(shared_from_this());
    const bool alphabetic = curSecondary == 1;
    // Copied here, on the main thread, so that the worker reads no members of the view.
    const int attempts = mAttempts, pauseMs = mPauseMs;
    std::shared_ptr<XEvent> cancel = mReadCancel;
    performBlockInBackground([weak, alphabetic, attempts, pauseMs, cancel, ticket] {
        auto list = std::make_shared<CZPreviouslyEditedList>(
            CZPreviouslyEdited::Read(alphabetic, attempts, pauseMs, cancel.get()));
        performBlockOnMainThread([weak, list, ticket] {
            auto self = weak.lock();
            // Cancelling is not enough by itself: the earlier read may have finished and queued
            // this block before its event was set.
            if (!self || ticket != self->mReadTicket)
                return;
            self->mReading = false;
            // A journal that stayed locked leaves the list as it was read last.
            if (list->opened) {
                self->mList = std::move(*list);
                self->mNote->setText(self->mList.ids.empty() ? QObject::tr("No tag edits can be undone.") : QString());
            } else
                self->mNote->setText(QObject::tr("The edit history is in use by another program and could not be "
                                                 "read. Choose the view again to retry."));
            self->showList();
        });
    });
}

void CZIDTagsViewPreviouslyEdited::showList()
{
    mHeader->setText(QObject::tr(headerText().c_str()));
    // Only the rows go; clearing the whole model would lose the header labels too. The selection
    // goes with the rows, so the button states below are worked out from the rebuilt table.
    mModel->removeRows(0, mModel->rowCount());
    for (const STFileNameNID& f : mList.files) {
        auto* name = new QStandardItem(QString::fromStdString(CZPreviouslyEdited::NamePart(f.path)));
        name->setToolTip(QString::fromStdString(f.path));
        auto* folder = new QStandardItem(QString::fromStdString(CZPreviouslyEdited::FolderPart(f.path)));
        folder->setToolTip(folder->text());
        auto* type = new QStandardItem(QString::fromStdString(CZPreviouslyEdited::ExtensionPart(f.path)));
        auto* undo = new QStandardItem(QObject::tr("Undo"));
        undo->setForeground(mTable->palette().link());
        undo->setToolTip(QObject::tr("Put the old tags back into this file"));
        mModel->appendRow({name, folder, type, undo});
    }
    const bool any = !mList.files.empty() && !mReading;
    mUndoAll->setEnabled(any);
    mClear->setEnabled(!mReading);
    mUndoSelected->setEnabled(any && !selectedPositions().empty());
    mReveal->setEnabled(!selectedPositions().empty());
}

// selectedRows promises no order; sorting makes undo and reveal take the files from the top of the
// table to the bottom.
std::vector<int> CZIDTagsViewPreviouslyEdited::selectedPositions() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : mTable->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CZIDTagsViewPreviouslyEdited::undoSingle(int position)
{
    if (mReading || position < 0 || size_t(position) >= mList.files.size())
        return;
    undoMultiInternal({mList.files[size_t(position)].undoIndex});
}

bool CZIDTagsViewPreviouslyEdited::undoPrompt(const std::string& message)
{
    czui::UiAlert alert;
    alert.message = QObject::tr(message.c_str()).toStdString();
    alert.buttons = {QObject::tr("Yes").toStdString(), QObject::tr("No").toStdString()};
    return czui::UiAlertButton(czui::Alerts().RunModal(alert)) == 0;
}

void CZIDTagsViewPreviouslyEdited::onMenuUndo()
{
    std::vector<uint32_t> ids;
    for (int row : selectedPositions())
        if (size_t(row) < mList.files.size())
            ids.push_back(mList.files[size_t(row)].undoIndex);
    if (ids.empty() || mReading)
        return;
    // Ten files or fewer are undone without asking; eleven bring up the prompt.
    if (ids.size() > 10 && !undoPrompt("Undo tag edits to these files?"))
        return;
    undoMultiInternal(ids);
}

void CZIDTagsViewPreviouslyEdited::onUndoAll()
{
    // Asks whatever the number of files. The empty check comes first, so that no prompt appears
    // when there is nothing to undo.
    if (mReading || mList.ids.empty() || !undoPrompt("Undo tag edits to all files?"))
        return;
    undoMultiInternal(mList.ids);
}

void CZIDTagsViewPreviouslyEdited::undoMultiInternal(const std::vector<uint32_t>& ids)
{
    auto panel = instance.lock();
    auto host = panel ? panel->panelHost.lock() : nullptr;
    if (!host)
        return;
    auto self = std::static_pointer_cast<CZIDTagsViewPreviouslyEdited>(shared_from_this());
    // The task fills this and the completion reads it. Both lambdas hold the same object; captured
    // by value, each would have its own copy.
    auto result = std::make_shared<CZPreviouslyEdited::UndoResult>();
    auto undo = mUndo;
    // Restoring writes the files and may wait for the journal's lock: a task
    // of the progress page, which the user can cancel between files. The
    // page replaces the panel in the host, which held it (and so this view):
    // its completion holds both until the files are restored or the page
    // was left.
    CZProgressGeneric::startIn(
        host,
        [ids, result, undo](XEvent& cancel, const CZProgressGeneric::Progress1& progress) {
            *result = CZPreviouslyEdited::UndoMany(ids, &cancel, progress, undo);
        },
        [self, panel, result] { self->undoDone(panel, *result); },
        QObject::tr("Restoring Old Tags").toStdString());
}

// Runs when the progress page is done, also if it was left early. Restored files leave the list,
// failed ones are reported, and files in neither group stay listed without a message. With 5 ids,
// 2 restored and 1 failed, 3 rows remain and the warning counts 1.
void CZIDTagsViewPreviouslyEdited::undoDone(const std::shared_ptr<CZIDTagsInstance>& panel,
                                            const CZPreviouslyEdited::UndoResult& result)
{
    // The progress page took this panel's place in the host, so the panel goes back before the
    // list is refreshed or an alert shown.
    if (auto host = panel->panelHost.lock())
        host->setCurrentPanel(panel);
    CZPreviouslyEdited::RemoveRestored(mList, result.restored);
    showList();
    if (result.failed.empty())
        return;
    // The files whose old tags could not be put back stay listed; the user
    // learns which they are.
    std::string names;
    // Names are looked up in mList, where the failed files must still be after the restored ones
    // were removed. An index without a listed file adds no name, though it counts in the message.
    for (uint32_t index : result.failed) {
        for (const STFileNameNID& f : mList.files)
            if (f.undoIndex == index) {
                names += f.path + "\n";
                break;
            }
    }
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = result.failed.size() == 1
                        ? QObject::tr("The old tags of 1 file could not be restored.").toStdString()
                        : QObject::tr("The old tags of %1 files could not be restored.")
                              .arg(qulonglong(result.failed.size()))
                              .toStdString();
    alert.informative = names;
    czui::Alerts().RunModal(alert);
}

void CZIDTagsViewPreviouslyEdited::onMenuRevealInFinder()
{
    std::vector<std::string> paths;
    for (int row : selectedPositions())
        if (size_t(row) < mList.files.size())
            paths.push_back(mList.files[size_t(row)].path);
    if (!paths.empty())
        czui::RevealInBackground(paths);
}

void CZIDTagsViewPreviouslyEdited::onClearHistory()
{
    czui::UiAlert alert;
    alert.message = QObject::tr(kClearHistoryMessage).toStdString();
    alert.informative = QObject::tr(kClearHistoryInformative).toStdString();
    alert.buttons = {QObject::tr("Yes").toStdString(), QObject::tr("No").toStdString()};
    // The answer may come after the view is gone, so the handler holds it weakly and then does
    // nothing.
    std::weak_ptr<CZIDTagsViewPreviouslyEdited> weak =
        std::static_pointer_cast<CZIDTagsViewPreviouslyEdited>(shared_from_this());
    auto panel = instance.lock();
    auto host = panel ? panel->panelHost.lock() : nullptr;
    clFixTags* queue = panel ? panel->queue() : nullptr;
    czui::Alerts().BeginSheet(host ? &host->mainWindow() : nullptr, alert, [weak, queue](int answer) {
        if (!weak.lock() || czui::UiAlertButton(answer) != 0)
            return;
        // Edits being written add their undo records as they go: removing
        // the files under them could leave a record whose index names
        // another file. The history goes once the queue is idle and no step
        // of the history (of any thread or process) is under way, off the
        // main thread. Still busy after the guard, it stays (the list shows
        // it still there) rather than risk such a record.
        performBlockInBackground([weak, queue] {
            // On the main thread this wait would freeze the window. Without a queue there is
            // nothing to wait for and the history is cleared at once; if the wait fails, nothing
            // is cleared.
            if (!queue || queue->WaitUntilIdle(60000))
                ClearUndoFiles();
            // Reloads in both cases, so the table shows what the history really holds instead of
            // assuming it was emptied.
            performBlockOnMainThread([weak] {
                if (auto self = weak.lock())
                    self->reload();
            });
        });
    });
}
