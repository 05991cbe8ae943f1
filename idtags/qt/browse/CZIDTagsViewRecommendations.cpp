/*
 * Shows the distinct values of one field beside their recommendations and turns a click or an edit
 * in the table into queued tag changes. reload() builds mRows and the model's rows together, so
 * one row number indexes both. The button, a click in the second column and typed text all end in
 * editRow(), which gets the changes from mData, hands them to the queue and writes the row's value
 * back to its cell. mFilling is set around the code's own writes to the model, since itemChanged
 * would otherwise take them for user edits. Until mFinished is set, reload() and the row actions
 * return without effect.
 */
#include "idtags/qt/browse/CZIDTagsViewRecommendations.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "idtags/browse/CZLibraryTags.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/browse/BrowseWidgets.h"
#include "ui/progress/KzBlocks.h"

std::shared_ptr<CZIDTagsViewRecommendations> CZIDTagsViewRecommendations::create()
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<CZIDTagsViewRecommendations>(new CZIDTagsViewRecommendations);
}

std::vector<std::string> CZIDTagsViewRecommendations::secondaryFunctionNames()
{
    std::vector<std::string> names;
    // The entries keep the order of FieldNames(), because reload() uses curSecondary as an index
    // into that same list.
    for (const std::string& n : CZRecommendations::FieldNames())
        names.push_back(n + "s");
    return names;
}

CZIDTagsViewRecommendations::CZIDTagsViewRecommendations()
    : CZIDTagsLoadedView("idTagsViewRecommendations", "recommendationsTable", "Values and recommendations", 2)
{
    QWidget* root = widget();
    mCombine = new QPushButton(QObject::tr("Use Recommendation"), root);
    mCombine->setObjectName("btnCombine");
    mFiles = new QPushButton(QObject::tr("Show Files"), root);
    mFiles->setObjectName("btnShowFiles");
    mBar->addWidget(mCombine);
    mBar->addWidget(mFiles);

    // Gives -1 when no cell is current; the handlers and showFilesInRow() turn that away.
    auto currentRow = [this] { return mTable->currentIndex().isValid() ? mTable->currentIndex().row() : -1; };
    QObject::connect(mCombine, &QPushButton::clicked, root, [this, currentRow] {
        const int row = currentRow();
        if (row >= 0 && size_t(row) < mRows.size() && !mRows[size_t(row)].recommended.empty())
            editRow(row, mRows[size_t(row)].recommended);
    });
    QObject::connect(mFiles, &QPushButton::clicked, root, [this, currentRow] { showFilesInRow(currentRow()); });
    // A click on a recommendation applies it.
    QObject::connect(mTable, &QTableView::clicked, root, [this](const QModelIndex& index) {
        if (index.column() == 1 && size_t(index.row()) < mRows.size() && !mRows[size_t(index.row())].recommended.empty())
            editRow(index.row(), mRows[size_t(index.row())].recommended);
    });
    // itemChanged also comes for changes made by code, so only column 0 outside a filling counts
    // as an edit.
    QObject::connect(mModel, &QStandardItemModel::itemChanged, root, [this](QStandardItem* item) {
        if (!mFilling && item->column() == 0)
            editRow(item->row(), Wide(item->text().toStdString()));
    });
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::currentRowChanged, root,
                     [this](const QModelIndex& index) {
                         // reload() replaces mRows before it clears the model, so this may run
                         // while the two differ; the bounds check keeps the index inside mRows.
                         const bool valid = index.isValid() && size_t(index.row()) < mRows.size();
                         mCombine->setEnabled(valid && !mRows[size_t(index.row())].recommended.empty());
                         mFiles->setEnabled(valid);
                     });
    mCombine->setEnabled(false);
    mFiles->setEnabled(false);
    showOuterBlanksIn({0});
    new CZOnShow(root, [this] { startLoading(); });
}

void CZIDTagsViewRecommendations::reload()
{
    if (!mFinished)
        return;
    // Of the two third-level entries, index 0 displays all rows and index 1 passes true to keep
    // the recommended ones.
    mRows = mData->BuildRows(curSecondary, curThird != 0, curSearch);
    mFilling = true;
    mModel->removeRows(0, mModel->rowCount());
    // The heading falls back to the first field when curSecondary is out of range, so the lookup
    // stays inside the list.
    const int field = curSecondary >= 0 && curSecondary < CZRecommendations::kFieldCount ? curSecondary : 0;
    mModel->setHorizontalHeaderLabels(
        {QObject::tr(CZRecommendations::FieldNames()[size_t(field)].c_str()), QObject::tr("Recommendation")});
    for (const auto& row : mRows) {
        auto* value = new QStandardItem(QString::fromStdString(Utf8(row.value)));
        value->setToolTip(value->text());
        auto* rec = new QStandardItem(QString::fromStdString(Utf8(row.recommended)));
        rec->setEditable(false);
        // Link colour marks the cells that react to a click; an empty recommendation does not.
        if (!row.recommended.empty())
            rec->setForeground(mTable->palette().link());
        mModel->appendRow({value, rec});
    }
    mFilling = false;
    mProgressLabel->setText(mRows.empty() ? QObject::tr("No values to show.") : QString());
}

// Needs finished loading, a valid row and a living panel, whose model says whether undo records
// are stored.
void CZIDTagsViewRecommendations::editRow(int row, const std::wstring& value)
{
    auto panel = instance.lock();
    if (!mFinished || row < 0 || size_t(row) >= mRows.size() || !panel)
        return;
    auto& r = mRows[size_t(row)];
    // A queue set in mQueue takes the place of the shared one.
    clFixTags& queue = mQueue ? *mQueue : clFixTags::Instance();
    for (const FixTagsItem& change : mData->Apply(curSecondary, r, value, panel->model()->storeUndo))
        queue.AddNew(change);
    mFilling = true;
    // The text comes from r.value, not from the argument, so the cell shows what the row holds
    // after Apply. Without mFilling this write could enter editRow() again.
    mModel->item(row, 0)->setText(QString::fromStdString(Utf8(r.value)));
    mFilling = false;
}

void CZIDTagsViewRecommendations::showFilesInRow(int row)
{
    if (!mFinished || row < 0 || size_t(row) >= mRows.size())
        return;
    ShowFilesOfValue(instance.lock(), mData->FilesOfRow(curSecondary, mRows[size_t(row)]));
}

std::wstring CZIDTagsViewRecommendations::rowValue(int row) const
{
    return row >= 0 && size_t(row) < mRows.size() ? mRows[size_t(row)].value : std::wstring();
}

// Points into the loaded data instead of copying it, and gives null when nothing is loaded or the
// row or field is out of range.
const std::vector<uint32_t>* CZIDTagsViewRecommendations::rowFiles(int row) const
{
    if (!mData || row < 0 || size_t(row) >= mRows.size() || curSecondary < 0 ||
        curSecondary >= CZRecommendations::kFieldCount)
        return nullptr;
    const auto& items = mData->Values(curSecondary);
    // The position counts in the full value list, not on screen. If a search leaves one row whose
    // position is 7, screen row 0 gets the files of items[7].
    const int position = mRows[size_t(row)].position;
    return position >= 0 && size_t(position) < items.size() ? &items[size_t(position)].files : nullptr;
}
