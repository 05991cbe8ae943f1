/*
 * Lets the user tick redundant copies in a table, asks once, and deletes the ticked files in a
 * background task. The candidates object holds the rows and ticks; the table model is a thin view
 * on it and calls back to the panel after a tick so that the count and the Delete button follow.
 * After the confirmation the task works on a copy of the ticked items and shares an account of the
 * outcome with its completion. The completion starts a new search when nothing failed and
 * otherwise shows the list of files left. If the completion never gets to show the outcome, the
 * account's destructor reports it.
 */
#include "app/dedup/DeDupMassDelete.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/launcher/ModuleLaunch.h"
#include "base/files/XPath.h"
#include "base/process/XBlockRunner.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/progress/CZProgressGeneric.h"
#include "verify/dedup/DeDup.h"
#include "ui/qt/tables/KzTable.h"

namespace {

// Indexed by textOfColumn(), in the order of the texts that rowTexts() returns: six for the file
// to delete, then the same six for the copy that stays. WidthOf() and RightAligned() match the
// endings of these untranslated strings, so rewording a header can change its column's width and
// alignment.
const char* const kHeaders[CZDeDupMassDeleteModel::kTextColumns] = {
    "Deleting Artist - Album - Track",  "Deleting Type",  "Deleting Bitrate",  "Deleting Length",
    "Deleting Path",                    "Deleting Filename",
    "Duplicate Artist - Album - Track", "Duplicate Type", "Duplicate Bitrate", "Duplicate Length",
    "Duplicate Path",                   "Duplicate Filename"};

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The least width of a text column in pixels, chosen by the header's ending so that both halves of
// the table get the same rule. build() widens it where the header itself needs more.
int WidthOf(const std::string& header)
{
    if (EndsWith(header, " Length"))
        return 60;
    // The bit rate column also holds the sample rate.
    if (EndsWith(header, " Bitrate"))
        return 160;
    if (EndsWith(header, " Artist - Album - Track"))
        return 300;
    return 120;
}

bool RightAligned(const std::string& header)
{
    return EndsWith(header, " Length") || EndsWith(header, " Bitrate");
}

// The path with the home folder shown as "~".
QString TildePath(const std::string& path)
{
    XStr shown(path.c_str(), true);
    AbbreviateHomeFolder(shown);
    return QString::fromStdString(shown.UTF8());
}

}  // namespace

// ---- model

CZDeDupMassDeleteModel::CZDeDupMassDeleteModel(CZDeDupCandidates* candidates, std::function<void()> checkedChanged,
                                               QObject* parent)
    : QAbstractTableModel(parent), mCandidates(candidates), mCheckedChanged(std::move(checkedChanged))
{
}

// A valid parent means a view asks for the children of a cell; a flat table has none, so the
// answer must be 0.
int CZDeDupMassDeleteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mCandidates->count());
}

int CZDeDupMassDeleteModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

// Maps a table column to its index in kHeaders and in the row's texts by subtracting the check box
// and each reveal column passed. Column 4 gives 3, column 6 gives 6 - 1 - 1 = 4 (the deleting
// path), and column 13 gives 13 - 1 - 1 - 1 = 10 (the duplicate path). Columns 0, 5, 12 and
// anything out of range give -1, which callers must test before indexing.
int CZDeDupMassDeleteModel::textOfColumn(int column)
{
    if (column <= 0 || column >= kColumns || column == kRevealFileColumn || column == kRevealKeptColumn)
        return -1;
    return column - 1 - (column > kRevealFileColumn ? 1 : 0) - (column > kRevealKeptColumn ? 1 : 0);
}

Qt::ItemFlags CZDeDupMassDeleteModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant CZDeDupMassDeleteModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, which becomes a huge size_t and fails the same range test as a
    // row past the end.
    const size_t row = size_t(index.row());
    if (row >= mCandidates->count())
        return {};
    if (index.column() == 0) {
        if (role == Qt::CheckStateRole)
            return mCandidates->isChecked(row) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::AccessibleTextRole)
            return QObject::tr("Delete");
        return {};
    }
    if (index.column() == kRevealFileColumn || index.column() == kRevealKeptColumn) {
        const bool kept = index.column() == kRevealKeptColumn;
        if (role == Qt::DecorationRole)
            return QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon);
        if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
            return kept ? tr("Show the copy that stays in its folder") : tr("Show the file in its folder");
        return {};
    }
    const int n = textOfColumn(index.column());
    if (n < 0)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
        // The first request for a row makes the candidates fetch its texts, so rows that are never
        // shown cost nothing.
        const auto& texts = mCandidates->rowTexts(row);
        return size_t(n) < texts.size() ? QString::fromStdString(texts[size_t(n)]) : QString();
    }
    if (role == Qt::TextAlignmentRole)
        return int((RightAligned(kHeaders[n]) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

// Accepts the check state of column 0 and nothing else. The candidates are changed before
// dataChanged and the callback go out, because both lead to readers that must find the new tick.
bool CZDeDupMassDeleteModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (index.column() != 0 || role != Qt::CheckStateRole)
        return false;
    mCandidates->setChecked(size_t(index.row()), value.toInt() == Qt::Checked);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (mCheckedChanged)
        mCheckedChanged();
    return true;
}

QVariant CZDeDupMassDeleteModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    const int n = textOfColumn(section);
    return n < 0 ? QString() : tr(kHeaders[n]);
}

