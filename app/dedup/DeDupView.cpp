/*
 * Shows the found duplicates and acts on the selected one. LaunchDeDupModule goes from the library
 * scanner to a background search that also builds the list, then moves that list into the panel.
 * The panel owns it, while the model and the delegate read the same object through plain pointers,
 * so a change to the list has to be announced through the model: takeRows around a removal,
 * rowChanged after a deletion. Row numbers hold only until the list changes, which is why work
 * that finishes later looks its row up again.
 */
#include "app/dedup/DeDupView.h"

#include <QAccessible>
#include <QApplication>
#include <QStyle>
#include <QStyleOption>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dedup/DeDupConfig.h"
#include "app/dedup/DeDupMassDelete.h"
#include "app/dedup/DeDupSettings.h"
#include "app/launcher/ModuleLaunch.h"
#include "base/files/XPath.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"
#include "ui/files/CZFileDeleter.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/player/CZPlaylistEntry.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/qt/library/LibraryPanels.h"
#include "ui/qt/player/CZPlayerView.h"
#include "verify/dedup/DeDup.h"

namespace {

QPixmap FromBytes(const XMem& bytes)
{
    // Empty or undecodable bytes both end as a null pixmap, which the callers test for.
    QPixmap p;
    if (bytes.ptr && bytes.size)
        p.loadFromData(reinterpret_cast<const uchar*>(bytes.ptr), uint(bytes.size));
    return p;
}

// The player's small picture of a cover.
CZPlaylistEntry::Picture PictureOf(const XMem& bytes)
{
    // A cover that is missing or cannot be decoded returns the picture as constructed, with no
    // pixels added.
    CZPlaylistEntry::Picture pic;
    QImage image;
    if (!bytes.ptr || !bytes.size || !image.loadFromData(reinterpret_cast<const uchar*>(bytes.ptr), int(bytes.size)))
        return pic;
    const int side = int(CZPlaylistEntry::kPictureSide);
    image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB888);
    pic.width = uint32_t(image.width());
    pic.height = uint32_t(image.height());
    pic.channels = 3;
    for (int y = 0; y < image.height(); ++y) {
        // Copied line by line because QImage pads each line to a multiple of four bytes: at a
        // width of 50 the pixels take 150 bytes but the line takes 152. The player's buffer gets
        // the 150 alone.
        const uchar* line = image.constScanLine(y);
        pic.pixels.insert(pic.pixels.end(), line, line + image.width() * 3);
    }
    return pic;
}

}  // namespace

// ---- model

CZDeDupModel::CZDeDupModel(CZDeDupList* list, QObject* parent) : QAbstractTableModel(parent), mList(list) {}

int CZDeDupModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent, meaning one of the rows, has no children.
    return parent.isValid() ? 0 : int(mList->count());
}

int CZDeDupModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QSize CZDeDupDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // An invalid index has row -1, which becomes a huge size_t and is turned away by the range
    // check below.
    const size_t row = size_t(index.row());
    if (row >= mList->count())
        return {0, 0};
    switch (mList->rows()[row].kind) {
    case CZDeDupRow::Kind::Entry:
        return {200, CZDeDupModel::kFileRowHeight};
    case CZDeDupRow::Kind::Title:
        return {200, CZDeDupModel::kTitleRowHeight};
    default:
        return {200, CZDeDupModel::kSeparatorHeight};
    }
}

