/*
 * Paints the codec logos on demand and hands them out as KZImage pictures. A codec name goes
 * through CodecLogoName to a "CodecSquare-" name and then to a table of mark and colour. The
 * square is drawn at its first request and kept for the rest of the process, while the 16-point
 * form is made from it anew at each call. The store of drawn squares is a plain map without a
 * lock, so calls belong on one thread.
 */
#include "ui/qt/codecs/SNCCodecLogos.h"

#include <QComboBox>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cstring>
#include <map>

#include "ui/codecs/SNCCodecsList.h"
#include "ui/qt/library/ImageQt.h"

namespace {

struct LogoArt {
    const char* text;
    QRgb colour;
};

// The logos there are: a mark and a colour for each.
const std::map<QString, LogoArt>& Logos() {
    // Allocated once and not destroyed, so the table stays usable while other statics are torn
    // down at exit. Keys match exactly, case included.
    static const auto* logos = new std::map<QString, LogoArt>{
        {"MP3", {"MP3", 0xff1f6fb2}},     {"M4A", {"M4A", 0xff7b3fb5}},   {"Apple", {"AIFF", 0xff5f6368}},
        {"Xiph", {"OGG", 0xffd9822b}},    {"Wave", {"WAV", 0xff2e8b57}},  {"Monkey", {"APE", 0xffa0522d}},
        {"DSD", {"DSD", 0xff8b1a1a}},     {"WavPack", {"WV", 0xff00838f}}, {"FLAC", {"FLAC", 0xffc62828}},
        {"CAF", {"CAF", 0xff455a64}},     {"Musepack", {"MPC", 0xff6d4c41}}, {"Opus", {"OPUS", 0xff283593}},
    };
    return *logos;
}

constexpr int kLogoPixels = 128;

KZImageRef FromQImage(const QImage& image) {
    // The painted image has premultiplied alpha; this conversion undoes that and fixes the byte
    // order at R, G, B, A. Rows are then copied one by one, so the result is packed whatever
    // stride QImage uses.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    std::vector<uint8_t> pixels(size_t(rgba.width()) * size_t(rgba.height()) * 4);
    for (int y = 0; y < rgba.height(); ++y)
        memcpy(pixels.data() + size_t(y) * size_t(rgba.width()) * 4, rgba.constScanLine(y), size_t(rgba.width()) * 4);
    auto bitmap = std::make_shared<czplatform::image::Image>();
    if (!bitmap->Create(uint32_t(rgba.width()), uint32_t(rgba.height()), 4, std::move(pixels)))
        return nullptr;
    return KZImage::withBitmap(bitmap);
}

KZImageRef Draw(const LogoArt& art) {
    QImage image(kLogoPixels, kLogoPixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(4, 4, kLogoPixels - 8, kLogoPixels - 8), 22, 22);
    p.fillPath(square, QColor::fromRgb(art.colour));
    QFont font;
    font.setBold(true);
    // Longer marks get smaller letters to fit the square: "AIFF" is set at 34 pixels, "MP3" at 42.
    font.setPixelSize(strlen(art.text) > 3 ? 34 : 42);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, kLogoPixels, kLogoPixels), Qt::AlignCenter, QString::fromLatin1(art.text));
    p.end();
    return FromQImage(image);
}

}  // namespace

KZImageRef SNCCodecLogos::imageNamed(const QString& name) {
    static auto* drawn = new std::map<QString, KZImageRef>;
    // The prefix is 12 characters long. A name without it yields an empty key, which the table
    // lacks, so the answer is null.
    const QString logo = name.startsWith("CodecSquare-") ? name.mid(12) : QString();
    const auto art = Logos().find(logo);
    if (art == Logos().end())
        return nullptr;
    // Reached only for names in the table, so unknown names add no entries. A drawing that came
    // out null is tried again at the next call.
    KZImageRef& image = (*drawn)[logo];
    if (!image)
        image = Draw(art->second);
    return image;
}

KZImageRef SNCCodecLogos::squareLogoOfCodec(const QString& codec) {
    const QString logo = QString::fromStdString(CodecLogoName(codec.toStdString()));
    return imageNamed(QString("CodecSquare-%1").arg(logo));
}

KZImageRef SNCCodecLogos::comboBoxLogoOfCodec(const QString& codec, const QWidget* view) {
    const KZImageRef square = squareLogoOfCodec(codec);
    if (!square)
        return nullptr;
    const czui::UiSize points{16, 16};
    KZImageRef small;
    if (view) {
        const double scale = view->devicePixelRatioF();
        // On a screen of scale 2 this asks for 32 by 32 pixels; the return below labels them as 16
        // by 16 points, so the logo keeps its size and gains detail.
        small = square->resizeImageTo(czui::UiSize{points.w * scale, points.h * scale});
    } else {
        small = KZImage::withBitmap(square->bitmap(), square->size());
    }
    if (!small)
        return nullptr;
    return KZImage::withBitmap(small->bitmap(), points);
}

void SNCCodecLogos::addLogosToPicker(QComboBox* picker) {
    for (int i = 0; picker && i < picker->count(); ++i) {
        // Icons already set are kept, so a repeated call fills in only the items still without
        // one.
        if (!picker->itemIcon(i).isNull())
            continue;
        if (const KZImageRef logo = comboBoxLogoOfCodec(picker->itemText(i), picker))
            picker->setItemIcon(i, QIcon(QPixmap::fromImage(ToQImage(*logo))));
    }
}