// The rows live in the candidates, so there is nothing to clear here. The pair of calls makes the
// attached views drop their indexes and selection and read the row count again; it has to follow a
// load(), which replaces the rows.
void CZDeDupMassDeleteModel::reset()
{
    beginResetModel();
    endResetModel();
}

// ---- panel

std::shared_ptr<CZDeDupMassDelete> CZDeDupMassDelete::create(std::shared_ptr<clDeDupCommon> data)
{
    // The constructor is private, so make_shared cannot reach it. The shared_ptr also has to exist
    // before onMassDelete() can call shared_from_this().
    std::shared_ptr<CZDeDupMassDelete> panel(new CZDeDupMassDelete(std::move(data)));
    panel->build();
    return panel;
}

// The pointer is copied into mData before it is moved into mCandidates. This relies on mData being
// declared first in the class, since members are initialized in declaration order.
CZDeDupMassDelete::CZDeDupMassDelete(std::shared_ptr<clDeDupCommon> data)
    : QtPanel(new QWidget), mData(data), mCandidates(std::move(data))
{
    mCandidates.load();
}

CZDeDupMassDelete::~CZDeDupMassDelete() = default;

void CZDeDupMassDelete::build()
{
    setTitle("Mass Delete");
    QWidget* w = widget();
    w->setObjectName("deDupMassDelete");
    // Its own size class starts wide enough for the file's texts up to its
    // name; the copy that stays is a scroll away.
    w->resize(1000, 480);
    auto* layout = new QVBoxLayout(w);
    auto* radios = new QHBoxLayout;
    mIdentical = new QRadioButton(QObject::tr("Identical matches only"));
    mIdentical->setObjectName("deDupIdenticalOnly");
    mIdentical->setChecked(true);
    mPossible = new QRadioButton(QObject::tr("Also possible matches (unchecked)"));
    mPossible->setObjectName("deDupShowPossible");
    radios->addWidget(mIdentical);
    radios->addWidget(mPossible);
    radios->addStretch(1);
    layout->addLayout(radios);

    mTable = new QTableView;
    mTable->setObjectName("deDupMassDeleteTable");
    mTable->setAccessibleName(QObject::tr("Files to delete"));
    // The table is the model's parent and deletes it. The callback uses mCount and mDelete, which
    // are created further down, so no tick may be set through the model before they exist.
    mModel = new CZDeDupMassDeleteModel(&mCandidates, [this] { refreshDeletingNFiles(); }, mTable);
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Space and clicks tick the boxes; no cell is edited.
    kztable::setNotEditedByCell(mTable);
    mTable->verticalHeader()->hide();
    mTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    mTable->setWordWrap(false);
    mTable->setColumnWidth(0, 30);
    // The headers are longer than the short numbers below them: a column is
    // never narrower than its header.
    const QFontMetrics metrics(mTable->horizontalHeader()->font());
    // Reveal columns get a fixed 30 pixels, enough for an icon. A length column asks for 60 but
    // grows to its translated header's width plus 24 pixels when that is more.
    for (int c = 1; c < CZDeDupMassDeleteModel::kColumns; ++c) {
        const int n = CZDeDupMassDeleteModel::textOfColumn(c);
        mTable->setColumnWidth(c, n < 0 ? 30
                                        : std::max(WidthOf(kHeaders[n]),
                                                   metrics.horizontalAdvance(QObject::tr(kHeaders[n])) + 24));
    }
    layout->addWidget(mTable, 1);

    auto* buttons = new QHBoxLayout;
    mRevealFile = new QPushButton(QObject::tr("Show File"));
    mRevealFile->setObjectName("deDupRevealFile");
    mRevealKept = new QPushButton(QObject::tr("Show Kept Copy"));
    mRevealKept->setObjectName("deDupRevealKept");
    mCount = new QLabel;
    mCount->setObjectName("deDupCount");
    mCancel = new QPushButton(QObject::tr("Cancel"));
    mCancel->setObjectName("cancelButton");
    mDelete = new QPushButton(QObject::tr("Delete"));
    mDelete->setObjectName("deDupMassDeleteButton");
    buttons->addWidget(mRevealFile);
    buttons->addWidget(mRevealKept);
    buttons->addStretch(1);
    buttons->addWidget(mCount);
    buttons->addWidget(mCancel);
    buttons->addWidget(mDelete);
    layout->addLayout(buttons);

    // One connection covers both radio buttons: they share a parent and exclude each other, so
    // choosing either one toggles mPossible, with on telling which was chosen.
    QObject::connect(mPossible, &QRadioButton::toggled, w, [this](bool on) { setShowPossibleMatches(on); });
    QObject::connect(mDelete, &QPushButton::clicked, w, [this] { onMassDelete(); });
    QObject::connect(mCancel, &QPushButton::clicked, w, [this] { onCancel(); });
    QObject::connect(mRevealFile, &QPushButton::clicked, w, [this] { revealSelected(false); });
    QObject::connect(mRevealKept, &QPushButton::clicked, w, [this] { revealSelected(true); });
    // The reveal columns act as buttons: a click there shows the file at once, while a click on a
    // text column just selects the row for the two buttons below the table.
    QObject::connect(mTable, &QTableView::clicked, w, [this](const QModelIndex& index) {
        if (index.column() == CZDeDupMassDeleteModel::kRevealFileColumn ||
            index.column() == CZDeDupMassDeleteModel::kRevealKeptColumn)
            revealRow(index.row(), index.column() == CZDeDupMassDeleteModel::kRevealKeptColumn);
    });
    // The constructor has already loaded and ticked the candidates, so the label and the Delete
    // button need their first state now.
    refreshDeletingNFiles();
}

