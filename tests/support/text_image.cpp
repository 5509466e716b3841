/*
 * Paints lines of text onto a blank bitmap from the top down, with margin and spacing scaled to
 * the font's pixel size. Saving goes through the same rendering.
 */
#include "support/text_image.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

namespace TextImage {

QImage render(const QStringList &lines, const QSize &size, int pixelSize)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);
    const int margin = pixelSize;
    // drawText takes the baseline, not the top, so the ascent is added to keep the first line
    // below the margin.
    int y = margin + metrics.ascent();
    for (const QString &line : lines) {
        painter.drawText(margin, y, line);
        y += metrics.lineSpacing() + pixelSize / 2;
    }
    painter.end();
    return image;
}

bool save(const QString &path, const QStringList &lines, const QSize &size, int pixelSize)
{
    return render(lines, size, pixelSize).save(path);
}

} // namespace TextImage