Qt::ItemFlags CZDeDupModel::flags(const QModelIndex& index) const
{
    // Titles and separators stay enabled, so they are not drawn greyed, but they cannot be
    // selected by click or key.
    if (!mList->isEntry(size_t(index.row())))
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QPixmap CZDeDupModel::smallCover(uint32_t artIndex) const
{
    // Covers are cached by art index, not by row, so copies sharing one picture decode it once,
    // and removing rows does not disturb the cache.
    auto it = mCovers.find(artIndex);
    if (it != mCovers.end())
        return *it;
    QPixmap p;
    const auto& thumbs = mList->data()->ArtThumbs;
    if (artIndex < uint64_t(thumbs.Count()))
        p = FromBytes(thumbs.GetAt(artIndex)->Thumbnail);
    if (!p.isNull())
        p = p.scaled(kCoverPoints, kCoverPoints, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A null pixmap is stored as well, so a missing or broken cover is not decoded again at every
    // repaint.
    mCovers.insert(artIndex, p);
    return p;
}

QVariant CZDeDupModel::data(const QModelIndex& index, int role) const
{
    const size_t row = size_t(index.row());
    if (row >= mList->count())
        return {};
    const CZDeDupRow& r = mList->rows()[row];
    if (r.kind == CZDeDupRow::Kind::Title) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return tr(r.title.c_str());
        if (role == Qt::FontRole) {
            QFont f;
            f.setBold(true);
            f.setPointSizeF(f.pointSizeF() * 1.3);
            return f;
        }
        return {};
    }
    if (r.kind == CZDeDupRow::Kind::Separator)
        return {};
    // Titles and separators have returned by now, so texts is asked for file rows only.
    const CZDeDupRowTexts t = mList->texts(row);
    switch (role) {
    case Qt::DecorationRole: {
        QPixmap p = smallCover(t.artIndex);
        if (p.isNull())
            return {};
        // A deleted file's cover is shown disabled, as its texts are.
        if (t.deleted) {
            // The style takes the colours for the greyed pixmap from the option's palette, so it
            // needs an option even though no widget is being drawn.
            const QStyleOption option;
            p = QApplication::style()->generatedIconPixmap(QIcon::Disabled, p, &option);
        }
        return p;
    }
    case Qt::DisplayRole: {
        // The folder too: the copies of a group often share every tag.
        XStr where = PathFromBytes(t.path.data(), t.path.size());
        // Shortened for display only; the tooltip and the accessible text keep the full path.
        AbbreviateHomeFolder(where);
        return QString::fromStdString(t.artistTitle + "\n" + t.album + "\n" + t.info + "\n" + where.UTF8()) +
               (t.deleted ? " \u2014 " + tr("Deleted") : QString());
    }
    case Qt::AccessibleTextRole:
        return QString::fromStdString(t.artistTitle + ", " + t.album + ", " + t.info + ", " + t.path) +
               (t.deleted ? ", " + tr("Deleted") : QString());
    case Qt::ToolTipRole:
        return QString::fromStdString(t.path);
    case Qt::ForegroundRole:
        if (t.deleted)
            return QPalette().brush(QPalette::Disabled, QPalette::Text);
        return {};
    default:
        return {};
    }
}

void CZDeDupModel::reset()
{
    beginResetModel();
    endResetModel();
}

void CZDeDupModel::rowChanged(int row)
{
    // No roles are named, so views take every role as changed: the text, cover and colour of a
    // deleted file are all fetched anew.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// The callback must take exactly these rows out of the list, since the views adjust their indexes
// by the announced range. With a count of zero or less it is not called at all.
void CZDeDupModel::takeRows(int first, int count, const std::function<void()>& remove)
{
    if (count <= 0)
        return;
    // Qt wants the last row inclusive: first 4 and count 3 announce rows 4 to 6.
    beginRemoveRows({}, first, first + count - 1);
    remove();
    endRemoveRows();
}

void CZDeDupTable::keyPressEvent(QKeyEvent* event)
{
    // A handled key returns without reaching QListView. While no handler is set, the key falls
    // through to the normal list behaviour.
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && onDeleteKey) {
        onDeleteKey();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturnKey) {
        onReturnKey();
        return;
    }
    QListView::keyPressEvent(event);
}

// ---- panel

std::shared_ptr<CZDeDupView> CZDeDupView::create(CZDeDupList list)
{
    // Written with new because the constructor is private and make_shared could not reach it.
    std::shared_ptr<CZDeDupView> view(new CZDeDupView(std::move(list)));
    view->build();
    return view;
}

std::shared_ptr<CZDeDupView> CZDeDupView::create(std::shared_ptr<clDeDupCommon> data)
{
    CZDeDupList list(std::move(data));
    list.build();
    return create(std::move(list));
}

CZDeDupView::CZDeDupView(CZDeDupList list) : QtPanel(new QWidget), mList(std::move(list)) {}

CZDeDupView::~CZDeDupView() = default;

void CZDeDupView::build()
{
    QWidget* w = widget();
    w->setObjectName("deDupView");
    auto* layout = new QVBoxLayout(w);
    // Zero is written as a word: no duplicates gives "Your Library Contains no Duplicates", twelve
    // gives "Your Library Contains 12 Duplicates".
    mTop = new QLabel(QObject::tr("Your Library Contains %1 Duplicates")
                          .arg(mList.duplicates() ? QString::number(mList.duplicates()) : QObject::tr("no")));
    mTop->setObjectName("deDupTopLabel");
    QFont f = mTop->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    mTop->setFont(f);
    layout->addWidget(mTop);

    mTable = new CZDeDupTable;
    mTable->setObjectName("deDupTable");
    mTable->setAccessibleName(QObject::tr("Duplicates"));
    // The model and the delegate point at the panel's own mList, so that object must stay in place
    // for as long as the table lives.
    mModel = new CZDeDupModel(&mList, mTable);
    mTable->setModel(mModel);
    mTable->setItemDelegate(new CZDeDupDelegate(&mList, mTable));
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mTable->setIconSize(QSize(CZDeDupModel::kCoverPoints, CZDeDupModel::kCoverPoints));
    mTable->setSpacing(0);
    mTable->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(mTable, 1);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const char* text, const char* name) {
        auto* b = new QPushButton(QObject::tr(text));
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    mHide = button("Hide Group", "deDupHide");
    mPlay = button("Play", "deDupPlay");
    mReveal = button("Show in Folder", "deDupReveal");
    mDelete = button("Delete", "deDupDelete");
    buttons->addStretch(1);
    mMassDelete = button("Mass Delete...", "deDupMassDelete");
    mOptions = button("Options...", "deDupOptions");
    layout->addLayout(buttons);

    // The widgets die with the panel, so the slots may hold it plainly.
    QObject::connect(mHide, &QPushButton::clicked, w, [this] { onHide(selectedRow()); });
    QObject::connect(mPlay, &QPushButton::clicked, w, [this] { onPlay(selectedRow()); });
    QObject::connect(mReveal, &QPushButton::clicked, w, [this] { viewAtRow(selectedRow()); });
    QObject::connect(mDelete, &QPushButton::clicked, w, [this] { deleteAtRow(selectedRow()); });
    QObject::connect(mMassDelete, &QPushButton::clicked, w, [this] { onMassDelete(); });
    QObject::connect(mOptions, &QPushButton::clicked, w, [this] { onConfigure(); });
    mTable->onDeleteKey = [this] { deleteAtRow(selectedRow()); };
    mTable->onReturnKey = [this] { viewAtRow(selectedRow()); };
    // This must follow setModel, which gives the table a new selection model; a connection made
    // earlier would listen to the wrong one.
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, w, [this] { updateButtons(); });
    // The first file is selected so that the keys act at once.
    for (size_t r = 0; r < mList.count(); ++r)
        if (mList.isEntry(r)) {
            selectRow(int(r));
            break;
        }
    // Called outright because a list without a file row selects nothing, and the buttons would
    // otherwise keep their initial enabled state.
    updateButtons();
}

