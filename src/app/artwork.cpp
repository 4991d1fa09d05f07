/*
 * Paints pictures with QPainter instead of loading them: a banner in the size the caller asks for
 * and two square glyphs of fixed size. The banner is built from back to front, so the order of its
 * steps decides what covers what, and its sheets of paper come from a shared helper. The glyphs
 * start from a transparent pixmap, so what lies behind them shows round the shape. Each call
 * paints a new pixmap and nothing is kept between calls. As with every QPixmap, the Qt application
 * object must exist first.
 */
#include "app/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

namespace morva {

namespace {

constexpr int GlyphSize = 24;

// A new QPixmap has undefined content, so it must be filled before anything is painted that does
// not cover it all.
QPixmap TransparentPixmap(int AWidth, int AHeight) {
    QPixmap pixmap(AWidth, AHeight);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A sheet of paper with a folded corner, its top-left at (AX, AY).
void DrawSheet(QPainter& APainter, qreal AX, qreal AY, qreal AScale, int AAlpha) {
    const qreal w = 12 * AScale;
    const qreal h = 15 * AScale;
    const qreal fold = 4 * AScale;
    QPainterPath sheet;
    sheet.moveTo(AX, AY);
    sheet.lineTo(AX + w - fold, AY);
    sheet.lineTo(AX + w, AY + fold);
    sheet.lineTo(AX + w, AY + h);
    sheet.lineTo(AX, AY + h);
    sheet.closeSubpath();
    APainter.setPen(QPen(QColor(20, 50, 110, AAlpha), 1));
    APainter.setBrush(QColor(255, 255, 255, AAlpha));
    APainter.drawPath(sheet);
    APainter.setPen(QPen(QColor(120, 150, 200, AAlpha), 1));
    for (int line = 1; line <= 3; ++line) {
        // At scale 1 the lines lie 6.6, 9.2 and 11.8 below the top, under the fold and inside the
        // height of 15.
        const qreal y = AY + fold + line * 2.6 * AScale;
        APainter.drawLine(QPointF(AX + 2 * AScale, y), QPointF(AX + w - 2 * AScale, y));
    }
}

}  // namespace

QPixmap BannerPixmap(int AWidth, int AHeight) {
    QPixmap pixmap(AWidth, AHeight);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient band(0, 0, AWidth, 0);
    band.setColorAt(0.0, QColor(8, 30, 92));
    band.setColorAt(0.6, QColor(22, 70, 150));
    band.setColorAt(1.0, QColor(40, 110, 190));
    painter.fillRect(pixmap.rect(), band);

    // A thin light line along the bottom edge.
    painter.fillRect(QRect(0, AHeight - 3, AWidth, 3), QColor(250, 180, 40));

    // The globe at the right end.
    const QPointF centre(AWidth - 90, AHeight / 2.0 - 1);
    // For a height of 60 the radius is 24 and the centre lies at 29, so the globe spans 5 to 53
    // and stays clear of the line that starts at 57.
    const qreal radius = AHeight / 2.0 - 6;
    // The light starts up and to the left of the centre, which makes the disc look round.
    QRadialGradient sea(centre - QPointF(radius / 3, radius / 3), radius * 1.4);
    sea.setColorAt(0.0, QColor(140, 200, 255));
    sea.setColorAt(1.0, QColor(20, 80, 170));
    painter.setPen(QPen(QColor(200, 225, 255), 1.2));
    painter.setBrush(sea);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(200, 225, 255, 160), 1));
    painter.drawEllipse(centre, radius * 0.45, radius);
    painter.drawLine(QPointF(centre.x(), centre.y() - radius), QPointF(centre.x(), centre.y() + radius));
    // Each line is a chord that ends on the rim: at half the radius up or down, its half width is
    // 0.87 of the radius.
    for (qreal f : {-0.5, 0.0, 0.5})
        painter.drawLine(QPointF(centre.x() - radius * std::sqrt(1 - f * f), centre.y() + f * radius),
                         QPointF(centre.x() + radius * std::sqrt(1 - f * f), centre.y() + f * radius));

    // Files flying towards the globe, fading in as they go.
    const qreal startX = AWidth - 250;
    // The opacity goes 90, 145, 200, 255. A fifth sheet would pass 255, the highest value a colour
    // takes, so more sheets need a smaller step.
    for (int i = 0; i < 4; ++i) {
        const qreal x = startX + i * 32;
        const qreal y = AHeight / 2.0 + 8 - i * 4;
        DrawSheet(painter, x, y - 10, 0.9 + i * 0.08, 90 + i * 55);
    }
    return pixmap;
}

QPixmap UploadGlyph() {
    QPixmap pixmap = TransparentPixmap(GlyphSize, GlyphSize);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The tray.
    painter.setPen(QPen(QColor(60, 60, 60), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(3, 15), QPointF(3, 21), QPointF(21, 21), QPointF(21, 15)}));
    // The arrow.
    QPainterPath arrow;
    // The arrow is symmetric about x = 12, the middle of the glyph, and ends at 18, above the
    // floor of the tray at 21.
    arrow.moveTo(12, 2);
    arrow.lineTo(19.5, 10);
    arrow.lineTo(15, 10);
    arrow.lineTo(15, 18);
    arrow.lineTo(9, 18);
    arrow.lineTo(9, 10);
    arrow.lineTo(4.5, 10);
    arrow.closeSubpath();
    painter.setPen(QPen(QColor(20, 100, 30), 1));
    // The gradient runs from the arrow's tip at 2 to its foot at 18, so both end colours are
    // reached.
    QLinearGradient fill(0, 2, 0, 18);
    fill.setColorAt(0, QColor(120, 220, 90));
    fill.setColorAt(1, QColor(30, 150, 40));
    painter.setBrush(fill);
    painter.drawPath(arrow);
    return pixmap;
}

QPixmap AbortGlyph() {
    QPixmap pixmap = TransparentPixmap(GlyphSize, GlyphSize);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient disc(QPointF(9, 8), 13);
    disc.setColorAt(0, QColor(255, 120, 110));
    disc.setColorAt(1, QColor(190, 20, 20));
    painter.setPen(QPen(QColor(130, 10, 10), 1));
    painter.setBrush(disc);
    painter.drawEllipse(QPointF(12, 12), 10, 10);
    painter.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap));
    // The cross reaches 4 from the centre in each direction, well inside the disc's radius of 10
    // even with the thick round pen.
    painter.drawLine(QPointF(8, 8), QPointF(16, 16));
    painter.drawLine(QPointF(16, 8), QPointF(8, 16));
    return pixmap;
}

}  // namespace morva
