#pragma once

#include "theme/color_scheme.h"

#include <QColor>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The four visual styles, in the order the theme picker lists them. A style is
// stored and matched by its value name ("cleanMinimal", ...), case-sensitively.
enum class AppThemeStyle { cleanMinimal, warmScholarly, darkElegant, vibrantYouth };

namespace AppThemeStyles {
inline constexpr std::array<AppThemeStyle, 4> all
    = {AppThemeStyle::cleanMinimal, AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant,
       AppThemeStyle::vibrantYouth};
QString name(AppThemeStyle style);
std::optional<AppThemeStyle> fromName(QStringView name);
} // namespace AppThemeStyles

// One complete theme: the colour scheme plus the few surfaces that the styles
// set apart from it.
struct AppThemeData
{
    AppThemeStyle style = AppThemeStyle::cleanMinimal;
    ColorScheme scheme;
    QColor pageBackground;
    QColor cardColor;
    QColor appBarBackground;
    QColor appBarForeground;
    // App bars are flat; their title is 18 px bold in appBarForeground.
    static constexpr int appBarTitlePixelSize = 18;

    bool isDark() const { return scheme.isDark(); }
};

// The catalogue of palettes.
class AppTheme
{
public:
    static QColor seedFor(AppThemeStyle style);
    // The theme that represents a style (darkElegant: its dark theme). Built
    // once and shared.
    static const AppThemeData &lightThemeFor(AppThemeStyle style);
    // The theme for a system in dark mode. darkElegant gives its own theme;
    // the others a scheme generated with dark brightness from the primary
    // colour of their light theme, with nothing overridden.
    static AppThemeData darkThemeFor(AppThemeStyle style);
};

class AppThemeState
{
public:
    explicit AppThemeState(AppThemeStyle style = AppThemeStyle::cleanMinimal)
        : m_style(style)
    {
    }

    AppThemeStyle style() const { return m_style; }
    const AppThemeData &lightTheme() const { return AppTheme::lightThemeFor(m_style); }
    AppThemeData darkTheme() const { return AppTheme::darkThemeFor(m_style); }
    // darkElegant is dark whatever the system says.
    bool alwaysDark() const { return m_style == AppThemeStyle::darkElegant; }
    // The theme in effect for the system's light/dark setting.
    AppThemeData effectiveTheme(bool systemIsDark) const;

    bool operator==(const AppThemeState &other) const = default;

private:
    AppThemeStyle m_style;
};
