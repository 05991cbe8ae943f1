/*
 * Opens a top-level window for one picture and scales the picture to the room it has. An image
 * that is already decoded is set in the constructor; otherwise the bytes are decoded in the
 * background and the result returns to the main thread. Both ways end in setImage, which keeps the
 * full-size pixmap and calls fit. Each resize scales again from that pixmap, so repeated resizing
 * does not wear the picture down.
 */
#include "ui/qt/chooser/ShowArtworkWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include "art/lookup/LookupHttp.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/library/ImageQt.h"

SNCShowArtwork* SNCShowArtwork::show(SNCShowArtworkArg arg)
{
    CompleteShowArtworkArg(arg);
    auto* window = new SNCShowArtwork(std::move(arg));
    // Qualified because the static show of this class hides the one of QWidget.
    window->QWidget::show();
    window->raise();
    window->activateWindow();
    return window;
}

SNCShowArtwork::SNCShowArtwork(SNCShowArtworkArg arg) : QWidget(nullptr, Qt::Window), mArg(std::move(arg))
{
    // The window keeps itself until it is closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("artworkWindow");
    setWindowTitle(tr("Artwork"));
    setAccessibleName(tr("Artwork"));
    auto* layout = new QVBoxLayout(this);
    mImageView = new QLabel(this);
    mImageView->setObjectName("artworkImage");
    mImageView->setAccessibleName(tr("Picture"));
    mImageView->setAlignment(Qt::AlignCenter);
    mImageView->setMinimumSize(64, 64);
    // The layout must disregard the label's size hint, which follows its pixmap; otherwise a large
    // picture would keep the window from being made smaller.
    mImageView->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    layout->addWidget(mImageView, 1);
    if (ShowArtworkHasLabel(mArg)) {
        QStringList lines;
        for (const std::string& l : *mArg.infoLines)
            lines << QString::fromStdString(l);
        mLabel = new QLabel(lines.join("\n"), this);
        mLabel->setObjectName("artworkInfo");
        mLabel->setAccessibleName(tr("Picture information"));
        mLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        mLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        mLabel->setWordWrap(true);
        layout->addWidget(mLabel);
    }

    // The window's first size: the picture's, within most of the screen.
    QSize want(400, 400);
    if (mArg.image && mArg.image->size().w > 0)
        want = QSize(int(mArg.image->size().w), int(mArg.image->size().h));
    else if (mArg.elem) {
        const SNSize s = mArg.elem->imageSize();
        if (s.width > 0)
            want = QSize(int(s.width), int(s.height));
    }
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                          : QRect(0, 0, 1280, 800);
    // On a 1920 x 1080 area the cap is 1440 x 810, so a 3000 x 2000 picture asks for 1440 x 810
    // and a 100 x 100 one is raised to 240 x 160. Width and height are bounded separately; fit
    // keeps the picture's proportions later.
    want = want.boundedTo(QSize(screen.width() * 3 / 4, screen.height() * 3 / 4)).expandedTo(QSize(240, 160));
    resize(want.width() + 24, want.height() + 24 + (mLabel ? mLabel->sizeHint().height() + 6 : 0));

    if (mArg.image) {
        setImage(ToQImage(*mArg.image));
        return;
    }
    // With nothing to decode the window counts as ready and the picture area stays blank.
    if (!mArg.elem || !mArg.elem->content()) {
        mImageReady = true;
        return;
    }
    // Decoded in the background under the online search's caps; the window
    // may be closed before.
    QPointer<SNCShowArtwork> self(this);
    // The block carries its own copy of the bytes, because the window and its argument may be gone
    // when it runs.
    const std::string bytes = *mArg.elem->content();
    performBlockInBackground([self, bytes] {
        czplatform::image::DecodeLimits limits;
        limits.maxPixels = kLookupMaxPicturePixels;
        KZImageRef picture = KZImage::imageWithWebPAuto(bytes.data(), bytes.size(), limits);
        QImage image = picture ? ToQImage(*picture) : QImage();
        performBlockOnMainThread([self, image] {
            // Tested on the main thread, where the window is also destroyed, so it cannot vanish
            // between the test and the call.
            if (self)
                self->setImage(image);
        });
    });
}

void SNCShowArtwork::setImage(const QImage& image)
{
    mPixmap = QPixmap::fromImage(image);
    mImageReady = true;
    // A failed decode arrives as a null image. The text stays in place because fit returns at once
    // for a null pixmap.
    if (mPixmap.isNull())
        mImageView->setText(tr("This picture cannot be shown."));
    fit();
}

void SNCShowArtwork::fit()
{
    if (mPixmap.isNull())
        return;
    const QSize room = mImageView->size();
    const QSize logical = mPixmap.deviceIndependentSize().toSize();
    // The comparison is in logical points but scaling works in device pixels: with a ratio of 2, a
    // room of 300 x 300 points allows 600 x 600 pixels. A picture that fits is set as it is, never
    // enlarged.
    if (logical.width() <= room.width() && logical.height() <= room.height())
        mImageView->setPixmap(mPixmap);
    else
        mImageView->setPixmap(mPixmap.scaled(room * mPixmap.devicePixelRatio(), Qt::KeepAspectRatio,
                                             Qt::SmoothTransformation));
}

void SNCShowArtwork::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fit();
}

void SNCShowArtwork::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
