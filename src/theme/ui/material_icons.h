#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Icons from the Material Icons font, drawn by ligature name ("menu_book",
// "chat_bubble_outline", ...).
namespace MaterialIcons {

// Registers the font (once); false when it is not installed.
bool ensureLoaded();
QFont font(int pixelSize);
QPixmap pixmap(const QString &name, const QColor &color, int pixelSize,
               qreal devicePixelRatio = 1.0);
QIcon icon(const QString &name, const QColor &color, int pixelSize = 24);

} // namespace MaterialIcons

// The program's text fonts: Noto Sans with Noto Sans CJK for Chinese.
namespace AppFonts {
void install();
} // namespace AppFonts
