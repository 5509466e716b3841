#include "services/qr_code.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

#include <cmath>
#include <memory>

QrCode QrCode::encode(const QString &text, ErrorCorrection level)
{
    QRecLevel recLevel = QR_ECLEVEL_L;
    switch (level) {
    case ErrorCorrection::medium:
        recLevel = QR_ECLEVEL_M;
        break;
    case ErrorCorrection::quartile:
        recLevel = QR_ECLEVEL_Q;
        break;
    case ErrorCorrection::high:
        recLevel = QR_ECLEVEL_H;
        break;
    case ErrorCorrection::low:
        break;
    }
    const QByteArray utf8 = text.toUtf8();
    // Byte mode over the raw bytes, so a NUL-free text of any script encodes
    // as written; version 0 asks for the smallest that fits.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()),
                          reinterpret_cast<const unsigned char *>(utf8.constData()), 0, recLevel),
        &QRcode_free);
    QrCode result;
    if (!code)
        return result;
    result.m_size = code->width;
    result.m_version = code->version;
    result.m_modules.resize(std::size_t(code->width) * std::size_t(code->width));
    for (int i = 0; i < code->width * code->width; ++i)
        result.m_modules[std::size_t(i)] = (code->data[i] & 1) != 0;
    return result;
}

void QrCode::paint(QPainter &painter, const QRectF &target, qreal margin, const QColor &foreground,
                   const QColor &background) const
{
    painter.save();
    painter.fillRect(target, background);
    if (isValid()) {
        QRectF inner = target.adjusted(margin, margin, -margin, -margin);
        qreal cell = qMin(inner.width(), inner.height()) / m_size;
        // Drawn in the device's own pixels where the painter only scales and
        // moves: every module is a whole number of them on the pixel grid,
        // so no module is smeared over its neighbour's pixels. The code sits
        // in the middle of `inner`; what is left over widens the quiet zone.
        const QTransform toDevice = painter.deviceTransform();
        if (toDevice.type() <= QTransform::TxScale) {
            const QRectF onDevice = toDevice.mapRect(inner);
            // A hair below a whole pixel (from the scaling) still counts as it.
            const qreal whole
                = std::floor(qMin(onDevice.width(), onDevice.height()) / m_size + 1e-6);
            if (whole >= 1) {
                cell = whole;
                const qreal side = cell * m_size;
                inner = QRectF(std::round(onDevice.center().x() - side / 2),
                               std::round(onDevice.center().y() - side / 2), side, side);
                painter.setWorldTransform(toDevice.inverted() * painter.worldTransform());
            }
        }
        // One path of all dark cells, filled without antialiasing, so
        // neighbouring cells meet without hairline gaps.
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (int y = 0; y < m_size; ++y) {
            for (int x = 0; x < m_size; ++x) {
                if (isDark(x, y))
                    path.addRect(
                        QRectF(inner.left() + x * cell, inner.top() + y * cell, cell, cell));
            }
        }
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillPath(path, foreground);
    }
    painter.restore();
}
