/*
 * Turns picture bytes into pixmaps of one size and caches them by album, with a shared placeholder
 * for albums that yield no image.
 */
#include "app/shell/CZAlbumCovers.h"

#include <QImage>

#include "base/files/XPath.h"
#include "library/text/LibraryText.h"

QPixmap CZAlbumCovers::scaled(const QImage& image) const
{
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(mPoints * 2, mPoints * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // At 40 points the picture fits in 80 by 80 pixels and is drawn 40 wide.
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

QPixmap CZAlbumCovers::cover(int64_t album, const std::string& picture)
{
    auto it = mCovers.find(album);
    if (it != mCovers.end())
        return *it;
    QImage image;
    if (!picture.empty())
        image.loadFromData(reinterpret_cast<const uchar*>(picture.data()), int(picture.size()));
    QPixmap pixmap;
    if (!image.isNull()) {
        pixmap = scaled(image);
    } else {
        if (mPlaceholder.isNull()) {
            QImage disc(QString::fromUtf8(PathUtf8(CDDiscWhiteImagePath()).c_str()));
            if (!disc.isNull())
                mPlaceholder = scaled(disc);
        }
        pixmap = mPlaceholder;
    }
    // Placeholders are cached too, so new picture bytes show only after remove or clear.
    mCovers.insert(album, pixmap);
    return pixmap;
}
