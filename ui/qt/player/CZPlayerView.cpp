/*
 * Shows a playlist in a table and plays one entry of it at a time, with a button, slider and time
 * text below. PlaylistModel feeds the table and ArtistTitleDelegate paints its first column.
 * Tracks are opened only once the panel has become visible: awake() opens the entry at
 * mPlaylistPosition and starts the timer that calls refreshPosition(). Later a new row reaches
 * openSelectedTrack() through selectionChanged(), and the slider reaches the player through
 * onSeekRequest(). mCurrent is the entry last opened, and stays null until then.
 */
#include "ui/qt/player/CZPlayerView.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStackedLayout>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/text/DisplayText.h"
#include "base/text/XStr.h"
#include "library/text/LibraryText.h"
#include "platform/ui/UiServices.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/qt/tables/KzTable.h"

using czui::qt::Q;
using czui::qt::S;

namespace {

// The length of the bold start of the "metadata" column's text.
constexpr int kBoldLengthRole = Qt::UserRole + 1;
// Side of the square, in pixels, that pictures are scaled into; the row height and the size hint
// add 8 to it, which gives rows of 40.
constexpr int kIconSide = 32;
// The slider counts tenths of a second.
constexpr double kSliderSteps = 10;

// A plain disc, where the program's picture of one cannot be read.
QImage PaintedDisc() {
    QImage image(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(QColor(200, 200, 205));
    // The half-pixel offset centres the one-pixel outline on whole pixels, and the size of 29
    // keeps it inside the 32 pixel image.
    p.drawEllipse(QRectF(1.5, 1.5, kIconSide - 3, kIconSide - 3));
    p.setBrush(QColor(250, 250, 250));
    p.drawEllipse(QPointF(kIconSide / 2.0, kIconSide / 2.0), kIconSide / 8.0, kIconSide / 8.0);
    return image;
}

// The disc shown for an entry without a picture, read once per process.
QPixmap DefaultDisc() {
    // The lock covers both the first load and the read of the pointer, so two threads cannot each
    // load the disc. The image is kept for the life of the process and never freed; callers get a
    // pixmap made from it.
    static QMutex mutex;
    static QImage* disc = nullptr;
    QMutexLocker lock(&mutex);
    if (!disc) {
        const QImage image(Q(CDDiscBlackImagePath().UTF8()));
        disc = new QImage(image.isNull() ? PaintedDisc()
                                         : image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio,
                                                        Qt::SmoothTransformation));
    }
    return QPixmap::fromImage(*disc);
}

// Turns raw pixels of 1, 3 or 4 channels into a table picture. An empty picture, another channel
// count or too few bytes gives the default disc instead.
QPixmap EntryPicture(const CZPlaylistEntry::Picture& picture) {
    if (picture.empty())
        return DefaultDisc();
    QImage::Format format = QImage::Format_RGB888;
    if (picture.channels == 1)
        format = QImage::Format_Grayscale8;
    else if (picture.channels == 4)
        format = QImage::Format_RGBA8888;
    else if (picture.channels != 3)
        return DefaultDisc();
    // The rows have no padding, so the line length must be passed on: QImage would otherwise
    // assume rows aligned to four bytes. A picture 33 pixels wide with 3 channels has lines of 99
    // bytes, not 100.
    const qsizetype line = qsizetype(picture.width) * picture.channels;
    // Checked before the QImage is made, because it reads the buffer without knowing its size. 33
    // by 10 pixels of 3 channels need at least 990 bytes.
    if (picture.pixels.size() < size_t(line) * picture.height)
        return DefaultDisc();
    const QImage image(picture.pixels.data(), int(picture.width), int(picture.height), line, format);
    return QPixmap::fromImage(image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QString Duration(double seconds) {
    // Rounds to whole milliseconds, so 2.5 seconds becomes 2500. Negative lengths are raised to 0
    // first, as converting them to an unsigned number would not give a usable value.
    return Q(FormatDuration(uint64_t(std::max(0.0, std::rint(seconds * 1000))), 1).UTF8());
}

}  // namespace

// Column 0 "metadata" (picture, artist and title), column 1 "info" (format
// and length).  The pictures are made once, when the playlist is set.
class PlaylistModel : public QAbstractTableModel {
public:
    explicit PlaylistModel(QObject* parent) : QAbstractTableModel(parent) {}
    void setEntries(const std::vector<CZPlayerView::EntryPtr>& entries) {
        // The reset brackets both lists, since data() looks up mEntries and mPictures by the same
        // row. They must stay equal in length and order. A reset also drops the view's selection
        // and current index.
        beginResetModel();
        mEntries = entries;
        mPictures.clear();
        for (const auto& e : mEntries)
            mPictures.push_back(EntryPicture(e->image));
        endResetModel();
    }
    // A valid parent is a cell, and cells of a flat table have no children, hence 0 for it here
    // and in columnCount().
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(mEntries.size()); }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(mEntries.size()))
            return {};
        const CZPlaylistEntry& e = *mEntries[size_t(index.row())];
        if (index.column() == 0) {
            const CZPlaylistEntry::ArtistTitle text = e.artistTitle();
            switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole:
                return Q(text.text());
            case kBoldLengthRole:
                // Counted in the QString's UTF-16 units, because the delegate cuts the text with
                // left() and mid(). The length in UTF-8 bytes would be too large for names with
                // accents: "é" is two bytes but one unit.
                return int(Q(text.bold).size());
            case Qt::DecorationRole:
                return mPictures[size_t(index.row())];
            case Qt::ToolTipRole:
                return Q(e.album.empty() ? e.URL : e.album + "\n" + e.URL);
            }
        } else if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return Q(e.infoDuration());
        }
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return section == 0 ? QObject::tr("Track") : QObject::tr("Format");
        return QAbstractTableModel::headerData(section, orientation, role);
    }

