/*
 * Lists the values of one field with their sort values and the choices found, and writes a new
 * sort value to the files through the queue. reload() fills mRows and the model in step, separator
 * line included, so a row number fits both. Typed, chosen and proposed values all go to edited(),
 * which has mData work out the changes, queues them and redraws the row with showRow().
 * rowChosen() keeps the choice box and the buttons in line with the current row. mKind is the
 * range-checked form of curSecondary, set in reload() and used by the calls that follow.
 */
#include "idtags/qt/browse/CZIDTagsViewSortTags.h"

#include <QComboBox>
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

namespace {

// Goes through UTF-8, the same way back as the Wide() calls that read cells and choices.
QString Q(const std::wstring& text)
{
    return QString::fromStdString(Utf8(text));
}

}  // namespace

std::shared_ptr<CZIDTagsViewSortTags> CZIDTagsViewSortTags::create()
{
    return std::shared_ptr<CZIDTagsViewSortTags>(new CZIDTagsViewSortTags);
}

std::vector<std::string> CZIDTagsViewSortTags::secondaryFunctionNames()
{
    // Order matters: reload() looks up Kinds() with the index of the chosen entry.
    std::vector<std::string> names;
    for (const auto& kind : CZSortTags::Kinds())
        names.push_back(kind.entry);
    return names;
}

CZIDTagsViewSortTags::CZIDTagsViewSortTags()
    : CZIDTagsLoadedView("idTagsViewSortTags", "sortTagsTable", "Values and sort values", 3)
{
    QWidget* root = widget();
    mChoices = new QComboBox(root);
    mChoices->setObjectName("inconsistentChoices");
    mChoices->setAccessibleName(QObject::tr("Sort values found"));
    // Filled anew for every row chosen: it grows to the widest sort value.
    mChoices->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    mUseChoice = new QPushButton(QObject::tr("Use This Sort Value"), root);
    mUseChoice->setObjectName("btnUseChoice");
    mAuto = new QPushButton(QObject::tr("Propose Sort Value"), root);
    mAuto->setObjectName("btnAuto");
    mFiles = new QPushButton(QObject::tr("Show Files"), root);
    mFiles->setObjectName("btnShowFiles");
    mBar->addWidget(mChoices);
    mBar->addWidget(mUseChoice);
    mBar->addWidget(mAuto);
    mBar->addWidget(mFiles);

    auto currentRow = [this] { return mTable->currentIndex().isValid() ? mTable->currentIndex().row() : -1; };
    QObject::connect(mUseChoice, &QPushButton::clicked, root, [this, currentRow] {
        // The current index is -1 while the box is empty, as it is for a separator or no row, so
        // nothing is written then.
        if (mChoices->currentIndex() >= 0)
            edited(currentRow(), Wide(mChoices->currentText().toStdString()));
    });
    QObject::connect(mAuto, &QPushButton::clicked, root, [this, currentRow] { onTableCmdAuto(currentRow()); });
    QObject::connect(mFiles, &QPushButton::clicked, root, [this, currentRow] { showFilesInRow(currentRow()); });
    QObject::connect(mModel, &QStandardItemModel::itemChanged, root, [this](QStandardItem* item) {
        // Only the sort value in column 1 can be typed; showRow() makes the other two columns
        // read-only.
        if (!mFilling && item->column() == 1)
            edited(item->row(), Wide(item->text().toStdString()));
    });
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::currentRowChanged, root,
                     [this](const QModelIndex& index) { rowChosen(index.isValid() ? index.row() : -1); });
    // No row is current yet, so this empties the choices and disables the buttons.
    rowChosen(-1);
    // The value and its sort value; the third column lists the sort values
    // found, joined.
    showOuterBlanksIn({0, 1});
    new CZOnShow(root, [this] { startLoading(); });
}

void CZIDTagsViewSortTags::reload()
{
    // An index outside the kinds falls back to 0, which keeps the lookups by mKind in range.
    mKind = curSecondary >= 0 && curSecondary < CZSortTags::kKindCount ? curSecondary : 0;
    const QString element = QObject::tr(CZSortTags::Kinds()[size_t(mKind)].element);
    // Set before the test of mFinished, so the headings already name the chosen field while the
    // tags are still being read.
    mModel->setHorizontalHeaderLabels({element, QObject::tr("%1 Sort").arg(element),
                                       QObject::tr("Inconsistent %1 Sort Values").arg(element)});
    if (!mFinished)
        return;
    mRows = mData->BuildRows(mKind, curThird != 0, curSearch);
    mFilling = true;
    mModel->removeRows(0, mModel->rowCount());
    for (size_t i = 0; i < mRows.size(); ++i) {
        // The empty cells go in first because showRow() fetches them back from the model and sets
        // the height of an existing row.
        QList<QStandardItem*> cells = {new QStandardItem, new QStandardItem, new QStandardItem};
        mModel->appendRow(cells);
        showRow(int(i));
    }
    mFilling = false;
    mProgressLabel->setText(mRows.empty() ? QObject::tr("No values to show.") : QString());
    // The old choices belong to a row that is gone, so the controls start again from no row.
    rowChosen(-1);
}

