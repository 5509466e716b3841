/*
 * Renders the SVG logo into square bitmaps; icon() calls image() once per size, so each is drawn
 * sharply rather than scaled.
 */
#include "utils/brand_logo.h"

#include <QPainter>
#include <QSvgRenderer>

// The resources live in a static library: bring them in explicitly, once.
static void loadBrandResources()
{
    // Q_INIT_RESOURCE does not work inside a namespace, hence this function at file scope.
    static const bool loaded = [] {
        Q_INIT_RESOURCE(brindova);
        return true;
    }();
    Q_UNUSED(loaded);
}

namespace BrandLogo {

QImage image(int pixelSize)
{
    loadBrandResources();
    QImage result(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QSvgRenderer renderer(QString::fromLatin1(kSvgPath));
    // An unreadable SVG yields a transparent image.
    if (!renderer.isValid())
        return result;
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixelSize, pixelSize));
    return result;
}

QIcon icon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(image(size)));
    return icon;
}

} // namespace BrandLogo