private:
    std::vector<CZPlayerView::EntryPtr> mEntries;
    std::vector<QPixmap> mPictures;
};

namespace {

// The artist in bold, the rest plain, cut at the column's edge.
class ArtistTitleDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints in two passes: the style draws the background, selection and picture from an option
    // without text, then the bold and plain parts are drawn by hand into the rectangle the style
    // reserves for text.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        // The clamp keeps the cut inside the text; a missing role converts to 0, which draws the
        // whole text plain.
        const int boldLength = std::clamp(index.data(kBoldLengthRole).toInt(), 0, int(text.size()));
        opt.text.clear();
        // The row's selection shows where the focus is; a focus frame
        // around the emptied text would only draw a line beside the picture.
        opt.state &= ~QStyle::State_HasFocus;
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget).adjusted(2, 0, -2, 0);
        painter->save();
        painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                             : QPalette::Text));
        QFont bold = opt.font;
        bold.setBold(true);
        const QString head = text.left(boldLength);
        const QString tail = text.mid(boldLength);
        const QFontMetrics boldMetrics(bold);
        const QString shownHead = boldMetrics.elidedText(head, Qt::ElideRight, r.width());
        painter->setFont(bold);
        painter->drawText(r, int(Qt::AlignVCenter | Qt::AlignLeft) | Qt::TextSingleLine, shownHead);
        const int used = boldMetrics.horizontalAdvance(shownHead);
        // The plain part follows only if the bold part was shown whole and left some room. In a
        // rectangle 300 wide, a bold part of 120 leaves 180 for the rest, which is elided to that
        // width; a bold part already elided ends the line.
        if (shownHead == head && !tail.isEmpty() && used < r.width()) {
            const QRect rest = r.adjusted(used, 0, 0, 0);
            painter->setFont(opt.font);
            painter->drawText(rest, int(Qt::AlignVCenter | Qt::AlignLeft) | Qt::TextSingleLine,
                              QFontMetrics(opt.font).elidedText(tail, Qt::ElideRight, rest.width()));
        }
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Raises only the height, to at least 40; the width from the base class stays, as it is
        // compared with 0.
        return size.expandedTo(QSize(0, kIconSide + 8));
    }
};

}  // namespace

// ---------------------------------------------------------------- panel

std::shared_ptr<CZPlayerView> CZPlayerView::newWithURL(const std::string& url) {
    auto view = std::make_shared<CZPlayerView>();
    std::vector<EntryPtr> playlist;
    if (EntryPtr entry = CZPlaylistEntry::entryWithURL(url))
        playlist.push_back(std::move(entry));
    view->setPlaylist(std::move(playlist));
    return view;
}