// Redraws one existing model row from mRows; used for the first filling and again after an edit.
void CZIDTagsViewSortTags::showRow(int row)
{
    const CZSortTags::Row& r = mRows[size_t(row)];
    // reload() calls this with the flag already set and edited() with it clear, so the former
    // state is put back instead of plain false.
    const bool wasFilling = mFilling;
    mFilling = true;
    QStandardItem* value = mModel->item(row, 0);
    QStandardItem* sort = mModel->item(row, 1);
    QStandardItem* choices = mModel->item(row, 2);
    value->setEditable(false);
    choices->setEditable(false);
    if (r.separator) {
        // The line between the values with a sort value and those without.
        for (QStandardItem* cell : {value, sort, choices}) {
            // Without flags the cells can be neither selected nor edited, which keeps the line out
            // of edited().
            cell->setFlags(Qt::NoItemFlags);
            cell->setBackground(mTable->palette().mid());
        }
        mTable->setRowHeight(row, 4);
    } else {
        value->setText(Q(r.value));
        sort->setText(Q(r.shownSort));
        // The normal colour is set explicitly too, so a red cell turns back once an edit has made
        // the files agree.
        sort->setForeground(r.inconsistent() ? QBrush(Qt::red) : mTable->palette().text());
        sort->setEditable(true);
        QStringList list;
        for (const std::wstring& c : r.choices)
            list << Q(c);
        // Two choices A and B are shown as "A  |  B".
        choices->setText(list.join(QStringLiteral("  |  ")));
    }
    mFilling = wasFilling;
}

void CZIDTagsViewSortTags::rowChosen(int row)
{
    // A separator counts as no row: its choices stay empty and the buttons stay off.
    const bool valid = row >= 0 && size_t(row) < mRows.size() && !mRows[size_t(row)].separator;
    mChoices->clear();
    if (valid)
        for (const std::wstring& c : mRows[size_t(row)].choices)
            mChoices->addItem(Q(c));
    mChoices->setEnabled(mChoices->count() > 0);
    mUseChoice->setEnabled(mChoices->count() > 0);
    mAuto->setEnabled(valid);
    mFiles->setEnabled(valid);
}

// Expects a row that is not a separator. Typing is ruled out by the cell flags, choosing by the
// empty choice box, and onTableCmdAuto() tests for it.
void CZIDTagsViewSortTags::edited(int row, const std::wstring& value)
{
    auto panel = instance.lock();
    if (!mFinished || row < 0 || size_t(row) >= mRows.size() || !panel)
        return;
    clFixTags& queue = mQueue ? *mQueue : clFixTags::Instance();
    for (const FixTagsItem& change : mData->Edit(mKind, mRows[size_t(row)], value, panel->model()->storeUndo))
        queue.AddNew(change);
    // Edit() is given the row itself, so the cells are drawn again from mRows rather than left
    // with the typed text.
    showRow(row);
    // The choices may have changed with the edit; the box is refilled only if it belongs to this
    // row.
    if (mTable->currentIndex().row() == row)
        rowChosen(row);
}

void CZIDTagsViewSortTags::onTableCmdAuto(int row)
{
    // The proposal is made from the value, not from the sort value now held, and then takes the
    // same path as a typed one.
    if (row >= 0 && size_t(row) < mRows.size() && !mRows[size_t(row)].separator)
        edited(row, CZSortTags::ProposedSortValue(mRows[size_t(row)].value));
}

void CZIDTagsViewSortTags::showFilesInRow(int row)
{
    if (!mFinished || row < 0 || size_t(row) >= mRows.size())
        return;
    ShowFilesOfValue(instance.lock(), mData->FilesOfRow(mKind, mRows[size_t(row)]));
}

std::wstring CZIDTagsViewSortTags::rowValue(int row) const
{
    return row >= 0 && size_t(row) < mRows.size() ? mRows[size_t(row)].value : std::wstring();
}

// Null for a separator, a row out of range or data not loaded; otherwise a pointer into the loaded
// records, not a copy.
const std::vector<uint32_t>* CZIDTagsViewSortTags::rowFiles(int row) const
{
    if (!mData || row < 0 || size_t(row) >= mRows.size() || mRows[size_t(row)].separator)
        return nullptr;
    const auto& records = mData->Records(mKind);
    // Filters and the separator shift the rows on screen, so the record is found by the position
    // stored in the row.
    const int position = mRows[size_t(row)].position;
    return position >= 0 && size_t(position) < records.size() ? &records[size_t(position)].files : nullptr;
}