void CZDeDupMassDelete::refreshDeletingNFiles()
{
    mCount->setText(QObject::tr(mCandidates.countText().c_str()));
    mDelete->setEnabled(mCandidates.canMassDelete());
}

// load() builds the rows and their ticks anew, so a real change of the setting discards what the
// user ticked or unticked. The early return keeps those ticks when the value stays the same. The
// model is reset after the load, and the count is refreshed last because it depends on the new
// ticks.
void CZDeDupMassDelete::setShowPossibleMatches(bool on)
{
    if (mCandidates.showPossibleMatches == on)
        return;
    mCandidates.showPossibleMatches = on;
    mCandidates.load();
    mModel->reset();
    refreshDeletingNFiles();
}

void CZDeDupMassDelete::revealSelected(bool keptCopy)
{
    const QModelIndexList rows = mTable->selectionModel()->selectedRows();
    if (!rows.isEmpty())
        revealRow(rows.first().row(), keptCopy);
}

void CZDeDupMassDelete::revealRow(int row, bool keptCopy)
{
    if (row < 0)
        return;
    // A row past the end yields two empty paths, so nothing is revealed for it.
    const auto [path, kept] = mCandidates.rowPaths(size_t(row));
    const std::string& which = keptCopy ? kept : path;
    if (!which.empty())
        czui::RevealInBackground({which});
}

// Asks before anything is deleted, with "No" (index 0) as the default button; only answer 1,
// "Yes", goes on to beginMassDelete().
void CZDeDupMassDelete::onMassDelete()
{
    if (!mCandidates.canMassDelete())
        return;
    auto h = mHost.lock();
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = kConfirm;
    alert.buttons = {"No", "Yes"};
    alert.defaultButton = 0;
    // The sheet answers later, and the panel may be gone by then. A weak pointer lets it go and
    // turns a late answer into nothing.
    std::weak_ptr<CZDeDupMassDelete> weak = std::static_pointer_cast<CZDeDupMassDelete>(shared_from_this());
    czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, [weak](int answer) {
        if (auto self = weak.lock(); self && czui::UiAlertButton(answer) == 1)
            self->beginMassDelete();
    });
}

namespace {

// What a deletion did, shared by its task and its completion.  Leaving the
// progress page (closing the window, quitting) cancels the task and drops
// the completion, yet files may have gone by then: whoever lets go of the
// account last (the task's thread or the main thread) sees that the
// completion never showed it and tells the user on the launcher's window
// and in the log.
struct MassDeleteAccount {
    CZDeDupMassDeleteResult result;
    bool finished = false;  // the task ran its loop to the end or to the cancel
    bool shown = false;     // the completion showed the outcome
    ~MassDeleteAccount()
    {
        // An account whose task did not run to its end has nothing complete to tell, and one
        // already shown must not be reported twice.
        if (!finished || shown)
            return;
        // The text is made here because the result dies with the account. The report is sent to
        // the main thread since this destructor can run on the task's thread, where no alert may
        // be opened.
        std::string text = DescribeMassDelete(result);
        RunBlockOnMainThread([text = std::move(text)] { ReportStoppedMassDelete(text); });
    }
};

}  // namespace

