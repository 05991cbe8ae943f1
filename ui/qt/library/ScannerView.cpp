/*
 * Builds the scanner page's widgets on the first call of view() and from then on copies the page's
 * state into them. build() makes them children of one root widget, and scannerChanged() reads
 * texts, percentage, pause flag and covers from the base class, doing nothing before the widgets
 * exist. The pause box is the way back: a toggle by the user goes to onPause().
 */
#include "ui/qt/library/ScannerView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include "base/files/XPath.h"
#include "library/text/LibraryText.h"
#include "ui/qt/library/ImageQt.h"

using czui::qt::Q;

namespace {

// The picture an empty cover slot shows: the placeholder disc that ships
// with the program, or where it cannot be found a plain frame.
QPixmap EmptyCover(qreal ratio, const QPalette& palette) {
    // Sizes are in device pixels: at a ratio of 1.5 the 128 points become 192 pixels.
    const int px = int(CZScannerView::kCoverPoints * ratio);
    QImage disc(QString::fromUtf8(PathUtf8(CDDiscWhiteImagePath()).c_str()));
    QPixmap pixmap;
    if (!disc.isNull()) {
        pixmap = QPixmap::fromImage(disc.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        pixmap = QPixmap(px, px);
        // A new pixmap holds undefined pixels, so it is cleared before the frame is drawn, which
        // leaves the corners outside it untouched.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette.color(QPalette::Mid), 1.5 * ratio));
        painter.setBrush(palette.color(QPalette::Base));
        const qreal inset = 4 * ratio;
        painter.drawRoundedRect(QRectF(inset, inset, px - 2 * inset, px - 2 * inset), 6 * ratio, 6 * ratio);
    }
    // Set only after the painting, whose coordinates are device pixels already multiplied by the
    // ratio; set earlier, the painter would scale them a second time.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Returns a null pixmap for a cover without a usable bitmap. Otherwise the longer side is scaled
// to the slot and the other follows, so at ratio 1 a cover of 600 by 300 becomes 128 by 64.
QPixmap CoverPixmap(const KZImage& cover, qreal ratio) {
    const QImage image = ToQImage(cover);
    if (image.isNull())
        return {};
    const int px = int(CZScannerView::kCoverPoints * ratio);
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

CZScannerView::~CZScannerView() = default;

QWidget* CZScannerView::widget() const {
    return mView ? mView->Widget() : nullptr;
}

czui::UiView* CZScannerView::view() {
    // build() sets mView before it adds the widgets, so a call of view() from within viewDidLoad()
    // returns this view rather than building a second one.
    if (!mView) {
        build();
        viewDidLoad();
    }
    return mView.get();
}

void CZScannerView::build() {
    auto* root = new QWidget;
    root->setObjectName("scannerView");
    mView = std::make_unique<czui::qt::QtView<>>(root);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(8);

    mTitleLabel = new QLabel(root);
    mTitleLabel->setObjectName("scannerTitle");
    QFont big = mTitleLabel->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    mTitleLabel->setFont(big);
    layout->addWidget(mTitleLabel);

    mStatusLabel = new QLabel(root);
    mStatusLabel->setObjectName("scannerStatus");
    layout->addWidget(mStatusLabel);

    mProgress = new QProgressBar(root);
    mProgress->setObjectName("scannerProgress");
    mProgress->setAccessibleName(QObject::tr("Scan progress"));
    mProgress->setRange(0, 100);
    mProgress->setValue(0);
    mProgress->setTextVisible(false);
    layout->addWidget(mProgress);

    auto* row = new QHBoxLayout;
    mRemainingLabel = new QLabel(root);
    mRemainingLabel->setObjectName("scannerRemaining");
    row->addWidget(mRemainingLabel, 1);
    mPause = new QCheckBox(QObject::tr("Pause"), root);
    mPause->setObjectName("scannerPause");
    mPause->setAccessibleName(QObject::tr("Pause the scan"));
    row->addWidget(mPause);
    layout->addLayout(row);

    auto* covers = new QHBoxLayout;
    covers->setSpacing(16);
    covers->addStretch(1);
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(root);
        label->setObjectName(QStringLiteral("scannerCover%1").arg(i + 1));
        label->setAccessibleName(QObject::tr("Album cover %1").arg(i + 1));
        label->setFixedSize(kCoverPoints, kCoverPoints);
        label->setAlignment(Qt::AlignCenter);
        label->setPixmap(EmptyCover(root->devicePixelRatioF(), root->palette()));
        mCoverLabels[i] = label;
        covers->addWidget(label);
    }
    covers->addStretch(1);
    layout->addSpacing(8);
    layout->addLayout(covers);
    layout->addStretch(1);

    QObject::connect(mPause, &QCheckBox::toggled, root, [this](bool on) { onPause(on); });
    root->resize(root->sizeHint().expandedTo(QSize(520, 300)));
}

// Safe to call repeatedly: only what differs is written to the progress bar, the pause box and the
// cover slots.
void CZScannerView::scannerChanged() {
    if (!mView || !mView->Widget())
        return;
    mTitleLabel->setText(QObject::tr(strTitle().c_str()));
    mStatusLabel->setText(Q(strStatus()));
    mRemainingLabel->setText(Q(strRemaining()));
    if (mProgress->value() != percentDone())
        mProgress->setValue(percentDone());
    if (mPause->isChecked() != isPaused()) {
        // Without the blocker, setting the box from the page's state would emit toggled and call
        // onPause() as if the user had clicked.
        const QSignalBlocker quiet(mPause);
        mPause->setChecked(isPaused());
    }
    const qreal ratio = widget()->devicePixelRatioF();
    for (int i = 0; i < 3; ++i) {
        const KZImageRef& cover = covers()[size_t(i)];
        // Compares the references, not the pixels, so a cover is scaled again only when its slot
        // gets another image object. The empty slots drawn by build() match the initial
        // mShownCovers.
        if (cover == mShownCovers[i])
            continue;
        mShownCovers[i] = cover;
        mCoverLabels[i]->setPixmap(cover ? CoverPixmap(*cover, ratio) : EmptyCover(ratio, widget()->palette()));
    }
}
