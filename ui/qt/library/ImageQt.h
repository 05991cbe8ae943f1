// Pictures of the image helpers on screen: a KZImage as a QImage (the
// pixels copied, alpha kept) for labels and views to draw.
#pragma once

#include <QImage>

#include "ui/image/KZImage.h"

// A null QImage for a picture without a bitmap.  The device pixel ratio is
// the bitmap's pixels over its point size, so a picture of 256 pixels at 128
// points draws at 128 points, sharp on a screen of scale factor 2.
QImage ToQImage(const KZImage& image);
