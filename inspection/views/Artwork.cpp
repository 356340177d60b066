#include "inspection/views/Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace Lookglass {

namespace {

const QColor kTealLight(0x12, 0x7e, 0xa8);
const QColor kTealDark(0x0b, 0x4f, 0x6c);
const QColor kPaper(0xf4, 0xf7, 0xfa);
const QColor kUnreadRow(0xc6, 0xd3, 0xde);
const QColor kReadRow(0x8f, 0xa7, 0xba);
const QColor kTickGreen(0x2e, 0xaa, 0x5c);
const QColor kNoticeAmber(0xe8, 0x9a, 0x1c);
const QColor kFailedRed(0xd0, 0x45, 0x3a);
const QColor kHandle(0xf5, 0xa6, 0x23);
const QColor kNightTop(0x0d, 0x22, 0x36);
const QColor kNightBottom(0x16, 0x46, 0x6a);

// The scenes are drawn on a 320 x 180 canvas, fitted into the area.
const qreal kCanvasWidth = 320;
const qreal kCanvasHeight = 180;
const int kRows = 5;
const qreal kRowTop = 56;
const qreal kRowStep = 20;
const qreal kBarLeft = 102;
const qreal kBarWidth = 120;
// The end's badge at the page's lower right corner.
const QPointF kBadge(258, 132);
const qreal kBadgeRadius = 26;

void DrawTick(QPainter& painter, const QPointF& centre, qreal size, const QColor& colour, qreal width)
{
    QPainterPath tick;
    tick.moveTo(centre + QPointF(-0.45 * size, 0.02 * size));
    tick.lineTo(centre + QPointF(-0.12 * size, 0.33 * size));
    tick.lineTo(centre + QPointF(0.48 * size, -0.32 * size));
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
}

void DrawGlass(QPainter& painter, const QPointF& centre, qreal radius, const QColor& ring, qreal ringWidth,
               qreal handleWidth)
{
    // The handle first: its inner end, cap included, lies under the ring.
    const QPointF handleStart = centre + QPointF(radius * 0.78, radius * 0.78);
    const QPointF handleEnd = handleStart + QPointF(radius * 0.8, radius * 0.8);
    painter.setPen(QPen(kHandle, handleWidth, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(handleStart, handleEnd);
    painter.setPen(QPen(ring, ringWidth));
    painter.setBrush(QColor(127, 211, 247, 110));
    painter.drawEllipse(centre, radius, radius);
    // A glint on the lens.
    painter.setPen(QPen(QColor(255, 255, 255, 200), ringWidth * 0.6, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const qreal glint = radius * 0.55;
    painter.drawArc(QRectF(centre.x() - glint, centre.y() - glint, 2 * glint, 2 * glint), 100 * 16, 60 * 16);
}

// The end's round badge in its colour, a white rim around it.
void DrawBadge(QPainter& painter, const QColor& fill)
{
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(fill);
    painter.drawEllipse(kBadge, kBadgeRadius, kBadgeRadius);
}

// An exclamation mark on the badge: look here, nothing was done.
void DrawNotice(QPainter& painter)
{
    DrawBadge(painter, kNoticeAmber);
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(kBadge + QPointF(0, -13), kBadge + QPointF(0, 3));
    painter.drawPoint(kBadge + QPointF(0, 13));
}

// A cross on the badge: the run ended without its report.
void DrawCross(QPainter& painter)
{
    DrawBadge(painter, kFailedRed);
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    const qreal arm = 10;
    painter.drawLine(kBadge + QPointF(-arm, -arm), kBadge + QPointF(arm, arm));
    painter.drawLine(kBadge + QPointF(-arm, arm), kBadge + QPointF(arm, -arm));
}

// The report page with its rows: `ticked` rows done, the next one read up
// to `readTo` (0 to 1).
void DrawPage(QPainter& painter, int ticked, qreal readTo)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(kPaper);
    painter.drawRoundedRect(QRectF(70, 20, 180, 140), 8, 8);
    painter.setBrush(kTealDark);
    painter.drawRoundedRect(QRectF(84, 32, 90, 8), 3, 3);
    for (int row = 0; row < kRows; ++row) {
        const qreal y = kRowTop + row * kRowStep;
        const QRectF box(84, y - 2, 10, 10);
        const QRectF bar(kBarLeft, y + 1, kBarWidth, 6);
        painter.setPen(Qt::NoPen);
        if (row < ticked) {
            painter.setBrush(kTickGreen);
            painter.drawRoundedRect(box, 2, 2);
            DrawTick(painter, box.center(), 8, Qt::white, 1.8);
            painter.setPen(Qt::NoPen);
            painter.setBrush(kReadRow);
            painter.drawRoundedRect(bar, 3, 3);
            continue;
        }
        painter.setPen(QPen(kReadRow, 1.2));
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(box, 2, 2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kUnreadRow);
        painter.drawRoundedRect(bar, 3, 3);
        if (row == ticked && readTo > 0) {
            painter.setBrush(kReadRow);
            painter.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * readTo, bar.height()), 3, 3);
        }
    }
}

} // namespace

QImage DrawLookglassIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    QLinearGradient face(0, 8, 0, 248);
    face.setColorAt(0, kTealLight);
    face.setColorAt(1, kTealDark);
    painter.setPen(Qt::NoPen);
    painter.setBrush(face);
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

