// The artwork window: one picture at full size (scaled down to fit the
// window, never up) with its information lines under it. Each window owns
// itself until it is closed; Escape closes it; any number may be open.
#pragma once

#include <QWidget>

#include "ui/chooser/ShowArtwork.h"

class QLabel;

class SNCShowArtwork : public QWidget {
    Q_OBJECT
public:
    // Completes the argument, opens a window and brings it to the front.
    static SNCShowArtwork* show(SNCShowArtworkArg arg);

    const SNCShowArtworkArg& arg() const { return mArg; }
    QLabel* imageView() const { return mImageView; }
    // Null in the window without information lines.
    QLabel* label() const { return mLabel; }
    // The picture has been decoded (or found not to decode).
    bool imageReady() const { return mImageReady; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    explicit SNCShowArtwork(SNCShowArtworkArg arg);
    void setImage(const QImage& image);
    void fit();

    SNCShowArtworkArg mArg;
    QLabel* mImageView = nullptr;
    QLabel* mLabel = nullptr;
    QPixmap mPixmap;
    bool mImageReady = false;
};
