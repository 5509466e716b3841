/*
 * Draws icons as text in an icon font and sets the application's text font. The font's family name
 * is found once and shared by all icon functions; pixmaps are painted from it and bundled into
 * icons for two screen densities.
 */
#include "theme/ui/material_icons.h"

#include "epub_v3/layout/shared_layout_font.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>

namespace MaterialIcons {

namespace {

// Empty until the icon font has been found, which ensureLoaded uses as its test.
QString &family()
{
    static QString name;
    return name;
}

} // namespace

// Tries the font file first, then an installed family of the known name. Success is remembered;
// after a failure the next call searches again.
bool ensureLoaded()
{
    if (!family().isEmpty())
        return true;
    const QString path = QStringLiteral(
        "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
    if (QFileInfo::exists(path)) {
        const int id = QFontDatabase::addApplicationFont(path);
        // A font that fails to load has id -1 and yields no families, so the search goes on below.
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            family() = families.first();
    }
    if (family().isEmpty() && QFontDatabase::families().contains(QStringLiteral("Material Icons")))
        family() = QStringLiteral("Material Icons");
    return !family().isEmpty();
}

// Without the icon font this still returns a font asking for that family, and Qt substitutes
// another.
QFont font(int pixelSize)
{
    ensureLoaded();
    QFont f(family().isEmpty() ? QStringLiteral("Material Icons") : family());
    f.setPixelSize(pixelSize);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

QPixmap pixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio)
{
    // Physical size, at least 1: 24 at ratio 2 gives 48. Drawing below stays in logical units,
    // because the ratio is set before the painter starts.
    const int device = qMax(1, qRound(pixelSize * devicePixelRatio));
    QPixmap pm(device, device);
    pm.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, so it is cleared before drawing.
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(color);
    painter.setFont(font(pixelSize));
    painter.drawText(QRectF(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
    return pm;
}

QIcon icon(const QString &name, const QColor &color, int pixelSize)
{
    QIcon result;
    for (qreal ratio : {1.0, 2.0})
        result.addPixmap(pixmap(name, color, pixelSize, ratio));
    return result;
}

} // namespace MaterialIcons

namespace AppFonts {

// Needs an existing QApplication, since it works on the font database and the application font.
void install()
{
    MaterialIcons::ensureLoaded();
    QFont base = QApplication::font();
    // Order matters: the second family supplies the characters the first one lacks.
    base.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC")});
    base.setPixelSize(14);
    base.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(base);
    // Chinese books are laid out on every core once their font is shared
    // between the threads; it is ready long before a book opens.
    SharedLayoutFont::shareWideScriptFont();
}

} // namespace AppFonts
