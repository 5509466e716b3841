/*
 * Builds the colour themes for each app style and chooses between light and dark. A style's fixed
 * colours are laid over a scheme generated from its seed, and the result is cached by style. The
 * dark variant is derived from that cached theme's primary colour, so a change to a light palette
 * also reaches its dark counterpart. Styles convert to and from text names, and the theme state
 * finally picks a variant from its own setting and the system's.
 */
#include "theme/app_theme.h"

#include <QHash>

namespace {

QColor argb(quint32 value)
{
    // fromRgba keeps the alpha byte, which QColor's plain QRgb constructor would ignore.
    // 0xFF4F46E5 gives alpha 255, red 79, green 70, blue 229.
    return QColor::fromRgba(value);
}

// fromSeed must come first in each case: it assigns the whole scheme, so overrides set before it
// would be lost. The seeds are repeated in seedFor and must be changed in both places.
AppThemeData buildLightTheme(AppThemeStyle style)
{
    AppThemeData t;
    t.style = style;
    switch (style) {
    case AppThemeStyle::cleanMinimal:
        // Primary is not overridden here, so it stays whatever fromSeed derives from the seed.
        t.scheme = ColorScheme::fromSeed(argb(0xFF4F46E5), Brightness::Light);
        t.scheme.surface = argb(0xFFFFFFFF);
        t.scheme.surfaceContainerHighest = argb(0xFFF3F4F6);
        t.pageBackground = argb(0xFFF7F8FC);
        t.cardColor = argb(0xFFFFFFFF);
        t.appBarBackground = argb(0xFFFFFFFF);
        t.appBarForeground = argb(0xFF111827);
        break;
    case AppThemeStyle::warmScholarly:
        t.scheme = ColorScheme::fromSeed(argb(0xFFC8956C), Brightness::Light);
        t.scheme.surface = argb(0xFFFFF8F0);
        t.scheme.surfaceContainerHighest = argb(0xFFF5EBE0);
        t.scheme.primary = argb(0xFFC8956C);
        t.scheme.onPrimary = argb(0xFFFFFFFF);
        t.pageBackground = argb(0xFFF5F0E8);
        t.cardColor = argb(0xFFFFF8F0);
        t.appBarBackground = argb(0xFFFFF8F0);
        t.appBarForeground = argb(0xFF5C3D2E);
        break;
    case AppThemeStyle::darkElegant:
        // Generated with dark brightness even though this is the light builder: the style is dark
        // in both modes.
        t.scheme = ColorScheme::fromSeed(argb(0xFF6C63FF), Brightness::Dark);
        t.scheme.surface = argb(0xFF16213E);
        t.scheme.surfaceContainerHighest = argb(0xFF1E2A4A);
        t.scheme.primary = argb(0xFF6C63FF);
        t.scheme.onPrimary = argb(0xFFFFFFFF);
        t.scheme.secondary = argb(0xFF48CFAD);
        t.pageBackground = argb(0xFF0F0F1A);
        t.cardColor = argb(0xFF16213E);
        t.appBarBackground = argb(0xFF16213E);
        t.appBarForeground = argb(0xFFE8E8FF);
        break;
    case AppThemeStyle::vibrantYouth:
        t.scheme = ColorScheme::fromSeed(argb(0xFF7C3AED), Brightness::Light);
        t.scheme.surface = argb(0xFFFFFFFF);
        t.scheme.surfaceContainerHighest = argb(0xFFF3F0FF);
        t.scheme.primary = argb(0xFF7C3AED);
        t.scheme.onPrimary = argb(0xFFFFFFFF);
        t.scheme.secondary = argb(0xFFF472B6);
        t.pageBackground = argb(0xFFFDF4FF);
        t.cardColor = argb(0xFFFFFFFF);
        t.appBarBackground = argb(0xFFFFFFFF);
        t.appBarForeground = argb(0xFF1F2937);
        break;
    }
    return t;
}

} // namespace

namespace AppThemeStyles {

QString name(AppThemeStyle style)
{
    switch (style) {
    case AppThemeStyle::cleanMinimal:
        return QStringLiteral("cleanMinimal");
    case AppThemeStyle::warmScholarly:
        return QStringLiteral("warmScholarly");
    case AppThemeStyle::darkElegant:
        return QStringLiteral("darkElegant");
    case AppThemeStyle::vibrantYouth:
        return QStringLiteral("vibrantYouth");
    }
    return QStringLiteral("cleanMinimal");
}

// Inverts name() by comparing against each style in turn. The match is exact and case-sensitive,
// so "CleanMinimal" or empty text gives nullopt, leaving the fallback to the caller.
std::optional<AppThemeStyle> fromName(QStringView text)
{
    for (AppThemeStyle style : all) {
        if (name(style) == text)
            return style;
    }
    return std::nullopt;
}

} // namespace AppThemeStyles

QColor AppTheme::seedFor(AppThemeStyle style)
{
    switch (style) {
    case AppThemeStyle::cleanMinimal:
        return argb(0xFF4F46E5);
    case AppThemeStyle::warmScholarly:
        return argb(0xFFC8956C);
    case AppThemeStyle::darkElegant:
        return argb(0xFF6C63FF);
    case AppThemeStyle::vibrantYouth:
        return argb(0xFF7C3AED);
    }
    return argb(0xFF4F46E5);
}

const AppThemeData &AppTheme::lightThemeFor(AppThemeStyle style)
{
    // Built on first use, then shared; all on the UI thread.
    static QHash<int, AppThemeData> cache;
    const int key = static_cast<int>(style);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.insert(key, buildLightTheme(style));
    return it.value();
}

AppThemeData AppTheme::darkThemeFor(AppThemeStyle style)
{
    // Already dark, so its hand-picked colours are reused rather than regenerated.
    if (style == AppThemeStyle::darkElegant)
        return lightThemeFor(style);
    AppThemeData t;
    t.style = style;
    t.scheme = ColorScheme::fromSeed(lightThemeFor(style).scheme.primary, Brightness::Dark);
    // Nothing overridden: the surfaces are the scheme's own.
    t.pageBackground = t.scheme.surface;
    t.cardColor = t.scheme.surfaceContainerLow;
    t.appBarBackground = t.scheme.surface;
    t.appBarForeground = t.scheme.onSurface;
    return t;
}

AppThemeData AppThemeState::effectiveTheme(bool systemIsDark) const
{
    // alwaysDark() overrides a light system; otherwise the system's setting decides.
    if (alwaysDark() || systemIsDark)
        return darkTheme();
    return lightTheme();
}
