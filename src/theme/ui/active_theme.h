#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QPalette>
#include <QString>

// The theme the application shows right now, applied to the whole QApplication
// as a QPalette plus a generated style sheet. Widgets that paint themselves
// read their Material roles from `ActiveTheme::data()`; they get a
// PaletteChange event when it changes.
namespace ActiveTheme {

const AppThemeData &data();
const ColorScheme &scheme();
void apply(const AppThemeData &theme);

// The surface of sheets, dialogs and menus. Dark styles take the highest
// container, which darkElegant sets to its own navy, so raised surfaces stay
// in the style's colour family instead of a generated grey.
QColor sheetSurface(const AppThemeData &theme);
QColor dialogSurface(const AppThemeData &theme);

QPalette paletteFor(const AppThemeData &theme);
QString styleSheetFor(const AppThemeData &theme);

// A colour as "#AARRGGBB", so style sheets keep its alpha.
inline QString argbName(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

// Colour helpers for state layers (hover 8 %, pressed 12 %, ...).
QColor withAlpha(const QColor &color, double opacity);
QColor blend(const QColor &base, const QColor &overlay, double opacity);

} // namespace ActiveTheme
