// The logos of codecs: square pictures named "CodecSquare-<logo>" (drawn
// here, so that they stay sharp at any screen scale), found through the
// codecs' logo names, and their small forms for pop-up menus, scaled by the
// image helpers.
#pragma once

#include <QString>

#include "ui/image/KZImage.h"

class QComboBox;
class QWidget;

class SNCCodecLogos {
public:
    // The picture "CodecSquare-<name>" of a logo name; null for a name that
    // has none.
    static KZImageRef imageNamed(const QString& name);
    // The logo of a module or format name after the alias table; null
    // when there is none.
    static KZImageRef squareLogoOfCodec(const QString& codec);
    // The logo at 16 by 16 points; with a view, drawn for the view's
    // screen pixels.
    static KZImageRef comboBoxLogoOfCodec(const QString& codec, const QWidget* view = nullptr);
    // Gives every item of the pop-up that has no icon its codec's small logo.
    static void addLogosToPicker(QComboBox* picker);
};