// Builds the widgets as descendants of the panel's widget, then wires them up. The order matters
// in places: the model is set before the selection model is connected, because setModel() gives
// the table a new one, and setPlaylist() needs the model, the stack and the controls to exist.
CZPlayerView::CZPlayerView() : QtPanel(new QWidget) {
    QWidget* view = widget();
    view->setObjectName("playerView");
    view->resize(640, 400);
    auto* layout = new QVBoxLayout(view);

    auto* stack = mStack = new QStackedLayout;
    mModel = new PlaylistModel(view);
    mTable = new QTableView(view);
    mTable->setObjectName("playlistTable");
    mTable->setAccessibleName(QObject::tr("Playlist"));
    mTable->setModel(mModel);
    // The view does not take ownership of a delegate, so the table is made its parent.
    mTable->setItemDelegateForColumn(0, new ArtistTitleDelegate(mTable));
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kztable::setNotEditedByCell(mTable);
    mTable->setIconSize(QSize(kIconSide, kIconSide));
    mTable->setWordWrap(false);
    mTable->verticalHeader()->hide();
    mTable->verticalHeader()->setDefaultSectionSize(kIconSide + 8);
    mTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    mTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    mTable->setContextMenuPolicy(Qt::CustomContextMenu);
    mEmpty = new QLabel(QObject::tr("There is nothing to play: the file could not be opened."), view);
    mEmpty->setObjectName("playlistEmpty");
    mEmpty->setAlignment(Qt::AlignCenter);
    mEmpty->setWordWrap(true);
    stack->addWidget(mTable);
    stack->addWidget(mEmpty);
    layout->addLayout(stack, 1);

    auto* controls = new QHBoxLayout;
    mPlayButton = new QToolButton(view);
    mPlayButton->setObjectName("playPauseButton");
    mPlayButton->setIconSize(QSize(24, 24));
    mPlayButton->setAutoRaise(false);
    mSlider = new QSlider(Qt::Horizontal, view);
    mSlider->setObjectName("positionSlider");
    mSlider->setAccessibleName(QObject::tr("Position"));
    // In slider units of a tenth of a second, an arrow key moves 10 units or one second, and a
    // page step 100 units or ten seconds.
    mSlider->setSingleStep(int(kSliderSteps));
    mSlider->setPageStep(int(kSliderSteps) * 10);
    mTime = new QLabel(view);
    mTime->setObjectName("positionText");
    // Reserves room for hours on both sides, so that the slider does not change width as the time
    // text grows.
    mTime->setMinimumWidth(mTime->fontMetrics().horizontalAdvance("00:00:00 / 00:00:00"));
    mTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* done = new QPushButton(QObject::tr("Done"), view);
    done->setObjectName("doneButton");
    done->setAccessibleName(done->text());
    controls->addWidget(mPlayButton);
    controls->addWidget(mSlider, 1);
    controls->addWidget(mTime);
    controls->addSpacing(12);
    controls->addWidget(done, 0, Qt::AlignRight);
    layout->addLayout(controls);
    QWidget::setTabOrder(mTable, mPlayButton);
    QWidget::setTabOrder(mPlayButton, mSlider);
    QWidget::setTabOrder(mSlider, done);

    mMenu = new QMenu(view);
    mMenu->setObjectName("playlistMenu");
    mRevealAction = mMenu->addAction(QObject::tr("Show in Folder"));
    mRevealAction->setObjectName("revealAction");

    mTimer = new QTimer(view);
    // One tick per slider unit, a tenth of a second.
    mTimer->setInterval(100);

    QObject::connect(mPlayButton, &QToolButton::clicked, view, [this] { onPlayPause(); });
    QObject::connect(done, &QPushButton::clicked, view, [this] { onDone(); });
    // Dragging seeks once, where the knob is let go; the keys and clicks on
    // the groove seek at once.
    QObject::connect(mSlider, &QSlider::sliderReleased, view, [this] { onSeekRequest(); });
    QObject::connect(mSlider, &QSlider::actionTriggered, view, [this](int action) {
        // actionTriggered is emitted before the slider takes its new value, so the seek waits for
        // the next turn of the event loop; read at once, value() would still be the old position.
        // SliderMove is left out because a drag is handled by sliderReleased.
        if (action != QAbstractSlider::SliderMove && !mSlider->isSliderDown())
            QTimer::singleShot(0, mSlider, [this] { onSeekRequest(); });
    });
    QObject::connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, view,
                     [this] { selectionChanged(); });
    QObject::connect(mTable, &QWidget::customContextMenuRequested, view, [this](const QPoint& at) {
        // The row under the pointer is noted before the menu pops up, since the reveal action
        // works on mClickedRow and not on the selection. Empty space gives row -1, which disables
        // the action.
        prepareContextMenu(mTable->indexAt(at).row());
        mMenu->popup(mTable->viewport()->mapToGlobal(at));
    });
    QObject::connect(mRevealAction, &QAction::triggered, view, [this] { onRevealInFinder(); });
    QObject::connect(mTimer, &QTimer::timeout, view, [this] { refreshPosition(); });

    setTitle(S(QObject::tr("Player")));
    setPlaylist({});
    refreshPlaying();
    refreshPosition();
}

