#pragma once

#include <QColor>
#include <QImage>
#include <QRgb>

#include <cstdlib>

// How many pixels of `image` lie within `tolerance` of `colour` in each of
// red, green and blue.
inline qsizetype pixelsNear(const QImage &image, const QColor &colour, int tolerance = 24)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    qsizetype count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            count += std::abs(qRed(line[x]) - colour.red()) <= tolerance
                && std::abs(qGreen(line[x]) - colour.green()) <= tolerance
                && std::abs(qBlue(line[x]) - colour.blue()) <= tolerance;
        }
    }
    return count;
}
