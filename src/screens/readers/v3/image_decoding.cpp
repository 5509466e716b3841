#include "screens/readers/v3/image_decoding.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace ImageDecoding {

bool looksLikeSvg(const QByteArray &bytes, const QString &src)
{
    const QString lower = src.toLower();
    if (lower.endsWith(QLatin1String(".svg")) || lower.endsWith(QLatin1String(".svgz")))
        return true;
    const QByteArray head = bytes.left(160).toLower();
    return head.contains("<svg") || head.contains("<?xml");
}

int decodeWidth(double logicalWidth, double devicePixelRatio)
{
    const double pixels = std::round(logicalWidth * devicePixelRatio);
    if (!std::isfinite(pixels))
        return kMinDecodeWidth;
    return int(std::clamp(pixels, double(kMinDecodeWidth), double(kMaxDecodeWidth)));
}

Decoded decode(const QByteArray &bytes, bool isSvg, int targetWidth)
{
    Decoded result;
    if (isSvg) {
        QSvgRenderer renderer(bytes);
        if (!renderer.isValid()) {
            result.error = QStringLiteral("invalid SVG document");
            return result;
        }
        QSizeF size = renderer.defaultSize();
        if (size.isEmpty())
            size = renderer.viewBoxF().size();
        if (size.isEmpty())
            size = QSizeF(300, 150);
        const double width = targetWidth > 0 ? targetWidth : std::max(size.width(), 1.0);
        double scale = width / size.width();
        scale = std::min(scale, kMaxSvgSide / std::max(size.height(), 1.0));
        scale = std::min(scale, kMaxSvgSide / std::max(size.width(), 1.0));
        const QSize pixels(std::max(1, int(std::round(size.width() * scale))),
                           std::max(1, int(std::round(size.height() * scale))));
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        painter.end();
        result.image = image;
        return result;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (targetWidth > 0 && original.isValid() && original.width() > targetWidth) {
        const int height = std::max(1, int(std::round(double(original.height()) * targetWidth
                                                      / original.width())));
        reader.setScaledSize(QSize(targetWidth, height));
    }
    if (!reader.read(&result.image))
        result.error = reader.errorString();
    return result;
}

QCoro::Task<Decoded> decodeInBackground(QByteArray bytes, bool isSvg, int targetWidth)
{
    QFuture<Decoded> work = QtConcurrent::run(
        [bytes = std::move(bytes), isSvg, targetWidth]() { return decode(bytes, isSvg, targetWidth); });
    co_await qCoro(work).waitForFinished();
    co_return work.result();
}

} // namespace ImageDecoding