// Does the work of panelWillClose() again for a panel destroyed without being closed; after a
// normal close the player gets a second Close().
CZPlayerView::~CZPlayerView() {
    mTimer->stop();
    mPlayer.Close();
}

void CZPlayerView::setPlaylist(std::vector<EntryPtr> playlist) {
    // Null entries are dropped here, so the model and the other methods can dereference an entry
    // without checking it.
    playlist.erase(std::remove(playlist.begin(), playlist.end(), nullptr), playlist.end());
    mPlaylist = std::move(playlist);
    mModel->setEntries(mPlaylist);
    mStack->setCurrentWidget(mPlaylist.empty() ? static_cast<QWidget*>(mEmpty) : mTable);
    // Nothing to play: no controls for it.
    for (QWidget* w : {static_cast<QWidget*>(mPlayButton), static_cast<QWidget*>(mSlider),
                       static_cast<QWidget*>(mTime)})
        w->setVisible(!mPlaylist.empty());
}

void CZPlayerView::panelWillBecomeVisible() {
    // The flag is set before awake() runs, because selectionChanged() ignores selections until it
    // is set. A panel shown again keeps its track and position.
    if (!mOneTimeInit) {
        mOneTimeInit = true;
        awake();
    }
}

void CZPlayerView::awake() {
    // The track is opened before its row is selected. The selection then reports a row equal to
    // mPlaylistPosition with mCurrent set, and selectionChanged() returns; the other way round the
    // track would be opened twice.
    openSelectedTrack();
    if (mPlaylistPosition < mPlaylist.size())
        mTable->selectionModel()->select(mModel->index(int(mPlaylistPosition), 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mTable->setCurrentIndex(mModel->index(int(mPlaylistPosition), 0));
    refreshPlaying();
    refreshPosition();
    mTimer->start();
}

void CZPlayerView::openSelectedTrack() {
    if (mPlaylistPosition >= mPlaylist.size())
        return;
    // Read before Open() replaces the track, so that choosing another row while playing goes on
    // playing, and choosing one while paused stays paused.
    const bool wasPlaying = playing();
    const EntryPtr& entry = mPlaylist[size_t(mPlaylistPosition)];
    // A stream is opened by its whole address, a file by its path.
    mPlayer.Open(entry->source(), 0);
    mPlayer.Seek(0);
    if (wasPlaying)
        mPlayer.Play();
    mCurrent = entry;
    // The range is the length in tenths of a second: 183.27 seconds give 1833. An entry of length
    // 0 or less gives 0, and the slider is disabled.
    const int maximum = int(std::lround(std::max(0.0, entry->duration) * kSliderSteps));
    mSlider->setRange(0, maximum);
    mSlider->setEnabled(maximum > 0);
    refreshPlaying();
    refreshPosition();
}

// Runs on each timer tick and after each change of track, position or play state. A track that has
// just ended goes to trackEnded() instead, which pauses and calls back here.
void CZPlayerView::refreshPosition() {
    if (playing() && mPlayer.Ended()) {
        trackEnded();
        return;
    }
    // Never negative, because std::clamp needs its upper bound to be no less than its lower one.
    const double duration = mCurrent ? std::max(0.0, mCurrent->duration) : 0;
    mPlaybackPosition = std::clamp(mPlayer.GetPosition(), 0.0, duration);
    // While the user holds the knob, the player's position must not pull it away. Setting the
    // value here causes no seek, as only sliderReleased and actionTriggered are connected to one.
    if (!mSlider->isSliderDown())
        mSlider->setValue(int(std::lround(mPlaybackPosition * kSliderSteps)));
    mTime->setText(mCurrent ? Duration(mPlaybackPosition) + " / " + Duration(duration) : QString());
}

void CZPlayerView::trackEnded() {
    // Playing stops at the track's end, whichever row it is: the next row
    // waits for the user.
    mPlayer.Pause();
    // These two come after the pause: refreshPosition() returns to trackEnded() for as long as
    // playing() holds at the track's end.
    refreshPlaying();
    refreshPosition();
}

void CZPlayerView::refreshPlaying() {
    const bool on = playing();
    mPlayButton->setIcon(widget()->style()->standardIcon(on ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    const QString text = on ? QObject::tr("Pause") : QObject::tr("Play");
    mPlayButton->setToolTip(text);
    mPlayButton->setAccessibleName(text);
    // Without an opened entry there is nothing to play, so the button is disabled.
    mPlayButton->setEnabled(mCurrent != nullptr);
}

void CZPlayerView::onPlayPause() {
    if (playing()) {
        mPlayer.Pause();
    } else {
        // A track heard to its end plays again from its start.
        if (mPlayer.Ended())
            mPlayer.Seek(0);
        mPlayer.Play();
    }
    refreshPlaying();
    refreshPosition();
}

void CZPlayerView::onSeekRequest() {
    if (!mCurrent)
        return;
    // The reverse of the slider's scale: value 1833 seeks to 183.3 seconds. kSliderSteps is a
    // double, so the tenths survive the division.
    mPlaybackPosition = mSlider->value() / kSliderSteps;
    mPlayer.Seek(mPlaybackPosition);
    refreshPosition();
}

void CZPlayerView::selectionChanged() {
    const QModelIndexList rows = mTable->selectionModel()->selectedRows();
    // A reset of the model can leave no row selected; the current track then stays open. Before
    // the first showing, awake() is the one to open the track.
    if (rows.isEmpty() || !mOneTimeInit)
        return;
    const int row = rows.first().row();
    // Choosing the row that is already open must not start it again from 0, unless nothing has
    // been opened yet.
    if (row < 0 || size_t(row) >= mPlaylist.size() || (uint64_t(row) == mPlaylistPosition && mCurrent))
        return;
    mPlaylistPosition = uint64_t(row);
    openSelectedTrack();
}

void CZPlayerView::prepareContextMenu(int clickedRow) {
    // Anything outside the playlist is stored as -1, the one value that means no row.
    mClickedRow = clickedRow >= 0 && size_t(clickedRow) < mPlaylist.size() ? clickedRow : -1;
    // A stream has no folder to show.
    mRevealAction->setEnabled(mClickedRow >= 0 && !mPlaylist[size_t(mClickedRow)]->isStream());
}

void CZPlayerView::onRevealInFinder() {
    // Checked against the size again, since the playlist may have been replaced after the menu was
    // prepared.
    if (mClickedRow < 0 || size_t(mClickedRow) >= mPlaylist.size())
        return;
    const EntryPtr& entry = mPlaylist[size_t(mClickedRow)];
    if (!entry->isStream())
        czui::Desktop().Reveal({entry->URL});
}

void CZPlayerView::panelWillClose() {
    // The timer stops first, so that no further tick asks a closed player for its position.
    mTimer->stop();
    mPlayer.Close();
}

void CZPlayerView::panelCancel() {
    // The host is held weakly, so it is locked for the length of the call; if it is gone, nothing
    // happens. Otherwise panelReturnTo takes this panel's place.
    std::shared_ptr<SNCPanelHostBase> host = mHost.lock();
    if (host)
        host->setCurrentPanel(panelReturnTo);
}