    painter.setBrush(kPaper);
    painter.drawRoundedRect(QRectF(48, 36, 112, 150), 10, 10);
    // The page's rows are lost below 24 pixels; there the page stays plain.
    if (size >= 24) {
        painter.setBrush(kReadRow);
        for (const qreal y : {64.0, 92.0, 120.0})
            painter.drawRoundedRect(QRectF(68, y, 72, 12), 6, 6);
    }
    DrawGlass(painter, QPointF(150, 140), 54, Qt::white, 18, 28);
    painter.end();
    return image;
}

QIcon LookglassIcon()
{
    QIcon icon;
    for (const int size : kIconSizes)
        icon.addPixmap(QPixmap::fromImage(DrawLookglassIcon(size)));
    return icon;
}

QImage DrawAnimationFrame(AnimationScene scene, int frame, const QSize& size)
{
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient night(0, 0, 0, image.height());
    night.setColorAt(0, kNightTop);
    night.setColorAt(1, kNightBottom);
    painter.fillRect(image.rect(), night);

    // "ShowAll": the whole canvas, aspect kept, centred.
    const qreal scale = std::min(image.width() / kCanvasWidth, image.height() / kCanvasHeight);
    painter.translate((image.width() - kCanvasWidth * scale) / 2, (image.height() - kCanvasHeight * scale) / 2);
    painter.scale(scale, scale);

    switch (scene) {
    case AnimationScene::Complete:
        DrawPage(painter, kRows, 0);
        DrawBadge(painter, kTickGreen);
        DrawTick(painter, kBadge, 28, Qt::white, 6);
        return image;
    case AnimationScene::NoReport:
        // No row is ticked: nothing of the run reached a report.
        DrawPage(painter, 0, 0);
        DrawCross(painter);
        return image;
    case AnimationScene::NotInspected:
        DrawPage(painter, 0, 0);
        DrawNotice(painter);
        return image;
    case AnimationScene::Inspecting: break;
    }

    // Each row takes an equal share of the loop; the glass sweeps it from
    // left to right, and the row is ticked once the glass moves on.
    const int framesPerRow = kInspectingFrames / kRows;
    const int at = ((frame % kInspectingFrames) + kInspectingFrames) % kInspectingFrames;
    const int row = at / framesPerRow;
    const qreal readTo = static_cast<qreal>(at % framesPerRow + 1) / framesPerRow;
    DrawPage(painter, row, readTo);
    const QPointF centre(kBarLeft + kBarWidth * readTo, kRowTop + row * kRowStep + 4);
    DrawGlass(painter, centre, 16, kTealDark, 4, 6);
    return image;
}

} // namespace Lookglass