int CZDeDupView::selectedRow() const
{
    const QModelIndexList rows = mTable->selectionModel()->selectedIndexes();
    // With nothing selected this gives -1, which the action methods check themselves, so the slots
    // pass it on untested.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void CZDeDupView::selectRow(int row)
{
    mTable->setCurrentIndex(mModel->index(row, 0));
}

void CZDeDupView::updateButtons()
{
    const int row = selectedRow();
    // The sign is tested before the cast, as -1 would turn into a huge row number. A deleted file
    // still counts as a file here: its group can be hidden, but it can't be played, revealed or
    // deleted again.
    const bool file = row >= 0 && mList.isEntry(size_t(row));
    const bool deleted = file && mList.entryAt(size_t(row))->Deleted;
    mHide->setEnabled(file);
    mPlay->setEnabled(file && !deleted);
    mReveal->setEnabled(file && !deleted);
    mDelete->setEnabled(file && !deleted);
    mDelete->setText(deleted ? QObject::tr("Deleted") : QObject::tr("Delete"));
    // Depends on the whole list, not on the selected row.
    mMassDelete->setEnabled(mList.canMassDelete());
}

void CZDeDupView::onHide(int row)
{
    if (row < 0 || !mList.isEntry(size_t(row)))
        return;
    // The range is asked for before anything is removed, because takeRows has to announce it while
    // the rows are still there. It must match what hideGroupAt then takes out.
    const auto [first, count] = mList.rowsToHide(size_t(row));
    mModel->takeRows(int(first), int(count), [&] { mList.hideGroupAt(size_t(row)); });
    updateButtons();
}

void CZDeDupView::onPlay(int row)
{
    if (row < 0 || !mList.isEntry(size_t(row)))
        return;
    // The row is passed with the group number, and the range that comes back becomes the playlist
    // in list order.
    const auto [first, count] = mList.rangeOfGroup(mList.rows()[size_t(row)].entry.groupID, size_t(row));
    std::vector<CZPlayerView::EntryPtr> playlist;
    const auto& thumbs = mList.data()->ArtThumbs;
    for (size_t r = first; r < first + count; ++r) {
        const CZDeDupRowTexts t = mList.texts(r);
        auto e = std::make_shared<CZPlaylistEntry>();
        e->URL = t.path;
        // Milliseconds to seconds, converted first to keep the fraction: 215500 becomes 215.5.
        e->duration = double(t.lengthMs) / 1000.0;
        e->artist = t.artist;
        e->title = t.title;
        e->album = t.album;
        e->info = t.quality;
        // Uses the full image rather than the thumbnail of the list, scaled down by PictureOf. An
        // index beyond the table leaves the entry without a picture.
        if (t.artIndex < uint64_t(thumbs.Count()))
            e->image = PictureOf(thumbs.GetAt(t.artIndex)->Image);
        playlist.push_back(std::move(e));
    }
    auto player = std::make_shared<CZPlayerView>();
    player->setPlaylist(std::move(playlist));
    // The position counts from the start of the group: with rows 10 to 13 and row 12 selected,
    // playback is set to entry 2.
    player->setPlaylistPosition(uint64_t(size_t(row) - first));
    player->setPanelReturnTo(shared_from_this());
    if (auto h = mHost.lock())
        h->setCurrentPanel(player);
}

void CZDeDupView::viewAtRow(int row)
{
    if (row < 0 || !mList.isEntry(size_t(row)))
        return;
    czui::RevealInBackground({mList.texts(size_t(row)).path});
}

void CZDeDupView::deleteAtRow(int row)
{
    if (row < 0 || !mList.isEntry(size_t(row)) || mList.entryAt(size_t(row))->Deleted)
        return;
    auto h = mHost.lock();
    if (!h)
        return;
    // Loaded afresh for each deletion, so a change made in the options counts from the next one.
    const CZDeDupSettings settings = CZDeDupSettings::Load();
    auto deleter = MakeDeDupDeleter(settings, mList.texts(size_t(row)).path);
    // Read before the deletion starts, because the user's answer can switch prompt off and the
    // callback has to compare the two.
    const bool promptedBefore = deleter->prompt;
    // Held weakly, as the panel may be closed before the deletion ends. The skipped question is
    // still remembered then, since that comes before the lock.
    std::weak_ptr<CZDeDupView> weak = std::static_pointer_cast<CZDeDupView>(shared_from_this());
    // The row is found again by its file: the list may change meanwhile.
    const CZDeDupEntryData entry = mList.rows()[size_t(row)].entry;
    deleter->beginWithWindow(&h->mainWindow(), [weak, deleter, promptedBefore, entry] {
        RememberSkipConfirmation(*deleter, promptedBefore);
        auto self = weak.lock();
        if (!self)
            return;
        // Matches by the entry and does not stop at the first hit, so every row holding this file
        // is marked.
        for (size_t r = 0; r < self->mList.count(); ++r)
            if (self->mList.isEntry(r) && self->mList.rows()[r].entry == entry) {
                self->mList.markDeleted(r);
                self->mModel->rowChanged(int(r));
            }
        // The selection has not changed, so no signal would refresh the buttons if the deleted
        // file is the selected one.
        self->updateButtons();
    });
}

void CZDeDupView::onMassDelete()
{
    auto h = mHost.lock();
    if (!h)
        return;
    // The new panel shares this list's engine data, so no second search is needed.
    auto panel = CZDeDupMassDelete::create(mList.data());
    panel->panelReturnTo = shared_from_this();
    h->setCurrentPanel(panel);
}

void CZDeDupView::onConfigure()
{
    auto h = mHost.lock();
    if (!h)
        return;
    h->setCurrentPanel(CZDeDupConfig::create(mList.data()));
}

void CZDeDupView::panelCancel()
{
    if (auto h = mHost.lock())
        h->returnToRootOrClose();
}

void LaunchDeDupModule(const std::shared_ptr<SNCPanelHostBase>& host)
{
    if (!host)
        return;
    // The scan and the search take time, so each callback holds the host weakly and gives up
    // quietly if it has gone.
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    ShowLibraryScanner(host, false, [weakHost] {
        auto h = weakHost.lock();
        if (!h)
            return;
        // The engine and the list are shared by both callbacks below: the background one fills the
        // list, and the closing one hands it to the panel.
        auto engine = std::make_shared<clDeDup>();
        auto list = std::make_shared<CZDeDupList>(engine);
        CZProgressGeneric::startIn(
            h,
            [engine, list](XEvent& cancel, const CZProgressGeneric::Progress1& progress) {
                engine->Progress = progress;
                engine->FindDuplicates(80, cancel);
                // The engine lives on inside the list, so the task's progress callback is dropped
                // here instead of being kept with it.
                engine->Progress = {};
                // The rows too: ordering the groups reads all their tags.
                list->build();
            },
            [list, weakHost] {
                auto host = weakHost.lock();
                if (!host)
                    return;
                // The count has to be read before the next line, which moves the contents of the
                // list into the panel.
                AppLog::Write("Duplicates listed: " + std::to_string(list->duplicates()) + " files\n");
                host->setCurrentPanel(CZDeDupView::create(std::move(*list)));
            },
            std::string("Finding Duplicates"));
    });
}
