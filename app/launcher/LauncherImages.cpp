/*
 * Paints the launcher pictures as vector shapes, so no image files are needed and they stay sharp
 * at any size. LauncherImage wraps a name in an icon engine; when the icon is shown, the engine's
 * paint passes the name to Draw, which picks both colour and shape by it. An unknown name still
 * gives a tile, in the default colour with a question mark.
 */
#include "app/launcher/LauncherImages.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

namespace {

// Draws one picture into a square of side s.
void Draw(QPainter& p, const QString& name, double s) {
    p.setRenderHint(QPainter::Antialiasing);
    QColor base("#5b6b7b");
    if (name == "Launcher-AlbumArt")
        base = QColor("#c0562b");
    else if (name == "Launcher-IDTag")
        base = QColor("#2f7d5b");
    else if (name == "Launcher-Dedup")
        base = QColor("#6a4fa3");
    else if (name == "Launcher-Trueprint")
        base = QColor("#2a67b1");
    // Every measure is a share of s: at s = 100 the tile runs from 4 to 96, with corners of radius
    // 20 and a pen 6 wide.
    const QRectF box(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
    p.setPen(Qt::NoPen);
    p.setBrush(base);
    p.drawRoundedRect(box, s * 0.2, s * 0.2);
    p.setBrush(Qt::NoBrush);
    QPen pen(Qt::white, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const double c = s / 2;
    if (name == "Launcher-AlbumArt") {
        // A cover with a disc peeking out.
        p.drawEllipse(QPointF(c + s * 0.12, c), s * 0.24, s * 0.24);
        // Filled with the tile colour so that the cover hides the part of the disc behind it.
        p.setBrush(base);
        p.drawRect(QRectF(s * 0.22, s * 0.26, s * 0.44, s * 0.48));
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.44, s * 0.5), s * 0.05, s * 0.05);
    } else if (name == "Launcher-IDTag") {
        QPainterPath tag;
        tag.moveTo(s * 0.22, s * 0.3);
        tag.lineTo(s * 0.58, s * 0.3);
        tag.lineTo(s * 0.8, s * 0.5);
        tag.lineTo(s * 0.58, s * 0.7);
        tag.lineTo(s * 0.22, s * 0.7);
        tag.closeSubpath();
        p.drawPath(tag);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.6, s * 0.5), s * 0.04, s * 0.04);
    } else if (name == "Launcher-Dedup") {
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.22, s * 0.38, s * 0.38), s * 0.05, s * 0.05);
        // The fill makes the second square lie on top: at s = 100 the two overlap by 16 by 20, and
        // the first one's lines vanish there.
        p.setBrush(base);
        p.drawRoundedRect(QRectF(s * 0.42, s * 0.4, s * 0.38, s * 0.38), s * 0.05, s * 0.05);
    } else if (name == "Launcher-Trueprint") {
        p.drawEllipse(QPointF(c, c), s * 0.28, s * 0.28);
        QPainterPath tick;
        tick.moveTo(s * 0.38, s * 0.5);
        tick.lineTo(s * 0.47, s * 0.6);
        tick.lineTo(s * 0.64, s * 0.4);
        p.drawPath(tick);
    } else {
        QFont f;
        f.setPixelSize(int(s * 0.55));
        f.setBold(true);
        p.setFont(f);
        p.drawText(box, Qt::AlignCenter, "?");
    }
}

class ShapeEngine : public QIconEngine {
public:
    explicit ShapeEngine(QString name) : mName(std::move(name)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // The painter belongs to the caller, and Draw changes its pen, brush and hints, so its
        // state is saved and put back.
        painter->save();
        painter->translate(rect.topLeft());
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        // The shorter side decides: a rect of 64 by 48 gets a picture 48 square, placed at its top
        // left corner.
        Draw(*painter, mName, std::min(rect.width(), rect.height()));
        painter->restore();
    }
    QIconEngine* clone() const override { return new ShapeEngine(mName); }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap has undefined contents, which would show around the rounded corners.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

private:
    QString mName;
};

}  // namespace

QIcon LauncherImage(const QString& name) {
    // QIcon takes ownership of the engine and deletes it.
    return QIcon(new ShapeEngine(name));
}