void ReportStoppedMassDelete(const std::string& whatWasDone)
{
    // The log entry comes first, so the outcome is recorded even when the program is quitting or
    // there is no launcher window to carry the alert.
    AppLog::Write("Mass delete stopped: " + whatWasDone + "\n");
    if (SNCPanelHostBase::IsQuitting())
        return;
    auto launcher = SNCPanelHostBase::findLauncher();
    if (!launcher)
        return;
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Informational;
    alert.message = "The mass delete was stopped.";
    alert.informative = whatWasDone;
    czui::Alerts().BeginSheet(&launcher->mainWindow(), alert, nullptr);
}

// Takes everything the task needs by value before it starts: the ticked items, the engine pointer
// and the settings as stored at this moment. The task therefore doesn't depend on the panel, which
// the progress page replaces, and one delete option holds for the whole run.
void CZDeDupMassDelete::beginMassDelete()
{
    auto h = mHost.lock();
    const std::vector<CZDeDupEntryData> items = mCandidates.checkedItems();
    if (!h || items.empty())
        return;
    const CZDeDupSettings settings = CZDeDupSettings::Load();
    auto data = mData;
    // Both closures own the account, so it lives until the later of the two is released; that
    // release runs the destructor's check.
    auto account = std::make_shared<MassDeleteAccount>();
    std::weak_ptr<SNCPanelHostBase> weakHost = h;
    CZProgressGeneric::startIn(
        h,
        [data, items, settings, account](XEvent& cancel, const CZProgressGeneric::Progress1& progress) {
            account->result = RunDeDupMassDelete(*data, items, settings, cancel, progress);
            account->finished = true;
        },
        [weakHost, account] {
            // Without a host the outcome can't be shown. Returning before shown is set leaves the
            // report to the account's destructor.
            auto host = weakHost.lock();
            if (!host)
                return;
            account->shown = true;
            const CZDeDupMassDeleteResult& result = account->result;
            // Settings that can't be used put the items in failed too, so a refusal ends on the
            // list page, where the summary gives its reason, and not in a new search.
            if (result.failed.empty())
                LaunchDeDup2(host);
            else
                host->setCurrentPanel(
                    std::make_shared<CZDeDupCouldNotDeleteList>(result.failed, DescribeMassDelete(result)));
        },
        std::string("Deleting Duplicates"));
}

// Goes back to the panel set in panelReturnTo; while that is empty or the host is gone, cancelling
// leaves the page as it is.
void CZDeDupMassDelete::onCancel()
{
    auto h = mHost.lock();
    if (h && panelReturnTo)
        h->setCurrentPanel(panelReturnTo);
}

// ---- could not delete

CZDeDupCouldNotDeleteList::CZDeDupCouldNotDeleteList(std::vector<std::string> paths, const std::string& summary)
    : QtPanel(new QWidget), mPaths(std::move(paths))
{
    setTitle("Could Not Delete");
    QWidget* w = widget();
    w->setObjectName("deDupCouldNotDelete");
    // Its own size class starts as large as the mass delete it follows,
    // not as small as its few lines.
    w->resize(720, 420);
    auto* layout = new QVBoxLayout(w);
    auto* heading = new QLabel(QString::fromStdString(summary) + "\n" +
                               QObject::tr("These files could not be deleted:"));
    heading->setObjectName("deDupCouldNotDeleteSummary");
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* list = new QListWidget;
    list->setObjectName("deDupCouldNotDeleteList");
    list->setAccessibleName(QObject::tr("Files that could not be deleted"));
    // The list shows shortened paths in the order of mPaths. The reveal button must therefore use
    // the row number to fetch the full path and not read the item's text.
    for (const std::string& p : mPaths)
        list->addItem(TildePath(p));
    // The reveal button acts on a file at once.
    if (list->count())
        list->setCurrentRow(0);
    layout->addWidget(list, 1);
    auto* buttons = new QHBoxLayout;
    auto* reveal = new QPushButton(QObject::tr("Show in Folder"));
    reveal->setObjectName("deDupRevealFailed");
    auto* proceed = new QPushButton(QObject::tr("Proceed"));
    proceed->setObjectName("proceedButton");
    proceed->setDefault(true);
    buttons->addWidget(reveal);
    buttons->addStretch(1);
    buttons->addWidget(proceed);
    layout->addLayout(buttons);
    QObject::connect(reveal, &QPushButton::clicked, w, [this, list] {
        const int row = list->currentRow();
        if (row >= 0 && size_t(row) < mPaths.size())
            czui::RevealInBackground({mPaths[size_t(row)]});
    });
    QObject::connect(proceed, &QPushButton::clicked, w, [this] { onProceed(); });
}

// Takes the same step that a mass delete without failures takes by itself: a new search in this
// host.
void CZDeDupCouldNotDeleteList::onProceed()
{
    LaunchDeDup2(mHost.lock());
}
