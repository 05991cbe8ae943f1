/*
 * Wraps a bitmap's tightly packed rows in a QImage, copies it and sets its device pixel ratio,
 * which never drops below 1.
 */
#include "ui/qt/library/ImageQt.h"

#include <algorithm>
#include <cmath>

QImage ToQImage(const KZImage& image) {
    const KZBitmapRef& bitmap = image.bitmap();
    if (!bitmap || !bitmap->IsValid())
        return {};
    QImage::Format format = QImage::Format_RGBA8888;
    if (bitmap->Channels() == 1)
        format = QImage::Format_Grayscale8;
    else if (bitmap->Channels() == 3)
        format = QImage::Format_RGB888;
    const int w = int(bitmap->Width()), h = int(bitmap->Height());
    // This view only borrows the bitmap's pixels, so the deep copy below is what may outlive them.
    const QImage view(bitmap->Pixels().data(), w, h, qsizetype(w) * bitmap->Channels(), format);
    QImage copy = view.copy();
    const double points = image.size().w;
    if (points > 0 && std::isfinite(points))
        copy.setDevicePixelRatio(std::max(1.0, double(w) / points));
    return copy;
}
